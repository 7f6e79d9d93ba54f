// The main window's USB digital-I/O panel: the module shown, its points and
// the reports of its worker.
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/statbox.h>

#include "app/ControlCenterIds.h"
#include "app/mainframe.h"
#include "app/usbdioevents.h"
#include "usbdio/UsbDioError.h"

namespace {

constexpr size_t kUsbDioCells = 16;

// A module's 8-bit text: UTF-8 when it is, else Latin-1.
wxString Text8(const std::string& text) {
  // FromUTF8 gives an empty string for bytes that are not valid UTF-8, so an empty result from
  // non-empty text selects Latin-1. A lone byte 0xB5, for example, is invalid UTF-8 and comes out
  // as the micro sign.
  wxString s = wxString::FromUTF8(text.c_str(), text.size());
  if (s.empty() && !text.empty()) s = wxString(text.c_str(), wxConvISO8859_1, text.size());
  return s;
}

// Cells 1 to 15 are shown when the module has that many points, cell 16 only for exactly 16.
bool CellShown(size_t count, size_t cell) { return cell < kUsbDioCells ? count >= cell : count == kUsbDioCells; }

// Colour and text change together, and only when the text differs, so repeated reports of the same
// state cost no new layout. The comparison uses the translated text.
void ShowStateLabel(wxStaticText* label, bool on) {
  const wxString text = on ? _("Yes") : _("No");
  if (label->GetLabel() == text) return;
  label->SetForegroundColour(on ? *wxGREEN : *wxRED);
  label->SetLabel(text);
  // "Yes" and "No" differ in width, so the sizer has to place the label again.
  if (wxSizer* sizer = label->GetContainingSizer()) sizer->Layout();
}

}  // namespace

// Switches the panel to the module at m_usbDioIndex: close the old one, begin a new session, open,
// start the worker, then fill the cells. With no serial numbers known it returns before touching
// the device or the panel.
void Mainframe::RefreshUsbDioPanel() {
  if (m_usbDioSerials.empty()) return;
  m_usbDioDevice.Close();
  // Reports of the worker just ended are stale from here on.
  m_usbDioSession = NextUsbDioSession();
  // An error kept from the previous module would otherwise be named as the cause when the new one
  // stops.
  m_usbDioLastError = 0;
  // The range tests come first, so the list is not indexed with -1 or a position past its end.
  if (m_usbDioIndex < 0 || static_cast<size_t>(m_usbDioIndex) >= m_usbDioSerials.size() ||
      m_usbDioDevice.OpenBySerial(m_usbDioSerials[m_usbDioIndex]) != kUsbDioOk) {
    // On this path no callback is set and no worker started; the column is laid out again to close
    // the gap.
    m_usbDioPanel->Hide();
    m_leftColumnSizer->Layout();
    return;
  }
  m_usbDioChoice->Enable(m_usbDioSerials.size() > 1);
  // The cast gives null when the panel has no sizer or one of another kind; the title is then left
  // alone.
  if (wxStaticBoxSizer* box = dynamic_cast<wxStaticBoxSizer*>(m_usbDioPanel->GetSizer())) {
    box->GetStaticBox()->SetLabel(Text8(m_usbDioDevice.GetName()));
  }
  m_usbDioSerialValue->SetLabel(Text8(m_usbDioDevice.GetSerialNumber()));
  m_usbDioFirmwareValue->SetLabel(Text8(m_usbDioDevice.GetFirmwareVersion()));
  m_usbDioHardwareValue->SetLabel(Text8(m_usbDioDevice.GetHardwareVersion()));

  // Both callbacks are in place before the worker starts, so its first reports are not missed.
  // They only queue events, since widgets may be touched on the GUI thread alone, and those events
  // already carry the new session number.
  m_usbDioDevice.SetInputCallback(PostUsbDioPointEvent);
  m_usbDioDevice.SetErrorCallback(PostUsbDioErrorEvent);
  (void)m_usbDioDevice.StartWorker();
  // The check boxes of a module whose worker ended work again.
  for (wxCheckBox* check : m_usbDioOutputChecks) check->Enable(true);

  wxPanel* const inputCells[kUsbDioCells] = {
      m_usbDioInputCell1,  m_usbDioInputCell2,  m_usbDioInputCell3,  m_usbDioInputCell4,
      m_usbDioInputCell5,  m_usbDioInputCell6,  m_usbDioInputCell7,  m_usbDioInputCell8,
      m_usbDioInputCell9,  m_usbDioInputCell10, m_usbDioInputCell11, m_usbDioInputCell12,
      m_usbDioInputCell13, m_usbDioInputCell14, m_usbDioInputCell15, m_usbDioInputCell16};
  wxPanel* const outputCells[kUsbDioCells] = {
      m_usbDioOutputCell1,  m_usbDioOutputCell2,  m_usbDioOutputCell3,  m_usbDioOutputCell4,
      m_usbDioOutputCell5,  m_usbDioOutputCell6,  m_usbDioOutputCell7,  m_usbDioOutputCell8,
      m_usbDioOutputCell9,  m_usbDioOutputCell10, m_usbDioOutputCell11, m_usbDioOutputCell12,
      m_usbDioOutputCell13, m_usbDioOutputCell14, m_usbDioOutputCell15, m_usbDioOutputCell16};

  const size_t inputs = m_usbDioDevice.GetInputCount();
  m_usbDioInputCountValue->SetLabel(wxString::Format("%d", static_cast<int>(inputs)));
  // k counts from 1 like the cell names: a module with 8 inputs shows cells 1 to 8 and hides 9 to
  // 16.
  for (size_t k = 1; k <= kUsbDioCells; ++k) inputCells[k - 1]->Show(CellShown(inputs, k));
  // The first states are read directly; later changes arrive through OnUsbDioEvent.
  RefreshUsbDioInputs();

  const size_t outputs = m_usbDioDevice.GetOutputCount();
  m_usbDioOutputCountValue->SetLabel(wxString::Format("%d", static_cast<int>(outputs)));
  for (size_t k = 1; k <= kUsbDioCells; ++k) outputCells[k - 1]->Show(CellShown(outputs, k));
  RefreshUsbDioOutputs();

  if (wxSizer* column = m_usbDioPanel->GetContainingSizer()) column->Fit(m_usbDioPanel);
  m_usbDioPanel->Layout();
  m_mainPanel->Layout();
}

