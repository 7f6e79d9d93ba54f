// Use case 0 with main and sub streams for N seconds (default 30) on an
// emulated board: the encoded main-stream frames that reached the
// application over the frames the capture produced, against 0.95.
//
//   usecase0_bench [seconds] [channels]
//
// Channels default to 16 NTSC inputs, scaled down to the processors present
// (two channels a processor): the output says which.
#include "usecase_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    const unsigned seconds = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 30;
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    unsigned channels = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : std::min(16u, 2 * cpus);
    channels = std::clamp(channels, 1u, 16u);
    std::printf("use case 0: %u NTSC channel(s) of 16 (%u processor(s)), main and sub streams, %u s\n", channels, cpus,
                seconds);

    uctest::UseCaseBoard board;
    std::string inputs;
    for (unsigned i = 0; i < 16; ++i)
        inputs += std::to_string(i) + " present ntsc motion\n";
    board.writeEtc("inputs.conf", inputs);
    const std::string n = std::to_string(channels);
    const uctest::CaseRun run = board.run({"--usecase=0", "--capture-channels=" + n, "--main-streams=" + n,
                                           "--sub-streams=" + n, "--secondaryStreamEnable=1",
                                           "--run-ms=" + std::to_string(seconds * 1000)},
                                          static_cast<int>(seconds * 1000 + 300000));
    if (run.exitCode != 0)
        std::printf("mfwusecase ended with %d:\n%s\n", run.exitCode, run.output.c_str());

    uint64_t mainFrames = 0, subFrames = 0;
    for (const auto& e : run.report.find({"cycle", "1", "encoder"})) {
        // <channel> frames <n> ...
        if (e.size() < 3)
            continue;
        const unsigned ch = static_cast<unsigned>(std::strtoul(e[0].c_str(), nullptr, 10));
        const uint64_t frames = std::strtoull(e[2].c_str(), nullptr, 10);
        (ch < channels ? mainFrames : subFrames) += frames;
    }
    const auto cap = run.report.find({"cycle", "1", "capture_link"});
    uint64_t produced = 0;
    if (!cap.empty() && cap[0].size() >= 7)
        produced = std::strtoull(cap[0][4].c_str(), nullptr, 10) + std::strtoull(cap[0][6].c_str(), nullptr, 10);
    const double ratio = produced ? double(mainFrames) / double(produced) : 0.0;
    std::printf("captured %llu, main-stream frames at the application %llu, sub-stream %llu\n",
                static_cast<unsigned long long>(produced), static_cast<unsigned long long>(mainFrames),
                static_cast<unsigned long long>(subFrames));
    std::printf("reached / produced = %.3f (target >= 0.95): %s\n", ratio, ratio >= 0.95 ? "met" : "NOT met");
    return ratio >= 0.95 ? 0 : 1;
}
