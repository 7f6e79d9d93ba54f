// The control centre's USB digital-I/O panel in process, against kcapsim and
// simulated modules: what it shows of a module, outputs switched from the
// check boxes, inputs followed, several modules, a module lost or failing.
#include <gtest/gtest.h>
#include <wx/log.h>
#include <wx/statbox.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "app/mainframe.h"
#include "app/usbdioevents.h"
#include "gui_support.h"
#include "usbdiosim/Simulator.h"

using namespace cctest;

namespace {

std::string Label(wxWindow* w) { return std::string(w->GetLabel().utf8_str()); }

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The user's selection in a choice, as the toolkit delivers it.
void Choose(wxChoice* choice, int item) {
  choice->SetSelection(item);
  wxCommandEvent e(wxEVT_CHOICE, choice->GetId());
  e.SetInt(item);
  e.SetEventObject(choice);
  choice->GetEventHandler()->ProcessEvent(e);
}

// A click on a check box: its value set, then its command event posted.
void Click(wxCheckBox* box, bool on) {
  box->SetValue(on);
  wxCommandEvent e(wxEVT_CHECKBOX, box->GetId());
  e.SetInt(on ? 1 : 0);
  e.SetEventObject(box);
  box->GetEventHandler()->AddPendingEvent(e);
}

std::string BoxTitle(Mainframe* f) {
  wxStaticBoxSizer* sizer = dynamic_cast<wxStaticBoxSizer*>(f->m_usbDioPanel->GetSizer());
  return sizer != nullptr ? Label(sizer->GetStaticBox()) : "";
}

wxPanel* InputCell(Mainframe* f, int k) {
  wxPanel* cells[] = {f->m_usbDioInputCell1,  f->m_usbDioInputCell2,  f->m_usbDioInputCell3,  f->m_usbDioInputCell4,
                      f->m_usbDioInputCell5,  f->m_usbDioInputCell6,  f->m_usbDioInputCell7,  f->m_usbDioInputCell8,
                      f->m_usbDioInputCell9,  f->m_usbDioInputCell10, f->m_usbDioInputCell11, f->m_usbDioInputCell12,
                      f->m_usbDioInputCell13, f->m_usbDioInputCell14, f->m_usbDioInputCell15, f->m_usbDioInputCell16};
  return cells[k - 1];
}

wxPanel* OutputCell(Mainframe* f, int k) {
  wxPanel* cells[] = {f->m_usbDioOutputCell1,  f->m_usbDioOutputCell2,  f->m_usbDioOutputCell3,
                      f->m_usbDioOutputCell4,  f->m_usbDioOutputCell5,  f->m_usbDioOutputCell6,
                      f->m_usbDioOutputCell7,  f->m_usbDioOutputCell8,  f->m_usbDioOutputCell9,
                      f->m_usbDioOutputCell10, f->m_usbDioOutputCell11, f->m_usbDioOutputCell12,
                      f->m_usbDioOutputCell13, f->m_usbDioOutputCell14, f->m_usbDioOutputCell15,
                      f->m_usbDioOutputCell16};
  return cells[k - 1];
}

bool ChecksEnabled(Mainframe* f, bool enabled) {
  for (wxCheckBox* c : f->m_usbDioOutputChecks)
    if (c->IsEnabled() != enabled) return false;
  return true;
}

// Log records of the GUI thread, kept while it is the active target.
class Capture : public wxLog {
 public:
  struct Record {
    wxLogLevel level;
    std::string text;
    std::string file;
    std::string function;
  };
  std::vector<Record> records;
  size_t Count(wxLogLevel level, const std::string& text) const {
    size_t n = 0;
    for (const Record& r : records) n += r.level == level && r.text == text ? 1 : 0;
    return n;
  }
  size_t Warnings() const {
    size_t n = 0;
    for (const Record& r : records) n += r.level == wxLOG_Warning ? 1 : 0;
    return n;
  }

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
    records.push_back({level, std::string(msg.utf8_str()), info.filename != nullptr ? info.filename : "",
                       info.func != nullptr ? info.func : ""});
  }
};

