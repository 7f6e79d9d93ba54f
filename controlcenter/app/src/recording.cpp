// The recording workflow of the main window.
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <cstring>

#include "app/ControlCenterIds.h"
#include "app/mainframe.h"
#include "app/recorddialogs.h"
#include "recorder/kCAPVideoRecorder.h"

namespace {

// Stream 0 of every channel off. A channel that fails does not leave the channels
// after it encoding; one that timed out (a starved board may answer late) is asked
// once more, unless the board stopped answering altogether.
kCAPStatus_t StopRecordStreams(const kCAPBoard& board) {
  // The first failure is the one returned; later ones are only logged.
  kCAPStatus_t first = kCAP_STATUS_SUCCESS;
  bool answering = true;
  for (uint32_t c = 0; c < board.m_caps.videoInputs; ++c) {
    const kCAPStreamId_t id = {c, 0};
    kCAPStatus_t status = kCAP_VideoEncoder_Start(board.m_boardIndex, id, false);
    if (status == kCAP_STATUS_TIMEOUT && answering) {
      status = kCAP_VideoEncoder_Start(board.m_boardIndex, id, false);
      // After a retry that also timed out, later channels are asked once each. For 16 channels
      // that all time out this makes 17 calls instead of 32.
      answering = status != kCAP_STATUS_TIMEOUT;
    }
    if (status != kCAP_STATUS_SUCCESS) {
      wxLogDebug("Board %u : Unable to DISABLE encoder channel %u", board.m_boardIndex, c);
      if (first == kCAP_STATUS_SUCCESS) first = status;
    }
  }
  return first;
}

}  // namespace

void Mainframe::OnRecordVideoMenuitemClick(wxCommandEvent&) {
  RecordVideoDialog settings(this, ID_RECORD_VIDEO_DIALOG, _("Record Video Dialog"), wxDefaultPosition,
                             wxSize(400, 300), kRecordDialogStyle);
  if (settings.ShowModal() != wxID_OK) return;
  // These local copies keep the parameters and the board alive while the dialogs below run their
  // own event loops, even if the selected board changes meanwhile.
  const boost::shared_ptr<kcapcc::VideoEncoderParams_t> params = settings.m_params;
  const boost::shared_ptr<kCAPBoard> board = SelectedBoard();
  // The parameters are empty when the settings were confirmed but the file dialog was cancelled.
  if (!params || !board) {
    m_recorder.reset();
    return;
  }
  m_recorder.reset(new kCAPVideoRecorder(params->path, kAudioEncoderParams.samplesPerBuffer, board->m_caps.videoInputs));
  // A board with 32 inputs writes stem0/stem1: those are the files that would be replaced.
  if (m_recorder->WritersInUse() == 2) {
    wxString existing;
    for (uint32_t w = 0; w < 2; ++w)
      if (wxFileName::FileExists(m_recorder->FileName(w))) existing += "\n" + wxString(m_recorder->FileName(w));
    if (!existing.empty() &&
        wxMessageBox(wxString::Format(_("These files already exist:%s\nDo you want to replace them?"), existing),
                     _("Record Video"), wxYES_NO | wxICON_QUESTION | wxCENTRE, this) != wxYES) {
      m_recorder.reset();
      return;
    }
  }
  // Must be empty before the streams start, since EndRecordingOnFailure does nothing while a
  // failure text is present.
  m_recordFailure.clear();
  m_recordCodec = params->codec;
  const kCAPStatus_t status = board->SetRecordStreams(true, params.get());
  if (status != kCAP_STATUS_SUCCESS) {
    // Channels already started are stopped again; nothing was written.
    StopRecordStreams(*board);
    m_recorder.reset();
    wxMessageBox(wxString::Format(_("Recording could not start:\n%s"), kCAP_Utility_StatusAsString(status)),
                 _("Record Video"), wxOK | wxICON_ERROR | wxCENTRE, this);
    return;
  }
  RecordProgressDialog* progress =
      new RecordProgressDialog(this, wxTimeSpan(0, 0, params->duration, 0), ID_RECORD_PROGRESS_DIALOG,
                               _("Record Progress Dialog"), wxDefaultPosition, wxSize(300, 150), kRecordDialogStyle);
  wxTimer* timer = new wxTimer(this, RecordTimerId);
  // OnRecordTimer finds the dialog through this pointer, so the timer has to be stopped before the
  // dialog is destroyed.
  timer->SetClientData(progress);
  // One tick a second matches the 1 second that OnRecordTimer passes to Update.
  timer->Start(1000, wxTIMER_CONTINUOUS);
  m_recordProgress = progress;
  // Blocks until Cancel, the end of the time or a failure closes the dialog; timer events are
  // handled meanwhile. The result is not needed, because all three end in the same clean-up.
  progress->ShowModal();
  m_recordProgress = nullptr;
  // The order matters: the streams are stopped and m_recorderOpened is cleared before the recorder
  // closes its files.
  StopRecordStreams(*board);
  m_recorderOpened = false;
  if (m_recorder) m_recorder->Close();
  timer->Stop();
  delete timer;
  progress->Destroy();
  // Picks up a failure that EndRecordingOnFailure has not noted. The text must be taken before the
  // recorder is released.
  if (m_recorder && m_recorder->Failed() && m_recordFailure.empty()) {
    m_recordFailure = wxString::Format("%s:\n%s", m_recorder->FailedFile(), std::strerror(m_recorder->FailedError()));
  }
  m_recorder.reset();
  if (!m_recordFailure.empty()) {
    // The member is cleared before the message box, which runs an event loop of its own.
    const wxString text = m_recordFailure;
    m_recordFailure.clear();
    wxMessageBox(wxString::Format(_("Recording stopped:\n%s"), text), _("Record Video"),
                 wxOK | wxICON_ERROR | wxCENTRE, this);
  }
}

// Notes the first failure of the recorder and closes the progress dialog;
// OnRecordVideoMenuitemClick then cleans up and shows the text. Further calls return at once
// because the text is already set. It ends a dialog, so it belongs on the GUI thread.
void Mainframe::EndRecordingOnFailure() {
  if (!m_recorder || !m_recorder->Failed() || !m_recordFailure.empty()) return;
  m_recordFailure = wxString::Format("%s:\n%s", m_recorder->FailedFile(), std::strerror(m_recorder->FailedError()));
  // Ended like "Cancel": no more frames reach the recorder.
  m_recorderOpened = false;
  if (m_recordProgress != nullptr && m_recordProgress->IsModal()) m_recordProgress->EndModal(wxID_CANCEL);
}

void Mainframe::OnRecordTimer(wxTimerEvent& event) {
  RecordProgressDialog* progress = static_cast<RecordProgressDialog*>(event.GetTimer().GetClientData());
  // A tick without a dialog or recorder has nothing to show.
  if (progress == nullptr || !m_recorder) return;
  progress->Update(1, m_recorder->m_frameCount, m_recorder->m_byteCount);
}
