// kcapapp as a process over the stand-in endpoint node, against a host-side
// client on the party-0 transport: the system commands, date and time, the
// shell command, EEPROM, bootloader, SIGTERM and the on-board watchdog.
#include "boardmodels/models.h"

#include "shm/SharedFileDevice.h"
#include "kcap/Channel.h"
#include "kcap/Message.h"
#include "kcap/Payloads.h"
#include "system_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

using boardtest::machineMs;

constexpr auto kWait = std::chrono::seconds(30);
constexpr uint32_t kReplyMs = 10000;


std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Kcapapp : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kcapapp-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        sim_ = tmpl;
        root_ = sim_ + "/boards/kcap0.1";
        shared_ = sim_ + "/kcap0.1.mem";
        ASSERT_EQ(shm::SharedFileDevice::create(shared_), 0);
        boardmodels::BoardFiles files;
        files.model = 0x8032;
        files.serial = "SN8032";
        files.cpu = 1;
        ASSERT_EQ(boardmodels::layoutBoardRoot(root_, files), 0);
        message_ = std::make_unique<Message_t>();
    }
    void TearDown() override
    {
        for (pid_t p : pids_)
            stop(p);
        host_.reset();
        fs::remove_all(sim_);
    }

    std::string logOf(pid_t pid) { return sim_ + "/kcapapp." + std::to_string(pid) + ".log"; }

    pid_t start(std::vector<std::string> args = {}, std::vector<std::string> env = {})
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::freopen(logOf(::getpid()).c_str(), "w", stdout);
            ::setenv("KCAP_BOARD_ROOT", root_.c_str(), 1);
            ::setenv("KCAP_ENDPOINT_FILE", shared_.c_str(), 1);
            ::setenv("console_level", "3", 1);
            ::unsetenv("bios");
            ::unsetenv("TZ");
            for (auto& e : env)
                ::putenv(e.data());
            std::vector<std::string> all = {KCAPAPP};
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
    int stop(pid_t pid)
    {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, &st, 0);
        }
        pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
        return st;
    }
    int waitExit(pid_t pid)
    {
        int st = 0;
        auto end = std::chrono::steady_clock::now() + kWait;
        while (::waitpid(pid, &st, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
        return st;
    }

    // The host side: control channel, and a notifier reader that runs all
    // the time as the host library's does (a board's ring only becomes
    // usable once the host has read it).
    struct Host {
        explicit Host(const std::string& file) : dev(file, 0), control(&dev), notifier(&dev)
        {
            pump = std::thread([this] {
                auto m = std::make_unique<Message_t>();
                while (!done.load()) {
                    int n = notifier.receive(*m, 100);
                    if (n > 0 && checkReceived(m.get(), n) == 0) {
                        std::lock_guard<std::mutex> g(lock);
                        received.emplace_back(reinterpret_cast<uint8_t*>(m.get()), reinterpret_cast<uint8_t*>(m.get()) + n);
                        cv.notify_all();
                    }
                }
            });
        }
        ~Host()
        {
            done.store(true);
            pump.join();
        }
        shm::SharedFileDevice dev;
        ControlChannel control;
        NotifierChannel notifier;
        std::mutex lock;
        std::condition_variable cv;
        std::deque<std::vector<uint8_t>> received;
        std::atomic<bool> done{false};
        std::thread pump;
    };
    void attach() { host_ = std::make_unique<Host>(shared_); }

    MessageHeader_t& header() { return message_->header; }
    void prepare(uint32_t command, uint32_t type, uint32_t payloadSize, uint32_t channel = 0, uint32_t sub = 0)
    {
        std::memset(message_.get(), 0, 76 + std::max<uint32_t>(payloadSize, 21000));
        header().type = type;
        header().size = 76 + payloadSize;
        header().command = command;
        header().board = 7;
        header().channel = channel;
        header().subChannel = sub;
    }
    // A copy: the payload follows the 76-byte header, so a field of 8 bytes in it
    // is not aligned for a direct read.
    template <typename P>
    P payload()
    {
        P p{};
        std::memcpy(&p, static_cast<const void*>(payloadAs<P>(*message_)), sizeof p);
        return p;
    }
    // One request, one reply: the reply's status.
    int call(uint32_t timeoutMs = kReplyMs) { return host_->control.transact(*message_, timeoutMs); }
    int getNull(uint32_t command, uint32_t channel = 0, uint32_t sub = 0)
    {
        prepare(command, PT_NULL, 1, channel, sub);
        return call();
    }
    template <typename P>
    int set(uint32_t command, uint32_t type, const P& p, uint32_t channel = 0, uint32_t sub = 0)
    {
        prepare(command, type, sizeof(P), channel, sub);
        std::memcpy(message_->payload, &p, sizeof p);
        return call();
    }
    // Waits until the board answers (it starts its subsystems first).
    bool ready()
    {
        auto end = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < end)
            if (getNull(CMD_GET_BOARD_CAPS) == 0)
                return true;
        return false;
    }
    bool awaitNotifier(const std::function<bool(const Message_t&, int)>& pred,
                       std::chrono::steady_clock::duration wait = kWait)
    {
        auto end = std::chrono::steady_clock::now() + wait;
        auto m = std::make_unique<Message_t>();
        std::unique_lock<std::mutex> g(host_->lock);
        for (;;) {
            while (!host_->received.empty()) {
                std::vector<uint8_t> rec = std::move(host_->received.front());
                host_->received.pop_front();
                std::memcpy(m.get(), rec.data(), rec.size());
                if (pred(*m, static_cast<int>(rec.size())))
                    return true;
            }
            if (host_->cv.wait_until(g, end) == std::cv_status::timeout && host_->received.empty())
                return false;
        }
    }
    // The last reset, reported at the board's start or, when that send did
    // not get into the host's ring, at a System Initialize. The board sends
    // it once per chance with a short time-out, so System Initialize is sent
    // again while the report has not come, as each library start does.
    bool awaitLastReset(int32_t code, uint32_t state)
    {
        constexpr auto kPerTry = std::chrono::seconds(3);
        auto end = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < end) {
            if (getNull(CMD_SYSTEM_INITIALIZE) != 0)
                return false;
            const bool seen = awaitNotifier(
                [=](const Message_t& m, int) {
                    const auto* e = payloadAs<MsgEvent_t>(m);
                    return m.header.type == PT_EVENT && e->type == EV_LAST_RESET && e->value == code &&
                           e->state == state && m.header.cpu == 1;
                },
                kPerTry);
            if (seen)
                return true;
        }
        return false;
    }

    std::string sim_, root_, shared_;
    std::vector<pid_t> pids_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<Message_t> message_;
};

