// The capture and encoder requests of a host over kcapsim, answered by the
// real board program on its emulated cores: each status, and on a refusal
// every stored record reads back as it was.
#include "kcap/Channel.h"
#include "kcap/KcapDevice.h"
#include "kcap/Message.h"
#include "kcap/Payloads.h"
#include "kcapsim_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace kcap;
using namespace kcap::message;

namespace {

constexpr uint32_t kReadyMs = 60000;
constexpr uint32_t kReplyMs = 20000;
constexpr uint32_t kHeader = 76;

// What a request leaves behind: the records a refused request must not change.
struct Stored {
    std::vector<std::string> records;
    bool operator==(const Stored& o) const { return records == o.records; }
};

class MediaRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        ::setenv("console_level", "3", 1);
        sim_ = std::make_unique<test::Kcapsim>(root_.path());
        ASSERT_TRUE(sim_->start({"--board", "8008", "--board-programs"})) << sim_->output();
        std::vector<std::string> paths;
        EnumerateDeviceInterfaces(paths);
        ASSERT_EQ(paths.size(), 1u);
        ASSERT_EQ(host_.MapBoardDevice(paths[0]), 0);
        ASSERT_EQ(WaitProcessorState(host_, kReadyMs, 3), 0);
        control_ = std::make_unique<ControlChannel>(&host_, "host");
        ASSERT_TRUE(control_->hasRings());
        ASSERT_EQ(control_->waitAttached(kReadyMs), 0);  // the board program has taken up the control rings
        ASSERT_EQ(request(CMD_SYSTEM_INITIALIZE, PT_NULL, nullptr, 0), 0);
    }
    void TearDown() override
    {
        control_.reset();
        if (sim_)
            sim_->stop();
    }

    // One request; the reply stays in m_.
    int request(uint32_t command, uint32_t type, const void* payload, uint32_t size, uint32_t ch = 0, uint32_t sub = 0)
    {
        std::memset(m_.get(), 0, sizeof(Message_t));
        m_->header.type = type;
        m_->header.size = kHeader + (payload ? size : 1);
        m_->header.command = command;
        m_->header.channel = ch;
        m_->header.subChannel = sub;
        if (payload)
            std::memcpy(m_->payload, payload, size);
        const int r = control_->transact(*m_, kReplyMs);
        return r < 0 ? r : static_cast<int>(m_->header.status);
    }
    template <class T>
    T get(uint32_t command, uint32_t ch = 0, uint32_t sub = 0)
    {
        T out{};
        EXPECT_EQ(request(command, PT_NULL, nullptr, 0, ch, sub), 0) << std::hex << command;
        EXPECT_EQ(m_->header.size, kHeader + sizeof(T)) << std::hex << command;
        std::memcpy(&out, m_->payload, sizeof out);
        return out;
    }
    template <class T>
    static std::string bytes(const T& v)
    {
        return std::string(reinterpret_cast<const char*>(&v), sizeof v);
    }
    Stored snapshot()
    {
        Stored s;
        for (uint32_t sub : {0u, 1u})
            s.records.push_back(bytes(get<MsgVideoEncoderParams_t>(CMD_GET_VIDEO_ENCODER_PARAMS, 0, sub)));
        s.records.push_back(bytes(get<MsgVideoInParams_t>(CMD_GET_VIDEO_IN_PARAMS, 0)));
        s.records.push_back(bytes(get<MsgAnalyticsParams_t>(CMD_GET_ANALYTICS_PARAMS, 0)));
        return s;
    }

    struct Case {
        const char* what;
        std::function<int()> send;
        int status;
    };
    void run(const std::vector<Case>& cases)
    {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const Stored before = snapshot();
            EXPECT_EQ(c.send(), c.status);
            if (c.status == -5) {
                EXPECT_EQ(m_->header.type, uint32_t(PT_NULL));
                EXPECT_EQ(m_->header.size, kHeader + 1);
                EXPECT_TRUE(before == snapshot()) << "a refused request changed a record";
            }
        }
    }

    // The board's own record, edited.
    int enc(std::function<void(MsgVideoEncoderParams_t&)> edit, uint32_t ch = 0, uint32_t sub = 0,
            uint32_t type = PT_VIDEO_ENCODER_PARAMS, int sizeDelta = 0)
    {
        MsgVideoEncoderParams_t p = get<MsgVideoEncoderParams_t>(CMD_GET_VIDEO_ENCODER_PARAMS, 0, 0);
        edit(p);
        return request(CMD_SET_VIDEO_ENCODER_PARAMS, type, &p, sizeof p + sizeDelta, ch, sub);
    }
    int in(std::function<void(MsgVideoInParams_t&)> edit, uint32_t ch = 0, uint32_t type = PT_VIDEO_IN_PARAMS)
    {
        MsgVideoInParams_t p = get<MsgVideoInParams_t>(CMD_GET_VIDEO_IN_PARAMS, 0);
        edit(p);
        return request(CMD_SET_VIDEO_IN_PARAMS, type, &p, sizeof p, ch);
    }
    int an(std::function<void(MsgAnalyticsParams_t&)> edit, uint32_t ch = 0, uint32_t type = PT_ANALYTICS_PARAMS)
    {
        MsgAnalyticsParams_t p = get<MsgAnalyticsParams_t>(CMD_GET_ANALYTICS_PARAMS, 0);
        edit(p);
        return request(CMD_SET_ANALYTICS_PARAMS, type, &p, sizeof p, ch);
    }
    int reg(uint32_t command, uint32_t page, uint32_t r, uint32_t chip = 0, uint32_t val = 0)
    {
        const MsgTw2868Register_t p{page, r, val};
        return request(command, PT_TW2868_REGISTER, &p, sizeof p, chip);
    }
    int enable(uint32_t ch, uint32_t sub, uint32_t type = PT_ENABLE_CHANNEL)
    {
        const MsgEnableChannel_t p{1};
        return request(CMD_SET_VIDEO_ENCODER_ENABLE, type, &p, sizeof p, ch, sub);
    }

    test::TempRoot root_;
    std::unique_ptr<test::Kcapsim> sim_;
    KcapDevice host_;
    std::unique_ptr<ControlChannel> control_;
    std::unique_ptr<Message_t> m_ = std::make_unique<Message_t>();
};

