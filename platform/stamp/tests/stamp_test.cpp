// Stamps written into test pictures and read back: as drawn, inside a
// rectangle, scaled down (libyuv) and after H.264 / MJPEG coding (libavcodec).
#include "stamp/stamp.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}
#include <libyuv.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using stamp::Rect;
using stamp::Stamp;

// A 4:2:0 picture (planar, or NV12 when nv12) with a stamp below which a box
// moves over a textured background.
struct Picture {
    // One pitch serves luma and chroma, so the chroma planes have room for interleaved UV lines as
    // well as for half-width planar ones.
    int width, height, pitch;
    std::vector<uint8_t> y, u, v;  // v unused for NV12 (u holds UV)

    Picture(int w, int h, int padding = 0) : width(w), height(h), pitch(w + padding)
    {
        y.assign(static_cast<size_t>(pitch) * h, 0);
        u.assign(static_cast<size_t>(pitch) * ((h + 1) / 2), 128);
        v.assign(static_cast<size_t>(pitch) * ((h + 1) / 2), 128);
    }
    int uvPitch() const { return pitch; }
};

// Fills the whole picture, the band area included, so it has to run before a stamp is drawn. The
// same frame number gives the same picture, which makes failures repeatable.
void scene(Picture& p, unsigned frame)
{
    uint32_t noise = frame * 2654435761u + 1;
    for (int yy = 0; yy < p.height; yy++) {
        uint8_t* line = &p.y[static_cast<size_t>(yy) * p.pitch];
        for (int xx = 0; xx < p.width; xx++) {
            noise = noise * 1664525u + 1013904223u;
            // The checkerboard gives 60 or 100 and the top five noise bits add 0 to 31, so the
            // background stays within 60 to 131, between the stamp's black and white.
            line[xx] = static_cast<uint8_t>(60 + ((xx / 8 + yy / 8) & 1) * 40 + (noise >> 27));
        }
    }
    for (int yy = 0; yy < (p.height + 1) / 2; yy++)
        for (int xx = 0; xx < (p.width + 1) / 2; xx++) {
            p.u[static_cast<size_t>(yy) * p.pitch + xx] = static_cast<uint8_t>(90 + xx % 60);
            p.v[static_cast<size_t>(yy) * p.pitch + xx] = static_cast<uint8_t>(160 - yy % 50);
        }
    const int box = p.width / 8;
    // The modulo keeps the box inside the lines: at width 720 the box is 90 wide and starts at 0
    // to 629.
    const int bx = static_cast<int>((frame * 13) % static_cast<unsigned>(p.width - box));
    const int by = p.height / 3 + static_cast<int>((frame * 7) % static_cast<unsigned>(p.height / 2));
    for (int yy = by; yy < std::min(p.height, by + box); yy++)
        std::memset(&p.y[static_cast<size_t>(yy) * p.pitch + bx], 220, static_cast<size_t>(box));
}

// Scene first, stamp second: the other way round the background would overwrite the band. Both
// chroma planes are planar here, so the result is a 4:2:0 picture in three planes.
Picture stamped(int w, int h, Stamp s, unsigned frame = 0)
{
    Picture p(w, h);
    scene(p, frame);
    stamp::writeI420(s, p.y.data(), p.pitch, p.u.data(), p.v.data(), p.uvPitch(), w, h);
    return p;
}

TEST(Stamp, RoundTripAtCaptureAndCodedSizes)
{
    const struct {
        int w, h;
    } sizes[] = {{720, 576}, {720, 480}, {704, 576}, {704, 480}, {352, 288}, {176, 144}};
    // Covers both ends of each field as well as a frame number with just its top bit set, which
    // would expose a shift or mask that is one bit off.
    const Stamp stamps[] = {{0, 0}, {3, 1}, {15, 0xFFFFFF}, {255, 123456}, {31, 0x800000}};
    for (const auto& sz : sizes)
        for (const Stamp& s : stamps) {
            SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h << " " << s.source << "/" << s.frame);
            Picture p = stamped(sz.w, sz.h, s, s.frame);
            // No stamp in the list has these values, so a read that reports success without
            // filling got fails the comparison.
            Stamp got{99, 99};
            ASSERT_TRUE(stamp::read(p.y.data(), p.pitch, sz.w, sz.h, &got));
            EXPECT_EQ(got, s);
        }
    // Values beyond the fields are taken modulo their range.
    Picture p = stamped(352, 288, Stamp{0x105, 0x1000002});
    Stamp got;
    ASSERT_TRUE(stamp::read(p.y.data(), p.pitch, 352, 288, &got));
    // 0x105 keeps its low eight bits, 5, and 0x1000002 its low 24 bits, 2. The check word must
    // have been computed over these reduced values, or the read would already fail.
    EXPECT_EQ(got, (Stamp{5, 2}));
}

