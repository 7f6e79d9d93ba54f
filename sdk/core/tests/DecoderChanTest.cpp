// The decoder side of the library: the throttle's arithmetic and the discard rule as tables, and
// the decoder channel against a scripted board: enable, parameters, frames through the C API
// (refused input changes nothing; accepted frames arrive whole), a full ring, and drops on the
// board's streams shedding decoder input.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>

#include "SdkFixture.h"
#include "kcap/KcapBoard.h"
#include "kcap/KcapDecoderChan.h"
#include "kcap/Platform.h"
#include "kcap/StreamFrames.h"
#include "kcap_sdk.h"

using namespace kcaptest;
using kcap::SDK_object;
using namespace kcap::message;

namespace {

constexpr int64_t kMs = 1000000LL;
constexpr int64_t kSecond = 1000 * kMs;

// ---- throttle arithmetic ----------------------------------------------------------------------

struct PassRow {
  int64_t atMs;          // since the board (and its controller) were made
  uint64_t dropSum;      // drops of all streams at that pass
  uint64_t rate;         // drops per second the pass measures
  double percent;        // the controller's output, two decimals
  uint32_t channelPct;   // what every decoder is told
};

struct Scenario {
  const char* name;
  std::vector<PassRow> passes;
};

TEST(Throttle, PassesOverTheControllerAsTables) {
  const std::vector<Scenario> scenarios = {
      // 4 drops a second: 2.5 x the smoothed rate plus a derivative that fades with the board's age.
      {"steady drops",
       {{1000, 4, 4, 3.60, 3}, {2000, 8, 4, 5.31, 5}, {3000, 12, 4, 6.67, 6}}},
      {"no drops", {{1000, 0, 0, 0, 0}, {2000, 0, 0, 0, 0}}},
      // Within the first second: no rate and no derivative (no division by a zero interval).
      {"first second", {{400, 7, 0, 0, 0}, {900, 9, 0, 0, 0}}},
      // A pass less than a second after the last: rate 0, but the sum and time move on, so
      // the next full second counts only its own drops.
      {"sub-second pass", {{1000, 0, 0, 0, 0}, {1500, 10, 0, 0, 0}, {2500, 14, 4, 3.30, 3}}},
      // Counters restarted below the last sum: no drops, not 1.8e19 of them.
      {"counter restart", {{1000, 100, 100, 90.00, 90}, {2000, 5, 0, 50.25, 50}, {3000, 9, 4, 38.90, 38}}},
      // An output above 99 % is limited for the decoders.
      {"overload", {{1000, 1000, 1000, 900.00, 99}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    const int64_t t0 = 5 * kSecond;
    kcap::ThrottleController c(t0);
    kcap::ThrottleAccount account;
    account.timeNs = t0;
    for (const auto& p : sc.passes) {
      SCOPED_TRACE(p.atMs);
      const kcap::ThrottleStep s = kcap::StepThrottle(c, account, t0 + p.atMs * kMs, p.dropSum);
      EXPECT_EQ(s.rate, p.rate);
      EXPECT_NEAR(s.percent, p.percent, 1e-9);
      EXPECT_EQ(s.channelPct, p.channelPct);
      EXPECT_EQ(account.dropSum, p.dropSum);
      EXPECT_EQ(account.timeNs, t0 + p.atMs * kMs);
    }
  }
}

TEST(Throttle, ControllerStepsStayFiniteAndLongSteadyDropsAskForAboutTenPercent) {
  kcap::ThrottleController c(0);
  // First second: no derivative, only the proportional term of the smoothed rate.
  EXPECT_DOUBLE_EQ(c.Update(kSecond / 2, 10), 2.5 * 3.0);
  kcap::ThrottleController steady(0);
  kcap::ThrottleAccount account;
  kcap::ThrottleStep s;
  for (int i = 1; i <= 30; ++i) s = kcap::StepThrottle(steady, account, i * kSecond, 4u * i);
  EXPECT_EQ(s.channelPct, 10u);
  EXPECT_NEAR(steady.Smoothed(), 4.0, 0.001);
}

// ---- discard rule -----------------------------------------------------------------------------

TEST(DecoderDiscard, TheLastShareOfEachEstimatedSecondButNoH264KeyFrame) {
  constexpr uint32_t I = kCAPFrameType_Iframe, P = kCAPFrameType_Pframe;
  constexpr uint32_t H = kCAPVideoCodec_H264, J = kCAPVideoCodec_MJPEG;
  struct Row {
    uint32_t pct;
    double fps;
    uint32_t count, type, codec;
    bool discard;
  };
  const Row rows[] = {
      {10, 25, 22, P, H, false}, {10, 25, 23, P, H, true},  {10, 25, 24, P, H, true},
      {10, 25, 0, P, H, false},  {10, 25, 24, I, H, false}, {10, 25, 23, I, J, true},
      {10, 25, 23, P, J, false}, {0, 25, 24, P, H, false},  {10, 0, 24, P, H, false},
      {99, 25, 1, P, H, true},   {99, 25, 0, P, H, false},  {50, 4.5, 3, I, J, true},
      {50, 4.5, 2, I, J, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(kcap::KcapDecoderChan::Discards(r.pct, r.fps, r.count, r.type, r.codec), r.discard)
        << "pct " << r.pct << " fps " << r.fps << " count " << r.count << " type " << r.type << " codec " << r.codec;
  }
}

TEST(DecoderDiscard, TheShareIsLimitedTo99) {
  kcap::KcapDecoderChan d(nullptr, 0);
  for (const auto& [in, out] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {10, 10}, {99, 99}, {100, 99}, {150, 99}}) {
    d.SetThrottlePct(in);
    EXPECT_EQ(d.ThrottlePct(), out) << in;
  }
}

// ---- scripted board ---------------------------------------------------------------------------

// The decoder requests as a board answers them.
struct DecoderBoard {
  std::mutex m;
  int32_t status = 0;
  std::map<uint32_t, MsgVideoDecoderParams_t> params;
  std::map<uint32_t, uint32_t> enables;
  std::vector<MessageHeader_t> enableHeaders;

  void Install(FakeBoard& b) {
    b.SetHandler([this](MessageHeader_t& h, uint8_t* p, int32_t& st, uint32_t& type) {
      std::lock_guard<std::mutex> g(m);
      st = status;
      type = PT_NULL;
      switch (h.command) {
        case CMD_SET_VIDEO_DECODER_PARAMS:
          if (st == 0) std::memcpy(&params[h.channel], p, sizeof(MsgVideoDecoderParams_t));
          return true;
        case CMD_GET_VIDEO_DECODER_PARAMS:
          std::memcpy(p, &params[h.channel], sizeof(MsgVideoDecoderParams_t));
          type = PT_VIDEO_DECODER_PARAMS;
          return true;
        case CMD_SET_VIDEO_DECODER_ENABLE:
          if (st == 0) std::memcpy(&enables[h.channel], p, 4);
          enableHeaders.push_back(h);
          return true;
        default: return false;
      }
    });
  }
  void SetStatus(int32_t s) {
    std::lock_guard<std::mutex> g(m);
    status = s;
  }
};

struct BoardFrame {
  MessageHeader_t header{};
  VideoFrameDescriptor_t frame{};
  std::vector<uint8_t> data;
};

// Every message the host sent on the video stream channel so far.
std::vector<BoardFrame> Drain(FakeBoard& b, uint32_t waitMs = 200) {
  std::vector<BoardFrame> out;
  std::vector<uint8_t> buf;
  while (b.ReceiveVideo(buf, waitMs) > 0) {
    BoardFrame r;
    std::memcpy(&r.header, buf.data(), sizeof r.header);
    std::memcpy(&r.frame, buf.data() + sizeof r.header, sizeof r.frame);
    r.data.assign(buf.begin() + kVideoFrameHeadSize, buf.end());
    out.push_back(std::move(r));
  }
  return out;
}

kCAPDecoderFrame_t Frame(uint32_t ch, uint32_t type, uint32_t seq, std::vector<uint8_t>& data,
                         uint32_t codec = kCAPVideoCodec_H264) {
  kCAPDecoderFrame_t f{};
  f.channel = ch;
  f.sequence = seq;
  f.codec = codec;
  f.frameType = type;
  f.width = 704;
  f.height = 576;
  f.timeStamp.seconds = 1700000000;
  f.timeStamp.milliseconds = 250;
  f.dataSize = static_cast<uint32_t>(data.size());
  f.data = data.data();
  return f;
}

kCAPCounter_t Counters(const kcap::KcapDecoderChan& d) {
  kCAPCounter_t c{};
  d.GetCounters(kcap::platform::MonotonicNs(), 0, &c);
  return c;
}

}  // namespace

class DecoderChan : public SdkFixture {
 protected:
  std::shared_ptr<kcap::KcapBoard> Open() {
    backend->functions = {Function("f0", 0x8008, "S1")};
    SDK_object& sdk = Sdk();
    EXPECT_EQ(sdk.Open(DefaultParams(), 5000), 0u);
    for (int i = 0; i < 4000 && !log.Contains("All IPC Threads are successfully started."); ++i) usleep(5000);
    board = backend->Board("f0");
    media.Install(*board);
    // The board's stream-out side attaches to the ring the host sends frames into.
    std::vector<uint8_t> none;
    board->ReceiveVideo(none, 50);
    return sdk.GetBoard(0);
  }
  std::shared_ptr<FakeBoard> board;
  DecoderBoard media;
};

TEST_F(DecoderChan, StartEnablesTheBoardChannelAndARefusedStartChangesNothing) {
  auto b = Open();
  auto d = b->GetDecoderChan(1);
  EXPECT_EQ(d->Name(), "ChD.01");
  EXPECT_EQ(d->GetStreamName(0), "DEC_STREAM ChD.01 ");
  EXPECT_EQ(d->GetStreamName(1), "");

  ASSERT_EQ(kCAP_VideoDecoder_Start(0, 1, true), 0u);
  EXPECT_TRUE(log.Contains("ChD.01 decoder ENABLE"));
  EXPECT_TRUE(d->IsEnabled(0));
  {
    std::lock_guard<std::mutex> g(media.m);
    EXPECT_EQ(media.enables[1], 1u);
    ASSERT_FALSE(media.enableHeaders.empty());
    EXPECT_EQ(media.enableHeaders.back().subChannel, 0u);
  }
  std::vector<uint8_t> data(100, 0x5A);
  auto f = Frame(1, kCAPFrameType_Iframe, 1, data);
  ASSERT_EQ(kCAP_VideoDecoder_SendFrame(0, 1, &f), 0u);
  EXPECT_EQ(Counters(*d).keyFrames, 1u);

  // A refused disable leaves the channel enabled, its counters as they were, and frames flowing.
  media.SetStatus(-5);
  EXPECT_EQ(kCAP_VideoDecoder_Start(0, 1, false), 11u);
  EXPECT_TRUE(d->IsEnabled(0));
  EXPECT_EQ(Counters(*d).keyFrames, 1u);
  ASSERT_EQ(kCAP_VideoDecoder_SendFrame(0, 1, &f), 0u);
  EXPECT_EQ(Counters(*d).keyFrames, 2u);

  // A refused enable of another channel leaves it disabled: its frames are refused with 9.
  EXPECT_EQ(kCAP_VideoDecoder_Start(0, 0, true), 11u);
  EXPECT_FALSE(b->GetDecoderChan(0)->IsEnabled(0));
  auto f0 = Frame(0, kCAPFrameType_Iframe, 1, data);
  EXPECT_EQ(kCAP_VideoDecoder_SendFrame(0, 0, &f0), 9u);
  EXPECT_TRUE(log.Contains("DEC_STREAM ChD.00 decoder channel not enabled."));

  media.SetStatus(0);
  ASSERT_EQ(kCAP_VideoDecoder_Start(0, 1, false), 0u);
  EXPECT_FALSE(d->IsEnabled(0));
  EXPECT_TRUE(log.Contains("ChD.01 decoder DISABLE"));
  EXPECT_EQ(kCAP_VideoDecoder_SendFrame(0, 1, &f), 9u);
  // Two accepted frames reached the board; the refused ones did not.
  EXPECT_EQ(Drain(*board).size(), 2u);
  // Without drops the monitor's passes keep every decoder at 0 % and say nothing.
  EXPECT_EQ(d->ThrottlePct(), 0u);
  EXPECT_FALSE(log.Contains("DECTHROTTLE"));
}

TEST_F(DecoderChan, ParametersTravelBothWaysAndARefusedWriteKeepsTheOldOnes) {
  Open();
  const kCAPVideoDecoderParams_t p{kCAPVideoCodec_MJPEG, 704, 576, 25};
  ASSERT_EQ(kCAP_VideoDecoder_SetChannelParams(0, 1, &p), 0u);
  EXPECT_TRUE(log.Contains("ChD.01 set decoder parameters codec=MJPEG   maxWidth=704  maxHeight=576  fps=25"));
  media.SetStatus(-5);
  const kCAPVideoDecoderParams_t bad{kCAPVideoCodec_MJPEG | kCAPVideoCodec_H264, 1921, 576, 31};
  EXPECT_EQ(kCAP_VideoDecoder_SetChannelParams(0, 1, &bad), 11u);
  media.SetStatus(0);
  kCAPVideoDecoderParams_t got{};
  ASSERT_EQ(kCAP_VideoDecoder_GetChannelParams(0, 1, &got), 0u);
  EXPECT_EQ(got.codec, static_cast<uint32_t>(kCAPVideoCodec_MJPEG));
  EXPECT_EQ(got.maxWidth, 704u);
  EXPECT_EQ(got.maxHeight, 576u);
  EXPECT_EQ(got.fps, 25u);
  EXPECT_TRUE(log.Contains("ChD.01 get decoder parameters codec=MJPEG   maxWidth=704  maxHeight=576  fps=25"));
  // A failed read leaves the caller's record alone.
  media.SetStatus(-3);
  kCAPVideoDecoderParams_t untouched{9, 9, 9, 9};
  EXPECT_EQ(kCAP_VideoDecoder_GetChannelParams(0, 1, &untouched), 8u);
  EXPECT_EQ(untouched.codec, 9u);
  EXPECT_EQ(untouched.fps, 9u);
}

TEST_F(DecoderChan, RefusedFramesChangeNothingAndAcceptedFramesArriveWhole) {
  auto b = Open();
  auto d = b->GetDecoderChan(1);
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> big(kMaxVideoFrameData + 1, 0x11);

  struct Row {
    const char* name;
    std::function<void(kCAPDecoderFrame_t&)> change;
    uint32_t status;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"not started", [](kCAPDecoderFrame_t&) {}, 9, "DEC_STREAM ChD.01 decoder channel not enabled."},
      {"channel field", [](kCAPDecoderFrame_t& f) { f.channel = 2; }, 5,
       "DEC_STREAM ChD.01 Incorrect decoder channel number 2"},
      {"audio frame", [](kCAPDecoderFrame_t& f) { f.frameType = kCAPFrameType_Audio; }, 13,
       "DEC_STREAM ChD.01 Unsupported compressed frame type Audio"},
      {"B-frame", [](kCAPDecoderFrame_t& f) { f.frameType = kCAPFrameType_Bframe; }, 13,
       "Unsupported compressed frame type Bframe"},
      {"frame type 4", [](kCAPDecoderFrame_t& f) { f.frameType = 4; }, 13, "Unsupported compressed frame type"},
      {"width", [](kCAPDecoderFrame_t& f) { f.width = 705; }, 11, "DEC_STREAM ChD.01 Frame width 705 exceeds max 704"},
      {"height", [](kCAPDecoderFrame_t& f) { f.height = 577; }, 11,
       "DEC_STREAM ChD.01 Frame height 577 exceeds max 576"},
      {"length", [&](kCAPDecoderFrame_t& f) { f.dataSize = kMaxVideoFrameData + 1; f.data = big.data(); }, 11,
       "DEC_STREAM ChD.01 Buffer length 608257 exceeds max 608256"},
      {"data pointer", [](kCAPDecoderFrame_t& f) { f.data = nullptr; }, 4,
       "DEC_STREAM ChD.01 Buffer contains invalid data pointer"},
  };
  bool started = false;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (!started && r.status != 9) {
      ASSERT_EQ(kCAP_VideoDecoder_Start(0, 1, true), 0u);
      started = true;
    }
    auto f = Frame(1, kCAPFrameType_Pframe, 7, data);
    r.change(f);
    EXPECT_EQ(kCAP_VideoDecoder_SendFrame(0, 1, &f), r.status);
    EXPECT_TRUE(log.Contains(r.line));
    const kCAPCounter_t c = Counters(*d);
    EXPECT_EQ(c.keyFrames + c.otherFrames + c.droppedFrames, 0u);
  }
  EXPECT_EQ(kCAP_VideoDecoder_SendFrame(0, 1, nullptr), 4u);
  EXPECT_EQ(Drain(*board, 100).size(), 0u) << "a refused frame reached the board";

