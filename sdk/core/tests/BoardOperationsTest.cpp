// Board operations and the receive threads against a scripted board over shared memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "SdkFixture.h"
#include "kcap_sdk.h"

using namespace kcaptest;
using kcap::SDK_object;
using namespace kcap::message;

// Runs board operations, the C entry points and the receive path against scripted boards. A test
// first opens the SDK through the helpers here, then takes the fake board from the backend,
// scripts its answers and compares returned statuses, the number of commands the board saw and the
// log text. Command counts matter as much as statuses, since they show whether a refusal happened
// before anything was sent. Events and frames arrive on other threads in a shared record, so tests
// wait for them and hold its mutex while reading.
class BoardOps : public SdkFixture {
 protected:
  // The function list must be in place before Open, which finds its boards there. The loop then
  // polls the log for up to 20 seconds (4000 times 5 ms), because tests that send events or count
  // commands need the receive threads running. It does not fail by itself when the line never
  // comes.
  std::shared_ptr<kcap::KcapBoard> OpenBoards(std::vector<FakeFunction> fns) {
    backend->functions = std::move(fns);
    SDK_object& sdk = Sdk();
    EXPECT_EQ(sdk.Open(DefaultParams(), 5000), 0u);
    for (int i = 0; i < 4000 && !log.Contains("All IPC Threads are successfully started."); ++i) usleep(5000);
    return sdk.GetBoard(0);
  }
  std::shared_ptr<kcap::KcapBoard> OpenOne() { return OpenBoards({Function("f0", 0x8008, "S1")}); }
  // The two functions differ in name and cpu but share the "D1" argument; the tests reach both
  // through board 0, as processors 0 and 1.
  std::vector<FakeFunction> TwoChip() {
    auto f0 = Function("f0", 0x8032, "D1");
    auto f1 = Function("f1", 0x8032, "D1");
    f1.cpu = 1;
    return {f0, f1};
  }
};

TEST_F(BoardOps, StatusIsFilledFromTheBoard) {
  auto b = OpenOne();
  // The drift has the opposite sign to this offset: -5000 is reported as about +5000. The check
  // below allows a second either way for the time the request takes.
  backend->Board("f0")->SetClockOffset(-5000);
  kCAPBoardStatus_t st{};
  ASSERT_EQ(b->GetStatus(0, &st), 0u);
  EXPECT_EQ(st.processorCount, 1u);
  EXPECT_EQ(st.tempC, 45u);
  EXPECT_EQ(st.fanRpm, 3000u);
  EXPECT_EQ(st.prevWdErr, -23);
  EXPECT_EQ(st.vidDetect, 0xFu);
  EXPECT_DOUBLE_EQ(st.vSet, 12.0);
  EXPECT_DOUBLE_EQ(st.vActual, 11.9);
  EXPECT_NEAR(st.driftMs, 5000.0, 1000.0);
  EXPECT_TRUE(log.Contains("CPUSTATUS:  fanRpm=3000  tempC=45  cpuLoad=12"));
  // The only processor has index 0, so index 1 is already out of range.
  EXPECT_EQ(b->GetStatus(1, &st), 14u);
}

TEST_F(BoardOps, ClockIsSetAtOpenAndOnlyPastTheDriftLimit) {
  auto b = OpenOne();
  auto board = backend->Board("f0");
  EXPECT_EQ(board->Count(CMD_SET_DATE_TIME), 1);  // the monitor's first pass
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test. The digits after the sign depend on the host's zone, so they are not compared.
  EXPECT_EQ(board->LastTimeZone().rfind("GMT", 0), 0u);
  EXPECT_TRUE(board->LastTimeZone()[3] == '+' || board->LastTimeZone()[3] == '-');
  // 300 ms is within the 60000 ms limit, so the count must stay at 1; 90000 ms exceeds it and
  // brings the second set command.
  board->SetClockOffset(300);
  EXPECT_EQ(b->SyncTime(0, 60000), 0u);
  EXPECT_EQ(board->Count(CMD_SET_DATE_TIME), 1);
  board->SetClockOffset(90000);
  EXPECT_EQ(b->SyncTime(0, 60000), 0u);
  EXPECT_EQ(board->Count(CMD_SET_DATE_TIME), 2);
  EXPECT_TRUE(log.Contains("ms, synchronized cpu to host"));
  // An explicit time is sent without regard to drift. 1500000000 seconds is 02:40:00 UTC on 14
  // July 2017, and the 250 becomes the fraction in the log line.
  kCAPTime_t t{1500000000, 250, 0};
  EXPECT_EQ(kCAP_System_SetDateTime(&t, true), 0u);
  EXPECT_EQ(board->Count(CMD_SET_DATE_TIME), 3);
  EXPECT_TRUE(log.Contains("Clock reference reset to 2017-07-14 02:40:00.250 (UTC)"));
}

