// The media subsystems through the control task's dispatch, against a media
// interface that records what reaches the framework; the stream-in task's
// messages through a channel that keeps every gather list.
#include "board_context.h"
#include "clock.h"
#include "control_task.h"
#include "media_subsystems.h"
#include "message_text.h"
#include "stream_in_task.h"
#include "subsystem_manager.h"

#include "control_requests.h"
#include "fake_media.h"

#include "boardmodels/models.h"
#include "boardsys/sys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace kcap;
using namespace kcap::message;
using boardtest::requestSize;

namespace {

// Builds a whole board in a temporary directory for each test, sends request messages through the
// control task's dispatch and compares statuses, stored records and the calls that reached the
// recording media interface. Board is the base fixture; Requests runs tables of single requests on
// it, and EightInputs does so for a smaller model. StreamIn adds a stream-in task with two
// recording channels, so pictures, bitstreams and events are checked as the bytes sent. Tests that
// compare exact call lists first use start(), which starts the chain and clears the calls this
// made. The control task has to go before the directory and the media interface it uses.
class Board : public ::testing::Test, protected boardtest::ControlRequests {
protected:
    void setUpBoard(uint16_t model)
    {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/boardmedia-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        boardmodels::BoardFiles files;
        files.model = model;
        // The board files have to be in place before the root is set and the task is created, as
        // both work on this directory from then on.
        ASSERT_EQ(boardmodels::layoutBoardRoot(root_, files), 0);
        boardsys::setRoot(root_);
        // The board root's sound devices, as kcapapp is given them.
        ::setenv("ALSA_CONFIG_PATH", (root_ + "/etc/asound.conf").c_str(), 1);
        ::setenv("console_level", "0", 1);
        ::unsetenv("bios");
        boardmodels::installWatchdog([] {});
        boardmodels::installGpio();
        // Sixteen PAL cameras are present before the task is created; a test that needs other
        // inputs changes them afterwards.
        media_.setInputs(16, 288);
        // Created last, so that its constructor already finds the root, the environment, the board
        // parts and the inputs.
        task_ = std::make_unique<ControlTask>();
    }
    // A derived fixture overrides this to run on another board model; SetUp passes the result on.
    virtual uint16_t model() const { return 0x8016; }
    void SetUp() override { setUpBoard(model()); }
    void TearDown() override
    {
        // The task goes while its files and the media interface still exist. Member order gives
        // the same protection, since task_ is declared last and so destroyed first.
        task_.reset();
        std::filesystem::remove_all(root_);
    }

    // The header's size is also passed as the received length, so a test that shortens header.size
    // shortens the message as a whole.
    int dispatch(ControlMessage& m) { return task_->dispatch(m, static_cast<int>(m.header.size)); }
    template <typename P>
    P get(uint32_t command, uint32_t channel = 0, uint32_t sub = 0)
    {
        // The request has no payload; dispatch writes the reply into the same message, and the
        // record is then copied out of its payload.
        auto m = null(command, channel, sub);
        // A failed request is reported here but does not stop the helper, so the returned record
        // means nothing in that case.
        EXPECT_GE(dispatch(*m), 0);
        P p;
        std::memcpy(&p, m->payload, sizeof p);
        return p;
    }
    void start()
    {
        // An ASSERT in a helper leaves only the helper; the test goes on and then fails in its own
        // checks.
        ASSERT_EQ(dispatch(*null(CMD_SYSTEM_START)), 0);
        // Drops the calls made by the start, so a test's list begins with its own first request.
        media_.clear();
    }
    mfw::SubSystemManager& manager() { return task_->manager(); }

    static MsgVideoEncoderParams_t mainParams()
    {
        // A valid main stream record: H.264 (codec 2), 25 frames a second, resolution 4 for 4CIF,
        // GOP 25 and 3000000 bits a second. Tests change one field at a time from here.
        return MsgVideoEncoderParams_t{2, 25, 4, 1, 8, 25, 3000000, 0, 0};
    }

    std::string root_;
    fake::Media media_;
    std::unique_ptr<ControlTask> task_;
};

// The stored records of every media command, to see that a refusal changed nothing.
struct Stored {
    // Two entries per channel, main before sub, so channel 3's sub stream is entry 7; enable uses
    // the same order.
    std::vector<MsgVideoEncoderParams_t> enc;
    std::vector<uint32_t> enable;
    std::vector<MsgVideoInParams_t> in;
    std::vector<MsgAnalyticsParams_t> analytics;
};

Stored snapshot(mfw::SubSystemManager& m)
{
    Stored s;
    // The count comes from the board in use, so on an eight-input model channels 0 to 7 are read.
    const uint32_t n = BoardContext::instance().capabilities().board.videoInCount;
    for (uint32_t ch = 0; ch < n; ++ch) {
        // Main and sub stream only; the extra stream at index 32 is not part of the comparison.
        for (uint32_t sub = 0; sub < 2; ++sub) {
            // Blank before the read, so a getter that fails leaves zeros to compare and not
            // leftovers.
            MsgVideoEncoderParams_t p{};
            m.videoEncoder().getParams(ch, sub, p);
            s.enc.push_back(p);
            MsgEnableChannel_t e{};
            m.videoEncoder().getEnable(ch, sub, e);
            s.enable.push_back(e.enable);
        }
        MsgVideoInParams_t v{};
        m.capture().getVideoInParams(ch, 0, v);
        s.in.push_back(v);
        MsgAnalyticsParams_t a{};
        m.capture().getAnalyticsParams(ch, 0, a);
        s.analytics.push_back(a);
    }
    return s;
}

bool same(const Stored& a, const Stored& b)
{
    // Compares raw bytes, so every field counts without being named here. The size check comes
    // first because memcmp reads as many bytes as x holds.
    auto eq = [](const auto& x, const auto& y) {
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof x[0]) == 0;
    };
    return eq(a.enc, b.enc) && a.enable == b.enable && eq(a.in, b.in) && eq(a.analytics, b.analytics);
}

// The message is built by a function because dispatch turns it into the reply, and the fixture's
// helpers can be used only while the test runs.
struct Case {
    const char* what;
    std::function<std::unique_ptr<ControlMessage>()> make;
    int status;
};

}  // namespace

// Each request of the table on a running board: its status, and on -5
// neither a stored record nor the framework saw anything.
class Requests : public Board {
protected:
    void run(const std::vector<Case>& cases)
    {
        for (const auto& c : cases) {
            // Taken anew for each case, since accepted cases change the stored records and those
            // changes stay for the cases after them.
            const Stored before = snapshot(manager());
            // Cleared after the snapshot, so the list covers the request alone.
            media_.clear();
            auto m = c.make();
            // The status is given twice, as the return value and in the reply header, and both
            // must agree.
            EXPECT_EQ(dispatch(*m), c.status) << c.what;
            EXPECT_EQ(m->header.status, c.status) << c.what;
            if (c.status == -5) {
                // A refused request comes back as a Null message of the fixed size, without the
                // payload it arrived with.
                EXPECT_EQ(m->header.type, uint32_t(PT_NULL)) << c.what;
                EXPECT_EQ(m->header.size, ControlTask::kNullSize) << c.what;
                EXPECT_TRUE(same(before, snapshot(manager()))) << c.what;
                // Checked after the second snapshot, so this also shows that reading the stored
                // records does not call the framework.
                EXPECT_TRUE(media_.calls().empty()) << c.what;
            }
        }
    }
    std::unique_ptr<ControlMessage> enc(std::function<void(MsgVideoEncoderParams_t&)> edit, uint32_t ch = 0,
                                        uint32_t sub = 0)
    {
        // Starts from a valid record, so a refusal can be traced to the one field the edit
        // changed.
        MsgVideoEncoderParams_t p = mainParams();
        edit(p);
        return record(CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, p, ch, sub);
    }
    std::unique_ptr<ControlMessage> in(std::function<void(MsgVideoInParams_t&)> edit, uint32_t ch = 0)
    {
        // Starts from the defaults of the capture code, again so that only the edited field is in
        // question.
        MsgVideoInParams_t p = mfw::Capture::defaultVideoIn();
        edit(p);
        return record(CMD_SET_VIDEO_IN_PARAMS, PT_VIDEO_IN_PARAMS, p, ch);
    }
    std::unique_ptr<ControlMessage> an(std::function<void(MsgAnalyticsParams_t&)> edit, uint32_t ch = 0)
    {
        // Starts from zeros: every motion cell and the tamper sensitivity stay 0 unless the edit
        // sets them.
        MsgAnalyticsParams_t p{};
        edit(p);
        return record(CMD_SET_ANALYTICS_PARAMS, PT_ANALYTICS_PARAMS, p, ch);
    }
    std::unique_ptr<ControlMessage> reg(uint32_t command, uint32_t page, uint32_t r, uint32_t chip = 0, uint32_t sub = 0)
    {
        // The chip number travels in the header's channel field. The value 0x33 matters for writes
        // only.
        return record(command, PT_TW2868_REGISTER, MsgTw2868Register_t{page, r, 0x33}, chip, sub);
    }
};

