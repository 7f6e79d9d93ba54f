// Message frame and check byte.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "SimFixture.h"
#include "usbdio/UsbDioError.h"
#include "usbdio/UsbDioMessage.h"
#include "usbdio/UsbDioTransport.h"

namespace usbdiotest {
namespace {

// Checks the message frame, with its preamble in byte 0 and its check byte in byte 63. The CRC is
// compared with fixed values and with the simulator's own calculation, then damaged copies of a
// sealed message show which error each kind of damage gives. The last test sends a request through
// the transport to a simulated module, so that the sealing is seen at both ends.
TEST(UsbDioMessageTest, CheckValuesOfTheCrc)
{
    const char digits[] = "123456789";
    EXPECT_EQ(UsbDioCrc16(reinterpret_cast<const uint8_t*>(digits), 9), 0x31C3);

    UsbDioMessage m;
    UsbDioInitMessage(m);
    m[1] = 0x01;
    EXPECT_EQ(m[0], 0xAA);
    EXPECT_EQ(UsbDioMessageCrc(m), 0xF32F);
    EXPECT_EQ(UsbDioSealMessage(m), 0xF32F);
    // The CRC has 16 bits but the frame keeps only the low byte: 0xF32F leaves 0x2F.
    EXPECT_EQ(m[63], 0x2F);

    // The nibble table agrees with the module's bitwise code on any data.
    std::mt19937 rng(7);
    // The fixed seed repeats the same data in every run, and the lengths run from 0 to 96, so
    // empty input can occur.
    for (int i = 0; i < 200; ++i) {
        uint8_t data[97];
        const size_t n = rng() % sizeof data;
        for (size_t k = 0; k < n; ++k) {
            data[k] = static_cast<uint8_t>(rng());
        }
        ASSERT_EQ(UsbDioCrc16(data, n), usbdiosim::Crc16Xmodem(data, n)) << "length " << n;
    }
}

TEST(UsbDioMessageTest, CheckGivesPreambleThenCrcErrors)
{
    UsbDioMessage sealed;
    UsbDioInitMessage(sealed);
    sealed[1] = 6;
    sealed[20] = 0x5A;
    UsbDioSealMessage(sealed);
    // Byte -1 leaves the message as sealed. The changes to the check byte and the payload flip a
    // single bit each, 0x5A to 0x5B in the payload, which the CRC must notice.
    struct Case {
        const char* name;
        int byte;
        uint8_t value;
        int expect;
    } const cases[] = {
        {"sealed", -1, 0, 0},
        {"preamble missing", 0, 0x55, -3},
        {"check byte wrong", 63, static_cast<uint8_t>(sealed[63] ^ 1), -6},
        {"payload changed", 20, 0x5B, -6},
        {"preamble zero", 0, 0x00, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so damage does not add up.
        UsbDioMessage m = sealed;
        if (c.byte >= 0) {
            m[static_cast<size_t>(c.byte)] = c.value;
        }
        EXPECT_EQ(UsbDioCheckMessage(m), c.expect);
    }
}

TEST(UsbDioMessageTest, ErrorTexts)
{
    // Codes beside the known ranges, -15, -105 and 1, must fall to the common text instead of
    // reading outside a table.
    struct Case {
        int code;
        const char* text;
    } const cases[] = {
        {0, "No Error"},
        {-1, "Device is busy"},
        {-2, "Message size invalid"},
        {-3, "Message missing preamble"},
        {-4, "Message parameter count not as expected"},
        {-5, "Message parameter type not as expected"},
        {-6, "Message CRC invalid"},
        {-7, "IO point number outside range"},
        {-8, "Specified command invalid"},
        {-9, "Timeout on i2c bus"},
        {-10, "Detected IO expanders does not match expected"},
        {-11, "invalid parameter value"},
        {-12, "USB protocol error"},
        {-13, "Flash memory read/write error"},
        {-14, "Watchdog reset occured"},
        {-100, "API thread has stopped running"},
        {-101, "Unable to open device"},
        {-102, "The device is not open for communication"},
        {-103, "Communication timeout"},
        {-104, "Read/Write config file failed"},
        {-105, "Unknown Error"},
        {-15, "Unknown Error"},
        {1, "Unknown Error"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(UsbDioErrorText(c.code), c.text) << c.code;
    }
}

// A suite name of its own, because GoogleTest does not allow TEST and TEST_F to share one.
class UsbDioMessageSimTest : public SimTest {};

TEST_F(UsbDioMessageSimTest, RequestArrivesSealedWhateverItsEnds)
{
    Add("serial=M1");
    UsbDioTransport t;
    ASSERT_EQ(t.Open(UsbDioProductIds, "M1"), 0);
    UsbDioMessage request;
    UsbDioInitMessage(request);
    request[1] = static_cast<uint8_t>(UsbDioCommand::Identify);
    // Both ends are spoiled after the init, so the request is accepted only if Transact() writes
    // the preamble and the check byte itself.
    request[0] = 0x12;
    request[63] = 0x34;
    UsbDioMessage reply;
    ASSERT_EQ(t.Transact(request, reply), 0);
    // The caller's buffer holds the sealed request.
    EXPECT_EQ(request[0], 0xAA);
    EXPECT_EQ(UsbDioCheckMessage(request), 0);
    const usbdiosim::Stats stats = m_sim->GetStats("M1");
    // Exactly one accepted and none rejected: the first try went through, with no retry hiding a
    // bad frame.
    EXPECT_EQ(stats.accepted, 1u);
    EXPECT_EQ(stats.rejected, 0u);
    const auto received = m_sim->Requests("M1");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(0, std::memcmp(received[0].bytes.data(), request.bytes, kUsbDioMessageSize));
}

}  // namespace
}  // namespace usbdiotest
