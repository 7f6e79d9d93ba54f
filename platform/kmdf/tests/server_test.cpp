// The user-request server: enumeration, exclusive open, parallel requests
// on one handle, extra connections of a handle, refused requests.
#include <unistd.h>

#include <atomic>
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
      {"attach to an unknown handle", kMsgAttach, 0x1234, 0, "", static_cast<uint32_t>(STATUS_INVALID_HANDLE)},
      {"open of an unknown path", kMsgOpen, 0, 0, "\\\\?\\nothing", static_cast<uint32_t>(STATUS_OBJECT_NAME_NOT_FOUND)},
      {"open", kMsgOpen, 0, 0, path, 0},
      {"second open on the connection", kMsgOpen, 0, 0, path, static_cast<uint32_t>(STATUS_INVALID_DEVICE_REQUEST)},
      {"input length that is not the payload's", kMsgIoctl, kcap::test::kEchoIoctl, 2ull | (2ull << 32), "x",
       static_cast<uint32_t>(STATUS_INVALID_PARAMETER)},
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
