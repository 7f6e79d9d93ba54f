// One board process (the board program's library over the endpoint node
// model) against a host-side client built on the party-0 transport: over a
// shared file standing in for the endpoint, and (where kcapsim is built) over
// the virtual PCIe function with the host on the driver's device.
#include "boardmodels/models.h"

#include "shm/SharedFileDevice.h"
#ifdef KCAP_WITH_KCAPSIM
#include "kcap/KcapDevice.h"
#include "kcapsim_harness.h"
#endif
#include "kcap/Channel.h"
#include "kcap/Message.h"
#include "kcap/Payloads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <algorithm>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <tuple>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace kcap;
using namespace kcap::message;

namespace {

constexpr auto kWait = std::chrono::seconds(30);

// What stands between the board process's endpoint node and the host.
class Endpoint {
public:
    virtual ~Endpoint() = default;
    // Prepares the sim root; an empty string or what failed.
    virtual std::string setUp(const std::string& sim) = 0;
    // The probe's arguments that select the endpoint.
    virtual std::vector<std::string> probeArgs() const = 0;
    // The host's device, mapped; null when it cannot be.
    virtual std::unique_ptr<ChannelDevice> openHost() = 0;
    // The board model the board root is laid out for.
    virtual uint16_t model() const { return 0x8016; }
};

// Both sides map one shared file.
class SharedFileEndpoint : public Endpoint {
public:
    std::string setUp(const std::string& sim) override
    {
        file_ = sim + "/kcap0.0.mem";
        return shm::SharedFileDevice::create(file_) == 0 ? std::string() : "shared file";
    }
    std::vector<std::string> probeArgs() const override { return {file_}; }
    std::unique_ptr<ChannelDevice> openHost() override { return std::make_unique<shm::SharedFileDevice>(file_, 0); }

private:
    std::string file_;
};

#ifdef KCAP_WITH_KCAPSIM
// kcapsim without board programs: the board process serves PCIe function 0,
// the host maps the driver's device of that function.
class KcapsimEndpoint : public Endpoint {
public:
    ~KcapsimEndpoint() override
    {
        if (sim_)
            sim_->stop();
    }
    explicit KcapsimEndpoint(std::vector<std::string> args = {"--board", "8008"}) : args_(std::move(args)) {}
    std::string setUp(const std::string& sim) override
    {
        ::setenv("KCAP_SIM_ROOT", sim.c_str(), 1);
        root_ = sim;
        sim_ = std::make_unique<test::Kcapsim>(sim);
        if (!sim_->start(args_))
            return "kcapsim did not start: " + sim_->output();
        return std::string();
    }
    std::vector<std::string> probeArgs() const override { return {"--pcie", root_, "0"}; }
    uint16_t model() const override { return 0x8008; }
    std::unique_ptr<ChannelDevice> openHost() override
    {
        std::vector<std::string> paths;
        EnumerateDeviceInterfaces(paths);
        for (auto& p : paths) {
            if (p.find("\\kcap0bus") == std::string::npos)
                continue;
            auto dev = std::make_unique<KcapDevice>();
            if (dev->MapBoardDevice(p) == 0)
                return dev;
        }
        return nullptr;
    }

private:
    std::vector<std::string> args_;
    std::string root_;
    std::unique_ptr<test::Kcapsim> sim_;
};

// A function whose board memory is smaller than the rings need: the board
// program refuses the node (-7) instead of carving rings out of it.
TEST(BoardWindows, WindowsUnderTheRingAreaAreRefused)
{
    char tmpl[] = "/tmp/board-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string sim = tmpl;
    {
        KcapsimEndpoint ep({"--board", "8008,bar1=0x10000,bar2=0x20000", "--no-firmware-load"});
        ASSERT_EQ(ep.setUp(sim), "");
        const std::string root = sim + "/boards/kcap0.0";
        boardmodels::BoardFiles files;
        files.model = 0x8008;
        ASSERT_EQ(boardmodels::layoutBoardRoot(root, files), 0);
        const std::string cmd = std::string(KCAP_BOARD_PROBE) + " " + root + " --pcie " + sim + " 0 --open-only 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        const int st = ::pclose(p);
        EXPECT_NE(out.find("open -7"), std::string::npos) << out;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    }
    fs::remove_all(sim);
}
#endif

enum class DeviceKind { SharedFile, Kcapsim };

std::unique_ptr<Endpoint> makeEndpoint(DeviceKind kind)
{
#ifdef KCAP_WITH_KCAPSIM
    if (kind == DeviceKind::Kcapsim)
        return std::make_unique<KcapsimEndpoint>();
#endif
    if (kind == DeviceKind::SharedFile)
        return std::make_unique<SharedFileEndpoint>();
    return nullptr;
}

class BoardProcess : public ::testing::Test {
protected:
    virtual DeviceKind kind() const { return DeviceKind::SharedFile; }

