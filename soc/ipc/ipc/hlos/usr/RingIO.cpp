/*
 * Turns RingIO calls into driver requests that carry a small record of words, and keeps a
 * process-local object behind a RingIO_Handle. Word 0 mostly names the kernel object; the others
 * carry sizes, shared-region pointers or addresses of argument buffers, and results come back in
 * the same record. Creating and opening ask the kernel first, then build the handle with its gate
 * and its notification manager; delete and close take these apart again. Ring calls need a
 * positive reference count in gRingIO, so RingIO_setup has to come before them. Notifications are
 * sent through the manager attached to the handle, not through the RingIO driver.
 */
#include "ipc/RingIO.h"

#include "ModuleSetup.h"
#include "NotifyClient.h"
#include "ipc/abi_addr.h"
#include "ipc/Drv.h"
#include "ipc/MultiProc.h"
#include "ipc/SharedRegion.h"

#include <initializer_list>

namespace {

ipcmod::Module gRingIO{"RingIO", 9, 0, RingIODrv_open, RingIODrv_close, RingIODrv_ioctl, -7, 0, {}, __FILE__};
// Has its own driver and its own reference count. Setting up this module does not make up()
// succeed, because up() looks at gRingIO alone.
ipcmod::Module gRingIOShm{"RingIOShm", 1, 0, RingIOShmDrv_open, RingIOShmDrv_close, RingIOShmDrv_ioctl, -7, 0, {}, __FILE__};
const char* const kAgain = "RingIO module has been already setup in this process.\n    RefCount: [%d]\n\n";
const char* const kAgainShm = "RingIOShm module has been already setup in this process.\n    RefCount: [%d]\n\n";
const char* const kIoctlFail = "API (through IOCTL) failed on kernel-side!\n";
const char* const kNotInit = "Modules is not initialized!\n";
const char* const kInvalidState = "Modules is in an invalid state!\n";
// Serves three purposes: the failure value of the size getters, the openMode of a handle made by
// RingIO_create, and the starting value of a client id before registration.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

using coreipc::RingIOCmd;

// Logs nothing on failure. Callers use it where a failure code is expected, where they add their
// own message, or where the request is itself part of a cleanup; request() is the variant that
// reports.
int32_t send(uint32_t nr, RingIOCmd* rec) { return RingIODrv_ioctl(coreipc::ringCmd(nr), rec); }

// Gate for the calls that need the module: true while the reference count is above zero. A null
// text makes the refusal silent, which value() and simple() rely on; otherwise -7 is logged under
// the caller's name.
bool up(const char* func, const char* text)
{
    if (gRingIO.refCount > 0)
        return true;
    if (text)
        IPC_FAILURE(func, -7, text);
    return false;
}

// A request whose kernel failure is reported.
int32_t request(const char* func, uint32_t nr, RingIOCmd* rec) { return ipcmod::request(gRingIO, func, nr, rec); }

using ipcmod::srptrOf;

// The parameters as the kernel reads them.
coreipc::RingIOParamsWire toWire(const RingIO_Params& p, uint32_t nameAddr)
{
    // Process pointers are not passed on as they are. Shared addresses become region pointers
    // through srptrOf, and nameAddr must already be an address obtained from a LowArg that the
    // caller keeps alive until the request has returned.
    coreipc::RingIOParamsWire w{};
    w.name = nameAddr;
    w.ctrlRegionId = p.ctrlRegionId;
    w.dataRegionId = p.dataRegionId;
    w.attrRegionId = p.attrRegionId;
    w.dataSharedAddrSize = p.dataSharedAddrSize;
    w.ctrlSharedAddr = srptrOf(p.ctrlSharedAddr);
    w.dataSharedAddr = srptrOf(p.dataSharedAddr);
    w.attrSharedAddrSize = p.attrSharedAddrSize;
    w.footBufSize = p.footBufSize;
    w.attrSharedAddr = srptrOf(p.attrSharedAddr);
    w.remoteProcId = p.remoteProcId;
    // The process-side gate handle means nothing to the kernel, so its kernel counterpart is sent,
    // or 0 when no gate was given.
    w.gate = p.gate ? GateMP_getKnlHandle(p.gate) : 0;
    w.interfaceType = p.interfaceType;
    return w;
}

// Attaches a handle to its instance's notification manager.
ClientNotifyMgr_Handle attachNotifyMgr(const char* name, uint32_t cnmSrptr, GateMP_Handle gate, bool setSize)
{
    void* sharedAddr = SharedRegion_getPtr(cnmSrptr);
    ClientNotifyMgr_Params cp = notifyclient::attachParams(name, sharedAddr, gate, notifyclient::cacheFlagOf(sharedAddr));
    // The entry counts must be in place before ClientNotifyMgr_sharedMemReq below, which works out
    // the size from this same record. Create and open by address ask for that size; open by name
    // leaves the field at its default.
    cp.numNotifyEntries = 2;
    cp.numSubNotifyEntries = 1;
    if (setSize)
        cp.sharedAddrSize = ClientNotifyMgr_sharedMemReq(&cp);
    return ClientNotifyMgr_create(&cp);
}

// Zeroed memory leaves gate, manager and notifyRegistered empty, so RingIO_close and RingIO_delete
// can be run on a handle that is only partly built. The id is the exception: 0xFFFF stands for no
// registered client, as 0 could be a real id.
RingIO_Handle newHandle()
{
    auto* h = static_cast<RingIO_Handle>(Memory_calloc(nullptr, sizeof(RingIO_Object), 0, nullptr));
    if (h)
        h->notifyId = 0xFFFF;
    return h;
}

// Shared path of the getters: the kernel object goes out in word 0 and the result comes back in
// word 1. A module that is not set up, a null handle and a kernel failure all give 0xFFFFFFFF
// without a log entry, so callers must test for that value before calculating with the result.
uint32_t value(uint32_t nr, RingIO_Handle handle)
{
    if (!up(nullptr, nullptr) || !handle)
        return kAllOnes;
    RingIOCmd rec{};
    rec.args[0] = handle->knlObject;
    return send(nr, &rec) < 0 ? kAllOnes : rec.args[1];
}

// Open and open by address after the request: handle, gate and notification manager.
int32_t finishOpen(const char* func, RingIOCmd& rec, uint32_t cnmWord, uint32_t gateWord, const char* name,
                   const RingIO_openParams* params, const char* gateText, bool setSize, RingIO_Handle* handlePtr)
{
    RingIO_Handle h = newHandle();
    if (!h) {
        IPC_FAILURE(func, -3, "Memory allocation for handle failed!\n");
        // Without a handle object RingIO_close cannot be used, so the kernel's open is undone
        // directly with the object from word 0. Otherwise it would stay open with nobody able to
        // close it.
        RingIOCmd close{};
        close.args[0] = rec.args[0];
        send(coreipc::kNrClose, &close);
        return -3;
    }
    h->knlObject = rec.args[0];
    h->openMode = params ? params->openMode : 0;
    *handlePtr = h;
    // The caller's pointer is already set at this point. If the gate or the manager fails,
    // RingIO_close can therefore release whatever exists, free the handle and put null back into
    // that pointer. The gate comes first because attaching the manager needs it.
    int32_t st = GateMP_openByAddr(SharedRegion_getPtr(rec.args[gateWord]), &h->gate);
    if (st < 0) {
        IPC_FAILURE(func, -1, gateText);
        RingIO_close(handlePtr);
        return -1;
    }
    h->cliNotifyMgrHandle = attachNotifyMgr(name, rec.args[cnmWord], h->gate, setSize);
    if (!h->cliNotifyMgrHandle) {
        IPC_FAILURE(func, -1, "Failed to open the clientNotifyMgrinstance. !\n");
        RingIO_close(handlePtr);
        return -1;
    }
    return 0;
}

}  // namespace

