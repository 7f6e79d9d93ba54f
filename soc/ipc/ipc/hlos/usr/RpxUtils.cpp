// RPX address work: the shared-region translation table, cache maintenance of
// call buffers, and the marshalling of buffers between this process's
// addresses and the physical addresses a remote core sees.
#include "ipc/Rpx.h"

#include "ipc/ProcMgr.h"
#include "ipc/SharedRegion.h"
#include "ipc/abi_addr.h"

#include <cstring>

using namespace rpx;

// Indexed by region id. A slot's other fields mean something only while isValid is set, and both
// range searches test that flag first.
Utils_SharedRegionEntry Utils_sharedRegion[Utils_MAX_SHAREDREGIONS];

namespace {

// Linear search for the first valid region whose half-open range holds the address; null when
// there is none. The end is summed in 64 bits, so a region reaching the top of the 32-bit space
// does not wrap to 0. With base 0x80000000 and len 0x1000, 0x80000FFF matches and 0x80001000 does
// not.
const Utils_SharedRegionEntry* regionOfVirt(uint32_t virtAddr)
{
    for (const auto& e : Utils_sharedRegion) {
        const uint64_t base = reinterpret_cast<uintptr_t>(e.base);
        if (e.isValid && virtAddr >= base && virtAddr < base + e.len)
            return &e;
    }
    return nullptr;
}

// Reads the region entries into the table; valid flags set when markValid.
int32_t readRegions(bool markValid)
{
    // Old flags go down first, so if a later entry cannot be read, only regions already read in
    // this pass can match.
    for (auto& e : Utils_sharedRegion)
        e.isValid = 0;
    // The count is 0 while SharedRegion has no table configured; the loop is then skipped and the
    // result is kOk with an empty table.
    const uint16_t n = SharedRegion_getNumRegions();
    for (uint16_t id = 0; id < n && id < Utils_MAX_SHAREDREGIONS; ++id) {
        SharedRegion_Entry entry{};
        if (SharedRegion_getEntry(id, &entry) < 0) {
            Osal_printf("    Error: could not find shared region entry");
            return kESharedMemNotInit;
        }
        // The clearing pass still fetches each entry but stores nothing, so it can return
        // kESharedMemNotInit although the flags are already down.
        if (!markValid)
            continue;
        Utils_SharedRegionEntry& e = Utils_sharedRegion[id];
        e.base = entry.base;
        e.len = entry.len;
        e.cacheEnable = static_cast<uint8_t>(entry.cacheEnable);
        // A region with no base in this process gets physical base 0 and is not passed to
        // Memory_translate.
        e.physBase = entry.base ? static_cast<uint32_t>(Memory_translate(entry.base, Memory_XltFlags_Virt2Phys)) : 0;
        e.isValid = 1;
    }
    return kOk;
}

// One buffer of a call: where its address word is, and what it becomes.
struct Translation {
    uint32_t* word;
    uint32_t value;
    uint32_t* accessMask;  // cleared when not null
};
// Two descriptors of at most kMaxBufs buffers each, so the array in marshalDescs cannot overflow.
constexpr uint32_t kMaxTranslations = 2 * kMaxBufs;

// Visits the non-null buffers of a descriptor as the remote side counts them.
template <class F>
int32_t forEachBuf(BufDescs* d, F&& f)
{
    // numBufs counts filled slots, not positions: with numBufs 2 and buffers in slots 0 and 3, the
    // walk passes over 1 and 2 and still reaches 3. f receives the slot number, because the cache
    // modes are keyed on it.
    uint32_t seen = 0;
    for (uint32_t i = 0; i < kMaxBufs && seen < d->numBufs; ++i) {
        if (!d->descs[i].buf)
            continue;
        ++seen;
        const int32_t st = f(i, d->descs[i]);
        if (st != kOk)
            return st;
    }
    return kOk;
}

// Translations are all worked out before any address is replaced, so a call
// that fails leaves its descriptors as the caller wrote them.
void apply(const Translation* t, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        *t[i].word = t[i].value;
        if (t[i].accessMask)
            *t[i].accessMask = 0;
    }
}

