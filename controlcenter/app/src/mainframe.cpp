/*
 * The main window: it starts the kCAP library, finds the boards and shows the selected one's
 * preview, status and sound. Create does the start-up in order and ends by selecting a board and
 * starting a one-second status timer. Notifications from the library's threads are queued as
 * events on this window; OnBoardEvent then hands each to the handler for its type on the GUI
 * thread. The selection in m_boardChoice is the shared state the handlers go by: it indexes
 * m_initializedBoards, whereas events carry the library's own board index. On destruction the
 * library is closed before the window stops being the event target.
 */
#include "app/mainframe.h"

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/dcclient.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <chrono>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/ControlCenterIds.h"
#include "app/boardevents.h"
#include "app/dialogs.h"
#include "app/recorddialogs.h"
#include "app/usbdioevents.h"
#include "media/ImageConverter.h"
#include "recorder/kCAPVideoRecorder.h"
#include "usbdio/UsbDioDiscovery.h"

// Process-wide ids and event types, allocated before the event table below is built.
const wxWindowID RecordTimerId = wxNewId();
const wxWindowID StatusTimerId = wxNewId();
const wxEventType BoardEventType = wxNewEventType();
const wxEventType UsbDioPointEventType = wxNewEventType();
const wxEventType UsbDioErrorEventType = wxNewEventType();

wxIMPLEMENT_CLASS(Mainframe, wxFrame);

// clang-format off
wxBEGIN_EVENT_TABLE(Mainframe, wxFrame)
  EVT_CLOSE(Mainframe::OnCloseWindow)
  EVT_MENU(ID_EXIT_MENUITEM, Mainframe::OnExitMenuitemClick)
  EVT_MENU(ID_RECORD_VIDEO_MENUITEM, Mainframe::OnRecordVideoMenuitemClick)
  EVT_MENU(ID_ABOUT_MENUITEM, Mainframe::OnAboutMenuitemClick)
  EVT_CHOICE(ID_BOARD_CHOICE, Mainframe::OnBoardChoiceSelected)
  EVT_CHOICE(ID_USBDIO_CHOICE, Mainframe::OnUsbDioChoiceSelected)
  EVT_CHECKBOX(20001, Mainframe::OnOutputCheckboxClick)
  EVT_CHECKBOX(20002, Mainframe::OnOutputCheckboxClick)
  EVT_CHECKBOX(20003, Mainframe::OnOutputCheckboxClick)
  EVT_CHECKBOX(20004, Mainframe::OnOutputCheckboxClick)
  EVT_CHECKBOX(20005, Mainframe::OnOutputCheckboxClick)
  EVT_CHECKBOX(20006, Mainframe::OnOutputCheckboxClick)
  EVT_CHECKBOX(20007, Mainframe::OnOutputCheckboxClick)
  EVT_CHECKBOX(20008, Mainframe::OnOutputCheckboxClick)
  EVT_CHECKBOX(20009, Mainframe::OnOutputCheckboxClick)
  EVT_CHECKBOX(20010, Mainframe::OnOutputCheckboxClick)
  EVT_CHECKBOX(20011, Mainframe::OnOutputCheckboxClick)
  EVT_CHECKBOX(20012, Mainframe::OnOutputCheckboxClick)
  EVT_CHECKBOX(20013, Mainframe::OnOutputCheckboxClick)
  EVT_CHECKBOX(20014, Mainframe::OnOutputCheckboxClick)
  EVT_CHECKBOX(20015, Mainframe::OnOutputCheckboxClick)
  EVT_CHECKBOX(20016, Mainframe::OnOutputCheckboxClick)
  EVT_CHOICE(ID_AUDIO_CHANNEL_CHOICE, Mainframe::OnAudioChannelChoiceSelected)
  EVT_COMMAND(wxID_ANY, BoardEventType, Mainframe::OnBoardEvent)
  EVT_COMMAND(wxID_ANY, UsbDioPointEventType, Mainframe::OnUsbDioEvent)
  EVT_COMMAND(wxID_ANY, UsbDioErrorEventType, Mainframe::OnUsbDioError)
  EVT_TIMER(RecordTimerId, Mainframe::OnRecordTimer)
  EVT_TIMER(StatusTimerId, Mainframe::OnStatusTimer)
wxEND_EVENT_TABLE()
// clang-format on

namespace {

constexpr uint32_t kInitWaitMs = 20000;
// 16-bit samples of one decoded audio frame; shared by every call (GUI thread only).
int16_t g_decodeBuffer[524288 / sizeof(int16_t)];

// The box is modal, so Create returns its failure only after the user has closed it.
void ShowInitFailure(kCAPStatus_t status) {
  wxMessageBox(wxString::Format(_("kCAP Initialization failed:\n%s"), kCAP_Utility_StatusAsString(status)),
               _("kCAP System Init"), kInitErrorBoxStyle, nullptr);
}

}  // namespace

// Clears the members only. The window, the decoder's set-up and the timer's owner come with the
// other constructor.
Mainframe::Mainframe() {
  m_audioDecompressor.Clear();
  Init();
}

