// Point table of one module.
#include "usbdio/UsbDioPointTable.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>

#include "usbdio/UsbDioError.h"

namespace {

// Keeps the IO points of one module in rows by type and converts them to and from the packed state
// bytes exchanged with it. SetLayout builds the rows and gives each point its bit offset;
// PackStates and UnpackStates rely on those offsets, so the layout comes first. Setters change a
// point's raw level, mark the point as changed and raise m_pending for the table. PackStates
// clears m_pending, while a point's own mark lasts until TakeChanged. This table is indexed by row
// number and decides direction and width for a whole row.
constexpr uint32_t kRowFlags[kUsbDioRowCount] = {
    0x000, 0x401, 0x002, 0x003, 0x404, 0x605, 0x406, 0x1407, 0x208, 0xA09, 0xA0A, 0xA0B, 0x60C,
};
// 65 is 0x41, which passes kLegacyCodeMask unchanged.
constexpr uint8_t kCode65 = 65;
constexpr int32_t kDefaultPollPeriodMs = 900;
constexpr int32_t kMinPollPeriodMs = 50;
constexpr uint8_t kExtendedCodeMask = 0xFF;
constexpr uint8_t kLegacyCodeMask = 0x4F;
const boost::posix_time::time_duration kClockJump = boost::posix_time::hours(1);

}  // namespace

// Codes without a row, other than 65, get no flags at all.
uint32_t UsbDioFlagsForType(uint32_t code)
{
    if (code < static_cast<uint32_t>(kUsbDioRowCount)) {
        return kRowFlags[code];
    }
    return code == kCode65 ? kUsbDioCode65Flags : 0;
}

UsbDioTime UsbDioNow() { return boost::posix_time::microsec_clock::universal_time(); }

// inverted is computed from flags and raw from inverted, so the class must declare the fields in
// that order. raw equal to inverted is logical 0: an on/off point starts with both at 1, a 16-bit
// point with both at 0.
UsbDioPoint::UsbDioPoint(uint32_t code)
    : flags(UsbDioFlagsForType(code)),
      inverted((flags & UsbDioValue16) != 0 ? 0 : 1),
      raw(inverted),
      changed(0),
      bitOffset(0),
      onTimeMs(0),
      offTimeMs(0),
      blinkPhase(0),
      nextToggle(UsbDioNow())
{
}

// A 16-bit point refuses inversion and blinking and stays as it was. The result tells whether a
// change is waiting, which may stem from an earlier call; new times alone do not count as a
// change.
bool UsbDioPoint::Configure(bool invert, int32_t onMs, int32_t offMs)
{
    if (IsValue16() && (invert || onMs != 0 || offMs != 0)) {
        return false;
    }
    onTimeMs = onMs;
    offTimeMs = offMs;
    const uint8_t newInverted = invert ? 1 : 0;
    if (newInverted != inverted) {
        // A read-only point keeps raw, the level last reported, so its logical value flips
        // instead.
        if (IsWritable()) {
            // The logical value stays.
            raw = raw == 0 ? 1 : 0;
        }
        changed = 1;
        inverted = newInverted;
    }
    return changed != 0;
}

// The XOR turns a logical value into a raw one: with inverted 1, value 1 is stored as 0. A 16-bit
// point has inverted 0, so its value passes unchanged.
bool UsbDioPoint::SetValue(int32_t value)
{
    return SetRaw(value ^ inverted);
}

// An equal value leaves the mark as it is, so the result can be true from an earlier change.
bool UsbDioPoint::SetRaw(int32_t value)
{
    if (raw != value) {
        raw = value;
        changed = 1;
    }
    return changed != 0;
}

// The mark is cleared even for a point that does not report changes.
bool UsbDioPoint::TakeChanged()
{
    const bool report = changed != 0 && ReportsChanges();
    changed = 0;
    return report;
}

// Blinking needs a writable point, both times set and a logical value other than 0; otherwise the
// raw level is steady. While blinking, blinkPhase is sent and raw stays untouched. The phase moves
// on at most once per call, so the blink is only as fine as the polling.
int32_t UsbDioPoint::OutputLevel(const UsbDioTime& now)
{
    if (!IsWritable() || onTimeMs == 0 || offTimeMs == 0 || inverted == raw) {
        return raw;
    }
    if (nextToggle >= now) {
        return blinkPhase;
    }
    blinkPhase = blinkPhase != 0 ? 0 : 1;
    // Phase 1 lasts onTimeMs and phase 0 lasts offTimeMs. Adding to the old toggle time rather
    // than to now keeps small delays from adding up. The 64-bit product avoids overflow for times
    // above 2147483 ms.
    nextToggle += boost::posix_time::microseconds(static_cast<int64_t>(blinkPhase != 0 ? onTimeMs : offTimeMs) * 1000);
    if (nextToggle < now || nextToggle - now >= kClockJump) {
        // A late call, or the clock went back.
        nextToggle = now;
    }
    return blinkPhase;
}

UsbDioPointTable::UsbDioPointTable()
    : m_rows(kUsbDioRowCount), m_pollPeriodMs(kDefaultPollPeriodMs), m_pending(0), m_identifyFlags(0), m_stateBytes(0)
{
}

