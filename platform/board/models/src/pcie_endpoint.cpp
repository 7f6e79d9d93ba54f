// The PCIe endpoint node over the virtual PCIe function: window 0 is the
// board memory behind the function's memory BARs, window 1 the host memory
// reached through the 24 outbound windows the driver programmed; the
// doorbell raises MSI 0 at the host, the host's doorbells wake every handle,
// and the start request sets firmware stage 3.
#include "boardmodels/models.h"
#include "endpoint_node.h"

#include "kcap/pcie/function.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace boardmodels {
namespace {

namespace pcie = kcap::pcie;

// The mmap offset that selects window 1 (window 0 is at 0).
constexpr uint32_t kWindow1Offset = 0x80000000u;
constexpr size_t kWindow1Size = KCAP_OB_WINDOWS * KCAP_OB_WINDOW_SIZE;

class PcieEndpoint : public EndpointNode {
public:
    // 0, or -1 when the function does not exist.
    int attach(const std::string& simRoot, unsigned function)
    {
        simRoot_ = simRoot;
        return port_.attach(simRoot, function);
    }

    boardsys::EpWindowInfo_t windowInfo() override
    {
        const pcie::Window w0 = port_.window0();
        return boardsys::EpWindowInfo_t{0, static_cast<uint32_t>(w0.size), kWindow1Offset,
                                        static_cast<uint32_t>(kWindow1Size), {}};
    }
    void doorbell() override { port_.raiseMsi(0); }
    void start() override { port_.setStage(KCAP_STAGE_READY); }
    void* map(int, void* addr, size_t length, int prot, int flags, off_t offset, int* err) override
    {
        if (offset == 0) {
            pcie::Function& fn = port_.function();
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
            return mapOutbound(length, prot, err);
        *err = EINVAL;
        return MAP_FAILED;
    }
    uint32_t hostDoorbells() const override { return port_.doorbellSequence(); }
    void waitHostDoorbell(uint32_t seen, int timeoutMs) const override { port_.waitDoorbell(seen, timeoutMs); }

private:
    // Maps the 24 outbound windows as one range (the caller unmaps it as one).
    void* mapOutbound(size_t length, int prot, int* err)
    {
        if (length > kWindow1Size || !(port_.readReg(KCAP_REG_CMD_STATUS) & KCAP_CMD_OB_XLT_EN)) {
            *err = ENXIO;
            return MAP_FAILED;
        }
        uint64_t offsets[KCAP_OB_WINDOWS];
        for (unsigned n = 0; n < KCAP_OB_WINDOWS; ++n) {
            const uint32_t lo = port_.readReg(KCAP_REG_OB_OFFSET_INDEX(n));
            const uint32_t hi = port_.readReg(KCAP_REG_OB_OFFSET_HI(n));
            const uint64_t phys = static_cast<uint64_t>(hi) << 32 | (lo & ~static_cast<uint32_t>(KCAP_OB_WINDOW_SIZE - 1));
            if (!(lo & KCAP_OB_ENABLE) || !pcie::hostPhysToOffset(phys, &offsets[n])) {
                *err = ENXIO;
                return MAP_FAILED;
            }
        }
        const int fd = ::open(pcie::hostMemoryPath(simRoot_).c_str(), O_RDWR | O_CLOEXEC);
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
        for (unsigned n = 0; n * KCAP_OB_WINDOW_SIZE < length; ++n) {
            const size_t at = n * KCAP_OB_WINDOW_SIZE;
            const size_t len = std::min<size_t>(KCAP_OB_WINDOW_SIZE, length - at);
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

    pcie::BoardPort port_;
    std::string simRoot_;
};

}  // namespace

int installPcieEndpoint(const std::string& node, const std::string& simRoot, unsigned function)
{
    auto ep = std::make_shared<PcieEndpoint>();
    if (ep->attach(simRoot, function) != 0)
        return -ENODEV;
    return ep->install(node);
}

}  // namespace boardmodels
