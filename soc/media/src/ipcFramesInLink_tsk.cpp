// IpcFramesIn host link: brings video frames from a producer link on another
// core to the application without copying pixels, and returns them to the
// producer when the application is done.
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
#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>

namespace {

using namespace ipc_host_link;

// One instance for each of the two link ids that objOf accepts, so this count and that id range
// have to change together.
constexpr uint32_t kNumInstances = 2;
constexpr uint32_t kOutQueLen = 1000;
// Upper limit on frame addresses mapped at one time. phyAddr2VirtAddr refuses a new address once
// the list holds this many.
constexpr uint32_t kMapEntries = 1024;
constexpr uint32_t kTskIdle = 0;
constexpr uint32_t kTskCreated = 1;

// One mapping made with OSA_mapMem. The physical address is the lookup key, and the size is kept
// because unmapping needs the length that was mapped.
struct MapEntry {
    uint32_t physAddr;
    void* mappedAddress;
    uint32_t size;
};

struct IpcFramesInLink_Obj {
    static constexpr const char* kUnit = "ipcFramesInLink_tsk";
    static constexpr const char* kName = "IPC_FRAMESINLINK";
    uint32_t linkId = 0;
    OSA_TskHndl tsk{};
    char name[32] = {};
    System_IpcFramesInHostCreateParams createArgs{};
    // Frames travel from the producer to the host on listMPOutHndl and go back on listMPInHndl.
    // The link reads the first and appends to the second.
    ListMP_Handle listMPOutHndl = nullptr;
    ListMP_Handle listMPInHndl = nullptr;
    // Filled by the link task and emptied by the application's get call. Its lock also covers
    // creating and deleting the queue and handing frames back in
    // IpcFramesInLink_putEmptyVideoFrames.
    AppQueue outFrameBufQue;
    // The link's own output layout, derived by setOutQueInfo from inQueInfo, which holds the
    // producer's description. Frame sizes and strides are read from inQueInfo.
    System_LinkInfo info{};
    System_LinkInfo inQueInfo{};

    struct {
        uint32_t recvCount = 0;
        uint32_t droppedCount = 0;   // queue full or no usable address: back to the producer
        uint32_t freeAtStopCount = 0;
        uint32_t freeCount = 0;
        uint64_t totalHold = 0;
    } stats;
    // Time in milliseconds of the last get call that found the queue created, even if it took no
    // frame.
    std::atomic<uint32_t> lastGetTime{0};
    std::atomic<uint32_t> lastFreeTime{0};

    // Started only when noNotifyMode is 1. Otherwise the link relies on IpcFramesInLink_notifyCb
    // to announce new frames.
    PeriodicThread poller;
    PendingCmds numPendingCmd;
    // Set to 1 as the last step of create and back to 0 at stop or delete. It is separate from the
    // task state kept by OSA_tskSetState.
    std::atomic<uint32_t> state{0};

