// One module: open, identify, describe, and the worker that keeps the point
// table and the module in step.
#include "usbdio/UsbDioDevice.h"

#include <boost/crc.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/locks.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "usbdio/UsbDioSettings.h"

namespace {

// Request and reply fields.
constexpr size_t kIdentifyKeepAlive = 4;
constexpr size_t kIdentifyOne = 32;
constexpr size_t kIdentifyTime = 40;
constexpr size_t kTypeField = 9;
constexpr size_t kTypeSize = 10;       // bytes 9-18
constexpr size_t kFirmwareField = 19;
constexpr size_t kFirmwareSize = 17;   // bytes 19-35
constexpr size_t kFlagsField = 36;
constexpr size_t kValueField = 44;
constexpr size_t kWatchdogField = 48;
constexpr size_t kInfoData = 12;
constexpr size_t kLayoutCount = 5;
constexpr size_t kLayoutCodes = 6;
// The codes fill bytes 6-62 of a reply, and the states chunk below fills bytes 7-62, so both end
// at the same byte.
constexpr size_t kLayoutChunk = 57;
constexpr size_t kLegacyCounts = 5;
constexpr size_t kLegacyMask = 8;
// The mask holds one bit per point: 216 points fill 27 bytes, 8-34, which end right before the
// legacy data at byte 35.
constexpr size_t kLegacyMaxPoints = 216;
constexpr size_t kLegacyData = 35;
constexpr size_t kLegacyChunk = 27;
constexpr size_t kStatesData = 7;
constexpr size_t kStatesChunk = 56;
// Each further states chunk starts 56 - 2 = 54 bytes after the one before, so a run of up to three
// bytes lies whole in at least one chunk.
constexpr size_t kChunkOverlap = 2;
constexpr size_t kWriteFlag = 4;
constexpr size_t kOffsetField = 5;
// Information block fields.
constexpr size_t kBlockSerial = 1;
constexpr size_t kBlockSerialSize = 64;   // bytes 1-64
constexpr size_t kBlockName = 65;
constexpr size_t kBlockNameSize = 64;     // bytes 65-128
constexpr size_t kBlockHardware = 129;
constexpr size_t kBlockHardwareSize = 16;  // bytes 129-144
constexpr size_t kBlockCrc = 145;
constexpr int kErrorRow = 13;

struct InfoChunk {
    size_t offset;
    size_t length;
};
// The parts cover bytes 0-50, 51-101 and 102-146 without a gap. The last one includes the two CRC
// bytes at 145 and 146.
constexpr InfoChunk kInfoChunks[] = {{0, 51}, {51, 51}, {102, 45}};

// The text of a field: up to its NUL or its end.
std::string FieldText(const uint8_t* field, size_t size)
{
    // A text that fills its field has no NUL, so the search must stay within size; a leading NUL
    // gives an empty string.
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(field, 0, size));
    return std::string(reinterpret_cast<const char*>(field), end != nullptr ? static_cast<size_t>(end - field) : size);
}

// Low byte first: the bytes 01 02 00 00 give 0x201, or 513. The casts keep the top byte from being
// shifted into the sign of an int.
uint32_t Get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The inverse of Get32: 513 is stored as 01 02 00 00.
void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Callers fill their own fields after this call. ReadLayout also uses it to start the same message
// over for its next request.
void InitRequest(UsbDioMessage& request, UsbDioCommand command)
{
    UsbDioInitMessage(request);
    request[1] = static_cast<uint8_t>(command);
}

void InitIdentify(UsbDioMessage& request, bool keepAlive)
{
    InitRequest(request, UsbDioCommand::Identify);
    request[kIdentifyKeepAlive] = keepAlive ? 1 : 0;
    Put32(&request[kIdentifyOne], 1);
    Put32(&request[kIdentifyTime], static_cast<uint32_t>(std::time(nullptr)));
}

}  // namespace

UsbDioDevice::UsbDioDevice() = default;

// Close waits for the worker, which uses this object's members up to its last status store.
UsbDioDevice::~UsbDioDevice()
{
    Close();
    if (m_worker.joinable()) {
        m_worker.detach();
    }
}

void UsbDioDevice::ClearTexts()
{
    m_name.clear();
    m_serialNumber.clear();
    m_moduleType.clear();
    m_firmwareVersion.clear();
    m_hardwareVersion.clear();
}

