// The library's exported C API against kcapsim running the real board
// programs: start-up, board requests, notifications and the process lock.
#include "kcap_sdk.h"
#include "kcapsim_harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kInitWaitMs = 60000;  // generous: boards boot slowly on a loaded machine
// Bounds both Notes::await and the polling in statusAfterFirstPeriod, so an event that does not
// come costs one test step 20 seconds before it is reported as failed.
constexpr auto kNotifyWait = std::chrono::seconds(20);
constexpr const char* kLogName = "e2e";

// Every notification the callback received.
struct Note {
    int32_t type;
    uint32_t board;
    kCAPEventInfo_t event;
    // The pointer handed to kCAP_System_SetCallback; tests compare it with &g_context to see that
    // it comes back unchanged.
    void* context;
};

// Collects notifications for the test thread to search. await blocks that thread, so the
// notifications have to arrive on another one, and every access to notes_ therefore goes through
// m_.
class Notes {
public:
    void add(const kCAPCallbackInfo_t& info)
    {
        Note n{info.type, info.boardIndex, {}, info.context};
        // The payload is copied only when its size is exactly that of kCAPEventInfo_t. Otherwise
        // the event stays all zero, and the note can still be matched by type, board and context.
        if (info.payload != nullptr && info.payloadSize == sizeof(kCAPEventInfo_t))
            std::memcpy(&n.event, info.payload, sizeof n.event);
        std::lock_guard<std::mutex> g(m_);
        notes_.push_back(n);
        cv_.notify_all();
    }
    // Waits for a notification that matches.
    bool await(const std::function<bool(const Note&)>& match)
    {
        // The predicate is tested before waiting and after each wake-up, over all notes kept so
        // far, so a notification that came before the call matches too. A test that wants only
        // later ones has to call clear() first. On time-out the result is that of a last search.
        // match runs with m_ held and must not call back into this object.
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kNotifyWait, [&] {
            for (const auto& n : notes_)
                if (match(n))
                    return true;
            return false;
        });
    }
    // Counts what has arrived up to now without waiting, so call it once no more notifications are
    // expected, as the tests do after kCAP_System_Close.
    size_t count(const std::function<bool(const Note&)>& match)
    {
        std::lock_guard<std::mutex> g(m_);
        size_t n = 0;
        for (const auto& note : notes_)
            n += match(note) ? 1 : 0;
        return n;
    }
    // Call this before the action whose notification is awaited; otherwise an equal older note
    // would satisfy await at once.
    void clear()
    {
        std::lock_guard<std::mutex> g(m_);
        notes_.clear();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Note> notes_;
};

// Global because the callback is a plain function with no test object at hand. It outlives the
// single test, which is why start() empties it.
Notes g_notes;
// Only its address matters, as a recognisable context pointer; the value is not read.
int g_context;

void onNotify(kCAPCallbackInfo_t* info)
{
    if (info != nullptr)
        g_notes.add(*info);
}

// Used by both processes of the locking test as well as by the other tests. The strings are cut to
// their fields by snprintf and always terminated.
kCAPSystemParams_t params()
{
    kCAPSystemParams_t p{};
    p.videoInStd = kCAPVideoInStandard_AUTO;
    p.audioSampleRate = kCAPAudioSamplingRate_8KHz;
    p.temperatureThreshold = 70;
    // The notification test searches the log for the board's <DEBUG> lines, so a less verbose
    // level here would make it fail.
    p.logLevel = kCAPDebugLevel_DEBUG;
    std::snprintf(p.logFileName, sizeof p.logFileName, "%s", kLogName);
    std::snprintf(p.configFile, sizeof p.configFile, "%s", "/nonexistent/kcap.conf");
    p.ipcTimeoutMs = 20000;  // generous: a 2-core machine runs other boards besides
    return p;
}

// A file that cannot be opened gives an empty string, not an error, so callers have to check the
// content or the size themselves.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Flushing before the test of the stream pushes the buffered text out, so a failed write is
    // reported as well as a failed open.
    return static_cast<bool>(out.flush());
}

