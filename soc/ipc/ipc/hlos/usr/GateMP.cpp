/*
 * Wraps gates kept by a kernel driver in small objects that belong to this process. Create and
 * open ask the kernel for a gate and put its handle into a new object on the list in gGate; delete
 * and close unlink the object, tell the kernel and free it. Enter returns a key that the matching
 * leave must give back. Set-up is counted, so the driver stays open until destroy has been called
 * as often as a successful setup. The count and the list are protected by the system gate.
 */
#include "ipc/GateMP.h"

#include "ipc/abi_addr.h"
#include "ipc/Drv.h"
#include "ipc/SharedRegion.h"

#include <cstring>

namespace {

// State for the whole process, changed only while the system gate is held. defaultRemoteGate is
// kept apart from the list that starts at head, which is why it cannot be closed like other gates.
struct {
    uint32_t refCount;
    GateMP_Config cfg;
    GateMP_Object* defaultRemoteGate;
    GateMP_Object* head;
} gGate{};

const char* const kIoctlFail = "API (through IOCTL) failed on kernel-side!\n";
const char* const kIoctlFailEnter = "API (through IOCTL) failed onkernel-side!\n";
const char* const kInvalid = "Modules is invalidstate!\n";

// These adapters have the plain void* form that the enter and leave members of a gate object take,
// so code holding just the object can lock it without naming GateMP.
IArg enterSlot(void* g) { return GateMP_enter(static_cast<GateMP_Handle>(g)); }
void leaveSlot(void* g, IArg key) { GateMP_leave(static_cast<GateMP_Handle>(g), key); }

int32_t send(uint32_t nr, coreipc::GateMPCmd* rec) { return GateMPDrv_ioctl(coreipc::gateCmd(nr), rec); }

// Reports whether set-up has happened at this moment. The system gate is released before the
// caller acts on the answer, so it does not keep a concurrent destroy away.
bool setUp()
{
    const IArg key = Gate_enterSystem();
    const bool up = gGate.refCount > 0;
    Gate_leaveSystem(key);
    return up;
}

// Returns an object that is not yet on the list. A knl of 0 is a placeholder that create fills in
// after the kernel answers and getDefaultRemote fills in on use. The status of 0 matters later:
// delete informs the kernel only when status is 0 or 1.
GateMP_Object* newObject(uint32_t knl)
{
    auto* obj = static_cast<GateMP_Object*>(Memory_calloc(nullptr, sizeof(GateMP_Object), 0, nullptr));
    if (!obj)
        return nullptr;
    obj->enter = enterSlot;
    obj->leave = leaveSlot;
    obj->knlHandle = knl;
    obj->status = 0;
    return obj;
}

void push(GateMP_Object* obj)
{
    const IArg key = Gate_enterSystem();
    obj->next = gGate.head;
    gGate.head = obj;
    Gate_leaveSystem(key);
}

// Unlinks obj from the gate list; false when it is not there. Caller holds the system gate.
bool unlinkLocked(GateMP_Object* obj)
{
    // link points at the pointer leading to the current object, so the head needs no special case.
    // Removing the second of three gates changes the first one's next field; removing the first
    // changes gGate.head.
    for (GateMP_Object** link = &gGate.head; *link; link = &(*link)->next)
        if (*link == obj) {
            *link = obj->next;
            return true;
        }
    return false;
}

// Makes the object for an opened kernel handle.
int32_t adopt(const char* func, uint32_t knl, GateMP_Handle* handle)
{
    GateMP_Object* obj = newObject(knl);
    if (!obj) {
        const IArg key = Gate_enterSystem();
        coreipc::GateMPCmd rec{};
        // The kernel has already opened the gate, so it must be closed again when there is no
        // object to hold it.
        rec.args[0] = knl;
        send(coreipc::kNrClose, &rec);
        Gate_leaveSystem(key);
        IPC_FAILURE(func, -1, "Memory_alloc failed!\n");
        *handle = nullptr;
        return -1;
    }
    push(obj);
    *handle = obj;
    return 0;
}

}  // namespace

