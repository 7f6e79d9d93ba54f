// Delivery of message interrupts to the driver's ISR and DPC.
#include "interrupts.h"

#include <chrono>
#include <cstdint>

#include "pnp.h"
#include "services.h"

namespace kcap::kmdf {

namespace {

// Set while the interrupt thread runs an ISR: a DPC it queues runs on that
// thread as soon as the ISR returns, as on the processor that took the
// interrupt, instead of waking the DPC thread.
thread_local bool t_inIsr = false;

void runDpc(InterruptObj* i) {
  i->dpcQueued = false;
  IrqlScope irql(DISPATCH_LEVEL);
  if (i->config.EvtInterruptDpc)
    i->config.EvtInterruptDpc(reinterpret_cast<WDFINTERRUPT>(i), reinterpret_cast<WDFOBJECT>(i->device));
}

// Runs the DPCs queued so far (on the calling thread).
void drainDpcs(InterruptDelivery& d) {
  std::unique_lock<std::mutex> lock(d.dpcMu);
  while (!d.dpcQueue.empty()) {
    InterruptObj* i = d.dpcQueue.front();
    d.dpcQueue.pop_front();
    lock.unlock();
    runDpc(i);
    lock.lock();
  }
}

// Calls the ISR of every message raised since the last pass.
void deliverRaised(DeviceNode* n) {
  auto& st = n->fn->state();
  for (unsigned v = 0; v < pcie::kMaxMsi; ++v) {
    uint32_t now = st.msiRaised[v].load();
    while (n->irq.seen[v] != now) {
      ++n->irq.seen[v];
      InterruptObj* target = nullptr;
      for (auto* i : n->device->interrupts)
        if (i->messageId == v) target = i;
      if (!target) continue;  // no interrupt object for this message
      {
        std::lock_guard<std::mutex> lock(target->lock);
        IrqlScope irql(DIRQL_LEVEL);
        t_inIsr = true;
        target->config.EvtInterruptIsr(reinterpret_cast<WDFINTERRUPT>(target), v);
        t_inIsr = false;
      }
      drainDpcs(n->irq);
    }
  }
}

// Between interrupts the thread polls before it sleeps, as a guest's idle
// processor does: for the usual poll while interrupts come far apart, for up
// to the answer-poll window while they follow each other closely (the reply
// to each of a run of device requests).
void irqLoop(DeviceNode* n) {
  sim::nameThread("kcapsim-irq");
  auto& st = n->fn->state();
  int pollUs = sim::pollMicroseconds();
  while (!n->irq.stop) {
    uint32_t seq = st.msiSeq.load();
    deliverRaised(n);
    if (st.msiSeq.load() != seq) continue;
    const auto start = std::chrono::steady_clock::now();
    const bool raised = sim::pollThenWait(&st.msiSeq, seq, &st.msiSleepers, 100, pollUs);
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    pollUs = sim::adaptPollMicroseconds(pollUs, raised ? waited.count() : INT64_MAX, sim::pollMicroseconds(),
                                        sim::answerPollMicroseconds());
  }
}

void dpcLoop(DeviceNode* n) {
  sim::nameThread("kcapsim-dpc");
  InterruptDelivery& d = n->irq;
  std::unique_lock<std::mutex> lock(d.dpcMu);
  while (!d.stop) {
    if (d.dpcQueue.empty()) {
      d.dpcCv.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    InterruptObj* i = d.dpcQueue.front();
    d.dpcQueue.pop_front();
    lock.unlock();
    runDpc(i);
    lock.lock();
  }
}

}  // namespace

void startInterruptDelivery(DeviceNode* n) {
  for (unsigned v = 0; v < pcie::kMaxMsi; ++v) n->irq.seen[v] = n->fn->state().msiRaised[v].load();
  n->irq.stop = false;
  n->irq.irqThread = std::thread([n] { irqLoop(n); });
  n->irq.dpcThread = std::thread([n] { dpcLoop(n); });
}

void stopInterruptDelivery(DeviceNode* n) {
  n->irq.stop = true;
  n->fn->state().msiSeq.fetch_add(1);  // ends a poll as well as a sleep
  sim::futexWakeAll(&n->fn->state().msiSeq);
  n->irq.dpcCv.notify_all();
  if (n->irq.irqThread.joinable()) n->irq.irqThread.join();
  if (n->irq.dpcThread.joinable()) n->irq.dpcThread.join();
  n->irq.dpcQueue.clear();
}

bool queueDpc(InterruptObj* i) {
  bool expected = false;
  if (!i->dpcQueued.compare_exchange_strong(expected, true)) return false;
  InterruptDelivery& d = i->device->node->irq;
  {
    std::lock_guard<std::mutex> lock(d.dpcMu);
    d.dpcQueue.push_back(i);
  }
  // The interrupt thread runs what its ISR queued; other callers' DPCs go
  // to the DPC thread.
  if (!t_inIsr) d.dpcCv.notify_all();
  return true;
}

}  // namespace kcap::kmdf
