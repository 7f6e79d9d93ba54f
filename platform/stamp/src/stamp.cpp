// Stamp writer and reader.
#include "stamp/stamp.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

namespace stamp {
namespace {

constexpr int kCells = kColumns * kRows;
constexpr int kDataBits = 48;
static_assert(kCells == 2 + kDataBits, "two level cells and the data");

// Levels must differ by this much for a band to count as a stamp, and every
// cell must lie this share of that difference away from the middle.
constexpr double kMinContrast = 40.0;
constexpr double kMinMargin = 0.1;

// Masks both fields before computing the check word, so that it covers the same values the reader
// rebuilds from the cells. The result holds the source in bits 47 to 40, the frame in 39 to 16 and
// the check word in 15 to 0.
uint64_t bitsOf(const Stamp& s)
{
    const uint64_t src = s.source & kSourceMask;
    const uint64_t frame = s.frame & kFrameMask;
    return src << 40 | frame << 16 | checkWord(Stamp{static_cast<uint32_t>(src), static_cast<uint32_t>(frame)});
}

// Whether cell c is white.
bool cellWhite(uint64_t bits, int c)
{
    if (c == 0)
        return true;
    if (c == 1)
        return false;
    // Cell 2 carries bit 47 and cell 49 carries bit 0, the order in which readAt shifts them back
    // in.
    return (bits >> (kDataBits - 1 - (c - 2))) & 1;
}

// The picture the reader assumes: its left edge and width in plane pixels.
struct Geometry {
    // Fractions and a left edge outside the rectangle are allowed here; sampleCell clamps the
    // resulting pixels.
    double x0, width;
};

// Mean luma of the middle half of cell c of the picture at geometry g, the
// band taking bandLines lines from rect.y; samples are kept inside rect.
double sampleCell(const uint8_t* y, int pitch, const Rect& rect, const Geometry& g, int bandLines, int c)
{
    const int row = c / kColumns;
    const int col = c % kColumns;
    const double cw = g.width / kColumns;
    const double ch = static_cast<double>(bandLines) / kRows;
    const double cx0 = g.x0 + col * cw, cy0 = rect.y + row * ch;
    // A pixel counts when its centre, at index + 0.5, lies in the middle half of the cell. For a
    // picture 88 wide a cell is 3.52 pixels, and column 0 takes ceil(0.38) = 1 to floor(2.14) = 2.
    int xa = static_cast<int>(std::ceil(cx0 + 0.25 * cw - 0.5));
    int xb = static_cast<int>(std::floor(cx0 + 0.75 * cw - 0.5));
    int ya = static_cast<int>(std::ceil(cy0 + 0.25 * ch - 0.5));
    int yb = static_cast<int>(std::floor(cy0 + 0.75 * ch - 0.5));
    // Narrow cells may hold no pixel centre in their middle half. At width 32, column 1 gives xa =
    // 2 and xb = 1, so the pixel under the cell's centre, at 1.92, is taken: pixel 1.
    if (xb < xa)
        xa = xb = static_cast<int>(std::floor(cx0 + 0.5 * cw));
    if (yb < ya)
        ya = yb = static_cast<int>(std::floor(cy0 + 0.5 * ch));
    // A geometry wider than rect reaches past its edges, where a neighbouring tile may lie.
    // Clamping both ends keeps xa <= xb and ya <= yb, so the divisor below is at least 1.
    xa = std::clamp(xa, rect.x, rect.x + rect.width - 1);
    xb = std::clamp(xb, rect.x, rect.x + rect.width - 1);
    ya = std::clamp(ya, rect.y, rect.y + rect.height - 1);
    yb = std::clamp(yb, rect.y, rect.y + rect.height - 1);
    uint64_t sum = 0;
    for (int yy = ya; yy <= yb; yy++) {
        const uint8_t* line = y + static_cast<std::ptrdiff_t>(yy) * pitch;
        for (int xx = xa; xx <= xb; xx++)
            sum += line[xx];
    }
    return static_cast<double>(sum) / ((xb - xa + 1) * (yb - ya + 1));
}

// Judges the data cells against the levels of cells 0 and 1 in the same picture, so a change of
// brightness or contrast does not matter as long as the levels stay apart. out is written only on
// success, which lets read try another geometry and lets a caller's preset value survive a
// failure.
bool readAt(const uint8_t* y, int pitch, const Rect& rect, const Geometry& g, Stamp* out)
{
    const int bandLines = bandHeight(rect.height);
    double v[kCells];
    for (int c = 0; c < kCells; c++)
        v[c] = sampleCell(y, pitch, rect, g, bandLines, c);
    const double white = v[0], black = v[1];
    if (white - black < kMinContrast)
        return false;
    const double mid = (white + black) / 2;
    // With the levels as drawn, 235 and 16, mid is 125.5 and margin 21.9, so a cell between about
    // 103.6 and 147.4 is refused as undecided.
    const double margin = kMinMargin * (white - black);
    uint64_t bits = 0;
    for (int c = 2; c < kCells; c++) {
        if (std::fabs(v[c] - mid) < margin)
            return false;
        bits = bits << 1 | (v[c] > mid ? 1 : 0);
    }
    Stamp s;
    s.source = static_cast<uint32_t>(bits >> 40) & kSourceMask;
    s.frame = static_cast<uint32_t>(bits >> 16) & kFrameMask;
    if (checkWord(s) != static_cast<uint16_t>(bits))
        return false;
    *out = s;
    return true;
}

}  // namespace

// A bitwise CRC-16, top bit first, with polynomial 0x1021 and start value 0xFFFF, over the source
// byte and the three frame bytes, high byte first. Writer and reader share it, so changing a
// constant makes pictures stamped earlier unreadable.
uint16_t checkWord(const Stamp& s)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(s.source), static_cast<uint8_t>(s.frame >> 16),
                              static_cast<uint8_t>(s.frame >> 8), static_cast<uint8_t>(s.frame)};
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; i++)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return static_cast<uint16_t>(crc ^ 0x5A5A);
}

