// The system module: system parameters, the framework's bring-up and
// shut-down, the display controllers' configuration and statistics.
#include "mfw_vsys.h"

#include "link_api/algLink.h"
#include "link_api/captureLink.h"
#include "link_api/decLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/encLink.h"
#include "link_api/ipcLink.h"
#include "link_api/mpSclrLink.h"
#include "link_api/nsfLink.h"
#include "link_api/sclrLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "mfw_vcap.h"
#include "mfw_vdec.h"
#include "mfw_vdis.h"
#include "mfw_venc.h"
#include "multich_common.h"
#include "multich_usecase_priv.h"
#include "mfw_avsync.h"
#include "osa.h"
#include "system_priv.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// State shared by the functions below. Only the pause is atomic, so it may change from another
// thread while statistics print; the other fields are plain and no lock guards them here.
struct {
    Vsys_Params vsysConfig;
    // Nonzero makes init, exit and the two display functions skip their calls into the system
    // layer. Vsys_create does not look at it when it builds a chain.
    uint16_t systemBypass = 0;
    // A flag and not a count: after two Vsys_init calls, one Vsys_exit still shuts the system
    // layer down.
    uint16_t initDone = 0;
    // A stock chain that Vsys_create built stands (until Vsys_delete).
    bool chainBuilt = false;
    std::atomic<uint32_t> statisticsPauseMs{1000};
} gVsysModuleContext;

// A module's link id holds SYSTEM_LINK_ID_INVALID while no link fills that role. Use case deleters
// write this value back, which is what stops later commands to deleted links.
bool isSet(uint32_t linkId) { return linkId != SYSTEM_LINK_ID_INVALID; }

// The value is loaded afresh for each pause, so a change made during a print applies from the next
// pause on.
void statsPause() { OSA_waitMsecs(gVsysModuleContext.statisticsPauseMs.load()); }

// A statistics command to a link that exists.
void statsCmd(uint32_t linkId, uint32_t cmd)
{
    if (isSet(linkId))
        System_linkControl(linkId, cmd, nullptr, 0, 1);
}

}  // namespace

// Fills in the defaults that Vsys_init uses when it gets no parameters. A null pointer returns
// OSA_EFAIL.
int32_t Vsys_paramsInit(Vsys_Params* params)
{
    if (!params)
        return OSA_EFAIL;
    // Clearing comes first, so fields not named here read 0. avsyncEnable is one of them, which
    // leaves AV sync off until the application sets it.
    std::memset(params, 0, sizeof *params);
    params->systemUseCase = VSYS_USECASE_DEFAULT;
    return OSA_SOK;
}

// Hands out a copy, so changing it does not alter the module's configuration. With a null pointer
// nothing is written and no error is reported.
void Vsys_getParams(Vsys_Params* params)
{
    if (params)
        *params = gVsysModuleContext.vsysConfig;
}

// Keep the value the same from Vsys_init to Vsys_exit: if bypass is switched on in between, the
// exit skips System_deInit and initDone stays set.
int32_t Vsys_setSystemBypass(uint16_t value)
{
    gVsysModuleContext.systemBypass = value;
    return OSA_SOK;
}

// May be called again: the configuration is replaced and the four module inits run again, while
// System_init waits for a Vsys_exit before it runs a second time.
int32_t Vsys_init(const Vsys_Params* params)
{
    if (params)
        gVsysModuleContext.vsysConfig = *params;
    else
        Vsys_paramsInit(&gVsysModuleContext.vsysConfig);
    // These four run on each call, whatever the bypass and initDone say.
    Vcap_init(nullptr);
    Vdis_init(nullptr);
    Vdec_init(nullptr);
    Venc_init(nullptr);
    if (!gVsysModuleContext.systemBypass && !gVsysModuleContext.initDone) {
        gVsysModuleContext.initDone = 1;
        System_init();
    }
    return OSA_SOK;
}

