// Pictures of the emulated capture and scalers.
#include "picture.h"

#include "stamp/stamp.h"

#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace cores {

namespace {

// Takes an int so that results outside a byte saturate instead of wrapping: 300 becomes 255 and -5
// becomes 0.
uint8_t clamp8(int v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); }

void fillPlanes(const Nv12& pic, int fromLine, uint8_t y, uint8_t cb, uint8_t cr)
{
    for (int r = fromLine; r < pic.height; ++r)
        std::memset(pic.y + size_t(r) * pic.pitch, y, size_t(pic.width));
    for (int r = fromLine / 2; r < pic.height / 2; ++r) {
        uint8_t* row = pic.uv + size_t(r) * pic.pitch;
        for (int c = 0; c + 1 < pic.width; c += 2) {
            row[c] = cb;
            row[c + 1] = cr;
        }
    }
}

}  // namespace

void drawScene(const Nv12& pic, const Scene& s)
{
    if (!s.present) {
        fillPlanes(pic, 0, kBlankLuma, 128, 128);
        return;
    }
    const int band = stamp::bandHeight(pic.height);
    fillPlanes(pic, 0, kBlankLuma, 128, 128);
    // Returns before the stripes and the box, so a covered picture shows neither.
    if (s.covered) {
        fillPlanes(pic, band, kCoveredLuma, 128, 128);
        return;
    }
    // Diagonal stripes whose spacing and tint tell the channels apart.
    const int period = 24 + 4 * int(s.channel % 8);
    // Channel 0 has a period of 24 pixels and channel 3 one of 36; from channel 8 the spacings
    // repeat. Luma climbs from 48 and stays below 168.
    for (int r = band; r < pic.height; ++r) {
        uint8_t* row = pic.y + size_t(r) * pic.pitch;
        for (int c = 0; c < pic.width; ++c)
            row[c] = static_cast<uint8_t>(48 + ((c + r) % period) * 120 / period);
    }
    // Channel 1 gets cb 133 and cr 149. Both values stay within 96 to 159, and as 37 and 53 are
    // odd, the first 64 channels all differ in tint.
    const uint8_t cb = static_cast<uint8_t>(96 + (s.channel * 37) % 64), cr = static_cast<uint8_t>(96 + (s.channel * 53) % 64);
    for (int r = band / 2; r < pic.height / 2; ++r) {
        uint8_t* row = pic.uv + size_t(r) * pic.pitch;
        for (int c = 0; c + 1 < pic.width; c += 2) {
            row[c] = cb;
            row[c + 1] = cr;
        }
    }
    if (s.box)
        drawBox(pic, s, kBoxLuma);
}

// A tenth of the width, bouncing across the area below the band.
Area boxArea(const Nv12& pic, const Scene& s)
{
    const int band = stamp::bandHeight(pic.height);
    const int bw = std::max(8, pic.width / 10) & ~1, bh = std::max(8, pic.height / 8) & ~1;
    const int spanX = std::max(1, pic.width - bw), spanY = std::max(1, pic.height - band - bh);
    // Eight pixels a frame across and, through t / 2, four lines down. Without motion the box
    // rests at a place set by the channel.
    const uint64_t t = s.motion ? s.frame * 8 : 0;
    // Folds a growing position into a back-and-forth path: with span 100, p = 130 gives 200 - 130
    // = 70. The spans are at least 1, which keeps the modulus from being zero.
    auto bounce = [](uint64_t p, int span) {
        const uint64_t q = p % (2 * uint64_t(span));
        return int(q < uint64_t(span) ? q : 2 * uint64_t(span) - q);
    };
    Area a;
    a.x = bounce(t + s.channel * 40, spanX) & ~1;
    a.y = (band + bounce(t / 2 + s.channel * 20, spanY)) & ~1;
    // The minimum size of 8 can exceed a tiny picture, so the box is cut at the right and bottom
    // edges.
    a.width = std::max(0, std::min(bw, pic.width - a.x));
    a.height = std::max(0, std::min(pic.height, a.y + bh) - a.y);
    if (!a.width || !a.height)
        a = Area{};
    return a;
}

