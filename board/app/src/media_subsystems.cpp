/*
 * Carries out the board's system, video capture, video encoding and audio capture work by turning
 * host messages into media-framework calls through media(). A setter checks its input, writes it
 * into a stored copy and a framework configuration, and also sends it to the framework if the
 * subsystem is started; getters read the stored copy. The lifecycle runs init, start, postStartup,
 * stop, deinit, and the overridden steps call the SubSystem step before doing their own work.
 * Settings made while stopped are kept and reach the framework when the subsystem is initialised
 * or started. Results are 0 on success and a negative IPC code on failure.
 */
#include "media_subsystems.h"

#include "board_context.h"
#include "clock.h"
#include "message_text.h"
#include "stream_in_task.h"
#include "audio_input_task.h"

#include "boardsys/sys.h"
#include "kcap/IpcStatus.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace mfw {

namespace {
const kcap::BoardCapabilities& caps() { return kcap::BoardContext::instance().capabilities(); }
}  // namespace

// System ---------------------------------------------------------------------

namespace {
// Each negative framework result makes the step's result -14; every call is made.
void failed(int& result, int r)
{
    if (r < 0)
        result = kcap::IPC_COMMAND_FAILED;
}
}  // namespace

System::System() { setDefaults(); }
System::~System() = default;

int System::setDefaults()
{
    SubSystem::setDefaults();
    int r = 0;
    // The framework fills the whole structure first, so the assignments below must come after it
    // or they would be overwritten.
    failed(r, media().sysParamsInit(params_));
    params_.captureEnable = 1;
    params_.spareFlag1 = 1;
    params_.osdEnable = 0;
    params_.scdEnable = 1;
    params_.decodeEnable = 1;
    params_.spareFlag7 = 0;
    params_.avsyncEnable = 1;
    params_.spareWord5 = caps().board.videoInCount;
    params_.spareWord6 = 2;
    params_.spareWord7 = 3;
    params_.numSwMs = 3;
    params_.systemUseCase = kUseCase;
    params_.secondaryStreamEnable = 1;
    params_.mjpegEnable = 0;
    return r;
}

int System::init()
{
    if (int b = SubSystem::init(); b < 0)
        return b;
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds and nanoseconds are joined into milliseconds, the fraction rounded down: 12 s
    // and 345678901 ns give 12345. The clock is monotonic, so setDateTime does not move this time
    // base.
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    int r = 0;
    failed(r, media().sysSetWallTimeBase(ms));
    failed(r, media().sysInit(params_));
    return r;
}

int System::start()
{
    if (int b = SubSystem::start(); b < 0)
        return b;
    int r = 0;
    // Display, system and chain are brought up in this order, and stop() takes the chain down
    // before the system. A failure does not end the sequence; it only makes the final result
    // negative.
    failed(r, media().sysConfigureDisplay());
    failed(r, media().sysCreate());
    failed(r, media().chainCreate());
    return r;
}

int System::stop()
{
    if (int b = SubSystem::stop(); b < 0)
        return b;
    int r = 0;
    failed(r, media().chainDelete());
    failed(r, media().sysDelete());
    return r;
}

int System::deinit()
{
    if (int b = SubSystem::deinit(); b < 0)
        return b;
    int r = 0;
    failed(r, media().sysExit());
    return r;
}

// Sets the real-time clock, copies it to the hardware clock and then switches the process time
// zone. Both inputs are checked before the first change, so a refused message leaves clock and
// zone as they were.
int System::setDateTime(uint32_t channel, uint32_t subChannel, const MsgDateTime_t& in)
{
    if (channel != 0 || subChannel != 0)
        return kcap::IPC_INVALID_ARGUMENT;
    // The time zone must end within its first 255 bytes.
    if (::memchr(in.tz, 0, kMaxTimeZone + 1) == nullptr)
        return kcap::IPC_INVALID_ARGUMENT;
    // A time the clock cannot hold is refused before anything changes.
    if (in.time > kcap::message::kBoardClockLastMs)
        return kcap::IPC_INVALID_ARGUMENT;
    struct timespec ts {};
    // Milliseconds are split into seconds and nanoseconds: 1500 gives 1 s and 500000000 ns, which
    // keeps tv_nsec below one second as the clock call requires.
    ts.tv_sec = static_cast<time_t>(in.time / 1000);
    ts.tv_nsec = static_cast<long>((in.time % 1000) * 1000000);
    if (boardsys::clock_settime(CLOCK_REALTIME, &ts) != 0)
        return kcap::IPC_COMMAND_FAILED;
    (void)boardsys::system("hwclock -w");
    // setenv and tzset change process-wide state that getenv and the local-time functions read, so
    // the change is made under the mutex that getDateTime also takes.
    std::lock_guard<std::mutex> lock(kcap::timeZoneMutex());
    if (::setenv("TZ", in.tz, 1) != 0)
        return kcap::IPC_COMMAND_FAILED;
    ::tzset();
    return 0;
}

int System::getDateTime(uint32_t channel, uint32_t subChannel, MsgDateTime_t& out)
{
    if (channel != 0 || subChannel != 0)
        return kcap::IPC_INVALID_ARGUMENT;
    out.time = kcap::wallClockMs();
    // Clearing one byte more than the copy below can fill keeps the zone terminated at any length,
    // and leaves it empty when TZ is not set.
    std::memset(out.tz, 0, kMaxTimeZone + 1);
    std::lock_guard<std::mutex> lock(kcap::timeZoneMutex());
    // The pointer from getenv refers to the environment itself and may become invalid at the next
    // setenv, so the text is copied while the lock is held.
    if (const char* tz = std::getenv("TZ")) {
        size_t n = 0;
        // The name ends at the first white space, at the terminator or after kMaxTimeZone bytes,
        // whichever comes first; "UTC0 x" is returned as "UTC0".
        while (n < kMaxTimeZone && tz[n] && !std::isspace(static_cast<unsigned char>(tz[n])))
            ++n;
        std::memcpy(out.tz, tz, n);
    }
    return 0;
}

int System::getStatus(uint32_t channel, uint32_t subChannel, MsgSystemStatus_t& inOut)
{
    if (channel != 0 || subChannel != 0)
        return kcap::IPC_INVALID_ARGUMENT;
    // Only the time is written; the other fields go back as the caller passed them in.
    inOut.time = kcap::wallClockMs();
    return 0;
}

int System::reportStatus(uint32_t channel, uint32_t subChannel)
{
    if (channel != 0 || subChannel != 0)
        return kcap::IPC_INVALID_ARGUMENT;
    return media().sysPrintStatistics() < 0 ? kcap::IPC_COMMAND_FAILED : 0;
}

