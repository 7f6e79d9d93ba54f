// The HeapMemMP and HeapBufMP nodes of the CoreIpc driver stand-in: heaps
// over shared memory, among them each region's own heap (private).
#pragma once

#include "module.h"

#include <mutex>
#include <string>
#include <vector>

namespace coreipc {

// HeapMemMP (variable blocks, first fit from the lowest address) or HeapBufMP.
struct Heap {
    bool fixed = false;
    std::string name;
    uint16_t regionId = 0;
    uint32_t phys = 0;  // first byte managed
    uint32_t size = 0;
    uint32_t srptr = kInvalidSRPtr;
    uint32_t parentHeap = 0;  // memory taken from this heap, 0 when given by the caller
    uint32_t parentSrptr = kInvalidSRPtr;
    uint32_t gate = 0;
    uint32_t opens = 0;
    uint32_t blockSize = 0;  // HeapBufMP
    std::map<uint32_t, uint32_t> freeBlocks;  // offset -> size
    std::map<uint32_t, uint32_t> usedBlocks;
};

class HeapMP : public ModuleBase {
public:
    explicit HeapMP(KernelState& k) : k_(k) {}
    // One line per heap (KernelSnapshot).
    void snapshot(std::vector<std::string>* out);
    static const CommandTable<HeapMP>& memCommands();
    static const CommandTable<HeapMP>& bufCommands();

    // For the other modules and the cores. Blocks are shared-region pointers.
    uint32_t regionHeap(uint16_t regionId);  // 0 when the region has none
    uint32_t alloc(uint32_t heap, uint32_t size, uint32_t align);  // kInvalidSRPtr when none
    int32_t free(uint32_t heap, uint32_t srptr);
    int32_t stats(uint32_t heap, MemoryStatsWire* st);
    bool exists(uint32_t heap);
    int32_t openByName(const std::string& name, uint32_t* heap);
    // A shared block of size bytes: srptr itself when given (checked), else one
    // from the region's heap, whose handle is then set in *heap (0 otherwise).
    uint32_t place(uint32_t srptr, uint16_t regionId, uint32_t size, uint32_t* heap);

    // Requests of the SharedRegion node that touch a region's heap.
    int32_t clearRegion(uint16_t regionId);
    int32_t reserveRegion(uint16_t regionId, uint32_t size);

    int32_t getConfigMem(const Request& r);
    int32_t getConfigBuf(const Request& r);
    int32_t paramsInitMem(const Request& r);
    int32_t paramsInitBuf(const Request& r);
    int32_t createMem(const Request& r);
    int32_t createBuf(const Request& r);
    int32_t remove(const Request& r);
    int32_t open(const Request& r);
    int32_t openByAddr(const Request& r);
    int32_t close(const Request& r);
    int32_t allocBlock(const Request& r);
    int32_t freeBlock(const Request& r);
    int32_t sharedMemReqMem(const Request& r);
    int32_t sharedMemReqBuf(const Request& r);
    int32_t getStats(const Request& r);
    int32_t getExtendedStats(const Request& r);
    int32_t restore(const Request& r);

private:
    uint32_t regionHeapLocked(uint16_t regionId);
    uint32_t allocLocked(uint32_t heap, uint32_t size, uint32_t align);
    int32_t freeLocked(uint32_t heap, uint32_t srptr);
    // The common part of both creates: places h's memory (shared, or from its
    // region's heap) and lays out its blocks.
    int32_t create(Heap h, uint32_t bytes, uint32_t stride, uint32_t numBlocks, uint32_t shared, uint32_t* handle);

    KernelState& k_;
    std::mutex mu_;
    Registry<Heap> heaps_;
};

}  // namespace coreipc
