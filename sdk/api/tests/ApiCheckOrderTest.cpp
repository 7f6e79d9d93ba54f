// The exports' checks in their fixed order, as a table over all 49 exports and the SDK states:
// not open, open with no boards, bad board index, bad channel (or stream, output, processor),
// null pointers, and a valid call. No export throws.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SdkFixture.h"
#include "kcap_sdk.h"

using namespace kcaptest;

namespace {

// One set of arguments serves all rows; a row's call picks the fields its export takes. The
// defaults describe a valid call on board 0, and a test changes only what it wants to be wrong.
struct Args {
  uint32_t board = 0;
  uint32_t ch = 0;      // channel, stream-id channel, output
  uint32_t stream = 0;  // stream half of a stream id
  uint32_t proc = 0;    // processor index
  bool null = false;    // pass null for the pointers the export checks
};

// Stands in for whatever record an export takes, so it must be larger than any of them. The
// alignment of 8 allows it to be viewed as those structures.
alignas(8) uint8_t gBuf[32768];
// Needed for the export that takes two records at once, so that they do not overlap.
alignas(8) uint8_t gBuf2[256];

void* P(const Args& a) { return a.null ? nullptr : gBuf; }
// The same pointer as P, typed for the export's parameter; a null stays null.
template <class T>
T* R(const Args& a) {
  return static_cast<T*>(P(a));
}

// Negative, so it cannot be mistaken for one of the expected codes in the table.
constexpr int NA = -1;  // the column does not apply to the export

// One export with its expected status in each situation, in the order in which the checks run.
struct Row {
  const char* name;
  // Returns a plain number, so exports that give back a text or a time can join the table by
  // turning their result into 0 or 1.
  std::function<uint32_t(const Args&)> call;
  int closed, noBoards, badBoard, badChannel, nullPtr, valid;
};

kCAPStreamId_t Sid(const Args& a) { return kCAPStreamId_t{a.ch, a.stream}; }

// The parameters live in a static object, so the address given to Init stays valid after the call.
const kCAPSystemParams_t& Params() {
  static kCAPSystemParams_t p = DefaultParams();
  return p;
}

// The codes are written as numbers, so renumbering a status is caught here. By the checks in the
// exports: 1 is not open, 3 no boards, 6 board range, 5 channel range, 10 output range, 14 index
// range, 4 null pointer. A valid column other than 0 means the call passed the export's checks and
// was refused behind them.
std::vector<Row> Table() {
  return {
      {"System_Init", [](const Args& a) { return kCAP_System_Init(a.null ? nullptr : &Params(), 2000); }, NA, NA, NA, NA, NA, NA},
      {"System_Close", [](const Args&) { return kCAP_System_Close(); }, 1, NA, NA, NA, NA, NA},
      {"System_GetBoardCount", [](const Args& a) { return kCAP_System_GetBoardCount(R<uint32_t>(a)); }, 0, 0, NA, NA, 4, 0},
      {"System_GetBoardAttributes",
       [](const Args& a) { return kCAP_System_GetBoardAttributes(a.board, R<kCAPBoardAttributes_t>(a)); }, 0, 3, 6,
       NA, 4, 0},
      {"System_SDKInfo", [](const Args& a) { return kCAP_System_SDKInfo(R<kCAPSDKInfo_t>(a)); }, 0, 0, NA, NA, 4, 0},
      {"System_SetCallback", [](const Args&) { return kCAP_System_SetCallback(nullptr, nullptr); }, 0, 0, NA, NA, NA, 0},
      {"System_SetDateTime", [](const Args& a) { return kCAP_System_SetDateTime(R<kCAPTime_t>(a), true); }, 1, 0, NA,
       NA, 4, 0},
      {"Board_GetInitStatus", [](const Args& a) { return kCAP_Board_GetInitStatus(a.board); }, 1, 3, 6, NA, NA, 0},
      {"Board_GetCapabilities",
       [](const Args& a) { return kCAP_Board_GetCapabilities(a.board, R<kCAPBoardCaps_t>(a)); }, 1, 3, 6, NA, 4, 0},
      {"Board_GetParams", [](const Args& a) { return kCAP_Board_GetParams(a.board, R<kCAPBoardParams_t>(a)); }, 1, 3,
       6, NA, 4, 0},
      {"Board_GetStatus",
       // the pointer is checked before the board checks the processor index
       [](const Args& a) { return kCAP_Board_GetStatus(a.board, R<kCAPBoardStatus_t>(a), a.proc); }, 1, 3, 6, 4, 4, 0},
      {"Board_ReadEEProm",
       [](const Args& a) { return kCAP_Board_ReadEEProm(a.board, a.proc, 0, 0, 16, P(a)); }, 1, 3, 6, 14, 4, 0},
      {"Board_WriteEEProm",
       [](const Args& a) { return kCAP_Board_WriteEEProm(a.board, a.proc, 0, 0, 16, P(a)); }, 1, 3, 6, 14, 4, 0},
      {"Board_SetTemperatureAlert", [](const Args& a) { return kCAP_Board_SetTemperatureAlert(a.board, 50); }, 1, 3,
       6, NA, NA, 0},
      // the board refuses a time-out below 15 s
      {"Board_WatchDog", [](const Args& a) { return kCAP_Board_WatchDog(a.board, 10, true); }, 1, 3, 6, NA, NA, 11},
      {"VideoIn_GetChannelParams",
       [](const Args& a) { return kCAP_VideoIn_GetChannelParams(a.board, a.ch, R<kCAPVideoInParams_t>(a)); }, 1, 3, 6,
       5, 4, 0},
      {"VideoIn_SetChannelParams",
       [](const Args& a) { return kCAP_VideoIn_SetChannelParams(a.board, a.ch, R<kCAPVideoInParams_t>(a)); }, 1, 3, 6,
       5, 4, 0},
      {"VideoIn_GetAnalyticsParams",
       [](const Args& a) { return kCAP_VideoIn_GetAnalyticsParams(a.board, a.ch, R<kCAPAnalyticsParams_t>(a)); }, 1,
       3, 6, 5, 4, 0},
      {"VideoIn_SetAnalyticsParams",
       [](const Args& a) { return kCAP_VideoIn_SetAnalyticsParams(a.board, a.ch, R<kCAPAnalyticsParams_t>(a)); }, 1,
       3, 6, 5, 4, 0},
      {"VideoEncoder_GetChannelCaps",
       [](const Args& a) { return kCAP_VideoEncoder_GetChannelCaps(a.board, Sid(a), R<kCAPVideoEncoderCaps_t>(a)); },
       1, 3, 6, 5, 4, 0},
      {"VideoEncoder_GetChannelParams",
       [](const Args& a) { return kCAP_VideoEncoder_GetChannelParams(a.board, Sid(a), R<VideoEncoderParams_t>(a)); },
       1, 3, 6, 5, 4, 0},
      {"VideoEncoder_SetChannelParams",
       [](const Args& a) { return kCAP_VideoEncoder_SetChannelParams(a.board, Sid(a), R<VideoEncoderParams_t>(a)); },
       1, 3, 6, 5, 4, 0},
      {"VideoEncoder_Start", [](const Args& a) { return kCAP_VideoEncoder_Start(a.board, Sid(a), true); }, 1, 3, 6, 5,
       NA, 0},
      {"VideoHw_RawRegisterRead",
       [](const Args& a) { return kCAP_VideoHw_RawRegisterRead(a.board, a.ch, 0, 0x1a, R<uint32_t>(a)); }, 1, 3, 6, 5,
       4, 0},
      {"VideoHw_RawRegisterWrite", [](const Args& a) { return kCAP_VideoHw_RawRegisterWrite(a.board, a.ch, 0, 0x1a, 1); },
       1, 3, 6, 5, NA, 0},
      {"AudioIn_GetChannelParams",
       [](const Args& a) { return kCAP_AudioIn_GetChannelParams(a.board, a.ch, R<kCAPAudioInParams_t>(a)); }, 1, 3, 6,
       5, 4, 0},
      {"AudioIn_SetChannelParams",
       [](const Args& a) { return kCAP_AudioIn_SetChannelParams(a.board, a.ch, R<kCAPAudioInParams_t>(a)); }, 1, 3, 6,
       5, 4, 0},
      {"AudioEncoder_GetChannelParams",
       [](const Args& a) { return kCAP_AudioEncoder_GetChannelParams(a.board, a.ch, R<kCAPAudioEncoderParams_t>(a)); },
       1, 3, 6, 5, 4, 0},
      {"AudioEncoder_SetChannelParams",
       [](const Args& a) { return kCAP_AudioEncoder_SetChannelParams(a.board, a.ch, R<kCAPAudioEncoderParams_t>(a)); },
       // codec 0 is none of the board's
       1, 3, 6, 5, 4, 13},
      {"AudioEncoder_Start", [](const Args& a) { return kCAP_AudioEncoder_Start(a.board, a.ch, true); }, 1, 3, 6, 5, NA,
       0},
      {"VideoDecoder_GetChannelParams",
       [](const Args& a) { return kCAP_VideoDecoder_GetChannelParams(a.board, a.ch, R<kCAPVideoDecoderParams_t>(a)); },
       1, 3, 6, 5, 4, 0},
      {"VideoDecoder_SetChannelParams",
       [](const Args& a) { return kCAP_VideoDecoder_SetChannelParams(a.board, a.ch, R<kCAPVideoDecoderParams_t>(a)); },
       1, 3, 6, 5, 4, 0},
      {"VideoDecoder_Start", [](const Args& a) { return kCAP_VideoDecoder_Start(a.board, a.ch, true); }, 1, 3, 6, 5, NA,
       0},
      // a zeroed frame is of type 0 (audio)
      {"VideoDecoder_SendFrame",
       [](const Args& a) { return kCAP_VideoDecoder_SendFrame(a.board, a.ch, R<kCAPDecoderFrame_t>(a)); }, 1, 3, 6, 5,
       4, 13},
      {"VideoOut_GetCaps", [](const Args& a) { return kCAP_VideoOut_GetCaps(a.board, a.ch, R<kCAPVideoOutCaps_t>(a)); },
       1, 3, 6, 10, 4, 0},
      {"VideoOut_GetParams",
       [](const Args& a) { return kCAP_VideoOut_GetParams(a.board, a.ch, R<kCAPVideoOutParams_t>(a)); }, 1, 3, 6, 10,
       4, 0},
      {"VideoOut_SetParams",
       [](const Args& a) { return kCAP_VideoOut_SetParams(a.board, a.ch, R<kCAPVideoOutParams_t>(a)); }, 1, 3, 6, 10,
       4, 0},
      {"VideoOut_SetLayout",
       [](const Args& a) { return kCAP_VideoOut_SetLayout(a.board, a.ch, R<kCAPVideoOutLayout_t>(a)); }, 1, 3, 6, 10,
       4, 0},
      {"Utility_GetVideoCounter",
       [](const Args& a) { return kCAP_Utility_GetVideoCounter(a.board, a.ch, a.stream, R<kCAPCounter_t>(a)); }, 1, 3,
       6, 5, 4, 0},
      {"Utility_GetAudioCounter",
       [](const Args& a) { return kCAP_Utility_GetAudioCounter(a.board, a.ch, R<kCAPCounter_t>(a)); }, 1, 3, 6, 5, 4,
       0},
      {"Utility_LogStatistics", [](const Args&) { return kCAP_Utility_LogStatistics(); }, 1, 0, NA, NA, NA, 0},
      {"Utility_FlashBoard",
       [](const Args& a) {
         // Only the fourth name becomes null, which shows that one missing name out of four is
         // enough.
         const char* n = a.null ? nullptr : "img";
         return kCAP_Utility_FlashBoard(a.board, "img", "img", "img", n, 0);
       },
       1, 3, 6, NA, 4, 11},
      // the board has no newer image
      {"Utility_UpdateBootloader", [](const Args& a) { return kCAP_Utility_UpdateBootloader(a.board, false); }, 1, 3,
       6, NA, NA, 13},
      {"Utility_GetBootloaderInfo",
       [](const Args& a) {
         // The first record is valid in every column, so the null column tests the second pointer
         // alone.
         return kCAP_Utility_GetBootloaderInfo(a.board, reinterpret_cast<kCAPFirmwareInfo_t*>(gBuf2),
                                               R<kCAPFirmwareInfo_t>(a));
       },
       1, 3, 6, NA, 4, 0},
      {"Utility_SetSerialNumber",
       [](const Args& a) { return kCAP_Utility_SetSerialNumber(a.board, a.null ? nullptr : "0123456789ABCDEF"); }, 1,
       3, 6, NA, 4, 0},
      {"Utility_SysCmd",
       [](const Args& a) {
         // Written again on each call, because the export replaces the command in the buffer with
         // the response.
         static char cmd[64];
         std::snprintf(cmd, sizeof cmd, "%s", "uptime");
         return kCAP_Utility_SysCmd(a.board, a.null ? nullptr : cmd, sizeof cmd);
       },
       1, 3, 6, NA, 4, 0},
      {"Utility_RGBColorLookup",
       [](const Args& a) { return kCAP_Utility_RGBColorLookup("red", R<uint32_t>(a)); }, 0, 0, NA, NA, 4, 0},
      {"Utility_StatusAsString",
       [](const Args&) { return kCAP_Utility_StatusAsString(99) != nullptr ? 0u : 1u; }, 0, 0, NA, NA, NA, 0},
      {"Utility_GetCurrentTime",
       [](const Args&) { return kCAP_Utility_GetCurrentTime(true).seconds > 0 ? 0u : 1u; }, 0, 0, NA, NA, NA, 0},
  };
}

// In the order of Row's number fields; Expected joins the two.
enum Column { kClosed, kNoBoards, kBadBoard, kBadChannel, kNull, kValid };

int Expected(const Row& r, Column c) {
  switch (c) {
    case kClosed: return r.closed;
    case kNoBoards: return r.noBoards;
    case kBadBoard: return r.badBoard;
    case kBadChannel: return r.badChannel;
    case kNull: return r.nullPtr;
    case kValid: return r.valid;
  }
  // All values of the enum return above; this line covers a value outside it and makes the row be
  // skipped.
  return NA;
}

// Calls every export to which the column applies with the same arguments, and compares the status.
// The SDK must already be in the state that the column describes.
void RunColumn(Column c, const Args& a) {
  const auto table = Table();
  // Notices an export that was added to the table or dropped from it without this count being
  // changed.
  ASSERT_EQ(table.size(), 49u);
  for (const Row& r : table) {
    const int want = Expected(r, c);
    if (want == NA) continue;
    // Cleared before each row: an earlier export may have written here, and the setters read their
    // records from it. The valid column therefore expects what a zeroed record gives.
    std::memset(gBuf, 0, sizeof gBuf);
    // A value no row expects, so a call that throws also fails the comparison below.
    uint32_t got = 0xDEAD;
    EXPECT_NO_THROW(got = r.call(a)) << r.name;
    EXPECT_EQ(got, static_cast<uint32_t>(want)) << r.name;
  }
}

// A backend whose functions enumerate but cannot be opened: the SDK opens with no boards.
class UnopenableBackend : public FakeBackend {
 public:
  // A null device is how this backend reports that the function could not be opened.
  std::shared_ptr<kcap::ProcessorDevice> Open(const kcap::DeviceRecord&) override { return nullptr; }
};

}  // namespace

