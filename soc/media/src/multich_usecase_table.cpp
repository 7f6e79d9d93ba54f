// The stock chains by use-case id, their codec-engine maps and what every
// builder shares.
#include "multich_usecase_priv.h"
#include "multich_usecases_b.h"

#include "link_api/system_linkApi.h"
#include "mfw_vcap.h"
#include "mfw_vdis.h"
#include "mfw_venc.h"
#include "osa_i2c.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// One row per id; ids without a chain stay empty.
const MultiCh_UseCase kUseCases[MULTICH_USECASE_MAX] = {
    // 0: progressive
    {MultiCh_createProgressiveVcapVencVdecVdis, MultiCh_deleteProgressiveVcapVencVdecVdis},
    // 1: interlaced
    {MultiCh_createInterlacedVcapVencVdecVdis, MultiCh_deleteInterlacedVcapVencVdecVdis},
    // 2: capture-encode-display
    {MultiCh_createVcapVencVdis, MultiCh_deleteVcapVencVdis},
    // 3: HD capture-encode-display
    {MultiChHd_createVcapVencVdis, MultiChHd_deleteVcapVencVdis},
    // 4: decode-display
    {MultiCh_createVdecVdis, MultiCh_deleteVdecVdis},
    // 5: capture-display
    {MultiCh_createVcapVdis, MultiCh_deleteVcapVdis},
    // 6
    {nullptr, nullptr},
    // 7
    {nullptr, nullptr},
    // 8: custom
    {MultiCh_createCustomVcapVencVdecVdis, MultiCh_deleteCustomVcapVencVdecVdis},
    // 9
    {nullptr, nullptr},
    // 10
    {nullptr, nullptr},
    // 11: hybrid DVR
    {MultiCh_createHybridDVR, MultiCh_deleteHybridDVR},
    // 12: car DVR
    {MultiCh_createCarDVR, MultiCh_deleteCarDVR},
    // 13
    {nullptr, nullptr},
    // 14: hybrid encode
    {MultiCh_createHybridEnc, MultiCh_deleteHybridEnc},
    // 15: HD-SDI DVR
    {MultiCh_createHdSdiDVR, MultiCh_deleteHdSdiDVR},
    // 16: the application's own chain
    {nullptr, nullptr},
    // 17: car DVR, deleted as 12 (its chain and pools would outlive Vsys_delete)
    {MultiCh_createCarDVR, MultiCh_deleteCarDVR},
};

// An empty run: the count of 0 leaves the engine's list empty, whatever first and step say.
constexpr MultiCh_ChannelRun kNone{0, 1, 0};

// Codec-engine tables: encode runs of engines 0, 1, 2, then decode runs.
const MultiCh_CodecEngineTable kMap0{{{0, 2, 24}, {1, 2, 24}, kNone}, {{0, 2, 8}, {1, 2, 8}, kNone}};
// Encode channels 0-9 go to engine 0, 16-31 to engine 1 and 10-15 to engine 2; decode 0-11 go to
// engine 1 and 12-15 to engine 2.
const MultiCh_CodecEngineTable kMap1{{{0, 1, 10}, {16, 1, 16}, {10, 1, 6}}, {kNone, {0, 1, 12}, {12, 1, 4}}};
const MultiCh_CodecEngineTable kMap2{{{0, 2, 24}, {1, 2, 24}, kNone}, {kNone, kNone, kNone}};
// Encode channels 0 and 2 go to engine 0, 1 and 3 to engine 1, and 4-11 to engine 2.
const MultiCh_CodecEngineTable kMap3{{{0, 2, 2}, {1, 2, 2}, {4, 1, 8}}, {kNone, kNone, kNone}};
// Fifty decode channels dealt out in turn: 0, 3 .. 48, then 1, 4 .. 49, then 2, 5 .. 47, which is
// why the last run is one shorter.
const MultiCh_CodecEngineTable kMap4{{kNone, kNone, kNone}, {{0, 3, 17}, {1, 3, 17}, {2, 3, 16}}};
const MultiCh_CodecEngineTable kMap8{{{0, 1, 8}, kNone, kNone}, {{0, 1, 8}, kNone, kNone}};
// Encode channels 0-63 and decode channels 0-19 are dealt out by threes; 64 = 22 + 21 + 21 and 20
// = 7 + 7 + 6.
const MultiCh_CodecEngineTable kMap11{{{0, 3, 22}, {1, 3, 21}, {2, 3, 21}}, {{0, 3, 7}, {1, 3, 7}, {2, 3, 6}}};
const MultiCh_CodecEngineTable kMap12{{{0, 1, 16}, kNone, kNone}, {{0, 1, 16}, kNone, kNone}};
const MultiCh_CodecEngineTable kMap14{{{0, 3, 16}, {1, 3, 16}, {2, 3, 16}}, {{0, 1, 1}, kNone, kNone}};
// Channels 0-3 are on engine 0 and channel 5 on engine 1; channel 4 is in neither list.
const MultiCh_CodecEngineTable kMap15{{{0, 1, 4}, {5, 1, 1}, kNone}, {kNone, kNone, kNone}};