void RingIO_getConfig(RingIO_Config* cfg)
{
    ipcmod::getConfig(gRingIO, cfg, sizeof *cfg, "Argument of type (RingIO_Config *) passed is null!\n");
}
int32_t RingIO_setup(const RingIO_Config* cfg) { return ipcmod::setup(gRingIO, cfg, sizeof(RingIO_Config), kAgain, false); }
int32_t RingIO_destroy() { return ipcmod::destroy(gRingIO, kAgain, -7, false); }

void RingIOShm_getConfig(RingIOShm_Config* cfg)
{
    ipcmod::getConfig(gRingIOShm, cfg, sizeof *cfg, "Argument of type (RingIOShm_Config *) passed is null!\n");
}
int32_t RingIOShm_setup(const RingIOShm_Config* cfg)
{
    return ipcmod::setup(gRingIOShm, cfg, sizeof(RingIOShm_Config), kAgainShm, false);
}
int32_t RingIOShm_destroy() { return ipcmod::destroy(gRingIOShm, kAgainShm, -7, false); }

int32_t RingIO_Params_init(RingIO_Params* params)
{
    if (!up("RingIO_Params_init", kNotInit))
        return -7;
    if (!params) {
        IPC_ASSERT(params != NULL);
        IPC_FAILURE("RingIO_Params_init", -2, "Argument of type (RingIO_Params *) passed is null!\n");
        return -2;
    }
    // The kernel's defaults land in a local wire record, and the caller's structure is rewritten
    // only after success, so a failure leaves it untouched. Name, addresses and gate are not
    // copied from the record; they keep the values of an empty RingIO_Params.
    coreipc::RingIOParamsWire w{};
    const int32_t st = ipcmod::fetch(gRingIO, "RingIO_Params_init", coreipc::kNrParamsInit, RingIOCmd{}, 0, &w, sizeof w);
    if (st < 0)
        return st;
    *params = RingIO_Params{};
    params->ctrlRegionId = w.ctrlRegionId;
    params->dataRegionId = w.dataRegionId;
    params->attrRegionId = w.attrRegionId;
    params->dataSharedAddrSize = w.dataSharedAddrSize;
    params->attrSharedAddrSize = w.attrSharedAddrSize;
    params->footBufSize = w.footBufSize;
    params->remoteProcId = w.remoteProcId;
    params->interfaceType = w.interfaceType;
    return st;
}

