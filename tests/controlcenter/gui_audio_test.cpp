// Audio monitoring in the control centre against kcapsim with the real board programs:
// the PC's sound output is the paced WAV sink of the board audio plugin (this process's
// ALSA default), so what was played is read back at the real rate. The chosen input's
// tone is heard, another choice switches it on the same stream, "None" stops it; and a
// table of frames shows what reaches the recorder and the sound output.
#include <gtest/gtest.h>
#include <wx/choice.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "app/ControlCenterIds.h"
#include "app/mainframe.h"
#include "gui_support.h"
#include "media/AudioCodecs.h"
#include "media_check.h"
#include "pscontainer/PsFile.h"
#include "recorder/kCAPVideoRecorder.h"

using namespace cctest;

namespace {

constexpr double kRate = 8000;
constexpr size_t kWindow = 4096;  // samples of a frequency reading: bins of about 2 Hz

class AudioMonitoring : public ::testing::Test {
 protected:
  void TearDown() override {
    app.stop();
    ::unsetenv("ALSA_CONFIG_PATH");
  }
  bool Start() {
    SimOptions o;
    o.args = {"--board", "8008"};
    if (!env.start(o)) {
      ADD_FAILURE() << env.error;
      return false;
    }
    // Set after kcapsim started: the board programs keep their own sound configuration.
    wav = UseAlsaSink(env.root() + "/pc");
    if (!app.startWithBoard()) {
      ADD_FAILURE() << app.error;
      return false;
    }
    return true;
  }
  // Chooses audio choice item `item` as the user would.
  void Choose(int item) {
    wxChoice* choice = app.frame()->m_audioChannelChoice;
    choice->SetSelection(item);
    wxCommandEvent event(wxEVT_CHOICE, ID_AUDIO_CHANNEL_CHOICE);
    event.SetInt(item);
    event.SetEventObject(choice);
    choice->GetEventHandler()->AddPendingEvent(event);
    app.pump(50);
  }
  // Pumps until the sink holds at least n samples; its samples.
  std::vector<int16_t> AwaitSamples(size_t n, int timeoutMs) {
    std::vector<int16_t> s;
    app.pumpUntil(
        [&] {
          s = SinkSamples(wav);
          return s.size() >= n;
        },
        timeoutMs);
    return s;
  }

  Environment env;
  InProcessApp app;
  std::string wav;
};

}  // namespace

