/*
 * Provides the ground the simulated machine's processes share: a private root folder, files
 * replaced in one step, shared mappings, and named events made of atomic words in such a mapping.
 * An event's signal() moves the generation on, and wake() raises the released word to it, making a
 * system call only if a waiter sleeps. A wait notes the generation first, then polls and finally
 * sleeps on the released word. create() or open() must succeed before an event is set, cleared or
 * queried. The delay and polling settings are read from the environment on first use and kept for
 * the process.
 */
#include "kcap/sim/shm.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kcap::sim {

namespace {
// A negative value in these settings means not determined yet; the first reader replaces it.
std::atomic<double> g_scale{-1.0};
std::atomic<int> g_pollUs{-1};
constexpr int kDefaultPollUs = 20;
std::atomic<int> g_answerPollUs{-1};
constexpr int kDefaultAnswerPollUs = 200;

// A count of microseconds: the one set, else (read once) a non-negative one
// from the environment, else fallback.
int microsecondsSetting(std::atomic<int>& slot, const char* name, int fallback) {
  int us = slot.load(std::memory_order_relaxed);
  if (us < 0) {
    us = fallback;
    if (const char* env = std::getenv(name)) {
      char* end = nullptr;
      long v = std::strtol(env, &end, 10);
      // Text without a leading number, negative numbers and values above one second leave the
      // fallback in place.
      if (end != env && v >= 0 && v <= 1000000) us = static_cast<int>(v);
    }
    slot.store(us, std::memory_order_relaxed);
  }
  return us;
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

void nameThread(const char* name) {
  // Linux refuses a thread name longer than 15 characters outright, so it is cut here rather than
  // lost.
  char cut[16];
  std::snprintf(cut, sizeof cut, "%s", name);
  pthread_setname_np(pthread_self(), cut);
}

std::string simRoot() {
  const char* env = std::getenv("KCAP_SIM_ROOT");
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return "/tmp/kcapsim-" + std::to_string(getuid());
}

bool makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // This check alone decides: a folder that was there already is a success, and a plain file at
  // the path is not.
  return std::filesystem::is_directory(path, ec);
}

namespace {

std::string systemError(const std::string& path, int err) { return path + ": " + std::strerror(err); }

// "user 65534 (nobody)"
std::string userText(uid_t uid) {
  std::string text = "user " + std::to_string(uid);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) text += std::string(" (") + pw.pw_name + ")";
  return text;
}

// Creates path and the folders missing above it, each with mode 0700: 0 or
// the errno of the step that failed. *made: path itself was created.
int makePrivateFolders(const std::string& path, bool* made) {
  // Tries the whole path first and climbs only while a parent is missing. With only "/a" present,
  // "/a/b/c" fails, the recursion makes "/a/b", and the second mkdir makes "c".
  if (::mkdir(path.c_str(), 0700) == 0) {
    *made = true;
    return 0;
  }
  // A path that exists gives 0 with *made untouched, so the caller does not change the mode of
  // something it merely found; what it is gets checked there.
  if (errno != ENOENT) return errno == EEXIST ? 0 : errno;
  const size_t end = path.find_last_not_of('/');
  // Trailing slashes are skipped before the parent is cut off: in "/a/b//" the last name ends at
  // index 3, the slash before it is at 2, and the parent is "/a".
  const size_t cut = end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (cut == std::string::npos || cut == 0) return ENOENT;
  bool parentMade = false;
  if (const int err = makePrivateFolders(path.substr(0, cut), &parentMade)) return err;
  // Another process may have created the folder since the first attempt; that too is no error, and
  // *made stays false.
  if (::mkdir(path.c_str(), 0700) != 0) return errno == EEXIST ? 0 : errno;
  *made = true;
  return 0;
}

}  // namespace

bool isMachineRoot(const std::string& path) {
  if (path.empty()) return true;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return false;
  // Resolves links and dots in the part of the path that exists, so "/tmp/.." is found to be "/".
  // If that fails, the dots are removed from the text alone.
  const fs::path resolved = fs::weakly_canonical(p, ec);
  p = ec ? p.lexically_normal() : resolved;
  return p == p.root_path();
}

