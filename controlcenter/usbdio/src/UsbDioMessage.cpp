// Message frame, check byte and error texts.
#include "usbdio/UsbDioMessage.h"

#include <cstring>

#include "usbdio/UsbDioError.h"

namespace {

// CRC-16/XMODEM of the 4-bit value i in the register's top nibble.
constexpr uint16_t kNibbleTable[16] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
    0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF,
};

}  // namespace

// Bytes a caller leaves alone go out as zero, and they count towards the check byte too.
void UsbDioInitMessage(UsbDioMessage& message)
{
    std::memset(message.bytes, 0, sizeof message.bytes);
    message[0] = kUsbDioPreamble;
}

// The register starts at 0 and takes each byte high nibble first, so size 0 gives 0. For the byte
// 0x12, nibble 1 gives 0x1021; then 0x0210 ^ kNibbleTable[1 ^ 2] = 0x0210 ^ 0x3063 = 0x3273.
uint16_t UsbDioCrc16(const uint8_t* data, size_t size)
{
    uint16_t r = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        r = static_cast<uint16_t>((r << 4) ^ kNibbleTable[((r >> 12) ^ (b >> 4)) & 0xF]);
        r = static_cast<uint16_t>((r << 4) ^ kNibbleTable[((r >> 12) ^ b) & 0xF]);
    }
    return r;
}

// The last byte is left out because it holds the check byte itself.
uint16_t UsbDioMessageCrc(const UsbDioMessage& message)
{
    return UsbDioCrc16(message.bytes, kUsbDioMessageSize - 1);
}

// The preamble is set first because the CRC covers it. A byte changed after this call needs a new
// seal. The low CRC byte travels in the message; the full 16 bits go to the caller.
uint16_t UsbDioSealMessage(UsbDioMessage& message)
{
    message[0] = kUsbDioPreamble;
    const uint16_t crc = UsbDioMessageCrc(message);
    message[kUsbDioMessageSize - 1] = static_cast<uint8_t>(crc & 0xFF);
    return crc;
}

// The preamble is tested first, so a frame that starts wrongly reports that and not a CRC error.
int UsbDioCheckMessage(const UsbDioMessage& message)
{
    if (message[0] != kUsbDioPreamble) {
        return kUsbDioNoPreamble;
    }
    if (message[kUsbDioMessageSize - 1] != static_cast<uint8_t>(UsbDioMessageCrc(message) & 0xFF)) {
        return kUsbDioBadCrc;
    }
    return kUsbDioOk;
}

// BadReplyTest compares several of these texts letter by letter, so a change of wording must be
// made there as well.
const char* UsbDioErrorText(int code)
{
    switch (code) {
    case 0: return "No Error";
    case -1: return "Device is busy";
    case -2: return "Message size invalid";
    case -3: return "Message missing preamble";
    case -4: return "Message parameter count not as expected";
    case -5: return "Message parameter type not as expected";
    case -6: return "Message CRC invalid";
    case -7: return "IO point number outside range";
    case -8: return "Specified command invalid";
    case -9: return "Timeout on i2c bus";
    case -10: return "Detected IO expanders does not match expected";
    case -11: return "invalid parameter value";
    case -12: return "USB protocol error";
    case -13: return "Flash memory read/write error";
    case -14: return "Watchdog reset occured";
    case -100: return "API thread has stopped running";
    case -101: return "Unable to open device";
    case -102: return "The device is not open for communication";
    case -103: return "Communication timeout";
    case -104: return "Read/Write config file failed";
    default: return "Unknown Error";
    }
}
