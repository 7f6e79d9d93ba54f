// Small helpers of the stock chain builders: create records as little-endian
// byte blocks written by offset, the codec-engine map, and the SWMS and
// AV-sync pieces several chains fill the same way.
#pragma once

#include "link_api/algLink.h"
#include "link_api/avsyncLink.h"
#include "link_api/deiLink.h"
#include "link_api/encLink.h"
#include "link_api/ipcLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system_linkApi.h"
#include "mfw_vdis.h"
#include "mfw_venc.h"
#include "osa.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace multich {

constexpr uint32_t kInvalid = SYSTEM_LINK_ID_INVALID;
constexpr uint32_t kVpssSystem = 0x2000003fu;
constexpr uint32_t kVideoSystem = 0x1000003fu;
constexpr uint32_t kNullLink = 0x20000004u;

// Record sizes of the firmware links.
constexpr uint32_t kCaptureSize = 340;
constexpr uint32_t kDeiSize = 988;
constexpr uint32_t kNsfSize = 40;
constexpr uint32_t kScalerSize = 60;
constexpr uint32_t kMpScalerSize = 24;
constexpr uint32_t kDupSize = 36;
constexpr uint32_t kMergeSize = 60;
constexpr uint32_t kSelectSize = 1620;
constexpr uint32_t kNullSrcSize = 3088;
constexpr uint32_t kSwMsSize = 1508;
constexpr uint32_t kDisplaySize = 44;
constexpr uint32_t kEncSize = 5672;
constexpr uint32_t kAlgSize = 52752;

// A create record: zero-filled, written by byte offset. A write past the end
// is reported and dropped.
class Record {
public:
    explicit Record(uint32_t size) : bytes_(size, 0) {}
    void w32(uint32_t off, uint32_t value) { put(off, &value, 4); }
    void w16(uint32_t off, uint16_t value) { put(off, &value, 2); }
    void words(uint32_t off, std::initializer_list<uint32_t> values)
    {
        for (uint32_t v : values) {
            w32(off, v);
            off += 4;
        }
    }
    void put(uint32_t off, const void* src, uint32_t n)
    {
        OSA_assertText(off <= bytes_.size() && n <= bytes_.size() - off, "offset < record size");
        if (off <= bytes_.size() && n <= bytes_.size() - off)
            std::memcpy(bytes_.data() + off, src, n);
    }
    uint32_t r32(uint32_t off) const
    {
        uint32_t v = 0;
        if (off + 4 <= bytes_.size())
            std::memcpy(&v, bytes_.data() + off, 4);
        return v;
    }
    void* data() { return bytes_.data(); }
    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

private:
    std::vector<uint8_t> bytes_;
};

inline void create(uint32_t linkId, Record& rec) { System_linkCreate(linkId, rec.data(), rec.size()); }

// Duplicator: one input, outputs in queue order.
inline Record dupRecord(uint32_t prevLink, uint32_t prevQue, std::initializer_list<uint32_t> outs)
{
    Record r(kDupSize);
    r.words(0, {prevLink, prevQue, static_cast<uint32_t>(outs.size())});
    uint32_t q = 0;
    for (uint32_t id : outs)
        if (q < 5)
            r.w32(12 + 4 * q++, id);
    r.w32(32, 1);
    return r;
}

struct QueRef {
    uint32_t link;
    uint32_t que;
};

// Merge: inputs in channel order, one output.
inline Record mergeRecord(std::initializer_list<QueRef> ins, uint32_t next)
{
    Record r(kMergeSize);
    r.w32(0, static_cast<uint32_t>(ins.size()));
    uint32_t i = 0;
    for (const QueRef& in : ins)
        if (i < 6) {
            r.w32(4 + 8 * i, in.link);
            r.w32(8 + 8 * i, in.que);
            i++;
        }
    r.w32(52, next);
    r.w32(56, 1);
    return r;
}

// Display: one input.
inline Record displayRecord(uint32_t prevLink, uint32_t prevQue, uint32_t resolution)
{
    Record r(kDisplaySize);
    r.words(0, {1, 0, prevLink, prevQue});
    r.w32(24, resolution);
    r.w32(32, 5);
    return r;
}

// DEI record with the defaults: no outputs, every scale factor full size,
// input 60 and the usual output rates, 7 per output queue at 936.
constexpr uint32_t kDeiNext = 8;
constexpr uint32_t kDeiEnable = 28;
inline uint32_t deiScale(uint32_t que, uint32_t ch) { return 76 + 160 * que + 20 * ch; }

// The shared defaults are taken through a call that is never inlined: when
// the initialiser was inlined twice into one builder, the compiler dropped
// the input-rate store of the first record.
__attribute__((noinline)) inline void deiDefaults(DeiLink_CreateParams* p) { DeiLink_CreateParams_Init(p); }
__attribute__((noinline)) inline void algDefaults(AlgLink_CreateParams* p, bool pal)
{
    AlgLink_CreateParams_Init(p, pal);
}