// Works before set-up because it opens the driver for itself and closes it at the end. The result
// reaches cfg through arg, which is why the wrapper sits in a block of its own.
void GateMP_getConfig(GateMP_Config* cfg)
{
    if (!cfg) {
        IPC_FAILURE("GateMP_getConfig", -2, "Argument of type (GateMP_Config *) passed is null!\n");
        return;
    }
    int32_t st = GateMPDrv_open();
    if (st < 0) {
        IPC_FAILURE("GateMP_getConfig", st, "Failed to open driver handle!\n");
        return;
    }
    {
        const IArg key = Gate_enterSystem();
        coreipc::LowArg arg(cfg, sizeof *cfg, false, true);
        coreipc::GateMPCmd rec{};
        rec.args[0] = arg.addr();
        st = arg.ok() ? send(coreipc::kNrGetConfig, &rec) : -3;
        Gate_leaveSystem(key);
    }
    if (st < 0)
        IPC_FAILURE("GateMP_getConfig", st, kIoctlFail);
    GateMPDrv_close();
}

// The first call does the work and later ones only raise the count and return 1. The system gate
// is held throughout, so a second caller waits until the first has succeeded or taken its count
// back.
int32_t GateMP_setup(const GateMP_Config* cfg)
{
    const IArg key = Gate_enterSystem();
    if (++gGate.refCount > 1) {
        Gate_leaveSystem(key);
        IPC_NOTE1("GateMP Module already initialized!\n");
        return 1;
    }
    int32_t st = GateMPDrv_open();
    if (st < 0) {
        IPC_FAILURE("GateMP_setup", st, "Failed to open driver handle!\n");
    } else {
        GateMP_Config copy{};
        if (cfg)
            copy = *cfg;
        // Without a cfg the wrapper gets a null pointer instead of the zeroed copy, and the stored
        // configuration stays as it was.
        coreipc::LowArg arg(cfg ? &copy : nullptr, sizeof copy);
        coreipc::GateMPCmd rec{};
        rec.args[0] = arg.addr();
        st = send(coreipc::kNrSetup, &rec);
        if (st < 0) {
            IPC_FAILURE("GateMP_setup", st, kIoctlFail);
            GateMPDrv_close();
        } else if (cfg) {
            gGate.cfg = *cfg;
        }
    }
    if (st < 0) {
        // Nothing came up: the next setup must try again instead of
        // finding a module that only looks initialised.
        --gGate.refCount;
        Gate_leaveSystem(key);
        return st;
    }
    // Made once with a kernel handle of 0; GateMP_getDefaultRemote supplies the real one when
    // asked.
    gGate.defaultRemoteGate = newObject(0);
    Gate_leaveSystem(key);
    if (!gGate.defaultRemoteGate) {
        IPC_FAILURE("GateMP_setup", -1, "Memory_alloc failed!\n");
        return -1;
    }
    return st;
}

// Undoes one setup. While others remain it returns 1 and touches nothing else; the last call frees
// the default gate and tells the kernel.
int32_t GateMP_destroy()
{
    const IArg key = Gate_enterSystem();
    if (gGate.refCount == 0) {
        Gate_leaveSystem(key);
        IPC_FAILURE("GateMP_destroy", -7, "Module was not initialized!\n");
        return -7;
    }
    if (--gGate.refCount > 0) {
        Gate_leaveSystem(key);
        return 1;
    }
    if (gGate.defaultRemoteGate)
        Memory_free(nullptr, gGate.defaultRemoteGate, sizeof(GateMP_Object));
    gGate.defaultRemoteGate = nullptr;
    coreipc::GateMPCmd rec{};
    // The request needs the driver, so it goes out before GateMPDrv_close.
    const int32_t st = send(coreipc::kNrDestroy, &rec);
    if (st < 0)
        IPC_FAILURE("GateMP_destroy", st, kIoctlFail);
    GateMPDrv_close();
    Gate_leaveSystem(key);
    return st;
}

