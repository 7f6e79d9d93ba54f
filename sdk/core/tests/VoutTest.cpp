// Video outputs against scripted boards: capabilities and parameters, layouts with their text
// items as the board draws them, refused layouts that send nothing, and on a two-processor
// board the split of a layout between the processors.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>

#include "SdkFixture.h"
#include "kcap/KcapBoard.h"
#include "kcap_sdk.h"

using namespace kcaptest;
using kcap::SDK_object;
using namespace kcap::message;

namespace {

// Drives the public kCAP_VideoOut calls against fake boards and checks both the returned status
// and what reached each board. The fixture opens the SDK, waits for its threads, then installs a
// handler on each fake function; the handler answers from per-function maps and appends each
// layout request to one shared list. Tests compare that list's length before and after a call, so
// they see which processor was addressed, in what order, and whether a refusal sent anything. One
// mutex guards the maps and the list.
struct SentLayout {
  std::string board;  // the function it went to
  uint32_t order;     // across all boards
  MessageHeader_t header;
  MsgVideoOutLayout_t layout;
};

// The output requests as the boards answer them, with every layout kept in arrival order.
struct OutputBoards {
  std::mutex m;
  std::map<std::string, int32_t> status;
  std::map<std::string, MsgVideoOutParams_t> params;
  std::vector<SentLayout> layouts;
  uint32_t order = 0;

  // The handler keeps a pointer to this object and its own copy of the name, so this object has to
  // outlive any request the board still answers.
  void Install(FakeBoard& b, const std::string& name) {
    b.SetHandler([this, name](MessageHeader_t& h, uint8_t* p, int32_t& st, uint32_t& type) {
      std::lock_guard<std::mutex> g(m);
      // A name without an entry gets 0 from operator[], so a function succeeds until SetStatus
      // gives it another status.
      st = status[name];
      type = PT_NULL;
      switch (h.command) {
        case CMD_GET_VIDEO_OUT_CAPS: {
          // The 0xEE bytes fill the reserved places, so a reserved field passed through unchanged
          // would show up as nonzero in the caller's struct.
          const MsgVideoOutCaps_t c{1, 2, 3, {0xEE, 0xEE}, 16, 5, {0xEE, 0xEE, 0xEE}};
          std::memcpy(p, &c, sizeof c);
          type = PT_VIDEO_OUT_CAPS;
          return true;
        }
        case CMD_SET_VIDEO_OUT_PARAMS:
          // A refused set keeps the previous parameters, which lets a test read the old values
          // back after a failure.
          if (st == 0) std::memcpy(&params[name], p, sizeof(MsgVideoOutParams_t));
          return true;
        case CMD_GET_VIDEO_OUT_PARAMS:
          // A function that was never set answers with zeros, because operator[] creates a zeroed
          // entry.
          std::memcpy(p, &params[name], sizeof(MsgVideoOutParams_t));
          type = PT_VIDEO_OUT_PARAMS;
          return true;
        case CMD_SET_VIDEO_OUT_LAYOUT: {
          // Recorded whatever the status, so a request the board refuses still counts as sent.
          SentLayout s{name, order++, h, {}};
          std::memcpy(&s.layout, p, sizeof s.layout);
          layouts.push_back(s);
          return true;
        }
        default: return false;
      }
    });
  }
  void SetStatus(const std::string& name, int32_t s) {
    std::lock_guard<std::mutex> g(m);
    status[name] = s;
  }
  std::vector<SentLayout> Layouts() {
    // Returns a copy made under the lock, so callers can index it while handlers go on adding.
    std::lock_guard<std::mutex> g(m);
    return layouts;
  }
};

kCAPTextItem_t Text(uint32_t x, uint32_t y, uint32_t color, const char* text) {
  kCAPTextItem_t t{};
  t.x = x;
  t.y = y;
  t.fontSize = 24;
  t.color = color;
  std::snprintf(t.text, sizeof t.text, "%s", text);
  return t;
}

// Two windows with a text item each, one output-wide text item.
kCAPVideoOutLayout_t TwoWindows(uint32_t ch0, uint32_t ch1) {
  kCAPVideoOutLayout_t l{};
  l.numWindows = 2;
  // Window 0 carries the one window text. Window 1 has a count of 0, so its text area in the
  // request can be checked for zeros.
  l.windows[0] = {0, 0, 360, 288, ch0, kCAPOutputChannel_VideoInput, 1, {Text(8, 8, 0xFF0000, "CAM {SERIAL}")}};
  l.windows[1] = {360, 0, 360, 288, ch1, kCAPOutputChannel_VideoDecoder, 0, {}};
  l.numOSD = 1;
  l.osd[0] = Text(75, 500, 0xFFFFFF, "{TIME}");
  return l;
}

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

}  // namespace

