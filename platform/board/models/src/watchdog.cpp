// "/dev/watchdog": a hardware watchdog that resets (kills) the board process
// when it is armed and not kicked in time.
#include "boardmodels/models.h"
#include "boardsys/device.h"
#include "boardsys/sys.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace boardmodels {
namespace {

constexpr int kDefaultTimeoutS = 60;

using Clock = std::chrono::steady_clock;

// The journal stays open between lines (in append mode: one write a line,
// so a line survives the board process however it ends). It is opened again
// when the board's root moves or the file was removed.
class Journal {
public:
    void write(const std::string& line)
    {
        // Uses the board's clock, so stamps move when the board's time is set. A time of 5 s and
        // 250000000 ns is written as 5250.
        struct timespec ts {};
        boardsys::clock_gettime(CLOCK_REALTIME, &ts);
        const long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
        const std::string text = std::to_string(ms) + " " + line + "\n";
        const std::string file = boardsys::path(kWatchdogJournal);
        std::lock_guard<std::mutex> g(m_);
        // Checked for every line, because an open descriptor would go on writing into a deleted
        // file or one below the old root.
        if (fd_ >= 0 && (file != path_ || removed()))
            closeLocked();
        if (fd_ < 0) {
            fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            // The line is dropped if the file cannot be opened. fd_ stays negative, so the next
            // line tries again.
            if (fd_ < 0)
                return;
            path_ = file;
        }
        ssize_t n = ::write(fd_, text.data(), text.size());
        (void)n;
    }

private:
    bool removed() const
    {
        struct stat st {};
        // An unlinked file stays usable through its descriptor; a link count of 0 is how its
        // removal shows.
        return ::fstat(fd_, &st) != 0 || st.st_nlink == 0;
    }
    void closeLocked()
    {
        ::close(fd_);
        fd_ = -1;
        path_.clear();
    }

    std::mutex m_;
    int fd_ = -1;
    std::string path_;
};

void journal(const std::string& line)
{
    static Journal* j = new Journal;  // written by the timer thread, which outlives main
    j->write(line);
}

// One countdown for the whole process, with a thread that waits for its deadline. m_ guards every
// field; methods ending in Locked expect it to be held.
class Timer {
public:
    static Timer& get()
    {
        static Timer* t = new Timer;  // its thread outlives main
        return *t;
    }

    void setAction(std::function<void()> a)
    {
        std::lock_guard<std::mutex> g(m_);
        // Brings the timer back to its initial state, but keeps a thread that is already running.
        // The notify makes that thread drop a deadline it may be sleeping on.
        action_ = std::move(a);
        armed_ = false;
        timeoutS_ = kDefaultTimeoutS;
        open_ = false;
        cv_.notify_all();
    }

    // Claims the single user slot and returns false if it is taken. release() gives it back
    // without stopping the countdown.
    bool tryOpen()
    {
        std::lock_guard<std::mutex> g(m_);
        if (open_)
            return false;
        open_ = true;
        return true;
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m_);
        open_ = false;
    }

    void arm(int seconds)
    {
        std::lock_guard<std::mutex> g(m_);
        // Zero or less keeps the timeout set before, which is how the enable option arms without a
        // value.
        if (seconds > 0)
            timeoutS_ = seconds;
        armed_ = true;
        deadline_ = Clock::now() + std::chrono::seconds(timeoutS_);
        startLocked();
        // A new timeout can end sooner than the one the thread sleeps on, so it has to be woken to
        // see the earlier deadline.
        cv_.notify_all();
    }
    // Only moves the deadline on: the timer thread finds the later deadline
    // when it wakes for the earlier one, so a kick wakes nobody.
    void kick()
    {
        std::lock_guard<std::mutex> g(m_);
        // A kick on a disarmed timer does nothing; it does not arm it.
        if (armed_)
            deadline_ = Clock::now() + std::chrono::seconds(timeoutS_);
    }
    void disarm()
    {
        std::lock_guard<std::mutex> g(m_);
        armed_ = false;
        cv_.notify_all();
    }
    int timeout()
    {
        std::lock_guard<std::mutex> g(m_);
        return timeoutS_;
    }

private:
    void startLocked()
    {
        if (started_)
            return;
        // The first arm() starts the thread and later ones reuse it, so a watchdog that is never
        // armed costs none.
        started_ = true;
        std::thread([this] { loop(); }).detach();
    }

    void loop()
    {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            if (!armed_) {
                // Both waits go back to the top, where the state is tested afresh, so a stray
                // wakeup or a deadline moved by kick() does no harm.
                cv_.wait(g);
                continue;
            }
            if (Clock::now() < deadline_) {
                cv_.wait_until(g, deadline_);
                continue;
            }
            // Disarmed before the action runs, so one expiry fires once.
            armed_ = false;
            auto action = action_;
            // The action is copied and runs without the lock, so it may call back into the timer.
            // If it returns, the thread waits for the next arm().
            g.unlock();
            journal("expire");
            if (action)
                action();
            else
                ::kill(::getpid(), SIGKILL);
            g.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> action_;
    bool started_ = false;
    bool open_ = false;
    bool armed_ = false;
    int timeoutS_ = kDefaultTimeoutS;
    Clock::time_point deadline_{};
};

class WatchdogNode : public boardsys::DeviceFile {
public:
    WatchdogNode() { journal("open"); }
    void onClose() override
    {
        // Like a watchdog without the magic close: closing does not stop it.
        journal("close");
        Timer::get().release();
    }
    ssize_t write(const void*, size_t n) override
    {
        // Any write counts as a kick; the bytes are not looked at and the full length is reported
        // as taken.
        Timer::get().kick();
        journal("kick");
        return static_cast<ssize_t>(n);
    }
    int ioctl(unsigned long req, void* arg) override
    {
        auto* v = static_cast<int*>(arg);
        switch (req) {
        case WDIOC_KEEPALIVE:
            Timer::get().kick();
            journal("kick");
            return 0;
        case WDIOC_SETTIMEOUT:
            if (!v)
                return -EFAULT;
            if (*v <= 0 || *v > 65535)
                return -EINVAL;
            // Setting a timeout also arms the watchdog and starts a fresh countdown.
            Timer::get().arm(*v);
            journal("arm " + std::to_string(*v));
            return 0;
        case WDIOC_GETTIMEOUT:
            if (!v)
                return -EFAULT;
            *v = Timer::get().timeout();
            return 0;
        case WDIOC_SETOPTIONS:
            if (!v)
                return -EFAULT;
            // Disable is tested first and wins when both options are set.
            if (*v & WDIOS_DISABLECARD) {
                Timer::get().disarm();
                journal("disarm");
            } else if (*v & WDIOS_ENABLECARD) {
                Timer::get().arm(0);
                journal("arm " + std::to_string(Timer::get().timeout()));
            } else {
                return -EINVAL;
            }
            return 0;
        default:
            return -ENOTTY;
        }
    }
};

}  // namespace

void installWatchdog(std::function<void()> onExpire)
{
    // The action is in place before the node can be opened, so an early expiry already finds it.
    Timer::get().setAction(std::move(onExpire));
    boardsys::registerDevice("/dev/watchdog", [](const std::string&, int, int* err) -> std::unique_ptr<boardsys::DeviceFile> {
        // Only one handle at a time: a second open fails with EBUSY until onClose() releases the
        // slot.
        if (!Timer::get().tryOpen()) {
            *err = EBUSY;
            return nullptr;
        }
        return std::make_unique<WatchdogNode>();
    });
}

}  // namespace boardmodels
