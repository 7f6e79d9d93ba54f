#include "kcap/Transaction.h"

#include <chrono>
#include <cstddef>

#include "kcap/IpcStatus.h"
#include "kcap/TransportLog.h"
#include "kcap_status.h"

namespace kcap {

using message::MessageHeader_t;
using message::Message_t;

namespace {

// Mappings of result codes onto API statuses; codes not listed are general
// failures.
struct IpcToApi {
  IpcStatus_t ipc;
  kCAPStatus_t api;
};
// Commands and everything else.
constexpr IpcToApi kIpcToApi[] = {
    {IPC_PROTOCOL_ERROR, kCAP_STATUS_IPC_FAULT},
    {IPC_INVALID_ARGUMENT, kCAP_STATUS_INVALID_PARAM},
    {IPC_TIMEOUT, kCAP_STATUS_TIMEOUT},
};
// A video frame sent to a board's decoder: a full ring is reported as such.
constexpr IpcToApi kFrameSendToApi[] = {
    {IPC_NO_SPACE, kCAP_STATUS_BUFFER_SPACE},
    {IPC_TIMEOUT, kCAP_STATUS_TIMEOUT},
};

template <size_t N>
int mapResult(const IpcToApi (&table)[N], int result) noexcept {
  if (result >= 0) {
    return kCAP_STATUS_SUCCESS;
  }
  for (const IpcToApi& m : table) {
    if (m.ipc == result) {
      return static_cast<int>(m.api);
    }
  }
  return kCAP_STATUS_GENERAL_FAILURE;
}

}  // namespace

int apiStatusFromIpc(int result) noexcept { return mapResult(kIpcToApi, result); }

int apiStatusFromFrameSend(int result) noexcept { return mapResult(kFrameSendToApi, result); }

int checkReply(const Message_t& reply, int length, uint32_t command) noexcept {
  if (message::checkReceived(&reply, length) != 0) {
    return IPC_PROTOCOL_ERROR;
  }
  const MessageHeader_t& h = reply.header;
  const message::CommandInfo* info = message::findCommand(command);
  if (info == nullptr || !info->hasReply) {
    return IPC_PROTOCOL_ERROR;
  }
  const uint32_t nullSize = message::kHeaderSize + message::payloadSize(message::PT_NULL);
  if (h.type == message::PT_NULL) {
    // A failure is always reported in a Null message; success in a Null
    // message only where the command returns no data.
    return (h.size == nullSize && (h.status < 0 || info->replyType == message::PT_NULL)) ? IPC_SUCCESS
                                                                                        : IPC_PROTOCOL_ERROR;
  }
  if (h.type != info->replyType || message::isVariablePayload(h.type) ||
      h.size != message::kHeaderSize + message::payloadSize(h.type)) {
    return IPC_PROTOCOL_ERROR;
  }
  return IPC_SUCCESS;
}

int Channel::transact(Message_t& message, uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard<std::recursive_mutex> receiveLock(receiveMutex_);
  std::lock_guard<std::recursive_mutex> sendLock(sendMutex_);

  MessageHeader_t& h = message.header;
  if (!hasRings()) {
    return IPC_NOT_OPEN;
  }
  if (h.size < message::kHeaderSize || h.size > message::kMaxMessageSize) {
    return IPC_INVALID_ARGUMENT;  // never read beyond the message buffer
  }
  const uint32_t requestId = ++requestCounter_;
  h.id = requestId;
  const uint32_t command = h.command;
  const char* board = name_.c_str();
  transportLog(LOG_DEBUG, board, "IPC_SEND cmd(%d) msgtype(%d) chan(%d) sub(%d) requestId(%d)",
               static_cast<int>(h.command), static_cast<int>(h.type), static_cast<int>(h.channel),
               static_cast<int>(h.subChannel), static_cast<int>(h.id));

  int r = send(&message, h.size, kTransactSendTimeoutMs);
  if (r < 0) {
    return r;
  }
  // Read on until the reply with this id arrives or the deadline passes: a
  // late reply to an earlier request is dropped instead of failing this one.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool discarded = false;
  for (;;) {
    const auto now = Clock::now();
    // Rounded up, so that a receive that runs out never ends before the deadline.
    const auto left = now < deadline ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count() : 0;
    r = receive(message, static_cast<uint32_t>(left));
    if (r < 0) {
      // No reply of our own in time; if only foreign replies came, the
      // exchange is out of step.
      h.id = requestId;
      return discarded ? IPC_PROTOCOL_ERROR : r;
    }
    if (message::checkReceived(&message, r) == 0 && h.id != requestId) {
      transportLog(LOG_ERROR, board,
                   "IPC Transaction error : responseId(%u) does not match requestId(%u), response discarded.", h.id,
                   requestId);
      discarded = true;
      if (Clock::now() >= deadline) {
        h.id = requestId;
        return IPC_PROTOCOL_ERROR;
      }
      continue;
    }
    break;
  }
  if (checkReply(message, r, command) != 0) {
    transportLog(LOG_ERROR, board,
                 "IPC Transaction error : reply to requestId(%u) does not fit command %u (type %u, size %u, %d bytes).",
                 requestId, command, h.type, h.size, r);
    h.id = requestId;
    return IPC_PROTOCOL_ERROR;
  }
  r = h.status;
  transportLog(LOG_DEBUG, board, "IPC_RECV cmd(%d) msgtype(%d) chan(%d) sub(%d) requestId(%d) CMD_RESULT: %s",
               static_cast<int>(h.command), static_cast<int>(h.type), static_cast<int>(h.channel),
               static_cast<int>(h.subChannel), static_cast<int>(h.id), statusName(r));
  return r;
}

int issueCommand(Channel& control, Message_t& message, uint32_t command, uint32_t timeoutMs,
                 uint32_t defaultTimeoutMs, uint64_t nowMs) {
  const message::CommandTable& table = message::kCAPCommandTable();
  const auto it = table.find(command);
  if (it == table.end()) {
    transportLog(LOG_ERROR, control.name().c_str(), "FW command %u is not mapped to any known board message type.",
                 command);
    return kCAP_STATUS_NOT_IMPLEMENTED;
  }
  if (timeoutMs == 0) {
    timeoutMs = defaultTimeoutMs != 0 ? defaultTimeoutMs : kDefaultIpcTimeoutMs;
  }
  MessageHeader_t& h = message.header;
  h.command = command;
  h.type = it->second.type;
  h.size = it->second.size;
  h.time = nowMs;
  const int r = control.transact(message, timeoutMs);
  if (r >= 0) {
    return kCAP_STATUS_SUCCESS;
  }
  transportLog(LOG_ERROR, control.name().c_str(), "Error processing requestId(%u) : %s", h.id, statusName(r));
  return apiStatusFromIpc(r);
}

}  // namespace kcap
