/*
 * Reads the wall and monotonic clocks, sleeps until a monotonic deadline and owns the time zone
 * lock.
 */
#include "clock.h"

#include "boardsys/sys.h"

#include <cerrno>
#include <ctime>

namespace kcap {

uint64_t wallClockMs()
{
    struct timespec ts {};
    boardsys::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int64_t monotonicNs()
{
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepMs(int64_t ms)
{
    if (ms <= 0)
        return;
    // An absolute deadline lets an interrupted sleep resume without growing longer.
    struct timespec until {};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
    // Carries into seconds: 0.7 s plus 600 ms is 1.3 s, not 1300000000 ns.
    if (until.tv_nsec >= 1000000000) {
        until.tv_nsec -= 1000000000;
        until.tv_sec += 1;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

std::mutex& timeZoneMutex()
{
    static std::mutex m;
    return m;
}

}  // namespace kcap
