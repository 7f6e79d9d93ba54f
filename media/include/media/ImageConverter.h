// Image converter registry and its backends.
#pragma once

#include <memory>
#include <vector>

#include "media/MediaTypes.h"

// Offers picture conversion, mirroring and half-turns through an ordered list of interchangeable
// backends. A backend class does the work, ImageConvertInfo adapts it to the IImageConvertInfo
// interface, and ConverterRegistry owns a list of such infos while implementing the same interface
// itself. A request goes down the list: MediaError::NotHandled passes it to the next backend. The
// free functions at the end are the callers' way in, taking raw planes and strides instead of
// MediaImage records.
struct SwsContext;

// Only conversion is virtual here, because a converter may keep state such as a scaler context.
// Half-turns and mirroring are static functions of the backend classes.
class IImageConverter {
 public:
  virtual ~IImageConverter() = default;
  virtual MediaResult Convert(const MediaImage& src, MediaImage& dst, int interpolation, int x,
                              int y, int w, int h, MediaCodecType sourceCodec) = 0;
};

// The form in which the registry holds a backend: all three operations are virtual, so a list can
// mix backends of different types.
class IImageConvertInfo {
 public:
  virtual ~IImageConvertInfo() = default;
  // Works in place, with no separate destination. A backend must therefore decline before it
  // changes any byte, or the next one would start from a half-turned picture.
  virtual MediaResult Rotate180(uint8_t* buffer, int stride, int width, int height,
                                MediaPixelFormat format) = 0;
  // Setting both flags gives the same picture as Rotate180.
  virtual MediaResult Flip(uint8_t* buffer, int stride, int width, int height,
                           MediaPixelFormat format, uint8_t horizontal, uint8_t vertical) = 0;
  virtual MediaResult Convert(const MediaImage& src, MediaImage& dst, int interpolation, int x,
                              int y, int w, int h, MediaCodecType sourceCodec) = 0;
};

// Declines every request, so placing it first in the registry leaves the outcome to the backends
// behind it. The two static functions are there because ImageConvertInfo calls them on its backend
// type by name.
class NullImageConverter : public IImageConverter {
 public:
  MediaResult Convert(const MediaImage&, MediaImage&, int, int, int, int, int,
                      MediaCodecType) override {
    return MediaError::NotHandled;
  }
  static MediaResult Rotate180(uint8_t*, int, int, int, MediaPixelFormat) {
    return MediaError::NotHandled;
  }
  static MediaResult Flip(uint8_t*, int, int, int, MediaPixelFormat, uint8_t, uint8_t) {
    return MediaError::NotHandled;
  }
};

class libyuvImageConverter : public IImageConverter {
 public:
  MediaResult Convert(const MediaImage& src, MediaImage& dst, int interpolation, int x, int y,
                      int w, int h, MediaCodecType sourceCodec) override;
  static MediaResult Rotate180(uint8_t* buffer, int stride, int width, int height,
                               MediaPixelFormat format);
  static MediaResult Flip(uint8_t* buffer, int stride, int width, int height,
                          MediaPixelFormat format, uint8_t horizontal, uint8_t vertical);
};

class IPPImageConverter : public IImageConverter {
 public:
  MediaResult Convert(const MediaImage& src, MediaImage& dst, int interpolation, int x, int y,
                      int w, int h, MediaCodecType sourceCodec) override;
  static MediaResult Rotate180(uint8_t* buffer, int stride, int width, int height,
                               MediaPixelFormat format);
  static MediaResult Flip(uint8_t* buffer, int stride, int width, int height,
                          MediaPixelFormat format, uint8_t horizontal, uint8_t vertical);
};

// Can keep a scaler context between calls, which pays off only when the same object is used again.
// Through ImageConvertInfo each conversion gets a new object, so a caller wanting reuse must hold
// the converter itself.
class AVCodecImageConverter : public IImageConverter {
 public:
  AVCodecImageConverter() = default;
  // Two copies would own the same context_, and both destructors would free it.
  AVCodecImageConverter(const AVCodecImageConverter&) = delete;
  AVCodecImageConverter& operator=(const AVCodecImageConverter&) = delete;
  ~AVCodecImageConverter() override;
  MediaResult Convert(const MediaImage& src, MediaImage& dst, int interpolation, int x, int y,
                      int w, int h, MediaCodecType sourceCodec) override;
  // Half-turns and mirroring are left to other backends; the registry moves on when it sees this
  // result.
  static MediaResult Rotate180(uint8_t*, int, int, int, MediaPixelFormat) {
    return MediaError::NotHandled;
  }
  static MediaResult Flip(uint8_t*, int, int, int, MediaPixelFormat, uint8_t, uint8_t) {
    return MediaError::NotHandled;
  }
  // Scaler flags for an interpolation code.
  static int ScalerFlags(int interpolation);
  // Number of scaler contexts this object has created.
  int ContextsCreated() const { return created_; }

