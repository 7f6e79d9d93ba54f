// Decoder input and video outputs through the exported C API against kcapsim with the real board
// programs: bad input as tables, each refused with its status and changing nothing (what the
// board decides runs once the board answers the decoder and output requests).
#include "kcap_sdk.h"
#include "kcapsim_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kInitWaitMs = 60000;  // generous: boards boot slowly under the sanitizers
// Largest frame payload the decoder path takes. The first test stands on both sides of it: 608256
// bytes are accepted, 608257 are refused with status 11.
constexpr uint32_t kMaxFrameData = 608256;

constexpr const char* kLogName = "decode";

// Value-initialised, so each field not set here is zero. The two snprintf calls cut to the size of
// their field and keep the terminator.
kCAPSystemParams_t params()
{
    kCAPSystemParams_t p{};
    p.videoInStd = kCAPVideoInStandard_PAL;
    p.audioSampleRate = kCAPAudioSamplingRate_8KHz;
    p.temperatureThreshold = 70;
    p.logLevel = kCAPDebugLevel_NORMAL;
    std::snprintf(p.logFileName, sizeof p.logFileName, "%s", kLogName);
    std::snprintf(p.configFile, sizeof p.configFile, "%s", "/nonexistent/kcap.conf");
    p.ipcTimeoutMs = 20000;  // generous: a 2-core machine runs other boards besides
    return p;
}

// Writes words to a core's inject file and waits until the core took them.
::testing::AssertionResult inject(const std::string& boardRoot, const char* core, const std::string& words)
{
    const std::string dir = boardRoot + "/sys/cores/" + core;
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file. The words are therefore complete under the temporary name before the rename
        // makes them visible as "inject".
        std::ofstream(dir + "/.w") << words << "\n";
    }
    // A missing core directory shows up here too: the stream then created no ".w", so there is
    // nothing to rename.
    if (::rename((dir + "/.w").c_str(), (dir + "/inject").c_str()) != 0)
        return ::testing::AssertionFailure() << "no inject file in " << dir;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // "inject" is tested before ".inject.taken" on purpose of order: a file moved from the first
    // name to the second between the two tests is still seen. The other way round, such a move
    // could end the wait too early.
    while (::access((dir + "/inject").c_str(), F_OK) == 0 || ::access((dir + "/.inject.taken").c_str(), F_OK) == 0) {
        if (std::chrono::steady_clock::now() > end)
            return ::testing::AssertionFailure() << "inject file of " << core << " not taken";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::testing::AssertionSuccess();
}

// Does nothing; it gives kCAP_System_SetCallback a valid function where the test has no use for
// the events.
void ignore(kCAPCallbackInfo_t*) {}

// Each test gets its own fixture, and so its own temporary root and simulator. Nothing is started
// until the test calls start(), which lets a test set environment variables for the simulator
// first.
class DecodeDisplay : public ::testing::Test {
protected:
    void start(const std::string& model)
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        // Relative paths opened by this process now resolve inside the temporary root.
        ASSERT_EQ(::chdir(root_.path().c_str()), 0);
        sim_ = std::make_unique<kcap::test::Kcapsim>(root_.path());
        ASSERT_TRUE(sim_->start({"--board-programs", "--board", model})) << sim_->output();
        const kCAPSystemParams_t p = params();
        ASSERT_EQ(kCAP_System_Init(&p, kInitWaitMs), 0u);
        ASSERT_EQ(kCAP_Board_GetInitStatus(0), 0u);
    }
    void TearDown() override
    {
        // The library closes while the simulator still runs, so it can finish its exchange with
        // the board. The result is ignored because a test may have closed the library already, as
        // the throttle test does.
        kCAP_System_Close();
        // Null when start() gave up before creating the simulator.
        if (sim_)
            sim_->stop();
        ::unsetenv("KCAP_CORES_SETTINGS");
        // Leaves the temporary root before the fixture's members, root_ among them, are destroyed.
        if (::chdir("/") != 0)
            ADD_FAILURE() << "chdir";
    }
    // Declared before sim_, so it is destroyed after it and the simulator object never outlives
    // its directory.
    kcap::test::TempRoot root_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
};

