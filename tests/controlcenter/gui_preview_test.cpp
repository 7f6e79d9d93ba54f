// Live preview in the control centre against kcapsim with the real board programs and
// the emulated cores at the inputs' frame rate: every tile of a screenshot carries its
// own channel's capture stamp and the pictures move on; an input unplugged through the
// board root turns its tile black with "VIDEO LOSS" and its cell red "No", and back.
#include <gtest/gtest.h>
#include <wx/log.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/boardevents.h"
#include "app/mainframe.h"
#include "gui_support.h"
#include "screen_read.h"
#include "stamp/stamp.h"

using namespace cctest;

namespace {

std::string Label(wxWindow* w) { return std::string(w->GetLabel().utf8_str()); }

// Log records of the GUI thread, kept while it is the active target.
class Capture : public wxLog {
 public:
  std::vector<std::string> records;
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const std::string& r : records) n += r == text ? 1 : 0;
    return n;
  }

 protected:
  void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override {
    records.push_back(std::string(msg.utf8_str()));
  }
};

struct TileRead {
  bool found = false;
  stamp::Stamp stamp;
};

struct Pixels {
  size_t black = 0, red = 0, other = 0;
};

class Preview : public ::testing::Test {
 protected:
  void SetUp() override { CaptureScale("1"); }
  // Pictures a second of the emulated capture, as a share of the inputs' rate.
  void CaptureScale(const std::string& scale) {
    ::setenv("KCAP_CORES_SETTINGS", ("capture_time_scale=" + scale).c_str(), 1);
  }
  void TearDown() override {
    app.stop();
    ::unsetenv("KCAP_CORES_SETTINGS");
  }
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
  // The screen rectangle of the picture of the tile that shows channel ch.
  wxRect PictureRect(int ch) {
    Mainframe* f = app.frame();
    const int tile = f->TileIndexForChannel(ch);
    if (tile < 0) return wxRect();
    wxWindow* picture = f->m_videoTiles[tile].picture;
    return wxRect(picture->GetScreenPosition(), picture->GetClientSize());
  }
  // A screenshot of the screen once the GUI thread has flushed what it drew.
  kcap::xdriver::Image Shot() {
    app.pump(50);
    kcap::xdriver::Connection x(env.display());
    return x.grabScreen();
  }
  TileRead ReadTile(const kcap::xdriver::Image& shot, int ch) {
    TileRead out;
    const wxRect r = PictureRect(ch);
    if (r.width <= 0 || r.height <= 0) return out;
    const std::vector<uint8_t> y = Luma(shot, r.x, r.y, r.width, r.height);
    out.found = stamp::read(y.data(), r.width, r.width, r.height, &out.stamp);
    return out;
  }
  Pixels Count(const kcap::xdriver::Image& shot, int ch) {
    Pixels n;
    const wxRect r = PictureRect(ch);
    for (int y = r.y; y < r.y + r.height && y < shot.height; ++y)
      for (int x = r.x; x < r.x + r.width && x < shot.width; ++x) {
        const uint8_t* p = &shot.rgb[(size_t(y) * shot.width + x) * 3];
        if (p[0] == 0 && p[1] == 0 && p[2] == 0) ++n.black;
        else if (p[0] > 128 && p[1] < 96 && p[2] < 96) ++n.red;
        else ++n.other;
      }
    return n;
  }
  bool AllDetected(int channels) {
    Mainframe* f = app.frame();
    for (int ch = 0; ch < channels; ++ch)
      if (Label(f->m_detectCells[ch].stateLabel) != "Yes") return false;
    return true;
  }
  // The inputs without "Yes", and the preview frames dropped at the callback.
  std::string Undetected(int channels) {
    Mainframe* f = app.frame();
    std::string out = "no signal shown on:";
    for (int ch = 0; ch < channels; ++ch)
      if (Label(f->m_detectCells[ch].stateLabel) != "Yes") out += " " + std::to_string(ch);
    out += "; preview frames dropped at the callback: " + std::to_string(DroppedPreviewFrames());
    // A preview start that failed (for example a request timed out on a starved
    // machine) ends the starts of the later channels: the library's errors tell.
    std::istringstream log(env.sdkLog());
    std::vector<std::string> errors;
    for (std::string line; std::getline(log, line);)
      if (line.find("<ERROR>") != std::string::npos) errors.push_back(line);
    out += "; the library's errors: " + std::to_string(errors.size());
    for (size_t i = errors.size() > 5 ? errors.size() - 5 : 0; i < errors.size(); ++i) out += "\n  " + errors[i];
    return out;
  }
  // Pumps until every tile of the channels reads its own stamp in one screenshot.
  // With after given, every frame number must also be past the one read there.
  bool AwaitStamps(int channels, kcap::xdriver::Image* shot, std::vector<TileRead>* reads, int timeoutMs,
                   const std::vector<TileRead>* after = nullptr) {
    bool all = false;
    app.pumpUntil(
        [&] {
          *shot = Shot();
          reads->assign(channels, TileRead());
          all = !shot->empty();
          for (int ch = 0; ch < channels; ++ch) {
            (*reads)[ch] = ReadTile(*shot, ch);
            all = all && (*reads)[ch].found && (*reads)[ch].stamp.source == uint32_t(ch) &&
                  (after == nullptr || (*reads)[ch].stamp.frame > (*after)[ch].stamp.frame);
          }
          if (!all) app.pump(200);
          return all;
        },
        timeoutMs);
    return all;
  }
  void SaveShot(const kcap::xdriver::Image& shot, const std::string& name) {
    const char* dir = std::getenv("KCAP_GUI_SHOTS");
    shot.writePpm((dir != nullptr ? std::string(dir) : env.root()) + "/" + name + ".ppm");
  }
  std::string inputsFile(int processor) const {
    return env.root() + "/boards/kcap0." + std::to_string(processor) + "/etc/inputs.conf";
  }

