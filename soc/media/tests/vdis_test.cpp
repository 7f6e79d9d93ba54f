// The display module against fake cores: sysfs writes of the display
// controllers in order, the link commands of resolution changes, mosaics and
// start / stop, graphics routing through the board's shell, and the host
// frame calls over the host frames-out link.
#include "system_fixture.h"

#include "link_api/ipcLink.h"
#include "link_api/swMsLink.h"
#include "mfw_vcap.h"
#include "mfw_vdis.h"
#include "mfw_vsys.h"

#include "boardsys/device.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The modules keep three display links for four devices. Judging by the commands expected below,
// devices 0 and 1 share entry 0, device 2 uses entry 1 and device 3 entry 2.
constexpr uint32_t kDisplay[3] = {0x2000002au, 0x2000002bu, 0x2000002cu};
// Indexed like kDisplay: a mosaic call for path 0 reaches entry 0, path 2 entry 1 and path 3 entry
// 2.
constexpr uint32_t kSwMs[3] = {0x20000030u, 0x20000031u, 0x20000032u};
constexpr uint32_t kIpcFramesIn = 0x20000016u;
constexpr uint32_t kIpcFramesOut = 0x20000017u;
const std::string kVpss = "/sys/devices/platform/vpss/";

// Every write to a VPSS attribute, in order: (path below vpss/, bytes).
struct SysfsJournal {
    // Held both while a write is appended and while takeWrites swaps the list out, so a reader
    // gets a complete list.
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> writes;
};

// Stands in for an opened attribute: it stores no value, only a record of each write. It keeps a
// reference to the fixture's journal, so the prefix must be unregistered before the fixture goes
// away.
class JournalAttr : public boardsys::DeviceFile {
public:
    JournalAttr(SysfsJournal& j, std::string path) : j_(j), path_(std::move(path)) {}
    // Reports the full count, so the writer sees a complete write and has no remainder to send.
    // The string is built from pointer and length, which keeps a NUL inside the bytes; building it
    // from the pointer alone would drop it.
    ssize_t write(const void* buf, size_t count) override
    {
        std::lock_guard<std::mutex> g(j_.lock);
        j_.writes.emplace_back(path_, std::string(static_cast<const char*>(buf), count));
        return static_cast<ssize_t>(count);
    }

private:
    SysfsJournal& j_;
    std::string path_;
};

using Writes = std::vector<std::pair<std::string, std::string>>;

// A value as Vdis_sysfsWrite writes it: with its terminating NUL.
std::pair<std::string, std::string> w(const std::string& path, const std::string& value)
{
    // The NUL has to be added as a counted string, since appending the literal "\0" would add
    // nothing. "13" would come out as three bytes.
    return {path, value + std::string(1, '\0')};
}

// The number in each name is the resolution the cases pair it with: T13 is expected when
// resolution 13 is set, T1 for resolution 1.
const char* const T1 = "27000,720/12/68/64,576/2/19/3,0";
const char* const T7 = "27027,720/16/60/62,480/9/30/6,1";
const char* const T9 = "74250,1280/110/220/40,720/5/20/5,1";
const char* const T13 = "148500,1920/88/148/44,1080/4/36/5,1";

// Brings the system up without creating display or mosaic links: their ids are written straight
// into the module context, and the fake core's journal then shows which link each call addressed.
// Tests read that journal through mark and since, and sysfs traffic through journalSysfs and
// takeWrites.
class Vdis : public SystemUp {
protected:
    // The base fixture comes first, then the bypass flag, which is set before Vsys_init runs.
    // Vdis_paramsInit fills in every default before two switches are turned off. The link ids go
    // in after Vdis_init. A failed ASSERT here makes gtest skip the test body, though TearDown
    // still runs.
    void SetUp() override
    {
        SystemUp::SetUp();
        Vsys_setSystemBypass(1);
        Vsys_init(nullptr);
        Vdis_Params p;
        Vdis_paramsInit(&p);
        p.enableHdmiCtrl = 0;
        p.enableThsFilters = 0;
        ASSERT_EQ(Vdis_init(&p), 0);
        for (int i = 0; i < 3; i++) {
            gVdisModuleContext.displayId[i] = kDisplay[i];
            gVdisModuleContext.swMsId[i] = kSwMs[i];
        }
    }
    // Undoes SetUp in reverse. The sysfs prefix goes first because its callback captures this
    // fixture; the call is also made for tests that never registered the prefix.
    void TearDown() override
    {
        boardsys::unregisterDevice(kVpss);
        Vdis_exit();
        Vsys_exit();
        Vsys_setSystemBypass(0);
        SystemUp::TearDown();
    }
    // Opt-in per test. Each open below the prefix gets a new JournalAttr feeding the one shared
    // journal, with the prefix cut off: /sys/devices/platform/vpss/display0/enabled is recorded as
    // display0/enabled. A test that skips this call works on files under root_ instead.
    void journalSysfs()
    {
        boardsys::registerDevicePrefix(kVpss, [this](const std::string& p, int, int*) {
            return std::unique_ptr<boardsys::DeviceFile>(new JournalAttr(journal_, p.substr(kVpss.size())));
        });
    }
    // Swapping empties the journal, so each call returns just the writes made since the one
    // before.
    Writes takeWrites()
    {
        std::lock_guard<std::mutex> g(journal_.lock);
        Writes out;
        out.swap(journal_.writes);
        return out;
    }
    // Remembers how long the M3VPSS core's journal is now; since then returns what lies beyond
    // that point. The position moves only here, so calling since twice without a new mark returns
    // the earlier commands again.
    void mark() { seen_ = core(SYSTEM_PROC_M3VPSS).journal().size(); }
    std::vector<FakeCore::Command> since()
    {
        // A copy of the journal is taken first, so both iterators belong to the same vector.
        const auto j = core(SYSTEM_PROC_M3VPSS).journal();
        return std::vector<FakeCore::Command>(j.begin() + static_cast<long>(seen_), j.end());
    }

    SysfsJournal journal_;
    size_t seen_ = 0;
};

// Reads the i-th 32-bit word of a payload, so i = 2 covers bytes 8 to 11. memcpy avoids alignment
// and aliasing trouble. There is no bounds check, so tests compare the payload size before they
// call it.
uint32_t word(const std::vector<uint8_t>& b, size_t i)
{
    uint32_t v = 0;
    std::memcpy(&v, b.data() + 4 * i, 4);
    return v;
}

