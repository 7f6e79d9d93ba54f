/*
 * Wraps the board's watchdogs, GPIO lines and LEDs, each reached through a Linux device or sysfs
 * file. Watchdog keeps the time-out and a software deadline in milliseconds and leaves the device
 * access to three virtual hooks, which its two subclasses translate to whole seconds. Handles stay
 * open between calls, and where an open failed, the next call that needs the handle tries again.
 * Failures come back as IPC codes, which callers tell from values by testing for less than zero.
 */
#include "devices.h"

#include "clock.h"

#include "boardsys/sys.h"
#include "kcap/IpcStatus.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <poll.h>
#include <unistd.h>

namespace kcap {
namespace {

// Rounds up, so a time-out is never shortened: 1500 ms gives 2 s, and 1 ms gives 1 s rather than
// 0, which would disarm.
int ceilSeconds(int ms) { return (ms + 999) / 1000; }

}  // namespace

// Watchdog -------------------------------------------------------------------

Watchdog::Watchdog(std::string path) : path_(std::move(path)), deadline_(monotonicNs()) {}

Watchdog::~Watchdog() = default;

// The deadline moves only after the device accepted the keep-alive, so remainingMs() counts from
// the last kick that worked.
int Watchdog::kick()
{
    int r = keepAlive();
    if (r < 0)
        return r;
    deadline_.store(monotonicNs() + static_cast<int64_t>(timeout_) * 1000000);
    return 0;
}

// A negative time-out counts as 0. The device is written only when the value differs from the
// cached one, and the cache changes only when that write succeeds. The kick runs in either case
// and its result is dropped: the return value tells of the arming alone.
int Watchdog::setTimeout(int ms)
{
    if (ms < 0)
        ms = 0;
    int r = 0;
    if (ms != timeout_) {
        r = applyTimeout(ms);
        if (r >= 0)
            timeout_ = ms;
    }
    kick();
    return r < 0 ? r : 0;
}

// Replaces the cached time-out with the device's own, which is in whole seconds: 1500 ms armed as
// 2 s reads back as 2000.
int Watchdog::getTimeout()
{
    int r = queryTimeout();
    if (r >= 0)
        timeout_ = r;
    return r;
}

int Watchdog::remainingMs() const
{
    const int64_t left = deadline_.load() - monotonicNs();
    return left > 0 ? static_cast<int>(left / 1000000) : 0;
}

// DevWatchdog ------------------------------------------------------------------

DevWatchdog::DevWatchdog(std::string path) : Watchdog(std::move(path)) {}

DevWatchdog::~DevWatchdog()
{
    if (fd_ >= 0)
        boardsys::close(fd_);
}

// Opened on first use: under Linux, opening a watchdog device normally starts it, so constructing
// the object alone does not.
int DevWatchdog::device()
{
    if (fd_ < 0)
        fd_ = boardsys::open(path().c_str(), O_RDWR | O_CLOEXEC);
    return fd_;
}

int DevWatchdog::keepAlive()
{
    if (device() < 0)
        return IPC_OPEN_FAILED;
    int dummy = 0;
    return boardsys::ioctl(fd_, WDIOC_KEEPALIVE, &dummy) < 0 ? IPC_IOCTL_FAILED : IPC_SUCCESS;
}

int DevWatchdog::applyTimeout(int ms)
{
    if (device() < 0)
        return IPC_OPEN_FAILED;
    if (ms > 0) {
        int s = ceilSeconds(ms);
        return boardsys::ioctl(fd_, WDIOC_SETTIMEOUT, &s) < 0 ? IPC_IOCTL_FAILED : IPC_SUCCESS;
    }
    int opt = WDIOS_DISABLECARD;
    return boardsys::ioctl(fd_, WDIOC_SETOPTIONS, &opt) < 0 ? IPC_IOCTL_FAILED : IPC_SUCCESS;
}

int DevWatchdog::queryTimeout()
{
    if (device() < 0)
        return IPC_OPEN_FAILED;
    int s = 0;
    if (boardsys::ioctl(fd_, WDIOC_GETTIMEOUT, &s) < 0)
        return IPC_IOCTL_FAILED;
    return s * 1000;
}

// SysfsWatchdog ----------------------------------------------------------------

SysfsWatchdog::SysfsWatchdog(std::string path) : Watchdog(std::move(path)) { stream(); }

SysfsWatchdog::~SysfsWatchdog()
{
    if (file_)
        boardsys::fclose(file_);
}

FILE* SysfsWatchdog::stream()
{
    if (!file_)
        file_ = boardsys::fopen(path().c_str(), "r+");
    return file_;
}

int SysfsWatchdog::readInt(int* v)
{
    if (!stream())
        return IPC_OPEN_FAILED;
    // Without the rewind a second scan would start behind the number already read.
    std::rewind(file_);
    if (std::fscanf(file_, "%d", v) != 1) {
        std::clearerr(file_);
        return IPC_READ_FAILED;
    }
    return 0;
}

int SysfsWatchdog::keepAlive()
{
    int v = 0;
    return readInt(&v);
}

int SysfsWatchdog::applyTimeout(int ms)
{
    if (!stream())
        return IPC_OPEN_FAILED;
    std::rewind(file_);
    // The flush is part of the write: stdio holds the text back, so a refusal by the driver may
    // show only there. After a failure the stream is dropped and the next stream() call opens a
    // new one.
    if (std::fprintf(file_, "%d\n", ms > 0 ? ceilSeconds(ms) : 0) < 0 || std::fflush(file_) != 0) {
        boardsys::fclose(file_);
        file_ = nullptr;
        return IPC_WRITE_FAILED;
    }
    return 0;
}

int SysfsWatchdog::queryTimeout()
{
    int v = 0;
    int r = readInt(&v);
    return r < 0 ? r : v * 1000;
}

// Gpio ---------------------------------------------------------------------------

Gpio::Gpio(std::string dir) : dir_(std::move(dir))
{
    value_ = boardsys::fopen((dir_ + "/value").c_str(), "r");
    edge_ = boardsys::fopen((dir_ + "/edge").c_str(), "r");
    // Polling gets its own descriptor, apart from the buffered stream of read(), so neither moves
    // the other's file position.
    fd_ = boardsys::open((dir_ + "/value").c_str(), O_RDONLY | O_CLOEXEC);
}

Gpio::~Gpio()
{
    if (value_)
        boardsys::fclose(value_);
    if (edge_)
        boardsys::fclose(edge_);
    if (fd_ >= 0)
        boardsys::close(fd_);
}

int Gpio::read()
{
    if (!value_)
        value_ = boardsys::fopen((dir_ + "/value").c_str(), "r");
    if (!value_)
        return IPC_OPEN_FAILED;
    std::rewind(value_);
    int v = 0;
    if (std::fscanf(value_, "%d", &v) != 1) {
        std::clearerr(value_);
        return IPC_READ_FAILED;
    }
    return v;
}

// Returns 0 on an edge; a missing line, an elapsed wait and a failed poll all give IPC_TIMEOUT.
int Gpio::waitEdge(int timeoutMs)
{
    if (fd_ < 0)
        fd_ = boardsys::open((dir_ + "/value").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        sleepMs(timeoutMs);  // no line to wait on: the wait still takes its time
        return IPC_TIMEOUT;
    }
    const int64_t end = monotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    for (;;) {
        // Worked out anew on each pass, so a wake-up without POLLPRI does not lengthen the total
        // wait. A time-out of 0 still polls once.
        int64_t left = (end - monotonicNs()) / 1000000;
        if (left < 0)
            left = 0;
        pollfd p{fd_, POLLPRI | POLLERR, 0};
        int n = boardsys::poll(&p, 1, static_cast<int>(left));
        if (n <= 0)
            return IPC_TIMEOUT;
        if (p.revents & POLLPRI) {
            // Acknowledge the edge; the attribute is read from its start.
            char buf[4];
            boardsys::lseek(fd_, 0, SEEK_SET);
            ssize_t r = boardsys::read(fd_, buf, sizeof buf);
            (void)r;
            return 0;
        }
        if (left == 0)
            return IPC_TIMEOUT;
    }
}

// Led ----------------------------------------------------------------------------

Led::Led(int index)
    : brightnessPath_("/sys/class/leds/kcap::led" + std::to_string(index) + "/brightness"),
      triggerPath_("/sys/class/leds/kcap::led" + std::to_string(index) + "/trigger")
{
    // With a kernel trigger attached, the kernel would change the brightness by itself; "none"
    // leaves it to set().
    writeValue(trigger_, triggerPath_, "none");
    set(0);
}

Led::~Led()
{
    if (brightness_)
        boardsys::fclose(brightness_);
    if (trigger_)
        boardsys::fclose(trigger_);
}

// f is the caller's member, passed by reference: the stream opened here is kept for later calls,
// and null after a failure makes the next call reopen it.
int Led::writeValue(FILE*& f, const std::string& path, const std::string& text)
{
    if (!f)
        f = boardsys::fopen(path.c_str(), "r+");
    if (!f)
        return IPC_OPEN_FAILED;
    std::rewind(f);
    if (std::fputs(text.c_str(), f) < 0 || std::fflush(f) != 0) {
        boardsys::fclose(f);
        f = nullptr;
        return IPC_WRITE_FAILED;
    }
    return 0;
}

int Led::set(int v)
{
    // Stored before the write, so state() gives the value last asked for even if the write fails.
    state_ = static_cast<uint8_t>(v);
    return writeValue(brightness_, brightnessPath_, std::to_string(v) + "\n");
}

}  // namespace kcap
