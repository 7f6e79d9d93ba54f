/*
 * Keeps this process's table of shared memory regions and converts between addresses and shared
 * pointers made of a region id and an offset. Set-up is reference counted: the first call opens
 * the driver, allocates the table and sends it to the kernel, and the last destroy undoes this.
 * Entry changes go to the kernel first and reach the local table only if accepted. Address lookups
 * then use the local table alone, under one lock. A separate pair of functions maps regions known
 * to the kernel into this process and unmaps them when their counts reach zero.
 */
#include "ipc/SharedRegion.h"

#include "ModuleSetup.h"
#include "ipc/abi_addr.h"
#include "ipc/Drv.h"
#include "ipc/HeapMP.h"
#include "ipc/MultiProc.h"
#include "ipc/Osal.h"

#include <cstring>

namespace {

// regions and bCreatedInKnlSpace point to cfg.numEntries elements each, allocated by
// SharedRegion_setup and freed by SharedRegion_destroy, while regionRefCount has a fixed length.
// Loops that touch all three need both bounds.
struct {
    uint32_t refCount;
    GateMutex_Handle localLock;
    SharedRegion_Region* regions;
    // A shared pointer holds the offset in its low numOffsetBits bits and the region id above
    // them; offsetMask keeps the low part.
    uint32_t numOffsetBits;
    uint32_t offsetMask;
    // Set to 1 for a region mapped by _SharedRegion_setRegions, so that _SharedRegion_clearRegions
    // leaves alone one entered through SharedRegion_setEntry.
    uint32_t* bCreatedInKnlSpace;
    SharedRegion_Config cfg;
    uint32_t regionRefCount[SharedRegion_MAXSHREGIONS];
} gSr{};

// The front end for the requests of one record type (the module's own count is gSr's).
const ipcmod::Module gDrv{"SharedRegion", 8, 0, SharedRegionDrv_open, SharedRegionDrv_close, SharedRegionDrv_ioctl, -7, 0, {},
                          __FILE__, -3, coreipc::kTypeSharedRegion};

const char* const kIoctlFail = "API (through IOCTL) failed on kernel-side!\n";
const char* const kInvalidState = "Module is in invalid state!\n";

// Bits left for the offset once ids 0 to n - 1 have room. Above 1 the result equals the leading
// zeros of n - 1: 4 entries give 30 bits, 5 give 29. One entry is handled apart because
// __builtin_clz(0) is undefined.
uint32_t offsetBits(uint16_t n)
{
    if (n == 0)
        return 32;
    if (n == 1)
        return 31;
    return 32 - (32 - __builtin_clz(static_cast<unsigned>(n - 1)));
}

bool notSetUp(const char* func)
{
    if (gSr.refCount > 0)
        return false;
    IPC_FAILURE(func, -7, kInvalidState);
    return true;
}

// Clears the whole record, reserved size included, then marks it cacheable. The line size comes
// from gSr.cfg, which must be filled in beforehand.
void resetRecord(SharedRegion_Region& r, uint16_t owner)
{
    std::memset(&r, 0, sizeof r);
    r.entry.ownerProcId = owner;
    r.entry.cacheEnable = 1;
    r.entry.cacheLineSize = gSr.cfg.cacheLineSize;
}

int32_t send(uint32_t nr, coreipc::SharedRegionCmd* rec) { return SharedRegionDrv_ioctl(coreipc::srCmd(nr), rec); }

// Holds localLock for a scope and hands the key from enter back to leave, so early returns release
// it too.
struct Lock {
    Lock() : key(GateMutex_enter(gSr.localLock)) {}
    ~Lock() { GateMutex_leave(gSr.localLock, key); }
    IArg key;
};

// Sends setup or destroy with the region table and a configuration.
int32_t sendTable(uint32_t nr, SharedRegion_Config* cfg)
{
    // The size comes from gSr.cfg, not from the cfg argument, so the stored configuration must
    // still match the allocated table when this runs.
    const size_t bytes = sizeof(SharedRegion_Region) * gSr.cfg.numEntries;
    coreipc::LowArg table(gSr.regions, bytes, true, true);
    coreipc::LowArg c(cfg, sizeof *cfg);
    // The record carries both blocks as address words, so neither is sent unless both conversions
    // worked.
    if (!table.ok() || !c.ok())
        return -3;
    coreipc::SharedRegionCmd rec{};
    rec.args[0] = table.addr();
    rec.args[1] = c.addr();
    return send(nr, &rec);
}

}  // namespace

