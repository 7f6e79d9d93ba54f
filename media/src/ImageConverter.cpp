/*
 * Converts, scales, flips and rotates images through a list of interchangeable backends. The free
 * functions describe raw buffers as images and pass them to the current registry, which asks each
 * backend in turn until one gives an answer other than NotHandled. The IPP and FFmpeg backends are
 * implemented here, together with the maps between their pixel formats and the program's own.
 * FFmpeg keeps its scaling context between calls, whereas IPP sets up its objects anew for each
 * conversion.
 */
#include "media/ImageConverter.h"

#include <atomic>
#include <cstring>

#include "ipp/Ipp.h"
#include "media/LibWrapper.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {
// Null means that the built-in registry is used. The pointer is not owned.
std::atomic<ConverterRegistry*> g_override{nullptr};

bool RectInside(const MediaImage& src, int x, int y, int w, int h) {
  // The sums are done in 64 bits, so a large x and w cannot overflow and pass the test.
  return x >= 0 && y >= 0 && w > 0 && h > 0 && int64_t(x) + w <= src.width &&
         int64_t(y) + h <= src.height;
}
}  // namespace

// ---------------------------------------------------------------------------
// Format maps

int MediaToIppFormat(MediaPixelFormat format) {
  switch (format) {
    case MediaFormat::I420: return ipp::kYUV420;
    case MediaFormat::YUY2: return ipp::kYUY2;
    case MediaFormat::RGB24: return ipp::kRGB24;
    case MediaFormat::BGR24: return ipp::kBGR24;
    case MediaFormat::I422: return ipp::kYUV422;
    case MediaFormat::ARGB: return ipp::kRGB32;
    case MediaFormat::RGB565: return ipp::kRGB565;
    case MediaFormat::RGB555: return ipp::kRGB555;
    case MediaFormat::UYVY: return ipp::kUYVY;
    case MediaFormat::NV12: return ipp::kNV12;
    case MediaFormat::YV12: return ipp::kYV12;
    default: DebugPrint("Unknown image format %d", format); return -1;
  }
}

// Inverse of MediaToIppFormat. An unknown value is logged and gives -1.
MediaPixelFormat IppToMediaFormat(int ippFormat) {
  switch (ippFormat) {
    case ipp::kYUV420: return MediaFormat::I420;
    case ipp::kYUY2: return MediaFormat::YUY2;
    case ipp::kRGB24: return MediaFormat::RGB24;
    case ipp::kBGR24: return MediaFormat::BGR24;
    case ipp::kYUV422: return MediaFormat::I422;
    case ipp::kRGB32: return MediaFormat::ARGB;
    case ipp::kRGB565: return MediaFormat::RGB565;
    case ipp::kRGB555: return MediaFormat::RGB555;
    case ipp::kUYVY: return MediaFormat::UYVY;
    case ipp::kNV12: return MediaFormat::NV12;
    case ipp::kYV12: return MediaFormat::YV12;
    default: DebugPrint("Unknown image format %d", ippFormat); return -1;
  }
}

int MediaToAvPixelFormat(MediaPixelFormat format) {
  switch (format) {
    // Both map to one FFmpeg format, which expects U before V, so the FFmpeg Convert swaps the
    // chroma planes for YV12.
    case MediaFormat::I420:
    case MediaFormat::YV12: return AV_PIX_FMT_YUV420P;
    case MediaFormat::YUY2: return AV_PIX_FMT_YUYV422;
    case MediaFormat::RGB24: return AV_PIX_FMT_RGB24;
    case MediaFormat::BGR24: return AV_PIX_FMT_BGR24;
    case MediaFormat::I422: return AV_PIX_FMT_YUV422P;
    // FFmpeg names the byte order in memory, so a little-endian 32-bit ARGB word is BGRA there.
    case MediaFormat::ARGB: return AV_PIX_FMT_BGRA;
    case MediaFormat::RGB565: return AV_PIX_FMT_RGB565LE;
    case MediaFormat::RGB555: return AV_PIX_FMT_RGB555LE;
    case MediaFormat::UYVY: return AV_PIX_FMT_UYVY422;
    case MediaFormat::NV12: return AV_PIX_FMT_NV12;
    default: return AV_PIX_FMT_NONE;
  }
}

