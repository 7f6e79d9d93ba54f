// IpcBitsOut host link: owns pools of bitstream buffers in the heap of shared
// region 1, lends empty ones to the application, sends filled ones to a
// consumer link on another core and takes them back when the consumer returns
// them. In per-channel mode one channel's pool can be deleted and made again
// while the link runs; a flush element sent through the consumer proves that
// none of the channel's buffers is still in flight.
#include "link_api/ipcLink.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "mfw_avsync.h"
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

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

using namespace ipc_host_link;

constexpr uint32_t kNumInstances = 2;
constexpr uint32_t kNumElems = 1000;
constexpr uint32_t kElemSize = 120;  // element and its return-time word
// The last 4 bytes of each 120-byte slot, 116 to 119, hold the send time; the static_assert keeps
// the element itself from growing into them.
constexpr uint32_t kReturnTimeOffset = 116;
constexpr uint32_t kMaxPools = SYSTEM_MAX_CH_PER_OUT_QUE;
constexpr uint32_t kDefaultNumBufs = 6;
constexpr uint32_t kDeleteWarnMs = 500;
constexpr uint16_t kBitBufRegion = 1;
constexpr uint32_t kTskIdle = 0;
constexpr uint32_t kTskCreated = 1;
constexpr uint32_t kNumResClasses = 8;

static_assert(sizeof(System_IpcBitsListElem) <= kReturnTimeOffset, "element slot layout");

// Resolution classes: the size a class stands for.
struct ResClass {
    uint32_t width;
    uint32_t height;
};
// The index is the class number returned by resClassOf, so the order of the entries and the limits
// tested there have to be changed together.
constexpr ResClass kResClass[kNumResClasses] = {{4096, 4096}, {3072, 3072}, {2592, 1952}, {2048, 2048},
                                                {1920, 1080}, {1280, 720},  {720, 576},   {352, 288}};

// Tests the limits from large to small and returns the first class that the width or the height
// forces. 1920x1088 exceeds the 1080 lines of class 4 and so becomes class 3, 2048x2048. Sizes
// beyond 4096 also end up in class 0, and 0x0 in class 7.
uint32_t resClassOf(uint32_t w, uint32_t h)
{
    if (w > 3072 || h > 3072)
        return 0;
    if (h > 1952 || w > 2592)
        return 1;
    // Only the width matters here: heights above 1952 have already left with class 1, so any wider
    // picture that gets this far fits 2592x1952.
    if (w > 2048)
        return 2;
    if (h > 1080 || w > 1920)
        return 3;
    if (h > 720 || w > 1280)
        return 4;
    if (h > 576 || w > 720)
        return 5;
    // Both sides must fit the smallest class; 352x480 falls through to class 6.
    if (h <= 288 && w <= 352)
        return 7;
    return 6;
}

// Allows half a byte per pixel, so 1280x720 gives 460800 bytes. The largest class gives 8388608,
// well inside 32 bits.
uint32_t resClassBytes(uint32_t k) { return kResClass[k].width * kResClass[k].height / 2; }

// Working record of create while it sorts channels into classes; only the first numChInResClass
// entries of chIdx are meaningful.
struct ResClassInfo {
    uint32_t resClass;
    uint32_t width;
    uint32_t height;
    uint32_t numChInResClass;
    uint32_t chIdx[SYSTEM_MAX_CH_PER_OUT_QUE];
};

// bufSize is the size asked for, before rounding to a cache line; the rounded size is in each
// buffer's capacity. numBufs starts as the wanted count and ends as the number of elements the
// pool got.
struct BufPoolInfo {
    uint32_t numBufs;
    uint32_t bufSize;
};

// State of one link instance. The pool arrays share one index: the channel number in per-channel
// mode, otherwise the rank of a resolution class from small to large. An element is in a pool's
// queue, in the free queue, lent to the application, or on its way through the consumer.
struct IpcBitsOutLink_Obj {
    uint32_t linkId = 0;
    OSA_TskHndl tsk{};
    System_IpcBitsOutHostCreateParams createArgs{};
    // listMPOutHndl carries filled elements to the consumer and listMPInHndl brings them back.
    // Both are made in init and survive delete and create.
    ListMP_Handle listMPOutHndl = nullptr;
    ListMP_Handle listMPInHndl = nullptr;
    GateMP_Handle gateMPOutHndl = nullptr;
    GateMP_Handle gateMPInHndl = nullptr;
    // The slots are allocated in init and freed in deInit. Every create puts all of them back into
    // the free queue, whatever an earlier run did with them.
    ElemBlock<System_IpcBitsListElem, kElemSize, kNumElems> elems;
    OSA_QueHndl listElemQue[kMaxPools]{};
    bool listElemQueCreated[kMaxPools] = {};
    uint8_t* bitBufPoolPtr[kMaxPools] = {};
    uint32_t bitBufPoolSize[kMaxPools] = {};
    // A pool goes from ACTIVE to FLUSH_DONE when its delete is requested, by way of
    // WAIT_APP_BUF_FREE if the application still holds buffers. It becomes DELETED when the flush
    // element returns, and ACTIVE again through createChBuf.
    uint32_t bitBufPoolState[kMaxPools] = {};
    // Buffers of the pool that the application holds: raised in the get-empty call, lowered in the
    // put-full call. A channel delete sends its flush element only once this is 0.
    uint32_t appAllocBufCnt[kMaxPools] = {};
    // Elements that belong to no pool. Pools and flush elements are supplied from here.
    OSA_QueHndl listElemFreeQue{};
    bool created = false;

    struct {
        uint32_t sentCount = 0;
        uint32_t droppedCount = 0;  // back to a pool from put-full without being sent
        uint32_t releasedCount = 0;
        uint64_t totalReturnTime = 0;
        uint32_t getEmptyMiss = 0;
        uint32_t putFullMiss = 0;
    } stats;

    uint32_t numPools = 0;
    BufPoolInfo bufPoolInfo[kMaxPools] = {};
    // Lending needs this flag but sending does not, so buffers lent before a STOP can still be
    // handed in afterwards.
    uint16_t isStarted = 0;
    // Guards the pools, counters and pending delete against the link's task, the periodic thread
    // and the application's calls. The functions that work on pools expect their caller to hold it
    // and do not lock it themselves.
    std::mutex mutex;
    // The delete command waiting for its flush element. It stays unanswered while it is kept here,
    // and only one can be pending at a time.
    OSA_MsgHndl* pDeleteBufMsg = nullptr;
    uint32_t deleteBufMsgTime = 0;

    PeriodicThread prdThr;
    // Wake-ups the periodic thread posted and the task has not taken yet.
    uint32_t pendingSelfMsgs = 0;
    // Counts passes during which a delete is overdue, to space out the warnings; reset when no
    // delete is pending.
    uint32_t prdPendingPasses = 0;
};

IpcBitsOutLink_Obj gIpcBitsOutLink_obj[kNumInstances];

IpcBitsOutLink_Obj* objOf(uint32_t linkId)
{
    return linkOf(gIpcBitsOutLink_obj, linkId, SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_0,
                  SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_1);
}

// The send time lies in the slot behind the element, so this may be used only on elements from the
// link's own block.
uint32_t& returnTime(System_IpcBitsListElem* elem)
{
    return *reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(elem) + kReturnTimeOffset);
}

// Does not return 0, because roundUp divides by the result.
uint32_t cacheLine()
{
    const uint32_t l = SharedRegion_getCacheLineSize(kBitBufRegion);
    return l ? l : 1;
}

