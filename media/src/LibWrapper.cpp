/*
 * Loads the codec, scaling, resampling and hardware decoding libraries at run time and fills
 * function pointers from them. LibWrapper holds the module handle, while the derived classes
 * supply BindFunctions and a Load that builds the file names. LoadFile drops the current module,
 * loads the new one, rebinds and reports whether the result is usable. DecompAVCodecLib also owns
 * the hardware plugin, which it loads after the codec library and unloads before it, because the
 * plugin receives pointers looked up in that library.
 */
#include "media/LibWrapper.h"

#include <string>

#include "media/MediaTypes.h"

extern "C" {
#include <libavcodec/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>
}

// Two levels are needed so that the argument is expanded before # quotes it: a major version of 59
// gives "59", where one level would give the macro's own name.
#define KCAP_STR2(x) #x
#define KCAP_STR(x) KCAP_STR2(x)

namespace {
// Sonames of the release whose headers we build against.
constexpr const char* kAvCodecStem = "avcodec";
constexpr const char* kAvCodecVersion = KCAP_STR(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kSwScaleStem = "swscale";
constexpr const char* kSwScaleVersion = KCAP_STR(LIBSWSCALE_VERSION_MAJOR);
constexpr const char* kSwResampleStem = "swresample";
constexpr const char* kSwResampleVersion = KCAP_STR(LIBSWRESAMPLE_VERSION_MAJOR);
constexpr const char* kHwDecompStem = "hwdecomp";

// The declared type of fn decides the cast and nothing checks it against the library, so the
// declaration must match the exported function's signature.
template <typename T>
void Bind(T*& fn, void* p) {
  fn = reinterpret_cast<T*>(p);
}
}  // namespace

// The result points into one static string that the next call overwrites, so callers copy it
// before asking for another name. "avcodec" with "59" gives "libavcodec.so.59"; a null version
// leaves the suffix off.
const char* MakeLibraryName(const char* stem, const char* version) {
  static std::string name;
  name = std::string("lib") + stem + ".so";
  if (version) name += std::string(".") + version;
  return name.c_str();
}

mediaos::ModuleHandle LoadLibraryFrom(const char* directory, const char* fileName) {
  std::string path;
  if (directory && *directory) {
    path = directory;
    if (path.back() != '/') path += '/';
  }
  path += fileName;
  return mediaos::LoadLibrary(path);
}

// Derived overrides can no longer run at this point, which is why the derived destructors call
// Unload themselves.
LibWrapper::~LibWrapper() {
  if (module_) mediaos::FreeLibrary(module_);
}

// OnUnload runs while the library's code is still mapped, so objects that live in it can be
// released. BindFunctions runs after the handle is cleared, so that nothing is looked up in the
// freed module.
void LibWrapper::Unload() {
  if (!module_) return;
  OnUnload();
  mediaos::FreeLibrary(module_);
  OnUnloaded();
  module_ = nullptr;
  BindFunctions();
}

// Pointers are rebound even when the load fails. A false result can leave a module loaded that
// lacks required functions; the next LoadFile or Unload drops it.
bool LibWrapper::LoadFile(const char* directory, const char* fileName) {
  if (module_) Unload();
  module_ = LoadLibraryFrom(directory, fileName);
  BindFunctions();
  return IsLoadedAndUsable();
}

// ---------------------------------------------------------------------------

HWDecompLib::~HWDecompLib() { Unload(); }

void HWDecompLib::OnUnload() {
  // The factory goes before the mutex, because Load gave it a raw pointer to that mutex.
  if (factory_) {
    factory_->Release();
    factory_ = nullptr;
  }
  mutex_.reset();
}

void HWDecompLib::BindFunctions() {
  Bind(getFactory_, Sym("GetHWDecompFactory"));
}

bool HWDecompLib::Load(const char* directory, const HwAccelFunctions& functions) {
  const char* name = MakeLibraryName(kHwDecompStem, nullptr);
  const std::string file = name;
  if (!LoadFile(directory, file.c_str()) && !LoadFile(directory, file.c_str())) {
    Unload();
    return false;
  }
  factory_ = getFactory_();
  if (!factory_) {
    Unload();
    return false;
  }
  mutex_ = std::make_unique<BoostDecompMutex>();
  factory_->SetMutex(mutex_.get());
  HwAccelFunctions record = functions;  // valid only during the call
  factory_->SetFunctions(&record);
  if (!factory_->IsReady()) {
    DebugPrint("avcodec may have been built without hwaccel support");
    factory_ = nullptr;
  }
  return factory_ != nullptr;
}

// ---------------------------------------------------------------------------

DecompAVCodecLib::~DecompAVCodecLib() { Unload(); }

void DecompAVCodecLib::OnUnload() {
  plugin_.Unload();
  loaded_ = false;
}

void DecompAVCodecLib::BindFunctions() {
  Bind(avcodec_version, Sym("avcodec_version"));
  Bind(avcodec_init, Sym("avcodec_init"));
  Bind(avcodec_register_all, Sym("avcodec_register_all"));
  Bind(avcodec_alloc_context3, Sym("avcodec_alloc_context3"));
  Bind(avcodec_free_context, Sym("avcodec_free_context"));
  Bind(avcodec_find_decoder, Sym("avcodec_find_decoder"));
  Bind(avcodec_find_encoder, Sym("avcodec_find_encoder"));
  Bind(avcodec_open2, Sym("avcodec_open2"));
  Bind(avcodec_send_packet, Sym("avcodec_send_packet"));
  Bind(avcodec_receive_frame, Sym("avcodec_receive_frame"));
  Bind(avcodec_send_frame, Sym("avcodec_send_frame"));
  Bind(avcodec_receive_packet, Sym("avcodec_receive_packet"));
  Bind(av_get_bits_per_sample, Sym("av_get_bits_per_sample"));
  Bind(avcodec_close, Sym("avcodec_close"));
  Bind(avcodec_flush_buffers, Sym("avcodec_flush_buffers"));
  // The frame, packet and memory helpers live in the utility library that the
  // codec library depends on; the lookup through its handle finds them.
  Bind(av_frame_alloc, Sym("av_frame_alloc"));
  Bind(av_frame_free, Sym("av_frame_free"));
  Bind(av_frame_unref, Sym("av_frame_unref"));
  Bind(av_packet_alloc, Sym("av_packet_alloc"));
  Bind(av_packet_free, Sym("av_packet_free"));
  Bind(av_mallocz, Sym("av_mallocz"));
  Bind(av_channel_layout_default_fn, Sym("av_channel_layout_default"));
  av_hwaccel_next = Sym("av_hwaccel_next");
  av_buffer_create = Sym("av_buffer_create");
  av_vda_default_init = Sym("av_vda_default_init");
  av_vda_default_free = Sym("av_vda_default_free");
}

// Other functions, such as avcodec_flush_buffers or the encoder calls, may be null in a usable
// library and need a check before use.
bool DecompAVCodecLib::IsUsable() const {
  return avcodec_alloc_context3 && avcodec_free_context && avcodec_find_decoder && avcodec_open2 &&
         avcodec_send_packet && avcodec_receive_frame && avcodec_close && av_frame_alloc &&
         av_frame_free && av_packet_alloc && av_packet_free;
}

bool DecompAVCodecLib::Load(const char* codecDirectory, const char* pluginDirectory) {
  plugin_.Unload();
  const std::string file = MakeLibraryName(kAvCodecStem, kAvCodecVersion);
  if (!LoadFile(codecDirectory, file.c_str())) LoadFile(codecDirectory, file.c_str());
  loaded_ = IsLoadedAndUsable();
  if (!loaded_) return false;
  if (avcodec_version) {
    // The version packs three numbers into one: 0x3B2564 prints as 59.37.100.
    const unsigned v = avcodec_version();
    DebugPrint("Loading avcodec version %u.%u.%u", v >> 16, (v >> 8) & 0xFF, v & 0xFF);
  }
  // Newer codec releases dropped these start-up calls, so they run only if the lookup found them.
  if (avcodec_init) avcodec_init();
  if (avcodec_register_all) avcodec_register_all();
  const HwAccelFunctions functions{av_hwaccel_next, av_buffer_create, av_vda_default_init,
                                   av_vda_default_free};
  // The result is ignored: a missing plugin does not make loading the codec library fail.
  plugin_.Load(pluginDirectory, functions);
  return true;
}

unsigned DecompAVCodecLib::Version() const {
  return IsLoadedAndUsable() && avcodec_version ? avcodec_version() : 0;
}

unsigned GetCodecLibraryVersion() { return AVCodecLibrary().Version(); }

// ---------------------------------------------------------------------------

SWScaleLib::~SWScaleLib() { Unload(); }

void SWScaleLib::BindFunctions() {
  Bind(sws_freeContext, Sym("sws_freeContext"));
  Bind(sws_getContext, Sym("sws_getContext"));
  Bind(sws_scale, Sym("sws_scale"));
}

bool SWScaleLib::IsUsable() const { return sws_freeContext && sws_getContext && sws_scale; }

bool SWScaleLib::Load(const char* directory) {
  const std::string versioned = MakeLibraryName(kSwScaleStem, kSwScaleVersion);
  const std::string plain = MakeLibraryName(kSwScaleStem, nullptr);
  return LoadFile(directory, versioned.c_str()) || LoadFile(directory, versioned.c_str()) ||
         LoadFile(directory, plain.c_str());
}

SWResampleDecompLib::~SWResampleDecompLib() { Unload(); }

void SWResampleDecompLib::BindFunctions() {
  Bind(swr_alloc_set_opts2, Sym("swr_alloc_set_opts2"));
  Bind(swr_init, Sym("swr_init"));
  Bind(swr_free, Sym("swr_free"));
  Bind(swr_convert_frame, Sym("swr_convert_frame"));
  Bind(swr_get_delay, Sym("swr_get_delay"));
  // Computed while binding, so the rebinding in Unload refreshes it too.
  usable_ = swr_alloc_set_opts2 && swr_init && swr_free && swr_convert_frame && swr_get_delay;
}

bool SWResampleDecompLib::Load(const char* directory) {
  const std::string versioned = MakeLibraryName(kSwResampleStem, kSwResampleVersion);
  const std::string plain = MakeLibraryName(kSwResampleStem, nullptr);
  return LoadFile(directory, versioned.c_str()) || LoadFile(directory, versioned.c_str()) ||
         LoadFile(directory, plain.c_str());
}
