/*
 * Fills the ClientNotifyMgr parameter records for the shared-memory objects, so that attaching to
 * an instance and registering this processor's client work the same way for them.
 */
#include "NotifyClient.h"

#include "ipc/MultiProc.h"
#include "ipc/SharedRegion.h"

namespace notifyclient {

uint16_t cacheFlagOf(const void* sharedAddr)
{
    // A null address takes the invalid region id without a lookup, so it yields 0 just like an
    // address outside the shared regions.
    const uint16_t region = sharedAddr ? SharedRegion_getId(sharedAddr) : SharedRegion_INVALIDREGIONID;
    return region != SharedRegion_INVALIDREGIONID && SharedRegion_isCacheEnabled(region) ? 1 : 0;
}

ClientNotifyMgr_Params attachParams(const char* name, void* sharedAddr, GateMP_Handle gate, uint16_t cacheFlags)
{
    ClientNotifyMgr_Params cp{};
    // Must run before the assignments below, since it writes defaults into the same record.
    ClientNotifyMgr_Params_init(&cp);
    cp.name = name;
    cp.openFlag = 1;
    cp.sharedAddr = sharedAddr;
    cp.gate = gate;
    cp.cacheFlags = cacheFlags;
    return cp;
}

int32_t registerClient(ClientNotifyMgr_Handle mgr, void* clientHandle, uint32_t notifyType, ClientNotifyMgr_FnCbck fxn,
                       void* cbContext, uint32_t watermark, uint32_t* id)
{
    ClientNotifyMgr_RegisterParams rp{};
    rp.clientHandle = clientHandle;
    rp.procId = MultiProc_self();
    rp.notifyType = static_cast<uint16_t>(notifyType);
    rp.fxnPtr = fxn;
    rp.cbContext = cbContext;
    rp.waterMark1 = watermark;
    rp.waterMark2 = 0xFFFFFFFFu;
    return ClientNotifyMgr_registerClient(mgr, &rp, id);
}

}  // namespace notifyclient
