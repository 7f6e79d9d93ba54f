// Two boards, the first without its board program: the search waits for it the
// whole start-up wait while the progress box stays painted and current (covered
// and uncovered, it paints itself again), then leaves it out; the second board,
// choice item 0 but board index 1, gets its pictures, labels and button.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/mainframe.h"
#include "boardmodels/models.h"
#include "gui_support.h"
#include "kcap_sdk.h"
#include "screen_read.h"
#include "stamp/stamp.h"

using namespace cctest;

// Maps a window of one colour (0xRRGGBB) over a rectangle of the screen for a
// moment and takes it away again, as another program's window would (xcover.cpp).
// The cover's own connection to the display, opened before the application
// starts: opening one reads the environment, which the toolkit's start-up
// changes on the GUI thread. CoverAndUncover closes it.
void* OpenCoverDisplay(const std::string& display);
void CloseCoverDisplay(void* display);
bool CoverAndUncover(void* display, int x, int y, int w, int h, unsigned long rgb);

namespace {

std::string Label(wxWindow* w) { return std::string(w->GetLabel().utf8_str()); }

size_t PixelsOf(const kcap::xdriver::Image& shot, unsigned long rgb) {
  size_t n = 0;
  for (size_t i = 0; i + 2 < shot.rgb.size(); i += 3)
    n += (uint32_t(shot.rgb[i]) << 16 | uint32_t(shot.rgb[i + 1]) << 8 | shot.rgb[i + 2]) == rgb ? 1 : 0;
  return n;
}

// What the search box showed while the library held the search.
struct SearchSeen {
  bool found = false;
  std::chrono::steady_clock::time_point at;
  kcap::xdriver::Image before, after;
  size_t coverLeft = 0;
};

class BoardSearch : public ::testing::Test {
 protected:
  void TearDown() override {
    app.stop();
    if (program_ > 0) boardmodels::stopBoardProgram(program_, 5000);
  }
  // Starts the board program of kcapsim's function fn as kcapsim would.
  bool StartBoardProgram(unsigned fn) {
    std::string status;
    if (!env.sim()->control("status", &status)) return false;
    std::smatch m;
    const std::regex line("fn" + std::to_string(fn) +
                          " [^\\n]*board ([0-9]+)\\.([0-9]+) vendor 0x([0-9A-F]+) device 0x([0-9A-F]+) bus [0-9]+ "
                          "serial ([^:]+):");
    if (!std::regex_search(status, m, line)) {
      ADD_FAILURE() << status;
      return false;
    }
    const unsigned board = unsigned(std::stoul(m[1])), processor = unsigned(std::stoul(m[2]));
    boardmodels::BoardProgram p;
    p.simRoot = env.root();
    p.root = env.root() + "/boards/kcap" + std::to_string(board) + "." + std::to_string(processor);
    p.function = fn;
    p.files.vendorId = uint16_t(std::stoul(m[3], nullptr, 16));
    p.files.model = uint16_t(std::stoul(m[4], nullptr, 16));
    p.files.serial = m[5];
    char text[32];
    std::snprintf(text, sizeof text, "KCAP%04X", unsigned(p.files.model));
    p.files.name = text;
    p.files.revision = "A1";
    std::snprintf(text, sizeof text, "ASM-%04X-%u", unsigned(p.files.model), processor);
    p.files.assembly = text;
    p.files.cpu = processor;
    p.logFile = env.root() + "/kcapapp." + std::to_string(board) + "." + std::to_string(processor) + ".log";
    boardRoot_ = p.root;
    program_ = boardmodels::startBoardProgram(p);
    return program_ > 0;
  }
  Environment env;
  InProcessApp app;
  pid_t program_ = -1;
  std::string boardRoot_;
};

}  // namespace