    // Mappings of frames outside the shared regions (task only).
    std::list<MapEntry> mapped;
    // Sum of the sizes in mapped: raised when an entry is added, lowered when one is unmapped.
    uint32_t mappedSize = 0;
};

IpcFramesInLink_Obj gIpcFramesInLink_obj[kNumInstances];

// Finds the instance behind a public link id. The public calls treat a null result as an unknown
// link and return OSA_EFAIL.
IpcFramesInLink_Obj* objOf(uint32_t linkId)
{
    return linkOf(gIpcFramesInLink_obj, linkId, SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_0,
                  SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_1);
}

void* IpcFramesInLink_periodicTaskFxn(void* arg) { return pollNewData(static_cast<IpcFramesInLink_Obj*>(arg)); }

// Spreads the producer's channels over the output queues. With input queues of 3 and 1 channels
// and two output queues, chPerQue is 4 / 2 = 2: output queue 0 gets channels 0 and 1 of input
// queue 0, and output queue 1 gets channel 2 of input queue 0 and channel 0 of input queue 1.
void setOutQueInfo(IpcFramesInLink_Obj* pObj)
{
    System_LinkInfo& info = pObj->info;
    const System_LinkInfo& in = pObj->inQueInfo;
    // Clearing first means that an early return below leaves every queue with zero channels and
    // not with values from an earlier create.
    std::memset(&info, 0, sizeof info);
    const uint32_t numOutQue = pObj->createArgs.baseCreateParams.numOutQue;
    info.numQue = numOutQue <= SYSTEM_MAX_OUT_QUE ? numOutQue : SYSTEM_MAX_OUT_QUE;
    const uint32_t inQues = in.numQue <= SYSTEM_MAX_OUT_QUE ? in.numQue : SYSTEM_MAX_OUT_QUE;
    // The channels the producer says it has; a queue's table holds at most
    // SYSTEM_MAX_CH_PER_OUT_QUE of them.
    uint64_t total = 0;
    // The sum is 64 bits wide, so large 32-bit channel counts cannot wrap it.
    for (uint32_t q = 0; q < inQues; q++)
        total += in.queInfo[q].numCh;
    if (total == 0)
        return;
    // At least one output queue and one channel per queue.
    OSA_assertText(info.numQue >= 1 && info.numQue <= total, "numOutQue within 1 .. the producer's channels");
    if (info.numQue < 1 || info.numQue > total)
        return;
    // Integer division: with 5 channels and 2 queues each queue gets 2, and the fifth channel is
    // not dealt out. The check above keeps this at 1 or more, so the divisions by chPerQue below
    // cannot divide by zero.
    const uint64_t chPerQue = total / info.numQue;
    // The producer's channels in queue order, dealt to the output queues in
    // equal blocks; a description the producer's tables do not hold ends the walk.
    uint32_t inQueueId = 0, inChId = 0;
    for (uint64_t k = 0; k < info.numQue * chPerQue; k++, inChId++) {
        // A loop and not a single step, so that input queues without channels are passed over.
        while (inQueueId < inQues &&
               inChId >= std::min<uint32_t>(in.queInfo[inQueueId].numCh, SYSTEM_MAX_CH_PER_OUT_QUE)) {
            inQueueId++;
            inChId = 0;
        }
        const bool inRange = inQueueId < inQues && inChId < in.queInfo[inQueueId].numCh;
        OSA_assertText(inRange, "(inQueueId < pObj->inQueInfo.numQue) && "
                                "(inChId < pObj->inQueInfo.queInfo[inQueueId].numCh)");
        if (!inRange)
            break;
        const uint64_t queueId = k / chPerQue;
        OSA_assertText(queueId < info.numQue, "queueId < pObj->info.numQue");
        const uint64_t outCh = k % chPerQue;
        // A block larger than the table keeps only the channels that fit. The loop header still
        // advances inChId, so later blocks start at the right input channel.
        if (queueId >= info.numQue || outCh >= SYSTEM_MAX_CH_PER_OUT_QUE)
            continue;
        info.queInfo[queueId].chInfo[outCh] = in.queInfo[inQueueId].chInfo[inChId];
        // Channels of a block arrive in rising order, so the last one written leaves the final
        // count.
        info.queInfo[queueId].numCh = static_cast<uint32_t>(outCh + 1);
    }
}

// The local address of a frame outside the shared regions; null when it
// cannot be mapped (pool used up, mapping failed or not below 4 GiB).
void* phyAddr2VirtAddr(IpcFramesInLink_Obj* pObj, uint32_t physAddr, uint32_t frameSize)
{
    // Producers reuse their buffers, so a frame's address usually recurs. Each address is mapped
    // once and stays mapped until the link is deleted.
    for (const MapEntry& e : pObj->mapped)
        if (e.physAddr == physAddr)
            return e.mappedAddress;
    // Every entry of the pool in use: no entry for this address.
    OSA_assertText(pObj->mapped.size() < kMapEntries, "OSA_SOK == status");
    if (pObj->mapped.size() >= kMapEntries) {
        OSA_assertText(false, "mappedEntry != NULL");
        return nullptr;
    }
    void* virt = nullptr;
    uint32_t low = 0;
    // Frame plane addresses are stored in 32 bits, so a mapping that toU32 cannot express is as
    // useless as a failed one. The value in low is needed only for this test.
    if (OSA_mapMem(physAddr, frameSize, &virt) != 0 || !virt || !coreipc::toU32(virt, &low)) {
        // Reached with a non-null address when the mapping exists but cannot be used. It is undone
        // here because it never enters the list.
        if (virt)
            OSA_unmapMem(virt, frameSize);
        std::printf("\n\r [host] IPC_FRAMES_IN_LINK:!!!WARN.Memory map failed for address:0x%x", physAddr);
        std::fflush(stdout);
        OSA_assertText(false, "mapEntry->mappedAddress != (UInt32)NULL");
        return nullptr;
    }
    pObj->mapped.push_back({physAddr, virt, frameSize});
    pObj->mappedSize += frameSize;
    return virt;
}

// Unmaps everything phyAddr2VirtAddr mapped. Plane addresses given to the application from these
// mappings are invalid afterwards. An entry whose unmapping fails is reported and still dropped
// from the list.
void phyAddrMapTblDelete(IpcFramesInLink_Obj* pObj)
{
    for (const MapEntry& e : pObj->mapped) {
        if (OSA_unmapMem(e.mappedAddress, e.size) != 0) {
            std::printf("\n\r [host] IPC_FRAMES_IN_LINK:!!!WARN.Memory unmap failed for address:0x%x", e.physAddr);
            std::fflush(stdout);
        }
        pObj->mappedSize -= e.size;
    }
    pObj->mapped.clear();
}

// Plane addresses of a received frame; false when the frame has none the
// host can use.
bool setVirtBufAddr(IpcFramesInLink_Obj* pObj, System_IpcFramesListElem* frame)
{
    const uint32_t q = pObj->createArgs.baseCreateParams.prevLinkQueId;
    const uint32_t c = frame->channelNum;
    // Both values index fixed tables, and the channel number comes from the frame element itself,
    // so they are checked before the first lookup.
    if (q >= SYSTEM_MAX_OUT_QUE || c >= SYSTEM_MAX_CH_PER_OUT_QUE) {
        OSA_assertText(false, "queue and channel within the link's table");
        return false;
    }
    OSA_assertText(pObj->info.queInfo[q].chInfo[c].memType != SYSTEM_MT_TILEDMEM,
                   "pObj->info.queInfo[queId].chInfo[chId].memType != SYSTEM_MT_TILEDMEM");
    const System_LinkChInfo& ch = pObj->inQueInfo.queInfo[q].chInfo[c];
    uint32_t planeOffset = 0, frameSize = 0;
    // Works out the bytes in the frame and where its second plane starts. Formats in the first
    // group have one plane, so planeOffset stays 0; a format not listed makes the frame unusable.
    switch (ch.pixelFormat) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 11:
    case 0x1007:
    case 0x3001:
        frameSize = ch.height * ch.lineStride[0];
        break;
    // The second plane has as many lines as the first. For height 480 and both strides 640,
    // planeOffset is 307200 and frameSize 614400.
    case 4:
        planeOffset = ch.height * ch.lineStride[0];
        frameSize = planeOffset + ch.height * ch.lineStride[1];
        break;
    // The second plane has half the lines. For height 480 and both strides 640, planeOffset is
    // 307200 and frameSize is 307200 + 240 * 640 = 460800.
    case 7:
        planeOffset = ch.height * ch.lineStride[0];
        frameSize = planeOffset + (ch.height / 2) * ch.lineStride[1];
        break;
    default:
        OSA_assertText(false, "status == 0");
        return false;
    }
    // Rounds up to a multiple of 16: 3300 becomes 3312, and 3312 stays as it is. The result is
    // used for mapping and for cache invalidation.
    frameSize = (frameSize + 15u) & ~15u;
    void* base = nullptr;
    // Without a shared region pointer the frame is known only by its physical address and has to
    // be mapped. Otherwise the shared region supplies the local address and no mapping is made.
    if (frame->srBufPtr[0] == SharedRegion_INVALIDSRPTR) {
        base = phyAddr2VirtAddr(pObj, frame->phyAddr[0][0], frameSize);
        // Done for every such frame, not just when the mapping is new: the buffer has been
        // refilled by another core, and cached lines from its previous use would show old pixels.
        if (base)
            Cache_inv(base, frameSize, Cache_Type_ALL, true);
    } else {
        base = SharedRegion_getPtr(frame->srBufPtr[0]);
    }
    uint32_t baseAddr = 0;
    if (!base || !coreipc::toU32(base, &baseAddr))
        return false;
    const uint32_t planes = numPlanes(pObj->inQueInfo.queInfo[0].chInfo[c].pixelFormat);
    OSA_assertText(planes != 0, "numPlanes != 0");
    for (uint32_t i = 0; i < planes && i < 3; i++) {
        frame->addr[0][i] = baseAddr + i * planeOffset;
        OSA_assertText(frame->phyAddr[0][i] == frame->phyAddr[0][0] + i * planeOffset,
                       "frame->phyAddr[fieldIdx][i] == bufPhyAddrStart");
    }
    return true;
}

