// IpcBitsIn host link: receives filled bitstream buffers from a producer
// link on another core through its list pair, queues them for the
// application and returns them to the producer when the application is done.
#include "link_api/ipcLink.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "osa.h"
#include "osa_que.h"
#include "osa_thr.h"
#include "osa_tsk.h"
#include "ipc_host_link.h"
#include "system_priv.h"

#include "ipc/ListMP.h"
#include "ipc/Osal.h"
#include "ipc/SharedRegion.h"
#include "ipc/abi_addr.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

using namespace ipc_host_link;

// One object for each of the two link ids that objOf accepts, HOST_0 and HOST_1; init numbers them
// from the HOST_0 index upward.
constexpr uint32_t kNumInstances = 2;
constexpr uint32_t kOutQueLen = 1000;

// All state of one link instance, kept in static storage so that the task, the poller thread and
// the application's calls can share it by pointer. Shared helpers such as copyLinkInfo and
// notifyNewData take this type as their template argument, so look at them before renaming or
// retyping a member.
struct IpcBitsInLink_Obj {
    static constexpr const char* kUnit = "ipcBitsInLink_tsk";
    static constexpr const char* kName = "IPC_BITSINLINK";
    uint32_t linkId = 0;
    OSA_TskHndl tsk{};
    char name[32] = {};
    System_IpcBitsInHostCreateParams createArgs{};
    // The list names follow the producer's side: filled elements arrive here through
    // listMPOutHndl, and listMPInHndl is the opposite direction.
    ListMP_Handle listMPOutHndl = nullptr;
    ListMP_Handle listMPInHndl = nullptr;
    // Its lock is held by the application's calls and while the queue is made or deleted.
    AppQueue outFullQue;
    System_LinkInfo info{};

    // Times are in milliseconds and are added when a buffer comes back. A buffer received at 1000,
    // handed out at 1010 and returned at 1050 has a round trip of 50 and an application hold of
    // 40. getCount and putCount count calls, including those that move no buffer; freeCount counts
    // buffers.
    struct {
        uint32_t recvCount = 0;
        uint32_t freeCount = 0;
        uint32_t droppedCount = 0;
        uint64_t totalRoundTrip = 0;
        uint64_t totalAppHold = 0;
        uint32_t getCount = 0;
        uint32_t putCount = 0;
    } stats;
    std::atomic<uint32_t> lastGetTime{0};
    std::atomic<uint32_t> lastFreeTime{0};

    PeriodicThread poller;
    PendingCmds numPendingCmd;
    // 1 from the end of create until STOP or delete, otherwise 0. The application's get and put
    // calls test it first and return OSA_SOK without touching a buffer while it is 0.
    std::atomic<uint32_t> state{0};
};

IpcBitsInLink_Obj gIpcBitsInLink_obj[kNumInstances];

// These are states of the OSA task and are separate from the object's own state field. STOP clears
// that field but leaves the task in kTskCreated, so a later DELETE still reaches the teardown.
constexpr uint32_t kTskIdle = 0;
constexpr uint32_t kTskCreated = 1;

IpcBitsInLink_Obj* objOf(uint32_t linkId)
{
    return linkOf(gIpcBitsInLink_obj, linkId, SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0,
                  SYSTEM_LINK_ID_IPC_BITS_IN_HOST_1);
}

void* IpcBitsInLink_periodicTaskFxn(void* arg) { return pollNewData(static_cast<IpcBitsInLink_Obj*>(arg)); }

