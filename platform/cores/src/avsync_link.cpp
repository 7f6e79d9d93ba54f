// The AV-sync link of the VPSS-M3 (SYSTEM_LINK_ID_AVSYNC, resident). At its
// first command it makes the shared object the host opens
// (AVSYNC_LINK_CMD_GET_SROBJ) and the gate at its start; while the core runs
// it keeps the object's wall time (the board's monotonic clock in ms, the
// clock the host's wall-time base comes from) and counts, per display and
// channel, the pictures the display's mosaic shows of the channels its
// configuration (AVSYNC_LINK_CMD_AVSYNCCFG) synchronises. The playback
// controls (AVSYNC_LINK_CMD_PAUSE .. _SET_PLAYBACK_SPEED,
// AVSYNC_LINK_CMD_STEP_FWD .. _SCAN) name a display link and a channel
// (0x41: all of them) and act on their player times.
#include "avsync_link.h"

#include "core.h"
#include "frame_link.h"
#include "link_table.h"

#include "coreipc/core.h"
#include "link_api/avsyncLink.h"
#include "link_api/displayLink.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

namespace cores {

namespace {

constexpr uint16_t kAvsyncRegion = 0;
constexpr uint32_t kChannels = AVSYNC_MAX_CHANNELS_PER_DISPLAY;
constexpr uint32_t kDisplays = AVSYNC_MAX_DISPLAYS;
constexpr uint32_t kConfigs = 4;        // SYSTEM_LINK_ID_DISPLAY_0 .. _3
constexpr uint32_t kVidStatsPlay = 0;   // video statistics: play, replay, skip late, skip early, ...
constexpr uint32_t kVidStatsReplay = 1;

// The block size of each command, AVSYNC_LINK_CMD_INIT .. AVSYNC_LINK_CMD_SCAN.
constexpr uint32_t kBlockSize[16] = {8, 0, 8, 8, 16, 4, sizeof(AvsyncLink_SynchConfigParams), 12,
                                     8, 16, 16, 8, 8, 12, 32, 16};

class AvsyncLink : public Link {
public:
    using Link::Link;

    ~AvsyncLink() override
    {
        coreipc::CoreView& v = framework().view();
        if (obj_)
            v.heapFree(heap_, obj_, AVSYNC_SROBJ_SIZE);
        if (gate_)
            v.gateDelete(gate_);
    }

    int32_t getInfo(System_LinkInfo* info) override
    {
        info->numQue = 0;
        return kOk;
    }

    // Polled while the core runs: the wall time.
    void newData() override
    {
        if (!o_)
            return;
        Gate g(*this);
        put64(AVSYNC_SROBJ_OFFSET_WALLTIME, boardTimeMs());
    }

    int32_t control(uint32_t cmd, const Block& b) override
    {
        if (cmd < AVSYNC_LINK_CMD_INIT || cmd > AVSYNC_LINK_CMD_SCAN)
            return kErrUnknownCommand;
        if (b.size != kBlockSize[cmd - AVSYNC_LINK_CMD_INIT])
            return kErrBlockSize;
        if (!made())
            return kErrNoMemory;
        uint32_t w[8] = {};
        std::memcpy(w, b.data, std::min<size_t>(b.size, sizeof w));
        Gate g(*this);
        put64(AVSYNC_SROBJ_OFFSET_WALLTIME, boardTimeMs());
        switch (cmd) {
        case AVSYNC_LINK_CMD_INIT:
            std::memcpy(o_ + AVSYNC_SROBJ_OFFSET_WALLTIME_BASE, b.data, 8);
            put32(AVSYNC_SROBJ_OFFSET_WALLTIME_BASE_VALID, 1);
            return kOk;
        case AVSYNC_LINK_CMD_DEINIT:
            return kOk;
        case AVSYNC_LINK_CMD_GET_SROBJ:
            std::memcpy(b.data, &obj_, 4);
            return kOk;
        case AVSYNC_LINK_CMD_AVSYNCCFG:
            return configure(b);
        case AVSYNC_LINK_CMD_AUDQUE_CREATE:
            return audioQueue(b, w);
        default:
            return playback(cmd, w);
        }
    }

