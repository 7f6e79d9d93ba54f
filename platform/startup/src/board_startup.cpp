// The virtual board's devices, installed into a board-side program before its
// main runs: the device models behind the board seam, and the PCIe endpoint
// node over function KCAP_PCIE_FUNCTION of the virtual platform in
// KCAP_SIM_ROOT, or over the shared file KCAP_ENDPOINT_FILE (tests).
//
// The inter-processor kernel stand-in behind "/dev/coreipc_*" is installed
// with them; the emulated cores start on it at the process's first
// processor-manager set-up (the hook below) and stop when the kernel is
// uninstalled or the process ends.
//
// ALSA reads the configuration of the board root named by KCAP_BOARD_ROOT
// (its sound devices) unless the program's starter chose one in
// ALSA_CONFIG_PATH, as kcapsim does.
//
// Linked as an object into the program, so that the linker keeps it; the
// program's own code never calls it.
#include "boardaudio/audio.h"
#include "boardmodels/models.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "cores/link.h"
#include "cores/rpx_server.h"
#include "kcap/platform/startup.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>

namespace {

const char kEndpointNode[] = "/dev/kcap_ep0";

const char* env(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

void installEndpoint()
{
    const char* sim = env("KCAP_SIM_ROOT");
    const char* function = env("KCAP_PCIE_FUNCTION");
    int r = 0;
    if (sim && function)
        r = boardmodels::installPcieEndpoint(kEndpointNode, sim, static_cast<unsigned>(std::strtoul(function, nullptr, 10)));
    else if (const char* file = env("KCAP_ENDPOINT_FILE"))
        r = boardmodels::installSharedFileEndpoint(kEndpointNode, file);
    if (r != 0)
        std::fprintf(stderr, "platform start-up: no endpoint node %s: %s\n", kEndpointNode, std::strerror(-r));
}

void selectAlsaConfiguration()
{
    const char* root = env("KCAP_BOARD_ROOT");
    if (root && !env("ALSA_CONFIG_PATH"))
        ::setenv("ALSA_CONFIG_PATH", (std::string(root) + boardaudio::kAsoundConf).c_str(), 1);
}

void stopCores()
{
    if (auto k = coreipc::kernel())
        k->releaseAdopted();
}

// The DSP runs the remote-procedure root server, with the AAC codec servers,
// for as long as it is up; a crashed DSP runs nothing.
void registerDspServices()
{
    static int token;
    cores::registerAacServers();
    cores::registerCoreService(0, [](cores::Framework& fw) -> std::shared_ptr<void> {
        if (cores::installDspRootService(fw.view(), [&fw] { return fw.crashed(); }) != 0)
            return nullptr;
        return std::shared_ptr<void>(&token, [](void*) { cores::uninstallDspRootService(); });
    });
}

// KCAP_CORES_SETTINGS adds setting words after the set-up's own (the board
// root's etc/cores.conf still wins): tests slow the emulated capture this way.
void startCores(const std::string& params)
{
    std::string words = params;
    if (const char* extra = env("KCAP_CORES_SETTINGS"))
        words += std::string(" ") + extra;
    cores::startOnInstalledKernel(words);
    std::atexit(stopCores);
}

void installBoardPlatform()
{
    // The models start threads. A board program blocks SIGTERM in main and
    // waits for it there, which only works when no thread takes it: these
    // threads are born with it blocked. The caller's mask is put back.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    try {
        selectAlsaConfiguration();
        boardmodels::installAll();
        installEndpoint();
        if (!coreipc::installKernel())
            std::fprintf(stderr, "platform start-up: no inter-processor kernel (chip memory file)\n");
        registerDspServices();
        kcap::platform::setProcessorSetupHook(startCores);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "platform start-up failed: %s\n", e.what());
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

struct BoardStartup {
    BoardStartup() { installBoardPlatform(); }
} gBoardStartup;

}  // namespace
