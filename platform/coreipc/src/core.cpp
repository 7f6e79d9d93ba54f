// CoreView: what an emulated core does through the kernel, each part served
// by the module of the same name.
#include "coreipc/core.h"

#include "state.h"

#include <algorithm>
#include <sys/mman.h>

namespace coreipc {

// Gives one emulated core its access to the kernel's modules: the methods add checks and address
// conversions and leave the work to the module. phys and toPhys convert between the core's mapping
// and physical addresses; ptr and srptr combine them with the region table. Messages and list
// elements travel as shared-region pointers, ring data and frames as physical addresses, and
// callers see pointers into this mapping. The view owns the mapping passed in as base, so pointers
// it has handed out end with it.
CoreView::CoreView(std::shared_ptr<KernelState> k, uint16_t procId, void* base, uint32_t physBase, size_t size)
    : k_(std::move(k)), procId_(procId), base_(static_cast<char*>(base)), physBase_(physBase), size_(size)
{
}

CoreView::~CoreView()
{
    // Pointers handed out must be out of use by now. k_ is still held for the detach that follows,
    // as members are destroyed after this body.
    if (base_)
        ::munmap(base_, size_);
    k_->notify.detachCore(procId_);
}

// ---- memory ----------------------------------------------------------------------------
void* CoreView::phys(uint32_t physAddr) const
{
    // The lower bound is tested first, since the unsigned subtraction would wrap for an address
    // below physBase_. Only the one byte at physAddr is checked: with a size of 0x1000, offset
    // 0xFFF passes and 0x1000 gives null. Callers that need a longer span must test its last byte
    // too.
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
    // Null has two causes: the region table does not resolve the pointer, or the memory it names
    // lies outside this mapping.
    return k_->regions.physOf(srptr, &pa) ? phys(pa) : nullptr;
}

uint32_t CoreView::srptr(const void* p) const
{
    uint32_t pa;
    return toPhys(p, &pa) ? k_->regions.srptrOf(pa) : kInvalidSRPtr;
}

void* CoreView::logArea(uint32_t* size) const
{
    const KernelOptions& o = k_->opt;
    if (procId_ >= o.coreLogSlots || !o.coreLogSlotSize)
        return nullptr;
    void* p = phys(o.coreLogBase + uint32_t(procId_) * o.coreLogSlotSize);
    // The slot must fit as a whole, so its last byte is tested: for core 1 that is coreLogBase + 2
    // x coreLogSlotSize - 1. With a slot size of 0, refused above, this would point before the
    // slot.
    if (p && !phys(o.coreLogBase + uint32_t(procId_ + 1) * o.coreLogSlotSize - 1))
        return nullptr;
    if (p && size)
        *size = o.coreLogSlotSize;
    return p;
}

void* CoreView::symbol(const std::string& name, uint32_t len) const
{
    auto img = k_->opt.cores.find(procId_);
    // A zero len is refused here, as len - 1 below would wrap.
    if (img == k_->opt.cores.end() || len == 0)
        return nullptr;
    auto sym = img->second.symbols.find(name);
    if (sym == img->second.symbols.end())
        return nullptr;
    // The symbol and its len bytes must lie in one memory range; the sums are 64-bit so that an
    // end near the top of the address space does not wrap. With the default options of core 0, a
    // symbol at 0x10800100 is 0x100 into the first range and so at physical 0x9F000100.
    for (const auto& m : img->second.memory)
        if (sym->second >= m.slaveVirt && uint64_t(sym->second) + len <= uint64_t(m.slaveVirt) + m.size) {
            const uint32_t pa = m.phys + (sym->second - m.slaveVirt);
            return phys(pa) && phys(pa + len - 1) ? phys(pa) : nullptr;
        }
    return nullptr;
}

void CoreView::setProcState(uint32_t state) { k_->procMgr.setProcState(procId_, state); }

// ---- Notify -------------------------------------------------------------------------------
int32_t CoreView::registerEvent(uint16_t src, uint16_t line, uint32_t eventId)
{
    return k_->notify.registerCore(procId_, src, line, eventId);
}

int32_t CoreView::unregisterEvent(uint16_t src, uint16_t line, uint32_t eventId)
{
    return k_->notify.unregisterCore(procId_, src, line, eventId);
}

int32_t CoreView::sendEvent(uint16_t dst, uint16_t line, uint32_t eventId, uint32_t payload, bool waitClear)
{
    return k_->notify.send(procId_, dst, line, eventId, payload, waitClear);
}

bool CoreView::waitEvent(CoreEvent* ev, std::chrono::milliseconds timeout) { return k_->notify.waitCore(procId_, ev, timeout); }
void CoreView::kickWait() { k_->notify.kickCore(procId_); }

// ---- GateMP -------------------------------------------------------------------------------
int32_t CoreView::gateOpen(const std::string& name, uint32_t* knlHandle) { return k_->gates.openByName(name, knlHandle); }
int32_t CoreView::gateOpenByAddr(uint32_t sp, uint32_t* knlHandle) { return k_->gates.openByAddr(sp, knlHandle); }
int32_t CoreView::gateClose(uint32_t knlHandle) { return k_->gates.close(knlHandle); }

int32_t CoreView::gateEnter(uint32_t knlHandle, uint32_t* key)
{
    auto gate = k_->gates.get(knlHandle);
    // An unknown handle gives kEInvalidArg and leaves key unwritten, so check the status before
    // passing the key to gateLeave.
    return gate ? gate->enter(key) : kEInvalidArg;
}

int32_t CoreView::gateLeave(uint32_t knlHandle, uint32_t key)
{
    auto gate = k_->gates.get(knlHandle);
    return gate ? gate->leave(key) : kEInvalidArg;
}

int32_t CoreView::gateCreate(uint16_t regionId, uint32_t* knlHandle)
{
    *knlHandle = k_->gates.make(regionId);
    return *knlHandle ? kSOk : kEMemory;
}

uint32_t CoreView::gateSrPtr(uint32_t knlHandle) const { return k_->gates.recordOf(knlHandle); }

int32_t CoreView::gateDelete(uint32_t knlHandle)
{
    if (!k_->gates.exists(knlHandle))
        return kEInvalidArg;
    k_->gates.drop(knlHandle);
    return kSOk;
}

// ---- HeapMP -------------------------------------------------------------------------------
int32_t CoreView::regionHeap(uint16_t regionId, uint32_t* knlHandle)
{
    *knlHandle = k_->heaps.regionHeap(regionId);
    return *knlHandle ? kSOk : kENotFound;
}

int32_t CoreView::heapOpen(const std::string& name, uint32_t* knlHandle) { return k_->heaps.openByName(name, knlHandle); }
uint32_t CoreView::heapAlloc(uint32_t knlHandle, uint32_t size, uint32_t align) { return k_->heaps.alloc(knlHandle, size, align); }
int32_t CoreView::heapFree(uint32_t knlHandle, uint32_t sp, uint32_t) { return k_->heaps.free(knlHandle, sp); }
int32_t CoreView::heapStats(uint32_t knlHandle, MemoryStatsWire* stats) { return k_->heaps.stats(knlHandle, stats); }

// ---- NameServer ------------------------------------------------------------------------------
int32_t CoreView::nameAdd(const std::string& table, const std::string& name, const void* value, uint32_t len)
{
    return k_->names.add(table, name, value, len);
}

int32_t CoreView::nameGet(const std::string& table, const std::string& name, void* value, uint32_t* len)
{
    return k_->names.get(table, name, value, len);
}

// ---- MessageQ ---------------------------------------------------------------------------------
int32_t CoreView::msgqCreate(const std::string& name, uint32_t* knlHandle, uint32_t* queueId)
{
    return k_->messageQ.create(procId_, name, knlHandle, queueId);
}

int32_t CoreView::msgqDelete(uint32_t knlHandle) { return k_->messageQ.remove(knlHandle, &procId_); }
int32_t CoreView::msgqOpen(const std::string& name, uint32_t* queueId) { return k_->messageQ.find(name, queueId); }
int32_t CoreView::msgqUnblock(uint32_t knlHandle) { return k_->messageQ.unblock(knlHandle); }
int32_t CoreView::msgqRegisterHeap(uint32_t heapKnlHandle, uint16_t heapId) { return k_->messageQ.registerHeap(heapKnlHandle, heapId); }

void* CoreView::msgAlloc(uint16_t heapId, uint32_t size)
{
    const uint32_t sp = k_->messageQ.alloc(procId_, heapId, size);
    return sp == kInvalidSRPtr ? nullptr : ptr(sp);
}

// A pointer that srptr cannot convert reaches free as kInvalidSRPtr, and the caller gets the
// status of free; msgPut turns such a pointer away itself.
int32_t CoreView::msgFree(void* msg) { return k_->messageQ.free(srptr(msg)); }

int32_t CoreView::msgPut(uint32_t queueId, void* msg)
{
    const uint32_t sp = srptr(msg);
    return sp == kInvalidSRPtr ? kEInvalidArg : k_->messageQ.put(queueId, sp);
}

int32_t CoreView::msgGet(uint32_t knlHandle, void** msg, uint32_t timeoutMs)
{
    uint32_t sp;
    *msg = nullptr;
    const int32_t st = k_->messageQ.get(knlHandle, timeoutMs, &sp);
    // sp is converted only on kSOk; on any other status msg stays null.
    if (st == kSOk)
        *msg = ptr(sp);
    return st;
}

// ---- ListMP ------------------------------------------------------------------------------------
int32_t CoreView::listCreate(const std::string& name, uint16_t regionId, uint32_t gateKnlHandle, uint32_t* knlHandle)
{
    return k_->lists.create(name, kInvalidSRPtr, regionId, gateKnlHandle, knlHandle);
}

int32_t CoreView::listOpen(const std::string& name, uint32_t* knlHandle) { return k_->lists.openByName(name, knlHandle); }
int32_t CoreView::listClose(uint32_t knlHandle) { return k_->lists.closeList(knlHandle); }
int32_t CoreView::listDelete(uint32_t knlHandle) { return k_->lists.remove(knlHandle); }

int32_t CoreView::listPutTail(uint32_t knlHandle, void* elem)
{
    const uint32_t sp = srptr(elem);
    if (sp == kInvalidSRPtr)
        return kEInvalidArg;
    return k_->lists.op(knlHandle, [sp](ListMPState& l) {
        // An element may be in the list once: with A and B queued, a second put of A returns
        // kEInvalidArg and leaves the order as it was. The search is linear, so a put costs more
        // as the list grows.
        if (std::find(l.elems.begin(), l.elems.end(), sp) != l.elems.end())
            return kEInvalidArg;
        l.elems.push_back(sp);
        return kSOk;
    });
}

void* CoreView::listGetHead(uint32_t knlHandle)
{
    uint32_t sp = kInvalidSRPtr;
    // An empty list also returns kSOk, so sp tells the outcome: it stays kInvalidSRPtr when
    // nothing was taken, also if the lambda did not run.
    k_->lists.op(knlHandle, [&sp](ListMPState& l) {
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
    // Starts true, so a list that op does not reach counts as empty.
    bool empty = true;
    k_->lists.op(knlHandle, [&empty](ListMPState& l) {
        empty = l.elems.empty();
        return kSOk;
    });
    return empty;
}

// ---- RingIO ---------------------------------------------------------------------------------------
int32_t CoreView::ringOpen(const std::string& name, uint32_t openMode, uint32_t* knlHandle)
{
    // No address is passed below, so the name is all that identifies the ring.
    if (name.empty())
        return kEInvalidArg;
    uint32_t cnm, gate;
    return k_->rings.open(name, kInvalidSRPtr, openMode, knlHandle, &cnm, &gate);
}

int32_t CoreView::ringClose(uint32_t knlHandle) { return k_->rings.close(knlHandle); }

int32_t CoreView::ringAcquire(uint32_t knlHandle, void** buf, uint32_t* size)
{
    uint32_t pa = 0;
    // The two short statuses come with a buffer as well, so a caller that accepts kSOk alone would
    // overlook what it has acquired and must still release or cancel.
    const int32_t st = k_->rings.acquire(knlHandle, size, &pa);
    *buf = st == kSOk || st == kRingIOShortWrap || st == kRingIOShortData ? phys(pa) : nullptr;
    return st;
}

int32_t CoreView::ringRelease(uint32_t knlHandle, uint32_t size) { return k_->rings.release(procId_, knlHandle, size); }
int32_t CoreView::ringCancel(uint32_t knlHandle) { return k_->rings.cancel(knlHandle); }

// ---- FrameQ --------------------------------------------------------------------------------------
int32_t CoreView::frameQOpen(const std::string& name, uint32_t openMode, uint32_t* knlHandle)
{
    if (name.empty())
        return kEInvalidArg;
    return k_->frameQs.open(name, kInvalidSRPtr, openMode, knlHandle);
}

int32_t CoreView::frameQClose(uint32_t knlHandle)
{
    FreedPools freed;
    const int32_t st = k_->frameQs.close(knlHandle, &freed);
    // close only collects what was freed; the notification follows once it has returned. It runs
    // whatever the status, which stays that of close.
    k_->bufMgrs.notifyFreed(procId_, freed);
    return st;
}

FrameHeaderWire* CoreView::frameAlloc(uint32_t frameQHandle)
{
    uint32_t pa = 0;
    if (k_->frameQs.allocFrame(frameQHandle, &pa) != kSOk)
        return nullptr;
    return static_cast<FrameHeaderWire*>(phys(pa));
}

int32_t CoreView::framePut(uint32_t frameQHandle, FrameHeaderWire* frame, uint32_t filledQueueId)
{
    uint32_t pa;
    // The frame must lie in this core's mapping, as put takes it by physical address. put works on
    // arrays, so the addresses of two single values go in with a count of 1.
    if (!frame || !toPhys(frame, &pa))
        return kEInvalidArg;
    return k_->frameQs.put(procId_, frameQHandle, &pa, &filledQueueId, 1);
}

FrameHeaderWire* CoreView::frameGet(uint32_t frameQHandle, uint32_t filledQueueId)
{
    uint32_t pa = 0;
    // Any status other than kSOk becomes null, so the caller cannot see why no frame came.
    if (k_->frameQs.get(frameQHandle, filledQueueId, &pa) != kSOk)
        return nullptr;
    return static_cast<FrameHeaderWire*>(phys(pa));
}

int32_t CoreView::frameFree(FrameHeaderWire* frame)
{
    uint32_t pa;
    if (!frame || !toPhys(frame, &pa))
        return kEInvalidArg;
    FreedPools freed;
    const int32_t st = k_->bufMgrs.release(pa, &freed);
    // As in frameQClose, notification comes after the release, and the status returned is that of
    // release alone.
    k_->bufMgrs.notifyFreed(procId_, freed);
    return st;
}

}  // namespace coreipc
