// Video decoder interface, the null decoder, the common base, the facade
// (CDecompressor), the decoder registry and the two real backends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/MediaTypes.h"

// A picture filter; only its enabled byte and slot 18 are used.
class IPictureFilter {
 public:
  // The seventeen Reserved stubs are padding. With a destructor that takes one table entry, they
  // put Process at slot 18 (0 for the destructor, 1 to 17 for the stubs). Adding, removing or
  // reordering a virtual here would move Process and break callers that rely on the slot.
  virtual ~IPictureFilter() = default;                    // slot 0
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  virtual void Reserved3() {}
  virtual void Reserved4() {}
  virtual void Reserved5() {}
  virtual void Reserved6() {}
  virtual void Reserved7() {}
  virtual void Reserved8() {}
  virtual void Reserved9() {}
  virtual void Reserved10() {}
  virtual void Reserved11() {}
  virtual void Reserved12() {}
  virtual void Reserved13() {}
  virtual void Reserved14() {}
  virtual void Reserved15() {}
  virtual void Reserved16() {}
  virtual void Reserved17() {}
  virtual void Process(MediaImage* picture, int width, int height) = 0;  // slot 18
  // First data member, so it sits straight after the vtable pointer. Keep it a single byte and in
  // first place if its position matters to the caller.
  uint8_t enabled = 0;
};

// Contract shared by the null decoder, both backends and the facade, so a caller can hold
// whichever it has through one pointer type. The virtual destructor lets that pointer be deleted.
// Methods returning int report failure through the result, while a decoded picture is signalled
// separately through gotPicture.
class IVideoDecoder {
 public:
  virtual ~IVideoDecoder() = default;
  virtual void Flush() = 0;
  virtual bool Init(MediaCodecType codec, int width, int height, int threads) = 0;
  virtual bool Open(MediaCodecType codec, int width, int height, int threads) = 0;
  virtual void Close() = 0;
  // The result and gotPicture are independent: a call can succeed and still yield no picture
  // because the decoder is holding frames back. AVCodecVideoDecoder treats null data with size 0
  // as a request to drain those held frames.
  virtual int Decompress(int* gotPicture, uint8_t* data, int size) = 0;
  // Meant to follow a Decompress that set gotPicture. The record may only borrow the decoder's
  // memory, as in AVCodecVideoDecoder, so use or copy the planes before decoding again or closing.
  virtual int GetPicture(MediaImage* picture) = 0;
  virtual int ConvertPicture(MediaImage* dst) = 0;
  virtual void ReleasePicture() = 0;
  virtual int ConvertPictureTo(uint8_t* out, int outSize, int quality, int jpegWidth,
                               int jpegHeight, int cropX, int cropY, int cropW, int cropH,
                               int areaW, int areaH, IPictureFilter* filter) = 0;
  virtual void SetLowDelay(uint8_t lowDelay) = 0;
  // The 16 in the parameter is not checked by the compiler, which sees a plain pointer. The caller
  // has to supply sixteen readable bytes.
  virtual int SetCodecConfig(uint8_t a, uint8_t b, const uint8_t block[16]) = 0;
  virtual int ApplyCodecConfig(int a, int b) = 0;
  virtual MediaCodecType GetCodec() = 0;
  virtual bool IsOpen() = 0;
  virtual int GetPendingFrames() = 0;
  virtual bool HasPicture() = 0;
  virtual bool HasFailed() = 0;
  virtual bool HasHwPicture() = 0;
  virtual bool HasHwPictureData() = 0;
  virtual bool IsHwDecoding() = 0;
  virtual int GetHwValue() = 0;
  virtual int TransferHwPicture(uint8_t option) = 0;
  virtual void NotifyHook() = 0;
  virtual int GetWidth() = 0;
  virtual int GetHeight() = 0;
  virtual void GetSampleAspectRatio(int* num, int* den) = 0;
  virtual uint8_t GetPictureOption() = 0;
  virtual void SetPictureOption(uint8_t option) = 0;
};

