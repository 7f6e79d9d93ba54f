// IpcFramesOut host link: sends frames the application filled (in memory the
// consumer core reaches) to a consumer link on another core and hands the
// frames back to the application once the consumer returned their elements.
// The link owns no frame memory; only its list elements travel.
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

constexpr uint32_t kNumInstances = 3;
// A sent element becomes free again only when getEmptyVideoFrames collects it or the link is
// created anew. An application that keeps putting frames without collecting the returned ones gets
// OSA_EFAIL once all 1000 are in use.
constexpr uint32_t kNumElems = 1000;
constexpr uint32_t kElemSize = sizeof(System_IpcFramesListElem);
constexpr uint32_t kTskIdle = 0;
constexpr uint32_t kTskCreated = 1;

// One link instance. Its task, lists and element block are made by init and last until deInit,
// while each create and delete makes and drops just the two queues and the periodic thread.
struct IpcFramesOutLink_Obj {
    uint32_t linkId = 0;
    OSA_TskHndl tsk{};
    System_IpcFramesOutHostCreateParams createArgs{};
    // The OUT list carries filled elements to the consumer and the IN list brings them back.
    ListMP_Handle listMPOutHndl = nullptr;
    ListMP_Handle listMPInHndl = nullptr;
    GateMP_Handle gateMPOutHndl = nullptr;
    GateMP_Handle gateMPInHndl = nullptr;
    ElemBlock<System_IpcFramesListElem, kElemSize, kNumElems> elems;
    // Held by the application's calls while they use the queues, and while
    // the queues are made or deleted.
    std::mutex queLock;
    // A sent element leaves listElemFreeQue, travels over the two lists, waits in emptyFrameQue
    // for the application and then returns to listElemFreeQue.
    OSA_QueHndl listElemFreeQue{};
    OSA_QueHndl emptyFrameQue{};
    System_LinkInfo info{};

    struct {
        uint32_t sentCount = 0;
        uint32_t returnedToAppCount = 0;
        uint64_t totalReturnTime = 0;
        uint32_t releasedCount = 0;
    } stats;
    // Stored by the application's calls and read by postRelease without queLock, hence atomic.
    std::atomic<uint32_t> lastPutTime{0};
    std::atomic<uint32_t> lastGetTime{0};

    PeriodicThread prdThr;
    PendingCmds numPendingCmd;
    // Create and delete change it under queLock, so a call holding that lock can rely on the
    // queues while it is 1. The periodic thread and the notification read it without the lock.
    std::atomic<uint16_t> isCreated{0};
};

IpcFramesOutLink_Obj gIpcFramesOutLink_obj[kNumInstances];

// Gives null for an id outside the three host links or one that no instance got in init; the
// public calls turn that into OSA_EFAIL.
IpcFramesOutLink_Obj* objOf(uint32_t linkId)
{
    return linkOf(gIpcFramesOutLink_obj, linkId, SYSTEM_LINK_ID_IPC_FRAMES_OUT_HOST_0,
                  SYSTEM_LINK_ID_IPC_FRAMES_OUT_HOST_2);
}

// A wake-up of the task, posted without waiting while fewer than 8 are pending.
void postRelease(IpcFramesOutLink_Obj* pObj, bool viaLinkCmd)
{
    // Skipping a wake-up loses no element, because a single release pass empties the whole IN
    // list.
    if (pObj->numPendingCmd.full()) {
        warnCommandsPending("IPC_FRAMESOUTLINK", "LastPutFull", pObj->lastPutTime.load(), "LastGetFree",
                            pObj->lastGetTime.load());
        return;
    }
    // Counted before it is sent: the task could otherwise handle the command first and find
    // nothing to take off the count.
    pObj->numPendingCmd.add();
    if (viaLinkCmd)
        System_sendLinkCmd(pObj->linkId, IPC_OUT_LINK_CMD_RELEASE_FRAMES);
    else
        OSA_tskSendMsg(&pObj->tsk, nullptr, IPC_OUT_LINK_CMD_RELEASE_FRAMES, nullptr, 0);
}

