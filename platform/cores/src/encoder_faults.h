// Fault words of the encoder (private): frames dropped before coding.
//   enc_drop=<channel>:<n>          the channel's next n frames
//   enc_drop_share=<channel>:<pct>  pct of every 100 of the channel's frames (0 ends it)
// Dropped frames are counted by the encoder channel.
#pragma once

#include "settings.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace cores {

class EncoderFaults {
public:
    static constexpr uint32_t kChannels = 64;
    // True for the keys above.
    static bool isKey(const std::string& key);
    // Applies a word; false when its value is malformed (nothing changes).
    bool apply(const Word& w);
    // Whether the channel's next frame is to be dropped (consumes the fault).
    bool takeDrop(uint32_t channel);
    void clear();

private:
    std::mutex mu_;
    uint32_t count_[kChannels] = {};
    uint32_t share_[kChannels] = {};
    uint32_t acc_[kChannels] = {};
};

// The faults of the process's encoder links.
EncoderFaults& encoderFaults();

}  // namespace cores
