// The framework's inter-processor glue on the host: bringing the
// inter-processor layer up and down, shared-region heaps, the link-command
// transport to the other cores, link notifications, the named list pairs
// of IPC links, and reading a crashed core's memory.
#pragma once

#include "link_api/system.h"
#include "osa_tsk.h"

#include "ipc/GateMP.h"
#include "ipc/ListMP.h"
#include "ipc/Osal.h"

#include <cstdint>

// Notification of link work: line 0, event 15, the link id as payload.
#define SYSTEM_IPC_NOTIFY_LINE_ID 0u
#define SYSTEM_IPC_NOTIFY_EVENT_ID 15u

// List pair of a producing IPC link: "%s_IPC_OUT_%d" / "%s_IPC_IN_%d".
#define SYSTEM_IPC_OUT_LIST_NAME_FORMAT "%s_IPC_OUT_%d"
#define SYSTEM_IPC_IN_LIST_NAME_FORMAT "%s_IPC_IN_%d"

// Called on the notification thread with the link's task.
typedef void (*System_ipcNotifyCb)(OSA_TskHndl* pTsk);

int32_t System_ipcInit();
int32_t System_ipcDeInit();

// The heap of a shared region (cached), or null.
IHeap_Handle System_ipcGetSRHeap(uint16_t srIndex);

// Link-command transport. timeout: ms for the acknowledgement, -1 without
// limit. The acknowledgement's status, or a transport error (-6 time-out,
// -1 refused before anything was sent).
int32_t System_ipcMsgQInit();
int32_t System_ipcMsgQDeInit();
int32_t System_ipcMsgQSendMsg(System_LinkId linkId, uint32_t cmd, void* pPrm, uint32_t prmSize, uint32_t waitAck,
                              int32_t timeout);
// Names of a processor's command and acknowledgement queues (32 bytes each).
void System_ipcGetMsgQName(uint32_t procId, char* msgQName, char* ackMsgQName);

// Notifications.
int32_t System_ipcNotifyInit();
int32_t System_ipcNotifyDeInit();
int32_t System_ipcRegisterNotifyCb(System_LinkId linkId, System_ipcNotifyCb notifyCb);
int32_t System_ipcSendNotify(System_LinkId linkId);
void System_ipcNotifyHandler(uint16_t procId, uint16_t lineId, uint32_t eventId, void* arg, uint32_t payload);

// List pairs (names from the owning link, 32 bytes each).
void System_ipcGetListMPName(System_LinkId linkId, char* listMPOutName, char* listMPInName);
int32_t System_ipcListMPCreate(uint32_t regionId, System_LinkId linkId, ListMP_Handle* pOutHndl,
                               ListMP_Handle* pInHndl, GateMP_Handle* pOutHndleGate, GateMP_Handle* pInHndleGate);
int32_t System_ipcListMPOpen(System_LinkId linkId, ListMP_Handle* pOutHndl, ListMP_Handle* pInHndl);
int32_t System_ipcListMPClose(ListMP_Handle* pOutHndl, ListMP_Handle* pInHndl);
int32_t System_ipcListMPDelete(ListMP_Handle* pOutHndl, ListMP_Handle* pInHndl, GateMP_Handle* pOutHndleGate,
                               GateMP_Handle* pInHndleGate);
int32_t System_ipcListMPReset(ListMP_Handle pOutHndl, ListMP_Handle pInHndl);
// size bytes of the region's heap, or null.
void* System_ipcListMPAllocListElemMem(uint32_t regionId, uint32_t size);
int32_t System_ipcListMPFreeListElemMem(uint32_t regionId, void* ptr, uint32_t size);

// A slave core's symbol: its address in the core's image, and its contents
// read as physical memory at that address.
int32_t System_ipcGetSlaveCoreSymbolAddress(const char* symbolName, uint32_t procId, uint32_t* symAddress);
int32_t System_ipcCopySlaveCoreSymbolContents(const char* symbolName, uint32_t procId, void* dst, uint32_t size);
