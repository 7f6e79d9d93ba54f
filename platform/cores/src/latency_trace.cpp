/*
 * Collects frame ages per named boundary and turns them into a percentile table on disk. record
 * does all the work on the calling thread: it files the age under its boundary and, when a write
 * is due, trims old samples and rewrites the table before returning. One Trace, guarded by its
 * lock, holds the file name, the samples and the next write time. With no further record calls,
 * the last table simply stays in the file.
 */
#include "latency_trace.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace cores {
namespace latency {

std::atomic<bool> gOn{false};

namespace {

constexpr double kWindowMs = 8000;
constexpr double kWriteEveryMs = 1000;

struct Boundary {
    std::string name;
    std::deque<std::pair<double, double>> ages;  // (when, age) in ms
};

struct Trace {
    std::mutex lock;
    std::string file;
    std::vector<Boundary> boundaries;
    double nextWrite = 0;
};

Trace& trace()
{
    static Trace* t = new Trace;  // core threads may record after main returns
    return *t;
}

double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double>& v, double p)
{
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    return v[i];
}

// Under the lock.
void write(Trace& t, double now)
{
    FILE* f = std::fopen(t.file.c_str(), "w");
    if (!f)
        return;
    std::fprintf(f, "%-44s %8s %8s %8s %8s   (age in ms since capture, last %.0f s)\n", "boundary", "frames", "p50",
                 "p95", "max", kWindowMs / 1000);
    std::vector<double> v;
    for (Boundary& b : t.boundaries) {
        while (!b.ages.empty() && b.ages.front().first < now - kWindowMs)
            b.ages.pop_front();
        if (b.ages.empty())
            continue;
        v.clear();
        for (const auto& a : b.ages)
            v.push_back(a.second);
        const double mx = *std::max_element(v.begin(), v.end());
        const double p50 = percentile(v, 0.5), p95 = percentile(v, 0.95);
        std::fprintf(f, "%-44s %8zu %8.1f %8.1f %8.1f\n", b.name.c_str(), v.size(), p50, p95, mx);
    }
    std::fclose(f);
}

}  // namespace

void configure(const std::string& path)
{
    if (path.empty())
        return;
    Trace& t = trace();
    std::lock_guard<std::mutex> g(t.lock);
    t.file = path + "." + std::to_string(::getpid());
    gOn.store(true);
}

void record(const std::string& boundary, uint64_t captureMs)
{
    const double now = nowMs();
    Trace& t = trace();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = std::find_if(t.boundaries.begin(), t.boundaries.end(), [&](const Boundary& b) { return b.name == boundary; });
    if (it == t.boundaries.end()) {
        t.boundaries.push_back(Boundary{boundary, {}});
        it = t.boundaries.end() - 1;
    }
    // The age means something only if captureMs comes from the same monotonic clock; a capture
    // time ahead of now gives a negative age.
    it->ages.emplace_back(now, now - static_cast<double>(captureMs));
    if (now >= t.nextWrite) {
        // Set before writing, so a file that cannot be opened is tried again only after the
        // interval.
        t.nextWrite = now + kWriteEveryMs;
        write(t, now);
    }
}

}  // namespace latency
}  // namespace cores
