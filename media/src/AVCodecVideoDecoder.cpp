/*
 * Decodes H.264 and H.265 through FFmpeg functions loaded at run time, with an optional hardware
 * plug-in. Open builds the context, frame and packet; Decompress wraps the packet, pending count
 * and draining flag in a short-lived helper and gives it to the plug-in, or runs it directly when
 * there is none. The picture stays in frame_, from which GetPicture hands out plane pointers
 * without copying. The libraries must be loaded before Open and stay loaded until Close, because
 * freeing the objects needs their functions too.
 */
#include <cstring>
#include <thread>
#include <vector>

#include "media/ImageConverter.h"
#include "media/LibWrapper.h"
#include "media/VideoDecoder.h"

namespace {

AVCodecID VideoCodecId(MediaCodecType codec) {
  switch (codec) {
    case MediaCodec::H264: return AV_CODEC_ID_H264;
    case MediaCodec::H265: return AV_CODEC_ID_HEVC;
    default: return AV_CODEC_ID_NONE;
  }
}

// The YUVJ formats have the same memory layout as their plain partners and differ in using
// full-range levels, a difference lost here. BGRA becomes ARGB because the latter is named after
// the little-endian 32-bit word, whose bytes lie in memory as B, G, R, A. Formats not listed give
// -1.
MediaPixelFormat FromAvPixelFormat(int format) {
  switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: return MediaFormat::I420;
    case AV_PIX_FMT_YUYV422: return MediaFormat::YUY2;
    case AV_PIX_FMT_RGB24: return MediaFormat::RGB24;
    case AV_PIX_FMT_BGR24: return MediaFormat::BGR24;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P: return MediaFormat::I422;
    case AV_PIX_FMT_UYVY422: return MediaFormat::UYVY;
    case AV_PIX_FMT_NV12: return MediaFormat::NV12;
    case AV_PIX_FMT_BGRA: return MediaFormat::ARGB;
    case AV_PIX_FMT_RGB565LE: return MediaFormat::RGB565;
    case AV_PIX_FMT_RGB555LE: return MediaFormat::RGB555;
    default: return -1;
  }
}

// The program's side of one decode call, handed to the plug-in.
class HWDecompHelper : public IDecompressor {
 public:
  // Keeps references to the decoder's own counters, so changes made during the call persist. The
  // helper must not outlive the decoder.
  HWDecompHelper(AVPacket* packet, int& pending, bool& draining)
      : packet_(packet), pending_(pending), draining_(draining) {}

  // Returns size when the packet was accepted, 0 for a drain call and a negative FFmpeg error
  // otherwise. Whether a picture came out is told only by gotPicture, as accepted data may yield
  // none yet.
  int Decode(AVCodecContext* context, AVFrame* frame, int* gotPicture, uint8_t* data,
             int size) override {
    DecompAVCodecLib& lib = AVCodecLibrary();
    *gotPicture = 0;
    if (!lib.avcodec_send_packet || !lib.avcodec_receive_frame) return -1;
    const bool withData = data && size > 0;
    int result = 0;
    if (withData) {
      // After an end-of-stream packet FFmpeg takes no more input until it is flushed, so new data
      // after a drain would be refused without this.
      if (draining_) {
        lib.avcodec_flush_buffers(context);
        draining_ = false;
      }
      // FFmpeg's readers may run past the end of the data, so it requires zeroed padding there.
      // The caller's buffer has no such promise, hence the copy.
      std::vector<uint8_t> padded(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      std::memcpy(padded.data(), data, size_t(size));
      packet_->data = padded.data();
      packet_->size = size;
      int rc = lib.avcodec_send_packet(context, packet_);
      if (rc == AVERROR(EAGAIN)) {
        // Output is waiting: take it, then the packet.
        lib.av_frame_unref(frame);
        if (lib.avcodec_receive_frame(context, frame) == 0) *gotPicture = 1;
        rc = lib.avcodec_send_packet(context, packet_);
      }
      // The packet outlives the local buffer it points to, so the pointer is cleared before padded
      // is destroyed, also on the error path below.
      packet_->data = nullptr;
      packet_->size = 0;
      if (rc < 0) return rc;
      result = size;
    } else if (!draining_) {
      // A null packet means end of stream and makes FFmpeg give out its delayed frames. It is sent
      // once; later drain calls just receive.
      lib.avcodec_send_packet(context, nullptr);
      draining_ = true;
    }
    // Skipped when the retry above already fetched a frame, because receiving again would discard
    // that picture.
    if (!*gotPicture) {
      lib.av_frame_unref(frame);
      const int rc = lib.avcodec_receive_frame(context, frame);
      if (rc == 0)
        *gotPicture = 1;
      else if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
        return rc;
    }
    // Data that yields a picture leaves the count alone, since one went in and one came out. Data
    // without a picture adds one, and a drain call takes one off whether or not a picture came.
    // Two silent packets, then one with a picture, leave 2; two drain calls bring it to 0.
    if (!(withData && *gotPicture)) {
      if (withData)
        ++pending_;
      else if (pending_ > 0)
        --pending_;
    }
    return result;
  }

  // Closes and opens the same context object, so pointers to it stay valid. Frames held inside are
  // lost, which is why both counters are reset.
  int Reopen(AVCodecContext* context) override {
    DecompAVCodecLib& lib = AVCodecLibrary();
    const AVCodec* decoder = lib.avcodec_find_decoder(context->codec_id);
    lib.avcodec_close(context);
    pending_ = 0;
    draining_ = false;
    if (!decoder) return -1;
    return lib.avcodec_open2(context, decoder, nullptr);
  }

  int GetPendingFrames() override { return pending_; }

 private:
  AVPacket* packet_;
  int& pending_;
  bool& draining_;
};

// A caller's image record that the plug-in fills.
class pmImageVideoData : public IDecompVideoData {
 public:
  explicit pmImageVideoData(MediaImage* image) : image_(image) {}
  void Init(int width, int height, int format) override { InitImage(image_, width, height, format); }
  int GetPlaneCount() override { return ImagePlaneCount(image_); }
  void SetPlane(uint8_t* pointer, int index) override {
    // Indexes outside 0 to 2 are ignored, as the image record has three planes.
    if (index >= 0 && index < 3) image_->planes[index] = pointer;
  }
  void SetStride(int stride, int index) override {
    if (index >= 0 && index < 3) image_->strides[index] = stride;
  }

