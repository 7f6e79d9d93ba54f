// What the control centre's GUI tests share: an X server, kcapsim with the real
// board programs, a working directory and WINDIR of their own, and (in process)
// the program's application object driven through its event loop.
#pragma once

#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/modalhook.h>
#include <wx/weakref.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kcapsim_harness.h"
#include "xdriver.h"

class Mainframe;

namespace cctest {

struct SimOptions {
  std::vector<std::string> args{"--board", "8008", "--board", "8032"};
  std::string kcapConf;  // written to $WINDIR/kcap.conf when not empty
  bool startSim = true;
};

// Xvfb, kcapsim, the working directory (current directory of this process) and WINDIR.
class Environment {
 public:
  bool start(const SimOptions& options);
  ~Environment();
  const std::string& display() const { return xvfb_.display(); }
  const std::string& root() const { return root_.path(); }
  std::string workdir() const { return root_.path() + "/work"; }
  kcap::test::Kcapsim* sim() { return sim_.get(); }
  // The library's log file in the working directory ("" when there is none).
  std::string sdkLog() const;
  std::string error;

 private:
  kcap::xdriver::Xvfb xvfb_;
  kcap::test::TempRoot root_;
  std::unique_ptr<kcap::test::Kcapsim> sim_;
  std::string oldCwd_;
};

// A modal dialog met by the program: its title, message and style (message boxes).
struct Box {
  std::string title;
  std::string message;
  long style = 0;
};

// Answers every modal dialog: message boxes are recorded and closed with OK (or
// the answer given); other dialogs go to the handler, whose result closes them.
class ModalAnswers : public wxModalDialogHook {
 public:
  std::vector<Box> boxes;
  std::function<int(wxDialog*)> other;
  int messageAnswer = wxID_OK;

 protected:
  int Enter(wxDialog* dialog) override;
  void Exit(wxDialog*) override {}
};

// The program's application object, started in this process.
class InProcessApp {
 public:
  InProcessApp();
  ~InProcessApp();
  // Runs the toolkit's start-up and the application's OnInit (the whole board start-up).
  bool start();
  // start(), and the start-up found a board and selected it; otherwise false
  // with the reason in error (a case that reads the board must not go on).
  bool startWithBoard();
  std::string error;
  // The main window while it lives.
  Mainframe* frame() const;
  // Runs the event loop until pred holds or timeoutMs passed; pred's last value.
  bool pumpUntil(const std::function<bool()>& pred, int timeoutMs);
  void pump(int ms);
  // Closes the main window (as the close box does) and ends the toolkit.
  void stop();
  ModalAnswers answers;
  // The text of the start-up progress list when its dialog went away.
  std::string progressText;

 private:
  std::unique_ptr<wxEventLoopBase> loop_;
  std::unique_ptr<wxEventLoopActivator> activator_;
  wxWeakRef<wxWindow> frame_;
  bool started_ = false;
  std::unique_ptr<wxEventFilter> filter_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

}  // namespace cctest