  // Accepted: a small P-frame and the largest frame there is.
  auto f = Frame(1, kCAPFrameType_Pframe, 7, data);
  ASSERT_EQ(kCAP_VideoDecoder_SendFrame(0, 1, &f), 0u);
  std::vector<uint8_t> largest(kMaxVideoFrameData);
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i >> 8);
  auto g = Frame(1, kCAPFrameType_Iframe, 8, largest, kCAPVideoCodec_MJPEG);
  g.width = 704;
  g.height = 576;
  ASSERT_EQ(kCAP_VideoDecoder_SendFrame(0, 1, &g), 0u);
  const auto got = Drain(*board);
  ASSERT_EQ(got.size(), 2u);
  const BoardFrame& r = got[0];
  EXPECT_EQ(r.header.type, static_cast<uint32_t>(PT_VIDEO_FRAME));
  EXPECT_EQ(r.header.size, kVideoFrameHeadSize + 1000u);
  EXPECT_EQ(r.header.command, static_cast<uint32_t>(CMD_VIDEO_FRAME));
  EXPECT_EQ(static_cast<uint64_t>(r.header.time), 1700000000250ull);
  EXPECT_EQ(r.header.channel, 1u);
  EXPECT_EQ(r.header.subChannel, 0u);
  EXPECT_EQ(r.frame.channel, 1u);
  EXPECT_EQ(r.frame.subChannel, 0u);
  EXPECT_EQ(r.frame.seq, 7u);
  EXPECT_EQ(r.frame.length, 1000u);
  EXPECT_EQ(r.frame.codec, static_cast<uint32_t>(kCAPVideoCodec_H264));
  EXPECT_EQ(r.frame.frameType, static_cast<uint32_t>(kCAPFrameType_Pframe));
  EXPECT_EQ(r.frame.width, 704u);
  EXPECT_EQ(r.frame.height, 576u);
  EXPECT_EQ(static_cast<uint64_t>(r.frame.time), 1700000000250ull);
  EXPECT_EQ(r.data, data);
  EXPECT_EQ(got[1].header.size, kMaxMessageSize);
  EXPECT_EQ(got[1].frame.codec, static_cast<uint32_t>(kCAPVideoCodec_MJPEG));
  EXPECT_EQ(got[1].data, largest);
  const kCAPCounter_t c = Counters(*d);
  EXPECT_EQ(c.keyFrames, 1u);
  EXPECT_EQ(c.otherFrames, 1u);
  EXPECT_EQ(c.keyBytes, kMaxVideoFrameData);
  EXPECT_EQ(c.droppedFrames, 0u);
}

