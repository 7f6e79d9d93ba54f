// The links only the stock chains use, on the emulated VPSS core, between a
// capture (or nothing) and the IPC frames-out link read by the host: the
// scaler's sizes by ratio and by explicit size, rates and per-channel
// commands; the MP scaler's pass-through; the null source's blank frames at
// the record's interval; the DEI's five queues with their enables, scale
// factors and rates; a display's pick of one channel.
#include "frame_chain.h"

#include "cores/link.h"
#include "display_snapshot.h"
#include "link_api/captureLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/mergeLink.h"

#include <cstdlib>

namespace {

using namespace framechain;

::testing::Environment* const gEnv = addChainEnv("poll_ms=2 capture_time_scale=2 display_snapshot_ms=50");

constexpr uint32_t kCapture = 0x20000021u, kScaler = 0x20000034u, kMpScaler = 0x20000037u, kNullSource = 0x20000007u;
constexpr uint32_t kInputs = 4;
const std::set<uint32_t> kAll = {0, 1, 2, 3};

std::vector<uint8_t> captureRecord(uint32_t next)
{
    CaptureLink_CreateParams cap;
    std::memset(&cap, 0, sizeof cap);
    cap.isPalMode = 1;
    cap.numVipInst = 1;  // one port of four channels
    cap.vipInst[0].standard = CAPTURE_STD_MUX_4CH_D1;
    cap.vipInst[0].numOutput = 1;
    cap.outQueParams[0].nextLink = next;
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

// An IPC frames-out record's rates (+56 in, +60 out) pass that share of
// every channel's frames; 0x7000 gives one channel a rate of its own.
TEST_F(Chain, FramesOutKeepsItsRecordsRate)
{
    create(kCapture, captureRecord(kFramesOut));
    std::vector<uint8_t> out = framesOutRecord(kCapture);
    setWord(out, 56, 30);
    setWord(out, 60, 10);
    create(kFramesOut, out);
    ASSERT_EQ(control(kFramesOut, 0x7000, words({1, 30, 30})), 0);
    ASSERT_EQ(System_linkStart(kFramesOut), 0);
    ASSERT_EQ(System_linkStart(kCapture), 0);
    reader_ = std::make_unique<FramesReader>();
    ASSERT_TRUE(reader_->ok());
    const auto n = countByChannel(reader_->read(eachChannel(30, {1})));
    ASSERT_GE(n.count(1) ? n.at(1) : 0u, 30u);
    for (uint32_t c : {0u, 2u, 3u}) {
        const uint32_t k = n.count(c) ? n.at(c) : 0;
        EXPECT_GE(k, 5u) << "channel " << c << ": a third of the frames";
        EXPECT_LE(k, n.at(1) / 2) << "channel " << c << ": a third of the frames";
    }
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
// until 0x4000 {channel} picks another; a channel past 63 is refused. Its
// record's second input (a running null source's blank frames) is ignored:
// every picture shown carries the picked channel's stamp.
TEST_F(Chain, ADisplayOfAMultiChannelQueueShowsThePickedChannel)
{
    constexpr uint32_t kSdDisplay = 0x2000002cu;
    DisplayLink_CreateParams d;
    std::memset(&d, 0, sizeof d);
    d.numInputQue = 2;
    d.inQueParams[0] = {kCapture, 0};
    d.inQueParams[1] = {kNullSource, 0};
    d.displayRes = 1;  // 720 x 576
    d.word32 = 5;
    std::vector<uint8_t> rec(sizeof d);
    std::memcpy(rec.data(), &d, sizeof d);
    std::vector<uint8_t> blank(3088, 0);
    setWord(blank, 0, kSdDisplay);
    setWord(blank, 4, 1);
    setWord(blank, 8 + 24, 720);
    setWord(blank, 8 + 28, 576);
    setWord(blank, 3080, 10);
    create(kCapture, captureRecord(kSdDisplay));
    create(kNullSource, blank);
    create(kSdDisplay, rec);
    ASSERT_EQ(System_linkStart(kSdDisplay), 0);
    ASSERT_EQ(System_linkStart(kNullSource), 0);
    ASSERT_EQ(System_linkStart(kCapture), 0);
    const std::string file = root() + "/var/run/display/display2.ppm";
    // The channel of the first snapshot newer than seq that shows a picture
    // (-1: none in time, -2: a picture without a stamp, or black once a
    // picture was shown).
    bool pictureSeen = false;
    auto shown = [&](uint64_t* seq) {
        const auto end = std::chrono::steady_clock::now() + kLongWait;
        while (std::chrono::steady_clock::now() < end) {
            const kcap::test::DisplaySnapshot s = kcap::test::readDisplaySnapshot(file);
            if (s.ok() && s.sequence > *seq) {
                *seq = s.sequence;
                stamp::Stamp st;
                if (stamp::read(s.luma.data(), s.width, s.width, s.height, &st)) {
                    pictureSeen = true;
                    return int64_t(st.source);
                }
                if (pictureSeen || s.luma[size_t(s.height / 2) * s.width + s.width / 2] != 16)
                    return int64_t(-2);
                // black: nothing shown yet
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return int64_t(-1);
    };
    uint64_t seq = 0;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(shown(&seq), 0) << "snapshot " << i;
    for (uint32_t ch : {2u, 3u}) {
        ASSERT_EQ(control(kSdDisplay, 0x4000, words({ch})), 0);
        // Snapshots under way while the channel changed show the old one or black.
        int tries = 0;
        while (shown(&seq) != int64_t(ch) && ++tries < 20) {
        }
        EXPECT_LT(tries, 20);
        EXPECT_EQ(shown(&seq), int64_t(ch));
        EXPECT_EQ(shown(&seq), int64_t(ch));
    }
    EXPECT_EQ(control(kSdDisplay, 0x4000, words({64})), cores::kErrInvalidParam);
    EXPECT_EQ(control(kSdDisplay, 0x4000, words({1, 1})), cores::kErrBlockSize);
    EXPECT_EQ(shown(&seq), 3);
    for (uint32_t id : {kSdDisplay, kNullSource})
        System_linkStop(id);
}

// A DEI with five queues into one merge (its channels queue after queue:
// q0 0..3, q1 4..7, ..., q4 16..19) read by the host. Per-channel scale
// factors: q0 half size, q1 a half to a fifth by channel, q2 CIF, q3 QCIF;
// q4 disabled in the record. Rates: PAL field rate 50 in, q2 5 frames a
// second out of 25, the others every frame; 0x3003 stops channel 1 on q3,
// 0x3002 channel 2 on q0.
TEST_F(Chain, DeiWithFiveQueuesScalesEachChannelAndKeepsItsRates)
{
    constexpr uint32_t kDei = 0x20000027u, kMerge = 0x20000011u;
    DeiLink_CreateParams d;
    DeiLink_CreateParams_Init(&d);
    d.inQueParams = {kCapture, 0};
    for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; ++q) {
        d.outQueParams[q].nextLink = kMerge;
        d.enableOut[q] = q < 4;
    }
    for (uint32_t c = 0; c < DEI_LINK_MAX_CH; ++c) {
        d.outScaleFactor[0][c].ratio = DeiLink_ScaleRatio{1, 2, 1, 2};
        const uint32_t den = 2 + c % 4;
        d.outScaleFactor[1][c].ratio = DeiLink_ScaleRatio{1, den, 1, den};
        d.outScaleFactor[2][c].scaleMode = DEI_SCALE_MODE_ABSOLUTE;
        d.outScaleFactor[2][c].absolute = DeiLink_ScaleSize{352, 288, 1, 1};
        d.outScaleFactor[3][c].scaleMode = DEI_SCALE_MODE_ABSOLUTE;
        d.outScaleFactor[3][c].absolute = DeiLink_ScaleSize{176, 144, 1, 1};
    }
    d.inputFrameRate = 50;
    d.outputFrameRate[4] = 25;
    d.outputFrameRate[5] = 0;
    d.outputFrameRate[6] = 5;
    d.outputFrameRate[7] = 25;
    std::vector<uint8_t> rec(sizeof d);
    std::memcpy(rec.data(), &d, sizeof d);

    // Bad scale factors on an enabled queue: a ratio over 0, an unknown mode.
    DeiLink_CreateParams bad = d;
    bad.outScaleFactor[1][3].ratio.heightDenominator = 0;
    std::vector<uint8_t> badRec(sizeof bad);
    std::memcpy(badRec.data(), &bad, sizeof bad);
    create(kCapture, captureRecord(kDei));
    create(kDei, badRec, cores::kErrInvalidParam);
    bad = d;
    bad.outScaleFactor[0][0].scaleMode = 2;
    std::memcpy(badRec.data(), &bad, sizeof bad);
    create(kDei, badRec, cores::kErrInvalidParam);

    create(kDei, rec);
    MergeLink_CreateParams m;
    std::memset(&m, 0, sizeof m);
    m.numInQue = DEI_LINK_MAX_OUT_QUE;
    for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; ++q)
        m.inQueParams[q] = {kDei, q};
    m.outQueParams.nextLink = kFramesOut;
    m.notifyNextLink = 1;
    std::vector<uint8_t> mrec(sizeof m);
    std::memcpy(mrec.data(), &m, sizeof m);
    create(kMerge, mrec);
    create(kFramesOut, framesOutRecord(kMerge));

    struct Size {
        uint32_t w, h;
    };
    const Size want[4][kInputs] = {{{360, 288}, {360, 288}, {360, 288}, {360, 288}},
                                   {{360, 288}, {240, 192}, {180, 144}, {144, 114}},
                                   {{352, 288}, {352, 288}, {352, 288}, {352, 288}},
                                   {{176, 144}, {176, 144}, {176, 144}, {176, 144}}};
    auto info = std::make_unique<System_LinkInfo>();
    ASSERT_EQ(System_linkGetInfo(kDei, info.get()), 0);
    ASSERT_EQ(info->numQue, uint32_t(DEI_LINK_MAX_OUT_QUE));
    for (uint32_t q = 0; q < 4; ++q)
        for (uint32_t c = 0; c < kInputs; ++c) {
            EXPECT_EQ(info->queInfo[q].chInfo[c].width, want[q][c].w) << "queue " << q << " channel " << c;
            EXPECT_EQ(info->queInfo[q].chInfo[c].height, want[q][c].h) << "queue " << q << " channel " << c;
        }
    DeiLink_chDynamicSetOutRes r{1, 3, 0, 0, {0, 0, 0}};
    ASSERT_EQ(System_linkControl(kDei, DEI_LINK_CMD_GET_OUTPUTRESOLUTION, &r, sizeof r, 1), 0);
    EXPECT_EQ(r.width, 144u);
    EXPECT_EQ(r.height, 114u);
    EXPECT_EQ(r.pitch[0], 720u);

    DeiLink_ChFpsParams stop{1, 3, 25, 0};
    ASSERT_EQ(System_linkControl(kDei, DEI_LINK_CMD_SET_FRAME_RATE, &stop, sizeof stop, 1), 0);
    DeiLink_ChannelInfo off{2, 0, 0};
    ASSERT_EQ(System_linkControl(kDei, DEI_LINK_CMD_DISABLE_CHANNEL, &off, sizeof off, 1), 0);
    ASSERT_EQ(System_linkStart(kFramesOut), 0);
    ASSERT_EQ(System_linkStart(kCapture), 0);
    reader_ = std::make_unique<FramesReader>(true);
    ASSERT_TRUE(reader_->ok());
    const std::set<uint32_t> q2 = {8, 9, 10, 11};
    const std::vector<Pic> got = reader_->read(eachChannel(4, q2));
    ASSERT_TRUE(eachChannel(4, q2)(got)) << got.size() << " pictures";
    const auto n = countByChannel(got);
    for (const Pic& p : got) {
        SCOPED_TRACE("merged channel " + std::to_string(p.ch));
        ASSERT_LT(p.ch, 16u) << "queue 4 is disabled";
        const uint32_t q = p.ch / kInputs, c = p.ch % kInputs;
        EXPECT_EQ(p.width, want[q][c].w);
        EXPECT_EQ(p.height, want[q][c].h);
        EXPECT_EQ(p.pitch, 720u);
        ASSERT_TRUE(p.stamped);
        EXPECT_EQ(p.st.source, c);
    }
    // An output at half the size of another of the same input picture is
    // that picture averaged two by two: q3 (176 x 144) against q2 (352 x 288)
    // of the same capture slot, which carries the same stamp.
    struct Halved {
        uint32_t small, large;
    };
    size_t compared = 0;
    for (const Halved& h : {Halved{12, 8}, Halved{14, 10}, Halved{15, 11}}) {
        for (const Pic& a : got) {
            if (a.ch != h.small)
                continue;
            for (const Pic& b : got) {
                if (b.ch != h.large || b.time != a.time)
                    continue;
                SCOPED_TRACE("channel " + std::to_string(a.ch) + " against " + std::to_string(b.ch) + " at " +
                             std::to_string(a.time));
                ASSERT_EQ(b.width, 2 * a.width);
                ASSERT_EQ(b.height, 2 * a.height);
                EXPECT_TRUE(a.st == b.st) << "frame " << a.st.frame << " against " << b.st.frame;
                size_t off = 0;
                for (uint32_t r = 0; r < a.height; ++r)
                    for (uint32_t c = 0; c < a.width; ++c) {
                        const uint8_t* q = &b.luma[size_t(2 * r) * b.width + 2 * c];
                        const int mean = (q[0] + q[1] + q[b.width] + q[b.width + 1] + 2) / 4;
                        off += std::abs(mean - int(a.luma[size_t(r) * a.width + c])) > 2;
                    }
                EXPECT_LT(off, size_t(a.width) * a.height / 1000) << "samples unlike the larger picture's average";
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 0u) << "no capture slot was seen at both sizes";
    EXPECT_EQ(n.count(2), 0u) << "channel 2 disabled on queue 0";
    EXPECT_EQ(n.count(13), 0u) << "channel 1 stopped on queue 3";
    for (uint32_t c : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 12u, 14u, 15u}) {
        const uint32_t m = n.count(c) ? n.at(c) : 0;
        EXPECT_GE(m, 2 * n.at(8)) << "every frame on merged channel " << c;
    }
    System_linkStop(kCapture);
}

// The second IPC pair and the VIDEO-M3 merge: the capture's channels sent
// twice to VIDEO-M3 (0x20000000 -> 0x10000002, 0x20000001 -> 0x10000003),
// merged there (copy A channels 0..3, copy B 4..7) and back to VPSS-M3 to
// the host: every merged channel arrives with its capture channel's stamp.
TEST_F(Chain, TheSecondIpcPairFeedsTheVideoMerge)
{
    auto ipc = [](uint32_t prev, uint32_t next, uint32_t notifyNext, uint32_t notifyPrev) {
        std::vector<uint8_t> r = framesOutRecord(prev);
        setWord(r, 8, next);
        System_IpcLinkCreateParams p;
        std::memcpy(&p, r.data(), sizeof p);
        p.notifyNextLink = notifyNext;
        p.notifyPrevLink = notifyPrev;
        p.noNotifyMode = 0;
        std::memcpy(r.data(), &p, sizeof p);
        return r;
    };
    constexpr uint32_t kDup = 0x2000000cu, kOutA = 0x20000000u, kOutB = 0x20000001u, kInA = 0x10000002u, kInB = 0x10000003u,
                       kVideoMerge = 0x1000000eu, kBack = 0x10000000u, kBackIn = 0x20000002u;
    create(kCapture, captureRecord(kDup));
    create(kDup, words({kCapture, 0, 2, kOutA, kOutB, SYSTEM_LINK_ID_INVALID, SYSTEM_LINK_ID_INVALID, SYSTEM_LINK_ID_INVALID, 1}));
    create(kOutA, ipc(kDup, kInA, 1, 0));
    create(kInA, ipc(kOutA, kVideoMerge, 0, 1));
    std::vector<uint8_t> outB = ipc(kDup, kInB, 1, 0);
    setWord(outB, 4, 1);  // the dup's second queue
    create(kOutB, outB);
    create(kInB, ipc(kOutB, kVideoMerge, 0, 1));
    create(kVideoMerge, words({2, kInA, 0, kInB, 0, 0, 0, 0, 0, 0, 0, 0, 0, kBack, 1}));
    create(kBack, ipc(kVideoMerge, kBackIn, 1, 0));
    create(kBackIn, ipc(kBack, kFramesOut, 0, 1));
    create(kFramesOut, framesOutRecord(kBackIn));
    for (uint32_t id : {kFramesOut, kBackIn, kBack, kVideoMerge, kInB, kOutB, kInA, kOutA, kCapture})
        ASSERT_EQ(System_linkStart(id), 0) << std::hex << id;
    std::vector<uint8_t> ci = words({kInB, 0, 0});
    ASSERT_EQ(System_linkControl(kVideoMerge, 0x7001, ci.data(), 12, 1), 0);
    EXPECT_EQ(ci, words({kInB, kInputs, kInputs})) << "copy B's channels follow copy A's";
    reader_ = std::make_unique<FramesReader>();
    ASSERT_TRUE(reader_->ok());
    const std::set<uint32_t> all = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<Pic> got = reader_->read(eachChannel(3, all));
    ASSERT_TRUE(eachChannel(3, all)(got)) << got.size() << " pictures";
    for (const Pic& p : got) {
        SCOPED_TRACE("merged channel " + std::to_string(p.ch));
        ASSERT_LT(p.ch, 2 * kInputs);
        ASSERT_TRUE(p.stamped);
        EXPECT_EQ(p.st.source, p.ch % kInputs);
    }
    reader_.reset();
    for (uint32_t id : {kCapture, kOutA, kInA, kOutB, kInB, kVideoMerge, kBack, kBackIn, kFramesOut})
        System_linkStop(id);
}

}  // namespace
