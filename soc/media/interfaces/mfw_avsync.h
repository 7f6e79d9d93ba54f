// AV-sync client: the wall-time base, the synchronisation configuration of
// a display and the playback controls sent to the AV-sync link; the
// bitstream time-stamp log and the audio queues kept in its shared object.
#pragma once

#include "link_api/avsyncLink.h"
#include "osa_que.h"

#include <cstdint>

int32_t Avsync_setWallTimeBase(uint32_t low, uint32_t high);
// Command 0xa006 with the record; the acknowledgement's status.
int32_t Avsync_configSyncConfigInfo(const AvsyncLink_SynchConfigParams* cfg);

// Playback controls of a display's channels: each sends its command with the
// record to the AV-sync link and returns the acknowledgement's status.
int32_t Avsync_doPause(const AvsyncLink_ChCmdPrm* prm);
int32_t Avsync_doUnPause(const AvsyncLink_ChCmdPrm* prm);
int32_t Avsync_setPlaybackSpeed(const AvsyncLink_ChValuesPrm* prm);
int32_t Avsync_stepFwd(const AvsyncLink_ChCmdPrm* prm);
int32_t Avsync_setFirstVidPTS(const AvsyncLink_ChValuesPrm* prm);
int32_t Avsync_setFirstAudPTS(const AvsyncLink_ChValuesPrm* prm);
int32_t Avsync_resetPlayerTimer(const AvsyncLink_ChCmdPrm* prm);
int32_t Avsync_setVideoBackEndDelay(const AvsyncLink_ChCmdPrm* prm);
int32_t Avsync_doPlay(const AvsyncLink_PlayPrm* prm);
int32_t Avsync_seekPlayback(const AvsyncLink_SeekPrm* prm);
int32_t Avsync_doScan(const AvsyncLink_ChValuesPrm* prm);

// The wall time the VPSS-M3 keeps (ms); 0 without a shared object.
uint64_t Avsync_getWallTime();
// Records a decoder bitstream buffer's time stamp in the channel's log of
// the shared object (channels 0-15; the log restarts after 2048 stamps).
int32_t Avsync_logBitsTimestamp(uint32_t chId, uint64_t timestamp);

// An audio frame as the queues see it: the PTS (ms, AVSYNC_INVALID_PTS when
// unknown); syncMaster is set to 1 when a video-master clock decided on it.
typedef struct {
    uint64_t pts;
    uint32_t syncMaster;
    uint32_t reserved;
    void* appData;
} Avsync_AudFrame;

#define AVSYNC_MAX_FREE_FRAMES 8
typedef struct {
    uint32_t numFrames;
    Avsync_AudFrame* frames[AVSYNC_MAX_FREE_FRAMES];
} Avsync_AudFrameList;

// The caller's time for a decision: now (ms, the wall-time base's clock) and
// the output's latency.
typedef struct {
    uint64_t curTimeMs;
    uint32_t latencyMs;
} Avsync_CurTime;

#define AVSYNC_AUDQUE_FLAG_CREATED 1u
#define AVSYNC_AUDQUE_FLAG_FIRST_PTS 2u
#define AVSYNC_AUDQUE_FLAG_FIRST_SYNC 4u

// One audio stream's queue; the shared objects serving it are pointers into
// the AV-sync shared object, or null.
typedef struct {
    AvsyncLink_AudQueCreateParams createPrm;
    OSA_QueHndl frameQue;
    uint8_t* playerTime;
    uint8_t* syncEntry;
    uint8_t* audStats;
    uint8_t* refClk;
    uint32_t flags;
    uint32_t displayIdx;
    uint32_t chNum;
    int32_t lastResult;
} Avsync_AudQueObj;

#define AVSYNC_E_INVALIDPARAMS (-3)

int32_t Avsync_audQueCreate(const AvsyncLink_AudQueCreateParams* prm, Avsync_AudQueObj* q);
int32_t Avsync_audQuePut(Avsync_AudQueObj* q, Avsync_AudFrame* frame);
// The frame to play now in *out (null: none yet); frames dropped on the way
// go to freeList.
int32_t Avsync_audQueGet(Avsync_AudQueObj* q, Avsync_AudFrame** out, Avsync_AudFrameList* freeList,
                         const Avsync_CurTime* now);
uint32_t Avsync_audQueGetPlayerTimeState(Avsync_AudQueObj* q);
// Empties the queue: the last frame in *last, the others into freeList
// (frames that do not fit stay queued).
int32_t Avsync_audQueFlush(Avsync_AudQueObj* q, Avsync_AudFrame** last, Avsync_AudFrameList* freeList);
int32_t Avsync_audQueDelete(Avsync_AudQueObj* q);

// Player times, video and audio counts of the synchronised channels of each
// display, the average spacing of the logged time stamps and the decision
// logs' summaries, to standard output.
int32_t Avsync_printStatistics();
