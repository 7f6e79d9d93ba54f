// The PCIe endpoint node over the virtual PCIe function: window 0 is the
// board memory behind the function's memory BARs, window 1 the host memory
// reached through the 24 outbound windows the driver programmed; the
// doorbell raises MSI 0 at the host, the host's doorbells wake every handle,
// and the start request sets firmware stage 3.
#include "boardmodels/models.h"
#include "boardsys/device.h"
#include "boardsys/sys.h"

#include "kcap/pcie/function.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace boardmodels {
namespace {

namespace pcie = kcap::pcie;

constexpr unsigned long kWindowInfo = 0x801C0001;
constexpr unsigned long kDoorbell = 0x40044004;
constexpr unsigned long kStart = 0x80100005;
// The mmap offset that selects window 1 (window 0 is at 0).
constexpr uint32_t kWindow1Offset = 0x80000000u;
constexpr uint32_t kStageReady = 3;
constexpr int kDoorbellWaitMs = 100;

class PcieHandle;

struct PcieEndpoint {
    pcie::BoardPort port;
    std::string root;
    std::string lockFile;
    std::mutex m;
    std::set<PcieHandle*> handles;
    std::atomic<bool> stop{false};
};

// Maps the 24 outbound windows as one range (the caller unmaps it as one).
void* mapOutbound(PcieEndpoint& ep, size_t length, int prot, int* err)
{
    const size_t total = pcie::kOutboundWindows * pcie::kOutboundWindowSize;
    if (length > total || !(ep.port.readReg(pcie::reg::kCmdStatus) & pcie::reg::kCmdObEnable)) {
        *err = ENXIO;
        return MAP_FAILED;
    }
    uint64_t offsets[pcie::kOutboundWindows];
    for (unsigned n = 0; n < pcie::kOutboundWindows; ++n) {
        const uint32_t lo = ep.port.readReg(pcie::reg::obOffsetIndex(n));
        const uint32_t hi = ep.port.readReg(pcie::reg::obOffsetHi(n));
        const uint64_t phys = static_cast<uint64_t>(hi) << 32 | (lo & ~static_cast<uint32_t>(pcie::kOutboundWindowSize - 1));
        if (!(lo & 1) || !pcie::hostPhysToOffset(phys, &offsets[n])) {
            *err = ENXIO;
            return MAP_FAILED;
        }
    }
    const int fd = ::open(pcie::hostMemoryPath(ep.root).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return MAP_FAILED;
    }
    void* base = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        *err = errno;
        ::close(fd);
        return MAP_FAILED;
    }
    for (unsigned n = 0; n * pcie::kOutboundWindowSize < length; ++n) {
        const size_t at = n * pcie::kOutboundWindowSize;
        const size_t len = std::min(pcie::kOutboundWindowSize, static_cast<uint64_t>(length - at));
        void* p = ::mmap(static_cast<uint8_t*>(base) + at, len, prot, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(offsets[n]));
        if (p == MAP_FAILED) {
            *err = errno;
            ::munmap(base, length);
            ::close(fd);
            return MAP_FAILED;
        }
    }
    ::close(fd);
    return base;
}

class PcieHandle : public boardsys::DeviceFile {
public:
    PcieHandle(std::shared_ptr<PcieEndpoint> ep, int lockFd) : ep_(std::move(ep)), lockFd_(lockFd)
    {
        std::lock_guard<std::mutex> g(ep_->m);
        ep_->handles.insert(this);
    }
    ~PcieHandle() override
    {
        {
            std::lock_guard<std::mutex> g(ep_->m);
            ep_->handles.erase(this);
        }
        ::close(lockFd_);
    }
    void ring() { signal(); }

    ssize_t read(void* buf, size_t n) override
    {
        if (n < sizeof(uint64_t))
            return -EINVAL;
        uint64_t v = consume(true) ? 1 : 0;
        std::memcpy(buf, &v, sizeof v);
        return sizeof v;
    }
    int flock(int op) override { return ::flock(lockFd_, op) == 0 ? 0 : -errno; }
    int ioctl(unsigned long req, void* arg) override
    {
        if (!arg)
            return -EFAULT;
        switch (req) {
        case kWindowInfo: {
            const pcie::Window w0 = ep_->port.window0();
            const uint32_t info[7] = {0, static_cast<uint32_t>(w0.size), kWindow1Offset,
                                      static_cast<uint32_t>(pcie::kOutboundWindows * pcie::kOutboundWindowSize), 0, 0, 0};
            std::memcpy(arg, info, sizeof info);
            return 0;
        }
        case kDoorbell:
            ep_->port.raiseMsi(0);
            return 0;
        case kStart:
            std::memset(arg, 0, 16);
            ep_->port.setStage(kStageReady);
            return 0;
        default:
            return -ENOTTY;
        }
    }
    void* mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err) override
    {
        if (offset == 0) {
            pcie::Function& fn = ep_->port.function();
            if (length > fn.deviceMemorySize()) {
                *err = EINVAL;
                return MAP_FAILED;
            }
            void* p = ::mmap(addr, length, prot, flags, fn.memoryFd(), static_cast<off_t>(fn.state().barDefaultTarget[1]));
            if (p == MAP_FAILED)
                *err = errno;
            return p;
        }
        if (offset == static_cast<off_t>(kWindow1Offset))
            return mapOutbound(*ep_, length, prot, err);
        *err = EINVAL;
        return MAP_FAILED;
    }

private:
    std::shared_ptr<PcieEndpoint> ep_;
    int lockFd_;
};

void watchDoorbells(std::shared_ptr<PcieEndpoint> ep)
{
    uint32_t seen = ep->port.doorbellSequence();
    while (!ep->stop.load()) {
        if (!ep->port.waitDoorbell(seen, kDoorbellWaitMs))
            continue;
        seen = ep->port.doorbellSequence();
        std::lock_guard<std::mutex> g(ep->m);
        for (PcieHandle* h : ep->handles)
            h->ring();
    }
}

}  // namespace

int installPcieEndpoint(const std::string& node, const std::string& simRoot, unsigned function)
{
    auto ep = std::make_shared<PcieEndpoint>();
    if (ep->port.attach(simRoot, function) != 0)
        return -ENODEV;
    ep->root = simRoot;
    // The node exists in the board's /dev so that it can be found by name;
    // its file carries the exclusive lock.
    ep->lockFile = boardsys::path(node);
    int nf = ::open(ep->lockFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (nf < 0)
        return -errno;
    ::close(nf);
    std::thread(watchDoorbells, ep).detach();
    boardsys::registerDevice(node, [ep](const std::string&, int, int* err) -> std::unique_ptr<boardsys::DeviceFile> {
        int f = ::open(ep->lockFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (f < 0) {
            *err = errno;
            return nullptr;
        }
        return std::make_unique<PcieHandle>(ep, f);
    });
    return 0;
}

}  // namespace boardmodels
