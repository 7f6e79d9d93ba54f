// The Notify node and event delivery.
#include "notify.h"

#include "state.h"

#include <algorithm>
#include <cerrno>

namespace coreipc {

namespace {

// Carries events between the host's processes and the cores. A send to the host puts one packet
// per matching registration on the queue of the registering process, where read() picks it up; a
// send to a core goes on that core's own queue, where waitCore() picks it up. Packets for a
// disabled line or event are parked and let out by restore or enable. One mutex guards the queues,
// registrations and disable state, and helpers ending in Locked expect it to be held. A process
// must attach its queue before it can register.
constexpr uint32_t kNotifyShMemSize = 0x1000;
constexpr uint16_t kNumLines = 4;

}  // namespace

// The options are copied into const members, which is why the checks can read them without the
// lock.
Notify::Notify(KernelState& k, const KernelOptions& opt)
    : k_(k),
      hostProcId_(opt.hostProcId),
      numEvents_(opt.notifyNumEvents),
      reservedEvents_(opt.notifyReservedEvents),
      waitClearTimeout_(opt.waitClearTimeout)
{
}

const CommandTable<Notify>& Notify::commands()
{
    static const CommandTable<Notify> table = {
        {kCmdNotifyGetConfig, &Notify::getConfig},
        {kCmdNotifySetup, &Notify::accept},
        {kCmdNotifyDestroy, &Notify::accept},
        {kCmdNotifyRegister, &Notify::registerEvent},
        {kCmdNotifyRegisterSingle, &Notify::registerEventSingle},
        {kCmdNotifyUnregister, &Notify::unregisterEvent},
        {kCmdNotifyUnregisterSingle, &Notify::unregisterEventSingle},
        {kCmdNotifySend, &Notify::sendEvent},
        {kCmdNotifyDisable, &Notify::disable},
        {kCmdNotifyRestore, &Notify::restore},
        {kCmdNotifyDisableEvent, &Notify::disableEvent},
        {kCmdNotifyEnableEvent, &Notify::enableEvent},
        {kCmdNotifyAttach, &Notify::attach},
        {kCmdNotifyDetach, &Notify::detach},
        {kCmdNotifyLineRegistered, &Notify::lineRegistered},
        {kCmdNotifySharedMemReq, &Notify::sharedMemReq},
        {kCmdNotifyEventAvailable, &Notify::eventAvailable},
        {kCmdNotifyFrontAttach, &Notify::frontAttach},
        {kCmdNotifyFrontDetach, &Notify::frontDetach},
    };
    return table;
}

int32_t Notify::checkEvent(uint16_t proc, uint16_t line, uint32_t eventId) const
{
    if (!k_.multiProc.valid(proc) || line >= kNumLines)  // the host's own id loops back
        return kEInvalidArg;
    // Only the low 16 bits are the event number, so 0x12340005 is checked as event 5. The upper
    // half stays in the id and still counts where whole ids are compared.
    if ((eventId & 0xFFFF) >= numEvents_)
        return kEInvalidEvent;
    return kSOk;
}

bool Notify::remoteProc(uint16_t proc) const { return k_.multiProc.valid(proc) && proc != hostProcId_; }

// ---- delivery ---------------------------------------------------------------------
bool Notify::heldLocked(uint16_t proc, uint16_t line, uint32_t eventId) const
{
    // The mere presence of a line's entry holds it, whatever its count, so restore has to erase
    // the entry and not just set it to zero. Events are looked up by their low 16 bits, as
    // toggleEvent stores them.
    return lineDisabled_.count({proc, line}) || eventDisabled_.count({proc, line, eventId & 0xFFFF});
}

void Notify::deliverHostLocked(const Registration& reg, const NotifyEventPacket& p)
{
    auto q = pidQueues_.find(reg.pid);
    // A packet for a process without a queue is dropped.
    if (q == pidQueues_.end())
        return;
    q->second.packets.push_back(p);
    if (q->second.file)
        postFile(q->second.file);
    // Readers of all processes wait on this one condition, so waking a single one could pick a
    // reader whose queue is still empty.
    cv_.notify_all();
}

void Notify::releaseHeldLocked()
{
    for (auto it = held_.begin(); it != held_.end();) {
        const Registration& reg = it->first;
        // Each packet is tested again, because lifting one block may leave another: an event
        // disabled by itself stays parked when its line is restored. The walk runs from the oldest
        // on, so packets let out together keep their order.
        if (heldLocked(reg.procId, reg.lineId, reg.eventId)) {
            ++it;
            continue;
        }
        deliverHostLocked(it->first, it->second);
        // Erasing from a deque invalidates its iterators, so the walk must go on from the returned
        // one.
        it = held_.erase(it);
    }
}

// Every process that registered the event gets a packet (held while the
// line or event is disabled).
int32_t Notify::sendHostLocked(uint16_t src, uint16_t line, uint32_t eventId, uint32_t payload)
{
    NotifyEventPacket p{};
    p.procId = src;
    p.lineId = line;
    p.eventId = eventId;
    p.payload = payload;
    bool any = false;
    for (const auto& reg : regs_) {
        // A registration's procId names the sender it listens to, not the receiver. The whole
        // event id must match here, upper half included.
        if (reg.procId != src || reg.lineId != line || reg.eventId != eventId)
            continue;
        any = true;
        NotifyEventPacket q = p;
        q.pid = reg.pid;
        q.fnNotifyCbck = reg.fn;
        q.cbckArg = reg.arg;
        // Parking stores copies of the registration and the packet, so later changes to regs_ do
        // not disturb them. A parked packet still counts as sent in the result.
        if (heldLocked(src, line, eventId))
            held_.emplace_back(reg, q);
        else
            deliverHostLocked(reg, q);
    }
    return any ? kSOk : kENotFound;
}

// Takes the lock itself, so it must not be called with mu_ held. It may block, but only for a core
// destination with waitClear set.
int32_t Notify::send(uint16_t src, uint16_t dst, uint16_t line, uint32_t eventId, uint32_t payload, bool waitClear)
{
    if (!k_.multiProc.valid(dst) || line >= kNumLines || (eventId & 0xFFFF) >= numEvents_)
        return kEInvalidArg;
    std::unique_lock<std::mutex> l(mu_);
    if (dst == hostProcId_)
        return sendHostLocked(src, line, eventId, payload);
    // The shared pointer keeps the queue alive while the wait below lets go of the lock, since
    // detachCore may drop it from the map in that time.
    const std::shared_ptr<CoreQueue> cq = coreQueueLocked(dst);
    if (!cq->regs.count({src, line, eventId}))
        return kSOk;  // raised on the core, nobody listens there
    auto pending = [&] {
        return std::any_of(cq->events.begin(), cq->events.end(), [&](const CoreEvent& e) {
            return e.srcProcId == src && e.lineId == line && e.eventId == eventId;
        });
    };
    // An equal event is one with the same source, line and whole id; others in the queue do not
    // hold the sender up. waitCore signals each event it takes. On a time-out the new event is not
    // queued, and a detach ends the wait early.
    if (waitClear && !cq->taken.wait_for(l, waitClearTimeout_, [&] { return cq->detached || !pending(); }))
        return kETimeout;
    if (cq->detached)
        return kSOk;  // the core went while the sender waited
    cq->events.push_back(CoreEvent{src, line, eventId, payload});
    cq->arrived.notify_all();
    return kSOk;
}

void Notify::raise(uint16_t src, const std::vector<PendingEvent>& events)
{
    for (const auto& e : events)
        send(src, e.dst, 0, e.eventId, e.payload, false);
}

ssize_t Notify::read(CoreIpcFile* f, void* buf, size_t count)
{
    // The buffer works both ways: it brings in a packet whose pid says whose queue to read, and
    // takes the answer away. Hence the size must be exactly one packet.
    if (count != sizeof(NotifyEventPacket) || !buf)
        return -EINVAL;
    NotifyEventPacket in;
    std::memcpy(&in, buf, sizeof in);
    std::unique_lock<std::mutex> l(mu_);
    auto q = pidQueues_.find(in.pid);
    if (q == pidQueues_.end())
        return -EINVAL;
    // The queue is looked up afresh at each wake, because release() may have erased it while the
    // lock was free and the old iterator would then dangle.
    cv_.wait(l, [&] {
        q = pidQueues_.find(in.pid);
        return q == pidQueues_.end() || !q->second.packets.empty();
    });
    // The queue went while this reader slept, so an exit packet is made up on the spot to tell the
    // process to stop reading.
    if (q == pidQueues_.end()) {
        NotifyEventPacket exitPacket{};
        exitPacket.pid = in.pid;
        exitPacket.isExit = 1;
        std::memcpy(buf, &exitPacket, sizeof exitPacket);
        return sizeof exitPacket;
    }
    NotifyEventPacket p = q->second.packets.front();
    q->second.packets.pop_front();
    // Reading the exit packet is what finally removes a detached process's queue; a later read for
    // that pid gets -EINVAL.
    if (p.isExit)
        pidQueues_.erase(q);
    // The packet is a local copy by now, so the file and the caller's buffer are handled without
    // the lock.
    l.unlock();
    takeFile(f);
    std::memcpy(buf, &p, sizeof p);
    return sizeof p;
}

// Drops the registrations only. The queue is left to the caller: release() erases it at once,
// while frontDetach() keeps it for the reader.
void Notify::forgetPidLocked(uint32_t pid)
{
    regs_.erase(std::remove_if(regs_.begin(), regs_.end(), [&](const Registration& r) { return r.pid == pid; }), regs_.end());
}

void Notify::release(CoreIpcFile* f)
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = pidQueues_.begin(); it != pidQueues_.end();) {
        // One file may have attached several pids, so the walk covers all queues. Packets still
        // unread are lost with them.
        if (it->second.file != f) {
            ++it;
            continue;
        }
        forgetPidLocked(it->first);
        it = pidQueues_.erase(it);
    }
    // Readers asleep on an erased queue must wake to find it gone and return an exit packet.
    cv_.notify_all();
}

