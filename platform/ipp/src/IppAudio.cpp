/*
 * Decodes raw AAC access units to interleaved 16-bit PCM through libavcodec. AacDecoder checks its
 * state and the output pointer, then hands the work to AacDecoderImpl, which owns the codec
 * context, one packet and one frame and reuses them from call to call. Init must succeed before
 * GetFrame, and a successful GetFrame turns one input buffer into one decoded frame.
 */
#include <cmath>
#include <cstring>

#include "ipp/Ipp.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace ipp {

class AacDecoderImpl {
 public:
  // The libav free functions accept null, so this also cleans up after an Open that stopped
  // halfway.
  ~AacDecoderImpl() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }

  Status Open(const AudioCodecParams& p) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) return kErrUnsupported;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) return kErrFailed;
    if (p.initData && p.initSize > 0) {
      // libavcodec's bit readers may run past the end of the data, hence the zeroed padding. The
      // block must come from the av_malloc family because the context frees it.
      ctx_->extradata = static_cast<uint8_t*>(av_mallocz(p.initSize + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!ctx_->extradata) return kErrFailed;
      std::memcpy(ctx_->extradata, p.initData, p.initSize);
      ctx_->extradata_size = int(p.initSize);
    }
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return kErrInvalidParams;
    return kStsOk;
  }

  Status Decode(MediaData* in, AudioOutput* out) {
    out->dataSize = 0;
    if (!in || !in->data || in->size == 0) return kErrNotEnoughData;
    if (in->size > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return kErrInvalidParams;
    if (av_new_packet(packet_, int(in->size)) < 0) return kErrFailed;
    std::memcpy(packet_->data, in->data, in->size);
    int rc = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (rc < 0) return kErrFailed;
    in->size = 0;
    rc = avcodec_receive_frame(ctx_, frame_);
    if (rc == AVERROR(EAGAIN)) return kErrNotEnoughData;
    if (rc < 0) return kErrFailed;
    const int channels = frame_->ch_layout.nb_channels;
    const int samples = frame_->nb_samples;
    const size_t bytes = size_t(channels) * samples * 2;
    // Checked before any sample is written: 1024 samples in 2 channels need 1024 * 2 * 2 = 4096
    // bytes. The input is already consumed here, so size the buffer beforehand.
    if (bytes > out->bufferSize) {
      av_frame_unref(frame_);
      return kErrNotEnoughBuffer;
    }
    int16_t* dst = reinterpret_cast<int16_t*>(out->data);
    const bool planar = av_sample_fmt_is_planar(AVSampleFormat(frame_->format));
    for (int i = 0; i < samples; ++i) {
      for (int c = 0; c < channels; ++c) {
        // Planar formats keep one plane per channel; packed ones interleave in plane 0, so in
        // stereo sample 3 of channel 1 is at 3 * 2 + 1 = 7.
        const int idx = planar ? i : i * channels + c;
        const uint8_t* plane = frame_->extended_data[planar ? c : 0];
        int v = 0;
        switch (frame_->format) {
          case AV_SAMPLE_FMT_FLT:
          case AV_SAMPLE_FMT_FLTP: {
            const float f = reinterpret_cast<const float*>(plane)[idx];
            v = int(std::lrintf(f * 32768.0f));
            break;
          }
          case AV_SAMPLE_FMT_S16:
          case AV_SAMPLE_FMT_S16P: v = reinterpret_cast<const int16_t*>(plane)[idx]; break;
          case AV_SAMPLE_FMT_S32:
          case AV_SAMPLE_FMT_S32P: v = reinterpret_cast<const int32_t*>(plane)[idx] >> 16; break;
          default: av_frame_unref(frame_); return kErrUnsupported;
        }
        // Float input needs the clamp: 1.0 scales to 32768, one above the int16_t range.
        dst[i * channels + c] = int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
      }
    }
    av_frame_unref(frame_);
    out->dataSize = bytes;
    return kStsOk;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

AacDecoder::AacDecoder() = default;
AacDecoder::~AacDecoder() = default;

Status AacDecoder::Init(const AudioCodecParams& params) {
  // The old decoder goes first, so after a failed Init GetFrame reports kErrNotInitialized.
  impl_.reset();
  auto impl = std::make_unique<AacDecoderImpl>();
  const Status st = impl->Open(params);
  if (st != kStsOk) return st;
  impl_ = std::move(impl);
  return kStsOk;
}

Status AacDecoder::GetFrame(MediaData* in, AudioOutput* out) {
  if (!impl_) return kErrNotInitialized;
  if (!out || !out->data) return kErrNullPtr;
  return impl_->Decode(in, out);
}

}  // namespace ipp
