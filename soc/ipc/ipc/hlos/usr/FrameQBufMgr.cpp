/*
 * Gives a process handles on frame pools that live behind a kernel driver, sending each request as
 * a small record of arguments. Frames cross that boundary as physical addresses: allocation makes
 * the header and its buffer fields local, and freeing turns them back. A handle also owns a gate
 * and a notification manager, attached after create or open and released on delete. Finished
 * handles sit in the list in gBm under its lock, and set-up has to come before creating handles or
 * exchanging frames. The cache calls at the end rely on flags in the handle and send no driver
 * request.
 */
#include "FrameAddr.h"
#include "FrameModule.h"
#include "NotifyClient.h"
#include "ipc/abi_addr.h"
#include "ipc/Drv.h"
#include "ipc/MultiProc.h"
#include "ipc/NameServer.h"
#include "ipc/Osal.h"
#include "ipc/SharedRegion.h"

#include <cstring>
#include <vector>

namespace frameaddr {

// Maps a physical header into this process and, when buffers is set, rewrites its buffer fields in
// place. Running that rewrite twice on one frame would take a local address for a physical one, so
// it belongs right after the kernel hands a frame over, as in alloc and allocv. A header that does
// not translate comes back null.
FrameQ_Frame toLocal(uint32_t phys, bool buffers)
{
    auto* f = reinterpret_cast<FrameQ_Frame>(Memory_translate(coreipc::fromU32(phys), Memory_XltFlags_Phys2Virt));
    if (!f || !buffers)
        return f;
    // The count is read from the frame itself, so the second condition keeps a value above
    // FrameQBufMgr_MAX_FRAMEBUFS from carrying the index past the limit.
    for (uint32_t i = 0; i < f->numFrameBuffers && i < FrameQBufMgr_MAX_FRAMEBUFS; ++i) {
        const uintptr_t v = Memory_translate(coreipc::fromU32(f->frameBufInfo[i].frmBuffer), Memory_XltFlags_Phys2Virt);
        uint32_t local = 0;
        // The field holds 32 bits, so a mapping that toU32 cannot express is treated like a
        // missing one. That buffer keeps its physical address and the remaining ones are still
        // converted.
        if (!v || !coreipc::toU32(reinterpret_cast<void*>(v), &local)) {
            IPC_ASSERT_T(false, "(virtPtr != NULL)");
            continue;
        }
        f->frameBufInfo[i].frmBuffer = local;
    }
    return f;
}

// Turns a frame's buffer fields physical and returns the header's physical address through phys.
// The work runs in two passes: everything is translated into bufs first, and the frame is written
// once nothing can fail any more. A false result therefore leaves both the frame and *phys
// unchanged, which freev depends on when it rolls back.
bool toPhys(FrameQ_Frame frame, uint32_t* phys)
{
    uint32_t bufs[FrameQBufMgr_MAX_FRAMEBUFS] = {};
    const uint32_t n = frame->numFrameBuffers < FrameQBufMgr_MAX_FRAMEBUFS ? frame->numFrameBuffers : FrameQBufMgr_MAX_FRAMEBUFS;
    for (uint32_t i = 0; i < n; ++i) {
        const uintptr_t p = Memory_translate(coreipc::fromU32(frame->frameBufInfo[i].frmBuffer), Memory_XltFlags_Virt2Phys);
        // Physical addresses travel to the kernel in 32-bit words. 0xFFFFFFFF still fits, while
        // 0x100000000 would be cut to 0 and is refused here.
        if (!p || p > 0xFFFFFFFFu) {
            IPC_ASSERT_T(false, "(phyPtr != NULL)");
            return false;
        }
        bufs[i] = static_cast<uint32_t>(p);
    }
    const uintptr_t hp = Memory_translate(frame, Memory_XltFlags_Virt2Phys);
    if (!hp || hp > 0xFFFFFFFFu) {
        IPC_ASSERT_T(false, "(phyPtr != NULL)");
        return false;
    }
    for (uint32_t i = 0; i < n; ++i)
        frame->frameBufInfo[i].frmBuffer = bufs[i];
    *phys = static_cast<uint32_t>(hp);
    return true;
}

// Undoes the buffer half of toPhys when a frame could not be given away, so that the caller can go
// on using it. A buffer that does not map back into 32-bit reach is passed over without a report
// and keeps its physical address.
void buffersToLocal(FrameQ_Frame frame)
{
    for (uint32_t i = 0; i < frame->numFrameBuffers && i < FrameQBufMgr_MAX_FRAMEBUFS; ++i) {
        const uintptr_t v = Memory_translate(coreipc::fromU32(frame->frameBufInfo[i].frmBuffer), Memory_XltFlags_Phys2Virt);
        uint32_t local;
        if (v && coreipc::toU32(reinterpret_cast<void*>(v), &local))
            frame->frameBufInfo[i].frmBuffer = local;
    }
}

}  // namespace frameaddr