int32_t RingIOShm_Params_init(RingIOShm_Params* params)
{
    if (!params) {
        IPC_ASSERT(params != NULL);
        IPC_FAILURE("RingIOShm_Params_init", -2, "Argument of type (RingIOShm_Params *) passed is null!\n");
        return -2;
    }
    coreipc::LowArg arg(params, sizeof *params, false, true);
    coreipc::RingIOShmCmd rec{arg.addr(), 0};
    const int32_t st = RingIOShmDrv_ioctl(coreipc::ringShmCmd(coreipc::kNrParamsInit), &rec);
    if (st < 0)
        IPC_FAILURE("RingIOShm_Params_init", st, kIoctlFail);
    return st;
}

// Returns the total from word 1 and, if details is given, the three parts from words 2 to 4. The
// result 0 covers null params, an argument buffer that could not be set up and a kernel failure;
// details is not written in these cases.
uint32_t RingIO_sharedMemReq(const RingIO_Params* params, RingIO_sharedMemReqDetails* details)
{
    if (!params)
        return 0;
    coreipc::RingIOParamsWire w = toWire(*params, 0);
    coreipc::LowArg arg(&w, sizeof w);
    RingIOCmd rec{};
    rec.args[0] = arg.addr();
    if (!arg.ok() || request("RingIO_sharedMemReq", coreipc::kRgSharedMemReq, &rec) < 0)
        return 0;
    if (details)
        *details = RingIO_sharedMemReqDetails{rec.args[2], rec.args[3], rec.args[4]};
    return rec.args[1];
}