void GateMP_Params_init(GateMP_Params* params)
{
    const IArg key = Gate_enterSystem();
    if (gGate.refCount == 0) {
        Gate_leaveSystem(key);
        IPC_FAILURE("GateMP_Params_init", -7, kInvalid);
        return;
    }
    if (!params) {
        Gate_leaveSystem(key);
        IPC_FAILURE("GateMP_Params_init", -2, "Argument of type (GateMP_Params *) passed is null!\n");
        return;
    }
    coreipc::GateMPParamsWire w{};
    int32_t st;
    {
        coreipc::LowArg arg(&w, sizeof w, false, true);
        coreipc::GateMPCmd rec{};
        rec.args[0] = arg.addr();
        st = arg.ok() ? send(coreipc::kNrParamsInit, &rec) : -3;
    }
    Gate_leaveSystem(key);
    if (st < 0) {
        IPC_FAILURE("GateMP_Params_init", st, kIoctlFail);
        return;
    }
    *params = GateMP_Params{static_cast<const char*>(coreipc::fromU32(w.name)), w.regionId,
                            coreipc::fromU32(w.sharedAddr), w.localProtect, w.remoteProtect};
}

// Builds the local object before calling the kernel, so running out of memory cannot leave a
// kernel gate without an owner. The object joins the list only after the kernel has supplied its
// handle.
GateMP_Handle GateMP_create(const GateMP_Params* params)
{
    if (!setUp()) {
        IPC_FAILURE("GateMP_create", -7, kInvalid);
        return nullptr;
    }
    if (!params) {
        IPC_FAILURE("GateMP_create", -2, "params passed is NULL!\n");
        return nullptr;
    }
    // A region id matters only when no address is given. With 4 regions, ids 0 to 3 pass and 4 is
    // refused.
    if (!params->sharedAddr && params->regionId >= SharedRegion_getNumRegions()) {
        IPC_FAILURE("GateMP_create", -2, "Provide a valid shared address or region id.\n");
        return nullptr;
    }
    const uint32_t nameLen = params->name ? String_len(params->name) + 1 : 0;
    coreipc::LowArg name(params->name, nameLen);
    uint8_t record[coreipc::kGateCreateRecordSize] = {};
    coreipc::GateMPParamsWire w{};
    w.name = name.addr();
    w.regionId = params->regionId;
    coreipc::toU32(params->sharedAddr, &w.sharedAddr);
    w.localProtect = params->localProtect;
    w.remoteProtect = params->remoteProtect;
    // The parameters fill the start of a larger record whose remaining bytes stay zero.
    std::memcpy(record, &w, sizeof w);
    coreipc::LowArg rec28(record, sizeof record);
    GateMP_Object* obj = newObject(0);
    if (!obj || !name.ok() || !rec28.ok()) {
        if (obj)
            Memory_free(nullptr, obj, sizeof *obj);
        return nullptr;
    }
    coreipc::GateMPCmd rec{};
    rec.args[1] = rec28.addr();
    rec.args[2] = nameLen;
    rec.args[3] = params->sharedAddr ? SharedRegion_getSRPtr(params->sharedAddr, SharedRegion_getId(params->sharedAddr))
                                     : SharedRegion_INVALIDSRPTR;
    int32_t st = send(coreipc::kNrCreate, &rec);
    if (st < 0) {
        IPC_FAILURE("GateMP_create", st, kIoctlFail);
        // Folds errors into the test below, which treats every nonzero answer as failure, positive
        // ones included.
        st = 1;
    }
    if (st != 0) {
        Memory_free(nullptr, obj, sizeof *obj);
        IPC_FAILURE("GateMP_create", -1, "_GateMP_create failed!\n");
        return nullptr;
    }
    obj->knlHandle = rec.args[0];
    push(obj);
    return obj;
}

