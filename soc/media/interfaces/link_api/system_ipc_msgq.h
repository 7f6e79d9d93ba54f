// One link command on its way between processors: a MessageQ message whose
// head names the target link and command, followed by the parameter block.
// The acknowledgement is the same message sent back with status set and the
// parameter area possibly rewritten with the reply. Shared byte for byte with
// the firmware of the other cores.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/abi.h"

// Size of every link-command message: the 52-byte head plus at most
// SYSTEM_IPC_MSGQ_MAX_PRM_SIZE bytes of parameters.
#define SYSTEM_IPC_MSGQ_MSG_SIZE (96u * 1024u)
#define SYSTEM_IPC_MSGQ_HEAD_SIZE 52u
#define SYSTEM_IPC_MSGQ_MAX_PRM_SIZE (SYSTEM_IPC_MSGQ_MSG_SIZE - SYSTEM_IPC_MSGQ_HEAD_SIZE)

// Queue names: "%s_MSGQ" (command queue) and "%s_ACK_MSGQ"
// (acknowledgement queue) with the processor's name; message heap name.
#define SYSTEM_IPC_MSGQ_NAME_FORMAT "%s_MSGQ"
#define SYSTEM_IPC_ACK_MSGQ_NAME_FORMAT "%s_ACK_MSGQ"
#define SYSTEM_IPC_MSGQ_HEAP_NAME "IPC_MSGQ_MSG_HEAP"

typedef struct __attribute__((packed)) {
    coreipc::MessageQMsgHeader msgHeader;  // msgId: low 16 bits of linkId; reply queue: sender's ack queue
    uint32_t linkId;
    uint32_t cmd;
    uint32_t prmSize;  // bytes of parameters that follow
    uint32_t waitAck;  // 1: the sender waits for the acknowledgement
    int32_t status;    // 0 when sent; the receiver's result in the acknowledgement
    uint8_t payload[]; // prmSize bytes
} System_IpcMsgQMsg;

static_assert(offsetof(System_IpcMsgQMsg, linkId) == 32, "System_IpcMsgQMsg layout");
static_assert(offsetof(System_IpcMsgQMsg, cmd) == 36, "System_IpcMsgQMsg layout");
static_assert(offsetof(System_IpcMsgQMsg, prmSize) == 40, "System_IpcMsgQMsg layout");
static_assert(offsetof(System_IpcMsgQMsg, waitAck) == 44, "System_IpcMsgQMsg layout");
static_assert(offsetof(System_IpcMsgQMsg, status) == 48, "System_IpcMsgQMsg layout");
static_assert(offsetof(System_IpcMsgQMsg, payload) == SYSTEM_IPC_MSGQ_HEAD_SIZE, "System_IpcMsgQMsg layout");
static_assert(sizeof(System_IpcMsgQMsg) == SYSTEM_IPC_MSGQ_HEAD_SIZE, "System_IpcMsgQMsg layout");
