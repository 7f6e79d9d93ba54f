// The exported C functions: each obtains the SDK object, runs its checks in a fixed order and
// hands the call on. No exception leaves an export.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "kcap/Payloads.h"
#include "kcap/Platform.h"
#include "kcap/SdkLog.h"
#include "kcap/SdkObject.h"
#include "kcap_sdk.h"

using kcap::KcapBoard;
using kcap::SDK_object;

// The wire's codec ids are the API's values.
template <class Wire, class Api>
constexpr bool SameId(Wire wire, Api api) {
  // Both enums are cast to one integer type, so ids of two unrelated enum types can be compared
  // while compiling.
  return static_cast<uint32_t>(wire) == static_cast<uint32_t>(api);
}
// A codec id renumbered on one side only stops the build here, before a wrong id could reach a
// board or a caller.
static_assert(SameId(kcap::message::VCODEC_MJPEG, kCAPVideoCodec_MJPEG) &&
                  SameId(kcap::message::VCODEC_H264, kCAPVideoCodec_H264) &&
                  SameId(kcap::message::VCODEC_RAW, kCAPVideoCodec_RAW),
              "video codec ids");
static_assert(SameId(kcap::message::ACODEC_G711U, kCAPAudioCodec_G711u) &&
                  SameId(kcap::message::ACODEC_G711A, kCAPAudioCodec_G711a) &&
                  SameId(kcap::message::ACODEC_G726, kCAPAudioCodec_G726) &&
                  SameId(kcap::message::ACODEC_PCM, kCAPAudioCodec_PCM),
              "audio codec ids");

namespace {

// Runs the body and returns its status; anything thrown becomes kCAP_STATUS_GENERAL_FAILURE, since
// a C caller cannot handle a C++ exception. The exports pass __func__ from outside their lambda,
// because inside it the name would be that of the lambda's call operator.
template <class F>
kCAPStatus_t Guard(const char* fn, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    // Building the log line can throw too, for example when memory is short. A sibling catch does
    // not cover an exception raised inside a handler, so the logging has a try of its own.
    try {
      KCAP_LOG(kcap::ERROR) << "EXCEPTION in " << fn << " : " << e.what();
    } catch (...) {
    }
  } catch (...) {
    // Something thrown that is not a std::exception has no what(), so only the function's name can
    // be logged.
    try {
      KCAP_LOG(kcap::ERROR) << "EXCEPTION in " << fn << " : unknown exception";
    } catch (...) {
    }
  }
  // Reached only after an exception; a normal run has already returned the body's status.
  return kCAP_STATUS_GENERAL_FAILURE;
}

// O, B, I: SDK open, boards present, board index in range.
kCAPStatus_t OpenBoard(SDK_object& sdk, uint32_t board, std::shared_ptr<KcapBoard>& out) {
  // The state comes first, so a closed SDK answers "not open" even when the board index is wrong
  // as well.
  if (sdk.OpenState() != kcap::kOpen) return kCAP_STATUS_SDK_NOT_OPEN;
  // Read once, so that both tests below judge the same count.
  const uint32_t count = sdk.GetBoardCount();
  if (count == 0) return kCAP_STATUS_NO_BOARDS;
  // The index is unsigned: a caller's -1 arrives as 0xFFFFFFFF and is refused here.
  if (board >= count) return kCAP_STATUS_BOARD_RANGE;
  // Set on success only. The caller's shared pointer keeps the board object alive until its
  // operation is done.
  out = sdk.GetBoard(board);
  return kCAP_STATUS_SUCCESS;
}

// Works for any list with empty() and size(). With 16 entries, index 15 passes and 16 fails; an
// empty list refuses every index.
template <class List>
bool InRange(const List& list, uint32_t index) {
  return !list.empty() && index < list.size();
}

// A bad channel and a bad stream give the same status. With two streams per channel, stream 1
// passes and stream 2 does not.
kCAPStatus_t CheckStream(const KcapBoard& b, kCAPStreamId_t id) {
  if (!InRange(b.EncoderChans(), id.channel) || id.stream >= b.StreamsPerChannel()) return kCAP_STATUS_CHANNEL_RANGE;
  return kCAP_STATUS_SUCCESS;
}

// Where the serial number lies in the identity EEPROM (device 0).
constexpr uint32_t kSerialOffset = 4;
// With the offset above, the field covers bytes 4 to 19 of the device.
constexpr size_t kSerialFieldBytes = 16;