// Builds an acceptable frame for the rows to spoil. It only borrows the vector's memory: the
// vector must stay alive and must not be resized while the frame is in use.
kCAPDecoderFrame_t frame(uint32_t ch, std::vector<uint8_t>& data)
{
    kCAPDecoderFrame_t f{};
    f.channel = ch;
    f.sequence = 1;
    f.codec = kCAPVideoCodec_H264;
    f.frameType = kCAPFrameType_Iframe;
    f.width = 1920;
    f.height = 1080;
    f.dataSize = static_cast<uint32_t>(data.size());
    f.data = data.data();
    return f;
}

kCAPVideoOutLayout_t oneWindow()
{
    kCAPVideoOutLayout_t l{};
    l.numWindows = 1;
    // This assignment replaces the whole window, its texts included, so the window's text has to
    // be filled in afterwards.
    l.windows[0] = {0, 0, 360, 288, 2, kCAPOutputChannel_VideoInput, 1, {}};
    l.windows[0].osd[0] = {8, 8, 24, 0xFF0000, "CAM {SERIAL}"};
    l.numOSD = 1;
    l.osd[0] = {75, 500, 24, 0xFFFFFF, "{TIME}"};
    return l;
}

}  // namespace

TEST_F(DecodeDisplay, RefusedDecoderFramesAndParametersChangeNothing)
{
    start("8008");
    kCAPBoardCaps_t caps{};
    caps.size = sizeof caps;
    ASSERT_EQ(kCAP_Board_GetCapabilities(0, &caps), 0u);
    // The test works on decoder 1, which needs at least two decoders.
    ASSERT_GE(caps.videoDecoders, 2u);
    EXPECT_EQ(caps.videoDecoderCaps[0], 3u);
    // The width and height limits that the rows "width 1921" and "height 1081" exceed by exactly
    // one.
    EXPECT_EQ(caps.videoDecoderCaps[1], 1920u);
    EXPECT_EQ(caps.videoDecoderCaps[2], 1080u);

    // Frames the library refuses before anything reaches the board.
    std::vector<uint8_t> data(1000, 0);
    std::vector<uint8_t> big(kMaxFrameData + 1, 0);
    struct FrameRow {
        const char* name;
        std::function<void(kCAPDecoderFrame_t&)> change;
        uint32_t status;
    };
    // Each row runs while decoder 1 is not started. The untouched frame of the last row gets 9, so
    // the other statuses also show that those checks come before the check for a started channel.
    const std::vector<FrameRow> frames = {
        {"channel field", [](kCAPDecoderFrame_t& f) { f.channel = 0; }, 5},
        {"frame type 0", [](kCAPDecoderFrame_t& f) { f.frameType = 0; }, 13},
        {"frame type 3", [](kCAPDecoderFrame_t& f) { f.frameType = 3; }, 13},
        {"frame type 4", [](kCAPDecoderFrame_t& f) { f.frameType = 4; }, 13},
        {"width 1921", [](kCAPDecoderFrame_t& f) { f.width = 1921; }, 11},
        {"height 1081", [](kCAPDecoderFrame_t& f) { f.height = 1081; }, 11},
        {"608257 bytes", [&](kCAPDecoderFrame_t& f) { f.dataSize = kMaxFrameData + 1; f.data = big.data(); }, 11},
        {"no data", [](kCAPDecoderFrame_t& f) { f.data = nullptr; }, 4},
        {"not started", [](kCAPDecoderFrame_t&) {}, 9},
    };
    for (const auto& r : frames) {
        SCOPED_TRACE(r.name);
        // A new frame for each row, so that one row's change cannot cause the next row's refusal.
        kCAPDecoderFrame_t f = frame(1, data);
        r.change(f);
        EXPECT_EQ(kCAP_VideoDecoder_SendFrame(0, 1, &f), r.status);
    }
    EXPECT_EQ(kCAP_VideoDecoder_SendFrame(0, 1, nullptr), 4u);
    // Both arguments are bad here. Status 5 instead of 4 shows that the channel is checked before
    // the pointer.
    EXPECT_EQ(kCAP_VideoDecoder_SendFrame(0, caps.videoDecoders, nullptr), 5u);

    // From here on the board decides.
    if (kCAP_VideoDecoder_Start(0, 1, true) != 0)
        GTEST_SKIP() << "waits for the board's video decoder handlers (0x60000-0x60004)";
    kCAPDecoderFrame_t f = frame(1, data);
    std::vector<uint8_t> largest(kMaxFrameData, 0);
    f.dataSize = kMaxFrameData;
    f.data = largest.data();
    EXPECT_EQ(kCAP_VideoDecoder_SendFrame(0, 1, &f), 0u) << "608256 bytes";

    // The reference for "changes nothing": after each refused set, the parameters read back must
    // equal this copy byte for byte.
    kCAPVideoDecoderParams_t before{};
    ASSERT_EQ(kCAP_VideoDecoder_GetChannelParams(0, 1, &before), 0u);
    // Each row spoils one value of a set that is otherwise in order: two codecs at once, the raw
    // codec, a width of 1921, a rate of 31.
    const kCAPVideoDecoderParams_t bad[] = {
        {kCAPVideoCodec_MJPEG | kCAPVideoCodec_H264, 720, 576, 25},
        {kCAPVideoCodec_RAW, 720, 576, 25},
        {kCAPVideoCodec_H264, 1921, 576, 25},
        {kCAPVideoCodec_H264, 720, 576, 31},
    };
    for (const auto& p : bad) {
        EXPECT_EQ(kCAP_VideoDecoder_SetChannelParams(0, 1, &p), 11u) << p.codec << " " << p.maxWidth << " " << p.fps;
        kCAPVideoDecoderParams_t now{};
        ASSERT_EQ(kCAP_VideoDecoder_GetChannelParams(0, 1, &now), 0u);
        EXPECT_EQ(std::memcmp(&now, &before, sizeof now), 0);
    }
}

