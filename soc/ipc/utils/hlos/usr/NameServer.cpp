/*
 * Gives a process access to name tables that the driver holds, by turning each call into a
 * NameServerCmd record and an ioctl. Setup comes first and is counted; the table calls refuse to
 * run while the count is 0. Create, open and getHandle wrap the driver's 32-bit handle in a small
 * heap object, later calls send the number inside it, and close or delete frees the object. Names
 * and values travel as addresses held by LowArg objects, which must outlive the ioctl. The meaning
 * of each args slot depends on the command.
 */
#include "ipc/NameServer.h"

#include "ipc/abi.h"
#include "ipc/abi_addr.h"
#include "ipc/Drv.h"
#include "ipc/MultiProc.h"
#include "ipc/Osal.h"

#include <cstring>
#include <vector>

namespace {

struct {
    NameServer_Config cfg;
    uint32_t refCount;
} gNs{};

const char* const kIoctlFail = "API (through IOCTL) failed on kernel-side!\n";
const char* const kInvalidState = "Module is in invalid state!\n";

// A name travels as its address and its length with the terminator.
struct NameArg {
    // Members are initialised in the order of their declaration, so len must stay declared before
    // arg, which uses it. For the name "abc" len is 4.
    explicit NameArg(const char* n) : len(String_len(n) + 1), arg(n, len) {}
    uint32_t len;
    coreipc::LowArg arg;
};

int32_t send(uint32_t nr, coreipc::NameServerCmd* rec) { return NameServerDrv_ioctl(coreipc::nsCmd(nr), rec); }

// Returns true when the caller must give up, and has then already logged -7 under the caller's
// name. Callers only have to pick their own return value.
bool notSetUp(const char* func)
{
    if (gNs.refCount > 0)
        return false;
    IPC_FAILURE(func, -7, kInvalidState);
    return true;
}

// Logs -2 and returns true for a null pointer. Callers chain these checks with ||, so the first
// failure stops the chain and only one message is logged.
bool nullArg(const void* p, const char* func, const char* text)
{
    if (p)
        return false;
    IPC_FAILURE(func, -2, text);
    return true;
}

// Wraps a driver handle in an object owned by the caller, to be released through NameServer_close
// or NameServer_delete. Returns null when memory runs out; logging that is left to the caller.
NameServer_Handle newHandle(uint32_t knl)
{
    auto* h = static_cast<NameServer_Object*>(Memory_calloc(nullptr, sizeof(NameServer_Object), 0, nullptr));
    if (h)
        h->knlHandle = knl;
    return h;
}

}  // namespace

int32_t NameServer_setup()
{
    // The count goes up before the driver is opened. The first call takes it from 0 to 1 and goes
    // on; a second takes it to 2 and returns 1 rather than 0, so callers must treat a positive
    // result as success.
    if (++gNs.refCount > 1) {
        IPC_NOTE1("NameServer module has been already setup in this process.\n    RefCount: [%d]\n\n", gNs.refCount);
        return 1;
    }
    int32_t st = NameServerDrv_open();
    if (st < 0) {
        IPC_FAILURE("NameServer_setup", st, "Failed to open driver handle!\n");
        // Back to 0, so that the next setup tries to open the driver again instead of reporting it
        // as already set up.
        gNs.refCount = 0;
        return st;
    }
    coreipc::NameServerCmd rec{};
    st = send(coreipc::kNsSetup, &rec);
    if (st < 0)
        IPC_FAILURE("NameServer_setup", st, kIoctlFail);
    return st;
}

int32_t NameServer_destroy()
{
    if (gNs.refCount == 0)
        return 0;
    // With two setups the first destroy only takes the count from 2 to 1. The second tells the
    // driver and closes it, even when the ioctl fails, and returns the status of the ioctl.
    if (--gNs.refCount > 0)
        return 0;
    coreipc::NameServerCmd rec{};
    const int32_t st = send(coreipc::kNsDestroy, &rec);
    if (st < 0)
        IPC_FAILURE("NameServer_destroy", st, kIoctlFail);
    NameServerDrv_close();
    return st;
}

