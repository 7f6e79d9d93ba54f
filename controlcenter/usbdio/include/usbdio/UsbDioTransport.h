// The HID connection of one module: open by serial number, request/reply
// exchange, reading of the messages the module sends on its own; the
// enumeration of attached modules in plug-in order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "usbdio/UsbDioMessage.h"

struct hid_device_;

// Intervals of the transport; tests shorten them.
struct UsbDioTimings {
    int readTimeoutMs = 100;     // one read of a reply
    int transactLimitMs = 1000;  // a whole exchange, however many messages come
    int pendingLimitMs = 100;    // one ReadPending, however many messages come
};

constexpr int kUsbDioReadTimeoutMs = 100;
constexpr int kUsbDioTransactLimitMs = 1000;
constexpr int kUsbDioPendingLimitMs = 100;

class UsbDioTransport {
public:
    using MessageHandler = std::function<void(UsbDioMessage&)>;
    using StopCheck = std::function<bool()>;

    UsbDioTransport();
    ~UsbDioTransport();
    UsbDioTransport(const UsbDioTransport&) = delete;
    UsbDioTransport& operator=(const UsbDioTransport&) = delete;

    // Tries each vendor/product word in order; stops at the first 0 or -1.
    int Open(const std::vector<uint32_t>& ids, const std::string& serial);
    // 0; -1 when another handle holds the module; -101 when it cannot be opened.
    int OpenDevice(uint32_t id, const std::string& serial);
    void Close();
    bool IsOpen() const;

    // Seals the request in place, sends it and waits for the reply with its
    // command byte: the reply's status (0 success), or -102, -103, -3, -6.
    // Messages already waiting are read first: replies to earlier requests
    // are dropped, the others handed to the message handler.
    int Transact(UsbDioMessage& request, UsbDioMessage& reply);
    // Hands the messages that arrive to the message handler until none came
    // for timeoutMs, the pending limit passed or a stop was requested: 0,
    // -102, -3, -6.
    int ReadPending(int timeoutMs);
    // One message: 0, -102, -103, -3, -6.
    int ReadMessage(UsbDioMessage& message, int timeoutMs);
    // The HID product string narrowed to 8 bits; empty without a device.
    std::string GetProductString();

    // Receives every valid message that is not an awaited reply.
    void SetMessageHandler(MessageHandler handler) { m_onMessage = std::move(handler); }
    // Asked between reads; true ends Transact (-102) and ReadPending (0) early.
    void SetStopCheck(StopCheck check) { m_stopRequested = std::move(check); }
    bool StopRequested() const { return m_stopRequested && m_stopRequested(); }
    void SetTimings(const UsbDioTimings& timings) { m_timings = timings; }
    const UsbDioTimings& Timings() const { return m_timings; }

private:
    int Read(UsbDioMessage& message, int timeoutMs);
    void Drain(uint8_t command);

    MessageHandler m_onMessage;
    hid_device_* m_device = nullptr;
    uint8_t m_report[kUsbDioMessageSize + 1] = {};
    int m_lockFd = -1;  // holds the exclusive lock on the module's node
    StopCheck m_stopRequested;
    UsbDioTimings m_timings;
};

// Appends the serial numbers of the attached modules of the listed products,
// ordered by where they are plugged in, each once. Returns 0.
int EnumerateUsbDioDevices(const std::vector<uint32_t>& ids, std::vector<std::string>& serials);

// The location of the HID node at path ("/dev/hidraw3"): one "%08x." group
// per bus level, root first, from the sysfs tree beside the node's dev/
// directory; none when no level contributes.
std::optional<std::string> HidDeviceLocation(const std::string& path);
