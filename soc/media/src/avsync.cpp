// AV-sync client: opens the AV-sync link's shared object, keeps the wall-time
// base, sends display synchronisation configurations and playback controls,
// logs bitstream time stamps and runs the audio queues' play/hold/drop
// decisions against the player times in the shared object.
#include "mfw_avsync.h"

#include "link_api/system_linkApi.h"
#include "osa.h"
#include "system_priv.h"

#include "ipc/GateMP.h"
#include "ipc/SharedRegion.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// A VPSS-M3 that does not answer within these times is down; start-up and
// shut-down go on without it.
constexpr int32_t kInitTimeoutMs = 10000;
constexpr int32_t kDeInitTimeoutMs = 2000;

constexpr uint32_t kSrObjWallTimeBase = 16;
constexpr uint32_t kSrObjWallTimeBaseValid = 32;
// Bitstream time-stamp log of channel c: count, then 2048 u64 stamps.
constexpr uint32_t kSrObjBitsTsLog = 1554728;
// One channel's log: 8 bytes for the count and its padding plus 2048 stamps of 8 bytes, 8 + 16384
// = 16392. Changing kBitsTsLogEntries means changing this too, in step with the layout of the
// shared object.
constexpr uint32_t kBitsTsLogStride = 16392;
constexpr uint32_t kBitsTsLogChannels = 16;
constexpr uint32_t kBitsTsLogEntries = 2048;

// Process-wide state. The mutex guards these fields between host threads, the gate guards the
// shared object's contents between cores. Where both are needed the mutex is taken first, and no
// code here takes the mutex while it is inside the gate; keep that order to avoid a deadlock.
struct {
    std::mutex lock;
    uint16_t initDone = 0;
    // Kept on the host as well, so a base set before AvsyncLink_init is not lost: the init command
    // carries it.
    uint64_t wallTimeBase = 0;
    GateMP_Handle gate = nullptr;
    SharedRegion_SRPtr srPtr = 0;
    uint8_t* srObj = nullptr;
    // Decisions of audio-master clocks: {player time, PTS, clock adjust}.
    struct TraceEntry {
        uint64_t playerTime;
        uint64_t pts;
        int32_t clkAdjust;
    };
    std::vector<TraceEntry> audTrace;
} gAvsyncLink_obj;

// Upper limit on the collected audio-master decisions; it bounds the memory audTrace can take.
constexpr size_t kAudTraceEntries = 900;

// The caller holds the mutex. The base is stored before its valid flag, and both inside the gate,
// so a reader that honours the gate does not see the flag with an old base. Without an open object
// nothing is written.
void writeWallTimeBase()
{
    auto& o = gAvsyncLink_obj;
    if (!o.srObj)
        return;
    const IArg key = o.gate ? GateMP_enter(o.gate) : 0;
    std::memcpy(o.srObj + kSrObjWallTimeBase, &o.wallTimeBase, sizeof o.wallTimeBase);
    const uint32_t valid = 1;
    std::memcpy(o.srObj + kSrObjWallTimeBaseValid, &valid, sizeof valid);
    if (o.gate)
        GateMP_leave(o.gate, key);
}

}  // namespace

// Sends the init command with the current wall-time base, then asks the link for its shared object
// and opens the gate stored in it. A repeated call just sends the command again. The mutex is held
// throughout, so other calls that need it may wait as long as both timeouts together.
int32_t AvsyncLink_init()
{
    auto& o = gAvsyncLink_obj;
    std::lock_guard<std::mutex> g(o.lock);
    uint64_t base = o.wallTimeBase;
    const int32_t status = System_linkControlWithTimeout(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_INIT, &base,
                                                         sizeof base, 1, kInitTimeoutMs);
    OSA_assertText(status == 0, "status == 0");
    if (o.initDone)
        return status;
    OSA_assertText(System_getSelfProcId() != SYSTEM_PROC_M3VPSS,
                   "AVSYNC_SROBJ_CREATE_PROCID != System_getSelfProcId()");
    // Starts out invalid, so a command that leaves the reply untouched ends in a null srObj.
    uint32_t reply = SharedRegion_INVALIDSRPTR;
    const int32_t openStatus = status == 0 ? System_linkControlWithTimeout(SYSTEM_LINK_ID_AVSYNC,
                                                                           AVSYNC_LINK_CMD_GET_SROBJ, &reply,
                                                                           sizeof reply, 1, kInitTimeoutMs)
                                           : status;
    OSA_assertText(openStatus == 0, "status == 0");
    o.srPtr = openStatus == 0 ? reply : SharedRegion_INVALIDSRPTR;
    o.srObj = o.srPtr == SharedRegion_INVALIDSRPTR ? nullptr : static_cast<uint8_t*>(SharedRegion_getPtr(o.srPtr));
    if (o.srObj) {
        uint32_t gateSrPtr = 0;
        // The first word of the shared object is the shared-region pointer of its gate.
        std::memcpy(&gateSrPtr, o.srObj, sizeof gateSrPtr);
        void* gateAddr = SharedRegion_getPtr(gateSrPtr);
        const int32_t gateStatus = gateAddr ? GateMP_openByAddr(gateAddr, &o.gate) : -1;
        OSA_assertText(gateStatus >= 0, "GateMP_S_SUCCESS == status");
        // Without a gate the object is still used; GateLock and the code that enters the gate
        // directly skip a null handle.
        if (gateStatus < 0)
            o.gate = nullptr;
    }
    // Set even when the object could not be opened. Code that touches the shared object therefore
    // has to test srObj as well as rely on initDone.
    o.initDone = 1;
    return status;
}

int32_t AvsyncLink_deInit()
{
    auto& o = gAvsyncLink_obj;
    std::lock_guard<std::mutex> g(o.lock);
    // The local state is dropped first, so no new call picks up the object, and then the link is
    // told. The command goes out even if init never ran. After an actual init the wall-time base
    // is forgotten too and must be set again before the next start.
    if (o.initDone) {
        OSA_assertText(System_getSelfProcId() != SYSTEM_PROC_M3VPSS,
                       "AVSYNC_SROBJ_CREATE_PROCID != System_getSelfProcId()");
        if (o.gate)
            GateMP_close(&o.gate);
        o.gate = nullptr;
        o.srObj = nullptr;
        o.wallTimeBase = 0;
        o.initDone = 0;
    }
    const int32_t status =
        System_linkControlWithTimeout(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_DEINIT, nullptr, 0, 1, kDeInitTimeoutMs);
    OSA_assertText(status == 0, "status == 0");
    return status;
}

int32_t Avsync_setWallTimeBase(uint32_t low, uint32_t high)
{
    auto& o = gAvsyncLink_obj;
    std::lock_guard<std::mutex> g(o.lock);
    // Joins the halves: high 1 and low 5 make 0x100000005. The cast has to come before the shift,
    // since shifting a 32-bit value by 32 is undefined. Before init the value is just kept for the
    // init command.
    o.wallTimeBase = (uint64_t(high) << 32) | low;
    if (o.initDone)
        writeWallTimeBase();
    return OSA_SOK;
}