// Evaluates the expression once and leaves the enclosing function on anything but success. Inside
// an export that function is the lambda, so the status still passes through Guard. The do-while
// makes the macro a single statement that also fits an if without braces.
#define KCAP_TRY(expr)                        \
  do {                                        \
    const kCAPStatus_t _s = (expr);           \
    if (_s != kCAP_STATUS_SUCCESS) return _s; \
  } while (0)

// O, B, I, A, N (when the export takes a record), then the operation on the audio channel.
template <class Op>
kCAPStatus_t AudioCall(uint32_t board, uint32_t ch, const void* ptr, bool needPtr, Op&& op) {
  SDK_object& sdk = SDK_object::Instance();
  std::shared_ptr<KcapBoard> b;
  // Has to come before any use of b, which stays null unless OpenBoard succeeds.
  KCAP_TRY(OpenBoard(sdk, board, b));
  if (!InRange(b->AudioChans(), ch)) return kCAP_STATUS_CHANNEL_RANGE;
  // Tested after the channel, so a call with both a bad channel and a null pointer reports the
  // channel. Exports without a record pass needPtr as false.
  if (needPtr && ptr == nullptr) return kCAP_STATUS_INVALID_POINTER;
  // op gets a plain reference; b on this frame keeps the board until op has returned. The cast
  // brings op's own result type to the API's status.
  return static_cast<kCAPStatus_t>(op(*b->GetAudioChan(ch)));
}

// O, B, I, D, N (when the export takes a record), then the operation on the board.
template <class Op>
kCAPStatus_t DecoderCall(uint32_t board, uint32_t ch, const void* ptr, bool needPtr, Op&& op) {
  SDK_object& sdk = SDK_object::Instance();
  std::shared_ptr<KcapBoard> b;
  KCAP_TRY(OpenBoard(sdk, board, b));
  // Only the index is checked here; the operation looks the channel up itself.
  if (!InRange(b->DecoderChans(), ch)) return kCAP_STATUS_CHANNEL_RANGE;
  if (needPtr && ptr == nullptr) return kCAP_STATUS_INVALID_POINTER;
  // op receives the board and not the channel, because sending a frame is a call on the board that
  // takes the channel number.
  return static_cast<kCAPStatus_t>(op(*b));
}

// O, B, I, E, N, then the operation on the encoder channel.
template <class Op>
kCAPStatus_t EncoderCall(uint32_t board, uint32_t ch, const void* ptr, Op&& op) {
  SDK_object& sdk = SDK_object::Instance();
  std::shared_ptr<KcapBoard> b;
  KCAP_TRY(OpenBoard(sdk, board, b));
  if (!InRange(b->EncoderChans(), ch)) return kCAP_STATUS_CHANNEL_RANGE;
  // There is no needPtr flag: the exports that use this helper all take a record, so null is
  // refused in each case.
  if (ptr == nullptr) return kCAP_STATUS_INVALID_POINTER;
  return static_cast<kCAPStatus_t>(op(*b->GetEncoderChan(ch)));
}

// O, B, I, S, N (when the export takes a record), then the operation on the stream's channel.
template <class Op>
kCAPStatus_t StreamCall(uint32_t board, kCAPStreamId_t id, const void* ptr, bool needPtr, Op&& op) {
  SDK_object& sdk = SDK_object::Instance();
  std::shared_ptr<KcapBoard> b;
  KCAP_TRY(OpenBoard(sdk, board, b));
  // Checks both halves of the id, but op receives the channel alone. An operation that needs the
  // stream number takes it from the export's own argument, which is valid by then.
  KCAP_TRY(CheckStream(*b, id));
  if (needPtr && ptr == nullptr) return kCAP_STATUS_INVALID_POINTER;
  return static_cast<kCAPStatus_t>(op(*b->GetEncoderChan(id.channel)));
}

// O, B, I, V, N, then the operation on the video output.
template <class Op>
kCAPStatus_t VoutCall(uint32_t board, uint32_t output, const void* ptr, Op&& op) {
  SDK_object& sdk = SDK_object::Instance();
  std::shared_ptr<KcapBoard> b;
  KCAP_TRY(OpenBoard(sdk, board, b));
  // Outputs have a range status of their own, unlike the audio, decoder and encoder channels,
  // which share one.
  if (!InRange(b->Vouts(), output)) return kCAP_STATUS_VOUT_RANGE;
  if (ptr == nullptr) return kCAP_STATUS_INVALID_POINTER;
  return static_cast<kCAPStatus_t>(op(*b->GetVout(output)));
}

