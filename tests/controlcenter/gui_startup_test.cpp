// The control centre in process against kcapsim: start-up, the board panel, the
// tile layout, start-up failures and malformed notifications.
#include <gtest/gtest.h>
#include <wx/menu.h>

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "app/boardevents.h"
#include "app/dialogs.h"
#include "app/mainframe.h"
#include "gui_support.h"
#include "kcap_sdk.h"

using namespace cctest;

namespace {

// Runs the real application inside the test process and compares its widgets with what the SDK
// reports for the same simulated boards. The fixture brings up the simulator environment first and
// the application second, and the tests then act through hand-made wx events and read the labels
// back as UTF-8 text. Posted events and idle work need the GUI loop, so tests pump between an
// action and its check. The notification tests bypass the library, calling BoardEventCallback with
// records of their own and counting the queued picture copies. A window that closes itself goes
// away only at idle time, so its end is polled through frame().
std::string Label(wxWindow* w) { return std::string(w->GetLabel().utf8_str()); }

// SetSelection changes the control without sending an event, so the matching wxEVT_CHOICE is built
// and processed by hand. It enters at the choice's own handler and, being a command event, can
// travel up to the parent windows. ProcessEvent is synchronous: the handlers have run on return.
void Choose(Mainframe* f, wxChoice* choice, int item) {
  choice->SetSelection(item);
  wxCommandEvent e(wxEVT_CHOICE, choice->GetId());
  e.SetInt(item);
  e.SetEventObject(choice);
  choice->GetEventHandler()->ProcessEvent(e);
  (void)f;
}

// Sends the command straight to the frame without opening a menu. The handler runs inside the
// call, so a modal dialog it shows has been answered by the time this returns.
void Menu(Mainframe* f, int id) {
  wxCommandEvent e(wxEVT_MENU, id);
  f->GetEventHandler()->ProcessEvent(e);
}

// The member order matters: members are destroyed in reverse, so the application goes before the
// environment it runs against. Each test gets a fresh fixture and therefore both anew.
class GuiTest : public ::testing::Test {
 protected:
  // True means only that the application came up, not that a board was found: the failure tests
  // also get true and then look at the recorded message boxes. An environment failure is reported
  // here with its text, and the false result lets the caller's ASSERT end the test.
  bool Start(const SimOptions& o = SimOptions()) {
    if (!env.start(o)) {
      ADD_FAILURE() << env.error;
      return false;
    }
    return app.start();
  }
  Environment env;
  InProcessApp app;
};

}  // namespace