TEST_F(Requests, StatusesOnASixteenInputBoard)
{
    // The chain runs, so an accepted change really goes to the framework, and a refusal can be
    // told by the empty call list.
    start();
    // Rows stand on both sides of a limit: bit rates 30000 and 4000000 pass, 29999 and 4000001 do
    // not. Codec, profile and resolution are bit values of which exactly one supported bit may be
    // set, so resolution 6, which is 2 and 4 together, is refused although it combines supported
    // bits. Sixteen inputs mean two decoder chips, so chip 1 passes and chip 2 does not. The last
    // rows break the envelope: wrong type, wrong size, or a payload where none belongs.
    run({
        {"bitrate 29999", [&] { return enc([](auto& p) { p.bitrate = 29999; }); }, -5},
        {"bitrate 30000", [&] { return enc([](auto& p) { p.bitrate = 30000; }); }, 0},
        {"bitrate 4000000", [&] { return enc([](auto& p) { p.bitrate = 4000000; }); }, 0},
        {"bitrate 4000001", [&] { return enc([](auto& p) { p.bitrate = 4000001; }); }, -5},
        {"frame rate 0", [&] { return enc([](auto& p) { p.frameRate = 0; }); }, -5},
        {"frame rate 31", [&] { return enc([](auto& p) { p.frameRate = 31; }); }, -5},
        {"gop 0", [&] { return enc([](auto& p) { p.gopSize = 0; }); }, -5},
        {"gop 301", [&] { return enc([](auto& p) { p.gopSize = 301; }); }, -5},
        {"gop 300", [&] { return enc([](auto& p) { p.gopSize = 300; }); }, 0},
        {"quality 0", [&] { return enc([](auto& p) { p.quality = 0; }); }, -5},
        {"quality 11", [&] { return enc([](auto& p) { p.quality = 11; }); }, -5},
        {"rate control 3", [&] { return enc([](auto& p) { p.rateControl = 3; }); }, -5},
        {"rate control 0", [&] { return enc([](auto& p) { p.rateControl = 0; }); }, -5},
        {"resolution 6 (two supported bits)", [&] { return enc([](auto& p) { p.resolution = 6; }); }, -5},
        {"resolution 1 (unsupported)", [&] { return enc([](auto& p) { p.resolution = 1; }); }, -5},
        {"resolution 32 (unsupported)", [&] { return enc([](auto& p) { p.resolution = 32; }); }, -5},
        {"codec 8 (outside the caps)", [&] { return enc([](auto& p) { p.codec = 8; }); }, -5},
        {"codec 3 (two bits)", [&] { return enc([](auto& p) { p.codec = 3; }); }, -5},
        {"profile 3 (two bits)", [&] { return enc([](auto& p) { p.h264Profile = 3; }); }, -5},
        {"profile 4 (outside the caps)", [&] { return enc([](auto& p) { p.h264Profile = 4; }); }, -5},
        {"profile 8", [&] { return enc([](auto& p) { p.h264Profile = 8; }); }, 0},
        {"mode 6", [&] { return enc([](auto& p) { p.mode = 6; }); }, -5},
        {"mode 5", [&] { return enc([](auto& p) { p.mode = 5; }); }, 0},
        {"sub channel 2", [&] { return enc([](auto&) {}, 0, 2); }, -5},
        {"channel 16", [&] { return enc([](auto&) {}, 16); }, -5},
        {"enable sub channel 2",
         [&] { return record(CMD_SET_VIDEO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{1}, 0, 2); }, -5},
        {"gain 101", [&] { return in([](auto& p) { p.gain = 101; }); }, -5},
        {"hue 101", [&] { return in([](auto& p) { p.hue = 101; }); }, -5},
        {"gain 100", [&] { return in([](auto& p) { p.gain = 100; }); }, 0},
        {"an OSD item", [&] { return in([](auto& p) { p.osd.numberOsd = 1; p.osd.items[0].fontSize = 12; }); }, -5},
        {"video in sub channel 1", [&] { return in([](auto&) {}); }, 0},
        {"analytics cell 10", [&] { return an([](auto& p) { p.motionMask[100] = 10; }); }, -5},
        {"analytics tamper 10", [&] { return an([](auto& p) { p.tamperSensitivity = 10; }); }, -5},
        {"analytics cell 9, tamper 9", [&] { return an([](auto& p) { p.motionMask[100] = 9; p.tamperSensitivity = 9; }); }, 0},
        {"register page 2", [&] { return reg(CMD_SET_TW2868_REG, 2, 0x10); }, -5},
        {"register 256", [&] { return reg(CMD_GET_TW2868_REG, 0, 256); }, -5},
        {"register chip 2", [&] { return reg(CMD_GET_TW2868_REG, 0, 0x10, 2); }, -5},
        {"register sub 1", [&] { return reg(CMD_SET_TW2868_REG, 0, 0x10, 0, 1); }, -5},
        {"register chip 1", [&] { return reg(CMD_GET_TW2868_REG, 1, 0x10, 1); }, 0},
        {"encoder params of a wrong type",
         [&] { auto m = enc([](auto&) {}); m->header.type = PT_VIDEO_IN_PARAMS; return m; }, -5},
        {"encoder params one byte short",
         [&] { auto m = enc([](auto&) {}); m->header.size -= 1; return m; }, -5},
        {"video in as Null", [&] { return null(CMD_SET_VIDEO_IN_PARAMS); }, -5},
        {"analytics with a wrong type",
         [&] { auto m = an([](auto&) {}); m->header.type = PT_VIDEO_ENCODER_PARAMS; return m; }, -5},
        {"register with a wrong size", [&] { return request(CMD_SET_TW2868_REG, PT_TW2868_REGISTER, requestSize(8)); }, -5},
        {"enable with a wrong type",
         [&] { return record(CMD_SET_VIDEO_ENCODER_ENABLE, PT_TW2868_REGISTER, MsgEnableChannel_t{1}); }, -5},
        {"get encoder params with a payload",
         [&] { return record(CMD_GET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, mainParams()); }, -5},
        {"report status sub 1", [&] { return null(CMD_REPORT_SYSTEM_STATUS, 0, 1); }, -5},
    });
}

// Runs the request tables on a model with eight inputs and therefore a single decoder chip.
class EightInputs : public Requests {
protected:
    uint16_t model() const override { return 0x8008; }
};

TEST_F(EightInputs, ChannelEightAndChipOneAreRefused)
{
    start();
    // The same requests that pass on sixteen inputs now stop at channel 7 and chip 0, so the
    // limits follow the board and are not fixed numbers.
    run({
        {"encoder channel 8", [&] { return enc([](auto&) {}, 8); }, -5},
        {"encoder channel 7", [&] { return enc([](auto&) {}, 7); }, 0},
        {"enable channel 8",
         [&] { return record(CMD_SET_VIDEO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{1}, 8); }, -5},
        {"video in channel 8", [&] { return in([](auto&) {}, 8); }, -5},
        {"analytics channel 8", [&] { return an([](auto&) {}, 8); }, -5},
        {"register chip 1", [&] { return reg(CMD_GET_TW2868_REG, 0, 0x10, 1); }, -5},
        {"register chip 0", [&] { return reg(CMD_GET_TW2868_REG, 0, 0x10, 0); }, 0},
    });
}

// What a valid change sends, and what is read back.
TEST_F(Board, VideoInParamsReachTheChipAndTheCaptureLink)
{
    start();
    MsgVideoInParams_t p = mfw::Capture::defaultVideoIn();
    // Gain and hue at the top and contrast at the bottom of their ranges, so the scaled values
    // show both ends; gain 100 must arrive as 511.
    p.gain = 100;
    p.hue = 100;
    p.contrast = 0;
    // Masks are converted for the capture link: left 10 becomes 18, and top 20 and height 50 are
    // halved to 10 and 25.
    p.masks[0] = MsgRect_t{10, 20, 100, 50};
    p.masks[1] = MsgRect_t{0, 0, 0, 50};  // inactive
    ASSERT_EQ(dispatch(*record(CMD_SET_VIDEO_IN_PARAMS, PT_VIDEO_IN_PARAMS, p, 11)), 0);
    // Input 11 is input 3 of chip 1, as each chip serves eight. The picture controls and the masks
    // go to the capture link by channel, the gain goes to the chip by its own input number.
    EXPECT_EQ(media_.calls(), (std::vector<std::string>{"capSetChnParam 11 19 0,130,112,255,15", "capSetChnParam 11 17",
                                                         "capDeviceControl 1 gain input=3 gain=511 agc=1"}));
    const auto& d = manager().capture().config().channel[11];
    // The second mask has a width of 0, so it is neither counted nor enabled although its height
    // is set.
    EXPECT_EQ(d.maskCount, 1u);
    EXPECT_EQ(d.masks[0].left, 18u);
    EXPECT_EQ(d.masks[0].top, 10u);
    EXPECT_EQ(d.masks[0].height, 25u);
    EXPECT_EQ(d.masks[0].colour, 0x80008000u);
    EXPECT_EQ(d.masks[1].enable, 0u);
    // The host reads back its own numbers byte for byte, not the scaled ones sent to the chip.
    auto back = get<MsgVideoInParams_t>(CMD_GET_VIDEO_IN_PARAMS, 11);
    EXPECT_EQ(std::memcmp(&back, &p, sizeof p), 0);

    // A failure at the chip keeps the stored record.
    media_.fail("capDeviceControl");
    MsgVideoInParams_t q = p;
    q.gain = 10;
    // The gain call is the last of the three, so the request fails after the capture link has
    // already been updated.
    EXPECT_EQ(dispatch(*record(CMD_SET_VIDEO_IN_PARAMS, PT_VIDEO_IN_PARAMS, q, 11)), -14);
    // The old gain shows that the record is stored only once every call has gone through.
    EXPECT_EQ(get<MsgVideoInParams_t>(CMD_GET_VIDEO_IN_PARAMS, 11).gain, 100u);
}

