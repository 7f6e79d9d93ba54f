/*
 * Keeps a replaceable video decoder behind a stable holder and turns its pictures into caller
 * buffers or JPEG data. CDecompressor forwards to one backend: either the shared null decoder or
 * one made by DecoderRegistry, which asks its entries in list order. Output takes a picture from
 * the backend, may filter it, converts it through ConverterRegistry and then releases it; the
 * centring variants first crop the destination. VideoDecoderBase supplies parameter bookkeeping
 * and input checks for backends. The functions at the end judge picture shape, largely against
 * 4:3.
 */
#include "media/VideoDecoder.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/ImageConverter.h"

// ---------------------------------------------------------------------------
// VideoDecoderBase

bool VideoDecoderBase::Init(MediaCodecType codec, int width, int height, int threads) {
  // Repeating the current parameters on an open decoder changes nothing, so its state survives; a
  // difference in one of them goes through Open.
  if (IsOpen() && codec == codec_ && width == width_ && height == height_ && threads == threads_)
    return true;
  return Open(codec, width, height, threads);
}

bool VideoDecoderBase::Open(MediaCodecType codec, int width, int height, int threads) {
  codec_ = codec;
  width_ = width;
  height_ = height;
  threads_ = threads;
  failed_ = 0;
  return true;
}

void VideoDecoderBase::Close() {
  codec_ = MediaCodec::None;
  width_ = height_ = 0;
  pending_ = 0;
  threads_ = 1;
}

// Returns 1 when decoding may go on, or the MediaError to hand back. *gotPicture is zeroed once
// the pointer has been checked, so later refusals also report no picture.
int VideoDecoderBase::CheckDecompress(int* gotPicture, const uint8_t* data, int size) {
  if (HasFailed()) return MediaError::NotReady;
  if (!gotPicture || size < 0) {
    DebugPrint("got picture pointer is NULL or buffer size is negative!");
    return MediaError::NullPointer;
  }
  *gotPicture = 0;
  // Empty input, even with null data, passes while pending_ is nonzero; with nothing pending it is
  // refused.
  if (size == 0 && pending_ == 0) {
    DebugPrint("first frame and buffer pointer is NULL!");
    return MediaError::NullPlane;
  }
  // Packets of one or two bytes skip the start code test, since the three bytes it reads are not
  // there.
  if (codec_ == MediaCodec::MPEG4 && data && size > 2 &&
      !(data[0] == 0 && data[1] == 0 && data[2] == 1)) {
    DebugPrint("decompress buffer does not start with 0x000001!");
    return MediaError::InvalidSize;
  }
  if (!IsOpen()) {
    DebugPrint("decompress has no decoder!");
    return MediaError::NoDecoder;
  }
  if (size > 0 && !data) {
    DebugPrint("got picture pointer is NULL or buffer size is negative!");
    return MediaError::NullPointer;
  }
  return 1;
}

int VideoDecoderBase::Decompress(int* gotPicture, uint8_t* data, int size) {
  const int rc = CheckDecompress(gotPicture, data, size);
  return rc < 0 ? rc : 0;
}

int VideoDecoderBase::GetPicture(MediaImage*) {
  if (HasFailed() || !HasPicture()) return MediaError::NotReady;
  return 0;
}

// ---------------------------------------------------------------------------
// CDecompressor

CDecompressor::CDecompressor() : backend_(&SharedNullVideoDecoder()) {}

CDecompressor::~CDecompressor() {
  backend_->Close();
  DropBackend();
}

void CDecompressor::DropBackend() {
  // The shared null decoder is a static object that this holder does not own, so it must not be
  // deleted. Pointing back at it leaves later calls with a valid target.
  if (backend_ != &SharedNullVideoDecoder()) delete backend_;
  backend_ = &SharedNullVideoDecoder();
}

void CDecompressor::ReleaseBackend() {
  DropBackend();
  recreated_ = 0;
}

