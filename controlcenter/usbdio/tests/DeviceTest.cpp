// The device against the module simulator: open, description, layout,
// exchanges, and the worker's reports.
#include <algorithm>
#include <fstream>

#include "DeviceFixture.h"
#include "usbdio/UsbDioSettings.h"

namespace usbdiotest {
namespace {

using Clock = std::chrono::steady_clock;

// Offsets of the state requests (command 6) the module received.
std::vector<int> StateOffsets(const std::vector<usbdiosim::Message>& requests)
{
    std::vector<int> out;
    for (const usbdiosim::Message& m : requests) {
        if (m.bytes[1] == 6) {
            // The offset is little-endian, and the shift binds before the or: bytes 0x36 and 0x00
            // give 54.
            out.push_back(m.bytes[5] | m.bytes[6] << 8);
        }
    }
    return out;
}

TEST_F(DeviceTest, OpenDescribesTheModule)
{
    // Each layout entry is code*count, the code being the row: eight points in row 0, four in row
    // 1, two in row 2. GetInputOutputCount() adds the first two rows only, hence 12 and not 14.
    Add("serial=D1 type=DIO-8x4 firmware=2.3.4 hardware=REV-C name=\"Rack 1\" value=0x12345678 "
        "layout=0*8,1*4,2*2");
    ASSERT_EQ(m_device.OpenBySerial("D1"), 0);
    // Open without a worker is -100; -102 is kept for a device that is not open, as the checks
    // after Close() show.
    EXPECT_EQ(m_device.GetStatus(), -100);
    EXPECT_FALSE(m_device.IsRunning());
    EXPECT_EQ(m_device.GetUsbSerial(), "D1");
    EXPECT_EQ(m_device.GetModuleType(), "DIO-8x4");
    EXPECT_EQ(m_device.GetFirmwareVersion(), "2.3.4");
    EXPECT_EQ(m_device.GetHardwareVersion(), "REV-C");
    EXPECT_EQ(m_device.GetSerialNumber(), "D1");
    EXPECT_EQ(m_device.GetName(), "Rack 1");
    EXPECT_EQ(m_device.GetSettingsSlot(), -1);
    EXPECT_EQ(m_device.GetIdentifyValue(), 0x12345678u);
    EXPECT_EQ(m_device.GetInputCount(), 8u);
    EXPECT_EQ(m_device.GetOutputCount(), 4u);
    EXPECT_EQ(m_device.GetInputOutputCount(), 12u);
    EXPECT_EQ(m_device.GetPointCount(2), 2u);
    // A row without points answers 0, not an error code.
    EXPECT_EQ(m_device.GetPointCount(13), 0u);
    EXPECT_TRUE(m_device.IsFlushed());
    EXPECT_TRUE(UsbDioDevice::IsWritableRow(1));
    EXPECT_FALSE(UsbDioDevice::IsWritableRow(0));
    // The open read every state, outputs included (wire 0: logical 1).
    EXPECT_EQ(m_device.GetInput(0), 1);
    EXPECT_EQ(m_device.GetOutput(3), 1);
    // Four outputs are numbered 0 to 3, so 4 is the first one outside. The error comes back
    // through the same int as the level, so callers must tell negative results from 0 and 1.
    EXPECT_EQ(m_device.GetOutput(4), -7);
    // Row 0 is not writable, so even a valid point and value are refused.
    EXPECT_EQ(m_device.SetPointValue(0, 0, 1), -11);
    // No worker: nothing reported.
    EXPECT_TRUE(m_recorder.Reports().empty());

    m_device.Close();
    EXPECT_EQ(m_device.GetStatus(), -102);
    EXPECT_EQ(m_device.GetName(), "");
    EXPECT_EQ(m_device.GetUsbSerial(), "");
    EXPECT_EQ(m_device.GetInputCount(), 0u);
    EXPECT_EQ(m_device.StartWorker(), -102) << "nothing starts on a closed device";
}

TEST_F(DeviceTest, TextFieldsEndAtTheirFieldsEnd)
{
    const std::string serial64(64, 'S');
    const std::string name64(64, 'N');
    // The texts fill or overrun their fields, so no terminator can end them: 16 characters of type
    // are cut to 10, 20 of firmware to 17, 18 of hardware to 16, while the 64 of serial and name
    // fit exactly. The flags hold no zero byte either, so a read running into them would not stop
    // there.
    Add("serial=D2 type=ABCDEFGHIJKLMNOP firmware=0123456789ABCDEFGHIJ flags=0xFFFFFFFF hardware=HHHHHHHHHHHHHHHHXX "
        "block-serial=" + serial64 + " name=" + name64 + " layout=0*4");
    ASSERT_EQ(m_device.OpenBySerial("D2"), 0);
    EXPECT_EQ(m_device.GetModuleType(), "ABCDEFGHIJ");
    EXPECT_EQ(m_device.GetFirmwareVersion(), "0123456789ABCDEFG");
    EXPECT_EQ(m_device.GetSerialNumber(), serial64);
    EXPECT_EQ(m_device.GetName(), name64);
    EXPECT_EQ(m_device.GetHardwareVersion(), std::string(16, 'H'));
}

TEST_F(DeviceTest, DisplayNameWithoutSlot)
{
    // The name falls back in steps: the block's name, then the product text, then a fixed text
    // when the product is empty as well.
    struct Case {
        const char* spec;
        const char* name;
    } const cases[] = {
        {"name=Block product=Prod", "Block"},
        {"product=Prod", "Prod"},
        {"product=\"\"", "Varnok Input Output Module"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        const std::string serial = "N" + std::to_string(n++);
        Add("serial=" + serial + " layout=0 " + c.spec);
        // The device is still open from the case before; opening again without Close() replaces
        // the module and its texts.
        ASSERT_EQ(m_device.OpenBySerial(serial), 0);
        EXPECT_EQ(m_device.GetSettingsSlot(), -1);
        EXPECT_EQ(m_device.GetName(), c.name);
        EXPECT_EQ(m_device.GetInputCount(), 1u) << "the full layout";
    }
}

TEST_F(DeviceTest, SlotNameAndLimits)
{
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the open reads it. The matching slot is the second section but has number 2: the number
    // comes from the section name, not from the position.
    std::ofstream(m_env->SettingsPath()) << "[device0]\r\nserial=OTHER\r\n"
                                            "[device2]\r\nserial=D3\r\nname=From slot\r\n"
                                            "inputs=3\r\noutputs=99\r\nbuttons=-1\r\npsalarms=0\r\nraidleds=junk\r\n";
    Add("serial=D3 name=Block layout=0*8,1*4,2*2,3*2,4*2");
    ASSERT_EQ(m_device.OpenBySerial("D3"), 0);
    EXPECT_EQ(m_device.GetSettingsSlot(), 2);
    EXPECT_EQ(m_device.GetName(), "From slot");
    EXPECT_EQ(m_device.GetInputCount(), 3u) << "limit 3";
    EXPECT_EQ(m_device.GetOutputCount(), 4u) << "a limit above the count leaves the row";
    EXPECT_EQ(m_device.GetPointCount(2), 2u) << "-1 leaves the row";
    EXPECT_EQ(m_device.GetPointCount(3), 0u) << "0 empties the row";
    EXPECT_EQ(m_device.GetPointCount(4), 2u) << "a value that is no number is no limit";
}

TEST_F(DeviceTest, LayoutChunksAndTheLimitOf128Codes)
{
    // One request covers 57 codes: 57 codes need only the request at 0, the 58th needs another at
    // 57. With 200 codes the third request, at 114, reaches past 128, so none follows and the row
    // is cut to 128. An empty layout still costs one request.
    struct Case {
        const char* spec;
        std::vector<int> starts;  // byte 4 of the layout requests
        size_t inputs;
    } const cases[] = {
        {"layout=0*57", {0}, 57},
        {"layout=0*58", {0, 57}, 58},
        {"layout=0*200", {0, 57, 114}, 128},
        {"layout=0*255", {0, 57, 114}, 128},
        {"layout=", {0}, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        const std::string serial = "L" + std::to_string(n++);
        Add("serial=" + serial + " " + c.spec);
        ASSERT_EQ(m_device.OpenBySerial(serial), 0);
        EXPECT_EQ(m_device.GetInputCount(), c.inputs);
        std::vector<int> starts;
        for (const usbdiosim::Message& m : m_sim->Requests(serial)) {
            // Command 5 is the layout read; the other requests of the open are passed over.
            if (m.bytes[1] == 5) {
                starts.push_back(m.bytes[4]);
            }
        }
        EXPECT_EQ(starts, c.starts);
    }
}

TEST_F(DeviceTest, LegacyMaskGivesCodes)
{
    // Of the six points, 0 and 3 are outputs and 1, 2, 4 and 5 are inputs. Points are numbered
    // within their row, so point 3 of the mask becomes output 1.
    Add("serial=G1 protocol=legacy layout=1,0,0,1,0,0");
    ASSERT_EQ(m_device.OpenBySerial("G1"), 0);
    EXPECT_EQ(m_device.GetInputCount(), 4u);
    EXPECT_EQ(m_device.GetOutputCount(), 2u);
    EXPECT_TRUE(m_device.IsCode65Output(0));
    EXPECT_FALSE(m_device.IsCode65Output(1));
    // Five tries of the layout command, then the legacy exchange.
    const std::vector<uint8_t> commands = Commands("G1");
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 5), 5);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 2), 2) << "layout read and state read";
}

