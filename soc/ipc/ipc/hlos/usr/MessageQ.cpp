/*
 * Forwards message-queue operations from a user process to a kernel driver. A typical operation
 * checks its arguments, fills words of a zeroed MessageQCmd, sends it by ioctl and reads the
 * results back from the same record. MessageQ_setup and MessageQ_destroy move the count in gDrv,
 * and most operations refuse to run while it is zero. A queue handle is a small local object
 * pairing the kernel's object word with the queue id. Messages cross to the driver as
 * shared-region pointers, not process addresses, and are translated back into local pointers on
 * return.
 */
#include "ipc/MessageQ.h"

#include "ModuleSetup.h"
#include "ipc/abi_addr.h"
#include "ipc/Drv.h"
#include "ipc/MultiProc.h"
#include "ipc/SharedRegion.h"

namespace {

// The initialiser is positional: 5 argument words per record, the configuration address in word 0,
// and -7 as the status of a use before set-up. The last two members keep their defaults, so an
// argument that cannot be passed yields -3.
ipcmod::Module gDrv{"MessageQ", 5, 0, MessageQDrv_open, MessageQDrv_close, MessageQDrv_ioctl, -7, 0, {}, __FILE__};

const char* const kIoctlFail = "API (through IOCTL) failed on kernel-side!\n";
const char* const kNotInit = "Module is not initialized!\n";
const char* const kInvalid = "Modules is in an invalid state!\n";

// Returns the driver's status without reporting it, so callers decide which negative results
// deserve a failure report.
int32_t send(uint32_t nr, coreipc::MessageQCmd* rec) { return MessageQDrv_ioctl(coreipc::msgqCmd(nr), rec); }

using ipcmod::srptrOf;

// Reports the missing set-up as -7 but returns only a bool, because callers differ in their
// failure result: a status, a null pointer, a zero or nothing.
bool up(const char* func, const char* text = kNotInit)
{
    if (gDrv.refCount > 0)
        return true;
    IPC_FAILURE(func, -7, text);
    return false;
}

}  // namespace

// Usable before set-up, since fetchOnce opens the driver for this one request and closes it again.
// No status is returned, so a failure shows only in the failure report.
void MessageQ_getConfig(MessageQ_Config* cfg)
{
    Trace_enter("MessageQ_getConfig", "cfg", cfg);
    if (!cfg) {
        IPC_ASSERT(cfg != NULL);
        IPC_FAILURE("MessageQ_getConfig", -2, "Argument of type (MessageQ_Config *) passed is null!\n");
        return;
    }
    ipcmod::Step step;
    ipcmod::fetchOnce<coreipc::MessageQCmd>(gDrv, "MessageQ_getConfig", coreipc::kNrGetConfig, 0, cfg, sizeof *cfg, &step);
    // Only a failed open skips the leave trace. A request that the driver rejected still counts as
    // Sent and reaches it.
    if (step == ipcmod::Step::OpenFailed)
        return;
    Trace_leave("MessageQ_getConfig", false, 0);
}

int32_t MessageQ_setup(const MessageQ_Config* cfg)
{
    Trace_enter("MessageQ_setup", "cfg", cfg);
    ipcmod::Step step;
    // A null cfg is acceptable: sizeof does not evaluate its operand, and setup then sends 0 as
    // the configuration address. The false means the count is raised without the system gate, so
    // concurrent callers must serialise themselves.
    const int32_t st = ipcmod::setup(gDrv, cfg, sizeof *cfg, "MessageQ module has been already setup in this process.\n    RefCount: [%d]\n\n",
                                     false, &step);
    // A repeat set-up returns 1 here and a failed open returns its error. Only a call that reached
    // the driver goes on to the leave trace.
    if (step != ipcmod::Step::Sent)
        return st;
    Trace_leave("MessageQ_setup", true, static_cast<uintptr_t>(st));
    return st;
}

// Undoes one set-up. After two set-ups the first call lowers the count from 2 to 1 and returns 0
// without touching the driver; the second sends the destroy request and closes.
int32_t MessageQ_destroy()
{
    Trace_enter("MessageQ_destroy");
    if (gDrv.refCount == 0) {
        IPC_FAILURE("MessageQ_destroy", -7, kNotInit);
        return -7;
    }
    if (--gDrv.refCount > 0)
        return 0;
    coreipc::MessageQCmd rec{};
    const int32_t st = ipcmod::request(gDrv, "MessageQ_destroy", coreipc::kNrDestroy, &rec);
    // Closing comes after the request, which needs the open driver, and happens whatever the
    // request returned: the count is already zero, so a further destroy would be turned away
    // before this point.
    MessageQDrv_close();
    Trace_leave("MessageQ_destroy", true, static_cast<uintptr_t>(st));
    return st;
}

