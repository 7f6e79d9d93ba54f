// The HeapMemMP and HeapBufMP nodes and the region heaps.
#include "heapmp.h"

#include "state.h"

#include <algorithm>

namespace coreipc {

namespace {

// Keeps the books of the shared-memory heaps: variable-size heaps, heaps of equal blocks, and one
// heap per region made on first need. A heap is a physical span with two maps from offset to
// length, one of free and one of used blocks, and nothing is written into the memory itself. New
// heaps without a given address take their span as a block of the region's heap and return it when
// removed. Public methods and handlers take mu_ and then call the Locked methods, which expect it
// held; mu_ is not recursive, so code holding it must not call the public ones.
constexpr uint32_t kHeapMinAlign = 8;
constexpr uint32_t kBlockAlign = 128;  // of the blocks the kernel places for its instances

// Zero is refused. For the rest, v & (v - 1) clears the lowest set bit: 8 & 7 is 0, while 12 & 11
// leaves 8.
bool pow2(uint32_t v) { return v && !(v & (v - 1)); }

}  // namespace

const CommandTable<HeapMP>& HeapMP::memCommands()
{
    static const CommandTable<HeapMP> table = {
        {heapMemCmd(kNrGetConfig), &HeapMP::getConfigMem},
        {heapMemCmd(kNrSetup), &HeapMP::accept},
        {heapMemCmd(kNrDestroy), &HeapMP::accept},
        {heapMemCmd(kNrParamsInit), &HeapMP::paramsInitMem},
        {heapMemCmd(kNrCreate), &HeapMP::createMem},
        {heapMemCmd(kNrDelete), &HeapMP::remove},
        {heapMemCmd(kNrOpen), &HeapMP::open},
        {heapMemCmd(kHeapMemOpenByAddr), &HeapMP::openByAddr},
        {heapMemCmd(kNrClose), &HeapMP::close},
        {heapMemCmd(kHeapAlloc), &HeapMP::allocBlock},
        {heapMemCmd(kHeapFree), &HeapMP::freeBlock},
        {heapMemCmd(kHeapSharedMemReq), &HeapMP::sharedMemReqMem},
        {heapMemCmd(kHeapGetStats), &HeapMP::getStats},
        {heapMemCmd(kHeapGetExtendedStats), &HeapMP::getExtendedStats},
        {heapMemCmd(kHeapMemRestore), &HeapMP::restore},
    };
    return table;
}

// Many handlers are the same as in memCommands(), because both kinds of heap live in heaps_ and
// the fixed flag tells them apart. Those that read parameters or build a heap differ, as the
// records and word positions do.
const CommandTable<HeapMP>& HeapMP::bufCommands()
{
    static const CommandTable<HeapMP> table = {
        {heapBufCmd(kNrGetConfig), &HeapMP::getConfigBuf},
        {heapBufCmd(kNrSetup), &HeapMP::accept},
        {heapBufCmd(kNrDestroy), &HeapMP::accept},
        {heapBufCmd(kNrParamsInit), &HeapMP::paramsInitBuf},
        {heapBufCmd(kNrCreate), &HeapMP::createBuf},
        {heapBufCmd(kNrDelete), &HeapMP::remove},
        {heapBufCmd(kNrOpen), &HeapMP::open},
        {heapBufCmd(kHeapBufOpenByAddr), &HeapMP::openByAddr},
        {heapBufCmd(kNrClose), &HeapMP::close},
        {heapBufCmd(kHeapAlloc), &HeapMP::allocBlock},
        {heapBufCmd(kHeapFree), &HeapMP::freeBlock},
        {heapBufCmd(kHeapSharedMemReq), &HeapMP::sharedMemReqBuf},
        {heapBufCmd(kHeapGetStats), &HeapMP::getStats},
        {heapBufCmd(kHeapGetExtendedStats), &HeapMP::getExtendedStats},
    };
    return table;
}

// ---- blocks ----------------------------------------------------------------------
uint32_t HeapMP::regionHeapLocked(uint16_t regionId)
{
    if (uint32_t h = k_.regions.heapOf(regionId))
        return h;
    // First use of this region: its heap covers the span the region reports, starting as one free
    // block. Without such a span the answer is 0, which callers take as no heap.
    Heap h;
    if (!k_.regions.heapSpan(regionId, &h.phys, &h.size))
        return 0;
    h.regionId = regionId;
    h.srptr = k_.regions.srptrOf(h.phys);
    h.freeBlocks[0] = h.size;
    h.opens = 1;
    const uint32_t handle = k_.newHandle();
    heaps_.add(handle, std::move(h));
    // Recorded while mu_ is still held, so a second caller finds this handle above instead of
    // laying another heap over the same span.
    k_.regions.setHeap(regionId, handle);
    return handle;
}

uint32_t HeapMP::allocLocked(uint32_t handle, uint32_t size, uint32_t align)
{
    Heap* hp = heaps_.find(handle);
    if (!hp || size == 0)
        return kInvalidSRPtr;
    Heap& h = *hp;
    if (h.fixed) {
        // A fixed heap hands out a whole block whatever smaller size was asked for, and never
        // splits one.
        if (size > h.blockSize || h.freeBlocks.empty())
            return kInvalidSRPtr;
        if (align && ((h.phys + h.freeBlocks.begin()->first) % align) != 0)
            return kInvalidSRPtr;
        auto b = h.freeBlocks.begin();
        const uint32_t off = b->first;
        h.usedBlocks[off] = h.blockSize;
        h.freeBlocks.erase(b);
        return k_.regions.srptrOf(h.phys + off);
    }
    if (align == 0)
        align = kHeapMinAlign;
    // Tested before the raise to the minimum, so an alignment of 3 is refused while 2 is accepted
    // and becomes 8.
    if (!pow2(align))
        return kInvalidSRPtr;
    align = std::max(align, kHeapMinAlign);
    // Rounding a size this close to the 32-bit limit up to a multiple of 8 could wrap to a tiny
    // one.
    if (size > 0xFFFFFFFFu - kHeapMinAlign)
        return kInvalidSRPtr;
    size = alignUp(size, kHeapMinAlign);
    // First fit from the lowest offset. The physical address is aligned, not the offset. With the
    // heap at 0x1000, a free block at offset 0x10 of length 0xFF0, align 128 and size 0x68, start
    // is 0x1080 and pad 0x70. The pad stays free at 0x10, the block is used at 0x80, and the
    // remaining 0xF18 bytes are free from 0xE8.
    for (auto b = h.freeBlocks.begin(); b != h.freeBlocks.end(); ++b) {
        const uint64_t blockPhys = uint64_t(h.phys) + b->first;
        const uint64_t start = (blockPhys + align - 1) / align * align;
        const uint64_t pad = start - blockPhys;
        if (pad + size > b->second)
            continue;
        // Copied out because the erase invalidates b.
        const uint32_t off = b->first, len = b->second;
        h.freeBlocks.erase(b);
        if (pad)
            h.freeBlocks[off] = static_cast<uint32_t>(pad);
        const uint32_t useOff = off + static_cast<uint32_t>(pad);
        if (pad + size < len)
            h.freeBlocks[useOff + size] = static_cast<uint32_t>(len - pad - size);
        h.usedBlocks[useOff] = size;
        return k_.regions.srptrOf(h.phys + useOff);
    }
    return kInvalidSRPtr;
}

int32_t HeapMP::freeLocked(uint32_t handle, uint32_t srptr)
{
    Heap* hp = heaps_.find(handle);
    uint32_t phys;
    if (!hp || !k_.regions.physOf(srptr, &phys))
        return kEInvalidArg;
    Heap& h = *hp;
    if (phys < h.phys || phys >= h.phys + h.size)
        return kEInvalidArg;
    uint32_t off = phys - h.phys;
    auto u = h.usedBlocks.find(off);
    if (u == h.usedBlocks.end())
        return kEInvalidArg;  // not a block of this heap, or freed already
    // The length comes from the used map, so the caller passes only the pointer. It is the rounded
    // size without the pad, which stayed behind as a free block.
    uint32_t size = u->second;
    h.usedBlocks.erase(u);
    if (h.fixed) {
        // Blocks of a fixed heap are not merged, since each free entry must remain exactly one
        // block.
        h.freeBlocks[off] = size;
        return kSOk;
    }
    // Joins the freed block with free neighbours that touch it, so that large requests can be met
    // again. With free blocks 0..64 and 192..256, freeing 128 bytes at 64 first takes in the next
    // block, giving 192 bytes, then the previous one, giving 256 bytes at offset 0.
    auto next = h.freeBlocks.lower_bound(off);
    if (next != h.freeBlocks.end() && next->first == off + size) {
        size += next->second;
        next = h.freeBlocks.erase(next);
    }
    if (next != h.freeBlocks.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == off) {
            off = prev->first;
            size += prev->second;
            h.freeBlocks.erase(prev);
        }
    }
    h.freeBlocks[off] = size;
    return kSOk;
}

