/*
 * Fills the shared fields of IPC link create records; nothing here creates a link or keeps state.
 * One template clears the notify flags and copies the input queue description into host frames-out
 * or bits-out records. The other switches frames-in or bits-in records to no-notify mode and
 * stores a callback and context fetched from the capture or encoder module. The overloads bind a
 * record type to one of these templates.
 */
#include "multich_common.h"

#include "mfw_vcap.h"
#include "mfw_venc.h"

#include <cstring>

namespace {

// A null queInfo is accepted: the notify flags are still cleared and 0 is returned, but inQueInfo
// keeps what it held.
template <typename Record>
int32_t setInQueInfo(Record* prm, const System_LinkQueInfo* queInfo)
{
    if (!prm)
        return -1;
    prm->baseCreateParams.notifyNextLink = 0;
    prm->baseCreateParams.notifyPrevLink = 0;
    if (queInfo)
        std::memcpy(&prm->inQueInfo, queInfo, sizeof prm->inQueInfo);
    return 0;
}

template <typename Record>
int32_t setHostCallback(Record* prm, void (*getter)(System_IpcCbFxn*, void**))
{
    if (!prm)
        return -1;
    prm->baseCreateParams.noNotifyMode = 1;
    prm->baseCreateParams.notifyNextLink = 0;
    prm->baseCreateParams.notifyPrevLink = 0;
    // Both start as null so that the record never receives indeterminate values if the getter
    // leaves one unset.
    System_IpcCbFxn fxn = nullptr;
    void* ctx = nullptr;
    getter(&fxn, &ctx);
    prm->cbFxn = fxn;
    prm->cbCtx = ctx;
    return 0;
}

}  // namespace

// prm must not be null: unlike the other initialisers here, this one does not check it.
void MultiCh_initIpcLinkDefaults(System_IpcLinkCreateParams* prm)
{
    std::memset(prm, 0, sizeof *prm);
    prm->prevLinkId = SYSTEM_LINK_ID_INVALID;
    for (uint32_t q = 0; q < SYSTEM_MAX_OUT_QUE; ++q)
        prm->nextLinkId[q] = SYSTEM_LINK_ID_INVALID;
    prm->numOutQue = 1;
    prm->processLinkId = SYSTEM_LINK_ID_INVALID;
    prm->word10 = 1;
    prm->notifyNextLink = 1;
    prm->notifyPrevLink = 1;
    prm->noNotifyMode = 0;
    prm->inputFrameRate = 30;
    prm->outputFrameRate = 30;
    prm->word22 = 1;
}

int32_t MultiCh_initIpcOutLinkPrm(System_IpcLinkCreateParams* prm, uint32_t value)
{
    if (!prm)
        return -1;
    prm->notifyNextLink = value;
    prm->notifyPrevLink = 0;
    prm->noNotifyMode = 1;
    return 0;
}

int32_t MultiCh_initIpcInLinkPrm(System_IpcLinkCreateParams* prm, uint32_t value)
{
    if (!prm)
        return -1;
    prm->notifyNextLink = 0;
    prm->notifyPrevLink = value;
    prm->noNotifyMode = 1;
    return 0;
}

int32_t MultiCh_setIpcLinkInQueInfo(System_IpcFramesOutHostCreateParams* prm, const System_LinkQueInfo* queInfo)
{
    return setInQueInfo(prm, queInfo);
}

int32_t MultiCh_setIpcLinkInQueInfo(System_IpcBitsOutHostCreateParams* prm, const System_LinkQueInfo* queInfo)
{
    return setInQueInfo(prm, queInfo);
}

int32_t MultiCh_initIpcFramesInHostPrm(System_IpcFramesInHostCreateParams* prm)
{
    return setHostCallback(prm, Vcap_getFramesCallback);
}

// The record type selects the overload and the function name selects the callback, so this bits-in
// record gets the frames callback.
int32_t MultiCh_initIpcFramesInHostPrm(System_IpcBitsInHostCreateParams* prm)
{
    return setHostCallback(prm, Vcap_getFramesCallback);
}

int32_t MultiCh_initIpcBitsInHostPrm(System_IpcBitsInHostCreateParams* prm)
{
    return setHostCallback(prm, Venc_getBitsCallback);
}

int32_t MultiCh_initIpcBitsInHostPrm(System_IpcFramesInHostCreateParams* prm)
{
    return setHostCallback(prm, Venc_getBitsCallback);
}
