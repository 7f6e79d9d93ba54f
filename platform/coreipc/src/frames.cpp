// Command handlers of the CoreIpc driver stand-in: ClientNotifyMgr,
// FrameQBufMgr, FrameQ, RingIO and RingIOShm.
#include "coreipc/addr.h"
#include "state.h"

#include <algorithm>
#include <cstring>

namespace coreipc {

namespace {

// Low half of the event id that cnmDueLocked builds: every notification manager made by
// newCnmLocked carries this number, so a receiver tells the instances apart by the payload, which
// is the instance id.
constexpr uint32_t kCnmEventNo = 10;
constexpr uint32_t kBufMgrCnmEntries = 8;
// One sub-entry stands for one pool, because notifyFreed passes the pool index as the sub-entry
// id.
constexpr uint32_t kBufMgrCnmSubEntries = 8;
// Two client entries match the one reader and one writer that ringOpenLocked admits to a ring.
constexpr uint32_t kRingCnmEntries = 2;
// Bytes kept at the front of a ring's control block; the notification manager starts right behind
// them, at r.ctrl + 64. The size request, the create command and that offset must change together.
constexpr uint32_t kRingCtrlSize = 64;
// carve rounds every header and buffer up to this, so a 56-byte frame header takes 128 bytes of a
// caller's area.
constexpr uint32_t kBlockAlign = 128;

// The layout is the control header rounded up to align, then the client entries, each rounded up
// too. newCnmLocked, cnmDueLocked and cnmArm find entry i with the same arithmetic, so a change
// here has to be made in all of them.
uint32_t cnmBytes(uint32_t align, uint32_t entries)
{
    return alignUp(sizeof(ClientNotifyMgrSharedCtrl), align) + entries * alignUp(sizeof(ClientNotifyMgrClientEntry), align);
}

}  // namespace

// ---- shared helpers --------------------------------------------------------------------
uint32_t KernelState::placeLocked(uint32_t sp, uint16_t regionId, uint32_t size, uint32_t* heap)
{
    *heap = 0;
    // A place chosen by the caller is accepted if it resolves and the whole size can be mapped.
    // *heap then stays 0, which tells the caller that there is no block to give back later.
    if (sp != kInvalidSRPtr) {
        uint32_t phys;
        return physOf(sp, &phys) && kphys(phys, size) ? sp : kInvalidSRPtr;
    }
    // Without a valid address the block comes from the heap of the region. The heap handle is
    // handed out only after a successful allocation, so a nonzero *heap means that the caller now
    // owns a block and must record it for release.
    const uint32_t h = regionHeapLocked(regionId);
    const uint32_t got = h ? heapAllocLocked(h, size, kBlockAlign) : kInvalidSRPtr;
    if (got != kInvalidSRPtr)
        *heap = h;
    return got;
}

// The region id sits above the offset bits of a shared-region pointer: with 28 offset bits,
// 0x10000080 lies in region 1. With 32 offset bits there is just region 0, and the shift must be
// skipped because shifting a 32-bit value by 32 is undefined. Unknown regions get an alignment of
// 4, which is also the minimum.
uint32_t KernelState::regionAlignOf(uint32_t sp) const
{
    const uint32_t id = numOffsetBits == 32 ? 0 : sp >> numOffsetBits;
    if (id >= regions.size())
        return 4;
    return std::max<uint32_t>(4, regions[id].entry.cacheLineSize);
}

// Creates a gate whose record is a 128-byte block from the region's heap and returns its handle,
// or 0 when the block can't be had. The caller owns the gate and gives it back through
// dropGateLocked. mu must be held.
uint32_t KernelState::newGateLocked(uint16_t regionId)
{
    auto gate = std::make_shared<Gate>();
    uint32_t heap = 0;
    gate->srptr = placeLocked(kInvalidSRPtr, regionId, 128, &heap);
    if (gate->srptr == kInvalidSRPtr)
        return 0;
    gate->recordHeap = heap;
    gate->opens = 1;
    const uint32_t h = newHandle();
    gates[h] = gate;
    return h;
}

// An unknown handle is ignored. The heap block is returned before the erase, since the erase drops
// the map's reference to the Gate that names the block. Threads that copied the shared_ptr keep
// the Gate object itself alive.
void KernelState::dropGateLocked(uint32_t h)
{
    auto it = gates.find(h);
    if (it == gates.end())
        return;
    if (it->second->recordHeap)
        heapFreeLocked(it->second->recordHeap, it->second->srptr);
    gates.erase(it);
}

// Lays out a notification manager at sp, in memory that the caller has already placed, and
// registers it with one opener. Returns 0 when the area can't be mapped or a count is out of
// range; the caller must then free the memory itself. Every create command that needs one comes
// through here with mu held.
uint32_t KernelState::newCnmLocked(const std::string& name, uint32_t sp, uint32_t entries, uint32_t subEntries, uint16_t* instId)
{
    const uint32_t align = regionAlignOf(sp);
    auto* ctrl = static_cast<ClientNotifyMgrSharedCtrl*>(ksr(sp, cnmBytes(align, entries)));
    if (!ctrl || entries == 0 || subEntries == 0 || subEntries > kCnmMaxSubEntries)
        return 0;
    CnmInst c;
    c.name = name;
    c.srptr = sp;
    // The processor id fills the high byte and a running index the low byte: processor 3 with
    // index 5 gives 0x0305.
    c.instId = static_cast<uint16_t>((opt.hostProcId << 8) | (nextCnmIndex++ & 0xFF));
    c.opens = 1;
    std::memset(ctrl, 0, sizeof *ctrl);
    ctrl->eventNo = kCnmEventNo;
    ctrl->numNotifyEntries = entries;
    ctrl->numSubNotifyEntries = subEntries;
    ctrl->instId = c.instId;
    char* first = reinterpret_cast<char*>(ctrl) + alignUp(sizeof *ctrl, align);
    for (uint32_t i = 0; i < entries; ++i) {
        auto* e = reinterpret_cast<ClientNotifyMgrClientEntry*>(first + i * alignUp(sizeof(ClientNotifyMgrClientEntry), align));
        std::memset(e, 0, sizeof *e);
        // The zeroed entry is not valid yet, so cnmDueLocked passes over it until a client fills
        // it in. The water marks start at the maximum so that ordinary counts don't reach them.
        e->procId = kInvalidProcId;
        e->waterMark1 = e->waterMark2 = 0xFFFFFFFFu;
    }
    *instId = c.instId;
    const uint32_t h = newHandle();
    cnms[h] = std::move(c);
    return h;
}

// Finds the processors to be told that sub-entry subId has reached arg1, and updates the arming
// flags and counters on the way. A negative entry looks at all client entries, otherwise just that
// one. The flags live in shared memory, so notifyFreed, fqPut and ringRelease hold the instance's
// gate as well as mu around the call.
std::vector<uint16_t> KernelState::cnmDueLocked(uint32_t sp, int32_t entry, uint32_t subId, uint32_t arg1, uint32_t* eventId,
                                                uint32_t* payload)
{
    std::vector<uint16_t> procs;
    auto* ctrl = static_cast<ClientNotifyMgrSharedCtrl*>(ksr(sp, sizeof(ClientNotifyMgrSharedCtrl)));
    if (!ctrl || subId >= kCnmMaxSubEntries)
        return procs;
    const uint32_t align = regionAlignOf(sp);
    char* first = reinterpret_cast<char*>(ctrl) + alignUp(sizeof *ctrl, align);
    // The entry count is read from shared memory, so the full range it implies is mapped again
    // before the walk.
    if (!ksr(sp, cnmBytes(align, ctrl->numNotifyEntries)))
        return procs;
    for (uint32_t i = 0; i < ctrl->numNotifyEntries; ++i) {
        if (entry >= 0 && i != static_cast<uint32_t>(entry))
            continue;
        auto* e = reinterpret_cast<ClientNotifyMgrClientEntry*>(first + i * alignUp(sizeof(ClientNotifyMgrClientEntry), align));
        if (!e->isValid)
            continue;
        bool due = false;
        // Type 1 fires whenever it is armed and the mark is reached. Types 2 and 4 also disarm
        // themselves, so they fire once per arming. Type 3 looks at the mark alone and leaves the
        // flag set. With waterMark1 at 4, an arg1 of 3 is not due and 4 is. Other types never
        // fire.
        switch (e->notifyType) {
        case 1: due = e->notifyEnabled[subId] == 1 && arg1 >= e->waterMark1; break;
        case 2:
        case 4:
            due = e->notifyEnabled[subId] == 1 && arg1 >= e->waterMark1;
            if (due)
                e->notifyEnabled[subId] = 0;
            break;
        case 3:
            due = arg1 >= e->waterMark1;
            if (due)
                e->notifyEnabled[subId] = 1;
            break;
        default: break;
        }
        if (!due)
            continue;
        // The counter goes up for each due entry, but a processor is listed once however many of
        // its entries are due, because one event per processor already names the instance.
        ++e->notifyCount[subId];
        if (std::find(procs.begin(), procs.end(), e->procId) == procs.end())
            procs.push_back(e->procId);
    }
    *eventId = (uint32_t(kNotifySystemKey) << 16) | ctrl->eventNo;
    *payload = ctrl->instId;
    // The event id holds the system key in its upper 16 bits and the event number in the lower.
    // Both outputs are set only on this path; the early returns hand back an empty list, so
    // cnmDueEvents never uses them unset.
    return procs;
}

// Collects the events instead of sending them, so that a caller can gather them under the gate and
// mu and pass them to raise once both are released. Events already in out are kept.
void KernelState::cnmDueEvents(uint32_t sp, int32_t entry, uint32_t subId, uint32_t arg1, std::vector<PendingEvent>* out)
{
    uint32_t ev = 0, payload = 0;
    for (uint16_t p : cnmDueLocked(sp, entry, subId, arg1, &ev, &payload))
        out->push_back(PendingEvent{p, ev, payload});
}

// Arms every sub-entry of a client when its owner tells the kernel its id.
void KernelState::cnmArm(uint32_t gateHandle, uint32_t sp, uint32_t entry)
{
    // The top bit of a stored gate handle marks a gate that belongs to someone else and has to be
    // masked off before a lookup. mu must not be held by the caller: it is taken below and is not
    // recursive.
    auto g = gate(gateHandle & 0x7FFFFFFFu);
    if (!g)
        return;
    uint32_t key = 0;
    // The gate is entered first and mu taken second, the same order as in fqPut, ringRelease and
    // notifyFreed. Taking them the other way round in one place could deadlock against these.
    gateEnter(g, &key);
    {
        std::lock_guard<std::mutex> l(mu);
        auto* ctrl = static_cast<ClientNotifyMgrSharedCtrl*>(ksr(sp, sizeof(ClientNotifyMgrSharedCtrl)));
        const uint32_t align = regionAlignOf(sp);
        // An entry number past the table, such as 0xFFFF, changes nothing and is not reported.
        if (ctrl && entry < ctrl->numNotifyEntries && ksr(sp, cnmBytes(align, ctrl->numNotifyEntries))) {
            char* first = reinterpret_cast<char*>(ctrl) + alignUp(sizeof *ctrl, align);
            auto* e = reinterpret_cast<ClientNotifyMgrClientEntry*>(first + entry * alignUp(sizeof(ClientNotifyMgrClientEntry), align));
            // The loop is bounded by the constant as well, since numSubNotifyEntries comes from
            // shared memory and must not carry the index past the flags of the entry.
            for (uint32_t i = 0; i < ctrl->numSubNotifyEntries && i < kCnmMaxSubEntries; ++i)
                e->notifyEnabled[i] = 1;
        }
    }
    gateLeave(g, key);
}

// Sends the collected events in order. The callers release mu and the gate first, so no lock is
// held during delivery.
void KernelState::raise(uint16_t src, const std::vector<PendingEvent>& events)
{
    for (const auto& e : events)
        coreSend(src, e.dst, 0, e.eventId, e.payload, false);
}
// ---- ClientNotifyMgr ----------------------------------------------------------------------
void KernelState::addClientNotifyMgr()
{
    // Registers a handler under the command code built from the module's command number. Handlers
    // get the KernelState as an argument and the command structure as a, whose args carry both
    // inputs and results.
    auto cm = [this](uint32_t nr, Handler h) { add(Module::ClientNotifyMgr, cnmCmd(nr), false, std::move(h)); };
    cm(kNrGetConfig, [](KernelState&, CoreIpcFile*, void* a) {
        auto* cfg = user<ClientNotifyMgrConfigWire>(static_cast<ClientNotifyMgrCmd*>(a)->args[0]);
        if (!cfg)
            return kEInvalidArg;
        *cfg = ClientNotifyMgrConfigWire{256, 32, kCnmEventNo, 0};
        return kSOk;
    });
    cm(kNrSetup, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    cm(kNrDestroy, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    cm(kNrParamsInit, [](KernelState&, CoreIpcFile*, void* a) {
        auto* p = user<ClientNotifyMgrParamsWire>(static_cast<ClientNotifyMgrCmd*>(a)->args[1]);
        if (!p)
            return kEInvalidArg;
        std::memset(p, 0, sizeof *p);
        // The defaults give two client entries with one sub-entry each. No address is set here: a
        // create without one in args[5] is refused.
        p->numNotifyEntries = 2;
        p->numSubNotifyEntries = 1;
        p->regionId = 0;
        return kSOk;
    });
    cm(kNrCreate, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<ClientNotifyMgrCmd*>(a);
        auto* p = user<ClientNotifyMgrParamsWire>(c->args[1]);
        if (!p)
            return kEInvalidArg;
        std::string name;
        if (c->args[2] && !userString(p->name, c->args[2], &name))
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        // The same command opens an existing instance when openFlag is set. An opener gets the
        // handle that the creator holds, and the count goes up, so each successful open needs its
        // own delete before the instance can go.
        if (p->openFlag) {
            // By address when one is given (names of frame queues and buffer managers may meet), else by name.
            for (auto& [h, inst] : k.cnms)
                if (c->args[5] != kInvalidSRPtr ? inst.srptr == c->args[5] : (!name.empty() && inst.name == name)) {
                    ++inst.opens;
                    c->args[0] = h;
                    c->args[3] = inst.instId;
                    c->args[5] = inst.srptr;
                    return kSOk;
                }
            return kENotFound;
        }
        // Unlike the frame queue and ring commands, this one doesn't fall back on a region heap:
        // the caller has to bring the memory.
        if (c->args[5] == kInvalidSRPtr)
            return kEInvalidArg;
        for (const auto& [h, inst] : k.cnms)
            if (inst.srptr == c->args[5] || (!name.empty() && inst.name == name))
                return kEFail;  // one instance per place and name
        uint16_t instId = 0;
        // Registration is the last step that can fail and it leaves nothing behind when it does,
        // so there is nothing to undo here.
        const uint32_t h = k.newCnmLocked(name, c->args[5], p->numNotifyEntries, p->numSubNotifyEntries, &instId);
        if (!h)
            return kEInvalidArg;
        c->args[0] = h;
        c->args[3] = instId;
        return kSOk;
    });
    cm(kNrDelete, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.cnms.find(static_cast<ClientNotifyMgrCmd*>(a)->args[0]);
        if (it == k.cnms.end())
            return kEInvalidArg;
        // An instance a user placed goes with its last handle; those of rings,
        // frame queues and buffer managers keep their owner's count.
        if (it->second.opens && --it->second.opens == 0)
            k.cnms.erase(it);
        return kSOk;
    });
}

// ---- FrameQBufMgr and FrameQ ------------------------------------------------------------------
namespace {

// Carves size bytes from a caller's area (srptr, left) or takes them from a region heap.
uint32_t carve(KernelState& k, uint32_t* area, uint32_t* left, uint16_t regionId, uint32_t size, std::vector<uint32_t>& blocks,
               std::vector<uint32_t>& heaps)
{
    // The size is rounded before the area is checked, so an area must hold rounded blocks: 512
    // bytes serve four 56-byte headers, not nine. A return of 0 means failure in both branches.
    size = alignUp(size, kBlockAlign);
    if (*area != kInvalidSRPtr) {
        if (*left < size)
            return 0;
        uint32_t phys;
        if (!k.physOf(*area, &phys))
            return 0;
        *area += size;
        *left -= size;
        // Blocks cut from the caller's area are not recorded, because they belong to the caller;
        // releaseBlocks must leave them alone.
        return phys;
    }
    uint32_t heap;
    const uint32_t sp = k.placeLocked(kInvalidSRPtr, regionId, size, &heap);
    uint32_t phys;
    if (sp == kInvalidSRPtr || !k.physOf(sp, &phys))
        return 0;
    // The two lists run in parallel: blocks[i] came from heaps[i]. Every push to one needs a push
    // to the other, or releaseBlocks returns blocks to the wrong heap.
    blocks.push_back(sp);
    heaps.push_back(heap);
    return phys;
}

// Returns every recorded block to the heap it came from. Clearing both lists makes a second call
// do nothing. Lists stay empty when the caller supplied the memory.
void releaseBlocks(KernelState& k, std::vector<uint32_t>& blocks, std::vector<uint32_t>& heaps)
{
    for (size_t i = 0; i < blocks.size(); ++i)
        k.heapFreeLocked(heaps[i], blocks[i]);
    blocks.clear();
    heaps.clear();
}

// Publishes a value under a name. Unnamed objects are not published, and a missing table is passed
// over silently, so the module's setup command has to run before a create if the name is to be
// found in the table.
void nsPut(KernelState& k, const char* table, const std::string& name, const void* v, uint32_t len)
{
    if (name.empty())
        return;
    if (uint32_t t = k.nsTableByName(table)) {
        uint32_t entry;
        k.nsAddLocked(t, name, v, len, &entry);
    }
}

// Takes back what nsPut published by removing every entry of that name. An empty name was never
// published, so it is left alone here too. mu must be held.
void nsDrop(KernelState& k, const char* table, const std::string& name)
{
    const uint32_t t = k.nsTableByName(table);
    if (!t || name.empty())
        return;
    auto& es = k.tables[t].entries;
    es.erase(std::remove_if(es.begin(), es.end(), [&](const NsTable::Entry& e) { return e.name == name; }), es.end());
}

// Creates the table on the first setup and does nothing on later ones, so repeated setups keep the
// names already published.
void nsEnsure(KernelState& k, const char* table, uint32_t valueLen)
{
    if (k.nsTableByName(table))
        return;
    NsTable t;
    t.name = table;
    t.params = NameServerParamsWire{64, 0, 1, valueLen, 32};
    t.opens = 1;
    k.tables[k.newHandleFor()] = std::move(t);
}

// Returns null for an unknown handle. The pointer may be used only while mu stays held, because a
// delete can remove the manager as soon as it is free; notifyFreed therefore looks it up again
// after entering the gate.
FrameBufMgr* bufMgrOf(KernelState& k, uint32_t h)
{
    auto it = k.bufMgrs.find(h);
    return it == k.bufMgrs.end() ? nullptr : &it->second;
}

// Maps just the 24 fixed bytes of a header. Code that goes on to the buffer descriptors, 32 bytes
// each, has to map the larger range first.
FrameHeaderWire* headerAt(KernelState& k, uint32_t phys)
{
    return static_cast<FrameHeaderWire*>(k.kphys(phys, 24));
}

// Resets a frame's descriptors as it leaves the pool.
void freshFrame(KernelState& k, uint32_t phys)
{
    FrameHeaderWire* h = headerAt(k, phys);
    // The buffer count is read from the header and then the whole header is checked with it: two
    // buffers need 24 + 64 = 88 bytes. Buffer addresses and sizes are kept; just the start offset
    // and valid size of the last use are cleared.
    if (!h || !k.kphys(phys, 24 + 32 * h->numFrameBuffers))
        return;
    for (uint32_t i = 0; i < h->numFrameBuffers; ++i) {
        h->frameBufInfo[i].dataStartOffset = 0;
        h->frameBufInfo[i].validSize = 0;
    }
}

}  // namespace

// Searches the managers for the one that knows this header address. Duplicates are found as well,
// because frameDupLocked enters them in the same map. handle may be left out when the caller
// doesn't need it.
FrameBufMgr* KernelState::frameOwnerLocked(uint32_t phys, uint32_t* handle)
{
    for (auto& [h, m] : bufMgrs)
        if (m.frames.count(phys)) {
            if (handle)
                *handle = h;
            return &m;
        }
    return nullptr;
}

// Takes the frame that has been free longest, since releases append at the back. An unknown pool
// and an empty one both give kEFail, and *phys is then untouched.
int32_t KernelState::frameTakeLocked(FrameBufMgr& m, uint32_t pool, uint32_t* phys)
{
    if (pool >= m.pools.size() || m.pools[pool].free.empty())
        return kEFail;
    *phys = m.pools[pool].free.front();
    m.pools[pool].free.pop_front();
    // The taker is now the single holder. A count of 0 means that the frame lies in its pool,
    // which is how release and duplicate recognise a frame that nobody holds.
    m.frames[*phys].refs = 1;
    freshFrame(*this, *phys);
    return kSOk;
}

// A duplicate is a header of its own with the same buffers; the base frame
// goes back to its pool once it and every duplicate are freed.
int32_t KernelState::frameDupLocked(FrameBufMgr& m, uint32_t phys, uint32_t* dup)
{
    auto it = m.frames.find(phys);
    if (it == m.frames.end() || it->second.refs == 0)
        return kEInvalidArg;
    // A duplicate of a duplicate hangs on the original pool frame, so chains never form. If B
    // copies A and C copies B, then B and C both name A as base and A has a count of 3.
    const uint32_t base = it->second.base ? it->second.base : phys;
    FrameHeaderWire* src = headerAt(*this, phys);
    // Only the fixed part has been mapped so far; headerSize tells how much is to be copied, so
    // that range is checked before use.
    if (!src || !kphys(phys, src->headerSize))
        return kEInvalidArg;
    const uint32_t size = src->headerSize;
    uint32_t baseSp = srptrOf(phys);
    // The new header comes from the region in which the source header lies, with region 0 as the
    // fallback when there is no region id to extract.
    const uint16_t region = static_cast<uint16_t>(numOffsetBits == 32 || baseSp == kInvalidSRPtr ? 0 : baseSp >> numOffsetBits);
    uint32_t heap = 0;
    const uint32_t sp = placeLocked(kInvalidSRPtr, region, size, &heap);
    uint32_t dphys;
    if (sp == kInvalidSRPtr || !physOf(sp, &dphys)) {
        if (sp != kInvalidSRPtr)
            heapFreeLocked(heap, sp);
        return kEMemory;
    }
    // Copying the whole header carries the buffer descriptors along, so both headers point to the
    // same buffers. Offsets and valid sizes are separate from then on.
    std::memcpy(kphys(dphys, size), src, size);
    FrameRec r;
    r.pool = it->second.pool;
    r.refs = 1;
    r.base = base;
    r.dupSrptr = sp;
    r.dupHeap = heap;
    m.frames[dphys] = r;
    // The base gains a holder for as long as the duplicate lives. frameReleaseLocked takes it off
    // again, and this is what keeps the shared buffers out of the pool.
    ++m.frames[base].refs;
    *dup = dphys;
    return kSOk;
}

int32_t KernelState::frameReleaseLocked(uint32_t phys, std::vector<std::pair<uint32_t, uint32_t>>* freed)
{
    uint32_t mh = 0;
    FrameBufMgr* m = frameOwnerLocked(phys, &mh);
    if (!m)
        return kEInvalidArg;
    FrameRec& f = m->frames[phys];
    // Refusing a count of 0 keeps a frame from entering the free list twice and then being given
    // to two takers.
    if (f.refs == 0)
        return kEInvalidArg;  // already free
    uint32_t base = phys;
    if (f.base) {
        // The base address and the heap details are read before the erase, since f refers to the
        // record being erased. The header block goes back to the heap now, while the buffers wait
        // for the base's count.
        base = f.base;
        heapFreeLocked(f.dupHeap, f.dupSrptr);
        m->frames.erase(phys);
    }
    FrameRec& b = m->frames[base];
    // A frame with two duplicates starts at 3 and returns to its pool at the third release, in
    // whatever order the holders let go. Only that last release is listed in freed. Callers that
    // undo fresh duplicates pass null, because the base is still held and nothing reaches the
    // pool.
    if (b.refs && --b.refs == 0) {
        m->pools[b.pool].free.push_back(base);
        if (freed)
            freed->push_back({mh, b.pool});
    }
    return kSOk;
}

// Tells the writers waiting on the buffer managers' notification managers
// that frames of a pool are free again.
void KernelState::notifyFreed(uint16_t src, const std::vector<std::pair<uint32_t, uint32_t>>& freed)
{
    // There is one pair for each frame that came back, so a pool can occur several times; each
    // pass reports the pool's current free count. A manager or gate that has gone in the meantime
    // is skipped. The caller must hold neither mu nor a gate.
    for (const auto& [mh, pool] : freed) {
        std::shared_ptr<Gate> g;
        {
            std::lock_guard<std::mutex> l(mu);
            FrameBufMgr* m = bufMgrOf(*this, mh);
            if (!m)
                continue;
            auto it = gates.find(m->gate & 0x7FFFFFFFu);
            if (it == gates.end())
                continue;
            // The shared_ptr keeps the Gate object alive after mu is released. mu has to be free
            // here because the gate is entered before mu is taken again.
            g = it->second;
        }
        uint32_t key = 0;
        gateEnter(g, &key);
        std::vector<PendingEvent> events;
        {
            std::lock_guard<std::mutex> l(mu);
            // The manager is looked up a second time because it may have been deleted while this
            // thread waited for the gate. Entry -1 asks every client of the manager, with the pool
            // as sub-entry and its free count as the value compared with the water mark.
            if (FrameBufMgr* m = bufMgrOf(*this, mh))
                cnmDueEvents(m->cnm, -1, pool, static_cast<uint32_t>(m->pools[pool].free.size()), &events);
        }
        gateLeave(g, key);
        raise(src, events);
    }
}

void KernelState::addFrames()
{
    auto fb = [this](uint32_t nr, Handler h) { add(Module::FrameQBufMgr, fqbmCmd(nr), false, std::move(h)); };
    fb(kNrGetConfig, [](KernelState&, CoreIpcFile*, void* a) {
        auto* cfg = user<FrameQBufMgrConfigWire>(static_cast<FrameQBufMgrCmd*>(a)->args[0]);
        if (!cfg)
            return kEInvalidArg;
        *cfg = FrameQBufMgrConfigWire{64, 32, 0};
        return kSOk;
    });
    fb(kNrSetup, [](KernelState& k, CoreIpcFile*, void*) {
        std::lock_guard<std::mutex> g(k.mu);
        nsEnsure(k, "FrameQBufMgr", sizeof(FrameQBufMgrInstInfo));
        return kSOk;
    });
    fb(kNrDestroy, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    // Serves both commands that fill in default parameters, so that their results can't drift
    // apart.
    auto bmDefaults = [](uint32_t addr) {
        auto* p = user<FrameQBufMgrShMemParamsWire>(addr);
        if (!p)
            return kEInvalidArg;
        std::memset(p, 0, sizeof *p);
        // Invalid addresses make the create command take the memory from the region heaps. With
        // these defaults a pool has four frames of 128 header bytes (24 + 32 rounded up) and 1024
        // buffer bytes, 4608 bytes in all.
        p->sharedAddr = p->sharedAddrHdrBuf = p->sharedAddrFrmBuf = kInvalidSRPtr;
        p->numFreeFramePools = 1;
        p->numFreeFramesPerPool[0] = 4;
        p->numFrameBufsPerFrame[0] = 1;
        p->frameHeaderBufSize[0] = 24 + 32;
        p->frameBufSize[0][0] = 1024;
        return kSOk;
    };
    fb(kNrParamsInit, [bmDefaults](KernelState&, CoreIpcFile*, void* a) { return bmDefaults(static_cast<FrameQBufMgrCmd*>(a)->args[1]); });
    fb(kFbShMemParamsInit, [bmDefaults](KernelState&, CoreIpcFile*, void* a) { return bmDefaults(static_cast<FrameQBufMgrCmd*>(a)->args[1]); });
    fb(kNrCreate, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        auto* p = user<FrameQBufMgrShMemParamsWire>(c->args[2]);
        // Only interface type 0 is served, and at least one pool is required. The commands that
        // work on pool 0 without a range check depend on that.
        if (!p || p->interfaceType != 0 || p->bufInterfaceType != 0 || p->numFreeFramePools == 0 ||
            p->numFreeFramePools > kFrameMaxPools)
            return kEInvalidArg;
        std::string name;
        if (c->args[4] && !userString(c->args[3], c->args[4], &name))
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        // Names are unique among buffer managers, while any number of managers may be unnamed;
        // those are opened through the address of their control structure.
        for (const auto& [h, m] : k.bufMgrs)
            if (!name.empty() && m.name == name)
                return kEFail;
        // The manager is built in a local and stored in bufMgrs at the very end. Until then a
        // failure has to undo just what the local has recorded.
        FrameBufMgr m;
        m.name = name;
        m.instId = k.nextBufMgrId++;
        uint32_t heap;
        m.ctrl = k.placeLocked(p->sharedAddr, p->regionId, sizeof(FrameQBufMgrInstInfo), &heap);
        if (m.ctrl == kInvalidSRPtr)
            return kEMemory;
        if (heap) {
            m.blocks.push_back(m.ctrl);
            m.blockHeaps.push_back(heap);
        }
        bool ok;
        // The notification manager is taken from the region heap even when the caller placed the
        // control structure, frames and buffers itself.
        m.cnm = k.placeLocked(kInvalidSRPtr, p->regionId, cnmBytes(kBlockAlign, kBufMgrCnmEntries), &heap);
        if (m.cnm != kInvalidSRPtr) {
            m.blocks.push_back(m.cnm);
            m.blockHeaps.push_back(heap);
        }
        uint16_t cnmId = 0;
        const uint32_t cnmHandle = m.cnm == kInvalidSRPtr ? 0 : k.newCnmLocked(name, m.cnm, kBufMgrCnmEntries, kBufMgrCnmSubEntries, &cnmId);
        // A gate given by the caller is used as it is; otherwise one is made here. The check on
        // the next line also catches a given handle that names no gate.
        m.gate = p->gate ? p->gate : k.newGateLocked(p->regionId);
        ok = cnmHandle && m.gate && k.gates.count(m.gate);
        // These cursors run on through all pools, so the headers of pool 1 follow those of pool 0
        // in the caller's area, and likewise the buffers.
        uint32_t hdrArea = p->sharedAddrHdrBuf, hdrLeft = p->sharedAddrHdrBufSize;
        uint32_t bufArea = p->sharedAddrFrmBuf, bufLeft = p->sharedAddrFrmBufSize;
        m.pools.resize(p->numFreeFramePools);
        for (uint32_t pool = 0; ok && pool < p->numFreeFramePools; ++pool) {
            const uint32_t nb = p->numFrameBufsPerFrame[pool];
            if (nb == 0 || nb > kFrameMaxBufs || p->numFreeFramesPerPool[pool] > 256) {
                ok = false;
                break;
            }
            // The header is enlarged if the caller's size has no room for the descriptors: with
            // two buffers a requested 56 bytes becomes 24 + 64 = 88.
            const uint32_t hdrSize = std::max<uint32_t>(p->frameHeaderBufSize[pool], 24 + 32 * nb);
            for (uint32_t f = 0; ok && f < p->numFreeFramesPerPool[pool]; ++f) {
                const uint32_t hp = carve(k, &hdrArea, &hdrLeft, p->hdrBufRegionId, hdrSize, m.blocks, m.blockHeaps);
                auto* h = hp ? static_cast<FrameHeaderWire*>(k.kphys(hp, hdrSize)) : nullptr;
                if (!h) {
                    ok = false;
                    break;
                }
                std::memset(h, 0, hdrSize);
                h->headerSize = static_cast<uint16_t>(hdrSize);
                h->frameBufMgrId = m.instId;
                h->numFrameBuffers = static_cast<uint8_t>(nb);
                for (uint32_t b = 0; b < nb; ++b) {
                    const uint32_t size = p->frameBufSize[pool][b];
                    // A buffer of size 0 is refused like a failed allocation, so every frame in a
                    // finished pool has all its buffers.
                    const uint32_t bp = size ? carve(k, &bufArea, &bufLeft, p->frmBufRegionId, size, m.blocks, m.blockHeaps) : 0;
                    if (!bp) {
                        ok = false;
                        break;
                    }
                    h->frameBufInfo[b].frmBuffer = bp;
                    h->frameBufInfo[b].bufSize = size;
                }
                // The default record has no base and no holders, which marks a free pool frame. A
                // frame whose buffers could not be placed also gets here, but ok is false by then
                // and the whole manager is thrown away below.
                m.frames[hp].pool = pool;
                m.pools[pool].free.push_back(hp);
                ++m.pools[pool].total;
            }
        }
        // Undoes everything in one place: the gate only if it was made here, then the notification
        // manager's registration, then each heap block, including those of frames already
        // finished.
        if (!ok) {
            if (!p->gate && m.gate)
                k.dropGateLocked(m.gate);
            k.cnms.erase(cnmHandle);
            releaseBlocks(k, m.blocks, m.blockHeaps);
            return kEMemory;
        }
        // Fills in the control structure in shared memory, through which other users find the
        // notification manager and the gate, before its contents are published under the name.
        auto* info = static_cast<FrameQBufMgrInstInfo*>(k.ksr(m.ctrl, sizeof(FrameQBufMgrInstInfo)));
        *info = FrameQBufMgrInstInfo{0, m.instId, 0, m.cnm, k.gates[m.gate]->srptr, {0, 0, 0}};
        nsPut(k, "FrameQBufMgr", name, info, sizeof *info);
        m.opens = 1;
        const uint32_t h = k.newHandleFor();
        c->args[0] = h;
        c->args[5] = m.cnm;
        c->args[6] = info->gateSrptr;
        c->args[7] = m.instId;
        // The mark is set after the last lookup with the plain handle. From here on m.gate must be
        // masked with 0x7FFFFFFF before it is used as a key.
        if (p->gate)
            m.gate = p->gate | 0x80000000u;  // not ours to drop
        k.bufMgrs[h] = std::move(m);
        return kSOk;
    });
    fb(kNrDelete, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.bufMgrs.find(static_cast<FrameQBufMgrCmd*>(a)->args[0]);
        if (it == k.bufMgrs.end())
            return kEInvalidArg;
        FrameBufMgr& m = it->second;
        nsDrop(k, "FrameQBufMgr", m.name);
        // The manager doesn't keep the handle of its notification manager, so the registration is
        // found by its place in shared memory.
        for (auto c = k.cnms.begin(); c != k.cnms.end();)
            c = c->second.srptr == m.cnm ? k.cnms.erase(c) : std::next(c);
        if (!(m.gate & 0x80000000u))
            k.dropGateLocked(m.gate);
        // Headers of duplicates were allocated one by one and are not in m.blocks, so they have to
        // be freed here, while the frame map still exists.
        for (const auto& [phys, f] : m.frames)
            if (f.base)
                k.heapFreeLocked(f.dupHeap, f.dupSrptr);  // duplicates still held
        releaseBlocks(k, m.blocks, m.blockHeaps);
        k.bufMgrs.erase(it);
        return kSOk;
    });
    fb(kNrOpen, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        auto* op = user<FrameQBufMgrOpenParamsWire>(c->args[2]);
        if (!op)
            return kEInvalidArg;
        std::string name;
        if (c->args[3] && !userString(op->name, c->args[3], &name))
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        for (auto& [h, m] : k.bufMgrs)
            if ((!name.empty() && m.name == name) || (name.empty() && op->sharedAddr == m.ctrl)) {
                // Every opener gets the same handle; the count is what records them. An open with
                // a name ignores the address, and the address decides only when no name is given.
                ++m.opens;
                c->args[0] = h;
                c->args[4] = m.cnm;
                c->args[5] = k.gates[m.gate & 0x7FFFFFFFu]->srptr;
                c->args[6] = m.instId;
                return kSOk;
            }
        return kENotFound;
    });
    fb(kNrClose, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        FrameBufMgr* m = bufMgrOf(k, static_cast<FrameQBufMgrCmd*>(a)->args[0]);
        if (!m)
            return kEInvalidArg;
        // Closing lowers the count and stops at 0. The manager and its memory stay until the
        // delete command.
        if (m->opens)
            --m->opens;
        return kSOk;
    });
    fb(kFbGetHandle, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        // Maps the instance id that create wrote into each frame header back to a handle. The open
        // count is not changed.
        for (const auto& [h, m] : k.bufMgrs)
            if (m.instId == c->args[1]) {
                c->args[0] = h;
                return kSOk;
            }
        return kENotFound;
    });
    fb(kFbAlloc, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        // The result is cleared first, so a caller sees frame 0 after a failure instead of an old
        // address.
        c->args[1] = 0;
        FrameBufMgr* m = bufMgrOf(k, c->args[0]);
        return m ? k.frameTakeLocked(*m, 0, &c->args[1]) : kEInvalidArg;
    });
    fb(kFbAllocv, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        auto* out = user<uint32_t>(c->args[1]);
        auto* ids = user<const uint32_t>(c->args[3]);
        const uint32_t n = c->args[2];
        if (!out || !ids || n == 0 || n > kFrameQMaxFramesInVApi)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        FrameBufMgr* m = bufMgrOf(k, c->args[0]);
        if (!m)
            return kEInvalidArg;
        // Requests are added up per pool before anything is taken. With one free frame in pool 0
        // and ids {0, 0}, the first passes at 1 and the second fails at 2 > 1, leaving the pool
        // untouched. The takes below run under the same lock, so no other caller can drain a pool
        // in between.
        std::vector<uint32_t> want(m->pools.size());
        for (uint32_t i = 0; i < n; ++i)
            if (ids[i] >= m->pools.size() || ++want[ids[i]] > m->pools[ids[i]].free.size())
                return kEFail;  // all or nothing
        for (uint32_t i = 0; i < n; ++i)
            k.frameTakeLocked(*m, ids[i], &out[i]);
        return kSOk;
    });
    fb(kFbFree, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        std::vector<std::pair<uint32_t, uint32_t>> freed;
        int32_t st = kSOk;
        {
            std::lock_guard<std::mutex> g(k.mu);
            // The manager handle only has to exist. The owner of each frame is found from the
            // frame address itself in frameReleaseLocked.
            if (!bufMgrOf(k, c->args[0]))
                return kEInvalidArg;
            // A count of 0 means that args[1] is the frame address itself; any other count makes
            // args[1] the address of an array.
            if (c->args[2] == 0) {
                st = k.frameReleaseLocked(c->args[1], &freed);
            } else {
                auto* frames = user<const uint32_t>(c->args[1]);
                if (!frames || c->args[2] > kFrameQMaxFramesInVApi)
                    return kEInvalidArg;
                // A bad frame doesn't stop the loop: the others are still freed, and the status of
                // the last failure is returned.
                for (uint32_t i = 0; i < c->args[2]; ++i)
                    if (int32_t s = k.frameReleaseLocked(frames[i], &freed))
                        st = s;
            }
        }
        // Runs after mu is released, as notifyFreed takes it itself, and regardless of st, because
        // some frames may have been freed even if others failed.
        k.notifyFreed(k.opt.hostProcId, freed);
        return st;
    });
    fb(kFbDup, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        auto* out = user<uint32_t>(c->args[3]);
        const uint32_t n = c->args[2];
        if (!out || n == 0 || n > kFrameQMaxFramesInVApi)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        FrameBufMgr* m = bufMgrOf(k, c->args[0]);
        if (!m)
            return kEInvalidArg;
        for (uint32_t i = 0; i < n; ++i)
            if (int32_t st = k.frameDupLocked(*m, c->args[1], &out[i])) {
                // If the third of three duplicates fails, the first two are released and the
                // source frame is back at its earlier count.
                for (uint32_t j = 0; j < i; ++j)
                    k.frameReleaseLocked(out[j], nullptr);  // all or nothing
                return st;
            }
        return kSOk;
    });
    fb(kFbDupv, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        auto* out = user<uint32_t>(c->args[1]);  // array of 32-bit addresses of the per-frame arrays
        auto* frames = user<const uint32_t>(c->args[4]);
        const uint32_t nd = c->args[2], nf = c->args[3];
        if (!out || !frames || nd == 0 || nd > kFrameQMaxFramesInVApi || nf == 0 || nf > kFrameQMaxFramesInVApi)
            return kEInvalidArg;
        // The address of every result array is checked before the first duplicate is made, so a
        // missing one is found while there is nothing to undo.
        for (uint32_t f = 0; f < nf; ++f)
            if (!user<uint32_t>(out[f]))
                return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        FrameBufMgr* m = bufMgrOf(k, c->args[0]);
        if (!m)
            return kEInvalidArg;
        // Keeps the duplicates across all frames for the undo. Two frames with three duplicates
        // each make six; if the fifth fails, the four made so far are released.
        std::vector<uint32_t> made;
        for (uint32_t f = 0; f < nf; ++f)
            for (uint32_t d = 0; d < nd; ++d) {
                uint32_t* slot = user<uint32_t>(out[f]) + d;
                if (int32_t st = k.frameDupLocked(*m, frames[f], slot)) {
                    for (uint32_t x : made)
                        k.frameReleaseLocked(x, nullptr);
                    return st;
                }
                made.push_back(*slot);
            }
        return kSOk;
    });
    fb(kFbRegisterNotifier, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        uint32_t gate, cnm;
        {
            std::lock_guard<std::mutex> g(k.mu);
            FrameBufMgr* m = bufMgrOf(k, c->args[0]);
            if (!m)
                return kEInvalidArg;
            // The id is 16 bits wide, and 0xFFFF stands for no notifier.
            m->notifyId = c->args[1] & 0xFFFF;
            gate = m->gate;
            cnm = m->cnm;
        }
        // Called after mu is released, because cnmArm takes the gate and mu itself. The gate and
        // address were copied out under the lock for this.
        k.cnmArm(gate, cnm, c->args[1] & 0xFFFF);
        return kSOk;
    });
    fb(kFbUnregisterNotifier, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        FrameBufMgr* m = bufMgrOf(k, static_cast<FrameQBufMgrCmd*>(a)->args[0]);
        if (!m)
            return kEInvalidArg;
        m->notifyId = 0xFFFF;
        return kSOk;
    });
    fb(kFbTranslateAddr, [](KernelState& k, CoreIpcFile*, void* a) {
        // Address kinds: 0 physical (local addresses are made physical by the
        // caller), 1 shared-region pointer.
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        if (!bufMgrOf(k, c->args[0]) || c->args[2] > 1 || c->args[4] > 1)
            return kEInvalidArg;
        // args[4] gives the kind of the input and args[2] the kind wanted. Each conversion goes
        // through a physical address, so pointer to pointer is resolved and formed anew, and
        // physical to physical returns the input unchanged.
        uint32_t phys = c->args[3];
        if (c->args[4] == 1 && !k.physOf(c->args[3], &phys))
            return kEInvalidArg;
        if (c->args[2] == 1) {
            const uint32_t sp = k.srptrOf(phys);
            if (sp == kInvalidSRPtr)
                return kEInvalidArg;
            c->args[1] = sp;
        } else {
            c->args[1] = phys;
        }
        return kSOk;
    });
    fb(kFbGetNumFreeFrames, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        FrameBufMgr* m = bufMgrOf(k, c->args[0]);
        if (!m)
            return kEInvalidArg;
        // Pool 0 exists in every manager, because create refuses a count of zero pools.
        c->args[1] = static_cast<uint32_t>(m->pools[0].free.size());
        return kSOk;
    });
    fb(kFbGetvNumFreeFrames, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        auto* counts = user<uint32_t>(c->args[1]);
        auto* ids = user<const uint32_t>(c->args[2]);
        if (!counts || !ids || c->args[3] > kFrameQMaxFramesInVApi)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        FrameBufMgr* m = bufMgrOf(k, c->args[0]);
        if (!m)
            return kEInvalidArg;
        for (uint32_t i = 0; i < c->args[3]; ++i) {
            // An unknown pool ends the command at once; counts for the ids before it have already
            // been written.
            if (ids[i] >= m->pools.size())
                return kEInvalidArg;
            counts[i] = static_cast<uint32_t>(m->pools[ids[i]].free.size());
        }
        return kSOk;
    });

    // FrameQ ----------------------------------------------------------------------------------
    auto fq = [this](uint32_t nr, Handler h) { add(Module::FrameQ, fqCmd(nr), false, std::move(h)); };
    fq(kNrGetConfig, [](KernelState&, CoreIpcFile*, void* a) {
        auto* cfg = user<FrameQConfigWire>(static_cast<FrameQCmd*>(a)->args[0]);
        if (!cfg)
            return kEInvalidArg;
        *cfg = FrameQConfigWire{64, 32, 0};
        return kSOk;
    });
    fq(kNrSetup, [](KernelState& k, CoreIpcFile*, void*) {
        std::lock_guard<std::mutex> g(k.mu);
        nsEnsure(k, "FrameQ", sizeof(FrameQInstInfo));
        return kSOk;
    });
    fq(kNrDestroy, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    auto fqDefaults = [](uint32_t addr) {
        auto* p = user<FrameQShMemParamsWire>(addr);
        if (!p)
            return kEInvalidArg;
        std::memset(p, 0, sizeof *p);
        // Invalid here means that the queue's own memory comes from a region heap and that no
        // buffer manager is chosen by address. The caller must then name a buffer manager, or
        // create answers kENotFound.
        p->sharedAddr = p->frameQBufMgrSharedAddr = kInvalidSRPtr;
        p->numNotifyEntries = 4;
        p->numSubNotifyEntries = 1;
        return kSOk;
    };
    fq(kNrParamsInit, [fqDefaults](KernelState&, CoreIpcFile*, void* a) { return fqDefaults(static_cast<FrameQCmd*>(a)->args[1]); });
    fq(kFqShMemParamsInit, [fqDefaults](KernelState&, CoreIpcFile*, void* a) { return fqDefaults(static_cast<FrameQCmd*>(a)->args[1]); });
    fq(kFqShMemSharedMemReq, [](KernelState&, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        auto* p = user<FrameQShMemParamsWire>(c->args[1]);
        if (!p)
            return kEInvalidArg;
        // Must stay equal to the size computed in the create command, because the caller reserves
        // this much and passes its address in.
        c->args[2] = alignUp(sizeof(FrameQInstInfo), kBlockAlign) + cnmBytes(kBlockAlign, p->numNotifyEntries);
        return kSOk;
    });
    fq(kNrCreate, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        auto* p = user<FrameQShMemParamsWire>(c->args[2]);
        if (!p || p->interfaceType != 0 || p->numNotifyEntries == 0 || p->numSubNotifyEntries == 0 ||
            p->numSubNotifyEntries > kCnmMaxSubEntries)
            return kEInvalidArg;
        std::string name, bmName;
        if (c->args[4] && !userString(c->args[3], c->args[4], &name))
            return kEInvalidArg;
        if (c->args[7] && !userString(c->args[8], c->args[7], &bmName))
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        for (const auto& [h, q] : k.frameQs)
            if (!name.empty() && q.name == name)
                return kEFail;
        FrameQInst q;
        q.name = name;
        // A queue has to be tied to an existing buffer manager. The name decides when there is
        // one; the address of the control structure is used only without a name. bufMgr keeps 0
        // when nothing matches.
        for (const auto& [h, m] : k.bufMgrs)
            if ((!bmName.empty() && m.name == bmName) ||
                (bmName.empty() && p->frameQBufMgrSharedAddr != kInvalidSRPtr && m.ctrl == p->frameQBufMgrSharedAddr))
                q.bufMgr = h;
        if (!q.bufMgr)
            return kENotFound;
        uint32_t heap;
        const uint32_t size = alignUp(sizeof(FrameQInstInfo), kBlockAlign) + cnmBytes(kBlockAlign, p->numNotifyEntries);
        q.info = k.placeLocked(p->sharedAddr, p->regionId, size, &heap);
        if (q.info == kInvalidSRPtr)
            return kEMemory;
        if (heap) {
            q.blocks.push_back(q.info);
            q.blockHeaps.push_back(heap);
        }
        // One block holds both parts: the instance information, rounded up to 128 bytes, and the
        // notification manager right behind it. The single entry in q.blocks therefore frees both.
        q.cnm = q.info + alignUp(sizeof(FrameQInstInfo), kBlockAlign);
        uint16_t cnmId = 0;
        const uint32_t cnmHandle = k.newCnmLocked(name, q.cnm, p->numNotifyEntries, p->numSubNotifyEntries, &cnmId);
        q.gate = p->gate ? p->gate : k.newGateLocked(p->regionId);
        // By this point the block, the registration and the gate may each exist or not, so the
        // undo checks for its own gate and leaves a caller's gate alone.
        if (!cnmHandle || !q.gate || !k.gates.count(q.gate)) {
            if (!p->gate && q.gate)
                k.dropGateLocked(q.gate);
            k.cnms.erase(cnmHandle);
            releaseBlocks(k, q.blocks, q.blockHeaps);
            return kEMemory;
        }
        // There is one filled queue per sub-entry, so a queue id serves directly as the sub-entry
        // id when readers are notified.
        q.numQueues = p->numSubNotifyEntries;
        auto* info = static_cast<FrameQInstInfo*>(k.ksr(q.info, sizeof(FrameQInstInfo)));
        std::memset(info, 0, sizeof *info);
        info->instId = cnmId;
        info->cnmSrptr = q.cnm;
        info->gateSrptr = k.gates[q.gate]->srptr;
        info->bufMgrSrptr = k.bufMgrs[q.bufMgr].ctrl;
        // Copies at most one byte less than the field holds. The memset above leaves the last byte
        // zero, so a long name is cut but still terminated.
        std::strncpy(info->bufMgrName, k.bufMgrs[q.bufMgr].name.c_str(), sizeof info->bufMgrName - 1);
        nsPut(k, "FrameQ", name, info, sizeof *info);
        q.opens = 1;
        if (p->gate)
            q.gate |= 0x80000000u;
        // Two ids are used: inst names the shared queue instance and h the creator's handle on it.
        // Handles from later opens refer to the same inst.
        const uint32_t inst = k.newHandleFor();
        k.frameQs[inst] = std::move(q);
        const uint32_t h = k.newHandleFor();
        // Mode 0 marks the creator. It has no queues of its own and is the one mode that the
        // delete command accepts, while close refuses it.
        k.fqHandles[h] = FrameQHandle{inst, 0, {}, 0xFFFF};
        c->args[0] = h;
        c->args[5] = k.frameQs[inst].cnm;
        c->args[6] = info->gateSrptr;
        return kSOk;
    });
    fq(kNrDelete, [](KernelState& k, CoreIpcFile*, void* a) {
        std::vector<std::pair<uint32_t, uint32_t>> freed;
        {
            std::lock_guard<std::mutex> g(k.mu);
            auto hit = k.fqHandles.find(static_cast<FrameQCmd*>(a)->args[0]);
            if (hit == k.fqHandles.end() || hit->second.mode != 0)
                return kEInvalidArg;
            const uint32_t inst = hit->second.inst;
            // Every handle of the instance goes; frames nobody took go back to their pools.
            for (auto it = k.fqHandles.begin(); it != k.fqHandles.end();) {
                if (it->second.inst != inst) {
                    ++it;
                    continue;
                }
                // Frames still waiting are held by the queue, so they must be released here or
                // they would never return to their pools.
                for (auto& queue : it->second.queues)
                    for (uint32_t f : queue)
                        k.frameReleaseLocked(f, &freed);
                it = k.fqHandles.erase(it);
            }
            // The handles go first and the instance after them, so that no handle is left pointing
            // to an instance that is gone. Handles stay unusable from then on for readers and
            // writers alike.
            auto it = k.frameQs.find(inst);
            if (it != k.frameQs.end()) {
                FrameQInst& q = it->second;
                nsDrop(k, "FrameQ", q.name);
                for (auto c = k.cnms.begin(); c != k.cnms.end();)
                    c = c->second.srptr == q.cnm ? k.cnms.erase(c) : std::next(c);
                if (!(q.gate & 0x80000000u))
                    k.dropGateLocked(q.gate);
                releaseBlocks(k, q.blocks, q.blockHeaps);
                k.frameQs.erase(it);
            }
        }
        // Writers are told once mu is free and the queue is gone; the buffer manager lives on
        // independently of it.
        k.notifyFreed(k.opt.hostProcId, freed);
        return kSOk;
    });
    fq(kNrOpen, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        auto* op = user<FrameQOpenParamsWire>(c->args[2]);
        if (!op)
            return kEInvalidArg;
        std::string name;
        if (c->args[3] && !userString(op->name, c->args[3], &name))
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        uint32_t h = 0, cnm = 0, gate = 0;
        const int32_t st = k.fqOpenLocked(name, op->sharedAddr, op->openMode, &h);
        if (st < 0)
            return st;
        const FrameQInst& q = k.frameQs[k.fqHandles[h].inst];
        cnm = q.cnm;
        // The mark for a caller's gate is masked off before the lookup.
        gate = k.gates[q.gate & 0x7FFFFFFFu]->srptr;
        c->args[0] = h;
        c->args[4] = cnm;
        c->args[5] = gate;
        return kSOk;
    });
    fq(kNrClose, [](KernelState& k, CoreIpcFile*, void* a) {
        std::vector<std::pair<uint32_t, uint32_t>> freed;
        int32_t st;
        {
            std::lock_guard<std::mutex> g(k.mu);
            st = k.fqCloseLocked(static_cast<FrameQCmd*>(a)->args[0], &freed);
        }
        // The list is empty if the close failed or nothing was waiting, and the call then does
        // nothing.
        k.notifyFreed(k.opt.hostProcId, freed);
        return st;
    });
    fq(kFqPut, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        // Without queue ids the frame goes to queue 0. fqPut takes the gate and mu itself, so the
        // handler must not hold mu.
        return k.fqPut(k.opt.hostProcId, c->args[0], &c->args[1], nullptr, 1);
    });
    fq(kFqPutv, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        auto* frames = user<const uint32_t>(c->args[1]);
        auto* ids = user<const uint32_t>(c->args[2]);
        if (!frames || !ids || c->args[3] == 0 || c->args[3] > kFrameQMaxFramesInVApi)
            return kEInvalidArg;
        return k.fqPut(k.opt.hostProcId, c->args[0], frames, ids, c->args[3]);
    });
    fq(kFqGet, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        c->args[1] = 0;
        return k.fqGetLocked(c->args[0], 0, &c->args[1]);
    });
    fq(kFqGetv, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        auto* out = user<uint32_t>(c->args[1]);
        auto* ids = user<const uint32_t>(c->args[2]);
        // Only the low byte of this argument is the count.
        const uint32_t n = c->args[3] & 0xFF;
        if (!out || !ids || n == 0 || n > kFrameQMaxFramesInVApi)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.fqHandles.find(c->args[0]);
        if (it == k.fqHandles.end() || it->second.mode != 2)
            return kEInvalidArg;
        auto& qs = it->second.queues;
        // The same counting as for allocating several frames: requests are summed per queue and
        // compared with its length first, so a failing call removes nothing.
        std::vector<size_t> want(qs.size());
        for (uint32_t i = 0; i < n; ++i)
            if (ids[i] >= qs.size() || ++want[ids[i]] > qs[ids[i]].size())
                return kEFail;  // all or nothing
        for (uint32_t i = 0; i < n; ++i)
            k.fqGetLocked(c->args[0], ids[i], &out[i]);
        return kSOk;
    });
    // Frames in filled queue qid: a reader's own; for other handles the most
    // any reader has waiting.
    auto queued = [](KernelState& k, uint32_t h, uint32_t qid, uint32_t* n) {
        auto it = k.fqHandles.find(h);
        if (it == k.fqHandles.end())
            return kEInvalidArg;
        // The queue id is checked against the instance, not the handle, because handles that don't
        // read have no queues to check against.
        const FrameQInst& q = k.frameQs[it->second.inst];
        if (qid >= q.numQueues)
            return kEInvalidArg;
        if (it->second.mode == 2) {
            *n = static_cast<uint32_t>(it->second.queues[qid].size());
            return kSOk;
        }
        *n = 0;
        // With two readers that have 2 and 5 frames waiting, a writer sees 5, the backlog of the
        // slowest. Without readers the answer is 0.
        for (const auto& [oh, o] : k.fqHandles)
            if (o.inst == it->second.inst && o.mode == 2)
                *n = std::max(*n, static_cast<uint32_t>(o.queues[qid].size()));
        return kSOk;
    };
    fq(kFqGetNumFrames, [queued](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        return queued(k, c->args[0], 0, &c->args[1]);
    });
    fq(kFqGetvNumFrames, [queued](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        auto* counts = user<uint32_t>(c->args[1]);
        auto* ids = user<const uint32_t>(c->args[2]);
        if (!counts || !ids || c->args[3] > kFrameQMaxFramesInVApi)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        // Stops at the first bad queue id; the counts before it are already stored.
        for (uint32_t i = 0; i < c->args[3]; ++i)
            if (int32_t st = queued(k, c->args[0], ids[i], &counts[i]))
                return st;
        return kSOk;
    });
    fq(kFqControl, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        // Succeeds for a live handle and has no other effect.
        return k.fqHandles.count(static_cast<FrameQCmd*>(a)->args[0]) ? kSOk : kEInvalidArg;
    });
    fq(kFqRegisterNotifier, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        uint32_t gate, cnm;
        {
            std::lock_guard<std::mutex> g(k.mu);
            auto it = k.fqHandles.find(c->args[0]);
            if (it == k.fqHandles.end())
                return kEInvalidArg;
            // Kept per handle, because fqPut uses it to choose the client entry of each reader
            // separately.
            it->second.notifyId = c->args[1] & 0xFFFF;
            gate = k.frameQs[it->second.inst].gate;
            cnm = k.frameQs[it->second.inst].cnm;
        }
        k.cnmArm(gate, cnm, c->args[1] & 0xFFFF);
        return kSOk;
    });
    fq(kFqUnregisterNotifier, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.fqHandles.find(static_cast<FrameQCmd*>(a)->args[0]);
        if (it == k.fqHandles.end())
            return kEInvalidArg;
        // fqPut passes over readers with this value: their frames are still queued, but no event
        // is raised for them.
        it->second.notifyId = 0xFFFF;
        return kSOk;
    });
    // Builds the handler for the single or the several-pool command. Both need the same chain from
    // handle to instance to buffer manager, and the flag decides whether pool 0 alone is reported.
    auto freeCounts = [](bool vector) {
        return [vector](KernelState& k, CoreIpcFile*, void* a) {
            auto* c = static_cast<FrameQCmd*>(a);
            std::lock_guard<std::mutex> g(k.mu);
            auto hit = k.fqHandles.find(c->args[0]);
            auto it = hit == k.fqHandles.end() ? k.frameQs.end() : k.frameQs.find(hit->second.inst);
            if (it == k.frameQs.end())
                return kEInvalidArg;
            FrameBufMgr* m = bufMgrOf(k, it->second.bufMgr);
            // A queue can outlive its buffer manager, as deleting a manager doesn't look at the
            // queues tied to it. That case gets a status of its own.
            if (!m)
                return kEInvalidState;
            if (!vector) {
                c->args[1] = static_cast<uint32_t>(m->pools[0].free.size());
                return kSOk;
            }
            auto* counts = user<uint32_t>(c->args[1]);
            auto* ids = user<const uint32_t>(c->args[2]);
            if (!counts || !ids || c->args[3] > kFrameQMaxFramesInVApi)
                return kEInvalidArg;
            for (uint32_t i = 0; i < c->args[3]; ++i) {
                if (ids[i] >= m->pools.size())
                    return kEInvalidArg;
                counts[i] = static_cast<uint32_t>(m->pools[ids[i]].free.size());
            }
            return kSOk;
        };
    };
    fq(kFqGetNumFreeFrames, freeCounts(false));
    fq(kFqGetvNumFreeFrames, freeCounts(true));
}