// Seconds to add to UTC to get local time at the given moment, daylight saving included: 3600 for
// a zone one hour east, negative values to the west. localtime_r fills the caller's own structure,
// so threads share no buffer.
int64_t GmtOffsetSeconds(std::time_t at) {
  std::tm lt{};
  localtime_r(&at, &lt);
  return lt.tm_gmtoff;
}

}  // namespace

extern "C" {

// Opens the SDK with the given parameters. A null params turns the call into a question about the
// present state; nothing is opened and waitMs has no effect.
kCAPStatus_t kCAP_System_Init(const kCAPSystemParams_t* params, uint32_t waitMs) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    SDK_object& sdk = SDK_object::Instance();
    // The state's number is returned directly as a status, so the state values and the status
    // codes must stay in step.
    if (params == nullptr) return static_cast<kCAPStatus_t>(sdk.OpenState());
    return sdk.Open(*params, waitMs);
  });
}

kCAPStatus_t kCAP_System_Close(void) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    SDK_object& sdk = SDK_object::Instance();
    // A second close in a row ends here with "not open" and does not reach Close().
    if (sdk.OpenState() != kcap::kOpen) return kCAP_STATUS_SDK_NOT_OPEN;
    return sdk.Close();
  });
}

// Has no check of the open state, so it can be called before opening and after closing.
kCAPStatus_t kCAP_System_GetBoardCount(uint32_t* count) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    if (count == nullptr) return kCAP_STATUS_INVALID_POINTER;
    *count = SDK_object::Instance().GetBoardCount();
    return kCAP_STATUS_SUCCESS;
  });
}

// Differs from the exports built on OpenBoard: the open state is not asked, and the pointer is
// checked before the index. Board 5 with a null pointer therefore reports the pointer.
kCAPStatus_t kCAP_System_GetBoardAttributes(uint32_t board, kCAPBoardAttributes_t* attributes) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    SDK_object& sdk = SDK_object::Instance();
    if (sdk.GetBoardCount() == 0) return kCAP_STATUS_NO_BOARDS;
    if (attributes == nullptr) return kCAP_STATUS_INVALID_POINTER;
    if (board >= sdk.GetBoardCount()) return kCAP_STATUS_BOARD_RANGE;
    return sdk.GetBoardAttributes(board, attributes);
  });
}

// Needs neither an open SDK nor a board; the pointer is its only check.
kCAPStatus_t kCAP_System_SDKInfo(kCAPSDKInfo_t* info) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    if (info == nullptr) return kCAP_STATUS_INVALID_POINTER;
    SDK_object::Instance().GetSDKInfo(info);
    return kCAP_STATUS_SUCCESS;
  });
}

// Makes no check here. Function and context go on as a pair, and the status is the SDK object's
// own answer.
kCAPStatus_t kCAP_System_SetCallback(kCAPCallback_t function, void* context) {
  return Guard(__func__, [&]() -> kCAPStatus_t { return SDK_object::Instance().SetCallback(function, context); });
}

kCAPStatus_t kCAP_System_SetDateTime(const kCAPTime_t* time, bool utc) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    SDK_object& sdk = SDK_object::Instance();
    // The number of boards is not checked, so an open SDK without boards still takes the time.
    if (sdk.OpenState() != kcap::kOpen) return kCAP_STATUS_SDK_NOT_OPEN;
    if (time == nullptr) return kCAP_STATUS_INVALID_POINTER;
    // A time the boards' clocks cannot hold changes nothing, not even the clock of the log.
    if (time->seconds < 0 || static_cast<uint64_t>(time->seconds) > kcap::message::kBoardClockLastMs / 1000) {
      KCAP_LOG(kcap::ERROR) << "Invalid date and time: " << time->seconds
                      << " s since 1970 is outside what the boards' clocks hold (0 to "
                      << kcap::message::kBoardClockLastMs / 1000 << " s)";
      // Leaving here also keeps the multiplication by 1000 below from overflowing on a huge
      // seconds value.
      return kCAP_STATUS_INVALID_PARAM;
    }
    // Signed: a negative milliseconds field counts back from the second.
    const int64_t ms = time->seconds * 1000 + time->milliseconds % 1000;
    // Traced: 10 s and -250 ms give 9750, which passes; 0 s and -5 ms give -5, which is refused.
    // The remainder is never below -999, so only a seconds value of 0 can end up negative. Whole
    // seconds in the milliseconds field are dropped: 2500 adds 500.
    if (ms < 0) {
      KCAP_LOG(kcap::ERROR) << "Invalid date and time: " << time->seconds << " s and " << time->milliseconds
                            << " ms lie before 1970";
      return kCAP_STATUS_INVALID_PARAM;
    }
    // The value is known not to be negative here, so the cast to unsigned keeps it.
    return sdk.SetDateTime(static_cast<uint64_t>(ms), utc);
  });
}

