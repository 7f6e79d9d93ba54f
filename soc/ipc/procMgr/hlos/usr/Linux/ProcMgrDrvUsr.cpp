// The processor manager's front end on "/dev/coreipc_ProcMgr".
#include "ipc/Drv.h"
#include "ipc/Osal.h"
#include "ipc/ProcMgr.h"

#include "boardsys/sys.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

const char* const kPath = "/dev/coreipc_ProcMgr";
// Opens not yet matched by a close; they all share the one descriptor in gFd.
uint32_t gCount = 0;
int gFd = -1;

int32_t openFile()
{
    gFd = Dev_pollOpen(kPath, O_RDWR | O_SYNC);
    if (gFd < 0) {
        perror("ProcMgr driver open: /dev/coreipc_ProcMgr");
        IPC_FAILURE("ProcMgrDrvUsr_open", -8, "Failed to open ProcMgr driver with OS!\n");
        return -8;
    }
    // Close-on-exec keeps the descriptor from passing to a program started with exec.
    if (boardsys::fcntl(gFd, F_SETFD, FD_CLOEXEC) != 0) {
        IPC_FAILURE("ProcMgrDrvUsr_open", -8, "Failed to set file descriptor flags!\n");
        boardsys::close(gFd);
        gFd = -1;
        return -8;
    }
    return 0;
}

int32_t closeFile()
{
    const int r = boardsys::close(gFd);
    // Forgotten even when close fails, because Linux releases the descriptor anyway and a second
    // close could hit a reused number.
    gFd = -1;
    if (r != 0) {
        perror("ProcMgr driver close: /dev/coreipc_ProcMgr");
        IPC_FAILURE("ProcMgrDrvUsr_close", -8, "Failed to close ProcMgr driver with OS!\n");
        return -8;
    }
    return 0;
}

}  // namespace

int32_t ProcMgrDrvUsr_open()
{
    if (gCount++ > 0)
        return 0;
    const int32_t st = openFile();
    if (st < 0)
        gCount = 0;  // a later open tries again
    return st;
}

int32_t ProcMgrDrvUsr_close()
{
    // An unmatched close returns 0 here, before the decrement could wrap the unsigned count.
    if (gCount == 0)
        return 0;
    if (--gCount > 0)
        return 0;
    return closeFile();
}

bool ProcMgrDrvUsr_isOpen() { return gCount > 0 && gFd >= 0; }

// Uses the shared descriptor if it is open, else opens one for this single call. args must point
// to at least four bytes, since the driver's status is read back from its start.
int32_t ProcMgrDrvUsr_ioctl(uint32_t cmd, void* args)
{
    const bool once = !ProcMgrDrvUsr_isOpen();
    if (once && openFile() < 0) {
        IPC_FAILURE("ProcMgrDrvUsr_ioctl", -8, "Failed to open OS driver handle!\n");
        return -8;
    }
    int32_t status;
    if (boardsys::ioctl(gFd, cmd, args) < 0) {
        IPC_FAILURE("ProcMgrDrvUsr_ioctl", -8, "Driver ioctl failed!\n");
        status = -8;
    } else {
        std::memcpy(&status, args, 4);
    }
    Trace_print(Trace_mask, Trace_LEVEL1, "    ProcMgrDrvUsr_ioctl: API Status [0x%x]\n", static_cast<unsigned>(status));
    // A failed close replaces only a successful status; an earlier error is kept.
    if (once && closeFile() < 0 && status >= 0) {
        IPC_FAILURE("ProcMgrDrvUsr_ioctl", -8, "Failed to close OS driver handle!\n");
        status = -8;
    }
    return status;
}
