// Callback registration and dispatch, board message conversion, motion grid packing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "SdkFixture.h"

using namespace kcaptest;
using kcap::BoardMessageView;
using kcap::SDK_object;

namespace {

// Copies the value at a byte offset in host byte order. T fixes how many bytes are written, so
// plain int literals need an explicit Put<uint32_t>. memcpy keeps unaligned offsets legal; the
// caller must make sure off + sizeof v fits in the buffer.
template <class T>
void Put(std::vector<uint8_t>& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

// Lays out a 624-byte header followed by dataSize data bytes. Words not written here stay zero,
// including the one at offset 0, so a delivered channel number has to come from the message view.
std::vector<uint8_t> VideoPayload(uint32_t dataSize) {
  std::vector<uint8_t> b(624 + dataSize, 0);
  Put<uint32_t>(b, 4, 1);             // stream
  Put<uint32_t>(b, 8, 77);            // sequence
  Put<uint32_t>(b, 12, dataSize);     // data size
  Put<uint32_t>(b, 16, 1);            // loss
  Put<uint32_t>(b, 20, 3);            // drops
  Put<uint32_t>(b, 24, 2);            // codec
  Put<uint32_t>(b, 28, 1);            // frame type
  // Milliseconds: delivered as 1700000000 seconds plus 123 milliseconds.
  Put<uint64_t>(b, 32, 1700000000123ULL);
  // Deliberately more than 1, as the application is expected to see a plain flag of 1.
  Put<uint32_t>(b, 44, 5);            // tamper
  Put<uint32_t>(b, 48, 1);            // motion
  // The grid is stored column by column, 24 rows each. 24 * 21 + 23 = 527 is the last of its 528
  // cells, at byte 579, just before the word at 580.
  b[52 + 24 * 21 + 23] = 9;           // row 23, column 21
  Put<uint32_t>(b, 580, 704);
  Put<uint32_t>(b, 584, 704);
  Put<uint32_t>(b, 588, 576);
  for (uint32_t i = 0; i < dataSize; ++i) b[624 + i] = static_cast<uint8_t>(i);
  return b;
}

// Put takes each width from the parameter type: three 4-byte words and an 8-byte time make the 20
// bytes. The time sits at offset 12, which is not 8-byte aligned.
std::vector<uint8_t> EventPayload(uint32_t type, int32_t value, uint32_t state, uint64_t timeMs) {
  std::vector<uint8_t> b(20, 0);
  Put(b, 0, type);
  Put(b, 4, value);
  Put(b, 8, state);
  Put(b, 12, timeMs);
  return b;
}

// The view only points into p, so p must outlive its use. A temporary payload passed within the
// HandleBoardMessage call lasts until that full expression ends.
BoardMessageView View(uint32_t type, const std::vector<uint8_t>& p, uint32_t channel = 3, uint32_t sub = 0) {
  BoardMessageView v;
  v.payloadType = type;
  v.board = 0;
  v.channel = channel;
  v.subChannel = sub;
  v.cpu = 1;
  v.payload = p.data();
  v.payloadSize = p.size();
  return v;
}

}  // namespace

class Callbacks : public SdkFixture {
 protected:
  // Returns with no callback registered. Waiting, for up to about 20 s (4000 sleeps of 5 ms), lets
  // BOARDINIT pass first, so a test that registers afterwards can count its own notifications from
  // zero.
  SDK_object& OpenOneBoard() {
    backend->functions = {Function("f0", 0x8008, "S1")};
    SDK_object& sdk = Sdk();
    EXPECT_EQ(sdk.Open(DefaultParams(), 2000), 0u);
    // The monitor sends BOARDINIT, then starts the receivers.
    for (int i = 0; i < 4000 && !log.Contains("All IPC Threads are successfully started."); ++i) usleep(5000);
    EXPECT_TRUE(log.Contains("All IPC Threads are successfully started."));
    return sdk;
  }
};

TEST_F(Callbacks, UnregisteredCallbackDropsWithWarning) {
  SDK_object& sdk = OpenOneBoard();
  kCAPEventInfo_t ev{};
  kCAPCallbackInfo_t info{};
  info.type = kCAPCallback_BOARDINIT;
  info.payload = &ev;
  info.payloadSize = sizeof ev;
  // Dispatched directly, a notification is logged with its board and type; the video frame below
  // takes the message path and gets a shorter line.
  sdk.DispatchCallback(info);
  EXPECT_TRUE(log.Contains("[ kcap0 ]: <WARNG> Callback BOARDINIT  discarded: Application callback function not registered"));
  const auto v = VideoPayload(8);
  sdk.HandleBoardMessage(View(29, v));
  EXPECT_TRUE(log.Contains("<WARNG> Callback discarded: Application callback function not registered"));
}

TEST_F(Callbacks, SameRegistrationLogsOnce) {
  SDK_object& sdk = OpenOneBoard();
  sdk.SetCallback(&Received::Callback, nullptr);
  // The same function and context again is no change, so no second line is expected.
  sdk.SetCallback(&Received::Callback, nullptr);
  EXPECT_EQ(log.Count("Callback function changed to"), 1u);
}

TEST_F(Callbacks, VideoFrameBecomesEncStreamNotification) {
  SDK_object& sdk = OpenOneBoard();
  // The context is an opaque value that is compared and never dereferenced.
  sdk.SetCallback(&Received::Callback, reinterpret_cast<void*>(0x77));
  const auto p = VideoPayload(100);
  // The view's subChannel is left at 0 while the payload says stream 1. The expected stream 1
  // therefore comes from the payload, and channel 19 from the view.
  sdk.HandleBoardMessage(View(29, p, 19));
  std::lock_guard<std::mutex> g(Received::Get().m);
  ASSERT_EQ(Received::Get().video.size(), 1u);
  const auto& info = Received::Get().infos.back();
  EXPECT_EQ(info.type, kCAPCallback_ENC_STREAM);
  EXPECT_EQ(info.payloadSize, 184u);
  EXPECT_EQ(info.context, reinterpret_cast<void*>(0x77));
  EXPECT_EQ(info.timeStamp.seconds, 1700000000);
  EXPECT_EQ(info.timeStamp.milliseconds, 123);
  const auto& v = Received::Get().video[0];
  EXPECT_EQ(v.channel, 19u);
  EXPECT_EQ(v.stream, 1u);
  EXPECT_EQ(v.sequence, 77u);
  EXPECT_EQ(v.loss, 1);
  EXPECT_EQ(v.drops, 3u);
  EXPECT_EQ(v.codec, 2u);
  EXPECT_EQ(v.frameType, 1u);
  EXPECT_EQ(v.width, 704u);
  EXPECT_EQ(v.height, 576u);
  EXPECT_EQ(v.stride, 704u);
  EXPECT_EQ(v.motion, 1);
  EXPECT_EQ(v.tamper, 1);
  // Packed, a row takes 24 bits: row 23, column 21 is bit 23 * 24 + 21 = 573, which is byte 71,
  // bit 5 from the top, or 0x04.
  EXPECT_EQ(v.motionGrid[71], 0x04);
  EXPECT_EQ(v.dataSize, 100u);
  // The frame data is passed on in place, not copied: the pointer leads into the message buffer
  // and is good only while that buffer lives.
  EXPECT_EQ(v.data, p.data() + 624);
}

TEST_F(Callbacks, FrameWhoseDataExceedsTheMessageIsRefused) {
  SDK_object& sdk = OpenOneBoard();
  sdk.SetCallback(&Received::Callback, nullptr);
  auto p = VideoPayload(16);
  // Claims one byte more than the 16 that follow the header.
  Put<uint32_t>(p, 12, 17);
  sdk.HandleBoardMessage(View(29, p));
  std::vector<uint8_t> shortAudio(40, 0);
  sdk.HandleBoardMessage(View(30, shortAudio));
  std::lock_guard<std::mutex> g(Received::Get().m);
  EXPECT_TRUE(Received::Get().video.empty());
  EXPECT_TRUE(log.Contains("Video frame data size 17 exceeds the message"));
  EXPECT_TRUE(log.Contains("Audio frame message too short: 40 bytes"));
}

// One row of the mapping table. integrity is compared only for rows that map to INTEGRITY;
// elsewhere it is 0 as filler.
struct EventCase {
  uint32_t boardEvent;
  int32_t callbackType;  // 0: nothing delivered
  uint32_t integrity;
};

class EventMapping : public Callbacks, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventMapping, BoardEventsBecomeCallbackTypes) {
  const EventCase c = GetParam();
  SDK_object& sdk = OpenOneBoard();
  sdk.SetCallback(&Received::Callback, nullptr);
  const auto p = EventPayload(c.boardEvent, 42, 2, 1700000005000ULL);
  sdk.HandleBoardMessage(View(31, p, 5));
  std::lock_guard<std::mutex> g(Received::Get().m);
  if (c.callbackType == 0) {
    EXPECT_TRUE(Received::Get().infos.empty());
    return;
  }
  ASSERT_EQ(Received::Get().infos.size(), 1u);
  EXPECT_EQ(Received::Get().infos[0].type, c.callbackType);
  EXPECT_EQ(Received::Get().infos[0].payloadSize, 56u);
  const auto& e = Received::Get().events[0];
  EXPECT_EQ(e.channel, 5u);
  EXPECT_EQ(e.cpu, 1u);
  EXPECT_EQ(e.value, 42);
  EXPECT_EQ(e.state, 2u);
  if (c.callbackType == kCAPCallback_INTEGRITY) {
    EXPECT_EQ(e.integrity, c.integrity);
  }
  // Only board event 12 carries its time on in value2, cut from milliseconds to seconds:
  // 1700000005000 becomes 1700000005.
  EXPECT_EQ(e.value2, c.boardEvent == 12 ? 1700000005u : 0u);
}

