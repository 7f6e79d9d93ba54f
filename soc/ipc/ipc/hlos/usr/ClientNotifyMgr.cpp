/*
 * Lets clients register with a shared-memory instance and be called back when another client sends
 * to them. Create and open go to the kernel driver, which answers with an instance id and a shared
 * region pointer, and a per-process handle is built from these. A send updates the target's entry
 * under the instance gate, leaves the gate and raises a Notify event; the callback on the
 * receiving processor then reads the entry and calls the local listener. Setup has to come before
 * create, and the tables in gCnm tie open handles, event registrations and listeners to one
 * instance.
 */
#include "ipc/ClientNotifyMgr.h"

#include "ModuleSetup.h"
#include "ipc/abi_addr.h"
#include "ipc/Drv.h"
#include "ipc/List.h"
#include "ipc/MultiProc.h"
#include "ipc/Notify.h"
#include "ipc/Osal.h"
#include "ipc/SharedRegion.h"

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace {

using coreipc::ClientNotifyMgrCmd;

ipcmod::Module gDrv{"ClientNotifyMgr", 7, 0, ClientNotifyMgrDrv_open, ClientNotifyMgrDrv_close, ClientNotifyMgrDrv_ioctl,
                    -12, 0, {}, __FILE__, -5};

// What this process remembers of a registered client. The function and context pointers mean
// something in this process alone, so they are kept here and not in the shared entry.
// registerClient allocates it; unregisterClient frees it, or destroy if the client never
// unregistered.
struct Listener {
    // Has to stay the first member: list elements are cast straight to Listener and freed through
    // the List_Elem pointer.
    List_Elem elem;
    ClientNotifyMgr_FnCbck fxnPtr;
    // Index of the client's entry in shared memory, which pairs the listener with that entry.
    uint32_t id;
    void* cbContext;
    void* clientHandle;
};

// What the event callback needs to read an instance's shared memory. The values are copied from
// the handle that opened the instance first, so the context does not point at that handle and can
// outlive it while another handle keeps the slot open.
struct CallbackCtx {
    GateMP_Handle gate;
    ClientNotifyMgr_SharedCtrl* ctrl;
    char* entry0;
    uint32_t align;
    uint16_t cacheFlags;
};

// Per-process state. The tables are indexed by slotOf(instId), so handles of the same instance
// share one row.
struct Module {
    // Setup calls not yet matched by a destroy; 0 means the module is not set up.
    uint32_t refCount;
    List_Object eventListeners[ClientNotifyMgr_MAX_INSTANCES];
    ClientNotifyMgr_Config cfg;
    // Handles open on each slot in this process. Going from 0 to 1 registers the events, and going
    // back to 0 removes them.
    uint32_t openCount[ClientNotifyMgr_MAX_INSTANCES];
    uint16_t eventRegistered[ClientNotifyMgr_MAX_INSTANCES][MultiProc_MAXPROCESSORS];
    // Owned by this table: made in listenOn and freed in unregisterEvents, or in listenOn itself
    // when registering fails.
    CallbackCtx* callbackCtx[ClientNotifyMgr_MAX_INSTANCES][MultiProc_MAXPROCESSORS];
};
Module gCnm{};

// Event callbacks run under this lock, and unregistering a client or an
// instance's events takes it: once those return, no callback of theirs is
// still running or will run. Recursive, so that a client callback may
// unregister. Contexts are checked against the live set, as an event raised
// before its callback was unregistered may still be delivered.
std::recursive_mutex& callbackLock()
{
    static std::recursive_mutex m;
    return m;
}
std::set<const CallbackCtx*>& liveContexts()
{
    static std::set<const CallbackCtx*> s;
    return s;
}

const char* const kIoctlFail = "API (through IOCTL) failed on kernel-side!\n";
const char* const kInvalidState = "Modules is invalidstate!\n";
constexpr uint32_t kCtrlSize = sizeof(ClientNotifyMgr_SharedCtrl);
constexpr uint32_t kEntrySize = sizeof(ClientNotifyMgr_ClientEntry);

// Rounds v up to a multiple of a, which must not be 0 but need not be a power of two: alignUp(70,
// 64) is 133 / 64 * 64 = 128.
uint32_t alignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// The control block and the entries are padded to the region's cache line, so that cache
// operations on one entry do not reach into its neighbour. Without a region, or with a line of
// less than 4 bytes, 4 is used.
uint32_t alignOfRegion(uint16_t region)
{
    const uint32_t line = region == SharedRegion_INVALIDREGIONID ? 4 : SharedRegion_getCacheLineSize(region);
    return line > 4 ? line : 4;
}

// Slot of an instance id in the per-instance tables; -1 outside them.
int32_t slotOf(uint16_t instId)
{
    const uint32_t hi = instId >> 8, lo = instId & 0xFF;
    // Ids 0 to 2559 map to themselves, for example 0x0203 to 2 * 256 + 3 = 515; from 0x0A00 on the
    // result is -1. Callers index with the result, so the tables need at least 2560 rows.
    return hi < 10 ? static_cast<int32_t>(hi * 256 + lo) : -1;
}

int32_t send(uint32_t nr, ClientNotifyMgrCmd* rec) { return ClientNotifyMgrDrv_ioctl(coreipc::cnmCmd(nr), rec); }

// The upper half is the system key, the lower half the event number from the control block.
// Callers that may hold a stale cached control block invalidate it first.
uint32_t eventIdOf(const ClientNotifyMgr_SharedCtrl* ctrl) { return (uint32_t(Notify_SYSTEMKEY) << 16) | (ctrl->eventNo & 0xFFFF); }

// Drops cached data before a read, so that what other processors wrote is seen. An instance with
// cacheFlags 0 skips all cache work.
void inv(void* p, uint32_t n, uint16_t cacheFlags)
{
    if (cacheFlags)
        Cache_inv(p, n, Cache_Type_ALL, true);
}
// Pushes changes out to memory. It has to run before the gate is left, or the next processor to
// enter could read old data.
void wbInv(void* p, uint32_t n, uint16_t cacheFlags)
{
    if (cacheFlags)
        Cache_wbInv(p, n, Cache_Type_ALL, true);
}

ClientNotifyMgr_ClientEntry* entryAt(char* entry0, uint32_t align, uint32_t id)
{
    return reinterpret_cast<ClientNotifyMgr_ClientEntry*>(entry0 + id * alignUp(kEntrySize, align));
}

// Makes an entry free for the next registerClient. forceNotify is not touched here; registerClient
// zeroes it when the entry is taken again.
void clearEntry(ClientNotifyMgr_ClientEntry* e, uint32_t numSub)
{
    e->isValid = 0;
    e->procId = MultiProc_INVALIDID;
    e->clientHandle = 0;
    e->notifyType = 0;
    e->waitOnMultiple = 0;
    // numSub is read from shared memory, so the loop is also capped by the size of the arrays.
    for (uint32_t i = 0; i < numSub && i < CLIENTNOTIFYMGR_MAX_SUB_NOTIFYENTRIES; ++i) {
        e->notifyEnabled[i] = 0;
        e->notifyCount[i] = 0;
    }
    e->waitMask[0] = e->waitMask[1] = 0;
    e->waterMark1 = e->waterMark2 = 0xFFFFFFFFu;
}

// Applies the due rule of a send to one entry's sub-entry; true when the client is due.
bool applySend(ClientNotifyMgr_ClientEntry* e, uint32_t subId, uint32_t arg1, bool multi)
{
    bool due = false;
    uint8_t& enabled = e->notifyEnabled[subId];
    // Types 2 and 4 fire once per enabling: with waterMark1 at 5, a send of 7 is due and clears
    // the flag, and a following 9 is not due until the client enables again. Type 3 ignores the
    // flag and sets it when due. A type outside 1 to 4 is not due.
    switch (e->notifyType) {
    // A multi send reaches a type 1 client whose watermark is 0 or 1 even when it is not enabled.
    // Otherwise both the flag and the watermark must allow it.
    case 1: due = (enabled == 1 && arg1 >= e->waterMark1) || (multi && e->waterMark1 < 2); break;
    case 2:
    case 4:
        due = enabled == 1 && arg1 >= e->waterMark1;
        if (due)
            enabled = 0;
        break;
    case 3:
        due = arg1 >= e->waterMark1;
        if (due)
            enabled = 1;
        break;
    default: break;
    }
    // The event carries no sub-entry number, so this count is what tells the callback which
    // sub-entry has something pending. The caller holds the gate and writes the entry back.
    if (due)
        ++e->notifyCount[subId];
    return due;
}

// Sends one event to every marked processor: the others first (when their
// line is registered, or always when unchecked), then this one.
int32_t raiseMarked(const bool* marked, uint32_t eventId, uint32_t payload, bool checkLine)
{
    const uint16_t self = MultiProc_self();
    const uint16_t n = MultiProc_getNumProcessors();
    int32_t st = 0;
    // The result is the status of the last send made, or 0 when there was none; a later send
    // replaces the status of an earlier one.
    for (uint16_t p = 0; p < n && p < MultiProc_MAXPROCESSORS; ++p)
        if (marked[p] && p != self && (!checkLine || Notify_intLineRegistered(p, 0)))
            st = Notify_sendEvent(p, 0, eventId, payload, true);
    if (self < MultiProc_MAXPROCESSORS && marked[self])
        st = Notify_sendEvent(self, 0, eventId, payload, true);
    return st;
}

bool usableHandle(const char* func, ClientNotifyMgr_Handle handle)
{
    if (!handle) {
        IPC_ASSERT(handle != NULL);
        IPC_FAILURE(func, -2, "handle passed is NULL!\n");
        return false;
    }
    return true;
}

// Undoes the event registrations of an instance slot in this process.
void unregisterEvents(int32_t slot, uint32_t eventId)
{
    // Taking the lock waits for a callback running on another thread, which may still be using a
    // context that is freed below.
    std::lock_guard<std::recursive_mutex> cb(callbackLock());
    const uint16_t self = MultiProc_self();
    for (uint16_t p = 0; p < MultiProc_getNumProcessors() && p < MultiProc_MAXPROCESSORS; ++p) {
        if (!gCnm.eventRegistered[slot][p] || !(p == self || Notify_intLineRegistered(p, 0)))
            continue;
        // The order matters: the registration goes first, then the context leaves the live set,
        // and then it is freed. A late event finds its pointer missing from the set and does not
        // read through it.
        Notify_unregisterEvent(p, 0, eventId, ClientNotifyMgr_callBack, gCnm.callbackCtx[slot][p]);
        liveContexts().erase(gCnm.callbackCtx[slot][p]);
        Memory_free(nullptr, gCnm.callbackCtx[slot][p], sizeof(CallbackCtx));
        gCnm.callbackCtx[slot][p] = nullptr;
        gCnm.eventRegistered[slot][p] = 0;
    }
}

// numNotifyEntries must still hold the count that entries was allocated with, as it gives the size
// to free. The pointer table goes, but the shared entries it points to stay.
void freeHandle(ClientNotifyMgr_Handle h)
{
    if (h->entries)
        Memory_free(nullptr, h->entries, h->numNotifyEntries * sizeof(ClientNotifyMgr_ClientEntry*));
    Memory_free(nullptr, h, sizeof *h);
}

}  // namespace