// A kcapsim of the test's own with the board programs; the test runs in
// its sim root, so the library's log directory is removed with it.
class SdkOnKcapsim : public ::testing::Test {
protected:
    // Has to run before the library is first used in a test: it sets the simulator root in the
    // environment, moves into that directory and starts the simulator. The boards are numbered in
    // the order given: {"8008", "8032"} becomes --board-programs --board 8008 --board 8032, with
    // the 8008 as board 0.
    void start(const std::vector<std::string>& boards)
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        ASSERT_EQ(::chdir(root_.path().c_str()), 0);
        std::vector<std::string> args{"--board-programs"};
        for (const auto& b : boards) {
            args.push_back("--board");
            args.push_back(b);
        }
        sim_ = std::make_unique<kcap::test::Kcapsim>(root_.path());
        ASSERT_TRUE(sim_->start(args)) << sim_->output();
        g_notes.clear();
    }
    // The library is closed while the simulator still runs, and only then is the simulator
    // stopped. Close is called here even when the test has already done so, which covers tests
    // that ended early at a failed assertion.
    void TearDown() override
    {
        kCAP_System_Close();
        if (sim_)
            sim_->stop();
        // Leaves the sim root before root_ is destroyed, so the process does not stay in a
        // directory that is being removed.
        if (::chdir("/") != 0)
            ADD_FAILURE() << "chdir";
    }
    // Path of a file in one processor's own tree: board 1, processor 0 and "/sys/x" give
    // <root>/boards/kcap1.0/sys/x. rel has to start with a slash.
    std::string boardFile(uint32_t board, uint32_t processor, const std::string& rel) const
    {
        return root_.path() + "/boards/kcap" + std::to_string(board) + "." + std::to_string(processor) + rel;
    }
    static size_t boardInits(uint32_t board)
    {
        return g_notes.count([&](const Note& n) { return n.type == kCAPCallback_BOARDINIT && n.board == board; });
    }
    // Stricter than boardInits: the context pointer has to match too.
    static bool awaitBoardInit(uint32_t board)
    {
        return g_notes.await([&](const Note& n) {
            return n.type == kCAPCallback_BOARDINIT && n.board == board && n.context == &g_context;
        });
    }

    // Declared before sim_ and so destroyed after it; the directory outlives the simulator that
    // works in it.
    kcap::test::TempRoot root_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
};

