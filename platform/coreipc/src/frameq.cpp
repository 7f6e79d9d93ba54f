// The FrameQ node.
#include "frameq.h"

#include "state.h"

#include <algorithm>

namespace coreipc {

namespace {

// Runs frame queues: put hands a writer's frames to the readers of an instance, and a reader takes
// them from filled queues of its own. Commands come in through the table to handlers that decode
// request words and call the Locked helpers, or the same put and close the cores call. queues_
// holds the instances, handles_ the creator, writer and reader handles that name their instance by
// number; mu_ guards both. The gate is taken before mu_, and events and freed-pool notices are
// gathered under the lock and sent after it is dropped.
constexpr uint32_t kBlockAlign = 128;
constexpr const char* kTable = "FrameQ";

// Rounded up so that the notification manager behind the info record starts a multiple of 128
// bytes into the block: a 130-byte record would take 256.
uint32_t infoBytes() { return alignUp(sizeof(FrameQInstInfo), kBlockAlign); }

}  // namespace

const CommandTable<FrameQ>& FrameQ::commands()
{
    static const CommandTable<FrameQ> table = {
        {fqCmd(kNrGetConfig), &FrameQ::getConfig},
        {fqCmd(kNrSetup), &FrameQ::setup},
        {fqCmd(kNrDestroy), &FrameQ::accept},
        {fqCmd(kNrParamsInit), &FrameQ::paramsInit},
        {fqCmd(kFqShMemParamsInit), &FrameQ::paramsInit},
        {fqCmd(kFqShMemSharedMemReq), &FrameQ::sharedMemReq},
        {fqCmd(kNrCreate), &FrameQ::create},
        {fqCmd(kNrDelete), &FrameQ::remove},
        {fqCmd(kNrOpen), &FrameQ::openQueue},
        {fqCmd(kNrClose), &FrameQ::closeQueue},
        {fqCmd(kFqPut), &FrameQ::putFrame},
        {fqCmd(kFqPutv), &FrameQ::putv},
        {fqCmd(kFqGet), &FrameQ::getFrame},
        {fqCmd(kFqGetv), &FrameQ::getv},
        {fqCmd(kFqGetNumFrames), &FrameQ::getNumFrames},
        {fqCmd(kFqGetvNumFrames), &FrameQ::getvNumFrames},
        {fqCmd(kFqControl), &FrameQ::control},
        {fqCmd(kFqRegisterNotifier), &FrameQ::registerNotifier},
        {fqCmd(kFqUnregisterNotifier), &FrameQ::unregisterNotifier},
        {fqCmd(kFqGetNumFreeFrames), &FrameQ::getNumFreeFrames},
        {fqCmd(kFqGetvNumFreeFrames), &FrameQ::getvNumFreeFrames},
    };
    return table;
}

// The caller holds mu_. *h is set as soon as the handle is known, even if the instance lookup then
// gives null, and is left alone for an unknown handle, so callers start it at null and test it
// apart from the result.
FrameQ::Inst* FrameQ::instOfLocked(uint32_t handle, Handle** h)
{
    auto it = handles_.find(handle);
    if (it == handles_.end())
        return nullptr;
    if (h)
        *h = &it->second;
    return queues_.find(it->second.inst);
}

// ---- queues -------------------------------------------------------------------------------
int32_t FrameQ::openLocked(const std::string& name, uint32_t sharedAddr, uint32_t mode, uint32_t* handle)
{
    // Mode 0 marks the creator's handle, the one that may delete the queue, so opening can't ask
    // for it.
    if (mode != kWriter && mode != kReader)
        return kEInvalidArg;
    const uint32_t ih = name.empty() ? queues_.byAddr(sharedAddr) : queues_.byName(name);
    Inst* q = queues_.find(ih);
    if (!q)
        return kENotFound;
    ++q->opens;
    Handle fh;
    fh.inst = ih;
    fh.mode = mode;
    // numQueues is fixed at create, so a qid below it is a valid index in every reader of the
    // instance. put and queuedLocked rely on this when they index.
    if (mode == kReader)
        fh.queues.resize(q->numQueues);
    *handle = k_.newHandle();
    handles_[*handle] = std::move(fh);
    return kSOk;
}

int32_t FrameQ::open(const std::string& name, uint32_t sharedAddr, uint32_t mode, uint32_t* handle)
{
    std::lock_guard<std::mutex> g(mu_);
    return openLocked(name, sharedAddr, mode, handle);
}

// Releases the frames but doesn't empty the queues, so the caller must erase the handle under the
// same lock, or the frames could be released twice.
void FrameQ::dropQueuedLocked(Handle& h, FreedPools* freed)
{
    for (auto& queue : h.queues)
        for (uint32_t f : queue)
            k_.bufMgrs.release(f, freed);  // frames the reader never took
}

int32_t FrameQ::close(uint32_t handle, FreedPools* freed)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = handles_.find(handle);
    // The creator's handle is refused here and goes through remove instead.
    if (it == handles_.end() || it->second.mode == 0)
        return kEInvalidArg;
    dropQueuedLocked(it->second, freed);
    Inst* q = queues_.find(it->second.inst);
    if (q && q->opens)
        --q->opens;
    handles_.erase(it);
    return kSOk;
}

