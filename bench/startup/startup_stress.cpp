// Start-up of an 0x8032 board under a fixed competing load, many times over: each cycle
// initialises the library (the input standard alternating between PAL and AUTO, so that the
// board rebuilds its chain), enables a random set of streams, takes their frames for a while and
// closes. A record of a stream the cycle never enabled, of a stream whose enable call failed,
// or of another codec than the stream was enabled with (the main streams H.264, the second
// streams MJPEG), is a fault and is printed; the run counts each kind. Records are sorted once
// the cycle closed, when every enable call has answered.
//
// Options: --cycles N (default 20), --load THREADS spinning beside it (default: one per
//          processor), --hold-ms MS each cycle streams (default 1500), --seed S,
//          --same-standard (every cycle AUTO: the board keeps its chain).
// Exit status 0 when every cycle opened and enabled its streams and received records of
// those streams alone, each in its codec.
#include "bench/busy_load.h"
#include "bench/sim_root.h"
#include "kcap_sdk.h"
#include "kcapsim_harness.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kBoardChannels = 32;
constexpr uint32_t kInitWaitMs = 60000;

using StreamKey = std::pair<uint32_t, uint32_t>;  // channel, stream

struct Cycle {
    std::mutex lock;
    std::set<StreamKey> enabled;                // enable calls that succeeded
    std::set<StreamKey> refused;                // enable calls that failed
    std::map<StreamKey, uint64_t> records;      // every record of the cycle, by stream
    std::map<StreamKey, uint64_t> foreign;      // records in another codec than the stream's
};

Cycle* g_cycle = nullptr;
std::mutex g_cycleLock;

