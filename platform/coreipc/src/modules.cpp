// Command handlers of the CoreIpc driver stand-in, one group per module.
#include "coreipc/addr.h"
#include "state.h"

#include <algorithm>
#include <cstring>

namespace coreipc {

// Serves driver commands against in-memory state: heaps with their free lists, gates, name tables,
// shared-region entries and notify queues. buildTable fills the command table with lambdas that
// read the caller's record, resolve the user addresses in it, work on the state and write results
// back into the same record. Methods ending in Locked, and also nsTableByName and releaseHeld,
// expect the state mutex mu to be held; gate, coreSend, notifyRead and release take it themselves,
// so calling them under mu would deadlock. An event passes from coreSend to the packet queue of a
// process, where notifyRead fetches it, or to the queue of a core. Events for a disabled line or
// event id wait in held until releaseHeld passes them on.
void postFile(CoreIpcFile* f);
void takeFile(CoreIpcFile* f);

namespace {

// Used as both size and alignment when a gate's record comes from a region heap, so such a record
// starts on a 128-byte physical boundary.
constexpr uint32_t kGateRecordSize = 128;
// Smallest alignment and the size granule of variable-size heaps: a request for 13 bytes takes 16.
// It is also the default block alignment of fixed-block heaps.
constexpr uint32_t kHeapMinAlign = 8;
constexpr uint32_t kNotifyShMemSize = 0x1000;

// A power of two has one bit set, so clearing the lowest set bit leaves 0: 8 & 7 is 0, while 12 &
// 11 is 8. Zero has to be ruled out first, as the bit test alone would accept it.
bool pow2(uint32_t v) { return v && !(v & (v - 1)); }

}  // namespace

// ---- heaps and gates shared by the handlers and CoreView ---------------------
uint32_t KernelState::regionHeapLocked(uint16_t regionId)
{
    // A region's heap is made on first request and its handle stored in the region, so later calls
    // return the same handle. The result is 0 when the id is out of range, the entry is not valid
    // or not marked createHeap, or no unreserved memory is left.
    if (regionId >= regions.size())
        return 0;
    SharedRegionRegion& r = regions[regionId];
    if (!r.entry.isValid || !r.entry.createHeap)
        return 0;
    if (r.heap)
        return r.heap;
    // Reserved memory lies at the start of the region and the heap gets the rest: with len 0x10000
    // and reservedSize 0x400 it starts at base + 0x400 and holds 0xFC00 bytes. The test also keeps
    // the subtraction below from wrapping.
    if (r.reservedSize >= r.entry.len)
        return 0;
    Heap h;
    h.name = "";
    h.regionId = regionId;
    h.phys = r.entry.base + r.reservedSize;
    h.size = r.entry.len - r.reservedSize;
    h.srptr = srptrOf(h.phys);
    // Free and used blocks are keyed by their offset from h.phys, with the length as value. A new
    // heap is one free block that covers it all.
    h.freeBlocks[0] = h.size;
    h.opens = 1;
    const uint32_t handle = newHandle();
    heaps[handle] = std::move(h);
    // Once this is set, the region takes no more reservations and kNrDelete refuses the handle,
    // because the heap's start was fixed from reservedSize above.
    r.heap = handle;
    return handle;
}

// Takes a block from a heap and returns its shared-region pointer, or kInvalidSRPtr for an unknown
// handle, size 0, a bad alignment or lack of room. Fixed heaps hand out whole blocks; the others
// search first-fit and split. The caller holds mu.
uint32_t KernelState::heapAllocLocked(uint32_t handle, uint32_t size, uint32_t align)
{
    auto it = heaps.find(handle);
    if (it == heaps.end() || size == 0)
        return kInvalidSRPtr;
    Heap& h = it->second;
    if (h.fixed) {
        // A request smaller than the block still uses up a whole one; a larger request fails,
        // since blocks are not joined.
        if (size > h.blockSize || h.freeBlocks.empty())
            return kInvalidSRPtr;
        // The alignment is tested on the physical address of the lowest free block, the one about
        // to be handed out. An align of 0 skips the test and so avoids a division by zero.
        if (align && ((h.phys + h.freeBlocks.begin()->first) % align) != 0)
            return kInvalidSRPtr;
        auto b = h.freeBlocks.begin();
        const uint32_t off = b->first;
        // The full block size is recorded, not the requested one, so that heapFreeLocked puts back
        // a block of the original length.
        h.usedBlocks[off] = h.blockSize;
        h.freeBlocks.erase(b);
        return srptrOf(h.phys + off);
    }
    if (align == 0)
        align = kHeapMinAlign;
    if (!pow2(align))
        return kInvalidSRPtr;
    // Sizes are rounded to multiples of 8, so starts must be on at least that boundary too; a
    // requested alignment of 4 becomes 8.
    align = std::max(align, kHeapMinAlign);
    // alignUp adds 7 before it divides. Without this limit a size near 2^32 would wrap to a tiny
    // one and the request would appear to fit.
    if (size > 0xFFFFFFFFu - kHeapMinAlign)
        return kInvalidSRPtr;
    size = alignUp(size, kHeapMinAlign);
    // First fit in offset order: the lowest free block that holds the request together with its
    // alignment padding wins, even if a later one would fit more tightly.
    for (auto b = h.freeBlocks.begin(); b != h.freeBlocks.end(); ++b) {
        const uint64_t blockPhys = uint64_t(h.phys) + b->first;
        // The physical address is aligned, not the offset, as the heap itself may start anywhere.
        // For a block at 0x1010 and align 128, start is 0x1080 and pad 0x70. The 64-bit arithmetic
        // keeps the rounding from wrapping near the top of the address space.
        const uint64_t start = (blockPhys + align - 1) / align * align;
        const uint64_t pad = start - blockPhys;
        if (pad + size > b->second)
            continue;
        // Both values are copied before the erase, which invalidates b. The loop never advances b
        // after that because this path returns.
        const uint32_t off = b->first, len = b->second;
        h.freeBlocks.erase(b);
        // The padding in front stays a free block of its own. In a block of 0x200 at offset 0 with
        // pad 0x70 and size 0x80, offset 0 keeps 0x70 free, offset 0x70 is used, and 0x110 bytes
        // from offset 0xF0 go back to the free list.
        if (pad)
            h.freeBlocks[off] = static_cast<uint32_t>(pad);
        const uint32_t useOff = off + static_cast<uint32_t>(pad);
        if (pad + size < len)
            h.freeBlocks[useOff + size] = static_cast<uint32_t>(len - pad - size);
        h.usedBlocks[useOff] = size;
        return srptrOf(h.phys + useOff);
    }
    return kInvalidSRPtr;
}

// Gives a block back by its shared-region pointer, which must be the exact start of a used block;
// a pointer into the middle of one is refused. In variable-size heaps the block is merged with
// free neighbours, so adjacent free blocks do not pile up as fragments. The caller holds mu.
int32_t KernelState::heapFreeLocked(uint32_t handle, uint32_t srptr)
{
    auto it = heaps.find(handle);
    uint32_t phys;
    if (it == heaps.end() || !physOf(srptr, &phys))
        return kEInvalidArg;
    Heap& h = it->second;
    if (phys < h.phys || phys >= h.phys + h.size)
        return kEInvalidArg;
    uint32_t off = phys - h.phys;
    auto u = h.usedBlocks.find(off);
    if (u == h.usedBlocks.end())
        return kEInvalidArg;  // not a block of this heap, or freed already
    uint32_t size = u->second;
    h.usedBlocks.erase(u);
    // Fixed blocks are never merged: each free entry has to remain one block of blockSize, since
    // the allocator hands out an entry as it is.
    if (h.fixed) {
        h.freeBlocks[off] = size;
        return kSOk;
    }
    // The freed offset is not itself in the free list, so lower_bound finds the first free block
    // behind it. It is a neighbour only if it begins exactly where this block ends.
    auto next = h.freeBlocks.lower_bound(off);
    if (next != h.freeBlocks.end() && next->first == off + size) {
        size += next->second;
        // erase returns the following entry, so the step back below still lands on the free block
        // in front of the freed one.
        next = h.freeBlocks.erase(next);
    }
    if (next != h.freeBlocks.begin()) {
        auto prev = std::prev(next);
        // Joins with the block in front. With 0..0x40 and 0x80..0x100 free, freeing 0x40..0x80
        // first grows size to 0xC0 through the right neighbour, then off becomes 0 and size 0x100,
        // which leaves a single entry.
        if (prev->first + prev->second == off) {
            off = prev->first;
            size += prev->second;
            h.freeBlocks.erase(prev);
        }
    }
    h.freeBlocks[off] = size;
    return kSOk;
}

// Works the totals out from the free list on each call; no running count is kept that allocation
// and freeing would have to maintain. A full heap reports 0 for both free figures. The caller
// holds mu.
int32_t KernelState::heapStatsLocked(uint32_t handle, MemoryStatsWire* st)
{
    auto it = heaps.find(handle);
    if (it == heaps.end())
        return kEInvalidArg;
    const Heap& h = it->second;
    st->totalSize = h.size;
    st->totalFreeSize = 0;
    st->largestFreeSize = 0;
    for (const auto& [off, len] : h.freeBlocks) {
        (void)off;
        st->totalFreeSize += len;
        st->largestFreeSize = std::max(st->largestFreeSize, len);
    }
    return kSOk;
}

// Looks the gate up under mu and returns a shared owner. The caller can then block on the gate
// without holding mu, and the Gate object outlives a kNrDelete that happens meanwhile.
std::shared_ptr<Gate> KernelState::gate(uint32_t h)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = gates.find(h);
    return it == gates.end() ? nullptr : it->second;
}

