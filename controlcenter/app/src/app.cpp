/*
 * Starts the GUI program. A factory registered during static initialisation lets the toolkit
 * create the application object, and the toolkit then calls OnInit, which prepares image formats
 * and logging before it opens the main window.
 */
#include "app/kcapcontrolcenter.h"

#include <wx/image.h>
#include <wx/intl.h>

#include "app/ControlCenterIds.h"
#include "app/mainframe.h"
#include "recorder/kCAPVideoRecorder.h"

wxIMPLEMENT_CLASS(kCAPControlCenter, wxApp);

wxBEGIN_EVENT_TABLE(kCAPControlCenter, wxApp)
wxEND_EVENT_TABLE()

wxAppConsole* CreateApp() {
  // Stops the program if the toolkit library was built with options that do not match this
  // program's.
  wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "kCAPControlCenter");
  return new kCAPControlCenter;
}

// The application factory, registered at static initialisation.
static wxAppInitializer g_appInitializer(CreateApp);

// Keeps this object file (and so the registration) in every program linking the library.
extern "C" const int kcap_controlcenter_app_anchor = 0;

// Usable only once the toolkit has created the object; the cast is unchecked and the pointer is
// dereferenced.
kCAPControlCenter& wxGetApp() { return *static_cast<kCAPControlCenter*>(wxApp::GetInstance()); }

kCAPControlCenter::kCAPControlCenter() : m_mainframe(nullptr) {}

bool kCAPControlCenter::OnInit() {
  wxImage::AddHandler(new wxXPMHandler);
  wxImage::AddHandler(new wxPNGHandler);
  wxImage::AddHandler(new wxJPEGHandler);
  wxImage::AddHandler(new wxGIFHandler);
  // Set before the window is built, so recorder messages during its construction are logged too.
  kCAPVideoRecorder::SetLogSink([](const std::string& line) { wxLogDebug("%s", line); });
  m_mainframe = new Mainframe(nullptr, ID_MAINFRAME, _("kCAP Control Center"), wxDefaultPosition, wxSize(1000, 850),
                              kMainframeStyle);
  m_mainframe->Show(true);
  return true;
}

int kCAPControlCenter::OnExit() { return wxApp::OnExit(); }
