// Threads of the board program that a core's thread hands independent pieces
// of one step to (private): the frame path's scaling and drawing, which the
// chip's hardware does for all channels at once.
#pragma once

#include <cstddef>
#include <functional>

namespace cores {

// Runs fn(0) .. fn(n - 1), on the pool's threads and the caller's, and returns
// when every one has returned. fn must not throw.
void parallelFor(size_t n, const std::function<void(size_t)>& fn);

}  // namespace cores
