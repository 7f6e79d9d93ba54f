// A board-side program whose only platform code is the start-up linked into
// it: reports on standard output what it finds when main begins, and exits
// with 1 when a thread could take SIGTERM from main.
#include "boardsys/device.h"
#include "boardsys/endpoint.h"
#include "boardsys/sys.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

const unsigned long long kUnblockable = 1ull << (SIGKILL - 1) | 1ull << (SIGSTOP - 1);
constexpr int kStartWaits = 10000;  // 1 ms each

// The blocked-signal mask of one thread of this process.
bool blockedMask(const std::string& tid, unsigned long long* mask)
{
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) {
            *mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            return true;
        }
    }
    return false;
}

}  // namespace

int main()
{
    int failures = 0;
    sigset_t mine;
    pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    std::printf("main blocks SIGTERM: %s\n", sigismember(&mine, SIGTERM) ? "yes" : "no");

    const unsigned long long term = 1ull << (SIGTERM - 1);
    const std::string self = std::to_string(::getpid());
    unsigned others = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            const std::string tid = e->d_name;
            if (tid == "." || tid == ".." || tid == self)
                continue;
            // A thread that has not begun yet still has every signal blocked.
            unsigned long long mask = 0;
            bool got = blockedMask(tid, &mask);
            for (int i = 0; got && (mask | kUnblockable) == ~0ull && i < kStartWaits; ++i) {
                ::usleep(1000);
                got = blockedMask(tid, &mask);
            }
            if (got && !(mask & term)) {
                std::printf("thread %s takes SIGTERM\n", tid.c_str());
                ++failures;
            }
            ++others;
        }
        ::closedir(d);
    }
    std::printf("threads: %u\n", others);

    const int w = boardsys::open("/dev/watchdog", O_RDWR);
    std::printf("watchdog: %s\n", w >= 0 && boardsys::deviceFile(w) ? "model" : "none");
    if (w >= 0)
        boardsys::close(w);

    const int ep = boardsys::open("/dev/kcap_ep0", O_RDWR);
    boardsys::EpWindowInfo_t info{};
    if (ep >= 0 && boardsys::deviceFile(ep) && boardsys::ioctl(ep, boardsys::kEpWindowInfo, &info) == 0)
        std::printf("endpoint: %u\n", info.size1);
    else
        std::printf("endpoint: none\n");
    if (ep >= 0)
        boardsys::close(ep);
    const char* alsa = std::getenv("ALSA_CONFIG_PATH");
    std::printf("alsa: %s\n", alsa ? alsa : "unset");
    std::fflush(stdout);
    return failures ? 1 : 0;
}