namespace {

using coreipc::FrameQBufMgrCmd;
using framemod::kCreated;
using framemod::kOpened;
using ipcmod::srptrOf;

// The module state for this process, shared by every entry point that talks to the driver. It
// carries the driver's open, close and ioctl functions, plus the instance list and listLock, which
// getHandle searches and which open and delete update through framemod.
framemod::InstanceModule gBm{
    {"FrameQBufMgr", 8, 0, FrameQBufMgrDrv_open, FrameQBufMgrDrv_close, FrameQBufMgrDrv_ioctl, -15, 0, {}, __FILE__, -6},
    "FrameQBufMgr", "(FrameQBufMgr_module->listLock != NULL)", {}, nullptr, nullptr};

const char* const kNotInit = "Module was not initialized!\n";
const char* const kInvalidState = "Modules is invalidstate!\n";

int32_t send(uint32_t nr, FrameQBufMgrCmd* rec) { return ipcmod::send(gBm.drv, nr, rec); }
int32_t request(const char* func, uint32_t nr, FrameQBufMgrCmd* rec) { return ipcmod::request(gBm.drv, func, nr, rec); }
// The text changes just the logged message. Create, open, delete and the defaults use
// kInvalidState, while check and getHandle take the default.
bool up(const char* func, const char* text = kNotInit) { return framemod::up(gBm, func, text); }

// -15 before set-up, -2 for a null handle, else 0.
int32_t check(const char* func, FrameQBufMgr_Handle handle)
{
    if (!up(func))
        return -15;
    if (!handle) {
        IPC_ASSERT(handle != NULL);
        IPC_FAILURE(func, -2, "handle passed is NULL!\n");
        return -2;
    }
    return 0;
}

// The gate and notification manager of a handle, from the kernel's answer.
int32_t attach(FrameQBufMgr_Handle h, const char* name, uint32_t cnmSrptr, uint32_t gateSrptr)
{
    void* cnm = SharedRegion_getPtr(cnmSrptr);
    h->cliNotifyMgrCacheFlag = notifyclient::cacheFlagOf(cnm);
    if (GateMP_openByAddr(SharedRegion_getPtr(gateSrptr), &h->gate) < 0)
        return -1;
    ClientNotifyMgr_Params cp = notifyclient::attachParams(name, cnm, h->gate, h->cliNotifyMgrCacheFlag);
    h->cliNotifyMgrHandle = ClientNotifyMgr_create(&cp);
    return h->cliNotifyMgrHandle ? 0 : -1;
}

// Frees a handle that never reached the instance list. Each part is tested because attach can stop
// after the gate or before it, and the manager is closed before the gate it was created with.
void releaseHandle(FrameQBufMgr_Handle h)
{
    if (h->cliNotifyMgrHandle)
        ClientNotifyMgr_close(&h->cliNotifyMgrHandle);
    if (h->gate)
        GateMP_close(&h->gate);
    Memory_free(nullptr, h, sizeof *h);
}

// Builds the form of the parameters that the kernel reads. Process pointers mean nothing there, so
// shared addresses become shared region pointers, the gate becomes its kernel handle (0 when there
// is none), and the name becomes the address passed in as nameAddr. That address must stay valid
// until the request has finished.
coreipc::FrameQBufMgrShMemParamsWire toWire(const FrameQBufMgr_ShMem_Params& p, uint32_t nameAddr)
{
    coreipc::FrameQBufMgrShMemParamsWire w{};
    framemod::copyCommonParams(p, w);
    w.name = nameAddr;
    w.reserved0 = p.reserved0;
    w.gate = p.gate ? GateMP_getKnlHandle(p.gate) : 0;
    w.sharedAddr = srptrOf(p.sharedAddr);
    w.numFreeFramePools = p.numFreeFramePools;
    w.bufInterfaceType = p.bufInterfaceType;
    w.sharedAddrHdrBuf = srptrOf(p.sharedAddrHdrBuf);
    w.sharedAddrHdrBufSize = p.sharedAddrHdrBufSize;
    w.hdrBufRegionId = p.hdrBufRegionId;
    w.sharedAddrFrmBuf = srptrOf(p.sharedAddrFrmBuf);
    w.sharedAddrFrmBufSize = p.sharedAddrFrmBufSize;
    w.frmBufRegionId = p.frmBufRegionId;
    // The copy length comes from the wire arrays, so the arrays in the public structure must be at
    // least as large. Changing a dimension on one side means changing the other.
    std::memcpy(w.numFreeFramesPerPool, p.numFreeFramesPerPool, sizeof w.numFreeFramesPerPool);
    std::memcpy(w.numFrameBufsPerFrame, p.numFrameBufsPerFrame, sizeof w.numFrameBufsPerFrame);
    std::memcpy(w.frameHeaderBufSize, p.frameHeaderBufSize, sizeof w.frameHeaderBufSize);
    std::memcpy(w.frameBufSize, p.frameBufSize, sizeof w.frameBufSize);
    return w;
}

// Shared by both init functions, which differ in request number and in whether a kernel object is
// named. When fetchDefaults reports false the function returns at once and the assignments below
// do not run. The gate and the shared addresses are not copied here, since the wire form holds no
// usable process pointers for them.
void paramsDefaults(const char* func, uint32_t nr, uint32_t knl, FrameQBufMgr_ShMem_Params* params)
{
    coreipc::FrameQBufMgrShMemParamsWire w{};
    if (!framemod::fetchDefaults<FrameQBufMgrCmd>(gBm, func, nr, knl, params, "Argument of type (FrameQBufMgr_Params *) passed is null!\n",
                                                  kInvalidState, &w))
        return;
    FrameQBufMgr_ShMem_Params& p = *params;
    p.numFreeFramePools = w.numFreeFramePools;
    p.bufInterfaceType = w.bufInterfaceType;
    p.sharedAddrHdrBufSize = w.sharedAddrHdrBufSize;
    p.hdrBufRegionId = w.hdrBufRegionId;
    p.sharedAddrFrmBufSize = w.sharedAddrFrmBufSize;
    p.frmBufRegionId = w.frmBufRegionId;
    std::memcpy(p.numFreeFramesPerPool, w.numFreeFramesPerPool, sizeof p.numFreeFramesPerPool);
    std::memcpy(p.numFrameBufsPerFrame, w.numFrameBufsPerFrame, sizeof p.numFrameBufsPerFrame);
    std::memcpy(p.frameHeaderBufSize, w.frameHeaderBufSize, sizeof p.frameHeaderBufSize);
    std::memcpy(p.frameBufSize, w.frameBufSize, sizeof p.frameBufSize);
}

// The create request: the parameters with the addresses as the kernel takes them.
int32_t createInKernel(const char* func, const FrameQBufMgr_ShMem_Params& p, FrameQBufMgrCmd* rec)
{
    // The length counts the terminator, so "pool" gives 5, and a missing name gives 0 with a zero
    // address.
    const uint32_t nameLen = p.name ? String_len(p.name) + 1 : 0;
    coreipc::LowArg name(p.name, nameLen);
    coreipc::FrameQBufMgrShMemParamsWire w = toWire(p, p.name ? name.addr() : 0);
    // Both LowArg objects have to outlive the request, because the record carries only their
    // addresses. The name's address goes in twice, inside the wire structure and in args[3]. If
    // either copy could not be placed in 32-bit reach, -6 is returned and the kernel is not
    // called.
    coreipc::LowArg copy(&w, sizeof w);
    rec->args[2] = copy.addr();
    rec->args[3] = p.name ? name.addr() : 0;
    rec->args[4] = nameLen;
    return name.ok() && copy.ok() ? request(func, coreipc::kNrCreate, rec) : -6;
}

}  // namespace

