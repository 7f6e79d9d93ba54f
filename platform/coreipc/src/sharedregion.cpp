// The SharedRegion node and the translation of shared-region pointers.
#include "sharedregion.h"

#include "state.h"

#include <algorithm>

namespace coreipc {

// Keeps the table of regions laid over the chip's memory and turns physical addresses into 32-bit
// shared-region pointers and back. A pointer holds the region id in its top bits and the offset
// below them; the constructor fixes that split from the number of entries, so it is read without a
// lock afterwards, while mu_ guards the entries. Requests about heaps, clearing and reserving go
// out to HeapMP first, which takes its own lock and comes back through heapSpan, setHeap, clear
// and reserve. mu_ is the innermost lock and not recursive, so HeapMP must not be called with it
// held.
SharedRegion::SharedRegion(KernelState& k, const KernelOptions& opt)
    : k_(k), cacheLineSize_(opt.cacheLineSize), numEntries_(opt.numRegionEntries)
{
    const uint16_t n = numEntries_;
    // The top bits must hold the ids 0 to n - 1: for 4 entries clz(3) is 30, which leaves 30
    // offset bits and 2 id bits; for 5, clz(4) is 29, which leaves 29 and 3. One entry is set
    // apart because __builtin_clz(0) is undefined.
    numOffsetBits_ = n == 0 ? 32 : n == 1 ? 31 : 32 - (32 - __builtin_clz(static_cast<unsigned>(n - 1)));
    regions_.resize(n);
    for (auto& r : regions_)
        resetLocked(r);
    for (size_t i = 0; i < opt.regions.size() && i < n; ++i) {
        const RegionConfig& c = opt.regions[i];
        auto& e = regions_[i].entry;
        e.base = c.phys;
        e.len = c.len;
        e.ownerProcId = c.ownerProcId;
        e.isValid = 1;
        e.cacheEnable = c.cacheEnable;
        e.cacheLineSize = c.cacheLineSize;
        e.createHeap = c.createHeap;
        // The entry's name field takes a 32-bit address, so the text lives in low memory. names_
        // owns it until the destructor, even after clear has reset the entry. Without memory for
        // the text the region stays valid, with name 0.
        char* name = static_cast<char*>(lowAlloc(c.name.size() + 1));
        if (name) {
            std::memcpy(name, c.name.c_str(), c.name.size() + 1);
            names_.push_back(name);
            toU32(name, &e.name);
        }
    }
}

SharedRegion::~SharedRegion()
{
    for (char* n : names_)
        lowFree(n);
}

// The caller holds mu_, except in the constructor, where no other thread can see the table yet.
void SharedRegion::resetLocked(SharedRegionRegion& r) const
{
    std::memset(&r, 0, sizeof r);
    r.entry.ownerProcId = kInvalidProcId;
    r.entry.cacheEnable = 1;
    r.entry.cacheLineSize = cacheLineSize_;
}

const CommandTable<SharedRegion>& SharedRegion::commands()
{
    static const CommandTable<SharedRegion> table = {
        {srCmd(kSrGetConfig), &SharedRegion::getConfig},
        {srCmd(kSrSetup), &SharedRegion::setup},
        {srCmd(kSrGetRegionInfo), &SharedRegion::getRegionInfo},
        {srCmd(kSrDestroy), &SharedRegion::accept},
        {srCmd(kSrStart), &SharedRegion::accept},
        {srCmd(kSrStop), &SharedRegion::accept},
        {srCmd(kSrAttach), &SharedRegion::accept},
        {srCmd(kSrDetach), &SharedRegion::accept},
        {srCmd(kSrGetHeap), &SharedRegion::getHeap},
        {srCmd(kSrClearEntry), &SharedRegion::clearEntry},
        {srCmd(kSrSetEntry), &SharedRegion::setEntry},
        {srCmd(kSrReserveMemory), &SharedRegion::reserveMemory},
        {srCmd(kSrClearReservedMemory), &SharedRegion::accept},
    };
    return table;
}

// ---- translation -----------------------------------------------------------------
bool SharedRegion::physOfLocked(uint32_t srptr, uint32_t* phys) const
{
    if (srptr == kInvalidSRPtr)
        return false;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. With 4 entries
    // 0x40000010 gives id 1 and offset 0x10.
    const uint32_t id = numOffsetBits_ == 32 ? 0 : srptr >> numOffsetBits_;
    const uint32_t off = numOffsetBits_ == 32 ? srptr : srptr & ((1u << numOffsetBits_) - 1);
    // The id needs its own check: 3 entries take 2 id bits, so a pointer can spell id 3, which has
    // no entry.
    if (id >= regions_.size() || !regions_[id].entry.isValid || off >= regions_[id].entry.len)
        return false;
    *phys = regions_[id].entry.base + off;
    return true;
}

bool SharedRegion::physOf(uint32_t srptr, uint32_t* phys) const
{
    std::lock_guard<std::mutex> g(mu_);
    return physOfLocked(srptr, phys);
}

// The first valid region that holds phys wins, in id order. The end is summed in 64 bits because a
// region that ends at 4 GiB would wrap to 0 in 32.
uint32_t SharedRegion::srptrOf(uint32_t phys) const
{
    std::lock_guard<std::mutex> g(mu_);
    for (size_t id = 0; id < regions_.size(); ++id) {
        const auto& e = regions_[id].entry;
        if (e.isValid && phys >= e.base && uint64_t(phys) < uint64_t(e.base) + e.len)
            return (phys - e.base) | (numOffsetBits_ == 32 ? 0 : uint32_t(id) << numOffsetBits_);
    }
    return kInvalidSRPtr;
}

// Gives 0 for the invalid pointer as well as for region 0, so a caller that must tell them apart
// checks the pointer first. The id is not compared with the table's size here.
uint16_t SharedRegion::regionOf(uint32_t srptr) const
{
    return static_cast<uint16_t>(numOffsetBits_ == 32 || srptr == kInvalidSRPtr ? 0 : srptr >> numOffsetBits_);
}

// An unset region answers too, with the default line size from resetLocked; the floor of 4 covers
// entries that were set with a smaller one.
uint32_t SharedRegion::alignOf(uint32_t srptr) const
{
    const uint32_t id = numOffsetBits_ == 32 ? 0 : srptr >> numOffsetBits_;
    std::lock_guard<std::mutex> g(mu_);
    if (id >= regions_.size())
        return 4;
    return std::max<uint32_t>(4, regions_[id].entry.cacheLineSize);
}

void* SharedRegion::at(uint32_t srptr, uint32_t len) const
{
    uint32_t phys;
    return physOf(srptr, &phys) ? k_.memory.at(phys, len) : nullptr;
}

// ---- the region heaps' part --------------------------------------------------------
uint32_t SharedRegion::heapOf(uint16_t id) const
{
    std::lock_guard<std::mutex> g(mu_);
    return id < regions_.size() ? regions_[id].heap : 0;
}

bool SharedRegion::isRegionHeap(uint32_t heap) const
{
    std::lock_guard<std::mutex> g(mu_);
    return std::any_of(regions_.begin(), regions_.end(), [&](const SharedRegionRegion& r) { return r.heap == heap; });
}

// Reserved memory lies at the start of the region and the heap gets the rest: 0x100 reserved of
// 0x1000 leaves 0xF00 bytes from base + 0x100. The outputs are untouched when the answer is false.
bool SharedRegion::heapSpan(uint16_t id, uint32_t* phys, uint32_t* size) const
{
    std::lock_guard<std::mutex> g(mu_);
    if (id >= regions_.size())
        return false;
    const SharedRegionRegion& r = regions_[id];
    if (!r.entry.isValid || !r.entry.createHeap || r.reservedSize >= r.entry.len)
        return false;
    *phys = r.entry.base + r.reservedSize;
    *size = r.entry.len - r.reservedSize;
    return true;
}

void SharedRegion::setHeap(uint16_t id, uint32_t heap)
{
    std::lock_guard<std::mutex> g(mu_);
    if (id < regions_.size())
        regions_[id].heap = heap;
}

// The result is 64 bits wide so that -1 stays apart from every 32-bit heap handle. The handle is
// read before the reset wipes it, as the caller still needs it.
int64_t SharedRegion::clear(uint16_t id)
{
    std::lock_guard<std::mutex> g(mu_);
    if (id == 0 || id >= regions_.size())
        return -1;
    const uint32_t heap = regions_[id].heap;
    resetLocked(regions_[id]);
    return heap;
}

int32_t SharedRegion::reserve(uint16_t id, uint32_t size)
{
    std::lock_guard<std::mutex> g(mu_);
    if (id >= regions_.size() || !regions_[id].entry.isValid)
        return kEInvalidArg;
    auto& r = regions_[id];
    if (r.heap)
        return kEInvalidState;  // the heap already owns the region
    const uint32_t align = std::max<uint32_t>(4, r.entry.cacheLineSize);
    // Sizes round up to the region's line: with 128-byte lines and 256 reserved, a request for 100
    // moves the mark to 384. The 64-bit sum keeps a large request from wrapping past the length
    // check.
    const uint64_t next = uint64_t(r.reservedSize) + alignUp(size, align);
    if (next > r.entry.len)
        return kEInvalidArg;
    r.reservedSize = static_cast<uint32_t>(next);
    return kSOk;
}

// ---- handlers ----------------------------------------------------------------------
int32_t SharedRegion::getConfig(const Request& r)
{
    return putRecord(r.as<SharedRegionCmd>().args[0], SharedRegionConfigWire{cacheLineSize_, numEntries_, 1});
}

// Set-up and region information copy the table to the caller's array of numEntries records.
int32_t SharedRegion::setup(const Request& r)
{
    auto* cfg = user<SharedRegionConfigWire>(r.as<SharedRegionCmd>().args[1]);
    // The configuration is optional; without it the caller's array is taken to have numEntries_
    // records.
    if (cfg && cfg->numEntries != numEntries_)
        return kEInvalidArg;  // the table the caller allocated has another size
    return getRegionInfo(r);
}

int32_t SharedRegion::getRegionInfo(const Request& r)
{
    auto* table = user<SharedRegionRegion>(r.as<SharedRegionCmd>().args[0]);
    if (!table)
        return kEInvalidArg;
    // Held over the whole copy, so the caller sees one state of the table and not a mix of two.
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < regions_.size(); ++i)
        table[i] = regions_[i];
    return kSOk;
}