void MessageQ_Params_init(MessageQ_Params* params)
{
    if (!up("MessageQ_Params_init"))
        return;
    if (!params) {
        IPC_ASSERT(params != NULL);
        IPC_FAILURE("MessageQ_Params_init", -2, "Argument of type (MessageQ_Params *) passed is null!\n");
        return;
    }
    // The driver fills this wire copy rather than the caller's structure, because the synchronizer
    // is a pointer there and a plain word here. Copying only after success also leaves *params
    // untouched when the fetch fails.
    coreipc::MessageQParamsWire w{};
    if (ipcmod::fetch(gDrv, "MessageQ_Params_init", coreipc::kNrParamsInit, coreipc::MessageQCmd{}, 1, &w, sizeof w) < 0)
        return;
    params->synchronizer = coreipc::fromU32(w.synchronizer);
    params->reserved = w.reserved;
}

// Creates the queue in the kernel first, then wraps it in a local object that the caller holds
// until MessageQ_delete. Both the name and the params may be null.
MessageQ_Handle MessageQ_create(const char* name, const MessageQ_Params* params)
{
    Trace_enter("MessageQ_create", "name", name, "params", params);
    if (!up("MessageQ_create"))
        return nullptr;
    // Only a null synchronizer gets past this test, which is why the wire copy below can carry a
    // constant 0 in that field.
    if (params && params->synchronizer) {
        IPC_ASSERT(params->synchronizer == NULL);
        IPC_FAILURE("MessageQ_create", -2, "Cannot provide non-NULL synchronizer on HLOS!\n");
        return nullptr;
    }
    // The length includes the terminating zero: the name abc gives 4, while a null name gives 0
    // and is sent with a zero address.
    const uint32_t len = name ? String_len(name) + 1 : 0;
    // This argument and the one for the params must stay alive until the request returns, since
    // the record carries only their addresses.
    coreipc::LowArg n(name, len);
    coreipc::MessageQParamsWire w{0, params ? params->reserved : 0};
    coreipc::LowArg p(&w, sizeof w);
    if (!n.ok() || !p.ok())
        return nullptr;
    coreipc::MessageQCmd rec{};
    // Words 1 to 3 carry the request. The driver answers in words 0 and 4, with the kernel object
    // and the queue id, which are read only after a successful status.
    rec.args[1] = name ? n.addr() : 0;
    rec.args[2] = params ? p.addr() : 0;
    rec.args[3] = len;
    const int32_t st = send(coreipc::kNrCreate, &rec);
    if (st < 0) {
        IPC_FAILURE("MessageQ_create", st, kIoctlFail);
        return nullptr;
    }
    auto* obj = static_cast<MessageQ_Object*>(Memory_calloc(nullptr, sizeof(MessageQ_Object), 0, nullptr));
    if (!obj) {
        IPC_FAILURE("MessageQ_create", -3, "Memory allocation failed for handle!\n");
        return nullptr;
    }
    obj->knlObject = rec.args[0];
    obj->queueId = rec.args[4];
    Trace_leave("MessageQ_create", true, reinterpret_cast<uintptr_t>(obj));
    return obj;
}

// Takes the address of the handle so that it can be cleared along with the object. If the driver
// refuses, the object and the handle both stay valid and the caller may try again.
int32_t MessageQ_delete(MessageQ_Handle* handlePtr)
{
    if (!up("MessageQ_delete", kInvalid))
        return -7;
    if (!handlePtr) {
        IPC_ASSERT(handlePtr != NULL);
        IPC_FAILURE("MessageQ_delete", -2, "handlePtr pointer passed is NULL!\n");
        return -2;
    }
    if (!*handlePtr) {
        IPC_ASSERT(*handlePtr != NULL);
        IPC_FAILURE("MessageQ_delete", -2, "*handlePtr passed is NULL!\n");
        return -2;
    }
    coreipc::MessageQCmd rec{};
    rec.args[0] = (*handlePtr)->knlObject;
    const int32_t st = send(coreipc::kNrDelete, &rec);
    if (st < 0) {
        IPC_FAILURE("MessageQ_delete", st, kIoctlFail);
        return st;
    }
    // Freed only once the kernel has accepted the delete, because the object holds the sole local
    // copy of the kernel word needed to repeat the request.
    Memory_free(nullptr, *handlePtr, sizeof(MessageQ_Object));
    *handlePtr = nullptr;
    return st;
}