TEST_F(BoardSearch, ABoardWithoutItsProgramHoldsTheSearchThenTheOtherIsShown) {
  SimOptions o;
  o.args = {"--board", "8008", "--board", "8008", "--no-board-programs"};
  ASSERT_TRUE(env.start(o)) << env.error;
  ASSERT_TRUE(StartBoardProgram(1));

  // A second connection watches the screen while the GUI thread starts up.
  SearchSeen seen;
  const unsigned long kCover = 0xFF00FF;
  kcap::xdriver::Connection x(env.display());
  void* cover = OpenCoverDisplay(env.display());
  ASSERT_TRUE(x.ok() && cover != nullptr);
  std::thread watcher([&] {
    kcap::xdriver::WindowInfo w;
    if (!x.waitForTitle("kCAP Board Search Progress", 30000, &w)) return;
    seen.found = true;
    seen.at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    seen.before = x.grabWindow(w);
    CoverAndUncover(cover, w.x, w.y, w.width, w.height, kCover);
    cover = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    seen.after = x.grabWindow(w);
  });
  const auto begin = std::chrono::steady_clock::now();
  const bool started = app.start();
  const auto end = std::chrono::steady_clock::now();
  watcher.join();
  CloseCoverDisplay(cover);
  ASSERT_TRUE(started);

  ASSERT_TRUE(seen.found) << "no window titled \"kCAP Board Search Progress\" during the search";
  const double held = std::chrono::duration<double>(end - seen.at).count();
  std::cout << "start-up " << std::chrono::duration<double>(end - begin).count() << " s, search box shown for "
            << held << " s\n";
  EXPECT_GE(std::chrono::duration<double>(end - begin).count(), 19.0) << "the search did not wait for board 0";
  // Still the search when both shots were taken (4.3 s after the box appeared).
  EXPECT_GT(held, 6.0);
  seen.before.writePpm(env.root() + "/search_before.ppm");
  seen.after.writePpm(env.root() + "/search_after.ppm");
  const char* dir = std::getenv("KCAP_GUI_SHOTS");
  if (dir != nullptr) {
    seen.before.writePpm(std::string(dir) + "/search_before.ppm");
    seen.after.writePpm(std::string(dir) + "/search_after.ppm");
  }
  ASSERT_FALSE(seen.after.empty());
  // Painted: the task list and its text, not one colour; current: uncovered, the box
  // painted itself again, so nothing of the cover is left and it looks as before.
  EXPECT_GE(seen.after.colours(0, 0, seen.after.width, seen.after.height), 3u);
  EXPECT_EQ(PixelsOf(seen.after, kCover), 0u);
  // The text's caret may blink between the shots; everything else is as it was.
  ASSERT_EQ(seen.after.rgb.size(), seen.before.rgb.size());
  size_t differ = 0;
  for (size_t i = 0; i < seen.after.rgb.size(); i += 3)
    differ += std::memcmp(&seen.after.rgb[i], &seen.before.rgb[i], 3) != 0 ? 1 : 0;
  EXPECT_LT(differ, 64u);

  EXPECT_EQ(app.progressText,
            "Searching for kCAP boards... 2 board(s)\nBoard 0: Querying board info...\nBoard 1: Querying board info...");
  Mainframe* f = app.frame();
  ASSERT_NE(f, nullptr);
  // Board 0 is left out: choice item 0 is board index 1, and the choice stays disabled.
  ASSERT_EQ(f->m_boardChoice->GetCount(), 1u);
  EXPECT_FALSE(f->m_boardChoice->IsEnabled());
  ASSERT_NE(f->SelectedBoard(), nullptr);
  ASSERT_EQ(f->SelectedBoard()->m_boardIndex, 1u);
  kCAPBoardCaps_t caps{};
  caps.size = sizeof caps;
  ASSERT_EQ(kCAP_Board_GetCapabilities(1, &caps), 0u);
  EXPECT_EQ(Label(f->m_serialNumberValue), caps.serial);
  EXPECT_EQ(Label(f->m_encodersValue), std::to_string(caps.videoEncoders));
  EXPECT_FALSE(Label(f->m_temperatureValue).empty());

  // Pictures: every tile reads its own channel's stamp.
  auto detected = [&] {
    for (int ch = 0; ch < 8; ++ch)
      if (Label(f->m_detectCells[ch].stateLabel) != "Yes") return false;
    return true;
  };
  ASSERT_TRUE(app.pumpUntil(detected, 60000));
  int stamped = 0;
  app.pumpUntil(
      [&] {
        app.pump(50);
        kcap::xdriver::Connection x(env.display());
        const kcap::xdriver::Image shot = x.grabScreen();
        stamped = 0;
        for (int ch = 0; ch < 8 && !shot.empty(); ++ch) {
          wxWindow* picture = f->m_videoTiles[f->TileIndexForChannel(ch)].picture;
          const wxPoint at = picture->GetScreenPosition();
          const wxSize size = picture->GetClientSize();
          const std::vector<uint8_t> y = Luma(shot, at.x, at.y, size.x, size.y);
          stamp::Stamp s;
          if (stamp::read(y.data(), size.x, size.x, size.y, &s) && s.source == uint32_t(ch)) ++stamped;
        }
        if (stamped < 8) app.pump(300);
        return stamped == 8;
      },
      30000);
  EXPECT_EQ(stamped, 8);

  // The button of board index 1 reaches "Button 0:" (gpio20 is active low).
  const std::string gpio = boardRoot_ + "/sys/class/gpio/gpio20/value";
  WriteFile(gpio, "0\n");
  EXPECT_TRUE(app.pumpUntil([&] { return Label(f->m_button0Value) == "Pressed"; }, 15000));
  WriteFile(gpio, "1\n");
  EXPECT_TRUE(app.pumpUntil([&] { return Label(f->m_button0Value) == "Not Pressed"; }, 15000));
}