// Success leaves the status at kUsbDioStopped, the one state from which StartWorker starts a
// thread. On failure everything is closed again and the status keeps the error code.
int UsbDioDevice::OpenBySerial(const std::string& serial)
{
    int result = kUsbDioNotOpen;
    try {
        Close();
        // Set after Close, which clears it.
        m_usbSerial = serial;
        m_connection.SetTimings(m_timings.transport);
        result = m_connection.Open(UsbDioProductIds, serial);
        if (result == kUsbDioOk) {
            result = Open();
        }
    } catch (...) {
        Close();
        m_status.store(kUsbDioNotOpen);
        return kUsbDioNotOpen;
    }
    if (result == kUsbDioOk) {
        m_status.store(kUsbDioStopped);
        return kUsbDioOk;
    }
    Close();
    // Close leaves kUsbDioNotOpen behind, so the failure code has to be stored after it.
    m_status.store(result);
    return result;
}

// Joins the worker, so it must be called from another thread and not from a callback, which runs
// on the worker itself.
void UsbDioDevice::Close()
{
    // A running worker sees the status at its next pass, or between two reads.
    m_status.store(kUsbDioNotOpen);
    if (m_worker.joinable()) {
        m_worker.join();
    }
    m_usbSerial.clear();
    ClearTexts();
    m_settingsSlot = -1;
    // Closed only after the join, because until then the worker may be in the middle of an
    // exchange on this connection.
    m_connection.Close();
    {
        boost::lock_guard<boost::mutex> lock(m_tableLock);
        m_points.Clear();
    }
    // The worker leaves -100 behind; the device is closed.
    m_status.store(kUsbDioNotOpen);
}

// Returns the current status unchanged unless it is kUsbDioStopped, so a call while the worker
// runs gives kUsbDioOk and starts no second thread.
int UsbDioDevice::StartWorker()
{
    const int status = m_status.load();
    if (status != kUsbDioStopped) {
        return status;
    }
    try {
        // A worker that ended is joined before the next one starts.
        if (m_worker.joinable()) {
            m_worker.join();
        }
        m_worker = boost::thread([this] { WorkerLoop(); });
    } catch (...) {
        return m_status.load();
    }
    // WorkerLoop sets kUsbDioOk as its first step. The wait is bounded by startWaitSteps times
    // startWaitStepMs, so a slow start, or a worker that has already ended, returns a status other
    // than kUsbDioOk.
    for (int i = 0; i < m_timings.startWaitSteps; ++i) {
        boost::this_thread::sleep_for(boost::chrono::milliseconds(m_timings.startWaitStepMs));
        if (m_status.load() == kUsbDioOk) {
            break;
        }
    }
    return m_status.load();
}

// The lock covers only the pointer. ReportPointChange calls a copy of it unlocked, so the previous
// callback may still be running when this returns. Null turns the reports off.
void UsbDioDevice::SetInputCallback(UsbDioInputCallback callback)
{
    boost::lock_guard<boost::mutex> lock(m_callbackLock);
    m_inputCallback = callback;
}

void UsbDioDevice::SetErrorCallback(UsbDioErrorCallback callback)
{
    boost::lock_guard<boost::mutex> lock(m_callbackLock);
    m_errorCallback = callback;
}

void UsbDioDevice::SetEventCallback(UsbDioEventCallback callback)
{
    boost::lock_guard<boost::mutex> lock(m_callbackLock);
    m_eventCallback = callback;
}

// Repeats the same request after any error, up to kUsbDioTries times, and returns the last result.
// Must be called without m_tableLock: Transact can hand a waiting report to OnMessage, which locks
// that mutex.
int UsbDioDevice::Send(UsbDioMessage& request, UsbDioMessage& reply)
{
    int result = kUsbDioOk;
    for (int attempt = 0; attempt < kUsbDioTries; ++attempt) {
        result = m_connection.Transact(request, reply);
        // No further try once the device is being closed.
        if (result == kUsbDioOk || m_connection.StopRequested()) {
            break;
        }
    }
    return result;
}

size_t UsbDioDevice::GetPointCount(int row)
{
    boost::lock_guard<boost::mutex> lock(m_tableLock);
    return m_points.RowSize(row);
}

int UsbDioDevice::GetPointValue(int row, size_t point)
{
    boost::lock_guard<boost::mutex> lock(m_tableLock);
    return m_points.GetValue(row, point);
}

