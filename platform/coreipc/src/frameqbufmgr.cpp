// The FrameQBufMgr node and the frames of its pools.
#include "frameqbufmgr.h"

#include "state.h"

#include <algorithm>

namespace coreipc {

namespace {

// Keeps pools of frames in shared memory and counts the references to them. create lays the pools
// out through carvePools; after that a frame, known by the physical address of its header, moves
// from a pool's free list to a holder and back through takeLocked, dupLocked and releaseLocked.
// The handlers and the calls made by FrameQ share these helpers, and mu_ guards the managers,
// their free lists and the frame records. Whoever releases frames collects the pools that gained
// one and passes them to notifyFreed after dropping mu_.
constexpr uint32_t kBufMgrCnmEntries = 8;
constexpr uint32_t kBufMgrCnmSubEntries = 8;
constexpr uint32_t kBlockAlign = 128;
constexpr uint32_t kMaxFramesPerPool = 256;
constexpr uint32_t kHeaderHead = 24;  // the frame header before its buffer descriptors
constexpr const char* kTable = "FrameQBufMgr";

// Takes size bytes from a caller's area (srptr, left) or from a region heap;
// the physical address, 0 when there is no room.
uint32_t carve(KernelState& k, NotifierParts& parts, uint32_t* area, uint32_t* left, uint16_t regionId, uint32_t size)
{
    // The area advances by the rounded size, so pieces keep the alignment of its start: a
    // 1025-byte buffer uses up 1152 bytes.
    size = alignUp(size, kBlockAlign);
    uint32_t phys;
    // A caller's area that runs short is a failure; the rest is not taken from the heap instead.
    if (*area != kInvalidSRPtr) {
        if (*left < size || !k.regions.physOf(*area, &phys))
            return 0;
        *area += size;
        *left -= size;
        return phys;
    }
    // Placed through parts, the object that create rolls back on failure and remove releases.
    const uint32_t sp = parts.place(k, kInvalidSRPtr, regionId, size);
    return sp != kInvalidSRPtr && k.regions.physOf(sp, &phys) ? phys : 0;
}

}  // namespace

const CommandTable<FrameQBufMgr>& FrameQBufMgr::commands()
{
    static const CommandTable<FrameQBufMgr> table = {
        {fqbmCmd(kNrGetConfig), &FrameQBufMgr::getConfig},
        {fqbmCmd(kNrSetup), &FrameQBufMgr::setup},
        {fqbmCmd(kNrDestroy), &FrameQBufMgr::accept},
        {fqbmCmd(kNrParamsInit), &FrameQBufMgr::paramsInit},
        {fqbmCmd(kFbShMemParamsInit), &FrameQBufMgr::paramsInit},
        {fqbmCmd(kNrCreate), &FrameQBufMgr::create},
        {fqbmCmd(kNrDelete), &FrameQBufMgr::remove},
        {fqbmCmd(kNrOpen), &FrameQBufMgr::open},
        {fqbmCmd(kNrClose), &FrameQBufMgr::close},
        {fqbmCmd(kFbGetHandle), &FrameQBufMgr::getHandle},
        {fqbmCmd(kFbAlloc), &FrameQBufMgr::alloc},
        {fqbmCmd(kFbAllocv), &FrameQBufMgr::allocv},
        {fqbmCmd(kFbFree), &FrameQBufMgr::free},
        {fqbmCmd(kFbDup), &FrameQBufMgr::dup},
        {fqbmCmd(kFbDupv), &FrameQBufMgr::dupv},
        {fqbmCmd(kFbRegisterNotifier), &FrameQBufMgr::registerNotifier},
        {fqbmCmd(kFbUnregisterNotifier), &FrameQBufMgr::unregisterNotifier},
        {fqbmCmd(kFbTranslateAddr), &FrameQBufMgr::translateAddr},
        {fqbmCmd(kFbGetNumFreeFrames), &FrameQBufMgr::getNumFreeFrames},
        {fqbmCmd(kFbGetvNumFreeFrames), &FrameQBufMgr::getvNumFreeFrames},
    };
    return table;
}

// ---- frames -------------------------------------------------------------------------------
FrameQBufMgr::Mgr* FrameQBufMgr::ownerLocked(uint32_t frame, uint32_t* mgr)
{
    // Searches the managers one by one, since an address alone doesn't tell its owner. Duplicates
    // have records of their own in frames and are found the same way.
    for (auto& [h, m] : mgrs_.items())
        if (m.frames.count(frame)) {
            if (mgr)
                *mgr = h;
            return &m;
        }
    return nullptr;
}

// Resets a frame's descriptors as it leaves the pool.
void FrameQBufMgr::freshFrame(uint32_t phys)
{
    auto* h = static_cast<FrameHeaderWire*>(k_.memory.at(phys, kHeaderHead));
    // The head has to be readable before numFrameBuffers can be used to check the full length. If
    // either check fails the header is left as it is and the frame is still handed out.
    if (!h || !k_.memory.at(phys, kHeaderHead + sizeof(FrameBufInfoWire) * h->numFrameBuffers))
        return;
    for (uint32_t i = 0; i < h->numFrameBuffers; ++i) {
        // The buffer's address and size stay as carvePools set them; just the description of the
        // data is cleared.
        h->frameBufInfo[i].dataStartOffset = 0;
        h->frameBufInfo[i].validSize = 0;
    }
}

int32_t FrameQBufMgr::takeLocked(Mgr& m, uint32_t pool, uint32_t* frame)
{
    if (pool >= m.pools.size() || m.pools[pool].free.empty())
        return kEFail;
    *frame = m.pools[pool].free.front();
    // Taken from the front while releaseLocked adds at the back, so the frame that has been free
    // longest is reused first.
    m.pools[pool].free.pop_front();
    m.frames[*frame].refs = 1;
    freshFrame(*frame);
    return kSOk;
}

// A duplicate is a header of its own with the same buffers; the base frame
// goes back to its pool once it and every duplicate are freed.
int32_t FrameQBufMgr::dupLocked(Mgr& m, uint32_t phys, uint32_t* dup)
{
    auto it = m.frames.find(phys);
    // A record with no references is a frame lying in its pool, and that can't be duplicated.
    if (it == m.frames.end() || it->second.refs == 0)
        return kEInvalidArg;
    // A duplicate of a duplicate hangs on the same base, so there are no chains. If B is made from
    // A, and C from B, both have base A and A counts 3.
    const uint32_t base = it->second.base ? it->second.base : phys;
    auto* src = static_cast<FrameHeaderWire*>(k_.memory.at(phys, kHeaderHead));
    // headerSize is read from the header itself, so the whole length is checked before it is
    // copied.
    if (!src || !k_.memory.at(phys, src->headerSize))
        return kEInvalidArg;
    const uint32_t size = src->headerSize;
    uint32_t heap = 0;
    // The new header comes from the heap of the region the source header lies in, and heap and sp
    // are kept in the record so that the block can be given back.
    const uint32_t sp = k_.heaps.place(kInvalidSRPtr, k_.regions.regionOf(k_.regions.srptrOf(phys)), size, &heap);
    uint32_t dphys;
    if (sp == kInvalidSRPtr || !k_.regions.physOf(sp, &dphys)) {
        if (sp != kInvalidSRPtr)
            k_.heaps.free(heap, sp);
        return kEMemory;
    }
    // Copied from the frame that was named, not from the base, so the duplicate starts with that
    // frame's current offsets and valid sizes. The buffer addresses are copied too, which is what
    // makes the buffers shared.
    std::memcpy(k_.memory.at(dphys, size), src, size);
    Frame f;
    f.pool = it->second.pool;
    f.refs = 1;
    f.base = base;
    f.dupSrptr = sp;
    f.dupHeap = heap;
    m.frames[dphys] = f;
    // The duplicate's own record stays at 1; the references that keep the buffers in use are
    // counted at the base.
    ++m.frames[base].refs;
    *dup = dphys;
    return kSOk;
}

int32_t FrameQBufMgr::releaseLocked(uint32_t phys, FreedPools* freed)
{
    uint32_t mh = 0;
    Mgr* m = ownerLocked(phys, &mh);
    if (!m)
        return kEInvalidArg;
    // A copy, because the record may be erased below while its fields are still needed.
    const Frame f = m->frames[phys];
    if (f.refs == 0)
        return kEInvalidArg;  // already free
    uint32_t base = phys;
    // A nonzero base marks a duplicate. Its header block goes back to the heap at once, and then
    // the base loses one reference.
    if (f.base) {
        base = f.base;
        k_.heaps.free(f.dupHeap, f.dupSrptr);
        m->frames.erase(phys);
    }
    Frame& b = m->frames[base];
    // With A and its duplicate B, freeing A first takes the count from 2 to 1 and A stays out of
    // the pool; freeing B brings it to 0 and returns A.
    if (b.refs && --b.refs == 0) {
        m->pools[b.pool].free.push_back(base);
        if (freed)
            freed->push_back({mh, b.pool});
    }
    return kSOk;
}

// ---- for FrameQ and the cores ---------------------------------------------------------------
bool FrameQBufMgr::lookup(const std::string& name, uint32_t ctrl, BufMgrRef* out)
{
    std::lock_guard<std::mutex> g(mu_);
    bool found = false;
    // A given name decides alone. The address counts when the name is empty, and with neither one
    // nothing matches.
    for (const auto& [h, m] : mgrs_.items())
        if ((!name.empty() && m.name == name) || (name.empty() && ctrl != kInvalidSRPtr && m.srptr == ctrl)) {
            *out = BufMgrRef{h, m.srptr, m.name};
            found = true;
        }
    return found;
}

int32_t FrameQBufMgr::take(uint32_t mgr, uint32_t pool, uint32_t* frame)
{
    std::lock_guard<std::mutex> g(mu_);
    Mgr* m = mgrs_.find(mgr);
    return m ? takeLocked(*m, pool, frame) : kEInvalidArg;
}

int32_t FrameQBufMgr::release(uint32_t frame, FreedPools* freed)
{
    std::lock_guard<std::mutex> g(mu_);
    return releaseLocked(frame, freed);
}

int32_t FrameQBufMgr::copies(uint32_t frame, size_t n, std::vector<uint32_t>* out)
{
    std::lock_guard<std::mutex> g(mu_);
    Mgr* owner = ownerLocked(frame);
    if (!owner || owner->frames[frame].refs == 0)
        return kEInvalidArg;
    *out = {frame};
    // Starts at 1 because entry 0 is the frame itself: n = 3 makes two duplicates.
    for (size_t r = 1; r < n; ++r) {
        uint32_t d = 0;
        if (int32_t st = dupLocked(*owner, frame, &d)) {
            // Undoes the duplicates and skips entry 0, which stays the caller's. No pool is
            // reported because the frame's own reference keeps the base from reaching 0. out still
            // lists the released addresses, so it must not be used after an error.
            for (size_t j = 1; j < out->size(); ++j)
                releaseLocked((*out)[j], nullptr);
            return st;
        }
        out->push_back(d);
    }
    return kSOk;
}

// missing is the status for an unknown manager, which lets FrameQ answer kEInvalidState where the
// handler here answers kEInvalidArg. Pool 0 exists in every manager, since create refuses a pool
// count of 0.
int32_t FrameQBufMgr::freeInPool0(uint32_t mgr, uint32_t* count, int32_t missing)
{
    std::lock_guard<std::mutex> g(mu_);
    const Mgr* m = mgrs_.find(mgr);
    if (!m)
        return missing;
    *count = static_cast<uint32_t>(m->pools[0].free.size());
    return kSOk;
}

int32_t FrameQBufMgr::freeInPools(uint32_t mgr, const uint32_t* ids, uint32_t n, uint32_t* counts, int32_t missing)
{
    std::lock_guard<std::mutex> g(mu_);
    const Mgr* m = mgrs_.find(mgr);
    if (!m)
        return missing;
    // Tested after the manager, so an unknown manager is reported first even when the pointers are
    // null.
    if (!counts || !ids || n > kFrameQMaxFramesInVApi)
        return kEInvalidArg;
    for (uint32_t i = 0; i < n; ++i) {
        // Counts written before a bad id stay written.
        if (ids[i] >= m->pools.size())
            return kEInvalidArg;
        counts[i] = static_cast<uint32_t>(m->pools[ids[i]].free.size());
    }
    return kSOk;
}

// The caller must not hold mu_, which is locked here and can't be locked twice by one thread.
// Managers deleted in the meantime are passed over.
void FrameQBufMgr::notifyFreed(uint16_t src, const FreedPools& freed)
{
    for (const auto& [mh, pool] : freed) {
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard<std::mutex> g(mu_);
            const Mgr* m = mgrs_.find(mh);
            if (!m)
                continue;
            gate = k_.gates.get(m->parts.gate);
        }
        if (!gate)
            continue;
        std::vector<PendingEvent> events;
        {
            GateHold hold(gate);
            std::lock_guard<std::mutex> g(mu_);
            // Looked up a second time because mu_ was free while the gate was awaited. The count
            // is the present one: two frames returned to an empty pool make two entries, and both
            // may report 2.
            if (const Mgr* m = mgrs_.find(mh))
                k_.cnm.due(m->parts.cnm, -1, pool, static_cast<uint32_t>(m->pools[pool].free.size()), &events);
        }
        k_.notify.raise(src, events);
    }
}