// The channels of a run as a count and a list (packed record words).
uint32_t runChannel(const MultiCh_ChannelRun& run, uint32_t i) { return run.first + i * run.step; }
// Cut at 48, the length of encCh and decCh, so the fill loops cannot write past an engine's list.
uint32_t runCount(const MultiCh_ChannelRun& run) { return std::min<uint32_t>(run.count, MULTICH_CODEC_ENGINE_MAX_CH); }

}  // namespace

// Id 6 gives a row whose two functions are null, id 18 gives no row at all; a caller has to test
// for both.
const MultiCh_UseCase* MultiCh_getUseCase(uint32_t useCase)
{
    return useCase < MULTICH_USECASE_MAX ? &kUseCases[useCase] : nullptr;
}

const MultiCh_CodecEngineTable* MultiCh_getCodecEngineTable(uint32_t useCase)
{
    switch (useCase) {
    case 0: return &kMap0;
    case 1: return &kMap1;
    case 2: return &kMap2;
    case 3: return &kMap3;
    case 4: return &kMap4;
    case 8: return &kMap8;
    case 11: return &kMap11;
    case 12:
    // Ids 12 and 17 build the same car DVR chain, so they share one map.
    case 17: return &kMap12;
    case 14: return &kMap14;
    case 15: return &kMap15;
    default: return nullptr;
    }
}

void MultiCh_fillCodecEngineMap(const MultiCh_CodecEngineTable* table, MultiCh_CodecEngineMap* map)
{
    // Cleared before the table is tested: without a table the map stays all zero with valid 0, and
    // with one the list entries past each count are 0.
    std::memset(map, 0, sizeof *map);
    if (!table)
        return;
    map->valid = 1;
    for (uint32_t e = 0; e < MULTICH_CODEC_ENGINES; ++e) {
        MultiCh_CodecEngine& engine = map->engine[e];
        engine.numEncCh = runCount(table->enc[e]);
        for (uint32_t i = 0; i < engine.numEncCh; ++i)
            engine.encCh[i] = runChannel(table->enc[e], i);
        engine.numDecCh = runCount(table->dec[e]);
        for (uint32_t i = 0; i < engine.numDecCh; ++i)
            engine.decCh[i] = runChannel(table->dec[e], i);
    }
}

int32_t MultiCh_sendCodecEngineMap(uint32_t useCase)
{
    const MultiCh_CodecEngineTable* table = MultiCh_getCodecEngineTable(useCase);
    if (!table)
        return 0;
    // The record lives on this stack frame, so the command has to be done with it before the
    // function returns; the last argument 1 makes the call wait.
    MultiCh_CodecEngineMap map;
    MultiCh_fillCodecEngineMap(table, &map);
    return System_linkControl(SYSTEM_LINK_ID_M3VIDEO, SYSTEM_M3VIDEO_CMD_SET_CODEC_ENGINE_MAP, &map, sizeof map, 1);
}

void MultiCh_setIpcNotify(System_IpcLinkCreateParams* prm, uint32_t notifyNext, uint32_t notifyPrev, uint32_t noNotify)
{
    prm->notifyNextLink = notifyNext;
    prm->notifyPrevLink = notifyPrev;
    // The poll flag is 16 bits wide in the record, so only the low half of noNotify is kept.
    prm->noNotifyMode = static_cast<uint16_t>(noNotify);
}

// Writes just these four fields. The record is not cleared, so nextLinkId entries past queue 0
// keep what they held.
void MultiCh_connectIpc(System_IpcLinkCreateParams* prm, uint32_t prevLinkId, uint32_t prevLinkQueId,
                        uint32_t nextLinkId)
{
    prm->prevLinkId = prevLinkId;
    prm->prevLinkQueId = prevLinkQueId;
    prm->nextLinkId[0] = nextLinkId;
    prm->numOutQue = 1;
}

