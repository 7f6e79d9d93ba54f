// Capture-display chain: sixteen inputs noise-filtered, de-interlaced and
// shown as mosaics on HDMI and DVO2, the same stream on the SD output.
#include "multich_usecase_priv.h"
#include "multich_usecases_b.h"

#include "link_api/captureLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/dupLink.h"
#include "link_api/mergeLink.h"
#include "link_api/nsfLink.h"
#include "link_api/nullSrcLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system_linkApi.h"

#include "mfw_vcap.h"
#include "mfw_vcap_device.h"
#include "mfw_vdis.h"
#include "multich_common.h"

#include <cstdio>
#include <memory>

namespace {

// Builds and tears down a chain for live display without encoding. Capture feeds the noise filter,
// which splits the stream over two de-interlacers; a merge joins their outputs with a null source,
// and a duplicator feeds two mosaics, each with its own display, and the SD display directly. The
// builder fills the parameter records first and then creates the links from source to sink,
// stopping at the first negative status. Both functions use the global capture and display
// contexts to publish the ids of the chain.
constexpr uint32_t kInvalid = SYSTEM_LINK_ID_INVALID;
constexpr uint32_t kNullLink = SYSTEM_LINK_ID_NULL_0;

constexpr uint32_t kCapture = SYSTEM_LINK_ID_CAPTURE;
constexpr uint32_t kNsf = SYSTEM_LINK_ID_NSF_0;
constexpr uint32_t kDei[2] = {SYSTEM_LINK_ID_DEI_0, SYSTEM_LINK_ID_DEI_2};
constexpr uint32_t kNullSrc = SYSTEM_LINK_ID_NULL_SRC_0;
constexpr uint32_t kMerge = SYSTEM_LINK_ID_MERGE_VPSS_0;
constexpr uint32_t kDup = SYSTEM_LINK_ID_DUP_0;
constexpr uint32_t kSwMs[2] = {SYSTEM_LINK_ID_SW_MS_0, SYSTEM_LINK_ID_SW_MS_1};
constexpr uint32_t kDisplay[3] = {SYSTEM_LINK_ID_DISPLAY_0, SYSTEM_LINK_ID_DISPLAY_1, SYSTEM_LINK_ID_DISPLAY_2};

void trace(const char* text)
{
    // Flushed at once, so the last step begun is visible even if the next call blocks.
    std::printf("%s", text);
    std::fflush(stdout);
}

// Only publishes ids in the global contexts and creates nothing, which lets the deleter call it
// too.
void storeLinkIds()
{
    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kCapture;
    vcap.slotId[VCAP_SLOT_VPSS_0] = kNsf;
    vcap.slotId[VCAP_SLOT_DEI_0] = kDei[0];
    vcap.slotId[VCAP_SLOT_DEI_0 + 1] = kDei[1];
    vcap.slotId[VCAP_SLOT_LINK_12] = kNullSrc;
    VdisModuleContext& vdis = gVdisModuleContext;
    vdis.swMsId[0] = kSwMs[0];
    vdis.swMsId[1] = kSwMs[1];
    for (uint32_t i = 0; i < 3; i++)
        vdis.displayId[i] = kDisplay[i];
}

}  // namespace

