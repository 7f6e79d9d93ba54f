/*
 * Builds the two modal dialogs of a video recording and sets the defaults of the encoder
 * parameters. The settings dialog keeps each choice's value as client data; OK asks for a file
 * name and turns the selections into m_params, which the caller reads after ShowModal and which
 * stays empty if no file was chosen. The progress dialog counts its remaining time down in Update
 * and ends itself once that is below zero. In both, Init clears the control pointers and Create
 * then builds the window, so the controls can be used only after Create.
 */
#include "app/recorddialogs.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include "app/ControlCenterIds.h"

// OnOkClick replaces codec, frameRate, gopSize, resolution and quality; enabled, profile, mode,
// rateControl and bitrate go to the caller with the values set here.
kcapcc::VideoEncoderParams_t::VideoEncoderParams_t() : kCAPVideoEncoderParams_t() {
  enabled = false;
  codec = kCAPVideoCodec_H264;
  profile = 0;
  mode = 0;
  frameRate = 30;
  resolution = kCAPVideoResolution_2CIF;
  rateControl = kCAPRateControl_VBR;
  quality = 8;
  gopSize = 30;
  bitrate = 1000000;
}

namespace {
// Reads back a number that Data() stored in the client data pointer itself; nothing is allocated,
// so nothing has to be freed. The step through intptr_t allows narrowing to a 32-bit type where
// pointers have 64 bits. Without a selection the result is T(), which is 0 for numbers.
template <typename T>
T ClientValue(wxChoice* choice) {
  const int selection = choice->GetSelection();
  if (selection < 0) return T();
  return static_cast<T>(reinterpret_cast<intptr_t>(choice->GetClientData(static_cast<unsigned>(selection))));
}
void* Data(intptr_t v) { return reinterpret_cast<void*>(v); }
}  // namespace

// ---- RecordVideoDialog ---------------------------------------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(RecordVideoDialog, wxDialog);

// Only OK needs a handler of its own; wxDialog closes the window for wxID_CANCEL by itself.
wxBEGIN_EVENT_TABLE(RecordVideoDialog, wxDialog)
  EVT_BUTTON(wxID_OK, RecordVideoDialog::OnOkClick)
wxEND_EVENT_TABLE()

RecordVideoDialog::RecordVideoDialog() { Init(); }

RecordVideoDialog::RecordVideoDialog(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                     const wxSize& size, long style) {
  // Init has to run before Create: afterwards it would wipe the pointers that CreateControls has
  // just set.
  Init();
  Create(parent, id, caption, pos, size, style);
}

// Gives up only the dialog's share; a caller that copied the shared pointer keeps the parameters.
RecordVideoDialog::~RecordVideoDialog() { m_params.reset(); }

void RecordVideoDialog::Init() {
  m_videoFormatChoice = m_frameRateChoice = m_resolutionChoice = m_qualityChoice = m_durationChoice = nullptr;
  m_saveButton = m_cancelButton = nullptr;
}

bool RecordVideoDialog::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                               const wxSize& size, long style) {
  // Keeps command events of the controls from travelling up to the parent window's handlers.
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  wxDialog::Create(parent, id, caption, pos, size, style, wxDialogNameStr);
  CreateControls();
  // Fits the window to its controls and makes that the minimum size, so it replaces the size
  // passed in. The sizer exists only after CreateControls, and centring needs the final size.
  if (GetSizer() != nullptr) GetSizer()->SetSizeHints(this);
  Centre(wxBOTH);
  return true;
}