// Opens the producer's lists, makes the application queue, reads the producer's link info and only
// then lets data flow. Null parameters or a missing list give OSA_EFAIL before the queue is made.
int32_t IpcBitsInLink_create(IpcBitsInLink_Obj* pObj, const void* prm)
{
    if (!prm)
        return OSA_EFAIL;
    // The link keeps its own copy because the parameters are needed long after this call: each put
    // passes baseCreateParams to notifyPrevLink.
    std::memcpy(&pObj->createArgs, prm, sizeof pObj->createArgs);
    std::printf("\n\r [host]  %d: IPC_BITS_IN   : ListMPOpen start !!!\n", static_cast<int>(OSA_getCurTimeInMsec()));
    std::fflush(stdout);
    const uint32_t prevLinkId = pObj->createArgs.baseCreateParams.prevLinkId;
    int32_t status = System_ipcListMPOpen(prevLinkId, &pObj->listMPOutHndl, &pObj->listMPInHndl);
    OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    OSA_assertText(pObj->listMPInHndl != NULL, "pObj->listMPInHndl != NULL");
    if (status != OSA_SOK || !pObj->listMPInHndl || !pObj->listMPOutHndl) {
        // If only one of the two lists was opened, it is closed again, so a failed create leaves
        // nothing open.
        if (pObj->listMPOutHndl || pObj->listMPInHndl)
            System_ipcListMPClose(&pObj->listMPOutHndl, &pObj->listMPInHndl);
        return OSA_EFAIL;
    }
    std::printf("\n\r [host]  %d: IPC_BITS_IN   : ListMPOpen done !!!\n", static_cast<int>(OSA_getCurTimeInMsec()));
    std::fflush(stdout);
    // ListMP_getHead unlinks the element it returns, so the empty body is enough to clear out
    // whatever an earlier run left in the return list.
    while (ListMP_getHead(pObj->listMPInHndl) != nullptr) {
    }
    {
        std::lock_guard<std::mutex> g(pObj->outFullQue.lock);
        status = createAppQueue(pObj->outFullQue, kOutQueLen);
        OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    }
    status = System_linkGetInfo(prevLinkId, &pObj->info);
    OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    std::printf("\n\r [host]  %d: IPC_BITS_IN   : System_linkGetInfo done !!!\n",
                static_cast<int>(OSA_getCurTimeInMsec()));
    std::fflush(stdout);
    pObj->stats = {};
    // The count is cleared before the poller starts; clearing it later could wipe out a wake-up
    // that was already posted.
    pObj->numPendingCmd.reset();
    // The poller is needed only when the producer sends no notifications; otherwise
    // IpcBitsInLink_notifyCb brings the wake-ups.
    if (pObj->createArgs.baseCreateParams.noNotifyMode) {
        pObj->poller.start(IpcBitsInLink_periodicTaskFxn, pObj);
    }
    // Set last, so that an application call cannot go to the queue before everything above is
    // ready.
    pObj->state.store(1);
    return OSA_SOK;
}

// Undoes create in an order that matters: new application calls are turned away, the poller is
// stopped so it posts no more work, then the lists are closed and the queue is deleted.
void IpcBitsInLink_delete(IpcBitsInLink_Obj* pObj)
{
    pObj->state.store(0);
    stopPoller(pObj);
    const int32_t status = System_ipcListMPClose(&pObj->listMPOutHndl, &pObj->listMPInHndl);
    OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    // A call that passed the state test just before it was cleared may still be working on the
    // queue; taking its lock waits for that call to finish.
    std::lock_guard<std::mutex> g(pObj->outFullQue.lock);
    deleteAppQueue(pObj->outFullQue);
}

// Runs on the link's task and takes elements until the list is empty. One wake-up may therefore
// handle several buffers, and the wake-ups after it may find none.
void IpcBitsInLink_processBitBufs(IpcBitsInLink_Obj* pObj)
{
    const uint32_t now = OSA_getCurTimeInMsec();
    ReceiveTally tally;
    System_IpcBitsListElem* elem;
    while ((elem = static_cast<System_IpcBitsListElem*>(ListMP_getHead(pObj->listMPOutHndl))) != nullptr) {
        OSA_assertText(SharedRegion_isCacheEnabled(SharedRegion_getId(elem)) == 0,
                       "SharedRegion_isCacheEnabled(SharedRegion_getId(pListElem)) == FALSE");
        System_BitBuf& b = elem->bitBuf;
        // srBufPtr names the buffer independently of any core's address map, so the address for
        // this side is worked out from it and written over the one in addr.
        void* data = SharedRegion_getPtr(elem->srBufPtr);
        uint32_t addr = 0;
        coreipc::toU32(data, &addr);
        b.addr = addr;
        // The data was written by another core; without the invalidate the application could read
        // stale cache lines. Empty ranges are skipped.
        if (data && b.filledSize)
            Cache_inv(data, b.filledSize, Cache_Type_ALL, true);
        // Side data has its own range, counted from the start of the buffer: with offset 8192 and
        // size 64, bytes 8192 to 8255 are invalidated.
        if (data && b.sideDataSize)
            Cache_inv(static_cast<uint8_t*>(data) + b.sideDataOffset, b.sideDataSize, Cache_Type_ALL, true);
        OSA_assertText(SYSTEM_IPC_BITS_GET_BUFSTATE(elem->bufState) == IPC_BITBUF_STATE_OUTQUE,
                       "SYSTEM_IPC_BITS_GET_BUFSTATE(pListElem->bufState) == IPC_BITBUF_STATE_OUTQUE");
        // The put call accepts only elements in the RECEIVED state, so the mark has to be set
        // before the application can get hold of the buffer.
        elem->bufState = selfState(IPC_BITBUF_STATE_RECEIVED);
        b.link0 = now;
        // When the application holds as many as the queue takes, the buffer
        // goes back to the producer.
        deliverToApp(pObj, pObj->outFullQue, elem, true, tally);
    }
    endReceivePass(pObj, tally);
}

