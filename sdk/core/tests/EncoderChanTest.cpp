// The encoder channel object against a scripted board: stream enable, frame intake and resync,
// counters and rates, stall checks, motion smoothing, analytics and register access, and the
// intake racing the exports and the monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SdkFixture.h"
#include "kcap/KcapChannels.h"
#include "kcap/Platform.h"
#include "kcap/StreamFrames.h"
#include "kcap_sdk.h"

using namespace kcaptest;
using kcap::SDK_object;
using namespace kcap::message;

namespace {

constexpr int64_t kSecond = 1000000000LL;

// A video frame message for direct intake.
struct Frame {
  std::vector<uint8_t> bytes;
  kcap::BoardMessageView view;
  Frame(uint32_t channel, uint32_t stream, uint32_t type, uint32_t seq, uint32_t length, uint32_t motionCount = 0) {
    bytes.assign(sizeof(VideoFrameDescriptor_t) + length, 0);
    VideoFrameDescriptor_t d{};
    d.channel = channel;
    d.subChannel = stream;
    d.seq = seq;
    d.length = length;
    d.codec = kCAPVideoCodec_H264;
    d.frameType = type;
    d.time = WallMs();
    d.motionCount = motionCount;
    d.width = 704;
    d.height = 576;
    std::memcpy(bytes.data(), &d, sizeof d);
    view.payloadType = PT_VIDEO_FRAME;
    view.channel = channel;
    view.subChannel = stream;
    view.payload = bytes.data();
    view.payloadSize = bytes.size();
  }
};

// Events of one callback type, in order.
std::vector<kCAPEventInfo_t> Events(int32_t type) {
  std::lock_guard<std::mutex> g(Received::Get().m);
  std::vector<kCAPEventInfo_t> out;
  size_t e = 0;
  for (const auto& i : Received::Get().infos) {
    if (i.payloadSize != sizeof(kCAPEventInfo_t)) continue;
    if (i.type == type) out.push_back(Received::Get().events[e]);
    ++e;
  }
  return out;
}

size_t VideoCount() {
  std::lock_guard<std::mutex> g(Received::Get().m);
  return Received::Get().video.size();
}

kCAPAnalyticsParams_t Analytics(uint32_t sens, uint32_t begin, uint32_t end, std::initializer_list<int> cells) {
  kCAPAnalyticsParams_t a{};
  a.motionSens = sens;
  a.motionSmoothBegin = begin;
  a.motionSmoothEnd = end;
  a.tamperSens = 3;
  for (int c : cells) a.motionMask[c / 8] |= static_cast<uint8_t>(0x80u >> (c % 8));
  return a;
}

}  // namespace

class EncoderChan : public SdkFixture {
 protected:
  std::shared_ptr<kcap::KcapEncoderChan> Open(uint32_t channel = 3) {
    backend->functions = {Function("f0", 0x8008, "S1")};
    SDK_object& sdk = Sdk();
    EXPECT_EQ(sdk.Open(DefaultParams(), 5000), 0u);
    for (int i = 0; i < 4000 && !log.Contains("All IPC Threads are successfully started."); ++i) usleep(5000);
    sdk.SetCallback(&Received::Callback, nullptr);
    board = backend->Board("f0");
    return sdk.GetBoard(0)->GetEncoderChan(channel);
  }
  std::shared_ptr<FakeBoard> board;
};