// Answers the whole interface without decoding, so code holding it needs no null check: opening
// fails, work returns NotHandled and sizes are 0. The static hooks at the end have the names
// DecoderInfo expects of its type argument, so classes derived from this one can be registered
// without writing their own.
class NullVideoDecoder : public IVideoDecoder {
 public:
  void Flush() override {}
  bool Init(MediaCodecType, int, int, int) override { return false; }
  bool Open(MediaCodecType, int, int, int) override { return false; }
  void Close() override {}
  int Decompress(int*, uint8_t*, int) override { return MediaError::NotHandled; }
  int GetPicture(MediaImage*) override { return MediaError::NotHandled; }
  int ConvertPicture(MediaImage*) override { return MediaError::NotHandled; }
  void ReleasePicture() override {}
  int ConvertPictureTo(uint8_t*, int, int, int, int, int, int, int, int, int, int,
                       IPictureFilter*) override {
    return MediaError::NotHandled;
  }
  void SetLowDelay(uint8_t) override {}
  int SetCodecConfig(uint8_t, uint8_t, const uint8_t*) override { return MediaError::NotHandled; }
  int ApplyCodecConfig(int, int) override { return MediaError::NotHandled; }
  MediaCodecType GetCodec() override { return MediaCodec::None; }
  bool IsOpen() override { return false; }
  int GetPendingFrames() override { return 0; }
  bool HasPicture() override { return false; }
  // Reports failure permanently, since there is nothing here that could decode.
  // CDecompressor::HasFailed passes this on only after its recreated_ flag is set.
  bool HasFailed() override { return true; }
  bool HasHwPicture() override { return false; }
  bool HasHwPictureData() override { return false; }
  bool IsHwDecoding() override { return false; }
  int GetHwValue() override { return -1; }
  int TransferHwPicture(uint8_t) override { return MediaError::NotHandled; }
  void NotifyHook() override {}
  int GetWidth() override { return 0; }
  int GetHeight() override { return 0; }
  // Either pointer may be null. The answer is square pixels, 1:1, which can be divided by, unlike
  // the 0:0 from VideoDecoderBase.
  void GetSampleAspectRatio(int* num, int* den) override {
    if (num) *num = 1;
    if (den) *den = 1;
  }
  uint8_t GetPictureOption() override { return 0; }
  void SetPictureOption(uint8_t) override {}

  // Descriptor hooks of the decoder registry.
  static bool Supports(MediaCodecType) { return false; }
  // Has no bearing on creation: DecoderInfo::CreateDecoder consults Supports alone, and a false
  // there returns before a decoder is allocated.
  static bool AcceptsValues(uint32_t, uint32_t) { return false; }
  static void LoadLibraries() {}
  static void UnloadLibraries() {}
  static int EncodeJpegImage(const MediaImage&, uint8_t*, int, int) {
    return MediaError::NotHandled;
  }
};

// The one shared null decoder, never deleted.
NullVideoDecoder& SharedNullVideoDecoder();

class libJpegTurboEncoder : public NullVideoDecoder {};

// Holds the state the two backends share (codec, size, threads, options, pending count) and gives
// neutral answers for what a backend may lack, such as hardware pictures and conversion. Flush,
// IsOpen and HasPicture stay pure, so a backend must supply them. An override of Open or Close
// should still call the version here, as AVCodecVideoDecoder does.
class VideoDecoderBase : public IVideoDecoder {
 public:
  bool Init(MediaCodecType codec, int width, int height, int threads) override;
  bool Open(MediaCodecType codec, int width, int height, int threads) override;
  void Close() override;
  int Decompress(int* gotPicture, uint8_t* data, int size) override;
  int GetPicture(MediaImage* picture) override;
  int ConvertPicture(MediaImage*) override { return MediaError::NotHandled; }
  void ReleasePicture() override {}
  int ConvertPictureTo(uint8_t*, int, int, int, int, int, int, int, int, int, int,
                       IPictureFilter*) override {
    return MediaError::NotHandled;
  }
  // Just stores the value. It has to be set before the decoder is opened if opening is to take it
  // into account, which is why DecoderInfo::CreateDecoder calls it ahead of Init.
  void SetLowDelay(uint8_t lowDelay) override { lowDelay_ = lowDelay; }
  int SetCodecConfig(uint8_t, uint8_t, const uint8_t*) override { return MediaError::NotHandled; }
  int ApplyCodecConfig(int, int) override { return MediaError::NotHandled; }
  MediaCodecType GetCodec() override { return codec_; }
  int GetPendingFrames() override { return pending_; }
  bool HasFailed() override { return failed_ != 0; }
  bool HasHwPicture() override { return false; }
  bool HasHwPictureData() override { return false; }
  bool IsHwDecoding() override { return false; }
  int GetHwValue() override { return -1; }
  int TransferHwPicture(uint8_t) override { return -1; }
  void NotifyHook() override {}
  int GetWidth() override { return width_; }
  int GetHeight() override { return height_; }
  // Gives 0:0, meaning no ratio is known. A caller must test den before dividing by it. Null
  // pointers are skipped.
  void GetSampleAspectRatio(int* num, int* den) override {
    if (num) *num = 0;
    if (den) *den = 0;
  }
  uint8_t GetPictureOption() override { return pictureOption_; }
  void SetPictureOption(uint8_t option) override { pictureOption_ = option; }

