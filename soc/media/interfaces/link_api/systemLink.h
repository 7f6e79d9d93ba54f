// The host system link: reports a crashed slave core to the application's
// event callback, and passes other commands sent to it on to that callback.
#pragma once

#include <cstdint>

// Event of the callback for a crashed core; the parameter is the host copy
// of the core's exception record (SYSTEM_EXCEPTION_INFO_SIZE bytes).
#define SYSTEM_LINK_EVENT_SLAVE_CORE_EXCEPTION 4u
#define SYSTEM_EXCEPTION_INFO_SYMBOL "gExceptionInfo"
#define SYSTEM_EXCEPTION_INFO_SIZE 35004u

// Commands the slave-down notifications post to the task.
#define SYSTEM_LINK_CMD_DSP_DOWN 0xdeadu
#define SYSTEM_LINK_CMD_M3VIDEO_DOWN 0xdeaeu
#define SYSTEM_LINK_CMD_M3VPSS_DOWN 0xdeafu

typedef int32_t (*SystemLink_EventCb)(uint32_t eventId, void* pPrm, void* appCtx);

int32_t SystemLink_init();
int32_t SystemLink_deInit();
int32_t SystemLink_registerEventCb(SystemLink_EventCb callback, void* appCtx);
// 1 when a callback is stored, else 0.
int32_t SystemLink_isEventCbRegistered();