// Raises v to the next multiple of l: 1000 with a line of 128 gives 1127 / 128 = 8 lines, or 1024.
// Multiples of l and 0 stay as they are. The sum must fit in 32 bits.
uint32_t roundUp(uint32_t v, uint32_t l) { return (v + l - 1) / l * l; }

// Fills pool p's queue with count elements carrying buffers of S bytes from
// its block; the pool keeps the number it really got.
void fillPool(IpcBitsOutLink_Obj* pObj, uint32_t p, uint32_t count, uint32_t s, uintptr_t phys)
{
    uint32_t filled = 0;
    for (uint32_t i = 0; i < count; i++) {
        uintptr_t v = 0;
        // Does not wait: when the free elements run out, the pool simply ends up with fewer
        // buffers.
        const int32_t status = OSA_queGet(&pObj->listElemFreeQue, &v, OSA_TIMEOUT_NONE);
        OSA_assertText(status == OSA_SOK, "elemId < SYSTEM_IPC_BITS_MAX_LIST_ELEM");
        if (status != OSA_SOK)
            break;
        auto* elem = reinterpret_cast<System_IpcBitsListElem*>(v);
        System_BitBuf& b = elem->bitBuf;
        elem->bufState = selfState(IPC_BITBUF_STATE_FREE);
        // The buffers lie one after another in the block: with s = 460800, buffer 2 starts at
        // offset 921600.
        uint8_t* buf = pObj->bitBufPoolPtr[p] + s * i;
        uint32_t addr = 0;
        coreipc::toU32(buf, &addr);
        b.addr = addr;
        if (phys)
            b.phyAddr = static_cast<uint32_t>(phys + s * i);
        // Capacity is the rounded size, which is the real room in the block; the put-full call
        // checks filledSize against it.
        b.capacity = s;
        b.allocPoolID = p;
        b.filledSize = b.word5 = b.sideDataSize = b.width = b.height = b.word22 = b.word23 = b.word25 = 0;
        // returnToPool and the address checks go by this pointer, so it has to keep naming the
        // same buffer for as long as the element is in the pool.
        elem->srBufPtr = SharedRegion_getSRPtr(buf, kBitBufRegion);
        OSA_assertText(elem->srBufPtr != IPC_LINK_INVALID_SRPTR, "pListElem->srBufPtr != IPC_LINK_INVALID_SRPTR");
        OSA_quePut(&pObj->listElemQue[p], v, OSA_TIMEOUT_NONE);
        filled++;
    }
    pObj->bufPoolInfo[p].numBufs = filled;
}

// Allocates pool p's block of numBufs x bufSize (each raised to a cache line)
// and fills its queue. False when the block could not be had.
bool allocPool(IpcBitsOutLink_Obj* pObj, uint32_t p, IHeap_Handle heap)
{
    const uint32_t s = roundUp(pObj->bufPoolInfo[p].bufSize, cacheLine());
    const uint64_t size = uint64_t(s) * pObj->bufPoolInfo[p].numBufs;
    // The product is worked out in 64 bits and capped. A plain 32-bit product could wrap to a
    // small number and give a block shorter than its buffers.
    const uint32_t b = size > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(size);
    // Room for every element of the link, so putting a buffer back cannot fail for lack of space,
    // however many the pool has.
    int32_t status = OSA_queCreate(&pObj->listElemQue[p], kNumElems);
    OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    pObj->listElemQueCreated[p] = status == OSA_SOK;
    pObj->appAllocBufCnt[p] = 0;
    pObj->bitBufPoolState[p] = IPCBITSOUTHLOS_BUFPOOL_STATE_ACTIVE;
    pObj->bitBufPoolPtr[p] = nullptr;
    pObj->bitBufPoolSize[p] = 0;
    void* block = b && heap && status == OSA_SOK ? Memory_alloc(heap, b, cacheLine(), nullptr) : nullptr;
    if (!block) {
        // A pool without buffers: nothing to lend.
        OSA_assertText(b == 0, "pObj->bitBufPoolPtr[i] != NULL");
        pObj->bufPoolInfo[p].numBufs = 0;
        // A size of 0 counts as success: a channel of width 0 gets a pool with an empty queue.
        // Only a block that was wanted and not obtained gives false.
        return b == 0;
    }
    std::printf("\n\r [host] IPC_BITSOUT:BitBuffer Alloc.PoolID:%d,Size:0x%X", static_cast<int>(p), b);
    const uintptr_t phys = Memory_translate(block, Memory_XltFlags_Virt2Phys);
    std::printf("\n\r [host] IPCBITSOUTLINK:Translated Addr Virt:%p To Phy:%p", block, reinterpret_cast<void*>(phys));
    std::fflush(stdout);
    pObj->bitBufPoolPtr[p] = static_cast<uint8_t*>(block);
    pObj->bitBufPoolSize[p] = b;
    fillPool(pObj, p, pObj->bufPoolInfo[p].numBufs, s, phys);
    return true;
}

// Gives pool p's elements back to the free queue and its block to the heap.
void freePool(IpcBitsOutLink_Obj* pObj, uint32_t p)
{
    if (pObj->listElemQueCreated[p]) {
        uintptr_t v = 0;
        // The elements are moved out before the queue is deleted, or they would be lost to later
        // pools. Elements that are lent or with the consumer are not touched; returnToPool sends
        // them to the free queue when they arrive.
        while (OSA_queGet(&pObj->listElemQue[p], &v, OSA_TIMEOUT_NONE) == OSA_SOK)
            OSA_quePut(&pObj->listElemFreeQue, v, OSA_TIMEOUT_NONE);
        OSA_queDelete(&pObj->listElemQue[p]);
        pObj->listElemQueCreated[p] = false;
    }
    if (pObj->bitBufPoolPtr[p]) {
        IHeap_Handle heap = System_ipcGetSRHeap(kBitBufRegion);
        OSA_assertText(heap != NULL, "srBitBufHeapHandle != NULL");
        if (heap)
            Memory_free(heap, pObj->bitBufPoolPtr[p], pObj->bitBufPoolSize[p]);
        std::printf("\n\r [host] IPC_BITSOUT:BitBuffer Free.PoolID:%d,Size:0x%X", static_cast<int>(p),
                    pObj->bitBufPoolSize[p]);
        std::fflush(stdout);
    }
    // With pointer, size and count cleared, another call on the same pool does nothing, which
    // delete relies on when it goes through all kMaxPools slots.
    pObj->bitBufPoolPtr[p] = nullptr;
    pObj->bitBufPoolSize[p] = 0;
    pObj->bufPoolInfo[p].numBufs = 0;
}

// Sends an element without picture data down the same list as channel c's buffers. It is queued
// behind everything the channel has sent, and the pool lends and sends nothing more in this state,
// so its return marks the end of the channel's traffic.
void sendFlushFrame(IpcBitsOutLink_Obj* pObj, uint32_t c)
{
    OSA_assertText(c < pObj->numPools, "chId < pObj->outQueInfo.allocPoolInfo.numPools");
    pObj->bitBufPoolState[c] = IPCBITSOUTHLOS_BUFPOOL_STATE_DELETEINPROGRESS_FLUSH_DONE;
    uintptr_t v = 0;
    const int32_t status = OSA_queGet(&pObj->listElemFreeQue, &v, OSA_TIMEOUT_NONE);
    OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    if (status != OSA_SOK)
        return;
    auto* elem = reinterpret_cast<System_IpcBitsListElem*>(v);
    std::memset(&elem->bitBuf, 0, sizeof elem->bitBuf);
    // releaseBitBufs recognises the element by flushMarker and finds the pool through channelNum.
    // The allocPoolID lies outside the range of pools.
    elem->bitBuf.flushMarker = 1;
    elem->bitBuf.allocPoolID = 0xffffffffu;
    elem->bitBuf.channelNum = c;
    // State and time are written before the put, because once the element is in the list the
    // consumer may take it.
    elem->bufState = selfState(IPC_BITBUF_STATE_OUTQUE);
    returnTime(elem) = OSA_getCurTimeInMsec();
    const int32_t st = ListMP_putTail(pObj->listMPOutHndl, elem);
    OSA_assertText(st == 0, "status == ListMP_S_SUCCESS");
}

