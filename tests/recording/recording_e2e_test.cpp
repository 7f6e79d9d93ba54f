// Recordings made through the library from kcapsim's board programs, read back by third
// parties: psrecord's program-stream recording (the control centre's Record -> Record
// Video without a display) by ffprobe and psaudio, kcaprecord's WAV files by ffprobe; the
// audio heard is the tone of the channel's slot (audio channel c hears slot c + 1, a tone
// of 250 + 187.5 x (c + 1) Hz). A file kcaprecord cannot write whole makes its run fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kcapsim_harness.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRunTimeoutMs = 180000;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double SlotTone(uint32_t channel) { return 250 + 187.5 * (channel + 1); }

// G.711 u-law to linear.
int16_t ULaw(uint8_t u) {
  u = static_cast<uint8_t>(~u);
  const int magnitude = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
  return static_cast<int16_t>((u & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
}

// The WAV file's format as ffprobe reads it, and its samples (our own reading of the
// u-law data chunk that follows psaudio's 58-byte header).
struct Wav {
  std::string probe;
  std::vector<int16_t> samples;
};

Wav ReadWav(const std::string& path, const std::string& scratch) {
  Wav w;
  const kcap::test::RunResult r = kcap::test::run(
      {FFPROBE, "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of", "default=nw=1", path},
      60000, scratch);
  w.probe = r.out + r.err;
  const std::string bytes = Slurp(path);
  if (bytes.size() < 58 || bytes.compare(50, 4, "data") != 0) return w;
  uint32_t size = 0;
  std::memcpy(&size, bytes.data() + 54, 4);
  for (size_t i = 58; i < 58 + size && i < bytes.size(); ++i) w.samples.push_back(ULaw(uint8_t(bytes[i])));
  return w;
}

// The frequency of the largest DFT bin of the last n samples (bins 8000 / n Hz apart).
double PeakHz(const std::vector<int16_t>& s, size_t n) {
  if (s.size() < n) return 0;
  const int16_t* x = s.data() + (s.size() - n);
  double best = 0;
  size_t bestK = 0;
  for (size_t k = 1; k < n / 2; ++k) {
    double re = 0, im = 0;
    for (size_t i = 0; i < n; ++i) {
      const double phase = 2 * M_PI * double((k * i) % n) / double(n);
      re += x[i] * std::cos(phase);
      im -= x[i] * std::sin(phase);
    }
    if (re * re + im * im > best) best = re * re + im * im, bestK = k;
  }
  return double(bestK) * 8000 / double(n);
}

constexpr size_t kWindow = 4096;
constexpr double kBin = 8000.0 / kWindow;

class RecordingOnKcapsim : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
    ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=1", 1);  // pictures at the cameras' rate
    ::unsetenv("WINDIR");
    sim_ = std::make_unique<kcap::test::Kcapsim>(root_.path());
    ASSERT_TRUE(sim_->start({"--board-programs", "--board", "8008"})) << sim_->output();
  }
  void TearDown() override {
    if (sim_) sim_->stop();
    ::unsetenv("KCAP_SIM_ROOT");
    ::unsetenv("KCAP_CORES_SETTINGS");
  }
  kcap::test::RunResult Run(const std::vector<std::string>& argv) {
    return kcap::test::run(argv, kRunTimeoutMs, root_.path());
  }
  kcap::test::TempRoot root_;
  std::unique_ptr<kcap::test::Kcapsim> sim_;
};

}  // namespace

