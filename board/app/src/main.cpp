// kcapapp: the board program of one system-on-chip.
//
//   kcapapp [-d <physical base of the other cores' log areas>]
//
// Environment: console_level (console log threshold). On the virtual
// platform also KCAP_BOARD_ROOT (the board root), KCAP_SIM_ROOT and
// KCAP_PCIE_FUNCTION (the virtual PCIe function behind the endpoint node, as
// kcapsim starts it), or KCAP_ENDPOINT_FILE (a shared file standing in for
// it, in tests), and KCAP_ONBOARD_WATCHDOG_MS (a shorter on-board watchdog
// time-out for tests).
#include "board_context.h"
#include "control_task.h"
#include "log.h"

#include "boardmodels/models.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace {

const char kEndpointNode[] = "/dev/kcap_ep0";

// The virtual platform's devices behind the board seam; a real board has
// its own.
void installPlatform()
{
    boardmodels::installAll();
    const char* sim = std::getenv("KCAP_SIM_ROOT");
    const char* function = std::getenv("KCAP_PCIE_FUNCTION");
    if (sim && *sim && function && *function)
        boardmodels::installPcieEndpoint(kEndpointNode, sim, static_cast<unsigned>(std::strtoul(function, nullptr, 10)));
    else if (const char* file = std::getenv("KCAP_ENDPOINT_FILE"); file && *file)
        boardmodels::installSharedFileEndpoint(kEndpointNode, file);
}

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
    // SIGTERM is blocked before any thread exists, so every thread inherits
    // the mask and the signal always reaches sigwait below: a stop is always
    // the orderly one.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    installPlatform();

    uint64_t logBase = 0;
    opterr = 0;
    for (int opt; (opt = ::getopt(argc, argv, "d:")) != -1;) {
        if (opt == 'd')
            logBase = std::strtoull(optarg, nullptr, 0);
        else
            kcap::log("unknown command line option specified", 4, 5);
    }

    kcap::log("kCAP application started", 1, 5);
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