Mainframe::Mainframe(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                     const wxSize& size, long style) {
  m_audioDecompressor.Clear();
  Init();
  // Codec and rate must match what kAudioEncoderParams and the system parameters request;
  // SetupPortAudio opens its output at the same 8000 Hz.
  m_audioDecompressor.Init(MediaCodec::G711U, 8000, 0);
  // Create starts the timer, so the owner and the id that the event table routes to OnStatusTimer
  // must be set before it.
  m_statusTimer.SetOwner(this, StatusTimerId);
  // Create can fail before or after the controls exist, hence the null tests. Close leads to a
  // deferred deletion of the frame, so the constructor still finishes on a live object.
  if (!Create(parent, id, caption, pos, size, style)) {
    if (m_videoPanel != nullptr) m_videoPanel->Hide();
    if (m_mainPanel != nullptr) m_mainPanel->Hide();
    Close(false);
  }
}

// Puts the members in a known state before a window exists. CurrentBoardIndex and the
// constructor's failure path rely on the null pointers.
void Mainframe::Init() {
  m_fileMenu = m_recordMenu = m_helpMenu = nullptr;
  m_mainPanel = m_boardPanel = m_videoPanel = nullptr;
  m_mainSizer = m_leftColumnSizer = m_rightColumnSizer = nullptr;
  m_boardChoice = m_audioChannelChoice = nullptr;
  m_boardInfoGrid = m_videoInfoGrid = nullptr;
  m_serialNumberValue = m_revAssemblyValue = m_temperatureValue = m_fanSpeedValue = m_cpuLoadValue = nullptr;
  m_voltageValue = m_audioInputsValue = m_audioOutputsValue = m_driverValue = m_firmwareValue = nullptr;
  m_bootloaderValue = m_button0Caption = m_button0Value = m_button1Caption = m_button1Value = nullptr;
  m_videoInputsValue = m_videoOutputsValue = m_encodersValue = m_decodersValue = m_standardValue = nullptr;
  for (wxBoxSizer*& s : m_videoRowSizers) s = nullptr;
  m_detectRow1Panel = m_detect1to8Panel = m_detect9to16Panel = m_detectRow2Panel = m_detect17to32Panel = nullptr;
  InitUsbDioLayout();
  m_audioStream = nullptr;
  m_recorderOpened = false;
  // Separate from m_audioStream because a stream can be open without having started; only this
  // flag permits writing to it.
  m_audioStreamReady = false;
  m_selectedAudioChannel = 0;
}

