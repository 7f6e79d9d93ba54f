// The kernel host: object manager, PnP and I/O managers, memory manager and
// the framework objects, as far as the kcap driver needs them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include "kcap/kmdf/kernel_host.h"
#include "kcap/pcie/function.h"
#include "kcap/sim/protocol.h"
#include "kcap/sim/registry.h"
#include "kcap/sim/shm.h"
#include "wdf.h"

namespace kcap::kmdf {

namespace {

// ---------------------------------------------------------------- helpers

std::string toUtf8(const wchar_t* w, size_t n) {
  // Stops after n units or at the first zero, so counted and terminated strings both work. Units
  // from 0x800 up take three bytes: 0x20AC gives E2 82 AC.
  std::string s;
  for (size_t i = 0; i < n && w[i]; ++i) {
    wchar_t c = w[i];
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xE0 | ((c >> 12) & 0x0F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return s;
}

// A null string, or one without a buffer, converts to an empty string. Length counts bytes, hence
// the division.
std::string toUtf8(PCUNICODE_STRING u) {
  if (!u || !u->Buffer) return std::string();
  return toUtf8(u->Buffer, u->Length / sizeof(WCHAR));
}

// Reverses toUtf8 for sequences of one to three bytes: E2 82 AC becomes 0x20AC. A sequence cut off
// at the end of the string stops the conversion, and what was decoded before it is kept.
std::wstring toWide(const std::string& s) {
  std::wstring w;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      w.push_back(c);
      i += 1;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      w.push_back(static_cast<wchar_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)));
      i += 2;
    } else if (i + 2 < s.size()) {
      w.push_back(static_cast<wchar_t>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)));
      i += 3;
    } else {
      break;
    }
  }
  return w;
}

// Device names, links and interface paths are compared after this conversion, which makes lookups
// ignore case. The cast to unsigned char is needed because tolower is undefined for negative
// values other than EOF.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Writes the braced form in lower case, which matches the interface paths, since those are stored
// in lower case.
std::string guidText(const GUID& g) {
  char b[64];
  std::snprintf(b, sizeof b, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}

// Carries the code of a raised exception: raise stores it, KmdfSehCode reads it and KmdfSehClear
// resets it. Being per thread, a failure in one connection's request does not show up in
// another's.
thread_local NTSTATUS t_seh = STATUS_SUCCESS;
// The level that KeGetCurrentIrql reports for this thread. It is bookkeeping only: raising it does
// not stop other threads, so exclusion comes from the mutexes taken beside it.
thread_local KIRQL t_irql = PASSIVE_LEVEL;

// Sets the level for one block and restores the former one at its end, so scopes nest:
// WdfInterruptSynchronize called in a DPC goes from DISPATCH_LEVEL to DIRQL_LEVEL and back.
struct IrqlScope {
  KIRQL saved;
  explicit IrqlScope(KIRQL l) : saved(t_irql) { t_irql = l; }
  ~IrqlScope() { t_irql = saved; }
};

// ---------------------------------------------------------------- objects

enum Kind { kDriver, kDevice, kQueue, kRequest, kInterrupt, kString, kKey, kFile, kWaitLock };

// Common base of the framework objects. The driver's opaque handles are pointers to these objects,
// cast both to Obj and to the derived type, so Obj has to stay the first base. The destructor
// frees just the context; callbacks and children are left to deleteObject.
struct Obj {
  Kind kind;
  Obj* parent = nullptr;
  std::vector<Obj*> children;
  // Identifies the context's type; WdfObjectGetTypedContextWorker checks it before it hands out
  // ctx.
  const WDF_OBJECT_CONTEXT_TYPE_INFO* ctxInfo = nullptr;
  void* ctx = nullptr;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
  PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
  explicit Obj(Kind k) : kind(k) {}
  virtual ~Obj() { std::free(ctx); }
};

// Gives a new object its context, callbacks and place in the tree. A parent named in the
// attributes wins over defaultParent; with neither, as for the driver object, the object is a
// root. Because it is linked to its parent here, it is deleted along with it.
void applyAttributes(Obj* o, PWDF_OBJECT_ATTRIBUTES a, Obj* defaultParent) {
  Obj* parent = defaultParent;
  if (a) {
    o->ctxInfo = a->ContextTypeInfo;
    o->cleanup = a->EvtCleanupCallback;
    o->destroy = a->EvtDestroyCallback;
    if (a->ParentObject) parent = reinterpret_cast<Obj*>(a->ParentObject);
    if (o->ctxInfo) {
      // The override wins over the type's own size, and calloc zeroes the context. A size of 0
      // still gets one byte, so an empty context does not look like a failed allocation.
      size_t size = a->ContextSizeOverride ? a->ContextSizeOverride : o->ctxInfo->ContextSize;
      o->ctx = std::calloc(1, size ? size : 1);
    }
  }
  o->parent = parent;
  if (parent) parent->children.push_back(o);
}

// Deletes depth first: children go before their parent's callbacks run, the last one first. Each
// recursive call takes the child out of o->children, which is what ends the loop. Cleanup runs
// before destroy, and both still see the context, which the destructor frees.
void deleteObject(Obj* o) {
  while (!o->children.empty()) {
    Obj* c = o->children.back();
    deleteObject(c);
  }
  if (o->cleanup) o->cleanup(reinterpret_cast<WDFOBJECT>(o));
  if (o->destroy) o->destroy(reinterpret_cast<WDFOBJECT>(o));
  // An object deleted on its own must leave its parent's list, or deleting the parent would free
  // it a second time.
  if (o->parent) {
    auto& v = o->parent->children;
    v.erase(std::remove(v.begin(), v.end(), o), v.end());
  }
  delete o;
}

struct DeviceNode;
struct DeviceObj;

// Root of the object tree; devices hang below it, as do strings and wait locks created without a
// parent. registryPath is the service key, to which WdfDriverOpenParametersRegistryKey appends
// Parameters.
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

// One message interrupt. messageId is the message for which irqLoop calls this ISR. dpcQueued is
// true from the queueing of the DPC until just before it runs, so at most one entry for it waits
// in the node's queue.
struct InterruptObj : Obj {
  InterruptObj() : Obj(kInterrupt) {}
  WDF_INTERRUPT_CONFIG config{};
  DeviceObj* device = nullptr;
  ULONG messageId = 0;
  std::mutex lock;  // the interrupt spin lock
  std::atomic<bool> dpcQueued{false};
  bool createdAtPrepare = false;
};

// One open handle, which several connections can share. active counts the requests running on it,
// closing refuses new ones, and cv wakes closeFile when active falls to 0; mu guards them. device
// turns null if the device goes before the handle.
struct FileObj : Obj {
  FileObj() : Obj(kFile) {}
  DeviceObj* device = nullptr;
  // Random nonzero key by which another connection attaches to this handle; it indexes
  // Impl::tokens.
  uint64_t token = 0;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  bool closing = false;
  // Connections that use the handle; the memory goes with the last one.
  std::atomic<int> refs{1};
};

void releaseFile(FileObj* f) {
  // fetch_sub returns the count before the decrement, so whoever sees 1 held the last reference.
  if (f->refs.fetch_sub(1) == 1) delete f;
}

// The handle is closed: framework cleanup of the object, which stays in
// memory while other connections still name it.
void retireFile(FileObj* f) {
  {
    std::lock_guard<std::mutex> lock(f->mu);
    // Cleared first, so that a request coming in over another connection finds no device and gets
    // STATUS_FILE_CLOSED.
    f->device = nullptr;
  }
  if (f->cleanup) f->cleanup(reinterpret_cast<WDFOBJECT>(f));
  if (f->destroy) f->destroy(reinterpret_cast<WDFOBJECT>(f));
  // Callbacks, parent link and context are all cleared, so the later delete in releaseFile does
  // not free the context twice and the device's deletion no longer reaches this object.
  f->cleanup = nullptr;
  f->destroy = nullptr;
  if (f->parent) {
    auto& v = f->parent->children;
    v.erase(std::remove(v.begin(), v.end(), f), v.end());
    f->parent = nullptr;
  }
  std::free(f->ctx);
  f->ctx = nullptr;
}

// text is the value; buffer is the terminated copy that WdfStringGetUnicodeString hands out, kept
// here so that the pointer stays good after that call returns.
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

// One request, living on the stack of the connection's thread. The same buffer serves input and
// output, so what the driver writes replaces what it was sent. information is the byte count
// reported back.
struct RequestObj : Obj {
  RequestObj() : Obj(kRequest) {}
  std::vector<uint8_t> buffer;
  size_t inLen = 0;
  size_t outLen = 0;
  ULONG code = 0;
  ULONG_PTR information = 0;
  NTSTATUS status = STATUS_PENDING;
  // handleIoctl looks at this as soon as the driver's callback returns, so a request has to be
  // completed within the callback.
  bool completed = false;
  FileObj* file = nullptr;
};

// Settings collected before the device exists. WdfDeviceCreate copies them into the device, so
// later changes to the init structure do not reach it.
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

// The driver's device on a node. openMu guards openCount and activeRequests and covers the changes
// of started in startDevice and stopDevice; openCv tells stopDevice that a request has ended.
// interfacePaths and links hold lower-case names for findDeviceByPath.
struct DeviceObj : Obj {
  DeviceObj() : Obj(kDevice) {}
  DeviceNode* node = nullptr;
  DeviceInitData init;
  DEVICE_OBJECT fdo{};
  QueueObj* queue = nullptr;
  std::vector<std::string> interfacePaths;
  std::vector<std::string> links;
  std::vector<InterruptObj*> interrupts;
  // open handles
  std::mutex openMu;
  std::condition_variable openCv;
  int openCount = 0;
  int activeRequests = 0;
};

}  // namespace
}  // namespace kcap::kmdf

// PWDFDEVICE_INIT is an opaque framework type.
struct WDFDEVICE_INIT {
  kcap::kmdf::DeviceInitData data;
  kcap::kmdf::DeviceNode* node = nullptr;
};

namespace kcap::kmdf {
namespace {

// A plugged function and its slot. The node outlives its device: device is set by WdfDeviceCreate
// and nulled on removal, while slot and fn stay. The two threads run from startDevice until
// stopInterruptThreads joins them.
struct DeviceNode {
  unsigned slot = 0;
  pcie::Function* fn = nullptr;
  // Its Stack points back to the node, which is how IoCallDriver finds the function behind a
  // device object.
  DEVICE_OBJECT pdo{};
  DeviceObj* device = nullptr;
  bool started = false;
  NTSTATUS lastStatus = 0;
  ResList raw, translated;
  // Number for the next interrupt created. startDevice resets it before the driver prepares its
  // hardware, so each start numbers from 0 again.
  ULONG nextMessage = 0;
  // interrupt delivery
  std::thread irqThread;
  std::thread dpcThread;
  std::atomic<bool> irqStop{false};
  std::mutex dpcMu;
  std::condition_variable dpcCv;
  std::deque<InterruptObj*> dpcQueue;
  // For each message, the value of msiRaised up to which raises have been handled; a difference
  // means that ISR calls are due.
  uint32_t seen[pcie::kMaxMsi] = {};
};

// A user-mode connection: one handle (or an extra connection of one).
struct Connection {
  int sock = -1;
  pid_t pid = 0;
  FileObj* file = nullptr;
  // True for the connection that opened the handle; its close is the one that runs the driver's
  // file callbacks.
  bool primary = false;
  // Turns false when a send or a callback exchange fails or the peer has closed. callCaller then
  // refuses to send, and the loop in serveConnection ends.
  bool alive = true;
};

// The connection whose request this thread is running, set around driver callbacks that may need
// the caller's address space. It is null on other threads, where user buffers and user mappings
// are out of reach.
thread_local Connection* t_caller = nullptr;

// Stored in kernelMappings under its page-aligned base. The frame numbers let MmGetPhysicalAddress
// turn an address inside the mapping back into a physical one.
struct KernelMapping {
  size_t size;
  std::vector<uint64_t> pfns;  // per page
};

// A mapped piece of a BAR. base is a reserved range without access rights, bus is the bus address
// it was mapped for, and node and bar say which function serves register calls on it.
struct MmioMapping {
  uint8_t* base;
  size_t size;
  DeviceNode* node;
  unsigned bar;
  uint64_t bus;
};

// Host side of a KEVENT. A named event keeps its state in shared; an unnamed one keeps it in the
// KEVENT and uses mu and cv here.
struct EventImpl {
  bool named = false;
  sim::SharedEvent shared;
  std::mutex mu;
  std::condition_variable cv;
};

// type decides which field counts: keyPath for a key, fd for a file, event for an event. The entry
// owns the descriptor or the event, and ZwClose releases it.
struct HandleEntry {
  enum Type { kKeyHandle, kFileHandle, kEventHandle } type;
  std::string keyPath;
  int fd = -1;
  KEVENT* event = nullptr;
};

}  // namespace

// State of the whole host, which the kernel calls reach through g. pnpMu covers nodes and driver
// through their life cycle, mmMu mappings and chunks, handleMu handles, and connMu sockets,
// connection threads and tokens. Where pnpMu is needed together with connMu or a device's openMu
// it is taken first; the reverse order could deadlock.
struct KernelHost::Impl {
  std::string root;
  DriverPackage package;
  DriverEntryFn entry;
  sim::Registry registry;
  bool echo = false;
  std::mutex traceMu;
  FILE* traceFile = nullptr;

