// Capture-display chain: sixteen inputs noise-filtered, de-interlaced and
// shown as mosaics on HDMI and DVO2, the same stream on the SD output.
#include "multich_chain_util.h"
#include "multich_usecases_b.h"

#include "mfw_vcap.h"
#include "mfw_vcap_device.h"
#include "mfw_vdis.h"
#include "multich_common.h"

#include <cstdio>

using namespace multich;

namespace {

constexpr uint32_t kCapture = 0x20000021u;
constexpr uint32_t kNsf = 0x20000022u;
constexpr uint32_t kDei[2] = {0x20000026u, 0x20000028u};
constexpr uint32_t kNullSrc = 0x20000007u;
constexpr uint32_t kMerge = 0x2000000eu;
constexpr uint32_t kDup = 0x2000000au;
constexpr uint32_t kSwMs[2] = {0x20000030u, 0x20000031u};
constexpr uint32_t kDisplay[3] = {0x2000002au, 0x2000002bu, 0x2000002cu};

void trace(const char* text)
{
    std::printf("%s", text);
    std::fflush(stdout);
}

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

void MultiCh_createVcapVdis()
{
    trace("\n\nBegin MultiCh_createVcapVdis()\n");
    Record swMs[2] = {swMsRecord(), swMsRecord()};

    MultiCh_detectBoard();
    trace("  Begin SYSTEM_M3VPSS_CMD_RESET_VIDEO_DEVICES");
    resetVideoDevices();
    trace("  Done SYSTEM_M3VPSS_CMD_RESET_VIDEO_DEVICES");

    storeLinkIds();
    for (Record& r : swMs)
        r.words(0, {1, 5});

    Record capture = captureRecord(4, {kNsf}, {0, 0, 0, 1, 0, 0, 0, 0});
    for (uint32_t k = 0; k < 4; k++)
        capturePort(capture, k, {k, 0x400, 6, 0x203, 1, 0, 0, 0, 0});

    trace("\n\n Begin Vcap_configVideoDecoder()");
    const Vcap_DeviceCreatePrm chips[2] = {{0, 1027, 8, {0, 6, 515, 2, 0, 0xffffffffu, 0}},
                                           {2, 1027, 8, {0, 6, 515, 2, 0, 0xffffffffu, 0}}};
    Vcap_configVideoDecoder(chips, 2);
    trace("\n\n Done Vcap_configVideoDecoder()");

    Record nsf(kNsfSize);
    nsf.words(0, {kCapture, 0, 2, kDei[0], kDei[1], 0, 0, 0, 30, 30});

    Record nullSrc(kNullSrcSize);
    nullSrc.words(0, {kMerge, 16});
    for (uint32_t c = 0; c < 16; c++)
        nullSrc.words(8 + 48 * c + 8, {7, 0, 48, 32, 720, 576, 768, 768, 0, 1});
    nullSrc.w32(0xc08, 33);

    Record dei[2] = {deiRecord(kNsf, 0), deiRecord(kNsf, 1)};
    for (Record& r : dei) {
        deiOut(r, 0, kNullLink, 0);
        deiOut(r, 1, kMerge, 1);
        deiScaleAll(r, 0, {1, 1, 2, 1, 2});
        r.w32(0x34, 0);
    }

    Record merge = mergeRecord({{kDei[0], 1}, {kDei[1], 1}, {kNullSrc, 0}}, kDup);
    Record dup = dupRecord(kMerge, 0, {kSwMs[0], kSwMs[1], kDisplay[2]});

    const uint32_t swMsDevice[2] = {0, 2};
    Record display[3] = {Record(kDisplaySize), Record(kDisplaySize), Record(kDisplaySize)};
    for (uint32_t i = 0; i < 2; i++) {
        Record& r = swMs[i];
        r.words(kSwMsPrev, {kDup, i, kDisplay[i]});
        r.w32(kSwMsResId, VSYS_STD_1080P_60);
        r.w32(kSwMsOutRes, static_cast<uint32_t>(Vdis_getResolution(swMsDevice[i])));
        r.w32(0x5c4, 1);
        r.w32(0x5c8, displayModuleWord());
        r.w32(0x5cc, 0);
        // Both mosaics take VDIS device 0's default layout.
        swMsDefaultLayout(0, r, 0);
        display[i] = displayRecord(kSwMs[i], 0, r.r32(kSwMsOutRes));
    }
    display[2] = displayRecord(kDup, 2, static_cast<uint32_t>(Vdis_getResolution(VDIS_DEV_SD)));

    trace("  varnok begin CAPTURE link create\n ");
    capture.w16(0, static_cast<uint16_t>(Vcap_isPalMode()));
    create(kCapture, capture);
    trace("  varnok begin NSF link create\n ");
    create(kNsf, nsf);
    for (uint32_t i = 0; i < 2; i++) {
        std::printf("  varnok begin DEI[%d] link create\n ", static_cast<int>(i));
        std::fflush(stdout);
        create(kDei[i], dei[i]);
    }
    trace("  varnok begin NULLSRC link create\n ");
    create(kNullSrc, nullSrc);
    trace("  varnok begin MERGE link create\n ");
    create(kMerge, merge);
    trace("  varnok begin DUP link create\n ");
    create(kDup, dup);
    for (uint32_t i = 0; i < 2; i++) {
        std::printf("  varnok begin SWMS[%d] link create\n ", static_cast<int>(i));
        std::fflush(stdout);
        create(kSwMs[i], swMs[i]);
    }
    for (uint32_t i = 0; i < 2; i++) {
        std::printf("  varnok begin VDIS[%d] link create\n ", static_cast<int>(i));
        std::fflush(stdout);
        create(kDisplay[i], display[i]);
    }
    trace("  varnok begin SDTV link create\n ");
    create(kDisplay[2], display[2]);

    MultiCh_enableCoreStatistics();
    trace("\n\nDone MultiCh_createVcapVdis()\n");
}

void MultiCh_deleteVcapVdis()
{
    storeLinkIds();
    for (uint32_t id : {kCapture, kNsf, kDei[0], kDei[1], kNullSrc, kMerge, kDup, kSwMs[0], kSwMs[1], kDisplay[0],
                        kDisplay[1], kDisplay[2]})
        System_linkDelete(id);
    MultiCh_setCoreStatistics(0, 1, 0);

    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kInvalid;
    for (uint32_t slot : {VCAP_SLOT_VPSS_0, VCAP_SLOT_DEI_0, VCAP_SLOT_DEI_0 + 1, VCAP_SLOT_LINK_12})
        vcap.slotId[slot] = kInvalid;
    VdisModuleContext& vdis = gVdisModuleContext;
    vdis.swMsId[0] = vdis.swMsId[1] = kInvalid;
    for (uint32_t i = 0; i < 3; i++)
        vdis.displayId[i] = kInvalid;
}