class UsbDioPanel : public ::testing::Test {
 protected:
  struct Setup {
    std::vector<std::string> modules;  // simulator specs, in plug order
    std::string settings;              // usbdio.ini before the start, when not empty
    std::vector<std::string> held;     // modules another process holds
  };

  bool Start(const std::vector<std::string>& specs) {
    Setup s;
    s.modules = specs;
    return Start(s);
  }
  bool Start(const Setup& s) {
    SimOptions o;
    o.args = {"--board", "8008"};
    if (!env.start(o)) {
      ADD_FAILURE() << env.error;
      return false;
    }
    ::setenv("USBDIOSIM_ROOT", (env.root() + "/usbdio").c_str(), 1);
    ::setenv("KCAP_SIM_ADMIN", "1", 1);
    if (!s.settings.empty()) WriteFile(env.root() + "/windows/usbdio.ini", s.settings);
    modules.reset(new usbdiosim::Simulator(env.root() + "/usbdio"));
    std::string error;
    if (!modules->Start(&error)) {
      ADD_FAILURE() << error;
      return false;
    }
    for (const std::string& text : s.modules) {
      usbdiosim::ModuleSpec spec;
      if (!usbdiosim::ParseSpec(text, &spec, &error) || modules->Add(spec, &error).empty()) {
        ADD_FAILURE() << text << ": " << error;
        return false;
      }
    }
    for (const std::string& id : s.held) EXPECT_TRUE(modules->Hold(id));
    if (!app.startWithBoard()) {
      ADD_FAILURE() << app.error;
      return false;
    }
    return true;
  }

  void Fault(const std::string& id, const std::string& text) {
    usbdiosim::Fault fault;
    std::string error;
    ASSERT_TRUE(usbdiosim::ParseFault(text, &fault, &error)) << error;
    ASSERT_TRUE(modules->AddFault(id, fault));
  }

  // The warning boxes the program showed.
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const Box& b : app.answers.boxes)
      if (b.style & wxICON_WARNING) out.push_back(b.message);
    return out;
  }

  // Screenshots go to $KCAP_GUI_SHOTS when it is set, else into the test's root.
  void Shot(const std::string& name) {
    const char* dir = std::getenv("KCAP_GUI_SHOTS");
    Mainframe* f = app.frame();
    kcap::xdriver::Connection x(env.display());
    const wxPoint at = f->GetScreenPosition();
    kcap::xdriver::Image shot = x.grab(at.x, at.y, f->GetSize().GetWidth(), f->GetSize().GetHeight());
    ASSERT_FALSE(shot.empty());
    EXPECT_TRUE(shot.writePpm((dir != nullptr ? std::string(dir) : env.root()) + "/" + name + ".ppm"));
  }

  void TearDown() override {
    app.stop();
    modules.reset();
    ::unsetenv("USBDIOSIM_ROOT");
    ::unsetenv("KCAP_SIM_ADMIN");
  }

  Environment env;
  std::unique_ptr<usbdiosim::Simulator> modules;
  InProcessApp app;
};

}  // namespace

// ---- What the panel shows of a module -------------------------------------------------------------

