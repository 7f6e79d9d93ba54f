// Stand-in for the Intel IPP platform the media layer runs on: dispatch
// initialisation, version and CPU reports, in-place mirror, the sample media
// classes (picture description, video processing, video decoders, AAC decoder)
// and the JPEG sample encoder. Built on libavcodec/libswscale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ipp {

using Status = int;

// Status values of the platform and its media classes.
constexpr Status kStsOk = 0;
constexpr Status kStsNoOperation = 1;      // init: dispatch already done
constexpr Status kErrFailed = -999;
constexpr Status kErrNotInitialized = -998;
constexpr Status kErrInvalidParams = -997;
constexpr Status kErrNotEnoughData = -996;  // input does not yet complete a frame
constexpr Status kErrUnsupported = -995;
constexpr Status kErrNotEnoughBuffer = -994;
constexpr Status kErrNullPtr = -993;
constexpr Status kErrEndOfStream = -992;

// Text of a status value.
const char* GetStatusString(Status status);

// CPU dispatch initialisation; kStsOk the first time, kStsNoOperation after.
Status StaticInit();

struct LibraryVersion {
  int major;
  int minor;
  int build;
  const char* name;
  const char* version;  // e.g. "6.1 build 2.137"
  const char* buildDate;
};
const LibraryVersion* GetLibVersion();

// CPU type codes as the platform reports them (a subset of its table).
int GetCpuType();

// CPU feature bits.
constexpr uint64_t kCpuMMX = 0x1;
constexpr uint64_t kCpuSSE = 0x2;
constexpr uint64_t kCpuSSE2 = 0x4;
constexpr uint64_t kCpuSSE3 = 0x8;
constexpr uint64_t kCpuSSSE3 = 0x10;
constexpr uint64_t kCpuMOVBE = 0x20;
constexpr uint64_t kCpuSSE41 = 0x40;
constexpr uint64_t kCpuSSE42 = 0x80;
constexpr uint64_t kCpuAVX = 0x100;
constexpr uint64_t kCpuAES = 0x200;
constexpr uint64_t kCpuCLMUL = 0x400;
Status GetCpuFeatures(uint64_t* mask);

// Lets a test pretend to run on another processor (type, features, query
// status); Reset restores the real one.
void OverrideCpuForTesting(int cpuType, uint64_t features, Status featureStatus);
void ResetCpuOverride();

// In-place mirror of an 8-bit image with 1, 3 or 4 channels.
// axis 0: about the horizontal axis (upside down); 1: about the vertical
// axis (left-right); 2: both.
Status MirrorInPlace_C1(uint8_t* data, int step, int width, int height, int axis);
Status MirrorInPlace_C3(uint8_t* data, int step, int width, int height, int axis);
Status MirrorInPlace_C4(uint8_t* data, int step, int width, int height, int axis);

// Colour-format codes of the media classes.
enum ColorFormat : int {
  kYV12 = 0,    // Y, V, U planes, 4:2:0
  kNV12 = 1,    // Y, interleaved UV
  kYUY2 = 2,
  kUYVY = 3,
  kYUV411 = 4,  // not supported by this stand-in
  kYUV420 = 5,  // Y, U, V planes
  kYUV422 = 6,
  kYUV444 = 7,  // not supported by this stand-in
  kRGB32 = 11,  // bytes B, G, R, A
  kBGR24 = 12,  // bytes B, G, R
  kRGB24 = 13,  // bytes R, G, B
  kRGB565 = 14,
  kRGB555 = 15,
};

// Picture structure values.
constexpr int kPsProgressive = 3;
constexpr int kPsInterlacedTopFirst = 7;

// Describes one picture over caller planes.
class VideoData {
 public:
  VideoData();
  Status Init(int width, int height, int colorFormat);
  int GetNumPlanes() const { return numPlanes_; }
  Status SetPlanePointer(uint8_t* ptr, int plane);
  Status SetPlanePitch(int pitch, int plane);
  uint8_t* GetPlanePointer(int plane) const;
  int GetPlanePitch(int plane) const;
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  int GetColorFormat() const { return format_; }
  void SetPictureStructure(int ps) { structure_ = ps; }
  int GetPictureStructure() const { return structure_; }
  void SetAspectRatio(int num, int den) { aspectNum_ = num; aspectDen_ = den; }
  void GetAspectRatio(int* num, int* den) const { *num = aspectNum_; *den = aspectDen_; }
  bool HasData() const { return numPlanes_ > 0 && planes_[0] != nullptr; }
  void Clear();