void SharedRegion_getConfig(SharedRegion_Config* config)
{
    // Makes no set-up check, because SharedRegion_setup calls it for defaults and
    // SharedRegion_destroy calls it after the count has dropped to 0.
    IPC_ASSERT((config != NULL));
    if (!config) {
        IPC_FAILURE("SharedRegion_getConfig", -2, "Argument of type (SharedRegion_Config *) passed is null!\n");
        return;
    }
    ipcmod::fetchOnce<coreipc::SharedRegionCmd>(gDrv, "SharedRegion_getConfig", coreipc::kSrGetConfig, 0, config, sizeof *config);
}

int32_t SharedRegion_setup(const SharedRegion_Config* config)
{
    Trace_enter("SharedRegion_setup", "config", config);
    if (gSr.refCount == 0)
        std::memset(gSr.regionRefCount, 0, sizeof gSr.regionRefCount);
    // A repeated set-up ignores its config and returns 1, which is not an error. It still counts,
    // so it needs its own SharedRegion_destroy.
    if (++gSr.refCount > 1) {
        IPC_NOTE1("SharedRegion module has been already setup in this process.\n  RefCount: [%d]\n\n", gSr.refCount);
        return 1;
    }
    int32_t st = SharedRegionDrv_open();
    if (st < 0) {
        IPC_FAILURE("SharedRegion_setup", st, "Failed to open driver handle!\n");
        // The count is 1 on each failure path of this function, so destroy brings it back to 0 and
        // frees whatever has been allocated so far.
        SharedRegion_destroy();
        return st;
    }
    SharedRegion_Config local{};
    if (!config) {
        SharedRegion_getConfig(&local);
        config = &local;
    }
    if (config->numEntries == 0) {
        IPC_FAILURE("SharedRegion_setup", -2, "cfg->numEntries is 0!\n");
        SharedRegion_destroy();
        return -2;
    }
    // Stored before the allocations because their sizes, resetRecord and sendTable all read it.
    gSr.cfg = *config;
    gSr.regions = static_cast<SharedRegion_Region*>(Memory_alloc(nullptr, sizeof(SharedRegion_Region) * gSr.cfg.numEntries, 0, nullptr));
    if (!gSr.regions) {
        IPC_FAILURE("SharedRegion_setup", -3, "Failed to allocate memory for regions!\n");
        SharedRegion_destroy();
        return -3;
    }
    // Zeroed, so no region counts as mapped here until _SharedRegion_setRegions marks it.
    gSr.bCreatedInKnlSpace = static_cast<uint32_t*>(Memory_calloc(nullptr, sizeof(uint32_t) * gSr.cfg.numEntries, 0, nullptr));
    if (!gSr.bCreatedInKnlSpace) {
        IPC_FAILURE("SharedRegion_setup", -3, "Failed to allocate memory forbCreatedInKnlSpace!\n");
        SharedRegion_destroy();
        return -3;
    }
    for (uint16_t i = 0; i < gSr.cfg.numEntries; ++i)
        resetRecord(gSr.regions[i], 0);
    // Region 0 starts out owned by this processor with heap creation on, unlike the others, and it
    // is the one SharedRegion_clearEntry refuses to clear.
    gSr.regions[0].entry.createHeap = 1;
    gSr.regions[0].entry.ownerProcId = MultiProc_self();
    // sendTable takes a writable configuration, so a copy goes out and gSr.cfg keeps its values.
    SharedRegion_Config cfgCopy = gSr.cfg;
    st = sendTable(coreipc::kSrSetup, &cfgCopy);
    if (st < 0) {
        IPC_FAILURE("SharedRegion_setup", -8, kIoctlFail);
        SharedRegion_destroy();
        return -8;
    }
    gSr.numOffsetBits = offsetBits(gSr.cfg.numEntries);
    // With 4 entries there are 30 offset bits and the mask is 0x3FFFFFFF. 32 is split off because
    // shifting a 32-bit value by 32 is undefined.
    gSr.offsetMask = gSr.numOffsetBits == 32 ? 0xFFFFFFFFu : (1u << gSr.numOffsetBits) - 1;
    gSr.localLock = GateMutex_create(nullptr, nullptr);
    if (!gSr.localLock) {
        IPC_FAILURE("SharedRegion_setup", -3, "Failed to create the localLock!\n");
        SharedRegion_destroy();
        return -3;
    }
    return st;
}