void drawBox(const Nv12& pic, const Scene& s, uint8_t luma)
{
    // The position depends only on the picture size and the scene, so boxArea gives callers the
    // same rectangle that is painted here. Only luma changes; the stripes' tint stays.
    const Area a = boxArea(pic, s);
    for (int r = a.y; r < a.y + a.height; ++r)
        std::memset(pic.y + size_t(r) * pic.pitch + a.x, luma, size_t(a.width));
}

// Does no clipping: the area must lie inside both pictures, and it lands at the same position in
// dst.
void copyLuma(const Nv12& src, const Nv12& dst, const Area& a)
{
    for (int r = a.y; r < a.y + a.height; ++r)
        std::memcpy(dst.y + size_t(r) * dst.pitch + a.x, src.y + size_t(r) * src.pitch + a.x, size_t(a.width));
}

// 128 is both the pivot and the unit of contrast. With contrast 64 and brightness 10, 200 becomes
// 72 * 64 / 128 + 128 + 10 = 174.
uint8_t ColourControls::luma(uint8_t v) const { return clamp8((v - 128) * contrast / 128 + 128 + brightness); }

void applyColour(const Nv12& pic, const ColourControls& c)
{
    if (c.neutral())
        return;
    const int band = stamp::bandHeight(pic.height);
    uint8_t lut[256], clut[256];
    // Working out all 256 values once leaves a single lookup per byte. Cb and Cr can share a table
    // because both are centred on 128.
    for (int v = 0; v < 256; ++v) {
        lut[v] = c.luma(static_cast<uint8_t>(v));
        clut[v] = clamp8((v - 128) * c.saturation / 128 + 128);
    }
    for (int r = band; r < pic.height; ++r) {
        uint8_t* row = pic.y + size_t(r) * pic.pitch;
        for (int x = 0; x < pic.width; ++x)
            row[x] = lut[row[x]];
    }
    // Rounded up so that a chroma row shared with the last line of an odd band stays unchanged: a
    // band of 5 starts at row 3.
    for (int r = (band + 1) / 2; r < pic.height / 2; ++r) {
        uint8_t* row = pic.uv + size_t(r) * pic.pitch;
        for (int x = 0; x < (pic.width & ~1); ++x)
            row[x] = clut[row[x]];
    }
}

void paintMask(const Nv12& pic, const MaskWindow& m)
{
    const int band = stamp::bandHeight(pic.height);
    // Left and top snap to even positions so that painting starts on a Cb byte and a whole chroma
    // row. The top never enters the band: with a band of 5, the earliest line is 6.
    const int x0 = std::max(0, m.x) & ~1, y0 = std::max(band + (band & 1), m.y & ~1);
    const int x1 = std::min(pic.width, m.x + m.width), y1 = std::min(pic.height, m.y + m.height);
    if (x1 <= x0 || y1 <= y0)
        return;
    for (int r = y0; r < y1; ++r)
        std::memset(pic.y + size_t(r) * pic.pitch + x0, m.luma, size_t(x1 - x0));
    for (int r = y0 / 2; r < (y1 + 1) / 2; ++r) {
        uint8_t* row = pic.uv + size_t(r) * pic.pitch;
        for (int c = x0; c < x1 && c + 1 < pic.width; c += 2) {
            row[c] = m.cb;
            row[c + 1] = m.cr;
        }
    }
}

void drawStamp(const Nv12& pic, uint32_t channel, uint64_t frame)
{
    stamp::Stamp s;
    s.source = channel & stamp::kSourceMask;
    s.frame = static_cast<uint32_t>(frame & stamp::kFrameMask);
    stamp::writeNv12(s, pic.y, pic.pitch, pic.uv, pic.pitch, pic.width, pic.height);
}

