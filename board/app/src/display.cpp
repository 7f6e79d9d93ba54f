/*
 * Keeps a window layout, text items and parameters for each video output and turns them into
 * mosaic records for the display driver and drawn text on outputs 0 and 1. Set requests are
 * checked, then pass through applyLayout, which fills the configuration, updates the hardware if
 * the subsystem is started, and stores the new state. What is set before the start reaches the
 * hardware in postStartup, which opens the renderers, applies each stored layout by force and then
 * starts the task that redraws the text periodically. drawMutex_ makes drawing and storing one
 * step; mutex_ guards the stored state and is taken second where both are needed.
 */
#include "display.h"

#include "board_context.h"
#include "clock.h"
#include "message_text.h"

#include "boardsys/sys.h"
#include "kcap/IpcStatus.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace mfw {

namespace {

const kcap::BoardCapabilities& caps() { return kcap::BoardContext::instance().capabilities(); }

bool palInUse() { return kcap::BoardContext::instance().getVideoStandardUsed() == 1; }

// A standard other than 1, an undetermined one included, counts as 30 frames.
uint32_t boardFrameRate() { return palInUse() ? 25 : 30; }

// The driver's numbering differs from the board's: 1 stays 1, 2 becomes 0, and anything else
// becomes 2.
uint32_t standardCode()
{
    const int s = kcap::BoardContext::instance().getVideoStandardUsed();
    return s == 1 ? 1 : s == 2 ? 0 : 2;
}

// Capped at kOutputs, so a loop up to this count stays inside the per-output layouts even if the
// board reports more.
uint32_t outputCount() { return std::min<uint32_t>(caps().board.videoOutCount, Display::kOutputs); }

uint32_t maxWindows() { return std::min<uint32_t>(caps().videoOut.word8, kcap::message::kMaxLayoutWindows); }

// The search is bounded by the field, so a text filling all 128 bytes without a zero is found out
// without reading past it.
bool terminated(const char (&text)[128]) { return std::memchr(text, 0, sizeof text) != nullptr; }

bool itemValid(const MsgOsdItem_t& item) { return item.fontSize >= 4 && item.fontSize <= 100 && terminated(item.text); }

// Codes 1 to 9 form a grid of three columns and three rows: 1 gives h 0, v 0; 5 gives h 1, v 1; 9
// gives h 2, v 2. Code 0, or one above 9, is treated like 1.
void alignmentOf(uint32_t code, int& h, int& v)
{
    h = code == 2 || code == 5 || code == 8 ? 1 : code == 3 || code == 6 || code == 9 ? 2 : 0;
    v = code >= 4 && code <= 6 ? 1 : code >= 7 && code <= 9 ? 2 : 0;
}

// Leaves the window's text out on purpose of the comparison: a change of text needs a redraw by
// updateOsd, not a new mosaic.
bool sameWindow(const MsgWindow_t& a, const MsgWindow_t& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.channel == b.channel &&
           a.source == b.source;
}

// One display-module word of a physical register, through "/dev/mem".
int updateRegister(uint64_t address, uint32_t bit, bool set)
{
    int fd = boardsys::open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0)
        return kcap::IPC_COMMAND_FAILED;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // mmap takes only page-aligned offsets, so the page holding the register is mapped and the
    // rest becomes an offset into it. With 4096-byte pages, address 0x12345678 maps 0x12345000 and
    // uses offset 0x678.
    const uint64_t start = address & ~(page - 1);
    void* p = boardsys::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(start));
    if (p == MAP_FAILED) {
        boardsys::close(fd);
        return kcap::IPC_COMMAND_FAILED;
    }
    auto* reg = reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(p) + (address - start));
    // The word is read first so that its other bits are written back as they were.
    const uint32_t v = *reg;
    *reg = set ? v | bit : v & ~bit;
    boardsys::munmap(p, page);
    boardsys::close(fd);
    return 0;
}

}  // namespace

// applyLayout binds a reference to an entry, so before C++17 the table needs this definition
// outside the class.
constexpr Display::Output Display::kOutputTable[Display::kOutputs];

// Lets the task's thread run the display's passes. The destructor stops it while the object is
// still a whole Task; in the base destructor run() would no longer be this override.
class Display::Task : public kcap::task {
public:
    explicit Task(Display& d) : task("Display"), display_(d) {}
    ~Task() override { stop(); }

protected:
    int run() override { return display_.runOnce(); }

private:
    Display& display_;
};

