/*
 * Runs the subsystems through their life cycle in passes over order_, and keeps the board
 * parameters in step with the board context. A pass goes on after a failure, so each subsystem
 * gets its call and the last error is returned. A changed video standard does not touch a running
 * chain at once: setBoardParams() or setDefaults() sets restartPending_, and initialise() later
 * carries out the restart.
 */
#include "subsystem_manager.h"

#include "board_context.h"
#include "message_text.h"

#include "kcap/IpcStatus.h"

#include <algorithm>

namespace mfw {

namespace {
// Each negative result replaces the pass result: the last failure wins.
void keep(int& result, int r)
{
    if (r < 0)
        result = r;
}
}  // namespace

SubSystemManager::SubSystemManager()
{
    auto& c = kcap::BoardContext::instance();
    params_.videoStandard = static_cast<uint32_t>(c.getVideoStandard());
    params_.audioSamplerate = 8;
    params_.videoStandardUsed = static_cast<uint32_t>(c.getVideoStandardUsed());
    params_.temperatureLimit = 90;
    params_.hostLogLevel = static_cast<uint32_t>(c.hostLogLevel());
    // The order of registration is the order of the start passes, and stop() runs it backwards.
    registerSubsystem(system_);
    registerSubsystem(capture_);
    registerSubsystem(display_);
    registerSubsystem(videoEncoder_);
    registerSubsystem(videoDecoder_);
    registerSubsystem(audioInput_);
    registerSubsystem(audioOutput_);
}

SubSystemManager::~SubSystemManager() = default;

int SubSystemManager::start()
{
    if (running_)
        return kcap::IPC_TASK_RUNNING;
    int r = 0;
    // Each pass finishes for all subsystems before the next begins, so no start() runs until every
    // init() has been tried.
    for (SubSystem* s : order_)
        keep(r, s->init());
    for (SubSystem* s : order_)
        keep(r, s->start());
    for (SubSystem* s : order_)
        keep(r, s->postStartup());
    restartPending_ = 0;
    // Set even after failures, so that stop() can still take down whatever came up.
    running_ = 1;
    return r;
}

int SubSystemManager::stop()
{
    if (!running_)
        return kcap::IPC_TASK_STOPPED;
    int r = 0;
    for (auto it = order_.rbegin(); it != order_.rend(); ++it)
        keep(r, (*it)->stop());
    for (auto it = order_.rbegin(); it != order_.rend(); ++it)
        keep(r, (*it)->deinit());
    restartPending_ = 0;
    running_ = 0;
    return r;
}

int SubSystemManager::newStandard()
{
    // A videoStandard of 4 is the AUTO setting; with a fixed standard the cameras' signal is not
    // consulted.
    if (!running_ || params_.videoStandard != 4)
        return 0;
    const int seen = capture_.seenStandard();
    return seen != 0 && seen != kcap::BoardContext::instance().getVideoStandardUsed() ? seen : 0;
}

int SubSystemManager::applyDefaults()
{
    int r = 0;
    for (SubSystem* s : order_)
        keep(r, s->setDefaults());
    return r;
}

int SubSystemManager::setDefaults()
{
    if (newStandard() != 0)
        restartPending_ = 1;
    return applyDefaults();
}

int SubSystemManager::initialise()
{
    // Must be read before stop(), since newStandard() returns 0 once the chain is down.
    const int seen = newStandard();
    if (seen != 0)
        restartPending_ = 1;
    if (!restartPending_)
        return applyDefaults();
    stop();  // as a restart, its result is not the request's
    // The detected standard is stored between stop and defaults, because the defaults and the new
    // start follow the standard in use. A restart pending only from setBoardParams() has seen == 0
    // and leaves it alone.
    if (seen != 0)
        kcap::BoardContext::instance().setDetectedStandard(seen);
    int r = applyDefaults();
    keep(r, start());
    return r;
}

int SubSystemManager::getBoardCaps(uint32_t channel, uint32_t subChannel, MsgBoardCaps_t& out)
{
    if (channel != 0 || subChannel != 0)
        return kcap::IPC_INVALID_ARGUMENT;
    out = kcap::BoardContext::instance().capabilities().board;
    return 0;
}

int SubSystemManager::getBoardParams(uint32_t channel, uint32_t subChannel, MsgBoardParams_t& out)
{
    if (channel != 0 || subChannel != 0)
        return kcap::IPC_INVALID_ARGUMENT;
    // Refreshed on each request, as initialise() can change the standard in use without touching
    // params_.
    params_.videoStandardUsed = static_cast<uint32_t>(kcap::BoardContext::instance().getVideoStandardUsed());
    out = params_;
    return 0;
}

int SubSystemManager::checkBoardParams(uint32_t channel, uint32_t subChannel, const MsgBoardParams_t& p)
{
    const auto& caps = kcap::BoardContext::instance().capabilities();
    if (channel != 0 || subChannel != 0)
        return kcap::IPC_INVALID_ARGUMENT;
    if (!kcap::isSingleSupportedFlag(p.videoStandard, caps.board.supportedInputStandards))
        return kcap::IPC_INVALID_ARGUMENT;
    if (!kcap::isSingleSupportedFlag(p.audioSamplerate, caps.audioEncoder.samplingRates))
        return kcap::IPC_INVALID_ARGUMENT;
    if (p.temperatureLimit < 0 || p.temperatureLimit > 90)
        return kcap::IPC_INVALID_ARGUMENT;
    if (p.hostLogLevel > 5)
        return kcap::IPC_INVALID_ARGUMENT;
    return 0;
}

int SubSystemManager::setBoardParams(uint32_t channel, uint32_t subChannel, const MsgBoardParams_t& p)
{
    int r = checkBoardParams(channel, subChannel, p);
    if (r < 0)
        return r;
    // The audio input may still refuse, so it is asked before anything is stored here; a refusal
    // leaves params_ and the context as they were.
    r = audioInput_.setBoardParams(channel, subChannel, p, false);
    if (r < 0)
        return r;
    // The comparison needs the old params_, so it precedes the assignment. A stopped chain needs
    // no restart, hence the copy of running_ instead of a plain 1.
    if (p.videoStandard != params_.videoStandard)
        restartPending_ = running_;
    auto& c = kcap::BoardContext::instance();
    c.setVideoStandard(static_cast<int>(p.videoStandard));
    params_ = p;
    // Overwrites the caller's value: the standard in use is the context's to decide.
    params_.videoStandardUsed = static_cast<uint32_t>(c.getVideoStandardUsed());
    c.setHostLogLevel(static_cast<int>(p.hostLogLevel));
    return r;
}

int SubSystemManager::frameRate() { return kcap::BoardContext::instance().getVideoStandardUsed() == 1 ? 25 : 30; }

}  // namespace mfw
