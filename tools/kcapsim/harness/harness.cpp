#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "kcap/sim/protocol.h"
#include "kcap/sim/shm.h"
#include "kcapsim_harness.h"

extern char** environ;

namespace kcap::test {

namespace {
constexpr int kStartTimeoutMs = 60000;
constexpr int kStopTimeoutMs = 60000;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TempRoot::TempRoot() {
  char tmpl[] = "/tmp/kcaptest-XXXXXX";
  const char* p = mkdtemp(tmpl);
  path_ = p ? p : "/tmp/kcaptest-fallback";
}

TempRoot::~TempRoot() { sim::removeTree(path_); }

Kcapsim::Kcapsim(std::string root) : root_(std::move(root)) {}

Kcapsim::~Kcapsim() {
  if (pid_ > 0) stop();
}

bool Kcapsim::start(const std::vector<std::string>& args) {
  std::vector<std::string> all = {KCAPSIM_PATH, "--root", root_};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  sim::makeDirs(root_);
  ::unlink((root_ + "/kernel/ready").c_str());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = root_ + "/kcapsim.out";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (access((root_ + "/kernel/ready").c_str(), F_OK) == 0) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Kcapsim::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Kcapsim::control(const std::string& command, std::string* answer) const {
  return sim::kernelControl(root_, command, answer);
}

std::string Kcapsim::output() const { return readFile(root_ + "/kcapsim.out"); }

std::string Kcapsim::trace() const { return readFile(root_ + "/kernel/trace.log"); }

int Kcapsim::traceCount(const std::string& text) const {
  std::stringstream ss(trace());
  std::string line;
  int n = 0;
  while (std::getline(ss, line))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace kcap::test
