// Run-time loaded libraries: the FFmpeg codec, scaler and resampler libraries
// and the optional hardware-decode plug-in.
#pragma once

#include <memory>
#include <mutex>

#include "media/HwDecomp.h"
#include "media/MediaPlatform.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// File name of a library: "lib" + stem + ".so." + version, or "lib" + stem +
// ".so" without a version. The result lives in one static string.
const char* MakeLibraryName(const char* stem, const char* version);
// Loads fileName from directory, or through the system's search order when
// directory is null or empty.
mediaos::ModuleHandle LoadLibraryFrom(const char* directory, const char* fileName);

class LibWrapper {
 public:
  LibWrapper() = default;
  LibWrapper(const LibWrapper&) = delete;
  LibWrapper& operator=(const LibWrapper&) = delete;
  virtual ~LibWrapper();
  virtual bool Query() { return false; }
  virtual void OnUnload() {}
  virtual void OnUnloaded() {}
  virtual void BindFunctions() = 0;
  virtual bool IsUsable() const = 0;

  bool IsLoaded() const { return module_ != nullptr; }
  bool IsLoadedAndUsable() const { return module_ != nullptr && IsUsable(); }
  void Unload();

 protected:
  // Frees any module held, loads fileName and binds.
  bool LoadFile(const char* directory, const char* fileName);
  void* Sym(const char* name) const { return mediaos::GetProcAddress(module_, name); }
  mediaos::ModuleHandle module_ = nullptr;
};

class BoostDecompMutex : public IHWDecompMutex {
 public:
  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class HWDecompLib : public LibWrapper {
 public:
  ~HWDecompLib() override;
  void OnUnload() override;
  void BindFunctions() override;
  bool IsUsable() const override { return getFactory_ != nullptr; }
  // Loads the plug-in and hands it the mutex and the entry points.
  bool Load(const char* directory, const HwAccelFunctions& functions);
  IHWDecompFactory* Factory() const { return factory_; }

 private:
  GetHWDecompFactoryFn getFactory_ = nullptr;
  IHWDecompFactory* factory_ = nullptr;
  std::unique_ptr<BoostDecompMutex> mutex_;
};

// Entry points of the codec library. Where the installed release no longer has
// a function of the older interface, its current equivalent is bound instead.
class DecompAVCodecLib : public LibWrapper {
 public:
  ~DecompAVCodecLib() override;
  void OnUnload() override;
  void BindFunctions() override;
  bool IsUsable() const override;
  // Loads the codec library (and then the plug-in) from codecDirectory /
  // pluginDirectory, or through the search order when they are null.
  bool Load(const char* codecDirectory = nullptr, const char* pluginDirectory = nullptr);
  bool IsLoadedFlag() const { return loaded_; }
  HWDecompLib& Plugin() { return plugin_; }
  IHWDecompFactory* Factory() const { return plugin_.Factory(); }
  unsigned Version() const;

  unsigned (*avcodec_version)(void) = nullptr;
  void (*avcodec_init)(void) = nullptr;
  void (*avcodec_register_all)(void) = nullptr;
  AVCodecContext* (*avcodec_alloc_context3)(const AVCodec*) = nullptr;
  void (*avcodec_free_context)(AVCodecContext**) = nullptr;
  const AVCodec* (*avcodec_find_decoder)(enum AVCodecID) = nullptr;
  const AVCodec* (*avcodec_find_encoder)(enum AVCodecID) = nullptr;
  int (*avcodec_open2)(AVCodecContext*, const AVCodec*, AVDictionary**) = nullptr;
  int (*avcodec_send_packet)(AVCodecContext*, const AVPacket*) = nullptr;
  int (*avcodec_receive_frame)(AVCodecContext*, AVFrame*) = nullptr;
  int (*avcodec_send_frame)(AVCodecContext*, const AVFrame*) = nullptr;
  int (*avcodec_receive_packet)(AVCodecContext*, AVPacket*) = nullptr;
  int (*av_get_bits_per_sample)(enum AVCodecID) = nullptr;
  int (*avcodec_close)(AVCodecContext*) = nullptr;
  void (*avcodec_flush_buffers)(AVCodecContext*) = nullptr;
  AVFrame* (*av_frame_alloc)(void) = nullptr;
  void (*av_frame_free)(AVFrame**) = nullptr;
  void (*av_frame_unref)(AVFrame*) = nullptr;
  AVPacket* (*av_packet_alloc)(void) = nullptr;
  void (*av_packet_free)(AVPacket**) = nullptr;
  void* (*av_mallocz)(size_t) = nullptr;
  int (*av_channel_layout_default_fn)(AVChannelLayout*, int) = nullptr;
  void* av_hwaccel_next = nullptr;
  void* av_buffer_create = nullptr;
  void* av_vda_default_init = nullptr;
  void* av_vda_default_free = nullptr;

 private:
  HWDecompLib plugin_;
  bool loaded_ = false;
};

class SWScaleLib : public LibWrapper {
 public:
  ~SWScaleLib() override;
  void BindFunctions() override;
  bool IsUsable() const override;
  bool Load(const char* directory = nullptr);

  void (*sws_freeContext)(SwsContext*) = nullptr;
  SwsContext* (*sws_getContext)(int, int, enum AVPixelFormat, int, int, enum AVPixelFormat, int,
                                SwsFilter*, SwsFilter*, const double*) = nullptr;
  int (*sws_scale)(SwsContext*, const uint8_t* const[], const int[], int, int, uint8_t* const[],
                   const int[]) = nullptr;
};

class SWResampleDecompLib : public LibWrapper {
 public:
  ~SWResampleDecompLib() override;
  void BindFunctions() override;
  bool IsUsable() const override { return usable_; }
  bool Load(const char* directory = nullptr);

  int (*swr_alloc_set_opts2)(SwrContext**, const AVChannelLayout*, enum AVSampleFormat, int,
                             const AVChannelLayout*, enum AVSampleFormat, int, int, void*) = nullptr;
  int (*swr_init)(SwrContext*) = nullptr;
  void (*swr_free)(SwrContext**) = nullptr;
  int (*swr_convert_frame)(SwrContext*, AVFrame*, const AVFrame*) = nullptr;
  int64_t (*swr_get_delay)(SwrContext*, int64_t) = nullptr;

 private:
  bool usable_ = false;
};

// The process-wide wrappers, loaded during static initialisation.
DecompAVCodecLib& AVCodecLibrary();
SWScaleLib& SWScaleLibrary();
SWResampleDecompLib& SWResampleLibrary();

// Value of "avcodec_version" when the codec library is usable, else 0.
unsigned GetCodecLibraryVersion();
