// The capture and encoder requests of a host over kcapsim, answered by the
// real board program on its emulated cores: each status, and on a refusal
// every stored record reads back as it was.
#include "kcap/Channel.h"
#include "kcap/KcapDevice.h"
#include "kcap/Message.h"
#include "kcap/Payloads.h"
#include "kcapsim_harness.h"

#include <gtest/gtest.h>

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
