// The user-request server: one thread per connection, requests dispatched
// by message type to named handlers.
#include "server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host.h"
#include "rtl.h"

namespace kcap::kmdf {

namespace {

thread_local Connection* t_caller = nullptr;

// How long an open waits for the close of a handle whose owner has ended.
constexpr auto kEndedHolderWait = std::chrono::seconds(30);

// The driver runs a callback for this connection's request.
class CallerScope {
 public:
  explicit CallerScope(Connection* c) { t_caller = c; }
  ~CallerScope() { t_caller = nullptr; }
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;
};

}  // namespace

Connection* currentCaller() { return t_caller; }

bool callCaller(const sim::MsgHeader& h, const void* payload, const std::vector<int>& fds, sim::MsgHeader* answer,
                std::vector<uint8_t>* data) {
  Connection* c = t_caller;
  if (!c || !c->alive) return false;
  if (c->fastServing && !c->fastRedirected) {
    // A request from the page: the caller goes over to the socket, where
    // this call and the request's answer come.
    c->fastRedirected = true;
    c->fast->redirected.store(c->fastServing);
    c->fast->progress.fetch_add(1);
    sim::wakeSleepers(&c->fast->progress, &c->fast->sleepers);
  }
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

const RequestServer::Route RequestServer::kRoutes[] = {
    {sim::kMsgOpen, &RequestServer::onOpen},   {sim::kMsgAttach, &RequestServer::onAttach},
    {sim::kMsgIoctl, &RequestServer::onIoctl}, {sim::kMsgClose, &RequestServer::onClose},
    {sim::kMsgEnum, &RequestServer::onEnum},   {sim::kMsgControl, &RequestServer::onControl},
    {sim::kMsgFastChannel, &RequestServer::onFastChannel},
};

// ---------------------------------------------------------------- socket

bool RequestServer::start(const std::string& path) {
  path_ = path;
  ::unlink(path.c_str());
  listenSock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (listenSock_ < 0 || ::bind(listenSock_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenSock_, 64) != 0)
    return false;
  int fd = listenSock_;
  acceptThread_ = std::thread([this, fd] { acceptLoop(fd); });
  return true;
}

void RequestServer::stop() {
  if (listenSock_ < 0) return;
  stopping_ = true;
  ::shutdown(listenSock_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenSock_);
  listenSock_ = -1;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    for (int s : connSocks_) ::shutdown(s, SHUT_RDWR);
    threads.swap(connThreads_);
  }
  for (auto& t : threads) t.join();
  ::unlink(path_.c_str());
}

void RequestServer::acceptLoop(int fd) {
  sim::nameThread("kcapsim-accept");
  while (!stopping_) {
    int s = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) {
      if (stopping_) break;
      continue;
    }
    std::lock_guard<std::mutex> lock(connMu_);
    if (stopping_) {
      ::close(s);
      break;
    }
    connSocks_.insert(s);
    connThreads_.emplace_back([this, s] { serve(s); });
  }
}

void RequestServer::serve(int sock) {
  sim::nameThread("kcapsim-conn");
  Connection c;
  c.sock = sock;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    c.id = ++nextConnId_;
    connections_[sock] = &c;
  }
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) c.pid = cred.pid;
  sim::MsgHeader h;
  Payload payload;
  while (!stopping_ && c.alive) {
    if (c.fast) {
      // The socket and the page's eventfd at once.
      struct pollfd p[2] = {{sock, POLLIN, 0}, {c.fastEvent, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents & POLLIN) {
        uint64_t v;
        if (::read(c.fastEvent, &v, sizeof v) == sizeof v) {
          onFastRequest(c);
          lookForFastRequests(c);
        }
      }
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    if (!sim::recvMsg(sock, &h, &payload)) break;
    auto route = std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const Route& r) { return r.type == h.type; });
    if (route == std::end(kRoutes))
      reply(c, STATUS_INVALID_PARAMETER, 0, 0, nullptr, 0);
    else
      (this->*route->handler)(c, h, payload);
  }
  // The peer closed (or died): its handle goes, mappings with the process.
  c.alive = false;
  closeFile(c);
  if (c.fast) ::munmap(c.fast, sim::kFastPageSize);
  if (c.fastEvent >= 0) ::close(c.fastEvent);
  {
    std::lock_guard<std::mutex> lock(connMu_);
    connSocks_.erase(sock);
    connections_.erase(sock);
  }
  released_.notify_all();
  ::close(sock);
}

void RequestServer::reply(Connection& c, NTSTATUS st, uint64_t a, uint64_t b, const void* data, size_t len) {
  sim::MsgHeader r{};
  r.type = sim::kMsgReply;
  r.status = static_cast<uint32_t>(st);
  r.a = a;
  r.b = b;
  r.length = len;
  if (!sim::sendMsg(c.sock, r, data)) c.alive = false;
}