// ---- handlers: instances ----------------------------------------------------------------------
// Words: handle, then per command (-, parameters, name address, name length; out: cnm, gate, id ...).
int32_t FrameQBufMgr::getConfig(const Request& r) { return putRecord(r.word(0), FrameQBufMgrConfigWire{64, 32, 0}); }

int32_t FrameQBufMgr::setup(const Request&)
{
    k_.names.ensure(kTable, sizeof(FrameQBufMgrInstInfo));
    return kSOk;
}

int32_t FrameQBufMgr::paramsInit(const Request& r)
{
    FrameQBufMgrShMemParamsWire p{};
    // With no areas given, carve takes headers and buffers from the region heap.
    p.sharedAddr = p.sharedAddrHdrBuf = p.sharedAddrFrmBuf = kInvalidSRPtr;
    p.numFreeFramePools = 1;
    p.numFreeFramesPerPool[0] = 4;
    p.numFrameBufsPerFrame[0] = 1;
    // Room for the head and one buffer descriptor, in line with the one buffer per frame set
    // above.
    p.frameHeaderBufSize[0] = kHeaderHead + sizeof(FrameBufInfoWire);
    p.frameBufSize[0][0] = 1024;
    return putRecord(r.word(1), p);
}

// Lays out every pool's frames: headers from the header area (or a region
// heap), buffers from the buffer area (or a region heap).
bool FrameQBufMgr::carvePools(Mgr& m, const FrameQBufMgrShMemParamsWire& p)
{
    // The positions run on across pools, so a caller's area has to hold the headers, or the
    // buffers, of all the pools together. A false return may leave pieces already taken, and
    // create rolls them back.
    uint32_t hdrArea = p.sharedAddrHdrBuf, hdrLeft = p.sharedAddrHdrBufSize;
    uint32_t bufArea = p.sharedAddrFrmBuf, bufLeft = p.sharedAddrFrmBufSize;
    m.pools.resize(p.numFreeFramePools);
    for (uint32_t pool = 0; pool < p.numFreeFramePools; ++pool) {
        const uint32_t nb = p.numFrameBufsPerFrame[pool];
        // A pool of 0 frames is allowed and just stays empty, but a frame without buffers is not.
        if (nb == 0 || nb > kFrameMaxBufs || p.numFreeFramesPerPool[pool] > kMaxFramesPerPool)
            return false;
        // A header size that is too small for nb descriptors is raised to fit, while a larger one
        // is kept as asked.
        const uint32_t hdrSize = std::max<uint32_t>(p.frameHeaderBufSize[pool], kHeaderHead + sizeof(FrameBufInfoWire) * nb);
        for (uint32_t f = 0; f < p.numFreeFramesPerPool[pool]; ++f) {
            const uint32_t hp = carve(k_, m.parts, &hdrArea, &hdrLeft, p.hdrBufRegionId, hdrSize);
            auto* h = hp ? static_cast<FrameHeaderWire*>(k_.memory.at(hp, hdrSize)) : nullptr;
            if (!h)
                return false;
            std::memset(h, 0, hdrSize);
            h->headerSize = static_cast<uint16_t>(hdrSize);
            h->frameBufMgrId = m.instId;
            h->numFrameBuffers = static_cast<uint8_t>(nb);
            for (uint32_t b = 0; b < nb; ++b) {
                const uint32_t size = p.frameBufSize[pool][b];
                // A buffer size of 0 gives bp 0 and so fails the whole layout.
                const uint32_t bp = size ? carve(k_, m.parts, &bufArea, &bufLeft, p.frmBufRegionId, size) : 0;
                if (!bp)
                    return false;
                h->frameBufInfo[b].frmBuffer = bp;
                h->frameBufInfo[b].bufSize = size;
            }
            m.frames[hp].pool = pool;
            // Reached when the header and all of its buffers are in place, so the free list
            // doesn't get half-built frames.
            m.pools[pool].free.push_back(hp);
            ++m.pools[pool].total;
        }
    }
    return true;
}