TEST_F(DecodeDisplay, RefusedLayoutsAndOutputParametersChangeNothing)
{
    start("8008");
    // Layouts the library refuses.
    struct LayoutRow {
        // No status column is needed, as each layout row in this test must be refused with 11.
        const char* name;
        std::function<void(kCAPVideoOutLayout_t&)> change;
    };
    // The count rows raise only the number and fill in no further entries, so the number alone has
    // to cause the refusal. The last row overwrites 128 bytes of text and leaves no terminator
    // among them.
    const std::vector<LayoutRow> layouts = {
        {"5 global texts", [](kCAPVideoOutLayout_t& l) { l.numOSD = 5; }},
        {"33 windows", [](kCAPVideoOutLayout_t& l) { l.numWindows = 33; }},
        {"5 window texts", [](kCAPVideoOutLayout_t& l) { l.windows[0].numOSD = 5; }},
        {"unterminated text", [](kCAPVideoOutLayout_t& l) { std::memset(l.osd[0].text, 'X', 128); }},
    };
    for (const auto& r : layouts) {
        SCOPED_TRACE(r.name);
        kCAPVideoOutLayout_t l = oneWindow();
        r.change(l);
        EXPECT_EQ(kCAP_VideoOut_SetLayout(0, 0, &l), 11u);
    }
    kCAPVideoOutLayout_t l = oneWindow();
    // The layout is valid, so status 10 comes from the output number. The same layout is accepted
    // on output 0 further down.
    EXPECT_EQ(kCAP_VideoOut_SetLayout(0, 10, &l), 10u);
    kCAPVideoOutParams_t vp{};
    EXPECT_EQ(kCAP_VideoOut_GetParams(0, 10, &vp), 10u);

    // From here on the board decides.
    kCAPVideoOutParams_t before{};
    // Serves twice: it probes whether the board answers display requests, and it keeps the values
    // that the refused parameter sets must leave in place.
    if (kCAP_VideoOut_GetParams(0, 0, &before) != 0)
        GTEST_SKIP() << "waits for the board's display handlers (0x40000-0x40004)";
    kCAPVideoOutCaps_t caps{};
    ASSERT_EQ(kCAP_VideoOut_GetCaps(0, 0, &caps), 0u);
    kCAPBoardCaps_t board{};
    board.size = sizeof board;
    ASSERT_EQ(kCAP_Board_GetCapabilities(0, &board), 0u);
    // Accepting the unchanged layout first ties each later refusal to the one change its row
    // makes.
    ASSERT_EQ(kCAP_VideoOut_SetLayout(0, 0, &l), 0u);
    const std::vector<LayoutRow> boardRows = {
        {"width 71", [](kCAPVideoOutLayout_t& x) { x.windows[0].width = 71; }},
        {"source 4", [](kCAPVideoOutLayout_t& x) { x.windows[0].source = 4; }},
        {"decoder channel", [&](kCAPVideoOutLayout_t& x) {
             x.windows[0].source = kCAPOutputChannel_VideoDecoder;
             // Channels count from zero, so the number of decoders is the first channel past the
             // end: with 4 decoders, 0 to 3 exist and 4 is refused.
             x.windows[0].channel = board.videoDecoders;
         }},
        // (eight inputs: the channel past the last is still a processor-local number)
        {"input channel", [&](kCAPVideoOutLayout_t& x) { x.windows[0].channel = board.videoInputs; }},
        {"font 3", [](kCAPVideoOutLayout_t& x) { x.osd[0].fontSize = 3; }},
        {"font 101", [](kCAPVideoOutLayout_t& x) { x.windows[0].osd[0].fontSize = 101; }},
        {"more windows than the output takes", [&](kCAPVideoOutLayout_t& x) {
             // One more than the output's limit. With a limit of 16 this gives 17 windows, and the
             // loop copies window 0 into entries 1 to 16, so each window is valid by itself and
             // only the count is wrong.
             x.numWindows = caps.word8 + 1;
             for (uint32_t i = 1; i < x.numWindows; ++i)
                 x.windows[i] = x.windows[0];
         }},
    };
    for (const auto& r : boardRows) {
        SCOPED_TRACE(r.name);
        kCAPVideoOutLayout_t bad = oneWindow();
        r.change(bad);
        EXPECT_EQ(kCAP_VideoOut_SetLayout(0, 0, &bad), 11u);
    }
    kCAPVideoOutLayout_t wide = oneWindow();
    // The accepted neighbour of the refused width 71, which pins the limit from both sides.
    wide.windows[0].width = 72;
    EXPECT_EQ(kCAP_VideoOut_SetLayout(0, 0, &wide), 0u) << "width 72";

    const kCAPVideoOutParams_t badParams[] = {
        {kCAPVideoOutFormat_EDID, 720, 576, false},
        {kCAPVideoOutFormat_Analog | kCAPVideoOutFormat_1080p60, 720, 576, false},
    };
    for (const auto& p : badParams) {
        EXPECT_EQ(kCAP_VideoOut_SetParams(0, 0, &p), 11u) << p.vstd;
        kCAPVideoOutParams_t now{};
        ASSERT_EQ(kCAP_VideoOut_GetParams(0, 0, &now), 0u);
        EXPECT_EQ(now.vstd, before.vstd);
        EXPECT_EQ(now.width, before.width);
        EXPECT_EQ(now.height, before.height);
        EXPECT_EQ(now.colorbars, before.colorbars);
    }
}