 protected:
  // The checks every Decompress runs first: 1 to go on, else the result.
  int CheckDecompress(int* gotPicture, const uint8_t* data, int size);

  MediaCodecType codec_ = MediaCodec::None;
  int width_ = 0;
  int height_ = 0;
  int threads_ = 1;
  uint8_t pictureOption_ = 0;
  uint8_t lowDelay_ = 0;
  // Nonzero means failed. HasFailed turns it into a bool, so other nonzero values count the same
  // as 1.
  uint8_t failed_ = 0;
  // Estimate of the frames still inside the decoder. AVCodecVideoDecoder lends it by reference to
  // its decode helper, which raises it for input that gave no picture and lowers it on drain
  // calls, stopping at 0.
  int pending_ = 0;
};

namespace ipp {
class VideoDecoder;
class VideoData;
}  // namespace ipp

// Backend built on the ipp decoder classes. They are only declared above, so code that deletes or
// uses decoder_ and picture_ must live in a source file that includes their full definitions.
class IPPVideoDecoder : public VideoDecoderBase {
 public:
  ~IPPVideoDecoder() override;
  void Flush() override;
  bool Open(MediaCodecType codec, int width, int height, int threads) override;
  void Close() override;
  int Decompress(int* gotPicture, uint8_t* data, int size) override;
  int GetPicture(MediaImage* picture) override;
  // A non-null decoder_ is the sole sign of being open, so Close has to leave it null.
  bool IsOpen() override { return decoder_ != nullptr; }
  bool HasPicture() override;
  int GetWidth() override;
  int GetHeight() override;
  void GetSampleAspectRatio(int* num, int* den) override;
  void SetPictureOption(uint8_t option) override;
  // Thread count the platform decoder was opened with.
  int DecoderThreads() const;

  // The range test depends on how MediaCodec is numbered: whatever value lies between MJPEG and
  // H264 is accepted. A codec added inside that span would be reported as supported here without
  // further change.
  static bool Supports(MediaCodecType codec) {
    return codec >= MediaCodec::MJPEG && codec <= MediaCodec::H264;
  }
  static bool AcceptsValues(uint32_t, uint32_t) { return true; }
  static void LoadLibraries() {}
  static void UnloadLibraries() {}
  static int EncodeJpegImage(const MediaImage& image, uint8_t* out, int outSize, int quality);
  // Processor count used for H.264 threads (tests may change it).
  static int& ProcessorCount();

 private:
  ipp::VideoDecoder* decoder_ = nullptr;
  ipp::VideoData* picture_ = nullptr;
};

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
class IHWDecompContext;

// Backend built on FFmpeg, whose types are only declared here so that users of this header do not
// need its headers. context_, frame_ and packet_ are allocated in Open and freed in Close, and
// IsOpen looks at context_ alone.
class AVCodecVideoDecoder : public VideoDecoderBase {
 public:
  ~AVCodecVideoDecoder() override;
  void Flush() override;
  bool Open(MediaCodecType codec, int width, int height, int threads) override;
  void Close() override;
  int Decompress(int* gotPicture, uint8_t* data, int size) override;
  int GetPicture(MediaImage* picture) override;
  void ReleasePicture() override;
  bool IsOpen() override { return context_ != nullptr; }
  bool HasPicture() override;
  bool HasHwPicture() override;
  bool HasHwPictureData() override;
  bool IsHwDecoding() override;
  int GetHwValue() override;
  int TransferHwPicture(uint8_t option) override;

  static bool Supports(MediaCodecType codec);
  static bool AcceptsValues(uint32_t, uint32_t) { return true; }
  static void LoadLibraries();
  static void UnloadLibraries();
  static int EncodeJpegImage(const MediaImage&, uint8_t*, int, int) {
    return MediaError::NotHandled;
  }

 private:
  // Null when there is no hardware plug-in factory or the decoder is not open. Callers have to
  // test the result before using it.
  IHWDecompContext* HwContext() const;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  // Set once the end-of-stream packet has been sent. FFmpeg then refuses new data until its
  // buffers are flushed, so the next call with data must flush first and clear this.
  bool draining_ = false;
};

