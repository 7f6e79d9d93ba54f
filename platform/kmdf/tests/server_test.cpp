// The user-request server: enumeration, exclusive open, parallel requests
// on one handle, extra connections of a handle, refused requests, and the
// connection's look at its page after an answer.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "kcap/sim/protocol.h"

using kcap::test::g_cleanups;

// Opens the device on one kernel connection and attaches a second
// connection to that handle.
static void openWithExtraConnection(const std::string& path, const std::string& root, int* primary, int* extra) {
  using namespace kcap::sim;
  *primary = connectKernel(root);
  *extra = connectKernel(root);
  ASSERT_GE(*primary, 0);
  ASSERT_GE(*extra, 0);
  MsgHeader open{}, r{};
  std::vector<uint8_t> data;
  open.type = kMsgOpen;
  open.length = path.size();
  ASSERT_TRUE(sendMsg(*primary, open, path.data()) && recvMsg(*primary, &r, &data));
  ASSERT_EQ(r.status, 0u);
  MsgHeader attach{};
  attach.type = kMsgAttach;
  attach.a = r.a;
  ASSERT_TRUE(sendMsg(*extra, attach, nullptr) && recvMsg(*extra, &r, &data));
  ASSERT_EQ(r.status, 0u);
}

TEST_F(KernelHostTest, OneExclusiveHandleServesParallelRequests) {
  std::string path = interfacePath();
  ASSERT_NE(path.find("\\test0"), std::string::npos) << path;
  HANDLE h = open(path);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open(path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        uint8_t in[3] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i), 7};
        uint8_t out[8] = {};
        DWORD got = 0;
        if (DeviceIoControl(h, 0x222000, in, 3, out, 8, &got, nullptr) && got == 3 && out[0] == 7 && out[2] == t)
          ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 100);
  uint8_t in[1] = {1}, out[1];
  DWORD got = 0;
  EXPECT_FALSE(DeviceIoControl(h, 0x222004, in, 1, out, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_FALSE(DeviceIoControl(h, 0x222000, in, 1, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(g_cleanups.load(), 1);
  HANDLE again = open(path);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
  EXPECT_FALSE(CloseHandle(again));
}

TEST_F(KernelHostTest, AnExtraConnectionOutlivingItsHandleIsRefused) {
  using namespace kcap::sim;
  std::string path = interfacePath();
  int primary = -1, extra = -1;
  ASSERT_NO_FATAL_FAILURE(openWithExtraConnection(path, root_, &primary, &extra));
  MsgHeader r{};
  std::vector<uint8_t> data;
  MsgHeader close{};
  close.type = kMsgClose;
  ASSERT_TRUE(sendMsg(primary, close, nullptr) && recvMsg(primary, &r, &data));
  ::close(primary);
  uint8_t in = 5;
  MsgHeader io{};
  io.type = kMsgIoctl;
  io.a = 0x222000;
  io.b = 1ull | (1ull << 32);
  io.length = 1;
  ASSERT_TRUE(sendMsg(extra, io, &in) && recvMsg(extra, &r, &data));
  EXPECT_EQ(r.status, 0xC0000128u);  // the handle is closed
  MsgHeader bad{};
  bad.type = 77;
  ASSERT_TRUE(sendMsg(extra, bad, nullptr) && recvMsg(extra, &r, &data));
  EXPECT_EQ(r.status, 0xC000000Du);
  ::close(extra);
  HANDLE again = open(path);  // the device is free again
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

// An owner that ends holding the device (its socket hangs up) while its
// close still waits for a request in flight: an open meanwhile waits for
// that close instead of being refused.
TEST_F(KernelHostTest, AnOpenWaitsForTheCloseOfAnOwnerThatEnded) {
  using namespace kcap::sim;
  std::string path = interfacePath();
  int primary = -1, extra = -1;
  ASSERT_NO_FATAL_FAILURE(openWithExtraConnection(path, root_, &primary, &extra));
  MsgHeader r{};
  std::vector<uint8_t> data;

  kcap::test::shutGate();
  uint8_t in = 1;
  MsgHeader io{};
  io.type = kMsgIoctl;
  io.a = kcap::test::kGateIoctl;
  io.b = 1ull | (1ull << 32);
  io.length = 1;
  ASSERT_TRUE(sendMsg(extra, io, &in));
  for (int i = 0; i < 10000 && kcap::test::gateWaiters() == 0; ++i) usleep(1000);
  ASSERT_EQ(kcap::test::gateWaiters(), 1);
  ::close(primary);  // the owner ends without a close request

  std::atomic<bool> done{false};
  HANDLE next = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  std::thread opener([&] {
    next = open(path);
    error = GetLastError();
    done = true;
  });
  usleep(200 * 1000);
  EXPECT_FALSE(done.load()) << "the open did not wait for the ended owner's close";
  EXPECT_EQ(g_cleanups.load(), 0);
  kcap::test::openGate();
  opener.join();
  EXPECT_NE(next, INVALID_HANDLE_VALUE) << "error " << error;
  EXPECT_EQ(g_cleanups.load(), 1);
  ASSERT_TRUE(recvMsg(extra, &r, &data));
  EXPECT_EQ(r.status, 0u);
  ::close(extra);
  // A living owner still keeps the device to itself.
  EXPECT_EQ(open(path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(next);
}

// Each request the server refuses before the driver sees it, in the order
// sent on one connection.
TEST_F(KernelHostTest, RequestsWithoutAFittingHandleAreRefused) {
  using namespace kcap::sim;
  struct Case {
    const char* what;
    uint32_t type;
    uint64_t a, b;
    std::string payload;
    uint32_t status;
  };
  std::string path = interfacePath();
  const Case cases[] = {
      {"device control without a handle", kMsgIoctl, kcap::test::kEchoIoctl, 1ull | (1ull << 32), "x", static_cast<uint32_t>(STATUS_INVALID_HANDLE)},
      {"fast channel without a handle", kMsgFastChannel, 0, 0, "", static_cast<uint32_t>(STATUS_INVALID_HANDLE)},
      {"attach to an unknown handle", kMsgAttach, 0x1234, 0, "", static_cast<uint32_t>(STATUS_INVALID_HANDLE)},
      {"open of an unknown path", kMsgOpen, 0, 0, "\\\\?\\nothing", static_cast<uint32_t>(STATUS_OBJECT_NAME_NOT_FOUND)},
      {"open", kMsgOpen, 0, 0, path, 0},
      {"second open on the connection", kMsgOpen, 0, 0, path, static_cast<uint32_t>(STATUS_INVALID_DEVICE_REQUEST)},
      {"input length that is not the payload's", kMsgIoctl, kcap::test::kEchoIoctl, 2ull | (2ull << 32), "x",
       static_cast<uint32_t>(STATUS_INVALID_PARAMETER)},
      {"fast channel", kMsgFastChannel, 0, 0, "", 0},
      {"second fast channel", kMsgFastChannel, 0, 0, "", static_cast<uint32_t>(STATUS_INVALID_DEVICE_REQUEST)},
      {"device control on the socket beside the page", kMsgIoctl, kcap::test::kEchoIoctl, 1ull | (1ull << 32), "x", 0},
      {"close", kMsgClose, 0, 0, "", 0},
  };
  int s = connectKernel(root_);
  ASSERT_GE(s, 0);
  for (const Case& c : cases) {
    MsgHeader h{}, r{};
    std::vector<uint8_t> data;
    h.type = c.type;
    h.a = c.a;
    h.b = c.b;
    h.length = c.payload.size();
    ASSERT_TRUE(sendMsg(s, h, c.payload.data()) && recvMsg(s, &r, &data)) << c.what;
    EXPECT_EQ(r.type, static_cast<uint32_t>(kMsgReply)) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  ::close(s);
}

// Device-control requests of a handle go through its connection's page when
// they fit, and through the socket when they are too large or when the
// driver reads the caller's memory; the answers are the same either way,
// and the page stays in step after a request that left it.
TEST_F(KernelHostTest, RequestsTakeThePageOrTheSocketAsTheyNeed) {
  HANDLE h = open(interfacePath());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> secret(300);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 7 + 1);
  struct Case {
    const char* what;
    ULONG code;
    std::vector<uint8_t> in;
    size_t outLen;
    bool ok;
    std::vector<uint8_t> want;
  };
  auto echo = [](size_t n) {
    std::vector<uint8_t> in(n), want(n);
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint8_t>(i % 251), want[n - 1 - i] = in[i];
    return std::make_pair(in, want);
  };
  auto peek = [](const void* p, size_t n) {
    kcap::test::PeekRequest req{reinterpret_cast<uintptr_t>(p), n};
    const auto* b = reinterpret_cast<const uint8_t*>(&req);
    return std::vector<uint8_t>(b, b + sizeof req);
  };
  const auto small = echo(5), large = echo(5000);
  const Case cases[] = {
      {"echo in the page", kcap::test::kEchoIoctl, small.first, 5, true, small.second},
      {"echo too large for the page", kcap::test::kEchoIoctl, large.first, 5000, true, large.second},
      {"the driver reads the caller's memory", kcap::test::kPeekIoctl, peek(secret.data(), secret.size()),
       secret.size(), true, secret},
      {"echo in the page after a request that left it", kcap::test::kEchoIoctl, small.first, 5, true, small.second},
      {"the driver reads memory the caller does not have", kcap::test::kPeekIoctl, peek(nullptr, 64), 64, false, {}},
      {"and in the page once more", kcap::test::kEchoIoctl, small.first, 5, true, small.second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out(c.outLen, 0xEE);
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(h, c.code, const_cast<uint8_t*>(c.in.data()), static_cast<DWORD>(c.in.size()),
                                    out.data(), static_cast<DWORD>(out.size()), &got, nullptr);
    EXPECT_EQ(ok != FALSE, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got, c.want.size());
    out.resize(got);
    EXPECT_EQ(out, c.want);
  }
  EXPECT_TRUE(CloseHandle(h));
}

// A connection of its own that opened the device and took its fast channel,
// with the page mapped: requests are posted into it by hand.
struct RawFastChannel {
  int sock = -1;
  std::vector<int> fds;  // the page, the eventfd
  kcap::sim::FastPage* page = nullptr;

  RawFastChannel(const std::string& path, const std::string& root) {
    using namespace kcap::sim;
    sock = connectKernel(root);
    if (sock < 0) return;
    MsgHeader h{}, r{};
    std::vector<uint8_t> data;
    h.type = kMsgOpen;
    h.length = path.size();
    if (!sendMsg(sock, h, path.data()) || !recvMsg(sock, &r, &data) || r.status != 0) return;
    MsgHeader fast{};
    fast.type = kMsgFastChannel;
    if (!sendMsg(sock, fast, nullptr) || !recvMsg(sock, &r, &data, &fds) || r.status != 0 || fds.size() != 2) return;
    void* map = mmap(nullptr, kFastPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
    if (map != MAP_FAILED) page = static_cast<FastPage*>(map);
  }
  ~RawFastChannel() {
    if (page) munmap(page, kcap::sim::kFastPageSize);
    for (int fd : fds) ::close(fd);
    if (sock >= 0) ::close(sock);
  }
  bool signal() const {
    const uint64_t one = 1;
    return ::write(fds[1], &one, sizeof one) == static_cast<ssize_t>(sizeof one);
  }
};

// A peer that writes nonsense into its page gets a refusal in the page; a
// signal without a request changes nothing; the channel goes on serving.
TEST_F(KernelHostTest, APagedRequestThatDoesNotFitIsRefused) {
  RawFastChannel channel(interfacePath(), root_);
  ASSERT_NE(channel.page, nullptr);
  kcap::sim::FastPage* page = channel.page;
  auto post = [&](uint32_t n, uint32_t inLen, uint32_t outLen) {
    page->code = kcap::test::kEchoIoctl;
    page->inLength = inLen;
    page->outLength = outLen;
    page->data[0] = 'a';
    page->data[1] = 'b';
    page->posted.store(n);
    ASSERT_TRUE(channel.signal());
  };
  auto answer = [&](uint32_t n) {
    for (int i = 0; i < 20000 && page->answered.load() != n; ++i) usleep(1000);
    return page->answered.load() == n;
  };
  post(1, sizeof page->data + 1, 2);
  ASSERT_TRUE(answer(1));
  EXPECT_EQ(page->status, static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
  post(2, 2, 0xFFFFFFFFu);
  ASSERT_TRUE(answer(2));
  EXPECT_EQ(page->status, static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
  // A signal without a new request.
  const uint32_t progress = page->progress.load();
  ASSERT_TRUE(channel.signal());
  post(3, 2, 2);
  ASSERT_TRUE(answer(3));
  EXPECT_EQ(page->progress.load(), progress + 1);
  EXPECT_EQ(page->status, 0u);
  EXPECT_EQ(page->information, 2u);
  EXPECT_EQ(page->data[0], 'b');
  EXPECT_EQ(page->data[1], 'a');
}

// After an answer the connection's thread looks at the page for the answer
// poll's window: a request posted unsignalled while it looks is answered;
// once the window has passed it no longer looks, and an unsignalled request
// waits for its signal.
TEST_F(KernelHostTest, TheConnectionLooksForTheNextRequestAfterAnAnswer) {
  using namespace kcap::sim;
  struct Poll {
    int us = answerPollMicroseconds();
    ~Poll() { setAnswerPollMicroseconds(us); }
  } saved;
  setAnswerPollMicroseconds(2 * 1000 * 1000);
  RawFastChannel channel(interfacePath(), root_);
  ASSERT_NE(channel.page, nullptr);
  FastPage* page = channel.page;
  auto post = [&](uint32_t n, bool signal) {
    page->code = kcap::test::kEchoIoctl;
    page->inLength = 2;
    page->outLength = 2;
    page->data[0] = 'a';
    page->data[1] = static_cast<uint8_t>('0' + n);
    page->posted.store(n);
    if (signal) {
      ASSERT_TRUE(channel.signal());
    }
  };
  auto within = [](int ms, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < deadline) usleep(1000);
    return done();
  };
  auto answered = [&](uint32_t n) { return [page, n] { return page->answered.load() == n; }; };
  post(1, true);
  ASSERT_TRUE(within(20000, answered(1)));
  ASSERT_TRUE(within(20000, [page] { return page->looking.load() == 1; }));
  post(2, false);
  ASSERT_TRUE(within(20000, answered(2)));
  EXPECT_EQ(page->data[0], '2');
  // The window restarts with each answer; it ends with nothing posted.
  ASSERT_TRUE(within(20000, [page] { return page->looking.load() == 0; }));
  post(3, false);
  EXPECT_FALSE(within(200, answered(3)));
  ASSERT_TRUE(channel.signal());
  ASSERT_TRUE(within(20000, answered(3)));
  EXPECT_EQ(page->data[0], '3');
}
