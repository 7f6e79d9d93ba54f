// Helpers of the stock chain builders of the car DVR, hybrid encode and
// hybrid DVR chains: IPC record defaults, SCD channel entries, the
// codec-engine map, the list of created links and the builders' assertion.
#pragma once

#include "link_api/algLink.h"
#include "link_api/encLink.h"
#include "link_api/ipcLink.h"
#include "link_api/mergeLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system.h"
#include "osa.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint32_t MULTICH_STOCK_INVALID = SYSTEM_LINK_ID_INVALID;

// One SCD channel entry of an algorithm record: channel k, the mode word,
// the first blocks of the grid set to {sens, 0}.
void MultiChStock_algScdChannel(AlgLink_CreateParams& rec, uint32_t k, uint32_t mode, uint32_t blocks, uint8_t sens);

// IPC record defaults of the stock chains: no input, no outputs, one output
// queue, process link -1, word10 1, notify {1, 1, 0}, rates 30 / 30, +88 1.
void MultiChStock_ipcDefaults(System_IpcLinkCreateParams& prm);
void MultiChStock_ipcFlags(System_IpcLinkCreateParams& prm, uint32_t notifyNext, uint32_t notifyPrev, uint16_t noNotify);

// One input and the first output of an IPC record (one output queue).
void MultiChStock_ipcConnect(System_IpcLinkCreateParams& prm, uint32_t prev, uint32_t prevQue, uint32_t next);
// Input i of a merge record.
void MultiChStock_mergeIn(MergeLink_CreateParams& prm, uint32_t i, uint32_t prev, uint32_t prevQue);
// The MJPEG channel entry of the stock encoder records.
void MultiChStock_mjpegEntry(EncLink_ChCreateParams& entry, uint32_t inputFrameRate);

// Codec-engine map of the VIDEO-M3 (0x9008), 1180 bytes.
// Only u32 fields: the natural layout is the wire layout.
typedef struct {
    uint32_t encCount;
    uint32_t enc[48];
    uint32_t decCount;
    uint32_t dec[48];
} MultiChStock_CodecEngine;
typedef struct {
    uint32_t valid;
    MultiChStock_CodecEngine engine[3];
} MultiChStock_CodecMap;
static_assert(sizeof(MultiChStock_CodecMap) == 1180, "codec-engine map layout");

// Adds channels first, first + step, ... (count of them) to one engine's list.
void MultiChStock_mapEncode(MultiChStock_CodecMap& map, uint32_t engine, uint32_t first, uint32_t step, uint32_t count);
void MultiChStock_mapDecode(MultiChStock_CodecMap& map, uint32_t engine, uint32_t first, uint32_t step, uint32_t count);
// The map to the VIDEO-M3 system link.
void MultiChStock_sendCodecMap(MultiChStock_CodecMap& map);

// The builders' assertion: the report names the builder's source file.
#define MULTICH_STOCK_ASSERT(file, line, cond, text)                                   \
    do {                                                                        \
        if (!(cond))                                                            \
            OSA_assertReportUnit(file, __func__, line, text);                   \
    } while (0)

// Every link a builder created, in creation order.
typedef struct {
    uint32_t createdLinkCount;
    uint32_t createdLinks[64];
} MultiChStock_CreatedLinks;

// The PAL switch of the SD output with both graphics planes off meanwhile:
// only when the capture is PAL and the SD output is not PAL already; with
// hdmiBack the graphics go back to the HDMI output at its resolution.
void MultiChStock_switchSdToPal(bool hdmiBack);