// ---- a core's events -----------------------------------------------------------------
std::shared_ptr<Notify::CoreQueue> Notify::coreQueueLocked(uint16_t core)
{
    // The queue is made on first use, so the result is never null and a core may wait before
    // anything is registered. After a detach the next use starts a new queue with no
    // registrations.
    auto& q = coreQueues_[core];
    if (!q)
        q = std::make_shared<CoreQueue>();
    return q;
}

int32_t Notify::registerCore(uint16_t core, uint16_t src, uint16_t line, uint32_t eventId)
{
    if (!k_.multiProc.valid(src) || line >= kNumLines || (eventId & 0xFFFF) >= numEvents_)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    // This is a set: registering the same event twice leaves one entry, and one unregisterCore
    // undoes it.
    coreQueueLocked(core)->regs.insert({src, line, eventId});
    return kSOk;
}

int32_t Notify::unregisterCore(uint16_t core, uint16_t src, uint16_t line, uint32_t eventId)
{
    std::lock_guard<std::mutex> g(mu_);
    // Events already queued stay and can still be taken.
    return coreQueueLocked(core)->regs.erase({src, line, eventId}) ? kSOk : kENotFound;
}

bool Notify::waitCore(uint16_t core, CoreEvent* ev, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> l(mu_);
    const std::shared_ptr<CoreQueue> q = coreQueueLocked(core);
    if (!q->arrived.wait_for(l, timeout, [&] { return !q->events.empty() || q->kicked || q->detached; }))
        return false;
    // Events go before kicks. If one event and a kick are both there, this call returns the event
    // and the next one, finding no further event, returns false at once and clears the kick.
    if (q->events.empty()) {
        q->kicked = false;
        return false;
    }
    *ev = q->events.front();
    q->events.pop_front();
    q->taken.notify_all();  // a sender may wait for the event to be taken
    return true;
}