// Each tied mask programs its controllers in its own order; the display link
// of the device then gets the new resolution.
TEST_F(Vdis, ResolutionChangesWriteTheControllersInOrder)
{
    journalSysfs();
    // Device numbers and sysfs directories do not match: device 0 writes display0, device 1
    // display3, device 2 display1 and device 3 display2. An unsupported resolution still expects
    // the disable and enable pair, just without timings between them.
    struct Case {
        const char* what;
        uint32_t mask, device, res;
        Writes writes;
        std::vector<std::string> messages;
        uint32_t link;
    } cases[] = {
        {"HDMI alone", 0, 0, 13,
         {w("display0/enabled", "0"), w("display0/timings", T13), w("display0/enabled", "1")}, {}, kDisplay[0]},
        {"HDCOMP alone", 0, 1, 9,
         {w("display3/enabled", "0"), w("display3/timings", T9), w("display3/enabled", "1")}, {}, kDisplay[0]},
        {"HDCOMP alone, 480i", 0, 1, 7, {w("display3/enabled", "0"), w("display3/enabled", "1")},
         {"Resolution not supported for HDCOMP!!"}, kDisplay[0]},
        {"DVO2 alone, 480i", 0, 2, 7, {w("display1/enabled", "0"), w("display1/enabled", "1")},
         {"Resolution not supported for DVO2!!"}, kDisplay[1]},
        {"DVO2 alone, PAL", 0, 2, 1,
         {w("display1/enabled", "0"), w("display1/clksrc", "aclkdiff"), w("display1/timings", T1),
          w("display1/enabled", "1")},
         {}, kDisplay[1]},
        {"SD untied", 0, 3, 5, {w("display2/enabled", "0"), w("display2/enabled", "1")},
         {"Resolution not supported for DVO2!!", "Resolution not supported for SD!!"}, kDisplay[2]},
        {"HDMI tied to HDCOMP", 3, 0, 13,
         {w("display3/enabled", "0"), w("display0/enabled", "0"), w("display0/clksrc", "dclk"),
          w("display3/clksrc", "dclk"), w("display3/timings", T13), w("display0/timings", T13),
          w("system/tiedvencs", "3"), w("display3/enabled", "1"), w("display0/enabled", "1")},
         {}, kDisplay[0]},
        {"DVO2 beside HDMI+HDCOMP, 480i", 3, 2, 7,
         {w("display1/enabled", "0"), w("display1/clksrc", "aclk"), w("display1/enabled", "0"),
          w("display1/timings", T7), w("display1/enabled", "1")},
         {}, kDisplay[1]},
        {"SD with mask 3", 3, 3, 1,
         {w("display2/enabled", "0"), w("display2/mode", "pal"), w("display2/enabled", "1")},
         {"Venc not supported!!"}, kDisplay[2]},
        {"HDCOMP tied to DVO2, PAL", 6, 1, 1,
         {w("display3/enabled", "0"), w("display1/enabled", "0"), w("display1/clksrc", "aclk"),
          w("display1/clksrc", "aclkdiff"), w("display3/timings", T1), w("display1/timings", T1),
          w("system/tiedvencs", "6"), w("display3/enabled", "1"), w("display1/enabled", "1")},
         {}, kDisplay[0]},
        {"HDMI beside HDCOMP+DVO2, 480i", 6, 0, 7,
         {w("display0/enabled", "0"), w("display0/timings", T7), w("display0/enabled", "1")}, {}, kDisplay[0]},
        {"mask 5 writes nothing", 5, 0, 9, {}, {}, kDisplay[0]},
        {"SD untied, PAL", 0, 3, 1,
         {w("display2/enabled", "0"), w("display2/mode", "pal"), w("display2/enabled", "1")},
         {"Resolution not supported for DVO2!!"}, kDisplay[2]},
        {"SD with mask 6", 6, 3, 1,
         {w("display2/enabled", "0"), w("display2/mode", "pal"), w("display2/enabled", "1")},
         {"Venc not supported!!"}, kDisplay[2]},
        {"SD with mask 5", 5, 3, 0,
         {w("display2/enabled", "0"), w("display2/mode", "ntsc"), w("display2/enabled", "1")}, {}, kDisplay[2]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Bit n of the mask stands for device n: 3 ties devices 0 and 1, 5 ties 0 and 2, 6 ties 1
        // and 2.
        gVdisModuleContext.vdisConfig.tiedDevicesMask = c.mask;
        // Drops anything left in the journal so that the comparison covers this call alone.
        takeWrites();
        mark();
        StdoutCapture out;
        // The result is 0 for unsupported resolutions too. The printed text is the only sign of
        // them, which is why stdout is captured.
        EXPECT_EQ(Vdis_setResolution(c.device, c.res), 0);
        const std::string printed = out.take();
        EXPECT_EQ(takeWrites(), c.writes);
        for (const auto& m : c.messages)
            EXPECT_NE(printed.find(m), std::string::npos) << printed;
        // A case with no listed message must also print no refusal, so an unexpected "not
        // supported" line fails it.
        if (c.messages.empty()) {
            EXPECT_EQ(printed.find("not supported"), std::string::npos) << printed;
        }
        const auto got = since();
        // One link command is expected in every case, including mask 5, which writes no attribute,
        // and the resolutions that sysfs refuses.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].linkId, c.link);
        EXPECT_EQ(got[0].cmd, 0x4003u);
        ASSERT_EQ(got[0].prm.size(), 4u);
        EXPECT_EQ(word(got[0].prm, 0), c.res);
        // The stored resolution changes as well, even where the controller received no timings.
        EXPECT_EQ(static_cast<uint32_t>(Vdis_getResolution(c.device)), c.res);
    }
}

// Tied devices share the new resolution; others keep theirs.
TEST_F(Vdis, ResolutionCopiesFollowTheTiedMask)
{
    journalSysfs();
    // Both arrays are indexed by device: copies is compared with Vdis_getResolutionCopy, entries
    // with Vdis_getResolution. With mask 6, setting device 2 to 1 also changes device 1 and leaves
    // device 0 at 13. With the same mask, setting device 0 changes device 0 alone, because its bit
    // is not in the mask.
    struct Case {
        uint32_t mask, device, res;
        uint32_t copies[4];
        uint32_t entries[4];
    } cases[] = {
        {3, 1, 9, {9, 9, 13, 0}, {9, 9, 13, 0}},
        {5, 2, 25, {25, 13, 25, 0}, {25, 13, 25, 0}},
        {6, 2, 1, {13, 1, 1, 0}, {13, 1, 1, 0}},
        {0, 1, 9, {13, 9, 13, 0}, {13, 9, 13, 0}},
        {6, 0, 9, {9, 13, 13, 0}, {9, 13, 13, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask << " device " << c.device);
        Vdis_Params p;
        Vdis_paramsInit(&p);
        // Restores the whole configuration to its defaults, 13, 13, 13 and 0 for the four devices,
        // so no resolution carries over from the case before.
        gVdisModuleContext.vdisConfig = p;
        gVdisModuleContext.vdisConfig.tiedDevicesMask = c.mask;
        Vdis_setResolution(c.device, c.res);
        for (uint32_t d = 0; d < 4; d++) {
            EXPECT_EQ(static_cast<uint32_t>(Vdis_getResolutionCopy(d)), c.copies[d]) << d;
            EXPECT_EQ(static_cast<uint32_t>(Vdis_getResolution(d)), c.entries[d]) << d;
        }
    }
}

TEST_F(Vdis, ColourControlsGoToTheDevicesSysfsDisplay)
{
    journalSysfs();
    // kind selects the attribute: 0 brightness, 1 contrast, 2 saturation, 3 hue. The last row
    // shows the fallback, where device 9 and kind 4 end up at display0 and brightness. Values are
    // written as decimal text, so -3 keeps its sign.
    struct Case {
        uint32_t device, kind;
        int32_t value;
        Writes writes;
    } cases[] = {
        {0, 1, 40, {w("display0/contrast", "40")}},
        {1, 2, -3, {w("display3/saturation", "-3")}},
        {2, 3, 7, {w("display1/hue", "7")}},
        {3, 0, 55, {w("display2/brightness", "55")}},
        {9, 4, 1, {w("display0/brightness", "1")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        EXPECT_EQ(Vdis_setColorControl(c.device, c.kind, c.value), 0);
        EXPECT_EQ(takeWrites(), c.writes);
    }
}

// The routing command runs in the board's shell and changes the board's
// attribute; values written by Vdis_sysfsWrite read back without their NUL.
TEST_F(Vdis, GraphicsRoutingAndPlaneState)
{
    const std::string nodes = root_ + kVpss + "graphics1/nodes";
    const std::string enabled = root_ + kVpss + "graphics1/enabled";
    // This test does not call journalSysfs, so the attributes are plain files under root_. The
    // directory must exist first, because opening a stream creates a file but not its parent.
    std::filesystem::create_directories(root_ + kVpss + "graphics1");
    // The expected mask has the bits of both devices: from 1 to 2 gives 2 | 4 = 6, and from 0 to 2
    // gives 1 | 4 = 5. The pair 0 and 2 selects hdcomp in either direction, the other two pairs
    // dvo2. Device 3 takes no part in routing.
    struct Case {
        uint32_t from, to, mask;
        const char* node;  // null: nothing changes
    } cases[] = {
        {0, 1, 3, "1:dvo2"}, {0, 2, 5, "1:hdcomp"}, {1, 0, 3, "1:dvo2"}, {1, 2, 6, "1:dvo2"},
        {2, 1, 6, "1:dvo2"}, {2, 0, 5, "1:hdcomp"}, {0, 3, 0, nullptr},  {3, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        // Puts a known value back before each case, so a routing left by the previous one cannot
        // pass for this one. The temporary stream is closed, and so flushed, at the end of the
        // statement.
        std::ofstream(nodes) << "none\n";
        Vdis_Params p;
        Vdis_paramsInit(&p);
        p.tiedDevicesMask = 0;
        // Four different values, 20 to 23, show which device a resolution was copied from: routing
        // 1 to 2 must leave device 2 with 21.
        for (uint32_t d = 0; d < 4; d++)
            p.deviceParams[d].resolution = 20 + d;
        // Returns 0 for device 3 as well, so only the file and the untouched parameters show that
        // nothing was routed.
        EXPECT_EQ(Vdis_switchGrpxOutput(c.from, c.to, &p), 0);
        std::ifstream in(nodes);
        std::string line;
        std::getline(in, line);
        if (c.node) {
            EXPECT_EQ(line, c.node);
            EXPECT_EQ(p.tiedDevicesMask, c.mask);
            EXPECT_EQ(p.deviceParams[c.to].resolution, 20 + c.from);
        } else {
            EXPECT_EQ(line, "none");
            EXPECT_EQ(p.tiedDevicesMask, 0u);
            for (uint32_t d = 0; d < 4; d++)
                EXPECT_EQ(p.deviceParams[d].resolution, 20 + d);
        }
    }

    Vdis_sysfsWrite(3, "/sys/devices/platform/vpss/graphics%d/enabled", 1, "0");
    std::ifstream in(enabled, std::ios::binary);
    // Reads every byte up to the end of the file. Comparing the std::string with "0" takes its
    // length into account, so a stored NUL would make it two bytes long and fail the check. The
    // extra parentheses keep the line from being parsed as a function declaration.
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, "0");
    // Filled with x so that the terminator EXPECT_STREQ relies on has to come from the call. The
    // odd starting status shows in the same way that the call sets it.
    char buf[4] = {'x', 'x', 'x', 'x'};
    int32_t status = 7;
    EXPECT_EQ(Vdis_getGrpxEnabled(1, buf, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(buf, "0");

    StdoutCapture out;
    // No graphics2 directory was created, so the open fails. The failure is reported through
    // status and the printed line while the return value stays 0.
    EXPECT_EQ(Vdis_getGrpxEnabled(2, buf, &status), 0);
    EXPECT_EQ(status, -1);
    EXPECT_NE(out.take().find("failed to open files /sys/devices/platform/vpss/graphics2/enabled."), std::string::npos);
}

// Copies no more than the payload holds and no more than the struct can take; with a short
// payload, the remaining fields stay zero.
SwMsLink_LayoutPrm layoutOf(const std::vector<uint8_t>& b)
{
    SwMsLink_LayoutPrm l{};
    std::memcpy(&l, b.data(), std::min(b.size(), sizeof l));
    return l;
}

// The reverse of layoutOf, used to build canned replies. It copies the raw object, so a layout
// should be zeroed before its fields are filled in.
std::vector<uint8_t> bytesOf(const SwMsLink_LayoutPrm& l)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&l);
    return std::vector<uint8_t>(p, p + sizeof l);
}

// The default set-mosaic function: windows in order, the channel of a
// disabled channel blank, the channel-to-window map updated.
TEST_F(Vdis, ApplyMosaicSendsTheLayout)
{
    EXPECT_EQ(gVdisModuleContext.setMosaicFxn, &Vdis_applyMosaic);
    // Sets the channel range for the path to 0 to 15, which puts channel 20 outside it.
    gVdisModuleContext.vdisConfig.numChannels = 16;
    gVdisChnMapInfo[3].isEnable[5] = 0;
    auto m = std::make_unique<Vdis_MosaicParams>();
    std::memset(m.get(), 0, sizeof *m);
    m->numberOfWindows = 3;
    m->onlyChnMapChanged = 1;
    m->outputFPS = 25;
    // One channel of each sort: 4 is enabled, 5 was disabled above, and 20 is beyond the range.
    const uint32_t chans[3] = {4, 5, 20};
    for (uint32_t i = 0; i < 3; i++) {
        m->winList[i] = {100 * i, 10 * i, 360, 288};
        m->chnMap[i] = chans[i];
        m->useLowCostScaling[i] = static_cast<uint16_t>(i);
    }
    mark();
    // The call goes through the function pointer checked at the top, and path 3 ends up at the
    // third SWMS link.
    EXPECT_EQ(Vdis_setMosaicParams(3, m.get()), 0);
    auto got = since();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].linkId, kSwMs[2]);
    EXPECT_EQ(got[0].cmd, 0x8000u);
    // Three leading words and 44 windows of eight words each: 12 + 44 * 32 = 1420 bytes. The block
    // is sent at full size although only three windows are in use.
    ASSERT_EQ(got[0].prm.size(), 1420u);
    SwMsLink_LayoutPrm l = layoutOf(got[0].prm);
    EXPECT_EQ(l.onlyCh2WinMapChanged, 1u);
    EXPECT_EQ(l.numWin, 3u);
    EXPECT_EQ(l.outputFPS, 25u);
    const uint32_t shown[3] = {4, 255, 20};  // 5 disabled; 20 is no channel of the path
    for (uint32_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(l.winInfo[i].channelNum, shown[i]);
        EXPECT_EQ(l.winInfo[i].word1, 0xffffffffu);
        EXPECT_EQ(l.winInfo[i].word2, 0xffffffffu);
        EXPECT_EQ(l.winInfo[i].startX, 100 * i);
        EXPECT_EQ(l.winInfo[i].startY, 10 * i);
        EXPECT_EQ(l.winInfo[i].width, 360u);
        EXPECT_EQ(l.winInfo[i].height, 288u);
        EXPECT_EQ(l.winInfo[i].bypass, i);
    }
    // The map runs from channel to window, the reverse of chnMap. The disabled channel 5 is still
    // recorded in window 1 even though the link was told 255, so its place is not lost. Had
    // channel 20 been recorded, its entry would be 2.
    EXPECT_EQ(gVdisChnMapInfo[3].ch2WinMap[4], 0u);
    EXPECT_EQ(gVdisChnMapInfo[3].ch2WinMap[5], 1u);
    EXPECT_EQ(gVdisChnMapInfo[3].ch2WinMap[20], 4u);  // untouched

    // A record claiming more windows than it holds is cut to 36.
    m->numberOfWindows = 1000;
    mark();
    EXPECT_EQ(Vdis_applyMosaic(0, m.get()), 0);
    got = since();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(layoutOf(got[0].prm).numWin, 36u);

    // No SWMS link: -1, nothing sent.
    gVdisModuleContext.swMsId[1] = SYSTEM_LINK_ID_INVALID;
    mark();
    EXPECT_EQ(Vdis_applyMosaic(2, m.get()), -1);
    Vdis_MosaicParams out{};
    // A failed read still writes the record: the frame rate becomes 30 and the window count 0, so
    // a caller gets defined values along with the -1.
    EXPECT_EQ(Vdis_getMosaicParams(2, &out), -1);
    EXPECT_EQ(out.outputFPS, 30u);
    EXPECT_EQ(out.numberOfWindows, 0u);
    EXPECT_TRUE(since().empty());
}

// What the channel functions pass on after reading the current layout.
std::vector<Vdis_MosaicParams> gApplied;
// Takes the place of the set-mosaic function. It copies the record so the tests can examine it
// after the call, and it sends nothing. The result 3 is unlike the usual 0 or -1, so finding it in
// a caller's result shows that the value was passed through.
int32_t capture(uint32_t, const Vdis_MosaicParams* m)
{
    gApplied.push_back(*m);
    return 3;
}

TEST_F(Vdis, ChannelChangesEditTheCurrentLayout)
{
    auto l = std::make_unique<SwMsLink_LayoutPrm>();
    std::memset(l.get(), 0, sizeof *l);
    // Set in the reply on purpose: the record applied after disabling a channel must carry 0 here,
    // so the flag cannot simply be copied from what was read.
    l->onlyCh2WinMapChanged = 1;
    l->numWin = 4;
    l->outputFPS = 50;
    for (uint32_t i = 0; i < 4; i++)
        l->winInfo[i] = {i, 0, 0, 360 * i, 0, 360, 288, 1};
    // Answers command 0x8001 on path 0's link. As capture sends nothing, disabling or enabling a
    // channel does not alter this layout, and the following steps read the same four windows.
    core(SYSTEM_PROC_M3VPSS).setReply(kSwMs[0], 0x8001, bytesOf(*l));
    gVdisModuleContext.setMosaicFxn = capture;
    gVdisModuleContext.vdisConfig.numChannels = 16;

    gApplied.clear();
    {
        StdoutCapture out;
        EXPECT_EQ(Vdis_disableChn(0, 2), 3);
        EXPECT_NE(out.take().find("Disabling Channel Number: 2 Window 2 Device 0"), std::string::npos);
    }
    ASSERT_EQ(gApplied.size(), 1u);
    // Disabling a channel passes on the complete layout, with only the affected window set to 255.
    // Window 3 keeps its left edge at 3 * 360 = 1080, and the bypass word 1 comes back as
    // useLowCostScaling.
    EXPECT_EQ(gApplied[0].onlyChnMapChanged, 0);
    EXPECT_EQ(gApplied[0].outputFPS, 50u);
    EXPECT_EQ(gApplied[0].numberOfWindows, 4u);
    EXPECT_EQ(gApplied[0].chnMap[2], 255u);
    EXPECT_EQ(gApplied[0].chnMap[1], 1u);
    EXPECT_EQ(gApplied[0].winList[3].startX, 1080u);
    EXPECT_EQ(gApplied[0].useLowCostScaling[3], 1);
    EXPECT_EQ(Vdis_isChnEnabled(0, 2), 0);

    gApplied.clear();
    {
        StdoutCapture out;
        EXPECT_EQ(Vdis_enableChn(0, 2), 3);
        EXPECT_NE(out.take().find("Enabling Channel Number: 2 Window 2 Device 0"), std::string::npos);
    }
    ASSERT_EQ(gApplied.size(), 1u);
    // The channel number returns to the window it is mapped to, and the enable state follows.
    EXPECT_EQ(gApplied[0].chnMap[2], 2u);
    EXPECT_EQ(Vdis_isChnEnabled(0, 2), 1);

    // Channel 18 of a 16-channel path is its channel 2.
    uint32_t list[VDIS_MOSAIC_WIN_MAX];
    for (uint32_t i = 0; i < VDIS_MOSAIC_WIN_MAX; i++)
        list[i] = i == 0 ? 18 : i;
    gApplied.clear();
    EXPECT_EQ(Vdis_setMosaicChnMap(0, list), 3);
    ASSERT_EQ(gApplied.size(), 1u);
    // Setting the map marks the record as a map change only, unlike enabling or disabling one
    // channel. Numbers wrap at 16: 18 becomes 2 and 17 becomes 1, while 5 stays as it is.
    EXPECT_EQ(gApplied[0].onlyChnMapChanged, 1);
    EXPECT_EQ(gApplied[0].chnMap[0], 2u);
    EXPECT_EQ(gApplied[0].chnMap[17], 1u);
    EXPECT_EQ(gApplied[0].chnMap[5], 5u);

    gApplied.clear();
    {
        StdoutCapture out;
        EXPECT_EQ(Vdis_disableAllChn(0), 3);
    }
    ASSERT_EQ(gApplied.size(), 1u);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(gApplied[0].chnMap[i], 255u);
        EXPECT_EQ(Vdis_isChnEnabled(0, i), 0);
    }
    // Disabling all channels clears the whole channel-to-window map, not just the four windows in
    // use. That is why the mapping has to be set again before the channels are enabled below.
    for (uint32_t c = 0; c < VDIS_CHN_MAX; c++)
        EXPECT_EQ(gVdisChnMapInfo[0].ch2WinMap[c], 255u);

    // Every window back to the channel mapped to it.
    for (uint32_t c = 0; c < 4; c++)
        Vdis_setChn2WinMap(0, c, 3 - c);
    gApplied.clear();
    // Windows are filled from the map, not from the layout that was read. With channel c mapped to
    // window 3 - c, window 0 gets channel 3, where the layout would have given channel 0.
    Vdis_enableAllChn(0);
    ASSERT_EQ(gApplied.size(), 1u);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(gApplied[0].chnMap[i], 3 - i);
        EXPECT_EQ(Vdis_isChnEnabled(0, i), 1);
    }

    // The firmware's layout may hold 44 windows: the record takes 36.
    l->numWin = 44;
    // The reply holds a copy of the bytes, so changing the layout has no effect until it is set
    // again.
    core(SYSTEM_PROC_M3VPSS).setReply(kSwMs[0], 0x8001, bytesOf(*l));
    Vdis_MosaicParams m{};
    EXPECT_EQ(Vdis_getMosaicParams(0, &m), 0);
    EXPECT_EQ(m.numberOfWindows, 36u);

    // Without an SWMS link nothing is read or applied.
    gVdisModuleContext.swMsId[2] = SYSTEM_LINK_ID_INVALID;
    // Path 3 uses the third SWMS entry, the one just made invalid. capture must not be reached, as
    // its 3 would otherwise replace the -1.
    gApplied.clear();
    EXPECT_EQ(Vdis_enableChn(3, 1), -1);
    EXPECT_EQ(Vdis_disableChn(3, 1), -1);
    EXPECT_EQ(Vdis_disableAllChn(3), -1);
    EXPECT_EQ(Vdis_setMosaicChnMap(3, list), -1);
    Vdis_enableAllChn(3);
    EXPECT_TRUE(gApplied.empty());
}

