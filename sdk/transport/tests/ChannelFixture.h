// Host and board side of one shared-memory file in one process.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "shm/SharedFileDevice.h"
#include "TestSupport.h"
#include "kcap/Channel.h"

namespace kcap {
namespace test {

constexpr uint32_t kHostParty = 0;
constexpr uint32_t kBoardParty = 1;

// Delegates to a device and counts or replaces its doorbell operations.
class ScriptedDevice : public ChannelDevice {
 public:
  explicit ScriptedDevice(ChannelDevice* inner) : inner_(inner) {}
  int region(uint32_t index, IpcRegion& out) override {
    return open ? inner_->region(index, out) : IPC_NOT_OPEN;
  }
  // Counts the call even when its result is replaced. A nonzero notifyResult is returned without
  // ringing the inner device; 0 delegates to it.
  int notify(uint32_t channelIndex) override {
    ++notifies;
    return notifyResult != 0 ? notifyResult.load() : inner_->notify(channelIndex);
  }
  int waitNotification(uint32_t timeoutMs, uint32_t channelIndex) override {
    ++waits;
    lastWaitMs = timeoutMs;
    return inner_->waitNotification(timeoutMs, channelIndex);
  }
  bool open = true;
  std::atomic<int> notifyResult{0};
  std::atomic<int> notifies{0};
  std::atomic<int> waits{0};
  std::atomic<uint32_t> lastWaitMs{0};

 private:
  // Not owned: the wrapped device must outlive this object.
  ChannelDevice* inner_;
};

class SharedFileTest : public ::testing::Test {
 protected:
  // The file must exist before either party opens it. A failed ASSERT here makes gtest skip the
  // test body, so tests may use both devices unchecked.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    file = dir.file("windows");
    ASSERT_EQ(shm::SharedFileDevice::create(file), 0);
    host = std::make_unique<shm::SharedFileDevice>(file, kHostParty);
    board = std::make_unique<shm::SharedFileDevice>(file, kBoardParty);
    ASSERT_TRUE(host->isOpen());
    ASSERT_TRUE(board->isOpen());
  }
  // Declared first and so destroyed last: both devices are gone before the directory object is.
  TempDir dir;
  std::string file;
  std::unique_ptr<shm::SharedFileDevice> host;
  std::unique_ptr<shm::SharedFileDevice> board;
};

}  // namespace test
}  // namespace kcap