// ---- FrameQ instance operations, shared by the commands and the core view ------------------------
int32_t KernelState::fqOpenLocked(const std::string& name, uint32_t sharedAddr, uint32_t mode, uint32_t* handle)
{
    if (mode != 1 && mode != 2)
        return kEInvalidArg;
    // Looks up by name if there is one, otherwise by the address of the instance information. The
    // creator's handle was counted at creation, so the first open raises the count to 2.
    for (auto& [ih, q] : frameQs)
        if ((!name.empty() && q.name == name) || (name.empty() && sharedAddr != kInvalidSRPtr && sharedAddr == q.info)) {
            ++q.opens;
            FrameQHandle fh;
            fh.inst = ih;
            fh.mode = mode;
            // Only a reader gets queues. They start empty: frames put before this open went to the
            // readers of that time and don't appear here.
            if (mode == 2)
                fh.queues.resize(q.numQueues);
            *handle = newHandleFor();
            fqHandles[*handle] = std::move(fh);
            return kSOk;
        }
    return kENotFound;
}

int32_t KernelState::fqCloseLocked(uint32_t handle, std::vector<std::pair<uint32_t, uint32_t>>* freed)
{
    auto it = fqHandles.find(handle);
    // The creator's handle can't be closed, just deleted, since deleting also takes down the
    // instance.
    if (it == fqHandles.end() || it->second.mode == 0)
        return kEInvalidArg;
    // The reader's share of each waiting frame is given up. The frame returns to its pool once the
    // other readers have let go of theirs, and freed then lists it.
    for (auto& queue : it->second.queues)
        for (uint32_t f : queue)
            frameReleaseLocked(f, freed);  // frames the reader never took
    auto q = frameQs.find(it->second.inst);
    if (q != frameQs.end() && q->second.opens)
        --q->second.opens;
    // Erased last, because the queues and the instance id are read through the iterator. The
    // instance remains even when its count drops.
    fqHandles.erase(it);
    return kSOk;
}