// Each reader whose client entry is due is told.
int32_t FrameQ::put(uint16_t src, uint32_t handle, const uint32_t* frames, const uint32_t* qids, uint32_t n)
{
    // mu_ is held briefly to find the gate, dropped, and taken again inside the gate. Waiting for
    // the gate with mu_ held could deadlock with a put that has the gate and waits for mu_.
    std::shared_ptr<Gate> gate;
    uint32_t inst;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = handles_.find(handle);
        if (it == handles_.end())
            return kEInvalidArg;
        inst = it->second.inst;
        if (Inst* q = queues_.find(inst))
            gate = k_.gates.get(q->parts.gate);
    }
    std::vector<PendingEvent> events;
    int32_t st = kSOk;
    {
        GateHold hold(gate);
        std::lock_guard<std::mutex> g(mu_);
        // Looked up again because the instance may have been deleted while mu_ was free.
        Inst* q = queues_.find(inst);
        std::vector<Handle*> readers;
        for (auto& [h, fh] : handles_)
            if (fh.inst == inst && fh.mode == kReader)
                readers.push_back(&fh);
        if (!q)
            st = kEInvalidArg;
        else if (readers.empty())
            st = kEFail;  // nobody to take the frames: they stay the caller's
        // Stops at the first failure. With three frames and a bad queue id for the second, the
        // first stays delivered, the other two stay the caller's, and the events already due are
        // still raised.
        for (uint32_t i = 0; st == kSOk && i < n; ++i) {
            const uint32_t qid = qids ? qids[i] : 0;
            std::vector<uint32_t> copies;
            if (qid >= q->numQueues)
                st = kEInvalidArg;
            else
                st = k_.bufMgrs.copies(frames[i], readers.size(), &copies);
            if (st != kSOk)
                break;
            // With three readers copies holds the frame and two duplicates. A frame fresh from its
            // pool then counts three references and goes back once the last reader has freed its
            // own.
            for (size_t r = 0; r < readers.size(); ++r) {
                auto& queue = readers[r]->queues[qid];
                queue.push_back(copies[r]);
                // 0xFFFF means no notifier. The length passed is the one after the push, so the
                // first frame into an empty queue reports 1.
                if (readers[r]->notifyId != 0xFFFF)
                    k_.cnm.due(q->parts.cnm, static_cast<int32_t>(readers[r]->notifyId), qid, static_cast<uint32_t>(queue.size()),
                               &events);
            }
        }
    }
    // Raised with the gate and mu_ both released, so a receiver that calls back into the queue
    // doesn't run into a lock held here.
    k_.notify.raise(src, events);
    return st;
}

// Frames leave in the order put added them, and the reference passes to the caller, who has to
// release it. An empty queue gives kEFail and leaves *frame as it was; a writer's or creator's
// handle gives kEInvalidArg.
int32_t FrameQ::getLocked(uint32_t handle, uint32_t qid, uint32_t* frame)
{
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.mode != kReader || qid >= it->second.queues.size())
        return kEInvalidArg;
    auto& queue = it->second.queues[qid];
    if (queue.empty())
        return kEFail;
    *frame = queue.front();
    queue.pop_front();
    return kSOk;
}

int32_t FrameQ::get(uint32_t handle, uint32_t qid, uint32_t* frame)
{
    std::lock_guard<std::mutex> g(mu_);
    return getLocked(handle, qid, frame);
}

