/*
 * Converts, scales and deinterlaces pictures, and decodes video streams into pictures. VideoData
 * holds no pixels, just a size, a format code and plane pointers. VideoProcessing reads one
 * VideoData and writes into the planes of another, through libyuv for NV12 to 24- or 32-bit RGB
 * without deinterlacing, and through swscale otherwise. VideoDecoder wraps a libavcodec context
 * and points its output VideoData at frames the decoder owns. Both classes need a successful Init
 * before GetFrame.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "ipp/Ipp.h"

#include <libyuv.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace ipp {
namespace {

int PlaneCountOf(int format) {
  switch (format) {
    case kYV12:
    case kYUV420:
    case kYUV422: return 3;
    case kNV12: return 2;
    case kYUY2:
    case kUYVY:
    case kRGB32:
    case kBGR24:
    case kRGB24:
    case kRGB565:
    case kRGB555: return 1;
    default: return 0;
  }
}

AVPixelFormat AvFormatOf(int format) {
  switch (format) {
    // YV12 differs from YUV420 only in plane order, which PlanesOf corrects, so both share one
    // swscale format.
    case kYV12:
    case kYUV420: return AV_PIX_FMT_YUV420P;
    case kNV12: return AV_PIX_FMT_NV12;
    case kYUY2: return AV_PIX_FMT_YUYV422;
    case kUYVY: return AV_PIX_FMT_UYVY422;
    case kYUV422: return AV_PIX_FMT_YUV422P;
    case kRGB32: return AV_PIX_FMT_BGRA;
    case kBGR24: return AV_PIX_FMT_BGR24;
    case kRGB24: return AV_PIX_FMT_RGB24;
    case kRGB565: return AV_PIX_FMT_RGB565LE;
    case kRGB555: return AV_PIX_FMT_RGB555LE;
    default: return AV_PIX_FMT_NONE;
  }
}

int ScalerFlags(int interpolation) {
  int flags = SWS_ACCURATE_RND;
  switch (interpolation) {
    case 1: return flags | SWS_POINT;
    case 4: case 5: case 6: case 7: return flags | SWS_BICUBIC;
    case 8: return flags | SWS_AREA;
    case 16: return flags | SWS_LANCZOS;
    default: return flags | SWS_BILINEAR;
  }
}

// Plane pointers and pitches in the order swscale expects, the source
// rectangle applied.
struct Planes {
  uint8_t* data[4] = {};
  int pitch[4] = {};
};

// Copies the pointers and pitches of v into p and moves them to pixel (x, y). All planes of the
// format must be set, and the caller must have checked that the point lies inside the picture.
Status PlanesOf(const VideoData& v, int x, int y, Planes* p) {
  const int n = v.GetNumPlanes();
  if (n == 0 || !v.GetPlanePointer(0)) return kErrNotInitialized;
  for (int i = 0; i < n; ++i) {
    p->data[i] = v.GetPlanePointer(i);
    p->pitch[i] = v.GetPlanePitch(i);
    if (!p->data[i]) return kErrNullPtr;
  }
  if (v.GetColorFormat() == kYV12) {
    // YV12 stores V before U; after the swap index 1 is U for both planar 4:2:0 formats.
    std::swap(p->data[1], p->data[2]);
    std::swap(p->pitch[1], p->pitch[2]);
  }
  auto off = [&](int i, ptrdiff_t bytes) { p->data[i] += bytes; };
  switch (v.GetColorFormat()) {
    case kYV12:
    case kYUV420:
      off(0, ptrdiff_t(y) * p->pitch[0] + x);
      // Chroma has half the resolution both ways: for x = 10, y = 6 and pitches 640 and 320, luma
      // moves by 6 * 640 + 10 = 3850 bytes and chroma by 3 * 320 + 5 = 965.
      off(1, ptrdiff_t(y / 2) * p->pitch[1] + x / 2);
      off(2, ptrdiff_t(y / 2) * p->pitch[2] + x / 2);
      break;
    case kYUV422:
      off(0, ptrdiff_t(y) * p->pitch[0] + x);
      off(1, ptrdiff_t(y) * p->pitch[1] + x / 2);
      off(2, ptrdiff_t(y) * p->pitch[2] + x / 2);
      break;
    case kNV12:
      off(0, ptrdiff_t(y) * p->pitch[0] + x);
      // U and V bytes alternate, so the offset is rounded down to an even byte: x = 11 gives 10,
      // which still lands on a U.
      off(1, ptrdiff_t(y / 2) * p->pitch[1] + (x / 2) * 2);
      break;
    case kYUY2:
    case kUYVY:
    case kRGB565:
    case kRGB555: off(0, ptrdiff_t(y) * p->pitch[0] + 2 * x); break;
    case kBGR24:
    case kRGB24: off(0, ptrdiff_t(y) * p->pitch[0] + 3 * x); break;
    case kRGB32: off(0, ptrdiff_t(y) * p->pitch[0] + 4 * x); break;
    default: return kErrUnsupported;
  }
  return kStsOk;
}

Status Scale(const Planes& src, int sw, int sh, AVPixelFormat sf, Planes& dst, int dw, int dh,
             AVPixelFormat df, int flags) {
  SwsContext* ctx = sws_getContext(sw, sh, sf, dw, dh, df, flags, nullptr, nullptr, nullptr);
  if (!ctx) return kErrInvalidParams;
  const int rows = sws_scale(ctx, src.data, src.pitch, 0, sh, dst.data, dst.pitch);
  sws_freeContext(ctx);
  return rows > 0 ? kStsOk : kErrFailed;
}

// NV12 scaled and converted to packed RGB by libyuv: the scaler at the target size
// first, then one conversion pass. kErrUnsupported for other formats.
Status ScaleNv12ToRgb(const Planes& src, int sw, int sh, int outFormat, Planes& dst, int dw, int dh,
                      int interpolation) {
  // Decided before dst is touched, so the caller can fall back to swscale on kErrUnsupported.
  if (outFormat != kRGB24 && outFormat != kBGR24 && outFormat != kRGB32) return kErrUnsupported;
  const uint8_t* y = src.data[0];
  const uint8_t* uv = src.data[1];
  int yPitch = src.pitch[0], uvPitch = src.pitch[1];
  // Kept per thread and only ever grown, so a steady run of frames does not allocate each time.
  thread_local std::vector<uint8_t> scaled;
  if (sw != dw || sh != dh) {
    // Chroma sizes round up so that odd targets keep their last column and row: 5 x 3 gives 3 x 2
    // UV pairs, and 15 + 12 = 27 bytes in total.
    const int cw = (dw + 1) / 2, ch = (dh + 1) / 2;
    const size_t need = size_t(dw) * dh + size_t(cw) * 2 * ch;
    if (scaled.size() < need) scaled.resize(need);
    uint8_t* sy = scaled.data();
    uint8_t* suv = sy + size_t(dw) * dh;
    const libyuv::FilterMode filter = interpolation == 1 ? libyuv::kFilterNone
                                      : interpolation == 8 ? libyuv::kFilterBox
                                                           : libyuv::kFilterBilinear;
    if (libyuv::NV12Scale(y, yPitch, uv, uvPitch, sw, sh, sy, dw, suv, cw * 2, dw, dh, filter) != 0)
      return kErrFailed;
    y = sy;
    uv = suv;
    yPitch = dw;
    uvPitch = cw * 2;
  }
  int rc = -1;
  switch (outFormat) {
    // libyuv's names run opposite to the byte order in memory: its RAW is R, G, B and its RGB24 is
    // B, G, R. Exchanging the two calls would swap red and blue.
    case kRGB24: rc = libyuv::NV12ToRAW(y, yPitch, uv, uvPitch, dst.data[0], dst.pitch[0], dw, dh); break;
    case kBGR24: rc = libyuv::NV12ToRGB24(y, yPitch, uv, uvPitch, dst.data[0], dst.pitch[0], dw, dh); break;
    case kRGB32: rc = libyuv::NV12ToARGB(y, yPitch, uv, uvPitch, dst.data[0], dst.pitch[0], dw, dh); break;
    default: break;
  }
  return rc == 0 ? kStsOk : kErrFailed;
}

}  // namespace

VideoData::VideoData() = default;

void VideoData::Clear() { *this = VideoData(); }

Status VideoData::Init(int width, int height, int colorFormat) {
  // Also wipes plane pointers, pitches, aspect ratio and picture structure, so those have to be
  // set after Init. On failure the plane count stays 0 and the plane setters refuse every index.
  Clear();
  width_ = width;
  height_ = height;
  format_ = colorFormat;
  if (width <= 0 || height <= 0) return kErrInvalidParams;
  numPlanes_ = PlaneCountOf(colorFormat);
  return numPlanes_ > 0 ? kStsOk : kErrUnsupported;
}

Status VideoData::SetPlanePointer(uint8_t* ptr, int plane) {
  if (plane < 0 || plane >= numPlanes_) return kErrInvalidParams;
  planes_[plane] = ptr;
  return kStsOk;
}

Status VideoData::SetPlanePitch(int pitch, int plane) {
  if (plane < 0 || plane >= numPlanes_) return kErrInvalidParams;
  pitches_[plane] = pitch;
  return kStsOk;
}

uint8_t* VideoData::GetPlanePointer(int plane) const {
  return plane >= 0 && plane < numPlanes_ ? planes_[plane] : nullptr;
}

int VideoData::GetPlanePitch(int plane) const {
  return plane >= 0 && plane < numPlanes_ ? pitches_[plane] : 0;
}

Status VideoProcessing::Init(const VideoProcessingParams& params) {
  params_ = params;
  ready_ = true;
  return kStsOk;
}

Status VideoProcessing::GetFrame(const VideoData& in, VideoData& out) {
  if (!ready_) return kErrNotInitialized;
  const AVPixelFormat sf = AvFormatOf(in.GetColorFormat());
  const AVPixelFormat df = AvFormatOf(out.GetColorFormat());
  if (sf == AV_PIX_FMT_NONE || df == AV_PIX_FMT_NONE) return kErrUnsupported;
  int x = 0, y = 0, w = in.GetWidth(), h = in.GetHeight();
  if (params_.useSourceRect) {
    const Rect& r = params_.sourceRect;
    x = r.left;
    y = r.top;
    // right and bottom are exclusive: left 16 and right 336 give a width of 320.
    w = r.right - r.left;
    h = r.bottom - r.top;
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > in.GetWidth() || y + h > in.GetHeight())
      return kErrInvalidParams;
  }
  Planes src, dst;
  Status st = PlanesOf(in, x, y, &src);
  if (st != kStsOk) return st;
  st = PlanesOf(out, 0, 0, &dst);
  if (st != kStsOk) return st;
  const int flags = ScalerFlags(params_.interpolation);

  const bool deinterlace =
      params_.deinterlacing == 2 && in.GetPictureStructure() == kPsInterlacedTopFirst && h >= 4;
  if (!deinterlace) {
    if (in.GetColorFormat() == kNV12) {
      st = ScaleNv12ToRgb(src, w, h, out.GetColorFormat(), dst, out.GetWidth(), out.GetHeight(),
                          params_.interpolation);
      // Only an output format the libyuv path does not handle falls through to swscale; a real
      // failure is returned as it is.
      if (st != kErrUnsupported) return st;
    }
    return Scale(src, w, h, sf, dst, out.GetWidth(), out.GetHeight(), df, flags);
  }

  // Deinterlace in I420: keep the top field and interpolate the bottom one.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // One block serves all three planes: 640 x 480 takes 307200 + 2 * 76800 = 460800 bytes. mid
  // points into it, so buf must outlive the last Scale.
  std::vector<uint8_t> buf(size_t(w) * h + 2 * size_t(cw) * ch);
  Planes mid;
  mid.data[0] = buf.data();
  mid.data[1] = mid.data[0] + size_t(w) * h;
  mid.data[2] = mid.data[1] + size_t(cw) * ch;
  mid.pitch[0] = w;
  mid.pitch[1] = mid.pitch[2] = cw;
  // Input and output size match, so this pass just changes the format; the source rectangle is
  // already in src's pointers.
  st = Scale(src, w, h, sf, mid, w, h, AV_PIX_FMT_YUV420P, SWS_POINT);
  if (st != kStsOk) return st;
  auto bob = [](uint8_t* p, int pitch, int width, int rows) {
    // Odd rows are overwritten and even rows only read, so this works in place. Neighbours 10 and
    // 13 give (10 + 13 + 1) / 2 = 12; a last odd row has no line below and becomes a copy of the
    // one above.
    for (int r = 1; r < rows; r += 2) {
      uint8_t* line = p + ptrdiff_t(r) * pitch;
      const uint8_t* above = line - pitch;
      const uint8_t* below = r + 1 < rows ? line + pitch : above;
      for (int i = 0; i < width; ++i) line[i] = uint8_t((above[i] + below[i] + 1) / 2);
    }
  };
  bob(mid.data[0], w, w, h);
  bob(mid.data[1], cw, cw, ch);
  bob(mid.data[2], cw, cw, ch);
  return Scale(mid, w, h, AV_PIX_FMT_YUV420P, dst, out.GetWidth(), out.GetHeight(), df, flags);
}

// ---------------------------------------------------------------------------
// Video decoders

class VideoDecoderImpl {
 public:
  ~VideoDecoderImpl() {
    av_frame_free(&frame_);
    av_frame_free(&converted_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }

  Status Open(const VideoDecoderParams& p, int threads) {
    AVCodecID id = AV_CODEC_ID_NONE;
    switch (p.streamType) {
      case kMJPEG: id = AV_CODEC_ID_MJPEG; break;
      case kMPEG2: id = AV_CODEC_ID_MPEG2VIDEO; break;
      case kH263: id = AV_CODEC_ID_H263; break;
      case kMPEG4: id = AV_CODEC_ID_MPEG4; break;
      case kH264: id = AV_CODEC_ID_H264; break;
      default: return kErrUnsupported;
    }
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return kErrUnsupported;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    converted_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !converted_ || !packet_) return kErrFailed;
    if (p.width > 0 && p.height > 0) {
      ctx_->width = p.width;
      ctx_->height = p.height;
    }
    // Without kFlagReorder the decoder is asked not to hold frames back for reordering.
    if (!(p.flags & kFlagReorder)) ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = threads;
    // Threading has to be set before avcodec_open2. Frame threading delays output because several
    // frames are in flight, so a single thread asks for slice threading alone.
    ctx_->thread_type = threads > 1 ? (FF_THREAD_FRAME | FF_THREAD_SLICE) : FF_THREAD_SLICE;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return kErrFailed;
    return kStsOk;
  }

  Status Decode(MediaData* in, VideoData* out) {
    out->Clear();
    // From here on the plane pointers handed out by the previous call are no longer valid, so a
    // caller has to finish with them first.
    av_frame_unref(frame_);
    av_frame_unref(converted_);
    const bool hasInput = in && in->data && in->size > 0;
    if (hasInput) {
      // Once draining has begun libavcodec takes no new packets until its buffers are flushed;
      // frames it still holds are discarded.
      if (draining_) {
        avcodec_flush_buffers(ctx_);
        draining_ = false;
      }
      if (in->size > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return kErrInvalidParams;
      if (av_new_packet(packet_, int(in->size)) < 0) return kErrFailed;
      std::memcpy(packet_->data, in->data, in->size);
      int rc = avcodec_send_packet(ctx_, packet_);
      av_packet_unref(packet_);
      in->size = 0;
      if (rc < 0 && rc != AVERROR(EAGAIN)) return kErrFailed;
    } else if (!draining_) {
      // A null packet switches the decoder to draining. It is sent once; later empty calls just
      // collect held frames until kErrEndOfStream.
      avcodec_send_packet(ctx_, nullptr);
      draining_ = true;
    }
    const int rc = avcodec_receive_frame(ctx_, frame_);
    if (rc == AVERROR(EAGAIN)) return kErrNotEnoughData;
    if (rc == AVERROR_EOF) return kErrEndOfStream;
    if (rc < 0) return kErrFailed;
    return Describe(out);
  }

 private:
  // Points out at the decoded frame without copying pixels when its layout is listed below; other
  // layouts are first converted into converted_, which then supplies the planes.
  Status Describe(VideoData* out) {
    AVFrame* f = frame_;
    int format = -1;
    switch (f->format) {
      case AV_PIX_FMT_YUV420P:
      case AV_PIX_FMT_YUVJ420P: format = kYUV420; break;
      case AV_PIX_FMT_YUV422P:
      case AV_PIX_FMT_YUVJ422P: format = kYUV422; break;
      case AV_PIX_FMT_NV12: format = kNV12; break;
      default: break;
    }
    if (format < 0) {
      // Other decoder formats are handed out as 4:2:0.
      converted_->format = AV_PIX_FMT_YUV420P;
      converted_->width = f->width;
      converted_->height = f->height;
      if (av_frame_get_buffer(converted_, 0) < 0) return kErrFailed;
      SwsContext* sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), f->width,
                                       f->height, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr,
                                       nullptr);
      if (!sws) return kErrUnsupported;
      sws_scale(sws, f->data, f->linesize, 0, f->height, converted_->data, converted_->linesize);
      sws_freeContext(sws);
      f = converted_;
      format = kYUV420;
    }
    Status st = out->Init(f->width, f->height, format);
    if (st != kStsOk) return st;
    for (int i = 0; i < out->GetNumPlanes(); ++i) {
      out->SetPlanePointer(f->data[i], i);
      out->SetPlanePitch(f->linesize[i], i);
    }
    // Read from frame_ rather than f, because converted_ receives pixels but none of these
    // properties.
    out->SetAspectRatio(frame_->sample_aspect_ratio.num, frame_->sample_aspect_ratio.den);
    out->SetPictureStructure(frame_->interlaced_frame ? kPsInterlacedTopFirst : kPsProgressive);
    return kStsOk;
  }

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* converted_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool draining_ = false;
};

VideoDecoder::VideoDecoder() = default;
VideoDecoder::~VideoDecoder() = default;

Status VideoDecoder::Init(const VideoDecoderParams& params, PointerCopyPostProcessing* pp) {
  if (!pp) return kErrNullPtr;
  // Dropped before the new decoder is built, so a failed Init leaves none behind and GetFrame
  // returns kErrNotInitialized.
  impl_.reset();
  auto impl = std::make_unique<VideoDecoderImpl>();
  // Only H.264 uses the requested thread count. The floor of 1 matters because libavcodec takes 0
  // as a request to choose the number itself.
  threads_ = params.streamType == kH264 ? std::max(1, params.threads) : 1;
  type_ = params.streamType;
  const Status st = impl->Open(params, threads_);
  if (st != kStsOk) return st;
  impl_ = std::move(impl);
  return kStsOk;
}

Status VideoDecoder::GetFrame(MediaData* in, VideoData* out) {
  if (!impl_) return kErrNotInitialized;
  if (!out) return kErrNullPtr;
  return impl_->Decode(in, out);
}

}  // namespace ipp
