// What the four host IPC links (bits and frames, in and out) share: element
// states owned by this processor, the element block of a sending link, the
// queue toward the application of a receiving link and the hand-back of
// elements to the producer.
#pragma once

#include "link_api/ipcLink.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "osa.h"
#include "osa_que.h"
#include "osa_tsk.h"

#include "ipc/ListMP.h"

#include <cstdint>
#include <cstring>
#include <mutex>

// An assertion report in the name of the link's source unit (Link::kUnit).
#define IPC_LINK_ASSERT(Link, cond, text)                                         \
    do {                                                                          \
        if (!(cond))                                                              \
            OSA_assertReportUnit(Link::kUnit, __func__, __LINE__, text);          \
    } while (0)

namespace ipc_host_link {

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

// The link information a link keeps in info.
template <class Link>
int32_t copyLinkInfo(OSA_TskHndl* pTsk, System_LinkInfo* info)
{
    auto* pObj = static_cast<Link*>(pTsk->appData);
    std::memcpy(info, &pObj->info, sizeof *info);
    return OSA_SOK;
}

}  // namespace ipc_host_link
