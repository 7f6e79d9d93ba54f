/*
 * Drives the IPP video decoder behind the common decoder interface and also offers a JPEG encoder.
 * Open builds the decoder and one picture object, Decompress feeds data and refills that picture,
 * and GetPicture hands out pointers into it. A count of inputs that gave no picture yet tells
 * Flush how many empty calls to make. Open starts with Close, so an object can be opened again.
 */
#include <thread>

#include "ipp/Ipp.h"
#include "media/ImageConverter.h"
#include "media/VideoDecoder.h"

namespace {
constexpr double kH264TimeScale = 1.0002;
constexpr int kH264ModeOption = 0;
constexpr int kH264ModeDefault = 2;
constexpr int kJpegColor = 4;     // YCbCr
constexpr int kJpegSampling = 3;  // 4:2:0
constexpr int kJpegBaseline = 1;

// One object shared by the decoders that Open creates, built on first use.
ipp::PointerCopyPostProcessing& SharedPostProcessing() {
  static ipp::PointerCopyPostProcessing pp;
  return pp;
}
}  // namespace

// Returns a reference, so a caller can lower or raise the limit that Open applies.
// hardware_concurrency may report 0, in which case 1 is used.
int& IPPVideoDecoder::ProcessorCount() {
  static int count = int(std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 1);
  return count;
}

IPPVideoDecoder::~IPPVideoDecoder() {
  delete decoder_;
  delete picture_;
}

int IPPVideoDecoder::DecoderThreads() const { return decoder_ ? decoder_->GetThreads() : 0; }

bool IPPVideoDecoder::Open(MediaCodecType codec, int width, int height, int threads) {
  Close();
  ipp::VideoDecoderParams params;
  switch (codec) {
    case MediaCodec::MJPEG: params.streamType = ipp::kMJPEG; break;
    case MediaCodec::MPEG1:
    case MediaCodec::MPEG2: params.streamType = ipp::kMPEG2; break;
    case MediaCodec::H263: params.streamType = ipp::kH263; break;
    case MediaCodec::MPEG4: params.streamType = ipp::kMPEG4; break;
    case MediaCodec::H264: params.streamType = ipp::kH264; break;
    default: return false;
  }
  if (codec == MediaCodec::H263 || codec == MediaCodec::MPEG4) {
    params.width = width;
    params.height = height;
  }
  // Relies on the numeric order of the codec constants. Low delay leaves reordering off.
  if (codec >= MediaCodec::MPEG1 && codec <= MediaCodec::MPEG4 && !lowDelay_)
    params.flags |= ipp::kFlagReorder;
  if (codec == MediaCodec::H264) {
    const int cpus = ProcessorCount();
    // With 8 processors, a request for 4 threads gives 4, while 0 or 16 gives 8.
    params.threads = threads >= 1 && threads <= cpus ? threads : cpus;
    params.timeScale = kH264TimeScale;
  }
  auto* decoder = new ipp::VideoDecoder();
  // The members are set after Init succeeds, so a failure leaves the object closed.
  if (decoder->Init(params, &SharedPostProcessing()) != ipp::kStsOk) {
    delete decoder;
    return false;
  }
  decoder_ = decoder;
  picture_ = new ipp::VideoData();
  codec_ = codec;
  // Applies an option that was chosen before this decoder existed.
  SetPictureOption(pictureOption_);
  return VideoDecoderBase::Open(codec, width, height, threads);
}

void IPPVideoDecoder::Close() {
  delete decoder_;
  decoder_ = nullptr;
  delete picture_;
  picture_ = nullptr;
  VideoDecoderBase::Close();
}