TEST_F(DecoderChan, AFullRingFailsTheSendAndCountsADrop) {
  auto b = Open();
  auto d = b->GetDecoderChan(0);
  ASSERT_EQ(kCAP_VideoDecoder_Start(0, 0, true), 0u);
  std::vector<uint8_t> data(kMaxVideoFrameData, 0x33);
  auto f = Frame(0, kCAPFrameType_Iframe, 1, data, kCAPVideoCodec_MJPEG);
  // Nobody reads the board's side: the ring fills up.
  uint32_t r = 0, sent = 0;
  for (int i = 0; i < 200 && (r = kCAP_VideoDecoder_SendFrame(0, 0, &f)) == 0; ++i) ++sent;
  EXPECT_EQ(r, 15u);
  EXPECT_GT(sent, 0u);
  EXPECT_TRUE(log.Contains("DEC_STREAM ChD.00 Error sending frame seq:1 : Insufficient space for the requested operation"));
  const kCAPCounter_t c = Counters(*d);
  EXPECT_EQ(c.keyFrames, sent + 1);  // every frame handed over is counted, the failed one too
  EXPECT_EQ(c.droppedFrames, 1u);
  // Once the board has read its ring, frames go again.
  EXPECT_EQ(Drain(*board, 100).size(), sent);
  EXPECT_EQ(kCAP_VideoDecoder_SendFrame(0, 0, &f), 0u);
}

