/*
 * kcap_status: status codes of the exported API, part of kcap_sdk.h.
 *
 * A header of its own so that the transport, which the board program
 * shares, maps its result codes onto these without the rest of the API.
 */
#ifndef KCAP_STATUS_H
#define KCAP_STATUS_H

#include <stdint.h>

typedef uint32_t kCAPStatus_t;

enum {
  kCAP_STATUS_SUCCESS = 0,
  kCAP_STATUS_SDK_NOT_OPEN = 1,
  kCAP_STATUS_PENDING_OPEN = 2,
  kCAP_STATUS_NO_BOARDS = 3,
  kCAP_STATUS_INVALID_POINTER = 4,
  kCAP_STATUS_CHANNEL_RANGE = 5,
  kCAP_STATUS_BOARD_RANGE = 6,
  kCAP_STATUS_NOT_IMPLEMENTED = 7,
  kCAP_STATUS_TIMEOUT = 8,
  kCAP_STATUS_GENERAL_FAILURE = 9,
  kCAP_STATUS_VOUT_RANGE = 10,
  kCAP_STATUS_INVALID_PARAM = 11,
  kCAP_STATUS_IPC_FAULT = 12,
  kCAP_STATUS_NOT_SUPPORTED = 13,
  kCAP_STATUS_INDEX_RANGE = 14,
  kCAP_STATUS_BUFFER_SPACE = 15
};

#endif /* KCAP_STATUS_H */
