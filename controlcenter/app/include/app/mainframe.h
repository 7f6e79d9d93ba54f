// The main window: the program's state, the board start-up and every handler.
#pragma once

#include <wx/bitmap.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <boost/shared_ptr.hpp>

#include <portaudio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/kcapboard.h"
#include "kcap_sdk.h"
#include "media/AudioCodecs.h"
#include "usbdio/UsbDioDevice.h"

// Naming the class is enough here: a boost::shared_ptr member may point to an incomplete type,
// because the deleter is fixed where the pointer is first filled.
class kCAPVideoRecorder;
class RecordProgressDialog;

// The windows that make up one preview tile. None of the pointers has an initialiser, so a tile
// declared without braces holds indeterminate values until each one is set.
struct VideoTile {
  wxPanel* panel;
  wxPanel* picture;
  wxStaticText* channelLabel;
  wxStaticText* lossLabel;
};

struct DetectCell {
  wxPanel* panel;
  wxStaticText* stateLabel;
};

// Holds the program's state together with the handlers that change it. Reports from board and USB
// threads reach it as queued events, so the windows are touched on the GUI thread only; a handler
// called straight from a library thread would break that. Boards are shared pointers, while
// controls are plain pointers to windows that the toolkit destroys with their parent.
class Mainframe : public wxFrame {
  wxDECLARE_CLASS(Mainframe);
  wxDECLARE_EVENT_TABLE();