int32_t Avsync_configSyncConfigInfo(const AvsyncLink_SynchConfigParams* cfg)
{
    if (!cfg)
        return OSA_EFAIL;
    {
        std::lock_guard<std::mutex> g(gAvsyncLink_obj.lock);
        OSA_assertText(gAvsyncLink_obj.initDone, "TRUE == gAvsyncLink_obj.initDone");
    }
    // The link call takes a writable buffer and may answer in it, so the caller's const structure
    // is copied first.
    AvsyncLink_SynchConfigParams copy = *cfg;
    return System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_AVSYNCCFG, &copy, sizeof copy, 1);
}

namespace {

// Common path of the playback controls: checks that init was done, copies the parameters and sends
// them under the given command. T fixes the message size, so each wrapper must pair its command
// with the structure the link expects. The mutex is released before sending, so a slow answer does
// not block the other calls.
template <typename T>
int32_t playbackCmd(uint32_t cmd, const T* prm)
{
    {
        std::lock_guard<std::mutex> g(gAvsyncLink_obj.lock);
        OSA_assertText(gAvsyncLink_obj.initDone, "TRUE == gAvsyncLink_obj.initDone");
    }
    if (!prm)
        return OSA_EFAIL;
    T copy = *prm;
    return System_linkControl(SYSTEM_LINK_ID_AVSYNC, cmd, &copy, sizeof copy, 1);
}

}  // namespace

int32_t Avsync_doPause(const AvsyncLink_ChCmdPrm* prm) { return playbackCmd(AVSYNC_LINK_CMD_PAUSE, prm); }
int32_t Avsync_doUnPause(const AvsyncLink_ChCmdPrm* prm) { return playbackCmd(AVSYNC_LINK_CMD_UNPAUSE, prm); }
int32_t Avsync_setPlaybackSpeed(const AvsyncLink_ChValuesPrm* prm)
{
    return playbackCmd(AVSYNC_LINK_CMD_SET_PLAYBACK_SPEED, prm);
}
int32_t Avsync_stepFwd(const AvsyncLink_ChCmdPrm* prm) { return playbackCmd(AVSYNC_LINK_CMD_STEP_FWD, prm); }
int32_t Avsync_setFirstVidPTS(const AvsyncLink_ChValuesPrm* prm)
{
    return playbackCmd(AVSYNC_LINK_CMD_SET_FIRST_VIDPTS, prm);
}
int32_t Avsync_setFirstAudPTS(const AvsyncLink_ChValuesPrm* prm)
{
    return playbackCmd(AVSYNC_LINK_CMD_SET_FIRST_AUDPTS, prm);
}
int32_t Avsync_resetPlayerTimer(const AvsyncLink_ChCmdPrm* prm)
{
    return playbackCmd(AVSYNC_LINK_CMD_RESET_PLAYERTIME, prm);
}
int32_t Avsync_setVideoBackEndDelay(const AvsyncLink_ChCmdPrm* prm)
{
    return playbackCmd(AVSYNC_LINK_CMD_SET_VIDEO_BACKEND_DELAY, prm);
}
int32_t Avsync_doPlay(const AvsyncLink_PlayPrm* prm) { return playbackCmd(AVSYNC_LINK_CMD_PLAY, prm); }
int32_t Avsync_seekPlayback(const AvsyncLink_SeekPrm* prm) { return playbackCmd(AVSYNC_LINK_CMD_SEEK, prm); }
int32_t Avsync_doScan(const AvsyncLink_ChValuesPrm* prm) { return playbackCmd(AVSYNC_LINK_CMD_SCAN, prm); }