TEST_F(GuiTest, StartsAsAUserSeesItAndShowsWhatTheLibraryReports) {
  ASSERT_TRUE(Start());
  Mainframe* f = app.frame();
  // Needed even after a successful Start, since frame() becomes null once a window that closed
  // itself is destroyed.
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(app.answers.boxes.empty());
  EXPECT_EQ(std::string(f->GetTitle().utf8_str()), "kCAP Control Center");
  EXPECT_EQ(f->GetSize(), wxSize(1000, 850));
  wxMenuBar* bar = f->GetMenuBar();
  ASSERT_EQ(bar->GetMenuCount(), 3u);
  const char* titles[] = {"File", "Record", "Help"};
  const int items[] = {10002, 10094, 10001};
  for (size_t m = 0; m < 3; ++m) {
    EXPECT_EQ(std::string(bar->GetMenuLabelText(m).utf8_str()), titles[m]);
    // Exactly one item per menu, so position 0 below covers the whole menu.
    ASSERT_EQ(bar->GetMenu(m)->GetMenuItemCount(), 1u);
    EXPECT_EQ(bar->GetMenu(m)->FindItemByPosition(0)->GetId(), items[m]);
  }
  EXPECT_EQ(app.progressText,
            "Searching for kCAP boards... 2 board(s)\nBoard 0: Querying board info...\nBoard 1: Querying board info...");

  // The choice lists both boards in index order and is enabled.
  ASSERT_EQ(f->m_boardChoice->GetCount(), 2u);
  EXPECT_TRUE(f->m_boardChoice->IsEnabled());
  EXPECT_EQ(f->m_boardChoice->GetSelection(), 0);
  for (uint32_t b = 0; b < 2; ++b) {
    kCAPBoardCaps_t caps{};
    caps.size = sizeof caps;
    ASSERT_EQ(kCAP_Board_GetCapabilities(b, &caps), 0u);
    EXPECT_EQ(std::string(f->m_boardChoice->GetString(b).utf8_str()), caps.boardName);

    // Item 0 is already selected, yet it is chosen again so that both boards go through the same
    // selection handler before their labels are read.
    Choose(f, f->m_boardChoice, int(b));
    app.pump(100);
    kCAPBoardInfo_t params{};
    ASSERT_EQ(kCAP_Board_GetParams(b, &params), 0u);
    EXPECT_EQ(Label(f->m_serialNumberValue), caps.serial);
    EXPECT_EQ(Label(f->m_revAssemblyValue), std::string(caps.revision) + "/" + caps.assembly);
    EXPECT_EQ(Label(f->m_audioInputsValue), std::to_string(caps.audioInputs));
    EXPECT_EQ(Label(f->m_audioOutputsValue), std::to_string(caps.audioOutputs));
    EXPECT_EQ(Label(f->m_videoInputsValue), std::to_string(caps.videoInputs));
    EXPECT_EQ(Label(f->m_videoOutputsValue), std::to_string(caps.videoOutputs));
    EXPECT_EQ(Label(f->m_encodersValue), std::to_string(caps.videoEncoders));
    EXPECT_EQ(Label(f->m_decodersValue), std::to_string(caps.videoDecoders));
    // Joins four numbers with dots: 1, 3, 5 and 129409 give "1.3.5.129409".
    auto version = [](const uint32_t* v) {
      return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
             std::to_string(v[3]);
    };
    // The driver version comes as named fields while the other two are arrays; copying it into an
    // array lets one formatter serve all three.
    const uint32_t driver[4] = {caps.driver.major, caps.driver.minor, caps.driver.build, caps.driver.revision};
    EXPECT_EQ(Label(f->m_driverValue), version(driver));
    EXPECT_EQ(Label(f->m_firmwareValue), version(caps.firmwareVersion));
    EXPECT_EQ(Label(f->m_bootloaderValue), version(caps.bootloaderVersion));
    std::ostringstream standard;
    // The expected text is whatever streaming the value as this enum type yields, so the cast
    // decides which output operator is used.
    standard << static_cast<kCAPVideoInStandard_t>(params.videoStdInUse);
    EXPECT_EQ(Label(f->m_standardValue), standard.str());
    // C2 B0 is the degree sign in UTF-8. The literal is split before the C because a hex escape
    // takes every hex digit that follows, and "\xB0C" would be read as one number. The trailing
    // blank belongs to the expected label.
    const std::string one = "[0-9]+ \xC2\xB0" "C ";
    const std::string temperature = caps.processors == 2 ? one + "/ " + one : one;
    // regex_match must cover the whole label, so a two-processor board needs both readings, as in
    // "45 °C / 47 °C " with its final blank.
    EXPECT_TRUE(std::regex_match(Label(f->m_temperatureValue), std::regex(temperature)))
        << Label(f->m_temperatureValue);
    if (caps.processors == 2) {
      EXPECT_TRUE(std::regex_match(Label(f->m_fanSpeedValue), std::regex("[0-9]+ / [0-9]+ RPM")));
      EXPECT_TRUE(std::regex_match(Label(f->m_cpuLoadValue), std::regex("[0-9]+ / [0-9]+ %")));
      EXPECT_TRUE(std::regex_match(Label(f->m_voltageValue), std::regex("[0-9.]+ / [0-9.]+ V")));
    } else {
      EXPECT_TRUE(std::regex_match(Label(f->m_fanSpeedValue), std::regex("[0-9]+ RPM")));
      // Exactly six decimals, as std::to_string prints a floating-point value, for example
      // "12.000000 V". The two-processor pattern above leaves the number of decimals open.
      EXPECT_TRUE(std::regex_match(Label(f->m_voltageValue), std::regex("[0-9]+\\.[0-9]{6} V")));
    }
  }

  // Two buttons on the 8032: both rows shown.
  EXPECT_TRUE(f->m_button0Value->IsShown());
  EXPECT_TRUE(f->m_button1Value->IsShown());
  EXPECT_EQ(Label(f->m_button1Value), "Not Pressed");

  // About.
  std::vector<std::string> about;
  // The texts are copied while the dialog exists, because nothing can be read from it after Menu
  // returns. A dialog of another type leaves the vector empty, which the size check after the call
  // reports.
  app.answers.other = [&](wxDialog* d) {
    if (About* a = dynamic_cast<About*>(d)) {
      about = {Label(a->m_programVersionText), Label(a->m_sdkVersionText), std::string(a->GetTitle().utf8_str())};
    }
    return wxID_OK;
  };
  Menu(f, 10001);
  ASSERT_EQ(about.size(), 3u);
  EXPECT_EQ(about[0], "kCAP Control Center v1.3.5.129409");
  EXPECT_EQ(about[1], "kCAP SDK v1.3.5.129409");
  EXPECT_EQ(about[2], "About kCAP Control Center");

  // Stop comes before the log is read, since the two close messages are written only when the
  // application shuts the SDK down.
  app.stop();
  const std::string log = env.sdkLog();
  EXPECT_NE(log.find("Requesting SDK CLOSE ..."), std::string::npos);
  EXPECT_NE(log.find("SDK CLOSE completed."), std::string::npos);
}