// Frames dropped at the board's encoder make the library ask its decoders to shed input.
TEST_F(DecodeDisplay, DropsAtTheEncoderCoreThrottleTheDecoders)
{
    ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=1", 1);
    // The core settings are already in the environment at this point, before the simulator starts;
    // TearDown removes them again for the next test.
    start("8008");
    ASSERT_EQ(kCAP_System_SetCallback(&ignore, nullptr), 0u);
    ASSERT_EQ(kCAP_VideoEncoder_Start(0, kCAPStreamId_t{2, 0}, true), 0u);
    kCAPCounter_t c{};
    // One deadline for both waits below: if the first key frame takes 10 s, at most 20 s remain
    // for the drops, less the time inject() takes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A failing counter call only means another try here. If time runs out, the count is still
    // zero and the assertion below reports it.
    while (std::chrono::steady_clock::now() < end && (kCAP_Utility_GetVideoCounter(0, 2, 0, &c) != 0 || c.keyFrames == 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(c.keyFrames, 0u) << "no frame of channel 2";
    // The last two numbers match the channel started above and the 100 drops awaited below.
    ASSERT_TRUE(inject(root_.path() + "/boards/kcap0.0", "video", "enc_drop=0x10000021:2:100"));
    // Unlike in the first wait, a failing counter call ends this loop, and the check below judges
    // the last count read.
    while (std::chrono::steady_clock::now() < end && kCAP_Utility_GetVideoCounter(0, 2, 0, &c) == 0 &&
           c.droppedFrames < 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(c.droppedFrames, 100u);
    // The monitor's next passes see the drops (the log is complete once the library closed).
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(kCAP_System_Close(), 0u);
    const std::string log = kcap::test::sdkLogs();
    // Only the presence of the line is required; its rate is printed, not compared.
    const size_t at = log.find("DECTHROTTLE: sysDropRate=");
    ASSERT_NE(at, std::string::npos);
    std::printf("%s\n", log.substr(at, log.find('\n', at) - at).c_str());
}
