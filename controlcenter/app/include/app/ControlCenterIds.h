// Identifiers, event types and toolkit constants of the control centre.
#pragma once

#include <wx/defs.h>
#include <wx/event.h>
#include <wx/font.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>

// Allocated at static initialisation, in this order.
extern const wxWindowID RecordTimerId;
// Timer events are told apart by their id alone, so this must differ from RecordTimerId for the
// main window's two timer handlers to be reached separately.
extern const wxWindowID StatusTimerId;
// BoardEvent passes this type to its base class with command id 0. The value exists only at run
// time, so it cannot be a case label in a switch.
extern const wxEventType BoardEventType;
extern const wxEventType UsbDioPointEventType;
extern const wxEventType UsbDioErrorEventType;

// Window styles of the program's windows.
constexpr long kMainframeStyle = wxDEFAULT_FRAME_STYLE & ~wxCLIP_CHILDREN;
// Leaves out wxCLOSE_BOX, so the caption offers no close button; that bit, 0x1000, is the whole
// difference from the About style.
constexpr long kProgressDialogStyle = wxCAPTION | wxSYSTEM_MENU | wxTAB_TRAVERSAL;
constexpr long kAboutDialogStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL;
constexpr long kRecordDialogStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL;
constexpr long kInitErrorBoxStyle = wxOK | wxICON_ERROR | wxCENTRE;
constexpr long kNoBoardBoxStyle = wxOK | wxCENTRE;

// These checks tie the styles and flags to fixed numbers: a toolkit whose constants differ stops
// the build here instead of quietly changing a window. For the main window, wxDEFAULT_FRAME_STYLE
// without the wxCLIP_CHILDREN bit must give 0x20001E40.
static_assert(kMainframeStyle == 0x20001E40, "main window style");
static_assert(kProgressDialogStyle == 0x20080800, "progress dialog style");
static_assert(kAboutDialogStyle == 0x20081800, "About dialog style");
static_assert(kRecordDialogStyle == 0x20081840, "recording dialog style");
// 0x205 is wxICON_ERROR (0x200) with wxOK (4) and wxCENTRE (1); without the icon the same sum
// gives the 5 checked on the next line.
static_assert(kInitErrorBoxStyle == 0x205, "start-up error box style");
static_assert(kNoBoardBoxStyle == 5, "no-board box style");
static_assert(wxLOG_Info == 5 && wxLOG_Debug == 6 && wxLOG_Warning == 2, "log levels");
static_assert(wxID_STATIC == 5105 && wxID_ANY == -1 && wxID_OK == 5100, "stock ids");
// wxALL is the four sides combined: 0x10 + 0x20 + 0x40 + 0x80 = 0xF0.
static_assert(wxLEFT == 0x10 && wxRIGHT == 0x20 && wxTOP == 0x40 && wxBOTTOM == 0x80 && wxALL == 0xF0,
              "sizer border flags");
static_assert(wxALIGN_CENTER_HORIZONTAL == 0x100 && wxALIGN_RIGHT == 0x200 &&
                  wxALIGN_CENTER_VERTICAL == 0x800 && wxEXPAND == 0x2000 && wxSHAPED == 0x4000 &&
                  wxFIXED_MINSIZE == 0x8000,
              "sizer alignment flags");
static_assert(wxHORIZONTAL == 4 && wxVERTICAL == 8, "box sizer orientations");
static_assert(wxTAB_TRAVERSAL == 0x80000 && wxBORDER_NONE == 0x200000 && wxBORDER_SIMPLE == 0x2000000 &&
                  wxBORDER_SUNKEN == 0x8000000,
              "panel styles");
// wxALIGN_CENTRE joins both centring flags, 0x100 and 0x800, which makes 0x900.
static_assert(wxST_NO_AUTORESIZE == 1 && wxALIGN_CENTRE == 0x900, "static text styles");
// The font weight is numeric since toolkit 3.1 (normal: 400, formerly 90).
static_assert(wxFONTFAMILY_SWISS == 74 && wxFONTSTYLE_NORMAL == 90 && wxFONTWEIGHT_NORMAL == 400,
              "font constants");
static_assert(wxFD_SAVE == 2 && wxFD_OVERWRITE_PROMPT == 4, "file dialog flags");