void* IpcFramesOutLink_periodicTaskFxn(void* arg)
{
    auto* pObj = static_cast<IpcFramesOutLink_Obj*>(arg);
    // Polls every kPollMs (16 ms), so returned elements are collected even when the consumer sends
    // no notification.
    pObj->prdThr.run([pObj] {
        if (pObj->isCreated.load())
            postRelease(pObj, true);
    });
    return nullptr;
}

// Frame fields that travel one to one between a frame and its element.
void copyCommon(System_FrameBuf* dst, const System_FrameBuf* src)
{
    // Callers cast an element to System_FrameBuf, so these fields must lie at the same offsets in
    // both types. The plane addresses are left to the callers, which copy them only for planes the
    // pixel format has.
    dst->channelNum = src->channelNum;
    dst->width = src->width;
    dst->height = src->height;
    dst->pitch = src->pitch;
    dst->captureTimeLow = src->captureTimeLow;
    dst->captureTimeHigh = src->captureTimeHigh;
    dst->word21 = src->word21;
    dst->word22 = src->word22;
    dst->selfRef = src->selfRef;
    dst->word25 = src->word25;
    dst->word26 = src->word26;
}

// Runs in the link's task. It brings every element back to the free queue, whatever happened to it
// before the last delete, and lets the application's calls in by setting isCreated last under the
// lock.
int32_t IpcFramesOutLink_create(IpcFramesOutLink_Obj* pObj, const void* prm)
{
    if (!prm)
        return OSA_EFAIL;
    // prm must point to a complete System_IpcFramesOutHostCreateParams, as its full size is
    // copied.
    std::memcpy(&pObj->createArgs, prm, sizeof pObj->createArgs);
    // The lists are emptied before the free queue is filled; an element left on a list would
    // otherwise be free and in transit at once.
    System_ipcListMPReset(pObj->listMPOutHndl, pObj->listMPInHndl);
    {
        std::lock_guard<std::mutex> g(pObj->queLock);
        int32_t status = OSA_queCreate(&pObj->listElemFreeQue, kNumElems);
        OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
        if (status != OSA_SOK)
            return OSA_EFAIL;
        // If init got no element block, the queue stays empty and a later put of frames ends with
        // OSA_EFAIL.
        for (uint32_t i = 0; i < kNumElems && pObj->elems.base; i++) {
            System_IpcFramesListElem* elem = pObj->elems.at(i);
            elem->bufState = selfState(IPC_FRAMEBUF_STATE_FREE);
            status = OSA_quePut(&pObj->listElemFreeQue, reinterpret_cast<uintptr_t>(elem), OSA_TIMEOUT_NONE);
            OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
        }
        // Room for all elements means that a put without waiting does not fail for lack of space
        // as long as each element is queued once.
        status = OSA_queCreate(&pObj->emptyFrameQue, kNumElems);
        OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
        if (status != OSA_SOK) {
            // The first queue must go here, because delete skips both queues while isCreated is 0.
            OSA_queDelete(&pObj->listElemFreeQue);
            return OSA_EFAIL;
        }
        std::memset(&pObj->info, 0, sizeof pObj->info);
        pObj->info.numQue = 1;
        std::memcpy(&pObj->info.queInfo[0], &pObj->createArgs.inQueInfo, sizeof(System_LinkQueInfo));
        pObj->stats = {};
        pObj->numPendingCmd.reset();
        pObj->prdThr.exit.store(0);
        pObj->isCreated.store(1);
    }
    // Started after isCreated is set and outside queLock. The thread only posts commands, which
    // the task handles after create has returned.
    const bool started = pObj->prdThr.start(IpcFramesOutLink_periodicTaskFxn, pObj);
    OSA_assertText(started, "status == OSA_SOK");
    return OSA_SOK;
}

// Serves both the DELETE command and deInit, so it must also cope with a link that was never
// created or is already deleted.
void IpcFramesOutLink_delete(IpcFramesOutLink_Obj* pObj)
{
    {
        std::lock_guard<std::mutex> g(pObj->queLock);
        // Keeps the queues from being deleted twice, for example by a DELETE command followed by
        // deInit.
        if (pObj->isCreated.load()) {
            OSA_queDelete(&pObj->listElemFreeQue);
            OSA_queDelete(&pObj->emptyFrameQue);
        }
        pObj->isCreated.store(0);
    }
    // The join can last for the rest of a 16 ms wait, so it is done without queLock and the
    // application's calls are not held up.
    pObj->prdThr.stop();
    // Cleared after the join, when the periodic thread can no longer add to the count.
    pObj->numPendingCmd.reset();
    // Frames the consumer never took and elements it gave back after the
    // last release would stay in the shared pair until the next create.
    System_ipcListMPReset(pObj->listMPOutHndl, pObj->listMPInHndl);
}

