/*
 * Maps one shared file and splits it into two windows, a page of doorbell words and a user area,
 * so that two processes can exchange data and wake each other. The constructor does the opening
 * and mapping and leaves base_ null on failure, which region, notify, waitNotification and
 * userArea test for. notify bumps the other side's word and wakes its sleepers, while
 * waitNotification sleeps on the own word. create has to run first, since the constructor opens
 * without O_CREAT.
 */
#include "shm/SharedFileDevice.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "kcap/IpcStatus.h"

namespace kcap {
namespace shm {

namespace {

long futex(uint32_t* word, int op, uint32_t value, const struct timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

}  // namespace

int SharedFileDevice::create(const std::string& path, size_t windowSize) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return IPC_OPEN_FAILED;
  }
  // Truncating to zero and then extending makes the file read as zeros, so both doorbell words
  // start at 0.
  const off_t length = static_cast<off_t>(2 * windowSize + kControlPageSize + kUserAreaSize);
  const int r = ::ftruncate(fd, length);
  ::close(fd);
  return r == 0 ? IPC_SUCCESS : IPC_WRITE_FAILED;
}

SharedFileDevice::SharedFileDevice(const std::string& path, uint32_t side) : side_(side & 1u) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < kControlPageSize + kUserAreaSize) {
    ::close(fd);
    return;
  }
  const size_t length = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    return;
  }
  base_ = static_cast<uint8_t*>(p);
  length_ = length;
  windowSize_ = windowSizeOf(length);
  uint8_t* hostWindow = base_;
  uint8_t* boardWindow = base_ + windowSize_;
  own_ = side_ == 0 ? hostWindow : boardWindow;
  peer_ = side_ == 0 ? boardWindow : hostWindow;
  // A smaller mapping stays open with its user area usable, but regions_ is left unfilled and
  // region answers IPC_NOT_OPEN.
  if (windowSize_ >= kMinWindowSize) {
    layoutRegions(own_, peer_, regions_);
  }
}

SharedFileDevice::~SharedFileDevice() {
  if (base_ != nullptr) {
    ::munmap(base_, length_);
  }
}

uint32_t* SharedFileDevice::doorbell(uint32_t side) const {
  return reinterpret_cast<uint32_t*>(base_ + doorbellOffset(windowSize_)) + side;
}

uint8_t* SharedFileDevice::userArea() const {
  return base_ == nullptr ? nullptr : base_ + doorbellOffset(windowSize_) + kControlPageSize;
}

int SharedFileDevice::region(uint32_t index, IpcRegion& out) {
  if (index >= kRegionCount) {
    out = IpcRegion{};
    return IPC_INVALID_ARGUMENT;
  }
  if (base_ == nullptr || windowSize_ < kMinWindowSize) {
    return IPC_NOT_OPEN;
  }
  out = regions_[index];
  return IPC_SUCCESS;
}

int SharedFileDevice::notify(uint32_t /*channelIndex*/) {
  if (base_ == nullptr) {
    return IPC_NOT_OPEN;
  }
  // One doorbell per direction for all channels.
  uint32_t* bell = doorbell(1u - side_);
  // The word must change before the wake: a waiter that has loaded the old value but is not yet
  // asleep then gets EAGAIN instead of sleeping through this ring.
  __atomic_add_fetch(bell, 1u, __ATOMIC_SEQ_CST);
  futex(bell, FUTEX_WAKE, 0x7FFFFFFF, nullptr);
  notifications_.fetch_add(1);
  return IPC_SUCCESS;
}

int SharedFileDevice::waitNotification(uint32_t timeoutMs, uint32_t channelIndex) {
  if (base_ == nullptr) {
    return IPC_NOT_OPEN;
  }
  if (channelIndex >= kRegionCount / 2) {
    return IPC_INVALID_ARGUMENT;
  }
  uint32_t* bell = doorbell(side_);
  const uint32_t seen = __atomic_load_n(bell, __ATOMIC_SEQ_CST);
  if (timeoutMs == 0) {
    return IPC_TIMEOUT;
  }
  struct timespec ts;
  // The kernel wants tv_nsec below one second, so 1500 ms becomes 1 s and 500000000 ns.
  ts.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  ts.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
  const long r = futex(bell, FUTEX_WAIT, seen, &ts);
  // EAGAIN means the word moved on after it was loaded into seen, which counts as a ring. Other
  // errors, such as an interrupting signal, are reported as a timeout.
  if (r == 0 || (r < 0 && errno == EAGAIN)) {
    return IPC_SUCCESS;
  }
  return IPC_TIMEOUT;
}

}  // namespace shm
}  // namespace kcap
