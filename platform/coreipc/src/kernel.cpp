#include "coreipc/kernel.h"

#include "coreipc/addr.h"
#include "boardsys/device.h"
#include "boardsys/sys.h"
#include "state.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace coreipc {

// One open of a "/dev/coreipc_<module>" node.
class CoreIpcFile : public boardsys::DeviceFile {
public:
    CoreIpcFile(std::shared_ptr<KernelState> k, Module m) : k_(std::move(k)), m_(m) {}
    int ioctl(unsigned long request, void* arg) override { return k_->ioctl(m_, this, request, arg); }
    ssize_t read(void* buf, size_t count) override
    {
        if (m_ != Module::Notify)
            return -EINVAL;
        return k_->notifyRead(this, buf, count);
    }
    void* mmap(void*, size_t length, int prot, int, off_t offset, int* err) override
    {
        if (m_ != Module::Osal) {
            *err = ENODEV;
            return MAP_FAILED;
        }
        if (offset < 0 || offset > 0xFFFFFFFFll) {
            *err = EINVAL;
            return MAP_FAILED;
        }
        return k_->mapPhys(static_cast<uint32_t>(offset), length, prot, err);
    }
    void onClose() override { k_->release(m_, this); }
    void post() { signal(); }
    void take() { consume(); }

private:
    std::shared_ptr<KernelState> k_;
    Module m_;
};

namespace {

const std::map<std::string, Module>& moduleNames()
{
    static const std::map<std::string, Module> names{
        {"SharedRegion", Module::SharedRegion}, {"Notify", Module::Notify}, {"ListMP", Module::ListMP},
        {"MessageQ", Module::MessageQ}, {"HeapMemMP", Module::HeapMemMP}, {"HeapBufMP", Module::HeapBufMP},
        {"GateMP", Module::GateMP}, {"NameServer", Module::NameServer}, {"MultiProc", Module::MultiProc},
        {"Ipc", Module::Ipc}, {"FrameQ", Module::FrameQ}, {"FrameQBufMgr", Module::FrameQBufMgr},
        {"ClientNotifyMgr", Module::ClientNotifyMgr}, {"RingIO", Module::RingIO},
        {"RingIOShm", Module::RingIOShm}, {"ProcMgr", Module::ProcMgr}, {"Osal", Module::Osal},
    };
    return names;
}

const char* kPrefix = "/dev/coreipc_";

struct Installed {
    std::mutex lock;
    std::shared_ptr<Kernel> kernel;
};
Installed& installed()
{
    static Installed* i = new Installed;  // never destroyed: threads may outlive main
    return *i;
}

}  // namespace

// ---------------------------------------------------------------------------
KernelState::KernelState(const KernelOptions& o) : opt(o)
{
    mpCfg.numProcessors = static_cast<int32_t>(std::min<size_t>(opt.procNames.size(), kMaxProcessors));
    for (int i = 0; i < mpCfg.numProcessors; ++i)
        std::strncpy(mpCfg.nameList[i], opt.procNames[i].c_str(), 31);
    mpCfg.id = opt.hostProcId;

    const uint16_t n = opt.numRegionEntries;
    numOffsetBits = n == 0 ? 32 : n == 1 ? 31 : 32 - (32 - __builtin_clz(static_cast<unsigned>(n - 1)));
    regions.resize(n);
    for (auto& r : regions) {
        std::memset(&r, 0, sizeof r);
        r.entry.ownerProcId = kInvalidProcId;
        r.entry.cacheEnable = 1;
        r.entry.cacheLineSize = opt.cacheLineSize;
    }
    for (size_t i = 0; i < opt.regions.size() && i < n; ++i) {
        const RegionConfig& c = opt.regions[i];
        auto& e = regions[i].entry;
        e.base = c.phys;
        e.len = c.len;
        e.ownerProcId = c.ownerProcId;
        e.isValid = 1;
        e.cacheEnable = c.cacheEnable;
        e.cacheLineSize = c.cacheLineSize;
        e.createHeap = c.createHeap;
        char* name = static_cast<char*>(lowAlloc(c.name.size() + 1));
        if (name) {
            std::memcpy(name, c.name.c_str(), c.name.size() + 1);
            regionNames.push_back(name);
            toU32(name, &e.name);
        }
    }
    buildTable();
}