void NameServer_getConfig(NameServer_Config* cfg)
{
    IPC_ASSERT((cfg != NULL));
    if (!cfg) {
        IPC_FAILURE("NameServer_getConfig", -1, "Argument of type (NameServer_Config *) passed is null!\n");
        return;
    }
    if (gNs.refCount > 0) {
        *cfg = gNs.cfg;
        return;
    }
    // Without a setup the driver is opened only for this query, and the close at the end pairs
    // with this open.
    int32_t st = NameServerDrv_open();
    if (st < 0) {
        IPC_FAILURE("NameServer_getConfig", st, "Failed to open driver handle!\n");
        return;
    }
    coreipc::LowArg arg(cfg, sizeof *cfg, false, true);
    coreipc::NameServerCmd rec{};
    rec.args[0] = arg.addr();
    st = arg.ok() ? send(coreipc::kNsGetConfig, &rec) : -3;
    if (st < 0)
        IPC_FAILURE("NameServer_getConfig", st, kIoctlFail);
    NameServerDrv_close();
}

void NameServer_Params_init(NameServer_Params* params)
{
    IPC_ASSERT((params != NULL));
    if (notSetUp("NameServer_Params_init") ||
        nullArg(params, "NameServer_Params_init", "Argument of type (NameServer_Params *) passed is null!\n"))
        return;
    // The driver fills a wire record with a fixed layout, and the fields are copied one by one
    // into the caller's structure. On failure *params is left as it was.
    coreipc::NameServerParamsWire w{};
    int32_t st;
    {
        // The inner block ends the life of arg before w is read, so anything its destructor writes
        // back to w is in place by then.
        coreipc::LowArg arg(&w, sizeof w, false, true);
        coreipc::NameServerCmd rec{};
        rec.args[0] = arg.addr();
        st = arg.ok() ? send(coreipc::kNsParamsInit, &rec) : -3;
    }
    if (st < 0) {
        IPC_FAILURE("NameServer_Params_init", st, kIoctlFail);
        return;
    }
    *params = NameServer_Params{w.maxRuntimeEntries, nullptr, w.checkExisting, w.maxValueLen, w.maxNameLen};
}

NameServer_Handle NameServer_create(const char* name, const NameServer_Params* params)
{
    IPC_ASSERT((params != NULL));
    IPC_ASSERT((name != NULL));
    if (notSetUp("NameServer_create") || nullArg(params, "NameServer_create", "params passed is NULL!\n") ||
        nullArg(name, "NameServer_create", "name passed is null!\n"))
        return nullptr;
    // The caller's parameters are repacked into the wire layout; the second field is sent as 0 and
    // the caller's pointer in that place is not passed on.
    coreipc::NameServerParamsWire w{params->maxRuntimeEntries, 0, params->checkExisting, params->maxValueLen, params->maxNameLen};
    NameArg n(name);
    coreipc::LowArg p(&w, sizeof w);
    if (!n.arg.ok() || !p.ok())
        return nullptr;
    coreipc::NameServerCmd rec{};
    rec.args[1] = n.arg.addr();
    rec.args[2] = n.len;
    rec.args[3] = p.addr();
    const int32_t st = send(coreipc::kNsCreate, &rec);
    if (st < 0) {
        IPC_FAILURE("NameServer_create", st, kIoctlFail);
        return nullptr;
    }
    // The driver returns the new table's handle in args[0], the slot left at zero in the request.
    NameServer_Handle h = newHandle(rec.args[0]);
    if (!h)
        IPC_FAILURE("NameServer_create", -3, "Memory allocation failed for handle!\n");
    return h;
}

int32_t NameServer_delete(NameServer_Handle* handlePtr)
{
    IPC_ASSERT((handlePtr != NULL));
    if (notSetUp("NameServer_delete"))
        return -7;
    // The order matters: *handlePtr may be read only after handlePtr itself has passed the check.
    if (nullArg(handlePtr, "NameServer_delete", "handlePtr passed is NULL!\n") ||
        nullArg(*handlePtr, "NameServer_delete", "*handlePtr passed is NULL!\n"))
        return -2;
    coreipc::NameServerCmd rec{};
    rec.args[0] = (*handlePtr)->knlHandle;
    const int32_t st = send(coreipc::kNsDelete, &rec);
    // When the driver refuses, the handle object is kept and *handlePtr still points to it, so the
    // caller can use it or try again.
    if (st < 0) {
        IPC_FAILURE("NameServer_delete", st, kIoctlFail);
        return st;
    }
    // The table is gone: the handle goes with it, as at close.
    Memory_free(nullptr, *handlePtr, sizeof(NameServer_Object));
    *handlePtr = nullptr;
    return st;
}