 private:
  int width_ = 0, height_ = 0, format_ = -1, numPlanes_ = 0;
  uint8_t* planes_[4] = {};
  int pitches_[4] = {};
  int structure_ = kPsProgressive;
  int aspectNum_ = 0, aspectDen_ = 0;
};

struct Rect {
  int16_t left = 0, top = 0, right = 0, bottom = 0;
};

struct VideoProcessingParams {
  int interpolation = 2;  // 1 nearest, 2 linear, 4-7 cubic, 8 super-sampling, 16 Lanczos
  int deinterlacing = 0;  // 0 none, 2 interpolate the second field
  bool useSourceRect = false;
  Rect sourceRect;
};

// Colour conversion, resizing and deinterlacing of one picture.
class VideoProcessing {
 public:
  Status Init(const VideoProcessingParams& params);
  Status GetFrame(const VideoData& in, VideoData& out);

 private:
  VideoProcessingParams params_;
  bool ready_ = false;
};

// Compressed input of a decoder.
struct MediaData {
  const uint8_t* data = nullptr;
  size_t size = 0;      // bytes still unread; decoders lower it as they consume
};

enum VideoStreamType { kMJPEG = 1, kMPEG2 = 2, kH263 = 3, kMPEG4 = 4, kH264 = 5 };

struct VideoDecoderParams {
  int streamType = 0;
  int width = 0, height = 0;
  int threads = 1;
  unsigned flags = 0;  // kFlagReorder
  double timeScale = 1.0;
};
constexpr unsigned kFlagReorder = 4;

// Pass-through post-processing shared by decoders: hands out pointers to the
// decoder's own picture.
class PointerCopyPostProcessing {};

class VideoDecoderImpl;
// The sample video decoders. Each call takes whole frames (or no input to
// drain held frames) and fills the output picture with pointers that stay
// valid until the next call.
class VideoDecoder {
 public:
  VideoDecoder();
  ~VideoDecoder();
  Status Init(const VideoDecoderParams& params, PointerCopyPostProcessing* pp);
  Status GetFrame(MediaData* in, VideoData* out);
  void SetMode(int mode) { mode_ = mode; }
  int GetMode() const { return mode_; }
  int GetThreads() const { return threads_; }
  int GetStreamType() const { return type_; }

 private:
  std::unique_ptr<VideoDecoderImpl> impl_;
  int mode_ = 2;
  int threads_ = 1;
  int type_ = 0;
};

// Audio codec parameters: the decoder's initial (configuration) data.
struct AudioCodecParams {
  const uint8_t* initData = nullptr;
  size_t initSize = 0;
};

struct AudioOutput {
  uint8_t* data = nullptr;
  size_t bufferSize = 0;
  size_t dataSize = 0;  // bytes of 16-bit PCM written
};

class AacDecoderImpl;
// AAC-LC decoder of raw access units; output is interleaved 16-bit PCM.
class AacDecoder {
 public:
  AacDecoder();
  ~AacDecoder();
  Status Init(const AudioCodecParams& params);
  Status GetFrame(MediaData* in, AudioOutput* out);

 private:
  std::unique_ptr<AacDecoderImpl> impl_;
};

// JPEG sample encoder over a memory output.
class JpegEncoder {
 public:
  // 4:2:0 8-bit three-channel source; color 4 (YCbCr), sampling 3 (4:2:0).
  Status SetSource(uint8_t* const planes[3], const int steps[3], int width, int height,
                   int channels, int color, int sampling);
  Status SetDestination(uint8_t* out, size_t outSize);
  // mode 1 baseline; restart interval; huffman optimisation; quality 1..100.
  Status SetParams(int mode, int restartInterval, int huffmanOpt, int quality);
  Status WriteHeader();
  Status WriteData();
  size_t GetBytesWritten() const { return written_; }

 private:
  uint8_t* planes_[3] = {};
  int steps_[3] = {};
  int width_ = 0, height_ = 0, color_ = 0, sampling_ = 0, channels_ = 0;
  uint8_t* out_ = nullptr;
  size_t outSize_ = 0, written_ = 0;
  int mode_ = 1, quality_ = 75;
};

}  // namespace ipp