// A put hands each frame to every reader of the instance: the first reader
// gets the frame itself, every further one a duplicate. Each reader whose
// client entry is due is told.
int32_t KernelState::fqPut(uint16_t src, uint32_t handle, const uint32_t* frames, const uint32_t* qids, uint32_t n)
{
    std::shared_ptr<Gate> gate;
    uint32_t inst;
    {
        std::lock_guard<std::mutex> g(mu);
        auto it = fqHandles.find(handle);
        if (it == fqHandles.end())
            return kEInvalidArg;
        // mu is held just long enough to find the gate and is released before the gate is entered,
        // to keep the order of gate first, then mu.
        inst = it->second.inst;
        gate = gates[frameQs[inst].gate & 0x7FFFFFFFu];
    }
    uint32_t key = 0;
    gateEnter(gate, &key);
    std::vector<PendingEvent> events;
    int32_t st = kSOk;
    {
        std::lock_guard<std::mutex> g(mu);
        // The instance is looked up again because it may have been deleted while this thread
        // waited at the gate. The reader pointers gathered below stay good as long as mu is held,
        // since handles are added and removed under it.
        auto qit = frameQs.find(inst);
        std::vector<FrameQHandle*> readers;
        for (auto& [h, fh] : fqHandles)
            if (fh.inst == inst && fh.mode == 2)
                readers.push_back(&fh);
        if (qit == frameQs.end())
            st = kEInvalidArg;
        else if (readers.empty())
            st = kEFail;  // nobody to take the frames: they stay the caller's
        // Frames are handled one after another. If the second of three is bad, the first has
        // already been delivered and stays so; the error covers the second and third, which remain
        // the caller's.
        for (uint32_t i = 0; st == kSOk && i < n; ++i) {
            const uint32_t qid = qids ? qids[i] : 0;
            FrameBufMgr* owner = frameOwnerLocked(frames[i]);
            // Rejects a queue id out of range, an address that no manager knows and a frame lying
            // free in its pool.
            if (qid >= qit->second.numQueues || !owner || owner->frames[frames[i]].refs == 0) {
                st = kEInvalidArg;
                break;
            }
            // All copies for one frame are made before any is queued, so either every reader gets
            // it or none does. Three readers give {frame, d1, d2} and raise the count of a frame
            // held once to 3.
            std::vector<uint32_t> copies{frames[i]};
            for (size_t r = 1; r < readers.size() && st == kSOk; ++r) {
                uint32_t d = 0;
                st = frameDupLocked(*owner, frames[i], &d);
                if (st == kSOk)
                    copies.push_back(d);
            }
            if (st != kSOk) {
                // The undo starts at 1 because index 0 is the caller's own frame, which it keeps
                // after a failure.
                for (size_t j = 1; j < copies.size(); ++j)
                    frameReleaseLocked(copies[j], nullptr);
                break;
            }
            for (size_t r = 0; r < readers.size(); ++r) {
                auto& queue = readers[r]->queues[qid];
                queue.push_back(copies[r]);
                // The reader's notifier id picks its client entry, the queue id the sub-entry, and
                // the length after the push is compared with the water mark. A reader with a mark
                // of 3 is told when its third frame waits.
                if (readers[r]->notifyId != 0xFFFF)
                    cnmDueEvents(qit->second.cnm, static_cast<int32_t>(readers[r]->notifyId), qid,
                                 static_cast<uint32_t>(queue.size()), &events);
            }
        }
    }
    // Events go out after the gate is left, and also after a failure, because frames delivered
    // before it may have made a reader due.
    gateLeave(gate, key);
    raise(src, events);
    return st;
}