// Only the call that takes the count from 1 to 0 tears anything down; earlier ones, and calls with
// no set-up active, return 0. The kernel is told before the local table is freed, as the request
// carries that table.
int32_t SharedRegion_destroy()
{
    if (gSr.refCount == 0)
        return 0;
    if (--gSr.refCount > 0)
        return 0;
    int32_t result = 0;
    // Only a table that set-up filled has mapped regions to give back; a
    // set-up that failed before that has nothing in the kernel either.
    if (gSr.regions && gSr.localLock) {
        SharedRegion_Config defaults{};
        SharedRegion_getConfig(&defaults);
        defaults.numEntries = gSr.cfg.numEntries;  // the table's own size
        const int32_t st = sendTable(coreipc::kSrDestroy, &defaults);
        if (st < 0) {
            IPC_FAILURE("SharedRegion_destroy", -8, kIoctlFail);
            // Restoring the count keeps the module usable and lets the caller try destroy again.
            ++gSr.refCount;  // still set up: nothing was freed
            return -8;
        }
    }
    {
        // A set-up that stopped early may have no lock yet, so entering and leaving depend on it.
        const IArg key = gSr.localLock ? GateMutex_enter(gSr.localLock) : 0;
        if (gSr.bCreatedInKnlSpace)
            Memory_free(nullptr, gSr.bCreatedInKnlSpace, 0);
        if (gSr.regions)
            Memory_free(nullptr, gSr.regions, 0);
        // A null table is what _SharedRegion_setRegions and _SharedRegion_clearRegions take as not
        // set up, and the emptied configuration resets the region count.
        gSr.bCreatedInKnlSpace = nullptr;
        gSr.regions = nullptr;
        gSr.cfg = SharedRegion_Config{};
        gSr.numOffsetBits = 0;
        gSr.offsetMask = 0;
        if (gSr.localLock)
            GateMutex_leave(gSr.localLock, key);
    }
    // Deleted only after the block above has left it; a failed delete gives -1, yet the driver is
    // still closed.
    if (gSr.localLock) {
        const int32_t st = GateMutex_delete(&gSr.localLock);
        IPC_ASSERT_T(st >= 0, "(status >= 0)");
        if (st < 0)
            result = -1;
    }
    SharedRegionDrv_close();
    return result;
}

namespace {
// Common path for requests with at most one argument and no data coming back: -7 without set-up,
// otherwise the driver's status, logged when negative.
int32_t simple(const char* func, uint32_t nr, uint32_t arg0)
{
    if (notSetUp(func))
        return -7;
    coreipc::SharedRegionCmd rec{};
    rec.args[0] = arg0;
    const int32_t st = send(nr, &rec);
    if (st < 0)
        IPC_FAILURE(func, st, kIoctlFail);
    return st;
}
}  // namespace