TEST_F(Board, DecoderRegistersSelectThePageFirst)
{
    start();
    media_.registerValue = 0x77;
    // The request names page 1, register 0x0A, on chip 1; the value field is empty because the
    // reply fills it in.
    auto m = record(CMD_GET_TW2868_REG, PT_TW2868_REGISTER, MsgTw2868Register_t{1, 0x0A, 0}, 1);
    ASSERT_EQ(dispatch(*m), 0);
    EXPECT_EQ(m->header.type, uint32_t(PT_TW2868_REGISTER));
    // A successful read keeps the record's type and answers with header and register record, 88
    // bytes together.
    EXPECT_EQ(m->header.size, 88u);
    MsgTw2868Register_t r;
    std::memcpy(&r, m->payload, sizeof r);
    EXPECT_EQ(r.val, 0x77u);
    // Registers are eight bits wide: of 0x1F3 only the low byte 0xF3, which is 243, may reach the
    // chip.
    ASSERT_EQ(dispatch(*record(CMD_SET_TW2868_REG, PT_TW2868_REGISTER, MsgTw2868Register_t{0, 0xAA, 0x1F3}, 0)), 0);
    // Register 64 selects the page. A read needs two calls, the select and then the read; a write
    // sends select and value in one call, so 170 (0xAA) follows 64 directly.
    EXPECT_EQ(media_.calls(), (std::vector<std::string>{"capDeviceControl 1 write 64=1", "capDeviceControl 1 read 10=119",
                                                         "capDeviceControl 0 write 64=0 170=243"}));
    media_.fail("capDeviceControl");
    // An error from the chip comes back as -14, unlike the -5 for a request that is refused before
    // it gets there.
    EXPECT_EQ(dispatch(*record(CMD_SET_TW2868_REG, PT_TW2868_REGISTER, MsgTw2868Register_t{0, 0xAA, 1}, 0)), -14);
}

TEST_F(Board, AnalyticsSendsOnlyChangedBlocksUnlessForced)
{
    start();
    MsgAnalyticsParams_t a{};
    // The host's grid runs column by column with 24 rows each, so this is cell 74. The chip counts
    // row by row with 22 columns each, which makes the same place block 47.
    a.motionMask[24 * 3 + 2] = 5;  // column 3, row 2: block 2 * 22 + 3
    a.tamperSensitivity = 1;
    ASSERT_EQ(dispatch(*record(CMD_SET_ANALYTICS_PARAMS, PT_ANALYTICS_PARAMS, a, 4)), 0);
    // Mode and sensitivity go first, then one changed block out of 528; the other blocks are the
    // same as before.
    EXPECT_EQ(media_.calls(), (std::vector<std::string>{"capSetChnParam 4 11 mode=3 sens=0", "capSetChnParam 4 12 mode=3 sens=0",
                                                         "capSetChnParam 4 16 changes=1"}));
    const auto& d = manager().capture().config().channel[4];
    EXPECT_EQ(d.changes[0].block, 47u);
    // The host's level 5 becomes 4 for the chip, one less; 0 on the host's side means the cell is
    // off.
    EXPECT_EQ(d.changes[0].level, 4u);
    EXPECT_EQ(d.blocks[47].enable, 1u);
    media_.clear();
    // The same record once more finds no difference, so nothing is sent at all.
    ASSERT_EQ(dispatch(*record(CMD_SET_ANALYTICS_PARAMS, PT_ANALYTICS_PARAMS, a, 4)), 0);
    EXPECT_TRUE(media_.calls().empty());
    ASSERT_EQ(manager().capture().setAnalyticsParams(4, 0, a, true), 0);
    // Forced, all 22 times 24 blocks count as changed, while mode and sensitivity, which did not
    // change, are still not sent.
    EXPECT_EQ(media_.calls(), (std::vector<std::string>{"capSetChnParam 4 16 changes=528"}));
    // A failed call is still stored.
    media_.fail("capSetChnParam");
    a.tamperSensitivity = 0;
    EXPECT_EQ(dispatch(*record(CMD_SET_ANALYTICS_PARAMS, PT_ANALYTICS_PARAMS, a, 4)), -14);
    // The new value is kept here despite the -14, whereas a failed video-in change keeps the old
    // record.
    EXPECT_EQ(get<MsgAnalyticsParams_t>(CMD_GET_ANALYTICS_PARAMS, 4).tamperSensitivity, 0u);
}

TEST_F(Board, EncoderStreamsAreRecreatedOnlyWhenTheyMust)
{
    start();
    // Gives back the status, so a call can be checked in one line; sub 0 is the main stream, sub 1
    // the sub stream.
    auto enable = [&](uint32_t ch, uint32_t sub, uint32_t on) {
        return dispatch(*record(CMD_SET_VIDEO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{on}, ch, sub));
    };
    // Main stream 2: re-created with every dynamic parameter.
    ASSERT_EQ(dispatch(*record(CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, mainParams(), 2)), 0);
    // Stream 2 is not enabled yet, so the new parameters close its encoder channel and the raw
    // path but open nothing.
    EXPECT_EQ(media_.calls(), (std::vector<std::string>{"chainSelectRawStream 2 0", "chainSetFrameRate 2 25",
                                                         "encDisableChn 2"}));
    media_.clear();
    ASSERT_EQ(enable(2, 0, 1), 0);
    // The order counts: the two commands precede the enable, and the dynamic parameters need the
    // open channel. They go out as frame rate (1), GOP (2), rate control (3), bit rate (0) and the
    // two qp sets (4 and 5).
    EXPECT_EQ(media_.calls(), (std::vector<std::string>{
                                  "chainSelectRawStream 2 0", "chainSetFrameRate 2 25", "encCmd500F 2", "encCmd5007 2",
                                  "encEnableChn 2 codec=0 profile=100", "encSetDynamicParam 2 1 25",
                                  "encSetDynamicParam 2 2 25", "encSetDynamicParam 2 3 0", "encSetDynamicParam 2 0 3000000",
                                  "encSetDynamicParam 2 4 21,50,21", "encSetDynamicParam 2 5 21,50,21"}));
    // Same codec, new bit rate and frame rate: only those.
    media_.clear();
    // Two fields differ from the running stream, so two dynamic calls are expected; the unchanged
    // GOP and qp values are not sent again.
    MsgVideoEncoderParams_t p = mainParams();
    p.bitrate = 500000;
    p.frameRate = 5;
    ASSERT_EQ(dispatch(*record(CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, p, 2)), 0);
    EXPECT_EQ(media_.callsOf("enc"), (std::vector<std::string>{"encSetDynamicParam 2 1 5", "encSetDynamicParam 2 0 500000"}));
    // Re-enabling changes nothing in the encoder.
    media_.clear();
    // The chain calls may repeat, which is why only the calls that begin with "enc" are checked.
    ASSERT_EQ(enable(2, 0, 1), 0);
    EXPECT_TRUE(media_.callsOf("enc").empty());
    // Sub stream MJPEG -> H.264: re-created; its scaler gets CIF only when the resolution changed.
    ASSERT_EQ(enable(2, 1, 1), 0);
    media_.clear();
    // H.264 in place of the MJPEG default. Resolution 8, CIF, is what a sub stream already has.
    MsgVideoEncoderParams_t s{2, 5, 8, 1, 6, 5, 3000000, 0, 0};
    ASSERT_EQ(dispatch(*record(CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, s, 2, 1)), 0);
    // Sub streams follow the sixteen main streams, so the sub stream of input 2 is encoder index
    // 18.
    EXPECT_EQ(media_.callsOf("encCmd500F"), (std::vector<std::string>{"encCmd500F 18"}));
    EXPECT_EQ(media_.callsOf("encEnableChn"), (std::vector<std::string>{"encEnableChn 18 codec=0 profile=100"}));
    // The size stayed at CIF, so the scaler is left alone even though the encoder channel is made
    // anew.
    EXPECT_TRUE(media_.callsOf("capSetChnParam").empty());
    // 4CIF -> CIF on the main stream: the scaler's main output of input 2.
    media_.clear();
    // Resolution 8 under PAL is 352x288; only the scaler line with output 1, the main one, is
    // expected.
    p.resolution = 8;
    ASSERT_EQ(dispatch(*record(CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, p, 2)), 0);
    EXPECT_EQ(media_.callsOf("capSetChnParam"), (std::vector<std::string>{"capSetChnParam 2 5 1 352x288"}));
    // RAW: the encoder channel goes, the raw path opens.
    media_.clear();
    // Codec 4 passes pictures on without encoding, so the raw path has to open before anything
    // arrives and no encoder channel may stay open.
    p.codec = 4;
    ASSERT_EQ(dispatch(*record(CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, p, 2)), 0);
    EXPECT_EQ(media_.calls(), (std::vector<std::string>{"chainSelectRawStream 2 1", "chainSetFrameRate 2 5",
                                                         "encDisableChn 2"}));
    // A refused re-creation stores nothing.
    media_.clear();
    media_.fail("encEnableChn");
    // Leaving RAW for codec 1 needs a new encoder channel, which is the step set to fail here.
    p.codec = 1;
    EXPECT_EQ(dispatch(*record(CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, p, 2)), -14);
    // The stored codec is still 4, so the host does not read back a codec that the encoder never
    // took.
    EXPECT_EQ(get<MsgVideoEncoderParams_t>(CMD_GET_VIDEO_ENCODER_PARAMS, 2).codec, 4u);
}