// An element whose pool is gone (or was made again since it left) joins the
// free elements instead.
void returnToPool(IpcBitsOutLink_Obj* pObj, System_IpcBitsListElem* elem)
{
    const uint32_t p = elem->bitBuf.allocPoolID;
    OSA_assertText(p < pObj->numPools, "pListElem->bitBuf.allocPoolID < pObj->outQueInfo.allocPoolInfo.numPools");
    // The consumer may have put its own view of the buffer into addr: the
    // shared-region pointer names the buffer for every core.
    const uint8_t* buf = static_cast<const uint8_t*>(SharedRegion_getPtr(elem->srBufPtr));
    // The address test catches a pool that was deleted and made again at another place. A block of
    // 0x1000 bytes at 0x8000 accepts 0x8000 to 0x8fff; a buffer from outside would otherwise be
    // lent as if it were part of the new block.
    const bool inPool = p < pObj->numPools && p < kMaxPools && pObj->listElemQueCreated[p] && pObj->bitBufPoolPtr[p] &&
                        pObj->bitBufPoolState[p] != IPCBITSOUTHLOS_BUFPOOL_STATE_DELETED &&
                        buf >= pObj->bitBufPoolPtr[p] && buf < pObj->bitBufPoolPtr[p] + pObj->bitBufPoolSize[p];
    const int32_t status =
        OSA_quePut(inPool ? &pObj->listElemQue[p] : &pObj->listElemFreeQue, reinterpret_cast<uintptr_t>(elem),
                   OSA_TIMEOUT_NONE);
    OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
}

// Takes back everything the consumer has returned and completes a pending channel delete when its
// flush element arrives. The caller holds the mutex. It runs on the task for each wake-up and also
// at the start of each get-empty call that can lend.
void IpcBitsOutLink_releaseBitBufs(IpcBitsOutLink_Obj* pObj)
{
    if (!pObj->created)
        return;
    const uint32_t now = OSA_getCurTimeInMsec();
    void* p;
    while ((p = ListMP_getHead(pObj->listMPInHndl)) != nullptr) {
        // Checked before any field is read, since a pointer from elsewhere does not have this slot
        // layout.
        if (!pObj->elems.owns(p)) {
            OSA_assertText(false, "one of the link's elements");
            continue;
        }
        auto* elem = static_cast<System_IpcBitsListElem*>(p);
        OSA_assertText(SharedRegion_isCacheEnabled(SharedRegion_getId(elem)) == 0,
                       "SharedRegion_isCacheEnabled(SharedRegion_getId(pListElem)) == FALSE");
        // An element in another state is reported, but is still taken back below, so its pool does
        // not lose a buffer.
        if (SYSTEM_IPC_BITS_GET_BUFSTATE(elem->bufState) != IPC_BITBUF_STATE_INQUE) {
            std::printf("\n\r [host] !!!WARNING.Bad ListElem");
            std::fflush(stdout);
            std::printf("\n\r [host] ListElem:%p,State:%d,SharedRegionID:%d,SrPtr:%p", p,
                        static_cast<int>(SYSTEM_IPC_BITS_GET_BUFSTATE(elem->bufState)),
                        static_cast<int>(SharedRegion_getId(elem)),
                        reinterpret_cast<void*>(static_cast<uintptr_t>(elem->srBufPtr)));
            std::fflush(stdout);
            std::printf("\n\r [host] Stats:Recv:%d,Free:%d,Dropped:%d", static_cast<int>(pObj->stats.sentCount),
                        static_cast<int>(pObj->stats.releasedCount), static_cast<int>(pObj->stats.droppedCount));
            std::fflush(stdout);
            OSA_assertText(false, "SYSTEM_IPC_BITS_GET_BUFSTATE(pListElem->bufState) == IPC_BITBUF_STATE_INQUE");
        }
        addElapsed(pObj->stats.totalReturnTime, returnTime(elem), now);
        pObj->stats.releasedCount++;
        // FREE is the state the put-full call demands of a lent buffer, so it is set here, before
        // the element can be lent again.
        elem->bufState = selfState(IPC_BITBUF_STATE_FREE);
        if (elem->bitBuf.flushMarker != 1) {
            returnToPool(pObj, elem);
            continue;
        }
        // The flush element: every buffer of its channel has come back.
        const uint32_t c = elem->bitBuf.channelNum;
        // All three have to hold: a channel within the arrays, a pool that sent its flush element,
        // and a command still waiting. Otherwise the element just joins the free ones.
        const bool expected = c < pObj->numPools && c < kMaxPools &&
                              pObj->bitBufPoolState[c] == IPCBITSOUTHLOS_BUFPOOL_STATE_DELETEINPROGRESS_FLUSH_DONE &&
                              pObj->pDeleteBufMsg != nullptr;
        OSA_assertText(expected, "pObj->pDeleteBufMsg != NULL");
        if (expected) {
            OSA_MsgHndl* msg = pObj->pDeleteBufMsg;
            // The pointer is dropped before the message is answered, because after the answer the
            // message may be gone. It also lets the next delete command in.
            pObj->pDeleteBufMsg = nullptr;
            pObj->bitBufPoolState[c] = IPCBITSOUTHLOS_BUFPOOL_STATE_DELETED;
            // Compared before freePool, which empties the queue and sets numBufs to 0.
            OSA_assertText(pObj->listElemQueCreated[c] &&
                               OSA_queGetQueuedCount(&pObj->listElemQue[c]) == pObj->bufPoolInfo[c].numBufs,
                           "OSA_queGetQueuedCount(&pObj->listElemQue[chId]) == numBufs");
            freePool(pObj, c);
            OSA_quePut(&pObj->listElemFreeQue, reinterpret_cast<uintptr_t>(elem), OSA_TIMEOUT_NONE);
            // Answered last, when the block is back in the heap and the state is DELETED, the
            // state createChBuf requires for making the pool again.
            OSA_tskAckOrFreeMsg(msg, OSA_SOK);
        } else {
            OSA_quePut(&pObj->listElemFreeQue, reinterpret_cast<uintptr_t>(elem), OSA_TIMEOUT_NONE);
        }
    }
}

