// The front ends of the module device files (all but Notify and Osal).
#include "ipc/Drv.h"
#include "ipc/Osal.h"

#include "boardsys/sys.h"
#include "ipc/abi.h"
#include "ipc/abi_addr.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// One reference-counted device file. The first open takes the descriptor, later ones only raise
// the count, and the close that brings the count back to 0 gives the descriptor up. Every open,
// close and ioctl entry point below forwards to one global object of this type.
struct FrontEnd {
    const char* name;      // module name in texts
    const char* path;
    // Returned when a system call on the device fails. A status that the driver itself writes into
    // the command record is passed on unchanged instead.
    int32_t failStatus;
    bool owner;            // F_SETOWN with the process id
    const char* openPerror;  // null: no perror on open failure
    bool plainNewline;     // texts end "\n" instead of "!\n"
    const char* closeName;   // name in the close texts
    // Null switches off the check in ioctl for use before open, as gMultiProc does.
    const char* refCountText;
    const char* ioctlFailText;
    // Opened and closed from any thread (one module's set-up may run while
    // another's task works through the same driver); the count is read by
    // every call.
    std::atomic<uint32_t> count{0};
    // Is -1 until an open succeeds and again after the last close or a failed open.
    int fd = -1;
    std::mutex mutex{};

    int32_t open()
    {
        // Held over the whole open, so a second thread waits for the first one's outcome and then
        // finds count 1 instead of opening the device twice.
        std::lock_guard<std::mutex> lock(mutex);
        if (count > 0) {
            ++count;
            return 0;
        }
        const std::string end = plainNewline ? "\n" : "!\n";
        fd = Dev_pollOpen(path, O_RDWR | O_SYNC);
        if (fd < 0) {
            if (openPerror)
                perror(openPerror);
            const std::string text = std::string("Failed to open ") + name + " driver with OS" + end;
            IPC_FAILURE("Drv_open", failStatus, text.c_str());
            return failStatus;
        }
        // Close-on-exec keeps a program started through exec from inheriting the device. On
        // failure the descriptor is given back and count stays 0, so a later open starts afresh.
        if (boardsys::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            const std::string text = std::string("Failed to set file descriptor flags") + end;
            IPC_FAILURE("Drv_open", failStatus, text.c_str());
            boardsys::close(fd);
            fd = -1;
            return failStatus;
        }
        // F_SETOWN names the process that gets the signals the kernel raises for this descriptor.
        if (owner && boardsys::fcntl(fd, F_SETOWN, static_cast<long>(getpid())) != 0) {
            IPC_FAILURE("Drv_open", failStatus, "Failed to set process id\n");
            boardsys::close(fd);
            fd = -1;
            return failStatus;
        }
        // Set only after each step has succeeded, so a failed open needs no matching close.
        count = 1;
        return 0;
    }

    int32_t close()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A close without an open succeeds quietly; without this test the unsigned count would
        // wrap below 0.
        if (count == 0)
            return 0;
        // With two opens, the first close takes count from 2 to 1 and returns here; the second
        // reaches 0 and closes the descriptor.
        if (--count > 0)
            return 0;
        const int r = boardsys::close(fd);
        // Forgotten even when closing failed: count is already 0, so the next open must take a new
        // descriptor.
        fd = -1;
        if (r != 0) {
            perror((std::string(closeName) + " driver close: ").c_str());
            const std::string text = std::string("Failed to close ") + closeName + " driver with OS!\n";
            IPC_FAILURE("Drv_close", failStatus, text.c_str());
            return failStatus;
        }
        return 0;
    }

    int32_t ioctl(uint32_t cmd, void* args)
    {
        // The check only prints its text; the call still goes on to the ioctl below.
        if (refCountText && count == 0)
            Osal_printf("Assertion at Line no: %d in %s: %s : failed\n", __LINE__, Trace_srcPath(__FILE__), refCountText);
        if (boardsys::ioctl(fd, cmd, args) < 0) {
            IPC_FAILURE("Drv_ioctl", failStatus, ioctlFailText);
            return failStatus;
        }
        // The command number carries the size of its record, and the driver's status is the
        // record's last four bytes. For a 40-byte record it is read at offset 36. So args must
        // point to a full record of the size that cmd states, and that record must end with its
        // status word.
        const uint32_t size = coreipc::cmdSize(cmd);
        int32_t status;
        std::memcpy(&status, static_cast<char*>(args) + size - 4, 4);
        return status;
    }
};

const char* const kIoctlFail = "Driver ioctl failed!\n";

