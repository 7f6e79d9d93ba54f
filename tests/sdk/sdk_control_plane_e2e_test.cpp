// The library's control plane as a new user meets it: the exported C API in
// processes of their own (the small C client or a forked child of this test)
// against kcapsim running the board programs of an 0x8008 and an 0x8032
// board.
#include "kcap_sdk.h"
#include "kcapsim_harness.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the control plane through Init, board calls and Close against simulated boards, and
// checks what a client printed, what went to standard error and what the boards' files hold
// afterwards. The ControlPlane fixture makes a fresh root, points KCAP_SIM_ROOT at it and starts
// kcapsim there. A test then either runs the C client through a list of steps and searches its
// output lines, or forks a child that calls the API itself and sends numbers back through a Pipe.
// Checks on such a child are made in the parent after it has ended, because a test failure
// recorded in the child would be lost with it. The kcapinfo tests run that tool in the same
// manner, two of them with roots of their own instead of the fixture's.
constexpr int kClientMs = 120000;  // longest any client run may take
// Milliseconds, as text because it goes on the client's command line; the forked children pass the
// same 60000 to kCAP_System_Init as a number.
constexpr const char* kInitWait = "60000";
// Board calls answer within this (generous: a 2-core machine running other
// board programs besides); no test here is about the reply time-out.
constexpr const char* kIpcTimeout = "20000";
// Client runs of the races between one client's end and the next client's start.
// An instrumented build takes several times as long for each and looks for
// memory faults, not for the rare ordering, so it runs fewer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRaceRuns = 5;
#else
constexpr int kRaceRuns = 20;
#endif

// A file that cannot be opened gives an empty string, so a comparison with expected content fails
// instead of the read itself.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a link that points nowhere counts as existing too.
    return ::lstat(path.c_str(), &st) == 0;
}

// The lines of a text that begin with prefix.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    // getline drops the line end, so neither a prefix nor a whole-line comparison may contain one.
    // A line shorter than the prefix simply compares unequal.
    while (std::getline(ss, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    return out;
}

// How often a text holds line as a whole line.
size_t countLine(const std::string& text, const std::string& line)
{
    std::stringstream ss(text);
    std::string l;
    size_t n = 0;
    while (std::getline(ss, l))
        n += l == line ? 1 : 0;
    return n;
}

bool hasLine(const std::string& text, const std::string& line) { return countLine(text, line) > 0; }

// The names in a folder.
std::vector<std::string> entries(const std::string& dir)
{
    // Stays empty if the folder cannot be opened, so a missing folder and an empty one look the
    // same to the caller.
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(d);
    }
    // readdir gives names in no fixed order; sorting lets two listings of the same folder compare
    // equal.
    std::sort(names.begin(), names.end());
    return names;
}

