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

// The API status (kCAP_STATUS_* of kcap_status.h) of an internal result:
// success for every value >= 0, the mapped status for the result codes that
// have one, kCAP_STATUS_GENERAL_FAILURE for any other.
int apiStatusFromIpc(int result) noexcept;
// The same for the send of a video frame to a board's decoder, whose mapping
// differs: no space gives kCAP_STATUS_BUFFER_SPACE, time-out
// kCAP_STATUS_TIMEOUT, any other failure kCAP_STATUS_GENERAL_FAILURE.
int apiStatusFromFrameSend(int result) noexcept;

// Checks a reply to a request of `command` against the bytes received: the
// header's size equals length, and the payload is the command's reply record
// (or a Null message carrying a failure, or Null for a command without reply
// data). IPC_SUCCESS or IPC_PROTOCOL_ERROR.
int checkReply(const message::Message_t& reply, int length, uint32_t command) noexcept;

// Builds the request header of a host command from the command table and
// runs the transaction: the API status. Commands not in the table give
// kCAP_STATUS_NOT_IMPLEMENTED and nothing is sent. timeoutMs 0 uses
// defaultTimeoutMs; nowMs stamps the header.
// The caller has set board, channel, sub channel and the payload.
int issueCommand(Channel& control, message::Message_t& message, uint32_t command, uint32_t timeoutMs,
                 uint32_t defaultTimeoutMs, uint64_t nowMs);

}  // namespace kcap