// An enable that fails part way answers failure and leaves nothing running that it started:
// the encoder channel it opened is closed again and the raw path it opened is shut.
TEST_F(Board, AFailedEnableTurnsOffWhatItStarted)
{
    start();
    struct Row {
        // Name of the call that is made to fail, in the form fail() expects.
        const char* failing;
        uint32_t channel;
        uint32_t codec;
    };
    // The rows break the enable at different depths: at the encoder enable itself, at a dynamic
    // parameter when the channel is already open, and at the frame rate before the encoder is
    // reached. With codec 4 the raw path is already open at that last point and must be shut
    // again.
    const Row rows[] = {
        {"encEnableChn", 3, 2},        {"encSetDynamicParam", 4, 2}, {"encSetDynamicParam", 5, 1},
        {"chainSetFrameRate", 6, 2},   {"chainSetFrameRate", 7, 4},
    };
    // Each row uses a channel of its own, as the row before leaves its stream enabled.
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.failing) + " on channel " + std::to_string(r.channel));
        MsgVideoEncoderParams_t p = mainParams();
        p.codec = r.codec;
        // Set before the failure is switched on, because storing the parameters sends the chain's
        // frame rate too and would fail here already.
        ASSERT_EQ(dispatch(*record(CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, p, r.channel)), 0);
        media_.clear();
        media_.fail(r.failing);
        EXPECT_EQ(dispatch(*record(CMD_SET_VIDEO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{1}, r.channel)),
                  -14);
        // Works again before the checks, so the second enable below meets no fault.
        media_.heal(r.failing);
        const std::string ch = " " + std::to_string(r.channel);
        const auto calls = media_.calls();
        // The first command of opening an encoder channel; rows that fail earlier, or send raw
        // pictures, never reach it.
        const auto opened = std::find(calls.begin(), calls.end(), "encCmd500F" + ch);
        if (opened != calls.end()) {
            // The search begins at the opening, so a disable sent before it does not count as the
            // clean-up.
            EXPECT_TRUE(std::find(opened, calls.end(), "encDisableChn" + ch) != calls.end()) << "the encoder channel runs on";
        }
        const auto raw = media_.callsOf("chainSelectRawStream" + ch);
        // With no such call the check on the last element below would read from an empty list.
        ASSERT_FALSE(raw.empty());
        // The last word counts: for codec 4 an earlier line opens the path, and only a later one
        // that ends in 0 shuts it.
        EXPECT_EQ(raw.back(), "chainSelectRawStream" + ch + " 0") << "the raw path stays open";
        // The enable flag must not stay set, or the host would believe that the stream runs.
        EXPECT_EQ(get<MsgEnableChannel_t>(CMD_GET_VIDEO_ENCODER_ENABLE, r.channel).enable, 0u);
        // The same enable goes through once the step works again.
        EXPECT_EQ(dispatch(*record(CMD_SET_VIDEO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{1}, r.channel)), 0);
        // Shows that the clean-up left nothing behind that would block another attempt.
        EXPECT_EQ(get<MsgEnableChannel_t>(CMD_GET_VIDEO_ENCODER_ENABLE, r.channel).enable, 1u);
    }
}

TEST_F(Board, EncoderDefaultsFollowTheStandard)
{
    auto main = get<MsgVideoEncoderParams_t>(CMD_GET_VIDEO_ENCODER_PARAMS, 0);
    // Standard 1 is PAL with 25 pictures a second; the other one gives 30. The test follows the
    // standard in use and does not assume one.
    const uint32_t f = BoardContext::instance().getVideoStandardUsed() == 1 ? 25 : 30;
    EXPECT_EQ(main.frameRate, f);
    EXPECT_EQ(main.gopSize, f);
    EXPECT_EQ(main.codec, 2u);
    EXPECT_EQ(main.resolution, 4u);
    auto sub = get<MsgVideoEncoderParams_t>(CMD_GET_VIDEO_ENCODER_PARAMS, 0, 1);
    // Sub streams start as MJPEG at 5 frames a second in CIF, whatever the standard.
    EXPECT_EQ(sub.codec, 1u);
    EXPECT_EQ(sub.frameRate, 5u);
    EXPECT_EQ(sub.resolution, 8u);
    const auto& cfg = manager().videoEncoder().config();
    // The extra stream runs at nine tenths of the full rate in whole numbers: 25 gives 22, 30
    // gives 27.
    EXPECT_EQ(cfg.channel[32].targetFrameRate, f * 9 / 10);
    EXPECT_EQ(cfg.channel[32].codecType, 2u);
    EXPECT_EQ(cfg.channel[16].qp[0], 40u);  // MJPEG quality 6
    EXPECT_EQ(cfg.numMain, 16u);
    // Streams start disabled; pictures flow only after the host has enabled them.
    EXPECT_EQ(get<MsgEnableChannel_t>(CMD_GET_VIDEO_ENCODER_ENABLE, 0).enable, 0u);
}

TEST_F(Board, SystemBuildsAndTearsDownTheChainInOrder)
{
    // The parameters are packed: compared by value.
    const Vsys_Params params = manager().system().params();
    EXPECT_EQ(uint32_t{params.systemUseCase}, 16u);
    EXPECT_EQ(uint16_t{params.scdEnable}, 1u);
    media_.clear();
    ASSERT_EQ(dispatch(*null(CMD_SYSTEM_START)), 0);
    auto calls = media_.calls();
    // Gives the position of a call in the list. A call that was not made gets the list's size, so
    // it sorts behind every call that was. The list is captured by reference, so the same helper
    // serves the stop below.
    auto at = [&](const std::string& c) {
        return std::find(calls.begin(), calls.end(), c) - calls.begin();
    };
    // Makes sure the chain was really created before its position is compared with others.
    ASSERT_LT(at("chainCreate"), static_cast<long>(calls.size()));
    // The time base comes before the system, then capture and encoder are set up, then the system
    // and the chain are created; only after that do capture and encoder start, as they need the
    // finished chain.
    EXPECT_LT(at("sysSetWallTimeBase"), at("sysInit"));
    EXPECT_LT(at("sysInit"), at("capInit"));
    EXPECT_LT(at("capInit"), at("encInit"));
    EXPECT_LT(at("encInit"), at("sysConfigureDisplay"));
    EXPECT_LT(at("sysConfigureDisplay"), at("sysCreate"));
    EXPECT_LT(at("sysCreate"), at("chainCreate"));
    EXPECT_LT(at("chainCreate"), at("capStart"));
    EXPECT_LT(at("capStart"), at("encStart"));
    // Checked on what sysInit received, so the use case was really passed on and the framework's
    // default was replaced.
    EXPECT_EQ(media_.lastSys.systemUseCase, 16u);
    EXPECT_EQ(media_.lastSys.spareWord5, 16u);

    media_.clear();
    ASSERT_EQ(dispatch(*null(CMD_SYSTEM_STOP)), 0);
    calls = media_.calls();
    // The way down starts at the receiving end: the encoder stops before the capture that feeds
    // it, and the chain goes only when both stand still.
    EXPECT_LT(at("encStop"), at("capStop"));
    EXPECT_LT(at("capStop"), at("chainDelete"));
    EXPECT_LT(at("chainDelete"), at("sysDelete"));
    EXPECT_LT(at("sysDelete"), at("encExit"));
    EXPECT_LT(at("capDeleteVideoDecoder"), at("sysExit"));
    // Stopped twice: the framework is not asked again.
    media_.clear();
    // Stopping a chain that is not running has a status of its own, -12, and the empty list below
    // shows that the framework is left alone.
    EXPECT_EQ(dispatch(*null(CMD_SYSTEM_STOP)), -12);
    EXPECT_TRUE(media_.calls().empty());
}

TEST_F(Board, DebugInfoAndStatusReport)
{
    auto d = get<MsgSystemDebug_t>(CMD_GET_HEAP_INFO);
    // Heap figures are available without a started chain; region r answers 1000 * (r + 1) as its
    // size.
    EXPECT_EQ(d.heap[0].size, 1000u);
    // Region 2 reports 500 * 3 bytes free, so the regions are not mixed up.
    EXPECT_EQ(d.heap[2].free, 1500u);
    auto m = null(CMD_GET_HEAP_INFO, 0, 1);
    // The request takes no sub channel; anything but 0 is refused before the heap is read.
    EXPECT_EQ(dispatch(*m), -5);
    media_.fail("heapStats");
    // A new message is needed because the last dispatch turned this one into a reply.
    m = null(CMD_GET_HEAP_INFO);
    EXPECT_EQ(dispatch(*m), -14);
    EXPECT_EQ(dispatch(*null(CMD_REPORT_SYSTEM_STATUS)), 0);
    // One report asks the framework for its statistics exactly once, even though heapStats still
    // fails.
    EXPECT_EQ(media_.callsOf("sysPrintStatistics").size(), 1u);
    media_.fail("sysPrintStatistics");
    EXPECT_EQ(dispatch(*null(CMD_REPORT_SYSTEM_STATUS)), -14);
}