RingIO_Handle RingIO_create(const RingIO_Params* params)
{
    const char* const func = "RingIO_create";
    if (!up(func, kNotInit))
        return nullptr;
    if (!params) {
        IPC_ASSERT(params != NULL);
        IPC_FAILURE(func, -2, "Invalid NULL params pointer specified!\n");
        return nullptr;
    }
    // Addresses given must lie in a shared region.
    for (void* a : {params->ctrlSharedAddr, params->dataSharedAddr, params->attrSharedAddr})
        if (a && srptrOf(a) == SharedRegion_INVALIDSRPTR) {
            IPC_FAILURE(func, -2, "Address is not in a shared region!\n");
            return nullptr;
        }
    // The length counts the terminator: the name "ring" gives 5. An instance without a name sends
    // length 0 and address 0.
    const uint32_t nameLen = params->name ? String_len(params->name) + 1 : 0;
    coreipc::LowArg name(params->name, nameLen);
    coreipc::RingIOParamsWire w = toWire(*params, params->name ? name.addr() : 0);
    // Both LowArg objects have to outlive the send below, because the record holds the address of
    // this one and the wire parameters hold the address of the name.
    coreipc::LowArg arg(&w, sizeof w);
    if (!name.ok() || !arg.ok())
        return nullptr;
    RingIOCmd rec{};
    rec.args[0] = arg.addr();
    rec.args[1] = nameLen;
    rec.args[3] = w.gate;
    rec.args[6] = w.ctrlSharedAddr;
    rec.args[7] = w.dataSharedAddr;
    rec.args[8] = w.attrSharedAddr;
    const int32_t st = send(coreipc::kNrCreate, &rec);
    if (st < 0) {
        IPC_FAILURE(func, st, kIoctlFail);
        return nullptr;
    }
    // Success without an object in word 2 still counts as a failed create, as there would be
    // nothing for a handle to refer to.
    if (rec.args[2] == 0)
        return nullptr;
    RingIO_Handle h = newHandle();
    if (!h) {
        IPC_FAILURE(func, -3, "Memory allocation failed for handle!\n");
        // No handle exists yet that RingIO_delete could take, so the new kernel object is deleted
        // directly by its word.
        RingIOCmd del{};
        del.args[0] = rec.args[2];
        send(coreipc::kNrDelete, &del);
        return nullptr;
    }
    // Data and notification calls use knlObject, while RingIO_delete passes knlObjectCopy to the
    // kernel. Both must be set to the same object here.
    h->knlObject = h->knlObjectCopy = rec.args[2];
    h->openMode = kAllOnes;
    // Decides how the handle may be ended: RingIO_delete accepts only handles with this mark, and
    // RingIO_close refuses them with -18.
    h->createdHere = 1;
    GateMP_openByAddr(SharedRegion_getPtr(rec.args[5]), &h->gate);
    // The manager is attached with the gate opened just above, so the two steps cannot be swapped.
    // Word 4 locates the manager's shared memory, word 5 the gate's.
    h->cliNotifyMgrHandle = attachNotifyMgr(params->name, rec.args[4], h->gate, true);
    if (!h->cliNotifyMgrHandle) {
        IPC_FAILURE("_RingIO_create", -1, "Failed to create ClientNotifyMgr instance.\n");
        RingIO_delete(&h);
        return nullptr;
    }
    return h;
}

