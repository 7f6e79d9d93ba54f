// The display link kind of the VPSS-M3: keeps the newest frame of its input
// queue and, every snapshot period, shows it at its resolution's size
// (scaled when the frame's size differs, black before the first frame) and
// writes that picture as a binary PPM to "var/run/display/display<N>.ppm"
// in the board root, N the output's sysfs display number (display links 0,
// 1, 2 serve display0 HDMI, display1 DVO2, display2 SD; the further display
// links SYSTEM_LINK_ID_DISPLAY_3 and _4 write display3 and display4, without
// graphics). The file is replaced whole: written beside it and renamed over
// it. Its comment line carries the picture's sequence number and the board's
// monotonic time in ms.
// Of an input queue with several channels it shows one, channel 0 until
// DISPLAY_LINK_CMD_4000 {channel} picks another.
//
// Over the video it blends, by each pixel's alpha, every enabled graphics
// plane whose sysfs "graphics<g>/nodes" list names its output ("hdmi",
// "dvo2", "sd"), in plane order, at the plane's region position. While bit
// 4 of the SD encoder's register (kSdBarsRegister) is set, the SD
// display shows eight colour bars instead.
//
// At each snapshot it also writes the chip's per-channel picture counts
// (channel_status.h).
//
// Settings: display_snapshot_ms, the snapshot period (1000; 0: none).
#include "channel_status.h"
#include "core.h"
#include "frame_link.h"
#include "link_table.h"
#include "picture.h"

#include "boardmodels/framebuffer.h"
#include "boardsys/soc_mem.h"
#include "boardsys/sys.h"
#include "coreipc/core.h"
#include "link_api/displayLink.h"

#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace cores {

namespace {

constexpr uint32_t kDisplays = 3;      // outputs with graphics planes
constexpr uint32_t kDisplayLinks = 5;  // SYSTEM_LINK_ID_DISPLAY_0 .. _4
constexpr uint32_t kSdDisplay = 2;
constexpr uint32_t kGraphicsPlanes = 3;
// The graphics driver's node name of each display link's output.
const char* const kNodeNames[kDisplays] = {"hdmi", "dvo2", "sd"};
constexpr char kVpss[] = "/sys/devices/platform/vpss/";
using boardsys::kSdBarsBit;
using boardsys::kSdBarsRegister;

// A sysfs value without its trailing NUL, newline or blanks; empty when unreadable.
std::string readAttr(const std::string& boardPath)
{
    std::ifstream in(boardsys::path(boardPath), std::ios::binary);
    std::string v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!v.empty() && (v.back() == '\0' || v.back() == '\n' || v.back() == ' ' || v.back() == '\r'))
        v.pop_back();
    return v;
}

// True when a graphics plane's "nodes" value ("<count>:<node>[,<node>...]")
// names node.
bool routesTo(const std::string& nodes, const std::string& node)
{
    const size_t colon = nodes.find(':');
    size_t pos = colon == std::string::npos ? 0 : colon + 1;
    while (pos <= nodes.size()) {
        size_t end = nodes.find(',', pos);
        if (end == std::string::npos)
            end = nodes.size();
        if (nodes.compare(pos, end - pos, node) == 0)
            return true;
        pos = end + 1;
    }
    return false;
}

bool sdBarsOn()
{
    std::ifstream mem(boardsys::path("/dev/mem"), std::ios::binary);
    uint8_t reg[4] = {};
    if (!mem.seekg(static_cast<std::streamoff>(kSdBarsRegister)) || !mem.read(reinterpret_cast<char*>(reg), sizeof reg))
        return false;
    return (reg[0] & kSdBarsBit) != 0;
}

// Eight vertical bars: white, yellow, cyan, green, magenta, red, blue, black.
void drawBars(uint8_t* rgb, uint32_t w, uint32_t h)
{
    static const uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                        {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* c = kBars[std::min<uint32_t>(7, x * 8 / w)];
        std::memcpy(rgb + 3 * x, c, 3);
    }
    for (uint32_t y = 1; y < h; ++y)
        std::memcpy(rgb + size_t(y) * w * 3, rgb, size_t(w) * 3);
}