// The braced tags are filled in two stages: setDefaults puts in the static ones once, and
// drawInfoScreen the dynamic ones at each drawing.
const char* Display::infoTemplate()
{
    return "MODEL\t\t{MODEL}\n"
           "SERIAL\t\t{SERIAL}\n"
           "FIRMWARE\t{FIRMWARE}\n"
           "BOOTLOAD\t{BIOS}\n"
           "HARDWARE\t{REV}\n"
           "\n"
           "TIME\t\t\t{TIME} (GMT{TZOFF})\n"
           "DATE\t\t\t{DATE}\n"
           "TEMP\t\t\t{TEMP} C\n"
           "FAN \t\t\t{FANRPM} RPM\n";
}

Display::Display(int64_t redrawMs)
    : config_(std::make_unique<DisplayConfig>()),
      layouts_(std::make_unique<MsgVideoOutLayout_t[]>(kOutputs)),
      redrawMs_(redrawMs),
      redrawDeadline_(kcap::monotonicNs()),
      task_(std::make_unique<Task>(*this))
{
    // The tags must exist before setDefaults, which applies the static ones to the info text.
    kcap::createTags(tags_);
    setDefaults();
}

// The task uses the layouts and renderers, so it has to end before the members are destroyed.
Display::~Display() { task_->stop(); }

// The format is a single flag, not a running number. Format 1 takes its height from the standard
// in use at the time of the call; an unlisted one, such as 2, gives 0 x 0.
void Display::pictureSize(uint32_t format, uint32_t& width, uint32_t& height)
{
    switch (format) {
    case 1:
        width = 720;
        height = palInUse() ? 576 : 480;
        break;
    case 4:
    case 8:
    case 16:
    case 32:
        width = 1920;
        height = 1080;
        break;
    case 64:
    case 128:
        width = 1280;
        height = 720;
        break;
    default:
        width = height = 0;
        break;
    }
}

// Maps a host address to an output index. For the extra stream, channel 0 means output 2, while
// channels 1 and 2 mean the outputs of the same number; on sub-channel 0 the channel is the output
// itself, if the board has it. Callers may use output only when the result is 0.
int Display::outputOf(uint32_t channel, uint32_t subChannel, uint32_t& output) const
{
    if (subChannel == kExtraStreamSubChannel)
        output = channel == 0 ? 2 : channel;
    else if (subChannel == 0 && channel < caps().board.videoOutCount)
        output = channel;
    else
        return kcap::IPC_INVALID_ARGUMENT;
    // No output beyond the three: a get has nothing to copy either.
    return output < kOutputs ? 0 : kcap::IPC_INVALID_ARGUMENT;
}

// Checks the whole layout without changing anything, so a refused request leaves the output as it
// was.
int Display::checkLayout(uint32_t channel, uint32_t subChannel, const MsgVideoOutLayout_t& l) const
{
    uint32_t output;
    if (int r = outputOf(channel, subChannel, output))
        return r;
    const uint32_t perChannel = caps().board.outOsdPerChan;
    if (l.numWindows > maxWindows())
        return kcap::IPC_INVALID_ARGUMENT;
    // The board's own limit may be lower than 4, so both are tested.
    if (l.globalOsd.numberOsd > perChannel || l.globalOsd.numberOsd > 4)
        return kcap::IPC_INVALID_ARGUMENT;
    for (uint32_t j = 0; j < l.globalOsd.numberOsd; ++j)
        if (!itemValid(l.globalOsd.items[j]))
            return kcap::IPC_INVALID_ARGUMENT;
    for (uint32_t i = 0; i < l.numWindows; ++i) {
        const MsgWindow_t& w = l.windows[i];
        // A window with source 0 is not shown, so its remaining fields may hold anything.
        if (w.source == 0)
            continue;
        if (w.osd.numberOsd > perChannel || w.osd.numberOsd > 4)
            return kcap::IPC_INVALID_ARGUMENT;
        if (w.width < 72 || w.width > 1920 || w.height < 48 || w.height > 1080 || w.x > 1920 || w.y > 1080)
            return kcap::IPC_INVALID_ARGUMENT;
        if (w.source > 3)
            return kcap::IPC_INVALID_ARGUMENT;
        // Inputs and decoders share one number range in applyLayout, decoders following the
        // inputs; an input number that is too high would select a decoder there.
        if (w.source == 1 && w.channel >= caps().board.videoInCount)
            return kcap::IPC_INVALID_ARGUMENT;
        if (w.source == 2 && w.channel >= caps().board.videoDecoderCount)
            return kcap::IPC_INVALID_ARGUMENT;
        for (uint32_t k = 0; k < w.osd.numberOsd; ++k)
            if (!itemValid(w.osd.items[k]) || w.osd.items[k].alignment > 9)
                return kcap::IPC_INVALID_ARGUMENT;
    }
    return 0;
}