// Enters the gate, waiting while another thread holds it. The key is the nesting depth reached: a
// first entry gives 1, a second by the same thread gives 2. Only the gate's own mutex is used, so
// a waiting thread does not stop other commands, including the kGateLeave it waits for.
int32_t KernelState::gateEnter(const std::shared_ptr<Gate>& g, uint32_t* key)
{
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> l(g->m);
    // The owner may enter again without waiting; going on to the wait below would block it on
    // itself. owner is only compared when depth is not 0.
    if (g->depth && g->owner == me) {
        *key = ++g->depth;
        return kSOk;
    }
    g->cv.wait(l, [&] { return g->depth == 0; });
    g->owner = me;
    g->depth = 1;
    *key = 1;
    return kSOk;
}

// Undoes the latest entry. The key must equal the current depth, so nested entries are left in
// reverse order: after keys 1 and 2, leaving with 1 first fails with kEFail and leaves the depth
// at 2.
int32_t KernelState::gateLeave(const std::shared_ptr<Gate>& g, uint32_t key)
{
    std::unique_lock<std::mutex> l(g->m);
    if (g->depth == 0 || g->owner != std::this_thread::get_id() || key != g->depth)
        return kEFail;  // not held by this thread, or left out of order
    // Only the outermost leave frees the gate and wakes a waiter. One is enough, as just one
    // thread can enter at a time and it wakes the next when it leaves.
    if (--g->depth == 0) {
        g->owner = std::thread::id();
        l.unlock();
        g->cv.notify_one();
    }
    return kSOk;
}

// Returns the handle of the table with that name, or 0 for none, which the callers use as a truth
// value. They hold mu around the call and the use of the handle.
uint32_t KernelState::nsTableByName(const std::string& name)
{
    for (auto& [h, t] : tables)
        if (t.name == name)
            return h;
    return 0;
}

// Appends a copy of the value under a new entry id; *entry is written on success only. The caller
// holds mu and has checked that v is not null.
int32_t KernelState::nsAddLocked(uint32_t table, const std::string& name, const void* v, uint32_t len, uint32_t* entry)
{
    auto it = tables.find(table);
    if (it == tables.end())
        return kEInvalidArg;
    NsTable& t = it->second;
    // The name limit counts the terminator: with maxNameLen 64 a name of 63 characters fits and
    // one of 64 does not. Empty names and empty values are refused.
    if (name.empty() || name.size() + 1 > t.params.maxNameLen || len == 0 || len > t.params.maxValueLen)
        return kEInvalidArg;
    // With checkExisting off, a name can occur several times. Lookups by name then find the oldest
    // entry, because new ones go to the end.
    if (t.params.checkExisting)
        for (const auto& e : t.entries)
            if (e.name == name)
                return kEFail;
    if (t.entries.size() >= t.params.maxRuntimeEntries)
        return kEMemory;
    NsTable::Entry e;
    e.id = nextEntry++;
    e.name = name;
    e.value.assign(static_cast<const uint8_t*>(v), static_cast<const uint8_t*>(v) + len);
    t.entries.push_back(std::move(e));
    *entry = t.entries.back().id;
    return kSOk;
}

// ---- Notify delivery ---------------------------------------------------------
void KernelState::deliverHostLocked(const NotifyReg& r, const NotifyEventPacket& p)
{
    // A process without a queue has not attached or is gone already, so its packet is dropped
    // without an error.
    auto q = pidQueues.find(r.pid);
    if (q == pidQueues.end())
        return;
    q->second.packets.push_back(p);
    // The file is told as well as the condition variable: notifyRead may be blocked on notifyCv,
    // or a reader may be waiting for the file's queued event instead.
    if (q->second.file)
        postFile(q->second.file);
    notifyCv.notify_all();
}

// Delivers the held events whose line and event are both enabled now and keeps the rest. Going
// from front to back preserves the order in which they were sent. The caller holds mu, after it
// has changed lineDisabled or eventDisabled.
void KernelState::releaseHeld()
{
    for (auto it = held.begin(); it != held.end();) {
        const NotifyReg& r = it->first;
        const bool blocked = lineDisabled.count({r.procId, r.lineId}) ||
                             eventDisabled.count({r.procId, r.lineId, r.eventId & 0xFFFF});
        if (blocked) {
            ++it;
            continue;
        }
        // r refers into the element, so delivery has to come before the erase, which also supplies
        // the next position.
        deliverHostLocked(it->first, it->second);
        it = held.erase(it);
    }
}

