// Link commands to and from the other cores as MessageQ messages: the host's
// command and acknowledgement queues, the other cores' command queues, a pool
// of five messages in a shared-memory heap, the sender that waits for the
// acknowledgement of the message it sent, and the thread that runs what the
// other cores send to host links.
#include "link_api/system_ipc.h"

#include "link_api/system_ipc_msgq.h"
#include "link_api/system_linkApi.h"
#include "osa.h"
#include "system_ipc_priv.h"
#include "system_priv.h"

#include "ipc/HeapMP.h"
#include "ipc/MessageQ.h"
#include "ipc/Rpx.h"
#include "ipc/SharedRegion.h"

#include <cstring>

namespace {

// A command travels in one message: System_ipcMsgQSendMsg takes it from the pool, fills it, puts
// it on the target core's queue and, if asked to, waits until that same message returns on the
// acknowledgement queue. In the other direction System_ipcMsgQTaskMain takes a message, runs it on
// a local link and, if an answer is wanted, puts it on the reply queue named inside it. The state
// lives mainly in gSystem_ipcObj, where msgQLock admits one sender at a time. Bring-up goes heap,
// queues, thread, because the pool needs the heap and the thread needs the queue; teardown runs
// backwards.
constexpr uint32_t kAckRetryCount = 1000;
constexpr uint32_t kOpenAttempts = 10;

// Atomic because it can be set while another thread is in an open loop. The list opening code
// reads the same value through System_ipcGetOpenRetryDelay.
std::atomic<uint32_t> gOpenRetryDelayMs{1000};

// Both casts rely on the MessageQ header lying at the start of System_IpcMsgQMsg, so that the two
// pointers are the same address.
System_IpcMsgQMsg* asMsg(MessageQ_Msg m) { return reinterpret_cast<System_IpcMsgQMsg*>(m); }
MessageQ_Msg asMqMsg(System_IpcMsgQMsg* m) { return reinterpret_cast<MessageQ_Msg>(m); }

// Finds a message by address and returns -1 for a stranger. Null is ruled out explicitly because
// unfilled slots hold null and would match it.
int32_t poolIndex(const void* msg)
{
    for (uint32_t i = 0; i < SYSTEM_IPC_MSGQ_NUM_MSGS; i++)
        if (msg && gSystem_ipcObj.poolMsg[i] == msg)
            return static_cast<int32_t>(i);
    return -1;
}

// Gives a message back: one of the pool's goes into the pool (once), any
// other message is freed to the heap it came from.
void system_ipcmsgq_free(System_IpcMsgQMsg* msg)
{
    if (!msg)
        return;
    const int32_t index = poolIndex(msg);
    if (index < 0) {
        MessageQ_free(asMqMsg(msg));
        return;
    }
    if (gSystem_ipcObj.poolMsgFree[index]) {
        OSA_assertText(false, "!gSystem_ipcObj.poolMsgFree[index]");
        return;  // pooled already: a second copy would hand it out twice
    }
    const int status = OSA_quePut(&gSystem_ipcObj.freeMsgQue, reinterpret_cast<uintptr_t>(msg), OSA_TIMEOUT_NONE);
    OSA_assertText(status == 0, "status == 0");
    // Set only once the queue has taken the message, so the flag is true just while the message
    // lies in freeMsgQue. The flags have no lock of their own: senders change them under msgQLock,
    // bring-up and teardown while no sender may run.
    if (status == 0)
        gSystem_ipcObj.poolMsgFree[index] = true;
}

// Takes a message of the pool; when it is empty, the acknowledgements that
// came back after their senders gave up are taken back first.
System_IpcMsgQMsg* system_ipcmsgq_alloc(System_LinkId linkId, uint32_t cmd)
{
    uintptr_t value = 0;
    if (OSA_queGet(&gSystem_ipcObj.freeMsgQue, &value, OSA_TIMEOUT_NONE) != 0) {
        // The caller holds msgQLock, so no other sender is waiting on this queue and no awaited
        // acknowledgement can be taken from it here. With a timeout of 0 the loop stops at the
        // first empty read. If all five messages are out and two late ones have arrived, both
        // return to the pool, one is handed out below and one stays.
        for (;;) {
            MessageQ_Msg late = nullptr;
            if (MessageQ_get(gSystem_ipcObj.selfAckMsgQ, &late, 0) != 0 || !late)
                break;
            System_IpcMsgQMsg* msg = asMsg(late);
            std::printf(" %u: MSGQ: MsgQ Ack get from [%s] failed for link %u, cmdId 0x%04x !!! \n"
                        "           Received unexpected Ack from [%s] link %u, cmdId 0x%04x !!! \n",
                        OSA_getCurTimeInMsec(), System_getProcName(SYSTEM_GET_PROC_ID(linkId)),
                        SYSTEM_GET_LINK_INDEX(linkId), cmd, System_getProcName(SYSTEM_GET_PROC_ID(msg->linkId)),
                        SYSTEM_GET_LINK_INDEX(msg->linkId), msg->cmd);
            system_ipcmsgq_free(msg);
        }
        // Still empty means that no outstanding message has come back yet, and the command cannot
        // be sent now.
        if (OSA_queGet(&gSystem_ipcObj.freeMsgQue, &value, OSA_TIMEOUT_NONE) != 0) {
            OSA_assertText(false, "status == 0");
            return nullptr;
        }
    }
    auto* msg = reinterpret_cast<System_IpcMsgQMsg*>(value);
    const int32_t index = poolIndex(msg);
    // Marked as out, otherwise system_ipcmsgq_free would take its later return for a second one
    // and refuse it.
    if (index >= 0)
        gSystem_ipcObj.poolMsgFree[index] = false;
    return msg;
}

int32_t system_ipcmsgq_createfreeq(uint32_t procId)
{
    OSA_assertText(procId != SYSTEM_PROC_INVALID, "procId != (0xFFFF)");
    if (procId == SYSTEM_PROC_INVALID)
        return OSA_EFAIL;
    int32_t status = OSA_queCreate(&gSystem_ipcObj.freeMsgQue, SYSTEM_IPC_MSGQ_NUM_MSGS);
    OSA_assertText(status == 0, "status == 0");
    if (status != 0)
        return status;
    // Set before the pool is filled, so that after a failed allocation System_ipcMsgQHeapDelete
    // still frees the messages already queued.
    gSystem_ipcObj.freeMsgQueCreated = true;
    for (uint32_t i = 0; i < SYSTEM_IPC_MSGQ_NUM_MSGS; i++) {
        MessageQ_Msg allocMsg = MessageQ_alloc(gSystem_ipcObj.msgQHeapId, SYSTEM_IPC_MSGQ_MSG_SIZE);
        OSA_assertText(allocMsg != nullptr, "allocMsg != ((void *)0)");
        if (!allocMsg)
            return OSA_EFAIL;
        if (i == 0)
            gSystem_ipcObj.msgStartAddr = allocMsg;
        // The slot must be filled before the call below: system_ipcmsgq_free knows pool messages
        // by these slots and would otherwise free the new message back to the heap.
        gSystem_ipcObj.poolMsg[i] = allocMsg;
        system_ipcmsgq_free(asMsg(allocMsg));
    }
    return OSA_SOK;
}

// Makes region 0's heap available to MessageQ under the ID in Rpx_messageqHeapId. The result is
// kept so that teardown unregisters only what was registered.
void system_ipc_msgq_register_rpx_msgq_heap()
{
    OSA_assertText(Rpx_messageqHeapId != 1, "Rpx_messageqHeapId != (1)");
    const int32_t status = MessageQ_registerHeap(System_ipcGetSRHeap(0), Rpx_messageqHeapId);
    OSA_assertText(status >= 0, "status >= 0");
    gSystem_ipcObj.rpxHeapRegistered = status >= 0;
}

// Builds upwards: shared memory, a gate, a heap over both, its registration, then the pool. Each
// piece is stored in gSystem_ipcObj as soon as it exists, so System_ipcMsgQHeapDelete can release
// a half-built set after an early return.
int32_t System_ipcMsgQHeapCreate()
{
    const uint32_t procId = System_getSelfProcId();
    if (procId == SYSTEM_PROC_INVALID)
        return OSA_SOK;
    char heapName[128];
    std::snprintf(heapName, sizeof heapName, "%s_%d", SYSTEM_IPC_MSGQ_HEAP_NAME, static_cast<int>(procId));
    std::printf(" %d: SYSTEM: Creating MsgQ Heap [%s] ...\n", static_cast<int>(OSA_getCurTimeInMsec()), heapName);

    IHeap_Handle srHeap = System_ipcGetSRHeap(0);
    OSA_assertText(srHeap != nullptr, "srHeap != ((void *)0)");
    if (!srHeap)
        return OSA_EFAIL;
    gSystem_ipcObj.msgQHeapBaseAddr = Memory_alloc(srHeap, SYSTEM_IPC_MSGQ_HEAP_SIZE, 0, nullptr);
    OSA_assertText(gSystem_ipcObj.msgQHeapBaseAddr != nullptr, "gSystem_ipcObj.msgQHeapBaseAddr != ((void *)0)");
    if (!gSystem_ipcObj.msgQHeapBaseAddr)
        return OSA_EFAIL;

    GateMP_Params gateParams;
    GateMP_Params_init(&gateParams);
    gateParams.regionId = 0;
    gateParams.remoteProtect = 2;
    gSystem_ipcObj.msgQHeapGate = GateMP_create(&gateParams);
    OSA_assertText(gSystem_ipcObj.msgQHeapGate != nullptr, "gSystem_ipcObj.msgQHeapGate != ((void *)0)");
    if (!gSystem_ipcObj.msgQHeapGate)
        return OSA_EFAIL;

    HeapMemMP_Params heapParams;
    HeapMemMP_Params_init(&heapParams);
    heapParams.name = SYSTEM_IPC_MSGQ_HEAP_NAME;
    heapParams.regionId = 0;
    heapParams.sharedAddr = gSystem_ipcObj.msgQHeapBaseAddr;
    heapParams.sharedBufSize = SYSTEM_IPC_MSGQ_HEAP_SIZE;
    heapParams.gate = gSystem_ipcObj.msgQHeapGate;
    gSystem_ipcObj.msgQHeapHndl = HeapMemMP_create(&heapParams);
    OSA_assertText(gSystem_ipcObj.msgQHeapHndl != nullptr, "gSystem_ipcObj.msgQHeapHndl != ((void *)0)");
    if (!gSystem_ipcObj.msgQHeapHndl)
        return OSA_EFAIL;
    // One above the processor number, so processor 0 registers heap 1 and processor 2 heap 3.
    // MessageQ_alloc finds the heap by this ID, so it must be set and registered before the pool
    // is created.
    gSystem_ipcObj.msgQHeapId = static_cast<uint16_t>(procId + 1);
    int32_t status = MessageQ_registerHeap(gSystem_ipcObj.msgQHeapHndl, gSystem_ipcObj.msgQHeapId);
    OSA_assertText(status >= 0, "status >= 0");

    status = system_ipcmsgq_createfreeq(procId);
    system_ipc_msgq_register_rpx_msgq_heap();
    return status;
}

int32_t System_ipcMsgQHeapDelete()
{
    if (gSystem_ipcObj.freeMsgQueCreated) {
        // Fewer messages than the pool size means that some have not come back from another core.
        // This is only reported; the teardown goes on with those that are here.
        const bool full = OSA_queGetQueuedCount(&gSystem_ipcObj.freeMsgQue) == SYSTEM_IPC_MSGQ_NUM_MSGS;
        OSA_assertText(full, "OSA_queGetQueuedCount(&gSystem_ipcObj.freeMsgQue) == "
                             "((sizeof(gSystem_ipcObj.freeMsgQueMem)/sizeof((gSystem_ipcObj.freeMsgQueMem)[0])))");
        uintptr_t value = 0;
        // Freed straight to the heap. system_ipcmsgq_free would recognise them as pool messages
        // and not release their memory.
        while (OSA_queGet(&gSystem_ipcObj.freeMsgQue, &value, OSA_TIMEOUT_NONE) == 0)
            MessageQ_free(reinterpret_cast<MessageQ_Msg>(value));
        const int status = OSA_queDelete(&gSystem_ipcObj.freeMsgQue);
        OSA_assertText(status == 0, "status == 0");
        gSystem_ipcObj.freeMsgQueCreated = false;
    }
    // A later bring-up needs empty slots and cleared flags; a flag left true would make
    // system_ipcmsgq_free refuse a new message in that slot.
    std::memset(gSystem_ipcObj.poolMsg, 0, sizeof gSystem_ipcObj.poolMsg);
    std::memset(gSystem_ipcObj.poolMsgFree, 0, sizeof gSystem_ipcObj.poolMsgFree);
    gSystem_ipcObj.msgStartAddr = nullptr;

    if (gSystem_ipcObj.rpxHeapRegistered) {
        MessageQ_unregisterHeap(Rpx_messageqHeapId);
        gSystem_ipcObj.rpxHeapRegistered = false;
    }
    // The ID is withdrawn before the heap is deleted, so MessageQ cannot look up a heap that no
    // longer exists.
    if (gSystem_ipcObj.msgQHeapHndl) {
        MessageQ_unregisterHeap(gSystem_ipcObj.msgQHeapId);
        const int32_t status = HeapMemMP_delete(&gSystem_ipcObj.msgQHeapHndl);
        OSA_assertText(status >= 0, "status >= 0");
        gSystem_ipcObj.msgQHeapHndl = nullptr;
    }
    // Released only after the heap built on it is gone. The region heap comes from the cache,
    // which System_ipcDeInit clears later.
    if (gSystem_ipcObj.msgQHeapBaseAddr) {
        Memory_free(System_ipcGetSRHeap(0), gSystem_ipcObj.msgQHeapBaseAddr, SYSTEM_IPC_MSGQ_HEAP_SIZE);
        gSystem_ipcObj.msgQHeapBaseAddr = nullptr;
    }
    // Last, because the heap deleted above was created with this gate.
    if (gSystem_ipcObj.msgQHeapGate) {
        const int32_t status = GateMP_delete(&gSystem_ipcObj.msgQHeapGate);
        OSA_assertText(status >= 0, "status >= 0");
        gSystem_ipcObj.msgQHeapGate = nullptr;
    }
    return OSA_SOK;
}

// Creates both queues for this processor and opens only the command queue of each other one. Their
// acknowledgement queues are not opened by name, since a reply goes to the queue recorded in the
// message. The host is first in the order, so on the host its own queues exist before it starts
// waiting for the other cores.
int32_t System_ipcMsgQCreate()
{
    static const uint32_t kOrder[] = {SYSTEM_PROC_HOST, SYSTEM_PROC_DSP, SYSTEM_PROC_M3VIDEO, SYSTEM_PROC_M3VPSS};
    const uint32_t selfProcId = System_getSelfProcId();
    for (uint32_t procId : kOrder) {
        char msgQName[32];
        char ackMsgQName[32];
        System_ipcGetMsgQName(procId, msgQName, ackMsgQName);
        if (procId == selfProcId) {
            std::printf(" %u: SYSTEM: Creating MsgQ [%s] ...\n", OSA_getCurTimeInMsec(), msgQName);
            MessageQ_Params params;
            MessageQ_Params_init(&params);
            gSystem_ipcObj.selfMsgQ = MessageQ_create(msgQName, &params);
            OSA_assertText(gSystem_ipcObj.selfMsgQ != nullptr, "gSystem_ipcObj.selfMsgQ!=((void *)0)");

            std::printf(" %u: SYSTEM: Creating MsgQ [%s] ...\n", OSA_getCurTimeInMsec(), ackMsgQName);
            MessageQ_Params_init(&params);
            gSystem_ipcObj.selfAckMsgQ = MessageQ_create(ackMsgQName, &params);
            OSA_assertText(gSystem_ipcObj.selfAckMsgQ != nullptr, "gSystem_ipcObj.selfMsgQ!=((void *)0)");
            continue;
        }
        gSystem_ipcObj.remoteProcMsgQOpen[procId] = false;
        for (uint32_t attempt = 0; attempt < kOpenAttempts; attempt++) {
            std::printf(" %u: SYSTEM: Opening MsgQ [%s] ...\n", OSA_getCurTimeInMsec(), msgQName);
            std::fflush(stdout);
            MessageQ_QueueId queueId = 0;
            const int32_t status = MessageQ_open(msgQName, &queueId);
            if (status >= 0) {
                gSystem_ipcObj.remoteProcMsgQ[procId] = queueId;
                gSystem_ipcObj.remoteProcMsgQOpen[procId] = true;
                break;
            }
            // Only a queue that does not exist yet is waited for; other errors are tried again at
            // once. With three other cores absent and the starting delay of 1000 ms, nine waits
            // for each add up to about 27 seconds.
            if (status == MessageQ_E_NOTFOUND && attempt + 1 < kOpenAttempts)
                OSA_waitMsecs(gOpenRetryDelayMs.load());
        }
        // A core whose queue did not open stays marked as closed, and later sends to it end with
        // MessageQ_E_NOTFOUND.
        OSA_assertText(gSystem_ipcObj.remoteProcMsgQOpen[procId], "0");
    }
    return OSA_SOK;
}

// Runs after the thread has been joined and before the heap is deleted: the thread reads selfMsgQ,
// and the late acknowledgements drained here go back into the pool.
int32_t System_ipcMsgQDelete()
{
    if (gSystem_ipcObj.selfMsgQ) {
        const int32_t status = MessageQ_delete(&gSystem_ipcObj.selfMsgQ);
        OSA_assertText(status >= 0, "status >= 0");
    }
    if (gSystem_ipcObj.selfAckMsgQ) {
        // Acknowledgements that came after their senders gave up go back first.
        MessageQ_Msg late = nullptr;
        while (MessageQ_get(gSystem_ipcObj.selfAckMsgQ, &late, 0) == 0 && late) {
            system_ipcmsgq_free(asMsg(late));
            late = nullptr;
        }
        const int32_t status = MessageQ_delete(&gSystem_ipcObj.selfAckMsgQ);
        OSA_assertText(status >= 0, "status >= 0");
    }
    for (uint32_t procId = 0; procId < SYSTEM_PROC_MAX; procId++) {
        if (!gSystem_ipcObj.remoteProcMsgQOpen[procId])
            continue;
        const int32_t status = MessageQ_close(&gSystem_ipcObj.remoteProcMsgQ[procId]);
        OSA_assertText(status >= 0, "status >= 0");
        gSystem_ipcObj.remoteProcMsgQOpen[procId] = false;
    }
    return OSA_SOK;
}

// A command from another core: refused (-1) unless it names a host link of
// this processor with a parameter block that lies inside the message.
bool commandValid(System_IpcMsgQMsg* msg)
{
    const uint32_t msgSize = MessageQ_getMsgSize(asMqMsg(msg));
    const uint32_t procId = SYSTEM_GET_PROC_ID(msg->linkId);
    const uint32_t index = SYSTEM_GET_LINK_INDEX(msg->linkId);
    const char* cause = nullptr;
    // The first test must come first: the sizes are unsigned, and for a message shorter than the
    // head the subtraction would wrap to a huge limit. If the head took 64 bytes, a 100-byte
    // message would allow a prmSize of 36 and refuse 37.
    if (msgSize < SYSTEM_IPC_MSGQ_HEAD_SIZE || msg->prmSize > msgSize - SYSTEM_IPC_MSGQ_HEAD_SIZE)
        cause = "parameters past the message";
    else if (procId != System_getSelfProcId())
        cause = "link of another processor";
    else if (index >= SYSTEM_LINK_ID_MAX)
        cause = "link index out of range";
    else if (msg->cmd == SYSTEM_CMD_GET_INFO && msg->prmSize != sizeof(System_LinkInfo)) {
        OSA_assertText(false, "prmSize == sizeof(System_LinkInfo)");
        cause = "get-info block size";
    }
    if (!cause)
        return true;
    std::printf(" %u: MSGQ: Refused command from [%s] for link 0x%08x, cmdId 0x%04x, prmSize %u: %s !!!\n",
                OSA_getCurTimeInMsec(), System_getProcName(msg->msgHeader.srcProc), msg->linkId, msg->cmd,
                msg->prmSize, cause);
    return false;
}

void* System_ipcMsgQTaskMain(void*)
{
    for (;;) {
        MessageQ_Msg got = nullptr;
        int32_t status = MessageQ_get(gSystem_ipcObj.selfMsgQ, &got, MessageQ_FOREVER);
        // The regular way out of the loop, brought about by MessageQ_unblock in
        // System_ipcMsgQTskDelete. Other failures are logged and the thread carries on.
        if (status == MessageQ_E_UNBLOCKED)
            break;
        if (status != 0 || !got) {
            std::printf(" %u: MSGQ: MsgQ get failed !!!\n", OSA_getCurTimeInMsec());
            continue;
        }
        System_IpcMsgQMsg* msg = asMsg(got);
        // Read once before the command runs, so the choice to wait and the choice to reply rest on
        // the same value.
        const bool waitAck = msg->waitAck != 0;
        if (!commandValid(msg)) {
            // A refused command is still answered when an acknowledgement was asked for, so its
            // sender gets OSA_EFAIL and does not wait in vain.
            status = OSA_EFAIL;
        } else if (msg->cmd == SYSTEM_CMD_GET_INFO) {
            // The result is written into the message itself and reaches the sender with the
            // acknowledgement.
            status = System_linkGetInfo_local(msg->linkId, reinterpret_cast<System_LinkInfo*>(msg->payload));
        } else {
            // The task gets the block in the message: without an acknowledgement
            // the message is freed, so a block it reads is waited for.
            const bool wait = waitAck || msg->prmSize != 0;
            status = System_linkControl_local(msg->linkId, msg->cmd, msg->prmSize ? msg->payload : nullptr,
                                              msg->prmSize, wait ? 1 : 0);
        }
        if (!waitAck) {
            MessageQ_free(got);
            continue;
        }
        // Written before the put, because from then on the message belongs to the other core.
        msg->status = status;
        const MessageQ_QueueId replyQueue = MessageQ_getReplyQueue(got);
        status = replyQueue == MessageQ_INVALIDMESSAGEQ ? MessageQ_E_INVALIDARG : MessageQ_put(replyQueue, got);
        OSA_assertText(status == 0, "status == 0");
        // A failed put leaves the message with this thread, which must release it itself.
        if (status != 0)
            MessageQ_free(got);
    }
    return nullptr;
}

int32_t System_ipcMsgQTskCreate()
{
    // Serialises senders in System_ipcMsgQSendMsg; the thread created below does not take it.
    int32_t status = OSA_mutexCreate(&gSystem_ipcObj.msgQLock);
    OSA_assertText(status == 0, "status==0");
    status = OSA_thrCreate(&gSystem_ipcObj.thrHndl, System_ipcMsgQTaskMain, 2, 0, nullptr);
    OSA_assertText(status == 0, "status==0");
    gSystem_ipcObj.thrCreated = status == 0;
    return status;
}

int32_t System_ipcMsgQTskDelete()
{
    // Makes the blocked MessageQ_get return MessageQ_E_UNBLOCKED. The queue must therefore still
    // exist, which is why System_ipcMsgQDelete comes after this call.
    if (gSystem_ipcObj.selfMsgQ)
        MessageQ_unblock(gSystem_ipcObj.selfMsgQ);
    OSA_waitMsecs(10);
    // The thread ends on the unblock; it is joined, not cancelled, so that it
    // never stops inside the inter-processor layer.
    if (gSystem_ipcObj.thrCreated)
        OSA_thrJoin(&gSystem_ipcObj.thrHndl);
    gSystem_ipcObj.thrCreated = false;
    // No sender may hold the lock or wait for it at this point, so link commands to other cores
    // must have ended before the teardown.
    const int32_t status = OSA_mutexDelete(&gSystem_ipcObj.msgQLock);
    OSA_assertText(status == 0, "status==0");
    return status;
}

}  // namespace

