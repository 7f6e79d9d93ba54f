// Kill and rerun: an application streaming audio is killed at a random moment, then a new one
// opens the same board, enables the audio a random while later (as an application that waits
// for its user does) and streams it for a while; many cycles, under a fixed competing load.
// The new application must see only its own run: every audio record captured after it enabled
// the channel, timestamps spanning no more than its run, and no drop report carried over.
//
// Options: --cycles N (default 10), --load THREADS spinning beside it (default: one per
//          processor), --kill-ms MAX (the killed client lives 0.3 s to MAX, default 6000),
//          --run-ms MS (each checking client streams this long, default 4000),
//          --enable-ms MAX (it enables its audio 0 to MAX after Init, default 8000),
//          --channels N (the killed client streams channels 0 .. N-1, default 8),
//          --gap-ms MAX (the new client starts 0 to MAX after the kill, default 20000: with
//          nobody reading, the board's rings fill), --seed S.
// Each checking client prints what it saw; the run counts the faults.
// Exit status 0 when no checking client saw a fault.
#include "bench/busy_load.h"
#include "bench/sim_root.h"
#include "kcap_sdk.h"
#include "kcapsim_harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kInitWaitMs = 60000;
constexpr uint32_t kChannel = 0;
// A record captured this long before the client enabled its channel is from another run.
constexpr int64_t kStaleMs = 1000;

int64_t wallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Seen {
    std::mutex lock;
    std::vector<int64_t> times;       // capture times of the channel's records
    std::vector<int32_t> dropEvents;  // AUDIODROP values of the channel
};
Seen g_seen;

void onNotify(kCAPCallbackInfo_t* info)
{
    if (info == nullptr || info->payload == nullptr)
        return;
    std::lock_guard<std::mutex> g(g_seen.lock);
    if (info->type == kCAPCallback_AUD_STREAM) {
        const auto* a = static_cast<const kCAPAudioFrameInfo_t*>(info->payload);
        if (a->channel == kChannel)
            g_seen.times.push_back(a->timeStamp.seconds * 1000 + a->timeStamp.milliseconds);
    } else if (info->type == kCAPCallback_INTEGRITY && info->payloadSize == sizeof(kCAPEventInfo_t)) {
        const auto* e = static_cast<const kCAPEventInfo_t*>(info->payload);
        if (e->integrity == kCAPIntegrity_AUDIODROP && e->channel == kChannel && e->state == kCAPEventState_ASSERTED)
            g_seen.dropEvents.push_back(e->value);
    }
}

// The application: opens the board, streams channel 0's audio for runMs (0: until killed) and
// prints one line of what it saw, "result ..." with the faults counted.
int client(unsigned runMs, unsigned enableMs, unsigned channels)
{
    kCAPSystemParams_t p{};
    p.videoInStd = kCAPVideoInStandard_AUTO;
    p.audioSampleRate = kCAPAudioSamplingRate_8KHz;
    p.temperatureThreshold = 70;
    p.ipcTimeoutMs = 10000;
    p.logLevel = kCAPDebugLevel_WARNING;
    std::snprintf(p.logFileName, sizeof p.logFileName, "%s", "rerun");
    std::snprintf(p.configFile, sizeof p.configFile, "%s", "/nonexistent/kcap.conf");
    kCAP_System_SetCallback(&onNotify, nullptr);
    const uint32_t init = kCAP_System_Init(&p, kInitWaitMs);
    if (init != 0 || kCAP_Board_GetInitStatus(0) != 0) {
        std::printf("result open-failed init=%u\n", init);
        kCAP_System_Close();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(enableMs));
    const int64_t enabledAt = wallMs();
    for (uint32_t ch = 0; ch < std::max(1u, channels); ++ch) {
        if (kCAP_AudioEncoder_Start(0, ch, true) != 0 && ch == kChannel) {
            std::printf("result enable-failed\n");
            kCAP_System_Close();
            return 1;
        }
    }
    std::printf("streaming\n");
    std::fflush(stdout);
    if (runMs == 0) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(runMs));
    const int64_t stoppedAt = wallMs();
    kCAP_AudioEncoder_Start(0, kChannel, false);
    kCAP_System_Close();
    std::lock_guard<std::mutex> g(g_seen.lock);
    size_t stale = 0;
    for (int64_t t : g_seen.times)
        stale += t < enabledAt - kStaleMs ? 1 : 0;
    int64_t span = 0;
    if (!g_seen.times.empty()) {
        const auto mm = std::minmax_element(g_seen.times.begin(), g_seen.times.end());
        span = *mm.second - *mm.first;
    }
    int64_t dropped = 0;
    for (int32_t v : g_seen.dropEvents)
        dropped += v;
    const bool spanFault = span > stoppedAt - enabledAt + kStaleMs;
    std::printf("result records=%zu stale=%zu span_ms=%lld run_ms=%lld drop_events=%zu dropped=%lld%s\n",
                g_seen.times.size(), stale, static_cast<long long>(span),
                static_cast<long long>(stoppedAt - enabledAt), g_seen.dropEvents.size(),
                static_cast<long long>(dropped), spanFault ? " span-fault" : "");
    return 0;
}

