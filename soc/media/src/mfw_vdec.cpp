// The decoder module: parameters, link ids and the decoder-to-display maps.
#include "mfw_vdec.h"

#include "osa.h"
#include "osa_mutex.h"

#include <cstring>

VdecModuleContext gVdecModuleContext;

namespace {

OSA_MutexHndl gVdecMutex;
bool gVdecMutexMade = false;

}  // namespace

int32_t Vdec_paramsInit(Vdec_Params* params)
{
    if (!params)
        return OSA_EFAIL;
    std::memset(params, 0, sizeof *params);
    for (Vdec_ChnParams& ch : params->decChannelParams) {
        ch.maxWidth = 720;
        ch.maxHeight = 576;
        ch.targetFrameRate = 30;
        ch.targetBitRate = 2000000;
    }
    return 30;
}

int32_t Vdec_init(const Vdec_Params* params)
{
    VdecModuleContext& ctx = gVdecModuleContext;
    ctx.decId = ctx.ipcBitsInRTOSId = ctx.ipcBitsOutHLOSId = SYSTEM_LINK_ID_INVALID;
    ctx.ipcFramesOutVideoId = ctx.ipcFramesInVpssId = SYSTEM_LINK_ID_INVALID;
    for (auto& row : ctx.dec2DispMap)
        for (int32_t& e : row)
            e = -1;
    if (params)
        ctx.vdecConfig = *params;
    else
        Vdec_paramsInit(&ctx.vdecConfig);
    if (!gVdecMutexMade) {
        const int status = OSA_mutexCreate(&gVdecMutex);
        OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
        gVdecMutexMade = status == OSA_SOK;
    }
    return OSA_SOK;
}

int32_t Vdec_exit()
{
    if (!gVdecMutexMade)
        return OSA_SOK;
    const int status = OSA_mutexDelete(&gVdecMutex);
    OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    gVdecMutexMade = false;
    return status;
}

int32_t Vdec_setDec2DispMap(uint32_t displayId, uint32_t numPairs, const Vdec_Dec2DispPair* pairs)
{
    if (displayId > 3 || (numPairs && !pairs))
        return OSA_EFAIL;
    int32_t result = OSA_SOK;
    for (uint32_t i = 0; i < numPairs; i++) {
        if (pairs[i].decCh >= VDEC_CHN_MAX) {
            result = OSA_EFAIL;
            continue;
        }
        gVdecModuleContext.dec2DispMap[displayId][pairs[i].decCh] = static_cast<int32_t>(pairs[i].dispCh);
    }
    return result;
}

int32_t MultiCh_setDec2DispMap(uint32_t displayId, uint32_t numChn, uint32_t decChStart, uint32_t dispChStart)
{
    OSA_assertText(numChn < VDEC_CHN_MAX, "numChn < VDEC_CHN_MAX");
    if (numChn >= VDEC_CHN_MAX)
        numChn = VDEC_CHN_MAX - 1;
    Vdec_Dec2DispPair pairs[VDEC_CHN_MAX];
    for (uint32_t i = 0; i < numChn; i++)
        pairs[i] = {decChStart + i, dispChStart + i};
    return Vdec_setDec2DispMap(displayId, numChn, pairs);
}

int32_t MultiCh_getDec2DispMap(uint32_t displayId, uint32_t decCh, uint32_t* dispCh)
{
    if (decCh > 63 || displayId > 3 || !dispCh)
        return OSA_EFAIL;
    *dispCh = static_cast<uint32_t>(gVdecModuleContext.dec2DispMap[displayId][decCh]);
    return OSA_SOK;
}