uint32_t HeapMP::regionHeap(uint16_t regionId)
{
    std::lock_guard<std::mutex> g(mu_);
    return regionHeapLocked(regionId);
}

uint32_t HeapMP::alloc(uint32_t heap, uint32_t size, uint32_t align)
{
    std::lock_guard<std::mutex> g(mu_);
    return allocLocked(heap, size, align);
}

int32_t HeapMP::free(uint32_t heap, uint32_t srptr)
{
    std::lock_guard<std::mutex> g(mu_);
    return freeLocked(heap, srptr);
}

int32_t HeapMP::stats(uint32_t heap, MemoryStatsWire* st)
{
    std::lock_guard<std::mutex> g(mu_);
    const Heap* h = heaps_.find(heap);
    if (!h)
        return kEInvalidArg;
    st->totalSize = h->size;
    st->totalFreeSize = 0;
    st->largestFreeSize = 0;
    for (const auto& [off, len] : h->freeBlocks) {
        (void)off;
        st->totalFreeSize += len;
        // The largest single free block, which may be far less than the total when the heap is
        // fragmented.
        st->largestFreeSize = std::max(st->largestFreeSize, len);
    }
    return kSOk;
}

bool HeapMP::exists(uint32_t heap)
{
    std::lock_guard<std::mutex> g(mu_);
    return heaps_.has(heap);
}