// Opens the driver for this one call and does not look at refCount, so it can be used before
// setup. If the open fails, cfg is left as it was.
void ClientNotifyMgr_getConfig(ClientNotifyMgr_Config* cfg)
{
    if (!cfg) {
        IPC_ASSERT(cfg != NULL);
        IPC_FAILURE("ClientNotifyMgr_getConfig", -2, "Argument of type (ClientNotifyMgr_Config *) passed is null!\n");
        return;
    }
    const int32_t st = ClientNotifyMgrDrv_open();
    if (st < 0) {
        IPC_FAILURE("ClientNotifyMgr_getConfig", st, "Failed to open driver handle!\n");
        return;
    }
    ipcmod::fetch(gDrv, "CLIENTNOTIFYMGR_getConfig", coreipc::kNrGetConfig, ClientNotifyMgrCmd{}, 0, cfg, sizeof *cfg);
    ClientNotifyMgrDrv_close();
}

// Setup calls are counted. The first one hands cfg to the kernel and keeps a copy; later ones
// return 1 and ignore the cfg they are given.
int32_t ClientNotifyMgr_setup(const ClientNotifyMgr_Config* cfg)
{
    if (!cfg) {
        IPC_ASSERT(cfg != NULL);
        IPC_FAILURE("ClientNotifyMgr_setup", -2, "Config passed is NULL!\n");
        return -2;
    }
    if (++gCnm.refCount > 1) {
        IPC_NOTE1("ClientNotifyMgr module has been already setupin this process.\n RefCount: [%d]\n\n", gCnm.refCount);
        return 1;
    }
    int32_t st = ClientNotifyMgrDrv_open();
    if (st < 0) {
        IPC_FAILURE("ClientNotifyMgr_setup", st, "Failed to open driver handle!\n");
        return st;
    }
    std::memset(gCnm.openCount, 0, sizeof gCnm.openCount);
    std::memset(gCnm.eventRegistered, 0, sizeof gCnm.eventRegistered);
    {
        // The record has room for a 32-bit address, so a cfg above 4 GiB is copied to low memory.
        // The inner scope keeps that copy alive until the ioctl has returned and releases it right
        // after.
        coreipc::LowArg arg(cfg, sizeof *cfg);
        ClientNotifyMgrCmd rec{};
        rec.args[0] = arg.addr();
        st = arg.ok() ? send(coreipc::kNrSetup, &rec) : -5;
    }
    if (st < 0) {
        IPC_FAILURE("ClientNotifyMgr_setup", st, "API (through IOCTL) failed onkernel-side!\n");
        return st;
    }
    gCnm.cfg = *cfg;
    for (auto& l : gCnm.eventListeners)
        List_construct(&l, nullptr);
    return st;
}

