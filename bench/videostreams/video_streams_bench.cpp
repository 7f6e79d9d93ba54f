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
//  - the emulated cores' CPU (the board programs' "cores-*" threads) per
//    delivered frame, the encoders' part of it per coded frame, the whole
//    board programs and the virtual PC beside them;
//  - each board program's CPU while the board is open and no stream runs.
//
// Setting words of the emulated cores in KCAP_CORES_SETTINGS are passed on.
// Options: --channels N per board (default: scaled to the cores present, at
//          most 32), --boards B (1 or 2 boards of model 0x8032, default 1),
//          --seconds S measured (default 10), --warmup S (default 3),
//          --idle S with the boards open and no stream (default 3),
//          --busy N threads spinning on other work for the whole run, in a
//          child process (default 0).
// Exit status 0 when every kind taken arrived in the measured window.
#include "bench/busy_load.h"
#include "bench/sim_root.h"
#include "kcap_sdk.h"
#include "kcapsim_harness.h"

#include <fcntl.h>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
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
constexpr uint32_t kMaxBoards = 2;
constexpr uint32_t kProcessors = 2;  // of an 0x8032 board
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
    std::vector<double> delta[kKinds][kMaxBoards][kProcessors];  // host arrival - frame time (ms)
    int64_t callbackCpuNs = 0;
    uint64_t callbacks = 0;
    uint32_t lastSequence[kMaxBoards][kBoardChannels][2] = {};
    uint64_t drops = 0;  // the frames' drops: frames lost before each
    bool seen[kMaxBoards][kBoardChannels][2] = {};
    int kindOf[kBoardChannels] = {};  // second stream's kind (the same on every board)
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
        const uint32_t board = info->boardIndex;
        std::lock_guard<std::mutex> l(g.lock);
        if (g.measuring && board < kMaxBoards && v->channel < kBoardChannels && v->stream < 2) {
            const int kind = v->stream == 0 ? kH264 : g.kindOf[v->channel];
            const uint32_t codec = kind == kH264 ? kCAPVideoCodec_H264
                                   : kind == kMjpeg ? kCAPVideoCodec_MJPEG
                                                    : kCAPVideoCodec_RAW;
            if (v->codec != codec)
                ++g.wrongKind;
            ++g.frames[kind];
            g.bytes[kind] += v->dataSize;
            g.delta[kind][board][v->channel / kInputsPerProcessor].push_back(delta);
            uint32_t& last = g.lastSequence[board][v->channel][v->stream];
            if (g.seen[board][v->channel][v->stream] && v->sequence > last + 1)
                g.sequenceGaps += v->sequence - last - 1;
            last = v->sequence;
            g.drops += v->drops;
            g.seen[board][v->channel][v->stream] = true;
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
Offset measureOffset(uint32_t board, uint32_t processor)
{
    Offset best;
    double bestRtt = 1e300;
    for (int i = 0; i < 25; ++i) {
        kCAPBoardStatus_t st{};
        const int64_t t0 = clockNs(CLOCK_REALTIME);
        const kCAPStatus_t r = kCAP_Board_GetStatus(board, &st, processor);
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

bool setStream(uint32_t board, uint32_t channel, uint32_t stream, uint32_t codec, uint32_t resolution, uint32_t rate)
{
    const kCAPStreamId_t id{channel, stream};
    VideoEncoderParams_t p{};
    if (kCAP_VideoEncoder_GetChannelParams(board, id, &p) != 0)
        return false;
    p.codec = codec;
    p.resolution = resolution;
    p.frameRate = rate;
    if (codec == kCAPVideoCodec_H264)
        p.gopSize = rate;
    const kCAPStatus_t r = kCAP_VideoEncoder_SetChannelParams(board, id, &p);
    if (r != 0) {
        std::fprintf(stderr, "board %u channel %u stream %u: parameters refused (%u)\n", board, channel, stream, r);
        return false;
    }
    return kCAP_VideoEncoder_Start(board, id, true) == 0;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The board and processor of a board program from its path below the sim
// root (".../boards/kcap<b>.<p>/..."); {0, 0} when the path names none.
std::pair<uint32_t, uint32_t> programOf(const std::string& path)
{
    const size_t at = path.find("/boards/kcap");
    unsigned b = 0, p = 0;
    if (at == std::string::npos || std::sscanf(path.c_str() + at, "/boards/kcap%u.%u", &b, &p) != 2 || b >= kMaxBoards ||
        p >= kProcessors)
        return {0, 0};
    return {b, p};
}

// CPU seconds of the threads of every board program, keyed by
// "<pid>/<tid>", with the threads' names.
std::map<std::string, ThreadCpu> boardThreads(const std::vector<std::pair<pid_t, std::string>>& programs)
{
    std::map<std::string, ThreadCpu> out;
    for (const auto& [pid, path] : programs)
        for (const auto& t : threadsOf(pid))
            out[std::to_string(pid) + "/" + t.first] = t.second;
    return out;
}

// The competing load in a child process of its own, so that this process's
// CPU clock holds the library alone: it runs until the object goes away (or
// this process ends).
class BusyChild {
public:
    explicit BusyChild(unsigned threads)
    {
        int fds[2];
        if (threads == 0 || ::pipe2(fds, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            {
                kcap::bench::BusyLoad load(threads);
                char c;
                while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
                }
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        write_ = pid_ > 0 ? fds[1] : -1;
        if (pid_ < 0)
            ::close(fds[1]);
    }
    ~BusyChild() { stop(); }
    void stop()
    {
        if (write_ >= 0)
            ::close(write_);
        write_ = -1;
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int write_ = -1;
};

// Thread names the emulated cores give their threads.
bool isCoresThread(const std::string& name) { return name.rfind("cores-", 0) == 0; }

}  // namespace

int main(int argc, char** argv)
{
    const uint32_t cores = coresPresent();
    uint32_t channels = std::clamp(uint32_t(std::lround(kChannelsPerCore * cores)), 2u, kBoardChannels);
    uint32_t boards = 1, busy = 0;
    bool forced = false;
    double seconds = 10, warmup = 3, idle = 3;
    for (int i = 1; i < argc; i += 2) {  // every option takes a value
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--channels" && v) {
            channels = uint32_t(std::atoi(v));
            forced = true;
        } else if (a == "--boards" && v) {
            boards = uint32_t(std::atoi(v));
        } else if (a == "--seconds" && v) {
            seconds = std::atof(v);
        } else if (a == "--warmup" && v) {
            warmup = std::atof(v);
        } else if (a == "--idle" && v) {
            idle = std::atof(v);
        } else if (a == "--busy" && v) {
            busy = uint32_t(std::atoi(v));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--channels 1..32] [--boards 1|2] [--seconds S] [--warmup S] [--idle S] [--busy N]\n",
                         argv[0]);
            return 2;
        }
    }
    if (channels < 1 || channels > kBoardChannels || boards < 1 || boards > kMaxBoards || seconds <= 0 || warmup < 0 ||
        idle < 0 || busy > 256) {
        std::fprintf(stderr, "channels 1..32, boards 1..2, seconds > 0, warm-up and idle >= 0, busy 0..256\n");
        return 2;
    }
    // The competing load runs from before the boards start to the end.
    BusyChild load(busy);

    kcap::bench::SimRoot root;
    ::setenv("KCAP_SIM_ROOT", root.path().c_str(), 1);
    // Full-rate capture; setting words already in KCAP_CORES_SETTINGS are kept
    // after it (trace_latency=<file>, for one).
    const char* extra = std::getenv("KCAP_CORES_SETTINGS");
    const std::string coresSettings = std::string("capture_time_scale=1") + (extra && *extra ? std::string(" ") + extra : "");
    ::setenv("KCAP_CORES_SETTINGS", coresSettings.c_str(), 1);
    if (::chdir(root.path().c_str()) != 0)
        return 1;
    kcap::test::Kcapsim sim(root.path());
    std::vector<std::string> simArgs = {"--board-programs"};
    for (uint32_t b = 0; b < boards; ++b) {
        simArgs.push_back("--board");
        simArgs.push_back("8032");
    }
    if (!sim.start(simArgs)) {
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
    bool open = kCAP_System_SetCallback(&onNotify, nullptr) == 0 && kCAP_System_Init(&params, kInitWaitMs) == 0;
    for (uint32_t b = 0; b < boards && open; ++b)
        open = kCAP_Board_GetInitStatus(b) == 0;
    if (!open) {
        std::fprintf(stderr, "the boards did not open\n");
        kCAP_System_Close();
        return 1;
    }
    uint32_t rate = 0;
    for (uint32_t b = 0; b < boards; ++b) {
        kCAPBoardCaps_t caps{};
        caps.size = sizeof caps;
        kCAPVideoEncoderCaps_t encCaps{};
        if (kCAP_Board_GetCapabilities(b, &caps) != 0 || caps.videoInputs != kBoardChannels ||
            kCAP_VideoEncoder_GetChannelCaps(b, kCAPStreamId_t{0, 0}, &encCaps) != 0 || encCaps.framerate == 0) {
            std::fprintf(stderr, "board %u: not an 0x8032 board\n", b);
            kCAP_System_Close();
            return 1;
        }
        rate = encCaps.framerate;
    }

    // The board clocks against the host's, before the streams load the machine.
    Offset offset[kMaxBoards][kProcessors], after[kMaxBoards][kProcessors];
    for (uint32_t b = 0; b < boards; ++b)
        for (uint32_t p = 0; p < kProcessors; ++p)
            offset[b][p] = measureOffset(b, p);
    const kCAPTime_t local = kCAP_Utility_GetCurrentTime(false), utc = kCAP_Utility_GetCurrentTime(true);
    const long long libraryShiftS = (long long)(local.seconds - utc.seconds);

    // The library's and the board programs' cost with the boards open and no
    // stream running.
    const std::vector<std::pair<pid_t, std::string>> boardPrograms = kcap::test::processesBelow(root.path());
    const std::map<std::string, ThreadCpu> idleBefore = boardThreads(boardPrograms);
    const int64_t idleWall0 = clockNs(CLOCK_MONOTONIC), idleCpu0 = clockNs(CLOCK_PROCESS_CPUTIME_ID);
    std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    const double idleWall = double(clockNs(CLOCK_MONOTONIC) - idleWall0) / 1e9;
    const double idleShare = idleWall > 0 ? double(clockNs(CLOCK_PROCESS_CPUTIME_ID) - idleCpu0) / 1e9 / idleWall : 0.0;
    const std::map<std::string, ThreadCpu> idleAfter = boardThreads(boardPrograms);

    const std::vector<uint32_t> list = chooseChannels(channels);
    uint32_t taken[kKinds] = {};
    bool ok = true;
    for (size_t i = 0; i < list.size() && ok; ++i) {
        const uint32_t ch = list[i];
        g.kindOf[ch] = i % 2 == 0 ? kMjpeg : kRaw;
        for (uint32_t b = 0; b < boards && ok; ++b) {
            ok = setStream(b, ch, 0, kCAPVideoCodec_H264, kCAPVideoResolution_4CIF, rate) &&
                 setStream(b, ch, 1, g.kindOf[ch] == kMjpeg ? kCAPVideoCodec_MJPEG : kCAPVideoCodec_RAW,
                           kCAPVideoResolution_CIF, rate);
            ++taken[kH264];
            ++taken[g.kindOf[ch]];
        }
    }
    if (!ok) {
        std::fprintf(stderr, "a stream did not start\n");
        kCAP_System_Close();
        return 1;
    }
    {
        std::lock_guard<std::mutex> l(g.lock);
        for (auto& k : g.delta)
            for (auto& b : k)
                for (auto& v : b)
                    v.reserve(size_t(double(rate) * (seconds + 2) * channels));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));

    std::map<std::string, ThreadCpu> boardBefore, boardAfter, simBefore, simAfter, selfBefore, selfAfter;
    double load0[3] = {}, load1[3] = {}, busy0 = 0, total0 = 0, busy1 = 0, total1 = 0;
    ::getloadavg(load0, 3);
    machineTimes(&busy0, &total0);
    boardBefore = boardThreads(boardPrograms);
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
    boardAfter = boardThreads(boardPrograms);
    machineTimes(&busy1, &total1);
    ::getloadavg(load1, 3);

    for (uint32_t b = 0; b < boards; ++b)
        for (uint32_t p = 0; p < kProcessors; ++p)
            after[b][p] = measureOffset(b, p);
    for (uint32_t b = 0; b < boards; ++b)
        for (uint32_t ch : list)
            for (uint32_t s = 0; s < 2; ++s)
                kCAP_VideoEncoder_Start(b, kCAPStreamId_t{ch, s}, false);
    kCAP_System_Close();
    sim.stop();
    load.stop();

    // ---- figures ----
    const double wall = double(wall1 - wall0) / 1e9;
    const double processCpu = double(proc1 - proc0) / 1e9;
    const double callbackCpu = double(g.callbackCpuNs) / 1e9;
    const double libraryCpu = processCpu - callbackCpu;
    uint64_t delivered = 0;
    for (uint64_t f : g.frames)
        delivered += f;
    const double interval = 1000.0 / rate;

    std::printf("Video streams of %u 0x8032 board(s) through the C API (kcapsim, board programs, emulated cores)\n", boards);
    std::printf("channels: %u of 32 a board (%s; %u cores present)\n", channels,
                forced ? "forced by --channels" : "scaled to the cores present", cores);
    std::printf("streams: %u H.264 4CIF, %u MJPEG CIF, %u raw CIF, all at %u fps; %.1f s measured after %.1f s warm-up\n",
                taken[kH264], taken[kMjpeg], taken[kRaw], rate, wall, warmup);
    std::printf("machine: load average %.2f before, %.2f after (1 min); whole machine %.2f of %u cores busy over the window; "
                "competing load: %u busy thread(s) started by this program\n",
                load0[0], load1[0], total1 > total0 ? (busy1 - busy0) / (total1 - total0) * cores : 0.0, cores, busy);
    std::printf("\ndelivered frames (expected %.0f/s per stream):\n", double(rate));
    bool shareMet = true;
    for (int k = 0; k < kKinds; ++k)
        if (taken[k]) {
            const double share = 100.0 * g.frames[k] / wall / taken[k] / rate;
            shareMet = shareMet && share >= 98.0;
            std::printf("  %-11s %7llu frames, %7.1f/s (%5.1f/s per stream, %5.1f%% of the rate), %.2f MB/s\n", kKindNames[k],
                        (unsigned long long)g.frames[k], g.frames[k] / wall, g.frames[k] / wall / taken[k], share,
                        double(g.bytes[k]) / wall / 1e6);
        }
    std::printf("  sequence gaps %llu, drops the frames carry %llu, frames of the wrong codec %llu\n",
                (unsigned long long)g.sequenceGaps, (unsigned long long)g.drops, (unsigned long long)g.wrongKind);
    std::printf("  every kind at 98%% of the rate or more: %s\n", verdict(shareMet));

    std::printf("\nhost CPU of the application process (CLOCK_PROCESS_CPUTIME_ID; user %.3f s, system %.3f s by getrusage):\n",
                double(ru1.ru_utime.tv_sec - ru0.ru_utime.tv_sec) + double(ru1.ru_utime.tv_usec - ru0.ru_utime.tv_usec) / 1e6,
                double(ru1.ru_stime.tv_sec - ru0.ru_stime.tv_sec) + double(ru1.ru_stime.tv_usec - ru0.ru_stime.tv_usec) / 1e6);
    std::printf("  whole process %.3f s, inside the callback %.3f s (%llu calls, thread CPU clock at entry and exit)\n",
                processCpu, callbackCpu, (unsigned long long)g.callbacks);
    std::printf("  outside the callback (library transport and dispatch): %.1f us per delivered frame, %.3f of one core "
                "(target at most 0.25: %s)\n",
                delivered ? libraryCpu * 1e6 / double(delivered) : 0.0, libraryCpu / wall,
                verdict(libraryCpu / wall <= 0.25));
    std::printf("  with no stream running (%.1f s before the streams start): %.3f of one core; the streams' part: %.1f us "
                "per delivered frame\n",
                idleWall, idleShare, delivered ? (libraryCpu - idleShare * wall) * 1e6 / double(delivered) : 0.0);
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
    for (uint32_t b = 0; b < boards; ++b)
        for (uint32_t p = 0; p < kProcessors; ++p)
            std::printf("  board %u processor %u: %+.1f ms +- %.1f before the run, %+.1f ms +- %.1f after\n", b, p,
                        offset[b][p].ms, offset[b][p].plusMinus, after[b][p].ms, after[b][p].plusMinus);
    if (libraryShiftS != 0)
        std::printf("  (the library keeps local time: %+lld s of it is the host's UTC offset)\n", libraryShiftS);

    bool allKinds = true, latencyMet = true;
    std::printf("\ncapture-to-callback latency (frame timeStamp on the host clock at callback entry; frame interval "
                "%.1f ms):\n", interval);
    for (int k = 0; k < kKinds; ++k) {
        if (!taken[k])
            continue;
        std::vector<double> all;
        double minDelta = NAN;
        for (uint32_t b = 0; b < boards; ++b)
            for (uint32_t p = 0; p < kProcessors; ++p) {
                const std::vector<double>& d = g.delta[k][b][p];
                if (!offset[b][p].ok || d.empty())
                    continue;
                const double m = *std::min_element(d.begin(), d.end());
                minDelta = std::isnan(minDelta) ? m : std::min(minDelta, m);
                for (double x : d)
                    all.push_back(x + offset[b][p].ms);
            }
        if (all.empty()) {
            allKinds = false;
            std::printf("  %-11s no frames\n", kKindNames[k]);
            continue;
        }
        const double p50 = percentile(all, 0.5), p95 = percentile(all, 0.95);
        latencyMet = latencyMet && p95 < interval;
        std::printf("  %-11s p50 %6.1f ms, p95 %6.1f ms, max %6.1f ms (p95 below one frame interval: %s); "
                    "smallest delta seen %+.1f ms\n",
                    kKindNames[k], p50, p95, *std::max_element(all.begin(), all.end()), verdict(p95 < interval), minDelta);
    }

    // The board programs: the emulated cores' threads (named "cores-..."),
    // the encoders among them, and the rest of each program.
    std::printf("\nboard programs (/proc/<pid>/task/*/stat, by thread name; %zu programs):\n", boardPrograms.size());
    const uint64_t coded = g.frames[kH264] + g.frames[kMjpeg];
    double encoder = 0, coresCpu = 0, boardRest = 0;
    std::map<std::string, double> coresByName;
    for (const auto& [name, s] : cpuByName(boardBefore, boardAfter)) {
        if (name == "cores-encoder")
            encoder += s;
        if (isCoresThread(name)) {
            coresCpu += s;
            coresByName[name] += s;
        } else {
            boardRest += s;
        }
    }
    double simCpu = 0;
    for (const auto& [name, v] : cpuByName(simBefore, simAfter))
        simCpu += v;
    std::printf("  emulated cores (cores-* threads): %.2f ms CPU per delivered frame, %.2f cores (",
                delivered ? coresCpu * 1e3 / double(delivered) : 0.0, coresCpu / wall);
    for (const auto& [name, s] : coresByName)
        std::printf(" %s %.2f", name.c_str(), s / wall);
    std::printf(" )\n");
    std::printf("  emulated encoders (cores-encoder threads): %.2f ms CPU per coded frame (H.264 and MJPEG)\n",
                coded ? encoder * 1e3 / double(coded) : 0.0);
    std::printf("  whole board programs: %.2f ms CPU per delivered frame, %.2f cores (rest of the programs %.2f); "
                "virtual PC (kcapsim): %.2f cores\n",
                delivered ? (coresCpu + boardRest) * 1e3 / double(delivered) : 0.0, (coresCpu + boardRest) / wall,
                boardRest / wall, simCpu / wall);
    {
        std::map<std::pair<uint32_t, uint32_t>, double> perProgram;
        for (const auto& [pid, path] : boardPrograms) {
            const std::string prefix = std::to_string(pid) + "/";
            double s = 0;
            for (const auto& [key, t] : idleAfter)
                if (key.rfind(prefix, 0) == 0) {
                    auto b = idleBefore.find(key);
                    s += t.seconds - (b != idleBefore.end() ? b->second.seconds : 0.0);
                }
            perProgram[programOf(path)] += s;
        }
        double worst = 0;
        std::printf("  open and idle (%.1f s with no stream, before the streams start), each program:", idleWall);
        for (const auto& [bp, s] : perProgram) {
            const double share = idleWall > 0 ? s / idleWall : 0.0;
            worst = std::max(worst, share);
            std::printf(" kcap%u.%u %.3f,", bp.first, bp.second, share);
        }
        std::printf(" cores (at most 0.1: %s)\n", verdict(worst <= 0.1));
    }
    std::printf("\ntargets: host CPU %s, delivered %s, latency %s\n", verdict(libraryCpu / wall <= 0.25), verdict(shareMet),
                verdict(latencyMet));
    return allKinds && g.wrongKind == 0 ? 0 : 1;
}
