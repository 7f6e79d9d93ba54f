// The pool that a core's thread hands the pieces of one step to.
#include "work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sleeps of the pool's threads so far: their voluntary context switches.
long poolSleeps()
{
    long sum = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "cores-frames")
            continue;
        std::ifstream status(t.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sum += std::stol(line.substr(line.find(':') + 1));
    }
    return sum;
}

void spin(std::chrono::microseconds d)
{
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
    }
}

// Every piece runs exactly once, and what the pieces wrote is seen by the
// caller, also when several callers hand out steps at once.
TEST(WorkPool, EveryPieceRunsOnceAndItsResultIsSeenByTheCaller)
{
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(1000)}) {
        SCOPED_TRACE(n);
        std::vector<std::thread> callers;
        std::vector<std::vector<int>> results(4, std::vector<int>(n, 0));
        for (size_t c = 0; c < results.size(); ++c)
            callers.emplace_back([&, c] {
                for (int round = 0; round < 20; ++round)
                    cores::parallelFor(n, [&](size_t i) { ++results[c][i]; });
            });
        for (auto& t : callers)
            t.join();
        for (const auto& r : results)
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(r[i], 20) << "piece " << i;
    }
}

// A step of two pieces wakes one pool thread for the piece beside the
// caller's, not every idle one: a thread woken for nothing sleeps again.
TEST(WorkPool, AStepWakesOnlyTheThreadsItHasPiecesFor)
{
    if (std::thread::hardware_concurrency() < 4)
        GTEST_SKIP() << "the pool has fewer than two threads here";
    cores::parallelFor(2, [](size_t) {});  // the pool's threads exist and are named
    const auto named = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (poolSleeps() == 0 && std::chrono::steady_clock::now() < named)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    constexpr long kSteps = 200;
    const long before = poolSleeps();
    for (long i = 0; i < kSteps; ++i) {
        cores::parallelFor(2, [](size_t) { spin(std::chrono::microseconds(100)); });
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // the pool's threads wait again
    }
    // One sleep a step for the thread that took the second piece, a few more
    // for waits on the pool's lock; each further thread woken adds one a step.
    EXPECT_LT(poolSleeps() - before, 2 * kSteps);
}

}  // namespace
