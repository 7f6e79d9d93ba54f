#include "coreipc/core.h"

#include "state.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>

namespace coreipc {

CoreView::CoreView(std::shared_ptr<KernelState> k, uint16_t procId, void* base, uint32_t physBase, size_t size)
    : k_(std::move(k)), procId_(procId), base_(static_cast<char*>(base)), physBase_(physBase), size_(size)
{
}

CoreView::~CoreView()
{
    if (base_)
        ::munmap(base_, size_);
    std::lock_guard<std::mutex> g(k_->mu);
    k_->coreQueues.erase(procId_);
    k_->notifyCv.notify_all();
}

void* CoreView::phys(uint32_t physAddr) const
{
    if (!base_ || physAddr < physBase_ || physAddr - physBase_ >= size_)
        return nullptr;
    return base_ + (physAddr - physBase_);
}

bool CoreView::toPhys(const void* p, uint32_t* physAddr) const
{
    const char* c = static_cast<const char*>(p);
    if (!base_ || c < base_ || c >= base_ + size_)
        return false;
    *physAddr = physBase_ + static_cast<uint32_t>(c - base_);
    return true;
}

void* CoreView::ptr(uint32_t srptr) const
{
    uint32_t pa;
    std::lock_guard<std::mutex> g(k_->mu);
    return k_->physOf(srptr, &pa) ? phys(pa) : nullptr;
}

uint32_t CoreView::srptr(const void* p) const
{
    uint32_t pa;
    if (!toPhys(p, &pa))
        return kInvalidSRPtr;
    std::lock_guard<std::mutex> g(k_->mu);
    return k_->srptrOf(pa);
}

int32_t CoreView::registerEvent(uint16_t src, uint16_t line, uint32_t eventId)
{
    std::lock_guard<std::mutex> g(k_->mu);
    if (src >= k_->mpCfg.numProcessors || line >= 4 || (eventId & 0xFFFF) >= k_->opt.notifyNumEvents)
        return kEInvalidArg;
    k_->coreQueues[procId_].regs.insert({src, line, eventId});
    return kSOk;
}

int32_t CoreView::unregisterEvent(uint16_t src, uint16_t line, uint32_t eventId)
{
    std::lock_guard<std::mutex> g(k_->mu);
    return k_->coreQueues[procId_].regs.erase({src, line, eventId}) ? kSOk : kENotFound;
}

int32_t CoreView::sendEvent(uint16_t dst, uint16_t line, uint32_t eventId, uint32_t payload, bool waitClear)
{
    return k_->coreSend(procId_, dst, line, eventId, payload, waitClear);
}

bool CoreView::waitEvent(CoreEvent* ev, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> l(k_->mu);
    auto& q = k_->coreQueues[procId_];
    if (!k_->notifyCv.wait_for(l, timeout, [&] { return !q.events.empty(); }))
        return false;
    *ev = q.events.front();
    q.events.pop_front();
    k_->notifyCv.notify_all();  // a sender may wait for the event to be taken
    return true;
}

int32_t CoreView::gateOpen(const std::string& name, uint32_t* knlHandle)
{
    std::lock_guard<std::mutex> g(k_->mu);
    for (auto& [h, gate] : k_->gates)
        if (!name.empty() && gate->name == name) {
            ++gate->opens;
            *knlHandle = h;
            return kSOk;
        }
    return kENotFound;
}

int32_t CoreView::gateOpenByAddr(uint32_t sp, uint32_t* knlHandle)
{
    std::lock_guard<std::mutex> g(k_->mu);
    for (auto& [h, gate] : k_->gates)
        if (sp != kInvalidSRPtr && gate->srptr == sp) {
            ++gate->opens;
            *knlHandle = h;
            return kSOk;
        }
    return kENotFound;
}

int32_t CoreView::gateClose(uint32_t knlHandle)
{
    std::lock_guard<std::mutex> g(k_->mu);
    auto it = k_->gates.find(knlHandle);
    if (it == k_->gates.end())
        return kEInvalidArg;
    if (it->second->opens)
        --it->second->opens;
    return kSOk;
}

int32_t CoreView::gateEnter(uint32_t knlHandle, uint32_t* key)
{
    auto gate = k_->gate(knlHandle);
    return gate ? k_->gateEnter(gate, key) : kEInvalidArg;
}

int32_t CoreView::gateLeave(uint32_t knlHandle, uint32_t key)
{
    auto gate = k_->gate(knlHandle);
    return gate ? k_->gateLeave(gate, key) : kEInvalidArg;
}

int32_t CoreView::regionHeap(uint16_t regionId, uint32_t* knlHandle)
{
    std::lock_guard<std::mutex> g(k_->mu);
    *knlHandle = k_->regionHeapLocked(regionId);
    return *knlHandle ? kSOk : kENotFound;
}

int32_t CoreView::heapOpen(const std::string& name, uint32_t* knlHandle)
{
    std::lock_guard<std::mutex> g(k_->mu);
    for (auto& [h, heap] : k_->heaps)
        if (!name.empty() && heap.name == name) {
            ++heap.opens;
            *knlHandle = h;
            return kSOk;
        }
    return kENotFound;
}

uint32_t CoreView::heapAlloc(uint32_t knlHandle, uint32_t size, uint32_t align)
{
    std::lock_guard<std::mutex> g(k_->mu);
    return k_->heapAllocLocked(knlHandle, size, align);
}

int32_t CoreView::heapFree(uint32_t knlHandle, uint32_t sp, uint32_t)
{
    std::lock_guard<std::mutex> g(k_->mu);
    return k_->heapFreeLocked(knlHandle, sp);
}

int32_t CoreView::heapStats(uint32_t knlHandle, MemoryStatsWire* stats)
{
    std::lock_guard<std::mutex> g(k_->mu);
    return k_->heapStatsLocked(knlHandle, stats);
}

int32_t CoreView::nameAdd(const std::string& table, const std::string& name, const void* value, uint32_t len)
{
    std::lock_guard<std::mutex> g(k_->mu);
    const uint32_t t = k_->nsTableByName(table);
    if (!t)
        return kENotFound;
    uint32_t entry;
    return k_->nsAddLocked(t, name, value, len, &entry);
}

int32_t CoreView::nameGet(const std::string& table, const std::string& name, void* value, uint32_t* len)
{
    std::lock_guard<std::mutex> g(k_->mu);
    const uint32_t t = k_->nsTableByName(table);
    if (!t)
        return kENotFound;
    for (const auto& e : k_->tables[t].entries)
        if (e.name == name) {
            if (e.value.size() > *len)
                return kEInvalidArg;
            std::memcpy(value, e.value.data(), e.value.size());
            *len = static_cast<uint32_t>(e.value.size());
            return kSOk;
        }
    return kENotFound;
}

int32_t CoreView::msgqCreate(const std::string& name, uint32_t* knlHandle, uint32_t* queueId)
{
    std::lock_guard<std::mutex> g(k_->mu);
    return k_->msgqCreateLocked(procId_, name, knlHandle, queueId);
}

int32_t CoreView::msgqDelete(uint32_t knlHandle)
{
    std::lock_guard<std::mutex> g(k_->mu);
    auto it = k_->msgQueues.find(knlHandle);
    if (it == k_->msgQueues.end() || (it->second.queueId >> 16) != procId_)
        return kEInvalidArg;
    for (uint32_t sp : it->second.msgs)
        k_->msgFreeLocked(sp);
    k_->msgQueues.erase(it);
    k_->msgCv.notify_all();
    return kSOk;
}

int32_t CoreView::msgqOpen(const std::string& name, uint32_t* queueId)
{
    std::lock_guard<std::mutex> g(k_->mu);
    for (const auto& [h, q] : k_->msgQueues)
        if (!name.empty() && q.name == name) {
            *queueId = q.queueId;
            return kSOk;
        }
    return kENotFound;
}

int32_t CoreView::msgqUnblock(uint32_t knlHandle)
{
    std::lock_guard<std::mutex> g(k_->mu);
    auto it = k_->msgQueues.find(knlHandle);
    if (it == k_->msgQueues.end())
        return kEInvalidArg;
    ++it->second.unblocks;
    k_->msgCv.notify_all();
    return kSOk;
}

int32_t CoreView::msgqRegisterHeap(uint32_t heapKnlHandle, uint16_t heapId)
{
    std::lock_guard<std::mutex> g(k_->mu);
    if (!k_->heaps.count(heapKnlHandle) || heapId == kMqStaticHeap)
        return kEInvalidArg;
    if (k_->msgHeaps.count(heapId))
        return kEFail;
    k_->msgHeaps[heapId] = heapKnlHandle;
    return kSOk;
}

void* CoreView::msgAlloc(uint16_t heapId, uint32_t size)
{
    uint32_t sp;
    {
        std::lock_guard<std::mutex> g(k_->mu);
        sp = k_->msgAllocLocked(procId_, heapId, size);
    }
    return sp == kInvalidSRPtr ? nullptr : ptr(sp);
}

int32_t CoreView::msgFree(void* msg)
{
    const uint32_t sp = srptr(msg);
    std::lock_guard<std::mutex> g(k_->mu);
    return k_->msgFreeLocked(sp);
}

int32_t CoreView::msgPut(uint32_t queueId, void* msg)
{
    const uint32_t sp = srptr(msg);
    if (sp == kInvalidSRPtr)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(k_->mu);
    return k_->msgPutLocked(queueId, sp);
}

int32_t CoreView::msgGet(uint32_t knlHandle, void** msg, uint32_t timeoutMs)
{
    uint32_t sp;
    *msg = nullptr;
    const int32_t st = k_->msgGet(knlHandle, timeoutMs, &sp);
    if (st == kSOk)
        *msg = ptr(sp);
    return st;
}

int32_t CoreView::listCreate(const std::string& name, uint16_t regionId, uint32_t gateKnlHandle, uint32_t* knlHandle)
{
    std::lock_guard<std::mutex> g(k_->mu);
    return k_->listCreateLocked(name, kInvalidSRPtr, regionId, gateKnlHandle, knlHandle);
}

int32_t CoreView::listOpen(const std::string& name, uint32_t* knlHandle)
{
    std::lock_guard<std::mutex> g(k_->mu);
    for (auto& [h, l] : k_->lists)
        if (!name.empty() && l.name == name) {
            ++l.opens;
            *knlHandle = h;
            return kSOk;
        }
    return kENotFound;
}

int32_t CoreView::listDelete(uint32_t knlHandle)
{
    std::lock_guard<std::mutex> g(k_->mu);
    auto it = k_->lists.find(knlHandle);
    if (it == k_->lists.end())
        return kEInvalidArg;
    if (it->second.recordHeap)
        k_->heapFreeLocked(it->second.recordHeap, it->second.srptr);
    k_->lists.erase(it);
    return kSOk;
}

int32_t CoreView::listPutTail(uint32_t knlHandle, void* elem)
{
    const uint32_t sp = srptr(elem);
    if (sp == kInvalidSRPtr)
        return kEInvalidArg;
    return k_->listOp(knlHandle, [sp](ListMPState& l) {
        if (std::find(l.elems.begin(), l.elems.end(), sp) != l.elems.end())
            return kEInvalidArg;
        l.elems.push_back(sp);
        return kSOk;
    });
}

void* CoreView::listGetHead(uint32_t knlHandle)
{
    uint32_t sp = kInvalidSRPtr;
    k_->listOp(knlHandle, [&sp](ListMPState& l) {
        if (!l.elems.empty()) {
            sp = l.elems.front();
            l.elems.pop_front();
        }
        return kSOk;
    });
    return sp == kInvalidSRPtr ? nullptr : ptr(sp);
}

bool CoreView::listEmpty(uint32_t knlHandle)
{
    bool empty = true;
    k_->listOp(knlHandle, [&empty](ListMPState& l) {
        empty = l.elems.empty();
        return kSOk;
    });
    return empty;
}

}  // namespace coreipc

