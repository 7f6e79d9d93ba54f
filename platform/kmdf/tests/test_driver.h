// A small driver of the tests' own: one exclusive device per function with
// an echo device control, one interrupt per message resource whose DPC
// pulses the named event "test0.msi0", and counters of file cleanups and
// hardware releases; a gate that holds requests in the driver.
#pragma once

#include <atomic>
#include <cstdint>

#include "wdf.h"

namespace kcap::test {

DEFINE_GUID(TEST_INTERFACE_GUID, 0x12345678, 0x1111, 0x2222, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66);

// The echo request: the output is the input reversed.
constexpr ULONG kEchoIoctl = 0x222000;
// A request that stays in the driver while the gate is shut.
constexpr ULONG kGateIoctl = 0x222008;
// Reads the caller's memory named by a PeekRequest (as a driver locks a user
// buffer) and returns those bytes.
constexpr ULONG kPeekIoctl = 0x22200C;
struct PeekRequest {
  uint64_t address;
  uint64_t length;
};
void shutGate();
void openGate();
// Requests waiting at the gate.
int gateWaiters();

extern std::atomic<int> g_cleanups;
extern std::atomic<int> g_releases;
// Milliseconds the DPC waits between setting and clearing the event.
extern std::atomic<int> g_dpcHoldMs;

NTSTATUS testDriverEntry(PDRIVER_OBJECT drv, PUNICODE_STRING path);

}  // namespace kcap::test
