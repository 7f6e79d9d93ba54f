/*
 * Front end for allocation: a given heap is used through its function slots, and a null heap
 * selects the MemoryOS allocator. A block must be freed with the same heap it came from and with
 * its size, since both are handed on to the allocator that owns it.
 */
#include "ipc/Osal.h"

void* Memory_alloc(IHeap_Handle heap, uint32_t size, uint32_t align, void*)
{
    Trace_enter("Memory_alloc", "heap", heap, "size", size, "align", align);
    IPC_ASSERT((size != 0));
    void* p;
    if (heap) {
        // Alignment 0 means the default of 4 for a heap, while MemoryOS below receives the 0
        // unchanged.
        p = heap->alloc(heap, size, align == 0 ? 4 : align);
        if (!p)
            IPC_FAILURE("Memory_alloc", Memory_E_MEMORY, "IHeap_alloc failed!\n");
    } else {
        p = MemoryOS_alloc(size, align, 0);
        if (!p)
            IPC_FAILURE("Memory_alloc", Memory_E_MEMORY, "Failed to allocate memory!\n");
    }
    Trace_leave("Memory_alloc", true, reinterpret_cast<uintptr_t>(p));
    return p;
}

void* Memory_valloc(IHeap_Handle heap, uint32_t size, uint32_t align, uint8_t value, void*)
{
    void* p;
    if (heap) {
        p = heap->alloc(heap, size, align);
        if (!p) {
            IPC_FAILURE("Memory_valloc", Memory_E_MEMORY, "IHeap_alloc failed!\n");
            return nullptr;
        }
    } else {
        p = MemoryOS_alloc(size, align, 0);
        if (!p) {
            IPC_FAILURE("Memory_valloc", Memory_E_MEMORY, "Failed to allocate memory!\n");
            return nullptr;
        }
    }
    // MemoryOS_set returns its destination on success, so any other result counts as failure.
    if (MemoryOS_set(p, value, size) != p) {
        IPC_FAILURE("Memory_valloc", Memory_E_MEMORY, "Memory_set to 0 failed!\n");
        return nullptr;
    }
    return p;
}

void* Memory_calloc(IHeap_Handle heap, uint32_t size, uint32_t align, void* eb)
{
    if (heap) {
        // Heaps are used through alloc alone, so zeroing is done by Memory_valloc with value 0. A
        // failed allocation is reported there and again here.
        void* p = Memory_valloc(heap, size, align, 0, eb);
        if (!p)
            IPC_FAILURE("Memory_calloc", Memory_E_MEMORY, "Memory_valloc failed!\n");
        return p;
    }
    void* p = MemoryOS_calloc(size, align, 0);
    if (!p)
        IPC_FAILURE("Memory_calloc", Memory_E_MEMORY, "Failed to allocate memory!\n");
    return p;
}

void Memory_free(IHeap_Handle heap, void* block, uint32_t size)
{
    if (heap)
        heap->free(heap, block, size);
    else
        MemoryOS_free(block, size, 0);
}

void Memory_getStats(IHeap_Handle heap, Memory_Stats* stats)
{
    IPC_ASSERT((heap != NULL));
    IPC_ASSERT((stats != NULL));
    // The statistics slot is optional; a heap without it leaves the caller's structure unchanged.
    if (heap && stats && heap->getStats)
        heap->getStats(heap, stats);
}

// Answers only the blocking question; any other qualifier gives false. A null heap, meaning the
// MemoryOS allocator, is reported as one that may block.
bool Memory_query(IHeap_Handle heap, int32_t qual)
{
    if (qual != static_cast<int32_t>(Memory_Query_HEAPBLOCKING))
        return false;
    if (!heap)
        return true;
    // A heap without the operation (HeapMemMP) waits on its gate in the
    // kernel: it may block.
    return heap->isBlocking ? heap->isBlocking(heap) : true;
}

uintptr_t Memory_translate(const void* address, uint32_t flags) { return MemoryOS_translate(address, flags); }

uint32_t Memory_getDefaultAlign() { return 4; }