std::string resultLine(const std::string& out)
{
    const size_t at = out.rfind("result ");
    if (at == std::string::npos)
        return std::string();
    return out.substr(at, out.find('\n', at) - at);
}

long long field(const std::string& line, const std::string& key)
{
    const size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + key.size() + 2);
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned cycles = 10, load = std::max(1u, std::thread::hardware_concurrency());
    unsigned killMs = 6000, runMs = 4000, enableMs = 8000, channels = 8, gapMs = 20000, seed = static_cast<unsigned>(::getpid());
    bool asClient = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--client") {
            asClient = true;
            continue;
        }
        if (a == "--cycles" && v) {
            cycles = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--load" && v) {
            load = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--kill-ms" && v) {
            killMs = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--run-ms" && v) {
            runMs = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--gap-ms" && v) {
            gapMs = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--channels" && v) {
            channels = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--enable-ms" && v) {
            enableMs = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--seed" && v) {
            seed = static_cast<unsigned>(std::atoi(v));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--cycles N] [--load THREADS] [--kill-ms MAX] [--run-ms MS] [--enable-ms MAX] [--channels N]\n"
                         "       [--gap-ms MAX] [--seed S]\n"
                         "  Kills an application streaming audio at random moments and checks what the next one "
                         "receives.\n",
                         argv[0]);
            return a == "--help" || a == "-h" ? 0 : 2;
        }
        ++i;
    }
    if (asClient)
        return client(runMs, enableMs, channels);
    if (cycles == 0 || killMs < 300) {
        std::fprintf(stderr, "cycles > 0, kill-ms >= 300\n");
        return 2;
    }

    kcap::bench::SimRoot root;
    ::setenv("KCAP_SIM_ROOT", root.path().c_str(), 1);
    if (::chdir(root.path().c_str()) != 0)
        return 1;
    kcap::test::Kcapsim sim(root.path());
    if (!sim.start({"--board-programs", "--board", "8008"})) {
        std::fprintf(stderr, "kcapsim did not start:\n%s\n", sim.output().c_str());
        return 1;
    }
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 1;
    const std::string program(exe, static_cast<size_t>(n));

    kcap::bench::BusyLoad busy(load);
    std::mt19937 random(seed);
    unsigned faultyRuns = 0, staleRuns = 0, spanRuns = 0, dropRuns = 0, failedRuns = 0;
    unsigned long long staleRecords = 0, dropped = 0;
    for (unsigned c = 0; c < cycles; ++c) {
        const std::string tag = root.path() + "/client" + std::to_string(c);
        {
            kcap::test::Child killed;
            if (!killed.start({program, "--client", "--run-ms", "0", "--enable-ms", "0", "--channels",
                               std::to_string(channels)},
                              tag + ".killed.out", tag + ".killed.err"))
                return 1;
            const unsigned lifeMs = 300 + static_cast<unsigned>(random() % (killMs - 299));
            std::this_thread::sleep_for(std::chrono::milliseconds(lifeMs));
            killed.signal(SIGKILL);
            killed.wait(30000);
            const unsigned gap = gapMs == 0 ? 0 : static_cast<unsigned>(random() % (gapMs + 1));
            std::printf("cycle %u: client killed after %u ms (%s), the next starts %u ms later\n", c + 1, lifeMs,
                        killed.out().find("streaming") != std::string::npos ? "streaming" : "starting", gap);
            std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        }
        const unsigned delayMs = enableMs == 0 ? 0 : static_cast<unsigned>(random() % (enableMs + 1));
        kcap::test::Child rerun;
        if (!rerun.start({program, "--client", "--run-ms", std::to_string(runMs), "--enable-ms", std::to_string(delayMs),
                          "--channels", "1"},
                         tag + ".out", tag + ".err"))
            return 1;
        rerun.wait(static_cast<int>(runMs + delayMs) + 2 * static_cast<int>(kInitWaitMs));
        const std::string line = resultLine(rerun.out());
        std::printf("cycle %u: audio enabled %u ms after Init: %s\n", c + 1, delayMs,
                    line.empty() ? "no result" : line.c_str());
        std::fflush(stdout);
        if (line.empty() || line.find("failed") != std::string::npos) {
            ++failedRuns;
            continue;
        }
        const long long stale = field(line, "stale"), drops = field(line, "dropped");
        const bool spanFault = line.find("span-fault") != std::string::npos;
        staleRuns += stale > 0 ? 1 : 0;
        spanRuns += spanFault ? 1 : 0;
        dropRuns += drops > 0 ? 1 : 0;
        staleRecords += static_cast<unsigned long long>(std::max(0LL, stale));
        dropped += static_cast<unsigned long long>(std::max(0LL, drops));
        faultyRuns += stale > 0 || spanFault || drops > 0 ? 1 : 0;
    }
    busy.stop();
    std::printf("kill-and-rerun cycles: %u; reruns with faults: %u (stale records in %u, %llu records; span beyond "
                "the run in %u; AUDIODROP reported in %u, %llu frames); reruns that failed: %u\n",
                cycles, faultyRuns, staleRuns, staleRecords, spanRuns, dropRuns, dropped, failedRuns);
    std::printf("load average %s with %u busy threads\n", kcap::bench::loadAverage().c_str(), load);
    return faultyRuns == 0 && failedRuns == 0 ? 0 : 1;
}
