// Fault words of the encoder.
#include "encoder_faults.h"

#include <cstdlib>

namespace cores {

// Turns fault words into per-channel drop state and decides frame by frame what to drop; one mutex
// guards the arrays that parsing, consuming and clearing share.
bool EncoderFaults::isKey(const std::string& key) { return key == "enc_drop" || key == "enc_drop_share"; }

bool EncoderFaults::apply(const Word& w)
{
    if (!isKey(w.key) || !w.hasValue)
        return false;
    const size_t colon = w.value.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == w.value.size())
        return false;
    char* end = nullptr;
    const unsigned long ch = std::strtoul(w.value.c_str(), &end, 0);
    // The number must end exactly at the colon, so "3x:5" is refused.
    if (end != w.value.c_str() + colon || ch >= kChannels)
        return false;
    const char* num = w.value.c_str() + colon + 1;
    const unsigned long n = std::strtoul(num, &end, 0);
    if (*end != '\0' || *num == '-')
        return false;
    std::lock_guard<std::mutex> g(mu_);
    if (w.key == "enc_drop") {
        // Replaces any count still pending; larger values are held at the 32-bit maximum instead
        // of wrapping.
        count_[ch] = static_cast<uint32_t>(n > 0xFFFFFFFFul ? 0xFFFFFFFFul : n);
    } else {
        if (n > 100)
            return false;
        share_[ch] = static_cast<uint32_t>(n);
        acc_[ch] = 0;
    }
    return true;
}

bool EncoderFaults::takeDrop(uint32_t channel)
{
    if (channel >= kChannels)
        return false;
    std::lock_guard<std::mutex> g(mu_);
    // A pending count goes first and leaves the share's accumulator untouched.
    if (count_[channel]) {
        --count_[channel];
        return true;
    }
    if (share_[channel]) {
        // With a share of 30 the sum runs 30, 60, 90, 120: the fourth frame drops and 20 carries
        // over.
        acc_[channel] += share_[channel];
        if (acc_[channel] >= 100) {
            acc_[channel] -= 100;
            return true;
        }
    }
    return false;
}

void EncoderFaults::clear()
{
    std::lock_guard<std::mutex> g(mu_);
    for (uint32_t i = 0; i < kChannels; ++i)
        count_[i] = share_[i] = acc_[i] = 0;
}

// The static is initialised once, even when threads race on the first call.
EncoderFaults& encoderFaults()
{
    static EncoderFaults* f = new EncoderFaults;  // never destroyed: core threads may outlive main
    return *f;
}

}  // namespace cores
