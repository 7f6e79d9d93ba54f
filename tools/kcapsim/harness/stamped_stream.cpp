/*
 * Produces coded H.264 or MJPEG test streams by drawing raw pictures, stamping them, and handing
 * the file to ffmpeg. makeStampedStream writes the planar YUV, runs the encoder, reads its output
 * back and passes the bytes to splitAnnexB or splitJpegs. The splitters work on plain byte vectors
 * and keep no state, so they can also be used on their own. Frame numbers are not decoded from the
 * pictures: they are assigned by position, which relies on the encoder keeping order and on the
 * count matching the spec.
 */
#include "stamped_stream.h"

#include "kcapsim_harness.h"
#include "stamp/stamp.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace kcap::test {

namespace {

// Both fields are offsets into the scanned stream.
struct Nal {
    size_t begin = 0;  // its start code
    size_t body = 0;   // its header byte
};

// Scans for 00 00 01 and lists the units in stream order. Each listed unit has a header byte
// inside the stream, so callers may read s[body] unchecked.
std::vector<Nal> findNals(const std::vector<uint8_t>& s)
{
    std::vector<Nal> nals;
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1)
            continue;
        Nal n;
        // A zero just before 00 00 01 belongs to the four-byte start code. For 00 00 00 01 at
        // offset 10 the match is at i = 11, giving begin 10 and body 14.
        n.begin = i > 0 && s[i - 1] == 0 ? i - 1 : i;
        n.body = i + 3;
        // A start code that ends the stream has no header byte and is dropped.
        if (n.body < s.size())
            nals.push_back(n);
        i += 2;
    }
    return nals;
}

