// Use case 0 with main and sub streams for N seconds (default 30) on an
// emulated board: the encoded frames of both streams that reached the
// application over the frames due from the inputs' pictures (one a stream
// per input picture), against 0.95.
//
//   usecase0_bench [--busy N] [seconds] [channels]
//
// Channels default to 16 NTSC inputs, scaled down to the processors this
// program may run on (two channels a processor): the output says which.
// --busy N: N threads of this program spin on other work for the whole run.
// Ended by SIGINT, SIGTERM or SIGHUP, it ends mfwusecase and removes its board.
#include "bench/busy_load.h"
#include "bench/child_guard.h"
#include "usecase_harness.h"

#include <algorithm>
#include <sched.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kSubBase = 16;  // the first sub-stream channel of the encoder

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c + "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned busy = 0;
    std::vector<const char*> pos;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--busy" && i + 1 < argc) {
            busy = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "usage: %s [--busy N] [seconds] [channels]\n", argv[0]);
            return 2;
        } else {
            pos.push_back(argv[i]);
        }
    }
    if (busy > 256) {
        std::fprintf(stderr, "busy 0..256\n");
        return 2;
    }
    const unsigned seconds = pos.size() > 0 ? static_cast<unsigned>(std::strtoul(pos[0], nullptr, 10)) : 30;
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = std::max(1, CPU_COUNT(&set));
    unsigned channels = pos.size() > 1 ? static_cast<unsigned>(std::strtoul(pos[1], nullptr, 10)) : std::min(16u, 2 * cpus);
    channels = std::clamp(channels, 1u, 16u);
    std::printf("use case 0: %u NTSC channel(s) of 16 encoded (%u processor(s) for this program), main and sub "
                "streams, %u s\n",
                channels, cpus, seconds);

    // Started before the board so that the whole run competes with it.
    std::unique_ptr<kcap::bench::BusyLoad> load;
    if (busy)
        load = std::make_unique<kcap::bench::BusyLoad>(busy);

    uctest::UseCaseBoard board;
    // Ended by a signal, the benchmark ends mfwusecase and removes the
    // board's folder.
    const std::string& boardRoot = board.root();
    const kcap::bench::GuardedFolder guard(boardRoot.substr(0, boardRoot.rfind('/')));
    std::string inputs;
    for (unsigned i = 0; i < 16; ++i)
        inputs += std::to_string(i) + " present ntsc motion\n";
    board.writeEtc("inputs.conf", inputs);
    // The chain always captures and de-interlaces its sixteen inputs and
    // numbers the encoder's channels by them (main streams 0..15, sub streams
    // 16..31): fewer channels means the encoder codes only those of inputs
    // 0..channels-1.
    std::string only;
    for (unsigned i = 0; i < channels; ++i)
        only += std::to_string(i) + "," + std::to_string(kSubBase + i) + (i + 1 < channels ? "," : "");
    const uctest::CaseRun run = board.run({"--usecase=0", "--main-streams=16", "--sub-streams=16",
                                           "--secondaryStreamEnable=1", "--encode-only=" + only,
                                           "--run-ms=" + std::to_string(seconds * 1000)},
                                          static_cast<int>(seconds * 1000 + 300000));
    if (load)
        load->stop();
    if (run.exitCode != 0)
        std::printf("mfwusecase ended with %d:\n%s\n", run.exitCode, run.output.c_str());

    uint64_t mainFrames = 0, subFrames = 0;
    for (const auto& e : run.report.find({"cycle", "1", "encoder"})) {
        // <channel> frames <n> ...
        if (e.size() < 3)
            continue;
        const unsigned ch = static_cast<unsigned>(std::strtoul(e[0].c_str(), nullptr, 10));
        const uint64_t frames = std::strtoull(e[2].c_str(), nullptr, 10);
        if (ch < channels)
            mainFrames += frames;
        else if (ch >= kSubBase && ch < kSubBase + channels)
            subFrames += frames;
    }
    // Each input gives a picture every NTSC frame period while the capture
    // runs, whether the chain takes it or not; each picture is due once on
    // the main and once on the sub stream.
    const uint64_t captureMs = run.report.number({"cycle", "1", "capture_ms"});
    const uint64_t produced = channels * captureMs * 30 / 1000;
    const auto ratioOf = [produced](uint64_t frames) { return produced ? double(frames) / double(produced) : 0.0; };
    const double ratio = produced ? double(mainFrames + subFrames) / double(2 * produced) : 0.0;
    std::printf("machine load (1, 5, 15 min): %s", loadAverage().c_str());
    std::printf("competing load: %u busy thread(s) started by this program\n", busy);
    std::printf("capture ran %llu ms: %llu pictures of the inputs; at the application %llu main-stream frames (%.3f), "
                "%llu sub-stream frames (%.3f)\n",
                static_cast<unsigned long long>(captureMs), static_cast<unsigned long long>(produced),
                static_cast<unsigned long long>(mainFrames), ratioOf(mainFrames),
                static_cast<unsigned long long>(subFrames), ratioOf(subFrames));
    std::printf("reached / produced = %.3f (target >= 0.95): %s\n", ratio, ratio >= 0.95 ? "met" : "NOT met");
    if (ratio < 0.95)
        for (const auto& e : run.report.find({"cycle", "1", "link_counts"})) {
            std::string line;
            for (const auto& w : e)
                line += " " + w;
            std::printf("  link%s\n", line.c_str());
        }
    return ratio >= 0.95 ? 0 : 1;
}
