// The board's video outputs as the control centre lays them out when it selects a
// board: each processor's SD picture ("var/run/display/display2.ppm" in its board
// root) shows the inputs in a grid, every cell carrying its own channel's stamp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/mainframe.h"
#include "display_snapshot.h"
#include "gui_support.h"
#include "stamp/stamp.h"

using namespace cctest;

namespace {

using Snapshot = kcap::test::DisplaySnapshot;

struct OutputCase {
  const char* name;
  const char* board;
  int grid;                         // cells a row
  std::vector<int> firstChannels;   // of each processor's output
  int channelsEach;                 // inputs shown on each output
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class VideoOutput : public ::testing::TestWithParam<OutputCase> {
 protected:
  void SetUp() override { ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=0.2", 1); }
  void TearDown() override {
    app.stop();
    ::unsetenv("KCAP_CORES_SETTINGS");
  }
  Environment env;
  InProcessApp app;
};

}  // namespace

TEST_P(VideoOutput, SelectingABoardTilesItsInputsOnEveryOutput) {
  const OutputCase& c = GetParam();
  SimOptions o;
  o.args = {"--board", c.board};
  ASSERT_TRUE(env.start(o)) << env.error;
  ASSERT_TRUE(app.start());
  ASSERT_NE(app.frame(), nullptr);

  for (size_t p = 0; p < c.firstChannels.size(); ++p) {
    SCOPED_TRACE("processor " + std::to_string(p));
    const std::string path = env.root() + "/boards/kcap0." + std::to_string(p) + "/var/run/display/display2.ppm";
    std::vector<int> seen;
    bool all = false;
    app.pumpUntil(
        [&] {
          const Snapshot s = kcap::test::readDisplaySnapshot(path);
          if (!s.ok()) return false;
          const int cw = s.width / c.grid, ch = s.height / c.grid;
          seen.assign(c.channelsEach, -1);
          all = true;
          for (int i = 0; i < c.channelsEach; ++i) {
            stamp::Stamp st;
            const stamp::Rect r{(i % c.grid) * cw, (i / c.grid) * ch, cw, ch};
            if (stamp::read(s.luma.data(), s.width, r, &st)) seen[i] = int(st.source);
            all = all && seen[i] == c.firstChannels[p] + i;
          }
          return all;
        },
        60000);
    std::string cells;
    for (int i = 0; i < c.channelsEach; ++i) cells += " " + std::to_string(seen.empty() ? -1 : seen[i]);
    std::cout << c.name << " processor " << p << " SD cells show channels:" << cells << std::endl;
    EXPECT_TRUE(all) << "cells show:" << cells;
  }
}

// An 8-input board tiles 3 x 3 cells; a 32-input one gives each processor's
// output its 16 inputs in 4 x 4 cells.
INSTANTIATE_TEST_SUITE_P(Boards, VideoOutput,
                         ::testing::Values(OutputCase{"8008", "8008", 3, {0}, 8},
                                           OutputCase{"8032", "8032", 4, {0, 16}, 16}),
                         [](const ::testing::TestParamInfo<OutputCase>& i) { return std::string(i.param.name); });
