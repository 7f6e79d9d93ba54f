// The scaler, MP scaler and null source links on the emulated VPSS core,
// between a capture (or nothing) and the IPC frames-out link read by the
// host: output sizes by ratio and by explicit size, rates, the per-channel
// commands the capture module sends, pass-through, blank frames at the
// record's interval.
#include "frame_chain.h"

#include "cores/link.h"
#include "display_snapshot.h"
#include "link_api/captureLink.h"
#include "link_api/displayLink.h"

namespace {

using namespace framechain;

::testing::Environment* const gEnv =
    ::testing::AddGlobalTestEnvironment(new Env("poll_ms=2 capture_time_scale=2 display_snapshot_ms=50"));

constexpr uint32_t kCapture = 0x20000021u, kScaler = 0x20000034u, kMpScaler = 0x20000037u, kNullSource = 0x20000007u;
constexpr uint32_t kInputs = 4;
const std::set<uint32_t> kAll = {0, 1, 2, 3};

std::vector<uint8_t> captureRecord(uint32_t next)
{
    CaptureLink_CreateParams cap;
    std::memset(&cap, 0, sizeof cap);
    cap.isPalMode = 1;
    cap.numVipInst = 1;
    cap.numOutQue = 1;
    cap.outQueParams[0].nextLink = next;
    cap.numCh = kInputs;
    std::vector<uint8_t> b(sizeof cap);
    std::memcpy(b.data(), &cap, sizeof cap);
    return b;
}

// The scaler record with the builders' defaults, then the words given (offset, value).
std::vector<uint8_t> scalerRecord(uint32_t prev, uint32_t next, std::vector<std::pair<uint32_t, uint32_t>> set)
{
    std::vector<uint8_t> r = words({SYSTEM_LINK_ID_INVALID, 0, SYSTEM_LINK_ID_INVALID, 0, 0, 1, 1, 1, 1, 1, 0, 0, 30, 30, 1});
    setWord(r, 0, prev);
    setWord(r, 8, next);
    for (const auto& s : set)
        setWord(r, s.first, s.second);
    return r;
}

class Chain : public ::testing::Test {
protected:
    void SetUp() override
    {
        OSA_resetAssertCount();
        ASSERT_EQ(System_init(), 0);
    }
    void TearDown() override
    {
        reader_.reset();
        System_linkStop(kCapture);
        for (uint32_t id : created_)
            EXPECT_EQ(System_linkDelete(id), 0) << std::hex << id;
        System_deInit();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }
    void create(uint32_t id, std::vector<uint8_t> rec, int32_t want = 0)
    {
        ASSERT_EQ(System_linkCreate(id, rec.data(), static_cast<uint32_t>(rec.size())), want) << std::hex << id;
        if (want == 0)
            created_.push_back(id);
    }
    // capture -> middle -> frames-out, started.
    void build(uint32_t middle, std::vector<uint8_t> rec)
    {
        create(kCapture, captureRecord(middle));
        create(middle, std::move(rec));
        create(kFramesOut, framesOutRecord(middle));
        ASSERT_EQ(System_linkStart(kFramesOut), 0);
        ASSERT_EQ(System_linkStart(kCapture), 0);
        reader_ = std::make_unique<FramesReader>();
        ASSERT_TRUE(reader_->ok());
    }
    int32_t control(uint32_t id, uint32_t cmd, std::vector<uint8_t> b)
    {
        return System_linkControl(id, cmd, b.empty() ? nullptr : b.data(), static_cast<uint32_t>(b.size()), 1);
    }

    std::vector<uint32_t> created_;
    std::unique_ptr<FramesReader> reader_;
};

// The output size from the record, PAL capture 720 x 576: ratio mode (word
// +44 not 3) scales width by +24/+28 and height by +32/+36; mode 3 gives
// +24 x +28; a size too small keeps the input's. The stamp of each picture
// names its capture channel.
struct SizeCase {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> words;
    uint32_t width, height;
};

class ScalerSize : public Chain, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ScalerSize, PicturesHaveTheRecordsSizeAndTheirChannelsStamp)
{
    const SizeCase& c = GetParam();
    build(kScaler, scalerRecord(kCapture, kFramesOut, c.words));
    if (HasFatalFailure())
        return;
    auto info = std::make_unique<System_LinkInfo>();
    ASSERT_EQ(System_linkGetInfo(kScaler, info.get()), 0);
    ASSERT_EQ(info->numQue, 1u);
    ASSERT_EQ(info->queInfo[0].numCh, kInputs);
    EXPECT_EQ(info->queInfo[0].chInfo[0].width, c.width);
    EXPECT_EQ(info->queInfo[0].chInfo[0].height, c.height);

