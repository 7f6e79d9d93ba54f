// Keeps watchdogs kicked from a thread of its own while the control thread
// does legitimate long work (starting the media subsystems, a restart, a
// shell command, the bootloader flash), so that such work never resets the
// board. The kicks stop after a ceiling: work that hangs for good still lets
// the watchdog reset the board.
#pragma once

#include "devices.h"

#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

namespace kcap {

class WatchdogKeeper {
public:
    // Kick period: well inside the shortest time-out (15 s).
    static constexpr int kKickPeriodMs = 1000;
    // Longest work the keeper covers.
    static constexpr int kCeilingMs = 300000;

    explicit WatchdogKeeper(std::initializer_list<Watchdog*> watchdogs, int ceilingMs = kCeilingMs,
                            int periodMs = kKickPeriodMs);
    // Stops kicking; the watchdogs are kicked once more, so the caller
    // continues with a full time-out.
    ~WatchdogKeeper();
    WatchdogKeeper(const WatchdogKeeper&) = delete;
    WatchdogKeeper& operator=(const WatchdogKeeper&) = delete;

    unsigned kicks() const;

private:
    void loop(int ceilingMs, int periodMs);
    void kickAll();

    std::vector<Watchdog*> watchdogs_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    unsigned kicks_ = 0;
    std::thread thread_;
};

}  // namespace kcap