// Takes the oldest frame of one of the reader's own queues. The reference count doesn't change:
// the hold passes from the queue to the caller, who must free the frame later. An empty queue
// gives kEFail, and handles that don't read are refused.
int32_t KernelState::fqGetLocked(uint32_t handle, uint32_t qid, uint32_t* phys)
{
    auto it = fqHandles.find(handle);
    if (it == fqHandles.end() || it->second.mode != 2 || qid >= it->second.queues.size())
        return kEInvalidArg;
    auto& queue = it->second.queues[qid];
    if (queue.empty())
        return kEFail;
    *phys = queue.front();
    queue.pop_front();
    return kSOk;
}
// ---- RingIO and RingIOShm ------------------------------------------------------------------------
void KernelState::addRingIO()
{
    // This module keeps no state of its own here: its handlers just answer the configuration,
    // setup and parameter commands.
    auto sh = [this](uint32_t nr, Handler h) { add(Module::RingIOShm, ringShmCmd(nr), false, std::move(h)); };
    sh(kNrGetConfig, [](KernelState&, CoreIpcFile*, void* a) {
        auto* cfg = user<RingIOShmConfigWire>(static_cast<RingIOShmCmd*>(a)->arg);
        if (!cfg)
            return kEInvalidArg;
        cfg->reserved = 0;
        return kSOk;
    });
    sh(kNrSetup, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    sh(kNrDestroy, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    sh(kNrParamsInit, [](KernelState&, CoreIpcFile*, void* a) {
        auto* p = user<uint32_t>(static_cast<RingIOShmCmd*>(a)->arg);
        if (!p)
            return kEInvalidArg;
        *p = 0;
        return kSOk;
    });

    auto rg = [this](uint32_t nr, Handler h) { add(Module::RingIO, ringCmd(nr), false, std::move(h)); };
    rg(kNrGetConfig, [](KernelState&, CoreIpcFile*, void* a) {
        auto* cfg = user<RingIOConfigWire>(static_cast<RingIOCmd*>(a)->args[0]);
        if (!cfg)
            return kEInvalidArg;
        *cfg = RingIOConfigWire{32, 64};
        return kSOk;
    });
    rg(kNrSetup, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    rg(kNrDestroy, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    rg(kNrParamsInit, [](KernelState&, CoreIpcFile*, void* a) {
        auto* p = user<RingIOParamsWire>(static_cast<RingIOCmd*>(a)->args[0]);
        if (!p)
            return kEInvalidArg;
        std::memset(p, 0, sizeof *p);
        // The default ring has 4096 bytes of data and 256 bytes of room for attributes.
        p->dataSharedAddrSize = 4096;
        p->attrSharedAddrSize = 256;
        return kSOk;
    });
    rg(kRgSharedMemReq, [](KernelState&, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        auto* p = user<RingIOParamsWire>(c->args[0]);
        if (!p)
            return kEInvalidArg;
        // The parts are reported separately and their sum goes to args[1]. With the default
        // parameters the data and attribute parts are already multiples of 128 and add 4352 bytes
        // to the control part.
        c->args[2] = kRingCtrlSize + cnmBytes(kBlockAlign, kRingCnmEntries);
        c->args[3] = alignUp(p->dataSharedAddrSize, kBlockAlign);
        c->args[4] = alignUp(p->attrSharedAddrSize, kBlockAlign);
        c->args[1] = c->args[2] + c->args[3] + c->args[4];
        return kSOk;
    });
    rg(kNrCreate, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        auto* p = user<RingIOParamsWire>(c->args[0]);
        if (!p || p->dataSharedAddrSize == 0)
            return kEInvalidArg;
        std::string name;
        if (c->args[1] && !userString(p->name, c->args[1], &name))
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        for (const auto& [h, r] : k.rings)
            if (!name.empty() && r.name == name)
                return kEFail;
        RingInst r;
        r.name = name;
        uint32_t heap;
        const uint32_t ctrlSize = kRingCtrlSize + cnmBytes(kBlockAlign, kRingCnmEntries);
        // The control block and the data are placed independently: each may come from the caller
        // or from its own region's heap, and just the heap ones are recorded for release.
        r.ctrl = k.placeLocked(c->args[6], p->ctrlRegionId, ctrlSize, &heap);
        if (r.ctrl == kInvalidSRPtr)
            return kEMemory;
        if (heap) {
            r.blocks.push_back(r.ctrl);
            r.blockHeaps.push_back(heap);
        }
        const uint32_t data = k.placeLocked(c->args[7], p->dataRegionId, p->dataSharedAddrSize, &heap);
        if (data != kInvalidSRPtr && heap) {
            r.blocks.push_back(data);
            r.blockHeaps.push_back(heap);
        }
        r.cnm = r.ctrl + kRingCtrlSize;
        uint16_t cnmId = 0;
        // A failed data placement is carried on as handle 0, so that one check below covers every
        // failure and one block undoes them.
        const uint32_t cnmHandle = data == kInvalidSRPtr ? 0 : k.newCnmLocked(name, r.cnm, kRingCnmEntries, 1, &cnmId);
        r.gate = c->args[3] ? c->args[3] : k.newGateLocked(p->ctrlRegionId);
        if (!cnmHandle || !r.gate || !k.gates.count(r.gate) || !k.physOf(data, &r.dataPhys)) {
            if (!c->args[3] && r.gate)
                k.dropGateLocked(r.gate);
            k.cnms.erase(cnmHandle);
            releaseBlocks(k, r.blocks, r.blockHeaps);
            return kEMemory;
        }
        r.dataSize = p->dataSharedAddrSize;
        // Attributes are kept in r.attrs, not in shared memory. This size is the budget that the
        // set command charges against.
        r.attrSize = p->attrSharedAddrSize;
        r.opens = 1;
        if (c->args[3])
            r.gate |= 0x80000000u;
        const uint32_t inst = k.newHandleFor();
        const uint32_t gateSp = k.gates[r.gate & 0x7FFFFFFFu]->srptr;
        // The results are read out of r before it is moved into the map.
        c->args[4] = r.cnm;
        c->args[5] = gateSp;
        k.rings[inst] = std::move(r);
        const uint32_t h = k.newHandleFor();
        // This open mode marks the creator, which neither reads nor writes. Delete asks for it,
        // and close and acquire refuse it.
        k.ringHandles[h] = RingHandle{inst, 0xFFFFFFFFu};
        c->args[2] = h;
        return kSOk;
    });
    rg(kNrDelete, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        auto h = k.ringHandles.find(static_cast<RingIOCmd*>(a)->args[0]);
        if (h == k.ringHandles.end() || h->second.openMode != 0xFFFFFFFFu)
            return kEInvalidArg;
        // Reader and writer handles may still exist after this. Their calls then find no ring and
        // fail with kEInvalidArg, and closing them still works.
        auto it = k.rings.find(h->second.inst);
        if (it != k.rings.end()) {
            RingInst& r = it->second;
            for (auto c = k.cnms.begin(); c != k.cnms.end();)
                c = c->second.srptr == r.cnm ? k.cnms.erase(c) : std::next(c);
            if (!(r.gate & 0x80000000u))
                k.dropGateLocked(r.gate);
            releaseBlocks(k, r.blocks, r.blockHeaps);
            k.rings.erase(it);
        }
        k.ringHandles.erase(h);
        return kSOk;
    });
    rg(kNrOpen, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        auto* op = user<RingIOOpenParamsWire>(c->args[1]);
        std::string name;
        if (!op || !userString(c->args[3], c->args[2], &name) || name.empty())
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        // This command insists on a name and passes no address. The place of the last two results
        // in args differs from that of the open by address.
        return k.ringOpenLocked(name, kInvalidSRPtr, op->openMode, &c->args[0], &c->args[6], &c->args[7]);
    });
    rg(kRgOpenByAddr, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        auto* op = user<RingIOOpenParamsWire>(c->args[1]);
        if (!op)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        // The empty name makes ringOpenLocked compare control addresses instead.
        return k.ringOpenLocked("", c->args[4], op->openMode, &c->args[0], &c->args[2], &c->args[3]);
    });
    rg(kNrClose, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        return k.ringCloseLocked(static_cast<RingIOCmd*>(a)->args[0]);
    });
    // Runs fn on the ring with mu held throughout and passes it the handle's open mode. fn must
    // therefore not take mu, call cnmArm or call ringRelease, which lock it themselves.
    auto withRing = [](KernelState& k, uint32_t h, const std::function<int32_t(RingInst&, uint32_t)>& fn) {
        std::lock_guard<std::mutex> g(k.mu);
        auto rh = k.ringHandles.find(h);
        if (rh == k.ringHandles.end())
            return kEInvalidArg;
        auto it = k.rings.find(rh->second.inst);
        return it == k.rings.end() ? kEInvalidArg : fn(it->second, rh->second.openMode);
    };
    // Turns a plain getter into a command handler that stores the result in args[1]. The getter is
    // a function pointer, so the lambdas passed in can't capture anything.
    auto value = [withRing](uint32_t (*get)(const RingInst&, uint32_t)) {
        return [withRing, get](KernelState& k, CoreIpcFile*, void* a) {
            auto* c = static_cast<RingIOCmd*>(a);
            return withRing(k, c->args[0], [c, get](RingInst& r, uint32_t mode) {
                c->args[1] = get(r, mode);
                return kSOk;
            });
        };
    };
    rg(kRgGetValidSize, value([](const RingInst& r, uint32_t) { return r.validSize; }));
    // Space that the writer has acquired but not released is neither valid nor empty: of 4096
    // bytes with 1000 valid and 96 acquired, 3000 are empty.
    rg(kRgGetEmptySize, value([](const RingInst& r, uint32_t) { return r.dataSize - r.validSize - r.wAcquired; }));
    rg(kRgGetValidAttrSize, value([](const RingInst& r, uint32_t) { return r.attrUsed; }));
    rg(kRgGetEmptyAttrSize, value([](const RingInst& r, uint32_t) { return r.attrSize - r.attrUsed; }));
    // The writer's acquired space starts where the valid data ends, the reader's at the read
    // position. With 4096 bytes, a read position of 4000 and 200 valid bytes, the writer's offset
    // wraps to 104.
    rg(kRgGetAcquiredOffset, value([](const RingInst& r, uint32_t mode) {
        return mode == 1 ? (r.readPos + r.validSize) % r.dataSize : r.readPos;
    }));
    rg(kRgGetAcquiredSize, value([](const RingInst& r, uint32_t mode) { return mode == 1 ? r.wAcquired : r.rAcquired; }));
    rg(kRgGetWaterMark, value([](const RingInst& r, uint32_t) { return r.waterMark; }));
    rg(kRgAcquire, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        auto* size = user<uint32_t>(c->args[2]);
        if (!size)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        // size is both the request and the result, so it must be a usable address;
        // ringAcquireLocked writes the granted amount back.
        return k.ringAcquireLocked(c->args[0], size, &c->args[1]);
    });
    rg(kRgRelease, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        return k.ringRelease(k.opt.hostProcId, c->args[0], c->args[1]);
    });
    rg(kRgCancel, [withRing](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        // The acquired start is always computed from the released position plus the acquired
        // amount, so setting the amount to 0 is enough to step back. Valid data is not affected.
        return withRing(k, c->args[0], [](RingInst& r, uint32_t mode) {
            (mode == 1 ? r.wAcquired : r.rAcquired) = 0;
            return kSOk;
        });
    });
    rg(kRgFlush, [withRing](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        auto* bytes = user<uint32_t>(c->args[4]);
        return withRing(k, c->args[0], [bytes](RingInst& r, uint32_t) {
            if (bytes)
                *bytes = r.validSize;
            // The read position jumps to the end of the valid data. The writer's start is the sum
            // of both, so it stays where it was, and space the writer has acquired remains good.
            // validSize is cleared last because both lines need it.
            r.readPos = (r.readPos + r.validSize) % r.dataSize;
            r.read += r.validSize;
            r.validSize = 0;
            r.rAcquired = 0;
            // Attributes go with the data they were attached to, and their whole budget is free
            // again.
            r.attrs.clear();
            r.attrUsed = 0;
            return kSOk;
        });
    });
    // Get: the reader takes the attribute at its read position: -5 when none
    // is kept, -1 while data lies before it, -2 (size set to what it needs)
    // when the caller's room is too small.
    rg(kRgGetAttribute, [withRing](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        auto* type = user<uint16_t>(c->args[1]);
        auto* param = user<uint32_t>(c->args[2]);
        auto* data = user<uint8_t>(c->args[3]);
        auto* size = user<uint32_t>(c->args[4]);
        return withRing(k, c->args[0], [=](RingInst& r, uint32_t mode) {
            if (mode != 0)
                return kEInvalidArg;
            if (r.attrs.empty())
                return kENotFound;
            const RingInst::Attr& at = r.attrs.front();
            // Positions are running byte counts, not buffer offsets. Bytes acquired but not yet
            // released count as read: an attribute at 100 with 60 bytes released is reached once
            // 40 more are acquired.
            if (at.pos != r.read + r.rAcquired)
                return kEFail;
            // An attribute without data needs no buffer. In the refused case the attribute stays
            // queued, so the caller can ask again with the size it was told.
            if (!at.data.empty() && (!data || !size || *size < at.data.size())) {
                if (size)
                    *size = static_cast<uint32_t>(at.data.size());
                return kEInvalidArg;
            }
            if (type)
                *type = at.type;
            if (param)
                *param = at.param;
            if (size) {
                if (data)
                    std::memcpy(data, at.data.data(), at.data.size());
                *size = static_cast<uint32_t>(at.data.size());
            }
            // Gives back exactly what the set command charged, so both formulas must match. It
            // stands before the pop because at refers to the element being removed.
            r.attrUsed -= 12 + alignUp(static_cast<uint32_t>(at.data.size()), 4);
            r.attrs.pop_front();
            return kSOk;
        });
    });
    // Set: the writer places an attribute after the data it has released; -1
    // when the attribute buffer has no room for it.
    rg(kRgSetAttribute, [withRing](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        const uint32_t n = c->args[4];
        auto* data = user<const uint8_t>(c->args[3]);
        if (n && (!data || n > 4096))
            return kEInvalidArg;
        return withRing(k, c->args[0], [=](RingInst& r, uint32_t mode) {
            if (mode != 1)
                return kEInvalidArg;
            // Each attribute costs 12 bytes plus its data rounded up to 4, so 5 bytes of data cost
            // 20.
            const uint32_t cost = 12 + alignUp(n, 4);
            if (cost > r.attrSize - r.attrUsed)
                return kEFail;
            // The position is the count of bytes released so far, so data that is acquired but not
            // released will come after the attribute. This count never goes down, which keeps the
            // list in order of position and lets readers look at the front alone.
            RingInst::Attr at{r.written, static_cast<uint16_t>(c->args[1]), c->args[2], {}};
            if (n)
                at.data.assign(data, data + n);
            r.attrs.push_back(std::move(at));
            r.attrUsed += cost;
            return kSOk;
        });
    });
    rg(kRgRegisterNotifier, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        // Carries the gate, address and entry out of the locked block, since cnmArm has to be
        // called without mu.
        std::tuple<uint32_t, uint32_t, uint32_t> arm;
        {
            std::lock_guard<std::mutex> g(k.mu);
            auto rh = k.ringHandles.find(c->args[0]);
            if (rh == k.ringHandles.end() || !k.rings.count(rh->second.inst))
                return kEInvalidArg;
            rh->second.notifyId = c->args[1] & 0xFFFF;
            RingInst& r = k.rings[rh->second.inst];
            // Type and mark belong to the ring, so the last registration from either side holds.
            // cnmDueLocked decides from the type and mark in the client entry, not from these.
            r.notifyType = c->args[2];
            r.waterMark = c->args[3];
            arm = {r.gate, r.cnm, rh->second.notifyId};
        }
        k.cnmArm(std::get<0>(arm), std::get<1>(arm), std::get<2>(arm));
        return kSOk;
    });
    rg(kRgUnregisterNotifier, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        auto rh = k.ringHandles.find(static_cast<RingIOCmd*>(a)->args[0]);
        if (rh == k.ringHandles.end())
            return kEInvalidArg;
        // ringRelease skips a peer with this value when it looks for someone to tell.
        rh->second.notifyId = 0xFFFF;
        return kSOk;
    });
    rg(kRgSetNotifyType, [withRing](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        return withRing(k, c->args[0], [c](RingInst& r, uint32_t) {
            r.notifyType = c->args[1];
            return kSOk;
        });
    });
    rg(kRgSetWaterMark, [withRing](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        return withRing(k, c->args[0], [c](RingInst& r, uint32_t) {
            r.waterMark = c->args[1];
            return kSOk;
        });
    });
}


