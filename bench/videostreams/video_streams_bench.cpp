// Live video of an 0x8032 board through the C API alone: kcapsim with the real
// board programs and the emulated cores at the inputs' frame rate. Every
// channel taken runs its main stream H.264 4CIF and its second stream CIF,
// MJPEG on half of them and a raw preview on the rest, all at the full rate.
//
// Reported from one measured window:
//  - the application process's CPU outside its own callback (the library's
//    transport and dispatch) per delivered frame and as a share of one core:
//    the process CPU clock less the thread CPU spent inside the callback;
//  - capture-to-callback latency per kind at p50 and p95: the frame's
//    timeStamp against the host clock at callback entry, the board clocks'
//    offset to the host measured by a time exchange (kCAP_Board_GetStatus
//    bracketed by host clock reads, the exchange with the shortest round trip
//    kept) and checked against the smallest delta seen;
//  - the emulated encoders' CPU ("cores-encoder" threads of the board
//    programs) per coded frame and in cores, with the rest of the board
//    programs and the virtual PC beside them.
//
// Setting words of the emulated cores in KCAP_CORES_SETTINGS are passed on.
// Options: --channels N (default: scaled to the cores present, at most 32),
//          --seconds S measured (default 10), --warmup S (default 3).
// Exit status 0 when every kind taken arrived in the measured window.
#include "kcap_sdk.h"
#include "kcapsim_harness.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kBoardChannels = 32;
constexpr uint32_t kInputsPerProcessor = 16;
constexpr uint32_t kInitWaitMs = 60000;
// Channels one core carries on the emulated encoders (H.264 4CIF main and a
// CIF second stream each, at 25 fps); the default scales with the cores.
constexpr double kChannelsPerCore = 4.0;

enum Kind { kH264 = 0, kMjpeg = 1, kRaw = 2, kKinds = 3 };
const char* const kKindNames[kKinds] = {"H.264 4CIF", "MJPEG CIF", "raw CIF"};

int64_t clockNs(clockid_t clock)
{
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What the callback gathers; callbacks come one at a time, the lock only
// keeps the main thread's reads apart.
struct Gathered {
    std::mutex lock;
    bool measuring = false;
    uint64_t frames[kKinds] = {};
    uint64_t bytes[kKinds] = {};
    uint64_t sequenceGaps = 0;
    uint64_t wrongKind = 0;
    std::vector<double> delta[kKinds][2];  // host arrival - frame time (ms), per processor
    int64_t callbackCpuNs = 0;
    uint64_t callbacks = 0;
    uint32_t lastSequence[kBoardChannels][2] = {};
    uint64_t drops = 0;  // the frames' drops: frames lost before each
    bool seen[kBoardChannels][2] = {};
    int kindOf[kBoardChannels] = {};  // second stream's kind
};

Gathered g;

void onNotify(kCAPCallbackInfo_t* info)
{
    const int64_t arrivalNs = clockNs(CLOCK_REALTIME);
    const int64_t cpu0 = clockNs(CLOCK_THREAD_CPUTIME_ID);
    if (info != nullptr && info->type == kCAPCallback_ENC_STREAM && info->payload != nullptr) {
        const auto* v = static_cast<const kCAPVideoFrameInfo_t*>(info->payload);
        const double frameMs = double(v->timeStamp.seconds) * 1000.0 + v->timeStamp.milliseconds + 0.5;
        const double delta = double(arrivalNs) / 1e6 - frameMs;
        std::lock_guard<std::mutex> l(g.lock);
        if (g.measuring && v->channel < kBoardChannels && v->stream < 2) {
            const int kind = v->stream == 0 ? kH264 : g.kindOf[v->channel];
            const uint32_t codec = kind == kH264 ? kCAPVideoCodec_H264
                                   : kind == kMjpeg ? kCAPVideoCodec_MJPEG
                                                    : kCAPVideoCodec_RAW;
            if (v->codec != codec)
                ++g.wrongKind;
            ++g.frames[kind];
            g.bytes[kind] += v->dataSize;
            g.delta[kind][v->channel / kInputsPerProcessor].push_back(delta);
            uint32_t& last = g.lastSequence[v->channel][v->stream];
            if (g.seen[v->channel][v->stream] && v->sequence > last + 1)
                g.sequenceGaps += v->sequence - last - 1;
            last = v->sequence;
            g.drops += v->drops;
            g.seen[v->channel][v->stream] = true;
        }
    }
    const int64_t spent = clockNs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    std::lock_guard<std::mutex> l(g.lock);
    if (g.measuring) {
        g.callbackCpuNs += spent;
        ++g.callbacks;
    }
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(std::ceil(p * double(v.size()))) - (p > 0 ? 1 : 0));
    return v[i];
}