// Opens the lists shared with the producer, then builds the queue and channel tables. The poller
// and the state flag come last because they put the prepared object to use.
int32_t IpcFramesInLink_create(IpcFramesInLink_Obj* pObj, const void* prm)
{
    if (!prm)
        return OSA_EFAIL;
    std::memcpy(&pObj->createArgs, prm, sizeof pObj->createArgs);
    const uint32_t prevLinkId = pObj->createArgs.baseCreateParams.prevLinkId;
    int32_t status = System_ipcListMPOpen(prevLinkId, &pObj->listMPOutHndl, &pObj->listMPInHndl);
    OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    OSA_assertText(pObj->listMPInHndl != NULL, "pObj->listMPInHndl != NULL");
    // Both directions are needed, so if just one list was opened it is closed again before
    // failing.
    if (status != OSA_SOK || !pObj->listMPInHndl || !pObj->listMPOutHndl) {
        if (pObj->listMPOutHndl || pObj->listMPInHndl)
            System_ipcListMPClose(&pObj->listMPOutHndl, &pObj->listMPInHndl);
        return OSA_EFAIL;
    }
    // Takes off and drops whatever is still on the return list, so the link starts with an empty
    // one.
    while (ListMP_getHead(pObj->listMPInHndl) != nullptr) {
    }
    {
        // The application may call get or put from its own thread at this moment, and both look at
        // the link under this lock.
        std::lock_guard<std::mutex> g(pObj->outFrameBufQue.lock);
        status = createAppQueue(pObj->outFrameBufQue, kOutQueLen);
        OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    }
    // If the query below fills nothing in, the zeroed table gives a channel total of 0 and
    // setOutQueInfo describes no channels.
    std::memset(&pObj->inQueInfo, 0, sizeof pObj->inQueInfo);
    status = System_linkGetInfo(prevLinkId, &pObj->inQueInfo);
    OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    setOutQueInfo(pObj);
    pObj->stats = {};
    pObj->mapped.clear();
    pObj->mappedSize = 0;
    pObj->numPendingCmd.reset();
    if (pObj->createArgs.baseCreateParams.noNotifyMode == 1) {
        pObj->poller.start(IpcFramesInLink_periodicTaskFxn, pObj);
    }
    pObj->state.store(1);
    return OSA_SOK;
}