// Words in: parameters (2), name (3, length 4); out: handle (0), cnm (5), gate record (6), id (7).
int32_t FrameQBufMgr::create(const Request& r)
{
    auto& c = r.as<FrameQBufMgrCmd>();
    auto* p = user<FrameQBufMgrShMemParamsWire>(c.args[2]);
    if (!p || p->interfaceType != 0 || p->bufInterfaceType != 0 || p->numFreeFramePools == 0 ||
        p->numFreeFramePools > kFrameMaxPools)
        return kEInvalidArg;
    std::string name;
    if (c.args[4] && !userString(c.args[3], c.args[4], &name))
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    if (mgrs_.nameTaken(name))
        return kEFail;
    Mgr m;
    m.name = name;
    // The id is used up even if create fails later on.
    m.instId = nextId_++;
    m.srptr = m.parts.place(k_, p->sharedAddr, p->regionId, sizeof(FrameQBufMgrInstInfo));
    if (m.srptr == kInvalidSRPtr)
        return kEMemory;
    // A failure here isn't returned at once: cnmHandle stays unset and is caught by the test
    // below, which also covers the gate.
    m.parts.cnm = m.parts.place(k_, kInvalidSRPtr, p->regionId, ClientNotifyMgr::bytes(kBlockAlign, kBufMgrCnmEntries));
    uint16_t cnmId = 0;
    if (m.parts.cnm != kInvalidSRPtr)
        m.parts.cnmHandle = k_.cnm.make(name, m.parts.cnm, kBufMgrCnmEntries, kBufMgrCnmSubEntries, &cnmId);
    const bool gated = m.parts.takeGate(k_, p->gate, p->regionId);
    // The pools come last in the test, so they are laid out just when the notification manager and
    // the gate exist.
    if (!m.parts.cnmHandle || !gated || !carvePools(m, *p)) {
        m.parts.rollback(k_);
        return kEMemory;
    }
    auto* info = static_cast<FrameQBufMgrInstInfo*>(k_.regions.at(m.srptr, sizeof(FrameQBufMgrInstInfo)));
    *info = FrameQBufMgrInstInfo{0, m.instId, 0, m.parts.cnm, k_.gates.recordOf(m.parts.gate), {0, 0, 0}};
    if (!name.empty())
        k_.names.add(kTable, name, info, sizeof *info);
    m.opens = 1;
    c.args[0] = k_.newHandle();
    c.args[5] = m.parts.cnm;
    c.args[6] = info->gateSrptr;
    // The outputs are taken from m before it is moved into the registry.
    c.args[7] = m.instId;
    mgrs_.add(c.args[0], std::move(m));
    return kSOk;
}