// Changes only the table. The module gets the value when the worker next runs ExchangeStates, so
// no USB traffic happens on the caller's thread.
int UsbDioDevice::SetPointValue(int row, size_t point, int value)
{
    boost::lock_guard<boost::mutex> lock(m_tableLock);
    return m_points.SetValue(row, point, value);
}

int UsbDioDevice::GetPointInverted(int row, size_t point)
{
    boost::lock_guard<boost::mutex> lock(m_tableLock);
    return m_points.GetInverted(row, point);
}

int UsbDioDevice::ConfigurePoint(int row, size_t point, bool inverted, int32_t onMs, int32_t offMs)
{
    boost::lock_guard<boost::mutex> lock(m_tableLock);
    return m_points.ConfigurePoint(row, point, inverted, onMs, offMs);
}

bool UsbDioDevice::IsCode65Point(int row, size_t point)
{
    boost::lock_guard<boost::mutex> lock(m_tableLock);
    return m_points.IsCode65(row, point);
}

// Without a running worker nothing would ever send the pending values, so the answer is true and a
// caller polling this does not wait forever. True is therefore no proof that the module received
// them.
bool UsbDioDevice::IsFlushed()
{
    if (m_status.load() != kUsbDioOk) {
        return true;
    }
    boost::lock_guard<boost::mutex> lock(m_tableLock);
    return !m_points.IsPending();
}

// The order matters: the identify flags choose the protocol for ExchangeStates, the serial number
// from the information block finds the settings slot, and the layout must be in the table before
// limits and states are applied. An error returns at once; OpenBySerial then clears what was set
// so far.
int UsbDioDevice::Open()
{
    ClearTexts();
    UsbDioMessage request;
    UsbDioMessage reply;
    InitIdentify(request, false);
    int result = Send(request, reply);
    if (result != kUsbDioOk) {
        return result;
    }
    m_identifyFlags = Get32(&reply[kFlagsField]);
    m_moduleType = FieldText(&reply[kTypeField], kTypeSize);
    m_firmwareVersion = FieldText(&reply[kFirmwareField], kFirmwareSize);
    m_identifyValue = Get32(&reply[kValueField]);
    m_watchdogResetSeen = reply[kWatchdogField] != 0;
    {
        boost::lock_guard<boost::mutex> lock(m_tableLock);
        m_points.SetIdentifyFlags(m_identifyFlags);
    }

    uint8_t block[kUsbDioInfoBlockSize] = {};
    result = ReadInfoBlock(block);
    if (result != kUsbDioOk) {
        return result;
    }
    m_hardwareVersion = FieldText(block + kBlockHardware, kBlockHardwareSize);
    m_serialNumber = FieldText(block + kBlockSerial, kBlockSerialSize);
    m_name = FieldText(block + kBlockName, kBlockNameSize);

    // The slot is looked up by the serial number in the information block, not by the USB serial
    // the module was opened with.
    m_settingsSlot = UsbDioFindDeviceSlot(m_serialNumber);
    UsbDioDeviceSettings settings;
    UsbDioReadDeviceSettings(m_settingsSlot, settings);
    // The name from the settings wins over the one in the module; the HID product string and then
    // the default fill in when both are empty.
    if (!settings.name.empty()) {
        m_name = settings.name;
    } else if (m_name.empty()) {
        m_name = m_connection.GetProductString();
        if (m_name.empty()) {
            m_name = kUsbDioDefaultName;
        }
    }

    uint8_t codes[kUsbDioMaxCodes];
    size_t count = 0;
    result = ReadLayout(codes, kUsbDioMaxCodes, count);
    if (result != kUsbDioOk) {
        return result;
    }
    {
        boost::lock_guard<boost::mutex> lock(m_tableLock);
        m_points.SetLayout(codes, static_cast<int>(count));
        // A limit never adds points; -1 leaves the row alone, 0 empties it.
        for (int row = 0; row < kUsbDioRowCount; ++row) {
            // With 16 points in the row, a limit of 8 cuts it to 8, while a limit of 20 is
            // ignored.
            const int limit = settings.limits[row];
            if (limit >= 0 && static_cast<size_t>(limit) <= m_points.RowSize(row)) {
                m_points.ResizeRow(row, static_cast<size_t>(limit));
            }
        }
    }
    // A plain read that fills the table with the module's present states. No callback is called,
    // since the worker is not active yet.
    return ExchangeStates(false, false);
}