// Raises an event from src on dst. Towards the host it makes one packet per matching registration;
// towards another core it queues one CoreEvent. It takes mu itself, and waitClear has an effect
// only in the core case.
int32_t KernelState::coreSend(uint16_t src, uint16_t dst, uint16_t line, uint32_t eventId, uint32_t payload, bool waitClear)
{
    std::unique_lock<std::mutex> l(mu);
    // Only the low 16 bits of eventId are held against the event limit. The full 32-bit value is
    // what must match a registration below.
    if (dst >= mpCfg.numProcessors || line >= 4 || (eventId & 0xFFFF) >= opt.notifyNumEvents)
        return kEInvalidArg;
    if (dst == opt.hostProcId) {
        NotifyEventPacket p{};
        p.procId = src;
        p.lineId = line;
        p.eventId = eventId;
        p.payload = payload;
        bool any = false;
        // Registrations name the sender in procId, so an event from core 1 reaches only those made
        // for processor 1. Each receiver gets its own copy of the packet with its pid, callback
        // and argument filled in.
        for (const auto& r : notifyRegs) {
            if (r.procId != src || r.lineId != line || r.eventId != eventId)
                continue;
            any = true;
            NotifyEventPacket q = p;
            q.pid = r.pid;
            q.fnNotifyCbck = r.fn;
            q.cbckArg = r.arg;
            // The presence of a key means disabled, whatever the count stored with it. Held
            // packets keep a copy of the registration, which releaseHeld needs to test them again.
            if (lineDisabled.count({src, line}) || eventDisabled.count({src, line, eventId & 0xFFFF}))
                held.emplace_back(r, q);
            else
                deliverHostLocked(r, q);
        }
        // An event that was merely held counts as sent; kENotFound is returned only if nobody
        // registered for it.
        return any ? kSOk : kENotFound;
    }
    CoreQueue& cq = coreQueues[dst];
    const auto key = std::make_tuple(src, line, eventId);
    if (!cq.regs.count(key))
        return kSOk;  // raised on the core, nobody listens there
    // Tells whether an earlier event with the same source, line and id is still in the core's
    // queue.
    auto pending = [&] {
        return std::any_of(cq.events.begin(), cq.events.end(), [&](const CoreEvent& e) {
            return e.srcProcId == src && e.lineId == line && e.eventId == eventId;
        });
    };
    // The wait gives up mu while it sleeps, so the core side can take events off the queue. If the
    // earlier one is still there after waitClearTimeout, the new event is not queued at all.
    if (waitClear && !notifyCv.wait_for(l, opt.waitClearTimeout, [&] { return !pending(); }))
        return kETimeout;
    cq.events.push_back(CoreEvent{src, line, eventId, payload});
    notifyCv.notify_all();
    return kSOk;
}

// Blocks until the process named in the buffer has a packet, then returns exactly one. The buffer
// works both ways: on entry its pid field selects the queue, on return it holds the packet.
ssize_t KernelState::notifyRead(CoreIpcFile* f, void* buf, size_t count)
{
    if (count != sizeof(NotifyEventPacket) || !buf)
        return -EINVAL;
    NotifyEventPacket in;
    std::memcpy(&in, buf, sizeof in);
    std::unique_lock<std::mutex> l(mu);
    auto q = pidQueues.find(in.pid);
    if (q == pidQueues.end())
        return -EINVAL;
    // The queue is looked up again at each check because mu is free during the wait and release
    // may erase the entry, which would leave the old iterator dangling.
    notifyCv.wait(l, [&] {
        q = pidQueues.find(in.pid);
        return q == pidQueues.end() || !q->second.packets.empty();
    });
    // The queue vanished while this reader slept, so there is no packet to take. An exit packet is
    // made up here, so that the reader sees the same end as after a regular detach.
    if (q == pidQueues.end()) {
        NotifyEventPacket exitPacket{};
        exitPacket.pid = in.pid;
        exitPacket.isExit = 1;
        std::memcpy(buf, &exitPacket, sizeof exitPacket);
        return sizeof exitPacket;
    }
    NotifyEventPacket p = q->second.packets.front();
    q->second.packets.pop_front();
    const bool isExit = p.isExit;
    // The exit packet is the last one of a detached process, and reading it removes the queue.
    // isExit was copied into p beforehand, and p is also what goes to the caller.
    if (isExit)
        pidQueues.erase(q);
    l.unlock();
    takeFile(f);
    std::memcpy(buf, &p, sizeof p);
    return sizeof p;
}

// Cleans up when a file is let go; only the Notify module ties state to a file.
void KernelState::release(Module m, CoreIpcFile* f)
{
    if (m != Module::Notify)
        return;
    // The process let go of the device: forget what it attached through it.
    std::lock_guard<std::mutex> g(mu);
    for (auto it = pidQueues.begin(); it != pidQueues.end();) {
        if (it->second.file != f) {
            ++it;
            continue;
        }
        const uint32_t pid = it->first;
        // The registrations go together with the queue; left behind, they would make coreSend
        // report success for events that deliverHostLocked then drops.
        notifyRegs.erase(std::remove_if(notifyRegs.begin(), notifyRegs.end(), [&](const NotifyReg& r) { return r.pid == pid; }),
                         notifyRegs.end());
        it = pidQueues.erase(it);
    }
    // Readers blocked in notifyRead wake up, find their queue gone and return an exit packet
    // instead of sleeping on.
    notifyCv.notify_all();
}

