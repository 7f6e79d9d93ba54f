// On-screen text and colour bars of the board's video outputs, through the exported C API against
// kcapsim with the real board programs and emulated cores: what the board draws into its graphics
// planes is read back from the displays' snapshot files (the SD output of output 0 is display2,
// output 1's DVO2 output is display1).
#include "display_snapshot.h"
#include "kcap_sdk.h"
#include "kcapsim_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kInitWaitMs = 60000;  // generous: boards boot slowly on a loaded machine
constexpr auto kLongWait = std::chrono::seconds(30);
// Snapshots five times a second; the inputs are captured slowly (their rate does
// not matter here), which keeps a loaded machine from stalling the board.
constexpr const char* kCoresSettings = "capture_time_scale=0.04 display_snapshot_ms=200";

kCAPSystemParams_t params()
{
    kCAPSystemParams_t p{};
    p.videoInStd = kCAPVideoInStandard_PAL;
    p.audioSampleRate = kCAPAudioSamplingRate_8KHz;
    p.temperatureThreshold = 70;
    p.logLevel = kCAPDebugLevel_NORMAL;
    std::snprintf(p.logFileName, sizeof p.logFileName, "%s", "display_text");
    std::snprintf(p.configFile, sizeof p.configFile, "%s", "/nonexistent/kcap.conf");
    p.ipcTimeoutMs = 20000;  // generous: a 2-core machine runs other boards besides
    return p;
}

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// A text item's box: glyphs may rise a quarter of the size above the item's y (a glyph's top sits
// at y + size - its bitmap top) and reach below y + 1.5 x size only by their descenders.
struct Box {
    int x0, y0, x1, y1;  // [x0, x1) x [y0, y1)
    bool holds(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// One display snapshot, read whole, with its pixels by position.
struct Snapshot : kcap::test::DisplaySnapshot {
    Rgb at(int x, int y) const
    {
        const uint8_t* p = rgb.data() + (size_t(y) * width + x) * 3;
        return Rgb{p[0], p[1], p[2]};
    }
    bool red(int x, int y) const
    {
        const Rgb c = at(x, y);
        return c.r >= 200 && c.g <= 80 && c.b <= 80;
    }
};

Snapshot readSnapshot(const std::string& path)
{
    Snapshot s;
    static_cast<kcap::test::DisplaySnapshot&>(s) = kcap::test::readDisplaySnapshot(path);
    return s;
}

void ignore(kCAPCallbackInfo_t*) {}

kCAPTextItem_t item(uint32_t x, uint32_t y, uint32_t size, uint32_t colour, const char* text)
{
    kCAPTextItem_t t{};
    t.x = x;
    t.y = y;
    t.fontSize = size;
    t.color = colour;
    std::snprintf(t.text, sizeof t.text, "%s", text);
    return t;
}

// The 400-pixel white line of the information screen at (75, 185), exactly.
bool infoLine(const Snapshot& s)
{
    const Rgb white{255, 255, 255};
    for (int x = 75; x < 475; ++x)
        if (!(s.at(x, 185) == white))
            return false;
    return !(s.at(74, 185) == white) && !(s.at(475, 185) == white) && !(s.at(300, 184) == white) &&
           !(s.at(300, 186) == white);
}

// Eight colour bars across the picture.
bool colourBars(const Snapshot& s)
{
    const Rgb bars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                         {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    for (int i = 0; i < 8; ++i)
        for (int y : {0, s.height / 2, s.height - 1})
            if (!(s.at((2 * i + 1) * s.width / 16, y) == bars[i]))
                return false;
    return true;
}

class DisplayText : public ::testing::Test {
protected:
    void start(const std::string& model)
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        ::setenv("KCAP_CORES_SETTINGS", kCoresSettings, 1);
        ASSERT_EQ(::chdir(root_.path().c_str()), 0);
        sim_ = std::make_unique<kcap::test::Kcapsim>(root_.path());
        ASSERT_TRUE(sim_->start({"--board-programs", "--board", model})) << sim_->output();
        const kCAPSystemParams_t p = params();
        ASSERT_EQ(kCAP_System_Init(&p, kInitWaitMs), 0u);
        if (const uint32_t status = kCAP_Board_GetInitStatus(0); status != 0) {
            kCAP_System_Close();  // writes the log out
            FAIL() << "board start-up status " << status << "\n" << kcap::test::sdkLogs();
        }
        ASSERT_EQ(kCAP_System_SetCallback(&ignore, nullptr), 0u);
    }
    void TearDown() override
    {
        kCAP_System_Close();
        if (sim_)
            sim_->stop();
        ::unsetenv("KCAP_CORES_SETTINGS");
        if (::chdir("/") != 0)
            ADD_FAILURE() << "chdir";
    }

    std::string display(int n) const
    {
        return root_.path() + "/boards/kcap0.0/var/run/display/display" + std::to_string(n) + ".ppm";
    }

    // The next snapshot of display n after the one with sequence seq.
    Snapshot after(int n, uint64_t seq)
    {
        const auto end = std::chrono::steady_clock::now() + kLongWait;
        while (std::chrono::steady_clock::now() < end) {
            Snapshot s = readSnapshot(display(n));
            if (s.ok() && s.sequence > seq)
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Snapshot{};
    }

    // A snapshot of display n taken wholly after the call.
    Snapshot fresh(int n) { return after(n, after(n, after(n, 0).sequence).sequence); }

    // The first snapshot of display n for which done holds.
    Snapshot until(int n, const std::function<bool(const Snapshot&)>& done)
    {
        const auto end = std::chrono::steady_clock::now() + kLongWait;
        Snapshot s = after(n, 0);
        while (s.ok() && !done(s) && std::chrono::steady_clock::now() < end)
            s = after(n, s.sequence);
        return s.ok() && done(s) ? s : Snapshot{};
    }

    kcap::test::TempRoot root_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
};

// Output 0 (the SD display): the information screen while the output has neither windows nor
// texts; a window's red "CAM {SERIAL}" only inside its text box, clipped at the window's edge;
// one global "{TIME}": between snapshots a second apart only its box changes; colour bars on and
// off.
TEST_F(DisplayText, TextOnTheSdOutput)
{
    start("8008");
    // The default layout: the information screen.
    Snapshot s = until(2, infoLine);
    ASSERT_TRUE(s.ok()) << "no information screen on display2";

    // A window of capture channel 2 whose text starts 60 pixels into its 120-pixel width, and a
    // window of channel 3 beside it.
    kCAPVideoOutLayout_t l{};
    l.numWindows = 2;
    l.windows[0] = {0, 0, 120, 288, 2, kCAPOutputChannel_VideoInput, 1, {}};
    l.windows[0].osd[0] = item(60, 8, 24, 0xFF0000, "CAM {SERIAL}");
    l.windows[1] = {120, 0, 360, 288, 3, kCAPOutputChannel_VideoInput, 0, {}};
    ASSERT_EQ(kCAP_VideoOut_SetLayout(0, 0, &l), 0u);
    const Box text{58, 8 - 24 / 4, 120, 8 + 24 * 3 / 2 + 8};
    s = until(2, [](const Snapshot& x) { return x.red(110, 20) || x.red(115, 25) || !infoLine(x); });
    ASSERT_TRUE(s.ok());
    for (int i = 0; i < 3; ++i) {
        s = fresh(2);
        ASSERT_TRUE(s.ok());
        EXPECT_FALSE(infoLine(s));
        int inside = 0, outside = 0, nearEdge = 0;
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x)
                if (s.red(x, y)) {
                    text.holds(x, y) ? ++inside : ++outside;
                    nearEdge += x >= 110 && x < 120;
                }
        EXPECT_GT(inside, 50) << "the text is drawn";
        EXPECT_GT(nearEdge, 0) << "the text runs up to the window's edge";
        EXPECT_EQ(outside, 0) << "red only in the text's box, cut at the window";
    }

    // No windows, one global "{TIME}": only its box changes between snapshots a second apart.
    l = kCAPVideoOutLayout_t{};
    l.numOSD = 1;
    l.osd[0] = item(75, 300, 24, 0xFFFFFF, "{TIME}");
    ASSERT_EQ(kCAP_VideoOut_SetLayout(0, 0, &l), 0u);
    const Box time{73, 300 - 24 / 4, 75 + 300, 300 + 24 * 3 / 2 + 8};
    s = until(2, [&](const Snapshot& x) {
        for (int y = time.y0; y < time.y1; ++y)
            for (int xx = time.x0; xx < time.x1; ++xx)
                if (x.at(xx, y).r > 200 && x.at(xx, y).g > 200)
                    return !infoLine(x);
        return false;
    });
    ASSERT_TRUE(s.ok()) << "no time drawn";
    int changedPairs = 0;
    for (int i = 0; i < 3; ++i) {
        const Snapshot a = fresh(2);
        Snapshot b = after(2, a.sequence);
        while (b.ok() && b.timeMs < a.timeMs + 1500)
            b = after(2, b.sequence);
        ASSERT_TRUE(a.ok() && b.ok());
        ASSERT_EQ(a.width, b.width);
        ASSERT_EQ(a.height, b.height);
        int inside = 0, outside = 0;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
                if (!(a.at(x, y) == b.at(x, y)))
                    time.holds(x, y) ? ++inside : ++outside;
        EXPECT_EQ(outside, 0) << "nothing but the time changes";
        changedPairs += inside > 0;
        EXPECT_FALSE(infoLine(b));
    }
    EXPECT_GE(changedPairs, 2) << "the time moves on between snapshots a second apart";

    // Without the item the information screen is back.
    l.numOSD = 0;
    ASSERT_EQ(kCAP_VideoOut_SetLayout(0, 0, &l), 0u);
    EXPECT_TRUE(until(2, infoLine).ok());

    // Colour bars on output 0: the SD picture; off again: the information screen.
    kCAPVideoOutParams_t p{};
    ASSERT_EQ(kCAP_VideoOut_GetParams(0, 0, &p), 0u);
    p.colorbars = true;
    ASSERT_EQ(kCAP_VideoOut_SetParams(0, 0, &p), 0u);
    s = until(2, colourBars);
    ASSERT_TRUE(s.ok()) << "no colour bars on display2";
    EXPECT_TRUE(colourBars(fresh(2)));
    p.colorbars = false;
    ASSERT_EQ(kCAP_VideoOut_SetParams(0, 0, &p), 0u);
    EXPECT_TRUE(until(2, infoLine).ok());
    EXPECT_FALSE(colourBars(fresh(2)));
}

// The two-output board: output 1's text appears on display1 (graphics plane 1 routed to DVO2) and
// not on output 0's display2; output 1's colour bars set register 0x42 of video decoder chip 0 to
// 0x98 and back to 0x90.
TEST_F(DisplayText, SecondOutputOfTheTwoOutputBoard)
{
    start("8008,identity=8016");
    kCAPVideoOutLayout_t l{};
    l.numOSD = 1;
    l.osd[0] = item(40, 40, 32, 0xFF0000, "{SERIAL}");
    ASSERT_EQ(kCAP_VideoOut_SetLayout(0, 1, &l), 0u);
    const Box text{38, 40 - 32 / 4, 720, 40 + 32 * 3 / 2 + 8};
    const auto redInText = [&](const Snapshot& x) {
        for (int y = text.y0; y < text.y1 && y < x.height; ++y)
            for (int xx = text.x0; xx < text.x1 && xx < x.width; ++xx)
                if (x.red(xx, y))
                    return true;
        return false;
    };
    Snapshot s = until(1, redInText);
    ASSERT_TRUE(s.ok()) << "output 1's text not on display1";
    int outside = 0;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            outside += s.red(x, y) && !text.holds(x, y);
    EXPECT_EQ(outside, 0);
    const Snapshot sd = fresh(2);
    ASSERT_TRUE(sd.ok());
    EXPECT_FALSE(redInText(sd)) << "output 0 shows its own plane";
    EXPECT_TRUE(infoLine(sd));

    kCAPVideoOutParams_t p{};
    ASSERT_EQ(kCAP_VideoOut_GetParams(0, 1, &p), 0u);
    for (bool on : {true, false, true, false}) {
        SCOPED_TRACE(on);
        p.colorbars = on;
        ASSERT_EQ(kCAP_VideoOut_SetParams(0, 1, &p), 0u);
        uint32_t v = 0;
        ASSERT_EQ(kCAP_VideoHw_RawRegisterRead(0, 0, 0, 0x42, &v), 0u);
        EXPECT_EQ(v, on ? 0x98u : 0x90u);
        kCAPVideoOutParams_t now{};
        ASSERT_EQ(kCAP_VideoOut_GetParams(0, 1, &now), 0u);
        EXPECT_EQ(now.colorbars, on);
    }
    EXPECT_FALSE(colourBars(fresh(2))) << "output 1's bars are not the SD encoder's";
}

}  // namespace