// Returns true only once a board is selected and the status timer runs. It returns false, with the
// window already made, when the library does not start, no board is found or none could be read
// completely.
bool Mainframe::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                       const wxSize& size, long style) {
  if (!wxFrame::Create(parent, id, caption, pos, size, style, wxFrameNameStr)) return false;
  // From here on the library's threads may queue their notifications on this window.
  SetBoardEventTarget(this);
  SetUsbDioEventTarget(this);
  // Tells the destructor that this window registered itself as event target and has to withdraw.
  m_published = true;
  CreateControls();
  Centre(wxBOTH);

  // Held by a shared pointer so that the dialog is deleted on each return path below, the failures
  // included.
  boost::shared_ptr<ProgressDialog> progress(new ProgressDialog(
      this, ID_PROGRESS_DIALOG, _("kCAP Setup Progress"), wxDefaultPosition, wxSize(315, 160), kProgressDialogStyle));
  progress->SetTitle(_("kCAP Board Search Progress"));
  progress->ClearTaskList();
  progress->Show(true);
  progress->AppendLine(_("Searching for kCAP boards..."), false);

  kCAPSystemParams_t params;
  std::memset(&params, 0, sizeof params);
  params.videoInStd = kCAPVideoInStandard_AUTO;
  // Has to agree with the 8000 Hz of the decoder and of the PortAudio stream, or the sound would
  // play at the wrong speed.
  params.audioSampleRate = kCAPAudioSamplingRate_8KHz;
  params.temperatureThreshold = 40;
  params.ipcTimeoutMs = 0;
  // The copy stops one byte short of the field, and the memset above left that byte zero, so the
  // name stays terminated.
  std::strncpy(params.logFileName, "kcapsdk", sizeof params.logFileName - 1);
  params.logLevel = kCAPDebugLevel_DEBUG;
  params.logControl = static_cast<int32_t>(0xFFFFFFFFu);
  params.autoTimeSyncMs = 100;

  uint32_t count = 0;
  (void)kCAP_System_GetBoardCount(&count);

  // The library blocks while it searches; the progress box stays painted meanwhile
  // (paint and size events only: no input, no notifications).
  kCAPStatus_t status = kCAP_STATUS_PENDING_OPEN;
  {
    // Tells the GUI thread when to stop waiting. The worker stores status first and done second,
    // and captures both by reference, so it must be joined before this block ends.
    std::atomic<bool> done{false};
    std::thread init([&] {
      status = kCAP_System_Init(&params, kInitWaitMs);
      done.store(true);
    });
    // Before the main loop runs there is no active loop: a temporary one serves.
    std::unique_ptr<wxEventLoopBase> temporary;
    // Declared after the temporary loop and so destroyed before it: the previous active loop is
    // restored while the temporary one still exists.
    std::unique_ptr<wxEventLoopActivator> activator;
    if (wxEventLoopBase::GetActive() == nullptr && wxTheApp != nullptr) {
      temporary.reset(wxTheApp->GetTraits()->CreateEventLoop());
      activator.reset(new wxEventLoopActivator(temporary.get()));
    }
    // Each pass repaints and then sleeps 20 ms, so the wait costs little processor time and ends
    // about one sleep after the worker at the latest.
    while (!done.load()) {
      if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_UI);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After the join status can be read without a race, and the references the worker captured are
    // no longer in use.
    init.join();
  }
  if (status != kCAP_STATUS_SUCCESS) {
    wxLogDebug("Failed to initialize kCAP System: %s", kCAP_Utility_StatusAsString(status));
    ShowInitFailure(status);
    return false;
  }
  // Asked again now that the library is up; this count drives the search below.
  status = kCAP_System_GetBoardCount(&count);
  if (status != kCAP_STATUS_SUCCESS) {
    wxLogDebug("Failed to get board count: %s", kCAP_Utility_StatusAsString(status));
    ShowInitFailure(status);
    return false;
  }
  if (count != 0) {
    // Events may be queued before the board list is filled. OnBoardEvent discards those that are
    // dispatched while the list is still empty.
    status = kCAP_System_SetCallback(BoardEventCallback, nullptr);
    if (status != kCAP_STATUS_SUCCESS) {
      wxLogDebug("Failed to set up callbacks: %s", kCAP_Utility_StatusAsString(status));
      ShowInitFailure(status);
      return false;
    }
  }
  DiscoverUsbDioDevices(m_usbDioSerials);
  if (count == 0) {
    wxMessageBox(_("No kCAP board(s) detected.\nEnsure that Pelmora service is not running.\nPlease check "
                   "connections and drivers before attempting to run again."),
                 _("kCAP System Init"), kNoBoardBoxStyle, nullptr);
    return false;
  }
  progress->AppendLine(wxString::Format(_(" %u board(s)"), count), true);
  for (uint32_t i = 0; i < count; ++i) {
    progress->AppendLine(wxString::Format(_("\nBoard %u: Querying board info..."), i), true);
    boost::shared_ptr<kCAPBoard> board(new kCAPBoard(i));
    // Only completely read boards are kept, so a position in this list can differ from the
    // library's index: if board 0 fails, board 1 sits at position 0. Library calls therefore use
    // m_boardIndex.
    if (board->m_initialized) m_initializedBoards.push_back(board);
  }
  for (size_t i = 0; i < m_initializedBoards.size(); ++i) {
    // Appended in list order, so the choice's selection can serve directly as the index into
    // m_initializedBoards.
    m_boardChoice->Append(m_initializedBoards[i]->GetName());
    if (i == 0) m_boardChoice->SetToolTip(m_initializedBoards[i]->GetName());
  }
  if (!m_initializedBoards.empty()) m_boardChoice->SetSelection(0);
  if (m_initializedBoards.empty()) return false;
  if (m_initializedBoards.size() >= 2) m_boardChoice->Enable(true);
  progress->Hide();
  // Setting the selection from code sends no choice event, so the first board has to be started
  // explicitly.
  SelectBoard(static_cast<int>(CurrentBoardIndex()));
  if (m_usbDioSerials.empty()) {
    m_usbDioPanel->Hide();
    // Lays the column out again so that the hidden panel leaves no gap.
    m_leftColumnSizer->Layout();
  } else {
    m_usbDioIndex = 0;
    for (const std::string& serial : m_usbDioSerials) m_usbDioChoice->Append(wxString::FromUTF8(serial.c_str()));
    // The choice shows the module the panel shows; without a selection its box stays blank.
    m_usbDioChoice->SetSelection(m_usbDioIndex);
    m_usbDioChoice->SetToolTip(wxString::FromUTF8(m_usbDioSerials[m_usbDioIndex].c_str()));
    RefreshUsbDioPanel();
  }
  // Started last, since each tick reads the selected board and writes to the information labels.
  m_statusTimer.Start(1000, wxTIMER_CONTINUOUS);
  return true;
}

// Also runs after a failed Create, so it undoes only what m_published and m_portAudioInitialized
// say was done. The library is closed first, while the event target is still set.
Mainframe::~Mainframe() {
  kCAP_System_Close();
  // The library calls back no more: stop taking notifications.
  if (m_published) SetBoardEventTarget(nullptr);
  // Stops the worker; its last reports go nowhere.
  m_usbDioDevice.Close();
  if (m_published) SetUsbDioEventTarget(nullptr);
  // Pa_Terminate also closes streams that are still open, so m_audioStream needs no call of its
  // own.
  if (m_portAudioInitialized) Pa_Terminate();
  m_statusTimer.Stop();
  m_audioDecompressor.Reset();
}

// With no choice control or no selection the answer is 0, which need not be a valid index: the
// list may be empty, so SelectedBoard checks it again.
unsigned Mainframe::CurrentBoardIndex() const {
  const int selection = m_boardChoice != nullptr ? m_boardChoice->GetSelection() : -1;
  return selection < 0 ? 0u : static_cast<unsigned>(selection);
}

// A negative index counts as 0. An index past the end, or an empty list, makes at() throw
// std::out_of_range.
boost::shared_ptr<kCAPBoard>& Mainframe::GetBoard(int index) {
  return m_initializedBoards.at(index < 0 ? 0 : static_cast<size_t>(index));
}