inline Record deiRecord(uint32_t prevLink, uint32_t prevQue)
{
    static_assert(sizeof(DeiLink_CreateParams) == kDeiSize, "DEI record size");
    DeiLink_CreateParams defaults;
    deiDefaults(&defaults);
    Record r(kDeiSize);
    r.put(0, &defaults, sizeof defaults);
    r.words(0, {prevLink, prevQue});
    return r;
}

// Output queue q of a DEI record: consumer and enable.
inline void deiOut(Record& r, uint32_t que, uint32_t next, uint32_t enable)
{
    r.w32(kDeiNext + 4 * que, next);
    r.w32(kDeiEnable + 4 * que, enable);
}

// Scale factor of one output queue for all 8 channels.
inline void deiScaleAll(Record& r, uint32_t que, std::initializer_list<uint32_t> factor)
{
    for (uint32_t c = 0; c < 8; c++)
        r.words(deiScale(que, c), factor);
}

// Capture record: port k at 4 + 72 k, next link of output queue q at
// 292 + 4 q, eight tail words at 308.
struct CapturePort {
    uint32_t index;
    uint32_t decoderCode;
    uint32_t format;
    uint32_t standard;
    uint32_t outFormat;
    uint32_t scaling;
    uint32_t outWidth;
    uint32_t outHeight;
    uint32_t outQue;
};

inline void capturePort(Record& r, uint32_t k, const CapturePort& p)
{
    r.words(4 + 72 * k, {p.index, p.decoderCode, p.format, p.standard, 1, p.outFormat, p.scaling, p.outWidth,
                         p.outHeight, p.outQue});
    r.w32(4 + 72 * k + 64, 1);  // port word 16
}

inline Record captureRecord(uint16_t numPorts, std::initializer_list<uint32_t> nextLinks,
                            std::initializer_list<uint32_t> tail)
{
    Record r(kCaptureSize);
    r.w16(2, numPorts);
    r.words(292, nextLinks);
    r.words(308, tail);
    return r;
}

// An IPC link record: one input, outputs in queue order, the notify flags
// {notify-next, notify-previous, no-notify}.
struct IpcFlags {
    uint32_t notifyNext;
    uint32_t notifyPrev;
    uint16_t noNotify;
};

inline void ipcRecord(System_IpcLinkCreateParams& r, uint32_t prevLink, uint32_t prevQue,
                      std::initializer_list<uint32_t> outs, IpcFlags flags)
{
    std::memset(&r, 0, sizeof r);
    r.prevLinkId = prevLink;
    r.prevLinkQueId = prevQue;
    for (uint32_t q = 0; q < SYSTEM_MAX_OUT_QUE; q++)
        r.nextLinkId[q] = kInvalid;
    uint32_t q = 0;
    for (uint32_t id : outs)
        if (q < SYSTEM_MAX_OUT_QUE)
            r.nextLinkId[q++] = id;
    r.numOutQue = q;
    r.notifyNextLink = flags.notifyNext;
    r.notifyPrevLink = flags.notifyPrev;
    r.noNotifyMode = flags.noNotify;
}

// IPC frames-out whose every frame first visits a process link: the
// process link at +36 and the word at +40 set.
inline void ipcProcessLink(System_IpcLinkCreateParams& r, uint32_t processLink)
{
    r.word9 = processLink;
    r.word10 = 1;
}

inline void createIpc(uint32_t linkId, System_IpcLinkCreateParams& r) { System_linkCreate(linkId, &r, sizeof r); }

// DSP algorithm link record with its defaults; OSD windows of 320 x 64 for
// 64 channels when osd is set.
constexpr uint32_t kAlgScd = 35352;
inline uint32_t algScdCh(uint32_t k) { return 35396 + 1084 * k; }

inline Record algRecord(uint32_t prevLink, uint32_t prevQue, bool osd, bool scd, bool pal)
{
    static_assert(sizeof(AlgLink_CreateParams) == kAlgSize, "algorithm link record size");
    auto defaults = std::make_unique<AlgLink_CreateParams>();
    algDefaults(defaults.get(), pal);
    Record r(kAlgSize);
    r.put(0, defaults.get(), sizeof *defaults);
    r.words(0, {osd ? 1u : 0u, scd ? 1u : 0u, prevLink, prevQue});
    return r;
}

// SCD on for 16 channels of a width x height frame: the block grid and
// every block's sensitivity {2, 0}; the per-channel mode word.
inline uint32_t scdBlockCount(uint32_t width, uint32_t height)
{
    return (width / 32) * (height % 10 == 0 ? height / 10 : height / 12);
}