int System::getDebugInfo(uint32_t channel, uint32_t subChannel, MsgSystemDebug_t& out)
{
    // Cleared before the argument check, so a refused request also returns zeros and not old
    // memory.
    std::memset(&out, 0, sizeof out);
    if (channel != 0 || subChannel != 0)
        return kcap::IPC_INVALID_ARGUMENT;
    int r = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        MsgHeapInfo_t h{};
        // Read into a local and copied only on success: a heap that cannot be read stays zero in
        // the reply, the remaining heaps are still read, and the result is negative.
        if (media().heapStats(i, h) < 0) {
            r = kcap::IPC_COMMAND_FAILED;
            continue;
        }
        out.heap[i] = h;
    }
    return r;
}

// Capture --------------------------------------------------------------------

namespace {

constexpr uint32_t kTw2868Id = 1027;
constexpr uint32_t kPageSelect = 0x40;

// Board standard 1 (PAL, see seenStandard) becomes 1 and 2 (NTSC) becomes 0. Every other value,
// including the 4 that configureDecoders treats as automatic, becomes 2.
uint32_t standardCode(int standard) { return standard == 1 ? 1 : standard == 2 ? 0 : 2; }

// Limited to four because deviceStandard and the descriptor array in configureDecoders are filled
// for at most four chips.
uint32_t decoderChips() { return std::min<uint32_t>(caps().videoDecoderChips, 4); }

}  // namespace

Capture::Capture() : config_(std::make_unique<CaptureConfig>()) { setDefaults(); }
Capture::~Capture() = default;

// Fields not set here stay zero, so the default picture has no privacy masks and no on-screen
// text. The values pass checkVideoInParams, which setDefaults relies on.
MsgVideoInParams_t Capture::defaultVideoIn()
{
    MsgVideoInParams_t p{};
    p.hue = 51;
    p.saturation = 51;
    p.brightness = 44;
    p.contrast = 42;
    p.sharpness = 6;
    p.gain = 50;
    p.agc = 1;
    return p;
}

// An input is valid below both the board's input count and the size of the per-channel arrays.
// Capture has no sub-streams, so only sub-channel 0 is accepted.
int Capture::checkChannel(uint32_t channel, uint32_t subChannel) const
{
    return channel < std::min(caps().board.videoInCount, kMaxChannels) && subChannel == 0 ? kcap::IPC_SUCCESS
                                                                                             : kcap::IPC_INVALID_ARGUMENT;
}

// For register access the message's channel is the index of a decoder chip, not of a video input.
// Registers are 8 bits wide and lie on page 0 or 1.
int Capture::checkRegister(uint32_t chip, uint32_t subChannel, const MsgTw2868Register_t& r) const
{
    if (chip >= decoderChips() || subChannel != 0 || r.reg >= 256 || r.page > 1)
        return kcap::IPC_INVALID_ARGUMENT;
    return 0;
}

int Capture::setDefaults()
{
    SubSystem::setDefaults();
    *config_ = CaptureConfig{};
    // The counts are set straight after the reset because the loop below runs over numChannels.
    config_->numChannels = std::min(caps().board.videoInCount, kMaxChannels);
    config_->numDevices = decoderChips();
    const uint32_t code = standardCode(kcap::BoardContext::instance().getVideoStandard());
    for (uint32_t k = 0; k < 4; ++k)
        config_->deviceStandard[k] = code;
    int r = 0;
    const MsgVideoInParams_t v = defaultVideoIn();
    // An all-zero setting turns motion detection off in each block and tamper detection off. The
    // forced call below still lists all blocks as changed, since the block table was just reset.
    const MsgAnalyticsParams_t a{};
    for (uint32_t ch = 0; ch < config_->numChannels; ++ch) {
        // A failing channel does not stop the others; the last failure is what the caller gets.
        if (int x = setVideoInParams(ch, 0, v); x < 0)
            r = x;
        if (int x = setAnalyticsParams(ch, 0, a, true); x < 0)
            r = x;
    }
    return r;
}

int Capture::checkVideoInParams(uint32_t channel, uint32_t subChannel, const MsgVideoInParams_t& p) const
{
    if (int r = checkChannel(channel, subChannel))
        return r;
    // All six controls are percentages from 0 to 100; setVideoInParams scales them to the hardware
    // ranges and counts on this limit.
    for (uint32_t v : {p.hue, p.saturation, p.brightness, p.contrast, p.sharpness, p.gain})
        if (v > 100)
            return kcap::IPC_INVALID_ARGUMENT;
    // The items are a fixed array: more than it holds is refused whatever the capability says.
    if (p.osd.numberOsd > caps().board.inOsdPerChan || p.osd.numberOsd > 4)
        return kcap::IPC_INVALID_ARGUMENT;
    for (uint32_t i = 0; i < p.osd.numberOsd; ++i)
        if (p.osd.items[i].fontSize < 4 || p.osd.items[i].fontSize > 100)
            return kcap::IPC_INVALID_ARGUMENT;
    return 0;
}

int Capture::setVideoInParams(uint32_t channel, uint32_t subChannel, const MsgVideoInParams_t& p)
{
    // Checked before config_ is touched, so a refused message changes nothing.
    if (int r = checkVideoInParams(channel, subChannel, p))
        return r;
    ChannelDynamic& d = config_->channel[channel];
    // The order here is that of the framework's picture array and differs from the order of the
    // message fields, so entries must not be sorted.
    const uint32_t controls[5] = {p.contrast, p.saturation, p.brightness, p.hue, p.sharpness};
    for (int i = 0; i < 5; ++i)
        d.picture[i] = controls[i] * 255 / 100;
    d.maskChannel = channel;
    d.maskEnableConfig = 0;
    d.maskCount = 0;
    for (int i = 0; i < 4; ++i) {
        const MsgRect_t& m = p.masks[i];
        MaskWindow& w = d.masks[i];
        if (m.width != 0 && m.height != 0) {
            // Only masks with an area are counted. Each keeps its own slot, so with masks 0 and 2
            // in use the count is 2 and slot 1 is merely disabled.
            ++d.maskCount;
            // The window is moved right by 8 and its vertical values are halved: x 100, y 80,
            // width 64, height 48 becomes 108, 40, 64, 24.
            w = MaskWindow{m.x + 8, m.y / 2, m.width, m.height / 2, 0x80008000u, 1};
        } else {
            w.enable = 0;
        }
    }
    // While stopped the values only wait in config_, which init() passes to the framework as a
    // whole.
    if (started()) {
        if (media().capSetChnParam(channel, d, kChnPictureControls) < 0)
            return kcap::IPC_COMMAND_FAILED;
        if (media().capSetChnParam(channel, d, kChnMasks) < 0)
            return kcap::IPC_COMMAND_FAILED;
        // Each decoder device serves eight inputs, so channel 10 is input 2 of device 1. Gain is
        // scaled from 0..100 to 0..511; 50 gives 255.
        GainAccess g{channel % 8, p.gain * 511 / 100, p.agc};
        if (media().capDeviceControl(channel / 8, kDevGain, &g) < 0)
            return kcap::IPC_COMMAND_FAILED;
    }
    // Reached only when every call above succeeded, so getVideoInParams goes on reporting the
    // previous values after a failure.
    videoIn_[channel] = p;
    return 0;
}

