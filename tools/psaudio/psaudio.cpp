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
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pscontainer/PsFile.h"
#include "wav/mulaw_wav.h"

namespace {

constexpr uint8_t kG711ULaw = 0x90;  // stream type of the recorder's audio entries
constexpr uint32_t kAudioChannels = 16;

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: psaudio RECORDING CHANNEL OUT.wav\n"
               "Writes audio channel CHANNEL (0-15, the stream 0xC0 + CHANNEL) of a recording's data\n"
               "file as a WAV file: the recorded G.711 u-law bytes unchanged, at the stream's rate\n"
               "(8000 Hz), mono, its buffers one after the other. The data file is read through its\n"
               "index file (its path followed by \"i\") when there is one, else on its own. A board\n"
               "with 32 inputs records its channels 0-15 into export0.ps and 16-31 into export1.ps,\n"
               "whose audio channel c is board channel 16 + c.\n"
               "OUT.wav is replaced when it is a regular file; anything else of that name is left\n"
               "alone.\n");
}

// CHANNEL: 0 with the channel, else the message saying what is wrong with it.
std::string ParseChannel(const char* text, uint32_t* channel) {
  const char* digits = text[0] == '-' ? text + 1 : text;
  if (digits[0] == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits))
    return std::string("channel \"") + text + "\" is not a number (0-15)";
  if (text[0] == '-' || std::strlen(digits) > 9 || std::strtoul(digits, nullptr, 10) >= kAudioChannels)
    return std::string("channel ") + text + " is out of range (0-15)";
  *channel = static_cast<uint32_t>(std::strtoul(digits, nullptr, 10));
  return "";
}

// What a file that is not a regular file is, for the refusal to replace it.
const char* Kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

// Empty when path may be replaced (nothing there, or a regular file), else the refusal.
std::string Replaceable(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  return "will not replace " + path + ": it is " + Kind(st.st_mode) + ", not a regular file";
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
// Only a regular file is ever replaced.
class Output {
 public:
  explicit Output(const std::string& path) : path_(path), temp_(path + ".XXXXXX") {}
  ~Output() {
    if (file_ != nullptr) std::fclose(file_);
    if (!done_ && !opened_.empty()) ::unlink(opened_.c_str());
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Creates the temporary file (mkstemp: O_EXCL, in OUT's folder) and its header.
  bool Open(uint32_t rate) {
    const int fd = ::mkstemp(temp_.data());
    if (fd < 0) return false;
    opened_ = temp_;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
      ::close(fd);
      return false;
    }
    return mulawWavBegin(&wav_, file_, rate) == 0;
  }
  bool Write(const uint8_t* data, size_t size) { return mulawWavWrite(&wav_, data, size) == 0; }
  uint64_t Bytes() const { return wav_.bytes; }
  // Empty once the file is in place, else why not.
  std::string Finish() {
    const bool ok = mulawWavEnd(&wav_) == 0;
    int error = errno;
    const bool closed = std::fclose(file_) == 0;
    if (ok && !closed) error = errno;
    file_ = nullptr;
    if (!ok || !closed) return "cannot write " + path_ + ": " + std::strerror(error);
    // Something else may have taken the name meanwhile.
    const std::string refused = Replaceable(path_);
    if (!refused.empty()) return refused;
    if (std::rename(opened_.c_str(), path_.c_str()) != 0) return "cannot write " + path_ + ": " + std::strerror(errno);
    done_ = true;
    return "";
  }

 private:
  std::string path_;
  std::string temp_;
  std::string opened_;
  std::FILE* file_ = nullptr;
  MulawWav wav_{};
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> args;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (options && std::strcmp(a, "--") == 0) {
      options = false;
    } else if (options && (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0)) {
      Usage(stdout);
      return 0;
    } else if (options && a[0] == '-' && a[1] != '\0' && (a[1] < '0' || a[1] > '9')) {
      std::fprintf(stderr, "psaudio: unknown option %s\n", a);
      return 2;
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 3) {
    Usage(stderr);
    return 2;
  }
  uint32_t n = 0;
  const std::string badChannel = ParseChannel(args[1], &n);
  if (!badChannel.empty()) {
    std::fprintf(stderr, "psaudio: %s\n", badChannel.c_str());
    return 2;
  }
  const std::string recording = args[0];
  const std::string out = args[2];
  const uint16_t channel = static_cast<uint16_t>(kAudioChannels + n);  // the container's audio channels
  const std::string refused = Replaceable(out);
  if (!refused.empty()) return Fail(refused);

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
  // Without an index the packets are those the scan found whole; one that stops short of
  // the end would give a silently shorter file.
  if (!file.IsIndexMode() && file.ScanStop() < file.ScanFileSize())
    return Fail(recording + ": the data file is cut short or damaged at byte " + std::to_string(file.ScanStop()) +
                " of " + std::to_string(file.ScanFileSize()));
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
  const uint32_t rate = stream.sampleRate != 0 ? stream.sampleRate : 8000;
  Output wav(out);
  if (!wav.Open(rate)) return Fail("cannot write " + out + ": " + std::strerror(errno));
  std::vector<uint8_t> buffer(kPsMaxPacketSize);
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
    if (!wav.Write(buffer.data() + start, p.formattedSize - start)) {
      if (errno == EFBIG) return Fail(out + ": more audio than one WAV file holds");
      return Fail("cannot write " + out + ": " + std::strerror(errno));
    }
  }
  const uint64_t bytes = wav.Bytes();
  const std::string failed = wav.Finish();
  if (!failed.empty()) return Fail(failed);
  std::printf("%s: audio channel %u, %u buffers, %llu samples (%.3f s) of G.711 u-law at %u Hz\n", out.c_str(), n,
              count, static_cast<unsigned long long>(bytes), double(bytes) / rate, rate);
  return 0;
}
