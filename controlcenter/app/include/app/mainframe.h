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

class kCAPVideoRecorder;
class RecordProgressDialog;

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
  void Init();
  void CreateControls();

  unsigned CurrentBoardIndex() const;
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
  void OnBoardEvent(wxCommandEvent& event);
  void OnRecordTimer(wxTimerEvent& event);
  void OnStatusTimer(wxTimerEvent& event);

  // Live preview.
  void HandleVideoCallback(uint32_t boardIndex, const kCAPVideoFrameInfo_t* frame);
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

  // Audio monitoring.
  void PopulateAudioChannelChoice();
  void HandleAudioCallback(uint32_t boardIndex, const kCAPAudioFrameInfo_t* frame);
  void SetupPortAudio(int framesPerBuffer);

  wxBitmap GetBitmapResource(const wxString& name);
  wxIcon GetIconResource(const wxString& name);
  static bool ShowToolTips();

  // Layout (generated controls).
  wxMenu* m_fileMenu;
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
  wxBoxSizer* m_rightColumnSizer;
  wxChoice* m_audioChannelChoice;
  wxPanel* m_videoPanel;
  wxBoxSizer* m_videoRowSizers[6];
  wxPanel* m_detectRow1Panel;
  wxPanel* m_detect1to8Panel;
  wxPanel* m_detect9to16Panel;
  wxPanel* m_detectRow2Panel;
  wxPanel* m_detect17to32Panel;

  // State.
  AudioDecompressor m_audioDecompressor;
  PaStream* m_audioStream;
  std::vector<boost::shared_ptr<kCAPBoard>> m_initializedBoards;
  wxTimer m_statusTimer;
  bool m_audioStreamReady;
  int32_t m_selectedAudioChannel;
  std::vector<VideoTile> m_videoTiles;
  std::vector<DetectCell> m_detectCells;
  boost::shared_ptr<kCAPVideoRecorder> m_recorder;
  bool m_recorderOpened;

  // The last picture of each tile, repainted when its panel is exposed.
  std::vector<wxBitmap> m_tileBitmaps;
  // The progress dialog of the running recording, and why it was ended early.
  RecordProgressDialog* m_recordProgress = nullptr;
  wxString m_recordFailure;
  // Frames dropped because the sound output had no room.
  int m_audioDrops = 0;
  bool m_portAudioInitialized = false;

 private:
  void OnPicturePaint(wxPaintEvent& event);
  void EndRecordingOnFailure();
  bool m_published = false;
};