// psrecord records channels 0 and 1 of an 0x8008 for 3 s: export.ps and its index; ffprobe
// (told the container: the file's one pack header leaves its guess between a program stream
// and raw H.263 on a recording this short) finds the two channels' H.264 streams (0xE0 + c) at CIF and their audio streams (0xC0 +
// c), nothing of the other channels; psaudio writes each audio channel as a WAV file of
// its slot's tone, and says there is no audio of a channel not recorded. An output name
// that is a symbolic link is refused and left as it was.
TEST_F(RecordingOnKcapsim, HeadlessRecordingIsReadByFfprobeAndPsaudio) {
  const std::string run = root_.path() + "/run";
  fs::create_directories(run);
  const std::string data = run + "/export.ps";
  const kcap::test::RunResult r = Run({PSRECORD, "-s", "3", "-c", "0,1", "-r", "CIF", data});
  std::printf("%s", r.out.c_str());
  ASSERT_TRUE(r.exitedWith(0)) << r.status << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find(data + ": "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("of 2 channels"), std::string::npos) << r.out;
  ASSERT_TRUE(fs::is_regular_file(data));
  ASSERT_TRUE(fs::is_regular_file(data + "i"));

  const kcap::test::RunResult probe =
      Run({FFPROBE, "-v", "error", "-f", "mpeg", "-show_entries", "stream=id,codec_type,codec_name,width,height", "-of",
           "csv=p=0", data});
  std::printf("ffprobe:\n%s", probe.out.c_str());
  ASSERT_TRUE(probe.exitedWith(0)) << probe.out << probe.err;
  std::set<std::string> streams;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);) streams.insert(line);
  const std::set<std::string> expected = {"h264,video,352,288,0x1e0", "h264,video,352,288,0x1e1",
                                          "mp2,audio,0x1c0", "mp2,audio,0x1c1"};
  EXPECT_EQ(streams, expected) << probe.out;

  for (uint32_t c : {0u, 1u}) {
    SCOPED_TRACE("audio channel " + std::to_string(c));
    const std::string wav = run + "/export-audio" + std::to_string(c) + ".wav";
    const kcap::test::RunResult a = Run({PSAUDIO, data, std::to_string(c), wav});
    std::printf("%s", a.out.c_str());
    ASSERT_TRUE(a.exitedWith(0)) << a.out << a.err;
    const Wav w = ReadWav(wav, root_.path());
    EXPECT_EQ(w.probe, "codec_name=pcm_mulaw\nsample_rate=8000\nchannels=1\n");
    ASSERT_GE(w.samples.size(), 2 * kWindow) << "1 s of audio at least";
    const double hz = PeakHz(w.samples, kWindow);
    std::printf("%s: %zu samples, %.2f Hz (slot %u: %.1f Hz)\n", wav.c_str(), w.samples.size(), hz, c + 1,
                SlotTone(c));
    EXPECT_NEAR(hz, SlotTone(c), kBin);
  }
  const kcap::test::RunResult none = Run({PSAUDIO, data, "2", run + "/none.wav"});
  EXPECT_TRUE(none.exitedWith(1));
  EXPECT_NE(none.err.find("holds no audio of channel 2; it holds audio channels 0, 1"), std::string::npos)
      << none.err;

  // An output name that is a link: refused before anything is written.
  const std::string link = run + "/link.ps";
  fs::create_symlink("export.ps", link);
  const uintmax_t size = fs::file_size(data);
  const kcap::test::RunResult refused = Run({PSRECORD, "-s", "1", "-c", "0", link});
  EXPECT_TRUE(refused.exitedWith(1)) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("psrecord: will not replace " + link + ": it is a symbolic link, not a regular file\n"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link).string(), "export.ps");
  EXPECT_EQ(fs::file_size(data), size);
  EXPECT_FALSE(fs::exists(link + "i"));
}

// When its time is up the recording ends, its audio with its video: a board slow to stop
// the streams (the video core answers the stop 1.8 s late) adds nothing to the file. A
// 2 s recording holds no more than 2 s of audio, and no more than its video lasts (a few
// buffers of slack for audio on its way when the first key frame opened the file, and
// for the video's own delay on a loaded machine).
TEST_F(RecordingOnKcapsim, HeadlessRecordingEndsItsAudioWithItsVideo) {
  const std::string run = root_.path() + "/run";
  fs::create_directories(run);
  const std::string data = run + "/export.ps";
  kcap::test::Child rec;
  ASSERT_TRUE(rec.start({PSRECORD, "-s", "2", "-c", "0", "-r", "CIF", data}, run + "/psrecord.out",
                        run + "/psrecord.err"));
  ASSERT_TRUE(rec.awaitOutput("recording board 0", kRunTimeoutMs)) << rec.out() << rec.err();
  // The video core takes it at once and holds back its next answer, that to the stop.
  const std::string core = root_.path() + "/boards/kcap0.0/sys/cores/video";
  { std::ofstream(core + "/.w") << "delay_ack_ms=1800\n"; }
  ASSERT_EQ(::rename((core + "/.w").c_str(), (core + "/inject").c_str()), 0);
  const int status = rec.wait(kRunTimeoutMs);
  ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << rec.out() << rec.err();
  EXPECT_FALSE(fs::exists(core + "/inject")) << "the video core did not take the delay";

  // Named as a program stream: the packets of one channel for 2 s are too few for the guess.
  const kcap::test::RunResult probe = Run({FFPROBE, "-v", "error", "-f", "mpeg", "-select_streams", "v",
                                           "-show_entries", "packet=pts_time", "-of", "csv=p=0", data});
  ASSERT_TRUE(probe.exitedWith(0)) << probe.out << probe.err;
  std::vector<double> pts;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line != "N/A") pts.push_back(std::stod(line));
  ASSERT_GE(pts.size(), 2u) << probe.out;
  const auto [first, last] = std::minmax_element(pts.begin(), pts.end());
  const double video = *last - *first + 1.0 / 15;

  const std::string wav = run + "/audio0.wav";
  const kcap::test::RunResult a = Run({PSAUDIO, data, "0", wav});
  ASSERT_TRUE(a.exitedWith(0)) << a.out << a.err;
  const double audio = double(ReadWav(wav, root_.path()).samples.size()) / 8000;
  std::printf("audio: %.3f s, video: %.3f s\n", audio, video);
  constexpr double kBuffer = 1024.0 / 8000;
  EXPECT_GE(audio, 4 * kBuffer);
  EXPECT_LE(audio, 2 + 0.5 + 2 * kBuffer);
  EXPECT_LE(audio, video + 1.0);
}