void IpcFramesInLink_delete(IpcFramesInLink_Obj* pObj)
{
    pObj->state.store(0);
    const int32_t status = System_ipcListMPClose(&pObj->listMPOutHndl, &pObj->listMPInHndl);
    OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    {
        std::lock_guard<std::mutex> g(pObj->outFrameBufQue.lock);
        deleteAppQueue(pObj->outFrameBufQue);
    }
    stopPoller(pObj);
    phyAddrMapTblDelete(pObj);
}

// Empties the producer's list in one pass, so one new-data message can cover many frames. All
// frames of a pass share one receive time.
void IpcFramesInLink_processFrameBufs(IpcFramesInLink_Obj* pObj)
{
    const uint32_t now = OSA_getCurTimeInMsec();
    ReceiveTally tally;
    System_IpcFramesListElem* elem;
    while ((elem = static_cast<System_IpcFramesListElem*>(ListMP_getHead(pObj->listMPOutHndl))) != nullptr) {
        OSA_assertText(SharedRegion_isCacheEnabled(SharedRegion_getId(elem)) == 0,
                       "SharedRegion_isCacheEnabled(SharedRegion_getId(pListElem)) == FALSE");
        bool usable = true;
        // The application asked for physical addresses only, so nothing is mapped and the frame
        // counts as usable without a local address.
        if (pObj->createArgs.exportOnlyPhyAddr) {
            elem->addr[0][0] = 0;
            elem->addr[0][1] = 0;
        } else {
            usable = setVirtBufAddr(pObj, elem);
        }
        OSA_assertText(SYSTEM_IPC_FRAMES_GET_BUFSTATE(elem->bufState) == IPC_FRAMEBUF_STATE_OUTQUE,
                       "SYSTEM_IPC_FRAMES_GET_BUFSTATE(pListElem->bufState) == IPC_FRAMEBUF_STATE_OUTQUE");
        uint32_t self = 0;
        coreipc::toU32(elem, &self);
        // The element's own address travels with the frame, and
        // IpcFramesInLink_putEmptyVideoFrames uses it to find the element again. These fields are
        // written before deliverToApp because the application may take the frame as soon as it is
        // queued.
        elem->selfRef = self;
        elem->hostTime = now;
        elem->bufState = selfState(IPC_FRAMEBUF_STATE_RECEIVED);
        // No address the application could use, or no room: the frame goes
        // back to the producer.
        deliverToApp(pObj, pObj->outFrameBufQue, elem, usable, tally);
    }
    endReceivePass(pObj, tally);
}