int32_t NameServer_open(const char* name, NameServer_Handle* handlePtr)
{
    if (notSetUp("NameServer_open"))
        return -7;
    if (nullArg(name, "NameServer_open", "name passed is NULL!\n") ||
        nullArg(handlePtr, "NameServer_open", "handlePtr passed is null!\n"))
        return -2;
    NameArg n(name);
    if (!n.arg.ok())
        return -3;
    coreipc::NameServerCmd rec{};
    rec.args[1] = n.arg.addr();
    rec.args[2] = n.len;
    // Any driver failure comes back as -1, whereas close and delete pass on the driver's own
    // status. *handlePtr is written only on success.
    if (send(coreipc::kNsOpen, &rec) < 0) {
        IPC_FAILURE("NameServer_open", -1, kIoctlFail);
        return -1;
    }
    NameServer_Handle h = newHandle(rec.args[0]);
    if (!h) {
        IPC_FAILURE("NameServer_open", -3, "Memory allocation failed for handle!\n");
        return -3;
    }
    *handlePtr = h;
    return 0;
}

int32_t NameServer_close(NameServer_Handle* handlePtr)
{
    if (notSetUp("NameServer_close"))
        return -7;
    if (nullArg(handlePtr, "NameServer_close", "handlePtr passed is NULL!\n") ||
        nullArg(*handlePtr, "NameServer_close", "*handlePtr passed is NULL!\n"))
        return -2;
    coreipc::NameServerCmd rec{};
    rec.args[0] = (*handlePtr)->knlHandle;
    const int32_t st = send(coreipc::kNsClose, &rec);
    if (st < 0) {
        IPC_FAILURE("NameServer_close", st, kIoctlFail);
        return st;
    }
    // Frees only the object in this process, after the driver has accepted the close. Clearing the
    // caller's pointer makes a second close fail the null check instead of freeing twice; other
    // copies of the pointer become invalid.
    Memory_free(nullptr, *handlePtr, sizeof(NameServer_Object));
    *handlePtr = nullptr;
    return st;
}

// Each successful call allocates a new handle object, so two calls for one name give two pointers,
// each of which has to be released.
NameServer_Handle NameServer_getHandle(const char* name)
{
    if (notSetUp("NameServer_getHandle") || nullArg(name, "NameServer_getHandle", "name is null!\n"))
        return nullptr;
    NameArg n(name);
    if (!n.arg.ok())
        return nullptr;
    coreipc::NameServerCmd rec{};
    rec.args[1] = n.arg.addr();
    rec.args[2] = n.len;
    const int32_t st = send(coreipc::kNsGetHandle, &rec);
    if (st < 0) {
        IPC_FAILURE("NameServer_getHandle", st, kIoctlFail);
        return nullptr;
    }
    NameServer_Handle h = newHandle(rec.args[0]);
    if (!h)
        IPC_FAILURE("NameServer_getHandle", -3, "Memory allocation failed for handle!\n");
    return h;
}

void* NameServer_add(NameServer_Handle handle, const char* name, const void* buf, uint32_t len)
{
    if (notSetUp("NameServer_add") || nullArg(handle, "NameServer_add", "handle: Handle is null!\n") ||
        nullArg(name, "NameServer_add", "name: name is null!\n") || nullArg(buf, "NameServer_add", "buf: buf is null!\n"))
        return nullptr;
    if (len == 0) {
        IPC_FAILURE("NameServer_add", -2, "len: Length is zero!\n");
        return nullptr;
    }
    NameArg n(name);
    coreipc::LowArg v(buf, len);
    if (!n.arg.ok() || !v.ok())
        return nullptr;
    // Request: args[0] is the table, args[1] and args[2] the name and its length, args[3] and
    // args[4] the value and its length. The reply puts the new entry in args[5].
    coreipc::NameServerCmd rec{};
    rec.args[0] = handle->knlHandle;
    rec.args[1] = n.arg.addr();
    rec.args[2] = n.len;
    rec.args[3] = v.addr();
    rec.args[4] = len;
    const int32_t st = send(coreipc::kNsAdd, &rec);
    if (st < 0) {
        IPC_FAILURE("NameServer_add", st, kIoctlFail);
        return nullptr;
    }
    return coreipc::fromU32(rec.args[5]);  // opaque entry
}