TEST_F(UsbDioPanel, ShowsTheModuleSwitchesItsOutputsAndFollowsItsInputs) {
  ASSERT_TRUE(Start({"serial=A1 type=DIO8 firmware=2.1.7 hardware=H3 product=\"Relay Box\" layout=0*8,1*4 values=1*12"}));
  Mainframe* f = app.frame();
  EXPECT_TRUE(f->m_usbDioPanel->IsShown());
  ASSERT_EQ(f->m_usbDioSerials, std::vector<std::string>{"A1"});
  EXPECT_EQ(f->m_usbDioIndex, 0);
  EXPECT_EQ(f->m_usbDioChoice->GetCount(), 1u);
  EXPECT_FALSE(f->m_usbDioChoice->IsEnabled());
  EXPECT_EQ(std::string(f->m_usbDioChoice->GetToolTipText().utf8_str()), "A1");
  // No block name and no slot name: the product string.
  EXPECT_EQ(BoxTitle(f), "Relay Box");
  EXPECT_EQ(Label(f->m_usbDioSerialValue), "A1");
  EXPECT_EQ(Label(f->m_usbDioFirmwareValue), "2.1.7");
  EXPECT_EQ(Label(f->m_usbDioHardwareValue), "H3");
  EXPECT_EQ(Label(f->m_usbDioInputCountValue), "8");
  EXPECT_EQ(Label(f->m_usbDioOutputCountValue), "4");
  for (int k = 1; k <= 16; ++k) {
    SCOPED_TRACE("cell " + std::to_string(k));
    EXPECT_EQ(InputCell(f, k)->IsShown(), k <= 8);
    EXPECT_EQ(OutputCell(f, k)->IsShown(), k <= 4);
  }
  // Hiding cells 9 to 16 collapses the lower row: the grid is one cell high.
  EXPECT_LT(f->m_usbDioInputsPanel->GetSize().GetHeight(), 2 * f->m_usbDioInputCell1->GetSize().GetHeight());
  // Neighbouring cells touch (5-pixel borders, -10 gaps); the grid keeps its outer border.
  for (int k = 1; k < 8; ++k) {
    const wxRect a = InputCell(f, k)->GetRect(), b = InputCell(f, k + 1)->GetRect();
    EXPECT_EQ(b.GetLeft(), a.GetRight() + 1) << k;
  }
  EXPECT_EQ(f->m_usbDioInputCell1->GetPosition(), wxPoint(5, 5));
  EXPECT_EQ(OutputCell(f, 2)->GetRect().GetLeft(), OutputCell(f, 1)->GetRect().GetRight() + 1);
  EXPECT_TRUE(ChecksEnabled(f, true));

  // The module's points are active low: every wire at 1 is every input "No" and every box clear.
  for (int p = 0; p < 8; ++p) EXPECT_EQ(Label(f->m_usbDioInputStates[p]), "No") << p;
  for (int p = 0; p < 4; ++p) EXPECT_FALSE(f->m_usbDioOutputChecks[p]->IsChecked()) << p;

  // Checking box 3 turns output point 2 on at the module (its wire to 0), and only that one.
  Click(f->m_usbDioOutputChecks[2], true);
  ASSERT_TRUE(app.pumpUntil([&] { return modules->OutputValue("A1", 2) == 0; }, 10000));
  for (size_t n : {0u, 1u, 3u}) EXPECT_EQ(modules->OutputValue("A1", n), 1) << n;
  EXPECT_EQ(f->m_usbDioDevice.GetOutput(2), 1);
  const std::vector<usbdiosim::OutputChange> changes = modules->Changes("A1");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].point, 10u);  // layout index of output point 2
  EXPECT_EQ(changes[0].value, 0);
  // A click on the box of a point the module lacks changes nothing.
  Click(f->m_usbDioOutputChecks[7], true);
  app.pump(1500);
  for (size_t n : {0u, 1u, 3u}) EXPECT_EQ(modules->OutputValue("A1", n), 1) << n;
  EXPECT_EQ(modules->Changes("A1").size(), 1u);

  // Input 5 on (its wire at 0): a green "Yes"; off: a red "No".
  wxStaticText* state5 = f->m_usbDioInputStates[4];
  ASSERT_TRUE(modules->SetInput("A1", 4, 0));
  ASSERT_TRUE(app.pumpUntil([&] { return Label(state5) == "Yes"; }, 10000));
  EXPECT_EQ(state5->GetForegroundColour(), *wxGREEN);
  EXPECT_EQ(Label(f->m_usbDioInputStates[3]), "No");
  app.pump(200);
  Shot("usbdio_panel_8x4");
  ASSERT_TRUE(modules->SetInput("A1", 4, 1));
  ASSERT_TRUE(app.pumpUntil([&] { return Label(state5) == "No"; }, 10000));
  EXPECT_EQ(state5->GetForegroundColour(), *wxRED);
  EXPECT_TRUE(Warnings().empty());

  // A wider window widens the right column only.
  const wxSize panel = f->m_usbDioPanel->GetSize();
  f->SetSize(wxSize(1200, 850));
  ASSERT_TRUE(app.pumpUntil([&] { return f->m_mainPanel->GetSize().GetWidth() > 1100; }, 5000));
  f->m_mainPanel->Layout();
  EXPECT_EQ(f->m_usbDioPanel->GetSize().GetWidth(), panel.GetWidth());
}