TEST_F(AudioMonitoring, TheChosenInputIsHeardAnotherSwitchesItAndNoneStopsIt) {
  ASSERT_TRUE(Start());
  Mainframe* f = app.frame();
  const uint32_t inputs = f->SelectedBoard()->m_caps.audioInputs;
  ASSERT_GE(inputs, 6u);
  ASSERT_EQ(f->m_audioChannelChoice->GetCount(), inputs + 1);
  EXPECT_EQ(f->m_selectedAudioChannel, -1);
  // Nothing is played before a channel is chosen.
  app.pump(1500);
  EXPECT_TRUE(SinkSamples(wav).empty());
  EXPECT_FALSE(f->m_audioStreamReady);

  // Input 2 (item 3): its tone reaches the sink.
  Choose(3);
  EXPECT_EQ(f->m_selectedAudioChannel, 2);
  std::vector<int16_t> s = AwaitSamples(3 * kWindow, 30000);
  ASSERT_GE(s.size(), 3 * kWindow) << "the sound output got " << s.size() << " samples; "
                                    << f->m_audioDrops << " frames dropped for want of room; room now "
                                    << (f->m_audioStream ? Pa_GetStreamWriteAvailable(f->m_audioStream) : -1)
                                    << " " << (f->m_audioStream ? Pa_GetStreamWriteAvailable(f->m_audioStream) : -1);
  ASSERT_TRUE(f->m_audioStreamReady);
  const PaStream* stream = f->m_audioStream;
  const double first = TailPeakHz(s, kWindow, kRate);
  std::cout << "input 2: " << s.size() << " samples, dominant " << first << " Hz (tone " << ToneOf(2) << " Hz)\n";
  EXPECT_NEAR(first, ToneOf(2), kRate / kWindow);

  // Input 5 (item 6) on the same stream.
  Choose(6);
  EXPECT_EQ(f->m_selectedAudioChannel, 5);
  const size_t atSwitch = SinkSamples(wav).size();
  s = AwaitSamples(atSwitch + 4 * kWindow, 30000);
  ASSERT_GE(s.size(), atSwitch + 4 * kWindow);
  const double second = TailPeakHz(s, kWindow, kRate);
  std::cout << "input 5: dominant " << second << " Hz (tone " << ToneOf(5) << " Hz)\n";
  EXPECT_NEAR(second, ToneOf(5), kRate / kWindow);
  EXPECT_EQ(f->m_audioStream, stream);
  EXPECT_TRUE(f->m_audioStreamReady);

  // "None": once the sound output played what it held, nothing more arrives.
  Choose(0);
  EXPECT_EQ(f->m_selectedAudioChannel, -1);
  app.pump(1500);
  const size_t stopped = SinkSamples(wav).size();
  app.pump(2000);
  const size_t later = SinkSamples(wav).size();
  std::cout << "none: " << stopped << " samples, 2 s later " << later << "\n";
  EXPECT_EQ(later, stopped);
  EXPECT_EQ(f->m_audioStream, stream);

  // Chosen again: the same stream plays on.
  Choose(3);
  s = AwaitSamples(later + 3 * kWindow, 30000);
  ASSERT_GE(s.size(), later + 3 * kWindow);
  EXPECT_NEAR(TailPeakHz(s, kWindow, kRate), ToneOf(2), kRate / kWindow);
  EXPECT_EQ(f->m_audioStream, stream);
}

namespace {

struct FrameCase {
  const char* name;
  uint32_t board;      // library board index of the frame
  uint8_t flag;        // the frame's flag byte
  uint32_t codec;
  uint32_t channel;
  bool recording;      // a recording is running (its files open)
  bool recorded;       // expected: the recorder takes it
  bool played;         // expected: the sound output plays it
};

// A frame of one mu-law value, so that what reaches the sink and the file is known by it.
std::vector<uint8_t> Frame(uint8_t value) { return std::vector<uint8_t>(1024, value); }

}  // namespace

