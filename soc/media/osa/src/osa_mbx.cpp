/*
 * Carries command messages between mailboxes and brings acknowledgements back to the senders. A
 * send puts a newly allocated message into the target's rcvMbx; the receiver takes it with a wait
 * or check call and ends it with OSA_mbxAckOrFreeMsg, which either frees it or returns the same
 * pointer through the sender's ackMbx. Ownership moves with the pointer, so whoever takes a
 * message must pass it on or free it. Waiting senders recognise their acknowledgement by that
 * address.
 */
#include "osa_mbx.h"

#include "osa.h"

#include <cstdlib>

namespace {

// Reports an acknowledgement that is not one the sender waits for; it is dropped.
void dropForeignAck(uint16_t expectedCmd, OSA_MsgHndl* got)
{
    std::printf("\n\r [host] OSA_MBX:MSG RECEIVED OUT OF ORDER.SERIOUS ERROR!!! Expected[%d]:Received[%d]",
                expectedCmd, got->cmd);
    std::fflush(stdout);
    OSA_assertText(false, "FALSE");
    OSA_mbxFreeMsg(got);
}

}  // namespace

int OSA_mbxCreate(OSA_MbxHndl* hndl)
{
    if (!hndl)
        return OSA_EFAIL;
    int status = OSA_msgqCreate(&hndl->rcvMbx);
    if (status == OSA_SOK) {
        // A mailbox exists with both queues or not at all: if the second cannot be created, the
        // first is destroyed again.
        status = OSA_msgqCreate(&hndl->ackMbx);
        if (status != OSA_SOK)
            OSA_msgqDelete(&hndl->rcvMbx);
    }
    if (status != OSA_SOK)
        OSA_ERROR("OSA_mbxCreate() = %d \r\n", status);
    return status;
}

int OSA_mbxDelete(OSA_MbxHndl* hndl)
{
    if (!hndl)
        return OSA_EFAIL;
    // Nothing stays behind: a sender waiting for the ack of a message still
    // queued gets it with -1 (as a flush answers 0), and a sender held by the
    // full queue has its message taken and answered in turn; the other
    // messages, and the acks nobody took, are freed.
    OSA_MsgHndl* got = nullptr;
    while (OSA_msgqTakePending(&hndl->rcvMbx, &got) == OSA_SOK) {
        if (got->flags & OSA_MSG_FLAG_WAIT_ACK)
            OSA_msgqSendAck(got, OSA_EFAIL);
        else
            OSA_mbxFreeMsg(got);
    }
    // Emptied after the receive queue, because a message this mailbox sent to itself is answered
    // into this same ackMbx by the loop above.
    while (OSA_msgqRecvMsg(&hndl->ackMbx, &got, OSA_TIMEOUT_NONE) == OSA_SOK)
        OSA_mbxFreeMsg(got);
    OSA_msgqDelete(&hndl->rcvMbx);
    OSA_msgqDelete(&hndl->ackMbx);
    return OSA_SOK;
}

int OSA_mbxFreeMsg(OSA_MsgHndl* pMsg)
{
    if (!pMsg)
        return OSA_EFAIL;
    // The block is released before the message that holds its pointer and flags. With this flag
    // set, pPrm must come from malloc.
    if (pMsg->flags & OSA_MSG_FLAG_FREE_PRM)
        std::free(pMsg->pPrm);
    return OSA_msgqFreeMsgHndl(pMsg);
}

// Only one thread at a time may wait through a given pMbxFrom: two would take each other's
// acknowledgements, drop them as foreign and then wait for messages already freed.
int OSA_mbxSendMsg(OSA_MbxHndl* pMbxTo, OSA_MbxHndl* pMbxFrom, uint16_t cmd, void* pPrm, uint16_t flags)
{
    OSA_assertText(pMbxTo != NULL, "pMbxTo!=NULL");
    if (!pMbxTo)
        return OSA_EFAIL;
    const bool waitAck = (flags & OSA_MSG_FLAG_WAIT_ACK) != 0;
    if (waitAck && !pMbxFrom) {
        // Nobody could take the acknowledgement: refused, nothing is sent.
        OSA_assertText(false, "0");
        return OSA_EFAIL;
    }
    // Used only for comparing addresses. Once the message is queued the receiver may free it, so
    // it must not be read through this pointer before it comes back.
    OSA_MsgHndl* sent = nullptr;
    int status = OSA_msgqSendMsg(&pMbxTo->rcvMbx, pMbxFrom ? &pMbxFrom->ackMbx : nullptr, cmd, pPrm, flags, &sent);
    if (status != OSA_SOK || !waitAck)
        return status;

    // The acknowledgement is the message itself; anything else is dropped.
    for (;;) {
        OSA_MsgHndl* got = nullptr;
        status = OSA_msgqRecvMsg(&pMbxFrom->ackMbx, &got, OSA_TIMEOUT_FOREVER);
        if (status != OSA_SOK)
            return status;
        if (got == sent) {
            status = got->status;
            OSA_mbxFreeMsg(got);
            return status;
        }
        dropForeignAck(cmd, got);
    }
}

