// The Stream In thread of one sixteen-input processor at full rate: every
// input's main stream H.264 4CIF and its sub stream a RAW CIF preview, both at
// the board frame rate, from the real chain on the emulated cores (a process
// set up as kcapapp is). The thread's CPU per delivered frame and its share
// of one core; the encoder link's coding threads' CPU per coded frame beside
// it. The host end of the video channel copies every record as a ring write
// would and counts it.
//
// Argument 1: the streams on; 0: none, the thread's cost with nothing to deliver.
// KCAP_STREAMIN_BENCH_SECONDS: measured seconds (default 10, after 3 s warm-up).
#include "board_context.h"
#include "control_task.h"
#include "media_api_mfw.h"
#include "stream_in_task.h"
#include "subsystem_manager.h"

#include "boardaudio/audio.h"
#include "boardmodels/models.h"
#include "boardsys/sys.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "link_api/system_ipc.h"
#include "osa.h"
#include "system_priv.h"

#include <benchmark/benchmark.h>

#include "bench/main.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kcap;
using namespace kcap::message;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kInputs = 16;
constexpr uint32_t kCodecH264 = 2, kCodecRaw = 4;
constexpr uint32_t kRes4Cif = 4, kResCif = 8;

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// User and system CPU seconds of one thread of this process.
void threadTimes(pid_t tid, double* user, double* system)
{
    *user = *system = 0;
    std::string stat;
    std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/stat"), stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            *user = double(std::strtoull(field.c_str(), nullptr, 10)) / tick;
        if (i == 15)
            *system = double(std::strtoull(field.c_str(), nullptr, 10)) / tick;
    }
}

// CPU seconds of this process's threads called name (utime + stime).
double namedThreadsCpuSeconds(const char* name)
{
    double total = 0;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    DIR* d = ::opendir("/proc/self/task");
    if (!d)
        return 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != name)
            continue;
        std::string stat;
        std::getline(std::ifstream(dir + "/stat"), stat);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 3.. after the name
            if (i == 14)
                utime = std::strtoull(field.c_str(), nullptr, 10);
            if (i == 15)
                stime = std::strtoull(field.c_str(), nullptr, 10);
        }
        total += double(utime + stime) / tick;
    }
    ::closedir(d);
    return total;
}

// The host end of a channel: each record is copied out whole, as the ring
// write copies it into the host's memory, and counted.
class HostEnd : public Channel {
public:
    HostEnd() : Channel(nullptr, 2, 2, 3, "host end"), scratch_(StreamInTask::kMessageSize) {}
    using Channel::send;
    int send(const IpcPiece* pieces, uint32_t count, uint32_t) override
    {
        size_t at = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const size_t n = std::min<size_t>(pieces[i].length, scratch_.size() - at);
            std::memcpy(scratch_.data() + at, pieces[i].data, n);
            at += n;
        }
        if (at >= sizeof(MsgVideoFrame_t)) {
            VideoFrameDescriptor_t d;
            std::memcpy(&d, scratch_.data() + sizeof(MessageHeader_t), sizeof d);
            if (d.subChannel == 0 && d.codec == kCodecH264)
                ++main;
            else if (d.subChannel == 1 && d.codec == kCodecRaw)
                ++raw;
        }
        ++records;
        return 0;
    }
    int notify() override { return 0; }
    std::atomic<uint64_t> records{0}, main{0}, raw{0};

private:
    std::vector<uint8_t> scratch_;
};

// The Stream In task, its thread's CPU time published after every iteration.
class MeasuredStreamIn : public StreamInTask {
public:
    using StreamInTask::StreamInTask;
    ~MeasuredStreamIn() override { stop(); }
    std::atomic<double> cpu{0};
    std::atomic<pid_t> tid{0};

protected:
    int run() override
    {
        tid.store(static_cast<pid_t>(::gettid()));
        const int r = StreamInTask::run();
        cpu.store(threadCpuSeconds());
        return r;
    }
};

