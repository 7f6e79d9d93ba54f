/*
 * Checks the common OSA helpers: assertion and error reports, unit names, time and sleep, signal
 * handlers and the mutex. The report tests capture standard error and compare its text, and use
 * the assertion count to tell failed checks from those that held. That count, the observer and the
 * wait for a key are settings shared by the whole process, so a test that sets an observer or the
 * wait also takes it back. Expected line numbers come from __LINE__ + 1, which ties such a line to
 * the statement right below it.
 */
#include "fixture.h"
#include "osa_mutex.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class OsaCommon : public MfwTest {};

TEST_F(OsaCommon, AssertionReport)
{
    testing::internal::CaptureStderr();
    // Must stay directly above the assertion it describes; anything put between the two makes the
    // expected line number wrong.
    const int line = __LINE__ + 1;
    OSA_assert(1 + 1 == 3);
    OSA_assert(2 > 1);
    OSA_assertText(false, "pObj != NULL");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string first = " ASSERT (osa_common_test|TestBody|" + std::to_string(line) + ") :: 1 + 1 == 3 \r\n";
    // rfind() with position 0 looks only at the start of the text, so this is a "starts with"
    // check.
    EXPECT_EQ(err.rfind(first, 0), 0u) << err;
    EXPECT_NE(err.find(":: pObj != NULL \r\n"), std::string::npos) << err;
    EXPECT_EQ(OSA_getAssertCount(), 2u) << "the check that held is not reported";
    OSA_resetAssertCount();
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// The observer gets each report's parts as printed, until it is taken away.
TEST_F(OsaCommon, AssertionObserverSeesEachReport)
{
    struct Seen {
        std::vector<std::string> reports;
    } seen;
    // The observer is a plain function pointer, so the lambda cannot capture; the list travels
    // through the context pointer instead.
    OSA_setAssertObserver(
        [](void* context, const char* unit, const char* func, int line, const char* cond) {
            static_cast<Seen*>(context)->reports.push_back(std::string(unit) + "|" + func + "|" + std::to_string(line) +
                                                          "|" + cond);
        },
        &seen);
    testing::internal::CaptureStderr();
    const int line = __LINE__ + 1;
    OSA_assert(1 + 1 == 3);
    OSA_assert(2 > 1);
    // A null function name must arrive as an empty string, because the lambda appends it to a
    // std::string, which cannot take null. The expected report therefore has nothing between its
    // first two bars.
    OSA_assertReportUnit("MfwKcapUsecase", nullptr, 7, "status == 0");
    // Taken away while seen is still alive, as the observer holds its address. The next failure is
    // counted but not seen: three counts, two reports.
    OSA_setAssertObserver(nullptr, nullptr);
    OSA_assertText(false, "after");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen.reports, (std::vector<std::string>{"osa_common_test|TestBody|" + std::to_string(line) + "|1 + 1 == 3",
                                                      "MfwKcapUsecase||7|status == 0"}));
    EXPECT_EQ(OSA_getAssertCount(), 3u);
}

TEST_F(OsaCommon, UnitNames)
{
    struct Case {
        const char* file;
        const char* unit;
    };
    // The unit is the part after the last slash and before the first dot after it, so "/x/y.z.cpp"
    // gives "y". Null is accepted and gives an empty name.
    const Case cases[] = {{"/a/b/osa_tsk.cpp", "osa_tsk"}, {"osa_mbx.cpp", "osa_mbx"}, {"dir/noext", "noext"},
                          {"/x/y.z.cpp", "y"}, {"", ""}, {nullptr, ""}};
    for (const Case& c : cases) {
        char buf[16];
        EXPECT_STREQ(OSA_unitName(c.file, buf, sizeof buf), c.unit);
    }
    // Four bytes hold three letters and the terminator, so the name is cut to "lon".
    char tiny[4];
    EXPECT_STREQ(OSA_unitName("/long_name.cpp", tiny, sizeof tiny), "lon");
}