// Facade that owns one backend and passes most calls straight to it. Settings such as the codec
// configuration, picture option and low delay also have fields here, so their values do not depend
// on the lifetime of a particular backend object.
class CDecompressor : public IVideoDecoder {
 public:
  CDecompressor();
  ~CDecompressor() override;
  // Copying is barred because two facades would then hold the same raw backend pointer, and both
  // destructors would act on it.
  CDecompressor(const CDecompressor&) = delete;
  CDecompressor& operator=(const CDecompressor&) = delete;

  void Flush() override { backend_->Flush(); }
  bool Init(MediaCodecType codec, int width, int height, int threads) override;
  bool Open(MediaCodecType codec, int width, int height, int threads) override;
  void Close() override { backend_->Close(); }
  int Decompress(int* gotPicture, uint8_t* data, int size) override {
    return backend_->Decompress(gotPicture, data, size);
  }
  int GetPicture(MediaImage* picture) override { return backend_->GetPicture(picture); }
  int ConvertPicture(MediaImage* dst) override;
  void ReleasePicture() override { backend_->ReleasePicture(); }
  int ConvertPictureTo(uint8_t* out, int outSize, int quality, int jpegWidth, int jpegHeight,
                       int cropX, int cropY, int cropW, int cropH, int areaW, int areaH,
                       IPictureFilter* filter) override;
  void SetLowDelay(uint8_t lowDelay) override;
  int SetCodecConfig(uint8_t a, uint8_t b, const uint8_t block[16]) override;
  int ApplyCodecConfig(int a, int b) override;
  MediaCodecType GetCodec() override { return backend_->GetCodec(); }
  bool IsOpen() override { return backend_->IsOpen(); }
  int GetPendingFrames() override { return backend_->GetPendingFrames(); }
  // A failed backend is not asked for a picture, so callers see false even if an old frame is
  // still held.
  bool HasPicture() override { return HasFailed() ? false : backend_->HasPicture(); }
  // Failure counts only once recreated_ is set. For example, with a NullVideoDecoder behind it,
  // whose HasFailed is true from the start, the facade still answers false while recreated_ is 0.
  bool HasFailed() override { return recreated_ && backend_->HasFailed(); }
  bool HasHwPicture() override { return backend_->HasHwPicture(); }
  bool HasHwPictureData() override { return backend_->HasHwPictureData(); }
  bool IsHwDecoding() override { return backend_->IsHwDecoding(); }
  int GetHwValue() override { return backend_->GetHwValue(); }
  int TransferHwPicture(uint8_t option) override { return backend_->TransferHwPicture(option); }
  void NotifyHook() override { backend_->NotifyHook(); }
  int GetWidth() override { return backend_->GetWidth(); }
  int GetHeight() override { return backend_->GetHeight(); }
  void GetSampleAspectRatio(int* num, int* den) override;
  // Answers from the facade's own copy and not from the backend, so setting the option directly on
  // Backend() would not show up here.
  uint8_t GetPictureOption() override { return pictureOption_; }
  void SetPictureOption(uint8_t option) override;

  // Writes the picture, centred in an area, into caller planes of format
  // I420, NV12 or YV12 with one stride (not called by the program).
  int ConvertPictureToPlanes(uint8_t* const* planes, int stride, MediaPixelFormat format,
                             int width, int height, int cropX, int cropY, int cropW, int cropH,
                             int areaW, int areaH, IPictureFilter* filter);
  // Deletes the backend without closing it (not called by the program).
  void ReleaseBackend();
  // Lends the pointer without giving up ownership. Do not delete it, and do not keep it across
  // calls that may replace the backend.
  IVideoDecoder* Backend() const { return backend_; }

 private:
  void DropBackend();
  int OutputPicture(uint8_t* const planes[3], const int strides[3], MediaPixelFormat format,
                    int width, int height, int x, int y, int w, int h, IPictureFilter* filter);
  int CentreAndOutput(MediaImage& target, int cropX, int cropY, int cropW, int cropH, int areaW,
                      int areaH, bool unpadded, IPictureFilter* filter);

  uint8_t configA_ = 0;
  uint8_t configB_ = 0;
  uint8_t configBlock_[16] = {};
  uint8_t pictureOption_ = 0;
  uint8_t lowDelay_ = 0;
  uint8_t recreated_ = 0;
  // Has no initialiser, so the constructor must set it. The forwarding methods dereference it
  // without a test, which makes non-null an invariant: whatever drops one backend has to put
  // another in place before the next forwarded call.
  IVideoDecoder* backend_;
};