// Start: displays, then mosaics, then the frames-from-host pair; stop in
// the reverse groups; delete pairs each mosaic with its display.
TEST_F(Vdis, LinksStartStopAndDeleteInOrder)
{
    // With both ids set, the frames-from-host pair appears in the sequences below next to the
    // three displays and three mosaics.
    gVdisModuleContext.ipcFramesInVpssFromHostId = kIpcFramesIn;
    gVdisModuleContext.ipcFramesOutHostId = kIpcFramesOut;
    using Seq = std::vector<std::pair<uint32_t, uint32_t>>;
    // Reduces the commands since the last mark to link and command number, leaving out their
    // parameters.
    const auto seq = [&] {
        Seq s;
        for (const auto& c : since())
            s.push_back({c.linkId, c.cmd});
        return s;
    };
    mark();
    EXPECT_EQ(Vdis_start(), 0);
    EXPECT_EQ(seq(), (Seq{{kDisplay[0], 1}, {kDisplay[1], 1}, {kDisplay[2], 1}, {kSwMs[0], 1}, {kSwMs[1], 1},
                          {kSwMs[2], 1}, {kIpcFramesIn, 1}, {kIpcFramesOut, 1}}));
    mark();
    EXPECT_EQ(Vdis_stop(), 0);
    // Within the host pair the order differs by call: stop takes frames-out before frames-in,
    // while start and delete both take frames-in first.
    EXPECT_EQ(seq(), (Seq{{kIpcFramesOut, 2}, {kIpcFramesIn, 2}, {kSwMs[0], 2}, {kSwMs[1], 2}, {kSwMs[2], 2},
                          {kDisplay[0], 2}, {kDisplay[1], 2}, {kDisplay[2], 2}}));
    mark();
    EXPECT_EQ(Vdis_delete(), 0);
    EXPECT_EQ(seq(), (Seq{{kIpcFramesIn, 3}, {kIpcFramesOut, 3}, {kSwMs[0], 3}, {kDisplay[0], 3}, {kSwMs[1], 3},
                          {kDisplay[1], 3}, {kSwMs[2], 3}, {kDisplay[2], 3}}));
    EXPECT_EQ(OSA_getAssertCount(), 0u);

    // A frames-in link without its host partner is reported.
    gVdisModuleContext.ipcFramesOutHostId = SYSTEM_LINK_ID_INVALID;
    // The return value is still 0 here, so the raised assert count is the only sign of the
    // incomplete pair.
    EXPECT_EQ(Vdis_start(), 0);
    EXPECT_GT(OSA_getAssertCount(), 0u);
}