TEST_F(Kcapapp, SystemCommandsValidAndInvalidForms)
{
    attach();
    start();
    ASSERT_TRUE(ready());

    boardtest::runSystemRequests(host_->control, *message_, kReplyMs, false, [&](const boardtest::RequestCase& c, int r,
                                                                         uint64_t before, uint64_t after) {
        EXPECT_EQ(r, c.status) << c.what;
        EXPECT_EQ(header().status, c.status) << c.what;
        EXPECT_EQ(header().type, c.replyType) << c.what;
        EXPECT_EQ(header().size, c.replySize) << c.what;
        EXPECT_EQ(header().command, 0u) << c.what;
        EXPECT_EQ(header().cpu, 1u) << c.what;  // the second processor of the board
        EXPECT_EQ(header().board, boardtest::kBoardNumber) << c.what;
        // Stamped with the board's time (its clock is the machine's here).
        EXPECT_GE(header().time + 5, before) << c.what;
        EXPECT_LE(uint64_t{header().time}, after + 5) << c.what;
    });
    ASSERT_EQ(getNull(CMD_GET_BOARD_CAPS), 0);
    EXPECT_STREQ(payload<MsgBoardCaps_t>().serialNumber, "SN8032");
    EXPECT_EQ(payload<MsgBoardCaps_t>().voltageMonitorCount, 0u);
    ASSERT_EQ(getNull(CMD_GET_BOARD_PARAMS), 0);
    EXPECT_EQ(payload<MsgBoardParams_t>().audioSamplerate, 16u);
    EXPECT_EQ(payload<MsgBoardParams_t>().temperatureLimit, 80);

    // A record whose size field says 80 but that holds 77 bytes.
    prepare(CMD_GET_BOARD_CAPS, PT_NULL, 4);
    header().id = 99;
    ASSERT_EQ(host_->control.send(message_.get(), 77, 1000), 0);
    int n = host_->control.receive(*message_, kReplyMs);
    ASSERT_EQ(n, 77);
    EXPECT_EQ(header().status, -5);
    EXPECT_EQ(header().id, 99u);
}

