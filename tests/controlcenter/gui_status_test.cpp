// The board panel follows the board: sensor values written into a board root show
// after the next status refresh, and the front-panel button (gpio20, active low) of
// each processor turns its row green "Pressed" and back to red "Not Pressed".
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/mainframe.h"
#include "gui_support.h"
#include "kcap_sdk.h"

using namespace cctest;

namespace {

std::string Label(wxWindow* w) { return std::string(w->GetLabel().utf8_str()); }

class BoardStatus : public ::testing::Test {
 protected:
  bool Start(const SimOptions& o) {
    if (!env.start(o)) {
      ADD_FAILURE() << env.error;
      return false;
    }
    if (!app.startWithBoard()) {
      ADD_FAILURE() << app.error;
      return false;
    }
    return true;
  }
  // A file of processor p's board root of board 0.
  std::string BoardFile(int p, const std::string& path) const {
    return env.root() + "/boards/kcap0." + std::to_string(p) + path;
  }
  Environment env;
  InProcessApp app;
};

struct SensorCase {
  const char* name;
  const char* file;                   // in each processor's board root
  std::vector<std::string> written;   // per processor
  wxStaticText* Mainframe::*label;
  std::string shown;
  std::function<bool(const kCAPBoardStatus_t&)> reported;  // processor 1's status
};

}  // namespace

TEST_F(BoardStatus, SensorChangesShowAfterTheNextRefreshAndTheButtonsFollowGpio20) {
  SimOptions o;
  o.args = {"--board", "8032"};
  ASSERT_TRUE(Start(o));
  Mainframe* f = app.frame();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->SelectedBoard()->m_caps.processors, 2u);

  // (The 8032 has no voltage monitor: its voltage row stays at zero.)
  const std::vector<SensorCase> sensors = {
      {"temperature", "/sys/class/hwmon/hwmon1/device/temp1_input", {"57000", "61900"}, &Mainframe::m_temperatureValue,
       "57 \xC2\xB0" "C / 61 \xC2\xB0" "C ",
       [](const kCAPBoardStatus_t& s) { return s.tempC == 61; }},
      {"fan", "/sys/class/hwmon/hwmon0/device/rpm", {"4100", "4250"}, &Mainframe::m_fanSpeedValue, "4100 / 4250 RPM",
       [](const kCAPBoardStatus_t& s) { return s.fanRpm == 4250; }},
  };
  for (const SensorCase& c : sensors) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(Label(f->*c.label), c.shown);
    for (int p = 0; p < 2; ++p) WriteFile(BoardFile(p, c.file), c.written[p] + "\n");
  }
  // The board samples once a second and the window refreshes once a second.
  for (const SensorCase& c : sensors) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(app.pumpUntil([&] { return Label(f->*c.label) == c.shown; }, 15000)) << Label(f->*c.label);
    // What the library reports now.
    kCAPBoardStatus_t status{};
    ASSERT_EQ(kCAP_Board_GetStatus(f->SelectedBoard()->m_boardIndex, &status, 1), 0u);
    EXPECT_TRUE(c.reported(status));
  }

  // The button is active low: level 0 is pressed. Each processor drives its own row.
  struct ButtonCase {
    int processor;
    wxStaticText* Mainframe::*pressed;
    wxStaticText* Mainframe::*other;
  };
  for (const ButtonCase& b : {ButtonCase{1, &Mainframe::m_button1Value, &Mainframe::m_button0Value},
                              ButtonCase{0, &Mainframe::m_button0Value, &Mainframe::m_button1Value}}) {
    SCOPED_TRACE("processor " + std::to_string(b.processor));
    const std::string gpio = BoardFile(b.processor, "/sys/class/gpio/gpio20/value");
    wxStaticText* row = f->*b.pressed;
    wxStaticText* other = f->*b.other;
    ASSERT_EQ(Label(row), "Not Pressed");
    WriteFile(gpio, "0\n");
    EXPECT_TRUE(app.pumpUntil([&] { return Label(row) == "Pressed"; }, 15000)) << gpio;
    EXPECT_EQ(row->GetForegroundColour(), *wxGREEN);
    EXPECT_EQ(Label(other), "Not Pressed");
    WriteFile(gpio, "1\n");
    EXPECT_TRUE(app.pumpUntil([&] { return Label(row) == "Not Pressed"; }, 15000));
    EXPECT_EQ(row->GetForegroundColour(), *wxRED);
  }
}
