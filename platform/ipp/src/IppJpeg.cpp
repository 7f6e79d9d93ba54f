/*
 * Encodes one 4:2:0 picture as a JPEG into caller memory, using libavcodec's MJPEG encoder. The
 * setters validate and record source, destination and quality; WriteData then builds an encoder
 * for that one call, produces the whole image and copies it out. Source and destination must be
 * set before either write call, and quality stays at 75 unless SetParams changes it.
 */
#include <algorithm>
#include <cstring>

#include "ipp/Ipp.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace ipp {

Status JpegEncoder::SetSource(uint8_t* const planes[3], const int steps[3], int width, int height,
                              int channels, int color, int sampling) {
  if (!planes || !steps) return kErrNullPtr;
  if (width <= 0 || height <= 0) return kErrInvalidParams;
  if (channels != 3 || color != 4 || sampling != 3) return kErrUnsupported;
  for (int i = 0; i < 3; ++i) {
    if (!planes[i]) return kErrNullPtr;
    // Only the pointers are kept, so the planes must stay valid and unchanged until WriteData
    // returns.
    planes_[i] = planes[i];
    steps_[i] = steps[i];
  }
  width_ = width;
  height_ = height;
  channels_ = channels;
  color_ = color;
  sampling_ = sampling;
  return kStsOk;
}

Status JpegEncoder::SetDestination(uint8_t* out, size_t outSize) {
  if (!out) return kErrNullPtr;
  out_ = out;
  outSize_ = outSize;
  written_ = 0;
  return kStsOk;
}

Status JpegEncoder::SetParams(int mode, int restartInterval, int huffmanOpt, int quality) {
  if (mode != 1 || restartInterval < 0 || huffmanOpt != 0) return kErrUnsupported;
  if (quality < 1 || quality > 100) return kErrInvalidParams;
  mode_ = mode;
  quality_ = quality;
  return kStsOk;
}

Status JpegEncoder::WriteHeader() {
  // Emits no bytes; the packet produced in WriteData already holds the JPEG headers.
  if (!planes_[0] || !out_) return kErrNotInitialized;
  return kStsOk;
}

Status JpegEncoder::WriteData() {
  if (!planes_[0] || !out_) return kErrNotInitialized;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) return kErrUnsupported;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  Status st = kErrFailed;
  if (ctx && frame && pkt) {
    ctx->width = width_;
    ctx->height = height_;
    ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
    ctx->time_base = AVRational{1, 25};
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    // Quality 100 gives the finest quantiser scale, 1 the coarsest.
    const int qscale = std::clamp(1 + (100 - quality_) * 30 / 99, 1, 31);
    // Quality 75 gives 1 + 25 * 30 / 99 = 8 in integer arithmetic. The encoder expects lambda
    // units, hence the factor.
    ctx->global_quality = qscale * FF_QP2LAMBDA;
    if (avcodec_open2(ctx, codec, nullptr) >= 0) {
      frame->format = ctx->pix_fmt;
      frame->width = width_;
      frame->height = height_;
      for (int i = 0; i < 3; ++i) {
        // The frame borrows the caller's planes without a buffer reference, so av_frame_free
        // leaves them alone.
        frame->data[i] = planes_[i];
        frame->linesize[i] = steps_[i];
      }
      frame->quality = ctx->global_quality;
      frame->pts = 0;
      if (avcodec_send_frame(ctx, frame) >= 0 && avcodec_receive_packet(ctx, pkt) >= 0) {
        // When the buffer is too short nothing is copied and written_ is not updated.
        if (size_t(pkt->size) > outSize_) {
          st = kErrNotEnoughBuffer;
        } else {
          std::memcpy(out_, pkt->data, size_t(pkt->size));
          written_ = size_t(pkt->size);
          st = kStsOk;
        }
      }
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return st;
}

}  // namespace ipp