// AUTO: a standard the cameras show that differs from the one in use
// restarts the chain at System Initialize; no camera changes nothing.
TEST_F(Board, AutoStandardRestartsTheChainWhenTheCamerasChange)
{
    // The first value, 4, chooses AUTO; 1 would fix the board to PAL.
    ASSERT_EQ(dispatch(*record(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, MsgBoardParams_t{4, 8, 0, 90, 3})), 0);
    media_.setInputs(16, 288);
    start();
    // The cameras show 288 lines, so AUTO settles on 1, PAL. The changes below are measured
    // against this.
    ASSERT_EQ(BoardContext::instance().getVideoStandardUsed(), 1);

    // With no camera there is no vote, so the standard in use has to stay and the chain keeps
    // running.
    media_.setInputs(0, 0);
    ASSERT_EQ(dispatch(*null(CMD_SYSTEM_INITIALIZE)), 0);
    EXPECT_TRUE(media_.callsOf("chainDelete").empty());
    EXPECT_EQ(BoardContext::instance().getVideoStandardUsed(), 1);

    // All cameras now show 240 lines, which is NTSC, while the chain still runs for PAL.
    media_.setInputs(16, 240);
    media_.clear();
    ASSERT_EQ(dispatch(*null(CMD_SYSTEM_INITIALIZE)), 0);
    // One delete and one create: the chain is rebuilt once, not once per camera.
    EXPECT_EQ(media_.callsOf("chainDelete").size(), 1u);
    EXPECT_EQ(media_.callsOf("chainCreate").size(), 1u);
    EXPECT_EQ(BoardContext::instance().getVideoStandardUsed(), 2);
    // The encoder defaults move along with the standard, from 25 to 30 frames a second.
    EXPECT_EQ(get<MsgVideoEncoderParams_t>(CMD_GET_VIDEO_ENCODER_PARAMS, 0).frameRate, 30u);
    // The decoders are configured twice under AUTO, the second time with NTSC (code 0).
    auto cfg = media_.callsOf("capConfigVideoDecoder");
    ASSERT_EQ(cfg.size(), 2u);
    EXPECT_EQ(cfg[1], "capConfigVideoDecoder 2 [0 1027 0 0] [2 1027 0 0]");
    // The same standard again: no restart.
    media_.clear();
    // The standard in use now matches the cameras, so the second request finds nothing to change.
    ASSERT_EQ(dispatch(*null(CMD_SYSTEM_INITIALIZE)), 0);
    EXPECT_TRUE(media_.callsOf("chainDelete").empty());
}

// A new standard under AUTO at System Initialize: the chain made for the old
// one is taken down before the defaults of the new one are set (a chain made
// for NTSC cannot take PAL picture sizes), so the request succeeds and every
// scaler size the framework sees belongs to the chain it is sent to.
TEST_F(Board, SystemInitializeSendsTheNewStandardsSizesOnlyToTheNewChain)
{
    // Line counts the cameras show before and after, the standard expected at the end, and the
    // picture heights and frame rate that belong to it.
    struct Change {
        uint32_t fromLines, toLines;
        int to;
        uint32_t mainHeight, subHeight, frameRate;
    };
    for (const Change& c : {Change{288, 240, 2, 480, 240, 30}, Change{240, 288, 1, 576, 288, 25}}) {
        SCOPED_TRACE("cameras from " + std::to_string(c.fromLines) + " to " + std::to_string(c.toLines) + " lines");
        // The first round leaves its chain running, so the second one stops it before new board
        // parameters are set.
        if (manager().running()) {
            ASSERT_EQ(dispatch(*null(CMD_SYSTEM_STOP)), 0);
        }
        ASSERT_EQ(dispatch(*record(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, MsgBoardParams_t{4, 8, 0, 90, 3})), 0);
        media_.setInputs(16, c.fromLines);
        start();
        // If the target were already in use, no restart would happen and the checks below would
        // prove nothing.
        ASSERT_NE(BoardContext::instance().getVideoStandardUsed(), c.to);

        media_.setInputs(16, c.toLines);
        ASSERT_EQ(dispatch(*null(CMD_SYSTEM_INITIALIZE)), 0);
        EXPECT_EQ(BoardContext::instance().getVideoStandardUsed(), c.to);
        EXPECT_EQ(get<MsgVideoEncoderParams_t>(CMD_GET_VIDEO_ENCODER_PARAMS, 0).frameRate, c.frameRate);
        // Covers the system initialize alone, because start() cleared the calls of the first
        // start.
        const std::vector<std::string> calls = media_.calls();
        // The one creation divides the list: calls before it went to the old chain, calls after it
        // to the new one.
        const auto created = std::find(calls.begin(), calls.end(), "chainCreate");
        ASSERT_NE(created, calls.end());
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "chainDelete"), 1);
        EXPECT_LT(std::find(calls.begin(), calls.end(), "chainDelete"), created);
        // Channel 0 stands for all. The trailing space ends the type number, so the text after the
        // prefix begins with the scaler output.
        const std::string scaler = "capSetChnParam 0 " + std::to_string(mfw::kChnScaler) + " ";
        for (auto it = calls.begin(); it != calls.end(); ++it) {
            if (it->compare(0, scaler.size(), scaler) != 0)
                continue;
            // Position in the list decides which chain got the call; any size sent ahead of the
            // creation belongs to the wrong one.
            if (it < created) {
                ADD_FAILURE() << "the old chain was sent " << *it;
                continue;
            }
            // Output 1 carries the main stream and 2 the sub stream. For NTSC they must read "1
            // 704x480" and "2 352x240", for PAL "1 704x576" and "2 352x288".
            const bool main = it->compare(scaler.size(), 1, "1") == 0;
            EXPECT_EQ(*it, scaler + (main ? "1 704x" + std::to_string(c.mainHeight) : "2 352x" + std::to_string(c.subHeight)));
        }
    }
}