// The status of a processor once its monitor has sampled the sensors and
// the system information (a freshly started board reports zeros before).
bool statusAfterFirstPeriod(uint32_t board, uint32_t processor, kCAPBoardStatus_t& st)
{
    // Asks every 50 ms until totalMem is no longer zero, which is taken as the sign that the first
    // sample is in. A refused request ends the wait at once with false; only zeros are worth
    // another try.
    const auto end = std::chrono::steady_clock::now() + kNotifyWait;
    do {
        // Cleared for each request, so that nothing from an earlier answer can pass for a fresh
        // one.
        st = kCAPBoardStatus_t{};
        if (kCAP_Board_GetStatus(board, &st, processor) != 0)
            return false;
        if (st.totalMem > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// ---- start-up and board requests ------------------------------------------------------------

struct BoardCase {
    const char* name;
    // This vector and those below run in parallel, with one entry per board in board index order.
    // The size of deviceIds is also the board count the test expects.
    std::vector<std::string> models;
    std::vector<uint32_t> deviceIds;
    std::vector<uint32_t> processors;
    std::vector<uint32_t> videoInputs;
    std::vector<uint32_t> firstFunction;  // PCIe function of each board's first processor
};

// GoogleTest finds this overload through the parameter's namespace and prints the case name
// instead of the raw bytes of the struct.
void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class SdkBoardRequests : public SdkOnKcapsim, public ::testing::WithParamInterface<BoardCase> {};

// Goes through two whole Init and Close cycles in one process. The first makes every request on
// every board and sets the clocks last; the second only checks that the boards come up again and
// are each announced once.
TEST_P(SdkBoardRequests, InitRequestsAndCloseTwice)
{
    const BoardCase& c = GetParam();
    start(c.models);
    // Registered before Init so that a BOARDINIT sent during start-up is not missed.
    ASSERT_EQ(kCAP_System_SetCallback(&onNotify, &g_context), 0u);
    const kCAPSystemParams_t p = params();
    ASSERT_EQ(kCAP_System_Init(&p, kInitWaitMs), 0u);

    uint32_t count = 0;
    ASSERT_EQ(kCAP_System_GetBoardCount(&count), 0u);
    // Fatal, because the loops below use count to index the vectors of the case.
    ASSERT_EQ(count, c.deviceIds.size());
    for (uint32_t b = 0; b < count; ++b) {
        SCOPED_TRACE("board " + std::to_string(b));
        EXPECT_TRUE(awaitBoardInit(b));
        EXPECT_EQ(kCAP_Board_GetInitStatus(b), 0u);

        kCAPBoardAttributes_t a{};
        // The caller states the size of the struct before the call, here and for the capabilities
        // below.
        a.size = sizeof a;
        ASSERT_EQ(kCAP_System_GetBoardAttributes(b, &a), 0u);
        EXPECT_EQ(a.deviceId, c.deviceIds[b]);

        kCAPBoardCaps_t caps{};
        caps.size = sizeof caps;
        ASSERT_EQ(kCAP_Board_GetCapabilities(b, &caps), 0u);
        EXPECT_EQ(caps.processors, c.processors[b]);
        EXPECT_EQ(caps.videoInputs, c.videoInputs[b]);
        EXPECT_EQ(caps.boardIndex, b);
        // One version: the boot image's trailer (attributes) names the board program's own (capabilities).
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(a.firmware.version[i], caps.firmwareVersion[i]) << "version word " << i;

        // Status of every processor.
        for (uint32_t cpu = 0; cpu < c.processors[b]; ++cpu) {
            SCOPED_TRACE("processor " + std::to_string(cpu));
            kCAPBoardStatus_t st{};
            ASSERT_TRUE(statusAfterFirstPeriod(b, cpu, st));
            EXPECT_GE(st.totalMem, st.availMem);
            EXPECT_EQ(st.tempC, 45u);
            const int64_t now = static_cast<int64_t>(std::time(nullptr));
            // Two minutes of tolerance leave room for a slow machine and for the age of the
            // sample.
            EXPECT_NEAR(static_cast<double>(st.boardTime.seconds), static_cast<double>(now), 120.0);
        }
        kCAPBoardStatus_t st{};
        // Processors are numbered from 0, so the count itself is the first invalid index: 1 on a
        // one-processor board, 2 on a two-processor one.
        EXPECT_NE(kCAP_Board_GetStatus(b, &st, c.processors[b]), 0u) << "processor past the board's";

        // EEPROM: the bytes of the processor's EEPROM files; a read past the end is refused.
        for (uint32_t cpu = 0; cpu < c.processors[b]; ++cpu)
            for (uint32_t dev = 0; dev < 2; ++dev) {
                SCOPED_TRACE("processor " + std::to_string(cpu) + " eeprom " + std::to_string(dev));
                const std::string file =
                    slurp(boardFile(b, cpu, dev == 0 ? "/sys/bus/i2c/devices/2-0069/eeprom" : "/sys/bus/i2c/devices/2-006a/eeprom"));
                // 48 is the offset 16 plus the 32 bytes read below; with a shorter file substr
                // would return less than the board is asked for. It also catches a file that slurp
                // could not open.
                ASSERT_GE(file.size(), 48u);
                uint8_t bytes[32] = {};
                // Starting at 16 rather than 0 shows that the offset is honoured.
                ASSERT_EQ(kCAP_Board_ReadEEProm(b, cpu, dev, 16, sizeof bytes, bytes), 0u);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), sizeof bytes), file.substr(16, sizeof bytes));
            }
        uint8_t bytes[32] = {};
        // 32 bytes from 240 would end at 272. This refusal is checked for its exact status, while
        // the other refusals in this loop only have to be nonzero.
        EXPECT_EQ(kCAP_Board_ReadEEProm(b, 0, 0, 240, sizeof bytes, bytes), static_cast<kCAPStatus_t>(kCAP_STATUS_INVALID_PARAM));

        // Temperature alert: a valid limit reads back, one past 90 is refused.
        EXPECT_EQ(kCAP_Board_SetTemperatureAlert(b, 55), 0u);
        kCAPBoardParams_t bp{};
        ASSERT_EQ(kCAP_Board_GetParams(b, &bp), 0u);
        // 55 differs from the 70 given to Init, so the value read back must come from the call
        // above.
        EXPECT_EQ(bp.temperatureThreshold, 55);
        EXPECT_NE(kCAP_Board_SetTemperatureAlert(b, 91), 0u);

        // Watchdog: armed and disarmed; a time-out the board does not take is refused.
        // The board's host-controlled watchdog holds its time-out in seconds.
        auto watchdogs = [&] {
            std::string all;
            for (uint32_t cpu = 0; cpu < c.processors[b]; ++cpu)
                all += slurp(boardFile(b, cpu, "/sys/class/rtc/rtc0/device/watchdog")) + ";";
            return all;
        };
        const std::string armed = c.processors[b] == 2 ? "30\n;30\n;" : "30\n;";
        const std::string disarmed = c.processors[b] == 2 ? "0\n;0\n;" : "0\n;";
        EXPECT_EQ(kCAP_Board_WatchDog(b, 30, true), 0u);
        EXPECT_EQ(watchdogs(), armed);
        EXPECT_EQ(kCAP_Board_WatchDog(b, 0, false), 0u);
        EXPECT_EQ(watchdogs(), disarmed);
        EXPECT_NE(kCAP_Board_WatchDog(b, 5, true), 0u);

        // Shell command on the board, its output back in the buffer.
        char cmd[256] = "echo function-$KCAP_PCIE_FUNCTION";
        // The buffer carries the command in and the output back, so sizeof cmd is the room for the
        // answer. The variable is expanded by the board's shell, not by the host's: board 1 of the
        // Mixed case answers "function-1\n".
        ASSERT_EQ(kCAP_Utility_SysCmd(b, cmd, sizeof cmd), 0u);
        EXPECT_EQ(std::string(cmd), "function-" + std::to_string(c.firstFunction[b]) + "\n");
    }

    // Date and time: set on every board, read back from each processor.
    const kCAPTime_t target{1893456000, 250, 0};  // 2030-01-01 00:00:00.250 UTC
    ASSERT_EQ(kCAP_System_SetDateTime(&target, true), 0u);
    for (uint32_t b = 0; b < count; ++b)
        for (uint32_t cpu = 0; cpu < c.processors[b]; ++cpu) {
            SCOPED_TRACE("board " + std::to_string(b) + " processor " + std::to_string(cpu));
            kCAPBoardStatus_t st{};
            // No waiting for the first sample is needed here, since the loop above has already
            // seen one from each processor.
            ASSERT_EQ(kCAP_Board_GetStatus(b, &st, cpu), 0u);
            EXPECT_GE(st.boardTime.seconds, target.seconds);
            // The boards' clocks run on after being set, so the time may be up to two minutes past
            // the target. Only whole seconds are compared; the 250 ms are not checked.
            EXPECT_LT(st.boardTime.seconds, target.seconds + 120);
        }
    // Had the call moved the host's clock as well, it would now stand at the target or later, far
    // beyond this margin of one day (86400 s).
    EXPECT_LT(static_cast<int64_t>(std::time(nullptr)), target.seconds - 86400) << "the machine's clock stays";

    // Closed before the count, so that a second BOARDINIT arriving at any time in the session is
    // still found.
    EXPECT_EQ(kCAP_System_Close(), 0u);
    for (uint32_t b = 0; b < count; ++b)
        EXPECT_EQ(boardInits(b), 1u) << "one BOARDINIT for board " << b;

    // A second cycle in the same process.
    g_notes.clear();
    ASSERT_EQ(kCAP_System_SetCallback(&onNotify, &g_context), 0u);
    ASSERT_EQ(kCAP_System_Init(&p, kInitWaitMs), 0u);
    ASSERT_EQ(kCAP_System_GetBoardCount(&count), 0u);
    EXPECT_EQ(count, c.deviceIds.size());
    for (uint32_t b = 0; b < count; ++b) {
        EXPECT_TRUE(awaitBoardInit(b)) << "board " << b;
        EXPECT_EQ(kCAP_Board_GetInitStatus(b), 0u);
    }
    EXPECT_EQ(kCAP_System_Close(), 0u);
    for (uint32_t b = 0; b < count; ++b)
        EXPECT_EQ(boardInits(b), 1u) << "one BOARDINIT for board " << b << " in the second cycle";
}