namespace {

// Words of the shared object, little-endian as the cores write them.
uint32_t rd32(const uint8_t* base, int word)
{
    // Copying through memcpy avoids any demand on alignment and any aliasing trouble; the index
    // counts 32-bit words, so word 3 is at byte 12.
    uint32_t v;
    std::memcpy(&v, base + 4 * word, 4);
    return v;
}
void wr32(uint8_t* base, int word, uint32_t v) { std::memcpy(base + 4 * word, &v, 4); }
uint64_t rd64(const uint8_t* base, int word)
{
    // The low word comes first. The value is put together from two 32-bit loads, so a 64-bit field
    // needs only 4-byte alignment.
    return uint64_t(rd32(base, word)) | (uint64_t(rd32(base, word + 1)) << 32);
}
void wr64(uint8_t* base, int word, uint64_t v)
{
    wr32(base, word, static_cast<uint32_t>(v));
    wr32(base, word + 1, static_cast<uint32_t>(v >> 32));
}

// The open shared object and its gate, as one call sees them.
struct SrView {
    uint8_t* obj = nullptr;
    GateMP_Handle gate = nullptr;
};

// Takes a snapshot under the mutex and releases it again. The mutex is not recursive, so a caller
// must not hold it here; this is why the functions below check initDone in a scope of their own.
SrView srView()
{
    std::lock_guard<std::mutex> g(gAvsyncLink_obj.lock);
    return {gAvsyncLink_obj.srObj, gAvsyncLink_obj.gate};
}

// Holds the gate for a scope, or does nothing with a null gate. Copying is disabled because two
// copies would leave the gate twice with the same key.
class GateLock {
public:
    explicit GateLock(GateMP_Handle gate) : gate_(gate), key_(gate ? GateMP_enter(gate) : 0) {}
    ~GateLock()
    {
        if (gate_)
            GateMP_leave(gate_, key_);
    }
    GateLock(const GateLock&) = delete;
    GateLock& operator=(const GateLock&) = delete;

private:
    // Declared before key_, and initialised in that order.
    GateMP_Handle gate_;
    IArg key_;
};

// A player time named by a reference clock (shared-region pointer): only one
// of the display's player-time slots of the open object is taken.
uint8_t* playerTimeAt(const SrView& v, uint32_t displayIdx, uint32_t srPtr)
{
    // Values 0 and the invalid pointer both stand for an empty entry. v.obj must not be null, as
    // the range check below is based on it.
    if (srPtr == SharedRegion_INVALIDSRPTR || srPtr == 0)
        return nullptr;
    auto* p = static_cast<uint8_t*>(SharedRegion_getPtr(srPtr));
    uint8_t* first = v.obj + AVSYNC_SROBJ_OFFSET_PLAYERTIME(displayIdx, 0);
    // Slots are 96 bytes apart. The address must lie inside this display's slots and on a slot
    // boundary: 100 bytes past the first is refused, since 100 % 96 = 4. This keeps a bad word in
    // the shared object from turning into a write somewhere else.
    if (!p || p < first || p >= first + 96 * AVSYNC_MAX_CHANNELS_PER_DISPLAY || (p - first) % 96 != 0)
        return nullptr;
    return p;
}

// Collects the player times that follow the queue's reference clock. The count is limited to the
// array's size before it is used, and entries playerTimeAt refuses are left out, so the result can
// be shorter than the count. The caller holds the gate and has checked refClk.
std::vector<uint8_t*> clockPlayerTimes(const SrView& v, const Avsync_AudQueObj* q)
{
    std::vector<uint8_t*> all;
    uint32_t n = rd32(q->refClk, AVSYNC_RC_WORD_NUM_PLAYERTIMES);
    if (n > AVSYNC_RC_MAX_PLAYERTIMES)
        n = AVSYNC_RC_MAX_PLAYERTIMES;
    for (uint32_t i = 0; i < n; i++)
        if (uint8_t* pt = playerTimeAt(v, q->displayIdx, rd32(q->refClk, AVSYNC_RC_WORD_PLAYERTIMES + int(i))))
            all.push_back(pt);
    return all;
}

// Puts a player time back to its starting state; the caller holds the gate. Time fields are set to
// the invalid PTS and not to 0, because 0 is a time stamp startPlayerTime would accept.
void resetPlayerTime(uint8_t* pt)
{
    for (int w = 0; w <= 6; w++)
        wr32(pt, w, 0);
    wr32(pt, AVSYNC_PT_WORD_POS_ADJUST, 0);
    wr32(pt, AVSYNC_PT_WORD_NEG_ADJUST, 0);
    const float one = 1.0f;
    // The speed is stored as the bits of a float, 1.0 being normal speed.
    std::memcpy(pt + 4 * AVSYNC_PT_WORD_SPEED, &one, 4);
    // Relies on the 64-bit time fields lying next to each other from the media-time base to the
    // last audio PTS, two words each.
    for (int w = AVSYNC_PT_WORD_MEDIA_TIME_BASE; w <= AVSYNC_PT_WORD_LAST_AUDIO_PTS; w += 2)
        wr64(pt, w, AVSYNC_INVALID_PTS);
}

// The pending flag set by Avsync_audQueDelete is cleared along with the clock's state, so a second
// queue created on the same display does not reset the clock again. The caller holds the gate.
void resetRefClk(uint8_t* rc)
{
    wr32(rc, AVSYNC_RC_WORD_RESET_PENDING, 0);
    wr32(rc, 1, 0xffffffffu);
    for (int w = 4; w <= 16; w++)
        wr32(rc, w, 0);
}

// Any state but INIT counts as running here, which is wider than the comparison with RUNNING in
// the statistics and in the clock adjustment.
bool isRunning(const uint8_t* pt) { return rd32(pt, AVSYNC_PT_WORD_STATE) != AVSYNC_PLAYERTIME_STATE_INIT; }

// Covers 2 to 4 inclusive. For the clock mode, values outside it send Avsync_audQueGet down the
// audio-master path.
bool isVideoMasterState(uint32_t v) { return v >= 2 && v <= 4; }

// Media base from the first PTSs, then running once the wall-time base is
// known: 1 when it runs. Gate held by the caller.
int32_t startPlayerTime(uint8_t* pt)
{
    // A media base that is already set is kept, so a call that failed for want of a wall-time base
    // can be repeated without moving it.
    if (rd64(pt, AVSYNC_PT_WORD_MEDIA_TIME_BASE) == AVSYNC_INVALID_PTS) {
        const uint64_t video = rd64(pt, AVSYNC_PT_WORD_FIRST_VIDEO_PTS);
        const uint64_t audio = rd64(pt, AVSYNC_PT_WORD_FIRST_AUDIO_PTS);
        uint64_t base;
        // The earlier of the two first stamps wins. Example: video 1000 and audio 960 give 960,
        // stored as 959. With neither known, the player time stays as it is and 0 is returned.
        if (video != AVSYNC_INVALID_PTS)
            base = audio != AVSYNC_INVALID_PTS && audio < video ? audio : video;
        else if (audio != AVSYNC_INVALID_PTS)
            base = audio;  // audio alone: its first PTS
        else
            return 0;
        // One below the first stamp; a base of 0 is left at 0, since subtracting would wrap to the
        // largest 64-bit value.
        wr64(pt, AVSYNC_PT_WORD_MEDIA_TIME_BASE, base ? base - 1 : 0);
    }
    if (rd64(pt, AVSYNC_PT_WORD_WALL_TIME_BASE) == AVSYNC_INVALID_PTS)
        return 0;
    wr32(pt, AVSYNC_PT_WORD_STATE, AVSYNC_PLAYERTIME_STATE_RUNNING);
    return 1;
}

// Media time now (ms). Gate held by the caller.
int64_t playerTimeNow(const uint8_t* pt, uint64_t nowMs, uint32_t latencyMs)
{
    float speed;
    std::memcpy(&speed, pt + 4 * AVSYNC_PT_WORD_SPEED, 4);
    // Example: wall base 10000, now 10500 and latency 40 make 540 elapsed; at speed 2.0 and media
    // base 959 the result is 959 + 1080 = 2039. The difference is signed, so a wall base in the
    // future gives a time before the media base. Both bases must be valid, which holds once
    // startPlayerTime returned 1.
    const int64_t elapsed = int64_t(nowMs + latencyMs) - int64_t(rd64(pt, AVSYNC_PT_WORD_WALL_TIME_BASE));
    // The offset is read as signed because clock adjustments can move it either way. Scaling in
    // double keeps long elapsed times exact, where a float starts to round above 2^24 ms.
    return int64_t(rd64(pt, AVSYNC_PT_WORD_MEDIA_TIME_BASE)) + int32_t(rd32(pt, AVSYNC_PT_WORD_TIME_OFFSET)) +
           int64_t(double(elapsed) * double(speed));
}

// Enters the gate itself, because the read and the write back must not be split by another writer.
// Queues without a shared object have no counters and are skipped.
void bumpStat(Avsync_AudQueObj* q, GateMP_Handle gate, int word)
{
    if (!q->audStats)
        return;
    GateLock g(gate);
    wr32(q->audStats, word, rd32(q->audStats, word) + 1);
}

}  // namespace

uint64_t Avsync_getWallTime()
{
    {
        std::lock_guard<std::mutex> g(gAvsyncLink_obj.lock);
        OSA_assertText(gAvsyncLink_obj.initDone, "TRUE == gAvsyncLink_obj.initDone");
    }
    // The scope above has ended by now, since srView takes the same mutex. Without an open object
    // the time is 0.
    const SrView v = srView();
    if (!v.obj)
        return 0;
    return rd64(v.obj, AVSYNC_SROBJ_OFFSET_WALLTIME / 4);
}

// Appends to the channel's log and starts over at slot 0 when it is full. Example: with count at
// 2048 the stamp goes into slot 0 and the count becomes 1, so a reader that trusts the count sees
// the new stamps alone.
int32_t Avsync_logBitsTimestamp(uint32_t chId, uint64_t timestamp)
{
    auto& o = gAvsyncLink_obj;
    std::lock_guard<std::mutex> g(o.lock);
    if (chId >= kBitsTsLogChannels || !o.srObj)
        return OSA_EFAIL;
    // Channel 2, for example, starts 2 * 16392 = 32784 bytes after channel 0. The channel check
    // above must come first, as it bounds this offset.
    uint8_t* log = o.srObj + kSrObjBitsTsLog + kBitsTsLogStride * chId;
    const IArg key = o.gate ? GateMP_enter(o.gate) : 0;
    uint32_t count = 0;
    std::memcpy(&count, log, sizeof count);
    if (count >= kBitsTsLogEntries)
        count = 0;
    // The stamp is written before the count that makes it visible.
    std::memcpy(log + 8 + 8 * count, &timestamp, sizeof timestamp);
    count++;
    std::memcpy(log, &count, sizeof count);
    if (o.gate)
        GateMP_leave(o.gate, key);
    return OSA_SOK;
}