TEST_F(AudioMonitoring, WhatReachesTheRecorderAndTheSoundOutput) {
  ASSERT_TRUE(Start());
  Mainframe* f = app.frame();
  // Only the table's frames: the board's own audio is switched off.
  ASSERT_EQ(f->SelectedBoard()->SetAudioStreams(false), 0u);
  app.pump(1000);
  Choose(2);  // listening to input 1
  ASSERT_EQ(f->m_selectedAudioChannel, 1);

  const FrameCase cases[] = {
      {"listened channel, recording", 0, 0, kCAPAudioCodec_G711u, 1, true, true, true},
      {"listened channel, no recording", 0, 0, kCAPAudioCodec_G711u, 1, false, false, true},
      {"other channel, recording", 0, 0, kCAPAudioCodec_G711u, 4, true, true, false},
      {"other channel, no recording", 0, 0, kCAPAudioCodec_G711u, 4, false, false, false},
      {"other board", 1, 0, kCAPAudioCodec_G711u, 1, true, false, false},
      {"flag byte set", 0, 1, kCAPAudioCodec_G711u, 1, true, false, false},
      {"A-law", 0, 0, kCAPAudioCodec_G711a, 1, true, false, false},
      {"PCM", 0, 0, kCAPAudioCodec_PCM, 1, true, false, false},
      {"channel 40", 0, 0, kCAPAudioCodec_G711u, 40, true, false, false},
  };
  const std::string file = env.root() + "/table.ps";
  AudioDecompressor mulaw;
  mulaw.Clear();
  ASSERT_TRUE(mulaw.Init(MediaCodec::G711U, 8000, 0));

  std::vector<int16_t> sampleOf;  // per case: the one sample its frame decodes to
  std::vector<uint32_t> recordedFrames;
  boost::shared_ptr<kCAPVideoRecorder> recorder(new kCAPVideoRecorder(file, 1024, 8));
  ASSERT_TRUE(recorder->Open(0, kCAPVideoCodec_H264, 704, 288));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const FrameCase& c = cases[i];
    // Values 0x10, 0x18, ...: one loud, distinct sample each.
    const uint8_t value = uint8_t(0x10 + 8 * i);
    std::vector<uint8_t> data = Frame(value);
    int16_t decoded[4] = {};
    ASSERT_EQ(mulaw.Decode(decoded, sizeof decoded, data.data(), 4), 8);
    sampleOf.push_back(decoded[0]);

    f->m_recorder = c.recording ? recorder : boost::shared_ptr<kCAPVideoRecorder>();
    f->m_recorderOpened = c.recording;
    const uint32_t before = recorder->m_frameCount;
    kCAPAudioFrameInfo_t frame{};
    frame.channel = c.channel;
    frame.loss = c.flag;
    frame.codec = c.codec;
    frame.timeStamp.seconds = 1521800096 + int64_t(i);
    frame.dataSize = uint32_t(data.size());
    frame.data = data.data();
    f->HandleAudioCallback(c.board, &frame);
    recordedFrames.push_back(recorder->m_frameCount - before);
    // Each played frame gets the sink to itself for its 128 ms.
    app.pump(300);
  }
  f->m_recorder.reset();
  f->m_recorderOpened = false;
  recorder->Close();
  app.pump(1000);

  // What the sink played: runs of each case's sample.
  const std::vector<int16_t> played = SinkSamples(wav);
  auto playedRun = [&](int16_t value) {
    size_t run = 0, best = 0;
    for (int16_t s : played) {
      run = s == value ? run + 1 : 0;
      best = std::max(best, run);
    }
    return best;
  };
  // What the file holds: audio packets by their first data byte.
  PsFile reader;
  ASSERT_EQ(reader.OpenRead(file.c_str()), kPsOk);
  std::vector<std::pair<uint16_t, uint8_t>> packets;  // (channel, value)
  for (uint32_t n = 0; n < reader.GetPacketCount(kPsAllChannels); ++n) {
    std::vector<uint8_t> buffer(1 << 16);
    PsPacketInfo p{};
    p.channel = kPsAllChannels;
    p.packetNumber = n;
    p.packetBuffer = buffer.data();
    p.formattedSize = uint32_t(buffer.size());
    ASSERT_EQ(reader.ReadPacket(&p), kPsOk);
    const size_t header = 32 + ((buffer[20] & 0x7F) - 11);
    packets.push_back({p.channel, buffer[header]});
  }
  std::cout << "case                            recorder  file  sink\n";
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const FrameCase& c = cases[i];
    const uint8_t value = uint8_t(0x10 + 8 * i);
    const bool inFile = std::any_of(packets.begin(), packets.end(),
                                    [&](const std::pair<uint16_t, uint8_t>& p) { return p.second == value; });
    const bool inSink = playedRun(sampleOf[i]) >= 1024;
    std::printf("%-32s %8u %5s %5s\n", c.name, recordedFrames[i], inFile ? "yes" : "no", inSink ? "yes" : "no");
    EXPECT_EQ(recordedFrames[i], c.recorded ? 1u : 0u) << c.name;
    EXPECT_EQ(inFile, c.recorded) << c.name;
    EXPECT_EQ(inSink, c.played) << c.name;
    if (inFile) {
      // Audio channel c is the container's entry 16 + c.
      for (const auto& p : packets) {
        if (p.second == value) {
          EXPECT_EQ(p.first, 16 + c.channel) << c.name;
        }
      }
    }
  }
}
