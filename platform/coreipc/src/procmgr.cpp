// The ProcMgr node.
#include "procmgr.h"

#include "state.h"

#include "kcap/platform/startup.h"

#include <algorithm>
#include <array>

namespace coreipc {

namespace {

using W1 = ProcMgrCmd<1>;
using W2 = ProcMgrCmd<2>;
using W3 = ProcMgrCmd<3>;
using W4 = ProcMgrCmd<4>;

// Physical address of a slave address inside the core's memory, len bytes long.
bool slaveToPhys(const CoreImage& img, uint32_t slave, uint32_t len, uint32_t* phys)
{
    // The range must lie wholly inside one region; one that runs on into the next region is
    // refused even if the two touch. The sums are 64-bit so that a slave address near 4 GiB plus
    // len cannot wrap round and pass. With a region at slave 0x1000, size 0x100 and phys 0x8000,
    // address 0x1080 with len 0x80 gives 0x8080, while len 0x81 fails.
    for (const auto& m : img.memory)
        if (slave >= m.slaveVirt && uint64_t(slave) + len <= uint64_t(m.slaveVirt) + m.size) {
            *phys = m.phys + (slave - m.slaveVirt);
            return true;
        }
    return false;
}

}  // namespace

// Both members are references, so the kernel state and the options must outlive this object.
ProcMgr::ProcMgr(KernelState& k, const KernelOptions& opt) : k_(k), opt_(opt) {}

const CommandTable<ProcMgr>& ProcMgr::commands()
{
    // Built once, on the first call. Several commands share a handler: attach, detach and control
    // only have their handle checked, delete does the same as close, and the two section queries
    // report that nothing was found.
    static const CommandTable<ProcMgr> table = {
        {kCmdProcGetConfig, &ProcMgr::getConfig},
        {kCmdProcSetup, &ProcMgr::setup},
        {kCmdProcSetup2, &ProcMgr::accept},
        {kCmdProcDestroy, &ProcMgr::accept},
        {kCmdProcParamsInit, &ProcMgr::paramsInit},
        {kCmdProcOpen, &ProcMgr::open},
        {kCmdProcCreate, &ProcMgr::create},
        {kCmdProcClose, &ProcMgr::close},
        {kCmdProcDelete, &ProcMgr::close},
        {kCmdProcGetAttachParams, &ProcMgr::getParams},
        {kCmdProcGetStartParams, &ProcMgr::getParams},
        {kCmdProcAttach, &ProcMgr::attach},
        {kCmdProcDetach, &ProcMgr::attach},
        {kCmdProcControl, &ProcMgr::attach},
        {kCmdProcStart, &ProcMgr::start},
        {kCmdProcStop, &ProcMgr::stop},
        {kCmdProcLoad, &ProcMgr::load},
        {kCmdProcUnload, &ProcMgr::unload},
        {kCmdProcGetState, &ProcMgr::getState},
        {kCmdProcRead, &ProcMgr::read},
        {kCmdProcWrite, &ProcMgr::write},
        {kCmdProcGetSymbolAddress, &ProcMgr::getSymbolAddress},
        {kCmdProcMap, &ProcMgr::map},
        {kCmdProcUnmap, &ProcMgr::unmap},
        {kCmdProcGetProcInfo, &ProcMgr::getProcInfo},
        {kCmdProcGetSectionInfo, &ProcMgr::notFound},
        {kCmdProcGetSectionData, &ProcMgr::notFound},
        {kCmdProcGetLoadedFileId, &ProcMgr::getLoadedFileId},
    };
    return table;
}

std::string ProcMgr::params()
{
    // The text is copied out under the lock, since setup() may be replacing it on another thread.
    std::lock_guard<std::mutex> g(mu_);
    return params_;
}

void ProcMgr::setProcState(uint16_t procId, uint32_t state)
{
    std::lock_guard<std::mutex> g(mu_);
    // operator[] adds a record for an id that has none yet, so a state can be set before the first
    // open; openProc() then keeps that state and just counts the open.
    procs_[procId].state = state;
}

// Resolves handle to processor id, then id to configured image, and gives null if either step
// fails. The caller must already hold mu_, which is not recursive. procId may be null and is
// written only on success; the result points into opt_.
const CoreImage* ProcMgr::imageLocked(uint32_t handle, uint16_t* procId)
{
    auto h = handles_.find(handle);
    if (h == handles_.end())
        return nullptr;
    auto img = opt_.cores.find(h->second);
    if (img == opt_.cores.end())
        return nullptr;
    if (procId)
        *procId = h->second;
    return &img->second;
}

// ---- handlers: set-up, handles, state ---------------------------------------------------
int32_t ProcMgr::getConfig(const Request& r) { return putRecord(r.as<W1>().w[0], ProcMgrConfigWire{0, 0, 0}); }

// The parameter text is the driver's own; it is kept as it came. The
// process's first set-up hands it to the platform's hook (which starts the
// cores) before it returns; no lock is held meanwhile.
int32_t ProcMgr::setup(const Request& r)
{
    auto* cfg = user<ProcMgrConfigWire>(r.as<W1>().w[0]);
    std::string params;
    if (cfg && cfg->params && cfg->paramsLen && !userString(cfg->params, cfg->paramsLen, &params))
        return kEInvalidArg;
    {
        // This scope lets go of mu_ before the hook runs; with it held, a hook that reached
        // params() or setProcState() on this thread would deadlock. A set-up without parameters
        // stores an empty text over the earlier one.
        std::lock_guard<std::mutex> g(mu_);
        params_ = params;
    }
    kcap::platform::runProcessorSetupHook(params);
    return kSOk;
}

int32_t ProcMgr::paramsInit(const Request& r) { return putRecord(r.as<W2>().w[1], std::array<uint32_t, 3>{}); }

int32_t ProcMgr::openProc(uint16_t procId, uint16_t* maxRegions, uint32_t* handle)
{
    std::lock_guard<std::mutex> g(mu_);
    // The host cannot open itself, even when its own id is among the configured cores.
    if (!opt_.cores.count(procId) || procId == opt_.hostProcId)
        return kEInvalidArg;
    *maxRegions = opt_.procMgrMaxMemoryRegions;
    *handle = k_.newHandle();
    // A processor may have several handles at once. They share one record in procs_, so a state
    // set through one handle is seen through the others.
    handles_[*handle] = procId;
    ++procs_[procId].opens;
    return kSOk;
}

int32_t ProcMgr::open(const Request& r)
{
    auto& c = r.as<ProcMgrOpenCmd>();
    return openProc(c.procId, &c.maxMemoryRegions, &c.handle);
}

int32_t ProcMgr::create(const Request& r)
{
    auto& c = r.as<ProcMgrCreateCmd>();
    return openProc(c.procId, &c.maxMemoryRegions, &c.handle);
}

int32_t ProcMgr::close(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = handles_.find(r.as<W1>().w[0]);
    if (it == handles_.end())
        return kEInvalidArg;
    auto& ps = procs_[it->second];
    // The test keeps the unsigned count from wrapping below zero. The record itself stays after
    // the last close, so a core that is opened again still has the state it had.
    if (ps.opens)
        --ps.opens;
    handles_.erase(it);
    return kSOk;
}

// Attach and start parameters: 8 zero bytes; the handle, when given, must be known.
int32_t ProcMgr::getParams(const Request& r)
{
    auto& c = r.as<W2>();
    auto* p = user<uint32_t>(c.w[1]);
    if (!p)
        return kEInvalidArg;
    if (c.w[0]) {
        std::lock_guard<std::mutex> g(mu_);
        if (!handles_.count(c.w[0]))
            return kEInvalidArg;
    }
    std::memset(p, 0, 8);
    return kSOk;
}

int32_t ProcMgr::setState(const Request& r, uint32_t state)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = handles_.find(r.as<W1>().w[0]);
    if (it == handles_.end())
        return kEInvalidArg;
    // No transition is checked: a start is accepted without a load before it, and a stop for a
    // core that is already in reset.
    if (state != kProcStateUnknown)
        procs_[it->second].state = state;
    return kSOk;
}

