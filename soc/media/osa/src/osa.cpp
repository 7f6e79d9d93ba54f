/*
 * Provides assertion and error reports, a millisecond clock, sleeps and signal handler set-up. A
 * failed assertion passes through OSA_assertReport, which cuts the path to a unit name, into
 * OSA_assertReportUnit, which counts and prints it, tells the observer and may hold the thread.
 * The observer and its context change together under gAssertLock, while the wait switch, the
 * counter and the clock's base are atomics used without it.
 */
#include "osa.h"

#include "boardsys/sys.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace {

std::atomic<int> gAssertWait{1};
std::atomic<uint32_t> gAssertCount{0};
std::mutex gAssertLock;
OSA_AssertObserver gAssertObserver = nullptr;  // both under gAssertLock
void* gAssertObserverContext = nullptr;

// Board wall-clock time in ms, or -1.
int64_t nowMs()
{
    struct timespec ts {};
    if (boardsys::clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return -1;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::atomic<int64_t> gTimeBase{-1};

}  // namespace

// Keeps what follows the last slash, up to its first dot: "src/osa_i2c.cpp" gives "osa_i2c", or
// "osa" when size is 4. The result normally points into buf, so it lives only as long as the
// caller's buffer.
const char* OSA_unitName(const char* file, char* buf, size_t size)
{
    if (!buf || size == 0)
        return "";
    buf[0] = '\0';
    if (!file)
        return buf;
    const char* base = std::strrchr(file, '/');
    base = base ? base + 1 : file;
    size_t n = std::strlen(base);
    if (const char* dot = std::strchr(base, '.'))
        n = static_cast<size_t>(dot - base);
    if (n >= size)
        n = size - 1;
    std::memcpy(buf, base, n);
    buf[n] = '\0';
    return buf;
}

void OSA_assertReport(const char* file, const char* func, int line, const char* cond)
{
    char unit[64];
    OSA_assertReportUnit(OSA_unitName(file, unit, sizeof unit), func, line, cond);
}

void OSA_assertReportUnit(const char* unit, const char* func, int line, const char* cond)
{
    if (!unit)
        unit = "";
    // Held through the observer call and the operator wait, so reports come out one at a time. An
    // observer must not call OSA_setAssertObserver or report an assertion itself, since this mutex
    // is not recursive.
    std::lock_guard<std::mutex> g(gAssertLock);
    gAssertCount.fetch_add(1);
    std::fprintf(stderr, " ASSERT (%s|%s|%d) :: %s \r\n", unit, func ? func : "", line, cond ? cond : "");
    std::fflush(stderr);
    if (gAssertObserver)
        gAssertObserver(gAssertObserverContext, unit, func ? func : "", line, cond ? cond : "");
    // Hold the failing thread for the operator, but only where there is one.
    if (!gAssertWait.load() || !::isatty(STDIN_FILENO))
        return;
    for (;;) {
        const int c = std::fgetc(stdin);
        if (c == 'q' || c == EOF)
            break;
    }
}

void OSA_setAssertWait(int enable) { gAssertWait.store(enable ? 1 : 0); }

uint32_t OSA_getAssertCount() { return gAssertCount.load(); }

void OSA_resetAssertCount() { gAssertCount.store(0); }

void OSA_setAssertObserver(OSA_AssertObserver observer, void* context)
{
    std::lock_guard<std::mutex> g(gAssertLock);
    gAssertObserver = observer;
    gAssertObserverContext = context;
}

void OSA_errorPrefix(const char* file, const char* func, int line)
{
    char unit[64];
    std::fprintf(stderr, " ERROR  (%s|%s|%d): ", OSA_unitName(file, unit, sizeof unit), func ? func : "", line);
}

uint32_t OSA_getCurTimeInMsec()
{
    const int64_t now = nowMs();
    if (now < 0)
        return 0;
    int64_t base = gTimeBase.load();
    if (base < 0) {
        int64_t unset = -1;
        // Of several first callers one stores its time; for the others the failed exchange loads
        // the stored base into unset, so they share one start. With base 5000, a reading of 5250
        // returns 250.
        if (gTimeBase.compare_exchange_strong(unset, now))
            base = now;
        else
            base = unset;  // another thread recorded it first
    }
    return static_cast<uint32_t>(now - base);
}

void OSA_waitMsecs(uint32_t ms)
{
    struct timespec delay {};
    delay.tv_sec = ms / 1000;
    delay.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    ::nanosleep(&delay, nullptr);
}

int OSA_attachSignalHandler(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, a blocking call such as read returns EINTR after the handler has run
    // instead of resuming.
    sa.sa_flags = 0;
    sa.sa_handler = handler;
    ::sigaction(sig, &sa, nullptr);
    return OSA_SOK;
}
