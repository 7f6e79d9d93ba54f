// The main window's generated controls: menus, panels, sizers and member tables.
#include <wx/font.h>
#include <wx/intl.h>
#include <wx/statbox.h>

#include "app/ControlCenterIds.h"
#include "app/mainframe.h"

namespace {

// Board panel rows: caption, flags of caption and value, style of the value.
struct Row {
  const char* caption;
  wxWindowID id;
  wxStaticText* Mainframe::*member;
  long valueStyle;
  int valueFlags;
  int captionFlags;
};

constexpr int kCaptionFlags = wxALL | wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;                   // 0xAF0
constexpr int kValueFlags = wxRIGHT | wxTOP | wxBOTTOM | wxALIGN_CENTER_VERTICAL | wxEXPAND;      // 0x28E0
constexpr int kValueFlagsTop = wxRIGHT | wxTOP | wxBOTTOM | wxEXPAND;                            // 0x20E0
constexpr int kCaptionNoLeft = wxRIGHT | wxTOP | wxBOTTOM | wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;  // 0xAE0
static_assert(kCaptionFlags == 0xAF0 && kValueFlags == 0x28E0 && kValueFlagsTop == 0x20E0 &&
                  kCaptionNoLeft == 0xAE0,
              "board panel row flags");

const wxWindowID kTileIds[36] = {10014, 10020, 10039, 10041, 10043, 10045, 10047, 10049, 10052, 10059, 10064, 10066,
                                 10068, 10070, 10075, 10076, 10076, 10076, 10076, 10076, 10092, 10093, 10100, 10101,
                                 10110, 10111, 10112, 10113, 10114, 10115, 10104, 10105, 10106, 10107, 10108, 10109};
const wxWindowID kCellIds[32] = {10126, 10135, 10136, 10137, 10138, 10139, 10140, 10141, 10143, 10144, 10145,
                                 10146, 10147, 10148, 10149, 10150, 10153, 10154, 10155, 10156, 10157, 10158,
                                 10159, 10160, 10161, 10162, 10163, 10164, 10165, 10166, 10167, 10168};

}  // namespace