// Asks for the count and the index before the state, and refuses only the closed state. A board's
// progress can thus be read in states other than fully open, which OpenBoard would refuse.
kCAPStatus_t kCAP_Board_GetInitStatus(uint32_t board) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    SDK_object& sdk = SDK_object::Instance();
    const uint32_t count = sdk.GetBoardCount();
    if (count == 0) return kCAP_STATUS_NO_BOARDS;
    if (board >= count) return kCAP_STATUS_BOARD_RANGE;
    // Must stay ahead of GetBoard, whose result is used below without a null check.
    if (sdk.OpenState() == kcap::kClosed) return kCAP_STATUS_SDK_NOT_OPEN;  // no board objects while closed
    return static_cast<kCAPStatus_t>(sdk.GetBoard(board)->InitStatus());
  });
}

kCAPStatus_t kCAP_Board_GetCapabilities(uint32_t board, kCAPBoardCaps_t* caps) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    std::shared_ptr<KcapBoard> b;
    KCAP_TRY(OpenBoard(SDK_object::Instance(), board, b));
    // The caller fills in caps->size before the call; the board takes it as the limit of what it
    // may write and puts the full size there.
    if (caps == nullptr) return kCAP_STATUS_INVALID_POINTER;
    return static_cast<kCAPStatus_t>(b->GetCapabilities(caps));
  });
}

kCAPStatus_t kCAP_Board_GetParams(uint32_t board, kCAPBoardParams_t* params) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    std::shared_ptr<KcapBoard> b;
    KCAP_TRY(OpenBoard(SDK_object::Instance(), board, b));
    if (params == nullptr) return kCAP_STATUS_INVALID_POINTER;
    return static_cast<kCAPStatus_t>(b->GetParams(params));
  });
}

kCAPStatus_t kCAP_Board_GetStatus(uint32_t board, kCAPBoardStatus_t* status, uint32_t processor) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    std::shared_ptr<KcapBoard> b;
    KCAP_TRY(OpenBoard(SDK_object::Instance(), board, b));
    // The processor index is left to the board to judge, so a null pointer is reported before a
    // bad processor.
    if (status == nullptr) return kCAP_STATUS_INVALID_POINTER;
    return b->GetStatus(processor, status);
  });
}

kCAPStatus_t kCAP_Board_ReadEEProm(uint32_t board, uint32_t processor, uint32_t device, uint32_t offset,
                                   uint32_t length, void* buffer) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    std::shared_ptr<KcapBoard> b;
    KCAP_TRY(OpenBoard(SDK_object::Instance(), board, b));
    // Processors 0 and 1 are accepted, and this is decided before the pointer is looked at.
    // Device, offset and length go to the board as given.
    if (processor > 1) return kCAP_STATUS_INDEX_RANGE;
    if (buffer == nullptr) return kCAP_STATUS_INVALID_POINTER;
    return b->ReadEEProm(processor, device, offset, length, buffer);
  });
}

kCAPStatus_t kCAP_Board_WriteEEProm(uint32_t board, uint32_t processor, uint32_t device, uint32_t offset,
                                    uint32_t length, const void* data) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    std::shared_ptr<KcapBoard> b;
    KCAP_TRY(OpenBoard(SDK_object::Instance(), board, b));
    // The same order as in the read, so both calls report a bad processor ahead of a null pointer.
    if (processor > 1) return kCAP_STATUS_INDEX_RANGE;
    if (data == nullptr) return kCAP_STATUS_INVALID_POINTER;
    return b->WriteEEProm(processor, device, offset, length, data);
  });
}

kCAPStatus_t kCAP_Board_SetTemperatureAlert(uint32_t board, int32_t threshold) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    std::shared_ptr<KcapBoard> b;
    KCAP_TRY(OpenBoard(SDK_object::Instance(), board, b));
    // The threshold is passed on as given; the board's answer is the status.
    return b->SetTemperatureAlert(threshold);
  });
}