int32_t RingIO_open(const char* name, const RingIO_openParams* params, const uint16_t* procIds, RingIO_Handle* handlePtr)
{
    const char* const func = "RingIO_open";
    if (!up(func, kInvalidState))
        return -7;
    if (!handlePtr || !name || !params) {
        IPC_ASSERT_T(false, "((handlePtr != NULL) && (name != NULL) && (params != NULL))");
        IPC_FAILURE(func, -2, "Invalid NULL argument specified!\n");
        return -2;
    }
    // The list ends at MultiProc_INVALIDID or after MultiProc_MAXPROCESSORS entries, whichever
    // comes first. For {2, 0, MultiProc_INVALIDID} the count is 2 and four bytes are passed; a
    // null or empty list sends address 0.
    uint32_t count = 0;
    if (procIds)
        while (count < MultiProc_MAXPROCESSORS && procIds[count] != MultiProc_INVALIDID)
            ++count;
    const uint32_t nameLen = String_len(name) + 1;
    coreipc::LowArg n(name, nameLen);
    coreipc::LowArg op(params, sizeof *params);
    coreipc::LowArg ids(procIds, count * sizeof(uint16_t));
    if (!n.ok() || !op.ok() || !ids.ok())
        return -3;
    RingIOCmd rec{};
    rec.args[1] = op.addr();
    rec.args[2] = nameLen;
    rec.args[3] = n.addr();
    rec.args[4] = count ? ids.addr() : 0;
    const int32_t st = send(coreipc::kNrOpen, &rec);
    if (st < 0) {
        // The code -5 goes back to the caller without a log entry; other failures are logged. In
        // both cases *handlePtr is left as it was.
        if (st != -5)
            IPC_FAILURE(func, st, kIoctlFail);
        return st;
    }
    // The replies differ in layout: open by name returns the manager in word 6 and the gate in
    // word 7, open by address in words 2 and 3. A wrong index would open the gate on the wrong
    // shared memory.
    return finishOpen(func, rec, 6, 7, name, params, "Failed to open the Gate!\n", false, handlePtr);
}

int32_t RingIO_openByAddr(void* ctrlSharedAddr, const RingIO_openParams* params, RingIO_Handle* handlePtr)
{
    const char* const func = "RingIO_openByAddr";
    if (!up(func, kInvalidState))
        return -7;
    if (!handlePtr || !params) {
        IPC_FAILURE(func, -2, "Invalid NULL argument specified!\n");
        return -2;
    }
    coreipc::LowArg op(params, sizeof *params);
    if (!op.ok())
        return -3;
    RingIOCmd rec{};
    rec.args[1] = op.addr();
    rec.args[4] = srptrOf(ctrlSharedAddr);
    const int32_t st = send(coreipc::kRgOpenByAddr, &rec);
    // Only a failure that left word 0 empty can end here. If the kernel failed but returned an
    // object, a handle is still built around it so that the normal close path can give it back.
    if (st < 0 && rec.args[0] == 0) {
        IPC_FAILURE(func, st, kIoctlFail);
        return st;
    }
    const int32_t fin = finishOpen(func, rec, 2, 3, nullptr, params, "Failed to open the gate peterson !\n", true, handlePtr);
    if (st < 0) {
        // The kernel failed yet handed out a handle: it goes again.
        IPC_FAILURE(func, st, kIoctlFail);
        if (*handlePtr)
            RingIO_close(handlePtr);
        return st;
    }
    return fin;
}

int32_t RingIO_close(RingIO_Handle* handlePtr)
{
    const char* const func = "RingIO_close";
    if (!up(func, kNotInit))
        return -7;
    if (!handlePtr) {
        IPC_FAILURE(func, -2, "Pointer to RingIO Handle passed is null!\n");
        return -2;
    }
    if (!*handlePtr) {
        IPC_FAILURE(func, -2, "RingIO Handle passed is null!\n");
        return -2;
    }
    RingIO_Handle h = *handlePtr;
    // A handle from RingIO_create stands for the instance itself and has to go through
    // RingIO_delete; this one only ends an open.
    if (h->createdHere) {
        IPC_FAILURE(func, -18, "Handle passed is not a valid handle!\n");
        return -18;
    }
    if (h->notifyRegistered)
        RingIO_unregisterNotifier(h);  // no callback with a handle that is gone
    if (h->gate)
        GateMP_close(&h->gate);
    if (h->cliNotifyMgrHandle)
        ClientNotifyMgr_delete(&h->cliNotifyMgrHandle);
    RingIOCmd rec{};
    rec.args[0] = h->knlObject;
    const int32_t st = request(func, coreipc::kNrClose, &rec);
    // The handle goes away even when the kernel refused the close. The status only informs the
    // caller; the call cannot be repeated, since *handlePtr is null afterwards.
    Memory_free(nullptr, h, sizeof *h);
    *handlePtr = nullptr;
    return st;
}

