// Record defaults, the codec-engine map and the SD output's PAL switch of
// the car DVR, hybrid encode and hybrid DVR chains.
#include "multich_stock_priv.h"

#include "link_api/system_linkApi.h"
#include "mfw_vcap.h"
#include "mfw_vdis.h"

#include <initializer_list>
#include <memory>

void MultiCh_deiDefaults(MultiCh_DeiRec& rec)
{
    rec.clear();
    for (uint32_t q = 0; q < 5; q++) {
        rec.w(MULTICH_DEI_NEXT(q), MULTICH_INVALID);
        for (uint32_t c = 0; c < 8; c++)
            for (uint32_t i = 0; i < 5; i++)
                rec.w(MULTICH_DEI_SCALE(q, c) + 4 * i, 1);
        rec.w(MULTICH_DEI_QUEWORD(q), 7);
    }
    rec.w(888, 60);
    for (size_t off : {892u, 896u, 908u, 912u, 916u, 928u, 932u})
        rec.w(off, 30);
}

void MultiCh_nsfDefaults(MultiCh_NsfRec& rec)
{
    rec.clear();
    rec.w(20, 1);
    rec.w(32, 30);
    rec.w(36, 30);
}

void MultiCh_scalerDefaults(MultiCh_ScalerRec& rec)
{
    static const uint32_t kWords[15] = {MULTICH_INVALID, 0, MULTICH_INVALID, 0, 0, 1, 1, 1, 1, 1, 0, 0, 30, 30, 1};
    for (uint32_t i = 0; i < 15; i++)
        rec.w(4 * i, kWords[i]);
}

uint32_t MultiCh_scdBlockCount(uint32_t width, uint32_t height)
{
    const uint32_t rows = height % 10 == 0 ? height / 10 : height / 12;
    return (width / 32) * rows;
}

void MultiCh_algScdChannel(MultiCh_AlgRec& rec, uint32_t k, uint32_t mode, uint32_t blocks, uint8_t sens)
{
    if (k >= MULTICH_ALG_SCD_MAX_CH)
        return;
    if (blocks > MULTICH_ALG_SCD_MAX_BLOCKS)
        blocks = MULTICH_ALG_SCD_MAX_BLOCKS;
    const size_t at = MULTICH_ALG_SCD_CH(k);
    const uint32_t head[7] = {k, 3, 0, 0, mode, 100, blocks};
    for (uint32_t i = 0; i < 7; i++)
        rec.w(at + 4 * i, head[i]);
    for (uint32_t b = 0; b < blocks; b++)
        rec.h(at + 28 + 2 * b, sens);
}

void MultiCh_algDefaults(MultiCh_AlgRec& rec)
{
    rec.clear();
    rec.w(16, MULTICH_INVALID);
    rec.w(20, MULTICH_INVALID);
    for (uint32_t k = 0; k < MULTICH_ALG_OSD_MAX_CH; k++) {
        const uint32_t osd[5] = {320, 64, 7, k, 0};
        for (uint32_t i = 0; i < 5; i++)
            rec.w(MULTICH_ALG_OSD_CH(k) + 4 * i, osd[i]);
    }
    const uint32_t height = Vcap_isPalMode() ? 288 : 240;
    const uint32_t scd[11] = {352, height, 704, 3, 1, 2, 10, 16, 8, 30, 5};
    for (uint32_t i = 0; i < 11; i++)
        rec.w(MULTICH_ALG_SCD + 4 * i, scd[i]);
    for (uint32_t k = 0; k < MULTICH_ALG_SCD_MAX_CH; k++)
        MultiCh_algScdChannel(rec, k, 4, 264, 4);
    rec.w(52740, 3);
    rec.h(52744, 1);
    rec.h(52746, 1);
    rec.w(52748, 0);
}

void MultiCh_ipcDefaults(System_IpcLinkCreateParams& prm)
{
    std::memset(&prm, 0, sizeof prm);
    prm.prevLinkId = MULTICH_INVALID;
    prm.prevLinkQueId = 0;
    for (uint32_t q = 0; q < SYSTEM_MAX_OUT_QUE; q++)
        prm.nextLinkId[q] = MULTICH_INVALID;
    prm.numOutQue = 1;
    prm.word9 = MULTICH_INVALID;
    prm.word10 = 1;
    prm.notifyNextLink = 1;
    prm.notifyPrevLink = 1;
    prm.noNotifyMode = 0;
    prm.word14 = 30;
    prm.word15 = 30;
    prm.word22 = 1;
}

