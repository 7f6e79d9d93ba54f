#include "media_api.h"

#include <atomic>

namespace mfw {

namespace {
std::atomic<MediaApi*> gInstalled{nullptr};
}  // namespace

MediaApi& media()
{
    MediaApi* m = gInstalled.load();
    return m ? *m : frameworkMedia();
}

void setMedia(MediaApi* api) { gInstalled.store(api); }

}  // namespace mfw