bool makePrivateRoot(const std::string& path, std::string* why) {
  bool made = false;
  if (const int err = makePrivateFolders(path, &made)) {
    *why = "cannot create the sim root " + systemError(path, err);
    return false;
  }
  // The mode asked for, whatever the umask took from it.
  if (made && ::chmod(path.c_str(), 0700) != 0) {
    *why = "cannot make the sim root private: " + systemError(path, errno);
    return false;
  }
  const uid_t me = ::geteuid();
  struct stat st;
  // lstat looks at the link itself, because its owner could point it elsewhere later. The stat
  // further down follows it, and the remaining checks apply to the target.
  if (::lstat(path.c_str(), &st) != 0) {
    *why = "cannot use the sim root " + systemError(path, errno);
    return false;
  }
  if (S_ISLNK(st.st_mode) && st.st_uid != me) {
    *why = "the sim root " + path + " is a link that belongs to " + userText(st.st_uid) + ", not to this program's " +
           userText(me);
    return false;
  }
  if (::stat(path.c_str(), &st) != 0) {
    *why = "cannot use the sim root " + systemError(path, errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "the sim root " + path + " is not a folder";
    return false;
  }
  if (st.st_uid != me) {
    *why = "the sim root " + path + " belongs to " + userText(st.st_uid) + ", not to this program's " +
           userText(me);
    return false;
  }
  // Only write permission matters: mode 0755 passes, while 0775 leaves the group bit 0020 and is
  // refused.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *why = "the sim root " + path + " may be written by group or others (mode " + mode +
           "): only its owner may write to a sim root (chmod go-w it, or name another folder)";
    return false;
  }
  return true;
}

bool replaceFile(const std::string& path, const std::string& data, unsigned mode, std::string* why) {
  // The temporary file sits beside its target so that the rename stays within one file system and
  // readers see either the old content or the new, whole. Its name is fixed, so writers of the
  // same path must exclude each other, as Registry does with its lock.
  const std::string tmp = path + ".tmp";
  // A temporary file left by a run that ended early, or a link planted there,
  // goes; the new one is created where nothing is.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    *why = systemError(tmp, errno);
    return false;
  }
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    *why = systemError(tmp, errno);
    return false;
  }
  int err = 0;
  // An interrupted write changes neither done nor err and is simply tried again. A write of 0
  // bytes becomes EIO, since the loop would otherwise never end.
  for (size_t done = 0; done < data.size() && !err;) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR)
      err = errno;
    else if (n == 0)
      err = EIO;
  }
  // close can report a write error that came late, so its result counts before the rename makes
  // the file visible.
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    *why = systemError(tmp, err);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    *why = systemError(path, errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

double timeScale() {
  double s = g_scale.load();
  if (s < 0) {
    s = 1.0;
    if (const char* env = std::getenv("KCAP_TIME_SCALE")) {
      char* end = nullptr;
      double v = std::strtod(env, &end);
      // Zero, negative and unreadable values leave the scale at 1, so the stored scale never looks
      // undetermined again.
      if (end != env && v > 0) s = v;
    }
    g_scale.store(s);
  }
  return s;
}

void setTimeScale(double scale) {
  if (scale > 0) g_scale.store(scale);
}

void sleepMs(double ms) {
  double scaled = ms * timeScale();
  if (scaled <= 0) return;
  // Converted to whole microseconds so that fractions of a millisecond survive: 5 ms at scale 0.5
  // sleeps 2500 microseconds.
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(scaled * 1000.0)));
}

bool futexWait(std::atomic<uint32_t>* word, uint32_t expected, int timeoutMs) {
  struct timespec ts;
  struct timespec* pts = nullptr;
  // FUTEX_WAIT takes a relative time: 1500 ms becomes 1 s and 500000000 ns. A null pointer means
  // no limit.
  if (timeoutMs >= 0) {
    ts.tv_sec = timeoutMs / 1000;
    ts.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    pts = &ts;
  }
  // The private flag is left out because the word may be shared with other processes. The kernel
  // compares it with expected before sleeping, so a change made just before the call is not
  // missed.
  long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, pts, nullptr, 0);
  // Only a time-out gives false. A wake-up, a changed word and an interrupting signal all give
  // true, so callers must look at the word again.
  if (r == -1 && errno == ETIMEDOUT) return false;
  return true;
}

void futexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

int pollMicroseconds() { return microsecondsSetting(g_pollUs, "KCAP_SIM_POLL_US", kDefaultPollUs); }