// The tests prepare the backend first, then call Sdk(), then open; the state a column needs is
// made by that order.
class CheckOrder : public SdkFixture {
 protected:
  // Opens the SDK with a single board, "f0", so 0 is the only valid board index.
  void OpenBoards() {
    backend->functions = {Function("f0", 0x8008, "S1")};
    Sdk();
    ASSERT_EQ(kCAP_System_Init(&Params(), 3000), 0u);
    // Decoder and output requests succeed, their replies zeroed.
    backend->Board("f0")->SetHandler([](kcap::message::MessageHeader_t& h, uint8_t* p, int32_t& st, uint32_t& type) {
      using namespace kcap::message;
      // The upper 16 bits of a command are its group: 0x00040001 belongs to group 4.
      const CommandInfo* info = findCommand(h.command);
      const uint32_t group = h.command >> 16;
      // Unknown commands and those outside groups 4 and 6 are declined, so this handler answers
      // nothing else.
      if (info == nullptr || (group != 4 && group != 6)) return false;
      st = 0;
      // Has to be set before the memset, which takes its length from the reply type.
      type = info->replyType;
      std::memset(p, 0, payloadSize(type));
      return true;
    });
  }
};

TEST_F(CheckOrder, SdkNotOpen) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  Sdk();
  // Null parameters only ask for the state, so the SDK is still closed when the column runs.
  EXPECT_EQ(kCAP_System_Init(nullptr, 0), 1u);
  RunColumn(kClosed, Args{});
}