TEST_F(DeviceTest, LegacyImageGoesWholeInOneRequest)
{
    // 120 inputs, then 8 outputs: a 16-byte image, outputs in bytes 15.
    Add("serial=G2 protocol=legacy layout=0*120,1*8 autoreport=off");
    m_device.SetTimings(FastTimings());
    ASSERT_EQ(m_device.OpenBySerial("G2"), 0);
    ASSERT_EQ(m_device.GetOutputCount(), 8u);
    Listen(m_device);
    ASSERT_EQ(m_device.StartWorker(), 0);
    // The open read the outputs' wire 0 (logical 1); logical 0 is wire 1 at point 127.
    ASSERT_EQ(m_device.GetOutput(7), 1);
    // Output 7 is point 120 + 7 = 127, in the last byte of the image. Reaching it shows that the
    // request carries the image to its end.
    ASSERT_EQ(m_device.SetOutput(7, false), 0);
    ASSERT_TRUE(WaitFor([&] { return m_sim->PointValue("G2", 127) == 1; }));
    for (const usbdiosim::OutputChange& c : m_sim->Changes("G2")) {
        EXPECT_GE(c.point, 120u) << "an input place was written";
    }
    // Changed only after an exchange has carried the output. Had the first exchange already seen
    // the new level, its single report would have covered it and the count would stop at 1. With
    // autoreport off, the change is found by polling.
    ASSERT_TRUE(m_sim->SetPoint("G2", 119, 1));
    ASSERT_TRUE(WaitFor([&] { return m_recorder.Count(0, 119) == 2; }));
    EXPECT_EQ(m_device.GetInput(119), 0);
}

