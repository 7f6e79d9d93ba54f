// The AV-sync client against a shared object the test makes as the VPSS-M3
// does: the host's writes land at the object's offsets, the bitstream log
// wraps, and the audio queues decide play / hold / drop from the player
// times the test sets.
#include "system_fixture.h"

#include "mfw_avsync.h"

#include "ipc/SharedRegion.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

// Offsets of the shared object, written out here from the layout the
// VPSS-M3 firmware uses.
constexpr uint32_t kWallTime = 8, kWallTimeBase = 16, kWallTimeBaseValid = 32;
constexpr uint32_t playerTimeOff(uint32_t d, uint32_t c) { return 40 + 6144 * d + 96 * c; }
constexpr uint32_t refClkOff(uint32_t d) { return 18472 + 328 * d; }
constexpr uint32_t audStatsOff(uint32_t d, uint32_t c) { return 24064 + 1024 * d + 16 * c; }
constexpr uint32_t entryOff(uint32_t d, uint32_t c) { return 27136 + 3840 * d + 60 * c; }
constexpr uint32_t bitsLogOff(uint32_t c) { return 1554728 + 16392 * c; }
constexpr uint32_t kNumAudQueCreated = 1554728 + 16392 * 16;
constexpr uint32_t kObjectSize = kNumAudQueCreated + 4;
static_assert(AVSYNC_SROBJ_OFFSET_NUM_AUDQUE_CREATED == 1817000, "count right after the bitstream logs");

constexpr uint64_t kInvalid = ~uint64_t(0);

class AvsyncClient : public SystemUp {
protected:
    void SetUp() override
    {
        SystemUp::SetUp();
        coreipc::CoreView& v = vpss().view();
        ASSERT_EQ(v.regionHeap(0, &heap_), 0);
        ASSERT_EQ(v.gateCreate(0, &gate_), 0);
        sp_ = v.heapAlloc(heap_, kObjectSize, 128);
        obj_ = static_cast<uint8_t*>(v.ptr(sp_));
        ASSERT_NE(obj_, nullptr);
        std::memset(obj_, 0, kObjectSize);
        put32(0, v.gateSrPtr(gate_));
        std::vector<uint8_t> reply(4);
        std::memcpy(reply.data(), &sp_, 4);
        vpss().setReply(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_GET_SROBJ, reply);
        // Open it again, now that the core has an object to give.
        AvsyncLink_deInit();
        AvsyncLink_init();
        vpss().journalLink(SYSTEM_LINK_ID_AVSYNC);
        ASSERT_EQ(OSA_getAssertCount(), 0u);
    }
    void TearDown() override
    {
        AvsyncLink_deInit();
        if (obj_)
            vpss().view().heapFree(heap_, sp_, kObjectSize);
        if (gate_)
            vpss().view().gateDelete(gate_);
        SystemUp::TearDown();
    }
    FakeCore& vpss() { return core(SYSTEM_PROC_M3VPSS); }

    uint32_t get32(uint32_t off) const
    {
        uint32_t v;
        std::memcpy(&v, obj_ + off, 4);
        return v;
    }
    uint64_t get64(uint32_t off) const { return uint64_t(get32(off)) | uint64_t(get32(off + 4)) << 32; }
    void put32(uint32_t off, uint32_t v) { std::memcpy(obj_ + off, &v, 4); }
    void put64(uint32_t off, uint64_t v)
    {
        put32(off, uint32_t(v));
        put32(off + 4, uint32_t(v >> 32));
    }

    // The link answers 0xa007 with display d, channel c.
    void serveQueueWith(uint32_t d, uint32_t c)
    {
        const uint32_t words[3] = {0, d, c};
        std::vector<uint8_t> b(12);
        std::memcpy(b.data(), words, 12);
        vpss().setReply(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_AUDQUE_CREATE, b);
    }
    // A running player time: media base m at wall time w, 1.0 speed.
    void runPlayerTime(uint32_t off, uint32_t state, uint32_t mode, uint64_t m, uint64_t w)
    {
        put32(off + 4, state);
        put32(off + 8, mode);
        put32(off + 24, 0);
        put64(off + 32, m);
        put64(off + 40, w);
        const float one = 1.0f;
        std::memcpy(obj_ + off + 80, &one, 4);
    }
    // The entry of a channel the queue serves, with avsync on.
    void serveEntry(uint32_t off, uint32_t ch, uint32_t maxLead, uint32_t maxLag)
    {
        put32(off + 4, ch);
        put32(off + 8, 1);
        put32(off + 28, 0);
        put32(off + 32, maxLead);
        put32(off + 36, maxLag);
        put32(off + 48, 0);
    }
    uint32_t srPtrOf(uint32_t off) { return vpss().view().srptr(obj_ + off); }