// System_deInit runs only if an earlier Vsys_init brought the system layer up, so an exit without
// an init, or a second exit, leaves it alone.
int32_t Vsys_exit()
{
    Vdec_exit();
    if (!gVsysModuleContext.systemBypass && gVsysModuleContext.initDone) {
        gVsysModuleContext.initDone = 0;
        System_deInit();
    }
    return OSA_SOK;
}

// Sends the stored Vdis_Params to the VPSS core. While the displays count as configured it returns
// at once, so a changed vdisConfig takes effect only after Vsys_deConfigureDisplay.
int32_t Vsys_configureDisplay()
{
    if (gVsysModuleContext.systemBypass || gVdisModuleContext.displayConfigured)
        return OSA_SOK;
    const int32_t status = System_linkControl(SYSTEM_LINK_ID_M3VPSS, SYSTEM_M3VPSS_CMD_CONFIGURE_DISPLAY,
                                              &gVdisModuleContext.vdisConfig, sizeof(Vdis_Params), 1);
    OSA_assertText(status == 0, "status==0");
    gVdisModuleContext.displayConfigured = 1;
    return status;
}

int32_t Vsys_deConfigureDisplay()
{
    if (gVsysModuleContext.systemBypass || !gVdisModuleContext.displayConfigured)
        return OSA_SOK;
    // Cleared before the command goes out, so a repeated call returns early whatever status this
    // one gets.
    gVdisModuleContext.displayConfigured = 0;
    const int32_t status = System_linkControl(SYSTEM_LINK_ID_M3VPSS, SYSTEM_M3VPSS_CMD_DECONFIGURE_DISPLAY,
                                              &gVdisModuleContext.vdisConfig, sizeof(Vdis_Params), 1);
    OSA_assertText(status == 0, "status==0");
    return status;
}

// The stock chain of systemUseCase; ids without one (the application's 16
// among them) build nothing, and the application builds its own chain.
// A link creation that fails ends the build and its status is returned.
// What the call built is taken back: the use case's deleter runs, reaching
// only the links this call created (it also resets the modules' links and
// whatever else the chain set up), and the displays the call configured are
// de-configured. A build over a chain that stands (built again without a
// delete) takes nothing back: the links it reached are the standing chain's.
int32_t Vsys_create()
{
    // Read before the next line can change the flag. The failure path needs it to tell displays
    // set up by this call from those that were already running.
    const bool displaysWereConfigured = gVdisModuleContext.displayConfigured != 0;
    Vsys_configureDisplay();
    const MultiCh_UseCase* uc = MultiCh_getUseCase(gVsysModuleContext.vsysConfig.systemUseCase);
    if (!uc || !uc->create)
        return OSA_SOK;
    // Each path from here must reach System_linkBuildEnd: success, a failed rebuild over a
    // standing chain, and a failed first build after its undo.
    System_linkBuildBegin();
    const int32_t status = uc->create();
    // A status of zero or above counts as success, and the caller then sees plain OSA_SOK.
    if (status >= 0) {
        System_linkBuildEnd();
        gVsysModuleContext.chainBuilt = true;
        return OSA_SOK;
    }
    std::printf(" VSYS: use case %u: a link create failed (%d)\n", gVsysModuleContext.vsysConfig.systemUseCase,
                static_cast<int>(status));
    std::fflush(stdout);
    // The standing chain is left as it is and chainBuilt stays true, so Vsys_delete is still due.
    if (gVsysModuleContext.chainBuilt) {
        System_linkBuildEnd();
        return status;
    }
    // Has to come before the deleter, because it limits the deleter to the links of this build.
    // The bracket is closed only after the deleter has run.
    System_linkBuildUndo();
    if (uc->remove)
        uc->remove();
    System_linkBuildEnd();
    if (!displaysWereConfigured)
        Vsys_deConfigureDisplay();
    return status;
}