TEST_F(DeviceTest, ImagesOf56And60Bytes)
{
    // Row 8 takes two bytes a point: 28 points make 56 bytes, which still fit one request, while
    // 30 points make 60 and are split at byte 54. Point 27 is then the first one from the second
    // request.
    struct Case {
        const char* spec;
        std::vector<int> offsets;  // of the open's state read
    } const cases[] = {
        {"layout=8*28", {0}},
        {"layout=8*30", {0, 54}},
        {"layout=0*7", {0}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        const std::string serial = "I" + std::to_string(n++);
        Add("serial=" + serial + " " + c.spec);
        for (size_t p = 0; p < 30; ++p) {
            // The result is not checked, as two of the layouts have fewer than 30 points. Each
            // point gets its own value, so one read from a wrong offset shows up.
            m_sim->SetPoint(serial, p, static_cast<int>(0x1000 + p));
        }
        ASSERT_EQ(m_device.OpenBySerial(serial), 0);
        EXPECT_EQ(StateOffsets(m_sim->Requests(serial)), c.offsets);
        // The layout of seven inputs has no points in row 8, so that case checks the offsets
        // alone.
        for (size_t p = 0; p < m_device.GetPointCount(8); ++p) {
            EXPECT_EQ(m_device.GetPointValue(8, p), static_cast<int>(0x1000 + p)) << "point " << p;
        }
    }
}

TEST_F(DeviceTest, OpenFailures)
{
    // The code of the failed open stays as the status, and StartWorker() returns that code instead
    // of the general -102.
    struct Case {
        const char* spec;
        const char* serial;
        int expect;
    } const cases[] = {
        {"serial=F1 crc=bad", "F1", -13},
        {"serial=F2 block-preamble=bad", "F2", -13},
        {"serial=F3", "NOSUCH", -101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        Add(c.spec);
        EXPECT_EQ(m_device.OpenBySerial(c.serial), c.expect);
        EXPECT_EQ(m_device.GetStatus(), c.expect);
        EXPECT_EQ(m_device.GetModuleType(), "") << "texts emptied";
        EXPECT_EQ(m_device.GetUsbSerial(), "");
        EXPECT_EQ(m_device.GetSettingsSlot(), -1);
        EXPECT_EQ(m_device.StartWorker(), c.expect);
    }
    // A module held elsewhere.
    Add("serial=F4");
    // The module exists but another holder has it, which must give -1 and not the -101 of a serial
    // that is not found.
    ASSERT_TRUE(m_sim->Hold("F4"));
    EXPECT_EQ(m_device.OpenBySerial("F4"), -1);
    EXPECT_STREQ(UsbDioErrorText(m_device.GetStatus()), "Device is busy");
}

TEST_F(DeviceTest, FirstExchangeReportsEveryReportablePoint)
{
    // The values follow the layout order: inputs 1, 0, 1, outputs 0, 0, button 1, then 300 for row
    // 9 and 7 for row 8. Reports follow the row order instead, so 7 comes before 300. Without the
    // two outputs, 3 + 1 + 1 + 1 = 6 reports remain.
    Add("serial=W1 layout=0*3,1*2,2,9,8 values=1,0,1,0,0,1,300,7");
    ASSERT_EQ(m_device.OpenBySerial("W1"), 0);
    Listen(m_device);
    ASSERT_EQ(m_device.StartWorker(), 0);
    EXPECT_TRUE(m_device.IsRunning());
    ASSERT_TRUE(WaitFor([&] { return m_recorder.Reports().size() >= 6; }));
    // Give the worker further passes: nothing else is reported.
    ASSERT_TRUE(WaitFor([&] { return m_sim->GetStats("W1").perCommand[6] >= 4; }));
    const std::vector<Report> reports = m_recorder.Reports();
    ASSERT_EQ(reports.size(), 6u);
    // Rows in order: inputs, buttons, poe_status, poe_voltage; outputs never.
    const std::vector<std::pair<int, size_t>> expected = {{0, 0}, {0, 1}, {0, 2}, {2, 0}, {8, 0}, {9, 0}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reports[i].kind, 1);
        EXPECT_EQ(reports[i].row, expected[i].first);
        EXPECT_EQ(reports[i].point, expected[i].second);
    }
    EXPECT_EQ(reports[0].value, 0);  // wire 1, polarity 1
    EXPECT_EQ(reports[1].value, 1);
    EXPECT_EQ(reports[4].value, 7);
    EXPECT_EQ(reports[5].value, 300);
    // The input callback gets the same logical levels as the event callback, so the wire levels 1,
    // 0, 1 arrive as false, true, false.
    EXPECT_EQ(m_recorder.Inputs(), (std::vector<std::pair<size_t, bool>>{{0, false}, {1, true}, {2, false}}));
    EXPECT_TRUE(m_recorder.Errors().empty());
}

TEST_F(DeviceTest, OutputReachesTheModuleWithinThePass)
{
    Add("serial=W2 layout=0*8,1*4");
    ASSERT_EQ(m_device.OpenBySerial("W2"), 0);
    ASSERT_EQ(m_device.StartWorker(), 0);
    // The module's outputs are at wire 0, which the open read as logical 1.
    ASSERT_EQ(m_device.GetOutput(2), 1);
    // The worker is let past its first exchange, so the output set next has to bring about an
    // exchange of its own.
    ASSERT_TRUE(WaitFor([&] { return m_sim->GetStats("W2").perCommand[6] >= 2; }));
    const auto set = Clock::now();
    ASSERT_EQ(m_device.SetOutput(2, false), 0);
    ASSERT_TRUE(WaitFor([&] { return m_sim->OutputValue("W2", 2) == 1; }));
    // The pending output forced an exchange: it did not wait for the 900 ms poll.
    EXPECT_LT(MsSince(set), 900);
    EXPECT_EQ(m_device.GetOutput(2), 0);
    // Waited for rather than checked at once: the module can show the new level before the device
    // has handled the reply.
    ASSERT_TRUE(WaitFor([&] { return m_device.IsFlushed(); }));
    ASSERT_EQ(m_device.SetOutput(2, true), 0);
    ASSERT_TRUE(WaitFor([&] { return m_sim->OutputValue("W2", 2) == 0; }));
    for (size_t other : {0u, 1u, 3u}) {
        EXPECT_EQ(m_sim->OutputValue("W2", other), 0) << "output " << other;
    }
    // One change down and one back up. A rewrite of an unchanged level or a touched neighbour
    // would add to the list.
    EXPECT_EQ(m_sim->Changes("W2").size(), 2u);
}

TEST_F(DeviceTest, InputChangesAreReportedOnce)
{
    // The same change must arrive by each of four ways: sent by the module or found by polling, in
    // the newer and in the legacy protocol. The outputs come first in the layout, so input 3 is
    // point 5 of the module and an index not converted to its row would miss it.
    struct Case {
        const char* spec;
        const char* how;
    } const cases[] = {
        {"layout=1*2,0*6", "state report (command 7)"},
        {"layout=1*2,0*6 protocol=legacy", "legacy report (command 4)"},
        {"layout=1*2,0*6 autoreport=off", "poll"},
        {"layout=1*2,0*6 protocol=legacy autoreport=off", "legacy poll"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string serial = "R" + std::to_string(n++);
        Add("serial=" + serial + " " + c.spec);
        ASSERT_EQ(m_device.OpenBySerial(serial), 0);
        Listen(m_device);
        ASSERT_EQ(m_device.StartWorker(), 0);
        // The first exchange must have reported the old level before the input changes; otherwise
        // the new level would be the first report and the count would never reach 2.
        ASSERT_TRUE(WaitFor([&] { return m_recorder.Count(0, 3) == 1; }));
        ASSERT_TRUE(m_sim->SetInput(serial, 3, 1));
        ASSERT_TRUE(WaitFor([&] { return m_recorder.Count(0, 3) == 2; }));
        EXPECT_EQ(m_device.GetInput(3), 0);
        // Two more polls see the same state: no further report.
        const uint64_t polls = m_sim->GetStats(serial).accepted;
        ASSERT_TRUE(WaitFor([&] { return m_sim->GetStats(serial).accepted >= polls + 2; }));
        EXPECT_EQ(m_recorder.Count(0, 3), 2u);
        const auto inputs = m_recorder.Inputs();
        // The first report of input 3 was true (wire 0), so the change accounts for the only
        // false.
        EXPECT_EQ(std::count(inputs.begin(), inputs.end(), std::make_pair(size_t{3}, false)), 1);
        // Close before Clear: the close delivers -100 to the recorder, and the worker could add
        // reports until it ends. The other order would carry these into the next case.
        m_device.Close();
        m_recorder.Clear();
    }
}

TEST_F(DeviceTest, BlinkingOutputAlternatesAtTheModule)
{
    Add("serial=B1 layout=1*2,0");
    ASSERT_EQ(m_device.OpenBySerial("B1"), 0);
    // Row 1, point 1 is set to blink before the worker starts, so blinking is in force from its
    // first pass. Output 0 keeps its defaults and serves as the steady one.
    ASSERT_EQ(m_device.ConfigurePoint(1, 1, true, 60, 90), 0);
    ASSERT_EQ(m_device.SetOutput(1, true), 0);
    ASSERT_EQ(m_device.StartWorker(), 0);
    ASSERT_TRUE(WaitFor([&] {
        size_t n = 0;
        for (const auto& c : m_sim->Changes("B1")) {
            n += c.point == 1 ? 1 : 0;
        }
        return n >= 6;
    }));
    // No level is -1, so the first change passes and each later one is compared with the change
    // before it.
    int last = -1;
    for (const auto& c : m_sim->Changes("B1")) {
        if (c.point != 1) {
            continue;
        }
        EXPECT_NE(c.value, last) << "a change to the same level";
        last = c.value;
    }
    // The steady output never moved.
    for (const auto& c : m_sim->Changes("B1")) {
        EXPECT_NE(c.point, 0u);
    }
}

TEST_F(DeviceTest, WatchdogResetIsReportedAtTheStart)
{
    // A single input gives exactly one point report, so the list must be that report followed by
    // the error.
    Add("serial=X1 wdreset=1 layout=0");
    ASSERT_EQ(m_device.OpenBySerial("X1"), 0);
    Listen(m_device);
    ASSERT_EQ(m_device.StartWorker(), 0);
    ASSERT_TRUE(WaitFor([&] { return m_recorder.HasError(-14); }));
    const std::vector<Report> reports = m_recorder.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].kind, 1) << "after the first exchange's reports";
    EXPECT_EQ(reports[1].kind, 0);
    // Row 13 has no points, so an error event cannot be mistaken for one of a real point.
    EXPECT_EQ(reports[1].row, 13);
    EXPECT_EQ(reports[1].value, -14);
    m_device.Close();
    // The watchdog code did not stop the worker; the -100 comes from the close.
    EXPECT_EQ(m_recorder.Errors(), (std::vector<int>{-14, -100}));
}

