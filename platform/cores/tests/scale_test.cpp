// The emulated scalers' picture scaling against libyuv's own scaler.
#include "picture.h"

#include <gtest/gtest.h>

#include <libyuv/scale.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// An NV12 picture of diagonal ramps, with a border of spare pitch on the right.
struct Picture {
    // Chroma rows round up, so a height of 289 gets 145 of them and the buffer holds 434 rows of
    // pitch bytes. The 0xEE fill marks bytes nobody has written, which the test later looks for.
    // pic points into bytes, so a copied Picture would still refer to the buffer of the one it was
    // copied from.
    Picture(int w, int h, int pitch) : bytes(size_t(pitch) * (h + (h + 1) / 2), 0xEE)
    {
        pic = cores::Nv12{bytes.data(), bytes.data() + size_t(pitch) * h, w, h, pitch};
    }
    void draw()
    {
        // Luma climbs from 48 to 193 over 37 columns and then drops back; each row shifts the
        // pattern by two. At row 1, column 36 the sum 38 wraps to 1, giving 48 + 150 / 37 = 52.
        for (int r = 0; r < pic.height; ++r)
            for (int c = 0; c < pic.width; ++c)
                pic.y[size_t(r) * pic.pitch + c] = static_cast<uint8_t>(48 + ((c + 2 * r) % 37) * 150 / 37);
        // U stays within 64 to 183 and V within 71 to 200, with different slopes, so swapped
        // chroma samples would show up as differences.
        for (int r = 0; r < (pic.height + 1) / 2; ++r)
            for (int c = 0; c < pic.width / 2; ++c) {
                pic.uv[size_t(r) * pic.pitch + 2 * c] = static_cast<uint8_t>(64 + (c * 3 + r) % 120);
                pic.uv[size_t(r) * pic.pitch + 2 * c + 1] = static_cast<uint8_t>(200 - (c + r * 5) % 130);
            }
    }
    std::vector<uint8_t> bytes;
    cores::Nv12 pic;
};

// libyuv's plane scaler as the emulation asks for it: averaging where the
// picture shrinks by half or more, else bilinear.
void reference(const uint8_t* s, int sp, int sw, int sh, uint8_t* d, int dp, int dw, int dh)
{
    // One direction is enough to choose averaging: 720x576 to 600x192 takes the box filter because
    // 384 <= 576, though the width barely shrinks. 720x576 to 704x576 meets neither test and is
    // bilinear.
    const auto f = dw * 2 <= sw || dh * 2 <= sh ? libyuv::kFilterBox : libyuv::kFilterBilinear;
    libyuv::ScalePlane(s, sp, sw, sh, d, dp, dw, dh, f);
}

// Every sample of both planes within two levels of libyuv's, and nothing
// written into the spare pitch.
TEST(Scale, EverySizeMatchesTheLibrarysScaler)
{
    struct Case {
        int sw, sh, dw, dh;
    };
    // Covers slight and strong shrinking, growth, an odd-sized source, and 100x50 to 300x20, which
    // grows in one direction while it shrinks in the other.
    const Case cases[] = {
        {720, 576, 704, 576},   {720, 480, 704, 480},   {720, 576, 352, 288},  {720, 576, 176, 144},
        {360, 288, 352, 288},   {352, 288, 480, 270},   {352, 288, 704, 576},  {352, 288, 704, 288},
        {353, 289, 704, 576},   {1920, 1080, 704, 576}, {704, 576, 1920, 1080}, {720, 576, 600, 192},
        {100, 50, 300, 20},     {16, 16, 18, 18},       {720, 576, 360, 288},  {720, 576, 540, 432},
        {1920, 1080, 1280, 720}, {2, 2, 6, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " + std::to_string(c.dw) + "x" +
                     std::to_string(c.dh));
        // The two pitches exceed their widths by different amounts, so stepping rows by the width,
        // or by the other picture's pitch, would misplace samples.
        Picture in(c.sw, c.sh, c.sw + 24), out(c.dw, c.dh, c.dw + 40);
        in.draw();
        cores::scale(in.pic, out.pic);

        // The reference: luma as it is, chroma as two planes.
        std::vector<uint8_t> y(size_t(c.dw) * c.dh);
        reference(in.pic.y, in.pic.pitch, c.sw, c.sh, y.data(), c.dw, c.dw, c.dh);
        // Source chroma rounds down and destination chroma rounds up: 353x289 is read as 176x144
        // chroma samples.
        const int sw = c.sw / 2, sh = c.sh / 2, dw = (c.dw + 1) / 2, dh = (c.dh + 1) / 2;
        // ScalePlane treats a plane as single samples, so the interleaved U and V are taken apart
        // first and scaled separately, without spare pitch.
        std::vector<uint8_t> u(size_t(sw) * sh), v(u.size()), du(size_t(dw) * dh), dv(du.size());
        for (int r = 0; r < sh; ++r)
            for (int x = 0; x < sw; ++x) {
                u[size_t(r) * sw + x] = in.pic.uv[size_t(r) * in.pic.pitch + 2 * x];
                v[size_t(r) * sw + x] = in.pic.uv[size_t(r) * in.pic.pitch + 2 * x + 1];
            }
        reference(u.data(), sw, sw, sh, du.data(), dw, dw, dh);
        reference(v.data(), sw, sw, sh, dv.data(), dw, dw, dh);

        // One maximum over luma, U and V. The bytes are promoted to int before the subtraction, so
        // a negative difference doesn't wrap.
        int worst = 0;
        for (int r = 0; r < c.dh; ++r)
            for (int x = 0; x < c.dw; ++x)
                worst = std::max(worst, std::abs(out.pic.y[size_t(r) * out.pic.pitch + x] - y[size_t(r) * c.dw + x]));
        for (int r = 0; r < dh; ++r)
            for (int x = 0; x < dw; ++x) {
                worst = std::max(worst, std::abs(out.pic.uv[size_t(r) * out.pic.pitch + 2 * x] - du[size_t(r) * dw + x]));
                worst = std::max(worst, std::abs(out.pic.uv[size_t(r) * out.pic.pitch + 2 * x + 1] - dv[size_t(r) * dw + x]));
            }
        EXPECT_LE(worst, 2);
        size_t touched = 0;
        // Walks luma and chroma rows in one go, as the chroma plane starts right after the last
        // luma row. Each row is checked from the end of its samples to the pitch: columns 704 to
        // 743 for a 704 wide output.
        for (int r = 0; r < c.dh + dh; ++r)
            for (int x = r < c.dh ? c.dw : 2 * dw; x < out.pic.pitch; ++x)
                touched += out.bytes[size_t(r) * out.pic.pitch + x] != 0xEE;
        EXPECT_EQ(touched, 0u) << "samples written beyond the picture's width";
    }
}

}  // namespace
