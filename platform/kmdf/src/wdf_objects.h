// The framework's objects: a tree in which a parent's deletion takes its
// children, each with an optional typed context and cleanup callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "wdf.h"

namespace kcap::kmdf {

enum Kind { kDriver, kDevice, kQueue, kRequest, kInterrupt, kString, kKey, kFile, kWaitLock };

struct Obj {
  Kind kind;
  Obj* parent = nullptr;
  std::vector<Obj*> children;
  const WDF_OBJECT_CONTEXT_TYPE_INFO* ctxInfo = nullptr;
  void* ctx = nullptr;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
  PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
  explicit Obj(Kind k) : kind(k) {}
  virtual ~Obj() { std::free(ctx); }
};

inline Obj* obj(const void* h) { return reinterpret_cast<Obj*>(const_cast<void*>(h)); }

// Takes the context, callbacks and parent of the attributes (or the default
// parent) and links the object into the tree.
void applyAttributes(Obj* o, PWDF_OBJECT_ATTRIBUTES a, Obj* defaultParent);
// Deletes the object's children, runs its callbacks and frees it.
void deleteObject(Obj* o);

struct DeviceNode;
struct DeviceObj;

struct DriverObj : Obj {
  DriverObj() : Obj(kDriver) {}
  WDF_DRIVER_CONFIG config{};
  DRIVER_OBJECT wdm{};
  std::wstring name = L"\\Driver\\kcap";
  std::string registryPath;
};

struct QueueObj : Obj {
  QueueObj() : Obj(kQueue) {}
  WDF_IO_QUEUE_CONFIG config{};
  DeviceObj* device = nullptr;
};

struct InterruptObj : Obj {
  InterruptObj() : Obj(kInterrupt) {}
  WDF_INTERRUPT_CONFIG config{};
  DeviceObj* device = nullptr;
  ULONG messageId = 0;
  std::mutex lock;  // the interrupt spin lock
  std::atomic<bool> dpcQueued{false};
  bool createdAtPrepare = false;
};

struct FileObj : Obj {
  FileObj() : Obj(kFile) {}
  DeviceObj* device = nullptr;
  uint64_t token = 0;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  bool closing = false;
  // Connections that use the handle; the memory goes with the last one.
  std::atomic<int> refs{1};
};

// Drops one connection's reference; the last one frees the object.
void releaseFile(FileObj* f);
// The handle is closed: framework cleanup of the object, which stays in
// memory while other connections still name it.
void retireFile(FileObj* f);

struct StringObj : Obj {
  StringObj() : Obj(kString) {}
  std::wstring text;
  std::vector<wchar_t> buffer;
};

struct WaitLockObj : Obj {
  WaitLockObj() : Obj(kWaitLock) {}
  std::mutex mu;
};

struct KeyObj : Obj {
  KeyObj() : Obj(kKey) {}
  std::string path;
};

struct RequestObj : Obj {
  RequestObj() : Obj(kRequest) {}
  std::vector<uint8_t> buffer;
  size_t inLen = 0;
  size_t outLen = 0;
  ULONG code = 0;
  ULONG_PTR information = 0;
  NTSTATUS status = STATUS_PENDING;
  bool completed = false;
  FileObj* file = nullptr;
};

struct DeviceInitData {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  DEVICE_TYPE type = 0;
  bool exclusive = false;
  std::wstring name;
  WDF_FILEOBJECT_CONFIG fileConfig{};
  WDF_OBJECT_ATTRIBUTES fileAttributes{};
  bool hasFileAttributes = false;
};

struct ResList {
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> items;
};

struct DeviceObj : Obj {
  DeviceObj() : Obj(kDevice) {}
  DeviceNode* node = nullptr;
  DeviceInitData init;
  DEVICE_OBJECT fdo{};
  QueueObj* queue = nullptr;
  std::vector<std::string> interfacePaths;
  std::vector<std::string> links;
  std::vector<InterruptObj*> interrupts;
  // Open handles and requests in flight; started (on the node) changes
  // under openMu too, so that a stop waits for the requests it lets in.
  std::mutex openMu;
  std::condition_variable openCv;
  int openCount = 0;
  int activeRequests = 0;
};

}  // namespace kcap::kmdf

// PWDFDEVICE_INIT is an opaque framework type.
struct WDFDEVICE_INIT {
  kcap::kmdf::DeviceInitData data;
  kcap::kmdf::DeviceNode* node = nullptr;
};
