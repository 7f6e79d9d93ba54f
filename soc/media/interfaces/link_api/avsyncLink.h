// AV-sync link (VPSS-M3, resident): the synchronisation configuration of a
// display and the playback controls.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define SYSTEM_LINK_ID_AVSYNC 0x20000036u

#define AVSYNC_MAX_CHANNELS_PER_DISPLAY 64
#define AVSYNC_ALL_CHANNEL_ID 0x41u

#define AVSYNC_LINK_CMD_INIT 0xa000u          // wall-time base, 8 bytes
#define AVSYNC_LINK_CMD_DEINIT 0xa001u
#define AVSYNC_LINK_CMD_PAUSE 0xa002u
#define AVSYNC_LINK_CMD_UNPAUSE 0xa003u
#define AVSYNC_LINK_CMD_SET_PLAYBACK_SPEED 0xa004u
#define AVSYNC_LINK_CMD_GET_SROBJ 0xa005u     // 4-byte reply: shared-region pointer
#define AVSYNC_LINK_CMD_AVSYNCCFG 0xa006u     // AvsyncLink_SynchConfigParams
#define AVSYNC_LINK_CMD_AUDQUE_CREATE 0xa007u
#define AVSYNC_LINK_CMD_STEP_FWD 0xa008u
#define AVSYNC_LINK_CMD_SET_FIRST_VIDPTS 0xa009u
#define AVSYNC_LINK_CMD_SET_FIRST_AUDPTS 0xa00au
#define AVSYNC_LINK_CMD_RESET_PLAYERTIME 0xa00bu
#define AVSYNC_LINK_CMD_SET_VIDEO_BACKEND_DELAY 0xa00cu
#define AVSYNC_LINK_CMD_PLAY 0xa00du
#define AVSYNC_LINK_CMD_SEEK 0xa00eu
#define AVSYNC_LINK_CMD_SCAN 0xa00fu

// One channel's synchronisation entry, 60 bytes.
typedef struct __attribute__((packed)) {
    uint32_t startWithoutVideo;
    uint32_t audioPresent;  // the channel the audio queue serves, -1: none
    uint32_t avsyncEnable;
    uint32_t clkAdjustPolicy;  // 180
    uint32_t word16;
    uint32_t word20;  // 750
    uint32_t word24;
    uint32_t playerTimerMode;  // 2
    uint32_t maxLeadMs;        // 3000
    uint32_t maxLagMs;         // 3000
    uint32_t ignoreFirstPts;
    uint32_t word44;
    uint32_t waitForVideo;  // 1
    uint32_t waitTimeMs;
    uint32_t blockUntilSynced;
} AvsyncLink_ChPrm;

// Configuration of one display, 3860 bytes (0xa006).
typedef struct __attribute__((packed)) {
    uint32_t word0;
    uint32_t syncMasterLinkId;  // the SWMS link
    uint32_t displayLinkId;
    uint32_t numCh;             // -1 in the defaults
    uint32_t word16;            // -1
    AvsyncLink_ChPrm chPrm[AVSYNC_MAX_CHANNELS_PER_DISPLAY];
} AvsyncLink_SynchConfigParams;

static_assert(sizeof(AvsyncLink_ChPrm) == 60, "AvsyncLink_ChPrm layout");
static_assert(offsetof(AvsyncLink_ChPrm, maxLeadMs) == 32, "AvsyncLink_ChPrm layout");
static_assert(offsetof(AvsyncLink_ChPrm, blockUntilSynced) == 56, "AvsyncLink_ChPrm layout");
static_assert(offsetof(AvsyncLink_SynchConfigParams, chPrm) == 20, "AvsyncLink_SynchConfigParams layout");
static_assert(sizeof(AvsyncLink_SynchConfigParams) == 3860, "AvsyncLink_SynchConfigParams layout");

// Playback controls: the display link id, then the channel (0x41: every
// channel of the display) and the control's values.
#define AVSYNC_ALL_CHANNEL_ID 0x41u

typedef struct __attribute__((packed)) {
    uint32_t displayLinkId;
    uint32_t chNum;
} AvsyncLink_ChCmdPrm;  // pause, unpause, step, reset player time; set delay (chNum: ms)

typedef struct __attribute__((packed)) {
    uint32_t displayLinkId;
    uint32_t chNum;
    uint32_t value;
} AvsyncLink_PlayPrm;

typedef struct __attribute__((packed)) {
    uint32_t displayLinkId;
    uint32_t chNum;
    uint32_t value0;
    uint32_t value1;
} AvsyncLink_ChValuesPrm;  // speed {speed, word}, scan {a, b}, first PTS {low, high}

typedef struct __attribute__((packed)) {
    uint32_t displayLinkId;
    uint32_t words[6];
    uint32_t pad;
} AvsyncLink_SeekPrm;

static_assert(sizeof(AvsyncLink_ChCmdPrm) == 8, "AvsyncLink_ChCmdPrm layout");
static_assert(sizeof(AvsyncLink_PlayPrm) == 12, "AvsyncLink_PlayPrm layout");
static_assert(sizeof(AvsyncLink_ChValuesPrm) == 16, "AvsyncLink_ChValuesPrm layout");
static_assert(sizeof(AvsyncLink_SeekPrm) == 32, "AvsyncLink_SeekPrm layout");

