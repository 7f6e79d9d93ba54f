/*
 * Lets a process control other processors (load, start, stop, memory access, address mapping) by
 * turning calls into records of 32-bit words for the driver. The process keeps one handle per
 * processor in gState, shared by create and open through a reference count; the handle carries the
 * kernel object's number and a table of mappings. ProcMgr_map and ProcMgr_unmap maintain that
 * table, mapProcessor fills it during open or attach, and ProcMgr_translateAddr answers from it
 * without asking the driver. ProcMgr_setup opens the driver and the last ProcMgr_destroy closes
 * it, so calls between them share one descriptor.
 */
#include "ipc/ProcMgr.h"

#include "../../../ipc/hlos/usr/ModuleSetup.h"
#include "ipc/abi_addr.h"
#include "ipc/MultiProc.h"
#include "ipc/Osal.h"

#include <cstddef>
#include <cstring>

ProcMgr_Handle procMgrHandle = nullptr;

namespace {

// refCount counts ProcMgr_setup calls. procHandles is indexed by processor id and is null where
// this process has no handle.
struct {
    uint32_t refCount;
    ProcMgr_Handle procHandles[MultiProc_MAXPROCESSORS];
} gState{};

const char* const kIoctlFail = "API (through IOCTL) failed on kernel-side!\n";

// Bytes for a handle with maxRegions table entries, counted from the offset of memEntries rather
// than from sizeof the struct. Zero regions still get room for one entry; 4 regions give the
// offset plus four entries. Memory_free is passed the same sum, so maxMemoryRegions must not
// change while the handle lives.
size_t handleSize(uint32_t maxRegions)
{
    return offsetof(ProcMgr_Object, memEntries) + sizeof(ProcMgr_MappedMemEntry) * (maxRegions ? maxRegions : 1);
}

template <size_t N>
int32_t send(uint32_t cmd, coreipc::ProcMgrCmd<N>* rec)
{
    return ProcMgrDrvUsr_ioctl(cmd, rec);
}

// Declared ahead because handleQuery calls it before its definition.
bool checkHandle(const char* func, ProcMgr_Handle handle);

// A new handle of this process for a processor, entered in procHandles.
ProcMgr_Handle newHandle(const char* func, uint16_t procId, uint32_t knlObject, uint32_t maxRegions, bool created)
{
    // The memory has to be zeroed: ProcMgr_map takes a slot with inUse 0 as free, and
    // numMemEntries must start at 0.
    auto* h = static_cast<ProcMgr_Handle>(Memory_calloc(nullptr, static_cast<uint32_t>(handleSize(maxRegions)), 0, nullptr));
    if (!h) {
        IPC_FAILURE(func, -3, "Memory allocation failed for handle!\n");
        return nullptr;
    }
    h->knlObject = knlObject;
    // A created handle starts at 0 because creating does not count as opening, while an opened one
    // already counts its opener. Opening twice gives 2, and two closes bring it back to 0.
    h->refCount = created ? 0 : 1;
    h->created = created ? 1 : 0;
    h->procId = procId;
    h->maxMemoryRegions = maxRegions;
    // Both callers have checked that procId is in range and that this slot is null, so no older
    // handle is overwritten.
    gState.procHandles[procId] = h;
    return h;
}

// Takes a handle out of procHandles and frees it.
void freeHandle(ProcMgr_Handle h)
{
    // The slot is cleared only if it still holds this very handle; otherwise it is left alone.
    if (h->procId < MultiProc_MAXPROCESSORS && gState.procHandles[h->procId] == h)
        gState.procHandles[h->procId] = nullptr;
    Memory_free(nullptr, h, static_cast<uint32_t>(handleSize(h->maxMemoryRegions)));
}

// A request with the kernel handle and up to two words.
int32_t handleRequest(uint32_t cmd, ProcMgr_Handle handle, uint32_t w1 = 0, uint32_t w2 = 0)
{
    // Three words go out whatever the command uses, with the spare ones as 0.
    coreipc::ProcMgrCmd<3> rec{};
    rec.w[0] = handle->knlObject;
    rec.w[1] = w1;
    rec.w[2] = w2;
    return ProcMgrDrvUsr_ioctl(cmd, &rec);
}

// Map and unmap on the kernel side: the address record of a mapping.
int32_t addrRequest(uint32_t cmd, ProcMgr_Handle handle, uint32_t mapType, ProcMgr_AddrInfo* addrInfo, uint32_t srcAddrType)
{
    // arg has to outlive send, since the record carries only a 32-bit address and not the
    // ProcMgr_AddrInfo itself. If ok() is false nothing is sent and the result is -3.
    coreipc::LowArg arg(addrInfo, sizeof *addrInfo);
    coreipc::ProcMgrCmd<4> rec{};
    rec.w[0] = handle->knlObject;
    rec.w[1] = mapType;
    rec.w[2] = arg.addr();
    rec.w[3] = srcAddrType;
    return arg.ok() ? send(cmd, &rec) : -3;
}

// Delete and close: the handle behind a handle pointer, or null with the failure reported.
ProcMgr_Handle handleAt(const char* func, ProcMgr_Handle* handlePtr, int32_t* st)
{
    *st = 0;
    if (!handlePtr) {
        IPC_ASSERT(handlePtr != NULL);
        IPC_FAILURE(func, -2, "Invalid NULL handlePtr specified\n");
        *st = -2;
        return nullptr;
    }
    // No place for a handle gives -2, an empty place gives -11. In the second case the null comes
    // from the final return, so callers test the returned handle and then pass on the status.
    if (!*handlePtr) {
        IPC_ASSERT(*handlePtr != NULL);
        IPC_FAILURE(func, -11, "Invalid NULL *handlePtr specified\n");
        *st = -11;
    }
    return *handlePtr;
}

// A request that returns one word after the handle; 0 on failure.
uint32_t handleQuery(const char* func, uint32_t cmd, ProcMgr_Handle handle)
{
    if (!checkHandle(func, handle))
        return 0;
    coreipc::ProcMgrCmd<2> rec{};
    rec.w[0] = handle->knlObject;
    const int32_t st = send(cmd, &rec);
    if (st < 0) {
        IPC_FAILURE(func, st, kIoctlFail);
        return 0;
    }
    // The driver answers in the second word of the record that carried the request.
    return rec.w[1];
}

// Only reports the null; the caller picks what to return, such as -11 in ProcMgr_attach and 0 in
// handleQuery.
bool checkHandle(const char* func, ProcMgr_Handle handle)
{
    if (handle)
        return true;
    IPC_ASSERT(handle != NULL);
    IPC_FAILURE(func, -11, "Invalid NULL handle specified\n");
    return false;
}

// Fetches the processor's memory entries and maps the in-use ones here.
int32_t mapProcessor(const char* func, ProcMgr_Handle h)
{
    // Room for a head followed by as many entries as the handle can record. The same number goes
    // out in the request, so the driver knows the limit.
    const size_t size = sizeof(coreipc::ProcMgrProcInfoHead) + sizeof(ProcMgr_MappedMemEntry) * h->maxMemoryRegions;
    auto* info = static_cast<char*>(Memory_calloc(nullptr, static_cast<uint32_t>(size), 0, nullptr));
    IPC_REQUIRE(info, func, -3, "Memory allocation failed for procInfo!\n");
    int32_t st;
    {
        // The enclosing block ends arg before info is read or freed, so whatever its destructor
        // still does with the buffer is done by then.
        coreipc::LowArg arg(info, size, false, true);
        coreipc::ProcMgrCmd<3> rec{};
        rec.w[0] = h->knlObject;
        rec.w[1] = arg.addr();
        rec.w[2] = h->maxMemoryRegions;
        st = arg.ok() ? send(coreipc::kCmdProcGetProcInfo, &rec) : -3;
    }
    if (st < 0) {
        IPC_FAILURE(func, st, "GETPROCINFO API (through IOCTL) failed on kernel-side!\n");
        Memory_free(nullptr, info, static_cast<uint32_t>(size));
        return st;
    }
    coreipc::ProcMgrProcInfoHead head;
    std::memcpy(&head, info, sizeof head);
    // The reported count is capped by the buffer: with 6 reported and maxMemoryRegions 4, four
    // entries are read.
    const uint32_t n = head.numMemEntries < h->maxMemoryRegions ? head.numMemEntries : h->maxMemoryRegions;
    for (uint32_t i = 0; i < n; ++i) {
        ProcMgr_MappedMemEntry e;
        // Copied out of the byte buffer instead of read through a cast pointer, which avoids any
        // assumption about alignment behind the head.
        std::memcpy(&e, info + sizeof head + i * sizeof e, sizeof e);
        if (e.inUse != 1)
            continue;
        // ProcMgr_map needs a record it can write to: it replaces the user address that came with
        // the entry by the one valid in this process.
        ProcMgr_AddrInfo ai = e.info;
        st = ProcMgr_map(h, ProcMgr_MASTERUSRVIRT, &ai, ProcMgr_AddrType_MasterPhys);
        if (st < 0) {
            IPC_FAILURE(func, st, "ProcMgr_map failed!\n");
            // Stops at the first failure and leaves the earlier entries mapped; both callers then
            // run unmapAll to remove them.
            break;
        }
    }
    Memory_free(nullptr, info, static_cast<uint32_t>(size));
    return st;
}

// Undoes the user mappings recorded in the handle. It goes on after a failure, so one bad entry
// does not keep the rest mapped, and it returns 0 when there was nothing to undo.
int32_t unmapAll(const char* func, ProcMgr_Handle h)
{
    int32_t st = 0;
    for (uint32_t i = 0; i < h->maxMemoryRegions; ++i) {
        ProcMgr_MappedMemEntry& e = h->memEntries[i];
        // 0xFFFFFFFF marks an entry without a user mapping, which leaves nothing to undo in this
        // process.
        if (e.inUse != 1 || e.info.addr[ProcMgr_AddrType_MasterUsrVirt] == 0xFFFFFFFFu)
            continue;
        ProcMgr_AddrInfo ai = e.info;
        st = ProcMgr_unmap(h, ProcMgr_MASTERUSRVIRT, &ai, ProcMgr_AddrType_MasterPhys);
        if (st < 0)
            IPC_FAILURE(func, st, "ProcMgr_unmap failed!\n");
    }
    h->numMemEntries = 0;
    return st;
}

}  // namespace