// Stored as 0 when negative, since a negative slot would make the next reader go back to the
// environment.
void setPollMicroseconds(int us) { g_pollUs.store(us < 0 ? 0 : us, std::memory_order_relaxed); }

int answerPollMicroseconds() {
  return microsecondsSetting(g_answerPollUs, "KCAP_SIM_ANSWER_POLL_US", kDefaultAnswerPollUs);
}

void setAnswerPollMicroseconds(int us) { g_answerPollUs.store(us < 0 ? 0 : us, std::memory_order_relaxed); }

// With floor 20 and ceiling 200, a window of 20 and a wait of 50 give 40, while a wait of 300
// gives 20. A ceiling not above the floor switches the adapting off.
int adaptPollMicroseconds(int pollUs, int64_t waitedUs, int floorUs, int ceilingUs) {
  if (ceilingUs <= floorUs || waitedUs > ceilingUs) return floorUs;
  pollUs = std::clamp(pollUs, floorUs, ceilingUs);
  if (waitedUs <= pollUs) return pollUs;
  // The lower bound of 10 lets a window of 0 grow, as doubling 0 would keep it there.
  return std::min(ceilingUs, std::max(pollUs, 10) * 2);
}

bool pollFor(const std::atomic<uint32_t>* word, uint32_t expected, int pollUs) {
  if (word->load() != expected) return true;
  const auto pollEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(pollUs);
  while (std::chrono::steady_clock::now() < pollEnd) {
    // Looks at the word 16 times for each reading of the clock, which keeps the reaction quick and
    // the clock calls few.
    for (int k = 0; k < 16; ++k) {
      if (word->load() != expected) return true;
      cpuRelax();
    }
    // A thread this one just woke may have been queued on this processor:
    // it runs now rather than after the poll.
    sched_yield();
  }
  // The word may have changed during the last yield, after the window ran out.
  return word->load() != expected;
}

bool pollThenWait(std::atomic<uint32_t>* word, uint32_t expected, std::atomic<uint32_t>* sleepers, int timeoutMs,
                  int pollUs) {
  if (word->load() != expected) return true;
  // A zero time-out is a plain check: it neither polls nor sleeps.
  if (timeoutMs == 0) return false;
  const auto start = std::chrono::steady_clock::now();
  if (pollFor(word, expected, pollUs >= 0 ? pollUs : pollMicroseconds())) return true;
  int remaining = timeoutMs;
  if (timeoutMs > 0) {
    auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The time spent polling comes off the limit in whole milliseconds: 10 ms less 2.7 ms of
    // polling leaves 8. A negative limit skips this and stays unlimited.
    remaining = timeoutMs - static_cast<int>(used.count());
    if (remaining <= 0) return word->load() != expected;
  }
  // Counted before the last look at the word, and the waker changes the
  // word before it reads the count (both sequentially consistent): either
  // the waker sees this sleeper or this look sees the change.
  sleepers->fetch_add(1);
  bool woken = true;
  if (word->load() == expected) woken = futexWait(word, expected, remaining);
  sleepers->fetch_sub(1);
  // A change that coincides with the time-out still counts. True can also follow an interrupted
  // sleep with the word unchanged, which is why SharedEvent::wait loops.
  return woken || word->load() != expected;
}

void wakeSleepers(std::atomic<uint32_t>* word, std::atomic<uint32_t>* sleepers) {
  if (sleepers->load() != 0) futexWakeAll(word);
}

SharedFile::~SharedFile() { close(); }

bool SharedFile::create(const std::string& path, uint64_t size) {
  close();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    close();
    return false;
  }
  // The file only ever grows, because cutting it would take pages from under other processes'
  // mappings. The bytes added read as zero.
  if (static_cast<uint64_t>(st.st_size) < size && ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    close();
    return false;
  }
  path_ = path;
  return mapAll();
}

bool SharedFile::open(const std::string& path) {
  close();
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return false;
  path_ = path;
  return mapAll();
}

bool SharedFile::mapAll() {
  struct stat st;
  // An empty file cannot be mapped, so it is refused. Every failure here closes the descriptor, so
  // a mapping and its descriptor exist together or not at all.
  if (fstat(fd_, &st) != 0 || st.st_size <= 0) {
    close();
    return false;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd_, 0);
  if (p == MAP_FAILED) {
    close();
    return false;
  }
  data_ = static_cast<uint8_t*>(p);
  return true;
}

