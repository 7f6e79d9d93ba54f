// The audio channel object against a scripted board: stream start and the frames it lets
// through, counters, encoder and input settings, a refused start, the stall check and the
// statistics line.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "SdkFixture.h"
#include "kcap/KcapBoard.h"
#include "kcap/KcapChannels.h"
#include "kcap/SdkObject.h"
#include "kcap/Platform.h"
#include "kcap_sdk.h"

using namespace kcaptest;
using kcap::SDK_object;
using namespace kcap::message;

namespace {

std::vector<kCAPAudioFrameInfo_t> Audio() {
  std::lock_guard<std::mutex> g(Received::Get().m);
  return Received::Get().audio;
}

bool WaitAudio(size_t n) {
  for (int i = 0; i < 4000; ++i) {
    if (Audio().size() >= n) return true;
    usleep(5000);
  }
  return false;
}

// Audio stall notifications so far: (channel, state).
std::vector<std::pair<uint32_t, uint32_t>> Stalls() {
  std::lock_guard<std::mutex> g(Received::Get().m);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  size_t e = 0;
  for (const auto& i : Received::Get().infos) {
    if (i.payloadSize != sizeof(kCAPEventInfo_t)) continue;
    const kCAPEventInfo_t& ev = Received::Get().events[e++];
    if (i.type == kCAPCallback_INTEGRITY && ev.integrity == kCAPIntegrity_AUDIOSTALL) {
      EXPECT_EQ(ev.value, 0);
      out.emplace_back(ev.channel, ev.state);
    }
  }
  return out;
}

}  // namespace

class AudioChan : public SdkFixture {
 protected:
  std::shared_ptr<kcap::KcapAudioChan> Open(uint32_t channel = 3) {
    backend->functions = {Function("f0", 0x8008, "S1")};
    SDK_object& sdk = Sdk();
    EXPECT_EQ(sdk.Open(DefaultParams(), 5000), 0u);
    for (int i = 0; i < 4000 && !log.Contains("All IPC Threads are successfully started."); ++i) usleep(5000);
    sdk.SetCallback(&Received::Callback, nullptr);
    board = backend->Board("f0");
    return sdk.GetBoard(0)->GetAudioChan(channel);
  }
  std::shared_ptr<FakeBoard> board;
};

TEST_F(AudioChan, StartedStreamDeliversAndCountsItsFramesOnly) {
  auto a = Open();
  EXPECT_EQ(a->Name(), "ChA.03");
  EXPECT_EQ(a->GetStreamName(0), "AUD_STREAM ChA.03 ");
  EXPECT_EQ(a->GetStreamName(1), "AUD_INVALID");

  // Not started: neither delivered nor counted.
  ASSERT_EQ(board->SendAudio(3, 0, 1, kCAPAudioCodec_G711u, 100), 0);
  usleep(200000);
  EXPECT_TRUE(Audio().empty());

  ASSERT_EQ(a->Start(true), 0u);
  EXPECT_EQ(board->AudioEnabled(3), 1);
  EXPECT_TRUE(log.Contains("ChA.03 audio ENABLE"));
  ASSERT_EQ(board->SendAudio(3, 0, 2, kCAPAudioCodec_G711u, 1024, 4), 0);
  ASSERT_EQ(board->SendAudio(3, 1, 3, kCAPAudioCodec_G711u, 50), 0);  // stream 1 carries nothing
  ASSERT_EQ(board->SendAudio(4, 0, 4, kCAPAudioCodec_PCM, 50), 0);    // another channel, not started
  ASSERT_EQ(board->SendAudio(3, 0, 5, kCAPAudioCodec_PCM, 2048), 0);
  ASSERT_TRUE(WaitAudio(2));
  usleep(100000);
  const auto got = Audio();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].channel, 3u);
  EXPECT_EQ(got[0].sequence, 2u);
  EXPECT_EQ(got[0].drops, 4u);
  EXPECT_EQ(got[0].codec, static_cast<uint32_t>(kCAPAudioCodec_G711u));
  EXPECT_EQ(got[0].dataSize, 1024u);
  EXPECT_EQ(got[1].sequence, 5u);
  EXPECT_EQ(got[1].codec, static_cast<uint32_t>(kCAPAudioCodec_PCM));
  EXPECT_EQ(got[1].dataSize, 2048u);
  EXPECT_TRUE(log.Contains("AUD_STREAM ChA.03  codec:P seq:5 drops:0 sz:2048"));

  kCAPCounter_t c{};
  ASSERT_EQ(a->GetCounters(kcap::platform::MonotonicNs(), 0, &c), 0u);
  EXPECT_EQ(c.keyFrames, 2u);
  EXPECT_EQ(c.keyBytes, 3072u);
  EXPECT_EQ(c.otherFrames, 0u);

  // Board-reported drops count on the running stream and show in the next frame's line.
  board->SendEvent(EV_AUDIO_FRAMES_DROPPED, 3, EVS_ASSERTED, 3);
  for (int i = 0; i < 2000 && a->Drops(0) == 0; ++i) usleep(5000);
  EXPECT_EQ(a->Drops(0), 3u);
  ASSERT_EQ(board->SendAudio(3, 0, 9, kCAPAudioCodec_G711a, 10), 0);
  ASSERT_TRUE(WaitAudio(3));
  EXPECT_TRUE(log.Contains("AUD_STREAM ChA.03  codec:A seq:9 drops:3 sz:10"));

  // Stopped: frames are neither delivered nor counted, the counting time freezes.
  ASSERT_EQ(a->Start(false), 0u);
  EXPECT_EQ(board->AudioEnabled(3), 0);
  EXPECT_TRUE(log.Contains("ChA.03 audio DISABLE"));
  ASSERT_EQ(board->SendAudio(3, 0, 10, kCAPAudioCodec_G711a, 10), 0);
  usleep(200000);
  EXPECT_EQ(Audio().size(), 3u);
  ASSERT_EQ(a->GetCounters(kcap::platform::MonotonicNs() + 100LL * 1000000000, 0, &c), 0u);
  EXPECT_EQ(c.keyFrames, 3u);
  EXPECT_LT(c.enabledSeconds, 10u);

  // The statistics line of the audio stream follows the encoder streams'.
  SDK_object::Instance().GetBoard(0)->LogStatistics(kcap::platform::MonotonicNs());
  EXPECT_TRUE(log.Contains("STATISTICS::AUD_STREAM ChA.03  : dps="));
  EXPECT_TRUE(log.Contains("STATISTICS::AUD_STREAM ChA.15  : dps="));
  EXPECT_FALSE(log.Contains("STATISTICS::AUD_INVALID"));
}