// Works out the pools from the channel list, then fills the free queue and gives each pool its
// block. The caller holds the mutex. OSA_EFAIL is returned for null parameters, too many channels
// or a failed free queue, in each case before any block is allocated.
int32_t IpcBitsOutLink_create(IpcBitsOutLink_Obj* pObj, const void* prm)
{
    if (!prm)
        return OSA_EFAIL;
    std::memcpy(&pObj->createArgs, prm, sizeof pObj->createArgs);
    System_IpcBitsOutHostCreateParams& args = pObj->createArgs;
    for (uint32_t c = 0; c < SYSTEM_MAX_CH_PER_OUT_QUE; c++)
        if (args.numBufPerCh[c] == 0)
            args.numBufPerCh[c] = kDefaultNumBufs;
    // Emptied before the elements are handed out again below; an element left in a list from an
    // earlier run would otherwise be in two places at once.
    System_ipcListMPReset(pObj->listMPOutHndl, pObj->listMPInHndl);

    const uint32_t numCh = args.inQueInfo.numCh;
    if (numCh > SYSTEM_MAX_CH_PER_OUT_QUE) {
        // More channels than a pool each (per channel), or than a class's
        // channel list holds (per class): refused.
        OSA_assertText(false, args.bufPoolPerCh == 1
                                  ? "pObj->outQueInfo.allocPoolInfo.numPools <= UTILS_BITBUF_MAX_ALLOC_POOLS"
                                  : "curChIdx < (64u)");
        return OSA_EFAIL;
    }
    std::memset(pObj->bufPoolInfo, 0, sizeof pObj->bufPoolInfo);
    if (args.bufPoolPerCh == 1) {
        // Pool number and channel number are the same in this mode, which the channel delete, the
        // channel create and the get-empty call depend on. The size comes from the channel's exact
        // dimensions: 720x576 gives 207360 bytes.
        pObj->numPools = numCh;
        for (uint32_t c = 0; c < numCh; c++) {
            const System_LinkChInfo& ch = args.inQueInfo.chInfo[c];
            pObj->bufPoolInfo[c] = {args.numBufPerCh[c], static_cast<uint32_t>(uint64_t(ch.width) * ch.height / 2)};
        }
    } else {
        // Channels of the same class share a pool. Channels of 1920x1080, 352x288 and 1920x1080
        // give two records: class 4 with channels 0 and 2, and class 7 with channel 1.
        ResClassInfo resInfo[kNumResClasses];
        uint32_t numActiveResClass = 0;
        for (uint32_t c = 0; c < numCh; c++) {
            const System_LinkChInfo& ch = args.inQueInfo.chInfo[c];
            const uint32_t k = resClassOf(ch.width, ch.height);
            ResClassInfo* e = std::find_if(resInfo, resInfo + numActiveResClass,
                                           [&](const ResClassInfo& r) { return r.resClass == k; });
            if (e != resInfo + numActiveResClass) {
                e->chIdx[e->numChInResClass++] = c;
            } else {
                resInfo[numActiveResClass] = {k, kResClass[k].width, kResClass[k].height, 1, {c}};
                numActiveResClass++;
            }
        }
        // Pools are ordered from small to large because the get-empty call takes the first one
        // that is big enough. In the example above the 352x288 class becomes pool 0.
        std::stable_sort(resInfo, resInfo + numActiveResClass, [](const ResClassInfo& a, const ResClassInfo& b) {
            return uint64_t(a.width) * a.height < uint64_t(b.width) * b.height;
        });
        pObj->numPools = numActiveResClass;
        uint32_t total = 0;
        for (uint32_t j = 0; j < numActiveResClass; j++) {
            // The count per channel is looked up by pool number j, not by channel, and multiplied
            // by the channels in the class. With the default of 6, a class with two channels gets
            // 12 buffers.
            pObj->bufPoolInfo[j] = {args.numBufPerCh[j] * resInfo[j].numChInResClass,
                                    resInfo[j].width * resInfo[j].height / 2};
            total += pObj->bufPoolInfo[j].numBufs;
        }
        OSA_assertText(total <= kNumElems, "totalNumOutBufs <= ((1000))");
    }

    IHeap_Handle heap = System_ipcGetSRHeap(kBitBufRegion);
    OSA_assertText(heap != NULL, "srBitBufHeapHandle != NULL");
    int32_t status = OSA_queCreate(&pObj->listElemFreeQue, kNumElems);
    OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    if (status != OSA_SOK)
        return OSA_EFAIL;
    for (uint32_t i = 0; i < kNumElems && pObj->elems.base; i++)
        OSA_quePut(&pObj->listElemFreeQue, reinterpret_cast<uintptr_t>(pObj->elems.at(i)), OSA_TIMEOUT_NONE);
    // Set as soon as the free queue exists, since delete returns early without it and the queue
    // would not be released.
    pObj->created = true;
    for (uint32_t p = 0; p < pObj->numPools; p++) {
        const uint64_t size = uint64_t(roundUp(pObj->bufPoolInfo[p].bufSize, cacheLine())) * pObj->bufPoolInfo[p].numBufs;
        std::printf("###Bit buff of size from the SR # %d : %d\n", kBitBufRegion, static_cast<int>(size));
        // A pool whose block could not be had has no buffers, and the loop goes on to the other
        // pools.
        allocPool(pObj, p, heap);
    }

    pObj->stats = {};
    pObj->isStarted = 0;
    pObj->pDeleteBufMsg = nullptr;
    pObj->pendingSelfMsgs = 0;
    pObj->prdPendingPasses = 0;
    // Has to be 0 before the thread is started, because its loop ends as soon as exiting() is
    // true.
    pObj->prdThr.exit.store(0);
    return OSA_SOK;
}

// Returns the link to the state before create. The caller holds the mutex and has already stopped
// the periodic thread. A link that was not created is left alone, so deInit can call this without
// checking.
void IpcBitsOutLink_delete(IpcBitsOutLink_Obj* pObj)
{
    if (pObj->pDeleteBufMsg) {
        // Its waiter would otherwise wait for ever.
        OSA_assertText(false, "NULL == pObj->pDeleteBufMsg");
        OSA_tskAckOrFreeMsg(pObj->pDeleteBufMsg, OSA_EFAIL);
        pObj->pDeleteBufMsg = nullptr;
    }
    if (!pObj->created)
        return;
    // Goes through every slot rather than just numPools, so the states and counters are clean for
    // a later create with more pools.
    for (uint32_t p = 0; p < kMaxPools; p++) {
        freePool(pObj, p);
        pObj->bitBufPoolState[p] = IPCBITSOUTHLOS_BUFPOOL_STATE_ACTIVE;
        pObj->appAllocBufCnt[p] = 0;
    }
    OSA_queDelete(&pObj->listElemFreeQue);
    pObj->created = false;
    pObj->isStarted = 0;
    pObj->numPools = 0;
    // Drops the elements still in the lists; their buffers went back to the heap with the pools
    // above.
    System_ipcListMPReset(pObj->listMPOutHndl, pObj->listMPInHndl);
}

void* IpcBitsOutLink_periodicTaskFxn(void* arg);

void startPrdThr(IpcBitsOutLink_Obj* pObj)
{
    const bool started = pObj->prdThr.start(IpcBitsOutLink_periodicTaskFxn, pObj);
    OSA_assertText(started, "status == OSA_SOK");
}

// Self-posted wake-ups carry the link object as their parameter, so the task
// tells them from the consumer's.
void* selfMarker(IpcBitsOutLink_Obj* pObj) { return &pObj->pendingSelfMsgs; }