TEST_F(CheckOrder, OpenWithNoBoards) {
  auto b = std::make_shared<UnopenableBackend>();
  b->functions = {Function("f0", 0x8008, "S1")};
  // Put in place before Sdk() is called, in the same order as the other tests prepare theirs.
  backend = b;
  Sdk();
  // Opening succeeds here although no board could be opened. That differs from NoBoardDetected,
  // where no function is listed and Init returns 3.
  ASSERT_EQ(kCAP_System_Init(&Params(), 3000), 0u);
  RunColumn(kNoBoards, Args{});
}

TEST_F(CheckOrder, NoBoardDetected) {
  Sdk();
  EXPECT_EQ(kCAP_System_Init(&Params(), 1000), 3u);
  // Starts as 7, so the 0 checked below proves that the export wrote it.
  uint32_t n = 7;
  EXPECT_EQ(kCAP_System_GetBoardCount(&n), 0u);
  EXPECT_EQ(n, 0u);
  kCAPBoardCaps_t caps{};
  // Shows the order of the checks. There is no board and the SDK is not open; this export asks for
  // the state first and returns 1, while the attributes export below skips the state and returns
  // 3.
  EXPECT_EQ(kCAP_Board_GetCapabilities(0, &caps), 1u);
  kCAPBoardAttributes_t attrs{};
  EXPECT_EQ(kCAP_System_GetBoardAttributes(0, &attrs), 3u);
}