// Leaves kUsbDioRowCount empty rows, because the loops index m_rows by every row number.
void UsbDioPointTable::Clear()
{
    m_rows.assign(kUsbDioRowCount, std::vector<UsbDioPoint>());
}

// Takes one code per point in the order of the state bits. m_identifyFlags must be set before,
// since it selects the mask. Three one-bit points take bits 0 to 2, a 16-bit point after them bits
// 8 to 23, and one more one-bit point bit 24; that makes 25 bits, or 4 state bytes.
int UsbDioPointTable::SetLayout(const uint8_t* codes, int count)
{
    Clear();
    const uint8_t mask = (m_identifyFlags & 1) != 0 ? kExtendedCodeMask : kLegacyCodeMask;
    uint64_t bit = 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t code = codes[i] & mask;
        UsbDioPoint point(code);
        // Code 65 shares the outputs row but keeps its own flags in the point.
        const int row = code == kCode65 ? static_cast<int>(UsbDioOutputs) : static_cast<int>(code);
        if (row < kUsbDioRowCount && (kRowFlags[row] & UsbDioValue16) != 0) {
            // Rounds up to a whole byte: bit 3 becomes 8, and 8 stays 8.
            bit = (bit + 7) / 8 * 8;
            point.bitOffset = bit;
            bit += 16;
        } else {
            point.bitOffset = bit;
            bit += 1;
        }
        // A code without a row is not stored, but its bit was counted above, so the points after
        // it keep their right offsets.
        if (row < kUsbDioRowCount) {
            m_rows[static_cast<size_t>(row)].push_back(point);
        }
    }
    m_stateBytes = (bit + 7) / 8;
    return 0;
}

int UsbDioPointTable::ResizeRow(int row, size_t count)
{
    if (!IsValidRow(row)) {
        return kUsbDioBadPoint;
    }
    m_rows[static_cast<size_t>(row)].resize(count, UsbDioPoint(0));
    return 0;
}

// Offsets of the other rows and m_stateBytes stay, so the remaining points still match the
// module's state bytes.
int UsbDioPointTable::ClearRow(int row)
{
    if (!IsValidRow(row)) {
        return kUsbDioBadPoint;
    }
    m_rows[static_cast<size_t>(row)].clear();
    return 0;
}

size_t UsbDioPointTable::RowSize(int row) const
{
    return IsValidRow(row) ? m_rows[static_cast<size_t>(row)].size() : 0;
}

size_t UsbDioPointTable::TotalPoints() const
{
    size_t total = 0;
    for (const auto& row : m_rows) {
        total += row.size();
    }
    return total;
}

bool UsbDioPointTable::IsValidRow(int row) const { return row >= 0 && row < kUsbDioRowCount; }

bool UsbDioPointTable::IsValidPoint(int row, size_t point) const
{
    return IsValidRow(row) && point < m_rows[static_cast<size_t>(row)].size();
}

int UsbDioPointTable::GetValue(int row, size_t point) const
{
    if (!IsValidPoint(row, point)) {
        return kUsbDioBadPoint;
    }
    return m_rows[static_cast<size_t>(row)][point].GetValue();
}

// The point is checked first because kRowFlags is indexed by row.
int UsbDioPointTable::SetValue(int row, size_t point, int value)
{
    if (!IsValidPoint(row, point)) {
        return kUsbDioBadPoint;
    }
    if ((kRowFlags[row] & UsbDioWritable) == 0) {
        return kUsbDioBadValue;
    }
    UsbDioPoint& p = m_rows[static_cast<size_t>(row)][point];
    // Writing the same value again would mark no change and so send nothing. 0xFFFF goes in its
    // place: 30, 30, 30 is stored as 30, 0xFFFF, 30.
    if (row == UsbDioWatchdog && value == p.GetValue()) {
        value = 0xFFFF;
    }
    p.SetValue(value);
    m_pending = static_cast<uint8_t>(m_pending | p.changed);
    return 0;
}

int UsbDioPointTable::GetInverted(int row, size_t point) const
{
    if (!IsValidPoint(row, point)) {
        return kUsbDioBadPoint;
    }
    return m_rows[static_cast<size_t>(row)][point].inverted;
}

int UsbDioPointTable::ConfigurePoint(int row, size_t point, bool inverted, int32_t onMs, int32_t offMs)
{
    if (!IsValidPoint(row, point)) {
        return kUsbDioBadPoint;
    }
    UsbDioPoint& p = m_rows[static_cast<size_t>(row)][point];
    if (p.Configure(inverted, onMs, offMs)) {
        m_pending = static_cast<uint8_t>(m_pending | p.changed);
    }
    // A point with either time at 0 does not blink, so it cannot shorten the poll period.
    if (onMs != 0 && offMs != 0) {
        m_pollPeriodMs = MinBlinkPeriod();
    }
    return 0;
}

// Gives 1 for a change to report, 0 for none, or the error code.
int UsbDioPointTable::TakeChanged(int row, size_t point)
{
    if (!IsValidPoint(row, point)) {
        return kUsbDioBadPoint;
    }
    return m_rows[static_cast<size_t>(row)][point].TakeChanged() ? 1 : 0;
}