bool CDecompressor::Init(MediaCodecType codec, int width, int height, int threads) {
  // The codec is compared first, so a backend for another codec is not asked to initialise. One
  // with the right codec that refuses the new parameters is replaced as well.
  if (backend_->GetCodec() == codec && backend_->Init(codec, width, height, threads)) return true;
  DropBackend();
  // Set before creation, so it stays 1 when no entry can make a decoder and the null decoder
  // remains in place.
  recreated_ = 1;
  IVideoDecoder* created = nullptr;
  if (!DecoderRegistry::Instance().CreateDecoder(&created, codec, width, height, threads, lowDelay_,
                                                 pictureOption_))
    return false;
  backend_ = created;
  // The options live in the holder, so a new backend gets the values set before it existed.
  backend_->SetPictureOption(pictureOption_);
  backend_->SetLowDelay(lowDelay_);
  return true;
}

bool CDecompressor::Open(MediaCodecType codec, int width, int height, int threads) {
  Close();
  return Init(codec, width, height, threads);
}

void CDecompressor::SetLowDelay(uint8_t lowDelay) {
  lowDelay_ = lowDelay;
  backend_->SetLowDelay(lowDelay);
}

void CDecompressor::SetPictureOption(uint8_t option) {
  pictureOption_ = option;
  backend_->SetPictureOption(option);
}

// Keeps a copy until ApplyCodecConfig sends it to the backend; a null block counts as sixteen zero
// bytes.
int CDecompressor::SetCodecConfig(uint8_t a, uint8_t b, const uint8_t block[16]) {
  configA_ = a;
  configB_ = b;
  if (block)
    std::memcpy(configBlock_, block, sizeof configBlock_);
  else
    std::memset(configBlock_, 0, sizeof configBlock_);
  return 0;
}

int CDecompressor::ApplyCodecConfig(int a, int b) {
  // A configA_ of 0 counts as no configuration, so calling SetCodecConfig with a = 0 withdraws an
  // earlier one.
  if (configA_ == 0) return MediaError::NoCodecConfig;
  if (backend_->GetCodec() != MediaCodec::MPEG4) return MediaError::NotHandled;
  backend_->SetCodecConfig(configA_, configB_, configBlock_);
  return backend_->ApplyCodecConfig(a, b);
}

void CDecompressor::GetSampleAspectRatio(int* num, int* den) {
  int n = 0, d = 0;
  const MediaCodecType codec = backend_->GetCodec();
  if (codec == MediaCodec::H264 || codec == MediaCodec::H265) {
    backend_->GetSampleAspectRatio(&n, &d);
    // 0:0 stands for no usable ratio. Square pixels and terms above 1000 are reported that way, as
    // are codecs other than H264 and H265, whose backend is not asked.
    if ((n == 1 && d == 1) || n > 1000 || d > 1000) n = d = 0;
  }
  if (num) *num = n;
  if (den) *den = d;
}

int CDecompressor::OutputPicture(uint8_t* const planes[3], const int strides[3],
                                 MediaPixelFormat format, int width, int height, int x, int y,
                                 int w, int h, IPictureFilter* filter) {
  if (!planes) {
    DebugPrint("destination pointer is NULL!");
    return MediaError::NullPointer;
  }
  if (!planes[0]) {
    DebugPrint("destination Y pointer is NULL!");
    return MediaError::NullPlane;
  }
  if (width <= 0 || height <= 0) {
    DebugPrint("output width or height is less than or equal to zero");
    return MediaError::InvalidSize;
  }
  MediaImage pic;
  InitImage(&pic, 0, 0, MediaFormat::I420);
  const int rc = backend_->GetPicture(&pic);
  if (rc < 0) return rc;
  if (filter && filter->enabled) {
    const int beforeW = pic.width, beforeH = pic.height;
    // With a crop that covers the whole picture, the filter may scale straight to the output size.
    // With a partial crop it is asked to keep the picture size, so that the crop coordinates still
    // fit.
    const bool whole = x == 0 && y == 0 && w == pic.width && h == pic.height;
    filter->Process(&pic, whole ? width : pic.width, whole ? height : pic.height);
    if ((pic.width != beforeW || pic.height != beforeH) && beforeW > 0 && beforeH > 0) {
      // The crop follows a size change: 1920x1080 filtered to 960x540 gives factors of 0.5, so a
      // crop 1920 wide becomes 960.
      const float fx = float(pic.width) / float(beforeW);
      const float fy = float(pic.height) / float(beforeH);
      x = int(float(x) * fx);
      w = int(float(w) * fx);
      y = int(float(y) * fy);
      h = int(float(h) * fy);
    }
  }
  MediaImage dst;
  InitImage(&dst, width, height, format);
  // Three entries are read from both arrays whatever the format, so callers need arrays of that
  // length even for packed output.
  for (int i = 0; i < 3; ++i) {
    dst.planes[i] = planes[i];
    dst.strides[i] = strides[i];
  }
  const int result = ConverterRegistry::Instance().Convert(pic, dst, 2, x, y, w, h,
                                                           backend_->GetCodec());
  backend_->ReleasePicture();
  return result;
}