TEST_F(UsbDioPanel, ShowsAsManyCellsAsEachModuleHasPoints) {
  struct Case {
    const char* spec;
    int inputs, outputs;
    int inputCells, outputCells;  // cells shown, from 1
    std::vector<int> onInputs;    // input points the module starts with on
  };
  const std::vector<Case> cases = {
      {"serial=C1 layout=0*8,1*4 values=1*12", 8, 4, 8, 4, {}},
      {"serial=C2 layout=0*16,1*16 values=1*15,0,1*16", 16, 16, 16, 16, {15}},
      // More than sixteen inputs: cells 1 to 15, yet the state of point 15 is shown.
      {"serial=C3 layout=0*20,1*2 values=1*3,0,1*11,0,1*6", 20, 2, 15, 2, {3, 15}},
      {"serial=C4 layout=1*3 values=1*3", 0, 3, 0, 3, {}},
      {"serial=C5 protocol=legacy layout=0*6,1*2 values=0,1*7", 6, 2, 6, 2, {0}},
  };
  Setup s;
  for (const Case& c : cases) s.modules.push_back(c.spec);
  ASSERT_TRUE(Start(s));
  Mainframe* f = app.frame();
  ASSERT_EQ(f->m_usbDioSerials.size(), cases.size());
  EXPECT_TRUE(f->m_usbDioChoice->IsEnabled());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.spec);
    // Plugged in order, slotted in order.
    EXPECT_EQ(f->m_usbDioSerials[i], "C" + std::to_string(i + 1));
    Choose(f->m_usbDioChoice, int(i));
    EXPECT_EQ(f->m_usbDioDevice.GetUsbSerial(), f->m_usbDioSerials[i]);
    EXPECT_EQ(Label(f->m_usbDioInputCountValue), std::to_string(c.inputs));
    EXPECT_EQ(Label(f->m_usbDioOutputCountValue), std::to_string(c.outputs));
    for (int k = 1; k <= 16; ++k) {
      SCOPED_TRACE("cell " + std::to_string(k));
      EXPECT_EQ(InputCell(f, k)->IsShown(), k <= c.inputCells);
      EXPECT_EQ(OutputCell(f, k)->IsShown(), k <= c.outputCells);
    }
    ASSERT_TRUE(app.pumpUntil(
        [&] {
          for (int p : c.onInputs)
            if (Label(f->m_usbDioInputStates[p]) != "Yes") return false;
          return true;
        },
        5000));
    for (int p = 0; p < std::min(c.inputs, 16); ++p) {
      const bool on = std::count(c.onInputs.begin(), c.onInputs.end(), p) > 0;
      EXPECT_EQ(Label(f->m_usbDioInputStates[p]), on ? "Yes" : "No") << p;
    }
  }
  Shot("usbdio_panel_legacy_6x2");
}

// ---- Several modules --------------------------------------------------------------------------------

