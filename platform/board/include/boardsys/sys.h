// The board program's one seam to its operating system.
//
// Board code calls these functions in place of the POSIX ones. On a real board
// they are the plain system calls; here every absolute path is resolved below
// the board root, and emulated device nodes are routed to their models
// (see device.h). Signatures and errno conventions are those of POSIX.
#pragma once

#include <cstdio>
#include <string>
#include <ctime>
#include <poll.h>
#include <sys/types.h>

namespace boardsys {

// The board root: KCAP_BOARD_ROOT if set, else $KCAP_SIM_ROOT/boards/kcap0.0,
// else /tmp/kcapsim-<uid>/boards/kcap0.0. setRoot overrides it for the process.
void setRoot(const std::string& root);
std::string root();

// The host path of a board path: absolute paths are placed below the root,
// relative ones are returned unchanged.
std::string path(const std::string& boardPath);

int open(const char* path, int flags, mode_t mode = 0);
int close(int fd);
ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
off_t lseek(int fd, off_t offset, int whence);
int ioctl(int fd, unsigned long request, void* arg = nullptr);
int fcntl(int fd, int cmd, long arg = 0);
int flock(int fd, int operation);
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t length);
int poll(struct pollfd* fds, nfds_t nfds, int timeout);

// Buffered files (sysfs-style attributes, configuration files). Emulated
// nodes open as streams on their model (fileno() is the model's descriptor);
// text attributes below /sys/ behave as sysfs: each write that reaches the
// file replaces its value. Streams from here are closed with fclose below.
FILE* fopen(const char* path, const char* mode);
int fclose(FILE* stream);

// The board's wall clock: CLOCK_REALTIME is the machine's clock plus an
// offset kept below the board root ("/var/lib/clock/offset", milliseconds),
// so that setting the board's time never steps the machine's clock. Other
// clocks are the machine's.
int clock_gettime(clockid_t clock, struct timespec* ts);
int clock_settime(clockid_t clock, const struct timespec* ts);

// Runs a shell command with the board root's bin folders first on PATH and
// KCAP_BOARD_ROOT set, so that board tools (hwclock, flashcp, ...) are the
// board's own. system and spawn start the command with no signal blocked.
FILE* popen(const char* command, const char* mode);
int pclose(FILE* stream);
int system(const char* command);

// Starts a shell command like popen (same PATH and root) with its standard
// output on a pipe, in a process group of its own, so that a caller can end
// the command and everything it started with kill(-*pid, ...). Returns the
// pipe's read end (close-on-exec) and sets *pid, or returns -1 with errno set.
// The caller reaps the command with waitpid.
int spawn(const char* command, pid_t* pid);

}  // namespace boardsys