// While the chain runs under AUTO, cameras that show another standard at two
// checks in a row restart it for that standard; the streams keep the
// parameters the host gave them. A fixed standard, no camera or a stopped
// chain restart nothing.
TEST_F(Board, TheRunningChainFollowsTheCamerasStandard)
{
    // The board's standard setting, the lines the cameras switch to, whether the chain is stopped
    // first, and whether a restart is due.
    struct Case {
        const char* what;
        uint32_t standard;
        uint32_t lines;
        bool stopped;
        bool restarts;
    };
    // Only the first row may restart. Each of the others takes away one condition: the AUTO
    // setting, the cameras, or the running chain.
    const Case cases[] = {
        {"AUTO, NTSC cameras", 4, 240, false, true},
        {"PAL, NTSC cameras", 1, 240, false, false},
        {"AUTO, no camera", 4, 0, false, false},
        {"AUTO, chain stopped", 4, 240, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Whatever the row before left running is stopped first, so every row starts its own
        // chain.
        if (manager().running()) {
            ASSERT_EQ(dispatch(*null(CMD_SYSTEM_STOP)), 0);
        }
        ASSERT_EQ(dispatch(*record(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, MsgBoardParams_t{c.standard, 8, 0, 90, 3})), 0);
        media_.setInputs(16, 288);
        start();
        // 288 lines lead to PAL under AUTO and under the fixed setting alike, so all rows begin in
        // the same state.
        ASSERT_EQ(BoardContext::instance().getVideoStandardUsed(), 1);
        MsgVideoEncoderParams_t p = mainParams();
        // Not the default bit rate, so a restart that fell back to defaults would show in the
        // read-back.
        p.bitrate = 1000000;
        ASSERT_EQ(dispatch(*record(CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, p, 3)), 0);
        ASSERT_EQ(dispatch(*record(CMD_SET_VIDEO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{1}, 3)), 0);
        if (c.stopped) {
            ASSERT_EQ(dispatch(*null(CMD_SYSTEM_STOP)), 0);
        }

        media_.setInputs(16, c.lines);
        media_.clear();
        // The first look only remembers the new standard, so a short disturbance does not restart
        // the chain.
        EXPECT_FALSE(task_->followCameras()) << "a standard seen once";
        EXPECT_TRUE(media_.callsOf("chainDelete").empty());
        // The second look in a row confirms the standard, and the restart follows if the row
        // allows one.
        EXPECT_EQ(task_->followCameras(), c.restarts);
        // Once the chain runs for the new standard, or the row forbids the change, further looks
        // do nothing.
        EXPECT_FALSE(task_->followCameras()) << "restarted once";
        EXPECT_EQ(media_.callsOf("chainDelete").size(), c.restarts ? 1u : 0u);
        EXPECT_EQ(media_.callsOf("chainCreate").size(), c.restarts ? 1u : 0u);
        EXPECT_EQ(BoardContext::instance().getVideoStandardUsed(), c.restarts ? 2 : 1);
        // The host's bit rate and the enabled state must hold in every row, with and without a
        // restart.
        EXPECT_EQ(get<MsgVideoEncoderParams_t>(CMD_GET_VIDEO_ENCODER_PARAMS, 3).bitrate, 1000000u);
        EXPECT_EQ(get<MsgEnableChannel_t>(CMD_GET_VIDEO_ENCODER_ENABLE, 3).enable, 1u);
        if (c.restarts) {
            // After the restart the stream keeps its 4CIF setting but gets the NTSC size, 704x480,
            // and gets it just once.
            EXPECT_EQ(media_.callsOf("capSetChnParam 3 " + std::to_string(mfw::kChnScaler) + " 1 704x480").size(), 1u);
        }
    }
}

TEST_F(Board, DetectStandardVotes)
{
    struct Vote {
        // Numbers of detected inputs with 288, 240 and 300 lines; the result is 1 for PAL, 2 for
        // NTSC and 0 for no decision.
        uint32_t pal, ntsc, other;
        int result;
    };
    // PAL needs a true majority: 4 to 3 gives PAL, while 3 to 3 goes to NTSC. Inputs with some
    // other height do not vote, so five of them alone give 0.
    for (const Vote& v : {Vote{3, 3, 0, 2}, Vote{4, 3, 0, 1}, Vote{0, 0, 0, 0}, Vote{0, 0, 5, 0}, Vote{0, 1, 0, 2}}) {
        // Clears the votes of the row before; the entries are then filled from input 0 upward.
        media_.setInputs(16, 0);
        uint32_t i = 0;
        for (uint32_t k = 0; k < v.pal; ++k)
            media_.setEntry(i++, true, 288);
        for (uint32_t k = 0; k < v.ntsc; ++k)
            media_.setEntry(i++, true, 240);
        for (uint32_t k = 0; k < v.other; ++k)
            media_.setEntry(i++, true, 300);
        // If this entry were counted, the tie of 3 to 3 would become 4 to 3 for PAL and the row
        // without cameras would answer 1.
        media_.setEntry(i++, false, 288);  // no signal: no vote
        EXPECT_EQ(manager().capture().detectStandard(), v.result) << v.pal << "/" << v.ntsc;
    }
}

// Stream-in ------------------------------------------------------------------------

namespace {

// A channel that keeps every gather list it is given.
class RecordingChannel : public Channel {
public:
    // Sending and ringing are both overridden below, so nothing leaves the process and the null
    // argument is enough.
    RecordingChannel() : Channel(nullptr, 2, 2, 3, "recording") {}
    // One entry per message: the length of each piece, to see how it was gathered, and all bytes
    // joined as the host would receive them.
    struct Sent {
        std::vector<uint32_t> lengths;
        std::vector<uint8_t> bytes;
    };
    using Channel::send;
    int send(const IpcPiece* pieces, uint32_t count, uint32_t) override
    {
        // The bytes are copied at once, because the pieces point into the caller's memory, which
        // it may reuse after the call.
        Sent s;
        for (uint32_t i = 0; i < count; ++i) {
            s.lengths.push_back(pieces[i].length);
            const auto* p = static_cast<const uint8_t*>(pieces[i].data);
            s.bytes.insert(s.bytes.end(), p, p + pieces[i].length);
        }
        sent.push_back(std::move(s));
        // The message is kept even when result stands for an error, so sent also counts failed
        // attempts.
        return result;
    }
    int notify() override
    {
        ++doorbells;
        return 0;
    }
    std::vector<Sent> sent;
    int doorbells = 0;
    // The answer of every following send; a test sets a negative value to play a full or broken
    // channel.
    int result = 0;

    // A view into the stored bytes, not a copy: it ends when sent is cleared, and i must be below
    // sent.size().
    const MessageHeader_t& header(size_t i) const { return *reinterpret_cast<const MessageHeader_t*>(sent[i].bytes.data()); }
    const VideoFrameDescriptor_t& frame(size_t i) const
    {
        // The descriptor follows the message header directly, so it starts kHeaderSize bytes in.
        return *reinterpret_cast<const VideoFrameDescriptor_t*>(sent[i].bytes.data() + kHeaderSize);
    }
    // An event has the same layout, with its record behind the header.
    const MsgEvent_t& event(size_t i) const { return *reinterpret_cast<const MsgEvent_t*>(sent[i].bytes.data() + kHeaderSize); }
};

}  // namespace

// Uses a stream-in task of its own next to the one the board's encoder owns; both read the same
// media interface.
class StreamIn : public Board {
protected:
    void SetUp() override
    {
        // The board comes first, since the task needs the capabilities and the media interface
        // that it sets up.
        Board::SetUp();
        task = std::make_unique<StreamInTask>(video, events);
    }
    void TearDown() override
    {
        // Removed ahead of the board and of the two channels it sends to.
        task.reset();
        Board::TearDown();
    }
    // Pictures and bitstreams go to video, events to events, so each list can be indexed without
    // sorting.
    RecordingChannel video, events;
    std::unique_ptr<StreamInTask> task;
};

TEST_F(StreamIn, RawPicturesAreGatheredLineByLineWhenPadded)
{
    media_.setInputs(16, 288);
    // The task learns which inputs have a signal before it is given any pictures.
    ASSERT_EQ(task->updateVideoStatus(), 0);
    // Pitch is the distance in bytes between two lines in memory; length and stride are what the
    // sent descriptor must say.
    struct Pic {
        uint32_t width, height, pitch;
        size_t pieces;
        uint32_t length, stride;
    };
    // A picture takes width * height * 3 / 2 bytes once packed: 352 * 288 * 3 / 2 is 152064.
    // Without padding it goes out as descriptor, luma and chroma. With padding each line is a
    // piece of its own, here 1 + 288 + 144, so the unused bytes at the line ends stay behind.
    const std::vector<Pic> table = {
        {352, 288, 384, 1 + 288 + 144, 152064, 352},  // padded CIF sub stream
        {352, 288, 352, 3, 152064, 352},              // unpadded: three pieces
        {704, 576, 704, 3, 608256, 704},              // RAW 4CIF main stream whole
        {704, 480, 720, 1 + 480 + 240, 506880, 704},  // padded, more lines than CIF
        {704, 576, 720, 1 + 576 + 288, 608256, 704},  // padded 4CIF: fits once packed
        {352, 0, 384, 1, 0, 384},                     // no lines: the descriptor alone
    };
    // Large enough for the widest pitch used, 768 bytes by 576 lines; chroma has half as many
    // lines.
    std::vector<uint8_t> luma(768 * 576), chroma(768 * 288);
    // The pattern repeats every 251 bytes here and every 241 in chroma, so neighbouring lines
    // differ and a wrong offset or plane shows.
    for (size_t i = 0; i < luma.size(); ++i)
        luma[i] = static_cast<uint8_t>(i % 251);
    for (size_t i = 0; i < chroma.size(); ++i)
        chroma[i] = static_cast<uint8_t>(i % 241);
    for (const Pic& p : table) {
        video.sent.clear();
        // Index 21 must come out as channel 5, sub channel 1.
        const uint32_t index = 16 + 5;  // sub stream of channel 5
        ASSERT_EQ(task->sendFrames({mfw::RawFrame{index, luma.data(), chroma.data(), 1000, p.width, p.height, p.pitch}}), 0);
        ASSERT_EQ(video.sent.size(), 1u) << p.width << "x" << p.height << "/" << p.pitch;
        const auto& s = video.sent[0];
        EXPECT_EQ(s.lengths.size(), p.pieces) << p.width << "x" << p.height << "/" << p.pitch;
        EXPECT_EQ(video.frame(0).length, p.length);
        EXPECT_EQ(video.frame(0).stride, p.stride);
        // Header and descriptor together take 700 bytes, so the first row's message is 152764
        // bytes long.
        EXPECT_EQ(video.header(0).size, 700 + p.length);
        // The size the header claims and the bytes really gathered have to match.
        EXPECT_EQ(s.bytes.size(), 700u + p.length);
        EXPECT_EQ(video.frame(0).channel, 5u);
        EXPECT_EQ(video.frame(0).subChannel, 1u);
        EXPECT_EQ(video.frame(0).codec, 4u);
        EXPECT_EQ(video.header(0).type, uint32_t(PT_VIDEO_FRAME));
        EXPECT_EQ(video.header(0).command, uint32_t(CMD_VIDEO_FRAME));
        // Without lines there is nothing to compare, and height / 2 - 1 would wrap around to a
        // huge number.
        if (p.height != 0) {
            // Packed lines: the last chroma line's bytes are the source's.
            const uint32_t lastLine = p.height / 2 - 1;
            // Finds the last chroma line in the message, where lines follow at width once packed.
            // For 352x288 with pitch 384 it is 700 + 101376 + 143 * 352 = 152412, and 352 bytes
            // later the message ends.
            const size_t at = p.pitch > p.width ? 700 + p.width * p.height + lastLine * p.width
                                                : 700 + p.pitch * p.height + lastLine * p.pitch;
            // In the source the same line lies at a multiple of the pitch, so this fails if
            // padding was sent along.
            EXPECT_EQ(std::memcmp(s.bytes.data() + at, chroma.data() + lastLine * p.pitch, p.width), 0);
            // and the first luma line
            EXPECT_EQ(std::memcmp(s.bytes.data() + 700, luma.data(), p.width), 0);
        }
    }
    // Too large for a message: logged, not sent, counted as a failed send.
    video.sent.clear();
    // Both pictures need 622080 bytes without padding, more than the largest size that passes
    // above, so packing does not help. The call still answers 0.
    ASSERT_EQ(task->sendFrames({mfw::RawFrame{3, luma.data(), chroma.data(), 1000, 720, 576, 768},
                                mfw::RawFrame{3, luma.data(), chroma.data(), 1000, 720, 576, 720}}),
              0);
    EXPECT_TRUE(video.sent.empty());
    // Indexes beyond the streams are returned unsent; the doorbell rings once per list.
    const int rings = video.doorbells;
    // Valid stream indexes end at 32, so 33 is passed over without holding up the two pictures
    // behind it.
    ASSERT_EQ(task->sendFrames({mfw::RawFrame{33, luma.data(), chroma.data(), 1000, 352, 288, 352},
                                mfw::RawFrame{0, luma.data(), chroma.data(), 1000, 352, 288, 352},
                                mfw::RawFrame{1, luma.data(), chroma.data(), 1000, 352, 288, 352}}),
              0);
    EXPECT_EQ(video.sent.size(), 2u);
    // One ring for the whole list and not one per picture.
    EXPECT_EQ(video.doorbells, rings + 1);
}

TEST_F(StreamIn, EncodedFramesWaitForAKeyFrameAndCountDrops)
{
    media_.setInputs(16, 288);
    ASSERT_EQ(task->updateVideoStatus(), 0);
    // The first status refresh raised events for the inputs; without this they would be counted
    // among the drop events.
    events.sent.clear();
    MsgVideoEncoderParams_t p = mainParams();
    uint32_t on = 1;
    // Parameters come first, as the expected 25 frames a second are taken from them once the
    // stream is enabled.
    ASSERT_EQ(task->setChannelParams(0, p), 0);
    ASSERT_EQ(task->setChannelEnable(0, &on), 0);
    std::vector<uint8_t> data(1000, 0x42);
    // Type 0 is a key frame and 1 a P-frame for the encoder; the message to the host uses 1 and 2
    // for them. The time is in milliseconds.
    auto buf = [&](uint32_t type, uint64_t t) {
        return mfw::EncodedBuffer{0, 0, type, data.data(), 1000, t, 704, 576};
    };
    // P-frames before the key frame are skipped; the first one opens the window.
    ASSERT_EQ(task->sendBitstreams({buf(1, 10000), buf(1, 10040)}), 0);
    // A decoder cannot start at a P-frame, so nothing is sent before the key frame arrives.
    EXPECT_TRUE(video.sent.empty());
    ASSERT_EQ(task->sendBitstreams({buf(0, 10080)}), 0);
    ASSERT_EQ(video.sent.size(), 1u);
    EXPECT_EQ(video.frame(0).frameType, 1u);
    EXPECT_EQ(video.frame(0).codec, 2u);
    // The two skipped frames used up numbers 1 and 2, so the host can see that something is
    // missing.
    EXPECT_EQ(video.frame(0).seq, 3u);
    EXPECT_EQ(video.frame(0).width, 704u);
    // The rest of the first window arrives; the frame that closes it at 10999
    // carries the two P-frames skipped while waiting for the key frame.
    std::vector<mfw::EncodedBuffer> first;
    // Frames from 10120 to 10960 make 22; with the key frame before them and the closing frame
    // after them 24 messages are expected.
    for (uint64_t t = 10120; t < 10999; t += 40)
        first.push_back(buf(1, t));
    first.push_back(buf(1, 10999));
    ASSERT_EQ(task->sendBitstreams(first), 0);
    ASSERT_EQ(video.sent.size(), 24u);
    EXPECT_EQ(video.frame(22).drops, 0u);
    // The window opened at 10000 holds 23 delivered frames out of 25. The frame that closes it
    // after 999 ms carries the difference and already belongs to the next window.
    EXPECT_EQ(video.frame(23).drops, 2u);
    EXPECT_EQ(video.frame(23).frameType, 2u);
    ASSERT_EQ(events.sent.size(), 1u);
    // The same number goes to the host as an event, so the drop count is visible in both places.
    EXPECT_EQ(events.event(0).value, 2);
    // 20 frames in the next window, then the one 999 ms after its first: drops 5.
    std::vector<mfw::EncodedBuffer> list;
    // With the frame at 10999 these 19 make 20 in the window, and 25 - 20 gives the 5 drops
    // expected on the closing frame.
    for (int i = 1; i < 20; ++i)
        list.push_back(buf(1, 10999 + 40 * static_cast<uint64_t>(i)));
    list.push_back(buf(1, 10999 + 999));
    ASSERT_EQ(task->sendBitstreams(list), 0);
    ASSERT_EQ(video.sent.size(), 44u);
    // Frames inside a window carry no count; only the one that closes it does.
    EXPECT_EQ(video.frame(42).drops, 0u);
    EXPECT_EQ(video.frame(43).drops, 5u);
    // 44 messages sent and two numbers used up by skipped frames make 46.
    EXPECT_EQ(video.frame(43).seq, 46u);
    ASSERT_EQ(events.sent.size(), 2u);
    EXPECT_EQ(events.event(1).type, 2u);
    EXPECT_EQ(events.event(1).value, 5);
    EXPECT_EQ(events.event(1).state, 2u);
    EXPECT_EQ(events.header(1).size, 96u);
    EXPECT_EQ(events.header(1).type, uint32_t(PT_EVENT));
    // A failed send skips P-frames up to the next key frame.
    video.result = -11;
    // A failed send does not fail the call; the stream only falls back to waiting for a key frame.
    ASSERT_EQ(task->sendBitstreams({buf(1, 11040)}), 0);
    video.result = 0;
    // Includes the failed message, since the recording channel keeps it as well.
    const size_t before = video.sent.size();
    ASSERT_EQ(task->sendBitstreams({buf(1, 11080), buf(0, 11120)}), 0);
    // The P-frame at 11080 refers to a frame the host never got, so only the key frame at 11120
    // goes out.
    EXPECT_EQ(video.sent.size(), before + 1);
    EXPECT_EQ(video.frame(before).frameType, 1u);
    // A jump of 1000 s closes the window without an event.
    events.sent.clear();
    ASSERT_EQ(task->sendBitstreams({buf(0, 2000000)}), 0);
    // Counted at 25 frames a second, a jump of this size would be reported as tens of thousands of
    // drops.
    EXPECT_EQ(video.frame(video.sent.size() - 1).drops, 0u);
    EXPECT_TRUE(events.sent.empty());
}

// Frames the encoder never delivered leave gaps in the frame numbers the
// host sees; the "Video Frames dropped" events must add up to them, in the
// first second after an enable and in the window still open when the stream
// ends as well as in between.
TEST_F(StreamIn, EveryGapIsReportedFromTheEnableToTheEnd)
{
    media_.setInputs(16, 288);
    ASSERT_EQ(task->updateVideoStatus(), 0);
    // How the stream ends in a row: switched off, given new parameters, or left running.
    enum End { Disable, NewParams, KeepRunning };
    struct Case {
        const char* what;
        uint32_t index;               // stream index
        std::set<uint32_t> missing;   // frame numbers the encoder drops
        uint32_t last;                // last frame number taken
        End end;
        uint32_t channel, sub;        // where the drops are reported
    };
    // Frame n comes 40 * n ms after the first, so windows change at frames 25 and 50. Frames 52 to
    // 54 therefore fall into a window that no later frame closes; the end of the stream has to
    // report it.
    const std::vector<Case> table = {
        {"drops in the first second", 0, {5, 6, 7, 8, 9}, 60, Disable, 0, 0},
        {"drops in the first second, still running", 3, {1, 2, 20}, 50, KeepRunning, 3, 0},
        {"drops in the last open window, disabled", 0, {52, 53, 54}, 60, Disable, 0, 0},
        {"drops in the last open window, new parameters", 16 + 3, {52, 53, 54}, 60, NewParams, 3, 1},
        {"drops in every window", 5, {3, 30, 31, 56}, 60, Disable, 5, 0},
        {"no drops", 0, {}, 60, Disable, 0, 0},
    };
    std::vector<uint8_t> data(100, 0x42);
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        video.sent.clear();
        events.sent.clear();
        MsgVideoEncoderParams_t p = mainParams();
        uint32_t on = 1, off = 0;
        ASSERT_EQ(task->setChannelParams(c.index, p), 0);
        // Enabling starts a new window, so nothing of the row before is counted here.
        ASSERT_EQ(task->setChannelEnable(c.index, &on), 0);
        // 25 frames a second, frame n at 40 n ms, a key frame first; the
        // stamp's frame number travels in the data.
        std::vector<uint32_t> numbers;
        // A missing frame is left out, but the time moves on by its 40 ms, just as if the encoder
        // had dropped it.
        for (uint32_t n = 0; n <= c.last; ++n) {
            if (c.missing.count(n))
                continue;
            ASSERT_EQ(task->sendBitstreams({mfw::EncodedBuffer{c.index, 0, n == 0 ? 0u : 1u, data.data(), 100,
                                                                50000 + 40 * static_cast<uint64_t>(n), 704, 576}}),
                      0);
            // Entry i is the encoder's frame number of message i, which is what the gaps are
            // counted from.
            numbers.push_back(n);
        }
        // The two lists have to run in step, or the sums below would pair messages with the wrong
        // frame numbers.
        ASSERT_EQ(video.sent.size(), numbers.size());
        if (c.end == Disable) {
            ASSERT_EQ(task->setChannelEnable(c.index, &off), 0);
        } else if (c.end == NewParams) {
            // The open window was filled at 25 frames a second and must be judged at that rate;
            // measured against 5, frames 50 to 60 would show no drop at all.
            p.frameRate = 5;
            ASSERT_EQ(task->setChannelParams(c.index, p), 0);
            ASSERT_EQ(task->setChannelEnable(c.index, &on), 0);
        }
        uint32_t gaps = 0, frameDrops = 0;
        for (size_t i = 0; i < numbers.size(); ++i) {
            frameDrops += video.frame(i).drops;
            // Frame 0 has nothing before it. After it, numbers 4 and 10 in a row mean 10 - 4 - 1 =
            // 5 missing.
            if (i > 0)
                gaps += numbers[i] - numbers[i - 1] - 1;
        }
        uint32_t reported = 0;
        for (size_t i = 0; i < events.sent.size(); ++i) {
            EXPECT_EQ(events.event(i).type, 2u);
            // Events carry the input and sub channel, so stream index 19 has to be reported as
            // channel 3, sub channel 1.
            EXPECT_EQ(events.header(i).channel, c.channel);
            EXPECT_EQ(events.header(i).subChannel, c.sub);
            reported += static_cast<uint32_t>(events.event(i).value);
        }
        std::printf("%-66s %u missing, frames' drops %u, events %u\n", c.what, gaps, frameDrops, reported);
        // The frames may say less than the events, because a window closed by the end of the
        // stream has no closing frame to carry its count.
        EXPECT_LE(frameDrops, reported);
        // The rule under test: the events add up to exactly the missing frames, neither fewer nor
        // any counted twice.
        EXPECT_EQ(reported, gaps);
        // Nothing further is owed: the last window holds frames 50..last.
        const size_t count = events.sent.size();
        // For streams already switched off this repeats the disable, which must not report the
        // last window again. For the one left running it closes a window that holds only frame 50
        // and lacks nothing.
        ASSERT_EQ(task->setChannelEnable(c.index, &off), 0);
        EXPECT_EQ(events.sent.size(), count);
    }
}

