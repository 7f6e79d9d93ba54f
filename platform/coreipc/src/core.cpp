#include "coreipc/core.h"

#include "state.h"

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

}  // namespace coreipc