  std::recursive_mutex pnpMu;
  DriverObj* driver = nullptr;
  std::vector<std::unique_ptr<DeviceNode>> nodes;

  std::function<std::string(const std::string&, bool*)> control;

  // memory manager
  std::mutex mmMu;
  sim::SharedFile physmem;
  std::vector<bool> chunkUsed;
  std::map<uint8_t*, KernelMapping> kernelMappings;
  std::vector<MmioMapping> mmio;

  // object manager
  std::mutex handleMu;
  std::map<uintptr_t, HandleEntry> handles;
  uintptr_t nextHandle = 0x100;

  // I/O manager
  std::mutex connMu;
  int listenSock = -1;
  std::thread acceptThread;
  std::vector<std::thread> connThreads;
  std::set<int> connSocks;
  std::map<int, Connection*> connections;
  std::map<uint64_t, FileObj*> tokens;
  std::atomic<bool> stopping{false};
  std::mt19937_64 rng{std::random_device{}()};

  Impl(std::string r, DriverPackage p, DriverEntryFn e)
      : root(std::move(r)), package(std::move(p)), entry(e), registry(root) {}

  std::string servicePath() const {
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + package.service;
  }

  void trace(ULONG level, const std::string& text) {
    std::lock_guard<std::mutex> lock(traceMu);
    static const char* levels[] = {"ERROR", "WARN ", "TRACE", "INFO "};
    if (traceFile) {
      // The mask keeps the index inside the table, so level 5 is labelled like level 1. The file
      // is flushed after each message, so the text survives if the process dies next.
      std::fprintf(traceFile, "%s %s", levels[level & 3], text.c_str());
      if (text.empty() || text.back() != '\n') std::fputc('\n', traceFile);
      std::fflush(traceFile);
    }
    if (echo) {
      std::fputs(text.c_str(), stderr);
      if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
    }
  }

  // ---- physical memory ----
  bool resolvePfn(uint64_t pfn, int* fd, uint64_t* offset) {
    // Finds the file and offset behind a physical page: host memory first, then the BARs that have
    // a size. BAR 0 lies in the register file at the same offset. Other BARs go through their
    // inbound window, so bus + 0x3000 in BAR 2 gives inboundTarget(2) + 0x3000 in the device
    // memory file.
    uint64_t phys = pfn << PAGE_SHIFT;
    if (pcie::hostPhysToOffset(phys, offset)) {
      *fd = physmem.fd();
      return true;
    }
    for (auto& n : nodes) {
      pcie::Function* f = n->fn;
      for (unsigned b = 0; b < pcie::kMaxBars; ++b) {
        uint64_t bus = f->barBus(b), size = f->barSize(b);
        if (!size || phys < bus || phys >= bus + size) continue;
        if (b == 0) {
          *fd = f->regsFd();
          *offset = phys - bus;
        } else {
          *fd = f->memoryFd();
          *offset = f->inboundTarget(b) + (phys - bus);
        }
        return true;
      }
    }
    return false;
  }

  // Null means ordinary memory, which lets the register routines serve both kinds of address. The
  // result points into the mmio vector and holds only until that vector changes.
  MmioMapping* findMmio(const volatile void* addr) {
    auto p = reinterpret_cast<const uint8_t*>(const_cast<const void*>(addr));
    for (auto& m : mmio)
      if (p >= m.base && p < m.base + m.size) return &m;
    return nullptr;
  }

  // ---- handles ----
  HANDLE addHandle(HandleEntry e) {
    std::lock_guard<std::mutex> lock(handleMu);
    // Numbers rise by 4, as 0x100, 0x104, 0x108, and are not given out again, so a handle closed
    // earlier is not found instead of naming a newer object.
    uintptr_t h = nextHandle;
    nextHandle += 4;
    handles[h] = std::move(e);
    return reinterpret_cast<HANDLE>(h);
  }
  // Copies the entry out, so the lock is not held while the caller works with it.
  bool getHandle(HANDLE h, HandleEntry* out) {
    std::lock_guard<std::mutex> lock(handleMu);
    auto it = handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == handles.end()) return false;
    *out = it->second;
    return true;
  }

  // ---- PnP ----
  NTSTATUS addDevice(DeviceNode* n);
  NTSTATUS startDevice(DeviceNode* n);
  NTSTATUS stopDevice(DeviceNode* n);
  void removeDevice(DeviceNode* n);
  void buildResources(DeviceNode* n);
  void irqLoop(DeviceNode* n);
  void dpcLoop(DeviceNode* n);
  void stopInterruptThreads(DeviceNode* n);

  // ---- I/O ----
  void acceptLoop(int fd);
  void serveConnection(int sock);
  void handleOpen(Connection& c, const std::vector<uint8_t>& payload);
  void handleIoctl(Connection& c, const sim::MsgHeader& h, const std::vector<uint8_t>& payload);
  void closeFile(Connection& c);
  std::string enumerate(const std::string& cls);
  DeviceObj* findDeviceByPath(const std::string& path);
  // Answers the peer's current message. A failed send marks the connection dead, which ends its
  // loop in serveConnection, so callers need not check.
  void reply(Connection& c, NTSTATUS st, uint64_t a, uint64_t b, const void* data, size_t len) {
    sim::MsgHeader r{};
    r.type = sim::kMsgReply;
    r.status = static_cast<uint32_t>(st);
    r.a = a;
    r.b = b;
    r.length = len;
    if (!sim::sendMsg(c.sock, r, data)) c.alive = false;
  }
};

namespace {
// The host on which the kernel calls act; set by the constructor and nulled by the destructor, so
// one host can be served at a time.
KernelHost::Impl* g = nullptr;
}

// ================================================================ PnP

void KernelHost::Impl::buildResources(DeviceNode* n) {
  // The order counts: the present BARs, a private descriptor, then the interrupt, which must come
  // last because the translated copy is patched through back().
  n->raw.items.clear();
  pcie::Function* f = n->fn;
  for (unsigned b = 0; b < pcie::kMaxBars; ++b) {
    if (!f->barSize(b)) continue;
    CM_PARTIAL_RESOURCE_DESCRIPTOR d;
    std::memset(&d, 0, sizeof d);
    d.Type = CmResourceTypeMemory;
    d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(f->barBus(b));
    d.u.Memory.Length = f->barSize(b);
    n->raw.items.push_back(d);
  }
  CM_PARTIAL_RESOURCE_DESCRIPTOR priv;
  std::memset(&priv, 0, sizeof priv);
  priv.Type = CmResourceTypeDevicePrivate;
  n->raw.items.push_back(priv);
  CM_PARTIAL_RESOURCE_DESCRIPTOR irq;
  std::memset(&irq, 0, sizeof irq);
  irq.Type = CmResourceTypeInterrupt;
  irq.Flags = CM_RESOURCE_INTERRUPT_MESSAGE | CM_RESOURCE_INTERRUPT_LATCHED;
  irq.u.MessageInterrupt.Raw.MessageCount = static_cast<USHORT>(f->state().msiMessages);
  // Each slot has a block of 0x20 vectors: slot 0 starts at 0x60, slot 1 at 0x80.
  irq.u.MessageInterrupt.Raw.Vector = 0x60 + n->slot * 0x20;
  n->raw.items.push_back(irq);
  // Memory addresses are the same in both lists, so the copy differs only in its interrupt
  // descriptor.
  n->translated = n->raw;
  auto& t = n->translated.items.back();
  t.u.MessageInterrupt.Translated.Level = 0x60 + n->slot * 0x20;
  t.u.MessageInterrupt.Translated.Vector = 0x60 + n->slot * 0x20;
  t.u.MessageInterrupt.Translated.Affinity = 1;
}

// Has the driver create its device through EvtDriverDeviceAdd; WdfDeviceCreate finds the node by
// way of init->node and sets n->device. A node that already has a device reports success without
// another call.
NTSTATUS KernelHost::Impl::addDevice(DeviceNode* n) {
  if (!driver) return STATUS_NO_SUCH_DEVICE;
  if (n->device) return STATUS_SUCCESS;
  WDFDEVICE_INIT* init = new WDFDEVICE_INIT;
  init->node = n;
  NTSTATUS st = driver->config.EvtDriverDeviceAdd(reinterpret_cast<WDFDRIVER>(driver), init);
  delete init;  // WdfDeviceCreate clears the caller's pointer; a failed add leaves it to us
  n->lastStatus = st;
  // The driver may fail after it has created the device; deleting it leaves the node empty for a
  // later add.
  if (!NT_SUCCESS(st) && n->device) {
    deleteObject(n->device);
    n->device = nullptr;
  }
  return st;
}

// Builds the resource lists, lets the driver prepare its hardware, enables the interrupts and
// starts the delivery threads. started is set last, so requests are refused until then. A device
// without a default queue is turned away, because handleIoctl uses d->queue without a test.
NTSTATUS KernelHost::Impl::startDevice(DeviceNode* n) {
  if (!n->device) return STATUS_NO_SUCH_DEVICE;
  if (n->started) return STATUS_SUCCESS;
  if (!n->device->queue) return STATUS_INVALID_DEVICE_STATE;
  buildResources(n);
  n->nextMessage = 0;
  NTSTATUS st = STATUS_SUCCESS;
  auto& pnp = n->device->init.pnp;
  if (pnp.EvtDevicePrepareHardware)
    st = pnp.EvtDevicePrepareHardware(reinterpret_cast<WDFDEVICE>(n->device), reinterpret_cast<WDFCMRESLIST>(&n->raw),
                                      reinterpret_cast<WDFCMRESLIST>(&n->translated));
  n->lastStatus = st;
  if (!NT_SUCCESS(st)) {
    // The framework releases what a failed start prepared.
    if (pnp.EvtDeviceReleaseHardware)
      pnp.EvtDeviceReleaseHardware(reinterpret_cast<WDFDEVICE>(n->device), reinterpret_cast<WDFCMRESLIST>(&n->translated));
    // deleteObject takes the interrupt out of the device's children but not out of this vector, so
    // it is cleared afterwards; a later start would otherwise walk freed objects.
    for (auto* i : n->device->interrupts) deleteObject(i);
    n->device->interrupts.clear();
    return st;
  }
  for (auto* i : n->device->interrupts) {
    // Enabling runs under the same lock and level as the ISR, as the driver's callback expects of
    // the framework.
    std::lock_guard<std::mutex> lock(i->lock);
    IrqlScope irql(DIRQL_LEVEL);
    if (i->config.EvtInterruptEnable)
      i->config.EvtInterruptEnable(reinterpret_cast<WDFINTERRUPT>(i), reinterpret_cast<WDFDEVICE>(n->device));
  }
  // Counting starts from the present values, so earlier raises are not delivered. With 7 recorded
  // here, the next raise makes the counter 8 and gives one ISR call.
  for (unsigned v = 0; v < pcie::kMaxMsi; ++v) n->seen[v] = n->fn->state().msiRaised[v].load();
  n->irqStop = false;
  n->irqThread = std::thread([this, n] { irqLoop(n); });
  n->dpcThread = std::thread([this, n] { dpcLoop(n); });
  {
    // handleIoctl reads started and counts its request under this lock.
    std::lock_guard<std::mutex> lock(n->device->openMu);
    n->started = true;
  }
  return STATUS_SUCCESS;
}

// Sets the flag, wakes both threads, joins them and drops DPCs that have not run. The DPC thread's
// wait ends after 100 ms anyway, so it cannot miss the stop for good. The joinable tests allow the
// call for a node that was not started.
void KernelHost::Impl::stopInterruptThreads(DeviceNode* n) {
  n->irqStop = true;
  sim::futexWakeAll(&n->fn->state().msiSeq);
  n->dpcCv.notify_all();
  if (n->irqThread.joinable()) n->irqThread.join();
  if (n->dpcThread.joinable()) n->dpcThread.join();
  n->dpcQueue.clear();
}

// Goes back through startDevice's steps: refuse new requests, wait for running ones, disable the
// interrupts, stop the threads, then let the driver release its hardware. Interrupt objects are
// deleted after the join because the threads use them. A device that is not started returns
// success.
NTSTATUS KernelHost::Impl::stopDevice(DeviceNode* n) {
  if (!n->device || !n->started) return STATUS_SUCCESS;
  DeviceObj* d = n->device;
  {
    std::unique_lock<std::mutex> lock(d->openMu);
    n->started = false;
    // There is no time limit. started is already false, so handleIoctl lets no more requests in
    // and the count can only fall.
    d->openCv.wait(lock, [&] { return d->activeRequests == 0; });
  }
  for (auto* i : d->interrupts) {
    std::lock_guard<std::mutex> lock(i->lock);
    IrqlScope irql(DIRQL_LEVEL);
    if (i->config.EvtInterruptDisable)
      i->config.EvtInterruptDisable(reinterpret_cast<WDFINTERRUPT>(i), reinterpret_cast<WDFDEVICE>(d));
  }
  stopInterruptThreads(n);
  NTSTATUS st = STATUS_SUCCESS;
  if (d->init.pnp.EvtDeviceReleaseHardware)
    st = d->init.pnp.EvtDeviceReleaseHardware(reinterpret_cast<WDFDEVICE>(d), reinterpret_cast<WDFCMRESLIST>(&n->translated));
  // Interrupts made while preparing the hardware go with its release.
  for (auto* i : d->interrupts) deleteObject(i);
  d->interrupts.clear();
  n->lastStatus = st;
  return st;
}