// The block must hold 147 bytes. It is filled part by part, so after an error its content is
// incomplete and must not be used.
int UsbDioDevice::ReadInfoBlock(uint8_t* block)
{
    for (const InfoChunk& chunk : kInfoChunks) {
        UsbDioMessage request;
        UsbDioMessage reply;
        InitRequest(request, UsbDioCommand::Info);
        // The offset takes two bytes, low byte first.
        request[5] = static_cast<uint8_t>(chunk.offset & 0xFF);
        request[6] = static_cast<uint8_t>(chunk.offset >> 8);
        request[7] = static_cast<uint8_t>(chunk.length);
        const int result = Send(request, reply);
        if (result != kUsbDioOk) {
            return result;
        }
        std::memcpy(block + chunk.offset, &reply[kInfoData], chunk.length);
    }
    boost::crc_16_type crc;  // CRC-16/ARC
    // The checksum covers bytes 0-144, everything before the stored CRC, which is kept low byte
    // first.
    crc.process_bytes(block, kBlockCrc);
    const uint16_t stored = static_cast<uint16_t>(block[kBlockCrc] | block[kBlockCrc + 1] << 8);
    return block[0] == kUsbDioPreamble && crc.checksum() == stored ? kUsbDioOk : kUsbDioFlashError;
}

// Fills codes with one type code per point and sets count only on success. Any failure of the
// first extended request leads to the legacy request; a failure in a later chunk is returned as an
// error.
int UsbDioDevice::ReadLayout(uint8_t* codes, size_t capacity, size_t& count)
{
    std::memset(codes, 0, capacity);
    count = 0;
    UsbDioMessage request;
    UsbDioMessage reply;
    InitRequest(request, UsbDioCommand::Layout);
    int result = Send(request, reply);
    if (result == kUsbDioOk) {
        // Extended protocol: chunks of 57 codes; a longer layout is used up to capacity.
        const size_t total = std::min<size_t>(reply[kLayoutCount], capacity);
        // For 130 codes the requests start at 0, 57 and 114 and bring 57, 57 and 16 codes. A count
        // of 0 copies nothing and ends in the first pass.
        size_t held = 0;
        for (;;) {
            const size_t n = std::min(kLayoutChunk, total - held);
            std::memcpy(codes + held, &reply[kLayoutCodes], n);
            held += n;
            if (held >= total) {
                break;
            }
            InitRequest(request, UsbDioCommand::Layout);
            // One byte is enough for the position, because total comes from a single reply byte
            // and is at most 255.
            request[4] = static_cast<uint8_t>(held & 0xFF);
            result = Send(request, reply);
            if (result != kUsbDioOk) {
                return result;
            }
        }
        count = total;
        return kUsbDioOk;
    }
    // Legacy protocol: a mask of outputs over the module's points.
    InitRequest(request, UsbDioCommand::Legacy);
    request[kWriteFlag] = 0;
    result = Send(request, reply);
    if (result != kUsbDioOk) {
        return result;
    }
    // The number of points is the sum of two count bytes.
    const size_t points = static_cast<size_t>(reply[kLegacyCounts]) + reply[kLegacyCounts + 1];
    const size_t n = std::min({points, capacity, kLegacyMaxPoints});
    for (size_t j = 0; j < n; ++j) {
        // Bits are taken lowest first: point 10 is bit 2 of byte 9. An output at point 0 gets code
        // 65, other outputs get 1 and the rest 0, so a first mask byte of 0x05 gives 65, 0, 1, 0,
        // 0, 0, 0, 0.
        const bool output = (reply[kLegacyMask + j / 8] >> (j % 8) & 1) != 0;
        codes[j] = output ? (j == 0 ? 65 : 1) : 0;
    }
    count = n;
    return kUsbDioOk;
}