// Creates the local frame queue, then asks the link which display and channel serve it and points
// the queue at their objects. A non-zero status from the link still leaves a working queue: its
// object pointers are null, so Avsync_audQueGet hands frames out unsynchronised. That queue also
// has to be deleted.
int32_t Avsync_audQueCreate(const AvsyncLink_AudQueCreateParams* prm, Avsync_AudQueObj* q)
{
    {
        std::lock_guard<std::mutex> g(gAvsyncLink_obj.lock);
        OSA_assertText(gAvsyncLink_obj.initDone, "TRUE == pObj->initDone");
    }
    if (!prm || !q || prm->depth == 0 || prm->chNum >= AVSYNC_MAX_CHANNELS_PER_DISPLAY || prm->word0 > 1)
        return AVSYNC_E_INVALIDPARAMS;
    std::memset(q, 0, sizeof *q);
    q->createPrm = *prm;
    // What Avsync_audQueGet returns for an empty queue until a first frame has been taken.
    q->lastResult = -1;
    int32_t status = OSA_queCreate(&q->frameQue, prm->depth);
    // The flags are still 0 here, so put, get and delete refuse this queue.
    if (status != 0)
        return status;
    const SrView v = srView();
    OSA_assertText(v.obj != nullptr, "pObj->srObj != NULL");
    // The same structure carries request and answer: on return chNum holds the display index and
    // depth the channel number.
    AvsyncLink_AudQueCreateParams reply = *prm;
    status = System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_AUDQUE_CREATE, &reply, sizeof reply, 1);
    q->displayIdx = reply.chNum;
    q->chNum = reply.depth;
    // The link names the display and channel whose objects serve the queue;
    // an answer outside the object serves nothing.
    if (status == 0 && v.obj && q->chNum == prm->chNum && q->displayIdx < AVSYNC_MAX_DISPLAYS) {
        GateLock g(v.gate);
        q->playerTime = v.obj + AVSYNC_SROBJ_OFFSET_PLAYERTIME(q->displayIdx, q->chNum);
        // Resets are done lazily: Avsync_audQueDelete marks the object and the next create on it
        // clears it, before any frame can use the old times.
        if (rd32(q->playerTime, AVSYNC_PT_WORD_RESET_PENDING))
            resetPlayerTime(q->playerTime);
        // There is one reference clock per display, so queues of the same display share it; player
        // time, counters and entry are per channel.
        q->refClk = v.obj + AVSYNC_SROBJ_OFFSET_REFCLK(q->displayIdx);
        if (rd32(q->refClk, AVSYNC_RC_WORD_RESET_PENDING))
            resetRefClk(q->refClk);
        q->audStats = v.obj + AVSYNC_SROBJ_OFFSET_AUDSTATS(q->displayIdx, q->chNum);
        // Four 32-bit counters: play, replay, skipped early and skipped late.
        std::memset(q->audStats, 0, 16);
        q->syncEntry = v.obj + AVSYNC_SROBJ_OFFSET_SYNCHENTRY(q->displayIdx, q->chNum);
    }
    q->flags = AVSYNC_AUDQUE_FLAG_CREATED;
    if (v.obj) {
        GateLock g(v.gate);
        uint8_t* count = v.obj + AVSYNC_SROBJ_OFFSET_NUM_AUDQUE_CREATED;
        // Paired with the decrement in Avsync_audQueDelete, and done even if the link refused the
        // queue.
        wr32(count, 0, rd32(count, 0) + 1);
    }
    return status;
}

int32_t Avsync_audQuePut(Avsync_AudQueObj* q, Avsync_AudFrame* frame)
{
    if (!q || !frame || !(q->flags & AVSYNC_AUDQUE_FLAG_CREATED))
        return OSA_EFAIL;
    // The first valid stamp is stored before the frame is queued, so a get that finds the frame
    // can already start the clock from it. This happens once per queue; a frame with an invalid
    // PTS leaves the flag clear and the next frame tries again.
    if (!(q->flags & AVSYNC_AUDQUE_FLAG_FIRST_PTS) && q->syncEntry && q->playerTime) {
        GateLock g(srView().gate);
        // With ignoreFirstPts set the flag is raised but no stamp stored; audio then does not
        // contribute to the media base.
        if (rd32(q->syncEntry, offsetof(AvsyncLink_ChPrm, ignoreFirstPts) / 4)) {
            q->flags |= AVSYNC_AUDQUE_FLAG_FIRST_PTS;
        } else if (frame->pts != AVSYNC_INVALID_PTS) {
            q->flags |= AVSYNC_AUDQUE_FLAG_FIRST_PTS;
            const bool unset = rd64(q->playerTime, AVSYNC_PT_WORD_FIRST_AUDIO_PTS) == AVSYNC_INVALID_PTS;
            OSA_assertText(unset, "AVSYNC_INVALID_PTS == playerTimeObj->firstAudioPTS");
            // A stamp already present is kept, because the media base may have been derived from
            // it.
            if (unset)
                wr64(q->playerTime, AVSYNC_PT_WORD_FIRST_AUDIO_PTS, frame->pts);
        }
    }
    // The queue holds the pointer, not a copy, so the frame must stay valid until it comes back
    // through get, flush or a free list.
    const int status = OSA_quePut(&q->frameQue, reinterpret_cast<uintptr_t>(frame), OSA_TIMEOUT_NONE);
    OSA_assertText(status == 0, "status == 0");
    return status;
}

uint32_t Avsync_audQueGetPlayerTimeState(Avsync_AudQueObj* q)
{
    // A queue without a player time reports RUNNING, which matches its frames being handed out at
    // once.
    if (!q || !q->playerTime)
        return AVSYNC_PLAYERTIME_STATE_RUNNING;
    GateLock g(srView().gate);
    return rd32(q->playerTime, AVSYNC_PT_WORD_STATE);
}