int32_t FrameQBufMgr_getConfig(FrameQBufMgr_Config* cfg)
{
    return ipcmod::getConfig(gBm.drv, cfg, sizeof *cfg, "Argument of type (FrameQBufMgr_Config *) passed is null!\n");
}

int32_t FrameQBufMgr_setup(const FrameQBufMgr_Config* cfg)
{
    return framemod::setup(gBm, cfg, sizeof *cfg, "FrameQBufMgr module has been already setup in this process.\n    RefCount: [%d]\n\n");
}

int32_t FrameQBufMgr_destroy()
{
    return framemod::destroy(gBm, "FrameQBufMgr module has been already destroyed in this process.\n    RefCount: [%d]\n\n",
                             "FrameQBufMgr module has been already setup in this process.\n    RefCount: [%d]\n\n");
}

void FrameQBufMgr_Params_init(FrameQBufMgr_Handle handle, FrameQBufMgr_Params* params)
{
    paramsDefaults("FrameQBufMgr_Params_init", coreipc::kNrParamsInit, handle ? handle->knlObject : 0, params);
}

void FrameQBufMgr_ShMem_Params_init(FrameQBufMgr_ShMem_Params* params)
{
    paramsDefaults("FrameQBufMgr_ShMem_Params_init", coreipc::kFbShMemParamsInit, 0, params);
}

// Makes the local handle first and then carries one status through the checks, the kernel request
// and the attachment, so that every outcome after allocation ends in finishCreate. Each step runs
// only while st is 0. A positive answer from the request would therefore skip the step that fills
// in the handle.
FrameQBufMgr_Handle FrameQBufMgr_create(const FrameQBufMgr_ShMem_Params* params)
{
    const char* const func = "FrameQBufMgr_create";
    if (!params) {
        IPC_ASSERT(params != NULL);
        IPC_FAILURE(func, -2, "params passed is NULL!\n");
        return nullptr;
    }
    if (!up(func, kInvalidState))
        return nullptr;
    auto* h = static_cast<FrameQBufMgr_Handle>(framemod::newHandle(gBm, func, sizeof(FrameQBufMgr_Object)));
    if (!h)
        return nullptr;
    int32_t st = framemod::nameFree(gBm, func, params->name, 32);
    if (st == 0 && params->interfaceType != 0) {
        IPC_FAILURE(func, -18, "invalid interface type!\n");
        st = -18;
    }
    // Both interface types must be 0, and each has its own error code: -18 for the general type
    // and -25 for the buffer type.
    if (st == 0 && params->bufInterfaceType != 0) {
        IPC_FAILURE(func, -25, "Invalid interface type specified!\n");
        st = -25;
    }
    FrameQBufMgrCmd rec{};
    if (st == 0)
        st = createInKernel(func, *params, &rec);
    if (st == 0) {
        h->objType = kCreated;
        // The kernel answers in the same record: args[0] is its object, args[7] the instance id,
        // and args[5] and args[6] locate the notification manager and the gate. Open uses other
        // slots for the last three, so the two cannot share this code unchanged.
        h->knlObject = rec.args[0];
        h->instId = rec.args[7];
        h->notifyId = 0xFFFFFFFFu;
        if (attach(h, params->name, rec.args[5], rec.args[6]) < 0) {
            IPC_ASSERT_T(false, "(NULL != cliMgrHandle)");
            IPC_FAILURE(func, -8, "Failed to create ClientNotifyMgr instance.\n");
            st = -8;
            // The kernel object already exists at this point, so it has to be dropped again. The
            // true argument marks it as created here rather than opened, the same distinction
            // delete makes from objType.
            framemod::dropInKernel<FrameQBufMgrCmd>(gBm, h->knlObject, true);
        }
    }
    if (st < 0) {
        // The parts go with the handle.
        if (h->cliNotifyMgrHandle)
            ClientNotifyMgr_close(&h->cliNotifyMgrHandle);
        if (h->gate)
            GateMP_close(&h->gate);
    }
    return framemod::finishCreate(gBm, func, h, st);
}

