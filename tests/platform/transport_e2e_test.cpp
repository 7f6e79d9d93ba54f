// The transport's channels over the virtual platform: the host side on the
// driver's windows and events, the board side on the function's port.
#include <cstring>
#include <thread>

#include "fixture.h"
#include "kcap/Channel.h"

namespace kcap::test {
namespace {

constexpr uint32_t kWaitMs = 10000;

// The board's view of a function as a channel device: its own memory is
// window 0, the host's memory is reached through the outbound windows.
class BoardChannelDevice : public ChannelDevice {
 public:
  int open(const std::string& root, unsigned index) {
    if (port_.attach(root, index) != 0) return IPC_OPEN_FAILED;
    pcie::Window own = port_.window0(), peer;
    if (port_.mapOutbound(&peer) != 0) return IPC_MAP_FAILED;
    layoutRegions(own.data, peer.data, regions_);
    seen_ = port_.doorbellSequence();
    return IPC_SUCCESS;
  }
  int region(uint32_t index, IpcRegion& out) override {
    if (index >= kRegionCount) {
      out = IpcRegion{};
      return IPC_INVALID_ARGUMENT;
    }
    out = regions_[index];
    return IPC_SUCCESS;
  }
  int notify(uint32_t) override {
    port_.raiseMsi(0);
    return IPC_SUCCESS;
  }
  int waitNotification(uint32_t timeoutMs, uint32_t) override {
    bool rung = port_.waitDoorbell(seen_, static_cast<int>(timeoutMs));
    seen_ = port_.doorbellSequence();
    return rung ? IPC_SUCCESS : IPC_TIMEOUT;
  }

 private:
  pcie::BoardPort port_;
  IpcRegion regions_[kRegionCount];
  uint32_t seen_ = 0;
};

class TransportOverPlatform : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    startSim({"--board", "8032"});
  }
};

TEST_F(TransportOverPlatform, ControlRecordsTravelBothWaysOnEachProcessor) {
  for (uint32_t index : {0u, 1u}) {
    SCOPED_TRACE(index);
    KcapDevice host;
    ASSERT_EQ(host.MapBoardDevice(pathOfIndex(index)), 0);
    BoardChannelDevice board;
    ASSERT_EQ(board.open(root_.path(), index), 0);
    ControlChannel hostChannel(&host, "host");
    ControlChannel boardChannel(&board, "board", 1);
    ASSERT_TRUE(hostChannel.hasRings());
    ASSERT_TRUE(boardChannel.hasRings());
    hostChannel.reset();
    boardChannel.reset();

    const char request[] = "ping from the host";
    ASSERT_EQ(hostChannel.send(request, sizeof request, kWaitMs), 0);
    char buffer[256] = {};
    ASSERT_EQ(boardChannel.receive(buffer, sizeof buffer, kWaitMs), static_cast<int>(sizeof request));
    EXPECT_STREQ(buffer, request);

    // The board's send rings the host through MSI 0, which a host thread
    // already waits for.
    int woke = -1;
    std::thread waiter([&] { woke = host.WaitNotification(kWaitMs, CHANNEL_CONTROL); });
    sim::SharedEvent probe;
    ASSERT_TRUE(probe.open(root_.path(), "kcap" + std::to_string(index) + ".msi0"));
    for (int i = 0; i < static_cast<int>(kWaitMs) && probe.waiters() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const char reply[] = "pong from the board";
    ASSERT_EQ(boardChannel.send(reply, sizeof reply, kWaitMs), 0);
    waiter.join();
    EXPECT_EQ(woke, 0);
    std::memset(buffer, 0, sizeof buffer);
    ASSERT_EQ(hostChannel.receive(buffer, sizeof buffer, kWaitMs), static_cast<int>(sizeof reply));
    EXPECT_STREQ(buffer, reply);
  }
}

}  // namespace
}  // namespace kcap::test