// ---------------------------------------------------------------------------
// Registry

ConverterRegistry::ConverterRegistry() {
  // The order is the priority: an earlier backend that handles a request hides the later ones.
  infos_.push_back(std::make_unique<ImageConvertInfo<NullImageConverter>>());
  infos_.push_back(std::make_unique<ImageConvertInfo<libyuvImageConverter>>());
  infos_.push_back(std::make_unique<ImageConvertInfo<IPPImageConverter>>());
  infos_.push_back(std::make_unique<ImageConvertInfo<AVCodecImageConverter>>());
}

ConverterRegistry::ConverterRegistry(std::vector<std::unique_ptr<IImageConvertInfo>> infos)
    : infos_(std::move(infos)) {}

ConverterRegistry& ConverterRegistry::Instance() {
  // An override is looked up on every call, so it also affects other threads. The static registry
  // is built the first time no override is set.
  if (ConverterRegistry* r = g_override.load()) return *r;
  static ConverterRegistry registry;
  return registry;
}

// Installs a registry and remembers the one it replaces. Nested overrides must end in reverse
// order, and the registry has to outlive the override.
ConverterRegistry::ScopedOverride::ScopedOverride(ConverterRegistry* registry)
    : previous_(g_override.exchange(registry)) {}

ConverterRegistry::ScopedOverride::~ScopedOverride() { g_override.store(previous_); }

MediaResult ConverterRegistry::Rotate180(uint8_t* buffer, int stride, int width, int height,
                                         MediaPixelFormat format) {
  for (auto& info : infos_) {
    const MediaResult r = info->Rotate180(buffer, stride, width, height, format);
    // An error ends the search just as success does; the next backend is tried only after
    // NotHandled.
    if (r != MediaError::NotHandled) return r;
  }
  return MediaError::NotHandled;
}

MediaResult ConverterRegistry::Flip(uint8_t* buffer, int stride, int width, int height,
                                    MediaPixelFormat format, uint8_t horizontal, uint8_t vertical) {
  for (auto& info : infos_) {
    const MediaResult r = info->Flip(buffer, stride, width, height, format, horizontal, vertical);
    if (r != MediaError::NotHandled) return r;
  }
  return MediaError::NotHandled;
}

// The rectangle x, y, w, h selects part of the source, which the backend scales to the whole of
// dst. The result is the first answer that isn't NotHandled, errors included.
MediaResult ConverterRegistry::Convert(const MediaImage& src, MediaImage& dst, int interpolation,
                                       int x, int y, int w, int h, MediaCodecType sourceCodec) {
  for (auto& info : infos_) {
    const MediaResult r = info->Convert(src, dst, interpolation, x, y, w, h, sourceCodec);
    if (r != MediaError::NotHandled) return r;
  }
  return MediaError::NotHandled;
}

// ---------------------------------------------------------------------------
// Entry points

void ConvertImagePlanes(uint8_t* const dstPlanes[3], const int dstStrides[3],
                        MediaPixelFormat dstFormat, int dstWidth, int dstHeight,
                        uint8_t* const srcPlanes[3], const int srcStrides[3],
                        MediaPixelFormat srcFormat, int srcWidth, int srcHeight) {
  MediaImage src, dst;
  InitImage(&src, srcWidth, srcHeight, srcFormat);
  InitImage(&dst, dstWidth, dstHeight, dstFormat);
  for (int i = 0; i < 3; ++i) {
    src.planes[i] = srcPlanes[i];
    src.strides[i] = srcStrides[i];
    dst.planes[i] = dstPlanes[i];
    dst.strides[i] = dstStrides[i];
  }
  // Uses the whole source. The result is not passed on, so a caller that has to know about failure
  // should call the registry itself.
  ConverterRegistry::Instance().Convert(src, dst, 2, 0, 0, srcWidth, srcHeight,
                                        MediaCodec::None);
}