void ProcMgr_getConfig(ProcMgr_Config* cfg)
{
    if (!cfg) {
        IPC_ASSERT(cfg != NULL);
        IPC_FAILURE("ProcMgr_getConfig", -2, "Argument of type (ProcMgr_Config *) passed is null!\n");
        return;
    }
    // Takes its own count on the driver, so the call also works before ProcMgr_setup; after setup
    // the open descriptor is reused. The close at the end gives the count back even when the
    // request failed.
    int32_t st = ProcMgrDrvUsr_open();
    if (st < 0) {
        IPC_FAILURE("ProcMgr_getConfig", st, "Failed to open driver handle!\n");
        return;
    }
    {
        coreipc::LowArg arg(cfg, sizeof *cfg, false, true);
        coreipc::ProcMgrCmd<1> rec{};
        rec.w[0] = arg.addr();
        st = arg.ok() ? send(coreipc::kCmdProcGetConfig, &rec) : -3;
    }
    // The function returns nothing, so this report is the only sign of the failure.
    if (st < 0)
        IPC_FAILURE("ProcMgr_getConfig", st, kIoctlFail);
    ProcMgrDrvUsr_close();
}

int32_t ProcMgr_setup(const ProcMgr_Config* cfg)
{
    Trace_enter("ProcMgr_setup", "cfg", cfg);
    if (!cfg) {
        IPC_ASSERT(cfg != NULL);
        IPC_FAILURE("ProcMgr_setup", -2, "Argument of type (ProcMgr_Config *) passed is null!\n");
        return -2;
    }
    // Only the first call reaches the driver. Later ones raise the count and return 1, so a caller
    // must not take a nonzero result for an error; errors are negative.
    if (gState.refCount++ > 0) {
        IPC_NOTE1("    ProcMgr_setup: ProcMgr module has been already setup in this process.\n        RefCount: [%d]\n\n",
                  gState.refCount);
        return 1;
    }
    int32_t st = ProcMgrDrvUsr_open();
    if (st < 0) {
        IPC_FAILURE("ProcMgr_setup", st, "Failed to open driver handle!\n");
        return st;
    }
    // Made once for both commands below, and alive until the function returns.
    coreipc::LowArg arg(cfg, sizeof *cfg);
    coreipc::ProcMgrCmd<1> rec{};
    rec.w[0] = arg.addr();
    st = arg.ok() ? send(coreipc::kCmdProcSetup, &rec) : -3;
    if (st >= 0) {
        // A fresh record, because the first one came back with the driver's status in it.
        coreipc::ProcMgrCmd<1> rec2{};
        rec2.w[0] = arg.addr();
        st = send(coreipc::kCmdProcSetup2, &rec2);
    }
    if (st < 0)
        IPC_FAILURE("ProcMgr_setup", st, kIoctlFail);
    return st;
}

