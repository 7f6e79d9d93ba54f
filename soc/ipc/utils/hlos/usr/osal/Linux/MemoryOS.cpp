/*
 * Provides heap, memory fill and copy, and the mapping of physical memory into the process. Setup
 * and destroy are counted; the first setup creates the gate and the map list and opens the Osal
 * driver, the last destroy undoes this. Each mapping made through OsalDrv_map is recorded in the
 * list, where repeated requests share it and translate looks addresses up. gCountLock guards the
 * count, the gate guards the list.
 */
#include "ipc/Drv.h"
#include "ipc/List.h"
#include "ipc/Osal.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

constexpr uint32_t kCountBase = 0x097D2000;

// One live mapping. elem must stay the first member, since list elements are cast straight back to
// the entry.
struct MemoryOS_MapEntry {
    List_Elem elem;
    uint32_t physicalAddress;
    void* mappedAddress;
    uint32_t size;
    uint16_t refCount;
    uint16_t isCached;
};

struct MemoryOS_module {
    uint32_t refCount = 0;
    GateMutex_Handle gate = nullptr;
    List_Object mapList{};
};

MemoryOS_module gModule;
// Initialised statically so that it works before the first setup, when the gate does not exist
// yet.
pthread_mutex_t gCountLock = PTHREAD_MUTEX_INITIALIZER;

// The upper 20 bits mark the count as initialised and the low 12 bits hold the number of users:
// 0x097D2002 means two. Any value without the mark counts as no users.
bool hasPattern(uint32_t c) { return (c & 0xFFFFF000u) == kCountBase; }
uint32_t users() { return hasPattern(gModule.refCount) ? gModule.refCount - kCountBase : 0; }
bool isSetup()
{
    pthread_mutex_lock(&gCountLock);
    const bool up = users() > 0;
    pthread_mutex_unlock(&gCountLock);
    return up;
}

}  // namespace

int32_t MemoryOS_setup()
{
    pthread_mutex_lock(&gCountLock);
    // The zero the module starts with lacks the mark, so the first setup writes the base value and
    // then counts from there.
    if (!hasPattern(gModule.refCount))
        gModule.refCount = kCountBase;
    if (++gModule.refCount - kCountBase > 1) {
        pthread_mutex_unlock(&gCountLock);
        IPC_NOTE2("MemoryOS Module already initialized!\n");
        return MemoryOS_S_ALREADYSETUP;
    }
    gModule.gate = GateMutex_create(nullptr, nullptr);
    if (!gModule.gate) {
        // Back to zero users, so that a later setup tries to create the gate again.
        gModule.refCount = kCountBase;
        pthread_mutex_unlock(&gCountLock);
        IPC_FAILURE("MemoryOS_setup", MemoryOS_E_FAIL, "Failed to create the local gate\n");
        return MemoryOS_E_FAIL;
    }
    List_construct(&gModule.mapList, nullptr);
    // Released before the driver is opened, because the failure path below calls MemoryOS_destroy,
    // which takes this non-recursive lock itself.
    pthread_mutex_unlock(&gCountLock);
    const int32_t st = OsalDrv_open();
    if (st < 0) {
        IPC_FAILURE("MemoryOS_setup", st, "OsalDrv_open failed!\n");
        MemoryOS_destroy();
    }
    return st;
}

int32_t MemoryOS_destroy()
{
    pthread_mutex_lock(&gCountLock);
    if (users() == 0) {
        pthread_mutex_unlock(&gCountLock);
        IPC_FAILURE("MemoryOS_destroy", MemoryOS_E_INVALIDSTATE, "Module was not initialized!\n");
        return MemoryOS_E_INVALIDSTATE;
    }
    if (--gModule.refCount - kCountBase > 0) {
        pthread_mutex_unlock(&gCountLock);
        return MemoryOS_S_SUCCESS;
    }
    // Only the last user gets here. The list and the gate go while the count is locked, the driver
    // afterwards; if both steps fail, the driver's status is the one returned.
    List_destruct(&gModule.mapList);
    int32_t st = 0;
    if (GateMutex_delete(&gModule.gate) < 0) {
        IPC_FAILURE("MemoryOS_destroy", -1, "GateMutex_delete failed!\n");
        st = -1;
    }
    pthread_mutex_unlock(&gCountLock);
    const int32_t cst = OsalDrv_close();
    if (cst < 0) {
        IPC_FAILURE("MemoryOS_destroy", cst, "OsalDrv_close failed!\n");
        st = cst;
    }
    return st;
}

