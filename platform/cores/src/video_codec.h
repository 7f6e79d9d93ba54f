// One encoder channel's codec (private): H.264 or MJPEG through libavcodec,
// fed NV12 pictures, giving one coded frame per picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cores {

enum class VideoCodec : uint32_t { H264, Mjpeg };

struct CodecConfig {
    VideoCodec codec = VideoCodec::H264;
    uint32_t profile = 100;  // H.264 profile_idc: 66, 77, 88, 100, 110, 122
    uint32_t width = 0, height = 0;
    uint32_t fpsMilli = 30000;  // frames per 1000 s
    uint32_t bitRate = 2000000;
    bool cbr = false;
    int32_t qpMin = 10, qpMax = 40, qpInit = -1;
    std::string preset = "superfast";
};

// What a change of configuration asks of an open codec.
enum class Reconfig { None, Live, Reopen };
Reconfig reconfigNeeded(const CodecConfig& open, const CodecConfig& next);

// The MJPEG quantiser scale (2..31) of a quantiser triple (1..100, higher is better).
int mjpegScale(int32_t qpMin, int32_t qpMax, int32_t qpInit);

class CodecChannel {
public:
    CodecChannel();
    ~CodecChannel();
    CodecChannel(const CodecChannel&) = delete;
    CodecChannel& operator=(const CodecChannel&) = delete;

    // Opens (or re-opens) with the configuration; false with the reason in error().
    bool open(const CodecConfig& cfg);
    void close();
    bool isOpen() const;
    const CodecConfig& config() const { return cfg_; }
    // Changes bit rate on an open H.264 codec (Reconfig::Live).
    void setBitRate(uint32_t bitRate);

    // Codes one NV12 picture; key true makes it an IDR. out gets the coded
    // frame (Annex B for H.264); *isKey tells whether it is a key frame.
    bool encode(const uint8_t* y, int yPitch, const uint8_t* uv, int uvPitch, bool key, std::vector<uint8_t>* out,
                bool* isKey);
    const std::string& error() const { return error_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    CodecConfig cfg_;
    std::string error_;
};

}  // namespace cores
