// The GateMP node and the gates.
#include "gatemp.h"

#include "state.h"

namespace coreipc {

namespace {

// Serves the gate commands and the gates that other modules use. A request reaches its handler
// through the command table, and the handler finds the gate by its handle in gates_. Two levels of
// locking are at work: mu_ guards the registry and the default gate's handle, while a Gate has its
// own mutex and condition variable for the thread that holds it. A gate's record comes from a
// region heap or from the caller, and only the former is given back when the gate is dropped.
constexpr uint32_t kGateRecordSize = 128;

}  // namespace

// The key is the nesting depth after this entry: a first entry gives 1, a nested one 2, and
// leave() wants 2 back before 1.
int32_t Gate::enter(uint32_t* key)
{
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> l(m_);
    // The owner must be let through before the wait below; otherwise a nested entry would wait for
    // its own thread to leave.
    if (depth_ && owner_ == me) {
        *key = ++depth_;
        return kSOk;
    }
    cv_.wait(l, [&] { return depth_ == 0; });
    owner_ = me;
    depth_ = 1;
    *key = 1;
    return kSOk;
}

int32_t Gate::leave(uint32_t key)
{
    std::unique_lock<std::mutex> l(m_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id() || key != depth_)
        return kEFail;  // not held by this thread, or left out of order
    if (--depth_ == 0) {
        owner_ = std::thread::id();
        // Unlocked first so that the woken thread does not run into a held m_. One wake-up is
        // enough, since only one waiter can take the gate.
        l.unlock();
        cv_.notify_one();
    }
    return kSOk;
}

const CommandTable<GateMP>& GateMP::commands()
{
    static const CommandTable<GateMP> table = {
        {gateCmd(kNrGetConfig), &GateMP::getConfig},
        {gateCmd(kNrSetup), &GateMP::setup},
        {gateCmd(kNrDestroy), &GateMP::accept},
        {gateCmd(kNrParamsInit), &GateMP::paramsInit},
        {gateCmd(kNrCreate), &GateMP::create},
        {gateCmd(kNrDelete), &GateMP::remove},
        {gateCmd(kNrOpen), &GateMP::open},
        {gateCmd(kGateOpenByAddr), &GateMP::openAddr},
        {gateCmd(kNrClose), &GateMP::closeGate},
        {gateCmd(kGateEnter), &GateMP::enter},
        {gateCmd(kGateLeave), &GateMP::leave},
        {gateCmd(kGateSharedMemReq), &GateMP::sharedMemReq},
        {gateCmd(kGateGetDefaultRemote), &GateMP::getDefaultRemote},
        {gateCmd(kGateSetReserved), &GateMP::accept},
        {gateCmd(kGateGetSharedAddr), &GateMP::getSharedAddr},
    };
    return table;
}

// ---- for the other modules and the cores ---------------------------------------------
std::shared_ptr<Gate> GateMP::get(uint32_t gate)
{
    // The shared_ptr is copied under mu_, so the Gate object outlives a drop of its handle by
    // another thread for as long as the caller keeps the copy.
    std::lock_guard<std::mutex> g(mu_);
    auto* p = gates_.find(gate);
    return p ? *p : nullptr;
}

bool GateMP::exists(uint32_t gate)
{
    std::lock_guard<std::mutex> g(mu_);
    return gates_.has(gate);
}

// A known gate can give kInvalidSRPtr too: the default remote gate has no record.
uint32_t GateMP::recordOf(uint32_t gate)
{
    std::lock_guard<std::mutex> g(mu_);
    auto* p = gates_.find(gate);
    return p ? (*p)->srptr : kInvalidSRPtr;
}

uint32_t GateMP::make(uint16_t regionId)
{
    auto gate = std::make_shared<Gate>();
    std::lock_guard<std::mutex> g(mu_);
    uint32_t heap = 0;
    // kInvalidSRPtr as the address makes place() take the record from the region's heap. This
    // happens before a handle is made, so a failure leaves nothing registered. The heap module
    // takes its own lock here, inside mu_.
    gate->srptr = k_.heaps.place(kInvalidSRPtr, regionId, kGateRecordSize, &heap);
    if (gate->srptr == kInvalidSRPtr)
        return 0;
    gate->recordHeap = heap;
    gate->opens = 1;
    const uint32_t h = k_.newHandle();
    gates_.add(h, gate);
    return h;
}

void GateMP::dropLocked(uint32_t gate)
{
    auto* p = gates_.find(gate);
    if (!p)
        return;
    // The record goes back first, because the erase invalidates p. A recordHeap of 0 means the
    // heaps have nothing to take back.
    if ((*p)->recordHeap)
        k_.heaps.free((*p)->recordHeap, (*p)->srptr);
    gates_.erase(gate);
}

void GateMP::drop(uint32_t gate)
{
    std::lock_guard<std::mutex> g(mu_);
    dropLocked(gate);
}

int32_t GateMP::openByName(const std::string& name, uint32_t* gate)
{
    std::lock_guard<std::mutex> g(mu_);
    return gates_.openByName(name, gate);
}

int32_t GateMP::openByAddr(uint32_t srptr, uint32_t* gate)
{
    std::lock_guard<std::mutex> g(mu_);
    return gates_.openByAddr(srptr, gate);
}

int32_t GateMP::close(uint32_t gate)
{
    std::lock_guard<std::mutex> g(mu_);
    return gates_.close(gate);
}

// ---- handlers ---------------------------------------------------------------------
// Words: gate handle, then per command (parameters, name length, shared pointer; key; ...).
int32_t GateMP::getConfig(const Request& r) { return putRecord(r.word(0), GateMPConfigWire{64, 32, 64, 2}); }
int32_t GateMP::paramsInit(const Request& r) { return putRecord(r.word(0), GateMPParamsWire{0, 0, 0, 0, 1, 1}); }

// The first set-up makes the gate the remote cores share by default.
int32_t GateMP::setup(const Request&)
{
    std::lock_guard<std::mutex> g(mu_);
    if (!defaultRemote_) {
        defaultRemote_ = k_.newHandle();
        gates_.add(defaultRemote_, std::make_shared<Gate>());
    }
    return kSOk;
}

// The record sits at the shared pointer given, or comes from the region's heap.
int32_t GateMP::create(const Request& r)
{
    auto& c = r.as<GateMPCmd>();
    auto* p = user<GateMPParamsWire>(c.args[1]);
    if (!p)
        return kEInvalidArg;
    auto gate = std::make_shared<Gate>();
    if (c.args[2] && !userString(p->name, c.args[2], &gate->name))
        return kEInvalidArg;
    // Held from the name check to the add, so two creators cannot both find the same name free.
    std::lock_guard<std::mutex> g(mu_);
    if (gates_.nameTaken(gate->name))
        return kEFail;
    if (c.args[3] != kInvalidSRPtr) {
        uint32_t phys;
        if (!k_.regions.physOf(c.args[3], &phys))
            return kEInvalidArg;
        // recordHeap stays 0, which later keeps dropLocked() from freeing the caller's memory.
        gate->srptr = c.args[3];
    } else {
        const uint32_t heap = k_.heaps.regionHeap(p->regionId);
        const uint32_t rec = heap ? k_.heaps.alloc(heap, kGateRecordSize, kGateRecordSize) : kInvalidSRPtr;
        if (rec == kInvalidSRPtr)
            return kEMemory;
        gate->srptr = rec;
        gate->recordHeap = heap;
    }
    gate->opens = 1;
    c.args[0] = k_.newHandle();
    gates_.add(c.args[0], gate);
    return kSOk;
}

int32_t GateMP::remove(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    if (!gates_.has(r.word(0)))
        return kEInvalidArg;
    dropLocked(r.word(0));
    return kSOk;
}

int32_t GateMP::open(const Request& r)
{
    auto& c = r.as<GateMPCmd>();
    std::string name;
    if (!userString(c.args[1], c.args[2], &name))
        return kEInvalidArg;
    return openByName(name, &c.args[0]);
}

int32_t GateMP::openAddr(const Request& r) { return openByAddr(r.word(1), &r.word(0)); }
int32_t GateMP::closeGate(const Request& r) { return close(r.word(0)); }

int32_t GateMP::enter(const Request& r)
{
    // get() has released mu_ by the time the thread may block in the gate. If mu_ stayed held, the
    // owner's leave request could not look the gate up and the waiter would never wake.
    auto gate = get(r.word(0));
    return gate ? gate->enter(&r.word(1)) : kEInvalidArg;
}

int32_t GateMP::leave(const Request& r)
{
    auto gate = get(r.word(0));
    return gate ? gate->leave(r.word(1)) : kEInvalidArg;
}

int32_t GateMP::sharedMemReq(const Request& r)
{
    r.word(1) = kGateRecordSize;
    return kSOk;
}

int32_t GateMP::getDefaultRemote(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    // Written on failure as well, as 0 before the first set-up.
    r.word(0) = defaultRemote_;
    return defaultRemote_ ? kSOk : kEInvalidState;
}

int32_t GateMP::getSharedAddr(const Request& r)
{
    auto gate = get(r.word(0));
    if (!gate)
        return kEInvalidArg;
    r.word(1) = gate->srptr;
    return kSOk;
}

}  // namespace coreipc
