// AV-sync client: the wall-time base and the synchronisation configuration
// of a display, sent to the AV-sync link.
#pragma once

#include "link_api/avsyncLink.h"

#include <cstdint>

int32_t Avsync_setWallTimeBase(uint32_t low, uint32_t high);
// Command 0xa006 with the record; the acknowledgement's status.
int32_t Avsync_configSyncConfigInfo(const AvsyncLink_SynchConfigParams* cfg);
// Records a decoder bitstream buffer's time stamp in the channel's log of
// the shared object (channels 0-15; the log restarts after 2048 stamps).
int32_t Avsync_logBitsTimestamp(uint32_t chId, uint64_t timestamp);
