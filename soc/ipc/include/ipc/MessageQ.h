// Message queues: variable-size messages in shared memory, sent to a queue
// id and received from an own queue with a time-out in milliseconds.
#pragma once

#include "ipc/abi.h"
#include "ipc/Osal.h"

#include <cstdint>

using MessageQ_QueueId = uint32_t;
using MessageQ_QueueIndex = uint16_t;
using MessageQ_MsgHeader = coreipc::MessageQMsgHeader;
using MessageQ_Msg = MessageQ_MsgHeader*;
using MessageQ_Config = coreipc::MessageQConfigWire;

// As a 32-bit queue id this is 0x0000FFFF, which would also be index 0xFFFF on processor 0, so
// that index cannot stand for a real queue.
constexpr uint16_t MessageQ_INVALIDMESSAGEQ = 0xFFFF;
constexpr uint16_t MessageQ_STATICMSG = 0xFFFF;
constexpr uint32_t MessageQ_FOREVER = coreipc::kMqWaitForever;
// A single bit, bit 12, so it can be set or cleared without touching the other bits of a flags
// word.
constexpr uint16_t MessageQ_TRACEMASK = 0x1000;
// The message heap's name on the host and on every core.
constexpr const char* MessageQ_MSGHEAP_NAME = coreipc::kMsgHeapName;

// Positive, while the error codes are negative. Test for a result below zero, since a test for
// nonzero would take this one for a failure.
constexpr int32_t MessageQ_S_ALREADYSETUP = 1;
constexpr int32_t MessageQ_E_INVALIDARG = -2;
constexpr int32_t MessageQ_E_MEMORY = -3;
constexpr int32_t MessageQ_E_NOTFOUND = -5;
constexpr int32_t MessageQ_E_TIMEOUT = -6;
constexpr int32_t MessageQ_E_INVALIDSTATE = -7;
constexpr int32_t MessageQ_E_OSFAILURE = -8;
constexpr int32_t MessageQ_E_INVALIDMSG = -11;
constexpr int32_t MessageQ_E_CANNOTFREESTATICMSG = -18;
constexpr int32_t MessageQ_E_UNBLOCKED = -19;

struct MessageQ_Params {
    void* synchronizer;
    uint32_t reserved;
};
struct MessageQ_Object {
    uint32_t knlObject;
    MessageQ_QueueId queueId;
};
using MessageQ_Handle = MessageQ_Object*;

void MessageQ_getConfig(MessageQ_Config* cfg);
int32_t MessageQ_setup(const MessageQ_Config* cfg);
int32_t MessageQ_destroy();
void MessageQ_Params_init(MessageQ_Params* params);
MessageQ_Handle MessageQ_create(const char* name, const MessageQ_Params* params);
int32_t MessageQ_delete(MessageQ_Handle* handlePtr);
// Yields a queue id, not a handle. That is enough for MessageQ_put, but MessageQ_get,
// MessageQ_count and MessageQ_unblock need the handle that MessageQ_create returns.
int32_t MessageQ_open(const char* name, MessageQ_QueueId* queueId);
int32_t MessageQ_close(MessageQ_QueueId* queueId);
MessageQ_QueueId MessageQ_getQueueId(MessageQ_Handle handle);
MessageQ_Msg MessageQ_alloc(uint16_t heapId, uint32_t size);
int32_t MessageQ_free(MessageQ_Msg msg);
int32_t MessageQ_put(MessageQ_QueueId queueId, MessageQ_Msg msg);
int32_t MessageQ_get(MessageQ_Handle handle, MessageQ_Msg* msg, uint32_t timeoutMs);
int32_t MessageQ_count(MessageQ_Handle handle);
void MessageQ_unblock(MessageQ_Handle handle);
int32_t MessageQ_registerHeap(IHeap_Handle heap, uint16_t heapId);
int32_t MessageQ_unregisterHeap(uint16_t heapId);
void MessageQ_setReplyQueue(MessageQ_Handle handle, MessageQ_Msg msg);
void MessageQ_staticMsgInit(MessageQ_Msg msg, uint32_t size);
void MessageQ_setMsgTrace(MessageQ_Msg msg, bool traceFlag);
int32_t MessageQ_attach(uint16_t remoteProcId, void* sharedAddr);
int32_t MessageQ_detach(uint16_t remoteProcId);
uint32_t MessageQ_sharedMemReq(void* sharedAddr);

// The inline accessors read and write the header directly without a null check, so msg has to
// point to a mapped message.
inline uint16_t MessageQ_getMsgId(MessageQ_Msg msg) { return msg->msgId; }
inline void MessageQ_setMsgId(MessageQ_Msg msg, uint16_t id) { msg->msgId = id; }
inline uint32_t MessageQ_getMsgSize(MessageQ_Msg msg) { return msg->msgSize; }
// Packs the processor into the upper 16 bits and the queue index into the lower: processor 2 with
// index 5 gives 0x00020005. The invalid index is tested first, because packing it with processor 2
// would give 0x0002FFFF, which no longer equals MessageQ_INVALIDMESSAGEQ. The cast before the
// shift keeps the arithmetic unsigned.
inline MessageQ_QueueId MessageQ_getReplyQueue(MessageQ_Msg msg)
{
    return msg->replyId == MessageQ_INVALIDMESSAGEQ ? MessageQ_INVALIDMESSAGEQ
                                                    : (uint32_t(msg->replyProc) << 16) | msg->replyId;
}