void onNotify(kCAPCallbackInfo_t* info)
{
    if (info == nullptr || info->type != kCAPCallback_ENC_STREAM || info->payload == nullptr)
        return;
    const auto* v = static_cast<const kCAPVideoFrameInfo_t*>(info->payload);
    std::lock_guard<std::mutex> g(g_cycleLock);
    if (g_cycle == nullptr)
        return;
    std::lock_guard<std::mutex> l(g_cycle->lock);
    const StreamKey k{v->channel, v->stream};
    ++g_cycle->records[k];
    if (v->codec != (v->stream == 0 ? kCAPVideoCodec_H264 : kCAPVideoCodec_MJPEG))
        ++g_cycle->foreign[k];
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned cycles = 20, load = std::max(1u, std::thread::hardware_concurrency());
    unsigned holdMs = 1500, seed = static_cast<unsigned>(::getpid());
    bool sameStandard = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--same-standard") {
            sameStandard = true;
            continue;
        }
        if (a == "--cycles" && v) {
            cycles = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--load" && v) {
            load = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--hold-ms" && v) {
            holdMs = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--seed" && v) {
            seed = static_cast<unsigned>(std::atoi(v));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--cycles N] [--load THREADS] [--hold-ms MS] [--seed S] [--same-standard]\n"
                         "  Start-up cycles of an 0x8032 board under load; counts records of streams never "
                         "enabled.\n",
                         argv[0]);
            return a == "--help" || a == "-h" ? 0 : 2;
        }
        ++i;
    }
    if (cycles == 0) {
        std::fprintf(stderr, "cycles > 0\n");
        return 2;
    }

    kcap::bench::SimRoot root;
    ::setenv("KCAP_SIM_ROOT", root.path().c_str(), 1);
    const char* extra = std::getenv("KCAP_CORES_SETTINGS");
    const std::string cores = std::string("capture_time_scale=1") + (extra && *extra ? std::string(" ") + extra : "");
    ::setenv("KCAP_CORES_SETTINGS", cores.c_str(), 1);
    if (::chdir(root.path().c_str()) != 0)
        return 1;
    kcap::test::Kcapsim sim(root.path());
    if (!sim.start({"--board-programs", "--board", "8032"})) {
        std::fprintf(stderr, "kcapsim did not start:\n%s\n", sim.output().c_str());
        return 1;
    }
    kCAPSystemParams_t params{};
    params.videoInStd = kCAPVideoInStandard_AUTO;
    params.audioSampleRate = kCAPAudioSamplingRate_8KHz;
    params.temperatureThreshold = 70;
    params.ipcTimeoutMs = 10000;  // a loaded machine's board programs answer late
    params.logLevel = kCAPDebugLevel_WARNING;
    std::snprintf(params.logFileName, sizeof params.logFileName, "%s", "stress");
    std::snprintf(params.configFile, sizeof params.configFile, "%s", "/nonexistent/kcap.conf");

    kcap::bench::BusyLoad busy(load);
    std::mt19937 random(seed);
    std::map<StreamKey, uint64_t> strayTotal, refusedTotal, foreignTotal;
    uint64_t strayRecords = 0, refusedRecords = 0, foreignRecords = 0, delivered = 0;
    unsigned failedCycles = 0;
    const auto started = std::chrono::steady_clock::now();
    for (unsigned c = 0; c < cycles; ++c) {
        Cycle cycle;
        {
            std::lock_guard<std::mutex> g(g_cycleLock);
            g_cycle = &cycle;
        }
        if (!sameStandard)
            params.videoInStd = c % 2 == 0 ? kCAPVideoInStandard_PAL : kCAPVideoInStandard_AUTO;
        kCAP_System_SetCallback(&onNotify, nullptr);
        const uint32_t init = kCAP_System_Init(&params, kInitWaitMs);
        const uint32_t board = kCAP_Board_GetInitStatus(0);
        bool ok = init == 0 && board == 0;
        if (!ok)
            std::printf("cycle %u: Init %u, board init status %u\n", c + 1, init, board);
        if (ok) {
            // A few main streams and second streams, random channels (the second streams of the
            // upper channels of each processor stay off more often than not).
            std::vector<StreamKey> picks;
            for (uint32_t ch = 0; ch < kBoardChannels; ++ch) {
                if (random() % 4 == 0)
                    picks.emplace_back(ch, 0);
                if (random() % 8 == 0)
                    picks.emplace_back(ch, 1);
            }
            for (const StreamKey& k : picks) {
                VideoEncoderParams_t e{};
                const kCAPStreamId_t id{k.first, k.second};
                if (kCAP_VideoEncoder_GetChannelParams(0, id, &e) == 0) {
                    e.codec = k.second == 0 ? kCAPVideoCodec_H264 : kCAPVideoCodec_MJPEG;
                    kCAP_VideoEncoder_SetChannelParams(0, id, &e);
                }
                const uint32_t r = kCAP_VideoEncoder_Start(0, kCAPStreamId_t{k.first, k.second}, true);
                {
                    std::lock_guard<std::mutex> l(cycle.lock);
                    (r == 0 ? cycle.enabled : cycle.refused).insert(k);
                }
                if (r != 0) {
                    std::printf("cycle %u: enabling %u.%u: %u\n", c + 1, k.first, k.second, r);
                    ok = false;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        }
        kCAP_System_Close();
        {
            std::lock_guard<std::mutex> g(g_cycleLock);
            g_cycle = nullptr;
        }
        failedCycles += ok ? 0 : 1;
        for (const auto& s : cycle.records) {
            const unsigned long long n = s.second;
            if (cycle.refused.count(s.first) != 0) {
                std::printf("cycle %u: %llu record(s) of stream %u.%u, whose enable failed\n", c + 1, n,
                            s.first.first, s.first.second);
                refusedTotal[s.first] += n;
                refusedRecords += n;
            } else if (cycle.enabled.count(s.first) == 0) {
                std::printf("cycle %u: %llu record(s) of stream %u.%u, never enabled\n", c + 1, n, s.first.first,
                            s.first.second);
                strayTotal[s.first] += n;
                strayRecords += n;
            } else {
                delivered += n;
            }
        }
        for (const auto& s : cycle.foreign) {
            if (cycle.enabled.count(s.first) == 0)
                continue;
            std::printf("cycle %u: %llu record(s) of stream %u.%u in another codec than it was enabled with\n", c + 1,
                        static_cast<unsigned long long>(s.second), s.first.first, s.first.second);
            foreignTotal[s.first] += s.second;
            foreignRecords += s.second;
        }
        std::fflush(stdout);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    busy.stop();
    std::printf("start-up cycles: %u in %.0f s (%u failed to open or enable), %llu records of enabled streams\n",
                cycles, seconds, failedCycles, static_cast<unsigned long long>(delivered));
    std::printf("records of streams never enabled: %llu", static_cast<unsigned long long>(strayRecords));
    for (const auto& s : strayTotal)
        std::printf(" %u.%u:%llu", s.first.first, s.first.second, static_cast<unsigned long long>(s.second));
    std::printf("\nrecords of streams whose enable failed: %llu", static_cast<unsigned long long>(refusedRecords));
    for (const auto& s : refusedTotal)
        std::printf(" %u.%u:%llu", s.first.first, s.first.second, static_cast<unsigned long long>(s.second));
    std::printf("\nrecords in another codec than enabled: %llu", static_cast<unsigned long long>(foreignRecords));
    for (const auto& s : foreignTotal)
        std::printf(" %u.%u:%llu", s.first.first, s.first.second, static_cast<unsigned long long>(s.second));
    std::printf("\nload average %s with %u busy threads\n", kcap::bench::loadAverage().c_str(), load);
    return strayRecords == 0 && refusedRecords == 0 && foreignRecords == 0 && failedCycles == 0 ? 0 : 1;
}