// ---- Tile layout --------------------------------------------------------------------------------

struct LayoutCase {
  // Becomes part of the test name and of the picture's file name, so it may hold only characters
  // that googletest accepts in names.
  const char* name;
  std::vector<std::string> args;
  // Configuration text handed to the environment; empty where the case needs no override.
  std::string conf;
  // Checked before the layout itself, so an override that did not take effect fails there and not
  // as a confusing list of wrong tiles.
  uint32_t encoders;
  // Shown tiles must be in ascending order, because channel n is compared with the n-th entry.
  std::vector<int> shown, placeholders;  // the rest hidden (all shown for a kept layout)
  bool group9to16, row2;
  bool button1;
};

class TileLayout : public GuiTest, public ::testing::WithParamInterface<LayoutCase> {};

// Both ends are included: {0, 2}, {6, 8}, {12, 13} gives 0, 1, 2, 6, 7, 8, 12, 13, which is eight
// tiles.
std::vector<int> Range(std::initializer_list<std::pair<int, int>> ranges) {
  std::vector<int> v;
  for (auto r : ranges)
    for (int i = r.first; i <= r.second; ++i) v.push_back(i);
  return v;
}

TEST_P(TileLayout, ShowsPlacesAndNumbersTheTilesOfTheBoard) {
  const LayoutCase& c = GetParam();
  SimOptions o;
  o.args = c.args;
  o.kcapConf = c.conf;
  ASSERT_TRUE(Start(o));
  Mainframe* f = app.frame();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->SelectedBoard()->m_caps.videoEncoders, c.encoders);
  app.pump(300);
  // Counts visible tiles, placeholders included, so hidden tiles leave no gap in the numbers. With
  // 8 encoders, tiles 12 and 13 carry 7 and 8, and placeholder 14 carries 9.
  int number = 1;
  for (int t = 0; t < 36; ++t) {
    SCOPED_TRACE("tile " + std::to_string(t));
    const VideoTile& tile = f->m_videoTiles[t];
    const bool shown = std::count(c.shown.begin(), c.shown.end(), t) > 0;
    const bool placeholder = std::count(c.placeholders.begin(), c.placeholders.end(), t) > 0;
    // A placeholder keeps its panel but not its picture, which is how the two checks tell it from
    // a shown tile.
    EXPECT_EQ(tile.panel->IsShown(), shown || placeholder);
    EXPECT_EQ(tile.picture->IsShown(), shown);
    // The red loss label stands on a shown tile whose channel reports no signal.
    bool noSignal = shown;
    // A shown tile that no channel maps to keeps noSignal true, so its loss label is expected. For
    // hidden tiles and placeholders the loop does not run and the label must be hidden. The first
    // channel mapping to the tile decides, as several channels can share tile 31.
    for (int ch = 0; shown && ch < int(f->m_detectCells.size()); ++ch) {
      if (f->TileIndexForChannel(ch) == t) {
        noSignal = Label(f->m_detectCells[ch].stateLabel) != "Yes";
        break;
      }
    }
    EXPECT_EQ(tile.lossLabel->IsShown(), noSignal);
    if (t < 32 && (shown || placeholder)) {
      EXPECT_EQ(Label(tile.channelLabel), std::to_string(number++));
    }
    if (shown || placeholder) {
      // Being shown is not enough: a tile the sizer squeezed to almost nothing would still report
      // IsShown.
      EXPECT_GT(tile.panel->GetSize().GetWidth(), 20);
      EXPECT_GT(tile.panel->GetSize().GetHeight(), 20);
    }
  }
  // Channels map to the shown tiles in order.
  for (size_t ch = 0; ch < c.shown.size() && ch < 31; ++ch) {
    // Covers channels 0 to 30 at most; the case with all 36 tiles shown has more entries than
    // that.
    EXPECT_EQ(f->TileIndexForChannel(int(ch)), c.shown[ch]);
  }
  // A channel number beyond the grid falls back to tile 31, even in the layouts where that tile is
  // hidden.
  EXPECT_EQ(f->TileIndexForChannel(40), 31);
  EXPECT_TRUE(f->m_detect1to8Panel->IsShown());
  EXPECT_EQ(f->m_detect9to16Panel->IsShown(), c.group9to16);
  EXPECT_EQ(f->m_detectRow2Panel->IsShown(), c.row2);
  EXPECT_TRUE(f->m_button0Caption->IsShown());
  EXPECT_EQ(f->m_button1Caption->IsShown(), c.button1);
  // Hidden rows take no space: the shown rows share the video panel's height.
  int rows = 0;
  // The grid is six tiles wide, so tile r * 6 opens row r. Every layout here fills its rows from
  // the left, which makes that first tile enough to tell whether the row is visible.
  for (int r = 0; r < 6; ++r) rows += f->m_videoTiles[r * 6].panel->IsShown() ? 1 : 0;
  const int rowHeight = f->m_videoTiles[0].panel->GetSize().GetHeight();
  // With 8 encoders three of six rows are visible. Had the hidden rows kept their space, the three
  // would fill about half the panel and miss the 60 percent bound.
  EXPECT_GT(rowHeight * rows, f->m_videoPanel->GetSize().GetHeight() * 6 / 10);
  kcap::xdriver::Connection x(env.display());
  const wxPoint at = f->GetScreenPosition();
  kcap::xdriver::Image shot = x.grab(at.x, at.y, f->GetSize().GetWidth(), f->GetSize().GetHeight());
  ASSERT_FALSE(shot.empty());
  // Written before the colour check, so the picture is there to look at when that check fails.
  shot.writePpm(env.root() + std::string("/layout_") + c.name + ".ppm");
  // A shown tile's picture is black, with the red loss label when its channel has no signal.
  const VideoTile& first = f->m_videoTiles[c.shown[0]];
  const wxRect pic = first.picture->GetScreenRect();
  // The shot starts at the frame's corner, so the screen position of the picture is made relative
  // to it. Black alone is one colour; the loss label brings at least a second.
  EXPECT_GE(shot.colours(pic.x - at.x, pic.y - at.y, pic.width, pic.height), first.lossLabel->IsShown() ? 2u : 1u);
}