namespace {
// Shared end of life for created and opened gates. Unlinking comes first and decides ownership: if
// two callers pass the same gate, only one finds it on the list, and the other gets -2 without
// freeing anything. The default remote gate is never listed, so it gets -2 as well.
int32_t removeCommon(const char* func, GateMP_Handle* handle, bool isDelete)
{
    if (!setUp()) {
        IPC_FAILURE(func, -7, kInvalid);
        return -7;
    }
    if (!handle) {
        IPC_FAILURE(func, -2, "handle is null!\n");
        return -2;
    }
    if (!*handle) {
        IPC_FAILURE(func, -2, "*handle is null!\n");
        return -2;
    }
    GateMP_Object* obj = *handle;
    const IArg key = Gate_enterSystem();
    if (!unlinkLocked(obj)) {
        Gate_leaveSystem(key);
        return -2;
    }
    int32_t st = 0;
    // Delete lets go of the system gate before its request, while close keeps it until the kernel
    // has answered. Only close passes the kernel's status on. The object is freed either way.
    if (isDelete) {
        Gate_leaveSystem(key);
        if (obj->status == 0 || obj->status == 1) {
            coreipc::GateMPCmd rec{};
            rec.args[0] = obj->knlHandle;
            send(coreipc::kNrDelete, &rec);
        }
    } else {
        coreipc::GateMPCmd rec{};
        rec.args[0] = obj->knlHandle;
        st = send(coreipc::kNrClose, &rec);
        Gate_leaveSystem(key);
        if (st < 0)
            IPC_FAILURE(func, st, "API (through IOCTL) failed onkernel-side!\n");
    }
    Memory_free(nullptr, obj, sizeof *obj);
    *handle = nullptr;
    return st;
}
}  // namespace

int32_t GateMP_delete(GateMP_Handle* handle) { return removeCommon("GateMP_delete", handle, true); }
int32_t GateMP_close(GateMP_Handle* handle) { return removeCommon("GateMP_close", handle, false); }

int32_t GateMP_open(const char* name, GateMP_Handle* handle)
{
    if (!setUp()) {
        IPC_FAILURE("GateMP_open", -7, kInvalid);
        return -7;
    }
    if (!handle || !name) {
        IPC_FAILURE("GateMP_open", -2, "handle is null!\n");
        return -2;
    }
    const uint32_t len = String_len(name) + 1;
    coreipc::LowArg n(name, len);
    if (!n.ok())
        return -3;
    coreipc::GateMPCmd rec{};
    rec.args[1] = n.addr();
    rec.args[2] = len;
    const int32_t st = send(coreipc::kNrOpen, &rec);
    if (st < 0) {
        IPC_FAILURE("GateMP_open", st, kIoctlFail);
        return st;
    }
    // Each open makes its own object, even for a gate that is already open here, so each needs its
    // own close.
    return adopt("GateMP_open", rec.args[0], handle);
}

// Opens the gate at a shared memory address, sent as a region pointer because the raw address
// holds only for this process. FrameQBufMgr uses it to obtain the gate that comes with an
// instance.
int32_t GateMP_openByAddr(void* sharedAddr, GateMP_Handle* handle)
{
    if (!setUp()) {
        IPC_FAILURE("GateMP_openByAddr", -7, kInvalid);
        return -7;
    }
    if (!handle) {
        IPC_FAILURE("GateMP_openByAddr", -2, "handle is null!\n");
        return -2;
    }
    coreipc::GateMPCmd rec{};
    rec.args[1] = SharedRegion_getSRPtr(sharedAddr, SharedRegion_getId(sharedAddr));
    const int32_t st = send(coreipc::kGateOpenByAddr, &rec);
    if (st < 0) {
        IPC_FAILURE("GateMP_openByAddr", st, kIoctlFail);
        return st;
    }
    return adopt("GateMP_openByAddr", rec.args[0], handle);
}

// Returns the kernel's key, which must go unchanged to GateMP_leave. The error paths return 0.
IArg GateMP_enter(GateMP_Handle handle)
{
    if (!setUp()) {
        IPC_FAILURE("GateMP_enter", -7, kInvalid);
        return 0;
    }
    if (!handle) {
        IPC_FAILURE("GateMP_enter", -2, "handle is null!\n");
        return 0;
    }
    coreipc::GateMPCmd rec{};
    rec.args[0] = handle->knlHandle;
    const int32_t st = send(coreipc::kGateEnter, &rec);
    if (st < 0) {
        IPC_FAILURE("GateMP_enter", st, kIoctlFailEnter);
        return 0;
    }
    return rec.args[1];
}