void Notify::kickCore(uint16_t core)
{
    std::lock_guard<std::mutex> g(mu_);
    const std::shared_ptr<CoreQueue> q = coreQueueLocked(core);
    // The flag keeps a kick from being lost when no wait is under way. Several kicks before a wait
    // count as one.
    q->kicked = true;
    q->arrived.notify_all();
}

void Notify::detachCore(uint16_t core)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = coreQueues_.find(core);
    if (it == coreQueues_.end())
        return;
    // Waiters hold their own pointer to this queue and see the flag through it, so it must be set
    // and signalled before the map lets go.
    it->second->detached = true;
    it->second->arrived.notify_all();
    it->second->taken.notify_all();
    coreQueues_.erase(it);
}

// ---- handlers: registration ------------------------------------------------------------
int32_t Notify::getConfig(const Request& r)
{
    return putRecord(r.as<NotifyAddrCmd>().addr, NotifyConfigWire{numEvents_, 0, 1, reservedEvents_});
}

// A single registration is the only one of its event.
int32_t Notify::registerFor(const Request& r, bool single)
{
    auto& c = r.as<NotifyRegisterCmd>();
    // Any status other than zero ends the request, which relies on kSOk being 0.
    if (int32_t st = checkEvent(c.procId, c.lineId, c.eventId))
        return st;
    if (c.fnNotifyCbck == 0)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    if (!pidQueues_.count(c.pid))
        return kEInvalidState;  // the process has no event queue
    // Ids are compared by event number alone, over all processes, so 0x10005 collides with 5.
    for (const auto& reg : regs_)
        if (reg.procId == c.procId && reg.lineId == c.lineId && (reg.eventId & 0xFFFF) == (c.eventId & 0xFFFF) && single)
            return kEFail;  // already taken
    regs_.push_back(Registration{c.procId, c.lineId, c.eventId, c.fnNotifyCbck, c.cbckArg, c.pid});
    return kSOk;
}

