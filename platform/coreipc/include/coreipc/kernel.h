// The CoreIpc kernel driver stand-in: the state that belongs to the kernel
// side of the inter-processor library, reached by board code through the
// "/dev/coreipc_*" nodes of the board seam, and by the emulated cores through
// CoreView (core.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace coreipc {

class CoreView;
class KernelState;

// The fixed key of system events (high 16 bits of a reserved event id).
constexpr uint16_t kNotifySystemKey = 0xC1D2;

struct RegionConfig {
    std::string name;
    uint32_t phys = 0;  // physical base, also the offset in the memory file
    uint32_t len = 0;
    uint16_t ownerProcId = 3;
    bool cacheEnable = true;
    uint32_t cacheLineSize = 128;
    bool createHeap = true;
};

struct KernelOptions {
    // Board root that holds dev/mem; empty: the seam's root.
    std::string boardRoot;
    std::vector<std::string> procNames{"DSP", "VIDEO-M3", "VPSS-M3", "HOST"};
    uint16_t hostProcId = 3;
    uint16_t numRegionEntries = 4;
    uint32_t cacheLineSize = 128;
    std::vector<RegionConfig> regions{
        {"SR0", 0x9C000000u, 0x01000000u, 3, true, 128, true},
        {"SR1", 0x9D000000u, 0x02000000u, 3, true, 128, true},
    };
    uint32_t notifyNumEvents = 32;
    uint32_t notifyReservedEvents = 4;
    // Longest wait of a send with waitClear for the previous event to be taken.
    std::chrono::milliseconds waitClearTimeout{1000};
};

class Kernel {
public:
    explicit Kernel(const KernelOptions& opt);
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    const KernelOptions& options() const;
    // Host path of the memory file.
    std::string memFile() const;

    // A view of the chip's memory and services for processor procId (an
    // emulated core); null for an unknown or the host's id.
    std::unique_ptr<CoreView> attachCore(uint16_t procId);

    // Fault injection for tests, one-shot per command number: the next command
    // writes status and skips its handler, or the ioctl call itself fails.
    void injectStatus(uint32_t cmd, int32_t status);
    void injectIoctlError(uint32_t cmd, int err);
    // Commands of this number served so far.
    uint64_t commandCount(uint32_t cmd) const;

    const std::shared_ptr<KernelState>& state() const { return state_; }

private:
    std::shared_ptr<KernelState> state_;
};

// Creates the kernel state and registers "/dev/coreipc_" with the seam.
// A second install replaces the first. Returns null when the memory file
// cannot be created.
std::shared_ptr<Kernel> installKernel(const KernelOptions& opt = KernelOptions());
void uninstallKernel();
std::shared_ptr<Kernel> kernel();

}  // namespace coreipc
