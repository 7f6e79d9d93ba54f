// The RingIO and RingIOShm nodes.
#include "ringio.h"

#include "state.h"

#include <algorithm>

namespace coreipc {

namespace {

constexpr uint32_t kRingCnmEntries = 2;
constexpr uint32_t kRingCtrlSize = 64;
// sharedMemReq() rounds the data and attribute sizes up to this, and the notify area's size is
// worked out with it.
constexpr uint32_t kBlockAlign = 128;
constexpr uint32_t kAttrHead = 12;  // an attribute's cost besides its data
constexpr uint32_t kMaxAttrData = 4096;

// The control block is a head of kRingCtrlSize bytes followed by the notify area. create() puts
// the notify area at that same offset, so the two must change together.
uint32_t ctrlBytes() { return kRingCtrlSize + ClientNotifyMgr::bytes(kBlockAlign, kRingCnmEntries); }

}  // namespace

const CommandTable<RingIO>& RingIO::shmCommands()
{
    static const CommandTable<RingIO> table = {
        {ringShmCmd(kNrGetConfig), &RingIO::shmGetConfig},
        {ringShmCmd(kNrSetup), &RingIO::accept},
        {ringShmCmd(kNrDestroy), &RingIO::accept},
        {ringShmCmd(kNrParamsInit), &RingIO::shmParamsInit},
    };
    return table;
}

const CommandTable<RingIO>& RingIO::commands()
{
    // The handlers named here unpack the request's words. openRing, openByAddr, closeRing,
    // acquireData and releaseData then pass plain values on to open(), close(), acquire() and
    // release(), which hold the ring logic.
    static const CommandTable<RingIO> table = {
        {ringCmd(kNrGetConfig), &RingIO::getConfig},
        {ringCmd(kNrSetup), &RingIO::accept},
        {ringCmd(kNrDestroy), &RingIO::accept},
        {ringCmd(kNrParamsInit), &RingIO::paramsInit},
        {ringCmd(kRgSharedMemReq), &RingIO::sharedMemReq},
        {ringCmd(kNrCreate), &RingIO::create},
        {ringCmd(kNrDelete), &RingIO::remove},
        {ringCmd(kNrOpen), &RingIO::openRing},
        {ringCmd(kRgOpenByAddr), &RingIO::openByAddr},
        {ringCmd(kNrClose), &RingIO::closeRing},
        {ringCmd(kRgGetValidSize), &RingIO::getValidSize},
        {ringCmd(kRgGetEmptySize), &RingIO::getEmptySize},
        {ringCmd(kRgGetValidAttrSize), &RingIO::getValidAttrSize},
        {ringCmd(kRgGetEmptyAttrSize), &RingIO::getEmptyAttrSize},
        {ringCmd(kRgGetAcquiredOffset), &RingIO::getAcquiredOffset},
        {ringCmd(kRgGetAcquiredSize), &RingIO::getAcquiredSize},
        {ringCmd(kRgGetWaterMark), &RingIO::getWaterMark},
        {ringCmd(kRgAcquire), &RingIO::acquireData},
        {ringCmd(kRgRelease), &RingIO::releaseData},
        {ringCmd(kRgCancel), &RingIO::cancelData},
        {ringCmd(kRgFlush), &RingIO::flush},
        {ringCmd(kRgGetAttribute), &RingIO::getAttribute},
        {ringCmd(kRgSetAttribute), &RingIO::setAttribute},
        {ringCmd(kRgRegisterNotifier), &RingIO::registerNotifier},
        {ringCmd(kRgUnregisterNotifier), &RingIO::unregisterNotifier},
        {ringCmd(kRgSetNotifyType), &RingIO::setNotifyType},
        {ringCmd(kRgSetWaterMark), &RingIO::setWaterMark},
    };
    return table;
}

// ---- rings ----------------------------------------------------------------------------------
RingIO::Ring* RingIO::findLocked(uint32_t handle, Handle** h)
{
    // The caller holds mu_. A known handle whose ring was deleted also gives null, but h has been
    // set by then, so test the returned ring and not h.
    auto it = handles_.find(handle);
    if (it == handles_.end())
        return nullptr;
    if (h)
        *h = &it->second;
    return rings_.find(it->second.inst);
}

// One reader and one writer per ring.
int32_t RingIO::open(const std::string& name, uint32_t ctrl, uint32_t mode, uint32_t* handle, uint32_t* cnm, uint32_t* gate)
{
    // This also refuses kCreator: a creator's handle comes from create() alone.
    if (mode > kWriter)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    // An empty name selects the lookup by control address, which is how openByAddr() gets here.
    const uint32_t ih = name.empty() ? rings_.byAddr(ctrl) : rings_.byName(name);
    Ring* ring = rings_.find(ih);
    if (!ring)
        return kENotFound;
    // A second handle with the same mode on the same ring is refused. The creator's handle has a
    // mode of its own and does not count against either side.
    for (const auto& [hh, rh] : handles_)
        if (rh.inst == ih && rh.openMode == mode)
            return kEFail;
    ++ring->opens;
    *handle = k_.newHandle();
    // 0xFFFF stands for no notifier; release() passes over such a handle until registerNotifier()
    // gives it an id.
    handles_[*handle] = Handle{ih, mode, 0xFFFF};
    *cnm = ring->parts.cnm;
    *gate = k_.gates.recordOf(ring->parts.gate);
    return kSOk;
}

int32_t RingIO::close(uint32_t handle)
{
    std::lock_guard<std::mutex> g(mu_);
    auto h = handles_.find(handle);
    // The creator's handle is given up through remove(), which takes the ring with it.
    if (h == handles_.end() || h->second.openMode == kCreator)
        return kEInvalidArg;
    // The ring may already be deleted, and the handle is still erased below. Otherwise what this
    // side had acquired but not released is given back: the reader's bytes stay valid and the
    // writer's space is empty again.
    if (Ring* ring = rings_.find(h->second.inst)) {
        (h->second.openMode == kWriter ? ring->wAcquired : ring->rAcquired) = 0;
        if (ring->opens)
            --ring->opens;
    }
    handles_.erase(h);
    return kSOk;
}

// Less than asked gives -20 when more lies past the buffer's end, -22 when no more is there.
int32_t RingIO::acquire(uint32_t handle, uint32_t* size, uint32_t* phys)
{
    std::lock_guard<std::mutex> g(mu_);
    Handle* h = nullptr;
    Ring* ring = findLocked(handle, &h);
    if (!ring)
        return kEInvalidArg;
    Ring& r = *ring;
    const uint32_t mode = h->openMode;
    if (mode > kWriter)
        return kEInvalidArg;  // the creator neither reads nor writes
    const bool writer = mode == kWriter;
    // The writer's area follows the valid data and the reader's starts at readPos; both skip what
    // they already hold, so repeated acquires add up. With dataSize 100, readPos 90 and validSize
    // 20, the writer starts at 10 and the reader at 90.
    const uint32_t start = writer ? (r.readPos + r.validSize + r.wAcquired) % r.dataSize : (r.readPos + r.rAcquired) % r.dataSize;
    uint32_t avail = writer ? r.dataSize - r.validSize - r.wAcquired : r.validSize - r.rAcquired;
    if (!writer && !r.attrs.empty()) {  // the reader stops at the next attribute
        // These are running byte totals that do not wrap at dataSize, so they can be compared
        // directly. For an attribute at 300, with 250 read and 20 acquired, from is 270 and at
        // most 30 bytes are given; at 300 the reader gets 0 until getAttribute() takes the
        // attribute.
        const uint64_t at = r.attrs.front().pos, from = r.read + r.rAcquired;
        avail = at > from ? static_cast<uint32_t>(std::min<uint64_t>(avail, at - from)) : 0;
    }
    // The caller gets one physical address, so the piece must be contiguous. With dataSize 100, a
    // reader at 90 with 20 valid bytes who asks for 15 gets 10 and kRingIOShortWrap; the next
    // acquire goes on at offset 0.
    const uint32_t toEnd = r.dataSize - start;
    const uint32_t got = std::min(*size, std::min(avail, toEnd));
    int32_t st = kSOk;
    // When avail itself was the limit, got equals avail and the result is kRingIOShortData; that
    // includes a reader stopped by an attribute. The bytes that were granted count as acquired
    // even when the status is short.
    if (got < *size)
        st = avail > got ? kRingIOShortWrap : kRingIOShortData;
    *size = got;
    (writer ? r.wAcquired : r.rAcquired) += got;
    *phys = r.dataPhys + start;
    return st;
}

// Release by the writer makes data valid and tells a due reader (with the
// valid size); release by the reader frees space and tells a due writer
// (with the empty size).
int32_t RingIO::release(uint16_t src, uint32_t handle, uint32_t n)
{
    // The gate has to be taken before mu_, but finding it needs mu_. So it is looked up first, mu_
    // is dropped, and both are then taken in the right order; the shared pointer keeps the gate
    // alive in between.
    std::shared_ptr<Gate> gate;
    {
        std::lock_guard<std::mutex> g(mu_);
        const Ring* ring = findLocked(handle);
        if (!ring)
            return kEInvalidArg;
        gate = k_.gates.get(ring->parts.gate);
    }
    std::vector<PendingEvent> events;
    int32_t st = kSOk;
    {
        GateHold hold(gate);
        std::lock_guard<std::mutex> g(mu_);
        Handle* h = nullptr;
        // The lookup is repeated because the handle or the ring may have gone while mu_ was free.
        Ring* ring = findLocked(handle, &h);
        if (!ring)
            return kEInvalidArg;
        Ring& r = *ring;
        const uint32_t mode = h->openMode;
        // A side can release no more than it has acquired. A smaller n is taken from the front,
        // and the rest stays acquired.
        if (mode == kWriter && n <= r.wAcquired) {
            r.wAcquired -= n;
            r.validSize += n;
            r.written += n;
        } else if (mode == kReader && n <= r.rAcquired) {
            r.rAcquired -= n;
            r.validSize -= n;
            r.read += n;
            // Only the reader's release moves readPos. The writer's position is derived from
            // readPos and validSize, so it stays where it was: one grows by n as the other shrinks
            // by n.
            r.readPos = (r.readPos + n) % r.dataSize;
        } else {
            st = kEInvalidArg;
        }
        // A release of nothing, or a refused one, collects no events. Otherwise the handle of the
        // opposite mode is looked for, provided it has a notifier.
        if (st == kSOk && n > 0)
            for (const auto& [hh, peer] : handles_)
                if (peer.inst == h->inst && peer.openMode == (mode == kWriter ? kReader : kWriter) && peer.notifyId != 0xFFFF)
                    k_.cnm.due(r.parts.cnm, static_cast<int32_t>(peer.notifyId), 0,
                               mode == kWriter ? r.validSize : r.dataSize - r.validSize - r.wAcquired, &events);
    }
    // The events were only collected above; they are raised here, after both the gate and mu_ have
    // been let go.
    k_.notify.raise(src, events);
    return st;
}

int32_t RingIO::cancel(uint32_t handle)
{
    std::lock_guard<std::mutex> g(mu_);
    Handle* h = nullptr;
    Ring* ring = findLocked(handle, &h);
    if (!ring || h->openMode > kWriter)
        return kEInvalidArg;
    (h->openMode == kWriter ? ring->wAcquired : ring->rAcquired) = 0;
    return kSOk;
}

int32_t RingIO::withRing(uint32_t handle, const std::function<int32_t(Ring&, uint32_t)>& fn)
{
    // fn runs with mu_ held, so it must not call a method that takes mu_ again, such as acquire()
    // or cancel().
    std::lock_guard<std::mutex> g(mu_);
    Handle* h = nullptr;
    Ring* ring = findLocked(handle, &h);
    return ring ? fn(*ring, h->openMode) : kEInvalidArg;
}

int32_t RingIO::value(const Request& r, uint32_t (*get)(const Ring&, uint32_t))
{
    // get is a plain function pointer, so the lambdas passed in cannot capture anything. Word 1 is
    // left alone when the handle has no ring.
    return withRing(r.word(0), [&r, get](Ring& ring, uint32_t mode) {
        r.word(1) = get(ring, mode);
        return kSOk;
    });
}

// ---- handlers: RingIOShm ---------------------------------------------------------------------
int32_t RingIO::shmGetConfig(const Request& r) { return putRecord(r.as<RingIOShmCmd>().arg, RingIOShmConfigWire{0}); }
int32_t RingIO::shmParamsInit(const Request& r) { return putRecord(r.as<RingIOShmCmd>().arg, uint32_t{0}); }

// ---- handlers: instances -------------------------------------------------------------------------
int32_t RingIO::getConfig(const Request& r) { return putRecord(r.word(0), RingIOConfigWire{32, 64}); }

int32_t RingIO::paramsInit(const Request& r)
{
    RingIOParamsWire p{};
    p.dataSharedAddrSize = 4096;
    p.attrSharedAddrSize = 256;
    return putRecord(r.word(0), p);
}

// Words: parameters (0); out: total (1), control (2), data (3), attributes (4).
int32_t RingIO::sharedMemReq(const Request& r)
{
    auto* p = user<RingIOParamsWire>(r.word(0));
    if (!p)
        return kEInvalidArg;
    r.word(2) = ctrlBytes();
    // Sizes are rounded up for the layout only: for 100 data bytes this reports 128, yet create()
    // sets dataSize to 100 and the ring wraps there.
    r.word(3) = alignUp(p->dataSharedAddrSize, kBlockAlign);
    r.word(4) = alignUp(p->attrSharedAddrSize, kBlockAlign);
    r.word(1) = r.word(2) + r.word(3) + r.word(4);
    return kSOk;
}

// Words in: parameters (0), name length (1), gate (3), control (6) and data (7)
// pointers; out: creator's handle (2), cnm (4), gate record (5).
int32_t RingIO::create(const Request& r)
{
    auto& c = r.as<RingIOCmd>();
    auto* p = user<RingIOParamsWire>(c.args[0]);
    // A data size of zero must be refused, since positions are taken modulo dataSize.
    if (!p || p->dataSharedAddrSize == 0)
        return kEInvalidArg;
    std::string name;
    // A name length of 0 makes an unnamed ring. openRing() rejects empty names, so such a ring is
    // reached by its control address.
    if (c.args[1] && !userString(p->name, c.args[1], &name))
        return kEInvalidArg;
    // Held to the end, so that no other create can take the name between the check and
    // rings_.add().
    std::lock_guard<std::mutex> g(mu_);
    if (rings_.nameTaken(name))
        return kEFail;
    Ring ring;
    ring.name = name;
    ring.srptr = ring.parts.place(k_, c.args[6], p->ctrlRegionId, ctrlBytes());
    if (ring.srptr == kInvalidSRPtr)
        return kEMemory;
    const uint32_t data = ring.parts.place(k_, c.args[7], p->dataRegionId, p->dataSharedAddrSize);
    ring.parts.cnm = ring.srptr + kRingCtrlSize;
    uint16_t cnmId = 0;
    // Failures from here on are not returned one by one; the test below gathers them so that a
    // single rollback undoes whatever was obtained.
    if (data != kInvalidSRPtr)
        ring.parts.cnmHandle = k_.cnm.make(name, ring.parts.cnm, kRingCnmEntries, 1, &cnmId);
    const bool gated = ring.parts.takeGate(k_, c.args[3], p->ctrlRegionId);
    if (!ring.parts.cnmHandle || !gated || !k_.regions.physOf(data, &ring.dataPhys)) {
        ring.parts.rollback(k_);
        return kEMemory;
    }
    ring.dataSize = p->dataSharedAddrSize;
    ring.attrSize = p->attrSharedAddrSize;
    ring.opens = 1;
    const uint32_t inst = k_.newHandle();
    // The results are read from ring.parts before the ring is moved into rings_ below; after the
    // move they could not be relied on.
    c.args[4] = ring.parts.cnm;
    c.args[5] = k_.gates.recordOf(ring.parts.gate);
    rings_.add(inst, std::move(ring));
    c.args[2] = k_.newHandle();
    handles_[c.args[2]] = Handle{inst, kCreator};
    return kSOk;
}

// Only the creator deletes; the other handles stay and find no ring.
int32_t RingIO::remove(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    auto h = handles_.find(r.word(0));
    if (h == handles_.end() || h->second.openMode != kCreator)
        return kEInvalidArg;
    // opens is not consulted, so the ring goes even while a reader or writer has it open. Their
    // later calls fail with kEInvalidArg, except that closing their handles still works.
    if (Ring* ring = rings_.find(h->second.inst)) {
        ring->parts.release(k_);
        rings_.erase(h->second.inst);
    }
    handles_.erase(h);
    return kSOk;
}

// Words in: open parameters (1), name length (2), name (3); out: handle (0), cnm (6), gate record (7).
int32_t RingIO::openRing(const Request& r)
{
    auto& c = r.as<RingIOCmd>();
    auto* op = user<RingIOOpenParamsWire>(c.args[1]);
    std::string name;
    if (!op || !userString(c.args[3], c.args[2], &name) || name.empty())
        return kEInvalidArg;
    // With a name that is not empty, open() does not look at the control pointer, so an invalid
    // one is passed.
    return open(name, kInvalidSRPtr, op->openMode, &c.args[0], &c.args[6], &c.args[7]);
}

// Words in: open parameters (1), control pointer (4); out: handle (0), cnm (2), gate record (3).
int32_t RingIO::openByAddr(const Request& r)
{
    auto& c = r.as<RingIOCmd>();
    auto* op = user<RingIOOpenParamsWire>(c.args[1]);
    if (!op)
        return kEInvalidArg;
    return open("", c.args[4], op->openMode, &c.args[0], &c.args[2], &c.args[3]);
}

int32_t RingIO::closeRing(const Request& r) { return close(r.word(0)); }

int32_t RingIO::registerNotifier(const Request& r)
{
    auto& c = r.as<RingIOCmd>();
    uint32_t gate, cnm, id;
    {
        std::lock_guard<std::mutex> g(mu_);
        Handle* h = nullptr;
        Ring* ring = findLocked(c.args[0], &h);
        if (!ring)
            return kEInvalidArg;
        // Just the low 16 bits are kept, the range in which 0xFFFF means no notifier.
        id = h->notifyId = c.args[1] & 0xFFFF;
        ring->notifyType = c.args[2];
        ring->waterMark = c.args[3];
        gate = ring->parts.gate;
        cnm = ring->parts.cnm;
    }
    // gate, cnm and id were copied out so that mu_ is free here; release() takes the gate before
    // mu_, and waiting for a gate with mu_ held would reverse that order.
    k_.cnm.arm(gate, cnm, id);
    return kSOk;
}

int32_t RingIO::unregisterNotifier(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    auto rh = handles_.find(r.word(0));
    if (rh == handles_.end())
        return kEInvalidArg;
    // This needs the handle alone, so it succeeds even after the ring has been deleted.
    rh->second.notifyId = 0xFFFF;
    return kSOk;
}

int32_t RingIO::setNotifyType(const Request& r)
{
    return withRing(r.word(0), [&r](Ring& ring, uint32_t) {
        ring.notifyType = r.word(1);
        return kSOk;
    });
}

int32_t RingIO::setWaterMark(const Request& r)
{
    return withRing(r.word(0), [&r](Ring& ring, uint32_t) {
        ring.waterMark = r.word(1);
        return kSOk;
    });
}

// ---- handlers: data and attributes ------------------------------------------------------------
int32_t RingIO::getValidSize(const Request& r)
{
    // Bytes the reader has acquired still count as valid until it releases them.
    return value(r, [](const Ring& ring, uint32_t) { return ring.validSize; });
}

int32_t RingIO::getEmptySize(const Request& r)
{
    // Space the writer has acquired is no longer empty: with dataSize 100, 40 valid and 10
    // acquired, this gives 50.
    return value(r, [](const Ring& ring, uint32_t) { return ring.dataSize - ring.validSize - ring.wAcquired; });
}

int32_t RingIO::getValidAttrSize(const Request& r)
{
    // This is the cost charged by setAttribute(), so it includes the heads and the padding, not
    // just the attributes' data.
    return value(r, [](const Ring& ring, uint32_t) { return ring.attrUsed; });
}

int32_t RingIO::getEmptyAttrSize(const Request& r)
{
    return value(r, [](const Ring& ring, uint32_t) { return ring.attrSize - ring.attrUsed; });
}

int32_t RingIO::getAcquiredOffset(const Request& r)
{
    return value(r, [](const Ring& ring, uint32_t mode) {
        // The offset is where the acquired area begins, so the acquired counts are left out. With
        // dataSize 100, readPos 90 and 20 valid bytes, the writer gets 10.
        return mode == kWriter ? (ring.readPos + ring.validSize) % ring.dataSize : ring.readPos;
    });
}

int32_t RingIO::getAcquiredSize(const Request& r)
{
    return value(r, [](const Ring& ring, uint32_t mode) { return mode == kWriter ? ring.wAcquired : ring.rAcquired; });
}

int32_t RingIO::getWaterMark(const Request& r)
{
    return value(r, [](const Ring& ring, uint32_t) { return ring.waterMark; });
}

// Words: handle, physical address out (1), size in/out at (2).
int32_t RingIO::acquireData(const Request& r)
{
    // The caller's size is overwritten with what was granted, also when the status says it is
    // short.
    auto* size = user<uint32_t>(r.word(2));
    return size ? acquire(r.word(0), size, &r.word(1)) : kEInvalidArg;
}

// Requests on this node act for the host, so the events carry the host's processor id as their
// source.
int32_t RingIO::releaseData(const Request& r) { return release(k_.opt.hostProcId, r.word(0), r.word(1)); }

int32_t RingIO::cancelData(const Request& r)
{
    return withRing(r.word(0), [](Ring& ring, uint32_t mode) {
        (mode == kWriter ? ring.wAcquired : ring.rAcquired) = 0;
        return kSOk;
    });
}

// Everything valid is dropped, with the attributes; word 4: where the count goes.
int32_t RingIO::flush(const Request& r)
{
    auto* bytes = user<uint32_t>(r.word(4));
    return withRing(r.word(0), [bytes](Ring& ring, uint32_t) {
        if (bytes)
            *bytes = ring.validSize;
        // readPos moves to the end of the valid data and validSize drops to 0, so their sum modulo
        // dataSize is unchanged. An area the writer holds keeps its place and can still be
        // released.
        ring.readPos = (ring.readPos + ring.validSize) % ring.dataSize;
        // The running total must advance with readPos, or positions of later attributes would no
        // longer compare correctly.
        ring.read += ring.validSize;
        ring.validSize = 0;
        ring.rAcquired = 0;
        ring.attrs.clear();
        ring.attrUsed = 0;
        return kSOk;
    });
}

// Get: the reader takes the attribute at its read position: -5 when none
// is kept, -1 while data lies before it, -2 (size set to what it needs)
// when the caller's room is too small. Words: type (1), param (2), data (3), size (4).
int32_t RingIO::getAttribute(const Request& r)
{
    auto* type = user<uint16_t>(r.word(1));
    auto* param = user<uint32_t>(r.word(2));
    auto* data = user<uint8_t>(r.word(3));
    auto* size = user<uint32_t>(r.word(4));
    return withRing(r.word(0), [=](Ring& ring, uint32_t mode) {
        if (mode != kReader)
            return kEInvalidArg;
        if (ring.attrs.empty())
            return kENotFound;
        const Ring::Attr& at = ring.attrs.front();
        // Acquired bytes count as passed, so the reader need not release them first: an attribute
        // at 300 can be taken with 250 read and 50 acquired.
        if (at.pos != ring.read + ring.rAcquired)
            return kEFail;
        // Checked before the outputs are filled, so the attribute stays queued and the caller can
        // try again with the size it was told. An attribute without data needs neither a data nor
        // a size pointer.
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
            if (data && !at.data.empty())
                std::memcpy(data, at.data.data(), at.data.size());
            *size = static_cast<uint32_t>(at.data.size());
        }
        // This must match the cost setAttribute() charged, or attrUsed would drift. It comes
        // before pop_front() because at refers to the element being removed.
        ring.attrUsed -= kAttrHead + alignUp(static_cast<uint32_t>(at.data.size()), 4);
        ring.attrs.pop_front();
        return kSOk;
    });
}