std::string readLine(const std::string& path)
{
    std::string s;
    std::getline(std::ifstream(path), s);
    return s;
}

// CPU seconds (utime + stime) of each thread of a process, keyed by thread id,
// with the threads' names.
struct ThreadCpu {
    std::string name;
    double seconds = 0;
    double switches = 0;  // voluntary context switches: the thread's waits
};
std::map<std::string, ThreadCpu> threadsOf(pid_t pid)
{
    std::map<std::string, ThreadCpu> out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(base.c_str());
    if (!d)
        return out;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string dir = base + "/" + e->d_name;
        const std::string stat = readLine(dir + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields from 3 on, after the name
            if (i == 14)
                utime = std::strtoull(field.c_str(), nullptr, 10);
            if (i == 15)
                stime = std::strtoull(field.c_str(), nullptr, 10);
        }
        double switches = 0;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                switches = std::atof(line.c_str() + 24);
        out[e->d_name] = ThreadCpu{readLine(dir + "/comm"), double(utime + stime) / tick, switches};
    }
    ::closedir(d);
    return out;
}

// CPU seconds per thread name over a window: the threads' times at its end
// less those at its start (threads born inside count whole).
std::map<std::string, double> cpuByName(const std::map<std::string, ThreadCpu>& before,
                                        const std::map<std::string, ThreadCpu>& after, bool switches = false)
{
    std::map<std::string, double> out;
    for (const auto& [tid, t] : after) {
        auto b = before.find(tid);
        const ThreadCpu* was = b != before.end() ? &b->second : nullptr;
        out[t.name] += switches ? t.switches - (was ? was->switches : 0) : t.seconds - (was ? was->seconds : 0);
    }
    return out;
}

// Busy and total jiffies of the whole machine.
void machineTimes(double* busy, double* total)
{
    std::istringstream s(readLine("/proc/stat"));
    std::string cpu;
    s >> cpu;
    double v[10] = {};
    for (double& x : v)
        s >> x;
    *total = 0;
    for (double x : v)
        *total += x;
    *busy = *total - v[3] - v[4];  // less idle and iowait
}