// Describes a source of decoders. The same interface serves a single backend, through DecoderInfo,
// and the whole collection, through DecoderRegistry, so a caller need not know which one it is
// asking.
class IDecoderInfo {
 public:
  virtual ~IDecoderInfo() = default;
  virtual bool SupportsCodec(MediaCodecType codec) = 0;
  virtual bool Accepts(uint32_t a, uint32_t b) = 0;
  virtual void Load() = 0;
  virtual void Unload() = 0;
  virtual bool QueryFlag() = 0;
  virtual void* QueryHandle() = 0;
  virtual int EncodeJpeg(const MediaImage& image, uint8_t* out, int outSize, int quality) = 0;
  virtual bool CreateDecoder(IVideoDecoder** out, MediaCodecType codec, int width, int height,
                             int threads, uint8_t lowDelay, uint8_t pictureOption) = 0;
};

// Turns the static functions of a decoder class into virtual calls, so that unrelated classes can
// sit in one list. T needs a default constructor and the static hooks Supports, AcceptsValues,
// LoadLibraries, UnloadLibraries and EncodeJpegImage. A missing hook shows up as a compile error,
// not at run time.
template <typename T>
class DecoderInfo : public IDecoderInfo {
 public:
  bool SupportsCodec(MediaCodecType codec) override { return T::Supports(codec); }
  bool Accepts(uint32_t a, uint32_t b) override { return T::AcceptsValues(a, b); }
  void Load() override { T::LoadLibraries(); }
  void Unload() override { T::UnloadLibraries(); }
  bool QueryFlag() override { return false; }
  void* QueryHandle() override { return nullptr; }
  int EncodeJpeg(const MediaImage& image, uint8_t* out, int outSize, int quality) override {
    return T::EncodeJpegImage(image, out, outSize, quality);
  }
  bool CreateDecoder(IVideoDecoder** out, MediaCodecType codec, int width, int height,
                     int threads, uint8_t lowDelay, uint8_t pictureOption) override {
    // Both tests come before the allocation, so refusing a codec costs nothing and leaves nothing
    // to free.
    if (!out || !T::Supports(codec)) return false;
    T* decoder = new T();
    // The options go in before Init so that they are already in place while the decoder is being
    // opened.
    decoder->SetLowDelay(lowDelay);
    decoder->SetPictureOption(pictureOption);
    // On failure the new decoder is deleted here and *out keeps its old value, so callers must
    // look at the result and not at the pointer. On success the caller owns the decoder and has to
    // delete it.
    if (!decoder->Init(codec, width, height, threads)) {
      delete decoder;
      return false;
    }
    *out = decoder;
    return true;
  }
};

// Owns its entries through unique_ptr, so they are destroyed with the registry. The decoders it
// creates are not owned by it and belong to the caller.
class DecoderRegistry : public IDecoderInfo {
 public:
  DecoderRegistry();
  static DecoderRegistry& Instance();
  bool SupportsCodec(MediaCodecType codec) override;
  bool Accepts(uint32_t a, uint32_t b) override;
  void Load() override;
  void Unload() override;
  bool QueryFlag() override;
  void* QueryHandle() override;
  int EncodeJpeg(const MediaImage& image, uint8_t* out, int outSize, int quality) override;
  bool CreateDecoder(IVideoDecoder** out, MediaCodecType codec, int width, int height,
                     int threads, uint8_t lowDelay, uint8_t pictureOption) override;

 private:
  std::vector<std::unique_ptr<IDecoderInfo>> infos_;
};

int EncodeJpegImage(const MediaImage& image, uint8_t* out, int outSize, int quality);
void LoadDecoderLibraries();
void UnloadDecoderLibraries();
bool DecoderQueryFlag();
void* DecoderQueryHandle();
bool DecoderAccepts(uint32_t a, uint32_t b);
bool InitDecoderByIndex(IVideoDecoder* decoder, int codecIndex, int width, int height,
                        int threads);

// Display-aspect helpers.
bool IsFourByThreeSize(int w, int h);
void FitToFourByThree(int* w, int* h);
bool IsWiderThanFourByThree(int w, int h);
bool IsNarrowerThanFourByThree(int w, int h);
bool IsOtherAspect(int w, int h);
void GetDisplayAspect(IVideoDecoder* decoder, int* num, int* den);
