// kcapapp: the board program of one system-on-chip.
//
//   kcapapp [-d <physical base of the other cores' log areas>]
//
// Environment: console_level (console log threshold), KCAP_ONBOARD_WATCHDOG_MS
// (a shorter on-board watchdog time-out for tests), KCAP_SYSCMD_LIMIT_MS (a
// shorter run time of a system command, for tests). The board's devices are
// the platform's: on the virtual platform its start-up, linked into the
// program, installs them before main.
#include "board_context.h"
#include "control_task.h"
#include "log.h"
#include "media_api_mfw.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace {

int onBoardWatchdogMs()
{
    if (const char* v = std::getenv("KCAP_ONBOARD_WATCHDOG_MS"); v && *v) {
        char* end = nullptr;
        const long ms = std::strtol(v, &end, 10);
        if (end != v && *end == 0 && ms > 0 && ms <= kcap::ControlTask::kOnBoardWatchdogMs)
            return static_cast<int>(ms);
    }
    return kcap::ControlTask::kOnBoardWatchdogMs;
}

}  // namespace

int main(int argc, char** argv)
{
    // SIGTERM is blocked before the program starts a thread, so every thread
    // inherits the mask (threads of the platform made before main block it
    // too) and the signal always reaches sigwait below: a stop is always the
    // orderly one.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    uint64_t logBase = 0;
    opterr = 0;
    for (int opt; (opt = ::getopt(argc, argv, "d:")) != -1;) {
        if (opt == 'd')
            logBase = std::strtoull(optarg, nullptr, 0);
        else
            kcap::log("unknown command line option specified", 4, 5);
    }

    kcap::log("kCAP application started", 1, 5);
    mfw::setMedia(&mfw::frameworkClient());
    kcap::RemoteDebugTask remote(logBase);
    remote.start();
    kcap::BoardContext::instance();
    kcap::ControlTask control(onBoardWatchdogMs());
    control.start();

    int sig = 0;
    while (sigwait(&term, &sig) != 0) {
    }

    remote.stop();
    control.stop();
    return 0;
}
