// One USB digital-I/O module: opened by USB serial number, identified and
// described, then kept in step with its point table by a worker thread that
// reports input changes and errors through plain callbacks.
#pragma once

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "usbdio/UsbDioError.h"
#include "usbdio/UsbDioMessage.h"
#include "usbdio/UsbDioPointTable.h"
#include "usbdio/UsbDioTransport.h"

class UsbDioDevice;

typedef void (*UsbDioInputCallback)(size_t point, bool on, UsbDioDevice* device);
typedef void (*UsbDioErrorCallback)(int code, UsbDioDevice* device);
// kind 0: an error (row 13, point 0, value the code); kind 1: a point (row, point, value).
typedef void (*UsbDioEventCallback)(int kind, int row, size_t point, int value, UsbDioDevice* device);

constexpr int kUsbDioTries = 5;
constexpr size_t kUsbDioMaxCodes = 128;
constexpr size_t kUsbDioInfoBlockSize = 147;
constexpr const char* kUsbDioDefaultName = "Varnok Input Output Module";

// Intervals of the device; tests shorten them.
struct UsbDioDeviceTimings {
    int keepAliveMs = 60000;   // identify sent as keep-alive
    int pendingReadMs = 10;    // the worker's wait for unsolicited messages per pass
    int startWaitStepMs = 20;  // StartWorker waits up to startWaitSteps steps for the worker
    int startWaitSteps = 10;
    UsbDioTimings transport;
};

class UsbDioDevice {
public:
    UsbDioDevice();
    virtual ~UsbDioDevice();
    UsbDioDevice(const UsbDioDevice&) = delete;
    UsbDioDevice& operator=(const UsbDioDevice&) = delete;

    // Lifecycle (GUI thread).
    int OpenBySerial(const std::string& serial);
    // Ends the worker and the connection; the status is -102 afterwards.
    void Close();
    // Starts the worker when the status is -100; the status after the start.
    // The worker's last report is always -100.
    int StartWorker();
    void SetInputCallback(UsbDioInputCallback callback);
    void SetErrorCallback(UsbDioErrorCallback callback);
    void SetEventCallback(UsbDioEventCallback callback);
    // One exchange with up to 5 tries.
    int Send(UsbDioMessage& request, UsbDioMessage& reply);
    // Takes effect at the next OpenBySerial.
    void SetTimings(const UsbDioDeviceTimings& timings) { m_timings = timings; }

    // Points (any thread; each takes the table lock).
    size_t GetPointCount(int row);
    int GetPointValue(int row, size_t point);
    int SetPointValue(int row, size_t point, int value);
    int GetPointInverted(int row, size_t point);
    int ConfigurePoint(int row, size_t point, bool inverted, int32_t onMs, int32_t offMs);
    bool IsCode65Point(int row, size_t point);
    size_t GetInputCount() { return GetPointCount(UsbDioInputs); }
    size_t GetOutputCount() { return GetPointCount(UsbDioOutputs); }
    size_t GetInputOutputCount() { return GetInputCount() + GetOutputCount(); }
    int GetInput(size_t point) { return GetPointValue(UsbDioInputs, point); }
    int GetOutput(size_t point) { return GetPointValue(UsbDioOutputs, point); }
    int SetOutput(size_t point, bool on) { return SetPointValue(UsbDioOutputs, point, on ? 1 : 0); }
    int GetInputInverted(size_t point) { return GetPointInverted(UsbDioInputs, point); }
    int GetOutputInverted(size_t point) { return GetPointInverted(UsbDioOutputs, point); }
    int ConfigureInput(size_t point, bool inverted) { return ConfigurePoint(UsbDioInputs, point, inverted, 0, 0); }
    int ConfigureOutput(size_t point, bool inverted) { return ConfigurePoint(UsbDioOutputs, point, inverted, 0, 0); }
    bool IsCode65Output(size_t point) { return IsCode65Point(UsbDioOutputs, point); }
    static bool IsWritableRow(int row) { return UsbDioPoint::IsWritableType(static_cast<uint32_t>(row)); }

    // Status and texts.
    int GetStatus() const { return m_status.load(); }
    void SetStatus(int status) { m_status.store(status); }
    bool IsRunning() const { return m_status.load() == 0; }
    bool IsFlushed();
    const std::string& GetUsbSerial() const { return m_usbSerial; }
    const std::string& GetName() const { return m_name; }
    const std::string& GetSerialNumber() const { return m_serialNumber; }
    const std::string& GetModuleType() const { return m_moduleType; }
    const std::string& GetFirmwareVersion() const { return m_firmwareVersion; }
    const std::string& GetHardwareVersion() const { return m_hardwareVersion; }
    int GetSettingsSlot() const { return m_settingsSlot; }
    uint64_t GetIdentifyValue() const { return m_identifyValue; }

protected:
    int Open();
    int ReadInfoBlock(uint8_t* block);
    int ReadLayout(uint8_t* codes, size_t capacity, size_t& count);
    int ExchangeStates(bool write, bool force);
    int RefreshStates(const uint8_t* data, size_t offset, size_t length, bool readAll, bool force);
    void OnMessage(UsbDioMessage& message);
    void ReportError(int code);
    void ReportPointChange(int row, size_t point, int value);
    int WorkerLoop();
    void ClearTexts();

    std::string m_usbSerial;
    std::string m_name;
    std::string m_serialNumber;
    std::string m_moduleType;
    std::string m_firmwareVersion;
    std::string m_hardwareVersion;
    int32_t m_settingsSlot = -1;
    UsbDioInputCallback m_inputCallback = nullptr;
    UsbDioErrorCallback m_errorCallback = nullptr;
    UsbDioEventCallback m_eventCallback = nullptr;
    UsbDioPointTable m_points;
    boost::mutex m_tableLock;
    boost::mutex m_callbackLock;
    std::atomic<bool> m_workerActive{false};
    std::atomic<int> m_status{kUsbDioNotOpen};
    uint32_t m_identifyFlags = 0;
    UsbDioTransport m_connection;
    boost::thread m_worker;
    uint64_t m_identifyValue = 0;
    bool m_watchdogResetSeen = false;
    UsbDioDeviceTimings m_timings;
};
