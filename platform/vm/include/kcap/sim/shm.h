// Building blocks of the virtual platform: the sim root, shared files that
// every party maps, futex wake-ups on shared words, and process-shared
// named events with pulse semantics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kcap::sim {

// Names the calling thread (at most 15 characters are kept), so that the
// virtual platform's threads can be told apart in /proc and in profiles.
void nameThread(const char* name);

// $KCAP_SIM_ROOT, or /tmp/kcapsim-<uid>.
std::string simRoot();
// Creates a directory and its parents; true when it exists afterwards.
bool makeDirs(const std::string& path);
// True when path, resolved, is the machine's root folder ("", "/", "/./..",
// a link to "/"): a sim root needs a folder of its own.
bool isMachineRoot(const std::string& path);
// Makes path ready as a sim root of the effective user: creates it and the
// folders missing above it with mode 0700, then checks that it is a folder
// (or the user's own link to one) that the user owns and nobody else may
// write to, as state kept below a shared folder such as /tmp must be. False
// with *why naming the path and what is wrong; nothing is created in it.
bool makePrivateRoot(const std::string& path, std::string* why);
// Writes data to path through "<path>.tmp", created afresh (exclusively,
// never through a link) with mode, then renamed over path. False with *why
// ("<file>: <system's reason>") when a step fails; no temporary file is left.
bool replaceFile(const std::string& path, const std::string& data, unsigned mode, std::string* why);
// Removes a file tree; used for per-run state.
void removeTree(const std::string& path);

// Scale applied to the platform's delays ($KCAP_TIME_SCALE, default 1).
double timeScale();
void setTimeScale(double scale);
// Sleeps ms milliseconds of platform time.
void sleepMs(double ms);

// Waits while *word == expected, at most timeoutMs (negative: no limit).
// Returns false on time-out. Works across processes on shared mappings.
bool futexWait(std::atomic<uint32_t>* word, uint32_t expected, int timeoutMs);
void futexWakeAll(std::atomic<uint32_t>* word);

// A word waited on with the count of the waiters asleep on it beside it (in
// the same shared mapping). A waiter polls the word for a bounded while
// before it sleeps, as an idle processor polls before it halts, so that a
// change soon after the wait starts costs neither side a system call; the
// waker makes the wake-up call only when a waiter sleeps.
// Polls up to pollUs microseconds while *word == expected, without sleeping;
// true when the word changed.
bool pollFor(const std::atomic<uint32_t>* word, uint32_t expected, int pollUs);
// Waits while *word == expected, at most timeoutMs (negative: no limit);
// false on time-out. pollUs: how long it polls first (negative: the
// default, pollMicroseconds()).
bool pollThenWait(std::atomic<uint32_t>* word, uint32_t expected, std::atomic<uint32_t>* sleepers, int timeoutMs,
                  int pollUs = -1);
// Called after changing *word.
void wakeSleepers(std::atomic<uint32_t>* word, std::atomic<uint32_t>* sleepers);
// How long a waiter polls before it sleeps, in microseconds
// ($KCAP_SIM_POLL_US, default 20; 0: never).
int pollMicroseconds();
void setPollMicroseconds(int us);
// How long a thread polls for an answer it has just asked for (the kernel's
// answer to a device request, the event wait that follows one), in
// microseconds ($KCAP_SIM_ANSWER_POLL_US, default 200, a guest kernel's usual
// halt-polling window; 0: never).
int answerPollMicroseconds();
void setAnswerPollMicroseconds(int us);
// The next poll window of a waiter that adapts it as a guest kernel's halt
// polling does: a wait of waitedUs that the window pollUs covered keeps it; a
// longer one within ceilingUs doubles it (up to ceilingUs); a longer one
// still takes it back to floorUs.
int adaptPollMicroseconds(int pollUs, int64_t waitedUs, int floorUs, int ceilingUs);

// A file mapped shared into this process.
class SharedFile {
 public:
  SharedFile() = default;
  ~SharedFile();
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  // Creates (or opens) the file with at least size bytes and maps it whole.
  bool create(const std::string& path, uint64_t size);
  // Opens an existing file and maps it whole.
  bool open(const std::string& path);
  void close();

  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }
  bool isOpen() const { return data_ != nullptr; }
  const std::string& path() const { return path_; }

 private:
  bool mapAll();
  int fd_ = -1;
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  std::string path_;
};

// State word block of a named event; lives in its own shared file.
struct SharedEventState {
  std::atomic<uint32_t> signalled;
  std::atomic<uint32_t> generation;  // bumped by every set
  std::atomic<uint32_t> waiters;
  std::atomic<uint32_t> sleepers;  // waiters asleep on released
  // The generation whose waiters have been woken; waiters poll and sleep on
  // it, so a set whose wake-up is deferred releases nobody before it.
  std::atomic<uint32_t> released;
  uint32_t reserved[3];
};
static_assert(sizeof(SharedEventState) == 32, "event state layout");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared atomics");

// A notification (manual-reset) event shared by name between processes.
// Names are the object-manager leaf names ("kcap0.msi0").
class SharedEvent {
 public:
  enum WaitResult { kSignalled = 0, kTimeout = 1, kFailed = 2 };

  // Creates or opens the event; created tells which.
  bool create(const std::string& root, const std::string& name, bool* created = nullptr);
  // Opens an event that exists.
  bool open(const std::string& root, const std::string& name);
  bool isOpen() const { return state_ != nullptr; }

  // Set: releases every waiter; returns the previous state.
  bool set();
  // Set without waking the waiters yet (wake() follows): the waiters of the
  // set, polling or asleep, are released by wake() and not before, even
  // when the event was cleared in between; a wait starting while the event
  // is set returns at once.
  bool signal();
  void wake();
  void clear();
  bool isSet() const;
  // Waits until set or pulsed; timeoutMs < 0: no limit. pollUs as for
  // pollThenWait.
  WaitResult wait(int timeoutMs, int pollUs = -1);
  uint32_t waiters() const;
  uint32_t sleepers() const;  // of the waiters, those asleep (not polling)

  static std::string pathOf(const std::string& root, const std::string& name);

 private:
  SharedFile file_;
  SharedEventState* state_ = nullptr;
};

}  // namespace kcap::sim