// In the Mixed case the 8008 has one processor at PCIe function 0, so the first processor of the
// 8032 is at function 1. The last argument makes the case name the end of the test's name.
INSTANTIATE_TEST_SUITE_P(
    Kcapsim, SdkBoardRequests,
    ::testing::Values(BoardCase{"OneChip", {"8008"}, {0x8008}, {1}, {8}, {0}},
                      BoardCase{"TwoChip", {"8032"}, {0x8032}, {2}, {32}, {0}},
                      BoardCase{"Mixed", {"8008", "8032"}, {0x8008, 0x8032}, {1, 2}, {8, 32}, {0, 1}}),
    [](const ::testing::TestParamInfo<BoardCase>& i) { return std::string(i.param.name); });

// ---- notifications --------------------------------------------------------------------------

// A sensor or button file on the board and the notification its change makes.
struct EventCase {
    const char* what;
    const char* file;  // relative to the processor's board root
    // Written to the file as it stands, without a newline.
    const char* text;
    int32_t type;      // kCAPCallbackType_t
    // In the notification's unit, which need not be the file's: 95000 in the temperature file is
    // reported as 95, the voltage 700000 stays as it is, and the button is inverted, file 0 giving
    // value 1.
    int32_t value;
    uint32_t state;    // kCAPEventState_t
    bool needsVoltageMonitor;
};

