// Process-wide objects of the media layer, built during static
// initialisation in this order and released in reverse order at exit.
#include "media/LibWrapper.h"
#include "media/MediaTypes.h"
#include "media/VideoDecoder.h"

NullVideoDecoder& SharedNullVideoDecoder() {
  static NullVideoDecoder instance;
  return instance;
}

DecompAVCodecLib& AVCodecLibrary() {
  static DecompAVCodecLib lib;
  return lib;
}

SWScaleLib& SWScaleLibrary() {
  static SWScaleLib lib;
  return lib;
}

SWResampleDecompLib& SWResampleLibrary() {
  static SWResampleDecompLib lib;
  return lib;
}

// Referenced by every program that links the media layer (see CMakeLists.txt)
// so that this start-up object is always part of it.
extern "C" {
extern const int kcap_media_startup_anchor;
const int kcap_media_startup_anchor = 1;
}

namespace {
struct MediaStartup {
  MediaStartup() {
    SharedNullVideoDecoder();
    LogIppInfo();
    AVCodecLibrary().Load();
    SWScaleLibrary().Load();
    SWResampleLibrary().Load();
  }
};
const MediaStartup g_startup;
}  // namespace