// Opens an existing instance by name or by shared address. Its properties are fetched and checked
// before a handle is allocated, so an unsupported instance costs nothing to reject. After that,
// each failure releases what the earlier steps obtained and sets *handlePtr to null.
int32_t FrameQBufMgr_open(FrameQBufMgr_Handle* handlePtr, const FrameQBufMgr_ShMem_OpenParams* op)
{
    const char* const func = "FrameQBufMgr_open";
    if (!up(func, kInvalidState))
        return -15;
    // A null op is passed on as a null name with a null address. Since op is dereferenced further
    // down, this relies on openArgs returning nonzero for that pair.
    if (int32_t st = framemod::openArgs(gBm, func, handlePtr, op ? op->name : nullptr, op ? op->sharedAddr : nullptr))
        return st;
    uint32_t info[8] = {};
    // The name wins when both are given, and the address is then dropped for the lookup as well as
    // for the request.
    void* sharedAddr = op->name ? nullptr : op->sharedAddr;
    if (int32_t st = framemod::instanceInfo(gBm, func, op->name, sharedAddr, info, sizeof info))
        return st;
    if (info[0] != 0) {
        IPC_FAILURE(func, -18, "Unsupported interface type.\n");
        return -18;
    }
    if (info[2] != 0) {
        IPC_FAILURE(func, -25, "Unsupported buf interface type.\n");
        return -25;
    }
    auto* h = static_cast<FrameQBufMgr_Handle>(framemod::newHandle(gBm, func, sizeof(FrameQBufMgr_Object)));
    if (!h)
        return -6;
    // Unlike in createInKernel, this length leaves out the terminator, so 1 is added at both uses:
    // "pool" gives 4 here and 5 in the record.
    const uint32_t nameLen = op->name ? String_len(op->name) : 0;
    coreipc::LowArg name(op->name, op->name ? nameLen + 1 : 0);
    coreipc::FrameQBufMgrOpenParamsWire w{op->name ? name.addr() : 0, op->word1, srptrOf(sharedAddr)};
    coreipc::LowArg copy(&w, sizeof w);
    FrameQBufMgrCmd rec{};
    rec.args[2] = copy.addr();
    rec.args[3] = op->name ? nameLen + 1 : 0;
    int32_t st = name.ok() && copy.ok() ? request(func, coreipc::kNrOpen, &rec) : -6;
    if (st < 0) {
        // No gate or manager has been attached yet, so freeing the memory is enough.
        Memory_free(nullptr, h, sizeof *h);
        *handlePtr = nullptr;
        return st;
    }
    h->objType = kOpened;
    h->knlObject = rec.args[0];
    h->instId = rec.args[6];
    h->notifyId = 0xFFFFFFFFu;
    // These slots are args[4] and args[5], one lower than in create. On failure the kernel object
    // goes first, because its handle is read from h, which releaseHandle then frees.
    if (attach(h, op->name, rec.args[4], rec.args[5]) < 0) {
        IPC_FAILURE(func, -9, "Failed to open the clientNotifyMgrinstance. !\n");
        framemod::dropInKernel<FrameQBufMgrCmd>(gBm, h->knlObject, false);
        releaseHandle(h);
        *handlePtr = nullptr;
        return -9;
    }
    *handlePtr = h;
    // The handle joins the list only once it is complete, so a search by getHandle cannot return
    // one whose gate or manager is still missing.
    framemod::listAdd(gBm, &h->elem);
    return 0;
}

// Ends both created and opened handles, with objType deciding how the kernel object is dropped.
// The handle is freed and *handlePtr cleared even when the kernel reports an error, so a negative
// status from that last step does not mean the call can be repeated.
int32_t FrameQBufMgr_delete(FrameQBufMgr_Handle* handlePtr)
{
    const char* const func = "FrameQBufMgr_delete";
    if (!up(func, kInvalidState))
        return -15;
    if (!handlePtr || !*handlePtr) {
        IPC_FAILURE(func, -2, "*handlePtr passed is NULL!\n");
        return -2;
    }
    FrameQBufMgr_Handle h = *handlePtr;
    if (h->objType != kCreated && h->objType != kOpened) {
        IPC_FAILURE(func, -13, "Invalid Handle!\n");
        return -13;
    }
    // Leaving the list comes first, so that getHandle stops finding the handle before its parts
    // are taken away.
    framemod::listRemove(gBm, &h->elem);
    // This has to happen before releaseNotify, since unregistering goes through the notification
    // manager that is closed there.
    if (h->notifyRegistered)
        FrameQBufMgr_unregisterNotifier(h);
    const bool created = h->objType == kCreated;
    framemod::releaseNotify(gBm, func, created, &h->cliNotifyMgrHandle, &h->gate);
    const int32_t st = framemod::dropInKernel<FrameQBufMgrCmd>(gBm, h->knlObject, created);
    if (st < 0)
        IPC_FAILURE(func, st, ipcmod::kIoctlFail);
    Memory_free(nullptr, h, sizeof *h);
    *handlePtr = nullptr;
    return st;
}

// Adds only its own message for a null handle. What happens to the instance follows from objType,
// so closing a handle that came from create deletes the instance just as FrameQBufMgr_delete
// would.
int32_t FrameQBufMgr_close(FrameQBufMgr_Handle* handlePtr)
{
    if (!handlePtr || !*handlePtr) {
        IPC_FAILURE("FrameQBufMgr_close", -2, "*handlePtr passed is null!\n");
        return -2;
    }
    return FrameQBufMgr_delete(handlePtr);
}

uint32_t FrameQBufMgr_getId(FrameQBufMgr_Handle handle) { return handle ? handle->instId : 0xFFFFFFFFu; }
uint32_t FrameQBufMgr_getKnlHandle(FrameQBufMgr_Handle handle) { return handle ? handle->knlObject : 0; }

// Finds this process's handle in two steps: the kernel turns the instance id into its object, and
// the local list is searched for that object. An instance that exists but has no handle in this
// process gives null. No reference is counted, so the result is valid only until somebody deletes
// the handle.
FrameQBufMgr_Handle FrameQBufMgr_getHandle(uint32_t instId)
{
    if (!up("FrameQBufMgr_getHandle"))
        return nullptr;
    FrameQBufMgrCmd rec{};
    rec.args[1] = instId;
    if (send(coreipc::kFbGetHandle, &rec) < 0)
        return nullptr;
    FrameQBufMgr_Handle found = nullptr;
    const IArg key = GateMutex_enter(gBm.listLock);
    // Casting a list element straight to a handle works only while elem is the first member of
    // FrameQBufMgr_Object. The lock is held for the whole walk so that no element is unlinked
    // under it.
    for (List_Elem* e = List_next(&gBm.instList, nullptr); e; e = List_next(&gBm.instList, e))
        if (reinterpret_cast<FrameQBufMgr_Handle>(e)->knlObject == rec.args[0]) {
            found = reinterpret_cast<FrameQBufMgr_Handle>(e);
            break;
        }
    GateMutex_leave(gBm.listLock, key);
    return found;
}