// The initialisers go by position, in the order of the fields up to ioctlFailText; count, fd and
// mutex keep their defaults. A new field must therefore go after these or be added to each entry.
FrontEnd gSharedRegion{"SharedRegion", "/dev/coreipc_SharedRegion", -8, false, "SharedRegion driver open: ", false, "SharedRegion", "(SharedRegionDrv_refCount > 0)", kIoctlFail};
FrontEnd gListMP{"ListMP", "/dev/coreipc_ListMP", -8, false, "/dev/coreipc_ListMP", false, "ListMP", "(ListMPDrv_refCount > 0)", kIoctlFail};
// With a null openPerror a failed open reports only through IPC_FAILURE, without the errno text.
FrontEnd gMessageQ{"MessageQ", "/dev/coreipc_MessageQ", -8, true, nullptr, true, "MessageQ", "(MessageQDrv_refCount > 0)", kIoctlFail};
FrontEnd gHeapMemMP{"HeapMemMP", "/dev/coreipc_HeapMemMP", -8, false, "/dev/coreipc_HeapMemMP", false, "HeapMemMP", "(HeapMemMPDrv_refCount > 0)", kIoctlFail};
FrontEnd gHeapBufMP{"HeapBufMP", "/dev/coreipc_HeapBufMP", -8, true, nullptr, true, "HeapBufMP", "(HeapBufMPDrv_refCount > 0)", kIoctlFail};
FrontEnd gGateMP{"GateMP", "/dev/coreipc_GateMP", -8, false, "/dev/coreipc_GateMP", false, "GateMP", "(GateMPDrv_refCount > 0)", kIoctlFail};
FrontEnd gNameServer{"NameServer", "/dev/coreipc_NameServer", -8, true, nullptr, true, "NameServer", "(NameServerDrv_refCount > 0)", kIoctlFail};
FrontEnd gMultiProc{"MultiProc", "/dev/coreipc_MultiProc", -8, false, "/dev/coreipc_MultiProc", false, "MultiProc", nullptr, kIoctlFail};
FrontEnd gIpc{"Ipc", "/dev/coreipc_Ipc", -8, true, nullptr, true, "Ipc", "(IpcDrv_refCount > 0)", kIoctlFail};
FrontEnd gFrameQ{"FrameQ", "/dev/coreipc_FrameQ", -18, false, "/dev/coreipc_FrameQ", false, "FrameQ", "(FrameQDrv_refCount > 0)", kIoctlFail};
FrontEnd gFrameQBufMgr{"FrameQBufMgr", "/dev/coreipc_FrameQBufMgr", -16, false, "/dev/coreipc_FrameQBufMgr", false, "FrameQBufMgr", "(FrameQBufMgrDrv_refCount > 0)", kIoctlFail};
FrontEnd gClientNotifyMgr{"ClientNotifyMgr", "/dev/coreipc_ClientNotifyMgr", -13, false, "/dev/coreipc_ClientNotifyMgr", false, "ClientNotifyMgr", "(ClientNotifyMgrDrv_refCount > 0)", "Driver ioctl failed\n"};
FrontEnd gRingIO{"RingIO", "/dev/coreipc_RingIO", -8, false, "/dev/coreipc_RingIO", true, "RingIO", "(RingIODrv_refCount > 0)", kIoctlFail};
// Uses the same module name as gRingIO, so the open failure texts differ only in their ending,
// "!\n" here against "\n" there; the perror prefix gives the full path.
FrontEnd gRingIOShm{"RingIO", "/dev/coreipc_RingIOShm", -8, false, "/dev/coreipc_RingIOShm", false, "RingIO", "(RingIOShmDrv_refCount > 0)", kIoctlFail};

// After setup and destroy: map (unmap) every valid region of the table whose
// address is word 0, for the numEntries of the configuration at word 1.
int32_t walkRegions(coreipc::SharedRegionCmd* cmd, bool setup, int32_t status)
{
    auto* table = static_cast<coreipc::SharedRegionRegion*>(coreipc::fromU32(cmd->args[0]));
    auto* cfg = static_cast<coreipc::SharedRegionConfigWire*>(coreipc::fromU32(cmd->args[1]));
    if (!table || !cfg)
        return status;  // nothing to walk
    // Stops at the first region that fails and returns that status. If no entry is valid, the
    // status passed in comes back unchanged.
    for (uint32_t id = 0; id < cfg->numEntries && status >= 0; ++id) {
        coreipc::SharedRegionEntryWire& e = table[id].entry;
        if (e.isValid != 1)
            continue;
        if (setup) {
            Memory_MapInfo mi{e.base, e.len, nullptr, e.cacheEnable};
            status = MemoryOS_map(&mi);
            uint32_t mapped = 0;
            // A mapping can succeed and still be unusable, when its address cannot be expressed in
            // the 32-bit field of the table. It is then undone at once and reported as
            // MemoryOS_E_MAP.
            if (status < 0 || !coreipc::toU32(mi.dst, &mapped)) {
                if (status >= 0) {
                    Memory_UnmapInfo ui{mi.dst, e.len, e.cacheEnable};
                    MemoryOS_unmap(&ui);
                    status = MemoryOS_E_MAP;
                }
                IPC_FAILURE("SharedRegionDrv_ioctl", status, "Memory_map failed!\n");
                break;
            }
            // From here on base holds this process's address in place of the one that was mapped.
            // The destroy pass depends on that, as it turns base back into the pointer to unmap.
            e.base = mapped;
        } else {
            Memory_UnmapInfo ui{coreipc::fromU32(e.base), e.len, e.cacheEnable};
            status = MemoryOS_unmap(&ui);
        }
    }
    return status;
}

}  // namespace

