/*
 * Draws text and horizontal lines into a back buffer in ordinary memory, copies that buffer to a
 * mapped framebuffer plane, and replaces tag keys in texts with board values. open() must succeed
 * before drawing, and nothing drawn reaches the plane until flush(). Tags do not depend on the
 * renderer: a TagList filled by createTags() rewrites a string, which can then go to drawText().
 * Renderers share one FreeType library behind a mutex, but a renderer's own state has no lock, so
 * calls on one renderer must not overlap.
 */
#include "osd.h"

#include "board_context.h"
#include "clock.h"
#include "sysmonitor.h"

#include "boardsys/soc_fb.h"
#include "boardsys/sys.h"
#include "kcap/IpcStatus.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fb.h>
#include <mutex>
#include <sys/mman.h>

namespace kcap {

// One FreeType library for all renderers, with a use count.
namespace {

std::mutex gLibraryMutex;
FT_Library gLibrary = nullptr;
int gLibraryUsers = 0;

void takeLibrary()
{
    std::lock_guard<std::mutex> lock(gLibraryMutex);
    if (gLibraryUsers == 0 && FT_Init_FreeType(&gLibrary) != 0) {
        gLibrary = nullptr;
        return;
    }
    ++gLibraryUsers;
}

void releaseLibrary()
{
    std::lock_guard<std::mutex> lock(gLibraryMutex);
    if (gLibraryUsers == 0)
        return;
    if (--gLibraryUsers == 0) {
        FT_Done_FreeType(gLibrary);
        gLibrary = nullptr;
    }
}

bool libraryReady()
{
    std::lock_guard<std::mutex> lock(gLibraryMutex);
    return gLibraryUsers > 0;
}

}  // namespace

struct OsdRenderer::Face {
    FT_Face face = nullptr;
};

OsdRenderer::OsdRenderer() : face_(std::make_unique<Face>()) { takeLibrary(); }

OsdRenderer::~OsdRenderer()
{
    // FT_Done_FreeType also destroys the faces left in the library, so the face must be released
    // first.
    close();
    releaseLibrary();
}

bool OsdRenderer::ready() const
{
    // faceLoaded_ is set by the last step of open(), so an open() that failed halfway is not
    // ready, even though it may still hold the device or the mapping.
    return fd_ != -1 && length_ != 0 && !back_.empty() && faceLoaded_ && libraryReady();
}

int OsdRenderer::close()
{
    // Each resource is tested before its release, so this works after a partial open() and when
    // called twice.
    if (face_->face) {
        FT_Done_Face(face_->face);
        face_->face = nullptr;
    }
    faceLoaded_ = 0;
    currentSize_ = 0;
    back_.clear();
    back_.shrink_to_fit();
    if (map_) {
        // The unmapping needs the mapped length, so length_ is cleared only afterwards.
        boardsys::munmap(map_, length_);
        map_ = nullptr;
    }
    length_ = 0;
    if (fd_ != -1) {
        boardsys::close(fd_);
        fd_ = -1;
    }
    return 0;
}

int OsdRenderer::open(int index, uint32_t width, uint32_t height, const std::string& fontPath)
{
    close();
    const std::string path = "/dev/fb" + std::to_string(index);
    fd_ = boardsys::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        fd_ = -1;
        return IPC_OPEN_FAILED;
    }
    boardsys::SocFbRegion region{};
    if (boardsys::ioctl(fd_, boardsys::kSocFbGetRegion, &region) < 0)
        return IPC_COMMAND_FAILED;
    region.blendEnable = 1;
    region.blendType = 3;  // per-pixel alpha
    if (boardsys::ioctl(fd_, boardsys::kSocFbSetRegion, &region) < 0)
        return IPC_COMMAND_FAILED;

