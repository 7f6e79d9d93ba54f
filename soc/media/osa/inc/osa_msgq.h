// Message queues of the media framework: rings of 32 message pointers.
#pragma once

#include <cstdint>
#include <pthread.h>

#define OSA_MSGQ_LEN_MAX 32

// The sender waits for the acknowledgement.
#define OSA_MSG_FLAG_WAIT_ACK 0x0002
// The parameter block is freed (process heap) together with the message.
#define OSA_MSG_FLAG_FREE_PRM 0x0004

struct OSA_MsgqHndl;

typedef struct {
    OSA_MsgqHndl* pTo;
    OSA_MsgqHndl* pFrom;  // ack queue, or none
    void* pPrm;
    int32_t status;
    uint16_t cmd;
    uint16_t flags;
} OSA_MsgHndl;

struct OSA_MsgqHndl {
    uint32_t curRd;
    uint32_t curWr;
    uint32_t len;
    uint32_t count;
    uint32_t putWaiters;  // senders held while the queue is full
    OSA_MsgHndl* queue[OSA_MSGQ_LEN_MAX];
    pthread_mutex_t lock;
    pthread_cond_t condRd;
    pthread_cond_t condWr;
};

int OSA_msgqCreate(OSA_MsgqHndl* hndl);
int OSA_msgqDelete(OSA_MsgqHndl* hndl);
// Allocates a message (status 0) and puts it into to, waiting while to is
// full; returns it in *msg when given. -1 when it cannot be allocated.
int OSA_msgqSendMsg(OSA_MsgqHndl* to, OSA_MsgqHndl* from, uint16_t cmd, void* prm, uint16_t flags, OSA_MsgHndl** msg);
int OSA_msgqRecvMsg(OSA_MsgqHndl* hndl, OSA_MsgHndl** msg, int32_t timeout);
int OSA_msgqPutMsg(OSA_MsgqHndl* hndl, OSA_MsgHndl* msg, int32_t timeout);
// Takes the oldest message without waiting for new ones, but waits while a
// sender is held by the full queue: what such a sender puts is taken too.
// -1 when nothing is left. For emptying a queue that is going away.
int OSA_msgqTakePending(OSA_MsgqHndl* hndl, OSA_MsgHndl** msg);
// Stores status in msg and puts it into its ack queue; 0, or -1 (and the
// message freed) when it has none.
int OSA_msgqSendAck(OSA_MsgHndl* msg, int32_t status);
OSA_MsgHndl* OSA_msgqAllocMsg(OSA_MsgqHndl* to, OSA_MsgqHndl* from, uint16_t cmd, void* prm, uint16_t flags);
int OSA_msgqFreeMsgHndl(OSA_MsgHndl* msg);
// Messages queued (for the owner's bookkeeping).
uint32_t OSA_msgqGetQueuedCount(OSA_MsgqHndl* hndl);

static inline void* OSA_msgGetPrm(OSA_MsgHndl* msg) { return msg->pPrm; }
static inline uint16_t OSA_msgGetCmd(OSA_MsgHndl* msg) { return msg->cmd; }
static inline int32_t OSA_msgGetStatus(OSA_MsgHndl* msg) { return msg->status; }
static inline uint16_t OSA_msgGetFlags(OSA_MsgHndl* msg) { return msg->flags; }