int Display::setLayout(uint32_t channel, uint32_t subChannel, const MsgVideoOutLayout_t& l, bool force)
{
    uint32_t output;
    if (int r = outputOf(channel, subChannel, output))
        return r;
    if (int r = checkLayout(channel, subChannel, l))
        return r;
    // A copy is needed: applyLayout clears the stored parameters before filling them from p, so a
    // reference to the stored entry would read back zeros.
    const MsgVideoOutParams_t p = params_[output];
    return applyLayout(output, p, l, force);
}

int Display::getLayout(uint32_t channel, uint32_t subChannel, MsgVideoOutLayout_t& out)
{
    uint32_t output;
    if (int r = outputOf(channel, subChannel, output))
        return r;
    std::lock_guard<std::mutex> lock(mutex_);
    out = layouts_[output];
    return 0;
}

int Display::checkOutputParams(uint32_t channel, uint32_t subChannel, const MsgVideoOutParams_t& p) const
{
    uint32_t output;
    if (int r = outputOf(channel, subChannel, output))
        return r;
    if (!kcap::isSingleSupportedFlag(p.vstd, caps().videoOut.formats))
        return kcap::IPC_INVALID_ARGUMENT;
    // The size bounds the output's text; no output is larger than 1920 x 1080.
    if (p.width > kMaxOutputWidth || p.height > kMaxOutputHeight)
        return kcap::IPC_INVALID_ARGUMENT;
    return 0;
}

int Display::setOutputParams(uint32_t channel, uint32_t subChannel, const MsgVideoOutParams_t& p, bool force)
{
    if (int r = checkOutputParams(channel, subChannel, p))
        return r;
    uint32_t output;
    // The result can be ignored, as checkOutputParams has just accepted the same channel and
    // sub-channel.
    outputOf(channel, subChannel, output);
    auto l = std::make_unique<MsgVideoOutLayout_t>();
    {
        // Held for the copy only, because applyLayout locks the same mutex and a std::mutex must
        // not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(mutex_);
        *l = layouts_[output];
    }
    return applyLayout(output, p, *l, force);
}

int Display::getOutputParams(uint32_t channel, uint32_t subChannel, MsgVideoOutParams_t& out)
{
    uint32_t output;
    if (int r = outputOf(channel, subChannel, output))
        return r;
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared first, so fields not copied below go out as zeros and not as leftovers of the
    // caller's buffer.
    out = MsgVideoOutParams_t{};
    out.vstd = params_[output].vstd;
    out.width = params_[output].width;
    out.height = params_[output].height;
    out.colorbars = params_[output].colorbars;
    return 0;
}

// The capabilities are the same for each output; the address is only checked.
int Display::getOutputCaps(uint32_t channel, uint32_t subChannel, MsgVideoOutCaps_t& out)
{
    uint32_t output;
    if (int r = outputOf(channel, subChannel, output))
        return r;
    out = caps().videoOut;
    return 0;
}

// Output 0 is switched by a register bit and output 1 by register writes through the device
// control; any other output has no switch and reports success.
int Display::setColourBars(uint32_t output, bool on)
{
    if (output == 0)
        return updateRegister(kColourBarRegister, kColourBarBit, on);
    if (output == 1) {
        RegisterAccess r{2, {0x40, 0x42}, {0, static_cast<uint8_t>(on ? 0x98 : 0x90)}};
        return media().capDeviceControl(0, kDevRegWrite, &r) < 0 ? kcap::IPC_COMMAND_FAILED : 0;
    }
    return 0;
}