KernelState::~KernelState()
{
    if (kmem)
        ::munmap(kmem, memEnd - memBase);
    for (char* n : regionNames)
        lowFree(n);
    if (memFd >= 0)
        ::close(memFd);
}

bool KernelState::initMemory(std::string* err)
{
    uint64_t lo = UINT64_MAX, hi = 0;
    for (const auto& r : regions) {
        if (!r.entry.isValid)
            continue;
        lo = std::min<uint64_t>(lo, r.entry.base);
        hi = std::max<uint64_t>(hi, uint64_t(r.entry.base) + r.entry.len);
    }
    for (const auto& [id, img] : opt.cores) {
        (void)id;
        for (const auto& m : img.memory) {
            if (!m.size)
                continue;
            lo = std::min<uint64_t>(lo, m.phys);
            hi = std::max<uint64_t>(hi, uint64_t(m.phys) + m.size);
        }
    }
    if (hi == 0)
        lo = hi = 0;
    if (hi > 0x100000000ull) {
        *err = "regions end beyond 4 GiB";
        return false;
    }
    memBase = static_cast<uint32_t>(lo & ~0xFFFull);
    memEnd = static_cast<uint32_t>(hi);
    std::string root = opt.boardRoot.empty() ? boardsys::root() : opt.boardRoot;
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/dev").c_str(), 0755);
    memPath = root + "/dev/mem";
    memFd = ::open(memPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (memFd < 0) {
        *err = "cannot open " + memPath + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(memFd, &st) == 0 && static_cast<uint64_t>(st.st_size) < hi && ::ftruncate(memFd, static_cast<off_t>(hi)) != 0) {
        *err = "cannot size " + memPath;
        return false;
    }
    if (memEnd > memBase) {
        void* p = ::mmap(nullptr, memEnd - memBase, PROT_READ | PROT_WRITE, MAP_SHARED, memFd, memBase);
        if (p == MAP_FAILED) {
            *err = "cannot map " + memPath;
            return false;
        }
        kmem = static_cast<char*>(p);
    }
    return true;
}

void* KernelState::mapPhys(uint32_t phys, size_t length, int prot, int* err)
{
    if (length == 0 || (phys & 0xFFF) != 0) {
        *err = EINVAL;
        return MAP_FAILED;
    }
    struct stat st {};
    if (::fstat(memFd, &st) != 0 || uint64_t(phys) + length > static_cast<uint64_t>(st.st_size)) {
        *err = ENXIO;
        return MAP_FAILED;
    }
    void* p = mapLow(length, prot, MAP_SHARED, memFd, phys);
    if (p == MAP_FAILED)
        *err = ENOMEM;
    return p;
}

void KernelState::add(Module m, uint32_t cmd, bool statusFirst, Handler fn)
{
    table_[{m, cmd}] = Entry{std::move(fn), statusFirst};
}

int KernelState::ioctl(Module m, CoreIpcFile* f, unsigned long request, void* arg)
{
    const uint32_t cmd = static_cast<uint32_t>(request);
    auto it = table_.find({m, cmd});
    if (it == table_.end())
        return -ENOTTY;
    if (!arg)
        return -EFAULT;
    const uint32_t size = cmdSize(cmd);
    int32_t* statusWord = it->second.statusFirst
                              ? static_cast<int32_t*>(arg)
                              : reinterpret_cast<int32_t*>(static_cast<char*>(arg) + size - 4);
    {
        std::lock_guard<std::mutex> g(mu);
        ++counts[cmd];
        if (auto e = injectedErr.find(cmd); e != injectedErr.end()) {
            const int err = e->second;
            injectedErr.erase(e);
            return -err;
        }
        if (auto s = injectedStatus.find(cmd); s != injectedStatus.end()) {
            *statusWord = s->second;
            injectedStatus.erase(s);
            return 0;
        }
    }
    int32_t st;
    try {
        st = it->second.fn(*this, f, arg);
    } catch (...) {
        st = kEMemory;
    }
    *statusWord = st;
    return 0;
}

void KernelState::injectStatus(uint32_t cmd, int32_t status)
{
    std::lock_guard<std::mutex> g(mu);
    injectedStatus[cmd] = status;
}

void KernelState::injectIoctlError(uint32_t cmd, int err)
{
    std::lock_guard<std::mutex> g(mu);
    injectedErr[cmd] = err;
}

uint64_t KernelState::commandCount(uint32_t cmd)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = counts.find(cmd);
    return it == counts.end() ? 0 : it->second;
}