    void SetUp() override
    {
        char tmpl[] = "/tmp/board-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        sim_ = tmpl;
        root_ = sim_ + "/boards/kcap0.0";
        endpoint_ = makeEndpoint(kind());
        ASSERT_TRUE(endpoint_);
        const std::string failed = endpoint_->setUp(sim_);
        ASSERT_EQ(failed, "");
        boardmodels::BoardFiles files;
        files.model = endpoint_->model();
        files.serial = "SN1234";
        ASSERT_EQ(boardmodels::layoutBoardRoot(root_, files), 0);
    }
    void TearDown() override
    {
        while (!pids_.empty())
            stopBoard(pids_.back());
        host_.reset();
        endpoint_.reset();
        fs::remove_all(sim_);
    }

    pid_t startBoard(std::vector<std::string> args = {}, const char* consoleLevel = "0")
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            const std::string out = boardLog(::getpid());
            std::freopen(out.c_str(), "w", stdout);
            ::setenv("console_level", consoleLevel, 1);
            std::vector<std::string> all = {KCAP_BOARD_PROBE, root_};
            for (auto& a : endpoint_->probeArgs())
                all.push_back(a);
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        pids_.push_back(pid);
        return pid;
    }
    // SIGTERM, then the exit status.
    int stopBoard(pid_t pid)
    {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, &st, 0);
        }
        pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
        return st;
    }

    // The four channels, built as the host library's processor builds them.
    struct Host {
        explicit Host(std::unique_ptr<ChannelDevice> d)
            : dev(std::move(d)), control(dev.get(), kName), video(dev.get(), kName), audio(dev.get(), kName),
              notifier(dev.get(), kName)
        {
        }
        static constexpr const char* kName = "kcap0.0";
        std::unique_ptr<ChannelDevice> dev;
        ControlChannel control;
        VideoStreamChannel video;
        AudioStreamChannel audio;
        NotifierChannel notifier;
    };
    void startHost()
    {
        auto dev = endpoint_->openHost();
        ASSERT_TRUE(dev);
        host_ = std::make_unique<Host>(std::move(dev));
    }

    // Reads the notifier until pred accepts a message (or the wait ends).
    bool awaitNotifier(const std::function<bool(const Message_t&, int)>& pred,
                       std::chrono::steady_clock::duration wait = kWait)
    {
        auto end = std::chrono::steady_clock::now() + wait;
        auto m = std::make_unique<Message_t>();
        while (std::chrono::steady_clock::now() < end) {
            int n = host_->notifier.receive(*m, 200);
            if (n > 0 && checkReceived(m.get(), n) == 0 && pred(*m, n))
                return true;
        }
        return false;
    }
    bool awaitEvent(uint32_t type, int32_t value, uint32_t state, uint32_t* cpu = nullptr)
    {
        return awaitNotifier([&](const Message_t& m, int) {
            if (m.header.type != PT_EVENT)
                return false;
            auto* e = payloadAs<MsgEvent_t>(m);
            if (cpu)
                *cpu = m.header.cpu;
            return e->type == type && e->value == value && e->state == state;
        });
    }
    // An event the monitor reports when it takes its settings (at its start).
    // The board sends an event once, with a short time-out; when the host's
    // ring has not answered the new board's in time, the report waits for the
    // next settings change, which the library's System Initialize makes and
    // the probe makes for a "settings" record.
    bool awaitSettingsEvent(uint32_t type, int32_t value, uint32_t state, uint32_t* cpu = nullptr)
    {
        constexpr auto kPerTry = std::chrono::seconds(3);
        auto end = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < end) {
            if (awaitNotifier(
                    [&](const Message_t& m, int) {
                        if (m.header.type != PT_EVENT)
                            return false;
                        auto* e = payloadAs<MsgEvent_t>(m);
                        if (cpu)
                            *cpu = m.header.cpu;
                        return e->type == type && e->value == value && e->state == state;
                    },
                    kPerTry))
                return true;
            if (!echoes(host_->control, "settings"))
                return false;
        }
        return false;
    }
    bool awaitLog(const std::string& want, uint32_t source)
    {
        return awaitNotifier([&](const Message_t& m, int n) {
            const char* text = nullptr;
            uint32_t len = 0;
            if (m.header.type != PT_LOG_MESSAGE || logMessageText(m, n, &text, &len) != 0)
                return false;
            return payloadAs<MsgLogMessage_t>(m)->source == source && std::string(text, len) == want;
        });
    }
    // A record sent on a channel comes back from the board's echo (among
    // whatever else the board sends on it); sent again if it does not.
    bool echoes(Channel& ch, const std::string& rec)
    {
        constexpr auto kResend = std::chrono::seconds(2);
        auto end = std::chrono::steady_clock::now() + kWait;
        std::vector<uint8_t> buf(kMaxMessageSize);
        while (std::chrono::steady_clock::now() < end) {
            if (ch.send(rec.data(), static_cast<uint32_t>(rec.size()), 200) < 0)
                continue;
            auto resend = std::chrono::steady_clock::now() + kResend;
            while (std::chrono::steady_clock::now() < resend) {
                int n = ch.receive(buf.data(), static_cast<uint32_t>(buf.size()), 200);
                if (n > 0 && std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n)) == rec)
                    return true;
            }
        }
        return false;
    }
    bool audioArrives()
    {
        auto end = std::chrono::steady_clock::now() + kWait;
        char buf[256];
        while (std::chrono::steady_clock::now() < end) {
            int n = host_->audio.receive(buf, sizeof buf, 200);
            if (n > 0)
                return std::string(buf, static_cast<size_t>(n)).rfind("audio ", 0) == 0;
        }
        return false;
    }
    std::string boardLog(pid_t pid) const { return sim_ + "/board" + std::to_string(pid) + ".log"; }
    // Waits until the board process has printed a line.
    bool awaitBoardLine(pid_t pid, const std::string& line)
    {
        auto end = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < end) {
            if (slurp(boardLog(pid)).find(line) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string slurp(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string sim_, root_;
    std::unique_ptr<Endpoint> endpoint_;
    std::vector<pid_t> pids_;
    std::unique_ptr<Host> host_;
};

// All four channels work whichever side builds its rings first, over each
// kind of device.
class ChannelOrder : public BoardProcess, public ::testing::WithParamInterface<std::tuple<DeviceKind, bool>> {
protected:
    DeviceKind kind() const override { return std::get<0>(GetParam()); }
};

TEST_P(ChannelOrder, AllFourChannelsExchangeRecords)
{
    const bool hostFirst = std::get<1>(GetParam());
    if (hostFirst) {
        ASSERT_NO_FATAL_FAILURE(startHost());
    }
    pid_t board = startBoard();
    if (!hostFirst) {
        ASSERT_TRUE(awaitBoardLine(board, "channels built\n"));
        ASSERT_NO_FATAL_FAILURE(startHost());
    }
    ASSERT_TRUE(host_->control.hasRings());
    EXPECT_TRUE(echoes(host_->control, "control request"));
    EXPECT_TRUE(echoes(host_->video, "decoder input"));
    EXPECT_TRUE(echoes(host_->audio, "audio request"));
    EXPECT_TRUE(echoes(host_->notifier, "notifier request"));
    EXPECT_TRUE(audioArrives());
    EXPECT_TRUE(awaitNotifier([](const Message_t& m, int) {
        return m.header.type == PT_LOG_MESSAGE && payloadAs<MsgLogMessage_t>(m)->source == CPU_KCAP;
    }));

    // A second board program on the same node is refused.
    pid_t second = startBoard({"--open-only"});
    int st = 0;
    ::waitpid(second, &st, 0);
    pids_.erase(std::remove(pids_.begin(), pids_.end(), second), pids_.end());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
    bool busy = false;
    for (auto& e : fs::directory_iterator(sim_))
        if (e.path().extension() == ".log" && slurp(e.path()).find("open -20") != std::string::npos)
            busy = true;
    EXPECT_TRUE(busy);

    int exit = stopBoard(board);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "status " << exit;
}

INSTANTIATE_TEST_SUITE_P(Board, ChannelOrder,
                         ::testing::Combine(::testing::Values(DeviceKind::SharedFile
#ifdef KCAP_WITH_KCAPSIM
                                                              ,
                                                              DeviceKind::Kcapsim
#endif
                                                              ),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             const std::string device = std::get<0>(info.param) == DeviceKind::Kcapsim ? "Kcapsim" : "SharedFile";
                             return device + (std::get<1>(info.param) ? "_HostFirst" : "_BoardFirst");
                         });

TEST_F(BoardProcess, LogLinesAndRemoteCoreLogsReachTheHost)
{
    startHost();
    startBoard({"--host-level", "1"}, "1");
    // Lines sent before the host's ring was attached are lost; later ones
    // come. The probe's own lines start once the remote readers are set up.
    ASSERT_TRUE(awaitNotifier([](const Message_t& m, int n) {
        const char* text = nullptr;
        uint32_t len = 0;
        return m.header.type == PT_LOG_MESSAGE && logMessageText(m, n, &text, &len) == 0 &&
               std::string(text, len).rfind("probe line", 0) == 0;
    }));

    // The DSP's logger writes two lines into its ring in /dev/mem (slot 0);
    // the video M3 one line into slot 1.
    auto writeRing = [&](uint32_t slot, const std::string& text) {
        const uint64_t at = boardmodels::kRemoteLogBase + slot * boardmodels::kRemoteLogSlotSize;
        ASSERT_EQ(boardmodels::writeMem(root_, at + 32, text.data(), text.size()), 0);
        const uint32_t write = static_cast<uint32_t>(text.size());
        ASSERT_EQ(boardmodels::writeMem(root_, at + 4, &write, 4), 0);
    };
    writeRing(0, "dsp ready\r\ncodec up\n");
    writeRing(1, "m3video up\n");
    // Each ring is forwarded in its own order; the rings interleave.
    std::set<std::pair<uint32_t, std::string>> want = {{CPU_DSP, "dsp ready"}, {CPU_DSP, "codec up"}, {CPU_VIDEO, "m3video up"}};
    std::vector<std::string> dspOrder;
    EXPECT_TRUE(awaitNotifier([&](const Message_t& m, int n) {
        const char* text = nullptr;
        uint32_t len = 0;
        if (m.header.type != PT_LOG_MESSAGE || logMessageText(m, n, &text, &len) != 0)
            return false;
        const uint32_t source = payloadAs<MsgLogMessage_t>(m)->source;
        if (source == CPU_DSP)
            dspOrder.emplace_back(text, len);
        want.erase({source, std::string(text, len)});
        return want.empty();
    }));
    EXPECT_EQ(dspOrder, (std::vector<std::string>{"dsp ready", "codec up"}));

    // console_level 1 prints debug lines on the board's console.
    stopBoard(pids_.back());
    bool printed = false;
    for (auto& e : fs::directory_iterator(sim_))
        if (e.path().extension() == ".log" && slurp(e.path()).find("[kcap]kCAP application started\n") != std::string::npos)
            printed = true;
    EXPECT_TRUE(printed);
}

TEST_F(BoardProcess, SensorAndButtonChangesBecomeEvents)
{
    startHost();
    startBoard();
    uint32_t cpu = 99;
    // The first period reports every present sensor.
    EXPECT_TRUE(awaitSettingsEvent(EV_FAN_RPM, 5000, EVS_NORMAL, &cpu));
    EXPECT_EQ(cpu, 0u);
    ASSERT_EQ(boardmodels::writeAttr(root_, "/sys/class/hwmon/hwmon0/device/rpm", "2000"), 0);
    EXPECT_TRUE(awaitEvent(EV_FAN_RPM, 2000, EVS_ASSERTED));
    ASSERT_EQ(boardmodels::writeAttr(root_, "/sys/class/hwmon/hwmon1/device/temp1_input", "95000"), 0);
    EXPECT_TRUE(awaitEvent(EV_TEMPERATURE, 95, EVS_ASSERTED));
    ASSERT_EQ(boardmodels::writeAttr(root_, "/sys/class/regulator/regulator.1/actual_microvolts", "700000"), 0);
    EXPECT_TRUE(awaitEvent(EV_VOLTAGE, 700000, EVS_ASSERTED));
    // Button pressed (level 0) and held.
    ASSERT_EQ(boardmodels::writeAttr(root_, "/sys/class/gpio/gpio20/value", "0"), 0);
    EXPECT_TRUE(awaitEvent(EV_BUTTON, 1, EVS_ASSERTED));
    ASSERT_EQ(boardmodels::writeAttr(root_, "/sys/class/gpio/gpio20/value", "1"), 0);
    EXPECT_TRUE(awaitEvent(EV_BUTTON, 0, EVS_NORMAL));
}

TEST_F(BoardProcess, WatchdogEndsABoardThatStopsKickingAndTheNextStartReportsIt)
{
    startHost();
    pid_t board = startBoard({"--watchdog-ms", "3000", "--kicks", "2"});
    // The monitor warns before the expiry and records the cause.
    EXPECT_TRUE(awaitNotifier([](const Message_t& m, int) {
        const auto* e = payloadAs<MsgEvent_t>(m);
        return m.header.type == PT_EVENT && e->type == EV_WATCHDOG_WARNING && e->state == EVS_ASSERTED && e->value > 0 &&
               e->value < 2000;
    }));
    int st = 0;
    auto end = std::chrono::steady_clock::now() + kWait;
    while (::waitpid(board, &st, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pids_.erase(std::remove(pids_.begin(), pids_.end(), board), pids_.end());
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;

    std::istringstream journal(slurp(root_ + boardmodels::kWatchdogJournal));
    std::vector<std::string> events;
    for (std::string line; std::getline(journal, line);)
        events.push_back(line.substr(line.find(' ') + 1));
    const std::vector<std::string> want = {"open", "arm 3", "kick", "kick", "kick", "expire"};
    EXPECT_EQ(events, want);

    // The next start reports the on-board watchdog reset; an orderly stop
    // disarms the watchdog.
    host_.reset();
    startHost();
    pid_t next = startBoard();
    EXPECT_TRUE(awaitSettingsEvent(EV_LAST_RESET, -23, EVS_ASSERTED));
    int exit = stopBoard(next);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "status " << exit;
    EXPECT_NE(slurp(root_ + boardmodels::kWatchdogJournal).find("disarm"), std::string::npos);
}

}  // namespace