// ---- RingIO instance operations, shared by the commands and the core view -------------------------
int32_t KernelState::ringOpenLocked(const std::string& name, uint32_t ctrl, uint32_t openMode, uint32_t* handle, uint32_t* cnm,
                                    uint32_t* gate)
{
    // Mode 0 reads and mode 1 writes.
    if (openMode > 1)
        return kEInvalidArg;
    for (auto& [ih, r] : rings) {
        const bool match = name.empty() ? (ctrl != kInvalidSRPtr && r.ctrl == ctrl) : r.name == name;
        if (!match)
            continue;
        // The creator's handle has a mode of its own, so it never blocks an open.
        for (const auto& [hh, rh] : ringHandles)
            if (rh.inst == ih && rh.openMode == openMode)
                return kEFail;  // one reader and one writer
        ++r.opens;
        *handle = newHandleFor();
        // The new handle starts without a notifier; the peer's releases raise nothing for it until
        // one is registered.
        ringHandles[*handle] = RingHandle{ih, openMode, 0xFFFF};
        *cnm = r.cnm;
        *gate = gates[r.gate & 0x7FFFFFFFu]->srptr;
        return kSOk;
    }
    return kENotFound;
}

int32_t KernelState::ringCloseLocked(uint32_t handle)
{
    auto h = ringHandles.find(handle);
    if (h == ringHandles.end() || h->second.openMode == 0xFFFFFFFFu)
        return kEInvalidArg;
    auto it = rings.find(h->second.inst);
    if (it != rings.end()) {
        RingInst& r = it->second;
        (h->second.openMode == 1 ? r.wAcquired : r.rAcquired) = 0;
        if (r.opens)
            --r.opens;
    }
    // The handle goes even if the ring has already been deleted.
    ringHandles.erase(h);
    return kSOk;
}