int32_t MessageQ_open(const char* name, MessageQ_QueueId* queueId)
{
    Trace_enter("MessageQ_open", "name", name, "queueId", queueId);
    if (!up("MessageQ_open", kInvalid))
        return -7;
    if (!name || !queueId) {
        IPC_ASSERT(name != NULL && queueId != NULL);
        IPC_FAILURE("MessageQ_open", -2, "name passed is NULL!\n");
        return -2;
    }
    *queueId = MessageQ_INVALIDMESSAGEQ;
    // The output was set to the invalid id just above, so each failure from here on leaves no
    // stale id with the caller. The length again counts the terminating zero.
    const uint32_t len = String_len(name) + 1;
    coreipc::LowArg n(name, len);
    if (!n.ok())
        return -3;
    coreipc::MessageQCmd rec{};
    rec.args[0] = n.addr();
    rec.args[2] = len;
    const int32_t st = send(coreipc::kNrOpen, &rec);
    // Only status 0 delivers an id. Status -5 goes back to the caller without a failure report, so
    // callers can poll for a name quietly; other values are reported.
    if (st == 0)
        *queueId = rec.args[1];
    else if (st != -5)
        IPC_FAILURE("MessageQ_open", st, kIoctlFail);
    Trace_leave("MessageQ_open", true, static_cast<uintptr_t>(st));
    return st;
}

// Works on an id obtained from MessageQ_open, not on a handle. The caller's id is invalidated only
// after the driver accepts, so a failed close can be repeated.
int32_t MessageQ_close(MessageQ_QueueId* queueId)
{
    if (!up("MessageQ_close"))
        return -7;
    if (!queueId) {
        IPC_ASSERT(queueId != NULL);
        IPC_FAILURE("MessageQ_close", -2, "queueId passed is null!\n");
        return -2;
    }
    coreipc::MessageQCmd rec{};
    rec.args[0] = *queueId;
    const int32_t st = send(coreipc::kNrClose, &rec);
    if (st < 0) {
        IPC_FAILURE("MessageQ_close", st, kIoctlFail);
        return st;
    }
    *queueId = MessageQ_INVALIDMESSAGEQ;
    return st;
}

// Answered from the local object, with no driver call and no set-up check. A null handle gives the
// invalid id.
MessageQ_QueueId MessageQ_getQueueId(MessageQ_Handle handle)
{
    if (!handle) {
        IPC_ASSERT(handle != NULL);
        IPC_FAILURE("MessageQ_getQueueId", -2, "handle passed is null!\n");
        return MessageQ_INVALIDMESSAGEQ;
    }
    return handle->queueId;
}

MessageQ_Msg MessageQ_alloc(uint16_t heapId, uint32_t size)
{
    Trace_enter("MessageQ_alloc", "heapId", heapId, "size", size);
    if (!up("MessageQ_alloc"))
        return nullptr;
    coreipc::MessageQCmd rec{};
    rec.args[0] = heapId;
    rec.args[1] = size;
    const int32_t st = send(coreipc::kMqAlloc, &rec);
    if (st < 0) {
        IPC_FAILURE("MessageQ_alloc", st, kIoctlFail);
        return nullptr;
    }
    // A successful status can still come without a message. The invalid shared-region pointer must
    // be caught before translation, and the caller then gets null with no failure report.
    if (rec.args[2] == SharedRegion_INVALIDSRPTR)
        return nullptr;
    return static_cast<MessageQ_Msg>(SharedRegion_getPtr(rec.args[2]));
}

int32_t MessageQ_free(MessageQ_Msg msg)
{
    Trace_enter("MessageQ_free", "msg", msg);
    if (!up("MessageQ_free"))
        return -7;
    if (!msg) {
        IPC_ASSERT(msg != NULL);
        IPC_FAILURE("MessageQ_free", -2, "msg passed is null!\n");
        return -2;
    }
    // Messages prepared by MessageQ_staticMsgInit carry this mark in place of a heap id. There is
    // no heap to return them to, so they are refused with -18 before the driver is involved.
    if (msg->heapId == MessageQ_STATICMSG) {
        IPC_ASSERT(msg->heapId != MessageQ_STATICMSG);
        IPC_FAILURE("MessageQ_free", -18, "Static message has been passed!\n");
        return -18;
    }
    coreipc::MessageQCmd rec{};
    rec.args[0] = srptrOf(msg);
    return send(coreipc::kMqFree, &rec);
}