// Works without a setup, as do calloc and free. The two unnamed parameters are ignored, so the
// block has malloc's own alignment.
void* MemoryOS_alloc(uint32_t size, uint32_t, uint32_t)
{
    void* p = std::malloc(size);
    if (!p)
        IPC_FAILURE("MemoryOS_alloc", MemoryOS_E_MEMORY, "Could not allocate memory\n");
    return p;
}

void* MemoryOS_calloc(uint32_t size, uint32_t, uint32_t)
{
    void* p = std::calloc(1, size);
    if (!p)
        IPC_FAILURE("MemoryOS_calloc", MemoryOS_E_MEMORY, "Could not allocate memory\n");
    return p;
}

void MemoryOS_free(void* ptr, uint32_t, uint32_t)
{
    // std::free would accept null; here it is reported as a caller's mistake and nothing is freed.
    if (!ptr) {
        IPC_FAILURE("MemoryOS_free", MemoryOS_E_INVALIDARG, "Pointer NULL for free\n");
        return;
    }
    std::free(ptr);
}

void* MemoryOS_set(void* buf, int value, size_t len)
{
    if (!isSetup()) {
        IPC_FAILURE("MemoryOS_set", MemoryOS_E_INVALIDSTATE, "Module was not initialized!\n");
        return buf;
    }
    if (!buf) {
        IPC_FAILURE("MemoryOS_set", MemoryOS_E_INVALIDARG, "Invalid argument\n");
        return buf;
    }
    return std::memset(buf, value, len);
}

void* MemoryOS_copy(void* dst, const void* src, size_t len)
{
    if (!isSetup()) {
        IPC_FAILURE("MemoryOS_copy", MemoryOS_E_INVALIDSTATE, "Module was not initialized!\n");
        return dst;
    }
    if (!dst || !src) {
        IPC_FAILURE("MemoryOS_copy", MemoryOS_E_INVALIDARG, "Invalid argument\n");
        return dst;
    }
    // The two ranges must not overlap, as memcpy requires. On the error paths above dst is
    // returned with its content unchanged.
    return std::memcpy(dst, src, len);
}

int32_t MemoryOS_map(Memory_MapInfo* info)
{
    if (!isSetup()) {
        IPC_FAILURE("MemoryOS_map", MemoryOS_E_INVALIDSTATE, "Module was not initialized!\n");
        return MemoryOS_E_INVALIDSTATE;
    }
    if (!info) {
        IPC_FAILURE("MemoryOS_map", MemoryOS_E_INVALIDARG, "NULL provided for argument mapInfo\n");
        return MemoryOS_E_INVALIDARG;
    }
    if (info->src == 0) {
        IPC_FAILURE("MemoryOS_map", MemoryOS_E_INVALIDARG, "NULL provided for argument mapInfo->src\n");
        return MemoryOS_E_INVALIDARG;
    }
    int32_t st = MemoryOS_S_SUCCESS;
    // The gate is held from the search until the new entry is in the list. Otherwise two threads
    // asking for the same range could both find nothing and map it twice.
    const IArg key = GateMutex_enter(gModule.gate);
    for (List_Elem* e = List_next(&gModule.mapList, nullptr); e; e = List_next(&gModule.mapList, e)) {
        auto* m = reinterpret_cast<MemoryOS_MapEntry*>(e);
        // Only an exact match of address, size and caching is shared. The same address with
        // another size gets a mapping and an entry of its own.
        if (m->physicalAddress == info->src && m->size == info->size && m->isCached == info->isCached) {
            info->dst = m->mappedAddress;
            // Each map call needs its own unmap: after two equal requests the count is 2, the
            // first unmap leaves 1 and the second releases the memory.
            ++m->refCount;
            IPC_NOTE1("MemoryOS_map: Entry already exists\n    mapInfo->src  [0x%x]\n    mapInfo->size [0x%x]\n\n", info->src, info->size);
            GateMutex_leave(gModule.gate, key);
            return st;
        }
    }
    info->dst = OsalDrv_map(info->src, info->size, info->isCached != 0);
    if (!info->dst) {
        st = MemoryOS_E_MAP;
        IPC_FAILURE("MemoryOS_map", st, "Failed to map memory to user space!\n");
    } else {
        auto* m = static_cast<MemoryOS_MapEntry*>(std::malloc(sizeof(MemoryOS_MapEntry)));
        if (!m) {
            // Without an entry the mapping could never be found again by MemoryOS_unmap, so it is
            // undone and the caller gets a null dst.
            OsalDrv_unmap(info->dst, info->size);
            info->dst = nullptr;
            st = MemoryOS_E_MEMORY;
            IPC_FAILURE("MemoryOS_map", st, "Failed to allocate memory!\n");
        } else {
            m->physicalAddress = info->src;
            m->mappedAddress = info->dst;
            m->size = info->size;
            m->refCount = 1;
            m->isCached = info->isCached;
            List_putHead(&gModule.mapList, &m->elem);
        }
    }
    GateMutex_leave(gModule.gate, key);
    return st;
}