// The order matters, because each row starts from the state the previous ones left: a "back" row
// is a change only after the row that crossed the limit. The temperature rows also rely on the
// alert limit of 70 that the test sets just before, with 95 above it and 45 below.
const EventCase kEvents[] = {
    {"temperature over the limit", "/sys/class/hwmon/hwmon1/device/temp1_input", "95000", kCAPCallback_TEMPERATURE, 95,
     kCAPEventState_ASSERTED, false},
    {"temperature back", "/sys/class/hwmon/hwmon1/device/temp1_input", "45000", kCAPCallback_TEMPERATURE, 45,
     kCAPEventState_NORMAL, false},
    {"fan too slow", "/sys/class/hwmon/hwmon0/device/rpm", "2000", kCAPCallback_FANSPEED, 2000, kCAPEventState_ASSERTED,
     false},
    {"fan back", "/sys/class/hwmon/hwmon0/device/rpm", "5000", kCAPCallback_FANSPEED, 5000, kCAPEventState_NORMAL, false},
    {"voltage too low", "/sys/class/regulator/regulator.1/actual_microvolts", "700000", kCAPCallback_VOLTAGE, 700000,
     kCAPEventState_ASSERTED, true},
    {"button pressed", "/sys/class/gpio/gpio20/value", "0", kCAPCallback_BUTTON, 1, kCAPEventState_ASSERTED, false},
    {"button released", "/sys/class/gpio/gpio20/value", "1", kCAPCallback_BUTTON, 0, kCAPEventState_NORMAL, false},
};

struct NotifyCase {
    const char* name;
    const char* model;
    uint32_t processor;  // the processor whose files change
    bool voltageMonitor;
};

void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.name; }

class SdkNotifications : public SdkOnKcapsim, public ::testing::WithParamInterface<NotifyCase> {};

