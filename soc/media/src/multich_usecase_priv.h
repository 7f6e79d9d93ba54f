// The stock link chains (private): the builders and deleters that
// Vsys_create and Vsys_delete select by use-case id, and what they share.
// A builder returns 0, or the status of the first link creation that
// failed: it stops there, and Vsys_create takes back what it built.
#pragma once

#include "link_api/algLink.h"
#include "link_api/captureLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/dupLink.h"
#include "link_api/encLink.h"
#include "link_api/ipcLink.h"
#include "link_api/mergeLink.h"
#include "link_api/system.h"
#include "osa.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// ---- the builders and deleters of the use-case table --------------------------------------------

// 0: progressive 16-channel chain
int32_t MultiCh_createProgressiveVcapVencVdecVdis();
void MultiCh_deleteProgressiveVcapVencVdecVdis();

// 1: interlaced chain
int32_t MultiCh_createInterlacedVcapVencVdecVdis();
void MultiCh_deleteInterlacedVcapVencVdecVdis();

// 2: capture-encode-display chain
int32_t MultiCh_createVcapVencVdis();
void MultiCh_deleteVcapVencVdis();

// 3: HD capture-encode-display chain
int32_t MultiChHd_createVcapVencVdis();
void MultiChHd_deleteVcapVencVdis();

// 4: decode-display chain
int32_t MultiCh_createVdecVdis();
void MultiCh_deleteVdecVdis();

// 5: capture-display chain
int32_t MultiCh_createVcapVdis();
void MultiCh_deleteVcapVdis();

// 8: custom chain
int32_t MultiCh_createCustomVcapVencVdecVdis();
void MultiCh_deleteCustomVcapVencVdecVdis();

// 11: hybrid DVR chain
int32_t MultiCh_createHybridDVR();
void MultiCh_deleteHybridDVR();

// 12 and 17: car DVR chain
int32_t MultiCh_createCarDVR();
void MultiCh_deleteCarDVR();

// 14: hybrid encode chain
int32_t MultiCh_createHybridEnc();
void MultiCh_deleteHybridEnc();

// 15: HD-SDI DVR chain
int32_t MultiCh_createHdSdiDVR();
void MultiCh_deleteHdSdiDVR();

// ---- the table -----------------------------------------------------------------------------------

#define MULTICH_USECASE_MAX 18u  // ids 0 .. 17; above select nothing

typedef struct {
    int32_t (*create)();
    void (*remove)();
} MultiCh_UseCase;

// The row of a use-case id; null above the table. A row's functions are
// null where the id builds or deletes nothing.
const MultiCh_UseCase* MultiCh_getUseCase(uint32_t useCase);

// ---- assertions -----------------------------------------------------------------------------------