TEST_F(Vdis, OtherLinkCommands)
{
    // The SD capture row needs a capture link, because that call sends to it before it sends to
    // the display.
    gVcapModuleContext.captureId = 0x20000021u;
    using Cmd = std::pair<uint32_t, uint32_t>;
    // An empty sent list means the call must stay silent. The result alone does not tell: the 4000
    // row sends nothing and returns 0, while the calls for a device other than SD send nothing and
    // return -1.
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        int32_t result;
        std::vector<Cmd> sent;
        std::vector<uint32_t> words;  // of the last command
    } cases[] = {
        {"8006", [] { return Vdis_swMsCmd8006(2, 5, 6); }, 0, {{kSwMs[1], 0x8006}}, {5, 6}},
        {"8004", [] { return Vdis_swMsCmd8004(3, 1, 2, 3, 4, 5); }, 0, {{kSwMs[2], 0x8004}}, {1, 2, 3, 4, 5}},
        {"4002 on SD", [] { return Vdis_sdDisplayCmd4002(3, 9); }, 0, {{kDisplay[2], 0x4002}}, {9}},
        {"4002 elsewhere", [] { return Vdis_sdDisplayCmd4002(2, 9); }, -1, {}, {}},
        {"4005", [] { return Vdis_displayCmd4005(2); }, 0, {{kDisplay[1], 0x4005}}, {}},
        {"4004", [] { return Vdis_displayCmd4004(1); }, 0, {{kDisplay[0], 0x4004}}, {}},
        {"4000 outside use case 3", [] { return Vdis_displayCmd4000(0, 1); }, 0, {}, {}},
        {"SD capture display", [] { return Vdis_sdCaptureDisplayCmd(3, 4); }, 0,
         {{0x20000021u, 0x100c}, {kDisplay[2], 0x4000}}, {4}},
        {"SD capture display elsewhere", [] { return Vdis_sdCaptureDisplayCmd(0, 4); }, -1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        EXPECT_EQ(c.call(), c.result);
        const auto got = since();
        // Fatal on purpose, since the loop below indexes sent by the number of commands received.
        ASSERT_EQ(got.size(), c.sent.size());
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(Cmd(got[i].linkId, got[i].cmd), c.sent[i]);
        if (!got.empty()) {
            // Checks the size too, so a command with no expected words must arrive with an empty
            // payload.
            ASSERT_EQ(got.back().prm.size(), 4 * c.words.size());
            for (size_t i = 0; i < c.words.size(); i++)
                EXPECT_EQ(word(got.back().prm, i), c.words[i]);
        }
    }

    // Forward crop: the SWMS link takes the window, the multi-pass scaler the switch.
    gVdisModuleContext.mpSclrId = 0x20000037u;
    const uint32_t crop[4] = {8, 16, 320, 240};
    mark();
    EXPECT_EQ(Vdis_MpsclrSetFwdCrop(0, 5, crop, 1), 0);
    auto fwd = since();
    ASSERT_EQ(fwd.size(), 2u);
    EXPECT_EQ(fwd[0].linkId, kSwMs[0]);
    EXPECT_EQ(fwd[0].cmd, 0x8008u);
    ASSERT_EQ(fwd[0].prm.size(), 24u);
    // The switch and the channel come first, followed by the four crop values in the order given.
    const uint32_t cropWords[6] = {1, 5, 8, 16, 320, 240};
    for (size_t i = 0; i < 6; i++)
        EXPECT_EQ(word(fwd[0].prm, i), cropWords[i]);
    EXPECT_EQ(fwd[1].linkId, 0x20000037u);
    EXPECT_EQ(fwd[1].cmd, 0x7003u);
    ASSERT_EQ(fwd[1].prm.size(), 8u);
    EXPECT_EQ(word(fwd[1].prm, 1), 5u);
    mark();
    // Makes the scaler refuse with -6. The SWMS command has already gone out by then, so both
    // commands are still expected, and the function returns the scaler's status.
    core(SYSTEM_PROC_M3VPSS).setLinkStatus(0x20000037u, -6);
    {
        StdoutCapture out;
        EXPECT_EQ(Vdis_MpsclrSetFwdCrop(0, 5, crop, 0), -6);
        EXPECT_NE(out.take().find("WARNING:Vdis_MpsclrSetFwdCrop failed!!!.Error Code [-6]"), std::string::npos);
    }
    fwd = since();
    ASSERT_EQ(fwd.size(), 2u);
    EXPECT_EQ(word(fwd[0].prm, 2), 0u);  // no crop when disabling

    // 8003's four reply words (the fake turns the block over).
    uint32_t out[4] = {};
    // 0xffffffff is the complement of zero, so a turned-over reply of this value means the four
    // words went out as zeros, and that the reply was copied back to the caller.
    EXPECT_EQ(Vdis_swMsCmd8003(0, 0x10, out), 0);
    for (uint32_t v : out)
        EXPECT_EQ(v, 0xffffffffu);

    // The display shift entry with its two words set goes to the VPSS system link.
    mark();
    EXPECT_EQ(Vdis_DisplayShiftAdjust(2), 0);
    auto got = since();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].linkId, SYSTEM_LINK_ID_M3VPSS);
    EXPECT_EQ(got[0].cmd, 0xa006u);
    // 56 bytes are 14 words, one device entry. Word 11 lies at byte 44, the field read back below
    // as shiftWord44.
    ASSERT_EQ(got[0].prm.size(), 56u);
    EXPECT_EQ(word(got[0].prm, 5), 13u);  // resolution
    EXPECT_EQ(word(got[0].prm, 11), 1u);
    EXPECT_EQ(word(got[0].prm, 12), 1u);
    Vdis_DeviceParams shift{};
    // The adjustment is kept in the stored configuration, not just sent: reading the entry back
    // shows the word set to 1.
    EXPECT_EQ(Vdis_getDisplayShift(2, &shift), 0);
    EXPECT_EQ(shift.shiftWord44, 1u);
    shift.word40 = 77;
    EXPECT_EQ(Vdis_setDisplayShift(2, &shift), 0);
    EXPECT_EQ(gVdisModuleContext.vdisConfig.deviceParams[2].word40, 77u);
    // Devices are numbered 0 to 3, so 4 is the first one refused.
    EXPECT_EQ(Vdis_getDisplayShift(4, &shift), -1);
}