// Helps a pending channel delete along: while the flush element is out it posts wake-ups so that
// the task drains the return list, and it warns when the delete takes longer than kDeleteWarnMs.
// With no delete pending it only resets its pass counter.
void* IpcBitsOutLink_periodicTaskFxn(void* arg)
{
    auto* pObj = static_cast<IpcBitsOutLink_Obj*>(arg);
    while (!pObj->prdThr.exiting()) {
        OSA_waitMsecs(kPollMs);
        // Tested again after the wait, so a stop requested meanwhile ends the thread without
        // another pass.
        if (pObj->prdThr.exiting())
            break;
        bool post = false;
        {
            std::lock_guard<std::mutex> g(pObj->mutex);
            if (!pObj->pDeleteBufMsg) {
                pObj->prdPendingPasses = 0;
                continue;
            }
            // The message is still unanswered, so its parameter can be read; the mutex keeps the
            // task from answering it during this pass.
            const uint32_t c = *static_cast<const uint32_t*>(OSA_msgGetPrm(pObj->pDeleteBufMsg));
            const uint32_t state = c < kMaxPools ? pObj->bitBufPoolState[c] : IPCBITSOUTHLOS_BUFPOOL_STATE_DELETED;
            OSA_assertText(OSA_msgGetCmd(pObj->pDeleteBufMsg) == IPC_BITS_OUT_LINK_CMD_DELETE_CH_BUFFER &&
                               (state == IPCBITSOUTHLOS_BUFPOOL_STATE_DELETEINPROGRESS_FLUSH_DONE ||
                                state == IPCBITSOUTHLOS_BUFPOOL_STATE_DELETEINPROGRESS_WAIT_APP_BUF_FREE),
                           "IPCBITSOUT_LINK_CMD_DELETE_CH_BUFFER pending");
            // Unsigned subtraction stays right when the clock wraps: from 0xfffffff0 to 0x10 gives
            // 0x20, or 32 ms.
            const uint32_t elapsed = OSA_getCurTimeInMsec() - pObj->deleteBufMsgTime;
            // The flush element is out: the task looks for it whether or not
            // the consumer notifies.
            if (state == IPCBITSOUTHLOS_BUFPOOL_STATE_DELETEINPROGRESS_FLUSH_DONE) {
                // Limits the wake-ups waiting in the mailbox when the task does not keep up; past
                // the limit the thread only prints a warning.
                if (pObj->pendingSelfMsgs > uint32_t(kMaxPendingCmd)) {
                    std::printf("\n\r [host] IPC_BITSOUTLINK:!WARNING!.Commands not being processed by link."
                                "TimeSinceLastMsgProcess:%d",
                                static_cast<int>(elapsed));
                    std::fflush(stdout);
                } else {
                    // Counted before the message is sent, so the task finds the count raised when
                    // it takes the wake-up.
                    pObj->pendingSelfMsgs++;
                    post = true;
                }
            }
            if (elapsed > kDeleteWarnMs) {
                // Prints on the first overdue pass and then on every thousandth one after it.
                if (pObj->prdPendingPasses % 1000 == 0) {
                    std::printf("\n\r [host] IPC_BITSOUTLINK:!WARNING!.IPCBITSOUT_LINK_CMD_DELETE_CH_BUFFER "
                                "pending for [%d] ms DeleteChBufState:%d",
                                static_cast<int>(elapsed), static_cast<int>(state));
                    std::fflush(stdout);
                }
                pObj->prdPendingPasses++;
            }
        }
        // Straight into the mailbox: the link-control lock may be held by
        // the very delete that waits for this wake-up.
        if (post)
            OSA_tskSendMsg(&pObj->tsk, nullptr, IPC_OUT_LINK_CMD_RELEASE_FRAMES, selfMarker(pObj), 0);
    }
    return nullptr;
}

// Command 0x8002: refused with -2, or deferred until the flush element is back.
bool deleteChBuf(IpcBitsOutLink_Obj* pObj, OSA_MsgHndl* pMsg)
{
    const auto* prm = static_cast<const IpcBitsOutHLOS_DeleteChBufParams*>(OSA_msgGetPrm(pMsg));
    const System_IpcBitsOutHostCreateParams& args = pObj->createArgs;
    // Only an ACTIVE pool in per-channel mode can be deleted, and only while no other delete is
    // pending. These tests come before any change, so a refusal leaves the link as it was.
    if (!prm || args.bufPoolPerCh != 1 || prm->chId >= args.inQueInfo.numCh || prm->chId >= kMaxPools ||
        pObj->pDeleteBufMsg || pObj->bitBufPoolState[prm->chId] != IPCBITSOUTHLOS_BUFPOOL_STATE_ACTIVE)
        return false;
    const uint32_t c = prm->chId;
    // Buffers held by the application could still be handed in behind a flush element sent now, so
    // the flush waits until the put-full call brings the last of them back.
    if (pObj->appAllocBufCnt[c] > 0)
        pObj->bitBufPoolState[c] = IPCBITSOUTHLOS_BUFPOOL_STATE_DELETEINPROGRESS_WAIT_APP_BUF_FREE;
    else
        sendFlushFrame(pObj, c);
    // From here the link keeps the message, and the caller must not answer it. Setting this after
    // sendFlushFrame is fine because the mutex is held, so no release pass can meet the flush
    // element in between.
    pObj->pDeleteBufMsg = pMsg;
    pObj->deleteBufMsgTime = OSA_getCurTimeInMsec();
    return true;
}

// Command 0x8003: 0 or -2 (nothing changed).
int32_t createChBuf(IpcBitsOutLink_Obj* pObj, const IpcBitsOutHLOS_CreateChBufParams* prm)
{
    System_IpcBitsOutHostCreateParams& args = pObj->createArgs;
    // Only a pool whose delete has been completed can be made again, which keeps a running pool's
    // block from being overwritten here.
    if (!prm || args.bufPoolPerCh != 1 || prm->chId >= args.inQueInfo.numCh || prm->chId >= kMaxPools ||
        pObj->bitBufPoolState[prm->chId] != IPCBITSOUTHLOS_BUFPOOL_STATE_DELETED)
        return -2;
    const uint32_t c = prm->chId;
    const uint32_t count = prm->numBufs ? prm->numBufs : kDefaultNumBufs;
    // The size is taken from the resolution class and not from the exact dimensions as in create:
    // 1920x1088 becomes class 3 and gets 2097152 bytes per buffer instead of 1044480.
    const uint32_t bytes = resClassBytes(resClassOf(prm->width, prm->height));
    const uint32_t s = roundUp(bytes, cacheLine());
    const uint64_t size = uint64_t(s) * count;
    std::printf("###Bit buff of size from the SR # %d : %d\n", kBitBufRegion, static_cast<int>(size));
    IHeap_Handle heap = System_ipcGetSRHeap(kBitBufRegion);
    OSA_assertText(heap != NULL, "srBitBufHeapHandle != NULL");
    if (!heap)
        return -2;
    Memory_Stats st{};
    Memory_getStats(heap, &st);
    // The pool needs one block in one piece, so the largest free piece counts, not the total.
    // Checking first means a full heap leaves the stored parameters unchanged.
    if (st.largestFreeSize < size || size == 0)
        return -2;
    args.numBufPerCh[c] = count;
    pObj->bufPoolInfo[c] = {count, bytes};
    if (!allocPool(pObj, c, heap)) {
        // Removes the queue that allocPool had already made. The state goes back to DELETED, since
        // allocPool set it to ACTIVE, so the command can be tried again later.
        freePool(pObj, c);
        pObj->bitBufPoolState[c] = IPCBITSOUTHLOS_BUFPOOL_STATE_DELETED;
        return -2;
    }
    return OSA_SOK;
}

void printStats(IpcBitsOutLink_Obj* pObj)
{
    std::printf("\r\n IPCBITSOUTLINK:Buffer Statistics");
    std::printf("\r\n Num Alloc Pools:%d", static_cast<int>(pObj->numPools));
    std::printf("\r\n PoolId | TotalBufCnt | FreeBufCnt | BufSize | AppAllocCount");
    for (uint32_t p = 0; p < pObj->numPools; p++) {
        // Free buffers are those in the pool's queue. With 6 in total, 2 free and 1 lent, the
        // other 3 are with the consumer or in the lists.
        const uint32_t free = pObj->listElemQueCreated[p] ? OSA_queGetQueuedCount(&pObj->listElemQue[p]) : 0;
        std::printf("\r\n %7d|%13d|%11d|%8d|%13d", static_cast<int>(p), static_cast<int>(pObj->bufPoolInfo[p].numBufs),
                    static_cast<int>(free), static_cast<int>(pObj->bufPoolInfo[p].bufSize),
                    static_cast<int>(pObj->appAllocBufCnt[p]));
    }
    std::printf("\n");
    std::fflush(stdout);
}

