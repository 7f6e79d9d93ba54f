// The application object.
#pragma once

#include <wx/app.h>

class Mainframe;

class kCAPControlCenter : public wxApp {
  wxDECLARE_CLASS(kCAPControlCenter);
  wxDECLARE_EVENT_TABLE();

 public:
  kCAPControlCenter();
  bool OnInit() override;
  int OnExit() override;

  Mainframe* m_mainframe;
};

// The toolkit's current application object.
kCAPControlCenter& wxGetApp();
// The application factory registered with the toolkit.
wxAppConsole* CreateApp();