// A settings pass reports every input once, in its current state: the refresh it starts with
// only learns the inputs, for a new task (which knew of no signal) as after a change.
TEST_F(StreamIn, SettingsReportEveryInputOnce)
{
    // Opens the settings pass to the test, which calls it directly and not through a running task.
    struct Settable : StreamInTask {
        using StreamInTask::onSettings;
        using StreamInTask::StreamInTask;
    };
    // Starts without any knowledge of the inputs, which is what the first row depends on.
    Settable t(video, events);
    const uint32_t n = t.channels();
    ASSERT_EQ(n, 16u);
    media_.setInputs(16, 288);
    struct Case {
        const char* what;
        std::function<void()> change;
        uint32_t present;
    };
    // Bit n stands for input n: 0xFFDF lacks bit 5, 0xFDFF lacks bit 9. The last row changes
    // nothing and still expects a full set of reports.
    const std::vector<Case> table = {
        {"a new task, input 5 without a signal", [&] { media_.setPresent(5, false); }, 0xFFDFu},
        {"input 5 came back, input 9 was lost", [&] {
             media_.setPresent(5, true);
             media_.setPresent(9, false);
         },
         0xFDFFu},
        {"nothing changed", [] {}, 0xFDFFu},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        // The change is made before the events are cleared, so whatever arrives afterwards comes
        // from the settings pass.
        c.change();
        events.sent.clear();
        ASSERT_EQ(t.onSettings(), 0);
        EXPECT_EQ(t.videoPresent(), c.present);
        // Counted per input, so an input reported twice cannot hide another one that was left out.
        std::vector<int> reports(n, 0);
        for (size_t i = 0; i < events.sent.size(); ++i) {
            ASSERT_EQ(events.event(i).type, 1u);
            const uint32_t ch = events.header(i).channel;
            // Checked before the index is used, as a wrong channel would write outside the vector.
            ASSERT_LT(ch, n);
            ++reports[ch];
            const bool present = ((c.present >> ch) & 1) != 0;
            // State 1 with value 1 means a signal is there, state 2 with value 0 that it is lost.
            EXPECT_EQ(events.event(i).state, present ? 1u : 2u) << "channel " << ch;
            EXPECT_EQ(events.event(i).value, present ? 1 : 0) << "channel " << ch;
        }
        // Exactly one report each: had the refresh sent its changes too, input 5 in the second row
        // would count 2.
        EXPECT_EQ(reports, std::vector<int>(n, 1)) << "reports per channel";
    }
}

