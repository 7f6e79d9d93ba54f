// The AV-sync link of the VPSS-M3 (private): its kind, and what the mosaic
// tells it about the pictures it shows.
#pragma once

#include "cores/link.h"

#include <cstdint>

namespace cores {

LinkFactory avsyncLinkFactory();

// The mosaic swmsLinkId showed a new picture of channel ch, captured at
// timeMs: the AV-sync link counts it as played on every display whose
// configuration names that mosaic and synchronises that channel.
void avsyncVideoPlayed(Framework& fw, uint32_t swmsLinkId, uint32_t ch, uint64_t timeMs);

}  // namespace cores