// Turns a wait status into words for a failure message.
std::string describe(int status)
{
    // Must come first: inChild returns -1 when it gave up on the child, and the wait macros would
    // read a meaning into that value which it does not have.
    if (status < 0)
        return "did not end in time";
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// Values a forked child reports through a pipe.
class Pipe {
public:
    // If no pipe can be made, both ends stay -1: the destructor then closes nothing, and the first
    // put in the child fails and ends it with status 3.
    Pipe()
    {
        if (::pipe(fds_) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~Pipe()
    {
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    void put(uint32_t v) const
    {
        // Called in the child, where no test assertion would reach the parent, so a failed write
        // is reported through the exit status, which the parent checks before it reads any value.
        if (::write(fds_[1], &v, sizeof v) != static_cast<ssize_t>(sizeof v))
            _exit(3);
    }
    // Writes the length and then the raw bytes. Because words() reads the stream back in units of
    // four bytes, n has to be a multiple of four or the values after it would be read shifted; the
    // 16 EEPROM bytes become exactly four words.
    void putBytes(const void* p, uint32_t n) const
    {
        put(n);
        if (n && ::write(fds_[1], p, n) != static_cast<ssize_t>(n))
            _exit(3);
    }
    // In the parent, after the child ended: everything it wrote.
    std::vector<uint32_t> words()
    {
        ::close(fds_[1]);
        // Marks the write end as closed, so that the destructor does not close the same number a
        // second time after it may have been given to another file.
        fds_[1] = -1;
        std::vector<uint32_t> out;
        uint32_t v;
        // Ends at end of file, which comes once no process holds the write end: the child's copy
        // went with the child and the parent's was just closed. As nothing is read before that,
        // all that a child writes must fit into the pipe's buffer; the longest report here is 33
        // words, 132 bytes.
        while (::read(fds_[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v))
            out.push_back(v);
        return out;
    }

private:
    int fds_[2];
};

// Runs body in a forked child (so that a crash ends only the child) and
// waits for it: the child's wait status.
template <class Body>
int inChild(Body body, int timeoutMs = kClientMs)
{
    // The child starts with a copy of the parent's memory and with the calling thread alone, so
    // threads a test needs have to be started inside body.
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        // _exit skips the destructors, exit handlers and stdio buffers copied from the parent; an
        // ordinary exit could print the test's pending output twice.
        _exit(0);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // waitpid with WNOHANG returns 0 while the child still runs, so the loop polls every 5 ms and
    // can keep to a time limit that a blocking wait would not have.
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The child has been killed and reaped by now, so no zombie is left. The callers'
            // WIFEXITED test is false for -1, which makes a time-out fail like a crash.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

// A parameter record that Init accepts; the forked children use it unchanged.
kCAPSystemParams_t params()
{
    // The braces set the fields not named below to zero.
    kCAPSystemParams_t p{};
    p.videoInStd = kCAPVideoInStandard_AUTO;
    p.audioSampleRate = kCAPAudioSamplingRate_8KHz;
    p.temperatureThreshold = 70;
    p.logLevel = kCAPDebugLevel_WARNING;
    // snprintf keeps within the field and always terminates it. The path names a file that does
    // not exist.
    std::snprintf(p.configFile, sizeof p.configFile, "%s", "/nonexistent/kcap.conf");
    return p;
}

// kcapsim with the board programs of an 0x8008 and an 0x8032 board; the
// test runs in a work folder of its sim root, where the library's log
// folder appears.
class ControlPlane : public ::testing::Test {
protected:
    // The environment and the working folder belong to the whole test process, and both client
    // programs and forked children inherit them, so they are set before anything is started.
    void SetUp() override
    {
        ::unsetenv("KCAP_DEBUGGER");
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        // A folder below the root rather than the root itself: what the library creates in its
        // working folder can then be told from the files of kcapsim and of the test.
        work_ = root_.path() + "/work";
        ASSERT_EQ(::mkdir(work_.c_str(), 0755), 0);
        ASSERT_EQ(::chdir(work_.c_str()), 0);
        sim_ = std::make_unique<kcap::test::Kcapsim>(root_.path());
        ASSERT_TRUE(sim_->start({"--board-programs", "--board", "8008", "--board", "8032"})) << sim_->output();
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped at an assertion, and sim_ is still null if that
        // happened before it was made.
        if (sim_)
            sim_->stop();
        // Leaves the work folder before root_ is destroyed, so the process does not stay in a
        // folder that may be gone.
        if (::chdir("/") != 0)
            ADD_FAILURE() << "chdir";
    }
    // Runs the C client to its end.
    kcap::test::RunResult client(std::vector<std::string> steps, int timeoutMs = kClientMs) const
    {
        // The program and its time-out go in front, so a caller passes just what follows: steps,
        // or options such as --log and then steps. The steps are taken by value because they are
        // changed here.
        steps.insert(steps.begin(), {KCAP_C_CLIENT, "--ipc-timeout", kIpcTimeout});
        return kcap::test::run(steps, timeoutMs, root_.path());
    }
    std::string boardFile(uint32_t board, uint32_t processor, const std::string& rel) const
    {
        // rel starts with a slash, as the path does on the board itself. Board 1, processor 0 and
        // /sys/x give boards/kcap1.0/sys/x below the root.
        return root_.path() + "/boards/kcap" + std::to_string(board) + "." + std::to_string(processor) + rel;
    }
    // Files for a test's own use lie beside the work folder and not in it, so they do not upset
    // the checks that the work folder stayed empty.
    std::string scratch(const std::string& name) const { return root_.path() + "/" + name; }

    // Declared before sim_ and therefore destroyed after it: the root outlives the simulator that
    // works in it.
    kcap::test::TempRoot root_;
    std::string work_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
};

// Paths as a processor's own file system has them; boardFile puts that processor's folder in
// front.
constexpr const char* kIdentityEeprom = "/sys/bus/i2c/devices/2-0069/eeprom";
constexpr const char* kRtcWatchdog = "/sys/class/rtc/rtc0/device/watchdog";

// ---- serial number: only the caller's string, up to its terminator -------------------------

struct SerialCase {
    const char* name;
    std::string bytes;     // the caller's memory, ending at a page the process cannot read
    std::string expected;  // the 16 EEPROM bytes written
};

// googletest prints a parameter through this overload; without it a failure would show the raw
// bytes of the record instead of the case's name.
void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

class SerialNumber : public ControlPlane, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialNumber, CopiesUpToTheTerminatorAndPadsWithZeros)
{
    const SerialCase& c = GetParam();
    Pipe out;
    const int status = inChild([&] {
        const long page = ::sysconf(_SC_PAGESIZE);
        // Two pages, the second of which is made unreadable below. A string placed against that
        // border turns a read even one byte past its end into a crash of the child, which the
        // parent sees in the wait status.
        auto* mem = static_cast<char*>(
            ::mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (mem == MAP_FAILED || ::mprotect(mem + page, static_cast<size_t>(page), PROT_NONE) != 0)
            _exit(4);
        // Puts the last byte directly before the unreadable page. For the two bytes of "Z" and its
        // terminator, serial is mem + page - 2.
        char* serial = mem + page - c.bytes.size();
        std::memcpy(serial, c.bytes.data(), c.bytes.size());
        const kCAPSystemParams_t p = params();
        out.put(kCAP_System_Init(&p, 60000));
        for (uint32_t board = 0; board < 2; ++board) {
            out.put(kCAP_Utility_SetSerialNumber(board, serial));
            // Board 0 has one processor and board 1 has two, which cpu <= board expresses. The
            // serial number is set once per board and read back from every processor.
            for (uint32_t cpu = 0; cpu <= board; ++cpu) {
                uint8_t bytes[16] = {};
                // Reads 16 bytes from offset 4, where the serial number lies in the EEPROM; the
                // parent looks at the same place in the simulated file.
                out.put(kCAP_Board_ReadEEProm(board, cpu, 0, 4, sizeof bytes, bytes));
                out.putBytes(bytes, sizeof bytes);
            }
        }
        out.put(kCAP_System_Close());
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the client " << describe(status);
    const std::vector<uint32_t> w = out.words();
    // init, then per board the set status and per processor status, length, 4 words of bytes; close.
    ASSERT_EQ(w.size(), 1u + (1 + 6) + (1 + 6 + 6) + 1);
    EXPECT_EQ(w[0], 0u) << "init";
    // Walks the words in the order the child put them. Any change to the child's puts must be made
    // here and in the size above as well: 1 + 7 + 13 + 1 = 22 words.
    size_t at = 1;
    for (uint32_t board = 0; board < 2; ++board) {
        SCOPED_TRACE("board " + std::to_string(board));
        EXPECT_EQ(w[at++], 0u) << "set serial number";
        for (uint32_t cpu = 0; cpu <= board; ++cpu) {
            EXPECT_EQ(w[at++], 0u) << "read back";
            EXPECT_EQ(w[at++], 16u);
            std::string got(16, '\0');
            // Undoes putBytes: four words hold the 16 bytes in their original order, since both
            // processes run on the same machine.
            std::memcpy(&got[0], &w[at], 16);
            at += 4;
            EXPECT_EQ(got, c.expected) << "processor " << cpu;
            // Looks at the simulated EEPROM directly, so that a fault shared by the library's
            // write and its read back could not hide.
            const std::string file = slurp(boardFile(board, cpu, kIdentityEeprom));
            // Four bytes before the field and the 16 of the field; it has to be a fatal check
            // because substr throws when the offset lies past the end.
            ASSERT_GE(file.size(), 20u);
            EXPECT_EQ(file.substr(4, 16), c.expected) << "the EEPROM file of processor " << cpu;
            EXPECT_EQ(file.find("SECRET"), std::string::npos) << "bytes past the terminator reached the EEPROM";
        }
    }
    EXPECT_EQ(w[at], 0u) << "close";
}

INSTANTIATE_TEST_SUITE_P(
    Kcapsim, SerialNumber,
    ::testing::Values(
        SerialCase{"OneCharacterAtTheEndOfThePage", std::string("Z", 2), std::string("Z") + std::string(15, '\0')},
        SerialCase{"BytesAfterTheTerminator", std::string("AB\0SECRET-PASSWD", 16),
                   std::string("AB") + std::string(14, '\0')},
        SerialCase{"SixteenCharactersWithoutTerminator", "0123456789ABCDEF", "0123456789ABCDEF"},
        SerialCase{"LongerThanTheField", "0123456789ABCDEFXYZ", "0123456789ABCDEF"}),
    [](const ::testing::TestParamInfo<SerialCase>& i) { return std::string(i.param.name); });

// ---- Init from several threads at once ---------------------------------------------------

TEST_F(ControlPlane, InitFromFourThreadsAtOnceOpensEachBoardOnce)
{
    // Several rounds in one process also test that Init works again after a Close that other
    // threads raced for.
    constexpr int kRounds = 3;
    constexpr int kThreads = 4;
    Pipe out;
    const int status = inChild([&] {
        const kCAPSystemParams_t p = params();
        for (int round = 0; round < kRounds; ++round) {
            std::atomic<int> ready{0};
            // Starts with a value that is none of the expected results, so a slot no thread wrote
            // cannot pass for success.
            std::vector<uint32_t> results(kThreads, 0xFFFFFFFF);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    ++ready;
                    // Spins until all four threads have arrived, so the calls start as close
                    // together as possible; threads that went straight on would tend to run one
                    // after the other.
                    while (ready.load() < kThreads) {
                    }
                    results[t] = kCAP_System_Init(&p, 60000);
                });
            for (auto& t : threads)
                t.join();
            for (uint32_t r : results)
                out.put(r);
            uint32_t count = 0;
            kCAP_System_GetBoardCount(&count);
            out.put(count);
            out.put(kCAP_Board_GetInitStatus(0));
            out.put(kCAP_Board_GetInitStatus(1));
            // Close from all threads at once: one closes, the others find it closed.
            std::vector<uint32_t> closes(kThreads, 0xFFFFFFFF);
            threads.clear();
            // The counter still stands at four from Init; without the reset the closing threads
            // would not wait for each other.
            ready = 0;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    ++ready;
                    while (ready.load() < kThreads) {
                    }
                    closes[t] = kCAP_System_Close();
                });
            for (auto& t : threads)
                t.join();
            for (uint32_t r : closes)
                out.put(r);
        }
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the application " << describe(status);
    const std::vector<uint32_t> w = out.words();
    // Three rounds of 4 Init results, 3 board values and 4 Close results: 33 words.
    ASSERT_EQ(w.size(), static_cast<size_t>(kRounds * (kThreads + 3 + kThreads)));
    size_t at = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(w[at++], 0u) << "Init of thread " << t;
        EXPECT_EQ(w[at++], 2u) << "boards";
        EXPECT_EQ(w[at++], 0u) << "board 0 init status";
        EXPECT_EQ(w[at++], 0u) << "board 1 init status";
        // Which thread wins is open, so the results are counted rather than compared by thread:
        // one 0 and three 1 are expected. Any other status is in neither count and fails the
        // checks below.
        int closed = 0, notOpen = 0;
        for (int t = 0; t < kThreads; ++t) {
            const uint32_t r = w[at++];
            closed += r == 0 ? 1 : 0;
            notOpen += r == 1 ? 1 : 0;
        }
        EXPECT_EQ(closed, 1) << "one Close closes";
        EXPECT_EQ(notOpen, kThreads - 1) << "the others find the SDK closed";
    }
}

// ---- a killed client and the next one ------------------------------------------------------

TEST_F(ControlPlane, KilledClientDuringALongBoardCallLeavesTheBoardsToTheNextClient)
{
    constexpr int kRuns = kRaceRuns;
    // Failures are counted and not asserted, so that all runs take place and the message shows how
    // rare the bad ordering is, with the output of the first one.
    int failed = 0;
    std::string firstFailure;
    for (int run = 0; run < kRuns; ++run) {
        const std::string board = std::to_string(run % 2);  // the 0x8008 and the 0x8032 in turn
        kcap::test::Child first;
        ASSERT_TRUE(first.start({KCAP_C_CLIENT, "--ipc-timeout", kIpcTimeout, "init", kInitWait, "syscmd", board, "sleep 1.5"}, scratch("first.out"),
                                scratch("first.err")));
        // The client prints this before it makes the call, so the kill below cannot come while it
        // is still in Init.
        ASSERT_TRUE(first.awaitOutput("syscmd start", kClientMs)) << first.out();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the board runs the command
        // SIGKILL cannot be caught, so the client has no chance to close. With 0.2 s of the
        // command's 1.5 s gone, the board is still busy for about 1.3 s when the next client
        // starts.
        ASSERT_TRUE(first.signal(SIGKILL));
        first.wait(kClientMs);
        // The next client starts at once (well within 0.4 s of the kill).
        const auto next = client({"init", kInitWait, "syscmd", "0", "echo ok-0", "syscmd", "1", "echo ok-1", "close"});
        const std::string& o = next.out;
        // The client prints a command's output with its line end written as a backslash and an n,
        // hence the doubled backslash. The echoed texts differ by board, so an answer from the
        // wrong board or a leftover of the killed call does not match.
        const bool ok = next.exitedWith(0) && hasLine(o, "init 0") && hasLine(o, "board 0 init 0") &&
                        hasLine(o, "board 1 init 0") && hasLine(o, "syscmd 0: ok-0\\n") &&
                        hasLine(o, "syscmd 0: ok-1\\n") && hasLine(o, "close 0");
        if (!ok) {
            ++failed;
            if (firstFailure.empty())
                firstFailure = "run " + std::to_string(run) + " (long call on board " + board + "):\n" + o + next.err;
        }
    }
    EXPECT_EQ(failed, 0) << "runs in which the next client did not get both boards; the first:\n" << firstFailure;
}

// ---- the host-controlled watchdog --------------------------------------------------------

TEST_F(ControlPlane, WatchdogArmedRightAfterInitStaysArmed)
{
    constexpr int kRuns = kRaceRuns;
    // Both processors of the 0x8032 are read from its first one's board root.
    const std::string readSelf = "cat \"$KCAP_BOARD_ROOT" + std::string(kRtcWatchdog) + "\"";
    const std::string readBoth = readSelf + "; cat \"$KCAP_BOARD_ROOT/../kcap1.1" + kRtcWatchdog + "\"";
    int failed = 0;
    std::string firstFailure;
    for (int run = 0; run < kRuns; ++run) {
        const auto r = client({"init", kInitWait, "watchdog", "0", "15", "1", "watchdog", "1", "15", "1", "sleep", "300",
                               "syscmd", "0", readSelf, "syscmd", "1", readBoth, "close"});
        // Both boards print the same line for their watchdog, so it must be there twice. The two
        // reads are told apart as whole lines: board 0 gives one 15 and board 1 gives two, one for
        // each processor.
        const bool ok = r.exitedWith(0) && countLine(r.out, "watchdog 0") == 2 &&
                        hasLine(r.out, "syscmd 0: 15\\n") && hasLine(r.out, "syscmd 0: 15\\n15\\n");
        if (!ok) {
            ++failed;
            if (firstFailure.empty())
                firstFailure = "run " + std::to_string(run) + ":\n" + r.out + r.err;
        }
    }
    EXPECT_EQ(failed, 0) << "runs in which an armed watchdog read otherwise than 15 s 0.3 s later; the first:\n"
                         << firstFailure;
    // Close disarms them.
    EXPECT_EQ(slurp(boardFile(0, 0, kRtcWatchdog)), "0\n");
    EXPECT_EQ(slurp(boardFile(1, 1, kRtcWatchdog)), "0\n");
}

TEST_F(ControlPlane, WatchdogOfAKilledClientRunsOutAndTheNextClientHearsOfIt)
{
    constexpr int kTries = 2;
    constexpr auto kRunOut = std::chrono::seconds(16);  // the 15 s watchdog and the board's last warning
    for (int attempt = 0; attempt < kTries; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt));
        // Taken before the watchdog is armed, so a record left by the try before this one is older
        // and cannot satisfy the last check.
        const int64_t armedAt = static_cast<int64_t>(std::time(nullptr));
        kcap::test::Child first;
        ASSERT_TRUE(first.start({KCAP_C_CLIENT, "--ipc-timeout", kIpcTimeout, "init", kInitWait, "watchdog", "0", "15", "1", "sleep", "100000"},
                                scratch("first.out"), scratch("first.err")));
        // The leading line end makes this match a whole line, and the trailing one makes sure that
        // the status has been printed completely. From here on the watchdog is armed.
        ASSERT_TRUE(first.awaitOutput("\nwatchdog 0\n", kClientMs)) << first.out();
        ASSERT_TRUE(first.signal(SIGKILL));
        first.wait(kClientMs);
        std::this_thread::sleep_for(kRunOut);
        // Waits up to 10 s for the notification and then asks for the status, so the reset is
        // checked in two ways: as an event and as the record the board keeps. Both carry -21.
        const auto next = client({"init", kInitWait, "await", "0x40", "10000", "status", "0", "0", "close"});
        EXPECT_TRUE(next.exitedWith(0)) << next.out << next.err;
        EXPECT_TRUE(hasLine(next.out, "notify board=0 type=0x40 state=2 value=-21 cpu=0"))
            << "the last reset, reported to the next client:\n"
            << next.out;
        const auto status = linesStarting(next.out, "status 0 ");
        ASSERT_EQ(status.size(), 1u) << next.out;
        EXPECT_NE(status[0].find("prevWdErr=-21 "), std::string::npos) << status[0];
        const size_t at = status[0].find("prevWdTime=");
        ASSERT_NE(at, std::string::npos);
        // 11 is the length of "prevWdTime=", so the number is read from the first character after
        // the equals sign.
        EXPECT_GE(std::strtoll(status[0].c_str() + at + 11, nullptr, 10), armedAt) << "a record of this try";
    }
}

// ---- date and time -------------------------------------------------------------------------

struct TimeCase {
    const char* name;
    const char* seconds;
    const char* milliseconds;
    uint32_t status;
    int64_t readBack;  // -1: the board keeps its clock (about now)
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class DateTime : public ControlPlane, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(DateTime, BoardsTakeOnlyTimesTheyCanHold)
{
    const TimeCase& c = GetParam();
    // Sets the time once and then asks all three processors, since a refused time must leave each
    // of their clocks alone and an accepted one must reach them all.
    const auto r = client({"init", kInitWait, "settime", c.seconds, c.milliseconds, "status", "0", "0", "status", "1",
                           "0", "status", "1", "1", "close"});
    ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_TRUE(hasLine(r.out, "settime " + std::to_string(c.status))) << r.out;
    const auto status = linesStarting(r.out, "status ");
    ASSERT_EQ(status.size(), 3u) << r.out;
    // Read after the client has ended, so it is a little later than the moment the boards were
    // asked.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const auto& line : status) {
        SCOPED_TRACE(line);
        // The first number in the line is the result of the status call; a failed call would make
        // the time behind it meaningless.
        ASSERT_EQ(line.compare(0, 9, "status 0 "), 0);
        const size_t at = line.find("boardTime=");
        ASSERT_NE(at, std::string::npos);
        const int64_t t = std::strtoll(line.c_str() + at + 10, nullptr, 10);
        const int64_t expected = c.readBack < 0 ? now : c.readBack;
        // Two minutes either way cover the time between setting, reading and comparing on a slow
        // machine. That is far less than the distance from the present to the times set here, so
        // the two outcomes cannot be confused.
        EXPECT_GE(t, expected - 120);
        EXPECT_LE(t, expected + 120);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kcapsim, DateTime,
    ::testing::Values(TimeCase{"Year2030", "1893456000", "250", 0, 1893456000},
                      TimeCase{"LastHourTheBoardClockHolds", "2147480047", "0", 0, 2147480047},
                      TimeCase{"OnePastTheBoardClock", "2147483648", "0", 11, -1},
                      TimeCase{"Year3000", "32503680000", "0", 11, -1},
                      TimeCase{"NegativeSeconds", "-1", "0", 11, -1},
                      TimeCase{"Int64Max", "9223372036854775807", "999", 11, -1}),
    [](const ::testing::TestParamInfo<TimeCase>& i) { return std::string(i.param.name); });

// ---- the log file ------------------------------------------------------------------------

struct LogNameCase {
    const char* name;
    std::string fileName;
};

void PrintTo(const LogNameCase& c, std::ostream* os) { *os << c.name; }

class LogFileName : public ControlPlane, public ::testing::WithParamInterface<LogNameCase> {};

// A name with a path or a control character is refused before anything is
// created, and the refusal is on standard error.
TEST_P(LogFileName, NameWithAPathOrControlCharactersIsRefused)
{
    const LogNameCase& c = GetParam();
    // Taken while kcapsim already runs, so its own files are in both listings and a difference
    // comes from the client.
    const auto rootBefore = entries(root_.path());
    const auto r = client({"--log", c.fileName, "--level", "2", "init", kInitWait, "close"});
    // A refused Init does not make the client fail: it prints the status and goes on to the next
    // step, so the refusal has to be read from its output.
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    EXPECT_TRUE(hasLine(r.out, "init 11")) << r.out;
    const auto created = entries(work_);
    // googletest evaluates the message only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(created.empty()) << "created before the parameters were valid: " << created.front();
    EXPECT_EQ(entries(root_.path()), rootBefore) << "created outside the log folder";
    EXPECT_FALSE(exists("/tmp/kcap-log-escape")) << "an absolute name";
    EXPECT_NE(r.err.find("log file name"), std::string::npos) << "no reason on standard error:\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(Kcapsim, LogFileName,
                         ::testing::Values(LogNameCase{"ParentFolder", "../escape"},
                                           LogNameCase{"ParentFolderTwice", "../../abs/escape"},
                                           LogNameCase{"Absolute", "/tmp/kcap-log-escape/x"},
                                           LogNameCase{"SubFolder", "sub/name"},
                                           LogNameCase{"Backslash", "..\\escape"},
                                           LogNameCase{"ControlCharacter", "bad\x01name"},
                                           LogNameCase{"LineEnd", "two\nlines"}),
                         [](const ::testing::TestParamInfo<LogNameCase>& i) { return std::string(i.param.name); });

TEST_F(ControlPlane, PlainLogFileNameGoesIntoTheLogFolder)
{
    const auto r = client({"--log", "plain", "--level", "2", "init", kInitWait, "close"});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    EXPECT_TRUE(hasLine(r.out, "init 0")) << r.out;
    // The log appears below the folder the client was started in, with a number and an ending
    // added to the name: "plain" becomes plain_00.log.
    EXPECT_NE(slurp(work_ + "/kcapsdk_logs/plain_00.log").find("Sdk file logging is enabled."), std::string::npos);
}

TEST_F(ControlPlane, GarbageParameterRecordCreatesNothingAndSaysWhy)
{
    // A scratch file outside the work folder, because that folder must still be empty at the end.
    const std::string errFile = scratch("garbage.err");
    Pipe out;
    const int status = inChild([&] {
        // The library runs in the child itself here, not in the C client, so its standard error
        // has to be redirected by hand.
        if (std::freopen(errFile.c_str(), "w", stderr) == nullptr)
            _exit(4);
        kCAPSystemParams_t p;
        auto* bytes = reinterpret_cast<uint8_t*>(&p);
        // A xorshift generator with a fixed start value, so the garbage is the same in every run
        // and a failure can be repeated. The start value must not be zero, or x would stay zero.
        uint32_t x = 0x2545F491u;
        for (size_t i = 0; i < sizeof p; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // Setting the lowest bit keeps every byte from being zero, so a text field read
            // without a limit would run past its end.
            bytes[i] = static_cast<uint8_t>(x | 0x01);  // no terminator anywhere
        }
        out.put(kCAP_System_Init(&p, 60000));
        // inChild ends the child with _exit, which flushes no stdio buffers, and the reason has to
        // be in the file before the parent reads it.
        std::fflush(stderr);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the application " << describe(status);
    const auto w = out.words();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], 11u);
    const auto created = entries(work_);
    EXPECT_TRUE(created.empty()) << "created: " << created.front();
    const std::string err = slurp(errFile);
    EXPECT_NE(err.find("<ERROR>"), std::string::npos) << "no reason on standard error:\n" << err;
}

// ---- a second process is told why ----------------------------------------------------------

TEST_F(ControlPlane, SecondProcessReadsThatTheBoardsAreInUse)
{
    kcap::test::Child first;
    ASSERT_TRUE(first.start({KCAP_C_CLIENT, "--ipc-timeout", kIpcTimeout, "init", kInitWait, "sleep", "60000", "close"}, scratch("first.out"),
                            scratch("first.err")));
    // The second client may start only after the first has both boards; earlier, the two would
    // race for them and either could be refused.
    ASSERT_TRUE(first.awaitOutput("board 1 init 0\n", kClientMs)) << first.out();
    const auto second = client({"init", kInitWait});
    EXPECT_TRUE(hasLine(second.out, "init 9")) << second.out;
    EXPECT_NE(second.err.find("Sdk is currently LOCKED. In use by another process?"), std::string::npos)
        << "standard error of the second process:\n"
        << second.err;
    // The first client would sleep for a minute; the signal ends it as soon as the second has been
    // checked.
    first.signal(SIGTERM);
    first.wait(kClientMs);
}

// ---- kcapinfo ------------------------------------------------------------------------------

TEST(Kcapinfo, HelpPrintsTheOptionsWithoutOpeningTheLibrary)
{
    kcap::test::TempRoot empty;  // no kcapsim serves it
    ::setenv("KCAP_SIM_ROOT", empty.path().c_str(), 1);
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        const auto r = kcap::test::run({KCAPINFO, option}, kClientMs, empty.path());
        EXPECT_TRUE(r.exitedWith(0)) << describe(r.status) << r.out << r.err;
        // Both streams are joined, so the test does not depend on which of them the help goes to.
        const std::string text = r.out + r.err;
        EXPECT_NE(text.find("--wait"), std::string::npos) << text;
        EXPECT_NE(text.find("runs on this host"), std::string::npos) << text;
        // kcapinfo prints a line that starts with this name when it calls Init, as the cases
        // further down show, so its absence means that the call was not made.
        EXPECT_EQ(text.find("kCAP_System_Init"), std::string::npos) << "the library was opened:\n" << text;
    }
    const auto bad = kcap::test::run({KCAPINFO, "--no-such-option"}, kClientMs, empty.path());
    EXPECT_TRUE(bad.exitedWith(2)) << describe(bad.status) << bad.out << bad.err;
}

// kcapinfo's exit status tells a script whether the library has a board to work with: 0 when at
// least one board came up, 1 when it found none or none came up, with the reason as the last line.
struct KcapinfoCase {
    const char* name;
    std::vector<std::string> sim;  // kcapsim's arguments (without --board-programs: none run)
    const char* wait;              // kcapinfo --wait
    int exit;
    const char* lastLine;
};

void PrintTo(const KcapinfoCase& c, std::ostream* os) { *os << c.name; }

class KcapinfoExit : public ::testing::TestWithParam<KcapinfoCase> {};

TEST_P(KcapinfoExit, SaysWhetherABoardCameUp)
{
    const KcapinfoCase& c = GetParam();
    kcap::test::TempRoot root;
    ::unsetenv("WINDIR");
    ::setenv("KCAP_SIM_ROOT", root.path().c_str(), 1);
    kcap::test::Kcapsim sim(root.path());
    ASSERT_TRUE(sim.start(c.sim)) << sim.output();
    const auto r = kcap::test::run({KCAPINFO, "--wait", c.wait}, kClientMs, root.path());
    EXPECT_TRUE(r.exitedWith(c.exit)) << describe(r.status) << "\n" << r.out << r.err;
    // Picks the last line with text in it. Once the trailing line ends are gone, rfind gives the
    // one before the last line; if there is none it returns npos, and npos + 1 is 0, so a single
    // line is kept whole.
    std::string last = r.out;
    while (!last.empty() && last.back() == '\n')
        last.pop_back();
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_EQ(last, c.lastLine) << r.out;
    sim.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Boards, KcapinfoExit,
    ::testing::Values(
        KcapinfoCase{"OneBoardUp", {"--board-programs", "--board", "8008"}, "60000", 0,
                     "kCAP_System_Close: 0 (The operation completed successfully.)"},
        KcapinfoCase{"OneOfTwoUp", {"--board-programs", "--board", "8008", "--board", "8008,boot=never"}, "60000", 0,
                     "kCAP_System_Close: 0 (The operation completed successfully.)"},
        KcapinfoCase{"BootLoaderNeverAnswers", {"--board-programs", "--board", "8008,boot=never"}, "60000", 1,
                     "kCAP_System_Init: 3 (No KCAP boards were detected)"},
        KcapinfoCase{"NoBoardProgram", {"--board", "8008"}, "2000", 1,
                     "kcapinfo: no board came up; board 0: Operation timed out"}),
    [](const ::testing::TestParamInfo<KcapinfoCase>& i) { return std::string(i.param.name); });

TEST_F(ControlPlane, KcapinfoPrintsTheMemoryFieldsAsTheyHoldThem)
{
    // Until the boards' monitors have sampled their system once, the memory reads 0.
    kcap::test::RunResult r;
    std::vector<std::string> lines;
    // Limits the repeated runs to about 30 s. If a processor still reads 0 by then, the loop ends
    // and the checks below fail on that line.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        r = kcap::test::run({KCAPINFO}, kClientMs, root_.path());
        ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
        lines = linesStarting(r.out, "  processor ");
        // One processor of board 0 and two of board 1.
        ASSERT_EQ(lines.size(), 3u) << r.out;
    } while (std::any_of(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("total memory 0 bytes") != std::string::npos; }) &&
             std::chrono::steady_clock::now() < end);
    struct sysinfo si {};
    ASSERT_EQ(::sysinfo(&si), 0);
    // The memory fields hold at most 4294967295. A host with 8 GiB has 8589934592 bytes and must
    // be shown as the limit "or more", while 2 GiB is shown exactly, as 2147483648. The cast comes
    // before the multiplication so that the product is made in 64 bits.
    const bool saturated = static_cast<uint64_t>(si.totalram) * si.mem_unit > 0xFFFFFFFFull;
    // The total is compared with this host's own, which the simulated boards report. The free
    // memory changes from moment to moment, so its label is looked for but not its value.
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_NE(line.find("free memory "), std::string::npos);
        EXPECT_NE(line.find("total memory "), std::string::npos);
        EXPECT_NE(line.find(" bytes"), std::string::npos);
        if (saturated) {
            EXPECT_NE(line.find("4294967295 bytes or more"), std::string::npos);
        } else {
            EXPECT_NE(line.find("total memory " + std::to_string(static_cast<uint64_t>(si.totalram) * si.mem_unit) +
                                " bytes"),
                      std::string::npos);
        }
    }
}

}  // namespace