    fb_fix_screeninfo fix{};
    fb_var_screeninfo var{};
    if (boardsys::ioctl(fd_, FBIOGET_FSCREENINFO, &fix) < 0 || boardsys::ioctl(fd_, FBIOGET_VSCREENINFO, &var) < 0)
        return IPC_COMMAND_FAILED;
    var.xres = var.xres_virtual = width;
    var.yres = var.yres_virtual = height;
    if (boardsys::ioctl(fd_, FBIOPUT_VSCREENINFO, &var) < 0)
        return IPC_COMMAND_FAILED;
    // The resolution and line length now in force.
    if (boardsys::ioctl(fd_, FBIOGET_VSCREENINFO, &var) < 0 || boardsys::ioctl(fd_, FBIOGET_FSCREENINFO, &fix) < 0)
        return IPC_COMMAND_FAILED;
    // Pixels are 32-bit words addressed by line: a plane of another depth,
    // or with lines shorter than its width, cannot be drawn on.
    if (var.bits_per_pixel != 32 || var.xres == 0 || var.yres == 0 ||
        fix.line_length < 4ull * var.xres || fix.line_length % 4 != 0)
        return IPC_COMMAND_FAILED;
    width_ = var.xres;
    height_ = var.yres;
    // Lines may carry padding, so rows are stepped by stride_, not width_: with 1920 visible
    // pixels and 8192 bytes per line, stride_ is 2048 and row 2 starts at word 4096.
    stride_ = fix.line_length / 4;
    const size_t length = static_cast<size_t>(height_) * fix.line_length;
    void* map = boardsys::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED)
        return IPC_COMMAND_FAILED;
    map_ = map;
    length_ = length;
    // Same size and layout as the mapping, padding included, so flush() can copy it in one piece.
    back_.assign(length / 4, 0);

    FT_Library lib;
    {
        std::lock_guard<std::mutex> lock(gLibraryMutex);
        lib = gLibrary;
    }
    if (!lib)
        return IPC_COMMAND_FAILED;
    const std::string font = boardsys::path(fontPath);
    if (FT_New_Face(lib, font.c_str(), 0, &face_->face) != 0) {
        face_->face = nullptr;
        return IPC_COMMAND_FAILED;
    }
    faceLoaded_ = 1;
    return 0;
}

int OsdRenderer::clear()
{
    if (!ready())
        return IPC_NOT_OPEN;
    std::fill(back_.begin(), back_.end(), 0u);
    return 0;
}

int OsdRenderer::flush()
{
    if (!ready())
        return IPC_NOT_OPEN;
    std::memcpy(map_, back_.data(), length_);
    return 0;
}

int OsdRenderer::drawLine(int x, int y, int length, uint32_t colour)
{
    if (!ready())
        return IPC_NOT_OPEN;
    if (length <= 0 || y < 0 || y >= static_cast<int>(height_))
        return 0;
    const uint32_t pixel = 0xFF000000u | (colour & 0xFFFFFFu);
    // The line is one pixel high and cut to the plane: x = -5 with length 20 fills columns 0 to
    // 14. The end is summed in 64 bits so that it cannot overflow, and a line wholly outside
    // leaves an empty range.
    const int from = std::max(x, 0);
    const int to = std::min<int64_t>(static_cast<int64_t>(x) + length, width_);
    for (int c = from; c < to; ++c)
        back_[static_cast<size_t>(y) * stride_ + static_cast<size_t>(c)] = pixel;
    return 0;
}

// Draws the glyph last rendered into the face's slot, so it must follow a successful FT_Load_Char.
// The clip rectangle, whose right and bottom edges are exclusive, is first cut to the plane; that
// keeps the index into back_ in range.
void OsdRenderer::blit(int left, int top, int clipX0, int clipY0, int clipX1, int clipY1, uint32_t colour)
{
    const FT_Bitmap& bm = face_->face->glyph->bitmap;
    const int x0 = std::max(clipX0, 0);
    const int y0 = std::max(clipY0, 0);
    const int x1 = std::min<int>(clipX1, static_cast<int>(width_));
    const int y1 = std::min<int>(clipY1, static_cast<int>(height_));
    for (unsigned r = 0; r < bm.rows; ++r) {
        const int row = top + static_cast<int>(r);
        if (row < y0 || row >= y1)
            continue;
        const unsigned char* src = bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch;
        for (unsigned c = 0; c < bm.width; ++c) {
            const int col = left + static_cast<int>(c);
            if (col < x0 || col >= x1)
                continue;
            const uint32_t coverage = src[c];
            // Skipped so that the empty parts of a glyph's box do not erase its neighbour.
            if (coverage == 0)
                continue;
            // Coverage becomes the alpha, and the old pixel is replaced, not mixed: coverage 128
            // with colour 0x00FF00 stores 0x8000FF00.
            back_[static_cast<size_t>(row) * stride_ + static_cast<size_t>(col)] = coverage << 24 | (colour & 0xFFFFFFu);
        }
    }
}