void KernelHost::Impl::removeDevice(DeviceNode* n) {
  if (!n->device) return;
  stopDevice(n);
  // Open handles are closed by their owners' connections; a device with
  // handles goes away anyway, and later requests fail.
  std::vector<FileObj*> orphaned;
  {
    std::lock_guard<std::mutex> lock(connMu);
    for (auto it = tokens.begin(); it != tokens.end();) {
      if (it->second->device == n->device) {
        orphaned.push_back(it->second);
        it = tokens.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The handles are children of the device, so they must be detached first; deleteObject would
  // otherwise free objects to which connections still point. The opening connection's reference
  // keeps each one in memory here.
  for (FileObj* f : orphaned) retireFile(f);
  deleteObject(n->device);
  n->device = nullptr;
}

// Compares each message's raise counter with what has been handled and calls the ISR once per
// raise, so two raises in quick succession still give two calls.
void KernelHost::Impl::irqLoop(DeviceNode* n) {
  auto& st = n->fn->state();
  while (!n->irqStop) {
    // Read before the scan: a message raised during it changes msiSeq, and the thread scans again
    // instead of going to sleep on it.
    uint32_t seq = st.msiSeq.load();
    for (unsigned v = 0; v < pcie::kMaxMsi; ++v) {
      uint32_t now = st.msiRaised[v].load();
      while (n->seen[v] != now) {
        // Advanced before the lookup, so a raise without an interrupt object is used up and the
        // loop ends. The test is for inequality, which also holds when the 32-bit counter wraps
        // from 0xFFFFFFFF to 0.
        ++n->seen[v];
        InterruptObj* target = nullptr;
        for (auto* i : n->device->interrupts)
          if (i->messageId == v) target = i;
        if (!target) continue;  // no interrupt object for this message
        std::lock_guard<std::mutex> lock(target->lock);
        IrqlScope irql(DIRQL_LEVEL);
        target->config.EvtInterruptIsr(reinterpret_cast<WDFINTERRUPT>(target), v);
      }
    }
    if (st.msiSeq.load() == seq) sim::futexWait(&st.msiSeq, seq, 100);
  }
}

// Runs queued DPCs one at a time in order. dpcMu is released during the callback, so an ISR can
// queue another DPC meanwhile.
void KernelHost::Impl::dpcLoop(DeviceNode* n) {
  std::unique_lock<std::mutex> lock(n->dpcMu);
  while (!n->irqStop) {
    if (n->dpcQueue.empty()) {
      n->dpcCv.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    InterruptObj* i = n->dpcQueue.front();
    n->dpcQueue.pop_front();
    lock.unlock();
    // Cleared before the callback, so an interrupt that arrives while the DPC runs can queue it
    // again and its work is not lost.
    i->dpcQueued = false;
    {
      IrqlScope irql(DISPATCH_LEVEL);
      if (i->config.EvtInterruptDpc)
        i->config.EvtInterruptDpc(reinterpret_cast<WDFINTERRUPT>(i), reinterpret_cast<WDFOBJECT>(i->device));
    }
    lock.lock();
  }
}

// ================================================================ I/O

DeviceObj* KernelHost::Impl::findDeviceByPath(const std::string& path) {
  // Searches in slot order, each device first by full interface path and then by the last part of
  // its links. handleOpen holds pnpMu around the call, which keeps the returned device in place.
  std::string p = lower(path);
  for (auto& n : nodes) {
    DeviceObj* d = n->device;
    if (!d) continue;
    for (auto& i : d->interfacePaths)
      if (i == p) return d;
    for (auto& l : d->links) {
      // "\dosdevices\global\kcap0" -> "\\.\kcap0", "\\.\global\kcap0"
      std::string leaf = l.substr(l.rfind('\\') + 1);
      if (p == "\\\\.\\" + leaf || p == "\\\\.\\global\\" + leaf || p == "\\\\?\\global\\" + leaf) return d;
    }
  }
  return nullptr;
}

std::string KernelHost::Impl::enumerate(const std::string& cls) {
  std::string out;
  std::lock_guard<std::recursive_mutex> pnp(pnpMu);
  for (auto& n : nodes) {
    DeviceObj* d = n->device;
    if (!d || !n->started) continue;
    for (auto& path : d->interfacePaths) {
      // The class is looked for as text within the path, which contains the interface GUID; an
      // empty class therefore lists every path of the started devices.
      if (path.find(lower(cls)) == std::string::npos) continue;
      char line[1024];
      std::snprintf(line, sizeof line, "%s\t%u\t%u\t%llu\t%lld\t%s\t%s\t%s\n", path.c_str(), n->fn->state().busNumber,
                    package.driverType, static_cast<unsigned long long>(package.version),
                    static_cast<long long>(package.date), package.manufacturer.c_str(), package.description.c_str(),
                    package.provider.c_str());
      out += line;
    }
  }
  return out;
}

void KernelHost::Impl::handleOpen(Connection& c, const std::vector<uint8_t>& payload) {
  std::string path(payload.begin(), payload.end());
  // A connection holds one handle at a time; a second open needs a close first.
  if (c.file) return reply(c, STATUS_INVALID_DEVICE_REQUEST, 0, 0, nullptr, 0);
  // Held to the end, so the device cannot be stopped or removed between the lookup and the
  // driver's create callback.
  std::lock_guard<std::recursive_mutex> pnp(pnpMu);
  DeviceObj* d = findDeviceByPath(path);
  if (!d || !d->node->started) return reply(c, STATUS_OBJECT_NAME_NOT_FOUND, 0, 0, nullptr, 0);
  {
    std::lock_guard<std::mutex> lock(d->openMu);
    // Test and increment share one hold of the lock, so two opens of an exclusive device cannot
    // both find the count at 0.
    if (d->init.exclusive && d->openCount > 0) return reply(c, STATUS_ACCESS_DENIED, 0, 0, nullptr, 0);
    ++d->openCount;
  }
  FileObj* f = new FileObj;
  f->device = d;
  applyAttributes(f, d->init.hasFileAttributes ? &d->init.fileAttributes : nullptr, d);
  {
    std::lock_guard<std::mutex> lock(connMu);
    // 0 is left out and a number in use is drawn again, so a token names exactly one open handle.
    do f->token = rng(); while (f->token == 0 || tokens.count(f->token));
    tokens[f->token] = f;
  }
  c.file = f;
  c.primary = true;
  if (d->init.fileConfig.EvtDeviceFileCreate) {
    RequestObj r;
    t_caller = &c;
    d->init.fileConfig.EvtDeviceFileCreate(reinterpret_cast<WDFDEVICE>(d), reinterpret_cast<WDFREQUEST>(&r),
                                           reinterpret_cast<WDFFILEOBJECT>(f));
    t_caller = nullptr;
  }
  // The token goes back in a; another connection sends it with kMsgAttach to share the handle.
  reply(c, STATUS_SUCCESS, f->token, 0, nullptr, 0);
}

// Lets go of the connection's handle. An attached connection just drops its reference. The primary
// one ends the handle: it bars new requests, waits for running ones, removes the token and runs
// the driver's cleanup and close callbacks. Without a handle nothing happens, so an explicit close
// can be followed by the one at the connection's end.
void KernelHost::Impl::closeFile(Connection& c) {
  FileObj* f = c.file;
  c.file = nullptr;
  if (!f) return;
  if (!c.primary) {
    releaseFile(f);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(f->mu);
    // handleIoctl tests closing and raises active under this lock, so no request slips in once the
    // wait has seen 0. The wait comes before pnpMu is taken, so a long request does not hold up
    // PnP calls.
    f->closing = true;
    f->cv.wait(lock, [&] { return f->active == 0; });
  }
  std::lock_guard<std::recursive_mutex> pnp(pnpMu);
  {
    std::lock_guard<std::mutex> lock(connMu);
    // Removed before the object is taken apart, so that no other connection can attach to it any
    // more.
    tokens.erase(f->token);
  }
  DeviceObj* d;
  {
    std::lock_guard<std::mutex> lock(f->mu);
    d = f->device;
  }
  if (!d) {  // the device went away before the handle
    releaseFile(f);
    return;
  }
  // While the peer lives, the callbacks can still unmap memory in its process. Once it is gone,
  // t_caller is null and MmUnmapLockedPages leaves user mappings alone.
  t_caller = c.alive ? &c : nullptr;
  if (d->init.fileConfig.EvtFileCleanup) d->init.fileConfig.EvtFileCleanup(reinterpret_cast<WDFFILEOBJECT>(f));
  if (d->init.fileConfig.EvtFileClose) d->init.fileConfig.EvtFileClose(reinterpret_cast<WDFFILEOBJECT>(f));
  t_caller = nullptr;
  retireFile(f);
  releaseFile(f);
  // pnpMu is still held, so d has not been removed since it was read.
  std::lock_guard<std::mutex> lock(d->openMu);
  --d->openCount;
}

// Runs one request on this thread from check to reply. h.a is the control code; h.b packs the
// lengths, input in the low half and output in the high half: 0x0000001000000008 means 8 bytes in
// and 16 out.
void KernelHost::Impl::handleIoctl(Connection& c, const sim::MsgHeader& h, const std::vector<uint8_t>& payload) {
  FileObj* f = c.file;
  size_t inLen = static_cast<uint32_t>(h.b);
  size_t outLen = static_cast<uint32_t>(h.b >> 32);
  if (!f) return reply(c, STATUS_INVALID_HANDLE, 0, 0, nullptr, 0);
  if (payload.size() != inLen) return reply(c, STATUS_INVALID_PARAMETER, 0, 0, nullptr, 0);
  // The output length is just a number from the peer with no data behind it, so it is bounded
  // before a buffer of that size is made.
  if (std::max(inLen, outLen) > sim::kMaxPayload) return reply(c, STATUS_INSUFFICIENT_RESOURCES, 0, 0, nullptr, 0);
  DeviceObj* d;
  {
    std::lock_guard<std::mutex> lock(f->mu);
    if (f->closing || !f->device) return reply(c, STATUS_FILE_CLOSED, 0, 0, nullptr, 0);
    // While this request counts as active, closeFile on the primary connection waits, so the
    // driver's close callbacks do not run beside it.
    ++f->active;
    d = f->device;
  }
  bool entered = false;
  {
    std::lock_guard<std::mutex> lock(d->openMu);
    // Test and count share one hold of the lock: either stopDevice waits for this request, or the
    // request sees the stopped device and does not reach the driver.
    if (d->node->started) {
      ++d->activeRequests;
      entered = true;
    }
  }
  RequestObj r;
  if (entered) {
    r.inLen = inLen;
    r.outLen = outLen;
    r.code = static_cast<ULONG>(h.a);
    r.file = f;
    // As long as the larger of the two lengths: 8 in and 16 out give 16 bytes. At least one byte
    // makes data() a usable pointer, and the zero fill keeps old heap contents out of output that
    // the driver leaves unwritten.
    r.buffer.assign(std::max<size_t>(std::max(inLen, outLen), 1), 0);
    std::copy(payload.begin(), payload.end(), r.buffer.begin());
    t_caller = &c;
    d->queue->config.EvtIoDeviceControl(reinterpret_cast<WDFQUEUE>(d->queue), reinterpret_cast<WDFREQUEST>(&r), outLen,
                                        inLen, r.code);
    t_caller = nullptr;
    // r lives on this stack, so a request the driver wanted to finish later cannot be finished; it
    // is failed here.
    if (!r.completed) {
      trace(DPFLTR_ERROR_LEVEL, "[kernel] request left pending by the driver\n");
      r.status = STATUS_UNSUCCESSFUL;
    }
    std::lock_guard<std::mutex> lock(d->openMu);
    --d->activeRequests;
    d->openCv.notify_all();
  } else {
    r.status = STATUS_DEVICE_NOT_READY;
  }
  {
    std::lock_guard<std::mutex> lock(f->mu);
    --f->active;
    f->cv.notify_all();
  }
  // A failure sends no data, and the driver's count is capped at the caller's length: information
  // 64 with outLen 16 sends 16 bytes, while the reply still reports 64.
  size_t back = NT_SUCCESS(r.status) ? std::min<size_t>(r.information, outLen) : 0;
  reply(c, r.status, r.information, 0, r.buffer.data(), back);
}

void KernelHost::Impl::serveConnection(int sock) {
  // Serves one socket on a thread of its own, one message after another. A client that wants
  // requests to overlap attaches further connections to the same handle.
  Connection c;
  c.sock = sock;
  {
    std::lock_guard<std::mutex> lock(connMu);
    // Lets restartHost find connections that hold a handle. c lives on this stack, so the entry
    // has to be erased before the function returns.
    connections[sock] = &c;
  }
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) c.pid = cred.pid;
  sim::MsgHeader h;
  std::vector<uint8_t> payload;
  while (!stopping && c.alive && sim::recvMsg(sock, &h, &payload)) {
    switch (h.type) {
      case sim::kMsgOpen:
        handleOpen(c, payload);
        break;
      case sim::kMsgAttach: {
        // Held from the lookup to the new reference, so closeFile cannot take the token away and
        // free the file in between.
        std::lock_guard<std::mutex> lock(connMu);
        auto it = tokens.find(h.a);
        if (it == tokens.end() || c.file) {
          reply(c, STATUS_INVALID_HANDLE, 0, 0, nullptr, 0);
        } else {
          it->second->refs.fetch_add(1);
          c.file = it->second;
          c.primary = false;
          reply(c, STATUS_SUCCESS, 0, 0, nullptr, 0);
        }
        break;
      }
      case sim::kMsgIoctl:
        handleIoctl(c, h, payload);
        break;
      case sim::kMsgClose:
        closeFile(c);
        reply(c, STATUS_SUCCESS, 0, 0, nullptr, 0);
        break;
      case sim::kMsgEnum: {
        std::string text = enumerate(std::string(payload.begin(), payload.end()));
        reply(c, STATUS_SUCCESS, 0, 0, text.data(), text.size());
        break;
      }
      case sim::kMsgControl: {
        bool ok = false;
        std::string text = control ? control(std::string(payload.begin(), payload.end()), &ok) : "no control";
        reply(c, ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, 0, 0, text.data(), text.size());
        break;
      }
      default:
        reply(c, STATUS_INVALID_PARAMETER, 0, 0, nullptr, 0);
        break;
    }
  }
  // The peer closed (or died): its handle goes, mappings with the process.
  c.alive = false;
  closeFile(c);
  {
    std::lock_guard<std::mutex> lock(connMu);
    // Erased before the descriptor is closed: the system may then reuse the number, and a leftover
    // entry would make a shutdown hit the wrong connection.
    connSocks.erase(sock);
    connections.erase(sock);
  }
  ::close(sock);
}

void KernelHost::Impl::acceptLoop(int fd) {
  while (!stopping) {
    int s = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) {
      // shutdown() sets stopping and then shuts the listening socket down, which ends the blocking
      // accept; after any other failure the loop tries again.
      if (stopping) break;
      continue;
    }
    std::lock_guard<std::mutex> lock(connMu);
    // Tested again under connMu, because shutdown() takes the thread list under this lock and
    // would not join a thread added afterwards.
    if (stopping) {
      ::close(s);
      break;
    }
    connSocks.insert(s);
    connThreads.emplace_back([this, s] { serveConnection(s); });
  }
}

// ================================================================ public

KernelHost::KernelHost(std::string root, DriverPackage package, DriverEntryFn entry)
    : impl_(new Impl(std::move(root), std::move(package), entry)) {
  g = impl_;
}

KernelHost::~KernelHost() {
  // Comes first because it joins the threads and unloads the driver, whose callbacks still use g
  // and may write to the trace file.
  shutdown();
  if (impl_->traceFile) std::fclose(impl_->traceFile);
  g = nullptr;
  delete impl_;
}

bool KernelHost::boot() {
  Impl& k = *impl_;
  sim::makeDirs(k.root + "/kernel");
  // Only this user reaches the kernel host and its objects.
  ::chmod((k.root + "/kernel").c_str(), 0700);
  sim::removeTree(k.root + "/kernel/objects");
  sim::makeDirs(k.root + "/kernel/objects");
  k.traceFile = std::fopen(tracePath().c_str(), "a");
  // Volatile keys last until the system restarts, so those of an earlier run go now.
  k.registry.clearVolatile();
  k.physmem.close();
  ::unlink(pcie::hostMemoryPath(k.root).c_str());
  // The old file was unlinked, so each boot begins with new memory, in which every chunk is free.
  if (!k.physmem.create(pcie::hostMemoryPath(k.root), pcie::kHostChunks * pcie::kHostChunkSize)) return false;
  k.chunkUsed.assign(pcie::kHostChunks, false);

  // A socket file left by an earlier run would make bind fail, so it is unlinked first.
  std::string path = sim::socketPath(k.root);
  ::unlink(path.c_str());
  k.listenSock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // sun_path also needs room for the terminating zero, so a path of exactly its size is refused
  // too.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (k.listenSock < 0 || ::bind(k.listenSock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(k.listenSock, 64) != 0)
    return false;
  int fd = k.listenSock;
  k.acceptThread = std::thread([&k, fd] { k.acceptLoop(fd); });
  return true;
}

void KernelHost::shutdown() {
  Impl& k = *impl_;
  // stopping is set before the listening socket is shut down, so the accept loop sees it on
  // waking. A repeated call, or one after a boot that got no socket, skips this part because
  // listenSock is -1.
  if (k.listenSock >= 0) {
    k.stopping = true;
    ::shutdown(k.listenSock, SHUT_RDWR);
    if (k.acceptThread.joinable()) k.acceptThread.join();
    ::close(k.listenSock);
    k.listenSock = -1;
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(k.connMu);
      for (int s : k.connSocks) ::shutdown(s, SHUT_RDWR);
      // Moved out and joined without connMu, because each connection thread takes that lock on its
      // way out.
      threads.swap(k.connThreads);
    }
    for (auto& t : threads) t.join();
    ::unlink(sim::socketPath(k.root).c_str());
  }
  unloadDriver();
}

void KernelHost::setTraceEcho(bool on) { impl_->echo = on; }

std::string KernelHost::tracePath() const { return impl_->root + "/kernel/trace.log"; }

NTSTATUS KernelHost::loadDriver() {
  Impl& k = *impl_;
  std::lock_guard<std::recursive_mutex> pnp(k.pnpMu);
  if (k.driver) return STATUS_SUCCESS;
  DRIVER_OBJECT wdm;
  static wchar_t name[] = L"\\Driver\\kcap";
  RtlInitUnicodeString(&wdm.DriverName, name);
  // regPath only points into reg, so reg has to live until the entry function returns.
  // WdfDriverCreate keeps its own copy of the path.
  std::wstring reg = toWide(k.servicePath());
  UNICODE_STRING regPath;
  regPath.Buffer = reg.data();
  regPath.Length = static_cast<USHORT>(reg.size() * sizeof(WCHAR));
  regPath.MaximumLength = regPath.Length;
  k.registry.createKey(k.servicePath(), false, nullptr);
  NTSTATUS st = k.entry(&wdm, &regPath);
  // The entry function can fail after WdfDriverCreate; deleting the driver object lets a later
  // load start afresh.
  if (!NT_SUCCESS(st) && k.driver) {
    deleteObject(k.driver);
    k.driver = nullptr;
  }
  return st;
}

void KernelHost::unloadDriver() {
  Impl& k = *impl_;
  std::lock_guard<std::recursive_mutex> pnp(k.pnpMu);
  // Devices go before the driver, since stopping them and deleting their objects runs driver
  // callbacks.
  for (auto& n : k.nodes) k.removeDevice(n.get());
  if (!k.driver) return;
  DriverObj* d = k.driver;
  PFN_WDF_DRIVER_UNLOAD unload = d->config.EvtDriverUnload;
  deleteObject(d);  // runs the driver context cleanup
  k.driver = nullptr;
  if (unload) unload(reinterpret_cast<WDFDRIVER>(d));
}

bool KernelHost::driverLoaded() const { return impl_->driver != nullptr; }

void KernelHost::restartHost() {
  Impl& k = *impl_;
  std::lock_guard<std::recursive_mutex> pnp(k.pnpMu);
  // Everything of the old system is gone without any callback.
  for (auto& n : k.nodes) {
    // The threads must have ended before device is nulled, because irqLoop reads n->device for
    // each raise.
    k.stopInterruptThreads(n.get());
    n->started = false;
    n->device = nullptr;
  }
  {
    // Handles of the old system die; other connections (control) stay.
    std::lock_guard<std::mutex> lock(k.connMu);
    // Shutting the socket down wakes the connection's own thread, which then leaves its loop and
    // closes the descriptor itself.
    for (auto& kv : k.connections)
      if (kv.second->file) ::shutdown(kv.first, SHUT_RDWR);
    for (auto& kv : k.tokens) {
      std::lock_guard<std::mutex> fl(kv.second->mu);
      // With a null device, closeFile takes its branch for a vanished device and runs no driver
      // callback.
      kv.second->device = nullptr;
    }
    k.tokens.clear();
  }
  k.driver = nullptr;
  {
    // No driver is left to give its pages back, so the mappings are undone and the chunks freed
    // here.
    std::lock_guard<std::mutex> lock(k.mmMu);
    for (auto& m : k.kernelMappings) munmap(m.first, m.second.size);
    k.kernelMappings.clear();
    for (auto& m : k.mmio) munmap(m.base, m.size);
    k.mmio.clear();
    k.chunkUsed.assign(pcie::kHostChunks, false);
  }
  {
    std::lock_guard<std::mutex> lock(k.handleMu);
    k.handles.clear();
  }
  k.registry.clearVolatile();
}

// Adds a node for the function without calling the driver; that waits for addDevice. The slot is
// the index into nodes, from which nothing is removed, so it stays good for the life of the host.
// fn is kept as a plain pointer and has to outlive its use here.
unsigned KernelHost::plugFunction(pcie::Function* fn) {
  Impl& k = *impl_;
  std::lock_guard<std::recursive_mutex> pnp(k.pnpMu);
  auto n = std::make_unique<DeviceNode>();
  n->slot = static_cast<unsigned>(k.nodes.size());
  n->fn = fn;
  n->pdo.Stack = n.get();
  k.nodes.push_back(std::move(n));
  return static_cast<unsigned>(k.nodes.size() - 1);
}

// The public calls by slot take pnpMu and check the range; the Impl methods behind them do
// neither.
NTSTATUS KernelHost::addDevice(unsigned slot) {
  std::lock_guard<std::recursive_mutex> pnp(impl_->pnpMu);
  if (slot >= impl_->nodes.size()) return STATUS_NO_SUCH_DEVICE;
  return impl_->addDevice(impl_->nodes[slot].get());
}

NTSTATUS KernelHost::startDevice(unsigned slot) {
  std::lock_guard<std::recursive_mutex> pnp(impl_->pnpMu);
  if (slot >= impl_->nodes.size()) return STATUS_NO_SUCH_DEVICE;
  return impl_->startDevice(impl_->nodes[slot].get());
}

NTSTATUS KernelHost::stopDevice(unsigned slot) {
  std::lock_guard<std::recursive_mutex> pnp(impl_->pnpMu);
  if (slot >= impl_->nodes.size()) return STATUS_NO_SUCH_DEVICE;
  return impl_->stopDevice(impl_->nodes[slot].get());
}

void KernelHost::removeDevice(unsigned slot) {
  std::lock_guard<std::recursive_mutex> pnp(impl_->pnpMu);
  if (slot < impl_->nodes.size()) impl_->removeDevice(impl_->nodes[slot].get());
}

// A snapshot under pnpMu with one entry per slot. A node without a device is included, with an
// empty name.
std::vector<DeviceReport> KernelHost::devices() const {
  std::lock_guard<std::recursive_mutex> pnp(impl_->pnpMu);
  std::vector<DeviceReport> out;
  for (auto& n : impl_->nodes) {
    DeviceReport r;
    r.slot = n->slot;
    r.added = n->device != nullptr;
    r.started = n->started;
    r.lastStatus = n->lastStatus;
    if (n->device) r.name = toUtf8(n->device->init.name.c_str(), n->device->init.name.size());
    out.push_back(r);
  }
  return out;
}

void KernelHost::setControlHandler(std::function<std::string(const std::string&, bool*)> handler) {
  // The handler runs on connection threads and no lock covers it, so it has to be set before
  // clients can connect.
  impl_->control = std::move(handler);
}

}  // namespace kcap::kmdf

