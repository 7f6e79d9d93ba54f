// The SharedRegion node of the CoreIpc driver stand-in: the table of shared
// regions over the chip's memory and the translation between physical
// addresses and shared-region pointers (private).
#pragma once

#include "coreipc/kernel.h"
#include "module.h"

#include <mutex>
#include <vector>

namespace coreipc {

class SharedRegion : public ModuleBase {
public:
    SharedRegion(KernelState& k, const KernelOptions& opt);
    ~SharedRegion();
    static const CommandTable<SharedRegion>& commands();

    // Translation, for every module and core.
    bool physOf(uint32_t srptr, uint32_t* phys) const;
    uint32_t srptrOf(uint32_t phys) const;  // kInvalidSRPtr outside the regions
    uint16_t regionOf(uint32_t srptr) const;
    uint32_t alignOf(uint32_t srptr) const;  // the region's cache line, at least 4
    // The kernel's view of len bytes at srptr; null when they are not all there.
    void* at(uint32_t srptr, uint32_t len = 1) const;

    // The region heaps' part of the table. HeapMP calls these with its own
    // lock held, so that a region heap, the region's reserved memory and the
    // entry change together.
    uint32_t heapOf(uint16_t id) const;
    bool isRegionHeap(uint32_t heap) const;
    // The memory a heap of region id may manage: false when the region is
    // invalid, makes no heap or is all reserved.
    bool heapSpan(uint16_t id, uint32_t* phys, uint32_t* size) const;
    void setHeap(uint16_t id, uint32_t heap);
    // Clears entry id (not 0); returns its heap (0 for none) or -1 for a bad id.
    int64_t clear(uint16_t id);
    int32_t reserve(uint16_t id, uint32_t size);

    int32_t getConfig(const Request& r);
    int32_t setup(const Request& r);
    int32_t getRegionInfo(const Request& r);
    int32_t getHeap(const Request& r);
    int32_t clearEntry(const Request& r);
    int32_t setEntry(const Request& r);
    int32_t reserveMemory(const Request& r);

private:
    void resetLocked(SharedRegionRegion& r) const;
    bool physOfLocked(uint32_t srptr, uint32_t* phys) const;

    KernelState& k_;
    const uint32_t cacheLineSize_;
    const uint16_t numEntries_;
    uint32_t numOffsetBits_ = 32;
    std::vector<char*> names_;  // the configured regions' names, in low memory
    mutable std::mutex mu_;
    std::vector<SharedRegionRegion> regions_;
};

}  // namespace coreipc
