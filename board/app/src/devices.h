// Small device classes over the board's Linux device files: the two
// watchdogs, GPIO inputs and the LEDs.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kcap {

class Watchdog {
public:
    explicit Watchdog(std::string path);
    virtual ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    int kick();
    int setTimeout(int ms);
    int getTimeout();
    int remainingMs() const;
    int timeout() const { return timeout_; }
    const std::string& path() const { return path_; }

protected:
    virtual int keepAlive() = 0;
    virtual int applyTimeout(int ms) = 0;
    virtual int queryTimeout() = 0;

private:
    int timeout_ = 60000;
    std::string path_;
    std::atomic<int64_t> deadline_;
};

// The on-board hardware watchdog ("/dev/watchdog"), through its ioctls.
class DevWatchdog : public Watchdog {
public:
    explicit DevWatchdog(std::string path = "/dev/watchdog");
    ~DevWatchdog() override;

protected:
    int keepAlive() override;
    int applyTimeout(int ms) override;
    int queryTimeout() override;

private:
    int device();
    int fd_ = -1;
};

// The host-controlled watchdog of the real-time clock chip, a text attribute:
// reading it keeps the watchdog alive, writing seconds arms it, 0 disarms it.
class SysfsWatchdog : public Watchdog {
public:
    explicit SysfsWatchdog(std::string path = "/sys/class/rtc/rtc0/device/watchdog");
    ~SysfsWatchdog() override;

protected:
    int keepAlive() override;
    int applyTimeout(int ms) override;
    int queryTimeout() override;

private:
    FILE* stream();
    int readInt(int* v);
    FILE* file_ = nullptr;
};

class Gpio {
public:
    explicit Gpio(std::string dir);
    ~Gpio();
    Gpio(const Gpio&) = delete;
    Gpio& operator=(const Gpio&) = delete;

    int read();
    int waitEdge(int timeoutMs);

private:
    std::string dir_;
    FILE* value_ = nullptr;
    FILE* edge_ = nullptr;
    int fd_ = -1;
};

class Led {
public:
    explicit Led(int index);
    ~Led();
    Led(const Led&) = delete;
    Led& operator=(const Led&) = delete;

    int set(int v);
    uint8_t state() const { return state_; }

private:
    static int writeValue(FILE*& f, const std::string& path, const std::string& text);
    std::string brightnessPath_;
    std::string triggerPath_;
    FILE* brightness_ = nullptr;
    FILE* trigger_ = nullptr;
    uint8_t state_ = 0;
};

}  // namespace kcap