 private:
  SwsContext* context_ = nullptr;
  // Seven slots, as many as sws_getContext has size, format and flag arguments.
  int key_[7] = {};
  // Read through ContextsCreated: a count that stays the same across two conversions shows the
  // context was reused.
  int created_ = 0;
};

// Stateless info for one backend: each operation uses a fresh backend object.
template <typename T>
class ImageConvertInfo : public IImageConvertInfo {
 public:
  MediaResult Rotate180(uint8_t* buffer, int stride, int width, int height,
                        MediaPixelFormat format) override {
    // A static call, so no backend object is built here, unlike in Convert.
    return T::Rotate180(buffer, stride, width, height, format);
  }
  MediaResult Flip(uint8_t* buffer, int stride, int width, int height, MediaPixelFormat format,
                   uint8_t horizontal, uint8_t vertical) override {
    return T::Flip(buffer, stride, width, height, format, horizontal, vertical);
  }
  MediaResult Convert(const MediaImage& src, MediaImage& dst, int interpolation, int x, int y,
                      int w, int h, MediaCodecType sourceCodec) override {
    // Lives for this one call, so concurrent calls on the same info share no converter state. The
    // price is that anything the backend sets up, such as a scaler context, is made again next
    // time.
    T converter;
    return converter.Convert(src, dst, interpolation, x, y, w, h, sourceCodec);
  }
};

// Being an IImageConvertInfo itself, a registry can be used wherever a single backend is expected.
// With the default order, a request first meets the null backend, which answers NotHandled, and
// then goes to libyuv.
class ConverterRegistry : public IImageConvertInfo {
 public:
  // The default order: null, libyuv, IPP, FFmpeg.
  ConverterRegistry();
  // A registry over the given infos (tests).
  explicit ConverterRegistry(std::vector<std::unique_ptr<IImageConvertInfo>> infos);
  // Look the registry up at each use instead of keeping the reference, since a ScopedOverride
  // changes what is returned.
  static ConverterRegistry& Instance();

  MediaResult Rotate180(uint8_t* buffer, int stride, int width, int height,
                        MediaPixelFormat format) override;
  MediaResult Flip(uint8_t* buffer, int stride, int width, int height, MediaPixelFormat format,
                   uint8_t horizontal, uint8_t vertical) override;
  MediaResult Convert(const MediaImage& src, MediaImage& dst, int interpolation, int x, int y,
                      int w, int h, MediaCodecType sourceCodec) override;

  // While an override is installed, Instance returns it (tests).
  class ScopedOverride {
   public:
    // The registry is borrowed, not owned, and must outlive this object.
    explicit ScopedOverride(ConverterRegistry* registry);
    ~ScopedOverride();
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

   private:
    // Remembering the earlier override lets scopes nest, provided they end in reverse order.
    ConverterRegistry* previous_;
  };

 private:
  // The order is the priority: an earlier entry gets the first chance at each request. Holding
  // unique_ptr also makes the registry impossible to copy.
  std::vector<std::unique_ptr<IImageConvertInfo>> infos_;
};

// Format maps (-1 and "Unknown image format %d" for an unknown code).
int MediaToIppFormat(MediaPixelFormat format);
MediaPixelFormat IppToMediaFormat(int ippFormat);
int MediaToAvPixelFormat(MediaPixelFormat format);  // an AVPixelFormat

// The entry the control centre calls for every preview tile.
void ConvertImage(uint8_t* dst, int dstStride, int dstWidth, int dstHeight,
                  uint8_t* const srcPlanes[3], const int srcStrides[3], MediaPixelFormat srcFormat,
                  int srcWidth, int srcHeight);
// Unlike ConvertImage, takes the destination's format and planes too. Both sides pass three
// entries whatever the format: I420 uses all three, NV12 two and RGB24 one.
void ConvertImagePlanes(uint8_t* const dstPlanes[3], const int dstStrides[3],
                        MediaPixelFormat dstFormat, int dstWidth, int dstHeight,
                        uint8_t* const srcPlanes[3], const int srcStrides[3],
                        MediaPixelFormat srcFormat, int srcWidth, int srcHeight);
// Neither buffer comes with a stride or a format, so the caller must supply both in the layout the
// function expects.
MediaResult DrawImageInset(uint8_t* canvas, int canvasWidth, int canvasHeight, int marginX,
                           int marginY, uint8_t* picture, int pictureWidth, int pictureHeight,
                           int interpolation);
// stride is the distance between rows in bytes while width counts pixels: an unpadded RGB24 row of
// 352 pixels has a stride of 1056.
MediaResult FlipImageBuffer(uint8_t* buffer, int stride, int width, int height,
                            MediaPixelFormat format, uint8_t horizontal, uint8_t vertical);
MediaResult RotateImageBuffer180(uint8_t* buffer, int stride, int width, int height,
                                 MediaPixelFormat format);