// Moves first the limit and then the sensors, and expects one matching notification for each
// change. Everything is done on the one processor named by the case, and event.cpu has to name
// that processor.
TEST_P(SdkNotifications, BoardEventsAndLogLinesArrive)
{
    const NotifyCase& c = GetParam();
    start({c.model});
    ASSERT_EQ(kCAP_System_SetCallback(&onNotify, &g_context), 0u);
    const kCAPSystemParams_t p = params();
    ASSERT_EQ(kCAP_System_Init(&p, kInitWaitMs), 0u);
    ASSERT_TRUE(awaitBoardInit(0));

    // The first monitor period reports the present sensors as they are.
    EXPECT_TRUE(g_notes.await([&](const Note& n) {
        // Nothing has been cleared since start(), so a report that came in before this call is
        // found as well.
        return n.type == kCAPCallback_TEMPERATURE && n.board == 0 && n.event.cpu == c.processor &&
               n.event.state == kCAPEventState_NORMAL && n.event.value == 45;
    })) << "first temperature report";
    EXPECT_TRUE(g_notes.await([&](const Note& n) {
        return n.type == kCAPCallback_FANSPEED && n.board == 0 && n.event.cpu == c.processor &&
               n.event.state == kCAPEventState_NORMAL;
    })) << "first fan report";

    // A temperature alert below the board's 45 degrees, then above them again.
    for (const auto& step : {std::make_pair(40, kCAPEventState_ASSERTED), std::make_pair(70, kCAPEventState_NORMAL)}) {
        SCOPED_TRACE("alert at " + std::to_string(step.first));
        g_notes.clear();  // only what follows the change counts
        // The sensor stays at 45 and only the limit moves: 40 lies below it and asserts the alert,
        // 70 lies above it and ends it. The 70 stays in force for the sensor changes that follow.
        ASSERT_EQ(kCAP_Board_SetTemperatureAlert(0, step.first), 0u);
        EXPECT_TRUE(g_notes.await([&](const Note& n) {
            return n.type == kCAPCallback_TEMPERATURE && n.board == 0 && n.event.cpu == c.processor &&
                   n.event.value == 45 && n.event.state == static_cast<uint32_t>(step.second);
        }));
    }

    for (const EventCase& e : kEvents) {
        if (e.needsVoltageMonitor && !c.voltageMonitor)
            continue;
        SCOPED_TRACE(e.what);
        // Without this, the 45 degrees NORMAL note from the alert steps could stand in for the one
        // that "temperature back" has to cause.
        g_notes.clear();
        ASSERT_TRUE(writeFile(boardFile(0, c.processor, e.file), e.text));
        EXPECT_TRUE(g_notes.await([&](const Note& n) {
            return n.type == e.type && n.board == 0 && n.context == &g_context && n.event.cpu == c.processor &&
                   n.event.value == e.value && n.event.state == e.state;
        }));
    }
    // The log is read only after Close, when the library has finished writing it.
    EXPECT_EQ(kCAP_System_Close(), 0u);

    // The board's own log lines, sent once the library reads the board's
    // notifier ring (at the host's DEBUG level: the dumps of the messages it
    // answers and of the events it sends), reach the library's log under the
    // board application's facility and the processor's name.
    const std::string log = kcap::test::sdkLogs();
    // For the second processor of board 0 this is "[kcap_fw][kcap0.1]: <DEBUG> ".
    const std::string head = "[kcap_fw][kcap0." + std::to_string(c.processor) + "]: <DEBUG> ";
    EXPECT_NE(log.find("Sdk file logging is enabled."), std::string::npos);
    // The text has to follow the head directly. The first one begins with a newline, so in the log
    // its head stands alone on a line.
    for (const char* line : {"\nSent\nMessage Header\n", "Event sent:\nMessage Header\n"})
        EXPECT_NE(log.find(head + line), std::string::npos) << line;
}

// The second case skips the voltage row, so six of the seven changes are made there.
INSTANTIATE_TEST_SUITE_P(Kcapsim, SdkNotifications,
                         ::testing::Values(NotifyCase{"OneChip", "8008", 0, true},
                                           NotifyCase{"TwoChipSecondProcessor", "8032", 1, false}),
                         [](const ::testing::TestParamInfo<NotifyCase>& i) { return std::string(i.param.name); });

// ---- one process at a time ------------------------------------------------------------------

uint32_t readWord(int fd)
{
    // The read blocks until the other process has written, which is what keeps the two in step. A
    // failed or short read gives 0xFFFFFFFF, a value no caller expects.
    uint32_t v = 0xFFFFFFFF;
    if (::read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v))
        return 0xFFFFFFFF;
    return v;
}