// Returns 1 while other setup calls are outstanding. The call that brings the count to 0 tells the
// kernel, closes the driver and frees the listeners that are left.
int32_t ClientNotifyMgr_destroy()
{
    if (gCnm.refCount == 0) {
        IPC_FAILURE("ClientNotifyMgr_destroy", -12, kInvalidState);
        return -12;
    }
    if (--gCnm.refCount > 0) {
        IPC_NOTE1("ClientNotifyMgr module has been already setup in this process.\n    RefCount: [%d]\n\n", gCnm.refCount);
        return 1;
    }
    ClientNotifyMgrCmd rec{};
    const int32_t st = send(coreipc::kNrDestroy, &rec);
    if (st < 0) {
        IPC_FAILURE("ClientNotifyMgr_destroy", st, kIoctlFail);
        return st;
    }
    ClientNotifyMgrDrv_close();
    for (auto& l : gCnm.eventListeners) {
        // Listeners left by clients that never unregistered.
        while (List_Elem* e = List_get(&l))
            Memory_free(nullptr, e, sizeof(Listener));
        List_destruct(&l);
    }
    return st;
}

void ClientNotifyMgr_Params_init(ClientNotifyMgr_Params* params)
{
    if (gCnm.refCount == 0) {
        IPC_FAILURE("ClientNotifyMgr_create", -12, kInvalidState);
        return;
    }
    if (!params) {
        IPC_ASSERT(params != NULL);
        IPC_FAILURE("ClientNotifyMgr_Params_init", -2, "Argument of type (ClientNotifyMgr_Params *) passed is null!\n");
        return;
    }
    // The defaults arrive in the wire form, whose addresses are 32-bit words, and are copied field
    // by field. name, sharedAddr and gate are not taken from it and keep their reset values. When
    // the fetch fails, params is left unchanged.
    coreipc::ClientNotifyMgrParamsWire w{};
    if (ipcmod::fetch(gDrv, "ClientNotifyMgrBufMgr_Params_init", coreipc::kNrParamsInit, ClientNotifyMgrCmd{}, 1, &w, sizeof w) < 0)
        return;
    *params = ClientNotifyMgr_Params{};
    params->word1 = w.word1;
    params->openFlag = w.openFlag;
    params->word3 = w.word3;
    params->sharedAddrSize = w.sharedAddrSize;
    params->cacheFlags = w.cacheFlags;
    params->numNotifyEntries = w.numNotifyEntries;
    params->numSubNotifyEntries = w.numSubNotifyEntries;
    params->regionId = w.regionId;
}

// The control block comes first, then one padded slot per entry. newHandle and listenOn compute
// the same layout, so the three have to change together. If the two structs took 40 and 100 bytes
// and the line were 64, 3 entries would need 64 + 3 * 128 = 448 bytes.
uint32_t ClientNotifyMgr_sharedMemReq(const ClientNotifyMgr_Params* params)
{
    if (!params) {
        IPC_ASSERT(params != NULL);
        return 0;
    }
    // An address decides the region; regionId counts when no address is given.
    const uint16_t region = params->sharedAddr ? SharedRegion_getId(params->sharedAddr) : params->regionId;
    const uint32_t align = alignOfRegion(region);
    return alignUp(kCtrlSize, align) + params->numNotifyEntries * alignUp(kEntrySize, align);
}

// Shared memory is needed per instance, and the module as a whole asks for none.
uint32_t ClientNotifyMgr_sharedMemModReq() { return 0; }