// Finds the deleter through the current systemUseCase. That value must be the one Vsys_create
// used; if Vsys_init changed it in between, another use case's deleter would run.
int32_t Vsys_delete()
{
    const MultiCh_UseCase* uc = MultiCh_getUseCase(gVsysModuleContext.vsysConfig.systemUseCase);
    if (uc && uc->remove)
        uc->remove();
    gVsysModuleContext.chainBuilt = false;
    // The displays go down after the links, the reverse of the order in Vsys_create.
    Vsys_deConfigureDisplay();
    return OSA_SOK;
}

void Vsys_setStatisticsPause(uint32_t ms) { gVsysModuleContext.statisticsPauseMs.store(ms); }

// Sends print commands group by group and blocks during the pauses. For the car DVR chain with its
// other slots invalid, capture, DEI, frames-out, ALG and the closing pause make five waits, about
// 5 s at the default 1000 ms.
int32_t Vsys_printStatistics()
{
    const VcapModuleContext& vcap = gVcapModuleContext;
    const uint32_t* slot = vcap.slotId;

    if (isSet(vcap.captureId)) {
        statsCmd(vcap.captureId, CAPTURE_LINK_CMD_PRINT_ADV_STATISTICS);
        statsPause();
    }
    // The group test exists for the pause alone: statsCmd already skips invalid ids, but without
    // the test an empty group would still cost a wait.
    if (isSet(slot[6]) || isSet(slot[7])) {
        statsCmd(slot[6], SCLR_LINK_CMD_PRINT_STATISTICS);
        statsCmd(slot[7], SCLR_LINK_CMD_PRINT_STATISTICS);
        statsPause();
    }
    if (isSet(slot[2]) || isSet(slot[3]) || isSet(slot[4]) || isSet(slot[5])) {
        for (int i = 2; i <= 5; i++)
            statsCmd(slot[i], NSF_LINK_CMD_PRINT_STATISTICS);
        statsPause();
    }
    if (isSet(slot[8]) || isSet(slot[9]) || isSet(slot[10]) || isSet(slot[11])) {
        for (int i = 8; i <= 11; i++)
            statsCmd(slot[i], DEI_LINK_CMD_PRINT_STATISTICS);
        statsPause();
    }
    // Slot 20, the mosaics and the displays have no pause of their own; the next wait comes from a
    // later group or from the closing pause.
    statsCmd(slot[20], NSF_LINK_CMD_PRINT_STATISTICS);
    for (uint32_t id : gVdisModuleContext.swMsId)
        statsCmd(id, SYSTEM_SW_MS_LINK_CMD_PRINT_STATISTICS);
    for (int i = 0; i < 4; i++)
        statsCmd(gVdisModuleContext.displayId[i], DISPLAY_LINK_CMD_PRINT_STATISTICS);
    if (isSet(slot[14]) || isSet(slot[15])) {
        statsCmd(slot[14], IPC_FRAMES_OUT_LINK_CMD_PRINT_STATISTICS);
        statsCmd(slot[15], IPC_FRAMES_OUT_LINK_CMD_PRINT_STATISTICS);
        statsPause();
    }
    if (isSet(slot[0]) || isSet(slot[1])) {
        statsCmd(slot[0], ALG_LINK_SCD_CMD_PRINT_STATISTICS);
        statsCmd(slot[1], ALG_LINK_SCD_CMD_PRINT_STATISTICS);
        statsPause();
    }
    const uint32_t encId = gVencModuleContext.encId;
    const uint32_t decId = gVdecModuleContext.decId;
    // When both codecs exist, the general statistics come from the encoder alone, while the
    // channel statistics below are asked of both. With neither, statsCmd drops the invalid decoder
    // id.
    if (isSet(encId))
        statsCmd(encId, ENC_LINK_CMD_PRINT_STATISTICS);
    else
        statsCmd(decId, DEC_LINK_CMD_PRINT_STATISTICS);
    if (isSet(encId) || isSet(decId)) {
        statsCmd(encId, ENC_LINK_CMD_PRINT_CHANNEL_STATISTICS);
        statsCmd(decId, DEC_LINK_CMD_PRINT_CHANNEL_STATISTICS);
    }
    statsPause();
    if (isSet(gVdisModuleContext.mpSclrId))
        System_linkControl(SYSTEM_LINK_ID_MP_SCLR_0, MP_SCLR_LINK_CMD_PRINT_STATISTICS, nullptr, 0, 1);
    MultiCh_printCoreStatistics(1, 1);
    return OSA_SOK;
}

