// Command handlers of the CoreIpc driver stand-in: ClientNotifyMgr,
// FrameQBufMgr, FrameQ, RingIO and RingIOShm.
#include "coreipc/addr.h"
#include "state.h"

#include <algorithm>
#include <cstring>

namespace coreipc {

namespace {

template <class T>
T* user(uint32_t a)
{
    return static_cast<T*>(fromU32(a));
}

bool userString(uint32_t addr, uint32_t len, std::string* out)
{
    const char* s = user<const char>(addr);
    if (!s || len == 0 || len > 4096)
        return false;
    out->assign(s, strnlen(s, len));
    return true;
}

uint32_t alignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

constexpr uint32_t kCnmEventNo = 10;
constexpr uint32_t kBufMgrCnmEntries = 8;
constexpr uint32_t kBufMgrCnmSubEntries = 8;
constexpr uint32_t kRingCnmEntries = 2;
constexpr uint32_t kRingCtrlSize = 64;
constexpr uint32_t kBlockAlign = 128;

uint32_t cnmBytes(uint32_t align, uint32_t entries)
{
    return alignUp(sizeof(ClientNotifyMgrSharedCtrl), align) + entries * alignUp(sizeof(ClientNotifyMgrClientEntry), align);
}

}  // namespace

// ---- shared helpers --------------------------------------------------------------------
uint32_t KernelState::placeLocked(uint32_t sp, uint16_t regionId, uint32_t size, uint32_t* heap)
{
    *heap = 0;
    if (sp != kInvalidSRPtr) {
        uint32_t phys;
        return physOf(sp, &phys) && kphys(phys, size) ? sp : kInvalidSRPtr;
    }
    const uint32_t h = regionHeapLocked(regionId);
    const uint32_t got = h ? heapAllocLocked(h, size, kBlockAlign) : kInvalidSRPtr;
    if (got != kInvalidSRPtr)
        *heap = h;
    return got;
}

uint32_t KernelState::regionAlignOf(uint32_t sp) const
{
    const uint32_t id = numOffsetBits == 32 ? 0 : sp >> numOffsetBits;
    if (id >= regions.size())
        return 4;
    return std::max<uint32_t>(4, regions[id].entry.cacheLineSize);
}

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

void KernelState::dropGateLocked(uint32_t h)
{
    auto it = gates.find(h);
    if (it == gates.end())
        return;
    if (it->second->recordHeap)
        heapFreeLocked(it->second->recordHeap, it->second->srptr);
    gates.erase(it);
}

uint32_t KernelState::newCnmLocked(const std::string& name, uint32_t sp, uint32_t entries, uint32_t subEntries, uint16_t* instId)
{
    const uint32_t align = regionAlignOf(sp);
    auto* ctrl = static_cast<ClientNotifyMgrSharedCtrl*>(ksr(sp, cnmBytes(align, entries)));
    if (!ctrl || entries == 0 || subEntries == 0 || subEntries > kCnmMaxSubEntries)
        return 0;
    CnmInst c;
    c.name = name;
    c.srptr = sp;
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
        e->procId = kInvalidProcId;
        e->waterMark1 = e->waterMark2 = 0xFFFFFFFFu;
    }
    *instId = c.instId;
    const uint32_t h = newHandle();
    cnms[h] = std::move(c);
    return h;
}

std::vector<uint16_t> KernelState::cnmDueLocked(uint32_t sp, uint32_t subId, uint32_t arg1, uint32_t* eventId, uint32_t* payload)
{
    std::vector<uint16_t> procs;
    auto* ctrl = static_cast<ClientNotifyMgrSharedCtrl*>(ksr(sp, sizeof(ClientNotifyMgrSharedCtrl)));
    if (!ctrl || subId >= kCnmMaxSubEntries)
        return procs;
    const uint32_t align = regionAlignOf(sp);
    char* first = reinterpret_cast<char*>(ctrl) + alignUp(sizeof *ctrl, align);
    if (!ksr(sp, cnmBytes(align, ctrl->numNotifyEntries)))
        return procs;
    for (uint32_t i = 0; i < ctrl->numNotifyEntries; ++i) {
        auto* e = reinterpret_cast<ClientNotifyMgrClientEntry*>(first + i * alignUp(sizeof(ClientNotifyMgrClientEntry), align));
        if (!e->isValid)
            continue;
        bool due = false;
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
        ++e->notifyCount[subId];
        if (std::find(procs.begin(), procs.end(), e->procId) == procs.end())
            procs.push_back(e->procId);
    }
    *eventId = (uint32_t(kNotifySystemKey) << 16) | ctrl->eventNo;
    *payload = ctrl->instId;
    return procs;
}