// Setting the clocks to the host's time: each processor gets the host's time of its own
// request, not one read before the other processors' round trips.
TEST_F(BoardOps, EveryProcessorClockIsSetToTheHostTimeOfItsRequest) {
  auto b = OpenBoards(TwoChip());
  auto f0 = backend->Board("f0"), f1 = backend->Board("f1");
  f0->SetClockOffset(-90000);
  f1->SetClockOffset(-90000);
  // If one host time were read for both processors, this delay would leave processor 1 about 400
  // ms behind processor 0, twice the 200 ms allowed below.
  f1->SetStatusDelay(400);  // the second processor's status answer comes late
  // A limit of 0 makes the 90 second offsets on both processors count as too large, so both clocks
  // get set.
  ASSERT_EQ(b->SyncTime(0, 0), 0u);
  EXPECT_LT(std::abs(f0->ClockOffset()), 200);
  EXPECT_LT(std::abs(f1->ClockOffset() - f0->ClockOffset()), 200) << "processor 1 set to a stale time";
}

TEST_F(BoardOps, WatchdogTemperatureAndShellCommand) {
  auto b = OpenOne();
  auto board = backend->Board("f0");
  // The call takes seconds while the board receives milliseconds, hence 20000. A timeout of 10 is
  // refused.
  EXPECT_EQ(b->WatchDog(20, true), 0u);
  EXPECT_EQ(board->Watchdog().timeout, 20000u);
  EXPECT_EQ(board->Watchdog().enable, 1u);
  EXPECT_EQ(b->WatchDog(10, true), 11u);
  EXPECT_EQ(b->SetTemperatureAlert(70), 0u);
  EXPECT_EQ(board->Params().temperatureLimit, 70);
  // An accepted limit must show up both on the board and in the SDK's own copy of the parameters.
  EXPECT_EQ(b->GetProcessor(0)->BoardParams().temperatureThreshold, 70);
  EXPECT_EQ(b->SetTemperatureAlert(95), 11u);
  // The old value in this line proves the earlier 70 was stored. The line is logged even though
  // the change to 95 is refused.
  EXPECT_TRUE(log.Contains("Changing temperature threshold from 70 C to 95 C."));

  // 4095 characters is the longest command accepted; one more is refused without a request, as the
  // unchanged count shows. The string serves both ways: the reply replaces the command in it.
  std::string cmd(4095, 'a');
  EXPECT_EQ(b->SysCmd(cmd, 0), 0u);
  EXPECT_EQ(cmd.size(), 4096u);  // the board's reply is cut to 4096 characters
  std::string tooLong(4096, 'a');
  const int before = board->Count(CMD_SYSTEM_COMMAND);
  EXPECT_EQ(b->SysCmd(tooLong, 0), 11u);
  EXPECT_EQ(board->Count(CMD_SYSTEM_COMMAND), before);

  char buf[16];
  std::snprintf(buf, sizeof buf, "%s", "uptime");
  // The reply "ran: uptime" is cut to the 8 bytes allowed, which leaves no room for a terminator,
  // so the string below is built with an explicit length.
  ASSERT_EQ(kCAP_Utility_SysCmd(0, buf, 8), 0u);
  EXPECT_EQ(std::string(buf, 8), "ran: upt");  // fixed-length copy within the caller's length
}