void MultiCh_initIpcLink(System_IpcLinkCreateParams* prm, uint32_t prevLinkId, uint32_t prevLinkQueId,
                         std::initializer_list<uint32_t> nextLinkIds, uint32_t notifyNext, uint32_t notifyPrev,
                         uint32_t noNotify)
{
    std::memset(prm, 0, sizeof *prm);
    prm->prevLinkId = prevLinkId;
    prm->prevLinkQueId = prevLinkQueId;
    // After the clear the unused queues would read as link id 0, so each entry is first set to the
    // explicit "none" id.
    for (uint32_t q = 0; q < SYSTEM_MAX_OUT_QUE; ++q)
        prm->nextLinkId[q] = SYSTEM_LINK_ID_INVALID;
    // Queue numbers follow the list order and surplus ids are dropped: {A, B} gives queue 0 = A,
    // queue 1 = B and numOutQue 2.
    uint32_t q = 0;
    for (uint32_t next : nextLinkIds)
        if (q < SYSTEM_MAX_OUT_QUE)
            prm->nextLinkId[q++] = next;
    prm->numOutQue = q;
    MultiCh_setIpcNotify(prm, notifyNext, notifyPrev, noNotify);
}

// Call it after MultiCh_initIpcLink, whose clear would wipe both fields again.
void MultiCh_setIpcProcessLink(System_IpcLinkCreateParams* prm, uint32_t processLinkId)
{
    prm->processLinkId = processLinkId;
    prm->word10 = 1;
}

// The position in nextLinkIds is the queue number the consumer must name as its prevLinkQueId.
// Entries past the record's queues are dropped and not counted in numOutQue.
void MultiCh_initDup(DupLink_CreateParams* prm, uint32_t prevLinkId, uint32_t prevLinkQueId,
                     std::initializer_list<uint32_t> nextLinkIds)
{
    std::memset(prm, 0, sizeof *prm);
    prm->inQueParams = {prevLinkId, prevLinkQueId};
    uint32_t q = 0;
    for (uint32_t next : nextLinkIds)
        if (q < DUP_LINK_MAX_OUT_QUE)
            prm->outQueParams[q++].nextLink = next;
    prm->numOutQue = q;
    prm->notifyNextLink = 1;
}

// The order of the inputs sets the order of the merged channels, so swapping two entries renumbers
// the channels for everything downstream.
void MultiCh_initMerge(MergeLink_CreateParams* prm, std::initializer_list<System_LinkInQueParams> inputs,
                       uint32_t nextLinkId)
{
    std::memset(prm, 0, sizeof *prm);
    uint32_t i = 0;
    for (const System_LinkInQueParams& in : inputs)
        if (i < MERGE_LINK_MAX_IN_QUE)
            prm->inQueParams[i++] = in;
    prm->numInQue = i;
    prm->outQueParams.nextLink = nextLinkId;
    prm->notifyNextLink = 1;
}

void MultiCh_initDisplay(DisplayLink_CreateParams* prm, uint32_t prevLinkId, uint32_t prevLinkQueId,
                         uint32_t displayRes)
{
    std::memset(prm, 0, sizeof *prm);
    prm->numInputQue = 1;
    prm->inQueParams[0] = {prevLinkId, prevLinkQueId};
    prm->displayRes = displayRes;
    prm->word32 = 5;
}

// Loads the defaults first and sets the input over them, so it has to run before MultiCh_setDeiOut
// and other changes to the record.
void MultiCh_initDei(DeiLink_CreateParams* prm, uint32_t prevLinkId, uint32_t prevLinkQueId)
{
    DeiLink_CreateParams_Init(prm);
    prm->inQueParams = {prevLinkId, prevLinkQueId};
}

void MultiCh_setDeiOut(DeiLink_CreateParams* prm, uint32_t que, uint32_t nextLinkId, uint32_t enable)
{
    // A queue number past the record is ignored, which keeps both array writes in bounds.
    if (que >= DEI_LINK_MAX_OUT_QUE)
        return;
    prm->outQueParams[que].nextLink = nextLinkId;
    prm->enableOut[que] = enable;
}