// Playback controls: the device's display link first, channel 0x41 for all
// channels; what each returns when the AV-sync link refuses.
TEST_F(Vdis, PlaybackControlsReachTheAvsyncLink)
{
    constexpr uint32_t kAvsync = 0x20000036u;
    FakeCore& vpss = core(SYSTEM_PROC_M3VPSS);
    vpss.journalLink(kAvsync);
    // Devices 0 and 1 both give d0, as the scan row for device 0 and the play all row for device 1
    // show.
    const uint32_t d2 = kDisplay[1], d0 = kDisplay[0];
    // The six values travel between the display link and a closing zero word, eight words in all.
    const uint32_t seek[6] = {1, 2, 3, 4, 5, 6};
    // returnsStatus tells whether a refusal by the link reaches the caller. The calls marked false
    // return 0 even then: step and unpause for one channel, and unpause for all. Step for all
    // channels does pass the status on.
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        uint32_t cmd;
        std::vector<uint32_t> words;
        bool returnsStatus;
    } cases[] = {
        {"scan all", [] { return Vdis_scanAllChn(2, 7, 8); }, 0xA00F, {d2, 0x41, 7, 8}, true},
        {"scan", [] { return Vdis_scanChn(0, 3, 7, 8); }, 0xA00F, {d0, 3, 7, 8}, true},
        {"play all", [] { return Vdis_playAllChn(1, 9); }, 0xA00D, {d0, 0x41, 9}, true},
        {"play", [] { return Vdis_playChn(2, 4, 9); }, 0xA00D, {d2, 4, 9}, true},
        {"reset timer all", [] { return Vdis_resetPlayerTimerAllChn(2); }, 0xA00B, {d2, 0x41}, true},
        {"reset timer", [] { return Vdis_resetPlayerTimerChn(2, 5); }, 0xA00B, {d2, 5}, true},
        {"first audio PTS", [] { return Vdis_setFirstAudPts(2, 5, 10, 11); }, 0xA00A, {d2, 5, 10, 11}, true},
        {"first video PTS", [] { return Vdis_setFirstVidPts(2, 5, 10, 11); }, 0xA009, {d2, 5, 10, 11}, true},
        {"seek", [&] { return Vdis_seekPlayback(2, seek); }, 0xA00E, {d2, 1, 2, 3, 4, 5, 6, 0}, true},
        {"back-end delay", [] { return Vdis_setVideoBackEndDelay(2, 40); }, 0xA00C, {d2, 40}, true},
        {"reset speed all", [] { return Vdis_resetPlaybackSpeedAllChn(2); }, 0xA004, {d2, 0x41, 1000, 0}, true},
        {"reset speed", [] { return Vdis_resetPlaybackSpeedChn(2, 6); }, 0xA004, {d2, 6, 1000, 0}, true},
        {"speed all", [] { return Vdis_setPlaybackSpeedAllChn(2, 2000, 1); }, 0xA004, {d2, 0x41, 2000, 1}, true},
        {"speed", [] { return Vdis_setPlaybackSpeedChn(2, 6, 500, 1); }, 0xA004, {d2, 6, 500, 1}, true},
        {"step", [] { return Vdis_stepFwdChn(2, 6); }, 0xA008, {d2, 6}, false},
        {"step all", [] { return Vdis_stepFwdAllChn(2); }, 0xA008, {d2, 0x41}, true},
        {"unpause", [] { return Vdis_unPauseChn(2, 6); }, 0xA003, {d2, 6}, false},
        {"unpause all", [] { return Vdis_unPauseAllChn(2); }, 0xA003, {d2, 0x41}, false},
        {"pause", [] { return Vdis_pauseChn(2, 6); }, 0xA002, {d2, 6}, true},
        {"pause all", [] { return Vdis_pauseAllChn(2); }, 0xA002, {d2, 0x41}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before left the link refusing, so the status is cleared before the successful
        // call.
        vpss.setLinkStatus(kAvsync, 0);
        mark();
        EXPECT_EQ(c.call(), 0);
        auto got = since();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].linkId, kAvsync);
        EXPECT_EQ(got[0].cmd, c.cmd);
        ASSERT_EQ(got[0].prm.size(), 4 * c.words.size());
        for (size_t i = 0; i < c.words.size(); i++)
            EXPECT_EQ(word(got[0].prm, i), c.words[i]) << i;

        vpss.setLinkStatus(kAvsync, -4);
        // The second call checks only the return value; the commands of the first were already
        // copied into got.
        EXPECT_EQ(c.call(), c.returnsStatus ? -4 : 0);
    }
    // Cleared so that the -1 results below can only come from the missing display link.
    vpss.setLinkStatus(kAvsync, 0);

    // No display link: -1, nothing sent.
    gVdisModuleContext.displayId[2] = SYSTEM_LINK_ID_INVALID;
    mark();
    EXPECT_EQ(Vdis_pauseAllChn(3), -1);
    EXPECT_EQ(Vdis_stepFwdChn(3, 1), -1);
    EXPECT_EQ(Vdis_seekPlayback(3, seek), -1);
    EXPECT_TRUE(since().empty());
}

