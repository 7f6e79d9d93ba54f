/*
 * Serves the host's control channel: each turn of run receives one message into buffer_, lets
 * dispatch pick the handler by command number, and sends the same buffer back as the reply.
 * Handlers check the request's form, pass the work to a subsystem, mostly through manager_, and
 * rewrite type and size for the reply; dispatch alone fills in the status. The same loop kicks the
 * on-board watchdog, blinks the heartbeat LED and looks for a changed camera standard. Because
 * handlers run on this loop, long operations such as starting the manager hold a WatchdogKeeper
 * while the loop cannot kick.
 */
#include "control_task.h"

#include "board_context.h"
#include "bootloader.h"
#include "clock.h"
#include "keepalive.h"
#include "log.h"
#include "message_text.h"
#include "stream_in_task.h"
#include "sysmonitor.h"

#include "kcap/IpcStatus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

namespace kcap {

using namespace message;

namespace {

constexpr int kHeartbeatLed = 2;
constexpr int kUserLed = 3;

// Where unsigned long has 64 bits, 0x140000000 becomes 0xFFFFFFFF; a plain cast would give the
// plausible but wrong 0x40000000.
uint32_t saturate32(unsigned long v)
{
    return static_cast<uint32_t>(std::min<unsigned long>(v, 0xFFFFFFFFul));
}

// Get pattern: a Null request; the getter fills the payload; the reply's
// form is set whatever the getter returned.
template <typename P, typename F>
int getRecord(ControlMessage& m, uint32_t type, F getter)
{
    // Only the form is checked here. Channel and subchannel go to the getter as sent, so their
    // range is the getter's business.
    if (m.header.type != PT_NULL || m.header.size != ControlTask::kNullSize)
        return IPC_INVALID_ARGUMENT;
    // The getter writes straight into the reply's payload, without a copy in between.
    P& p = *reinterpret_cast<P*>(m.payload);
    const int r = getter(m.header.channel, m.header.subChannel, p);
    // A negative result may leave a half-filled record behind; dispatch then turns the reply into
    // a Null message, so the host does not get this form.
    m.header.type = type;
    m.header.size = static_cast<uint32_t>(sizeof(MessageHeader_t) + sizeof(P));
    return r;
}

// Set pattern: a request of the record's type and size; the reply is Null.
template <typename P, typename F>
int setRecord(ControlMessage& m, uint32_t type, F setter)
{
    // The size must match exactly. A shorter message would leave part of the record unsent, and a
    // longer one is refused too.
    if (m.header.type != type || m.header.size != sizeof(MessageHeader_t) + sizeof(P))
        return IPC_INVALID_ARGUMENT;
    // The setter works on a copy, which needs no particular alignment of the payload and is
    // independent of the buffer that becomes the reply.
    P p;
    std::memcpy(&p, m.payload, sizeof p);
    const int r = setter(m.header.channel, m.header.subChannel, p);
    m.header.type = PT_NULL;
    m.header.size = ControlTask::kNullSize;
    m.payload[0] = 0;
    return r;
}

// The level is tested first, so that messages are not formatted on every exchange when nobody will
// see the text. The same function prints requests and replies, told apart by the title.
void dumpMessage(const char* title, const ControlMessage& m)
{
    if (!logEnabled(1))
        return;
    std::ostringstream s;
    s << title;
    printMessage(s, *reinterpret_cast<const Message_t*>(&m));
    logStream(s, 1, 5);
}

}  // namespace

// The watchdog time-out is only stored here; onStart applies it. The control channel comes from
// the BoardContext singleton and is held for the life of the task.
ControlTask::ControlTask(int onBoardWatchdogMs)
    : task("Control"),
      control_(BoardContext::instance().control()),
      heartbeatLed_(kHeartbeatLed),
      userLed_(kUserLed),
      buffer_(std::make_unique<ControlMessage>()),
      onBoardWatchdogMs_(onBoardWatchdogMs)
{
}

// Stopped here rather than left to the base class, because by the time a base destructor runs, the
// members and overrides of this class are gone.
ControlTask::~ControlTask() { stop(); }

// Maps a command number to its member function, or to nullptr when there is none, which dispatch
// reports as IPC_UNKNOWN_COMMAND. A new command needs an entry here as well as its handler.
ControlTask::Handler ControlTask::handlerFor(uint32_t command)
{
    // Built once, on the first call, and constant afterwards.
    static const std::map<uint32_t, Handler> table = {
        {CMD_SYSTEM_START, &ControlTask::systemStart},
        {CMD_SYSTEM_STOP, &ControlTask::systemStop},
        {CMD_SYSTEM_INITIALIZE, &ControlTask::systemInitialize},
        {CMD_SYSTEM_DEINITIALIZE, &ControlTask::systemDeInitialize},
        {CMD_SYSTEM_COMMAND, &ControlTask::systemCommand},
        {CMD_SET_DATE_TIME, &ControlTask::setDateTime},
        {CMD_GET_DATE_TIME, &ControlTask::getDateTime},
        {CMD_GET_SYSTEM_STATUS, &ControlTask::getSystemStatus},
        {CMD_SET_WATCHDOG, &ControlTask::setWatchdog},
        {CMD_GET_WATCHDOG, &ControlTask::getWatchdog},
        {CMD_SET_LED, &ControlTask::setLed},
        {CMD_GET_LED, &ControlTask::getLed},
        {CMD_SET_EEPROM, &ControlTask::setEepromContents},
        {CMD_GET_EEPROM, &ControlTask::getEepromContents},
        {CMD_UPDATE_BOOTLOAD, &ControlTask::updateBootload},
        {CMD_GET_BOOTLOAD_UPDATE, &ControlTask::getBootloadUpdate},
        {CMD_SET_BOARD_PARAMS, &ControlTask::setBoardParams},
        {CMD_GET_BOARD_PARAMS, &ControlTask::getBoardParams},
        {CMD_GET_BOARD_CAPS, &ControlTask::getBoardCaps},
        {CMD_GET_VIDEO_ENCODER_CAPS, &ControlTask::getVideoEncoderCaps},
        {CMD_GET_VIDEO_DECODER_CAPS, &ControlTask::getVideoDecoderCaps},
        {CMD_GET_ANALYTICS_CAPS, &ControlTask::getVideoAnalyticsCaps},
        {CMD_GET_AUDIO_ENCODER_CAPS, &ControlTask::getAudioEncoderCaps},
        {CMD_REPORT_SYSTEM_STATUS, &ControlTask::reportSystemStatus},
        {CMD_GET_HEAP_INFO, &ControlTask::getSystemDebug},
        {CMD_SET_TW2868_REG, &ControlTask::setTw2868Reg},
        {CMD_GET_TW2868_REG, &ControlTask::getTw2868Reg},
        {CMD_SET_VIDEO_IN_PARAMS, &ControlTask::setVideoInParams},
        {CMD_GET_VIDEO_IN_PARAMS, &ControlTask::getVideoInParams},
        {CMD_SET_VIDEO_ENCODER_PARAMS, &ControlTask::setVideoEncoderParams},
        {CMD_GET_VIDEO_ENCODER_PARAMS, &ControlTask::getVideoEncoderParams},
        {CMD_SET_VIDEO_ENCODER_ENABLE, &ControlTask::setVideoEncoderEnable},
        {CMD_GET_VIDEO_ENCODER_ENABLE, &ControlTask::getVideoEncoderEnable},
        {CMD_SET_ANALYTICS_PARAMS, &ControlTask::setVideoAnalyticsParams},
        {CMD_GET_ANALYTICS_PARAMS, &ControlTask::getVideoAnalyticsParams},
        {CMD_SET_VIDEO_OUT_PARAMS, &ControlTask::setVideoOutputParams},
        {CMD_GET_VIDEO_OUT_PARAMS, &ControlTask::getVideoOutputParams},
        {CMD_GET_VIDEO_OUT_CAPS, &ControlTask::getVideoOutputCaps},
        {CMD_SET_VIDEO_OUT_LAYOUT, &ControlTask::setVideoOutputLayout},
        {CMD_GET_VIDEO_OUT_LAYOUT, &ControlTask::getVideoOutputLayout},
        {CMD_SET_VIDEO_DECODER_PARAMS, &ControlTask::setVideoDecoderParams},
        {CMD_GET_VIDEO_DECODER_PARAMS, &ControlTask::getVideoDecoderParams},
        {CMD_SET_VIDEO_DECODER_ENABLE, &ControlTask::setVideoDecoderEnable},
        {CMD_GET_VIDEO_DECODER_ENABLE, &ControlTask::getVideoDecoderEnable},
        {CMD_SET_AUDIO_IN_PARAMS, &ControlTask::setAudioInParams},
        {CMD_GET_AUDIO_IN_PARAMS, &ControlTask::getAudioInParams},
        {CMD_SET_AUDIO_OUT_PARAMS, &ControlTask::setAudioOutputParams},
        {CMD_GET_AUDIO_OUT_PARAMS, &ControlTask::getAudioOutputParams},
        {CMD_SET_AUDIO_ENCODER_PARAMS, &ControlTask::setAudioEncoderParams},
        {CMD_GET_AUDIO_ENCODER_PARAMS, &ControlTask::getAudioEncoderParams},
        {CMD_SET_AUDIO_ENCODER_ENABLE, &ControlTask::setAudioEncoderEnable},
        {CMD_GET_AUDIO_ENCODER_ENABLE, &ControlTask::getAudioEncoderEnable},
        {CMD_SET_AUDIO_DECODER_PARAMS, &ControlTask::setAudioDecoderParams},
        {CMD_GET_AUDIO_DECODER_PARAMS, &ControlTask::getAudioDecoderParams},
        {CMD_GET_AUDIO_DECODER_CAPS, &ControlTask::getAudioDecoderCaps},
        {CMD_SET_AUDIO_DECODER_ENABLE, &ControlTask::setAudioDecoderEnable},
        {CMD_GET_AUDIO_DECODER_ENABLE, &ControlTask::getAudioDecoderEnable},
    };
    auto it = table.find(command);
    return it == table.end() ? nullptr : it->second;
}

// Loop and dispatch -----------------------------------------------------------

int ControlTask::run()
{
    auto& c = BoardContext::instance();
    // One kick per turn: whatever may outlast the watchdog's time-out within a turn needs a
    // WatchdogKeeper of its own.
    c.devWatchdog().kick();
    heartbeat();
    ControlMessage& m = *buffer_;
    // Taken before the receive, so that the path without a device sleeps only for what is left of
    // the period. If the failed receive took 3 ms, the sleep is 3 ms shorter, and sleepMs returns
    // at once for a remainder of zero or less.
    const int64_t begin = monotonicNs();
    const int n = control_.receive(&m, sizeof m, kReceiveTimeoutMs);
    if (n > 0) {
        dumpMessage("\nReceived\n", m);
        dispatch(m, n);
        // The size is read after dispatch, so it is the reply's and not the request's. A size of 0
        // would mean that nothing is sent.
        if (m.header.size != 0) {
            dumpMessage("\nSent\n", m);
            control_.send(&m, m.header.size, kReplySendTimeoutMs);
        }
    } else if (n != IPC_TIMEOUT) {
        // A time-out is the normal idle turn and is not logged; any other result that is not
        // positive arrives here.
        std::ostringstream s;
        s << statusName(n);
        logStream(s, 1, 5);
        // Without a board device the receive fails at once: keep the
        // loop's period rather than spinning.
        if (n == IPC_NOT_OPEN)
            sleepMs(kReceiveTimeoutMs - (monotonicNs() - begin) / 1000000);
    }
    // Read again because the handler may have taken long since the turn began.
    const int64_t now = monotonicNs();
    if (now >= nextStandardCheckNs_) {
        // Counted from now and not from the missed deadline, so a long handler is not followed by
        // a burst of overdue checks. The int64_t keeps the product out of 32 bits, where anything
        // above 2147 ms would overflow.
        nextStandardCheckNs_ = now + int64_t{kStandardCheckMs} * 1000000;
        followCameras();
    }
    return 0;
}

// Restarts capture once two checks in a row report the same new standard, so a single odd reading
// has no effect. The readings 0, 2, 2 restart on the third check, while 1, 2, 1 do not restart at
// all. Returns true when a restart was made, whatever its result.
bool ControlTask::followCameras()
{
    const int seen = manager_.newStandard();
    const bool again = seen != 0 && seen == lastSeenStandard_;
    // Cleared on a restart, so the next one again needs two matching readings.
    lastSeenStandard_ = again ? 0 : seen;
    if (!again)
        return false;
    std::ostringstream s;
    s << "Cameras show " << (seen == 1 ? "PAL" : "NTSC") << ": capture restarted for it";
    logStream(s, 3, 5);
    restart();
    return true;
}

// Turns the request in m into its reply in place. Command, time, cpu and status are overwritten
// here; header fields that neither this method nor the handler writes, such as the channel, go
// back as the host sent them.
int ControlTask::dispatch(ControlMessage& m, int n)
{
    int r;
    // The length is compared with the header's size first, and must at least cover the header.
    // Handlers can then check m.header.size alone and know that so many bytes really arrived.
    if (n < static_cast<int>(sizeof(MessageHeader_t)) || static_cast<uint32_t>(n) != m.header.size) {
        r = IPC_INVALID_ARGUMENT;
    } else if (Handler h = handlerFor(m.header.command)) {
        // The handler must run before the header is rewritten below, since the command field is
        // about to be replaced.
        r = (this->*h)(m);
    } else {
        r = IPC_UNKNOWN_COMMAND;
    }
    m.header.command = CMD_RESPONSE;
    m.header.time = wallClockMs();
    m.header.cpu = BoardContext::instance().cpuId();
    if (r < 0) {
        // Handlers may return early with the request's type and payload still in place, so each
        // failure is given the Null form here. The status is written afterwards.
        makeNull(m);
        m.header.status = r;
    } else {
        // Positive results are flattened to 0: the byte count from manageEeprom, for one, does not
        // reach the host.
        m.header.status = 0;
    }
    return r;
}

// Stops and starts the manager under one keeper, so there is no gap in the kicks between the two
// steps. The start is tried whatever the stop returned, and only the start's result is passed on.
int ControlTask::restart()
{
    WatchdogKeeper keeper({&BoardContext::instance().devWatchdog()});
    manager_.stop();
    return manager_.start();
}

// The LED follows the lowest bit of the wall clock's seconds, one second on and one second off: at
// 10500 ms the value is 0, at 11000 ms it is 1. Each turn of run calls this, far more often than
// the value needs to change if turns are short.
void ControlTask::heartbeat()
{
    // The LED is written when its value changes (or the last write failed).
    const int on = static_cast<int>((wallClockMs() / 1000) & 1);
    // heartbeatSet_ stays false after a failed write, which forces another attempt on the next
    // turn even if state() already matches.
    if (!heartbeatSet_ || heartbeatLed_.state() != on)
        heartbeatSet_ = heartbeatLed_.set(on) == 0;
    // The dot has no newline, so without the flush it could sit in the stdout buffer.
    std::fputs(".", stdout);
    std::fflush(stdout);
}

// The watchdog gets its time-out before the manager starts, so a start that hangs the whole board
// is covered, while the keeper carries a merely slow one. The device is started last, after the
// manager. The result is 0 whether or not the manager started.
int ControlTask::onStart()
{
    auto& c = BoardContext::instance();
    c.devWatchdog().setTimeout(onBoardWatchdogMs_);
    task::onStart();
    {
        // run is not yet kicking the watchdog at this point, so the keeper does it for the length
        // of the start.
        WatchdogKeeper keeper({&c.devWatchdog()});
        manager_.start();
    }
    c.device().start();
    return 0;
}

// Mirrors onStart in reverse: the manager is stopped under a keeper first, and the watchdog's
// time-out is set to 0 only after that. The stop's result is not returned but handed to
// recordReset.
int ControlTask::onStop()
{
    task::onStop();
    int r;
    {
        WatchdogKeeper keeper({&BoardContext::instance().devWatchdog()});
        r = manager_.stop();
    }
    auto& c = BoardContext::instance();
    // run makes no more kicks after this, so a time-out left in force would expire after an
    // orderly stop.
    c.devWatchdog().setTimeout(0);
    c.recordReset(r);
    return 0;
}

// Forms -----------------------------------------------------------------------

bool ControlTask::isNull(const ControlMessage& m) { return m.header.type == PT_NULL && m.header.size == kNullSize; }

// Used by commands that concern the board as a whole and therefore accept no other channel.
bool ControlTask::isChannelZero(const ControlMessage& m) { return m.header.channel == 0 && m.header.subChannel == 0; }

// Equality rather than a minimum: a handler that passes this test may treat the payload as the
// full record.
bool ControlTask::hasForm(const ControlMessage& m, uint32_t type, uint32_t size)
{
    return m.header.type == type && m.header.size == size;
}

// Touches only type, size and the first payload byte, so the channel and a status set later
// survive. It must come after the last use of a reference into the payload.
void ControlTask::makeNull(ControlMessage& m)
{
    m.header.type = PT_NULL;
    m.header.size = kNullSize;
    m.payload[0] = 0;
}

// System commands ---------------------------------------------------------------

int ControlTask::systemStart(ControlMessage& m)
{
    // The channel numbers are not checked here, unlike in systemInitialize.
    if (!isNull(m))
        return IPC_INVALID_ARGUMENT;
    int r;
    {
        // The braces end the keeper as soon as the start returns; the loop's own kicks take over
        // on the next turn.
        WatchdogKeeper keeper({&BoardContext::instance().devWatchdog()});
        r = manager_.start();
    }
    makeNull(m);
    return r;
}

int ControlTask::systemStop(ControlMessage& m)
{
    if (!isNull(m))
        return IPC_INVALID_ARGUMENT;
    int r;
    {
        // The reply goes out only after the stop has finished, so the host waits for its full
        // length.
        WatchdogKeeper keeper({&BoardContext::instance().devWatchdog()});
        r = manager_.stop();
    }
    makeNull(m);
    return r;
}

void ControlTask::disarmHostWatchdog()
{
    // Disarmed here, first, rather than by the monitor's next iteration: a Set watchdog
    // that follows the reply must not be undone by it, and a host that gave up waiting
    // for a slow reset of the subsystems still leaves the watchdog disarmed.
    BoardContext::instance().sysfsWatchdog().setTimeout(0);
}

// Called after the manager has changed its settings, never before, so that the monitor is not told
// of a change that has yet to happen.
void ControlTask::refreshMonitorSettings() { BoardContext::instance().monitor().settingsChanged(); }

int ControlTask::systemInitialize(ControlMessage& m)
{
    if (!isNull(m) || !isChannelZero(m))
        return IPC_INVALID_ARGUMENT;
    // Comes after the form check, so a malformed request leaves the host watchdog as it was.
    disarmHostWatchdog();
    int r;
    {
        WatchdogKeeper keeper({&BoardContext::instance().devWatchdog()});
        r = manager_.initialise();
    }
    // Done even when initialise failed, since part of the settings may have changed by then.
    refreshMonitorSettings();
    makeNull(m);
    return r;
}

// Same order as systemInitialize, but the manager goes back to its defaults through setDefaults.
int ControlTask::systemDeInitialize(ControlMessage& m)
{
    if (!isNull(m) || !isChannelZero(m))
        return IPC_INVALID_ARGUMENT;
    disarmHostWatchdog();
    const int r = manager_.setDefaults();
    refreshMonitorSettings();
    makeNull(m);
    return r;
}

int ControlTask::systemCommand(ControlMessage& m)
{
    // The reply reuses this record, so type and size already fit it and are not rewritten on
    // success.
    if (!hasForm(m, PT_SYSTEM_COMMAND, sizeof(MessageHeader_t) + sizeof(MsgSystemCommand_t)))
        return IPC_INVALID_ARGUMENT;
    auto& p = payload<MsgSystemCommand_t>(m);
    // The text must lie within its field and be one string: a zero byte
    // inside would run a shorter command than the one sent.
    if (p.length > sizeof p.text || std::memchr(p.text, 0, p.length) != nullptr)
        return IPC_INVALID_ARGUMENT;
    // A copy is needed twice over: the field need not end in a zero byte, and the output is
    // written over the same bytes below.
    const std::string command(p.text, p.length);
    std::string output;
    int r;
    {
        // The command may legitimately take its full silence time-out.
        WatchdogKeeper keeper({&BoardContext::instance().devWatchdog()});
        r = BoardContext::runCommand(command, output);
    }
    if (r >= 0) {
        // Output longer than the field is cut to fit. No zero byte is added, so the host has to go
        // by length.
        const size_t n = std::min(output.size(), sizeof p.text);
        std::memcpy(p.text, output.data(), n);
        p.length = static_cast<uint32_t>(n);
    }
    return r;
}

int ControlTask::setDateTime(ControlMessage& m)
{
    if (!hasForm(m, PT_DATE_TIME, sizeof(MessageHeader_t) + sizeof(MsgDateTime_t)))
        return IPC_INVALID_ARGUMENT;
    // The payload is passed on before makeNull, which overwrites its first byte.
    const int r = manager_.system().setDateTime(m.header.channel, m.header.subChannel, payload<MsgDateTime_t>(m));
    makeNull(m);
    return r;
}

int ControlTask::getDateTime(ControlMessage& m)
{
    return getRecord<MsgDateTime_t>(m, PT_DATE_TIME, [this](uint32_t ch, uint32_t sub, MsgDateTime_t& p) {
        return manager_.system().getDateTime(ch, sub, p);
    });
}

// Combines three sources: the system subsystem fills the record first, then the monitor's samples
// and the board context supply the hardware values.
int ControlTask::getSystemStatus(ControlMessage& m)
{
    return getRecord<MsgSystemStatus_t>(m, PT_SYSTEM_STATUS, [this](uint32_t ch, uint32_t sub, MsgSystemStatus_t& p) {
        const int r = manager_.system().getStatus(ch, sub, p);
        // Returns from the lambda only; getRecord still sets the reply's form before dispatch sees
        // the error.
        if (r < 0)
            return r;
        auto& c = BoardContext::instance();
        SysMonitorTask& mon = c.monitor();
        // One copy serves all the fields below, so later samples cannot change values halfway
        // through the record.
        const SysMonitorTask::Samples s = mon.samples();
        const struct sysinfo& info = s.info;
        p.temp = static_cast<uint32_t>(s.temperature);
        p.fanRpm = static_cast<uint32_t>(s.fan);
        // sysinfo gives the one-minute load average in units of 1/65536, so dividing by 655 yields
        // hundredths: a load of 1.0 is 65536 / 655 = 100, and 0.5 gives 50.
        p.load = static_cast<uint32_t>(info.loads[0] / 655);
        // The record's words are 32 bits: a larger amount saturates rather than wraps.
        p.memFree = saturate32(info.freeram);
        p.memTotal = saturate32(info.totalram);
        p.watchdogRemaining = static_cast<uint32_t>(c.sysfsWatchdog().remainingMs());
        p.resetTime = c.resetRecord().resetTime;
        p.resetError = c.resetRecord().resetCode;
        // The input is inverted: a sample of 0 is reported as 1, and anything else, a negative
        // value included, as 0.
        p.button = s.button == 0 ? 1 : 0;
        // Inverted like the button, but read at this moment instead of taken from the samples.
        p.ribbon = mon.readRibbon() == 0 ? 1 : 0;
        p.videoPresent = manager_.videoEncoder().streamIn().videoPresent();
        p.voltageMeasured = static_cast<uint32_t>(s.voltage);
        p.voltageNominal = static_cast<uint32_t>(s.nominal);
        p.reserved[0] = c.socId(0);
        p.reserved[1] = c.socId(1);
        p.reserved[2] = 0;
        p.reserved[3] = 0;
        return r;
    });
}

// One record carries three requests. Enable 0 disarms; enable set with time-out 0 only kicks;
// enable set with any other time-out arms with that value. This is the host's watchdog, not the
// on-board one that run kicks.
int ControlTask::setWatchdog(ControlMessage& m)
{
    if (!hasForm(m, PT_WATCHDOG, sizeof(MessageHeader_t) + sizeof(MsgWatchdog_t)) || !isChannelZero(m))
        return IPC_INVALID_ARGUMENT;
    const auto p = payload<MsgWatchdog_t>(m);
    Watchdog& w = BoardContext::instance().sysfsWatchdog();
    int r;
    if (p.enable == 0) {
        r = w.setTimeout(0);
    } else if (p.timeout == 0) {
        r = w.kick();
    } else {
        // Both limits are inclusive: 15000 and 99000 are accepted, 14999 is refused. A refused
        // value leaves the current time-out alone, and dispatch makes the reply Null.
        if (p.timeout < 15000 || p.timeout > 99000)
            return IPC_INVALID_ARGUMENT;
        r = w.setTimeout(static_cast<int>(p.timeout));
    }
    makeNull(m);
    return r;
}

int ControlTask::getWatchdog(ControlMessage& m)
{
    if (!isNull(m) || !isChannelZero(m))
        return IPC_INVALID_ARGUMENT;
    const int t = BoardContext::instance().sysfsWatchdog().getTimeout();
    // A watchdog that cannot be read is a failure, not a disarmed watchdog.
    if (t < 0)
        return t;
    // The request was Null, so the whole record is written here rather than updated.
    auto& p = payload<MsgWatchdog_t>(m);
    p.timeout = static_cast<uint32_t>(t);
    // enable carries the time-out itself, so it is to be read as zero or nonzero: 30000 means
    // armed, 0 disarmed.
    p.enable = static_cast<uint32_t>(t);
    m.header.type = PT_WATCHDOG;
    m.header.size = sizeof(MessageHeader_t) + sizeof(MsgWatchdog_t);
    return 0;
}

int ControlTask::setLed(ControlMessage& m)
{
    if (!hasForm(m, PT_ENABLE_CHANNEL, sizeof(MessageHeader_t) + sizeof(MsgEnableChannel_t)) || !isChannelZero(m))
        return IPC_INVALID_ARGUMENT;
    // Any nonzero enable counts as on and is reduced to 1.
    const int r = userLed_.set(payload<MsgEnableChannel_t>(m).enable != 0 ? 1 : 0);
    makeNull(m);
    return r;
}

int ControlTask::getLed(ControlMessage& m)
{
    if (!isNull(m) || !isChannelZero(m))
        return IPC_INVALID_ARGUMENT;
    // Written by hand instead of through getRecord, because this command also insists on channel
    // 0.
    payload<MsgEnableChannel_t>(m).enable = userLed_.state();
    m.header.type = PT_ENABLE_CHANNEL;
    m.header.size = sizeof(MessageHeader_t) + sizeof(MsgEnableChannel_t);
    return 0;
}

// Reading and writing share the record and its checks. The channel selects one of two EEPROM
// paths, and the size must fit the data field, since the bytes are moved directly to or from the
// message buffer.
int ControlTask::manageEeprom(ControlMessage& m, bool write)
{
    if (!hasForm(m, PT_EEPROM, sizeof(MessageHeader_t) + sizeof(MsgEeprom_t)))
        return IPC_INVALID_ARGUMENT;
    auto& p = payload<MsgEeprom_t>(m);
    if (m.header.channel >= 2 || m.header.subChannel != 0 || p.size > sizeof p.data)
        return IPC_INVALID_ARGUMENT;
    const std::string& path = BoardContext::instance().eepromPath(static_cast<int>(m.header.channel));
    const int n = write ? writeFile(path, p.data, static_cast<long>(p.offset), p.size)
                        : readFile(path, p.data, static_cast<long>(p.offset), p.size);
    // A partial transfer counts as a failure just like an error. A write that stopped early may
    // still have changed some bytes.
    if (n != static_cast<int>(p.size))
        return IPC_COMMAND_FAILED;
    // After a read the record goes back with its data, and the request's type and size already
    // suit it.
    if (write)
        makeNull(m);
    // The byte count is not negative, so dispatch sends status 0.
    return n;
}

int ControlTask::setEepromContents(ControlMessage& m) { return manageEeprom(m, true); }

int ControlTask::getEepromContents(ControlMessage& m) { return manageEeprom(m, false); }

int ControlTask::updateBootload(ControlMessage& m)
{
    if (!hasForm(m, PT_BOOTLOAD_UPDATE, sizeof(MessageHeader_t) + sizeof(MsgBootloadUpdate_t)) || !isChannelZero(m))
        return IPC_INVALID_ARGUMENT;
    // updateBootloader takes only force from the request; the version it compares comes from the
    // image file. It keeps both watchdogs kicked itself, so no keeper is needed here.
    const int r = updateBootloader(payload<MsgBootloadUpdate_t>(m));
    makeNull(m);
    return r;
}

int ControlTask::getBootloadUpdate(ControlMessage& m)
{
    if (!isNull(m) || !isChannelZero(m))
        return IPC_INVALID_ARGUMENT;
    // Fills the payload in place. When the image is missing or inconsistent, the running version
    // written there is lost as well, because dispatch sends a Null reply for an error.
    const int r = getBootloaderInfo(payload<MsgBootloadUpdate_t>(m));
    m.header.type = PT_BOOTLOAD_UPDATE;
    m.header.size = sizeof(MessageHeader_t) + sizeof(MsgBootloadUpdate_t);
    return r;
}

// Board parameters and capabilities -----------------------------------------------

int ControlTask::setBoardParams(ControlMessage& m)
{
    // Works in the order check, temperature limit, manager, restart; each step runs only if the
    // one before it succeeded.
    if (!hasForm(m, PT_BOARD_PARAMS, sizeof(MessageHeader_t) + sizeof(MsgBoardParams_t)))
        return IPC_INVALID_ARGUMENT;
    const MsgBoardParams_t p = payload<MsgBoardParams_t>(m);
    // The whole record is checked before anything changes: an invalid one
    // must not leave a new temperature limit behind.
    int r = manager_.checkBoardParams(m.header.channel, m.header.subChannel, p);
    if (r < 0)
        return r;
    r = BoardContext::instance().monitor().setTemperatureLimit(p.temperatureLimit);
    if (r < 0)
        return r;
    r = manager_.setBoardParams(m.header.channel, m.header.subChannel, p);
    if (r < 0)
        return r;
    // Some changes take effect only through a restart, and the manager says when one is due. A
    // failed restart becomes the command's result, although the parameters have been accepted by
    // then.
    if (manager_.restartPending()) {
        const int r2 = restart();
        if (r2 < 0)
            r = r2;
    }
    makeNull(m);
    return r;
}

int ControlTask::getBoardParams(ControlMessage& m)
{
    return getRecord<MsgBoardParams_t>(m, PT_BOARD_PARAMS, [this](uint32_t ch, uint32_t sub, MsgBoardParams_t& p) {
        return manager_.getBoardParams(ch, sub, p);
    });
}

int ControlTask::getBoardCaps(ControlMessage& m)
{
    // The capability queries below share this shape: getRecord checks the form, and the subsystem
    // judges the channel and fills the record.
    return getRecord<MsgBoardCaps_t>(m, PT_BOARD_CAPS, [this](uint32_t ch, uint32_t sub, MsgBoardCaps_t& p) {
        return manager_.getBoardCaps(ch, sub, p);
    });
}

int ControlTask::getVideoEncoderCaps(ControlMessage& m)
{
    return getRecord<MsgVideoEncoderCaps_t>(m, PT_VIDEO_ENCODER_CAPS, [this](uint32_t ch, uint32_t sub, MsgVideoEncoderCaps_t& p) {
        return manager_.videoEncoder().getCaps(ch, sub, p);
    });
}

int ControlTask::getVideoDecoderCaps(ControlMessage& m)
{
    return getRecord<MsgVideoDecoderCaps_t>(m, PT_VIDEO_DECODER_CAPS, [this](uint32_t ch, uint32_t sub, MsgVideoDecoderCaps_t& p) {
        return manager_.videoDecoder().getCaps(ch, sub, p);
    });
}

int ControlTask::getVideoAnalyticsCaps(ControlMessage& m)
{
    return getRecord<MsgAnalyticsCaps_t>(m, PT_ANALYTICS_CAPS, [this](uint32_t ch, uint32_t sub, MsgAnalyticsCaps_t& p) {
        // Analytics is answered by the capture subsystem, not by the video encoder.
        return manager_.capture().getAnalyticsCaps(ch, sub, p);
    });
}

int ControlTask::getAudioEncoderCaps(ControlMessage& m)
{
    return getRecord<MsgAudioEncoderCaps_t>(m, PT_AUDIO_ENCODER_CAPS, [this](uint32_t ch, uint32_t sub, MsgAudioEncoderCaps_t& p) {
        // Audio encoding belongs to the audio input, decoding to the audio output.
        return manager_.audioInput().getEncoderCaps(ch, sub, p);
    });
}

// Media subsystems ---------------------------------------------------------------

int ControlTask::reportSystemStatus(ControlMessage& m)
{
    if (!isNull(m))
        return IPC_INVALID_ARGUMENT;
    // The reply carries only the result of the request to report, not the status itself;
    // getSystemStatus returns that.
    const int r = manager_.system().reportStatus(m.header.channel, m.header.subChannel);
    makeNull(m);
    return r;
}

// Reached through CMD_GET_HEAP_INFO, though the reply's type is PT_SYSTEM_DEBUG.
int ControlTask::getSystemDebug(ControlMessage& m)
{
    return getRecord<MsgSystemDebug_t>(m, PT_SYSTEM_DEBUG, [this](uint32_t ch, uint32_t sub, MsgSystemDebug_t& p) {
        return manager_.system().getDebugInfo(ch, sub, p);
    });
}

int ControlTask::setTw2868Reg(ControlMessage& m)
{
    return setRecord<MsgTw2868Register_t>(m, PT_TW2868_REGISTER, [this](uint32_t ch, uint32_t sub, const MsgTw2868Register_t& p) {
        return manager_.capture().writeDecoderReg(ch, sub, p);
    });
}

int ControlTask::getTw2868Reg(ControlMessage& m)
{
    // Unlike the other getters, this one needs input from the host, so the request is a full
    // register record and getRecord, which demands a Null request, cannot serve.
    if (!hasForm(m, PT_TW2868_REGISTER, sizeof(MessageHeader_t) + sizeof(MsgTw2868Register_t)))
        return IPC_INVALID_ARGUMENT;
    MsgTw2868Register_t p;
    std::memcpy(&p, m.payload, sizeof p);
    const int r = manager_.capture().readDecoderReg(m.header.channel, m.header.subChannel, p);
    // The record goes back in the form it came in, so type and size stay as they are.
    std::memcpy(m.payload, &p, sizeof p);
    return r;
}

int ControlTask::setVideoInParams(ControlMessage& m)
{
    return setRecord<MsgVideoInParams_t>(m, PT_VIDEO_IN_PARAMS, [this](uint32_t ch, uint32_t sub, const MsgVideoInParams_t& p) {
        return manager_.capture().setVideoInParams(ch, sub, p);
    });
}

int ControlTask::getVideoInParams(ControlMessage& m)
{
    return getRecord<MsgVideoInParams_t>(m, PT_VIDEO_IN_PARAMS, [this](uint32_t ch, uint32_t sub, MsgVideoInParams_t& p) {
        return manager_.capture().getVideoInParams(ch, sub, p);
    });
}

int ControlTask::setVideoEncoderParams(ControlMessage& m)
{
    return setRecord<MsgVideoEncoderParams_t>(m, PT_VIDEO_ENCODER_PARAMS,
                                              [this](uint32_t ch, uint32_t sub, const MsgVideoEncoderParams_t& p) {
                                                  return manager_.videoEncoder().setParams(ch, sub, p, false);
                                              });
}

int ControlTask::getVideoEncoderParams(ControlMessage& m)
{
    return getRecord<MsgVideoEncoderParams_t>(m, PT_VIDEO_ENCODER_PARAMS,
                                              [this](uint32_t ch, uint32_t sub, MsgVideoEncoderParams_t& p) {
                                                  return manager_.videoEncoder().getParams(ch, sub, p);
                                              });
}

int ControlTask::setVideoEncoderEnable(ControlMessage& m)
{
    // The enable commands share one record type with the LED command; only the command number
    // tells them apart.
    return setRecord<MsgEnableChannel_t>(m, PT_ENABLE_CHANNEL, [this](uint32_t ch, uint32_t sub, const MsgEnableChannel_t& p) {
        return manager_.videoEncoder().setEnable(ch, sub, p, false);
    });
}

int ControlTask::getVideoEncoderEnable(ControlMessage& m)
{
    return getRecord<MsgEnableChannel_t>(m, PT_ENABLE_CHANNEL, [this](uint32_t ch, uint32_t sub, MsgEnableChannel_t& p) {
        return manager_.videoEncoder().getEnable(ch, sub, p);
    });
}

int ControlTask::setVideoAnalyticsParams(ControlMessage& m)
{
    // Setting the parameters goes to the capture subsystem too, like the capability query.
    return setRecord<MsgAnalyticsParams_t>(m, PT_ANALYTICS_PARAMS, [this](uint32_t ch, uint32_t sub, const MsgAnalyticsParams_t& p) {
        return manager_.capture().setAnalyticsParams(ch, sub, p, false);
    });
}

int ControlTask::getVideoAnalyticsParams(ControlMessage& m)
{
    return getRecord<MsgAnalyticsParams_t>(m, PT_ANALYTICS_PARAMS, [this](uint32_t ch, uint32_t sub, MsgAnalyticsParams_t& p) {
        return manager_.capture().getAnalyticsParams(ch, sub, p);
    });
}

// Video outputs -------------------------------------------------------------------

int ControlTask::setVideoOutputParams(ControlMessage& m)
{
    // Both output parameters and layouts are kept by the display subsystem, under separate record
    // types.
    return setRecord<MsgVideoOutParams_t>(m, PT_VIDEO_OUT_PARAMS, [this](uint32_t ch, uint32_t sub, const MsgVideoOutParams_t& p) {
        return manager_.display().setOutputParams(ch, sub, p, false);
    });
}

int ControlTask::getVideoOutputParams(ControlMessage& m)
{
    return getRecord<MsgVideoOutParams_t>(m, PT_VIDEO_OUT_PARAMS, [this](uint32_t ch, uint32_t sub, MsgVideoOutParams_t& p) {
        return manager_.display().getOutputParams(ch, sub, p);
    });
}

int ControlTask::getVideoOutputCaps(ControlMessage& m)
{
    return getRecord<MsgVideoOutCaps_t>(m, PT_VIDEO_OUT_CAPS, [this](uint32_t ch, uint32_t sub, MsgVideoOutCaps_t& p) {
        return manager_.display().getOutputCaps(ch, sub, p);
    });
}

int ControlTask::setVideoOutputLayout(ControlMessage& m)
{
    return setRecord<MsgVideoOutLayout_t>(m, PT_VIDEO_OUT_LAYOUT, [this](uint32_t ch, uint32_t sub, const MsgVideoOutLayout_t& p) {
        return manager_.display().setLayout(ch, sub, p, false);
    });
}

int ControlTask::getVideoOutputLayout(ControlMessage& m)
{
    return getRecord<MsgVideoOutLayout_t>(m, PT_VIDEO_OUT_LAYOUT, [this](uint32_t ch, uint32_t sub, MsgVideoOutLayout_t& p) {
        return manager_.display().getLayout(ch, sub, p);
    });
}

// Video decoders ------------------------------------------------------------------

int ControlTask::setVideoDecoderParams(ControlMessage& m)
{
    return setRecord<MsgVideoDecoderParams_t>(m, PT_VIDEO_DECODER_PARAMS,
                                              [this](uint32_t ch, uint32_t sub, const MsgVideoDecoderParams_t& p) {
                                                  return manager_.videoDecoder().setParams(ch, sub, p, false);
                                              });
}

int ControlTask::getVideoDecoderParams(ControlMessage& m)
{
    return getRecord<MsgVideoDecoderParams_t>(m, PT_VIDEO_DECODER_PARAMS,
                                              [this](uint32_t ch, uint32_t sub, MsgVideoDecoderParams_t& p) {
                                                  return manager_.videoDecoder().getParams(ch, sub, p);
                                              });
}

int ControlTask::setVideoDecoderEnable(ControlMessage& m)
{
    // The record matches the encoder's enable request exactly; the handler chosen by dispatch is
    // what directs it to the decoder.
    return setRecord<MsgEnableChannel_t>(m, PT_ENABLE_CHANNEL, [this](uint32_t ch, uint32_t sub, const MsgEnableChannel_t& p) {
        return manager_.videoDecoder().setEnable(ch, sub, p, false);
    });
}

int ControlTask::getVideoDecoderEnable(ControlMessage& m)
{
    return getRecord<MsgEnableChannel_t>(m, PT_ENABLE_CHANNEL, [this](uint32_t ch, uint32_t sub, MsgEnableChannel_t& p) {
        return manager_.videoDecoder().getEnable(ch, sub, p);
    });
}

// Audio ---------------------------------------------------------------------------

int ControlTask::setAudioInParams(ControlMessage& m)
{
    // These parameters describe the audio input itself; those of the encoder behind it have their
    // own command and record.
    return setRecord<MsgAudioInParams_t>(m, PT_AUDIO_IN_PARAMS, [this](uint32_t ch, uint32_t sub, const MsgAudioInParams_t& p) {
        return manager_.audioInput().setInParams(ch, sub, p);
    });
}

int ControlTask::getAudioInParams(ControlMessage& m)
{
    return getRecord<MsgAudioInParams_t>(m, PT_AUDIO_IN_PARAMS, [this](uint32_t ch, uint32_t sub, MsgAudioInParams_t& p) {
        return manager_.audioInput().getInParams(ch, sub, p);
    });
}

int ControlTask::setAudioOutputParams(ControlMessage& m)
{
    // As on the input side, the output's parameters and those of the decoder feeding it are set
    // separately.
    return setRecord<MsgAudioOutParams_t>(m, PT_AUDIO_OUT_PARAMS, [this](uint32_t ch, uint32_t sub, const MsgAudioOutParams_t& p) {
        return manager_.audioOutput().setOutputParams(ch, sub, p);
    });
}

int ControlTask::getAudioOutputParams(ControlMessage& m)
{
    return getRecord<MsgAudioOutParams_t>(m, PT_AUDIO_OUT_PARAMS, [this](uint32_t ch, uint32_t sub, MsgAudioOutParams_t& p) {
        return manager_.audioOutput().getOutputParams(ch, sub, p);
    });
}

int ControlTask::setAudioEncoderParams(ControlMessage& m)
{
    return setRecord<MsgAudioEncoderParams_t>(m, PT_AUDIO_ENCODER_PARAMS,
                                              [this](uint32_t ch, uint32_t sub, const MsgAudioEncoderParams_t& p) {
                                                  return manager_.audioInput().setEncoderParams(ch, sub, p, false);
                                              });
}

int ControlTask::getAudioEncoderParams(ControlMessage& m)
{
    return getRecord<MsgAudioEncoderParams_t>(m, PT_AUDIO_ENCODER_PARAMS,
                                              [this](uint32_t ch, uint32_t sub, MsgAudioEncoderParams_t& p) {
                                                  return manager_.audioInput().getEncoderParams(ch, sub, p);
                                              });
}

int ControlTask::setAudioEncoderEnable(ControlMessage& m)
{
    return setRecord<MsgEnableChannel_t>(m, PT_ENABLE_CHANNEL, [this](uint32_t ch, uint32_t sub, const MsgEnableChannel_t& p) {
        return manager_.audioInput().setEncoderEnable(ch, sub, p, false);
    });
}

int ControlTask::getAudioEncoderEnable(ControlMessage& m)
{
    return getRecord<MsgEnableChannel_t>(m, PT_ENABLE_CHANNEL, [this](uint32_t ch, uint32_t sub, MsgEnableChannel_t& p) {
        return manager_.audioInput().getEncoderEnable(ch, sub, p);
    });
}

int ControlTask::setAudioDecoderParams(ControlMessage& m)
{
    return setRecord<MsgAudioDecoderParams_t>(m, PT_AUDIO_DECODER_PARAMS,
                                              [this](uint32_t ch, uint32_t sub, const MsgAudioDecoderParams_t& p) {
                                                  return manager_.audioOutput().setDecoderParams(ch, sub, p, false);
                                              });
}

int ControlTask::getAudioDecoderParams(ControlMessage& m)
{
    return getRecord<MsgAudioDecoderParams_t>(m, PT_AUDIO_DECODER_PARAMS,
                                              [this](uint32_t ch, uint32_t sub, MsgAudioDecoderParams_t& p) {
                                                  return manager_.audioOutput().getDecoderParams(ch, sub, p);
                                              });
}

int ControlTask::getAudioDecoderCaps(ControlMessage& m)
{
    return getRecord<MsgAudioDecoderCaps_t>(m, PT_AUDIO_DECODER_CAPS, [this](uint32_t ch, uint32_t sub, MsgAudioDecoderCaps_t& p) {
        return manager_.audioOutput().getDecoderCaps(ch, sub, p);
    });
}

int ControlTask::setAudioDecoderEnable(ControlMessage& m)
{
    // The result comes straight from the audio output. Whatever it is, setRecord leaves a Null
    // reply, so the host reads the new state back with the matching get command.
    return setRecord<MsgEnableChannel_t>(m, PT_ENABLE_CHANNEL, [this](uint32_t ch, uint32_t sub, const MsgEnableChannel_t& p) {
        return manager_.audioOutput().setDecoderEnable(ch, sub, p);
    });
}

int ControlTask::getAudioDecoderEnable(ControlMessage& m)
{
    return getRecord<MsgEnableChannel_t>(m, PT_ENABLE_CHANNEL, [this](uint32_t ch, uint32_t sub, MsgEnableChannel_t& p) {
        return manager_.audioOutput().getDecoderEnable(ch, sub, p);
    });
}

}  // namespace kcap
