// The "System Monitor" task: sensors against windows with hysteresis, the
// front-panel button, the watchdogs running out and the last reset, reported
// to the host as events on the notifier channel.
#pragma once

#include "devices.h"
#include "task.h"

#include "kcap/Channel.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <sys/sysinfo.h>

namespace kcap {

// A numeric attribute kept open and re-read from its start.
class SensorFile {
public:
    explicit SensorFile(std::string path);
    ~SensorFile();
    SensorFile(const SensorFile&) = delete;
    SensorFile& operator=(const SensorFile&) = delete;
    // The value, IPC_OPEN_FAILED when the file cannot be opened, IPC_READ_FAILED
    // when it holds no number.
    long read();

private:
    std::string path_;
    FILE* file_ = nullptr;
};

class TemperatureSensor {
public:
    explicit TemperatureSensor(const std::string& dir) : file_(dir + "/temp1_input") {}
    double read() { long v = file_.read(); return v < 0 ? static_cast<double>(v) : v / 1000.0; }
private:
    SensorFile file_;
};

class FanSensor {
public:
    explicit FanSensor(const std::string& dir) : file_(dir + "/rpm") {}
    long read() { return file_.read(); }
private:
    SensorFile file_;
};

class VoltageRegulator {
public:
    explicit VoltageRegulator(const std::string& dir) : measured_(dir + "/actual_microvolts"), nominal_(dir + "/microvolts") {}
    double read() { return volts(measured_.read()); }
    double readNominal() { return volts(nominal_.read()); }
private:
    static double volts(long v) { return v < 0 ? static_cast<double>(v) : v / 1000000.0; }
    SensorFile measured_;
    SensorFile nominal_;
};

struct WindowMonitor {
    int32_t value;
    int32_t high;
    int32_t low;
    int32_t hysteresis;
    int32_t samples;
    uint8_t ok;
    uint8_t report;
    int32_t counter;

    // One sample; true when the state changed and must be reported.
    bool check(int32_t sample);
    void rejudge();
};

class Debounce {
public:
    Debounce(int holdMs, uint8_t level);
    void reset() { force_ = 1; }
    bool update(uint8_t level);
    uint8_t accepted() const { return accepted_; }

private:
    uint8_t accepted_;
    uint8_t candidate_;
    uint8_t force_ = 0;
    int holdMs_;
    int64_t deadline_;
};

class SysMonitorTask : public task {
public:
    // Period of the sensor and watchdog checks, and the button wait.
    static constexpr int kPeriodMs = 1000;
    static constexpr int kButtonWaitMs = 100;
    static constexpr int kButtonHoldMs = 100;
    static constexpr int kWarnBeforeMs = 2000;
    static constexpr int kRecordAboveMs = 200;

    explicit SysMonitorTask(NotifierChannel& notifier);
    // Stops the thread before the members it uses go away.
    ~SysMonitorTask() override { stop(); }

    int setTemperatureLimit(int limit);
    int checkFan();
    int checkTemperature();
    int checkVoltage();
    int checkButton();
    int checkWatchdog(Watchdog& watchdog, int code);
    int reportLastReset();
    int sendEvent(uint32_t type, int32_t value, uint32_t state, uint64_t time);

    // Samples for Get system status, as the monitor thread last published them.
    struct Samples {
        int32_t fan = 0;
        int32_t temperature = 0;
        int32_t voltage = 0;
        int32_t nominal = 0;
        uint8_t button = 0;
        struct sysinfo info {};
    };
    Samples samples() const
    {
        std::lock_guard<std::mutex> g(samplesMu_);
        return samples_;
    }
    int readRibbon() { return ribbonGpio_.read(); }
    const WindowMonitor& fanWindow() const { return fan_; }
    const WindowMonitor& temperatureWindow() const { return temperature_; }
    const WindowMonitor& voltageWindow() const { return voltage_; }

protected:
    int run() override;
    // Re-judges and re-reports the sensors and the last reset. The host-controlled watchdog is
    // not touched here: the board context disarms it at start, System Initialize and
    // DeInitialize before they reply.
    int onSettings() override;

private:
    int check(WindowMonitor& w, int32_t sample, uint32_t type, bool present);
    void publish();

    NotifierChannel& notifier_;
    TemperatureSensor temperatureSensor_;
    FanSensor fanSensor_;
    VoltageRegulator regulator_;
    Gpio buttonGpio_;
    Gpio ribbonGpio_;
    struct sysinfo info_ {};
    WindowMonitor fan_;
    WindowMonitor temperature_;
    WindowMonitor voltage_;
    int32_t nominal_ = 0;
    Debounce button_;
    uint8_t event_[4184] = {};
    int64_t nextPeriod_;
    std::atomic<int> pendingTempLimit_{-1};
    mutable std::mutex samplesMu_;
    Samples samples_;
};

}  // namespace kcap