// ---- the command table ---------------------------------------------------------
void KernelState::buildTable()
{
    // MultiProc ------------------------------------------------------------------
    add(Module::MultiProc, kCmdMultiProcSetup, false, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<MultiProcCmd*>(a);
        auto* cfg = user<MultiProcConfig>(c->arg);
        std::lock_guard<std::mutex> g(k.mu);
        // A configuration is optional. If one is given, its processor count has to agree with the
        // count in use; nothing is taken over from it.
        if (cfg && cfg->numProcessors != k.mpCfg.numProcessors)
            return kEInvalidArg;
        return kSOk;
    });
    add(Module::MultiProc, kCmdMultiProcDestroy, false, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    add(Module::MultiProc, kCmdMultiProcGetConfig, false, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* cfg = user<MultiProcConfig>(static_cast<MultiProcCmd*>(a)->arg);
        if (!cfg)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        *cfg = k.mpCfg;
        return kSOk;
    });
    add(Module::MultiProc, kCmdMultiProcSetLocalId, false, [](KernelState& k, CoreIpcFile*, void* a) {
        const uint16_t id = static_cast<uint16_t>(static_cast<MultiProcCmd*>(a)->arg & 0xFFFF);
        std::lock_guard<std::mutex> g(k.mu);
        // Ids run from 0 to numProcessors - 1; with 4 processors 3 is accepted and 4 refused.
        if (id >= k.mpCfg.numProcessors)
            return kEInvalidArg;
        k.mpCfg.id = id;
        return kSOk;
    });

    // NameServer -------------------------------------------------------------------
    auto ns = [this](uint32_t nr, Handler h) { add(Module::NameServer, nsCmd(nr), false, std::move(h)); };
    ns(kNsSetup, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    ns(kNsDestroy, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    ns(kNsGetConfig, [](KernelState&, CoreIpcFile*, void* a) {
        auto* cfg = user<NameServerConfigWire>(static_cast<NameServerCmd*>(a)->args[0]);
        if (!cfg)
            return kEInvalidArg;
        cfg->reserved = 0;
        return kSOk;
    });
    ns(kNsParamsInit, [](KernelState&, CoreIpcFile*, void* a) {
        auto* p = user<NameServerParamsWire>(static_cast<NameServerCmd*>(a)->args[0]);
        if (!p)
            return kEInvalidArg;
        *p = NameServerParamsWire{64, 0, 1, 32, 32};
        return kSOk;
    });
    ns(kNsCreate, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NameServerCmd*>(a);
        std::string name;
        auto* p = user<NameServerParamsWire>(c->args[3]);
        if (!userString(c->args[1], c->args[2], &name) || !p)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        // Creating a table whose name exists opens that table instead: the count goes up, the
        // existing handle is returned and the new parameters are ignored, though their address
        // must still be valid.
        if (uint32_t h = k.nsTableByName(name)) {
            ++k.tables[h].opens;
            c->args[0] = h;
            return kSOk;
        }
        NsTable t;
        t.name = name;
        t.params = *p;
        // With a limit of 0, nsAddLocked could accept no entry at all, so such a table is refused
        // at creation.
        if (t.params.maxNameLen == 0 || t.params.maxValueLen == 0)
            return kEInvalidArg;
        t.opens = 1;
        const uint32_t h = k.newHandle();
        k.tables[h] = std::move(t);
        c->args[0] = h;
        return kSOk;
    });
    ns(kNsDelete, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        // Deletes the table with its entries whatever its open count is; a handle still held
        // elsewhere then gets kEInvalidArg.
        return k.tables.erase(static_cast<NameServerCmd*>(a)->args[0]) ? kSOk : kEInvalidArg;
    });
    auto nsOpen = [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NameServerCmd*>(a);
        std::string name;
        if (!userString(c->args[1], c->args[2], &name))
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        const uint32_t h = k.nsTableByName(name);
        if (!h)
            return kENotFound;
        ++k.tables[h].opens;
        c->args[0] = h;
        return kSOk;
    };
    ns(kNsOpen, nsOpen);
    ns(kNsGetHandle, nsOpen);
    ns(kNsClose, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.tables.find(static_cast<NameServerCmd*>(a)->args[0]);
        if (it == k.tables.end())
            return kEInvalidArg;
        // The count stops at 0 and the table stays, even without any opens, until kNsDelete.
        if (it->second.opens)
            --it->second.opens;
        return kSOk;
    });
    ns(kNsAdd, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NameServerCmd*>(a);
        std::string name;
        const void* v = fromU32(c->args[3]);
        if (!userString(c->args[1], c->args[2], &name) || !v)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        uint32_t entry = 0;
        const int32_t st = k.nsAddLocked(c->args[0], name, v, c->args[4], &entry);
        // Written on failure too, where it is 0, so the record never keeps a stale entry id.
        c->args[5] = entry;
        return st;
    });
    auto nsGet = [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NameServerCmd*>(a);
        std::string name;
        void* v = fromU32(c->args[3]);
        if (!userString(c->args[1], c->args[2], &name) || !v)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.tables.find(c->args[0]);
        if (it == k.tables.end())
            return kEInvalidArg;
        for (const auto& e : it->second.entries) {
            if (e.name != name)
                continue;
            // args[4] is the buffer's capacity on entry and the value's real size on return. When
            // the value does not fit, nothing is copied and args[4] stays as it was.
            if (e.value.size() > c->args[4])
                return kEInvalidArg;  // the caller's buffer is too small
            std::memcpy(v, e.value.data(), e.value.size());
            c->args[4] = static_cast<uint32_t>(e.value.size());
            return kSOk;
        }
        return kENotFound;
    };
    ns(kNsGet, nsGet);
    ns(kNsGetLocal, nsGet);
    ns(kNsMatch, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NameServerCmd*>(a);
        std::string name;
        if (!userString(c->args[1], c->args[2], &name))
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.tables.find(c->args[0]);
        if (it == k.tables.end())
            return kEInvalidArg;
        // Finds the longest entry name that is a prefix of the given name. With entries "ab" and
        // "abcd", the name "abcde" yields the value of "abcd" and a length of 4 in args[4].
        size_t best = 0;
        for (const auto& e : it->second.entries) {
            // The strict comparison keeps the first of several equally long matches. Values under
            // 4 bytes are passed over, as a whole 32-bit word is copied into the record.
            if (e.name.size() > best && name.compare(0, e.name.size(), e.name) == 0 && e.value.size() >= 4) {
                best = e.name.size();
                std::memcpy(&c->args[3], e.value.data(), 4);
            }
        }
        c->args[4] = static_cast<uint32_t>(best);
        return best ? kSOk : kENotFound;
    });
    ns(kNsRemove, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NameServerCmd*>(a);
        std::string name;
        if (!userString(c->args[1], c->args[2], &name))
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.tables.find(c->args[0]);
        if (it == k.tables.end())
            return kEInvalidArg;
        auto& es = it->second.entries;
        // Removes one entry, the oldest of that name; a duplicate further back then becomes the
        // one that lookups find.
        auto e = std::find_if(es.begin(), es.end(), [&](const NsTable::Entry& x) { return x.name == name; });
        if (e == es.end())
            return kENotFound;
        es.erase(e);
        return kSOk;
    });
    ns(kNsRemoveEntry, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NameServerCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.tables.find(c->args[0]);
        if (it == k.tables.end())
            return kEInvalidArg;
        auto& es = it->second.entries;
        auto e = std::find_if(es.begin(), es.end(), [&](const NsTable::Entry& x) { return x.id == c->args[1]; });
        if (e == es.end())
            return kENotFound;
        es.erase(e);
        return kSOk;
    });
    ns(kNsIsRegistered, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NameServerCmd*>(a);
        const uint16_t proc = static_cast<uint16_t>(c->args[0] & 0xFFFF);
        const uint32_t flag = proc < k.mpCfg.numProcessors ? 1 : 0;
        // One word carries both answers, the processor id in the low half and the flag above it:
        // id 2 of 4 processors gives 0x00010002, id 5 gives 0x00000005.
        c->args[0] = proc | (flag << 16);
        return kSOk;
    });

    // SharedRegion ---------------------------------------------------------------------
    auto sr = [this](uint32_t nr, Handler h) { add(Module::SharedRegion, srCmd(nr), false, std::move(h)); };
    sr(kSrGetConfig, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* cfg = user<SharedRegionConfigWire>(static_cast<SharedRegionCmd*>(a)->args[0]);
        if (!cfg)
            return kEInvalidArg;
        *cfg = SharedRegionConfigWire{k.opt.cacheLineSize, k.opt.numRegionEntries, 1};
        return kSOk;
    });
    auto fillTable = [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<SharedRegionCmd*>(a);
        auto* table = user<SharedRegionRegion>(c->args[0]);
        if (!table)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        // Writes as many entries as there are regions, so the caller's table must have room for
        // all of them. The handler gets only the start address and cannot check the length.
        for (size_t i = 0; i < k.regions.size(); ++i)
            table[i] = k.regions[i];
        return kSOk;
    };
    sr(kSrSetup, [fillTable](KernelState& k, CoreIpcFile* f, void* a) {
        auto* c = static_cast<SharedRegionCmd*>(a);
        auto* cfg = user<SharedRegionConfigWire>(c->args[1]);
        // Compared before the table is filled, since fillTable would write past the end of a
        // shorter one. Without a configuration the check is skipped.
        if (cfg && cfg->numEntries != k.opt.numRegionEntries)
            return kEInvalidArg;  // the table the caller allocated has another size
        return fillTable(k, f, a);
    });
    sr(kSrGetRegionInfo, fillTable);
    sr(kSrDestroy, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    sr(kSrStart, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    sr(kSrStop, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    sr(kSrAttach, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    sr(kSrDetach, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    sr(kSrGetHeap, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<SharedRegionCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        const uint32_t h = k.regionHeapLocked(static_cast<uint16_t>(c->args[0] & 0xFFFF));
        c->args[1] = h;
        return h ? kSOk : kEFail;
    });
    sr(kSrClearEntry, [](KernelState& k, CoreIpcFile*, void* a) {
        const uint16_t id = static_cast<uint16_t>(static_cast<SharedRegionCmd*>(a)->args[0] & 0xFFFF);
        std::lock_guard<std::mutex> g(k.mu);
        // Region 0 cannot be cleared through this command, whereas kSrSetEntry puts no such bar on
        // id 0.
        if (id == 0 || id >= k.regions.size())
            return kEInvalidArg;
        auto& r = k.regions[id];
        // The region's heap goes with it; otherwise the heap would live on with a handle that no
        // region refers to.
        if (r.heap)
            k.heaps.erase(r.heap);
        // Zeroing also clears isValid, which is what lets kSrSetEntry fill this id again, as well
        // as the heap handle and reservedSize. The fields whose empty value is not 0 are set
        // afterwards.
        std::memset(&r, 0, sizeof r);
        r.entry.ownerProcId = kInvalidProcId;
        r.entry.cacheEnable = 1;
        r.entry.cacheLineSize = k.opt.cacheLineSize;
        return kSOk;
    });
    sr(kSrSetEntry, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<SharedRegionCmd*>(a);
        const uint16_t id = static_cast<uint16_t>(c->args[0] & 0xFFFF);
        SharedRegionEntryWire e;
        // The entry lies inside the record itself from word 1 on, not behind a user address.
        std::memcpy(&e, &c->args[1], sizeof e);
        std::lock_guard<std::mutex> g(k.mu);
        // A valid entry is never overwritten; it has to be cleared first.
        if (id >= k.regions.size() || k.regions[id].entry.isValid)
            return kEInvalidArg;
        // The sum is taken in 64 bits: base 0xF0000000 with len 0x20000000 would wrap to
        // 0x10000000 in 32 bits and pass as inside the memory.
        if (e.isValid && (e.base < k.memBase || uint64_t(e.base) + e.len > k.memEnd))
            return kEInvalidArg;  // outside the chip's memory
        k.regions[id].entry = e;
        k.regions[id].entry.name = 0;  // the caller's text is not kept
        k.regions[id].reservedSize = 0;
        k.regions[id].heap = 0;
        return kSOk;
    });
    sr(kSrReserveMemory, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<SharedRegionCmd*>(a);
        const uint16_t id = static_cast<uint16_t>(c->args[0] & 0xFFFF);
        std::lock_guard<std::mutex> g(k.mu);
        if (id >= k.regions.size() || !k.regions[id].entry.isValid)
            return kEInvalidArg;
        auto& r = k.regions[id];
        if (r.heap)
            return kEInvalidState;  // the heap already owns the region
        const uint32_t align = std::max<uint32_t>(4, r.entry.cacheLineSize);
        // Each reservation is rounded up to the cache line, with 4 as the least unit. With
        // 128-byte lines, reserving 100 and then 200 bytes moves reservedSize to 128 and then to
        // 384.
        const uint64_t next = uint64_t(r.reservedSize) + alignUp(c->args[1], align);
        if (next > r.entry.len)
            return kEInvalidArg;
        r.reservedSize = static_cast<uint32_t>(next);
        return kSOk;
    });
    sr(kSrClearReservedMemory, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });

    // Notify ------------------------------------------------------------------------------
    auto nt = [this](uint32_t cmd, Handler h) { add(Module::Notify, cmd, true, std::move(h)); };
    // Validates processor, line and event for the Notify handlers and returns 0 for a good
    // combination, which is why callers return any non-zero status at once. The upper half of
    // eventId is not looked at.
    auto checkEvent = [](KernelState& k, uint16_t proc, uint16_t line, uint32_t eventId) {
        if (proc >= k.mpCfg.numProcessors || line >= 4)  // the host's own id loops back
            return kEInvalidArg;
        if ((eventId & 0xFFFF) >= k.opt.notifyNumEvents)
            return kEInvalidEvent;
        return kSOk;
    };
    nt(kCmdNotifyGetConfig, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* cfg = user<NotifyConfigWire>(static_cast<NotifyAddrCmd*>(a)->addr);
        if (!cfg)
            return kEInvalidArg;
        *cfg = NotifyConfigWire{k.opt.notifyNumEvents, 0, 1, k.opt.notifyReservedEvents};
        return kSOk;
    });
    nt(kCmdNotifySetup, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    nt(kCmdNotifyDestroy, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    // Builds the handler for both register commands. single is captured by value, because the
    // lambda stays in the table long after this call has returned.
    auto reg = [checkEvent](bool single) {
        return [checkEvent, single](KernelState& k, CoreIpcFile*, void* a) {
            auto* c = static_cast<NotifyRegisterCmd*>(a);
            if (int32_t st = checkEvent(k, c->procId, c->lineId, c->eventId))
                return st;
            if (c->fnNotifyCbck == 0)
                return kEInvalidArg;
            std::lock_guard<std::mutex> g(k.mu);
            // A process has to send kCmdNotifyFrontAttach first, which creates its queue; without
            // one, events for it would have nowhere to go.
            if (!k.pidQueues.count(c->pid))
                return kEInvalidState;  // the process has no event queue
            // Only the single form insists on being alone, and it compares the low 16 bits of the
            // id across all processes. The plain form adds a further registration, and coreSend
            // then makes a packet for each.
            for (const auto& r : k.notifyRegs)
                if (r.procId == c->procId && r.lineId == c->lineId && (r.eventId & 0xFFFF) == (c->eventId & 0xFFFF) && single)
                    return kEFail;  // already taken
            k.notifyRegs.push_back(NotifyReg{c->procId, c->lineId, c->eventId, c->fnNotifyCbck, c->cbckArg, c->pid});
            return kSOk;
        };
    };
    nt(kCmdNotifyRegister, reg(false));
    nt(kCmdNotifyRegisterSingle, reg(true));
    auto unreg = [checkEvent](bool single) {
        return [checkEvent, single](KernelState& k, CoreIpcFile*, void* a) {
            auto* c = static_cast<NotifyRegisterCmd*>(a);
            if (int32_t st = checkEvent(k, c->procId, c->lineId, c->eventId))
                return st;
            std::lock_guard<std::mutex> g(k.mu);
            // A registration is found by the full event id and the pid. The plain form must also
            // repeat callback and argument, as one process may have several registrations for an
            // event; the single form does without them. One registration is removed per call.
            auto it = std::find_if(k.notifyRegs.begin(), k.notifyRegs.end(), [&](const NotifyReg& r) {
                return r.procId == c->procId && r.lineId == c->lineId && r.eventId == c->eventId && r.pid == c->pid &&
                       (single || (r.fn == c->fnNotifyCbck && r.arg == c->cbckArg));
            });
            if (it == k.notifyRegs.end())
                return kENotFound;
            k.notifyRegs.erase(it);
            return kSOk;
        };
    };
    nt(kCmdNotifyUnregister, unreg(false));
    nt(kCmdNotifyUnregisterSingle, unreg(true));
    nt(kCmdNotifySend, [checkEvent](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NotifySendCmd*>(a);
        if (int32_t st = checkEvent(k, c->procId, c->lineId, c->eventId))
            return st;
        // mu is not taken here since coreSend locks it. The check above comes first so that a bad
        // event id yields kEInvalidEvent, where coreSend would answer kEInvalidArg.
        return k.coreSend(k.opt.hostProcId, c->procId, c->lineId, c->eventId, c->payload, c->waitClear != 0);
    });
    nt(kCmdNotifyDisable, [checkEvent](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NotifyLineCmd*>(a);
        if (int32_t st = checkEvent(k, c->procId, c->lineId, 0))
            return st;
        std::lock_guard<std::mutex> g(k.mu);
        // Returns the count before this disable as the key for the matching restore: the first
        // call gives 0, a nested one gives 1.
        c->value = k.lineDisabled[{c->procId, c->lineId}]++;
        return kSOk;
    });
    nt(kCmdNotifyRestore, [checkEvent](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NotifyRestoreCmd*>(a);
        if (int32_t st = checkEvent(k, c->procId, c->lineId, 0))
            return st;
        std::lock_guard<std::mutex> g(k.mu);
        // Key 0 belongs to the outermost disable, and the map entry is removed because its mere
        // presence blocks the line. After keys 0 and 1, restoring 1 leaves the line disabled and
        // restoring 0 enables it.
        if (c->key == 0)
            k.lineDisabled.erase({c->procId, c->lineId});
        else
            k.lineDisabled[{c->procId, c->lineId}] = c->key;
        // Comes after the change, as releaseHeld tests the state in force. A line that is still
        // disabled by an outer call keeps its events held.
        k.releaseHeld();
        return kSOk;
    });
    auto evToggle = [checkEvent](bool disable) {
        return [checkEvent, disable](KernelState& k, CoreIpcFile*, void* a) {
            auto* c = static_cast<NotifyEventCmd*>(a);
            if (int32_t st = checkEvent(k, c->procId, c->lineId, c->eventId))
                return st;
            std::lock_guard<std::mutex> g(k.mu);
            // Events are kept as a set rather than counted, so one enable undoes any number of
            // disables. The id is masked to 16 bits just as coreSend and releaseHeld mask it.
            const auto key = std::make_tuple(c->procId, c->lineId, c->eventId & 0xFFFF);
            if (disable)
                k.eventDisabled.insert(key);
            else {
                k.eventDisabled.erase(key);
                // The key must be gone before this call, or the events held for it would still
                // count as blocked.
                k.releaseHeld();
            }
            return kSOk;
        };
    };
    nt(kCmdNotifyDisableEvent, evToggle(true));
    nt(kCmdNotifyEnableEvent, evToggle(false));
    nt(kCmdNotifyAttach, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NotifyAttachCmd*>(a);
        // Attaching changes no state; it only confirms that the processor exists and is not the
        // host itself.
        return c->procId < k.mpCfg.numProcessors && c->procId != k.opt.hostProcId ? kSOk : kEInvalidArg;
    });
    nt(kCmdNotifyDetach, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NotifyDetachCmd*>(a);
        return c->procId < k.mpCfg.numProcessors && c->procId != k.opt.hostProcId ? kSOk : kEInvalidArg;
    });
    nt(kCmdNotifyLineRegistered, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NotifyLineCmd*>(a);
        c->value = c->procId < k.mpCfg.numProcessors && c->procId != k.opt.hostProcId && c->lineId == 0;
        return kSOk;
    });
    nt(kCmdNotifySharedMemReq, [](KernelState&, CoreIpcFile*, void* a) {
        static_cast<NotifyShMemCmd*>(a)->bytes = kNotifyShMemSize;
        return kSOk;
    });
    nt(kCmdNotifyEventAvailable, [checkEvent](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NotifyAvailCmd*>(a);
        if (int32_t st = checkEvent(k, c->procId, c->lineId, c->eventId))
            return st;
        std::lock_guard<std::mutex> g(k.mu);
        // An event counts as available while no process has it registered, the same comparison
        // that the single form of registration makes.
        c->available = std::none_of(k.notifyRegs.begin(), k.notifyRegs.end(), [&](const NotifyReg& r) {
            return r.procId == c->procId && r.lineId == c->lineId && (r.eventId & 0xFFFF) == (c->eventId & 0xFFFF);
        });
        return kSOk;
    });
    nt(kCmdNotifyFrontAttach, [](KernelState& k, CoreIpcFile* f, void* a) {
        auto* c = static_cast<NotifyPidCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        // Indexing creates the queue on the first attach. If the pid has one already, its packets
        // stay and only the file changes. release later finds the queue through this file.
        PidQueue& q = k.pidQueues[c->pid];
        q.file = f;
        return kSOk;
    });
    nt(kCmdNotifyFrontDetach, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<NotifyPidCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        auto q = k.pidQueues.find(c->pid);
        if (q == k.pidQueues.end())
            return kEInvalidArg;
        const uint32_t pid = c->pid;
        // Registrations are dropped before the exit packet is queued, so no event sent later lands
        // behind it.
        k.notifyRegs.erase(std::remove_if(k.notifyRegs.begin(), k.notifyRegs.end(), [&](const NotifyReg& r) { return r.pid == pid; }),
                           k.notifyRegs.end());
        NotifyEventPacket p{};
        p.pid = pid;
        p.isExit = 1;
        // The queue itself stays for now. The reader gets the packets queued earlier first, and
        // notifyRead erases the queue when it takes the exit packet.
        q->second.packets.push_back(p);
        if (q->second.file)
            postFile(q->second.file);
        k.notifyCv.notify_all();
        return kSOk;
    });

    // GateMP ------------------------------------------------------------------------------------
    auto gt = [this](uint32_t nr, Handler h) { add(Module::GateMP, gateCmd(nr), false, std::move(h)); };
    gt(kNrGetConfig, [](KernelState&, CoreIpcFile*, void* a) {
        auto* cfg = user<GateMPConfigWire>(static_cast<GateMPCmd*>(a)->args[0]);
        if (!cfg)
            return kEInvalidArg;
        *cfg = GateMPConfigWire{64, 32, 64, 2};
        return kSOk;
    });
    gt(kNrSetup, [](KernelState& k, CoreIpcFile*, void*) {
        std::lock_guard<std::mutex> g(k.mu);
        // Repeated set-ups keep the existing default gate, so its handle stays good for those who
        // fetched it with kGateGetDefaultRemote.
        if (!k.defaultRemoteGate) {
            k.defaultRemoteGate = k.newHandle();
            k.gates[k.defaultRemoteGate] = std::make_shared<Gate>();
        }
        return kSOk;
    });
    gt(kNrDestroy, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    gt(kNrParamsInit, [](KernelState&, CoreIpcFile*, void* a) {
        auto* p = user<GateMPParamsWire>(static_cast<GateMPCmd*>(a)->args[0]);
        if (!p)
            return kEInvalidArg;
        *p = GateMPParamsWire{0, 0, 0, 0, 1, 1};
        return kSOk;
    });
    gt(kNrCreate, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<GateMPCmd*>(a);
        auto* p = user<GateMPParamsWire>(c->args[1]);
        if (!p)
            return kEInvalidArg;
        auto gate = std::make_shared<Gate>();
        // A name length of 0 makes an unnamed gate, which can be opened by address but not by
        // name.
        if (c->args[2] && !userString(p->name, c->args[2], &gate->name))
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        if (!gate->name.empty())
            for (const auto& [h, other] : k.gates)
                if (other->name == gate->name)
                    return kEFail;  // the name is taken
        // A valid pointer in args[3] means that the caller supplies the memory for the record, and
        // it need only translate to a physical address. Otherwise the record is allocated from the
        // heap of the region named in the parameters.
        if (c->args[3] != kInvalidSRPtr) {
            uint32_t phys;
            if (!k.physOf(c->args[3], &phys))
                return kEInvalidArg;
            gate->srptr = c->args[3];
        } else {
            const uint32_t heap = k.regionHeapLocked(p->regionId);
            const uint32_t rec = heap ? k.heapAllocLocked(heap, kGateRecordSize, kGateRecordSize) : kInvalidSRPtr;
            if (rec == kInvalidSRPtr)
                return kEMemory;
            gate->srptr = rec;
            // Remembered so that kNrDelete knows the record was allocated here. For memory the
            // caller supplied it is not set, and nothing is freed.
            gate->recordHeap = heap;
        }
        gate->opens = 1;
        const uint32_t h = k.newHandle();
        k.gates[h] = gate;
        c->args[0] = h;
        return kSOk;
    });
    gt(kNrDelete, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.gates.find(static_cast<GateMPCmd*>(a)->args[0]);
        if (it == k.gates.end())
            return kEInvalidArg;
        // The record is freed while the gate is still in the map, as its heap and pointer are read
        // from it. The gate goes whatever its open count; a thread that is inside gateEnter keeps
        // the object through its own shared pointer.
        if (it->second->recordHeap)
            k.heapFreeLocked(it->second->recordHeap, it->second->srptr);
        k.gates.erase(it);
        return kSOk;
    });
    gt(kNrOpen, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<GateMPCmd*>(a);
        std::string name;
        if (!userString(c->args[1], c->args[2], &name))
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        for (auto& [h, gate] : k.gates)
            if (!gate->name.empty() && gate->name == name) {
                ++gate->opens;
                c->args[0] = h;
                return kSOk;
            }
        return kENotFound;
    });
    gt(kGateOpenByAddr, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<GateMPCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        for (auto& [h, gate] : k.gates)
            if (gate->srptr == c->args[1] && c->args[1] != kInvalidSRPtr) {
                ++gate->opens;
                c->args[0] = h;
                return kSOk;
            }
        return kENotFound;
    });
    gt(kNrClose, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.gates.find(static_cast<GateMPCmd*>(a)->args[0]);
        if (it == k.gates.end())
            return kEInvalidArg;
        if (it->second->opens)
            --it->second->opens;
        return kSOk;
    });
    gt(kGateEnter, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<GateMPCmd*>(a);
        // mu is held only for the lookup. Were it held across gateEnter, the owner could not get
        // through its own lookup in kGateLeave, and neither thread would go on.
        auto gate = k.gate(c->args[0]);
        if (!gate)
            return kEInvalidArg;
        return k.gateEnter(gate, &c->args[1]);
    });
    gt(kGateLeave, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<GateMPCmd*>(a);
        auto gate = k.gate(c->args[0]);
        if (!gate)
            return kEInvalidArg;
        return k.gateLeave(gate, c->args[1]);
    });
    gt(kGateSharedMemReq, [](KernelState&, CoreIpcFile*, void* a) {
        static_cast<GateMPCmd*>(a)->args[1] = kGateRecordSize;
        return kSOk;
    });
    gt(kGateGetDefaultRemote, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        static_cast<GateMPCmd*>(a)->args[0] = k.defaultRemoteGate;
        return k.defaultRemoteGate ? kSOk : kEInvalidState;
    });
    gt(kGateSetReserved, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    gt(kGateGetSharedAddr, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<GateMPCmd*>(a);
        auto gate = k.gate(c->args[0]);
        if (!gate)
            return kEInvalidArg;
        c->args[1] = gate->srptr;
        return kSOk;
    });

    // HeapMemMP and HeapBufMP -------------------------------------------------------------------
    for (bool fixed : {false, true}) {
        const Module m = fixed ? Module::HeapBufMP : Module::HeapMemMP;
        // fixed is captured by value in the handlers below because they are stored in the table
        // and run after this loop has ended.
        auto hp = [this, m, fixed](uint32_t nr, Handler h) {
            add(m, fixed ? heapBufCmd(nr) : heapMemCmd(nr), false, std::move(h));
        };
        hp(kNrGetConfig, [fixed](KernelState&, CoreIpcFile*, void* a) {
            const uint32_t addr = static_cast<uint32_t*>(a)[0];
            if (!addr)
                return kEInvalidArg;
            if (fixed)
                *user<HeapBufMPConfigWire>(addr) = HeapBufMPConfigWire{32, 64, 0};
            else
                *user<HeapMemMPConfigWire>(addr) = HeapMemMPConfigWire{32, 64};
            return kSOk;
        });
        hp(kNrSetup, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
        hp(kNrDestroy, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
        hp(kNrParamsInit, [fixed](KernelState&, CoreIpcFile*, void* a) {
            const uint32_t addr = static_cast<uint32_t*>(a)[0];
            if (!addr)
                return kEInvalidArg;
            if (fixed)
                *user<HeapBufMPParamsWire>(addr) = HeapBufMPParamsWire{};
            else
                *user<HeapMemMPParamsWire>(addr) = HeapMemMPParamsWire{};
            return kSOk;
        });
        hp(kNrCreate, [fixed](KernelState& k, CoreIpcFile*, void* a) {
            auto* w = static_cast<uint32_t*>(a);
            Heap h;
            h.fixed = fixed;
            uint32_t bytes = 0, blockStride = 0, numBlocks = 0;
            if (fixed) {
                auto* p = user<HeapBufMPParamsWire>(w[1]);
                if (!p || (w[2] && !userString(p->name, w[2], &h.name)))
                    return kEInvalidArg;
                const uint32_t align = p->align ? p->align : kHeapMinAlign;
                if (!pow2(align) || p->blockSize == 0 || p->numBlocks == 0)
                    return kEInvalidArg;
                // The stride is the block size rounded up to the alignment, so each block keeps
                // the alignment of the first. Blocks of 100 bytes with align 8 lie 104 apart, and
                // 10 of them need 1040 bytes.
                blockStride = alignUp(p->blockSize, align);
                // The product is checked in 64 bits before the 32-bit multiplication below, which
                // would wrap and give a heap too small for its blocks.
                if (uint64_t(blockStride) * p->numBlocks > 0xFFFFFFFFu)
                    return kEInvalidArg;
                numBlocks = p->numBlocks;
                bytes = blockStride * numBlocks;
                h.regionId = p->regionId;
                // The two records differ in length, so the gate sits in word 4 here and in word 5
                // for the other kind.
                h.gate = w[4];
            } else {
                auto* p = user<HeapMemMPParamsWire>(w[1]);
                if (!p || (w[2] && !userString(p->name, w[2], &h.name)) || p->sharedBufSize == 0)
                    return kEInvalidArg;
                bytes = alignUp(p->sharedBufSize, kHeapMinAlign);
                h.regionId = p->regionId;
                h.gate = w[5];
            }
            std::lock_guard<std::mutex> g(k.mu);
            if (!h.name.empty())
                for (const auto& [hh, other] : k.heaps)
                    if (other.name == h.name)
                        return kEFail;
            const uint32_t shared = w[3];
            if (shared != kInvalidSRPtr) {
                // Both ends of the caller's buffer have to translate, the first byte and then the
                // last, so that a buffer running out of its region is refused.
                if (!k.physOf(shared, &h.phys) || !k.physOf(shared + bytes - 1, &h.phys) ||
                    k.srptrOf(h.phys) == kInvalidSRPtr)
                    return kEInvalidArg;
                // Translated once more because the check above left the address of the last byte
                // in h.phys.
                k.physOf(shared, &h.phys);
            } else {
                const uint32_t parent = k.regionHeapLocked(h.regionId);
                const uint32_t sp = parent ? k.heapAllocLocked(parent, bytes, 128) : kInvalidSRPtr;
                if (sp == kInvalidSRPtr)
                    return kEMemory;
                k.physOf(sp, &h.phys);
                // Parent and pointer are noted so that deleting this heap returns its memory to
                // the region heap. A heap in the caller's buffer has no parent set.
                h.parentHeap = parent;
                h.parentSrptr = sp;
            }
            h.size = bytes;
            h.srptr = k.srptrOf(h.phys);
            if (fixed) {
                h.blockSize = blockStride;
                // Offsets go up by the stride: for 3 blocks of 104 bytes the free list holds 0,
                // 104 and 208.
                for (uint32_t i = 0; i < numBlocks; ++i)
                    h.freeBlocks[i * blockStride] = blockStride;
            } else {
                h.freeBlocks[0] = bytes;
            }
            h.opens = 1;
            const uint32_t handle = k.newHandle();
            k.heaps[handle] = std::move(h);
            w[0] = handle;
            return kSOk;
        });
        hp(kNrDelete, [](KernelState& k, CoreIpcFile*, void* a) {
            auto* w = static_cast<uint32_t*>(a);
            std::lock_guard<std::mutex> g(k.mu);
            auto it = k.heaps.find(w[0]);
            if (it == k.heaps.end())
                return kEInvalidArg;
            // A region refers to its heap by handle, and regionHeapLocked would go on returning a
            // deleted one.
            for (const auto& r : k.regions)
                if (r.heap == w[0])
                    return kEInvalidState;  // a region's own heap stays
            // Copied out first, since the erase below invalidates it. The parent is another
            // element of the map and is not touched by that.
            const uint32_t parent = it->second.parentHeap, sp = it->second.parentSrptr;
            k.heaps.erase(it);
            if (parent)
                k.heapFreeLocked(parent, sp);
            return kSOk;
        });
        hp(kNrOpen, [](KernelState& k, CoreIpcFile*, void* a) {
            auto* w = static_cast<uint32_t*>(a);
            std::string name;
            if (!userString(w[1], w[2], &name))
                return kEInvalidArg;
            std::lock_guard<std::mutex> g(k.mu);
            for (auto& [h, heap] : k.heaps)
                if (!heap.name.empty() && heap.name == name) {
                    ++heap.opens;
                    w[0] = h;
                    return kSOk;
                }
            return kENotFound;
        });
        hp(fixed ? kHeapBufOpenByAddr : kHeapMemOpenByAddr, [](KernelState& k, CoreIpcFile*, void* a) {
            auto* w = static_cast<uint32_t*>(a);
            std::lock_guard<std::mutex> g(k.mu);
            for (auto& [h, heap] : k.heaps)
                if (heap.srptr == w[1] && w[1] != kInvalidSRPtr) {
                    ++heap.opens;
                    w[0] = h;
                    return kSOk;
                }
            return kENotFound;
        });
        hp(kNrClose, [](KernelState& k, CoreIpcFile*, void* a) {
            std::lock_guard<std::mutex> g(k.mu);
            auto it = k.heaps.find(static_cast<uint32_t*>(a)[0]);
            if (it == k.heaps.end())
                return kEInvalidArg;
            if (it->second.opens)
                --it->second.opens;
            return kSOk;
        });
        hp(kHeapAlloc, [fixed](KernelState& k, CoreIpcFile*, void* a) {
            auto* w = static_cast<uint32_t*>(a);
            std::lock_guard<std::mutex> g(k.mu);
            // Tells an unknown handle, which is an error, from a heap without room, which
            // heapAllocLocked reports in the same way through an invalid pointer.
            if (!k.heaps.count(w[0]))
                return kEInvalidArg;
            const uint32_t sp = k.heapAllocLocked(w[0], w[1], w[2]);
            w[3] = sp;
            (void)fixed;
            return kSOk;  // no block: the pointer is invalid, the request succeeded
        });
        hp(kHeapFree, [](KernelState& k, CoreIpcFile*, void* a) {
            auto* w = static_cast<uint32_t*>(a);
            std::lock_guard<std::mutex> g(k.mu);
            return k.heapFreeLocked(w[0], w[1]);
        });
        hp(kHeapSharedMemReq, [fixed](KernelState&, CoreIpcFile*, void* a) {
            auto* w = static_cast<uint32_t*>(a);
            if (fixed) {
                auto* p = user<HeapBufMPParamsWire>(w[1]);
                if (!p)
                    return kEInvalidArg;
                const uint32_t align = p->align ? p->align : kHeapMinAlign;
                // The same rounding as in kNrCreate, so a buffer of this size is what creation
                // with these parameters uses: blocks of 100 bytes, no alignment given and 10
                // blocks make 1040.
                w[3] = alignUp(p->blockSize, align) * p->numBlocks;
            } else {
                // This record has the parameters' address in word 0 and the answer in word 2,
                // against words 1 and 3 for the fixed kind.
                auto* p = user<HeapMemMPParamsWire>(w[0]);
                if (!p)
                    return kEInvalidArg;
                w[2] = alignUp(p->sharedBufSize, kHeapMinAlign);
            }
            return kSOk;
        });
        hp(kHeapGetStats, [](KernelState& k, CoreIpcFile*, void* a) {
            auto* w = static_cast<uint32_t*>(a);
            auto* st = user<MemoryStatsWire>(w[1]);
            if (!st)
                return kEInvalidArg;
            std::lock_guard<std::mutex> g(k.mu);
            return k.heapStatsLocked(w[0], st);
        });
        hp(kHeapGetExtendedStats, [](KernelState& k, CoreIpcFile*, void* a) {
            auto* w = static_cast<uint32_t*>(a);
            auto* st = user<HeapExtendedStatsWire>(w[1]);
            if (!st)
                return kEInvalidArg;
            std::lock_guard<std::mutex> g(k.mu);
            auto it = k.heaps.find(w[0]);
            if (it == k.heaps.end())
                return kEInvalidArg;
            *st = HeapExtendedStatsWire{it->second.srptr, it->second.size, static_cast<uint32_t>(it->second.usedBlocks.size())};
            return kSOk;
        });
        if (!fixed)
            hp(kHeapMemRestore, [](KernelState& k, CoreIpcFile*, void* a) {
                auto* w = static_cast<uint32_t*>(a);
                std::lock_guard<std::mutex> g(k.mu);
                auto it = k.heaps.find(w[0]);
                if (it == k.heaps.end())
                    return kEInvalidArg;
                // Makes the whole heap free again as one block. Since the used list is emptied
                // too, pointers handed out earlier are refused by heapFreeLocked afterwards.
                it->second.usedBlocks.clear();
                it->second.freeBlocks.clear();
                it->second.freeBlocks[0] = it->second.size;
                return kSOk;
            });
    }

    // Osal: cache, cached mapping, trace ------------------------------------------------------------
    for (uint32_t cmd : {kCmdCacheInv, kCmdCacheWb, kCmdCacheWbInv, kCmdCacheWait})
        add(Module::Osal, cmd, true, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    add(Module::Osal, kCmdCacheSetMode, true, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<CacheModeCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        uint32_t& mode = k.cacheModes[c->type];
        // The swap stores the new mode and at the same time leaves the previous one in the record
        // as the answer.
        std::swap(mode, c->mode);
        return kSOk;
    });
    add(Module::Osal, kCmdOsalCachedMap, true, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<OsalMapCmd*>(a);
        // Only the start address is held against the memory range, memEnd being the first address
        // outside. No mapping is made here.
        return c->physAddr >= k.memBase && c->physAddr < k.memEnd ? kSOk : kEInvalidArg;
    });
    add(Module::Osal, kCmdTrace, true, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<TraceCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        // The old mask is returned before it is replaced, so the caller can put it back later.
        c->prevMask = k.traceMask;
        k.traceMask = c->newMask;
        return kSOk;
    });

    addMessageQ();
    addListMP();
    addProcMgr();
    addIpc();
    addClientNotifyMgr();
    addFrames();
    addRingIO();
}

}  // namespace coreipc
