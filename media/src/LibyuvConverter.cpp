/*
 * Converts, crops, scales, flips and rotates raw images with libyuv, using ARGB, I420 or I422 as
 * working formats. Convert checks the rectangle and formats, turns YV12 into I420 by swapping
 * planes, and then takes one of three routes: a same-size conversion, a crop without scaling, or
 * scaling in the working format. Before scaling a source in some other format it offers the job to
 * the converter registry, with a per-thread flag to stop the call from coming back here. Flip and
 * Rotate180 edit the caller's buffer, passing through a scratch image when the format cannot be
 * worked on directly. A result of 0 means success.
 */
#include <libyuv.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/ImageConverter.h"

namespace {

// Set while this thread's libyuv backend has handed a conversion back to the
// registry.
thread_local bool t_delegating = false;

using Buffer = std::vector<uint8_t>;

bool IsRgbFamily(MediaPixelFormat f) {
  return f == MediaFormat::RGB24 || f == MediaFormat::BGR24 || f == MediaFormat::ARGB ||
         f == MediaFormat::RGB565 || f == MediaFormat::RGB555;
}

// Picks the working format for scaling and flipping. YUY2 and UYVY become I420, which halves their
// vertical colour resolution, whereas I422 keeps its own. YV12 stays as it is because it has the
// same layout as I420 with the colour planes exchanged.
MediaPixelFormat Canonical(MediaPixelFormat f) {
  if (IsRgbFamily(f)) return MediaFormat::ARGB;
  if (f == MediaFormat::I420 || f == MediaFormat::I422 || f == MediaFormat::YV12) return f;
  return MediaFormat::I420;
}

bool IsOnePlane(MediaPixelFormat f) {
  return f == MediaFormat::YUY2 || f == MediaFormat::UYVY || IsRgbFamily(f);
}

// For planar formats this is the figure for the first plane only, which is how ConvertSameSize
// uses it.
int BytesPerPixel(MediaPixelFormat f) {
  switch (f) {
    case MediaFormat::YUY2:
    case MediaFormat::UYVY:
    case MediaFormat::RGB565:
    case MediaFormat::RGB555: return 2;
    case MediaFormat::RGB24:
    case MediaFormat::BGR24: return 3;
    case MediaFormat::ARGB: return 4;
    default: return 1;
  }
}

// libyuv names its 24-bit formats by the reverse of their memory order: its RAW stores red first
// and its RGB24 stores blue first, so RGB24 here pairs with RAW. YV12 can share the I420 code
// because Convert swaps its planes beforehand. Zero means unsupported, and Convert and Flip test
// for it.
uint32_t FourCC(MediaPixelFormat f) {
  switch (f) {
    case MediaFormat::I420:
    case MediaFormat::YV12: return libyuv::FOURCC_I420;
    case MediaFormat::YUY2: return libyuv::FOURCC_YUY2;
    case MediaFormat::RGB24: return libyuv::FOURCC_RAW;
    case MediaFormat::BGR24: return libyuv::FOURCC_BGR3;
    case MediaFormat::I422: return libyuv::FOURCC_I422;
    case MediaFormat::ARGB: return libyuv::FOURCC_ARGB;
    case MediaFormat::RGB565: return libyuv::FOURCC_RGBP;
    case MediaFormat::RGB555: return libyuv::FOURCC_RGBO;
    case MediaFormat::UYVY: return libyuv::FOURCC_UYVY;
    case MediaFormat::NV12: return libyuv::FOURCC_NV12;
    default: DebugPrint("Unknown image format %d", f); return 0;
  }
}

// A libyuv call that fails is a failed conversion.
MediaResult Lib(int rc) { return rc == 0 ? 0 : MediaError::InvalidSize; }

// A scratch image of one format laid out in its own buffer.
MediaImage Scratch(Buffer& buf, MediaPixelFormat format, int width, int height, size_t bytes) {
  // The returned image points into buf, so buf must outlive it and must not be resized while the
  // image is in use.
  buf.assign(bytes, 0);
  MediaImage img;
  InitImage(&img, width, height, format);
  AttachImageBuffer(&img, buf.data(), width);
  return img;
}

// Unscaled planar scratch images are I420, at one and a half bytes per pixel: 640x480 gives 460800
// + 480 = 461280. A scaled one may also be I422, which takes two bytes per pixel, or 614400. The
// casts keep the product out of int arithmetic.
size_t CanonicalBytes(MediaPixelFormat f, int w, int h, bool scaled) {
  const size_t px = size_t(w) * size_t(h);
  if (f == MediaFormat::ARGB) return px * 4;
  return scaled ? px * 2 : px * 3 / 2 + size_t(h);  // room for odd sizes
}

// A BGR24 image 100 pixels wide is packed at stride 300 but not at 304. A negative stride never
// matches, so bottom-up images go to the strided functions.
bool PackedRows(const MediaImage& img) {
  return img.strides[0] == img.width * BytesPerPixel(img.format);
}

MediaResult OnePlaneToARGB(const MediaImage& s, MediaImage& d) {
  if (PackedRows(s)) {
    // ConvertToARGB takes a byte count instead of a source stride and works out the row length
    // from the width, so padded rows would come out skewed.
    return Lib(libyuv::ConvertToARGB(s.planes[0], size_t(s.strides[0]) * size_t(s.height),
                                     d.planes[0], d.strides[0], 0, 0, s.width, s.height, s.width,
                                     s.height, libyuv::kRotate0, FourCC(s.format)));
  }
  // Rows with padding (or a cropped record): the strided functions.
  const uint8_t* p = s.planes[0];
  const int ss = s.strides[0];
  uint8_t* o = d.planes[0];
  const int ds = d.strides[0];
  switch (s.format) {
    case MediaFormat::YUY2: return Lib(libyuv::YUY2ToARGB(p, ss, o, ds, s.width, s.height));
    case MediaFormat::UYVY: return Lib(libyuv::UYVYToARGB(p, ss, o, ds, s.width, s.height));
    case MediaFormat::RGB24: return Lib(libyuv::RAWToARGB(p, ss, o, ds, s.width, s.height));
    case MediaFormat::BGR24: return Lib(libyuv::RGB24ToARGB(p, ss, o, ds, s.width, s.height));
    case MediaFormat::ARGB: return Lib(libyuv::ARGBCopy(p, ss, o, ds, s.width, s.height));
    case MediaFormat::RGB565: return Lib(libyuv::RGB565ToARGB(p, ss, o, ds, s.width, s.height));
    case MediaFormat::RGB555: return Lib(libyuv::ARGB1555ToARGB(p, ss, o, ds, s.width, s.height));
    default: return MediaError::NotHandled;
  }
}

// Makes the same split as OnePlaneToARGB: ConvertToI420 has no source stride parameter either, so
// only packed rows may go to it.
MediaResult OnePlaneToI420(const MediaImage& s, MediaImage& d) {
  if (PackedRows(s)) {
    return Lib(libyuv::ConvertToI420(s.planes[0], size_t(s.strides[0]) * size_t(s.height),
                                     d.planes[0], d.strides[0], d.planes[1], d.strides[1],
                                     d.planes[2], d.strides[2], 0, 0, s.width, s.height, s.width,
                                     s.height, libyuv::kRotate0, FourCC(s.format)));
  }
  const uint8_t* p = s.planes[0];
  const int ss = s.strides[0];
  uint8_t* y = d.planes[0];
  uint8_t* u = d.planes[1];
  uint8_t* v = d.planes[2];
  const int sy = d.strides[0], su = d.strides[1], sv = d.strides[2];
  const int w = s.width, h = s.height;
  switch (s.format) {
    case MediaFormat::YUY2: return Lib(libyuv::YUY2ToI420(p, ss, y, sy, u, su, v, sv, w, h));
    case MediaFormat::UYVY: return Lib(libyuv::UYVYToI420(p, ss, y, sy, u, su, v, sv, w, h));
    case MediaFormat::RGB24: return Lib(libyuv::RAWToI420(p, ss, y, sy, u, su, v, sv, w, h));
    case MediaFormat::BGR24: return Lib(libyuv::RGB24ToI420(p, ss, y, sy, u, su, v, sv, w, h));
    case MediaFormat::ARGB: return Lib(libyuv::ARGBToI420(p, ss, y, sy, u, su, v, sv, w, h));
    case MediaFormat::RGB565: return Lib(libyuv::RGB565ToI420(p, ss, y, sy, u, su, v, sv, w, h));
    case MediaFormat::RGB555: return Lib(libyuv::ARGB1555ToI420(p, ss, y, sy, u, su, v, sv, w, h));
    default: return MediaError::NotHandled;
  }
}

// The destination format picks the branch, and only ARGB and I420 are accepted as targets. An I420
// source is not handled here; ConvertSameSize sends it to ConvertFromCanonical instead.
MediaResult ConvertToCanonical(const MediaImage& s, MediaImage& d) {
  const int w = s.width, h = s.height;
  if (d.format == MediaFormat::ARGB) {
    if (IsOnePlane(s.format)) return OnePlaneToARGB(s, d);
    if (s.format == MediaFormat::I422)
      return Lib(libyuv::I422ToARGB(s.planes[0], s.strides[0], s.planes[1], s.strides[1],
                                    s.planes[2], s.strides[2], d.planes[0], d.strides[0], w, h));
    if (s.format == MediaFormat::NV12)
      return Lib(libyuv::NV12ToARGB(s.planes[0], s.strides[0], s.planes[1], s.strides[1],
                                    d.planes[0], d.strides[0], w, h));
    return MediaError::NotHandled;
  }
  if (d.format == MediaFormat::I420) {
    if (IsOnePlane(s.format)) return OnePlaneToI420(s, d);
    if (s.format == MediaFormat::I422)
      return Lib(libyuv::I422ToI420(s.planes[0], s.strides[0], s.planes[1], s.strides[1],
                                    s.planes[2], s.strides[2], d.planes[0], d.strides[0],
                                    d.planes[1], d.strides[1], d.planes[2], d.strides[2], w, h));
    if (s.format == MediaFormat::NV12)
      return Lib(libyuv::NV12ToI420(s.planes[0], s.strides[0], s.planes[1], s.strides[1],
                                    d.planes[0], d.strides[0], d.planes[1], d.strides[1],
                                    d.planes[2], d.strides[2], w, h));
    return MediaError::NotHandled;
  }
  return MediaError::NotHandled;
}

MediaResult ConvertSameSize(const MediaImage& s, MediaImage& d);

MediaResult ConvertFromCanonical(const MediaImage& s, MediaImage& d) {
  const int w = s.width, h = s.height;
  if (s.format == MediaFormat::ARGB) {
    const uint8_t* a = s.planes[0];
    const int as = s.strides[0];
    switch (d.format) {
      case MediaFormat::I420:
        return Lib(libyuv::ARGBToI420(a, as, d.planes[0], d.strides[0], d.planes[1], d.strides[1],
                                      d.planes[2], d.strides[2], w, h));
      case MediaFormat::RGB24: return Lib(libyuv::ARGBToRAW(a, as, d.planes[0], d.strides[0], w, h));
      case MediaFormat::BGR24: return Lib(libyuv::ARGBToRGB24(a, as, d.planes[0], d.strides[0], w, h));
      case MediaFormat::I422:
        return Lib(libyuv::ARGBToI422(a, as, d.planes[0], d.strides[0], d.planes[1], d.strides[1],
                                      d.planes[2], d.strides[2], w, h));
      case MediaFormat::RGB565:
        return Lib(libyuv::ARGBToRGB565(a, as, d.planes[0], d.strides[0], w, h));
      case MediaFormat::RGB555:
        return Lib(libyuv::ARGBToARGB1555(a, as, d.planes[0], d.strides[0], w, h));
      case MediaFormat::NV12:
        return Lib(libyuv::ARGBToNV12(a, as, d.planes[0], d.strides[0], d.planes[1], d.strides[1],
                                      w, h));
      case MediaFormat::YUY2: return Lib(libyuv::ARGBToYUY2(a, as, d.planes[0], d.strides[0], w, h));
      case MediaFormat::UYVY: return Lib(libyuv::ARGBToUYVY(a, as, d.planes[0], d.strides[0], w, h));
      default: return MediaError::NotHandled;
    }
  }
  if (s.format == MediaFormat::I420) {
    // Unlike ConvertToI420, this call takes a stride for the packed side, so no check for padding
    // is needed. It covers ARGB as well as the smaller RGB and YUV formats.
    if (IsOnePlane(d.format))
      return Lib(libyuv::ConvertFromI420(s.planes[0], s.strides[0], s.planes[1], s.strides[1],
                                         s.planes[2], s.strides[2], d.planes[0], d.strides[0], w,
                                         h, FourCC(d.format)));
    if (d.format == MediaFormat::I422)
      return Lib(libyuv::I420ToI422(s.planes[0], s.strides[0], s.planes[1], s.strides[1],
                                    s.planes[2], s.strides[2], d.planes[0], d.strides[0],
                                    d.planes[1], d.strides[1], d.planes[2], d.strides[2], w, h));
    if (d.format == MediaFormat::NV12)
      return Lib(libyuv::I420ToNV12(s.planes[0], s.strides[0], s.planes[1], s.strides[1],
                                    s.planes[2], s.strides[2], d.planes[0], d.strides[0],
                                    d.planes[1], d.strides[1], w, h));
    return MediaError::NotHandled;
  }
  if (s.format == MediaFormat::I422) {
    // I422 reaches other formats through I420.
    if (d.format == MediaFormat::ARGB || d.format == MediaFormat::I420)
      return ConvertToCanonical(s, d);
    // The scratch image is I420, so the call below lands in the I420 branch and the recursion ends
    // after one step.
    Buffer buf;
    MediaImage mid = Scratch(buf, MediaFormat::I420, w, h, CanonicalBytes(MediaFormat::I420, w, h, false));
    const MediaResult r = ConvertToCanonical(s, mid);
    if (r != 0) return r;
    return ConvertFromCanonical(mid, d);
  }
  return MediaError::NotHandled;
}

// Uses the size of s for both images, so the caller must make sure that d has the same width and
// height.
MediaResult ConvertSameSize(const MediaImage& s, MediaImage& d) {
  const int w = s.width, h = s.height;
  if (s.format == d.format) {
    // CopyPlane counts bytes, hence the multiplication: a 640 pixel ARGB row is 2560 bytes.
    libyuv::CopyPlane(s.planes[0], s.strides[0], d.planes[0], d.strides[0],
                      w * BytesPerPixel(s.format), h);
    switch (s.format) {
      case MediaFormat::I420:
      case MediaFormat::YV12:
        for (int i = 1; i < 3; ++i)
          libyuv::CopyPlane(s.planes[i], s.strides[i], d.planes[i], d.strides[i], w / 2, h / 2);
        break;
      case MediaFormat::I422:
        for (int i = 1; i < 3; ++i)
          libyuv::CopyPlane(s.planes[i], s.strides[i], d.planes[i], d.strides[i], w / 2, h);
        break;
      case MediaFormat::NV12:
        // U and V are interleaved here, so w / 2 pairs of two bytes make w bytes per row.
        libyuv::CopyPlane(s.planes[1], s.strides[1], d.planes[1], d.strides[1], w, h / 2);
        break;
      default: break;
    }
    return 0;
  }
  // Sources that are already in a working format need one step, and so do targets that
  // ConvertToCanonical can write. What remains takes two: BGR24 to RGB565 first becomes ARGB in
  // the scratch image, and the recursive call then finds an ARGB source and finishes.
  if (s.format == MediaFormat::I420 || s.format == MediaFormat::I422 ||
      s.format == MediaFormat::ARGB)
    return ConvertFromCanonical(s, d);
  if (d.format == MediaFormat::ARGB || d.format == MediaFormat::I420)
    return ConvertToCanonical(s, d);
  const MediaPixelFormat f = Canonical(s.format);
  Buffer buf;
  MediaImage mid = Scratch(buf, f, w, h, CanonicalBytes(f, w, h, false));
  const MediaResult r = ConvertToCanonical(s, mid);
  if (r != 0) return r;
  return ConvertSameSize(mid, d);
}

MediaResult ConvertCropped(const MediaImage& s, MediaImage& d, int x, int y, int w, int h) {
  // In these formats two neighbouring pixels share one U and one V within a four-byte group, so a
  // crop starting at an odd x would split a group. The whole image is unpacked to I420 first, and
  // the rectangle still fits because the scratch image has the full source size.
  if (s.format == MediaFormat::YUY2 || s.format == MediaFormat::UYVY) {
    Buffer buf;
    MediaImage mid = Scratch(buf, MediaFormat::I420, s.width, s.height,
                             CanonicalBytes(MediaFormat::I420, s.width, s.height, false));
    const MediaResult r = ConvertToCanonical(s, mid);
    if (r != 0) return r;
    CropImage(&mid, x, y, w, h);
    return ConvertSameSize(mid, d);
  }
  MediaImage c = s;
  CropImage(&c, x, y, w, h);
  return ConvertSameSize(c, d);
}

// Swaps rows from the outside inwards: with five rows, 0 trades with 4 and 1 with 3, while row 2
// stays. Whole strides move, padding included. The signed offset lets a negative stride step
// backwards through memory.
void ReverseRows(uint8_t* plane, int stride, int rows) {
  const size_t len = size_t(std::abs(stride));
  std::vector<uint8_t> tmp(len);
  for (int top = 0, bottom = rows - 1; top < bottom; ++top, --bottom) {
    uint8_t* a = plane + ptrdiff_t(top) * stride;
    uint8_t* b = plane + ptrdiff_t(bottom) * stride;
    std::memcpy(tmp.data(), a, len);
    std::memcpy(a, b, len);
    std::memcpy(b, tmp.data(), len);
  }
}

// Rotates into a temporary image and copies the result back, since the formats match and
// ConvertSameSize then only copies planes. The last branch also suits YV12, because both colour
// planes have the same shape and are treated alike.
MediaResult Rotate180InPlace(MediaImage& img) {
  const int w = img.width, h = img.height;
  Buffer buf(img.format == MediaFormat::ARGB ? size_t(w) * h * 4 : size_t(w) * h * 2 + h);
  MediaImage tmp;
  InitImage(&tmp, w, h, img.format);
  AttachImageBuffer(&tmp, buf.data(), w);
  MediaResult r;
  if (img.format == MediaFormat::ARGB) {
    r = Lib(libyuv::ARGBRotate(img.planes[0], img.strides[0], tmp.planes[0], tmp.strides[0], w, h,
                               libyuv::kRotate180));
  } else if (img.format == MediaFormat::I422) {
    // The colour planes of I422 have full height, so I420Rotate does not fit and the planes are
    // turned one by one.
    libyuv::RotatePlane180(img.planes[0], img.strides[0], tmp.planes[0], tmp.strides[0], w, h);
    libyuv::RotatePlane180(img.planes[1], img.strides[1], tmp.planes[1], tmp.strides[1], w / 2, h);
    libyuv::RotatePlane180(img.planes[2], img.strides[2], tmp.planes[2], tmp.strides[2], w / 2, h);
    r = 0;
  } else {
    r = Lib(libyuv::I420Rotate(img.planes[0], img.strides[0], img.planes[1], img.strides[1],
                               img.planes[2], img.strides[2], tmp.planes[0], tmp.strides[0],
                               tmp.planes[1], tmp.strides[1], tmp.planes[2], tmp.strides[2], w, h,
                               libyuv::kRotate180));
  }
  if (r != 0) return r;
  return ConvertSameSize(tmp, img);
}

}  // namespace