TEST_F(DeviceTest, ModuleErrorsWhileRunning)
{
    Add("serial=E1 layout=0*2,1");
    m_device.SetTimings(FastTimings());
    ASSERT_EQ(m_device.OpenBySerial("E1"), 0);
    Listen(m_device);
    ASSERT_EQ(m_device.StartWorker(), 0);
    // A status message goes on record and the worker goes on; code 0 included.
    ASSERT_TRUE(m_sim->SendStatus("E1", -9));
    ASSERT_TRUE(m_sim->SendStatus("E1", 0));
    ASSERT_TRUE(WaitFor([&] { return m_recorder.Errors().size() == 2; }));
    EXPECT_EQ(m_recorder.Errors(), (std::vector<int>{-9, 0}));
    EXPECT_TRUE(m_device.IsRunning());
    // An exchange that fails all its tries ends the worker: its code, then -100.
    Fault("E1", "status -11 count=5 cmd=6");
    ASSERT_TRUE(WaitFor([&] { return m_device.GetStatus() == -100; }));
    EXPECT_EQ(m_recorder.Errors(), (std::vector<int>{-9, 0, -11, -100}));
    EXPECT_EQ(m_recorder.Reports().back().value, -100);
    // The connection is still open: the worker starts again.
    m_recorder.Clear();
    ASSERT_EQ(m_device.StartWorker(), 0);
    ASSERT_TRUE(WaitFor([&] { return m_recorder.Count(0, 1) == 1; }));
    // A broken unsolicited message ends it with -6.
    std::vector<uint8_t> broken(64, 0);
    // The preamble is right and only the check byte is wrong, so the message fails with -6 and not
    // with the -3 of a missing preamble.
    broken[0] = 0xAA;
    broken[1] = 7;
    broken[63] = 0x99;
    // Read by the worker between exchanges (one that meets it in an exchange is retried).
    ASSERT_TRUE(WaitFor([&] {
        // One broken message may be lost to an exchange, which retries and leaves the worker
        // running. So each round sends another and gives the worker 1000 ms to stop.
        m_sim->SendRaw("E1", broken);
        return WaitFor([&] { return m_device.GetStatus() == -100; }, 1000);
    }));
    EXPECT_EQ(m_recorder.Errors(), (std::vector<int>{-6, -100}));
}

