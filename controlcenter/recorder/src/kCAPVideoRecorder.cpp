/*
 * Turns video and audio frames into container packets and spreads the channels over up to two
 * writers. Open builds a table of 16 video and 16 audio streams and opens one writer; the two
 * frame methods then fill a packet descriptor and pass it to Write, which picks the writer and
 * renumbers the channel. The first failure is kept and stops all later writes. Frames sent before
 * Open or after a failure are dropped but still counted, so the counters do not show what is on
 * disk.
 */
#include "recorder/kCAPVideoRecorder.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

namespace {

// A local static is built on first use, so the sink can be set during static initialisation too.
// All recorders share it.
std::function<void(const std::string&)>& LogSink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

template <typename... Args>
void LogDebug(const char* format, Args... args) {
  // With no sink set nothing is formatted. Longer lines are cut to 255 characters.
  auto& sink = LogSink();
  if (!sink) return;
  char line[256];
  std::snprintf(line, sizeof line, format, args...);
  sink(line);
}

// UTC calendar fields of a frame's time; all zero when the seconds cannot be broken down.
void SetDateTime(PsPacketInfo& p, const kCAPTime_t& t) {
  std::tm tm{};
  const std::time_t seconds = static_cast<std::time_t>(t.seconds);
  // The year must fit its 16-bit field. When this test fails the calendar fields keep their
  // values, so callers pass a zeroed descriptor.
  if (t.seconds >= 0 && ::gmtime_r(&seconds, &tm) != nullptr && tm.tm_year + 1900 <= 0xFFFF) {
    p.year = static_cast<uint16_t>(tm.tm_year + 1900);
    p.month = static_cast<uint16_t>(tm.tm_mon + 1);
    p.day = static_cast<uint16_t>(tm.tm_mday);
    p.hour = static_cast<uint32_t>(tm.tm_hour);
    p.minute = static_cast<uint32_t>(tm.tm_min);
    p.second = static_cast<uint32_t>(tm.tm_sec);
  }
  p.millisecond = static_cast<uint32_t>(t.milliseconds);
}

}  // namespace

void kCAPVideoRecorder::SetLogSink(std::function<void(const std::string&)> sink) {
  LogSink() = std::move(sink);
}

kCAPVideoRecorder::kCAPVideoRecorder(const std::string& path, uint32_t audioSamplesPerBuffer,
                                     uint32_t channelCount)
    : m_audioSamplesPerBuffer(audioSamplesPerBuffer), m_path(path), m_channelCount(channelCount) {
  m_writers[0] = new PsFile();
  // With 17 to 31 channels the second writer exists, but Open refuses it below 32.
  if (channelCount > 16) m_writers[1] = new PsFile();
}

kCAPVideoRecorder::~kCAPVideoRecorder() {
  delete m_writers[0];
  delete m_writers[1];
}

std::string kCAPVideoRecorder::FileName(uint32_t writer) const {
  if (m_channelCount < 32) return m_path;
  const std::string::size_type dot = m_path.rfind('.');
  const std::string stem = dot == std::string::npos ? std::string() : m_path.substr(0, dot);
  // A path without a dot is taken as the extension: "clip" gives "0.clip", while "clip.ps" gives
  // "clip0.ps".
  const std::string ext = dot == std::string::npos ? m_path : m_path.substr(dot + 1);
  return stem + std::to_string(writer) + "." + ext;
}

bool kCAPVideoRecorder::Open(uint32_t writer, uint32_t codec, uint32_t width, uint32_t height) {
  if (m_audioSamplesPerBuffer == 0) return false;
  // These refusals do not go through Fail, so Failed() stays false after them.
  if (m_channelCount < 32 ? writer != 0 : writer > 1) return false;
  if (m_writers[writer] == nullptr) return false;

  PsFileInfo fileInfo{};
  PsStreamInfo streams[32]{};
  // The stream entries point into this array, so it has to live until OpenWrite returns.
  char names[32][24];
  // Writer 0 names its entries Channel 1 to 32; writer 1 names them 17 to 48, its audio entries
  // starting at 16 + 17 = 33.
  const uint32_t first = writer == 1 ? 17 : 1;
  for (uint32_t i = 0; i < 16; ++i) {
    PsStreamInfo& s = streams[i];
    s.streamType = codec == kCAPVideoCodec_MJPEG ? 0x80 : codec == kCAPVideoCodec_H264 ? 0x85 : 0;
    s.streamId = static_cast<uint8_t>((codec == kCAPVideoCodec_MJPEG ? 0xD0 : 0xE0) + i);
    // Sizes are stored in units of 16 pixels: 704 becomes 44. One byte holds sizes below 4096.
    s.width = static_cast<uint8_t>(width >> 4);
    s.height = static_cast<uint8_t>(height >> 4);
    s.streamIndex = static_cast<uint8_t>(i);
    std::snprintf(names[i], sizeof names[i], "Channel %u", i + first);
    s.name = names[i];
  }
  for (uint32_t j = 16; j < 32; ++j) {
    PsStreamInfo& s = streams[j];
    s.streamType = 0x90;
    s.streamId = static_cast<uint8_t>(0xC0 + (j - 16));
    s.streamIndex = static_cast<uint8_t>(j - 16);
    s.samplesPerBuffer = static_cast<uint16_t>(m_audioSamplesPerBuffer);
    s.sampleRate = 8000;
    std::snprintf(names[j], sizeof names[j], "Channel %u", j + first);
    s.name = names[j];
  }

  const std::string file = FileName(writer);
  errno = 0;
  const int result = m_writers[writer]->OpenWrite(file.c_str(), &fileInfo, 32, streams);
  // errno is cleared before the call and saved right after it, so that neither an older error nor
  // a later library call is reported.
  const int error = errno;
  m_byteCount += 208;
  m_opened[writer] = result == kPsOk;
  m_codec[writer] = codec;
  if (result != kPsOk) Fail(writer, error);
  return result == kPsOk;
}