void* NameServer_addUInt32(NameServer_Handle handle, const char* name, uint32_t value)
{
    // Checked here as well so that the message carries this function's name. The value's address
    // is never null and its length is 4, so the buf and len checks in NameServer_add cannot fail.
    if (nullArg(handle, "NameServer_addUInt32", "handle: Handle is null!\n") ||
        nullArg(name, "NameServer_addUInt32", "name: name is null!\n"))
        return nullptr;
    return NameServer_add(handle, name, &value, sizeof value);
}

namespace {

// Shared body of the get calls. On entry *len is the room in value, on return the length the
// driver reports. func only names the caller in log messages.
int32_t getCommon(const char* func, uint32_t nr, NameServer_Handle handle, const char* name, void* value, uint32_t* len,
                  const uint16_t* procId)
{
    if (notSetUp(func))
        return -7;
    if (nullArg(handle, func, "handle: Handle is null!\n") || nullArg(name, func, "name: name is null!\n") ||
        nullArg(value, func, "value: value is null!\n") || nullArg(len, func, "len: length is null!\n"))
        return -2;
    if (*len == 0) {
        IPC_FAILURE(func, -2, "*len: length is zero!\n");
        return -2;
    }
    // The id list ends at MultiProc_INVALIDID or after MultiProc_MAXPROCESSORS entries, so a full
    // list needs no end mark. {2, 0, MultiProc_INVALIDID} gives count 2 and 4 bytes of ids. A null
    // list and an empty one both give count 0 and are sent with address 0.
    uint32_t count = 0;
    if (procId)
        while (count < MultiProc_MAXPROCESSORS && procId[count] != MultiProc_INVALIDID)
            ++count;
    NameArg n(name);
    coreipc::LowArg v(value, *len, false, true);
    coreipc::LowArg ids(procId, count * sizeof(uint16_t));
    if (!n.arg.ok() || !v.ok() || !ids.ok())
        return -3;
    coreipc::NameServerCmd rec{};
    rec.args[0] = handle->knlHandle;
    rec.args[1] = n.arg.addr();
    rec.args[2] = n.len;
    rec.args[3] = v.addr();
    rec.args[4] = *len;
    rec.args[5] = count ? ids.addr() : 0;
    rec.args[6] = count;
    const int32_t st = send(nr, &rec);
    // For kNsGet a status of -5 is an expected outcome: it is returned without a log message and
    // *len is still updated. The same status from kNsGetLocal is logged and leaves *len alone.
    if (st >= 0 || (st == -5 && nr == coreipc::kNsGet)) {
        *len = rec.args[4];
        return st;
    }
    IPC_FAILURE(func, st, kIoctlFail);
    return st;
}

}  // namespace

int32_t NameServer_get(NameServer_Handle handle, const char* name, void* value, uint32_t* len, const uint16_t* procId)
{
    return getCommon("NameServer_get", coreipc::kNsGet, handle, name, value, len, procId);
}

int32_t NameServer_getUInt32(NameServer_Handle handle, const char* name, void* value, const uint16_t* procId)
{
    // The value buffer must have room for 4 bytes, whatever type the caller's pointer had.
    uint32_t len = sizeof(uint32_t);
    const int32_t st = NameServer_get(handle, name, value, &len, procId);
    if (st < 0 && st != -5)
        IPC_FAILURE("NameServer_getUInt32", st, "NameServer_get failed!\n");
    return st;
}