class Vout : public SdkFixture {
 protected:
  std::shared_ptr<kcap::KcapBoard> Open(std::vector<FakeFunction> fns) {
    backend->functions = std::move(fns);
    SDK_object& sdk = Sdk();
    EXPECT_EQ(sdk.Open(DefaultParams(), 5000), 0u);
    // Polls every 5 ms for at most 4000 rounds, about 20 seconds, and then goes on even if the
    // line never appeared.
    for (int i = 0; i < 4000 && !log.Contains("All IPC Threads are successfully started."); ++i) usleep(5000);
    // Handlers are installed after the open, so requests made while opening don't reach them. The
    // path is the key the tests use later, such as "f1".
    for (const auto& f : backend->functions) boards.Install(*backend->Board(f.record.path), f.record.path);
    return sdk.GetBoard(0);
  }
  std::shared_ptr<kcap::KcapBoard> OpenOne() { return Open({Function("f0", 0x8008, "S1")}); }
  std::shared_ptr<kcap::KcapBoard> OpenTwoChip() {
    auto f0 = Function("f0", 0x8032, "D1");
    auto f1 = Function("f1", 0x8032, "D1");
    // Both functions share the serial "D1" and differ in processor number, which makes them one
    // board with two outputs.
    f1.cpu = 1;
    return Open({f0, f1});
  }
  OutputBoards boards;
};

TEST_F(Vout, CapabilitiesNameTheHighestInputOfTheBoardAndParametersTravelBothWays) {
  auto b = OpenTwoChip();
  ASSERT_EQ(b->Vouts().size(), 2u);
  kCAPVideoOutCaps_t caps;
  // Filled with a nonzero pattern, so the zero expected in reserved1 proves that the call wrote
  // the field.
  std::memset(&caps, 0xAB, sizeof caps);
  ASSERT_EQ(kCAP_VideoOut_GetCaps(0, 1, &caps), 0u);
  EXPECT_EQ(caps.formats, 1u);
  EXPECT_EQ(caps.byte4, 2u);
  EXPECT_EQ(caps.byte5, 3u);
  EXPECT_EQ(caps.word8, 16u);
  EXPECT_EQ(caps.reserved1, 0u);
  // Two processors with 16 inputs each are numbered 0 to 31 across the board. The scripted answer
  // contains no 31, so the SDK has to work it out.
  EXPECT_EQ(caps.maxInputChannel, 31u);
  EXPECT_EQ(caps.byte12, 5u);
  // The log uses the output's number within its processor, so board output 1 appears as Vout 0.
  EXPECT_TRUE(log.Contains("Vout 0 get capabilities ..."));

  const kCAPVideoOutParams_t p{kCAPVideoOutFormat_Analog, 720, 576, true};
  ASSERT_EQ(kCAP_VideoOut_SetParams(0, 1, &p), 0u);
  EXPECT_TRUE(log.Contains("Vout 0 set parameters : vstd=Analog   width=720  height=576  colorbars=1"));
  {
    std::lock_guard<std::mutex> g(boards.m);
    EXPECT_EQ(boards.params["f1"].colorbars, 1u);  // output 1 of the board is processor 1's output 0
    EXPECT_EQ(boards.params["f0"].width, 0u);
  }
  boards.SetStatus("f1", -5);
  const kCAPVideoOutParams_t bad{kCAPVideoOutFormat_Analog | kCAPVideoOutFormat_1080p60, 720, 576, false};
  EXPECT_EQ(kCAP_VideoOut_SetParams(0, 1, &bad), 11u);
  // Back to 0 so the read below succeeds. It must return the first call's values, color bars on
  // included, because the refused set was not stored.
  boards.SetStatus("f1", 0);
  kCAPVideoOutParams_t got{};
  ASSERT_EQ(kCAP_VideoOut_GetParams(0, 1, &got), 0u);
  EXPECT_EQ(got.vstd, static_cast<uint32_t>(kCAPVideoOutFormat_Analog));
  EXPECT_EQ(got.width, 720u);
  EXPECT_EQ(got.height, 576u);
  EXPECT_TRUE(got.colorbars);
  // The board has outputs 0 and 1, so 2 is the first index out of range.
  EXPECT_EQ(kCAP_VideoOut_GetParams(0, 2, &got), 10u);
  EXPECT_EQ(kCAP_VideoOut_GetParams(0, 10, &got), 10u);
}

