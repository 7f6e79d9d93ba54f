// The ClientNotifyMgr node and the notifications of the kernel's instances.
#include "clientnotifymgr.h"

#include "state.h"

#include <algorithm>

namespace coreipc {

namespace {

// Keeps notification managers whose control structure and client entries lie in shared memory,
// while a registry of handles, names and open counts stays on the kernel side under mu_. Board
// code comes in through the command table; frame queues, buffer managers and rings use make, due
// and erase and hold what they took in a NotifierParts. Both ways of creating end in makeLocked,
// which lays out and clears the structure. due only collects events into the caller's list, and
// the caller raises them once its own locks are let go.
constexpr uint32_t kCnmEventNo = 10;

}  // namespace

const CommandTable<ClientNotifyMgr>& ClientNotifyMgr::commands()
{
    static const CommandTable<ClientNotifyMgr> table = {
        {cnmCmd(kNrGetConfig), &ClientNotifyMgr::getConfig},
        {cnmCmd(kNrSetup), &ClientNotifyMgr::accept},
        {cnmCmd(kNrDestroy), &ClientNotifyMgr::accept},
        {cnmCmd(kNrParamsInit), &ClientNotifyMgr::paramsInit},
        {cnmCmd(kNrCreate), &ClientNotifyMgr::create},
        {cnmCmd(kNrDelete), &ClientNotifyMgr::remove},
    };
    return table;
}

uint32_t ClientNotifyMgr::bytes(uint32_t align, uint32_t entries)
{
    // Header and entries are rounded up separately, so that each starts on an align boundary. If
    // both round to 128, two entries need 128 + 2 x 128 = 384 bytes. entryLocked must step by the
    // same sizes.
    return alignUp(sizeof(ClientNotifyMgrSharedCtrl), align) + entries * alignUp(sizeof(ClientNotifyMgrClientEntry), align);
}

ClientNotifyMgrClientEntry* ClientNotifyMgr::entryLocked(ClientNotifyMgrSharedCtrl* ctrl, uint32_t align, uint32_t i)
{
    char* first = reinterpret_cast<char*>(ctrl) + alignUp(sizeof *ctrl, align);
    return reinterpret_cast<ClientNotifyMgrClientEntry*>(first + i * alignUp(sizeof(ClientNotifyMgrClientEntry), align));
}

// ---- managers ------------------------------------------------------------------------
uint32_t ClientNotifyMgr::makeLocked(const std::string& name, uint32_t sp, uint32_t entries, uint32_t subEntries, uint16_t* instId)
{
    const uint32_t align = k_.regions.alignOf(sp);
    auto* ctrl = static_cast<ClientNotifyMgrSharedCtrl*>(k_.regions.at(sp, bytes(align, entries)));
    // Zero counts are refused, and subEntries is capped because it bounds the per-client arrays.
    // Nothing has been written yet, so a 0 from here leaves the memory as it was.
    if (!ctrl || entries == 0 || subEntries == 0 || subEntries > kCnmMaxSubEntries)
        return 0;
    CnmInst c;
    c.name = name;
    c.srptr = sp;
    // The host's id fills the high byte and a running index the low one: with host id 3 the first
    // manager gets 0x300, the next 0x301.
    c.instId = static_cast<uint16_t>((k_.opt.hostProcId << 8) | (nextIndex_++ & 0xFF));
    c.opens = 1;
    std::memset(ctrl, 0, sizeof *ctrl);
    ctrl->eventNo = kCnmEventNo;
    ctrl->numNotifyEntries = entries;
    ctrl->numSubNotifyEntries = subEntries;
    ctrl->instId = c.instId;
    for (uint32_t i = 0; i < entries; ++i) {
        auto* e = entryLocked(ctrl, align, i);
        std::memset(e, 0, sizeof *e);
        // A cleared entry has isValid 0, so due skips it until a client fills it in; the
        // watermarks start at the highest value, which no smaller arg1 reaches.
        e->procId = kInvalidProcId;
        e->waterMark1 = e->waterMark2 = 0xFFFFFFFFu;
    }
    *instId = c.instId;
    const uint32_t h = k_.newHandle();
    cnms_.add(h, std::move(c));
    return h;
}

uint32_t ClientNotifyMgr::make(const std::string& name, uint32_t sp, uint32_t entries, uint32_t subEntries, uint16_t* instId)
{
    std::lock_guard<std::mutex> g(mu_);
    return makeLocked(name, sp, entries, subEntries, instId);
}

void ClientNotifyMgr::erase(uint32_t cnm)
{
    std::lock_guard<std::mutex> g(mu_);
    cnms_.erase(cnm);
}

void ClientNotifyMgr::eraseAt(uint32_t sp)
{
    std::lock_guard<std::mutex> g(mu_);
    auto& items = cnms_.items();
    for (auto c = items.begin(); c != items.end();)
        c = c->second.srptr == sp ? items.erase(c) : std::next(c);
}

void ClientNotifyMgr::due(uint32_t sp, int32_t entry, uint32_t subId, uint32_t arg1, std::vector<PendingEvent>* out)
{
    std::lock_guard<std::mutex> g(mu_);
    auto* ctrl = static_cast<ClientNotifyMgrSharedCtrl*>(k_.regions.at(sp, sizeof(ClientNotifyMgrSharedCtrl)));
    if (!ctrl || subId >= kCnmMaxSubEntries)
        return;
    const uint32_t align = k_.regions.alignOf(sp);
    if (!k_.regions.at(sp, bytes(align, ctrl->numNotifyEntries)))
        return;
    std::vector<uint16_t> procs;
    for (uint32_t i = 0; i < ctrl->numNotifyEntries; ++i) {
        if (entry >= 0 && i != static_cast<uint32_t>(entry))
            continue;
        auto* e = entryLocked(ctrl, align, i);
        if (!e->isValid)
            continue;
        bool due = false;
        switch (e->notifyType) {
        case 1: due = e->notifyEnabled[subId] == 1 && arg1 >= e->waterMark1; break;
        case 2:
        case 4:
            // Types 2 and 4 fire once per arming: with waterMark1 at 4 and the flag set, arg1 3
            // does nothing, 4 fires and clears the flag, and 5 then stays silent until the flag is
            // set again. Type 1 keeps firing while enabled.
            due = e->notifyEnabled[subId] == 1 && arg1 >= e->waterMark1;
            if (due)
                e->notifyEnabled[subId] = 0;
            break;
        case 3:
            // Type 3 ignores the flag when deciding and leaves it set after firing.
            due = arg1 >= e->waterMark1;
            if (due)
                e->notifyEnabled[subId] = 1;
            break;
        default: break;
        }
        if (!due)
            continue;
        // Each due client gets its own count, but a processor is listed once: two due clients on
        // one processor mean two counts and a single event.
        ++e->notifyCount[subId];
        if (std::find(procs.begin(), procs.end(), e->procId) == procs.end())
            procs.push_back(e->procId);
    }
    const uint32_t eventId = (uint32_t(kNotifySystemKey) << 16) | ctrl->eventNo;
    for (uint16_t p : procs)
        out->push_back(PendingEvent{p, eventId, ctrl->instId});
}

void ClientNotifyMgr::arm(uint32_t gate, uint32_t sp, uint32_t entry)
{
    auto g = k_.gates.get(gate);
    if (!g)
        return;
    // The gate is taken before mu_, so waiting for the gate's holder does not lock out the work on
    // other managers.
    GateHold hold(g);
    std::lock_guard<std::mutex> l(mu_);
    auto* ctrl = static_cast<ClientNotifyMgrSharedCtrl*>(k_.regions.at(sp, sizeof(ClientNotifyMgrSharedCtrl)));
    const uint32_t align = k_.regions.alignOf(sp);
    if (ctrl && entry < ctrl->numNotifyEntries && k_.regions.at(sp, bytes(align, ctrl->numNotifyEntries))) {
        auto* e = entryLocked(ctrl, align, entry);
        for (uint32_t i = 0; i < ctrl->numSubNotifyEntries && i < kCnmMaxSubEntries; ++i)
            e->notifyEnabled[i] = 1;
    }
}

// ---- what the frame and ring instances hold -----------------------------------------------
uint32_t NotifierParts::place(KernelState& k, uint32_t sp, uint16_t regionId, uint32_t size)
{
    uint32_t heap = 0;
    const uint32_t got = k.heaps.place(sp, regionId, size, &heap);
    // A block is recorded only when a heap supplied it; without a heap there is nothing for
    // rollback to free.
    if (got != kInvalidSRPtr && heap) {
        blocks.push_back(got);
        blockHeaps.push_back(heap);
    }
    return got;
}

bool NotifierParts::takeGate(KernelState& k, uint32_t callerGate, uint16_t regionId)
{
    ownGate = callerGate == 0;
    gate = ownGate ? k.gates.make(regionId) : callerGate;
    return gate && k.gates.exists(gate);
}

void NotifierParts::rollback(KernelState& k)
{
    // A caller's gate is left alone. The manager goes before the blocks, so that it does not stay
    // registered on memory handed back to a heap; clearing the lists keeps a second call from
    // freeing them twice.
    if (ownGate && gate)
        k.gates.drop(gate);
    k.cnm.erase(cnmHandle);
    for (size_t i = 0; i < blocks.size(); ++i)
        k.heaps.free(blockHeaps[i], blocks[i]);
    blocks.clear();
    blockHeaps.clear();
}

void NotifierParts::release(KernelState& k)
{
    // The manager is found by address here, which leaves rollback with the gate and the blocks to
    // undo.
    k.cnm.eraseAt(cnm);
    cnmHandle = 0;
    rollback(k);
}

// ---- handlers ---------------------------------------------------------------------------
// Words: handle, parameters, name length, instance id, -, shared pointer.
int32_t ClientNotifyMgr::getConfig(const Request& r)
{
    return putRecord(r.word(0), ClientNotifyMgrConfigWire{256, 32, kCnmEventNo, 0});
}

int32_t ClientNotifyMgr::paramsInit(const Request& r)
{
    ClientNotifyMgrParamsWire p{};
    p.numNotifyEntries = 2;
    p.numSubNotifyEntries = 1;
    p.regionId = 0;
    return putRecord(r.word(1), p);
}

// With the open flag an existing manager is opened: by address when one is
// given (names of frame queues and buffer managers may meet), else by name.
int32_t ClientNotifyMgr::create(const Request& r)
{
    auto& c = r.as<ClientNotifyMgrCmd>();
    auto* p = user<ClientNotifyMgrParamsWire>(c.args[1]);
    if (!p)
        return kEInvalidArg;
    std::string name;
    if (c.args[2] && !userString(p->name, c.args[2], &name))
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    if (p->openFlag) {
        // An address wins over a name. With neither, h is 0 and the open ends in kENotFound.
        const uint32_t h = c.args[5] != kInvalidSRPtr ? cnms_.byAddr(c.args[5]) : name.empty() ? 0 : cnms_.byName(name);
        CnmInst* inst = cnms_.find(h);
        if (!inst)
            return kENotFound;
        ++inst->opens;
        c.args[0] = h;
        c.args[3] = inst->instId;
        c.args[5] = inst->srptr;
        return kSOk;
    }
    if (c.args[5] == kInvalidSRPtr)
        return kEInvalidArg;
    if (cnms_.byAddr(c.args[5]) || cnms_.nameTaken(name))
        return kEFail;  // one instance per place and name
    uint16_t instId = 0;
    const uint32_t h = makeLocked(name, c.args[5], p->numNotifyEntries, p->numSubNotifyEntries, &instId);
    if (!h)
        return kEInvalidArg;
    c.args[0] = h;
    c.args[3] = instId;
    return kSOk;
}

// A manager a user placed goes with its last handle; those of rings, frame
// queues and buffer managers keep their owner's count.
int32_t ClientNotifyMgr::remove(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    CnmInst* inst = cnms_.find(r.word(0));
    if (!inst)
        return kEInvalidArg;
    // Each open adds one, so a manager created once and opened once takes two deletes. The shared
    // memory itself is not touched.
    if (inst->opens && --inst->opens == 0)
        cnms_.erase(r.word(0));
    return kSOk;
}

}  // namespace coreipc