namespace {

// Play hands the frame out, Hold leaves it at the head of the queue for a later call, and Drop
// moves it to the free list and goes on with the next frame.
enum class Decision { Play, Hold, Drop };

// Word +28 of a synchronisation entry, read by the host as the audio-sync
// bypass: the audio decision is made only when it is 0.
constexpr size_t kEntryAudioSyncBypass = offsetof(AvsyncLink_ChPrm, playerTimerMode);

// The caller holds the mutex that guards the trace. Times are cut to their low 32 bits for
// printing.
void printTrace()
{
    for (const auto& e : gAvsyncLink_obj.audTrace)
        std::printf("\n\r [host] AVSYNC:%u,%u,%d", static_cast<uint32_t>(e.playerTime), static_cast<uint32_t>(e.pts),
                    static_cast<int>(e.clkAdjust));
    std::fflush(stdout);
}

// Audio is the master: the running average of the deltas moves the reference
// clock once it leaves the lead/lag window. The frame plays.
void audioMasterDecision(const SrView& v, Avsync_AudQueObj* q, int64_t player, uint64_t pts, int32_t delta,
                         uint64_t nowMs, uint32_t latencyMs)
{
    const int32_t maxLead = int32_t(rd32(q->syncEntry, offsetof(AvsyncLink_ChPrm, maxLeadMs) / 4));
    const int32_t maxLag = int32_t(rd32(q->syncEntry, offsetof(AvsyncLink_ChPrm, maxLagMs) / 4));
    int32_t adjust = 0;
    {
        GateLock g(v.gate);
        uint8_t* rc = q->refClk;
        // The modulo keeps the index inside the eight delta slots whatever the shared word
        // contains.
        uint32_t index = rd32(rc, AVSYNC_RC_WORD_AVG_INDEX) % 8;
        int32_t sum = int32_t(rd32(rc, AVSYNC_RC_WORD_AVG_SUM));
        // Running sum: the delta being replaced is taken out before the new one goes in, so the
        // sum need not be rebuilt. This is right from the start because resetting the clock is
        // expected to leave zeros in the unused slots.
        sum -= int32_t(rd32(rc, AVSYNC_RC_WORD_AVG_DELTAS + int(index)));
        wr32(rc, AVSYNC_RC_WORD_AVG_DELTAS + int(index), uint32_t(delta));
        sum += delta;
        index = (index + 1) % 8;
        if (index == 0)
            wr32(rc, AVSYNC_RC_WORD_AVG_FILLED, 1);
        wr32(rc, AVSYNC_RC_WORD_AVG_INDEX, index);
        wr32(rc, AVSYNC_RC_WORD_AVG_SUM, uint32_t(sum));
        // Until the ring has filled once, only the deltas written so far count. Deltas 40 and 20
        // on a fresh clock give averages 40 / 1 = 40 and 60 / 2 = 30; from the eighth on the
        // divisor stays 8. It is never 0.
        const int32_t n = rd32(rc, AVSYNC_RC_WORD_AVG_FILLED) ? 8 : int32_t(index == 0 ? 8 : index);
        const int32_t avg = sum / n;
        // The window's limits themselves already trigger an adjustment. A positive average means
        // the player time is ahead of the audio.
        if (avg >= maxLag || avg <= -maxLead) {
            std::printf("\n\r [host] AVSYNC:RefCLk Adjust .Delta[%d],AvgDelta[%d],PTS Adjust[%d],MaxLead[%d],MaxLag[%d]",
                        delta, avg, -delta, maxLead, maxLag);
            // The master is looked up through playerTimeAt, so an entry that is no slot of this
            // display leaves the clocks alone.
            uint8_t* master = playerTimeAt(v, q->displayIdx, rd32(rc, AVSYNC_RC_WORD_MASTER));
            const bool running =
                master && rd32(master, AVSYNC_PT_WORD_STATE) == AVSYNC_PLAYERTIME_STATE_RUNNING;
            OSA_assertText(running, "refPlayerTime->state == AVSYNC_PLAYERTIME_STATE_RUNNING");
            if (running) {
                // Has to be read before the bases change. Rebasing makes the master read exactly
                // pts at this moment: with a time of 5060 and a PTS of 5000, the adjustment is
                // 5000 - 5060 = -60.
                const int64_t before = playerTimeNow(master, nowMs, latencyMs);
                wr64(master, AVSYNC_PT_WORD_MEDIA_TIME_BASE, pts);
                wr64(master, AVSYNC_PT_WORD_WALL_TIME_BASE, nowMs + latencyMs);
                // The new bases already contain earlier offsets; keeping the old one would count
                // it twice.
                wr32(master, AVSYNC_PT_WORD_TIME_OFFSET, 0);
                adjust = int32_t(playerTimeNow(master, nowMs, latencyMs) - before);
                const int word = adjust >= 0 ? AVSYNC_PT_WORD_POS_ADJUST : AVSYNC_PT_WORD_NEG_ADJUST;
                wr32(master, word, rd32(master, word) + 1);
                std::printf("\n\r [host] AVSYNC:avsync_adjust_refclk: Clock Adjust delta[%d]", adjust);
                // The others follow the master; it carries the change already.
                for (uint8_t* pt : clockPlayerTimes(v, q)) {
                    if (pt == master)
                        continue;
                    const uint32_t state = rd32(pt, AVSYNC_PT_WORD_STATE);
                    OSA_assertText(state <= AVSYNC_PLAYERTIME_STATE_RUNNING,
                                   "playerTime->state is INIT or RUNNING");
                    // Followers keep their own bases and take the step through the offset, so -60
                    // on the master is -60 for them too. Player times that have not started need
                    // no correction, as they get their bases later.
                    if (state == AVSYNC_PLAYERTIME_STATE_RUNNING)
                        wr32(pt, AVSYNC_PT_WORD_TIME_OFFSET,
                             uint32_t(int32_t(rd32(pt, AVSYNC_PT_WORD_TIME_OFFSET)) + adjust));
                }
            }
            std::fflush(stdout);
        }
    }
    auto& trace = gAvsyncLink_obj.audTrace;
    {
        // Reached after the gate's scope has ended, which keeps to the rule of not taking the
        // mutex inside the gate.
        std::lock_guard<std::mutex> g(gAvsyncLink_obj.lock);
        if (trace.size() < kAudTraceEntries)
            trace.push_back({uint64_t(player), pts, adjust});
        else
            printTrace();
    }
    bumpStat(q, v.gate, AVSYNC_AUDSTATS_PLAY);
}

}  // namespace