TEST_F(Kcapapp, DateTimeShellAndEeprom)
{
    attach();
    start();
    ASSERT_TRUE(ready());

    const uint64_t target = 1893456000000ull;  // 2030-01-01 UTC
    MsgDateTime_t d{};
    d.time = target;
    std::strcpy(d.tz, "EST5EDT");
    ASSERT_EQ(set(CMD_SET_DATE_TIME, PT_DATE_TIME, d), 0);
    EXPECT_GE(uint64_t{header().time}, target);
    ASSERT_EQ(getNull(CMD_GET_DATE_TIME), 0);
    EXPECT_GE(payload<MsgDateTime_t>().time, target);
    EXPECT_LT(payload<MsgDateTime_t>().time, target + 60000);
    EXPECT_STREQ(payload<MsgDateTime_t>().tz, "EST5EDT");
    // Only the board's clock moved: the machine's did not, and the board
    // keeps its offset in its root.
    EXPECT_LT(machineMs(), target - 86400000ull);
    EXPECT_TRUE(fs::exists(root_ + "/var/lib/clock/offset"));
    EXPECT_EQ(slurp(boardmodels::toolCallsPath(root_, "hwclock")), "-w\n");

    // The shell command's output is cut at 4096 characters.
    MsgSystemCommand_t c{};
    const std::string cmd = "head -c 5000 /dev/zero | tr '\\0' y; echo";
    std::memcpy(c.text, cmd.data(), cmd.size());
    c.length = static_cast<uint32_t>(cmd.size());
    ASSERT_EQ(set(CMD_SYSTEM_COMMAND, PT_SYSTEM_COMMAND, c), 0);
    EXPECT_EQ(payload<MsgSystemCommand_t>().length, 4096u);
    EXPECT_EQ(std::string(payload<MsgSystemCommand_t>().text, 4096), std::string(4096, 'y'));
    const std::string date = "date -u +%Y";
    MsgSystemCommand_t y{};
    std::memcpy(y.text, date.data(), date.size());
    y.length = static_cast<uint32_t>(date.size());
    ASSERT_EQ(set(CMD_SYSTEM_COMMAND, PT_SYSTEM_COMMAND, y), 0);
    EXPECT_GT(payload<MsgSystemCommand_t>().length, 0u);

    // EEPROM write, then read.
    MsgEeprom_t w{};
    w.offset = 16;
    w.size = 32;
    for (int i = 0; i < 32; ++i)
        w.data[i] = static_cast<uint8_t>(i * 3 + 1);
    ASSERT_EQ(set(CMD_SET_EEPROM, PT_EEPROM, w, 1), 0);
    EXPECT_EQ(header().type, PT_NULL);
    MsgEeprom_t r{};
    r.offset = 16;
    r.size = 32;
    ASSERT_EQ(set(CMD_GET_EEPROM, PT_EEPROM, r, 1), 0);
    EXPECT_EQ(std::memcmp(payload<MsgEeprom_t>().data, w.data, 32), 0);
    EXPECT_EQ(slurp(root_ + boardmodels::kResetEeprom).substr(16, 32), std::string(reinterpret_cast<char*>(w.data), 32));
}