TEST_F(MediaRequests, StatusesOnAnEightInputBoardAndNothingChangesOnARefusal)
{
    run({
        {"bitrate 29999", [&] { return enc([](auto& p) { p.bitrate = 29999; }); }, -5},
        {"bitrate 30000", [&] { return enc([](auto& p) { p.bitrate = 30000; }); }, 0},
        {"bitrate 4000000", [&] { return enc([](auto& p) { p.bitrate = 4000000; }); }, 0},
        {"bitrate 4000001", [&] { return enc([](auto& p) { p.bitrate = 4000001; }); }, -5},
        {"frame rate 0", [&] { return enc([](auto& p) { p.frameRate = 0; }); }, -5},
        {"frame rate 31", [&] { return enc([](auto& p) { p.frameRate = 31; }); }, -5},
        {"gop 0", [&] { return enc([](auto& p) { p.gopSize = 0; }); }, -5},
        {"gop 301", [&] { return enc([](auto& p) { p.gopSize = 301; }); }, -5},
        {"quality 0", [&] { return enc([](auto& p) { p.quality = 0; }); }, -5},
        {"quality 11", [&] { return enc([](auto& p) { p.quality = 11; }); }, -5},
        {"rate control 3", [&] { return enc([](auto& p) { p.rateControl = 3; }); }, -5},
        {"resolution 6 (two bits)", [&] { return enc([](auto& p) { p.resolution = 6; }); }, -5},
        {"resolution 1 (unsupported)", [&] { return enc([](auto& p) { p.resolution = 1; }); }, -5},
        {"codec 8 (outside the caps)", [&] { return enc([](auto& p) { p.codec = 8; }); }, -5},
        {"profile 3 (two bits)", [&] { return enc([](auto& p) { p.h264Profile = 3; }); }, -5},
        {"mode 6", [&] { return enc([](auto& p) { p.mode = 6; }); }, -5},
        {"sub channel 2", [&] { return enc([](auto&) {}, 0, 2); }, -5},
        {"channel 8", [&] { return enc([](auto&) {}, 8); }, -5},
        {"channel 7", [&] { return enc([](auto&) {}, 7); }, 0},
        {"enable channel 8", [&] { return enable(8, 0); }, -5},
        {"enable sub channel 2", [&] { return enable(0, 2); }, -5},
        {"gain 101", [&] { return in([](auto& p) { p.gain = 101; }); }, -5},
        {"an OSD item", [&] { return in([](auto& p) { p.osd.numberOsd = 1; p.osd.items[0].fontSize = 12; }); }, -5},
        {"video in channel 8", [&] { return in([](auto&) {}, 8); }, -5},
        {"analytics cell 10", [&] { return an([](auto& p) { p.motionMask[100] = 10; }); }, -5},
        {"analytics tamper 10", [&] { return an([](auto& p) { p.tamperSensitivity = 10; }); }, -5},
        {"analytics channel 8", [&] { return an([](auto&) {}, 8); }, -5},
        {"register page 2", [&] { return reg(CMD_SET_TW2868_REG, 2, 0x10); }, -5},
        {"register 256", [&] { return reg(CMD_GET_TW2868_REG, 0, 256); }, -5},
        {"register chip 1", [&] { return reg(CMD_GET_TW2868_REG, 0, 0x10, 1); }, -5},
        {"register chip 0", [&] { return reg(CMD_GET_TW2868_REG, 0, 0x10, 0); }, 0},
        {"encoder params of a wrong type",
         [&] { return enc([](auto&) {}, 0, 0, PT_VIDEO_IN_PARAMS); }, -5},
        {"encoder params one byte short", [&] { return enc([](auto&) {}, 0, 0, PT_VIDEO_ENCODER_PARAMS, -1); }, -5},
        {"video in as Null", [&] { return request(CMD_SET_VIDEO_IN_PARAMS, PT_NULL, nullptr, 0); }, -5},
        {"analytics of a wrong type", [&] { return an([](auto&) {}, 0, PT_VIDEO_ENCODER_PARAMS); }, -5},
        {"enable of a wrong type", [&] { return enable(0, 0, PT_TW2868_REGISTER); }, -5},
    });
    // The accepted changes were kept.
    EXPECT_EQ(get<MsgVideoEncoderParams_t>(CMD_GET_VIDEO_ENCODER_PARAMS, 0, 0).bitrate, 4000000u);
    EXPECT_EQ(get<MsgVideoEncoderParams_t>(CMD_GET_VIDEO_ENCODER_PARAMS, 7, 0).bitrate, 4000000u);
}