// The encoder overrides name both kcap0 and kcap1. The case with 4 encoders expects the complete
// grid and all detection groups, not a reduced layout. The name function yields test names such as
// Encoders16.
INSTANTIATE_TEST_SUITE_P(
    Boards, TileLayout,
    ::testing::Values(
        LayoutCase{"8", {"--board", "8008"}, "", 8, Range({{0, 2}, {6, 8}, {12, 13}}), {14}, false, false, false},
        LayoutCase{"16",
                   {"--board", "8032"},
                   "<kcapsdk><boards><kcap0><videoEncoders>16</videoEncoders></kcap0>"
                   "<kcap1><videoEncoders>16</videoEncoders></kcap1></boards></kcapsdk>",
                   16, Range({{0, 3}, {6, 9}, {12, 15}, {18, 21}}), {}, true, false, true},
        LayoutCase{"32", {"--board", "8032"}, "", 32, Range({{0, 31}}), {32, 33, 34, 35}, true, true, true},
        LayoutCase{"4",
                   {"--board", "8032"},
                   "<kcapsdk><boards><kcap0><videoEncoders>4</videoEncoders></kcap0>"
                   "<kcap1><videoEncoders>4</videoEncoders></kcap1></boards></kcapsdk>",
                   4, Range({{0, 35}}), {}, true, true, true}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string("Encoders") + i.param.name; });