int32_t MessageQ_put(MessageQ_QueueId queueId, MessageQ_Msg msg)
{
    Trace_enter("MessageQ_put", "queueId", queueId, "msg", msg);
    if (!up("MessageQ_put"))
        return -7;
    if (queueId == MessageQ_INVALIDMESSAGEQ) {
        IPC_ASSERT(queueId != MessageQ_INVALIDMESSAGEQ);
        IPC_FAILURE("MessageQ_put", -2, "queueId is MessageQ_INVALIDMESSAGEQ!\n");
        return -2;
    }
    if (!msg) {
        IPC_ASSERT(msg != NULL);
        IPC_FAILURE("MessageQ_put", -2, "msg is null!\n");
        return -2;
    }
    coreipc::MessageQCmd rec{};
    rec.args[0] = queueId;
    // The message must lie in a shared region: srptrOf yields the invalid pointer for an address
    // outside every region.
    rec.args[1] = srptrOf(msg);
    const int32_t st = send(coreipc::kMqPut, &rec);
    if (st < 0)
        IPC_FAILURE("MessageQ_put", st, kIoctlFail);
    return st;
}

// Waits through the driver for the next message of a queue. A null handle returns -11 and a null
// msg returns -2, so the two mistakes can be told apart.
int32_t MessageQ_get(MessageQ_Handle handle, MessageQ_Msg* msg, uint32_t timeoutMs)
{
    Trace_enter("MessageQ_get", "handle", handle, "msg", msg, "timeout", timeoutMs);
    if (!up("MessageQ_get"))
        return -7;
    if (!handle) {
        IPC_ASSERT(handle != NULL);
        IPC_FAILURE("MessageQ_get", -11, "handle pointer passed is null!\n");
        return -11;
    }
    if (!msg) {
        IPC_ASSERT(msg != NULL);
        IPC_FAILURE("MessageQ_get", -2, "msg pointer passed is null!\n");
        return -2;
    }
    *msg = nullptr;
    coreipc::MessageQCmd rec{};
    rec.args[0] = handle->knlObject;
    rec.args[1] = timeoutMs;
    const int32_t st = send(coreipc::kMqGet, &rec);
    // A timeout and an unblocked wait are normal ways for the call to end. They skip the failure
    // report and still go through the pointer test below.
    if (st < 0 && st != MessageQ_E_TIMEOUT && st != MessageQ_E_UNBLOCKED) {
        IPC_FAILURE("MessageQ_get", st, kIoctlFail);
        return st;
    }
    // When the driver names no message, *msg keeps the null stored before the request.
    if (rec.args[2] != SharedRegion_INVALIDSRPTR)
        *msg = static_cast<MessageQ_Msg>(SharedRegion_getPtr(rec.args[2]));
    return st;
}

// Missing set-up, a null handle and a driver failure all give 0, so the result alone does not
// distinguish them from an empty queue.
int32_t MessageQ_count(MessageQ_Handle handle)
{
    if (!up("MessageQ_count"))
        return 0;
    if (!handle) {
        IPC_ASSERT(handle != NULL);
        IPC_FAILURE("MessageQ_count", -11, "Invalid NULL obj pointer specified!\n");
        return 0;
    }
    coreipc::MessageQCmd rec{};
    rec.args[0] = handle->knlObject;
    const int32_t st = send(coreipc::kMqCount, &rec);
    if (st < 0) {
        IPC_FAILURE("MessageQ_count", st, kIoctlFail);
        return 0;
    }
    return static_cast<int32_t>(rec.args[1]);
}

// Sends the same kernel object word that MessageQ_get waits on. No status is returned, so a
// failure is only reported.
void MessageQ_unblock(MessageQ_Handle handle)
{
    if (!up("MessageQ_unblock"))
        return;
    if (!handle) {
        IPC_ASSERT(handle != NULL);
        IPC_FAILURE("MessageQ_unblock", -2, "handle passed is null!\n");
        return;
    }
    coreipc::MessageQCmd rec{};
    rec.args[0] = handle->knlObject;
    const int32_t st = send(coreipc::kMqUnblock, &rec);
    if (st < 0)
        IPC_FAILURE("MessageQ_unblock", st, kIoctlFail);
}

int32_t MessageQ_registerHeap(IHeap_Handle heap, uint16_t heapId)
{
    if (!up("MessageQ_registerHeap"))
        return -7;
    // A heap without getKnlHandle is refused like a null one, since the driver is told of the heap
    // only by the value that function returns.
    if (!heap || !heap->getKnlHandle) {
        IPC_ASSERT(heap != NULL);
        IPC_FAILURE("MessageQ_registerHeap", -2, "Invalid NULL heap provided!\n");
        return -2;
    }
    coreipc::MessageQCmd rec{};
    rec.args[0] = heap->getKnlHandle(heap);
    rec.args[1] = heapId;
    const int32_t st = send(coreipc::kMqRegisterHeap, &rec);
    if (st < 0)
        IPC_FAILURE("MessageQ_registerHeap", st, kIoctlFail);
    return st;
}