// A pool is complete when its queue holds as many elements as it was given. Deleted pools have no
// queue and are passed over, and a pool without buffers counts as complete. The caller first runs
// a release pass.
bool allBufsFree(IpcBitsOutLink_Obj* pObj)
{
    for (uint32_t p = 0; p < pObj->numPools; p++)
        if (pObj->listElemQueCreated[p] &&
            OSA_queGetQueuedCount(&pObj->listElemQue[p]) != pObj->bufPoolInfo[p].numBufs)
            return false;
    return true;
}

// Handles the link's commands one at a time. An idle link accepts only CREATE. Afterwards DELETE
// is treated separately because of its locking, and the other commands run with the mutex held.
int IpcBitsOutLink_tskMain(OSA_TskHndl* pTsk, OSA_MsgHndl* pMsg, uint32_t curState)
{
    auto* pObj = static_cast<IpcBitsOutLink_Obj*>(pTsk->appData);
    const uint16_t cmd = OSA_msgGetCmd(pMsg);
    if (curState == kTskIdle) {
        if (cmd != SYSTEM_CMD_CREATE) {
            OSA_tskAckOrFreeMsg(pMsg, OSA_EFAIL);
            return OSA_SOK;
        }
        int32_t status;
        {
            std::lock_guard<std::mutex> g(pObj->mutex);
            status = IpcBitsOutLink_create(pObj, OSA_msgGetPrm(pMsg));
        }
        if (status == OSA_SOK) {
            // Started only after a successful create, when the pools and counters the thread looks
            // at have been set.
            startPrdThr(pObj);
            OSA_tskSetState(pTsk, kTskCreated);
        }
        OSA_tskAckOrFreeMsg(pMsg, status);
        return OSA_SOK;
    }
    if (cmd == SYSTEM_CMD_DELETE) {
        // The periodic thread takes the mutex: it ends before the mutex is held.
        pObj->prdThr.stop();
        {
            std::lock_guard<std::mutex> g(pObj->mutex);
            pObj->pendingSelfMsgs = 0;
            IpcBitsOutLink_delete(pObj);
        }
        OSA_tskSetState(pTsk, kTskIdle);
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        return OSA_SOK;
    }
    std::lock_guard<std::mutex> g(pObj->mutex);
    switch (cmd) {
    case SYSTEM_CMD_START:
        pObj->isStarted = 1;
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        break;
    case SYSTEM_CMD_STOP:
        pObj->isStarted = 0;
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        break;
    case IPC_OUT_LINK_CMD_RELEASE_FRAMES:
        // The guard against 0 is needed because DELETE clears the count while wake-ups posted
        // earlier may still be in the mailbox. Notifications from the consumer carry no marker and
        // are not counted.
        if (OSA_msgGetPrm(pMsg) == selfMarker(pObj) && pObj->pendingSelfMsgs > 0)
            pObj->pendingSelfMsgs--;
        // Answered before the pass so that the sender is not held up; releaseBitBufs does not need
        // this message.
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        IpcBitsOutLink_releaseBitBufs(pObj);
        break;
    case IPC_BITS_OUT_LINK_CMD_PRINT_BUFFER_STATISTICS:
        printStats(pObj);
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        break;
    case IPC_BITS_OUT_LINK_CMD_DELETE_CH_BUFFER:
        // When deleteChBuf accepts, the message stays open and is answered by releaseBitBufs, or
        // with OSA_EFAIL by a delete of the link. Answering it here as well would answer it twice.
        if (!deleteChBuf(pObj, pMsg))
            OSA_tskAckOrFreeMsg(pMsg, -2);
        break;
    case IPC_BITS_OUT_LINK_CMD_CREATE_CH_BUFFER:
        OSA_tskAckOrFreeMsg(
            pMsg, createChBuf(pObj, static_cast<const IpcBitsOutHLOS_CreateChBufParams*>(OSA_msgGetPrm(pMsg))));
        break;
    case IPC_BITS_OUT_LINK_CMD_CHECK_ALL_BUFS_FREE: {
        // Buffers the consumer has returned but nobody has collected would count as missing, so
        // they are collected first.
        IpcBitsOutLink_releaseBitBufs(pObj);
        // The result is written into the sender's parameter before the answer, since the sender
        // may read it as soon as it is answered.
        if (auto* reply = static_cast<uint32_t*>(OSA_msgGetPrm(pMsg)))
            *reply = allBufsFree(pObj) ? 1 : 0;
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        break;
    }
    default:
        OSA_tskAckOrFreeMsg(pMsg, OSA_SOK);
        break;
    }
    return OSA_SOK;
}

// Reports the input queue given at create as the link's single queue, so a link behind this one
// sees the channels the application feeds in. The mutex keeps create from changing it during the
// copy.
int32_t IpcBitsOutLink_getLinkInfo(OSA_TskHndl* pTsk, System_LinkInfo* info)
{
    auto* pObj = static_cast<IpcBitsOutLink_Obj*>(pTsk->appData);
    std::lock_guard<std::mutex> g(pObj->mutex);
    std::memset(info, 0, sizeof *info);
    info->numQue = 1;
    std::memcpy(&info->queInfo[0], &pObj->createArgs.inQueInfo, sizeof(System_LinkQueInfo));
    return OSA_SOK;
}

void IpcBitsOutLink_notifyCb(OSA_TskHndl* pTsk)
{
    // Only posts a message and takes no lock, leaving the draining to the task. The null parameter
    // is what sets it apart from the periodic thread's wake-ups.
    OSA_tskSendMsg(pTsk, nullptr, IPC_OUT_LINK_CMD_RELEASE_FRAMES, nullptr, 0);
}

}  // namespace

// Sets up what lasts across create and delete: the registration, the shared lists, the element
// block and the task. Pools come later, with the CREATE command.
int32_t IpcBitsOutLink_init()
{
    int32_t status = OSA_SOK;
    for (uint32_t n = 0; n < kNumInstances; n++) {
        IpcBitsOutLink_Obj* pObj = &gIpcBitsOutLink_obj[n];
        pObj->linkId = SYSTEM_MAKE_LINK_ID(System_getSelfProcId(), SYSTEM_GET_LINK_INDEX(SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_0) + n);
        std::memset(&pObj->tsk, 0, sizeof pObj->tsk);
        std::memset(&pObj->createArgs, 0, sizeof pObj->createArgs);
        pObj->created = false;
        pObj->numPools = 0;
        pObj->isStarted = 0;
        pObj->pDeleteBufMsg = nullptr;
        pObj->pendingSelfMsgs = 0;
        pObj->prdThr.clear();
        // freePool acts on these flags and pointers, so they have to start out empty.
        for (uint32_t p = 0; p < kMaxPools; p++) {
            pObj->listElemQueCreated[p] = false;
            pObj->bitBufPoolPtr[p] = nullptr;
            pObj->bitBufPoolSize[p] = 0;
            pObj->bitBufPoolState[p] = IPCBITSOUTHLOS_BUFPOOL_STATE_ACTIVE;
            pObj->appAllocBufCnt[p] = 0;
        }
        registerLink(pObj->linkId, &pObj->tsk, IpcBitsOutLink_getLinkInfo, IpcBitsOutLink_notifyCb);
        status = System_ipcListMPCreate(0, pObj->linkId, &pObj->listMPOutHndl, &pObj->listMPInHndl,
                                        &pObj->gateMPOutHndl, &pObj->gateMPInHndl);
        OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
        pObj->elems.alloc();
        // The task comes last, because a CREATE it receives uses the lists and the element slots
        // at once.
        status = OSA_tskCreate(&pObj->tsk, IpcBitsOutLink_tskMain, 2, 0, kTskIdle, pObj);
        OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    }
    return status;
}

