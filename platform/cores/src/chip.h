// The cores of one chip and what they share (private): the kernel, the
// settings, the board root, the boot and inject threads.
#pragma once

#include "core.h"
#include "settings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cores {

class Chip {
public:
    Chip(std::shared_ptr<coreipc::Kernel> kernel, const std::string& params);
    ~Chip();

    void start();
    void stop();

    // The kernel (held weakly: the kernel owns the cores), null once it is gone.
    std::shared_ptr<coreipc::Kernel> kernel() { return kernel_.lock(); }
    const Settings& settings() const { return settings_; }
    const std::string& root() const { return root_; }
    std::chrono::steady_clock::time_point startTime() const { return t0_; }
    Core* core(uint16_t procId) { return procId < 3 ? cores_[procId].get() : nullptr; }
    void inject(uint16_t procId, const std::string& words);
    // The next number of a link creation or deletion on any core of the chip
    // (from 1): the cores' link tables list their links in the chip's
    // creation order, and their log lines tell the chip's order.
    uint32_t nextLinkStep() { return ++linkSteps_; }

private:
    void injectLoop();
    // Sleeps up to d; false when the chip stops meanwhile.
    bool sleepFor(std::chrono::milliseconds d);

    std::weak_ptr<coreipc::Kernel> kernel_;
    Settings settings_;
    std::vector<Word> startWords_;
    std::string root_;
    std::chrono::steady_clock::time_point t0_;
    std::unique_ptr<Core> cores_[3];
    std::atomic<uint32_t> linkSteps_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace cores