boost::shared_ptr<kCAPBoard>& Mainframe::CurrentBoard() { return GetBoard(static_cast<int>(CurrentBoardIndex())); }

// Gives an empty pointer when there is no board, so callers test the result. The returned copy
// keeps the board alive while they use it.
boost::shared_ptr<kCAPBoard> Mainframe::SelectedBoard() const {
  const unsigned index = CurrentBoardIndex();
  if (index >= m_initializedBoards.size()) return boost::shared_ptr<kCAPBoard>();
  return m_initializedBoards[index];
}

// Compares the library's index, not the position in the choice; the two differ once a board has
// been left out at start-up.
bool Mainframe::IsSelectedBoard(uint32_t boardIndex) const {
  const boost::shared_ptr<kCAPBoard> board = SelectedBoard();
  return board && board->m_boardIndex == boardIndex;
}

// Starts the board's streams and rebuilds the parts of the window that depend on it. The helpers
// called here look the board up through m_boardChoice, so index must equal the choice's current
// selection. A board chosen earlier is not stopped here; its frames are filtered out by
// IsSelectedBoard.
void Mainframe::SelectBoard(int index) {
  if (index < 0 || static_cast<size_t>(index) >= m_initializedBoards.size()) return;
  wxBusyCursor busy;
  boost::shared_ptr<kCAPBoard> board = GetBoard(index);
  board->SetPreviewStreams(true);
  board->SetAudioStreams(true);
  ShowButtonIndicators();
  UpdateBoardInfo();
  PopulateAudioChannelChoice();
  LayoutVideoTiles();
  board->SetVideoOutput();
}

// The window disappears at once, while Skip passes the event on to the default handler that
// destroys the frame and so shuts the library down.
void Mainframe::OnCloseWindow(wxCloseEvent& event) {
  Hide();
  event.Skip();
}

void Mainframe::OnExitMenuitemClick(wxCommandEvent&) { Close(false); }

void Mainframe::OnAboutMenuitemClick(wxCommandEvent&) {
  About about(this, ID_ABOUT_DIALOG, _("About kCAP Control Center"), wxDefaultPosition, wxSize(275, 200),
              kAboutDialogStyle);
  kCAPSDKInfo_t info;
  std::memset(&info, 0, sizeof info);
  // A failed query does not hold the dialog back; it opens with the SDK line blank.
  if (kCAP_System_SDKInfo(&info) != kCAP_STATUS_SUCCESS) {
    wxLogDebug("Failed to get sdk version info");
  } else {
    about.SetSdkVersion(int(info.major), int(info.minor), int(info.patch), int(info.build));
  }
  about.ShowModal();
}

void Mainframe::OnBoardChoiceSelected(wxCommandEvent& event) {
  SelectBoard(event.GetInt());
  event.Skip();
}

void Mainframe::OnAudioChannelChoiceSelected(wxCommandEvent& event) {
  ReadAudioChannelChoice(event);
  event.Skip();
}

// The channel number travels as the entry's client data, with -1 for "None". Entry 0 gives -1 and
// entry 1 gives channel 0, so the position itself must not be used as the channel.
void Mainframe::ReadAudioChannelChoice(wxCommandEvent&) {
  int selection = m_audioChannelChoice->GetSelection();
  if (selection < 0) selection = 0;
  if (static_cast<unsigned>(selection) >= m_audioChannelChoice->GetCount()) return;
  m_selectedAudioChannel =
      static_cast<int32_t>(reinterpret_cast<intptr_t>(m_audioChannelChoice->GetClientData(selection)));
}

// Polls the hardware on the GUI thread. Where a read fails, the labels go on showing the previous
// values.
void Mainframe::OnStatusTimer(wxTimerEvent&) {
  boost::shared_ptr<kCAPBoard> board = SelectedBoard();
  if (board) {
    board->UpdateStatus();
    UpdateBoardInfo();
  }
}

void Mainframe::OnBoardEvent(wxCommandEvent& event) {
  const BoardEvent* boardEvent = dynamic_cast<const BoardEvent*>(&event);
  // The event type alone does not prove the class, so an event that is no BoardEvent or carries no
  // copy is ignored.
  if (boardEvent == nullptr || boardEvent->Copy() == nullptr) return;
  // Nothing is dispatched without a board (a failed start-up).
  if (m_initializedBoards.empty()) return;
  const CopiedBoardEvent& copy = *boardEvent->Copy();
  const uint32_t board = copy.info.boardIndex;
  // The type decides which payload member is read, so each case must pass the member that belongs
  // to it.
  switch (copy.info.type) {
    case kCAPCallback_ENC_STREAM: HandleVideoCallback(board, &copy.payload.video); break;
    case kCAPCallback_AUD_STREAM: HandleAudioCallback(board, &copy.payload.audio); break;
    case kCAPCallback_TEMPERATURE:
      wxLogDebug("Temperature Callback");
      HandleTemperatureCallback(board, &copy.payload.event);
      break;
    case kCAPCallback_FANSPEED:
      wxLogDebug("Fanspeed Callback");
      HandleFanspeedCallback(board, &copy.payload.event);
      break;
    case kCAPCallback_BUTTON: HandleButtonCallback(board, &copy.payload.event); break;
    case kCAPCallback_INTEGRITY: HandleIntegrityCallback(board, &copy.payload.event); break;
    default: break;
  }
  // The copy goes with the event.
}

