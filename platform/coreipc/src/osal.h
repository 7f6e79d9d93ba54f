// The chip's physical memory and the Osal node (cache, cached mappings,
// trace) of the CoreIpc driver stand-in (private).
#pragma once

#include "coreipc/kernel.h"
#include "module.h"

#include <mutex>
#include <string>
#include <sys/types.h>

namespace coreipc {

// The chip's physical memory: one file (the board root's dev/mem) that the
// kernel maps once; cores and user mappings map it again. Fixed once
// initialised, so it needs no lock.
class ChipMemory {
public:
    ChipMemory() = default;
    ~ChipMemory();
    ChipMemory(const ChipMemory&) = delete;
    ChipMemory& operator=(const ChipMemory&) = delete;

    // Creates and maps the file over the configured regions and the cores' memory.
    bool init(const KernelOptions& opt, std::string* err);

    const std::string& path() const { return path_; }
    uint32_t base() const { return base_; }  // lowest physical address mapped
    uint32_t end() const { return end_; }
    bool holds(uint32_t phys) const { return phys >= base_ && phys < end_; }
    // The kernel's view of len bytes at phys; null outside the memory.
    void* at(uint32_t phys, uint32_t len = 1) const;
    // A user mapping of length bytes at phys below 4 GiB (the Osal node's mmap).
    void* mapUser(uint32_t phys, size_t length, int prot, int* err) const;
    // A mapping of the whole memory for a core; null when there is none,
    // MAP_FAILED when it cannot be made.
    void* mapAll() const;

private:
    std::string path_;
    int fd_ = -1;
    uint32_t base_ = 0;
    uint32_t end_ = 0;
    char* kmem_ = nullptr;
};

// Cache maintenance, cached mappings and the trace mask.
class Osal : public ModuleBase {
public:
    explicit Osal(KernelState& k) : k_(k) {}
    static const CommandTable<Osal>& commands();

    int32_t setCacheMode(const Request& r);
    int32_t cachedMap(const Request& r);
    int32_t trace(const Request& r);

private:
    KernelState& k_;
    std::mutex mu_;
    std::map<uint32_t, uint32_t> cacheModes_;
    uint32_t traceMask_ = 0;
};

}  // namespace coreipc