MediaResult libyuvImageConverter::Convert(const MediaImage& src, MediaImage& dst,
                                          int interpolation, int x, int y, int w, int h,
                                          MediaCodecType sourceCodec) {
  // Reached when the registry offers a delegated job back to this backend on the same thread;
  // refusing it stops the two from calling each other without end.
  if (t_delegating) return MediaError::NotHandled;
  if (w <= 0) w = src.width;
  if (h <= 0) h = src.height;
  // The sums are made in 64 bits, so a large x plus w cannot wrap round and pass the check.
  if (x < 0 || y < 0 || int64_t(x) + w > src.width || int64_t(y) + h > src.height)
    return MediaError::RectOutside;
  if (FourCC(src.format) == 0 || FourCC(dst.format) == 0) return MediaError::NotHandled;
  if (dst.width <= 0 || dst.height <= 0) return MediaError::InvalidSize;

  // Even destination height; a one-line destination keeps its line.
  if (dst.height > 1) dst.height &= ~1;

  // The two formats differ only in the order of the colour planes, so swapping pointers and
  // strides on copies of the records is enough and no pixels move. The inner call sees I420 on
  // both sides of the swap and does not come back here.
  if (src.format == MediaFormat::YV12 || dst.format == MediaFormat::YV12) {
    MediaImage s = src, d = dst;
    if (s.format == MediaFormat::YV12) {
      std::swap(s.planes[1], s.planes[2]);
      std::swap(s.strides[1], s.strides[2]);
      s.format = MediaFormat::I420;
    }
    if (d.format == MediaFormat::YV12) {
      std::swap(d.planes[1], d.planes[2]);
      std::swap(d.strides[1], d.strides[2]);
      d.format = MediaFormat::I420;
    }
    const MediaResult r = Convert(s, d, interpolation, x, y, w, h, MediaCodec::None);
    // The inner call worked on a copy of the record, so the height it settled on has to be handed
    // back to the caller.
    dst.height = d.height;
    return r;
  }

  // The destination height has already been made even, so a 1081-line source with a 1081-line
  // destination does not match here: it is scaled to 1080 lines.
  if (src.width == dst.width && src.height == dst.height && x == 0 && y == 0 &&
      w == src.width && h == src.height)
    return ConvertSameSize(src, dst);

  if (w == dst.width && h == dst.height) return ConvertCropped(src, dst, x, y, w, h);

  // Scaling.
  const MediaPixelFormat f = Canonical(src.format);
  // Declared at this level so that the pixels outlive the images s and d that may point into them.
  Buffer srcBuf, dstBuf;
  MediaImage s = src;
  if (src.format != f) {
    // The flag covers just this call. Anything but NotHandled is final, errors included, and only
    // a refusal leads to the conversion below.
    t_delegating = true;
    const MediaResult r =
        ConverterRegistry::Instance().Convert(src, dst, interpolation, x, y, w, h, sourceCodec);
    t_delegating = false;
    if (r != MediaError::NotHandled) return r;
    s = Scratch(srcBuf, f, src.width, src.height, CanonicalBytes(f, src.width, src.height, false));
    const MediaResult c = ConvertToCanonical(src, s);
    if (c != 0) return c;
  }
  // Cropping waits until the source is in its working format; the scratch image has the full
  // source size, so x and y still apply.
  CropImage(&s, x, y, w, h);
  MediaImage d = dst;
  // If the target has another format, scaling goes to a scratch image of the target's size. For
  // BGR24 at 1920x1080 to I420 at 640x360, the source scratch takes 8294400 bytes as ARGB and this
  // one 921600, and the last step turns that into I420.
  const bool scratchDst = dst.format != f;
  if (scratchDst) d = Scratch(dstBuf, f, dst.width, dst.height, CanonicalBytes(f, dst.width, dst.height, true));

  MediaResult r;
  if (f == MediaFormat::ARGB) {
    // The filter is fixed to bilinear here; the interpolation argument only matters to a converter
    // reached through the registry.
    r = Lib(libyuv::ARGBScale(s.planes[0], s.strides[0], w, h, d.planes[0], d.strides[0], d.width,
                              d.height, libyuv::kFilterBilinear));
  } else if (f == MediaFormat::I422) {
    r = Lib(libyuv::I422Scale(s.planes[0], s.strides[0], s.planes[1], s.strides[1], s.planes[2],
                              s.strides[2], w, h, d.planes[0], d.strides[0], d.planes[1],
                              d.strides[1], d.planes[2], d.strides[2], d.width, d.height,
                              libyuv::kFilterBilinear));
  } else {
    r = Lib(libyuv::I420Scale(s.planes[0], s.strides[0], s.planes[1], s.strides[1], s.planes[2],
                              s.strides[2], w, h, d.planes[0], d.strides[0], d.planes[1],
                              d.strides[1], d.planes[2], d.strides[2], d.width, d.height,
                              libyuv::kFilterBilinear));
  }
  if (r != 0) return r;
  return scratchDst ? ConvertSameSize(d, dst) : 0;
}

