// The CoreIpc kernel driver stand-in: the state that belongs to the kernel
// side of the inter-processor library, reached by board code through the
// "/dev/coreipc_*" nodes of the board seam (their records: ipc/abi.h), and
// by the emulated cores through CoreView (core.h).
#pragma once

#include "boardsys/soc_mem.h"

#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace coreipc {

class CoreView;
class KernelState;

struct RegionConfig {
    std::string name;
    uint32_t phys = 0;  // physical base, also the offset in the memory file
    uint32_t len = 0;
    uint16_t ownerProcId = 3;
    bool cacheEnable = true;
    uint32_t cacheLineSize = 128;
    bool createHeap = true;
};

// Memory of a core that the processor manager maps for the host: physical
// range (inside the memory file) and the address the core sees it at.
struct CoreMemory {
    uint32_t phys = 0;
    uint32_t slaveVirt = 0;
    uint32_t size = 0;
};
struct CoreImage {
    std::vector<CoreMemory> memory;
    std::map<std::string, uint32_t> symbols;  // slave addresses of the loaded image
    uint32_t fileId = 0;
};

struct KernelOptions {
    // Board root that holds dev/mem; empty: the seam's root.
    std::string boardRoot;
    std::vector<std::string> procNames{"DSP", "VIDEO-M3", "VPSS-M3", "HOST"};
    uint16_t hostProcId = 3;
    uint16_t numRegionEntries = 4;
    uint32_t cacheLineSize = 128;
    std::vector<RegionConfig> regions{
        // Region 0 holds the IPC links' list elements: without cache.
        {"SR0", 0x9C000000u, 0x01000000u, 3, false, 128, true},
        // Region 1 holds the bitstream buffers: the encoder's output and the
        // decoder's input pools of every channel.
        {"SR1", 0xB0000000u, 0x04000000u, 3, true, 128, true},
        // Region 2 holds the video frame buffers of the cores' links: the
        // capture and scaler pictures of sixteen inputs.
        {"SR2", 0xA0000000u, 0x10000000u, 3, true, 128, true},
    };
    uint32_t notifyNumEvents = 32;
    uint32_t notifyReservedEvents = 4;
    // The cores' images, by processor id (DSP, VIDEO-M3, VPSS-M3): code and
    // data at the core's own addresses, and a data section the core sees at
    // its physical address, which holds "gExceptionInfo" (the host reads it
    // as physical memory after a crash).
    std::map<uint16_t, CoreImage> cores{
        {0, {{{0x9F000000u, 0x10800000u, 0x000F0000u}, {0x9F0F0000u, 0x9F0F0000u, 0x00010000u}},
             {{"gExceptionInfo", 0x9F0F0000u}}, 0x101}},
        {1, {{{0x9F100000u, 0x20000000u, 0x000F0000u}, {0x9F1F0000u, 0x9F1F0000u, 0x00010000u}},
             {{"gExceptionInfo", 0x9F1F0000u}}, 0x102}},
        {2, {{{0x9F200000u, 0x20100000u, 0x000F0000u}, {0x9F2F0000u, 0x9F2F0000u, 0x00010000u}},
             {{"gExceptionInfo", 0x9F2F0000u}}, 0x103}},
    };
    // The cores' text log areas: slot n (the core of processor id n) at
    // coreLogBase + n x coreLogSlotSize.
    uint32_t coreLogBase = static_cast<uint32_t>(boardsys::kCoreLogBase);
    uint32_t coreLogSlotSize = boardsys::kCoreLogSlotSize;
    uint16_t coreLogSlots = 3;
    uint16_t procMgrMaxMemoryRegions = 4;
    // Longest wait of a send with waitClear for the previous event to be
    // taken. The cores' threads are ordinary threads of this machine: under a
    // loaded machine or an instrumented build one can be off the processor
    // for a good part of a second.
    std::chrono::milliseconds waitClearTimeout{10000};
};

// What the kernel holds, one text line per item, sorted: leak checks compare
// two of them. Heaps: "<name|#handle> region <r> free <bytes> used <blocks>";
// lists: "<name|#handle> elements <n>"; message queues: "<name> id 0x<id>";
// names: "<table>/<name>".
struct KernelSnapshot {
    std::vector<std::string> heaps;
    std::vector<std::string> lists;
    std::vector<std::string> queues;
    std::vector<std::string> names;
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
    KernelSnapshot snapshot() const;

    // The parameter text the processor manager was set up with ("" for none).
    std::string procMgrParams() const;
    // Terminate-event value registered by process pid for procId, or -1.
    int64_t terminateValue(uint32_t pid, uint16_t procId) const;

    // What runs on the kernel (the emulated cores): kept until the kernel is
    // uninstalled or releaseAdopted is called, then released, last first.
    void adopt(std::shared_ptr<void> companion);
    void releaseAdopted();

    const std::shared_ptr<KernelState>& state() const { return state_; }

private:
    std::shared_ptr<KernelState> state_;
    std::mutex adoptedLock_;
    std::vector<std::shared_ptr<void>> adopted_;
};

// Creates the kernel state and registers "/dev/coreipc_" with the seam.
// A second install replaces the first; uninstalling releases what the
// kernel adopted (the cores stop) before the kernel goes. Returns null when the memory file
// cannot be created.
std::shared_ptr<Kernel> installKernel(const KernelOptions& opt = KernelOptions());
void uninstallKernel();
std::shared_ptr<Kernel> kernel();

}  // namespace coreipc
