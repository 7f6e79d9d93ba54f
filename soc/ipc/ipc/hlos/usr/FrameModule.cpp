/*
 * Common backing for driver-based IPC modules that keep a list of instances in this process. setup
 * and destroy bracket the rest: ipcmod handles the driver and its user count, while the local name
 * server handle, list and lock are built and torn down here. Opening an instance takes its info
 * from the name server when a usable name is given, otherwise from shared memory. Failures are
 * reported through ipcmod, and most helpers also return a negative status.
 */
#include "FrameModule.h"

#include "ipc/SharedRegion.h"

#include <cstring>
#include <string>

namespace framemod {

int32_t setup(InstanceModule& m, const void* cfg, size_t size, const char* againText)
{
    ipcmod::Step step;
    const int32_t st = ipcmod::setup(m.drv, cfg, size, againText, true, &step);
    // Any other step returns before List_construct, which would drop the instances already on a
    // live list.
    if (st < 0 || step != ipcmod::Step::Sent)
        return st;
    m.nameServer = NameServer_getHandle(m.nameServerName);
    if (!m.nameServer)
        ipcmod::fail(m.drv, (std::string(m.drv.name) + "_setup").c_str(), -1, "NameServer_getHandle() Failed!\n");
    // Without the name server create and open skip the name checks.
    List_construct(&m.instList, nullptr);
    m.listLock = GateMutex_create(nullptr, nullptr);
    if (!m.listLock)
        ipcmod::failedCheck(m.drv, m.listLockCheck);
    return st;
}

int32_t destroy(InstanceModule& m, const char* goneText, const char* againText)
{
    int32_t st = 0;
    // When this is not the final teardown, the status comes from lastUser and the local state
    // stays.
    if (!ipcmod::lastUser(m.drv, goneText, againText, 2, true, &st))
        return st;
    const std::string func = std::string(m.drv.name) + "_destroy";
    // A failed send does not stop the local teardown; its status is returned unless deleting the
    // lock fails, which replaces it with -1.
    st = ipcmod::send(m.drv, coreipc::kNrDestroy, 0);
    if (st < 0)
        ipcmod::fail(m.drv, func.c_str(), st, ipcmod::kIoctlFail);
    List_destruct(&m.instList);
    if (m.listLock && GateMutex_delete(&m.listLock) < 0) {
        ipcmod::fail(m.drv, func.c_str(), -1, "GateMutex_delete failed !\n");
        st = -1;
    }
    if (m.nameServer) {
        Memory_free(nullptr, m.nameServer, sizeof(NameServer_Object));
        m.nameServer = nullptr;
    }
    std::memset(m.drv.cfgCopy, 0, sizeof m.drv.cfgCopy);
    // Closed last because the destroy command above needs the driver.
    m.drv.close();
    return st;
}

bool up(const InstanceModule& m, const char* func, const char* text)
{
    if (m.drv.refCount > 0)
        return true;
    ipcmod::fail(m.drv, func, m.drv.notSetUp, text);
    return false;
}

// The element is linked in itself, not copied, so it must stay allocated until listRemove.
void listAdd(InstanceModule& m, List_Elem* e)
{
    const IArg key = GateMutex_enter(m.listLock);
    List_put(&m.instList, e);
    GateMutex_leave(m.listLock, key);
}

void listRemove(InstanceModule& m, List_Elem* e)
{
    const IArg key = GateMutex_enter(m.listLock);
    List_remove(&m.instList, e);
    GateMutex_leave(m.listLock, key);
}

// The memory is zeroed, so unset fields read as 0 or null; the caller must handle a null result.
void* newHandle(const InstanceModule& m, const char* func, size_t size)
{
    void* h = Memory_calloc(nullptr, static_cast<uint32_t>(size), 0, nullptr);
    if (!h)
        ipcmod::fail(m.drv, func, m.drv.noMemory, "Memory allocation failed for handle!\n");
    return h;
}

int32_t nameFree(const InstanceModule& m, const char* func, const char* name, uint32_t infoSize)
{
    if (!m.nameServer || !name)
        return 0;
    uint8_t info[64];
    // The lookup is capped by the local buffer: an infoSize of 100 asks for 64 bytes.
    uint32_t len = infoSize < sizeof info ? infoSize : sizeof info;
    const int32_t st = NameServer_get(m.nameServer, name, info, &len, nullptr);
    if (st >= 0) {
        ipcmod::fail(m.drv, func, -4, "Instance is already created and entryexists in Nameserver.!\n");
        return -4;
    }
    // Only -5 counts as a free name; other negative results become -1.
    if (st != -5) {
        ipcmod::fail(m.drv, func, -1, "Error happened in NameServer.!\n");
        return -1;
    }
    return 0;
}

int32_t openArgs(const InstanceModule& m, const char* func, const void* handlePtr, const char* name, const void* sharedAddr)
{
    if (!handlePtr) {
        ipcmod::fail(m.drv, func, -2, "handlePtr passed is NULL!\n");
        return -2;
    }
    if (!name && !sharedAddr) {
        ipcmod::fail(m.drv, func, -2, "Either name or sharedaddr must be non null..\n");
        return -2;
    }
    return 0;
}

int32_t instanceInfo(const InstanceModule& m, const char* func, const char* name, void* sharedAddr, void* info, uint32_t size)
{
    const uint32_t nameLen = name ? String_len(name) : 0;
    // A name of 1 to 31 characters settles the result here, with no fallback to sharedAddr on
    // failure. A 32-character name goes on to the address, and gives -2 if that is null.
    if (nameLen >= 1 && nameLen <= 31 && m.nameServer) {
        uint32_t len = size;
        return NameServer_get(m.nameServer, name, info, &len, nullptr) < 0 ? -3 : 0;
    }
    if (!sharedAddr) {
        ipcmod::fail(m.drv, func, -2, "Either name or sharedaddr must be non null.\n");
        return -2;
    }
    const uint16_t index = SharedRegion_getId(sharedAddr);
    if (index == SharedRegion_INVALIDREGIONID) {
        ipcmod::failedCheck(m.drv, "(index != SharedRegion_INVALIDREGIONID)");
        return -2;
    }
    if (reinterpret_cast<uintptr_t>(sharedAddr) % SharedRegion_getCacheLineSize(index) != 0)
        ipcmod::failedCheck(m.drv, "((UInt32)pentry % SharedRegion_getCacheLineSize(index) == 0)");
    // Stale cache lines must go before the copy, or memcpy could miss what another processor
    // wrote.
    if (SharedRegion_isCacheEnabled(index)) {
        const IArg key = Gate_enterSystem();
        Cache_inv(sharedAddr, size, Cache_Type_ALL, true);
        Gate_leaveSystem(key);
    }
    std::memcpy(info, sharedAddr, size);
    return 0;
}

// The gate is closed only after the notify manager closed successfully; created merely selects the
// error text.
void releaseNotify(const InstanceModule& m, const char* func, bool created, ClientNotifyMgr_Handle* mgr, GateMP_Handle* gate)
{
    if (ClientNotifyMgr_close(mgr) < 0)
        ipcmod::fail(m.drv, func, -1, created ? "ClientNotifyMgr_delete failed!\n" : "ClientNotifyMgr_close failed!\n");
    else if (*gate)
        GateMP_close(gate);
}

}  // namespace framemod
