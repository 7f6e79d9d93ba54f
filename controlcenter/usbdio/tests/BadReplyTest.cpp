// Every bad reply ends in a clear error, at the open and in the worker.
#include "DeviceFixture.h"
#include "usbdio/UsbDioError.h"

namespace usbdiotest {
namespace {

TEST_F(DeviceTest, EveryBadReplyIsAClearError)
{
    struct Case {
        const char* fault;  // for every try
        int code;
        const char* text;
    } const cases[] = {
        {"status -11", -11, "invalid parameter value"},
        {"status -9", -9, "Timeout on i2c bus"},
        {"status -1", -1, "Device is busy"},
        {"status -14", -14, "Watchdog reset occured"},
        {"status -50", -50, "Unknown Error"},
        // Without the good reply behind it, which a later try could take for its own.
        {"badcheck 0", -6, "Message CRC invalid"},
        {"nopreamble", -3, "Message missing preamble"},
        {"short", -103, "Communication timeout"},
        {"silent", -103, "Communication timeout"},
        {"wrongcmd", -103, "Communication timeout"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // At the open: the identify fails all its tries.
        const std::string serial = "Q" + std::to_string(n++);
        Add("serial=" + serial + " layout=0*4,1*4");
        m_device.SetTimings(FastTimings());
        Fault(serial, std::string(c.fault) + " count=5 cmd=1");
        const int result = m_device.OpenBySerial(serial);
        EXPECT_EQ(result, c.code);
        EXPECT_STREQ(UsbDioErrorText(result), c.text);
        EXPECT_EQ(m_device.GetStatus(), c.code);

        // In the worker: a state exchange fails all its tries.
        ASSERT_EQ(m_device.OpenBySerial(serial), 0);
        m_recorder.Clear();
        Listen(m_device);
        ASSERT_EQ(m_device.StartWorker(), 0);
        ASSERT_TRUE(WaitFor([&] { return m_recorder.Reports().size() >= 4; }));
        Fault(serial, std::string(c.fault) + " count=5 cmd=6");
        ASSERT_EQ(m_device.SetOutput(0, false), 0);  // an exchange at the next pass
        ASSERT_TRUE(WaitFor([&] { return m_device.GetStatus() == -100; }));
        const std::vector<int> errors = m_recorder.Errors();
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], c.code);
        EXPECT_STREQ(UsbDioErrorText(errors[0]), c.text);
        EXPECT_EQ(errors[1], -100);
        m_device.Close();
        EXPECT_EQ(m_device.GetStatus(), -102);
    }
}

TEST_F(DeviceTest, OpenRidesOutFaultsThatPass)
{
    struct Case {
        const char* fault;
    } const cases[] = {
        {"status -11 count=4"}, {"badcheck 0 count=4"}, {"silent count=4"}, {"short count=2"},
        {"unsolicited 6 count=20"}, {"late 70 count=3 cmd=1"}, {"wrongcmd count=4"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string serial = "P" + std::to_string(n++);
        Add("serial=" + serial + " type=T" + std::to_string(n) + " layout=0*60,8*10");
        m_device.SetTimings(FastTimings());
        Fault(serial, c.fault);
        ASSERT_EQ(m_device.OpenBySerial(serial), 0);
        EXPECT_EQ(m_device.GetModuleType(), "T" + std::to_string(n));
        EXPECT_EQ(m_device.GetInputCount(), 60u);
        EXPECT_EQ(m_device.GetPointCount(8), 10u);
    }
}

}  // namespace
}  // namespace usbdiotest
