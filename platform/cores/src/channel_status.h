// Per-channel picture counts of the chip (private): what the decoder took
// and decoded of each of its channels, and how often each mosaic input
// channel was shown. Kept per process (one chip) and written by the display
// links, at their snapshot period, as the text file
// "var/run/display/status" in the board root (replaced whole):
//
//   # sequence <n> time <board ms>
//   decoder <channel> received <n> decoded <n>
//   shown <mosaic input channel> <n>
//
// one line per channel that has a count, channels in ascending order.
#pragma once

#include <cstdint>
#include <string>

namespace cores {

class ChannelStatus {
public:
    static void received(uint32_t decoderChannel);
    static void decoded(uint32_t decoderChannel);
    static void shown(uint32_t mosaicChannel);
    // The file's text (without the header line) as the counts stand.
    static std::string text();
    // Writes the file; false when it could not be written.
    static bool write(uint64_t boardMs);
};

}  // namespace cores