uint32_t KernelState::srptrOf(uint32_t phys) const
{
    for (size_t id = 0; id < regions.size(); ++id) {
        const auto& e = regions[id].entry;
        if (e.isValid && phys >= e.base && uint64_t(phys) < uint64_t(e.base) + e.len)
            return (phys - e.base) | (numOffsetBits == 32 ? 0 : uint32_t(id) << numOffsetBits);
    }
    return kInvalidSRPtr;
}

void* KernelState::kphys(uint32_t phys, uint32_t len) const
{
    if (!kmem || phys < memBase || uint64_t(phys) + len > memEnd)
        return nullptr;
    return kmem + (phys - memBase);
}

void* KernelState::ksr(uint32_t srptr, uint32_t len) const
{
    uint32_t phys;
    return physOf(srptr, &phys) ? kphys(phys, len) : nullptr;
}

bool KernelState::physOf(uint32_t srptr, uint32_t* phys) const
{
    if (srptr == kInvalidSRPtr)
        return false;
    const uint32_t id = numOffsetBits == 32 ? 0 : srptr >> numOffsetBits;
    const uint32_t off = numOffsetBits == 32 ? srptr : srptr & ((1u << numOffsetBits) - 1);
    if (id >= regions.size() || !regions[id].entry.isValid || off >= regions[id].entry.len)
        return false;
    *phys = regions[id].entry.base + off;
    return true;
}

// ---------------------------------------------------------------------------
Kernel::Kernel(const KernelOptions& opt) : state_(std::make_shared<KernelState>(opt)) {}
Kernel::~Kernel() = default;
const KernelOptions& Kernel::options() const { return state_->opt; }
std::string Kernel::memFile() const { return state_->memPath; }
void Kernel::injectStatus(uint32_t cmd, int32_t status) { state_->injectStatus(cmd, status); }
void Kernel::injectIoctlError(uint32_t cmd, int err) { state_->injectIoctlError(cmd, err); }
uint64_t Kernel::commandCount(uint32_t cmd) const { return state_->commandCount(cmd); }

std::string Kernel::procMgrParams() const
{
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->procMgrParams;
}

int64_t Kernel::terminateValue(uint32_t pid, uint16_t procId) const
{
    std::lock_guard<std::mutex> g(state_->mu);
    auto it = state_->terminateEvents.find({pid, procId});
    return it == state_->terminateEvents.end() ? -1 : int64_t(it->second);
}

std::unique_ptr<CoreView> Kernel::attachCore(uint16_t procId)
{
    if (procId >= state_->mpCfg.numProcessors || procId == state_->opt.hostProcId)
        return nullptr;
    const size_t size = state_->memEnd - state_->memBase;
    void* base = nullptr;
    if (size) {
        base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, state_->memFd, state_->memBase);
        if (base == MAP_FAILED)
            return nullptr;
    }
    return std::make_unique<CoreView>(state_, procId, base, state_->memBase, size);
}

std::shared_ptr<Kernel> installKernel(const KernelOptions& opt)
{
    auto k = std::make_shared<Kernel>(opt);
    std::string err;
    if (!k->state()->initMemory(&err))
        return nullptr;
    std::weak_ptr<KernelState> weak = k->state();
    boardsys::registerDevicePrefix(kPrefix, [weak](const std::string& path, int flags, int* e) -> std::unique_ptr<boardsys::DeviceFile> {
        auto st = weak.lock();
        const auto& names = moduleNames();
        auto it = names.find(path.substr(std::strlen(kPrefix)));
        if (!st || it == names.end()) {
            *e = ENOENT;
            return nullptr;
        }
        if ((flags & O_ACCMODE) != O_RDWR) {
            *e = EACCES;
            return nullptr;
        }
        return std::make_unique<CoreIpcFile>(st, it->second);
    });
    std::lock_guard<std::mutex> g(installed().lock);
    installed().kernel = k;
    return k;
}

void uninstallKernel()
{
    boardsys::unregisterDevice(kPrefix);
    std::lock_guard<std::mutex> g(installed().lock);
    installed().kernel.reset();
}

std::shared_ptr<Kernel> kernel()
{
    std::lock_guard<std::mutex> g(installed().lock);
    return installed().kernel;
}

// Helpers used by the module handlers.
void postFile(CoreIpcFile* f) { f->post(); }
void takeFile(CoreIpcFile* f) { f->take(); }

}  // namespace coreipc