// ---- Start-up failures --------------------------------------------------------------------------

TEST_F(GuiTest, NoKcapFunctionIsTheLibrarysNoBoards) {
  SimOptions o;
  o.startSim = false;
  // Start succeeds here: the failed initialization shows up as a recorded message box, not as a
  // failed start.
  ASSERT_TRUE(Start(o));
  ASSERT_EQ(app.answers.boxes.size(), 1u);
  EXPECT_EQ(app.answers.boxes[0].title, "kCAP System Init");
  EXPECT_EQ(app.answers.boxes[0].message, "kCAP Initialization failed:\nNo KCAP boards were detected");
  EXPECT_TRUE(app.answers.boxes[0].style & wxICON_ERROR);
  // The window has been closed but is destroyed only when the loop goes idle, so the test pumps
  // until it is gone.
  EXPECT_TRUE(app.pumpUntil([&] { return app.frame() == nullptr; }, 10000));
}

TEST_F(GuiTest, FunctionsThatFormNoBoardGiveTheNoBoardBoxWithoutIcon) {
  SimOptions o;
  o.args = {"--board", "8032"};
  ASSERT_TRUE(env.start(o));
  // The function has to stop after the simulator is up and before the application searches, which
  // is why this test makes the two start calls itself and does not use Start.
  ASSERT_TRUE(env.sim()->control("stop 1"));
  ASSERT_TRUE(app.start());
  ASSERT_EQ(app.answers.boxes.size(), 1u);
  // Which box appears depends on how the library answers a lone function. When it already refuses
  // to initialize, the test is skipped, so that the unreached box does not count as checked.
  if (app.answers.boxes[0].message == "kCAP Initialization failed:\nNo KCAP boards were detected") {
    EXPECT_TRUE(app.pumpUntil([&] { return app.frame() == nullptr; }, 10000));
    GTEST_SKIP() << "the library answers kCAP_System_Init with 3 for a lone function of an 8032, so the "
                    "start-up never reaches the no-board box";
  }
  EXPECT_EQ(app.answers.boxes[0].message,
            "No kCAP board(s) detected.\nEnsure that Pelmora service is not running.\nPlease check connections and "
            "drivers before attempting to run again.");
  // None of the icon bits may be set, in contrast to the initialization error, which carries
  // wxICON_ERROR.
  EXPECT_FALSE(app.answers.boxes[0].style & (wxICON_ERROR | wxICON_WARNING | wxICON_INFORMATION));
  EXPECT_TRUE(app.pumpUntil([&] { return app.frame() == nullptr; }, 10000));
}