    void videoPlayed(uint32_t swmsLinkId, uint32_t ch, uint64_t timeMs)
    {
        if (!o_ || ch >= kChannels)
            return;
        auto counts = [&](uint32_t d) {
            const Config& c = configs_[d];
            return c.set && c.prm.syncMasterLinkId == swmsLinkId && synchronised(c, ch);
        };
        bool any = false;
        for (uint32_t d = 0; d < kDisplays; ++d)
            any |= counts(d);
        if (!any)
            return;
        Gate g(*this);
        for (uint32_t d = 0; d < kDisplays; ++d) {
            if (!counts(d))
                continue;
            const uint32_t pt = AVSYNC_SROBJ_OFFSET_PLAYERTIME(d, ch);
            if (get32(pt + 4 * AVSYNC_PT_WORD_STATE) == AVSYNC_PLAYERTIME_STATE_INIT)
                startPlayerTime(pt, timeMs);
            put64(pt + 4 * AVSYNC_PT_WORD_LAST_VIDEO_PTS, timeMs);
            const uint32_t stats = AVSYNC_SROBJ_OFFSET_VIDSTATS(d, ch);
            const uint32_t which = paused_[d][ch] ? kVidStatsReplay : kVidStatsPlay;
            put32(stats + 4 * which, get32(stats + 4 * which) + 1);
        }
    }

private:
    struct Config {
        bool set = false;
        AvsyncLink_SynchConfigParams prm;
    };

    // The gate of the shared object, held for a scope.
    class Gate {
    public:
        explicit Gate(AvsyncLink& l) : l_(l) { entered_ = l_.framework().view().gateEnter(l_.gate_, &key_) == 0; }
        ~Gate()
        {
            if (entered_)
                l_.framework().view().gateLeave(l_.gate_, key_);
        }
        Gate(const Gate&) = delete;
        Gate& operator=(const Gate&) = delete;

    private:
        AvsyncLink& l_;
        uint32_t key_ = 0;
        bool entered_ = false;
    };

    static bool synchronised(const Config& c, uint32_t ch)
    {
        const uint32_t n = c.prm.numCh == 0xFFFFFFFFu ? kChannels : c.prm.numCh;
        return ch < n && c.prm.chPrm[ch].avsyncEnable != 0;
    }

    // Display index 0..2 of a display link id; -1 for another id.
    static int display(uint32_t linkId)
    {
        const uint32_t d = linkId - SYSTEM_LINK_ID_DISPLAY_0;
        return d < kDisplays ? int(d) : -1;
    }

    int32_t configure(const Block& b)
    {
        auto cfg = std::make_unique<AvsyncLink_SynchConfigParams>();
        std::memcpy(cfg.get(), b.data, sizeof *cfg);
        const uint32_t idx = cfg->displayLinkId - SYSTEM_LINK_ID_DISPLAY_0;
        if (idx >= kConfigs || (cfg->numCh != 0xFFFFFFFFu && cfg->numCh > kChannels))
            return kErrInvalidParam;
        configs_[idx].prm = *cfg;
        configs_[idx].set = true;
        if (idx >= kDisplays)
            return kOk;  // a fourth display: kept, it has no place in the object
        // The entries where the host reads them; the player times of the
        // display start over on its reference clock, its first synchronised
        // channel the master.
        const uint32_t n = cfg->numCh == 0xFFFFFFFFu ? kChannels : cfg->numCh;
        const uint32_t rc = AVSYNC_SROBJ_OFFSET_REFCLK(idx);
        std::memset(o_ + rc, 0, 4 * AVSYNC_RC_WORD_PLAYERTIMES + 4 * AVSYNC_RC_MAX_PLAYERTIMES);
        put32(rc + 4, 0xFFFFFFFFu);
        uint32_t count = 0;
        for (uint32_t c = 0; c < kChannels; ++c) {
            std::memcpy(o_ + AVSYNC_SROBJ_OFFSET_SYNCHENTRY(idx, c), c < n ? &cfg->chPrm[c] : &kOffEntry, sizeof kOffEntry);
            const uint32_t pt = AVSYNC_SROBJ_OFFSET_PLAYERTIME(idx, c);
            resetPlayerTime(pt);
            std::memset(o_ + AVSYNC_SROBJ_OFFSET_VIDSTATS(idx, c), 0, 24);
            paused_[idx][c] = false;
            if (c >= n || !cfg->chPrm[c].avsyncEnable)
                continue;
            put32(pt + 4 * AVSYNC_PT_WORD_CLOCK_MODE, cfg->chPrm[c].playerTimerMode);
            const uint32_t sp = framework().view().srptr(o_ + pt);
            if (count == 0)
                put32(rc + 4 * AVSYNC_RC_WORD_MASTER, sp);
            put32(rc + 4 * (AVSYNC_RC_WORD_PLAYERTIMES + count), sp);
            ++count;
        }
        put32(rc + 4 * AVSYNC_RC_WORD_NUM_PLAYERTIMES, count);
        return kOk;
    }