int32_t RingIO_delete(RingIO_Handle* handlePtr)
{
    const char* const func = "RingIO_delete";
    if (!up(func, kInvalidState))
        return -7;
    if (!handlePtr) {
        IPC_FAILURE(func, -2, "handlePtr pointer passed is NULL!\n");
        return -2;
    }
    if (!*handlePtr) {
        IPC_FAILURE(func, -2, "*handlePtr passed is NULL!\n");
        return -2;
    }
    RingIO_Handle h = *handlePtr;
    // Counterpart of the check in RingIO_close: a handle that was merely opened must not remove
    // the instance for its other users.
    if (!h->createdHere) {
        IPC_FAILURE(func, -18, "*handlePtr passed is not a valid handle!\n");
        return -18;
    }
    // Has to come while the manager still exists, because unregistering goes through
    // cliNotifyMgrHandle, which is deleted next.
    if (h->notifyRegistered)
        RingIO_unregisterNotifier(h);
    if (h->cliNotifyMgrHandle)
        ClientNotifyMgr_delete(&h->cliNotifyMgrHandle);
    if (h->gate)
        GateMP_close(&h->gate);
    RingIOCmd rec{};
    rec.args[0] = h->knlObjectCopy;
    send(coreipc::kNrDelete, &rec);
    Memory_free(nullptr, h, sizeof *h);
    *handlePtr = nullptr;
    return 0;
}

int32_t RingIO_acquire(RingIO_Handle handle, void** pData, uint32_t* pSize)
{
    const char* const func = "RingIO_acquire";
    if (!up(func, kNotInit))
        return -7;
    if (!handle || !pData || !pSize) {
        IPC_FAILURE(func, -2, "Invalid NULL argument specified!\n");
        return -2;
    }
    coreipc::LowArg size(pSize, sizeof *pSize);
    if (!size.ok())
        return -3;
    RingIOCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[2] = size.addr();
    const int32_t st = send(coreipc::kRgAcquire, &rec);
    // These two negative codes still come with a data address. The function goes on, translates
    // the physical address in word 1 to a virtual one, stores it in *pData and returns the code,
    // so a caller must not take a negative result to mean that *pData is unset.
    if (st < 0 && st != RingIO_E_NOTCONTIGUOUSDATA && st != RingIO_E_BUFWRAP) {
        IPC_FAILURE(func, st, kIoctlFail);
        return st;
    }
    *pData = reinterpret_cast<void*>(Memory_translate(coreipc::fromU32(rec.args[1]), Memory_XltFlags_Phys2Virt));
    return st;
}

namespace {

// Common path of calls that only need the kernel object and up to five more words; words not given
// are sent as 0. It refuses silently with -7 or -2, so a function that wants a log entry has to
// check or report itself, as RingIO_setNotifyType does.
int32_t simple(uint32_t nr, RingIO_Handle handle, uint32_t w1 = 0, uint32_t w2 = 0, uint32_t w3 = 0, uint32_t w4 = 0,
               uint32_t w5 = 0)
{
    if (!up(nullptr, nullptr))
        return -7;
    if (!handle)
        return -2;
    RingIOCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[1] = w1;
    rec.args[2] = w2;
    rec.args[3] = w3;
    rec.args[4] = w4;
    rec.args[5] = w5;
    return send(nr, &rec);
}

}  // namespace