TEST_F(UsbDioPanel, ChoosingTheSecondModuleClosesTheFirst) {
  ASSERT_TRUE(Start({"serial=M1 layout=0*4,1*4 values=1*8", "serial=M2 hardware=B layout=0*2,1*6 values=1*8"}));
  Mainframe* f = app.frame();
  ASSERT_EQ(f->m_usbDioSerials, (std::vector<std::string>{"M1", "M2"}));
  ASSERT_EQ(f->m_usbDioChoice->GetCount(), 2u);
  EXPECT_TRUE(f->m_usbDioChoice->IsEnabled());
  ASSERT_TRUE(app.pumpUntil([&] { return modules->GetStats("M1").perCommand[6] > 0; }, 10000));
  EXPECT_EQ(modules->GetStats("M1").connections, 1);
  EXPECT_EQ(modules->GetStats("M2").connections, 0);

  // A report the first module's worker queued just before the switch changes
  // nothing of the second module's panel.
  std::thread([&] { PostUsbDioPointEvent(0, true, &f->m_usbDioDevice); }).join();
  Choose(f->m_usbDioChoice, 1);
  app.pump(300);
  EXPECT_EQ(Label(f->m_usbDioInputStates[0]), "No");
  // One of the module shown does.
  std::thread([&] { PostUsbDioPointEvent(1, true, &f->m_usbDioDevice); }).join();
  EXPECT_TRUE(app.pumpUntil([&] { return Label(f->m_usbDioInputStates[1]) == "Yes"; }, 5000));
  ASSERT_TRUE(modules->SetInput("M2", 1, 0));  // the module agrees, so the states stay as they are

  EXPECT_EQ(f->m_usbDioIndex, 1);
  EXPECT_EQ(modules->GetStats("M1").connections, 0);
  EXPECT_EQ(modules->GetStats("M2").connections, 1);
  EXPECT_EQ(Label(f->m_usbDioSerialValue), "M2");
  EXPECT_EQ(Label(f->m_usbDioHardwareValue), "B");
  EXPECT_EQ(Label(f->m_usbDioOutputCountValue), "6");
  // The first module's worker is gone: nothing reaches that module over two poll periods.
  const uint64_t before = modules->GetStats("M1").accepted;
  app.pump(2000);
  EXPECT_EQ(modules->GetStats("M1").accepted, before);
  EXPECT_GT(modules->GetStats("M2").perCommand[6], 0u);
  // The second's outputs switch.
  Click(f->m_usbDioOutputChecks[5], true);
  EXPECT_TRUE(app.pumpUntil([&] { return modules->OutputValue("M2", 5) == 0; }, 10000));
  EXPECT_TRUE(Warnings().empty());
}

// The choice box shows the module the panel shows, from the start on (the two
// modules scripts/run plugs in), and not a blank box.
TEST_F(UsbDioPanel, TheChoiceShowsTheModuleShown) {
  ASSERT_TRUE(Start({"serial=KD-0001 layout=0*8,1*8 values=1*16", "serial=KD-0002 layout=0*8,1*8 values=1*16"}));
  Mainframe* f = app.frame();
  ASSERT_EQ(f->m_usbDioChoice->GetCount(), 2u);
  EXPECT_EQ(f->m_usbDioChoice->GetSelection(), 0);
  EXPECT_EQ(std::string(f->m_usbDioChoice->GetStringSelection().utf8_str()), "KD-0001");
  EXPECT_EQ(Label(f->m_usbDioSerialValue), "KD-0001");

  // On the screen: the box holds the text of its selection. Its left part
  // (away from the drop-down arrow, inside the frame) has dark text pixels.
  app.pump(300);
  const wxRect box = f->m_usbDioChoice->GetScreenRect();
  kcap::xdriver::Connection x(env.display());
  ASSERT_TRUE(x.ok());
  const int inset = 4;
  const kcap::xdriver::Image shot = x.grab(box.x + inset, box.y + inset, box.width * 2 / 3, box.height - 2 * inset);
  ASSERT_FALSE(shot.empty());
  size_t dark = 0;
  for (size_t p = 0; p + 2 < shot.rgb.size(); p += 3)
    dark += (shot.rgb[p] + shot.rgb[p + 1] + shot.rgb[p + 2]) < 3 * 100 ? 1 : 0;
  EXPECT_GT(dark, 20u) << "the module choice looks blank";
  Shot("usbdio_choice");
}

TEST_F(UsbDioPanel, TheShownModuleUnpluggedIsToldAndItsOutputsStop) {
  ASSERT_TRUE(Start({"serial=U1 layout=0*4,1*4 values=1*8", "serial=U2 layout=0*4,1*4 values=1*8"}));
  Mainframe* f = app.frame();
  ASSERT_TRUE(app.pumpUntil([&] { return modules->GetStats("U1").perCommand[6] > 0; }, 10000));
  ASSERT_TRUE(modules->Unplug("U1"));
  ASSERT_TRUE(app.pumpUntil([&] { return !Warnings().empty(); }, 15000));
  const std::vector<std::string> warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("U1"), std::string::npos) << warnings[0];
  EXPECT_TRUE(EndsWith(warnings[0], "Communication timeout")) << warnings[0];
  EXPECT_TRUE(ChecksEnabled(f, false));
  Shot("usbdio_panel_unplugged");

  // Selecting a module again brings the boxes back.
  Choose(f->m_usbDioChoice, 1);
  EXPECT_TRUE(ChecksEnabled(f, true));
  Click(f->m_usbDioOutputChecks[0], true);
  EXPECT_TRUE(app.pumpUntil([&] { return modules->OutputValue("U2", 0) == 0; }, 10000));
  EXPECT_EQ(Warnings().size(), 1u);
}