// Returns false only when the file cannot be opened; an empty file gives true and an empty vector.
bool readFile(const std::string& path, std::vector<uint8_t>* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

std::vector<CodedFrame> splitAnnexB(const std::vector<uint8_t>& s)
{
    std::vector<CodedFrame> out;
    const std::vector<Nal> nals = findNals(s);
    size_t unitBegin = nals.empty() ? 0 : nals[0].begin;
    bool hasSlice = false, key = false;
    // Emits the bytes from unitBegin to end as one frame, but only if they hold a slice, so
    // parameter sets trailing at the end of the stream yield no frame.
    auto close = [&](size_t end) {
        if (end > unitBegin && hasSlice) {
            CodedFrame f;
            f.data.assign(s.begin() + static_cast<std::ptrdiff_t>(unitBegin),
                          s.begin() + static_cast<std::ptrdiff_t>(end));
            f.key = key;
            out.push_back(std::move(f));
        }
        unitBegin = end;
        hasSlice = key = false;
    };
    for (const Nal& n : nals) {
        // The low five bits are the NAL unit type: 0x67 gives 7 (SPS), 0x65 gives 5 (IDR slice),
        // 0x41 gives 1 (non-IDR slice).
        const uint8_t type = s[n.body] & 0x1F;
        const bool slice = type == 1 || type == 5;
        // The slice header starts with first_mb_in_slice in Exp-Golomb code, where 0 is the single
        // bit 1. A set top bit therefore means the first macroblock is 0 and a new picture begins.
        const bool firstMb = slice && n.body + 1 < s.size() && (s[n.body + 1] & 0x80) != 0;
        const bool opener = type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
        // Nothing closes before a slice is seen, so SPS, PPS, IDR, P, P becomes three units:
        // SPS+PPS+IDR, P and P. Closing must precede the flag updates below, because it resets
        // them for the new unit.
        if (hasSlice && (opener || firstMb))
            close(n.begin);
        if (slice) {
            hasSlice = true;
            key = key || type == 5;
        }
    }
    close(s.size());
    return out;
}

std::vector<CodedFrame> splitJpegs(const std::vector<uint8_t>& s)
{
    std::vector<CodedFrame> out;
    size_t i = 0;
    while (i + 4 <= s.size()) {
        if (s[i] != 0xFF || s[i + 1] != 0xD8) {
            ++i;
            continue;
        }
        const size_t begin = i;
        size_t p = i + 2;
        bool done = false, bad = false;
        // Marker segments up to the scan, then entropy-coded data up to a
        // marker that is neither stuffing nor a restart.
        while (!done && !bad) {
            // Skips to the next 0xFF, then over any run of them, since fill bytes may precede a
            // marker code.
            while (p < s.size() && s[p] != 0xFF)
                ++p;
            while (p < s.size() && s[p] == 0xFF)
                ++p;
            if (p >= s.size()) {
                bad = true;
                break;
            }
            const uint8_t m = s[p++];
            if (m == 0xD9) {
                done = true;
                break;
            }
            if (p + 2 > s.size()) {
                bad = true;
                break;
            }
            // The big-endian length counts its own two bytes, so adding it to p lands just behind
            // the segment: 00 43 moves p on by 67. Jumping this way keeps marker-like bytes inside
            // a segment from being taken for markers.
            const size_t len = (size_t(s[p]) << 8) | s[p + 1];
            p += len;
            if (m == 0xDA) {
                for (; p + 1 < s.size(); ++p) {
                    if (s[p] != 0xFF)
                        continue;
                    const uint8_t n = s[p + 1];
                    if (n == 0x00 || (n >= 0xD0 && n <= 0xD7) || n == 0xFF)
                        continue;
                    // p stays on the 0xFF, so the outer loop reads this marker next, be it EOI or
                    // the header of a further scan.
                    break;
                }
            }
        }
        // A picture cut off before its EOI is dropped, and the scan ends with the frames found so
        // far.
        if (bad)
            break;
        CodedFrame f;
        f.data.assign(s.begin() + static_cast<std::ptrdiff_t>(begin), s.begin() + static_cast<std::ptrdiff_t>(p));
        f.key = true;
        out.push_back(std::move(f));
        i = p;
    }
    return out;
}

// Every failure is reported through result.error with frames left empty.
StampedStream makeStampedStream(const StampedStreamSpec& spec, const std::string& scratchDir)
{
    StampedStream result;
    const int w = spec.width, h = spec.height;
    // 4:2:0 chroma planes are half as wide and high as luma, hence the even sizes.
    if (w < 16 || h < 16 || (w & 1) || (h & 1) || spec.count <= 0 || spec.fps <= 0) {
        result.error = "bad picture size, count or rate";
        return result;
    }
    // The tag names the scratch files, so calls running at once in one folder must differ in
    // source, first frame or codec.
    const std::string tag = std::to_string(spec.source) + "_" + std::to_string(spec.firstFrame) + "_" +
                            (spec.codec == StreamCodec::H264 ? "h264" : "mjpeg");
    const std::string raw = scratchDir + "/stamped_" + tag + ".yuv";
    const std::string coded = scratchDir + "/stamped_" + tag + (spec.codec == StreamCodec::H264 ? ".h264" : ".mjpeg");
    {
        std::ofstream f(raw, std::ios::binary | std::ios::trunc);
        const int cw = w / 2, ch = h / 2;
        std::vector<uint8_t> y(size_t(w) * h), u(size_t(cw) * ch), v(size_t(cw) * ch);
        for (int i = 0; i < spec.count; ++i) {
            // A diagonal ramp that moves, so that P-frames carry something.
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c)
                    y[size_t(r) * w + c] = static_cast<uint8_t>(64 + ((r + c + 4 * i) & 127));
            for (int r = 0; r < ch; ++r)
                for (int c = 0; c < cw; ++c) {
                    u[size_t(r) * cw + c] = static_cast<uint8_t>(96 + ((c + 2 * i) & 63));
                    v[size_t(r) * cw + c] = static_cast<uint8_t>(160 - ((r + i) & 63));
                }
            // Stamped after the ramp has redrawn the whole picture, so nothing of the previous
            // stamps remains.
            const stamp::Stamp st{spec.source & stamp::kSourceMask,
                                  (spec.firstFrame + uint32_t(i)) & stamp::kFrameMask};
            stamp::writeI420(st, y.data(), w, u.data(), v.data(), cw, w, h);
            for (const StampedWindow& win : spec.windows) {
                // Window corners round down to even so that luma and chroma offsets agree: x =
                // 101, y = 51 in a 352-wide picture gives (100, 50) and uvAt = 25 * 176 + 50 =
                // 4450. A window that does not fit is skipped without an error.
                const int x0 = win.x & ~1, y0 = win.y & ~1;
                if (x0 < 0 || y0 < 0 || win.width < 2 || win.height < 2 || x0 + win.width > w || y0 + win.height > h)
                    continue;
                const stamp::Stamp ws{win.source & stamp::kSourceMask, st.frame};
                const size_t uvAt = size_t(y0 / 2) * cw + size_t(x0 / 2);
                stamp::writeI420(ws, y.data() + size_t(y0) * w + x0, w, u.data() + uvAt, v.data() + uvAt, cw,
                                 win.width & ~1, win.height & ~1);
            }
            f.write(reinterpret_cast<const char*>(y.data()), std::streamsize(y.size()));
            f.write(reinterpret_cast<const char*>(u.data()), std::streamsize(u.size()));
            f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
        }
        if (!f) {
            result.error = "cannot write " + raw;
            return result;
        }
    }
    // Raw video has no header, so format, size and rate must be given ahead of -i.
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y",
                                     "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                                     std::to_string(w) + "x" + std::to_string(h), "-r", std::to_string(spec.fps),
                                     "-i", raw};
    if (spec.codec == StreamCodec::H264) {
        const std::string gop = std::to_string(spec.gop);
        // Without B-frames, coded order equals display order, which the numbering by position
        // needs. Equal -g and -keyint_min with scene-cut detection off fix the key frames: a gop
        // of 25 puts them at pictures 0, 25, 50.
        for (const char* a : {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf", "0", "-g"})
            argv.push_back(a);
        argv.push_back(gop);
        argv.push_back("-keyint_min");
        argv.push_back(gop);
        // Parameter sets before every IDR, so that a decoder may join at any key frame.
        for (const char* a : {"-sc_threshold", "0", "-x264-params", "repeat-headers=1:threads=1", "-f", "h264"})
            argv.push_back(a);
    } else {
        for (const char* a : {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "3", "-f", "mjpeg"})
            argv.push_back(a);
    }
    argv.push_back(coded);
    const RunResult r = run(argv, 120000, scratchDir);
    std::remove(raw.c_str());
    if (!r.exitedWith(0)) {
        result.error = "ffmpeg failed: " + r.err;
        return result;
    }
    std::vector<uint8_t> bytes;
    if (!readFile(coded, &bytes)) {
        result.error = "no output from ffmpeg";
        return result;
    }
    std::remove(coded.c_str());
    result.frames = spec.codec == StreamCodec::H264 ? splitAnnexB(bytes) : splitJpegs(bytes);
    // One picture lost or merged would shift the number of each later frame, so a wrong count
    // fails the whole stream.
    if (int(result.frames.size()) != spec.count) {
        result.error =
            "ffmpeg made " + std::to_string(result.frames.size()) + " pictures of " + std::to_string(spec.count);
        result.frames.clear();
        return result;
    }
    // Same sum and mask as when stamping, so numbers wrap just as the stamps do.
    for (int i = 0; i < spec.count; ++i)
        result.frames[size_t(i)].number = (spec.firstFrame + uint32_t(i)) & stamp::kFrameMask;
    return result;
}

}  // namespace kcap::test