TEST(Stamp, Nv12WithPaddedPitchAndNeutralChroma)
{
    const int w = 352, h = 288, pitch = 384;
    // The fill values 77 and 200 differ from what the writer puts into either plane, so touched
    // and untouched bytes can be told apart.
    std::vector<uint8_t> y(static_cast<size_t>(pitch) * h, 77), uv(static_cast<size_t>(pitch) * h / 2, 200);
    stamp::writeNv12(Stamp{9, 77}, y.data(), pitch, uv.data(), pitch, w, h);
    Stamp got;
    ASSERT_TRUE(stamp::read(y.data(), pitch, w, h, &got));
    EXPECT_EQ(got, (Stamp{9, 77}));
    const int band = stamp::bandHeight(h);
    EXPECT_EQ(uv[static_cast<size_t>(band / 2 - 1) * pitch + w - 1], 128);
    EXPECT_EQ(uv[static_cast<size_t>(band / 2 + 1) * pitch], 200) << "below the band untouched";
    EXPECT_EQ(y[static_cast<size_t>(pitch - 1)], 77) << "padding untouched";
}

// A stamped picture interleaved as 4:2:2 (luma first or second in each
// byte pair, lines padded): read with the luma byte it has, not with the
// other one, whose chroma carries no stamp.
TEST(Stamp, Packed422WithEitherLumaByte)
{
    const struct {
        int w, h, padding;
    } sizes[] = {{720, 576, 32}, {1920, 1080, 0}, {176, 144, 6}};
    for (const auto& sz : sizes)
        for (int lumaByte : {0, 1}) {
            SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h << " luma byte " << lumaByte);
            // Makes the frame number depend on the luma byte: 720x576 gives source 120 and frame
            // 1728 or 1729, so the two variants cannot pass with each other's stamp.
            const Stamp s{static_cast<uint32_t>(sz.w % 200), static_cast<uint32_t>(sz.h * 3 + lumaByte)};
            const Picture p = stamped(sz.w, sz.h, s, 3);
            const int pitch = 2 * sz.w + sz.padding;
            std::vector<uint8_t> packed(static_cast<size_t>(pitch) * sz.h, 0);
            for (int yy = 0; yy < sz.h; yy++)
                for (int xx = 0; xx < sz.w; xx++) {
                    uint8_t* pair = &packed[static_cast<size_t>(yy) * pitch + 2 * xx];
                    // Two lines and two columns share a chroma sample in 4:2:0, so each is
                    // repeated over two lines; even pixels then carry U and odd ones V.
                    const size_t c = static_cast<size_t>(yy / 2) * p.pitch + xx / 2;
                    pair[lumaByte] = p.y[static_cast<size_t>(yy) * p.pitch + xx];
                    pair[1 - lumaByte] = xx % 2 ? p.v[c] : p.u[c];
                }
            Stamp got{99, 99};
            ASSERT_TRUE(stamp::readPacked422(packed.data(), pitch, sz.w, sz.h, lumaByte, &got));
            EXPECT_EQ(got, s);
            // Under the band writeI420 made the chroma 128, so the two level cells come out equal
            // and the contrast test refuses the picture.
            EXPECT_FALSE(stamp::readPacked422(packed.data(), pitch, sz.w, sz.h, 1 - lumaByte, &got));
        }
    // Arguments no picture can have.
    std::vector<uint8_t> any(2 * 64 * 64, 128);
    // The calls below each have one argument wrong and the rest valid, so each shows that its own
    // check works.
    Stamp got;
    EXPECT_FALSE(stamp::readPacked422(any.data(), 2 * 64 - 1, 64, 64, 0, &got)) << "pitch below two bytes a pixel";
    EXPECT_FALSE(stamp::readPacked422(any.data(), 2 * 64, 64, 64, 2, &got)) << "no such luma byte";
    EXPECT_FALSE(stamp::readPacked422(nullptr, 2 * 64, 64, 64, 0, &got));
}

