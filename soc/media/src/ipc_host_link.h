// What the four host IPC links (bits and frames, in and out) share: element
// states owned by this processor, the element block of a sending link, the
// queue toward the application of a receiving link, the hand-back of
// elements to the producer, the wake-ups of a link's task (notifications,
// the periodic thread and the count of wake-ups not yet taken) and the
// counts and times a link keeps.
#pragma once

#include "link_api/ipcLink.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "osa.h"
#include "osa_que.h"
#include "osa_thr.h"
#include "osa_tsk.h"

#include "ipc/ListMP.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

// An assertion report in the name of the link's source unit (Link::kUnit).
#define IPC_LINK_ASSERT(Link, cond, text)                                         \
    do {                                                                          \
        if (!(cond))                                                              \
            OSA_assertReportUnit(Link::kUnit, __func__, __LINE__, text);          \
    } while (0)

namespace ipc_host_link {

// The link of that id among links, for an id in first .. last; null otherwise.
template <class Link, size_t N>
Link* linkOf(Link (&links)[N], uint32_t linkId, uint32_t first, uint32_t last)
{
    if (linkId < first || linkId > last)
        return nullptr;
    for (Link& o : links)
        if (o.linkId == linkId)
            return &o;
    return nullptr;
}

// An element state with this processor as its owner.
uint32_t selfState(uint32_t state);

// Planes of a frame of that pixel format; 0 for a format the links do not carry.
uint32_t numPlanes(uint32_t pixelFormat);

// The element block of a sending link: count elements of size bytes each.
template <class Elem, uint32_t kSize, uint32_t kCount>
struct ElemBlock {
    static constexpr uint32_t kBytes = kSize * kCount;
    uint8_t* base = nullptr;

    Elem* at(uint32_t i) const { return reinterpret_cast<Elem*>(base + i * kSize); }
    // Whether p is the start of one of the block's elements.
    bool owns(const void* p) const
    {
        if (!base || !p)
            return false;
        const auto* b = static_cast<const uint8_t*>(p);
        return b >= base && b < base + kBytes && (b - base) % kSize == 0;
    }
    // Allocated (cleared) in region 0 of the shared memory.
    void alloc()
    {
        base = static_cast<uint8_t*>(System_ipcListMPAllocListElemMem(0, kBytes));
        if (base)
            std::memset(base, 0, kBytes);
    }
    void free()
    {
        if (base)
            System_ipcListMPFreeListElemMem(0, base, kBytes);
        base = nullptr;
    }
};

// The queue of elements waiting for the application, with the lock its users
// and its creation and deletion hold.
struct AppQueue {
    std::mutex lock;
    OSA_QueHndl que{};
    bool created = false;
};

// Creates q with room for len elements (q.lock held); the queue's result.
int32_t createAppQueue(AppQueue& q, uint32_t len);
// Deletes q when it was created (q.lock held).
void deleteAppQueue(AppQueue& q);
// Puts elem into q without waiting (q.lock held); OSA_EFAIL when full or not created.
int32_t putToApp(AppQueue& q, void* elem);
// With q.lock held by the caller: takes up to max elements, handing each to take.
template <class Take>
uint32_t takeForApp(AppQueue& q, uint32_t max, Take take)
{
    uint32_t n = 0;
    uintptr_t value = 0;
    while (n < max && OSA_queGet(&q.que, &value, OSA_TIMEOUT_NONE) == OSA_SOK)
        take(reinterpret_cast<void*>(value), n++);
    return n;
}

// Enters a link's task and information in the link table and takes its
// notifications.
void registerLink(System_LinkId linkId, OSA_TskHndl* tsk, System_GetLinkInfoCb getLinkInfo,
                  System_ipcNotifyCb notifyCb);

// Tells the producer of a receiving link that elements came back to it.
void notifyPrevLink(const System_IpcLinkCreateParams& base);

// Hands a received element back to the producer's IN list (bits and frames
// elements keep their state alike).
template <class Link, class Elem>
void returnToProducer(Link* pObj, Elem* elem)
{
    elem->bufState = SYSTEM_IPC_BITS_SET_BUFSTATE(elem->bufState, IPC_BITBUF_STATE_INQUE);
    const int32_t status = ListMP_putTail(pObj->listMPInHndl, elem);
    IPC_LINK_ASSERT(Link, status == 0, "status == ListMP_S_SUCCESS");
}

// Adds the milliseconds from since to now to total (nothing when since is later).
inline void addElapsed(uint64_t& total, uint32_t since, uint32_t now)
{
    if (since <= now)
        total += now - since;
}

// The counts of one pass of a receiving link over its producer's OUT list.
struct ReceiveTally {
    uint32_t received = 0;
    uint32_t dropped = 0;
};

// Counts a received element and queues it for the application; one that is
// not usable or finds no room goes back to the producer, counted as dropped.
template <class Link, class Elem>
void deliverToApp(Link* pObj, AppQueue& q, Elem* elem, bool usable, ReceiveTally& tally)
{
    pObj->stats.recvCount++;
    int32_t status = OSA_EFAIL;
    if (usable) {
        std::lock_guard<std::mutex> g(q.lock);
        status = putToApp(q, elem);
    }
    if (status == OSA_SOK) {
        tally.received++;
        return;
    }
    pObj->stats.droppedCount++;
    returnToProducer(pObj, elem);
    tally.dropped++;
}

// The end of a pass: the producer hears of dropped elements, the application
// of queued ones.
template <class Link>
void endReceivePass(Link* pObj, const ReceiveTally& tally)
{
    if (tally.dropped)
        notifyPrevLink(pObj->createArgs.baseCreateParams);
    if (tally.received && pObj->createArgs.cbFxn)
        pObj->createArgs.cbFxn(pObj->createArgs.cbCtx);
}

// The link information a link keeps in info.
template <class Link>
int32_t copyLinkInfo(OSA_TskHndl* pTsk, System_LinkInfo* info)
{
    auto* pObj = static_cast<Link*>(pTsk->appData);
    std::memcpy(info, &pObj->info, sizeof *info);
    return OSA_SOK;
}

// How often a link's periodic thread looks at its lists.
constexpr uint32_t kPollMs = 16;
// Wake-ups a link lets wait for its task; past that it warns instead.
constexpr int32_t kMaxPendingCmd = 7;

// A link's periodic thread: started with its function and the link, asked to
// end and joined.
struct PeriodicThread {
    OSA_ThrHndl thr{};
    bool started = false;
    std::atomic<uint16_t> exit{0};

