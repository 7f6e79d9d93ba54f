// Delivery of a function's message interrupts: one thread calls the
// driver's ISR for every message the function raises, under the
// interrupt's lock at DIRQL, and then runs the DPC the ISR queued (as the
// processor that took the interrupt does); one more thread runs DPCs
// queued from elsewhere.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "kcap/pcie/function.h"

namespace kcap::kmdf {

struct DeviceNode;
struct InterruptObj;

struct InterruptDelivery {
  std::thread irqThread;
  std::thread dpcThread;
  std::atomic<bool> stop{false};
  std::mutex dpcMu;
  std::condition_variable dpcCv;
  std::deque<InterruptObj*> dpcQueue;
  uint32_t seen[pcie::kMaxMsi] = {};
};

// Messages raised before the start are not delivered.
void startInterruptDelivery(DeviceNode* n);
void stopInterruptDelivery(DeviceNode* n);
// Queues the interrupt's DPC once; false while it is queued already.
bool queueDpc(InterruptObj* i);

}  // namespace kcap::kmdf