// Brightness and contrast applied to the stamped picture, as the capture
// applies the decoder chip's picture controls.
TEST(Stamp, SurvivesBrightnessAndContrast)
{
    const struct {
        double gain;
        int offset;
        bool found;
    } cases[] = {{1.0, 0, true}, {0.3, 0, true}, {0.5, 60, true}, {0.5, -60, true}, {1.8, 0, true},
                 {1.0, 120, true}, {0.1, 0, false}};
    // A single stamped picture serves as the source for all cases; each works on its own copy, so
    // the changes do not add up.
    const Picture p = stamped(704, 576, Stamp{12, 3456});
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gain << " " << c.offset);
        Picture q = p;
        for (auto& b : q.y)
            b = static_cast<uint8_t>(std::clamp(static_cast<int>((b - 128) * c.gain + 128 + c.offset), 0, 255));
        Stamp got;
        // Gain 0.3 leaves the levels at 160 and 94, still 66 apart. Gain 0.1 leaves 138 and 116,
        // and a difference of 22 is below the 40 the reader asks for. With an offset of 120 white
        // clips at 255 while black becomes 136, which is still enough.
        EXPECT_EQ(stamp::read(q.y.data(), q.pitch, 704, 576, &got), c.found);
        if (c.found) {
            EXPECT_EQ(got, (Stamp{12, 3456}));
        }
    }
}

// Every single cell turned to the other colour fails the read.
TEST(Stamp, OneFlippedCellFails)
{
    const int w = 704, h = 576;
    Picture p = stamped(w, h, Stamp{7, 4242});
    const int band = stamp::bandHeight(h);
    // Turning cell 0 or 1 makes the two levels equal, so the contrast test fails. Turning one of
    // the others changes a single bit of the source, the frame or the check word, which a CRC
    // detects.
    for (int c = 0; c < stamp::kColumns * stamp::kRows; c++) {
        SCOPED_TRACE(c);
        Picture q = p;
        const int row = c / stamp::kColumns, col = c % stamp::kColumns;
        // The cell's edges must be computed as writeLuma computes them, so that the whole cell is
        // turned and its neighbours stay as they are. The band has 96 lines here, so both rows are
        // 48 high.
        const int xa = col * w / stamp::kColumns, xb = (col + 1) * w / stamp::kColumns;
        const int ya = row * band / stamp::kRows, yb = (row + 1) * band / stamp::kRows;
        // One pixel from the centre of the cell tells its colour, since the stamp was just drawn
        // and its cells are uniform.
        const uint8_t was = q.y[static_cast<size_t>((ya + yb) / 2) * q.pitch + (xa + xb) / 2];
        for (int yy = ya; yy < yb; yy++)
            std::memset(&q.y[static_cast<size_t>(yy) * q.pitch + xa],
                        was == stamp::kWhite ? stamp::kBlack : stamp::kWhite, static_cast<size_t>(xb - xa));
        Stamp got;
        EXPECT_FALSE(stamp::read(q.y.data(), q.pitch, w, h, &got));
    }
}

TEST(Stamp, NothingFoundWithoutAStamp)
{
    const int w = 720, h = 576;
    Picture flat(w, h);
    // Equal luma everywhere gives equal level cells and so no contrast at all.
    std::fill(flat.y.begin(), flat.y.end(), 16);
    Picture scenery(w, h);
    scene(scenery, 5);
    std::vector<uint8_t> random(static_cast<size_t>(w) * h);
    Stamp got;
    EXPECT_FALSE(stamp::read(flat.y.data(), flat.pitch, w, h, &got));
    EXPECT_FALSE(stamp::read(scenery.y.data(), scenery.pitch, w, h, &got));
    // The fixed start value makes the 50 pictures the same in each run, so the expected count of
    // zero is not a matter of luck.
    uint32_t rng = 1;
    unsigned found = 0;
    for (int i = 0; i < 50; i++) {
        for (auto& b : random) {
            rng = rng * 1664525u + 1013904223u;
            // Takes the top byte, because the low bits of such a generator repeat after short
            // periods.
            b = static_cast<uint8_t>(rng >> 24);
        }
        // The reader averages hundreds of samples in each cell, so random cells all come out near
        // 127 and the contrast test refuses them.
        found += stamp::read(random.data(), w, w, h, &got) ? 1 : 0;
    }
    EXPECT_EQ(found, 0u);
    // The height of 4 lines would do, but 10 pixels cannot hold 25 columns.
    EXPECT_FALSE(stamp::read(flat.y.data(), flat.pitch, Rect{0, 0, 10, 4}, &got)) << "too small";
    EXPECT_FALSE(stamp::read(nullptr, flat.pitch, w, h, &got));
}