// Builds the mosaic record, brings running hardware up to date and stores the layout and
// parameters. The arguments must have been checked before and must not refer to the stored
// parameters. With force, the text, the mosaic and the colour bars are set even if nothing
// differs. The new state is stored even when a hardware step fails.
int Display::applyLayout(uint32_t output, const MsgVideoOutParams_t& p, const MsgVideoOutLayout_t& l, bool force)
{
    const Output& o = kOutputTable[output];
    // A reference to the live entry: it holds the former layout until the assignment near the end,
    // so all comparisons have to come before that.
    const MsgVideoOutLayout_t& stored = layouts_[output];
    bool changed = force || l.numWindows != stored.numWindows;
    DisplayConfig& c = *config_;
    MosaicRecord& m = c.mosaicParams[o.slot];
    c.deviceResolution[o.slot] = c.deviceParams[o.device].resolution;
    m.numberOfWindows = 0;
    m.userSetDefaultLayout = 1;
    m.outputFPS = boardFrameRate();
    c.deviceParams[o.device].enable = 1;
    const uint32_t inputs = caps().board.videoInCount;
    const uint32_t windows = std::min<uint32_t>(l.numWindows, kMaxLayoutWindows);
    for (uint32_t i = 0; i < windows; ++i) {
        const MsgWindow_t& w = l.windows[i];
        // Entry 0 is reserved, so windows are packed from entry 1. The rectangle is written before
        // the source is known; if the source is neither 1 nor 2 the count stays, and the next
        // window overwrites it or it lies beyond the count. With 16 inputs, sources 1, 0, 2 on
        // channels 3, 0, 1 give chnMap[1] = 3 and chnMap[2] = 17.
        m.winList[m.numberOfWindows + 1] = MosaicWindow{w.x, w.y, w.width, w.height};
        if (!sameWindow(w, stored.windows[i]))
            changed = true;
        if (w.source == 1) {
            m.chnMap[m.numberOfWindows + 1] = w.channel;
            ++m.numberOfWindows;
        } else if (w.source == 2) {
            m.chnMap[m.numberOfWindows + 1] = w.channel + inputs;
            ++m.numberOfWindows;
        }
    }
    m.winList[0] = MosaicWindow{0, 0, 720, palInUse() ? 576u : 480u};
    // Entry 0 gets the first number after all inputs and decoders, 24 with 16 inputs and 8
    // decoders, or 255 for output 2 and for a layout without windows.
    m.chnMap[0] = output == 2 || l.numWindows == 0 ? 255 : inputs + caps().board.videoDecoderCount;
    // Counts entry 0 as well: two packed windows make three.
    ++m.numberOfWindows;

    int result = 0;
    // The text drawn and the layout stored as one step: a redraw of the task
    // in between would draw the layout this one replaces.
    std::lock_guard<std::mutex> drawing(drawMutex_);
    // Before the start only the configuration and the stored state change; postStartup applies
    // them to the hardware later.
    if (started()) {
        // Has to run before the layout is stored, since updateOsd compares the new text with the
        // stored one.
        if (int r = updateOsd(output, l, force || changed); r < 0)
            result = r;
        if (changed && media().disSetMosaic(o.device, m) < 0)
            result = kcap::IPC_COMMAND_FAILED;
        if ((p.colorbars != 0) != (params_[output].colorbars != 0) || force) {
            if (output < 2)
                result = setColourBars(output, p.colorbars != 0);
        }
    }
    // Locked only now because updateOsd takes this mutex itself.
    std::lock_guard<std::mutex> lock(mutex_);
    layouts_[output] = l;
    params_[output] = MsgVideoOutParams_t{};
    params_[output].vstd = p.vstd;
    params_[output].width = p.width;
    params_[output].height = p.height;
    params_[output].colorbars = p.colorbars;
    return result;
}

// The tags are replaced in a copy, so the stored item keeps them for the next redraw. The length
// is bounded by the field in case no zero ends the text.
int Display::drawItem(kcap::OsdRenderer& r, const MsgOsdItem_t& item, int x, int y, const kcap::ClipRect& clip)
{
    std::string text(item.text, strnlen(item.text, sizeof item.text));
    tags_.applyAll(text);
    int h, v;
    alignmentOf(item.alignment, h, v);
    return r.drawText(text, x, y, item.fontSize, item.color, clip, h, v);
}