TEST_F(Vout, ALayoutOnOneProcessorCarriesItsTextItemsAsTheBoardDrawsThem) {
  OpenOne();
  // Window 1 shows decoder channel 1 (17 and above are beyond a one-processor board).
  const kCAPVideoOutLayout_t l = TwoWindows(3, 1);
  ASSERT_EQ(kCAP_VideoOut_SetLayout(0, 0, &l), 0u);
  EXPECT_TRUE(log.Contains("Vout 0 set layout : numOSD=1 numWindows=2"));
  const auto sent = boards.Layouts();
  ASSERT_EQ(sent.size(), 1u);
  const MessageHeader_t& h = sent[0].header;
  EXPECT_EQ(h.channel, 0u);
  EXPECT_EQ(h.subChannel, 0u);
  EXPECT_EQ(h.size, kHeaderSize + sizeof(MsgVideoOutLayout_t));
  const MsgVideoOutLayout_t& m = sent[0].layout;
  EXPECT_EQ(m.numWindows, 2u);
  EXPECT_EQ(m.windows[0].channel, 3u);
  EXPECT_EQ(m.windows[1].channel, 1u);
  EXPECT_EQ(m.windows[0].source, 1u);
  EXPECT_EQ(m.windows[1].source, 2u);
  EXPECT_EQ(m.windows[1].x, 360u);
  EXPECT_EQ(m.windows[1].height, 288u);
  const MsgOsdItem_t& t = m.windows[0].osd.items[0];
  EXPECT_EQ(m.windows[0].osd.numberOsd, 1u);
  EXPECT_EQ(t.x, 8u);
  EXPECT_EQ(t.fontSize, 24u);
  EXPECT_EQ(t.color, 0xFF0000u);
  EXPECT_STREQ(t.text, "CAM {SERIAL}");
  // Text() sets no enable flag, so the 1 has to be added while the request is built.
  EXPECT_EQ(t.enable, 1u) << "an item the board would never draw";
  EXPECT_EQ(t.alignment, 0u);
  EXPECT_EQ(m.globalOsd.numberOsd, 1u);
  EXPECT_STREQ(m.globalOsd.items[0].text, "{TIME}");
  EXPECT_EQ(m.globalOsd.items[0].y, 500u);
  EXPECT_EQ(m.globalOsd.items[0].enable, 1u);
  // Nothing beyond the counts.
  EXPECT_TRUE(AllZero(&m.windows[0].osd.items[1], 3 * sizeof(MsgOsdItem_t)));
  EXPECT_TRUE(AllZero(&m.windows[1].osd, sizeof(MsgOsd_t)));
  // The request has room for 32 windows; with two in use, the other 30 must be zero.
  EXPECT_TRUE(AllZero(&m.windows[2], 30 * sizeof(MsgWindow_t)));
  EXPECT_TRUE(AllZero(&m.globalOsd.items[1], 3 * sizeof(MsgOsdItem_t)));
}