// Pictures scaled down into the tiles of a preview grid: each tile is read
// from its rectangle alone.
TEST(Stamp, ScaledIntoAGridOfTiles)
{
    const struct {
        const char* what;
        int srcW, srcH, cropX;  // cropX: pixels cut from each side before scaling
        int cols, rows;
        libyuv::FilterMode filter;
    } cases[] = {
        {"2x2 grid, box", 720, 576, 0, 2, 2, libyuv::kFilterBox},
        {"4x4 grid, bilinear", 720, 576, 0, 4, 4, libyuv::kFilterBilinear},
        {"8x4 grid (32 inputs), box", 720, 576, 0, 8, 4, libyuv::kFilterBox},
        {"8x4 grid, bilinear, NTSC", 720, 480, 0, 8, 4, libyuv::kFilterBilinear},
        {"8x4 grid, nearest", 720, 576, 0, 8, 4, libyuv::kFilterNone},
        {"6x6 grid, 704 cut from 720", 720, 576, 8, 6, 6, libyuv::kFilterBox},
        {"8x8 grid, 704 cut from 720", 720, 576, 8, 8, 8, libyuv::kFilterBilinear},
    };
    const int gw = 704, gh = 576;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> grid(static_cast<size_t>(gw) * gh, 0);
        // Division rounds down, so a grid need not fill the plane: six columns of 117 pixels leave
        // two columns of pixels unused at the right. The 8x8 grid has the smallest tiles, 88x72,
        // with cells of 3.52 pixels and a band of 12 lines.
        const int tw = gw / c.cols, th = gh / c.rows;
        for (int t = 0; t < c.cols * c.rows; t++) {
            // The tile number goes into both fields, so a read that strays into a neighbouring
            // tile shows up as a wrong source.
            Picture p = stamped(c.srcW, c.srcH, Stamp{static_cast<uint32_t>(t), 1000u + t}, t);
            const int x = (t % c.cols) * tw, y = (t / c.cols) * th;
            // With cropX 8 the outer 8 pixels on both sides are missing from the tile, and with
            // them part of the first and last columns. In a tile 88 wide the uncut picture would
            // span 90 pixels starting at -1, which is the centred 720/704 geometry that read
            // tries.
            libyuv::ScalePlane(p.y.data() + c.cropX, p.pitch, c.srcW - 2 * c.cropX, c.srcH,
                               grid.data() + static_cast<size_t>(y) * gw + x, gw, tw, th, c.filter);
        }
        // Reading waits until the grid is full, so that a tile is read with its neighbours' pixels
        // already around it.
        for (int t = 0; t < c.cols * c.rows; t++) {
            SCOPED_TRACE(t);
            const Rect r{(t % c.cols) * tw, (t / c.cols) * th, tw, th};
            Stamp got;
            ASSERT_TRUE(stamp::read(grid.data(), gw, r, &got));
            EXPECT_EQ(got, (Stamp{static_cast<uint32_t>(t), 1000u + t}));
        }
    }
}