// Used at stop: frames the link has not picked up yet go straight back without reaching the
// application. The producer is notified once, after the last frame, and not at all if the list was
// empty.
void IpcFramesInLink_freeQueuedInputBufs(IpcFramesInLink_Obj* pObj)
{
    uint32_t n = 0;
    System_IpcFramesListElem* elem;
    while ((elem = static_cast<System_IpcFramesListElem*>(ListMP_getHead(pObj->listMPOutHndl))) != nullptr) {
        OSA_assertText(SYSTEM_IPC_FRAMES_GET_BUFSTATE(elem->bufState) == IPC_FRAMEBUF_STATE_OUTQUE,
                       "SYSTEM_IPC_FRAMES_GET_BUFSTATE(pListElem->bufState) == IPC_FRAMEBUF_STATE_OUTQUE");
        // The state is changed before the element is put on the list, because from then on the
        // producer may take it.
        elem->bufState = selfState(IPC_FRAMEBUF_STATE_INQUE);
        const int32_t status = ListMP_putTail(pObj->listMPInHndl, elem);
        OSA_assertText(status == 0, "status == ListMP_S_SUCCESS");
        pObj->stats.freeAtStopCount++;
        n++;
    }
    if (n)
        notifyPrevLink(pObj->createArgs.baseCreateParams);
}

int IpcFramesInLink_tskMain(OSA_TskHndl* pTsk, OSA_MsgHndl* pMsg, uint32_t curState)
{
    // While idle, the message goes to createWhenIdle. The commands below are handled only once the
    // link has been created, when appData and the lists are in use.
    if (curState == kTskIdle) {
        createWhenIdle(pTsk, pMsg, "IpcFramesInLink_tskMain", IpcFramesInLink_create, kTskCreated);
        return OSA_SOK;
    }
    auto* pObj = static_cast<IpcFramesInLink_Obj*>(pTsk->appData);
    switch (OSA_msgGetCmd(pMsg)) {
    case SYSTEM_CMD_NEW_DATA: {
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        const bool counted = pObj->numPendingCmd.take();
        OSA_assertText(counted, "pObj->prd.numPendingCmd > 0");
        IpcFramesInLink_processFrameBufs(pObj);
        break;
    }
    // Acknowledged only after the waiting frames are back with the producer. The lists and
    // mappings stay open, so the application can still return frames it holds until the link is
    // deleted.
    case SYSTEM_CMD_STOP:
        pObj->state.store(0);
        IpcFramesInLink_freeQueuedInputBufs(pObj);
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        break;
    case SYSTEM_CMD_DELETE:
        IpcFramesInLink_delete(pObj);
        // The state changes before the acknowledgement, so a sender that waits for it can create
        // the link again at once.
        OSA_tskSetState(pTsk, kTskIdle);
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        break;
    default:
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        break;
    }
    return OSA_SOK;
}

int32_t IpcFramesInLink_getLinkInfo(OSA_TskHndl* pTsk, System_LinkInfo* info)
{
    return copyLinkInfo<IpcFramesInLink_Obj>(pTsk, info);
}

void IpcFramesInLink_notifyCb(OSA_TskHndl* pTsk) { notifyNewData<IpcFramesInLink_Obj>(pTsk); }

}  // namespace