void GateMP_leave(GateMP_Handle handle, IArg key)
{
    if (!setUp()) {
        IPC_FAILURE("GateMP_leave", -7, kInvalid);
        return;
    }
    if (!handle) {
        IPC_FAILURE("GateMP_leave", -2, "handle is null!\n");
        return;
    }
    coreipc::GateMPCmd rec{};
    rec.args[0] = handle->knlHandle;
    rec.args[1] = key;
    const int32_t st = send(coreipc::kGateLeave, &rec);
    if (st < 0)
        IPC_FAILURE("GateMP_leave", st, kIoctlFail);
}

// Gives other modules the value to put into their own kernel requests. A handle of 0 is logged and
// still returned; the default remote gate has it until GateMP_getDefaultRemote has succeeded once.
uint32_t GateMP_getKnlHandle(GateMP_Handle handle)
{
    if (!setUp()) {
        IPC_FAILURE("GateMP_getKnlHandle", -7, kInvalid);
        return 0;
    }
    if (!handle)
        return 0;
    if (handle->knlHandle == 0)
        IPC_FAILURE("GateMP_getKnlHandle", -7, kIoctlFail);
    return handle->knlHandle;
}

// Asks how much shared memory a gate would need. Only the region and the protection settings are
// sent, so the name and address in params have no effect, and a null params sends no structure.
uint32_t GateMP_sharedMemReq(const GateMP_Params* params)
{
    coreipc::GateMPParamsWire w{};
    if (params) {
        w.regionId = params->regionId;
        w.localProtect = params->localProtect;
        w.remoteProtect = params->remoteProtect;
    }
    coreipc::LowArg arg(params ? &w : nullptr, sizeof w);
    coreipc::GateMPCmd rec{};
    rec.args[0] = arg.addr();
    const int32_t st = send(coreipc::kGateSharedMemReq, &rec);
    if (st < 0) {
        IPC_FAILURE("GateMP_sharedMemReq", st, kIoctlFail);
        return 0;
    }
    return rec.args[1];
}

uint32_t GateMP_getSharedAddr(GateMP_Handle handle)
{
    if (!handle)
        return 0;
    coreipc::GateMPCmd rec{};
    rec.args[0] = handle->knlHandle;
    const int32_t st = send(coreipc::kGateGetSharedAddr, &rec);
    if (st < 0) {
        IPC_FAILURE("GateMP_getSharedAddr", st, kIoctlFail);
        return 0;
    }
    return rec.args[1];
}

// Returns the same object every time, after refreshing its kernel handle. The system gate covers
// the whole call so that destroy cannot free the object midway. The last destroy does free it, so
// callers must not keep the pointer beyond that.
GateMP_Handle GateMP_getDefaultRemote()
{
    const IArg key = Gate_enterSystem();
    GateMP_Handle h = nullptr;
    if (gGate.refCount > 0 && gGate.defaultRemoteGate) {
        coreipc::GateMPCmd rec{};
        const int32_t st = send(coreipc::kGateGetDefaultRemote, &rec);
        if (st < 0)
            IPC_FAILURE("GateMP_getDefaultRemote", st, kIoctlFail);
        else {
            gGate.defaultRemoteGate->knlHandle = rec.args[0];
            h = gGate.defaultRemoteGate;
        }
    }
    Gate_leaveSystem(key);
    return h;
}

void GateMP_setReserved(uint32_t word0, uint32_t word1)
{
    coreipc::GateMPCmd rec{};
    rec.args[0] = word0;
    rec.args[1] = word1;
    const int32_t st = send(coreipc::kGateSetReserved, &rec);
    if (st < 0)
        IPC_FAILURE("GateMP_setReserved", st, kIoctlFail);
}