int32_t FrameQ::allocFrame(uint32_t handle, uint32_t* frame)
{
    std::lock_guard<std::mutex> g(mu_);
    Handle* h = nullptr;
    Inst* q = instOfLocked(handle, &h);
    if (!h || h->mode != kWriter || !q)
        return kEInvalidArg;
    return k_.bufMgrs.take(q->bufMgr, 0, frame);
}

// For a writer or the creator the reader furthest behind decides: with two readers holding 2 and 5
// frames the answer is 5, and with no reader it is 0.
int32_t FrameQ::queuedLocked(uint32_t handle, uint32_t qid, uint32_t* n)
{
    Handle* h = nullptr;
    Inst* q = instOfLocked(handle, &h);
    if (!h || !q || qid >= q->numQueues)
        return kEInvalidArg;
    if (h->mode == kReader) {
        *n = static_cast<uint32_t>(h->queues[qid].size());
        return kSOk;
    }
    *n = 0;
    for (const auto& [oh, o] : handles_)
        if (o.inst == h->inst && o.mode == kReader)
            *n = std::max(*n, static_cast<uint32_t>(o.queues[qid].size()));
    return kSOk;
}

// ---- handlers: instances --------------------------------------------------------------------
int32_t FrameQ::getConfig(const Request& r) { return putRecord(r.word(0), FrameQConfigWire{64, 32, 0}); }

int32_t FrameQ::setup(const Request&)
{
    k_.names.ensure(kTable, sizeof(FrameQInstInfo));
    return kSOk;
}

int32_t FrameQ::paramsInit(const Request& r)
{
    // The braces zero the remaining fields. kInvalidSRPtr says that no address is given, and both
    // entry counts start above zero because create refuses zero.
    FrameQShMemParamsWire p{};
    p.sharedAddr = p.frameQBufMgrSharedAddr = kInvalidSRPtr;
    p.numNotifyEntries = 4;
    p.numSubNotifyEntries = 1;
    return putRecord(r.word(1), p);
}

int32_t FrameQ::sharedMemReq(const Request& r)
{
    auto* p = user<FrameQShMemParamsWire>(r.word(1));
    if (!p)
        return kEInvalidArg;
    // Must stay the same sum as the one create passes to place, or an area sized from this answer
    // would not fit.
    r.word(2) = infoBytes() + ClientNotifyMgr::bytes(kBlockAlign, p->numNotifyEntries);
    return kSOk;
}

// Words in: parameters (2), name (3, length 4), buffer manager name (8, length 7);
// out: creator's handle (0), cnm (5), gate record (6).
int32_t FrameQ::create(const Request& r)
{
    auto& c = r.as<FrameQCmd>();
    auto* p = user<FrameQShMemParamsWire>(c.args[2]);
    // numSubNotifyEntries becomes the number of filled queues per reader, so zero would leave put
    // nothing to put into.
    if (!p || p->interfaceType != 0 || p->numNotifyEntries == 0 || p->numSubNotifyEntries == 0 ||
        p->numSubNotifyEntries > kCnmMaxSubEntries)
        return kEInvalidArg;
    std::string name, bmName;
    if (c.args[4] && !userString(c.args[3], c.args[4], &name))
        return kEInvalidArg;
    if (c.args[7] && !userString(c.args[8], c.args[7], &bmName))
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    if (queues_.nameTaken(name))
        return kEFail;
    Inst q;
    q.name = name;
    BufMgrRef bm;
    // Resolved before anything is placed, so a failure here has nothing to undo. The queue keeps
    // the manager's handle, not a pointer, and the manager is looked up again at each use.
    if (!k_.bufMgrs.lookup(bmName, p->frameQBufMgrSharedAddr, &bm))
        return kENotFound;
    q.bufMgr = bm.handle;
    q.srptr = q.parts.place(k_, p->sharedAddr, p->regionId, infoBytes() + ClientNotifyMgr::bytes(kBlockAlign, p->numNotifyEntries));
    if (q.srptr == kInvalidSRPtr)
        return kEMemory;
    q.parts.cnm = q.srptr + infoBytes();
    uint16_t cnmId = 0;
    q.parts.cnmHandle = k_.cnm.make(name, q.parts.cnm, p->numNotifyEntries, p->numSubNotifyEntries, &cnmId);
    const bool gated = q.parts.takeGate(k_, p->gate, p->regionId);
    // The notification manager and the gate are both tried before either result is tested, so one
    // rollback serves both failures.
    if (!q.parts.cnmHandle || !gated) {
        q.parts.rollback(k_);
        return kEMemory;
    }
    q.numQueues = p->numSubNotifyEntries;
    auto* info = static_cast<FrameQInstInfo*>(k_.regions.at(q.srptr, sizeof(FrameQInstInfo)));
    // Zeroed first, and strncpy stops one byte short, so a long buffer manager name is cut but
    // still ends in a zero byte.
    std::memset(info, 0, sizeof *info);
    info->instId = cnmId;
    info->cnmSrptr = q.parts.cnm;
    info->gateSrptr = k_.gates.recordOf(q.parts.gate);
    info->bufMgrSrptr = bm.srptr;
    std::strncpy(info->bufMgrName, bm.name.c_str(), sizeof info->bufMgrName - 1);
    if (!name.empty())
        k_.names.add(kTable, name, info, sizeof *info);
    q.opens = 1;
    const uint32_t inst = k_.newHandle();
    // Has to be read before q is moved into the registry on the next line.
    c.args[5] = q.parts.cnm;
    queues_.add(inst, std::move(q));
    c.args[0] = k_.newHandle();
    // The creator's handle differs from the instance number; it has mode 0, no filled queues and
    // no notifier.
    handles_[c.args[0]] = Handle{inst, 0, {}, 0xFFFF};
    c.args[6] = info->gateSrptr;
    return kSOk;
}

