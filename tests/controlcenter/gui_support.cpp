/*
 * Gives GUI tests their surroundings and drives the wx application by hand instead of through its
 * main loop. An Environment starts the X server, sets the process-wide variables and working
 * directory, then starts the simulator; it has to come before InProcessApp::start(), because the
 * toolkit finds its display through DISPLAY. From then on events move only while a test calls
 * pumpUntil() or pump(), and modal dialogs are answered through the hook instead of waiting for a
 * user.
 */
#include "gui_support.h"

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/eventfilter.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "app/kcapcontrolcenter.h"
#include "app/mainframe.h"

namespace cctest {

// A file that can't be opened reads as "", which sdkLog() relies on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool Environment::start(const SimOptions& options) {
  if (!xvfb_.start()) {
    error = "Xvfb did not start";
    return false;
  }
  ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
  ::mkdir(workdir().c_str(), 0755);
  const std::string windir = root() + "/windows";
  ::mkdir(windir.c_str(), 0755);
  if (!options.kcapConf.empty()) WriteFile(windir + "/kcap.conf", options.kcapConf);
  ::setenv("WINDIR", windir.c_str(), 1);
  ::setenv("KCAP_SIM_ROOT", root().c_str(), 1);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) oldCwd_ = cwd;
  if (::chdir(workdir().c_str()) != 0) {
    error = "no working directory";
    return false;
  }
  if (options.startSim) {
    sim_.reset(new kcap::test::Kcapsim(root()));
    // The real board programs run unless the case asks for none.
    std::vector<std::string> args;
    bool programs = true;
    // The opt-out flag is consumed here and never reaches the simulator: {"--board", "8032"}
    // becomes {"--board", "8032", "--board-programs"}.
    for (const std::string& a : options.args) {
      if (a == "--no-board-programs") programs = false;
      else args.push_back(a);
    }
    if (programs) args.push_back("--board-programs");
    if (!sim_->start(args)) {
      error = "kcapsim did not start: " + sim_->output();
      return false;
    }
  }
  return true;
}

// Leaves the working directory while root_, a member, still exists; members are destroyed after
// this body.
Environment::~Environment() {
  if (sim_) sim_->stop();
  sim_.reset();
  xvfb_.stop();
  if (!oldCwd_.empty() && ::chdir(oldCwd_.c_str()) != 0) {
  }
}

std::string Environment::sdkLog() const { return ReadFile(workdir() + "/kcapsdk_logs/kcapsdk_00.log"); }

// Any result but wxID_NONE ends ShowModal at once with that value, so no dialog blocks the test.
int ModalAnswers::Enter(wxDialog* dialog) {
  if (wxMessageDialog* box = dynamic_cast<wxMessageDialog*>(dialog)) {
    boxes.push_back({std::string(box->GetTitle().utf8_str()), std::string(box->GetMessage().utf8_str()),
                     box->GetMessageDialogStyle()});
    return messageAnswer;
  }
  if (other) return other(dialog);
  return wxID_CANCEL;
}

namespace {
// Keeps the start-up progress list's text when its dialog is destroyed.
class ProgressWatcher : public wxEventFilter {
 public:
  explicit ProgressWatcher(std::string* out) : out_(out) {}
  int FilterEvent(wxEvent& event) override {
    if (event.GetEventType() == wxEVT_DESTROY) {
      if (wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(event.GetEventObject())) {
        if (text->GetId() == 10058) *out_ = std::string(text->GetValue().utf8_str());
      }
    }
    // Event_Skip lets normal handling continue; the filter only observes.
    return Event_Skip;
  }

 private:
  std::string* out_;
};
}  // namespace

InProcessApp::InProcessApp() = default;

InProcessApp::~InProcessApp() { stop(); }

bool InProcessApp::start() {
  wxSetAssertHandler(nullptr);
  wxLog::SetLogLevel(wxLOG_Info);
  static int argc = 1;
  static char arg0[] = "kCAPControlCenter";
  static char* argv[] = {arg0, nullptr};
  if (!wxEntryStart(argc, argv)) return false;
  // Set before OnInit runs, so stop() still cleans up when OnInit fails.
  started_ = true;
  answers.Register();
  filter_.reset(new ProgressWatcher(&progressText));
  wxEvtHandler::AddFilter(filter_.get());
  // OnInit runs without the toolkit's main loop, so a loop is made active first.
  loop_.reset(wxTheApp->GetTraits()->CreateEventLoop());
  activator_.reset(new wxEventLoopActivator(loop_.get()));
  if (!wxTheApp->CallOnInit()) return false;
  frame_ = wxGetApp().m_mainframe;
  return true;
}

bool InProcessApp::startWithBoard() {
  if (!start()) {
    error = "the application did not start";
    return false;
  }
  if (frame() == nullptr || !frame()->SelectedBoard()) {
    error = "the start-up found no board";
    return false;
  }
  return true;
}

Mainframe* InProcessApp::frame() const { return static_cast<Mainframe*>(frame_.get()); }

bool InProcessApp::pumpUntil(const std::function<bool()>& pred, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pred()) return true;
    // A last check after the deadline, so a condition met during the final dispatch still counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    loop_->DispatchTimeout(10);
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
  }
}

void InProcessApp::pump(int ms) {
  // The predicate never holds, so the loop runs for the full time.
  pumpUntil([] { return false; }, ms);
}

void InProcessApp::stop() {
  // Makes a second call harmless, as when a test's TearDown stops the app before the destructor
  // does.
  if (!started_) return;
  if (frame_) frame_->Close(false);
  // Closing doesn't delete the window at once; the weak reference turns null when pumped events
  // have destroyed it.
  pumpUntil([this] { return !frame_; }, 30000);
  wxTheApp->OnExit();
  if (filter_) wxEvtHandler::RemoveFilter(filter_.get());
  answers.Unregister();
  // The activator refers to the loop, so it goes first.
  activator_.reset();
  loop_.reset();
  wxEntryCleanup();
  started_ = false;
}

}  // namespace cctest