// Shuts each link down from the outside in: no more notifications, no periodic thread, no task,
// and only then the pools, the lists and the elements they refer to.
int32_t IpcBitsOutLink_deInit()
{
    for (auto& o : gIpcBitsOutLink_obj) {
        System_ipcRegisterNotifyCb(o.linkId, nullptr);
        o.prdThr.stop();
        OSA_tskDelete(&o.tsk);
        {
            std::lock_guard<std::mutex> g(o.mutex);
            // Needed when no DELETE command came before; after one, the link is no longer created
            // and nothing more is freed.
            IpcBitsOutLink_delete(&o);
        }
        if (o.listMPOutHndl || o.listMPInHndl) {
            const int32_t status =
                System_ipcListMPDelete(&o.listMPOutHndl, &o.listMPInHndl, &o.gateMPOutHndl, &o.gateMPInHndl);
            OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
        }
        o.listMPOutHndl = o.listMPInHndl = nullptr;
        o.gateMPOutHndl = o.gateMPInHndl = nullptr;
        // Freed last, because the queues and shared lists removed above hold pointers into this
        // block.
        o.elems.free();
    }
    return OSA_SOK;
}

// Tells the application which channels it may feed. Before START and after STOP only numCh is
// written, as 0, so the other fields must not be used then.
int32_t IpcBitsOutLink_getInQueInfo(uint32_t linkId, System_LinkQueInfo* inQueInfo)
{
    OSA_assertText(inQueInfo != NULL, "inQueInfo != NULL");
    if (!inQueInfo)
        return OSA_EFAIL;
    IpcBitsOutLink_Obj* pObj = objOf(linkId);
    if (!pObj)
        return OSA_EFAIL;
    std::lock_guard<std::mutex> g(pObj->mutex);
    if (!pObj->isStarted)
        inQueInfo->numCh = 0;
    else
        std::memcpy(inQueInfo, &pObj->createArgs.inQueInfo, sizeof *inQueInfo);
    return OSA_SOK;
}

// Lends empty buffers, at most one for each request entry: by size when pools belong to resolution
// classes, by channel number when each channel has its own. An entry that cannot be met is
// skipped, so OSA_SOK may come with fewer buffers than requested, or none.
int32_t IpcBitsOutLink_getEmptyVideoBitStreamBufs(uint32_t linkId, System_BitBufList* bufList, Vdec_BufRequest* req)
{
    OSA_assertText(bufList != NULL, "bufList != NULL");
    if (!bufList)
        return OSA_EFAIL;
    IpcBitsOutLink_Obj* pObj = objOf(linkId);
    if (!pObj)
        return OSA_EFAIL;
    std::lock_guard<std::mutex> g(pObj->mutex);
    bufList->numBufs = 0;
    if (!pObj->isStarted || !pObj->created)
        return OSA_SOK;
    // Collecting first lets buffers the consumer has just returned be lent again in this same
    // call.
    IpcBitsOutLink_releaseBitBufs(pObj);
    OSA_assertText(pObj->createArgs.inQueInfo.numCh < SYSTEM_MAX_CH_PER_OUT_QUE,
                   "pObj->createArgs.inQueInfo.numCh < SYSTEM_MAX_CH_PER_OUT_QUE");
    if (!req || req->numBufs == 0) {
        pObj->stats.getEmptyMiss++;
        return OSA_SOK;
    }
    const bool perCh = pObj->createArgs.bufPoolPerCh == 1;
    // The request's table holds 64 entries.
    const uint32_t numReq = std::min<uint32_t>(req->numBufs, VIDBITSTREAM_MAX_BITSTREAM_BUFS);
    uint32_t found = 0;
    for (uint32_t i = 0; i < numReq && found < VIDBITSTREAM_MAX_BITSTREAM_BUFS; i++) {
        // kMaxPools stands for no pool found, since valid numbers are below it.
        uint32_t pool = kMaxPools;
        if (!perCh) {
            if (req->reqType != IPC_BITSOUTHLOS_BITBUFREQTYPE_BUFSIZE) {
                std::printf("\n\r [host] IPCBITSOUT:!!!WARNING.!!! Buffer Request Type is ChID but IpcBitsOut is "
                            "created with bufPoolPerCh set to FALSE Buffer Request Type should be "
                            "IPC_BITSOUTHLOS_BITBUFREQTYPE_BUFSIZE");
                std::fflush(stdout);
                continue;
            }
            // Pools are sorted by size, so the first fit is the smallest. With pools of 50688,
            // 460800 and 1036800 bytes, a request for 100000 takes pool 1. If that pool is empty
            // the entry is skipped; a larger pool is not tried.
            for (uint32_t p = 0; p < pObj->numPools; p++) {
                if (pObj->bufPoolInfo[p].bufSize >= req->value[i]) {
                    pool = p;
                    break;
                }
            }
            if (pool == kMaxPools)
                continue;
        } else {
            if (req->reqType != IPC_BITSOUTHLOS_BITBUFREQTYPE_CHID) {
                std::printf("\n\r [host] IPCBITSOUT:!!!WARNING.!!! Buffer Request Type is bufSize but IpcBitsOut is "
                            "created with bufPoolPerCh set to TRUE Buffer Request Type should be "
                            "IPC_BITSOUTHLOS_BITBUFREQTYPE_CHID");
                std::fflush(stdout);
                continue;
            }
            if (req->value[i] >= pObj->numPools) {
                std::printf("\n\r [host] IPCBITSOUT:!!!WARNING.!!! Invalid channel number requested:[%d]",
                            static_cast<int>(req->value[i]));
                std::fflush(stdout);
                continue;
            }
            pool = req->value[i];
        }
        // Lending ends as soon as a channel delete begins, so the number of lent buffers can only
        // fall and the delete can complete.
        if (pObj->bitBufPoolState[pool] != IPCBITSOUTHLOS_BUFPOOL_STATE_ACTIVE || !pObj->listElemQueCreated[pool])
            continue;
        uintptr_t v = 0;
        if (OSA_queGet(&pObj->listElemQue[pool], &v, OSA_TIMEOUT_NONE) != OSA_SOK)
            continue;
        auto* elem = reinterpret_cast<System_IpcBitsListElem*>(v);
        System_BitBuf& b = elem->bitBuf;
        // Clears what the previous use left behind; a filledSize left over would make an unused
        // buffer look full when it is handed in.
        b.filledSize = b.sideDataSize = b.width = b.height = b.word23 = b.word24 = b.word25 = 0;
        b.allocPoolID = pool;
        uint32_t addr = 0;
        coreipc::toU32(SharedRegion_getPtr(elem->srBufPtr), &addr);
        // Worked out afresh from the shared-region pointer; the put-full call compares addr with
        // the same calculation.
        b.addr = addr;
        b.flushMarker = 0;
        if (perCh)
            b.channelNum = pool;
        // Skipped entries leave no gap: if only the second of two requests is met, its buffer is
        // in bufs[0]. Callers should go by allocPoolID, or by channelNum in per-channel mode, and
        // not by position.
        bufList->bufs[found++] = &b;
        pObj->appAllocBufCnt[pool]++;
    }
    bufList->numBufs = found;
    if (found == 0)
        pObj->stats.getEmptyMiss++;
    return OSA_SOK;
}

