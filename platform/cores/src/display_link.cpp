// The display link kind of the VPSS-M3: keeps the newest frame of its input
// queue and, every snapshot period, shows it at its resolution's size
// (scaled when the frame's size differs, black before the first frame) and
// writes that picture as a binary PPM to "var/run/display/display<N>.ppm"
// in the board root, N the output's display number (display links 0, 1, 2
// serve displays 0, 1, 2). The file is replaced whole: written beside it
// and renamed over it. Its comment line carries the picture's sequence
// number and the board's monotonic time in ms.
//
// Settings: display_snapshot_ms, the snapshot period (1000; 0: none).
#include "core.h"
#include "frame_link.h"
#include "link_table.h"
#include "picture.h"

#include "boardsys/sys.h"
#include "coreipc/core.h"
#include "link_api/displayLink.h"

#include <libyuv/convert_argb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace cores {

namespace {

constexpr uint32_t kDisplays = 3;

class DisplayLink : public Link {
public:
    using Link::Link;

    int32_t create(const Block& prm) override
    {
        if (prm.size != sizeof prm_)
            return kErrBlockSize;
        std::memcpy(&prm_, prm.data, sizeof prm_);
        const uint32_t index = SYSTEM_GET_LINK_INDEX(linkId()) - SYSTEM_GET_LINK_INDEX(SYSTEM_LINK_ID_DISPLAY_0);
        number_ = index < kDisplays ? index : 0;
        periodMs_ = std::strtoull(framework().setting("display_snapshot_ms", "1000").c_str(), nullptr, 0);
        return kOk;
    }

    int32_t start() override
    {
        next_ = 0;
        framework().setPolling(linkId(), true);
        return kOk;
    }

    int32_t stop() override
    {
        framework().setPolling(linkId(), false);
        return kOk;
    }

    void remove() override { giveBack(); }

    uint32_t prevLinkId() const override { return prm_.inQueParams.prevLinkId; }

    int32_t getInfo(System_LinkInfo* info) override
    {
        info->numQue = 0;
        return kOk;
    }

    void newData() override
    {
        take();
        if (periodMs_ == 0)
            return;
        const uint64_t now = boardTimeMs();
        if (now < next_)
            return;
        next_ = now + periodMs_;
        snapshot(now);
    }

    int32_t control(uint32_t cmd, const Block& b) override
    {
        switch (cmd) {
        case DISPLAY_LINK_CMD_CHANGE_RESOLUTION:
            if (b.size != 4)
                return kErrBlockSize;
            std::memcpy(&prm_.displayRes, b.data, 4);
            return kOk;
        case DISPLAY_LINK_CMD_4000:
        case DISPLAY_LINK_CMD_4002:
        case DISPLAY_LINK_CMD_4004:
        case DISPLAY_LINK_CMD_4005:
            return kOk;
        default:
            return kErrUnknownCommand;
        }
    }

private:
    // The newest input frame is kept, every other one goes back.
    void take()
    {
        Link* prev = framework().link(prm_.inQueParams.prevLinkId);
        if (!prev)
            return;
        BufferList in;
        if (prev->getFullBuffers(prm_.inQueParams.prevLinkQueId, &in) < 0 || in.elems.empty())
            return;
        BufferList back;
        back.type = BufferType::Frame;
        coreipc::CoreView& v = framework().view();
        for (void* b : in.elems) {
            ++stats().framesIn;
            Nv12 pic;
            if (!framePicture(v, *static_cast<const System_IpcFramesListElem*>(b), &pic)) {
                ++stats().framesDropped;
                back.elems.push_back(b);
                continue;
            }
            if (held_)
                back.elems.push_back(held_);
            held_ = b;
            pic_ = pic;
        }
        if (!back.elems.empty())
            prev->putEmptyBuffers(prm_.inQueParams.prevLinkQueId, back);
    }

    void giveBack()
    {
        Link* prev = framework().link(prm_.inQueParams.prevLinkId);
        if (held_ && prev) {
            BufferList back;
            back.type = BufferType::Frame;
            back.elems.push_back(held_);
            prev->putEmptyBuffers(prm_.inQueParams.prevLinkQueId, back);
        }
        held_ = nullptr;
    }

    void snapshot(uint64_t now)
    {
        uint32_t w = 0, h = 0;
        resolutionSize(prm_.displayRes, &w, &h);
        nv12_.assign(size_t(w) * h * 3 / 2, 0);
        const Nv12 shown{nv12_.data(), nv12_.data() + size_t(w) * h, int(w), int(h), int(w)};
        if (held_) {
            scale(pic_, shown);
        } else {
            std::memset(shown.y, 16, size_t(w) * h);
            std::memset(shown.uv, 128, size_t(w) * h / 2);
        }
        rgb_.resize(size_t(w) * h * 3);
        libyuv::NV12ToRAW(shown.y, shown.pitch, shown.uv, shown.pitch, rgb_.data(), int(w) * 3, int(w), int(h));
        ++sequence_;
        ++stats().framesOut;
        write(w, h, now);
    }

    void write(uint32_t w, uint32_t h, uint64_t now)
    {
        namespace fs = std::filesystem;
        const fs::path dir = boardsys::path("/var/run/display");
        std::error_code ec;
        fs::create_directories(dir, ec);
        const fs::path file = dir / ("display" + std::to_string(number_) + ".ppm");
        const fs::path tmp = dir / ("display" + std::to_string(number_) + ".ppm.tmp");
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << "P6\n# sequence " << sequence_ << " time " << now << "\n" << w << " " << h << "\n255\n";
            out.write(reinterpret_cast<const char*>(rgb_.data()), std::streamsize(rgb_.size()));
            if (!out) {
                ++failedWrites_;
                if (failedWrites_ == 1)
                    framework().log("DISPLAY: cannot write " + tmp.string());
                return;
            }
        }
        fs::rename(tmp, file, ec);
    }

    DisplayLink_CreateParams prm_{};
    uint32_t number_ = 0;
    uint64_t periodMs_ = 1000, next_ = 0, sequence_ = 0, failedWrites_ = 0;
    void* held_ = nullptr;
    Nv12 pic_;
    std::vector<uint8_t> nv12_, rgb_;
};

}  // namespace

LinkFactory displayLinkFactory()
{
    return [](Framework& fw, const LinkEntry& e) { return std::make_unique<DisplayLink>(fw, e); };
}

}  // namespace cores
