// Device control through a connection's page against a kernel host that a
// test scripts: an answer that claims more bytes than the caller has room
// for, a kernel host that ends while a caller waits for its answer, the wait
// for an event that follows a request, and the request taken by a kernel
// thread that looks at the page.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kcap/sim/protocol.h"
#include "kcap/sim/shm.h"
#include "windows.h"

namespace {

using namespace kcap::sim;

// What the scripted kernel does with a posted request: answer it in the
// page, or hang up.
using Answer = std::function<bool(FastPage*)>;

// The script of a kernel that answers every request with success and no data.
bool answerEmpty(FastPage* page) {
  page->status = 0;
  page->information = 0;
  page->answered.store(page->posted.load());
  page->progress.fetch_add(1);
  wakeSleepers(&page->progress, &page->sleepers);
  return true;
}

// A kernel host of one connection: opens the handle, offers a fast channel
// and serves one posted request with the script. One that looks at the page
// shows it in the page and takes the request from there; whether the caller
// signalled the eventfd is then kept.
class ScriptedKernel {
 public:
  explicit ScriptedKernel(Answer answer, bool looks = false) : answer_(std::move(answer)), looks_(looks) {
    char tmpl[] = "/tmp/kcapwin32-XXXXXX";
    root_ = mkdtemp(tmpl);
    makeDirs(root_ + "/kernel");
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socketPath(root_);
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ok_ = listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listen_, 4) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedKernel() {
    finish();
    if (listen_ >= 0) ::close(listen_);
    removeTree(root_);
  }
  // Waits for the connection to end (the caller closed its handle).
  void finish() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  const std::string& root() const { return root_; }
  // After finish(): whether the eventfd held a signal the kernel left.
  bool signalled() const { return signalled_; }

 private:
  void serve() {
    const int s = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) return;
    FastPage* page = nullptr;
    int event = -1;
    MsgHeader h;
    std::vector<uint8_t> payload;
    for (bool done = false; !done && recvMsg(s, &h, &payload);) {
      MsgHeader r{};
      r.type = kMsgReply;
      if (h.type == kMsgOpen) {
        r.a = 42;
        sendMsg(s, r, nullptr);
      } else if (h.type == kMsgFastChannel) {
        const int fd = ::memfd_create("scripted-page", MFD_CLOEXEC);
        event = ::eventfd(0, EFD_CLOEXEC);
        if (fd < 0 || event < 0 || ::ftruncate(fd, kFastPageSize) != 0) break;
        void* map = ::mmap(nullptr, kFastPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) break;
        page = new (map) FastPage{};
        page->looking.store(looks_ ? 1 : 0);
        sendMsg(s, r, nullptr, {fd, event});
        ::close(fd);
        uint64_t v;
        if (looks_) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (page->posted.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (page->posted.load() == 0 || !answer_(page)) done = true;
        } else if (::read(event, &v, sizeof v) != sizeof v || !answer_(page)) {
          done = true;  // hang up
        }
      } else {
        sendMsg(s, r, nullptr);
      }
    }
    if (page) ::munmap(page, kFastPageSize);
    // The caller has closed its handle by now: any signal came before.
    struct pollfd p = {event, POLLIN, 0};
    signalled_ = event >= 0 && ::poll(&p, 1, 0) == 1;
    if (event >= 0) ::close(event);
    ::close(s);
  }