int32_t MultiCh_createVcapVdis()
{
    trace("\n\nBegin MultiCh_createVcapVdis()\n");
    SwMsLink_CreateParams swMs[2];
    for (SwMsLink_CreateParams& r : swMs)
        SwMsLink_CreateParams_Init(&r);

    MultiCh_detectBoard();
    trace("  Begin SYSTEM_M3VPSS_CMD_RESET_VIDEO_DEVICES");
    // The video devices are reset before the decoders are configured and before the first link is
    // created.
    MultiCh_resetVideoDevices();
    trace("  Done SYSTEM_M3VPSS_CMD_RESET_VIDEO_DEVICES");

    storeLinkIds();
    for (SwMsLink_CreateParams& r : swMs) {
        r.word0 = 1;
        r.word4 = 5;
    }

    CaptureLink_CreateParams capture{};
    // Four ports with four multiplexed channels each give the 16 inputs. All of them write to
    // output queue 0, so the noise filter sees one stream.
    capture.numVipInst = 4;
    capture.outQueParams[0].nextLink = kNsf;
    capture.tailWord[3] = 1;
    for (uint32_t k = 0; k < 4; k++)
        MultiCh_setCapturePort(&capture, k, k, 0x400, CAPTURE_STD_MUX_4CH_D1, 1, 0, 0, 0, 0);

    trace("\n\n Begin Vcap_configVideoDecoder()");
    const Vcap_DeviceCreatePrm chips[2] = {{0, 1027, 8, {0, 6, 515, 2, 0, 0xffffffffu, 0}},
                                           {2, 1027, 8, {0, 6, 515, 2, 0, 0xffffffffu, 0}}};
    Vcap_configVideoDecoder(chips, 2);
    trace("\n\n Done Vcap_configVideoDecoder()");

    NsfLink_CreateParams nsf;
    NsfLink_CreateParams_Init(&nsf);
    nsf.inQueParams = {kCapture, 0};
    // Queue 0 goes to the first de-interlacer and queue 1 to the second; the DEI records below
    // name the same queue numbers as their inputs.
    nsf.numOutQue = 2;
    nsf.outQueParams[0].nextLink = kDei[0];
    nsf.outQueParams[1].nextLink = kDei[1];
    nsf.word20 = 0;

    // Held by a unique_ptr, so the record is freed on the early returns inside MULTICH_CREATE_LINK
    // as well.
    auto nullSrc = std::make_unique<NullSrcLink_CreateParams>();
    *nullSrc = NullSrcLink_CreateParams{};
    nullSrc->outQueParams.nextLink = kMerge;
    // Sixteen channels with the same 720 x 576 format and a line stride of 768.
    nullSrc->numCh = 16;
    for (uint32_t c = 0; c < 16; c++) {
        System_LinkChInfo& ch = nullSrc->chInfo[c];
        ch.pixelFormat = 7;
        ch.memType = 0;
        ch.word4 = 48;
        ch.word5 = 32;
        ch.width = 720;
        ch.height = 576;
        ch.lineStride[0] = 768;
        ch.lineStride[1] = 768;
        ch.lineStride[2] = 0;
        ch.word11 = 1;
    }
    nullSrc->word3080 = 33;

    DeiLink_CreateParams dei[2];
    for (uint32_t i = 0; i < 2; i++) {
        DeiLink_CreateParams& r = dei[i];
        MultiCh_initDei(&r, kNsf, i);
        // Output 0 is switched off and pointed at the null link; output 1 carries the video, which
        // is why the merge reads queue 1 of each de-interlacer.
        MultiCh_setDeiOut(&r, 0, kNullLink, 0);
        MultiCh_setDeiOut(&r, 1, kMerge, 1);
        for (DeiLink_OutScaleFactor& f : r.outScaleFactor[0]) {
            f.scaleMode = DEI_SCALE_MODE_RATIO;
            f.ratio = DeiLink_ScaleRatio{1, 2, 1, 2};
        }
        r.queWord[1] = 0;
    }

    MergeLink_CreateParams merge;
    // The null source stands last, so its 16 channels are numbered after those of the two
    // de-interlacers.
    MultiCh_initMerge(&merge, {{kDei[0], 1}, {kDei[1], 1}, {kNullSrc, 0}}, kDup);
    DupLink_CreateParams dup;
    // Queues 0 and 1 feed the mosaics and queue 2 the SD display; the inputs {kDup, i} and {kDup,
    // 2} below rely on this order.
    MultiCh_initDup(&dup, kMerge, 0, {kSwMs[0], kSwMs[1], kDisplay[2]});

    // The VDIS device whose resolution each mosaic takes: device 0 for the first, device 2 for the
    // second.
    const uint32_t swMsDevice[2] = {0, 2};
    DisplayLink_CreateParams display[3];
    for (uint32_t i = 0; i < 2; i++) {
        SwMsLink_CreateParams& r = swMs[i];
        r.inQueParams = {kDup, i};
        r.outQueParams.nextLink = kDisplay[i];
        r.maxOutRes = VSYS_STD_1080P_60;
        // The resolution is read once, while the record is built, and passed on to the display
        // record below, so mosaic and display agree.
        r.outRes = static_cast<uint32_t>(Vdis_getResolution(swMsDevice[i]));
        r.word1476 = 1;
        r.word1480 = gVdisModuleContext.vdisConfig.word20;
        r.word1484 = 0;
        // Both mosaics take VDIS device 0's default layout.
        MultiCh_setSwMsDefaultLayout(0, &r, 0);
        MultiCh_initDisplay(&display[i], kSwMs[i], 0, r.outRes);
    }
    MultiCh_initDisplay(&display[2], kDup, 2, static_cast<uint32_t>(Vdis_getResolution(VDIS_DEV_SD)));

    trace("  varnok begin CAPTURE link create\n ");
    // Read after the decoders have been configured, and before the creation that uses the record.
    capture.isPalMode = static_cast<uint16_t>(Vcap_isPalMode());
    // Each creation can leave the function here with the links before it still in place; the
    // caller takes those back.
    MULTICH_CREATE_LINK(kCapture, &capture, sizeof capture);
    trace("  varnok begin NSF link create\n ");
    MULTICH_CREATE_LINK(kNsf, &nsf, sizeof nsf);
    for (uint32_t i = 0; i < 2; i++) {
        std::printf("  varnok begin DEI[%d] link create\n ", static_cast<int>(i));
        std::fflush(stdout);
        MULTICH_CREATE_LINK(kDei[i], &dei[i], sizeof dei[i]);
    }
    trace("  varnok begin NULLSRC link create\n ");
    MULTICH_CREATE_LINK(kNullSrc, nullSrc.get(), sizeof *nullSrc);
    trace("  varnok begin MERGE link create\n ");
    MULTICH_CREATE_LINK(kMerge, &merge, sizeof merge);
    trace("  varnok begin DUP link create\n ");
    MULTICH_CREATE_LINK(kDup, &dup, sizeof dup);
    for (uint32_t i = 0; i < 2; i++) {
        std::printf("  varnok begin SWMS[%d] link create\n ", static_cast<int>(i));
        std::fflush(stdout);
        MULTICH_CREATE_LINK(kSwMs[i], &swMs[i], sizeof swMs[i]);
    }
    for (uint32_t i = 0; i < 2; i++) {
        std::printf("  varnok begin VDIS[%d] link create\n ", static_cast<int>(i));
        std::fflush(stdout);
        MULTICH_CREATE_LINK(kDisplay[i], &display[i], sizeof display[i]);
    }
    trace("  varnok begin SDTV link create\n ");
    MULTICH_CREATE_LINK(kDisplay[2], &display[2], sizeof display[2]);

    // Reached only when no creation returned a negative status, so a partly built chain does not
    // turn the statistics on.
    MultiCh_enableCoreStatistics();
    trace("\n\nDone MultiCh_createVcapVdis()\n");
    return OSA_SOK;
}

