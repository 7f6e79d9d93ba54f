// The recording settings dialog and the recording progress dialog.
#pragma once

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/datetime.h>
#include <wx/timer.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

#include "kcap_sdk.h"

namespace kcapcc {

// The settings of one recording: the library's encoder record first, so that the
// record itself can be handed to the library.
struct VideoEncoderParams_t : kCAPVideoEncoderParams_t {
  // Only duration has an initialiser in this struct and path starts empty; the fields of the
  // inherited encoder record depend on this constructor.
  VideoEncoderParams_t();
  // The string makes the whole struct unfit for memset or memcpy; only the inherited encoder
  // record may be treated as plain bytes.
  std::string path;
  uint32_t duration = 0;
};

}  // namespace kcapcc

class RecordVideoDialog : public wxDialog {
  wxDECLARE_DYNAMIC_CLASS(RecordVideoDialog);
  wxDECLARE_EVENT_TABLE();

 public:
  RecordVideoDialog();
  RecordVideoDialog(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                    const wxSize& size, long style);
  ~RecordVideoDialog() override;
  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
              long style);
  void Init();
  void CreateControls();
  void PopulateChoices();
  void OnOkClick(wxCommandEvent& event);
  wxBitmap GetBitmapResource(const wxString& name);
  wxIcon GetIconResource(const wxString& name);
  static bool ShowToolTips();

  wxChoice* m_videoFormatChoice;
  wxChoice* m_frameRateChoice;
  wxChoice* m_resolutionChoice;
  wxChoice* m_qualityChoice;
  wxChoice* m_durationChoice;
  wxButton* m_saveButton;
  wxButton* m_cancelButton;
  // A shared pointer, so the chosen settings can outlive the dialog: a caller that copies it may
  // destroy the dialog and still use them.
  boost::shared_ptr<kcapcc::VideoEncoderParams_t> m_params;
};

class RecordProgressDialog : public wxDialog {
  wxDECLARE_DYNAMIC_CLASS(RecordProgressDialog);
  wxDECLARE_EVENT_TABLE();

 public:
  RecordProgressDialog();
  // The remaining time is a parameter here but not of Create, so an object built in two steps has
  // to be given m_timeRemaining separately.
  RecordProgressDialog(wxWindow* parent, wxTimeSpan remaining, wxWindowID id, const wxString& caption,
                       const wxPoint& pos, const wxSize& size, long style);
  ~RecordProgressDialog() override;
  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
              long style);
  void Init();
  void CreateControls();
  using wxDialog::Update;
  // Without the using declaration above, this overload would hide the toolkit's own Update(),
  // which repaints the window at once. The byte count is 32 bits wide and so cannot exceed
  // 4294967295.
  void Update(int32_t elapsedSeconds, uint32_t frames, uint32_t bytes);
  wxBitmap GetBitmapResource(const wxString& name);
  wxIcon GetIconResource(const wxString& name);
  static bool ShowToolTips();

  wxStaticText* m_fileSizeLabel;
  wxStaticText* m_framesLabel;
  wxStaticText* m_timeRemainingLabel;
  wxButton* m_cancelButton;
  // A wxTimeSpan is signed, so subtracting more than is left gives a negative span rather than
  // stopping at zero.
  wxTimeSpan m_timeRemaining;
};