// Audio frames that come while an enable request is answered reach the application only when
// the request succeeded, in order; a failed request's frames never do (as for encoder streams).
TEST_F(AudioChan, FramesDuringAnEnableReachTheApplicationOnlyWhenItSucceeds) {
  auto a = Open();
  // One audio frame as the receive thread hands it to the channel.
  const auto frame = [](uint32_t seq, std::vector<uint8_t>& bytes) {
    bytes.assign(sizeof(AudioFrameDescriptor_t) + 16, 0);
    AudioFrameDescriptor_t d{};
    d.channel = 3;
    d.seq = seq;
    d.length = 16;
    d.codec = kCAPAudioCodec_G711u;
    d.time = WallMs();
    std::memcpy(bytes.data(), &d, sizeof d);
    kcap::BoardMessageView v;
    v.payloadType = PT_AUDIO_FRAME;
    v.channel = 3;
    v.subChannel = 0;
    v.payload = bytes.data();
    v.payloadSize = bytes.size();
    return v;
  };
  struct Row {
    const char* what;
    int32_t reply;    // the board's answer (internal code)
    uint32_t status;  // what Start returns
    std::vector<uint32_t> delivered;
  };
  const Row rows[] = {
      {"refused", -5, kCAP_STATUS_INVALID_PARAM, {}},
      {"a core command failed", -14, kCAP_STATUS_GENERAL_FAILURE, {}},
      {"succeeded", 0, kCAP_STATUS_SUCCESS, {1, 2, 3}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> b1, b2, b3;
    board->SetHandler([&](MessageHeader_t& h, uint8_t*, int32_t& st, uint32_t& type) {
      if (h.command != CMD_SET_AUDIO_ENCODER_ENABLE) return false;
      a->OnFrame(frame(1, b1));
      a->OnFrame(frame(2, b2));
      st = r.reply;
      type = PT_NULL;
      return true;
    });
    const size_t before = Audio().size();
    EXPECT_EQ(a->Start(true), r.status);
    board->SetHandler(nullptr);
    a->OnFrame(frame(3, b3));
    std::vector<uint32_t> seqs;
    const auto got = Audio();
    for (size_t i = before; i < got.size(); ++i)
      if (got[i].channel == 3) seqs.push_back(got[i].sequence);
    EXPECT_EQ(seqs, r.delivered);
    ASSERT_EQ(a->Start(false), 0u);
  }
}

TEST_F(AudioChan, EncoderAndInputSettingsTravelAndAnUnofferedCodecIsRefusedUnsent) {
  auto a = Open(5);
  kCAPAudioEncoderParams_t enc{kCAPAudioCodec_G711a, 1024, kCAPAudioBitRate_64Kbps};
  ASSERT_EQ(a->SetEncoderParams(enc), 0u);
  EXPECT_TRUE(log.Contains("ChA.05 set audio enc : codec=G711a   samplesPerBuffer=1024  bitrate=32"));
  kCAPAudioEncoderParams_t back{};
  ASSERT_EQ(a->GetEncoderParams(&back), 0u);
  EXPECT_EQ(back.codec, static_cast<uint32_t>(kCAPAudioCodec_G711a));
  EXPECT_EQ(back.samplesPerBuffer, 1024u);
  EXPECT_EQ(back.bitrate, static_cast<uint32_t>(kCAPAudioBitRate_64Kbps));
  EXPECT_TRUE(log.Contains("ChA.05 get audio enc : codec=G711a   samplesPerBuffer=1024  bitrate=32"));

  // G726 is not among the board's audio encoder codecs: refused before anything is sent.
  const int sent = board->Count(CMD_SET_AUDIO_ENCODER_PARAMS);
  EXPECT_EQ(a->SetEncoderParams(kCAPAudioEncoderParams_t{kCAPAudioCodec_G726, 1024, 8}), 13u);
  EXPECT_EQ(a->SetEncoderParams(kCAPAudioEncoderParams_t{0, 1024, 8}), 13u);
  EXPECT_TRUE(log.Contains("Unsupported audio codec: G726"));
  EXPECT_EQ(board->Count(CMD_SET_AUDIO_ENCODER_PARAMS), sent);
  ASSERT_EQ(a->GetEncoderParams(&back), 0u);
  EXPECT_EQ(back.codec, static_cast<uint32_t>(kCAPAudioCodec_G711a));

  ASSERT_EQ(a->SetInputParams(kCAPAudioInParams_t{77}), 0u);
  EXPECT_TRUE(log.Contains("ChA.05 set audio input params : gain=77"));
  kCAPAudioInParams_t in{};
  ASSERT_EQ(a->GetInputParams(&in), 0u);
  EXPECT_EQ(in.gain, 77);
  EXPECT_TRUE(log.Contains("ChA.05 get audio input params : gain=77"));

  // A refused request copies nothing out.
  board->SetRequestStatus(-5);
  in.gain = 12;
  EXPECT_EQ(a->GetInputParams(&in), 11u);
  EXPECT_EQ(in.gain, 12);
  EXPECT_EQ(a->SetEncoderParams(enc), 11u);
}

TEST_F(AudioChan, StallIsReportedOnceEachWayAndARefusedStartRaisesNone) {
  auto a = Open(2);
  SDK_object::Instance().SetStallTimeMs(300);
  // A start the board refuses leaves the stream off: no stall follows.
  board->SetRequestStatus(-5);
  EXPECT_EQ(a->Start(true), 11u);
  EXPECT_FALSE(a->IsEnabled(0));
  usleep(700000);
  EXPECT_TRUE(Stalls().empty());

  board->SetRequestStatus(0);
  ASSERT_EQ(a->Start(true), 0u);
  for (int i = 0; i < 4000 && Stalls().empty(); ++i) usleep(5000);
  ASSERT_EQ(Stalls().size(), 1u);
  EXPECT_EQ(Stalls()[0], std::make_pair(2u, static_cast<uint32_t>(kCAPEventState_ASSERTED)));
  usleep(200000);
  EXPECT_EQ(Stalls().size(), 1u);

  // Frames come back: normal again, once. The monitor checks every 20 ms, frames come every 50.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(board->SendAudio(2, 0, static_cast<uint32_t>(i), kCAPAudioCodec_G711u, 8), 0);
    usleep(50000);
  }
  const auto s = Stalls();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1], std::make_pair(2u, static_cast<uint32_t>(kCAPEventState_NORMAL)));

  // A failed stop keeps the stream running; a stopped stream never stalls.
  board->SetRequestStatus(-3);
  EXPECT_EQ(a->Start(false), 8u);
  EXPECT_TRUE(a->IsEnabled(0));
  board->SetRequestStatus(0);
  ASSERT_EQ(a->Start(false), 0u);
  const size_t before = Stalls().size();
  usleep(800000);
  EXPECT_EQ(Stalls().size(), before);
}