// ================================================================ kernel and framework calls

using namespace kcap::kmdf;
using kcap::kmdf::g;
namespace pcie = kcap::pcie;
namespace sim = kcap::sim;

namespace {

// Records the code and returns normally, so the code that calls it still has to clean up and
// return by itself.
void raise(NTSTATUS code) { t_seh = code; }

Obj* obj(const void* h) { return reinterpret_cast<Obj*>(const_cast<void*>(h)); }

std::string keyPathOf(POBJECT_ATTRIBUTES oa) {
  std::string path = toUtf8(oa->ObjectName);
  // With a root handle the name is relative: a root of "\A\B" and the name "C" give "\A\B\C".
  if (oa->RootDirectory) {
    HandleEntry e;
    if (g->getHandle(oa->RootDirectory, &e) && e.type == HandleEntry::kKeyHandle) path = e.keyPath + "\\" + path;
  }
  return sim::Registry::normalise(path);
}

// Sends a callback to the caller's process and waits for its answer.
bool callCaller(const sim::MsgHeader& h, const void* payload, const std::vector<int>& fds, sim::MsgHeader* answer,
                std::vector<uint8_t>* data) {
  // Works only within a driver callback on a connection thread, while the peer's own request is
  // still unanswered. The answer must have the type that was sent; anything else means that the
  // two sides are out of step, and the connection is given up.
  Connection* c = t_caller;
  if (!c || !c->alive) return false;
  if (!sim::sendMsg(c->sock, h, payload, fds)) {
    c->alive = false;
    return false;
  }
  std::vector<uint8_t> scratch;
  if (!sim::recvMsg(c->sock, answer, data ? data : &scratch) || answer->type != h.type) {
    c->alive = false;
    return false;
  }
  return true;
}

// The frame array follows the header in the same block, so one free releases both. A range that
// crosses a page border needs both pages: with 4096-byte pages, offset 0xFF0 and length 0x20 take
// two frames.
PMDL allocMdl(PVOID va, size_t length) {
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, length);
  size_t bytes = sizeof(MDL) + pages * sizeof(PFN_NUMBER);
  PMDL m = static_cast<PMDL>(std::calloc(1, bytes));
  if (!m) return nullptr;
  // Size is a 16-bit field, so a large list stores 0x7FFF instead of a wrapped value; page counts
  // are worked out from ByteCount.
  m->Size = static_cast<CSHORT>(std::min<size_t>(bytes, 0x7FFF));
  m->StartVa = reinterpret_cast<PVOID>(reinterpret_cast<uintptr_t>(va) & ~static_cast<uintptr_t>(PAGE_SIZE - 1));
  m->ByteOffset = static_cast<ULONG>(reinterpret_cast<uintptr_t>(va) & (PAGE_SIZE - 1));
  m->ByteCount = static_cast<ULONG>(length);
  return m;
}