int32_t SharedRegion_start() { return simple("SharedRegion_start", coreipc::kSrStart, 0); }
int32_t SharedRegion_stop() { return simple("SharedRegion_stop", coreipc::kSrStop, 0); }
int32_t SharedRegion_attach(uint16_t remoteProcId)
{
    IPC_ASSERT((remoteProcId < MultiProc_MAXPROCESSORS));
    return simple("SharedRegion_attach", coreipc::kSrAttach, remoteProcId);
}
int32_t SharedRegion_detach(uint16_t remoteProcId)
{
    IPC_ASSERT((remoteProcId < MultiProc_MAXPROCESSORS));
    return simple("SharedRegion_detach", coreipc::kSrDetach, remoteProcId);
}

// Returns the first valid region that contains the address. A null address gives the invalid id
// without a log entry, as does an address in no region.
uint16_t SharedRegion_getId(const void* addr)
{
    if (notSetUp("SharedRegion_getId"))
        return SharedRegion_INVALIDREGIONID;
    if (!addr)
        return SharedRegion_INVALIDREGIONID;
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    Lock l;
    for (uint16_t id = 0; id < gSr.cfg.numEntries; ++id) {
        const auto& e = gSr.regions[id].entry;
        // Compares the offset with the length instead of forming base + len, which could wrap in
        // 32 bits: base 0xFFFF0000 with len 0x10000 would sum to 0.
        if (e.isValid && a >= e.base && a - e.base < e.len)
            return id;
    }
    return SharedRegion_INVALIDREGIONID;
}

uint16_t SharedRegion_getIdByName(const char* name)
{
    if (notSetUp("SharedRegion_getIdByName"))
        return SharedRegion_INVALIDREGIONID;
    if (!name) {
        IPC_FAILURE("SharedRegion_getIdByName", -2, "Index is outside range of configured numEntries\n");
        return SharedRegion_INVALIDREGIONID;
    }
    Lock l;
    for (uint16_t id = 0; id < gSr.cfg.numEntries; ++id) {
        const auto& e = gSr.regions[id].entry;
        // The table holds the address of the name, not its characters, so the string given to
        // SharedRegion_setEntry must stay alive as long as the entry. Unnamed regions are skipped.
        const char* n = static_cast<const char*>(coreipc::fromU32(e.name));
        if (e.isValid && n && String_cmp(n, name) == 0)
            return id;
    }
    return SharedRegion_INVALIDREGIONID;
}

// The caller names the region; it is not searched for. SharedRegion_getId can supply the id, and
// its invalid result is refused here.
SharedRegion_SRPtr SharedRegion_getSRPtr(const void* addr, uint16_t id)
{
    if (notSetUp("SharedRegion_getSRPtr") || !addr)
        return SharedRegion_INVALIDSRPTR;
    if (id == SharedRegion_INVALIDREGIONID) {
        IPC_FAILURE("SharedRegion_getSRPtr", -2, "Invalid id SharedRegion_INVALIDREGIONID passed!\n");
        return SharedRegion_INVALIDSRPTR;
    }
    if (id >= gSr.cfg.numEntries) {
        IPC_FAILURE("SharedRegion_getSRPtr", -2, "id cannot be larger than numEntries!\n");
        return SharedRegion_INVALIDSRPTR;
    }
    uint32_t a;
    if (!coreipc::toU32(addr, &a)) {
        IPC_FAILURE("SharedRegion_getSRPtr", -2, "Provided addr is not in correct range for the specified id!\n");
        return SharedRegion_INVALIDSRPTR;
    }
    // Without translation a shared pointer is the 32-bit address itself, and the address is not
    // compared with the region's range.
    if (!gSr.cfg.translate)
        return a;
    Lock l;
    const auto& e = gSr.regions[id].entry;
    // With 4 entries, offset 0x1000 in region 2 becomes 0x1000 | (2 << 30) = 0x80001000.
    if (a >= e.base && a - e.base < e.len)
        return (a - e.base) | (gSr.numOffsetBits == 32 ? 0 : uint32_t(id) << gSr.numOffsetBits);
    IPC_FAILURE("SharedRegion_getSRPtr", -2, "Provided addr is not in correct range for the specified id!\n");
    return SharedRegion_INVALIDSRPTR;
}