// Acquire hands out contiguous space (writer) or data (reader) from where the
// last acquire ended; less than asked gives -20 when more lies past the
// buffer's end, -22 when no more is there.
int32_t KernelState::ringAcquireLocked(uint32_t handle, uint32_t* size, uint32_t* phys)
{
    auto rh = ringHandles.find(handle);
    if (rh == ringHandles.end() || !rings.count(rh->second.inst))
        return kEInvalidArg;
    RingInst& r = rings[rh->second.inst];
    const uint32_t mode = rh->second.openMode;
    if (mode > 1)
        return kEInvalidArg;  // the creator neither reads nor writes
    const bool writer = mode == 1;
    // The writer starts behind the valid data and its earlier acquisitions, the reader behind its
    // own. In a ring of 100 with a read position of 70 and 20 valid bytes, the writer starts at
    // 90; after acquiring 10 it goes on at 0.
    const uint32_t start = writer ? (r.readPos + r.validSize + r.wAcquired) % r.dataSize : (r.readPos + r.rAcquired) % r.dataSize;
    uint32_t avail = writer ? r.dataSize - r.validSize - r.wAcquired : r.validSize - r.rAcquired;
    if (!writer && !r.attrs.empty()) {  // the reader stops at the next attribute
        // With the attribute at 150 and the reader at 120, at most 30 bytes are given. At the
        // attribute itself nothing is, until it has been fetched. Comparing before subtracting
        // keeps the difference from wrapping below zero.
        const uint64_t at = r.attrs.front().pos, from = r.read + r.rAcquired;
        avail = at > from ? static_cast<uint32_t>(std::min<uint64_t>(avail, at - from)) : 0;
    }
    const uint32_t toEnd = r.dataSize - start;
    // In a ring of 100 with 80 bytes free and a start of 90, a request for 30 yields 10. As 80 is
    // more than 10, the status is kRingIOShortWrap, and a second acquire gets the rest from offset
    // 0. A reader held back by an attribute gets kRingIOShortData.
    const uint32_t got = std::min(*size, std::min(avail, toEnd));
    int32_t st = kSOk;
    if (got < *size)
        st = avail > got ? kRingIOShortWrap : kRingIOShortData;
    *size = got;
    (writer ? r.wAcquired : r.rAcquired) += got;
    *phys = r.dataPhys + start;
    // A short status still comes with an acquisition: the granted bytes, possibly 0, are counted
    // above and have to be released or cancelled.
    return st;
}