inline void algScdChannels(Record& r, uint32_t numCh, uint32_t mode, uint32_t width, uint32_t height)
{
    const uint32_t blocks = scdBlockCount(width, height);
    for (uint32_t k = 0; k < numCh && k < 16; k++) {
        r.words(algScdCh(k), {k, 3, 0, 0, mode, 100, blocks});
        for (uint32_t b = 0; b < 264; b++)
            r.w16(algScdCh(k) + 28 + 2 * b, b < blocks ? 2 : 4);
    }
}

// Encoder channel c's 88-byte entry from the encoder module's parameters of
// that channel, with a codec of the module (VENC_CODEC_*).
inline void encChannel(Record& r, uint32_t c, uint32_t codec)
{
    if (c >= VENC_CHN_MAX)
        return;
    const Venc_Params& p = gVencModuleContext.vencConfig;
    EncLink_ChCreateParams e;
    Venc_fillChnCreatePrm(&p.encChParams[c], codec, p.profile[c], &e);
    r.put(12 + 88 * c, &e, sizeof e);
}

// Primary and (with secondary set) secondary encoder channels; more than
// the encoder record holds is reported and cut.
inline uint32_t encodeChannelCount(bool secondary)
{
    const Venc_Params& p = gVencModuleContext.vencConfig;
    uint64_t n = p.mainStreamChannels;
    if (secondary)
        n += p.secondStreamChannels;
    OSA_assertText(n <= VENC_CHN_MAX, "numCh <= ENC_LINK_MAX_CH");
    return n > VENC_CHN_MAX ? VENC_CHN_MAX : static_cast<uint32_t>(n);
}

// SWMS tail words by offset in the record.
constexpr uint32_t kSwMsPrev = 36;
constexpr uint32_t kSwMsNext = 44;
constexpr uint32_t kSwMsLayout = 48;
constexpr uint32_t kSwMsResId = 0x5bc;
constexpr uint32_t kSwMsOutRes = 0x5c0;

// An SWMS record with the defaults: output resolution 0xffff, +0x5dc 1.
inline Record swMsRecord()
{
    Record r(kSwMsSize);
    r.w32(kSwMsOutRes, 0xffff);
    r.w32(0x5dc, 1);
    return r;
}

// The display module's default layout of a device for the record's
// resolution id, placed in the record.
inline void swMsDefaultLayout(uint32_t device, Record& rec, uint32_t lowCostScaling)
{
    SwMsLink_CreateParams tmp;
    std::memset(&tmp, 0, sizeof tmp);
    tmp.maxOutRes = rec.r32(kSwMsResId);
    MultiCh_setSwMsDefaultLayout(device, &tmp, lowCostScaling);
    rec.put(kSwMsLayout, &tmp.layoutPrm, sizeof tmp.layoutPrm);
}

// The word the display module gives the SWMS records at +0x5c8.
inline uint32_t displayModuleWord() { return gVdisModuleContext.vdisConfig.word20; }

// The codec-engine map (0x9008 to VIDEO-M3): per engine its encode and
// decode channels; an engine holds at most 48 of each.
struct EngineChannels {
    std::vector<uint32_t> enc;
    std::vector<uint32_t> dec;
};

inline void sendCodecEngineMap(const EngineChannels (&engines)[3])
{
    Record r(1180);
    r.w32(0, 1);
    for (uint32_t e = 0; e < 3; e++) {
        const uint32_t base = 4 + 392 * e;
        const auto& enc = engines[e].enc;
        const auto& dec = engines[e].dec;
        OSA_assertText(enc.size() <= 48 && dec.size() <= 48, "numCh <= 48");
        const uint32_t nEnc = enc.size() < 48 ? static_cast<uint32_t>(enc.size()) : 48;
        const uint32_t nDec = dec.size() < 48 ? static_cast<uint32_t>(dec.size()) : 48;
        r.w32(base, nEnc);
        for (uint32_t i = 0; i < nEnc; i++)
            r.w32(base + 4 + 4 * i, enc[i]);
        r.w32(base + 196, nDec);
        for (uint32_t i = 0; i < nDec; i++)
            r.w32(base + 200 + 4 * i, dec[i]);
    }
    System_linkControl(kVideoSystem, SYSTEM_M3VIDEO_CMD_SET_CODEC_ENGINE_MAP, r.data(), r.size(), 1);
}

// first, first + step, ... (count values).
inline std::vector<uint32_t> series(uint32_t first, uint32_t step, uint32_t count)
{
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < count; i++)
        v.push_back(first + step * i);
    return v;
}

inline void resetVideoDevices()
{
    System_linkControl(kVpssSystem, SYSTEM_M3VPSS_CMD_RESET_VIDEO_DEVICES, nullptr, 0, 1);
}

// Word k (0..14) of an AV-sync channel entry.
inline void avsyncChWord(AvsyncLink_ChPrm& ch, uint32_t k, uint32_t value)
{
    if (k < sizeof ch / 4)
        std::memcpy(reinterpret_cast<uint8_t*>(&ch) + 4 * k, &value, 4);
}

}  // namespace multich