int32_t SharedRegion::getHeap(const Request& r)
{
    auto& c = r.as<SharedRegionCmd>();
    const uint32_t h = k_.heaps.regionHeap(static_cast<uint16_t>(c.args[0] & 0xFFFF));
    c.args[1] = h;
    return h ? kSOk : kEFail;
}

int32_t SharedRegion::clearEntry(const Request& r)
{
    return k_.heaps.clearRegion(static_cast<uint16_t>(r.as<SharedRegionCmd>().args[0] & 0xFFFF));
}

// An entry is set once (until cleared), inside the chip's memory.
int32_t SharedRegion::setEntry(const Request& r)
{
    auto& c = r.as<SharedRegionCmd>();
    const uint16_t id = static_cast<uint16_t>(c.args[0] & 0xFFFF);
    SharedRegionEntryWire e;
    // The entry is spread over the argument words from args[1] on. The checks and the store below
    // both use this copy.
    std::memcpy(&e, &c.args[1], sizeof e);
    std::lock_guard<std::mutex> g(mu_);
    if (id >= regions_.size() || regions_[id].entry.isValid)
        return kEInvalidArg;
    // An entry marked invalid is stored without the range check, and its slot can still be set
    // again.
    if (e.isValid && (e.base < k_.memory.base() || uint64_t(e.base) + e.len > k_.memory.end()))
        return kEInvalidArg;  // outside the chip's memory
    regions_[id].entry = e;
    regions_[id].entry.name = 0;  // the caller's text is not kept
    regions_[id].reservedSize = 0;
    regions_[id].heap = 0;
    return kSOk;
}

int32_t SharedRegion::reserveMemory(const Request& r)
{
    auto& c = r.as<SharedRegionCmd>();
    return k_.heaps.reserveRegion(static_cast<uint16_t>(c.args[0] & 0xFFFF), c.args[1]);
}

}  // namespace coreipc