// The framework assertion in a builder's unit, reported under the source
// file name each unit defines as kMultichUnit (for example
// "multich_progressive_vcap_venc_vdec_vdis.c").
#define MULTICH_ASSERT(cond)                                                      \
    do {                                                                          \
        if (!(cond))                                                              \
            OSA_assertReportUnit(kMultichUnit, __func__, __LINE__, #cond);        \
    } while (0)
#define MULTICH_ASSERT_TEXT(cond, text)                                           \
    do {                                                                          \
        if (!(cond))                                                              \
            OSA_assertReportUnit(kMultichUnit, __func__, __LINE__, text);         \
    } while (0)

// A step of a builder that can fail: a negative status ends the builder
// with that status.
#define MULTICH_CHECK(expr)                                                       \
    do {                                                                          \
        const int32_t multichStatus_ = (expr);                                    \
        if (multichStatus_ < 0)                                                   \
            return multichStatus_;                                                \
    } while (0)
// A link of the chain created, or the builder ended with the failure.
#define MULTICH_CREATE_LINK(linkId, prm, size) MULTICH_CHECK(System_linkCreate((linkId), (prm), (size)))

// The same at a line the check is known by rather than where it stands.
#define MULTICH_ASSERT_AT(line, cond, text)                                       \
    do {                                                                          \
        if (!(cond))                                                              \
            OSA_assertReportUnit(kMultichUnit, __func__, (line), text);           \
    } while (0)

// ---- codec-engine map (SYSTEM_M3VIDEO_CMD_SET_CODEC_ENGINE_MAP) -------------------------------

#define MULTICH_CODEC_ENGINES 3
#define MULTICH_CODEC_ENGINE_MAX_CH 48

typedef struct __attribute__((packed)) {
    uint32_t numEncCh;
    uint32_t encCh[MULTICH_CODEC_ENGINE_MAX_CH];
    uint32_t numDecCh;
    uint32_t decCh[MULTICH_CODEC_ENGINE_MAX_CH];
} MultiCh_CodecEngine;

// 1180 bytes.
typedef struct __attribute__((packed)) {
    uint32_t valid;  // 1
    MultiCh_CodecEngine engine[MULTICH_CODEC_ENGINES];
} MultiCh_CodecEngineMap;

static_assert(sizeof(MultiCh_CodecEngine) == 392, "MultiCh_CodecEngine layout");
static_assert(sizeof(MultiCh_CodecEngineMap) == 1180, "MultiCh_CodecEngineMap layout");

// Channels first, first + step, ... (count of them).
typedef struct {
    uint32_t first, step, count;
} MultiCh_ChannelRun;

typedef struct {
    MultiCh_ChannelRun enc[MULTICH_CODEC_ENGINES];
    MultiCh_ChannelRun dec[MULTICH_CODEC_ENGINES];
} MultiCh_CodecEngineTable;

// The table of a use case; null for ids that send no map (5, and those
// without a chain).
const MultiCh_CodecEngineTable* MultiCh_getCodecEngineTable(uint32_t useCase);
// The record of a table (a run longer than an engine's list is cut there).
void MultiCh_fillCodecEngineMap(const MultiCh_CodecEngineTable* table, MultiCh_CodecEngineMap* map);
// Sends the use case's map to the VIDEO-M3 system link and waits; nothing
// for an id without one. Returns the command's status (0 when nothing was sent).
int32_t MultiCh_sendCodecEngineMap(uint32_t useCase);

// ---- records -------------------------------------------------------------------------------------

// Notify flags of an IPC link record: notify the consumer, notify the
// producer, poll.
void MultiCh_setIpcNotify(System_IpcLinkCreateParams* prm, uint32_t notifyNext, uint32_t notifyPrev, uint32_t noNotify);

// One input and the single output queue of an IPC record.
void MultiCh_connectIpc(System_IpcLinkCreateParams* prm, uint32_t prevLinkId, uint32_t prevLinkQueId,
                        uint32_t nextLinkId);

// An IPC record cleared: one input, the outputs in queue order (the rest
// none, numOutQue their count) and the notify flags.
void MultiCh_initIpcLink(System_IpcLinkCreateParams* prm, uint32_t prevLinkId, uint32_t prevLinkQueId,
                         std::initializer_list<uint32_t> nextLinkIds, uint32_t notifyNext, uint32_t notifyPrev,
                         uint32_t noNotify);
// IPC frames-out whose every frame first visits the process link.
void MultiCh_setIpcProcessLink(System_IpcLinkCreateParams* prm, uint32_t processLinkId);

// Duplicator record cleared: one input, the outputs in queue order (at most
// five, unused ones 0), notify 1.
void MultiCh_initDup(DupLink_CreateParams* prm, uint32_t prevLinkId, uint32_t prevLinkQueId,
                     std::initializer_list<uint32_t> nextLinkIds);
// Merge record cleared: the inputs in channel order (at most six), one output, notify 1.
void MultiCh_initMerge(MergeLink_CreateParams* prm, std::initializer_list<System_LinkInQueParams> inputs,
                       uint32_t nextLinkId);
// Display record cleared: one input and the display standard, word32 5.
void MultiCh_initDisplay(DisplayLink_CreateParams* prm, uint32_t prevLinkId, uint32_t prevLinkQueId,
                         uint32_t displayRes);
// DEI record with its defaults and one input.
void MultiCh_initDei(DeiLink_CreateParams* prm, uint32_t prevLinkId, uint32_t prevLinkQueId);
// Consumer and enable of DEI output queue q.
void MultiCh_setDeiOut(DeiLink_CreateParams* prm, uint32_t que, uint32_t nextLinkId, uint32_t enable);

// Capture port k: port vipInstId with its decoder code and standard, input
// format 6 and one output of format outFormat on queue outQueId, scaled to
// scWidth x scHeight when scEnable; word16 1.
void MultiCh_setCapturePort(CaptureLink_CreateParams* prm, uint32_t k, uint32_t vipInstId, uint32_t videoDecoderId,
                            uint32_t standard, uint32_t outFormat, uint32_t scEnable, uint32_t scWidth,
                            uint32_t scHeight, uint32_t outQueId);

// Primary and, with secondary set, secondary encoder channels of the
// encoder module, cut at what the encoder record holds; false when cut.
bool MultiCh_getEncChannelCount(bool secondary, uint32_t* count);

// The encoder link's channel entry of encoder channel `channel`, made from
// the encoder module's parameters of that channel as ENC_LINK_CMD_CREATE_CHANNEL makes it (codec
// VENC_CODEC_H264 with the channel's profile, or VENC_CODEC_MJPEG). False,
// and a cleared entry, for a channel past the module's table.
bool MultiCh_fillEncChannel(EncLink_ChCreateParams* entry, uint32_t channel, uint32_t codec);

// The MJPEG channel entry of the hybrid chains: format, layout, bit rate
// 100000, the input rate given and the encoder's own initial QP.
void MultiCh_fillMjpegEncChannel(EncLink_ChCreateParams* entry, uint32_t inputFrameRate);

// SCD channel entry k of an algorithm record: channel k, mode 3, the
// sensitivity word, 100 %, and the first `blocks` blocks of the grid at
// {blockSensitivity, 0}. Nothing for k past the record's entries; the
// count is cut at the grid.
void MultiCh_setScdChannel(AlgLink_CreateParams* prm, uint32_t k, uint32_t sensitivity, uint32_t blocks,
                           uint8_t blockSensitivity);

// ---- displays -------------------------------------------------------------------------------------

// SYSTEM_M3VPSS_CMD_RESET_VIDEO_DEVICES: the video devices back to their reset state.
void MultiCh_resetVideoDevices();

// Which video decoder chip the board carries, read over the board's I2C bus:
// a TW2968 (1028) or a TVP5158 (1024). The probe's checks are reported
// under the caller's unit and function at the lines given (open, chip
// found, close); ~0u when neither answers.
struct MultiChProbeLines {
    int open, found, close;
};
uint32_t MultiCh_probeVideoDecoderChip(const char* unit, const char* function, const MultiChProbeLines& lines);

// Switches the SD output to PAL with both graphics planes off meanwhile,
// only when the capture is PAL and the SD output is not PAL already; with
// hdmiBack the graphics then go back to the HDMI output at its resolution.
void MultiCh_switchSdToPal(bool hdmiBack);

// ---- created-link list ---------------------------------------------------------------------------

// Creates a link and records it in a builder's list of created links. A full
// list is reported with the assertion and the link is then neither created
// nor recorded, so the deleter's walk over the list deletes every link that
// exists. Returns the creation's status, or -1 when the list was full.
int32_t MultiCh_createListedLink(uint32_t* links, uint32_t capacity, uint32_t* count, uint32_t linkId, void* prm,
                                 uint32_t size, const char* unit, const char* func, int line);
// For a context with the arrays createdLinks and createdLinkCount.
#define MULTICH_CREATE_LISTED_LINK(pContext, linkId, prm, size)                                          \
    MultiCh_createListedLink((pContext)->createdLinks, static_cast<uint32_t>(OSA_ARRAYSIZE((pContext)->createdLinks)), \
                             &(pContext)->createdLinkCount, (linkId), (prm), (size), kMultichUnit, __func__, __LINE__)
// Deletes the listed links in the order they were created and empties the list.
void MultiCh_deleteListedLinks(uint32_t* links, uint32_t* count);