// The kernel returns the header's physical address in args[1], and toLocal converts it together
// with its buffers. *framePtr is set to null when the request fails, but is left alone when the
// arguments are rejected.
int32_t FrameQBufMgr_alloc(FrameQBufMgr_Handle handle, FrameQ_Frame* framePtr)
{
    const char* const func = "FrameQBufMgr_alloc";
    if (int32_t st = check(func, handle))
        return st;
    if (!framePtr)
        return -2;
    FrameQBufMgrCmd rec{};
    rec.args[0] = handle->knlObject;
    const int32_t st = send(coreipc::kFbAlloc, &rec);
    *framePtr = st < 0 ? nullptr : frameaddr::toLocal(rec.args[1], true);
    return st;
}

// Takes one frame from each of the queues listed in freeQId, with *numFrames giving the length of
// both arrays. The count is only read: on success every slot is written, and after a failed
// request every slot is null.
int32_t FrameQBufMgr_allocv(FrameQBufMgr_Handle handle, FrameQ_Frame framePtr[], const uint32_t freeQId[], uint8_t* numFrames)
{
    const char* const func = "FrameQBufMgr_allocv";
    if (int32_t st = check(func, handle))
        return st;
    if (!framePtr || !freeQId || !numFrames)
        return -2;
    if (*numFrames == 0) {
        IPC_FAILURE(func, -2, "*numFrames passed is zero!\n");
        return -2;
    }
    if (*numFrames > FrameQ_MAX_FRAMESINVAPI) {
        IPC_ASSERT_T(false, "(*numFrames <= FrameQ_MAX_FRAMESINVAPI)");
        return -2;
    }
    const uint32_t n = *numFrames;
    std::vector<uint32_t> out(n), ids(freeQId, freeQId + n);
    // Entries are 32-bit addresses, so three frames need 12 bytes in each array.
    coreipc::LowArg o(out.data(), n * 4, false, true), i(ids.data(), n * 4);
    if (!o.ok() || !i.ok())
        return -6;
    FrameQBufMgrCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[1] = o.addr();
    rec.args[2] = n;
    rec.args[3] = i.addr();
    const int32_t st = send(coreipc::kFbAllocv, &rec);
    // The results are needed while o is still alive, so they are fetched from its reachable copy
    // by hand.
    if (st >= 0)
        std::memcpy(out.data(), o.ptr(), n * 4);
    for (uint32_t k = 0; k < n; ++k)
        framePtr[k] = st < 0 ? nullptr : frameaddr::toLocal(out[k], true);
    return st;
}

// Hands a frame back to the kernel. toPhys changes the frame in place, so after success the caller
// must not touch it: its buffer fields no longer hold local addresses. When the request fails they
// are converted back.
int32_t FrameQBufMgr_free(FrameQBufMgr_Handle handle, FrameQ_Frame frame)
{
    const char* const func = "FrameQBufMgr_free";
    if (int32_t st = check(func, handle))
        return st;
    if (!frame)
        return -2;
    uint32_t phys;
    if (!frameaddr::toPhys(frame, &phys))
        return -2;
    FrameQBufMgrCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[1] = phys;
    const int32_t st = send(coreipc::kFbFree, &rec);
    if (st < 0)
        frameaddr::buffersToLocal(frame);  // still the caller's
    return st;
}

int32_t FrameQBufMgr_freev(FrameQBufMgr_Handle handle, FrameQ_Frame framePtr[], uint32_t numFrames)
{
    const char* const func = "FrameQBufMgr_freev";
    if (int32_t st = check(func, handle))
        return st;
    if (numFrames == 0) {
        IPC_FAILURE(func, -2, "numFrames passed is zero!\n");
        return -2;
    }
    if (numFrames > FrameQ_MAX_FRAMESINVAPI) {
        IPC_ASSERT_T(false, "(numFrames <= FrameQ_MAX_FRAMESINVAPI)");
        return -2;
    }
    if (!framePtr)
        return -2;
    std::vector<uint32_t> phys(numFrames);
    for (uint32_t i = 0; i < numFrames; ++i)
        if (!framePtr[i] || !frameaddr::toPhys(framePtr[i], &phys[i])) {
            // Frame i itself needs no repair, because toPhys changes nothing when it fails. If the
            // third of five frames fails, the first two are made local again and the last two were
            // never touched.
            for (uint32_t j = 0; j < i; ++j)
                frameaddr::buffersToLocal(framePtr[j]);
            return -2;
        }
    coreipc::LowArg arr(phys.data(), numFrames * 4);
    if (!arr.ok())
        return -6;
    FrameQBufMgrCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[1] = arr.addr();
    rec.args[2] = numFrames;
    return send(coreipc::kFbFree, &rec);
}