TEST_F(Kcapapp, BootloaderUpdateWithRetries)
{
    // Image: 1000 bytes, then its metadata at the end.
    std::string image = {0, 0, 0x03, static_cast<char>(0xE8), 0x40, 0x40, 0, 0};
    image += std::string(1000, 'u');
    image += "<META><VERSION>3.1.2.7</VERSION></META>";
    std::ofstream(root_ + "/opt/kcap/firmware/u-boot.noxip.bin.spi", std::ios::binary) << image;
    // Two failed runs of 2 s each, then success: longer than the (shortened)
    // on-board watchdog, which stays kicked across the write.
    ASSERT_EQ(boardmodels::scriptTool(root_, "flashcp", "1 2000\n1 2000\n0\n"), 0);
    attach();
    pid_t app = start({}, {"bios=3.1.2.6", "KCAP_ONBOARD_WATCHDOG_MS=3000"});
    ASSERT_TRUE(ready());

    ASSERT_EQ(getNull(CMD_GET_BOOTLOAD_UPDATE), 0);
    EXPECT_EQ(payload<MsgBootloadUpdate_t>().valid, 1u);
    EXPECT_EQ(payload<MsgBootloadUpdate_t>().bootload.d, 6u);
    EXPECT_EQ(payload<MsgBootloadUpdate_t>().update.d, 7u);
    MsgBootloadUpdate_t req{};
    ASSERT_EQ(set(CMD_UPDATE_BOOTLOAD, PT_BOOTLOAD_UPDATE, req), 0);
    std::string calls;
    for (int i = 0; i < 3; ++i)
        calls += "/opt/kcap/firmware/u-boot.noxip.bin.spi /dev/mtd0\n";
    EXPECT_EQ(slurp(boardmodels::toolCallsPath(root_, "flashcp")), calls);
    EXPECT_EQ(slurp(root_ + "/dev/mtd0"), image);
    ASSERT_EQ(getNull(CMD_GET_BOARD_CAPS), 0);
    EXPECT_EQ(payload<MsgBoardCaps_t>().bios.d, 7u);
    // Now equal: refused unless forced.
    EXPECT_EQ(set(CMD_UPDATE_BOOTLOAD, PT_BOOTLOAD_UPDATE, req), -5);
    EXPECT_EQ(slurp(root_ + boardmodels::kWatchdogJournal).find("expire"), std::string::npos);
    const int st = stop(app);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

TEST_F(Kcapapp, SigtermStopsInOrderAndUnknownOptionsAreLogged)
{
    attach();
    pid_t app = start({"-q", "-d", "0xBF100000"});
    ASSERT_TRUE(ready());
    // Host log level 1: the other cores' lines reach the host; option d moved
    // the DSP's log area to 0xBF100000.
    ASSERT_EQ(set(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, MsgBoardParams_t{4, 8, 0, 90, 1}), 0);
    ASSERT_EQ(getNull(CMD_GET_BOARD_CAPS), 0);
    ASSERT_TRUE(awaitNotifier([](const Message_t& m, int) {
        return m.header.type == PT_LOG_MESSAGE && payloadAs<MsgLogMessage_t>(m)->level == 1;
    }));
    const std::string line = "dsp at the moved area\n";
    ASSERT_EQ(boardmodels::writeMem(root_, 0xBF100000ull + 32, line.data(), line.size()), 0);
    const uint32_t write = static_cast<uint32_t>(line.size());
    ASSERT_EQ(boardmodels::writeMem(root_, 0xBF100000ull + 4, &write, 4), 0);
    EXPECT_TRUE(awaitNotifier([&](const Message_t& m, int n) {
        const char* text = nullptr;
        uint32_t len = 0;
        return m.header.type == PT_LOG_MESSAGE && logMessageText(m, n, &text, &len) == 0 &&
               payloadAs<MsgLogMessage_t>(m)->source == CPU_DSP && std::string(text, len) == "dsp at the moved area";
    }));

    const int st = stop(app);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    // Reset record: a clean stop (code 0), to be reported at the next start.
    const std::string reset = slurp(root_ + boardmodels::kResetEeprom);
    int32_t code = -1;
    std::memcpy(&code, reset.data() + 8, 4);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(reset[14], 1);
    std::vector<std::string> journal;
    std::istringstream in(slurp(root_ + boardmodels::kWatchdogJournal));
    for (std::string l; std::getline(in, l);)
        journal.push_back(l.substr(l.find(' ') + 1));
    ASSERT_GE(journal.size(), 3u) << slurp(root_ + boardmodels::kWatchdogJournal);
    EXPECT_EQ(journal[1], "arm 15") << slurp(root_ + boardmodels::kWatchdogJournal);
    std::string lastSetting;
    for (auto& e : journal)
        if (e.rfind("arm", 0) == 0 || e == "disarm" || e == "expire")
            lastSetting = e;
    EXPECT_EQ(lastSetting, "disarm");
    const std::string console = slurp(logOf(app));
    EXPECT_NE(console.find("[kcap]unknown command line option specified\n"), std::string::npos);
    EXPECT_NE(console.find("[kcap]Control task started\n"), std::string::npos);
    EXPECT_NE(console.find("[kcap]Control task stopped\n"), std::string::npos);
    EXPECT_NE(console.find('.'), std::string::npos);  // heartbeat

    // The next start reports the clean stop (again at System Initialize,
    // when the host had not read its notifier ring in time).
    host_.reset();
    attach();
    start();
    ASSERT_TRUE(ready());
    EXPECT_TRUE(awaitLastReset(0, EVS_NORMAL));
}

TEST_F(Kcapapp, HandlerBlockingPastTheWatchdogResetsTheBoard)
{
    // hwclock hangs for 10 s inside Set date/time; the on-board watchdog is
    // shortened to 3 s for the test.
    ASSERT_EQ(boardmodels::scriptTool(root_, "hwclock", "0 10000\n"), 0);
    attach();
    pid_t app = start({}, {"KCAP_ONBOARD_WATCHDOG_MS=3000"});
    ASSERT_TRUE(ready());
    // Legitimate long work does not reset it: a shell command silent for 4 s.
    MsgSystemCommand_t c{};
    const std::string cmd = "sleep 4; echo done";
    std::memcpy(c.text, cmd.data(), cmd.size());
    c.length = static_cast<uint32_t>(cmd.size());
    ASSERT_EQ(set(CMD_SYSTEM_COMMAND, PT_SYSTEM_COMMAND, c), 0);
    EXPECT_EQ(std::string(payload<MsgSystemCommand_t>().text, payload<MsgSystemCommand_t>().length), "done\n");

    MsgDateTime_t d{};
    d.time = machineMs();
    std::strcpy(d.tz, "UTC");
    EXPECT_EQ(set(CMD_SET_DATE_TIME, PT_DATE_TIME, d), -3);  // no reply: the board is gone
    const int st = waitExit(app);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
    EXPECT_NE(slurp(root_ + boardmodels::kWatchdogJournal).find("expire"), std::string::npos);

    const std::string reset = slurp(root_ + boardmodels::kResetEeprom);
    int32_t code = 0;
    std::memcpy(&code, reset.data() + 8, 4);
    EXPECT_EQ(code, -23);
    EXPECT_EQ(reset[14], 1);

    host_.reset();
    attach();
    start();
    ASSERT_TRUE(ready());
    EXPECT_TRUE(awaitLastReset(-23, EVS_ASSERTED));
}

}  // namespace