// Moves everything on the IN list to emptyFrameQue. The elements keep their INQUE state there
// until getEmptyVideoFrames marks them free.
void IpcFramesOutLink_releaseFrames(IpcFramesOutLink_Obj* pObj)
{
    const uint32_t now = OSA_getCurTimeInMsec();
    void* p;
    while ((p = ListMP_getHead(pObj->listMPInHndl)) != nullptr) {
        // Only the link's own elements are taken back.
        if (!pObj->elems.owns(p)) {
            OSA_assertText(false, "one of the link's elements");
            continue;
        }
        auto* elem = static_cast<System_IpcFramesListElem*>(p);
        OSA_assertText(SYSTEM_IPC_FRAMES_GET_BUFSTATE(elem->bufState) == IPC_FRAMEBUF_STATE_INQUE,
                       "SYSTEM_IPC_FRAMES_GET_BUFSTATE(pListElem->bufState) == IPC_FRAMEBUF_STATE_INQUE");
        // hostTime was stamped by the put, so this sums the milliseconds from put to release: put
        // at 1000 and released at 1040 adds 40.
        addElapsed(pObj->stats.totalReturnTime, elem->hostTime, now);
        pObj->stats.releasedCount++;
        // Locked per element rather than for the whole pass, so application calls can get in
        // between.
        std::lock_guard<std::mutex> g(pObj->queLock);
        if (pObj->isCreated.load()) {
            const int32_t status = OSA_quePut(&pObj->emptyFrameQue, reinterpret_cast<uintptr_t>(elem), OSA_TIMEOUT_NONE);
            OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
        }
    }
}

// The task's message handler with two states: idle accepts only CREATE, and created handles
// release and delete while merely acknowledging other commands. Each path acks or frees the
// message once.
int IpcFramesOutLink_tskMain(OSA_TskHndl* pTsk, OSA_MsgHndl* pMsg, uint32_t curState)
{
    auto* pObj = static_cast<IpcFramesOutLink_Obj*>(pTsk->appData);
    // Read up front because the message may be gone once it is acked or freed.
    const uint16_t cmd = OSA_msgGetCmd(pMsg);
    if (curState == kTskIdle) {
        if (cmd != SYSTEM_CMD_CREATE) {
            if (cmd == IPC_OUT_LINK_CMD_RELEASE_FRAMES)
                pObj->numPendingCmd.take();  // a wake-up that outlived the link
            OSA_tskAckOrFreeMsg(pMsg, OSA_EFAIL);
            return OSA_SOK;
        }
        const int32_t status = IpcFramesOutLink_create(pObj, OSA_msgGetPrm(pMsg));
        // The state changes before the ack, so a sender waiting for the ack finds the link ready
        // for its next command.
        if (status == OSA_SOK)
            OSA_tskSetState(pTsk, kTskCreated);
        OSA_tskAckOrFreeMsg(pMsg, status);
        return OSA_SOK;
    }
    switch (cmd) {
    case IPC_OUT_LINK_CMD_RELEASE_FRAMES: {
        // The release needs nothing from the message, so the sender does not wait for the list to
        // be emptied.
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        // Taken off before the pass, which lets a notification arriving meanwhile post another
        // wake-up.
        const bool counted = pObj->numPendingCmd.take();
        OSA_assertText(counted, "pObj->prd.numPendingCmd > 0");
        IpcFramesOutLink_releaseFrames(pObj);
        break;
    }
    case SYSTEM_CMD_DELETE:
        IpcFramesOutLink_delete(pObj);
        OSA_tskSetState(pTsk, kTskIdle);
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        break;
    default:
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        break;
    }
    return OSA_SOK;
}

int32_t IpcFramesOutLink_getLinkInfo(OSA_TskHndl* pTsk, System_LinkInfo* info)
{
    return copyLinkInfo<IpcFramesOutLink_Obj>(pTsk, info);
}