int IpcBitsInLink_tskMain(OSA_TskHndl* pTsk, OSA_MsgHndl* pMsg, uint32_t curState)
{
    if (curState == kTskIdle) {
        createWhenIdle(pTsk, pMsg, "IpcBitsInLink_tskMain", IpcBitsInLink_create, kTskCreated);
        return OSA_SOK;
    }
    auto* pObj = static_cast<IpcBitsInLink_Obj*>(pTsk->appData);
    switch (OSA_msgGetCmd(pMsg)) {
    case SYSTEM_CMD_NEW_DATA: {
        // The message is answered before the buffers are handled, so its sender does not wait for
        // the whole pass; pMsg must not be used after this.
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        // Every NEW_DATA was counted by whoever posted it (poller or
        // notification); one posted otherwise finds the count at 0.
        const bool counted = pObj->numPendingCmd.take();
        OSA_assertText(counted, "pObj->prd.numPendingCmd > 0");
        IpcBitsInLink_processBitBufs(pObj);
        break;
    }
    // STOP only shuts out the application's calls. Nothing but create sets the state back to 1, so
    // the link has to be deleted and created again to lend buffers once more.
    case SYSTEM_CMD_STOP:
        pObj->state.store(0);
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        break;
    case SYSTEM_CMD_DELETE:
        // The answer goes out after the teardown and the change to idle, so a sender that waits
        // for it can send CREATE straight away.
        IpcBitsInLink_delete(pObj);
        OSA_tskSetState(pTsk, kTskIdle);
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        break;
    default:
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        break;
    }
    return OSA_SOK;
}

int32_t IpcBitsInLink_getLinkInfo(OSA_TskHndl* pTsk, System_LinkInfo* info)
{
    return copyLinkInfo<IpcBitsInLink_Obj>(pTsk, info);
}

void IpcBitsInLink_notifyCb(OSA_TskHndl* pTsk) { notifyNewData<IpcBitsInLink_Obj>(pTsk); }

}  // namespace

int32_t IpcBitsInLink_init()
{
    int32_t status = OSA_SOK;
    for (uint32_t i = 0; i < kNumInstances; i++) {
        IpcBitsInLink_Obj* pObj = &gIpcBitsInLink_obj[i];
        pObj->linkId = SYSTEM_MAKE_LINK_ID(System_getSelfProcId(), SYSTEM_GET_LINK_INDEX(SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0) + i);
        resetReceivingLink(pObj, pObj->outFullQue);
        std::snprintf(pObj->name, sizeof pObj->name, "IPC_BITS_IN%u", i);
        registerLink(pObj->linkId, &pObj->tsk, IpcBitsInLink_getLinkInfo, IpcBitsInLink_notifyCb);
        status = OSA_tskCreate(&pObj->tsk, IpcBitsInLink_tskMain, 2, 0, kTskIdle, pObj);
        OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    }
    return status;
}

int32_t IpcBitsInLink_deInit()
{
    for (auto& o : gIpcBitsInLink_obj)
        deInitReceivingLink(&o, o.outFullQue);
    return OSA_SOK;
}