// Only the creator deletes; every handle of the instance goes, frames nobody
// took go back to their pools.
int32_t FrameQ::remove(const Request& r)
{
    // Lives outside the lock because notifyFreed waits for a gate, and a put holding that gate may
    // be waiting for mu_.
    FreedPools freed;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto hit = handles_.find(r.word(0));
        if (hit == handles_.end() || hit->second.mode != 0)
            return kEInvalidArg;
        const uint32_t inst = hit->second.inst;
        // erase gives the next entry, so the iterator is stepped by hand just for handles of other
        // instances.
        for (auto it = handles_.begin(); it != handles_.end();) {
            if (it->second.inst != inst) {
                ++it;
                continue;
            }
            dropQueuedLocked(it->second, &freed);
            it = handles_.erase(it);
        }
        if (Inst* q = queues_.find(inst)) {
            if (!q->name.empty())
                k_.names.drop(kTable, q->name);
            q->parts.release(k_);
            queues_.erase(inst);
        }
    }
    k_.bufMgrs.notifyFreed(k_.opt.hostProcId, freed);
    return kSOk;
}

// Words in: open parameters (2), name length (3); out: handle (0), cnm (4), gate record (5).
int32_t FrameQ::openQueue(const Request& r)
{
    auto& c = r.as<FrameQCmd>();
    auto* op = user<FrameQOpenParamsWire>(c.args[2]);
    if (!op)
        return kEInvalidArg;
    std::string name;
    if (c.args[3] && !userString(op->name, c.args[3], &name))
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    uint32_t h = 0;
    const int32_t st = openLocked(name, op->sharedAddr, op->openMode, &h);
    if (st < 0)
        return st;
    // Not null: openLocked has just found the instance and mu_ has been held since.
    const Inst* q = instOfLocked(h);
    c.args[0] = h;
    c.args[4] = q->parts.cnm;
    c.args[5] = k_.gates.recordOf(q->parts.gate);
    return kSOk;
}

int32_t FrameQ::closeQueue(const Request& r)
{
    FreedPools freed;
    const int32_t st = close(r.word(0), &freed);
    k_.bufMgrs.notifyFreed(k_.opt.hostProcId, freed);
    return st;
}

int32_t FrameQ::control(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    // No control command is carried out; a known handle is enough for success.
    return handles_.count(r.word(0)) ? kSOk : kEInvalidArg;
}