int Capture::getVideoInParams(uint32_t channel, uint32_t subChannel, MsgVideoInParams_t& out)
{
    if (int r = checkChannel(channel, subChannel))
        return r;
    out = videoIn_[channel];
    return 0;
}

// Turns the motion grid and tamper level into the framework's block table and builds a list of the
// blocks that differ. With force the list holds every block, which is needed when the framework's
// state may not match the table.
int Capture::setAnalyticsParams(uint32_t channel, uint32_t subChannel, const MsgAnalyticsParams_t& p, bool force)
{
    if (int r = checkChannel(channel, subChannel))
        return r;
    // A mask value of 0 switches a block off and 1 to 9 switch it on with level 0 to 8, so
    // anything above 9 has no level.
    for (uint8_t v : p.motionMask)
        if (v > 9)
            return kcap::IPC_INVALID_ARGUMENT;
    if (p.tamperSensitivity > 9)
        return kcap::IPC_INVALID_ARGUMENT;
    ChannelDynamic& d = config_->channel[channel];
    const uint32_t oldMode = d.analyticsMode;
    // The value 2 is present in every mode and 1 is added for tamper detection, so the mode is 2
    // or 3.
    d.analyticsMode = 2 | (p.tamperSensitivity != 0 ? 1u : 0u);
    d.sensitivity = p.tamperSensitivity != 0 ? p.tamperSensitivity - 1 : 0;
    d.changeChannel = channel;
    d.changeCount = 0;
    for (uint32_t b = 0; b < kAnalyticsBlocks; ++b) {
        // Blocks are numbered row by row, while the message stores the grid column by column.
        // Block kMotionGridColumns + 2 is row 1, column 2, and is read from motionMask[1 + 2 *
        // kMotionGridRows].
        const uint32_t r = b / kMotionGridColumns, c = b % kMotionGridColumns;
        const uint8_t v = p.motionMask[r + kMotionGridRows * c];
        const uint8_t enable = v > 0 ? 1 : 0;
        const uint8_t level = v > 0 ? static_cast<uint8_t>(v - 1) : 0;
        BlockEntry& e = d.blocks[b];
        if (e.enable != enable || e.level != level || force) {
            e.enable = enable;
            e.level = level;
            // Each block is added at most once, so the list never holds more than kAnalyticsBlocks
            // entries.
            d.changes[d.changeCount++] = BlockChange{b, level, enable};
        }
    }
    d.numBlocks = kAnalyticsBlocks;
    d.frmIgnoreLmtForTamperDetect = 0;
    d.frmEdgeThreshold = 0;
    int result = 0;
    if (started()) {
        // Only what changed is sent, and a failure of one call does not hold back the others. A
        // mode change also resends the sensitivity, even if that value is the same.
        const bool modeChanged = oldMode != d.analyticsMode;
        if (modeChanged && media().capSetChnParam(channel, d, kChnAnalyticsConfig) < 0)
            result = kcap::IPC_COMMAND_FAILED;
        if ((analytics_[channel].tamperSensitivity != p.tamperSensitivity || modeChanged) &&
            media().capSetChnParam(channel, d, kChnAnalyticsSensitivity) < 0)
            result = kcap::IPC_COMMAND_FAILED;
        if (d.changeCount != 0 && media().capSetChnParam(channel, d, kChnAnalyticsBlocks) < 0)
            result = kcap::IPC_COMMAND_FAILED;
    }
    // Stored last because the sensitivity test above compares with the previous value. It is
    // stored whatever the framework calls returned.
    analytics_[channel] = p;
    return result;
}

int Capture::getAnalyticsParams(uint32_t channel, uint32_t subChannel, MsgAnalyticsParams_t& out)
{
    if (int r = checkChannel(channel, subChannel))
        return r;
    out = analytics_[channel];
    return 0;
}

int Capture::getAnalyticsCaps(uint32_t channel, uint32_t subChannel, MsgAnalyticsCaps_t& out)
{
    if (int r = checkChannel(channel, subChannel))
        return r;
    out = caps().analytics;
    return 0;
}

// Reading takes two device calls: the first writes the page number to the page-select register,
// the second reads the register on that page. The order matters, since the same register number
// exists on both pages.
int Capture::readDecoderReg(uint32_t channel, uint32_t subChannel, MsgTw2868Register_t& inOut)
{
    if (int r = checkRegister(channel, subChannel, inOut))
        return r;
    RegisterAccess page{1, {static_cast<uint8_t>(kPageSelect), 0}, {static_cast<uint8_t>(inOut.page), 0}};
    if (media().capDeviceControl(channel, kDevRegWrite, &page) < 0)
        return kcap::IPC_COMMAND_FAILED;
    RegisterAccess reg{1, {static_cast<uint8_t>(inOut.reg), 0}, {0, 0}};
    if (media().capDeviceControl(channel, kDevRegRead, &reg) < 0)
        return kcap::IPC_COMMAND_FAILED;
    inOut.val = reg.value[0];
    return 0;
}

int Capture::writeDecoderReg(uint32_t channel, uint32_t subChannel, const MsgTw2868Register_t& in)
{
    if (int r = checkRegister(channel, subChannel, in))
        return r;
    // Page select and data go out as two entries of one request, with the page first so that the
    // value lands on the chosen page. Only the low 8 bits of the value are written.
    RegisterAccess w{2,
                     {static_cast<uint8_t>(kPageSelect), static_cast<uint8_t>(in.reg)},
                     {static_cast<uint8_t>(in.page), static_cast<uint8_t>(in.val & 0xFF)}};
    return media().capDeviceControl(channel, kDevRegWrite, &w) < 0 ? kcap::IPC_COMMAND_FAILED : 0;
}

