// kCAPControlCenter: the control centre's entry point.
#include <wx/app.h>
#include <wx/log.h>

#include "app/kcapcontrolcenter.h"

int main(int argc, char** argv) {
  wxSetAssertHandler(nullptr);
  wxLog::SetLogLevel(wxLOG_Info);
  return wxEntry(argc, argv);
}