// k picks the entry in the record and vipInstId the port it describes, so the two may differ. The
// number of ports in use is left for the caller to set in numVipInst, and a k past the array
// changes nothing.
void MultiCh_setCapturePort(CaptureLink_CreateParams* prm, uint32_t k, uint32_t vipInstId, uint32_t videoDecoderId,
                            uint32_t standard, uint32_t outFormat, uint32_t scEnable, uint32_t scWidth,
                            uint32_t scHeight, uint32_t outQueId)
{
    if (k >= CAPTURE_LINK_MAX_VIP_INST)
        return;
    CaptureLink_VipInstParams& port = prm->vipInst[k];
    port.vipInstId = vipInstId;
    port.videoDecoderId = videoDecoderId;
    port.inDataFormat = 6;
    port.standard = standard;
    port.numOutput = 1;
    port.outParams[0] = {outFormat, scEnable, scWidth, scHeight, outQueId};
    port.word16 = 1;
}

bool MultiCh_getEncChannelCount(bool secondary, uint32_t* count)
{
    const Venc_Params& p = gVencModuleContext.vencConfig;
    // Summed in 64 bits, because two 32-bit counts could wrap to a small number and pass the limit
    // check.
    uint64_t n = p.mainStreamChannels;
    if (secondary)
        n += p.secondStreamChannels;
    *count = n > ENC_LINK_MAX_CH ? ENC_LINK_MAX_CH : static_cast<uint32_t>(n);
    // The count is written in either case; false tells the caller that it was cut to
    // ENC_LINK_MAX_CH.
    return n <= ENC_LINK_MAX_CH;
}

bool MultiCh_fillEncChannel(EncLink_ChCreateParams* entry, uint32_t channel, uint32_t codec)
{
    // The channel indexes both encChParams and profile below, so it is checked before either is
    // read.
    if (channel >= VENC_CHN_MAX) {
        std::memset(entry, 0, sizeof *entry);
        return false;
    }
    const Venc_Params& p = gVencModuleContext.vencConfig;
    Venc_fillChnCreatePrm(&p.encChParams[channel], codec, p.profile[channel], entry);
    return true;
}

void MultiCh_fillMjpegEncChannel(EncLink_ChCreateParams* entry, uint32_t inputFrameRate)
{
    std::memset(entry, 0, sizeof *entry);
    entry->format = ENC_LINK_FORMAT_MJPEG;
    entry->dataLayout = 1;
    entry->targetBitRate = 100000;
    entry->inputFrameRate = inputFrameRate;
    // Here the "invalid" constant is no link id but the marker that leaves the initial QP to the
    // encoder.
    entry->qpInit = SYSTEM_LINK_ID_INVALID;
}

void MultiCh_setScdChannel(AlgLink_CreateParams* prm, uint32_t k, uint32_t sensitivity, uint32_t blocks,
                           uint8_t blockSensitivity)
{
    if (k >= ALG_LINK_SCD_CREATE_MAX_CH)
        return;
    // Cut before it is stored, so blkNumBlksInFrame and the entries filled below agree. Entries
    // past the count are left as they were.
    blocks = std::min<uint32_t>(blocks, ALG_LINK_SCD_MAX_BLOCKS_IN_FRAME);
    AlgLink_ScdChParams& c = prm->scdChParams[k];
    c.chId = k;
    c.mode = 3;
    c.frmIgnoreLmtForTamperDetect = 0;
    c.frmEdgeThreshold = 0;
    c.frmSensitivity = sensitivity;
    c.blkSensitivityPct = 100;
    c.blkNumBlksInFrame = blocks;
    for (uint32_t b = 0; b < blocks; ++b)
        c.blkConfig[b] = AlgLink_ScdblkConfig{blockSensitivity, 0};
}

namespace {
constexpr uint32_t kVidDecTvp5158 = 1024u;
constexpr uint32_t kVidDecTw2968 = 1028u;
}  // namespace