int32_t RingIO_release(RingIO_Handle handle, uint32_t size) { return simple(coreipc::kRgRelease, handle, size); }
int32_t RingIO_cancel(RingIO_Handle handle) { return simple(coreipc::kRgCancel, handle); }
int32_t RingIO_setWaterMark(RingIO_Handle handle, uint32_t watermark) { return simple(coreipc::kRgSetWaterMark, handle, watermark); }

int32_t RingIO_setNotifyType(RingIO_Handle handle, uint32_t notifyType)
{
    if (!up("RingIO_setNotifyType", kNotInit))
        return -7;
    const int32_t st = simple(coreipc::kRgSetNotifyType, handle, notifyType);
    if (st < 0)
        IPC_FAILURE("RingIO_setNotifyType", st, kIoctlFail);
    return st;
}

int32_t RingIO_flush(RingIO_Handle handle, bool hardFlush, uint16_t* type, uint32_t* param, uint32_t* bytesFlushed)
{
    // The buffers are set up before simple() checks module and handle, and they must live until it
    // returns. An output the caller does not want is sent as address 0.
    coreipc::LowArg t(type, sizeof(uint16_t)), p(param, sizeof(uint32_t)), b(bytesFlushed, sizeof(uint32_t));
    if (!t.ok() || !p.ok() || !b.ok())
        return -3;
    return simple(coreipc::kRgFlush, handle, hardFlush ? 1 : 0, type ? t.addr() : 0, param ? p.addr() : 0,
                  bytesFlushed ? b.addr() : 0);
}

int32_t RingIO_getvAttribute(RingIO_Handle handle, uint16_t* type, uint32_t* param, void* vptr, uint32_t* pSize)
{
    // The room for the attribute data is taken from *pSize before the request. With vptr set and
    // *pSize at 64 the buffer covers 64 bytes; if either pointer is null it covers none, which is
    // how RingIO_getAttribute calls this.
    const uint32_t room = pSize && vptr ? *pSize : 0;
    coreipc::LowArg t(type, sizeof(uint16_t)), p(param, sizeof(uint32_t)), d(vptr, room), s(pSize, sizeof(uint32_t));
    if (!t.ok() || !p.ok() || !d.ok() || !s.ok())
        return -3;
    return simple(coreipc::kRgGetAttribute, handle, type ? t.addr() : 0, param ? p.addr() : 0, vptr ? d.addr() : 0,
                  pSize ? s.addr() : 0);
}

int32_t RingIO_setvAttribute(RingIO_Handle handle, uint16_t type, uint32_t param, void* pData, uint32_t size, bool sendNotification)
{
    // A null pData gives an empty buffer and address 0, whatever size says, so no bytes are read
    // from a null pointer. The size word itself is sent unchanged.
    coreipc::LowArg d(pData, pData ? size : 0);
    if (!d.ok())
        return -3;
    return simple(coreipc::kRgSetAttribute, handle, type, param, pData ? d.addr() : 0, size, sendNotification ? 1 : 0);
}

int32_t RingIO_getAttribute(RingIO_Handle handle, uint16_t* type, uint32_t* param)
{
    return RingIO_getvAttribute(handle, type, param, nullptr, nullptr);
}

int32_t RingIO_setAttribute(RingIO_Handle handle, uint16_t type, uint32_t param, bool sendNotification)
{
    return RingIO_setvAttribute(handle, type, param, nullptr, 0, sendNotification);
}

