/*
 * Describes pictures as plane pointers plus strides and does the pointer arithmetic for them, and
 * formats debug text and processor details for the log. An image starts empty from InitImage, gets
 * its planes from AttachImageBuffer or from the caller, and can then be narrowed in place by
 * CropImage. Pixel memory is neither allocated nor freed here, so a buffer must outlive the images
 * that point into it. LogIppInfo reports through DebugPrint, which passes one finished line to
 * mediaos::OutputDebugString.
 */
#include "media/MediaTypes.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ipp/Ipp.h"
#include "media/MediaPlatform.h"

namespace {
constexpr size_t kDebugBufferSize = 256;
}

void DebugPrint(const char* format, ...) {
  char text[kDebugBufferSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the untruncated length, so what was kept is measured again. A 300-character
  // text leaves 255 here; the newline then goes to index 254 and the terminator to 255.
  size_t len = std::strlen(text);
  if (len == 0 || text[len - 1] != '\n') {
    // A text that fills the buffer loses its last character to the newline.
    if (len + 1 >= sizeof text) len = sizeof text - 2;
    text[len] = '\n';
    text[len + 1] = '\0';
  }
  mediaos::OutputDebugString(text);
}

void InitImage(MediaImage* image, int width, int height, MediaPixelFormat format) {
  std::memset(image->planes, 0, sizeof image->planes);
  std::memset(image->strides, 0, sizeof image->strides);
  image->format = format;
  image->width = width;
  image->height = height;
}

int ImagePlaneCount(const MediaImage* image) {
  switch (image->format) {
    case MediaFormat::I420:
    case MediaFormat::I422:
    case MediaFormat::YV12: return 3;
    case MediaFormat::NV12: return 2;
    case MediaFormat::YUY2:
    case MediaFormat::RGB24:
    case MediaFormat::BGR24:
    case MediaFormat::ARGB:
    case MediaFormat::RGB565:
    case MediaFormat::RGB555:
    case MediaFormat::UYVY: return 1;
    default:
      DebugPrint("Unable to rotate image of format %d", image->format);
      return 1;
  }
}

void AttachImageBuffer(MediaImage* image, uint8_t* buffer, int width) {
  const int h = image->height;
  // Packed formats use plane 0 alone, so pointers left from an earlier buffer are cleared first.
  image->planes[1] = image->planes[2] = nullptr;
  std::memset(image->strides, 0, sizeof image->strides);
  image->planes[0] = buffer;
  switch (image->format) {
    case MediaFormat::I420:
    case MediaFormat::YV12:
      image->strides[0] = width;
      image->planes[1] = buffer + ptrdiff_t(width) * h;
      // At 640x480 the first chroma plane starts at byte 307200 and the second 76800 bytes later,
      // at 384000.
      image->planes[2] = image->planes[1] + (ptrdiff_t(width / 2) * h) / 2;
      image->strides[1] = image->strides[2] = width / 2;
      break;
    case MediaFormat::I422:
      image->strides[0] = width;
      image->planes[1] = buffer + ptrdiff_t(width) * h;
      image->planes[2] = image->planes[1] + ptrdiff_t(width / 2) * h;
      image->strides[1] = image->strides[2] = width / 2;
      break;
    case MediaFormat::NV12:
      image->strides[0] = width;
      image->planes[1] = buffer + ptrdiff_t(width) * h;
      // NV12 interleaves both chroma components, so half as many pairs still fill a full row.
      image->strides[1] = width;
      break;
    case MediaFormat::YUY2:
    case MediaFormat::UYVY:
    case MediaFormat::RGB565:
    case MediaFormat::RGB555: image->strides[0] = 2 * width; break;
    case MediaFormat::RGB24:
    case MediaFormat::BGR24: image->strides[0] = 3 * width; break;
    case MediaFormat::ARGB: image->strides[0] = 4 * width; break;
    default:
      DebugPrint("Unable to rotate image of format %d", image->format);
      image->strides[0] = width;
      break;
  }
}

// Moves the plane pointers to the crop's top left corner and leaves the strides alone, so rows of
// the smaller image still step over the full old row. The rectangle is not checked against the
// image.
void CropImage(MediaImage* image, int x, int y, int w, int h) {
  const int planes = ImagePlaneCount(image);
  ptrdiff_t off[3] = {0, 0, 0};
  const ptrdiff_t s[3] = {image->strides[0], image->strides[1], image->strides[2]};
  switch (image->format) {
    case MediaFormat::I420:
    case MediaFormat::YV12:
      off[0] = y * s[0] + x;
      off[1] = (y / 2) * s[1] + x / 2;
      off[2] = (y / 2) * s[2] + x / 2;
      break;
    case MediaFormat::I422:
      off[0] = y * s[0] + x;
      off[1] = y * s[1] + x / 2;
      off[2] = y * s[2] + x / 2;
      break;
    case MediaFormat::NV12:
      off[0] = y * s[0] + x;
      // Rounding x down to even keeps the pointer on the first byte of a chroma pair: x = 5 gives
      // offset 4.
      off[1] = (y / 2) * s[1] + (x / 2) * 2;
      break;
    case MediaFormat::YUY2:
    case MediaFormat::UYVY:
    case MediaFormat::RGB565:
    case MediaFormat::RGB555: off[0] = y * s[0] + 2 * x; break;
    case MediaFormat::RGB24:
    case MediaFormat::BGR24: off[0] = y * s[0] + 3 * x; break;
    case MediaFormat::ARGB: off[0] = y * s[0] + 4 * x; break;
    default: off[0] = y * s[0] + x; break;
  }
  for (int i = 0; i < planes && i < 3; ++i) {
    if (image->planes[i]) image->planes[i] += off[i];
  }
  image->width = w;
  image->height = h;
}

const char* IppCpuTypeName(int cpuType) {
  switch (cpuType) {
    case 1: return "Pentium";
    case 2: return "Pentium w/MMX";
    case 3: return "Pentium Pro";
    case 4: return "Pentium II";
    case 5: return "Pentium III";
    case 6: return "Pentium 4";
    case 7: return "Pentium 4 w/HT";
    case 8: return "Pentium 4 w/HT&SSE3";
    case 9: return "Centrino";
    case 10: return "Core Solo";
    case 11: return "Core Duo";
    case 16: return "Itanium";
    case 17: return "Itanium 2";
    case 32: return "EM64T";
    case 33: return "Core 2 Duo";
    case 34: return "Core 2 Quad";
    case 35: return "Core 2 (Penryn)";
    case 36: return "Atom";
    case 37: return "Core i7 (Nehalem)";
    case 38: return "New Processor";
    case 64: return "SSE";
    case 65: return "SSE-2";
    case 66: return "SSE-3";
    case 67: return "Supplemental SSE-3";
    case 68: return "SSE-4.1";
    case 69: return "SSE-4.2";
    case 96: return "x86-64";
    default: return nullptr;
  }
}

const char* IppCpuArchName(uint64_t features, int cpuType) {
  // The first match wins, so features 0x118 gives e9 although bits 0x10 and 0x08 are set too. The
  // CPU type matters just for 0x10, where type 36 picks n8 over u8.
  if (features & 0x100) return "e9";
  if (features & (0x40 | 0x80 | 0x400)) return "y8";
  if (features & 0x10) return cpuType == 36 ? "n8" : "u8";
  if (features & 0x08) return "m7";
  return "mx";
}

void LogIppInfo() {
  const ipp::Status st = ipp::StaticInit();
  // A failed initialisation is logged and the queries go on; a null version is skipped, and an
  // unnamed CPU type is printed as its number.
  if (st != ipp::kStsOk) DebugPrint("IPP Init: %s", ipp::GetStatusString(st));
  if (const ipp::LibraryVersion* v = ipp::GetLibVersion()) DebugPrint("IPP Version: %s", v->version);
  const int type = ipp::GetCpuType();
  if (const char* name = IppCpuTypeName(type))
    DebugPrint("IPP CPU Type: %s", name);
  else
    DebugPrint("IPP CPU Type: Unknown %d", type);
  uint64_t features = 0;
  if (ipp::GetCpuFeatures(&features) != ipp::kStsOk) {
    DebugPrint("IPP CPU Architecture: Not Supported");
    return;
  }
  DebugPrint("IPP CPU Architecture: %s", IppCpuArchName(features, type));
}