int32_t HeapMP::openByName(const std::string& name, uint32_t* heap)
{
    std::lock_guard<std::mutex> g(mu_);
    return heaps_.openByName(name, heap);
}

uint32_t HeapMP::place(uint32_t srptr, uint16_t regionId, uint32_t size, uint32_t* heap)
{
    *heap = 0;
    // A caller's own address is only checked to hold size bytes and is returned as it is. The heap
    // handle then stays 0, which tells the caller there is no block to free later.
    if (srptr != kInvalidSRPtr)
        return k_.regions.at(srptr, size) ? srptr : kInvalidSRPtr;
    std::lock_guard<std::mutex> g(mu_);
    const uint32_t h = regionHeapLocked(regionId);
    const uint32_t got = h ? allocLocked(h, size, kBlockAlign) : kInvalidSRPtr;
    if (got != kInvalidSRPtr)
        *heap = h;
    return got;
}

int32_t HeapMP::clearRegion(uint16_t regionId)
{
    std::lock_guard<std::mutex> g(mu_);
    // The result is negative for a failure, 0 when the region had no heap, and otherwise the
    // heap's handle. The 64-bit type leaves room for the negative values beside a full 32-bit
    // handle.
    const int64_t heap = k_.regions.clear(regionId);
    if (heap < 0)
        return kEInvalidArg;
    if (heap)
        heaps_.erase(static_cast<uint32_t>(heap));
    return kSOk;
}

int32_t HeapMP::reserveRegion(uint16_t regionId, uint32_t size)
{
    // Under mu_ so that the reservation cannot fall in the middle of regionHeapLocked() making the
    // region's heap.
    std::lock_guard<std::mutex> g(mu_);
    return k_.regions.reserve(regionId, size);
}