// ---- Live preview -------------------------------------------------------------------------------

void Mainframe::HandleVideoCallback(uint32_t boardIndex, const kCAPVideoFrameInfo_t* frame) {
  // Raw frames of stream 1 are drawn on a tile and frames of stream 0 go to the recorder. Frames
  // that get through either path, or match neither, still update the channel's signal display at
  // the end.
  if (frame == nullptr || !IsSelectedBoard(boardIndex)) return;
  const kCAPVideoFrameInfo_t& f = *frame;
  if (f.loss == 0 && f.codec == kCAPVideoCodec_RAW && f.stream == 1) {
    const int32_t tile = TileIndexForChannel(static_cast<int32_t>(f.channel));
    if (tile == -1) return;
    // A picture is drawn only when its planes lie inside the frame's data.
    const uint64_t needed = uint64_t(f.stride) * (uint64_t(f.height) + (uint64_t(f.height) + 1) / 2);
    // NV12 has a full-height brightness plane and a half-height colour plane, rounded up: stride
    // 352 and height 288 need 352 x (288 + 144) = 152064 bytes. The sum is done in 64 bits so that
    // large values cannot wrap and slip past the size check.
    if (f.width == 0 || f.width > f.stride || f.height == 0 || f.data == nullptr || needed > f.dataSize ||
        f.width > 8192 || f.height > 8192)
      return;
    wxPanel* picture = m_videoTiles[tile].picture;
    const wxSize size = picture->GetClientSize();
    if (size.GetWidth() <= 0 || size.GetHeight() <= 0) return;
    wxImage image(size.GetWidth(), size.GetHeight(), true);
    uint8_t* const planes[3] = {f.data, f.data + size_t(f.stride) * f.height, nullptr};
    // The colour samples are interleaved in the second plane, so the third has neither address nor
    // stride.
    const int strides[3] = {int(f.stride), int(f.stride), 0};
    // The picture is converted straight to the tile's size. wxImage stores three bytes per pixel
    // without padding, hence the row length of width times 3.
    ConvertImage(image.GetData(), size.GetWidth() * 3, size.GetWidth(), size.GetHeight(), planes, strides,
                 MediaFormat::NV12, int(f.width), int(f.height));
    wxBitmap bitmap(image);
    {
      wxClientDC dc(picture);
      dc.DrawBitmap(bitmap, 0, 0, false);
    }
    // Kept so that OnPicturePaint can restore the picture when the tile is uncovered before the
    // next frame arrives.
    m_tileBitmaps[tile] = bitmap;
  } else if (f.stream == 0 && m_recorder && !m_recorder->Failed()) {
    // Until the writers are open, frames are dropped up to the first I-frame of the recording's
    // codec, because a video that starts on a dependent frame cannot be decoded from its
    // beginning.
    if (m_recorderOpened) {
      m_recorder->WriteVideoPacket(f);
    } else if (f.frameType == kCAPFrameType_Iframe && f.codec == m_recordCodec) {
      // Every writer the board needs must open before anything is written; a frame of
      // the codec a channel had before the recording's does not choose the containers'.
      bool opened = m_recorder->Open(0, f.codec, f.width, f.height);
      if (opened && m_recorder->WritersInUse() == 2) opened = m_recorder->Open(1, f.codec, f.width, f.height);
      m_recorderOpened = opened;
      if (m_recorderOpened) m_recorder->WriteVideoPacket(f);
    }
    // Checked after opening as well as after writing, so a failure in either step ends the
    // recording.
    if (m_recorder->Failed()) EndRecordingOnFailure();
  }
  UpdateChannelSignal(static_cast<int32_t>(f.channel), f.loss == 0);
}

// Finds the tile for a channel by counting the shown panels. With 16 encoders tiles 0-3, 6-9,
// 12-15 and 18-21 are shown, so channel 4 is tile 6 and channel 15 is tile 21. Channels from 31 up
// give tile 31 without a search; -1 means there is no tile.
int32_t Mainframe::TileIndexForChannel(int32_t channel) {
  if (channel >= 31) return 31;
  if (channel < 0) return -1;
  int32_t shown = 0;
  for (int32_t t = 0; t < 32 && t < int32_t(m_videoTiles.size()); ++t) {
    if (!m_videoTiles[t].panel->IsShown()) continue;
    if (shown == channel) return t;
    ++shown;
  }
  return -1;
}

// Shows or hides everything inside a tile but not the tile's own panel, so an emptied panel can go
// on filling its place in the layout. Children with children of their own are also enabled or
// disabled, and the walk goes down into them.
void Mainframe::ShowTileContents(int32_t tile, bool show) {
  struct Walk {
    static void Apply(wxWindow* window, bool show) {
      for (wxWindow* child : window->GetChildren()) {
        child->Show(show);
        if (!child->GetChildren().empty()) {
          child->Enable(show);
          Apply(child, show);
        }
      }
    }
  };
  Walk::Apply(m_videoTiles[tile].panel, show);
}