TEST_F(CheckOrder, BadBoardIndex) {
  OpenBoards();
  Args a;
  // The first index past the only board.
  a.board = 1;
  RunColumn(kBadBoard, a);
  a.board = 0xFFFFFFFFu;  // a negative index through the unsigned argument
  RunColumn(kBadBoard, a);
}

TEST_F(CheckOrder, BadChannelStreamOutputProcessor) {
  OpenBoards();
  Args a;
  // The first channel past the board's 16 video inputs. The same number serves as audio, decoder
  // and output index in the other rows.
  a.ch = 16;
  // The first processor index the EEPROM exports refuse; they accept 0 and 1.
  a.proc = 2;
  a.null = true;  // the range checks come before the pointer checks
  // Board_GetStatus is the exception: its row expects 4, because the null pointer is noticed
  // before the processor index.
  RunColumn(kBadChannel, a);
  Args s;
  s.stream = 2;  // streams per channel is 2
  // Channel 0 is valid, so the 5 can only come from the stream half of the id.
  EXPECT_EQ(kCAP_VideoEncoder_Start(0, kCAPStreamId_t{0, 2}, true), 5u);
  EXPECT_EQ(kCAP_Utility_GetVideoCounter(0, 0, 2, reinterpret_cast<kCAPCounter_t*>(gBuf)), 5u);
  // Stream 1 is the last valid one. The answer is 4 and not 5, so the id passed and the null
  // pointer was found afterwards.
  EXPECT_EQ(kCAP_VideoEncoder_GetChannelCaps(0, kCAPStreamId_t{0, 1}, nullptr), 4u);
  // Likewise, processor 1 is accepted and only the null pointer is refused.
  EXPECT_EQ(kCAP_Board_ReadEEProm(0, 1, 0, 0, 16, nullptr), 4u);
}

