/*
 * Gives a process access to linked lists that the kernel side keeps, by turning each call into a
 * ListMPCmd record sent through the ListMP driver. A user handle is a small local object holding
 * the kernel's handle, which goes into args[0] of requests on an existing list. List elements
 * cross as shared region pointers and are turned back into process addresses on return.
 * ListMP_setup has to come first, since most calls test the module's reference count and fail with
 * -7 while it is 0. Calls that share a shape run through common helpers and differ only in the
 * request number.
 */
#include "ipc/ListMP.h"

#include "ModuleSetup.h"
#include "ipc/abi_addr.h"
#include "ipc/Drv.h"
#include "ipc/SharedRegion.h"

namespace {

// The module record handed to the ipcmod helpers. Its refCount is what the code here tests to
// learn whether the module is set up.
ipcmod::Module gDrv{"ListMP", 6, 0, ListMPDrv_open, ListMPDrv_close, ListMPDrv_ioctl, -7, 0, {}, __FILE__};

const char* const kIoctlFail = "API (through IOCTL) failed on kernel-side!\n";
const char* const kNotInit = "Module is not initialized!\n";

int32_t send(uint32_t nr, coreipc::ListMPCmd* rec) { return ListMPDrv_ioctl(coreipc::listCmd(nr), rec); }

using ipcmod::srptrOf;

// Only the invalid marker becomes null here; a plain 0 is passed on to SharedRegion_getPtr, so
// callers for whom 0 means none must test it first.
void* ptrOf(uint32_t sp) { return sp == SharedRegion_INVALIDSRPTR ? nullptr : SharedRegion_getPtr(sp); }

bool up(const char* func)
{
    if (gDrv.refCount > 0)
        return true;
    IPC_FAILURE(func, -7, kNotInit);
    return false;
}

// Set-up is checked before the handle, so a null handle on a module that is not set up is reported
// as -7, not -2.
bool usable(const char* func, ListMP_Handle handle)
{
    if (!up(func))
        return false;
    if (!handle) {
        IPC_ASSERT(handle != NULL);
        IPC_FAILURE(func, -2, "Invalid NULL handle pointer specified!\n");
        return false;
    }
    return true;
}

// Wraps a kernel handle; null when the object cannot be had.
ListMP_Handle wrap(const char* func, uint32_t knl)
{
    auto* obj = static_cast<ListMP_Object*>(Memory_calloc(nullptr, sizeof(ListMP_Object), 0, nullptr));
    if (!obj) {
        IPC_FAILURE(func, -3, "Memory allocation failed for handle!\n");
        return nullptr;
    }
    obj->knlObject = knl;
    return obj;
}

// A request on a list; a failure is reported with the kernel's status.
int32_t request(const char* func, uint32_t nr, coreipc::ListMPCmd* rec) { return ipcmod::request(gDrv, func, nr, rec); }

// Shared by open by name and open by address. A kernel failure leaves *handlePtr as it was; if
// only the local allocation fails, it becomes null and -3 is returned.
int32_t openCommon(const char* func, uint32_t nr, coreipc::ListMPCmd* rec, ListMP_Handle* handlePtr)
{
    const int32_t st = send(nr, rec);
    if (st < 0) {
        // Status -5 goes back to the caller without a failure report; other negative ones are
        // reported first. That is why this uses send and not request.
        if (st != -5)
            IPC_FAILURE(func, st, kIoctlFail);
        return st;
    }
    // The kernel returns its handle in args[0].
    ListMP_Handle h = wrap(func, rec->args[0]);
    *handlePtr = h;
    return h ? 0 : -3;
}

// Does both delete and close, which differ only in the request number. The caller's variable is
// set to null at the end, so the freed object cannot be reached through it again.
int32_t release(const char* func, uint32_t nr, ListMP_Handle* handlePtr)
{
    if (!up(func))
        return -7;
    if (!handlePtr) {
        IPC_ASSERT(handlePtr != NULL);
        IPC_FAILURE(func, -2, "handlePtr passed is NULL!\n");
        return -2;
    }
    if (!*handlePtr) {
        IPC_ASSERT(*handlePtr != NULL);
        IPC_FAILURE(func, -2, "*handlePtr passed is NULL!\n");
        return -2;
    }
    coreipc::ListMPCmd rec{};
    rec.args[0] = (*handlePtr)->knlObject;
    const int32_t st = request(func, nr, &rec);
    // The user object goes whatever the kernel answered.
    Memory_free(nullptr, *handlePtr, sizeof(ListMP_Object));
    *handlePtr = nullptr;
    return st;
}

// Common path of getHead and getTail: the handle goes in and the element comes back in args[1].
// Null can mean a failed check, a failed request or an invalid shared region pointer, and the
// result does not tell which.
void* take(const char* func, uint32_t nr, ListMP_Handle handle)
{
    if (!usable(func, handle))
        return nullptr;
    coreipc::ListMPCmd rec{};
    rec.args[0] = handle->knlObject;
    if (request(func, nr, &rec) < 0)
        return nullptr;
    return ptrOf(rec.args[1]);
}

int32_t put(const char* func, uint32_t nr, ListMP_Handle handle, void* elem)
{
    // usable only answers yes or no, so the count is read again to pick the status: -2 for a null
    // handle, -7 for a module that is not set up.
    if (!usable(func, handle))
        return gDrv.refCount ? -2 : -7;
    if (!elem) {
        IPC_ASSERT(elem != NULL);
        IPC_FAILURE(func, -2, "elem passed is NULL!\n");
        return -2;
    }
    coreipc::ListMPCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[1] = srptrOf(elem);
    return request(func, nr, &rec);
}

// Common path of next and prev. The current element takes args[1], so the neighbour comes back in
// args[2], one word later than in take. Unlike put, a null elem is not refused here but goes
// through srptrOf like any other.
void* step(const char* func, uint32_t nr, ListMP_Handle handle, void* elem)
{
    if (!usable(func, handle))
        return nullptr;
    coreipc::ListMPCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[1] = srptrOf(elem);
    if (request(func, nr, &rec) < 0)
        return nullptr;
    return ptrOf(rec.args[2]);
}

}  // namespace

