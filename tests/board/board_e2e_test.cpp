// One board process (the board program's library over the endpoint node
// model) against a host-side client built on the party-0 transport.
#include "boardmodels/models.h"

#include "SharedFileDevice.h"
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
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace kcap;
using namespace kcap::message;

namespace {

constexpr auto kWait = std::chrono::seconds(30);

class BoardProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/board-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        sim_ = tmpl;
        root_ = sim_ + "/boards/kcap0.0";
        shared_ = sim_ + "/kcap0.0.mem";
        ASSERT_EQ(shm::SharedFileDevice::create(shared_), 0);
        boardmodels::BoardFiles files;
        files.model = 0x8016;
        files.serial = "SN1234";
        ASSERT_EQ(boardmodels::layoutBoardRoot(root_, files), 0);
    }
    void TearDown() override
    {
        for (pid_t p : pids_)
            stopBoard(p);
        host_.reset();
        fs::remove_all(sim_);
    }

    pid_t startBoard(std::vector<std::string> args = {}, const char* consoleLevel = "0")
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            const std::string out = sim_ + "/board" + std::to_string(::getpid()) + ".log";
            std::freopen(out.c_str(), "w", stdout);
            ::setenv("console_level", consoleLevel, 1);
            std::vector<std::string> all = {KCAP_BOARD_PROBE, root_, shared_};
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

    struct Host {
        explicit Host(const std::string& file)
            : dev(file, 0), control(&dev), video(&dev), notifier(&dev), audio(&dev)
        {
        }
        shm::SharedFileDevice dev;
        ControlChannel control;
        VideoStreamChannel video;
        NotifierChannel notifier;
        AudioStreamChannel audio;
    };
    void startHost() { host_ = std::make_unique<Host>(shared_); }

    // Reads the notifier until pred accepts a message (or the wait ends).
    bool awaitNotifier(const std::function<bool(const Message_t&, int)>& pred)
    {
        auto end = std::chrono::steady_clock::now() + kWait;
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
    // A record sent on a duplex channel comes back from the board's echo.
    bool echoes(Channel& ch, const std::string& rec)
    {
        auto end = std::chrono::steady_clock::now() + kWait;
        std::vector<uint8_t> buf(kMaxMessageSize);
        while (std::chrono::steady_clock::now() < end) {
            if (ch.send(rec.data(), static_cast<uint32_t>(rec.size()), 200) < 0)
                continue;
            int n = ch.receive(buf.data(), static_cast<uint32_t>(buf.size()), 2000);
            if (n > 0)
                return std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n)) == rec;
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
    std::string slurp(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string sim_, root_, shared_;
    std::vector<pid_t> pids_;
    std::unique_ptr<Host> host_;
};

// All four channels work whichever side builds its rings first.
class ChannelOrder : public BoardProcess, public ::testing::WithParamInterface<bool> {};

TEST_P(ChannelOrder, AllFourChannelsExchangeRecords)
{
    const bool hostFirst = GetParam();
    if (hostFirst)
        startHost();
    pid_t board = startBoard();
    if (!hostFirst) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        startHost();
    }
    EXPECT_TRUE(echoes(host_->control, "control request"));
    EXPECT_TRUE(echoes(host_->video, "decoder input"));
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

INSTANTIATE_TEST_SUITE_P(Board, ChannelOrder, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("HostFirst") : std::string("BoardFirst"); });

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
    EXPECT_TRUE(awaitEvent(EV_FAN_RPM, 5000, EVS_NORMAL, &cpu));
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
    EXPECT_TRUE(awaitEvent(EV_LAST_RESET, -23, EVS_ASSERTED));
    int exit = stopBoard(next);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "status " << exit;
    EXPECT_NE(slurp(root_ + boardmodels::kWatchdogJournal).find("disarm"), std::string::npos);
}

}  // namespace
