/*
 * Two wxWidgets dialogs, each built in two steps: the constructor nulls the members through Init,
 * then Create makes the window and calls CreateControls. About shows version and company texts
 * around an OK button, and ProgressDialog is a read-only log that its caller extends line by line.
 * The methods that write to controls use the pointers directly, so on a default-constructed dialog
 * Create has to run first.
 */
#include "app/dialogs.h"

#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/panel.h>

#include "app/ControlCenterIds.h"

// ---- About ---------------------------------------------------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(About, wxDialog);

wxBEGIN_EVENT_TABLE(About, wxDialog)
  EVT_BUTTON(ID_ABOUT_OK, About::OnOkClick)
wxEND_EVENT_TABLE()

About::About() { Init(); }

About::About(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
             long style) {
  Init();
  Create(parent, id, caption, pos, size, style);
}

About::~About() = default;

void About::Init() {
  m_programVersionText = m_sdkVersionText = m_companyText = m_noticeText = nullptr;
  m_okButton = nullptr;
}

bool About::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                   long style) {
  // Set before the window exists. It keeps command events from the child controls from travelling
  // past the dialog to its parent.
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  wxDialog::Create(parent, id, caption, pos, size, style, wxDialogNameStr);
  CreateControls();
  // SetSizeHints fits the dialog to what the sizer needs and makes that the minimum size, so the
  // controls must already have been added.
  if (GetSizer() != nullptr) GetSizer()->SetSizeHints(this);
  Centre(wxBOTH);
  return true;
}

void About::CreateControls() {
  SetBackgroundColour(wxColour(255, 255, 255));
  wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(sizer);
  // Pointers to the member pointers let one loop create the labels. The order here is the order on
  // screen, since the sizer replaces the initial positions.
  wxStaticText** texts[4] = {&m_programVersionText, &m_sdkVersionText, &m_companyText, &m_noticeText};
  const wxPoint positions[4] = {wxPoint(5, 85), wxPoint(5, 85), wxPoint(5, 105), wxPoint(5, 120)};
  for (int i = 0; i < 4; ++i) {
    *texts[i] = new wxStaticText(this, wxID_STATIC, wxEmptyString, positions[i], wxSize(260, -1),
                                 wxALIGN_CENTRE | wxST_NO_AUTORESIZE);
    sizer->Add(*texts[i], 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  }
  m_okButton = new wxButton(this, ID_ABOUT_OK, _("OK"), wxPoint(100, 140), wxSize(75, -1), 0, wxDefaultValidator);
  m_okButton->SetDefault();
  m_okButton->SetBackgroundColour(wxColour(255, 255, 255));
  sizer->Add(m_okButton, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  UpdateLabels();
  Refresh();
  Layout();
}

void About::SetSdkVersion(int major, int minor, int patch, int build) {
  m_sdkVersion = wxString::Format("kCAP SDK v%d.%d.%d.%d", major, minor, patch, build);
  UpdateLabels();
}

void About::UpdateLabels() {
  m_programVersionText->SetLabel(wxString::Format("kCAP Control Center v%d.%d.%d.%d", 1, 3, 5, 129409));
  m_companyText->SetLabel(_("kCAP Video Systems"));
  m_noticeText->SetLabel(_("All rights reserved."));
  if (!m_sdkVersion.empty()) m_sdkVersionText->SetLabel(m_sdkVersion);
}

// Ends the modal loop without deleting the object, which Mainframe keeps on its stack around
// ShowModal.
void About::OnOkClick(wxCommandEvent&) { Close(false); }

wxBitmap About::GetBitmapResource(const wxString&) { return wxNullBitmap; }
wxIcon About::GetIconResource(const wxString&) { return wxNullIcon; }
bool About::ShowToolTips() { return true; }

// ---- ProgressDialog ------------------------------------------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(ProgressDialog, wxDialog);

wxBEGIN_EVENT_TABLE(ProgressDialog, wxDialog)
wxEND_EVENT_TABLE()

ProgressDialog::ProgressDialog() { Init(); }

ProgressDialog::ProgressDialog(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                               const wxSize& size, long style) {
  Init();
  Create(parent, id, caption, pos, size, style);
}

ProgressDialog::~ProgressDialog() = default;

void ProgressDialog::Init() {
  m_taskListLabel = nullptr;
  m_taskList = nullptr;
  // False means the next line is the first, so AppendLine puts no line break before it.
  m_hasText = false;
}

bool ProgressDialog::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                            const wxSize& size, long style) {
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  wxDialog::Create(parent, id, caption, pos, size, style, wxDialogNameStr);
  CreateControls();
  Centre(wxBOTH);
  m_hasText = false;
  return true;
}

void ProgressDialog::CreateControls() {
  wxPanel* panel = new wxPanel(this, ID_PROGRESS_PANEL, wxDefaultPosition, wxSize(310, 155), wxNO_BORDER);
  m_taskListLabel = new wxStaticText(panel, wxID_STATIC, _("Task list:"), wxPoint(5, 5), wxDefaultSize, 0);
  m_taskList = new wxTextCtrl(panel, ID_PROGRESS_TASKLIST, wxEmptyString, wxPoint(5, 25), wxSize(300, 100),
                              wxTE_MULTILINE | wxTE_READONLY | wxNO_BORDER, wxDefaultValidator);
}

void ProgressDialog::AppendLine(wxString text, bool sameLine) {
#ifdef __WXMSW__
  m_taskList->ShowNativeCaret(false);
#endif
  // The break goes before a line, not after it: "A" then "B" gives "A\nB", or "AB" when sameLine
  // is true, and no empty line trails the text.
  if (!sameLine && m_hasText) m_taskList->AppendText("\n");
  m_taskList->AppendText(text);
  m_taskList->Refresh();
  m_hasText = true;
  // Paints at once, because the caller may go on with long work without returning to the event
  // loop.
  Update();
}

void ProgressDialog::ClearTaskList() {
  m_hasText = false;
  m_taskList->Clear();
}

wxBitmap ProgressDialog::GetBitmapResource(const wxString&) { return wxNullBitmap; }
wxIcon ProgressDialog::GetIconResource(const wxString&) { return wxNullIcon; }
bool ProgressDialog::ShowToolTips() { return true; }