// Redraws an output's text if it differs from the stored layout or force is set. Callers hold
// drawMutex_. Only outputs 0 and 1 have a renderer; for others there is nothing to do.
int Display::updateOsd(uint32_t output, const MsgVideoOutLayout_t& l, bool force)
{
    if (output >= outputCount() || output >= 2)
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const MsgVideoOutLayout_t& stored = layouts_[output];
    const uint32_t windows = std::min<uint32_t>(l.numWindows, kMaxLayoutWindows);
    // Raw bytes are compared, so a difference in a disabled item or behind a text's end also
    // causes a redraw: at worst one too many.
    bool redraw = force || l.numWindows != stored.numWindows ||
                  std::memcmp(&l.globalOsd, &stored.globalOsd, sizeof l.globalOsd) != 0;
    for (uint32_t i = 0; !redraw && i < windows; ++i)
        redraw = std::memcmp(&l.windows[i].osd, &stored.windows[i].osd, sizeof(MsgOsd_t)) != 0;
    if (!redraw)
        return 0;
    kcap::OsdRenderer& r = renderers_[output];
    if (int e = r.clear(); e < 0)
        return e;
    // An output with neither windows nor global text shows the board's data instead.
    if (l.numWindows == 0 && l.globalOsd.numberOsd == 0)
        return drawInfoScreen(output);
    const MsgVideoOutParams_t& p = params_[output];
    const kcap::ClipRect screen{0, 0, static_cast<int>(p.width), static_cast<int>(p.height)};
    for (uint32_t j = 0; j < std::min<uint32_t>(l.globalOsd.numberOsd, 4); ++j) {
        const MsgOsdItem_t& item = l.globalOsd.items[j];
        if (!item.enable)
            continue;
        if (int e = drawItem(r, item, static_cast<int>(item.x), static_cast<int>(item.y), screen); e < 0)
            return e;
    }
    for (uint32_t i = 0; i < windows; ++i) {
        const MsgWindow_t& w = l.windows[i];
        if (w.source == 0)
            continue;
        const int wx = static_cast<int>(w.x), wy = static_cast<int>(w.y);
        // Window items are placed relative to their window and cut off at its edges. For a 720 x
        // 480 window at 100, 50, an item at 10, 20 is drawn at 110, 70 and clipped to 100..820 by
        // 50..530.
        const kcap::ClipRect box{wx, wy, wx + static_cast<int>(w.width), wy + static_cast<int>(w.height)};
        for (uint32_t k = 0; k < std::min<uint32_t>(w.osd.numberOsd, 4); ++k) {
            const MsgOsdItem_t& item = w.osd.items[k];
            if (!item.enable)
                continue;
            if (int e = drawItem(r, item, wx + static_cast<int>(item.x), wy + static_cast<int>(item.y), box); e < 0)
                return e;
        }
    }
    return r.flush();
}

// Reads info_ and params_ without locking: updateOsd calls it with mutex_ already held.
int Display::drawInfoScreen(uint32_t output)
{
    if (output >= outputCount() || output >= 2)
        return 0;
    kcap::OsdRenderer& r = renderers_[output];
    std::string text = info_;
    tags_.applyDynamic(text);
    const MsgVideoOutParams_t& p = params_[output];
    r.drawText(text, 75, 75, 14, 0xFFFFFF, kcap::ClipRect{0, 0, static_cast<int>(p.width), static_cast<int>(p.height)},
               0, 0);
    r.drawLine(75, 185, 400, 0xFFFFFF);
    r.flush();
    return 0;
}

int Display::runOnce()
{
    const int64_t now = kcap::monotonicNs();
    if (now >= redrawDeadline_) {
        // Counted from now and not from the old deadline, so redraws missed during a delay are not
        // made up in a burst.
        redrawDeadline_ = now + redrawMs_ * 1000000;
        if (started()) {
            for (uint32_t o = 0; o < outputCount(); ++o) {
                // Held from the copy to the end of the drawing, so no new layout can slip in
                // between and then be painted over by the old one. It is released between outputs,
                // which lets a waiting set request in.
                std::lock_guard<std::mutex> drawing(drawMutex_);
                auto l = std::make_unique<MsgVideoOutLayout_t>();
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    *l = layouts_[o];
                }
                // Forced, because the layout equals the stored one and only the values behind its
                // tags have changed.
                updateOsd(o, *l, true);
            }
        }
    }
    // Short sleeps keep each pass brief; a redraw can thus come about 100 ms late.
    kcap::sleepMs(std::min<int64_t>(100, redrawMs_));
    return 0;
}

