// How the shared-memory objects (RingIO, FrameQ, FrameQBufMgr) use the
// notification manager of their instance: attach a handle to it and register
// this process's client with it.
#pragma once

#include "ipc/ClientNotifyMgr.h"

#include <cstdint>

namespace notifyclient {

// 1 when the address lies in a cache-enabled shared region, else 0.
uint16_t cacheFlagOf(const void* sharedAddr);

// The parameters that attach to an existing instance (openFlag 1): the
// kernel's defaults, then name, shared address, gate and cache flag.
ClientNotifyMgr_Params attachParams(const char* name, void* sharedAddr, GateMP_Handle gate, uint16_t cacheFlags);

// Registers a client of this processor; the second watermark is all ones.
int32_t registerClient(ClientNotifyMgr_Handle mgr, void* clientHandle, uint32_t notifyType, ClientNotifyMgr_FnCbck fxn,
                       void* cbContext, uint32_t watermark, uint32_t* id);

}  // namespace notifyclient
