/*
 * Opens a device node, retrying for a short time while the node or its device is not there yet.
 */
#include "ipc/Drv.h"

#include "boardsys/sys.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {
constexpr int kPollOpenTries = 100;
constexpr long kPollOpenSleepNs = 1000000;  // 1 ms
}  // namespace

int Dev_pollOpen(const char* path, int flags)
{
    int fd = -1;
    for (int tries = 0;;) {
        fd = boardsys::open(path, flags);
        if (fd >= 0)
            return fd;
        // Saved because nanosleep can overwrite errno. Only the three "no such device" errors are
        // retried, up to 100 tries about 1 ms apart.
        const int err = errno;
        timespec ts{0, kPollOpenSleepNs};
        const bool interrupted = nanosleep(&ts, nullptr) != 0;
        ++tries;
        if ((err != ENOENT && err != ENODEV && err != ENXIO) || interrupted || tries >= kPollOpenTries) {
            errno = err;
            break;
        }
    }
    fputs("Dev_pollOpen: Couldn't open ", stderr);
    perror(path);
    fputs("    Please ensure that CoreIpc's device driver module (coreipc.ko) is installed\n", stderr);
    return fd;
}