int32_t Avsync_audQueGet(Avsync_AudQueObj* q, Avsync_AudFrame** out, Avsync_AudFrameList* freeList,
                         const Avsync_CurTime* now)
{
    // Returns a frame when it is due. A result without a frame repeats lastResult, which can be 0,
    // so the caller has to test *out and not the status. Dropped frames are appended to freeList
    // even when no frame is returned; numFrames is not reset here, so the caller sets it up and
    // recycles what is listed.
    if (!q || !out || !freeList || !now || !(q->flags & AVSYNC_AUDQUE_FLAG_CREATED))
        return OSA_EFAIL;
    *out = nullptr;
    const SrView v = srView();
    // The caller's time advanced by what this call waited (for video, or
    // sleeping until a frame is due); the work in between takes none of it.
    uint64_t waitedMs = 0;
    auto nowMs = [&] { return now->curTimeMs + waitedMs; };
    auto sleepMs = [&](uint32_t ms) {
        const uint32_t t0 = OSA_getCurTimeInMsec();
        OSA_waitMsecs(ms);
        // Unsigned subtraction gives the right span even when the millisecond counter wraps in
        // between.
        waitedMs += OSA_getCurTimeInMsec() - t0;
    };
    // Each pass looks at the frame at the head of the queue; only a dropped frame leads to another
    // pass.
    for (;;) {
        if (OSA_queIsEmpty(&q->frameQue))
            return q->lastResult;
        // Without shared objects, or with AV sync disabled for the channel, the frame goes
        // straight out: no clock is started, no counter changes, and syncMaster is left as the
        // producer set it.
        if (!q->syncEntry || !q->playerTime || !v.obj ||
            rd32(q->syncEntry, offsetof(AvsyncLink_ChPrm, avsyncEnable) / 4) == 0) {
            uintptr_t f = 0;
            q->lastResult = OSA_queGet(&q->frameQue, &f, OSA_TIMEOUT_NONE);
            *out = reinterpret_cast<Avsync_AudFrame*>(f);
            return q->lastResult;
        }
        uintptr_t peeked = 0;
        // The frame is only peeked at, so that Hold can leave it in place. The decision applies to
        // this very frame, which requires that a single thread at a time takes frames from the
        // queue.
        const int peekStatus = OSA_quePeek(&q->frameQue, &peeked);
        auto* frame = reinterpret_cast<Avsync_AudFrame*>(peeked);
        OSA_assertText(frame != nullptr && peekStatus == 0, "(frame != NULL) && (status == 0)");
        if (!frame || peekStatus != 0)
            return q->lastResult;
        const uint8_t* entry = q->syncEntry;
        auto entryWord = [&](size_t off) { return rd32(entry, int(off / 4)); };
        // The entry's audioPresent word holds a channel number; Avsync_audQueDelete sets it to
        // 0xffffffff. When it names another channel, this queue plays without a decision and does
        // not start the clock.
        const bool servesChannel = entryWord(offsetof(AvsyncLink_ChPrm, audioPresent)) == q->chNum;

        // Audio may have to start the clock.
        bool running;
        {
            GateLock g(v.gate);
            running = isRunning(q->playerTime);
        }
        if (!running && servesChannel && q->refClk) {
            {
                GateLock g(v.gate);
                const bool master =
                    playerTimeAt(v, q->displayIdx, rd32(q->refClk, AVSYNC_RC_WORD_MASTER)) == q->playerTime;
                OSA_assertText(master, "queObj->playerTime == queObj->refClk->masterPlayerTime");
            }
            bool videoStarted = false;
            // Gives video the chance to start the clock first, for up to waitTimeMs. With a wait
            // of 0 the state is checked once and audio goes on.
            if (entryWord(offsetof(AvsyncLink_ChPrm, waitForVideo)) &&
                !entryWord(offsetof(AvsyncLink_ChPrm, startWithoutVideo))) {
                const uint32_t wait = entryWord(offsetof(AvsyncLink_ChPrm, waitTimeMs));
                const uint32_t start = OSA_getCurTimeInMsec();
                for (;;) {
                    {
                        // The gate is taken per poll and released while sleeping; otherwise the
                        // video side could not get in to start the player time.
                        GateLock g(v.gate);
                        videoStarted = isRunning(q->playerTime);
                    }
                    if (videoStarted || OSA_getCurTimeInMsec() - start >= wait)
                        break;
                    OSA_waitMsecs(2);
                }
                waitedMs += OSA_getCurTimeInMsec() - start;  // the whole wait for video
            }
            if (!videoStarted) {
                GateLock g(v.gate);
                // One wall time for all player times of the clock, so they start together. It
                // already includes the time spent waiting for video.
                const uint64_t wall = nowMs();
                std::vector<uint8_t*> all = clockPlayerTimes(v, q);
                bool mine = false;
                for (uint8_t* pt : all)
                    mine |= pt == q->playerTime;
                // The queue's own player time is started even if the reference clock does not list
                // it.
                if (!mine)
                    all.push_back(q->playerTime);
                bool started = false;
                for (uint8_t* pt : all) {
                    // A player time that already runs keeps its bases; new ones would make its
                    // time jump.
                    if (isRunning(pt))
                        continue;
                    OSA_assertText(rd64(pt, AVSYNC_PT_WORD_WALL_TIME_BASE) == AVSYNC_INVALID_PTS,
                                   "playerTimeObj->wallTimeBase == AVSYNC_INVALID_PTS");
                    wr64(pt, AVSYNC_PT_WORD_WALL_TIME_BASE, wall);
                    const int32_t s = startPlayerTime(pt);
                    // Others may lack a first PTS and stay in INIT; what counts for this queue is
                    // its own player time.
                    if (pt == q->playerTime)
                        started = s != 0;
                }
                OSA_assertText(started, "TRUE == playerTimeStarted");
            }
        }
        uint32_t mode, state;
        {
            GateLock g(v.gate);
            // Read again, as either side may have started the clock by now. If it still does not
            // run, the frame stays queued for the next call.
            running = isRunning(q->playerTime);
            mode = rd32(q->playerTime, AVSYNC_PT_WORD_CLOCK_MODE);
            state = rd32(q->playerTime, AVSYNC_PT_WORD_STATE);
        }
        if (!running)
            return q->lastResult;

        const uint64_t pts = frame->pts;
        const bool videoMaster = isVideoMasterState(mode);
        // Player time minus PTS: negative means the frame is early, positive that it is late. A
        // PTS of 5000 at player time 4980 gives -20. It is evaluated anew on each use because
        // sleeping advances nowMs.
        auto delta = [&] {
            GateLock g(v.gate);
            return int32_t(playerTimeNow(q->playerTime, nowMs(), now->latencyMs) - int64_t(pts));
        };
        Decision decision = Decision::Play;
        if (servesChannel && entryWord(kEntryAudioSyncBypass) == 0) {
            const int32_t maxLead = int32_t(entryWord(offsetof(AvsyncLink_ChPrm, maxLeadMs)));
            const int32_t maxLag = int32_t(entryWord(offsetof(AvsyncLink_ChPrm, maxLagMs)));
            const bool block = entryWord(offsetof(AvsyncLink_ChPrm, blockUntilSynced)) != 0;
            // Runs once per queue. With blockUntilSynced set it sleeps in 2 ms steps until the
            // first frame is due. A frame early by maxLead or more ends the wait at once and is
            // left to the decision below.
            if (!(q->flags & AVSYNC_AUDQUE_FLAG_FIRST_SYNC)) {
                if (block) {
                    std::printf("\n\r [host] AVSYNC:Waiting till audio is synched with player time.Duration:%d\n",
                                -delta());
                    std::fflush(stdout);
                    for (int32_t d = delta(); d < 0 && d > -maxLead; d = delta()) {
                        bumpStat(q, v.gate, AVSYNC_AUDSTATS_REPLAY);
                        sleepMs(2);
                    }
                    std::printf("\n\r [host] AVSYNC:Waiting till audio is synched with player time..done");
                    std::fflush(stdout);
                }
                q->flags |= AVSYNC_AUDQUE_FLAG_FIRST_SYNC;
            }
            if (videoMaster) {
                OSA_assertText(isVideoMasterState(state),
                               "AVSYNC_IS_VIDEO_MASTER_SYCH_STATE(queObj->playerTime->state)");
                for (;;) {
                    const int32_t d = delta();
                    // Example with maxLead 40 and maxLag 60: -20 holds, -40 drops as early, 0 to
                    // 59 plays, and 60 drops as late. Both limits themselves belong to the
                    // dropping side.
                    if (d < 0 && d > -maxLead) {
                        bumpStat(q, v.gate, AVSYNC_AUDSTATS_REPLAY);
                        if (block) {
                            // In blocking mode the early frame is not held but waited for; the
                            // loop then judges it again with the advanced time.
                            sleepMs(30);
                            continue;
                        }
                        decision = Decision::Hold;
                    } else if (d < 0) {
                        bumpStat(q, v.gate, AVSYNC_AUDSTATS_SKIP_EARLY);
                        decision = Decision::Drop;
                    } else if (d < maxLag) {
                        bumpStat(q, v.gate, AVSYNC_AUDSTATS_PLAY);
                        decision = Decision::Play;
                    } else {
                        bumpStat(q, v.gate, AVSYNC_AUDSTATS_SKIP_LATE);
                        decision = Decision::Drop;
                    }
                    break;
                }
            } else if (q->refClk) {
                // One time is used for the delta and for the clock adjustment, so the rebased
                // clock matches the delta that caused it.
                const uint64_t t = nowMs();
                int64_t player;
                {
                    GateLock g(v.gate);
                    player = playerTimeNow(q->playerTime, t, now->latencyMs);
                }
                audioMasterDecision(v, q, player, pts, int32_t(player - int64_t(pts)), t, now->latencyMs);
            }
        }
        if (decision == Decision::Hold)
            return q->lastResult;
        // Checked before the frame leaves the queue, since a frame taken out without a place in
        // the list would be lost to its owner.
        if (decision == Decision::Drop && freeList->numFrames >= AVSYNC_MAX_FREE_FRAMES) {
            // No room to hand the frame back: it stays queued for the next call.
            OSA_assertText(freeList->numFrames < AVSYNC_MAX_FREE_FRAMES,
                           "freeFrameList->numFrames < OSA_ARRAYSIZE(freeFrameList->frames)");
            return q->lastResult;
        }
        uintptr_t taken = 0;
        // Takes the frame peeked at above; from here on the caller owns it, through *out or
        // through the free list.
        const int status = OSA_queGet(&q->frameQue, &taken, OSA_TIMEOUT_NONE);
        OSA_assertText(taken != 0 && status == 0, "(frame != NULL) && (status == 0)");
        if (status != 0 || taken == 0)
            return q->lastResult;
        frame = reinterpret_cast<Avsync_AudFrame*>(taken);
        frame->syncMaster = videoMaster ? 1 : 0;
        if (decision == Decision::Drop) {
            freeList->frames[freeList->numFrames++] = frame;
            q->lastResult = 0;
            continue;
        }
        {
            GateLock g(v.gate);
            // Recorded for the statistics, and for frames that are played only.
            wr64(q->playerTime, AVSYNC_PT_WORD_LAST_AUDIO_PTS, frame->pts);
        }
        *out = frame;
        q->lastResult = 0;
        return 0;
    }
}

