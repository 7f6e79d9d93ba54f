// Helpers of the transport tests: a temporary directory per test case and an
// aligned region of memory for rings.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kcap {
namespace test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kcap-transport-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) {
      path_ = buf.data();
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ec);
    }
  }
  const std::string& path() const { return path_; }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Zero-filled, 64-byte aligned memory standing in for a ring region.
class Region {
 public:
  explicit Region(size_t size) : size_(size), mem_(static_cast<uint8_t*>(std::aligned_alloc(64, round(size)))) {
    std::memset(mem_.get(), 0, round(size));
  }
  uint8_t* data() const { return mem_.get(); }
  size_t size() const { return size_; }

 private:
  static size_t round(size_t n) { return (n + 63) / 64 * 64; }
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  size_t size_;
  std::unique_ptr<uint8_t, Free> mem_;
};

}  // namespace test
}  // namespace kcap