// Each buffer is first translated into t, and apply then writes the words back. An early return
// leaves the address words alone, but cache operations already done on earlier buffers stay done.
// Either descriptor may be null; a null client is refused because its attributes hold the cache
// modes.
int32_t marshalDescs(Rpx_ClientHandle client, void* in, void* out, bool toPhys)
{
    if (!client)
        return kEInvalidArg;
    Translation t[kMaxTranslations];
    uint32_t n = 0;
    BufDescs* descs[2] = {static_cast<BufDescs*>(in), static_cast<BufDescs*>(out)};
    const uint32_t modes[2] = {client->attrs.inBufCacheModes, client->attrs.outBufCacheModes};
    for (int k = 0; k < 2; ++k) {
        if (!descs[k])
            continue;
        const int32_t st = forEachBuf(descs[k], [&](uint32_t i, BufDesc& b) -> int32_t {
            uint32_t value = 0;
            if (toPhys) {
                // Two bits per slot, lowest slot first: with modes 0x24, slot 1 gives (0x24 >> 2)
                // & 3 = 1 and slot 2 gives (0x24 >> 4) & 3 = 2.
                const uint32_t mode = (modes[k] >> (2 * i)) & 3u;
                if (mode != kCacheModeNone) {
                    // Has to run while b.buf is still this process's address, since the region
                    // lookup and the cache call both take a virtual one.
                    const int32_t cst = Utils_cacheOp(b.buf, b.bufSize, mode);
                    if (cst != kOk)
                        return cst;
                }
                const int32_t xst = Utils_virtToPhys(b.buf, &value);
                if (xst != kOk)
                    return xst;
            } else {
                const int32_t xst = Utils_physToVirt(b.buf, &value);
                if (xst != kOk)
                    return xst;
            }
            // Access masks are cleared only in the input descriptor and only on the way to
            // physical; unmarshalling leaves them alone.
            t[n++] = Translation{&b.buf, value, toPhys && k == 0 ? &b.accessMask : nullptr};
            return kOk;
        });
        if (st != kOk)
            return st;
    }
    apply(t, n);
    return kOk;
}

// The same two-step scheme for calls with at most one buffer each way. A null descriptor or a zero
// buf is skipped, so a call without buffers returns kOk.
int32_t marshalSingles(Rpx_ClientHandle client, void* in, void* out, bool toPhys)
{
    if (!client)
        return kEInvalidArg;
    Translation t[2];
    uint32_t n = 0;
    Rpx_SingleBuf* bufs[2] = {static_cast<Rpx_SingleBuf*>(in), static_cast<Rpx_SingleBuf*>(out)};
    // Only the lowest two bits apply, the position that slot 0 has in a descriptor.
    const uint32_t modes[2] = {client->attrs.inBufCacheModes & 3u, client->attrs.outBufCacheModes & 3u};
    for (int k = 0; k < 2; ++k) {
        if (!bufs[k] || !bufs[k]->buf)
            continue;
        uint32_t value = 0;
        int32_t st = kOk;
        if (toPhys) {
            if (modes[k] != kCacheModeNone)
                st = Utils_cacheOp(bufs[k]->buf, bufs[k]->bufSize, modes[k]);
            if (st == kOk)
                st = Utils_virtToPhys(bufs[k]->buf, &value);
        } else {
            st = Utils_physToVirt(bufs[k]->buf, &value);
        }
        if (st != kOk)
            return st;
        t[n++] = Translation{&bufs[k]->buf, value, nullptr};
    }
    apply(t, n);
    return kOk;
}

}  // namespace

// ---- shared-region table -------------------------------------------------------------------------------
int32_t Utils_initSharedRegionTable() { return readRegions(true); }
int32_t Utils_clearSharedRegionTable() { return readRegions(false); }

// Adds the offset within the region to its physical base: with base 0x80000000 and physBase
// 0x9D000000, 0x80001234 becomes 0x9D001234. The output is written only on success.
int32_t Utils_virtToPhys(uint32_t virtAddr, uint32_t* physAddr)
{
    const Utils_SharedRegionEntry* e = regionOfVirt(virtAddr);
    if (!e)
        return kEInvalidSharedMem;
    *physAddr = static_cast<uint32_t>(virtAddr - reinterpret_cast<uintptr_t>(e->base)) + e->physBase;
    return kOk;
}

// Reverse of Utils_virtToPhys, searching the physical ranges. A match whose base does not convert
// to a 32-bit word fails the call, since the result must fit one.
int32_t Utils_physToVirt(uint32_t physAddr, uint32_t* virtAddr)
{
    for (const auto& e : Utils_sharedRegion) {
        if (e.isValid && physAddr >= e.physBase && uint64_t(physAddr) < uint64_t(e.physBase) + e.len) {
            uint32_t base = 0;
            if (!coreipc::toU32(e.base, &base))
                return kEInvalidSharedMem;
            *virtAddr = physAddr - e.physBase + base;
            return kOk;
        }
    }
    return kEInvalidSharedMem;
}

int32_t Utils_getCacheFlag(uint32_t virtAddr, uint8_t* cacheEnable)
{
    const Utils_SharedRegionEntry* e = regionOfVirt(virtAddr);
    if (!e)
        return kEInvalidSharedMem;
    *cacheEnable = e->cacheEnable;
    return kOk;
}

// The region's own flag decides whether any work is done: in an uncached region the call succeeds
// at once, while an address outside the table is an error. kCacheModeInv drops cached data without
// writing it back, so it suits only buffers whose cached contents may be lost; other modes write
// back first.
int32_t Utils_cacheOp(uint32_t virtAddr, uint32_t size, uint32_t mode)
{
    if (mode == kCacheModeNone)
        return kOk;
    const Utils_SharedRegionEntry* e = regionOfVirt(virtAddr);
    if (!e)
        return kEInvalidSharedMem;
    if (e->cacheEnable) {
        if (mode == kCacheModeInv)
            Cache_inv(coreipc::fromU32(virtAddr), size, Cache_Type_ALL, true);
        else
            Cache_wbInv(coreipc::fromU32(virtAddr), size, Cache_Type_ALL, true);
    }
    return kOk;
}