TEST_F(EncoderChan, StartCountsFramesAndEnablingRestartsBothStreams) {
  auto e = Open();
  EXPECT_EQ(e->Name(), "ChE.03");
  EXPECT_EQ(e->GetStreamName(1), "ENC_STREAM ChE.03(1) ");
  EXPECT_THROW(e->GetStreamName(2), std::logic_error);
  ASSERT_EQ(e->Start(0, true), 0u);
  EXPECT_EQ(board->Enabled(3, 0), 1);
  EXPECT_TRUE(log.Contains("ChE.03 video streamId(0) ENABLE"));

  e->OnFrame(Frame(3, 0, kCAPFrameType_Iframe, 1, 1000).view);
  e->OnFrame(Frame(3, 0, kCAPFrameType_Pframe, 2, 200).view);
  e->OnFrame(Frame(3, 0, kCAPFrameType_Pframe, 3, 300).view);
  e->OnFrame(Frame(3, 1, kCAPFrameType_Iframe, 1, 50).view);  // stream 1 not enabled: not counted
  EXPECT_EQ(VideoCount(), 3u);
  EXPECT_TRUE(log.Contains("ENC_STREAM ChE.03(0) codec:H ft:P w:704 h:576 seq:3 drops:0 loss:0 motion:0 tamper:0 sz:300"));

  const int64_t now = kcap::platform::MonotonicNs();
  kCAPCounter_t c{};
  ASSERT_EQ(e->GetCounters(now + 2 * kSecond, 0, &c), 0u);
  EXPECT_EQ(c.enabledSeconds, 2u);
  EXPECT_EQ(c.keyFrames, 1u);
  EXPECT_EQ(c.keyBytes, 1000u);
  EXPECT_EQ(c.otherFrames, 2u);
  EXPECT_EQ(c.otherBytes, 500u);
  EXPECT_EQ(e->GetCounters(now, 2, &c), 5u);
  // A stream never enabled has no counting time, whatever the machine's uptime.
  ASSERT_EQ(e->GetCounters(now + 2 * kSecond, 1, &c), 0u);
  EXPECT_EQ(c.enabledSeconds, 0u);
  EXPECT_EQ(c.keyFrames, 0u);

  // Rates over the counting time, and over the time since a snapshot.
  EXPECT_DOUBLE_EQ(e->GetBitRate(now + 2 * kSecond, 0), 1500.0 / 2 * 8);
  EXPECT_DOUBLE_EQ(e->GetDataRate(now + 2 * kSecond, 0, nullptr), 1.5);
  kCAPCounter_t snap{};
  EXPECT_DOUBLE_EQ(e->GetDataRate(now + 2 * kSecond, 0, &snap), 1.5);
  e->OnFrame(Frame(3, 0, kCAPFrameType_Pframe, 4, 10).view);
  EXPECT_DOUBLE_EQ(e->GetDataRate(now + 3 * kSecond, 0, &snap), 1.0);

  // Enabling stream 1 restarts stream 0's counters too.
  ASSERT_EQ(e->Start(1, true), 0u);
  ASSERT_EQ(e->GetCounters(kcap::platform::MonotonicNs(), 0, &c), 0u);
  EXPECT_EQ(c.keyFrames + c.otherFrames, 0u);
}

TEST_F(EncoderChan, DisablingOneStreamFreezesOnlyThatStream) {
  auto e = Open();
  ASSERT_EQ(e->Start(0, true), 0u);
  ASSERT_EQ(e->Start(1, true), 0u);
  usleep(1100000);
  ASSERT_EQ(e->Start(1, false), 0u);
  const int64_t now = kcap::platform::MonotonicNs();
  kCAPCounter_t c0{}, c1{};
  ASSERT_EQ(e->GetCounters(now + 10 * kSecond, 1, &c1), 0u);
  EXPECT_EQ(c1.enabledSeconds, 1u);  // frozen
  ASSERT_EQ(e->GetCounters(now + 10 * kSecond, 0, &c0), 0u);
  EXPECT_GE(c0.enabledSeconds, 11u);  // still running
  e->OnFrame(Frame(3, 1, kCAPFrameType_Iframe, 1, 10).view);
  ASSERT_EQ(e->GetCounters(now + 20 * kSecond, 1, &c1), 0u);
  EXPECT_EQ(c1.enabledSeconds, 1u);
  EXPECT_EQ(c1.keyFrames, 0u);
}

TEST_F(EncoderChan, RefusedStartKeepsThePreviousStateAndReportsNoStall) {
  auto e = Open();
  board->SetRequestStatus(-5);
  EXPECT_EQ(e->Start(0, true), 11u);
  EXPECT_FALSE(e->IsEnabled(0));
  e->CheckStall(kcap::platform::MonotonicNs() + 6 * kSecond);
  // (a loaded machine may bring the board's own integrity events; none is a stall)
  for (const auto& ev : Events(kCAPCallback_INTEGRITY))
    EXPECT_NE(ev.integrity, static_cast<uint32_t>(kCAPIntegrity_VIDEOSTALL)) << "state " << ev.state;

  board->SetRequestStatus(0);
  ASSERT_EQ(e->Start(0, true), 0u);
  e->OnFrame(Frame(3, 0, kCAPFrameType_Iframe, 1, 100).view);
  board->SetRequestStatus(-3);
  EXPECT_EQ(e->Start(0, false), 8u);
  EXPECT_TRUE(e->IsEnabled(0));
  kCAPCounter_t c{};
  ASSERT_EQ(e->GetCounters(kcap::platform::MonotonicNs(), 0, &c), 0u);
  EXPECT_EQ(c.keyFrames, 1u);
}