void ConvertImage(uint8_t* dst, int dstStride, int dstWidth, int dstHeight,
                  uint8_t* const srcPlanes[3], const int srcStrides[3], MediaPixelFormat srcFormat,
                  int srcWidth, int srcHeight) {
  // RGB24 is packed, so just the first plane is used.
  uint8_t* const planes[3] = {dst, nullptr, nullptr};
  const int strides[3] = {dstStride, 0, 0};
  ConvertImagePlanes(planes, strides, MediaFormat::RGB24, dstWidth, dstHeight, srcPlanes,
                     srcStrides, srcFormat, srcWidth, srcHeight);
}

// Scales the picture into the middle of an RGB24 canvas. The proportions of the picture are not
// kept.
MediaResult DrawImageInset(uint8_t* canvas, int canvasWidth, int canvasHeight, int marginX,
                           int marginY, uint8_t* picture, int pictureWidth, int pictureHeight,
                           int interpolation) {
  MediaImage dst, src;
  InitImage(&dst, canvasWidth, canvasHeight, MediaFormat::RGB24);
  AttachImageBuffer(&dst, canvas, canvasWidth);
  // Narrows dst to the inner area, so the margins are not drawn: a 640x480 canvas with margins 20
  // and 10 leaves 600x460.
  CropImage(&dst, marginX, marginY, canvasWidth - 2 * marginX, canvasHeight - 2 * marginY);
  InitImage(&src, pictureWidth, pictureHeight, MediaFormat::RGB24);
  AttachImageBuffer(&src, picture, pictureWidth);
  return ConverterRegistry::Instance().Convert(src, dst, interpolation, 0, 0, pictureWidth,
                                               pictureHeight, MediaCodec::None);
}

// Works in place, on the caller's buffer.
MediaResult FlipImageBuffer(uint8_t* buffer, int stride, int width, int height,
                            MediaPixelFormat format, uint8_t horizontal, uint8_t vertical) {
  return ConverterRegistry::Instance().Flip(buffer, stride, width, height, format, horizontal,
                                            vertical);
}

MediaResult RotateImageBuffer180(uint8_t* buffer, int stride, int width, int height,
                                 MediaPixelFormat format) {
  return ConverterRegistry::Instance().Rotate180(buffer, stride, width, height, format);
}

// ---------------------------------------------------------------------------
// IPP backend

MediaResult IPPImageConverter::Flip(uint8_t* buffer, int stride, int width, int height,
                                    MediaPixelFormat format, uint8_t horizontal,
                                    uint8_t vertical) {
  // Nothing to do counts as success, whatever the format, and stops the registry from asking
  // further backends.
  if (!horizontal && !vertical) return 0;
  // Axis 2 mirrors both ways in one pass, 0 serves the horizontal flag and 1 the vertical one.
  const int axis = horizontal && vertical ? 2 : horizontal ? 0 : 1;
  switch (format) {
    case MediaFormat::I420:
    case MediaFormat::YV12: {
      MediaImage img;
      InitImage(&img, width, height, format);
      AttachImageBuffer(&img, buffer, width);
      img.strides[0] = stride;
      ipp::MirrorInPlace_C1(img.planes[0], img.strides[0], width, height, axis);
      // The chroma planes have half the width and height: 320x240 for a 640x480 image.
      ipp::MirrorInPlace_C1(img.planes[1], img.strides[1], width / 2, height / 2, axis);
      ipp::MirrorInPlace_C1(img.planes[2], img.strides[2], width / 2, height / 2, axis);
      break;
    }
    case MediaFormat::RGB24:
    case MediaFormat::BGR24: ipp::MirrorInPlace_C3(buffer, stride, width, height, axis); break;
    case MediaFormat::ARGB: ipp::MirrorInPlace_C4(buffer, stride, width, height, axis); break;
    default:
      DebugPrint("Unable to rotate image of format %d", format);
      return MediaError::NotHandled;
  }
  return 0;
}

MediaResult IPPImageConverter::Rotate180(uint8_t* buffer, int stride, int width, int height,
                                         MediaPixelFormat format) {
  // Mirroring on both axes equals a turn by 180 degrees.
  return Flip(buffer, stride, width, height, format, 1, 1);
}

