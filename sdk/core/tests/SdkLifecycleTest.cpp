// SDK object: detection, pairing, open and close, board start-up and board-init notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "SdkFixture.h"
#include "kcap_sdk.h"

using namespace kcaptest;
using kcap::SDK_object;
using namespace kcap::message;

namespace {
// One static copy, so its address can be handed to kCAP_System_Init from any thread or callback
// without lifetime concerns.
const kCAPSystemParams_t& Params() {
  static const kCAPSystemParams_t p = DefaultParams();
  return p;
}
}  // namespace

class Lifecycle : public SdkFixture {};

TEST_F(Lifecycle, OneBoardOpensNotifiesAndClosesTwice) {
  backend->functions = {Function("f0", 0x8008, "S100")};
  SDK_object& sdk = Sdk();
  // Registered before Open, because the board's BOARDINIT may be sent before Open returns.
  ASSERT_EQ(sdk.SetCallback(&Received::Callback, reinterpret_cast<void*>(0x1234)), 0u);
  auto params = DefaultParams();
  // The second pass shows that the same object can be opened again after Close, with the boards
  // started afresh.
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_EQ(sdk.Open(params, 5000), 0u) << "cycle " << cycle;
    // Close dropped the registration, so in the second cycle this call is the one that restores
    // it. It comes after Open, and that cycle's BOARDINIT may already have gone out, which is why
    // the end of the case asks for at least one notification and not two.
    ASSERT_EQ(sdk.SetCallback(&Received::Callback, reinterpret_cast<void*>(0x1234)), 0u);
    EXPECT_EQ(sdk.GetBoardCount(), 1u);
    auto board = sdk.GetBoard(0);
    EXPECT_EQ(board->InitStatus(), 0);
    EXPECT_EQ(board->Name(), " kcap0 ");
    EXPECT_EQ(board->GetProcessor(0)->Name(), "kcap0.0");
    EXPECT_EQ(board->EncoderChans().size(), 16u);
    kCAPBoardCaps_t caps{};
    caps.size = sizeof caps;
    EXPECT_EQ(board->GetCapabilities(&caps), 0);
    EXPECT_EQ(caps.size, 1304u);
    EXPECT_EQ(caps.processors, 1u);
    EXPECT_EQ(caps.driver.major, 1u);  // from the board's attributes
    EXPECT_EQ(backend->Board("f0")->Params().hostLogLevel, static_cast<uint32_t>(kCAPDebugLevel_DEBUG));
    EXPECT_EQ(caps.firmwareVersion[0], 2u);
    EXPECT_EQ(caps.bootloaderVersion[0], 2013u);
    EXPECT_EQ(caps.videoDecoderCaps[1], 704u);
    EXPECT_STREQ(caps.boardName, "KCAP8000-TEST");
    // The monitor sends BOARDINIT and then starts the receive threads.
    for (int i = 0; i < 4000 && log.Count("All IPC Threads are successfully started.") < cycle + 1u; ++i) {
      // At most 4000 waits of 5 ms, 20 seconds in all. The log spans both cycles, so the first
      // waits for one such line and the second for two.
      usleep(5000);
    }
    EXPECT_EQ(sdk.Close(), 0u);
    EXPECT_EQ(sdk.OpenState(), kcap::kClosed);
    EXPECT_EQ(sdk.GetBoardCount(), 1u);  // detected count while closed
  }
  std::lock_guard<std::mutex> g(Received::Get().m);
  // The first cycle's BOARDINIT arrived while the callback was registered; Close unregisters it.
  ASSERT_GE(Received::Get().infos.size(), 1u);
  const auto& info = Received::Get().infos[0];
  EXPECT_EQ(info.type, kCAPCallback_BOARDINIT);
  EXPECT_EQ(info.context, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(info.payloadSize, 56u);
  // Received stores an event only when the payload has the size of kCAPEventInfo_t, so this entry
  // also confirms the type of the payload.
  EXPECT_EQ(Received::Get().events[0].state, static_cast<uint32_t>(kCAPEventState_NORMAL));
  EXPECT_EQ(Received::Get().events[0].value2, 1u);
  EXPECT_TRUE(log.Contains("SDK CLOSE completed."));
  EXPECT_TRUE(log.Contains("[ kcap0 ]: <ALWYS> Opening board  vin=AUTO  audio=8KHz  temp=40 ..."));
  EXPECT_EQ(log.Count("All IPC Threads are successfully started."), 2u);
  EXPECT_EQ(log.Count("PROC CLOSE completed."), 2u);
  // One per cycle: each open initializes the board's system once and each close ends it once.
  EXPECT_EQ(backend->Board("f0")->Count(kcap::message::CMD_SYSTEM_DEINITIALIZE), 2);
  EXPECT_EQ(backend->Board("f0")->Count(kcap::message::CMD_SYSTEM_INITIALIZE), 2);
  EXPECT_GE(backend->Board("f0")->Count(kcap::message::CMD_SET_DATE_TIME), 2);
}