int bandHeight(int height)
{
    // Rounds a sixth of the height to the nearest line: 576 gives 96 and 64 gives 11. Tiny
    // pictures still get one line per row of cells.
    const int h = (height + 3) / 6;
    return std::min(height, std::max(h, kRows));
}

void writeLuma(const Stamp& s, uint8_t* y, int width, int height, int pitch)
{
    if (!y || width < kColumns || height < kRows)
        return;
    const uint64_t bits = bitsOf(s);
    const int band = bandHeight(height);
    for (int line = 0; line < band; line++) {
        // An odd band splits unevenly: of 11 lines, 0 to 5 belong to the first row and 6 to 10 to
        // the second.
        const int row = line * kRows / band;
        uint8_t* p = y + static_cast<std::ptrdiff_t>(line) * pitch;
        for (int col = 0; col < kColumns; col++) {
            // The end of one cell is the start of the next, so rounding leaves no gap: at width
            // 704 the first cell covers 0 to 27 and the last 675 to 703.
            const int xa = col * width / kColumns, xb = (col + 1) * width / kColumns;
            std::memset(p + xa, cellWhite(bits, row * kColumns + col) ? kWhite : kBlack, static_cast<size_t>(xb - xa));
        }
    }
}

void writeNv12(const Stamp& s, uint8_t* y, int pitch, uint8_t* uv, int uvPitch, int width, int height)
{
    writeLuma(s, y, width, height, pitch);
    if (!uv || width < kColumns || height < kRows)
        return;
    // Rounded up, so that an odd band also covers the chroma line it shares with the picture
    // below.
    const int lines = (bandHeight(height) + 1) / 2;
    for (int line = 0; line < lines; line++)
        std::memset(uv + static_cast<std::ptrdiff_t>(line) * uvPitch, 128, static_cast<size_t>((width + 1) / 2 * 2));
}

void writeI420(const Stamp& s, uint8_t* y, int pitch, uint8_t* u, uint8_t* v, int uvPitch, int width, int height)
{
    writeLuma(s, y, width, height, pitch);
    if (!u || !v || width < kColumns || height < kRows)
        return;
    const int lines = (bandHeight(height) + 1) / 2;
    for (int line = 0; line < lines; line++) {
        std::memset(u + static_cast<std::ptrdiff_t>(line) * uvPitch, 128, static_cast<size_t>((width + 1) / 2));
        std::memset(v + static_cast<std::ptrdiff_t>(line) * uvPitch, 128, static_cast<size_t>((width + 1) / 2));
    }
}

