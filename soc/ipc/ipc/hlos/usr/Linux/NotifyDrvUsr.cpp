// Notify front end: the device, the process's event queue in the driver and
// the event worker thread that runs the callbacks.
#include "ipc/Drv.h"
#include "ipc/Notify.h"
#include "ipc/Osal.h"

#include "boardsys/sys.h"
#include "ipc/abi.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t kFail = -8;

// The process-wide state of the Notify device. The saved pid tells a forked child, which inherits
// a copy of this state, from the process that opened the device.
struct NotifyFrontEnd {
    uint32_t count = 0;
    int fd = -1;
    uint32_t pid = 0;
    std::thread worker;
    int wakeFd = -1;  // ends the worker when the driver cannot
};
NotifyFrontEnd gFe;

// Maps pointer-sized values to 32-bit tokens and back. Token n stands for values[n - 1], so the
// first value registered gets 1, and 0 is kept for null. Entries are never removed, so a token
// stays valid and the same value gets the same token again.
struct Tokens {
    std::mutex lock;
    std::vector<uintptr_t> values;
    std::map<uintptr_t, uint32_t> byValue;
};
Tokens& tokens()
{
    static Tokens* t = new Tokens;  // never destroyed: read by the worker thread
    return *t;
}

// Waits for event packets from the driver and runs the callback each one names, until an exit
// packet, a wake-up or a poll error ends it.
void eventWorker(int fd, int wakeFd, uint32_t pid)
{
    sigset_t all;
    if (sigfillset(&all) != 0) {
        perror("Event worker thread error in sigfillset");
        return;
    }
    // With all signals blocked here, signals sent to the process are handled by its other threads.
    if (pthread_sigmask(SIG_BLOCK, &all, nullptr) != 0) {
        perror("Event worker thread error in setting sigmask");
        return;
    }
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (boardsys::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Tested before the device, so a request to stop wins over events still waiting.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        coreipc::NotifyEventPacket p{};
        p.pid = pid;
        // A failed or short read is dropped, and the loop goes back to polling.
        if (boardsys::read(fd, &p, sizeof p) != static_cast<ssize_t>(sizeof p))
            continue;
        if (p.isExit == 1)
            return;
        uintptr_t fn = 0, arg = 0;
        // Packets carry tokens, not pointers. One whose callback token is 0 or unknown is skipped;
        // an unknown argument token leaves arg at 0, so the callback gets null.
        if (p.fnNotifyCbck == 0 || !NotifyDrvUsr_value(p.fnNotifyCbck, &fn) || !fn)
            continue;
        NotifyDrvUsr_value(p.cbckArg, &arg);
        // Runs on this thread with the token lock already released, so a callback may itself
        // register tokens. Further events wait until it returns.
        reinterpret_cast<Notify_FnNotifyCbck>(fn)(p.procId, p.lineId, p.eventId, reinterpret_cast<void*>(arg), p.payload);
    }
}

void stopWorker()
{
    if (!gFe.worker.joinable())
        return;
    // The worker polls wakeFd, so it must have ended before that descriptor is closed.
    gFe.worker.join();
    if (gFe.wakeFd >= 0)
        ::close(gFe.wakeFd);
    gFe.wakeFd = -1;
}

}  // namespace

uint32_t NotifyDrvUsr_token(uintptr_t value)
{
    if (value == 0)
        return 0;
    Tokens& t = tokens();
    // Search and append share one lock, so two threads cannot give the same value two tokens.
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.byValue.find(value);
    if (it != t.byValue.end())
        return it->second;
    t.values.push_back(value);
    const uint32_t token = static_cast<uint32_t>(t.values.size());
    t.byValue[value] = token;
    return token;
}

bool NotifyDrvUsr_value(uint32_t token, uintptr_t* value)
{
    if (token == 0) {
        *value = 0;
        return true;
    }
    Tokens& t = tokens();
    std::lock_guard<std::mutex> g(t.lock);
    // An unknown token leaves *value untouched.
    if (token > t.values.size())
        return false;
    *value = t.values[token - 1];
    return true;
}