// The open loops read the value before every wait, so a change counts from the next wait on, for
// queues and lists alike.
void System_ipcSetOpenRetryDelay(uint32_t ms) { gOpenRetryDelayMs.store(ms); }

uint32_t System_ipcGetOpenRetryDelay() { return gOpenRetryDelayMs.load(); }

// Gives the full pool size when no message is out. A result of 0 can mean an empty pool or a
// transport that is not up.
uint32_t System_ipcMsgQGetFreeMsgCount()
{
    if (!gSystem_ipcObj.freeMsgQueCreated)
        return 0;
    return OSA_queGetQueuedCount(&gSystem_ipcObj.freeMsgQue);
}

// Each buffer must hold 32 bytes; a null one is skipped. The names depend on the processor alone,
// so each side can work out the other's.
void System_ipcGetMsgQName(uint32_t procId, char* msgQName, char* ackMsgQName)
{
    OSA_assertText(procId < SYSTEM_PROC_MAX, "procId< (4)");
    if (msgQName)
        std::snprintf(msgQName, 32, SYSTEM_IPC_MSGQ_NAME_FORMAT, System_getProcName(procId));
    if (ackMsgQName)
        std::snprintf(ackMsgQName, 32, SYSTEM_IPC_ACK_MSGQ_NAME_FORMAT, System_getProcName(procId));
}