TEST_F(Lifecycle, TwoChipBoardIsOneBoardWithMergedCapabilities) {
  // Three functions but two boards: the pair with device 0x8032 shares the serial D7 and is joined
  // into board 1.
  backend->functions = {Function("f0", 0x8008, "S1"), Function("f1", 0x8032, "D7"), Function("f2", 0x8032, "D7")};
  SDK_object& sdk = Sdk();
  // The count is known before Open, since detection runs when the object is created.
  ASSERT_EQ(sdk.GetBoardCount(), 2u);
  kCAPBoardAttributes_t a{};
  a.size = 688;
  ASSERT_EQ(sdk.GetBoardAttributes(1, &a), 0u);
  EXPECT_EQ(a.deviceId, 0x8032u);
  EXPECT_STREQ(a.serial, "D7");
  ASSERT_EQ(sdk.Open(DefaultParams(), 5000), 0u);
  ASSERT_EQ(sdk.GetBoardCount(), 2u);
  auto two = sdk.GetBoard(1);
  ASSERT_EQ(two->ProcessorCount(), 2u);
  EXPECT_EQ(two->GetProcessor(1)->Name(), "kcap1.1");
  // The first chip serves channels 0 to 15, so the second starts at 16. Encoder channel 17 of the
  // board, checked below, is thus channel 1 of processor 1.
  EXPECT_EQ(two->GetProcessor(1)->ChannelBase(), 16u);
  kCAPBoardCaps_t caps{};
  caps.size = sizeof caps;
  EXPECT_EQ(two->GetCapabilities(&caps), 0);
  // Inputs are added up over the two chips, 16 and 16, while values such as the stream count per
  // channel stay as one chip reports them.
  EXPECT_EQ(caps.videoInputs, 32u);
  EXPECT_EQ(caps.processors, 2u);
  EXPECT_EQ(caps.boardIndex, 1u);
  EXPECT_EQ(caps.subChannels, 2u);  // not summed
  EXPECT_EQ(caps.buttons, 2u);
  EXPECT_EQ(two->EncoderChans().size(), 32u);
  EXPECT_EQ(two->EncoderChans()[17]->Processor()->Index(), 1u);
  EXPECT_TRUE(log.Contains("Board 1 detected multiple processors."));
}

TEST_F(Lifecycle, LonePartnerOfTwoChipBoardIsSkipped) {
  // Device 0x8032 needs two functions with one serial. D1 has no partner, so the single-chip S2 is
  // the one board that remains.
  backend->functions = {Function("f0", 0x8032, "D1"), Function("f1", 0x8008, "S2")};
  SDK_object& sdk = Sdk();
  EXPECT_EQ(sdk.GetBoardCount(), 1u);
  // This line comes from detection; the one about 1 of 2 processors is expected after Open.
  EXPECT_TRUE(log.Contains("<ERROR> KCAP8032 ignoring non-matching serial number D1"));
  ASSERT_EQ(sdk.Open(DefaultParams(), 5000), 0u);
  EXPECT_TRUE(log.Contains("Skipping device pid=0x8032 serial=D1 because only 1 of 2 processors has enumerated!"));
  EXPECT_EQ(sdk.GetBoardCount(), 1u);
}

TEST_F(Lifecycle, BoardsHeldByAnotherProcessAreLocked) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  // Has to be set before Sdk(), because creating the object already enumerates the devices. The
  // first log line stems from that, at level ALWYS, and the ERROR line from Open.
  backend->enumerateResult = kcap::kDeviceBusy;
  SDK_object& sdk = Sdk();
  EXPECT_TRUE(log.Contains("<ALWYS> Sdk is currently LOCKED. In use by another process?"));
  EXPECT_EQ(sdk.Open(DefaultParams(), 1000), 9u);
  EXPECT_TRUE(log.Contains("<ERROR> Sdk is currently LOCKED. In use by another process?"));
  kCAPBoardAttributes_t a{};
  EXPECT_EQ(sdk.GetBoardAttributes(0, &a), 9u);
  // Close answers 1 when there is nothing open, here and in the case without boards.
  EXPECT_EQ(sdk.Close(), 1u);
}