int32_t ProcMgr::attach(const Request& r) { return setState(r, kProcStateUnknown); }
int32_t ProcMgr::start(const Request& r) { return setState(r, kProcStateRunning); }
int32_t ProcMgr::stop(const Request& r) { return setState(r, kProcStateReset); }

int32_t ProcMgr::load(const Request& r)
{
    auto& c = r.as<ProcMgrCmd<7>>();
    std::string path;
    // The path must be readable and not empty, but nothing is opened from it: the image is the one
    // configured for the core.
    if (!userString(c.w[1], c.w[2], &path) || path.empty())
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    uint16_t procId;
    const CoreImage* img = imageLocked(c.w[0], &procId);
    if (!img)
        return kEInvalidArg;
    procs_[procId].state = kProcStateLoaded;
    // The caller has to hand this id back to unload() and getSymbolAddress(), which refuse a
    // different one.
    c.w[6] = img->fileId;
    return kSOk;
}

int32_t ProcMgr::unload(const Request& r)
{
    auto& c = r.as<W2>();
    std::lock_guard<std::mutex> g(mu_);
    uint16_t procId;
    const CoreImage* img = imageLocked(c.w[0], &procId);
    if (!img || c.w[1] != img->fileId)
        return kEInvalidArg;
    procs_[procId].state = kProcStateReset;
    return kSOk;
}

int32_t ProcMgr::getState(const Request& r)
{
    auto& c = r.as<W2>();
    std::lock_guard<std::mutex> g(mu_);
    auto it = handles_.find(c.w[0]);
    if (it == handles_.end())
        return kEInvalidArg;
    // openProc() made this record together with the handle. A core whose state was never set
    // reports the default, kProcStateRunning.
    c.w[1] = procs_[it->second].state;
    return kSOk;
}