// The board event number names each test instance, and gtest needs unique names, so a number may
// appear only once.
INSTANTIATE_TEST_SUITE_P(
    Table, EventMapping,
    ::testing::Values(EventCase{1, kCAPCallback_INTEGRITY, 1}, EventCase{2, kCAPCallback_INTEGRITY, 2},
                      EventCase{3, kCAPCallback_INTEGRITY, 8}, EventCase{4, kCAPCallback_INTEGRITY, 0x10},
                      EventCase{5, kCAPCallback_TEMPERATURE, 0}, EventCase{6, kCAPCallback_FANSPEED, 0},
                      EventCase{7, kCAPCallback_BUTTON, 0}, EventCase{8, kCAPCallback_MOTION, 0},
                      EventCase{9, kCAPCallback_TAMPER, 0}, EventCase{10, 0, 0},
                      EventCase{11, kCAPCallback_VOLTAGE, 0}, EventCase{12, kCAPCallback_WATCHDOG, 0},
                      EventCase{13, 0, 0}, EventCase{0, 0, 0}),
    [](const ::testing::TestParamInfo<EventCase>& i) { return "event" + std::to_string(i.param.boardEvent); });

TEST_F(Callbacks, EventLinesAndUnhandledTypes) {
  SDK_object& sdk = OpenOneBoard();
  sdk.SetCallback(&Received::Callback, nullptr);
  sdk.HandleBoardMessage(View(31, EventPayload(13, 0, 1, 0)));
  sdk.HandleBoardMessage(View(31, EventPayload(10, 0, 2, 0)));
  sdk.HandleBoardMessage(View(31, EventPayload(3, 7, 2, 0), 4));
  std::vector<uint8_t> other(8, 0);
  sdk.HandleBoardMessage(View(5, other));
  EXPECT_TRUE(log.Contains("<ERROR> Unhandled firmware event type 13"));
  EXPECT_TRUE(log.Contains("<WARNG> WATCHDOG warning: Board reset will occur in 2 seconds !!!"));
  EXPECT_TRUE(log.Contains("<NORML> EVENT:AUDIOLOSS  state:ASSERTED  cpu:1 Ch.04 value:7 value2:0"));
  EXPECT_TRUE(log.Contains("<ERROR> Unhandled callback message type 5"));
  // A state word with bits the type does not name: the known bits are logged,
  // the word reaches the application as sent.
  sdk.HandleBoardMessage(View(31, EventPayload(7, 1, 0x102, 0), 2));
  EXPECT_TRUE(log.Contains("<NORML> EVENT:BUTTON  state:ASSERTED  cpu:1 Ch.02 value:1 value2:0"));
  // Stops the test here if nothing arrived, since back() on an empty vector is undefined.
  ASSERT_FALSE(Received::Get().events.empty());
  EXPECT_EQ(Received::Get().events.back().state, 0x102u);
}