void kCAPVideoRecorder::Fail(uint32_t writer, int error) {
  if (m_failed) return;
  m_failed = true;
  m_failedFile = FileName(writer);
  // EIO stands in when the failed call left errno at 0, so a recorded failure has a nonzero error.
  m_failedError = error != 0 ? error : EIO;
}

void kCAPVideoRecorder::Write(PsPacketInfo& packet, uint32_t channel) {
  uint32_t writer = 0;
  if (channel >= 16) {
    if (m_writers[1] == nullptr) return;
    writer = 1;
    // Audio numbers arrive 16 higher than video ones: audio of channel 20 comes as 36 with stream
    // index 20 and leaves as 20 and 4, while video of channel 20 becomes 4 and 4.
    packet.channel = static_cast<uint16_t>(packet.channel - 16);
    packet.streamIndex = static_cast<uint8_t>(packet.streamIndex - 16);
  }
  // A writer never opened (17 to 31 channels: writer 1) takes nothing, silently;
  // after a failed write nothing more is written, so the files end with the last
  // packet that reached them whole.
  if (!m_opened[writer] || m_failed) return;
  errno = 0;
  if (m_writers[writer]->WritePacket(&packet) != kPsOk) Fail(writer, errno);
}

void kCAPVideoRecorder::WriteVideoPacket(const kCAPVideoFrameInfo_t& f) {
  // Channels beyond the time tables are not recorded.
  if (f.channel >= 32) return;
  const uint32_t writer = f.channel >= 16 ? 1 : 0;
  // The codec is compared only for an opened writer. A mismatch returns before the counters,
  // unlike a frame that Write drops.
  if (m_opened[writer] && f.codec != m_codec[writer]) {
    LogDebug("Video frame of codec %u for Channel %u left out of a recording of codec %u", f.codec, f.channel,
             m_codec[writer]);
    return;
  }
  PsPacketInfo p{};
  p.channel = static_cast<uint16_t>(f.channel);
  p.streamIndex = static_cast<uint8_t>(f.channel);
  p.frameType = static_cast<uint16_t>(f.frameType);
  p.flags = static_cast<uint8_t>((f.motion ? 0x80 : 0) | (f.tamper ? 0x40 : 0));
  p.extraData = const_cast<uint8_t*>(f.motionGrid);
  // sizeof gives the full grid because motionGrid is an array; with a pointer it would give the
  // pointer's size.
  p.extraDataLength = sizeof f.motionGrid;
  p.data = f.data;
  p.dataSize = f.dataSize;
  SetDateTime(p, f.timeStamp);
  // A step back in time is logged and the frame is written all the same. Whole seconds are
  // compared, so a step within one second goes unnoticed.
  if (f.timeStamp.seconds < m_lastVideoTime[f.channel]) {
    LogDebug("Video time out of order for Channel %u Current Time %u Prev Time %u", f.channel,
             static_cast<unsigned>(f.timeStamp.seconds), static_cast<unsigned>(m_lastVideoTime[f.channel]));
  }
  m_lastVideoTime[f.channel] = f.timeStamp.seconds;
  Write(p, f.channel);
  m_byteCount += f.dataSize + 224;
  m_frameCount += 1;
}

void kCAPVideoRecorder::WriteAudioPacket(const kCAPAudioFrameInfo_t& a) {
  if (a.channel >= 32) return;
  PsPacketInfo p{};
  // Audio streams follow the 16 video streams in the table. frameType stays 0.
  p.channel = static_cast<uint16_t>(a.channel + 16);
  p.streamIndex = static_cast<uint8_t>(a.channel);
  p.data = a.data;
  p.dataSize = a.dataSize;
  SetDateTime(p, a.timeStamp);
  if (a.timeStamp.seconds < m_lastAudioTime[a.channel]) {
    LogDebug("Audio time out of order for Channel %u Current Time %u Prev Time %u", a.channel,
             static_cast<unsigned>(a.timeStamp.seconds), static_cast<unsigned>(m_lastAudioTime[a.channel]));
  }
  m_lastAudioTime[a.channel] = a.timeStamp.seconds;
  Write(p, a.channel);
  m_byteCount += a.dataSize + 152;
  m_frameCount += 1;
}

void kCAPVideoRecorder::Close() {
  for (uint32_t w = 0; w < 2; ++w) {
    if (m_writers[w] == nullptr) continue;
    errno = 0;
    // Writers that were not opened are closed too, but their result does not count as a failure.
    if (m_writers[w]->Close() != kPsOk && m_opened[w]) Fail(w, errno);
    // Frames that come after this are dropped by Write.
    m_opened[w] = false;
  }
}