int OsdRenderer::drawText(const std::string& text, int x, int y, uint32_t size, uint32_t colour, const ClipRect& clip,
                          int hAlign, int vAlign)
{
    // Works in two passes: if an alignment is asked for, the first measures the text and shifts x
    // and y; the second draws. Each byte is looked up as one character code, so multi-byte
    // sequences are not decoded.
    if (!ready())
        return IPC_NOT_OPEN;
    if (text.empty())
        return 0;
    FT_Face face = face_->face;
    if (size != currentSize_) {
        // Cleared first, so a failed size change is not remembered as done.
        currentSize_ = 0;
        // The height is in 1/64 points, and at 1 dpi a point is 1/72 pixel: size 36 gives 3600
        // points and so an em of 50 pixels.
        if (FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(size) * 6400, 1, 1) != 0)
            return IPC_COMMAND_FAILED;
        currentSize_ = size;
    }
    const int isize = static_cast<int>(size);
    // Size 32 gives a tab width of 16 * 5 = 80. The minimum of 1 keeps tab() from dividing by zero
    // for sizes 0 and 1.
    const int step = std::max(isize / 2 * 5, 1);
    const int lineStep = isize * 3 / 2;
    auto tab = [step](int px) { return step * ((px + step) / step); };

    if (hAlign != 0 || vAlign != 0) {
        int penX = 0, penY = 0;
        bool loaded = false;
        for (unsigned char ch : text) {
            if (ch == '\n') {
                penX = x;
                penY += lineStep;
                continue;
            }
            if (ch == '\t') {
                penX = tab(penX);
                continue;
            }
            if (ch < 0x20)
                continue;
            if (FT_Load_Char(face, ch, FT_LOAD_RENDER) != 0)
                continue;
            loaded = true;
            penX += static_cast<int>(face->glyph->advance.x / 64);
        }
        if (loaded) {
            const FT_Glyph_Metrics& m = face->glyph->metrics;
            // Takes off the blank space after the last glyph's ink. With advance 1280, width 960
            // and bearing 128, all in 1/64 pixel, that is 192 / 64 = 3 pixels.
            penX -= static_cast<int>((face->glyph->advance.x - m.width - m.horiBearingX) / 64);
        }
        if (vAlign == 1)
            y -= (isize + penY) / 2;
        else if (vAlign == 2)
            y -= isize + penY;
        if (hAlign == 1)
            x -= penX / 2;
        else if (hAlign == 2)
            x -= penX;
    }

    int penX = x, penY = y;
    bool lastFailed = false;
    for (unsigned char ch : text) {
        if (ch == '\n') {
            penX = x;
            penY += lineStep;
            continue;
        }
        if (ch == '\t') {
            penX = tab(penX);
            continue;
        }
        if (ch < 0x20)
            continue;
        if (FT_Load_Char(face, ch, FT_LOAD_RENDER) != 0) {
            // A character that cannot be loaded is skipped without moving the pen, and the call
            // reports it only if no later character loads.
            lastFailed = true;
            continue;
        }
        lastFailed = false;
        const FT_GlyphSlot g = face->glyph;
        // penY is the top of the line and the baseline lies isize below it. With penY 100, size 32
        // and bitmap_top 24, the bitmap starts at row 108.
        blit(penX + g->bitmap_left, penY + isize - g->bitmap_top, clip.x0, clip.y0, clip.x1, clip.y1, colour);
        penX += static_cast<int>(g->advance.x / 64);
    }
    return lastFailed ? IPC_COMMAND_FAILED : 0;
}

// Tags -------------------------------------------------------------------------------

