// The About box and the start-up progress box.
#pragma once

#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/button.h>
#include <wx/textctrl.h>

// Can be created in two steps: an object from the default constructor, which the dynamic class
// macro relies on, has no native window until Create is called. The toolkit destroys child windows
// with their parent, so the control pointers own nothing and dangle once the dialog is gone.
class About : public wxDialog {
  wxDECLARE_DYNAMIC_CLASS(About);
  wxDECLARE_EVENT_TABLE();

 public:
  About();
  About(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
        long style);
  ~About() override;
  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
              long style);
  void Init();
  void CreateControls();
  void SetSdkVersion(int major, int minor, int patch, int build);
  void UpdateLabels();
  void OnOkClick(wxCommandEvent& event);
  wxBitmap GetBitmapResource(const wxString& name);
  wxIcon GetIconResource(const wxString& name);
  static bool ShowToolTips();

  // The pointers have no initialisers here, so they must be set before anything reads them.
  wxStaticText* m_programVersionText;
  wxStaticText* m_sdkVersionText;
  wxStaticText* m_companyText;
  wxStaticText* m_noticeText;
  wxButton* m_okButton;
  wxString m_sdkVersion;
};

class ProgressDialog : public wxDialog {
  wxDECLARE_DYNAMIC_CLASS(ProgressDialog);
  wxDECLARE_EVENT_TABLE();

 public:
  ProgressDialog();
  ProgressDialog(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                 long style);
  ~ProgressDialog() override;
  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
              long style);
  void Init();
  void CreateControls();
  // The text arrives by value, so changes made to it inside do not reach the caller.
  void AppendLine(wxString text, bool sameLine);
  void ClearTaskList();
  wxBitmap GetBitmapResource(const wxString& name);
  wxIcon GetIconResource(const wxString& name);
  static bool ShowToolTips();

  wxStaticText* m_taskListLabel;
  wxTextCtrl* m_taskList;
  // Has no initialiser, so it needs a value before the first line is appended.
  bool m_hasText;
};
