/*
 * Represents one capture board, addressed by the index the kCAP library gives it. The constructor
 * reads capabilities, parameters and per-processor status into members; the text getters format
 * those cached values without asking the board again. The input counts in m_caps bound the loops
 * that start and stop encoders and decide how the video outputs are divided. A failed read throws
 * nothing but clears m_initialized, so a caller tests that flag before using the object.
 * Afterwards UpdateStatus refreshes the status alone.
 */
#include "app/kcapboard.h"

#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <sstream>

// Used for stream 1. Mainframe::HandleVideoCallback draws only raw frames of that stream, so
// another codec here would leave the preview tiles empty.
const kCAPVideoEncoderParams_t kPreviewEncoderParams = {
    false, kCAPVideoCodec_RAW, 0, 0, 5, kCAPVideoResolution_CIF, kCAPRateControl_VBR, 8, 30, 100000};
// The codec must stay in step with Mainframe, which sets its decoder up for G.711 mu-law and
// discards audio frames of another codec.
const kCAPAudioEncoderParams_t kAudioEncoderParams = {kCAPAudioCodec_G711u, 1024, kCAPAudioBitRate_32Kbps};

namespace {
const char* StatusText(kCAPStatus_t status) { return kCAP_Utility_StatusAsString(status); }

wxString Version(const uint32_t v[4]) {
  return wxString::Format("%d.%d.%d.%d", int(v[0]), int(v[1]), int(v[2]), int(v[3]));
}
}  // namespace

// A failed read does not stop the ones after it, so the log names each read that failed. One
// failure is enough to leave m_initialized false.
kCAPBoard::kCAPBoard(uint32_t boardIndex) : m_boardIndex(boardIndex), m_initialized(true) {
  std::memset(&m_caps, 0, sizeof m_caps);
  // Must come after the memset, which would wipe it, and before the call that receives the
  // structure.
  m_caps.size = sizeof m_caps;
  kCAPStatus_t status = kCAP_Board_GetCapabilities(boardIndex, &m_caps);
  if (status != kCAP_STATUS_SUCCESS) {
    m_initialized = false;
    wxLogDebug("Failed to acquire capabilities for board %u: %s", boardIndex, StatusText(status));
  }
  std::memset(&m_params, 0, sizeof m_params);
  status = kCAP_Board_GetParams(boardIndex, &m_params);
  if (status != kCAP_STATUS_SUCCESS) {
    m_initialized = false;
    wxLogDebug("Failed to read parameters for board %u: %s", boardIndex, StatusText(status));
  }
  std::memset(m_status, 0, sizeof m_status);
  for (uint32_t p = 0; p < ProcessorCount(); ++p) {
    status = kCAP_Board_GetStatus(boardIndex, &m_status[p], p);
    if (status != kCAP_STATUS_SUCCESS) {
      m_initialized = false;
      wxLogDebug("Failed to read status for board %u: %s", boardIndex, StatusText(status));
    }
  }
}

void kCAPBoard::UpdateStatus() {
  for (uint32_t p = 0; p < ProcessorCount(); ++p) {
    kCAPBoardStatus_t status;
    // Reading into a local means a failed query leaves the last good values of that processor in
    // m_status.
    std::memset(&status, 0, sizeof status);
    const kCAPStatus_t result = kCAP_Board_GetStatus(m_boardIndex, &status, p);
    if (result == kCAP_STATUS_SUCCESS) {
      m_status[p] = status;
    } else {
      wxLogDebug("Failed to read status for board %u: %s", m_boardIndex, StatusText(result));
    }
  }
}

// Switches one stream on every video input. Rejected parameters are only logged and the start is
// still tried, but a failed start ends the loop: if channel 2 fails, channels 0 and 1 are already
// switched and channel 3 onwards is untouched.
kCAPStatus_t kCAPBoard::SetVideoStreams(const kCAPVideoEncoderParams_t* params, uint32_t stream, bool enable) {
  for (uint32_t c = 0; c < m_caps.videoInputs; ++c) {
    const kCAPStreamId_t id = {c, stream};
    if (enable && params != nullptr) {
      if (kCAP_VideoEncoder_SetChannelParams(m_boardIndex, id, params) != kCAP_STATUS_SUCCESS)
        wxLogDebug("Board %u : Unable to set encoder channel %u parameters", m_boardIndex, c);
    }
    const kCAPStatus_t status = kCAP_VideoEncoder_Start(m_boardIndex, id, enable);
    if (status != kCAP_STATUS_SUCCESS) {
      wxLogDebug("Board %u : Unable to %s encoder channel %u", m_boardIndex, enable ? "ENABLE" : "DISABLE", c);
      return status;
    }
  }
  return kCAP_STATUS_SUCCESS;
}