int Capture::init()
{
    if (int b = SubSystem::init(); b < 0)
        return b;
    // Read again here so that a standard changed since setDefaults() takes effect.
    const uint32_t code = standardCode(kcap::BoardContext::instance().getVideoStandard());
    for (uint32_t k = 0; k < 4; ++k)
        config_->deviceStandard[k] = code;
    int r = 0;
    for (uint32_t ch = 0; ch < config_->numChannels; ++ch) {
        // Running the stored settings through the setters again rebuilds config_ before capInit
        // takes it. Every channel is tried, but any failure ends init before the framework is
        // touched by capInit.
        if (int x = setVideoInParams(ch, 0, videoIn_[ch]); x < 0)
            r = x;
        if (int x = setAnalyticsParams(ch, 0, analytics_[ch], true); x < 0)
            r = x;
    }
    if (r < 0)
        return r;
    if (media().capInit(*config_) < 0)
        return kcap::IPC_COMMAND_FAILED;
    return configureDecoders();
}

// Configures the decoder chips and looks for the signal standard. With a fixed standard one pass
// is enough; with automatic (4) the first pass uses code 2, and a second pass sets the standard
// that was found to be in use.
int Capture::configureDecoders()
{
    const uint32_t n = config_->numDevices;
    DecoderDesc descs[4]{};
    // Chip k is described with number 2 * k, so four chips get 0, 2, 4 and 6. Element 4 of the
    // mode array is the standard, which the second pass replaces.
    for (uint32_t k = 0; k < n; ++k)
        descs[k] = DecoderDesc{2 * k, kTw2868Id, 8, {0, 6, 0x203, 2, config_->deviceStandard[k], 1, 0}};
    if (media().capConfigVideoDecoder(descs, n) < 0)
        return kcap::IPC_COMMAND_FAILED;
    // The result is not needed here: the outcome is read back through getVideoStandardUsed(), and
    // without a signal the context keeps what it had.
    detectStandard();
    if (kcap::BoardContext::instance().getVideoStandard() == 4) {
        const uint32_t code = standardCode(kcap::BoardContext::instance().getVideoStandardUsed());
        for (uint32_t k = 0; k < n; ++k) {
            descs[k].videoMode[4] = code;
            descs[k].videoMode[5] = 0;
        }
        if (media().capConfigVideoDecoder(descs, n) < 0)
            return kcap::IPC_COMMAND_FAILED;
    }
    return 0;
}

int Capture::start()
{
    if (int b = SubSystem::start(); b < 0)
        return b;
    return media().capStart() < 0 ? kcap::IPC_COMMAND_FAILED : 0;
}

int Capture::stop()
{
    if (int b = SubSystem::stop(); b < 0)
        return b;
    return media().capStop() < 0 ? kcap::IPC_COMMAND_FAILED : 0;
}

int Capture::deinit()
{
    if (int b = SubSystem::deinit(); b < 0)
        return b;
    // The decoders are deleted before the capture driver exits, and capExit is called even if
    // deleting failed.
    const int r = media().capDeleteVideoDecoder() < 0 ? kcap::IPC_COMMAND_FAILED : 0;
    media().capExit();
    return r;
}

int Capture::detectStandard()
{
    const int s = seenStandard();
    // Zero means no usable signal was seen. It is not recorded, so losing all cameras does not
    // erase a standard detected earlier.
    if (s != 0)
        kcap::BoardContext::instance().setDetectedStandard(s);
    return s;
}

// Decides the standard by counting inputs with a signal: a height of 288 counts for PAL and 240
// for NTSC. Other heights count for neither, and 0 is returned if nothing was counted or the
// status cannot be read.
int Capture::seenStandard()
{
    SourceStatus st{};
    if (media().capDeviceGetVideoStatus(st) < 0)
        return 0;
    uint32_t pal = 0, ntsc = 0;
    const uint32_t n = std::min(caps().board.videoInCount, kMaxChannels);
    for (uint32_t i = 0; i < n; ++i) {
        const SourceStatusEntry& e = st.chStatus[i];
        if (!e.isVideoDetect)
            continue;
        if (e.frameHeight == 288)
            ++pal;
        else if (e.frameHeight == 240)
            ++ntsc;
    }
    if (pal == 0 && ntsc == 0)
        return 0;
    // PAL needs a strict majority: three PAL and two NTSC inputs give 1, while two of each give 2.
    return ntsc < pal ? 1 : 2;
}

// VideoEncoder ---------------------------------------------------------------