TEST_F(StreamIn, VideoLossTamperAndTheExtraStream)
{
    media_.setInputs(16, 288);
    ASSERT_EQ(task->updateVideoStatus(), 0);
    EXPECT_EQ(task->videoPresent(), 0xFFFFu);
    // The first refresh reported every input that appeared, which is not what is checked here.
    events.sent.clear();
    media_.setPresent(3, false);
    ASSERT_EQ(task->updateVideoStatus(), 0);
    // Bit 3 is cleared and the others stay, so 0xFFFF becomes 0xFFF7.
    EXPECT_EQ(task->videoPresent(), 0xFFF7u);
    // A plain refresh reports changes only, unlike the settings pass, which reports every input.
    ASSERT_EQ(events.sent.size(), 1u);
    EXPECT_EQ(events.header(0).channel, 3u);
    EXPECT_EQ(events.event(0).type, 1u);
    EXPECT_EQ(events.event(0).state, 2u);
    EXPECT_EQ(events.event(0).value, 0);
    // The control task reads the mask through Get system status.
    media_.setPresent(3, true);
    ASSERT_EQ(task->updateVideoStatus(), 0);
    EXPECT_EQ(events.event(1).state, 1u);
    EXPECT_EQ(events.event(1).value, 1);
    media_.fail("capGetVideoSourceStatus");
    // A failed read keeps the last known mask, so a short fault does not look like sixteen lost
    // cameras.
    EXPECT_EQ(task->updateVideoStatus(), -14);
    EXPECT_EQ(task->videoPresent(), 0xFFFFu);

    // Analytics: motion cells land column by column; tamper raises one event each way.
    std::vector<uint8_t> rec(1064 + 528 * 8, 0);
    // The value sits in the first four bytes of a cell: row 2, column 3 is cell 47 and starts at
    // 1064 + 376 = 1440.
    auto cell = [&](uint32_t r, uint32_t c, uint32_t v) { std::memcpy(&rec[1064 + (r * 22 + c) * 8], &v, 4); };
    cell(2, 3, 1);
    // The very last cell, number 527, which shows that the whole grid is read.
    cell(23, 21, 7);
    // The word at offset 4 carries the tamper state; 2 has to raise the tamper event.
    uint32_t status = 2;
    std::memcpy(&rec[4], &status, 4);
    events.sent.clear();
    media_.queueAnalytics(mfw::AnalyticsBuffer{6, rec.data(), static_cast<uint32_t>(rec.size())});
    // The result is the number of records taken, not the number of events raised.
    EXPECT_EQ(task->pollAnalytics(), 1);
    ASSERT_EQ(events.sent.size(), 1u);
    EXPECT_EQ(events.event(0).type, 9u);
    EXPECT_EQ(events.event(0).state, 2u);
    std::vector<uint8_t> pic(352 * 288 * 3 / 2);
    // Motion and tamper travel with the next picture of the same input, so a raw picture of
    // channel 6 is sent to carry them.
    ASSERT_EQ(task->sendFrames({mfw::RawFrame{6, pic.data(), pic.data() + 352 * 288, 5, 352, 288, 352}}), 0);
    const auto& f = video.frame(video.sent.size() - 1);
    // A cell counts once whatever its value: 1 and 7 make a count of 2, and both appear as 1 in
    // the grid.
    EXPECT_EQ(f.motionCount, 2u);
    EXPECT_EQ(f.tamper, 1u);
    // The host's grid runs down the columns, so row 2 of column 3 is entry 74 and the last cell is
    // entry 527 again.
    EXPECT_EQ(f.motionGrid[24 * 3 + 2], 1u);
    EXPECT_EQ(f.motionGrid[24 * 21 + 23], 1u);
    EXPECT_EQ(f.motionGrid[0], 0u);
    // A short record is ignored rather than read past its end.
    media_.queueAnalytics(mfw::AnalyticsBuffer{6, rec.data(), 100});
    // The short record is taken and counted, so it does not block the queue, but it raises no
    // event.
    EXPECT_EQ(task->pollAnalytics(), 1);
    EXPECT_EQ(events.sent.size(), 1u);

    // Index 32 is the extra stream: channel 0, sub channel 100, never an event.
    uint32_t ch = 0, sub = 0;
    // Called directly because index 32 has no input of its own to be told from the events above.
    task->streamChannel(32, ch, sub);
    EXPECT_EQ(ch, 0u);
    EXPECT_EQ(sub, 100u);
    task->streamChannel(17, ch, sub);
    // Index 17 is 16 + 1, the sub stream of channel 1.
    EXPECT_EQ(ch, 1u);
    EXPECT_EQ(sub, 1u);
}

TEST_F(Board, SystemStatusCarriesTheVideoPresentMask)
{
    media_.setInputs(16, 288);
    media_.setPresent(3, false);
    // Refreshes the board's own stream-in task by hand; the status request only reads the mask it
    // left.
    ASSERT_EQ(manager().videoEncoder().streamIn().updateVideoStatus(), 0);
    auto s = get<MsgSystemStatus_t>(CMD_GET_SYSTEM_STATUS);
    EXPECT_EQ(s.videoPresent, 0xFFF7u);
}

// The time zone is changed while other threads read it and convert times;
// the video-present mask is refreshed while the control task reads it. Both
// are meant to run clean under the thread sanitizer.
TEST_F(Board, TimeZoneAndVideoMaskAreSafeToShare)
{
    // Atomic, so the reader sees the end without a lock and the flag itself is no data race.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // Reads the zone, converts a time with it and reads the mask as fast as it can, to overlap
        // with the writes below.
        while (!done.load()) {
            MsgDateTime_t out{};
            manager().system().getDateTime(0, 0, out);
            std::ostringstream s;
            // Printing a TimeMs is the time conversion that runs against the zone change.
            s << kcap::TimeMs{wallClockMs()};
            (void)manager().videoEncoder().streamIn().videoPresent();
        }
    });
    for (int i = 0; i < 20; ++i) {
        MsgDateTime_t in{};
        in.time = wallClockMs();
        // Switches between a zone with summer time rules and a plain one. Round 19 is the last and
        // odd, so "UTC0" remains. snprintf keeps the text within the field.
        std::snprintf(in.tz, sizeof in.tz, "%s", i % 2 ? "UTC0" : "CET-1CEST,M3.5.0,M10.5.0/3");
        ASSERT_EQ(manager().system().setDateTime(0, 0, in), 0);
        // Signals come and go: rounds 0, 3, 6 and so on take one away, so the mask really changes
        // while it is read.
        media_.setPresent(static_cast<uint32_t>(i % 16), i % 3 != 0);
        manager().videoEncoder().streamIn().updateVideoStatus();
    }
    // Has to be set before the join, or the reader would loop forever.
    done = true;
    reader.join();
    MsgDateTime_t out{};
    ASSERT_EQ(manager().system().getDateTime(0, 0, out), 0);
    // Besides the clean sharing, the last zone written must be the one that is read back.
    EXPECT_STREQ(out.tz, "UTC0");
}
