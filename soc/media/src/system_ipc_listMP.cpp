// The named list pairs through which IPC links pass buffer elements, and the
// shared-region memory of those elements.
#include "link_api/system_ipc.h"

#include "link_api/system_linkApi.h"
#include "osa.h"
#include "system_ipc_priv.h"
#include "system_priv.h"

#include "ipc/abi_addr.h"

namespace {

// Creates, opens, empties and removes the pair of shared lists, out and in, that belongs to a
// link, and allocates elements from a shared region's heap. The side that owns the lists uses
// System_ipcListMPCreate and later System_ipcListMPDelete; a side that only attaches to them uses
// System_ipcListMPOpen and System_ipcListMPClose. Both reach the same lists because the names are
// derived from the link ID alone. Opening retries while a list does not exist yet, at the pace set
// through the message queue code.
constexpr uint32_t kOpenAttempts = 10;

// Each list gets a gate of its own, in the same region as the list, so work on the out list does
// not hold up the in list.
GateMP_Handle createGate(uint32_t regionId)
{
    GateMP_Params params;
    GateMP_Params_init(&params);
    params.regionId = static_cast<uint16_t>(regionId);
    params.remoteProtect = 2;
    return GateMP_create(&params);
}

ListMP_Handle createList(uint32_t regionId, const char* name, GateMP_Handle gate)
{
    std::printf(" %u: SYSTEM: Creating ListMP [%s] in region %u ...\n", OSA_getCurTimeInMsec(), name, regionId);
    ListMP_Params params;
    ListMP_Params_init(&params);
    params.name = name;
    params.regionId = static_cast<uint16_t>(regionId);
    params.gate = gate;
    return ListMP_create(&params);
}

}  // namespace

// Each buffer must hold 32 bytes; a null one is skipped. A longer name would be cut to 31
// characters and a terminator.
void System_ipcGetListMPName(System_LinkId linkId, char* listMPOutName, char* listMPInName)
{
    const uint32_t procId = SYSTEM_GET_PROC_ID(linkId);
    const uint32_t index = SYSTEM_GET_LINK_INDEX(linkId);
    OSA_assertText(procId < SYSTEM_PROC_MAX, "procId< (4)");
    OSA_assertText(index < SYSTEM_LINK_ID_MAX, "linkId< (64)");
    if (listMPOutName)
        std::snprintf(listMPOutName, 32, SYSTEM_IPC_OUT_LIST_NAME_FORMAT, System_getProcName(procId),
                      static_cast<int>(index));
    if (listMPInName)
        std::snprintf(listMPInName, 32, SYSTEM_IPC_IN_LIST_NAME_FORMAT, System_getProcName(procId),
                      static_cast<int>(index));
}

// A list is made only if its gate was. The in half is tried even when the out half failed, so on
// OSA_EFAIL from a failed creation the four outputs show by null or non-null what exists.
int32_t System_ipcListMPCreate(uint32_t regionId, System_LinkId linkId, ListMP_Handle* pOutHndl,
                               ListMP_Handle* pInHndl, GateMP_Handle* pOutHndleGate, GateMP_Handle* pInHndleGate)
{
    if (!pOutHndl || !pInHndl || !pOutHndleGate || !pInHndleGate)
        return OSA_EFAIL;
    char outName[32];
    char inName[32];
    System_ipcGetListMPName(linkId, outName, inName);

    *pOutHndleGate = createGate(regionId);
    OSA_assertText(*pOutHndleGate != nullptr, "*pOutHndleGate!=((void *)0)");
    *pOutHndl = *pOutHndleGate ? createList(regionId, outName, *pOutHndleGate) : nullptr;
    OSA_assertText(*pOutHndl != nullptr, "*pOutHndl!=((void *)0)");

    *pInHndleGate = createGate(regionId);
    OSA_assertText(*pInHndleGate != nullptr, "*pInHndleGate!=((void *)0)");
    *pInHndl = *pInHndleGate ? createList(regionId, inName, *pInHndleGate) : nullptr;
    OSA_assertText(*pInHndl != nullptr, "*pInHndl!=((void *)0)");

    return *pOutHndl && *pInHndl ? OSA_SOK : OSA_EFAIL;
}