int CDecompressor::ConvertPicture(MediaImage* dst) {
  if (!dst) {
    DebugPrint("destination pointer is NULL!");
    return MediaError::NullPointer;
  }
  return OutputPicture(dst->planes, dst->strides, dst->format, dst->width, dst->height, 0, 0,
                       GetWidth(), GetHeight(), nullptr);
}

// Puts the picture in the middle of target by moving target's own planes: a 640x360 area in a
// 640x480 target starts at row 60. The caller's image struct stays cropped afterwards.
int CDecompressor::CentreAndOutput(MediaImage& target, int cropX, int cropY, int cropW, int cropH,
                                   int areaW, int areaH, bool unpadded, IPictureFilter* filter) {
  if (cropW <= 0 || cropH <= 0) {
    DebugPrint("source width or height is less than or equal to zero");
    return MediaError::InvalidSize;
  }
  if (areaW <= 0 || areaH <= 0) {
    DebugPrint("destination width or height is less than or equal to zero");
    return MediaError::InvalidSize;
  }
  if (areaW > target.width || areaH > target.height) {
    DebugPrint("destination width or height is larger than destination image");
    return MediaError::InvalidSize;
  }
  // Borders become video black, luma 16 and chroma 128. The fill treats a plane as one block,
  // which holds just for rows without padding; at 640x480 it covers 307200 luma bytes and 76800
  // per chroma component.
  if ((areaW < target.width || areaH < target.height) && unpadded) {
    const size_t luma = size_t(target.width) * size_t(target.height);
    std::memset(target.planes[0], 16, luma);
    const size_t chroma = size_t(target.width / 2) * size_t(target.height / 2);
    if (target.format == MediaFormat::NV12) {
      std::memset(target.planes[1], 128, 2 * chroma);
    } else {
      std::memset(target.planes[1], 128, chroma);
      std::memset(target.planes[2], 128, chroma);
    }
  }
  CropImage(&target, (target.width - areaW) / 2, (target.height - areaH) / 2, areaW, areaH);
  return OutputPicture(target.planes, target.strides, target.format, areaW, areaH, cropX, cropY,
                       cropW, cropH, filter);
}

int CDecompressor::ConvertPictureTo(uint8_t* out, int outSize, int quality, int jpegWidth,
                                    int jpegHeight, int cropX, int cropY, int cropW, int cropH,
                                    int areaW, int areaH, IPictureFilter* filter) {
  if (!out) {
    DebugPrint("destination pointer is NULL!");
    return MediaError::NullPointer;
  }
  if (jpegWidth < 1 || jpegHeight < 1) {
    DebugPrint("invalid size");
    return MediaError::InvalidSize;
  }
  // The backend gets the first chance to write the JPEG itself. NotHandled alone leads to the
  // scratch path below; its other errors are final.
  const int own = backend_->ConvertPictureTo(out, outSize, quality, jpegWidth, jpegHeight, cropX,
                                             cropY, cropW, cropH, areaW, areaH, filter);
  if (own != MediaError::NotHandled) return own;
  std::vector<uint8_t> scratch(size_t(jpegWidth) * size_t(jpegHeight) * 3 / 2 + size_t(jpegHeight));
  MediaImage img;
  InitImage(&img, jpegWidth, jpegHeight, MediaFormat::I420);
  AttachImageBuffer(&img, scratch.data(), jpegWidth);
  // Copied before centring moves img's planes, so the encoder gets the full frame with its
  // borders.
  MediaImage whole = img;
  const int rc = CentreAndOutput(img, cropX, cropY, cropW, cropH, areaW, areaH, true, filter);
  if (rc < 0) return rc;
  return DecoderRegistry::Instance().EncodeJpeg(whole, out, outSize, quality);
}