namespace {

// A thread's scratch bytes: grown when too small, never cleared (each use
// writes what it reads).
struct Scratch {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    // Growing discards the old bytes and invalidates earlier pointers, so a user needing several
    // buffers must ask for them in one call and divide the result.
    uint8_t* get(size_t n)
    {
        if (size < n) {
            bytes.reset(new uint8_t[n]);
            size = n;
        }
        return bytes.get();
    }
};

// One plane: averaging where it shrinks by more than half both ways, else
// bilinear. The scaler's pass across the rows is several times dearer than
// its pass down the columns, so a bilinear change of width is made as one
// down the columns of the transposed plane (the same filter, turned).
// libyuv's own paths for halves, three quarters, three eighths and doubled
// widths stay.
void scalePlane(const uint8_t* src, int srcPitch, int sw, int sh, uint8_t* dst, int dstPitch, int dw, int dh)
{
    const bool box = dw * 2 < sw && dh * 2 < sh;
    const bool ownPath = (2 * dw == sw && 2 * dh == sh) || (4 * dw == 3 * sw && 4 * dh == 3 * sh) ||
                         (8 * dw == 3 * sw && 8 * dh == 3 * sh) || (dw + 1) / 2 == sw;
    if (box || ownPath || dw == sw || sw < 2 || sh < 2 || dw < 2 || dh < 2) {
        libyuv::ScalePlane(src, srcPitch, sw, sh, dst, dstPitch, dw, dh, box ? libyuv::kFilterBox : libyuv::kFilterBilinear);
        return;
    }
    // Must stay separate from the scratch in scale, whose u, v, du and dv pointers are in use
    // during this call; growing a shared one would free them.
    thread_local Scratch scratch;
    // The first stage needs no room when the height is unchanged.
    const size_t rowsSize = dh != sh ? size_t(sw) * dh : 0, turnedSize = size_t(dh) * sw;
    uint8_t* const rows = scratch.get(rowsSize + turnedSize + size_t(dh) * dw);
    uint8_t* const turned = rows + rowsSize;  // dh wide, sw high
    uint8_t* const scaled = turned + turnedSize;  // dh wide, dw high
    const uint8_t* v = src;
    int vPitch = srcPitch;
    if (dh != sh) {
        libyuv::ScalePlane(src, srcPitch, sw, sh, rows, sw, sw, dh, libyuv::kFilterBilinear);
        v = rows;
        vPitch = sw;
    }
    // For 1000x600 to 700x600, the turned plane is 600 wide and 1000 high, is scaled to 700 high,
    // and is turned back to 700 wide.
    libyuv::TransposePlane(v, vPitch, turned, dh, sw, dh);
    libyuv::ScalePlane(turned, dh, dh, sw, scaled, dh, dh, dw, libyuv::kFilterBilinear);
    libyuv::TransposePlane(scaled, dh, dst, dstPitch, dh, dw);
}

}  // namespace

void scale(const Nv12& src, const Nv12& dst)
{
    scalePlane(src.y, src.pitch, src.width, src.height, dst.y, dst.pitch, dst.width, dst.height);
    // The chroma plane as two planes of their own: the plane scaler has
    // vector code for every filter, the interleaved one not for all.
    const int sw = src.width / 2, sh = src.height / 2, dw = (dst.width + 1) / 2, dh = (dst.height + 1) / 2;
    // A source under two pixels either way has no chroma to scale; luma is already done.
    if (sw < 1 || sh < 1)
        return;
    thread_local Scratch planes;
    // One block holds u, v, du and dv in that order. The output sizes round up, so a 5-pixel-wide
    // dst takes 3 pairs, 6 bytes, in each chroma row.
    const size_t in = size_t(sw) * sh, out = size_t(dw) * dh;
    uint8_t* u = planes.get(2 * (in + out));
    uint8_t* v = u + in;
    uint8_t* du = v + in;
    uint8_t* dv = du + out;
    libyuv::SplitUVPlane(src.uv, src.pitch, u, sw, v, sw, sw, sh);
    scalePlane(u, sw, sw, sh, du, dw, dw, dh);
    scalePlane(v, sw, sw, sh, dv, dw, dw, dh);
    libyuv::MergeUVPlane(du, dw, dv, dw, dst.uv, dst.pitch, dw, dh);
}

// The size comes from dst alone and nothing is scaled, so src must be at least as large.
void copyPicture(const Nv12& src, const Nv12& dst)
{
    libyuv::CopyPlane(src.y, src.pitch, dst.y, dst.pitch, dst.width, dst.height);
    libyuv::CopyPlane(src.uv, src.pitch, dst.uv, dst.pitch, 2 * ((dst.width + 1) / 2), (dst.height + 1) / 2);
}

}  // namespace cores