kCAPStatus_t kCAP_Board_WatchDog(uint32_t board, uint32_t timeoutSeconds, bool enable) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    std::shared_ptr<KcapBoard> b;
    KCAP_TRY(OpenBoard(SDK_object::Instance(), board, b));
    // No limit on the time-out is applied here; a value the board does not accept comes back as
    // the board's status.
    return b->WatchDog(timeoutSeconds, enable);
  });
}

kCAPStatus_t kCAP_VideoIn_GetChannelParams(uint32_t board, uint32_t ch, kCAPVideoInParams_t* params) {
  return Guard(__func__, [&] {
    // The lambda runs only after EncoderCall has passed every check, so it can use params without
    // looking at it again.
    return EncoderCall(board, ch, params, [&](kcap::KcapEncoderChan& e) { return e.GetInputParams(params); });
  });
}
kCAPStatus_t kCAP_VideoIn_SetChannelParams(uint32_t board, uint32_t ch, const kCAPVideoInParams_t* params) {
  return Guard(__func__, [&] {
    // The dereference sits inside the lambda on purpose: it happens after the null check, not
    // while the arguments are being built.
    return EncoderCall(board, ch, params, [&](kcap::KcapEncoderChan& e) { return e.SetInputParams(*params); });
  });
}
kCAPStatus_t kCAP_VideoIn_GetAnalyticsParams(uint32_t board, uint32_t ch, kCAPAnalyticsParams_t* params) {
  return Guard(__func__, [&] {
    return EncoderCall(board, ch, params, [&](kcap::KcapEncoderChan& e) { return e.GetAnalyticsParams(params); });
  });
}
kCAPStatus_t kCAP_VideoIn_SetAnalyticsParams(uint32_t board, uint32_t ch, const kCAPAnalyticsParams_t* params) {
  return Guard(__func__, [&] {
    return EncoderCall(board, ch, params, [&](kcap::KcapEncoderChan& e) { return e.SetAnalyticsParams(*params); });
  });
}

kCAPStatus_t kCAP_VideoEncoder_GetChannelCaps(uint32_t board, kCAPStreamId_t id, kCAPVideoEncoderCaps_t* caps) {
  return Guard(__func__, [&] {
    // The capabilities belong to the channel, yet the stream half of the id must be valid too, or
    // the call is refused.
    return StreamCall(board, id, caps, true, [&](kcap::KcapEncoderChan& e) { return e.GetChannelCaps(caps); });
  });
}
kCAPStatus_t kCAP_VideoEncoder_GetChannelParams(uint32_t board, kCAPStreamId_t id, VideoEncoderParams_t* params) {
  return Guard(__func__, [&] {
    return StreamCall(board, id, params, true,
                      [&](kcap::KcapEncoderChan& e) { return e.GetStreamParams(id.stream, params); });
  });
}
kCAPStatus_t kCAP_VideoEncoder_SetChannelParams(uint32_t board, kCAPStreamId_t id,
                                                const VideoEncoderParams_t* params) {
  return Guard(__func__, [&] {
    // id.stream has passed CheckStream by the time this runs, so the channel gets a stream number
    // within its range.
    return StreamCall(board, id, params, true,
                      [&](kcap::KcapEncoderChan& e) { return e.SetStreamParams(id.stream, *params); });
  });
}
kCAPStatus_t kCAP_VideoEncoder_Start(uint32_t board, kCAPStreamId_t id, bool enable) {
  return Guard(__func__, [&] {
    // With no record to check, needPtr is false; passing true with the null pointer would refuse
    // every start and stop.
    return StreamCall(board, id, nullptr, false, [&](kcap::KcapEncoderChan& e) { return e.Start(id.stream, enable); });
  });
}

kCAPStatus_t kCAP_VideoHw_RawRegisterRead(uint32_t board, uint32_t ch, int32_t page, int32_t reg, uint32_t* value) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    std::shared_ptr<KcapBoard> b;
    KCAP_TRY(OpenBoard(SDK_object::Instance(), board, b));
    // The register calls are made on the board, while EncoderCall hands over a channel, so the
    // checks are written out here in the same order.
    if (!InRange(b->EncoderChans(), ch)) return kCAP_STATUS_CHANNEL_RANGE;
    if (value == nullptr) return kCAP_STATUS_INVALID_POINTER;
    return static_cast<kCAPStatus_t>(b->RawRegisterRead(ch, page, reg, value));
  });
}