    const std::vector<Pic> got = reader_->read(eachChannel(3, kAll));
    ASSERT_TRUE(eachChannel(3, kAll)(got)) << got.size() << " pictures";
    for (const Pic& p : got) {
        SCOPED_TRACE("channel " + std::to_string(p.ch));
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        if (c.width >= 90) {
            ASSERT_TRUE(p.stamped);
            EXPECT_EQ(p.st.source, p.ch);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ScalerSize,
    ::testing::Values(SizeCase{"defaults: full size", {}, 720, 576},
                      SizeCase{"half both ways", {{20, 1}, {24, 1}, {28, 2}, {32, 1}, {36, 2}}, 360, 288},
                      SizeCase{"half width only", {{20, 1}, {24, 1}, {28, 2}, {32, 1}, {36, 1}, {40, 1}}, 360, 576},
                      SizeCase{"explicit 704 x 480", {{24, 704}, {28, 480}, {44, 3}}, 704, 480},
                      SizeCase{"explicit 352 x 288", {{20, 0}, {24, 352}, {28, 288}, {32, 1}, {36, 1}, {44, 3}}, 352, 288},
                      SizeCase{"explicit, size too small", {{44, 3}, {56, 7}}, 720, 576},
                      SizeCase{"a fifth both ways", {{24, 1}, {28, 5}, {32, 1}, {36, 5}}, 144, 114}),
    [](const ::testing::TestParamInfo<SizeCase>& i) { return "case" + std::to_string(i.index); });

// A record whose ratio divides by zero is refused; nothing is left behind.
TEST_F(Chain, ARatioOverZeroIsRefused)
{
    create(kScaler, scalerRecord(kCapture, kFramesOut, {{28, 0}}), cores::kErrInvalidParam);
    create(kScaler, scalerRecord(kCapture, kFramesOut, {{36, 0}}), cores::kErrInvalidParam);
    create(kScaler, scalerRecord(kCapture, kFramesOut, {{28, 0}, {44, 3}, {24, 352}}), 0);
}

// The record's rates pass out of every in frames; 0x7003 sets a channel's
// rate, 0x7002 / 0x7001 stop and restart a channel, 0x7005 sets and 0x7006
// reads a channel's size, 0x7007 takes {channel, value}; blocks of another
// size and channels past 63 are refused.
TEST_F(Chain, ScalerCommandsAsTheCaptureModuleSendsThem)
{
    build(kScaler, scalerRecord(kCapture, kFramesOut, {{28, 2}, {36, 2}}));
    if (HasFatalFailure())
        return;
    ASSERT_EQ(control(kScaler, 0x7003, words({1, 30, 10})), 0);
    ASSERT_EQ(control(kScaler, 0x7002, words({2, 2})), 0);
    ASSERT_EQ(control(kScaler, 0x7005, words({3, 176, 144, 176, 176, 0})), 0);
    std::vector<uint8_t> size = words({3, 0, 0, 0, 0, 0});
    ASSERT_EQ(System_linkControl(kScaler, 0x7006, size.data(), 24, 1), 0);
    EXPECT_EQ(size, words({3, 176, 144, 176, 176, 0}));
    for (uint32_t c = 0; c < kInputs; ++c)
        EXPECT_EQ(control(kScaler, 0x7007, words({c, 1})), 0);

    reader_->read(eachChannel(3, {0}));  // pictures made before the commands
    const std::vector<Pic> got = reader_->read(eachChannel(30, {0, 3}));
    const auto n = countByChannel(got);
    ASSERT_GE(n.count(0) ? n.at(0) : 0u, 30u);
    const uint32_t ch1 = n.count(1) ? n.at(1) : 0;
    EXPECT_GE(ch1, 5u) << "a third of the frames";
    EXPECT_LE(ch1, n.at(0) / 2) << "a third of the frames";
    EXPECT_EQ(n.count(2), 0u) << "disabled";
    for (const Pic& p : got) {
        if (p.ch == 3) {
            EXPECT_EQ(p.width, 176u);
            EXPECT_EQ(p.height, 144u);
        } else if (p.ch != 2) {
            EXPECT_EQ(p.width, 360u);
        }
    }
    ASSERT_EQ(control(kScaler, 0x7001, words({2, 2})), 0);
    EXPECT_TRUE(eachChannel(3, {2})(reader_->read(eachChannel(3, {2})))) << "enabled again";

    struct Bad {
        uint32_t cmd;
        std::vector<uint8_t> block;
        int32_t status;
    } bad[] = {
        {0x7001, words({64, 2}), cores::kErrInvalidParam},       {0x7002, words({1}), cores::kErrBlockSize},
        {0x7003, words({1, 30}), cores::kErrBlockSize},          {0x7003, words({64, 30, 10}), cores::kErrInvalidParam},
        {0x7005, words({0, 8192, 144, 0, 0, 0}), cores::kErrInvalidParam},
        {0x7005, words({0, 176, 144}), cores::kErrBlockSize},    {0x7007, words({64, 1}), cores::kErrInvalidParam},
        {0x7007, words({1, 1, 1}), cores::kErrBlockSize},        {0x7008, {}, cores::kErrUnknownCommand},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(control(kScaler, b.cmd, b.block), b.status) << std::hex << b.cmd;
    // The statistics prints of the same numbers.
    EXPECT_EQ(control(kScaler, 0x7001, {}), 0);
    EXPECT_EQ(control(kScaler, 0x7004, {}), 0);
}

// The MP scaler passes the frames on unchanged; 0x7003 {enable, channel}
// and the statistics print 0x7000 are answered.
TEST_F(Chain, MpScalerPassesFramesThrough)
{
    build(kMpScaler, words({kCapture, 0, kFramesOut, 0, 4, 0}));
    if (HasFatalFailure())
        return;
    const std::vector<Pic> got = reader_->read(eachChannel(3, kAll));
    ASSERT_TRUE(eachChannel(3, kAll)(got));
    for (const Pic& p : got) {
        EXPECT_EQ(p.width, 720u);
        EXPECT_EQ(p.height, 576u);
        ASSERT_TRUE(p.stamped);
        EXPECT_EQ(p.st.source, p.ch);
    }
    EXPECT_EQ(control(kMpScaler, 0x7003, words({1, 2})), 0);
    EXPECT_EQ(control(kMpScaler, 0x7003, words({1, 64})), cores::kErrInvalidParam);
    EXPECT_EQ(control(kMpScaler, 0x7000, {}), 0);
    auto info = std::make_unique<System_LinkInfo>();
    ASSERT_EQ(System_linkGetInfo(kMpScaler, info.get()), 0);
    EXPECT_EQ(info->queInfo[0].numCh, kInputs);
}

// The null source describes its channels as its record does and, while
// started, makes a blank picture of each channel every interval of +3080 ms.
TEST_F(Chain, NullSourceMakesBlankFramesAtItsInterval)
{
    constexpr uint32_t kChannels = 3, kIntervalMs = 33;
    std::vector<uint8_t> rec(3088, 0);
    setWord(rec, 0, kFramesOut);
    setWord(rec, 4, kChannels);
    for (uint32_t c = 0; c < kChannels; ++c) {
        const uint32_t w[10] = {7, 0, 48, 32, 720, 576, 768, 768, 0, 1};
        for (uint32_t i = 0; i < 10; ++i)
            setWord(rec, 8 + 48 * c + 4 * (2 + i), w[i]);
    }
    setWord(rec, 3080, kIntervalMs);
    create(kNullSource, rec);
    create(kFramesOut, framesOutRecord(kNullSource));
    auto info = std::make_unique<System_LinkInfo>();
    ASSERT_EQ(System_linkGetInfo(kNullSource, info.get()), 0);
    ASSERT_EQ(info->numQue, 1u);
    ASSERT_EQ(info->queInfo[0].numCh, kChannels);
    EXPECT_EQ(std::memcmp(&info->queInfo[0].chInfo[1], rec.data() + 8 + 48, 48), 0) << "the description as given";

    ASSERT_EQ(System_linkStart(kFramesOut), 0);
    reader_ = std::make_unique<FramesReader>();
    ASSERT_TRUE(reader_->ok());
    EXPECT_TRUE(reader_->readFor(std::chrono::milliseconds(200)).empty()) << "nothing before its start";
    ASSERT_EQ(System_linkStart(kNullSource), 0);
    const std::vector<Pic> got = reader_->read(eachChannel(12, {0, 1, 2}));
    ASSERT_TRUE(eachChannel(12, {0, 1, 2})(got));
    std::map<uint32_t, std::vector<uint64_t>> times;
    for (const Pic& p : got) {
        EXPECT_EQ(p.width, 720u);
        EXPECT_EQ(p.height, 576u);
        EXPECT_EQ(p.pitch, 768u);
        EXPECT_TRUE(p.flat);
        EXPECT_EQ(p.level, 16);
        EXPECT_FALSE(p.stamped);
        times[p.ch].push_back(p.time);
    }
    for (auto& t : times) {
        SCOPED_TRACE("channel " + std::to_string(t.first));
        ASSERT_GE(t.second.size(), 12u);
        // Never faster than the interval: n pictures span (n - 1) intervals,
        // less at most one for a late first picture.
        EXPECT_GE(t.second.back() - t.second.front(), uint64_t(kIntervalMs) * (t.second.size() - 2));
    }
    ASSERT_EQ(System_linkStop(kNullSource), 0);
    reader_->readFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(reader_->readFor(std::chrono::milliseconds(200)).empty()) << "nothing after its stop";

    // Bad records: more than 64 channels, no interval, a side past 4096.
    EXPECT_EQ(System_linkStop(kFramesOut), 0);
    for (uint32_t id : {kFramesOut, kNullSource})
        EXPECT_EQ(System_linkDelete(id), 0);
    created_.clear();
    std::vector<uint8_t> bad = rec;
    setWord(bad, 4, 65);
    create(kNullSource, bad, cores::kErrInvalidParam);
    bad = rec;
    setWord(bad, 3080, 0);
    create(kNullSource, bad, cores::kErrInvalidParam);
    bad = rec;
    setWord(bad, 8 + 24, 5000);
    create(kNullSource, bad, cores::kErrInvalidParam);
}

// A display fed by the capture's queue of four channels shows channel 0
// until 0x4000 {channel} picks another; a channel past 63 is refused.
TEST_F(Chain, ADisplayOfAMultiChannelQueueShowsThePickedChannel)
{
    constexpr uint32_t kSdDisplay = 0x2000002cu;
    DisplayLink_CreateParams d;
    std::memset(&d, 0, sizeof d);
    d.inQueParams = {kCapture, 0};
    d.displayRes = 1;  // 720 x 576
    d.displayId = 2;
    std::vector<uint8_t> rec(sizeof d);
    std::memcpy(rec.data(), &d, sizeof d);
    create(kCapture, captureRecord(kSdDisplay));
    create(kSdDisplay, rec);
    ASSERT_EQ(System_linkStart(kSdDisplay), 0);
    ASSERT_EQ(System_linkStart(kCapture), 0);
    const std::string file = root() + "/var/run/display/display2.ppm";
    // The channel the display shows, from a snapshot newer than seq (-1: none in time).
    auto shown = [&](uint64_t* seq) {
        const auto end = std::chrono::steady_clock::now() + kLongWait;
        while (std::chrono::steady_clock::now() < end) {
            const kcap::test::DisplaySnapshot s = kcap::test::readDisplaySnapshot(file);
            stamp::Stamp st;
            if (s.ok() && s.sequence > *seq && stamp::read(s.luma.data(), s.width, s.width, s.height, &st)) {
                *seq = s.sequence;
                return int64_t(st.source);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return int64_t(-1);
    };
    uint64_t seq = 0;
    EXPECT_EQ(shown(&seq), 0);
    EXPECT_EQ(shown(&seq), 0);
    for (uint32_t ch : {2u, 3u}) {
        ASSERT_EQ(control(kSdDisplay, 0x4000, words({ch})), 0);
        shown(&seq);  // a snapshot may have been under way
        EXPECT_EQ(shown(&seq), int64_t(ch));
    }
    EXPECT_EQ(control(kSdDisplay, 0x4000, words({64})), cores::kErrInvalidParam);
    EXPECT_EQ(control(kSdDisplay, 0x4000, words({1, 1})), cores::kErrBlockSize);
    EXPECT_EQ(shown(&seq), 3);
    System_linkStop(kSdDisplay);
}

}  // namespace