// A failed or short write ends the calling process at once with status 3.
void writeWord(int fd, uint32_t v)
{
    if (::write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v))
        _exit(3);
}

// The second process: its debug output (the library's lines while a
// debugger is attached) goes to a file the first process reads.
[[noreturn]] void secondProcess(int in, int out, const std::string& debugFile)
{
    ::setenv("KCAP_DEBUGGER", "1", 1);
    // Done before the first library call, so that all of its debug output lands in the file. The
    // exit codes tell the failures apart: 4 for this redirection, 2 for an unexpected word from
    // the first process, 3 for a failed write.
    if (std::freopen(debugFile.c_str(), "w", stderr) == nullptr)
        _exit(4);
    kCAPSystemParams_t p = params();
    p.logFileName[0] = '\0';
    // The word 1 means that the first process holds the boards; the 2 awaited further down means
    // that it has closed them.
    if (readWord(in) != 1)
        _exit(2);
    writeWord(out, kCAP_System_Init(&p, kInitWaitMs));
    std::fflush(stderr);
    if (readWord(in) != 2)
        _exit(2);
    // The same process tries again with the same parameters, so this also shows that a refused
    // Init does not spoil a later one.
    writeWord(out, kCAP_System_Init(&p, kInitWaitMs));
    uint32_t count = 0;
    kCAP_System_GetBoardCount(&count);
    // The words carry no labels: the first process reads Init status, board count, status of board
    // 0 and Close status in just this order, so both sides have to change together.
    writeWord(out, count);
    writeWord(out, kCAP_Board_GetInitStatus(0));
    writeWord(out, kCAP_System_Close());
    // _exit keeps the forked copy from running the exit handlers and fixture clean-up it
    // inherited, which belong to the first process.
    _exit(0);
}

TEST_F(SdkOnKcapsim, SecondProcessIsLockedOutUntilTheFirstCloses)
{
    start({"8008", "8032"});
    const std::string debugFile = root_.path() + "/second.debug";
    // Index 0 is the read end and index 1 the write end of each pipe.
    int toChild[2], toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    // The child inherits the environment and working directory set by start(), so both processes
    // address the same simulated boards.
    const pid_t pid = ::fork();  // before this process uses the library
    ASSERT_GE(pid, 0);
    if (pid == 0)
        secondProcess(toChild[0], toParent[1], debugFile);

    ASSERT_EQ(kCAP_System_SetCallback(&onNotify, &g_context), 0u);
    const kCAPSystemParams_t p = params();
    EXPECT_EQ(kCAP_System_Init(&p, kInitWaitMs), 0u);
    EXPECT_TRUE(awaitBoardInit(0));
    EXPECT_TRUE(awaitBoardInit(1));

    // Sent only after Init has succeeded and both boards have reported, so the child's attempt is
    // sure to meet boards that are in use.
    writeWord(toChild[1], 1);
    EXPECT_EQ(readWord(toParent[0]), 9u) << "Init while the first process holds the boards";
    EXPECT_NE(slurp(debugFile).find("Sdk is currently LOCKED. In use by another process?"), std::string::npos)
        << slurp(debugFile);
    // The first process keeps its boards.
    EXPECT_EQ(kCAP_Board_GetInitStatus(1), 0u);
    kCAPBoardStatus_t st{};
    // Asks the second processor of the second board, so the check covers more than a status the
    // library might have kept.
    EXPECT_EQ(kCAP_Board_GetStatus(1, &st, 1), 0u);

    EXPECT_EQ(kCAP_System_Close(), 0u);
    // Must follow Close: this word lets the child try again, and while the first process still
    // held the boards that attempt would be refused.
    writeWord(toChild[1], 2);
    EXPECT_EQ(readWord(toParent[0]), 0u) << "Init after the first process closed";
    EXPECT_EQ(readWord(toParent[0]), 2u) << "boards";
    EXPECT_EQ(readWord(toParent[0]), 0u) << "board 0 init status";
    EXPECT_EQ(readWord(toParent[0]), 0u) << "Close";
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Status 0 is reached only at the end of secondProcess, so this also shows that the child got
    // through every step.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
