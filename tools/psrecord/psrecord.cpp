// psrecord: the recording the control centre's Record -> Record Video makes, without a
// display. It sets the main stream of every channel of one board (or of the channels
// named) to the recording's codec and starts it with the board's audio (G.711 u-law,
// 1024 samples a buffer, as the control centre asks for it), hands the frames to the
// control centre's recorder (kCAPVideoRecorder) exactly as the main window does, and
// after the given time closes the recording and stops the streams: a program-stream
// data file with its index file beside it, two of each for a board with 32 inputs.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kcap_sdk.h"
#include "recorder/kCAPVideoRecorder.h"

namespace {

// Sizes the per-channel arrays in Recording and bounds every index into them: ParseChannels,
// OnNotify and main each check against it.
constexpr uint32_t kMaxChannels = 32;
constexpr uint32_t kAudioSamplesPerBuffer = 1024;
constexpr int kInitWaitMs = 40000;
// How long the wait in main sleeps between looks, so a signal or a failed write ends the recording
// up to about 100 ms late.
constexpr long kPollMs = 100;

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: psrecord [-s SECONDS] [-b BOARD] [-c CHANNELS] [-f FORMAT] [-r RESOLUTION] [-p FPS]\n"
               "                [-q QUALITY] [FILE]\n"
               "\n"
               "Makes the recording the control centre's Record -> Record Video makes, without a display:\n"
               "the main stream of every channel of a board and the board's audio (G.711 u-law, 8000 Hz,\n"
               "mono) into a program-stream data file, FILE, with its index file beside it (FILE followed\n"
               "by \"i\"). A board with 32 inputs records channels 0-15 into FILE0.ps and 16-31 into\n"
               "FILE1.ps (export0.ps and export1.ps). psaudio writes an audio channel of it as a WAV file.\n"
               "\n"
               "  FILE           the data file (default export.ps; .ps is added to a name without one);\n"
               "                 regular files of its names are replaced, anything else is left alone\n"
               "  -s SECONDS     how long to record, 1 to 86400 (default 60); Ctrl-C ends it earlier\n"
               "  -b BOARD       the board to record (default 0)\n"
               "  -c CHANNELS    only these channels and their audio, e.g. 0,7 or 0-3,17 (default: all)\n"
               "  -f FORMAT      H264 (default) or MJPEG\n"
               "  -r RESOLUTION  CIF, 2CIF (default) or 4CIF\n"
               "  -p FPS         frames a second, 1 to 30 (default 15; a key frame every second)\n"
               "  -q QUALITY     1 to 10 (default 8)\n"
               "\n"
               "The exit status is 0 when the recording was written whole, 1 when it could not be made\n"
               "or written, 2 for a bad command line.\n");
}

// Returns the exit status for a bad command line, so main can report and leave in one return
// statement; Fail does the same with 1.
int Usage(const std::string& message) {
  std::fprintf(stderr, "psrecord: %s (psrecord -h for the options)\n", message.c_str());
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "psrecord: %s\n", message.c_str());
  return 1;
}

// A whole decimal number from lo to hi.
bool ParseNumber(const char* text, long lo, long hi, long* value) {
  // The digit test refuses the signs and leading blanks strtol would take. Nine characters at most
  // keep the value within a 32-bit long, so no overflow check is needed; *value is left alone on
  // failure.
  if (text[0] < '0' || text[0] > '9' || std::strlen(text) > 9) return false;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v < lo || v > hi) return false;
  *value = v;
  return true;
}