TEST_F(Lifecycle, NoBoardsLeavesTheSdkClosed) {
  SDK_object& sdk = Sdk();
  EXPECT_EQ(sdk.Open(DefaultParams(), 1000), 3u);
  EXPECT_EQ(sdk.OpenState(), kcap::kClosed);
  EXPECT_EQ(sdk.Close(), 1u);
}

TEST_F(Lifecycle, ReadyTimeoutIsTheBoardsInitStatus) {
  auto f = Function("f0", 0x8008, "S1");
  // The wait for the processor's ready signal fails. That is a matter of one board, so Open still
  // returns 0 and the failure shows in InitStatus and in the notification.
  f.readyResult = -3;
  backend->functions = {f};
  SDK_object& sdk = Sdk();
  sdk.SetCallback(&Received::Callback, nullptr);
  ASSERT_EQ(sdk.Open(DefaultParams(), 700), 0u);
  // Open's own timeout is handed down to the wait for the ready signal.
  EXPECT_EQ(backend->stats->lastReadyTimeoutMs.load(), 700u);
  auto b = sdk.GetBoard(0);
  EXPECT_EQ(b->InitStatus(), 8);
  EXPECT_TRUE(b->EncoderChans().empty());
  EXPECT_TRUE(log.Contains("[kcap0.0]: <ERROR> Timeout waiting for ready signal: Processor stalled"));
  // The notification comes from another thread and may arrive after Open returns, so the case
  // waits before it reads the events.
  ASSERT_TRUE(Received::Get().WaitFor(1));
  std::lock_guard<std::mutex> g(Received::Get().m);
  ASSERT_EQ(Received::Get().events.size(), 1u);
  EXPECT_EQ(Received::Get().events[0].state, 2u);
  EXPECT_EQ(Received::Get().events[0].value, 8);
  // A board that did not start gets no receive threads.
  EXPECT_EQ(log.Count("All IPC Threads are successfully started."), 0u);
}

// Either processor of a two-chip board failing leaves the board not ready.
class TwoChipFailure : public SdkFixture, public ::testing::WithParamInterface<int> {};

// The parameter picks the processor that fails to initialize. Running both values shows that the
// status is neither just the first processor's nor just the last one's.
TEST_P(TwoChipFailure, BoardDoesNotReadAsReady) {
  auto f0 = Function("f0", 0x8032, "D1");
  auto f1 = Function("f1", 0x8032, "D1");
  (GetParam() == 0 ? f0 : f1).script.initStatus = -5;
  f1.cpu = 1;
  backend->functions = {f0, f1};
  SDK_object& sdk = Sdk();
  ASSERT_EQ(sdk.Open(DefaultParams(), 2000), 0u);
  auto b = sdk.GetBoard(0);
  // The board reports 11 whichever chip failed, although the other one came up and keeps its 16
  // channels.
  EXPECT_EQ(b->InitStatus(), 11);
  EXPECT_EQ(b->EncoderChans().size(), 16u);  // the working processor's channels
}
INSTANTIATE_TEST_SUITE_P(Processor, TwoChipFailure, ::testing::Values(0, 1));

TEST_F(Lifecycle, ForeignVendorBoardIsSkipped) {
  auto f = Function("f0", 0x8008, "S1");
  f.vendorId = 0x10EE;
  backend->functions = {f};
  SDK_object& sdk = Sdk();
  sdk.SetCallback(&Received::Callback, nullptr);
  ASSERT_EQ(sdk.Open(DefaultParams(), 2000), 0u);
  // Status 0 does not mean that this board runs. Its startup was skipped, so there is no wait for
  // a ready signal and no BOARDINIT either.
  EXPECT_EQ(sdk.GetBoard(0)->InitStatus(), 0);
  EXPECT_TRUE(log.Contains("Skipping startup thread: Board VID/PID is not Varnok"));
  EXPECT_EQ(backend->stats->readyWaits.load(), 0);
  std::lock_guard<std::mutex> g(Received::Get().m);
  EXPECT_TRUE(Received::Get().infos.empty());
}

