// The pool that a core's thread hands the pieces of one step to.
#include "work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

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

}  // namespace