int Display::setDefaults()
{
    const int base = SubSystem::setDefaults();
    // Comes first, so that the fields set below override the driver's own initial values.
    media().disParamsInit(*config_);
    DisplayConfig& c = *config_;
    c.numChannels = 3;
    const uint32_t code = standardCode();
    for (auto& d : c.deviceParams)
        d.resolution = code;
    for (uint32_t s = 0; s < 3; ++s)
        c.deviceResolution[s] = code;
    c.enableConfigExtVideoEncoder = 0;
    c.word20 = 0;
    c.deviceParams[2].word28 = 0;
    c.mosaicParams[0].chnMap[0] = 255;

    MsgVideoOutParams_t p{};
    p.vstd = 1;
    pictureSize(1, p.width, p.height);
    // The window and item counts stay 0, so by default updateOsd shows the info screen. The
    // windows and items are still filled with usable values: input channel 0 at full picture size.
    auto l = std::make_unique<MsgVideoOutLayout_t>();
    std::memset(l.get(), 0, sizeof *l);
    MsgOsd_t osd{};
    for (MsgOsdItem_t& item : osd.items) {
        item.fontSize = 4;
        item.color = 0xFFFFFF;
        item.alignment = 1;
    }
    l->globalOsd = osd;
    for (MsgWindow_t& w : l->windows) {
        w.width = 720;
        w.height = p.height;
        w.source = 1;
        w.osd = osd;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Starts from the template again, since the static tags in the former text are already
        // replaced.
        info_ = infoTemplate();
        tags_.applyStatic(info_);
    }
    int last = 0;
    // A failure does not keep the other outputs from getting their defaults; the last error is
    // returned.
    for (uint32_t o = 0; o < kOutputs; ++o)
        if (int r = applyLayout(o, p, *l, false); r < 0)
            last = r;
    return last < 0 ? last : base;
}

int Display::init()
{
    if (int b = SubSystem::init(); b < 0)
        return b;
    DisplayConfig& c = *config_;
    const uint32_t code = standardCode();
    // Set again here because the standard in use may have changed since setDefaults.
    for (auto& d : c.deviceParams)
        d.resolution = code;
    c.enableHdmiCtrl = 0;
    c.enableThsFilters = 0;
    c.enableConfigExtVideoEncoder = 0;
    // Both calls are made even if the first fails, and either failure fails the step.
    const int g = media().disSwitchGrpxOutput(c);
    const int i = media().disInit(c);
    return g < 0 || i < 0 ? kcap::IPC_COMMAND_FAILED : 0;
}

int Display::start()
{
    if (int b = SubSystem::start(); b < 0)
        return b;
    return media().disStart() < 0 ? kcap::IPC_COMMAND_FAILED : 0;
}

int Display::postStartup()
{
    SubSystem::postStartup();
    for (uint32_t o = 0; o < 2; ++o) {
        uint32_t w, h;
        // The size is derived again from the format, as the height of format 1 follows the
        // standard in use now.
        pictureSize(params_[o].vstd, w, h);
        renderers_[o].open(kOutputTable[o].framebuffer, w, h, kFont);
    }
    int result = 0;
    auto l = std::make_unique<MsgVideoOutLayout_t>();
    for (uint32_t o = 0; o < kOutputs; ++o) {
        MsgVideoOutParams_t p;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            *l = layouts_[o];
            p = params_[o];
        }
        // Forced, since the stored layout equals the one passed in and would otherwise count as
        // unchanged. All outputs are tried and the first error is kept.
        if (int r = applyLayout(o, p, *l, true); r < 0 && result == 0)
            result = r;
    }
    // Started last, when the renderers have been opened and the layouts applied; it runs even if a
    // layout failed.
    const int t = task_->start();
    return result < 0 ? result : t;
}

int Display::stop()
{
    // The task goes first, because it draws with the renderers closed below. They are closed under
    // mutex_, which updateOsd holds while drawing.
    task_->stop();
    if (int b = SubSystem::stop(); b < 0)
        return b;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        renderers_[0].close();
        renderers_[1].close();
    }
    return media().disStop() < 0 ? kcap::IPC_COMMAND_FAILED : 0;
}

int Display::deinit()
{
    if (int b = SubSystem::deinit(); b < 0)
        return b;
    media().disExit();
    return 0;
}

}  // namespace mfw