// Tries the TW2968 first and the TVP5158 only if that did not match. A failed read counts as no
// match and not as an error, since just one of the chips is expected to answer.
uint32_t MultiCh_probeVideoDecoderChip(const char* unit, const char* function, const MultiChProbeLines& lines)
{
    OSA_I2cHndl i2c{};
    int status = OSA_i2cOpen(&i2c, OSA_I2C_BUS_BOARD);
    if (status != 0)
        OSA_assertReportUnit(unit, function, lines.open, "status==0");
    // ~0u means "not found yet"; it gates the second probe and is what the caller gets if neither
    // chip matches.
    uint32_t deviceId = ~0u;
    uint8_t regs[2] = {0xFE, 0xFF};
    uint8_t value[2] = {0, 0};
    if (OSA_i2cRead8(&i2c, static_cast<uint16_t>(Device_getVidDecI2cAddr(kVidDecTw2968, 0)), regs, value, 2) >= 0) {
        // The id is spread over two registers: the top five bits of 0xFF are its low part, the top
        // two bits of 0xFE come above them. With 0xFE = 0x00 and 0xFF = 0xF0 this gives 0xF0 >> 3
        // = 30, the TW2968.
        const uint32_t id = (value[1] >> 3) | ((value[0] >> 6) << 5);
        std::printf("\nTWL_CHIP_ID_READ:0x%x\n", id);
        if (id == 30)
            deviceId = kVidDecTw2968;
    }
    if (deviceId == ~0u) {
        regs[0] = 0x08;
        regs[1] = 0x09;
        if (OSA_i2cRead8(&i2c, static_cast<uint16_t>(Device_getVidDecI2cAddr(kVidDecTvp5158, 0)), regs, value, 2) >=
            0) {
            // High byte first: 0x51 from register 0x08 and 0x58 from 0x09 make 0x5158.
            const uint32_t id = (uint32_t(value[0]) << 8) | value[1];
            std::printf("\nTVP_CHIP_ID_READ:0x%x\n", id);
            if (id == 0x5158)
                deviceId = kVidDecTvp5158;
        }
    }
    std::fflush(stdout);
    if (deviceId == ~0u)
        OSA_assertReportUnit(unit, function, lines.found, "deviceId != ~0u");
    // The bus is closed whether or not a chip was found, provided the assertion above returns.
    status = OSA_i2cClose(&i2c);
    if (status != 0)
        OSA_assertReportUnit(unit, function, lines.close, "status==0");
    return deviceId;
}

void MultiCh_resetVideoDevices()
{
    System_linkControl(SYSTEM_LINK_ID_M3VPSS, SYSTEM_M3VPSS_CMD_RESET_VIDEO_DEVICES, nullptr, 0, 1);
}

void MultiCh_switchSdToPal(bool hdmiBack)
{
    // Leaves before anything is touched, so the graphics planes do not flicker when no switch is
    // needed.
    if (!Vcap_isPalMode() || Vdis_getResolution(VDIS_DEV_SD) == static_cast<int32_t>(VSYS_STD_PAL))
        return;
    for (int plane = 0; plane < 2; ++plane)
        Vdis_sysfsWrite(3, VDIS_SYSFS_ROOT "graphics%d/enabled", plane, "0");
    Vdis_setResolution(VDIS_DEV_SD, VSYS_STD_PAL);
    if (hdmiBack) {
        // The HDMI resolution is set again from the stored configuration, not from what the device
        // currently reports.
        Vdis_Params& cfg = gVdisModuleContext.vdisConfig;
        Vdis_switchGrpxOutput(VDIS_DEV_HDMI, VDIS_DEV_HDCOMP, &cfg);
        Vdis_setResolution(VDIS_DEV_HDMI, cfg.deviceParams[VDIS_DEV_HDMI].resolution);
    }
    // Both planes are enabled at the end, whatever their state was on entry.
    for (int plane = 0; plane < 2; ++plane)
        Vdis_sysfsWrite(3, VDIS_SYSFS_ROOT "graphics%d/enabled", plane, "1");
}

int32_t MultiCh_createListedLink(uint32_t* links, uint32_t capacity, uint32_t* count, uint32_t linkId, void* prm,
                                 uint32_t size, const char* unit, const char* func, int line)
{
    // Checked before the creation, since a link made with no room in the list could not be found
    // again by the deleter.
    if (*count >= capacity) {
        OSA_assertReportUnit(unit, func, line, "pContext->createdLinkCount < OSA_ARRAYSIZE(pContext->createdLinks)");
        return -1;
    }
    const int32_t status = System_linkCreate(linkId, prm, size);
    // Recorded whatever the status, so a link whose creation failed is also handed to
    // System_linkDelete later.
    links[(*count)++] = linkId;
    return status;
}

void MultiCh_deleteListedLinks(uint32_t* links, uint32_t* count)
{
    for (uint32_t i = 0; i < *count; ++i)
        System_linkDelete(links[i]);
    *count = 0;
}
