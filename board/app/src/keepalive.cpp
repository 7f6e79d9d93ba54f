/*
 * The constructor kicks before the worker thread starts and the destructor after joining it, so
 * kickAll never runs on two threads at once for one keeper; mutex_ guards just stop_ and kicks_.
 */
#include "keepalive.h"

#include <chrono>

namespace kcap {

WatchdogKeeper::WatchdogKeeper(std::initializer_list<Watchdog*> watchdogs, int ceilingMs, int periodMs)
    : watchdogs_(watchdogs)
{
    kickAll();
    thread_ = std::thread([this, ceilingMs, periodMs] { loop(ceilingMs, periodMs); });
}

WatchdogKeeper::~WatchdogKeeper()
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    kickAll();
}

unsigned WatchdogKeeper::kicks() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return kicks_;
}

void WatchdogKeeper::kickAll()
{
    for (Watchdog* w : watchdogs_)
        if (w)
            w->kick();
}

void WatchdogKeeper::loop(int ceilingMs, int periodMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ceilingMs);
    std::unique_lock<std::mutex> g(mutex_);
    for (;;) {
        if (cv_.wait_for(g, std::chrono::milliseconds(periodMs), [this] { return stop_; }))
            return;
        if (std::chrono::steady_clock::now() >= end)
            return;  // the work hangs: let the watchdog do its job
        ++kicks_;
        // Released so that a slow kick does not block kicks(); a stop set meanwhile is seen by
        // wait_for, which tests its predicate before sleeping.
        g.unlock();
        kickAll();
        g.lock();
    }
}

}  // namespace kcap
