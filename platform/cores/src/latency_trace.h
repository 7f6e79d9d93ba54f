// Frame ages at the links' boundaries (private), for finding where a frame's
// time goes. Off unless the setting trace_latency=<file> is given: then each
// boundary records the age of the frames passing it (now less the frame's
// capture time) and once a second the table of the ages recorded over the
// last few seconds (count, 50th and 95th percentile, largest, per boundary in
// the order first seen) replaces the contents of <file>.<process id>.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace cores {
namespace latency {

extern std::atomic<bool> gOn;

// Cheap enough for every frame.
inline bool on() { return gOn.load(std::memory_order_relaxed); }

// Starts tracing into path.<pid> (an empty path leaves it off).
void configure(const std::string& path);
// A frame captured at captureMs (board monotonic ms) passes the boundary.
void record(const std::string& boundary, uint64_t captureMs);

}  // namespace latency
}  // namespace cores
