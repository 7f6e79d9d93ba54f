// Windows user mode over the kernel host's socket.
#include <poll.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kcap/sim/protocol.h"
#include "kcap/sim/registry.h"
#include "kcap/sim/shm.h"
#include "setupapi.h"
#include "windows.h"
#include "winternl.h"

namespace {

// Implements device, event, registry and SetupAPI calls on Linux, the device ones by exchanging
// messages with a kernel process over a socket. CreateFileA opens a connection and receives a
// token; each device request borrows a connection, goes through a shared page when one is set up
// and the buffers fit, otherwise through the socket, and gives the connection back. While it
// waits, the calling thread also serves the kernel's map, unmap and read calls. Device and event
// handles are pointers checked against g_handles; registry keys and device lists are recognised by
// a magic number.
thread_local DWORD t_lastError = 0;
// Set by a device request that succeeded, taken by the thread's next wait on
// an event: that wait is most likely for the answer to it.
thread_local bool t_askedDevice = false;

enum HandleKind : uint32_t { kDeviceHandle = 0x44455643, kEventHandle = 0x45564E54 };

struct HandleBase {
  uint32_t kind;
  explicit HandleBase(uint32_t k) : kind(k) {}
  // Virtual because CloseHandle deletes device and event handles through this base.
  virtual ~HandleBase() = default;
};

// A connection's fast channel (see kcap/sim/protocol.h): the page shared
// with the kernel and the eventfd that tells it a request is posted.
struct FastChannel {
  kcap::sim::FastPage* page = nullptr;
  int event = -1;
  bool tried = false;
};

// An open device and its pool of connections. A connection carries one request at a time, so
// concurrent callers get extra ones, tied to the same open by token. mu guards primaryBusy, idle,
// all and the shape of the fast map. The primary is tracked by primaryBusy alone and is never in
// idle or all.
struct DeviceHandle : HandleBase {
  DeviceHandle() : HandleBase(kDeviceHandle) {}
  std::string root;
  uint64_t token = 0;
  int primary = -1;
  std::mutex mu;
  bool primaryBusy = false;
  std::vector<int> idle;  // extra connections of this handle
  std::vector<int> all;
  // By connection; a connection's entry is used only by the thread that
  // took the connection.
  std::map<int, FastChannel> fast;
};

struct EventHandle : HandleBase {
  EventHandle() : HandleBase(kEventHandle) {}
  kcap::sim::SharedEvent event;
};

std::mutex g_handlesMu;
// Live device and event handles. A handle is looked up here before it is dereferenced, so a closed
// or made-up value is refused instead of being read.
std::set<HandleBase*> g_handles;

// Mappings the kernel made in this process: address -> length.
std::mutex g_mapMu;
std::map<uintptr_t, size_t> g_mappings;

template <typename T>
T* lookup(HANDLE h, uint32_t kind) {
  // The set is tested first, so kind is read only from a live object, and kind is what makes the
  // downcast valid. The lock ends with this call: the handle must stay open for as long as the
  // caller uses the result.
  std::lock_guard<std::mutex> lock(g_handlesMu);
  auto* p = static_cast<HandleBase*>(h);
  if (!g_handles.count(p) || p->kind != kind) return nullptr;
  return static_cast<T*>(p);
}

DWORD toWin32(NTSTATUS st) {
  // Switches on the unsigned value because NTSTATUS is signed and codes from 0x80000000 up would
  // be negative. A status without a case becomes ERROR_GEN_FAILURE.
  switch (static_cast<uint32_t>(st)) {
    case 0x00000000: return ERROR_SUCCESS;
    case 0x80000005: return ERROR_MORE_DATA;
    case 0xC0000005: return ERROR_NOACCESS;
    case 0xC0000008: return ERROR_INVALID_HANDLE;
    case 0xC000000D:
    case 0xC00000EF:
    case 0xC00000F0:
    case 0xC00000F1: return ERROR_INVALID_PARAMETER;
    case 0xC0000010: return ERROR_INVALID_FUNCTION;
    case 0xC0000017: return ERROR_NOT_ENOUGH_MEMORY;
    case 0xC0000022: return ERROR_ACCESS_DENIED;
    case 0xC0000023: return ERROR_INSUFFICIENT_BUFFER;
    case 0xC0000034: return ERROR_FILE_NOT_FOUND;
    case 0xC000009A: return ERROR_NO_SYSTEM_RESOURCES;
    case 0xC00000A3: return ERROR_NOT_READY;
    case 0xC00000B5: return ERROR_SEM_TIMEOUT;
    case 0xC0000128: return ERROR_INVALID_HANDLE;
    case 0xC0000182: return ERROR_BAD_CONFIGURATION;
    case 0xC0000183: return ERROR_INTERNAL_ERROR;
    case 0xC0000184: return ERROR_BAD_COMMAND;
    case 0xC0000904: return ERROR_FILE_TOO_LARGE;
    default: return ERROR_GEN_FAILURE;
  }
}

bool request(int sock, const kcap::sim::MsgHeader& h, const void* payload, kcap::sim::MsgHeader* reply,
             std::vector<uint8_t>* data);

// Serves the kernel's calls into this process until the reply arrives.
bool awaitReply(int sock, kcap::sim::MsgHeader* reply, std::vector<uint8_t>* data) {
  using namespace kcap::sim;
  // Each turn takes one message. Anything but a reply is a call from the kernel, answered under
  // its own type, and several may come before the reply does.
  for (;;) {
    MsgHeader h;
    std::vector<uint8_t> payload;
    std::vector<int> fds;
    if (!recvMsg(sock, &h, &payload, &fds)) {
      // Descriptors received with a message belong to this process, so every way out of a turn has
      // to close them.
      for (int fd : fds) ::close(fd);
      return false;
    }
    if (h.type == kMsgReply) {
      for (int fd : fds) ::close(fd);
      *reply = h;
      if (data) *data = std::move(payload);
      return true;
    }
    MsgHeader answer{};
    answer.type = h.type;
    std::vector<uint8_t> out;
    if (h.type == kMsgMap) {
      // Counts whole extents only; leftover bytes at the end of the payload are ignored.
      size_t n = payload.size() / sizeof(MapExtent);
      std::vector<MapExtent> ext(n);
      std::memcpy(ext.data(), payload.data(), n * sizeof(MapExtent));
      size_t total = 0;
      // An empty list or a descriptor index past those received fails the call before anything is
      // mapped.
      bool ok = n > 0;
      for (auto& e : ext) {
        total += e.length;
        ok = ok && e.fdIndex < fds.size();
      }
      // Reserves one inaccessible range first, so the extents can be laid into it end to end.
      // Extents of 0x1000 and 0x2000 bytes reserve 0x3000 and land at offsets 0 and 0x1000.
      // MAP_FIXED then replaces nothing but pages of this reservation.
      void* base = ok ? mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) : MAP_FAILED;
      if (base != MAP_FAILED) {
        size_t at = 0;
        for (auto& e : ext) {
          if (mmap(static_cast<uint8_t*>(base) + at, e.length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                   fds[e.fdIndex], static_cast<off_t>(e.offset)) == MAP_FAILED) {
            // One call over the whole range drops both the extents already placed and the rest of
            // the reservation.
            munmap(base, total);
            base = MAP_FAILED;
            break;
          }
          at += e.length;
        }
      }
      if (base != MAP_FAILED) {
        std::lock_guard<std::mutex> lock(g_mapMu);
        // The total is kept because an unmap request names only the address. A mapping that failed
        // is answered with a left at 0.
        g_mappings[reinterpret_cast<uintptr_t>(base)] = total;
        answer.a = reinterpret_cast<uintptr_t>(base);
      }
    } else if (h.type == kMsgUnmap) {
      // Only what the kernel mapped here is unmapped on its request.
      std::lock_guard<std::mutex> lock(g_mapMu);
      // Matches only the exact start address given out by a map, not an address inside the range.
      auto it = g_mappings.find(h.a);
      if (it != g_mappings.end()) {
        munmap(reinterpret_cast<void*>(it->first), it->second);
        g_mappings.erase(it);
      } else {
        answer.status = 1;
      }
    } else if (h.type == kMsgRead) {
      // Checked before the resize, so the kernel's length cannot demand an unbounded buffer.
      if (h.b > kMaxPayload) {
        answer.status = 1;
      } else {
        out.resize(h.b);
        struct iovec local{out.data(), out.size()};
        struct iovec remote{reinterpret_cast<void*>(h.a), static_cast<size_t>(h.b)};
        // Reading its own memory through the system call turns a bad address into an error or a
        // short count, where a plain memcpy would crash the process.
        ssize_t r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (r != static_cast<ssize_t>(h.b)) {
          answer.status = 1;
          // A partial read is not sent: the answer carries either all the bytes or none.
          out.clear();
        }
      }
    } else {
      answer.status = 1;
    }
    // Mappings made above stay valid after their descriptors are closed.
    for (int fd : fds) ::close(fd);
    answer.length = out.size();
    if (!sendMsg(sock, answer, out.data())) return false;
  }
}