TEST_F(Vout, RefusedLayoutsSendNothing) {
  OpenOne();
  struct Row {
    const char* name;
    // Each change breaks one thing in an otherwise valid layout, so the log line can be tied to
    // that rule.
    std::function<void(kCAPVideoOutLayout_t&)> change;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"5 output texts", [](kCAPVideoOutLayout_t& l) { l.numOSD = 5; },
       "Vout 0 OSD count (5) exceeds max allowed (4)"},
      {"33 windows", [](kCAPVideoOutLayout_t& l) { l.numWindows = 33; },
       "Vout 0 window count (33) exceeds max allowed (32)"},
      {"5 window texts", [](kCAPVideoOutLayout_t& l) { l.windows[1].numOSD = 5; },
       "Vout 0 window[1] OSD count (5) exceeds max allowed (4)"},
      {"unterminated output text",
       [](kCAPVideoOutLayout_t& l) {
         // The terminator sits at index 128, one place too late: the text must end within the
         // first 128 characters, indexes 0 to 127.
         std::memset(l.osd[0].text, 'A', 128);
         l.osd[0].text[128] = '\0';
       },
       "Vout 0 OSD[0] text is not terminated within 128 characters"},
      {"unterminated window text",
       [](kCAPVideoOutLayout_t& l) { std::memset(l.windows[0].osd[0].text, 'B', sizeof l.windows[0].osd[0].text); },
       "Vout 0 window[0] OSD[0] text is not terminated within 128 characters"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kCAPVideoOutLayout_t l = TwoWindows(3, 4);
    r.change(l);
    EXPECT_EQ(kCAP_VideoOut_SetLayout(0, 0, &l), 11u);
    EXPECT_TRUE(log.Contains(r.line));
    // Still 0 after each row, since no row may add a request.
    EXPECT_EQ(boards.Layouts().size(), 0u);
  }
  // The limits themselves pass: 4 texts each, 32 windows, a text of 127 characters.
  kCAPVideoOutLayout_t l{};
  l.numWindows = 32;
  l.numOSD = 4;
  for (auto& w : l.windows) w.numOSD = 4;
  // 127 characters fill indexes 0 to 126, and the zeroed struct supplies the terminator at index
  // 127, the last place allowed.
  std::memset(l.osd[3].text, 'C', 127);
  ASSERT_EQ(kCAP_VideoOut_SetLayout(0, 0, &l), 0u);
  const auto sent = boards.Layouts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].layout.windows[31].osd.numberOsd, 4u);
  EXPECT_EQ(std::string(sent[0].layout.globalOsd.items[3].text), std::string(127, 'C'));
}

TEST_F(Vout, OnTwoProcessorsEachFillsItsOwnInputsAndTheOtherHearsFirst) {
  OpenTwoChip();
  struct Row {
    const char* name;
    uint32_t output;  // board-wide output index: 0 is processor 0's, 1 processor 1's
    uint32_t ch0, ch1;
    const char* ownBoard;
    const char* otherBoard;
    uint32_t otherWindows;                  // windows in the other processor's request
    uint32_t ownSource[2], otherSource[2];  // per window
  };
  // Channel 20 is processor 1's channel 4 (20 = 16 + 4). In the first row processor 0 therefore
  // gets sources {1, 3}: its own input, then 3 for a picture it doesn't have itself. Processor 1
  // gets the mirror image, {3, 2}. In the second row channels 2 and 5 both belong to processor 0,
  // so the other request has no windows and its {3, 3} is not compared.
  const Row rows[] = {
      {"processor 0 shows channel 20", 0, 2, 20, "f0", "f1", 2, {1, 3}, {3, 2}},
      {"processor 0 shows only its own", 0, 2, 5, "f0", "f1", 0, {1, 2}, {3, 3}},
      {"processor 1 shows channel 3", 1, 3, 17, "f1", "f0", 2, {3, 2}, {1, 3}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The list grows across rows, so each row looks only at what was added after this point.
    const size_t before = boards.Layouts().size();
    const kCAPVideoOutLayout_t l = TwoWindows(r.ch0, r.ch1);
    ASSERT_EQ(kCAP_VideoOut_SetLayout(0, r.output, &l), 0u);
    const auto sent = boards.Layouts();
    // Both processors get a request, even when the other one has no windows to fill.
    ASSERT_EQ(sent.size(), before + 2);
    const SentLayout& other = sent[before];
    const SentLayout& own = sent[before + 1];
    EXPECT_EQ(other.board, r.otherBoard);
    EXPECT_EQ(own.board, r.ownBoard);
    // Subchannel 100 marks the request to the processor that only supplies pictures; the one that
    // owns the output gets 0.
    EXPECT_EQ(other.header.subChannel, 100u);
    EXPECT_EQ(own.header.subChannel, 0u);
    EXPECT_EQ(other.header.channel, 0u);
    EXPECT_EQ(own.header.channel, 0u);
    EXPECT_EQ(own.layout.numWindows, 2u);
    EXPECT_EQ(other.layout.numWindows, r.otherWindows);
    for (int i = 0; i < 2; ++i) {
      const uint32_t ch = i == 0 ? r.ch0 : r.ch1;
      EXPECT_EQ(own.layout.windows[i].source, r.ownSource[i]) << "window " << i;
      // Channels travel in the processor's own numbering, the low four bits: 20 becomes 4 and 17
      // becomes 1.
      EXPECT_EQ(own.layout.windows[i].channel, ch & 0xF) << "window " << i;
      if (r.otherWindows != 0) {
        EXPECT_EQ(other.layout.windows[i].source, r.otherSource[i]) << "window " << i;
        EXPECT_EQ(other.layout.windows[i].channel, ch & 0xF) << "window " << i;
      }
    }
    // Both carry the text items.
    EXPECT_STREQ(other.layout.globalOsd.items[0].text, "{TIME}");
    EXPECT_EQ(own.layout.windows[0].osd.items[0].enable, 1u);
  }

  // The other processor refuses: its status comes back and this processor hears nothing.
  boards.SetStatus("f1", -5);
  const size_t before = boards.Layouts().size();
  const kCAPVideoOutLayout_t l = TwoWindows(2, 20);
  EXPECT_EQ(kCAP_VideoOut_SetLayout(0, 0, &l), 11u);
  const auto sent = boards.Layouts();
  // The one new entry is the refused request itself, since the handler records before its status
  // takes effect. A second entry would mean that f0 was given a layout whose pictures f1 had
  // declined to supply.
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().board, "f1");
}

