// Board clocks: the wall clock (milliseconds since 1970, the board's own,
// which the host may step) for time stamps, and the monotonic clock for every
// sleep, period and deadline.
#pragma once

#include <cstdint>
#include <mutex>

namespace kcap {

uint64_t wallClockMs();
int64_t monotonicNs();
// Sleeps on the monotonic clock; a step of the wall clock does not shorten
// or lengthen it.
void sleepMs(int64_t ms);

// Held while "TZ" is set or read and while a time is converted: the
// environment is not safe to change under a reader.
std::mutex& timeZoneMutex();

}  // namespace kcap
