// Test media made at test time with the ffmpeg program: H.264 and MJPEG frames of
// a test picture, G.711 u-law buffers of a tone. Frames are split with libavformat.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pstest {

struct MediaFrame {
    std::vector<uint8_t> data;
    bool key = false;
};

struct TestMedia {
    std::vector<MediaFrame> h264;
    std::vector<MediaFrame> mjpeg;
    std::vector<MediaFrame> g711;  // 1024-byte buffers
};

// Path of the ffmpeg program, empty when there is none.
std::string FfmpegPath();

// Makes the media in dir; false (with a message) when ffmpeg fails.
bool MakeTestMedia(const std::string& dir, TestMedia* media, std::string* error);

// Demuxes a file with libavformat into its packets.
bool DemuxPackets(const std::string& path, const char* format, std::vector<MediaFrame>* frames, std::string* error);

}  // namespace pstest
