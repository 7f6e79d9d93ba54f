/*
 * Turns message records and their coded fields into readable text on an output stream.
 * printMessage writes the header, then uses the header's type to choose the payload record and
 * print its fields. Bit sets, status codes, times and log sources are wrapped in small types such
 * as Flags and TimeMs, so the wrapper picks the format, and bit sets are spelled out from constant
 * name tables. Counts and lengths taken from a message are cut to a limit before they steer a loop
 * or a text copy. Formatting a time takes the shared time zone mutex. A separate helper at the end
 * tests that a value is one supported flag.
 */
#include "message_text.h"

#include "clock.h"

#include "kcap/IpcStatus.h"

#include <ctime>
#include <ios>

namespace kcap {

namespace {

// The names end in a space, so several set bits can be written one after another with no separator
// logic.
struct BitName {
    uint32_t bit;
    const char* name;
};

// zero is the text for a value with no examined bit set. examined masks the value before anything
// is looked up, so bits outside it cannot affect the output.
struct FlagTable {
    const char* zero;
    const BitName* bits;
    size_t count;
    uint32_t examined;
};

const BitName kStandard[] = {{1, "PAL "}, {2, "NTSC "}, {4, "AUTO "}};
// The entry at 0x100 lies above the low byte, which is why tableOf gives this table a wider mask
// than the default.
const BitName kOutFormat[] = {{1, "Analog "},    {4, "1080p-60 "},  {8, "1080p-50 "}, {0x10, "1080i-60 "},
                              {0x20, "1080i-50 "}, {0x40, "720p-60 "}, {0x80, "720i-60 "}, {0x100, "EDID "}};
const BitName kAnalytics[] = {{1, "MotionDetect "}, {2, "TamperDetect "}};
const BitName kVideoCodec[] = {{1, "MJPEG "}, {2, "H264 "}, {4, "RAW "}};
const BitName kAudioCodec[] = {{1, "G711u "}, {2, "G711a "}, {4, "G726 "}, {8, "PCM "}};
const BitName kBitRate[] = {{1, "12Kbps "}, {2, "16Kbps "}, {4, "24Kbps "}, {8, "32Kbps "}, {0x10, "48Kbps "}, {0x20, "64Kbps "}};
const BitName kSampling[] = {{8, "8KHz "}, {0x10, "16KHz "}};
const BitName kResolution[] = {{2, "2CIF "}, {4, "4CIF "}, {8, "CIF "}, {0x10, "QCIF "}};
const BitName kRateControl[] = {{1, "VBR "}, {2, "CBR "}};
const BitName kProfile[] = {{1, "BP "}, {2, "MP "}, {4, "XP "}, {8, "HiP "}, {0x10, "Hi10P "}, {0x20, "Hi422P "}};

// N is deduced from the array, so the count follows by itself when an entry is added. The default
// mask keeps the low eight bits; a table with a higher bit has to pass its own mask.
template <size_t N>
constexpr FlagTable table(const char* zero, const BitName (&bits)[N], uint32_t examined = 0xFF)
{
    return FlagTable{zero, bits, N, examined};
}

// The result points into the constant arrays above, which live as long as the program, so
// returning it by value is cheap and leaves nothing dangling.
FlagTable tableOf(FlagSet s)
{
    switch (s) {
    case FlagSet::VideoStandard: return table("NONE ", kStandard);
    // With the default mask 0xFF a value of 0x100 would become 0 and print as NONE; with 0xFFFF it
    // prints as EDID.
    case FlagSet::VideoOutFormat: return table("NONE ", kOutFormat, 0xFFFF);
    case FlagSet::Analytics: return table("NONE ", kAnalytics);
    case FlagSet::VideoCodec: return table("NONE ", kVideoCodec);
    case FlagSet::AudioCodec: return table("NONE ", kAudioCodec);
    case FlagSet::AudioBitRate: return table("NONE ", kBitRate);
    case FlagSet::AudioSamplingRate: return table("NONE ", kSampling);
    case FlagSet::VideoResolution: return table("NONE ", kResolution);
    case FlagSet::RateControl: return table("NONE ", kRateControl);
    // Zero reads as DEFAULT for a profile, where the other sets print NONE.
    case FlagSet::H264Profile: return table("DEFAULT ", kProfile);
    }
    // Reached only by a value that matches no case. Leaving out a default label lets compilers
    // that check enum switches warn when a new set has no case.
    return table("NONE ", kStandard);
}

// The text of a fixed-size character field, up to its NUL.
std::string text(const char* s, size_t max)
{
    // The bound is tested before the character is read, so a field filled to its last byte is
    // handled too: four bytes ABCD with max 4 give ABCD, and no fifth byte is looked at.
    size_t n = 0;
    while (n < max && s[n])
        ++n;
    return std::string(s, n);
}

// P has to be the record that belongs to the message's type. Nothing here checks that;
// printMessage makes the pairing in its case labels.
template <typename P>
const P& payload(const message::Message_t& m)
{
    return *message::payloadAs<P>(m);
}

}  // namespace

// Writes the names in table order, not in order of the value's origin. AudioCodec with value 9 has
// bits 1 and 8 set and gives "G711u PCM ". An examined bit without a table entry adds no text, so
// a value made only of such bits prints nothing, not the zero text.
std::ostream& operator<<(std::ostream& os, Flags f)
{
    const FlagTable t = tableOf(f.set);
    const uint32_t v = f.value & t.examined;
    if (v == 0)
        return os << t.zero;
    for (size_t i = 0; i < t.count; ++i)
        if (v & t.bits[i].bit)
            os << t.bits[i].name;
    return os;
}

std::ostream& operator<<(std::ostream& os, Status s) { return os << statusName(s.value) << "(" << s.value << ")"; }

// Splits the count into whole seconds, shown as a UTC date and time, and the remaining
// milliseconds. For 61250 the seconds are 61 and the rest is 250, which gives 1970-01-01
// 00:01:01:250.
std::ostream& operator<<(std::ostream& os, TimeMs t)
{
    const time_t secs = static_cast<time_t>(t.ms / 1000);
    struct tm tm {};
    char buf[64];
    {
        // The C library's time functions may consult the process-wide time zone data, so the lock
        // keeps out a change made under the same mutex. The block ends before the stream is
        // written, so slow output does not hold the mutex.
        std::lock_guard<std::mutex> lock(timeZoneMutex());
        ::gmtime_r(&secs, &tm);
        std::strftime(buf, sizeof buf, "%F %T:", &tm);
    }
    return os << buf << t.ms % 1000;
}

// Known sources are put in brackets, and the fallback name is printed bare. The names are compared
// as strings because comparing the pointers would not compare the text.
std::ostream& operator<<(std::ostream& os, LogSource s)
{
    const char* n = message::cpuIdName(s.value);
    if (std::string(n) == "Unknown")
        return os << n;
    return os << "[" << n << "]";
}

// The limit 6 is the length of the list and has to change with it. mode is unsigned, so this one
// test covers all bad values: 5 gives the last name, 6 and above give Unknown. The trailing spaces
// match the flag names.
const char* encoderModeName(uint32_t mode)
{
    static const char* const names[] = {"DEFAULT ", "HIGH QUALITY ", "LOW LATENCY ", "HIGH SPEED ", "SVC ", "HIGH COMPRESSION "};
    return mode < 6 ? names[mode] : "Unknown ";
}

namespace message {

std::ostream& operator<<(std::ostream& os, const MsgVersion_t& v) { return os << v.a << "." << v.b << "." << v.c << "." << v.d; }

// The payload type is not among the lines printed here; printMessage shows it as the title that
// follows. Status and TimeMs are wrapped around plain numbers to select their text form.
std::ostream& operator<<(std::ostream& os, const MessageHeader_t& h)
{
    os << "Message Header" << "\n";
    os << "\tstatus: " << Status{h.status} << "\n";
    os << "\tcommand: " << commandName(h.command) << "\n";
    os << "\tchannel: " << h.channel << "\n";
    os << "\tsub channel: " << h.subChannel << "\n";
    os << "\tsize: " << h.size << "\n";
    os << "\tid: " << h.id << "\n";
    os << "\tcpu: " << h.cpu << "\n";
    os << "\ttime:" << TimeMs{h.time} << "\n";
    return os;
}

std::ostream& operator<<(std::ostream& os, const MsgOsd_t& o)
{
    os << "OSD" << "\n" << "\tnumber osd: " << o.numberOsd << "\n";
    // The count above is printed as received, but the loop stops at four items. A count of 9 is
    // therefore shown as 9 and followed by four entries.
    for (uint32_t i = 0; i < o.numberOsd && i < 4; ++i) {
        const MsgOsdItem_t& it = o.items[i];
        os << "\tx:   " << it.x << "\n";
        os << "\ty:   " << it.y << "\n";
        os << "\text: " << text(it.text, sizeof it.text) << "\n";
        os << "\tfont size:   " << it.fontSize << "\n";
        os << "\tcolor:   " << it.color << "\n";
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const MsgWindow_t& w)
{
    os << "Window" << "\n";
    os << "\tchannel: " << w.channel << "\n";
    os << "\tx: " << w.x << "\n";
    os << "\ty: " << w.y << "\n";
    os << "\twidth: " << w.width << "\n";
    os << "\theight: " << w.height << "\n";
    return os << w.osd << "\n";
}

}  // namespace message

// Each case ends with its own return, so nothing runs after the switch. A new payload type needs a
// case here that reads the matching record; until then it prints as unknown.
void printMessage(std::ostream& os, const message::Message_t& m)
{
    using namespace message;
    os << m.header;
    const uint32_t type = m.header.type;
    const char* title = payloadTypeName(type);
    switch (type) {
    // These types print their title alone, and their payload is not read.
    case PT_NULL:
    case PT_ANALYTICS_CAPS:
    case PT_AUDIO_ENCODER_CAPS:
    case PT_VIDEO_OUT_CAPS:
    case PT_VIDEO_DECODER_CAPS:
    case PT_AUDIO_DECODER_CAPS:
    case PT_WATCHDOG:
    case PT_VIDEO_OUT_PARAMS:
        os << title << "\n";
        return;
    case PT_DATE_TIME: {
        const auto& p = payload<MsgDateTime_t>(m);
        // The zone is a fixed-size field, so it goes through text(), which stops at the NUL or at
        // the field's end.
        os << title << "\n" << "time: " << TimeMs{p.time} << "\n" << "tz: " << text(p.tz, sizeof p.tz) << "\n";
        return;
    }
    case PT_BOARD_PARAMS: {
        const auto& p = payload<MsgBoardParams_t>(m);
        os << title << "\n";
        os << "\taudio samplerate: " << Flags{FlagSet::AudioSamplingRate, p.audioSamplerate} << "\n";
        os << "\tvideo standard: " << Flags{FlagSet::VideoStandard, p.videoStandard} << "\n";
        os << "\tvideo standard used: " << Flags{FlagSet::VideoStandard, p.videoStandardUsed} << "\n";
        os << "\ttemperature limit: " << p.temperatureLimit << "\n";
        return;
    }
    case PT_BOARD_CAPS: {
        const auto& p = payload<MsgBoardCaps_t>(m);
        os << title << "\n";
        os << "\tassembly: " << text(p.assembly, sizeof p.assembly) << "\n";
        os << "\tfirmware: " << p.firmware << "\n";
        os << "\tbios: " << p.bios << "\n";
        os << "\taudio decoder count: " << p.audioDecoderCount << "\n";
        os << "\taudio encoder count: " << p.audioEncoderCount << "\n";
        os << "\taudio in count: " << p.audioInCount << "\n";
        os << "\taudio out count: " << p.audioOutCount << "\n";
        os << "\tboard name: " << text(p.boardName, sizeof p.boardName) << "\n";
        os << "\tin osd per chan: " << p.inOsdPerChan << "\n";
        os << "\tout osd per chan: " << p.outOsdPerChan << "\n";
        os << "\tfan count: " << p.fanCount << "\n";
        os << "\tbutton count: " << p.buttonCount << "\n";
        os << "\ttemp sensor count: " << p.tempSensorCount << "\n";
        os << "\tvoltage monitor count: " << p.voltageMonitorCount << "\n";
        os << "\trevision: " << text(p.revision, sizeof p.revision) << "\n";
        os << "\tserial number: " << text(p.serialNumber, sizeof p.serialNumber) << "\n";
        os << "\tsupported analytics: " << Flags{FlagSet::Analytics, p.supportedAnalytics} << "\n";
        os << "\tsupported input standards: " << Flags{FlagSet::VideoStandard, p.supportedInputStandards} << "\n";
        os << "\tsupported output formats: " << Flags{FlagSet::VideoOutFormat, p.supportedOutputFormats} << "\n";
        os << "\tvideo decoder count: " << p.videoDecoderCount << "\n";
        os << "\tvideo encoder count: " << p.videoEncoderCount << "\n";
        os << "\tsub channel count: " << p.subChannelCount << "\n";
        os << "\tvideo in count: " << p.videoInCount << "\n";
        os << "\tvideo out count: " << p.videoOutCount << "\n";
        return;
    }
    case PT_VIDEO_ENCODER_CAPS: {
        const auto& p = payload<MsgVideoEncoderCaps_t>(m);
        os << title << "\n";
        os << "\tframerate: " << p.framerate << "\n";
        os << "\tcodecs: " << Flags{FlagSet::VideoCodec, p.codecs} << "\n";
        os << "\tresolutions: " << Flags{FlagSet::VideoResolution, p.resolutions} << "\n";
        os << "\tprofiles: " << Flags{FlagSet::H264Profile, p.profiles} << "\n";
        return;
    }
    case PT_VIDEO_IN_PARAMS: {
        const auto& p = payload<MsgVideoInParams_t>(m);
        os << title << "\n";
        os << "\tbrightness: " << p.brightness << "\n";
        os << "\tcontrast: " << p.contrast << "\n";
        os << "\thue: " << p.hue << "\n";
        os << "\tsaturation: " << p.saturation << "\n";
        os << "\tsharpness: " << p.sharpness << "\n";
        os << "\tgain: " << p.gain << "\n";
        // Reduces any nonzero setting to 1.
        os << "\tagc: " << (p.agc ? 1 : 0) << "\n";
        return;
    }
    case PT_ANALYTICS_PARAMS: {
        const auto& p = payload<MsgAnalyticsParams_t>(m);
        os << title << "\n";
        os << "\ttamper sensitivity: " << p.tamperSensitivity << "\n";
        os << "\tmotion_mask\n";
        os << "---------------------------------\n\n";
        // The mask is stored column by column but printed row by row, so the text looks like the
        // picture. The cell in row 2, column 3 is element 3 * kMotionGridRows + 2. The cast makes
        // each cell print as a number and not as a character.
        for (uint32_t r = 0; r < kMotionGridRows; ++r) {
            for (uint32_t c = 0; c < kMotionGridColumns; ++c)
                os << static_cast<unsigned>(p.motionMask[c * kMotionGridRows + r]) << " ";
            os << "\n";
        }
        os << "---------------------------------\n";
        return;
    }
    case PT_AUDIO_IN_PARAMS:
        os << title << "\n" << "\tvolume" << payload<MsgAudioInParams_t>(m).volume << "\n";
        return;
    case PT_VIDEO_ENCODER_PARAMS: {
        const auto& p = payload<MsgVideoEncoderParams_t>(m);
        os << title << "\n";
        os << "\tcodec: " << Flags{FlagSet::VideoCodec, p.codec} << "\n";
        os << "\tbitrate: " << p.bitrate << "\n";
        os << "\tframe rate: " << p.frameRate << "\n";
        os << "\tgop size: " << p.gopSize << "\n";
        os << "\tquality: " << p.quality << "\n";
        os << "\trate control: " << Flags{FlagSet::RateControl, p.rateControl} << "\n";
        os << "\tresolution: " << Flags{FlagSet::VideoResolution, p.resolution} << "\n";
        os << "\th.264 profile: " << Flags{FlagSet::H264Profile, p.h264Profile} << "\n";
        os << "\tmode: " << encoderModeName(p.mode) << "\n";
        return;
    }
    case PT_AUDIO_ENCODER_PARAMS: {
        const auto& p = payload<MsgAudioEncoderParams_t>(m);
        os << title << "\n";
        os << "\tcodec: " << Flags{FlagSet::AudioCodec, p.codec} << "\n";
        os << "\tbuffer size: " << p.bufferSize << "\n";
        os << "\tbitrate: " << Flags{FlagSet::AudioBitRate, p.bitrate} << "\n";
        return;
    }
    case PT_AUDIO_OUT_PARAMS:
        os << title << "\n" << "\tvolume" << payload<MsgAudioOutParams_t>(m).volume << "\n";
        return;
    case PT_VIDEO_OUT_LAYOUT: {
        const auto& p = payload<MsgVideoOutLayout_t>(m);
        os << title << "\n";
        os << "\tglobal osd:" << p.globalOsd << "\n";
        os << "\tnum windows: " << p.numWindows << "\n";
        // Stops at kMaxLayoutWindows even when the printed number of windows is larger, so the
        // count shown can exceed the windows listed.
        for (uint32_t i = 0; i < p.numWindows && i < kMaxLayoutWindows; ++i)
            os << "\n" << p.windows[i];
        os << "\n";
        return;
    }
    case PT_VIDEO_DECODER_PARAMS: {
        const auto& p = payload<MsgVideoDecoderParams_t>(m);
        os << title << "\n";
        os << "\tmax width: " << p.maxWidth << "\n";
        os << "\tmax height: " << p.maxHeight << "\n";
        os << "\tcodec: " << Flags{FlagSet::VideoCodec, p.codec} << "\n";
        return;
    }
    case PT_AUDIO_DECODER_PARAMS:
        os << title << "\n" << "\tcodec: " << Flags{FlagSet::AudioCodec, payload<MsgAudioDecoderParams_t>(m).codec} << "\n";
        return;
    case PT_SYSTEM_STATUS: {
        const auto& p = payload<MsgSystemStatus_t>(m);
        os << title << "\n";
        os << "\tload: " << p.load << "%" << "\n";
        os << "\tfan rpm: " << p.fanRpm << "\n";
        os << "\ttemp: " << p.temp << "\n";
        // Dividing by a floating-point million keeps the fraction: 3300000 prints as 3.3, where
        // integer division would give 3.
        os << "\tvoltage measured: " << p.voltageMeasured / 1000000.0 << "\n";
        os << "\tvoltage nominal: " << p.voltageNominal / 1000000.0 << "\n";
        os << "\ttime: " << TimeMs{p.time} << "\n";
        os << "\tmem free: " << p.memFree << "\n";
        os << "\tmem total: " << p.memTotal << "\n";
        os << "\twatchdog remaining: " << p.watchdogRemaining << " msec\n";
        os << "\treset time: " << TimeMs{p.resetTime} << "\n";
        os << "\treset error: " << Status{p.resetError} << "\n";
        os << "\tbutton: " << p.button << "\n";
        os << "\tribbon: " << p.ribbon << "\n";
        os << "\tvideo present: " << p.videoPresent << "\n";
        // std::hex stays set on a stream until it is changed. Without saving and restoring the
        // flags, later numbers written by the caller would come out in hexadecimal.
        const std::ios_base::fmtflags saved = os.flags();
        for (int i = 0; i < 4; ++i)
            os << "\treserved[" << std::dec << i << "]: 0x" << std::hex << p.reserved[i] << "\n";
        os.flags(saved);
        return;
    }
    case PT_TW2868_REGISTER: {
        const auto& p = payload<MsgTw2868Register_t>(m);
        os << title << "\n\tpage: " << p.page << "\n\treg: " << p.reg << "\n\tval: " << p.val << "\n";
        return;
    }
    case PT_ENABLE_CHANNEL:
        os << title << "\n" << "\tenable: " << (payload<MsgEnableChannel_t>(m).enable ? "enable" : "disable") << "\n";
        return;
    case PT_LOG_MESSAGE: {
        const auto& p = payload<MsgLogMessage_t>(m);
        // The text never runs past the record's own size or the buffer.
        uint32_t n = p.length < kMaxLogText ? p.length : kMaxLogText;
        // header.size includes the header, so the text's share is what remains after the header
        // and the fixed record. The comparison comes first because the subtraction is unsigned and
        // would wrap to a huge number for a short message. If 10 bytes remain and length says 50,
        // room is 10 and 10 characters are printed.
        const uint32_t room = m.header.size > kHeaderSize + sizeof p ? m.header.size - kHeaderSize - static_cast<uint32_t>(sizeof p) : 0;
        if (n > room)
            n = room;
        // The text starts directly behind the fixed record. It is built from a pointer and a
        // count, so it needs no terminating NUL.
        os << title << "\n" << LogSource{p.source}
           << std::string(reinterpret_cast<const char*>(m.payload) + sizeof p, n);
        return;
    }
    case PT_EEPROM: {
        const auto& p = payload<MsgEeprom_t>(m);
        os << title << "\n";
        os << "\toffset: " << p.offset << "\n";
        os << "\tsize: " << p.size << "\n";
        os << "\tdata:";
        // The size is printed as received, but at most 256 bytes are dumped.
        const uint32_t n = p.size < 256 ? p.size : 256;
        for (uint32_t i = 0; i < n; ++i) {
            // True for i = 0 as well, so the first row starts on its own line under the label.
            // With 20 bytes there are two rows, of 16 and 4. The cast below makes bytes print as
            // numbers and not as characters.
            if (i % 16 == 0)
                os << "\n\t";
            os << static_cast<unsigned>(p.data[i]) << " ";
        }
        return;
    }
    case PT_EVENT: {
        const auto& p = payload<MsgEvent_t>(m);
        os << title << "\n";
        os << "\ttype: " << eventTypeName(p.type) << "\n";
        os << "\tvalue: " << p.value << "\n";
        os << "\tstate: " << eventStateName(p.state) << "\n";
        os << "\ttime: " << TimeMs{p.time} << "\n";
        return;
    }
    case PT_SYSTEM_COMMAND: {
        const auto& p = payload<MsgSystemCommand_t>(m);
        // A length of 5000 is cut to 4096. The count decides where the command ends, so a NUL
        // inside it does not cut the text short.
        const uint32_t n = p.length < 4096 ? p.length : 4096;
        os << title << "\n" << "\tcmd: " << std::string(p.text, n) << "\n";
        return;
    }
    case PT_SYSTEM_DEBUG: {
        const auto& p = payload<MsgSystemDebug_t>(m);
        os << title << "\n";
        for (int i = 0; i < 3; ++i) {
            os << "\tshared heap[" << i << "]\n";
            // Integer division rounds down to whole megabytes: 1572864 bytes print as 1 MB, and
            // anything below 1048576 prints as 0 MB.
            os << "\t\tsize:" << p.heap[i].size / (1u << 20) << " MB\n";
            os << "\t\tfree:" << p.heap[i].free / (1u << 20) << " MB\n";
            os << "\t\tlargest:" << p.heap[i].largest / (1u << 20) << " MB\n";
        }
        return;
    }
    case PT_BOOTLOAD_UPDATE: {
        const auto& p = payload<MsgBootloadUpdate_t>(m);
        os << title << "\n";
        os << "\tforce: " << p.force << "\n";
        os << "\tbootload: " << p.bootload << "\n";
        os << "\tupdate: " << p.update << "\n";
        os << "\tvalid: " << p.valid << "\n";
        return;
    }
    default:
        os << "Unknown message" << "\n";
        return;
    }
}

// value & (value - 1) clears the lowest set bit, so it is zero only when at most one bit was set;
// the first test rules out zero itself. With mask 6, value 4 passes (4 & 3 is 0), 6 fails because
// 6 & 5 leaves 4, and 8 fails because the mask lacks it.
bool isSingleSupportedFlag(uint32_t value, uint32_t mask) { return value != 0 && (value & (value - 1)) == 0 && (value & mask) != 0; }

}  // namespace kcap
