// The Display subsystem: the board's three video outputs, the host's layouts
// turned into mosaics, the output parameters and colour bars, and the text
// drawn over outputs 0 and 1 (the host's items, or an information screen),
// redrawn once a second by the "Display" task.
#pragma once

#include "media_api.h"
#include "osd.h"
#include "subsystem.h"
#include "task.h"

#include "boardsys/soc_mem.h"
#include "kcap/Payloads.h"
#include "kcap/StreamFrames.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace mfw {

using namespace kcap::message;

class Display : public SubSystem {
public:
    static constexpr uint32_t kOutputs = 3;
    // Largest output picture.
    static constexpr uint32_t kMaxOutputWidth = 1920;
    static constexpr uint32_t kMaxOutputHeight = 1080;
    static constexpr uint64_t kColourBarRegister = boardsys::kSdBarsRegister;
    static constexpr uint32_t kColourBarBit = boardsys::kSdBarsBit;
    static constexpr const char* kFont = "/usr/lib/fonts/Vera.ttf";

    struct Output {
        uint32_t slot;    // mosaic slot of the display module
        uint32_t device;  // display device
        int framebuffer;  // -1: no text
    };
    static constexpr Output kOutputTable[kOutputs] = {{2, 3, 2}, {1, 2, 1}, {0, 0, -1}};

    // redrawMs: period of the text redraw (the board's is one second).
    explicit Display(int64_t redrawMs = 1000);
    ~Display() override;
    std::string name() const override { return "Display Subsystem"; }
    int start() override;
    int stop() override;
    int init() override;
    int deinit() override;
    int postStartup() override;
    int setDefaults() override;

    int checkLayout(uint32_t channel, uint32_t subChannel, const MsgVideoOutLayout_t& l) const;
    int setLayout(uint32_t channel, uint32_t subChannel, const MsgVideoOutLayout_t& l, bool force);
    int getLayout(uint32_t channel, uint32_t subChannel, MsgVideoOutLayout_t& out);
    int checkOutputParams(uint32_t channel, uint32_t subChannel, const MsgVideoOutParams_t& p) const;
    int setOutputParams(uint32_t channel, uint32_t subChannel, const MsgVideoOutParams_t& p, bool force);
    int getOutputParams(uint32_t channel, uint32_t subChannel, MsgVideoOutParams_t& out);
    int getOutputCaps(uint32_t channel, uint32_t subChannel, MsgVideoOutCaps_t& out);

    // One iteration of the display task.
    int runOnce();

    // Picture size of an output format bit.
    static void pictureSize(uint32_t format, uint32_t& width, uint32_t& height);
    static const char* infoTemplate();
    const DisplayConfig& config() const { return *config_; }
    kcap::OsdRenderer& renderer(uint32_t output) { return renderers_[output & 1]; }
    // Holds the task's redraws off while the caller reads a renderer's picture.
    std::unique_lock<std::mutex> holdRedraws() { return std::unique_lock<std::mutex>(mutex_); }
    const kcap::TagList& tags() const { return tags_; }

private:
    class Task;

    int outputOf(uint32_t channel, uint32_t subChannel, uint32_t& output) const;
    int applyLayout(uint32_t output, const MsgVideoOutParams_t& p, const MsgVideoOutLayout_t& l, bool force);
    int updateOsd(uint32_t output, const MsgVideoOutLayout_t& l, bool force);
    int drawItem(kcap::OsdRenderer& r, const MsgOsdItem_t& item, int x, int y, const kcap::ClipRect& clip);
    int drawInfoScreen(uint32_t output);
    int setColourBars(uint32_t output, bool on);

    std::unique_ptr<DisplayConfig> config_;
    MsgVideoOutParams_t params_[kOutputs]{};
    std::unique_ptr<MsgVideoOutLayout_t[]> layouts_;
    kcap::OsdRenderer renderers_[2];
    kcap::TagList tags_;
    std::string info_;
    std::mutex mutex_;
    // Taken before mutex_: a layout read and drawn (the task's redraw), or
    // drawn and stored (a new layout), as one step.
    std::mutex drawMutex_;
    int64_t redrawMs_;
    int64_t redrawDeadline_;
    std::unique_ptr<Task> task_;
};

}  // namespace mfw