// Extents of an MDL's pages in the platform's files.
bool mdlExtents(PMDL m, std::vector<sim::MapExtent>* ext, std::vector<int>* fds) {
  // Turns frames into runs of file ranges, joining a page to the last run if it follows on in the
  // same file. Pages at offsets 0x1000, 0x2000 and 0x8000 of one file give two extents, of 0x2000
  // and 0x1000 bytes.
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(m->ByteOffset, m->ByteCount);
  PPFN_NUMBER pfn = MmGetMdlPfnArray(m);
  for (ULONG i = 0; i < pages; ++i) {
    int fd;
    uint64_t off;
    if (!g->resolvePfn(pfn[i], &fd, &off)) return false;
    // Each file is listed once and extents name it by index, because the descriptors travel beside
    // the message.
    auto it = std::find(fds->begin(), fds->end(), fd);
    uint32_t idx = static_cast<uint32_t>(it - fds->begin());
    if (it == fds->end()) fds->push_back(fd);
    if (!ext->empty() && ext->back().fdIndex == idx && ext->back().offset + ext->back().length == off) {
      ext->back().length += PAGE_SIZE;
    } else {
      ext->push_back(sim::MapExtent{idx, 0, off, PAGE_SIZE});
    }
  }
  return fds->size() <= static_cast<size_t>(sim::kMaxFds);
}

}  // namespace

NTSTATUS KmdfSehCode(void) { return t_seh; }
void KmdfSehClear(void) { t_seh = STATUS_SUCCESS; }
KIRQL KeGetCurrentIrql(void) { return t_irql; }

ULONG vDbgPrintEx(ULONG, ULONG Level, PCSTR Format, va_list ap) {
  std::string s = formatWindows(Format, ap);
  // Without a host the text is dropped, so printing before one is made or after it has gone does
  // no harm.
  if (g) g->trace(Level, s);
  return 0;
}

ULONG vDbgPrintExWithPrefix(PCSTR Prefix, ULONG, ULONG Level, PCSTR Format, va_list ap) {
  std::string s = std::string(Prefix ? Prefix : "") + formatWindows(Format, ap);
  if (g) g->trace(Level, s);
  return 0;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  vDbgPrintEx(ComponentId, Level, Format, ap);
  va_end(ap);
  return 0;
}

VOID DbgBreakPoint(void) {
  if (g) g->trace(DPFLTR_WARNING_LEVEL, "[kernel] breakpoint ignored: no kernel debugger attached\n");
}

BOOLEAN KdRefreshDebuggerNotPresent(void) { return TRUE; }

// A size of 0 still gets a block, so null means that memory ran out. Pool type and tag are
// ignored, and both free routines end in free.
PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T n, ULONG) { return std::malloc(n ? n : 1); }
VOID ExFreePoolWithTag(PVOID p, ULONG) { std::free(p); }
VOID ExFreePool(PVOID p) { std::free(p); }

// ---- memory manager ----

PVOID MmMapIoSpace(PHYSICAL_ADDRESS pa, SIZE_T n, MEMORY_CACHING_TYPE) {
  std::lock_guard<std::mutex> lock(g->mmMu);
  uint64_t bus = static_cast<uint64_t>(pa.QuadPart);
  for (auto& node : g->nodes) {
    for (unsigned b = 0; b < pcie::kMaxBars; ++b) {
      uint64_t start = node->fn->barBus(b), size = node->fn->barSize(b);
      // The whole range must lie in one BAR. With a BAR of 0x10000 bytes at 0xE0000000, 0x1000
      // bytes at 0xE000F000 are mapped, but at 0xE000F800 they are refused.
      if (!size || bus < start || bus + n > start + size) continue;
      // Device memory is reached through the register routines only; the
      // range is reserved so that a stray plain access faults.
      void* p = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      g->mmio.push_back(MmioMapping{static_cast<uint8_t*>(p), n, node.get(), b, bus});
      return p;
    }
  }
  return nullptr;
}

VOID MmUnmapIoSpace(PVOID base, SIZE_T n) {
  std::lock_guard<std::mutex> lock(g->mmMu);
  for (auto it = g->mmio.begin(); it != g->mmio.end(); ++it) {
    // base must be what MmMapIoSpace returned; an address further inside the range matches nothing
    // and is ignored.
    if (it->base == base) {
      munmap(base, n);
      g->mmio.erase(it);
      return;
    }
  }
}

// Looks through the kernel mappings, then the mapped device ranges, and returns 0 for any other
// address. It takes mmMu itself, so the caller must not hold it.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID va) {
  PHYSICAL_ADDRESS r;
  r.QuadPart = 0;
  std::lock_guard<std::mutex> lock(g->mmMu);
  auto p = static_cast<uint8_t*>(va);
  for (auto& m : g->kernelMappings) {
    if (p >= m.first && p < m.first + m.second.size) {
      size_t off = static_cast<size_t>(p - m.first);
      // The frame comes from the page index and the rest from within the page: with 4096-byte
      // pages, offset 0x2345 uses pfns[2] and adds 0x345.
      r.QuadPart = static_cast<LONGLONG>((m.second.pfns[off >> PAGE_SHIFT] << PAGE_SHIFT) + (off & (PAGE_SIZE - 1)));
      return r;
    }
  }
  for (auto& m : g->mmio)
    if (p >= m.base && p < m.base + m.size) r.QuadPart = static_cast<LONGLONG>(m.bus + (p - m.base));
  return r;
}

PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN, BOOLEAN, PIRP) { return allocMdl(va, length); }

VOID IoFreeMdl(PMDL m) { std::free(m); }

VOID MmBuildMdlForNonPagedPool(PMDL m) {
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(m->ByteOffset, m->ByteCount);
  PPFN_NUMBER pfn = MmGetMdlPfnArray(m);
  auto* va = static_cast<uint8_t*>(m->StartVa);
  // Each page is looked up by itself, because neighbours in the address space need not be
  // neighbours in physical memory.
  for (ULONG i = 0; i < pages; ++i) pfn[i] = static_cast<PFN_NUMBER>(MmGetPhysicalAddress(va + i * PAGE_SIZE).QuadPart) >> PAGE_SHIFT;
  m->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  if (g->findMmio(va)) m->MdlFlags |= MDL_IO_SPACE;
  // The pages are mapped already, so MmGetSystemAddressForMdlSafe returns this address instead of
  // making another mapping.
  m->MappedSystemVa = MmGetMdlVirtualAddress(m);
}

PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS skip, SIZE_T total,
                             MEMORY_CACHING_TYPE, ULONG) {
  std::lock_guard<std::mutex> lock(g->mmMu);
  size_t chunk = skip.QuadPart > 0 ? static_cast<size_t>(skip.QuadPart) : pcie::kHostChunkSize;
  if (chunk != pcie::kHostChunkSize) chunk = pcie::kHostChunkSize;
  // Rounded up to whole chunks, so one byte over a chunk takes two. If fewer are free the MDL
  // comes out shorter than asked, and the caller has to look at ByteCount; with none free the
  // result is null.
  size_t want = (total + chunk - 1) / chunk;
  std::vector<unsigned> got;
  // Taken from the top of physical memory down: a region's chunks are
  // neither adjacent in the file nor in physical address order.
  for (unsigned c = pcie::kHostChunks; c-- > 0 && got.size() < want;)
    if (!g->chunkUsed[c]) got.push_back(c);
  if (got.empty()) return nullptr;
  size_t bytes = got.size() * chunk;
  PMDL m = allocMdl(nullptr, bytes);
  if (!m) return nullptr;
  PPFN_NUMBER pfn = MmGetMdlPfnArray(m);
  size_t perChunk = chunk / PAGE_SIZE;
  for (size_t i = 0; i < got.size(); ++i) {
    // Marked only now that the MDL exists, so a failed allocation leaves no chunk taken.
    g->chunkUsed[got[i]] = true;
    uint64_t phys = pcie::hostChunkPhys(got[i]);
    for (size_t p = 0; p < perChunk; ++p) pfn[i * perChunk + p] = (phys >> PAGE_SHIFT) + p;
  }
  // Zeroed pages.
  for (unsigned c : got) std::memset(g->physmem.data() + c * pcie::kHostChunkSize, 0, pcie::kHostChunkSize);
  return m;
}

VOID MmFreePagesFromMdl(PMDL m) {
  std::lock_guard<std::mutex> lock(g->mmMu);
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(m->ByteOffset, m->ByteCount);
  PPFN_NUMBER pfn = MmGetMdlPfnArray(m);
  // One step per chunk: its first page identifies it, which relies on the layout
  // MmAllocatePagesForMdlEx wrote. The MDL itself is left for the caller to free.
  for (ULONG i = 0; i < pages; i += pcie::kHostChunkSize / PAGE_SIZE) {
    uint64_t off;
    if (pcie::hostPhysToOffset(pfn[i] << PAGE_SHIFT, &off)) g->chunkUsed[off / pcie::kHostChunkSize] = false;
  }
}

// Maps the MDL's pages as one unbroken range, in this process for kernel mode and in the caller's
// for user mode. The address returned includes the byte offset into the first page.
PVOID MmMapLockedPagesSpecifyCache(PMDL m, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG) {
  std::vector<sim::MapExtent> ext;
  std::vector<int> fds;
  {
    std::lock_guard<std::mutex> lock(g->mmMu);
    if (!mdlExtents(m, &ext, &fds)) {
      // User-mode callers learn of this by exception, kernel-mode callers just by the null result.
      if (mode == UserMode) raise(STATUS_INVALID_PARAMETER);
      return nullptr;
    }
  }
  size_t total = 0;
  for (auto& e : ext) total += e.length;
  if (mode == KernelMode) {
    // The whole range is reserved first and the extents are laid over it with MAP_FIXED, which
    // gives neighbouring addresses to scattered file ranges. If one fails, unmapping the whole
    // range also removes those already placed.
    void* p = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* base = static_cast<uint8_t*>(p);
    size_t at = 0;
    for (auto& e : ext) {
      if (mmap(base + at, e.length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fds[e.fdIndex],
               static_cast<off_t>(e.offset)) == MAP_FAILED) {
        munmap(base, total);
        return nullptr;
      }
      at += e.length;
    }
    KernelMapping km;
    km.size = total;
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(m->ByteOffset, m->ByteCount);
    km.pfns.assign(MmGetMdlPfnArray(m), MmGetMdlPfnArray(m) + pages);
    std::lock_guard<std::mutex> lock(g->mmMu);
    g->kernelMappings[base] = std::move(km);
    return base + m->ByteOffset;
  }
  // User mode: the caller's process maps the same pages.
  sim::MsgHeader h{};
  h.type = sim::kMsgMap;
  h.length = ext.size() * sizeof(sim::MapExtent);
  sim::MsgHeader answer{};
  if (!callCaller(h, ext.data(), fds, &answer, nullptr)) {
    raise(STATUS_ACCESS_VIOLATION);
    return nullptr;
  }
  // The peer did answer but gives no address: a plain failure, for which no exception is recorded.
  if (!answer.a) return nullptr;
  return reinterpret_cast<PVOID>(answer.a + m->ByteOffset);
}

