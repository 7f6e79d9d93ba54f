/*
 * Samples the board's fan, temperature, voltage, button and watchdogs, and sends an event when a
 * judged state changes. Each run() pass waits on the button, and once per period it also reads the
 * sensors and watchdogs. Raw samples go through WindowMonitor or Debounce, which hold back short
 * disturbances, and sendEvent() reports what they let through. publish() then copies the values
 * under samplesMu_ for other tasks, while a new temperature limit comes in through the atomic
 * pendingTempLimit_.
 */
#include "sysmonitor.h"

#include "board_context.h"
#include "clock.h"
#include "log.h"
#include "message_text.h"

#include "boardsys/sys.h"
#include "kcap/IpcStatus.h"
#include "kcap/Payloads.h"

#include <cstring>
#include <sstream>

namespace kcap {

namespace {
constexpr int kEventSendTimeoutMs = 10;
constexpr int kDefaultTempHigh = 90;
constexpr int kDefaultFanLow = 3000;
constexpr int kDefaultFanHigh = 9000;
}  // namespace

// SensorFile ------------------------------------------------------------------------

SensorFile::SensorFile(std::string path) : path_(std::move(path)) { file_ = boardsys::fopen(path_.c_str(), "r"); }

SensorFile::~SensorFile()
{
    if (file_)
        boardsys::fclose(file_);
}

long SensorFile::read()
{
    // A file that could not be opened earlier is tried again on each read, so a sensor that
    // appears late is still picked up.
    if (!file_)
        file_ = boardsys::fopen(path_.c_str(), "r");
    if (!file_)
        return IPC_OPEN_FAILED;
    // The file stays open between reads, so each one has to go back to the start to get a new
    // value.
    std::rewind(file_);
    long v = 0;
    if (std::fscanf(file_, "%ld", &v) != 1) {
        std::clearerr(file_);
        return IPC_READ_FAILED;
    }
    return v;
}

// WindowMonitor ---------------------------------------------------------------------

bool WindowMonitor::check(int32_t sample)
{
    value = sample;
    // The hysteresis narrows the window for recovery and widens it for failure, so a value
    // hovering at a limit does not toggle the state. With limits 0 and 90, hysteresis 2 and
    // samples 3, the fourth sample in a row above 92 turns it bad, and the fourth in a row within
    // 2 to 88 turns it good. One sample that breaks the run resets the counter.
    if (!ok) {
        if (low + hysteresis <= value && value <= high - hysteresis) {
            if (++counter > samples) {
                ok = 1;
                counter = 0;
                report = 1;
            }
        } else {
            counter = 0;
        }
    } else {
        if (low - hysteresis <= value && value <= high + hysteresis) {
            counter = 0;
        } else if (++counter > samples) {
            ok = 0;
            counter = 0;
            report = 1;
        }
    }
    // The flag may also come from rejudge(), in which case this call returns true without a change
    // of state.
    if (report) {
        report = 0;
        return true;
    }
    return false;
}

void WindowMonitor::rejudge()
{
    // Judges the last value by the bare limits, without hysteresis or a run of samples.
    ok = low <= value && value <= high ? 1 : 0;
    report = 1;
    counter = 0;
}

// Debounce --------------------------------------------------------------------------

Debounce::Debounce(int holdMs, uint8_t level) : accepted_(level), candidate_(level), holdMs_(holdMs), deadline_(monotonicNs()) {}

bool Debounce::update(uint8_t level)
{
    // The forced report is taken once and returned on every path below, so it is not lost while
    // the level is still settling.
    const bool r = force_ != 0;
    force_ = 0;
    const int64_t now = monotonicNs();
    if (level != candidate_) {
        candidate_ = level;
        // Each flip restarts the hold time: with a hold of 50 ms, flips at 0 and 30 ms put the
        // earliest acceptance at 80 ms.
        deadline_ = now + static_cast<int64_t>(holdMs_) * 1000000;
        return r;
    }
    if (now < deadline_)
        return r;
    const uint8_t previous = accepted_;
    accepted_ = candidate_;
    // A level that flips and returns to the accepted one within the hold time ends up equal to
    // previous and is not reported.
    return accepted_ != previous || r;
}

// SysMonitorTask --------------------------------------------------------------------

SysMonitorTask::SysMonitorTask(NotifierChannel& notifier)
    : task("System Monitor"),
      notifier_(notifier),
      temperatureSensor_("/sys/class/hwmon/hwmon1/device"),
      fanSensor_("/sys/class/hwmon/hwmon0/device"),
      regulator_("/sys/class/regulator/regulator.1"),
      buttonGpio_("/sys/class/gpio/gpio20"),
      ribbonGpio_("/sys/class/gpio/gpio33"),
      fan_{kDefaultFanLow, kDefaultFanHigh, kDefaultFanLow, 500, 3, 0, 0, 0},
      temperature_{0, kDefaultTempHigh, 0, 2, 3, 0, 0, 0},
      voltage_{0, 1200000, 800000, 10000, 3, 0, 0, 0},
      button_(kButtonHoldMs, buttonGpio_.read() != 0 ? 1 : 0),
      nextPeriod_(monotonicNs())
{
    publish();
}

// Other tasks read the samples while this thread takes new ones.
void SysMonitorTask::publish()
{
    std::lock_guard<std::mutex> g(samplesMu_);
    samples_.fan = fan_.value;
    samples_.temperature = temperature_.value;
    samples_.voltage = voltage_.value;
    samples_.nominal = nominal_;
    samples_.button = button_.accepted();
    samples_.info = info_;
}

int SysMonitorTask::setTemperatureLimit(int limit)
{
    if (limit < 0 || limit > 90)
        return IPC_INVALID_ARGUMENT;
    // Taken up by the monitor's thread, which alone reads the window.
    pendingTempLimit_.store(limit);
    return 0;
}

// Every event is built in the one buffer event_, so calls must not overlap. The header carries the
// time of sending and the payload the time of the event; the two differ for a reset reported after
// the fact.
int SysMonitorTask::sendEvent(uint32_t type, int32_t value, uint32_t state, uint64_t time)
{
    auto* m = reinterpret_cast<message::MessageOf<message::MsgEvent_t>*>(event_);
    m->header.type = message::PT_EVENT;
    m->header.size = sizeof(message::MessageOf<message::MsgEvent_t>);
    m->header.channel = 0;
    m->header.subChannel = 0;
    m->header.time = wallClockMs();
    m->header.cpu = BoardContext::instance().cpuId();
    m->payload.type = type;
    m->payload.value = value;
    m->payload.state = state;
    m->payload.time = time;
    if (logEnabled(1)) {
        std::ostringstream s;
        s << "Event sent:\n";
        printMessage(s, *reinterpret_cast<const message::Message_t*>(event_));
        logStream(s, 1, 5);
    }
    return notifier_.send(event_, m->header.size, kEventSendTimeoutMs);
}

int SysMonitorTask::check(WindowMonitor& w, int32_t sample, uint32_t type, bool present)
{
    if (!present)
        return 0;
    if (w.check(sample))
        return sendEvent(type, w.value, w.ok ? 1 : 2, wallClockMs());
    return 0;
}

int SysMonitorTask::checkFan()
{
    const auto& caps = BoardContext::instance().capabilities().board;
    if (!caps.fanCount)
        return 0;
    return check(fan_, static_cast<int32_t>(fanSensor_.read()), message::EV_FAN_RPM, true);
}

int SysMonitorTask::checkTemperature()
{
    const auto& caps = BoardContext::instance().capabilities().board;
    if (!caps.tempSensorCount)
        return 0;
    return check(temperature_, static_cast<int32_t>(temperatureSensor_.read()), message::EV_TEMPERATURE, true);
}

int SysMonitorTask::checkVoltage()
{
    const auto& caps = BoardContext::instance().capabilities().board;
    if (!caps.voltageMonitorCount)
        return 0;
    // Scaled by a million to whole numbers, so a reading of 0.95 is judged as about 950000.
    const int32_t sample = static_cast<int32_t>(regulator_.read() * 1000000.0);
    const bool changed = voltage_.check(sample);
    // The nominal value is only published, not judged.
    nominal_ = static_cast<int32_t>(regulator_.readNominal() * 1000000.0);
    return changed ? sendEvent(message::EV_VOLTAGE, voltage_.value, voltage_.ok ? 1 : 2, wallClockMs()) : 0;
}

int SysMonitorTask::checkButton()
{
    if (!BoardContext::instance().capabilities().board.buttonCount)
        return 0;
    const uint8_t level = buttonGpio_.read() != 0 ? 1 : 0;
    if (button_.update(level)) {
        const uint8_t a = button_.accepted();
        // The value is the inverted level: level 0 sends value 1 with state 2, and level 1 sends
        // value 0 with state 1.
        return sendEvent(message::EV_BUTTON, a ^ 1, a == 1 ? 1 : 2, wallClockMs());
    }
    return 0;
}

int SysMonitorTask::checkWatchdog(Watchdog& watchdog, int code)
{
    const int r = watchdog.remainingMs();
    // The warning repeats on every check while the remaining time is inside the range, but the
    // reset is recorded only while more than kRecordAboveMs is left.
    if (r > 0 && r < kWarnBeforeMs) {
        if (r > kRecordAboveMs)
            BoardContext::instance().recordReset(code);
        return sendEvent(message::EV_WATCHDOG_WARNING, r, 2, wallClockMs());
    }
    return 0;
}

int SysMonitorTask::reportLastReset()
{
    auto& c = BoardContext::instance();
    const ResetRecord& rec = c.resetRecord();
    if (!rec.reportFlag)
        return 0;
    const int r = sendEvent(message::EV_LAST_RESET, rec.resetCode, rec.resetCode < 0 ? 2 : 1, rec.resetTime);
    // The flag is cleared only after a successful send, so a failed report stays due for the next
    // onSettings().
    if (r >= 0)
        c.clearResetFlag();
    return r;
}

int SysMonitorTask::run()
{
    // Taking the limit leaves -1, meaning nothing is pending, so each limit is applied once.
    // Limits are checked to be 0 to 90 and cannot be mistaken for it.
    const int limit = pendingTempLimit_.exchange(-1);
    if (limit >= 0)
        temperature_.high = limit;
    buttonGpio_.waitEdge(kButtonWaitMs);
    // Checked even when no edge came, since Debounce accepts a level only on an update after its
    // hold time has run out.
    checkButton();
    const int64_t now = monotonicNs();
    if (now >= nextPeriod_) {
        // Counted from now and not from the old deadline, so a late pass does not cause a burst of
        // catch-up readings.
        nextPeriod_ = now + static_cast<int64_t>(kPeriodMs) * 1000000;
        checkFan();
        checkTemperature();
        checkVoltage();
        ::sysinfo(&info_);
        auto& c = BoardContext::instance();
        checkWatchdog(c.devWatchdog(), IPC_WATCHDOG_BOARD);
        checkWatchdog(c.sysfsWatchdog(), IPC_WATCHDOG_SDK);
    }
    publish();
    return 0;
}

int SysMonitorTask::onSettings()
{
    fan_.rejudge();
    temperature_.rejudge();
    button_.reset();
    voltage_.rejudge();
    temperature_.high = kDefaultTempHigh;
    temperature_.low = 0;
    fan_.low = kDefaultFanLow;
    fan_.high = kDefaultFanHigh;
    // Makes the next run() read the sensors at once. As rejudge() left its report flag set, each
    // monitor fitted on the board then sends its state even if nothing changed.
    nextPeriod_ = monotonicNs();
    reportLastReset();
    publish();
    return 0;
}

}  // namespace kcap