TEST_F(Lifecycle, OpenWithoutWaitIsPendingThenOpen) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  SDK_object& sdk = Sdk();
  // With a timeout of 0 Open does not wait for the boards. It answers 2 while they start, or 0 if
  // they were done by then, so both are accepted.
  const uint32_t first = sdk.Open(DefaultParams(), 0);
  EXPECT_TRUE(first == 2u || first == 0u);
  for (int i = 0; i < 2000 && sdk.OpenState() != kcap::kOpen; ++i) usleep(5000);
  EXPECT_EQ(sdk.OpenState(), kcap::kOpen);
  // Opening an open SDK is no error: it returns 0, logs a warning and leaves things as they are.
  EXPECT_EQ(sdk.Open(DefaultParams(), 0), 0u);
  EXPECT_TRUE(log.Contains("<WARNG> KCAP SDK is already open."));
  // A timeout of 0 is not passed on to the boards; their ready wait gets 40000 ms.
  EXPECT_EQ(backend->stats->lastReadyTimeoutMs.load(), 40000u);
}

TEST_F(Lifecycle, InvalidBoardSettingsAreRefusedAtOpen) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  SDK_object& sdk = Sdk();
  auto p = DefaultParams();
  // Log levels run from 0 to 5. The configuration file ignores such a value with a warning, but
  // from the application it refuses the whole open.
  p.logLevel = 9;
  EXPECT_EQ(sdk.Open(p, 1000), 11u);
  EXPECT_EQ(sdk.OpenState(), kcap::kClosed);
  p = DefaultParams();
  p.temperatureThreshold = 0xFFFFFFFF;
  EXPECT_EQ(sdk.Open(p, 1000), 11u);
  // The two refused calls leave nothing behind that would hinder a valid one.
  EXPECT_EQ(sdk.Open(DefaultParams(), 2000), 0u);
}

// Init and Close from several application threads at once: each open opens every function
// once, and the calls that do not open or close get the state's status.
TEST_F(Lifecycle, InitAndCloseFromFourThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  backend->exclusive = true;  // a function opened twice fails, as the driver's devices do
  backend->functions = {Function("f0", 0x8008, "S1"), Function("f1", 0x8032, "D7"), Function("f2", 0x8032, "D7")};
  Sdk();
  const auto params = DefaultParams();
  // Runs call on kThreads threads released at once; their results.
  auto together = [](const std::function<uint32_t()>& call) {
    // A start gate: each thread counts itself in and spins until all four are there, so the calls
    // overlap as closely as possible.
    std::atomic<int> ready{0};
    // Prefilled with a value no call is expected to return, so a slot that was not written stands
    // out. Each thread writes its own element, which needs no lock, and t is captured by value
    // because the loop changes it.
    std::vector<uint32_t> results(kThreads, 0xFFFFFFFFu);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        results[t] = call();
      });
    }
    for (auto& t : threads) t.join();
    return results;
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // All four get 0, the thread that opens and the three that find the SDK opening or open.
    for (uint32_t r : together([&] { return kCAP_System_Init(&params, 5000); })) EXPECT_EQ(r, 0u);
    uint32_t count = 0;
    EXPECT_EQ(kCAP_System_GetBoardCount(&count), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(kCAP_Board_GetInitStatus(0), 0u);
    EXPECT_EQ(kCAP_Board_GetInitStatus(1), 0u);
    // The counter runs on over the rounds: three functions give 3, 6 and 9. A higher number would
    // mean that two threads had both opened the devices.
    EXPECT_EQ(backend->stats->opens.load(), 3 * (round + 1)) << "each function opened once per open";
    int closed = 0, notOpen = 0;
    for (uint32_t r : together([] { return kCAP_System_Close(); })) {
      closed += r == 0u ? 1 : 0;
      notOpen += r == 1u ? 1 : 0;
    }
    // Exactly one thread closes and gets 0. The others get 1, as from any Close on an SDK that is
    // not open.
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(notOpen, kThreads - 1);
  }
  EXPECT_FALSE(log.Contains("Sdk is currently LOCKED"));
}

// ---- Close from the threads that run the callback -------------------------------------------

namespace {

// Calls kCAP_System_Close from inside the first notification of one type, and counts every
// notification.
struct Closer {
  // A single shared instance, because the callback is a plain function pointer and has no object
  // of its own.
  static Closer& Get() {
    static Closer c;
    return c;
  }
  static void Callback(kCAPCallbackInfo_t* info) {
    Closer& c = Get();
    // The order of the two conditions matters. The exchange runs only for the wanted type, so
    // other notifications do not use up the single close, and of several threads only the first
    // one calls it.
    const bool close = static_cast<uint32_t>(info->type) == c.type && !c.closed.exchange(true);
    // Close is called before the mutex is taken. A Close that waited for other callbacks would
    // deadlock if those were blocked on the lock held here.
    const uint32_t r = close ? kCAP_System_Close() : 0;
    std::lock_guard<std::mutex> g(c.m);
    if (close) c.result = static_cast<int64_t>(r);
    ++c.count;
    c.cv.notify_all();
  }
  // Waits (generously) until cond holds.
  template <class Cond>
  bool WaitUntil(Cond cond) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return cond(*this); });
  }
  // Not atomic, so it has to be set before the callback is registered.
  uint32_t type = 0;
  std::atomic<bool> closed{false};
  std::mutex m;
  std::condition_variable cv;
  // Stays -1 until the callback's Close has returned; a value of 0 or more is its status.
  int64_t result = -1;
  int count = 0;
};