kCAPStatus_t kCAP_VideoHw_RawRegisterWrite(uint32_t board, uint32_t ch, int32_t page, int32_t reg, uint32_t value) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    std::shared_ptr<KcapBoard> b;
    KCAP_TRY(OpenBoard(SDK_object::Instance(), board, b));
    if (!InRange(b->EncoderChans(), ch)) return kCAP_STATUS_CHANNEL_RANGE;
    // The value comes by number and not by pointer, so there is no pointer check and any 32-bit
    // value goes on.
    return static_cast<kCAPStatus_t>(b->RawRegisterWrite(ch, page, reg, value));
  });
}

kCAPStatus_t kCAP_AudioIn_GetChannelParams(uint32_t board, uint32_t ch, kCAPAudioInParams_t* params) {
  return Guard(__func__, [&] {
    return AudioCall(board, ch, params, true, [&](kcap::KcapAudioChan& a) { return a.GetInputParams(params); });
  });
}
kCAPStatus_t kCAP_AudioIn_SetChannelParams(uint32_t board, uint32_t ch, const kCAPAudioInParams_t* params) {
  return Guard(__func__, [&] {
    // As in the video setters, the record is dereferenced only once AudioCall has refused null.
    return AudioCall(board, ch, params, true, [&](kcap::KcapAudioChan& a) { return a.SetInputParams(*params); });
  });
}
kCAPStatus_t kCAP_AudioEncoder_GetChannelParams(uint32_t board, uint32_t ch, kCAPAudioEncoderParams_t* params) {
  return Guard(__func__, [&] {
    return AudioCall(board, ch, params, true, [&](kcap::KcapAudioChan& a) { return a.GetEncoderParams(params); });
  });
}
kCAPStatus_t kCAP_AudioEncoder_SetChannelParams(uint32_t board, uint32_t ch,
                                                const kCAPAudioEncoderParams_t* params) {
  return Guard(__func__, [&] {
    return AudioCall(board, ch, params, true, [&](kcap::KcapAudioChan& a) { return a.SetEncoderParams(*params); });
  });
}
kCAPStatus_t kCAP_AudioEncoder_Start(uint32_t board, uint32_t ch, bool enable) {
  return Guard(__func__, [&] {
    // One export both starts and stops, by the enable flag; it takes no record, hence the null
    // pointer and false.
    return AudioCall(board, ch, nullptr, false, [&](kcap::KcapAudioChan& a) { return a.Start(enable); });
  });
}

kCAPStatus_t kCAP_VideoDecoder_GetChannelParams(uint32_t board, uint32_t ch, kCAPVideoDecoderParams_t* params) {
  return Guard(__func__, [&] {
    // The lambda's b is the board DecoderCall has checked; GetDecoderChan gets an index already
    // known to be in range.
    return DecoderCall(board, ch, params, true,
                       [&](KcapBoard& b) { return b.GetDecoderChan(ch)->GetChannelParams(params); });
  });
}
kCAPStatus_t kCAP_VideoDecoder_SetChannelParams(uint32_t board, uint32_t ch,
                                                const kCAPVideoDecoderParams_t* params) {
  return Guard(__func__, [&] {
    return DecoderCall(board, ch, params, true,
                       [&](KcapBoard& b) { return b.GetDecoderChan(ch)->SetChannelParams(*params); });
  });
}
kCAPStatus_t kCAP_VideoDecoder_Start(uint32_t board, uint32_t ch, bool enable) {
  return Guard(__func__, [&] {
    return DecoderCall(board, ch, nullptr, false, [&](KcapBoard& b) { return b.GetDecoderChan(ch)->Start(enable); });
  });
}
kCAPStatus_t kCAP_VideoDecoder_SendFrame(uint32_t board, uint32_t ch, const kCAPDecoderFrame_t* frame) {
  return Guard(__func__, [&] {
    // The one decoder call that goes to the board itself and not to the channel object, so it has
    // to pass ch along.
    return DecoderCall(board, ch, frame, true, [&](KcapBoard& b) { return b.SendDecoderFrame(ch, *frame); });
  });
}