// The host frame calls answer for the host frames-out link the display
// module names: none, a link of another kind, one never created, or one
// created with three channel sizes.
TEST_F(Vdis, HostFrameCallsFollowTheFramesOutLink)
{
    constexpr uint32_t kHostOut = SYSTEM_LINK_ID_IPC_FRAMES_OUT_HOST_0;
    const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{64, 32}, {720, 576}, {1920, 1080}};
    auto prm = std::make_unique<System_IpcFramesOutHostCreateParams>();
    std::memset(prm.get(), 0, sizeof *prm);
    prm->baseCreateParams.prevLinkId = SYSTEM_LINK_ID_INVALID;
    // Each output queue is marked as unconnected before queue 0 is given its link, so no zero from
    // the memset is left behind as a link id.
    for (size_t q = 0; q < SYSTEM_MAX_OUT_QUE; q++)
        prm->baseCreateParams.nextLinkId[q] = SYSTEM_LINK_ID_INVALID;
    prm->baseCreateParams.nextLinkId[0] = kIpcFramesIn;
    prm->baseCreateParams.numOutQue = 1;
    prm->inQueInfo.numCh = static_cast<uint32_t>(sizes.size());
    for (size_t c = 0; c < sizes.size(); c++) {
        System_LinkChInfo& ch = prm->inQueInfo.chInfo[c];
        ch.pixelFormat = SYSTEM_DF_YUV420SP_UV;
        ch.width = sizes[c].first;
        ch.height = sizes[c].second;
        // Both planes use the width as stride: in semi-planar 4:2:0 a row of interleaved chroma
        // has as many bytes as a row of luma.
        ch.lineStride[0] = ch.lineStride[1] = sizes[c].first;
    }
    ASSERT_EQ(System_linkCreate(kHostOut, prm.get(), sizeof *prm), 0);

    // The three calls differ for a link that was never created: fetching and copying succeed with
    // nothing to report, but putting a frame fails.
    struct Case {
        const char* what;
        uint32_t linkId;
        int32_t getStatus, putStatus, copyStatus;
        std::vector<std::pair<uint32_t, uint32_t>> channels;
    } cases[] = {
        {"no link", SYSTEM_LINK_ID_INVALID, -1, -1, -1, {}},
        {"a frames-in link", SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_0, -1, -1, -1, {}},
        {"never created", SYSTEM_LINK_ID_IPC_FRAMES_OUT_HOST_1, 0, -1, 0, {}},
        {"created", kHostOut, 0, 0, 0, sizes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gVdisModuleContext.ipcFramesOutHostId = c.linkId;
        auto list = std::make_unique<Vdis_FrameBufList>();
        // The fill pattern makes numFrames a huge value, so reading 0 afterwards shows that the
        // call cleared it, on its failure paths too.
        std::memset(list.get(), 0xA5, sizeof *list);
        EXPECT_EQ(Vdis_getEmptyVideoFrames(list.get()), c.getStatus);
        EXPECT_EQ(list->numFrames, 0u) << "nothing was given back";

        std::memset(list.get(), 0, sizeof *list);
        list->numFrames = 1;
        list->frames[0].channelNum = 0;
        // Words 16 and 17 carry 64 and 32, the size that channel 0 was created with.
        list->frames[0].word16 = 64;
        list->frames[0].word17 = 32;
        EXPECT_EQ(Vdis_putFullVideoFrames(list.get()), c.putStatus);

        Vdis_ChannelInfoList info;
        std::memset(&info, 0xA5, sizeof info);
        EXPECT_EQ(Vdis_copyChannelInfo(&info), c.copyStatus);
        // The count must be written even when the call fails, again over the fill pattern. The
        // check is fatal because the loop below indexes by channel.
        ASSERT_EQ(info.numCh, c.channels.size());
        for (size_t ch = 0; ch < c.channels.size(); ch++) {
            EXPECT_EQ(info.chInfo[ch].width, c.channels[ch].first) << ch;
            EXPECT_EQ(info.chInfo[ch].height, c.channels[ch].second) << ch;
        }
    }
    // The refusals in the table raise no assert, unlike the ones that follow.
    EXPECT_EQ(OSA_getAssertCount(), 0u);

    // The link refuses a channel outside its queue and more frames than a
    // list holds: the whole put is refused and said so; only the list's own
    // frames are read.
    gVdisModuleContext.ipcFramesOutHostId = kHostOut;
    // The link has three channels, 0 to 2, so 3 is the first one out of range. A list holds 16
    // frames, which makes 17 the smallest count that is too large.
    struct Refused {
        const char* what;
        uint32_t numFrames, lastChannel;
    } refused[] = {
        {"channel beyond the queue", 2, 3},
        {"17 frames", VIDFRAME_MAX_FRAME_BUFS + 1, 0},
        {"every frame count a word can hold", 0xFFFFFFFFu, 0},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        auto list = std::make_unique<Vdis_FrameBufList>();
        std::memset(list.get(), 0, sizeof *list);
        list->numFrames = r.numFrames;
        // Marks the last frame that really exists in the list: index 1 for 2 frames, and index 15
        // for both 17 and 0xFFFFFFFF. The other frames stay at channel 0, which is valid, so each
        // case has a single reason to be refused.
        list->frames[std::min<uint32_t>(r.numFrames, VIDFRAME_MAX_FRAME_BUFS) - 1].channelNum = r.lastChannel;
        // Reset for each case, so the count checked below belongs to this put.
        OSA_resetAssertCount();
        EXPECT_EQ(Vdis_putFullVideoFrames(list.get()), -1);
        EXPECT_GT(OSA_getAssertCount(), 0u);
    }
    // The refusals above raised the count. Starting again from zero lets the last check show that
    // the null arguments, the statistics call and the delete raise none.
    OSA_resetAssertCount();
    EXPECT_EQ(Vdis_getEmptyVideoFrames(nullptr), -1);
    EXPECT_EQ(Vdis_putFullVideoFrames(nullptr), -1);
    EXPECT_EQ(Vdis_copyChannelInfo(nullptr), -1);
    EXPECT_EQ(Vdis_printAvsyncStatistics(), 0);
    // This test created the link itself, so it also deletes it, before the fixture shuts the
    // system down.
    EXPECT_EQ(System_linkDelete(kHostOut), 0);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

}  // namespace