// Asks the kernel for further headers for one frame. The source is sent without toPhys, so its
// buffer fields stay local and the caller keeps using it. For the same reason the new headers are
// mapped with buffers off, leaving their buffer fields as the kernel delivered them.
int32_t FrameQBufMgr_dup(FrameQBufMgr_Handle handle, FrameQ_Frame frame, FrameQ_Frame dupedFramePtr[], uint32_t numDupedFrames)
{
    const char* const func = "FrameQBufMgr_dup";
    if (int32_t st = check(func, handle))
        return st;
    if (!handle->knlObject) {
        IPC_FAILURE(func, -2, "handle->knlObject is null.!\n");
        return -2;
    }
    if (!frame || !dupedFramePtr || numDupedFrames == 0 || numDupedFrames > FrameQ_MAX_FRAMESINVAPI) {
        IPC_ASSERT_T(numDupedFrames <= FrameQ_MAX_FRAMESINVAPI, "(numDupedFrames <= FrameQ_MAX_FRAMESINVAPI)");
        return -2;
    }
    const uintptr_t phys = Memory_translate(frame, Memory_XltFlags_Virt2Phys);
    std::vector<uint32_t> out(numDupedFrames);
    coreipc::LowArg o(out.data(), numDupedFrames * 4, false, true);
    if (!o.ok() || !phys)
        return -2;
    FrameQBufMgrCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[1] = static_cast<uint32_t>(phys);
    rec.args[2] = numDupedFrames;
    rec.args[3] = o.addr();
    const int32_t st = send(coreipc::kFbDup, &rec);
    if (st >= 0)
        std::memcpy(out.data(), o.ptr(), numDupedFrames * 4);
    for (uint32_t i = 0; i < numDupedFrames; ++i)
        dupedFramePtr[i] = st < 0 ? nullptr : frameaddr::toLocal(out[i], false);
    return st;
}

// The vector form of dup, giving numDupedFrames duplicates for each of numFrames frames. The
// kernel follows a table of row addresses, so the table and the rows themselves both need 32-bit
// addresses. When the call fails, dupedFramePtr is left unwritten, whereas dup fills its array
// with null after a failed request.
int32_t FrameQBufMgr_dupv(FrameQBufMgr_Handle handle, FrameQ_Frame framePtr[], FrameQ_Frame* dupedFramePtr[],
                          uint32_t numDupedFrames, uint32_t numFrames)
{
    const char* const func = "FrameQBufMgr_dupv";
    if (int32_t st = check(func, handle))
        return st;
    if (!framePtr || !dupedFramePtr || numDupedFrames == 0 || numFrames == 0 || numDupedFrames > FrameQ_MAX_FRAMESINVAPI ||
        numFrames > FrameQ_MAX_FRAMESINVAPI) {
        IPC_ASSERT_T(numFrames <= FrameQ_MAX_FRAMESINVAPI, "(numFrames <= FrameQ_MAX_FRAMESINVAPI)");
        return -2;
    }
    // The frames, and one array of duplicates per frame, in 32-bit reach.
    auto* frames = static_cast<uint32_t*>(coreipc::lowAlloc(numFrames * 4));
    // One flat block holds all rows. With 3 frames and 2 duplicates each it has 6 entries, or 24
    // bytes; the row of frame 2 starts at index 4, and its second duplicate is at 5.
    auto* dups = static_cast<uint32_t*>(coreipc::lowAlloc(numFrames * numDupedFrames * 4));
    auto* rows = static_cast<uint32_t*>(coreipc::lowAlloc(numFrames * 4));
    int32_t st = frames && dups && rows ? 0 : -6;
    // Setting st ends the loop after the current round, so a null or untranslatable frame stops
    // everything before a request is sent.
    for (uint32_t f = 0; st == 0 && f < numFrames; ++f) {
        const uintptr_t p = framePtr[f] ? Memory_translate(framePtr[f], Memory_XltFlags_Virt2Phys) : 0;
        if (!p)
            st = -2;
        frames[f] = static_cast<uint32_t>(p);
        coreipc::toU32(dups + f * numDupedFrames, &rows[f]);
    }
    if (st == 0) {
        FrameQBufMgrCmd rec{};
        rec.args[0] = handle->knlObject;
        coreipc::toU32(rows, &rec.args[1]);
        rec.args[2] = numDupedFrames;
        rec.args[3] = numFrames;
        coreipc::toU32(frames, &rec.args[4]);
        st = send(coreipc::kFbDupv, &rec);
        if (st >= 0)
            for (uint32_t f = 0; f < numFrames; ++f)
                for (uint32_t d = 0; d < numDupedFrames; ++d)
                    dupedFramePtr[f][d] = frameaddr::toLocal(dups[f * numDupedFrames + d], false);
    }
    // Reached on every path past the argument check, including the one where an allocation failed,
    // so it counts on lowFree accepting null.
    coreipc::lowFree(frames);
    coreipc::lowFree(dups);
    coreipc::lowFree(rows);
    return st;
}

int32_t FrameQBufMgr_getNumFreeFrames(FrameQBufMgr_Handle handle, uint32_t* numFreeFrames)
{
    if (int32_t st = check("FrameQBufMgr_getNumFreeFrames", handle))
        return st;
    if (!numFreeFrames)
        return -2;
    FrameQBufMgrCmd rec{};
    rec.args[0] = handle->knlObject;
    const int32_t st = request("FrameQBufMgr_getNumFreeFrames", coreipc::kFbGetNumFreeFrames, &rec);
    if (st >= 0)
        *numFreeFrames = rec.args[1];
    return st;
}

// Reads the free counts of several queues at once. The exchange buffer has a fixed size of
// FrameQ_MAX_FRAMESINVAPI entries, which is why a larger numFreeQids is turned away first. Only
// the requested part is copied out: two queues mean 8 bytes, and nothing is written on failure.
int32_t FrameQBufMgr_getvNumFreeFrames(FrameQBufMgr_Handle handle, uint32_t numFreeFrames[], const uint32_t freeQId[],
                                       uint32_t numFreeQids)
{
    const char* const func = "FrameQBufMgr_getvNumFreeFrames";
    if (int32_t st = check(func, handle))
        return st;
    if (numFreeQids > FrameQ_MAX_FRAMESINVAPI) {
        IPC_ASSERT_T(false, "(numFreeQids <= FrameQ_MAX_FRAMESINVAPI)");
        return -2;
    }
    if (!numFreeFrames || !freeQId)
        return -2;
    uint32_t counts[FrameQ_MAX_FRAMESINVAPI] = {};
    coreipc::LowArg c(counts, sizeof counts, false, true), ids(freeQId, numFreeQids * 4);
    FrameQBufMgrCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[1] = c.addr();
    rec.args[2] = ids.addr();
    rec.args[3] = numFreeQids;
    const int32_t st = c.ok() && ids.ok() ? request(func, coreipc::kFbGetvNumFreeFrames, &rec) : -6;
    if (st >= 0)
        std::memcpy(numFreeFrames, c.ptr(), numFreeQids * 4);
    return st;
}

