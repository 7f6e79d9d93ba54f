/*
 * Compares the message layer's lookup tables with literal sizes, ids and names, then feeds
 * hand-built records to its length checks; no channel or thread is involved. Because the expected
 * values are written out here, a change to a protocol table needs the matching change in these
 * tests. The record tests start from a consistent message and then make header size, received
 * length, type or inner length disagree. A mismatch is expected to give -22, except that the log
 * text reader shortens an oversized text length instead of refusing it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "kcap/Message.h"
#include "kcap/Payloads.h"
#include "kcap/StreamFrames.h"

using namespace kcap::message;

namespace {

// Total message size of every used payload type, as the protocol lists it.
TEST(Message, PayloadTypesHaveTheirTotalSizes) {
  const struct {
    uint32_t type;
    uint32_t total;
    const char* name;
  } kTypes[] = {
      {0, 77, "Null Message"},        {1, 340, "DateTime"},
      {2, 96, "Board Params"},        {3, 692, "Board Caps"},
      {4, 88, "Analytics Caps"},      {5, 88, "Audio Encoder Caps"},
      {6, 92, "Video Encoder Caps"},  {7, 92, "Video Out Caps"},
      {8, 88, "Video Decoder Caps"},  {9, 88, "Audio Decoder Caps"},
      {10, 84, "Watchdog"},           {11, 780, "Video In Params"},
      {12, 608, "Analytics Params"},  {13, 80, "Audio In Params"},
      {14, 112, "Video Encoder Params"}, {15, 88, "Audio Encoder Params"},
      {16, 80, "Audio Out Params"},   {17, 92, "Video Out Params"},
      {18, 21044, "Video Out Layout Params"}, {19, 92, "Video Decoder Params"},
      {20, 84, "Audio Decoder Params"}, {21, 156, "System Status"},
      {22, 88, "TW2868 Register"},    {23, 80, "Enable channel"},
      {24, 88, "Log Message"},        {28, 340, "Eeprom"},
      {29, 700, "Unknown"},           {30, 140, "Unknown"},
      {31, 96, "Event"},              {32, 4176, "System Command"},
      {33, 112, "System Debug"},      {34, 116, "Bootload Update"},
  };
  // The listed totals include the 76-byte header, while payloadSize() leaves it out: a Null
  // message is 76 + 1 = 77.
  for (const auto& t : kTypes) {
    EXPECT_EQ(kHeaderSize + payloadSize(t.type), t.total) << "type " << t.type;
    EXPECT_STREQ(payloadTypeName(t.type), t.name) << "type " << t.type;
  }
  // Types 29 and 30 are also named "Unknown", so the name cannot tell an unused number from a used
  // one. Only the payload size of 0 does.
  for (uint32_t unused : {25u, 26u, 27u, 35u, 1000u}) {
    EXPECT_EQ(payloadSize(unused), 0u);
    EXPECT_STREQ(payloadTypeName(unused), "Unknown");
  }
}

TEST(Message, CommandTableHoldsExactlyTheHostCommands) {
  const CommandTable& table = kCAPCommandTable();
  // The exact count matters for the loops below: 20 commands are listed with their own type and
  // size, so the other 18 must be Null requests. A new host command changes this number.
  EXPECT_EQ(table.size(), 38u);
  const struct {
    uint32_t id;
    uint32_t type;
    uint32_t size;
  } kSpecial[] = {
      {6, 32, 4176},          {0x10000, 1, 340},      {0x10003, 10, 84},      {0x10007, 22, 88},
      {0x10008, 22, 88},      {0x10009, 28, 340},     {0x1000A, 28, 340},     {0x1000C, 34, 116},
      {0x20000, 2, 96},       {0x30000, 11, 780},     {0x40000, 17, 92},      {0x40003, 18, 21044},
      {0x50000, 14, 112},     {0x50003, 23, 80},      {0x60002, 23, 80},      {0xA0003, 23, 80},
      {0x60000, 19, 92},      {0x70000, 12, 608},     {0x80000, 13, 80},      {0xA0000, 15, 88},
  };
  std::set<uint32_t> special;
  for (const auto& s : kSpecial) {
    special.insert(s.id);
    const auto it = table.find(s.id);
    // A missing id has to end the test here, because the next lines dereference the iterator.
    ASSERT_NE(it, table.end()) << std::hex << s.id;
    EXPECT_EQ(it->second.type, s.type) << std::hex << s.id;
    EXPECT_EQ(it->second.size, s.size) << std::hex << s.id;
  }
  // Every other host command is a Null request.
  for (const auto& entry : table) {
    if (special.count(entry.first) == 0) {
      EXPECT_EQ(entry.second.type, 0u) << std::hex << entry.first;
      EXPECT_EQ(entry.second.size, 77u) << std::hex << entry.first;
    }
  }
  // Served by the board, never sent by the host.
  for (uint32_t id : {1u, 2u, 5u, 0x10001u, 0x10004u, 0x10005u, 0x10006u, 0x1000Bu, 0x40004u, 0x50004u, 0x60003u,
                      0x90000u, 0x90001u, 0xA0004u, 0xB0000u, 0xB0001u, 0xB0002u, 0xB0003u, 0xB0004u}) {
    // The two lookups differ on purpose: findCommand() knows these ids, but the host table must
    // not hold them. One of them, 0x10001, is 65537, the id that issueCommand() refuses in the
    // transaction tests.
    EXPECT_EQ(table.count(id), 0u) << std::hex << id;
    EXPECT_NE(findCommand(id), nullptr) << std::hex << id;
  }
}

TEST(Message, CommandNamesAndReplies) {
  EXPECT_STREQ(commandName(0), "Response");
  EXPECT_STREQ(commandName(0x50003), "Set video encoder enable");
  // findCommand() does return an entry for 0x1000B, so the name "Unknown" does not prove that a
  // command is absent.
  EXPECT_STREQ(commandName(0x1000B), "Unknown");
  EXPECT_STREQ(commandName(0x1000E), "Unknown");
  EXPECT_STREQ(commandName(0xC0001), "Audio frame");
  ASSERT_NE(findCommand(0x20002), nullptr);
  EXPECT_EQ(findCommand(0x20002)->replyType, static_cast<uint32_t>(PT_BOARD_CAPS));
  EXPECT_TRUE(findCommand(0x10003)->channelZero);
  EXPECT_FALSE(findCommand(0xC0000)->hasReply);
  size_t count = 0;
  const CommandInfo* list = commandList(&count);
  EXPECT_EQ(count, 60u);
  // Strictly rising ids rule out duplicates as well as disorder. Starting at 1 keeps list[i - 1]
  // inside the list.
  for (size_t i = 1; i < count; ++i) {
    EXPECT_LT(list[i - 1].id, list[i].id);
  }
}

TEST(Message, EventMapAndNames) {
  const EventTypeMap& map = kCAPEventTypeMap();
  // Several event types share a value, so the map cannot be read backwards: 1 to 4 all give 0x400,
  // and both 10 and 12 give 0x40.
  const std::pair<uint32_t, uint32_t> kExpected[] = {{1, 0x400}, {2, 0x400}, {3, 0x400}, {4, 0x400},
                                                     {5, 0x4},   {6, 0x8},   {7, 0x20},  {8, 0x200},
                                                     {9, 0x100}, {10, 0x40}, {11, 0x10}, {12, 0x40}};
  EXPECT_EQ(map.size(), 12u);
  for (const auto& e : kExpected) {
    // at() throws for a missing key, so presence is asserted first.
    ASSERT_EQ(map.count(e.first), 1u);
    EXPECT_EQ(map.at(e.first), e.second);
  }
  EXPECT_EQ(map.count(0), 0u);
  EXPECT_EQ(map.count(13), 0u);
  EXPECT_STREQ(eventTypeName(12), "Last Reset Event");
  EXPECT_STREQ(eventTypeName(13), "Unknown");
  EXPECT_STREQ(eventStateName(1), "OK");
  EXPECT_STREQ(eventStateName(2), "Faulted");
  EXPECT_STREQ(cpuIdName(5), "kcap");
  EXPECT_STREQ(cpuIdName(8), "Unknown");
}

// Builds a log message of `textLength` bytes the way the board does (cut to
// 4096) and returns its length.
uint32_t buildLog(Message_t& m, uint32_t textLength) {
  std::memset(&m.header, 0, sizeof(m.header));
  // For a text of 5000 bytes n becomes 4096, and the header size below is 88 + 4096 = 4184.
  const uint32_t n = textLength > kMaxLogText ? kMaxLogText : textLength;
  m.header.type = PT_LOG_MESSAGE;
  m.header.size = kHeaderSize + sizeof(MsgLogMessage_t) + n;
  payloadAs<MsgLogMessage_t>(m)->length = n;
  // No terminating zero is written after the text, so a reader has to go by the length.
  std::memset(m.payload + sizeof(MsgLogMessage_t), 'x', n);
  return m.header.size;
}

TEST(Message, LogMessageSizesAndReceivedLengthChecks) {
  auto m = std::make_unique<Message_t>();
  EXPECT_EQ(buildLog(*m, 10), 98u);
  EXPECT_EQ(buildLog(*m, 0), 88u);
  // The last call leaves a full 4096-byte text in the message, which the checks below start from.
  EXPECT_EQ(buildLog(*m, 5000), 4184u);

  const char* text = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(logMessageText(*m, 4184, &text, &n), 0);
  EXPECT_EQ(n, 4096u);
  // A length field beyond what arrived is cut to the received bytes.
  payloadAs<MsgLogMessage_t>(*m)->length = 4096;
  // Header and received length now agree at 188, and only the inner length of 4096 is out of step.
  // The 88 bytes in front of the text leave 188 - 88 = 100.
  m->header.size = 88 + 100;
  EXPECT_EQ(logMessageText(*m, 188, &text, &n), 0);
  EXPECT_EQ(n, 100u);
  // A record shorter than the header says, or than a log head, is refused.
  EXPECT_EQ(logMessageText(*m, 150, &text, &n), -22);
  // Both lengths agree at 80, so the refusal comes only from the record being shorter than the 88
  // bytes in front of the text.
  m->header.size = 80;
  EXPECT_EQ(logMessageText(*m, 80, &text, &n), -22);
  // The sizes are consistent again, which leaves the type as the only reason to refuse.
  m->header.type = PT_EVENT;
  m->header.size = 188;
  EXPECT_EQ(logMessageText(*m, 188, &text, &n), -22);
}

TEST(StreamFrames, VideoFrameDataIsCheckedAgainstTheReceivedLength) {
  std::vector<uint8_t> buf(kMaxMessageSize);
  auto* f = reinterpret_cast<MsgVideoFrame_t*>(buf.data());
  // Clears the fixed part on each call, so nothing a previous case altered carries over, and
  // returns the received length that matches the header.
  auto build = [&](uint32_t dataLength) {
    std::memset(buf.data(), 0, sizeof(MsgVideoFrame_t));
    f->header.type = PT_VIDEO_FRAME;
    f->header.command = CMD_VIDEO_FRAME;
    f->header.size = kVideoFrameHeadSize + dataLength;
    f->frame.length = dataLength;
    return static_cast<int>(f->header.size);
  };
  const uint8_t* data = nullptr;
  uint32_t n = 0;
  // A raw picture of 0 lines is a 700-byte message.
  EXPECT_EQ(videoFrameData(buf.data(), build(0), &data, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(videoFrameData(buf.data(), build(kMaxVideoFrameData), &data, &n), 0);
  // The result points into the caller's buffer just past the 700-byte head, so it is valid only as
  // long as that buffer.
  EXPECT_EQ(data, buf.data() + 700);
  EXPECT_EQ(n, kMaxVideoFrameData);

  // With 800 bytes received, 100 are data, and the descriptor must say exactly that: 99 is refused
  // like 101. The huge length is 2^32 - 100, so adding 700 in 32 bits wraps to 600, which a plain
  // upper-bound test against 800 would let through.
  struct Case {
    const char* what;
    int received;
    uint32_t headerSize;
    uint32_t descriptorLength;
    uint32_t type;
  } kBad[] = {
      {"descriptor length beyond the data", 800, 800, 101, PT_VIDEO_FRAME},
      {"descriptor length short of the data", 800, 800, 99, PT_VIDEO_FRAME},
      {"header size beyond the received bytes", 800, 900, 100, PT_VIDEO_FRAME},
      {"truncated descriptor", 500, 500, 0, PT_VIDEO_FRAME},
      {"huge descriptor length", 800, 800, 0xFFFFFF9Cu, PT_VIDEO_FRAME},
      {"wrong type", 800, 800, 100, PT_AUDIO_FRAME},
  };
  for (const Case& c : kBad) {
    build(0);
    f->header.size = c.headerSize;
    f->header.type = c.type;
    f->frame.length = c.descriptorLength;
    EXPECT_EQ(videoFrameData(buf.data(), c.received, &data, &n), -22) << c.what;
  }
}

TEST(StreamFrames, AudioFrameDataIsCheckedAgainstTheReceivedLength) {
  // The 8 spare bytes leave room for the 4097-byte case below.
  std::vector<uint8_t> buf(kAudioFrameHeadSize + kMaxAudioFrameData + 8);
  auto* f = reinterpret_cast<MsgAudioFrame_t*>(buf.data());
  auto build = [&](uint32_t dataLength) {
    std::memset(buf.data(), 0, sizeof(MsgAudioFrame_t));
    f->header.type = PT_AUDIO_FRAME;
    f->header.size = kAudioFrameHeadSize + dataLength;
    f->frame.length = dataLength;
    return static_cast<int>(f->header.size);
  };
  const uint8_t* data = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(audioFrameData(buf.data(), build(320), &data, &n), 0);
  EXPECT_EQ(n, 320u);
  EXPECT_EQ(audioFrameData(buf.data(), build(4096), &data, &n), 0);
  // All lengths agree in this record, so it is the 4096-byte limit that refuses it.
  EXPECT_EQ(audioFrameData(buf.data(), build(4097), &data, &n), -22);
  // Empty audio is refused, whereas a video frame without data is accepted.
  EXPECT_EQ(audioFrameData(buf.data(), build(0), &data, &n), -22);
  const int len = build(320);
  // Header and received length still stand for 320 bytes, and only the descriptor claims 400.
  f->frame.length = 400;
  EXPECT_EQ(audioFrameData(buf.data(), len, &data, &n), -22);
}

TEST(Message, CheckReceivedComparesHeaderSizeWithLength) {
  MessageOf<MsgNull_t> m{};
  m.header.size = 77;
  EXPECT_EQ(checkReceived(&m, 77), 0);
  EXPECT_EQ(checkReceived(&m, 76), -22);
  EXPECT_EQ(checkReceived(&m, 78), -22);
  // Ten bytes do not even cover the header. This and the null pointer give the same -22 as a plain
  // mismatch.
  EXPECT_EQ(checkReceived(&m, 10), -22);
  EXPECT_EQ(checkReceived(nullptr, 77), -22);
}

}  // namespace