int32_t ProcMgr_destroy()
{
    Trace_enter("ProcMgr_destroy");
    IPC_REQUIRE(gState.refCount != 0, "ProcMgr_destroy", -7, "Module is in an invalid state!\n");
    if (gState.refCount > 1) {
        IPC_NOTE1("ProcMgr module has been setup by other clients in this process.\n    RefCount: [%d]\n\n", gState.refCount);
        // Undoes a single ProcMgr_setup: going from 3 to 2, say, leaves handles and driver as they
        // are.
        --gState.refCount;
        // The driver stays open while the module is set up.
        return ProcMgr_S_SETUP_OTHERS;
    }
    gState.refCount = 0;
    // There are no argument words, yet a record is still needed because ProcMgrDrvUsr_ioctl reads
    // the status from it.
    coreipc::ProcMgrCmd<0> rec{};
    const int32_t st = ProcMgrDrvUsr_ioctl(coreipc::kCmdProcDestroy, &rec);
    if (st < 0)
        IPC_FAILURE("ProcMgr_destroy", st, kIoctlFail);
    for (uint16_t i = 0; i < MultiProc_MAXPROCESSORS; ++i) {
        if (!gState.procHandles[i])
            continue;
        IPC_ASSERT_T(false, "(ProcMgr_state.procHandles [i] == NULL)");
        ProcMgr_Handle h = gState.procHandles[i];
        // Forces the last-close path in ProcMgr_close, which would refuse a count of 0 with -12
        // and merely lower a count of 2 or more.
        h->refCount = 1;
        ProcMgr_close(&h);
        gState.procHandles[i] = nullptr;
    }
    // Comes after the loop because the closes there still send requests; with the driver shut,
    // each request would open a descriptor of its own.
    ProcMgrDrvUsr_close();
    return st;
}

void ProcMgr_Params_init(ProcMgr_Handle handle, ProcMgr_Params* params)
{
    if (!params) {
        IPC_ASSERT(params != NULL);
        IPC_FAILURE("ProcMgr_Params_init", -2, "Argument of type (ProcMgr_Params *) passed is null!\n");
        return;
    }
    // The driver answers in three 32-bit words while the ProcMgr_Params fields are pointers, so
    // the words land here and are widened afterwards. If the request fails, params is not touched.
    uint32_t w[3] = {};
    int32_t st;
    {
        coreipc::LowArg arg(w, sizeof w, false, true);
        coreipc::ProcMgrCmd<2> rec{};
        // A null handle is allowed and goes out as 0.
        rec.w[0] = handle ? handle->knlObject : 0;
        rec.w[1] = arg.addr();
        st = arg.ok() ? send(coreipc::kCmdProcParamsInit, &rec) : -3;
    }
    if (st < 0) {
        IPC_FAILURE("ProcMgr_Params_init", st, kIoctlFail);
        return;
    }
    params->procHandle = coreipc::fromU32(w[0]);
    params->loaderHandle = coreipc::fromU32(w[1]);
    params->pwrHandle = coreipc::fromU32(w[2]);
}

// Returns this process's existing handle for procId with its count raised, or has the kernel
// create the object and makes a first handle with count 0. params is checked even when an existing
// handle makes it unnecessary. Null means failure, with the reason only in the report.
ProcMgr_Handle ProcMgr_create(uint16_t procId, const ProcMgr_Params* params)
{
    if (procId >= MultiProc_MAXPROCESSORS) {
        IPC_ASSERT(procId < MultiProc_MAXPROCESSORS);
        IPC_FAILURE("ProcMgr_create", -2, "Invalid procId specified\n");
        return nullptr;
    }
    if (!params) {
        IPC_ASSERT(params != NULL);
        IPC_FAILURE("ProcMgr_create", -2, "Invalid NULL params pointer specified\n");
        return nullptr;
    }
    if (!params->procHandle) {
        IPC_ASSERT(params->procHandle != NULL);
        IPC_FAILURE("ProcMgr_create", -2, "Invalid NULL procHandle specified in params\n");
        return nullptr;
    }
    if (ProcMgr_Handle h = gState.procHandles[procId]) {
        IPC_NOTE1("    ProcMgr_create: Instance already exists in this process space        RefCount [%d]\n\n", h->refCount);
        ++h->refCount;
        return h;
    }
    coreipc::ProcMgrCreateCmd rec{};
    rec.procId = procId;
    {
        uint32_t words[3] = {};
        // What the kernel gets is the first four bytes of each object, not its address, so a
        // non-null pointer must be readable for that length. A null loaderHandle or pwrHandle is
        // sent as 0; procHandle was checked above.
        const void* objs[3] = {params->procHandle, params->loaderHandle, params->pwrHandle};
        for (int i = 0; i < 3; ++i)
            if (objs[i])
                std::memcpy(&words[i], objs[i], 4);
        std::memcpy(rec.params, words, sizeof words);
    }
    const int32_t st = ProcMgrDrvUsr_ioctl(coreipc::kCmdProcCreate, &rec);
    if (st < 0) {
        IPC_FAILURE("ProcMgr_create", st, kIoctlFail);
        return nullptr;
    }
    return newHandle("ProcMgr_create", procId, rec.handle, rec.maxMemoryRegions, true);
}

