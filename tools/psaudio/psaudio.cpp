// psaudio: writes one audio channel of a recording's data file as a WAV file. The
// recorder's audio streams (PES ids 0xC0-0xCF) hold G.711 u-law at 8000 Hz, mono, each
// packet's payload one audio buffer as the board delivered it; the WAV file holds those
// bytes unchanged (WAVE_FORMAT_MULAW), buffer after buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pscontainer/PsFile.h"

namespace {

constexpr uint8_t kG711ULaw = 0x90;  // stream type of the recorder's audio entries
constexpr uint32_t kAudioChannels = 16;
constexpr uint32_t kWavHeaderSize = 58;  // RIFF, fmt (18 bytes), fact, data headers

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: psaudio RECORDING CHANNEL OUT.wav\n"
               "Writes audio channel CHANNEL (0-15, the stream 0xC0 + CHANNEL) of a recording's data\n"
               "file as a WAV file: the recorded G.711 u-law bytes unchanged, at the stream's rate\n"
               "(8000 Hz), mono, its buffers one after the other. The data file is read through its\n"
               "index file (its path followed by \"i\") when there is one, else on its own. A board\n"
               "with 32 inputs records its channels 16-31 into a second file (clip1.ps), as its\n"
               "audio channels 0-15.\n");
}

bool ParseChannel(const char* text, uint32_t* channel) {
  if (text[0] < '0' || text[0] > '9' || std::strlen(text) > 2) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (*end != '\0' || v >= kAudioChannels) return false;
  *channel = static_cast<uint32_t>(v);
  return true;
}

void Put16(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* at, uint32_t v) {
  Put16(at, v);
  Put16(at + 2, v >> 16);
}

void WavHeader(uint8_t* h, uint32_t rate, uint32_t bytes) {
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, kWavHeaderSize - 8 + bytes + (bytes & 1));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 18);
  Put16(h + 20, 7);  // WAVE_FORMAT_MULAW
  Put16(h + 22, 1);  // mono
  Put32(h + 24, rate);
  Put32(h + 28, rate);  // bytes per second
  Put16(h + 32, 1);     // block align
  Put16(h + 34, 8);     // bits per sample
  Put16(h + 36, 0);     // no extra format bytes
  std::memcpy(h + 38, "fact", 4);
  Put32(h + 42, 4);
  Put32(h + 46, bytes);  // samples
  std::memcpy(h + 50, "data", 4);
  Put32(h + 54, bytes);
}

bool SameFile(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why a packet the index names could not be read.
std::string ReadFailure(int status) {
  switch (status) {
    case kPsShortRead:
      return "the data file ends inside it";
    case kPsSeekFailed:
      return "the data file cannot be positioned there";
    case kPsBadArgument:
      return "the bytes there are not the packet the index names";
    default:
      return "status " + std::to_string(status);
  }
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "psaudio: %s\n", message.c_str());
  return 1;
}

// The WAV file is written beside its final path and renamed into place once whole:
// a failure leaves no part of it behind, and an earlier file of that name as it was.
class Output {
 public:
  explicit Output(const std::string& path) : path_(path), temp_(path + ".XXXXXX") {}
  ~Output() {
    if (file_ != nullptr) std::fclose(file_);
    if (!done_ && !opened_.empty()) ::unlink(opened_.c_str());
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool Open() {
    const int fd = ::mkstemp(temp_.data());
    if (fd < 0) return false;
    opened_ = temp_;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) ::close(fd);
    return file_ != nullptr;
  }
  bool Write(const uint8_t* data, size_t size) { return std::fwrite(data, 1, size, file_) == size; }
  bool Finish(uint32_t rate, uint32_t bytes) {
    uint8_t header[kWavHeaderSize];
    WavHeader(header, rate, bytes);
    const uint8_t pad = 0;
    const bool ok = ((bytes & 1) == 0 || Write(&pad, 1)) && std::fseek(file_, 0, SEEK_SET) == 0 &&
                    Write(header, sizeof header) && std::fflush(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok || !closed || std::rename(opened_.c_str(), path_.c_str()) != 0) return false;
    done_ = true;
    return true;
  }

