#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kcap/sim/shm.h"

namespace kcap::test {

// A sim root of the test's own.
class RootDir {
 public:
  RootDir() {
    char tmpl[] = "/tmp/kcappcie-XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp/kcappcie-fallback";
  }
  ~RootDir() { sim::removeTree(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kcap::test