int32_t MemoryOS_unmap(Memory_UnmapInfo* info)
{
    if (!isSetup()) {
        IPC_FAILURE("MemoryOS_unmap", MemoryOS_E_INVALIDSTATE, "Module was not initialized!\n");
        return MemoryOS_E_INVALIDSTATE;
    }
    if (!info) {
        IPC_FAILURE("MemoryOS_unmap", MemoryOS_E_INVALIDARG, "NULL provided for argument unmapInfo\n");
        return MemoryOS_E_INVALIDARG;
    }
    if (!info->addr) {
        IPC_FAILURE("MemoryOS_unmap", MemoryOS_E_INVALIDARG, "NULL provided for argument unmapInfo->addr\n");
        return MemoryOS_E_INVALIDARG;
    }
    const IArg key = GateMutex_enter(gModule.gate);
    for (List_Elem* e = List_next(&gModule.mapList, nullptr); e; e = List_next(&gModule.mapList, e)) {
        auto* m = reinterpret_cast<MemoryOS_MapEntry*>(e);
        // The caller must pass the address that map returned, together with the same size and
        // caching; an address inside the range does not match.
        if (m->mappedAddress == info->addr && m->isCached == info->isCached && m->size == info->size) {
            if (--m->refCount == 0) {
                OsalDrv_unmap(m->mappedAddress, m->size);
                // The element is part of m, so it has to leave the list before m is freed. The
                // walk stops here for the same reason: e points into the freed entry.
                List_remove(&gModule.mapList, &m->elem);
                std::free(m);
            }
            GateMutex_leave(gModule.gate, key);
            return MemoryOS_S_SUCCESS;
        }
    }
    GateMutex_leave(gModule.gate, key);
    IPC_FAILURE("MemoryOS_unmap", MemoryOS_E_UNMAP, "Could not find specified entry to unmap!\n");
    return MemoryOS_E_UNMAP;
}

// Nonzero flags turn a physical address into a mapped one, zero flags do the reverse. Returns 0
// when the module is not set up or no recorded mapping covers the address.
uintptr_t MemoryOS_translate(const void* address, uint32_t flags)
{
    if (!isSetup())
        return 0;
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    uintptr_t result = 0;
    const IArg key = GateMutex_enter(gModule.gate);
    for (List_Elem* e = List_next(&gModule.mapList, nullptr); e; e = List_next(&gModule.mapList, e)) {
        auto* m = reinterpret_cast<MemoryOS_MapEntry*>(e);
        if (flags) {
            // The first test keeps the subtraction from wrapping, and comparing the offset avoids
            // computing an end address that could overflow. With physicalAddress 0x80000000 and
            // size 0x1000, address 0x80000010 has offset 0x10 and gives mappedAddress + 0x10;
            // 0x80001000 is just outside.
            if (a >= m->physicalAddress && a - m->physicalAddress < m->size) {
                result = reinterpret_cast<uintptr_t>(m->mappedAddress) + (a - m->physicalAddress);
                break;
            }
        } else {
            const uintptr_t base = reinterpret_cast<uintptr_t>(m->mappedAddress);
            if (a >= base && a - base < m->size) {
                result = m->physicalAddress + (a - base);
                break;
            }
        }
    }
    GateMutex_leave(gModule.gate, key);
    return result;
}