int32_t System_ipcListMPOpen(System_LinkId linkId, ListMP_Handle* pOutHndl, ListMP_Handle* pInHndl)
{
    if (!pOutHndl || !pInHndl)
        return OSA_EFAIL;
    char outName[32];
    char inName[32];
    System_ipcGetListMPName(linkId, outName, inName);

    int32_t status = OSA_EFAIL;
    // Only a missing list (-5) is waited for; other errors are tried again at once. No wait
    // follows the last attempt, so ten misses at a delay of 1000 ms take nine waits, about 9
    // seconds.
    for (uint32_t attempt = 0; attempt < kOpenAttempts; attempt++) {
        std::printf("\n\r [host]  %u: SYSTEM: Opening ListMP [%s] ...\n", OSA_getCurTimeInMsec(), outName);
        std::fflush(stdout);
        status = ListMP_open(outName, pOutHndl);
        if (status >= 0)
            break;
        if (status == -5) {
            std::printf("\n\r [host] %s:ListMP not found", outName);
            std::fflush(stdout);
            if (attempt + 1 < kOpenAttempts)
                OSA_waitMsecs(System_ipcGetOpenRetryDelay());
        } else {
            OSA_assertText(false, "0");
        }
    }
    if (status < 0) {
        OSA_assertText(false, "0");
        return status;
    }

    for (uint32_t attempt = 0; attempt < kOpenAttempts; attempt++) {
        std::printf(" %u: SYSTEM: Opening ListMP [%s] ...\n", OSA_getCurTimeInMsec(), inName);
        status = ListMP_open(inName, pInHndl);
        if (status >= 0)
            break;
        if (status == -5) {
            if (attempt + 1 < kOpenAttempts)
                OSA_waitMsecs(System_ipcGetOpenRetryDelay());
        } else {
            OSA_assertText(false, "0");
        }
    }
    if (status < 0) {
        OSA_assertText(false, "0");
        // The call succeeds with both lists or leaves neither open, so the out list is closed
        // again.
        ListMP_close(pOutHndl);
        return status;
    }
    return OSA_SOK;
}

int32_t System_ipcListMPClose(ListMP_Handle* pOutHndl, ListMP_Handle* pInHndl)
{
    int32_t status = ListMP_close(pOutHndl);
    OSA_assertText(status >= 0, "status == ListMP_S_SUCCESS");
    status = ListMP_close(pInHndl);
    OSA_assertText(status >= 0, "status == ListMP_S_SUCCESS");
    return status;
}

// The lists go before the gates, since each list was created with its gate and relies on it until
// deleted.
int32_t System_ipcListMPDelete(ListMP_Handle* pOutHndl, ListMP_Handle* pInHndl, GateMP_Handle* pOutHndleGate,
                               GateMP_Handle* pInHndleGate)
{
    int32_t status = ListMP_delete(pOutHndl);
    OSA_assertText(status >= 0, "status == ListMP_S_SUCCESS");
    status = ListMP_delete(pInHndl);
    OSA_assertText(status >= 0, "status == ListMP_S_SUCCESS");
    status = GateMP_delete(pOutHndleGate);
    OSA_assertText(status >= 0, "status == GateMP_S_SUCCESS");
    status = GateMP_delete(pInHndleGate);
    OSA_assertText(status >= 0, "status == GateMP_S_SUCCESS");
    return OSA_SOK;
}

// ListMP_getHead unlinks the element it returns, so each loop ends once its list is empty. The
// elements are only dropped from the list; their memory is not freed here. A null handle is
// skipped.
int32_t System_ipcListMPReset(ListMP_Handle pOutHndl, ListMP_Handle pInHndl)
{
    if (pOutHndl)
        while (ListMP_getHead(pOutHndl))
            ;
    if (pInHndl)
        while (ListMP_getHead(pInHndl))
            ;
    return OSA_SOK;
}

void* System_ipcListMPAllocListElemMem(uint32_t regionId, uint32_t size)
{
    IHeap_Handle heapHndl = System_ipcGetSRHeap(static_cast<uint16_t>(regionId));
    OSA_assertText(heapHndl != nullptr, "heapHndl!=((void *)0)");
    if (!heapHndl)
        return nullptr;
    void* shAddr = Memory_alloc(heapHndl, size, 0, nullptr);
    OSA_assertText(shAddr != nullptr, "shAddr!=(UInt32)((void *)0)");
    if (!shAddr)
        return nullptr;
    // The 32-bit form serves the log line only; the caller gets the pointer itself.
    uint32_t addr32 = 0;
    coreipc::toU32(shAddr, &addr32);
    std::printf(" %u: SYSTEM: ListElem Shared Addr = 0x%08x\n", OSA_getCurTimeInMsec(), addr32);
    return shAddr;
}

// regionId and size must be those given to System_ipcListMPAllocListElemMem, as the heap is found
// by region and told how many bytes return to it.
int32_t System_ipcListMPFreeListElemMem(uint32_t regionId, void* ptr, uint32_t size)
{
    IHeap_Handle heapHndl = System_ipcGetSRHeap(static_cast<uint16_t>(regionId));
    OSA_assertText(heapHndl != nullptr, "heapHndl!=((void *)0)");
    if (!heapHndl || !ptr)
        return OSA_EFAIL;
    Memory_free(heapHndl, ptr, size);
    return OSA_SOK;
}
