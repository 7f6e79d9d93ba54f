// The recorder of one recording: the main encoded stream of every channel of a
// board and its audio, into one container pair (channels 0-15) or two (16-31).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kcap_sdk.h"
#include "pscontainer/PsFile.h"

class kCAPVideoRecorder {
 public:
  kCAPVideoRecorder(const std::string& path, uint32_t audioSamplesPerBuffer, uint32_t channelCount);
  ~kCAPVideoRecorder();
  kCAPVideoRecorder(const kCAPVideoRecorder&) = delete;
  kCAPVideoRecorder& operator=(const kCAPVideoRecorder&) = delete;

  bool Open(uint32_t writer, uint32_t codec, uint32_t width, uint32_t height);
  // A frame of another codec than its container was opened with (one the channel
  // coded before it took the recording's codec) is left out: the container's streams
  // hold one codec.
  void WriteVideoPacket(const kCAPVideoFrameInfo_t& frame);
  void WriteAudioPacket(const kCAPAudioFrameInfo_t& frame);
  void Close();

  // The data file writer w uses.
  std::string FileName(uint32_t writer) const;
  // Number of writers the recording needs opened (2 for 32 or more channels).
  uint32_t WritersInUse() const { return m_channelCount >= 32 ? 2 : 1; }

  // The first failure of a container open or write: the file and errno.
  bool Failed() const { return m_failed; }
  const std::string& FailedFile() const { return m_failedFile; }
  int FailedError() const { return m_failedError; }

  // Debug records ("kCAPVideoRecorder"); the application routes them to its log.
  static void SetLogSink(std::function<void(const std::string&)> sink);

  uint32_t m_frameCount = 0;
  uint32_t m_byteCount = 0;

 private:
  void Write(PsPacketInfo& packet, uint32_t channel);
  void Fail(uint32_t writer, int error);

  uint32_t m_audioSamplesPerBuffer;
  int64_t m_lastAudioTime[32] = {};
  int64_t m_lastVideoTime[32] = {};
  PsFile* m_writers[2] = {nullptr, nullptr};
  bool m_opened[2] = {false, false};
  uint32_t m_codec[2] = {0, 0};  // of each opened writer
  std::string m_path;
  uint32_t m_channelCount;
  bool m_failed = false;
  std::string m_failedFile;
  int m_failedError = 0;
};