// Decoder and output requests against the board program: each refusal leaves
// the decoder and output records as they were.
TEST_F(MediaRequests, DecoderAndOutputRequestsOnAnEightInputBoard)
{
    constexpr int kStoredWithoutText = 1;
    auto decoderSnapshot = [&] {
        std::vector<std::string> s;
        s.push_back(bytes(get<MsgVideoDecoderParams_t>(CMD_GET_VIDEO_DECODER_PARAMS, 7)));
        s.push_back(bytes(get<MsgEnableChannel_t>(CMD_GET_VIDEO_DECODER_ENABLE, 3)));
        s.push_back(bytes(get<MsgVideoOutParams_t>(CMD_GET_VIDEO_OUT_PARAMS, 0)));
        s.push_back(bytes(get<MsgVideoOutLayout_t>(CMD_GET_VIDEO_OUT_LAYOUT, 0)));
        return s;
    };
    auto dec = [&](MsgVideoDecoderParams_t p, uint32_t ch = 7, uint32_t sub = 0) {
        return request(CMD_SET_VIDEO_DECODER_PARAMS, PT_VIDEO_DECODER_PARAMS, &p, sizeof p, ch, sub);
    };
    auto decEnable = [&](uint32_t ch, uint32_t on) {
        const MsgEnableChannel_t e{on};
        return request(CMD_SET_VIDEO_DECODER_ENABLE, PT_ENABLE_CHANNEL, &e, sizeof e, ch);
    };
    auto base = [] {
        auto l = std::make_unique<MsgVideoOutLayout_t>();
        std::memset(l.get(), 0, sizeof *l);
        l->numWindows = 2;
        l->windows[0] = MsgWindow_t{0, 0, 360, 288, 2, 1, {}};
        l->windows[1] = MsgWindow_t{360, 0, 360, 288, 1, 2, {}};
        l->windows[0].osd.numberOsd = 1;
        l->windows[0].osd.items[0] = MsgOsdItem_t{4, 4, 16, 0xFF0000, {}, 0, 1, {}};
        std::snprintf(l->windows[0].osd.items[0].text, 128, "%s", "CAM {SERIAL}");
        return l;
    };
    auto out = [&](std::function<void(MsgVideoOutLayout_t&)> edit, uint32_t ch = 0, uint32_t sub = 0) {
        auto l = base();
        edit(*l);
        return request(CMD_SET_VIDEO_OUT_LAYOUT, PT_VIDEO_OUT_LAYOUT, l.get(), sizeof *l, ch, sub);
    };
    auto params = [&](MsgVideoOutParams_t p, uint32_t ch = 0) {
        return request(CMD_SET_VIDEO_OUT_PARAMS, PT_VIDEO_OUT_PARAMS, &p, sizeof p, ch);
    };
    const struct {
        const char* what;
        std::function<int()> send;
        int status;
    } cases[] = {
        {"decoder params", [&] { return dec({1, 704, 576, 25}); }, 0},
        {"decoder two codec bits", [&] { return dec({3, 704, 576, 25}); }, -5},
        {"decoder raw", [&] { return dec({4, 704, 576, 25}); }, -5},
        {"decoder 1921 wide", [&] { return dec({1, 1921, 576, 25}); }, -5},
        {"decoder fps 31", [&] { return dec({1, 704, 576, 31}); }, -5},
        {"decoder channel 8 (the extra one)", [&] { return dec({1, 704, 576, 25}, 8); }, -5},
        {"decoder sub channel 1", [&] { return dec({1, 704, 576, 25}, 7, 1); }, -5},
        {"decoder enable", [&] { return decEnable(3, 1); }, 0},
        {"decoder enable channel 8", [&] { return decEnable(8, 1); }, -5},
        // Stored and shown; its text needs the board's framebuffers ("/dev/fb2"):
        // without them the board answers -2 for the text it could not draw.
        {"layout", [&] { return out([](auto&) {}); }, kStoredWithoutText},
        {"layout 33 windows", [&] { return out([](auto& l) { l.numWindows = 33; }); }, -5},
        {"layout 17 windows", [&] { return out([](auto& l) { l.numWindows = 17; }); }, -5},
        {"layout width 71", [&] { return out([](auto& l) { l.windows[1].width = 71; }); }, -5},
        {"layout source 4", [&] { return out([](auto& l) { l.windows[1].source = 4; }); }, -5},
        {"layout decoder channel 8", [&] { return out([](auto& l) { l.windows[1].channel = 8; }); }, -5},
        {"layout input channel 8", [&] { return out([](auto& l) { l.windows[0].channel = 8; }); }, -5},
        {"layout font 3", [&] { return out([](auto& l) { l.windows[0].osd.items[0].fontSize = 3; }); }, -5},
        {"layout font 101", [&] { return out([](auto& l) { l.windows[0].osd.items[0].fontSize = 101; }); }, -5},
        {"layout five window texts", [&] { return out([](auto& l) { l.windows[0].osd.numberOsd = 5; }); }, -5},
        {"layout five global texts", [&] { return out([](auto& l) { l.globalOsd.numberOsd = 5; }); }, -5},
        {"layout unterminated text",
         [&] { return out([](auto& l) { std::memset(l.windows[0].osd.items[0].text, 'a', 128); }); }, -5},
        {"layout output 1 of a one-output board", [&] { return out([](auto&) {}, 1); }, -5},
        {"output params", [&] { return params({1, 720, 576, 0, {}}); }, 0},
        {"output params two formats", [&] { return params({3, 720, 576, 0, {}}); }, -5},
        {"output params unsupported format", [&] { return params({4, 1920, 1080, 0, {}}); }, -5},
        {"output params output 10", [&] { return params({1, 720, 576, 0, {}}, 10); }, -5},
        {"output get with sub channel 100 and channel 3",
         [&] { return request(CMD_GET_VIDEO_OUT_PARAMS, PT_NULL, nullptr, 0, 3, 100); }, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = decoderSnapshot();
        const int r = c.send();
        if (c.status == kStoredWithoutText)
            EXPECT_TRUE(r == 0 || r == -2) << r;
        else
            EXPECT_EQ(r, c.status);
        if (c.status == -5) {
            EXPECT_EQ(m_->header.type, uint32_t(PT_NULL));
            EXPECT_EQ(m_->header.size, kHeader + 1);
            EXPECT_TRUE(before == decoderSnapshot()) << "a refused request changed a record";
        }
    }
    const auto p = get<MsgVideoDecoderParams_t>(CMD_GET_VIDEO_DECODER_PARAMS, 7);
    EXPECT_EQ(p.codec, 1u);
    EXPECT_EQ(p.maxWidth, 704u);
    EXPECT_EQ(get<MsgEnableChannel_t>(CMD_GET_VIDEO_DECODER_ENABLE, 3).enable, 1u);
    EXPECT_EQ(get<MsgVideoOutLayout_t>(CMD_GET_VIDEO_OUT_LAYOUT, 0).numWindows, 2u);
}

// Gain 100 reaches the chip as 511: input 3's low byte in register 0xAE and
// its ninth bit, bit 3 of 0xAA (page 0 of chip 0), read back through the
// board; the board keeps the record it was given.
TEST_F(MediaRequests, GainOfAHundredIsTheChipsFullScale)
{
    MsgVideoInParams_t p = get<MsgVideoInParams_t>(CMD_GET_VIDEO_IN_PARAMS, 3);
    p.gain = 100;
    ASSERT_EQ(request(CMD_SET_VIDEO_IN_PARAMS, PT_VIDEO_IN_PARAMS, &p, sizeof p, 3), 0);
    EXPECT_EQ(bytes(get<MsgVideoInParams_t>(CMD_GET_VIDEO_IN_PARAMS, 3)), bytes(p));
    auto read = [&](uint32_t r) {
        MsgTw2868Register_t out{};
        EXPECT_EQ(reg(CMD_GET_TW2868_REG, 0, r, 0), 0);
        std::memcpy(&out, m_->payload, sizeof out);
        return out.val;
    };
    EXPECT_EQ(read(0xAE), 0xFFu);
    EXPECT_EQ(read(0xAA) & 0x08u, 0x08u);
}

}  // namespace