// Unmapping needs size_, so the fields are reset last; a second call then finds nothing to
// release.
void SharedFile::close() {
  if (data_) munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
  data_ = nullptr;
  fd_ = -1;
  size_ = 0;
  path_.clear();
}

std::string SharedEvent::pathOf(const std::string& root, const std::string& name) {
  return root + "/kernel/objects/" + name;
}

bool SharedEvent::create(const std::string& root, const std::string& name, bool* created) {
  std::string path = pathOf(root, name);
  makeDirs(root + "/kernel/objects");
  // Has to be asked before file_.create, after which the file exists in either case.
  bool existed = access(path.c_str(), F_OK) == 0;
  if (!file_.create(path, 4096)) return false;
  // A new file holds only zeros, which is a cleared event without waiters. An existing one keeps
  // its state, so opening it again disturbs nobody.
  state_ = reinterpret_cast<SharedEventState*>(file_.data());
  if (created) *created = !existed;
  return true;
}

bool SharedEvent::open(const std::string& root, const std::string& name) {
  // A file shorter than the state block is refused, as its words would not all be backed by the
  // file.
  if (!file_.open(pathOf(root, name)) || file_.size() < sizeof(SharedEventState)) {
    file_.close();
    return false;
  }
  state_ = reinterpret_cast<SharedEventState*>(file_.data());
  return true;
}

bool SharedEvent::set() {
  bool prev = signal();
  wake();
  return prev;
}

bool SharedEvent::signal() {
  // signalled goes up before the generation. The other way round, a wait could note the new
  // generation, find the event still clear and sleep through this set.
  uint32_t prev = state_->signalled.exchange(1);
  state_->generation.fetch_add(1);
  return prev != 0;
}

void SharedEvent::wake() {
  const uint32_t gen = state_->generation.load();
  uint32_t r = state_->released.load();
  // Raises released to gen but never moves it back: a failed exchange reloads r, and the loop ends
  // once another wake() has got as far. The signed difference survives wrap-around, as from
  // 0xFFFFFFFF to 1 it is 2.
  while (static_cast<int32_t>(gen - r) > 0 && !state_->released.compare_exchange_weak(r, gen)) {
  }
  wakeSleepers(&state_->released, &state_->sleepers);
}

// The generation stays as it is, so waiters of an earlier set are still released when its wake()
// comes after the clear.
void SharedEvent::clear() { state_->signalled.store(0); }

bool SharedEvent::isSet() const { return state_->signalled.load() != 0; }

uint32_t SharedEvent::waiters() const { return state_->waiters.load(); }
uint32_t SharedEvent::sleepers() const { return state_->sleepers.load(); }

SharedEvent::WaitResult SharedEvent::wait(int timeoutMs, int pollUs) {
  if (!state_) return kFailed;
  // The generation is read before the waiter is counted: a pulse that
  // follows a visible waiter count always releases that waiter, once its
  // setter has woken the waiters.
  const uint32_t gen = state_->generation.load();
  state_->waiters.fetch_add(1);
  WaitResult result = state_->signalled.load() != 0 ? kSignalled : kTimeout;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (result != kSignalled) {
    const uint32_t seen = state_->released.load();
    // With gen 5, a set makes the generation 6 and its wake() raises released to 6, which ends
    // this wait. A late wake() for generation 5 gives a difference of 0 and does not.
    if (static_cast<int32_t>(seen - gen) > 0) {
      result = kSignalled;
      break;
    }
    int remaining = -1;
    if (timeoutMs >= 0) {
      // Measured against a fixed deadline, so repeated wake-ups do not prolong the wait. Less than
      // a whole millisecond left counts as none.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      remaining = static_cast<int>(left.count());
    }
    // The result is ignored because the loop judges anew. Passing seen as the expected value makes
    // a release that came after it was read return at once.
    pollThenWait(&state_->released, seen, &state_->sleepers, remaining, pollUs);
    pollUs = -1;  // a longer poll is for the wait's start
  }
  // Both ways out of the loop come through here, which keeps the shared count balanced.
  state_->waiters.fetch_sub(1);
  return result;
}

}  // namespace kcap::sim