bool request(int sock, const kcap::sim::MsgHeader& h, const void* payload, kcap::sim::MsgHeader* reply,
             std::vector<uint8_t>* data) {
  // The calling thread must hold the connection for the whole exchange; a second user could
  // receive this request's reply.
  return kcap::sim::sendMsg(sock, h, payload) && awaitReply(sock, reply, data);
}

// A connection of the handle for one request.
int takeConnection(DeviceHandle* d) {
  {
    // Prefers the primary, then the extra connection returned last, and opens a new one only when
    // all are in use.
    std::lock_guard<std::mutex> lock(d->mu);
    if (!d->primaryBusy) {
      d->primaryBusy = true;
      return d->primary;
    }
    if (!d->idle.empty()) {
      int s = d->idle.back();
      d->idle.pop_back();
      return s;
    }
  }
  // Connecting and attaching run without the lock, so other threads can take and return
  // connections in the meantime.
  int s = kcap::sim::connectKernel(d->root);
  if (s < 0) return -1;
  kcap::sim::MsgHeader h{};
  h.type = kcap::sim::kMsgAttach;
  // The token from CreateFileA ties the new socket to the device that is already open.
  h.a = d->token;
  kcap::sim::MsgHeader r{};
  if (!request(s, h, nullptr, &r, nullptr) || r.status != 0) {
    ::close(s);
    return -1;
  }
  std::lock_guard<std::mutex> lock(d->mu);
  // Recorded in all so that CloseHandle closes it; it enters idle only when the caller gives it
  // back.
  d->all.push_back(s);
  return s;
}

