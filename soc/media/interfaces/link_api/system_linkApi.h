// Link control on the host core: the framework's life cycle, the table of
// host-resident links and the entry points that route a link command to a
// host link's task or, over the link-command transport, to another core.
#pragma once

#include "link_api/system.h"
#include "osa_tsk.h"

#include <cstdint>

// System_getSelfProcId when the own processor is not known.
#define SYSTEM_PROC_INVALID 0xffffu

// Notification ids of the host system link: a crashed DSP, VIDEO-M3, VPSS-M3.
#define SYSTEM_LINK_ID_HOST_DSP_DOWN 0x30000021u
#define SYSTEM_LINK_ID_HOST_M3VIDEO_DOWN 0x30000022u
#define SYSTEM_LINK_ID_HOST_M3VPSS_DOWN 0x30000023u

// Acknowledgement time-out of the core-status query (MessageQ units, ms).
#define SYSTEM_CORE_STATUS_TIMEOUT 1000

// A host link's answer to get-info; 0 or a negative status.
typedef int32_t (*System_GetLinkInfoCb)(OSA_TskHndl* pTsk, System_LinkInfo* info);

// One entry of the link table.
typedef struct {
    OSA_TskHndl* pTsk;
    System_GetLinkInfoCb getLinkInfo;  // none: get-info answers -1
} System_LinkObj;

typedef struct {
    uint32_t procId;
    uint16_t isAlive;
} System_CoreStatus;

// Filled in the order VPSS-M3, VIDEO-M3, DSP.
typedef struct {
    uint32_t numSlaveCores;
    System_CoreStatus coreStatus[SYSTEM_PROC_MAX];
} System_CoreStatusTbl;

// Reply of SYSTEM_M3VPSS_CMD_GET_PLATFORM_INFO.
typedef struct __attribute__((packed)) {
    uint32_t cpuRevision;
    uint32_t boardId;
    uint32_t baseBoardRevision;
    uint32_t daughterCardRevision;
} System_PlatformInfo;
static_assert(sizeof(System_PlatformInfo) == 16, "System_PlatformInfo layout");

// Life cycle: once per process (System_deInit undoes all of System_init).
int32_t System_init();
int32_t System_deInit();

// The own processor (SYSTEM_PROC_*), or SYSTEM_PROC_INVALID.
uint32_t System_getSelfProcId();
// "DSP", "VIDEO-M3", "VPSS-M3", "HOST", or "INVALID PROC".
const char* System_getProcName(uint32_t procId);

int32_t System_registerLink(System_LinkId linkId, const System_LinkObj* pTskObj);
OSA_TskHndl* System_getLinkTskHndl(System_LinkId linkId);

// A command to any link; the acknowledgement's status, a transport error,
// or 0 when no acknowledgement was asked for and sending worked. Remote
// commands wait for ever (System_linkControl) or timeout ms.
int32_t System_linkControl(System_LinkId linkId, uint32_t cmd, void* pPrm, uint32_t prmSize, uint32_t waitAck);
int32_t System_linkControlWithTimeout(System_LinkId linkId, uint32_t cmd, void* pPrm, uint32_t prmSize,
                                      uint32_t waitAck, int32_t timeout);
int32_t System_linkCreate(System_LinkId linkId, void* createPrm, uint32_t prmSize);
int32_t System_linkStart(System_LinkId linkId);
int32_t System_linkStop(System_LinkId linkId);
int32_t System_linkDelete(System_LinkId linkId);
int32_t System_linkGetInfo(System_LinkId linkId, System_LinkInfo* info);
// Without parameters and without waiting.
void System_sendLinkCmd(System_LinkId linkId, uint32_t cmd);

// The host-local path: the link's task gets the caller's pointer.
int32_t System_linkControl_local(System_LinkId linkId, uint32_t cmd, void* pPrm, uint32_t prmSize, uint32_t waitAck);
int32_t System_linkGetInfo_local(System_LinkId linkId, System_LinkInfo* info);

// Liveness of the three other cores.
int32_t System_linkGetCoreStatus(System_CoreStatusTbl* coreStatusTbl);

// VPSS-M3 housekeeping.
int32_t System_vpssCmd9009();
int32_t System_vpssCmd900A();
// The reply word, or 1 when the command failed.
uint32_t System_vpssQuery900B();
