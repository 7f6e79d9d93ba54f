// The HDMI control thread against the on-chip HDMI node's model: sink
// detection, EDID parsing into preferred resolutions and audio support,
// start / stop, connection events and device errors.
#include "system_fixture.h"

#include "mfw_vdis.h"
#include "mfw_vsys.h"

#include "boardmodels/display.h"
#include "boardsys/device.h"

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using boardmodels::SinkEdid;

// Guards gEvents, which onEvent appends to while a test body polls it through events().
std::mutex gEventsLock;
std::vector<uint32_t> gEvents;

// Keeps just the ids, in order of arrival, so a test can compare the whole sequence; both pointers
// are ignored, and the handler is registered with a null context.
int32_t onEvent(uint32_t eventId, void*, void*)
{
    std::lock_guard<std::mutex> g(gEventsLock);
    gEvents.push_back(eventId);
    return 0;
}

// Hands out a copy made under the lock, so callers can count or compare it while further events
// arrive.
std::vector<uint32_t> events()
{
    std::lock_guard<std::mutex> g(gEventsLock);
    return gEvents;
}

// Runs each test against the modelled HDMI node, which is steered through two files under root_:
// sink() writes the connection state and the failure to inject, edid() the bytes the sink
// presents.
class HdmiCtrl : public SystemUp {
protected:
    // The base goes first because sink() and edid() need root_. The control's pass time drops to 5
    // from the 1000 that TearDown puts back, which keeps the polling waits short. gEvents is
    // global and outlives a test case, so it is emptied here.
    void SetUp() override
    {
        SystemUp::SetUp();
        boardmodels::installSocHdmi();
        Vdis_hdmiCtrlSetPassMsecs(5);
        {
            std::lock_guard<std::mutex> g(gEventsLock);
            gEvents.clear();
        }
    }
    // The control is shut down first, while its device and the board root still exist. Tests that
    // already called exit reach this a second time; it is needed for those that a failed ASSERT
    // left early with the control still running.
    void TearDown() override
    {
        Vdis_hdmiCtrlExit();
        Vsys_registerEventHandler(nullptr, nullptr);
        Vdis_hdmiCtrlSetPassMsecs(1000);
        boardsys::unregisterDevice(boardsys::kSocHdmiNode);
        SystemUp::TearDown();
    }
    void sink(bool connected, const std::string& fail = "")
    {
        // Written under another name and then renamed, so a reader of hdmi.conf finds either the
        // old settings or the complete new ones. The temporary stream closes at the end of this
        // statement, so the text is in the file before the rename.
        std::ofstream(root_ + "/etc/hdmi.conf.new")
            << "sink=" << (connected ? 1 : 0) << "\nedid=/etc/edid.bin\nfail=" << fail << "\n";
        std::filesystem::rename(root_ + "/etc/hdmi.conf.new", root_ + "/etc/hdmi.conf");
    }
    // Written in place, without the rename used by sink(), so call it before the control is
    // initialised, as each test here does.
    void edid(const std::vector<uint8_t>& bytes)
    {
        std::ofstream(root_ + "/etc/edid.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Passes until the thread has a parsed EDID.
    static bool waitParsed(Vdis_HdmiCtrlStatus* st)
    {
        // Both conditions are needed: the status call also returns 0 with no sink, and it returns
        // -1 with sinkDetected set while the EDID is not parsed.
        return waitFor([&] { return Vdis_hdmiCtrlGetStatus(nullptr, st) == 0 && st->sinkDetected; });
    }
};

// Preferred resolution ids and LPCM support by what the sink presents.
TEST_F(HdmiCtrl, EdidTables)
{
    const std::vector<uint8_t> lpcm2ch = {0x09, 0x07, 0x01};  // LPCM, 2 ch, 32/44.1/48 kHz, 16 bit
    // pref lists the expected ids in the order the sink gives its modes, with 48 where no mode
    // matched: a sink with only mode 16 gives {13, 48, 48}, and one starting 31, 16 gives 14, 13.
    // The DVI cases expect 0 in the third slot.
    struct Case {
        const char* what;
        SinkEdid sink;
        uint32_t isHdmi;
        uint32_t pref[3];
        uint32_t lpcm, rates;
    } cases[] = {
        {"HDMI 4, 19, 16", {true, 0, {}, {4, 19, 16}, {lpcm2ch}, true}, 1, {9, 13, 48}, 1, 7},
        {"HDMI 31, 16, 19, 4 with 6-channel LPCM and AC-3",
         {true, 0, {}, {31, 16, 19, 4}, {{0x0D, 0x07, 0x01}, {0x15, 0x07, 0x50}}, true},
         1,
         {14, 13, 9},
         0,
         0},
        {"HDMI LPCM 20/24 bit only", {true, 0, {}, {16}, {{0x09, 0x04, 0x06}}, true}, 1, {13, 48, 48}, 0, 0},
        {"HDMI LPCM 96 kHz", {true, 0, {}, {2, 3}, {{0x09, 0x10, 0x01}}, true}, 1, {48, 48, 48}, 1, 0x10},
        {"DVI XGA and SXGA", {false, 0x08, {{129, 0x40}}, {}, {}, true}, 0, {32, 25, 0}, 0, 0},
        {"DVI XGA", {false, 0x08, {{113, 0x40}}, {}, {}, true}, 0, {25, 48, 0}, 0, 0},
        {"DVI SXGA at 75 Hz", {false, 0x00, {{129, 0x4F}}, {}, {}, false}, 0, {48, 48, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        edid(boardmodels::makeEdid(c.sink));
        sink(true);
        // Capture starts before init and is read after exit, so it holds both the first and the
        // last lines of the control thread.
        StdoutCapture out;
        ASSERT_EQ(Vdis_hdmiCtrlInit(13), 0);
        EXPECT_EQ(Vdis_hdmiCtrlStart(13), 0);
        Vdis_HdmiCtrlStatus st{};
        ASSERT_TRUE(waitParsed(&st));
        EXPECT_EQ(st.streaming, 1u);
        EXPECT_EQ(st.curResolution, 13u);
        EXPECT_EQ(st.isHdmi, c.isHdmi);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(st.prefRes[i], c.pref[i]) << i;
        // In this table LPCM counts only with first byte 0x09 (two channels) and the 16-bit flag
        // in the third byte. The rate flags are then the second byte: 0x07 gives 7 and 0x10 gives
        // 0x10, while the six-channel 0x0D entry gives 0 for both.
        EXPECT_EQ(st.lpcmSupported, c.lpcm);
        EXPECT_EQ(st.lpcmRateFlags, c.rates);
        EXPECT_EQ(Vdis_hdmiCtrlExit(), 0);
        EXPECT_TRUE(linesInOrder(out.take(), {" [host] HDMI Ctrl :Initializing", " [host] HDMI Ctrl :Initialized",
                                              " [host] HDMI Ctrl :Sink Connected",
                                              " [host] HDMI Ctrl :Exiting control thread...", "[Done]"}));
        EXPECT_FALSE(boardmodels::socHdmiStarted());  // the thread stops the output on its way out
    }
}

// Started through the display module with no sink: the output starts all
// the same, and the first connection reads the EDID.
TEST_F(HdmiCtrl, StartWithoutSinkThenConnect)
{
    edid(boardmodels::makeEdid(SinkEdid{true, 0, {}, {16}, {}, true}));
    sink(false);
    Vdis_Params p;
    Vdis_paramsInit(&p);
    p.enableThsFilters = 0;
    // Differs from 13, the id this sink's mode 16 maps to, so the later checks can tell the
    // output's resolution from the sink's preference.
    p.deviceParams[0].resolution = 9;
    ASSERT_EQ(Vdis_init(&p), 0);
    EXPECT_EQ(Vdis_start(), 0);
    EXPECT_TRUE(boardmodels::socHdmiStarted());
    Vdis_HdmiCtrlStatus st{};
    EXPECT_EQ(Vdis_hdmiCtrlGetStatus(nullptr, &st), 0);
    EXPECT_EQ(st.sinkDetected, 0u);
    EXPECT_EQ(st.streaming, 1u);
    // The first argument must be null and the second must not be; either breach gives -1.
    EXPECT_EQ(Vdis_hdmiCtrlGetStatus(&st, &st), -1);
    EXPECT_EQ(Vdis_hdmiCtrlGetStatus(nullptr, nullptr), -1);
    {
        StdoutCapture out;
        EXPECT_EQ(Vdis_hdmiCtrlPrintTimings(nullptr), 0);
        EXPECT_NE(out.take().find(" [host] HDMI Ctrl :No Sink detected !!!"), std::string::npos);
    }

    sink(true);
    ASSERT_TRUE(waitParsed(&st));
    // Connecting fills in the preference but leaves the output at the resolution it was started
    // with.
    EXPECT_EQ(st.curResolution, 9u);
    EXPECT_EQ(st.prefRes[0], 13u);
    {
        StdoutCapture out;
        EXPECT_EQ(Vdis_hdmiCtrlPrintTimings(nullptr), -1);
        EXPECT_TRUE(linesInOrder(out.take(), {"| X-Res         | Y-Res         | H Pulse Width |",
                                              "| 1920          | 1080          | 44            | 88            | 148     "
                                              "      | 5             | 4             | 36            | 148500        |"}));
    }

    // Stop: the output stops, no resolution; the sink stays known.
    EXPECT_EQ(Vdis_stop(), 0);
    EXPECT_FALSE(boardmodels::socHdmiStarted());
    EXPECT_EQ(Vdis_hdmiCtrlGetStatus(nullptr, &st), 0);
    EXPECT_EQ(st.streaming, 0u);
    EXPECT_EQ(st.curResolution, 48u);

    // Removing the sink forgets its EDID.
    sink(false);
    // Status must return 0 here too: an absent sink is a normal state, unlike a present one with
    // no parsed EDID.
    EXPECT_TRUE(waitFor([&] { return Vdis_hdmiCtrlGetStatus(nullptr, &st) == 0 && !st.sinkDetected; }));
    EXPECT_EQ(Vdis_exit(), 0);
    // Leaving the display module also ends the HDMI control, so direct calls to it are refused
    // from here on.
    EXPECT_EQ(Vdis_hdmiCtrlStart(13), -1);
    EXPECT_EQ(Vdis_hdmiCtrlStop(), -1);
}

// Events go to the host system link only while a handler is registered;
// until then the event waits.
TEST_F(HdmiCtrl, ConnectionEventsOnlyWithAHandler)
{
    edid(boardmodels::makeEdid(SinkEdid{}));
    sink(true);
    ASSERT_EQ(Vdis_hdmiCtrlInit(13), 0);
    EXPECT_EQ(Vdis_hdmiCtrlStart(13), 0);
    Vdis_HdmiCtrlStatus st{};
    ASSERT_TRUE(waitParsed(&st));
    // The parsed EDID shows that the connection has already been noticed, so an empty list means
    // the event was held back, not that it is still to come.
    EXPECT_TRUE(events().empty());

    ASSERT_EQ(Vsys_registerEventHandler(onEvent, nullptr), 0);
    // The sink has not changed since the start, so this first event is the one that was waiting.
    EXPECT_TRUE(waitFor([] { return !events().empty(); }));
    // Each change waits for its event before the next one is made; otherwise a quick off and on
    // could fall between two passes and go unnoticed.
    sink(false);
    EXPECT_TRUE(waitFor([] { return events().size() >= 2; }));
    sink(true);
    EXPECT_TRUE(waitFor([] { return events().size() >= 3; }));
    Vdis_hdmiCtrlExit();
    // 6 is reported for a connection and 5 for a removal. Comparing after exit also catches a
    // surplus event.
    EXPECT_EQ(events(), (std::vector<uint32_t>{6, 5, 6}));
}

// Separates failures that end the control thread from those it survives. Init returns 0 in either
// case, so the difference shows only in later calls and in the printed lines.
TEST_F(HdmiCtrl, DeviceFailures)
{
    edid(boardmodels::makeEdid(SinkEdid{}));
    struct Case {
        const char* what;
        bool registered;
        std::string fail;
        std::vector<uint8_t> edidBytes;  // empty: the good one
        bool threadEnds;
        unsigned long request;  // the request the failure shows at
        std::vector<std::string> lines;
    } cases[] = {
        {"no driver", false, "", {}, true, 0, {" [host] HDMI Ctrl : ERROR :Could not open HDMI driver"}},
        {"sink query fails", true, "sink", {}, true, 0,
         {" [host] HDMI Ctrl : ERROR :Could not get sink connection status",
          " [host] HDMI Ctrl : ERROR :Terminating HDMI control demo.", " [host] HDMI Ctrl :Exiting control thread..."}},
        {"EDID read fails", true, "edid", {}, false, boardsys::kSocHdmiReadEdid,
         {" [host] HDMI Ctrl : Warning :Could not get SINKS EDID ", " [host] HDMI Ctrl : Warning :Could not get parsed EDID"}},
        {"EDID does not parse", true, "", std::vector<uint8_t>(256, 0x5A), false, boardsys::kSocHdmiParseEdid,
         {" [host] HDMI Ctrl : Warning :Could not get SINKS Parsed EDID ",
          " [host] HDMI Ctrl : Warning :Could not get parsed EDID"}},
        {"start fails", true, "start", {}, false, boardsys::kSocHdmiStart, {" [host] HDMI Ctrl : ERROR :Could not start HDMI"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Installed again per case because the first case removes the device.
        if (c.registered)
            boardmodels::installSocHdmi();
        else
            boardsys::unregisterDevice(boardsys::kSocHdmiNode);
        edid(c.edidBytes.empty() ? boardmodels::makeEdid(SinkEdid{}) : c.edidBytes);
        sink(true, c.fail);
        // Taken before init, so that a request made in the thread's first pass already counts as
        // new.
        const unsigned before = c.request ? boardmodels::socHdmiRequests(c.request) : 0;
        StdoutCapture out;
        ASSERT_EQ(Vdis_hdmiCtrlInit(13), 0);
        Vdis_HdmiCtrlStatus st{};
        if (c.threadEnds) {
            // Status -1 alone could also mean an unparsed EDID; the refused start that follows
            // shows that the control is gone.
            EXPECT_TRUE(waitFor([&] { return Vdis_hdmiCtrlGetStatus(nullptr, &st) == -1; }));
            EXPECT_EQ(Vdis_hdmiCtrlStart(13), -1);
        } else {
            // Start returns 0 even in the case where the device refuses it; that failure shows
            // only in the output.
            EXPECT_EQ(Vdis_hdmiCtrlStart(13), 0);
            // Waits until the failing request has really been made, since the status could read -1
            // before that.
            EXPECT_TRUE(waitFor([&] { return boardmodels::socHdmiRequests(c.request) > before; }));
            // Sink known, EDID not parsed: -1 after the sink words.
            EXPECT_TRUE(waitFor([&] { return Vdis_hdmiCtrlGetStatus(nullptr, &st) == -1 && st.sinkDetected; }));
        }
        Vdis_hdmiCtrlExit();
        EXPECT_TRUE(linesInOrder(out.take(), c.lines));
    }
}

TEST_F(HdmiCtrl, PrintStatus)
{
    // Rate byte 0x55 has bits 0, 2, 4 and 6 set, for 32, 48, 96 and 192 kHz. The printed list
    // numbers the supported rates 1 to 4 in sequence, not by bit position.
    struct Case {
        const char* what;
        SinkEdid sink;
        std::vector<std::string> lines;
    } cases[] = {
        {"DVI",
         {false, 0x08, {{129, 0x40}}, {}, {}, true},
         {" [host] HDMI Ctrl :Current Resolution is 13", " [host] HDMI Ctrl :Sink detected & streaming ",
          " [host] HDMI Ctrl :DVI Interface", " [host] HDMI Ctrl :Supports XGA Resolution",
          " [host] HDMI Ctrl :Supports SXGA Resolution", " [host] HDMI Ctrl :No Audio supported"}},
        {"HDMI with LPCM",
         {true, 0, {}, {16}, {{0x09, 0x55, 0x01}}, true},
         {" [host] HDMI Ctrl :HDMI Interface", " [host] HDMI Ctrl :LPCM supported for following sample rates",
          "1 - 32 KHZ", "2 - 48 KHZ", "3 - 96 KHZ", "4 - 192 KHZ"}},
        {"HDMI without LPCM", {true, 0, {}, {16}, {}, true}, {" [host] HDMI Ctrl :LPCM is not supported"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        edid(boardmodels::makeEdid(c.sink));
        sink(true);
        ASSERT_EQ(Vdis_hdmiCtrlInit(13), 0);
        {
            // Swallows the start-up and connection messages; its scope ends before the next
            // capture begins, so the lines checked come from the status print.
            StdoutCapture quiet;
            EXPECT_EQ(Vdis_hdmiCtrlStart(13), 0);
            Vdis_HdmiCtrlStatus st{};
            ASSERT_TRUE(waitParsed(&st));
        }
        StdoutCapture out;
        EXPECT_EQ(Vdis_hdmiCtrlPrintStatus(), 0);
        EXPECT_TRUE(linesInOrder(out.take(), c.lines));
        Vdis_hdmiCtrlExit();
    }
}

}  // namespace
