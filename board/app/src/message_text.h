// Text forms of the protocol's messages, enumerations and records for the
// board's debug log, and the single-flag test of parameter records.
#pragma once

#include "kcap/Message.h"
#include "kcap/Payloads.h"

#include <cstdint>
#include <ostream>

namespace kcap {

// Flag sets print the name of every set bit (each followed by a space) in
// ascending order, or the zero name.
enum class FlagSet {
    VideoStandard,
    VideoOutFormat,
    Analytics,
    VideoCodec,
    AudioCodec,
    AudioBitRate,
    AudioSamplingRate,
    VideoResolution,
    RateControl,
    H264Profile,
};
struct Flags {
    FlagSet set;
    uint32_t value;
};
std::ostream& operator<<(std::ostream& os, Flags f);

// "text(value)".
struct Status {
    int32_t value;
};
std::ostream& operator<<(std::ostream& os, Status s);
// "%F %T:" + milliseconds, UTC.
struct TimeMs {
    uint64_t ms;
};
std::ostream& operator<<(std::ostream& os, TimeMs t);
// "[name]" of a log source.
struct LogSource {
    uint32_t value;
};
std::ostream& operator<<(std::ostream& os, LogSource s);
const char* encoderModeName(uint32_t mode);

namespace message {
std::ostream& operator<<(std::ostream& os, const MsgVersion_t& v);
std::ostream& operator<<(std::ostream& os, const MessageHeader_t& h);
std::ostream& operator<<(std::ostream& os, const MsgOsd_t& o);
std::ostream& operator<<(std::ostream& os, const MsgWindow_t& w);
}  // namespace message

// The whole message: header, then the payload its type selects.
void printMessage(std::ostream& os, const message::Message_t& m);

bool isSingleSupportedFlag(uint32_t value, uint32_t mask);

}  // namespace kcap
