// Framework objects: the object tree, typed contexts, the driver object,
// strings and wait locks.
#include <algorithm>
#include <cstring>

#include "host.h"
#include "rtl.h"

namespace kcap::kmdf {

// Builds the tree of framework objects and takes it down again. A create call allocates the object
// and passes it to applyAttributes, which gives it a zeroed context, its callbacks and a place
// under a parent; the handle is the object's address. deleteObject takes a whole subtree, children
// first. A file object can end in two steps instead: retireFile does the framework's part, and
// releaseFile frees the memory with the last reference.
void applyAttributes(Obj* o, PWDF_OBJECT_ATTRIBUTES a, Obj* defaultParent) {
  Obj* parent = defaultParent;
  if (a) {
    o->ctxInfo = a->ContextTypeInfo;
    o->cleanup = a->EvtCleanupCallback;
    o->destroy = a->EvtDestroyCallback;
    if (a->ParentObject) parent = reinterpret_cast<Obj*>(a->ParentObject);
    if (o->ctxInfo) {
      size_t size = a->ContextSizeOverride ? a->ContextSizeOverride : o->ctxInfo->ContextSize;
      // At least one byte is allocated, because calloc may return null for size 0 and the object
      // would then seem to have no context.
      o->ctx = std::calloc(1, size ? size : 1);
    }
  }
  o->parent = parent;
  if (parent) parent->children.push_back(o);
}

namespace {
void unlinkFromParent(Obj* o) {
  if (!o->parent) return;
  auto& v = o->parent->children;
  v.erase(std::remove(v.begin(), v.end(), o), v.end());
}
}  // namespace

void deleteObject(Obj* o) {
  // The recursive call unlinks the child from this list, which is what ends the loop. The newest
  // child goes first, and a child's callbacks can still use the parent's context.
  while (!o->children.empty()) {
    Obj* c = o->children.back();
    deleteObject(c);
  }
  if (o->cleanup) o->cleanup(reinterpret_cast<WDFOBJECT>(o));
  if (o->destroy) o->destroy(reinterpret_cast<WDFOBJECT>(o));
  unlinkFromParent(o);
  delete o;
}

void releaseFile(FileObj* f) {
  // fetch_sub returns the count before the drop, so 1 marks the last reference and just one caller
  // deletes.
  if (f->refs.fetch_sub(1) == 1) delete f;
}

void retireFile(FileObj* f) {
  {
    std::lock_guard<std::mutex> lock(f->mu);
    // Changed under the lock, which is released before the callbacks run so that they do not run
    // with it held.
    f->device = nullptr;
  }
  if (f->cleanup) f->cleanup(reinterpret_cast<WDFOBJECT>(f));
  if (f->destroy) f->destroy(reinterpret_cast<WDFOBJECT>(f));
  // Everything given up here is set to null, because the object lives on: the later delete frees
  // the context pointer again, which is harmless only for null.
  f->cleanup = nullptr;
  f->destroy = nullptr;
  unlinkFromParent(f);
  f->parent = nullptr;
  std::free(f->ctx);
  f->ctx = nullptr;
}

}  // namespace kcap::kmdf

using namespace kcap::kmdf;

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT h, PCWDF_OBJECT_CONTEXT_TYPE_INFO info) {
  Obj* o = obj(h);
  if (!o || !o->ctxInfo) return nullptr;
  // The name decides when the addresses differ, so a second copy of the same type info still
  // matches.
  if (o->ctxInfo != info && std::strcmp(o->ctxInfo->ContextName, info->ContextName) != 0) return nullptr;
  return o->ctx;
}

VOID WdfObjectDelete(WDFOBJECT h) {
  Obj* o = obj(h);
  if (o->kind == kInterrupt) {
    // The device's interrupt list is separate from the object tree and deleteObject does not touch
    // it; without this step it would keep a dangling pointer.
    auto& v = static_cast<InterruptObj*>(o)->device->interrupts;
    v.erase(std::remove(v.begin(), v.end(), static_cast<InterruptObj*>(o)), v.end());
  }
  deleteObject(o);
}

// ---- driver ----

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT wdm, PCUNICODE_STRING regPath, PWDF_OBJECT_ATTRIBUTES attrs,
                         PWDF_DRIVER_CONFIG config, WDFDRIVER* out) {
  if (g_host->pnp.driver) return STATUS_INVALID_DEVICE_STATE;
  auto* d = new DriverObj;
  d->config = *config;
  d->wdm = *wdm;
  d->registryPath = toUtf8(regPath);
  applyAttributes(d, attrs, nullptr);
  g_host->pnp.driver = d;
  if (out) *out = reinterpret_cast<WDFDRIVER>(d);
  return STATUS_SUCCESS;
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER d) { return &reinterpret_cast<DriverObj*>(d)->wdm; }

WDFDRIVER WdfGetDriver(void) { return reinterpret_cast<WDFDRIVER>(g_host->pnp.driver); }

// ---- strings ----

NTSTATUS WdfStringCreate(PCUNICODE_STRING init, PWDF_OBJECT_ATTRIBUTES attrs, WDFSTRING* out) {
  auto* s = new StringObj;
  if (init && init->Buffer) s->text.assign(init->Buffer, init->Length / sizeof(WCHAR));
  applyAttributes(s, attrs, reinterpret_cast<Obj*>(g_host->pnp.driver));
  *out = reinterpret_cast<WDFSTRING>(s);
  return STATUS_SUCCESS;
}

VOID WdfStringGetUnicodeString(WDFSTRING h, PUNICODE_STRING u) {
  auto* s = reinterpret_cast<StringObj*>(h);
  // Rebuilt on each call, so a Buffer handed out earlier may no longer be valid after another call
  // on the same string.
  s->buffer.assign(s->text.begin(), s->text.end());
  s->buffer.push_back(0);
  u->Buffer = s->buffer.data();
  // Length leaves out the terminator and MaximumLength includes it: "abc" counts 3 and 4
  // characters, in bytes.
  u->Length = static_cast<USHORT>(s->text.size() * sizeof(WCHAR));
  u->MaximumLength = static_cast<USHORT>(u->Length + sizeof(WCHAR));
}

// ---- wait locks ----

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES attrs, WDFWAITLOCK* out) {
  auto* l = new WaitLockObj;
  applyAttributes(l, attrs, reinterpret_cast<Obj*>(g_host->pnp.driver));
  *out = reinterpret_cast<WDFWAITLOCK>(l);
  return STATUS_SUCCESS;
}

NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK h, PLONGLONG) {
  reinterpret_cast<WaitLockObj*>(h)->mu.lock();
  return STATUS_SUCCESS;
}

VOID WdfWaitLockRelease(WDFWAITLOCK h) { reinterpret_cast<WaitLockObj*>(h)->mu.unlock(); }
