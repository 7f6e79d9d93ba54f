// Helpers of the media tests: a temporary directory per test, the ffmpeg
// command-line tool, files, a debugger-output listener and a PNG writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "media/MediaPlatform.h"

namespace mediatest {

// Gives the tests scratch files, tool runs, a record of debug text and PNG output. A TempDir owns
// one directory and deletes it with its contents at the end of its life, so paths built from it
// are good only until then. DebugCapture gathers text from construction to destruction.
// WritePngRgb assembles a whole picture in memory, with Crc32 closing each chunk, and passes it to
// WriteFile.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kcap-media-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy. If it
    // fails, path_ stays empty.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the same directory a second time, while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs the ffmpeg tool with the given arguments (quiet); true on success.
inline bool Ffmpeg(const std::string& args) {
  // The text goes through the shell, so args must already be in shell form.
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args;
  return std::system(cmd.c_str()) == 0;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened gives an empty vector, not an error.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), std::streamsize(size));
  return bool(out);
}

// Collects the debugger output while alive.
class DebugCapture {
 public:
  DebugCapture() { mediaos::SetDebugListener(&DebugCapture::Listen, this); }
  // Clears the listener instead of restoring an earlier one, so captures should not be nested.
  ~DebugCapture() { mediaos::SetDebugListener(nullptr, nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so callers can walk it while other threads go on
    // printing.
    return lines_;
  }
  bool Contains(const std::string& text) {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static void Listen(const char* text, void* ctx) {
    auto* self = static_cast<DebugCapture*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Minimal PNG writer (RGB 8-bit, stored deflate blocks).
inline uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  // Inverting on entry and exit lets an earlier result be passed as crc to continue over more
  // data.
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline bool WritePngRgb(const std::string& path, const uint8_t* rgb, int width, int height,
                        int stride) {
  std::vector<uint8_t> raw;
  for (int y = 0; y < height; ++y) {
    // Every PNG row starts with a filter byte; 0 means unfiltered. Padding beyond width * 3 is
    // dropped.
    raw.push_back(0);
    raw.insert(raw.end(), rgb + size_t(y) * stride, rgb + size_t(y) * stride + size_t(width) * 3);
  }
  std::vector<uint8_t> z = {0x78, 0x01};
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) {
    // Adler-32 of the uncompressed rows; reducing at each step keeps both sums small.
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  size_t pos = 0;
  do {
    // A stored block's length has 16 bits. A 320x240 picture has 240 * 961 = 230640 bytes: three
    // full blocks and a last one of 34035.
    const size_t len = std::min<size_t>(65535, raw.size() - pos);
    const bool last = pos + len == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(uint8_t(len));
    z.push_back(uint8_t(len >> 8));
    // The length is followed by its complement, low byte first, unlike the big-endian checksum and
    // chunk fields.
    z.push_back(uint8_t(~len));
    z.push_back(uint8_t(~len >> 8));
    z.insert(z.end(), raw.begin() + long(pos), raw.begin() + long(pos + len));
    pos += len;
  } while (pos < raw.size());
  const uint32_t adler = (b << 16) | a;
  for (int s = 24; s >= 0; s -= 8) z.push_back(uint8_t(adler >> s));

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The length field counts the data only, but the checksum covers the type as well.
  auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    const uint32_t len = uint32_t(data.size());
    for (int s = 24; s >= 0; s -= 8) png.push_back(uint8_t(len >> s));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    const uint32_t crc = Crc32(body.data(), body.size());
    for (int s = 24; s >= 0; s -= 8) png.push_back(uint8_t(crc >> s));
  };
  std::vector<uint8_t> ihdr;
  for (int v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(uint8_t(uint32_t(v) >> s));
  // 8 bits per channel, colour type RGB, then default compression and filtering, no interlace.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", z);
  chunk("IEND", {});
  return WriteFile(path, png.data(), png.size());
}

// Directory for pictures a person may look at: $KCAP_MEDIA_PNG_DIR, else the
// given temporary directory.
inline std::string PngDir(const TempDir& tmp) {
  const char* env = std::getenv("KCAP_MEDIA_PNG_DIR");
  // A variable that is set but empty counts as unset.
  if (env && *env) {
    std::filesystem::create_directories(env);
    return env;
  }
  return tmp.path();
}

}  // namespace mediatest