// A window with a picture names a channel of the board (16 per processor); one beyond is
// refused before anything is sent, rather than reduced to another channel of a processor.
class VoutChannels : public Vout, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(VoutChannels, WindowChannelsBeyondTheBoardAreRefused) {
  const uint32_t processors = GetParam();
  if (processors == 1) {
    OpenOne();
  } else {
    OpenTwoChip();
  }
  const uint32_t limit = 16 * processors;
  struct Row {
    uint32_t channel, source;
    uint32_t status;
  };
  // The limit is 16 or 32, so limit - 1 is the last valid channel and limit the first refused, for
  // inputs and decoders alike. Channel 999 passes with source NONE or 3, because such a window
  // takes no picture from a channel.
  const Row rows[] = {
      {limit - 1, kCAPOutputChannel_VideoInput, 0},    {limit - 1, kCAPOutputChannel_VideoDecoder, 0},
      {limit, kCAPOutputChannel_VideoInput, 11},       {limit, kCAPOutputChannel_VideoDecoder, 11},
      {999, kCAPOutputChannel_VideoInput, 11},         {0xFFFFFFFFu, kCAPOutputChannel_VideoDecoder, 11},
      {999, kCAPOutputChannel_NONE, 0},                {999, 3, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("channel " + std::to_string(r.channel) + " source " + std::to_string(r.source));
    kCAPVideoOutLayout_t l = TwoWindows(1, 2);
    // Only window 1 varies; window 0 stays on channel 1, which is valid on either board.
    l.windows[1].channel = r.channel;
    l.windows[1].source = r.source;
    const size_t before = boards.Layouts().size();
    EXPECT_EQ(kCAP_VideoOut_SetLayout(0, 0, &l), r.status);
    if (r.status != 0) {
      EXPECT_EQ(boards.Layouts().size(), before) << "a refused layout was sent";
      EXPECT_TRUE(log.Contains("Vout 0 window[1] channel (" + std::to_string(r.channel) +
                               ") exceeds max allowed (" + std::to_string(limit - 1) + ")"));
    } else {
      const auto sent = boards.Layouts();
      // An accepted layout produces one request per processor, and the last belongs to output 0's
      // own processor.
      ASSERT_EQ(sent.size(), before + processors);
      // The reduction also applies to windows without a picture: 999 & 15 is 7, while 31 becomes
      // 15.
      EXPECT_EQ(sent.back().layout.windows[1].channel, r.channel & 0xF) << "within the processor's numbering";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Processors, VoutChannels, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                           // Gives the suffixes "1Processor" and "2Processors"; gtest needs them
                           // to be unique and made of letters, digits or underscores.
                           return std::to_string(i.param) + "Processor" + (i.param == 1 ? "" : "s");
                         });