// Lends the application up to VIDBITSTREAM_MAX_BITSTREAM_BUFS received buffers without copying
// them; they have to come back through the put call. A link that is stopped or has no queue gives
// OSA_SOK with numBufs 0, so callers must look at the count.
int32_t IpcBitsInLink_getFullVideoBitStreamBufs(uint32_t linkId, System_BitBufList* bufList)
{
    OSA_assertText(bufList != NULL, "bufList != NULL");
    if (!bufList)
        return OSA_EFAIL;
    IpcBitsInLink_Obj* pObj = objOf(linkId);
    if (!pObj)
        return OSA_EFAIL;
    bufList->numBufs = 0;
    if (pObj->state.load() == 0)
        return OSA_SOK;
    const uint32_t now = OSA_getCurTimeInMsec();
    std::lock_guard<std::mutex> g(pObj->outFullQue.lock);
    // Tested again under the lock, because delete may have run between the state test and this
    // point.
    if (!pObj->outFullQue.created)
        return OSA_SOK;
    // The queue holds element pointers, and the cast relies on the bitBuf being at the start of
    // the element; the put call casts back the same way. link1 marks the start of the
    // application's hold time.
    bufList->numBufs = takeForApp(pObj->outFullQue, VIDBITSTREAM_MAX_BITSTREAM_BUFS, [&](void* elem, uint32_t n) {
        auto* b = static_cast<System_BitBuf*>(elem);
        b->link1 = now;
        bufList->bufs[n] = b;
    });
    pObj->lastGetTime.store(now);
    pObj->stats.getCount++;
    return OSA_SOK;
}

int32_t IpcBitsInLink_putEmptyVideoBitStreamBufs(uint32_t linkId, System_BitBufList* bufList)
{
    OSA_assertText(bufList != NULL, "bufList != NULL");
    if (!bufList)
        return OSA_EFAIL;
    IpcBitsInLink_Obj* pObj = objOf(linkId);
    if (!pObj)
        return OSA_EFAIL;
    if (pObj->state.load() == 0)
        return OSA_SOK;
    const uint32_t now = OSA_getCurTimeInMsec();
    std::lock_guard<std::mutex> g(pObj->outFullQue.lock);
    // An empty list still counts as a put call but does not wake the producer.
    if (bufList->numBufs == 0) {
        pObj->lastFreeTime.store(now);
        pObj->stats.putCount++;
        return OSA_SOK;
    }
    // A list never holds more than its table: a larger count is refused
    // before anything is read.
    OSA_assertText(bufList->numBufs <= VIDBITSTREAM_MAX_BITSTREAM_BUFS,
                   "pBitBufList->numBufs <= VIDBITSTREAM_MAX_BITSTREAM_BUFS");
    if (bufList->numBufs > VIDBITSTREAM_MAX_BITSTREAM_BUFS)
        return OSA_EFAIL;
    // An unacceptable entry is skipped by itself, and the remaining buffers of the list still go
    // back.
    for (uint32_t i = 0; i < bufList->numBufs; i++) {
        auto* elem = reinterpret_cast<System_IpcBitsListElem*>(bufList->bufs[i]);
        // Only buffers this link handed out go back.
        if (!elem || SharedRegion_getId(elem) == SharedRegion_INVALIDREGIONID ||
            SYSTEM_IPC_BITS_GET_BUFSTATE(elem->bufState) != IPC_BITBUF_STATE_RECEIVED) {
            OSA_assertText(false, "buffer handed out by this link");
            continue;
        }
        System_BitBuf& b = elem->bitBuf;
        // The time stamps are read before returnToProducer, since after it the element belongs to
        // the producer and may be filled again.
        addElapsed(pObj->stats.totalRoundTrip, b.link0, now);
        addElapsed(pObj->stats.totalAppHold, b.link1, now);
        uint32_t addr = 0;
        coreipc::toU32(SharedRegion_getPtr(elem->srBufPtr), &addr);
        OSA_assertText(addr == b.addr, "SharedRegion_getPtr(pListElem->srBufPtr) == pBitBuf->addr");
        returnToProducer(pObj, elem);
        pObj->stats.freeCount++;
    }
    // One notification after the whole list is enough for all the buffers put back above.
    notifyPrevLink(pObj->createArgs.baseCreateParams);
    pObj->lastFreeTime.store(now);
    pObj->stats.putCount++;
    return OSA_SOK;
}