int32_t Vsys_setWallTimeBase(uint32_t low, uint32_t high) { return Avsync_setWallTimeBase(low, high); }

int32_t Vsys_registerEventHandler(SystemLink_EventCb callback, void* appCtx)
{
    return SystemLink_registerEventCb(callback, appCtx);
}

int32_t Vsys_isEventHandlerRegistered() { return SystemLink_isEventCbRegistered() ? 1 : 0; }

// Allocates from a shared region's heap and reports the block as a virtual address, a physical
// address and a shared region pointer. The block belongs to the caller, who returns it through
// Vsys_freeBuf.
int32_t Vsys_allocBuf(uint32_t srRegionId, uint32_t size, uint32_t align, Vsys_AllocBufInfo* info)
{
    // Region ids must fit in 16 bits: 65537 would be cut to 1 and reach region 1.
    IHeap_Handle heap = System_ipcGetSRHeap(static_cast<uint16_t>(srRegionId));
    OSA_assertText(heap != nullptr, "heapHndl != NULL");
    if (!info)
        return OSA_EFAIL;
    // Cleared before the heap is checked, so a caller whose allocation fails finds zeros and no
    // stale addresses.
    std::memset(info, 0, sizeof *info);
    if (!heap)
        return OSA_EFAIL;
    void* block = Memory_alloc(heap, size, align, nullptr);
    if (!block)
        return OSA_EFAIL;
    info->virtAddr = block;
    const uintptr_t phys = Memory_translate(block, Memory_XltFlags_Virt2Phys);
    if (phys == 0)
        return OSA_EFAIL;
    info->physAddr = static_cast<uint32_t>(phys);
    // A shared region pointer holds the region and an offset, so a core that maps the region at
    // another address can still resolve it.
    info->srPtr = SharedRegion_getSRPtr(block, static_cast<uint16_t>(srRegionId));
    return OSA_SOK;
}

// Region and size must be those given to Vsys_allocBuf, as the heap is told the length of the
// block it takes back.
int32_t Vsys_freeBuf(uint32_t srRegionId, void* virtAddr, uint32_t size)
{
    IHeap_Handle heap = System_ipcGetSRHeap(static_cast<uint16_t>(srRegionId));
    OSA_assertText(heap != nullptr, "heapHndl != NULL");
    OSA_assertText(virtAddr != nullptr, "virtAddr != NULL");
    if (heap && virtAddr)
        Memory_free(heap, virtAddr, size);
    return OSA_SOK;
}