// Standard input swapped for the duration of one case; restored after.
class StdinSwap {
public:
    // Keeps a duplicate of the real standard input for the destructor. The caller still owns fd
    // and closes it.
    explicit StdinSwap(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
    ~StdinSwap()
    {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
        // End-of-file and error marks belong to the stdio stream, not the descriptor, and would
        // otherwise outlast the swap.
        std::clearerr(stdin);
    }

private:
    int saved_;
};

// The report waits for 'q' only on a terminal, and only while the wait is on.
TEST_F(OsaCommon, AssertionWaitsOnlyOnATerminal)
{
    testing::internal::CaptureStderr();
    // A pipe is no terminal: nothing is read from it even with the wait on.
    {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ASSERT_EQ(::write(p[1], "abc", 3), 3);
        StdinSwap swap(p[0]);
        OSA_setAssertWait(1);
        OSA_assert(false);
        OSA_setAssertWait(0);
        ::fcntl(p[0], F_SETFL, O_NONBLOCK);
        // The read end no longer blocks, so if the report had eaten the bytes, the read below
        // would fail at once instead of hanging. The buffer is zeroed to leave the three bytes
        // terminated.
        char buf[8] = {};
        EXPECT_EQ(::read(p[0], buf, sizeof buf), 3);
        EXPECT_STREQ(buf, "abc");
        ::close(p[0]);
        ::close(p[1]);
    }
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        // The capture started at the top has to be ended before the early exit.
        testing::internal::GetCapturedStderr();
        GTEST_SKIP() << "no pseudo-terminal here";
    }
    // Raw mode hands over each byte as it is written; in line mode a lone 'q' without a newline
    // would not reach the reader.
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    {
        StdinSwap swap(slave);
        // A terminal with the wait off: returns at once.
        OSA_assert(false);
        // A terminal with the wait on: holds until 'q' arrives.
        OSA_setAssertWait(1);
        std::atomic<bool> done{false};
        std::thread asserting([&] {
            OSA_assert(false);
            done = true;
        });
        ASSERT_EQ(::write(master, "xy", 2), 2);
        // Gives a wrong early return up to 20 x 5 = 100 ms to show after the two keys that must
        // not end the wait.
        for (int i = 0; i < 20 && !done; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(done.load()) << "returned before 'q'";
        ASSERT_EQ(::write(master, "q", 1), 1);
        for (int i = 0; i < 3000 && !done; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool finished = done.load();
        // After 30 seconds without a return, the wait is turned off and the read ended, so that
        // join() cannot hang the run.
        if (!finished) {
            OSA_setAssertWait(0);
            ::close(master);  // ends the read
        }
        asserting.join();
        EXPECT_TRUE(finished);
        OSA_setAssertWait(0);
    }
    testing::internal::GetCapturedStderr();
    ::close(slave);
    if (master >= 0)
        ::close(master);
    // One failure on the pipe, one on the terminal with the wait off and one with it on.
    EXPECT_EQ(OSA_getAssertCount(), 3u);
}

TEST_F(OsaCommon, ErrorPrefix)
{
    testing::internal::CaptureStderr();
    // Has to stay directly above the OSA_ERROR line, whose number it predicts.
    const int line = __LINE__ + 1;
    OSA_ERROR("OSA_mutexCreate() = %d \r\n", 22);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, " ERROR  (osa_common_test|TestBody|" + std::to_string(line) + "): OSA_mutexCreate() = 22 \r\n");
}

TEST_F(OsaCommon, TimeAndSleep)
{
    const uint32_t t0 = OSA_getCurTimeInMsec();
    for (uint32_t ms : {0u, 7u, 1003u}) {
        SCOPED_TRACE(ms);
        const auto start = std::chrono::steady_clock::now();
        const uint32_t before = OSA_getCurTimeInMsec();
        OSA_waitMsecs(ms);
        const auto slept = std::chrono::steady_clock::now() - start;
        EXPECT_GE(slept, std::chrono::milliseconds(ms));
        // The added 1 leaves a millisecond for rounding between the two clocks.
        EXPECT_GE(OSA_getCurTimeInMsec() - before + 1, ms) << "the ms count follows";
    }
    EXPECT_GE(OSA_getCurTimeInMsec(), t0);
}

// At namespace scope because a signal handler is a plain function and cannot capture a local.
std::atomic<int> gSignals{0};

TEST_F(OsaCommon, SignalHandler)
{
    EXPECT_EQ(OSA_attachSignalHandler(SIGUSR2, [](int) { gSignals++; }), 0);
    ::raise(SIGUSR2);
    // raise() returns only after the handler has run, so no waiting is needed.
    EXPECT_EQ(gSignals.load(), 1);
    ::signal(SIGUSR2, SIG_DFL);
}

TEST_F(OsaCommon, Mutex)
{
    OSA_MutexHndl m;
    ASSERT_EQ(OSA_mutexCreate(&m), 0);
    // Deliberately not atomic: if the mutex let two threads in at once, lost updates would leave
    // it short of 4 x 10000.
    long counter = 0;
    std::thread others[4];
    for (auto& t : others) {
        t = std::thread([&] {
            for (int i = 0; i < 10000; i++) {
                OSA_mutexLock(&m);
                counter++;
                OSA_mutexUnlock(&m);
            }
        });
    }
    for (auto& t : others)
        t.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(OSA_mutexDelete(&m), 0);
    EXPECT_EQ(OSA_mutexCreate(nullptr), -1);
}

}  // namespace