namespace {

// The checks of create: false (reported) when the parameters cannot make or find an instance.
bool createArgsOk(const char* func, const ClientNotifyMgr_Params* params)
{
    if (!params) {
        IPC_ASSERT(params != NULL);
        IPC_FAILURE(func, -2, "Params pointer is NULL!\n");
        return false;
    }
    if (gCnm.refCount == 0) {
        IPC_FAILURE(func, -12, kInvalidState);
        return false;
    }
    // openFlag 0 makes an instance, so the caller has to supply its memory. openFlag 1 looks for
    // an existing one, for which an address or a name is enough.
    if (params->openFlag == 0 && !params->sharedAddr) {
        IPC_FAILURE(func, -2, "Please provided a valid shared region address!\n");
        return false;
    }
    if (params->openFlag == 1 && !params->sharedAddr && !params->name) {
        IPC_FAILURE(func, -2, "Please provided a valid shared region address or instance name!\n");
        return false;
    }
    // The size matters on creation alone; an opener takes the layout from the control block that
    // is already there.
    if (params->openFlag == 0 && params->sharedAddrSize < ClientNotifyMgr_sharedMemReq(params)) {
        IPC_FAILURE(func, -2, "Shared memory size is less than required!\n");
        return false;
    }
    // The per-sub-entry arrays in an entry are used up to this limit, so a larger count could not
    // be served.
    if (params->numSubNotifyEntries > CLIENTNOTIFYMGR_MAX_SUB_NOTIFYENTRIES) {
        IPC_FAILURE(func, -2, "numSubNotifyEntries is more than CLIENTNOTIFYMGR_MAX_SUB_NOTIFYENTRIES!\n");
        return false;
    }
    return true;
}

// The kernel creates the instance, or finds it by name or address.
int32_t createInKernel(const char* func, const ClientNotifyMgr_Params& p, ClientNotifyMgrCmd* rec)
{
    // The length includes the terminating zero, so a name of 3 characters gives 4; no name gives
    // 0.
    const uint32_t nameLen = p.name ? String_len(p.name) + 1 : 0;
    // name and wire own the low-memory copies whose addresses the kernel receives, so both have to
    // live until send returns.
    coreipc::LowArg name(p.name, nameLen);
    coreipc::ClientNotifyMgrParamsWire w{};
    w.name = p.name ? name.addr() : 0;
    w.word1 = p.word1;
    w.openFlag = p.openFlag;
    w.word3 = p.word3;
    // An address that does not fit in 32 bits goes as 0 here; the same address is also passed as a
    // shared region pointer in args[5].
    if (!p.sharedAddr || !coreipc::toU32(p.sharedAddr, &w.sharedAddr))
        w.sharedAddr = 0;
    w.sharedAddrSize = p.sharedAddrSize;
    w.gate = p.gate ? GateMP_getKnlHandle(p.gate) : 0;
    w.cacheFlags = p.cacheFlags;
    w.numNotifyEntries = p.numNotifyEntries;
    w.numSubNotifyEntries = p.numSubNotifyEntries;
    w.regionId = p.regionId;
    coreipc::LowArg wire(&w, sizeof w);
    if (!name.ok() || !wire.ok())
        return -5;
    rec->args[1] = wire.addr();
    rec->args[2] = nameLen;
    rec->args[4] = w.gate;
    rec->args[5] = ipcmod::srptrOf(p.sharedAddr);
    // The same record brings the answer back: newHandle takes the kernel object from args[0], the
    // instance id from args[3] and the shared region pointer from args[5].
    const int32_t st = send(coreipc::kNrCreate, rec);
    if (st < 0)
        IPC_FAILURE(func, st, kIoctlFail);
    return st;
}

// The handle of an instance the kernel answered for, with the layout of its
// shared memory; null (reported) when it cannot be had.
ClientNotifyMgr_Handle newHandle(const char* func, const ClientNotifyMgr_Params& p, const ClientNotifyMgrCmd& rec)
{
    auto* h = static_cast<ClientNotifyMgr_Handle>(Memory_calloc(nullptr, sizeof(ClientNotifyMgr_Object), 0, nullptr));
    auto* ctrl = static_cast<ClientNotifyMgr_SharedCtrl*>(SharedRegion_getPtr(rec.args[5]));
    // One test covers three failures: no memory for the handle, a region pointer with no address
    // here, and an id without a slot. Past this point slotOf(instId) is not negative, which listen
    // relies on when it indexes the tables.
    if (!h || !ctrl || slotOf(static_cast<uint16_t>(rec.args[3])) < 0) {
        if (h)
            Memory_free(nullptr, h, sizeof *h);
        IPC_FAILURE(func, -5, "Memory allocation failed for handle!\n");
        return nullptr;
    }
    h->knlObject = rec.args[0];
    h->instId = static_cast<uint16_t>(rec.args[3]);
    h->gate = p.gate;
    h->cacheFlags = p.cacheFlags;
    h->ctrl = ctrl;
    h->regionId = SharedRegion_getId(ctrl);
    h->align = alignOfRegion(h->regionId);
    // Another processor may have written the control block, so it is refreshed before
    // numNotifyEntries is read. The count comes from there and not from params, because an opener
    // need not know it.
    inv(ctrl, kCtrlSize, h->cacheFlags);
    h->numNotifyEntries = ctrl->numNotifyEntries;
    // An instance without entries is complete at this point; entries stays null, and freeHandle
    // allows for that.
    if (h->numNotifyEntries == 0)
        return h;
    h->entries = static_cast<ClientNotifyMgr_ClientEntry**>(
        Memory_calloc(nullptr, h->numNotifyEntries * sizeof(ClientNotifyMgr_ClientEntry*), 0, nullptr));
    if (!h->entries) {
        IPC_FAILURE(func, -5, "Memory alloc  failed!\n");
        freeHandle(h);
        return nullptr;
    }
    // The first entry starts at the padded end of the control block. The pointers are worked out
    // once, so that the sends can index entries directly by client id.
    char* entry0 = reinterpret_cast<char*>(ctrl) + alignUp(kCtrlSize, h->align);
    for (uint32_t i = 0; i < h->numNotifyEntries; ++i)
        h->entries[i] = entryAt(entry0, h->align, i);
    return h;
}

// Registers the event callback of an instance slot with one processor.
bool listenOn(const char* func, ClientNotifyMgr_Handle h, int32_t slot, uint16_t p)
{
    auto* ctx = static_cast<CallbackCtx*>(Memory_calloc(nullptr, sizeof(CallbackCtx), 0, nullptr));
    if (!ctx) {
        IPC_FAILURE(func, -5, "Memory allocation failedClientNotifyMgr_callbackCtx!\n");
        return false;
    }
    ctx->gate = h->gate;
    ctx->ctrl = h->ctrl;
    ctx->entry0 = reinterpret_cast<char*>(h->ctrl) + alignUp(kCtrlSize, h->align);
    ctx->align = h->align;
    ctx->cacheFlags = h->cacheFlags;
    gCnm.callbackCtx[slot][p] = ctx;
    {
        // The context goes into the live set before it is registered, since an event may arrive at
        // once and the callback ignores a context it does not find there.
        std::lock_guard<std::recursive_mutex> cb(callbackLock());
        liveContexts().insert(ctx);
    }
    // On failure the steps above are undone for this processor alone; listen takes back the
    // processors registered before it.
    if (Notify_registerEvent(p, 0, eventIdOf(h->ctrl), ClientNotifyMgr_callBack, ctx) < 0) {
        {
            std::lock_guard<std::recursive_mutex> cb(callbackLock());
            liveContexts().erase(ctx);
        }
        Memory_free(nullptr, ctx, sizeof *ctx);
        gCnm.callbackCtx[slot][p] = nullptr;
        return false;
    }
    gCnm.eventRegistered[slot][p] = 1;
    return true;
}

// The first handle of an instance in this process listens on every reachable
// processor (0, or -1 when that fails); later ones only count (1).
int32_t listen(const char* func, ClientNotifyMgr_Handle h)
{
    const int32_t slot = slotOf(h->instId);
    // One registration per processor serves all handles of the instance, as the callback walks
    // every listener of the slot. Registering again for a second handle would walk them twice per
    // event.
    if (gCnm.openCount[slot] != 0) {
        ++gCnm.openCount[slot];
        return 1;
    }
    gCnm.openCount[slot] = 1;
    const uint16_t self = MultiProc_self();
    for (uint16_t p = 0; p < MultiProc_getNumProcessors() && p < MultiProc_MAXPROCESSORS; ++p) {
        // This processor needs no line check; another one is skipped while its line is not
        // registered.
        if (!(p == self || Notify_intLineRegistered(p, 0)) || gCnm.eventRegistered[slot][p] == 1)
            continue;
        if (!listenOn(func, h, slot, p)) {
            // Takes back what earlier rounds registered. Processors that were not reached have no
            // flag set and are passed over.
            unregisterEvents(slot, eventIdOf(h->ctrl));
            gCnm.openCount[slot] = 0;
            return -1;
        }
    }
    return 0;
}

}  // namespace

