// A sim root of the test's own, removed with its contents at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kcap/sim/shm.h"

namespace kcap::test {

class RootDir {
 public:
  RootDir() {
    char tmpl[] = "/tmp/kcapvm-XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp/kcapvm-fallback";
  }
  ~RootDir() { sim::removeTree(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kcap::test