namespace {
// The callback is a plain function and cannot capture, so the test hands it its promise and future
// through these globals. Both point at locals of the test, which joins the holder thread before
// they go away.
std::promise<void>* gEntered = nullptr;
std::shared_future<void>* gRelease = nullptr;
std::atomic<int> gReentered{0};

// A TEMPERATURE event makes this callback hold the callback lock until the test releases it. The
// nested FANSPEED dispatch calls this same function again on the same thread and takes the other
// branch.
void BlockingCallback(kCAPCallbackInfo_t* info) {
  if (info->type == kCAPCallback_TEMPERATURE) {
    // Re-entry from the lock's owner does not deadlock.
    kCAPEventInfo_t ev{};
    kCAPCallbackInfo_t inner{};
    inner.type = kCAPCallback_FANSPEED;
    inner.payload = &ev;
    inner.payloadSize = sizeof ev;
    kcap::SDK_object::Instance().DispatchCallback(inner);
    // Signalled after the nested dispatch, so gReentered is already 1 when the test wakes up.
    gEntered->set_value();
    gRelease->wait();
  } else if (info->type == kCAPCallback_FANSPEED) {
    ++gReentered;
  }
}
}  // namespace

TEST_F(Callbacks, LockTimeoutDropsNotificationsAndResyncsVideo) {
  SDK_object& sdk = OpenOneBoard();
  sdk.SetCallbackLockTimeoutMs(100);
  std::promise<void> entered, release;
  std::shared_future<void> releaseF = release.get_future().share();
  gEntered = &entered;
  gRelease = &releaseF;
  sdk.SetCallback(&BlockingCallback, nullptr);
  // The lock has to be held by another thread: its owner may re-enter, so a dispatch from the
  // holding thread would not time out.
  std::thread holder([&] { sdk.HandleBoardMessage(View(31, EventPayload(5, 60, 2, 0))); });
  entered.get_future().wait();
  EXPECT_EQ(gReentered.load(), 1);
  kCAPEventInfo_t ev{};
  kCAPCallbackInfo_t info{};
  info.type = kCAPCallback_BUTTON;
  info.payload = &ev;
  info.payloadSize = sizeof ev;
  sdk.DispatchCallback(info);
  const auto p = VideoPayload(4);
  auto enc = sdk.GetBoard(0)->EncoderChans()[3];
  EXPECT_FALSE(enc->Resyncing(1));
  // Waits out the 100 ms and loses the frame. Later P-frames depend on it, so stream 1 must resync
  // until a key frame, while stream 0 lost nothing and stays as it was.
  sdk.HandleBoardMessage(View(29, p, 3, 1));
  // Released only after both dispatches have given up; any earlier and they could get the lock.
  release.set_value();
  holder.join();
  EXPECT_TRUE(log.Contains("<ERROR> Callback BUTTON  discarded: Failed to acquire callback lock after 100 ms"));
  EXPECT_TRUE(log.Contains("[ kcap0 ]: <ERROR> Failed to acquire callback lock after 100 ms"));
  EXPECT_TRUE(enc->Resyncing(1));
  EXPECT_FALSE(enc->Resyncing(0));
  EXPECT_GT(sdk.MaxCallbackTimeNs(), 0);
}