kCAPStatus_t kCAP_VideoOut_GetCaps(uint32_t board, uint32_t output, kCAPVideoOutCaps_t* caps) {
  // The output number goes through VoutCall, so a bad one gives kCAP_STATUS_VOUT_RANGE and not the
  // channel status.
  return Guard(__func__, [&] { return VoutCall(board, output, caps, [&](kcap::KcapVout& v) { return v.GetCaps(caps); }); });
}
kCAPStatus_t kCAP_VideoOut_GetParams(uint32_t board, uint32_t output, kCAPVideoOutParams_t* params) {
  return Guard(__func__,
               [&] { return VoutCall(board, output, params, [&](kcap::KcapVout& v) { return v.GetParams(params); }); });
}
kCAPStatus_t kCAP_VideoOut_SetParams(uint32_t board, uint32_t output, const kCAPVideoOutParams_t* params) {
  return Guard(__func__,
               [&] { return VoutCall(board, output, params, [&](kcap::KcapVout& v) { return v.SetParams(*params); }); });
}
kCAPStatus_t kCAP_VideoOut_SetLayout(uint32_t board, uint32_t output, const kCAPVideoOutLayout_t* layout) {
  // The layout is dereferenced after VoutCall's null check, as the parameters are in the export
  // above.
  return Guard(__func__,
               [&] { return VoutCall(board, output, layout, [&](kcap::KcapVout& v) { return v.SetLayout(*layout); }); });
}

kCAPStatus_t kCAP_Utility_GetVideoCounter(uint32_t board, uint32_t ch, uint32_t stream, kCAPCounter_t* counter) {
  return Guard(__func__, [&] {
    // The separate channel and stream numbers are joined into an id, so they pass the same check
    // as in the encoder calls.
    return StreamCall(board, kCAPStreamId_t{ch, stream}, counter, true, [&](kcap::KcapEncoderChan& e) {
      // The time is read after the checks have passed, at the moment the counters are asked for.
      return e.GetCounters(kcap::platform::MonotonicNs(), stream, counter);
    });
  });
}

kCAPStatus_t kCAP_Utility_GetAudioCounter(uint32_t board, uint32_t ch, kCAPCounter_t* counter) {
  return Guard(__func__, [&] {
    return AudioCall(board, ch, counter, true, [&](kcap::KcapAudioChan& a) {
      // The 0 stands where the video export passes its stream number; the audio export has no
      // stream argument.
      return a.GetCounters(kcap::platform::MonotonicNs(), 0, counter);
    });
  });
}

kCAPStatus_t kCAP_Utility_LogStatistics(void) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    SDK_object& sdk = SDK_object::Instance();
    // Open is the only condition: an SDK without boards still logs its statistics.
    if (sdk.OpenState() != kcap::kOpen) return kCAP_STATUS_SDK_NOT_OPEN;
    return sdk.LogStatistics();
  });
}

kCAPStatus_t kCAP_Utility_FlashBoard(uint32_t board, const char* image1, const char* image2, const char* image3,
                                     const char* image4, uint32_t key) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    std::shared_ptr<KcapBoard> b;
    KCAP_TRY(OpenBoard(SDK_object::Instance(), board, b));
    // All four names must be given. One null refuses the call before the board is asked to do
    // anything.
    if (!image1 || !image2 || !image3 || !image4) return kCAP_STATUS_INVALID_POINTER;
    return b->FlashBootloader(image1, image2, image3, image4, key);
  });
}

kCAPStatus_t kCAP_Utility_UpdateBootloader(uint32_t board, bool force) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    std::shared_ptr<KcapBoard> b;
    KCAP_TRY(OpenBoard(SDK_object::Instance(), board, b));
    // force goes to the board unchanged, and the decision whether to update is made there.
    return b->UpdateBootloader(force);
  });
}

kCAPStatus_t kCAP_Utility_GetBootloaderInfo(uint32_t board, kCAPFirmwareInfo_t* current,
                                            kCAPFirmwareInfo_t* upgrade) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    std::shared_ptr<KcapBoard> b;
    KCAP_TRY(OpenBoard(SDK_object::Instance(), board, b));
    // Both pointers are checked before the board is asked, so a refused call fills neither record.
    if (current == nullptr || upgrade == nullptr) return kCAP_STATUS_INVALID_POINTER;
    return b->GetBootloaderInfo(current, upgrade);
  });
}

kCAPStatus_t kCAP_Utility_SetSerialNumber(uint32_t board, const char* serial) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    std::shared_ptr<KcapBoard> b;
    KCAP_TRY(OpenBoard(SDK_object::Instance(), board, b));
    if (serial == nullptr) return kCAP_STATUS_INVALID_POINTER;
    // The caller's text up to its terminator, at most the field, padded with zeros: nothing
    // past the terminator is read or written.
    char field[kSerialFieldBytes] = {};
    // The limit is tested before the character is read. "ABC" gives three letters and 13 zeros; 16
    // characters fill the field and leave no zero; anything longer is cut at 16.
    for (size_t n = 0; n < sizeof field && serial[n] != '\0'; ++n) field[n] = serial[n];
    // Writes the same field to device 0 of each processor in turn. The first failure ends the loop
    // and becomes the result; processors before it already hold the new number.
    for (uint32_t i = 0; i < b->ProcessorCount(); ++i) {
      // The whole field is written even for a short number, so the zeros wipe the rest of a longer
      // one stored earlier.
      const kCAPStatus_t r = b->WriteEEProm(i, 0, kSerialOffset, sizeof field, field);
      if (r != kCAP_STATUS_SUCCESS) return r;
    }
    return kCAP_STATUS_SUCCESS;
  });
}