// ---- Failures -----------------------------------------------------------------------------------

TEST_F(UsbDioPanel, EveryBadReplyEndsTheWorkerWithItsText) {
  struct Case {
    const char* fault;  // for every try of one state exchange
    const char* text;
  };
  const Case cases[] = {
      {"status -11", "invalid parameter value"},
      {"badcheck 0", "Message CRC invalid"},
      {"nopreamble", "Message missing preamble"},
      {"short", "Communication timeout"},
      {"silent", "Communication timeout"},
      {"wrongcmd", "Communication timeout"},
  };
  ASSERT_TRUE(Start({"serial=F1 layout=0*4,1*4 values=1*8"}));
  Mainframe* f = app.frame();
  bool on = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    app.answers.boxes.clear();
    ASSERT_TRUE(app.pumpUntil([&] { return f->m_usbDioDevice.IsRunning(); }, 10000));
    Fault("F1", std::string(c.fault) + " count=5 cmd=6");
    on = !on;
    Click(f->m_usbDioOutputChecks[1], on);  // an exchange at the worker's next pass
    ASSERT_TRUE(app.pumpUntil([&] { return !Warnings().empty(); }, 20000));
    const std::vector<std::string> warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(EndsWith(warnings[0], c.text)) << warnings[0];
    EXPECT_TRUE(ChecksEnabled(f, false));
    EXPECT_TRUE(f->m_usbDioPanel->IsShown());
    // The user selects the module again (the choice holds it alone, the event still works).
    modules->ClearFaults("F1");
    Choose(f->m_usbDioChoice, 0);
    EXPECT_TRUE(ChecksEnabled(f, true));
  }
  // After them all the module still works.
  Click(f->m_usbDioOutputChecks[3], true);
  EXPECT_TRUE(app.pumpUntil([&] { return modules->OutputValue("F1", 3) == 0; }, 10000));

  // A module that sends unsolicited messages without end: selecting it again
  // closes it (the worker is joined) and the GUI goes on.
  ASSERT_TRUE(modules->SetStream("F1", true, 1));
  EXPECT_TRUE(app.pumpUntil([&] { return modules->GetStats("F1").unsolicitedSent > 100u; }, 20000));
  const auto start = std::chrono::steady_clock::now();
  Choose(f->m_usbDioChoice, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_TRUE(modules->SetStream("F1", false));
  app.pump(300);
  // Whether its open got through the stream or not, the panel is consistent.
  if (f->m_usbDioPanel->IsShown()) {
    EXPECT_TRUE(app.pumpUntil([&] { return f->m_usbDioDevice.IsRunning(); }, 10000));
  }
}