namespace {
// Points v at the planes of img without copying pixels, so img's buffers must stay alive while v
// is in use. If Init fails, v is left without planes.
void DescribeToIpp(const MediaImage& img, ipp::VideoData* v) {
  if (v->Init(img.width, img.height, MediaToIppFormat(img.format)) != ipp::kStsOk) return;
  for (int i = 0; i < v->GetNumPlanes() && i < 3; ++i) {
    v->SetPlanePointer(img.planes[i], i);
    v->SetPlanePitch(img.strides[i], i);
  }
}

bool IsInterlacedSdSize(int w, int h) {
  // Only these exact frame sizes are treated as interlaced; the test looks at nothing else.
  static const int sizes[][2] = {{720, 480}, {720, 576}, {704, 480}, {704, 576},
                                 {528, 360}, {528, 432}, {480, 320}, {480, 384}};
  for (const auto& s : sizes)
    if (s[0] == w && s[1] == h) return true;
  return false;
}
}  // namespace

MediaResult IPPImageConverter::Convert(const MediaImage& src, MediaImage& dst, int interpolation,
                                       int x, int y, int w, int h, MediaCodecType sourceCodec) {
  // Left to the next backend in the list.
  if (src.format == MediaFormat::RGB24 && dst.format == MediaFormat::ARGB)
    return MediaError::NotHandled;
  // A width or height of 0 or less stands for the full source size. It must be filled in before
  // the bounds check, which refuses empty rectangles.
  if (w <= 0) w = src.width;
  if (h <= 0) h = src.height;
  if (!RectInside(src, x, y, w, h)) return MediaError::RectOutside;

  ipp::VideoData in, out;
  DescribeToIpp(src, &in);
  DescribeToIpp(dst, &out);
  ipp::VideoProcessingParams params;
  params.interpolation = interpolation;
  params.deinterlacing = 0;

  // The codec test depends on the numeric order of the constants. The full source size is checked,
  // not the size of the selected rectangle.
  if (sourceCodec >= MediaCodec::MJPEG && sourceCodec <= MediaCodec::MPEG4 &&
      IsInterlacedSdSize(src.width, src.height)) {
    in.SetPictureStructure(ipp::kPsInterlacedTopFirst);
    // Both fields are needed only if the output has more rows than one field offers. A 720x576
    // source drawn 480 high is deinterlaced; drawn 288 high it takes the single-field path.
    if (dst.height > h / 2) {
      params.deinterlacing = 2;
    } else {
      // Use the top field only: every second line.
      MediaImage field = src;
      // Half the rows at twice the stride steps over the other field without copying anything.
      field.height = src.height / 2;
      for (int i = 0; i < 3; ++i) field.strides[i] = src.strides[i] * 2;
      in = ipp::VideoData();
      // in was replaced by a fresh object first, so the interlaced mark set above does not carry
      // over to the single field.
      DescribeToIpp(field, &in);
      // The rectangle must follow into field rows: y = 100 and h = 200 become 50 and 100.
      y /= 2;
      h /= 2;
    }
  }
  // Read after the field step, so that a full-frame request for one field still counts as full and
  // sets no source rectangle.
  const int fullH = in.GetHeight();
  if (x != 0 || y != 0 || w != src.width || h != fullH) {
    // Formats with shared chroma need even positions and sizes. x = 3 with w = 5 becomes left 2
    // and right 8.
    x &= ~1;
    y &= ~1;
    w = (w + 1) & ~1;
    h = (h + 1) & ~1;
    params.useSourceRect = true;
    // The edges are cast to 16 bits, so coordinates have to stay below 32768. right and bottom lie
    // just past the last pixel.
    params.sourceRect.left = int16_t(x);
    params.sourceRect.top = int16_t(y);
    params.sourceRect.right = int16_t(x + w);
    params.sourceRect.bottom = int16_t(y + h);
  }
  ipp::VideoProcessing vp;
  ipp::Status st = vp.Init(params);
  // The IPP status goes back to the registry as it is.
  if (st != ipp::kStsOk) return st;
  return vp.GetFrame(in, out);
}

// ---------------------------------------------------------------------------
// FFmpeg backend

AVCodecImageConverter::~AVCodecImageConverter() {
  if (context_) {
    SWScaleLib& lib = SWScaleLibrary();
    // The context can be freed only through the library, which may no longer be usable when this
    // runs.
    if (lib.IsLoadedAndUsable()) lib.sws_freeContext(context_);
  }
}

