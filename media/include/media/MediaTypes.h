// Vocabulary of the media layer: codec and pixel-format codes, the image
// record over caller-owned planes, result codes and diagnostics.
#pragma once

#include <cstdint>

using MediaCodecType = uint8_t;
namespace MediaCodec {
constexpr MediaCodecType MJPEG = 0x80;
constexpr MediaCodecType MPEG1 = 0x81;
constexpr MediaCodecType MPEG2 = 0x82;
constexpr MediaCodecType H263 = 0x83;
constexpr MediaCodecType MPEG4 = 0x84;
constexpr MediaCodecType H264 = 0x85;
constexpr MediaCodecType H265 = 0x86;
constexpr MediaCodecType G711U = 0x90;
constexpr MediaCodecType IMA_ADPCM = 0x91;
constexpr MediaCodecType AAC = 0x94;
constexpr MediaCodecType G726 = 0x95;
constexpr MediaCodecType None = 0xFF;
}  // namespace MediaCodec

using MediaPixelFormat = int32_t;
namespace MediaFormat {
constexpr MediaPixelFormat I420 = 0;
constexpr MediaPixelFormat YUY2 = 1;
constexpr MediaPixelFormat RGB24 = 2;
constexpr MediaPixelFormat BGR24 = 3;
constexpr MediaPixelFormat I422 = 4;
constexpr MediaPixelFormat ARGB = 6;
constexpr MediaPixelFormat RGB565 = 9;
constexpr MediaPixelFormat RGB555 = 10;
constexpr MediaPixelFormat UYVY = 21;
constexpr MediaPixelFormat NV12 = 22;
constexpr MediaPixelFormat YV12 = 23;
}  // namespace MediaFormat

using MediaResult = int32_t;
namespace MediaError {
constexpr MediaResult Ok = 0;
constexpr MediaResult AudioRefused = -1;   // also: unknown code in a backend's format map
constexpr MediaResult NullPointer = -2;
constexpr MediaResult NullPlane = -3;
constexpr MediaResult InvalidSize = -4;
constexpr MediaResult NoDecoder = -6;
constexpr MediaResult RectOutside = -7;
constexpr MediaResult NotReady = -10;
constexpr MediaResult NotHandled = -11;    // the registry asks the next backend
constexpr MediaResult NoCodecConfig = -12;
constexpr MediaResult PlatformNeedMoreData = -996;
}  // namespace MediaError

struct MediaImage {
  uint8_t* planes[3];
  int32_t strides[3];
  MediaPixelFormat format;
  int32_t width;
  int32_t height;
};

void InitImage(MediaImage* image, int width, int height, MediaPixelFormat format);
int ImagePlaneCount(const MediaImage* image);
void AttachImageBuffer(MediaImage* image, uint8_t* buffer, int width);
void CropImage(MediaImage* image, int x, int y, int w, int h);

// The media layer's only diagnostic output (the debugger output stream).
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Start-up report of the IPP platform.
void LogIppInfo();
// Parts of the report, exposed for tests.
const char* IppCpuTypeName(int cpuType);  // null for an unknown type
const char* IppCpuArchName(uint64_t features, int cpuType);