// Generates the open and close pair of a module; the ioctl functions are written out, since that
// of SharedRegion does more than forward.
#define IPC_DEFINE_DRV(M, obj)                                       \
    int32_t M##Drv_open() { return obj.open(); }                     \
    int32_t M##Drv_close() { return obj.close(); }

IPC_DEFINE_DRV(SharedRegion, gSharedRegion)
IPC_DEFINE_DRV(ListMP, gListMP)
IPC_DEFINE_DRV(MessageQ, gMessageQ)
IPC_DEFINE_DRV(HeapMemMP, gHeapMemMP)
IPC_DEFINE_DRV(HeapBufMP, gHeapBufMP)
IPC_DEFINE_DRV(GateMP, gGateMP)
IPC_DEFINE_DRV(NameServer, gNameServer)
IPC_DEFINE_DRV(MultiProc, gMultiProc)
IPC_DEFINE_DRV(Ipc, gIpc)
IPC_DEFINE_DRV(FrameQ, gFrameQ)
IPC_DEFINE_DRV(FrameQBufMgr, gFrameQBufMgr)
IPC_DEFINE_DRV(ClientNotifyMgr, gClientNotifyMgr)
IPC_DEFINE_DRV(RingIO, gRingIO)
IPC_DEFINE_DRV(RingIOShm, gRingIOShm)
#undef IPC_DEFINE_DRV

int32_t ListMPDrv_ioctl(uint32_t cmd, void* args) { return gListMP.ioctl(cmd, args); }
int32_t MessageQDrv_ioctl(uint32_t cmd, void* args) { return gMessageQ.ioctl(cmd, args); }
int32_t HeapMemMPDrv_ioctl(uint32_t cmd, void* args) { return gHeapMemMP.ioctl(cmd, args); }
int32_t HeapBufMPDrv_ioctl(uint32_t cmd, void* args) { return gHeapBufMP.ioctl(cmd, args); }
int32_t GateMPDrv_ioctl(uint32_t cmd, void* args) { return gGateMP.ioctl(cmd, args); }
int32_t NameServerDrv_ioctl(uint32_t cmd, void* args) { return gNameServer.ioctl(cmd, args); }
int32_t MultiProcDrv_ioctl(uint32_t cmd, void* args) { return gMultiProc.ioctl(cmd, args); }
int32_t IpcDrv_ioctl(uint32_t cmd, void* args) { return gIpc.ioctl(cmd, args); }
int32_t FrameQDrv_ioctl(uint32_t cmd, void* args) { return gFrameQ.ioctl(cmd, args); }
int32_t FrameQBufMgrDrv_ioctl(uint32_t cmd, void* args) { return gFrameQBufMgr.ioctl(cmd, args); }
int32_t ClientNotifyMgrDrv_ioctl(uint32_t cmd, void* args) { return gClientNotifyMgr.ioctl(cmd, args); }
int32_t RingIODrv_ioctl(uint32_t cmd, void* args) { return gRingIO.ioctl(cmd, args); }
int32_t RingIOShmDrv_ioctl(uint32_t cmd, void* args) { return gRingIOShm.ioctl(cmd, args); }

int32_t SharedRegionDrv_ioctl(uint32_t cmd, void* args)
{
    int32_t status = gSharedRegion.ioctl(cmd, args);
    auto* rec = static_cast<coreipc::SharedRegionCmd*>(args);
    // Only a command that the driver accepted is followed by a walk. The walk's status replaces
    // the driver's, so a region that cannot be mapped makes the whole setup call fail.
    if (status >= 0 && cmd == coreipc::srCmd(coreipc::kSrSetup))
        status = walkRegions(rec, true, status);
    else if (status >= 0 && cmd == coreipc::srCmd(coreipc::kSrDestroy))
        status = walkRegions(rec, false, status);
    return status;
}