int CDecompressor::ConvertPictureToPlanes(uint8_t* const* planes, int stride,
                                          MediaPixelFormat format, int width, int height,
                                          int cropX, int cropY, int cropW, int cropH, int areaW,
                                          int areaH, IPictureFilter* filter) {
  if (format != MediaFormat::I420 && format != MediaFormat::NV12 && format != MediaFormat::YV12) {
    DebugPrint("invalid YUV format");
    return -1;
  }
  if (!planes) {
    DebugPrint("buffer is null");
    return -1;
  }
  const int count = format == MediaFormat::NV12 ? 2 : 3;
  for (int i = 0; i < count; ++i) {
    if (!planes[i]) {
      DebugPrint("plane buffer is null");
      return -1;
    }
  }
  MediaImage img;
  InitImage(&img, width, height, format);
  for (int i = 0; i < count; ++i) {
    img.planes[i] = planes[i];
    // The single stride describes luma. Planar chroma rows take half of it, 960 for 1920, while
    // NV12's paired rows take it whole.
    img.strides[i] = i == 0 || format == MediaFormat::NV12 ? stride : stride / 2;
  }
  return CentreAndOutput(img, cropX, cropY, cropW, cropH, areaW, areaH, stride == width, filter);
}

// ---------------------------------------------------------------------------
// Registry

DecoderRegistry::DecoderRegistry() {
  // The order is the priority: lookups walk from the front and stop at the first entry that
  // answers, so AVCodec is asked before IPP.
  infos_.push_back(std::make_unique<DecoderInfo<NullVideoDecoder>>());
  infos_.push_back(std::make_unique<DecoderInfo<libJpegTurboEncoder>>());
  infos_.push_back(std::make_unique<DecoderInfo<AVCodecVideoDecoder>>());
  infos_.push_back(std::make_unique<DecoderInfo<IPPVideoDecoder>>());
  infos_.push_back(std::make_unique<DecoderInfo<NullVideoDecoder>>());
}

DecoderRegistry& DecoderRegistry::Instance() {
  static DecoderRegistry registry;
  return registry;
}

bool DecoderRegistry::SupportsCodec(MediaCodecType codec) {
  for (auto& i : infos_)
    if (i->SupportsCodec(codec)) return true;
  return false;
}

bool DecoderRegistry::Accepts(uint32_t a, uint32_t b) {
  for (auto& i : infos_)
    if (i->Accepts(a, b)) return true;
  return false;
}

void DecoderRegistry::Load() {
  for (auto& i : infos_) i->Load();
}

void DecoderRegistry::Unload() {
  for (auto& i : infos_) i->Unload();
}

bool DecoderRegistry::QueryFlag() {
  for (auto& i : infos_)
    if (i->QueryFlag()) return true;
  return false;
}

void* DecoderRegistry::QueryHandle() {
  for (auto& i : infos_)
    if (void* h = i->QueryHandle()) return h;
  return nullptr;
}

int DecoderRegistry::EncodeJpeg(const MediaImage& image, uint8_t* out, int outSize, int quality) {
  for (auto& i : infos_) {
    const int r = i->EncodeJpeg(image, out, outSize, quality);
    // An entry that tried and failed ends the search; the next one is asked after NotHandled
    // alone.
    if (r != MediaError::NotHandled) return r;
  }
  return MediaError::NotHandled;
}

bool DecoderRegistry::CreateDecoder(IVideoDecoder** out, MediaCodecType codec, int width,
                                    int height, int threads, uint8_t lowDelay,
                                    uint8_t pictureOption) {
  for (auto& i : infos_)
    if (i->CreateDecoder(out, codec, width, height, threads, lowDelay, pictureOption)) return true;
  return false;
}

