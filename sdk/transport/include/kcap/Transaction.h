// Request/reply transaction on a control channel and the mapping of its
// results onto the status codes of the exported API.
#pragma once

#include <cstdint>

#include "kcap/Channel.h"
#include "kcap/Message.h"

namespace kcap {

// Time-out of the request's send, and the IPC time-out used when none is set.
constexpr uint32_t kTransactSendTimeoutMs = 100;
constexpr uint32_t kDefaultIpcTimeoutMs = 2000;

// API status codes a transaction can produce.
enum TransactionApiStatus : int {
  API_STATUS_SUCCESS = 0,
  API_STATUS_NOT_IMPLEMENTED = 7,
  API_STATUS_TIMED_OUT = 8,
  API_STATUS_FAILURE = 9,
  API_STATUS_INVALID_PARAMETER = 11,
  API_STATUS_IPC_FAULT = 12,
};

// Internal result -> API status: >= 0 -> 0, -22 -> 12, -5 -> 11, -3 -> 8,
// any other negative value -> 9.
int apiStatusFromIpc(int result) noexcept;

// Checks a reply to a request of `command` against the bytes received: the
// header's size equals length, and the payload is the command's reply record
// (or a Null message carrying a failure, or Null for a command without reply
// data). 0 or -22.
int checkReply(const message::Message_t& reply, int length, uint32_t command) noexcept;

// Builds the request header of a host command from the command table and
// runs the transaction: the API status. Commands not in the table give 7 and
// nothing is sent. timeoutMs 0 uses defaultTimeoutMs; nowMs stamps the header.
// The caller has set board, channel, sub channel and the payload.
int issueCommand(Channel& control, message::Message_t& message, uint32_t command, uint32_t timeoutMs,
                 uint32_t defaultTimeoutMs, uint64_t nowMs);

}  // namespace kcap