// Inverse of SharedRegion_getSRPtr; the invalid shared pointer gives null.
void* SharedRegion_getPtr(SharedRegion_SRPtr srptr)
{
    if (notSetUp("SharedRegion_getPtr") || srptr == SharedRegion_INVALIDSRPTR)
        return nullptr;
    if (!gSr.cfg.translate)
        return coreipc::fromU32(srptr);
    Lock l;
    // 0x80001000 with 30 offset bits splits into id 2 and offset 0x1000. The 32-bit case has no id
    // bits and must not be shifted.
    const uint16_t id = gSr.numOffsetBits == 32 ? 0 : static_cast<uint16_t>(srptr >> gSr.numOffsetBits);
    if (id >= gSr.cfg.numEntries) {
        IPC_FAILURE("SharedRegion_getPtr", -2, "Id cannot be larger than numEntries!\n");
        return nullptr;
    }
    return coreipc::fromU32(gSr.regions[id].entry.base + (srptr & gSr.offsetMask));
}

SharedRegion_SRPtr SharedRegion_invalidSRPtr() { return SharedRegion_INVALIDSRPTR; }
// Reads the stored configuration without a set-up check, so after destroy it reports the emptied
// configuration instead of logging a failure.
uint16_t SharedRegion_getNumRegions() { return gSr.cfg.numEntries; }
uint16_t SharedRegion_translateEnabled() { return gSr.cfg.translate; }

uint32_t SharedRegion_getNumOffsetBits()
{
    if (notSetUp("SharedRegion_getNumOffsetBits"))
        return 0;
    return offsetBits(gSr.cfg.numEntries);
}

uint16_t SharedRegion_isCacheEnabled(uint16_t id)
{
    if (notSetUp("SharedRegion_isCacheEnabled"))
        return 0;
    if (id >= gSr.cfg.numEntries) {
        IPC_FAILURE("SharedRegion_isCacheEnabled", -2, "Id cannot be larger than numEntries!\n");
        return 0;
    }
    return gSr.regions[id].entry.cacheEnable;
}

// Falls back to 4 on failure rather than 0; SharedRegion_reserveMemory uses the same value as its
// smallest alignment.
uint32_t SharedRegion_getCacheLineSize(uint16_t id)
{
    if (notSetUp("SharedRegion_getCacheLineSize"))
        return 4;
    if (id >= gSr.cfg.numEntries) {
        IPC_FAILURE("SharedRegion_getCacheLineSize", -2, "Id cannot be larger than numEntries!\n");
        return 4;
    }
    return gSr.regions[id].entry.cacheLineSize;
}

// Converts the stored 32-bit words back to pointers. The base returned is the one valid in this
// process, not the physical address sent to the kernel. On failure the caller's entry is left
// unchanged.
int32_t SharedRegion_getEntry(uint16_t id, SharedRegion_Entry* entry)
{
    if (notSetUp("SharedRegion_getEntry"))
        return -7;
    if (!entry) {
        IPC_FAILURE("SharedRegion_getEntry", -2, "Table entry cannot be NULL!\n");
        return -2;
    }
    if (id >= gSr.cfg.numEntries) {
        IPC_FAILURE("SharedRegion_getEntry", -2, "Id cannot be larger than numEntries!\n");
        return -2;
    }
    const auto& e = gSr.regions[id].entry;
    *entry = SharedRegion_Entry{coreipc::fromU32(e.base), e.len, e.ownerProcId, e.isValid, e.cacheEnable, e.cacheLineSize,
                                e.createHeap, static_cast<const char*>(coreipc::fromU32(e.name))};
    return 0;
}

