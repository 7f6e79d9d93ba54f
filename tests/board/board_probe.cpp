// A board process for end-to-end tests: the board context (device node,
// channels, monitor), the remote-debug task, echo service on the control and
// video channels, audio records, and optionally an on-board watchdog that
// stops being kicked. Records the host sends on any of the four channels
// come back on the same channel; the record "settings" on the control
// channel also makes the monitor take its settings again, as System
// Initialize does in the board application (pending reports go out again).
//
//   kcap_board_probe ROOT ENDPOINT [--host-level N] [--watchdog-ms MS --kicks K] [--open-only]
//
// ENDPOINT is a shared file standing in for the endpoint node, or
// "--pcie SIM_ROOT FUNCTION": the virtual PCIe function of a running kcapsim.
#include "board_context.h"
#include "board_device.h"
#include "clock.h"
#include "log.h"
#include "sysmonitor.h"

#include "boardmodels/models.h"
#include "boardsys/sys.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    // SIGTERM goes to sigwait below in every thread, so a stop is always the
    // orderly one.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    boardsys::setRoot(argv[1]);
    boardmodels::installAll();
    int first = 3;
    int installed = 0;
    if (std::strcmp(argv[2], "--pcie") == 0) {
        if (argc < 5)
            return 2;
        installed = boardmodels::installPcieEndpoint("/dev/kcap_ep0", argv[3],
                                                     static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
        first = 5;
    } else {
        installed = boardmodels::installSharedFileEndpoint("/dev/kcap_ep0", argv[2]);
    }
    if (installed != 0)
        return 3;
    int hostLevel = 3, watchdogMs = 0, kicks = 0;
    bool openOnly = false;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--host-level" && i + 1 < argc)
            hostLevel = std::atoi(argv[++i]);
        else if (a == "--watchdog-ms" && i + 1 < argc)
            watchdogMs = std::atoi(argv[++i]);
        else if (a == "--kicks" && i + 1 < argc)
            kicks = std::atoi(argv[++i]);
        else if (a == "--open-only")
            openOnly = true;
    }
    if (openOnly) {
        kcap::BoardDevice dev;
        int r = dev.open(kcap::findBoardDevice());
        std::printf("open %d\n", r);
        return r == 0 ? 0 : 1;
    }

    kcap::BoardContext& c = kcap::BoardContext::instance();
    // The node is open and the board's channels are built.
    std::printf("channels %s\n", c.control().hasRings() ? "built" : "missing");
    std::fflush(stdout);
    c.setHostLogLevel(hostLevel);
    kcap::log("kCAP application started", 1, 5);
    kcap::RemoteDebugTask remote(0);
    remote.start();

    std::atomic<bool> stop{false};
    auto echo = [&](kcap::Channel& ch) {
        static const std::string kSettings = "settings";
        std::vector<uint8_t> buf(kcap::message::kMaxMessageSize);
        while (!stop.load()) {
            int n = ch.receive(buf.data(), static_cast<uint32_t>(buf.size()), 200);
            if (n <= 0)
                continue;
            if (&ch == &c.control() && static_cast<size_t>(n) == kSettings.size() &&
                std::memcmp(buf.data(), kSettings.data(), kSettings.size()) == 0)
                c.monitor().settingsChanged();
            ch.send(buf.data(), static_cast<uint32_t>(n), 1000);
        }
    };
    std::thread control(echo, std::ref(static_cast<kcap::Channel&>(c.control())));
    std::thread video(echo, std::ref(static_cast<kcap::Channel&>(c.videoStream())));
    std::thread audioEcho(echo, std::ref(static_cast<kcap::Channel&>(c.audioStream())));
    std::thread notifierEcho(echo, std::ref(static_cast<kcap::Channel&>(c.notifier())));
    std::thread audio([&] {
        for (unsigned i = 0; !stop.load(); ++i) {
            const std::string rec = "audio " + std::to_string(i);
            c.audioStream().send(rec.data(), static_cast<uint32_t>(rec.size()), 0);
            kcap::log("probe line " + std::to_string(i), 3, 5);
            kcap::sleepMs(200);
        }
    });
    if (watchdogMs > 0) {
        c.devWatchdog().setTimeout(watchdogMs);
        for (int i = 0; i < kicks; ++i) {
            kcap::sleepMs(500);
            c.devWatchdog().kick();
        }
        // No more kicks: the watchdog ends this process.
    }

    int sig = 0;
    sigwait(&term, &sig);
    stop.store(true);
    remote.stop();
    control.join();
    video.join();
    audioEcho.join();
    notifierEcho.join();
    audio.join();
    c.devWatchdog().setTimeout(0);
    c.recordReset(0);
    return 0;
}