// ---- ClientNotifyMgr ----------------------------------------------------------------------
void KernelState::addClientNotifyMgr()
{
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
        if (p->openFlag) {
            for (auto& [h, inst] : k.cnms)
                if ((!name.empty() && inst.name == name) || (c->args[5] != kInvalidSRPtr && inst.srptr == c->args[5])) {
                    ++inst.opens;
                    c->args[0] = h;
                    c->args[3] = inst.instId;
                    c->args[5] = inst.srptr;
                    return kSOk;
                }
            return kENotFound;
        }
        if (c->args[5] == kInvalidSRPtr)
            return kEInvalidArg;
        for (const auto& [h, inst] : k.cnms)
            if (inst.srptr == c->args[5] || (!name.empty() && inst.name == name))
                return kEFail;  // one instance per place and name
        uint16_t instId = 0;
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
        if (it->second.opens)
            --it->second.opens;
        return kSOk;  // the instance lives with the memory of its owner
    });
}

// ---- FrameQBufMgr and FrameQ ------------------------------------------------------------------
namespace {

// Carves size bytes from a caller's area (srptr, left) or takes them from a region heap.
uint32_t carve(KernelState& k, uint32_t* area, uint32_t* left, uint16_t regionId, uint32_t size, std::vector<uint32_t>& blocks,
               std::vector<uint32_t>& heaps)
{
    size = alignUp(size, kBlockAlign);
    if (*area != kInvalidSRPtr) {
        if (*left < size)
            return 0;
        uint32_t phys;
        if (!k.physOf(*area, &phys))
            return 0;
        *area += size;
        *left -= size;
        return phys;
    }
    uint32_t heap;
    const uint32_t sp = k.placeLocked(kInvalidSRPtr, regionId, size, &heap);
    uint32_t phys;
    if (sp == kInvalidSRPtr || !k.physOf(sp, &phys))
        return 0;
    blocks.push_back(sp);
    heaps.push_back(heap);
    return phys;
}

void releaseBlocks(KernelState& k, std::vector<uint32_t>& blocks, std::vector<uint32_t>& heaps)
{
    for (size_t i = 0; i < blocks.size(); ++i)
        k.heapFreeLocked(heaps[i], blocks[i]);
    blocks.clear();
    heaps.clear();
}

void nsPut(KernelState& k, const char* table, const std::string& name, const void* v, uint32_t len)
{
    if (name.empty())
        return;
    if (uint32_t t = k.nsTableByName(table)) {
        uint32_t entry;
        k.nsAddLocked(t, name, v, len, &entry);
    }
}

void nsDrop(KernelState& k, const char* table, const std::string& name)
{
    const uint32_t t = k.nsTableByName(table);
    if (!t || name.empty())
        return;
    auto& es = k.tables[t].entries;
    es.erase(std::remove_if(es.begin(), es.end(), [&](const NsTable::Entry& e) { return e.name == name; }), es.end());
}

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

FrameBufMgr* bufMgrOf(KernelState& k, uint32_t h)
{
    auto it = k.bufMgrs.find(h);
    return it == k.bufMgrs.end() ? nullptr : &it->second;
}

FrameHeaderWire* headerAt(KernelState& k, uint32_t phys)
{
    return static_cast<FrameHeaderWire*>(k.kphys(phys, 24));
}

// Resets a frame's descriptors as it leaves the pool.
void freshFrame(KernelState& k, uint32_t phys)
{
    FrameHeaderWire* h = headerAt(k, phys);
    if (!h || !k.kphys(phys, 24 + 32 * h->numFrameBuffers))
        return;
    for (uint32_t i = 0; i < h->numFrameBuffers; ++i) {
        h->frameBufInfo[i].dataStartOffset = 0;
        h->frameBufInfo[i].validSize = 0;
    }
}

int32_t takeFrame(KernelState& k, FrameBufMgr& m, uint32_t pool, uint32_t* phys)
{
    if (pool >= m.pools.size() || m.pools[pool].free.empty())
        return kEFail;
    *phys = m.pools[pool].free.front();
    m.pools[pool].free.pop_front();
    m.frames[*phys].second = 1;
    freshFrame(k, *phys);
    return kSOk;
}

// Finds the manager and entry of a frame header.
FrameBufMgr* ownerOf(KernelState& k, uint32_t phys)
{
    for (auto& [h, m] : k.bufMgrs)
        if (m.frames.count(phys))
            return &m;
    return nullptr;
}

int32_t releaseFrame(KernelState& k, uint32_t phys)
{
    FrameBufMgr* m = ownerOf(k, phys);
    if (!m)
        return kEInvalidArg;
    auto& f = m->frames[phys];
    if (f.second == 0)
        return kEInvalidArg;  // already free
    if (--f.second == 0)
        m->pools[f.first].free.push_back(phys);
    return kSOk;
}

}  // namespace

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
    auto bmDefaults = [](uint32_t addr) {
        auto* p = user<FrameQBufMgrShMemParamsWire>(addr);
        if (!p)
            return kEInvalidArg;
        std::memset(p, 0, sizeof *p);
        p->sharedAddr = p->sharedAddrHdrBuf = p->sharedAddrFrmBuf = 0;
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
        if (!p || p->interfaceType != 0 || p->bufInterfaceType != 0 || p->numFreeFramePools == 0 ||
            p->numFreeFramePools > kFrameMaxPools)
            return kEInvalidArg;
        std::string name;
        if (c->args[4] && !userString(c->args[3], c->args[4], &name))
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        for (const auto& [h, m] : k.bufMgrs)
            if (!name.empty() && m.name == name)
                return kEFail;
        FrameBufMgr m;
        m.name = name;
        m.instId = k.nextBufMgrId++;
        uint32_t heap;
        m.ctrl = k.placeLocked(p->sharedAddr ? p->sharedAddr : kInvalidSRPtr, p->regionId, sizeof(FrameQBufMgrInstInfo), &heap);
        if (m.ctrl == kInvalidSRPtr)
            return kEMemory;
        if (heap) {
            m.blocks.push_back(m.ctrl);
            m.blockHeaps.push_back(heap);
        }
        bool ok;
        m.cnm = k.placeLocked(kInvalidSRPtr, p->regionId, cnmBytes(kBlockAlign, kBufMgrCnmEntries), &heap);
        if (m.cnm != kInvalidSRPtr) {
            m.blocks.push_back(m.cnm);
            m.blockHeaps.push_back(heap);
        }
        uint16_t cnmId = 0;
        const uint32_t cnmHandle = m.cnm == kInvalidSRPtr ? 0 : k.newCnmLocked(name, m.cnm, kBufMgrCnmEntries, kBufMgrCnmSubEntries, &cnmId);
        m.gate = p->gate ? p->gate : k.newGateLocked(p->regionId);
        ok = cnmHandle && m.gate && k.gates.count(m.gate);
        uint32_t hdrArea = p->sharedAddrHdrBuf ? p->sharedAddrHdrBuf : kInvalidSRPtr, hdrLeft = p->sharedAddrHdrBufSize;
        uint32_t bufArea = p->sharedAddrFrmBuf ? p->sharedAddrFrmBuf : kInvalidSRPtr, bufLeft = p->sharedAddrFrmBufSize;
        m.pools.resize(p->numFreeFramePools);
        for (uint32_t pool = 0; ok && pool < p->numFreeFramePools; ++pool) {
            const uint32_t nb = p->numFrameBufsPerFrame[pool];
            if (nb == 0 || nb > kFrameMaxBufs || p->numFreeFramesPerPool[pool] > 256) {
                ok = false;
                break;
            }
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
                    const uint32_t bp = size ? carve(k, &bufArea, &bufLeft, p->frmBufRegionId, size, m.blocks, m.blockHeaps) : 0;
                    if (!bp) {
                        ok = false;
                        break;
                    }
                    h->frameBufInfo[b].frmBuffer = bp;
                    h->frameBufInfo[b].bufSize = size;
                }
                m.frames[hp] = {pool, 0};
                m.pools[pool].free.push_back(hp);
                ++m.pools[pool].total;
            }
        }
        if (!ok) {
            if (!p->gate && m.gate)
                k.dropGateLocked(m.gate);
            k.cnms.erase(cnmHandle);
            releaseBlocks(k, m.blocks, m.blockHeaps);
            return kEMemory;
        }
        auto* info = static_cast<FrameQBufMgrInstInfo*>(k.ksr(m.ctrl, sizeof(FrameQBufMgrInstInfo)));
        *info = FrameQBufMgrInstInfo{0, m.instId, 0, m.cnm, k.gates[m.gate]->srptr, {0, 0, 0}};
        nsPut(k, "FrameQBufMgr", name, info, sizeof *info);
        m.opens = 1;
        const uint32_t h = k.newHandleFor();
        c->args[0] = h;
        c->args[5] = m.cnm;
        c->args[6] = info->gateSrptr;
        c->args[7] = m.instId;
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
        for (auto c = k.cnms.begin(); c != k.cnms.end();)
            c = c->second.srptr == m.cnm ? k.cnms.erase(c) : std::next(c);
        if (!(m.gate & 0x80000000u))
            k.dropGateLocked(m.gate);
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
        if (m->opens)
            --m->opens;
        return kSOk;
    });
    fb(kFbGetHandle, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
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
        c->args[1] = 0;
        FrameBufMgr* m = bufMgrOf(k, c->args[0]);
        return m ? takeFrame(k, *m, 0, &c->args[1]) : kEInvalidArg;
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
        std::vector<uint32_t> want(m->pools.size());
        for (uint32_t i = 0; i < n; ++i)
            if (ids[i] >= m->pools.size() || ++want[ids[i]] > m->pools[ids[i]].free.size())
                return kEFail;  // all or nothing
        for (uint32_t i = 0; i < n; ++i)
            takeFrame(k, *m, ids[i], &out[i]);
        return kSOk;
    });
    fb(kFbFree, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        if (!bufMgrOf(k, c->args[0]))
            return kEInvalidArg;
        if (c->args[2] == 0)
            return releaseFrame(k, c->args[1]);
        auto* frames = user<const uint32_t>(c->args[1]);
        if (!frames || c->args[2] > kFrameQMaxFramesInVApi)
            return kEInvalidArg;
        int32_t st = kSOk;
        for (uint32_t i = 0; i < c->args[2]; ++i)
            if (int32_t s = releaseFrame(k, frames[i]))
                st = s;
        return st;
    });
    fb(kFbDup, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        auto* out = user<uint32_t>(c->args[3]);
        if (!out || c->args[2] == 0 || c->args[2] > kFrameQMaxFramesInVApi)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        FrameBufMgr* m = bufMgrOf(k, c->args[0]);
        if (!m || !m->frames.count(c->args[1]) || m->frames[c->args[1]].second == 0)
            return kEInvalidArg;
        // A duplicate shares the frame: the frame returns to its pool once every copy is freed.
        m->frames[c->args[1]].second += c->args[2];
        for (uint32_t i = 0; i < c->args[2]; ++i)
            out[i] = c->args[1];
        return kSOk;
    });
    fb(kFbDupv, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        auto* out = user<uint32_t>(c->args[1]);
        auto* frames = user<const uint32_t>(c->args[4]);
        const uint32_t nd = c->args[2], nf = c->args[3];
        if (!out || !frames || nd == 0 || nd > kFrameQMaxFramesInVApi || nf == 0 || nf > kFrameQMaxFramesInVApi)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        FrameBufMgr* m = bufMgrOf(k, c->args[0]);
        if (!m)
            return kEInvalidArg;
        for (uint32_t f = 0; f < nf; ++f)
            if (!m->frames.count(frames[f]) || m->frames[frames[f]].second == 0)
                return kEInvalidArg;
        for (uint32_t f = 0; f < nf; ++f) {
            m->frames[frames[f]].second += nd;
            for (uint32_t d = 0; d < nd; ++d)
                out[f * nd + d] = frames[f];
        }
        return kSOk;
    });
    fb(kFbRegisterNotifier, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQBufMgrCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        FrameBufMgr* m = bufMgrOf(k, c->args[0]);
        if (!m)
            return kEInvalidArg;
        m->notifyId = c->args[1] & 0xFFFF;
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
        for (const auto& [h, m] : k.bufMgrs)
            if ((!bmName.empty() && m.name == bmName) || (bmName.empty() && m.ctrl == p->frameQBufMgrSharedAddr))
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
        q.cnm = q.info + alignUp(sizeof(FrameQInstInfo), kBlockAlign);
        uint16_t cnmId = 0;
        const uint32_t cnmHandle = k.newCnmLocked(name, q.cnm, p->numNotifyEntries, p->numSubNotifyEntries, &cnmId);
        q.gate = p->gate ? p->gate : k.newGateLocked(p->regionId);
        if (!cnmHandle || !q.gate || !k.gates.count(q.gate)) {
            if (!p->gate && q.gate)
                k.dropGateLocked(q.gate);
            k.cnms.erase(cnmHandle);
            releaseBlocks(k, q.blocks, q.blockHeaps);
            return kEMemory;
        }
        q.queues.resize(p->numSubNotifyEntries);
        auto* info = static_cast<FrameQInstInfo*>(k.ksr(q.info, sizeof(FrameQInstInfo)));
        std::memset(info, 0, sizeof *info);
        info->instId = cnmId;
        info->cnmSrptr = q.cnm;
        info->gateSrptr = k.gates[q.gate]->srptr;
        info->bufMgrSrptr = k.bufMgrs[q.bufMgr].ctrl;
        std::strncpy(info->bufMgrName, k.bufMgrs[q.bufMgr].name.c_str(), sizeof info->bufMgrName - 1);
        nsPut(k, "FrameQ", name, info, sizeof *info);
        q.opens = 1;
        if (p->gate)
            q.gate |= 0x80000000u;
        const uint32_t h = k.newHandleFor();
        c->args[0] = h;
        c->args[5] = q.cnm;
        c->args[6] = info->gateSrptr;
        k.frameQs[h] = std::move(q);
        return kSOk;
    });
    fq(kNrDelete, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.frameQs.find(static_cast<FrameQCmd*>(a)->args[0]);
        if (it == k.frameQs.end())
            return kEInvalidArg;
        FrameQInst& q = it->second;
        for (auto& queue : q.queues)
            for (uint32_t f : queue)
                releaseFrame(k, f);  // frames nobody took go back to their pools
        nsDrop(k, "FrameQ", q.name);
        for (auto c = k.cnms.begin(); c != k.cnms.end();)
            c = c->second.srptr == q.cnm ? k.cnms.erase(c) : std::next(c);
        if (!(q.gate & 0x80000000u))
            k.dropGateLocked(q.gate);
        releaseBlocks(k, q.blocks, q.blockHeaps);
        k.frameQs.erase(it);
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
        for (auto& [h, q] : k.frameQs)
            if ((!name.empty() && q.name == name) || (name.empty() && op->sharedAddr == q.info)) {
                ++q.opens;
                c->args[0] = h;
                c->args[4] = q.cnm;
                c->args[5] = k.gates[q.gate & 0x7FFFFFFFu]->srptr;
                return kSOk;
            }
        return kENotFound;
    });
    fq(kNrClose, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.frameQs.find(static_cast<FrameQCmd*>(a)->args[0]);
        if (it == k.frameQs.end())
            return kEInvalidArg;
        if (it->second.opens)
            --it->second.opens;
        return kSOk;
    });
    // Puts frames into filled queues and tells the due readers.
    auto putFrames = [](KernelState& k, uint32_t h, const uint32_t* frames, const uint32_t* qids, uint32_t n) {
        std::shared_ptr<Gate> gate;
        uint32_t cnm;
        {
            std::lock_guard<std::mutex> g(k.mu);
            auto it = k.frameQs.find(h);
            if (it == k.frameQs.end())
                return kEInvalidArg;
            gate = k.gates[it->second.gate & 0x7FFFFFFFu];
            cnm = it->second.cnm;
        }
        uint32_t key = 0;
        k.gateEnter(gate, &key);
        std::vector<std::pair<std::vector<uint16_t>, std::pair<uint32_t, uint32_t>>> sends;
        int32_t st = kSOk;
        {
            std::lock_guard<std::mutex> g(k.mu);
            auto it = k.frameQs.find(h);
            if (it == k.frameQs.end())
                st = kEInvalidArg;
            for (uint32_t i = 0; st == kSOk && i < n; ++i) {
                const uint32_t qid = qids ? qids[i] : 0;
                FrameBufMgr* owner = ownerOf(k, frames[i]);
                if (qid >= it->second.queues.size() || !owner || owner->frames[frames[i]].second == 0) {
                    st = kEInvalidArg;
                    break;
                }
                auto& queue = it->second.queues[qid];
                queue.push_back(frames[i]);
                uint32_t ev = 0, payload = 0;
                auto procs = k.cnmDueLocked(cnm, qid, static_cast<uint32_t>(queue.size()), &ev, &payload);
                if (!procs.empty())
                    sends.push_back({procs, {ev, payload}});
            }
        }
        k.gateLeave(gate, key);
        for (const auto& s : sends)
            for (uint16_t proc : s.first)
                k.coreSend(k.opt.hostProcId, proc, 0, s.second.first, s.second.second, false);
        return st;
    };
    fq(kFqPut, [putFrames](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        return putFrames(k, c->args[0], &c->args[1], nullptr, 1);
    });
    fq(kFqPutv, [putFrames](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        auto* frames = user<const uint32_t>(c->args[1]);
        auto* ids = user<const uint32_t>(c->args[2]);
        if (!frames || !ids || c->args[3] == 0 || c->args[3] > kFrameQMaxFramesInVApi)
            return kEInvalidArg;
        return putFrames(k, c->args[0], frames, ids, c->args[3]);
    });
    fq(kFqGet, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        c->args[1] = 0;
        auto it = k.frameQs.find(c->args[0]);
        if (it == k.frameQs.end())
            return kEInvalidArg;
        auto& queue = it->second.queues[0];
        if (queue.empty())
            return kEFail;
        c->args[1] = queue.front();
        queue.pop_front();
        return kSOk;
    });
    fq(kFqGetv, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        auto* out = user<uint32_t>(c->args[1]);
        auto* ids = user<const uint32_t>(c->args[2]);
        const uint32_t n = c->args[3] & 0xFF;
        if (!out || !ids || n == 0 || n > kFrameQMaxFramesInVApi)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.frameQs.find(c->args[0]);
        if (it == k.frameQs.end())
            return kEInvalidArg;
        auto& qs = it->second.queues;
        std::vector<size_t> want(qs.size());
        for (uint32_t i = 0; i < n; ++i)
            if (ids[i] >= qs.size() || ++want[ids[i]] > qs[ids[i]].size())
                return kEFail;  // all or nothing
        for (uint32_t i = 0; i < n; ++i) {
            out[i] = qs[ids[i]].front();
            qs[ids[i]].pop_front();
        }
        return kSOk;
    });
    fq(kFqGetNumFrames, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.frameQs.find(c->args[0]);
        if (it == k.frameQs.end())
            return kEInvalidArg;
        c->args[1] = static_cast<uint32_t>(it->second.queues[0].size());
        return kSOk;
    });
    fq(kFqGetvNumFrames, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<FrameQCmd*>(a);
        auto* counts = user<uint32_t>(c->args[1]);
        auto* ids = user<const uint32_t>(c->args[2]);
        if (!counts || !ids || c->args[3] > kFrameQMaxFramesInVApi)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.frameQs.find(c->args[0]);
        if (it == k.frameQs.end())
            return kEInvalidArg;
        for (uint32_t i = 0; i < c->args[3]; ++i) {
            if (ids[i] >= it->second.queues.size())
                return kEInvalidArg;
            counts[i] = static_cast<uint32_t>(it->second.queues[ids[i]].size());
        }
        return kSOk;
    });
    fq(kFqControl, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        return k.frameQs.count(static_cast<FrameQCmd*>(a)->args[0]) ? kSOk : kEInvalidArg;
    });
    fq(kFqRegisterNotifier, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        return k.frameQs.count(static_cast<FrameQCmd*>(a)->args[0]) ? kSOk : kEInvalidArg;
    });
    fq(kFqUnregisterNotifier, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        return k.frameQs.count(static_cast<FrameQCmd*>(a)->args[0]) ? kSOk : kEInvalidArg;
    });
    auto freeCounts = [](bool vector) {
        return [vector](KernelState& k, CoreIpcFile*, void* a) {
            auto* c = static_cast<FrameQCmd*>(a);
            std::lock_guard<std::mutex> g(k.mu);
            auto it = k.frameQs.find(c->args[0]);
            if (it == k.frameQs.end())
                return kEInvalidArg;
            FrameBufMgr* m = bufMgrOf(k, it->second.bufMgr);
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

// ---- RingIO and RingIOShm ------------------------------------------------------------------------
void KernelState::addRingIO()
{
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
        p->dataSharedAddrSize = 4096;
        p->attrSharedAddrSize = 256;
        return kSOk;
    });
    rg(kRgSharedMemReq, [](KernelState&, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        auto* p = user<RingIOParamsWire>(c->args[0]);
        if (!p)
            return kEInvalidArg;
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
        r.ctrl = k.placeLocked(c->args[6] ? c->args[6] : kInvalidSRPtr, p->ctrlRegionId, ctrlSize, &heap);
        if (r.ctrl == kInvalidSRPtr)
            return kEMemory;
        if (heap) {
            r.blocks.push_back(r.ctrl);
            r.blockHeaps.push_back(heap);
        }
        const uint32_t data = k.placeLocked(c->args[7] ? c->args[7] : kInvalidSRPtr, p->dataRegionId, p->dataSharedAddrSize, &heap);
        if (data != kInvalidSRPtr && heap) {
            r.blocks.push_back(data);
            r.blockHeaps.push_back(heap);
        }
        r.cnm = r.ctrl + kRingCtrlSize;
        uint16_t cnmId = 0;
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
        r.opens = 1;
        if (c->args[3])
            r.gate |= 0x80000000u;
        const uint32_t inst = k.newHandleFor();
        const uint32_t gateSp = k.gates[r.gate & 0x7FFFFFFFu]->srptr;
        c->args[4] = r.cnm;
        c->args[5] = gateSp;
        k.rings[inst] = std::move(r);
        const uint32_t h = k.newHandleFor();
        k.ringHandles[h] = RingHandle{inst, 0xFFFFFFFFu};
        c->args[2] = h;
        return kSOk;
    });
    rg(kNrDelete, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        auto h = k.ringHandles.find(static_cast<RingIOCmd*>(a)->args[0]);
        if (h == k.ringHandles.end() || h->second.openMode != 0xFFFFFFFFu)
            return kEInvalidArg;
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
    auto openRing = [](KernelState& k, RingIOCmd* c, const std::function<bool(const RingInst&)>& match, uint32_t cnmWord, uint32_t gateWord) {
        auto* op = user<RingIOOpenParamsWire>(c->args[1]);
        if (!op || op->openMode > 1)
            return kEInvalidArg;
        for (auto& [ih, r] : k.rings)
            if (match(r)) {
                for (const auto& [hh, rh] : k.ringHandles)
                    if (rh.inst == ih && rh.openMode == op->openMode)
                        return kEFail;  // one reader and one writer
                ++r.opens;
                const uint32_t h = k.newHandleFor();
                k.ringHandles[h] = RingHandle{ih, op->openMode};
                c->args[0] = h;
                c->args[cnmWord] = r.cnm;
                c->args[gateWord] = k.gates[r.gate & 0x7FFFFFFFu]->srptr;
                return kSOk;
            }
        return kENotFound;
    };
    rg(kNrOpen, [openRing](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        std::string name;
        if (!userString(c->args[3], c->args[2], &name) || name.empty())
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        return openRing(k, c, [&](const RingInst& r) { return r.name == name; }, 6, 7);
    });
    rg(kRgOpenByAddr, [openRing](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        const uint32_t sp = c->args[4];
        std::lock_guard<std::mutex> g(k.mu);
        return openRing(k, c, [&](const RingInst& r) { return sp != kInvalidSRPtr && r.ctrl == sp; }, 2, 3);
    });
    rg(kNrClose, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        auto h = k.ringHandles.find(static_cast<RingIOCmd*>(a)->args[0]);
        if (h == k.ringHandles.end() || h->second.openMode == 0xFFFFFFFFu)
            return kEInvalidArg;
        auto it = k.rings.find(h->second.inst);
        if (it != k.rings.end()) {
            RingInst& r = it->second;
            if (h->second.openMode == 1)
                r.wAcquired = 0;
            else
                r.rAcquired = 0;
            if (r.opens)
                --r.opens;
        }
        k.ringHandles.erase(h);
        return kSOk;
    });
    // The ring of a handle, with the handle's role.
    auto withRing = [](KernelState& k, uint32_t h, const std::function<int32_t(RingInst&, uint32_t)>& fn) {
        std::lock_guard<std::mutex> g(k.mu);
        auto rh = k.ringHandles.find(h);
        if (rh == k.ringHandles.end())
            return kEInvalidArg;
        auto it = k.rings.find(rh->second.inst);
        return it == k.rings.end() ? kEInvalidArg : fn(it->second, rh->second.openMode);
    };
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
    rg(kRgGetEmptySize, value([](const RingInst& r, uint32_t) { return r.dataSize - r.validSize - r.wAcquired; }));
    rg(kRgGetValidAttrSize, value([](const RingInst&, uint32_t) { return 0u; }));
    rg(kRgGetEmptyAttrSize, value([](const RingInst&, uint32_t) { return 0u; }));
    rg(kRgGetAcquiredOffset, value([](const RingInst& r, uint32_t mode) {
        return mode == 1 ? (r.readPos + r.validSize) % r.dataSize : r.readPos;
    }));
    rg(kRgGetAcquiredSize, value([](const RingInst& r, uint32_t mode) { return mode == 1 ? r.wAcquired : r.rAcquired; }));
    rg(kRgGetWaterMark, value([](const RingInst& r, uint32_t) { return r.waterMark; }));
    rg(kRgAcquire, [withRing](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        auto* size = user<uint32_t>(c->args[2]);
        if (!size)
            return kEInvalidArg;
        return withRing(k, c->args[0], [c, size](RingInst& r, uint32_t mode) {
            if (mode > 1)
                return kEInvalidArg;  // the creator neither reads nor writes
            const bool writer = mode == 1;
            const uint32_t start = writer ? (r.readPos + r.validSize + r.wAcquired) % r.dataSize : (r.readPos + r.rAcquired) % r.dataSize;
            const uint32_t avail = writer ? r.dataSize - r.validSize - r.wAcquired : r.validSize - r.rAcquired;
            const uint32_t toEnd = r.dataSize - start;
            uint32_t got = std::min(*size, std::min(avail, toEnd));
            int32_t st = kSOk;
            if (got < *size)
                st = avail > got ? kRingIOShortWrap : kRingIOShortData;
            *size = got;
            (writer ? r.wAcquired : r.rAcquired) += got;
            c->args[1] = r.dataPhys + start;
            return st;
        });
    });
    rg(kRgRelease, [withRing](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        return withRing(k, c->args[0], [c](RingInst& r, uint32_t mode) {
            const uint32_t n = c->args[1];
            if (mode == 1) {
                if (n > r.wAcquired)
                    return kEInvalidArg;
                r.wAcquired -= n;
                r.validSize += n;
            } else if (mode == 0) {
                if (n > r.rAcquired)
                    return kEInvalidArg;
                r.rAcquired -= n;
                r.validSize -= n;
                r.readPos = (r.readPos + n) % r.dataSize;
            } else {
                return kEInvalidArg;
            }
            return kSOk;
        });
    });
    rg(kRgCancel, [withRing](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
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
            r.readPos = (r.readPos + r.validSize) % r.dataSize;
            r.validSize = 0;
            r.rAcquired = 0;
            return kSOk;
        });
    });
    rg(kRgGetAttribute, [withRing](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        return withRing(k, c->args[0], [](RingInst&, uint32_t) { return kENotFound; });  // no attributes are kept
    });
    rg(kRgSetAttribute, [withRing](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        return withRing(k, c->args[0], [](RingInst&, uint32_t) { return kSOk; });
    });
    rg(kRgRegisterNotifier, [withRing](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        return withRing(k, c->args[0], [c](RingInst& r, uint32_t) {
            r.notifyType = c->args[2];
            r.waterMark = c->args[3];
            return kSOk;
        });
    });
    rg(kRgUnregisterNotifier, [withRing](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<RingIOCmd*>(a);
        return withRing(k, c->args[0], [](RingInst&, uint32_t) { return kSOk; });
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

}  // namespace coreipc
