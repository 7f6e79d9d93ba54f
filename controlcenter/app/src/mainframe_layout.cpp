// The main window's generated controls: menus, panels, sizers and member tables.
#include <wx/font.h>
#include <wx/intl.h>
#include <wx/statbox.h>
#include <wx/statline.h>

#include "app/ControlCenterIds.h"
#include "app/mainframe.h"

namespace {

// Board panel rows: caption, flags of caption and value, style of the value.
struct Row {
  // The table holds the untranslated literal, which is also the lookup key: wxGetTranslation turns
  // it into display text only when the row is built.
  const char* caption;
  wxWindowID id;
  // Names the Mainframe field that receives the new value control. The row loops write through it
  // without a check, so each entry must point at a real field.
  wxStaticText* Mainframe::*member;
  // Most rows pass 0, which lets the text control resize itself when its label changes.
  // wxST_NO_AUTORESIZE keeps the size that the sizer gave it.
  long valueStyle;
  int valueFlags;
  int captionFlags;
};

// The hex note is the sum of the wx bits: wxALL 0xF0, wxALIGN_RIGHT 0x200 and
// wxALIGN_CENTER_VERTICAL 0x800 give 0xAF0. The static_assert below checks these totals, so a
// changed combination must be changed there too.
constexpr int kCaptionFlags = wxALL | wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;                   // 0xAF0
constexpr int kValueFlags = wxRIGHT | wxTOP | wxBOTTOM | wxALIGN_CENTER_VERTICAL | wxEXPAND;      // 0x28E0
constexpr int kValueFlagsTop = wxRIGHT | wxTOP | wxBOTTOM | wxEXPAND;                            // 0x20E0
constexpr int kCaptionNoLeft = wxRIGHT | wxTOP | wxBOTTOM | wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;  // 0xAE0
// Stops the build if an edit to a combination, or a wxWidgets release with other flag values,
// would alter the layout bits that the rows depend on.
static_assert(kCaptionFlags == 0xAF0 && kValueFlags == 0x28E0 && kValueFlagsTop == 0x20E0 &&
                  kCaptionNoLeft == 0xAE0,
              "board panel row flags");

// Entry t belongs to video tile t, which sits in row t / 6. Entries 15 to 19 share the id 10076,
// so a lookup by id cannot tell those five tiles apart; their position in m_videoTiles can.
const wxWindowID kTileIds[36] = {10014, 10020, 10039, 10041, 10043, 10045, 10047, 10049, 10052, 10059, 10064, 10066,
                                 10068, 10070, 10075, 10076, 10076, 10076, 10076, 10076, 10092, 10093, 10100, 10101,
                                 10110, 10111, 10112, 10113, 10114, 10115, 10104, 10105, 10106, 10107, 10108, 10109};
// Indexed by zero-based video input, so entry 8 (10143) is the cell labelled 9. The values have
// gaps, for example between 10141 and 10143, so an id has to be read from the table and not
// computed from the first one.
const wxWindowID kCellIds[32] = {10126, 10135, 10136, 10137, 10138, 10139, 10140, 10141, 10143, 10144, 10145,
                                 10146, 10147, 10148, 10149, 10150, 10153, 10154, 10155, 10156, 10157, 10158,
                                 10159, 10160, 10161, 10162, 10163, 10164, 10165, 10166, 10167, 10168};

// USB digital-I/O cells, point 1 first.
const wxWindowID kUsbDioInputCellIds[16] = {10011, 10012, 10013, 10015, 10018, 10019, 10023, 10024,
                                            10026, 10027, 10028, 10029, 10030, 10031, 10032, 10033};
// Ids of the cell panels only. The check boxes inside them take their ids from
// ID_USBDIO_OUTPUT_CHECK1 upwards instead.
const wxWindowID kUsbDioOutputCellIds[16] = {10034, 10036, 10038, 10040, 10042, 10044, 10046, 10056,
                                             10058, 10060, 10062, 10065, 10067, 10069, 10071, 10073};
// Pointers to members let a loop reach the separately named fields by index: entry k - 1 is the
// field for point k. The four tables must keep the same order, because the creation loops use one
// index for the id, the cell and its control.
wxPanel* Mainframe::*const kUsbDioInputCells[16] = {
    &Mainframe::m_usbDioInputCell1,  &Mainframe::m_usbDioInputCell2,  &Mainframe::m_usbDioInputCell3,
    &Mainframe::m_usbDioInputCell4,  &Mainframe::m_usbDioInputCell5,  &Mainframe::m_usbDioInputCell6,
    &Mainframe::m_usbDioInputCell7,  &Mainframe::m_usbDioInputCell8,  &Mainframe::m_usbDioInputCell9,
    &Mainframe::m_usbDioInputCell10, &Mainframe::m_usbDioInputCell11, &Mainframe::m_usbDioInputCell12,
    &Mainframe::m_usbDioInputCell13, &Mainframe::m_usbDioInputCell14, &Mainframe::m_usbDioInputCell15,
    &Mainframe::m_usbDioInputCell16};
// This order also becomes the order of m_usbDioInputStates, which CreateControls fills by walking
// the table from the start.
wxStaticText* Mainframe::*const kUsbDioInputStates[16] = {
    &Mainframe::m_usbDioInputState1,  &Mainframe::m_usbDioInputState2,  &Mainframe::m_usbDioInputState3,
    &Mainframe::m_usbDioInputState4,  &Mainframe::m_usbDioInputState5,  &Mainframe::m_usbDioInputState6,
    &Mainframe::m_usbDioInputState7,  &Mainframe::m_usbDioInputState8,  &Mainframe::m_usbDioInputState9,
    &Mainframe::m_usbDioInputState10, &Mainframe::m_usbDioInputState11, &Mainframe::m_usbDioInputState12,
    &Mainframe::m_usbDioInputState13, &Mainframe::m_usbDioInputState14, &Mainframe::m_usbDioInputState15,
    &Mainframe::m_usbDioInputState16};
wxPanel* Mainframe::*const kUsbDioOutputCells[16] = {
    &Mainframe::m_usbDioOutputCell1,  &Mainframe::m_usbDioOutputCell2,  &Mainframe::m_usbDioOutputCell3,
    &Mainframe::m_usbDioOutputCell4,  &Mainframe::m_usbDioOutputCell5,  &Mainframe::m_usbDioOutputCell6,
    &Mainframe::m_usbDioOutputCell7,  &Mainframe::m_usbDioOutputCell8,  &Mainframe::m_usbDioOutputCell9,
    &Mainframe::m_usbDioOutputCell10, &Mainframe::m_usbDioOutputCell11, &Mainframe::m_usbDioOutputCell12,
    &Mainframe::m_usbDioOutputCell13, &Mainframe::m_usbDioOutputCell14, &Mainframe::m_usbDioOutputCell15,
    &Mainframe::m_usbDioOutputCell16};
// Walked from the start to fill m_usbDioOutputChecks, so swapping two entries would swap two
// outputs in that list as well.
wxCheckBox* Mainframe::*const kUsbDioOutputChecks[16] = {
    &Mainframe::m_usbDioOutputCheck1,  &Mainframe::m_usbDioOutputCheck2,  &Mainframe::m_usbDioOutputCheck3,
    &Mainframe::m_usbDioOutputCheck4,  &Mainframe::m_usbDioOutputCheck5,  &Mainframe::m_usbDioOutputCheck6,
    &Mainframe::m_usbDioOutputCheck7,  &Mainframe::m_usbDioOutputCheck8,  &Mainframe::m_usbDioOutputCheck9,
    &Mainframe::m_usbDioOutputCheck10, &Mainframe::m_usbDioOutputCheck11, &Mainframe::m_usbDioOutputCheck12,
    &Mainframe::m_usbDioOutputCheck13, &Mainframe::m_usbDioOutputCheck14, &Mainframe::m_usbDioOutputCheck15,
    &Mainframe::m_usbDioOutputCheck16};

// Used with a border of 5 on every side of a cell; the gap of -10 in the 2 by 8 grids is matched
// to that border, so the two should change together.
constexpr int kCellFlags = wxALL | wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL;  // 0x9F0
constexpr int kCellTextFlags = wxALL | wxALIGN_CENTER_HORIZONTAL;                        // 0x1F0
constexpr int kCellLineFlags = wxALL | wxEXPAND;                                         // 0x20F0
constexpr int kCountFlags = wxLEFT | wxRIGHT | wxTOP | wxALIGN_CENTER_VERTICAL;          // 0x870
// The simple border draws the frame around each numbered cell, and wxTAB_TRAVERSAL lets the
// keyboard focus move through the panel to controls such as the output check boxes.
constexpr long kCellStyle = wxTAB_TRAVERSAL | wxBORDER_SIMPLE;                           // 0x2080000
static_assert(kCellFlags == 0x9F0 && kCellTextFlags == 0x1F0 && kCellLineFlags == 0x20F0 && kCountFlags == 0x870 &&
                  kCellStyle == 0x2080000 && wxLI_VERTICAL == 8,
              "USB panel flags");

}  // namespace