TEST_F(DeviceTest, UnpluggedWhileRunning)
{
    Add("serial=U1 layout=0*2");
    m_device.SetTimings(FastTimings());
    ASSERT_EQ(m_device.OpenBySerial("U1"), 0);
    Listen(m_device);
    ASSERT_EQ(m_device.StartWorker(), 0);
    ASSERT_TRUE(m_sim->Unplug("U1"));
    ASSERT_TRUE(WaitFor([&] { return m_device.GetStatus() == -100; }));
    // The timeout code names the cause and -100 then tells that the worker has ended. The device
    // still counts as open until Close() turns the status into -102.
    EXPECT_EQ(m_recorder.Errors(), (std::vector<int>{-103, -100}));
    m_device.Close();
    EXPECT_EQ(m_device.GetStatus(), -102);
}

TEST_F(DeviceTest, CloseWhileTheModuleSendsWithoutEnd)
{
    Add("serial=S1 layout=0*8,1*8");
    ASSERT_EQ(m_device.OpenBySerial("S1"), 0);
    Listen(m_device);
    ASSERT_EQ(m_device.StartWorker(), 0);
    // The stream goes on through the close below, so neither an exchange nor the close can count
    // on a quiet line.
    ASSERT_TRUE(m_sim->SetStream("S1", true, 1));
    ASSERT_TRUE(WaitFor([&] { return m_sim->GetStats("S1").unsolicitedSent > 200; }));
    // Outputs still get through among the stream.
    ASSERT_EQ(m_device.SetOutput(5, false), 0);
    ASSERT_TRUE(WaitFor([&] { return m_sim->OutputValue("S1", 5) == 1; }));
    const auto start = Clock::now();
    m_device.Close();
    // The close has to end by itself while messages keep coming; a worker that first read until
    // nothing was left would never get there.
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(m_device.GetStatus(), -102) << "closed, not left at -100";
    EXPECT_EQ(m_recorder.Errors(), std::vector<int>{-100}) << "a close is no error";
}

