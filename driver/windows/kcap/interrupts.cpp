// MSI interrupts, their named events, and the doorbell to the board.
#include "kcap.h"

namespace {

BOOLEAN kcapEvtInterruptIsr(WDFINTERRUPT Interrupt, ULONG MessageID);
VOID kcapEvtInterruptDpc(WDFINTERRUPT Interrupt, WDFOBJECT Device);
NTSTATUS kcapEvtInterruptEnable(WDFINTERRUPT Interrupt, WDFDEVICE Device);
NTSTATUS kcapEvtInterruptDisable(WDFINTERRUPT Interrupt, WDFDEVICE Device);
VOID kcapEvtInterruptContextCleanup(WDFOBJECT Interrupt);

// Must run under the interrupt's lock, because the ISR reads and clears the same flag. The DPC
// gets there through WdfInterruptSynchronize; the enable callback is entered with the lock already
// held.
BOOLEAN kcapInterruptArm(WDFINTERRUPT Interrupt, WDFOBJECT Context) {
  UNREFERENCED_PARAMETER(Context);
  kcapGetInterruptContext(Interrupt)->armed = TRUE;
  return TRUE;
}

BOOLEAN kcapInterruptDisarm(WDFINTERRUPT Interrupt, WDFOBJECT Context) {
  UNREFERENCED_PARAMETER(Context);
  kcapGetInterruptContext(Interrupt)->armed = FALSE;
  return TRUE;
}

}  // namespace

NTSTATUS kcapConfigureInterrupts(PDEVICE_CONTEXT ctx, PCM_PARTIAL_RESOURCE_DESCRIPTOR Raw,
                                 PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated) {
  KCAP_ENTRY("kcapConfigureInterrupts");
  LONG dev = (LONG)ctx->deviceIndex;
  if (!(Translated->Flags & CM_RESOURCE_INTERRUPT_MESSAGE)) {
    kcapTrace(KCAP_INFO, dev, "Legacy Interrupt (IRQ) level: 0x%0x, Vector: 0x%0x\n", Translated->u.Interrupt.Level,
              Translated->u.Interrupt.Vector);
    kcapTrace(KCAP_ERROR, dev, "PnP manager attempted to assign a unsupported Legacy Interrupt resource.\n");
    KCAP_EXIT("kcapConfigureInterrupts");
    return (NTSTATUS)0xC0040037L;
  }
  // Only the raw form has a message count; in the translated one the same union holds level and
  // vector.
  ULONG messages = Raw->u.MessageInterrupt.Raw.MessageCount;
  kcapTrace(KCAP_INFO, dev, "Message Interrupt (MSI) level 0x%0x, Vector 0x%0x, MessageCount (trans=%u raw=%u)\n",
            Translated->u.MessageInterrupt.Translated.Level, Translated->u.MessageInterrupt.Translated.Vector,
            (ULONG)Translated->u.MessageInterrupt.Raw.MessageCount, messages);

  WDF_INTERRUPT_CONFIG config;
  WDF_INTERRUPT_CONFIG_INIT(&config, kcapEvtInterruptIsr, kcapEvtInterruptDpc);
  config.EvtInterruptEnable = kcapEvtInterruptEnable;
  config.EvtInterruptDisable = kcapEvtInterruptDisable;
  config.InterruptRaw = Raw;
  config.InterruptTranslated = Translated;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, INTERRUPT_CONTEXT);
  attributes.EvtCleanupCallback = kcapEvtInterruptContextCleanup;

  kcapTrace(KCAP_INFO, dev, "interruptCount=%lu\n", messages);
  // The table holds KCAP_MAX_INTERRUPTS; further messages get no object.
  ULONG count = messages < KCAP_MAX_INTERRUPTS ? messages : KCAP_MAX_INTERRUPTS;
  // Raised only after a successful create, so each entry below interruptCount is a valid object.
  // When a create fails, the earlier ones stay in the table and the error goes to the caller.
  ctx->interruptCount = 0;
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; i < count; ++i) {
    kcapTrace(KCAP_INFO, dev, "Creating WDFINTERRUPT object %lu of %lu\n", i + 1, messages);
    WDFINTERRUPT interrupt;
    status = WdfInterruptCreate(ctx->device, &config, &attributes, &interrupt);
    if (!NT_SUCCESS(status)) {
      kcapTrace(KCAP_ERROR, dev, "WdfInterruptCreate FAILED: (0x%lX) %!STATUS!\n", status);
      break;
    }
    PINTERRUPT_CONTEXT ic = kcapGetInterruptContext(interrupt);
    // Starts disarmed, without an event and with the counters at zero: the ISR queues no DPC until
    // the enable callback has armed it.
    RtlZeroMemory(ic, sizeof(*ic));
    ic->deviceIndex = ctx->deviceIndex;
    ctx->interrupts[ctx->interruptCount++] = interrupt;
  }
  KCAP_EXIT("kcapConfigureInterrupts");
  return status;
}