int32_t FrameQBufMgr::remove(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    Mgr* m = mgrs_.find(r.word(0));
    if (!m)
        return kEInvalidArg;
    if (!m->name.empty())
        k_.names.drop(kTable, m->name);
    // Duplicate headers were placed directly on the heaps and not through parts, so the release
    // below doesn't cover them. Frames still held elsewhere have no owner after this, and
    // releasing one gives kEInvalidArg.
    for (const auto& [phys, f] : m->frames)
        if (f.base)
            k_.heaps.free(f.dupHeap, f.dupSrptr);  // duplicates still held
    m->parts.release(k_);
    mgrs_.erase(r.word(0));
    return kSOk;
}

// By name, or without one by the control structure's address; out: handle (0), cnm (4), gate record (5), id (6).
int32_t FrameQBufMgr::open(const Request& r)
{
    auto& c = r.as<FrameQBufMgrCmd>();
    auto* op = user<FrameQBufMgrOpenParamsWire>(c.args[2]);
    if (!op)
        return kEInvalidArg;
    std::string name;
    if (c.args[3] && !userString(op->name, c.args[3], &name))
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    const uint32_t h = name.empty() ? mgrs_.byAddr(op->sharedAddr) : mgrs_.byName(name);
    Mgr* m = mgrs_.find(h);
    if (!m)
        return kENotFound;
    ++m->opens;
    // Openers get the manager's own handle, not a new one as with FrameQ, so its users share one
    // handle and one notifyId.
    c.args[0] = h;
    c.args[4] = m->parts.cnm;
    c.args[5] = k_.gates.recordOf(m->parts.gate);
    c.args[6] = m->instId;
    return kSOk;
}