// "0,7" or "0-3,17": sets wanted[c] for each channel named; false when the list is not valid.
bool ParseChannels(const char* text, bool wanted[kMaxChannels]) {
  // For "0-3,17" the first pass reads 0 and 3 and marks 0 to 3, steps over the comma, and the
  // second pass marks 17. Channels marked before an error stay marked, which does not matter to
  // main since it exits then.
  const char* p = text;
  if (*p == '\0') return false;
  while (*p != '\0') {
    char* end = nullptr;
    if (*p < '0' || *p > '9') return false;
    unsigned long first = std::strtoul(p, &end, 10);
    unsigned long last = first;
    if (*end == '-') {
      if (end[1] < '0' || end[1] > '9') return false;
      last = std::strtoul(end + 1, &end, 10);
    }
    // A number too large for strtoul comes back as ULONG_MAX, so it fails here too, and the loop
    // below stays inside the array.
    if (first > last || last >= kMaxChannels) return false;
    for (; first <= last; ++first) wanted[first] = true;
    // A comma counts only with something after it: "0," is refused here, and "0,,1" at the digit
    // test of the next pass.
    if (*end == ',' && end[1] != '\0')
      ++end;
    else if (*end != '\0')
      return false;
    p = end;
  }
  return true;
}

// Ignores case, so -f h264 and -r 4cif are accepted.
bool Equal(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

const char* Kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

// Empty when path may be written (nothing there, or a regular file), else the refusal.
std::string Replaceable(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is refused even when it leads to a regular
  // file. Any lstat error counts as nothing there.
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  return "will not replace " + path + ": it is " + Kind(st.st_mode) + ", not a regular file";
}

// The recording's state, shared with the library's callback threads.
struct Recording {
  // Guards recorder, opened and the two counters while streams run. board, codec and wanted are
  // settled before main sets recorder under this lock, so a callback that finds recorder non-null
  // sees their final values.
  std::mutex lock;
  kCAPVideoRecorder* recorder = nullptr;  // null before the streams start and once closed
  bool opened = false;                    // every writer the board needs is open
  uint32_t board = 0;
  uint32_t codec = kCAPVideoCodec_H264;
  bool wanted[kMaxChannels] = {};
  unsigned long video[kMaxChannels] = {};  // frames handed to the recorder, by channel
  unsigned long audio[kMaxChannels] = {};  // audio buffers handed to it
  // Atomic because the wait in main reads it without taking the lock.
  std::atomic<bool> failed{false};         // a container open or write failed
};

Recording g_rec;
// A signal handler may safely write little more than this type, so OnSignal just sets it and the
// wait in main acts on it.
volatile std::sig_atomic_t g_interrupted = 0;

void OnSignal(int) { g_interrupted = 1; }

// As the main window does: the first key frame of the recording's codec opens the
// recording; from then on every main-stream frame and every audio buffer is written.
void OnNotify(kCAPCallbackInfo_t* info) {
  if (info == nullptr || info->payload == nullptr) return;
  // Held through the whole write, so main cannot close the recorder under a running callback; a
  // callback that comes after the close finds recorder null and returns.
  std::lock_guard<std::mutex> hold(g_rec.lock);
  kCAPVideoRecorder* r = g_rec.recorder;
  if (r == nullptr || r->Failed() || info->boardIndex != g_rec.board) return;
  // The size is checked before the cast so that a payload shorter than the structure is not read
  // past its end.
  if (info->type == kCAPCallback_ENC_STREAM && info->payloadSize >= sizeof(kCAPVideoFrameInfo_t)) {
    const kCAPVideoFrameInfo_t& f = *static_cast<const kCAPVideoFrameInfo_t*>(info->payload);
    if (f.stream != 0 || f.channel >= kMaxChannels || !g_rec.wanted[f.channel] || f.data == nullptr ||
        f.dataSize == 0)
      return;
    if (g_rec.opened) {
      r->WriteVideoPacket(f);
      ++g_rec.video[f.channel];
    } else if (f.frameType == kCAPFrameType_Iframe && f.codec == g_rec.codec) {
      // One key frame opens every file needed, whichever wanted channel it came from, so a second
      // file does not wait for a key frame of its own channels. If either open fails, opened stays
      // false and the frame is neither written nor counted.
      bool opened = r->Open(0, f.codec, f.width, f.height);
      if (opened && r->WritersInUse() == 2) opened = r->Open(1, f.codec, f.width, f.height);
      g_rec.opened = opened;
      if (opened) {
        // The frame that opened the recording is written as well; dropping it would leave the
        // frames after it without the key frame they build on.
        r->WriteVideoPacket(f);
        ++g_rec.video[f.channel];
      }
    }
  } else if (info->type == kCAPCallback_AUD_STREAM && info->payloadSize >= sizeof(kCAPAudioFrameInfo_t)) {
    const kCAPAudioFrameInfo_t& a = *static_cast<const kCAPAudioFrameInfo_t*>(info->payload);
    // Audio that arrives before the first key frame is dropped, so sound does not start ahead of
    // the picture. Buffers with loss set or in another codec are left out too.
    if (!g_rec.opened || a.loss != 0 || a.codec != kCAPAudioCodec_G711u || a.channel >= kMaxChannels ||
        !g_rec.wanted[a.channel] || a.data == nullptr || a.dataSize == 0)
      return;
    r->WriteAudioPacket(a);
    ++g_rec.audio[a.channel];
  }
  // Asked after opens and writes alike; the wait in main sees the flag at its next look and ends
  // the recording early.
  if (r->Failed()) g_rec.failed = true;
}

// Stream 0 of the channels off, as the control centre stops a recording: a channel that
// timed out is asked once more, unless the board stopped answering altogether.
void StopVideo(uint32_t board, const std::vector<uint32_t>& channels) {
  // Turns false after one channel has timed out twice, and stays so. On a board that answers
  // nothing, 32 channels then cost 33 timeouts instead of 64.
  bool answering = true;
  for (uint32_t c : channels) {
    const kCAPStreamId_t id = {c, 0};
    kCAPStatus_t status = kCAP_VideoEncoder_Start(board, id, false);
    if (status == kCAP_STATUS_TIMEOUT && answering) {
      status = kCAP_VideoEncoder_Start(board, id, false);
      answering = status != kCAP_STATUS_TIMEOUT;
    }
    if (status != kCAP_STATUS_SUCCESS)
      std::fprintf(stderr, "psrecord: board %u channel %u: stopping its main stream failed: %s\n", board, c,
                   kCAP_Utility_StatusAsString(status));
  }
}

// Asks each channel once and carries on after an error; a failed stop is printed but does not
// change the exit status.
void StopAudio(uint32_t board, const std::vector<uint32_t>& channels) {
  for (uint32_t c : channels) {
    const kCAPStatus_t status = kCAP_AudioEncoder_Start(board, c, false);
    if (status != kCAP_STATUS_SUCCESS)
      std::fprintf(stderr, "psrecord: board %u audio channel %u: stopping it failed: %s\n", board, c,
                   kCAP_Utility_StatusAsString(status));
  }
}

const char* ResolutionName(uint32_t r) {
  return r == kCAPVideoResolution_CIF ? "CIF" : r == kCAPVideoResolution_4CIF ? "4CIF" : "2CIF";
}

// The library closes whatever way main returns.
struct Library {
  // Set once kCAP_System_Init has succeeded and cleared when main closes the library itself, so
  // the destructor neither closes a library that did not start nor closes it twice.
  bool open = false;
  ~Library() {
    if (open) kCAP_System_Close();
  }
};

}  // namespace