// The OSD mark of a channel lies below the picture's stamp band and inside
// the picture; both read back, as drawn and with the picture scaled to half
// (an OSD before a half-size output).
TEST(Stamp, OsdMarkBesideThePictureStamp)
{
    // The small pictures exercise the clipping. 176x144 is narrower than the window, so the side
    // margin drops to 0 and the width to 176. For 352x96 the band is 16 and bottom is 88, which
    // puts the top at 24.
    const struct {
        int w, h;
        Rect window;
    } cases[] = {
        {720, 480, {8, 408, 320, 64}},  {720, 576, {8, 504, 320, 64}},  {352, 240, {8, 168, 320, 64}},
        {176, 144, {0, 72, 176, 64}},   {1920, 1080, {8, 1008, 320, 64}}, {352, 96, {8, 24, 320, 64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        const Rect win = stamp::osdWindow(c.w, c.h, 320, 64);
        EXPECT_EQ(win.x, c.window.x);
        EXPECT_EQ(win.y, c.window.y);
        EXPECT_EQ(win.width, c.window.width);
        EXPECT_EQ(win.height, c.window.height);
        EXPECT_GE(win.y, stamp::bandHeight(c.h)) << "clear of the picture's stamp";
        EXPECT_LE(win.y + win.height, c.h);
        EXPECT_LE(win.x + win.width, c.w);

        // The 16 bytes of padding make pitch and width differ, so a mix-up of the two would show.
        Picture p(c.w, c.h, 16);
        scene(p, 7);
        std::vector<uint8_t> uv(static_cast<size_t>(p.pitch) * (c.h / 2), 77);
        stamp::writeNv12(Stamp{9, 4321}, p.y.data(), p.pitch, uv.data(), p.pitch, c.w, c.h);
        // Drawn after the picture's own stamp. Both must still read back below, which fails if the
        // window overlaps the band.
        stamp::writeOsdNv12(12, win, p.y.data(), uv.data(), p.pitch);
        Stamp got;
        ASSERT_TRUE(stamp::read(p.y.data(), p.pitch, c.w, c.h, &got));
        EXPECT_EQ(got, (Stamp{9, 4321}));
        ASSERT_TRUE(stamp::read(p.y.data(), p.pitch, win, &got));
        EXPECT_EQ(got, (Stamp{12, stamp::kOsdFrame}));
        EXPECT_EQ(uv[static_cast<size_t>(win.y / 2) * p.pitch + win.x], 128) << "neutral chroma in the window";

        // The window's even position and size halve exactly. Its band of 11 lines shrinks to 5.5
        // while the reader assumes 5 for 32 lines, a mismatch that sampling the middle half of the
        // cells has to absorb.
        const int hw = c.w / 2, hh = c.h / 2;
        std::vector<uint8_t> half(static_cast<size_t>(hw) * hh);
        libyuv::ScalePlane(p.y.data(), p.pitch, c.w, c.h, half.data(), hw, hw, hh, libyuv::kFilterBilinear);
        ASSERT_TRUE(stamp::read(half.data(), hw, Rect{win.x / 2, win.y / 2, win.width / 2, win.height / 2}, &got));
        EXPECT_EQ(got, (Stamp{12, stamp::kOsdFrame}));
    }
    // No room: nothing drawn, nothing written.
    EXPECT_EQ(stamp::osdWindow(40, 40, 320, 64).width, 0);
    EXPECT_EQ(stamp::osdWindow(720, 30, 320, 64).width, 0);
    std::vector<uint8_t> y(40 * 40, 1), uv(40 * 20, 1);
    stamp::writeOsdNv12(1, stamp::osdWindow(40, 40, 320, 64), y.data(), uv.data(), 40);
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](uint8_t v) { return v == 1; }));
}

// Coding ---------------------------------------------------------------------