// ---- handlers: configuration and create --------------------------------------------
int32_t HeapMP::getConfigMem(const Request& r) { return putRecord(r.word(0), HeapMemMPConfigWire{32, 64}); }
int32_t HeapMP::getConfigBuf(const Request& r) { return putRecord(r.word(0), HeapBufMPConfigWire{32, 64, 0}); }
int32_t HeapMP::paramsInitMem(const Request& r) { return putRecord(r.word(0), HeapMemMPParamsWire{}); }
int32_t HeapMP::paramsInitBuf(const Request& r) { return putRecord(r.word(0), HeapBufMPParamsWire{}); }

// Words: handle out, parameters, name length, shared pointer, gate (4 HeapBufMP, 5 HeapMemMP).
int32_t HeapMP::createMem(const Request& r)
{
    auto& c = r.as<HeapMemMPCmd>();
    Heap h;
    auto* p = user<HeapMemMPParamsWire>(c.args[1]);
    if (!p || (c.args[2] && !userString(p->name, c.args[2], &h.name)) || p->sharedBufSize == 0)
        return kEInvalidArg;
    // Rounded up to whole units of 8, so 100 bytes asked for make a heap of 104.
    const uint32_t bytes = alignUp(p->sharedBufSize, kHeapMinAlign);
    h.regionId = p->regionId;
    h.gate = c.args[5];
    return create(std::move(h), bytes, 0, 0, c.args[3], &c.args[0]);
}

int32_t HeapMP::createBuf(const Request& r)
{
    auto& c = r.as<HeapBufMPCmd>();
    Heap h;
    h.fixed = true;
    auto* p = user<HeapBufMPParamsWire>(c.args[1]);
    if (!p || (c.args[2] && !userString(p->name, c.args[2], &h.name)))
        return kEInvalidArg;
    const uint32_t align = p->align ? p->align : kHeapMinAlign;
    if (!pow2(align) || p->blockSize == 0 || p->numBlocks == 0)
        return kEInvalidArg;
    // The distance between blocks is the block size rounded up to the alignment: 100 bytes at
    // alignment 64 take 128 each.
    const uint32_t stride = alignUp(p->blockSize, align);
    // Multiplied in 64 bits, because 0x10000 blocks of 0x10000 bytes would wrap to 0 in 32.
    if (uint64_t(stride) * p->numBlocks > 0xFFFFFFFFu)
        return kEInvalidArg;
    h.regionId = p->regionId;
    h.gate = c.args[4];
    return create(std::move(h), stride * p->numBlocks, stride, p->numBlocks, c.args[3], &c.args[0]);
}

int32_t HeapMP::create(Heap h, uint32_t bytes, uint32_t stride, uint32_t numBlocks, uint32_t shared, uint32_t* handle)
{
    std::lock_guard<std::mutex> g(mu_);
    if (heaps_.nameTaken(h.name))
        return kEFail;
    if (shared != kInvalidSRPtr) {
        if (!k_.regions.physOf(shared, &h.phys) || !k_.regions.physOf(shared + bytes - 1, &h.phys) ||
            k_.regions.srptrOf(h.phys) == kInvalidSRPtr)
            return kEInvalidArg;
        // The checks above left h.phys at the last byte of the span, so the start is looked up
        // again.
        k_.regions.physOf(shared, &h.phys);
    } else {
        const uint32_t parent = regionHeapLocked(h.regionId);
        const uint32_t sp = parent ? allocLocked(parent, bytes, 128) : kInvalidSRPtr;
        if (sp == kInvalidSRPtr)
            return kEMemory;
        k_.regions.physOf(sp, &h.phys);
        // Kept so that remove() can return the span to the region's heap. Both fields are left
        // alone when the caller gave the memory.
        h.parentHeap = parent;
        h.parentSrptr = sp;
    }
    h.size = bytes;
    h.srptr = k_.regions.srptrOf(h.phys);
    if (h.fixed) {
        h.blockSize = stride;
        for (uint32_t i = 0; i < numBlocks; ++i)
            h.freeBlocks[i * stride] = stride;
    } else {
        h.freeBlocks[0] = bytes;
    }
    h.opens = 1;
    *handle = k_.newHandle();
    // h is moved away here, so its fields must be complete by now.
    heaps_.add(*handle, std::move(h));
    return kSOk;
}