// An address found in kernelMappings is unmapped here; any other is taken to belong to the
// caller's process. The lookup goes by page start, because the address handed out includes the
// MDL's byte offset.
VOID MmUnmapLockedPages(PVOID base, PMDL m) {
  {
    std::lock_guard<std::mutex> lock(g->mmMu);
    auto page = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(base) & ~static_cast<uintptr_t>(PAGE_SIZE - 1));
    auto it = g->kernelMappings.find(page);
    if (it != g->kernelMappings.end()) {
      munmap(it->first, it->second.size);
      g->kernelMappings.erase(it);
      return;
    }
  }
  if (!t_caller) return;  // the process is gone, and its mappings with it
  if (!t_caller->alive) return;
  sim::MsgHeader h{};
  h.type = sim::kMsgUnmap;
  // Start and length are both brought to whole pages, so the peer unmaps everything that was
  // mapped for this MDL.
  h.a = reinterpret_cast<uintptr_t>(base) & ~static_cast<uintptr_t>(PAGE_SIZE - 1);
  h.b = static_cast<uint64_t>(ADDRESS_AND_SIZE_TO_SPAN_PAGES(m->ByteOffset, m->ByteCount)) * PAGE_SIZE;
  sim::MsgHeader answer{};
  if (!callCaller(h, nullptr, {}, &answer, nullptr)) return;
  if (answer.status != 0) raise(STATUS_ACCESS_VIOLATION);
}

// Takes a copy of the buffer and makes it the MDL's system address. It is a snapshot: later
// changes in the caller's process are not seen, and what the driver writes to it is not sent back.
VOID MmProbeAndLockPages(PMDL m, KPROCESSOR_MODE mode, LOCK_OPERATION) {
  uintptr_t va = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(m));
  size_t len = m->ByteCount;
  void* buffer = std::malloc(len ? len : 1);
  if (!buffer) {
    raise(STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  if (mode == UserMode) {
    // The first test catches a range that wraps: 0x20 bytes at 0xFFFFFFFFFFFFFFF0 end at 0x10,
    // which the limit alone would let through.
    if (va + len < va || va + len > MM_USER_PROBE_ADDRESS || !t_caller) {
      std::free(buffer);
      raise(STATUS_ACCESS_VIOLATION);
      return;
    }
    // The pages are fetched from the caller's process.
    sim::MsgHeader h{};
    h.type = sim::kMsgRead;
    h.a = va;
    h.b = len;
    sim::MsgHeader answer{};
    std::vector<uint8_t> data;
    // A length of 0 needs no trip to the caller. Otherwise exactly len bytes must arrive, or the
    // memcpy would read past the end of data.
    if (len && (!callCaller(h, nullptr, {}, &answer, &data) || answer.status != 0 || data.size() != len)) {
      std::free(buffer);
      raise(STATUS_ACCESS_VIOLATION);
      return;
    }
    if (len) std::memcpy(buffer, data.data(), len);
  } else {
    std::memcpy(buffer, reinterpret_cast<void*>(va), len);
  }
  m->MappedSystemVa = buffer;
  m->MdlFlags |= MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
}

VOID MmUnlockPages(PMDL m) {
  // Without MDL_PAGES_LOCKED the address can be a real mapping, which must not go to free.
  if (m->MdlFlags & MDL_PAGES_LOCKED) std::free(m->MappedSystemVa);
  m->MappedSystemVa = nullptr;
  m->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL m, ULONG priority) {
  // An address already recorded is returned as it is, be it the locked copy, a pool address or an
  // earlier mapping, so repeated calls map the pages once.
  if (m->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return m->MappedSystemVa;
  PVOID p = MmMapLockedPagesSpecifyCache(m, KernelMode, MmCached, nullptr, FALSE, priority);
  if (p) {
    m->MappedSystemVa = p;
    m->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  }
  return p;
}

// ---- register access ----

ULONG READ_REGISTER_ULONG(volatile ULONG* reg) {
  MmioMapping* m = g->findMmio(reg);
  // An address outside the mapped device ranges is plain memory. BAR 0 goes through the function's
  // register calls, other BARs through its data calls; v starts as all ones, the value a PCI read
  // without an answer gives.
  if (!m) return *reg;
  size_t off = reinterpret_cast<const volatile uint8_t*>(reg) - m->base;
  if (m->bar == 0) return m->node->fn->hostReadReg(static_cast<uint32_t>(off));
  ULONG v = 0xFFFFFFFF;
  m->node->fn->hostReadBar(m->bar, off, &v, sizeof v);
  return v;
}

VOID WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) {
  MmioMapping* m = g->findMmio(reg);
  if (!m) {
    *reg = value;
    return;
  }
  size_t off = reinterpret_cast<const volatile uint8_t*>(reg) - m->base;
  if (m->bar == 0)
    m->node->fn->hostWriteReg(static_cast<uint32_t>(off), value);
  else
    m->node->fn->hostWriteBar(m->bar, off, &value, sizeof value);
}

VOID READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, PUCHAR buffer, ULONG count) {
  MmioMapping* m = g->findMmio(reg);
  if (!m) {
    std::memcpy(buffer, const_cast<UCHAR*>(reg), count);
    return;
  }
  size_t off = reg - m->base;
  // Block reads are for BARs other than 0. On BAR 0, or when the read fails, the buffer is filled
  // with 0xFF, so the caller does not take old contents for data.
  if (m->bar == 0 || !m->node->fn->hostReadBar(m->bar, off, buffer, count)) std::memset(buffer, 0xFF, count);
}

VOID WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, PUCHAR buffer, ULONG count) {
  MmioMapping* m = g->findMmio(reg);
  if (!m) {
    std::memcpy(const_cast<UCHAR*>(reg), buffer, count);
    return;
  }
  size_t off = reg - m->base;
  if (m->bar != 0) m->node->fn->hostWriteBar(m->bar, off, buffer, count);
}

// ---- events ----

namespace {
EventImpl* eventImpl(PRKEVENT e) {
  // Made on first use for an event that did not go through KeInitializeEvent; this relies on Impl
  // being null until then.
  if (!e->Impl) e->Impl = new EventImpl;
  return static_cast<EventImpl*>(e->Impl);
}
}  // namespace

VOID KeInitializeEvent(PRKEVENT e, EVENT_TYPE type, BOOLEAN state) {
  e->Impl = new EventImpl;
  e->Type = type;
  e->State = state ? 1 : 0;
}

LONG KeSetEvent(PRKEVENT e, KPRIORITY, BOOLEAN) {
  EventImpl* i = eventImpl(e);
  if (i->named) return i->shared.set() ? 1 : 0;
  std::lock_guard<std::mutex> lock(i->mu);
  LONG prev = e->State;
  e->State = 1;
  // All waiters wake, but with a SynchronizationEvent the first to get the lock clears the state
  // and the others go on waiting.
  i->cv.notify_all();
  return prev;
}

VOID KeClearEvent(PRKEVENT e) {
  EventImpl* i = eventImpl(e);
  if (i->named) return i->shared.clear();
  std::lock_guard<std::mutex> lock(i->mu);
  e->State = 0;
}

LONG KeReadStateEvent(PRKEVENT e) {
  EventImpl* i = eventImpl(e);
  if (i->named) return i->shared.isSet() ? 1 : 0;
  std::lock_guard<std::mutex> lock(i->mu);
  return e->State;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
  auto* e = static_cast<PRKEVENT>(object);
  EventImpl* i = eventImpl(e);
  int ms = -1;
  // The unit is 100 ns, so -50000 gives 5 ms. Without a timeout ms stays at -1, which waits
  // without limit; less than 1 ms becomes 0, a mere test.
  if (timeout) ms = static_cast<int>((timeout->QuadPart < 0 ? -timeout->QuadPart : timeout->QuadPart) / 10000);
  if (i->named) return i->shared.wait(ms) == sim::SharedEvent::kSignalled ? STATUS_SUCCESS : 0x102;
  std::unique_lock<std::mutex> lock(i->mu);
  auto ready = [&] { return e->State != 0; };
  if (ms < 0)
    i->cv.wait(lock, ready);
  else if (!i->cv.wait_for(lock, std::chrono::milliseconds(ms), ready))
    return 0x102;  // STATUS_TIMEOUT
  // A synchronization event lets one waiter through per set, so the waiter takes the signal while
  // it still holds the lock. A notification event stays set until it is cleared.
  if (e->Type == SynchronizationEvent) e->State = 0;
  return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  LONGLONG v = interval->QuadPart < 0 ? -interval->QuadPart : interval->QuadPart;
  // From units of 100 ns to milliseconds: -10000 sleeps for 1 ms.
  sim::sleepMs(static_cast<double>(v) / 10000.0);
  return STATUS_SUCCESS;
}

PKEVENT IoCreateNotificationEvent(PUNICODE_STRING name, PHANDLE handle) {
  std::string n = toUtf8(name);
  const std::string prefix = "\\BaseNamedObjects\\";
  // Only names below the prefix are served, and something has to follow it.
  if (n.compare(0, prefix.size(), prefix) != 0 || n.size() == prefix.size()) return nullptr;
  auto* e = new KEVENT;
  e->Type = NotificationEvent;
  e->State = 0;
  auto* i = new EventImpl;
  i->named = true;
  if (!i->shared.create(g->root, n.substr(prefix.size()))) {
    delete i;
    delete e;
    return nullptr;
  }
  e->Impl = i;
  HandleEntry h;
  h.type = HandleEntry::kEventHandle;
  // The handle owns the event: ZwClose deletes the KEVENT with its host side, and the pointer
  // returned here must not be used after that.
  h.event = e;
  *handle = g->addHandle(h);
  return e;
}

NTSTATUS ZwClose(HANDLE handle) {
  HandleEntry e;
  {
    std::lock_guard<std::mutex> lock(g->handleMu);
    auto it = g->handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g->handles.end()) return STATUS_INVALID_HANDLE;
    // Copied and erased under the lock and released after it, so a second close of the same handle
    // finds nothing and the descriptor is closed once.
    e = it->second;
    g->handles.erase(it);
  }
  if (e.type == HandleEntry::kFileHandle) ::close(e.fd);
  if (e.type == HandleEntry::kEventHandle) {
    delete static_cast<EventImpl*>(e.event->Impl);
    delete e.event;
  }
  return STATUS_SUCCESS;
}

VOID ObDereferenceObject(PVOID) {}

// ---- strings ----

VOID RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s) {
  // Points at s without copying, so s has to outlive d. Length leaves the terminator out and
  // MaximumLength includes it: 3 and 4 characters for "abc".
  d->Buffer = const_cast<PWSTR>(s);
  d->Length = s ? static_cast<USHORT>(wcslen(s) * sizeof(WCHAR)) : 0;
  d->MaximumLength = s ? static_cast<USHORT>(d->Length + sizeof(WCHAR)) : 0;
}

NTSTATUS RtlUnicodeStringValidate(PCUNICODE_STRING s) {
  if (!s) return STATUS_INVALID_PARAMETER;
  // Both lengths are in bytes and must make whole characters; a null buffer is accepted only with
  // a maximum of 0.
  if (s->Length % sizeof(WCHAR) || s->MaximumLength % sizeof(WCHAR) || s->Length > s->MaximumLength ||
      s->MaximumLength > 32767 * sizeof(WCHAR) || (!s->Buffer && s->MaximumLength))
    return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

namespace {
// Copies what fits and returns STATUS_BUFFER_OVERFLOW if something was left out; Length then
// covers the shortened text, and no terminator is written. With room for 10 characters and 8 in
// use, appending 5 takes 2 of them.
NTSTATUS putWide(PUNICODE_STRING d, const std::wstring& w, bool append) {
  size_t have = append ? d->Length / sizeof(WCHAR) : 0;
  size_t cap = d->MaximumLength / sizeof(WCHAR);
  size_t n = std::min(w.size(), cap > have ? cap - have : 0);
  std::copy(w.begin(), w.begin() + static_cast<long>(n), d->Buffer + have);
  d->Length = static_cast<USHORT>((have + n) * sizeof(WCHAR));
  return n == w.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}
}  // namespace

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING d, PCWSTR fmt, ...) {
  // The format goes through UTF-8 so that one formatter serves narrow and wide callers; the result
  // is widened again below.
  std::string f = toUtf8(fmt, wcslen(fmt));
  va_list ap;
  va_start(ap, fmt);
  std::string s = formatWindows(f.c_str(), ap);
  va_end(ap);
  return putWide(d, toWide(s), false);
}

NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING d, PCUNICODE_STRING s) {
  return putWide(d, std::wstring(s->Buffer, s->Length / sizeof(WCHAR)), false);
}

NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING d, PCUNICODE_STRING s) {
  return putWide(d, std::wstring(s->Buffer, s->Length / sizeof(WCHAR)), true);
}

NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING d, PCWSTR s) { return putWide(d, s, true); }

// ---- registry ----