int BaseTag::substitute(std::string& text) const
{
    // An empty key would be found at every position, without end.
    if (text.empty() || key_.empty())
        return 0;
    int n = 0;
    size_t pos = 0;
    while ((pos = text.find(key_, pos)) != std::string::npos) {
        const std::string value = this->text();
        text.replace(pos, key_.size(), value);
        // The search resumes behind the inserted value, so a value containing its own key does not
        // loop. In "T {TEMP}C" with value "45", the key at 2 is replaced and the search goes on at
        // 4.
        pos += value.size();
        ++n;
    }
    return n;
}

namespace {

const message::MsgBoardCaps_t& boardCaps() { return BoardContext::instance().capabilities().board; }

// Stops at n bytes, so an array filled to its end without a terminator is read correctly.
std::string field(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

std::string version(const message::MsgVersion_t& v)
{
    return std::to_string(v.a) + "." + std::to_string(v.b) + "." + std::to_string(v.c) + "." + std::to_string(v.d);
}

}  // namespace

std::string ModelTag::text() const { return field(boardCaps().boardName, sizeof boardCaps().boardName); }

std::string SerialTag::text() const { return field(boardCaps().serialNumber, sizeof boardCaps().serialNumber); }

std::string FirmwareTag::text() const { return version(boardCaps().firmware); }

std::string HardwareTag::text() const { return field(boardCaps().revision, sizeof boardCaps().revision); }

std::string BootloadTag::text() const { return version(boardCaps().bios); }

std::string TemperatureTag::text() const
{
    return std::to_string(BoardContext::instance().monitor().samples().temperature);
}

std::string FanRpmTag::text() const
{
    const int32_t rpm = BoardContext::instance().monitor().samples().fan;
    // Integer division drops the last two digits: 2375 becomes 2300.
    return std::to_string(rpm / 100 * 100);
}

std::string DateTimeTag::text() const
{
    struct timespec ts {};
    boardsys::clock_gettime(CLOCK_REALTIME, &ts);
    const time_t t = ts.tv_sec;
    char buf[81];
    size_t n;
    {
        // Set date/time changes "TZ" under this lock.
        std::lock_guard<std::mutex> lock(timeZoneMutex());
        struct tm local {};
        if (!localtime_r(&t, &local))
            return {};
        n = std::strftime(buf, sizeof buf, format_.c_str(), &local);
    }
    // strftime returns 0 when the result does not fit, and buf is then undefined; using n gives an
    // empty text in that case.
    return std::string(buf, n);
}

int TagList::apply(std::string& text, int kind) const
{
    int n = 0;
    // Each tag searches the text as the tags before it left it, so a key inside an inserted value
    // is expanded too if its tag is of the same kind and comes later.
    for (const auto& t : tags_)
        if (t->kind() == kind)
            n += t->substitute(text);
    return n;
}

int TagList::applyDynamic(std::string& text) const { return apply(text, BaseTag::kDynamic); }

int TagList::applyStatic(std::string& text) const { return apply(text, BaseTag::kStatic); }

int TagList::applyAll(std::string& text) const
{
    // Static tags go first, so a dynamic key inside a static value is still replaced, but not the
    // reverse.
    const int s = applyStatic(text);
    return s + applyDynamic(text);
}

void createTags(TagList& list)
{
    // Tags are appended, so a second call on the same list would duplicate them. The closing brace
    // belongs to the key and keeps {TZ} from matching inside {TZOFF}.
    list.add(std::make_shared<ModelTag>());
    list.add(std::make_shared<SerialTag>());
    list.add(std::make_shared<FirmwareTag>());
    list.add(std::make_shared<BootloadTag>());
    list.add(std::make_shared<HardwareTag>());
    list.add(std::make_shared<TemperatureTag>());
    list.add(std::make_shared<FanRpmTag>());
    list.add(std::make_shared<DateTimeTag>("{TIME}", "%X"));
    list.add(std::make_shared<DateTimeTag>("{DATE}", "%x"));
    list.add(std::make_shared<DateTimeTag>("{TZ}", "%Z"));
    list.add(std::make_shared<DateTimeTag>("{TZOFF}", "%z"));
}

}  // namespace kcap