void Mainframe::HideTileContents(int32_t tile) { ShowTileContents(tile, false); }

void Mainframe::ShowTile(int32_t tile, bool show) {
  ShowTileContents(tile, show);
  m_videoTiles[tile].panel->Show(show);
}

void Mainframe::SetTileNumber(int32_t tile) {
  m_videoTiles[tile].channelLabel->SetLabel(wxString::Format(_("%d"), tile + 1));
}

// Chooses the tiles for the board's encoder count. The ranges begin six apart, as in a grid six
// tiles wide: 8 encoders take three rows of three, with tile 14 as an empty ninth place. Counts
// other than 8, 16 and 32 leave the present arrangement and only renumber it.
void Mainframe::LayoutVideoTiles() {
  const boost::shared_ptr<kCAPBoard> board = SelectedBoard();
  if (!board) return;
  const uint32_t n = board->m_caps.videoEncoders;
  auto apply = [&](std::initializer_list<std::pair<int, int>> shownRanges, std::initializer_list<int> placeholders) {
    // Goes through all 36 tiles each time, so nothing remains visible from the board selected
    // before.
    for (int t = 0; t < 36; ++t) {
      bool shown = false;
      for (const auto& r : shownRanges) shown = shown || (t >= r.first && t <= r.second);
      bool placeholder = false;
      for (int p : placeholders) placeholder = placeholder || t == p;
      if (shown) {
        ShowTileContents(t, true);
        m_videoTiles[t].panel->Show(true);
      } else if (placeholder) {
        ShowTileContents(t, false);
        m_videoTiles[t].panel->Show(true);
      } else {
        ShowTileContents(t, false);
        m_videoTiles[t].panel->Show(false);
      }
    }
  };
  if (n == 8) {
    apply({{0, 2}, {6, 8}, {12, 13}}, {14});
    m_detect1to8Panel->Show(true);
    m_detect9to16Panel->Show(false);
    m_detectRow2Panel->Show(false);
  } else if (n == 16) {
    apply({{0, 3}, {6, 9}, {12, 15}, {18, 21}}, {});
    m_detect1to8Panel->Show(true);
    m_detect9to16Panel->Show(true);
    m_detectRow2Panel->Show(false);
  } else if (n == 32) {
    apply({{0, 31}}, {32, 33, 34, 35});
    m_detect1to8Panel->Show(true);
    m_detect9to16Panel->Show(true);
    m_detectRow2Panel->Show(true);
  }
  // Numbers follow the shown panels in the order TileIndexForChannel counts them, so label n
  // belongs to channel n - 1: with 16 encoders tile 6 is labelled 5 and shows channel 4.
  int number = 1;
  for (int t = 0; t < 32; ++t) {
    if (!m_videoTiles[t].panel->IsShown()) continue;
    m_videoTiles[t].channelLabel->SetLabel(wxString::Format(_("%d"), number++));
  }
  m_videoPanel->Layout();
}

// Runs for each frame and for each loss event, and updates two places: the tile's loss label and
// the channel's cell in the detection table.
void Mainframe::UpdateChannelSignal(int32_t channel, bool detected) {
  const int32_t tile = TileIndexForChannel(channel);
  if (tile == -1 || channel < 0 || channel >= int32_t(m_detectCells.size())) return;
  const wxString text = detected ? _("Yes") : _("No");
  const wxColour colour = detected ? *wxGREEN : *wxRED;
  if (detected) {
    m_videoTiles[tile].lossLabel->Hide();
  } else {
    m_videoTiles[tile].lossLabel->Show();
    // Without this OnPicturePaint would draw the last picture again after the signal has gone; the
    // refresh then erases it from the screen.
    m_tileBitmaps[tile] = wxNullBitmap;
    m_videoTiles[tile].picture->Refresh(true);
  }
  // The cells are indexed by channel and the tiles by position, so channel 4 of 16 uses cell 4 but
  // tile 6.
  wxStaticText* label = m_detectCells[channel].stateLabel;
  // Most calls change nothing, and leaving here spares a new layout for every frame.
  if (label->GetLabel() == text) return;
  label->SetLabel(text);
  label->SetForegroundColour(colour);
  label->Refresh(true);
  if (label->GetContainingSizer() != nullptr) label->GetContainingSizer()->Layout();
  m_videoTiles[tile].lossLabel->Show(!detected);
}

void Mainframe::OnPicturePaint(wxPaintEvent& event) {
  wxWindow* picture = static_cast<wxWindow*>(event.GetEventObject());
  // A paint handler must create this object even when it draws nothing, or the system may keep
  // sending paint events.
  wxPaintDC dc(picture);
  for (size_t t = 0; t < m_videoTiles.size(); ++t) {
    if (m_videoTiles[t].picture != picture) continue;
    const wxBitmap& bitmap = m_tileBitmaps[t];
    // A bitmap made before the tile was resized no longer fits and is skipped; the next frame
    // brings one of the right size.
    if (bitmap.IsOk() && bitmap.GetSize() == picture->GetClientSize()) dc.DrawBitmap(bitmap, 0, 0, false);
    break;
  }
}

// ---- Board information and status events ----------------------------------------------------------