NTSTATUS ZwCreateKey(PHANDLE handle, ACCESS_MASK, POBJECT_ATTRIBUTES oa, ULONG, PUNICODE_STRING, ULONG options,
                     PULONG disposition) {
  std::string path = keyPathOf(oa);
  bool existed = false;
  if (!g->registry.createKey(path, options & REG_OPTION_VOLATILE, &existed)) return STATUS_ACCESS_DENIED;
  if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  HandleEntry e;
  e.type = HandleEntry::kKeyHandle;
  // The handle holds the path, not the key itself, so each later call looks the key up again by
  // name.
  e.keyPath = path;
  *handle = g->addHandle(e);
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenKey(PHANDLE handle, ACCESS_MASK, POBJECT_ATTRIBUTES oa) {
  std::string path = keyPathOf(oa);
  if (!g->registry.keyExists(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  HandleEntry e;
  e.type = HandleEntry::kKeyHandle;
  e.keyPath = path;
  *handle = g->addHandle(e);
  return STATUS_SUCCESS;
}

namespace {
bool queryValue(const std::string& key, const std::string& name, sim::RegValue* v, std::vector<uint8_t>* raw) {
  if (!g->registry.getValue(key, name, v)) return false;
  // The registry keeps text as UTF-8 without a terminator. It is widened and a zero added, so a
  // stored "abc" comes back as four wide characters; other types pass through as raw bytes.
  if (v->type == REG_SZ || v->type == REG_EXPAND_SZ) {
    std::wstring w = toWide(std::string(v->data.begin(), v->data.end()));
    w.push_back(0);
    raw->assign(reinterpret_cast<const uint8_t*>(w.data()), reinterpret_cast<const uint8_t*>(w.data() + w.size()));
  } else {
    *raw = v->data;
  }
  return true;
}
}  // namespace

NTSTATUS ZwQueryValueKey(HANDLE handle, PUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS cls, PVOID info, ULONG length,
                         PULONG resultLength) {
  HandleEntry e;
  if (!g->getHandle(handle, &e) || e.type != HandleEntry::kKeyHandle) return STATUS_INVALID_HANDLE;
  if (cls != KeyValueFullInformation) return STATUS_INVALID_PARAMETER;
  sim::RegValue v;
  std::vector<uint8_t> raw;
  if (!queryValue(e.keyPath, toUtf8(name), &v, &raw)) return STATUS_OBJECT_NAME_NOT_FOUND;
  ULONG nameBytes = name->Length;
  ULONG header = static_cast<ULONG>(offsetof(KEY_VALUE_FULL_INFORMATION, Name));
  // The data starts at the next multiple of 8 after the name: a header of 20 and a name of 10
  // bytes put it at 32.
  ULONG dataOffset = (header + nameBytes + 7) & ~7u;
  ULONG need = dataOffset + static_cast<ULONG>(raw.size());
  // Set before the length is tested, so a caller can ask with length 0, allocate this much and ask
  // again.
  if (resultLength) *resultLength = need;
  if (length < header) return STATUS_BUFFER_TOO_SMALL;
  auto* f = static_cast<PKEY_VALUE_FULL_INFORMATION>(info);
  f->TitleIndex = 0;
  f->Type = v.type;
  f->DataOffset = dataOffset;
  f->DataLength = static_cast<ULONG>(raw.size());
  f->NameLength = nameBytes;
  // With room for the fixed part only, type and sizes are filled in but name and data are left
  // out.
  if (length < need) return STATUS_BUFFER_OVERFLOW;
  std::memcpy(f->Name, name->Buffer, nameBytes);
  std::memcpy(static_cast<uint8_t*>(info) + dataOffset, raw.data(), raw.size());
  return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE handle, PUNICODE_STRING name, ULONG, ULONG type, PVOID data, ULONG size) {
  HandleEntry e;
  if (!g->getHandle(handle, &e) || e.type != HandleEntry::kKeyHandle) return STATUS_INVALID_HANDLE;
  sim::RegValue v;
  v.type = type;
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // Stops at the terminator or at size, so no trailing zero is stored; queryValue adds one when
    // it reads.
    std::string s = toUtf8(static_cast<const wchar_t*>(data), size / sizeof(WCHAR));
    v.data.assign(s.begin(), s.end());
  } else {
    v.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  }
  return g->registry.setValue(e.keyPath, toUtf8(name), v) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

NTSTATUS ZwDeleteValueKey(HANDLE handle, PUNICODE_STRING name) {
  HandleEntry e;
  if (!g->getHandle(handle, &e) || e.type != HandleEntry::kKeyHandle) return STATUS_INVALID_HANDLE;
  return g->registry.deleteValue(e.keyPath, toUtf8(name)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---- files ----

NTSTATUS ZwOpenFile(PHANDLE handle, ACCESS_MASK, POBJECT_ATTRIBUTES oa, PIO_STATUS_BLOCK iosb, ULONG, ULONG options) {
  std::string path = toUtf8(oa->ObjectName);
  const std::string prefix = "\\??\\";
  // What follows the prefix is a host path. The bare prefix leaves an empty name, which is
  // refused.
  if (path.compare(0, prefix.size(), prefix) == 0) path = path.substr(prefix.size());
  if (path.empty()) return STATUS_OBJECT_NAME_INVALID;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    iosb->Status = STATUS_OBJECT_NAME_NOT_FOUND;
    return iosb->Status;
  }
  // Checked before the open, because a read-only open of a directory would succeed.
  if ((options & FILE_NON_DIRECTORY_FILE) && S_ISDIR(st.st_mode)) {
    iosb->Status = STATUS_FILE_IS_A_DIRECTORY;
    return iosb->Status;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    iosb->Status = STATUS_ACCESS_DENIED;
    return iosb->Status;
  }
  HandleEntry e;
  e.type = HandleEntry::kFileHandle;
  // From here the descriptor belongs to the handle entry, and ZwClose closes it.
  e.fd = fd;
  *handle = g->addHandle(e);
  iosb->Status = STATUS_SUCCESS;
  iosb->Information = 1;  // FILE_OPENED
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryInformationFile(HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                                FILE_INFORMATION_CLASS cls) {
  HandleEntry e;
  if (!g->getHandle(handle, &e) || e.type != HandleEntry::kFileHandle) return STATUS_INVALID_HANDLE;
  if (cls != FileStandardInformation || length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INVALID_PARAMETER;
  struct stat st;
  if (fstat(e.fd, &st) != 0) return STATUS_UNSUCCESSFUL;
  auto* f = static_cast<FILE_STANDARD_INFORMATION*>(info);
  std::memset(f, 0, sizeof *f);
  f->EndOfFile.QuadPart = st.st_size;
  // st_blocks counts 512-byte units whatever the file system's block size.
  f->AllocationSize.QuadPart = st.st_blocks * 512;
  f->NumberOfLinks = static_cast<ULONG>(st.st_nlink);
  iosb->Status = STATUS_SUCCESS;
  iosb->Information = sizeof *f;
  return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE handle, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length,
                    PLARGE_INTEGER offset, PULONG) {
  HandleEntry e;
  if (!g->getHandle(handle, &e) || e.type != HandleEntry::kFileHandle) return STATUS_INVALID_HANDLE;
  // An offset leaves the descriptor's position alone, while reads without one follow on from each
  // other. A result of 0 means end of file unless 0 bytes were asked for.
  ssize_t r = offset ? ::pread(e.fd, buffer, length, offset->QuadPart) : ::read(e.fd, buffer, length);
  if (r < 0) {
    iosb->Status = STATUS_UNSUCCESSFUL;
    iosb->Information = 0;
  } else if (r == 0 && length > 0) {
    iosb->Status = STATUS_END_OF_FILE;
    iosb->Information = 0;
  } else {
    iosb->Status = STATUS_SUCCESS;
    iosb->Information = static_cast<ULONG_PTR>(r);
  }
  return iosb->Status;
}

// ---- device stack and configuration access ----

PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT, PVOID, ULONG, PLARGE_INTEGER, PKEVENT event,
                                  PIO_STATUS_BLOCK iosb) {
  // Zeroed, so the caller fills in just the stack fields it needs. IoCallDriver frees the packet,
  // and the caller must not touch it after that call.
  auto* irp = static_cast<PIRP>(std::calloc(1, sizeof(IRP)));
  if (!irp) return nullptr;
  irp->Stack.MajorFunction = static_cast<UCHAR>(major);
  irp->UserEvent = event;
  irp->UserIosb = iosb;
  return irp;
}

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return &irp->Stack; }

NTSTATUS IoCallDriver(PDEVICE_OBJECT dev, PIRP irp) {
  // The function driver passes PnP requests down; the PCI bus driver answers.
  auto* node = static_cast<DeviceNode*>(dev->Stack);
  // The request is answered at once on the calling thread. One that is not a configuration read
  // keeps the status the driver put into the packet.
  NTSTATUS st = irp->IoStatus.Status;
  ULONG_PTR info = 0;
  auto& s = irp->Stack;
  if (node->fn->state().configReadFails) {
    st = STATUS_UNSUCCESSFUL;
  } else if (s.MajorFunction == IRP_MJ_PNP && s.MinorFunction == IRP_MN_READ_CONFIG &&
             s.Parameters.ReadWriteConfig.WhichSpace == PCI_WHICHSPACE_CONFIG) {
    auto* out = static_cast<uint8_t*>(s.Parameters.ReadWriteConfig.Buffer);
    for (ULONG i = 0; i < s.Parameters.ReadWriteConfig.Length; ++i) {
      ULONG at = s.Parameters.ReadWriteConfig.Offset + i;
      // Configuration space is read in aligned 32-bit words and the wanted byte shifted down:
      // offset 6 reads the word at 4 and shifts by 16.
      out[i] = static_cast<uint8_t>(node->fn->configRead(at & ~3u) >> (8 * (at & 3)));
    }
    st = STATUS_SUCCESS;
    info = s.Parameters.ReadWriteConfig.Length;
  }
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  // Copied out before the event is set, since a waiter may read it as soon as it wakes.
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  if (irp->UserEvent) KeSetEvent(irp->UserEvent, 0, FALSE);
  std::free(irp);
  return st;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT dev) {
  auto* node = static_cast<DeviceNode*>(dev->Stack);
  // The driver's own device object is the top of the stack once it exists. No reference is
  // counted, which is why ObDereferenceObject has nothing to do.
  return node->device ? &node->device->fdo : dev;
}

ULONGLONG RtlCmDecodeMemIoResource(PCM_PARTIAL_RESOURCE_DESCRIPTOR d, PULONGLONG start) {
  if (start) *start = static_cast<ULONGLONG>(d->u.Memory.Start.QuadPart);
  // Large ranges store a scaled length, and the flag gives the scale: a Length40 of 0x1000000
  // means 0x100000000 bytes, or 4 GiB.
  if (d->Flags & CM_RESOURCE_MEMORY_LARGE_40) return static_cast<ULONGLONG>(d->u.Memory40.Length40) << 8;
  if (d->Flags & CM_RESOURCE_MEMORY_LARGE_48) return static_cast<ULONGLONG>(d->u.Memory48.Length48) << 16;
  if (d->Flags & CM_RESOURCE_MEMORY_LARGE_64) return static_cast<ULONGLONG>(d->u.Memory64.Length64) << 32;
  return d->u.Memory.Length;
}

// ---- framework: objects ----

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT h, PCWDF_OBJECT_CONTEXT_TYPE_INFO info) {
  Obj* o = obj(h);
  if (!o || !o->ctxInfo) return nullptr;
  // The name test accepts the same context type described by a different info structure. Any other
  // type yields null, so the driver does not read a context as the wrong structure.
  if (o->ctxInfo != info && std::strcmp(o->ctxInfo->ContextName, info->ContextName) != 0) return nullptr;
  return o->ctx;
}

VOID WdfObjectDelete(WDFOBJECT h) {
  Obj* o = obj(h);
  // An interrupt is also listed in its device, and irqLoop and stopDevice walk that list, so it
  // has to leave it before it is deleted.
  if (o->kind == kInterrupt) {
    auto& v = static_cast<InterruptObj*>(o)->device->interrupts;
    v.erase(std::remove(v.begin(), v.end(), static_cast<InterruptObj*>(o)), v.end());
  }
  deleteObject(o);
}

// ---- framework: driver ----

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT wdm, PCUNICODE_STRING regPath, PWDF_OBJECT_ATTRIBUTES attrs,
                         PWDF_DRIVER_CONFIG config, WDFDRIVER* out) {
  if (g->driver) return STATUS_INVALID_DEVICE_STATE;
  auto* d = new DriverObj;
  d->config = *config;
  // Copied because the caller's DRIVER_OBJECT is a local of loadDriver and is gone once the entry
  // function has returned.
  d->wdm = *wdm;
  d->registryPath = toUtf8(regPath);
  applyAttributes(d, attrs, nullptr);
  g->driver = d;
  if (out) *out = reinterpret_cast<WDFDRIVER>(d);
  return STATUS_SUCCESS;
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER d) { return &reinterpret_cast<DriverObj*>(d)->wdm; }

WDFDRIVER WdfGetDriver(void) { return reinterpret_cast<WDFDRIVER>(g->driver); }

NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER d, ACCESS_MASK, PWDF_OBJECT_ATTRIBUTES attrs, WDFKEY* key) {
  std::string path = sim::Registry::normalise(reinterpret_cast<DriverObj*>(d)->registryPath + "\\Parameters");
  if (!g->registry.keyExists(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto* k = new KeyObj;
  k->path = path;
  // As a child of the driver the key goes with it, unless WdfRegistryClose deletes it sooner.
  applyAttributes(k, attrs, reinterpret_cast<Obj*>(d));
  *key = reinterpret_cast<WDFKEY>(k);
  return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryULong(WDFKEY key, PCUNICODE_STRING name, PULONG value) {
  sim::RegValue v;
  if (!g->registry.getValue(reinterpret_cast<KeyObj*>(key)->path, toUtf8(name), &v)) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The size is checked as well as the type, because exactly four bytes are copied below.
  if (v.type != REG_DWORD || v.data.size() != 4) return STATUS_OBJECT_TYPE_MISMATCH;
  std::memcpy(value, v.data.data(), 4);
  return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryString(WDFKEY key, PCUNICODE_STRING name, WDFSTRING string) {
  sim::RegValue v;
  if (!g->registry.getValue(reinterpret_cast<KeyObj*>(key)->path, toUtf8(name), &v)) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return STATUS_OBJECT_TYPE_MISMATCH;
  // Replaces the text only; a buffer handed out earlier keeps the old text until
  // WdfStringGetUnicodeString is called again.
  reinterpret_cast<StringObj*>(string)->text = toWide(std::string(v.data.begin(), v.data.end()));
  return STATUS_SUCCESS;
}

VOID WdfRegistryClose(WDFKEY key) { deleteObject(obj(key)); }

NTSTATUS WdfStringCreate(PCUNICODE_STRING init, PWDF_OBJECT_ATTRIBUTES attrs, WDFSTRING* out) {
  auto* s = new StringObj;
  if (init && init->Buffer) s->text.assign(init->Buffer, init->Length / sizeof(WCHAR));
  applyAttributes(s, attrs, reinterpret_cast<Obj*>(g->driver));
  *out = reinterpret_cast<WDFSTRING>(s);
  return STATUS_SUCCESS;
}

VOID WdfStringGetUnicodeString(WDFSTRING h, PUNICODE_STRING u) {
  auto* s = reinterpret_cast<StringObj*>(h);
  // Each call rebuilds the buffer, so a pointer from an earlier call on the same string may no
  // longer hold.
  s->buffer.assign(s->text.begin(), s->text.end());
  s->buffer.push_back(0);
  u->Buffer = s->buffer.data();
  u->Length = static_cast<USHORT>(s->text.size() * sizeof(WCHAR));
  u->MaximumLength = static_cast<USHORT>(u->Length + sizeof(WCHAR));
}

// ---- framework: device ----

VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init, PWDF_PNPPOWER_EVENT_CALLBACKS cb) {
  init->data.pnp = *cb;
}
VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT init, DEVICE_TYPE type) { init->data.type = type; }
VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT init, BOOLEAN excl) { init->data.exclusive = excl; }
NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT init, PCUNICODE_STRING name) {
  if (!name || RtlUnicodeStringValidate(name) != STATUS_SUCCESS) return STATUS_INVALID_PARAMETER;
  init->data.name.assign(name->Buffer, name->Length / sizeof(WCHAR));
  return STATUS_SUCCESS;
}
VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT init, PWDF_FILEOBJECT_CONFIG cfg, PWDF_OBJECT_ATTRIBUTES attrs) {
  init->data.fileConfig = *cfg;
  if (attrs) {
    // Copied because handleOpen applies the attributes to each file object later, when the
    // caller's structure may be gone.
    init->data.fileAttributes = *attrs;
    init->data.hasFileAttributes = true;
  }
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT f) { return reinterpret_cast<WDFDEVICE>(reinterpret_cast<FileObj*>(f)->device); }

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attrs, WDFDEVICE* out) {
  // addDevice put the node into the init structure, which ties the new device to its slot; a node
  // takes one device.
  DeviceNode* node = (*init)->node;
  if (node->device) return STATUS_INVALID_DEVICE_STATE;
  std::string name = toUtf8((*init)->data.name.c_str(), (*init)->data.name.size());
  for (auto& n : g->nodes)
    if (n->device && !name.empty() && lower(toUtf8(n->device->init.name.c_str(), n->device->init.name.size())) == lower(name))
      return STATUS_OBJECT_NAME_COLLISION;
  auto* d = new DeviceObj;
  d->node = node;
  d->init = (*init)->data;
  // Leads IoCallDriver and IoGetAttachedDeviceReference from the device object back to the node.
  d->fdo.Stack = node;
  applyAttributes(d, attrs, reinterpret_cast<Obj*>(g->driver));
  node->device = d;
  *out = reinterpret_cast<WDFDEVICE>(d);
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE d) { return &reinterpret_cast<DeviceObj*>(d)->fdo; }
PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE d) { return &reinterpret_cast<DeviceObj*>(d)->node->pdo; }
// Nothing sits between the driver and the bus here, so the next lower device is the physical one,
// and requests sent to it are answered by IoCallDriver.
PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE d) { return &reinterpret_cast<DeviceObj*>(d)->node->pdo; }

