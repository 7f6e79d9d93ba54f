// The IPC object of the host: shared-region heap cache, the link-command
// transport's queues, pool and lock, and the notification callbacks.
#pragma once

#include "link_api/system.h"
#include "link_api/system_ipc.h"
#include "osa_mutex.h"
#include "osa_que.h"
#include "osa_thr.h"

#include "ipc/GateMP.h"
#include "ipc/MessageQ.h"
#include "ipc/Osal.h"

#include <atomic>
#include <mutex>

#define SYSTEM_IPC_MSGQ_NUM_MSGS 5u
#define SYSTEM_IPC_MSGQ_HEAP_SIZE (SYSTEM_IPC_MSGQ_NUM_MSGS * SYSTEM_IPC_MSGQ_MSG_SIZE)
#define SYSTEM_IPC_MAX_SR 16u

struct System_IpcObj {
    std::mutex srHeapLock;
    IHeap_Handle srHeaps[SYSTEM_IPC_MAX_SR];

    // Link-command transport.
    OSA_MutexHndl msgQLock;  // held for a whole exchange, acknowledgement included
    MessageQ_Handle selfMsgQ;
    MessageQ_Handle selfAckMsgQ;
    MessageQ_QueueId remoteProcMsgQ[SYSTEM_PROC_MAX];
    bool remoteProcMsgQOpen[SYSTEM_PROC_MAX];
    uint16_t msgQHeapId;
    IHeap_Handle msgQHeapHndl;
    void* msgQHeapBaseAddr;
    GateMP_Handle msgQHeapGate;
    bool rpxHeapRegistered;
    void* msgStartAddr;
    void* poolMsg[SYSTEM_IPC_MSGQ_NUM_MSGS];  // the five messages of the pool
    bool poolMsgFree[SYSTEM_IPC_MSGQ_NUM_MSGS];
    OSA_QueHndl freeMsgQue;
    bool freeMsgQueCreated;
    OSA_ThrHndl thrHndl;
    bool thrCreated;

    // Notifications, by link index.
    std::atomic<System_ipcNotifyCb> notifyCb[SYSTEM_LINK_ID_MAX];
};

extern System_IpcObj gSystem_ipcObj;