void giveConnection(DeviceHandle* d, int s) {
  std::lock_guard<std::mutex> lock(d->mu);
  if (s == d->primary)
    d->primaryBusy = false;
  else
    d->idle.push_back(s);
}

// How long a caller waiting for the answer in its page sleeps before it
// looks whether the kernel host is still there.
constexpr int kFastWaitSliceMs = 100;

// The fast channel of a connection the calling thread took; set up on its
// first use. Null when the kernel does not offer one.
FastChannel* fastChannelOf(DeviceHandle* d, int s) {
  FastChannel* fc;
  {
    // The lookup may insert, so it needs the lock. The entry can be used afterwards without it
    // because std::map does not move its elements when others are added.
    std::lock_guard<std::mutex> lock(d->mu);
    fc = &d->fast[s];
  }
  if (fc->tried) return fc->page ? fc : nullptr;
  // Set before the attempt, so a refused or failed setup is not tried again on each request; later
  // calls go straight to the socket.
  fc->tried = true;
  using namespace kcap::sim;
  MsgHeader h{};
  h.type = kMsgFastChannel;
  MsgHeader r{};
  std::vector<uint8_t> payload;
  std::vector<int> fds;
  // Receives directly instead of through request, because awaitReply closes the descriptors that
  // come with a reply and these two are needed.
  if (!sendMsg(s, h, nullptr) || !recvMsg(s, &r, &payload, &fds)) {
    for (int fd : fds) ::close(fd);
    return nullptr;
  }
  void* map = MAP_FAILED;
  // The reply must bring exactly two descriptors, the page first and the event second.
  if (r.type == kMsgReply && r.status == 0 && fds.size() == 2)
    map = mmap(nullptr, kFastPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
  if (map == MAP_FAILED) {
    for (int fd : fds) ::close(fd);
    return nullptr;
  }
  ::close(fds[0]);
  // The mapping keeps the page alive without its descriptor; the event descriptor stays open until
  // closeFastChannels.
  fc->page = static_cast<FastPage*>(map);
  fc->event = fds[1];
  return fc;
}

void closeFastChannels(DeviceHandle* d) {
  for (auto& kv : d->fast) {
    // A connection whose setup failed still has an entry, with a null page and event -1, and
    // nothing to release.
    if (kv.second.page) munmap(kv.second.page, kcap::sim::kFastPageSize);
    if (kv.second.event >= 0) ::close(kv.second.event);
  }
  d->fast.clear();
}

// True when the kernel's end of the connection has hung up.
bool kernelGone(int sock) {
  // A timeout of 0 only looks, without blocking. POLLHUP and POLLERR are reported without being
  // asked for, so only POLLRDHUP is named here.
  struct pollfd p = {sock, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

// A device-control request through the connection's page. The answer comes
// in the page, or on the socket when the kernel had to call back into this
// process; reply and data then hold it as a socket request's would.
bool fastRequest(int sock, FastChannel* fc, ULONG code, const void* in, ULONG inLen, ULONG outLen,
                 kcap::sim::MsgHeader* reply, std::vector<uint8_t>* data) {
  using namespace kcap::sim;
  FastPage* page = fc->page;
  // The number of this request. An answer or redirect counts only when it carries the same number,
  // so what is left from an earlier request is not taken for this one.
  const uint32_t n = page->posted.load() + 1;
  page->code = code;
  page->inLength = inLen;
  page->outLength = outLen;
  if (inLen) std::memcpy(page->data, in, inLen);
  // Must come after the fields and data are written: the new number tells the kernel that a
  // request is ready to read.
  page->posted.store(n);
  // A kernel thread still looking at the page takes the request unsignalled.
  const uint64_t one = 1;
  // looking is read after the post. Read earlier, it could show a kernel thread that gives up just
  // before the request appears, and nobody would be signalled.
  if (page->looking.load() == 0 && ::write(fc->event, &one, sizeof one) != sizeof one) return false;
  for (;;) {
    // Taken before the two checks below, so that progress made between them and the wait differs
    // from seen and is not slept through.
    const uint32_t seen = page->progress.load();
    if (page->answered.load() == n) {
      *reply = MsgHeader{};
      reply->type = kMsgReply;
      reply->status = page->status;
      reply->a = page->information;
      // Copies no more than the kernel reports, the caller's buffer or the page holds: 64 bytes
      // reported for a 16-byte buffer give 16. A failed status gives no data.
      const size_t back = NT_SUCCESS(static_cast<NTSTATUS>(reply->status))
                              ? std::min<uint64_t>(reply->a, std::min<size_t>(outLen, sizeof page->data))
                              : 0;
      data->assign(page->data, page->data + back);
      return true;
    }
    // From here the exchange goes on over the socket, where the kernel's calls are served until
    // the reply arrives.
    if (page->redirected.load() == n) return awaitReply(sock, reply, data);
    // The kernel answers within the answer poll unless it must call back
    // into this process first.
    if (!pollThenWait(&page->progress, seen, &page->sleepers, kFastWaitSliceMs, answerPollMicroseconds()) &&
        kernelGone(sock))
      return false;
  }
}

struct DevInfoEntry {
  std::string path;
  uint32_t bus = 0;
  uint32_t driverType = 0;
  uint64_t version = 0;
  // Seconds since 1970; SetupDiEnumDriverInfoA converts them to a FILETIME.
  int64_t date = 0;
  std::string manufacturer, description, provider;
};

// A device list behind an HDEVINFO. Callers' structures refer to an entry by its index, kept in
// their Reserved field; entries are only ever appended, so an index stays good until the list is
// destroyed.
struct DevInfoSet {
  uint32_t magic = 0x44494E46;
  std::vector<DevInfoEntry> entries;
  bool installedOnly = false;
  bool driverList = false;
};

// Asks the kernel for one class of interfaces over a connection of its own, closed at the end. Any
// failure gives an empty list, which callers cannot tell from a class without devices.
std::vector<DevInfoEntry> queryInterfaces(const std::string& cls) {
  std::vector<DevInfoEntry> out;
  int s = kcap::sim::connectKernel(kcap::sim::simRoot());
  if (s < 0) return out;
  kcap::sim::MsgHeader h{};
  h.type = kcap::sim::kMsgEnum;
  h.length = cls.size();
  kcap::sim::MsgHeader r{};
  std::vector<uint8_t> data;
  if (request(s, h, cls.data(), &r, &data) && r.status == 0) {
    std::stringstream ss(std::string(data.begin(), data.end()));
    std::string line;
    while (std::getline(ss, line)) {
      std::vector<std::string> f;
      size_t start = 0;
      // Splits at tabs and keeps empty fields: for "a", tab, "b" the first turn takes "a" and
      // moves start to 2, the second finds no tab and takes the rest.
      for (;;) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      // Lines with too few fields are skipped, and fields after the eighth are ignored.
      if (f.size() < 8) continue;
      DevInfoEntry e;
      e.path = f[0];
      e.bus = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
      e.driverType = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 10));
      e.version = std::strtoull(f[3].c_str(), nullptr, 10);
      e.date = std::strtoll(f[4].c_str(), nullptr, 10);
      e.manufacturer = f[5];
      e.description = f[6];
      e.provider = f[7];
      out.push_back(e);
    }
  }
  ::close(s);
  return out;
}

DevInfoSet* devinfo(HDEVINFO h) {
  auto* s = static_cast<DevInfoSet*>(h);
  // Reads the magic through the pointer, so h must be null or point to readable memory.
  return s && s->magic == 0x44494E46 ? s : nullptr;
}

void copyText(CHAR* dst, size_t cap, const std::string& s) {
  // cap must be at least 1, since cap - 1 is unsigned. With cap 4, "abcdef" becomes "abc" and the
  // terminator.
  size_t n = std::min(cap - 1, s.size());
  std::memcpy(dst, s.data(), n);
  dst[n] = 0;
}

}  // namespace

