// Tasks: a thread serving a mailbox.
#pragma once

#include "osa_mbx.h"
#include "osa_thr.h"

struct OSA_TskHndl;

typedef int (*OSA_TskFncMain)(OSA_TskHndl* pTsk, OSA_MsgHndl* pMsg, uint32_t curState);

struct OSA_TskHndl {
    OSA_MbxHndl mbxHndl;  // first: the task and its mailbox are the same address
    OSA_ThrHndl thrHndl;
    uint32_t curState;
    OSA_TskFncMain fncMain;
    void* appData;
};

// Creates the mailbox and the thread; 0, or non-zero when the task could not
// be created (nothing is left behind then).
int OSA_tskCreate(OSA_TskHndl* pTsk, OSA_TskFncMain fncMain, uint32_t tskPri, uint32_t tskStackSize,
                  uint32_t initState, void* appData);
// Ends the thread (cancel and join) and deletes the mailbox; a task that does
// not run (zeroed and never created, or deleted already) is left as it is.
int OSA_tskDelete(OSA_TskHndl* pTsk);
int OSA_tskSendMsg(OSA_TskHndl* pTskTo, OSA_TskHndl* pTskFrom, uint16_t cmd, void* pPrm, uint16_t flags);
// pTskToList ends with a null entry and holds at most OSA_MBX_BROADCAST_MAX tasks.
int OSA_tskBroadcastMsg(OSA_TskHndl* pTskToList[], OSA_TskHndl* pTskFrom, uint16_t cmd, void* pPrm, uint16_t flags);
int OSA_tskWaitMsg(OSA_TskHndl* pTsk, OSA_MsgHndl** pMsg);
int OSA_tskCheckMsg(OSA_TskHndl* pTsk, OSA_MsgHndl** pMsg);
int OSA_tskWaitCmd(OSA_TskHndl* pTsk, OSA_MsgHndl** pMsg, uint16_t waitCmd);
int OSA_tskFlushMsg(OSA_TskHndl* pTsk);
int OSA_tskAckOrFreeMsg(OSA_MsgHndl* pMsg, int32_t ackRetVal);
int OSA_tskSetState(OSA_TskHndl* pTsk, uint32_t curState);
uint32_t OSA_tskGetState(OSA_TskHndl* pTsk);
// The thread body: waits for each message and hands it to fncMain.
void* OSA_tskThrMain(void* pPrm);