TEST_F(UsbDioPanel, ASlotNameTitlesTheBoxAndErrorsAreLoggedWithTheSlot) {
  Setup s;
  s.modules = {"serial=S2 type=DIO layout=0*4,1*4 values=1*8"};
  s.settings = "[device2]\nserial=S2\ntype=DIO\nname=Loading Dock\n";
  ASSERT_TRUE(Start(s));
  Mainframe* f = app.frame();
  EXPECT_EQ(BoxTitle(f), "Loading Dock");
  EXPECT_EQ(f->m_usbDioDevice.GetSettingsSlot(), 2);
  ASSERT_TRUE(app.pumpUntil([&] { return f->m_usbDioDevice.IsRunning(); }, 10000));

  Capture capture;
  wxLog* previous = wxLog::SetActiveTarget(&capture);
  wxLog::SetLogLevel(wxLOG_Debug);
  Fault("S2", "silent count=5 cmd=6");
  Click(f->m_usbDioOutputChecks[0], true);
  const std::string record = "USBDIO error #-103 Index: 2 Communication timeout ";
  const bool logged = app.pumpUntil([&] { return capture.Warnings() > 0; }, 20000);
  wxLog::SetLogLevel(wxLOG_Info);
  wxLog::SetActiveTarget(previous);
  ASSERT_TRUE(logged);
  EXPECT_EQ(capture.Count(wxLOG_Debug, record), 1u);
  for (const Capture::Record& r : capture.records)
    if (r.text == record) {
      EXPECT_NE(r.file.find("mainframe"), std::string::npos) << r.file;
      EXPECT_EQ(r.function, "Mainframe::OnUsbDioError");
    }
  // The worker's end: logged once, as a warning.
  EXPECT_EQ(capture.Count(wxLOG_Debug, "USBDIO error #-100 Index: 2 API thread has stopped running "), 1u);
  EXPECT_EQ(capture.Warnings(), 1u);

  // At the program's own level the error records are not written.
  capture.records.clear();
  wxLog::SetActiveTarget(&capture);
  Choose(f->m_usbDioChoice, 0);
  ASSERT_TRUE(app.pumpUntil([&] { return f->m_usbDioDevice.IsRunning(); }, 10000));
  Fault("S2", "silent count=5 cmd=6");
  Click(f->m_usbDioOutputChecks[0], false);
  const bool warned = app.pumpUntil([&] { return capture.Warnings() > 0; }, 20000);
  wxLog::SetActiveTarget(previous);
  ASSERT_TRUE(warned);
  for (const Capture::Record& r : capture.records) EXPECT_NE(r.level, wxLOG_Debug) << r.text;
}

TEST_F(UsbDioPanel, AModuleThatFailsToOpenHidesThePanel) {
  Setup s;
  s.modules = {"serial=H1 layout=0*4,1*4 values=1*8"};
  s.held = {"H1"};
  ASSERT_TRUE(Start(s));
  Mainframe* f = app.frame();
  // Discovery lists a busy module; opening it fails.
  EXPECT_EQ(f->m_usbDioSerials, std::vector<std::string>{"H1"});
  EXPECT_FALSE(f->m_usbDioPanel->IsShown());
  EXPECT_FALSE(f->m_usbDioDevice.IsRunning());
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(UsbDioPanel, NoModuleHidesThePanelAsBuilt) {
  ASSERT_TRUE(Start(std::vector<std::string>{}));
  Mainframe* f = app.frame();
  EXPECT_TRUE(f->m_usbDioSerials.empty());
  EXPECT_FALSE(f->m_usbDioPanel->IsShown());
  EXPECT_EQ(f->m_usbDioIndex, -1);
  EXPECT_EQ(f->m_usbDioChoice->GetCount(), 0u);
  // The hidden panel is as its construction left it.
  EXPECT_FALSE(f->m_usbDioChoice->IsEnabled());
  EXPECT_EQ(BoxTitle(f), "USB Digital I/O");
  EXPECT_EQ(f->m_usbDioPanel->GetId(), 10005);
  EXPECT_EQ(f->m_usbDioChoice->GetId(), 10007);
  ASSERT_EQ(f->m_usbDioInputStates.size(), 16u);
  ASSERT_EQ(f->m_usbDioOutputChecks.size(), 16u);
  EXPECT_EQ(f->m_usbDioOutputChecks[0], f->m_usbDioOutputCheck1);
  EXPECT_EQ(f->m_usbDioOutputChecks[15], f->m_usbDioOutputCheck16);
  EXPECT_EQ(f->m_usbDioInputStates[15], f->m_usbDioInputState16);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(f->m_usbDioOutputChecks[i]->GetId(), 20001 + i);
    EXPECT_FALSE(f->m_usbDioOutputChecks[i]->IsChecked());
    EXPECT_EQ(Label(f->m_usbDioInputStates[i]), "No");
    EXPECT_EQ(f->m_usbDioInputStates[i]->GetForegroundColour(), wxColour(255, 0, 0));
    EXPECT_TRUE(InputCell(f, i + 1)->IsShown());
    EXPECT_TRUE(OutputCell(f, i + 1)->IsShown());
  }
  EXPECT_EQ(Label(f->m_usbDioInputCountValue), "");
  // The board panel above it is unaffected.
  EXPECT_TRUE(f->m_boardPanel->IsShown());
  EXPECT_FALSE(Label(f->m_serialNumberValue).empty());
}
