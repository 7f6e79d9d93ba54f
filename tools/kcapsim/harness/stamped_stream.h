// Coded test streams whose pictures carry the capture stamp, made with the
// ffmpeg command-line program, cut into one coded picture per frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kcap::test {

enum class StreamCodec { H264, Mjpeg };

struct CodedFrame {
    std::vector<uint8_t> data;  // one access unit (Annex B) or one JPEG
    bool key = false;           // an IDR picture, or any JPEG
    uint32_t number = 0;        // the frame number its stamp carries
};

// A picture within the picture (a mosaic window) with a stamp of its own.
struct StampedWindow {
    int x = 0, y = 0, width = 0, height = 0;
    uint32_t source = 0;  // the stamp's source id; its frame number is the picture's
};

struct StampedStreamSpec {
    StreamCodec codec = StreamCodec::H264;
    uint32_t source = 0;       // the stamp's source id
    uint32_t firstFrame = 0;   // the stamp's frame number of the first picture
    int count = 25;
    int width = 352, height = 288;
    int fps = 25;
    int gop = 25;              // H.264: a key frame every gop pictures, no B-frames
    std::vector<StampedWindow> windows;  // stamped over the picture, in order
};

struct StampedStream {
    std::vector<CodedFrame> frames;
    std::string error;  // why making it failed (empty on success)
};

// Draws spec.count pictures (picture i stamped {source, firstFrame + i} over a
// pattern that moves with i, then each window stamped {its source,
// firstFrame + i} within its rectangle), codes them with ffmpeg in scratchDir and cuts
// the result into frames. H.264: Annex B, one IDR every gop pictures with
// its parameter sets in front, no B-frames. MJPEG: baseline 4:2:0 JPEGs.
StampedStream makeStampedStream(const StampedStreamSpec& spec, const std::string& scratchDir);

// Cuts an Annex B byte stream into access units (a new one at an access-unit
// delimiter, parameter set or SEI after a slice, or at a slice whose first
// macroblock is 0); key is set for units holding an IDR slice.
std::vector<CodedFrame> splitAnnexB(const std::vector<uint8_t>& stream);
// Cuts concatenated JPEGs (SOI ... EOI) apart; every one is a key frame.
std::vector<CodedFrame> splitJpegs(const std::vector<uint8_t>& stream);

}  // namespace kcap::test