 public:
  Mainframe();
  Mainframe(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
            long style);
  ~Mainframe() override;

  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
              long style);
  // The layout pointers below have no initialisers of their own, so they must be cleared or filled
  // before the first read; a new pointer member needs the same care.
  void Init();
  void CreateControls();
  void CreateUsbDioPanel();
  // Clears the USB panel's layout members (part of Init).
  void InitUsbDioLayout();

  unsigned CurrentBoardIndex() const;
  // Returns a reference to a stored pointer, which takes no share of ownership. SelectedBoard
  // returns a copy instead, and that keeps the board alive for as long as the caller holds it.
  boost::shared_ptr<kCAPBoard>& GetBoard(int index);
  boost::shared_ptr<kCAPBoard>& CurrentBoard();
  void SelectBoard(int index);
  // The selected board, or empty when there is none (never throws).
  boost::shared_ptr<kCAPBoard> SelectedBoard() const;
  // Whether a notification of this library board index concerns the selected board.
  bool IsSelectedBoard(uint32_t boardIndex) const;

  // Event handlers.
  void OnCloseWindow(wxCloseEvent& event);
  void OnExitMenuitemClick(wxCommandEvent& event);
  void OnRecordVideoMenuitemClick(wxCommandEvent& event);
  void OnAboutMenuitemClick(wxCommandEvent& event);
  void OnBoardChoiceSelected(wxCommandEvent& event);
  void OnAudioChannelChoiceSelected(wxCommandEvent& event);
  void ReadAudioChannelChoice(wxCommandEvent& event);
  // Declared with the base type, although BoardEventCallback queues a BoardEvent. The pointer from
  // its Copy() must not be kept after the handler returns: the toolkit then deletes the queued
  // event, and the copied record and frame data go with it.
  void OnBoardEvent(wxCommandEvent& event);
  void OnRecordTimer(wxTimerEvent& event);
  void OnStatusTimer(wxTimerEvent& event);

  // Live preview.
  void HandleVideoCallback(uint32_t boardIndex, const kCAPVideoFrameInfo_t* frame);
  // Channels and tiles are numbered separately, so a channel has to pass through here before it
  // can index the tile lists. UpdateChannelSignal takes a channel, whereas the show and hide
  // methods take a tile.
  int32_t TileIndexForChannel(int32_t channel);
  void LayoutVideoTiles();
  void ShowTileContents(int32_t tile, bool show);
  void HideTileContents(int32_t tile);
  void ShowTile(int32_t tile, bool show);
  void SetTileNumber(int32_t tile);
  void UpdateChannelSignal(int32_t channel, bool detected);

  // Board information and status events.
  void UpdateBoardInfo();
  void ShowButtonIndicators();
  void HandleTemperatureCallback(uint32_t boardIndex, const kCAPEventInfo_t* event);
  void HandleFanspeedCallback(uint32_t boardIndex, const kCAPEventInfo_t* event);
  void HandleButtonCallback(uint32_t boardIndex, const kCAPEventInfo_t* event);
  void HandleIntegrityCallback(uint32_t boardIndex, const kCAPEventInfo_t* event);

  // USB digital-I/O panel.
  void RefreshUsbDioPanel();
  void RefreshUsbDioInputs();
  void RefreshUsbDioOutputs();
  // The point is an int here but a size_t in the worker's callback, because it travels through the
  // event's integer field.
  void UpdateUsbDioPoint(int point, bool on, UsbDioDevice* device);
  void OnUsbDioChoiceSelected(wxCommandEvent& event);
  // One handler can serve all sixteen boxes, since the event's id minus 20000 is the output
  // number: 20007 is output 7.
  void OnOutputCheckboxClick(wxCommandEvent& event);
  // Reports wait in the window's queue, so one can arrive after its module was closed. The opening
  // stamped into the UsbDioEvent is what separates it from the one in m_usbDioSession.
  void OnUsbDioEvent(wxCommandEvent& event);
  void OnUsbDioError(wxCommandEvent& event);

  // Audio monitoring.
  void PopulateAudioChannelChoice();
  void HandleAudioCallback(uint32_t boardIndex, const kCAPAudioFrameInfo_t* frame);
  // A PortAudio frame is one sample for each channel, so this is not a byte count: 320 frames of
  // 16-bit stereo take 1280 bytes.
  void SetupPortAudio(int framesPerBuffer);

  wxBitmap GetBitmapResource(const wxString& name);
  wxIcon GetIconResource(const wxString& name);
  static bool ShowToolTips();

  // Layout (generated controls).
  wxMenu* m_fileMenu;
  // A menu belongs to the menu bar once it is attached, and a sizer to the window it is set on, so
  // these pointers are for access and must not be deleted.
  wxMenu* m_recordMenu;
  wxMenu* m_helpMenu;
  wxPanel* m_mainPanel;
  wxBoxSizer* m_mainSizer;
  wxBoxSizer* m_leftColumnSizer;
  wxPanel* m_boardPanel;
  wxChoice* m_boardChoice;
  wxFlexGridSizer* m_boardInfoGrid;
  wxStaticText* m_serialNumberValue;
  wxStaticText* m_revAssemblyValue;
  wxStaticText* m_temperatureValue;
  wxStaticText* m_fanSpeedValue;
  wxStaticText* m_cpuLoadValue;
  wxStaticText* m_voltageValue;
  wxStaticText* m_audioInputsValue;
  wxStaticText* m_audioOutputsValue;
  wxStaticText* m_driverValue;
  wxStaticText* m_firmwareValue;
  wxStaticText* m_bootloaderValue;
  wxStaticText* m_button0Caption;
  wxStaticText* m_button0Value;
  wxStaticText* m_button1Caption;
  wxStaticText* m_button1Value;
  wxFlexGridSizer* m_videoInfoGrid;
  wxStaticText* m_videoInputsValue;
  wxStaticText* m_videoOutputsValue;
  wxStaticText* m_encodersValue;
  wxStaticText* m_decodersValue;
  wxStaticText* m_standardValue;
  wxPanel* m_usbDioPanel;
  wxChoice* m_usbDioChoice;
  wxStaticText* m_usbDioSerialValue;
  wxStaticText* m_usbDioFirmwareValue;
  wxStaticText* m_usbDioHardwareValue;
  wxStaticText* m_usbDioInputCountValue;
  wxPanel* m_usbDioInputsPanel;
  wxFlexGridSizer* m_usbDioInputsGrid;
  // Each input has its own named cell and label; m_usbDioInputStates is the list form for code
  // that works by index.
  wxPanel* m_usbDioInputCell1;
  wxStaticText* m_usbDioInputState1;
  wxPanel* m_usbDioInputCell2;
  wxStaticText* m_usbDioInputState2;
  wxPanel* m_usbDioInputCell3;
  wxStaticText* m_usbDioInputState3;
  wxPanel* m_usbDioInputCell4;
  wxStaticText* m_usbDioInputState4;
  wxPanel* m_usbDioInputCell5;
  wxStaticText* m_usbDioInputState5;
  wxPanel* m_usbDioInputCell6;
  wxStaticText* m_usbDioInputState6;
  wxPanel* m_usbDioInputCell7;
  wxStaticText* m_usbDioInputState7;
  wxPanel* m_usbDioInputCell8;
  wxStaticText* m_usbDioInputState8;
  wxPanel* m_usbDioInputCell9;
  wxStaticText* m_usbDioInputState9;
  wxPanel* m_usbDioInputCell10;
  wxStaticText* m_usbDioInputState10;
  wxPanel* m_usbDioInputCell11;
  wxStaticText* m_usbDioInputState11;
  wxPanel* m_usbDioInputCell12;
  wxStaticText* m_usbDioInputState12;
  wxPanel* m_usbDioInputCell13;
  wxStaticText* m_usbDioInputState13;
  wxPanel* m_usbDioInputCell14;
  wxStaticText* m_usbDioInputState14;
  wxPanel* m_usbDioInputCell15;
  wxStaticText* m_usbDioInputState15;
  wxPanel* m_usbDioInputCell16;
  wxStaticText* m_usbDioInputState16;
  wxStaticText* m_usbDioOutputCountValue;
  wxPanel* m_usbDioOutputsPanel;
  wxFlexGridSizer* m_usbDioOutputsGrid;
  // Each output likewise has a named cell and check box, with m_usbDioOutputChecks as the list
  // form.
  wxPanel* m_usbDioOutputCell1;
  wxCheckBox* m_usbDioOutputCheck1;
  wxPanel* m_usbDioOutputCell2;
  wxCheckBox* m_usbDioOutputCheck2;
  wxPanel* m_usbDioOutputCell3;
  wxCheckBox* m_usbDioOutputCheck3;
  wxPanel* m_usbDioOutputCell4;
  wxCheckBox* m_usbDioOutputCheck4;
  wxPanel* m_usbDioOutputCell5;
  wxCheckBox* m_usbDioOutputCheck5;
  wxPanel* m_usbDioOutputCell6;
  wxCheckBox* m_usbDioOutputCheck6;
  wxPanel* m_usbDioOutputCell7;
  wxCheckBox* m_usbDioOutputCheck7;
  wxPanel* m_usbDioOutputCell8;
  wxCheckBox* m_usbDioOutputCheck8;
  wxPanel* m_usbDioOutputCell9;
  wxCheckBox* m_usbDioOutputCheck9;
  wxPanel* m_usbDioOutputCell10;
  wxCheckBox* m_usbDioOutputCheck10;
  wxPanel* m_usbDioOutputCell11;
  wxCheckBox* m_usbDioOutputCheck11;
  wxPanel* m_usbDioOutputCell12;
  wxCheckBox* m_usbDioOutputCheck12;
  wxPanel* m_usbDioOutputCell13;
  wxCheckBox* m_usbDioOutputCheck13;
  wxPanel* m_usbDioOutputCell14;
  wxCheckBox* m_usbDioOutputCheck14;
  wxPanel* m_usbDioOutputCell15;
  wxCheckBox* m_usbDioOutputCheck15;
  wxPanel* m_usbDioOutputCell16;
  wxCheckBox* m_usbDioOutputCheck16;
  wxBoxSizer* m_rightColumnSizer;
  wxChoice* m_audioChannelChoice;
  wxPanel* m_videoPanel;
  // Room for six rows, so a row index has to stay between 0 and 5.
  wxBoxSizer* m_videoRowSizers[6];
  wxPanel* m_detectRow1Panel;
  wxPanel* m_detect1to8Panel;
  wxPanel* m_detect9to16Panel;
  wxPanel* m_detectRow2Panel;
  wxPanel* m_detect17to32Panel;

  // State.
  AudioDecompressor m_audioDecompressor;
  // A plain PortAudio handle that nothing closes by itself. It has to be closed before
  // Pa_Terminate, which leaves any stream handle unusable.
  PaStream* m_audioStream;
  // A position in this list and a board's own m_boardIndex are different numbers. IsSelectedBoard
  // takes the library's index, so passing it a list position could match the wrong board.
  std::vector<boost::shared_ptr<kCAPBoard>> m_initializedBoards;
  // Being a member, the timer stops when the window is destroyed and cannot fire into a deleted
  // object.
  wxTimer m_statusTimer;
  bool m_audioStreamReady;
  int32_t m_selectedAudioChannel;
  // Indexed by tile, not by channel. m_tileBitmaps follows the same numbering, so the two lists
  // have to change size together.
  std::vector<VideoTile> m_videoTiles;
  std::vector<DetectCell> m_detectCells;
  boost::shared_ptr<kCAPVideoRecorder> m_recorder;
  // Kept apart from m_recorder because the recorder can exist before its containers are open:
  // those wait for the first key frame of the chosen codec.
  bool m_recorderOpened;
  // The codec chosen for the recording: its containers open on that codec's first key frame.
  uint32_t m_recordCodec = 0;
  std::vector<wxStaticText*> m_usbDioInputStates;
  std::vector<wxCheckBox*> m_usbDioOutputChecks;
  std::vector<std::string> m_usbDioSerials;
  // Held by value and declared after the label, box and serial lists. Members are destroyed in
  // reverse order, so the device goes before those lists do.
  UsbDioDevice m_usbDioDevice;
  // Starts at -1, which is no valid position in m_usbDioSerials, so it must be checked before it
  // is used as an index.
  int32_t m_usbDioIndex = -1;
  // The opening of the module shown: events of an earlier one change nothing.
  unsigned m_usbDioSession = 0;
  // The last error the shown module's worker reported (0: none).
  int m_usbDioLastError = 0;

  // The last picture of each tile, repainted when its panel is exposed.
  std::vector<wxBitmap> m_tileBitmaps;
  // The progress dialog of the running recording, and why it was ended early.
  RecordProgressDialog* m_recordProgress = nullptr;
  wxString m_recordFailure;
  // Frames dropped because the sound output had no room.
  int m_audioDrops = 0;
  // Pa_Terminate must be matched with a successful Pa_Initialize; the flag remembers whether there
  // is one to undo.
  bool m_portAudioInitialized = false;

 private:
  // A paint handler has to create a wxPaintDC even when it has nothing to draw, or Windows keeps
  // asking for the same repaint. The picture comes from m_tileBitmaps.
  void OnPicturePaint(wxPaintEvent& event);
  void EndRecordingOnFailure();
  bool m_published = false;
};