    // {word 0 or 1, channel, depth}: the first display that synchronises the
    // channel serves the queue; the answer names it, or channel -1 for none.
    int32_t audioQueue(const Block& b, const uint32_t* w)
    {
        const uint32_t ch = w[1];
        if (w[0] > 1 || ch >= kChannels || w[2] == 0)
            return kErrInvalidParam;
        uint32_t reply[3] = {w[0], 0, 0xFFFFFFFFu};
        for (uint32_t d = 0; d < kDisplays; ++d)
            if (configs_[d].set && synchronised(configs_[d], ch)) {
                put32(AVSYNC_SROBJ_OFFSET_SYNCHENTRY(d, ch) + 4, ch);
                reply[1] = d;
                reply[2] = ch;
                break;
            }
        std::memcpy(b.data, reply, sizeof reply);
        return kOk;
    }

    int32_t playback(uint32_t cmd, const uint32_t* w)
    {
        const int d = display(w[0]);
        if (d < 0)
            return kErrInvalidParam;
        // Controls with a channel word: a channel of the display or all of them.
        uint32_t first = 0, last = 0;
        const bool perChannel = cmd != AVSYNC_LINK_CMD_SET_VIDEO_BACKEND_DELAY && cmd != AVSYNC_LINK_CMD_SEEK;
        if (perChannel) {
            if (w[1] == AVSYNC_ALL_CHANNEL_ID) {
                last = kChannels;
            } else if (w[1] < kChannels) {
                first = w[1];
                last = w[1] + 1;
            } else {
                return kErrInvalidParam;
            }
        }
        switch (cmd) {
        case AVSYNC_LINK_CMD_SET_VIDEO_BACKEND_DELAY:
            backEndDelayMs_[d] = w[1];
            return kOk;
        case AVSYNC_LINK_CMD_SEEK:
            for (uint32_t c = 0; c < kChannels; ++c)
                resetPlayerTime(AVSYNC_SROBJ_OFFSET_PLAYERTIME(d, c));
            return kOk;
        default:
            break;
        }
        for (uint32_t c = first; c < last; ++c) {
            const uint32_t pt = AVSYNC_SROBJ_OFFSET_PLAYERTIME(d, c);
            switch (cmd) {
            case AVSYNC_LINK_CMD_PAUSE:
                paused_[d][c] = true;
                break;
            case AVSYNC_LINK_CMD_UNPAUSE:
            case AVSYNC_LINK_CMD_PLAY:
                paused_[d][c] = false;
                break;
            case AVSYNC_LINK_CMD_SET_PLAYBACK_SPEED: {
                const float speed = float(w[2]) / 1000.0f;
                std::memcpy(o_ + pt + 4 * AVSYNC_PT_WORD_SPEED, &speed, 4);
                break;
            }
            case AVSYNC_LINK_CMD_SET_FIRST_VIDPTS:
                put64(pt + 4 * AVSYNC_PT_WORD_FIRST_VIDEO_PTS, uint64_t(w[2]) | uint64_t(w[3]) << 32);
                break;
            case AVSYNC_LINK_CMD_SET_FIRST_AUDPTS:
                put64(pt + 4 * AVSYNC_PT_WORD_FIRST_AUDIO_PTS, uint64_t(w[2]) | uint64_t(w[3]) << 32);
                break;
            case AVSYNC_LINK_CMD_RESET_PLAYERTIME:
                resetPlayerTime(pt);
                break;
            default:  // step forward, scan: nothing to hold back here
                break;
            }
        }
        return kOk;
    }

    // Player time at reset: words 0-6 and 22-23 zero, speed 1.0, the 64-bit
    // fields invalid.
    void resetPlayerTime(uint32_t pt)
    {
        const uint32_t mode = get32(pt + 4 * AVSYNC_PT_WORD_CLOCK_MODE);
        std::memset(o_ + pt, 0, 7 * 4);
        put32(pt + 4 * AVSYNC_PT_WORD_CLOCK_MODE, mode);
        for (uint32_t wd = AVSYNC_PT_WORD_MEDIA_TIME_BASE; wd <= AVSYNC_PT_WORD_LAST_AUDIO_PTS; wd += 2)
            put64(pt + 4 * wd, AVSYNC_INVALID_PTS);
        const float one = 1.0f;
        std::memcpy(o_ + pt + 4 * AVSYNC_PT_WORD_SPEED, &one, 4);
        put32(pt + 4 * AVSYNC_PT_WORD_POS_ADJUST, 0);
        put32(pt + 4 * AVSYNC_PT_WORD_NEG_ADJUST, 0);
    }