kCAPStatus_t kCAP_Utility_SysCmd(uint32_t board, char* buffer, uint32_t length) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    std::shared_ptr<KcapBoard> b;
    KCAP_TRY(OpenBoard(SDK_object::Instance(), board, b));
    if (buffer == nullptr) return kCAP_STATUS_INVALID_POINTER;
    // The command is the buffer's text up to its terminator, which must lie within the longest
    // command and its terminator (one without is refused as too long); length bounds only the
    // response.
    std::string text(buffer, strnlen(buffer, kcap::kSysCmdMaxLength));
    // text carries the command in and the response out. It is a copy, so the caller's buffer still
    // holds the command while the board works.
    const kCAPStatus_t r = b->SysCmd(text, 0);
    // After a failure the buffer is left as it was, with the command still in it.
    if (r == kCAP_STATUS_SUCCESS) {
      // Cleared first so that a short response is followed by zeros: with a length of 64, a
      // response of 6 bytes leaves 58 of them. A longer response is cut at length.
      std::memset(buffer, 0, length);
      std::memcpy(buffer, text.data(), std::min<size_t>(text.size(), length));
    }
    return r;
  });
}

kCAPStatus_t kCAP_Utility_RGBColorLookup(const char* name, uint32_t* rgb) {
  return Guard(__func__, [&]() -> kCAPStatus_t {
    if (rgb == nullptr) return kCAP_STATUS_INVALID_POINTER;
    // A missing name counts as a bad parameter, not a bad pointer. With both arguments null the
    // answer concerns rgb, which is tested first.
    if (name == nullptr) return kCAP_STATUS_INVALID_PARAM;
    // Built on the first call and kept; the language makes that first construction happen once
    // even when threads arrive together. The keys are upper case, which the lookup below relies
    // on.
    static const std::map<std::string, uint32_t> table = {
        {"BLACK", 0x010101},  {"MAROON", 0x800000}, {"GREEN", 0x00FF00},   {"OLIVE", 0x808000},
        {"NAVY", 0x000080},   {"PURPLE", 0x800080}, {"TEAL", 0x008080},    {"GRAY", 0x808080},
        {"SILVER", 0xC0C0C0}, {"RED", 0xFF0000},    {"LIME", 0xBFFF00},    {"YELLOW", 0xFFFF00},
        {"BLUE", 0x0000FF},   {"MAGENTA", 0xFF00FF}, {"CYAN", 0x00FFFF},   {"WHITE", 0xFFFFFF}};
    std::string upper(name);
    // Makes the lookup ignore case: "red" and "Red" both become "RED". The lambda takes unsigned
    // char because toupper is undefined for negative values, which a plain char can hold.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const auto it = table.find(upper);
    // An unknown name leaves *rgb unchanged.
    if (it == table.end()) return kCAP_STATUS_INVALID_PARAM;
    *rgb = it->second;
    return kCAP_STATUS_SUCCESS;
  });
}

// Returns a text and not a status, so it does not go through Guard.
const char* kCAP_Utility_StatusAsString(uint32_t code) { return kcap::StatusText(code); }

// Returns the system clock as seconds and milliseconds, in UTC or shifted to local time. It needs
// no open SDK.
kCAPTime_t kCAP_Utility_GetCurrentTime(bool utc) {
  const auto now = std::chrono::system_clock::now();
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // The shift is made on the whole microsecond count, before it is split. One hour east adds 3600
  // * 1000000. The offset belongs to this very moment, so daylight saving is right.
  if (!utc) us += GmtOffsetSeconds(std::chrono::system_clock::to_time_t(now)) * 1000000;
  kCAPTime_t t{};
  t.seconds = static_cast<int64_t>(static_cast<int32_t>(us / 1000000));
  // The part below a full second: 1234567890 us is 1234567 ms, which leaves 567 beside 1234
  // seconds.
  t.milliseconds = static_cast<int32_t>((us / 1000) % 1000);
  return t;
}

}  // extern "C"
