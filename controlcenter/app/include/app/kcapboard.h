// One board the library reports: capabilities, parameters, status and streams.
#pragma once

#include <wx/string.h>

#include <cstdint>

#include "kcap_sdk.h"

// A const object at namespace scope is private to its source file by default; extern gives both
// records one shared definition.
extern const kCAPVideoEncoderParams_t kPreviewEncoderParams;
extern const kCAPAudioEncoderParams_t kAudioEncoderParams;

class kCAPBoard {
 public:
  explicit kCAPBoard(uint32_t boardIndex);

  void UpdateStatus();
  kCAPStatus_t SetVideoStreams(const kCAPVideoEncoderParams_t* params, uint32_t stream, bool enable);
  kCAPStatus_t SetPreviewStreams(bool enable);
  kCAPStatus_t SetRecordStreams(bool enable, const kCAPVideoEncoderParams_t* params);
  kCAPStatus_t SetAudioStreams(bool enable);
  kCAPStatus_t SetVideoOutput();
  // Returns nothing: the results go out through the two references, so the caller has to look at
  // queryStatus as well as the layout.
  void PopulateVideoOutConfig(kCAPVideoOutLayout_t& layout, kCAPStatus_t& queryStatus, uint32_t output,
                              uint32_t channelCount, bool secondHalf);

  // The text getters are const and so cannot store a fresh status in the board; UpdateStatus is
  // the non-const call.
  wxString GetName() const;
  wxString GetSerialNumberText() const;
  wxString GetRevAssemblyText() const;
  wxString GetDriverVersionText() const;
  wxString GetFirmwareVersionText() const;
  wxString GetBootloaderVersionText() const;
  wxString GetTemperatureText() const;
  wxString GetFanSpeedText() const;
  wxString GetCpuLoadText() const;
  wxString GetVoltageText() const;
  wxString GetVideoStandardText() const;

  uint32_t m_boardIndex;
  bool m_initialized;
  kCAPBoardCaps_t m_caps;
  kCAPBoardInfo_t m_params;
  kCAPBoardStatus_t m_status[2];

 private:
  // Caps the reported count at the two entries of m_status, so a loop over it stays inside the
  // array: 4 processors give 2, and 0 gives 0.
  uint32_t ProcessorCount() const { return m_caps.processors > 2 ? 2 : m_caps.processors; }
};
