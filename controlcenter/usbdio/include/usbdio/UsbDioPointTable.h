// The host-side model of a module's points: rows per I/O type, each point's
// place in the packed state image, its value, polarity, blinking and change
// flag; packing and unpacking of windows of the image.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

// The row of a point: its type code for codes 0 to 12 (code 65 goes to row 1).
enum UsbDioIoType : int {
    UsbDioInputs = 0,
    UsbDioOutputs = 1,
    UsbDioButtons = 2,
    UsbDioPsAlarms = 3,
    UsbDioRaidLeds = 4,
    UsbDioWatchdog = 5,
    UsbDioPoeEnable = 6,
    UsbDioPoeReset = 7,
    UsbDioPoeStatus = 8,
    UsbDioPoeVoltage = 9,
    UsbDioPoeCurrent = 10,
    UsbDioPoeTemperature = 11,
    UsbDioPoeMaxPower = 12,
};
constexpr int kUsbDioRowCount = 13;

// Flags of a type code; the low byte is the code itself.
enum UsbDioTypeFlags : uint32_t {
    UsbDioValue16 = 0x200,     // a 16-bit value instead of one bit
    UsbDioWritable = 0x400,    // set by the host
    UsbDioNoEvents = 0x800,    // changes are never reported
    UsbDioMomentary = 0x1000,  // back to raw 1 once packed
};
constexpr uint32_t kUsbDioCode65Flags = 0x441;

uint32_t UsbDioFlagsForType(uint32_t code);

using UsbDioTime = boost::posix_time::ptime;
// The UTC wall clock, microsecond resolution.
UsbDioTime UsbDioNow();

struct UsbDioPoint {
    uint32_t flags;
    uint8_t inverted;   // the logical value is inverted XOR raw
    int32_t raw;        // as carried in the image
    uint8_t changed;    // set by every change of raw or inverted; cleared by taking it
    uint64_t bitOffset;
    int32_t onTimeMs;   // blinking, 0 = none
    int32_t offTimeMs;
    uint8_t blinkPhase;
    UsbDioTime nextToggle;

    explicit UsbDioPoint(uint32_t code = 0);

    bool Configure(bool invert, int32_t onMs, int32_t offMs);
    bool SetValue(int32_t value);
    int32_t GetValue() const { return inverted ^ raw; }
    bool SetRaw(int32_t value);
    bool TakeChanged();
    // The bit or value to send; a blinking output's phase at time now.
    int32_t OutputLevel(const UsbDioTime& now);
    int32_t OutputLevel() { return OutputLevel(UsbDioNow()); }

    uint8_t GetInverted() const { return inverted; }
    int32_t GetOnTimeMs() const { return onTimeMs; }
    int32_t GetOffTimeMs() const { return offTimeMs; }
    uint64_t GetBitOffset() const { return bitOffset; }
    void SetBitOffset(uint64_t offset) { bitOffset = offset; }

    bool IsMomentary() const { return (flags & UsbDioMomentary) != 0; }
    bool ReportsChanges() const { return (flags & UsbDioNoEvents) == 0; }
    bool IsWritable() const { return (flags & UsbDioWritable) != 0; }
    bool IsValue16() const { return (flags & UsbDioValue16) != 0; }
    bool IsCode65() const { return flags == kUsbDioCode65Flags; }

    static bool IsMomentaryType(uint32_t code) { return (UsbDioFlagsForType(code) & UsbDioMomentary) != 0; }
    static bool ReportsChangesType(uint32_t code) { return (UsbDioFlagsForType(code) & UsbDioNoEvents) == 0; }
    static bool IsWritableType(uint32_t code) { return (UsbDioFlagsForType(code) & UsbDioWritable) != 0; }
    static bool IsValue16Type(uint32_t code) { return (UsbDioFlagsForType(code) & UsbDioValue16) != 0; }
    static bool IsCode65Flags(uint32_t flags) { return flags == kUsbDioCode65Flags; }
};

class UsbDioPointTable {
public:
    UsbDioPointTable();

    void Clear();
    // Rebuilds the rows and the image from the layout's type codes.
    int SetLayout(const uint8_t* codes, int count);
    int ResizeRow(int row, size_t count);
    int ClearRow(int row);
    size_t RowSize(int row) const;
    size_t TotalPoints() const;
    bool IsValidRow(int row) const;
    bool IsValidPoint(int row, size_t point) const;

    int GetValue(int row, size_t point) const;
    int SetValue(int row, size_t point, int value);
    int GetInverted(int row, size_t point) const;
    int ConfigurePoint(int row, size_t point, bool inverted, int32_t onMs, int32_t offMs);
    int TakeChanged(int row, size_t point);
    bool IsCode65(int row, size_t point) const;
    int32_t MinBlinkPeriod() const;

    // Selection: bit 0 the rows that are not writable, bit 1 the writable ones.
    // Only image bytes offset to offset + size - 1 are touched, at buffer[0 .. size - 1].
    int PackStates(uint8_t* buffer, size_t offset, size_t size, int selection);
    int PackStates(uint8_t* buffer, size_t offset, size_t size, int selection, const UsbDioTime& now);
    int UnpackStates(const uint8_t* data, size_t offset, size_t size, int selection);
    int ResetPoints(int selection);
    bool IsPending() const { return m_pending != 0; }

    int32_t PollPeriodMs() const { return m_pollPeriodMs; }
    uint32_t IdentifyFlags() const { return m_identifyFlags; }
    void SetIdentifyFlags(uint32_t flags) { m_identifyFlags = flags; }
    uint64_t StateBytes() const { return m_stateBytes; }

private:
    static bool Selected(int row, int selection);

    std::vector<std::vector<UsbDioPoint>> m_rows;
    int32_t m_pollPeriodMs;
    uint8_t m_pending;
    uint32_t m_identifyFlags;
    uint64_t m_stateBytes;
};