int EncodeJpegImage(const MediaImage& image, uint8_t* out, int outSize, int quality) {
  return DecoderRegistry::Instance().EncodeJpeg(image, out, outSize, quality);
}
void LoadDecoderLibraries() { DecoderRegistry::Instance().Load(); }
void UnloadDecoderLibraries() { DecoderRegistry::Instance().Unload(); }
bool DecoderQueryFlag() { return DecoderRegistry::Instance().QueryFlag(); }
void* DecoderQueryHandle() { return DecoderRegistry::Instance().QueryHandle(); }
bool DecoderAccepts(uint32_t a, uint32_t b) { return DecoderRegistry::Instance().Accepts(a, b); }

bool InitDecoderByIndex(IVideoDecoder* decoder, int codecIndex, int width, int height,
                        int threads) {
  if (!decoder) return false;
  // Index 0 maps to codec value 0x80, index 2 to 0x82.
  return decoder->Init(MediaCodecType(0x80 + codecIndex), width, height, threads);
}

// ---------------------------------------------------------------------------
// Display aspect

bool IsFourByThreeSize(int w, int h) {
  // The table admits sizes the test below would refuse: 720x480 is 60 lines off, 1280x1024 is 64.
  static const int sizes[][2] = {
      {720, 240}, {720, 288}, {720, 480}, {720, 576}, {704, 240}, {704, 288}, {704, 480},
      {704, 576}, {640, 240}, {640, 288}, {640, 480}, {640, 576}, {352, 240}, {352, 288},
      {320, 240}, {320, 288}, {176, 112}, {176, 120}, {176, 144}, {1280, 1024}};
  for (const auto& s : sizes)
    if (s[0] == w && s[1] == h) return true;
  // Sixteen lines of slack let 800x590 pass, but also very small sizes such as 20x10.
  return std::abs(w * 3 / 4 - h) <= 16;
}

void FitToFourByThree(int* w, int* h) {
  if (IsFourByThreeSize(*w, *h)) return;
  // The side that is too short grows and the other stays: 1920x1080 becomes 1920x1440, 480x800
  // becomes 1066x800.
  if (*w * 3 < *h * 4)
    *w = *h * 4 / 3;
  else
    *h = *w * 3 / 4;
}

bool IsWiderThanFourByThree(int w, int h) {
  return !IsFourByThreeSize(w, h) && h != 0 && float(w) / float(h) > 4.0f / 3.0f;
}

bool IsNarrowerThanFourByThree(int w, int h) {
  return !IsFourByThreeSize(w, h) && h != 0 && float(w) / float(h) < 4.0f / 3.0f;
}

bool IsOtherAspect(int w, int h) {
  // Products compare the ratios 3:2, 3:1, 22:15 and 11:7 exactly. 720x480 and 352x240 match and
  // give false, while 640x480 matches none and gives true.
  if (w * 2 == h * 3 || w == h * 3 || w * 15 == h * 22 || w * 7 == h * 11) return false;
  return true;
}

void GetDisplayAspect(IVideoDecoder* decoder, int* num, int* den) {
  const int w = decoder->GetWidth(), h = decoder->GetHeight();
  int sn = 0, sd = 0;
  decoder->GetSampleAspectRatio(&sn, &sd);
  int n, d;
  // A usable sample ratio scales both sides: 720x576 at 16:15 gives 11520:8640, which the 4:3 test
  // below reduces.
  if (sn >= 1 && sd >= 1) {
    n = w * sn;
    d = h * sd;
  } else if (IsFourByThreeSize(w, h)) {
    n = 4;
    d = 3;
  } else {
    n = w;
    d = h;
  }
  // Integer division absorbs small rounding: 1366x768 gives 1366 * 9 / 16 = 768 and so counts as
  // 16:9. Other ratios stay unreduced, so 1280x800 returns 1280 and 800.
  if (n * 3 / 4 == d) {
    n = 4;
    d = 3;
  } else if (n * 9 / 16 == d) {
    n = 16;
    d = 9;
  }
  *num = n;
  *den = d;
}