// ---------------------------------------------------------------- handles

void RequestServer::onOpen(Connection& c, const sim::MsgHeader&, const Payload& payload) {
  std::string path(payload.begin(), payload.end());
  if (c.file) return reply(c, STATUS_INVALID_DEVICE_REQUEST, 0, 0, nullptr, 0);
  std::unique_lock<std::recursive_mutex> pnp(g_host->pnp.mu);
  DeviceObj* d;
  for (;;) {
    d = g_host->pnp.findDeviceByPath(path);
    if (!d || !d->node->started) return reply(c, STATUS_OBJECT_NAME_NOT_FOUND, 0, 0, nullptr, 0);
    {
      std::lock_guard<std::mutex> lock(d->openMu);
      if (!d->init.exclusive || d->openCount == 0) {
        ++d->openCount;
        break;
      }
    }
    // Held exclusively. A holder whose process has ended is closing: its
    // close needs the PnP lock, so wait for it without, then look again.
    const uint64_t holder = endedHolderOf(d);
    if (holder == 0) return reply(c, STATUS_ACCESS_DENIED, 0, 0, nullptr, 0);
    pnp.unlock();
    const bool released = awaitRelease(holder);
    pnp.lock();
    if (!released) return reply(c, STATUS_ACCESS_DENIED, 0, 0, nullptr, 0);
  }
  FileObj* f = new FileObj;
  f->device = d;
  applyAttributes(f, d->init.hasFileAttributes ? &d->init.fileAttributes : nullptr, d);
  {
    std::lock_guard<std::mutex> lock(connMu_);
    do f->token = rng_(); while (f->token == 0 || tokens_.count(f->token));
    tokens_[f->token] = f;
    c.file = f;
    c.primary = true;
    c.holds = d;
  }
  if (d->init.fileConfig.EvtDeviceFileCreate) {
    RequestObj r;
    CallerScope caller(&c);
    d->init.fileConfig.EvtDeviceFileCreate(reinterpret_cast<WDFDEVICE>(d), reinterpret_cast<WDFREQUEST>(&r),
                                           reinterpret_cast<WDFFILEOBJECT>(f));
  }
  reply(c, STATUS_SUCCESS, f->token, 0, nullptr, 0);
}

void RequestServer::onAttach(Connection& c, const sim::MsgHeader& h, const Payload&) {
  std::lock_guard<std::mutex> lock(connMu_);
  auto it = tokens_.find(h.a);
  if (it == tokens_.end() || c.file) return reply(c, STATUS_INVALID_HANDLE, 0, 0, nullptr, 0);
  it->second->refs.fetch_add(1);
  c.file = it->second;
  c.primary = false;
  reply(c, STATUS_SUCCESS, 0, 0, nullptr, 0);
}

void RequestServer::onClose(Connection& c, const sim::MsgHeader&, const Payload&) {
  closeFile(c);
  reply(c, STATUS_SUCCESS, 0, 0, nullptr, 0);
}

// Closing waits for the handle's requests in flight. The file cleanup runs
// under the PnP lock, so that a removal does not retire the file meanwhile.
void RequestServer::closeFile(Connection& c) {
  FileObj* f;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    f = c.file;
    c.file = nullptr;
  }
  if (!f) return;
  if (!c.primary) {
    releaseFile(f);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(f->mu);
    f->closing = true;
    f->cv.wait(lock, [&] { return f->active == 0; });
  }
  std::lock_guard<std::recursive_mutex> pnp(g_host->pnp.mu);
  {
    std::lock_guard<std::mutex> lock(connMu_);
    tokens_.erase(f->token);
  }
  DeviceObj* d;
  {
    std::lock_guard<std::mutex> lock(f->mu);
    d = f->device;
  }
  if (!d) {  // the device went away before the handle
    stopHolding(c);
    releaseFile(f);
    return;
  }
  {
    CallerScope caller(c.alive ? &c : nullptr);
    if (d->init.fileConfig.EvtFileCleanup) d->init.fileConfig.EvtFileCleanup(reinterpret_cast<WDFFILEOBJECT>(f));
    if (d->init.fileConfig.EvtFileClose) d->init.fileConfig.EvtFileClose(reinterpret_cast<WDFFILEOBJECT>(f));
  }
  retireFile(f);
  releaseFile(f);
  {
    std::lock_guard<std::mutex> lock(d->openMu);
    --d->openCount;
  }
  stopHolding(c);
}

void RequestServer::stopHolding(Connection& c) {
  {
    std::lock_guard<std::mutex> lock(connMu_);
    c.holds = nullptr;
  }
  released_.notify_all();
}