// ---- handlers: instances and blocks --------------------------------------------------
int32_t HeapMP::remove(const Request& r)
{
    const uint32_t handle = r.word(0);
    std::lock_guard<std::mutex> g(mu_);
    const Heap* h = heaps_.find(handle);
    if (!h)
        return kEInvalidArg;
    if (k_.regions.isRegionHeap(handle))
        return kEInvalidState;  // a region's own heap stays
    // Copied before the erase, which leaves h dangling.
    const uint32_t parent = h->parentHeap, sp = h->parentSrptr;
    heaps_.erase(handle);
    if (parent)
        freeLocked(parent, sp);
    return kSOk;
}

int32_t HeapMP::open(const Request& r)
{
    std::string name;
    if (!userString(r.word(1), r.word(2), &name))
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    return heaps_.openByName(name, &r.word(0));
}

int32_t HeapMP::openByAddr(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    return heaps_.openByAddr(r.word(1), &r.word(0));
}

int32_t HeapMP::close(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    return heaps_.close(r.word(0));
}

int32_t HeapMP::allocBlock(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    // An unknown handle is an error, whereas a full heap is not, so the two are told apart before
    // allocating.
    if (!heaps_.has(r.word(0)))
        return kEInvalidArg;
    r.word(3) = allocLocked(r.word(0), r.word(1), r.word(2));
    return kSOk;  // no block: the pointer is invalid, the request succeeded
}

int32_t HeapMP::freeBlock(const Request& r) { return free(r.word(0), r.word(1)); }

int32_t HeapMP::sharedMemReqMem(const Request& r)
{
    auto* p = user<HeapMemMPParamsWire>(r.word(0));
    if (!p)
        return kEInvalidArg;
    // Rounds as createMem() does, so the size reported is the size the heap will occupy.
    r.word(2) = alignUp(p->sharedBufSize, kHeapMinAlign);
    return kSOk;
}

int32_t HeapMP::sharedMemReqBuf(const Request& r)
{
    auto* p = user<HeapBufMPParamsWire>(r.word(1));
    if (!p)
        return kEInvalidArg;
    const uint32_t align = p->align ? p->align : kHeapMinAlign;
    // The same stride as in createBuf(): ten blocks of 100 bytes with align 0 use the minimum of
    // 8, so 104 each and 1040 in all.
    r.word(3) = alignUp(p->blockSize, align) * p->numBlocks;
    return kSOk;
}

int32_t HeapMP::getStats(const Request& r)
{
    auto* st = user<MemoryStatsWire>(r.word(1));
    return st ? stats(r.word(0), st) : kEInvalidArg;
}

int32_t HeapMP::getExtendedStats(const Request& r)
{
    auto* st = user<HeapExtendedStatsWire>(r.word(1));
    if (!st)
        return kEInvalidArg;
    // Held until the record is filled in, since h points into the registry and a removal would
    // invalidate it.
    std::lock_guard<std::mutex> g(mu_);
    const Heap* h = heaps_.find(r.word(0));
    if (!h)
        return kEInvalidArg;
    *st = HeapExtendedStatsWire{h->srptr, h->size, static_cast<uint32_t>(h->usedBlocks.size())};
    return kSOk;
}

// Every block of a HeapMemMP is free again.
int32_t HeapMP::restore(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    Heap* h = heaps_.find(r.word(0));
    if (!h)
        return kEInvalidArg;
    h->usedBlocks.clear();
    h->freeBlocks.clear();
    h->freeBlocks[0] = h->size;
    return kSOk;
}

}  // namespace coreipc

namespace coreipc {

void HeapMP::snapshot(std::vector<std::string>* out)
{
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [h, heap] : heaps_.items()) {
        uint64_t freeBytes = 0;
        for (const auto& [off, size] : heap.freeBlocks)
            freeBytes += size;
        // A heap without a name is shown by its handle, as in "#5 region 0 free 65536 used 2",
        // where free counts bytes and used counts blocks.
        const std::string name = heap.name.empty() ? "#" + std::to_string(h) : heap.name;
        out->push_back(name + " region " + std::to_string(heap.regionId) + " free " + std::to_string(freeBytes) +
                       " used " + std::to_string(heap.usedBlocks.size()));
    }
}

}  // namespace coreipc
