// The board's request server: the "Control" task kicks the on-board
// watchdog, blinks the heartbeat LED, takes one host request at a time from
// the control channel, runs its handler and sends the reply. It owns the
// media subsystem manager.
#pragma once

#include "devices.h"
#include "subsystem_manager.h"
#include "task.h"

#include "kcap/Channel.h"
#include "kcap/Message.h"
#include "kcap/Payloads.h"

#include <cstdint>
#include <map>
#include <memory>

namespace kcap {

#pragma pack(push, 1)
// The control task's message buffer: the largest control message.
struct ControlMessage {
    message::MessageHeader_t header;
    uint8_t payload[message::kMaxControlMessageSize - sizeof(message::MessageHeader_t)];
};
#pragma pack(pop)
static_assert(sizeof(ControlMessage) == 21044, "control message buffer");

class ControlTask : public task {
public:
    static constexpr int kReceiveTimeoutMs = 1000;
    static constexpr int kReplySendTimeoutMs = 100;
    static constexpr int kOnBoardWatchdogMs = 15000;
    // How often the loop compares, under AUTO, the standard the cameras show
    // with the one the running chain was made for.
    static constexpr int kStandardCheckMs = 1000;
    static constexpr uint32_t kNullSize = sizeof(message::MessageHeader_t) + 1;

    // onBoardWatchdogMs: the time-out armed by onStart (the board's is 15 s).
    explicit ControlTask(int onBoardWatchdogMs = kOnBoardWatchdogMs);
    ~ControlTask() override;

    // Runs the handler of the request in m (n bytes received) and stamps the
    // reply in place; returns the handler's result.
    int dispatch(ControlMessage& m, int n);
    int restart();
    // Under AUTO: a standard the cameras show that differs from the one in use,
    // seen at two checks in a row, restarts the subsystems for it (the streams
    // keep their parameters). True when it restarted.
    bool followCameras();
    void heartbeat();
    // System Initialize and DeInitialize: the host-controlled watchdog is disarmed
    // before the subsystems are reset; after it the monitor re-initialises before its
    // next iteration.
    void disarmHostWatchdog();
    void refreshMonitorSettings();

    mfw::SubSystemManager& manager() { return manager_; }
    Led& userLed() { return userLed_; }

    using Handler = int (ControlTask::*)(ControlMessage&);
    // The handler of a command, or null for a command this board does not serve.
    static Handler handlerFor(uint32_t command);

    // Handlers, one per command.
    int systemStart(ControlMessage& m);
    int systemStop(ControlMessage& m);
    int systemInitialize(ControlMessage& m);
    int systemDeInitialize(ControlMessage& m);
    int systemCommand(ControlMessage& m);
    int setDateTime(ControlMessage& m);
    int getDateTime(ControlMessage& m);
    int getSystemStatus(ControlMessage& m);
    int setWatchdog(ControlMessage& m);
    int getWatchdog(ControlMessage& m);
    int setLed(ControlMessage& m);
    int getLed(ControlMessage& m);
    int setEepromContents(ControlMessage& m);
    int getEepromContents(ControlMessage& m);
    int updateBootload(ControlMessage& m);
    int getBootloadUpdate(ControlMessage& m);
    int setBoardParams(ControlMessage& m);
    int getBoardParams(ControlMessage& m);
    int getBoardCaps(ControlMessage& m);
    int getVideoEncoderCaps(ControlMessage& m);
    int getVideoDecoderCaps(ControlMessage& m);
    int getVideoAnalyticsCaps(ControlMessage& m);
    int getAudioEncoderCaps(ControlMessage& m);
    int reportSystemStatus(ControlMessage& m);
    int getSystemDebug(ControlMessage& m);
    int setTw2868Reg(ControlMessage& m);
    int getTw2868Reg(ControlMessage& m);
    int setVideoInParams(ControlMessage& m);
    int getVideoInParams(ControlMessage& m);
    int setVideoEncoderParams(ControlMessage& m);
    int getVideoEncoderParams(ControlMessage& m);
    int setVideoEncoderEnable(ControlMessage& m);
    int getVideoEncoderEnable(ControlMessage& m);
    int setVideoAnalyticsParams(ControlMessage& m);
    int getVideoAnalyticsParams(ControlMessage& m);
    int setVideoOutputParams(ControlMessage& m);
    int getVideoOutputParams(ControlMessage& m);
    int getVideoOutputCaps(ControlMessage& m);
    int setVideoOutputLayout(ControlMessage& m);
    int getVideoOutputLayout(ControlMessage& m);
    int setVideoDecoderParams(ControlMessage& m);
    int getVideoDecoderParams(ControlMessage& m);
    int setVideoDecoderEnable(ControlMessage& m);
    int getVideoDecoderEnable(ControlMessage& m);
    int setAudioInParams(ControlMessage& m);
    int getAudioInParams(ControlMessage& m);
    int setAudioOutputParams(ControlMessage& m);
    int getAudioOutputParams(ControlMessage& m);
    int setAudioEncoderParams(ControlMessage& m);
    int getAudioEncoderParams(ControlMessage& m);
    int setAudioEncoderEnable(ControlMessage& m);
    int getAudioEncoderEnable(ControlMessage& m);
    int setAudioDecoderParams(ControlMessage& m);
    int getAudioDecoderParams(ControlMessage& m);
    int getAudioDecoderCaps(ControlMessage& m);
    int setAudioDecoderEnable(ControlMessage& m);
    int getAudioDecoderEnable(ControlMessage& m);

protected:
    int run() override;
    int onStart() override;
    int onStop() override;

private:
    template <typename P>
    static P& payload(ControlMessage& m)
    {
        static_assert(sizeof(P) <= sizeof(m.payload), "record fits the buffer");
        return *reinterpret_cast<P*>(m.payload);
    }
    static bool isNull(const ControlMessage& m);
    static bool isChannelZero(const ControlMessage& m);
    static bool hasForm(const ControlMessage& m, uint32_t type, uint32_t size);
    static void makeNull(ControlMessage& m);
    int manageEeprom(ControlMessage& m, bool write);

    ControlChannel& control_;
    mfw::SubSystemManager manager_;
    Led heartbeatLed_;
    bool heartbeatSet_ = false;  // the LED holds its state as last written
    Led userLed_;
    std::unique_ptr<ControlMessage> buffer_;
    int onBoardWatchdogMs_;
    int64_t nextStandardCheckNs_ = 0;
    int lastSeenStandard_ = 0;  // a new standard seen at the last check, else 0
};

}  // namespace kcap
