// Helpers of the stock chain builders of the car DVR, hybrid encode and
// hybrid DVR chains: create records filled word by word at their firmware
// offsets, the record defaults, the codec-engine map, the list of created
// links and the builders' assertion.
#pragma once

#include "link_api/encLink.h"
#include "link_api/ipcLink.h"
#include "link_api/mergeLink.h"
#include "link_api/system.h"
#include "osa.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// A create record of fixed size, written at byte offsets (little-endian
// host, as the cores).
template <size_t N>
struct MultiCh_Record {
    uint8_t bytes[N];

    void clear() { std::memset(bytes, 0, N); }
    void w(size_t off, uint32_t v)
    {
        if (off + 4 <= N)
            std::memcpy(bytes + off, &v, 4);
    }
    void h(size_t off, uint16_t v)
    {
        if (off + 2 <= N)
            std::memcpy(bytes + off, &v, 2);
    }
    uint32_t r(size_t off) const
    {
        uint32_t v = 0;
        if (off + 4 <= N)
            std::memcpy(&v, bytes + off, 4);
        return v;
    }
    void* data() { return bytes; }
    static constexpr uint32_t size() { return static_cast<uint32_t>(N); }
};

constexpr uint32_t MULTICH_INVALID = SYSTEM_LINK_ID_INVALID;

// Record sizes the firmware fixes.
using MultiCh_CaptureRec = MultiCh_Record<340>;
using MultiCh_DeiRec = MultiCh_Record<988>;
using MultiCh_NsfRec = MultiCh_Record<40>;
using MultiCh_ScalerRec = MultiCh_Record<60>;
using MultiCh_SwmsRec = MultiCh_Record<1508>;
using MultiCh_DisplayRec = MultiCh_Record<44>;
using MultiCh_AlgRec = MultiCh_Record<52752>;

// Capture record: port k's word i, next link of queue q, tail word i (1..8).
constexpr size_t MULTICH_CAP_PORT(uint32_t k, uint32_t i) { return 4 + 72 * k + 4 * i; }
constexpr size_t MULTICH_CAP_NEXT(uint32_t q) { return 292 + 4 * q; }
constexpr size_t MULTICH_CAP_TAIL(uint32_t i) { return 308 + 4 * (i - 1); }

// DEI record fields.
constexpr size_t MULTICH_DEI_NEXT(uint32_t q) { return 8 + 4 * q; }
constexpr size_t MULTICH_DEI_ENABLE(uint32_t q) { return 28 + 4 * q; }
constexpr size_t MULTICH_DEI_SCALE(uint32_t q, uint32_t c) { return 76 + 160 * q + 20 * c; }
constexpr size_t MULTICH_DEI_QUEWORD(uint32_t q) { return 936 + 4 * q; }

// SWMS record fields.
constexpr size_t MULTICH_SWMS_PREV = 36;
constexpr size_t MULTICH_SWMS_NEXT = 44;
constexpr size_t MULTICH_SWMS_LAYOUT = 48;

// Algorithm record fields.
constexpr size_t MULTICH_ALG_OSD_CH(uint32_t k) { return 24 + 552 * k; }
constexpr size_t MULTICH_ALG_SCD = 35352;
constexpr size_t MULTICH_ALG_SCD_CH(uint32_t k) { return 35396 + 1084 * k; }
constexpr uint32_t MULTICH_ALG_OSD_MAX_CH = 64;
constexpr uint32_t MULTICH_ALG_SCD_MAX_CH = 16;
constexpr uint32_t MULTICH_ALG_SCD_MAX_BLOCKS = 528;

// Defaults every builder writes before filling a record.
void MultiCh_deiDefaults(MultiCh_DeiRec& rec);
void MultiCh_nsfDefaults(MultiCh_NsfRec& rec);
void MultiCh_scalerDefaults(MultiCh_ScalerRec& rec);
// SCD frame height from the capture standard at the time of the call.
void MultiCh_algDefaults(MultiCh_AlgRec& rec);
// One SCD channel entry: channel k, mode, blocks of the grid set to {sens, 0}.
void MultiCh_algScdChannel(MultiCh_AlgRec& rec, uint32_t k, uint32_t mode, uint32_t blocks, uint8_t sens);
// SCD grid of a frame: width / 32 columns, height / 10 rows when the height
// is a multiple of 10, else height / 12.
uint32_t MultiCh_scdBlockCount(uint32_t width, uint32_t height);

// IPC record defaults of the stock chains: no input, no outputs, one output
// queue, process link -1, word10 1, notify {1, 1, 0}, rates 30 / 30, +88 1.
void MultiCh_ipcDefaults(System_IpcLinkCreateParams& prm);
void MultiCh_ipcFlags(System_IpcLinkCreateParams& prm, uint32_t notifyNext, uint32_t notifyPrev, uint16_t noNotify);

// One input and the first output of an IPC record (one output queue).
void MultiCh_ipcConnect(System_IpcLinkCreateParams& prm, uint32_t prev, uint32_t prevQue, uint32_t next);
// Input i of a merge record.
void MultiCh_mergeIn(MergeLink_CreateParams& prm, uint32_t i, uint32_t prev, uint32_t prevQue);
// The MJPEG channel entry of the stock encoder records.
void MultiCh_mjpegEntry(EncLink_ChCreateParams& entry, uint32_t inputFrameRate);
// The layout part of an SWMS record by the display module's default layout
// of a device, for the record's output resolution (+1472).
void MultiCh_swmsDefaultLayout(uint32_t device, MultiCh_SwmsRec& rec, uint32_t lowCostScaling);

// Codec-engine map of the VIDEO-M3 (0x9008), 1180 bytes.
// Only u32 fields: the natural layout is the wire layout.
typedef struct {
    uint32_t encCount;
    uint32_t enc[48];
    uint32_t decCount;
    uint32_t dec[48];
} MultiCh_CodecEngine;
typedef struct {
    uint32_t valid;
    MultiCh_CodecEngine engine[3];
} MultiCh_CodecEngineMap;
static_assert(sizeof(MultiCh_CodecEngineMap) == 1180, "codec-engine map layout");

// Adds channels first, first + step, ... (count of them) to one engine's list.
void MultiCh_mapEncode(MultiCh_CodecEngineMap& map, uint32_t engine, uint32_t first, uint32_t step, uint32_t count);
void MultiCh_mapDecode(MultiCh_CodecEngineMap& map, uint32_t engine, uint32_t first, uint32_t step, uint32_t count);
// The map to the VIDEO-M3 system link.
void MultiCh_sendCodecEngineMap(MultiCh_CodecEngineMap& map);

// The builders' assertion: the report names the builder's source file.
#define MULTICH_ASSERT(file, line, cond, text)                                   \
    do {                                                                        \
        if (!(cond))                                                            \
            OSA_assertReport(file, __func__, line, text);                       \
    } while (0)

// Every link a builder created, in creation order.
typedef struct {
    uint32_t createdLinkCount;
    uint32_t createdLinks[64];
} MultiCh_CreatedLinks;

// The PAL switch of the SD output with both graphics planes off meanwhile:
// only when the capture is PAL and the SD output is not PAL already; with
// hdmiBack the graphics go back to the HDMI output at its resolution.
void MultiCh_switchSdToPal(bool hdmiBack);