// Lets the kernel translate an address between address types for a buffer type. Virtual addresses
// are specific to this process, so a virtual source is made physical before the request and a
// virtual result is mapped from the returned physical address afterwards. Other types pass through
// as plain numbers.
int32_t FrameQBufMgr_translateAddr(FrameQBufMgr_Handle handle, void** dstAddr, uint32_t dstAddrType, void* srcAddr,
                                   uint32_t srcAddrType, uint32_t bufType)
{
    const char* const func = "FrameQBufMgr_translateAddr";
    if (int32_t st = check(func, handle))
        return st;
    if (!srcAddr) {
        IPC_FAILURE(func, -2, "srcAddr passed is NULL!\n");
        return 0;
    }
    if (!dstAddr) {
        IPC_FAILURE(func, -2, "dstAddr passed is NULL!\n");
        return 0;
    }
    uintptr_t src = reinterpret_cast<uintptr_t>(srcAddr);
    uint32_t kind = srcAddrType;
    if (srcAddrType == FrameQBufMgr_AddrType_Virtual)
        src = Memory_translate(srcAddr, Memory_XltFlags_Virt2Phys);  // the kernel takes it physical
    // The record holds 32-bit words, so a source above that range is refused rather than cut
    // short.
    if (src > 0xFFFFFFFFu)
        return -2;
    FrameQBufMgrCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[2] = dstAddrType;
    rec.args[3] = static_cast<uint32_t>(src);
    rec.args[4] = kind;
    rec.args[5] = bufType;
    const int32_t st = request(func, coreipc::kFbTranslateAddr, &rec);
    if (st < 0)
        return st;
    *dstAddr = dstAddrType == FrameQBufMgr_AddrType_Virtual
                   ? reinterpret_cast<void*>(Memory_translate(coreipc::fromU32(rec.args[1]), Memory_XltFlags_Phys2Virt))
                   : reinterpret_cast<void*>(static_cast<uintptr_t>(rec.args[1]));
    return st;
}

// Connects one callback to the handle; a second one is refused with -1 until the first is
// unregistered. The notification manager assigns the client id, and the kernel object is then told
// about it, so the two steps have to stay in this order.
int32_t FrameQBufMgr_registerNotifier(FrameQBufMgr_Handle handle, const FrameQBufMgr_NotifyParams* np)
{
    const char* const func = "FrameQBufMgr_registerNotifier";
    if (int32_t st = check(func, handle))
        return st;
    if (!np)
        return -2;
    if (handle->notifyRegistered == 1) {
        IPC_FAILURE(func, -1, "Error:Callback is already registered.!\n");
        return -1;
    }
    uint32_t id = 0;
    int32_t st = notifyclient::registerClient(handle->cliNotifyMgrHandle, np->cbClientHandle, np->notifyType, np->cbFxnPtr,
                                              np->cbContext, np->watermark, &id);
    if (st < 0) {
        IPC_FAILURE("FrameQBufMgr_ShMem_registerNotifier", st, "ClientNotifyMgr_registerClient failed.!\n");
        return st;
    }
    handle->notifyRegistered = 1;
    handle->notifyId = id;
    FrameQBufMgrCmd rec{};
    rec.args[0] = handle->knlObject;
    // The kernel gets the low 16 bits, while the handle keeps the full id for unregistering. An id
    // of 0x00020005 is sent as 5.
    rec.args[1] = id & 0xFFFF;
    st = send(coreipc::kFbRegisterNotifier, &rec);
    if (st < 0)
        IPC_FAILURE(func, st, "API (through IOCTL) failed on kernel-sidein setting notifyId in kernel obbject!\n");
    return st;
}

int32_t FrameQBufMgr_unregisterNotifier(FrameQBufMgr_Handle handle)
{
    const char* const func = "FrameQBufMgr_unregisterNotifier";
    if (int32_t st = check(func, handle))
        return st;
    if (!handle->notifyRegistered) {
        IPC_FAILURE(func, 0, "Callback is not registered So can not unregister!\n");
        return 0;
    }
    // If this fails, the handle still counts as registered and keeps its id, so the call can be
    // tried again.
    int32_t st = ClientNotifyMgr_unregisterClient(handle->cliNotifyMgrHandle, handle->notifyId);
    if (st < 0) {
        IPC_FAILURE(func, st, "ClientNotifyMgr_unregisterClient failed.!\n");
        return st;
    }
    handle->notifyRegistered = 0;
    handle->notifyId = 0xFFFFFFFFu;
    FrameQBufMgrCmd rec{};
    rec.args[0] = handle->knlObject;
    // The low 16 bits of the 0xFFFFFFFF just stored in notifyId, which stands for no client.
    rec.args[1] = 0xFFFF;
    st = send(coreipc::kFbUnregisterNotifier, &rec);
    if (st < 0)
        IPC_FAILURE(func, st, "API (through IOCTL) failed on kernel-sidein resetting notifyId in kernel object!\n");
    return st;
}

