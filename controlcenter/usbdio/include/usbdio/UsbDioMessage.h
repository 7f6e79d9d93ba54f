// The 64-byte message of the USB digital-I/O modules and its check byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t kUsbDioMessageSize = 64;
constexpr uint8_t kUsbDioPreamble = 0xAA;

// Byte 0 preamble, byte 1 command, byte 2 status (replies) or the first
// parameter (requests), bytes 3-62 parameters, byte 63 check byte.
struct UsbDioMessage {
    uint8_t bytes[kUsbDioMessageSize];

    uint8_t& operator[](size_t i) { return bytes[i]; }
    const uint8_t& operator[](size_t i) const { return bytes[i]; }
};
static_assert(sizeof(UsbDioMessage) == kUsbDioMessageSize, "a message is 64 bytes");

enum class UsbDioCommand : uint8_t {
    Status = 0,        // module to host: an error code in byte 2
    Identify = 1,      // request/reply; also the keep-alive
    Legacy = 2,        // request/reply: legacy layout mask and state exchange
    Info = 3,          // request/reply: one chunk of the information block
    LegacyReport = 4,  // module to host: legacy state report
    Layout = 5,        // request/reply: one chunk of the layout
    States = 6,        // request/reply: one chunk of the state image
    StatesReport = 7,  // module to host: one chunk of the state image
};

// The modules' USB ids, vendor << 16 | product, in the order they are tried.
inline const std::vector<uint32_t> UsbDioProductIds = {0x04D8F713, 0x04D8F2F1, 0x04D8F306};

// All 64 bytes 0, byte 0 the preamble.
void UsbDioInitMessage(UsbDioMessage& message);
// CRC-16/XMODEM (polynomial 0x1021, initial 0, not reflected), four bits at a time.
uint16_t UsbDioCrc16(const uint8_t* data, size_t size);
// UsbDioCrc16 of bytes 0 to 62.
uint16_t UsbDioMessageCrc(const UsbDioMessage& message);
// Sets the preamble and the check byte (the CRC's low byte); returns the CRC.
uint16_t UsbDioSealMessage(UsbDioMessage& message);
// 0; -3 without the preamble; -6 when the check byte is wrong.
int UsbDioCheckMessage(const UsbDioMessage& message);
