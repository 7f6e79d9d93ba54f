// Framework resource lists and interrupts: one interrupt object per MSI
// message, made while the hardware is prepared.
#include "host.h"

using namespace kcap::kmdf;

// Gives access to resource descriptors by index and builds interrupt objects from a raw and a
// translated one. The node's nextMessage counter ties each new interrupt to the next MSI message,
// and the device keeps a list of its interrupts. Deferred work goes through queueDpc, while
// WdfInterruptSynchronize runs a callback under the interrupt's own lock.
ULONG WdfCmResourceListGetCount(WDFCMRESLIST l) {
  return static_cast<ULONG>(reinterpret_cast<ResList*>(l)->items.size());
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST l, ULONG i) {
  auto* r = reinterpret_cast<ResList*>(l);
  return i < r->items.size() ? &r->items[i] : nullptr;
}

NTSTATUS WdfInterruptCreate(WDFDEVICE h, PWDF_INTERRUPT_CONFIG cfg, PWDF_OBJECT_ATTRIBUTES attrs, WDFINTERRUPT* out) {
  auto* d = reinterpret_cast<DeviceObj*>(h);
  DeviceNode* n = d->node;
  if (!cfg->EvtInterruptIsr || !cfg->InterruptRaw || !cfg->InterruptTranslated) return STATUS_INVALID_PARAMETER;
  if (!(cfg->InterruptTranslated->Flags & CM_RESOURCE_INTERRUPT_MESSAGE)) return STATUS_NOT_SUPPORTED;
  // With a MessageCount of 2, messages 0 and 1 are handed out and a third create fails. The
  // counter moves only after the checks, so a refused call uses up no message.
  if (n->nextMessage >= cfg->InterruptRaw->u.MessageInterrupt.Raw.MessageCount) return STATUS_INSUFFICIENT_RESOURCES;
  auto* i = new InterruptObj;
  i->config = *cfg;
  i->device = d;
  i->messageId = n->nextMessage++;
  i->createdAtPrepare = true;
  applyAttributes(i, attrs, d);
  d->interrupts.push_back(i);
  *out = reinterpret_cast<WDFINTERRUPT>(i);
  return STATUS_SUCCESS;
}

BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT h) {
  return queueDpc(reinterpret_cast<InterruptObj*>(h)) ? TRUE : FALSE;
}

BOOLEAN WdfInterruptSynchronize(WDFINTERRUPT h, PFN_WDF_INTERRUPT_SYNCHRONIZE cb, WDFOBJECT ctx) {
  auto* i = reinterpret_cast<InterruptObj*>(h);
  std::lock_guard<std::mutex> lock(i->lock);
  // Declared after the lock, so the level is restored before the lock is released. The lock is not
  // recursive: the callback must not synchronize on the same interrupt again.
  IrqlScope irql(DIRQL_LEVEL);
  return cb(h, ctx);
}

WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT h) {
  return reinterpret_cast<WDFDEVICE>(reinterpret_cast<InterruptObj*>(h)->device);
}

VOID WdfInterruptGetInfo(WDFINTERRUPT h, PWDF_INTERRUPT_INFO info) {
  auto* i = reinterpret_cast<InterruptObj*>(h);
  info->MessageNumber = i->messageId;
  info->MessageSignaled = TRUE;
  info->Vector = i->config.InterruptTranslated->u.MessageInterrupt.Translated.Vector + i->messageId;
  info->Irql = DIRQL_LEVEL;
}