int32_t FrameQBufMgr::close(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    return mgrs_.close(r.word(0));
}

int32_t FrameQBufMgr::getHandle(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [h, m] : mgrs_.items())
        if (m.instId == r.word(1)) {
            r.word(0) = h;
            return kSOk;
        }
    return kENotFound;
}

int32_t FrameQBufMgr::registerNotifier(const Request& r)
{
    const uint32_t id = r.word(1) & 0xFFFF;
    uint32_t gate, cnm;
    {
        std::lock_guard<std::mutex> g(mu_);
        Mgr* m = mgrs_.find(r.word(0));
        if (!m)
            return kEInvalidArg;
        m->notifyId = id;
        gate = m->parts.gate;
        cnm = m->parts.cnm;
    }
    // Outside mu_, as arm is given the gate and notifyFreed takes the gate before mu_.
    k_.cnm.arm(gate, cnm, id);
    return kSOk;
}

int32_t FrameQBufMgr::unregisterNotifier(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    Mgr* m = mgrs_.find(r.word(0));
    if (!m)
        return kEInvalidArg;
    m->notifyId = 0xFFFF;
    return kSOk;
}

// ---- handlers: frames ---------------------------------------------------------------------
// Word 1 out: a frame of pool 0.
int32_t FrameQBufMgr::alloc(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    r.word(1) = 0;
    Mgr* m = mgrs_.find(r.word(0));
    return m ? takeLocked(*m, 0, &r.word(1)) : kEInvalidArg;
}