TEST_F(Callbacks, LastResetReachesTheApplicationAsWatchdog) {
  SDK_object& sdk = OpenOneBoard();
  sdk.SetCallback(&Received::Callback, nullptr);
  // The value carries the board's error code, logged as text. The time, 1500000000000 ms, is
  // logged as a UTC date and reaches the application in seconds.
  sdk.HandleBoardMessage(View(31, EventPayload(12, -23, 2, 1500000000000ULL)));
  EXPECT_TRUE(log.Contains("WATCHDOG previously occurred on 2017-07-14 02:40:00.000 with error : "
                           "Watchdog reset occurred (on board)"));
  std::lock_guard<std::mutex> g(Received::Get().m);
  ASSERT_EQ(Received::Get().infos.size(), 1u);
  EXPECT_EQ(Received::Get().infos[0].type, kCAPCallback_WATCHDOG);
  EXPECT_EQ(Received::Get().events[0].value2, 1500000000u);
}

TEST(SdkExit, OpenAtExitIsReported) {
  TempDir dir;
  // The statement runs in a child process. std::exit runs exit handlers and static destructors
  // there while the SDK is still open; the text must appear on stderr and the exit code must stay
  // 0.
  EXPECT_EXIT(
      {
        auto backend = std::make_shared<FakeBackend>();
        backend->functions = {Function("f0", 0x8008, "S1")};
        kcap::SetDeviceBackend(backend);
        SDK_object::Instance().Open(DefaultParams(), 5000);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "KCAP: Abnormal Sdk termination!");
}

TEST(MotionGrid, PacksRowsAndUnpacksBack) {
  uint8_t grid[22 * 24] = {};
  grid[24 * 21 + 23] = 9;
  grid[24 * 0 + 0] = 3;
  grid[24 * 9 + 2] = 1;
  uint8_t packed[72];
  EXPECT_EQ(kcap::PackMotionGrid(grid, packed, false), 9);
  for (int i = 0; i < 72; ++i) {
    // Bit number is row * 24 + column, highest bit first. Cell 24 * 9 + 2 is column 9, row 2: bit
    // 57, so byte 7, mask 0x40. Each packed row has 24 bits for 22 columns, which gives 72 bytes
    // for 24 rows.
    const uint8_t want = i == 71 ? 0x04 : i == 0 ? 0x80 : i == 7 ? 0x40 : 0;
    EXPECT_EQ(packed[i], want) << "byte " << i;
  }
  uint8_t back[22 * 24];
  // Packing keeps one bit per cell, so the levels 9 and 3 are gone and each set cell comes back as
  // the given value 1. The result is the number of set cells.
  EXPECT_EQ(kcap::UnpackMotionGrid(packed, 1, back), 3u);
  EXPECT_EQ(back[24 * 21 + 23], 1);
  EXPECT_EQ(back[24 * 9 + 2], 1);
  // back was not initialised, so a zero here means that unpacking writes the clear cells too.
  EXPECT_EQ(back[1], 0);
}