// Copies the raw record, with base and name still as 32-bit words. Failure is only logged and
// leaves the output untouched, so callers should initialise it.
void SharedRegion_getRegionInfo(uint16_t index, SharedRegion_Region* region)
{
    if (notSetUp("SharedRegion_getRegionInfo"))
        return;
    if (!region) {
        IPC_FAILURE("SharedRegion_getRegionInfo", -2, "Invalid NULL region provided!\n");
        return;
    }
    if (index >= gSr.cfg.numEntries) {
        IPC_FAILURE("SharedRegion_getRegionInfo", -2, "Id cannot be larger than numEntries!\n");
        return;
    }
    *region = gSr.regions[index];
}

// The kernel is asked first and the local entry is replaced only when it accepts, so a refused
// change leaves the table as it was. The region's reserved size is not touched.
int32_t SharedRegion_setEntry(uint16_t id, const SharedRegion_Entry* entry)
{
    if (notSetUp("SharedRegion_setEntry"))
        return -7;
    if (!entry) {
        IPC_FAILURE("SharedRegion_setEntry", -2, "Table entry cannot be NULL!\n");
        return -2;
    }
    if (id >= gSr.cfg.numEntries) {
        IPC_FAILURE("SharedRegion_setEntry", -2, "index is invalid\n");
        return -2;
    }
    coreipc::SharedRegionEntryWire w{};
    uint32_t base = 0, name = 0;
    if (!coreipc::toU32(entry->base, &base) || !coreipc::toU32(entry->name, &name)) {
        IPC_FAILURE("SharedRegion_setEntry", -2, "index is invalid\n");
        return -2;
    }
    // The kernel gets the physical base; the local copy takes the virtual one further down,
    // because lookups here compare this process's addresses.
    w.base = static_cast<uint32_t>(Memory_translate(entry->base, Memory_XltFlags_Virt2Phys));
    w.len = entry->len;
    w.ownerProcId = entry->ownerProcId;
    w.isValid = entry->isValid;
    w.cacheEnable = entry->cacheEnable;
    w.cacheLineSize = entry->cacheLineSize;
    w.createHeap = entry->createHeap;
    w.name = name;
    coreipc::SharedRegionCmd rec{};
    rec.args[0] = id;
    std::memcpy(&rec.args[1], &w, sizeof w);
    const int32_t st = send(coreipc::kSrSetEntry, &rec);
    if (st < 0)
        return st;
    Lock l;
    w.base = base;
    gSr.regions[id].entry = w;
    return st;
}

// Kernel first, then the local record, as in SharedRegion_setEntry. Unlike that function it resets
// the whole record, so the reserved size returns to 0 and the owner becomes 0xFFFF.
int32_t SharedRegion_clearEntry(uint16_t id)
{
    if (notSetUp("SharedRegion_clearEntry"))
        return -7;
    if (id == 0) {
        IPC_FAILURE("SharedRegion_clearEntry", -2, "Clearing Shared Region 0 is not permitted\n");
        return -2;
    }
    if (id >= gSr.cfg.numEntries) {
        IPC_FAILURE("SharedRegion_clearEntry", -2, "index is outside range of configured numEntries\n");
        return -2;
    }
    const int32_t st = simple("SharedRegion_clearEntry", coreipc::kSrClearEntry, id);
    if (st < 0)
        return st;
    Lock l;
    resetRecord(gSr.regions[id], 0xFFFF);
    return st;
}

// Gives callers a starting entry for SharedRegion_setEntry: not valid, no owner (0xFFFF),
// cacheable, no heap. The line size is the configured one, so call it after set-up.
void SharedRegion_entryInit(SharedRegion_Entry* entry)
{
    if (!entry) {
        IPC_FAILURE("SharedRegion_entryInit", -2, "Invalid NULL entry provided!\n");
        return;
    }
    *entry = SharedRegion_Entry{nullptr, 0, 0xFFFF, 0, 1, gSr.cfg.cacheLineSize, 0, nullptr};
}