// Release by the writer makes data valid and tells a due reader (with the
// valid size); release by the reader frees space and tells a due writer
// (with the empty size).
int32_t KernelState::ringRelease(uint16_t src, uint32_t handle, uint32_t n)
{
    std::shared_ptr<Gate> gate;
    {
        std::lock_guard<std::mutex> g(mu);
        auto rh = ringHandles.find(handle);
        if (rh == ringHandles.end() || !rings.count(rh->second.inst))
            return kEInvalidArg;
        // Just the gate is fetched here. Handle and ring are checked again below, since either may
        // disappear while this thread waits to enter.
        gate = gates[rings[rh->second.inst].gate & 0x7FFFFFFFu];
    }
    uint32_t key = 0;
    gateEnter(gate, &key);
    std::vector<PendingEvent> events;
    int32_t st = kSOk;
    {
        std::lock_guard<std::mutex> g(mu);
        auto rh = ringHandles.find(handle);
        if (rh == ringHandles.end() || !rings.count(rh->second.inst)) {
            st = kEInvalidArg;
        } else {
            RingInst& r = rings[rh->second.inst];
            const uint32_t mode = rh->second.openMode;
            // Part of an acquisition may be released. With 30 bytes acquired, releasing 10 leaves
            // 20 acquired and adds 10 valid; the sum is unchanged, so the next acquire of the
            // writer starts at the same place as before.
            if (mode == 1 && n <= r.wAcquired) {
                r.wAcquired -= n;
                r.validSize += n;
                // written and read count bytes over the ring's life, and their difference stays
                // equal to validSize. Attribute positions rely on both.
                r.written += n;
            } else if (mode == 0 && n <= r.rAcquired) {
                // The checks allow no more than was acquired, so none of these subtractions can go
                // below zero. Moving readPos by the same n keeps the next start of the reader
                // unchanged.
                r.rAcquired -= n;
                r.validSize -= n;
                r.read += n;
                r.readPos = (r.readPos + n) % r.dataSize;
            } else {
                st = kEInvalidArg;
            }
            // Releasing nothing is accepted but tells nobody, as neither size has changed.
            // Otherwise the other side is looked up by its mode: a ring has at most one handle of
            // each, and the creator's matches neither.
            if (st == kSOk && n > 0)
                for (const auto& [hh, peer] : ringHandles)
                    if (peer.inst == rh->second.inst && peer.openMode == (mode == 1 ? 0u : 1u) && peer.notifyId != 0xFFFF)
                        cnmDueEvents(r.cnm, static_cast<int32_t>(peer.notifyId), 0,
                                     mode == 1 ? r.validSize : r.dataSize - r.validSize - r.wAcquired, &events);
        }
    }
    // The gate is left before the events are sent, as in fqPut. The list is empty after a failure,
    // so nothing is sent then.
    gateLeave(gate, key);
    raise(src, events);
    return st;
}

}  // namespace coreipc