// Only wakes the task, which leaves the emptying of the IN list to one thread. It can be called
// before create, as init registers it, so isCreated is checked.
void IpcFramesOutLink_notifyCb(OSA_TskHndl* pTsk)
{
    auto* pObj = static_cast<IpcFramesOutLink_Obj*>(pTsk->appData);
    if (pObj->isCreated.load())
        postRelease(pObj, false);
}

}  // namespace

int32_t IpcFramesOutLink_init()
{
    int32_t status = OSA_SOK;
    for (uint32_t n = 0; n < kNumInstances; n++) {
        IpcFramesOutLink_Obj* pObj = &gIpcFramesOutLink_obj[n];
        // The instances get consecutive indexes: n = 2 gives the index of HOST_0 plus 2, the last
        // id objOf accepts.
        pObj->linkId = SYSTEM_MAKE_LINK_ID(System_getSelfProcId(), SYSTEM_GET_LINK_INDEX(SYSTEM_LINK_ID_IPC_FRAMES_OUT_HOST_0) + n);
        std::memset(&pObj->tsk, 0, sizeof pObj->tsk);
        std::memset(&pObj->createArgs, 0, sizeof pObj->createArgs);
        std::memset(&pObj->info, 0, sizeof pObj->info);
        pObj->stats = {};
        pObj->prdThr.clear();
        pObj->numPendingCmd.reset();
        pObj->isCreated.store(0);
        registerLink(pObj->linkId, &pObj->tsk, IpcFramesOutLink_getLinkInfo, IpcFramesOutLink_notifyCb);
        status = System_ipcListMPCreate(0, pObj->linkId, &pObj->listMPOutHndl, &pObj->listMPInHndl,
                                        &pObj->gateMPOutHndl, &pObj->gateMPInHndl);
        OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
        pObj->elems.alloc();
        // pObj becomes the task's appData, from which the message handler and both callbacks find
        // their link.
        status = OSA_tskCreate(&pObj->tsk, IpcFramesOutLink_tskMain, 2, 0, kTskIdle, pObj);
        OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    }
    return status;
}

int32_t IpcFramesOutLink_deInit()
{
    for (auto& o : gIpcFramesOutLink_obj) {
        // The order matters: first no new notifications, then the periodic thread ends, then the
        // task that takes their commands. The lists go after their last user, and the element
        // block after the lists that may link into it.
        System_ipcRegisterNotifyCb(o.linkId, nullptr);
        IpcFramesOutLink_delete(&o);
        OSA_tskDelete(&o.tsk);
        if (o.listMPOutHndl || o.listMPInHndl) {
            const int32_t status =
                System_ipcListMPDelete(&o.listMPOutHndl, &o.listMPInHndl, &o.gateMPOutHndl, &o.gateMPInHndl);
            OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
        }
        o.listMPOutHndl = o.listMPInHndl = nullptr;
        o.gateMPOutHndl = o.gateMPInHndl = nullptr;
        o.elems.free();
    }
    return OSA_SOK;
}

int32_t IpcFramesOutLink_getInQueInfo(uint32_t linkId, System_LinkQueInfo* inQueInfo)
{
    OSA_assertText(inQueInfo != NULL, "inQueInfo != NULL");
    if (!inQueInfo)
        return OSA_EFAIL;
    IpcFramesOutLink_Obj* pObj = objOf(linkId);
    if (!pObj)
        return OSA_EFAIL;
    // Before create only numCh is written, and the other fields keep the caller's values.
    if (!pObj->isCreated.load())
        inQueInfo->numCh = 0;
    else
        std::memcpy(inQueInfo, &pObj->createArgs.inQueInfo, sizeof *inQueInfo);
    return OSA_SOK;
}