// Set: the writer places an attribute after the data it has released; -1
// when the attribute buffer has no room for it. Words: type (1), param (2), data (3), size (4).
int32_t RingIO::setAttribute(const Request& r)
{
    const uint32_t n = r.word(4);
    auto* data = user<const uint8_t>(r.word(3));
    if (n && (!data || n > kMaxAttrData))
        return kEInvalidArg;
    const auto type = static_cast<uint16_t>(r.word(1));
    const uint32_t param = r.word(2);
    return withRing(r.word(0), [=](Ring& ring, uint32_t mode) {
        if (mode != kWriter)
            return kEInvalidArg;
        const uint32_t cost = kAttrHead + alignUp(n, 4);
        // attrUsed never exceeds attrSize, so the subtraction cannot wrap. Five data bytes cost 12
        // + 8 = 20; an attribute buffer of 256 holds twelve of these (240), and the thirteenth
        // finds 16 left and is refused.
        if (cost > ring.attrSize - ring.attrUsed)
            return kEFail;
        // The position is the total released so far. Bytes the writer has acquired but not yet
        // released will therefore come after the attribute.
        Ring::Attr at{ring.written, type, param, {}};
        // The data is copied into the ring's own record, so the caller may reuse its buffer once
        // this returns.
        if (n)
            at.data.assign(data, data + n);
        ring.attrs.push_back(std::move(at));
        ring.attrUsed += cost;
        return kSOk;
    });
}

}  // namespace coreipc