// kcaprecord writes the audio of every channel it records as a WAV file: G.711 u-law at
// 8000 Hz, mono, for ffprobe, holding the channel's slot tone; its summary gives the
// samples the file holds.
TEST_F(RecordingOnKcapsim, KcaprecordWritesEachAudioChannelAsAWavFile) {
  const std::string out = root_.path() + "/recorded";
  const kcap::test::RunResult r = Run({KCAPRECORD, "-o", out, "-s", "3", "-c", "0,2"});
  ASSERT_TRUE(r.exitedWith(0)) << r.status << "\n" << r.out << r.err;
  for (uint32_t c : {0u, 2u}) {
    SCOPED_TRACE("channel " + std::to_string(c));
    char name[64];
    std::snprintf(name, sizeof name, "/b0_ch%02u_audio.wav", c);
    const std::string wav = out + name;
    const Wav w = ReadWav(wav, root_.path());
    EXPECT_EQ(w.probe, "codec_name=pcm_mulaw\nsample_rate=8000\nchannels=1\n");
    ASSERT_GE(w.samples.size(), 2 * kWindow);
    EXPECT_EQ(fs::file_size(wav), 58 + w.samples.size() + (w.samples.size() & 1));
    const std::regex summary("board 0 channel " + std::to_string(c) +
                             " audio: G\\.711 u-law 8000 Hz, [0-9]+ buffers, ([0-9]+) samples .*" + wav);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, summary)) << r.out;
    EXPECT_EQ(std::stoul(m[1]), w.samples.size());
    const double hz = PeakHz(w.samples, kWindow);
    std::printf("%s: %zu samples, %.2f Hz (slot %u: %.1f Hz)\n", wav.c_str(), w.samples.size(), hz, c + 1,
                SlotTone(c));
    EXPECT_NEAR(hz, SlotTone(c), kBin);
  }
  EXPECT_FALSE(fs::exists(out + "/b0_ch01_audio.wav"));
}

// Files that cannot be written whole (a name that leads to a full device, one that is a
// folder) are said, counted out of the summary and make the exit status 1; the other
// files are still written.
TEST_F(RecordingOnKcapsim, KcaprecordFailsWhenAFileCannotBeWrittenWhole) {
  const std::string out = root_.path() + "/recorded";
  fs::create_directories(out);
  for (const char* full : {"/b0_ch00_main.h264", "/b0_ch01_preview.ppm", "/b0_ch01_audio.wav"})
    fs::create_symlink("/dev/full", out + full);
  fs::create_directories(out + "/b0_ch00_sub_000001.jpg");
  const kcap::test::RunResult r = Run({KCAPRECORD, "-o", out, "-s", "3", "-c", "0,1"});
  std::printf("%s", r.out.c_str());
  EXPECT_TRUE(r.exitedWith(1)) << r.status << "\n" << r.out << r.err;
  for (const std::string& said :
       {out + "/b0_ch00_main.h264: No space left on device\n", out + "/b0_ch01_preview.ppm: No space left on device\n",
        out + "/b0_ch01_audio.wav: No space left on device\n",
        "error: cannot write " + out + "/b0_ch00_sub_000001.jpg: Is a directory\n"})
    EXPECT_NE(r.out.find(said), std::string::npos) << said;
  EXPECT_NE(r.out.find("file operations failed"), std::string::npos);

  // The pictures counted are the JPEG files there are.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("board 0 channel 0 stream 1: .*, ([0-9]+) pictures .*\\(1 could "
                                                     "not be written\\)")))
      << r.out;
  size_t jpegs = 0;
  for (const auto& e : fs::directory_iterator(out))
    jpegs += e.is_regular_file() && e.path().extension() == ".jpg" ? 1 : 0;
  EXPECT_EQ(std::stoul(m[1]), jpegs);
  // What could be written, was.
  EXPECT_GT(fs::file_size(out + "/b0_ch01_main.h264"), 0u);
  EXPECT_GT(fs::file_size(out + "/b0_ch00_audio.wav"), 58u);
}
