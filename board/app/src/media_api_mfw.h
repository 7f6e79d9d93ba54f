// The media-framework client behind the board's media interface: the
// board program installs it at start (mfw::setMedia).
#pragma once

#include "media_api.h"

namespace mfw {

MediaApi& frameworkClient();

}  // namespace mfw