void Mainframe::CreateControls() {
  // Menus.
  wxMenuBar* menuBar = new wxMenuBar;
  m_fileMenu = new wxMenu;
  m_fileMenu->Append(ID_EXIT_MENUITEM, _("Exit"), wxEmptyString, wxITEM_NORMAL);
  menuBar->Append(m_fileMenu, _("File"));
  m_recordMenu = new wxMenu;
  m_recordMenu->Append(ID_RECORD_VIDEO_MENUITEM, _("Record Video"), wxEmptyString, wxITEM_NORMAL);
  menuBar->Append(m_recordMenu, _("Record"));
  m_helpMenu = new wxMenu;
  m_helpMenu->Append(ID_ABOUT_MENUITEM, _("About"), wxEmptyString, wxITEM_NORMAL);
  menuBar->Append(m_helpMenu, _("Help"));
  SetMenuBar(menuBar);

  m_mainPanel = new wxPanel(this, ID_MAIN_PANEL, wxPoint(0, 0), wxDefaultSize, wxTAB_TRAVERSAL);
  m_mainPanel->SetFont(wxFont(8, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, "Tahoma"));
  m_mainSizer = new wxBoxSizer(wxHORIZONTAL);
  m_mainPanel->SetSizer(m_mainSizer, true);
  m_leftColumnSizer = new wxBoxSizer(wxVERTICAL);
  m_mainSizer->Add(m_leftColumnSizer, 0, wxLEFT | wxBOTTOM | wxFIXED_MINSIZE, 5);

  // Board panel.
  m_boardPanel = new wxPanel(m_mainPanel, ID_BOARD_PANEL, wxDefaultPosition, wxDefaultSize,
                             wxTAB_TRAVERSAL | wxBORDER_NONE);
  m_leftColumnSizer->Add(m_boardPanel, 0, wxRIGHT | wxEXPAND, 5);
  wxStaticBox* kcapBox = new wxStaticBox(m_boardPanel, wxID_ANY, _("kCAP"), wxDefaultPosition, wxDefaultSize, 0);
  wxStaticBoxSizer* outer = new wxStaticBoxSizer(kcapBox, wxVERTICAL);
  m_boardPanel->SetSizer(outer, true);
  wxBoxSizer* selector = new wxBoxSizer(wxHORIZONTAL);
  outer->Add(selector, 0, wxLEFT | wxTOP | wxBOTTOM | wxEXPAND, 5);
  selector->Add(new wxStaticText(m_boardPanel, wxID_STATIC, _("Select Board:"), wxDefaultPosition, wxDefaultSize,
                                 wxALIGN_RIGHT),
                0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
  m_boardChoice = new wxChoice(m_boardPanel, ID_BOARD_CHOICE, wxDefaultPosition, wxSize(150, -1), wxArrayString(),
                               0, wxDefaultValidator);
  m_boardChoice->Enable(false);
  selector->Add(m_boardChoice, 1, wxLEFT | wxEXPAND, 5);

  auto box = [&](const wxString& label, wxFlexGridSizer*& grid) {
    wxStaticBox* b = new wxStaticBox(m_boardPanel, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0);
    wxStaticBoxSizer* s = new wxStaticBoxSizer(b, wxHORIZONTAL);
    outer->Add(s, 0, wxALL | wxEXPAND, 5);
    grid = new wxFlexGridSizer(0, 2, -5, 0);
    grid->AddGrowableCol(1, 0);
    s->Add(grid, 1, wxEXPAND, 0);
  };
  auto rows = [&](wxFlexGridSizer* grid, const Row* list, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const Row& r = list[i];
      wxStaticText* caption = new wxStaticText(m_boardPanel, wxID_STATIC, wxGetTranslation(r.caption),
                                               wxDefaultPosition, wxDefaultSize, 0);
      grid->Add(caption, 0, r.captionFlags, 5);
      wxStaticText* value =
          new wxStaticText(m_boardPanel, r.id, wxEmptyString, wxDefaultPosition, wxDefaultSize, r.valueStyle);
      if (r.id == ID_BUTTON0_VALUE || r.id == ID_BUTTON1_VALUE) {
        value->SetLabel(_("Not Pressed"));
        value->SetForegroundColour(wxColour(255, 0, 0));
        (r.id == ID_BUTTON0_VALUE ? m_button0Caption : m_button1Caption) = caption;
      }
      grid->Add(value, 0, r.valueFlags, 5);
      this->*(r.member) = value;
    }
  };

  box(_("Board Information"), m_boardInfoGrid);
  const Row boardRows[] = {
      {"Serial Number:", ID_SERIAL_VALUE, &Mainframe::m_serialNumberValue, wxST_NO_AUTORESIZE, kValueFlagsTop,
       kCaptionFlags},
      {"Rev/Assembly:", ID_REVASSEMBLY_VALUE, &Mainframe::m_revAssemblyValue, wxST_NO_AUTORESIZE, kValueFlags,
       kCaptionFlags},
      {"Temperature:", ID_TEMPERATURE_VALUE, &Mainframe::m_temperatureValue, 0, kValueFlags, kCaptionFlags},
      {"Fan Speed:", ID_FANSPEED_VALUE, &Mainframe::m_fanSpeedValue, 0, kValueFlags, kCaptionFlags},
      {"CPU Load:", ID_CPULOAD_VALUE, &Mainframe::m_cpuLoadValue, 0, kValueFlags, kCaptionFlags},
      {"Voltage:", ID_VOLTAGE_VALUE, &Mainframe::m_voltageValue, 0, kValueFlags, kCaptionFlags},
      {"Audio Inputs:", ID_AUDIO_INPUTS_VALUE, &Mainframe::m_audioInputsValue, 0, kValueFlags, kCaptionFlags},
      {"Audio Outputs:", ID_AUDIO_OUTPUTS_VALUE, &Mainframe::m_audioOutputsValue, 0, kValueFlags, kCaptionFlags},
      {"Driver:", ID_DRIVER_VALUE, &Mainframe::m_driverValue, 0, kValueFlags, kCaptionFlags},
      {"Firmware:", ID_FIRMWARE_VALUE, &Mainframe::m_firmwareValue, 0, kValueFlags, kCaptionFlags},
      {"Bootloader:", ID_BOOTLOADER_VALUE, &Mainframe::m_bootloaderValue, 0, kValueFlags, kCaptionFlags},
      {"Button 0:", ID_BUTTON0_VALUE, &Mainframe::m_button0Value, 0, kValueFlags, kCaptionFlags},
      {"Button 1:", ID_BUTTON1_VALUE, &Mainframe::m_button1Value, 0, kValueFlags, kCaptionFlags},
  };
  rows(m_boardInfoGrid, boardRows, WXSIZEOF(boardRows));

  box(_("Video Information"), m_videoInfoGrid);
  const Row videoRows[] = {
      {"Inputs:", ID_VIDEO_INPUTS_VALUE, &Mainframe::m_videoInputsValue, 0, kValueFlagsTop, kCaptionFlags},
      {"Outputs:", ID_VIDEO_OUTPUTS_VALUE, &Mainframe::m_videoOutputsValue, 0, kValueFlags, kCaptionFlags},
      {"Encoders:", ID_ENCODERS_VALUE, &Mainframe::m_encodersValue, 0, kValueFlags, kCaptionFlags},
      {"Decoders:", ID_DECODERS_VALUE, &Mainframe::m_decodersValue, 0, kValueFlags, kCaptionNoLeft},
      {"Standard:", ID_STANDARD_VALUE, &Mainframe::m_standardValue, 0, kValueFlags, kCaptionNoLeft},
  };
  rows(m_videoInfoGrid, videoRows, WXSIZEOF(videoRows));

  // Right column: audio channel panel, then the video panel.
  m_rightColumnSizer = new wxBoxSizer(wxVERTICAL);
  m_mainSizer->Add(m_rightColumnSizer, 1, wxALL | wxEXPAND, 1);
  wxPanel* audioPanel = new wxPanel(m_mainPanel, ID_AUDIO_PANEL, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  m_rightColumnSizer->Add(audioPanel, 0, wxALL | wxALIGN_RIGHT, 1);
  wxBoxSizer* audioSizer = new wxBoxSizer(wxHORIZONTAL);
  audioPanel->SetSizer(audioSizer, true);
  audioSizer->Add(new wxStaticText(audioPanel, wxID_STATIC, _("Audio Input Channel:"), wxDefaultPosition,
                                   wxDefaultSize, 0),
                  5, wxALL | wxALIGN_CENTER_VERTICAL, 1);
  m_audioChannelChoice = new wxChoice(audioPanel, ID_AUDIO_CHANNEL_CHOICE, wxDefaultPosition, wxSize(100, -1),
                                      wxArrayString(), 0, wxDefaultValidator);
  audioSizer->Add(m_audioChannelChoice, 0, wxALL, 5);

  m_videoPanel = new wxPanel(m_mainPanel, ID_VIDEO_PANEL, wxDefaultPosition, wxDefaultSize,
                             wxBORDER_NONE | wxTAB_TRAVERSAL);
  m_rightColumnSizer->Add(m_videoPanel, 1, wxALL | wxEXPAND, 0);
  wxBoxSizer* videoSizer = new wxBoxSizer(wxVERTICAL);
  m_videoPanel->SetSizer(videoSizer, true);

  std::vector<VideoTile> tiles;
  for (int t = 0; t < 36; ++t) {
    if (t % 6 == 0) {
      m_videoRowSizers[t / 6] = new wxBoxSizer(wxHORIZONTAL);
      videoSizer->Add(m_videoRowSizers[t / 6], 1, wxALL | wxEXPAND, 0);
    }
    VideoTile tile{};
    tile.panel = new wxPanel(m_videoPanel, kTileIds[t], wxDefaultPosition, wxDefaultSize,
                             wxBORDER_SUNKEN | wxTAB_TRAVERSAL);
    m_videoRowSizers[t / 6]->Add(tile.panel, 1, wxALL | wxEXPAND, 0);
    wxBoxSizer* a = new wxBoxSizer(wxVERTICAL);
    tile.panel->SetSizer(a, true);
    wxBoxSizer* b = new wxBoxSizer(wxVERTICAL);
    a->Add(b, 1, wxALL | wxEXPAND, 0);
    wxBoxSizer* header = new wxBoxSizer(wxHORIZONTAL);
    b->Add(header, 0, (t == 0 || t == 2 || t == 6) ? (wxALL | wxEXPAND) : wxALL, 0);
    header->Add(new wxStaticText(tile.panel, wxID_STATIC, _("Video Input:"), wxDefaultPosition, wxDefaultSize, 0),
                0, wxALL | wxALIGN_CENTER_VERTICAL, 1);
    tile.channelLabel = new wxStaticText(tile.panel, wxID_STATIC, _("-1"), wxDefaultPosition, wxDefaultSize, 0);
    header->Add(tile.channelLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, t == 0 ? 1 : 0);
    wxBoxSizer* pictureRow = new wxBoxSizer(wxHORIZONTAL);
    b->Add(pictureRow, 1, wxALL | wxEXPAND, 1);
    tile.picture = new wxPanel(tile.panel, wxID_ANY, wxDefaultPosition, wxSize(4, 3), wxBORDER_NONE | wxTAB_TRAVERSAL);
    tile.picture->SetBackgroundColour(wxColour(0, 0, 0, 255));
    pictureRow->Add(tile.picture, 1, wxALL | wxALIGN_CENTER_VERTICAL | wxSHAPED, 0);
    wxBoxSizer* e = new wxBoxSizer(wxHORIZONTAL);
    tile.picture->SetSizer(e, true);
    wxBoxSizer* f = new wxBoxSizer(wxVERTICAL);
    e->Add(f, 1, wxALL | wxALIGN_CENTER_VERTICAL, 0);
    tile.lossLabel = new wxStaticText(tile.picture, wxID_STATIC, _("VIDEO LOSS"), wxDefaultPosition, wxDefaultSize, 0);
    tile.lossLabel->SetForegroundColour(wxColour(255, 0, 0, 255));
    tile.lossLabel->SetFont(wxFont(9, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, "Tahoma",
                                   wxFONTENCODING_DEFAULT));
    f->Add(tile.lossLabel, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
    tile.picture->Bind(wxEVT_PAINT, &Mainframe::OnPicturePaint, this);
    tiles.push_back(tile);
  }

  // Video detection rows.
  std::vector<DetectCell> cells;
  wxBoxSizer* detectSizer = new wxBoxSizer(wxVERTICAL);
  videoSizer->Add(detectSizer, 0, wxALL | wxALIGN_RIGHT, 0);
  auto detectRow = [&](wxWindowID rowId, wxPanel*& rowPanel) {
    wxBoxSizer* r = new wxBoxSizer(wxHORIZONTAL);
    detectSizer->Add(r, 0, wxALL | wxALIGN_RIGHT, 0);
    rowPanel = new wxPanel(m_videoPanel, rowId, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL);
    r->Add(rowPanel, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    wxBoxSizer* s = new wxBoxSizer(wxHORIZONTAL);
    rowPanel->SetSizer(s, true);
    wxBoxSizer* c = new wxBoxSizer(wxVERTICAL);
    s->Add(c, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    c->Add(new wxStaticText(rowPanel, wxID_STATIC, _("Input Channel:"), wxDefaultPosition, wxDefaultSize,
                            wxALIGN_RIGHT),
           0, wxALL | wxEXPAND, 1);
    c->Add(new wxStaticText(rowPanel, wxID_STATIC, _("Video Detected:"), wxDefaultPosition, wxDefaultSize,
                            wxALIGN_RIGHT),
           0, wxALL | wxEXPAND, 1);
    return s;
  };
  auto group = [&](wxPanel* parent, wxBoxSizer* rowSizer, wxWindowID id, int firstInput, int count) {
    wxPanel* g = new wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL);
    rowSizer->Add(g, 0, wxALL | wxEXPAND, 0);
    wxBoxSizer* gs = new wxBoxSizer(wxHORIZONTAL);
    g->SetSizer(gs, true);
    for (int k = firstInput; k < firstInput + count; ++k) {
      DetectCell cell{};
      cell.panel = new wxPanel(g, kCellIds[k], wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL);
      gs->Add(cell.panel, 1, wxTOP | wxBOTTOM | wxEXPAND, 5);
      wxBoxSizer* cs = new wxBoxSizer(wxVERTICAL);
      cell.panel->SetSizer(cs, true);
      cs->Add(new wxStaticText(cell.panel, wxID_STATIC, wxString::Format("%d", k + 1), wxDefaultPosition,
                               wxDefaultSize, 0),
              0, wxALL | wxALIGN_CENTER_HORIZONTAL, 0);
      cell.stateLabel = new wxStaticText(cell.panel, wxID_STATIC, _("No"), wxDefaultPosition, wxSize(25, -1),
                                         wxALIGN_CENTRE);
      cell.stateLabel->SetForegroundColour(wxColour(255, 0, 0, 255));
      cs->Add(cell.stateLabel, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 2);
      cells.push_back(cell);
    }
    return g;
  };
  wxBoxSizer* s1 = detectRow(ID_DETECT_ROW1_PANEL, m_detectRow1Panel);
  m_detect1to8Panel = group(m_detectRow1Panel, s1, ID_DETECT_1TO8_PANEL, 0, 8);
  m_detect9to16Panel = group(m_detectRow1Panel, s1, ID_DETECT_9TO16_PANEL, 8, 8);
  wxBoxSizer* s2 = detectRow(ID_DETECT_ROW2_PANEL, m_detectRow2Panel);
  m_detect17to32Panel = group(m_detectRow2Panel, s2, ID_DETECT_17TO32_PANEL, 16, 16);

  // Member tables, after every control exists.
  for (const DetectCell& c : cells) m_detectCells.push_back(c);
  for (const VideoTile& t : tiles) m_videoTiles.push_back(t);
  m_tileBitmaps.assign(m_videoTiles.size(), wxNullBitmap);
}