void RecordVideoDialog::CreateControls() {
  wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);
  wxPanel* panel = new wxPanel(this, ID_RECORD_PANEL, wxDefaultPosition, wxSize(450, 200), wxTAB_TRAVERSAL);
  top->Add(panel, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  wxBoxSizer* inner = new wxBoxSizer(wxVERTICAL);
  panel->SetSizer(inner);
  inner->Add(new wxBoxSizer(wxHORIZONTAL), 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  // Four columns hold two label and choice pairs a row. The five pairs fill 10 of the 12 cells,
  // which leaves the duration alone in the third row.
  wxFlexGridSizer* grid = new wxFlexGridSizer(3, 4, 0, 0);
  inner->Add(grid, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
  inner->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);

  const int captionFlags = wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL;
  const int centred = wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL | wxALL;
  // Adds a label and its empty choice to the next two grid cells, so the order of the calls below
  // decides the places on screen.
  auto pair = [&](const char* label, wxWindowID id, wxSize size, int labelFlags) {
    grid->Add(new wxStaticText(panel, wxID_STATIC, wxGetTranslation(label), wxDefaultPosition, wxDefaultSize, 0), 0,
              labelFlags, 5);
    wxChoice* choice = new wxChoice(panel, id, wxDefaultPosition, size, wxArrayString(), 0);
    grid->Add(choice, 0, centred, 5);
    return choice;
  };
  m_videoFormatChoice = pair("Video Format:", ID_VIDEO_FORMAT_CHOICE, wxDefaultSize, captionFlags);
  m_frameRateChoice = pair("Frame Rate:", ID_FRAME_RATE_CHOICE, wxSize(60, -1), captionFlags);
  m_resolutionChoice = pair("Resolution:", ID_RESOLUTION_CHOICE, wxDefaultSize, captionFlags);
  m_qualityChoice = pair("Quality:", ID_QUALITY_CHOICE, wxSize(60, -1), captionFlags);
  m_durationChoice = pair("Duration to Record:", ID_DURATION_CHOICE, wxDefaultSize, centred);

  m_saveButton = new wxButton(panel, wxID_OK, _("Save"), wxDefaultPosition, wxDefaultSize, 0);
  buttons->Add(m_saveButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  m_cancelButton = new wxButton(panel, wxID_CANCEL, _("Cancel"), wxDefaultPosition, wxDefaultSize, 0);
  buttons->Add(m_cancelButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  // Fills all five choices, so it must come after the last of them is created.
  PopulateChoices();
}

void RecordVideoDialog::PopulateChoices() {
  m_videoFormatChoice->Append("H264", Data(kCAPVideoCodec_H264));
  m_videoFormatChoice->Append("MJPEG", Data(kCAPVideoCodec_MJPEG));
  m_videoFormatChoice->SetSelection(0);
  for (unsigned i = 1; i <= 30; ++i) m_frameRateChoice->Append(wxString::Format("%u", i), Data(i));
  // The entries start at 1, so index 14 selects 15 frames per second, not the 30 of the parameter
  // constructor.
  m_frameRateChoice->SetSelection(14);
  m_resolutionChoice->Append("CIF", Data(kCAPVideoResolution_CIF));
  m_resolutionChoice->Append("2CIF", Data(kCAPVideoResolution_2CIF));
  m_resolutionChoice->Append("4CIF", Data(kCAPVideoResolution_4CIF));
  m_resolutionChoice->SetSelection(1);
  for (unsigned i = 1; i <= 10; ++i) m_qualityChoice->Append(wxString::Format("%u", i), Data(i));
  // Index 7 is quality 8.
  m_qualityChoice->SetSelection(7);
  // Durations are stored in seconds; the recording uses the number as the seconds of a wxTimeSpan.
  // Index 2 below preselects 60.
  m_durationChoice->Append("10 seconds", Data(10));
  m_durationChoice->Append("30 seconds", Data(30));
  m_durationChoice->Append("1 minute", Data(60));
  m_durationChoice->Append("5 minutes", Data(300));
  m_durationChoice->Append("10 minutes", Data(600));
  m_durationChoice->SetSelection(2);
}

void RecordVideoDialog::OnOkClick(wxCommandEvent& event) {
  // Lets wxDialog's own OK handling run after this method and close the dialog with wxID_OK. That
  // also happens when the file dialog is cancelled, so the caller must test m_params as well as
  // the result.
  event.Skip();
  const wxString wildcard = wxGetTranslation("PS file") + " (*.ps)|*.ps";
  wxFileDialog files(this, _("Save Video As"), wxEmptyString, "export", wildcard, wxFD_SAVE | wxFD_OVERWRITE_PROMPT,
                     wxDefaultPosition, wxDefaultSize);
  if (files.ShowModal() == wxID_OK) {
    m_params.reset(new kcapcc::VideoEncoderParams_t);
    wxString path = files.GetPath();
    // A name without an extension gets one: "clip" becomes "clip.ps", while "clip.mpg" stays as
    // typed.
    if (!wxFileName(path).HasExt()) path += ".ps";
    m_params->path = std::string(path.utf8_str());
    m_params->codec = ClientValue<uint32_t>(m_videoFormatChoice);
    m_params->frameRate = ClientValue<uint32_t>(m_frameRateChoice);
    // A group of pictures as long as the frame rate gives one key frame a second: 15 frames at 15
    // per second.
    m_params->gopSize = m_params->frameRate;
    m_params->resolution = ClientValue<uint32_t>(m_resolutionChoice);
    m_params->quality = ClientValue<uint32_t>(m_qualityChoice);
    m_params->duration = ClientValue<uint32_t>(m_durationChoice);
  } else {
    // Drops the parameters of an earlier OK, so that empty means no file was chosen.
    m_params.reset();
  }
}

wxBitmap RecordVideoDialog::GetBitmapResource(const wxString&) { return wxNullBitmap; }
wxIcon RecordVideoDialog::GetIconResource(const wxString&) { return wxNullIcon; }
bool RecordVideoDialog::ShowToolTips() { return true; }

// ---- RecordProgressDialog ------------------------------------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(RecordProgressDialog, wxDialog);

wxBEGIN_EVENT_TABLE(RecordProgressDialog, wxDialog)
wxEND_EVENT_TABLE()

RecordProgressDialog::RecordProgressDialog() : m_timeRemaining(0, 0, 0, 0) { Init(); }

RecordProgressDialog::RecordProgressDialog(wxWindow* parent, wxTimeSpan remaining, wxWindowID id,
                                           const wxString& caption, const wxPoint& pos, const wxSize& size,
                                           long style) {
  Init();
  // Must be set before Create, because CreateControls ends with an Update that shows this time.
  m_timeRemaining = remaining;
  Create(parent, id, caption, pos, size, style);
}

RecordProgressDialog::~RecordProgressDialog() = default;

void RecordProgressDialog::Init() {
  m_fileSizeLabel = m_framesLabel = m_timeRemainingLabel = nullptr;
  m_cancelButton = nullptr;
}

bool RecordProgressDialog::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                  const wxSize& size, long style) {
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  wxDialog::Create(parent, id, caption, pos, size, style, wxDialogNameStr);
  CreateControls();
  // The size passed in is kept here; no size hints are taken from the sizer.
  Centre(wxBOTH);
  return true;
}

void RecordProgressDialog::CreateControls() {
  wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);
  wxPanel* panel = new wxPanel(this, ID_RECORD_PROGRESS_PANEL, wxDefaultPosition, wxSize(200, -1), wxTAB_TRAVERSAL);
  top->Add(panel, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  wxBoxSizer* inner = new wxBoxSizer(wxVERTICAL);
  panel->SetSizer(inner);
  wxFlexGridSizer* grid = new wxFlexGridSizer(3, 2, 0, 0);
  inner->Add(grid, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  const int centred = wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL | wxALL;
  auto row = [&](const char* caption, wxWindowID id, const wxString& initial) {
    grid->Add(new wxStaticText(panel, wxID_STATIC, wxGetTranslation(caption), wxDefaultPosition, wxDefaultSize, 0),
              0, centred, 5);
    wxStaticText* value = new wxStaticText(panel, id, initial, wxDefaultPosition, wxDefaultSize, 0);
    grid->Add(value, 0, centred, 5);
    return value;
  };
  m_fileSizeLabel = row("File Size:", ID_FILESIZE_LABEL, _("0 MB"));
  m_framesLabel = row("Frames:", ID_FRAMES_LABEL, _("0"));
  m_timeRemainingLabel = row("Time Remaining:", ID_TIME_REMAINING_LABEL, wxEmptyString);
  m_cancelButton = new wxButton(panel, wxID_CANCEL, _("Cancel"), wxDefaultPosition, wxDefaultSize, 0);
  inner->Add(m_cancelButton, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  // Writes the starting texts without taking any time off. The dialog is not modal yet.
  Update(0, 0, 0);
}

// The elapsed seconds are those since the previous call, not since the start, because they are
// subtracted from the stored remainder. Frames and bytes are running totals.
void RecordProgressDialog::Update(int32_t elapsedSeconds, uint32_t frames, uint32_t bytes) {
  m_framesLabel->SetLabel(wxString::Format("%d", int(frames)));
  // 1048576 bytes make one MB here: 1572864 bytes show as "1.50 MB".
  m_fileSizeLabel->SetLabel(wxString::Format("%.2f MB", double(float(bytes) * (1.0f / 1048576.0f))));
  m_timeRemaining -= wxTimeSpan::Seconds(elapsedSeconds);
  // Zero is not negative: with 60 seconds and one call a second, the 60th call shows 00:00:00 and
  // the 61st ends the dialog.
  if (m_timeRemaining.IsNegative()) {
    // EndModal is valid only while the dialog is modal, and a further call may come after it has
    // ended.
    if (IsModal()) EndModal(wxID_CANCEL);
  } else {
    m_timeRemainingLabel->SetLabel(m_timeRemaining.Format());
  }
}

wxBitmap RecordProgressDialog::GetBitmapResource(const wxString&) { return wxNullBitmap; }
wxIcon RecordProgressDialog::GetIconResource(const wxString&) { return wxNullIcon; }
bool RecordProgressDialog::ShowToolTips() { return true; }
