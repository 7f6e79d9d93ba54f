// Runs kcapsim for a test in a sim root of the test's own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kcap::test {

// A fresh directory under /tmp, removed with the object.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Kcapsim {
 public:
  explicit Kcapsim(std::string root);
  ~Kcapsim();

  // Starts kcapsim with these arguments (plus --root) and waits until it
  // is ready; false when it exits or does not come up.
  bool start(const std::vector<std::string>& args);
  // SIGTERM and wait; the exit status.
  int stop();
  bool control(const std::string& command, std::string* answer = nullptr) const;
  std::string output() const;
  std::string trace() const;
  // Lines of the trace that contain text.
  int traceCount(const std::string& text) const;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  pid_t pid_ = -1;
};

}  // namespace kcap::test