IHeap_Handle SharedRegion_getHeap(uint16_t id)
{
    if (notSetUp("SharedRegion_getHeap"))
        return nullptr;
    if (id >= gSr.cfg.numEntries) {
        IPC_FAILURE("SharedRegion_getHeap", -2, "index is outside range of configured numEntries\n");
        return nullptr;
    }
    coreipc::SharedRegionCmd rec{};
    rec.args[0] = id;
    const int32_t st = send(coreipc::kSrGetHeap, &rec);
    if (st < 0) {
        IPC_FAILURE("SharedRegion_getHeap", st, kIoctlFail);
        return nullptr;
    }
    // The driver writes its answer into args[1] of the same record, and that value is turned into
    // a handle usable in this process.
    return HeapMemMP_getUsrHandle(rec.args[1]);
}

// Hands out memory from the start of a region upwards by advancing reservedSize; there is no call
// to return a single block.
void* SharedRegion_reserveMemory(uint16_t id, uint32_t size)
{
    if (notSetUp("SharedRegion_reserveMemory"))
        return nullptr;
    if (id >= gSr.cfg.numEntries) {
        IPC_FAILURE("SharedRegion_reserveMemory", -2, "Id cannot be larger than numEntries!\n");
        return nullptr;
    }
    SharedRegion_Region& r = gSr.regions[id];
    if (!r.entry.isValid) {
        IPC_FAILURE("SharedRegion_reserveMemory", -2, "Specified region ID is not valid!\n");
        return nullptr;
    }
    const uint32_t align = r.entry.cacheLineSize > 4 ? r.entry.cacheLineSize : 4;
    // Rounds the request up to whole cache lines, so blocks do not share one: 100 bytes with
    // 128-byte lines take 128. The 64-bit sum lets a huge size fail the length test instead of
    // wrapping.
    const uint64_t newSize = uint64_t(r.reservedSize) + (uint64_t(size) + align - 1) / align * align;
    if (newSize > r.entry.len) {
        IPC_FAILURE("SharedRegion_reserveMemory", -2, "Too large size is requested to be reserved!\n");
        return nullptr;
    }
    // The block starts at the old reservedSize, so this must come before the update.
    void* block = coreipc::fromU32(r.entry.base + r.reservedSize);
    r.reservedSize = static_cast<uint32_t>(newSize);
    coreipc::SharedRegionCmd rec{};
    rec.args[0] = id;
    // The kernel receives the size as requested, not the rounded one.
    rec.args[1] = size;
    const int32_t st = send(coreipc::kSrReserveMemory, &rec);
    if (st < 0)
        IPC_FAILURE("SharedRegion_reserveMemory", st, kIoctlFail);
    return block;
}

void SharedRegion_clearReservedMemory() { simple("SharedRegion_clearReservedMemory", coreipc::kSrClearReservedMemory, 0); }

// Returns -1 if the range meets a valid region, 0 if it is free. Ranges that only touch are
// allowed: against a region at 0x1000 of length 0x1000, base 0x800 passes with len 0x800 and fails
// with len 0x900.
int32_t SharedRegion_checkOverlap(const void* base, uint32_t len)
{
    if (notSetUp("SharedRegion_checkOverlap"))
        return -7;
    // Kept in 64 bits so that neither end of the comparison wraps.
    const uint64_t b = reinterpret_cast<uintptr_t>(base);
    Lock l;
    for (uint16_t id = 0; id < gSr.cfg.numEntries; ++id) {
        const auto& e = gSr.regions[id].entry;
        if (!e.isValid)
            continue;
        if (b < e.base) {
            if (e.base < b + len) {
                IPC_FAILURE("SharedRegion_checkOverlap", -1, "Specified region spans across multiple regions!\n");
                return -1;
            }
        } else if (b < uint64_t(e.base) + e.len) {
            IPC_FAILURE("SharedRegion_checkOverlap", -1, "Specified region falls within another region!\n");
            return -1;
        }
    }
    return 0;
}