int32_t ProcMgr_delete(ProcMgr_Handle* handlePtr)
{
    int32_t result = 0;
    ProcMgr_Handle h = handleAt("ProcMgr_delete", handlePtr, &result);
    if (!h)
        return result;
    // Open handles do not stop the delete; they only change the success code.
    if (h->refCount) {
        IPC_NOTE1("    ProcMgr_delete: Warning, some handles are still open!\n        RefCount: [%d]\n\n", h->refCount);
        result = ProcMgr_S_DELETED_OPENHANDLES;
    }
    // A handle made by ProcMgr_open cannot delete the object. The handle stays valid and still has
    // to go through ProcMgr_close.
    if (!h->created) {
        IPC_FAILURE("ProcMgr_delete", -12,
                    "The ProcMgr object was not created in thisprocess and access is denied to delete it.\n");
        return -12;
    }
    const int32_t st = handleRequest(coreipc::kCmdProcDelete, h);
    if (st < 0) {
        IPC_FAILURE("ProcMgr_delete", st, kIoctlFail);
        return st;
    }
    // Freed only after the kernel has agreed, so a failed delete can be repeated with the same
    // handle. Just *handlePtr is cleared below; other copies of the pointer must not be used any
    // more.
    freeHandle(h);
    *handlePtr = nullptr;
    return result;
}

int32_t ProcMgr_open(ProcMgr_Handle* handlePtr, uint16_t procId)
{
    Trace_enter("ProcMgr_open", "handlePtr", handlePtr, "procId", procId);
    if (!handlePtr) {
        IPC_ASSERT(handlePtr != NULL);
        IPC_FAILURE("ProcMgr_open", -2, "Invalid NULL handle pointer specified\n");
        return -2;
    }
    if (procId >= MultiProc_MAXPROCESSORS) {
        IPC_ASSERT(procId < MultiProc_MAXPROCESSORS);
        *handlePtr = nullptr;
        IPC_FAILURE("ProcMgr_open", -2, "Invalid procId specified\n");
        return -2;
    }
    // An existing handle, including one from ProcMgr_create, is shared without asking the kernel.
    // The result is then ProcMgr_S_OPENHANDLE, so the caller can tell it from a first open.
    if (ProcMgr_Handle h = gState.procHandles[procId]) {
        Trace_print(Trace_mask, Trace_LEVEL1,
                    "    ProcMgr_open: Instance already exists in this process space        RefCount [%d]\n\n", h->refCount);
        ++h->refCount;
        *handlePtr = h;
        return ProcMgr_S_OPENHANDLE;
    }
    coreipc::ProcMgrOpenCmd rec{};
    rec.procId = procId;
    int32_t st = ProcMgrDrvUsr_ioctl(coreipc::kCmdProcOpen, &rec);
    if (st < 0) {
        IPC_FAILURE("ProcMgr_open", st, "OPEN API (through IOCTL) failed on kernel-side!\n");
        return st;
    }
    // The handle has to exist before mapProcessor runs, because the mappings are recorded in its
    // table.
    ProcMgr_Handle h = newHandle("ProcMgr_open", procId, rec.handle, rec.maxMemoryRegions, false);
    if (!h)
        return -3;
    st = mapProcessor("ProcMgr_open", h);
    if (st < 0) {
        // Undoes the steps in reverse: user mappings, the kernel's open, then the handle, whose
        // table and knlObject the first two still need. st keeps the mapping error for the caller.
        unmapAll("ProcMgr_open", h);
        handleRequest(coreipc::kCmdProcClose, h);
        freeHandle(h);
        *handlePtr = nullptr;
        return st;
    }
    *handlePtr = h;
    return st;
}

int32_t ProcMgr_close(ProcMgr_Handle* handlePtr)
{
    Trace_enter("ProcMgr_close", "handlePtr", handlePtr);
    int32_t st = 0;
    ProcMgr_Handle h = handleAt("ProcMgr_close", handlePtr, &st);
    if (!h)
        return st;
    IPC_REQUIRE(h->refCount != 0, "ProcMgr_close", -12, "All open handles to this ProcMgr object are already closed.\n");
    if (h->refCount >= 2) {
        Trace_print(Trace_mask, Trace_LEVEL1,
                    "    ProcMgr_close: Other handles to this instance are still open\n        RefCount: [%d]\n\n", h->refCount);
        // From 2 to 1, for example: the handle lives on for the others, and *handlePtr keeps its
        // value.
        --h->refCount;
        return ProcMgr_S_OTHERHANDLES;
    }
    h->refCount = 0;
    st = handleRequest(coreipc::kCmdProcClose, h);
    if (st < 0)
        IPC_FAILURE("ProcMgr_close", st, kIoctlFail);
    // A created handle stays in procHandles with count 0, so a later ProcMgr_open can find it
    // again, and ProcMgr_delete is what frees it. An opened handle ends here with its last close.
    if (!h->created) {
        if (h->procId < MultiProc_MAXPROCESSORS && gState.procHandles[h->procId] == h)
            gState.procHandles[h->procId] = nullptr;
        if (h->numMemEntries) {
            const int32_t us = unmapAll("ProcMgr_close", h);
            // An unmap error replaces the close status, but a successful unmap does not hide a
            // failed close: st -8 with us 0 stays -8, while us -15 gives -15.
            if (us != 0 || st >= 0)
                st = us;
        }
        freeHandle(h);
    }
    *handlePtr = nullptr;
    return st;
}