// A plain unregistration names the callback and its argument; a single one does not.
int32_t Notify::unregisterFor(const Request& r, bool single)
{
    auto& c = r.as<NotifyRegisterCmd>();
    if (int32_t st = checkEvent(c.procId, c.lineId, c.eventId))
        return st;
    std::lock_guard<std::mutex> g(mu_);
    // The pid must match, so a request naming one process leaves another's registration alone. One
    // call removes one entry: a callback registered twice has to be unregistered twice.
    auto it = std::find_if(regs_.begin(), regs_.end(), [&](const Registration& reg) {
        return reg.procId == c.procId && reg.lineId == c.lineId && reg.eventId == c.eventId && reg.pid == c.pid &&
               (single || (reg.fn == c.fnNotifyCbck && reg.arg == c.cbckArg));
    });
    if (it == regs_.end())
        return kENotFound;
    regs_.erase(it);
    return kSOk;
}

int32_t Notify::registerEvent(const Request& r) { return registerFor(r, false); }
int32_t Notify::registerEventSingle(const Request& r) { return registerFor(r, true); }
int32_t Notify::unregisterEvent(const Request& r) { return unregisterFor(r, false); }
int32_t Notify::unregisterEventSingle(const Request& r) { return unregisterFor(r, true); }

int32_t Notify::eventAvailable(const Request& r)
{
    auto& c = r.as<NotifyAvailCmd>();
    if (int32_t st = checkEvent(c.procId, c.lineId, c.eventId))
        return st;
    std::lock_guard<std::mutex> g(mu_);
    // The event is available only if no process at all has registered its number.
    c.available = std::none_of(regs_.begin(), regs_.end(), [&](const Registration& reg) {
        return reg.procId == c.procId && reg.lineId == c.lineId && (reg.eventId & 0xFFFF) == (c.eventId & 0xFFFF);
    });
    return kSOk;
}

// ---- handlers: sending, disabling ------------------------------------------------------
int32_t Notify::sendEvent(const Request& r)
{
    auto& c = r.as<NotifySendCmd>();
    if (int32_t st = checkEvent(c.procId, c.lineId, c.eventId))
        return st;
    // Processes always send under the host's id, and a send to that same id loops back to the
    // registered processes.
    return send(hostProcId_, c.procId, c.lineId, c.eventId, c.payload, c.waitClear != 0);
}