// Stream 1 is the preview and stream 0 the recording; Mainframe sorts incoming frames by the same
// numbers.
kCAPStatus_t kCAPBoard::SetPreviewStreams(bool enable) { return SetVideoStreams(&kPreviewEncoderParams, 1, enable); }

// With null params the parameter call is skipped and the channels are started without new
// settings.
kCAPStatus_t kCAPBoard::SetRecordStreams(bool enable, const kCAPVideoEncoderParams_t* params) {
  return SetVideoStreams(params, 0, enable);
}

kCAPStatus_t kCAPBoard::SetAudioStreams(bool enable) {
  for (uint32_t c = 0; c < m_caps.audioInputs; ++c) {
    // The test of enable comes first, so parameters are not sent when the streams are being
    // stopped.
    if (enable && kCAP_AudioEncoder_SetChannelParams(m_boardIndex, c, &kAudioEncoderParams) != kCAP_STATUS_SUCCESS)
      wxLogDebug("Board %u : Unable to set audio channel %u parameters", m_boardIndex, c);
    const kCAPStatus_t status = kCAP_AudioEncoder_Start(m_boardIndex, c, enable);
    if (status != kCAP_STATUS_SUCCESS) {
      wxLogDebug("Board %u : Unable to %s audio channel %u", m_boardIndex, enable ? "ENABLE" : "DISABLE", c);
      return status;
    }
  }
  return kCAP_STATUS_SUCCESS;
}

void kCAPBoard::PopulateVideoOutConfig(kCAPVideoOutLayout_t& layout, kCAPStatus_t& queryStatus, uint32_t output,
                                       uint32_t channelCount, bool secondHalf) {
  // Eight channels get a 3 x 3 grid, other counts 4 x 4, which is why the window count below is
  // capped at 16.
  const uint32_t grid = channelCount == 8 ? 3 : 4;
  std::memset(&layout, 0, sizeof layout);
  layout.numWindows = std::min<uint32_t>(channelCount, 16);
  layout.numOSD = 0;
  // An output whose parameters cannot be read gets a zero-sized grid.
  kCAPVideoOutParams_t out;
  std::memset(&out, 0, sizeof out);
  queryStatus = kCAP_VideoOut_GetParams(m_boardIndex, output, &out);
  if (queryStatus != kCAP_STATUS_SUCCESS) {
    wxLogDebug("Unable to get Video Out params from board: %u for VideoOutIndex %u", m_boardIndex, output);
    std::memset(&out, 0, sizeof out);
  }
  // Whole-number division: an output of 720 x 480 with a grid of 4 gives cells of 180 x 120, and
  // window 5 then starts at x 180, y 120. A remainder is left unused at the right and bottom
  // edges.
  const uint32_t cellWidth = out.width / grid;
  const uint32_t cellHeight = out.height / grid;
  const uint32_t firstChannel = secondHalf ? 16 : 0;
  for (uint32_t i = 0; i < grid * grid; ++i) {
    kCAPVideoOutWindow_t& w = layout.windows[i];
    w.x = (i % grid) * cellWidth;
    w.y = (i / grid) * cellHeight;
    w.width = cellWidth;
    w.height = cellHeight;
    w.channel = firstChannel + i;
    w.source = kCAPOutputChannel_VideoInput;
    wxLogDebug("Video Output Window: Index %u X: %u Y: %u", i, w.x, w.y);
  }
}