int32_t ProcMgr_attach(ProcMgr_Handle handle, void* params)
{
    if (!checkHandle("ProcMgr_attach", handle))
        return -11;
    // params, when given, must be valid for eight bytes; null is allowed and goes out as address
    // 0.
    coreipc::LowArg arg(params, params ? 8 : 0);
    coreipc::ProcMgrCmd<2> rec{};
    rec.w[0] = handle->knlObject;
    rec.w[1] = params ? arg.addr() : 0;
    int32_t st = send(coreipc::kCmdProcAttach, &rec);
    if (st < 0) {
        IPC_FAILURE("ProcMgr_attach", st, "ATTACH API (through IOCTL) failed on kernel-side!\n");
        return st;
    }
    // A handle that already has entries, for example from ProcMgr_open, is not mapped again, as
    // that would use a second slot for each region.
    if (handle->numMemEntries == 0) {
        st = mapProcessor("ProcMgr_attach", handle);
        if (st < 0) {
            // Takes back the partial mapping and then the attach. Their results are dropped so
            // that the caller sees the mapping error.
            unmapAll("ProcMgr_attach", handle);
            handleRequest(coreipc::kCmdProcDetach, handle);
        }
    }
    return st;
}

int32_t ProcMgr_detach(ProcMgr_Handle handle)
{
    if (!checkHandle("ProcMgr_detach", handle))
        return -11;
    // User mappings go first, while the kernel still has the processor attached. A failed unmap is
    // reported but neither stops the detach nor changes the returned status.
    unmapAll("ProcMgr_detach", handle);
    const int32_t st = handleRequest(coreipc::kCmdProcDetach, handle);
    if (st < 0)
        IPC_FAILURE("ProcMgr_detach", st, kIoctlFail);
    return st;
}

int32_t ProcMgr_load(ProcMgr_Handle handle, const char* imagePath, uint32_t argc, char** argv, void* params, uint32_t* fileId)
{
    if (!checkHandle("ProcMgr_load", handle))
        return -11;
    IPC_REQUIRE(fileId, "ProcMgr_load", -2, "Invalid fileId pointer specified\n");
    *fileId = 0;
    // argc and argv must agree: 0 with null, or a nonzero count with an array. A count of 2 with a
    // null argv gives -2, and *fileId is already 0 by then.
    IPC_REQUIRE(imagePath && (argc == 0) == (argv == nullptr), "ProcMgr_load", -2, "Invalid argc/argv values specified\n");
    // Counts the terminating zero as well, so a five-character path is sent as 6 bytes.
    const uint32_t len = String_len(imagePath) + 1;
    coreipc::LowArg path(imagePath, len);
    // Seven words, because the driver returns the file id in the last one, w[6]. Words not set
    // here go out as 0.
    coreipc::ProcMgrCmd<7> rec{};
    rec.w[0] = handle->knlObject;
    rec.w[1] = path.addr();
    rec.w[2] = len;
    rec.w[3] = argc;
    (void)params;
    const int32_t st = path.ok() ? send(coreipc::kCmdProcLoad, &rec) : -3;
    if (st < 0) {
        IPC_FAILURE("ProcMgr_load", st, kIoctlFail);
        return st;
    }
    *fileId = rec.w[6];
    return st;
}

namespace {

// Common body for requests whose input is the handle and at most two words, and whose only result
// is the status. A null handle gives -11 before its knlObject is read.
int32_t simple(const char* func, uint32_t cmd, ProcMgr_Handle handle, uint32_t w1 = 0, uint32_t w2 = 0)
{
    if (!checkHandle(func, handle))
        return -11;
    const int32_t st = handleRequest(cmd, handle, w1, w2);
    if (st < 0)
        IPC_FAILURE(func, st, kIoctlFail);
    return st;
}

// params must have room for eight bytes. A null handle is no error here and goes out as 0, unlike
// in simple.
void paramsOut(const char* func, uint32_t cmd, ProcMgr_Handle handle, void* params, const char* nullText)
{
    if (!params) {
        IPC_FAILURE(func, -2, nullText);
        return;
    }
    coreipc::LowArg arg(params, 8, false, true);
    coreipc::ProcMgrCmd<2> rec{};
    rec.w[0] = handle ? handle->knlObject : 0;
    rec.w[1] = arg.addr();
    const int32_t st = arg.ok() ? send(cmd, &rec) : -3;
    if (st < 0)
        IPC_FAILURE(func, st, kIoctlFail);
}

// On entry *numBytes is the length of buffer; on success it becomes the count the driver gives
// back. A request for 100 bytes answered with 60 leaves 60 there, while a failure leaves 100.
int32_t readWrite(const char* func, uint32_t cmd, ProcMgr_Handle handle, uint32_t procAddr, uint32_t* numBytes, void* buffer, bool write)
{
    if (!checkHandle(func, handle))
        return -11;
    IPC_REQUIRE(numBytes, func, -2, "Invalid value NULL provided for argument numBytes\n");
    IPC_REQUIRE(buffer, func, -2, "Invalid value NULL provided for argument buffer\n");
    int32_t st;
    coreipc::ProcMgrCmd<4> rec{};
    {
        // write sets the direction: the two flags are true and false for ProcMgr_write, false and
        // true for ProcMgr_read.
        coreipc::LowArg arg(buffer, *numBytes, write, !write);
        rec.w[0] = handle->knlObject;
        rec.w[1] = procAddr;
        rec.w[2] = *numBytes;
        rec.w[3] = arg.addr();
        st = arg.ok() ? send(cmd, &rec) : -3;
    }
    if (st < 0) {
        IPC_FAILURE(func, st, kIoctlFail);
        return st;
    }
    *numBytes = rec.w[2];
    return st;
}

}  // namespace

int32_t ProcMgr_unload(ProcMgr_Handle handle, uint32_t fileId) { return simple("ProcMgr_unload", coreipc::kCmdProcUnload, handle, fileId); }