// Words: frames out (1), count (2), pool ids (3); all or nothing.
int32_t FrameQBufMgr::allocv(const Request& r)
{
    auto* out = user<uint32_t>(r.word(1));
    auto* ids = user<const uint32_t>(r.word(3));
    const uint32_t n = r.word(2);
    if (!out || !ids || n == 0 || n > kFrameQMaxFramesInVApi)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    Mgr* m = mgrs_.find(r.word(0));
    if (!m)
        return kEInvalidArg;
    // Demand is summed per pool first: ids {0, 0, 1} need two free frames in pool 0 and one in
    // pool 1. With mu_ held throughout, the second loop finds the free lists as they were counted.
    std::vector<uint32_t> want(m->pools.size());
    for (uint32_t i = 0; i < n; ++i)
        if (ids[i] >= m->pools.size() || ++want[ids[i]] > m->pools[ids[i]].free.size())
            return kEFail;
    for (uint32_t i = 0; i < n; ++i)
        takeLocked(*m, ids[i], &out[i]);
    return kSOk;
}

// Words: a frame (1) or an array of them (1) with its count (2).
int32_t FrameQBufMgr::free(const Request& r)
{
    FreedPools freed;
    int32_t st = kSOk;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!mgrs_.has(r.word(0)))
            return kEInvalidArg;
        // With a count of 0, word 1 is the frame address itself; otherwise it points to an array
        // of them.
        if (r.word(2) == 0) {
            st = releaseLocked(r.word(1), &freed);
        } else {
            auto* frames = user<const uint32_t>(r.word(1));
            if (!frames || r.word(2) > kFrameQMaxFramesInVApi)
                return kEInvalidArg;
            // A bad frame doesn't stop the loop. The frames after it are still released, and the
            // status returned is that of the last failure.
            for (uint32_t i = 0; i < r.word(2); ++i)
                if (int32_t s = releaseLocked(frames[i], &freed))
                    st = s;
        }
    }
    // Comes after mu_ is dropped, since notifyFreed locks it itself, and is also done when some
    // frames failed.
    notifyFreed(k_.opt.hostProcId, freed);
    return st;
}

