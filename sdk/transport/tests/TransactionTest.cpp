/*
 * Sends host requests over a control channel to a board played by a second thread, and checks the
 * status, reply data and log lines that come back. The fixture owns the host end and one message
 * buffer, which carries the request out and receives the reply. A ScriptedBoard opens the other
 * end and passes each request to the test's script, which may answer, answer wrongly, wait or stay
 * silent. It has to exist before a request is issued, or the send itself fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelFixture.h"
#include "kcap/Payloads.h"
#include "kcap/Transaction.h"
#include "kcap/TransportLog.h"

using namespace kcap;
using namespace kcap::test;
using namespace kcap::message;

namespace {

// Collects the transport's log lines.
class LogCapture {
 public:
  LogCapture() {
    // The lambda keeps this, so the object must stay in place until its destructor removes the
    // sink.
    setTransportLogSink(
        [this](int severity, const char* board, const char* line) {
          // The board's channel runs on its own thread, so lines may arrive from there as well as
          // from the test.
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(std::to_string(severity) + " [" + board + "] " + line);
        },
        LOG_DEBUG);
  }
  // Tests declare the capture before the board, so it is destroyed after the board's thread has
  // been joined.
  ~LogCapture() { setTransportLogSink(nullptr); }
  std::vector<std::string> lines() {
    // The copy is made under the lock, so contains() can search it without blocking the sink.
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The board's side of the control channel, answering each request through a
// script: the script gets the request (built in place) and sends what it wants.
class ScriptedBoard {
 public:
  using Script = std::function<void(Message_t& request, ControlChannel& channel)>;
  ScriptedBoard(ChannelDevice* device, Script script)
      : channel_(device, "", kBoardParty), script_(std::move(script)), thread_([this] { run(); }) {}
  ~ScriptedBoard() {
    // run() looks at the flag between receives, so join() waits for one 50 ms receive at most,
    // plus a script still running. A script that never returns would block here for good.
    stop_ = true;
    thread_.join();
  }
  int requests() const { return requests_.load(); }

  // Replies in place the way the board does.
  static void reply(ControlChannel& ch, Message_t& m, int32_t status, uint32_t type, uint32_t size) {
    // The request's id is left as it is, because the host matches a reply to its request by that
    // id.
    m.header.command = 0;
    m.header.status = status;
    m.header.type = type;
    m.header.size = size;
    m.header.cpu = 0;
    ch.send(&m, size, 1000);
  }
  static void replyNull(ControlChannel& ch, Message_t& m, int32_t status) {
    // A Null record is 77 bytes, the 76-byte header and this single payload byte.
    m.payload[0] = 0;
    reply(ch, m, status, PT_NULL, 77);
  }

 private:
  void run() {
    auto m = std::make_unique<Message_t>();
    while (!stop_) {
      // The short time-out lets the loop notice stop_. A result of zero or less is skipped and the
      // loop goes on.
      const int n = channel_.receive(*m, 50);
      if (n > 0) {
        // Counted before the script runs, so a request that gets no answer counts too.
        ++requests_;
        script_(*m, channel_);
      }
    }
  }
  ControlChannel channel_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  // Must stay the last member: members are built in declaration order, and run() uses the channel,
  // the script, the flag and the counter as soon as the thread starts.
  std::thread thread_;
};

class TransactionTest : public SharedFileTest {
 protected:
  void SetUp() override {
    // Has to come first, since the control channel is built on the host device of the base
    // fixture.
    SharedFileTest::SetUp();
    control = std::make_unique<ControlChannel>(host.get(), "kcap0.0", kHostParty);
    msg = std::make_unique<Message_t>();
    std::memset(&msg->header, 0, sizeof(msg->header));
  }
  int issue(uint32_t command, uint32_t timeoutMs) {
    // The fixed time 1234567 lets a test recognise it in the request header. The configured
    // time-out before it applies only when timeoutMs is 0.
    return issueCommand(*control, *msg, command, timeoutMs, kDefaultIpcTimeoutMs, 1234567);
  }
  std::unique_ptr<ControlChannel> control;
  std::unique_ptr<Message_t> msg;
};

TEST_F(TransactionTest, ReplyStatusesMapToApiStatuses) {
  std::atomic<int32_t> status{0};
  // The local board hides the fixture's device of the same name, even inside its own initializer,
  // hence this->board.
  ScriptedBoard board(this->board.get(), [&](Message_t& m, ControlChannel& ch) {
    ScriptedBoard::replyNull(ch, m, status.load());
  });
  const struct {
    int32_t boardStatus;
    // Only -5, -3 and -22 have their own API status here. The other negative values end as 9, and
    // a positive one such as 3 counts as success.
    int api;
  } kCases[] = {{0, 0}, {3, 0}, {-5, 11}, {-3, 8}, {-22, 12}, {-15, 9}, {-14, 9}, {-1, 9}, {-23, 9}};
  for (const auto& c : kCases) {
    status = c.boardStatus;
    EXPECT_EQ(issue(CMD_SET_VIDEO_ENCODER_ENABLE, 5000), c.api) << "board status " << c.boardStatus;
  }
  EXPECT_EQ(apiStatusFromIpc(-10), 9);
  EXPECT_EQ(apiStatusFromIpc(-11), 9);
  EXPECT_EQ(apiStatusFromIpc(7), 0);
  // A decoder's frame send maps no space, and not protocol or argument faults.
  const struct {
    int result;
    int api;
  } kFrameSend[] = {{0, 0}, {-11, 15}, {-3, 8}, {-22, 9}, {-5, 9}, {-14, 9}};
  // The two mappings are not interchangeable: -22 gives 9 here but 12 for a control request, and
  // -11 gives 15 here but 9 there.
  for (const auto& c : kFrameSend) {
    EXPECT_EQ(apiStatusFromFrameSend(c.result), c.api) << "result " << c.result;
  }
}

TEST_F(TransactionTest, RequestHeaderComesFromTheCommandTableAndIdsCount) {
  std::vector<MessageHeader_t> seen;
  std::mutex mutex;
  ScriptedBoard board(this->board.get(), [&](Message_t& m, ControlChannel& ch) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The header has to be copied before replyNull(), which overwrites it in place.
      seen.push_back(m.header);
    }
    ScriptedBoard::replyNull(ch, m, 0);
  });
  // The caller supplies these three fields and they must reach the board unchanged. Id, command,
  // type, size and time are filled in on the way.
  msg->header.channel = 3;
  msg->header.subChannel = 1;
  msg->header.board = 2;
  ASSERT_EQ(issue(CMD_SET_VIDEO_ENCODER_PARAMS, 5000), 0);
  ASSERT_EQ(issue(CMD_SYSTEM_INITIALIZE, 5000), 0);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, 1u);
  EXPECT_EQ(seen[0].command, static_cast<uint32_t>(CMD_SET_VIDEO_ENCODER_PARAMS));
  EXPECT_EQ(seen[0].type, static_cast<uint32_t>(PT_VIDEO_ENCODER_PARAMS));
  EXPECT_EQ(seen[0].size, 112u);
  EXPECT_EQ(static_cast<uint64_t>(seen[0].time), 1234567u);  // a packed field: compared by value
  EXPECT_EQ(seen[0].channel, 3u);
  EXPECT_EQ(seen[0].subChannel, 1u);
  EXPECT_EQ(seen[0].board, 2u);
  EXPECT_EQ(seen[1].id, 2u);
  EXPECT_EQ(seen[1].size, 77u);
}

TEST_F(TransactionTest, ReplyPayloadIsReturnedInTheBuffer) {
  ScriptedBoard board(this->board.get(), [&](Message_t& m, ControlChannel& ch) {
    auto* caps = payloadAs<MsgBoardCaps_t>(m);
    // The reply is built over the request's own payload, so request bytes would otherwise show up
    // in the unset fields.
    std::memset(caps, 0, sizeof(*caps));
    caps->videoInCount = 16;
    std::strcpy(caps->serialNumber, "SN123");
    ScriptedBoard::reply(ch, m, 0, PT_BOARD_CAPS, 76 + sizeof(MsgBoardCaps_t));
  });
  ASSERT_EQ(issue(CMD_GET_BOARD_CAPS, 5000), 0);
  EXPECT_EQ(payloadAs<MsgBoardCaps_t>(*msg)->videoInCount, 16u);
  EXPECT_STREQ(payloadAs<MsgBoardCaps_t>(*msg)->serialNumber, "SN123");
}

TEST_F(TransactionTest, CommandNotInTheTableSendsNothing) {
  LogCapture log;
  ScriptedBoard board(this->board.get(), [&](Message_t& m, ControlChannel& ch) { ScriptedBoard::replyNull(ch, m, 0); });
  // The command is known but is not one the host may send, so 7 comes back without a wait for a
  // reply.
  EXPECT_EQ(issue(CMD_GET_DATE_TIME, 5000), 7);
  EXPECT_TRUE(log.contains("FW command 65537 is not mapped to any known board message type."));
  // The next real request is the first the board sees, with id 1.
  ASSERT_EQ(issue(CMD_SYSTEM_INITIALIZE, 5000), 0);
  EXPECT_EQ(board.requests(), 1);
  EXPECT_EQ(msg->header.id, 1u);
}

TEST_F(TransactionTest, NoReplyTimesOut) {
  LogCapture log;
  // The board takes the request and stays silent, which gives 8, unlike a missing peer, where the
  // send fails with 9.
  ScriptedBoard board(this->board.get(), [](Message_t&, ControlChannel&) {});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(issue(CMD_GET_SYSTEM_STATUS, 300), 8);
  // Only the lower bound is checked, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(log.contains("Error processing requestId(1) : Operation timed out"));
  // Time-out 0 waits the configured IPC time-out.
  const auto second = std::chrono::steady_clock::now();
  EXPECT_EQ(issueCommand(*control, *msg, CMD_GET_SYSTEM_STATUS, 0, 400, 1), 8);
  EXPECT_GE(std::chrono::steady_clock::now() - second, std::chrono::milliseconds(400));
}

TEST_F(TransactionTest, RequestSizeBeyondTheBufferIsRefused) {
  ScriptedBoard board(this->board.get(), [](Message_t& m, ControlChannel& ch) { ScriptedBoard::replyNull(ch, m, 0); });
  msg->header.size = kMaxMessageSize + 1;
  // transact() is called directly because issueCommand() takes the size from the command table and
  // would replace the bad one. It returns the raw IPC status, -5, not an API status.
  EXPECT_EQ(control->transact(*msg, 100), -5);
  // Ten bytes are less than a header, so the lower limit is tested as well.
  msg->header.size = 10;
  EXPECT_EQ(control->transact(*msg, 100), -5);
  EXPECT_EQ(board.requests(), 0);
}

TEST_F(TransactionTest, PeerNotAttachedFailsTheSend) {
  // No board channel at all: the request cannot be written.
  EXPECT_EQ(issue(CMD_SYSTEM_INITIALIZE, 300), 9);
}

// A reply that comes after its request timed out is dropped by the next
// transaction, which still gets its own reply.
TEST_F(TransactionTest, LateReplyDoesNotPoisonTheNextTransaction) {
  LogCapture log;
  std::mutex mutex;
  std::condition_variable cv;
  bool firstTimedOut = false;
  ScriptedBoard board(this->board.get(), [&](Message_t& m, ControlChannel& ch) {
    // Holding back the first answer until the test has seen the time-out makes the late reply
    // certain instead of a matter of timing.
    if (m.header.id == 1) {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return firstTimedOut; });
    }
    // The late reply carries -5, so taking it for the second answer would show up as API status 11
    // instead of 0.
    ScriptedBoard::replyNull(ch, m, m.header.id == 1 ? -5 : 0);
  });
  // This must not become an ASSERT: returning before the flag is set would leave the script
  // waiting and the board's destructor stuck in join().
  EXPECT_EQ(issue(CMD_SYSTEM_INITIALIZE, 200), 8);
  {
    std::lock_guard<std::mutex> lock(mutex);
    firstTimedOut = true;
  }
  cv.notify_all();
  EXPECT_EQ(issue(CMD_SYSTEM_DEINITIALIZE, 5000), 0);
  EXPECT_EQ(msg->header.id, 2u);
  EXPECT_TRUE(log.contains("IPC Transaction error : responseId(1) does not match requestId(2), response discarded."));
  // A third request shows that the discarded reply left nothing behind that shifts later answers.
  EXPECT_EQ(issue(CMD_SYSTEM_INITIALIZE, 5000), 0);
}

TEST_F(TransactionTest, ReplyWithAnotherIdOnlyIsAProtocolError) {
  LogCapture log;
  ScriptedBoard board(this->board.get(), [&](Message_t& m, ControlChannel& ch) {
    // Request 1 is answered as 6. With no matching reply at all the result is 12, not the 8 of a
    // time-out.
    m.header.id += 5;
    ScriptedBoard::replyNull(ch, m, 0);
  });
  EXPECT_EQ(issue(CMD_SYSTEM_INITIALIZE, 3000), 12);
  EXPECT_TRUE(log.contains("responseId(6) does not match requestId(1)"));
  EXPECT_TRUE(log.contains("Error processing requestId(1) : Message protocol error"));
}

// Replies that do not fit their command are protocol errors, never data.
TEST_F(TransactionTest, RepliesThatDoNotFitTheirCommandAreProtocolErrors) {
  // Header size and sent bytes are separate so that a record can contradict itself. A missing
  // payload is an error only on success: the same 77-byte Null reply to a caps request gives 12
  // with status 0, but 9 with -14.
  struct Case {
    const char* what;
    uint32_t command;
    uint32_t type;
    uint32_t headerSize;
    uint32_t sentBytes;
    int32_t status;
    int api;
  } kCases[] = {
      {"caps as board params", CMD_GET_BOARD_CAPS, PT_BOARD_PARAMS, 96, 96, 0, 12},
      {"caps reply of the wrong size", CMD_GET_BOARD_CAPS, PT_BOARD_CAPS, 600, 600, 0, 12},
      {"success without the data", CMD_GET_BOARD_CAPS, PT_NULL, 77, 77, 0, 12},
      {"failure without the data", CMD_GET_BOARD_CAPS, PT_NULL, 77, 77, -14, 9},
      {"header size beyond the record", CMD_SYSTEM_INITIALIZE, PT_NULL, 177, 77, 0, 12},
      {"header size short of the record", CMD_SYSTEM_INITIALIZE, PT_NULL, 77, 100, 0, 12},
      {"record shorter than a header", CMD_SYSTEM_INITIALIZE, PT_NULL, 77, 40, 0, 12},
      {"data for a command without reply data", CMD_SYSTEM_INITIALIZE, PT_BOARD_CAPS, 692, 692, 0, 12},
      {"a video frame", CMD_SYSTEM_INITIALIZE, PT_VIDEO_FRAME, 700, 700, 0, 12},
      {"right record", CMD_GET_BOARD_CAPS, PT_BOARD_CAPS, 692, 692, 0, 0},
  };
  const Case* current = nullptr;
  std::mutex mutex;
  ScriptedBoard board(this->board.get(), [&](Message_t& m, ControlChannel& ch) {
    std::lock_guard<std::mutex> lock(mutex);
    m.header.command = 0;
    m.header.status = current->status;
    m.header.type = current->type;
    m.header.size = current->headerSize;
    // Sent directly, because reply() would send as many bytes as the header claims.
    ch.send(&m, current->sentBytes, 1000);
  });
  for (const Case& c : kCases) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      current = &c;
    }
    // The matching record comes last, so it also shows that the channel still works after the
    // mismatched ones.
    EXPECT_EQ(issue(c.command, 2000), c.api) << c.what;
  }
}

TEST(TransactionStatus, CheckReplyAcceptsOnlyMatchingRecords) {
  auto m = std::make_unique<Message_t>();
  std::memset(&m->header, 0, sizeof(m->header));
  m->header.type = PT_SYSTEM_COMMAND;
  m->header.size = 4176;
  EXPECT_EQ(checkReply(*m, 4176, CMD_SYSTEM_COMMAND), 0);
  // The record is the one accepted above, and only the command differs, so the check depends on
  // the pair and not on the record alone.
  EXPECT_EQ(checkReply(*m, 4176, CMD_VIDEO_FRAME), -22);
  EXPECT_EQ(checkReply(*m, 4176, 0x12345), -22);
  m->header.type = PT_TW2868_REGISTER;
  m->header.size = 88;
  EXPECT_EQ(checkReply(*m, 88, CMD_GET_TW2868_REG), 0);
  // The register record answers the get but not the set, which returns no register data.
  EXPECT_EQ(checkReply(*m, 88, CMD_SET_TW2868_REG), -22);
}

}  // namespace
