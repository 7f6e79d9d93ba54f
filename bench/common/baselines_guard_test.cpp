// The baselines' helper processes and the guard that ends a benchmark's
// children, each in a forked copy of this test that plays the benchmark.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

#include "bench/baselines.h"
#include "bench/child_guard.h"

extern char** environ;

namespace {

bool alive(pid_t pid) {
  // Ended processes that were not reaped yet count as ended.
  if (::kill(pid, 0) != 0) return false;
  char state = 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    if (std::fscanf(f, "%*d (%*[^)]) %c", &state) != 1) state = 0;
    std::fclose(f);
  }
  return state != 'Z';
}

bool endsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The wait status of pid, or -1 after a minute (it is then killed).
int waitStatus(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

struct SocketCase {
  int relays;
  size_t request, reply;
};

void PrintTo(const SocketCase& c, std::ostream* os) {
  *os << c.relays << " relays, " << c.request << " B request, " << c.reply << " B reply";
}

class SocketRoundTripTest : public ::testing::TestWithParam<SocketCase> {};

TEST_P(SocketRoundTripTest, RepliesThroughEveryHopAndEndsItsHelpers) {
  const SocketCase c = GetParam();
  pid_t server;
  {
    kcap::bench::SocketRoundTrip trip(c.request, c.reply, c.relays);
    ASSERT_TRUE(trip.ok());
    server = trip.server();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(trip.once()) << "round trip " << i;
  }
  EXPECT_FALSE(alive(server));
}

INSTANTIATE_TEST_SUITE_P(Hops, SocketRoundTripTest,
                         ::testing::Values(SocketCase{0, 76, 156}, SocketCase{1, 76, 156}, SocketCase{2, 1, 70000}));

TEST(EventfdPingTest, TimesEachWake) {
  kcap::bench::EventfdPing ping;
  ASSERT_TRUE(ping.ok());
  for (int i = 0; i < 20; ++i) {
    double us = -1;
    ASSERT_TRUE(ping.sample(&us));
    EXPECT_GT(us, 0);
    EXPECT_LT(us, 60e6);
  }
}

// Helpers blocked on their peer end with a benchmark killed outright.
TEST(BaselineHelpersTest, EndWhenTheBenchmarkIsKilled) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t bench = ::fork();
  ASSERT_GE(bench, 0);
  if (bench == 0) {
    kcap::bench::EventfdPing ping;
    kcap::bench::SocketRoundTrip trip(76, 156, 1);
    const pid_t helpers[2] = {ping.helper(), trip.server()};
    if (::write(fds[1], helpers, sizeof helpers) != sizeof helpers) _exit(1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t helpers[2] = {-1, -1};
  ASSERT_EQ(::read(fds[0], helpers, sizeof helpers), static_cast<ssize_t>(sizeof helpers));
  ::close(fds[0]);
  ::kill(bench, SIGKILL);
  ::waitpid(bench, nullptr, 0);
  for (pid_t h : helpers) EXPECT_TRUE(endsWithin(h, std::chrono::seconds(30))) << "helper " << h;
}

struct GuardCase {
  const char* name;
  int sig;
  bool exitMeanwhile;  // the program calls exit(1) while the guard cleans up
  bool killed;         // ends by the signal's default action
  int status;          // else its exit status
  bool writeToChild = false;  // then writes to a pipe of the child the guard ended
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class ChildGuardTest : public ::testing::TestWithParam<GuardCase> {};

// The benchmark: a guarded folder with a file, a child that would run for a
// minute; then the signal.
TEST_P(ChildGuardTest, EndsChildrenRemovesFoldersAndEndsAsTheSignalSays) {
  const GuardCase c = GetParam();
  char tmpl[] = "/tmp/kcapguard-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string folder = tmpl;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t bench = ::fork();
  ASSERT_GE(bench, 0);
  if (bench == 0) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (FILE* f = std::fopen((folder + "/data").c_str(), "w")) std::fclose(f);
    kcap::bench::GuardedFolder guard(folder);
    // The child's standard input: a pipe only the child reads.
    int toChild[2];
    if (::pipe(toChild) != 0) _exit(99);
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_adddup2(&io, toChild[0], 0);
    posix_spawn_file_actions_addclose(&io, toChild[1]);
    pid_t child;
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    if (::posix_spawn(&child, argv[0], &io, nullptr, argv, environ) != 0) _exit(99);
    ::close(toChild[0]);
    posix_spawn_file_actions_destroy(&io);
    if (::write(fds[1], &child, sizeof child) != sizeof child) _exit(99);
    if (c.writeToChild) {
      // A slower child keeps the clean-up busy (it stops half a second
      // after SIGTERM) while the program writes to the child already ended.
      pid_t slow;
      char* slowArgv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                          const_cast<char*>("trap 'sleep 0.5; exit 0' TERM; while :; do sleep 0.05; done"), nullptr};
      if (::posix_spawn(&slow, slowArgv[0], nullptr, nullptr, slowArgv, environ) != 0) _exit(99);
      ::usleep(200000);  // the shell has set its trap
    }
    ::raise(c.sig);
    if (c.exitMeanwhile) std::exit(1);
    if (c.writeToChild) {
      const char byte = 1;
      while (::write(toChild[1], &byte, 1) == 1) ::usleep(10000);
      if (errno != EPIPE) _exit(98);  // the write fails, it does not end the program
    }
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(fds[0]);
  const int status = waitStatus(bench);
  if (c.killed) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "wait status " << status;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << "wait status " << status;
  }
  EXPECT_FALSE(alive(child));
  if (alive(child)) ::kill(child, SIGKILL);
  struct stat st;
  EXPECT_NE(::stat(folder.c_str(), &st), 0) << folder << " is left";
  if (::stat(folder.c_str(), &st) == 0) std::system(("rm -rf " + folder).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ChildGuardTest,
    ::testing::Values(GuardCase{"Term", SIGTERM, false, false, 128 + SIGTERM},
                      GuardCase{"Int", SIGINT, false, false, 128 + SIGINT},
                      GuardCase{"Hup", SIGHUP, false, false, 128 + SIGHUP},
                      GuardCase{"TermThenExit", SIGTERM, true, false, 128 + SIGTERM},
                      GuardCase{"TermThenWriteToTheEndedChild", SIGTERM, false, false, 128 + SIGTERM, true},
                      GuardCase{"Abort", SIGABRT, false, true, 0}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

}  // namespace