int32_t IpcFramesInLink_init()
{
    int32_t status = OSA_SOK;
    for (uint32_t i = 0; i < kNumInstances; i++) {
        IpcFramesInLink_Obj* pObj = &gIpcFramesInLink_obj[i];
        // Instance i gets the link index of the first host link plus i, combined with this
        // processor's id.
        pObj->linkId = SYSTEM_MAKE_LINK_ID(System_getSelfProcId(), SYSTEM_GET_LINK_INDEX(SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_0) + i);
        resetReceivingLink(pObj, pObj->outFrameBufQue);
        pObj->mapped.clear();
        pObj->mappedSize = 0;
        std::snprintf(pObj->name, sizeof pObj->name, "IPC_FRAMES_IN%u", i);
        registerLink(pObj->linkId, &pObj->tsk, IpcFramesInLink_getLinkInfo, IpcFramesInLink_notifyCb);
        status = OSA_tskCreate(&pObj->tsk, IpcFramesInLink_tskMain, 2, 0, kTskIdle, pObj);
        OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    }
    return status;
}

int32_t IpcFramesInLink_deInit()
{
    for (auto& o : gIpcFramesInLink_obj)
        deInitReceivingLink(&o, o.outFrameBufQue);
    return OSA_SOK;
}

int32_t IpcFramesInLink_getFullVideoFrames(uint32_t linkId, System_FrameBufList* frameList)
{
    OSA_assertText(frameList != NULL, "bufList != NULL");
    if (!frameList)
        return OSA_EFAIL;
    IpcFramesInLink_Obj* pObj = objOf(linkId);
    if (!pObj)
        return OSA_EFAIL;
    // Set before the queue is checked, so a link that is not created yet returns OSA_OK with an
    // empty list.
    frameList->numFrames = 0;
    std::lock_guard<std::mutex> g(pObj->outFrameBufQue.lock);
    if (!pObj->outFrameBufQue.created)
        return OSA_SOK;
    // Copies the first sizeof(System_FrameBuf) bytes of each element, so the element must begin
    // with the same layout as System_FrameBuf. Only the description is copied; the pixels stay in
    // the producer's buffer.
    frameList->numFrames = takeForApp(pObj->outFrameBufQue, VIDFRAME_MAX_FRAME_BUFS, [&](void* elem, uint32_t n) {
        std::memcpy(&frameList->frames[n], elem, sizeof(System_FrameBuf));
    });
    pObj->lastGetTime.store(OSA_getCurTimeInMsec());
    return OSA_SOK;
}

// Returns frames by their selfRef, which the application must hand back unchanged. The other
// fields in its copy are not read here.
int32_t IpcFramesInLink_putEmptyVideoFrames(uint32_t linkId, System_FrameBufList* frameList)
{
    OSA_assertText(frameList != NULL, "bufList != NULL");
    if (!frameList)
        return OSA_EFAIL;
    IpcFramesInLink_Obj* pObj = objOf(linkId);
    if (!pObj)
        return OSA_EFAIL;
    if (frameList->numFrames == 0)
        return OSA_SOK;
    // A list never holds more than its table: a larger count is refused
    // before anything is read.
    OSA_assertText(frameList->numFrames <= VIDFRAME_MAX_FRAME_BUFS,
                   "pFrameBufList->numFrames <= VIDFRAME_MAX_FRAME_BUFS");
    if (frameList->numFrames > VIDFRAME_MAX_FRAME_BUFS)
        return OSA_EFAIL;
    const uint32_t now = OSA_getCurTimeInMsec();
    std::lock_guard<std::mutex> g(pObj->outFrameBufQue.lock);
    // Without a return list there is nowhere to put the frames, so the call fails before any
    // counter changes.
    if (!pObj->listMPInHndl)
        return OSA_EFAIL;
    pObj->stats.freeCount += frameList->numFrames;
    for (uint32_t i = 0; i < frameList->numFrames; i++) {
        auto* elem = static_cast<System_IpcFramesListElem*>(coreipc::fromU32(frameList->frames[i].selfRef));
        // Only frames this link handed out go back.
        if (!elem || SharedRegion_getId(elem) == SharedRegion_INVALIDREGIONID ||
            SYSTEM_IPC_FRAMES_GET_BUFSTATE(elem->bufState) != IPC_FRAMEBUF_STATE_RECEIVED) {
            OSA_assertText(false, "frame handed out by this link");
            // A refused entry is skipped and the remaining frames of the list are still returned.
            continue;
        }
        // hostTime was set when the link received the frame, so the hold time includes waiting in
        // the queue as well as use by the application.
        addElapsed(pObj->stats.totalHold, elem->hostTime, now);
        returnToProducer(pObj, elem);
    }
    // One notification covers the whole list.
    notifyPrevLink(pObj->createArgs.baseCreateParams);
    pObj->lastFreeTime.store(now);
    return OSA_SOK;
}