  Environment env;
  InProcessApp app;
};

struct PreviewCase {
  const char* name;
  std::vector<std::string> args;
  std::string conf;
  int channels;
  std::string captureScale;  // of the inputs' rate
};

void PrintTo(const PreviewCase& c, std::ostream* os) { *os << c.name << " encoders"; }

class PreviewLayout : public Preview, public ::testing::WithParamInterface<PreviewCase> {};

}  // namespace

TEST_P(PreviewLayout, EveryTileShowsItsOwnChannelAndThePicturesMoveOn) {
  const PreviewCase& c = GetParam();
  CaptureScale(c.captureScale);
  SimOptions o;
  o.args = c.args;
  o.kcapConf = c.conf;
  ASSERT_TRUE(Start(o));
  Mainframe* f = app.frame();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(int(f->SelectedBoard()->m_caps.videoEncoders), c.channels);
  ASSERT_TRUE(app.pumpUntil([&] { return AllDetected(c.channels); }, 60000)) << Undetected(c.channels);

  kcap::xdriver::Image first, second;
  std::vector<TileRead> a, b;
  const bool stamped = AwaitStamps(c.channels, &first, &a, 30000);
  SaveShot(first, std::string("preview_") + c.name + "_1");
  for (int ch = 0; ch < c.channels; ++ch) {
    const wxRect r = PictureRect(ch);
    std::cout << "channel " << ch << " tile " << f->TileIndexForChannel(ch) << " " << r.width << "x" << r.height
              << " at " << r.x << "," << r.y << ": "
              << (a[ch].found ? "stamp source " + std::to_string(a[ch].stamp.source) + " frame " +
                                    std::to_string(a[ch].stamp.frame)
                              : std::string("no stamp"))
              << "\n";
  }
  ASSERT_TRUE(stamped) << "not every tile carries its own channel's stamp";
  for (int ch = 0; ch < c.channels; ++ch) {
    // The picture was scaled down to the tile.
    EXPECT_LT(PictureRect(ch).width, 352) << "channel " << ch;
  }

  // The frame numbers advance between two shots at least a second apart.
  app.pump(1000);
  const bool moved = AwaitStamps(c.channels, &second, &b, 30000, &a);
  SaveShot(second, std::string("preview_") + c.name + "_2");
  for (int ch = 0; ch < c.channels; ++ch) {
    std::cout << "channel " << ch << ": frame " << a[ch].stamp.frame << " -> " << b[ch].stamp.frame << "\n";
    EXPECT_TRUE(b[ch].found && b[ch].stamp.source == uint32_t(ch)) << "channel " << ch;
    EXPECT_GT(b[ch].stamp.frame, a[ch].stamp.frame) << "channel " << ch;
  }
  EXPECT_TRUE(moved);
}