namespace {

// Applies one cache operation to the valid data of each buffer whose enabled entry and flag are
// both 1. The range skips dataStartOffset: a buffer at 0x1000 with offset 64 and 256 valid bytes
// covers 0x1040 to 0x113F. The fields must hold local addresses, so this cannot follow a
// successful free.
void bufferRanges(FrameQBufMgr_Handle h, FrameQ_Frame f, bool writeBack)
{
    for (uint32_t i = 0; i < f->numFrameBuffers && i < FrameQBufMgr_MAX_FRAMEBUFS; ++i) {
        if (h->bufCacheEnabled[i] != 1 || h->bufCacheFlags[i] != 1)
            continue;
        char* p = static_cast<char*>(coreipc::fromU32(f->frameBufInfo[i].frmBuffer)) + f->frameBufInfo[i].dataStartOffset;
        (writeBack ? Cache_wbInv : Cache_inv)(p, f->frameBufInfo[i].validSize, Cache_Type_ALL, true);
    }
}

}  // namespace

// Drops cached contents so that the next reads see memory. Changes made here but not yet written
// back can be lost, in the header as well as in the buffers.
int32_t FrameQBufMgr_invalidate(FrameQBufMgr_Handle handle, FrameQ_Frame frame)
{
    if (!handle)
        return -2;
    if (!frame) {
        IPC_FAILURE("FrameQBufMgr_invalidate", -2, "frame header passed is NULL!\n");
        return 0;
    }
    if (handle->hdrCacheFlag == 1) {
        // The header's own size field may be stale, so the first 128 bytes are invalidated before
        // headerSize is read for the full range. The buffers come last because their addresses,
        // offsets and sizes are taken from the refreshed header.
        Cache_inv(frame, 128, Cache_Type_ALL, true);
        Cache_inv(frame, frame->headerSize, Cache_Type_ALL, true);
    }
    bufferRanges(handle, frame, false);
    return 0;
}

int32_t FrameQBufMgr_writeBack(FrameQBufMgr_Handle handle, FrameQ_Frame frame)
{
    if (!handle)
        return -2;
    if (!frame) {
        IPC_FAILURE("FrameQBufMgr_writeBack", -2, "frame header passed is NULL!\n");
        return 0;
    }
    // The opposite order to invalidate: the buffer ranges are read from the header while it is
    // still cached, and the header is written out and dropped afterwards.
    bufferRanges(handle, frame, true);
    if (handle->hdrCacheFlag == 1)
        Cache_wbInv(frame, frame->headerSize, Cache_Type_ALL, true);
    return 0;
}

int32_t FrameQBufMgr_invalidateHeaderBuf(FrameQBufMgr_Handle handle, void* headerBuf)
{
    if (!handle)
        return -2;
    if (!headerBuf) {
        IPC_FAILURE("FrameQBufMgr_invalidateHeaderBuf", -2, "frame header passed is NULL!\n");
        return 0;
    }
    if (handle->hdrCacheFlag == 1) {
        Cache_wbInv(headerBuf, 128, Cache_Type_ALL, true);
        Cache_wbInv(headerBuf, static_cast<FrameQ_Frame>(headerBuf)->headerSize, Cache_Type_ALL, true);
    }
    return 0;
}

// Covers the header alone and takes its length from headerSize, so that field must be filled in
// beforehand. The buffers need their own call.
int32_t FrameQBufMgr_writeBackHeaderBuf(FrameQBufMgr_Handle handle, void* headerBuf)
{
    if (!handle)
        return -2;
    if (!headerBuf) {
        IPC_FAILURE("FrameQBufMgr_writeBackHeaderBuf", -2, "frame header passed is NULL!\n");
        return 0;
    }
    if (handle->hdrCacheFlag == 1)
        Cache_wbInv(headerBuf, static_cast<FrameQ_Frame>(headerBuf)->headerSize, Cache_Type_ALL, true);
    return 0;
}

namespace {

// Common part of the two single-buffer calls. The index serves only to look up the cache settings;
// address and size are used as given, without adding dataStartOffset as bufferRanges does. An
// index of 8 or more returns 0 with no cache operation.
int32_t frameBufOp(const char* func, FrameQBufMgr_Handle handle, void* frameBuf, uint32_t size, uint32_t index, bool writeBack)
{
    if (!handle)
        return -2;
    if (!frameBuf) {
        IPC_FAILURE(func, -2, "frame buffer passed is NULL!\n");
        return 0;
    }
    IPC_ASSERT_T(index < 8, "( 8 > bufIndexInFrame)");
    if (index >= 8)
        return 0;
    if (handle->bufCacheEnabled[index] == 1 && handle->bufCacheFlags[index] == 1)
        (writeBack ? Cache_wbInv : Cache_inv)(frameBuf, size, Cache_Type_ALL, true);
    return 0;
}

}  // namespace

int32_t FrameQBufMgr_invalidateFrameBuf(FrameQBufMgr_Handle handle, void* frameBuf, uint32_t size, uint32_t bufIndexInFrame)
{
    return frameBufOp("FrameQBufMgr_invalidateFrameBuf", handle, frameBuf, size, bufIndexInFrame, false);
}

int32_t FrameQBufMgr_writeBackFrameBuf(FrameQBufMgr_Handle handle, void* frameBuf, uint32_t size, uint32_t bufIndexInFrame)
{
    return frameBufOp("FrameQBufMgr_writeBackFrameBuf", handle, frameBuf, size, bufIndexInFrame, true);
}

void* FrameQBufMgr_add(FrameQBufMgr_Handle, uint32_t) { return nullptr; }

int32_t FrameQBufMgr_remove(FrameQBufMgr_Handle, uint32_t, FrameQ_Frame) { return -14; }

// Computes 24 bytes plus 32 per buffer: 24 for none, 120 for three and 280 for the maximum of
// eight. From four buffers on (152) the result exceeds the 128 bytes that invalidate covers in its
// first step.
uint32_t FrameQBufMgr_getFrameHeaderSize(uint32_t numFrameBufs)
{
    IPC_ASSERT_T(numFrameBufs <= 8, "(numFrameBufs <= 8)");
    return 24 + 32 * numFrameBufs;
}