// With horizontal set, the rows change places from top to bottom; with vertical set, left and
// right are exchanged. For the rows AB, CD, horizontal gives CD, AB and vertical gives BA, DC.
// Both together give DC, BA, a half turn.
MediaResult libyuvImageConverter::Flip(uint8_t* buffer, int stride, int width, int height,
                                       MediaPixelFormat format, uint8_t horizontal,
                                       uint8_t vertical) {
  if (!horizontal && !vertical) return 0;
  MediaImage img;
  InitImage(&img, width, height, format);
  AttachImageBuffer(&img, buffer, width);
  // The caller's stride replaces only that of the first plane; any other planes keep what
  // AttachImageBuffer set from the width.
  img.strides[0] = stride;

  const MediaPixelFormat f = Canonical(format);
  Buffer buf;
  MediaImage work = img;
  const bool scratch = f != format;
  if (scratch) {
    // Canonical answers I420 even for unknown formats, so they have to be turned away here.
    if (FourCC(format) == 0) return MediaError::NotHandled;
    work = Scratch(buf, f, width, height, CanonicalBytes(f, width, height, false));
    const MediaResult r = ConvertToCanonical(img, work);
    if (r != 0) return r;
  }
  bool rotate = horizontal && vertical;
  if (!rotate) {
    const int planes = f == MediaFormat::ARGB ? 1 : 3;
    for (int i = 0; i < planes; ++i) {
      // I420 and YV12 have half as many colour rows: a height of 480 means 480 rows in plane 0 and
      // 240 in planes 1 and 2.
      const int rows = i == 0 || f == MediaFormat::I422 ? height : height / 2;
      ReverseRows(work.planes[i], work.strides[i], rows);
    }
    // Mirroring left to right is done as a row reversal followed by a half turn: AB, CD becomes
    // CD, AB and then BA, DC.
    rotate = vertical != 0;
  }
  if (rotate) {
    const MediaResult r = Rotate180InPlace(work);
    if (r != 0) return r;
  }
  // img still describes the caller's buffer, so converting into it puts the result in place.
  // Without a scratch image, work pointed at that buffer all along.
  return scratch ? ConvertFromCanonical(work, img) : 0;
}

// Setting both flags skips the row reversal in Flip and leaves a single half turn.
MediaResult libyuvImageConverter::Rotate180(uint8_t* buffer, int stride, int width, int height,
                                            MediaPixelFormat format) {
  return Flip(buffer, stride, width, height, format, 1, 1);
}
