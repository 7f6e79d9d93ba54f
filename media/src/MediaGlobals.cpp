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