uint32_t RingIO_getValidSize(RingIO_Handle handle) { return value(coreipc::kRgGetValidSize, handle); }
uint32_t RingIO_getEmptySize(RingIO_Handle handle) { return value(coreipc::kRgGetEmptySize, handle); }
uint32_t RingIO_getValidAttrSize(RingIO_Handle handle) { return value(coreipc::kRgGetValidAttrSize, handle); }
uint32_t RingIO_getEmptyAttrSize(RingIO_Handle handle) { return value(coreipc::kRgGetEmptyAttrSize, handle); }
uint32_t RingIO_getAcquiredOffset(RingIO_Handle handle) { return value(coreipc::kRgGetAcquiredOffset, handle); }
uint32_t RingIO_getAcquiredSize(RingIO_Handle handle) { return value(coreipc::kRgGetAcquiredSize, handle); }
uint32_t RingIO_getWaterMark(RingIO_Handle handle) { return value(coreipc::kRgGetWaterMark, handle); }

int32_t RingIO_registerNotifier(RingIO_Handle handle, uint32_t notifyType, uint32_t watermark, RingIO_NotifyFxn notifyFunc,
                                void* cbContext)
{
    const char* const func = "RingIO_registerNotifier";
    if (!up(func, kNotInit))
        return -7;
    if (!handle) {
        IPC_FAILURE(func, -2, "Invalid NULL handle specified!\n");
        return -2;
    }
    // A handle has room for one client id, so a second registration is refused until
    // RingIO_unregisterNotifier has cleared the mark.
    if (handle->notifyRegistered) {
        IPC_FAILURE(func, -1, "A notifier function had already been registered.\n");
        IPC_FAILURE(func, -1, "ClientNotifyMgr_registerClient failed.!\n");
        return -1;
    }
    uint32_t id = kAllOnes;
    // The manager has to come first: it assigns the id that the kernel request below passes on.
    int32_t st = notifyclient::registerClient(handle->cliNotifyMgrHandle, handle, notifyType, notifyFunc, cbContext, watermark, &id);
    if (st < 0) {
        IPC_FAILURE(func, st, "ClientNotifyMgr_registerClient failed.!\n");
        return st;
    }
    handle->notifyRegistered = 1;
    handle->notifyId = static_cast<uint16_t>(id);
    // The mark is set before this request. If the kernel refuses, the client stays registered with
    // the manager, and RingIO_unregisterNotifier, or closing the handle, can still remove it.
    st = simple(coreipc::kRgRegisterNotifier, handle, handle->notifyId, notifyType, watermark);
    if (st < 0)
        IPC_FAILURE(func, st, kIoctlFail);
    return st;
}

int32_t RingIO_unregisterNotifier(RingIO_Handle handle)
{
    const char* const func = "RingIO_unregisterNotifier";
    if (!up(func, kNotInit))
        return -7;
    if (!handle) {
        IPC_FAILURE(func, -2, "Invalid NULL handle specified!\n");
        return -2;
    }
    // A failure here leaves mark and id in place, so the call can be made again. Only after
    // success are both reset and the kernel told, with 0xFFFF in place of an id.
    int32_t st = ClientNotifyMgr_unregisterClient(handle->cliNotifyMgrHandle, handle->notifyId);
    if (st < 0) {
        IPC_FAILURE(func, st, "ClientNotifyMgr_unregisterClient failed.!\n");
        return st;
    }
    handle->notifyRegistered = 0;
    handle->notifyId = 0xFFFF;
    st = simple(coreipc::kRgUnregisterNotifier, handle, 0xFFFF);
    if (st < 0)
        IPC_FAILURE(func, st, kIoctlFail);
    return st;
}

int32_t RingIO_sendNotify(RingIO_Handle handle, uint16_t msg)
{
    if (!up(nullptr, nullptr))
        return -7;
    if (!handle)
        return -2;
    // Goes straight to the manager instead of the RingIO driver. The handle's own client id is
    // passed along, or -1 when it has no registered notifier.
    return ClientNotifyMgr_sendForceNotificationMulti(handle->cliNotifyMgrHandle,
                                                      handle->notifyRegistered ? handle->notifyId : -1, msg);
}