// Up to 16 inputs, each processor's output shows the same channels from 0. Above that, output 0
// starts at channel 0 and output 1 at channel 16.
kCAPStatus_t kCAPBoard::SetVideoOutput() {
  const uint32_t inputs = m_caps.videoInputs;
  kCAPStatus_t result = kCAP_STATUS_SUCCESS;
  kCAPStatus_t query = kCAP_STATUS_SUCCESS;
  // Shared between calls, which works because PopulateVideoOutConfig clears it before filling it,
  // so nothing carries over from the previous output.
  static kCAPVideoOutLayout_t layout;  // 20968 bytes, GUI thread only
  auto send = [&](uint32_t output, bool secondHalf) {
    PopulateVideoOutConfig(layout, query, output, inputs, secondHalf);
    result = kCAP_VideoOut_SetLayout(m_boardIndex, output, &layout);
    if (result != kCAP_STATUS_SUCCESS)
      wxLogDebug("Unable to set video out configuration for output channel %d for board: %d", int(output),
                 int(m_boardIndex));
  };
  if (inputs <= 16) {
    for (uint32_t o = 0; o < ProcessorCount(); ++o) send(o, false);
  } else {
    send(0, false);
    send(1, true);
  }
  return result;
}

// strnlen stops at 128, so a name that fills the field without a terminating zero is not read
// beyond it.
wxString kCAPBoard::GetName() const { return wxString(m_caps.boardName, wxConvUTF8, strnlen(m_caps.boardName, 128)); }

wxString kCAPBoard::GetSerialNumberText() const {
  return wxString(m_caps.serial, wxConvUTF8, strnlen(m_caps.serial, 128));
}

wxString kCAPBoard::GetRevAssemblyText() const {
  return wxString::Format("%s/%s", wxString(m_caps.revision, wxConvUTF8, strnlen(m_caps.revision, 128)),
                          wxString(m_caps.assembly, wxConvUTF8, strnlen(m_caps.assembly, 128)));
}

wxString kCAPBoard::GetDriverVersionText() const {
  const uint32_t v[4] = {m_caps.driver.major, m_caps.driver.minor, m_caps.driver.build, m_caps.driver.revision};
  return Version(v);
}

wxString kCAPBoard::GetFirmwareVersionText() const { return Version(m_caps.firmwareVersion); }

wxString kCAPBoard::GetBootloaderVersionText() const { return Version(m_caps.bootloaderVersion); }

// Each processor adds its value and a separator, and BeforeLast cuts the final one: 40 and 42 give
// "40 °C / 42 °C".
wxString kCAPBoard::GetTemperatureText() const {
  wxString text;
  for (uint32_t p = 0; p < ProcessorCount(); ++p)
    text += wxString::Format("%u %cC / ", m_status[p].tempC, wxUniChar(176));
  return text.BeforeLast('/');
}

wxString kCAPBoard::GetFanSpeedText() const {
  if (ProcessorCount() == 1) return wxString::Format("%u RPM", m_status[0].fanRpm);
  wxString text;
  for (uint32_t p = 0; p < ProcessorCount(); ++p) text += wxString::Format("%u / ", m_status[p].fanRpm);
  // BeforeLast keeps the space in front of the slash it cuts, so the unit follows directly: 1200
  // and 1300 become "1200 / 1300 RPM".
  return text.BeforeLast('/') + "RPM";
}

wxString kCAPBoard::GetCpuLoadText() const {
  if (ProcessorCount() == 1) return wxString::Format("%u %%", m_status[0].cpuLoad);
  wxString text;
  for (uint32_t p = 0; p < ProcessorCount(); ++p) text += wxString::Format("%u / ", m_status[p].cpuLoad);
  return text.BeforeLast('/') + "%";
}

wxString kCAPBoard::GetVoltageText() const {
  if (ProcessorCount() == 1) return wxString::Format("%f V", m_status[0].vActual);
  wxString text;
  for (uint32_t p = 0; p < ProcessorCount(); ++p) text += wxString::Format("%f / ", m_status[p].vActual);
  return text.BeforeLast('/') + "V";
}

wxString kCAPBoard::GetVideoStandardText() const {
  std::ostringstream out;
  // The cast makes the output operator be chosen for the enum type instead of the field's own
  // type.
  out << static_cast<kCAPVideoInStandard_t>(m_params.videoStdInUse);
  return wxString(out.str());
}
