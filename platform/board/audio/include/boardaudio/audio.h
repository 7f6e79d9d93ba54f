// The board's sound: an ALSA PCM plugin of ours behind the board root's ALSA
// configuration ("etc/asound.conf", selected through ALSA_CONFIG_PATH), with
// its settings in "etc/audio.conf".
//
// "plughw:<card>,0" is the capture source: up to kSlots interleaved S16_LE
// channels at the opened rate, channel s carrying slot s of the table; a
// blocking read returns when its frames are due in real time; a reader that
// falls a whole buffer behind gets an overrun; a drain stops it at once.
// "plughw:<card>,1" is the playback sink: every frame it is given is
// appended to "var/run/audio/out<card>.wav" (the opened rate and channels,
// 16-bit PCM; the header is kept valid after every write), consumed in real
// time; a sink left without data waits for more (no underrun of its own); a
// drain waits until it consumed everything.
// Both accept interleaved and non-interleaved access, S16_LE, 1..16
// channels and 4..192 kHz, so "plughw" converts nothing.
//
// "etc/audio.conf", one setting a line, '#' starts a comment:
//     slot <s> tone <hz> [<dBFS>]   slot s (0..15) is a sine (default
//                                   250 + 187.5 * s Hz at -6 dBFS)
//     slot <s> wav <file>           slot s plays the first channel of a 16-bit
//                                   PCM WAV file, sample by sample at the
//                                   opened rate, from its start, in a loop;
//                                   <file> is a board path ("/opt/a.wav" is
//                                   <root>/opt/a.wav), a relative one is below
//                                   the board root
// Fault switches; each acts once and its line is then taken out of the file:
//     stall <ms>                    capture: the source delivers nothing for
//                                   <ms> ms, then goes on where it stopped
//     overrun                       capture: the next read reports an overrun
//     refuse_open capture|playback  the next open of that device fails (-EBUSY)
//     underrun                      playback: the next write reports an underrun
//     eagain                        playback: the next write returns -EAGAIN
// The slot table is read when a capture stream is prepared, the switches
// whenever the file changes. A bad line, or a WAV file that cannot be played
// (missing, a folder, a FIFO or device, unreadable, larger than kMaxWavBytes,
// not 16-bit PCM WAV, no samples), is reported on standard error
// ("audio.conf:<line>: <what>", for a file "audio.conf:<line>: slot <s>:
// <file> is a folder, not a WAV file; playing the default tone") and leaves
// its slot at the default; the other lines apply. An audio.conf that is not a
// readable regular file of at most kMaxConfBytes is reported and gives the
// defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace boardaudio {

constexpr unsigned kSlots = 16;
constexpr size_t kMaxWavBytes = size_t{64} << 20;
constexpr size_t kMaxConfBytes = size_t{1} << 20;
constexpr double kDefaultDbfs = -6.0;
inline double defaultToneHz(unsigned slot) { return 250.0 + 187.5 * slot; }

const char kAsoundConf[] = "/etc/asound.conf";
const char kAudioConf[] = "/etc/audio.conf";
const char kPluginFile[] = "/usr/lib/alsa-lib/libasound_module_pcm_kcap.so";
constexpr unsigned kCaptureDevice = 0;
constexpr unsigned kPlaybackDevice = 1;

// Where the sink of card `card` in board root `root` writes.
std::string sinkPath(const std::string& root, unsigned card);

// One capture slot.
struct Slot {
    bool wav = false;
    double hz = 0;
    double dbfs = kDefaultDbfs;
    std::string file;  // wav: the file's path on the host
    std::string name;  // wav: the file as audio.conf names it
    unsigned line = 0; // the audio.conf line that set the slot; 0: the default
};

enum class Fault { Stall, Overrun, RefuseCapture, RefusePlayback, Underrun, Again };

struct Switch {
    Fault fault;
    unsigned ms = 0;  // Stall
};

struct AudioSettings {
    Slot slots[kSlots];
    std::vector<Switch> switches;  // in line order
    std::vector<std::string> errors;
    AudioSettings();
};

// Parses the text of an audio.conf of the board root `root`.
AudioSettings parseAudioSettings(const std::string& text, const std::string& root);
// Reads and parses the audio.conf of the board root `root`; a missing file
// gives the defaults, and so does one that cannot be read, with an error
// that says why.
AudioSettings loadAudioSettings(const std::string& root);

// The samples a WAV slot `s` plays: the first channel of its file. False when
// the file cannot be played, with the line that reports it ("audio.conf:<line>:
// slot <s>: <name> <why>; playing the default tone").
bool loadWavSlot(const Slot& slot, unsigned s, std::vector<int16_t>& samples, std::string* report);

// Reads a whole regular file of at most maxBytes; a FIFO or device is refused
// without being opened for reading, so nothing waits on it. On failure returns
// false with why, a phrase that follows the file's name: "does not exist",
// "is a folder, not <what>", "is a FIFO, not <what>", "is too large (<n>
// bytes; at most <maxBytes>)", "cannot be read (<reason>)".
bool readRegularFile(const std::string& file, size_t maxBytes, const char* what, std::string& out, std::string* why);

// Takes the first line that holds switch `fault` out of the file (written
// whole to a new file that replaces it). Returns 0, -ENOENT when no line
// holds it, or -errno.
int consumeSwitch(const std::string& file, Fault fault);

// The text of the board root's ALSA configuration: "plughw" over the plugin
// at root + kPluginFile.
std::string asoundConfText(const std::string& root);
// The default audio.conf: the slot table written out, the switches described.
std::string defaultAudioConfText();

// Puts the sound into a board root: the plugin (copied from pluginFile, when
// that exists, as a new file so that a running program keeps its copy),
// etc/asound.conf (always rewritten: it names the root) and etc/audio.conf
// (only when absent). Returns 0 or -errno.
int layoutAudio(const std::string& root, const std::string& pluginFile);

// 16-bit PCM WAV files.
struct Wav {
    unsigned rate = 0;
    unsigned channels = 0;
    std::vector<int16_t> samples;  // interleaved
};
// Reads a 16-bit PCM WAV file of at most kMaxWavBytes; on failure returns
// false with the reason, a phrase that follows the file's name ("is a folder,
// not a WAV file", "is not a WAV file", "is not 16-bit PCM", ...).
bool readWav(const std::string& file, Wav& out, std::string* error);
// The 44-byte header of a 16-bit PCM WAV file holding dataBytes of samples.
std::vector<uint8_t> wavHeader(unsigned rate, unsigned channels, uint32_t dataBytes);
// Writes a whole file. Returns 0 or -errno.
int writeWav(const std::string& file, const Wav& wav);

// A WAV file that grows: the header is rewritten after every append, so a
// reader always finds a valid file.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    // Creates (or empties) the file, making its folder. Returns 0 or -errno.
    int open(const std::string& file, unsigned rate, unsigned channels);
    // Appends frames of interleaved samples. Returns 0 or -errno.
    int append(const int16_t* samples, size_t frames);
    void close();
    bool isOpen() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    unsigned channels_ = 0;
    uint64_t dataBytes_ = 0;
};

}  // namespace boardaudio