void ProcMgr_getStartParams(ProcMgr_Handle handle, void* params)
{
    paramsOut("ProcMgr_getStartParams", coreipc::kCmdProcGetStartParams, handle, params,
              "Argument of type (ProcMgr_StartParams *) passed is null!\n");
}

void ProcMgr_getAttachParams(ProcMgr_Handle handle, void* params)
{
    paramsOut("ProcMgr_getAttachParams", coreipc::kCmdProcGetAttachParams, handle, params,
              "Argument of type (ProcMgr_AttachParams *) passed is NULL!\n");
}

int32_t ProcMgr_start(ProcMgr_Handle handle, void* params)
{
    // Tested before simple does it again, so that a null handle fails before params is used.
    if (!checkHandle("ProcMgr_start", handle))
        return -11;
    // arg must stay alive through the call below, which passes on only its address.
    coreipc::LowArg arg(params, params ? 8 : 0);
    return simple("ProcMgr_start", coreipc::kCmdProcStart, handle, params ? arg.addr() : 0);
}

int32_t ProcMgr_stop(ProcMgr_Handle handle) { return simple("ProcMgr_stop", coreipc::kCmdProcStop, handle); }

ProcMgr_State ProcMgr_getState(ProcMgr_Handle handle) { return handleQuery("ProcMgr_getState", coreipc::kCmdProcGetState, handle); }

int32_t ProcMgr_read(ProcMgr_Handle handle, uint32_t procAddr, uint32_t* numBytes, void* buffer)
{
    return readWrite("ProcMgr_read", coreipc::kCmdProcRead, handle, procAddr, numBytes, buffer, false);
}

int32_t ProcMgr_write(ProcMgr_Handle handle, uint32_t procAddr, uint32_t* numBytes, void* buffer)
{
    return readWrite("ProcMgr_write", coreipc::kCmdProcWrite, handle, procAddr, numBytes, buffer, true);
}

int32_t ProcMgr_control(ProcMgr_Handle handle, int32_t cmd, void* arg)
{
    uint32_t a = 0;
    coreipc::toU32(arg, &a);
    // cmd travels as its unsigned bit pattern, so -1 goes out as 0xFFFFFFFF.
    return simple("ProcMgr_control", coreipc::kCmdProcControl, handle, static_cast<uint32_t>(cmd), a);
}

// Searches the handle's own table, so only regions recorded by ProcMgr_map can be translated. The
// first entry that contains srcAddr wins; if none does, *dstAddr is 0 and the result is -13.
int32_t ProcMgr_translateAddr(ProcMgr_Handle handle, uint32_t* dstAddr, uint32_t dstAddrType, uint32_t srcAddr, uint32_t srcAddrType)
{
    if (!checkHandle("ProcMgr_translateAddr", handle))
        return -11;
    IPC_REQUIRE(dstAddr, "ProcMgr_translateAddr", -2, "Invalid value NULL provided for argument dstAddr\n");
    IPC_REQUIRE(dstAddrType < ProcMgr_AddrType_EndValue, "ProcMgr_translateAddr", -2, "Invalid value provided for argument dstAddrType\n");
    // Address 0 is refused, even if a region starts there.
    IPC_REQUIRE(srcAddr, "ProcMgr_translateAddr", -2, "Invalid value NULL provided for argument srcAddr\n");
    IPC_REQUIRE(srcAddrType < ProcMgr_AddrType_EndValue, "ProcMgr_translateAddr", -2, "Invalid value provided for argument srcAddrType\n");
    *dstAddr = 0;
    for (uint32_t i = 0; i < handle->maxMemoryRegions; ++i) {
        const ProcMgr_MappedMemEntry& e = handle->memEntries[i];
        if (e.inUse != 1)
            continue;
        // The offset within the region carries over: with source base 0x1000, size 0x100 and
        // destination base 0x8000, srcAddr 0x1040 becomes 0x8040.
        const uint32_t a = e.info.addr[srcAddrType];
        // The end is exclusive and computed in 64 bits. A region at 0xFFFFF000 of size 0x2000 ends
        // at 0x100001000; in 32 bits that would wrap to 0x1000 and the region would match nothing.
        if (srcAddr >= a && uint64_t(srcAddr) < uint64_t(a) + e.info.size) {
            *dstAddr = srcAddr - a + e.info.addr[dstAddrType];
            Trace_print(Trace_mask, Trace_LEVEL1, "    ProcMgr_translateAddr: srcAddr [0x%x] dstAddr [0x%x]\n\n", srcAddr, *dstAddr);
            return 0;
        }
    }
    IPC_FAILURE("ProcMgr_translateAddr", -13, "Failed to translate address\n");
    return -13;
}

int32_t ProcMgr_getSymbolAddress(ProcMgr_Handle handle, uint32_t fileId, const char* symbolName, uint32_t* symValue)
{
    if (!checkHandle("ProcMgr_getSymbolAddress", handle))
        return -11;
    IPC_REQUIRE(symbolName, "ProcMgr_getSymbolAddress", -2, "Invalid value NULL provided for argument symbolName\n");
    IPC_REQUIRE(symValue, "ProcMgr_getSymbolAddress", -2, "Invalid value NULL provided for argument symValue\n");
    coreipc::LowArg name(symbolName, String_len(symbolName) + 1);
    coreipc::ProcMgrCmd<4> rec{};
    rec.w[0] = handle->knlObject;
    rec.w[1] = fileId;
    rec.w[2] = name.addr();
    // Goes out as 0 and comes back with the symbol's value. *symValue is left alone on failure.
    rec.w[3] = 0;
    const int32_t st = name.ok() ? send(coreipc::kCmdProcGetSymbolAddress, &rec) : -3;
    if (st < 0) {
        IPC_FAILURE("ProcMgr_getSymbolAddress", st, kIoctlFail);
        return st;
    }
    *symValue = rec.w[3];
    return st;
}