// The AV-sync shared object (made by the VPSS-M3, opened by the host):
// byte offsets; 64-bit values low word first.
#define AVSYNC_INVALID_PTS (~(uint64_t)0)
#define AVSYNC_MAX_DISPLAYS 3
#define AVSYNC_MAX_LOGGED_CHANNELS 16
#define AVSYNC_TIMESTAMP_LOG_ENTRIES 2048

#define AVSYNC_SROBJ_OFFSET_GATE 0u
#define AVSYNC_SROBJ_OFFSET_WALLTIME 8u
#define AVSYNC_SROBJ_OFFSET_WALLTIME_BASE 16u
#define AVSYNC_SROBJ_OFFSET_WALLTIME_BASE_VALID 32u
#define AVSYNC_SROBJ_OFFSET_PLAYERTIME(d, c) (40u + 6144u * (d) + 96u * (c))
#define AVSYNC_SROBJ_OFFSET_REFCLK(d) (18472u + 328u * (d))
#define AVSYNC_SROBJ_OFFSET_VIDSTATS(d, c) (19456u + 1536u * (d) + 24u * (c))
#define AVSYNC_SROBJ_OFFSET_AUDSTATS(d, c) (24064u + 1024u * (d) + 16u * (c))
#define AVSYNC_SROBJ_OFFSET_SYNCHENTRY(d, c) (27136u + 3840u * (d) + 60u * (c))
#define AVSYNC_SROBJ_OFFSET_VIDLOG(d) (38672u + 417928u * (d))
#define AVSYNC_SROBJ_OFFSET_VIDCHLOG(d, m) (63256u + 417928u * (d) + 12292u * (m))
// Time-stamp logs of channels below 16: a count (8 bytes), then 2048 u64.
#define AVSYNC_SROBJ_OFFSET_CAPTURE_TSLOG(c) (1292456u + 16392u * (c))
#define AVSYNC_SROBJ_OFFSET_BITS_TSLOG(c) (1554728u + 16392u * (c))
// Audio queues created on the host: the word right after the bitstream logs.
#define AVSYNC_SROBJ_OFFSET_NUM_AUDQUE_CREATED AVSYNC_SROBJ_OFFSET_BITS_TSLOG(AVSYNC_MAX_LOGGED_CHANNELS)
#define AVSYNC_SROBJ_SIZE (AVSYNC_SROBJ_OFFSET_NUM_AUDQUE_CREATED + 4u)

// Words of a player time object (96 bytes).
#define AVSYNC_PLAYERTIME_STATE_INIT 0u
#define AVSYNC_PLAYERTIME_STATE_RUNNING 1u
#define AVSYNC_PT_WORD_RESET_PENDING 0
#define AVSYNC_PT_WORD_STATE 1
#define AVSYNC_PT_WORD_CLOCK_MODE 2
#define AVSYNC_PT_WORD_TIME_OFFSET 6
#define AVSYNC_PT_WORD_MEDIA_TIME_BASE 8
#define AVSYNC_PT_WORD_WALL_TIME_BASE 10
#define AVSYNC_PT_WORD_FIRST_AUDIO_PTS 12
#define AVSYNC_PT_WORD_FIRST_VIDEO_PTS 14
#define AVSYNC_PT_WORD_LAST_VIDEO_PTS 16
#define AVSYNC_PT_WORD_LAST_AUDIO_PTS 18
#define AVSYNC_PT_WORD_SPEED 20
#define AVSYNC_PT_WORD_POS_ADJUST 22
#define AVSYNC_PT_WORD_NEG_ADJUST 23
// Words of a reference-clock object (328 bytes); the player-time words hold
// shared-region pointers.
#define AVSYNC_RC_WORD_RESET_PENDING 0
#define AVSYNC_RC_WORD_MASTER 4
#define AVSYNC_RC_WORD_NUM_PLAYERTIMES 5
#define AVSYNC_RC_WORD_AVG_FILLED 6
#define AVSYNC_RC_WORD_AVG_INDEX 7
#define AVSYNC_RC_WORD_AVG_SUM 8
#define AVSYNC_RC_WORD_AVG_DELTAS 9
#define AVSYNC_RC_WORD_PLAYERTIMES 17
#define AVSYNC_RC_MAX_PLAYERTIMES 64
// Audio statistics words.
#define AVSYNC_AUDSTATS_PLAY 0
#define AVSYNC_AUDSTATS_REPLAY 1
#define AVSYNC_AUDSTATS_SKIP_EARLY 2
#define AVSYNC_AUDSTATS_SKIP_LATE 3

// 0xa007: {word 0 or 1, channel, depth}; the answer's words 1 and 2 are the
// display index and channel whose objects serve the queue.
typedef struct __attribute__((packed)) {
    uint32_t word0;
    uint32_t chNum;
    uint32_t depth;
} AvsyncLink_AudQueCreateParams;
static_assert(sizeof(AvsyncLink_AudQueCreateParams) == 12, "AvsyncLink_AudQueCreateParams layout");