ClientNotifyMgr_Handle ClientNotifyMgr_create(const ClientNotifyMgr_Params* params)
{
    const char* const func = "ClientNotifyMgr_create";
    Trace_enter(func, "params", params);
    if (!createArgsOk(func, params))
        return nullptr;
    // The steps run from the kernel to the local side: the kernel object first, then the handle
    // built from its answer, then the event registrations. A failure in a later step undoes the
    // earlier ones.
    ClientNotifyMgrCmd rec{};
    if (createInKernel(func, *params, &rec) < 0)
        return nullptr;
    ClientNotifyMgr_Handle h = newHandle(func, *params, rec);
    const int32_t listening = h ? listen(func, h) : -1;
    if (listening == 1)
        return h;
    // Covers both a missing handle and failed registrations. The kernel object from this call is
    // given back through args[0] of its answer, so a failed create does not leave it behind.
    if (listening < 0) {
        if (h)
            freeHandle(h);
        ClientNotifyMgrCmd del{};
        del.args[0] = rec.args[0];
        send(coreipc::kNrDelete, &del);
        return nullptr;
    }
    Trace_leave(func, true, reinterpret_cast<uintptr_t>(h));
    return h;
}

int32_t ClientNotifyMgr_open(ClientNotifyMgr_Handle* pHandle, const char* name, void* sharedAddr, uint16_t cacheFlags,
                             GateMP_Handle gate)
{
    if (!pHandle) {
        IPC_ASSERT(pHandle != NULL);
        IPC_FAILURE("ClientNotifyMgr_open", -2, "pHandle pointer is NULL!\n");
        return -2;
    }
    if (!name && !sharedAddr) {
        IPC_FAILURE("ClientNotifyMgr_open", -2, "name or sharedAddr is required.Both are passedas null!\n");
        return -2;
    }
    ClientNotifyMgr_Params p{};
    // The defaults have to come first: Params_init resets the whole struct and would wipe the
    // fields set below.
    ClientNotifyMgr_Params_init(&p);
    p.openFlag = 1;
    p.name = name;
    p.sharedAddr = sharedAddr;
    p.cacheFlags = cacheFlags;
    p.gate = gate;
    *pHandle = ClientNotifyMgr_create(&p);
    // The caller gets -1 whatever went wrong in create, and *pHandle is null in that case.
    return *pHandle ? 0 : -1;
}

// Gives up one handle, whether it came from create or open. The event registrations are shared by
// the handles of an instance in this process, so they go when the last of these is deleted.
int32_t ClientNotifyMgr_delete(ClientNotifyMgr_Handle* gpHandle)
{
    const char* const func = "ClientNotifyMgr_delete";
    if (gCnm.refCount == 0) {
        IPC_FAILURE(func, -12, kInvalidState);
        return -12;
    }
    if (!gpHandle || !*gpHandle) {
        IPC_ASSERT_T(false, "(NULL != *gpHandle)");
        IPC_FAILURE(func, -2, "*handle passed is NULL!\n");
        return -2;
    }
    ClientNotifyMgr_Handle h = *gpHandle;
    inv(h->ctrl, kCtrlSize, h->cacheFlags);
    // Taken before the kernel is told to delete, so that unregisterEvents does not have to read
    // the control block afterwards.
    const uint32_t eventId = eventIdOf(h->ctrl);
    ClientNotifyMgrCmd rec{};
    rec.args[0] = h->knlObject;
    // A kernel failure is reported and returned, but the local handle is still freed and the
    // caller's pointer set to null.
    const int32_t st = send(coreipc::kNrDelete, &rec);
    if (st < 0)
        IPC_FAILURE(func, st, kIoctlFail);
    const int32_t slot = slotOf(h->instId);
    if (slot >= 0 && gCnm.openCount[slot] > 0 && --gCnm.openCount[slot] == 0)
        unregisterEvents(slot, eventId);
    freeHandle(h);
    *gpHandle = nullptr;
    return st;
}

int32_t ClientNotifyMgr_close(ClientNotifyMgr_Handle* pHandle) { return ClientNotifyMgr_delete(pHandle); }