int32_t System_ipcMsgQInit()
{
    System_ipcMsgQHeapCreate();
    System_ipcMsgQCreate();
    System_ipcMsgQTskCreate();
    return OSA_SOK;
}

int32_t System_ipcMsgQDeInit()
{
    System_ipcMsgQTskDelete();
    System_ipcMsgQDelete();
    System_ipcMsgQHeapDelete();
    return OSA_SOK;
}

// Sends one command and, with waitAck set, blocks until the link's status is back. msgQLock is
// held throughout, so a slow command to one core also delays senders to the others. pPrm is input
// and output: the block returned with the acknowledgement overwrites it. The result is the link's
// own status or, if the exchange failed, a transport error.
int32_t System_ipcMsgQSendMsg(System_LinkId linkId, uint32_t cmd, void* pPrm, uint32_t prmSize, uint32_t waitAck,
                              int32_t timeout)
{
    // Refused before anything is taken: a block the message cannot hold.
    if (prmSize > SYSTEM_IPC_MSGQ_MAX_PRM_SIZE) {
        if (prmSize > SYSTEM_IPC_MSGQ_MSG_SIZE)
            OSA_assertText(false, "prmSize<=(96*1024)");
        else
            OSA_assertText(false, "size <= (96*1024)");
        return OSA_EFAIL;
    }
    const uint32_t procId = SYSTEM_GET_PROC_ID(linkId);
    const uint32_t index = SYSTEM_GET_LINK_INDEX(linkId);
    if (!gSystem_ipcObj.freeMsgQueCreated)
        return OSA_EFAIL;  // the transport is not up

    OSA_mutexLock(&gSystem_ipcObj.msgQLock);
    OSA_assertText(procId < SYSTEM_PROC_MAX, "procId < (4)");
    if (procId >= SYSTEM_PROC_MAX) {
        OSA_mutexUnlock(&gSystem_ipcObj.msgQLock);
        return OSA_EFAIL;
    }
    System_IpcMsgQMsg* msg = system_ipcmsgq_alloc(linkId, cmd);
    OSA_assertText(msg != nullptr, "pMsgCommon!=((void *)0)");
    if (!msg) {
        OSA_mutexUnlock(&gSystem_ipcObj.msgQLock);
        return OSA_EFAIL;
    }

    // The block travels by value, because the caller's buffer is not in the shared heap that the
    // other core reads.
    if (pPrm && prmSize)
        std::memcpy(msg->payload, pPrm, prmSize);
    msg->status = OSA_SOK;
    msg->linkId = linkId;
    msg->cmd = cmd;
    msg->prmSize = prmSize;
    msg->waitAck = waitAck;
    // Tells the receiver where the acknowledgement goes. The pool reuses messages, so this and the
    // fields above are set anew for each command.
    MessageQ_setReplyQueue(gSystem_ipcObj.selfAckMsgQ, asMqMsg(msg));
    // The message ID has 16 bits and takes the lower half of the link ID: 0x10000012 gives 0x0012.
    MessageQ_setMsgId(asMqMsg(msg), static_cast<uint16_t>(linkId & 0xffffu));

    int32_t status = gSystem_ipcObj.remoteProcMsgQOpen[procId]
                         ? MessageQ_put(gSystem_ipcObj.remoteProcMsgQ[procId], asMqMsg(msg))
                         : MessageQ_E_NOTFOUND;
    // The message was not handed over, so it is still owned here and goes back to the pool.
    if (status != 0) {
        std::printf(" %u: MSGQ: MsgQ put for [%s] failed !!!\n", OSA_getCurTimeInMsec(), System_getProcName(procId));
        system_ipcmsgq_free(msg);
        OSA_mutexUnlock(&gSystem_ipcObj.msgQLock);
        return status;
    }
    // OSA_SOK says only that the message was queued, not that the link accepted the command, and
    // pPrm is left unchanged.
    if (!waitAck) {
        OSA_mutexUnlock(&gSystem_ipcObj.msgQLock);
        return OSA_SOK;
    }

    // The acknowledgement is the message sent, back with its status; anything
    // else on the queue (acknowledgements of commands whose senders gave up,
    // foreign messages) is reported and given back.
    uint32_t failures = 0;
    for (;;) {
        MessageQ_Msg got = nullptr;
        // The timeout applies to each read, not to the whole wait: with 1000 ms, a stray message
        // after 900 ms starts a new full wait. A timeout of -1 converts to 0xffffffff.
        status = MessageQ_get(gSystem_ipcObj.selfAckMsgQ, &got, static_cast<uint32_t>(timeout));
        // The message is deliberately not returned to the pool, since the other core may still be
        // using it. It comes back as a late acknowledgement, which system_ipcmsgq_alloc, a later
        // wait or the teardown collects.
        if (status == MessageQ_E_TIMEOUT)
            break;
        if (status != 0 || !got) {
            failures++;
            std::printf(" %u: MSGQ: MsgQ Ack get from [%s] failed for link %u, cmdId 0x%04x !!! (retrying - %u times)\n",
                        OSA_getCurTimeInMsec(), System_getProcName(procId), index, cmd, kAckRetryCount - failures);
            // Gives up at the 1000th failed read; stray acknowledgements do not count. A read that
            // reported success without a message becomes OSA_EFAIL, so the caller does not take it
            // for a completed command.
            if (failures >= kAckRetryCount) {
                if (status == 0)
                    status = OSA_EFAIL;
                break;
            }
            continue;
        }
        System_IpcMsgQMsg* ack = asMsg(got);
        if (ack != msg) {
            std::printf(" %u: MSGQ: MsgQ Ack get from [%s] failed for link %u, cmdId 0x%04x !!! \n"
                        "           Received unexpected Ack from [%s] link %u, cmdId 0x%04x !!! \n",
                        OSA_getCurTimeInMsec(), System_getProcName(procId), index, cmd,
                        System_getProcName(SYSTEM_GET_PROC_ID(ack->linkId)), SYSTEM_GET_LINK_INDEX(ack->linkId),
                        ack->cmd);
            system_ipcmsgq_free(ack);
            continue;
        }
        // The length is the caller's own prmSize, not the field in the returned message, so the
        // copy keeps to the size the caller gave.
        if (pPrm && prmSize)
            std::memcpy(pPrm, msg->payload, prmSize);
        // Read before the message is given back, since a pooled message may be refilled by the
        // next sender.
        status = msg->status;
        system_ipcmsgq_free(msg);
        break;
    }
    OSA_mutexUnlock(&gSystem_ipcObj.msgQLock);
    return status;
}