int32_t Avsync_audQueFlush(Avsync_AudQueObj* q, Avsync_AudFrame** last, Avsync_AudFrameList* freeList)
{
    if (!q || !last || !freeList)
        return OSA_EFAIL;
    *last = nullptr;
    // Empties the queue, handing the newest frame out through *last and the older ones through the
    // free list. Example: A, B, C leave A and B in the list and C in *last. An empty queue leaves
    // *last null.
    while (!OSA_queIsEmpty(&q->frameQue)) {
        if (*last) {
            OSA_assertText(freeList->numFrames < AVSYNC_MAX_FREE_FRAMES,
                           "freeFrameList->numFrames < OSA_ARRAYSIZE(freeFrameList->frames)");
            // Room for the previous frame is checked before the next one is taken. With a full
            // list the loop ends, *last keeps the last frame taken, and the rest stays queued for
            // another flush.
            if (freeList->numFrames >= AVSYNC_MAX_FREE_FRAMES)
                break;
            freeList->frames[freeList->numFrames++] = *last;
        }
        uintptr_t f = 0;
        if (OSA_queGet(&q->frameQue, &f, OSA_TIMEOUT_NONE) != 0)
            break;
        *last = reinterpret_cast<Avsync_AudFrame*>(f);
    }
    return OSA_SOK;
}

int32_t Avsync_audQueDelete(Avsync_AudQueObj* q)
{
    // Frames still queued are not handed back here, so call Avsync_audQueFlush first. The cleared
    // flag makes a second delete fail with OSA_EFAIL.
    if (!q || !(q->flags & AVSYNC_AUDQUE_FLAG_CREATED))
        return OSA_EFAIL;
    const int status = OSA_queDelete(&q->frameQue);
    OSA_assertText(status == 0, "status == 0");
    const SrView v = srView();
    if (v.obj) {
        GateLock g(v.gate);
        // Marks the entry as having no audio channel, which also takes it out of the statistics
        // tables.
        if (q->syncEntry)
            wr32(q->syncEntry, offsetof(AvsyncLink_ChPrm, audioPresent) / 4, 0xffffffffu);
        // Only marked here; the next Avsync_audQueCreate on the same objects does the actual
        // reset.
        if (q->playerTime)
            wr32(q->playerTime, AVSYNC_PT_WORD_RESET_PENDING, 1);
        if (q->refClk)
            wr32(q->refClk, AVSYNC_RC_WORD_RESET_PENDING, 1);
        uint8_t* count = v.obj + AVSYNC_SROBJ_OFFSET_NUM_AUDQUE_CREATED;
        const uint32_t n = rd32(count, 0);
        OSA_assertText(n > 0, "pObj->srObj->numAudQueCreated > 0");
        // Guards against an unsigned wrap below 0.
        if (n > 0)
            wr32(count, 0, n - 1);
    }
    q->flags = 0;
    q->playerTime = q->syncEntry = q->audStats = q->refClk = nullptr;
    return status;
}

