// The framework's life cycle, identity, link table, core status and VPSS
// housekeeping.
#include "link_api/system_linkApi.h"

#include "link_api/system_ipc.h"
#include "link_api/systemLink.h"
#include "osa.h"
#include "osa_mutex.h"
#include "system_common_priv.h"
#include "system_priv.h"

#include "ipc/MultiProc.h"

#include <atomic>
#include <cstring>

// Holds the state shared by the host side of the framework: the link table with its lock, the
// control mutex and the mailbox. Init clears and creates these around bringing up IPC and its
// links, and starts the host system link last; de-init stops the links before removing what they
// use. Links register themselves in the table, where lookups find their task. Processor ids are
// translated by name between the framework and MultiProc, and the status and VPSS calls are
// commands sent to links on the slave cores.
System_CommonObj gSystem_objCommon;

namespace {

// Indexed by processor id, so the order must follow the SYSTEM_PROC constants. The same strings
// are compared with and looked up in MultiProc, so a changed spelling breaks both translations.
const char* const kProcNames[SYSTEM_PROC_MAX] = {"DSP", "VIDEO-M3", "VPSS-M3", "HOST"};

// Filled by the first successful lookup. Threads racing there store the same value.
std::atomic<uint32_t> gSelfProcId{SYSTEM_PROC_INVALID};

// Index check of a host link id; reports and answers false for 64 or more.
bool hostIndexOk(System_LinkId linkId)
{
    const uint32_t index = SYSTEM_GET_LINK_INDEX(linkId);
    OSA_assertText(index < SYSTEM_LINK_ID_MAX, "linkId < (64)");
    return index < SYSTEM_LINK_ID_MAX;
}

}  // namespace

const char* System_getProcName(uint32_t procId)
{
    return procId < SYSTEM_PROC_MAX ? kProcNames[procId] : "INVALID PROC";
}

uint16_t System_getSyslinkProcId(uint32_t procId)
{
    if (procId >= SYSTEM_PROC_MAX)
        return MultiProc_INVALIDID;
    return MultiProc_getId(kProcNames[procId]);
}

// MultiProc numbers need not equal the framework's, so the own name links the two: own number,
// then name, then its index in kProcNames. Failures are not cached, so a later call can still
// succeed.
uint32_t System_getSelfProcId()
{
    const uint32_t cached = gSelfProcId.load();
    if (cached != SYSTEM_PROC_INVALID)
        return cached;
    const uint16_t self = MultiProc_self();
    if (self >= MultiProc_MAXPROCESSORS)
        return SYSTEM_PROC_INVALID;
    const char* name = MultiProc_getName(self);
    if (!name)
        return SYSTEM_PROC_INVALID;
    for (uint32_t procId = 0; procId < SYSTEM_PROC_MAX; procId++) {
        if (std::strcmp(name, kProcNames[procId]) == 0) {
            gSelfProcId.store(procId);
            return procId;
        }
    }
    return SYSTEM_PROC_INVALID;
}

// The record is copied and replaces an earlier one under the same index. The task handle it points
// to is not copied and must outlive its use through the table.
int32_t System_registerLink(System_LinkId linkId, const System_LinkObj* pTskObj)
{
    if (!hostIndexOk(linkId) || !pTskObj)
        return OSA_EFAIL;
    std::lock_guard<std::mutex> g(gSystem_objCommon.tableLock);
    gSystem_objCommon.linkObj[SYSTEM_GET_LINK_INDEX(linkId)] = *pTskObj;
    return OSA_SOK;
}

// Gives null for an index out of range and also for a link not registered since init, as the table
// starts zeroed.
OSA_TskHndl* System_getLinkTskHndl(System_LinkId linkId)
{
    if (!hostIndexOk(linkId))
        return nullptr;
    std::lock_guard<std::mutex> g(gSystem_objCommon.tableLock);
    return gSystem_objCommon.linkObj[SYSTEM_GET_LINK_INDEX(linkId)].pTsk;
}

System_LinkObj System_getLinkObj(System_LinkId linkId)
{
    std::lock_guard<std::mutex> g(gSystem_objCommon.tableLock);
    // The modulo keeps the access inside the table, and returning a copy lets the caller use it
    // without the lock.
    return gSystem_objCommon.linkObj[SYSTEM_GET_LINK_INDEX(linkId) % SYSTEM_LINK_ID_MAX];
}