void MultiCh_deleteVcapVdis()
{
    // The ids are published again first and marked invalid only at the end, so the contexts name
    // the links while they are being deleted.
    storeLinkIds();
    // Same order as the creation: the capture goes first, so no new frames enter while the links
    // behind it are removed.
    for (uint32_t id : {kCapture, kNsf, kDei[0], kDei[1], kNullSrc, kMerge, kDup, kSwMs[0], kSwMs[1], kDisplay[0],
                        kDisplay[1], kDisplay[2]})
        System_linkDelete(id);
    // Disables, prints with flag 0 and resets the statistics on each core, which ends what the
    // builder enabled.
    MultiCh_setCoreStatistics(0, 1, 0);

    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kInvalid;
    // Covers the same four slots that storeLinkIds fills; a slot added there has to be added here,
    // or a stale id stays behind.
    for (uint32_t slot : {VCAP_SLOT_VPSS_0, VCAP_SLOT_DEI_0, VCAP_SLOT_DEI_0 + 1, VCAP_SLOT_LINK_12})
        vcap.slotId[slot] = kInvalid;
    VdisModuleContext& vdis = gVdisModuleContext;
    vdis.swMsId[0] = vdis.swMsId[1] = kInvalid;
    for (uint32_t i = 0; i < 3; i++)
        vdis.displayId[i] = kInvalid;
}