INSTANTIATE_TEST_SUITE_P(Boards, PreviewLayout,
                         // 8 inputs at the inputs' rate; 16 and 32 at a fraction, so the
                         // emulated capture stays light on a small machine.
                         ::testing::Values(PreviewCase{"8", {"--board", "8008"}, "", 8, "1"},
                                           PreviewCase{"16",
                                                       {"--board", "8032"},
                                                       "<kcapsdk><boards><kcap0><videoEncoders>16</videoEncoders>"
                                                       "</kcap0></boards></kcapsdk>",
                                                       16, "0.4"},
                                           PreviewCase{"32", {"--board", "8032"}, "", 32, "0.2"}),
                         [](const ::testing::TestParamInfo<PreviewCase>& i) {
                           return std::string("Encoders") + i.param.name;
                         });

TEST_F(Preview, AnUnpluggedInputShowsVideoLossAndComesBack) {
  SimOptions o;
  o.args = {"--board", "8008"};
  ASSERT_TRUE(Start(o));
  Mainframe* f = app.frame();
  ASSERT_NE(f, nullptr);
  constexpr int kChannel = 3;
  ASSERT_TRUE(app.pumpUntil([&] { return AllDetected(8); }, 60000)) << Undetected(8);
  wxStaticText* cell = f->m_detectCells[kChannel].stateLabel;
  wxWindow* loss = f->m_videoTiles[f->TileIndexForChannel(kChannel)].lossLabel;
  EXPECT_EQ(cell->GetForegroundColour(), *wxGREEN);
  EXPECT_FALSE(loss->IsShown());

  Capture capture;
  wxLog* previous = wxLog::SetActiveTarget(&capture);
  wxLog::SetLogLevel(wxLOG_Debug);
  { std::ofstream(inputsFile(0)) << kChannel << " absent\n"; }
  const bool lost = app.pumpUntil([&] { return Label(cell) == "No"; }, 30000);
  app.pump(500);
  wxLog::SetLogLevel(wxLOG_Info);
  wxLog::SetActiveTarget(previous);
  ASSERT_TRUE(lost);
  EXPECT_EQ(cell->GetForegroundColour(), *wxRED);
  EXPECT_TRUE(loss->IsShown());
  EXPECT_EQ(Label(loss), "VIDEO LOSS");
  EXPECT_GE(capture.Count("Video Signal Loss Channel 3 State: 2"), 1u);
  // The tile is black with the red label (once the window has been repainted);
  // its neighbours still show their pictures.
  const wxRect r = PictureRect(kChannel);
  kcap::xdriver::Image shot;
  Pixels px;
  app.pumpUntil(
      [&] {
        shot = Shot();
        px = Count(shot, kChannel);
        const bool painted = px.red > 0 && px.black > size_t(r.width) * r.height * 8 / 10;
        if (!painted) app.pump(200);
        return painted;
      },
      30000);
  SaveShot(shot, "video_loss");
  std::cout << "lost: cell \"" << Label(cell) << "\", tile " << r.width << "x" << r.height << " black " << px.black
            << " red " << px.red << " other " << px.other << "\n";
  EXPECT_GT(px.red, 0u);
  EXPECT_GT(px.black, size_t(r.width) * r.height * 8 / 10);
  EXPECT_FALSE(ReadTile(shot, kChannel).found);
  const TileRead neighbour = ReadTile(shot, kChannel + 1);
  EXPECT_TRUE(neighbour.found && neighbour.stamp.source == kChannel + 1);

  // Plugged back: pictures again and a green "Yes".
  { std::ofstream(inputsFile(0)) << kChannel << " present\n"; }
  ASSERT_TRUE(app.pumpUntil([&] { return Label(cell) == "Yes"; }, 30000));
  EXPECT_EQ(cell->GetForegroundColour(), *wxGREEN);
  EXPECT_FALSE(loss->IsShown());
  TileRead back;
  app.pumpUntil(
      [&] {
        shot = Shot();
        back = ReadTile(shot, kChannel);
        if (!back.found) app.pump(200);
        return back.found;
      },
      30000);
  SaveShot(shot, "video_back");
  std::cout << "back: cell \"" << Label(cell) << "\", stamp "
            << (back.found ? std::to_string(back.stamp.source) + " frame " + std::to_string(back.stamp.frame)
                           : std::string("none"))
            << "\n";
  ASSERT_TRUE(back.found);
  EXPECT_EQ(back.stamp.source, uint32_t(kChannel));
}