// Fetches the kernel's table into a temporary one and maps each region that is valid there but not
// yet here. Regions already valid locally keep their entries and mappings.
int32_t _SharedRegion_setRegions()
{
    const uint16_t n = gSr.cfg.numEntries;
    if (!gSr.regions)
        return 0;  // not set up: no table to fill
    auto* tmp = static_cast<SharedRegion_Region*>(Memory_alloc(nullptr, sizeof(SharedRegion_Region) * n, 0, nullptr));
    if (!tmp) {
        IPC_FAILURE("_SharedRegion_setRegions", -3, "Failed to allocate memory for regions!\n");
        return -3;
    }
    int32_t st;
    {
        coreipc::LowArg table(tmp, sizeof(SharedRegion_Region) * n, false, true);
        coreipc::SharedRegionCmd rec{};
        rec.args[0] = table.addr();
        st = table.ok() ? send(coreipc::kSrGetRegionInfo, &rec) : -3;
    }
    if (st < 0) {
        IPC_FAILURE("_SharedRegion_setRegions", st, kIoctlFail);
        Memory_free(nullptr, tmp, 0);
        return st;
    }
    // The second bound protects regionRefCount, which has a fixed length whatever numEntries is.
    for (uint16_t id = 0; id < n && id < SharedRegion_MAXSHREGIONS; ++id) {
        // Rises on each call, mapped or not, so each call needs a matching
        // _SharedRegion_clearRegions: after two calls here, the first clear leaves the mapping and
        // the second removes it.
        ++gSr.regionRefCount[id];
        if (tmp[id].entry.isValid && !gSr.regions[id].entry.isValid) {
            Memory_MapInfo mi{tmp[id].entry.base, tmp[id].entry.len, nullptr, tmp[id].entry.cacheEnable};
            st = MemoryOS_map(&mi);
            uint32_t mapped = 0;
            if (st < 0 || !coreipc::toU32(mi.dst, &mapped)) {
                if (st >= 0)
                    st = MemoryOS_E_MAP;
                IPC_FAILURE("_SharedRegion_setRegions", st, "Memory_map failed!\n");
                break;
            }
            // The whole kernel record is copied, reserved size included, and then its base is
            // replaced by the address just mapped in this process.
            gSr.regions[id] = tmp[id];
            gSr.regions[id].entry.base = mapped;
            gSr.bCreatedInKnlSpace[id] = 1;
            gSr.regions[id].entry.isValid = 1;
        }
    }
    Memory_free(nullptr, tmp, 0);
    return st;
}

int32_t _SharedRegion_clearRegions()
{
    if (!gSr.regions)
        return 0;
    for (uint16_t id = 0; id < gSr.cfg.numEntries && id < SharedRegion_MAXSHREGIONS; ++id) {
        // The test keeps an unmatched call from wrapping the unsigned count below 0.
        if (gSr.regionRefCount[id])
            --gSr.regionRefCount[id];
        auto& r = gSr.regions[id];
        // Unmaps only what _SharedRegion_setRegions mapped, and only when the last user has gone.
        if (r.entry.isValid && gSr.bCreatedInKnlSpace[id] == 1 && gSr.regionRefCount[id] == 0) {
            gSr.bCreatedInKnlSpace[id] = 0;
            r.entry.isValid = 0;
            Memory_UnmapInfo ui{coreipc::fromU32(r.entry.base), r.entry.len, r.entry.cacheEnable};
            if (MemoryOS_unmap(&ui) < 0) {
                IPC_FAILURE("_SharedRegion_clearRegions", -1, "Memory_unmap failed!\n");
                return -1;
            }
            // Cleared after the unmap, which still needs the base.
            r.entry.base = 0;
        }
    }
    return 0;
}