 private:
  MediaImage* image_;
};


}  // namespace

// The answer depends on the libraries being loaded, so ask only after LoadLibraries.
bool AVCodecVideoDecoder::Supports(MediaCodecType codec) {
  DecompAVCodecLib& lib = AVCodecLibrary();
  return lib.IsLoadedFlag() && lib.IsLoadedAndUsable() &&
         (codec == MediaCodec::H264 || codec == MediaCodec::H265);
}

void AVCodecVideoDecoder::LoadLibraries() {
  UnloadLibraries();
  AVCodecLibrary().Load();
  SWScaleLibrary().Load();
  SWResampleLibrary().Load();
}

void AVCodecVideoDecoder::UnloadLibraries() {
  if (AVCodecLibrary().IsLoadedAndUsable()) AVCodecLibrary().Unload();
  if (SWScaleLibrary().IsLoadedAndUsable()) SWScaleLibrary().Unload();
  if (SWResampleLibrary().IsLoadedAndUsable()) SWResampleLibrary().Unload();
}

AVCodecVideoDecoder::~AVCodecVideoDecoder() { Close(); }

IHWDecompContext* AVCodecVideoDecoder::HwContext() const {
  IHWDecompFactory* factory = AVCodecLibrary().Factory();
  if (!factory || !context_) return nullptr;
  return factory->GetContext(context_);
}

bool AVCodecVideoDecoder::Open(MediaCodecType codec, int width, int height, int threads) {
  Close();
  DecompAVCodecLib& lib = AVCodecLibrary();
  if (!lib.IsLoadedAndUsable() || (codec != MediaCodec::H264 && codec != MediaCodec::H265))
    return false;
  const AVCodec* decoder = lib.avcodec_find_decoder(VideoCodecId(codec));
  if (!decoder) return VideoDecoderBase::Open(codec, width, height, threads);
  AVCodecContext* ctx = lib.avcodec_alloc_context3(decoder);
  if (!ctx) return false;
  // Frame threading delays output by several frames, so it is left out for a single thread, where
  // low delay is requested as well. Slice threading adds no such delay. A count of 0 is replaced
  // by the number of processors.
  ctx->thread_type = FF_THREAD_SLICE | (threads != 1 ? FF_THREAD_FRAME : 0);
  ctx->thread_count =
      threads != 0 ? threads : int(std::thread::hardware_concurrency());
  if (threads == 1) ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
  ctx->flags2 |= AV_CODEC_FLAG2_FAST;
  // The plug-in has to see the context before avcodec_open2, while its settings can still
  // influence how the decoder is opened.
  if (IHWDecompFactory* factory = lib.Factory()) factory->PrepareContext(ctx, decoder, width, height);
  if (lib.avcodec_open2(ctx, decoder, nullptr) < 0) {
    if (IHWDecompFactory* factory = lib.Factory()) factory->DetachContext(ctx);
    lib.avcodec_free_context(&ctx);
    return false;
  }
  context_ = ctx;
  frame_ = lib.av_frame_alloc();
  packet_ = lib.av_packet_alloc();
  // context_ is already set at this point, so Close can free whichever of the objects were
  // allocated.
  if (!frame_ || !packet_) {
    Close();
    return false;
  }
  draining_ = false;
  return VideoDecoderBase::Open(codec, width, height, threads);
}

