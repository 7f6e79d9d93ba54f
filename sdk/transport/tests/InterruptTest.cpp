// A receive thread is stopped by interruption while it waits for records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>

#include "ChannelFixture.h"

using namespace kcap;
using namespace kcap::test;

namespace {

class InterruptTest : public SharedFileTest {};

TEST_F(InterruptTest, WaitingReceiveEndsAtTheInterruptionPoint) {
  NotifierChannel ch(host.get(), "kcap0.0", kHostParty);
  std::atomic<bool> interrupted{false};
  std::atomic<int> result{1};
  boost::thread reader([&] {
    std::vector<uint8_t> in(100);
    try {
      result = ch.receive(in.data(), 100, 20000);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  reader.interrupt();
  reader.join();
  EXPECT_TRUE(interrupted.load());
  EXPECT_EQ(result.load(), 1);
  // Ends after the current slice (2 s), not after the whole 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // The channel is usable afterwards: the receive mutex was released.
  std::vector<uint8_t> in(100);
  EXPECT_EQ(ch.receive(in.data(), 100, 0), -3);
}

}  // namespace
