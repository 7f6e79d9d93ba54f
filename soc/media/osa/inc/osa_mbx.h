// Mailboxes: a receive queue and an ack queue. Acknowledgements travel back
// as the very message that was sent and are matched by identity.
#pragma once

#include "osa_msgq.h"

// Most mailboxes one broadcast reaches.
#define OSA_MBX_BROADCAST_MAX 9

typedef struct {
    OSA_MsgqHndl rcvMbx;
    OSA_MsgqHndl ackMbx;
} OSA_MbxHndl;

int OSA_mbxCreate(OSA_MbxHndl* hndl);
// Answers every queued message that waits for its ack with -1 (its sender
// returns -1), frees the other messages and the acks not taken, then
// destroys both queues.
int OSA_mbxDelete(OSA_MbxHndl* hndl);
// Sends cmd/prm to pMbxTo; with OSA_MSG_FLAG_WAIT_ACK waits without limit for
// that message to come back on pMbxFrom's ack queue and returns its status.
int OSA_mbxSendMsg(OSA_MbxHndl* pMbxTo, OSA_MbxHndl* pMbxFrom, uint16_t cmd, void* pPrm, uint16_t flags);
// pMbxToList ends with a null entry and holds at most OSA_MBX_BROADCAST_MAX
// mailboxes; with the wait flag the result is the first non-zero ack status.
int OSA_mbxBroadcastMsg(OSA_MbxHndl* pMbxToList[], OSA_MbxHndl* pMbxFrom, uint16_t cmd, void* pPrm, uint16_t flags);
int OSA_mbxAckOrFreeMsg(OSA_MsgHndl* pMsg, int32_t ackRetVal);
int OSA_mbxWaitMsg(OSA_MbxHndl* hndl, OSA_MsgHndl** pMsg);
// -1 when no message is waiting.
int OSA_mbxCheckMsg(OSA_MbxHndl* hndl, OSA_MsgHndl** pMsg);
// Waits for a message with cmd; every other one is acked with 0 or freed.
// Without pMsg the matching message is acked or freed too.
int OSA_mbxWaitCmd(OSA_MbxHndl* hndl, OSA_MsgHndl** pMsg, uint16_t waitCmd);
int OSA_mbxFlush(OSA_MbxHndl* hndl);
int OSA_mbxFreeMsg(OSA_MsgHndl* pMsg);