std::unique_ptr<ControlMessage> request(uint32_t command, uint32_t type = PT_NULL, const void* p = nullptr, uint32_t n = 1,
                                        uint32_t channel = 0, uint32_t sub = 0)
{
    auto m = std::make_unique<ControlMessage>();
    std::memset(m.get(), 0, sizeof *m);
    m->header.type = type;
    m->header.size = 76 + n;
    m->header.command = command;
    m->header.channel = channel;
    m->header.subChannel = sub;
    if (p)
        std::memcpy(m->payload, p, n);
    return m;
}

int send(ControlTask& task, std::unique_ptr<ControlMessage> m) { return task.dispatch(*m, static_cast<int>(m->header.size)); }

// A board root and the processor's devices, inter-processor kernel and cores.
class Board {
public:
    Board()
    {
        char tmpl[] = "/tmp/streamin-bench-XXXXXX";
        if (!::mkdtemp(tmpl))
            return;
        root_ = tmpl;
        boardmodels::BoardFiles files;
        files.model = 0x8016;
        if (boardmodels::layoutBoardRoot(root_, files) != 0)
            return;
        fs::create_directories(root_ + "/etc");
        std::ofstream(root_ + "/etc/inputs.conf");  // every input present, PAL, motion
        boardsys::setRoot(root_);
        // The board root's sound devices, as the start-up gives a board program
        // (it ran before this root existed).
        ::setenv("ALSA_CONFIG_PATH", (root_ + boardaudio::kAsoundConf).c_str(), 1);
        ::setenv("console_level", "0", 1);
        coreipc::uninstallKernel();
        coreipc::KernelOptions opt;
        opt.boardRoot = root_;
        if (!coreipc::installKernel(opt))
            return;
        OSA_setAssertWait(0);
        System_ipcSetOpenRetryDelay(20);
        boardmodels::installWatchdog([] {});
        boardmodels::installGpio();
        mfw::setMedia(&mfw::frameworkClient());
        ok_ = true;
    }
    ~Board()
    {
        mfw::setMedia(nullptr);
        coreipc::uninstallKernel();
        std::error_code ec;
        if (!root_.empty())
            fs::remove_all(root_, ec);
    }
    bool ok() const { return ok_; }

private:
    std::string root_;
    bool ok_ = false;
};

// One for the process: the cores start at its first processor set-up.
Board* gBoard = nullptr;