// Control identifiers of the main window.
enum : wxWindowID {
  // The numbers start well above the toolkit's stock ids (5100 for wxID_OK), so a control here
  // cannot be mistaken for a stock button or menu item.
  ID_MAINFRAME = 10000,
  ID_ABOUT_MENUITEM = 10001,
  ID_EXIT_MENUITEM = 10002,
  ID_BUTTON0_VALUE = 10003,
  ID_BOARD_PANEL = 10004,
  ID_USBDIO_PANEL = 10005,
  ID_VIDEO_PANEL = 10006,
  ID_MAIN_PANEL = 10009,
  ID_FANSPEED_VALUE = 10016,
  ID_BUTTON1_VALUE = 10017,
  ID_DRIVER_VALUE = 10021,
  ID_AUDIO_PANEL = 10022,
  ID_AUDIO_CHANNEL_CHOICE = 10025,
  ID_CPULOAD_VALUE = 10048,
  // The USB panel's serial label carries this id too, so the id does not tell the two labels
  // apart; the main window's separate pointers do.
  ID_SERIAL_VALUE = 10050,
  ID_FIRMWARE_VALUE = 10051,
  ID_BOOTLOADER_VALUE = 10053,
  ID_TEMPERATURE_VALUE = 10054,
  ID_BOARD_CHOICE = 10063,
  ID_AUDIO_OUTPUTS_VALUE = 10086,
  ID_AUDIO_INPUTS_VALUE = 10087,
  ID_REVASSEMBLY_VALUE = 10090,
  ID_VOLTAGE_VALUE = 10091,
  ID_RECORD_VIDEO_MENUITEM = 10094,
  ID_VIDEO_INPUTS_VALUE = 10095,
  ID_VIDEO_OUTPUTS_VALUE = 10096,
  ID_ENCODERS_VALUE = 10097,
  ID_DECODERS_VALUE = 10098,
  ID_STANDARD_VALUE = 10099,
  ID_DETECT_ROW1_PANEL = 10102,
  ID_DETECT_1TO8_PANEL = 10103,
  ID_DETECT_9TO16_PANEL = 10142,
  ID_DETECT_ROW2_PANEL = 10151,
  ID_DETECT_17TO32_PANEL = 10152,
  // USB digital-I/O panel (its serial-number value shares ID_SERIAL_VALUE).
  ID_USBDIO_CHOICE = 10007,
  ID_USBDIO_HARDWARE_VALUE = 10008,
  ID_USBDIO_OUTPUT_COUNT_VALUE = 10010,
  ID_USBDIO_FIRMWARE_VALUE = 10035,
  ID_USBDIO_INPUT_COUNT_VALUE = 10037,
  ID_USBDIO_OUTPUTS_PANEL = 10088,
  ID_USBDIO_INPUTS_PANEL = 10089,
  // The sixteen ids are consecutive, so one handler can work out the output by subtraction: 20005
  // - 20000 is output 5. A gap or a reordering would break that.
  ID_USBDIO_OUTPUT_CHECK1 = 20001,  // output k: 20000 + k
  ID_USBDIO_OUTPUT_CHECK16 = 20016,
  // Dialogs.
  ID_PROGRESS_DIALOG = 10057,
  ID_PROGRESS_TASKLIST = 10058,
  ID_ABOUT_DIALOG = 10061,
  ID_ABOUT_OK = 10062,
  ID_PROGRESS_PANEL = 10072,
  // Equals ID_CPULOAD_VALUE. The two names cannot both be case labels of one switch, and a search
  // by id has to start in the window that owns the control.
  ID_RECORD_VIDEO_DIALOG = 10048,
  // Equals ID_VOLTAGE_VALUE, so it is only meaningful inside the recording dialog.
  ID_RECORD_PANEL = 10091,
  ID_DURATION_CHOICE = 10101,
  // This and the next id repeat those of the first two detection panels (10102 and 10103); the
  // same care applies when searching by id.
  ID_RECORD_PROGRESS_DIALOG = 10102,
  ID_RECORD_PROGRESS_PANEL = 10103,
  ID_VIDEO_FORMAT_CHOICE = 10106,
  ID_FRAME_RATE_CHOICE = 10107,
  ID_RESOLUTION_CHOICE = 10108,
  ID_QUALITY_CHOICE = 10109,
  ID_FRAMES_LABEL = 10111,
  ID_FILESIZE_LABEL = 10112,
  ID_TIME_REMAINING_LABEL = 10113,
};