// Disable hands out the nesting before it as the key that restore takes back.
int32_t Notify::disable(const Request& r)
{
    auto& c = r.as<NotifyLineCmd>();
    // Only the processor and line matter here; event 0 merely fills the argument.
    if (int32_t st = checkEvent(c.procId, c.lineId, 0))
        return st;
    std::lock_guard<std::mutex> g(mu_);
    // A line not yet in the map starts at 0. Two disables hand out the keys 0 and 1 and leave the
    // nesting at 2.
    c.value = lineDisabled_[{c.procId, c.lineId}]++;
    return kSOk;
}

int32_t Notify::restore(const Request& r)
{
    auto& c = r.as<NotifyRestoreCmd>();
    if (int32_t st = checkEvent(c.procId, c.lineId, 0))
        return st;
    std::lock_guard<std::mutex> g(mu_);
    // The key replaces the nesting instead of counting it down. After two disables, restoring key
    // 1 leaves the line disabled once, and key 0 then frees it. Keys should go back in reverse
    // order, as key 0 frees the line whatever the nesting is.
    if (c.key == 0)
        lineDisabled_.erase({c.procId, c.lineId});
    else
        lineDisabled_[{c.procId, c.lineId}] = c.key;
    releaseHeldLocked();
    return kSOk;
}

int32_t Notify::toggleEvent(const Request& r, bool disable)
{
    auto& c = r.as<NotifyEventCmd>();
    if (int32_t st = checkEvent(c.procId, c.lineId, c.eventId))
        return st;
    std::lock_guard<std::mutex> g(mu_);
    const EventKey key{c.procId, c.lineId, c.eventId & 0xFFFF};
    if (disable) {
        // Single events do not nest, unlike lines: one enable undoes any number of disables.
        eventDisabled_.insert(key);
    } else {
        eventDisabled_.erase(key);
        releaseHeldLocked();
    }
    return kSOk;
}

int32_t Notify::disableEvent(const Request& r) { return toggleEvent(r, true); }
int32_t Notify::enableEvent(const Request& r) { return toggleEvent(r, false); }

// ---- handlers: processors and the process's queue ------------------------------------------
int32_t Notify::attach(const Request& r) { return remoteProc(r.as<NotifyAttachCmd>().procId) ? kSOk : kEInvalidArg; }
// Only checks that the id is a valid processor other than the host; no state changes.
int32_t Notify::detach(const Request& r) { return remoteProc(r.as<NotifyDetachCmd>().procId) ? kSOk : kEInvalidArg; }

int32_t Notify::lineRegistered(const Request& r)
{
    auto& c = r.as<NotifyLineCmd>();
    c.value = remoteProc(c.procId) && c.lineId == 0;
    return kSOk;
}

int32_t Notify::sharedMemReq(const Request& r)
{
    r.as<NotifyShMemCmd>().bytes = kNotifyShMemSize;
    return kSOk;
}

int32_t Notify::frontAttach(const Request& r)
{
    auto& c = r.as<NotifyPidCmd>();
    std::lock_guard<std::mutex> g(mu_);
    // Attaching a pid again keeps its queued packets and only changes the file. release() later
    // finds the queue by this file.
    pidQueues_[c.pid].file = r.file;
    return kSOk;
}

// The process's registrations go; its reader gets the packets queued so far, then an exit packet.
int32_t Notify::frontDetach(const Request& r)
{
    const uint32_t pid = r.as<NotifyPidCmd>().pid;
    std::lock_guard<std::mutex> g(mu_);
    auto q = pidQueues_.find(pid);
    if (q == pidQueues_.end())
        return kEInvalidArg;
    // With its registrations gone, a later send finds no match for this process. The queue has to
    // stay, so that its reader can reach the exit packet.
    forgetPidLocked(pid);
    NotifyEventPacket p{};
    p.pid = pid;
    p.isExit = 1;
    q->second.packets.push_back(p);
    if (q->second.file)
        postFile(q->second.file);
    cv_.notify_all();
    return kSOk;
}

}  // namespace coreipc