uint32_t coresPresent()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return uint32_t(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

struct Offset {
    double ms = NAN;       // board clock - host clock (UTC)
    double plusMinus = 0;  // half the round trip of the exchange kept, plus the board's millisecond
    bool ok = false;
};

// The board clock of one processor against the host's: kCAP_Board_GetStatus
// bracketed by host clock reads; the exchange with the shortest round trip.
Offset measureOffset(uint32_t processor)
{
    Offset best;
    double bestRtt = 1e300;
    for (int i = 0; i < 25; ++i) {
        kCAPBoardStatus_t st{};
        const int64_t t0 = clockNs(CLOCK_REALTIME);
        const kCAPStatus_t r = kCAP_Board_GetStatus(0, &st, processor);
        const int64_t t1 = clockNs(CLOCK_REALTIME);
        if (r != 0)
            continue;
        const double rttMs = double(t1 - t0) / 1e6;
        if (rttMs < bestRtt) {
            bestRtt = rttMs;
            const double boardMs = double(st.boardTime.seconds) * 1000.0 + st.boardTime.milliseconds + 0.5;
            best.ms = boardMs - double(t0 + t1) / 2e6;
            best.plusMinus = rttMs / 2 + 0.5;
            best.ok = true;
        }
    }
    return best;
}

std::vector<uint32_t> chooseChannels(uint32_t n)
{
    // Half on each processor: inputs 0.. of processor 0, then 16.. of processor 1.
    std::vector<uint32_t> out;
    const uint32_t first = (n + 1) / 2;
    for (uint32_t i = 0; i < first; ++i)
        out.push_back(i);
    for (uint32_t i = 0; i < n - first; ++i)
        out.push_back(kInputsPerProcessor + i);
    return out;
}

bool setStream(uint32_t channel, uint32_t stream, uint32_t codec, uint32_t resolution, uint32_t rate)
{
    const kCAPStreamId_t id{channel, stream};
    VideoEncoderParams_t p{};
    if (kCAP_VideoEncoder_GetChannelParams(0, id, &p) != 0)
        return false;
    p.codec = codec;
    p.resolution = resolution;
    p.frameRate = rate;
    if (codec == kCAPVideoCodec_H264)
        p.gopSize = rate;
    const kCAPStatus_t r = kCAP_VideoEncoder_SetChannelParams(0, id, &p);
    if (r != 0) {
        std::fprintf(stderr, "channel %u stream %u: parameters refused (%u)\n", channel, stream, r);
        return false;
    }
    return kCAP_VideoEncoder_Start(0, id, true) == 0;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv)
{
    const uint32_t cores = coresPresent();
    uint32_t channels = std::clamp(uint32_t(std::lround(kChannelsPerCore * cores)), 2u, kBoardChannels);
    bool forced = false;
    double seconds = 10, warmup = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--channels" && v) {
            channels = uint32_t(std::atoi(v));
            forced = true;
        } else if (a == "--seconds" && v) {
            seconds = std::atof(v);
        } else if (a == "--warmup" && v) {
            warmup = std::atof(v);
        } else {
            std::fprintf(stderr, "usage: %s [--channels 1..32] [--seconds S] [--warmup S]\n", argv[0]);
            return 2;
        }
        ++i;
    }
    if (channels < 1 || channels > kBoardChannels || seconds <= 0 || warmup < 0) {
        std::fprintf(stderr, "channels 1..32, seconds > 0, warm-up >= 0\n");
        return 2;
    }

    kcap::test::TempRoot root;
    ::setenv("KCAP_SIM_ROOT", root.path().c_str(), 1);
    // Full-rate capture; setting words already in KCAP_CORES_SETTINGS are kept
    // after it (trace_latency=<file>, for one).
    const char* extra = std::getenv("KCAP_CORES_SETTINGS");
    const std::string coresSettings = std::string("capture_time_scale=1") + (extra && *extra ? std::string(" ") + extra : "");
    ::setenv("KCAP_CORES_SETTINGS", coresSettings.c_str(), 1);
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
    params.logLevel = kCAPDebugLevel_NORMAL;
    std::snprintf(params.logFileName, sizeof params.logFileName, "%s", "bench");
    const std::string conf = root.path() + "/kcap.conf";  // no overrides: the library's defaults
    std::ofstream(conf) << "<kcapsdk></kcapsdk>\n";
    std::snprintf(params.configFile, sizeof params.configFile, "%s", conf.c_str());
    if (kCAP_System_SetCallback(&onNotify, nullptr) != 0 || kCAP_System_Init(&params, kInitWaitMs) != 0 ||
        kCAP_Board_GetInitStatus(0) != 0) {
        std::fprintf(stderr, "the board did not open\n");
        kCAP_System_Close();
        return 1;
    }
    kCAPBoardCaps_t caps{};
    caps.size = sizeof caps;
    kCAPVideoEncoderCaps_t encCaps{};
    if (kCAP_Board_GetCapabilities(0, &caps) != 0 || caps.videoInputs != kBoardChannels ||
        kCAP_VideoEncoder_GetChannelCaps(0, kCAPStreamId_t{0, 0}, &encCaps) != 0 || encCaps.framerate == 0) {
        std::fprintf(stderr, "not an 0x8032 board\n");
        kCAP_System_Close();
        return 1;
    }
    const uint32_t rate = encCaps.framerate;

    // The board clocks against the host's, before the streams load the machine.
    Offset offset[2] = {measureOffset(0), measureOffset(1)};
    const kCAPTime_t local = kCAP_Utility_GetCurrentTime(false), utc = kCAP_Utility_GetCurrentTime(true);
    const long long libraryShiftS = (long long)(local.seconds - utc.seconds);

    // The library's own cost with the board open and no stream running.
    const int64_t idleWall0 = clockNs(CLOCK_MONOTONIC), idleCpu0 = clockNs(CLOCK_PROCESS_CPUTIME_ID);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idleShare = double(clockNs(CLOCK_PROCESS_CPUTIME_ID) - idleCpu0) /
                             double(clockNs(CLOCK_MONOTONIC) - idleWall0);

    const std::vector<uint32_t> list = chooseChannels(channels);
    uint32_t taken[kKinds] = {};
    bool ok = true;
    for (size_t i = 0; i < list.size() && ok; ++i) {
        const uint32_t ch = list[i];
        g.kindOf[ch] = i % 2 == 0 ? kMjpeg : kRaw;
        ok = setStream(ch, 0, kCAPVideoCodec_H264, kCAPVideoResolution_4CIF, rate) &&
             setStream(ch, 1, g.kindOf[ch] == kMjpeg ? kCAPVideoCodec_MJPEG : kCAPVideoCodec_RAW,
                       kCAPVideoResolution_CIF, rate);
        ++taken[kH264];
        ++taken[g.kindOf[ch]];
    }
    if (!ok) {
        std::fprintf(stderr, "a stream did not start\n");
        kCAP_System_Close();
        return 1;
    }
    {
        std::lock_guard<std::mutex> l(g.lock);
        for (auto& k : g.delta)
            for (auto& v : k)
                v.reserve(size_t(double(rate) * (seconds + 2) * channels));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));

    std::vector<std::pair<pid_t, std::string>> boardPrograms = kcap::test::processesBelow(root.path());
    std::map<std::string, ThreadCpu> boardBefore[2], boardAfter[2], simBefore, simAfter, selfBefore, selfAfter;
    auto boardIndexOf = [](const std::string& path) { return path.find("kcap0.1") != std::string::npos ? 1 : 0; };
    double load0[3] = {}, load1[3] = {}, busy0 = 0, total0 = 0, busy1 = 0, total1 = 0;
    ::getloadavg(load0, 3);
    machineTimes(&busy0, &total0);
    for (const auto& [pid, path] : boardPrograms)
        for (const auto& t : threadsOf(pid))
            boardBefore[boardIndexOf(path)][std::to_string(pid) + "/" + t.first] = t.second;
    simBefore = threadsOf(sim.pid());
    selfBefore = threadsOf(::getpid());
    rusage ru0{};
    ::getrusage(RUSAGE_SELF, &ru0);
    const int64_t wall0 = clockNs(CLOCK_MONOTONIC), proc0 = clockNs(CLOCK_PROCESS_CPUTIME_ID);
    {
        std::lock_guard<std::mutex> l(g.lock);
        g.measuring = true;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    {
        std::lock_guard<std::mutex> l(g.lock);
        g.measuring = false;
    }
    const int64_t wall1 = clockNs(CLOCK_MONOTONIC), proc1 = clockNs(CLOCK_PROCESS_CPUTIME_ID);
    rusage ru1{};
    ::getrusage(RUSAGE_SELF, &ru1);
    selfAfter = threadsOf(::getpid());
    simAfter = threadsOf(sim.pid());
    for (const auto& [pid, path] : boardPrograms)
        for (const auto& t : threadsOf(pid))
            boardAfter[boardIndexOf(path)][std::to_string(pid) + "/" + t.first] = t.second;
    machineTimes(&busy1, &total1);
    ::getloadavg(load1, 3);

    Offset after[2] = {measureOffset(0), measureOffset(1)};
    for (uint32_t ch : list)
        for (uint32_t s = 0; s < 2; ++s)
            kCAP_VideoEncoder_Start(0, kCAPStreamId_t{ch, s}, false);
    kCAP_System_Close();
    sim.stop();

    // ---- figures ----
    const double wall = double(wall1 - wall0) / 1e9;
    const double processCpu = double(proc1 - proc0) / 1e9;
    const double callbackCpu = double(g.callbackCpuNs) / 1e9;
    const double libraryCpu = processCpu - callbackCpu;
    uint64_t delivered = 0;
    for (uint64_t f : g.frames)
        delivered += f;
    const double interval = 1000.0 / rate;

    std::printf("Video streams of an 0x8032 board through the C API (kcapsim, board programs, emulated cores)\n");
    std::printf("channels: %u of 32 (%s; %u cores present)\n", channels,
                forced ? "forced by --channels" : "scaled to the cores present", cores);
    std::printf("streams: %u H.264 4CIF, %u MJPEG CIF, %u raw CIF, all at %u fps; %.1f s measured after %.1f s warm-up\n",
                taken[kH264], taken[kMjpeg], taken[kRaw], rate, wall, warmup);
    std::printf("machine: load average %.2f before, %.2f after (1 min); whole machine %.2f of %u cores busy over the window\n",
                load0[0], load1[0], total1 > total0 ? (busy1 - busy0) / (total1 - total0) * cores : 0.0, cores);
    std::printf("\ndelivered frames (expected %.0f/s per stream):\n", double(rate));
    for (int k = 0; k < kKinds; ++k)
        if (taken[k])
            std::printf("  %-11s %7llu frames, %7.1f/s (%5.1f/s per stream, %3.0f%% of the rate), %.2f MB/s\n",
                        kKindNames[k], (unsigned long long)g.frames[k], g.frames[k] / wall, g.frames[k] / wall / taken[k],
                        100.0 * g.frames[k] / wall / taken[k] / rate, double(g.bytes[k]) / wall / 1e6);
    std::printf("  sequence gaps %llu, drops the frames carry %llu, frames of the wrong codec %llu\n",
                (unsigned long long)g.sequenceGaps, (unsigned long long)g.drops, (unsigned long long)g.wrongKind);

    std::printf("\nhost CPU of the application process (CLOCK_PROCESS_CPUTIME_ID; user %.3f s, system %.3f s by getrusage):\n",
                double(ru1.ru_utime.tv_sec - ru0.ru_utime.tv_sec) + double(ru1.ru_utime.tv_usec - ru0.ru_utime.tv_usec) / 1e6,
                double(ru1.ru_stime.tv_sec - ru0.ru_stime.tv_sec) + double(ru1.ru_stime.tv_usec - ru0.ru_stime.tv_usec) / 1e6);
    std::printf("  whole process %.3f s, inside the callback %.3f s (%llu calls, thread CPU clock at entry and exit)\n",
                processCpu, callbackCpu, (unsigned long long)g.callbacks);
    std::printf("  outside the callback (library transport and dispatch): %.1f us per delivered frame, %.3f of one core "
                "(target at most 0.25: %s)\n",
                delivered ? libraryCpu * 1e6 / double(delivered) : 0.0, libraryCpu / wall,
                verdict(libraryCpu / wall <= 0.25));
    std::printf("  with no stream running (2 s before the streams start): %.3f of one core; the streams' part: %.1f us "
                "per delivered frame\n",
                idleShare, delivered ? (libraryCpu - idleShare * wall) * 1e6 / double(delivered) : 0.0);
    {
        const auto byName = cpuByName(selfBefore, selfAfter);
        std::printf("  by thread (/proc, 10 ms ticks):");
        for (const auto& [name, s] : byName)
            if (s > 0)
                std::printf(" %s %.3f,", name.c_str(), s / wall);
        std::printf(" cores\n");
        std::printf("  waits per delivered frame (voluntary context switches):");
        for (const auto& [name, n] : cpuByName(selfBefore, selfAfter, true))
            if (n > 0 && delivered)
                std::printf(" %s %.2f,", name.c_str(), n / double(delivered));
        std::printf("\n");
    }

    std::printf("\nboard clock offset (board - host UTC): 25 kCAP_Board_GetStatus exchanges per processor, each "
                "bracketed by host clock reads;\n  the one with the shortest round trip kept (board time against the "
                "midpoint; +- half the round trip and the board's millisecond):\n");
    for (int p = 0; p < 2; ++p)
        std::printf("  processor %d: %+.1f ms +- %.1f before the run, %+.1f ms +- %.1f after\n", p, offset[p].ms,
                    offset[p].plusMinus, after[p].ms, after[p].plusMinus);
    if (libraryShiftS != 0)
        std::printf("  (the library keeps local time: %+lld s of it is the host's UTC offset)\n", libraryShiftS);

    bool allKinds = true, latencyMet = true;
    std::printf("\ncapture-to-callback latency (frame timeStamp on the host clock at callback entry; frame interval "
                "%.1f ms):\n", interval);
    for (int k = 0; k < kKinds; ++k) {
        if (!taken[k])
            continue;
        std::vector<double> all;
        double minDelta[2] = {NAN, NAN};
        for (int p = 0; p < 2; ++p) {
            if (!offset[p].ok || g.delta[k][p].empty())
                continue;
            minDelta[p] = *std::min_element(g.delta[k][p].begin(), g.delta[k][p].end());
            for (double d : g.delta[k][p])
                all.push_back(d + offset[p].ms);
        }
        if (all.empty()) {
            allKinds = false;
            std::printf("  %-11s no frames\n", kKindNames[k]);
            continue;
        }
        const double p50 = percentile(all, 0.5), p95 = percentile(all, 0.95);
        latencyMet = latencyMet && p95 < interval;
        std::printf("  %-11s p50 %6.1f ms, p95 %6.1f ms, max %6.1f ms (p95 below one frame interval: %s); "
                    "smallest delta seen %+.1f / %+.1f ms (processor 0 / 1)\n",
                    kKindNames[k], p50, p95, *std::max_element(all.begin(), all.end()), verdict(p95 < interval),
                    minDelta[0], minDelta[1]);
    }

    std::printf("\nboard programs (/proc/<pid>/task/*/stat, by thread name):\n");
    const uint64_t coded = g.frames[kH264] + g.frames[kMjpeg];
    double encoder = 0, boardRest = 0;
    for (int p = 0; p < 2; ++p)
        for (const auto& [name, s] : cpuByName(boardBefore[p], boardAfter[p]))
            (name == "cores-encoder" ? encoder : boardRest) += s;
    std::printf("  emulated encoders (cores-encoder threads): %.2f ms CPU per coded frame (H.264 and MJPEG), %.2f cores\n",
                coded ? encoder * 1e3 / double(coded) : 0.0, encoder / wall);
    std::printf("  rest of the board programs: %.2f cores; virtual PC (kcapsim): %.2f cores\n", boardRest / wall,
                [&] {
                    double s = 0;
                    for (const auto& [name, v] : cpuByName(simBefore, simAfter))
                        s += v;
                    return s;
                }() / wall);
    std::printf("\ntargets: host CPU %s, latency %s\n", verdict(libraryCpu / wall <= 0.25), verdict(latencyMet));
    return allKinds && g.wrongKind == 0 ? 0 : 1;
}