struct CodecDeleter {
    // avcodec_free_context wants the address of a pointer, which it sets to null; here that is the
    // deleter's own copy.
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;

// Comes back with no pictures when a codec is missing or cannot be opened, so the caller has to
// check the number of stamps before indexing.
struct Coded {
    int width = 0, height = 0;
    std::vector<Stamp> stamps;  // one per decoded picture, {255, 0xFFFFFF} when not found
    std::vector<Stamp> osd;     // the OSD marks read, when drawn
};

// Encodes frames pictures (stamp source, frame number n) and reads the stamp
// of every decoded picture.
Coded codeAndRead(AVCodecID id, const char* encoderName, int w, int h, int frames, int64_t bitRate, int qscale,
                  int scaleDownTo = 0, bool osd = false)
{
    const Rect win = stamp::osdWindow(w, h, 320, 64);
    Coded out;
    const AVCodec* enc = encoderName ? avcodec_find_encoder_by_name(encoderName) : avcodec_find_encoder(id);
    const AVCodec* dec = avcodec_find_decoder(id);
    if (!enc || !dec)
        return out;
    CodecPtr e(avcodec_alloc_context3(enc));
    e->width = w;
    e->height = h;
    e->time_base = AVRational{1, 25};
    e->framerate = AVRational{25, 1};
    e->pix_fmt = id == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    e->gop_size = 25;
    e->max_b_frames = 0;
    // The peak rate equals the average and the buffer holds one second of it, so the encoder
    // cannot spend far more on a picture to keep it clean.
    if (bitRate) {
        e->bit_rate = bitRate;
        e->rc_max_rate = bitRate;
        e->rc_buffer_size = static_cast<int>(bitRate);
    }
    // Setting qmin and qmax to the same value pins the quantiser, so the coarseness under test is
    // the one asked for. global_quality is in lambda units, hence the factor.
    if (qscale) {
        e->flags |= AV_CODEC_FLAG_QSCALE;
        e->global_quality = FF_QP2LAMBDA * qscale;
        e->qmin = e->qmax = qscale;
    }
    if (id == AV_CODEC_ID_H264)
        av_opt_set(e->priv_data, "preset", "veryfast", 0);
    // Size, pixel format, rate control and the preset have to be in place before this call, which
    // sets up the encoder from them.
    if (avcodec_open2(e.get(), enc, nullptr) < 0)
        return out;
    CodecPtr d(avcodec_alloc_context3(dec));
    if (avcodec_open2(d.get(), dec, nullptr) < 0)
        return out;

    AVFrame* in = av_frame_alloc();
    AVFrame* decoded = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    in->format = e->pix_fmt;
    in->width = w;
    in->height = h;
    // Allocates the planes from the format, width and height set above, so it has to come after
    // them.
    av_frame_get_buffer(in, 0);

    // Takes pictures until the decoder has none ready, and appends one entry to stamps for each,
    // found or not. The position in stamps therefore matches the frame number as long as no
    // picture is lost.
    auto readDecoded = [&] {
        while (avcodec_receive_frame(d.get(), decoded) == 0) {
            out.width = decoded->width;
            out.height = decoded->height;
            // read leaves its output alone on failure, so this value stays in place and cannot
            // match the source 3 that the pictures carry.
            Stamp s{255, 0xFFFFFF};
            if (scaleDownTo) {
                // The decoded picture scaled down to a tile, as a preview shows it.
                const int tw = scaleDownTo, th = decoded->height * scaleDownTo / decoded->width;
                // For a 704x576 picture and a width of 88 the tile is 576 * 88 / 704 = 72 lines
                // high, keeping the proportions.
                std::vector<uint8_t> tile(static_cast<size_t>(tw) * th);
                libyuv::ScalePlane(decoded->data[0], decoded->linesize[0], decoded->width, decoded->height,
                                   tile.data(), tw, tw, th, libyuv::kFilterBox);
                stamp::read(tile.data(), tw, tw, th, &s);
            } else {
                stamp::read(decoded->data[0], decoded->linesize[0], decoded->width, decoded->height, &s);
                // win is given in the coordinates of the full picture, so the mark is read only
                // when no scaling took place.
                if (osd) {
                    Stamp m{255, 0xFFFFFF};
                    stamp::read(decoded->data[0], decoded->linesize[0], win, &m);
                    out.osd.push_back(m);
                }
            }
            out.stamps.push_back(s);
        }
    };
    // Reads the decoder out after each packet, because a decoder with pending output may refuse
    // the next packet.
    auto drain = [&] {
        while (avcodec_receive_packet(e.get(), pkt) == 0) {
            avcodec_send_packet(d.get(), pkt);
            av_packet_unref(pkt);
            readDecoded();
        }
    };
    for (int n = 0; n < frames; n++) {
        Picture p = stamped(w, h, Stamp{3, static_cast<uint32_t>(n)}, static_cast<unsigned>(n));
        if (osd) {
            // The mark writer wants interleaved chroma but the picture's is planar, so this buffer
            // just takes the writes and is dropped. The coded picture keeps its scenery chroma
            // under the window.
            std::vector<uint8_t> uv(static_cast<size_t>(p.pitch) * (h / 2));
            stamp::writeOsdNv12(5, win, p.y.data(), uv.data(), p.pitch);
        }
        // The encoder may still hold a reference to the buffer of the previous picture. This gives
        // the frame a buffer of its own in that case, so that the copies below do not alter a
        // picture waiting to be coded.
        av_frame_make_writable(in);
        // Copied line by line, as the frame's line size may be larger than the picture's pitch.
        for (int yy = 0; yy < h; yy++)
            std::memcpy(in->data[0] + static_cast<std::ptrdiff_t>(yy) * in->linesize[0], &p.y[static_cast<size_t>(yy) * p.pitch],
                        static_cast<size_t>(w));
        for (int yy = 0; yy < h / 2; yy++) {
            std::memcpy(in->data[1] + static_cast<std::ptrdiff_t>(yy) * in->linesize[1], &p.u[static_cast<size_t>(yy) * p.pitch],
                        static_cast<size_t>(w / 2));
            std::memcpy(in->data[2] + static_cast<std::ptrdiff_t>(yy) * in->linesize[2], &p.v[static_cast<size_t>(yy) * p.pitch],
                        static_cast<size_t>(w / 2));
        }
        in->pts = n;
        avcodec_send_frame(e.get(), in);
        drain();
    }
    // A null frame makes the encoder give out the pictures it has held back. They must reach the
    // decoder before the null packet that flushes it in turn; without both steps the last pictures
    // would be missing from the count.
    avcodec_send_frame(e.get(), nullptr);
    drain();
    avcodec_send_packet(d.get(), nullptr);
    readDecoded();
    av_packet_free(&pkt);
    av_frame_free(&in);
    av_frame_free(&decoded);
    return out;
}

TEST(StampCoded, ReadBackAfterDecoding)
{
    av_log_set_level(AV_LOG_ERROR);
    const struct {
        const char* what;
        AVCodecID id;
        const char* encoder;
        int w, h;
        int64_t bitRate;
        int qscale;
        int tileWidth;  // 0: read the decoded picture itself
        bool osd = false;
    } cases[] = {
        {"H.264 4CIF 500 kbit/s", AV_CODEC_ID_H264, "libx264", 704, 576, 500000, 0, 0},
        {"H.264 4CIF NTSC 500 kbit/s", AV_CODEC_ID_H264, "libx264", 704, 480, 500000, 0, 0},
        {"H.264 CIF 200 kbit/s", AV_CODEC_ID_H264, "libx264", 352, 288, 200000, 0, 0},
        {"H.264 4CIF NTSC 500 kbit/s with an OSD mark", AV_CODEC_ID_H264, "libx264", 704, 480, 500000, 0, 0, true},
        {"H.264 CIF 200 kbit/s with an OSD mark", AV_CODEC_ID_H264, "libx264", 352, 288, 200000, 0, 0, true},
        {"MJPEG CIF, coarse, with an OSD mark", AV_CODEC_ID_MJPEG, nullptr, 352, 288, 0, 24, 0, true},
        {"H.264 4CIF 500 kbit/s, shown at an eighth", AV_CODEC_ID_H264, "libx264", 704, 576, 500000, 0, 88},
        {"MJPEG CIF, coarse quantiser", AV_CODEC_ID_MJPEG, nullptr, 352, 288, 0, 24, 0},
        {"MJPEG CIF, coarsest quantiser", AV_CODEC_ID_MJPEG, nullptr, 352, 288, 0, 31, 0},
        {"MJPEG 4CIF, coarse, shown at an eighth", AV_CODEC_ID_MJPEG, nullptr, 704, 576, 0, 24, 88},
    };
    // More than the group length of 25, so the H.264 runs go past one whole group of pictures.
    constexpr int kFrames = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Coded coded = codeAndRead(c.id, c.encoder, c.w, c.h, kFrames, c.bitRate, c.qscale, c.tileWidth, c.osd);
        // Stops here on a short result, which also keeps the loop below from indexing past the end
        // of stamps.
        ASSERT_EQ(coded.stamps.size(), static_cast<size_t>(kFrames)) << "encoder or decoder missing";
        EXPECT_EQ(coded.width, c.w);
        EXPECT_EQ(coded.height, c.h);
        for (int n = 0; n < kFrames; n++)
            EXPECT_EQ(coded.stamps[n], (Stamp{3, static_cast<uint32_t>(n)})) << "picture " << n;
        // Without a mark the list has to be empty; with one it needs an entry per picture, or the
        // loop below would pass without checking anything.
        ASSERT_EQ(coded.osd.size(), c.osd ? static_cast<size_t>(kFrames) : 0u);
        for (const Stamp& m : coded.osd)
            EXPECT_EQ(m, (Stamp{5, stamp::kOsdFrame}));
    }
}

}  // namespace