int OSA_mbxBroadcastMsg(OSA_MbxHndl* pMbxToList[], OSA_MbxHndl* pMbxFrom, uint16_t cmd, void* pPrm, uint16_t flags)
{
    if (!pMbxToList)
        return OSA_EFAIL;
    uint32_t numMbx = 0;
    // The bound lets the loop look at one entry past the maximum: a full list of 9 finds its null
    // at index 9, while a non-null entry there makes numMbx 10 and the broadcast is refused before
    // anything is sent.
    while (numMbx <= OSA_MBX_BROADCAST_MAX && pMbxToList[numMbx])
        numMbx++;
    OSA_assertText(numMbx <= OSA_MBX_BROADCAST_MAX, "numMbx <= OSA_MBX_BROADCAST_MAX");
    if (numMbx > OSA_MBX_BROADCAST_MAX)
        return OSA_EFAIL;
    if (numMbx == 0)
        return OSA_SOK;
    const bool waitAck = (flags & OSA_MSG_FLAG_WAIT_ACK) != 0;
    if (waitAck && !pMbxFrom) {
        OSA_assertText(false, "0");
        return OSA_EFAIL;
    }
    if ((flags & OSA_MSG_FLAG_FREE_PRM) && numMbx > 1 && !waitAck) {
        // Every receiver would free the one parameter block.
        OSA_assertText(false, "!(flags & OSA_MSG_FLAG_FREE_PRM) || numMbx == 1 || (flags & OSA_MSG_FLAG_WAIT_ACK)");
        return OSA_EFAIL;
    }

    OSA_MsgHndl* sent[OSA_MBX_BROADCAST_MAX] = {};
    uint32_t numSent = 0;
    int status = OSA_SOK;
    for (uint32_t i = 0; i < numMbx; i++) {
        OSA_assertText(pMbxToList[i] != NULL, "pMbxTo!=NULL");
        if (OSA_msgqSendMsg(&pMbxToList[i]->rcvMbx, pMbxFrom ? &pMbxFrom->ackMbx : nullptr, cmd, pPrm, flags,
                            &sent[numSent]) != OSA_SOK) {
            status = OSA_EFAIL;
            break;
        }
        numSent++;
    }
    if (!waitAck)
        return status;

    // Only messages that were queued are awaited. If the third of four sends fails, two
    // acknowledgements are still collected before the failure is returned, so they do not turn up
    // as foreign in a later wait.
    uint32_t pending = numSent;
    int ackStatus = OSA_SOK;
    while (pending > 0) {
        OSA_MsgHndl* got = nullptr;
        if (OSA_msgqRecvMsg(&pMbxFrom->ackMbx, &got, OSA_TIMEOUT_FOREVER) != OSA_SOK)
            return OSA_EFAIL;
        uint32_t i = 0;
        while (i < numSent && sent[i] != got)
            i++;
        if (i == numSent) {
            dropForeignAck(cmd, got);
            continue;
        }
        // First means first to arrive, not first in the list: acknowledgements of 0, -3 and -1
        // give -3.
        if (ackStatus == OSA_SOK)
            ackStatus = got->status;
        // The message is freed next and its address may be reused, so the slot is cleared to keep
        // it from matching again.
        sent[i] = nullptr;
        OSA_msgqFreeMsgHndl(got);  // the parameter block is shared: freed once below
        pending--;
    }
    if ((flags & OSA_MSG_FLAG_FREE_PRM) && pPrm)
        std::free(pPrm);
    return status != OSA_SOK ? status : ackStatus;
}

// Ends the receiver's hold on the message: it is freed or on its way back to the sender, so pMsg
// must not be used afterwards.
int OSA_mbxAckOrFreeMsg(OSA_MsgHndl* pMsg, int32_t ackRetVal)
{
    if (!pMsg)
        return OSA_EFAIL;
    if (pMsg->flags & OSA_MSG_FLAG_WAIT_ACK)
        return OSA_msgqSendAck(pMsg, ackRetVal);
    OSA_mbxFreeMsg(pMsg);
    return OSA_SOK;
}

int OSA_mbxWaitMsg(OSA_MbxHndl* hndl, OSA_MsgHndl** pMsg)
{
    if (!hndl)
        return OSA_EFAIL;
    return OSA_msgqRecvMsg(&hndl->rcvMbx, pMsg, OSA_TIMEOUT_FOREVER);
}

int OSA_mbxCheckMsg(OSA_MbxHndl* hndl, OSA_MsgHndl** pMsg)
{
    if (!hndl)
        return OSA_EFAIL;
    return OSA_msgqRecvMsg(&hndl->rcvMbx, pMsg, OSA_TIMEOUT_NONE);
}

int OSA_mbxWaitCmd(OSA_MbxHndl* hndl, OSA_MsgHndl** pMsg, uint16_t waitCmd)
{
    if (!hndl)
        return OSA_EFAIL;
    OSA_MsgHndl* got = nullptr;
    for (;;) {
        if (OSA_msgqRecvMsg(&hndl->rcvMbx, &got, OSA_TIMEOUT_FOREVER) != OSA_SOK)
            return OSA_EFAIL;
        if (got->cmd == waitCmd)
            break;
        OSA_mbxAckOrFreeMsg(got, OSA_SOK);
    }
    // The caller now owns the message and must acknowledge or free it; a sender waiting for the
    // acknowledgement stays blocked until then.
    if (pMsg)
        *pMsg = got;
    else
        OSA_mbxAckOrFreeMsg(got, OSA_SOK);
    return OSA_SOK;
}

// Empties both queues but keeps the mailbox usable. Senders waiting on a discarded message get 0,
// the same answer as for one that was handled successfully.
int OSA_mbxFlush(OSA_MbxHndl* hndl)
{
    if (!hndl)
        return OSA_EFAIL;
    OSA_MsgHndl* got = nullptr;
    while (OSA_msgqRecvMsg(&hndl->rcvMbx, &got, OSA_TIMEOUT_NONE) == OSA_SOK)
        OSA_mbxAckOrFreeMsg(got, OSA_SOK);
    while (OSA_msgqRecvMsg(&hndl->ackMbx, &got, OSA_TIMEOUT_NONE) == OSA_SOK)
        OSA_mbxFreeMsg(got);
    return OSA_SOK;
}