 private:
  std::string path_;
  std::string temp_;
  std::string opened_;
  std::FILE* file_ = nullptr;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    Usage(stdout);
    return 0;
  }
  uint32_t n = 0;
  if (argc != 4 || !ParseChannel(argv[2], &n)) {
    Usage(stderr);
    return 2;
  }
  const std::string recording = argv[1];
  const std::string out = argv[3];
  const uint16_t channel = static_cast<uint16_t>(kAudioChannels + n);  // the container's audio channels

  PsFile file;
  errno = 0;
  const int opened = file.OpenRead(recording.c_str());
  if (opened == kPsOpenFailed) return Fail("cannot open " + recording + ": " + std::strerror(errno));
  if (opened != kPsOk) return Fail(recording + " is not a recording's data file, or it is damaged");
  struct stat data {};
  if (::stat(recording.c_str(), &data) == 0 && SameFile(data, out))
    return Fail("will not write over the recording " + recording);
  struct stat index {};
  if (::stat((recording + "i").c_str(), &index) == 0 && SameFile(index, out))
    return Fail("will not write over the recording's index file " + recording + "i");

  PsStreamInfo stream{};
  if (file.GetStreamInfo(channel, &stream) != kPsOk)
    return Fail(recording + " is not a recording's data file: it has no stream map");
  if (stream.streamType != kG711ULaw) {
    char type[8];
    std::snprintf(type, sizeof type, "0x%02X", stream.streamType);
    return Fail(recording + ": audio channel " + std::to_string(n) + " is of stream type " + type +
                ", not G.711 u-law (0x90)");
  }

  const uint32_t count = file.GetPacketCount(channel);
  if (count == 0) {
    std::string held;
    for (uint32_t c = 0; c < kAudioChannels; ++c)
      if (file.GetPacketCount(static_cast<uint16_t>(kAudioChannels + c)) > 0)
        held += (held.empty() ? "" : ", ") + std::to_string(c);
    return Fail(recording + " holds no audio of channel " + std::to_string(n) +
                (held.empty() ? "; it holds no audio at all" : "; it holds audio channels " + held));
  }
  Output wav(out);
  if (!wav.Open()) return Fail("cannot write " + out + ": " + std::strerror(errno));
  const uint8_t header[kWavHeaderSize] = {};
  if (!wav.Write(header, sizeof header)) return Fail("cannot write " + out + ": " + std::strerror(errno));
  std::vector<uint8_t> buffer(kPsMaxPacketSize);
  uint64_t bytes = 0;
  for (uint32_t k = 0; k < count; ++k) {
    PsPacketInfo p{};
    p.channel = channel;
    p.packetNumber = k;
    p.packetBuffer = buffer.data();
    p.formattedSize = static_cast<uint32_t>(buffer.size());
    const int read = file.ReadPacket(&p);
    const std::string which = "buffer " + std::to_string(k) + " of " + std::to_string(count) + " of audio channel " +
                              std::to_string(n) + " in " + recording;
    if (read != kPsOk) return Fail("cannot read " + which + ": " + ReadFailure(read));
    // The payload follows the 32-byte header and the packed extra bytes; the size read
    // back leaves the packet's stuffing out.
    const uint32_t extension = buffer[20] & 0x7F;
    const uint32_t start = 32 + (extension >= 11 ? extension - 11 : 0);
    if (extension < 11 || start > p.formattedSize) return Fail(which + " has a damaged header");
    const uint32_t size = p.formattedSize - start;
    bytes += size;
    if (bytes > UINT32_MAX - kWavHeaderSize) return Fail(out + ": more audio than one WAV file holds");
    if (!wav.Write(buffer.data() + start, size)) return Fail("cannot write " + out + ": " + std::strerror(errno));
  }
  const uint32_t rate = stream.sampleRate != 0 ? stream.sampleRate : 8000;
  if (!wav.Finish(rate, static_cast<uint32_t>(bytes)))
    return Fail("cannot write " + out + ": " + std::strerror(errno));
  std::printf("%s: audio channel %u, %u buffers, %llu samples (%.3f s) of G.711 u-law at %u Hz\n", out.c_str(), n,
              count, static_cast<unsigned long long>(bytes), double(bytes) / rate, rate);
  return 0;
}