// Sends the table's states chunk by chunk and takes the module's states from each reply. An image
// of 120 bytes needs chunks at 0, 54 and 108; an empty one still makes one request. An error stops
// the sequence, with earlier chunks already applied.
int UsbDioDevice::ExchangeStates(bool write, bool force)
{
    const bool extended = (m_identifyFlags & 1) != 0;
    const UsbDioCommand command = extended ? UsbDioCommand::States : UsbDioCommand::Legacy;
    const size_t field = extended ? kStatesData : kLegacyData;
    const size_t length = extended ? kStatesChunk : kLegacyChunk;
    uint64_t imageBytes = 0;
    {
        boost::lock_guard<boost::mutex> lock(m_tableLock);
        imageBytes = m_points.StateBytes();
    }
    size_t offset = 0;
    for (;;) {
        UsbDioMessage request;
        UsbDioMessage reply;
        InitRequest(request, command);
        request[kWriteFlag] = write ? 1 : 0;
        {
            // The lock is held only for packing, so other threads can use the table during the USB
            // exchange. Each chunk thus carries the values current at its own turn.
            boost::lock_guard<boost::mutex> lock(m_tableLock);
            std::memset(&request[field], 0, length);
            m_points.PackStates(&request[field], offset, length, 3);
        }
        if (extended) {
            request[kOffsetField] = static_cast<uint8_t>(offset & 0xFF);
            request[kOffsetField + 1] = static_cast<uint8_t>((offset >> 8) & 0xFF);
        }
        int result = Send(request, reply);
        if (result != kUsbDioOk) {
            return result;
        }
        result = RefreshStates(&reply[field], offset, length, !write, force);
        if (result != kUsbDioOk) {
            return result;
        }
        // A legacy image goes whole in one request; chunks stop at the image's end.
        if (!extended || offset + length >= imageBytes) {
            return kUsbDioOk;
        }
        offset += length - kChunkOverlap;
    }
}

// Puts one chunk of received states into the table, then reports the changes in the rows that are
// not writable. Used for replies as well as for reports the module sends on its own.
int UsbDioDevice::RefreshStates(const uint8_t* data, size_t offset, size_t length, bool readAll, bool force)
{
    boost::unique_lock<boost::mutex> lock(m_tableLock);
    const int result = m_points.UnpackStates(data, offset, length, readAll ? 3 : 1);
    if (result != kUsbDioOk) {
        return result;
    }
    for (int row = 0; row < kUsbDioRowCount; ++row) {
        if (UsbDioPoint::IsWritableType(static_cast<uint32_t>(row))) {
            continue;
        }
        for (size_t point = 0; point < m_points.RowSize(row); ++point) {
            // A forced report covers every point of these rows, but only with the chunk at offset
            // 0; otherwise a point would be reported again for each chunk. TakeChanged comes first
            // so that it is called in the forced case too.
            if (m_points.TakeChanged(row, point) == 1 || (force && offset == 0)) {
                const int value = m_points.GetValue(row, point);
                // The mutex is not recursive, so it is released for the callback, which may then
                // read or set points. The value is taken beforehand, and the loop asks for the row
                // size anew on each pass because the table may have changed meanwhile.
                lock.unlock();
                ReportPointChange(row, point, value);
                lock.lock();
            }
        }
    }
    return kUsbDioOk;
}

// Runs on the worker thread, from within Transact or ReadPending, as only WorkerLoop installs it.
// The result of RefreshStates is dropped, so a report that cannot be unpacked does not end the
// worker.
void UsbDioDevice::OnMessage(UsbDioMessage& message)
{
    switch (static_cast<UsbDioCommand>(message[1])) {
    case UsbDioCommand::LegacyReport:
        RefreshStates(&message[kLegacyData], 0, kLegacyChunk, false, false);
        break;
    case UsbDioCommand::StatesReport:
        // The report carries its own offset in bytes 5 and 6, low byte first, so it can update any
        // part of the image.
        RefreshStates(&message[kStatesData], static_cast<size_t>(message[5] | message[6] << 8), kStatesChunk, false,
                      false);
        break;
    case UsbDioCommand::Status:
        // The code is a signed byte: 0xFE is reported as -2.
        ReportError(static_cast<int8_t>(message[2]));
        break;
    default:
        break;
    }
}

// Silent unless the worker is active, so errors while opening reach the caller only as return
// values. The event callback gets 0 as its first argument here and 1 for a point change.
void UsbDioDevice::ReportError(int code)
{
    if (!m_workerActive.load()) {
        return;
    }
    UsbDioEventCallback onEvent = nullptr;
    UsbDioErrorCallback onError = nullptr;
    {
        // Copies are called after the lock is released, so a callback may itself replace a
        // callback without a deadlock.
        boost::lock_guard<boost::mutex> lock(m_callbackLock);
        onEvent = m_eventCallback;
        onError = m_errorCallback;
    }
    try {
        if (onEvent != nullptr) {
            onEvent(0, kErrorRow, 0, code, this);
        }
        if (onError != nullptr) {
            onError(code, this);
        }
    } catch (...) {
        // A callback's exception stops at the worker.
    }
}