// With input, returns the bytes consumed, or a status on failure. With size 0 it drains a delayed
// picture and returns the status itself.
int IPPVideoDecoder::Decompress(int* gotPicture, uint8_t* data, int size) {
  const int check = CheckDecompress(gotPicture, data, size);
  if (check < 0) return check;
  ipp::MediaData in;
  in.data = data;
  in.size = size_t(size);
  const bool withInput = size > 0;
  const ipp::Status st = decoder_->GetFrame(withInput ? &in : nullptr, picture_);
  if (st == ipp::kStsOk && picture_->HasData()) *gotPicture = 1;
  if (withInput) {
    // in.size now holds what is left: 1000 bytes with 200 left returns 800.
    if (st == ipp::kStsOk) return size - int(in.size);
    if (st == ipp::kErrNotEnoughData) {
      // The input was taken whole but gave no picture yet, so one more drain call is owed.
      if (codec_ != MediaCodec::MJPEG) ++pending_;
      return size;
    }
    return st;
  }
  if (pending_ > 0) --pending_;
  return st;
}

void IPPVideoDecoder::Flush() {
  // Copied because Decompress lowers pending_ as it drains; testing pending_ itself would end the
  // loop about halfway. Drained pictures are not reported to the caller.
  const int n = pending_;
  for (int i = 0; i < n && IsOpen(); ++i) {
    int got = 0;
    Decompress(&got, nullptr, 0);
  }
  pending_ = 0;
}

bool IPPVideoDecoder::HasPicture() { return picture_ && picture_->HasData(); }

int IPPVideoDecoder::GetPicture(MediaImage* picture) {
  const int rc = VideoDecoderBase::GetPicture(picture);
  if (rc < 0) return rc;
  if (!picture) return MediaError::NullPointer;
  InitImage(picture, picture_->GetWidth(), picture_->GetHeight(),
            IppToMediaFormat(picture_->GetColorFormat()));
  // Copies pointers and pitches, not pixels. Don't use them after the next Decompress, which
  // reuses picture_, or after Close, which deletes it.
  for (int i = 0; i < picture_->GetNumPlanes() && i < 3; ++i) {
    picture->planes[i] = picture_->GetPlanePointer(i);
    picture->strides[i] = picture_->GetPlanePitch(i);
  }
  return 0;
}

int IPPVideoDecoder::GetWidth() { return HasPicture() ? picture_->GetWidth() : width_; }
int IPPVideoDecoder::GetHeight() { return HasPicture() ? picture_->GetHeight() : height_; }

// Gives 0 and 0 when there is no picture. Either pointer may be null.
void IPPVideoDecoder::GetSampleAspectRatio(int* num, int* den) {
  int n = 0, d = 0;
  if (HasPicture()) picture_->GetAspectRatio(&n, &d);
  if (num) *num = n;
  if (den) *den = d;
}

void IPPVideoDecoder::SetPictureOption(uint8_t option) {
  pictureOption_ = option;
  if (decoder_ && decoder_->GetStreamType() == ipp::kH264)
    decoder_->SetMode(option ? kH264ModeOption : kH264ModeDefault);
}

// Returns the JPEG size in bytes, or the status of the first step that failed, after which the
// later ones are skipped. Colour and sampling are fixed, so the image must have three 4:2:0
// planes.
int IPPVideoDecoder::EncodeJpegImage(const MediaImage& image, uint8_t* out, int outSize,
                                     int quality) {
  if (!out || outSize <= 0) return MediaError::NullPointer;
  ipp::JpegEncoder encoder;
  ipp::Status st = encoder.SetSource(image.planes, image.strides, image.width, image.height, 3,
                                     kJpegColor, kJpegSampling);
  if (st == ipp::kStsOk) st = encoder.SetDestination(out, size_t(outSize));
  if (st == ipp::kStsOk) st = encoder.SetParams(kJpegBaseline, 0, 0, quality);
  if (st == ipp::kStsOk) st = encoder.WriteHeader();
  if (st == ipp::kStsOk) st = encoder.WriteData();
  if (st != ipp::kStsOk) return st;
  return int(encoder.GetBytesWritten());
}