int32_t ClientNotifyMgr_registerClient(ClientNotifyMgr_Handle handle, const ClientNotifyMgr_RegisterParams* pRegParams,
                                       uint32_t* id)
{
    const char* const func = "ClientNotifyMgr_registerClient";
    if (!usableHandle(func, handle))
        return -2;
    if (!pRegParams || !pRegParams->fxnPtr) {
        IPC_FAILURE(func, -2, "pRegParams->fxnPtr passed is NULL!\n");
        return -2;
    }
    if (!id) {
        IPC_FAILURE(func, -2, "id passed is NULL!\n");
        return -2;
    }
    const int32_t slot = slotOf(handle->instId);
    if (slot < 0)
        return -2;
    *id = 0xFFFFFFFFu;
    // Search and claim happen under one hold of the gate, so two clients cannot take the same
    // entry. The first free index becomes the id: with entries 0 and 2 taken, the new client gets
    // 1.
    const IArg key = GateMP_enter(handle->gate);
    inv(handle->ctrl, kCtrlSize, handle->cacheFlags);
    const uint32_t numSub = handle->ctrl->numSubNotifyEntries;
    for (uint32_t i = 0; i < handle->numNotifyEntries; ++i) {
        ClientNotifyMgr_ClientEntry* e = handle->entries[i];
        inv(e, kEntrySize, handle->cacheFlags);
        if (e->isValid)
            continue;
        e->isValid = 1;
        e->procId = pRegParams->procId;
        // The entry keeps the low word; the callback gets the full handle from the listener.
        e->clientHandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pRegParams->clientHandle));
        e->notifyType = pRegParams->notifyType;
        e->waitOnMultiple = 0;
        for (uint32_t s = 0; s < numSub && s < CLIENTNOTIFYMGR_MAX_SUB_NOTIFYENTRIES; ++s) {
            e->notifyEnabled[s] = 0;
            e->notifyCount[s] = 0;
        }
        e->waitMask[0] = e->waitMask[1] = 0;
        e->waterMark1 = pRegParams->waterMark1;
        e->waterMark2 = pRegParams->waterMark2;
        e->forceNotify = 0;
        wbInv(e, kEntrySize, handle->cacheFlags);
        // walkOthers stops after this many valid entries, so the count has to change together with
        // isValid and under the same gate.
        ++handle->ctrl->numActiveClients;
        wbInv(handle->ctrl, kCtrlSize, handle->cacheFlags);
        *id = i;
        break;
    }
    GateMP_leave(handle->gate, key);
    // *id was preset to this value, so finding it unchanged means that no entry was free.
    if (*id == 0xFFFFFFFFu) {
        IPC_FAILURE(func, -1,
                    "Notification call back function is already registered .Call unregister and then registeragain.!\n");
        return -1;
    }
    auto* l = static_cast<Listener*>(Memory_calloc(nullptr, sizeof(Listener), 0, nullptr));
    if (!l) {
        IPC_FAILURE(func, -5, "Memory allocation failed for handle!\n");
        return -5;
    }
    l->fxnPtr = pRegParams->fxnPtr;
    l->id = *id;
    l->cbContext = pRegParams->cbContext;
    l->clientHandle = pRegParams->clientHandle;
    // From here on the callback finds the client when it copies the slot's listeners.
    List_put(&gCnm.eventListeners[slot], &l->elem);
    return 0;
}

int32_t ClientNotifyMgr_unregisterClient(ClientNotifyMgr_Handle handle, uint32_t id)
{
    const char* const func = "ClientNotifyMgr_unregisterClient";
    if (!usableHandle(func, handle))
        return -2;
    if (id >= handle->numNotifyEntries) {
        IPC_FAILURE(func, -2, "id passed is mor than max clients!\n");
        return -2;
    }
    const int32_t slot = slotOf(handle->instId);
    bool wasRegistered = false;
    // callbackLock is taken before the gate, the same order as in the callback; the reverse order
    // could deadlock the two. While it is held, no client function is running on another thread.
    std::lock_guard<std::recursive_mutex> cb(callbackLock());
    const IArg key = GateMP_enter(handle->gate);
    inv(handle->ctrl, kCtrlSize, handle->cacheFlags);
    ClientNotifyMgr_ClientEntry* e = handle->entries[id];
    inv(e, kEntrySize, handle->cacheFlags);
    // A second unregister of the same id finds isValid at 0 and gets -1, so numActiveClients is
    // not lowered twice.
    if (e->isValid) {
        clearEntry(e, handle->ctrl->numSubNotifyEntries);
        wbInv(e, kEntrySize, handle->cacheFlags);
        --handle->ctrl->numActiveClients;
        wbInv(handle->ctrl, kCtrlSize, handle->cacheFlags);
        wasRegistered = true;
    }
    GateMP_leave(handle->gate, key);
    if (!wasRegistered) {
        IPC_FAILURE(func, -1, "Notification call back function is already uregistered .or Not registred previousely.!\n");
        return -1;
    }
    if (slot >= 0) {
        Listener* found = nullptr;
        const IArg sk = Gate_enterSystem();
        List_Handle list = &gCnm.eventListeners[slot];
        // Finds the listener by the id it shares with the entry. The callback works on copies, so
        // freeing the original is possible even from inside the client's own function.
        for (List_Elem* el = List_next(list, nullptr); el; el = List_next(list, el))
            if (reinterpret_cast<Listener*>(el)->id == id) {
                found = reinterpret_cast<Listener*>(el);
                break;
            }
        Gate_leaveSystem(sk);
        if (found) {
            List_remove(list, &found->elem);
            Memory_free(nullptr, found, sizeof *found);
        }
    }
    return 0;
}

namespace {

// Sets the flag that applySend tests for types 1, 2 and 4. It is changed under the gate because a
// send on another processor may clear it at the same time.
int32_t setEnabled(const char* func, ClientNotifyMgr_Handle handle, uint32_t id, uint32_t subId, uint8_t value,
                   const char* idText)
{
    if (!usableHandle(func, handle))
        return -2;
    if (id >= handle->numNotifyEntries) {
        IPC_FAILURE(func, -2, idText);
        return -2;
    }
    if (subId >= CLIENTNOTIFYMGR_MAX_SUB_NOTIFYENTRIES) {
        IPC_FAILURE(func, -2, "subId passed is more than CLIENTNOTIFYMGR_MAX_SUB_NOTIFYENTRIES !\n");
        return -2;
    }
    const IArg key = GateMP_enter(handle->gate);
    ClientNotifyMgr_ClientEntry* e = handle->entries[id];
    inv(e, kEntrySize, handle->cacheFlags);
    e->notifyEnabled[subId] = value;
    wbInv(e, kEntrySize, handle->cacheFlags);
    GateMP_leave(handle->gate, key);
    return 0;
}

}  // namespace

int32_t ClientNotifyMgr_enableNotification(ClientNotifyMgr_Handle handle, uint32_t id, uint32_t subId)
{
    return setEnabled("ClientNotifyMgr_enableNotification", handle, id, subId, 1,
                      "id  value is more than theClientNotifyMgr_MAX_CLIENTS limit !\n");
}