TEST_F(DeviceTest, KeepAliveAndSend)
{
    Add("serial=K1 layout=0");
    UsbDioDeviceTimings timings = PatientTimings();
    // Set before the open; the other timings stay patient, so only the keep-alives come quickly.
    timings.keepAliveMs = 30;
    m_device.SetTimings(timings);
    ASSERT_EQ(m_device.OpenBySerial("K1"), 0);
    ASSERT_EQ(m_device.StartWorker(), 0);
    ASSERT_TRUE(WaitFor([&] { return m_sim->GetStats("K1").keepAlives >= 3; }));
    EXPECT_NE(m_sim->GetStats("K1").hostTime, 0u);
    m_device.Close();
    // Send: up to five tries, the last result.
    ASSERT_EQ(m_device.OpenBySerial("K1"), 0);
    UsbDioMessage request;
    UsbDioMessage reply;
    UsbDioInitMessage(request);
    request[1] = 9;
    // The module refuses command 9 with -8 on each try, and the last refusal is what Send()
    // returns.
    EXPECT_EQ(m_device.Send(request, reply), -8);
    const std::vector<uint8_t> commands = Commands("K1");
    // The list also covers the first open, but command 9 is sent by Send() alone, so five entries
    // are five tries.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 9), 5);
}

}  // namespace
}  // namespace usbdiotest