int32_t NameServer_getLocal(NameServer_Handle handle, const char* name, void* value, uint32_t* len)
{
    return getCommon("NameServer_getLocal", coreipc::kNsGetLocal, handle, name, value, len, nullptr);
}

int32_t NameServer_getLocalUInt32(NameServer_Handle handle, const char* name, void* value)
{
    uint32_t len = sizeof(uint32_t);
    const int32_t st = NameServer_getLocal(handle, name, value, &len);
    // No second message for -5; getCommon has already logged it for the local lookup.
    if (st < 0 && st != -5)
        IPC_FAILURE("NameServer_getLocalUInt32", st, "NameServer_getLocal failed!\n");
    return st;
}

uint32_t NameServer_match(NameServer_Handle handle, const char* name, uint32_t* value)
{
    if (notSetUp("NameServer_match") || nullArg(name, "NameServer_match", "name is null!\n") ||
        nullArg(handle, "NameServer_match", "handle is null!\n") || nullArg(value, "NameServer_match", "value is null!\n"))
        return 0;
    NameArg n(name);
    if (!n.arg.ok())
        return 0;
    coreipc::NameServerCmd rec{};
    rec.args[0] = handle->knlHandle;
    rec.args[1] = n.arg.addr();
    rec.args[2] = n.len;
    // args[3] works both ways: it carries the caller's value in and the driver's value out. The
    // result is in args[4]. On failure the function returns 0 and *value keeps its old content.
    rec.args[3] = *value;
    const int32_t st = send(coreipc::kNsMatch, &rec);
    if (st < 0) {
        IPC_FAILURE("NameServer_match", st, kIoctlFail);
        return 0;
    }
    *value = rec.args[3];
    return rec.args[4];
}

int32_t NameServer_remove(NameServer_Handle handle, const char* name)
{
    if (notSetUp("NameServer_remove"))
        return -7;
    if (nullArg(handle, "NameServer_remove", "Handle is null!\n") || nullArg(name, "NameServer_remove", "name: name is null!\n"))
        return -2;
    NameArg n(name);
    if (!n.arg.ok())
        return -3;
    coreipc::NameServerCmd rec{};
    rec.args[0] = handle->knlHandle;
    rec.args[1] = n.arg.addr();
    rec.args[2] = n.len;
    const int32_t st = send(coreipc::kNsRemove, &rec);
    if (st < 0)
        IPC_FAILURE("NameServer_remove", st, kIoctlFail);
    return st;
}

int32_t NameServer_removeEntry(NameServer_Handle handle, void* entry)
{
    if (notSetUp("NameServer_removeEntry"))
        return -7;
    // An entry is the pointer NameServer_add returned, turned back into the 32-bit number the
    // driver gave. A pointer that toU32 rejects gives -2 without a message.
    uint32_t e = 0;
    if (nullArg(handle, "NameServer_removeEntry", "Handle is null!\n") ||
        nullArg(entry, "NameServer_removeEntry", "entry: entry is null!\n") || !coreipc::toU32(entry, &e))
        return -2;
    coreipc::NameServerCmd rec{};
    rec.args[0] = handle->knlHandle;
    rec.args[1] = e;
    const int32_t st = send(coreipc::kNsRemoveEntry, &rec);
    if (st < 0)
        IPC_FAILURE("NameServer_removeEntry", st, kIoctlFail);
    return st;
}

uint16_t NameServer_isRegistered(uint16_t procId)
{
    // The limit comes from MultiProc's configuration. Before that has been loaded the count is 0,
    // so any id is refused here.
    if (procId >= MultiProc_getNumProcessors()) {
        IPC_ASSERT_T(false, "(procId < MultiProc_getNumProcessors ())");
        IPC_FAILURE("NameServer_isRegistered", -2, "Invalid procid!\n");
        return 0;
    }
    if (gNs.refCount == 0)
        return 0;
    coreipc::NameServerCmd rec{};
    rec.args[0] = procId;
    if (send(coreipc::kNsIsRegistered, &rec) < 0)
        return 0;
    // The answer is in the upper 16 bits of the word that carried the id in. A reply of 0x00010002
    // gives 1, while an unchanged 0x00000002 gives 0.
    return static_cast<uint16_t>(rec.args[0] >> 16);
}