void Mainframe::RefreshUsbDioInputs() {
  for (size_t i = 0; i < m_usbDioDevice.GetInputCount() && i < m_usbDioInputStates.size(); ++i) {
    const int v = m_usbDioDevice.GetInput(i);
    // A negative result carries no state, so the label keeps what it showed.
    if (v < 0) continue;
    ShowStateLabel(m_usbDioInputStates[i], v == 1);
  }
}

void Mainframe::RefreshUsbDioOutputs() {
  for (size_t i = 0; i < m_usbDioDevice.GetOutputCount() && i < m_usbDioOutputChecks.size(); ++i) {
    const int v = m_usbDioDevice.GetOutput(i);
    if (v < 0) continue;
    wxCheckBox* check = m_usbDioOutputChecks[i];
    // SetValue sends no check box event, so updating the box here does not run
    // OnOutputCheckboxClick and switch the output again.
    if (check->IsChecked() != (v == 1)) {
      check->SetValue(v == 1);
      if (wxSizer* sizer = check->GetContainingSizer()) sizer->Layout();
    }
  }
}

void Mainframe::UpdateUsbDioPoint(int point, bool on, UsbDioDevice* device) {
  // The serial numbers are compared so that a report of another module cannot change the labels of
  // the one shown.
  if (device == nullptr || device->GetUsbSerial() != m_usbDioDevice.GetUsbSerial()) return;
  if (point < 0 || static_cast<size_t>(point) >= m_usbDioInputStates.size()) return;
  ShowStateLabel(m_usbDioInputStates[point], on);
}

void Mainframe::OnUsbDioChoiceSelected(wxCommandEvent& event) {
  // The selected position is used directly as an index into m_usbDioSerials, so the choice must
  // list the modules in that order.
  m_usbDioIndex = event.GetInt();
  RefreshUsbDioPanel();
  event.Skip();
}

void Mainframe::OnOutputCheckboxClick(wxCommandEvent& event) {
  for (size_t i = 0; i < m_usbDioDevice.GetOutputCount(); ++i) {
    // The check box ids must be consecutive: ID_USBDIO_OUTPUT_CHECK1 + 4 switches output 4, the
    // fifth. A box beyond the module's output count matches nothing.
    if (event.GetId() == ID_USBDIO_OUTPUT_CHECK1 + static_cast<int>(i)) {
      m_usbDioDevice.SetOutput(i, event.IsChecked());
      break;
    }
  }
  if (!m_videoTiles.empty()) m_videoTiles[0].picture->SetFocus();
  event.Skip();
}

void Mainframe::OnUsbDioEvent(wxCommandEvent& event) {
  // Reports of a module closed since are stale.
  const UsbDioEvent* report = dynamic_cast<const UsbDioEvent*>(&event);
  if (report == nullptr || report->Session() != m_usbDioSession) return;
  // PostUsbDioPointEvent packs these fields: the point as the int, 1 for on as the extra long, the
  // device as client data.
  UpdateUsbDioPoint(event.GetInt(), event.GetExtraLong() == 1, static_cast<UsbDioDevice*>(event.GetClientData()));
}

// Writes the debug log for reports of any session, but lets only those of the current session
// change the panel.
void Mainframe::OnUsbDioError(wxCommandEvent& event) {
  const int code = event.GetInt();
  UsbDioDevice* device = static_cast<UsbDioDevice*>(event.GetClientData());
  if (wxLog::IsLevelEnabled(wxLOG_Debug, wxLOG_COMPONENT)) {
    wxLogger(wxLOG_Debug, __FILE__, __LINE__, "Mainframe::OnUsbDioError", wxLOG_COMPONENT)
        .Log("USBDIO error #%d Index: %d %s ", code, device != nullptr ? device->GetSettingsSlot() : -1,
             UsbDioErrorText(code));
  }
  const UsbDioEvent* report = dynamic_cast<const UsbDioEvent*>(&event);
  if (report == nullptr || report->Session() != m_usbDioSession) return;
  if (code != kUsbDioStopped) {
    // An error alone does not disable anything; it is kept as the cause to name when the stop
    // report follows.
    if (code != kUsbDioOk) m_usbDioLastError = code;
    return;
  }
  // The worker of the module shown ended: its states are no longer live and its
  // outputs no longer switch until the module is selected again.
  for (wxCheckBox* check : m_usbDioOutputChecks) check->Enable(false);
  // With an error remembered the warning names that error; a stop without one names kUsbDioStopped
  // itself.
  const int cause = m_usbDioLastError != kUsbDioOk ? m_usbDioLastError : kUsbDioStopped;
  wxLogWarning(_("USB digital I/O module %s (%s) stopped: %s"), Text8(m_usbDioDevice.GetName()),
               Text8(m_usbDioDevice.GetUsbSerial()), UsbDioErrorText(cause));
}