// Makes up to two mappings, one in this process and one through the driver, and records them as a
// single entry. addrInfo is both input and output, as its user address is replaced. ProcMgr_unmap,
// unmapAll and ProcMgr_translateAddr work from the entry, so the call succeeds only if a slot is
// free.
int32_t ProcMgr_map(ProcMgr_Handle handle, uint32_t mapType, ProcMgr_AddrInfo* addrInfo, uint32_t srcAddrType)
{
    if (!checkHandle("ProcMgr_map", handle))
        return -11;
    IPC_REQUIRE(addrInfo, "ProcMgr_map", -2, "Invalid value provided for argument addrInfo\n");
    IPC_REQUIRE(srcAddrType < ProcMgr_AddrType_EndValue, "ProcMgr_map", -2, "Invalid value provided for argument srcAddrType\n");
    // Drops any value passed in. Unless a user mapping follows, this mark stays in the entry and
    // unmapAll skips it.
    addrInfo->addr[ProcMgr_AddrType_MasterUsrVirt] = 0xFFFFFFFFu;
    int32_t st = 0;
    bool mappedHere = false;
    // A user mapping is made only from a physical source address.
    if ((mapType & ProcMgr_MASTERUSRVIRT) && srcAddrType == ProcMgr_AddrType_MasterPhys) {
        Memory_MapInfo mi{addrInfo->addr[ProcMgr_AddrType_MasterPhys], addrInfo->size, nullptr, addrInfo->isCached};
        st = MemoryOS_map(&mi);
        uint32_t user = 0;
        if (st < 0 || !coreipc::toU32(mi.dst, &user)) {
            // Here the mapping itself worked but toU32 refused its address. It could not be
            // recorded in the 32-bit field, so it is undone at once.
            if (st >= 0) {
                Memory_UnmapInfo ui{mi.dst, addrInfo->size, addrInfo->isCached};
                MemoryOS_unmap(&ui);
            }
            st = -15;
            IPC_FAILURE("ProcMgr_map", st, "Memory_map failed\n");
        } else {
            addrInfo->addr[ProcMgr_AddrType_MasterUsrVirt] = user;
            mappedHere = true;
            // Drops a positive success code from MemoryOS_map, leaving plain 0.
            st = 0;
        }
    }
    // Any bit besides ProcMgr_MASTERUSRVIRT needs the kernel, which gets the whole mapType and the
    // user address set above.
    if (mapType & ~ProcMgr_MASTERUSRVIRT) {
        st = addrRequest(coreipc::kCmdProcMap, handle, mapType, addrInfo, srcAddrType);
        if (st < 0) {
            IPC_FAILURE("ProcMgr_map", st, kIoctlFail);
            return st;
        }
    } else if (st < 0) {
        return st;
    }
    for (uint32_t i = 0; i < handle->maxMemoryRegions; ++i) {
        ProcMgr_MappedMemEntry& e = handle->memEntries[i];
        if (e.inUse != 0)
            continue;
        // The entry holds its own copy, so the caller may reuse addrInfo. mapMask remembers which
        // mappings have to be undone before the slot is free again.
        e.info = *addrInfo;
        e.srcAddrType = srcAddrType;
        e.mapMask = mapType;
        e.inUse = 1;
        ++handle->numMemEntries;
        Trace_print(Trace_mask, Trace_LEVEL1,
                    "ProcMgr_map: Mapping entry\naddrInfo->addr [ProcMgr_AddrType_MasterUsrVirt] [0x%x]\naddrInfo->addr "
                    "[ProcMgr_AddrType_MasterPhys] [0x%x]\n\n",
                    addrInfo->addr[ProcMgr_AddrType_MasterUsrVirt], addrInfo->addr[ProcMgr_AddrType_MasterPhys]);
        return st;
    }
    // No entry to record it in: a mapping close could never undo is taken back.
    if (mapType & ~ProcMgr_MASTERUSRVIRT) {
        // Runs before the user mapping is removed, while addrInfo still holds the same user
        // address that the map request carried.
        const int32_t ust = addrRequest(coreipc::kCmdProcUnmap, handle, mapType, addrInfo, srcAddrType);
        if (ust < 0)
            IPC_FAILURE("ProcMgr_map", ust, "Processor_unmap failed!\n");
    }
    if (mappedHere) {
        Memory_UnmapInfo ui{coreipc::fromU32(addrInfo->addr[ProcMgr_AddrType_MasterUsrVirt]), addrInfo->size,
                            addrInfo->isCached};
        if (MemoryOS_unmap(&ui) < 0)
            IPC_FAILURE("ProcMgr_map", -15, "Memory_unmap failed\n");
        addrInfo->addr[ProcMgr_AddrType_MasterUsrVirt] = 0xFFFFFFFFu;
    }
    // Replaces the success status of the steps above, since their mappings are not kept.
    st = -3;
    IPC_FAILURE("ProcMgr_map", st, "All memEntries slots are in use!\n");
    return st;
}