DWORD GetLastError(void) { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

void Sleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Access, sharing and the other unnamed arguments have no effect. The connection that carried the
// open becomes the handle's primary, and the handle owns it until CloseHandle.
HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string root = kcap::sim::simRoot();
  int s = kcap::sim::connectKernel(root);
  if (s < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  kcap::sim::MsgHeader h{};
  h.type = kcap::sim::kMsgOpen;
  h.length = std::strlen(name);
  kcap::sim::MsgHeader r{};
  if (!request(s, h, name, &r, nullptr) || r.status != 0) {
    ::close(s);
    // r.type is still 0 when no reply came, and then there is no status to translate.
    SetLastError(r.type ? toWin32(static_cast<NTSTATUS>(r.status)) : ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  auto* d = new DeviceHandle;
  d->root = root;
  d->token = r.a;
  d->primary = s;
  // The handle is entered only once it is filled in, so a lookup cannot find a half-built one.
  std::lock_guard<std::mutex> lock(g_handlesMu);
  g_handles.insert(d);
  return d;
}

// Runs synchronously and reports through the returned status alone, leaving the last error to
// DeviceIoControl. iosb is written only if the kernel answered.
NTSTATUS NtDeviceIoControlFile(HANDLE file, HANDLE, void*, void*, PIO_STATUS_BLOCK iosb, ULONG code, void* in,
                               ULONG inLen, void* out, ULONG outLen) {
  auto* d = lookup<DeviceHandle>(file, kDeviceHandle);
  if (!d) return static_cast<NTSTATUS>(0xC0000008);
  // Checked before a connection is taken, so this return has nothing to give back.
  if ((inLen && !in) || (outLen && !out)) return static_cast<NTSTATUS>(0xC0000005);
  int s = takeConnection(d);
  if (s < 0) return static_cast<NTSTATUS>(0xC0000008);
  kcap::sim::MsgHeader r{};
  std::vector<uint8_t> data;
  bool ok;
  FastChannel* fc = fastChannelOf(d, s);
  // Both lengths must fit, because the page uses the same data area for input and output.
  if (fc && inLen <= sizeof fc->page->data && outLen <= sizeof fc->page->data) {
    ok = fastRequest(s, fc, code, in, inLen, outLen, &r, &data);
  } else {
    kcap::sim::MsgHeader h{};
    h.type = kcap::sim::kMsgIoctl;
    h.a = code;
    // Packs the input length into the low half and the output length into the high half: 16 in and
    // 32 out give 0x0000002000000010.
    h.b = static_cast<uint64_t>(inLen) | static_cast<uint64_t>(outLen) << 32;
    h.length = inLen;
    ok = request(s, h, in, &r, &data);
  }
  // Done whether or not the request worked, otherwise the connection would stay marked as taken.
  giveConnection(d, s);
  if (!ok) return static_cast<NTSTATUS>(0xC0000008);
  // Clipped to the caller's buffer. The empty check also matters because out may be null when
  // outLen is 0.
  if (!data.empty()) std::memcpy(out, data.data(), std::min<size_t>(data.size(), outLen));
  NTSTATUS st = static_cast<NTSTATUS>(r.status);
  if (iosb) {
    iosb->Status = st;
    iosb->Information = static_cast<ULONG_PTR>(r.a);
  }
  return st;
}

BOOL DeviceIoControl(HANDLE dev, DWORD code, LPVOID in, DWORD inLen, LPVOID out, DWORD outLen, LPDWORD returned,
                     LPOVERLAPPED) {
  // Starts at zero, so returned is set to 0 when the request fails without an answer.
  IO_STATUS_BLOCK iosb{0, 0};
  NTSTATUS st = NtDeviceIoControlFile(dev, nullptr, nullptr, nullptr, &iosb, code, in, inLen, out, outLen);
  if (returned) *returned = static_cast<DWORD>(iosb.Information);
  if (!NT_SUCCESS(st)) {
    SetLastError(toWin32(st));
    return FALSE;
  }
  t_askedDevice = true;
  return TRUE;
}

BOOL CloseHandle(HANDLE h) {
  HandleBase* p = static_cast<HandleBase*>(h);
  {
    std::lock_guard<std::mutex> lock(g_handlesMu);
    // Removing the handle first makes later lookups fail and lets just one of two concurrent
    // closers go on to the delete.
    if (!g_handles.erase(p)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  if (p->kind == kDeviceHandle) {
    auto* d = static_cast<DeviceHandle*>(p);
    closeFastChannels(d);
    // The extra connections go first; the primary has to stay open to carry the close message and
    // its reply.
    for (int s : d->all) ::close(s);
    kcap::sim::MsgHeader c{};
    c.type = kcap::sim::kMsgClose;
    kcap::sim::MsgHeader r{};
    // The result is ignored: the local side is torn down even if the kernel is gone.
    request(d->primary, c, nullptr, &r, nullptr);
    ::close(d->primary);
  }
  delete p;
  return TRUE;
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string n = name;
  // The prefixes are stripped in turn, so "Global\Ready" and "Local\Ready" both open "Ready".
  for (const char* prefix : {"Global\\", "Local\\"})
    if (n.compare(0, std::strlen(prefix), prefix) == 0) n = n.substr(std::strlen(prefix));
  // A name that is empty after the prefix, or holds a slash or two dots in a row, is reported as
  // not found without trying to open it.
  if (n.empty() || n.find('/') != std::string::npos || n.find("..") != std::string::npos) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto* e = new EventHandle;
  if (!e->event.open(kcap::sim::simRoot(), n)) {
    delete e;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_handlesMu);
  g_handles.insert(e);
  return e;
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  auto* e = lookup<EventHandle>(h, kEventHandle);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // INFINITE becomes -1. Other values are capped, because 3000000000 ms would turn negative as an
  // int and no longer be a finite wait.
  int timeout = ms == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(ms, INT32_MAX));
  // A thread that has just asked the device for something (a doorbell to the
  // board, say) waits next for the answer: it polls longer before it sleeps.
  const int pollUs = t_askedDevice ? kcap::sim::answerPollMicroseconds() : -1;
  // Cleared before the wait, so it lengthens one wait only, even one that times out. A call with a
  // bad handle returns earlier and leaves it set.
  t_askedDevice = false;
  switch (e->event.wait(timeout, pollUs)) {
    case kcap::sim::SharedEvent::kSignalled: return WAIT_OBJECT_0;
    case kcap::sim::SharedEvent::kTimeout: return WAIT_TIMEOUT;
    default: return WAIT_FAILED;
  }
}

// ---- registry ----

namespace {
// An open key is just its full path. Each query opens the registry anew, so a key holds no
// registry state between calls.
struct KeyHandle {
  uint32_t magic = 0x4B455948;
  std::string path;
};
}  // namespace

LONG RegOpenKeyExA(HKEY key, LPCSTR sub, DWORD, REGSAM, PHKEY out) {
  std::string base;
  // The predefined key is a constant and not a pointer, so it must be recognised before the cast
  // below is dereferenced.
  if (key == HKEY_LOCAL_MACHINE) {
    base = "HKLM";
  } else {
    auto* k = reinterpret_cast<KeyHandle*>(key);
    if (!k || k->magic != 0x4B455948) return ERROR_INVALID_HANDLE;
    base = k->path;
  }
  // Opening "Software\X" under the root gives "HKLM\Software\X"; a null or empty sub opens the
  // same key again as a new handle.
  std::string path = base + (sub && *sub ? std::string("\\") + sub : std::string());
  kcap::sim::Registry reg(kcap::sim::simRoot());
  if (!reg.keyExists(path)) return ERROR_FILE_NOT_FOUND;
  // Belongs to the caller until RegCloseKey deletes it.
  auto* k = new KeyHandle;
  k->path = path;
  *out = reinterpret_cast<HKEY>(k);
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  auto* k = reinterpret_cast<KeyHandle*>(key);
  // HKEY_LOCAL_MACHINE is ruled out before the magic is read, since it points to no KeyHandle.
  // Values can be read only through an opened key.
  if (!k || key == HKEY_LOCAL_MACHINE || k->magic != 0x4B455948) return ERROR_INVALID_HANDLE;
  kcap::sim::Registry reg(kcap::sim::simRoot());
  kcap::sim::RegValue v;
  if (!reg.getValue(k->path, name ? name : "", &v)) return ERROR_FILE_NOT_FOUND;
  std::vector<uint8_t> bytes = v.data;
  // Strings get a zero byte added, so three stored bytes "abc" are reported as size 4.
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) bytes.push_back(0);
  if (type) *type = v.type;
  if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  // The caller's capacity is saved before size is overwritten with the needed length, so a null
  // data or a short buffer still learns how much to allocate.
  DWORD cap = *size;
  *size = static_cast<DWORD>(bytes.size());
  if (!data) return ERROR_SUCCESS;
  if (cap < bytes.size()) return ERROR_MORE_DATA;
  std::memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  auto* k = reinterpret_cast<KeyHandle*>(key);
  if (!k || key == HKEY_LOCAL_MACHINE || k->magic != 0x4B455948) return ERROR_INVALID_HANDLE;
  delete k;
  return ERROR_SUCCESS;
}

// ---- SetupAPI ----

HDEVINFO SetupDiGetClassDevsA(const GUID* cls, LPCSTR, HWND, DWORD flags) {
  if (!cls || !(flags & DIGCF_DEVICEINTERFACE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto* s = new DevInfoSet;
  // Finding no devices is not an error here: the list is valid but empty, and the first
  // enumeration call reports ERROR_NO_MORE_ITEMS.
  s->entries = queryInterfaces(kcap::sim::guidText(*cls));
  return s;
}

// An empty list, to be filled by SetupDiOpenDeviceInterfaceA.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID*, HWND) { return new DevInfoSet; }

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO h, PSP_DEVINFO_DATA, const GUID* cls, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
  DevInfoSet* s = devinfo(h);
  if (!s || !data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (index >= s->entries.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  // The class is only copied back, not used as a filter; what the list holds was settled when its
  // entries were added.
  if (cls) data->InterfaceClassGuid = *cls;
  data->Flags = 1;  // SPINT_ACTIVE
  // The index is what later leads the detail call back to this entry.
  data->Reserved = index;
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                      PSP_DEVINFO_DATA info) {
  DevInfoSet* s = devinfo(h);
  if (!s || !data || data->Reserved >= s->entries.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DevInfoEntry& e = s->entries[data->Reserved];
  // The fixed part, the path and its terminator: a path of 10 characters needs the offset of
  // DevicePath plus 11.
  DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + e.path.size() + 1);
  // Filled in before the buffer is checked, so a first call without a buffer fails but still
  // yields the size and the device info.
  if (required) *required = need;
  if (info) info->Reserved = data->Reserved;
  if (!detail || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // cbSize must be the size of the declared structure, not of the larger buffer, which is passed
  // in size.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memcpy(detail->DevicePath, e.path.c_str(), e.path.size() + 1);
  return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO h, PSP_DEVINFO_DATA info, DWORD prop, PDWORD type, PBYTE buf,
                                       DWORD size, PDWORD required) {
  DevInfoSet* s = devinfo(h);
  if (!s || !info || info->Reserved >= s->entries.size() || prop != SPDRP_BUSNUMBER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (required) *required = sizeof(DWORD);
  if (type) *type = REG_DWORD;
  if (!buf || size < sizeof(DWORD)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  DWORD bus = s->entries[info->Reserved].bus;
  // Copied bytewise because buf is a byte pointer and need not be aligned for a DWORD.
  std::memcpy(buf, &bus, sizeof bus);
  return TRUE;
}

BOOL SetupDiOpenDeviceInterfaceA(HDEVINFO h, LPCSTR path, DWORD, PSP_DEVICE_INTERFACE_DATA data) {
  DevInfoSet* s = devinfo(h);
  if (!s || !path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string p = path;
  // The comparison below is exact, so a caller's path in mixed case matches only entries whose
  // path is in lower case.
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t open = p.find('{');
  // The class is cut out of the path itself: 38 characters are the 36 of a GUID's text and its two
  // braces.
  std::string cls = open == std::string::npos ? std::string() : p.substr(open, 38);
  for (auto& e : queryInterfaces(cls)) {
    if (e.path == p) {
      // Appended even if the list already holds the same path, which leaves earlier indexes
      // unchanged.
      s->entries.push_back(e);
      if (data) data->Reserved = s->entries.size() - 1;
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return FALSE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO h, DWORD index, PSP_DEVINFO_DATA info) {
  DevInfoSet* s = devinfo(h);
  if (!s || !info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (index >= s->entries.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  info->Reserved = index;
  // One more than the index, so the first device gets 1 and not 0.
  info->DevInst = index + 1;
  return TRUE;
}

BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO h, PSP_DEVINFO_DATA, PSP_DEVINSTALL_PARAMS_A p) {
  DevInfoSet* s = devinfo(h);
  if (!s || !p) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  p->FlagsEx = s->installedOnly ? DI_FLAGSEX_INSTALLEDDRIVER : 0;
  return TRUE;
}

BOOL SetupDiSetDeviceInstallParamsA(HDEVINFO h, PSP_DEVINFO_DATA, PSP_DEVINSTALL_PARAMS_A p) {
  DevInfoSet* s = devinfo(h);
  if (!s || !p) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only this flag is kept, and it applies to the whole list, not to one device.
  // SetupDiGetDeviceInstallParamsA reads it back.
  s->installedOnly = (p->FlagsEx & DI_FLAGSEX_INSTALLEDDRIVER) != 0;
  return TRUE;
}

BOOL SetupDiBuildDriverInfoList(HDEVINFO h, PSP_DEVINFO_DATA info, DWORD type) {
  DevInfoSet* s = devinfo(h);
  if (!s || !info || info->Reserved >= s->entries.size() || type != SPDIT_COMPATDRIVER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Nothing is fetched: the driver's data came with each entry. The mark only opens enumeration,
  // for every device in the list.
  s->driverList = true;
  return TRUE;
}

BOOL SetupDiEnumDriverInfoA(HDEVINFO h, PSP_DEVINFO_DATA info, DWORD type, DWORD index, PSP_DRVINFO_DATA_A out) {
  DevInfoSet* s = devinfo(h);
  if (!s || !info || !out || info->Reserved >= s->entries.size() || type != SPDIT_COMPATDRIVER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A device has a single driver, at index 0, and it shows only after SetupDiBuildDriverInfoList.
  if (!s->driverList || index > 0) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  const DevInfoEntry& e = s->entries[info->Reserved];
  out->DriverType = e.driverType;
  copyText(out->Description, LINE_LEN, e.description);
  copyText(out->MfgName, LINE_LEN, e.manufacturer);
  copyText(out->ProviderName, LINE_LEN, e.provider);
  // FILETIME counts 100 ns steps from 1601, which is 11644473600 seconds before 1970. A date of 0
  // gives 116444736000000000, stored below as two 32-bit halves.
  uint64_t ft = (static_cast<uint64_t>(e.date) + 11644473600ull) * 10000000ull;
  out->DriverDate.dwLowDateTime = static_cast<DWORD>(ft);
  out->DriverDate.dwHighDateTime = static_cast<DWORD>(ft >> 32);
  out->DriverVersion = e.version;
  return TRUE;
}

BOOL SetupDiDestroyDriverInfoList(HDEVINFO h, PSP_DEVINFO_DATA, DWORD) {
  DevInfoSet* s = devinfo(h);
  if (!s) return FALSE;
  // The entries stay; driver enumeration reports no items until the list is built again.
  s->driverList = false;
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO h) {
  DevInfoSet* s = devinfo(h);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The entries go with the list, so indexes held in callers' structures mean nothing afterwards.
  delete s;
  return TRUE;
}