void Mainframe::UpdateBoardInfo() {
  const boost::shared_ptr<kCAPBoard> board = SelectedBoard();
  if (!board) return;
  const kCAPBoardCaps_t& caps = board->m_caps;
  m_serialNumberValue->SetLabel(board->GetSerialNumberText());
  m_revAssemblyValue->SetLabel(board->GetRevAssemblyText());
  m_temperatureValue->SetLabel(board->GetTemperatureText());
  m_fanSpeedValue->SetLabel(board->GetFanSpeedText());
  m_cpuLoadValue->SetLabel(board->GetCpuLoadText());
  m_voltageValue->SetLabel(board->GetVoltageText());
  m_audioInputsValue->SetLabel(wxString::Format("%u", caps.audioInputs));
  m_audioOutputsValue->SetLabel(wxString::Format("%u", caps.audioOutputs));
  m_videoInputsValue->SetLabel(wxString::Format("%u", caps.videoInputs));
  m_videoOutputsValue->SetLabel(wxString::Format("%u", caps.videoOutputs));
  m_encodersValue->SetLabel(wxString::Format("%u", caps.videoEncoders));
  m_decodersValue->SetLabel(wxString::Format("%u", caps.videoDecoders));
  m_standardValue->SetLabel(board->GetVideoStandardText());
  m_driverValue->SetLabel(board->GetDriverVersionText());
  m_firmwareValue->SetLabel(board->GetFirmwareVersionText());
  m_bootloaderValue->SetLabel(board->GetBootloaderVersionText());
  // New texts may be wider or narrower than the old ones, so both columns are arranged again after
  // the labels are set.
  m_rightColumnSizer->Layout();
  m_leftColumnSizer->Layout();
}

void Mainframe::ShowButtonIndicators() {
  const boost::shared_ptr<kCAPBoard> board = SelectedBoard();
  if (!board) return;
  const uint32_t buttons = board->m_caps.buttons;
  m_button0Caption->Show(buttons > 0);
  m_button0Value->Show(buttons > 0);
  // The second indicator needs exactly two buttons, while the first appears from one button up.
  m_button1Caption->Show(buttons == 2);
  m_button1Value->Show(buttons == 2);
}

// The event serves only as a trigger: its payload is not read, and the text comes from the status
// that OnStatusTimer last stored.
void Mainframe::HandleTemperatureCallback(uint32_t boardIndex, const kCAPEventInfo_t*) {
  const boost::shared_ptr<kCAPBoard> board = SelectedBoard();
  if (!board || board->m_boardIndex != boardIndex) return;
  m_temperatureValue->SetLabel(board->GetTemperatureText());
}

void Mainframe::HandleFanspeedCallback(uint32_t boardIndex, const kCAPEventInfo_t*) {
  const boost::shared_ptr<kCAPBoard> board = SelectedBoard();
  if (!board || board->m_boardIndex != boardIndex) return;
  m_fanSpeedValue->SetLabel(board->GetFanSpeedText());
}

void Mainframe::HandleButtonCallback(uint32_t boardIndex, const kCAPEventInfo_t* event) {
  // A state of 0 changes nothing. Of the others, ASSERTED means pressed and the rest mean
  // released.
  if (event == nullptr || !IsSelectedBoard(boardIndex) || event->state == 0) return;
  // The cpu field tells which of the two indicators is meant; a value above 1 has none and is
  // ignored.
  wxStaticText* indicator = event->cpu == 0 ? m_button0Value : event->cpu == 1 ? m_button1Value : nullptr;
  if (indicator == nullptr) return;
  if (event->state == kCAPEventState_ASSERTED) {
    indicator->SetForegroundColour(*wxGREEN);
    indicator->SetLabel(_("Pressed"));
  } else {
    indicator->SetForegroundColour(*wxRED);
    indicator->SetLabel(_("Not Pressed"));
  }
}

void Mainframe::HandleIntegrityCallback(uint32_t boardIndex, const kCAPEventInfo_t* event) {
  if (event == nullptr || !IsSelectedBoard(boardIndex)) return;
  // Only a video loss changes the window: NORMAL says that the signal is back, ASSERTED that it is
  // gone. The other kinds are just logged.
  switch (event->integrity) {
    case kCAPIntegrity_VIDEOLOSS:
      wxLogDebug("Video Signal Loss Channel %u State: %d", event->channel, int(event->state));
      if (event->state == kCAPEventState_NORMAL)
        UpdateChannelSignal(static_cast<int32_t>(event->channel), true);
      else if (event->state == kCAPEventState_ASSERTED)
        UpdateChannelSignal(static_cast<int32_t>(event->channel), false);
      break;
    case kCAPIntegrity_VIDEODROP: wxLogDebug("Video Frame Drop"); break;
    case kCAPIntegrity_AUDIOLOSS: wxLogDebug("Audio Signal Loss"); break;
    case kCAPIntegrity_AUDIODROP: wxLogDebug("Audio Frame Drop"); break;
    case kCAPIntegrity_AUDIOSTALL: wxLogDebug("Audio Stall"); break;
    default: break;
  }
}

// ---- Audio monitoring ---------------------------------------------------------------------------