// The program as a user starts it: its window's screenshot alone shows the eight
// pictures, each carrying its own channel's stamp, and they move on.
TEST_F(Preview, TheProgramShowsEveryChannelInItsOwnTile) {
  SimOptions o;
  o.args = {"--board", "8008"};
  ASSERT_TRUE(env.start(o)) << env.error;
  kcap::test::Child program;
  ASSERT_TRUE(program.start({KCAP_CONTROLCENTER}, env.root() + "/app.out", env.root() + "/app.err"));
  kcap::xdriver::Connection x(env.display());
  kcap::xdriver::WindowInfo w;
  ASSERT_TRUE(x.waitForTitle("kCAP Control Center", 90000, &w)) << program.err();
  // Each channel's stamp, read in the pictures of one screenshot in reading order.
  auto readAll = [&](kcap::xdriver::Image* shot, std::vector<TileRead>* reads) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      *shot = x.grabWindow(w);
      const std::vector<wxRect> pictures = shot->empty() ? std::vector<wxRect>() : FindPictures(*shot);
      bool all = pictures.size() == 8;
      reads->assign(8, TileRead());
      for (size_t ch = 0; all && ch < 8; ++ch) {
        const wxRect& r = pictures[ch];
        const std::vector<uint8_t> y = Luma(*shot, r.x, r.y, r.width, r.height);
        (*reads)[ch].found = stamp::read(y.data(), r.width, r.width, r.height, &(*reads)[ch].stamp);
        all = (*reads)[ch].found && (*reads)[ch].stamp.source == ch;
      }
      if (all || std::chrono::steady_clock::now() >= deadline) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  };
  kcap::xdriver::Image first, second;
  std::vector<TileRead> a, b;
  const bool stamped = readAll(&first, &a);
  SaveShot(first, "program_preview_1");
  ASSERT_TRUE(stamped) << "the window does not show the eight channels in their tiles";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(readAll(&second, &b));
  SaveShot(second, "program_preview_2");
  for (int ch = 0; ch < 8; ++ch) {
    std::cout << "program, channel " << ch << ": stamp " << b[ch].stamp.source << ", frame " << a[ch].stamp.frame
              << " -> " << b[ch].stamp.frame << "\n";
    EXPECT_GT(b[ch].stamp.frame, a[ch].stamp.frame) << "channel " << ch;
  }
  ASSERT_TRUE(x.sendDeleteWindow(w.id));
  const int status = program.wait(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << program.err();
}