struct CloseCase {
  const char* name;
  uint32_t type;  // the notification whose callback calls Close
  // Makes the board send it (nothing for BOARDINIT, which every open sends).
  std::function<void(kcap::KcapBoard&, FakeBoard&)> trigger;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class CloseInCallback : public SdkFixture, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseInCallback, IsRefusedAndTheSdkStaysOpenForALaterClose) {
  const CloseCase& c = GetParam();
  backend->functions = {Function("f0", 0x8008, "S1")};
  SDK_object& sdk = Sdk();
  Closer& closer = Closer::Get();
  closer.type = c.type;
  ASSERT_EQ(kCAP_System_SetCallback(&Closer::Callback, nullptr), 0u);
  ASSERT_EQ(kCAP_System_Init(&Params(), 5000), 0u);
  // Events and frames need the receive threads, so the trigger waits up to 20 seconds for them to
  // start.
  for (int i = 0; i < 4000 && !log.Contains("All IPC Threads are successfully started."); ++i) usleep(5000);
  auto board = sdk.GetBoard(0);
  auto fake = backend->Board("f0");
  c.trigger(*board, *fake);
  // The wait ends once the result is stored, which also shows that Close returned on the
  // callback's thread and did not wait for itself.
  ASSERT_TRUE(closer.WaitUntil([](const Closer& k) { return k.result >= 0; })) << "no callback called Close";
  EXPECT_EQ(closer.result, 13);
  EXPECT_TRUE(log.Contains(
      "<ERROR> kCAP_System_Close called from the notification callback; call it from an application thread"));
  // Still open, the callback still registered: a later event reaches it.
  EXPECT_EQ(sdk.OpenState(), kcap::kOpen);
  EXPECT_EQ(board->InitStatus(), 0);
  // The count is read under the mutex because callbacks on other threads may be raising it.
  const int before = [&] {
    std::lock_guard<std::mutex> g(closer.m);
    return closer.count;
  }();
  // A fresh event after the refused Close. The count rising past the earlier value proves that the
  // callback is still registered.
  ASSERT_EQ(fake->SendEvent(EV_TEMPERATURE, 77, EVS_ASSERTED, 0), 0);
  EXPECT_TRUE(closer.WaitUntil([before](const Closer& k) { return k.count > before; }));
  // Close from this thread closes and releases the board: a new open finds it once.
  EXPECT_EQ(kCAP_System_Close(), 0u);
  EXPECT_EQ(sdk.OpenState(), kcap::kClosed);
  // Opening again would find the device still held, or the board twice, if Close had not released
  // it.
  ASSERT_EQ(kCAP_System_Init(&Params(), 5000), 0u);
  uint32_t count = 0;
  EXPECT_EQ(kCAP_System_GetBoardCount(&count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(kCAP_Board_GetInitStatus(0), 0u);
}

// The cases reach the callback from different threads: the monitor, the notifier and the receivers
// of video and audio. Close must be refused on each of them, since it waits for those threads to
// end.
INSTANTIATE_TEST_SUITE_P(
    Threads, CloseInCallback,
    ::testing::Values(
        CloseCase{"MonitorBoardInit", kCAPCallback_BOARDINIT, [](kcap::KcapBoard&, FakeBoard&) {}},
        CloseCase{"NotifierEvent", kCAPCallback_FANSPEED,
                  [](kcap::KcapBoard&, FakeBoard& f) { ASSERT_EQ(f.SendEvent(EV_FAN_RPM, 900, EVS_ASSERTED, 0), 0); }},
        CloseCase{"VideoFrame", kCAPCallback_ENC_STREAM,
                  [](kcap::KcapBoard& b, FakeBoard& f) {
                    // The channel is started first so that the frame is delivered. A failed ASSERT
                    // leaves only this lambda; the case itself then fails when its wait for the
                    // callback runs out.
                    ASSERT_EQ(b.GetEncoderChan(2)->Start(0, true), 0u);
                    ASSERT_EQ(f.SendVideo(2, 0, kCAPFrameType_Iframe, 1, 100), 0);
                  }},
        CloseCase{"AudioFrame", kCAPCallback_AUD_STREAM,
                  [](kcap::KcapBoard& b, FakeBoard& f) {
                    ASSERT_EQ(b.GetAudioChan(3)->Start(true), 0u);
                    ASSERT_EQ(f.SendAudio(3, 0, 1, kCAPAudioCodec_G711u, 100), 0);
                  }}),
    [](const ::testing::TestParamInfo<CloseCase>& i) { return std::string(i.param.name); });

// Init from a callback that runs while another thread closes (Close lets the last
// notifications through while it waits for the monitor) answers from the state at once: it does
// not wait for the Close that waits for the callback's thread.
TEST_F(Lifecycle, InitFromACallbackWhileAnotherThreadClosesAnswersAtOnce) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  Sdk();
  // The callback must convert to a function pointer, so it cannot capture anything, and what it
  // shares with the test has to be static.
  static LogCapture* closing = nullptr;
  static std::atomic<int64_t> result{-1};
  static std::atomic<bool> entered{false};
  closing = &log;
  result = -1;
  entered = false;
  auto callback = [](kCAPCallbackInfo_t* info) {
    // Only the first FANSPEED notification goes on; later ones return at once.
    if (static_cast<uint32_t>(info->type) != kCAPCallback_FANSPEED || entered.exchange(true)) return;
    // Holds the callback until Close has logged its start, at most 10 seconds, so that Init runs
    // while the other thread is closing.
    for (int i = 0; i < 2000 && !closing->Contains("Requesting SDK CLOSE"); ++i) usleep(5000);
    result = static_cast<int64_t>(kCAP_System_Init(&Params(), 0));
  };
  ASSERT_EQ(kCAP_System_SetCallback(callback, nullptr), 0u);
  ASSERT_EQ(kCAP_System_Init(&Params(), 5000), 0u);
  auto fake = backend->Board("f0");
  ASSERT_EQ(fake->SendEvent(EV_FAN_RPM, 900, EVS_ASSERTED, 0), 0);
  for (int i = 0; i < 2000 && !entered.load(); ++i) usleep(5000);
  ASSERT_TRUE(entered.load()) << "no FANSPEED notification";
  auto close = std::async(std::launch::async, [] { return kCAP_System_Close(); });
  // A timeout here means a deadlock, with Close waiting for the callback and Init inside it
  // waiting for Close. When Close has returned, the callback has finished too and its result can
  // be read.
  ASSERT_EQ(close.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "Close waits for the callback";
  EXPECT_EQ(close.get(), 0u);
  // 0 while the SDK was still open, 13 once Close had marked it closed.
  EXPECT_TRUE(result.load() == 0 || result.load() == 13) << result.load();
  EXPECT_EQ(Sdk().OpenState(), kcap::kClosed);
}

// An application thread with a pending interruption: Close still waits for every thread and
// releases the boards.
TEST_F(Lifecycle, CloseFromAnInterruptedThreadReleasesTheBoards) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  SDK_object& sdk = Sdk();
  ASSERT_EQ(kCAP_System_Init(&Params(), 5000), 0u);
  std::atomic<bool> go{false};
  std::atomic<uint32_t> closed{0xFFFFFFFFu};
  // A boost::thread, because std::thread has no interruption. std::this_thread::yield is no
  // interruption point, so the request stays pending while the thread spins.
  boost::thread app([&] {
    while (!go.load()) std::this_thread::yield();
    closed = kCAP_System_Close();
  });
  app.interrupt();
  // Set after interrupt(), so the thread enters Close with the interruption already pending. The
  // first Boost wait inside Close would otherwise throw and end it early.
  go = true;
  app.join();
  EXPECT_EQ(closed.load(), 0u);
  EXPECT_EQ(sdk.OpenState(), kcap::kClosed);
  EXPECT_TRUE(log.Contains("SDK CLOSE completed."));
  // A new open with one board, not two or none, shows that the interrupted Close let go of the
  // device.
  ASSERT_EQ(kCAP_System_Init(&Params(), 5000), 0u);
  uint32_t count = 0;
  EXPECT_EQ(kCAP_System_GetBoardCount(&count), 0u);
  EXPECT_EQ(count, 1u) << "the boards of the earlier open were not released";
}