// Words: frame (1), count (2), duplicates out (3); all or nothing.
int32_t FrameQBufMgr::dup(const Request& r)
{
    auto* out = user<uint32_t>(r.word(3));
    const uint32_t n = r.word(2);
    if (!out || n == 0 || n > kFrameQMaxFramesInVApi)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    Mgr* m = mgrs_.find(r.word(0));
    if (!m)
        return kEInvalidArg;
    for (uint32_t i = 0; i < n; ++i)
        if (int32_t st = dupLocked(*m, r.word(1), &out[i])) {
            // Takes back the duplicates made so far. The source frame still holds its reference,
            // so no pool gains a frame and nothing is reported.
            for (uint32_t j = 0; j < i; ++j)
                releaseLocked(out[j], nullptr);
            return st;
        }
    return kSOk;
}

// Words: per-frame arrays out (1, 32-bit addresses), duplicates per frame (2),
// frame count (3), frames (4); all or nothing.
int32_t FrameQBufMgr::dupv(const Request& r)
{
    auto* out = user<uint32_t>(r.word(1));
    auto* frames = user<const uint32_t>(r.word(4));
    const uint32_t nd = r.word(2), nf = r.word(3);
    if (!out || !frames || nd == 0 || nd > kFrameQMaxFramesInVApi || nf == 0 || nf > kFrameQMaxFramesInVApi)
        return kEInvalidArg;
    // Every output array is resolved before the first duplicate is made, so a bad address fails
    // with nothing to undo.
    for (uint32_t f = 0; f < nf; ++f)
        if (!user<uint32_t>(out[f]))
            return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    Mgr* m = mgrs_.find(r.word(0));
    if (!m)
        return kEInvalidArg;
    // Flat list of the duplicates over all frames, so a failure at a later frame also undoes those
    // of the earlier ones.
    std::vector<uint32_t> made;
    for (uint32_t f = 0; f < nf; ++f)
        for (uint32_t d = 0; d < nd; ++d) {
            // With two frames and three duplicates each, out[0] receives three duplicates of
            // frames[0] and out[1] three of frames[1].
            uint32_t* slot = user<uint32_t>(out[f]) + d;
            if (int32_t st = dupLocked(*m, frames[f], slot)) {
                for (uint32_t x : made)
                    releaseLocked(x, nullptr);
                return st;
            }
            made.push_back(*slot);
        }
    return kSOk;
}

// Address kinds: 0 physical (local addresses are made physical by the
// caller), 1 shared-region pointer. Words: out (1), kind out (2), address (3), kind in (4).
int32_t FrameQBufMgr::translateAddr(const Request& r)
{
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!mgrs_.has(r.word(0)))
            return kEInvalidArg;
    }
    if (r.word(2) > 1 || r.word(4) > 1)
        return kEInvalidArg;
    // The physical address is the middle step: a shared-region pointer is turned into one first,
    // and the result is turned back if a pointer is wanted. With kind 0 on both sides the address
    // comes back as given.
    uint32_t phys = r.word(3);
    if (r.word(4) == 1 && !k_.regions.physOf(r.word(3), &phys))
        return kEInvalidArg;
    if (r.word(2) == 1) {
        const uint32_t sp = k_.regions.srptrOf(phys);
        if (sp == kInvalidSRPtr)
            return kEInvalidArg;
        r.word(1) = sp;
    } else {
        r.word(1) = phys;
    }
    return kSOk;
}

int32_t FrameQBufMgr::getNumFreeFrames(const Request& r) { return freeInPool0(r.word(0), &r.word(1), kEInvalidArg); }

// Words: counts out (1), pool ids (2), count (3).
int32_t FrameQBufMgr::getvNumFreeFrames(const Request& r)
{
    auto* counts = user<uint32_t>(r.word(1));
    auto* ids = user<const uint32_t>(r.word(2));
    if (!counts || !ids || r.word(3) > kFrameQMaxFramesInVApi)
        return kEInvalidArg;
    return freeInPools(r.word(0), ids, r.word(3), counts, kEInvalidArg);
}

}  // namespace coreipc