  Answer answer_;
  bool looks_ = false;
  std::atomic<bool> signalled_{false};
  std::string root_;
  int listen_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

TEST(FastDeviceControl, AnswersAreTakenWithinTheCallersBuffer) {
  struct Case {
    const char* what;
    uint32_t status;
    uint64_t information;
    BOOL ok;
    DWORD returned;
    size_t copied;  // bytes of the output buffer the answer overwrote
  } cases[] = {
      {"an answer of three bytes", 0, 3, TRUE, 3, 3},
      {"more bytes than the buffer holds", 0, 1u << 20, TRUE, 1u << 20, 8},
      {"a failure with a count", 0xC0000023u, 5, FALSE, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedKernel kernel([&](FastPage* page) {
      std::memset(page->data, 0xAB, sizeof page->data);
      page->status = c.status;
      page->information = c.information;
      const uint32_t n = page->posted.load();
      page->answered.store(n);
      page->progress.fetch_add(1);
      wakeSleepers(&page->progress, &page->sleepers);
      return true;
    });
    ASSERT_TRUE(kernel.ok());
    setenv("KCAP_SIM_ROOT", kernel.root().c_str(), 1);
    HANDLE h = CreateFileA("\\\\?\\scripted", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t out[16];
    std::memset(out, 0, sizeof out);
    uint8_t in[4] = {1, 2, 3, 4};
    DWORD returned = 0;
    EXPECT_EQ(DeviceIoControl(h, 0x222000, in, sizeof in, out, 8, &returned, nullptr), c.ok);
    EXPECT_EQ(returned, c.returned);
    for (size_t i = 0; i < sizeof out; ++i) EXPECT_EQ(out[i], i < c.copied ? 0xAB : 0) << i;
    CloseHandle(h);
  }
}

// A request goes to a kernel thread that looks at the page without the
// eventfd's signal, and with it to one that does not look.
TEST(FastDeviceControl, ARequestIsSignalledUnlessTheKernelLooks) {
  for (const bool looks : {true, false}) {
    SCOPED_TRACE(looks ? "the kernel looks" : "the kernel sleeps");
    ScriptedKernel kernel(answerEmpty, looks);
    ASSERT_TRUE(kernel.ok());
    setenv("KCAP_SIM_ROOT", kernel.root().c_str(), 1);
    HANDLE h = CreateFileA("\\\\?\\scripted", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t in[4] = {1, 2, 3, 4};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, 0x222000, in, sizeof in, nullptr, 0, &returned, nullptr));
    CloseHandle(h);
    kernel.finish();
    EXPECT_EQ(kernel.signalled(), false) << "a looking kernel was signalled";
  }
}

TEST(FastDeviceControl, AKernelHostThatEndsFailsTheWaitingRequest) {
  ScriptedKernel kernel([](FastPage*) { return false; });
  ASSERT_TRUE(kernel.ok());
  setenv("KCAP_SIM_ROOT", kernel.root().c_str(), 1);
  HANDLE h = CreateFileA("\\\\?\\scripted", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint8_t in[4] = {1, 2, 3, 4}, out[4];
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(h, 0x222000, in, sizeof in, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(h);
}

// The first wait on an event after a device request that the thread made
// polls for the answer (here longer than the test) instead of sleeping; a
// wait without a request, and the next one after it, sleep at once.
TEST(FastDeviceControl, TheWaitAfterARequestPollsForTheAnswer) {
  struct Case {
    const char* what;
    bool request;    // a device request first
    bool waitFirst;  // then a wait that a pulse ends
    bool asleep;     // the watched wait sleeps
  } cases[] = {
      {"the wait after a request", true, false, false},
      {"a wait without a request", false, false, true},
      {"the second wait after a request", true, true, true},
  };
  struct Polls {
    int poll = pollMicroseconds(), answer = answerPollMicroseconds();
    ~Polls() {
      setPollMicroseconds(poll);
      setAnswerPollMicroseconds(answer);
    }
  } saved;
  setPollMicroseconds(0);
  setAnswerPollMicroseconds(60 * 1000 * 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedKernel kernel(answerEmpty);
    ASSERT_TRUE(kernel.ok());
    setenv("KCAP_SIM_ROOT", kernel.root().c_str(), 1);
    SharedEvent owner;
    ASSERT_TRUE(owner.create(kernel.root(), "kcap0.msi0"));
    HANDLE h = CreateFileA("\\\\?\\scripted", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE ev = OpenEventA(SYNCHRONIZE, FALSE, "Global\\kcap0.msi0");
    ASSERT_NE(ev, nullptr);
    auto pulseOnceWaiting = [&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (owner.waiters() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      owner.set();
      owner.clear();
    };
    std::atomic<int> stage{0};
    DWORD first = WAIT_FAILED, watched = WAIT_FAILED;
    std::thread waiter([&] {
      uint8_t in[4] = {1, 2, 3, 4};
      DWORD returned = 0;
      if (c.request && !DeviceIoControl(h, 0x222000, in, sizeof in, nullptr, 0, &returned, nullptr)) return;
      if (c.waitFirst) first = WaitForSingleObject(ev, 20000);
      stage = 1;
      watched = WaitForSingleObject(ev, 20000);
    });
    if (c.waitFirst) pulseOnceWaiting();
    // The watched wait has begun (and, when it sleeps, gone to sleep).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((stage.load() == 0 || owner.waiters() == 0 || (c.asleep && owner.sleepers() == 0)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(owner.sleepers(), c.asleep ? 1u : 0u);
    pulseOnceWaiting();
    waiter.join();
    if (c.waitFirst) {
      EXPECT_EQ(first, static_cast<DWORD>(WAIT_OBJECT_0));
    }
    EXPECT_EQ(watched, static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(ev);
    CloseHandle(h);
  }
}

}  // namespace