void ListMP_getConfig(ListMP_Config* cfg)
{
    if (!cfg) {
        IPC_ASSERT(cfg != NULL);
        IPC_FAILURE("ListMP_getConfig", -2, "Argument of type (ListMP_Config *) passed is null!\n");
        return;
    }
    ipcmod::fetchOnce<coreipc::ListMPCmd>(gDrv, "ListMP_getConfig", coreipc::kNrGetConfig, 0, cfg, sizeof *cfg);
}

int32_t ListMP_setup(const ListMP_Config* cfg)
{
    // sizeof does not evaluate its operand, so a null cfg is not read at this point.
    return ipcmod::setup(gDrv, cfg, sizeof *cfg, "ListMP module has been already setup in this process.\n RefCount: [%d]\n\n", false);
}

int32_t ListMP_destroy()
{
    IPC_REQUIRE(gDrv.refCount > 0, "ListMP_destroy", -7, kNotInit);
    int32_t st = 0;
    // A false answer ends the call with the status left in st; the destroy request and the driver
    // close below follow only on true.
    if (!ipcmod::lastUser(gDrv, nullptr, "ListMP module has been setup by other clients in this process.\n    RefCount: [%d]\n\n",
                          -7, false, &st))
        return st;
    coreipc::ListMPCmd rec{};
    // Sent before the driver is closed, because the request travels through it. The close then
    // happens whatever status came back.
    st = request("ListMP_destroy", coreipc::kNrDestroy, &rec);
    ListMPDrv_close();
    return st;
}

void ListMP_Params_init(ListMP_Params* params)
{
    if (!up("ListMP_Params_init"))
        return;
    if (!params) {
        IPC_ASSERT(params != NULL);
        IPC_FAILURE("ListMP_Params_init", -2, "Argument of type (ListMP_Params *) passed is null!\n");
        return;
    }
    // Defaults arrive in the wire layout, with 32-bit words for pointers, and are converted field
    // by field. If the fetch fails, params stays untouched.
    coreipc::ListMPParamsWire w{};
    if (ipcmod::fetch(gDrv, "ListMP_Params_init", coreipc::kNrParamsInit, coreipc::ListMPCmd{}, 0, &w, sizeof w) < 0)
        return;
    params->gate = nullptr;
    // Tests 0 separately, since ptrOf maps only the invalid marker to null.
    params->sharedAddr = w.sharedAddr == 0 ? nullptr : ptrOf(w.sharedAddr);
    params->name = static_cast<const char*>(coreipc::fromU32(w.name));
    params->regionId = w.regionId;
}

