// A fixed competing load for benchmarks: N threads spinning on work of their
// own until the object goes away, so a figure taken "under load" does not
// depend on what else the machine is doing.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kcap::bench {

class BusyLoad {
public:
    explicit BusyLoad(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) {
            workers_.emplace_back([this, i] { spin(i); });
        }
    }
    ~BusyLoad() { stop(); }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

    void stop() {
        stop_.store(true, std::memory_order_relaxed);
        for (auto& t : workers_) {
            if (t.joinable()) t.join();
        }
        workers_.clear();
    }
    unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

private:
    void spin(unsigned seed) {
        // Integer hashing over a small buffer: keeps a core busy and touches
        // its cache without starving the memory bus.
        std::vector<uint64_t> buf(4096, seed + 1);
        uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
        while (!stop_.load(std::memory_order_relaxed)) {
            for (auto& v : buf) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                v += x;
            }
        }
        sink_.fetch_add(buf[x % buf.size()], std::memory_order_relaxed);
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sink_{0};
    std::vector<std::thread> workers_;
};

// The one-minute load average, as /proc/loadavg gives it ("?" if unreadable).
inline std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string one;
    if (!(f >> one)) return "?";
    return one;
}

}  // namespace kcap::bench