    uint32_t heap_ = 0, gate_ = 0, sp_ = 0;
    uint8_t* obj_ = nullptr;
};

// The host's own fields land where the core reads them; the core's wall
// time is read where it writes it.
TEST_F(AvsyncClient, WallTimeFieldsAtTheirOffsets)
{
    EXPECT_EQ(Avsync_setWallTimeBase(0x89abcdefu, 0x01234567u), 0);
    EXPECT_EQ(get64(kWallTimeBase), 0x0123456789abcdefull);
    EXPECT_EQ(get32(kWallTimeBaseValid), 1u);
    put64(kWallTime, 0x0000000500000007ull);
    EXPECT_EQ(Avsync_getWallTime(), 0x0000000500000007ull);
}

// Each channel below 16 logs into its own table; the 2049th stamp
// overwrites entry 0; channel 16 writes nothing, and the last table ends
// right before the created-queue count.
TEST_F(AvsyncClient, BitstreamLogWrapsPerChannel)
{
    for (uint64_t i = 1; i <= 2049; i++)
        Avsync_logBitsTimestamp(3, 1000 + i);
    EXPECT_EQ(get32(bitsLogOff(3)), 1u);
    EXPECT_EQ(get64(bitsLogOff(3) + 8), 3049u);           // the 2049th
    EXPECT_EQ(get64(bitsLogOff(3) + 16), 1002u);          // the 2nd stays
    EXPECT_EQ(get64(bitsLogOff(3) + 8 + 8 * 2047), 3048u);  // the 2048th
    EXPECT_EQ(get32(bitsLogOff(2)), 0u);
    EXPECT_EQ(get32(bitsLogOff(4)), 0u);

    for (uint64_t i = 0; i < 2048; i++)
        Avsync_logBitsTimestamp(15, ~uint64_t(0));
    EXPECT_EQ(get32(bitsLogOff(15)), 2048u);
    EXPECT_EQ(get32(kNumAudQueCreated), 0u);

    std::vector<uint8_t> before(obj_, obj_ + kObjectSize);
    Avsync_logBitsTimestamp(16, 5);
    Avsync_logBitsTimestamp(0xffffffffu, 5);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), obj_));
}