int32_t System_init()
{
    {
        std::lock_guard<std::mutex> g(gSystem_objCommon.tableLock);
        // Has to come before the link inits below, because they may register themselves and
        // clearing later would wipe their entries.
        std::memset(gSystem_objCommon.linkObj, 0, sizeof gSystem_objCommon.linkObj);
    }
    std::memset(&gSystem_objCommon.linkControlMutex, 0, sizeof gSystem_objCommon.linkControlMutex);
    std::memset(&gSystem_objCommon.mbx, 0, sizeof gSystem_objCommon.mbx);

    int32_t status = OSA_mutexCreate(&gSystem_objCommon.linkControlMutex);
    OSA_assertText(status == 0, "status==0");

    // IPC comes up before the links; SystemLink_init, for one, registers its notify callbacks
    // there.
    System_ipcInit();
    IpcBitsInLink_init();
    IpcBitsOutLink_init();
    IpcFramesInLink_init();
    IpcFramesOutLink_init();
    AvsyncLink_init();

    status = OSA_mbxCreate(&gSystem_objCommon.mbx);
    OSA_assertText(status == 0, "status==0");

    SystemLink_init();
    return status;
}

int32_t System_deInit()
{
    // The links go first while IPC still works, since SystemLink_deInit withdraws its callbacks
    // through it. Mailbox and mutex are removed last.
    AvsyncLink_deInit();
    SystemLink_deInit();
    IpcBitsInLink_deInit();
    IpcBitsOutLink_deInit();
    IpcFramesInLink_deInit();
    IpcFramesOutLink_deInit();
    System_ipcDeInit();

    OSA_mbxDelete(&gSystem_objCommon.mbx);
    const int32_t status = OSA_mutexDelete(&gSystem_objCommon.linkControlMutex);
    OSA_assertText(status == 0, "status==0");
    return OSA_SOK;
}

// Cores are asked one after another, so with none answering the call lasts about three timeouts.
int32_t System_linkGetCoreStatus(System_CoreStatusTbl* coreStatusTbl)
{
    if (!coreStatusTbl)
        return OSA_EFAIL;
    static const uint32_t kOrder[] = {SYSTEM_PROC_M3VPSS, SYSTEM_PROC_M3VIDEO, SYSTEM_PROC_DSP};
    // Indexed by processor id, unlike kOrder, which sets the order of asking. The first core asked
    // is the VPSS one, whose id 2 selects the third entry.
    static const System_LinkId kSystemLink[] = {SYSTEM_LINK_ID_DSP, SYSTEM_LINK_ID_M3VIDEO, SYSTEM_LINK_ID_M3VPSS};
    coreStatusTbl->numSlaveCores = 0;
    for (uint32_t procId : kOrder) {
        const bool room = coreStatusTbl->numSlaveCores < OSA_ARRAYSIZE(coreStatusTbl->coreStatus);
        OSA_assertText(room, "coreStatusTbl->numSlaveCores < OSA_ARRAYSIZE(coreStatusTbl->coreStatus)");
        if (!room)
            break;
        const int32_t status = System_linkControlWithTimeout(kSystemLink[procId], SYSTEM_COMMON_CMD_CORE_STATUS,
                                                             nullptr, 0, 1, SYSTEM_CORE_STATUS_TIMEOUT);
        System_CoreStatus& entry = coreStatusTbl->coreStatus[coreStatusTbl->numSlaveCores++];
        entry.procId = procId;
        // A core that fails or times out still gets its entry, marked not alive, and the function
        // goes on to the next.
        entry.isAlive = status >= 0 ? 1 : 0;
    }
    return OSA_SOK;
}

int32_t System_vpssCmd9009()
{
    return System_linkControl(SYSTEM_LINK_ID_M3VPSS, SYSTEM_M3VPSS_CMD_9009, nullptr, 0, 1);
}

int32_t System_vpssCmd900A()
{
    return System_linkControl(SYSTEM_LINK_ID_M3VPSS, SYSTEM_M3VPSS_CMD_900A, nullptr, 0, 1);
}

uint32_t System_vpssQuery900B()
{
    uint32_t reply = 0;
    const int32_t status = System_linkControl(SYSTEM_LINK_ID_M3VPSS, SYSTEM_M3VPSS_CMD_900B, &reply, sizeof reply, 1);
    // A failed call reads as 1, so the caller cannot tell it from a core that replied 1.
    return status < 0 ? 1u : reply;
}