// Can be called again: messages that already have an event are skipped. After a failure the events
// made so far stay, and the next call goes on with the missing ones.
NTSTATUS kcapCreateInterruptEvents(PDEVICE_CONTEXT ctx) {
  KCAP_ENTRY("kcapCreateInterruptEvents");
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG n = 0; n < ctx->interruptCount; ++n) {
    PINTERRUPT_CONTEXT ic = kcapGetInterruptContext(ctx->interrupts[n]);
    if (ReadPointerAcquire((PVOID*)&ic->pEvent)) continue;
    // Room for 32 characters: the directory prefix takes 18 and a leaf such as kcap0.msi15 another
    // 11.
    DECLARE_UNICODE_STRING_SIZE(name, 32);
    RtlUnicodeStringPrintf(&name, KCAP_MSI_EVENT_KERNEL_FORMAT, ctx->deviceIndex, n);
    HANDLE handle = NULL;
    PKEVENT event = IoCreateNotificationEvent(&name, &handle);
    if (!event) {
      kcapTrace(KCAP_ERROR, (LONG)ctx->deviceIndex, "Unable to create NamedEvent\n");
      status = STATUS_DRIVER_INTERNAL_ERROR;
      break;
    }
    ic->hEvent = handle;
    // IoCreateNotificationEvent hands out a new event in the signaled state, so without this a
    // waiter would wake before any interrupt.
    KeClearEvent(event);
    // Published last: interrupts may already be running, and their DPC uses
    // the event once it sees it.
    InterlockedExchangePointer((PVOID*)&ic->pEvent, event);
    kcapTrace(KCAP_INFO, (LONG)ctx->deviceIndex, "Created NamedEvent %wZ pEvent=%p hEvent=%p\n", &name, event, handle);
  }
  KCAP_EXIT("kcapCreateInterruptEvents");
  return status;
}

// Rings the doorbell for board interrupts 0 to 15. The number need not have an MSI object here:
// the write is made anyway and only the trace is left out. The traced counters belong to
// interrupts from the board to the host.
NTSTATUS kcapSendInterrupt(PDEVICE_CONTEXT ctx, ULONG number) {
  if (number >= KCAP_MAX_INTERRUPTS) return STATUS_INVALID_PARAMETER_1;
  kcapWriteReg(ctx, KCAP_REG_MSI_IRQ, number);
  if (number < ctx->interruptCount) {
    PINTERRUPT_CONTEXT ic = kcapGetInterruptContext(ctx->interrupts[number]);
    kcapTrace(KCAP_INFO, (LONG)ctx->deviceIndex, "Received Interrupt Counts [irq%lu]: rawCount=%llu  dpcCount=%llu  sigCount=%llu\n",
              number, (ULONGLONG)ReadNoFence64((LONGLONG*)&ic->rawCount), (ULONGLONG)ReadNoFence64((LONGLONG*)&ic->dpcCount),
              (ULONGLONG)ReadNoFence64((LONGLONG*)&ic->sigCount));
  }
  return STATUS_SUCCESS;
}