// Creating a queue: bad parameters send nothing; the objects the link names
// are reset (where the core asked for it) and counted; delete undoes it.
TEST_F(AvsyncClient, QueueCreateResetsAndCountsItsObjects)
{
    struct Bad {
        AvsyncLink_AudQueCreateParams prm;
    };
    const Bad bad[] = {{{0, 5, 0}}, {{0, 64, 4}}, {{2, 5, 4}}};
    const uint32_t served = vpss().served();
    for (const Bad& b : bad) {
        Avsync_AudQueObj q;
        EXPECT_EQ(Avsync_audQueCreate(&b.prm, &q), AVSYNC_E_INVALIDPARAMS);
    }
    EXPECT_EQ(vpss().served(), served);

    const uint32_t pt = playerTimeOff(1, 5), rc = refClkOff(1), st = audStatsOff(1, 5), en = entryOff(1, 5);
    std::memset(obj_ + pt, 0x33, 96);
    put32(pt, 1);  // reset pending
    std::memset(obj_ + rc, 0x44, 328);
    put32(rc, 1);
    std::memset(obj_ + st, 0x55, 16);
    put32(en + 4, 5);
    serveQueueWith(1, 5);
    Avsync_AudQueObj q;
    const AvsyncLink_AudQueCreateParams prm{1, 5, 4};
    ASSERT_EQ(Avsync_audQueCreate(&prm, &q), 0);
    const auto j = vpss().journal();
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(j.back().cmd, 0xa007u);
    EXPECT_EQ(j.back().prm.size(), 12u);
    EXPECT_EQ(q.playerTime, static_cast<uint8_t*>(SharedRegion_getPtr(sp_)) + pt);
    // Player time: words 0-6 and 22-23 cleared, speed 1.0, 64-bit fields invalid.
    for (uint32_t w : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 22u, 23u})
        EXPECT_EQ(get32(pt + 4 * w), 0u) << w;
    float speed;
    std::memcpy(&speed, obj_ + pt + 80, 4);
    EXPECT_EQ(speed, 1.0f);
    for (uint32_t w = 8; w <= 18; w += 2)
        EXPECT_EQ(get64(pt + 4 * w), kInvalid) << w;
    EXPECT_EQ(get32(pt + 4 * 7), 0x33333333u);  // not part of the reset
    EXPECT_EQ(get32(rc), 0u);
    EXPECT_EQ(get32(rc + 4), 0xffffffffu);
    for (uint32_t w = 4; w <= 16; w++)
        EXPECT_EQ(get32(rc + 4 * w), 0u) << w;
    EXPECT_EQ(get32(rc + 4 * 17), 0x44444444u);
    for (uint32_t w = 0; w < 4; w++)
        EXPECT_EQ(get32(st + 4 * w), 0u);
    EXPECT_EQ(get32(kNumAudQueCreated), 1u);
    EXPECT_EQ(get32(bitsLogOff(15)), 0u);

    // A link answer naming another channel serves nothing, yet counts.
    serveQueueWith(0, 9);
    Avsync_AudQueObj other;
    const AvsyncLink_AudQueCreateParams prm2{0, 6, 2};
    ASSERT_EQ(Avsync_audQueCreate(&prm2, &other), 0);
    EXPECT_EQ(other.playerTime, nullptr);
    EXPECT_EQ(other.syncEntry, nullptr);
    EXPECT_EQ(Avsync_audQueGetPlayerTimeState(&other), 1u);
    EXPECT_EQ(get32(kNumAudQueCreated), 2u);

    EXPECT_EQ(Avsync_audQueDelete(&q), 0);
    EXPECT_EQ(get32(en + 4), 0xffffffffu);
    EXPECT_EQ(get32(pt), 1u);
    EXPECT_EQ(get32(rc), 1u);
    EXPECT_EQ(get32(kNumAudQueCreated), 1u);
    EXPECT_EQ(Avsync_audQueDelete(&other), 0);
    EXPECT_EQ(get32(kNumAudQueCreated), 0u);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

struct Frames {
    std::vector<Avsync_AudFrame> f;
    explicit Frames(std::initializer_list<uint64_t> pts)
    {
        for (uint64_t p : pts)
            f.push_back({p, 7, 0, nullptr});
    }
};