int32_t ClientNotifyMgr_disableNotification(ClientNotifyMgr_Handle handle, uint32_t id, uint32_t subId)
{
    return setEnabled("ClientNotifyMgr_disableNotification", handle, id, subId, 0, "id passed is mor than max clients!\n");
}

// Applies the entry's due rule and raises an event when it is met. A result of 0 says that the
// arguments were in range, not that a client was notified: an unregistered entry or a value below
// the watermark gives 0 too. arg2 is traced and not used further.
int32_t ClientNotifyMgr_sendNotification(ClientNotifyMgr_Handle handle, uint32_t id, uint32_t subId, uint32_t arg1,
                                         uint32_t arg2)
{
    const char* const func = "ClientNotifyMgr_sendNotification";
    Trace_enter(func, "handle", handle, "id", id, "subId", subId, "arg1", arg1, "arg2", arg2);
    if (!usableHandle(func, handle))
        return -2;
    if (id >= handle->numNotifyEntries || subId >= CLIENTNOTIFYMGR_MAX_SUB_NOTIFYENTRIES) {
        IPC_FAILURE(func, -2, "invalid subnotfy entry id passed!\n");
        return -2;
    }
    bool due = false;
    uint16_t procId = 0;
    const IArg key = GateMP_enter(handle->gate);
    inv(handle->ctrl, kCtrlSize, handle->cacheFlags);
    ClientNotifyMgr_ClientEntry* e = handle->entries[id];
    inv(e, kEntrySize, handle->cacheFlags);
    if (e->isValid) {
        due = applySend(e, subId, arg1, false);
        procId = e->procId;
        wbInv(e, kEntrySize, handle->cacheFlags);
    }
    // The event number and procId are copied while the gate is held, so the send below needs
    // nothing from shared memory.
    const uint32_t eventId = eventIdOf(handle->ctrl);
    GateMP_leave(handle->gate, key);
    // The gate is left before the event is raised, because the receiving callback enters the same
    // gate.
    if (due) {
        const uint16_t self = MultiProc_self();
        // Goes to the client's processor when its line is registered, and to this processor
        // otherwise.
        const uint16_t dst = procId != self && Notify_intLineRegistered(procId, 0) ? procId : self;
        Notify_sendEvent(dst, 0, eventId, handle->instId, true);
    }
    return 0;
}

namespace {

// Walks the registered entries other than the sender's, as the multi sends do.
template <class F>
void walkOthers(ClientNotifyMgr_Handle handle, int64_t sender, F apply)
{
    // The caller holds the gate and has invalidated the control block. With 16 entries and two
    // active clients at 0 and 3, the walk ends after index 3 and leaves the other entries unread.
    const uint32_t active = handle->ctrl->numActiveClients;
    if (handle->numNotifyEntries == 0 || active == 0)
        return;
    uint32_t seen = 0;
    for (uint32_t i = 0; i < handle->numNotifyEntries && seen < active; ++i) {
        ClientNotifyMgr_ClientEntry* e = handle->entries[i];
        inv(e, kEntrySize, handle->cacheFlags);
        if (!e->isValid)
            continue;
        ++seen;
        // sender is 64 bits wide so that both the unsigned and the signed id of the callers fit
        // without changing value: a signed -1 matches no index, and then nobody is left out. The
        // sender still counts as seen.
        if (static_cast<int64_t>(i) == sender)
            continue;
        apply(e);
        wbInv(e, kEntrySize, handle->cacheFlags);
    }
}

}  // namespace

int32_t ClientNotifyMgr_sendNotificationMulti(ClientNotifyMgr_Handle handle, uint32_t id, uint32_t subId, uint32_t arg1,
                                              uint32_t arg2)
{
    const char* const func = "ClientNotifyMgr_sendNotificationMulti";
    Trace_enter(func, "handle", handle, "id", id, "subId", subId, "arg1", arg1, "arg2", arg2);
    if (!usableHandle(func, handle))
        return -2;
    if (subId >= CLIENTNOTIFYMGR_MAX_SUB_NOTIFYENTRIES) {
        IPC_FAILURE(func, -2, "invalid subnotfy entry id passed!\n");
        return -2;
    }
    // One mark per processor: three due clients on the same processor cost one event, since the
    // callback there visits all listeners of the instance.
    bool marked[MultiProc_MAXPROCESSORS] = {};
    const IArg key = GateMP_enter(handle->gate);
    inv(handle->ctrl, kCtrlSize, handle->cacheFlags);
    walkOthers(handle, id, [&](ClientNotifyMgr_ClientEntry* e) {
        // applySend runs first, so the count goes up even when procId is outside the table; the
        // range test protects the index into marked.
        if (applySend(e, subId, arg1, true) && e->procId < MultiProc_MAXPROCESSORS)
            marked[e->procId] = true;
    });
    const uint32_t eventId = eventIdOf(handle->ctrl);
    GateMP_leave(handle->gate, key);
    raiseMarked(marked, eventId, handle->instId, true);
    return 0;
}

int32_t ClientNotifyMgr_sendForceNotification(ClientNotifyMgr_Handle handle, uint32_t id, uint16_t payLoad)
{
    const char* const func = "ClientNotifyMgr_sendForceNotification";
    if (!usableHandle(func, handle))
        return -2;
    if (id >= handle->numNotifyEntries) {
        IPC_FAILURE(func, -2,
                    "remote client registration notification id ismore than the ClientNotifyMgr_MAX_CLIENTS limit !\n");
        return -2;
    }
    bool due = false;
    uint16_t procId = 0;
    const IArg key = GateMP_enter(handle->gate);
    inv(handle->ctrl, kCtrlSize, handle->cacheFlags);
    ClientNotifyMgr_ClientEntry* e = handle->entries[id];
    inv(e, kEntrySize, handle->cacheFlags);
    const bool registered = e->isValid != 0;
    // Sets the flag whatever the watermark and the enabled state say; types above 4 are left
    // alone. The callback clears the flag again before it calls the client.
    if (registered && e->notifyType <= 4) {
        e->forceNotify = 1;
        wbInv(e, kEntrySize, handle->cacheFlags);
        due = true;
        procId = e->procId;
    }
    const uint32_t eventId = eventIdOf(handle->ctrl);
    GateMP_leave(handle->gate, key);
    if (!registered)
        return -1;
    // The low half of the event payload names the instance and the high half carries the caller's
    // value: payLoad 0x12 for instance 3 gives 0x00120003. Unlike sendNotification, there is no
    // fallback to this processor.
    if (due && Notify_intLineRegistered(procId, 0))
        Notify_sendEvent(procId, 0, eventId, (uint32_t(payLoad) << 16) | handle->instId, true);
    return 0;
}