void Mainframe::PopulateAudioChannelChoice() {
  const boost::shared_ptr<kCAPBoard> board = SelectedBoard();
  if (!board) return;
  m_audioChannelChoice->Clear();
  // Channel numbers are stored as client data and shown one higher: two inputs give "None", "1",
  // "2" with the values -1, 0, 1.
  m_audioChannelChoice->Append(_("None"), reinterpret_cast<void*>(intptr_t(-1)));
  for (uint32_t i = 0; i < board->m_caps.audioInputs; ++i)
    m_audioChannelChoice->Append(wxString::Format("%u", i + 1), reinterpret_cast<void*>(intptr_t(i)));
  // Selecting from code sends no event, so m_selectedAudioChannel is set by hand below. Changing
  // boards thus silences the monitor until a channel is picked.
  m_audioChannelChoice->SetSelection(0);
  int selection = m_audioChannelChoice->GetSelection();
  if (selection < 0) selection = 0;
  m_selectedAudioChannel =
      static_cast<int32_t>(reinterpret_cast<intptr_t>(m_audioChannelChoice->GetClientData(selection)));
}

void Mainframe::HandleAudioCallback(uint32_t boardIndex, const kCAPAudioFrameInfo_t* frame) {
  if (frame == nullptr || !IsSelectedBoard(boardIndex) || frame->loss != 0 || frame->codec != kCAPAudioCodec_G711u)
    return;
  // The recorder gets the frames of every channel, before the test for the monitored one, but not
  // until the video side has opened the writers.
  if (m_recorder && m_recorderOpened && !m_recorder->Failed()) {
    m_recorder->WriteAudioPacket(*frame);
    if (m_recorder->Failed()) EndRecordingOnFailure();
  }
  // The test for -1 comes first because the cast would turn it into a very large channel number.
  if (m_selectedAudioChannel == -1 || static_cast<uint32_t>(m_selectedAudioChannel) != frame->channel) return;
  std::memset(g_decodeBuffer, 0, sizeof g_decodeBuffer);
  const int bytes = m_audioDecompressor.Decode(g_decodeBuffer, sizeof g_decodeBuffer, frame->data, frame->dataSize);
  // Decode reports bytes and a sample takes two: a packet of 1024 G.711 bytes becomes 2048 bytes,
  // or 1024 samples. An error or an empty result counts as no samples.
  const int samples = bytes > 0 ? bytes / 2 : 0;
  SetupPortAudio(samples);
  if (!m_audioStreamReady) return;
  const long available = Pa_GetStreamWriteAvailable(m_audioStream);
  // Writing more than fits would block the GUI thread, so the whole frame is dropped instead. A
  // negative error code from the query also ends up here.
  if (available < samples) {
    ++m_audioDrops;
    wxLogDebug("Audio frames dropped to keep from blocking %d", m_audioDrops);
    return;
  }
  const PaError result = Pa_WriteStream(m_audioStream, g_decodeBuffer, static_cast<unsigned long>(samples));
  if (result != paNoError) wxLogDebug("Failed write stream (%d) %s", int(result), Pa_GetErrorText(result));
}

// Called for each monitored frame but works only until the stream runs. If a step fails it
// returns, and the next frame tries again from there; the size of the frame that succeeds becomes
// the buffer size.
void Mainframe::SetupPortAudio(int framesPerBuffer) {
  if (m_audioStreamReady) return;
  if (!m_portAudioInitialized) {
    const PaError result = Pa_Initialize();
    if (result != paNoError) {
      wxLogDebug("Failed to init port audio (%d) %s", int(result), Pa_GetErrorText(result));
      return;
    }
    m_portAudioInitialized = true;
  }
  const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  if (device == paNoDevice) return;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  PaStreamParameters output;
  std::memset(&output, 0, sizeof output);
  output.device = device;
  output.channelCount = 1;
  output.sampleFormat = paInt16;
  output.suggestedLatency = info != nullptr ? info->defaultLowOutputLatency : 0.0;
  output.hostApiSpecificStreamInfo = nullptr;
  // A stream left from a failed start is closed before the next attempt.
  if (m_audioStream != nullptr) {
    Pa_CloseStream(m_audioStream);
    m_audioStream = nullptr;
  }
  // The null callback makes this a blocking stream, the kind Pa_WriteStream requires. The null
  // input makes it playback only.
  PaError result = Pa_OpenStream(&m_audioStream, nullptr, &output, 8000.0,
                                 static_cast<unsigned long>(framesPerBuffer < 0 ? 0 : framesPerBuffer), paNoFlag,
                                 nullptr, this);
  if (result != paNoError) {
    wxLogDebug("PA_OpenStream (%d) %s", int(result), Pa_GetErrorText(result));
    m_audioStream = nullptr;
    return;
  }
  result = Pa_StartStream(m_audioStream);
  if (result == paNoError) {
    // From here on HandleAudioCallback may write, and further calls of this method return at once.
    m_audioStreamReady = true;
  } else {
    wxLogWarning("PA_StartStream (%d) %s", int(result), Pa_GetErrorText(result));
  }
}

wxBitmap Mainframe::GetBitmapResource(const wxString&) { return wxNullBitmap; }
wxIcon Mainframe::GetIconResource(const wxString&) { return wxNullIcon; }
bool Mainframe::ShowToolTips() { return true; }