namespace coreipc {

int32_t CoreView::ringOpen(const std::string& name, uint32_t openMode, uint32_t* knlHandle)
{
    if (name.empty())
        return kEInvalidArg;
    uint32_t cnm, gate;
    std::lock_guard<std::mutex> g(k_->mu);
    return k_->ringOpenLocked(name, kInvalidSRPtr, openMode, knlHandle, &cnm, &gate);
}

int32_t CoreView::ringClose(uint32_t knlHandle)
{
    std::lock_guard<std::mutex> g(k_->mu);
    return k_->ringCloseLocked(knlHandle);
}

int32_t CoreView::ringAcquire(uint32_t knlHandle, void** buf, uint32_t* size)
{
    uint32_t pa = 0;
    int32_t st;
    {
        std::lock_guard<std::mutex> g(k_->mu);
        st = k_->ringAcquireLocked(knlHandle, size, &pa);
    }
    *buf = st == kSOk || st == kRingIOShortWrap || st == kRingIOShortData ? phys(pa) : nullptr;
    return st;
}

int32_t CoreView::ringRelease(uint32_t knlHandle, uint32_t size) { return k_->ringRelease(procId_, knlHandle, size); }

int32_t CoreView::ringCancel(uint32_t knlHandle)
{
    std::lock_guard<std::mutex> g(k_->mu);
    auto rh = k_->ringHandles.find(knlHandle);
    if (rh == k_->ringHandles.end() || !k_->rings.count(rh->second.inst) || rh->second.openMode > 1)
        return kEInvalidArg;
    RingInst& r = k_->rings[rh->second.inst];
    (rh->second.openMode == 1 ? r.wAcquired : r.rAcquired) = 0;
    return kSOk;
}

int32_t CoreView::frameQOpen(const std::string& name, uint32_t openMode, uint32_t* knlHandle)
{
    if (name.empty())
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(k_->mu);
    return k_->fqOpenLocked(name, kInvalidSRPtr, openMode, knlHandle);
}

int32_t CoreView::frameQClose(uint32_t knlHandle)
{
    std::vector<std::pair<uint32_t, uint32_t>> freed;
    int32_t st;
    {
        std::lock_guard<std::mutex> g(k_->mu);
        st = k_->fqCloseLocked(knlHandle, &freed);
    }
    k_->notifyFreed(procId_, freed);
    return st;
}

FrameHeaderWire* CoreView::frameAlloc(uint32_t frameQHandle)
{
    uint32_t pa = 0;
    {
        std::lock_guard<std::mutex> g(k_->mu);
        auto h = k_->fqHandles.find(frameQHandle);
        if (h == k_->fqHandles.end() || h->second.mode != 1)
            return nullptr;
        auto q = k_->frameQs.find(h->second.inst);
        auto m = q == k_->frameQs.end() ? k_->bufMgrs.end() : k_->bufMgrs.find(q->second.bufMgr);
        if (m == k_->bufMgrs.end() || k_->frameTakeLocked(m->second, 0, &pa) != kSOk)
            return nullptr;
    }
    return static_cast<FrameHeaderWire*>(phys(pa));
}

int32_t CoreView::framePut(uint32_t frameQHandle, FrameHeaderWire* frame, uint32_t filledQueueId)
{
    uint32_t pa;
    if (!frame || !toPhys(frame, &pa))
        return kEInvalidArg;
    return k_->fqPut(procId_, frameQHandle, &pa, &filledQueueId, 1);
}

FrameHeaderWire* CoreView::frameGet(uint32_t frameQHandle, uint32_t filledQueueId)
{
    uint32_t pa = 0;
    {
        std::lock_guard<std::mutex> g(k_->mu);
        if (k_->fqGetLocked(frameQHandle, filledQueueId, &pa) != kSOk)
            return nullptr;
    }
    return static_cast<FrameHeaderWire*>(phys(pa));
}

int32_t CoreView::frameFree(FrameHeaderWire* frame)
{
    uint32_t pa;
    if (!frame || !toPhys(frame, &pa))
        return kEInvalidArg;
    std::vector<std::pair<uint32_t, uint32_t>> freed;
    int32_t st;
    {
        std::lock_guard<std::mutex> g(k_->mu);
        st = k_->frameReleaseLocked(pa, &freed);
    }
    k_->notifyFreed(procId_, freed);
    return st;
}

}  // namespace coreipc