// Finds the matching entry, undoes the mappings named in mapType, then frees the slot or clears
// just those bits. addrInfo must carry the address for srcAddrType and, for a user mapping, also
// the user address that ProcMgr_map stored in it.
int32_t ProcMgr_unmap(ProcMgr_Handle handle, uint32_t mapType, ProcMgr_AddrInfo* addrInfo, uint32_t srcAddrType)
{
    IPC_REQUIRE(handle, "ProcMgr_unmap", -11, "Invalid handle specified\n");
    IPC_REQUIRE(addrInfo, "ProcMgr_unmap", -2, "Addrinfo is NULL\n");
    IPC_REQUIRE(srcAddrType < ProcMgr_AddrType_EndValue, "ProcMgr_unmap", -2, "Invalid value provided for argument srcAddrType\n");
    ProcMgr_MappedMemEntry* found = nullptr;
    // The first pass wants an entry made with exactly this mapType; the second accepts one that
    // matches by address alone. Without the first, a request for a kernel mapping could hit an
    // earlier entry for the same region that has a user mapping too.
    for (int pass = 0; pass < 2 && !found; ++pass)
        for (uint32_t i = 0; i < handle->maxMemoryRegions; ++i) {
            ProcMgr_MappedMemEntry& e = handle->memEntries[i];
            if (e.inUse != 1 || e.info.addr[srcAddrType] != addrInfo->addr[srcAddrType])
                continue;
            if (pass == 0 && e.mapMask != mapType)
                continue;
            // One physical region can be mapped here more than once, and only the user address
            // tells those entries apart.
            if ((mapType & ProcMgr_MASTERUSRVIRT) &&
                e.info.addr[ProcMgr_AddrType_MasterUsrVirt] != addrInfo->addr[ProcMgr_AddrType_MasterUsrVirt])
                continue;
            found = &e;
            break;
        }
    IPC_REQUIRE(found, "ProcMgr_unmap", -5, "Info provided does not match with any mapped entry\n");
    int32_t st = 0;
    if (mapType & ProcMgr_MASTERUSRVIRT) {
        // Address, size and caching come from the entry and not from the caller, so what is
        // unmapped is what was recorded.
        Memory_UnmapInfo ui{coreipc::fromU32(found->info.addr[ProcMgr_AddrType_MasterUsrVirt]), found->info.size, found->info.isCached};
        // On failure the entry has not been changed yet, so it stays in use and the unmap can be
        // tried again.
        if (MemoryOS_unmap(&ui) < 0) {
            IPC_FAILURE("ProcMgr_unmap", -15, "Memory_unmap failed\n");
            return -15;
        }
    }
    if (mapType & ~ProcMgr_MASTERUSRVIRT) {
        st = addrRequest(coreipc::kCmdProcUnmap, handle, mapType, addrInfo, srcAddrType);
        if (st < 0)
            IPC_FAILURE("ProcMgr_unmap", st, "Processor_unmap failed!\n");
    }
    // An entry with the user bit and a kernel bit stays in use when only the user bit is unmapped.
    // Its slot is freed once a later call names exactly the bits that are left.
    if (found->mapMask == mapType) {
        found->inUse = 0;
        // Keeps the unsigned count from wrapping, as unmapAll also sets it to 0 directly.
        if (handle->numMemEntries)
            --handle->numMemEntries;
    } else {
        found->mapMask &= ~mapType;
    }
    return st;
}

int32_t ProcMgr_getProcInfo(ProcMgr_Handle handle, ProcMgr_ProcInfo* procInfo)
{
    if (!checkHandle("ProcMgr_getProcInfo", handle))
        return -11;
    IPC_REQUIRE(procInfo, "ProcMgr_getProcInfo", -2, "Invalid value NULL provided for argument procInfo\n");
    // The size follows from the handle, so procInfo must have room for the head and
    // maxMemoryRegions entries: with 4 regions, one head and four entries.
    const size_t size = sizeof(coreipc::ProcMgrProcInfoHead) + sizeof(ProcMgr_MappedMemEntry) * handle->maxMemoryRegions;
    coreipc::LowArg arg(procInfo, size, false, true);
    coreipc::ProcMgrCmd<3> rec{};
    rec.w[0] = handle->knlObject;
    rec.w[1] = arg.addr();
    rec.w[2] = handle->maxMemoryRegions;
    const int32_t st = arg.ok() ? send(coreipc::kCmdProcGetProcInfo, &rec) : -3;
    if (st < 0)
        IPC_FAILURE("ProcMgr_getProcInfo", st, kIoctlFail);
    return st;
}

uint32_t ProcMgr_getLoadedFileId(ProcMgr_Handle handle)
{
    return handleQuery("ProcMgr_getLoadedFileId", coreipc::kCmdProcGetLoadedFileId, handle);
}

// Gives the entry count needed to size the buffer for ProcMgr_getProcInfo. A null handle yields 0
// without a report.
uint32_t ProcMgr_getMaxMemoryRegions(ProcMgr_Handle handle) { return handle ? handle->maxMemoryRegions : 0; }

int32_t ProcMgr_getSectionInfo(ProcMgr_Handle handle, uint32_t fileId, const char* sectionName, void* sectionInfo)
{
    if (!checkHandle("ProcMgr_getSectionInfo", handle))
        return -11;
    IPC_REQUIRE(sectionInfo && sectionName, "ProcMgr_getSectionInfo", -2, "Invalid value NULL provided for argumentsectionInfo\n");
    coreipc::LowArg name(sectionName, String_len(sectionName) + 1);
    // sectionInfo must have room for sixteen bytes. Like name, info has to live until send has
    // returned, because the record holds only their addresses.
    coreipc::LowArg info(sectionInfo, 16, false, true);
    coreipc::ProcMgrCmd<4> rec{};
    rec.w[0] = handle->knlObject;
    rec.w[1] = fileId;
    rec.w[2] = name.addr();
    rec.w[3] = info.addr();
    const int32_t st = send(coreipc::kCmdProcGetSectionInfo, &rec);
    if (st < 0)
        IPC_FAILURE("ProcMgr_getSectionInfo", st, kIoctlFail);
    return st;
}

int32_t ProcMgr_getSectionData(ProcMgr_Handle handle, uint32_t fileId, void* sectionInfo, void* buffer)
{
    if (!checkHandle("ProcMgr_getSectionData", handle))
        return -11;
    IPC_REQUIRE(buffer, "ProcMgr_getSectionData", -2, "Invalid value NULL provided for argumentbuffer\n");
    IPC_REQUIRE(sectionInfo, "ProcMgr_getSectionData", -2, "Invalid value NULL provided for argumentsectionInfo\n");
    coreipc::ProcMgrCmd<4> rec{};
    rec.w[0] = handle->knlObject;
    rec.w[1] = fileId;
    const int32_t st = send(coreipc::kCmdProcGetSectionData, &rec);
    if (st < 0)
        IPC_FAILURE("ProcMgr_getSectionData", st, kIoctlFail);
    return st;
}