TEST_F(GuiTest, EveryBoardFailingEndsSilently) {
  SimOptions o;
  o.args = {"--board", "8008", "--no-board-programs"};
  ASSERT_TRUE(Start(o));
  // No box and a vanishing window together make up the silent end; either check alone would also
  // fit another outcome.
  EXPECT_TRUE(app.answers.boxes.empty());
  EXPECT_TRUE(app.pumpUntil([&] { return app.frame() == nullptr; }, 10000));
}

TEST_F(GuiTest, ABoardProgramStoppedWhileShownKeepsTheLabelsAndClosingWorks) {
  SimOptions o;
  o.args = {"--board", "8008"};
  ASSERT_TRUE(Start(o));
  Mainframe* f = app.frame();
  ASSERT_NE(f, nullptr);
  // Every value of the board panel, as shown before the board program goes.
  wxStaticText* const values[] = {f->m_serialNumberValue, f->m_revAssemblyValue, f->m_temperatureValue,
                                  f->m_fanSpeedValue,     f->m_cpuLoadValue,     f->m_voltageValue,
                                  f->m_audioInputsValue,  f->m_audioOutputsValue, f->m_videoInputsValue,
                                  f->m_videoOutputsValue, f->m_encodersValue,    f->m_decodersValue,
                                  f->m_standardValue,     f->m_driverValue,      f->m_firmwareValue,
                                  f->m_bootloaderValue,   f->m_button0Value};
  std::vector<std::string> before;
  for (wxStaticText* v : values) before.push_back(Label(v));
  // Guards the comparison further down: labels that were empty from the start would stay equal and
  // prove nothing.
  ASSERT_FALSE(before[0].empty());
  // Only the board programs of this test's own sim root.
  int killed = 0;
  for (const auto& p : kcap::test::processesBelow(env.root()))
    if (p.second.find("kcapapp") != std::string::npos && ::kill(p.first, SIGKILL) == 0) ++killed;
  // Without at least one killed process the labels would trivially stay and the test would pass
  // for the wrong reason.
  ASSERT_GT(killed, 0);
  // Status refreshes now fail (each after the library's time-out): the labels stay.
  app.pump(5000);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(Label(values[i]), before[i]) << "value " << i;
  // Shutting down must also finish while the board program is dead, leaving no frame behind.
  app.stop();
  EXPECT_EQ(app.frame(), nullptr);
}

// ---- Malformed notifications ----------------------------------------------------------------------

namespace {

// A case fills in records owned by the sender. info.payload points at the video or event record
// and the video record points into the byte vector, so all four must live until the callback
// returns.
struct BadCase {
  const char* name;
  std::function<void(kCAPCallbackInfo_t&, kCAPVideoFrameInfo_t&, kCAPEventInfo_t&, std::vector<uint8_t>&)> make;
};

}  // namespace