NTSTATUS WdfDeviceQueryProperty(WDFDEVICE d, DEVICE_REGISTRY_PROPERTY p, ULONG len, PVOID buf, PULONG result) {
  if (p != DevicePropertyBusNumber) return STATUS_INVALID_PARAMETER;
  // Set before the length test, so a caller with too small a buffer learns the size it needs.
  if (result) *result = sizeof(ULONG);
  if (len < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG bus = reinterpret_cast<DeviceObj*>(d)->node->fn->state().busNumber;
  std::memcpy(buf, &bus, sizeof bus);
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE h, const GUID* cls, PCUNICODE_STRING ref) {
  auto* d = reinterpret_cast<DeviceObj*>(h);
  pcie::Function* f = d->node->fn;
  char path[512];
  // Bus number and slot keep two devices with equal ids apart, and the GUID at the end is the text
  // that enumerate looks for.
  std::snprintf(path, sizeof path, "\\\\?\\pci#ven_%04x&dev_%04x#%u&%08x&0&00#%s", f->vendorId(), f->deviceId(),
                f->state().busNumber, d->node->slot, guidText(*cls).c_str());
  std::string p = path;
  if (ref && ref->Buffer) p += "\\" + toUtf8(ref);
  d->interfacePaths.push_back(lower(p));
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE h, PCUNICODE_STRING link) {
  auto* d = reinterpret_cast<DeviceObj*>(h);
  std::string l = lower(toUtf8(link));
  // A link has to be unique over all nodes, the device's own earlier links included.
  for (auto& n : g->nodes)
    if (n->device)
      for (auto& x : n->device->links)
        if (x == l) return STATUS_OBJECT_NAME_COLLISION;
  d->links.push_back(l);
  return STATUS_SUCCESS;
}

// ---- framework: queue and requests ----

NTSTATUS WdfIoQueueCreate(WDFDEVICE h, PWDF_IO_QUEUE_CONFIG cfg, PWDF_OBJECT_ATTRIBUTES attrs, WDFQUEUE* out) {
  auto* d = reinterpret_cast<DeviceObj*>(h);
  if (cfg->DefaultQueue && d->queue) return STATUS_INVALID_DEVICE_STATE;
  auto* q = new QueueObj;
  q->config = *cfg;
  q->device = d;
  applyAttributes(q, attrs, d);
  // Only the default queue is recorded in the device, and handleIoctl sends each control request
  // there.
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

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST h, size_t min, PVOID* buf, size_t* len) {
  auto* r = reinterpret_cast<RequestObj*>(h);
  // A request without input fails even for a min of 0, so success means that at least one byte can
  // be read.
  if (r->inLen == 0 || r->inLen < min) return STATUS_BUFFER_TOO_SMALL;
  *buf = r->buffer.data();
  if (len) *len = r->inLen;
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST h, size_t min, PVOID* buf, size_t* len) {
  auto* r = reinterpret_cast<RequestObj*>(h);
  // The output shares its storage with the input, so the driver has to finish reading the input
  // before it writes here.
  if (r->outLen == 0 || r->outLen < min) return STATUS_BUFFER_TOO_SMALL;
  *buf = r->buffer.data();
  if (len) *len = r->outLen;
  return STATUS_SUCCESS;
}

VOID WdfRequestSetInformation(WDFREQUEST h, ULONG_PTR info) { reinterpret_cast<RequestObj*>(h)->information = info; }

VOID WdfRequestComplete(WDFREQUEST h, NTSTATUS st) {
  auto* r = reinterpret_cast<RequestObj*>(h);
  // Only records the outcome; handleIoctl sends the reply after the driver's callback has
  // returned, and the buffer lasts until then.
  r->status = st;
  r->completed = true;
}

VOID WdfRequestCompleteWithInformation(WDFREQUEST h, NTSTATUS st, ULONG_PTR info) {
  WdfRequestSetInformation(h, info);
  WdfRequestComplete(h, st);
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST h) {
  return reinterpret_cast<WDFFILEOBJECT>(reinterpret_cast<RequestObj*>(h)->file);
}

// ---- framework: resources and interrupts ----

ULONG WdfCmResourceListGetCount(WDFCMRESLIST l) {
  return static_cast<ULONG>(reinterpret_cast<ResList*>(l)->items.size());
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST l, ULONG i) {
  auto* r = reinterpret_cast<ResList*>(l);
  // The pointer leads into the node's own list and holds until the next start rebuilds it.
  return i < r->items.size() ? &r->items[i] : nullptr;
}

NTSTATUS WdfInterruptCreate(WDFDEVICE h, PWDF_INTERRUPT_CONFIG cfg, PWDF_OBJECT_ATTRIBUTES attrs, WDFINTERRUPT* out) {
  auto* d = reinterpret_cast<DeviceObj*>(h);
  DeviceNode* n = d->node;
  if (!cfg->EvtInterruptIsr || !cfg->InterruptRaw || !cfg->InterruptTranslated) return STATUS_INVALID_PARAMETER;
  if (!(cfg->InterruptTranslated->Flags & CM_RESOURCE_INTERRUPT_MESSAGE)) return STATUS_NOT_SUPPORTED;
  // Messages are given out one per interrupt in order of creation; with a MessageCount of 2, the
  // third call fails.
  if (n->nextMessage >= cfg->InterruptRaw->u.MessageInterrupt.Raw.MessageCount) return STATUS_INSUFFICIENT_RESOURCES;
  auto* i = new InterruptObj;
  i->config = *cfg;
  i->device = d;
  i->messageId = n->nextMessage++;
  i->createdAtPrepare = true;
  applyAttributes(i, attrs, d);
  // irqLoop finds the ISR by messageId through this list. Interrupts made while the hardware is
  // prepared are added before that thread starts.
  d->interrupts.push_back(i);
  *out = reinterpret_cast<WDFINTERRUPT>(i);
  return STATUS_SUCCESS;
}

BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT h) {
  auto* i = reinterpret_cast<InterruptObj*>(h);
  bool expected = false;
  // One caller wins the exchange. While the DPC waits to run, further calls return FALSE, and its
  // single run serves them all.
  if (!i->dpcQueued.compare_exchange_strong(expected, true)) return FALSE;
  DeviceNode* n = i->device->node;
  {
    std::lock_guard<std::mutex> lock(n->dpcMu);
    n->dpcQueue.push_back(i);
  }
  n->dpcCv.notify_all();
  return TRUE;
}

BOOLEAN WdfInterruptSynchronize(WDFINTERRUPT h, PFN_WDF_INTERRUPT_SYNCHRONIZE cb, WDFOBJECT ctx) {
  auto* i = reinterpret_cast<InterruptObj*>(h);
  // irqLoop holds this lock around the ISR, so cb and the ISR exclude each other. It is not
  // recursive: the ISR, or cb itself, must not call this for the same interrupt.
  std::lock_guard<std::mutex> lock(i->lock);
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
  // Vectors follow on from the translated base: message 3 in slot 1 gives 0x80 + 3 = 0x83.
  info->Vector = i->config.InterruptTranslated->u.MessageInterrupt.Translated.Vector + i->messageId;
  info->Irql = DIRQL_LEVEL;
}

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES attrs, WDFWAITLOCK* out) {
  auto* l = new WaitLockObj;
  applyAttributes(l, attrs, reinterpret_cast<Obj*>(g->driver));
  *out = reinterpret_cast<WDFWAITLOCK>(l);
  return STATUS_SUCCESS;
}

// Waits without limit whatever timeout is passed, so the result is always success. The thread that
// acquired the lock has to release it, and must not acquire it again before that.
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK h, PLONGLONG) {
  reinterpret_cast<WaitLockObj*>(h)->mu.lock();
  return STATUS_SUCCESS;
}

VOID WdfWaitLockRelease(WDFWAITLOCK h) { reinterpret_cast<WaitLockObj*>(h)->mu.unlock(); }
