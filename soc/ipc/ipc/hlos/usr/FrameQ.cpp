/*
 * Gives a process its side of shared frame queues: handles are built here, while the queues
 * themselves are worked by the kernel driver through command records. Set-up comes first; then an
 * instance is made with FrameQ_create or joined with FrameQ_open, and both attach a buffer
 * manager, a gate and a notification manager to the handle. Frames are allocated, freed and
 * duplicated through the buffer manager, whereas put, get and the counts go to the kernel. The
 * handle's open mode decides which calls it may make. The module state `gFq` is shared by all of
 * these.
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

namespace {

using coreipc::FrameQCmd;
using framemod::kCreated;
using framemod::kOpened;
using ipcmod::srptrOf;

// The statuses -17 and -25 also appear as literals in the functions below, for instance in check
// and FrameQ_open, so a change here has to be made there too. The instance list starts empty and
// the lock and name server start null until framemod::setup makes them.
framemod::InstanceModule gFq{{"FrameQ", 9, 0, FrameQDrv_open, FrameQDrv_close, FrameQDrv_ioctl, -17, 0, {}, __FILE__, -25},
                             "FrameQ", "(FrameQ_module->listLock != NULL)", {}, nullptr, nullptr};

const char* const kIoctlFail = "API (through IOCTL) failed on kernel-side!\n";
const char* const kNotInit = "Module was not initialized!\n";
const char* const kInvalidState = "Modules is invalidstate!\n";
const char* const kDestroyed = "FrameQ module has been already destroyed in this process.\n    RefCount: [%d]\n\n";

int32_t send(uint32_t nr, FrameQCmd* rec) { return ipcmod::send(gFq.drv, nr, rec); }
int32_t request(const char* func, uint32_t nr, FrameQCmd* rec) { return ipcmod::request(gFq.drv, func, nr, rec); }
bool up(const char* func, const char* text = kNotInit) { return framemod::up(gFq, func, text); }

// 0 when the handle may do the operation: -17 before set-up, -2 without a
// handle, -16 when its role (mask of open modes allowed) does not allow it.
int32_t check(const char* func, FrameQ_Handle handle, uint32_t roles)
{
    // The order matters: the module is tested before the handle, and the handle before its fields
    // are read. The result is 0 or negative, which lets callers write `if (int32_t st =
    // check(...)) return st;`.
    if (!up(func))
        return -17;
    if (!handle) {
        IPC_ASSERT(handle != NULL);
        IPC_FAILURE(func, -2, "handle passed is NULL!\n");
        return -2;
    }
    // The open mode is used as a bit number: a mode of 1 gives 1u << 1 = 2 and passes when `roles`
    // has that bit. A handle whose knlObject is 0 skips the role test, which is why FrameQ_dup
    // looks at knlObject itself.
    if (handle->knlObject && !(roles & (1u << handle->openMode))) {
        IPC_FAILURE(func, -16, "Operation is not allowed for this handle!\n");
        return -16;
    }
    return 0;
}
// 7 has bits 0 to 2 set, so kAny admits modes 0, 1 and 2. A further mode of 3 would give 8 and be
// refused until the mask is widened.
constexpr uint32_t kWriter = 1u << FrameQ_MODE_WRITER, kReader = 1u << FrameQ_MODE_READER, kAny = 7;

// Gate and notification manager of the instance, from the kernel's answer.
int32_t attach(FrameQ_Handle h, const char* name, uint32_t cnmSrptr, uint32_t gateSrptr, uint32_t entries, uint32_t subEntries,
               uint16_t regionId, uint16_t cacheFlags)
{
    // The gate comes first because the notification manager is created with it. When a later step
    // fails, the gate stays in the handle, and the caller is expected to run releaseParts.
    const int32_t gst = GateMP_openByAddr(SharedRegion_getPtr(gateSrptr), &h->gate);
    IPC_ASSERT_T(gst >= 0, "(status >= 0)");
    if (gst < 0)
        return -1;
    ClientNotifyMgr_Params cp = notifyclient::attachParams(name, SharedRegion_getPtr(cnmSrptr), h->gate, cacheFlags);
    // A count of 0 means no wish of the caller: the value that attachParams put there stays.
    if (entries)
        cp.numNotifyEntries = entries;
    if (subEntries)
        cp.numSubNotifyEntries = subEntries;
    cp.regionId = regionId;
    cp.word1 = 1;
    h->cliNotifyMgrHandle = ClientNotifyMgr_create(&cp);
    return h->cliNotifyMgrHandle ? 0 : -1;
}

// Undoes a create or open that stopped halfway. Handles start zeroed, so a part that was not
// reached is null and is skipped. The notification manager goes before the gate it was created
// with.
void releaseParts(FrameQ_Handle h)
{
    if (h->cliNotifyMgrHandle)
        ClientNotifyMgr_close(&h->cliNotifyMgrHandle);
    if (h->gate)
        GateMP_close(&h->gate);
    if (h->frameQBufMgrHandle)
        FrameQBufMgr_close(&h->frameQBufMgrHandle);
}

// The caller learns of a failure through the report alone, since nothing is returned. In that case
// `params` keeps its old contents, because fetchDefaults clears it only after the kernel has
// answered. On success the names, gate and addresses are zero and the counts and common fields
// hold the kernel's defaults.
void paramsDefaults(const char* func, uint32_t nr, uint32_t word0, FrameQ_ShMem_Params* params, const char* nullText)
{
    coreipc::FrameQShMemParamsWire w{};
    if (!framemod::fetchDefaults<FrameQCmd>(gFq, func, nr, word0, params, nullText, kNotInit, &w))
        return;
    params->numNotifyEntries = w.numNotifyEntries;
    params->numSubNotifyEntries = w.numSubNotifyEntries;
    params->bufMgrOpenWord = w.bufMgrOpenWord;
}

// Builds the form the kernel reads: the gate becomes its kernel handle, and shared addresses
// become region pointers, which do not depend on where this process has mapped the region. The two
// name addresses are passed in because they must be ones the kernel can take; 0 stands for no
// name.
coreipc::FrameQShMemParamsWire toWire(const FrameQ_ShMem_Params& p, uint32_t nameAddr, uint32_t bmNameAddr)
{
    coreipc::FrameQShMemParamsWire w{};
    framemod::copyCommonParams(p, w);
    w.name = nameAddr;
    w.reserved0 = p.reserved0;
    w.gate = p.gate ? GateMP_getKnlHandle(p.gate) : 0;
    w.sharedAddr = srptrOf(p.sharedAddr);
    w.numNotifyEntries = p.numNotifyEntries;
    w.numSubNotifyEntries = p.numSubNotifyEntries;
    w.bufMgrOpenWord = p.bufMgrOpenWord;
    w.frameQBufMgrName = bmNameAddr;
    w.frameQBufMgrSharedAddr = srptrOf(p.frameQBufMgrSharedAddr);
    return w;
}

// The create request: the parameters with the addresses as the kernel takes them.
int32_t createInKernel(const char* func, const FrameQ_ShMem_Params& p, FrameQCmd* rec)
{
    IPC_ASSERT_T(!p.sharedAddr || srptrOf(p.sharedAddr) != SharedRegion_INVALIDSRPTR,
                 "(SharedRegion_SRPtr) (((FrameQ_ShMem_Params*) cmdArgs.args.create.params) ->sharedAddr) != "
                 "SharedRegion_INVALIDSRPTR");
    // Lengths include the terminating zero, so "abc" counts 4, while 0 means that there is no
    // name.
    const uint32_t nameLen = p.name ? String_len(p.name) + 1 : 0;
    const uint32_t bmLen = p.frameQBufMgrName ? String_len(p.frameQBufMgrName) + 1 : 0;
    coreipc::LowArg name(p.name, nameLen), bmName(p.frameQBufMgrName, bmLen);
    // The names must have their addresses before `w` is filled, and `w` must be complete before
    // `copy` is made of it. The three LowArg objects are locals of this function so that they
    // outlive the request that refers to them.
    coreipc::FrameQShMemParamsWire w = toWire(p, p.name ? name.addr() : 0, p.frameQBufMgrName ? bmName.addr() : 0);
    coreipc::LowArg copy(&w, sizeof w);
    rec->args[2] = copy.addr();
    rec->args[3] = p.name ? name.addr() : 0;
    rec->args[4] = nameLen;
    rec->args[7] = bmLen;
    rec->args[8] = p.frameQBufMgrName ? bmName.addr() : 0;
    // None of the addresses is used unless all three arguments could be set up; otherwise the
    // kernel is not called and the result is -25.
    return name.ok() && bmName.ok() && copy.ok() ? request(func, coreipc::kNrCreate, rec) : -25;
}

// A created handle: its buffer manager, gate and notification manager; on
// failure the parts are released and the instance deleted again.
int32_t attachCreated(const char* func, FrameQ_Handle h, const FrameQ_ShMem_Params& p, const FrameQCmd& rec)
{
    h->objType = kCreated;
    h->knlObject = rec.args[0];
    // All ones marks a handle with no registered notifier; FrameQ_unregisterNotifier puts a
    // reader's handle back to this value.
    h->notifyId = 0xFFFFFFFFu;
    h->openMode = FrameQ_MODE_NONE;
    h->cacheFlag = SharedRegion_isCacheEnabled(p.regionId) ? 1 : 0;
    // A buffer manager name wins over an address: with both given, the address is passed as null.
    FrameQBufMgr_ShMem_OpenParams bop{p.frameQBufMgrName, p.bufMgrOpenWord, p.frameQBufMgrName ? nullptr : p.frameQBufMgrSharedAddr};
    int32_t st = 0;
    if (FrameQBufMgr_open(&h->frameQBufMgrHandle, &bop) < 0) {
        IPC_FAILURE(func, -1, "FrameQBufMgr_open() failed!\n");
        st = -1;
    } else if (attach(h, p.name, rec.args[5], rec.args[6], p.numNotifyEntries, p.numSubNotifyEntries, p.regionId, h->cacheFlag) < 0) {
        IPC_ASSERT_T(false, "(NULL != cliMgrHandle)");
        IPC_FAILURE(func, -13, "Failed to create ClientNotifyMgr instance.\n");
        st = -13;
    }
    // The kernel already has the instance at this point, so it must be deleted there as well, or
    // its name would stay taken. The handle's memory is left alone here, because finishCreate
    // frees it.
    if (st < 0) {
        releaseParts(h);
        framemod::dropInKernel<FrameQCmd>(gFq, h->knlObject, true);
    }
    return st;
}

// An opened handle: the buffer manager named in the instance information,
// then gate and notification manager.
int32_t attachOpened(const char* func, FrameQ_Handle h, const char* name, uint32_t bufMgrOpenWord, coreipc::FrameQInstInfo& info,
                     const FrameQCmd& rec)
{
    // The name came from the name server or shared memory, so a zero is forced into the last byte
    // before it is used as a string. An empty name then means that the buffer manager is opened by
    // its address.
    info.bufMgrName[sizeof info.bufMgrName - 1] = '\0';
    FrameQBufMgr_ShMem_OpenParams bop{info.bufMgrName[0] ? info.bufMgrName : nullptr, bufMgrOpenWord,
                                      SharedRegion_getPtr(info.bufMgrSrptr)};
    if (FrameQBufMgr_open(&h->frameQBufMgrHandle, &bop) < 0) {
        IPC_FAILURE(func, -1, "FrameQBufMgr_open failed!\n");
        return -1;
    }
    // The answer to an open has the notification manager in word 4 and the gate in word 5; the
    // answer to a create has them in words 5 and 6.
    void* cnm = SharedRegion_getPtr(rec.args[4]);
    const uint16_t region = cnm ? SharedRegion_getId(cnm) : SharedRegion_INVALIDREGIONID;
    h->cacheFlag = notifyclient::cacheFlagOf(cnm);
    auto* ctrl = static_cast<ClientNotifyMgr_SharedCtrl*>(cnm);
    // An opener has no counts of its own to give, so it takes them from the manager's shared
    // control block. The null test has to come first, since the counts are read through that
    // pointer. Releasing what was attached is left to FrameQ_open.
    if (!ctrl || attach(h, name, rec.args[4], rec.args[5], ctrl->numNotifyEntries, ctrl->numSubNotifyEntries, region, h->cacheFlag) < 0) {
        IPC_FAILURE(func, -14, "Failed to open the clientNotifyMgrinstance. !\n");
        return -14;
    }
    return 0;
}

}  // namespace

int32_t FrameQ_getConfig(FrameQ_Config* cfg)
{
    return ipcmod::getConfig(gFq.drv, cfg, sizeof *cfg, "Argument of type (FrameQ_Config *) passed is null!\n");
}

int32_t FrameQ_setup(const FrameQ_Config* cfg)
{
    return framemod::setup(gFq, cfg, sizeof *cfg, "FrameQ module has been already setup in this process.\n    RefCount: [%d]\n\n");
}

// The same text serves both cases, so the result tells them apart: 2 before set-up, 1 while other
// users remain.
int32_t FrameQ_destroy() { return framemod::destroy(gFq, kDestroyed, kDestroyed); }

void FrameQ_Params_init(FrameQ_Handle handle, FrameQ_Params* params)
{
    // With a handle, the kernel is given its object and can answer for that instance; without one
    // it gets 0.
    paramsDefaults("FrameQ_Params_init", coreipc::kNrParamsInit, handle ? handle->knlObject : 0, params,
                   "Argument of type (FrameQ_Params *) passed is null!\n");
}

void FrameQ_ShMem_Params_init(FrameQ_ShMem_Params* params)
{
    paramsDefaults("FrameQ_ShMem_Params_init", coreipc::kFqShMemParamsInit, 0, params,
                   "Argument of type (FrameQ_ShMem_Params *) passed is null!\n");
}

uint32_t FrameQ_ShMem_sharedMemReq(const FrameQ_ShMem_Params* params)
{
    // Every failure gives 0, so a caller has to treat 0 as no answer rather than as a size. The
    // names are left out of the request as 0.
    if (!params || !up("FrameQ_ShMem_sharedMemReq"))
        return 0;
    coreipc::FrameQShMemParamsWire w = toWire(*params, 0, 0);
    coreipc::LowArg arg(&w, sizeof w);
    FrameQCmd rec{};
    rec.args[1] = arg.addr();
    if (!arg.ok() || request("FrameQ_ShMem_sharedMemReq", coreipc::kFqShMemSharedMemReq, &rec) < 0)
        return 0;
    return rec.args[2];
}

FrameQ_Handle FrameQ_create(const FrameQ_ShMem_Params* params)
{
    const char* const func = "FrameQ_create";
    if (!up(func))
        return nullptr;
    if (!params) {
        IPC_ASSERT(params != NULL);
        IPC_FAILURE(func, -2, "params passed is NULL!\n");
        return nullptr;
    }
    auto* h = static_cast<FrameQ_Handle>(framemod::newHandle(gFq, func, sizeof(FrameQ_Object)));
    if (!h)
        return nullptr;
    // From here on a failure must not return directly: each step runs only while `st` is 0, and
    // the status travels to finishCreate, which frees the handle or puts it on the instance list.
    int32_t st = framemod::nameFree(gFq, func, params->name, sizeof(coreipc::FrameQInstInfo));
    if (st == 0 && params->interfaceType != 0) {
        IPC_FAILURE(func, -20, "invalid interface type!\n");
        st = -20;
    }
    FrameQCmd rec{};
    if (st == 0)
        st = createInKernel(func, *params, &rec);
    if (st == 0)
        st = attachCreated(func, h, *params, rec);
    return framemod::finishCreate(gFq, func, h, st);
}

int32_t FrameQ_open(FrameQ_ShMem_OpenParams* op, FrameQ_Handle* handlePtr)
{
    const char* const func = "FrameQ_open";
    if (!up(func, kInvalidState))
        return -17;
    // A null `op` is handed on as no name and no address. The lines after this use `op` without a
    // further test, so the refusal has to happen here.
    if (int32_t st = framemod::openArgs(gFq, func, handlePtr, op ? op->commonOpenParams.name : nullptr,
                                        op ? op->commonOpenParams.sharedAddr : nullptr))
        return st;
    const char* name = op->commonOpenParams.name;
    // The name takes precedence, and the address is cleared in the caller's own structure, which
    // therefore comes back changed.
    if (name)
        op->commonOpenParams.sharedAddr = nullptr;
    coreipc::FrameQInstInfo info{};
    if (int32_t st = framemod::instanceInfo(gFq, func, name, op->commonOpenParams.sharedAddr, &info, sizeof info))
        return st;
    if (info.interfaceType != 0) {
        IPC_FAILURE(func, -20, "Unsupported interface type.\n");
        return -20;
    }
    auto* h = static_cast<FrameQ_Handle>(framemod::newHandle(gFq, func, sizeof(FrameQ_Object)));
    if (!h)
        return -25;
    // Unlike in createInKernel, `nameLen` is without the terminating zero, which is added where it
    // is used: "abc" gives 3 here and 4 in args[3]. For an open by name, the address sent is the
    // invalid region pointer, so that the kernel gets one way of finding the instance and not two.
    const uint32_t nameLen = name ? String_len(name) : 0;
    coreipc::LowArg n(name, name ? nameLen + 1 : 0);
    coreipc::FrameQOpenParamsWire w{name ? n.addr() : 0, name ? SharedRegion_INVALIDSRPTR : srptrOf(op->commonOpenParams.sharedAddr),
                                    op->openMode, op->bufMgrOpenWord};
    coreipc::LowArg copy(&w, sizeof w);
    FrameQCmd rec{};
    rec.args[2] = copy.addr();
    rec.args[3] = name ? nameLen + 1 : 0;
    int32_t st = n.ok() && copy.ok() ? request(func, coreipc::kNrOpen, &rec) : -25;
    if (st >= 0) {
        h->objType = kOpened;
        h->knlObject = rec.args[0];
        h->openMode = op->openMode;
        h->notifyId = 0xFFFFFFFFu;
        st = attachOpened(func, h, name, op->bufMgrOpenWord, info, rec);
        // The kernel has counted this open, so it is closed there again after the local parts. The
        // handle has not joined the instance list yet and needs no removal from it.
        if (st < 0) {
            releaseParts(h);
            framemod::dropInKernel<FrameQCmd>(gFq, h->knlObject, false);
        }
    }
    // Failures from here on set *handlePtr to null, but the earlier returns leave it as it was, so
    // callers should go by the status and not by the pointer.
    if (st < 0) {
        Memory_free(nullptr, h, sizeof *h);
        *handlePtr = nullptr;
        return st;
    }
    *handlePtr = h;
    framemod::listAdd(gFq, &h->elem);
    return 0;
}

namespace {

// The common end of FrameQ_delete and FrameQ_close. The type must match because it selects the
// kernel command: a created handle is deleted and an opened one closed, and a mix-up is refused
// with -2 before anything is touched.
int32_t removeCommon(const char* func, FrameQ_Handle* handlePtr, uint32_t objType)
{
    if (!up(func, kInvalidState))
        return -17;
    const bool created = objType == kCreated;
    if (!handlePtr || !*handlePtr) {
        IPC_FAILURE(func, -2, created ? "*handlePtr passed is NULL!\n" : "*handlePtr passed is null!\n");
        return -2;
    }
    FrameQ_Handle h = *handlePtr;
    if (h->objType != objType) {
        IPC_FAILURE(func, -2, created ? "*handlePtr passed is not the created handle!\n" : "*handlePtr passed is not the reader/writer handle!\n");
        return -2;
    }
    framemod::listRemove(gFq, &h->elem);
    // This has to precede the releases below, since unregistering goes through the notification
    // manager or the buffer manager of the handle. Its status is not looked at, and the teardown
    // goes on either way.
    if (h->notifyRegistered)
        FrameQ_unregisterNotifier(h);
    framemod::releaseNotify(gFq, func, created, &h->cliNotifyMgrHandle, &h->gate);
    if (h->frameQBufMgrHandle && FrameQBufMgr_close(&h->frameQBufMgrHandle) < 0)
        IPC_FAILURE(func, -1, "FrameQBufMgr_close failed!\n");
    const int32_t st = framemod::dropInKernel<FrameQCmd>(gFq, h->knlObject, created);
    // The local parts have been given up by now; what remains is the handle's memory and its
    // kernel object. *handlePtr is kept as well, so the caller still holds the handle.
    if (st < 0) {
        IPC_FAILURE(func, st, kIoctlFail);
        framemod::listAdd(gFq, &h->elem);  // the handle stays
        return st;
    }
    Memory_free(nullptr, h, sizeof *h);
    *handlePtr = nullptr;
    return st;
}

}  // namespace

int32_t FrameQ_delete(FrameQ_Handle* handlePtr) { return removeCommon("FrameQ_delete", handlePtr, kCreated); }
int32_t FrameQ_close(FrameQ_Handle* handlePtr) { return removeCommon("FrameQ_close", handlePtr, kOpened); }

int32_t FrameQ_alloc(FrameQ_Handle handle, FrameQ_Frame* framePtr)
{
    const int32_t st = check("FrameQ_alloc", handle, kWriter);
    if (st < 0) {
        // A refused call still clears the output, so that a caller who ignores the status does not
        // find an old frame there.
        if (framePtr)
            *framePtr = nullptr;
        return st;
    }
    IPC_ASSERT_T(handle->frameQBufMgrHandle != NULL, "(obj->frameQBufMgrHandle != NULL)");
    return FrameQBufMgr_alloc(handle->frameQBufMgrHandle, framePtr);
}

int32_t FrameQ_allocv(FrameQ_Handle handle, FrameQ_Frame framePtr[], const uint32_t freeQId[], uint8_t* numFrames)
{
    const int32_t st = check("FrameQ_allocv", handle, kWriter);
    if (st < 0) {
        // *numFrames is the array size going in and must be read before it is zeroed: with 3,
        // entries 0 to 2 become null and then the count becomes 0.
        if (framePtr && numFrames)
            for (uint32_t i = 0; i < *numFrames; ++i)
                framePtr[i] = nullptr;
        if (numFrames)
            *numFrames = 0;
        return st;
    }
    IPC_ASSERT_T(handle->frameQBufMgrHandle != NULL, "(obj->frameQBufMgrHandle != NULL)");
    return FrameQBufMgr_allocv(handle->frameQBufMgrHandle, framePtr, freeQId, numFrames);
}

int32_t FrameQ_free(FrameQ_Handle handle, FrameQ_Frame frame)
{
    if (int32_t st = check("FrameQ_free", handle, kWriter | kReader))
        return st;
    const int32_t st = FrameQBufMgr_free(handle->frameQBufMgrHandle, frame);
    // A positive status from the buffer manager is turned into 0 for the caller.
    return st < 0 ? st : 0;
}

int32_t FrameQ_freev(FrameQ_Handle handle, FrameQ_Frame framePtr[], uint32_t numFrames)
{
    if (int32_t st = check("FrameQ_freev", handle, kWriter | kReader))
        return st;
    if (!framePtr || numFrames == 0 || !framePtr[0])
        return -2;
    // The manager is looked up from the id in the first frame, not taken from the handle as in
    // FrameQ_free. The whole array goes to that one manager, so the frames of one call should
    // share it.
    FrameQBufMgr_Handle bm = FrameQBufMgr_getHandle(framePtr[0]->frameBufMgrId);
    if (!bm) {
        IPC_ASSERT_T(false, "(NULL != bufMgrHandle)");
        IPC_FAILURE("FrameQ_freev", -1, "FrameQBufMgr handle is null!\n");
        return -1;
    }
    return FrameQBufMgr_freev(bm, framePtr, numFrames);
}

int32_t FrameQ_put(FrameQ_Handle handle, FrameQ_Frame frame)
{
    if (int32_t st = check("FrameQ_put", handle, kWriter | kReader))
        return st;
    if (!frame)
        return -2;
    uint32_t phys;
    // The kernel takes the frame by physical address. The translation also affects the buffer
    // addresses inside the frame, which is why a refused put has to turn them back. After a
    // successful put the frame belongs to the queue and must not be touched.
    if (!frameaddr::toPhys(frame, &phys))
        return -2;
    FrameQCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[1] = phys;
    const int32_t st = request("FrameQ_put", coreipc::kFqPut, &rec);
    if (st < 0)
        frameaddr::buffersToLocal(frame);  // refused: still the caller's
    return st;
}

int32_t FrameQ_putv(FrameQ_Handle handle, FrameQ_Frame framePtr[], const uint32_t filledQueueId[], uint8_t numFrames)
{
    if (int32_t st = check("FrameQ_putv", handle, kWriter | kReader))
        return st;
    if (numFrames > FrameQ_MAX_FRAMESINVAPI) {
        IPC_ASSERT_T(false, "(numFrames <= FrameQ_MAX_FRAMESINVAPI)");
        return -2;
    }
    if (!framePtr || !filledQueueId || numFrames == 0)
        return -2;
    std::vector<uint32_t> phys(numFrames), ids(filledQueueId, filledQueueId + numFrames);
    for (uint32_t i = 0; i < numFrames; ++i)
        if (!framePtr[i] || !frameaddr::toPhys(framePtr[i], &phys[i])) {
            // The call is all or nothing. If frame 2 fails, frames 0 and 1 are turned back and
            // none is sent; the failing frame itself is left out, as in FrameQ_put.
            for (uint32_t j = 0; j < i; ++j)
                frameaddr::buffersToLocal(framePtr[j]);
            return -2;
        }
    coreipc::LowArg f(phys.data(), numFrames * 4), q(ids.data(), numFrames * 4);
    FrameQCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[1] = f.addr();
    rec.args[2] = q.addr();
    rec.args[3] = numFrames;
    // The kernel's status covers the whole array, so on failure all the frames are turned back and
    // remain with the caller.
    const int32_t st = f.ok() && q.ok() ? request("FrameQ_putv", coreipc::kFqPutv, &rec) : -25;
    if (st < 0)
        for (uint32_t i = 0; i < numFrames; ++i)
            frameaddr::buffersToLocal(framePtr[i]);
    return st;
}

int32_t FrameQ_get(FrameQ_Handle handle, FrameQ_Frame* framePtr)
{
    if (int32_t st = check("FrameQ_get", handle, kReader)) {
        if (framePtr)
            *framePtr = nullptr;
        return st;
    }
    if (!framePtr)
        return -2;
    FrameQCmd rec{};
    rec.args[0] = handle->knlObject;
    const int32_t st = send(coreipc::kFqGet, &rec);
    *framePtr = st < 0 ? nullptr : frameaddr::toLocal(rec.args[1], true);
    return st;
}

int32_t FrameQ_getv(FrameQ_Handle handle, FrameQ_Frame framePtr[], const uint32_t filledQueueId[], uint8_t* numFrames)
{
    if (int32_t st = check("FrameQ_getv", handle, kReader))
        return st;
    if (!framePtr || !filledQueueId || !numFrames || *numFrames == 0)
        return -2;
    if (*numFrames > FrameQ_MAX_FRAMESINVAPI) {
        IPC_ASSERT_T(false, "(numFilledQids <= FrameQ_MAX_FRAMESINVAPI)");
        return -2;
    }
    // The count says how many queue ids are given, with one result for each, and it is not written
    // back. The caller has to look at the entries of framePtr.
    const uint32_t n = *numFrames;
    std::vector<uint32_t> out(n), ids(filledQueueId, filledQueueId + n);
    coreipc::LowArg o(out.data(), n * 4, false, true), q(ids.data(), n * 4);
    FrameQCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[1] = o.addr();
    rec.args[2] = q.addr();
    rec.args[3] = n;
    const int32_t st = o.ok() && q.ok() ? send(coreipc::kFqGetv, &rec) : -25;
    // The kernel writes to the memory behind `o`, so the results must be fetched from o.ptr()
    // before they are translated. On failure nothing is fetched and all n entries become null.
    if (st >= 0)
        std::memcpy(out.data(), o.ptr(), n * 4);
    for (uint32_t i = 0; i < n; ++i)
        framePtr[i] = st < 0 ? nullptr : frameaddr::toLocal(out[i], true);
    return st;
}

int32_t FrameQ_dup(FrameQ_Handle handle, FrameQ_Frame frame, FrameQ_Frame* dupedFrame)
{
    const char* const func = "FrameQ_dup";
    if (int32_t st = check(func, handle, kAny))
        return st;
    // Needed because check lets a handle without a kernel object pass.
    if (!handle->knlObject) {
        IPC_FAILURE(func, -1, "The provided handle's knlObject is null.!\n");
        return -1;
    }
    if (!frame) {
        IPC_FAILURE(func, -2, "frame passed is NULL!\n");
        return -2;
    }
    if (!dupedFrame) {
        IPC_FAILURE(func, -2, "dupedFrame passed is NULL!\n");
        return -2;
    }
    return FrameQBufMgr_dup(handle->frameQBufMgrHandle, frame, dupedFrame, 1);
}

namespace {

int32_t count1(const char* func, uint32_t nr, FrameQ_Handle handle, uint32_t* n)
{
    if (int32_t st = check(func, handle, kAny))
        return st;
    if (!n) {
        IPC_FAILURE(func, -2, "numFrames pointer is null!\n");
        return -2;
    }
    FrameQCmd rec{};
    rec.args[0] = handle->knlObject;
    const int32_t st = request(func, nr, &rec);
    // *n is written on success alone; after a failure it still holds what the caller had there.
    if (st >= 0)
        *n = rec.args[1];
    return st;
}

int32_t countv(const char* func, uint32_t nr, FrameQ_Handle handle, uint32_t counts[], const uint32_t ids[], uint32_t n,
               const char* limitText)
{
    if (int32_t st = check(func, handle, kAny))
        return st;
    if (n > FrameQ_MAX_FRAMESINVAPI) {
        IPC_ASSERT_T(false, limitText);
        return -2;
    }
    if (!counts || !ids) {
        IPC_FAILURE(func, -2, "numFrames pointer is null!\n");
        return -2;
    }
    // The room is always the maximum size, which the limit test above makes sufficient, but just n
    // counts are copied out: n = 3 copies 12 bytes. An n of 0 is not refused here.
    uint32_t room[FrameQ_MAX_FRAMESINVAPI] = {};
    coreipc::LowArg c(room, sizeof room, false, true), q(ids, n * 4);
    FrameQCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[1] = c.addr();
    rec.args[2] = q.addr();
    rec.args[3] = n;
    const int32_t st = c.ok() && q.ok() ? request(func, nr, &rec) : -25;
    if (st >= 0)
        std::memcpy(counts, c.ptr(), n * 4);
    return st;
}

}  // namespace

int32_t FrameQ_getNumFrames(FrameQ_Handle handle, uint32_t* numFrames)
{
    return count1("FrameQ_getNumFrames", coreipc::kFqGetNumFrames, handle, numFrames);
}

int32_t FrameQ_getvNumFrames(FrameQ_Handle handle, uint32_t numFrames[], const uint32_t filledQueueId[], uint8_t numFilledQids)
{
    return countv("FrameQ_getvNumFrames", coreipc::kFqGetvNumFrames, handle, numFrames, filledQueueId, numFilledQids,
                  "(numFilledQids <= FrameQ_MAX_FRAMESINVAPI)");
}

int32_t FrameQ_getNumFreeFrames(FrameQ_Handle handle, uint32_t* numFreeFrames)
{
    return count1("FrameQ_getNumFreeFrames", coreipc::kFqGetNumFreeFrames, handle, numFreeFrames);
}

int32_t FrameQ_getvNumFreeFrames(FrameQ_Handle handle, uint32_t numFreeFrames[], const uint32_t freeQId[], uint8_t numFreeQids)
{
    return countv("FrameQ_getvNumFreeFrames", coreipc::kFqGetvNumFreeFrames, handle, numFreeFrames, freeQId, numFreeQids,
                  "(numFreeQids <= FrameQ_MAX_FRAMESINVAPI)");
}

int32_t FrameQ_registerNotifier(FrameQ_Handle handle, FrameQ_NotifyParams* np)
{
    const char* const func = "FrameQ_registerNotifier";
    if (int32_t st = check(func, handle, kWriter | kReader))
        return st;
    if (!np) {
        IPC_FAILURE(func, -2, "notifyParams passed is null!\n");
        return -2;
    }
    if (handle->notifyRegistered) {
        IPC_FAILURE(func, -32, "Error:Call back function is already registerd!\n");
        return -32;
    }
    // This writes to the caller's structure, replacing whatever client handle it held.
    np->cbClientHandle = handle;
    // A reader registers with the queue's own notification manager and then tells the kernel its
    // client id. A writer registers with the buffer manager instead, and no queue command is sent.
    if (handle->openMode == FrameQ_MODE_READER) {
        uint32_t id = 0;
        if (notifyclient::registerClient(handle->cliNotifyMgrHandle, handle, np->notifyType, np->cbFxnPtr, np->cbContext,
                                         np->watermark, &id) < 0) {
            IPC_FAILURE(func, -1, "ClientNotifyMgr_registerClient failed.!\n");
            return -1;
        }
        // The flag and id are set before the kernel is told. If that request fails, the caller
        // gets the error but the handle counts as registered, so a new attempt gives -32 until
        // FrameQ_unregisterNotifier is called, and closing the handle still unregisters the
        // client.
        handle->notifyRegistered = 1;
        handle->notifyId = id;
        FrameQCmd rec{};
        rec.args[0] = handle->knlObject;
        // The kernel gets the low 16 bits of the id: 0x12345 would go as 0x2345.
        rec.args[1] = id & 0xFFFF;
        return request(func, coreipc::kFqRegisterNotifier, &rec);
    }
    FrameQBufMgr_NotifyParams bp{np->notifyType, np->watermark, np->cbFxnPtr, np->cbContext, np->cbClientHandle};
    if (FrameQBufMgr_registerNotifier(handle->frameQBufMgrHandle, &bp) < 0) {
        IPC_FAILURE(func, -1, "FrameQBufMgr_registerNotifier failed.!\n");
        return -1;
    }
    handle->notifyRegistered = 1;
    return 0;
}

int32_t FrameQ_unregisterNotifier(FrameQ_Handle handle)
{
    const char* const func = "FrameQ_unregisterNotifier";
    if (int32_t st = check(func, handle, kWriter | kReader))
        return st;
    if (!handle->notifyRegistered) {
        IPC_FAILURE(func, -1, "FrameQ_unregisterNotifier failed.!\n");
        return -1;
    }
    if (handle->openMode == FrameQ_MODE_READER) {
        if (ClientNotifyMgr_unregisterClient(handle->cliNotifyMgrHandle, handle->notifyId) < 0) {
            IPC_FAILURE(func, -1, "ClientNotifyMgr_unregisterClient failed.!\n");
            return -1;
        }
        // The local state is cleared once the client is gone, before the kernel is told, so a
        // failing request does not leave the handle marked as registered.
        handle->notifyRegistered = 0;
        handle->notifyId = 0xFFFFFFFFu;
        FrameQCmd rec{};
        rec.args[0] = handle->knlObject;
        // 0xFFFF is the low half of the all-ones id that marks no notifier.
        rec.args[1] = 0xFFFF;
        return request(func, coreipc::kFqUnregisterNotifier, &rec);
    }
    if (FrameQBufMgr_unregisterNotifier(handle->frameQBufMgrHandle) < 0) {
        IPC_FAILURE(func, -1, "FrameQBufMgr_unregisterNotifier failed.!\n");
        return -1;
    }
    handle->notifyRegistered = 0;
    return 0;
}

int32_t FrameQ_sendNotify(FrameQ_Handle handle, uint16_t msg)
{
    if (int32_t st = check("FrameQ_sendNotify", handle, kWriter))
        return st;
    return ClientNotifyMgr_sendForceNotificationMulti(handle->cliNotifyMgrHandle, -1, msg) < 0 ? -1 : 0;
}

int32_t FrameQ_control(FrameQ_Handle handle, int32_t cmd, void* arg)
{
    if (int32_t st = check("FrameQ_control", handle, kAny))
        return st;
    FrameQCmd rec{};
    rec.args[0] = handle->knlObject;
    // The command is passed on without being interpreted here; a negative one keeps its bits, so
    // -1 goes as 0xFFFFFFFF.
    rec.args[1] = static_cast<uint32_t>(cmd);
    uint32_t a = 0;
    coreipc::toU32(arg, &a);
    rec.args[2] = a;
    return send(coreipc::kFqControl, &rec);
}