// Unlike Vsys_printStatistics this makes no pauses. The decoder's counts are fetched and printed
// here as a table; the other links are told to print their own.
int32_t Vsys_printBufferStatistics()
{
    const VdecModuleContext& vdec = gVdecModuleContext;
    statsCmd(vdec.ipcBitsOutHLOSId, IPC_BITS_OUT_LINK_CMD_PRINT_BUFFER_STATISTICS);
    if (isSet(vdec.decId)) {
        auto stats = std::make_unique<DecLink_BufferStats>();
        std::memset(stats.get(), 0, sizeof *stats);
        // Limits the loops below to VDEC_CHN_MAX channels, even if the configuration asks for
        // more.
        const uint32_t numCh = vdec.vdecConfig.numChn < VDEC_CHN_MAX ? vdec.vdecConfig.numChn : VDEC_CHN_MAX;
        stats->numCh = numCh;
        for (uint32_t c = 0; c < numCh; c++)
            stats->chId[c] = c;
        Vdec_getBufferStatistics(stats.get());
        std::printf("\r\n VDEC:Buffer Statistics");
        std::printf("\r\n ChId | InBufCnt | OutBufCnt");
        for (uint32_t c = 0; c < numCh; c++)
            std::printf("\r\n %5d|%10d|%10d", static_cast<int>(c),
                        static_cast<int>(stats->stats[c].numInBufQueCount),
                        static_cast<int>(stats->stats[c].numOutBufQueCount));
        std::printf("\n");
        std::fflush(stdout);
    }
    const VcapModuleContext& vcap = gVcapModuleContext;
    statsCmd(vcap.captureId, CAPTURE_LINK_CMD_PRINT_BUFFER_STATISTICS);
    for (int i = 2; i <= 5; i++)
        statsCmd(vcap.slotId[i], NSF_LINK_CMD_PRINT_BUFFER_STATISTICS);
    for (int i = 8; i <= 11; i++)
        statsCmd(vcap.slotId[i], DEI_LINK_CMD_PRINT_BUFFER_STATISTICS);
    for (uint32_t id : gVdisModuleContext.swMsId)
        statsCmd(id, SYSTEM_SW_MS_LINK_CMD_PRINT_BUFFER_STATISTICS);
    for (int i = 0; i < 4; i++)
        statsCmd(gVdisModuleContext.displayId[i], DISPLAY_LINK_CMD_PRINT_BUFFER_STATISTICS);
    statsCmd(gVencModuleContext.encId, ENC_LINK_CMD_PRINT_BUFFER_STATISTICS);
    return OSA_SOK;
}

int32_t Vsys_getPlatformInfo(Vsys_PlatformInfo* info)
{
    // Zeroed first, so a field the command does not fill reads as 0.
    System_PlatformInfo reply{};
    const int32_t status =
        System_linkControl(SYSTEM_LINK_ID_M3VPSS, SYSTEM_M3VPSS_CMD_GET_PLATFORM_INFO, &reply, sizeof reply, 1);
    OSA_assertText(status == 0, "status==0");
    if (!info)
        return OSA_EFAIL;
    // Out-of-range values are folded differently: a CPU revision of 7 is reported as 4, the
    // highest known, but a board id or board revision of 7 is reported as 0.
    info->cpuRev = reply.cpuRevision > 4 ? 4 : reply.cpuRevision;
    info->boardId = reply.boardId > 4 ? 0 : reply.boardId;
    // The choice uses the id as the core sent it, before folding: id 0 takes the base board's
    // revision, any other id the daughter card's.
    const uint32_t rev = reply.boardId != 0 ? reply.daughterCardRevision : reply.baseBoardRevision;
    info->boardRev = rev > 4 ? 0 : rev;
    return OSA_SOK;
}

int32_t Vsys_getCoreStatus(System_CoreStatusTbl* table)
{
    System_linkGetCoreStatus(table);
    return OSA_SOK;
}

namespace {

// A null parameter block forces the size to 0, so the link is not told to expect data. The link's
// own status is not passed on; callers get OSA_SOK.
int32_t videoCmd(uint32_t cmd, void* prm, uint32_t size)
{
    System_linkControl(SYSTEM_LINK_ID_M3VIDEO, cmd, prm, prm ? size : 0, 1);
    return OSA_SOK;
}

}  // namespace

// The last argument is the number of bytes sent from prm, so the caller's buffer must hold at
// least 1180 bytes here and for 9010, 20 for 9011 and 12 for 9012.
int32_t Vsys_videoCmd9008(void* prm) { return videoCmd(SYSTEM_M3VIDEO_CMD_SET_CODEC_ENGINE_MAP, prm, 1180); }
int32_t Vsys_videoCmd9010(void* prm) { return videoCmd(SYSTEM_M3VIDEO_CMD_9010, prm, 1180); }
int32_t Vsys_videoCmd9011(void* prm) { return videoCmd(SYSTEM_M3VIDEO_CMD_9011, prm, 20); }
int32_t Vsys_videoCmd9012(void* prm) { return videoCmd(SYSTEM_M3VIDEO_CMD_9012, prm, 12); }
