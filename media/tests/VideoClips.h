// Video clips made with the ffmpeg tool from a known picture: four coloured
// quadrants, numbered frames.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "media/MediaTypes.h"

namespace mediatest {

// Builds short clips whose decoded colours are known in advance. WriteQuadrantYuv writes one 4:2:0
// picture ten times, RawInput describes that headerless file to the ffmpeg tool, and the two Make
// functions encode it and cut the stream into packets of one picture each. Bt601 turns the same
// quadrant samples into the RGB values to compare with. These sizes feed the plane offsets, the
// tool arguments and the expectations alike, and the halved chroma planes need them even.
constexpr int kClipW = 320, kClipH = 240, kClipFrames = 10;

struct ClipYuv {
  uint8_t y, u, v;
};
// Quadrants: top-left, top-right, bottom-left, bottom-right.
constexpr ClipYuv kClipQuad[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {180, 128, 128}};

// Limited-range conversion, where luma 16 is black; results are clipped, then rounded. The
// top-right sample (145, 54, 34) gives red 0, green 255 (clipped from 255.5) and blue 1.
inline void Bt601(const ClipYuv& c, int* r, int* g, int* b) {
  const double y = 1.164 * (c.y - 16), u = c.u - 128.0, v = c.v - 128.0;
  auto clip = [](double x) { return int(std::lround(x < 0 ? 0 : x > 255 ? 255 : x)); };
  *r = clip(y + 1.596 * v);
  *g = clip(y - 0.813 * v - 0.391 * u);
  *b = clip(y + 2.018 * u);
}

inline std::string WriteQuadrantYuv(const TempDir& tmp) {
  // 76800 luma bytes plus two chroma planes of 19200 make 115200 per frame.
  std::vector<uint8_t> frame(size_t(kClipW) * kClipH * 3 / 2);
  uint8_t* y = frame.data();
  uint8_t* u = y + kClipW * kClipH;
  uint8_t* v = u + kClipW * kClipH / 4;
  // The right half adds 1 to the quadrant index and the lower half adds 2, so column 200, row 150
  // is quadrant 3.
  for (int r = 0; r < kClipH; ++r)
    for (int c = 0; c < kClipW; ++c)
      y[r * kClipW + c] = kClipQuad[(c >= kClipW / 2) + 2 * (r >= kClipH / 2)].y;
  for (int r = 0; r < kClipH / 2; ++r)
    for (int c = 0; c < kClipW / 2; ++c) {
      // Chroma planes are half as large, so the colour edges fall at column 80 and row 60.
      const ClipYuv& q = kClipQuad[(c >= kClipW / 4) + 2 * (r >= kClipH / 4)];
      u[r * kClipW / 2 + c] = q.u;
      v[r * kClipW / 2 + c] = q.v;
    }
  std::vector<uint8_t> all;
  for (int f = 0; f < kClipFrames; ++f) all.insert(all.end(), frame.begin(), frame.end());
  const std::string path = tmp.file("src.yuv");
  WriteFile(path, all.data(), all.size());
  return path;
}

// The raw pictures; pixFormat names the range the encoder keeps (MJPEG's
// full-range form takes the samples as they are).
inline std::string RawInput(const std::string& yuv, const char* pixFormat = "yuv420p") {
  // Size, format and rate stand before -i because raw video carries no header. The closing space
  // lets callers append the output options directly.
  return std::string("-f rawvideo -pix_fmt ") + pixFormat + " -s " + std::to_string(kClipW) + "x" +
         std::to_string(kClipH) + " -r 25 -i " + yuv + " ";
}

// H.264 Annex B, one access unit per packet (each begins with a delimiter).
inline std::vector<std::vector<uint8_t>> MakeH264Packets(const TempDir& tmp) {
  const std::string out = tmp.file("clip.h264");
  // No B-frames, so pictures keep their input order. aud=1 writes the delimiters that the split
  // below relies on. A failed run gives no packets, which the callers' size check catches.
  if (!Ffmpeg(RawInput(WriteQuadrantYuv(tmp)) +
              "-c:v libx264 -preset ultrafast -bf 0 -g 5 -x264-params aud=1 -pix_fmt yuv420p -f h264 " + out))
    return {};
  const auto data = ReadFile(out);
  std::vector<size_t> starts;
  // Looks for a four-byte start code followed by NAL type 9, the delimiter; the type is in the low
  // five bits.
  for (size_t i = 0; i + 4 < data.size(); ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1 && (data[i + 4] & 0x1F) == 9)
      starts.push_back(i);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t k = 0; k < starts.size(); ++k) {
    // The last packet has no successor and runs to the end of the file.
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    packets.emplace_back(data.begin() + long(starts[k]), data.begin() + long(end));
  }
  return packets;
}

// Motion JPEG: one JPEG picture per packet.
inline std::vector<std::vector<uint8_t>> MakeMjpegPackets(const TempDir& tmp) {
  const std::string out = tmp.file("clip.mjpeg");
  if (!Ffmpeg(RawInput(WriteQuadrantYuv(tmp), "yuvj420p") + "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p -f mjpeg " + out))
    return {};
  const auto data = ReadFile(out);
  std::vector<size_t> starts;
  // A JPEG starts with FF D8 and another marker. In coded data a literal FF is followed by 00, so
  // picture content can't match.
  for (size_t i = 0; i + 2 < data.size(); ++i)
    if (data[i] == 0xFF && data[i + 1] == 0xD8 && data[i + 2] == 0xFF) starts.push_back(i);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    packets.emplace_back(data.begin() + long(starts[k]), data.begin() + long(end));
  }
  return packets;
}

}  // namespace mediatest