// Frames that come while an enable request is answered (the board's encoder may start before
// it replies) reach the application only when the request succeeded, in order, on the thread
// that delivers the stream; a failed request's frames never do. Frames beyond what the library
// holds are counted as dropped once the stream runs.
TEST_F(EncoderChan, FramesDuringAnEnableReachTheApplicationOnlyWhenItSucceeds) {
  auto e = Open();
  struct Row {
    const char* what;
    uint32_t stream;
    int32_t reply;    // the board's answer (internal code)
    uint32_t frames;  // frames that come while the request is answered
    uint32_t status;  // what Start returns
    std::vector<uint32_t> delivered;
    uint64_t dropped;  // the stream's dropped-frames counter afterwards
  };
  const uint32_t held = static_cast<uint32_t>(kcap::KcapChan::kMaxHeldFrames);
  std::vector<uint32_t> heldThenNext;
  for (uint32_t n = 1; n <= held; ++n) heldThenNext.push_back(n);
  heldThenNext.push_back(held + 3);
  const Row rows[] = {
      {"refused", 0, -5, 2, kCAP_STATUS_INVALID_PARAM, {}, 0},
      {"a core command failed", 1, -14, 2, kCAP_STATUS_GENERAL_FAILURE, {}, 0},
      {"timed out on the board", 1, -3, 2, kCAP_STATUS_TIMEOUT, {}, 0},
      {"refused, more frames than are held", 1, -5, held + 2, kCAP_STATUS_INVALID_PARAM, {}, 0},
      {"succeeded", 0, 0, 2, kCAP_STATUS_SUCCESS, {1, 2, 3}, 0},
      {"succeeded, more frames than are held", 0, 0, held + 2, kCAP_STATUS_SUCCESS, heldThenNext, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    board->SetHandler([&](MessageHeader_t& h, uint8_t*, int32_t& st, uint32_t& type) {
      if (h.command != CMD_SET_VIDEO_ENCODER_ENABLE) return false;
      for (uint32_t n = 1; n <= r.frames; ++n)
        e->OnFrame(Frame(3, r.stream, n == 1 ? kCAPFrameType_Iframe : kCAPFrameType_Pframe, n, 100).view);
      st = r.reply;
      type = PT_NULL;
      return true;
    });
    size_t before;
    {
      std::lock_guard<std::mutex> g(Received::Get().m);
      before = Received::Get().video.size();
    }
    EXPECT_EQ(e->Start(r.stream, true), r.status);
    board->SetHandler(nullptr);
    e->OnFrame(Frame(3, r.stream, kCAPFrameType_Pframe, r.frames + 1, 100).view);
    std::vector<uint32_t> seqs;
    {
      std::lock_guard<std::mutex> g(Received::Get().m);
      for (size_t i = before; i < Received::Get().video.size(); ++i) {
        const auto& v = Received::Get().video[i];
        if (v.channel == 3 && v.stream == r.stream) seqs.push_back(v.sequence);
      }
    }
    EXPECT_EQ(seqs, r.delivered);
    EXPECT_EQ(e->Drops(r.stream), r.dropped);
    ASSERT_EQ(e->Start(r.stream, false), 0u);
  }
}

TEST_F(EncoderChan, ResyncDiscardsPFramesUntilAKeyFrameAndOtherTypesAreRefused) {
  auto e = Open();
  ASSERT_EQ(e->Start(0, true), 0u);
  e->SetResync(0);
  e->OnFrame(Frame(3, 0, kCAPFrameType_Pframe, 1, 100).view);
  e->OnFrame(Frame(3, 0, kCAPFrameType_Pframe, 2, 100).view);
  EXPECT_EQ(VideoCount(), 0u);
  EXPECT_TRUE(log.Contains("ENC_STREAM ChE.03(0) RESYNC: discarding P-frame seq:2"));
  e->OnFrame(Frame(3, 0, kCAPFrameType_Bframe, 3, 100).view);
  EXPECT_TRUE(log.Contains("ENC_STREAM ChE.03(0) Received invalid frame type Bframe"));
  e->OnFrame(Frame(3, 0, kCAPFrameType_Iframe, 4, 100).view);
  e->OnFrame(Frame(3, 0, kCAPFrameType_Pframe, 5, 100).view);
  EXPECT_EQ(VideoCount(), 2u);
  EXPECT_TRUE(log.Contains("seq:5 drops:2 "));
  kCAPCounter_t c{};
  ASSERT_EQ(e->GetCounters(kcap::platform::MonotonicNs(), 0, &c), 0u);
  EXPECT_EQ(c.droppedFrames, 2u);
  EXPECT_EQ(c.keyFrames, 1u);
  EXPECT_EQ(c.otherFrames, 1u);
  // Board-reported drops count on a running stream only.
  EXPECT_EQ(e->AddDrops(0, 10), 12u);
  EXPECT_EQ(e->AddDrops(1, 10), 0u);
  EXPECT_THROW(e->AddDrops(2, 1), std::logic_error);
}

TEST_F(EncoderChan, StallIsReportedOnceWhenFramesStopAndOnceWhenTheyReturn) {
  // The board's monitor runs the checks every 20 ms against a 300 ms stall time.
  auto e = Open(5);
  Sdk().SetStallTimeMs(300);
  auto waitEvents = [](size_t n) {
    for (int i = 0; i < 3000 && Events(kCAPCallback_INTEGRITY).size() < n; ++i) usleep(10000);
    return Events(kCAPCallback_INTEGRITY);
  };
  const int64_t t0 = kcap::platform::MonotonicNs();
  ASSERT_EQ(e->Start(1, true), 0u);
  auto ev = waitEvents(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_GE(kcap::platform::MonotonicNs() - t0, 300000000LL);
  EXPECT_EQ(ev[0].integrity, static_cast<uint32_t>(kCAPIntegrity_VIDEOSTALL));
  EXPECT_EQ(ev[0].state, static_cast<uint32_t>(kCAPEventState_ASSERTED));
  EXPECT_EQ(ev[0].channel, 5u);
  EXPECT_EQ(ev[0].value, 1);
  // Still stalled over many more passes: no second report.
  usleep(500000);
  EXPECT_EQ(Events(kCAPCallback_INTEGRITY).size(), 1u);
  EXPECT_EQ(log.Count("EVENT:VIDEOSTALL"), 1u);
  e->OnFrame(Frame(5, 1, kCAPFrameType_Iframe, 1, 10).view);
  ev = waitEvents(2);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[1].integrity, static_cast<uint32_t>(kCAPIntegrity_VIDEOSTALL));
  EXPECT_EQ(ev[1].state, static_cast<uint32_t>(kCAPEventState_NORMAL));
  EXPECT_EQ(ev[1].value, 1);
}

TEST_F(EncoderChan, MotionIsSmoothedIntoEventsAndTheFramesMotionFlag) {
  auto e = Open();
  ASSERT_EQ(e->Start(0, true), 0u);
  // 8 cells, sensitivity 10 (one cell is motion), 300 ms to switch on, 600 ms to switch off.
  ASSERT_EQ(e->SetAnalyticsParams(Analytics(10, 300, 600, {0, 1, 2, 3, 24, 25, 26, 27})), 0u);
  EXPECT_TRUE(log.Contains("ChE.03  tamperSens=3   motionSens=10  motionSmoothBegin=300  motionSmoothEnd=600"));
  // The board gets mask value 9 in the set cells.
  const auto a = board->Analytics(3);
  EXPECT_EQ(a.motionMask[24 * 0 + 0], 9);
  EXPECT_EQ(a.motionMask[24 * 1 + 1], 9);  // packed bit 25: row 1, column 1
  EXPECT_EQ(a.motionMask[24 * 4 + 0], 0);

  uint32_t seq = 0;
  auto frame = [&](uint32_t count) {
    e->OnFrame(Frame(3, 0, kCAPFrameType_Pframe, ++seq, 10, count).view);
    usleep(10000);
  };
  // Frames every 10 ms with the given motion count until n motion events arrived (or 10 s);
  // returns the time it took.
  auto until = [&](uint32_t count, size_t n) {
    const int64_t t0 = kcap::platform::MonotonicNs();
    while (Events(kCAPCallback_MOTION).size() < n && kcap::platform::MonotonicNs() - t0 < 10 * kSecond) frame(count);
    return kcap::platform::MonotonicNs() - t0;
  };
  for (int i = 0; i < 10; ++i) frame(0);
  // A burst shorter than the switch-on time brings no event.
  const int64_t b0 = kcap::platform::MonotonicNs();
  for (int i = 0; i < 3; ++i) frame(2);
  if (kcap::platform::MonotonicNs() - b0 < 250000000LL) {
    EXPECT_TRUE(Events(kCAPCallback_MOTION).empty());
  }
  for (int i = 0; i < 10; ++i) frame(0);
  // The smoothing counts from the last frame without motion, one frame period (10 ms) before
  // until() starts its clock: the bounds allow that period and a little.
  constexpr int64_t kFramePeriod = 20000000LL;
  EXPECT_GE(until(2, 1), 300000000LL - kFramePeriod);
  auto ev = Events(kCAPCallback_MOTION);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].state, static_cast<uint32_t>(kCAPEventState_ASSERTED));
  EXPECT_EQ(ev[0].value, 25);  // 2 of 8 cells
  EXPECT_EQ(ev[0].channel, 3u);
  for (int i = 0; i < 5; ++i) frame(2);
  EXPECT_GE(until(0, 2), 600000000LL - kFramePeriod);
  ev = Events(kCAPCallback_MOTION);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].state, static_cast<uint32_t>(kCAPEventState_NORMAL));
  for (int i = 0; i < 5; ++i) frame(0);
  {
    // The frames' motion flag follows the smoothed state: off, on, off.
    std::lock_guard<std::mutex> g(Received::Get().m);
    const auto& v = Received::Get().video;
    std::vector<uint32_t> runs;
    for (const auto& f : v) {
      if (runs.empty() || runs.back() != f.motion) runs.push_back(f.motion);
    }
    EXPECT_EQ(runs, (std::vector<uint32_t>{0, 1, 0}));
  }

  // Sensitivity 0 needs every cell of the mask.
  ASSERT_EQ(e->SetAnalyticsParams(Analytics(0, 0, 0, {0, 1, 2, 3})), 0u);
  for (int i = 0; i < 20; ++i) frame(3);
  EXPECT_EQ(Events(kCAPCallback_MOTION).size(), 2u);
  until(4, 3);
  EXPECT_EQ(Events(kCAPCallback_MOTION).size(), 3u);
}

