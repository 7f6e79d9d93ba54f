// A kcapsim run in a sim root of the test's own, and the helpers the
// platform tests share.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kcap/KcapDevice.h"
#include "kcap/pcie/function.h"
#include "kcap/sim/shm.h"
#include "kcapsim_harness.h"

namespace kcap::test {

// Platform delays run at half their real length in these tests.
inline const char* kTimeScale = "0.5";

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1); }
  void TearDown() override {
    if (sim_) sim_->stop();
  }
  // Starts kcapsim with these extra arguments.
  void startSim(std::vector<std::string> args) {
    args.push_back("--time-scale");
    args.push_back(kTimeScale);
    sim_ = std::make_unique<Kcapsim>(root_.path());
    ASSERT_TRUE(sim_->start(args)) << sim_->output();
  }
  // Path of the function whose device has this index.
  std::string pathOfIndex(uint32_t index) {
    std::vector<std::string> paths;
    EnumerateDeviceInterfaces(paths);
    std::string tag = "\\kcap" + std::to_string(index) + "bus";
    for (auto& p : paths)
      if (p.find(tag) != std::string::npos) return p;
    return std::string();
  }

  TempRoot root_;
  std::unique_ptr<Kcapsim> sim_;
};

}  // namespace kcap::test