TEST_F(DecoderChan, DropsOnTheBoardsStreamsMakeTheDecodersShedPFramesButNoKeyFrame) {
  auto b = Open();
  Sdk().SetMonitorPeriodMs(1000);
  auto e = b->GetEncoderChan(0);
  ASSERT_EQ(e->Start(0, true), 0u);
  ASSERT_EQ(kCAP_VideoDecoder_Start(0, 0, true), 0u);
  auto d = b->GetDecoderChan(0);
  std::vector<uint8_t> data(200, 0x42);
  uint32_t sentKeys = 0, sent = 0, maxPct = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
  for (uint32_t seq = 0; std::chrono::steady_clock::now() < end; ++seq) {
    const bool key = seq % 25 == 0;
    auto f = Frame(0, key ? kCAPFrameType_Iframe : kCAPFrameType_Pframe, seq, data);
    ASSERT_EQ(kCAP_VideoDecoder_SendFrame(0, 0, &f), 0u);
    ++sent;
    sentKeys += key ? 1 : 0;
    if (seq % 10 == 0) e->AddDrops(0, 40);  // about 200 board drops a second
    maxPct = std::max(maxPct, d->ThrottlePct());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(log.Contains("DECTHROTTLE: sysDropRate="));
  EXPECT_GT(maxPct, 0u);
  const auto got = Drain(*board);
  uint32_t keys = 0;
  for (const auto& r : got) keys += r.frame.frameType == kCAPFrameType_Iframe ? 1 : 0;
  EXPECT_EQ(keys, sentKeys) << "an H.264 key frame was discarded";
  EXPECT_LT(got.size(), sent) << "nothing was discarded";
  EXPECT_TRUE(log.Contains("DISCARD (throttle)"));
  const kCAPCounter_t c = Counters(*d);
  EXPECT_EQ(c.keyFrames + c.otherFrames, sent);
  EXPECT_EQ(c.droppedFrames, sent - got.size());
}

// Application threads send to two decoders while another enables and disables one of them and
// the monitor updates the throttle: every frame the library accepted reaches the board once.
TEST_F(DecoderChan, ConcurrentSendersStartsAndThrottlePasses) {
  auto b = Open();
  ASSERT_EQ(kCAP_VideoDecoder_Start(0, 0, true), 0u);
  ASSERT_EQ(kCAP_VideoDecoder_Start(0, 1, true), 0u);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> accepted{0}, refused{0};
  std::vector<BoardFrame> got;
  std::thread reader([&] {
    std::vector<uint8_t> buf;
    while (!stop.load()) {
      if (board->ReceiveVideo(buf, 20) > 0) got.push_back(BoardFrame{});
    }
  });
  std::vector<std::thread> senders;
  for (uint32_t t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      std::vector<uint8_t> data(300 + t, static_cast<uint8_t>(t));
      for (uint32_t seq = 0; seq < 300; ++seq) {
        const uint32_t ch = t % 2;
        auto f = Frame(ch, seq % 10 == 0 ? kCAPFrameType_Iframe : kCAPFrameType_Pframe, seq, data);
        const uint32_t r = kCAP_VideoDecoder_SendFrame(0, ch, &f);
        if (r == 0) {
          ++accepted;
        } else {
          EXPECT_EQ(r, 9u);
          ++refused;
        }
      }
    });
  }
  std::thread toggler([&] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(kCAP_VideoDecoder_Start(0, 1, i % 2 == 1), 0u);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto& s : senders) s.join();
  toggler.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  reader.join();
  const auto rest = Drain(*board, 100);
  EXPECT_EQ(accepted.load() + refused.load(), 1200u);
  EXPECT_EQ(got.size() + rest.size(), accepted.load());
  EXPECT_TRUE(b->GetDecoderChan(1)->IsEnabled(0));
}