TEST_F(GuiTest, MalformedNotificationsAreDroppedOrIgnored) {
  SimOptions o;
  o.args = {"--board", "8008"};
  ASSERT_TRUE(Start(o));
  ASSERT_NE(app.frame(), nullptr);
  app.pump(200);
  // A start-up that found no board has closed the window by now.
  Mainframe* f = app.frame();
  ASSERT_NE(f, nullptr);
  const std::string before0 = Label(f->m_button0Value);
  const uint32_t board = f->SelectedBoard()->m_boardIndex;

  // A well-formed preview picture of channel 0 is the base every case breaks.
  const uint32_t w = 64, h = 48;
  auto preview = [&](kCAPCallbackInfo_t& info, kCAPVideoFrameInfo_t& v, kCAPEventInfo_t&, std::vector<uint8_t>& data) {
    // One full-size plane plus half as much again for colour: 64 x (48 + 24) = 4608 bytes, exactly
    // what the stride and height require. One byte less is already a broken case.
    data.assign(size_t(w) * (h + h / 2), 0x80);
    v.channel = 0;
    v.stream = 1;
    v.codec = kCAPVideoCodec_RAW;
    v.width = w;
    v.height = h;
    v.stride = w;
    v.dataSize = uint32_t(data.size());
    v.data = data.data();
    info.type = kCAPCallback_ENC_STREAM;
    info.boardIndex = board;
    info.payloadSize = sizeof v;
    info.payload = &v;
  };
  // Unbroken, this record turns the Button 0 label to "Pressed", so a broken variant that slips
  // through shows up in the label check.
  auto button = [&](kCAPCallbackInfo_t& info, kCAPVideoFrameInfo_t&, kCAPEventInfo_t& e, std::vector<uint8_t>&) {
    e.state = kCAPEventState_ASSERTED;
    e.cpu = 0;
    info.type = kCAPCallback_BUTTON;
    info.boardIndex = board;
    info.payloadSize = sizeof e;
    info.payload = &e;
  };
  // Each case builds a valid record first and changes it afterwards; the other way round, the
  // builder would overwrite the damage.
  const std::vector<BadCase> cases = {
      {"payload smaller than the video record",
       [&](auto& i, auto& v, auto& e, auto& d) { preview(i, v, e, d); i.payloadSize = sizeof v - 1; }},
      {"payload smaller than the event record",
       [&](auto& i, auto& v, auto& e, auto& d) { button(i, v, e, d); i.payloadSize = 8; }},
      {"no payload", [&](auto& i, auto& v, auto& e, auto& d) { preview(i, v, e, d); i.payload = nullptr; }},
      {"data shorter than stride x height x 3/2",
       [&](auto& i, auto& v, auto& e, auto& d) { preview(i, v, e, d); v.dataSize -= 1; }},
      {"stride below width", [&](auto& i, auto& v, auto& e, auto& d) { preview(i, v, e, d); v.stride = w - 2; }},
      {"zero width", [&](auto& i, auto& v, auto& e, auto& d) { preview(i, v, e, d); v.width = 0; }},
      {"zero height", [&](auto& i, auto& v, auto& e, auto& d) { preview(i, v, e, d); v.height = 0; }},
      {"zero data", [&](auto& i, auto& v, auto& e, auto& d) { preview(i, v, e, d); v.dataSize = 0; }},
      {"huge data length", [&](auto& i, auto& v, auto& e, auto& d) { preview(i, v, e, d); v.dataSize = 0xFFFFFFF0u; }},
      {"huge picture", [&](auto& i, auto& v, auto& e, auto& d) {
         preview(i, v, e, d);
         // The size product is a multiple of 2^32, so in 32-bit arithmetic it wraps to 0 and the
         // 4608 bytes supplied would seem enough. Only a wider calculation or a limit on the
         // dimensions rejects it.
         v.width = v.stride = 0x40000000u;
         v.height = 0x40000000u;
       }},
      {"huge payload size (only the record is read)", [&](auto& i, auto& v, auto& e, auto& d) {
         button(i, v, e, d);
         // The oversized payload is not itself a reason to drop the record, so the type is moved
         // away from BUTTON; otherwise the label could rightly change.
         i.type = kCAPCallback_FANSPEED;
         i.payloadSize = 0xFFFFFFFFu;
       }},
      {"channel 32", [&](auto& i, auto& v, auto& e, auto& d) { preview(i, v, e, d); v.channel = 32; }},
      {"channel 4000000000", [&](auto& i, auto& v, auto& e, auto& d) { preview(i, v, e, d); v.channel = 4000000000u; }},
      {"unknown type", [&](auto& i, auto& v, auto& e, auto& d) { button(i, v, e, d); i.type = 0x4000; }},
      {"combined types",
       [&](auto& i, auto& v, auto& e, auto& d) { button(i, v, e, d); i.type = kCAPCallback_BUTTON | kCAPCallback_TEMPERATURE; }},
      {"other board", [&](auto& i, auto& v, auto& e, auto& d) { button(i, v, e, d); i.boardIndex = board + 7; }},
      {"button of processor 5", [&](auto& i, auto& v, auto& e, auto& d) { button(i, v, e, d); e.cpu = 5; }},
      {"integrity with two flags", [&](auto& i, auto& v, auto& e, auto& d) {
         button(i, v, e, d);
         i.type = kCAPCallback_INTEGRITY;
         // 3 sets two bits at once. Channel 0 is used because its detection label is the one
         // compared after every case.
         e.integrity = 3;
         e.channel = 0;
       }},
      {"video loss of channel 4000000000", [&](auto& i, auto& v, auto& e, auto& d) {
         button(i, v, e, d);
         i.type = kCAPCallback_INTEGRITY;
         e.integrity = kCAPIntegrity_VIDEOLOSS;
         // As a signed 32-bit number this is -294967296, which would pass a test that only asks
         // whether the channel is below the number of cells.
         e.channel = 4000000000u;
       }},
  };
  const std::string detect0 = Label(f->m_detectCells[0].stateLabel);
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent from a thread of its own, as the library does; the sent record is
    // exactly as large as its type's record, so that any read past it is seen.
    std::thread([&] {
      kCAPCallbackInfo_t info{};
      kCAPVideoFrameInfo_t v{};
      kCAPEventInfo_t e{};
      std::vector<uint8_t> data;
      c.make(info, v, e, data);
      BoardEventCallback(&info);
    }).join();
    // The sender's records and bytes were destroyed when its thread ended, so whatever is handled
    // during this pump can only rely on copies taken inside the callback.
    app.pump(50);
    EXPECT_EQ(Label(f->m_button0Value), before0);
    EXPECT_EQ(Label(f->m_detectCells[0].stateLabel), detect0);
  }
  // Whether a picture was refused at once or only after queuing, no copy of it may remain.
  EXPECT_EQ(QueuedPreviewCopies(), 0);
  // A well-formed button notification after them all still works.
  std::thread([&] {
    kCAPCallbackInfo_t info{};
    kCAPVideoFrameInfo_t v{};
    kCAPEventInfo_t e{};
    std::vector<uint8_t> d;
    // The same builder the broken cases started from, so its success shows that they failed
    // because of their changes and not because of the base record.
    button(info, v, e, d);
    BoardEventCallback(&info);
  }).join();
  EXPECT_TRUE(app.pumpUntil([&] { return Label(f->m_button0Value) == "Pressed"; }, 5000));
}