// Blends graphics plane g (32-bit ARGB, alpha in the top byte) over the
// picture by each pixel's alpha; a plane file that is missing or whose
// geometry does not hold is left out.
void blendPlane(unsigned g, uint8_t* rgb, uint32_t w, uint32_t h)
{
    const int fd = ::open(boardsys::path(boardmodels::framebufferFile(g)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    boardmodels::FramebufferHeader hd{};
    const bool ok = ::pread(fd, &hd, sizeof hd, 0) == static_cast<ssize_t>(sizeof hd) &&
                    hd.magic == boardmodels::kFramebufferMagic && hd.bitsPerPixel == 32 && hd.xres > 0 && hd.yres > 0 &&
                    hd.lineLength / 4 >= hd.xres && uint64_t(hd.lineLength) * hd.yres <= boardmodels::kFramebufferMemSize;
    const size_t len = ok ? size_t(hd.lineLength) * hd.yres : 0;
    void* map = ok ? ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, boardmodels::kFramebufferPixelOffset) : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED)
        return;
    const auto* base = static_cast<const uint8_t*>(map);
    for (uint32_t y = 0; y < hd.yres && uint64_t(hd.region.posY) + y < h; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(base + size_t(y) * hd.lineLength);
        uint8_t* out = rgb + (size_t(hd.region.posY + y) * w) * 3;
        for (uint32_t x = 0; x < hd.xres && uint64_t(hd.region.posX) + x < w; ++x) {
            const uint32_t p = row[x];
            const uint32_t a = p >> 24;
            if (a == 0)
                continue;
            uint8_t* o = out + size_t(hd.region.posX + x) * 3;
            const uint32_t c[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
            for (int i = 0; i < 3; ++i)
                o[i] = static_cast<uint8_t>((a * c[i] + (255 - a) * o[i] + 127) / 255);
        }
    }
    ::munmap(map, len);
}

class DisplayLink : public Link {
public:
    using Link::Link;

    int32_t create(const Block& prm) override
    {
        if (prm.size != sizeof prm_)
            return kErrBlockSize;
        std::memcpy(&prm_, prm.data, sizeof prm_);
        const uint32_t index = SYSTEM_GET_LINK_INDEX(linkId()) - SYSTEM_GET_LINK_INDEX(SYSTEM_LINK_ID_DISPLAY_0);
        number_ = index < kDisplayLinks ? index : 0;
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

    uint32_t prevLinkId() const override { return prm_.inQueParams[0].prevLinkId; }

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
        case DISPLAY_LINK_CMD_4000: {
            // {channel}: the channel of a multi-channel input shown.
            if (b.size == 0)
                return kOk;
            if (b.size != 4)
                return kErrBlockSize;
            uint32_t ch;
            std::memcpy(&ch, b.data, 4);
            if (ch >= SYSTEM_MAX_CH_PER_OUT_QUE)
                return kErrInvalidParam;
            if (ch != channel_)
                giveBack();  // the old channel's picture is not shown again
            channel_ = ch;
            return kOk;
        }
        case DISPLAY_LINK_CMD_4002:
        case DISPLAY_LINK_CMD_4004:
        case DISPLAY_LINK_CMD_4005:
            return kOk;
        default:
            return kErrUnknownCommand;
        }
    }

private:
    // The newest input frame of the channel shown is kept, every other one
    // goes back.
    void take()
    {
        Link* prev = framework().link(prm_.inQueParams[0].prevLinkId);
        if (!prev)
            return;
        BufferList in;
        if (prev->getFullBuffers(prm_.inQueParams[0].prevLinkQueId, &in) < 0 || in.elems.empty())
            return;
        BufferList back;
        back.type = BufferType::Frame;
        coreipc::CoreView& v = framework().view();
        for (void* b : in.elems) {
            ++stats().framesIn;
            Nv12 pic;
            const auto* e = static_cast<const System_IpcFramesListElem*>(b);
            if (e->channelNum != channel_) {
                back.elems.push_back(b);
                continue;
            }
            if (!framePicture(v, *e, &pic)) {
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
            prev->putEmptyBuffers(prm_.inQueParams[0].prevLinkQueId, back);
    }

    void giveBack()
    {
        Link* prev = framework().link(prm_.inQueParams[0].prevLinkId);
        if (held_ && prev) {
            BufferList back;
            back.type = BufferType::Frame;
            back.elems.push_back(held_);
            prev->putEmptyBuffers(prm_.inQueParams[0].prevLinkQueId, back);
        }
        held_ = nullptr;
    }

    void snapshot(uint64_t now)
    {
        uint32_t w = 0, h = 0;
        resolutionSize(prm_.displayRes, &w, &h);
        nv12_.resize(size_t(w) * h * 3 / 2);  // written whole below: scaled into or filled
        const Nv12 shown{nv12_.data(), nv12_.data() + size_t(w) * h, int(w), int(h), int(w)};
        if (held_) {
            scale(pic_, shown);
        } else {
            std::memset(shown.y, 16, size_t(w) * h);
            std::memset(shown.uv, 128, size_t(w) * h / 2);
        }
        rgb_.resize(size_t(w) * h * 3);
        if (number_ == kSdDisplay && sdBarsOn()) {
            drawBars(rgb_.data(), w, h);
        } else {
            libyuv::NV12ToRAW(shown.y, shown.pitch, shown.uv, shown.pitch, rgb_.data(), int(w) * 3, int(w), int(h));
            blendGraphics(w, h);
        }
        ++sequence_;
        ++stats().framesOut;
        write(w, h, now);
        ChannelStatus::write(now);
    }

    void blendGraphics(uint32_t w, uint32_t h)
    {
        if (number_ >= kDisplays)
            return;
        const std::string vpss = kVpss;
        for (unsigned g = 0; g < kGraphicsPlanes; ++g) {
            const std::string dir = vpss + "graphics" + std::to_string(g);
            if (readAttr(dir + "/enabled") == "1" && routesTo(readAttr(dir + "/nodes"), kNodeNames[number_]))
                blendPlane(g, rgb_.data(), w, h);
        }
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
    uint32_t channel_ = 0;  // of the input queue, set by DISPLAY_LINK_CMD_4000
    uint64_t periodMs_ = 1000, next_ = 0, sequence_ = 0, failedWrites_ = 0;
    void* held_ = nullptr;
    Nv12 pic_;
    std::vector<uint8_t> nv12_, rgb_;
};

}  // namespace

// The output switches its mode whatever its link's state: each change goes
// to "var/run/display/modes" in the board root as "<link> <resolution>
// graphics<g> <enabled> ..." with the graphics planes' sysfs "enabled"
// values of that moment (a plane switched on over a mode change shows
// garbage on the real output).
void recordDisplayModeChange(uint32_t linkId, const Block& b)
{
    namespace fs = std::filesystem;
    uint32_t res = 0;
    if (b.size == 4)
        std::memcpy(&res, b.data, 4);
    char head[48];
    std::snprintf(head, sizeof head, "0x%08x %u", static_cast<unsigned>(linkId), static_cast<unsigned>(res));
    std::string line = head;
    const std::string vpss = kVpss;
    for (unsigned g = 0; g < kGraphicsPlanes; ++g) {
        const std::string v = readAttr(vpss + "graphics" + std::to_string(g) + "/enabled");
        line += " graphics" + std::to_string(g) + " " + (v.empty() ? "-" : v);
    }
    const fs::path dir = boardsys::path("/var/run/display");
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::ofstream(dir / "modes", std::ios::app) << line << "\n";
}

LinkFactory displayLinkFactory()
{
    return [](Framework& fw, const LinkEntry& e) { return std::make_unique<DisplayLink>(fw, e); };
}

}  // namespace cores