void AVCodecVideoDecoder::Close() {
  VideoDecoderBase::Close();
  DecompAVCodecLib& lib = AVCodecLibrary();
  if (!lib.IsLoadedAndUsable()) return;
  if (frame_) lib.av_frame_free(&frame_);
  if (packet_) lib.av_packet_free(&packet_);
  if (context_) {
    lib.avcodec_close(context_);
    // The plug-in lets go of the context before it is freed, as it looks contexts up by this
    // pointer.
    if (IHWDecompFactory* factory = lib.Factory()) factory->DetachContext(context_);
    lib.avcodec_free_context(&context_);
  }
}

int AVCodecVideoDecoder::Decompress(int* gotPicture, uint8_t* data, int size) {
  const int check = CheckDecompress(gotPicture, data, size);
  if (check < 0) return check;
  HWDecompHelper helper(packet_, pending_, draining_);
  if (IHWDecompContext* hw = HwContext())
    return hw->Decode(&helper, context_, frame_, gotPicture, data, size);
  return helper.Decode(context_, frame_, gotPicture, data, size);
}

// Without the library's flush function, the held frames are drained one call at a time. The count
// is copied first because each Decompress changes pending_.
void AVCodecVideoDecoder::Flush() {
  DecompAVCodecLib& lib = AVCodecLibrary();
  if (context_ && frame_ && lib.avcodec_flush_buffers) {
    lib.avcodec_flush_buffers(context_);
    pending_ = 0;
    draining_ = false;
    return;
  }
  const int n = pending_;
  for (int i = 0; i < n && IsOpen(); ++i) {
    int got = 0;
    Decompress(&got, nullptr, 0);
  }
  pending_ = 0;
}

// Unreferencing a frame clears its data pointers, so a non-null first plane means a picture is
// held.
bool AVCodecVideoDecoder::HasPicture() { return frame_ && frame_->data[0]; }

int AVCodecVideoDecoder::GetPicture(MediaImage* picture) {
  if (!picture) return MediaError::NullPointer;
  if (IHWDecompContext* hw = HwContext()) {
    if (hw->IsActive()) {
      pmImageVideoData data(picture);
      return hw->FillPicture(frame_, &data) ? 0 : MediaError::NoDecoder;
    }
  }
  const int rc = VideoDecoderBase::GetPicture(picture);
  if (rc < 0) return rc;
  // The planes are borrowed from frame_. They go stale at the next Decompress, which unreferences
  // the frame, and at Close.
  InitImage(picture, context_->width, context_->height, FromAvPixelFormat(frame_->format));
  for (int i = 0; i < 3; ++i) {
    picture->planes[i] = frame_->data[i];
    picture->strides[i] = frame_->linesize[i];
  }
  return 0;
}

void AVCodecVideoDecoder::ReleasePicture() {
  IHWDecompContext* hw = HwContext();
  if (hw && hw->IsActive()) hw->ReleasePicture(frame_);
}

bool AVCodecVideoDecoder::HasHwPicture() {
  IHWDecompContext* hw = HwContext();
  return hw && frame_ && hw->IsActive() && HasPicture();
}

bool AVCodecVideoDecoder::HasHwPictureData() {
  IHWDecompContext* hw = HwContext();
  return hw && frame_ && hw->IsActive() && hw->HasPictureData() && HasPicture();
}

bool AVCodecVideoDecoder::IsHwDecoding() {
  IHWDecompContext* hw = HwContext();
  return hw && hw->IsActive() && hw->IsDecoding();
}

int AVCodecVideoDecoder::GetHwValue() {
  IHWDecompContext* hw = HwContext();
  return hw ? hw->GetValue() : MediaError::NotReady;
}

int AVCodecVideoDecoder::TransferHwPicture(uint8_t option) {
  IHWDecompContext* hw = HwContext();
  if (!hw || !frame_) return MediaError::NotReady;
  if (!hw->HasPictureData()) return MediaError::NotReady;
  return hw->TransferPicture(frame_, option) ? 0 : MediaError::NullPointer;
}