// The command is the buffer's text up to its terminator; the length bounds only the response,
// and nothing of the buffer past it changes.
TEST_F(BoardOps, ShellCommandTakesTheWholeTextAndLengthBoundsOnlyTheResponse) {
  OpenOne();
  auto board = backend->Board("f0");
  // The command the board received (written on the board's thread).
  std::mutex m;
  std::string received;
  auto sent = [&] {
    std::lock_guard<std::mutex> g(m);
    return received;
  };
  board->SetHandler([&](MessageHeader_t& h, uint8_t* p, int32_t& status, uint32_t& type) {
    // The handler sees other commands too and must take only this one; false means it did not
    // handle the command.
    if (h.command != CMD_SYSTEM_COMMAND) return false;
    MsgSystemCommand_t c;
    std::memcpy(&c, p, sizeof c);
    {
      std::lock_guard<std::mutex> g(m);
      // The length comes from the message, so it is capped at the size of the text array before it
      // is used for reading.
      received.assign(c.text, std::min<uint32_t>(c.length, sizeof c.text));
    }
    // The scripted answer is always these 11 bytes, newline included, whatever the command says.
    const std::string out = "ABCDEFGHIJ\n";
    c.length = static_cast<uint32_t>(out.size());
    std::memcpy(c.text, out.data(), out.size());
    std::memcpy(p, &c, sizeof c);
    status = 0;
    type = PT_SYSTEM_COMMAND;
    return true;
  });
  struct Case {
    const char* name;
    std::string command;  // the buffer's text before its terminator ("" with none at all)
    uint32_t length;
    uint32_t status;
    std::string response;  // the first length bytes afterwards
  };
  const std::string longest(4095, 'c');
  // In the first row all 15 characters must reach the board although the length is 8, and 8 of the
  // 11 reply bytes come back. In the second, 11 reply bytes in a length of 16 leave five zero
  // bytes. In the third the buffer holds only 'Q', so no command can be found and nothing is sent.
  const Case cases[] = {
      {"longer than the length", "echo ABCDEFGHIJ", 8, 0, "ABCDEFGH"},
      {"the longest command, a short length", longest, 16, 0, "ABCDEFGHIJ\n" + std::string(5, '\0')},
      {"no terminator within 4096 bytes", "", 100, 11, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buffer(8192, 'Q');
    std::memcpy(buffer.data(), c.command.data(), c.command.size());
    if (!c.command.empty()) buffer[c.command.size()] = '\0';
    const std::vector<char> original = buffer;
    {
      std::lock_guard<std::mutex> g(m);
      // Clearing the last command keeps a row from passing on what an earlier row sent.
      received.clear();
    }
    const int before = board->Count(CMD_SYSTEM_COMMAND);
    EXPECT_EQ(kCAP_Utility_SysCmd(0, buffer.data(), c.length), c.status);
    if (c.status != 0) {
      EXPECT_EQ(board->Count(CMD_SYSTEM_COMMAND), before) << "a request was sent";
      EXPECT_EQ(buffer, original);
      continue;
    }
    EXPECT_EQ(sent(), c.command);
    EXPECT_EQ(std::string(buffer.data(), c.length), c.response);
    // Compares everything after the length with the copy taken before the call, so even a single
    // terminator written at buffer[length] would fail.
    EXPECT_TRUE(std::equal(buffer.begin() + c.length, buffer.end(), original.begin() + c.length))
        << "bytes past the length changed";
  }
}

// The milliseconds field counts from the second with its sign: -5 is 5 ms before it.
TEST_F(BoardOps, DateAndTimeMillisecondsAreSigned) {
  OpenOne();
  auto board = backend->Board("f0");
  // Atomic because the handler stores it on the board's thread while the test reads it here.
  std::atomic<uint64_t> sent{0};
  board->SetHandler([&sent](MessageHeader_t& h, uint8_t* p, int32_t& status, uint32_t& type) {
    if (h.command != CMD_SET_DATE_TIME) return false;
    MsgDateTime_t dt;
    std::memcpy(&dt, p, sizeof dt);
    sent = dt.time;
    status = 0;
    type = PT_NULL;
    return true;
  });
  struct Case {
    int64_t seconds;
    int32_t milliseconds;
    uint32_t status;
    uint64_t sentMs;  // 0: nothing sent
  };
  // The expected values take the milliseconds modulo 1000 with their sign: 1250 counts as 250 and
  // -1250 as -250, while -5 gives 1893456000000 - 5 = 1893455999995. The last row would fall
  // before the epoch, which the unsigned time in the message cannot express, so it is refused and
  // nothing is sent.
  const Case cases[] = {
      {1893456000, 250, 0, 1893456000250ull},  {1893456000, -5, 0, 1893455999995ull},
      {1893456000, 1250, 0, 1893456000250ull}, {1893456000, -1250, 0, 1893455999750ull},
      {0, -5, 11, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s " + std::to_string(c.milliseconds) + " ms");
    sent = 0;
    const kCAPTime_t t{c.seconds, c.milliseconds, 0};
    EXPECT_EQ(kCAP_System_SetDateTime(&t, true), c.status);
    EXPECT_EQ(sent.load(), c.sentMs);
  }
}

TEST_F(BoardOps, EepromReadsWithinRange) {
  auto b = OpenOne();
  uint8_t data[256] = {};
  // Offset 200 plus 56 bytes ends exactly at 256, the last range allowed. The same offset with 57
  // bytes is refused.
  EXPECT_EQ(b->ReadEEProm(0, 1, 200, 56, data), 0u);
  EXPECT_EQ(data[0], static_cast<uint8_t>(200 + 16));
  EXPECT_EQ(b->ReadEEProm(0, 0, 200, 57, data), 11u);
  EXPECT_EQ(b->ReadEEProm(0, 2, 0, 4, data), 11u);  // the board refuses device 2
  EXPECT_EQ(b->WriteEEProm(1, 0, 0, 4, data), 14u);
  EXPECT_EQ(kCAP_Utility_SetSerialNumber(0, "0123456789ABCDEF"), 0u);
  // The only write this board saw is the serial number; the write aimed at the absent processor 1
  // never reached it.
  EXPECT_EQ(backend->Board("f0")->Count(CMD_SET_EEPROM), 1);
}

TEST_F(BoardOps, BootloaderUpdateOnTwoChips) {
  auto fns = TwoChip();
  // The answers are part of the function descriptions, so they have to be set before the boards
  // are opened.
  fns[0].script.bootloadStatus = 0;
  fns[1].script.bootloadStatus = -5;
  auto b = OpenBoards(fns);
  // Processor 0 succeeds and processor 1 answers -5. The call must return the failure, yet the log
  // carries an outcome for each.
  EXPECT_EQ(b->UpdateBootloader(true), 11u);
  EXPECT_TRUE(log.Contains("Bootloader updated successfully"));
  EXPECT_TRUE(log.Contains("Bootloader did not require update"));
  kCAPFirmwareInfo_t cur{}, upg{};
  EXPECT_EQ(b->GetBootloaderInfo(&cur, &upg), 0u);
  EXPECT_EQ(cur.version[0], 2013u);
  EXPECT_EQ(upg.version[1], 7u);
  EXPECT_TRUE(log.Contains("Bootloader version: Current=2013.1.0.0   Upgrade=2013.7.0.0 (valid)"));
}

TEST_F(BoardOps, NoNewerBootloaderAnywhereIsNotSupported) {
  auto b = OpenBoards(TwoChip());
  EXPECT_EQ(b->UpdateBootloader(false), 13u);
}

// Both calls pass the same four strings, so the key alone decides between refusal and success.
TEST_F(BoardOps, FlashingNeedsTheKey) {
  auto b = OpenOne();
  EXPECT_EQ(b->FlashBootloader("a", "b", "c", "d", 1), 11u);
  EXPECT_TRUE(log.Contains("Bootloader flash access denied: Incorrect key value."));
  EXPECT_EQ(b->FlashBootloader("a", "b", "c", "d", kcap::kFlashKey), 0u);
  EXPECT_TRUE(log.Contains("Bootloader and eeprom flash SUCCEEDED"));
}

// Events from processor 1 carry its local channel, which is mapped to the board's numbering by
// adding 16 per processor: 16 + 3 = 19.
TEST_F(BoardOps, EventsAndLogLinesFromTheBoardArrive) {
  auto b = OpenBoards(TwoChip());
  kcap::SDK_object::Instance().SetCallback(&Received::Callback, nullptr);
  auto p1 = backend->Board("f1");
  // Drops count only on a running stream.
  ASSERT_EQ(b->GetEncoderChan(19)->Start(1, true), 0u);
  // Processor 1's channel 3 is board channel 19.
  ASSERT_EQ(p1->SendEvent(EV_VIDEO_LOSS, 1, EVS_ASSERTED, 3), 0);
  ASSERT_EQ(p1->SendEvent(EV_VIDEO_FRAMES_DROPPED, 4, EVS_ASSERTED, 3, 1), 0);
  // This report has the normal state, so it still reaches the callback as the third event, but its
  // 9 must not be added to the drop count.
  ASSERT_EQ(p1->SendEvent(EV_VIDEO_FRAMES_DROPPED, 9, EVS_NORMAL, 3, 1), 0);
  ASSERT_EQ(p1->SendEvent(EV_TEMPERATURE, 77, EVS_ASSERTED, 0), 0);
  ASSERT_TRUE(Received::Get().WaitFor(4));
  {
    std::lock_guard<std::mutex> g(Received::Get().m);
    // Only events are sent in this test, so the infos and events lists run in step and one index
    // fits both.
    const auto& e = Received::Get().events;
    EXPECT_EQ(Received::Get().infos[0].type, kCAPCallback_INTEGRITY);
    EXPECT_EQ(e[0].integrity, static_cast<uint32_t>(kCAPIntegrity_VIDEOLOSS));
    EXPECT_EQ(e[0].channel, 19u);
    EXPECT_EQ(e[0].cpu, 1u);
    EXPECT_EQ(e[1].integrity, static_cast<uint32_t>(kCAPIntegrity_VIDEODROP));
    EXPECT_EQ(Received::Get().infos[3].type, kCAPCallback_TEMPERATURE);
    EXPECT_EQ(e[3].value, 77);
  }
  EXPECT_EQ(b->GetEncoderChan(19)->Drops(1), 4u);  // only the asserted drop event counts

  auto p0 = backend->Board("f0");
  ASSERT_EQ(p0->SendLog(3, CPU_VPSS, "capture link started"), 0);
  // Facility 9 has no name, so the text is replaced by an error line about the code, at error
  // level although it was sent with level 2.
  ASSERT_EQ(p0->SendLog(2, 9, "from nowhere"), 0);
  ASSERT_EQ(p1->SendLog(4, CPU_KCAP, std::string(5000, 'x')), 0);
  EXPECT_TRUE(log.WaitFor("[m3vpss ][kcap0.0]: <WARNG> capture link started"));
  EXPECT_TRUE(log.WaitFor("[kcap0.0]: <ERROR> Unknown firmware facility code 9 received on Notifier channel"));
  EXPECT_TRUE(log.WaitFor("Firmware log message truncated from 5000 chars to 4096"));
  EXPECT_TRUE(log.WaitFor("[kcap_fw][kcap0.1]"));
  for (const auto& l : log.Lines()) {
    if (l.find("[kcap_fw][kcap0.1]: <ERROR> ") != std::string::npos) {
      // The 8 is the length of "<ERROR> " with its space, so only the message itself is measured,
      // not the prefix.
      EXPECT_EQ(l.size() - (l.find("<ERROR> ") + 8), 4096u);
    }
  }
}

// A drop report reaches the application only for a stream it has enabled (a report the board
// queued before this application opened it is of another run); other integrity events, such as
// a video loss, concern the input and arrive whatever is enabled.
TEST_F(BoardOps, DropReportsReachTheApplicationOnlyForStreamsItEnabled) {
  auto b = OpenOne();
  kcap::SDK_object::Instance().SetCallback(&Received::Callback, nullptr);
  auto board = backend->Board("f0");
  ASSERT_EQ(b->GetEncoderChan(2)->Start(1, true), 0u);
  ASSERT_EQ(b->GetAudioChan(1)->Start(true), 0u);
  struct Case {
    uint32_t type, channel, sub;
    int32_t value;
    bool delivered;
  };
  // Each row has its own value, so the list received at the end shows exactly which reports got
  // through and in what order.
  const Case cases[] = {
      {EV_VIDEO_FRAMES_DROPPED, 2, 1, 11, true},   // the enabled stream
      {EV_VIDEO_FRAMES_DROPPED, 2, 0, 12, false},  // the channel's other stream
      {EV_VIDEO_FRAMES_DROPPED, 5, 0, 13, false},  // a channel never enabled
      {EV_VIDEO_FRAMES_DROPPED, 2, 7, 14, false},  // no such stream
      {EV_AUDIO_FRAMES_DROPPED, 1, 0, 15, true},
      {EV_AUDIO_FRAMES_DROPPED, 0, 0, 16, false},
      {EV_VIDEO_LOSS, 5, 0, 17, true},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(board->SendEvent(c.type, c.value, EVS_ASSERTED, c.channel, c.sub), 0);
    expected += c.delivered ? 1 : 0;
  }
  // This event is delivered whatever is enabled, so once it has arrived the reports sent before it
  // have been handled too.
  ASSERT_EQ(board->SendEvent(EV_TEMPERATURE, 77, EVS_ASSERTED, 0), 0);  // the last, in order
  ASSERT_TRUE(Received::Get().WaitFor(expected + 1));
  // The wait above ends as soon as enough events are in; this pause gives a surplus one time to
  // show up.
  usleep(100000);
  std::vector<int32_t> values;
  {
    std::lock_guard<std::mutex> g(Received::Get().m);
    for (const auto& e : Received::Get().events) values.push_back(e.value);
  }
  std::vector<int32_t> want;
  for (const Case& c : cases)
    if (c.delivered) want.push_back(c.value);
  want.push_back(77);
  EXPECT_EQ(values, want);
  // The counters follow the same rule as delivery: 11 and 15 are counted on the enabled streams,
  // while the refused 12 and 16 leave theirs at 0.
  EXPECT_EQ(b->GetEncoderChan(2)->Drops(1), 11u);
  EXPECT_EQ(b->GetEncoderChan(2)->Drops(0), 0u);
  EXPECT_EQ(b->GetAudioChan(1)->Drops(0), 15u);
  EXPECT_EQ(b->GetAudioChan(0)->Drops(0), 0u);
}

TEST_F(BoardOps, VideoFramesReachTheCallbackAndResyncAfterALoss) {
  auto b = OpenOne();
  kcap::SDK_object::Instance().SetCallback(&Received::Callback, nullptr);
  auto board = backend->Board("f0");
  ASSERT_EQ(b->GetEncoderChan(2)->Start(0, true), 0u);
  // Asks the running stream to hold back frames until the next key frame, so sequence 1 is lost
  // and sequence 2 ends the wait.
  b->GetEncoderChan(2)->SetResync(0);
  ASSERT_EQ(board->SendVideo(2, 0, kCAPFrameType_Pframe, 1, 100), 0);  // dropped: waiting for a key frame
  ASSERT_EQ(board->SendVideo(2, 0, kCAPFrameType_Iframe, 2, 100), 0);
  ASSERT_EQ(board->SendVideo(2, 0, kCAPFrameType_Pframe, 3, 100), 0);
  ASSERT_EQ(board->SendVideo(40, 0, kCAPFrameType_Iframe, 4, 100), 0);  // no such channel: dropped
  ASSERT_EQ(board->SendVideo(2, 100, kCAPFrameType_Iframe, 5, 100), 0);  // extra stream, no partner: dropped
  // The two misaddressed frames before this one must not disturb stream 0: this frame is delivered
  // without a new key frame.
  ASSERT_EQ(board->SendVideo(2, 0, kCAPFrameType_Pframe, 6, 100), 0);
  ASSERT_TRUE(Received::Get().WaitFor(3));
  usleep(100000);
  std::lock_guard<std::mutex> g(Received::Get().m);
  ASSERT_EQ(Received::Get().video.size(), 3u);
  EXPECT_EQ(Received::Get().video[0].sequence, 2u);
  EXPECT_EQ(Received::Get().video[1].sequence, 3u);
  EXPECT_EQ(Received::Get().video[2].sequence, 6u);
  EXPECT_EQ(Received::Get().video[0].channel, 2u);
  EXPECT_EQ(Received::Get().video[0].dataSize, 100u);
}