// Video is the master: late within the lag plays, late beyond it and early
// beyond the lead drop (and the next frame is examined), early within the
// lead holds the frame until its time.
TEST_F(AvsyncClient, VideoMasterDecisions)
{
    const uint32_t pt = playerTimeOff(0, 2), en = entryOff(0, 2), st = audStatsOff(0, 2);
    serveQueueWith(0, 2);
    Avsync_AudQueObj q;
    const AvsyncLink_AudQueCreateParams prm{0, 2, 16};
    ASSERT_EQ(Avsync_audQueCreate(&prm, &q), 0);
    put32(en + 40, 1);  // ignore the first PTS: the test sets the clock
    serveEntry(en, 2, 3000, 3000);
    runPlayerTime(pt, 2, 2, 0, 1000);  // player time = now - 1000

    Frames fr{6500, 9990, 10500, 4000, 10600};
    for (auto& f : fr.f)
        ASSERT_EQ(Avsync_audQuePut(&q, &f), 0);
    Avsync_AudFrameList freeList{};
    Avsync_AudFrame* out = nullptr;
    Avsync_CurTime now{11000, 0};  // player time 10000

    // 3500 ms late: dropped; 10 ms late: played.
    EXPECT_EQ(Avsync_audQueGet(&q, &out, &freeList, &now), 0);
    ASSERT_EQ(out, &fr.f[1]);
    EXPECT_EQ(out->syncMaster, 1u);
    ASSERT_EQ(freeList.numFrames, 1u);
    EXPECT_EQ(freeList.frames[0], &fr.f[0]);
    EXPECT_EQ(get64(pt + 72), 9990u);  // last audio PTS
    // 500 ms early, within the lead: held.
    out = nullptr;
    Avsync_audQueGet(&q, &out, &freeList, &now);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(freeList.numFrames, 1u);
    // Its time came: played; then 4000 is 6600 late and 10600 0 ms late.
    now.curTimeMs = 11500;
    EXPECT_EQ(Avsync_audQueGet(&q, &out, &freeList, &now), 0);
    EXPECT_EQ(out, &fr.f[2]);
    now.curTimeMs = 11600;
    EXPECT_EQ(Avsync_audQueGet(&q, &out, &freeList, &now), 0);
    EXPECT_EQ(out, &fr.f[4]);
    ASSERT_EQ(freeList.numFrames, 2u);
    EXPECT_EQ(freeList.frames[1], &fr.f[3]);
    // Early beyond the lead: dropped; the empty queue gives no frame.
    Frames early{20000};
    Avsync_audQuePut(&q, &early.f[0]);
    out = &fr.f[0];
    Avsync_audQueGet(&q, &out, &freeList, &now);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(freeList.numFrames, 3u);
    // {play, replay, skip early, skip late}
    EXPECT_EQ(get32(st), 3u);
    EXPECT_EQ(get32(st + 4), 1u);
    EXPECT_EQ(get32(st + 8), 1u);
    EXPECT_EQ(get32(st + 12), 2u);
    Avsync_audQueDelete(&q);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// Audio is the master: the first frame starts the clock from the first PTSs
// (video 1000, audio 900: media base 899; video 0: base 0) at the caller's
// time; a lag beyond the window moves the reference clock to the frame's
// PTS and every other running player time on the clock by as much.
TEST_F(AvsyncClient, AudioMasterStartsAndAdjustsTheClock)
{
    const uint32_t pt = playerTimeOff(0, 1), other = playerTimeOff(0, 3), idle = playerTimeOff(0, 4);
    const uint32_t en = entryOff(0, 1), rc = refClkOff(0);
    serveQueueWith(0, 1);
    Avsync_AudQueObj q;
    const AvsyncLink_AudQueCreateParams prm{0, 1, 16};
    ASSERT_EQ(Avsync_audQueCreate(&prm, &q), 0);
    serveEntry(en, 1, 100, 100);
    const float one = 1.0f;
    for (uint32_t off : {pt, other, idle}) {
        std::memcpy(obj_ + off + 80, &one, 4);
        for (uint32_t w = 8; w <= 18; w += 2)
            put64(off + 4 * w, kInvalid);
    }
    put64(pt + 56, 1000);    // first video PTS
    put64(other + 56, 0);
    put32(rc + 16, srPtrOf(pt));  // master
    put32(rc + 20, 3);
    put32(rc + 68, srPtrOf(pt));
    put32(rc + 72, srPtrOf(other));
    put32(rc + 76, srPtrOf(idle));  // no first PTS: stays INIT

    Frames fr{900, 1950, 5000};
    for (auto& f : fr.f)
        ASSERT_EQ(Avsync_audQuePut(&q, &f), 0);
    EXPECT_EQ(get64(pt + 48), 900u);  // first audio PTS recorded once
    Avsync_AudFrameList freeList{};
    Avsync_AudFrame* out = nullptr;
    Avsync_CurTime now{50000, 0};
    ASSERT_EQ(Avsync_audQueGet(&q, &out, &freeList, &now), 0);
    EXPECT_EQ(out, &fr.f[0]);
    EXPECT_EQ(out->syncMaster, 0u);
    EXPECT_EQ(get32(pt + 4), 1u);
    EXPECT_EQ(get64(pt + 32), 899u);
    EXPECT_EQ(get64(pt + 40), 50000u);
    EXPECT_EQ(get32(other + 4), 1u);
    EXPECT_EQ(get64(other + 32), 0u);
    EXPECT_EQ(get32(idle + 4), 0u);
    EXPECT_EQ(Avsync_audQueGetPlayerTimeState(&q), 1u);

    // 1000 ms on: player time 1899; 1950 is 51 early, within the window.
    now.curTimeMs = 51000;
    ASSERT_EQ(Avsync_audQueGet(&q, &out, &freeList, &now), 0);
    EXPECT_EQ(out, &fr.f[1]);
    EXPECT_EQ(get32(pt + 88), 0u);
    EXPECT_EQ(get32(pt + 92), 0u);
    // 2000 ms on: player time 2899, 5000 is 2101 early: the average leaves the
    // window, the master moves to 5000 and the other follows by +2101.
    now.curTimeMs = 52000;
    StdoutCapture cap;
    ASSERT_EQ(Avsync_audQueGet(&q, &out, &freeList, &now), 0);
    const std::string text = cap.take();
    EXPECT_EQ(out, &fr.f[2]);
    EXPECT_NE(text.find("AVSYNC:RefCLk Adjust"), std::string::npos) << text;
    EXPECT_NE(text.find("Clock Adjust delta[2101]"), std::string::npos) << text;
    EXPECT_EQ(get64(pt + 32), 5000u);
    EXPECT_EQ(get64(pt + 40), 52000u);
    EXPECT_EQ(get32(pt + 24), 0u);
    EXPECT_EQ(get32(pt + 88), 1u);  // one positive adjustment
    EXPECT_EQ(static_cast<int32_t>(get32(other + 24)), 2101);
    EXPECT_EQ(get32(idle + 24), 0u);
    EXPECT_EQ(freeList.numFrames, 0u);
    EXPECT_EQ(get32(audStatsOff(0, 1)), 3u);
    Avsync_audQueDelete(&q);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// Without a decision: avsync off hands out the oldest frame; a channel the
// entry does not serve plays as it comes; a stopped clock of a served
// channel that waits for video holds the frame.
TEST_F(AvsyncClient, FramesWithoutADecision)
{
    const uint32_t pt = playerTimeOff(2, 0), en = entryOff(2, 0);
    serveQueueWith(2, 0);
    put32(pt, 1);  // reset at create: every PTS invalid
    Avsync_AudQueObj q;
    const AvsyncLink_AudQueCreateParams prm{0, 0, 4};
    ASSERT_EQ(Avsync_audQueCreate(&prm, &q), 0);
    Frames fr{kInvalid, 100, 200};
    Avsync_AudFrameList freeList{};
    Avsync_AudFrame* out = nullptr;
    Avsync_CurTime now{1000, 0};
    EXPECT_EQ(Avsync_audQueGet(&q, &out, &freeList, &now), -1);  // empty at first
    EXPECT_EQ(out, nullptr);

    for (auto& f : fr.f)
        Avsync_audQuePut(&q, &f);
    EXPECT_EQ(get64(pt + 48), 100u);  // the first valid PTS
    EXPECT_EQ(Avsync_audQueGet(&q, &out, &freeList, &now), 0);
    EXPECT_EQ(out, &fr.f[0]);

    // Served by another channel: played whatever its time.
    serveEntry(en, 7, 10, 10);
    runPlayerTime(pt, 1, 0, 0, 0);
    EXPECT_EQ(Avsync_audQueGet(&q, &out, &freeList, &now), 0);
    EXPECT_EQ(out, &fr.f[1]);

    // Served, clock stopped, waiting for video that does not come in 20 ms:
    // the audio starts it after the wait (the wall-time base was invalid).
    put32(en + 4, 0);
    put32(pt + 4, 0);
    put64(pt + 32, kInvalid);
    put64(pt + 40, kInvalid);
    put32(refClkOff(2) + 16, srPtrOf(pt));
    put32(en + 48, 1);
    put32(en + 52, 20);
    EXPECT_EQ(Avsync_audQueGet(&q, &out, &freeList, &now), 0);
    EXPECT_EQ(out, &fr.f[2]);
    EXPECT_EQ(get32(pt + 4), 1u);
    EXPECT_GE(get64(pt + 40), 1020u);  // the caller's time plus the wait
    EXPECT_LT(get64(pt + 40), 31000u);
    Avsync_audQueDelete(&q);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// Flushing hands back at most the free list's eight; what does not fit
// stays queued for the next flush.
TEST_F(AvsyncClient, FlushKeepsWhatTheListCannotHold)
{
    serveQueueWith(0, 0);
    Avsync_AudQueObj q;
    const AvsyncLink_AudQueCreateParams prm{0, 0, 16};
    ASSERT_EQ(Avsync_audQueCreate(&prm, &q), 0);
    std::vector<Avsync_AudFrame> f(10, Avsync_AudFrame{kInvalid, 0, 0, nullptr});
    for (auto& x : f)
        ASSERT_EQ(Avsync_audQuePut(&q, &x), 0);
    Avsync_AudFrameList list{};
    Avsync_AudFrame* last = nullptr;
    const uint32_t reports = OSA_getAssertCount();
    EXPECT_EQ(Avsync_audQueFlush(&q, &last, &list), 0);
    EXPECT_EQ(list.numFrames, 8u);
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(list.frames[i], &f[i]);
    EXPECT_EQ(last, &f[8]);
    EXPECT_GT(OSA_getAssertCount(), reports);
    Avsync_AudFrameList list2{};
    EXPECT_EQ(Avsync_audQueFlush(&q, &last, &list2), 0);
    EXPECT_EQ(list2.numFrames, 0u);
    EXPECT_EQ(last, &f[9]);
    EXPECT_EQ(Avsync_audQueFlush(&q, &last, &list2), 0);
    EXPECT_EQ(last, nullptr);
    Avsync_audQueDelete(&q);
}

// The statistics: only synchronised channels of a display are listed, the
// time-stamp spacing per channel, and the decision logs summarised.
TEST_F(AvsyncClient, StatisticsTables)
{
    const uint32_t pt = playerTimeOff(1, 4);
    put32(entryOff(1, 4) + 4, 4);
    put32(entryOff(1, 4) + 8, 1);
    put32(entryOff(1, 6) + 4, 6);  // avsync off: not listed
    for (uint32_t d = 0; d < 3; d++)
        for (uint32_t c = 0; c < 64; c++)
            if (!(d == 1 && (c == 4 || c == 6)))
                put32(entryOff(d, c) + 4, 0xffffffffu);
    runPlayerTime(pt, 1, 2, 0, 0);
    put32(pt + 88, 3);
    put32(pt + 92, 1);
    put64(pt + 64, 700);
    put64(pt + 72, 650);
    const uint32_t vid[6] = {10, 2, 1, 4, 0, 0};  // play, replay, skip late, skip early, ...
    std::memcpy(obj_ + 19456 + 1536 + 24 * 4, vid, sizeof vid);
    const uint32_t aud[4] = {5, 1, 2, 3};
    std::memcpy(obj_ + audStatsOff(1, 4), aud, sizeof aud);
    put32(1292456, 3);  // capture log of channel 0
    put64(1292456 + 8, 100);
    put64(1292456 + 16, 133);
    put64(1292456 + 24, 166);
    for (uint64_t t : {0, 40, 80, 120})
        Avsync_logBitsTimestamp(2, 1000 + t);
    // Decision log of display 1: {player time, PTS, clock adjust, decision}.
    const uint32_t vlog = 38672 + 417928;
    const uint32_t entries[4][6] = {{1000, 0, 990, 0, 0, 2}, {2000, 0, 1970, 0, 10, 2}, {5, 0, 0, 0, 0, 0}, {6, 0, 0, 0, 0, 1}};
    put32(vlog, 4);
    std::memcpy(obj_ + vlog + 8, entries, sizeof entries);
    // Channel 3's log: {flag, delta, decision}.
    const uint32_t clog = 63256 + 417928 + 12292 * 3;
    const uint32_t chEntries[4][3] = {{0, 20, 2}, {1, 99, 2}, {0, 40, 2}, {0, 0, 0}};
    put32(clog, 4);
    std::memcpy(obj_ + clog + 4, chEntries, sizeof chEntries);

    StdoutCapture cap;
    EXPECT_EQ(Avsync_printStatistics(), 0);
    const std::string out = cap.take();
    EXPECT_TRUE(linesInOrder(out, {
                                      " AVSYNC:PlayerTimer Stats DisplayID:1",
                                      " AVSYNC:PlayerTimer Stats NumCh:1",
                                      "   4|        3        1     700     650",
                                      " AVSYNC:Video Stats DisplayID:1",
                                      "   4|    10      2     4    1         0        0",
                                      " AVSYNC:Audio Stats DisplayID:1",
                                      "   4|     5      1     2    3",
                                      " AVSYNC:Capture TS Avg Delta ",
                                      "   0|    33",
                                      " AVSYNC:IPCBITSOUT TS Avg Delta",
                                      "   2|    40",
                                      " AVGPTSDELTA NUMPLAY NUMSKIP NUMREPLAY NUMCLKADJ",
                                      " AVGPTSDELTA NUMPLAY NUMSKIP NUMREPLAY NUMCLKADJ",
                                      "          15       2       1         1         1",
                                      "     3 |          30       3       1         0          1",
                                  }));
    EXPECT_EQ(out.find("DisplayID:0"), std::string::npos);
    EXPECT_EQ(out.find("DisplayID:2"), std::string::npos);
}

}  // namespace