// Gives the USB panel's pointers a known null value before the controls exist. It destroys no
// window and leaves m_usbDioInputStates and m_usbDioOutputChecks alone, so it belongs before
// CreateControls; called later, it would drop the only named pointers to live controls.
void Mainframe::InitUsbDioLayout() {
  m_usbDioPanel = m_usbDioInputsPanel = m_usbDioOutputsPanel = nullptr;
  m_usbDioChoice = nullptr;
  m_usbDioSerialValue = m_usbDioFirmwareValue = m_usbDioHardwareValue = nullptr;
  m_usbDioInputCountValue = m_usbDioOutputCountValue = nullptr;
  m_usbDioInputsGrid = m_usbDioOutputsGrid = nullptr;
  for (size_t k = 0; k < 16; ++k) {
    // Indexing binds tighter than ->*, so this picks table entry k first and then applies that
    // member pointer to this object.
    this->*kUsbDioInputCells[k] = nullptr;
    this->*kUsbDioInputStates[k] = nullptr;
    this->*kUsbDioOutputCells[k] = nullptr;
    this->*kUsbDioOutputChecks[k] = nullptr;
  }
}

// Needs m_mainPanel and m_leftColumnSizer, so CreateControls calls it after making both, and after
// the board panel has been added so that this panel lands beneath it. Windows made here are owned
// by their parent window and the sizers by the panel they are set on, so nothing is deleted by
// hand.
void Mainframe::CreateUsbDioPanel() {
  m_usbDioPanel = new wxPanel(m_mainPanel, ID_USBDIO_PANEL, wxDefaultPosition, wxDefaultSize,
                              wxTAB_TRAVERSAL | wxBORDER_NONE);
  m_leftColumnSizer->Add(m_usbDioPanel, 0, wxRIGHT | wxTOP, 5);
  // The box is created before the controls it surrounds. They are its siblings, children of
  // m_usbDioPanel, and the creation order keeps the box behind them.
  wxStaticBox* box = new wxStaticBox(m_usbDioPanel, wxID_ANY, _("USB Digital I/O"), wxDefaultPosition, wxDefaultSize, 0);
  wxStaticBoxSizer* outer = new wxStaticBoxSizer(box, wxVERTICAL);
  m_usbDioPanel->SetSizer(outer, true);

  wxBoxSizer* selector = new wxBoxSizer(wxHORIZONTAL);
  outer->Add(selector, 0, wxRIGHT | wxTOP | wxBOTTOM | wxEXPAND, 5);
  selector->Add(new wxStaticText(m_usbDioPanel, wxID_STATIC, _("Select Board:"), wxDefaultPosition, wxDefaultSize,
                                 wxALIGN_RIGHT),
                0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
  // The 200 is a starting width and -1 keeps the default height. The proportion of 1 in the
  // selector row lets the list take any width left beside its caption.
  m_usbDioChoice = new wxChoice(m_usbDioPanel, ID_USBDIO_CHOICE, wxDefaultPosition, wxSize(200, -1), wxArrayString(),
                                0, wxDefaultValidator);
  // The list starts empty, so it is disabled; nothing in this method enables it again.
  m_usbDioChoice->Enable(false);
  selector->Add(m_usbDioChoice, 1, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);

  wxStaticText* heading = new wxStaticText(m_usbDioPanel, wxID_STATIC, _("Board Information"), wxDefaultPosition,
                                           wxDefaultSize, 0);
  // The true argument asks for underlining, which sets the heading apart from the rows without a
  // second static box.
  heading->SetFont(wxFont(8, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, true, "Tahoma"));
  outer->Add(heading, 0, wxTOP | wxALIGN_CENTER_HORIZONTAL, 5);

  // Zero rows means that the grid grows as items are added, two per row. Each item has a border of
  // 5 above and below, which would put 10 between neighbouring rows; the vertical gap of -5 brings
  // that down to 5.
  wxFlexGridSizer* info = new wxFlexGridSizer(0, 2, -5, 0);
  // Column 1 holds the values. As the only growable column it takes all the spare width, while the
  // captions stay as wide as the longest one.
  info->AddGrowableCol(1, 0);
  outer->Add(info, 0, wxALL | wxEXPAND, 0);
  // ID_SERIAL_VALUE is also the id of the serial number in the board panel, so the member pointer,
  // and not the id, is what separates the two controls.
  const Row infoRows[] = {
      {"Serial Number:", ID_SERIAL_VALUE, &Mainframe::m_usbDioSerialValue, 0, kValueFlags, kCaptionFlags},
      {"Firmware Version:", ID_USBDIO_FIRMWARE_VALUE, &Mainframe::m_usbDioFirmwareValue, 0, kValueFlags,
       kCaptionFlags},
      {"Hardware Version:", ID_USBDIO_HARDWARE_VALUE, &Mainframe::m_usbDioHardwareValue, 0, kValueFlags,
       kCaptionFlags},
  };
  for (const Row& r : infoRows) {
    info->Add(new wxStaticText(m_usbDioPanel, wxID_STATIC, wxGetTranslation(r.caption), wxDefaultPosition,
                               wxDefaultSize, 0),
              0, r.captionFlags, 5);
    wxStaticText* value =
        new wxStaticText(m_usbDioPanel, r.id, wxEmptyString, wxDefaultPosition, wxDefaultSize, r.valueStyle);
    info->Add(value, 0, r.valueFlags, 5);
    this->*(r.member) = value;
  }

  // A caption row ("Inputs:" or "Outputs:" and the count), then the panel of 16 cells.
  auto strip = [&](const wxString& caption, wxWindowID countId, wxWindowID panelId, int panelFlags,
                   wxStaticText*& count, wxPanel*& panel, wxFlexGridSizer*& grid) {
    // The last three parameters of this lambda are references to Mainframe fields, so assigning
    // count, panel and grid sets the fields directly. The caller can use them as soon as the call
    // returns.
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    outer->Add(row, 0, wxEXPAND, 5);
    row->Add(new wxStaticText(m_usbDioPanel, wxID_STATIC, caption, wxDefaultPosition, wxDefaultSize, 0), 0,
             kCountFlags, 5);
    count = new wxStaticText(m_usbDioPanel, countId, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
    row->Add(count, 0, kCountFlags, 5);
    panel = new wxPanel(m_usbDioPanel, panelId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    outer->Add(panel, 0, panelFlags, 5);
    // Two rows of eight, filled row by row: points 1 to 8 on top and 9 to 16 below. Neighbouring
    // cells each bring a border of 5, and 5 + 5 - 10 = 0, so the gaps cancel the borders and the
    // grid's slots touch.
    grid = new wxFlexGridSizer(2, 8, -10, -10);
    panel->SetSizer(grid, true);
  };

  // Must come before the loop, which uses the inputs panel as the parent of its cells and adds
  // them to the grid created here.
  strip(_("Inputs:"), ID_USBDIO_INPUT_COUNT_VALUE, ID_USBDIO_INPUTS_PANEL, wxRIGHT | wxEXPAND,
        m_usbDioInputCountValue, m_usbDioInputsPanel, m_usbDioInputsGrid);
  // k is the point number shown to the user, so the tables are read at k - 1: point 16 uses entry
  // 15.
  for (int k = 1; k <= 16; ++k) {
    wxPanel* cell = new wxPanel(m_usbDioInputsPanel, kUsbDioInputCellIds[k - 1], wxDefaultPosition, wxDefaultSize,
                                kCellStyle);
    m_usbDioInputsGrid->Add(cell, 0, kCellFlags, 5);
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    cell->SetSizer(sizer, true);
    sizer->Add(new wxStaticText(cell, wxID_STATIC, wxString::Format("%d", k), wxDefaultPosition, wxDefaultSize, 0),
               0, kCellTextFlags, 0);
    sizer->Add(new wxStaticLine(cell, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL), 0,
               kCellLineFlags, 1);
    // The minimum width of 25 is set on the label and not the cell, so one-digit and two-digit
    // cells start out alike.
    wxStaticText* state =
        new wxStaticText(cell, wxID_STATIC, _("No"), wxDefaultPosition, wxSize(25, -1), wxALIGN_CENTRE);
    // Text and colour are independent properties. Code that changes the label to another state has
    // to change the colour as well, or the new text stays red.
    state->SetForegroundColour(wxColour(255, 0, 0));
    sizer->Add(state, 0, kCellTextFlags, 2);
    this->*kUsbDioInputCells[k - 1] = cell;
    this->*kUsbDioInputStates[k - 1] = state;
  }

  // Reuses the same helper for the second half. Unlike the inputs panel, this one is added without
  // wxEXPAND, so it keeps its own width.
  strip(_("Outputs:"), ID_USBDIO_OUTPUT_COUNT_VALUE, ID_USBDIO_OUTPUTS_PANEL, wxRIGHT, m_usbDioOutputCountValue,
        m_usbDioOutputsPanel, m_usbDioOutputsGrid);
  for (int k = 1; k <= 16; ++k) {
    wxPanel* cell = new wxPanel(m_usbDioOutputsPanel, kUsbDioOutputCellIds[k - 1], wxDefaultPosition, wxDefaultSize,
                                kCellStyle);
    m_usbDioOutputsGrid->Add(cell, 0, kCellFlags, 5);
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    cell->SetSizer(sizer, true);
    sizer->Add(new wxStaticText(cell, wxID_STATIC, wxString::Format("%d", k), wxDefaultPosition, wxDefaultSize,
                                wxALIGN_CENTRE),
               1, kCellTextFlags, 0);
    sizer->Add(new wxStaticLine(cell, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL), 0,
               kCellLineFlags, 1);
    wxBoxSizer* checkRow = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(checkRow, 0, kCellTextFlags, 5);
    // An empty spacer 3 wide and 5 high. With its twin after the check box it pads both sides
    // equally, which keeps the box centred in its row.
    checkRow->Add(3, 5, 0, wxALL | wxALIGN_CENTER_VERTICAL, 0);
    // The ids are computed, so they must form an unbroken run of 16: point 1 gets
    // ID_USBDIO_OUTPUT_CHECK1 and point 16 gets that value plus 15. No other control may use an id
    // in that run.
    wxCheckBox* check = new wxCheckBox(cell, ID_USBDIO_OUTPUT_CHECK1 + k - 1, wxEmptyString, wxDefaultPosition,
                                       wxDefaultSize, 0, wxDefaultValidator);
    // Setting the value from code sends no check box event, so building the panel does not trigger
    // an output handler.
    check->SetValue(false);
    checkRow->Add(check, 0, wxALL | wxALIGN_CENTER_VERTICAL, 0);
    checkRow->Add(3, 5, 0, wxALL | wxALIGN_CENTER_VERTICAL, 0);
    this->*kUsbDioOutputCells[k - 1] = cell;
    this->*kUsbDioOutputChecks[k - 1] = check;
  }
}

// Builds the window from the outside in, since each control needs its parent and sizer first, and
// copies the collected controls into the member tables last. It is meant to run once per window: a
// second run would build another set of controls and append it to the tables, shifting the link
// between index and channel.
void Mainframe::CreateControls() {
  // Menus.
  wxMenuBar* menuBar = new wxMenuBar;
  // Once appended, the menu belongs to the menu bar, and the bar belongs to the frame after
  // SetMenuBar. The m_ pointers to menus are for access and must not be deleted.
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
  // Set before any child is created, because controls take over the parent's font at creation.
  // Moving this further down would leave the earlier controls in the default font.
  m_mainPanel->SetFont(wxFont(8, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, "Tahoma"));
  m_mainSizer = new wxBoxSizer(wxHORIZONTAL);
  m_mainPanel->SetSizer(m_mainSizer, true);
  m_leftColumnSizer = new wxBoxSizer(wxVERTICAL);
  // Proportion 0 keeps the left column at its own width. The right column is added with 1, so
  // widening the window enlarges only the video side.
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

  // Adds one titled box to the board panel and hands its empty two-column grid back through the
  // reference, which sets m_boardInfoGrid or m_videoInfoGrid. The grid must exist before rows() is
  // called with it.
  auto box = [&](const wxString& label, wxFlexGridSizer*& grid) {
    wxStaticBox* b = new wxStaticBox(m_boardPanel, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0);
    wxStaticBoxSizer* s = new wxStaticBoxSizer(b, wxHORIZONTAL);
    outer->Add(s, 0, wxALL | wxEXPAND, 5);
    grid = new wxFlexGridSizer(0, 2, -5, 0);
    grid->AddGrowableCol(1, 0);
    s->Add(grid, 1, wxEXPAND, 0);
  };
  // Turns each table entry into a caption and a value, added in that order because the grid fills
  // its two columns from left to right. An odd number of items would shift every later row by one
  // column.
  auto rows = [&](wxFlexGridSizer* grid, const Row* list, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const Row& r = list[i];
      wxStaticText* caption = new wxStaticText(m_boardPanel, wxID_STATIC, wxGetTranslation(r.caption),
                                               wxDefaultPosition, wxDefaultSize, 0);
      grid->Add(caption, 0, r.captionFlags, 5);
      wxStaticText* value =
          new wxStaticText(m_boardPanel, r.id, wxEmptyString, wxDefaultPosition, wxDefaultSize, r.valueStyle);
      // The two button rows differ from the others: they start with a text instead of an empty
      // value, and their caption is kept in a member too. Other captions remain reachable only as
      // children of the panel.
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
  // The order here is the order on screen, so a row can be moved without touching other code in
  // this method. A new row needs its own id and a wxStaticText field in Mainframe.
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
  // WXSIZEOF counts the entries at compile time and works only on a real array, so the count is
  // taken here, before the table is passed on as a pointer. rows() reads the table during the call
  // and keeps no reference to it.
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

  // USB digital-I/O panel, below the board panel.
  CreateUsbDioPanel();

  // Right column: audio channel panel, then the video panel.
  m_rightColumnSizer = new wxBoxSizer(wxVERTICAL);
  m_mainSizer->Add(m_rightColumnSizer, 1, wxALL | wxEXPAND, 1);
  wxPanel* audioPanel = new wxPanel(m_mainPanel, ID_AUDIO_PANEL, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  m_rightColumnSizer->Add(audioPanel, 0, wxALL | wxALIGN_RIGHT, 1);
  wxBoxSizer* audioSizer = new wxBoxSizer(wxHORIZONTAL);
  audioPanel->SetSizer(audioSizer, true);
  // The 5 is a proportion, not a border. The list beside it has proportion 0, so the caption takes
  // all the spare width and any positive number would give the same result.
  audioSizer->Add(new wxStaticText(audioPanel, wxID_STATIC, _("Audio Input Channel:"), wxDefaultPosition,
                                   wxDefaultSize, 0),
                  5, wxALL | wxALIGN_CENTER_VERTICAL, 1);
  m_audioChannelChoice = new wxChoice(audioPanel, ID_AUDIO_CHANNEL_CHOICE, wxDefaultPosition, wxSize(100, -1),
                                      wxArrayString(), 0, wxDefaultValidator);
  audioSizer->Add(m_audioChannelChoice, 0, wxALL, 5);

  m_videoPanel = new wxPanel(m_mainPanel, ID_VIDEO_PANEL, wxDefaultPosition, wxDefaultSize,
                             wxBORDER_NONE | wxTAB_TRAVERSAL);
  // With proportion 1 against 0 for the audio panel, the video panel gets all the extra height of
  // the right column.
  m_rightColumnSizer->Add(m_videoPanel, 1, wxALL | wxEXPAND, 0);
  wxBoxSizer* videoSizer = new wxBoxSizer(wxVERTICAL);
  m_videoPanel->SetSizer(videoSizer, true);

  // Collects the finished tiles locally; they are copied to m_videoTiles at the end, once every
  // control exists.
  std::vector<VideoTile> tiles;
  for (int t = 0; t < 36; ++t) {
    // Starts a new row at t = 0, 6, 12, 18, 24 and 30, which fills m_videoRowSizers[0] to [5].
    // Tile 13, for example, goes into row 13 / 6 = 2 as its second tile. The row sizer has to
    // exist before the tile is added to it below.
    if (t % 6 == 0) {
      m_videoRowSizers[t / 6] = new wxBoxSizer(wxHORIZONTAL);
      videoSizer->Add(m_videoRowSizers[t / 6], 1, wxALL | wxEXPAND, 0);
    }
    VideoTile tile{};
    tile.panel = new wxPanel(m_videoPanel, kTileIds[t], wxDefaultPosition, wxDefaultSize,
                             wxBORDER_SUNKEN | wxTAB_TRAVERSAL);
    // Equal proportions give the tiles of a row equal shares of its width, and the rows themselves
    // share the height in the same way.
    m_videoRowSizers[t / 6]->Add(tile.panel, 1, wxALL | wxEXPAND, 0);
    wxBoxSizer* a = new wxBoxSizer(wxVERTICAL);
    tile.panel->SetSizer(a, true);
    wxBoxSizer* b = new wxBoxSizer(wxVERTICAL);
    a->Add(b, 1, wxALL | wxEXPAND, 0);
    wxBoxSizer* header = new wxBoxSizer(wxHORIZONTAL);
    // Proportion 0 keeps the header at text height, so the picture row under it, added with 1,
    // gets the rest of the tile.
    b->Add(header, 0, (t == 0 || t == 2 || t == 6) ? (wxALL | wxEXPAND) : wxALL, 0);
    header->Add(new wxStaticText(tile.panel, wxID_STATIC, _("Video Input:"), wxDefaultPosition, wxDefaultSize, 0),
                0, wxALL | wxALIGN_CENTER_VERTICAL, 1);
    tile.channelLabel = new wxStaticText(tile.panel, wxID_STATIC, _("-1"), wxDefaultPosition, wxDefaultSize, 0);
    header->Add(tile.channelLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, t == 0 ? 1 : 0);
    wxBoxSizer* pictureRow = new wxBoxSizer(wxHORIZONTAL);
    b->Add(pictureRow, 1, wxALL | wxEXPAND, 1);
    // The size of 4 by 3 is not meant as a pixel size but as a ratio. wxSHAPED takes the aspect
    // ratio from the size the window has when it is added, so a space of 200 by 200 gives a
    // picture of 200 by 150. Setting another size before the Add would change the shape of the
    // picture.
    tile.picture = new wxPanel(tile.panel, wxID_ANY, wxDefaultPosition, wxSize(4, 3), wxBORDER_NONE | wxTAB_TRAVERSAL);
    tile.picture->SetBackgroundColour(wxColour(0, 0, 0, 255));
    pictureRow->Add(tile.picture, 1, wxALL | wxALIGN_CENTER_VERTICAL | wxSHAPED, 0);
    wxBoxSizer* e = new wxBoxSizer(wxHORIZONTAL);
    tile.picture->SetSizer(e, true);
    wxBoxSizer* f = new wxBoxSizer(wxVERTICAL);
    e->Add(f, 1, wxALL | wxALIGN_CENTER_VERTICAL, 0);
    // A child of the picture, not of the tile, so it lies over the video area. Sizer e centres it
    // vertically and f horizontally.
    tile.lossLabel = new wxStaticText(tile.picture, wxID_STATIC, _("VIDEO LOSS"), wxDefaultPosition, wxDefaultSize, 0);
    tile.lossLabel->SetForegroundColour(wxColour(255, 0, 0, 255));
    tile.lossLabel->SetFont(wxFont(9, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, "Tahoma",
                                   wxFONTENCODING_DEFAULT));
    f->Add(tile.lossLabel, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
    // One Mainframe method serves all 36 pictures, so the handler has to use the event's object to
    // find out which tile is being painted.
    tile.picture->Bind(wxEVT_PAINT, &Mainframe::OnPicturePaint, this);
    // Stores a copy of the struct, so this comes after all its pointers are filled in. The copy
    // shares the windows and does not own them.
    tiles.push_back(tile);
  }

  // Video detection rows.
  std::vector<DetectCell> cells;
  wxBoxSizer* detectSizer = new wxBoxSizer(wxVERTICAL);
  videoSizer->Add(detectSizer, 0, wxALL | wxALIGN_RIGHT, 0);
  // Builds one detection row with its two captions on the left, stores the row's panel through the
  // reference and returns the horizontal sizer, to which group() then adds cells to the right of
  // the captions.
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
    // firstInput is zero-based while the label shows k + 1: group(..., 8, 8) runs k from 8 to 15
    // and labels the cells 9 to 16. The sum of firstInput and count must not exceed 32, the length
    // of kCellIds.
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
      // Appended in the order of creation. The three calls below start at inputs 0, 8 and 16, so
      // entry k of the list is input k; calling them in another order would break that match.
      cells.push_back(cell);
    }
    return g;
  };
  wxBoxSizer* s1 = detectRow(ID_DETECT_ROW1_PANEL, m_detectRow1Panel);
  m_detect1to8Panel = group(m_detectRow1Panel, s1, ID_DETECT_1TO8_PANEL, 0, 8);
  m_detect9to16Panel = group(m_detectRow1Panel, s1, ID_DETECT_9TO16_PANEL, 8, 8);
  wxBoxSizer* s2 = detectRow(ID_DETECT_ROW2_PANEL, m_detectRow2Panel);
  // The second row is a single group of 16, so inputs 17 to 32 can be reached only together
  // through this panel, while the first row has one panel per eight inputs.
  m_detect17to32Panel = group(m_detectRow2Panel, s2, ID_DETECT_17TO32_PANEL, 16, 16);

  // Member tables, after every control exists.
  for (wxStaticText* Mainframe::*state : kUsbDioInputStates) m_usbDioInputStates.push_back(this->*state);
  // Copies the pointers as they are now, so CreateUsbDioPanel must have run already. Entry k in
  // the list is output point k + 1.
  for (wxCheckBox* Mainframe::*check : kUsbDioOutputChecks) m_usbDioOutputChecks.push_back(this->*check);
  for (const DetectCell& c : cells) m_detectCells.push_back(c);
  // Keeps the creation order, so index t stands for the same tile here, in kTileIds and in
  // m_tileBitmaps.
  for (const VideoTile& t : tiles) m_videoTiles.push_back(t);
  // Gives each tile one bitmap slot under the same index. It has to follow the loop above, which
  // determines the size. wxNullBitmap is an invalid bitmap, so a slot must be tested with IsOk()
  // before it is drawn.
  m_tileBitmaps.assign(m_videoTiles.size(), wxNullBitmap);
}