// The peer's end of the socket closes when its process ends, before anyone
// reaps it, so a hang-up is the end of the owner whatever its pid became.
uint64_t RequestServer::endedHolderOf(DeviceObj* d) {
  std::lock_guard<std::mutex> lock(connMu_);
  for (auto& kv : connections_) {
    if (kv.second->holds != d) continue;
    struct pollfd p = {kv.first, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) return kv.second->id;
  }
  return 0;
}

bool RequestServer::awaitRelease(uint64_t id) {
  std::unique_lock<std::mutex> lock(connMu_);
  return released_.wait_for(lock, kEndedHolderWait, [&] {
    for (auto& kv : connections_)
      if (kv.second->id == id) return kv.second->holds == nullptr;
    return true;
  });
}

std::vector<FileObj*> RequestServer::detachFilesOf(DeviceObj* d) {
  std::vector<FileObj*> out;
  std::lock_guard<std::mutex> lock(connMu_);
  for (auto& kv : connections_)
    if (kv.second->holds == d) kv.second->holds = nullptr;
  released_.notify_all();
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    if (it->second->device == d) {
      out.push_back(it->second);
      it = tokens_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void RequestServer::dropHandles() {
  std::lock_guard<std::mutex> lock(connMu_);
  for (auto& kv : connections_) {
    if (kv.second->file) ::shutdown(kv.first, SHUT_RDWR);
    kv.second->holds = nullptr;
  }
  released_.notify_all();
  for (auto& kv : tokens_) {
    std::lock_guard<std::mutex> fl(kv.second->mu);
    kv.second->device = nullptr;
  }
  tokens_.clear();
}

// ---------------------------------------------------------------- device control

// A request enters a started device only; a stop waits for those inside.
NTSTATUS RequestServer::runIoctl(Connection& c, uint32_t code, const uint8_t* in, size_t inLen, size_t outLen,
                                 RequestObj* r) {
  FileObj* f = c.file;
  if (!f) return STATUS_INVALID_HANDLE;
  if (std::max(inLen, outLen) > sim::kMaxPayload) return STATUS_INSUFFICIENT_RESOURCES;
  DeviceObj* d;
  {
    std::lock_guard<std::mutex> lock(f->mu);
    if (f->closing || !f->device) return STATUS_FILE_CLOSED;
    ++f->active;
    d = f->device;
  }
  bool entered = false;
  {
    std::lock_guard<std::mutex> lock(d->openMu);
    if (d->node->started) {
      ++d->activeRequests;
      entered = true;
    }
  }
  const NTSTATUS st = entered ? dispatchIoctl(f, d, c, code, in, inLen, outLen, r) : STATUS_DEVICE_NOT_READY;
  {
    std::lock_guard<std::mutex> lock(f->mu);
    --f->active;
    f->cv.notify_all();
  }
  return st;
}

void RequestServer::onIoctl(Connection& c, const sim::MsgHeader& h, const Payload& payload) {
  const size_t inLen = static_cast<uint32_t>(h.b);
  const size_t outLen = static_cast<uint32_t>(h.b >> 32);
  if (c.file && payload.size() != inLen) return reply(c, STATUS_INVALID_PARAMETER, 0, 0, nullptr, 0);
  RequestObj r;
  const NTSTATUS st = runIoctl(c, static_cast<uint32_t>(h.a), payload.data(), inLen, outLen, &r);
  const size_t back = NT_SUCCESS(st) ? std::min<size_t>(r.information, outLen) : 0;
  reply(c, st, r.information, 0, r.buffer.data(), back);
}

// Runs the driver's device-control callback on a request of the device
// the caller entered; returns the completion status.
NTSTATUS RequestServer::dispatchIoctl(FileObj* f, DeviceObj* d, Connection& c, uint32_t code, const uint8_t* in,
                                      size_t inLen, size_t outLen, RequestObj* r) {
  r->inLen = inLen;
  r->outLen = outLen;
  r->code = code;
  r->file = f;
  r->buffer.assign(std::max<size_t>(std::max(r->inLen, r->outLen), 1), 0);
  if (inLen) std::memcpy(r->buffer.data(), in, inLen);
  {
    CallerScope caller(&c);
    d->queue->config.EvtIoDeviceControl(reinterpret_cast<WDFQUEUE>(d->queue), reinterpret_cast<WDFREQUEST>(r),
                                        r->outLen, r->inLen, r->code);
  }
  NTSTATUS st = r->status;
  if (!r->completed) {
    g_host->trace.write(DPFLTR_ERROR_LEVEL, "[kernel] request left pending by the driver\n");
    st = STATUS_UNSUCCESSFUL;
  }
  std::lock_guard<std::mutex> lock(d->openMu);
  --d->activeRequests;
  d->openCv.notify_all();
  return st;
}

// ---------------------------------------------------------------- fast channel

void RequestServer::onFastChannel(Connection& c, const sim::MsgHeader&, const Payload&) {
  if (!c.file) return reply(c, STATUS_INVALID_HANDLE, 0, 0, nullptr, 0);
  if (c.fast) return reply(c, STATUS_INVALID_DEVICE_REQUEST, 0, 0, nullptr, 0);
  const int page = ::memfd_create("kcap-fast-channel", MFD_CLOEXEC);
  const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  void* map = MAP_FAILED;
  if (page >= 0 && ::ftruncate(page, sim::kFastPageSize) == 0)
    map = ::mmap(nullptr, sim::kFastPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, page, 0);
  if (map == MAP_FAILED || event < 0) {
    if (map != MAP_FAILED) ::munmap(map, sim::kFastPageSize);
    if (page >= 0) ::close(page);
    if (event >= 0) ::close(event);
    return reply(c, STATUS_INSUFFICIENT_RESOURCES, 0, 0, nullptr, 0);
  }
  // Ready before the caller can see it: the caller may post at once.
  auto* fast = new (map) sim::FastPage{};
  sim::MsgHeader r{};
  r.type = sim::kMsgReply;
  if (sim::sendMsg(c.sock, r, nullptr, {page, event})) {
    c.fast = fast;
    c.fastEvent = event;
  } else {
    c.alive = false;
    ::munmap(map, sim::kFastPageSize);
    ::close(event);
  }
  ::close(page);
}

void RequestServer::onFastRequest(Connection& c) {
  sim::FastPage* page = c.fast;
  const uint32_t n = page->posted.load();
  if (n == c.fastTaken) return;  // nothing new
  c.fastTaken = n;
  // Read once: the caller's process can write the page at any time.
  const uint32_t code = page->code;
  const size_t inLen = page->inLength, outLen = page->outLength;
  RequestObj r;
  NTSTATUS st = STATUS_INVALID_PARAMETER;
  if (inLen <= sizeof page->data && outLen <= sizeof page->data) {
    c.fastIn.assign(page->data, page->data + inLen);  // keeps its capacity from request to request
    c.fastServing = n;
    c.fastRedirected = false;
    st = runIoctl(c, code, c.fastIn.data(), inLen, outLen, &r);
    c.fastServing = 0;
  }
  const size_t back = NT_SUCCESS(st) ? std::min<size_t>(r.information, outLen) : 0;
  if (c.fastRedirected) return reply(c, st, r.information, 0, r.buffer.data(), back);
  if (back) std::memcpy(page->data, r.buffer.data(), back);
  page->status = static_cast<uint32_t>(st);
  page->information = r.information;
  page->answered.store(n);
  page->progress.fetch_add(1);
  sim::wakeSleepers(&page->progress, &page->sleepers);
}

// A caller that made one request mostly makes the next soon after its answer
// (a control exchange is several in a row): the thread looks at the page for
// the answer-poll window, as a caller looks for its answer, and a caller that
// sees it look posts without signalling the eventfd. The flag is cleared
// before the last look at the page, and the caller posts before it reads the
// flag (both sequentially consistent): either that look sees the request or
// the caller sees the flag down and signals.
void RequestServer::lookForFastRequests(Connection& c) {
  sim::FastPage* page = c.fast;
  const int us = sim::answerPollMicroseconds();
  if (!page || us <= 0) return;
  for (;;) {
    page->looking.store(1);
    while (c.alive && !stopping_ && sim::pollFor(&page->posted, c.fastTaken, us)) onFastRequest(c);
    page->looking.store(0);
    if (!c.alive || stopping_ || page->posted.load() == c.fastTaken) return;
    onFastRequest(c);
  }
}

// ---------------------------------------------------------------- enumeration and control

std::string RequestServer::enumerate(const std::string& cls) {
  const DriverPackage& package = g_host->package;
  std::string out;
  std::lock_guard<std::recursive_mutex> pnp(g_host->pnp.mu);
  for (auto& n : g_host->pnp.nodes) {
    DeviceObj* d = n->device;
    if (!d || !n->started) continue;
    for (auto& path : d->interfacePaths) {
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

void RequestServer::onEnum(Connection& c, const sim::MsgHeader&, const Payload& payload) {
  std::string text = enumerate(std::string(payload.begin(), payload.end()));
  reply(c, STATUS_SUCCESS, 0, 0, text.data(), text.size());
}

void RequestServer::onControl(Connection& c, const sim::MsgHeader&, const Payload& payload) {
  bool ok = false;
  std::string text = control_ ? control_(std::string(payload.begin(), payload.end()), &ok) : "no control";
  reply(c, ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, 0, 0, text.data(), text.size());
}

}  // namespace kcap::kmdf