Rect osdWindow(int width, int height, int winWidth, int winHeight)
{
    Rect r;
    const int band = bandHeight(height);
    // The margins shrink to zero when the window would not fit beside them. For 720x480 and a
    // 320x64 window the band is 80, bottom is 472 and top is 408.
    const int x = std::min(kOsdMargin, std::max(0, width - winWidth));
    const int w = std::min(winWidth, width - x);
    const int bottom = height - std::min(kOsdMargin, std::max(0, height - band - winHeight));
    // The two spare lines keep the window below the band even after its top is rounded down to an
    // even line.
    const int top = std::max(bottom - winHeight, band + 2);
    const int h = bottom - top;
    // Room for a band of two rows of at least two lines and the cells' width.
    if (w < 2 * kColumns || h < 6 * 2 * kRows)
        return r;
    // NV12 chroma covers two by two pixels, so position and size must be even. The height is taken
    // from the rounded top, which keeps the bottom in place.
    r.x = x & ~1;
    r.y = top & ~1;
    r.width = w & ~1;
    r.height = (bottom - r.y) & ~1;
    return r;
}

void writeOsdNv12(uint32_t channel, const Rect& window, uint8_t* y, uint8_t* uv, int pitch)
{
    if (!y || !uv || window.width <= 0 || window.height <= 0)
        return;
    for (int line = 0; line < window.height; line++)
        std::memset(y + static_cast<std::ptrdiff_t>(window.y + line) * pitch + window.x, kBlack,
                    static_cast<size_t>(window.width));
    // An interleaved chroma line has as many bytes as luma pixels, so window.x serves as the byte
    // offset; it has to be even to start on a U byte.
    for (int line = 0; line < window.height / 2; line++)
        std::memset(uv + static_cast<std::ptrdiff_t>(window.y / 2 + line) * pitch + window.x, 128,
                    static_cast<size_t>(window.width));
    writeLuma(Stamp{channel & kSourceMask, kOsdFrame}, y + static_cast<std::ptrdiff_t>(window.y) * pitch + window.x,
              window.width, window.height, pitch);
}

// The caller must make sure that the right and bottom edges of rect lie inside the plane, as the
// plane's size is not known here.
bool read(const uint8_t* y, int pitch, const Rect& rect, Stamp* out)
{
    if (!y || !out || rect.width < kColumns || rect.height < kRows * 2 || rect.x < 0 || rect.y < 0)
        return false;
    // The picture as given, and as it would lie if it had been cropped from
    // or padded to a width 720/704 of it (capture and coded widths).
    const double w = rect.width;
    const double ratios[] = {720.0 / 704.0, 704.0 / 720.0};
    Geometry tries[5] = {{static_cast<double>(rect.x), w}};
    int n = 1;
    // Each ratio is tried centred and then left-aligned. For a rect 704 wide at x 0 the first
    // ratio gives a picture 720 wide starting at -8, then at 0.
    for (double r : ratios) {
        tries[n++] = {rect.x - (r - 1) * w / 2, r * w};
        tries[n++] = {static_cast<double>(rect.x), r * w};
    }
    for (int i = 0; i < n; i++)
        if (readAt(y, pitch, rect, tries[i], out))
            return true;
    return false;
}

bool read(const uint8_t* y, int pitch, int width, int height, Stamp* out)
{
    return read(y, pitch, Rect{0, 0, width, height}, out);
}

bool readPacked422(const uint8_t* pixels, int pitch, int width, int height, int lumaByte, Stamp* out)
{
    if (!pixels || !out || width < kColumns || height < kRows * 2 || (lumaByte != 0 && lumaByte != 1) ||
        pitch < 2 * width)
        return false;
    std::vector<uint8_t> y(static_cast<size_t>(width) * height);
    for (int l = 0; l < height; l++) {
        const uint8_t* src = pixels + static_cast<std::ptrdiff_t>(l) * pitch + lumaByte;
        uint8_t* dst = y.data() + static_cast<std::ptrdiff_t>(l) * width;
        for (int x = 0; x < width; x++)
            dst[x] = src[2 * x];
    }
    return read(y.data(), width, width, height, out);
}

}  // namespace stamp