namespace {

struct Qp {
    uint32_t a, b, c;
};
// Indexed by quality, with 11 entries so that 0 to 10 are all valid. The three numbers are copied
// to EncChannel::qp in this order.
constexpr Qp kMjpegQp[11] = {{1, 91, 45},  {1, 5, 3},    {5, 10, 8},   {10, 20, 15}, {20, 30, 25}, {30, 40, 35},
                             {40, 50, 45}, {50, 60, 55}, {60, 70, 65}, {70, 80, 75}, {80, 91, 85}};
// Entries 1 to 10 are chosen by quality. Entry 0 is used for rate control 2 whatever the quality
// is.
constexpr Qp kH264Qp[11] = {{12, 50, 35}, {28, 50, 28}, {27, 50, 27}, {26, 50, 26}, {25, 50, 25}, {24, 50, 24},
                            {23, 50, 23}, {22, 50, 22}, {21, 50, 21}, {20, 50, 20}, {19, 50, 19}};

// Clearing the lowest set bit leaves zero only if there was just one: 8 & 7 is 0, but 12 & 11 is
// 8. Zero itself is refused.
bool oneBit(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint32_t boardFrameRate() { return kcap::BoardContext::instance().getVideoStandardUsed() == 1 ? 25 : 30; }

// Raw shares type 0 with H.264; applyChannel tells the two apart by the codec and does not enable
// the encoder for raw.
uint32_t codecType(uint32_t codec) { return codec == VCODEC_H264 || codec == VCODEC_RAW ? 0 : codec == VCODEC_MJPEG ? 2 : 4; }

uint32_t encoderCount() { return std::min(caps().board.videoEncoderCount, kMaxChannels); }
uint32_t subChannels() { return std::min<uint32_t>(caps().board.subChannelCount, 2); }

}  // namespace

VideoEncoder::VideoEncoder() : config_(std::make_unique<EncoderConfig>())
{
    auto& c = kcap::BoardContext::instance();
    // The task must exist before setDefaults(), because applyChannel passes each stream's settings
    // on to it.
    streamIn_ = std::make_unique<kcap::StreamInTask>(c.videoStream(), c.notifier());
    setDefaults();
}

VideoEncoder::~VideoEncoder() { streamIn_->stop(); }

// Maps a capability bit to the profile number used in the H.264 standard, such as 66 for Baseline
// and 77 for Main. Zero and unlisted bits give 100, the High profile.
uint32_t VideoEncoder::profileNumber(uint32_t bit)
{
    switch (bit) {
    case 1: return 66;
    case 2: return 77;
    case 4: return 88;
    case 16: return 110;
    case 32: return 122;
    default: return 100;
    }
}

void VideoEncoder::pictureSize(uint32_t resolution, int standard, uint32_t& width, uint32_t& height)
{
    // Unknown standards and resolutions leave 0 x 0. Otherwise resolution 4 gives 704 x 576 for
    // PAL and 704 x 480 for NTSC.
    width = height = 0;
    if (standard != 1 && standard != 2)
        return;
    const bool pal = standard == 1;
    switch (resolution) {
    case 2: width = 704, height = pal ? 288 : 240; break;
    case 4: width = 704, height = pal ? 576 : 480; break;
    case 8: width = 352, height = pal ? 288 : 240; break;
    case 16: width = 176, height = pal ? 144 : 120; break;
    default: break;
    }
}

int VideoEncoder::checkStream(uint32_t channel, uint32_t subChannel) const
{
    return channel < encoderCount() && subChannel < subChannels() ? 0 : kcap::IPC_INVALID_ARGUMENT;
}

int VideoEncoder::checkParams(const MsgVideoEncoderParams_t& p) const
{
    const MsgVideoEncoderCaps_t& c = caps().videoEncoder;
    if (p.bitrate < 30000 || p.bitrate > 4000000 || p.frameRate < 1 || p.frameRate > 30 || p.gopSize < 1 ||
        p.gopSize > 300 || p.quality < 1 || p.quality > 10)
        return kcap::IPC_INVALID_ARGUMENT;
    if (p.rateControl != 1 && p.rateControl != 2)
        return kcap::IPC_INVALID_ARGUMENT;
    // Exactly one resolution bit is allowed: 6 is refused even on a board that supports both 2 and
    // 4.
    if (!oneBit(p.resolution) || (p.resolution & c.resolutions) == 0)
        return kcap::IPC_INVALID_ARGUMENT;
    if (!oneBit(p.codec) || (p.codec & c.codecs) == 0)
        return kcap::IPC_INVALID_ARGUMENT;
    // A profile of 0 is allowed and ends up as High through profileNumber.
    if (p.h264Profile != 0 && (!oneBit(p.h264Profile) || (p.h264Profile & c.profiles) == 0))
        return kcap::IPC_INVALID_ARGUMENT;
    if (p.mode >= 6)
        return kcap::IPC_INVALID_ARGUMENT;
    return 0;
}

int VideoEncoder::setDefaults()
{
    SubSystem::setDefaults();
    const uint32_t n = encoderCount();
    *config_ = EncoderConfig{};
    config_->numMain = n;
    config_->numSub = n;
    config_->extraCount = 0;
    const uint32_t f = boardFrameRate();
    int last = 0;
    // Streams share one flat index: main streams first, then sub-streams. With 16 encoders the
    // main stream of channel 3 is 3 and its sub-stream is 19.
    for (uint32_t i = 0; i < n * subChannels(); ++i) {
        const bool main = i < n;
        MsgVideoEncoderParams_t p{};
        p.codec = main ? VCODEC_H264 : VCODEC_MJPEG;
        p.frameRate = main ? f : 5;
        p.resolution = main ? 4 : 8;
        p.rateControl = 1;
        p.quality = main ? 8 : 6;
        p.gopSize = main ? f : 5;
        p.bitrate = 3000000;
        if (int r = applyChannel(i, 0, p, true); r < 0)
            last = r;
    }
    MsgVideoEncoderParams_t x{};
    x.codec = VCODEC_MJPEG;
    // Nine tenths of the board rate, rounded down: 27 at 30 frames and 22 at 25.
    x.frameRate = f * 9 / 10;
    x.resolution = 4;
    x.rateControl = 1;
    x.quality = 8;
    x.gopSize = x.frameRate;
    x.bitrate = 3000000;
    // The extra stream sits behind the main and sub-streams, at index 32 with 16 encoders. It is
    // the only stream the defaults enable.
    const int extra = applyChannel(2 * n, 1, x, true);
    const int settings = streamIn_->settingsChanged();
    if (settings < 0)
        return settings;
    if (extra < 0)
        return extra;
    return last;
}

int VideoEncoder::applyAll()
{
    const uint32_t limit = caps().videoEncoder.framerate;
    const uint32_t last = encoderCount() * subChannels();
    // The bound is inclusive to reach the extra stream: with 16 encoders and two sub-channels,
    // last is 32 and 33 streams are applied.
    for (uint32_t i = 0; i <= last && i < kMaxStreams; ++i) {
        if (params_[i].frameRate > limit)
            params_[i].frameRate = limit;
        // Here p and params_[i] are the same object, so applyChannel finds no difference between
        // old and new. Force is what makes it send everything.
        if (int r = applyChannel(i, enable_[i], params_[i], true); r < 0)
            return r;
    }
    return 0;
}

// Takes one stream through three stages: fill its entry in config_, update the running framework
// if started, then store the settings and pass them to the stream task. The setters, the defaults
// and applyAll all come through here.
int VideoEncoder::applyChannel(uint32_t index, uint32_t enable, const MsgVideoEncoderParams_t& p, bool force)
{
    if (index >= kMaxStreams)
        return kcap::IPC_INVALID_ARGUMENT;
    // At least 1, because the index is divided by it below.
    const uint32_t n = std::max<uint32_t>(encoderCount(), 1);
    EncChannel& ch = config_->channel[index];
    config_->profile[index] = profileNumber(p.h264Profile);
    const uint32_t type = codecType(p.codec);
    ch.codecType = type;
    ch.inputFrameRate = boardFrameRate();
    ch.targetFrameRate = p.frameRate;
    ch.gop = p.gopSize;
    ch.bitrate = p.bitrate;
    ch.cbr = p.rateControl == 2 ? 1 : 0;
    ch.encWord4 = 3;
    ch.encWord5 = -1;
    // Keeps the index inside the 11-entry tables even for settings that did not pass checkParams.
    const uint32_t q = std::min<uint32_t>(p.quality, 10);
    const Qp qp = type == 2 ? kMjpegQp[q] : p.rateControl == 2 ? kH264Qp[0] : kH264Qp[q];
    ch.qp[0] = qp.a;
    ch.qp[1] = qp.b;
    ch.qp[2] = qp.c;

    int result = 0;
    if (started()) {
        const bool raw = p.codec == VCODEC_RAW;
        // A request that fails part way turns off again what it turned on: its reply says
        // failure, so none of its frames may go on reaching the host.
        const bool wasRaw = enable_[index] != 0 && params_[index].codec == VCODEC_RAW;
        const bool wasCoding = enable_[index] != 0 && params_[index].codec != VCODEC_RAW;
        bool coding = false;
        // Undoes only what this call began; a stream that was already raw or already coding is not
        // switched off. It returns before anything is stored, so params_ and enable_ keep the
        // previous settings.
        const auto failed = [&] {
            if (enable != 0 && raw && !wasRaw)
                media().chainSelectRawStream(index, false);
            if (coding && !wasCoding)
                media().encDisableChn(index);
            return kcap::IPC_COMMAND_FAILED;
        };
        // Also called with false, so that a stream leaving raw mode has its raw path closed before
        // the encoder is enabled.
        media().chainSelectRawStream(index, enable != 0 && raw);
        if (media().chainSetFrameRate(index, p.frameRate) < 0)
            return failed();
        if (enable != 0 && !raw) {
            const MsgVideoEncoderParams_t& old = params_[index];
            // A running stream with an unchanged codec is adjusted in place: a new bitrate alone
            // costs one encoder parameter call. A disabled stream, a new codec or force goes
            // through the full enable sequence.
            const bool recreate = !(enable_[index] != 0 && old.codec == p.codec && !force);
            if (recreate) {
                // Set before the first call, so that failed() also disables a channel whose
                // enabling stopped half way.
                coding = true;
                if (media().encCmd500F(index) < 0)
                    return failed();
                media().encCmd5007(index);
                if (media().encEnableChn(ch, type, config_->profile[index], index) < 0)
                    return failed();
            }
            // After a full enable every parameter is sent, since the comparisons only describe
            // what the previous channel had.
            const bool rc = old.rateControl != p.rateControl;
            if ((recreate || old.frameRate != p.frameRate) && media().encSetDynamicParam(index, ch, kEncFrameRate) < 0)
                return failed();
            if ((recreate || old.gopSize != p.gopSize) && media().encSetDynamicParam(index, ch, kEncGop) < 0)
                return failed();
            if ((recreate || rc) && media().encSetDynamicParam(index, ch, kEncRateControl) < 0)
                return failed();
            if ((recreate || old.bitrate != p.bitrate) && media().encSetDynamicParam(index, ch, kEncBitrate) < 0)
                return failed();
            // The QP values are picked from both quality and rate control, so a change of either
            // sends them again.
            if (recreate || rc || old.quality != p.quality) {
                if (media().encSetDynamicParam(index, ch, kEncQp1) < 0 ||
                    media().encSetDynamicParam(index, ch, kEncQp2) < 0)
                    return failed();
            }
        } else if (media().encDisableChn(index) < 0) {
            // Unlike failed(), this only records the error: the scaler step and the storing below
            // still take place.
            result = kcap::IPC_COMMAND_FAILED;
        }
        // 0 is a main stream, 1 a sub-stream and 2 the extra stream, for which no scaler is set
        // here. With 16 encoders and inputs, index 19 is stream 1 on input 3.
        const uint32_t stream = index / n;
        if (stream <= 1 && (params_[index].resolution != p.resolution || force)) {
            ChannelDynamic d{};
            d.streamSelector = stream + 1;
            pictureSize(p.resolution, kcap::BoardContext::instance().getVideoStandardUsed(), d.width, d.height);
            // At least 1, so the remainder below is defined on a board without video inputs.
            const uint32_t inputs = std::max<uint32_t>(std::min(caps().board.videoInCount, kMaxChannels), 1);
            if (media().capSetChnParam(index % inputs, d, kChnScaler) < 0)
                return failed();
        }
    }
    // Stored only now because the comparisons above need the old settings.
    params_[index] = p;
    enable_[index] = enable;
    // Both calls are made before either result is looked at, so the task gets the enable state
    // even if it refuses the parameters.
    const int rp = streamIn_->setChannelParams(index, p);
    const int re = streamIn_->setChannelEnable(index, &enable);
    if (re < 0)
        return re;
    if (rp < 0)
        return rp;
    return result;
}

int VideoEncoder::setParams(uint32_t channel, uint32_t subChannel, const MsgVideoEncoderParams_t& p, bool force)
{
    if (int r = checkStream(channel, subChannel))
        return r;
    if (int r = checkParams(p))
        return r;
    const uint32_t index = channel + subChannel * encoderCount();
    return applyChannel(index, enable_[index], p, force);
}

int VideoEncoder::getParams(uint32_t channel, uint32_t subChannel, MsgVideoEncoderParams_t& out)
{
    if (int r = checkStream(channel, subChannel))
        return r;
    out = params_[channel + subChannel * encoderCount()];
    return 0;
}

int VideoEncoder::setEnable(uint32_t channel, uint32_t subChannel, const MsgEnableChannel_t& e, bool force)
{
    if (int r = checkStream(channel, subChannel))
        return r;
    const uint32_t index = channel + subChannel * encoderCount();
    // The stored settings are applied again with the new enable state; config_ is rebuilt from
    // them on the way.
    const MsgVideoEncoderParams_t p = params_[index];
    return applyChannel(index, e.enable, p, force);
}

int VideoEncoder::getEnable(uint32_t channel, uint32_t subChannel, MsgEnableChannel_t& out)
{
    if (int r = checkStream(channel, subChannel))
        return r;
    out.enable = enable_[channel + subChannel * encoderCount()];
    return 0;
}

int VideoEncoder::getCaps(uint32_t channel, uint32_t subChannel, MsgVideoEncoderCaps_t& out)
{
    if (int r = checkStream(channel, subChannel))
        return r;
    out = caps().videoEncoder;
    return 0;
}

int VideoEncoder::init()
{
    if (int b = SubSystem::init(); b < 0)
        return b;
    // Must come before encInit, which receives the config_ that applyAll fills in.
    if (int r = applyAll(); r < 0)
        return r;
    return media().encInit(*config_) < 0 ? kcap::IPC_COMMAND_FAILED : 0;
}

int VideoEncoder::start()
{
    if (int b = SubSystem::start(); b < 0)
        return b;
    return media().encStart() < 0 ? kcap::IPC_COMMAND_FAILED : 0;
}

int VideoEncoder::postStartup()
{
    SubSystem::postStartup();
    // The settings are applied once more because applyChannel reaches the framework only while
    // started; init() could only fill config_. The stream task starts afterwards, even if a stream
    // failed.
    const int r = applyAll();
    streamIn_->start();
    return r;
}

int VideoEncoder::stop()
{
    if (int b = SubSystem::stop(); b < 0)
        return b;
    // The task that takes the encoded streams is stopped before the encoder. Its error is reported
    // only if encStop succeeds.
    const int t = streamIn_->stop();
    if (media().encStop() < 0)
        return kcap::IPC_COMMAND_FAILED;
    return t < 0 ? t : 0;
}

int VideoEncoder::deinit()
{
    if (int b = SubSystem::deinit(); b < 0)
        return b;
    media().encExit();
    return 0;
}

// AudioInput -----------------------------------------------------------------

namespace {
// This is the only buffer size setEncoderParams accepts.
constexpr uint32_t kAudioBufferSamples = 1024;
constexpr uint32_t kAudioCodecG711u = 1;
constexpr uint32_t kAudioCodecG711a = 2;
constexpr uint32_t kAudioCodecG726 = 4;
constexpr uint32_t kAudioCodecPcm = 8;

uint32_t audioInputs() { return std::min<uint32_t>(caps().board.audioInCount, kMaxChannels); }

// Codec type of a channel's capture entry.
uint32_t captureCodecType(uint32_t codec)
{
    switch (codec) {
    case kAudioCodecG711u:
        return 0;
    case kAudioCodecG711a:
        return 2;
    case kAudioCodecPcm:
        return 3;
    default:
        return 4;
    }
}

// The flags 8 and 16 stand for kilohertz; anything else gives 0.
uint32_t sampleRateHz(uint32_t flag) { return flag == 8 ? 8000 : flag == 16 ? 16000 : 0; }
}  // namespace

AudioInput::AudioInput()
    : audioIn_(std::make_unique<kcap::AudioInputTask>(kcap::BoardContext::instance().audioStream(),
                                                      kcap::BoardContext::instance().notifier()))
{
    // Fills capture_ before setDefaults() changes parts of it. The buffer counts and sizes that
    // allocateBuffers() uses are not set anywhere else in this class.
    media().audioCaptureParamsInit(capture_);
    setDefaults();
}

AudioInput::~AudioInput()
{
    // The task is stopped before the buffers are released, so it is not running while they go
    // away.
    audioIn_->stop();
    freeBuffers();
}

int AudioInput::checkChannel(uint32_t channel, uint32_t subChannel) const
{
    if (channel >= audioInputs() || subChannel != 0)
        return kcap::IPC_INVALID_ARGUMENT;
    return 0;
}

int AudioInput::setDefaults()
{
    SubSystem::setDefaults();
    int r = 0;
    for (uint32_t c = 0; c < audioInputs(); ++c) {
        MsgAudioInParams_t v{50};
        const int x = setInParams(c, 0, v);
        if (x < 0)
            r = x;
    }
    MsgBoardParams_t b{};
    b.audioSamplerate = 8;
    // The rate is set before the encoder loop, because setEncoderParams copies capture_.sampleRate
    // into the channel entry.
    setBoardParams(0, 0, b, false);
    const uint32_t encoders = std::min<uint32_t>(caps().board.audioEncoderCount, kMaxChannels);
    for (uint32_t c = 0; c < encoders; ++c) {
        const MsgEnableChannel_t off{0};
        int x = setEncoderEnable(c, 0, off, false);
        if (x < 0)
            r = x;
        const MsgAudioEncoderParams_t p{kAudioCodecG711u, kAudioBufferSamples, 32};
        x = setEncoderParams(c, 0, p, false);
        if (x < 0)
            r = x;
    }
    const int settings = audioIn_->settingsChanged();
    return settings < 0 ? settings : r;
}

int AudioInput::setInParams(uint32_t channel, uint32_t subChannel, const MsgAudioInParams_t& p)
{
    if (checkChannel(channel, subChannel) < 0 || p.volume > 100)
        return kcap::IPC_INVALID_ARGUMENT;
    int r = 0;
    // An unchanged volume costs no framework call. Percent is scaled to 0..255 and rounded down,
    // so 50 becomes 127.
    if (p.volume != volume_[channel]) {
        capture_.volume = p.volume * 255 / 100;
        if (media().audioSetVolume(channel, p.volume * 255 / 100) < 0)
            r = kcap::IPC_COMMAND_FAILED;
    }
    volume_[channel] = p.volume;
    return r;
}

int AudioInput::getInParams(uint32_t channel, uint32_t subChannel, MsgAudioInParams_t& out)
{
    if (checkChannel(channel, subChannel) < 0)
        return kcap::IPC_INVALID_ARGUMENT;
    out.volume = volume_[channel];
    return 0;
}

int AudioInput::setEncoderParams(uint32_t channel, uint32_t subChannel, const MsgAudioEncoderParams_t& p, bool force)
{
    const auto& c = caps().audioEncoder;
    if (checkChannel(channel, subChannel) < 0 || !kcap::isSingleSupportedFlag(p.codec, c.codecs) ||
        p.bufferSize != kAudioBufferSamples)
        return kcap::IPC_INVALID_ARGUMENT;
    // The bitrate is checked for G.726 only; with the other codecs any value is accepted.
    if (p.codec == kAudioCodecG726 && !kcap::isSingleSupportedFlag(p.bitrate, c.bitRates))
        return kcap::IPC_INVALID_ARGUMENT;
    if (p.codec == encoder_[channel].codec && !force) {
        encoder_[channel] = p;
        return 0;
    }
    AudioCaptureChannel& e = capture_.channel[channel];
    e.codecType = captureCodecType(p.codec);
    e.bitRate = p.bitrate;
    e.sampleRate = capture_.sampleRate;
    // PCM is delivered as captured, so the encoding step is turned off for it.
    e.encodeEnable = p.codec == kAudioCodecPcm ? 0 : 1;
    encoder_[channel] = p;
    // The framework receives the capture entries in init(), so a running capture has to go through
    // a full restart to pick up a new codec.
    return started() ? restart() : 0;
}

int AudioInput::getEncoderParams(uint32_t channel, uint32_t subChannel, MsgAudioEncoderParams_t& out)
{
    if (checkChannel(channel, subChannel) < 0)
        return kcap::IPC_INVALID_ARGUMENT;
    out = encoder_[channel];
    return 0;
}

int AudioInput::getEncoderCaps(uint32_t channel, uint32_t subChannel, MsgAudioEncoderCaps_t& out)
{
    if (checkChannel(channel, subChannel) < 0)
        return kcap::IPC_INVALID_ARGUMENT;
    out = caps().audioEncoder;
    return 0;
}

int AudioInput::setEncoderEnable(uint32_t channel, uint32_t subChannel, const MsgEnableChannel_t& e, bool force)
{
    if (checkChannel(channel, subChannel) < 0)
        return kcap::IPC_INVALID_ARGUMENT;
    int r = 0;
    // While stopped only the flag is stored; start() later sends the state of every channel with
    // force.
    if (started() && (e.enable != enable_[channel] || force)) {
        // Marked before capture resumes: every buffer captured from here on is of this run.
        if (e.enable != 0 && enable_[channel] == 0)
            audioIn_->channelEnabled(channel);
        const int x = e.enable == 0 ? media().audioDisableCapChannel(channel) : media().audioEnableCapChannel(channel);
        if (x < 0)
            r = kcap::IPC_COMMAND_FAILED;
    }
    enable_[channel] = e.enable;
    return r;
}

int AudioInput::getEncoderEnable(uint32_t channel, uint32_t subChannel, MsgEnableChannel_t& out)
{
    if (checkChannel(channel, subChannel) < 0)
        return kcap::IPC_INVALID_ARGUMENT;
    out.enable = enable_[channel];
    return 0;
}

int AudioInput::setBoardParams(uint32_t, uint32_t, const MsgBoardParams_t& p, bool force)
{
    if (!kcap::isSingleSupportedFlag(p.audioSamplerate, caps().audioEncoder.samplingRates))
        return kcap::IPC_INVALID_ARGUMENT;
    const bool changed = p.audioSamplerate != boardParams_.audioSamplerate;
    int r = 0;
    if (changed || force) {
        capture_.sampleRate = sampleRateHz(p.audioSamplerate);
        // Each capture entry carries its own copy of the rate, and all are kept equal to the
        // common one.
        for (AudioCaptureChannel& e : capture_.channel)
            e.sampleRate = capture_.sampleRate;
        if (media().audioSetSampleRate(capture_.sampleRate) < 0)
            r = kcap::IPC_COMMAND_FAILED;
    }
    // Stored before the possible restart below, because start() sends boardParams_ again.
    boardParams_ = p;
    // Capture reads its rate when it starts: a new rate while running needs a
    // new start, or the host would decode at a rate the board does not capture at.
    if (changed && !force && started() && r == 0)
        r = restart();
    return r;
}

// Runs the whole lifecycle so that capture is set up again from capture_. Each step runs only if
// the one before succeeded, so a failure leaves the subsystem at that point. postStartup() is
// needed because stop() also ended the task.
int AudioInput::restart()
{
    int r = stop();
    if (r >= 0)
        r = deinit();
    if (r >= 0)
        r = init();
    if (r >= 0)
        r = start();
    if (r >= 0)
        r = postStartup();
    return r < 0 ? r : 0;
}

int AudioInput::allocateBuffers()
{
    for (uint32_t c = 0; c < audioInputs(); ++c) {
        AudioCaptureChannel& e = capture_.channel[c];
        // Buffers that already exist are kept, so a repeated call does not leak them. If an
        // allocation fails, the earlier ones stay in capture_ until freeBuffers() releases them.
        if (e.captureBuf == nullptr) {
            e.captureBuf = media().audioAllocSRBuf(capture_.bufferCount * e.captureSamples);
            if (e.captureBuf == nullptr)
                return kcap::IPC_NULL_POINTER;
        }
        if (e.encOutBuf == nullptr) {
            e.encOutBuf = media().audioAllocSRBuf(e.encOutBufSize);
            if (e.encOutBuf == nullptr)
                return kcap::IPC_NULL_POINTER;
        }
    }
    return 0;
}

// The sizes are worked out again from capture_, so bufferCount, captureSamples and encOutBufSize
// must not change between allocation and release. Clearing the pointers makes a second call
// harmless, as when the destructor follows deinit().
void AudioInput::freeBuffers()
{
    for (AudioCaptureChannel& e : capture_.channel) {
        if (e.captureBuf != nullptr)
            media().audioFreeSRBuf(e.captureBuf, capture_.bufferCount * e.captureSamples);
        if (e.encOutBuf != nullptr)
            media().audioFreeSRBuf(e.encOutBuf, e.encOutBufSize);
        e.captureBuf = nullptr;
        e.encOutBuf = nullptr;
    }
}

int AudioInput::init()
{
    const int b = SubSystem::init();
    if (b < 0)
        return b;
    if (media().audioSystemProcInit() < 0)
        return kcap::IPC_COMMAND_FAILED;
    const int r = allocateBuffers();
    if (r < 0)
        return r;
    // Passed on only after the allocation, because capture_ carries the buffer pointers.
    media().audioSetCaptureParams(capture_);
    return 0;
}

int AudioInput::start()
{
    const int b = SubSystem::start();
    if (b < 0)
        return b;
    // The result is kept until the end, so that rate and channel states are sent even if this
    // fails; its failure then takes precedence.
    const int a = media().audioStart();
    // Force resends the unchanged rate and also keeps setBoardParams from calling restart(), which
    // would lead back here.
    setBoardParams(0, 0, boardParams_, true);
    int r = 0;
    for (uint32_t c = 0; c < audioInputs(); ++c) {
        const MsgEnableChannel_t e{enable_[c]};
        // Force sends states that have not changed, disabled channels included. As the state
        // equals the stored one, no channel is marked as newly enabled. The first error is kept.
        const int x = setEncoderEnable(c, 0, e, true);
        if (x < 0 && r == 0)
            r = x;
    }
    return a < 0 ? kcap::IPC_COMMAND_FAILED : r;
}

int AudioInput::postStartup()
{
    SubSystem::postStartup();
    return audioIn_->start();
}

int AudioInput::stop()
{
    const int b = SubSystem::stop();
    if (b < 0)
        return b;
    const int t = audioIn_->stop();
    if (media().audioStop() < 0)
        return kcap::IPC_COMMAND_FAILED;
    // A task that was not running is no failure here; otherwise restart() would end at its first
    // step.
    return t < 0 && t != kcap::IPC_TASK_STOPPED ? t : 0;
}

int AudioInput::deinit()
{
    const int b = SubSystem::deinit();
    if (b < 0)
        return b;
    int r = 0;
    if (media().audioDeInit() < 0)
        r = kcap::IPC_COMMAND_FAILED;
    if (media().audioSystemProcDeInit() < 0)
        r = kcap::IPC_COMMAND_FAILED;
    // Released after audioDeInit, when capture is done with the buffers, and also when one of the
    // calls above failed.
    freeBuffers();
    return r;
}

}  // namespace mfw