int32_t FrameQ::registerNotifier(const Request& r)
{
    const uint32_t id = r.word(1) & 0xFFFF;
    uint32_t gate, cnm;
    {
        std::lock_guard<std::mutex> g(mu_);
        Handle* h = nullptr;
        Inst* q = instOfLocked(r.word(0), &h);
        if (!h)
            return kEInvalidArg;
        h->notifyId = id;
        gate = q ? q->parts.gate : 0;
        cnm = q ? q->parts.cnm : kInvalidSRPtr;
    }
    // Called after mu_ is dropped, since arm is given the gate, and waiting for it with mu_ held
    // would reverse the lock order of put.
    k_.cnm.arm(gate, cnm, id);
    return kSOk;
}

int32_t FrameQ::unregisterNotifier(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = handles_.find(r.word(0));
    if (it == handles_.end())
        return kEInvalidArg;
    // put still queues frames for this reader but no longer asks whether an event is due.
    it->second.notifyId = 0xFFFF;
    return kSOk;
}

// ---- handlers: frames -------------------------------------------------------------------------
int32_t FrameQ::putFrame(const Request& r) { return put(k_.opt.hostProcId, r.word(0), &r.word(1), nullptr, 1); }

// Words: frames (1), filled queue ids (2), count (3).
int32_t FrameQ::putv(const Request& r)
{
    auto* frames = user<const uint32_t>(r.word(1));
    auto* ids = user<const uint32_t>(r.word(2));
    if (!frames || !ids || r.word(3) == 0 || r.word(3) > kFrameQMaxFramesInVApi)
        return kEInvalidArg;
    return put(k_.opt.hostProcId, r.word(0), frames, ids, r.word(3));
}

int32_t FrameQ::getFrame(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    // Cleared first, so a failed get leaves 0 in the word and not what the request brought.
    r.word(1) = 0;
    return getLocked(r.word(0), 0, &r.word(1));
}

// Words: frames out (1), filled queue ids (2), count (3, low byte); all or nothing.
int32_t FrameQ::getv(const Request& r)
{
    auto* out = user<uint32_t>(r.word(1));
    auto* ids = user<const uint32_t>(r.word(2));
    const uint32_t n = r.word(3) & 0xFF;
    if (!out || !ids || n == 0 || n > kFrameQMaxFramesInVApi)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    auto it = handles_.find(r.word(0));
    if (it == handles_.end() || it->second.mode != kReader)
        return kEInvalidArg;
    auto& qs = it->second.queues;
    // Counts the demand per queue before taking a frame: ids {2, 2} with one frame in queue 2
    // reach 2 > 1 and fail with nothing taken. mu_ stays held, so the lengths checked still hold
    // in the second loop.
    std::vector<size_t> want(qs.size());
    for (uint32_t i = 0; i < n; ++i)
        if (ids[i] >= qs.size() || ++want[ids[i]] > qs[ids[i]].size())
            return kEFail;
    for (uint32_t i = 0; i < n; ++i)
        getLocked(r.word(0), ids[i], &out[i]);
    return kSOk;
}

int32_t FrameQ::getNumFrames(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    return queuedLocked(r.word(0), 0, &r.word(1));
}

// Words: counts out (1), filled queue ids (2), count (3).
int32_t FrameQ::getvNumFrames(const Request& r)
{
    auto* counts = user<uint32_t>(r.word(1));
    auto* ids = user<const uint32_t>(r.word(2));
    if (!counts || !ids || r.word(3) > kFrameQMaxFramesInVApi)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    // Counts written before a failing id stay written. A count of 0 succeeds without looking at
    // the handle.
    for (uint32_t i = 0; i < r.word(3); ++i)
        if (int32_t st = queuedLocked(r.word(0), ids[i], &counts[i]))
            return st;
    return kSOk;
}

// Free frames of the queue's buffer manager.
int32_t FrameQ::getNumFreeFrames(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    const Inst* q = instOfLocked(r.word(0));
    // The two errors differ: kEInvalidArg is an unknown handle, kEInvalidState a buffer manager
    // that was deleted while the queue still refers to it.
    return q ? k_.bufMgrs.freeInPool0(q->bufMgr, &r.word(1), kEInvalidState) : kEInvalidArg;
}

int32_t FrameQ::getvNumFreeFrames(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    const Inst* q = instOfLocked(r.word(0));
    if (!q)
        return kEInvalidArg;
    return k_.bufMgrs.freeInPools(q->bufMgr, user<const uint32_t>(r.word(2)), r.word(3), user<uint32_t>(r.word(1)),
                                  kEInvalidState);
}

}  // namespace coreipc