    // Whether the thread could be started.
    bool start(OSA_ThrEntryFunc fxn, void* link);
    // Ends and joins a started thread; false when none was started.
    bool stop();
    bool exiting() const { return exit.load() != 0; }
    // No thread yet (before the link's first create).
    void clear()
    {
        started = false;
        exit.store(0);
    }
    // The thread's body: poll() every kPollMs until asked to end.
    template <class Poll>
    void run(Poll poll) const
    {
        while (!exiting()) {
            OSA_waitMsecs(kPollMs);
            if (exiting())
                break;
            poll();
        }
    }
};

// Wake-ups posted to a link's task and not yet taken by it.
struct PendingCmds {
    std::atomic<int32_t> count{0};

    bool full() const { return count.load() > kMaxPendingCmd; }
    void add() { count++; }
    // Takes one off; false when none was counted.
    bool take()
    {
        const int32_t n = count.load();
        if (n > 0)
            count--;
        return n > 0;
    }
    void reset() { count.store(0); }
};

// "Commands not being processed by link" with the milliseconds since the two
// times named (the end of each name after "TimeSince").
void warnCommandsPending(const char* link, const char* firstName, uint32_t first, const char* secondName,
                         uint32_t second);

// A receiving link's warning: the times since the application last took and
// last gave back elements.
template <class Link>
void warnPending(Link* pObj)
{
    warnCommandsPending(Link::kName, "LastAlloc", pObj->lastGetTime.load(), "LastFree", pObj->lastFreeTime.load());
}

// A receiving link's periodic thread (the mode without notifications): a
// NEW_DATA command to the link at every poll while it runs.
template <class Link>
void* pollNewData(Link* pObj)
{
    pObj->poller.run([pObj] {
        if (pObj->numPendingCmd.full()) {
            warnPending(pObj);
        } else if (pObj->state.load() == 1) {
            pObj->numPendingCmd.add();
            System_sendLinkCmd(pObj->linkId, SYSTEM_CMD_NEW_DATA);
        }
    });
    return nullptr;
}

// A receiving link's notification from its producer: a NEW_DATA message to
// its task.
template <class Link>
void notifyNewData(OSA_TskHndl* pTsk)
{
    auto* pObj = static_cast<Link*>(pTsk->appData);
    if (pObj->numPendingCmd.full()) {
        warnPending(pObj);
        return;
    }
    pObj->numPendingCmd.add();
    OSA_tskSendMsg(pTsk, nullptr, SYSTEM_CMD_NEW_DATA, nullptr, 0);
}

// Ends a receiving link's periodic thread, if it runs, and forgets the
// wake-ups it posted.
template <class Link>
void stopPoller(Link* pObj)
{
    if (pObj->poller.stop())
        pObj->numPendingCmd.reset();
}

// A receiving link task in its idle state takes CREATE only: it is acked
// with create's result and a successful one moves the task to createdState.
template <class Link>
void createWhenIdle(OSA_TskHndl* pTsk, OSA_MsgHndl* pMsg, const char* tskMain,
                    int32_t (*create)(Link*, const void*), uint32_t createdState)
{
    std::printf("\n\r [host] %s:Entered", tskMain);
    std::fflush(stdout);
    if (OSA_msgGetCmd(pMsg) != SYSTEM_CMD_CREATE) {
        OSA_tskAckOrFreeMsg(pMsg, OSA_EFAIL);
        return;
    }
    const int32_t status = create(static_cast<Link*>(pTsk->appData), OSA_msgGetPrm(pMsg));
    OSA_tskAckOrFreeMsg(pMsg, status);
    if (status == OSA_SOK)
        OSA_tskSetState(pTsk, createdState);
}

// A receiving link before its task is made: nothing open, nothing counted.
template <class Link>
void resetReceivingLink(Link* pObj, AppQueue& q)
{
    std::memset(&pObj->tsk, 0, sizeof pObj->tsk);
    std::memset(&pObj->createArgs, 0, sizeof pObj->createArgs);
    pObj->stats = {};
    pObj->listMPOutHndl = pObj->listMPInHndl = nullptr;
    q.created = false;
    pObj->poller.clear();
    pObj->numPendingCmd.reset();
    pObj->state.store(0);
}

// A receiving link's end: no more notifications, its poller and task ended,
// its queue deleted.
template <class Link>
void deInitReceivingLink(Link* pObj, AppQueue& q)
{
    System_ipcRegisterNotifyCb(pObj->linkId, nullptr);
    pObj->state.store(0);
    stopPoller(pObj);
    OSA_tskDelete(&pObj->tsk);
    std::lock_guard<std::mutex> g(q.lock);
    deleteAppQueue(q);
}

}  // namespace ipc_host_link