// Only the row UsbDioInputs reaches the input callback, as a bool; the event callback gets each
// reported row with its number. Both share one try block, so an exception from the first skips the
// second.
void UsbDioDevice::ReportPointChange(int row, size_t point, int value)
{
    if (!m_workerActive.load()) {
        return;
    }
    UsbDioEventCallback onEvent = nullptr;
    UsbDioInputCallback onInput = nullptr;
    {
        boost::lock_guard<boost::mutex> lock(m_callbackLock);
        onEvent = m_eventCallback;
        onInput = m_inputCallback;
    }
    try {
        if (onInput != nullptr && row == UsbDioInputs) {
            onInput(point, value != 0, this);
        }
        if (onEvent != nullptr) {
            onEvent(1, row, point, value, this);
        }
    } catch (...) {
        // A callback's exception stops at the worker.
    }
}

// Runs from kUsbDioStopped back to kUsbDioStopped: a first full exchange, then a loop of
// keep-alive, state exchange and reading of messages until an error or a Close. The connection
// stays open at the end, so StartWorker can start it again.
int UsbDioDevice::WorkerLoop()
{
    // A Close that came before the worker got going leaves nothing to do.
    int expected = kUsbDioStopped;
    if (!m_status.compare_exchange_strong(expected, kUsbDioOk)) {
        return expected;
    }
    int result = kUsbDioOk;
    try {
        m_workerActive.store(true);
        // Any status other than kUsbDioOk ends a running exchange early, which lets Close join
        // without waiting for all retries.
        m_connection.SetStopCheck([this] { return m_status.load() != kUsbDioOk; });
        UsbDioTime nextPoll = UsbDioNow();
        UsbDioTime keepAliveDue = nextPoll;
        // Writes the outputs and reports every input state once, so callbacks start from a
        // complete picture. A failure stays in result and is handled inside the loop.
        result = ExchangeStates(true, true);
        if (m_watchdogResetSeen) {
            // Cleared so that a restarted worker does not report the same reset again; the next
            // Open reads it anew.
            m_watchdogResetSeen = false;
            ReportError(kUsbDioWatchdogReset);
        }
        // Installed after the first exchange, so messages met during it do not reach OnMessage.
        m_connection.SetMessageHandler([this](UsbDioMessage& message) { OnMessage(message); });
        while (m_status.load() == kUsbDioOk) {
            if (UsbDioNow() >= keepAliveDue) {
                UsbDioMessage request;
                UsbDioMessage reply;
                InitIdentify(request, true);
                // The result is ignored: a failed keep-alive alone does not end the worker.
                Send(request, reply);
                // Counted from the end of the exchange, so its duration and retries do not shorten
                // the pause.
                keepAliveDue = UsbDioNow() + boost::posix_time::milliseconds(m_timings.keepAliveMs);
            }
            const UsbDioTime now = UsbDioNow();
            bool pending = false;
            int32_t period = 0;
            {
                boost::lock_guard<boost::mutex> lock(m_tableLock);
                pending = m_points.IsPending();
                period = m_points.PollPeriodMs();
            }
            if (pending || now >= nextPoll) {
                // Counted from now and not from the missed time, so a late pass causes one poll
                // and no burst of them. An early exchange for pending values also moves the next
                // poll.
                nextPoll = now + boost::posix_time::milliseconds(period);
                if (result == kUsbDioOk) {
                    result = ExchangeStates(true, false);
                }
            }
            if (result == kUsbDioOk) {
                // This read also paces the loop, which has no other sleep.
                result = m_connection.ReadPending(m_timings.pendingReadMs);
                if (result == kUsbDioOk) {
                    continue;
                }
            }
            // An error ends the worker; a Close that stopped the exchange is no error.
            int running = kUsbDioOk;
            // Succeeds only while the status is still kUsbDioOk. After a Close it is
            // kUsbDioNotOpen, so the aborted exchange is not reported.
            if (m_status.compare_exchange_strong(running, result)) {
                ReportError(result);
            }
            break;
        }
    } catch (...) {
        result = kUsbDioWorkerException;
    }
    // Must precede the reset of m_workerActive, or ReportError would drop this last notice.
    ReportError(kUsbDioStopped);
    m_workerActive.store(false);
    m_connection.SetMessageHandler(nullptr);
    // With the check left in place, the requests of the next Open would be cut short, as the
    // status is not kUsbDioOk at that time.
    m_connection.SetStopCheck(nullptr);
    // Stored last: from here on StartWorker may launch a new worker, which installs its own
    // handlers.
    m_status.store(kUsbDioStopped);
    return result;
}