void MultiCh_ipcFlags(System_IpcLinkCreateParams& prm, uint32_t notifyNext, uint32_t notifyPrev, uint16_t noNotify)
{
    prm.notifyNextLink = notifyNext;
    prm.notifyPrevLink = notifyPrev;
    prm.noNotifyMode = noNotify;
}

namespace {

// Appends to a list of 48 and returns the new count.
uint32_t mapList(uint32_t count, uint32_t* list, uint32_t first, uint32_t step, uint32_t n)
{
    for (uint32_t i = 0; i < n && count < 48; i++)
        list[count++] = first + i * step;
    return count;
}

}  // namespace

void MultiCh_mapEncode(MultiCh_CodecEngineMap& map, uint32_t engine, uint32_t first, uint32_t step, uint32_t count)
{
    if (engine < 3)
        map.engine[engine].encCount = mapList(map.engine[engine].encCount, map.engine[engine].enc, first, step, count);
}

void MultiCh_mapDecode(MultiCh_CodecEngineMap& map, uint32_t engine, uint32_t first, uint32_t step, uint32_t count)
{
    if (engine < 3)
        map.engine[engine].decCount = mapList(map.engine[engine].decCount, map.engine[engine].dec, first, step, count);
}

void MultiCh_sendCodecEngineMap(MultiCh_CodecEngineMap& map)
{
    map.valid = 1;
    System_linkControl(SYSTEM_LINK_ID_M3VIDEO, SYSTEM_M3VIDEO_CMD_SET_CODEC_ENGINE_MAP, &map, sizeof map, 1);
}

void MultiCh_switchSdToPal(bool hdmiBack)
{
    if (!Vcap_isPalMode() || Vdis_getResolution(VDIS_DEV_SD) == static_cast<int32_t>(VSYS_STD_PAL))
        return;
    for (int plane = 0; plane < 2; plane++)
        Vdis_sysfsWrite(3, VDIS_SYSFS_ROOT "graphics%d/enabled", plane, "0");
    Vdis_setResolution(VDIS_DEV_SD, VSYS_STD_PAL);
    if (hdmiBack) {
        Vdis_Params& cfg = gVdisModuleContext.vdisConfig;
        Vdis_switchGrpxOutput(VDIS_DEV_HDMI, VDIS_DEV_HDCOMP, &cfg);
        Vdis_setResolution(VDIS_DEV_HDMI, cfg.deviceParams[VDIS_DEV_HDMI].resolution);
    }
    for (int plane = 0; plane < 2; plane++)
        Vdis_sysfsWrite(3, VDIS_SYSFS_ROOT "graphics%d/enabled", plane, "1");
}

void MultiCh_ipcConnect(System_IpcLinkCreateParams& prm, uint32_t prev, uint32_t prevQue, uint32_t next)
{
    prm.prevLinkId = prev;
    prm.prevLinkQueId = prevQue;
    prm.nextLinkId[0] = next;
    prm.numOutQue = 1;
}

void MultiCh_mergeIn(MergeLink_CreateParams& prm, uint32_t i, uint32_t prev, uint32_t prevQue)
{
    if (i >= MERGE_LINK_MAX_IN_QUE)
        return;
    prm.inQueParams[i].prevLinkId = prev;
    prm.inQueParams[i].prevLinkQueId = prevQue;
}

void MultiCh_mjpegEntry(EncLink_ChCreateParams& entry, uint32_t inputFrameRate)
{
    std::memset(&entry, 0, sizeof entry);
    entry.format = ENC_LINK_FORMAT_MJPEG;
    entry.dataLayout = 1;
    entry.targetBitRate = 100000;
    entry.inputFrameRate = inputFrameRate;
    entry.qpInit = MULTICH_INVALID;
}

void MultiCh_swmsDefaultLayout(uint32_t device, MultiCh_SwmsRec& rec, uint32_t lowCostScaling)
{
    auto prm = std::make_unique<SwMsLink_CreateParams>();
    std::memset(prm.get(), 0, sizeof *prm);
    prm->maxOutRes = rec.r(1472);
    MultiCh_setSwMsDefaultLayout(device, prm.get(), lowCostScaling);
    std::memcpy(rec.bytes + MULTICH_SWMS_LAYOUT, &prm->layoutPrm, sizeof prm->layoutPrm);
}