void BM_StreamInSixteenInputsFullRate(benchmark::State& state)
{
    const char* env = std::getenv("KCAP_STREAMIN_BENCH_SECONDS");
    const double seconds = env && std::atof(env) > 0 ? std::atof(env) : 10.0;
    if (!gBoard || !gBoard->ok()) {
        state.SkipWithError("no board set-up");
        return;
    }
    ControlTask task;
    // Whatever started stops again when the benchmark ends, even early: the
    // process then ends with nothing of the media framework left running.
    struct Stop {
        ControlTask& task;
        ~Stop() { send(task, request(CMD_SYSTEM_STOP)); }
    } stop{task};
    const MsgBoardParams_t params{4, 8, 0, 90, 3};
    int r = send(task, request(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, &params, sizeof params));
    if (r == 0)
        r = send(task, request(CMD_SYSTEM_START));
    if (r != 0) {
        state.SkipWithError(("System Start failed with status " + std::to_string(r)).c_str());
        return;
    }
    const uint32_t rate = static_cast<uint32_t>(mfw::SubSystemManager::frameRate());
    // This task's Stream In gives way to the measured one.
    task.manager().videoEncoder().streamIn().stop();
    HostEnd video, events;
    MeasuredStreamIn in(video, events);
    in.updateVideoStatus();
    const bool streams = state.range(0) != 0;  // 0: the thread's cost with nothing to deliver
    for (uint32_t stream = 0; stream < (streams ? 2u : 0u); ++stream) {
        for (uint32_t ch = 0; ch < kInputs; ++ch) {
            MsgVideoEncoderParams_t p = stream == 0
                                            ? MsgVideoEncoderParams_t{kCodecH264, rate, kRes4Cif, 1, 8, rate, 3000000, 1, 0}
                                            : MsgVideoEncoderParams_t{kCodecRaw, rate, kResCif, 1, 6, rate, 3000000, 0, 0};
            const MsgEnableChannel_t on{1};
            if (send(task, request(CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, &p, sizeof p, ch, stream)) != 0 ||
                send(task, request(CMD_SET_VIDEO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, &on, sizeof on, ch, stream)) != 0) {
                state.SkipWithError("a stream was refused");
                return;
            }
            in.setChannelParams(ch + stream * kInputs, p);
            in.setChannelEnable(ch + stream * kInputs, &on.enable);
        }
    }
    in.start();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // warm-up: the coders and queues settle

    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double in0 = in.cpu.load(), enc0 = namedThreadsCpuSeconds(cores::kEncoderWorkerThreadName);
        double user0, system0;
        threadTimes(in.tid.load(), &user0, &system0);
        const uint64_t main0 = video.main.load(), raw0 = video.raw.load();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double inCpu = in.cpu.load() - in0;
        double user1, system1;
        threadTimes(in.tid.load(), &user1, &system1);
        const double encCpu = namedThreadsCpuSeconds(cores::kEncoderWorkerThreadName) - enc0;
        const double mainFrames = double(video.main.load() - main0), rawFrames = double(video.raw.load() - raw0);
        const double delivered = mainFrames + rawFrames;
        state.SetIterationTime(wall);
        state.counters["frames/s"] = delivered / wall;
        state.counters["main/s"] = mainFrames / wall;
        state.counters["raw/s"] = rawFrames / wall;
        state.counters["streamin_us/frame"] = delivered > 0 ? inCpu * 1e6 / delivered : 0;
        state.counters["streamin_core_share"] = inCpu / wall;
        state.counters["streamin_system_share"] = (system1 - system0) / wall;  // the kernel's part (sleeps, wake-ups)
        state.counters["encoder_ms/frame"] = mainFrames > 0 ? encCpu * 1e3 / mainFrames : 0;
        state.counters["encoder_cores"] = encCpu / wall;
        std::printf("Stream In: %.0f frames/s delivered (%.0f H.264 4CIF, %.0f RAW CIF) at %u fps x %u inputs; "
                    "%.1f us CPU per delivered frame, %.3f of one core (target at most 0.1; %.3f user, %.3f system); "
                    "encoder threads %.2f ms CPU per coded frame, %.2f cores\n",
                    delivered / wall, mainFrames / wall, rawFrames / wall, rate, kInputs,
                    delivered > 0 ? inCpu * 1e6 / delivered : 0.0, inCpu / wall, (user1 - user0) / wall,
                    (system1 - system0) / wall,
                    mainFrames > 0 ? encCpu * 1e3 / mainFrames : 0.0, encCpu / wall);
    }
    in.stop();
}

}  // namespace

BENCHMARK(BM_StreamInSixteenInputsFullRate)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    if (!kcap::bench::initialize(&argc, argv,
                                 "kcap_streamin_bench: the board program's Stream In thread of one sixteen-input\n"
                                 "processor on the emulated cores (a process set up as kcapapp is).\n"
                                 "  BM_StreamInSixteenInputsFullRate/1: every input's main stream H.264 4CIF and sub\n"
                                 "      stream RAW CIF at the board frame rate: frames/s delivered, the thread's CPU per\n"
                                 "      frame and share of one core (target at most 0.1), the encoder threads' CPU\n"
                                 "  BM_StreamInSixteenInputsFullRate/0: no stream on, the thread's idle cost\n"
                                 "Environment: KCAP_STREAMIN_BENCH_SECONDS measured seconds (default 10, after 3 s\n"
                                 "of warm-up). Exit status: 0 when every benchmark ran, 1 when one failed, 2 when\n"
                                 "none matched the filter.\n"))
        return 1;
    gBoard = new Board;
    const int status = kcap::bench::runAll();
    delete gBoard;
    return status;
}