// Checks the command line and folder before touching the hardware, then the board, channels and
// file names before starting a stream. Once the recorder is handed to OnNotify, main does not
// return until it has closed the recorder, stopped what it started and closed the library.
int main(int argc, char** argv) {
  // The record dialog's defaults.
  kCAPVideoEncoderParams_t video{};
  video.codec = kCAPVideoCodec_H264;
  video.frameRate = 15;
  video.resolution = kCAPVideoResolution_2CIF;
  video.rateControl = kCAPRateControl_VBR;
  video.quality = 8;
  video.bitrate = 1000000;
  long seconds = 60, board = 0;
  // Cleared by -c; while true, the channels are filled in later, once the board's input count is
  // known. Repeated -c options add up, since nothing clears the marks.
  bool all = true;
  std::string path;
  // Cleared by "--", after which an argument is a file name even if it starts with a dash.
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool valued = std::strcmp(a, "-s") == 0 || std::strcmp(a, "-b") == 0 || std::strcmp(a, "-c") == 0 ||
                        std::strcmp(a, "-f") == 0 || std::strcmp(a, "-r") == 0 || std::strcmp(a, "-p") == 0 ||
                        std::strcmp(a, "-q") == 0;
    long v = 0;
    if (options && (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0)) {
      Usage(stdout);
      return 0;
    } else if (options && std::strcmp(a, "--") == 0) {
      options = false;
    } else if (options && valued && i + 1 >= argc) {
      return Usage(std::string("option ") + a + " needs a value");
    } else if (options && valued) {
      // Takes the next argument whatever it looks like, so "-s -5" is reported as a bad number of
      // seconds, not as an unknown option.
      const char* value = argv[++i];
      const std::string quoted = "\"" + std::string(value) + "\"";
      if (std::strcmp(a, "-s") == 0) {
        if (!ParseNumber(value, 1, 86400, &seconds)) return Usage("seconds must be 1 to 86400, not " + quoted);
      } else if (std::strcmp(a, "-b") == 0) {
        if (!ParseNumber(value, 0, 1000, &board)) return Usage("bad board number " + quoted);
      } else if (std::strcmp(a, "-c") == 0) {
        if (!ParseChannels(value, g_rec.wanted))
          return Usage("bad channel list " + quoted + " (channels 0 to 31, e.g. 0,7 or 0-3,17)");
        all = false;
      } else if (std::strcmp(a, "-f") == 0) {
        if (Equal(value, "H264"))
          video.codec = kCAPVideoCodec_H264;
        else if (Equal(value, "MJPEG"))
          video.codec = kCAPVideoCodec_MJPEG;
        else
          return Usage("format must be H264 or MJPEG, not " + quoted);
      } else if (std::strcmp(a, "-r") == 0) {
        if (Equal(value, "CIF"))
          video.resolution = kCAPVideoResolution_CIF;
        else if (Equal(value, "2CIF"))
          video.resolution = kCAPVideoResolution_2CIF;
        else if (Equal(value, "4CIF"))
          video.resolution = kCAPVideoResolution_4CIF;
        else
          return Usage("resolution must be CIF, 2CIF or 4CIF, not " + quoted);
      } else if (std::strcmp(a, "-p") == 0) {
        if (!ParseNumber(value, 1, 30, &v)) return Usage("frames a second must be 1 to 30, not " + quoted);
        video.frameRate = static_cast<uint32_t>(v);
      } else {
        if (!ParseNumber(value, 1, 10, &v)) return Usage("quality must be 1 to 10, not " + quoted);
        video.quality = static_cast<uint32_t>(v);
      }
    } else if (options && a[0] == '-' && a[1] != '\0') {
      // A lone "-" does not come here: it is taken as a file name and becomes "-.ps".
      return Usage(std::string("unknown option ") + a);
    } else if (!path.empty()) {
      return Usage(std::string("one file only, not also ") + a);
    } else if (a[0] == '\0') {
      return Usage("the file name is empty");
    } else {
      path = a;
    }
  }
  // Worked out after the loop so that it follows -p wherever that stands: 15 frames a second give
  // a key frame every 15 frames.
  video.gopSize = video.frameRate;
  if (path.empty()) path = "export.ps";
  // As the record dialog does: a name without an extension gets .ps.
  const std::string::size_type slash = path.rfind('/');
  // The extension is looked for in the last part alone, so the dot in "my.dir/clip" does not count
  // and the file becomes "my.dir/clip.ps".
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return Usage("no file name in \"" + path + "\"");
  const std::string::size_type dot = name.rfind('.');
  // A leading dot is not an extension: ".clip" becomes ".clip.ps", while "clip.mpg" is kept as it
  // is.
  if (dot == std::string::npos || dot == 0) path += ".ps";
  // "clip.ps" gives ".", "/clip.ps" gives "/" rather than an empty string, and "a/b/clip.ps" gives
  // "a/b".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Fail("cannot write " + path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Fail("cannot write " + path + ": " + std::strerror(ENOTDIR));

  // Installed before the library starts, which may take up to kInitWaitMs. A Ctrl-C in that time
  // is remembered and ends the wait at its first test.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  kCAPSystemParams_t params{};
  params.videoInStd = kCAPVideoInStandard_AUTO;
  params.audioSampleRate = kCAPAudioSamplingRate_8KHz;
  params.temperatureThreshold = 70;
  params.logLevel = kCAPDebugLevel_NORMAL;
  // Callbacks may come from here on; OnNotify returns at once while g_rec.recorder is null.
  kCAP_System_SetCallback(OnNotify, nullptr);
  // Declared before the recorder, so on an early return the recorder is destroyed first and the
  // library closed after it.
  Library library;
  kCAPStatus_t status = kCAP_System_Init(&params, kInitWaitMs);
  library.open = status == kCAP_STATUS_SUCCESS;
  if (status != kCAP_STATUS_SUCCESS)
    return Fail("kCAP_System_Init failed: " + std::to_string(status) + " (" + kCAP_Utility_StatusAsString(status) +
                ")");
  uint32_t boards = 0;
  if (kCAP_System_GetBoardCount(&boards) != kCAP_STATUS_SUCCESS || boards == 0) return Fail("no board");
  const uint32_t b = static_cast<uint32_t>(board);
  if (b >= boards) return Fail("no board " + std::to_string(b) + " (boards 0 to " + std::to_string(boards - 1) + ")");
  kCAPBoardCaps_t caps{};
  caps.size = sizeof caps;
  // Both calls share status, so the message below names whichever failed; the capabilities are not
  // asked of a board that is not ready.
  status = kCAP_Board_GetInitStatus(b);
  if (status == kCAP_STATUS_SUCCESS) status = kCAP_Board_GetCapabilities(b, &caps);
  if (status != kCAP_STATUS_SUCCESS)
    return Fail("board " + std::to_string(b) + " is not ready: " + std::to_string(status) + " (" +
                kCAP_Utility_StatusAsString(status) + ")");
  const uint32_t inputs = caps.videoInputs < kMaxChannels ? caps.videoInputs : kMaxChannels;
  const uint32_t audioInputs = caps.audioInputs < kMaxChannels ? caps.audioInputs : kMaxChannels;
  std::vector<uint32_t> channels, audio;
  for (uint32_t c = 0; c < kMaxChannels; ++c) {
    // Without -c this marks just the inputs the board has, so the refusal below can only meet a
    // channel named by -c, such as 20 on a board with 16 inputs.
    if (all && c < inputs) g_rec.wanted[c] = true;
    if (!g_rec.wanted[c]) continue;
    if (c >= inputs)
      return Fail("board " + std::to_string(b) + " has no channel " + std::to_string(c) + " (it has " +
                  std::to_string(inputs) + ")");
    channels.push_back(c);
    // A channel beyond the audio inputs is recorded without sound: with 16 video and 4 audio
    // inputs, channels 0 to 3 have both.
    if (c < audioInputs) audio.push_back(c);
  }

  // Given the board's input count, not the number of channels wanted.
  auto recorder = std::make_unique<kCAPVideoRecorder>(path, kAudioSamplesPerBuffer, caps.videoInputs);
  std::vector<std::string> files;
  for (uint32_t w = 0; w < recorder->WritersInUse(); ++w) {
    files.push_back(recorder->FileName(w));
    // Checks each data file and its index, such as export.ps and export.psi, before any stream is
    // started or file opened.
    for (const std::string& f : {files.back(), files.back() + "i"}) {
      const std::string refused = Replaceable(f);
      if (!refused.empty()) return Fail(refused);
    }
  }
  {
    std::lock_guard<std::mutex> hold(g_rec.lock);
    g_rec.board = b;
    g_rec.codec = video.codec;
    // From here callbacks reach the recorder. It belongs to the unique_ptr in main, so this
    // pointer has to be cleared before main returns.
    g_rec.recorder = recorder.get();
  }

  // The board's audio, as the control centre asks for it, then the recording's streams.
  const kCAPAudioEncoderParams_t audioParams = {kCAPAudioCodec_G711u, kAudioSamplesPerBuffer, kCAPAudioBitRate_32Kbps};
  // Start errors are noted here instead of returned at once, because streams already running must
  // be stopped and the recorder taken from OnNotify first.
  std::string failure;
  std::vector<uint32_t> audioOn, videoOn;
  for (uint32_t c : audio) {
    status = kCAP_AudioEncoder_SetChannelParams(b, c, &audioParams);
    if (status == kCAP_STATUS_SUCCESS) status = kCAP_AudioEncoder_Start(b, c, true);
    if (status != kCAP_STATUS_SUCCESS) {
      failure = "audio channel " + std::to_string(c) + ": " + kCAP_Utility_StatusAsString(status);
      break;
    }
    // Added only after a successful start, so the stops at the end leave alone channels that were
    // not started. videoOn works the same way.
    audioOn.push_back(c);
  }
  // Skipped altogether when an audio channel failed.
  for (size_t i = 0; failure.empty() && i < channels.size(); ++i) {
    const kCAPStreamId_t id = {channels[i], 0};
    status = kCAP_VideoEncoder_SetChannelParams(b, id, &video);
    if (status == kCAP_STATUS_SUCCESS) status = kCAP_VideoEncoder_Start(b, id, true);
    if (status != kCAP_STATUS_SUCCESS) {
      failure = "channel " + std::to_string(channels[i]) + ": " + kCAP_Utility_StatusAsString(status);
      break;
    }
    videoOn.push_back(channels[i]);
  }
  if (failure.empty()) {
    std::printf("recording board %u, %zu channels (%s %s, %u fps, quality %u) and %zu audio channels for %ld s "
                "into %s%s\n",
                b, channels.size(), video.codec == kCAPVideoCodec_MJPEG ? "MJPEG" : "H264",
                ResolutionName(video.resolution), video.frameRate, video.quality, audio.size(), seconds,
                files[0].c_str(), files.size() > 1 ? (" and " + files[1]).c_str() : "");
    // Makes the line appear now even when stdout is a pipe or a file, instead of at the end of the
    // recording.
    std::fflush(stdout);
    // A steady clock keeps the length right if the system time is changed. The time runs from the
    // start of the streams, not from the first key frame.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!g_interrupted && !g_rec.failed && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    if (g_interrupted) std::printf("interrupted\n");
  }
  // The recording ends now, before the streams are stopped, as the main window's ends when its
  // progress dialog closes: what the board sends while it stops them one by one (a while for
  // many channels, and the audio, stopped last, would run on past the video) stays out.
  bool opened = false;
  {
    // Waits for a callback that is still writing. opened is copied before it is cleared because
    // the report below needs it.
    std::lock_guard<std::mutex> hold(g_rec.lock);
    opened = g_rec.opened;
    g_rec.opened = false;
    recorder->Close();
    g_rec.recorder = nullptr;
  }
  StopVideo(b, videoOn);
  StopAudio(b, audioOn);
  // Closed here rather than by the destructor, so the library is already down when the result is
  // reported, whatever the result.
  kCAP_System_Close();
  library.open = false;

  if (!failure.empty()) return Fail("the recording could not start: " + failure);
  // Asked after Close, so a failure the recorder notes while closing is reported too. The object
  // itself lives until main returns.
  if (recorder->Failed())
    return Fail("the recording stopped: " + recorder->FailedFile() + ": " + std::strerror(recorder->FailedError()));
  if (!opened) return Fail("no key frame arrived: nothing was recorded");
  for (uint32_t w = 0; w < files.size(); ++w) {
    unsigned long frames = 0, buffers = 0, with = 0;
    // File 0 holds channels 0 to 15 and file 1 holds 16 to 31. The counters need no lock now,
    // since OnNotify stopped changing them when recorder became null.
    for (uint32_t c = 16 * w; c < 16 * w + 16 && c < kMaxChannels; ++c) {
      frames += g_rec.video[c];
      buffers += g_rec.audio[c];
      // Counts channels that delivered at least one frame, so a wanted channel that sent nothing
      // shows as a lower number than the one printed at the start.
      with += g_rec.video[c] > 0 ? 1 : 0;
    }
    std::printf("%s: %lu video frames of %lu channels, %lu audio buffers; index %si\n", files[w].c_str(), frames,
                with, buffers, files[w].c_str());
  }
  return 0;
}
