/*
 * Runs message-driven tasks, each a thread with its own mailbox. The thread waits for a message
 * and passes it, with the task's current state, to fncMain. Create sets up the mailbox before the
 * thread that waits on it, and delete ends the thread before removing the mailbox. fncMain also
 * marks a created task: it is null after a failed create or a delete. The send, wait and flush
 * calls forward to the mailbox.
 */
#include "osa_tsk.h"

#include "osa.h"

int OSA_tskCreate(OSA_TskHndl* pTsk, OSA_TskFncMain fncMain, uint32_t tskPri, uint32_t tskStackSize,
                  uint32_t initState, void* appData)
{
    if (!pTsk)
        return OSA_EFAIL;
    OSA_assertText(fncMain != NULL, "pPrc->fncMain != NULL");
    if (!fncMain)
        return OSA_EFAIL;
    // Atomic because other threads may read or set the state; the relaxed order does not publish
    // other data along with it.
    __atomic_store_n(&pTsk->curState, initState, __ATOMIC_RELAXED);
    pTsk->fncMain = fncMain;
    pTsk->appData = appData;

    int status = OSA_mbxCreate(&pTsk->mbxHndl);
    if (status != OSA_SOK) {
        pTsk->fncMain = nullptr;
        return status;
    }
    // From here the new thread may already be reading pTsk, so its fields and mailbox are filled
    // in above.
    status = OSA_thrCreate(&pTsk->thrHndl, OSA_tskThrMain, tskPri, tskStackSize, pTsk);
    OSA_assertText(status == OSA_SOK, "OSA_thrCreate(&pPrc->thrHndl, OSA_tskThrMain, tskPri, tskStackSize, pPrc)==OSA_SOK");
    if (status != OSA_SOK) {
        OSA_mbxDelete(&pTsk->mbxHndl);
        pTsk->fncMain = nullptr;
        return status;
    }
    return OSA_SOK;
}

void* OSA_tskThrMain(void* pPrm)
{
    auto* pTsk = static_cast<OSA_TskHndl*>(pPrm);
    if (!pTsk)
        return nullptr;
    // The loop has no exit of its own; OSA_tskDelete ends it by cancelling the thread. A failed
    // wait is simply retried.
    for (;;) {
        OSA_MsgHndl* pMsg = nullptr;
        if (OSA_tskWaitMsg(pTsk, &pMsg) != OSA_SOK)
            continue;
        // The state is read after the message has arrived, so a change made during the wait is
        // seen.
        pTsk->fncMain(pTsk, pMsg, OSA_tskGetState(pTsk));
    }
    return nullptr;
}

int OSA_tskDelete(OSA_TskHndl* pTsk)
{
    if (!pTsk)
        return OSA_EFAIL;
    std::printf("\n\r [host] %s:In progress...", "OSA_tskDelete");
    std::fflush(stdout);
    if (!pTsk->fncMain)
        return OSA_SOK;  // not running: never created, or deleted already
    OSA_thrDelete(&pTsk->thrHndl);
    OSA_mbxDelete(&pTsk->mbxHndl);
    pTsk->fncMain = nullptr;
    __atomic_store_n(&pTsk->curState, 0u, __ATOMIC_RELAXED);
    return OSA_SOK;
}

int OSA_tskSendMsg(OSA_TskHndl* pTskTo, OSA_TskHndl* pTskFrom, uint16_t cmd, void* pPrm, uint16_t flags)
{
    OSA_assertText(pTskTo != NULL, "pPrcTo!=NULL");
    if (!pTskTo)
        return OSA_EFAIL;
    return OSA_mbxSendMsg(&pTskTo->mbxHndl, pTskFrom ? &pTskFrom->mbxHndl : nullptr, cmd, pPrm, flags);
}

int OSA_tskBroadcastMsg(OSA_TskHndl* pTskToList[], OSA_TskHndl* pTskFrom, uint16_t cmd, void* pPrm, uint16_t flags)
{
    if (!pTskToList)
        return OSA_EFAIL;
    // The extra slot stays null and ends the list even when it holds the maximum number of
    // entries.
    OSA_MbxHndl* mbxList[OSA_MBX_BROADCAST_MAX + 1] = {};
    uint32_t numTsk = 0;
    // Counts to one past the limit at most, which is enough to detect a list that is too long
    // without reading the rest of it.
    while (numTsk <= OSA_MBX_BROADCAST_MAX && pTskToList[numTsk]) {
        if (numTsk < OSA_MBX_BROADCAST_MAX)
            mbxList[numTsk] = &pTskToList[numTsk]->mbxHndl;
        numTsk++;
    }
    OSA_assertText(numTsk <= OSA_MBX_BROADCAST_MAX, "numTsk <= OSA_MBX_BROADCAST_MAX");
    if (numTsk > OSA_MBX_BROADCAST_MAX)
        return OSA_EFAIL;
    if (numTsk == 0)
        return OSA_SOK;
    return OSA_mbxBroadcastMsg(mbxList, pTskFrom ? &pTskFrom->mbxHndl : nullptr, cmd, pPrm, flags);
}

int OSA_tskWaitMsg(OSA_TskHndl* pTsk, OSA_MsgHndl** pMsg)
{
    return pTsk ? OSA_mbxWaitMsg(&pTsk->mbxHndl, pMsg) : OSA_EFAIL;
}

int OSA_tskCheckMsg(OSA_TskHndl* pTsk, OSA_MsgHndl** pMsg)
{
    return pTsk ? OSA_mbxCheckMsg(&pTsk->mbxHndl, pMsg) : OSA_EFAIL;
}

int OSA_tskWaitCmd(OSA_TskHndl* pTsk, OSA_MsgHndl** pMsg, uint16_t waitCmd)
{
    return pTsk ? OSA_mbxWaitCmd(&pTsk->mbxHndl, pMsg, waitCmd) : OSA_EFAIL;
}

int OSA_tskFlushMsg(OSA_TskHndl* pTsk) { return pTsk ? OSA_mbxFlush(&pTsk->mbxHndl) : OSA_EFAIL; }

int OSA_tskAckOrFreeMsg(OSA_MsgHndl* pMsg, int32_t ackRetVal) { return OSA_mbxAckOrFreeMsg(pMsg, ackRetVal); }

int OSA_tskSetState(OSA_TskHndl* pTsk, uint32_t curState)
{
    if (!pTsk)
        return OSA_EFAIL;
    __atomic_store_n(&pTsk->curState, curState, __ATOMIC_RELAXED);
    return OSA_SOK;
}

uint32_t OSA_tskGetState(OSA_TskHndl* pTsk)
{
    return pTsk ? __atomic_load_n(&pTsk->curState, __ATOMIC_RELAXED) : 0;
}