int32_t NotifyDrvUsr_open(bool createThread)
{
    const uint32_t pid = Osal_getPid();
    bool newProcess = false;
    if (gFe.count == 0) {
        gFe.pid = pid;
        gFe.fd = Dev_pollOpen("/dev/coreipc_Notify", O_RDWR | O_SYNC);
        if (gFe.fd < 0) {
            IPC_FAILURE("NotifyDrvUsr_open", kFail, "Failed to open Notify driver with OS\n");
            return kFail;
        }
        if (boardsys::fcntl(gFe.fd, F_SETFD, FD_CLOEXEC) != 0) {
            IPC_FAILURE("NotifyDrvUsr_open", kFail, "Failed to set file descriptor flags\n");
            boardsys::close(gFe.fd);
            gFe.fd = -1;
            return kFail;
        }
        if (boardsys::fcntl(gFe.fd, F_SETOWN, static_cast<long>(pid)) != 0) {
            IPC_FAILURE("NotifyDrvUsr_open", kFail, "Failed to set process id\n");
            boardsys::close(gFe.fd);
            gFe.fd = -1;
            return kFail;
        }
        // Must precede the attach below, because NotifyDrvUsr_ioctl checks the count.
        gFe.count = 1;
        newProcess = true;
    } else if (gFe.pid == pid) {
        ++gFe.count;
    } else {
        gFe.pid = pid;  // a forked child needs its own queue and worker
        newProcess = true;
    }
    int32_t status = 0;
    if (createThread && newProcess) {
        coreipc::NotifyPidCmd cmd{0, pid};
        status = NotifyDrvUsr_ioctl(coreipc::kCmdNotifyFrontAttach, &cmd);
        if (status < 0) {
            IPC_FAILURE("NotifyDrvUsr_open", status, "Notify attach failed on kernel side!\n");
            return status;
        }
        gFe.wakeFd = ::eventfd(0, EFD_CLOEXEC);
        // The std::thread constructor throws when no thread can be started; the joinable test
        // below then reports it.
        try {
            gFe.worker = std::thread(eventWorker, gFe.fd, gFe.wakeFd, pid);
        } catch (...) {
        }
        if (!gFe.worker.joinable()) {
            IPC_FAILURE("NotifyDrvUsr_open", kFail, "Failed to create Notify thread!\n");
            return kFail;
        }
    }
    return status;
}

int32_t NotifyDrvUsr_close(bool deleteThread)
{
    if (gFe.count > 1) {
        --gFe.count;
        return 0;
    }
    if (gFe.count == 0)
        return 0;
    int32_t status = 0;
    if (deleteThread && gFe.worker.joinable()) {
        coreipc::NotifyPidCmd cmd{0, gFe.pid};
        status = NotifyDrvUsr_ioctl(coreipc::kCmdNotifyFrontDetach, &cmd);
        if (status < 0) {
            IPC_FAILURE("NotifyDrvUsr_close", status, "Notify detach failed on kernel side!\n");
            // No exit packet will come: end the worker ourselves.
            const uint64_t one = 1;
            // An eventfd takes writes of eight bytes; a non-zero value makes it readable and so
            // ends the worker's poll.
            if (::write(gFe.wakeFd, &one, sizeof one) != sizeof one)
                IPC_FAILURE("NotifyDrvUsr_close", kFail, "Failed to wake the Notify thread!\n");
        }
        // Joined before the device is closed, since the worker still polls and reads that
        // descriptor.
        stopWorker();
    }
    gFe.count = 0;
    const int r = boardsys::close(gFe.fd);
    gFe.fd = -1;
    if (r != 0) {
        perror("Notify driver close: /dev/coreipc_Notify");
        IPC_FAILURE("NotifyDrvUsr_close", kFail, "Failed to close Notify driver with OS!\n");
        return kFail;
    }
    return status;
}

int32_t NotifyDrvUsr_ioctl(uint32_t cmd, void* args)
{
    if (gFe.count == 0)
        Osal_printf("Assertion at Line no: %d in %s: %s : failed\n", __LINE__, Trace_srcPath(__FILE__), "(NotifyDrvUsr_refCount > 0)");
    if (boardsys::ioctl(gFe.fd, cmd, args) < 0) {
        IPC_FAILURE("NotifyDrvUsr_ioctl", kFail, "Driver ioctl failed!\n");
        return kFail;
    }
    int32_t status;
    // In Notify records the status is the first word, unlike those handled by FrontEnd::ioctl,
    // where it is the last.
    std::memcpy(&status, args, 4);
    return status;
}