// ---- handlers: the cores' memory and image --------------------------------------------------
// Words: handle, slave address, length, buffer.
int32_t ProcMgr::copy(const Request& r, bool toCore)
{
    auto& c = r.as<W4>();
    void* buf = fromU32(c.w[3]);
    if (!buf)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    const CoreImage* img = imageLocked(c.w[0], nullptr);
    uint32_t phys;
    if (!img || !slaveToPhys(*img, c.w[1], c.w[2], &phys))
        return kEInvalidArg;
    // A configured region may translate to an address outside the chip's memory, so a successful
    // translation is not enough and the result is checked as well.
    void* mem = k_.memory.at(phys, c.w[2]);
    if (!mem)
        return kEInvalidArg;
    if (toCore)
        std::memcpy(mem, buf, c.w[2]);
    else
        std::memcpy(buf, mem, c.w[2]);
    return kSOk;
}

int32_t ProcMgr::read(const Request& r) { return copy(r, false); }
int32_t ProcMgr::write(const Request& r) { return copy(r, true); }

int32_t ProcMgr::getSymbolAddress(const Request& r)
{
    auto& c = r.as<W4>();
    const char* s = user<const char>(c.w[2]);
    if (!s)
        return kEInvalidArg;
    // Reading stops after 256 bytes, so a name without a terminator cannot run on; a longer name
    // is looked up by its first 256 characters.
    const std::string name(s, strnlen(s, 256));
    std::lock_guard<std::mutex> g(mu_);
    const CoreImage* img = imageLocked(c.w[0], nullptr);
    // A wrong file id is an invalid argument; kENotFound is kept for a name that the right image
    // lacks.
    if (!img || c.w[1] != img->fileId)
        return kEInvalidArg;
    auto sym = img->symbols.find(name);
    if (sym == img->symbols.end())
        return kENotFound;
    c.w[3] = sym->second;
    return kSOk;
}

// Words: handle, -, address information, source address kind.
int32_t ProcMgr::mapping(const Request& r, bool map)
{
    auto& c = r.as<W4>();
    auto* info = user<ProcMgrAddrInfo>(c.w[2]);
    if (!info || c.w[3] >= kProcAddrTypes)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    if (!handles_.count(c.w[0]))
        return kEInvalidArg;
    // Mapping only fills in this address and reserves nothing, which is why unmap has no work
    // beyond the checks above.
    if (map)
        info->addr[kAddrMasterKnlVirt] = info->addr[kAddrMasterPhys];  // the kernel's view is flat
    return kSOk;
}

int32_t ProcMgr::map(const Request& r) { return mapping(r, true); }
int32_t ProcMgr::unmap(const Request& r) { return mapping(r, false); }

// The head, then word 2 memory-map entries: the core's memory, unused entries zero.
int32_t ProcMgr::getProcInfo(const Request& r)
{
    auto& c = r.as<W3>();
    auto* head = user<ProcMgrProcInfoHead>(c.w[1]);
    if (!head)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    const CoreImage* img = imageLocked(c.w[0], nullptr);
    if (!img)
        return kEInvalidArg;
    // The smaller of the caller's room and the regions there are. With room for 5 and 2 regions, n
    // is 2 and entries 2 to 4 come out zero; with room for 1, just the first region is reported.
    const uint32_t n = std::min<uint32_t>(c.w[2], static_cast<uint32_t>(img->memory.size()));
    head->procType = 0;
    head->bootMode = 0;
    head->numMemEntries = static_cast<uint16_t>(n);
    // The entries start right behind the head, so the caller's buffer must hold the head plus word
    // 2 entries, not just the n in use.
    auto* entries = reinterpret_cast<ProcMgrMappedEntry*>(reinterpret_cast<char*>(head) + sizeof *head);
    for (uint32_t i = 0; i < c.w[2]; ++i) {
        ProcMgrMappedEntry e{};
        if (i < n) {
            const CoreMemory& m = img->memory[i];
            e.info.addr[kAddrMasterKnlVirt] = m.phys;
            e.info.addr[kAddrMasterUsrVirt] = 0xFFFFFFFFu;
            e.info.addr[kAddrMasterPhys] = m.phys;
            e.info.addr[kAddrSlaveVirt] = m.slaveVirt;
            e.info.addr[kAddrSlavePhys] = m.phys;
            e.info.size = m.size;
            e.srcAddrType = kAddrMasterPhys;
            e.mapMask = 1;
            e.inUse = 1;
        }
        // Copying a whole local entry overwrites the unused slots with zeros too, instead of
        // leaving the caller's old bytes there.
        std::memcpy(&entries[i], &e, sizeof e);
    }
    return kSOk;
}

// Images carry no sections here.
int32_t ProcMgr::notFound(const Request&) { return kENotFound; }

int32_t ProcMgr::getLoadedFileId(const Request& r)
{
    auto& c = r.as<W2>();
    std::lock_guard<std::mutex> g(mu_);
    const CoreImage* img = imageLocked(c.w[0], nullptr);
    if (!img)
        return kEInvalidArg;
    // The id comes from the configured image whatever the core's state, so no load is needed
    // first.
    c.w[1] = img->fileId;
    return kSOk;
}

}  // namespace coreipc
