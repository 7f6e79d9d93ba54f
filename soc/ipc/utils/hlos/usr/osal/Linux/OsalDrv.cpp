/*
 * Holds the process's single descriptor for the Osal device and sends the memory, cache and trace
 * requests through it. Opens are counted: the first opens the device, the last close releases it,
 * and the calls in between share gOsalFd. Mapping works on whole pages, and the map and unmap
 * functions hide this from their callers.
 */
#include "ipc/Drv.h"
#include "ipc/Osal.h"

#include "boardsys/sys.h"
#include "ipc/abi.h"
#include "ipc/abi_addr.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
uint32_t gOsalCount = 0;
int gOsalFd = -1;
constexpr const char* kOsalPath = "/dev/coreipc_Osal";
}  // namespace

int32_t OsalDrv_open()
{
    if (gOsalCount > 0) {
        ++gOsalCount;
        return OsalDrv_S_SUCCESS;
    }
    gOsalFd = Dev_pollOpen(kOsalPath, O_RDWR | O_SYNC);
    if (gOsalFd < 0) {
        perror("OsalDrv driver open: /dev/coreipc_Osal");
        IPC_FAILURE("OsalDrv_open", OsalDrv_E_OSFAILURE, "Failed to open OsalDrv driver with OS!\n");
        return OsalDrv_E_OSFAILURE;
    }
    // Keeps programs started through exec from inheriting the descriptor.
    if (boardsys::fcntl(gOsalFd, F_SETFD, FD_CLOEXEC) != 0) {
        IPC_FAILURE("OsalDrv_open", OsalDrv_E_OSFAILURE, "Failed to set file descriptor flags!\n");
        boardsys::close(gOsalFd);
        gOsalFd = -1;
        return OsalDrv_E_OSFAILURE;
    }
    gOsalCount = 1;
    return OsalDrv_S_SUCCESS;
}

int32_t OsalDrv_close()
{
    if (gOsalCount == 0)
        return OsalDrv_S_SUCCESS;
    if (--gOsalCount > 0)
        return OsalDrv_S_SUCCESS;
    const int r = boardsys::close(gOsalFd);
    // Cleared even if the close failed, so the old number is not used again.
    gOsalFd = -1;
    if (r != 0) {
        perror("OsalDrv driver close: /dev/coreipc_Osal");
        IPC_FAILURE("OsalDrv_close", OsalDrv_E_OSFAILURE, "Failed to close OsalDrv driver with OS!\n");
        return OsalDrv_E_OSFAILURE;
    }
    return OsalDrv_S_SUCCESS;
}

int32_t OsalDrv_ioctl(uint32_t cmd, void* args)
{
    if (boardsys::ioctl(gOsalFd, cmd, args) < 0) {
        IPC_FAILURE("OsalDrv_ioctl", OsalDrv_E_OSFAILURE, "Driver ioctl failed!\n");
        return OsalDrv_E_OSFAILURE;
    }
    // The driver reports its own result in the first four bytes of the record, so each record
    // passed here must begin with a 32-bit status.
    int32_t status;
    std::memcpy(&status, args, 4);
    return status;
}

void* OsalDrv_map(uint32_t address, uint32_t size, bool isCached)
{
    if (gOsalCount != 1)
        return nullptr;
    if (isCached) {
        // A cached mapping is announced to the driver before the mmap. Both the ioctl result and
        // the status in the record have to be good.
        coreipc::OsalMapCmd cmd{0, address};
        if (boardsys::ioctl(gOsalFd, coreipc::kCmdOsalCachedMap, &cmd) < 0 || cmd.status < 0) {
            IPC_FAILURE("OsalDrv_map", OsalDrv_E_MAP, "Failed to setup map memory to user space!\n");
            return nullptr;
        }
    }
    const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    // mmap needs an offset on a page boundary. With 4096-byte pages, address 0x80001234 gives
    // offset 0x234: the mapping starts at 0x80001000, is 0x234 bytes longer, and the caller gets
    // its start plus 0x234.
    const uint32_t offset = address % page;
    void* p = boardsys::mmap(nullptr, size + offset, PROT_READ | PROT_WRITE, MAP_SHARED, gOsalFd, address - offset);
    if (p == MAP_FAILED) {
        IPC_FAILURE("OsalDrv_map", OsalDrv_E_MAP, "Failed to map memory to user space!\n");
        return nullptr;
    }
    return static_cast<char*>(p) + offset;
}

void OsalDrv_unmap(void* address, uint32_t size)
{
    if (gOsalCount != 1)
        return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Finds the page start again from the mapped address, which has the same offset within its
    // page as the physical one. The size must be the one given to OsalDrv_map.
    const uintptr_t offset = reinterpret_cast<uintptr_t>(address) % page;
    boardsys::munmap(static_cast<char*>(address) - offset, size + offset);
}

int32_t CacheDrv_ioctl(uint32_t cmd, void* args)
{
    if (boardsys::ioctl(gOsalFd, cmd, args) < 0) {
        IPC_FAILURE("CacheDrv_ioctl", OsalDrv_E_OSFAILURE, "Driver ioctl failed!\n");
        return 0;
    }
    int32_t status;
    std::memcpy(&status, args, 4);
    return status;
}

void TraceDrv_ioctl(uint32_t cmd, void* args)
{
    auto* t = static_cast<coreipc::TraceCmd*>(args);
    // Selector 0 concerns this process's own mask: it is swapped here, the old value goes back in
    // prevMask, and the driver is not called.
    if (cmd == coreipc::kCmdTrace && t->selector == 0) {
        t->prevMask = Trace_mask;
        Trace_mask = t->newMask;
        return;
    }
    const int osStatus = boardsys::ioctl(gOsalFd, cmd, args);
    IPC_ASSERT((osStatus >= 0));
    if (osStatus < 0)
        IPC_FAILURE("TraceDrv_ioctl", OsalDrv_E_OSFAILURE, "Driver ioctl failed!\n");
}