namespace {

// Counts each interrupt, but queues a DPC only if armed, and disarms so that no second one is
// queued until the DPC arms it again. Three interrupts before the DPC ends can thus give rawCount
// 3 and dpcCount 1.
BOOLEAN kcapEvtInterruptIsr(WDFINTERRUPT Interrupt, ULONG MessageID) {
  UNREFERENCED_PARAMETER(MessageID);
  PINTERRUPT_CONTEXT ic = kcapGetInterruptContext(Interrupt);
  InterlockedIncrement64((LONGLONG*)&ic->rawCount);
  if (!ic->armed) return FALSE;
  ic->armed = FALSE;
  WdfInterruptQueueDpcForIsr(Interrupt);
  return TRUE;
}

VOID kcapEvtInterruptDpc(WDFINTERRUPT Interrupt, WDFOBJECT Device) {
  UNREFERENCED_PARAMETER(Device);
  PINTERRUPT_CONTEXT ic = kcapGetInterruptContext(Interrupt);
  InterlockedIncrement64((LONGLONG*)&ic->dpcCount);
  // Null until kcapCreateInterruptEvents has published the event; until then a DPC counts and
  // re-arms but signals nobody. The acquire read pairs with the exchange there.
  PKEVENT event = (PKEVENT)ReadPointerAcquire((PVOID*)&ic->pEvent);
  if (event) {
    // KeSetEvent returns the previous state: nonzero means the event was still signaled, so
    // sigCount counts only changes from clear to set.
    if (KeSetEvent(event, 0, FALSE)) {
      WDF_INTERRUPT_INFO info;
      WDF_INTERRUPT_INFO_INIT(&info);
      WdfInterruptGetInfo(Interrupt, &info);
      kcapTrace(KCAP_WARN, (LONG)ic->deviceIndex, "Event " KCAP_MSI_EVENT_FORMAT " was not reset\n", ic->deviceIndex,
                info.MessageNumber);
    } else {
      InterlockedIncrement64((LONGLONG*)&ic->sigCount);
    }
    KeClearEvent(event);
  }
  // Comes last, so that the event handling above is finished before the ISR can queue the next
  // DPC.
  WdfInterruptSynchronize(Interrupt, kcapInterruptArm, NULL);
}

NTSTATUS kcapEvtInterruptEnable(WDFINTERRUPT Interrupt, WDFDEVICE Device) {
  UNREFERENCED_PARAMETER(Device);
  // Called directly: the framework holds the interrupt lock around this callback, and
  // WdfInterruptSynchronize would try to take it a second time.
  kcapInterruptArm(Interrupt, NULL);
  return STATUS_SUCCESS;
}

NTSTATUS kcapEvtInterruptDisable(WDFINTERRUPT Interrupt, WDFDEVICE Device) {
  UNREFERENCED_PARAMETER(Device);
  kcapInterruptDisarm(Interrupt, NULL);
  return STATUS_SUCCESS;
}

VOID kcapEvtInterruptContextCleanup(WDFOBJECT Interrupt) {
  KCAP_ENTRY("kcapEvtInterruptContextCleanup");
  PINTERRUPT_CONTEXT ic = kcapGetInterruptContext(Interrupt);
  // The handle keeps the event object alive, so pEvent must not outlive it and both are cleared
  // together. Null here means no event was created for this message.
  if (ic->hEvent) {
    kcapTrace(KCAP_INFO, (LONG)ic->deviceIndex, "Closing hEvent %p\n", ic->hEvent);
    ZwClose(ic->hEvent);
    ic->hEvent = NULL;
    ic->pEvent = NULL;
  }
  KCAP_EXIT("kcapEvtInterruptContextCleanup");
}

}  // namespace
