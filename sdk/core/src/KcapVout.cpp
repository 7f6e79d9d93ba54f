/*
 * Carries an application's video output requests to the board and turns the replies back into API
 * structures. Each request logs itself, gets a new command from CreateTransaction, fills or reads
 * that command's payload and sends it with Issue, whose status goes back to the caller. SetLayout
 * does more: it checks the whole layout before anything is sent, then, on a board with two
 * processors, splits the windows between them and issues one command to each. Settings are not
 * cached here, so GetParams asks the board every time.
 */
#include "kcap/KcapVout.h"

#include <cstring>
#include <sstream>

#include <boost/format.hpp>

#include "kcap/KcapBoard.h"
#include "kcap/KcapProcessor.h"
#include "kcap/Payloads.h"
#include "kcap/SdkLog.h"

namespace kcap {

using namespace message;

namespace {

// Splits a board-wide channel number: the low four bits are the input on a processor, the rest
// choose the processor. Channel 19 is input 3 of processor 1. The & 0xF masks in SetLayout depend
// on this value being 16.
constexpr uint32_t kChannelsPerProcessor = 16;

// An application text item as the board draws it: enabled, alignment 0 (the item's own x and
// y). False when the text has no terminator within the board's 128 characters.
bool CopyTextItem(const kCAPTextItem_t& in, MsgOsdItem_t& out) {
  const size_t n = strnlen(in.text, sizeof out.text);
  // strnlen returns the full size when it meets no terminator, so 127 characters plus the zero
  // pass and 128 are refused. On refusal out has not been touched.
  if (n == sizeof out.text) return false;
  out.x = in.x;
  out.y = in.y;
  out.fontSize = in.fontSize;
  out.color = in.color;
  // Zeroing the whole field first terminates the copied text and keeps leftover payload bytes
  // after it from being sent.
  std::memset(out.text, 0, sizeof out.text);
  std::memcpy(out.text, in.text, n);
  out.alignment = 0;
  out.enable = 1;
  return true;
}

}  // namespace

std::unique_ptr<KcapCommand> KcapVout::CreateTransaction() const { return processor_->CreateTransaction(output_); }

// The reply supplies formats and the raw fields, while maxInputChannel is worked out here from the
// capabilities of all the board's processors. It is a zero-based highest channel, so two
// processors with 16 inputs each give 31. On a failed command *out is left as it was.
uint32_t KcapVout::GetCaps(kCAPVideoOutCaps_t* out) {
  KCAP_BLOG(NORML, board_.Name()) << (boost::format("Vout %u get capabilities ...") % output_).str();
  auto t = CreateTransaction();
  const uint32_t r = t->Issue(CMD_GET_VIDEO_OUT_CAPS);
  if (r != kCAP_STATUS_SUCCESS) return r;
  const auto& c = t->Payload<MsgVideoOutCaps_t>();
  uint32_t inputs = 0;
  for (const auto& p : board_.Processors()) inputs += p->Capabilities().videoInputs;
  kCAPVideoOutCaps_t caps{};
  caps.formats = c.formats;
  caps.byte4 = c.byte4;
  caps.byte5 = c.byte5;
  caps.word8 = c.word8;
  caps.maxInputChannel = inputs - 1;
  caps.byte12 = c.byte12;
  *out = caps;
  return r;
}

uint32_t KcapVout::GetParams(kCAPVideoOutParams_t* out) {
  KCAP_BLOG(NORML, board_.Name()) << (boost::format("Vout %u get parameters ...") % output_).str();
  auto t = CreateTransaction();
  const uint32_t r = t->Issue(CMD_GET_VIDEO_OUT_PARAMS);
  if (r != kCAP_STATUS_SUCCESS) return r;
  const auto& p = t->Payload<MsgVideoOutParams_t>();
  out->vstd = p.vstd;
  out->width = p.width;
  out->height = p.height;
  out->colorbars = p.colorbars != 0;
  return r;
}

uint32_t KcapVout::SetParams(const kCAPVideoOutParams_t& params) {
  // The format value is turned into text through its stream operator, since boost::format would
  // otherwise need a plain %u for it.
  std::ostringstream vstd;
  vstd << static_cast<kCAPVideoOutFormat_t>(params.vstd);
  KCAP_BLOG(NORML, board_.Name()) << (boost::format("Vout %u set parameters : vstd=%s  width=%u  height=%u  colorbars=%u") %
                                      output_ % vstd.str() % params.width % params.height %
                                      (params.colorbars ? 1u : 0u))
                                         .str();
  auto t = CreateTransaction();
  auto& p = t->Payload<MsgVideoOutParams_t>();
  p.vstd = params.vstd;
  p.width = params.width;
  p.height = params.height;
  p.colorbars = params.colorbars ? 1 : 0;
  return t->Issue(CMD_SET_VIDEO_OUT_PARAMS);
}

uint32_t KcapVout::SetLayout(const kCAPVideoOutLayout_t& layout) {
  const std::string& name = board_.Name();
  KCAP_BLOG(NORML, name) << (boost::format("Vout %u set layout : numOSD=%u numWindows=%u") % output_ % layout.numOSD %
                             layout.numWindows)
                                .str();
  // The counts are checked before they are used as loop bounds, because both the layout arrays and
  // the payload arrays are indexed by them.
  if (layout.numOSD > kMaxTextItems) {
    KCAP_BLOG(ERROR, name) << (boost::format("Vout %u OSD count (%u) exceeds max allowed (%u)") % output_ %
                               layout.numOSD % kMaxTextItems)
                                  .str();
    return kCAP_STATUS_INVALID_PARAM;
  }
  if (layout.numWindows > kMaxWindows) {
    KCAP_BLOG(ERROR, name) << (boost::format("Vout %u window count (%u) exceeds max allowed (%u)") % output_ %
                               layout.numWindows % kMaxWindows)
                                  .str();
    return kCAP_STATUS_INVALID_PARAM;
  }
  auto own = CreateTransaction();
  // Windows and text items beyond the given counts are not written below, so clearing makes them
  // go out as zeros.
  own->ClearPayload();
  auto& p = own->Payload<MsgVideoOutLayout_t>();
  p.globalOsd.numberOsd = layout.numOSD;
  for (uint32_t k = 0; k < layout.numOSD; ++k) {
    if (!CopyTextItem(layout.osd[k], p.globalOsd.items[k])) {
      KCAP_BLOG(ERROR, name) << (boost::format("Vout %u OSD[%u] text is not terminated within %u characters") %
                                 output_ % k % sizeof p.globalOsd.items[k].text)
                                    .str();
      return kCAP_STATUS_INVALID_PARAM;
    }
  }
  p.numWindows = layout.numWindows;
  // With two processors the limit is 32 and channel 31 is the highest accepted.
  const uint32_t channelLimit = kChannelsPerProcessor * static_cast<uint32_t>(board_.ProcessorCount());
  for (uint32_t i = 0; i < layout.numWindows; ++i) {
    const kCAPVideoOutWindow_t& w = layout.windows[i];
    MsgWindow_t& m = p.windows[i];
    m.x = w.x;
    m.y = w.y;
    m.width = w.width;
    m.height = w.height;
    m.channel = w.channel;
    m.source = w.source;
    if (w.numOSD > kMaxTextItems) {
      KCAP_BLOG(ERROR, name) << (boost::format("Vout %u window[%u] OSD count (%u) exceeds max allowed (%u)") %
                                 output_ % i % w.numOSD % kMaxTextItems)
                                    .str();
      return kCAP_STATUS_INVALID_PARAM;
    }
    // A window with a picture names a channel of the board's processors; reducing another to its
    // processor's range would show a channel the application did not ask for.
    if ((w.source == kCAPOutputChannel_VideoInput || w.source == kCAPOutputChannel_VideoDecoder) &&
        w.channel >= channelLimit) {
      KCAP_BLOG(ERROR, name) << (boost::format("Vout %u window[%u] channel (%u) exceeds max allowed (%u)") % output_ %
                                 i % w.channel % (channelLimit - 1))
                                    .str();
      return kCAP_STATUS_INVALID_PARAM;
    }
    m.osd.numberOsd = w.numOSD;
    for (uint32_t k = 0; k < w.numOSD; ++k) {
      if (!CopyTextItem(w.osd[k], m.osd.items[k])) {
        KCAP_BLOG(ERROR, name) << (boost::format("Vout %u window[%u] OSD[%u] text is not terminated within %u "
                                                 "characters") %
                                   output_ % i % k % sizeof m.osd.items[k].text)
                                      .str();
        return kCAP_STATUS_INVALID_PARAM;
      }
    }
  }

  // The other processor fills the windows of its own inputs; it is addressed through its
  // internal output, whose picture comes back as the relayed extra stream.
  const uint32_t self = processor_->Index();
  // The 1 - self below pairs processors 0 and 1, hence the self < 2 test. With a single processor
  // the layout goes out in one command.
  if (board_.ProcessorCount() > 1 && self < 2) {
    auto other = board_.GetProcessor(1 - self)->CreateTransaction(output_);
    other->Header().subChannel = kInternalOutput;
    auto& q = other->Payload<MsgVideoOutLayout_t>();
    // The copy must come after p is completely filled and before the loop below edits it. It gives
    // both processors the same window positions and texts; just the sources and channels differ
    // afterwards.
    q = p;
    uint32_t theirs = 0;
    for (uint32_t i = 0; i < layout.numWindows; ++i) {
      const uint32_t ch = layout.windows[i].channel;
      // With self 0 and windows on channels 3 and 19, p keeps the picture of 3 and q that of 19,
      // as its input 3. The opposite entry is marked as having no picture rather than removed, so
      // window indexes match on both sides.
      const bool otherInput = self == 0 ? ch >= kChannelsPerProcessor : ch < kChannelsPerProcessor;
      if (otherInput) {
        p.windows[i].source = kSourceNoPicture;
        ++theirs;
      } else {
        q.windows[i].source = kSourceNoPicture;
      }
      q.windows[i].channel = ch & 0xF;
    }
    // The command is still issued when no window belongs to the other processor, so it receives an
    // empty window list instead of keeping its previous layout.
    if (theirs == 0) q.numWindows = 0;
    // The other processor is set first. If it fails, the own command is not sent and its status is
    // returned.
    const uint32_t r = other->Issue(CMD_SET_VIDEO_OUT_LAYOUT);
    if (r != kCAP_STATUS_SUCCESS) return r;
  }
  // Masking waits until here because the split above and the range check need the board-wide
  // number.
  for (uint32_t i = 0; i < layout.numWindows; ++i) p.windows[i].channel &= 0xF;
  return own->Issue(CMD_SET_VIDEO_OUT_LAYOUT);
}

}  // namespace kcap