TEST_F(EncoderChan, AnalyticsReadBackAndOutOfRangeWrites) {
  auto e = Open();
  const auto set = Analytics(8, 250, 500, {5, 30, 64, 200});
  ASSERT_EQ(e->SetAnalyticsParams(set), 0u);
  kCAPAnalyticsParams_t got;
  std::memset(&got, 0xAB, sizeof got);
  ASSERT_EQ(e->GetAnalyticsParams(&got), 0u);
  EXPECT_EQ(std::memcmp(got.motionMask, set.motionMask, sizeof set.motionMask), 0);
  EXPECT_EQ(got.motionSens, 8u);
  EXPECT_EQ(got.motionSmoothBegin, 250u);
  EXPECT_EQ(got.motionSmoothEnd, 500u);
  EXPECT_EQ(got.tamperSens, 3u);
  for (uint8_t b : got.reserved) EXPECT_EQ(b, 0);

  struct Case {
    kCAPAnalyticsParams_t params;
    const char* line;
  };
  const Case cases[] = {
      {Analytics(11, 0, 0, {}), "ChE.03 motion sensitivity 11 exceeds max (10)"},
      {Analytics(1, 2001, 0, {}), "ChE.03 motion_smooth_begin_ms 2001 exceeds max (2000)"},
      {Analytics(1, 0, 2001, {}), "ChE.03 motion_smooth_end_ms 2001 exceeds max (2000)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e->SetAnalyticsParams(c.params), 11u) << c.line;
    EXPECT_TRUE(log.Contains(std::string("<ERROR> ") + c.line)) << c.line;
  }
  EXPECT_EQ(board->Count(CMD_SET_ANALYTICS_PARAMS), 1);
  // A refused write keeps what the last accepted one set.
  board->SetRequestStatus(-5);
  EXPECT_EQ(e->SetAnalyticsParams(Analytics(2, 10, 10, {1})), 11u);
  board->SetRequestStatus(0);
  ASSERT_EQ(e->GetAnalyticsParams(&got), 0u);
  EXPECT_EQ(got.motionSens, 8u);
}

TEST_F(EncoderChan, ParametersAndRegistersRoundTrip) {
  auto e = Open(9);
  VideoEncoderParams_t p{};
  p.codec = kCAPVideoCodec_H264;
  p.profile = 1;
  p.mode = 2;
  p.frameRate = 25;
  p.resolution = kCAPVideoResolution_4CIF;
  p.rateControl = kCAPRateControl_CBR;
  p.quality = 50;
  p.gopSize = 30;
  p.bitrate = 2000000;
  ASSERT_EQ(e->SetStreamParams(0, p), 0u);
  VideoEncoderParams_t q{};
  q.enabled = true;
  ASSERT_EQ(e->GetStreamParams(0, &q), 0u);
  EXPECT_FALSE(q.enabled);
  p.enabled = false;
  EXPECT_EQ(std::memcmp(&p.codec, &q.codec, sizeof p - offsetof(VideoEncoderParams_t, codec)), 0);
  ASSERT_EQ(e->Start(0, true), 0u);
  ASSERT_EQ(e->GetStreamParams(0, &q), 0u);
  EXPECT_TRUE(q.enabled);

  kCAPVideoInParams_t in{};
  in.hue = 1;
  in.gain = 77;
  in.agc = true;
  in.masks[3].height = 40;
  ASSERT_EQ(e->SetInputParams(in), 0u);
  kCAPVideoInParams_t back{};
  ASSERT_EQ(e->GetInputParams(&back), 0u);
  EXPECT_EQ(back.gain, 77u);
  EXPECT_TRUE(back.agc);
  EXPECT_EQ(back.masks[3].height, 40u);

  kCAPVideoEncoderCaps_t caps{};
  ASSERT_EQ(e->GetChannelCaps(&caps), 0u);
  EXPECT_EQ(caps.codecs, 7u);
  EXPECT_EQ(caps.framerate, 30u);

  // Channel 9 sits on the second video chip.
  auto b = SDK_object::Instance().GetBoard(0);
  ASSERT_EQ(b->RawRegisterWrite(9, 0, 0x1a, 0xff), 0u);
  EXPECT_TRUE(log.Contains("ChE.09 Write videoHw [dev=1 page=0 reg=0x1A value=0xFF] : The operation completed successfully."));
  uint32_t v = 0;
  ASSERT_EQ(b->RawRegisterRead(9, 0, 0x1a, &v), 0u);
  EXPECT_EQ(v, 0xFFu);
  ASSERT_EQ(b->RawRegisterRead(1, 0, 0x1a, &v), 0u);  // first chip
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(b->RawRegisterRead(16, 0, 0x1a, &v), 5u);
  EXPECT_TRUE(log.Contains("video_hw_raw_register_read : Invalid channel 16"));
  board->SetRequestStatus(-5);
  EXPECT_EQ(b->RawRegisterRead(9, 2, 0x1a, &v), 11u);
  EXPECT_TRUE(log.Contains("ChE.09 FAILED Read videoHw [dev=1 page=2 reg=0x1A] : "));

  // One statistics line per stream.
  SDK_object::Instance().LogStatistics();
  EXPECT_EQ(log.Count("STATISTICS::ENC_STREAM ChE."), 32u);
  EXPECT_TRUE(log.Contains("STATISTICS::ENC_STREAM ChE.09(0)  : dps=0.00, fps=0.00, bps=0.00 (0.00 kBit/s)"));
}

// Frame intake, analytics writes, counter reads and stall checks on separate threads.
TEST_F(EncoderChan, IntakeRacesAnalyticsCountersAndStallChecks) {
  auto e = Open();
  ASSERT_EQ(e->Start(0, true), 0u);
  std::atomic<bool> stop{false};
  std::thread intake([&] {
    for (uint32_t seq = 1; !stop; ++seq) {
      e->OnFrame(Frame(3, 0, seq % 10 == 1 ? kCAPFrameType_Iframe : kCAPFrameType_Pframe, seq, 64, seq % 5).view);
      if (seq % 7 == 0) e->SetResync(0);
    }
  });
  std::thread drops([&] {
    while (!stop) e->AddDrops(0, 1);
  });
  std::thread monitor([&] {
    while (!stop) {
      e->CheckStall(kcap::platform::MonotonicNs());
      kCAPCounter_t c{};
      e->GetCounters(kcap::platform::MonotonicNs(), 0, &c);
      e->GetDataRate(kcap::platform::MonotonicNs(), 0, nullptr);
    }
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(e->SetAnalyticsParams(Analytics(static_cast<uint32_t>(i % 11), 0, 0, {i, i + 1})), 0u);
  }
  stop = true;
  intake.join();
  drops.join();
  monitor.join();
  kCAPCounter_t c{};
  ASSERT_EQ(e->GetCounters(kcap::platform::MonotonicNs(), 0, &c), 0u);
  EXPECT_GT(c.keyFrames + c.otherFrames, 0u);
  EXPECT_EQ(c.keyFrames + c.otherFrames, VideoCount());
}