// Sends all frames of the list or none: it checks every frame, reserves an element for each, and
// only then fills and queues them. An empty list succeeds even on a link that is not created.
int32_t IpcFramesOutLink_putFullVideoFrames(uint32_t linkId, System_FrameBufList* bufList)
{
    OSA_assertText(bufList != NULL, "bufList != NULL");
    if (!bufList)
        return OSA_EFAIL;
    IpcFramesOutLink_Obj* pObj = objOf(linkId);
    if (!pObj)
        return OSA_EFAIL;
    if (bufList->numFrames == 0)
        return OSA_SOK;
    const uint32_t now = OSA_getCurTimeInMsec();
    OSA_assertText(bufList->numFrames <= VIDFRAME_MAX_FRAME_BUFS, "bufList->numFrames <= VIDFRAME_MAX_FRAME_BUFS");
    // The bound protects planes and elems below, which have VIDFRAME_MAX_FRAME_BUFS entries.
    if (bufList->numFrames > VIDFRAME_MAX_FRAME_BUFS)
        return OSA_EFAIL;

    // Held to the end, so delete cannot remove the queues or reset the lists in the middle of a
    // put.
    std::lock_guard<std::mutex> g(pObj->queLock);
    if (!pObj->isCreated.load())
        return OSA_EFAIL;
    const System_LinkQueInfo& que = pObj->info.queInfo[0];
    OSA_assertText(pObj->info.numQue == 1, "pObj->info.numQue == 1");
    // Every frame is checked before any is sent.
    uint32_t planes[VIDFRAME_MAX_FRAME_BUFS];
    for (uint32_t i = 0; i < bufList->numFrames; i++) {
        const uint32_t ch = bufList->frames[i].channelNum;
        // numCh comes from the create parameters, so the second test also bounds the index into
        // chInfo.
        const bool chOk = ch < que.numCh && ch < SYSTEM_MAX_CH_PER_OUT_QUE;
        OSA_assertText(chOk, "src->channelNum < pObj->info.queInfo[0].numCh");
        if (!chOk)
            return OSA_EFAIL;
        planes[i] = numPlanes(que.chInfo[ch].pixelFormat);
        OSA_assertText(planes[i] != 0, "numPlanes != 0");
        if (planes[i] == 0)
            return OSA_EFAIL;
    }
    // A put without enough free elements sends nothing.
    System_IpcFramesListElem* elems[VIDFRAME_MAX_FRAME_BUFS];
    for (uint32_t i = 0; i < bufList->numFrames; i++) {
        uintptr_t v = 0;
        const int32_t status = OSA_queGet(&pObj->listElemFreeQue, &v, OSA_TIMEOUT_NONE);
        OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
        if (status != OSA_SOK) {
            // Returns what was reserved so far: if the third get fails, i is 2 and elements 0 and
            // 1 go back.
            for (uint32_t k = 0; k < i; k++)
                OSA_quePut(&pObj->listElemFreeQue, reinterpret_cast<uintptr_t>(elems[k]), OSA_TIMEOUT_NONE);
            return OSA_EFAIL;
        }
        elems[i] = reinterpret_cast<System_IpcFramesListElem*>(v);
    }
    pObj->stats.sentCount += bufList->numFrames;
    for (uint32_t i = 0; i < bufList->numFrames; i++) {
        System_IpcFramesListElem* elem = elems[i];
        const System_FrameBuf& src = bufList->frames[i];
        OSA_assertText(SYSTEM_IPC_FRAMES_GET_BUFSTATE(elem->bufState) == IPC_FRAMEBUF_STATE_FREE &&
                           SYSTEM_IPC_FRAMES_GET_BUFOWNERPROCID(elem->bufState) == System_getSelfProcId(),
                       "SYSTEM_IPC_FRAMES_GET_BUFSTATE(pListElem->bufState) == IPC_FRAMEBUF_STATE_FREE");
        elem->bufState = selfState(IPC_FRAMEBUF_STATE_APP);
        copyCommon(reinterpret_cast<System_FrameBuf*>(elem), &src);
        const bool tiled = que.chInfo[src.channelNum].memType == SYSTEM_MT_TILEDMEM;
        for (uint32_t p = 0; p < 3; p++) {
            if (p >= planes[i]) {
                // Elements are reused, so a pointer from an earlier frame must be overwritten. A
                // two-plane format gets this for p = 2.
                elem->srBufPtr[p] = IPC_LINK_INVALID_SRPTR;
                continue;
            }
            elem->addr[0][p] = src.addr[0][p];
            elem->phyAddr[0][p] = src.phyAddr[0][p];
            uint32_t sr = IPC_LINK_INVALID_SRPTR;
            // Tiled buffers, null addresses and addresses outside the shared regions travel with
            // the invalid pointer, leaving addr and phyAddr to describe the plane.
            if (!tiled) {
                void* addr = coreipc::fromU32(src.addr[0][p]);
                const uint16_t id = addr ? SharedRegion_getId(addr) : SharedRegion_INVALIDREGIONID;
                if (id != SharedRegion_INVALIDREGIONID)
                    sr = SharedRegion_getSRPtr(addr, id);
            }
            elem->srBufPtr[p] = sr;
        }
        OSA_assertText(SharedRegion_isCacheEnabled(SharedRegion_getId(elem)) == 0,
                       "SharedRegion_isCacheEnabled(SharedRegion_getId(pListElem)) == FALSE");
        elem->hostTime = now;
        // All fields, the state included, must be written before the element is on the list, since
        // the consumer may take it at once.
        elem->bufState = SYSTEM_IPC_FRAMES_SET_BUFSTATE(elem->bufState, IPC_FRAMEBUF_STATE_OUTQUE);
        const int32_t status = ListMP_putTail(pObj->listMPOutHndl, elem);
        OSA_assertText(status == 0, "status == ListMP_S_SUCCESS");
    }
    pObj->lastPutTime.store(now);
    // One notification covers the whole batch and follows the last element.
    if (pObj->createArgs.baseCreateParams.notifyNextLink) {
        OSA_assertText(pObj->createArgs.baseCreateParams.numOutQue == 1,
                       "pObj->createArgs.baseCreateParams.numOutQue == 1");
        System_ipcSendNotify(pObj->createArgs.baseCreateParams.nextLinkId[0]);
    }
    return OSA_SOK;
}

