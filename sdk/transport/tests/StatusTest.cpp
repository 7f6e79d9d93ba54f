/*
 * Pins the text of each status from 0 down to -23, the fallback text outside that range, and the
 * numbers behind four enumerators.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "kcap/IpcStatus.h"

namespace {

struct StatusText {
  int32_t value;
  const char* text;
};

// The last four rows probe one step past either end and both int32_t limits. INT32_MIN matters for
// a lookup that negates its argument, since the result does not fit in int32_t.
const StatusText kTexts[] = {
    {0, "Success"},
    {-1, "Unable to open device or file"},
    {-2, "Device or file not open"},
    {-3, "Operation timed out"},
    {-4, "Device or file does not exist"},
    {-5, "Invalid argument"},
    {-6, "Null pointer"},
    {-7, "Unable to map or unmap memory region"},
    {-8, "Failed calling ioctl"},
    {-9, "Firmware load failed"},
    {-10, "Failed synchronization"},
    {-11, "Insufficient space for the requested operation"},
    {-12, "Task stopped"},
    {-13, "Task running"},
    {-14, "The command failed"},
    {-15, "Invalid or unknown command"},
    {-16, "Request not implemented"},
    {-17, "Operation canceled"},
    {-18, "Read operation failed"},
    {-19, "Write operation failed"},
    {-20, "Device busy"},
    {-21, "Watchdog reset occurred (sdk controlled)"},
    {-22, "Message protocol error"},
    {-23, "Watchdog reset occurred (on board)"},
    {1, "Unknown error"},
    {-24, "Unknown error"},
    {INT32_MIN, "Unknown error"},
    {INT32_MAX, "Unknown error"},
};

TEST(IpcStatus, EveryValueHasItsExactText) {
  for (const StatusText& t : kTexts) {
    EXPECT_STREQ(kcap::statusName(t.value), t.text) << "value " << t.value;
  }
}

TEST(IpcStatus, EnumeratorsMatchTheirValues) {
  // These numbers also arrive as the status in a board's reply header, so renumbering an
  // enumerator would change what a reply means.
  EXPECT_EQ(kcap::IPC_SYNC_FAILED, -10);
  EXPECT_EQ(kcap::IPC_NO_SPACE, -11);
  EXPECT_EQ(kcap::IPC_PROTOCOL_ERROR, -22);
  EXPECT_EQ(kcap::IPC_WATCHDOG_BOARD, -23);
}

}  // namespace
