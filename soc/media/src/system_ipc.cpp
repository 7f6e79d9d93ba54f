// The inter-processor layer brought up and down for the framework, the
// shared-region heap cache, and a crashed core's memory read by the host.
#include "link_api/system_ipc.h"

#include "link_api/system_linkApi.h"
#include "osa.h"
#include "system_ipc_priv.h"
#include "system_priv.h"

#include "ipc/Ipc.h"
#include "ipc/MultiProc.h"
#include "ipc/ProcMgr.h"
#include "ipc/SharedRegion.h"

#include <cstring>
#include <vector>

// Starts and stops the IPC library together with the message queue and notify layers, keeps one
// heap handle per shared region, and copies the data at a named symbol of another core into host
// memory. gSystem_ipcObj holds the state shared with the message queue code, which takes region
// heaps from the cache here. System_ipcInit sets the library up before anything that uses it, and
// System_ipcDeInit undoes the steps in the opposite order. A symbol copy goes from name to
// address, then through a temporary mapping to the caller's buffer.
System_IpcObj gSystem_ipcObj;

namespace {

// The library hands out a new heap object per request and offers no way to
// give one back: every object taken stays listed for the life of the process
// (one per region and framework cycle), past the process's static destructors.
std::vector<IHeap_Handle>* const gHeapObjects = new std::vector<IHeap_Handle>;

void clearSrHeaps()
{
    std::lock_guard<std::mutex> g(gSystem_ipcObj.srHeapLock);
    std::memset(gSystem_ipcObj.srHeaps, 0, sizeof gSystem_ipcObj.srHeaps);
}

void System_ipcPrintProcId(uint32_t procId)
{
    const uint16_t id = System_getSyslinkProcId(procId);
    if (id == MultiProc_INVALIDID)
        std::printf(" %u: SYSTEM: CPU [%s] is NOT available on this platform !!!\n", OSA_getCurTimeInMsec(),
                    System_getProcName(procId));
    else
        std::printf(" %u: SYSTEM: CPU [%s] coreipc proc ID is [%d] !!!\n", OSA_getCurTimeInMsec(),
                    System_getProcName(procId), id);
}

}  // namespace

int32_t System_ipcInit()
{
    std::printf(" %u: SYSTEM: IPC init in progress !!!\n", OSA_getCurTimeInMsec());
    CoreIpc_setup();
    // Handles cached in an earlier cycle belong to a framework that is gone, so the cache starts
    // empty before System_ipcMsgQInit asks for region 0.
    clearSrHeaps();
    System_ipcPrintProcId(SYSTEM_PROC_DSP);
    System_ipcPrintProcId(SYSTEM_PROC_M3VIDEO);
    System_ipcPrintProcId(SYSTEM_PROC_M3VPSS);
    System_ipcPrintProcId(SYSTEM_PROC_HOST);
    System_ipcMsgQInit();
    System_ipcNotifyInit();
    std::printf(" %u: SYSTEM: IPC init DONE !!!\n", OSA_getCurTimeInMsec());
    std::fflush(stdout);
    return OSA_SOK;
}

int32_t System_ipcDeInit()
{
    std::printf(" %u: SYSTEM: IPC de-init in progress !!!\n", OSA_getCurTimeInMsec());
    System_ipcNotifyDeInit();
    System_ipcMsgQDeInit();
    // Comes after the message queues, whose teardown still asks System_ipcGetSRHeap(0) for the
    // heap to free into and would fill the cache again if it ran later.
    clearSrHeaps();
    CoreIpc_destroy();
    std::printf(" %u: SYSTEM: IPC de-init DONE !!!\n", OSA_getCurTimeInMsec());
    std::fflush(stdout);
    return OSA_SOK;
}

IHeap_Handle System_ipcGetSRHeap(uint16_t srIndex)
{
    OSA_assertText(srIndex < OSA_ARRAYSIZE(gSystem_ipcObj.srHeaps),
                   "srIndex < OSA_ARRAYSIZE(gSystem_ipcObj.srHeaps)");
    if (srIndex >= OSA_ARRAYSIZE(gSystem_ipcObj.srHeaps))
        return nullptr;
    std::lock_guard<std::mutex> g(gSystem_ipcObj.srHeapLock);
    // Asked for once per region and cycle, since each request makes a new heap object. A null
    // answer is not kept, so a later call asks again.
    if (!gSystem_ipcObj.srHeaps[srIndex]) {
        gSystem_ipcObj.srHeaps[srIndex] = SharedRegion_getHeap(srIndex);
        if (gSystem_ipcObj.srHeaps[srIndex])
            gHeapObjects->push_back(gSystem_ipcObj.srHeaps[srIndex]);
    }
    return gSystem_ipcObj.srHeaps[srIndex];
}

// Looks the symbol up in the file loaded on procId. Once the arguments are accepted, *symAddress
// is 0 unless OSA_SOK is returned, and an address of 0 counts as not found.
int32_t System_ipcGetSlaveCoreSymbolAddress(const char* symbolName, uint32_t procId, uint32_t* symAddress)
{
    if (!symbolName || !symAddress)
        return OSA_EFAIL;
    *symAddress = 0;
    ProcMgr_Handle procMgrHandle = nullptr;
    int32_t status = ProcMgr_open(&procMgrHandle, System_getSyslinkProcId(procId));
    OSA_assertText(procMgrHandle != nullptr, "procMgrHandle != NULL");
    if (!procMgrHandle)
        return OSA_EFAIL;
    const uint32_t fileId = ProcMgr_getLoadedFileId(procMgrHandle);
    uint32_t symbolAddress = 0;
    status = ProcMgr_getSymbolAddress(procMgrHandle, fileId, symbolName, &symbolAddress);
    OSA_assertText(symbolAddress != 0, "symbolAddress != 0");
    // Closed before the lookup result is judged, so a missing symbol does not leave the handle
    // open.
    const int32_t closeStatus = ProcMgr_close(&procMgrHandle);
    // 0 closes the last handle, 4 leaves another handle of this process open.
    OSA_assertText(closeStatus >= 0, "status >= 0");
    if (status < 0 || symbolAddress == 0 || closeStatus < 0)
        return OSA_EFAIL;
    *symAddress = symbolAddress;
    return OSA_SOK;
}

int32_t System_ipcCopySlaveCoreSymbolContents(const char* symbolName, uint32_t procId, void* dst, uint32_t size)
{
    if (!dst)
        return OSA_EFAIL;
    uint32_t symbolAddress = 0;
    int32_t status = System_ipcGetSlaveCoreSymbolAddress(symbolName, procId, &symbolAddress);
    OSA_assertText(status == OSA_SOK, "OSA_SOK == status");
    if (status != OSA_SOK)
        return status;
    void* symbolAddressMapped = nullptr;
    status = OSA_mapMem(symbolAddress, size, &symbolAddressMapped);
    OSA_assertText(status == 0 && symbolAddressMapped != nullptr,
                   "(status == 0) && (symbolAddressMapped != NULL)");
    if (status != 0 || !symbolAddressMapped)
        return OSA_EFAIL;
    std::memcpy(dst, symbolAddressMapped, size);
    // dst is already filled here, so a failed unmapping returns an error although the copy was
    // made.
    status = OSA_unmapMem(symbolAddressMapped, size);
    OSA_assertText(status == 0, "status == 0");
    return status;
}
