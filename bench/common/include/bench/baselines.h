// The plain Linux mechanisms a benchmark holds the virtual platform's paths
// against, each between this process and helper processes of its own:
//  - a Unix-socket round trip of a request and a reply of given sizes to a
//    server process, directly or through relay processes (one a hop);
//  - an eventfd wake of another process.
// The helpers end with the benchmark, however it ends.
#pragma once

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

namespace kcap::bench {

inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Pause before each wake-up sample: the woken side is asleep, as when a
// notification reaches an idle host.
constexpr auto kWakeSampleGap = std::chrono::microseconds(200);

// The median and the 99th percentile of latency samples (NaN when none).
struct Figure {
  double median = NAN, p99 = NAN;
};

inline Figure figureOf(std::vector<double> us) {
  Figure f;
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.median = us[us.size() / 2];
  f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return f;
}

inline bool readAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool writeAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (n) {
    const ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

namespace detail {

// fork(); the child is killed when this process ends.
inline pid_t forkHelper() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(1);
  }
  return pid;
}

}  // namespace detail

// Request -> relays -> server and back over stream socket pairs, each hop a
// process of its own.
class SocketRoundTrip {
 public:
  SocketRoundTrip(size_t requestBytes, size_t replyBytes, int relays = 0)
      : req_(requestBytes), rep_(replyBytes) {
    // Pair i joins hop i (this process for i == 0) to hop i + 1.
    std::vector<int> near, far;
    for (int i = 0; i <= relays; ++i) {
      int s[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) {
        closeAll(near);
        closeAll(far);
        return;
      }
      near.push_back(s[0]);
      far.push_back(s[1]);
    }
    ok_ = true;
    for (int hop = relays + 1; hop >= 1; --hop) {
      const pid_t pid = detail::forkHelper();
      if (pid == 0) {
        // Keep only the pair toward this process's caller and, for a relay,
        // the one toward its callee.
        const int in = far[static_cast<size_t>(hop - 1)];
        const int out = hop <= relays ? near[static_cast<size_t>(hop)] : -1;
        for (int fd : near)
          if (fd != out) ::close(fd);
        for (int fd : far)
          if (fd != in) ::close(fd);
        uint8_t* req = req_.data();
        uint8_t* rep = rep_.data();
        if (out < 0) {
          while (readAll(in, req, requestBytes) && writeAll(in, rep, replyBytes)) {
          }
        } else {
          while (readAll(in, req, requestBytes) && writeAll(out, req, requestBytes) && readAll(out, rep, replyBytes) &&
                 writeAll(in, rep, replyBytes)) {
          }
        }
        _exit(0);
      }
      if (pid < 0) ok_ = false;
      else helpers_.push_back(pid);
    }
    fd_ = near[0];
    for (size_t i = 1; i < near.size(); ++i) ::close(near[i]);
    closeAll(far);
  }
  ~SocketRoundTrip() {
    // The closed socket ends the first hop; each hop's end ends the next.
    if (fd_ >= 0) ::close(fd_);
    for (pid_t pid : helpers_) ::waitpid(pid, nullptr, 0);
  }
  SocketRoundTrip(const SocketRoundTrip&) = delete;
  SocketRoundTrip& operator=(const SocketRoundTrip&) = delete;

  bool ok() const { return ok_; }
  // The server process (the last hop).
  pid_t server() const { return helpers_.empty() ? -1 : helpers_.front(); }
  // One round trip; false when a hop failed.
  bool once() {
    ok_ = ok_ && writeAll(fd_, req_.data(), req_.size()) && readAll(fd_, rep_.data(), rep_.size());
    return ok_;
  }

 private:
  static void closeAll(const std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
  }

  std::vector<uint8_t> req_, rep_;
  std::vector<pid_t> helpers_;
  int fd_ = -1;
  bool ok_ = false;
};

// One-way wake-ups of another process: this process writes an eventfd, the
// child blocked in read takes the time it woke and answers through a second
// one; this process sleeps until the answer.
class EventfdPing {
 public:
  EventfdPing() {
    void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    sh_ = new (mem) Shared{};
    go_ = ::eventfd(0, EFD_CLOEXEC);
    ack_ = ::eventfd(0, EFD_CLOEXEC);
    if (go_ < 0 || ack_ < 0) return;
    child_ = detail::forkHelper();
    if (child_ == 0) {
      uint64_t v;
      for (;;) {
        if (::read(go_, &v, sizeof v) != sizeof v) _exit(1);
        sh_->wokeNs = nowNs();
        if (sh_->stop) _exit(0);
        v = 1;
        if (::write(ack_, &v, sizeof v) != sizeof v) _exit(1);
      }
    }
    ok_ = child_ > 0;
  }
  ~EventfdPing() {
    if (child_ > 0) {
      sh_->stop = 1;
      uint64_t v = 1;
      if (::write(go_, &v, sizeof v) != sizeof v) ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (go_ >= 0) ::close(go_);
    if (ack_ >= 0) ::close(ack_);
    if (sh_) ::munmap(sh_, sizeof(Shared));
  }
  EventfdPing(const EventfdPing&) = delete;
  EventfdPing& operator=(const EventfdPing&) = delete;

  bool ok() const { return ok_; }
  // The woken process.
  pid_t helper() const { return child_; }
  // One wake after kWakeSampleGap: microseconds from the write to the child
  // running again; false when the ping failed.
  bool sample(double* us) {
    if (!ok_) return false;
    std::this_thread::sleep_for(kWakeSampleGap);
    const int64_t t0 = nowNs();
    uint64_t v = 1;
    ok_ = ::write(go_, &v, sizeof v) == sizeof v && ::read(ack_, &v, sizeof v) == sizeof v;
    *us = static_cast<double>(sh_->wokeNs.load() - t0) / 1000.0;
    return ok_;
  }

 private:
  struct Shared {
    std::atomic<int64_t> wokeNs;
    std::atomic<int> stop;
  };
  Shared* sh_ = nullptr;
  int go_ = -1, ack_ = -1;
  pid_t child_ = -1;
  bool ok_ = false;
};

}  // namespace kcap::bench
