// Live preview in the control centre against kcapsim with the real board programs and
// the emulated cores at the inputs' frame rate: every tile of a screenshot carries its
// own channel's capture stamp and the pictures move on; an input unplugged through the
// board root turns its tile black with "VIDEO LOSS" and its cell red "No", and back.
#include <gtest/gtest.h>
#include <wx/log.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/mainframe.h"
#include "gui_support.h"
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

// The luma of a rectangle of a screenshot (BT.601, limited range).
std::vector<uint8_t> Luma(const kcap::xdriver::Image& shot, int x0, int y0, int w, int h) {
  std::vector<uint8_t> y(size_t(w) * h, 16);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const int sx = x0 + c, sy = y0 + r;
      if (sx < 0 || sy < 0 || sx >= shot.width || sy >= shot.height) continue;
      const uint8_t* p = &shot.rgb[(size_t(sy) * shot.width + sx) * 3];
      y[size_t(r) * w + c] = uint8_t(16 + (65.738 * p[0] + 129.057 * p[1] + 25.064 * p[2]) / 256.0 + 0.5);
    }
  return y;
}

struct TileRead {
  bool found = false;
  stamp::Stamp stamp;
};

struct Pixels {
  size_t black = 0, red = 0, other = 0;
};

class Preview : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=1", 1); }
  void TearDown() override {
    app.stop();
    ::unsetenv("KCAP_CORES_SETTINGS");
  }
  bool Start(const SimOptions& o) {
    if (!env.start(o)) {
      ADD_FAILURE() << env.error;
      return false;
    }
    return app.start();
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
  // Pumps until every tile of the channels reads its own stamp in one screenshot.
  bool AwaitStamps(int channels, kcap::xdriver::Image* shot, std::vector<TileRead>* reads, int timeoutMs) {
    bool all = false;
    app.pumpUntil(
        [&] {
          *shot = Shot();
          reads->assign(channels, TileRead());
          all = !shot->empty();
          for (int ch = 0; ch < channels; ++ch) {
            (*reads)[ch] = ReadTile(*shot, ch);
            all = all && (*reads)[ch].found && (*reads)[ch].stamp.source == uint32_t(ch);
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
};

class PreviewLayout : public Preview, public ::testing::WithParamInterface<PreviewCase> {};

}  // namespace

TEST_P(PreviewLayout, EveryTileShowsItsOwnChannelAndThePicturesMoveOn) {
  const PreviewCase& c = GetParam();
  SimOptions o;
  o.args = c.args;
  o.kcapConf = c.conf;
  ASSERT_TRUE(Start(o));
  Mainframe* f = app.frame();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(int(f->SelectedBoard()->m_caps.videoEncoders), c.channels);
  ASSERT_TRUE(app.pumpUntil([&] { return AllDetected(c.channels); }, 60000)) << "no signal on every input";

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

  // The frame numbers advance between two shots a second apart.
  app.pump(1000);
  ASSERT_TRUE(AwaitStamps(c.channels, &second, &b, 30000));
  SaveShot(second, std::string("preview_") + c.name + "_2");
  for (int ch = 0; ch < c.channels; ++ch) {
    std::cout << "channel " << ch << ": frame " << a[ch].stamp.frame << " -> " << b[ch].stamp.frame << "\n";
    EXPECT_GT(b[ch].stamp.frame, a[ch].stamp.frame) << "channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, PreviewLayout,
                         ::testing::Values(PreviewCase{"8", {"--board", "8008"}, "", 8}),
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
  ASSERT_TRUE(app.pumpUntil([&] { return AllDetected(8); }, 60000)) << "no signal on every input";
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
  // The tile is black with the red label; its neighbours still show their pictures.
  kcap::xdriver::Image shot = Shot();
  SaveShot(shot, "video_loss");
  const Pixels px = Count(shot, kChannel);
  const wxRect r = PictureRect(kChannel);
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