TEST_F(CheckOrder, NullPointers) {
  OpenBoards();
  Args a;
  a.null = true;
  RunColumn(kNull, a);
  // There is no board 5, and still the pointer is what gets reported.
  EXPECT_EQ(kCAP_System_GetBoardAttributes(5, nullptr), 4u);  // pointer before index
}

TEST_F(CheckOrder, ValidCalls) {
  OpenBoards();
  Args a;
  // Uses the last valid stream for the stream rows; board, channel and processor stay at 0.
  a.stream = 1;
  RunColumn(kValid, a);
}

// Fills the buffer with 0xEE, declares a size and calls. The first byte past the limit must still
// be 0xEE, otherwise the export wrote beyond what the caller declared.
TEST_F(CheckOrder, OutputsStayWithinTheCallersSizes) {
  OpenBoards();
  // Board attributes: size 0 fills the first three fields only.
  std::memset(gBuf, 0xEE, sizeof(kCAPBoardAttributes_t));
  auto* attrs = reinterpret_cast<kCAPBoardAttributes_t*>(gBuf);
  // Set after the fill, which has overwritten the size field as well.
  attrs->size = 0;
  ASSERT_EQ(kCAP_System_GetBoardAttributes(0, attrs), 0u);
  EXPECT_EQ(attrs->deviceId, 0x8008u);
  EXPECT_STREQ(attrs->serial, "S1");
  // A byte behind the three fields that are filled, so it must be untouched.
  EXPECT_EQ(gBuf[140], 0xEE);
  // A size inside the trailing blocks copies no further than declared.
  std::memset(gBuf, 0xEE, sizeof gBuf);
  // Cuts through a block on purpose: bytes 0 to 199 may be written, and byte 200 may not.
  attrs->size = 200;
  ASSERT_EQ(kCAP_System_GetBoardAttributes(0, attrs), 0u);
  EXPECT_EQ(attrs->driver.major, 1u);
  // The last byte allowed. Its 0 shows that the copy went right up to the limit and did not stop
  // early.
  EXPECT_EQ(gBuf[199], 0);
  EXPECT_EQ(gBuf[200], 0xEE);
  // Capabilities: the fixed part always, the rest only when declared.
  std::memset(gBuf, 0xEE, sizeof gBuf);
  auto* caps = reinterpret_cast<kCAPBoardCaps_t*>(gBuf);
  caps->size = 720;
  ASSERT_EQ(kCAP_Board_GetCapabilities(0, caps), 0u);
  // The export puts the full size into the record although only 720 bytes were allowed, so the
  // caller can learn how much there is to ask for.
  EXPECT_EQ(caps->size, 1304u);
  EXPECT_EQ(caps->videoInputs, 16u);
  EXPECT_EQ(gBuf[720], 0xEE);
  std::memset(gBuf, 0xEE, sizeof gBuf);
  caps->size = 1304;
  ASSERT_EQ(kCAP_Board_GetCapabilities(0, caps), 0u);
  // This field lies in the part beyond 720, so it is filled only now that the full size is
  // declared.
  EXPECT_EQ(caps->driver.major, 1u);
  EXPECT_EQ(gBuf[1304], 0xEE);
  // A declared size shorter than the fixed part is honoured.
  std::memset(gBuf, 0xEE, sizeof gBuf);
  caps->size = 100;
  ASSERT_EQ(kCAP_Board_GetCapabilities(0, caps), 0u);
  // Even the fixed part stops at the declared 100 bytes.
  EXPECT_EQ(gBuf[100], 0xEE);
  // A long system command is refused before any request.
  std::vector<char> cmd(5000, 'x');
  // Leaves a text of 4096 characters. Its terminator lies well inside the 5000 bytes, so the
  // refusal is about the command's length and not about the buffer.
  cmd[4096] = '\0';
  EXPECT_EQ(kCAP_Utility_SysCmd(0, cmd.data(), static_cast<uint32_t>(cmd.size())), 11u);
  // EEPROM range.
  EXPECT_EQ(kCAP_Board_ReadEEProm(0, 0, 0, 200, 57, gBuf), 11u);
  // The read above would end at 200 + 57 = 257, one byte past 256. Here nothing would be read, but
  // an offset of 256 is refused even with a length of 0.
  EXPECT_EQ(kCAP_Board_ReadEEProm(0, 0, 0, 256, 0, gBuf), 11u);
}

// Walks through opening, opening again, closing, closing again and a new opening, to show that one
// cycle leaves nothing behind that spoils the next.
TEST_F(CheckOrder, InitCloseCycles) {
  OpenBoards();
  // While the SDK is open, the question with null parameters is answered with 0.
  EXPECT_EQ(kCAP_System_Init(nullptr, 0), 0u);
  // Opening an open SDK succeeds, even with no time to wait.
  EXPECT_EQ(kCAP_System_Init(&Params(), 0), 0u);
  EXPECT_EQ(kCAP_System_Close(), 0u);
  // The second close finds the SDK closed already.
  EXPECT_EQ(kCAP_System_Close(), 1u);
  EXPECT_EQ(kCAP_System_Init(&Params(), 3000), 0u);
  EXPECT_EQ(kCAP_Board_GetInitStatus(0), 0u);
  EXPECT_EQ(kCAP_System_Close(), 0u);
  // The answer is 1 and not 3: the board is still counted after the close, so the count and index
  // checks pass and the closed state is what gets reported.
  EXPECT_EQ(kCAP_Board_GetInitStatus(0), 1u);
}