// Hands back up to VIDFRAME_MAX_FRAME_BUFS frames without waiting; more stay queued for the next
// call. A link that is not created yields an empty list and OSA_SOK.
int32_t IpcFramesOutLink_getEmptyVideoFrames(uint32_t linkId, System_FrameBufList* bufList)
{
    OSA_assertText(bufList != NULL, "bufList != NULL");
    if (!bufList)
        return OSA_EFAIL;
    IpcFramesOutLink_Obj* pObj = objOf(linkId);
    if (!pObj)
        return OSA_EFAIL;
    bufList->numFrames = 0;
    std::lock_guard<std::mutex> g(pObj->queLock);
    if (!pObj->isCreated.load())
        return OSA_SOK;
    const System_LinkQueInfo& que = pObj->info.queInfo[0];
    uint32_t n = 0;
    uintptr_t v = 0;
    // The count is tested first, so no element is taken from the queue when the list has no room
    // for it.
    while (n < VIDFRAME_MAX_FRAME_BUFS && OSA_queGet(&pObj->emptyFrameQue, &v, OSA_TIMEOUT_NONE) == OSA_SOK) {
        auto* elem = reinterpret_cast<System_IpcFramesListElem*>(v);
        System_FrameBuf& dst = bufList->frames[n];
        OSA_assertText(pObj->info.numQue == 1, "pObj->info.numQue == 1");
        const uint32_t ch = elem->channelNum;
        OSA_assertText(ch < que.numCh, "pListElem->channelNum < pObj->info.queInfo[0].numCh");
        // channelNum is read back from the element in shared memory. Out of range it gives 0
        // planes: the frame is still returned, but its addresses are not written.
        const uint32_t planes = ch < SYSTEM_MAX_CH_PER_OUT_QUE ? numPlanes(que.chInfo[ch].pixelFormat) : 0;
        copyCommon(&dst, reinterpret_cast<const System_FrameBuf*>(elem));
        for (uint32_t p = 0; p < planes && p < 3; p++) {
            dst.phyAddr[0][p] = elem->phyAddr[0][p];
            dst.addr[0][p] = elem->addr[0][p];
        }
        // Freed only after its fields are copied out, and in the state that the next put expects:
        // FREE with this processor as owner.
        elem->bufState = selfState(IPC_FRAMEBUF_STATE_FREE);
        const int32_t status = OSA_quePut(&pObj->listElemFreeQue, v, OSA_TIMEOUT_NONE);
        OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
        n++;
    }
    bufList->numFrames = n;
    pObj->stats.returnedToAppCount += n;
    pObj->lastGetTime.store(OSA_getCurTimeInMsec());
    return OSA_SOK;
}