bool UsbDioPointTable::IsCode65(int row, size_t point) const
{
    return IsValidPoint(row, point) && m_rows[static_cast<size_t>(row)][point].IsCode65();
}

// The shortest phase of any blinking point sets the pace, held between 50 and 900 ms: times of 200
// and 700 give 200, times of 20 and 700 give 50, and no blinking point gives 900.
int32_t UsbDioPointTable::MinBlinkPeriod() const
{
    int32_t period = kDefaultPollPeriodMs;
    for (int row = 0; row < kUsbDioRowCount; ++row) {
        if ((kRowFlags[row] & UsbDioWritable) == 0) {
            continue;
        }
        for (const UsbDioPoint& p : m_rows[static_cast<size_t>(row)]) {
            if (p.onTimeMs != 0 && p.offTimeMs != 0) {
                period = std::min({period, p.onTimeMs, p.offTimeMs});
            }
        }
    }
    return period < kMinPollPeriodMs ? kMinPollPeriodMs : period;
}

// Bit 0 of selection picks the read-only rows and bit 1 the writable ones; 3 picks both. The row
// must be valid, as it is not checked here.
bool UsbDioPointTable::Selected(int row, int selection)
{
    const bool writable = (kRowFlags[row] & UsbDioWritable) != 0;
    return writable ? (selection & 2) != 0 : (selection & 1) != 0;
}

// Reads the clock once, so all points of a pass are judged at the same moment.
int UsbDioPointTable::PackStates(uint8_t* buffer, size_t offset, size_t size, int selection)
{
    return PackStates(buffer, offset, size, selection, UsbDioNow());
}

// Fills the window of size state bytes that starts at offset: with offset 56, state byte 60 lands
// in buffer[4]. Bits that belong to no selected point keep what the caller left in the buffer.
int UsbDioPointTable::PackStates(uint8_t* buffer, size_t offset, size_t size, int selection, const UsbDioTime& now)
{
    m_pending = 0;
    for (int row = 0; row < kUsbDioRowCount; ++row) {
        if (!Selected(row, selection)) {
            continue;
        }
        const bool wide = (kRowFlags[row] & UsbDioValue16) != 0;
        const bool momentary = (kRowFlags[row] & UsbDioMomentary) != 0;
        for (UsbDioPoint& p : m_rows[static_cast<size_t>(row)]) {
            const uint64_t byte = p.bitOffset / 8;
            if (byte < offset || byte >= offset + size) {
                continue;
            }
            const size_t i = static_cast<size_t>(byte - offset);
            if (wide) {
                // A 16-bit value is written low byte first, and just when both bytes lie inside
                // the window.
                if (i + 1 < size) {
                    const int32_t level = p.OutputLevel(now);
                    buffer[i] = static_cast<uint8_t>(level & 0xFF);
                    buffer[i + 1] = static_cast<uint8_t>((level >> 8) & 0xFF);
                }
                continue;
            }
            const uint8_t bit = static_cast<uint8_t>(1u << (p.bitOffset % 8));
            if (p.OutputLevel(now) != 0) {
                buffer[i] = static_cast<uint8_t>(buffer[i] | bit);
            } else {
                buffer[i] = static_cast<uint8_t>(buffer[i] & ~bit);
            }
            // A momentary point falls back to raw 1 once packed, so a request goes out in one
            // pass. The mark lets TakeChanged see the fallback; m_pending is not raised for it.
            if (momentary) {
                if (p.raw != 1) {
                    p.changed = 1;
                }
                p.raw = 1;
            }
        }
    }
    return 0;
}

// Mirrors PackStates, so offset and selection mean the same. Levels go in through SetRaw without
// inversion, and a point is marked just when its level differs.
int UsbDioPointTable::UnpackStates(const uint8_t* data, size_t offset, size_t size, int selection)
{
    for (int row = 0; row < kUsbDioRowCount; ++row) {
        if (!Selected(row, selection)) {
            continue;
        }
        const bool wide = (kRowFlags[row] & UsbDioValue16) != 0;
        for (UsbDioPoint& p : m_rows[static_cast<size_t>(row)]) {
            const uint64_t byte = p.bitOffset / 8;
            if (byte < offset || byte >= offset + size) {
                continue;
            }
            const size_t i = static_cast<size_t>(byte - offset);
            if (wide) {
                if (i + 1 < size) {
                    p.SetRaw(data[i] | data[i + 1] << 8);
                }
            } else {
                p.SetRaw((data[i] >> (p.bitOffset % 8)) & 1);
            }
        }
    }
    return 0;
}

// Sets the logical value to 0, which is raw equal to inverted, and marks the points that had
// another value.
int UsbDioPointTable::ResetPoints(int selection)
{
    for (int row = 0; row < kUsbDioRowCount; ++row) {
        if (!Selected(row, selection)) {
            continue;
        }
        for (UsbDioPoint& p : m_rows[static_cast<size_t>(row)]) {
            if (p.raw != p.inverted) {
                p.changed = 1;
            }
            p.raw = p.inverted;
        }
    }
    return 0;
}
