// AV-sync client: the wall-time base and the synchronisation configuration
// of a display, sent to the AV-sync link.
#pragma once

#include "link_api/avsyncLink.h"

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