// Takes lent buffers back from the application. Filled ones from an active pool go to the
// consumer, and the others return to their pool. It also starts the flush of a channel whose
// delete was waiting for the application's last buffer.
int32_t IpcBitsOutLink_putFullVideoBitStreamBufs(uint32_t linkId, System_BitBufList* bufList)
{
    OSA_assertText(bufList != NULL, "bufList != NULL");
    if (!bufList)
        return OSA_EFAIL;
    IpcBitsOutLink_Obj* pObj = objOf(linkId);
    if (!pObj)
        return OSA_EFAIL;
    std::lock_guard<std::mutex> g(pObj->mutex);
    if (bufList->numBufs == 0) {
        pObj->stats.putFullMiss++;
        return OSA_SOK;
    }
    // Every buffer of the list may go back to its pool through the return
    // list, which holds VIDBITSTREAM_MAX_BITSTREAM_BUFS: a longer list is refused whole.
    OSA_assertText(bufList->numBufs <= VIDBITSTREAM_MAX_BITSTREAM_BUFS,
                   "freeBitBufList.numBufs < VIDBITSTREAM_MAX_BITSTREAM_BUFS");
    if (bufList->numBufs > VIDBITSTREAM_MAX_BITSTREAM_BUFS || !pObj->created)
        return OSA_EFAIL;
    // Buffers that are not sent are gathered here and returned after the loop, ahead of any flush
    // element.
    System_IpcBitsListElem* freeList[VIDBITSTREAM_MAX_BITSTREAM_BUFS];
    uint32_t numFree = 0;
    bool sent = false;
    bool sendFlush = false;
    uint32_t flushCh = 0;
    const uint32_t now = OSA_getCurTimeInMsec();
    for (uint32_t i = 0; i < bufList->numBufs; i++) {
        // Only buffers of this link's elements are taken.
        if (!pObj->elems.owns(bufList->bufs[i])) {
            OSA_assertText(false, "one of the link's elements");
            continue;
        }
        auto* elem = reinterpret_cast<System_IpcBitsListElem*>(bufList->bufs[i]);
        System_BitBuf& b = elem->bitBuf;
        // The application can write to this field, so its range is checked before it is used as an
        // index.
        const uint32_t pool = b.allocPoolID;
        if (pool >= pObj->numPools || pool >= kMaxPools) {
            OSA_assertText(false, "pBitBuf->allocPoolID < pObj->outQueInfo.allocPoolInfo.numPools");
            continue;
        }
        // A buffer already sent or never lent is not taken twice.
        if (SYSTEM_IPC_BITS_GET_BUFSTATE(elem->bufState) != IPC_BITBUF_STATE_FREE) {
            OSA_assertText(false, "SYSTEM_IPC_BITS_GET_BUFSTATE(pListElem->bufState) == IPC_BITBUF_STATE_FREE");
            continue;
        }
        const uint32_t state = pObj->bitBufPoolState[pool];
        if (state == IPCBITSOUTHLOS_BUFPOOL_STATE_ACTIVE) {
            Avsync_logBitsTimestamp(b.channelNum, (uint64_t(b.stampHigh) << 32) | b.stampLow);
            OSA_assertText(pObj->appAllocBufCnt[pool] > 0, "pObj->appAllocBufCnt[pBitBuf->allocPoolID] > 0");
            if (pObj->appAllocBufCnt[pool] > 0)
                pObj->appAllocBufCnt[pool]--;
            // Cleared whatever the application left in it, because releaseBitBufs would take a 1
            // for the flush element of a channel delete.
            b.flushMarker = 0;
            uint32_t local = 0;
            coreipc::toU32(SharedRegion_getPtr(elem->srBufPtr), &local);
            OSA_assertText(local == b.addr, "SharedRegion_getPtr(pListElem->srBufPtr) == pBitBuf->addr");
            // A size beyond the buffer would have the consumer read past it.
            const bool fits = b.filledSize <= b.capacity;
            OSA_assertText(fits, "pBitBuf->filledSize <= pBitBuf->bufSize");
            // A size of 0 is how the application gives a buffer back unused. That buffer and one
            // with too large a size return to the pool and count as dropped.
            if (b.filledSize != 0 && fits) {
                pObj->stats.sentCount++;
                OSA_assertText(SYSTEM_IPC_BITS_GET_BUFSTATE(elem->bufState) == IPC_BITBUF_STATE_FREE &&
                                   SYSTEM_IPC_BITS_GET_BUFOWNERPROCID(elem->bufState) == System_getSelfProcId(),
                               "SYSTEM_IPC_BITS_GET_BUFSTATE(pListElem->bufState) == IPC_BITBUF_STATE_FREE");
                elem->bufState = SYSTEM_IPC_BITS_SET_BUFSTATE(elem->bufState, IPC_BITBUF_STATE_OUTQUE);
                // The data is written back to memory before the element enters the list, since the
                // consumer core may read it as soon as it appears there.
                if (void* data = SharedRegion_getPtr(elem->srBufPtr))
                    Cache_wbInv(data, b.filledSize, Cache_Type_ALL, true);
                OSA_assertText(SharedRegion_isCacheEnabled(SharedRegion_getId(elem)) == 0,
                               "SharedRegion_isCacheEnabled(SharedRegion_getId(pListElem)) == FALSE");
                // Stamped before the put for the same reason; releaseBitBufs measures the time
                // until return from it.
                returnTime(elem) = now;
                const int32_t status = ListMP_putTail(pObj->listMPOutHndl, elem);
                OSA_assertText(status == 0, "status == ListMP_S_SUCCESS");
                sent = true;
            } else {
                pObj->stats.droppedCount++;
                freeList[numFree++] = elem;
            }
        } else if (state == IPCBITSOUTHLOS_BUFPOOL_STATE_DELETEINPROGRESS_WAIT_APP_BUF_FREE) {
            OSA_assertText(pObj->appAllocBufCnt[pool] > 0, "pObj->appAllocBufCnt[pBitBuf->allocPoolID] > 0");
            if (pObj->appAllocBufCnt[pool] > 0)
                pObj->appAllocBufCnt[pool]--;
            // The last lent buffer starts the flush. With three lent when the delete came, the
            // count goes 2, 1, 0, and the flush follows the third.
            if (pObj->appAllocBufCnt[pool] == 0) {
                OSA_assertText(!sendFlush, "FALSE == sendFlushFrame");
                sendFlush = true;
                flushCh = pool;
            }
            // Buffers of a channel being deleted are not sent even if they are full; their
            // contents are given up.
            freeList[numFree++] = elem;
        } else {
            freeList[numFree++] = elem;
        }
    }
    for (uint32_t i = 0; i < numFree; i++) {
        System_IpcBitsListElem* elem = freeList[i];
        elem->bufState = selfState(IPC_BITBUF_STATE_FREE);
        returnToPool(pObj, elem);
    }
    // Sent after the loop that returns buffers, so the channel's buffers are already in its pool
    // when the flush element comes back and the pool's count is compared.
    if (sendFlush) {
        OSA_assertText(flushCh < pObj->createArgs.inQueInfo.numCh, "flushChId < pObj->createArgs.inQueInfo.numCh");
        sendFlushFrame(pObj, flushCh);
    }
    // A call that sent nothing counts as a miss and does not wake the consumer; otherwise one
    // notification covers the whole list.
    if (!sent)
        pObj->stats.putFullMiss++;
    else if (pObj->createArgs.baseCreateParams.notifyNextLink)
        System_ipcSendNotify(pObj->createArgs.baseCreateParams.nextLinkId[0]);
    return OSA_SOK;
}