namespace {

// Average step between the logged stamps of one channel's table.
int32_t tsLogAvgDelta(const uint8_t* log)
{
    uint32_t n = rd32(log, 0);
    if (n > AVSYNC_TIMESTAMP_LOG_ENTRIES)
        n = AVSYNC_TIMESTAMP_LOG_ENTRIES;
    // One stamp has no step, and this also keeps n - 1 from being 0 in the division.
    if (n < 2)
        return 0;
    int64_t sum = 0;
    // Stamps start at word 2, so stamp i is at word 2 + 2i and the one before it at 2i. Stamps
    // 100, 133 and 166 give (33 + 33) / 2 = 33. The unsigned difference is read as signed, so a
    // step back counts as negative.
    for (uint32_t i = 1; i < n; i++)
        sum += int64_t(rd64(log, 2 + 2 * int(i)) - rd64(log, 2 * int(i)));
    return int32_t(sum / int64_t(n - 1));
}

constexpr uint32_t kVidLogEntries = 1024;

// Prints the player-time, video and audio tables of one display; the caller holds the gate. A
// channel is listed if its entry names an audio channel and has AV sync enabled, and a display
// without such channels prints nothing.
void printDisplayStats(const uint8_t* obj, uint32_t d)
{
    OSA_assertText(d < AVSYNC_MAX_DISPLAYS,
                   "displayID < ((((SYSTEM_LINK_ID_DISPLAY_2) - (SYSTEM_LINK_ID_DISPLAY_0)) + 1))");
    std::vector<uint32_t> chans;
    for (uint32_t c = 0; c < AVSYNC_MAX_CHANNELS_PER_DISPLAY; c++) {
        const uint8_t* e = obj + AVSYNC_SROBJ_OFFSET_SYNCHENTRY(d, c);
        if (rd32(e, offsetof(AvsyncLink_ChPrm, audioPresent) / 4) != 0xffffffffu &&
            rd32(e, offsetof(AvsyncLink_ChPrm, avsyncEnable) / 4) != 0)
            chans.push_back(c);
    }
    if (chans.empty())
        return;
    const int numCh = static_cast<int>(chans.size());
    auto running = [&](uint32_t c) {
        return rd32(obj + AVSYNC_SROBJ_OFFSET_PLAYERTIME(d, c), AVSYNC_PT_WORD_STATE) ==
               AVSYNC_PLAYERTIME_STATE_RUNNING;
    };
    std::printf("\n AVSYNC:PlayerTimer Stats\n AVSYNC:PlayerTimer Stats DisplayID:%d\n AVSYNC:PlayerTimer Stats "
                "NumCh:%d\n Chn | Positive Negative  LastVid LastAud\n Num | ClkAdj   ClkAdj    PTS     PTS    \n"
                "     | Count    Count                    \n ----------------------------------------",
                static_cast<int>(d), numCh);
    for (uint32_t c : chans) {
        const uint8_t* pt = obj + AVSYNC_SROBJ_OFFSET_PLAYERTIME(d, c);
        // NumCh in the heading can exceed the rows: channels that are not running, or whose clock
        // mode is 0, are left out here.
        if (running(c) && rd32(pt, AVSYNC_PT_WORD_CLOCK_MODE) != 0)
            std::printf("\n %3d| %8d %8d %7d %7d", static_cast<int>(c), int(rd32(pt, AVSYNC_PT_WORD_POS_ADJUST)),
                        int(rd32(pt, AVSYNC_PT_WORD_NEG_ADJUST)), int(rd32(pt, AVSYNC_PT_WORD_LAST_VIDEO_PTS)),
                        int(rd32(pt, AVSYNC_PT_WORD_LAST_AUDIO_PTS)));
    }
    std::printf("\n AVSYNC:Video Stats\n AVSYNC:Video Stats DisplayID:%d\n AVSYNC:Video Stats NumCh:%d\n Chn | Play  "
                "Replay Skip  Skip  Underrun Overflow \n     | Count Count  Early Late                    \n "
                "-------------------------------------------------",
                static_cast<int>(d), numCh);
    for (uint32_t c : chans) {
        const uint8_t* v = obj + AVSYNC_SROBJ_OFFSET_VIDSTATS(d, c);
        // Stored as {play, replay, skip late, skip early, underrun, overflow}.
        bool any = false;
        for (int w = 0; w < 6; w++)
            any |= rd32(v, w) != 0;
        // Words 3 and 2 are swapped on purpose of the heading, which names early before late while
        // the record stores late first.
        if (running(c) && any)
            std::printf("\n %3d| %5d %6d %5d %4d %9d %8d", static_cast<int>(c), int(rd32(v, 0)), int(rd32(v, 1)),
                        int(rd32(v, 3)), int(rd32(v, 2)), int(rd32(v, 4)), int(rd32(v, 5)));
    }
    std::printf("\n AVSYNC:Audio Stats\n AVSYNC:Audio Stats DisplayID:%d\n AVSYNC:Audio Stats NumCh:%d\n Chn | Play  "
                "Replay Skip  Skip\n     | Count Count  Early Late\n -----------------------------",
                static_cast<int>(d), numCh);
    for (uint32_t c : chans) {
        const uint8_t* a = obj + AVSYNC_SROBJ_OFFSET_AUDSTATS(d, c);
        bool any = false;
        for (int w = 0; w < 4; w++)
            any |= rd32(a, w) != 0;
        if (running(c) && any)
            std::printf("\n %3d| %5d %6d %5d %4d", static_cast<int>(c), int(rd32(a, AVSYNC_AUDSTATS_PLAY)),
                        int(rd32(a, AVSYNC_AUDSTATS_REPLAY)), int(rd32(a, AVSYNC_AUDSTATS_SKIP_EARLY)),
                        int(rd32(a, AVSYNC_AUDSTATS_SKIP_LATE)));
    }
}

// Summaries of a display's decision logs: the whole display's, then per
// channel below 32.
void printDecisionLogs(const uint8_t* obj, uint32_t d)
{
    const uint8_t* log = obj + AVSYNC_SROBJ_OFFSET_VIDLOG(d);
    // The count comes from shared memory and is limited to the log's size before it is used as a
    // loop bound.
    uint32_t n = rd32(log, 0);
    if (n > kVidLogEntries)
        n = kVidLogEntries;
    int64_t sum = 0;
    int play = 0, skip = 0, replay = 0, adjusts = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* e = log + 8 + 24 * i;  // {player time, PTS, clock adjust, decision}
        const int32_t adjust = int32_t(rd32(e, 4));
        // Decisions are coded 0 for skip, 1 for replay and 2 for play.
        switch (rd32(e, 5)) {
        case 2:
            play++;
            // Played frames alone enter the average, with the clock adjustment taken out: player
            // time 1040, PTS 1000 and adjustment 10 add 30.
            sum += int64_t(rd64(e, 0)) - int64_t(rd64(e, 2)) - adjust;
            break;
        case 0: skip++; break;
        case 1: replay++; break;
        default: break;
        }
        adjusts += adjust != 0;
    }
    std::printf("\n AVGPTSDELTA NUMPLAY NUMSKIP NUMREPLAY NUMCLKADJ");
    std::printf("\n %11d %7d %7d %9d %9d", play ? int(sum / play) : 0, play, skip, replay, adjusts);
    std::printf("\n ChNum | AVGPTSDELTA NUMPLAY NUMSKIP NUMREPLAY NUMUNDERUN");
    for (uint32_t m = 0; m < 32; m++) {
        const uint8_t* ch = obj + AVSYNC_SROBJ_OFFSET_VIDCHLOG(d, m);
        uint32_t cn = rd32(ch, 0);
        if (cn > kVidLogEntries)
            cn = kVidLogEntries;
        int64_t chSum = 0;
        int chPlay = 0, chSkip = 0, chReplay = 0, flagged = 0, averaged = 0;
        for (uint32_t i = 0; i < cn; i++) {
            // Per-channel entries are 12 bytes after a 4-byte count, unlike the display log's 24
            // bytes after 8. The delta is stored ready-made and read as signed.
            const uint8_t* e = ch + 4 + 12 * i;  // {flag word, delta, decision}
            const bool flag = rd32(e, 0) != 0;
            switch (rd32(e, 2)) {
            case 2:
                chPlay++;
                // Flagged frames count as played and appear in the last column, but stay out of
                // the average, hence the separate divisor averaged.
                if (flag) {
                    flagged++;
                } else {
                    chSum += int32_t(rd32(e, 1));
                    averaged++;
                }
                break;
            case 0: chSkip++; break;
            case 1: chReplay++; break;
            default: break;
            }
        }
        std::printf("\n %5d | %11d %7d %7d %9d %10d", static_cast<int>(m), averaged ? int(chSum / averaged) : 0,
                    chPlay, chSkip, chReplay, flagged);
    }
}

}  // namespace

int32_t Avsync_printStatistics()
{
    const SrView v = srView();
    if (!v.obj)
        return OSA_SOK;
    // Held for the whole printout, so the tables belong to one state of the shared object; other
    // users of the gate wait that long. The helpers called below therefore do not enter it
    // themselves.
    GateLock g(v.gate);
    for (uint32_t d = 0; d < AVSYNC_MAX_DISPLAYS; d++)
        printDisplayStats(v.obj, d);
    std::printf("\n AVSYNC:Capture TS Avg Delta \n Chn | Avg                   \n     | Delta                 \n"
                " ----------------------------");
    for (uint32_t c = 0; c < AVSYNC_MAX_LOGGED_CHANNELS; c++)
        std::printf("\n %3d| %5d", static_cast<int>(c), tsLogAvgDelta(v.obj + AVSYNC_SROBJ_OFFSET_CAPTURE_TSLOG(c)));
    std::printf("\n AVSYNC:IPCBITSOUT TS Avg Delta\n Chn | Avg                   \n     | Delta                 \n"
                " ----------------------------");
    for (uint32_t c = 0; c < AVSYNC_MAX_LOGGED_CHANNELS; c++)
        std::printf("\n %3d| %5d", static_cast<int>(c), tsLogAvgDelta(v.obj + AVSYNC_SROBJ_OFFSET_BITS_TSLOG(c)));
    for (uint32_t d = 0; d < AVSYNC_MAX_DISPLAYS; d++)
        printDecisionLogs(v.obj, d);
    std::printf("\n");
    std::fflush(stdout);
    return OSA_SOK;
}