int32_t ClientNotifyMgr_sendForceNotificationMulti(ClientNotifyMgr_Handle handle, int32_t id, uint16_t payLoad)
{
    const char* const func = "ClientNotifyMgr_sendForceNotificationMulti";
    if (!usableHandle(func, handle))
        return -2;
    bool marked[MultiProc_MAXPROCESSORS] = {};
    bool any = false;
    const IArg key = GateMP_enter(handle->gate);
    inv(handle->ctrl, kCtrlSize, handle->cacheFlags);
    walkOthers(handle, id, [&](ClientNotifyMgr_ClientEntry* e) {
        if (e->notifyType > 4)
            return;
        e->forceNotify = 1;
        if (e->procId < MultiProc_MAXPROCESSORS) {
            marked[e->procId] = true;
            any = true;
        }
    });
    const uint32_t eventId = eventIdOf(handle->ctrl);
    GateMP_leave(handle->gate, key);
    // Nobody but the sender was registered, or no entry had a fitting type and processor, so there
    // is no event to raise.
    if (!any)
        return -1;
    // Marked processors are sent to without asking whether their line is registered, and the
    // status of the last send is the result.
    return raiseMarked(marked, eventId, (uint32_t(payLoad) << 16) | handle->instId, false);
}

void ClientNotifyMgr_callBack(uint16_t procId, uint16_t, uint32_t, void* arg, uint32_t notifyPayload)
{
    auto* ctx = static_cast<CallbackCtx*>(arg);
    if (procId >= MultiProc_getNumProcessors() || !ctx) {
        IPC_FAILURE("ClientNotifyMgr_callBack", -2, "Config passed is NULL!\n");
        return;
    }
    std::lock_guard<std::recursive_mutex> cb(callbackLock());
    // The set is searched by pointer value, so a context that was already freed is not read.
    // Nothing of ctx may be used before this test.
    if (!liveContexts().count(ctx))
        return;  // raised before the instance's events were unregistered
    inv(ctx->ctrl, kCtrlSize, ctx->cacheFlags);
    // The low half has to name this instance, or the event is ignored: 0x00120003 passes for
    // instance 3 alone.
    if ((notifyPayload & 0xFFFF) != ctx->ctrl->instId)
        return;
    const int32_t slot = slotOf(ctx->ctrl->instId);
    if (slot < 0)
        return;
    // A snapshot of this process's listeners: a client unregistered meanwhile
    // is skipped below, as its entry is free again.
    std::vector<Listener> listeners;
    {
        // The system gate is held for the copying alone, not while client functions run. Since
        // those work from the copies, a client can remove its listener from the list without
        // upsetting the loop below.
        const IArg sk = Gate_enterSystem();
        List_Handle list = &gCnm.eventListeners[slot];
        for (List_Elem* el = List_next(list, nullptr); el; el = List_next(list, el))
            listeners.push_back(*reinterpret_cast<Listener*>(el));
        Gate_leaveSystem(sk);
    }
    const uint16_t self = MultiProc_self();
    const uint32_t payload = notifyPayload >> 16;
    const uint32_t numSub = ctx->ctrl->numSubNotifyEntries;
    for (const Listener& l : listeners) {
        const IArg key = GateMP_enter(ctx->gate);
        ClientNotifyMgr_ClientEntry* e = entryAt(ctx->entry0, ctx->align, l.id);
        inv(e, kEntrySize, ctx->cacheFlags);
        // Entries are shared between processors, and the client function can be called on the
        // processor that registered it. An entry freed since the copy was made has isValid 0 and
        // is skipped.
        if (e->isValid && e->procId == self) {
            // A forced notification comes before the other two cases and leaves the counts as they
            // are. It is also the one case where the client receives the payload; the others pass
            // 0. The flag is cleared and written back before the call, so it is delivered once.
            if (e->forceNotify == 1) {
                e->forceNotify = 0;
                wbInv(e, kEntrySize, ctx->cacheFlags);
                l.fxnPtr(l.clientHandle, l.cbContext, payload);
            } else if (e->waitOnMultiple == 1) {
                bool due = true;
                // Every sub-entry in the mask needs a pending count. Sub-entry 35 is bit 3 of word
                // 1, as 35 / 32 is 1 and 35 % 32 is 3; a single masked sub-entry with count 0 puts
                // the call off to a later event.
                for (uint32_t s = 0; s < numSub && s < CLIENTNOTIFYMGR_MAX_SUB_NOTIFYENTRIES; ++s)
                    if ((e->waitMask[s / 32] >> (s % 32) & 1u) && e->notifyCount[s] == 0)
                        due = false;
                if (due) {
                    // Takes one from each sub-entry that has a count, including those outside the
                    // mask, and then ends the wait, so the client gets one call for the whole set.
                    for (uint32_t s = 0; s < numSub && s < CLIENTNOTIFYMGR_MAX_SUB_NOTIFYENTRIES; ++s)
                        if (e->notifyCount[s])
                            --e->notifyCount[s];
                    e->waitMask[0] = e->waitMask[1] = 0;
                    e->waitOnMultiple = 0;
                    wbInv(e, kEntrySize, ctx->cacheFlags);
                    l.fxnPtr(l.clientHandle, l.cbContext, 0);
                }
            } else {
                // One event uses up at most one count per sub-entry, with one call for each:
                // counts of 3 and 1 give two calls and leave 2 and 0.
                for (uint32_t s = 0; s < numSub && s < CLIENTNOTIFYMGR_MAX_SUB_NOTIFYENTRIES; ++s)
                    if (e->notifyCount[s]) {
                        --e->notifyCount[s];
                        // Written back before the client runs, so that a client which unregisters
                        // in the call does not have its cleared entry overwritten. Its counts are
                        // then 0, and the loop makes no further call.
                        wbInv(e, kEntrySize, ctx->cacheFlags);
                        l.fxnPtr(l.clientHandle, l.cbContext, 0);
                    }
            }
        }
        GateMP_leave(ctx->gate, key);
    }
}
