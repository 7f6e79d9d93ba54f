// psaudio on recordings the recorder wrote: the WAV file it writes, read back by
// libavformat and ffprobe, holds the recorded G.711 u-law bytes of the channel asked for,
// at 8000 Hz, mono; the README's command does that on a recording where the control
// centre leaves it; bad input gets a clear error and leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pscontainer/PsFile.h"
#include "recorder/kCAPVideoRecorder.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kStart = 1521800096;  // 2018-03-23 10:14:56 UTC

struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/psaudio.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path = made != nullptr ? made : "/nonexistent";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string File(const std::string& name) const { return path + "/" + name; }
};

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// ---- G.711 u-law through libavcodec -------------------------------------------------

std::vector<uint8_t> EncodeULaw(const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> out;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PCM_MULAW);
  AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (ctx == nullptr) return out;
  ctx->sample_rate = 8000;
  ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&ctx->ch_layout, 1);
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  frame->nb_samples = int(pcm.size());
  frame->format = AV_SAMPLE_FMT_S16;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  if (avcodec_open2(ctx, codec, nullptr) == 0 && av_frame_get_buffer(frame, 0) == 0) {
    std::memcpy(frame->data[0], pcm.data(), pcm.size() * sizeof(int16_t));
    if (avcodec_send_frame(ctx, frame) == 0)
      while (avcodec_receive_packet(ctx, pkt) == 0) {
        out.insert(out.end(), pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
      }
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return out;
}

// Samples of packets of one codec, decoded by libavcodec (16-bit mono only).
bool Decode(const AVCodecParameters* par, const std::vector<std::vector<uint8_t>>& packets,
            std::vector<int16_t>* samples) {
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (ctx == nullptr) return false;
  bool ok = avcodec_parameters_to_context(ctx, par) >= 0 && avcodec_open2(ctx, codec, nullptr) == 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (size_t i = 0; ok && i < packets.size(); ++i) {
    if (packets[i].empty()) continue;
    ok = av_new_packet(pkt, int(packets[i].size())) == 0;
    if (!ok) break;
    std::memcpy(pkt->data, packets[i].data(), packets[i].size());
    ok = avcodec_send_packet(ctx, pkt) == 0;
    av_packet_unref(pkt);
    while (ok && avcodec_receive_frame(ctx, frame) == 0) {
      ok = frame->format == AV_SAMPLE_FMT_S16 && frame->ch_layout.nb_channels == 1;
      if (ok) {
        const int16_t* s = reinterpret_cast<const int16_t*>(frame->data[0]);
        samples->insert(samples->end(), s, s + frame->nb_samples);
      }
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return ok;
}

std::vector<int16_t> DecodeULaw(const std::vector<uint8_t>& bytes) {
  AVCodecParameters* par = avcodec_parameters_alloc();
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_PCM_MULAW;
  par->sample_rate = 8000;
  av_channel_layout_default(&par->ch_layout, 1);
  std::vector<int16_t> samples;
  EXPECT_TRUE(Decode(par, {bytes}, &samples));
  avcodec_parameters_free(&par);
  return samples;
}

// An audio file as libavformat reads it: its one stream's codec and format, the
// stream's packet bytes and their samples.
struct AudioFile {
  std::string error;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int rate = 0, channels = 0;
  std::vector<uint8_t> bytes;
  std::vector<int16_t> samples;
};

AudioFile ReadAudioFile(const std::string& path) {
  AudioFile a;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) {
    a.error = "libavformat cannot open " + path;
    return a;
  }
  if (avformat_find_stream_info(ctx, nullptr) < 0 || ctx->nb_streams != 1) {
    a.error = path + ": not one stream";
    avformat_close_input(&ctx);
    return a;
  }
  const AVCodecParameters* par = ctx->streams[0]->codecpar;
  a.codec = par->codec_id;
  a.rate = par->sample_rate;
  a.channels = par->ch_layout.nb_channels;
  std::vector<std::vector<uint8_t>> packets;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ctx, pkt) >= 0) {
    packets.emplace_back(pkt->data, pkt->data + pkt->size);
    a.bytes.insert(a.bytes.end(), pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  if (!Decode(par, packets, &a.samples)) a.error = path + ": libavcodec cannot decode it to 16-bit mono";
  avformat_close_input(&ctx);
  return a;
}

// The frequency of the largest DFT bin of the last n samples (bins rate / n apart).
double PeakHz(const std::vector<int16_t>& s, size_t n, double rate) {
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
  return double(bestK) * rate / double(n);
}

std::vector<uint8_t> Tone(double hz, size_t samples) {
  std::vector<int16_t> pcm(samples);
  for (size_t i = 0; i < samples; ++i)
    pcm[i] = int16_t(std::lround(16000 * std::sin(2 * M_PI * hz * double(i) / 8000)));
  return EncodeULaw(pcm);
}

// ---- Recordings ---------------------------------------------------------------------

// One board channel's audio: its bytes, handed to the recorder in buffers of the
// sizes given (cycled).
struct AudioPlan {
  uint32_t channel = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> sizes = {1024};
};

// Records H.264-sized video frames on channels 0 and 16 (when the board has them) and
// every plan's audio into path (clip0.ps and clip1.ps for 32 inputs), interleaved as
// the board delivers them, one buffer of each channel per 128 ms. beforeClose runs
// with the recording's files as they stand before the recorder closes them.
void Record(const std::string& path, uint32_t inputs, const std::vector<AudioPlan>& plans,
            const std::function<void()>& beforeClose = {}) {
  kCAPVideoRecorder r(path, 1024, inputs);
  for (uint32_t w = 0; w < r.WritersInUse(); ++w) ASSERT_TRUE(r.Open(w, kCAPVideoCodec_H264, 704, 576)) << w;
  std::vector<size_t> at(plans.size(), 0), buffer(plans.size(), 0);
  std::vector<uint8_t> video;
  for (int step = 0;; ++step) {
    const int64_t ms = 128 * int64_t(step);
    for (uint32_t channel : {0u, 16u}) {
      if (channel >= inputs) continue;
      video.assign(600 + 37 * size_t(step % 11), uint8_t(step));
      kCAPVideoFrameInfo_t f{};
      f.channel = channel;
      f.codec = kCAPVideoCodec_H264;
      f.frameType = step % 15 == 0 ? kCAPFrameType_Iframe : kCAPFrameType_Pframe;
      f.width = 704;
      f.height = 576;
      f.timeStamp.seconds = kStart + ms / 1000;
      f.timeStamp.milliseconds = uint32_t(ms % 1000);
      f.dataSize = uint32_t(video.size());
      f.data = video.data();
      r.WriteVideoPacket(f);
    }
    bool more = false;
    for (size_t p = 0; p < plans.size(); ++p) {
      const AudioPlan& plan = plans[p];
      if (at[p] >= plan.bytes.size()) continue;
      const size_t size = std::min<size_t>(plan.sizes[buffer[p]++ % plan.sizes.size()], plan.bytes.size() - at[p]);
      std::vector<uint8_t> data(plan.bytes.begin() + long(at[p]), plan.bytes.begin() + long(at[p] + size));
      kCAPAudioFrameInfo_t a{};
      a.channel = plan.channel;
      a.codec = kCAPAudioCodec_G711u;
      a.timeStamp.seconds = kStart + (ms + 3) / 1000;
      a.timeStamp.milliseconds = uint32_t((ms + 3) % 1000);
      a.dataSize = uint32_t(size);
      a.data = data.data();
      r.WriteAudioPacket(a);
      at[p] += size;
      more = more || at[p] < plan.bytes.size();
    }
    if (!more) break;
  }
  if (beforeClose) beforeClose();
  r.Close();
  ASSERT_FALSE(r.Failed()) << r.FailedFile() << ": " << std::strerror(r.FailedError());
}

// ---- Running the program ------------------------------------------------------------

struct Ran {
  int status = -1;  // exit status, -1 when it did not exit
  std::string out, err;
};

// A word for the shell, as it stands.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command line in dir (as its working folder, PWD too).
Ran RunIn(const std::string& dir, const std::string& command) {
  char outPattern[] = "/tmp/psaudio-out.XXXXXX", errPattern[] = "/tmp/psaudio-err.XXXXXX";
  const int outFd = ::mkstemp(outPattern), errFd = ::mkstemp(errPattern);
  Ran r;
  if (outFd < 0 || errFd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return r;
  }
  ::close(outFd);
  ::close(errFd);
  const std::string line = "cd " + Quote(dir) + " && PWD=" + Quote(dir) + " bash -c " + Quote(command) + " >" +
                           Quote(outPattern) + " 2>" + Quote(errPattern) + " </dev/null";
  const int raw = std::system(line.c_str());
  if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  const auto text = [](const char* p) {
    const std::vector<uint8_t> b = ReadBytes(p);
    return std::string(b.begin(), b.end());
  };
  r.out = text(outPattern);
  r.err = text(errPattern);
  ::unlink(outPattern);
  ::unlink(errPattern);
  return r;
}

Ran Psaudio(const std::string& dir, const std::vector<std::string>& args) {
  std::string command = Quote(PSAUDIO);
  for (const std::string& a : args) command += " " + Quote(a);
  return RunIn(dir, command);
}

// ---- The cases ----------------------------------------------------------------------

// Byte for byte what the recorder was handed, whatever the buffers' sizes (the packets'
// stuffing stays out), whatever the bytes (u-law silence and runs that look like MPEG
// audio frame headers to a parser), in index mode, from the data file alone, from an
// index the recorder never closed, and from the second file of a 32-input board.
TEST(Psaudio, WritesTheRecordedBytesOfTheChannelAskedFor) {
  std::vector<uint8_t> syncs;
  for (int i = 0; i < 900; ++i) {
    const uint8_t frame[] = {0xFF, 0xFB, 0x90, 0x64, 0xFF, 0xFF, 0x7F, 0xFF, 0xFE, 0xFF, 0xF3};
    syncs.insert(syncs.end(), std::begin(frame), std::end(frame));
  }
  const std::vector<uint8_t> silence(12000, 0xFF);
  enum class Mode { Index, DataFileAlone, Unclosed };
  struct Case {
    const char* what;
    uint32_t inputs;
    std::string file;  // the data file asked
    uint32_t asked;    // audio channel of that file
    uint32_t board;    // the board channel it must be
    std::vector<uint32_t> sizes;
    Mode mode;
    bool odd;  // bytes that look like MPEG audio
  };
  const Case cases[] = {
      {"board buffers", 8, "clip.ps", 3, 3, {1024}, Mode::Index, false},
      {"buffers of any size", 8, "clip.ps", 3, 3, {1000, 1, 33, 1024, 31, 64}, Mode::Index, false},
      {"silence and sync-like bytes", 8, "clip.ps", 5, 5, {1000, 1024, 17}, Mode::Index, true},
      {"data file alone", 8, "clip.ps", 3, 3, {1000, 1, 1024}, Mode::DataFileAlone, false},
      {"index never closed", 8, "clip.ps", 3, 3, {1000, 1, 1024}, Mode::Unclosed, false},
      {"32 inputs, first file", 32, "clip0.ps", 4, 4, {1024, 500}, Mode::Index, false},
      {"32 inputs, second file", 32, "clip1.ps", 4, 20, {1024, 500}, Mode::Index, false},
      {"32 inputs, second file alone", 32, "clip1.ps", 15, 31, {1024, 77}, Mode::DataFileAlone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<AudioPlan> plans;
    for (uint32_t ch : {3u, 4u, 5u, 20u, 31u}) {
      if (ch >= c.inputs) continue;
      AudioPlan p;
      p.channel = ch;
      p.bytes = c.odd && ch == 5 ? syncs : Tone(400 + 100 * ch, 24000);
      if (c.odd && ch == 5) p.bytes.insert(p.bytes.begin() + 3000, silence.begin(), silence.end());
      p.sizes = c.sizes;
      plans.push_back(p);
    }
    std::vector<uint8_t> expected;
    for (const AudioPlan& p : plans)
      if (p.channel == c.board) expected = p.bytes;
    ASSERT_FALSE(expected.empty());
    const std::string data = dir.File(c.file);
    std::string read = data;
    Record(dir.File("clip.ps"), c.inputs, plans, [&] {
      if (c.mode != Mode::Unclosed) return;
      read = dir.File("unclosed.ps");
      fs::copy_file(data, read);
      fs::copy_file(data + "i", read + "i");
    });
    if (c.mode == Mode::DataFileAlone) {
      ASSERT_EQ(0, ::unlink((data + "i").c_str()));
    }

    const Ran r = Psaudio(dir.path, {read, std::to_string(c.asked), "out.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::to_string(expected.size()) + " samples"), std::string::npos) << r.out;
    const AudioFile a = ReadAudioFile(dir.File("out.wav"));
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.codec, AV_CODEC_ID_PCM_MULAW);
    EXPECT_EQ(a.rate, 8000);
    EXPECT_EQ(a.channels, 1);
    EXPECT_EQ(a.bytes.size(), expected.size());
    EXPECT_TRUE(a.bytes == expected) << "the WAV file's audio differs from what was recorded";
    EXPECT_EQ(a.samples, DecodeULaw(expected));
  }
}

// Bad arguments and bad recordings: a clear message and status 2 (usage) or 1, the
// recording untouched, no output file nor any part of one, and an earlier file of the
// output's name as it was.
TEST(Psaudio, BadInputIsNamedAndLeavesEverythingAsItWas) {
  TempDir dir;
  std::vector<AudioPlan> plans(2);
  plans[0].channel = 0;
  plans[0].bytes = Tone(500, 8192);
  plans[1].channel = 2;
  plans[1].bytes = Tone(700, 8192);
  Record(dir.File("clip.ps"), 8, plans);
  WriteBytes(dir.File("notes.txt"), std::vector<uint8_t>(5000, 'x'));
  // The data file cut inside its last packet: the index names a packet that is not there.
  std::vector<uint8_t> cut = ReadBytes(dir.File("clip.ps"));
  cut.resize(cut.size() - 700);
  WriteBytes(dir.File("cut.ps"), cut);
  fs::copy_file(dir.File("clip.psi"), dir.File("cut.psi"));
  // Channel 2's first packet with a header whose extension length is damaged.
  std::vector<uint8_t> bent = ReadBytes(dir.File("clip.ps"));
  for (size_t at = kPsHeaderImageSize; at + 32 <= bent.size(); at += 32)
    if (bent[at] == 0 && bent[at + 1] == 0 && bent[at + 2] == 1 && bent[at + 3] == 0xC2) {
      bent[at + 20] = 0x80;
      break;
    }
  WriteBytes(dir.File("bent.ps"), bent);
  // Audio entries of another codec.
  {
    PsFile f;
    PsFileInfo info{};
    PsStreamInfo streams[kPsChannelCount]{};
    for (int i = 0; i < kPsChannelCount; ++i) {
      streams[i].streamType = i < 16 ? 0x85 : 0x91;
      streams[i].streamId = uint8_t(i < 16 ? 0xE0 + i : 0xC0 + i - 16);
    }
    ASSERT_EQ(kPsOk, f.OpenWrite(dir.File("other.ps").c_str(), &info, kPsChannelCount, streams));
    std::vector<uint8_t> bytes(320, 0x55);
    PsPacketInfo p{};
    p.channel = 17;
    p.year = 2018, p.month = 3, p.day = 23;
    p.data = bytes.data();
    p.dataSize = uint32_t(bytes.size());
    ASSERT_EQ(kPsOk, f.WritePacket(&p));
    ASSERT_EQ(kPsOk, f.Close());
  }
  const std::vector<uint8_t> keep = {'k', 'e', 'e', 'p'};
  WriteBytes(dir.File("out.wav"), keep);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{}, 2, "usage: psaudio RECORDING CHANNEL OUT.wav"},
      {{"clip.ps", "0"}, 2, "usage:"},
      {{"clip.ps", "16", "out.wav"}, 2, "psaudio: channel 16 is out of range (0-15)\n"},
      {{"clip.ps", "123", "out.wav"}, 2, "psaudio: channel 123 is out of range (0-15)\n"},
      {{"clip.ps", "99999999999999999999", "out.wav"}, 2,
       "psaudio: channel 99999999999999999999 is out of range (0-15)\n"},
      {{"clip.ps", "-1", "out.wav"}, 2, "psaudio: channel -1 is out of range (0-15)\n"},
      {{"clip.ps", "2x", "out.wav"}, 2, "psaudio: channel \"2x\" is not a number (0-15)\n"},
      {{"clip.ps", "", "out.wav"}, 2, "psaudio: channel \"\" is not a number (0-15)\n"},
      {{"clip.ps", "0", "out.wav", "more"}, 2, "usage:"},
      {{"--bogus", "clip.ps", "0", "out.wav"}, 2, "psaudio: unknown option --bogus\n"},
      {{"clip.ps", "0", "out.wav", "-x"}, 2, "psaudio: unknown option -x\n"},
      {{"missing.ps", "0", "out.wav"}, 1, "cannot open missing.ps: No such file or directory"},
      {{"notes.txt", "0", "out.wav"}, 1, "notes.txt is not a recording's data file"},
      {{"clip.ps", "1", "out.wav"}, 1, "clip.ps holds no audio of channel 1; it holds audio channels 0, 2"},
      {{"clip.ps", "0", "no/such/folder/out.wav"}, 1, "cannot write no/such/folder/out.wav: No such file"},
      {{"clip.ps", "0", "clip.ps"}, 1, "will not write over the recording clip.ps"},
      {{"clip.ps", "0", "./clip.psi"}, 1, "will not write over the recording's index file clip.psi"},
      {{"cut.ps", "2", "out.wav"},
       1,
       "cannot read buffer 7 of 8 of audio channel 2 in cut.ps: the data file ends inside it"},
      {{"bent.ps", "2", "out.wav"}, 1, "buffer 0 of 8 of audio channel 2 in bent.ps has a damaged header"},
      {{"other.ps", "1", "out.wav"}, 1, "other.ps: audio channel 1 is of stream type 0x91, not G.711 u-law (0x90)"},
  };
  const std::set<std::string> before = Names(dir.path);
  std::map<std::string, std::vector<uint8_t>> bytes;
  for (const std::string& name : before) bytes[name] = ReadBytes(dir.File(name));
  for (const Case& c : cases) {
    std::string args;
    for (const std::string& a : c.args) args += " '" + a + "'";
    SCOPED_TRACE("psaudio" + args);
    const Ran r = Psaudio(dir.path, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Names(dir.path), before);
    for (const std::string& name : before) EXPECT_TRUE(ReadBytes(dir.File(name)) == bytes[name]) << name << " changed";
  }
  // The same recording, asked properly, still gives its channel.
  for (const char* two : {"2", "02"}) {
    const Ran r = Psaudio(dir.path, {"clip.ps", two, "out.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadAudioFile(dir.File("out.wav")).bytes == plans[1].bytes);
  }
}

// The README's command, exactly as it stands there, on a recording of a board with eight
// inputs, each channel's audio a tone of its own, where the command expects it (the
// control centre's folder run/ of a checkout whose build/ is this build): it writes one
// file, which ffprobe and libavcodec find to be 8000 Hz mono audio holding the samples
// recorded on the channel the command names.
TEST(Psaudio, TheReadmeCommandGivesAPlayableFileOfTheChannelItNames) {
  const std::string marker = "<!-- command: recording audio -->";
  std::ifstream readme(std::string(KCAP_SOURCE_DIR) + "/README.md");
  std::string line, command;
  bool seen = false;
  while (std::getline(readme, line)) {
    if (line.find(marker) != std::string::npos) {
      seen = true;
    } else if (seen && line.rfind("    ", 0) == 0 && line.find_first_not_of(' ') != std::string::npos) {
      command = line.substr(line.find_first_not_of(' '));
      const size_t comment = command.find("  #");
      if (comment != std::string::npos) command.resize(comment);
      while (!command.empty() && command.back() == ' ') command.pop_back();
      break;
    }
  }
  ASSERT_TRUE(seen) << "README.md has no marker line " << marker << " before the command that writes a recording's "
                    << "audio channel as a playable file";
  ASSERT_FALSE(command.empty()) << "README.md has no indented command after " << marker;
  std::cout << "README: " << command << "\n";

  // The words of the command: the recording it reads (relative, ending in .ps).
  std::istringstream words(command);
  std::vector<std::string> tokens((std::istream_iterator<std::string>(words)), std::istream_iterator<std::string>());
  std::string recording;
  for (const std::string& t : tokens)
    if (t.size() > 3 && t.compare(t.size() - 3, 3, ".ps") == 0) {
      ASSERT_TRUE(recording.empty()) << "two recordings in the command";
      recording = t;
    }
  ASSERT_FALSE(recording.empty()) << "the command names no recording (a path ending in .ps)";
  ASSERT_NE(recording[0], '/') << "the command's recording is not in the checkout";

  TempDir dir;
  fs::create_symlink(KCAP_BINARY_DIR, dir.File("build"));
  fs::create_directories(fs::path(dir.File(recording)).parent_path());
  std::vector<AudioPlan> plans;
  std::map<uint32_t, double> tones;
  for (uint32_t ch = 0; ch < 8; ++ch) {
    AudioPlan p;
    p.channel = ch;
    tones[ch] = 437.5 + 187.5 * ch;
    p.bytes = Tone(tones[ch], 1024 * 40);
    plans.push_back(p);
  }
  Record(dir.File(recording), 8, plans);
  const std::set<std::string> before = Names(dir.path);
  const std::set<std::string> recordingFolder = Names(fs::path(dir.File(recording)).parent_path());

  const Ran r = RunIn(dir.path, command);
  std::cout << r.out << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  // The one file it wrote.
  std::vector<std::string> written;
  for (const std::string& n : Names(dir.path))
    if (!before.count(n)) written.push_back(dir.File(n));
  for (const std::string& n : Names(fs::path(dir.File(recording)).parent_path()))
    if (!recordingFolder.count(n)) written.push_back(fs::path(dir.File(recording)).parent_path().string() + "/" + n);
  ASSERT_EQ(written.size(), 1u) << "the command wrote " << written.size() << " files";
  const std::string out = written[0];

  // ffprobe's view.
  const Ran probe = RunIn(dir.path, std::string(FFPROBE) +
                                        " -v error -show_entries stream=codec_type,sample_rate,channels"
                                        " -of default=nw=1 " + Quote(out));
  std::cout << "ffprobe:\n" << probe.out << probe.err;
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "codec_type=audio\nsample_rate=8000\nchannels=1\n");

  // libavcodec's: the tone and the samples of one channel, the channel the command names.
  const AudioFile a = ReadAudioFile(out);
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.rate, 8000);
  EXPECT_EQ(a.channels, 1);
  ASSERT_GE(a.samples.size(), 4096u);
  const double hz = PeakHz(a.samples, 4096, 8000);
  int channel = -1;
  for (const auto& [ch, tone] : tones)
    if (std::fabs(hz - tone) <= 2 * 8000.0 / 4096) channel = int(ch);
  ASSERT_GE(channel, 0) << hz << " Hz is no channel's tone";
  std::cout << out << ": " << a.samples.size() << " samples, " << hz << " Hz, the tone of audio channel " << channel
            << "\n";
  EXPECT_EQ(a.samples, DecodeULaw(plans[size_t(channel)].bytes)) << "the file's samples are not channel "
                                                                  << channel << "'s";
  bool named = false;
  for (const std::string& t : tokens) named = named || t == std::to_string(channel);
  EXPECT_TRUE(named) << "the file holds audio channel " << channel << ", which the command does not name";
}

// The command line: --help and -h print the usage on standard output and succeed; the
// usage names the files a 32-input board records as the README does.
TEST(Psaudio, HelpPrintsTheUsage) {
  TempDir dir;
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const Ran r = Psaudio(dir.path, {option});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("usage: psaudio RECORDING CHANNEL OUT.wav\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("export1.ps"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("clip1.ps"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(Names(dir.path).empty());
}

// OUT that exists and is not a regular file is refused before anything is written: the
// link, FIFO, device, socket or folder stays what it was (a link still names its target,
// which stays as it was), and no temporary file is left beside it. A regular file of that
// name is still replaced.
TEST(Psaudio, WillNotReplaceWhatIsNotARegularFile) {
  TempDir dir;
  std::vector<AudioPlan> plans(1);
  plans[0].channel = 1;
  plans[0].bytes = Tone(600, 4096);
  Record(dir.File("clip.ps"), 8, plans);
  const std::vector<uint8_t> target = {'t', 'a', 'r', 'g', 'e', 't'};
  WriteBytes(dir.File("target.wav"), target);

  struct Case {
    std::string name;
    std::function<bool(const std::string&)> make;  // false: cannot be made here
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"link.wav", [](const std::string& p) { return ::symlink("target.wav", p.c_str()) == 0; }, "a symbolic link"},
      {"dangling.wav", [](const std::string& p) { return ::symlink("nowhere.wav", p.c_str()) == 0; },
       "a symbolic link"},
      {"fifo.wav", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, "a FIFO"},
      {"folder.wav", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }, "a folder"},
      {"socket.wav",
       [](const std::string& p) {
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         if (p.size() >= sizeof a.sun_path) return false;
         std::strcpy(a.sun_path, p.c_str());
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const bool made = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
         if (s >= 0) ::close(s);
         return made;
       },
       "a socket"},
      // Devices need the right to make them (root): the numbers of /dev/null and /dev/loop0.
      {"char.wav", [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
       "a character device"},
      {"block.wav", [](const std::string& p) { return ::mknod(p.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0; },
       "a block device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    if (!c.make(path)) {
      std::cout << "cannot make " << c.kind << " here: " << std::strerror(errno) << "; case left out\n";
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const std::string link = S_ISLNK(before.st_mode) ? fs::read_symlink(path).string() : "";
    const std::set<std::string> names = Names(dir.path);
    for (const std::string& given : {c.name, path}) {
      const Ran r = Psaudio(dir.path, {"clip.ps", "1", given});
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err, "psaudio: will not replace " + given + ": it is " + c.kind + ", not a regular file\n");
      EXPECT_EQ(r.out, "");
      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_rdev, before.st_rdev);
      EXPECT_EQ(Names(dir.path), names) << "a file was left beside it";
      EXPECT_TRUE(ReadBytes(dir.File("target.wav")) == target);
      if (S_ISLNK(before.st_mode)) {
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(path, ec).string(), link) << ec.message();
      }
    }
    fs::remove(path);
  }

  // A regular file is replaced, through a new file renamed into place.
  WriteBytes(dir.File("out.wav"), target);
  const Ran r = Psaudio(dir.path, {"clip.ps", "1", "out.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadAudioFile(dir.File("out.wav")).bytes == plans[0].bytes);
}

// Without its index a data file is read by a scan of its packets; one whose scan stops
// short of the end (cut inside an audio packet, or a packet's start code damaged) is
// refused with the byte where the scan stopped, and no file is written. The same file
// with its index is read through the index.
TEST(Psaudio, RefusesADataFileWhoseScanStopsShortOfItsEnd) {
  TempDir dir;
  std::vector<AudioPlan> plans(2);
  plans[0].channel = 0;
  plans[0].bytes = Tone(500, 10240);
  plans[1].channel = 2;
  plans[1].bytes = Tone(700, 10240);
  Record(dir.File("clip.ps"), 8, plans);
  const std::vector<uint8_t> whole = ReadBytes(dir.File("clip.ps"));
  // The packets: their offsets and PES stream ids, by the scan's own reading.
  std::vector<std::pair<size_t, uint8_t>> packets;
  {
    PsFile f;
    fs::copy_file(dir.File("clip.ps"), dir.File("alone.ps"));
    ASSERT_EQ(kPsOk, f.OpenRead(dir.File("alone.ps").c_str()));
    ASSERT_FALSE(f.IsIndexMode());
    EXPECT_EQ(f.ScanStop(), int64_t(whole.size()));
    EXPECT_EQ(f.ScanFileSize(), int64_t(whole.size()));
    for (size_t at = size_t(f.DataStart()); at + 32 <= whole.size();) {
      packets.emplace_back(at, whole[at + 3]);
      at += size_t(PsDecodeSize24(&whole[at + 24]));
    }
    fs::remove(dir.File("alone.ps"));
  }
  // The sixth packet of audio channel 2, in the middle of the file.
  size_t middle = 0, next = 0;
  int seen = 0;
  for (size_t i = 0; i + 1 < packets.size(); ++i)
    if (packets[i].second == 0xC2 && ++seen == 6) {
      middle = packets[i].first;
      next = packets[i + 1].first;
      break;
    }
  ASSERT_GT(middle, 0u);
  ASSERT_GT(next, middle + 64);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"cut inside an audio packet", {whole.begin(), whole.begin() + long(middle + 100)}});
  cases.push_back({"a packet's start code damaged", whole});
  cases.back().bytes[middle + 2] = 0x02;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(dir.File("bad.ps"), c.bytes);
    const std::set<std::string> before = Names(dir.path);
    const Ran r = Psaudio(dir.path, {"bad.ps", "2", "out.wav"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "psaudio: bad.ps: the data file is cut short or damaged at byte " + std::to_string(middle) +
                         " of " + std::to_string(c.bytes.size()) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Names(dir.path), before);
  }
  // A file cut at a packet's end holds whole packets: it is read, up to the cut.
  WriteBytes(dir.File("short.ps"), std::vector<uint8_t>(whole.begin(), whole.begin() + long(next)));
  const Ran r = Psaudio(dir.path, {"short.ps", "2", "out.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadAudioFile(dir.File("out.wav")).bytes.size(), 6u * 1024);
}

}  // namespace