// Values not listed, including the 2 that ConvertImagePlanes passes, use the fast bilinear scaler.
int AVCodecImageConverter::ScalerFlags(int interpolation) {
  switch (interpolation) {
    case 4: case 5: case 6: case 7: return SWS_BICUBIC;
    case 8: return SWS_BICUBLIN;
    case 16: return SWS_LANCZOS;
    default: return SWS_FAST_BILINEAR;
  }
}

// Scales through libswscale and reuses the context of the previous call when sizes, formats and
// flags are the same. Since the context is a member, one object must not convert on two threads at
// once.
MediaResult AVCodecImageConverter::Convert(const MediaImage& src, MediaImage& dst,
                                           int interpolation, int x, int y, int w, int h,
                                           MediaCodecType) {
  SWScaleLib& lib = SWScaleLibrary();
  // Without the library the request counts as not handled, so a further backend could still take
  // it.
  if (!lib.IsLoadedAndUsable()) return MediaError::NotHandled;
  if (w <= 0) w = src.width;
  if (h <= 0) h = src.height;
  if (!RectInside(src, x, y, w, h)) return MediaError::NotReady;

  // Missing planes would be read or written through null pointers.
  for (const MediaImage* img : {&src, static_cast<const MediaImage*>(&dst)}) {
    // Checks just the planes the format uses, so packed formats may leave the others null.
    const int n = ImagePlaneCount(img);
    for (int i = 0; i < n; ++i)
      if (!img->planes[i]) return MediaError::NotReady;
  }
  const int sf = MediaToAvPixelFormat(src.format);
  const int df = MediaToAvPixelFormat(dst.format);
  const int flags = ScalerFlags(interpolation);
  // Holds the size of the source rectangle but not its position, so moving the rectangle reuses
  // the context. An int array has no padding, which makes memcmp reliable here.
  const int key[7] = {w, h, sf, dst.width, dst.height, df, flags};
  if (!context_ || std::memcmp(key, key_, sizeof key) != 0) {
    // If creating the new context fails, context_ is null and the next call tries again, whatever
    // key_ holds.
    if (context_) lib.sws_freeContext(context_);
    context_ = lib.sws_getContext(w, h, AVPixelFormat(sf), dst.width, dst.height, AVPixelFormat(df),
                                  flags, nullptr, nullptr, nullptr);
    if (!context_) return MediaError::NotReady;
    // Stored only once a context exists, so key_ describes the context in use.
    std::memcpy(key_, key, sizeof key);
    ++created_;
  }
  // Copies of the descriptions, so that swapping and cropping leave the caller's images unchanged.
  MediaImage s = src, d = dst;
  if (s.format == MediaFormat::YV12) {
    // Pointers and strides must be swapped together, or a plane would be read with the other one's
    // stride.
    std::swap(s.planes[1], s.planes[2]);
    std::swap(s.strides[1], s.strides[2]);
  }
  if (d.format == MediaFormat::YV12) {
    std::swap(d.planes[1], d.planes[2]);
    std::swap(d.strides[1], d.strides[2]);
  }
  // Moves the plane pointers to the rectangle's corner. At 0, 0 this isn't needed: the context
  // already limits width and height, and the strides still cover the full rows.
  if (x != 0 || y != 0) CropImage(&s, x, y, w, h);
  // libswscale works with four-entry plane and stride arrays, so the unused last entry is filled
  // with null and 0.
  const uint8_t* const sp[4] = {s.planes[0], s.planes[1], s.planes[2], nullptr};
  const int ss[4] = {s.strides[0], s.strides[1], s.strides[2], 0};
  uint8_t* const dp[4] = {d.planes[0], d.planes[1], d.planes[2], nullptr};
  const int ds[4] = {d.strides[0], d.strides[1], d.strides[2], 0};
  // The slice starts at row 0 because the crop has already been applied to the pointers.
  const int rows = lib.sws_scale(context_, sp, ss, 0, h, dp, ds);
  // No rows written is a failure too.
  if (rows < 0) return rows;
  // On success sws_scale gives a row count, which is turned into 0, the success value of the other
  // backend methods.
  return rows == 0 ? MediaError::NotReady : 0;
}
