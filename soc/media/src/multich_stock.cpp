// Record defaults, the codec-engine map and the SD output's PAL switch of
// the car DVR, hybrid encode and hybrid DVR chains.
#include "multich_stock_priv.h"

#include "link_api/system_linkApi.h"
#include "mfw_vcap.h"
#include "mfw_vdis.h"


// Fills caller-owned link records with stock values, collects channel lists per codec engine and
// moves the SD display output to PAL. The record and map helpers only write memory. An IPC record
// takes its defaults first, then its connection and flags, because the defaults wipe the whole
// record. Map calls append to counts already in the map, so it must start zeroed, and nothing
// reaches the VIDEO-M3 until the map is sent.
void MultiChStock_algScdChannel(AlgLink_CreateParams& rec, uint32_t k, uint32_t mode, uint32_t blocks, uint8_t sens)
{
    if (k >= ALG_LINK_SCD_CREATE_MAX_CH)
        return;
    // Clamping here keeps the loop below inside blkConfig and makes blkNumBlksInFrame match the
    // entries written; later entries keep their old contents.
    if (blocks > ALG_LINK_SCD_MAX_BLOCKS_IN_FRAME)
        blocks = ALG_LINK_SCD_MAX_BLOCKS_IN_FRAME;
    AlgLink_ScdChParams& c = rec.scdChParams[k];
    c.chId = k;
    c.mode = 3;
    c.frmIgnoreLmtForTamperDetect = 0;
    c.frmEdgeThreshold = 0;
    // The mode argument lands here, while the mode field itself is fixed at 3.
    c.frmSensitivity = mode;
    c.blkSensitivityPct = 100;
    c.blkNumBlksInFrame = blocks;
    for (uint32_t b = 0; b < blocks; b++)
        c.blkConfig[b] = AlgLink_ScdblkConfig{sens, 0};
}

void MultiChStock_ipcDefaults(System_IpcLinkCreateParams& prm)
{
    std::memset(&prm, 0, sizeof prm);
    prm.prevLinkId = MULTICH_STOCK_INVALID;
    prm.prevLinkQueId = 0;
    for (uint32_t q = 0; q < SYSTEM_MAX_OUT_QUE; q++)
        prm.nextLinkId[q] = MULTICH_STOCK_INVALID;
    prm.numOutQue = 1;
    prm.word9 = MULTICH_STOCK_INVALID;
    prm.word10 = 1;
    prm.notifyNextLink = 1;
    prm.notifyPrevLink = 1;
    prm.noNotifyMode = 0;
    prm.word14 = 30;
    prm.word15 = 30;
    prm.word22 = 1;
}

void MultiChStock_ipcFlags(System_IpcLinkCreateParams& prm, uint32_t notifyNext, uint32_t notifyPrev, uint16_t noNotify)
{
    prm.notifyNextLink = notifyNext;
    prm.notifyPrevLink = notifyPrev;
    prm.noNotifyMode = noNotify;
}

namespace {

// Appends to a list of 48 and returns the new count.
uint32_t mapList(uint32_t count, uint32_t* list, uint32_t first, uint32_t step, uint32_t n)
{
    // A full list drops the rest silently: with count 46, first 0, step 2 and n 4, slots 46 and 47
    // get 0 and 2, and 48 is returned.
    for (uint32_t i = 0; i < n && count < 48; i++)
        list[count++] = first + i * step;
    return count;
}

}  // namespace

void MultiChStock_mapEncode(MultiChStock_CodecMap& map, uint32_t engine, uint32_t first, uint32_t step, uint32_t count)
{
    // An engine index of 3 or more is ignored without a report. Channels already listed are not
    // checked for, so repeating a call adds them twice.
    if (engine < 3)
        map.engine[engine].encCount = mapList(map.engine[engine].encCount, map.engine[engine].enc, first, step, count);
}

void MultiChStock_mapDecode(MultiChStock_CodecMap& map, uint32_t engine, uint32_t first, uint32_t step, uint32_t count)
{
    if (engine < 3)
        map.engine[engine].decCount = mapList(map.engine[engine].decCount, map.engine[engine].dec, first, step, count);
}

void MultiChStock_sendCodecMap(MultiChStock_CodecMap& map)
{
    map.valid = 1;
    System_linkControl(SYSTEM_LINK_ID_M3VIDEO, SYSTEM_M3VIDEO_CMD_SET_CODEC_ENGINE_MAP, &map, sizeof map, 1);
}

void MultiChStock_switchSdToPal(bool hdmiBack)
{
    if (!Vcap_isPalMode() || Vdis_getResolution(VDIS_DEV_SD) == static_cast<int32_t>(VSYS_STD_PAL))
        return;
    // Both planes stay off until the last loop, so a return added in between would leave graphics
    // disabled.
    for (int plane = 0; plane < 2; plane++)
        Vdis_sysfsWrite(3, VDIS_SYSFS_ROOT "graphics%d/enabled", plane, "0");
    Vdis_setResolution(VDIS_DEV_SD, VSYS_STD_PAL);
    if (hdmiBack) {
        // A reference, not a copy: the switch gets the module's live configuration, and the HDMI
        // resolution is read from it afterwards.
        Vdis_Params& cfg = gVdisModuleContext.vdisConfig;
        Vdis_switchGrpxOutput(VDIS_DEV_HDMI, VDIS_DEV_HDCOMP, &cfg);
        Vdis_setResolution(VDIS_DEV_HDMI, cfg.deviceParams[VDIS_DEV_HDMI].resolution);
    }
    for (int plane = 0; plane < 2; plane++)
        Vdis_sysfsWrite(3, VDIS_SYSFS_ROOT "graphics%d/enabled", plane, "1");
}

void MultiChStock_ipcConnect(System_IpcLinkCreateParams& prm, uint32_t prev, uint32_t prevQue, uint32_t next)
{
    prm.prevLinkId = prev;
    prm.prevLinkQueId = prevQue;
    // Only output 0 is written; the other outputs keep the invalid id from the defaults.
    prm.nextLinkId[0] = next;
    prm.numOutQue = 1;
}

void MultiChStock_mergeIn(MergeLink_CreateParams& prm, uint32_t i, uint32_t prev, uint32_t prevQue)
{
    if (i >= MERGE_LINK_MAX_IN_QUE)
        return;
    prm.inQueParams[i].prevLinkId = prev;
    prm.inQueParams[i].prevLinkQueId = prevQue;
}

void MultiChStock_mjpegEntry(EncLink_ChCreateParams& entry, uint32_t inputFrameRate)
{
    // Clears anything set earlier, so per-channel changes must come after this call.
    std::memset(&entry, 0, sizeof entry);
    entry.format = ENC_LINK_FORMAT_MJPEG;
    entry.dataLayout = 1;
    entry.targetBitRate = 100000;
    entry.inputFrameRate = inputFrameRate;
    entry.qpInit = MULTICH_STOCK_INVALID;
}
