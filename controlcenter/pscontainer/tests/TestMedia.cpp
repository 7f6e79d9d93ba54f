/*
 * Generates the clips used by the media tests and splits them into frames. MakeTestMedia runs the
 * ffmpeg program three times to write H.264, MJPEG and mu-law files into the given directory, then
 * reads the two video files through libavformat and cuts the audio into fixed buffers. Failures
 * return false with a message in error, and frames gathered before the failure stay in the output.
 */
#include "TestMedia.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavformat/avformat.h>
}

namespace pstest {

namespace {

// Mu-law takes one byte per sample, so at 8000 Hz a buffer lasts 128 ms.
constexpr size_t kAudioBuffer = 1024;

bool Run(const std::string& args, std::string* error)
{
    const std::string cmd = "'" + FfmpegPath() + "' -hide_banner -loglevel error -nostdin -y " + args;
    if (std::system(cmd.c_str()) != 0) {
        *error = "ffmpeg failed: " + cmd;
        return false;
    }
    return true;
}

}  // namespace

std::string FfmpegPath()
{
#ifdef KCAP_FFMPEG
    return KCAP_FFMPEG;
#else
    return {};
#endif
}

// Appends to frames without clearing it. A null format lets libavformat probe the file. Read
// errors end the loop like the end of the file does, so callers must check the number of frames.
bool DemuxPackets(const std::string& path, const char* format, std::vector<MediaFrame>* frames, std::string* error)
{
    AVFormatContext* ctx = nullptr;
    const AVInputFormat* in = format ? av_find_input_format(format) : nullptr;
    if (avformat_open_input(&ctx, path.c_str(), in, nullptr) < 0) {
        *error = "cannot open " + path;
        return false;
    }
    avformat_find_stream_info(ctx, nullptr);
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        MediaFrame f;
        f.data.assign(pkt->data, pkt->data + pkt->size);
        f.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        frames->push_back(std::move(f));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return true;
}

bool MakeTestMedia(const std::string& dir, TestMedia* media, std::string* error)
{
    const std::string h264 = dir + "/media.h264";
    const std::string mjpeg = dir + "/media.mjpeg";
    const std::string ulaw = dir + "/media.ul";
    // Without B-frames (-bf 0) the frames are stored in display order, so times can simply rise
    // with the frame number. -g 10 allows at most 10 frames from one key frame to the next.
    if (!Run("-f lavfi -i testsrc=size=176x144:rate=25 -frames:v 30 -c:v libx264 -g 10 -bf 0 "
             "-pix_fmt yuv420p -f h264 '" + h264 + "'", error) ||
        !Run("-f lavfi -i testsrc=size=176x144:rate=25 -frames:v 10 -c:v mjpeg -q:v 5 "
             "-pix_fmt yuvj420p -f mjpeg '" + mjpeg + "'", error) ||
        !Run("-f lavfi -i sine=frequency=1000:sample_rate=8000 -t 2 -c:a pcm_mulaw -f mulaw '" + ulaw + "'",
             error)) {
        return false;
    }
    if (!DemuxPackets(h264, "h264", &media->h264, error) || !DemuxPackets(mjpeg, "mjpeg", &media->mjpeg, error)) {
        return false;
    }
    std::ifstream in(ulaw, std::ios::binary);
    const std::vector<uint8_t> audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only full buffers are kept: 2 seconds give 16000 bytes, so 15 buffers, and the last 640
    // bytes are dropped.
    for (size_t at = 0; at + kAudioBuffer <= audio.size(); at += kAudioBuffer) {
        MediaFrame f;
        f.data.assign(audio.begin() + static_cast<long>(at), audio.begin() + static_cast<long>(at + kAudioBuffer));
        f.key = true;
        media->g711.push_back(std::move(f));
    }
    if (media->h264.size() != 30 || media->mjpeg.empty() || media->g711.empty()) {
        *error = "unexpected media: " + std::to_string(media->h264.size()) + " H.264 frames";
        return false;
    }
    return true;
}

}  // namespace pstest