ListMP_Handle ListMP_create(const ListMP_Params* params)
{
    Trace_enter("ListMP_create", "params", params);
    if (!up("ListMP_create"))
        return nullptr;
    if (!params) {
        IPC_ASSERT(params != NULL);
        IPC_FAILURE("ListMP_create", -2, "Params passed is NULL!\n");
        return nullptr;
    }
    // One of the two is enough: an address for the list, or a region id. Only when both are absent
    // is the call refused.
    if (!params->sharedAddr && params->regionId == SharedRegion_INVALIDREGIONID) {
        IPC_ASSERT(params->sharedAddr != NULL || params->regionId != SharedRegion_INVALIDREGIONID);
        IPC_FAILURE("ListMP_create", -2, "Please provide a valid shared region address or Region Id!\n");
        return nullptr;
    }
    Trace_print(Trace_mask, Trace_LEVEL1, "    ListMP_create: Shared addr [0x%x]\n\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(params->sharedAddr)));
    const uint32_t sp = srptrOf(params->sharedAddr);
    Trace_print(Trace_mask, Trace_LEVEL1, "    ListMP_create: Shared buffer addr SrPtr [0x%x]\n\n", sp);
    // Counts the terminating zero, so "abc" gives 4, while a list without a name gives 0.
    const uint32_t nameLen = params->name ? String_len(params->name) + 1 : 0;
    // The order matters: the name's address must be known before it goes into w, and w must be
    // complete before p is made from it. Both objects have to outlive the send below, as the
    // record and w refer to their addresses.
    coreipc::LowArg n(params->name, nameLen);
    coreipc::ListMPParamsWire w{};
    w.gate = params->gate ? GateMP_getKnlHandle(params->gate) : 0;
    w.sharedAddr = sp;
    w.name = params->name ? n.addr() : 0;
    w.regionId = params->regionId;
    coreipc::LowArg p(&w, sizeof w);
    if (!n.ok() || !p.ok())
        return nullptr;
    // args[0] stays 0 on the way in and brings back the new kernel handle.
    coreipc::ListMPCmd rec{};
    rec.args[1] = p.addr();
    rec.args[2] = nameLen;
    rec.args[3] = sp;
    rec.args[4] = w.gate;
    const int32_t st = send(coreipc::kNrCreate, &rec);
    if (st < 0) {
        IPC_FAILURE("ListMP_create", st, kIoctlFail);
        return nullptr;
    }
    ListMP_Handle h = wrap("ListMP_create", rec.args[0]);
    if (!h)
        IPC_FAILURE("ListMP_create", -3, "ListMP creation failed on user-side!\n");
    return h;
}

int32_t ListMP_delete(ListMP_Handle* handlePtr) { return release("ListMP_delete", coreipc::kNrDelete, handlePtr); }
int32_t ListMP_close(ListMP_Handle* handlePtr) { return release("ListMP_close", coreipc::kNrClose, handlePtr); }

int32_t ListMP_open(const char* name, ListMP_Handle* handlePtr)
{
    if (!up("ListMP_open"))
        return -7;
    if (!name) {
        IPC_ASSERT(name != NULL);
        IPC_FAILURE("ListMP_open", -2, "name passed is NULL!\n");
        return -2;
    }
    if (!handlePtr) {
        IPC_ASSERT(handlePtr != NULL);
        IPC_FAILURE("ListMP_open", -2, "Invalid NULL handlePtr specified!\n");
        return -2;
    }
    // The length again includes the terminating zero: a five-letter name is sent as 6.
    const uint32_t len = String_len(name) + 1;
    coreipc::LowArg n(name, len);
    if (!n.ok())
        return -3;
    coreipc::ListMPCmd rec{};
    rec.args[1] = len;
    rec.args[2] = n.addr();
    return openCommon("ListMP_open", coreipc::kNrOpen, &rec, handlePtr);
}

int32_t ListMP_openByAddr(void* sharedAddr, ListMP_Handle* handlePtr)
{
    if (!up("ListMP_openByAddr"))
        return -7;
    if (!handlePtr) {
        IPC_ASSERT(handlePtr != NULL);
        IPC_FAILURE("ListMP_openByAddr", -2, "Invalid NULL handlePtr specified!\n");
        return -2;
    }
    coreipc::ListMPCmd rec{};
    rec.args[1] = srptrOf(sharedAddr);
    return openCommon("ListMP_openByAddr", coreipc::kLmOpenByAddr, &rec, handlePtr);
}

// False does not prove that the list holds elements: it is also the answer for a null handle, a
// module that is not set up or a failed request.
bool ListMP_empty(ListMP_Handle handle)
{
    if (!usable("ListMP_empty", handle))
        return false;
    coreipc::ListMPCmd rec{};
    rec.args[0] = handle->knlObject;
    if (request("ListMP_empty", coreipc::kLmEmpty, &rec) < 0)
        return false;
    // Only the low 16 bits count as the answer: 0x00000001 means empty, while 0x00010000 does not.
    return (rec.args[1] & 0xFFFF) != 0;
}

void* ListMP_getHead(ListMP_Handle handle) { return take("ListMP_getHead", coreipc::kLmGetHead, handle); }
void* ListMP_getTail(ListMP_Handle handle) { return take("ListMP_getTail", coreipc::kLmGetTail, handle); }
int32_t ListMP_putHead(ListMP_Handle handle, void* elem) { return put("ListMP_putHead", coreipc::kLmPutHead, handle, elem); }
int32_t ListMP_putTail(ListMP_Handle handle, void* elem) { return put("ListMP_putTail", coreipc::kLmPutTail, handle, elem); }

int32_t ListMP_insert(ListMP_Handle handle, void* newElem, void* curElem)
{
    if (!usable("ListMP_insert", handle))
        return gDrv.refCount ? -2 : -7;
    if (!newElem || !curElem) {
        IPC_ASSERT(newElem != NULL && curElem != NULL);
        // When both are null, the text names newElem.
        IPC_FAILURE("ListMP_insert", -2, newElem ? "curElem passed is NULL!\n" : "newElem passed is NULL!\n");
        return -2;
    }
    coreipc::ListMPCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[1] = srptrOf(newElem);
    // curElem marks the place in the list and goes in the word after the new element.
    rec.args[2] = srptrOf(curElem);
    return request("ListMP_insert", coreipc::kLmInsert, &rec);
}

int32_t ListMP_remove(ListMP_Handle handle, void* elem)
{
    if (!usable("ListMP_remove", handle))
        return gDrv.refCount ? -2 : -7;
    if (!elem) {
        IPC_ASSERT(elem != NULL);
        IPC_FAILURE("ListMP_remove", -2, "elem pointer passed is NULL!\n");
        return -2;
    }
    coreipc::ListMPCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[1] = srptrOf(elem);
    return request("ListMP_remove", coreipc::kLmRemove, &rec);
}

void* ListMP_next(ListMP_Handle handle, void* elem) { return step("ListMP_next", coreipc::kLmNext, handle, elem); }
void* ListMP_prev(ListMP_Handle handle, void* elem) { return step("ListMP_prev", coreipc::kLmPrev, handle, elem); }

// Returns the size the kernel reports, or 0 on any failure; null params gives 0 without a report
// of its own.
uint32_t ListMP_sharedMemReq(const ListMP_Params* params)
{
    if (!up("ListMP_sharedMemReq") || !params)
        return 0;
    coreipc::ListMPCmd rec{};
    // The words are not laid out as in ListMP_create: the gate is in args[2] and the name length
    // in args[4], the reverse of there, while the shared address is in args[3] in both. args[1] is
    // left for the size that comes back.
    rec.args[2] = params->gate ? GateMP_getKnlHandle(params->gate) : 0;
    rec.args[3] = srptrOf(params->sharedAddr);
    rec.args[4] = params->name ? String_len(params->name) + 1 : 0;
    if (request("ListMP_sharedMemReq", coreipc::kLmSharedMemReq, &rec) < 0)
        return 0;
    return rec.args[1];
}
