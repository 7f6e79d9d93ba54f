// Framework queues and requests: the default queue receives each device
// control the request server lets in; the request carries its buffer.
#include "host.h"

using namespace kcap::kmdf;

// Creates a device's queues and lets the driver read a request, reach its buffer and set its
// result. A queue made as the default is also stored on the device, which accepts only one such
// queue. The request calls work on the fields of the RequestObj: completing one records its status
// and marks it completed, but does not free it.
NTSTATUS WdfIoQueueCreate(WDFDEVICE h, PWDF_IO_QUEUE_CONFIG cfg, PWDF_OBJECT_ATTRIBUTES attrs, WDFQUEUE* out) {
  auto* d = reinterpret_cast<DeviceObj*>(h);
  if (cfg->DefaultQueue && d->queue) return STATUS_INVALID_DEVICE_STATE;
  auto* q = new QueueObj;
  q->config = *cfg;
  q->device = d;
  applyAttributes(q, attrs, d);
  if (cfg->DefaultQueue) d->queue = q;
  if (out) *out = reinterpret_cast<WDFQUEUE>(q);
  return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE q) { return reinterpret_cast<WDFDEVICE>(reinterpret_cast<QueueObj*>(q)->device); }

VOID WdfRequestGetParameters(WDFREQUEST h, PWDF_REQUEST_PARAMETERS p) {
  auto* r = reinterpret_cast<RequestObj*>(h);
  p->Type = WdfRequestTypeDeviceControl;
  p->Parameters.DeviceIoControl.InputBufferLength = r->inLen;
  p->Parameters.DeviceIoControl.OutputBufferLength = r->outLen;
  p->Parameters.DeviceIoControl.IoControlCode = r->code;
}

namespace {
// Input and output share the request's buffer (buffered I/O).
NTSTATUS retrieveBuffer(RequestObj* r, size_t have, size_t min, PVOID* buf, size_t* len) {
  // An empty buffer is refused even when min is 0. With 8 bytes present, a min of 16 fails and a
  // min of 4 succeeds and reports 8, the full length. On failure neither output is written.
  if (have == 0 || have < min) return STATUS_BUFFER_TOO_SMALL;
  *buf = r->buffer.data();
  if (len) *len = have;
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST h, size_t min, PVOID* buf, size_t* len) {
  auto* r = reinterpret_cast<RequestObj*>(h);
  return retrieveBuffer(r, r->inLen, min, buf, len);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST h, size_t min, PVOID* buf, size_t* len) {
  auto* r = reinterpret_cast<RequestObj*>(h);
  // Returns the same address as the input call, so a driver must finish reading its input before
  // it writes output.
  return retrieveBuffer(r, r->outLen, min, buf, len);
}

VOID WdfRequestSetInformation(WDFREQUEST h, ULONG_PTR info) { reinterpret_cast<RequestObj*>(h)->information = info; }

VOID WdfRequestComplete(WDFREQUEST h, NTSTATUS st) {
  auto* r = reinterpret_cast<RequestObj*>(h);
  r->status = st;
  r->completed = true;
}

VOID WdfRequestCompleteWithInformation(WDFREQUEST h, NTSTATUS st, ULONG_PTR info) {
  // Stored before completion, so the byte count is in place when completed turns true.
  WdfRequestSetInformation(h, info);
  WdfRequestComplete(h, st);
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST h) {
  return reinterpret_cast<WDFFILEOBJECT>(reinterpret_cast<RequestObj*>(h)->file);
}
