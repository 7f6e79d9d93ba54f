// Brings the board's media subsystems up and down as one unit, in passes and
// a fixed order, and holds the board parameters.
#pragma once

#include "display.h"
#include "audio_output.h"
#include "media_subsystems.h"

#include "kcap/Payloads.h"

#include <cstdint>
#include <vector>

namespace mfw {

class SubSystemManager {
public:
    SubSystemManager();
    // Destroys the subsystems; does not stop them.
    ~SubSystemManager();
    SubSystemManager(const SubSystemManager&) = delete;
    SubSystemManager& operator=(const SubSystemManager&) = delete;

    // Adds a subsystem to the passes, after those registered before.
    void registerSubsystem(SubSystem& s) { order_.push_back(&s); }
    size_t registered() const { return order_.size(); }

    int start();
    int stop();
    // Every subsystem back to its defaults; under AUTO, a standard the cameras
    // show that differs from the one in use sets restart pending (System
    // DeInitialize). The running chain keeps the standard it was made for.
    int setDefaults();
    // System Initialize: the defaults, and the restart when one is pending. A
    // chain made for another standard goes down before the defaults are set
    // (its picture sizes and frame rates follow the standard in use) and comes
    // up with them: the last failure of the defaults or of the start.
    int initialise();
    // Under AUTO while running: the standard the cameras show when it differs
    // from the one in use, else 0.
    int newStandard();
    int getBoardCaps(uint32_t channel, uint32_t subChannel, MsgBoardCaps_t& out);
    int getBoardParams(uint32_t channel, uint32_t subChannel, MsgBoardParams_t& out);
    int checkBoardParams(uint32_t channel, uint32_t subChannel, const MsgBoardParams_t& p);
    int setBoardParams(uint32_t channel, uint32_t subChannel, const MsgBoardParams_t& p);
    // 25 when the video standard used is PAL, else 30.
    static int frameRate();

    bool restartPending() const { return restartPending_ != 0; }
    bool running() const { return running_ != 0; }
    const MsgBoardParams_t& boardParams() const { return params_; }

    System& system() { return system_; }
    Capture& capture() { return capture_; }
    Display& display() { return display_; }
    VideoEncoder& videoEncoder() { return videoEncoder_; }
    VideoDecoder& videoDecoder() { return videoDecoder_; }
    AudioInput& audioInput() { return audioInput_; }
    AudioOutput& audioOutput() { return audioOutput_; }

private:
    int applyDefaults();

    uint8_t running_ = 0;
    uint8_t restartPending_ = 0;
    MsgBoardParams_t params_{};
    System system_;
    Capture capture_;
    Display display_;
    VideoEncoder videoEncoder_;
    VideoDecoder videoDecoder_;
    AudioInput audioInput_;
    AudioOutput audioOutput_;
    std::vector<SubSystem*> order_;
};

}  // namespace mfw