// ---- mappings through the DSP's processor-manager handle -------------------------------------------------
uint32_t Utils_mapPhysToUsr(uint32_t physAddr, uint32_t size)
{
    uint32_t user = 0;
    // An existing mapping is reused. A translation that succeeds but yields 0 counts as no
    // mapping.
    if (ProcMgr_translateAddr(procMgrHandle, &user, ProcMgr_AddrType_MasterUsrVirt, physAddr,
                              ProcMgr_AddrType_MasterPhys) >= 0 && user)
        return user;
    ProcMgr_AddrInfo info{};
    info.addr[ProcMgr_AddrType_MasterPhys] = physAddr;
    info.addr[ProcMgr_AddrType_SlaveVirt] = physAddr;
    info.size = size;
    info.isCached = 0;
    if (ProcMgr_map(procMgrHandle, ProcMgr_MASTERKNLVIRT | ProcMgr_MASTERUSRVIRT, &info, ProcMgr_AddrType_MasterPhys) < 0)
        return 0;
    user = 0;
    // The user address is looked up again after mapping instead of being read from info. Callers
    // must test for 0, the failure result.
    if (ProcMgr_translateAddr(procMgrHandle, &user, ProcMgr_AddrType_MasterUsrVirt, physAddr,
                              ProcMgr_AddrType_MasterPhys) < 0)
        return 0;
    return user;
}

// Rebuilds the address info for ProcMgr_unmap from the physical address and size. A failed
// translation is logged and does not stop the unmap, and as nothing is returned the outcome shows
// only in the log.
void Utils_unmapPhys(uint32_t physAddr, uint32_t size)
{
    ProcMgr_AddrInfo info{};
    info.addr[ProcMgr_AddrType_MasterPhys] = physAddr;
    info.addr[ProcMgr_AddrType_SlaveVirt] = physAddr;
    info.size = size;
    uint32_t addr = 0;
    int32_t st = ProcMgr_translateAddr(procMgrHandle, &addr, ProcMgr_AddrType_MasterUsrVirt, physAddr,
                                       ProcMgr_AddrType_MasterPhys);
    if (st < 0)
        Osal_printf("Error in ProcMgr_translateAddr [0x%x]\n", unsigned(st));
    else
        Osal_printf("ProcMgr_translateAddr Status [0x%x] User Virtual Address [0x%x]\n", unsigned(st), addr);
    info.addr[ProcMgr_AddrType_MasterUsrVirt] = addr;
    st = ProcMgr_translateAddr(procMgrHandle, &addr, ProcMgr_AddrType_MasterKnlVirt, physAddr,
                               ProcMgr_AddrType_MasterPhys);
    if (st < 0)
        Osal_printf("Error in ProcMgr_translateAddr [0x%x]\n", unsigned(st));
    else
        Osal_printf("ProcMgr_translateAddr Status [0x%x] KNl Virtual Address [0x%x]\n", unsigned(st), addr);
    info.addr[ProcMgr_AddrType_MasterKnlVirt] = addr;
    // Same mask as in Utils_mapPhysToUsr, so the request names both mappings made there.
    st = ProcMgr_unmap(procMgrHandle, ProcMgr_MASTERKNLVIRT | ProcMgr_MASTERUSRVIRT, &info, ProcMgr_AddrType_MasterPhys);
    if (st >= 0)
        Osal_printf("ProcMgr_unmap Success ");
    else
        Osal_printf("ProcMgr_unmap Failed status: 0x%x", unsigned(st));
    Osal_printf("Unmap done:%x:%d:%d\n", physAddr, int(size), int(st));
}

// ---- marshalling --------------------------------------------------------------------------------------------
int32_t Rpx_marshalBufDescs(Rpx_ClientHandle client, void* in, void* out, void*, void*, void*, void*)
{
    // Rewrites the descriptors in place, so it must run once per call: a second run would look up
    // physical addresses as virtual ones. The unnamed arguments are ignored.
    return marshalDescs(client, in, out, true);
}

int32_t Rpx_unmarshalBufDescs(Rpx_ClientHandle client, void* in, void* out, void*, void*, void*, void*)
{
    return marshalDescs(client, in, out, false);
}

int32_t Rpx_marshalSingleBufs(Rpx_ClientHandle client, void* in, void* out, void*, void*, void*, void*)
{
    return marshalSingles(client, in, out, true);
}

// Expects the physical addresses that marshalling left in buf, and does no cache maintenance.
int32_t Rpx_unmarshalSingleBufs(Rpx_ClientHandle client, void* in, void* out, void*, void*, void*, void*)
{
    return marshalSingles(client, in, out, false);
}