TEST_F(GuiTest, NothingIsDispatchedAfterAFailedStartUp) {
  SimOptions o;
  o.startSim = false;
  ASSERT_TRUE(Start(o));
  // Nothing may pump between Start and the loop below, or the idle handling would destroy the
  // window before any notification is queued.
  ASSERT_NE(app.frame(), nullptr) << "the closed window is destroyed at the next idle time";
  // 64 x 72 = 4608 bytes, enough for the 64 x 48 picture, so the records are well formed and get
  // queued. All twenty share this one buffer.
  std::vector<uint8_t> data(64 * 72, 0x10);
  for (int i = 0; i < 20; ++i) {
    kCAPVideoFrameInfo_t v{};
    v.stream = 1;
    v.codec = kCAPVideoCodec_RAW;
    v.width = v.stride = 64;
    v.height = 48;
    v.dataSize = uint32_t(data.size());
    v.data = data.data();
    kCAPCallbackInfo_t info{};
    info.type = kCAPCallback_ENC_STREAM;
    info.payloadSize = sizeof v;
    info.payload = &v;
    BoardEventCallback(&info);
  }
  // The count is exact because no event has been dispatched since the first call: one pending copy
  // per notification.
  EXPECT_EQ(QueuedPreviewCopies(), 20);
  EXPECT_TRUE(app.pumpUntil([&] { return app.frame() == nullptr; }, 10000));
  app.pump(100);
  // Every copy went with its event, dispatched without a handler or discarded.
  EXPECT_EQ(QueuedPreviewCopies(), 0);
}