    // The first picture shown: the media base from the first PTSs (the
    // picture's time when none was set), the wall-time base now.
    void startPlayerTime(uint32_t pt, uint64_t timeMs)
    {
        uint64_t v = get64(pt + 4 * AVSYNC_PT_WORD_FIRST_VIDEO_PTS);
        const uint64_t a = get64(pt + 4 * AVSYNC_PT_WORD_FIRST_AUDIO_PTS);
        if (v == AVSYNC_INVALID_PTS) {
            v = timeMs;
            put64(pt + 4 * AVSYNC_PT_WORD_FIRST_VIDEO_PTS, v);
        }
        const uint64_t base = a != AVSYNC_INVALID_PTS && a < v ? a : v;
        if (get64(pt + 4 * AVSYNC_PT_WORD_MEDIA_TIME_BASE) == AVSYNC_INVALID_PTS)
            put64(pt + 4 * AVSYNC_PT_WORD_MEDIA_TIME_BASE, base ? base - 1 : 0);
        if (get64(pt + 4 * AVSYNC_PT_WORD_WALL_TIME_BASE) == AVSYNC_INVALID_PTS)
            put64(pt + 4 * AVSYNC_PT_WORD_WALL_TIME_BASE, get64(AVSYNC_SROBJ_OFFSET_WALLTIME));
        put32(pt + 4 * AVSYNC_PT_WORD_STATE, AVSYNC_PLAYERTIME_STATE_RUNNING);
    }

    bool made()
    {
        if (obj_)
            return true;
        coreipc::CoreView& v = framework().view();
        if (v.regionHeap(kAvsyncRegion, &heap_) != 0 || v.gateCreate(kAvsyncRegion, &gate_) != 0)
            return false;
        const uint32_t sp = v.heapAlloc(heap_, AVSYNC_SROBJ_SIZE, 128);
        auto* o = static_cast<uint8_t*>(v.ptr(sp));
        if (!o) {
            v.gateDelete(gate_);
            gate_ = 0;
            return false;
        }
        std::memset(o, 0, AVSYNC_SROBJ_SIZE);
        o_ = o;
        obj_ = sp;
        put32(AVSYNC_SROBJ_OFFSET_GATE, v.gateSrPtr(gate_));
        for (uint32_t d = 0; d < kDisplays; ++d) {
            put32(AVSYNC_SROBJ_OFFSET_REFCLK(d) + 4, 0xFFFFFFFFu);
            for (uint32_t c = 0; c < kChannels; ++c) {
                resetPlayerTime(AVSYNC_SROBJ_OFFSET_PLAYERTIME(d, c));
                std::memcpy(o_ + AVSYNC_SROBJ_OFFSET_SYNCHENTRY(d, c), &kOffEntry, sizeof kOffEntry);
            }
        }
        put64(AVSYNC_SROBJ_OFFSET_WALLTIME, boardTimeMs());
        framework().setPolling(linkId(), true);
        framework().log("AVSYNC: shared object and gate made");
        return true;
    }

    uint32_t get32(uint32_t off) const
    {
        uint32_t x;
        std::memcpy(&x, o_ + off, 4);
        return x;
    }
    uint64_t get64(uint32_t off) const { return uint64_t(get32(off)) | uint64_t(get32(off + 4)) << 32; }
    void put32(uint32_t off, uint32_t x) { std::memcpy(o_ + off, &x, 4); }
    void put64(uint32_t off, uint64_t x)
    {
        put32(off, uint32_t(x));
        put32(off + 4, uint32_t(x >> 32));
    }

    // The entry of a channel no configuration names: it serves no audio queue.
    static constexpr AvsyncLink_ChPrm kOffEntry = {0, 0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

    uint32_t heap_ = 0, gate_ = 0, obj_ = 0;
    uint8_t* o_ = nullptr;
    std::array<Config, kConfigs> configs_{};
    bool paused_[kDisplays][kChannels] = {};
    uint32_t backEndDelayMs_[kDisplays] = {};
};

static_assert(AVSYNC_SROBJ_OFFSET_NUM_AUDQUE_CREATED == 1817000u, "the count right after the bitstream logs");

}  // namespace

LinkFactory avsyncLinkFactory()
{
    return [](Framework& fw, const LinkEntry& e) { return std::make_unique<AvsyncLink>(fw, e); };
}

void avsyncVideoPlayed(Framework& fw, uint32_t swmsLinkId, uint32_t ch, uint64_t timeMs)
{
    if (auto* l = dynamic_cast<AvsyncLink*>(fw.link(SYSTEM_LINK_ID_AVSYNC)))
        l->videoPlayed(swmsLinkId, ch, timeMs);
}

}  // namespace cores
