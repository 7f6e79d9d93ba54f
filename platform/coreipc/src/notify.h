// The Notify node of the CoreIpc driver stand-in: events between the host's
// processes and the cores (private).
#pragma once

#include "coreipc/core.h"
#include "coreipc/kernel.h"
#include "module.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

namespace coreipc {

// An event to raise once the raising module's locks are let go.
struct PendingEvent {
    uint16_t dst;
    uint32_t eventId;
    uint32_t payload;
};

class Notify : public ModuleBase {
public:
    Notify(KernelState& k, const KernelOptions& opt);
    static const CommandTable<Notify>& commands();

    // Sends an event from src to dst (the host's processes or a core). With
    // waitClear a send to a core waits until the core took the previous one.
    int32_t send(uint16_t src, uint16_t dst, uint16_t line, uint32_t eventId, uint32_t payload, bool waitClear);
    void raise(uint16_t src, const std::vector<PendingEvent>& events);
    // A read of the node: the next event of the caller's process.
    ssize_t read(CoreIpcFile* f, void* buf, size_t count);
    // The process let go of the node: forget what it attached through it.
    void release(CoreIpcFile* f);

    // A core's events.
    int32_t registerCore(uint16_t core, uint16_t src, uint16_t line, uint32_t eventId);
    int32_t unregisterCore(uint16_t core, uint16_t src, uint16_t line, uint32_t eventId);
    // Waits for the core's oldest event; false after the time-out, a kick or
    // the core's detach. Only that core's events and kicks end its wait.
    bool waitCore(uint16_t core, CoreEvent* ev, std::chrono::milliseconds timeout);
    // Ends the core's current wait, or its next one when none is under way.
    void kickCore(uint16_t core);
    void detachCore(uint16_t core);

    int32_t getConfig(const Request& r);
    int32_t registerEvent(const Request& r);
    int32_t registerEventSingle(const Request& r);
    int32_t unregisterEvent(const Request& r);
    int32_t unregisterEventSingle(const Request& r);
    int32_t sendEvent(const Request& r);
    int32_t disable(const Request& r);
    int32_t restore(const Request& r);
    int32_t disableEvent(const Request& r);
    int32_t enableEvent(const Request& r);
    int32_t attach(const Request& r);
    int32_t detach(const Request& r);
    int32_t lineRegistered(const Request& r);
    int32_t sharedMemReq(const Request& r);
    int32_t eventAvailable(const Request& r);
    int32_t frontAttach(const Request& r);
    int32_t frontDetach(const Request& r);

private:
    struct Registration {
        uint16_t procId;
        uint16_t lineId;
        uint32_t eventId;
        uint32_t fn;
        uint32_t arg;
        uint32_t pid;
    };
    struct PidQueue {
        CoreIpcFile* file = nullptr;
        std::deque<NotifyEventPacket> packets;
    };
    using EventKey = std::tuple<uint16_t, uint16_t, uint32_t>;  // (src, line, eventId)
    // A core's own queue and waits: an event wakes its core alone. Shared so
    // that a wait under way outlives the core's detach.
    struct CoreQueue {
        std::set<EventKey> regs;
        std::deque<CoreEvent> events;
        std::condition_variable arrived;  // the core's waiter
        std::condition_variable taken;    // senders waiting for an event to be taken
        bool kicked = false;
        bool detached = false;
    };

    int32_t checkEvent(uint16_t proc, uint16_t line, uint32_t eventId) const;
    bool remoteProc(uint16_t proc) const;
    int32_t registerFor(const Request& r, bool single);
    int32_t unregisterFor(const Request& r, bool single);
    int32_t toggleEvent(const Request& r, bool disable);
    bool heldLocked(uint16_t proc, uint16_t line, uint32_t eventId) const;
    void deliverHostLocked(const Registration& reg, const NotifyEventPacket& p);
    int32_t sendHostLocked(uint16_t src, uint16_t line, uint32_t eventId, uint32_t payload);
    void releaseHeldLocked();
    void forgetPidLocked(uint32_t pid);
    std::shared_ptr<CoreQueue> coreQueueLocked(uint16_t core);

    KernelState& k_;
    const uint16_t hostProcId_;
    const uint32_t numEvents_;
    const uint32_t reservedEvents_;
    const std::chrono::milliseconds waitClearTimeout_;

    std::mutex mu_;
    std::condition_variable cv_;  // the host's readers
    std::vector<Registration> regs_;
    std::map<uint32_t, PidQueue> pidQueues_;
    std::map<uint16_t, std::shared_ptr<CoreQueue>> coreQueues_;
    std::map<std::pair<uint16_t, uint16_t>, uint32_t> lineDisabled_;  // (proc, line) -> nesting
    std::set<EventKey> eventDisabled_;                                  // (proc, line, event number)
    std::deque<std::pair<Registration, NotifyEventPacket>> held_;       // raised while disabled
};

}  // namespace coreipc