// The id alone identifies the heap, so the caller need not keep the heap handle for this.
int32_t MessageQ_unregisterHeap(uint16_t heapId)
{
    if (!up("MessageQ_unregisterHeap"))
        return -7;
    coreipc::MessageQCmd rec{};
    rec.args[0] = heapId;
    const int32_t st = send(coreipc::kMqUnregisterHeap, &rec);
    if (st < 0)
        IPC_FAILURE("MessageQ_unregisterHeap", st, kIoctlFail);
    return st;
}

void MessageQ_setReplyQueue(MessageQ_Handle handle, MessageQ_Msg msg)
{
    if (!handle) {
        IPC_ASSERT(handle != NULL);
        IPC_FAILURE("MessageQ_setReplyQueue", -2, "handle passed is null!\n");
        return;
    }
    if (!msg) {
        IPC_ASSERT(msg != NULL);
        IPC_FAILURE("MessageQ_setReplyQueue", -2, "msg passed is null!\n");
        return;
    }
    // A queue id holds the queue number in its low 16 bits and the processor in the bits above. An
    // id of 0x00020005 gives replyId 5 and replyProc 2.
    msg->replyId = static_cast<uint16_t>(handle->queueId & 0xFFFF);
    msg->replyProc = static_cast<uint16_t>(handle->queueId >> 16);
}

void MessageQ_staticMsgInit(MessageQ_Msg msg, uint32_t size)
{
    if (!up("MessageQ_staticMsgInit"))
        return;
    if (!msg) {
        IPC_ASSERT(msg != NULL);
        IPC_FAILURE("MessageQ_staticMsgInit", -11, "Msg is invalid!\n");
        return;
    }
    // MessageQ_free tests this mark to refuse the message. The header is written in place and the
    // size is taken as given, so the caller must supply storage of at least that size.
    msg->heapId = MessageQ_STATICMSG;
    msg->replyId = MessageQ_INVALIDMESSAGEQ;
    msg->msgId = 0xFFFF;
    msg->dstId = 0xFFFF;
    msg->msgSize = size;
    msg->flags = 0x2000;
    msg->srcProc = MultiProc_self();
}

void MessageQ_setMsgTrace(MessageQ_Msg msg, bool traceFlag)
{
    if (!msg) {
        IPC_ASSERT(msg != NULL);
        IPC_FAILURE("MessageQ_setMsgTrace", -2, "msg passed is null!\n");
        return;
    }
    // The trace bits are cleared before being set again on request, so a repeated call is harmless
    // and the other flag bits survive. The cast narrows the int that the bit operations produce.
    msg->flags = static_cast<uint16_t>((msg->flags & ~MessageQ_TRACEMASK) | (traceFlag ? MessageQ_TRACEMASK : 0));
    Trace_print(Trace_mask, Trace_LEVEL1, "MessageQ_setMsgTrace\n");
}

int32_t MessageQ_attach(uint16_t remoteProcId, void* sharedAddr)
{
    // With a single processor there is no peer, so attaching succeeds without a request.
    // MessageQ_detach takes the same shortcut, which keeps the two balanced.
    if (MultiProc_getNumProcessors() < 2)
        return 0;
    coreipc::MessageQCmd rec{};
    rec.args[0] = remoteProcId;
    rec.args[1] = srptrOf(sharedAddr);
    const int32_t st = send(coreipc::kMqAttach, &rec);
    if (st < 0)
        IPC_FAILURE("MessageQ_attach", st, kIoctlFail);
    return st;
}

int32_t MessageQ_detach(uint16_t remoteProcId)
{
    if (MultiProc_getNumProcessors() < 2)
        return 0;
    coreipc::MessageQCmd rec{};
    rec.args[0] = remoteProcId;
    const int32_t st = send(coreipc::kMqDetach, &rec);
    if (st < 0)
        IPC_FAILURE("MessageQ_detach", st, kIoctlFail);
    return st;
}

// Returns the driver's answer from word 1. Zero can mean a single processor, a failed request or a
// genuine answer of zero.
uint32_t MessageQ_sharedMemReq(void* sharedAddr)
{
    if (MultiProc_getNumProcessors() < 2)
        return 0;
    coreipc::MessageQCmd rec{};
    rec.args[0] = srptrOf(sharedAddr);
    const int32_t st = send(coreipc::kMqSharedMemReq, &rec);
    if (st < 0) {
        IPC_FAILURE("MessageQ_sharedMemReq", st, kIoctlFail);
        return 0;
    }
    return rec.args[1];
}
