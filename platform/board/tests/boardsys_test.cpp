/*
 * Exercises the boardsys calls against a throwaway directory that plays the board's root. The
 * fixture builds that directory, hands it to setRoot before a test body runs and deletes it
 * afterwards, so no file below it carries over to the next test. What a boardsys call did is then
 * checked from the host side, by reading the same file below root_, or through a registered
 * Counter model. The later tests run shell commands and look at their output, status and signals.
 */
#include "boardsys/device.h"
#include "boardsys/sys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <csignal>
#include <filesystem>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class BoardRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/boardsys-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        boardsys::setRoot(root_);
        fs::create_directories(root_ + "/dev");
        fs::create_directories(root_ + "/sys/class/hwmon");
        fs::create_directories(root_ + "/usr/bin");
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string root_;
};

// A counter device: write adds, read returns the sum, ioctl 1 resets, and each
// write makes the descriptor readable once.
class Counter : public boardsys::DeviceFile {
public:
    // The close count belongs to the caller, so it can still be read once the model is closed; it
    // must outlive the model.
    explicit Counter(std::atomic<int>* closes) : closes_(closes) {}
    // Only the first byte is added, though all n are reported as written: bytes 5 and 9 add 5 and
    // return 2. An empty write leaves buf untouched but still signals.
    ssize_t write(const void* buf, size_t n) override
    {
        sum_ += n ? static_cast<const unsigned char*>(buf)[0] : 0;
        signal();
        return static_cast<ssize_t>(n);
    }
    // Errors go back as negative errno values, which boardsys::read turns into -1 with errno set.
    // The size check comes before consume(), so a refused read leaves a pending wake-up in place.
    // Reading does not clear the sum.
    ssize_t read(void* buf, size_t n) override
    {
        if (n < sizeof(int))
            return -EINVAL;
        consume();
        std::memcpy(buf, &sum_, sizeof(int));
        return sizeof(int);
    }
    int ioctl(unsigned long req, void*) override
    {
        if (req != 1)
            return -ENOTTY;
        sum_ = 0;
        return 0;
    }
    void onClose() override { ++*closes_; }

private:
    int sum_ = 0;
    std::atomic<int>* closes_;
};

TEST_F(BoardRoot, AbsolutePathsResolveBelowTheRoot)
{
    struct Case {
        const char* board;
        std::string host;
    } cases[] = {
        {"/sys/class/hwmon/temp", root_ + "/sys/class/hwmon/temp"},
        {"/dev/mem", root_ + "/dev/mem"},
        {"relative/file", "relative/file"},
    };
    for (auto& c : cases)
        EXPECT_EQ(boardsys::path(c.board), c.host) << c.board;

    // A write replaces the value, as a sysfs attribute does.
    for (const char* v : {"12345\n", "7\n"}) {
        FILE* f = boardsys::fopen("/sys/class/hwmon/temp", "w");
        ASSERT_NE(f, nullptr);
        std::fputs(v, f);
        std::fclose(f);
    }
    std::ifstream in(root_ + "/sys/class/hwmon/temp");
    std::string s;
    std::getline(in, s);
    EXPECT_EQ(s, "7");
    // The write must not have escaped to the host's own /sys, where a regular file of this name
    // would show it.
    EXPECT_FALSE(fs::exists("/sys/class/hwmon/temp") && fs::is_regular_file("/sys/class/hwmon/temp"));
}

TEST_F(BoardRoot, DeviceNodesRouteToTheirModels)
{
    std::atomic<int> closes{0};
    // The factory receives the full path, so one prefix serves both counter0 and counter_missing.
    // It refuses by returning null with *err set, which open reports through errno. It captures
    // the local closes by reference, so the prefix must be unregistered before this test returns.
    boardsys::registerDevicePrefix("/dev/counter", [&](const std::string& p, int, int* err) -> std::unique_ptr<boardsys::DeviceFile> {
        if (p == "/dev/counter_missing") {
            *err = ENOENT;
            return nullptr;
        }
        return std::make_unique<Counter>(&closes);
    });

    int fd = boardsys::open("/dev/counter0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(boardsys::deviceFile(fd), nullptr);

    // Nothing written yet: poll times out.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(boardsys::poll(&p, 1, 0), 0);

    // A writer on another thread wakes the poller.
    std::thread writer([fd] {
        unsigned char b = 5;
        EXPECT_EQ(boardsys::write(fd, &b, 1), 1);
    });
    // The 10 seconds are only an upper bound: the call returns once write signals, whether that
    // comes before or during the wait.
    EXPECT_EQ(boardsys::poll(&p, 1, 10000), 1);
    writer.join();
    int v = 0;
    EXPECT_EQ(boardsys::read(fd, &v, sizeof v), static_cast<ssize_t>(sizeof v));
    EXPECT_EQ(v, 5);
    EXPECT_EQ(boardsys::poll(&p, 1, 0), 0) << "the read consumed the wake-up";

    EXPECT_EQ(boardsys::ioctl(fd, 1), 0);
    EXPECT_EQ(boardsys::ioctl(fd, 2), -1);
    EXPECT_EQ(errno, ENOTTY);
    char small = 0;
    EXPECT_EQ(boardsys::read(fd, &small, 1), -1);
    EXPECT_EQ(errno, EINVAL);

    EXPECT_EQ(boardsys::open("/dev/counter_missing", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_EQ(boardsys::close(fd), 0);
    EXPECT_EQ(closes.load(), 1);
    EXPECT_EQ(boardsys::deviceFile(fd), nullptr);
    boardsys::unregisterDevice("/dev/counter");
    // With the prefix gone the path falls back to a file below the root, and dev/ there is empty.
    EXPECT_EQ(boardsys::open("/dev/counter0", O_RDWR), -1) << "no model and no file";
}

TEST_F(BoardRoot, PlainFilesMapByOffset)
{
    // /dev/mem is a sparse file indexed by physical address.
    const off_t phys = 0x100000;
    {
        int fd = ::open((root_ + "/dev/mem").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // The file is extended to 0x101000 so that the whole mapped page lies inside it; touching
        // a page past the end of a file raises SIGBUS.
        ASSERT_EQ(::ftruncate(fd, phys + 4096), 0);
        ASSERT_EQ(::pwrite(fd, "chip", 4, phys + 16), 4);
        ::close(fd);
    }
    int fd = boardsys::open("/dev/mem", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    // The offset has to be a multiple of the page size, which 0x100000 is; the text then sits 16
    // bytes into the mapping.
    void* p = boardsys::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, phys);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(std::string(static_cast<char*>(p) + 16, 4), "chip");
    boardsys::munmap(p, 4096);
    boardsys::close(fd);
}

TEST_F(BoardRoot, CommandsFindTheBoardsTools)
{
    {
        // The inner scope closes the stream, so the script is complete on disk before it is run.
        // It echoes its arguments and the root it finds in its environment.
        std::ofstream tool(root_ + "/usr/bin/hwclock");
        tool << "#!/bin/sh\necho \"board hwclock $*\"\necho \"$KCAP_BOARD_ROOT\"\n";
    }
    fs::permissions(root_ + "/usr/bin/hwclock", fs::perms::owner_all);
    FILE* f = boardsys::popen("hwclock -w", "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "board hwclock -w\n");
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_EQ(std::string(line), root_ + "\n");
    EXPECT_EQ(boardsys::pclose(f), 0);
    EXPECT_EQ(boardsys::system("hwclock > /dev/null"), 0);

    pid_t pid = -1;
    int fd = boardsys::spawn("hwclock --show", &pid);
    ASSERT_GE(fd, 0);
    std::string out;
    char buf[256];
    // Read to end of file before waiting, so a child with much output cannot block on its write
    // while the test blocks in waitpid.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int st = -1;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(out, "board hwclock --show\n" + root_ + "\n");
}

// Attribute values written as C strings (with their NUL) read back without
// it; a command's output redirected into /sys/ changes the board's attribute
// (quoted text and other paths are the shell's own).
TEST_F(BoardRoot, SysfsValuesAndRedirectedCommands)
{
    fs::create_directories(root_ + "/sys/devices/platform/vpss/graphics1");
    FILE* f = boardsys::fopen("/sys/devices/platform/vpss/graphics1/enabled", "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("1", 1, 2, f), 2u);  // with the NUL
    ASSERT_EQ(std::fflush(f), 0);
    boardsys::fclose(f);
    std::ifstream in(root_ + "/sys/devices/platform/vpss/graphics1/enabled", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "1");

    // The second command has no space after its first > and then appends with >>, so both lines
    // must remain. In the third, the quoted > /sys/y is text for echo and only the later >
    // redirects.
    struct Case {
        const char* command;
        const char* file;  // below the root
        const char* content;
    } cases[] = {
        {"echo 1:dvo2 > /sys/devices/platform/vpss/graphics1/nodes", "/sys/devices/platform/vpss/graphics1/nodes",
         "1:dvo2\n"},
        {"echo a>/sys/devices/platform/vpss/graphics1/x; echo b >>/sys/devices/platform/vpss/graphics1/x",
         "/sys/devices/platform/vpss/graphics1/x", "a\nb\n"},
        {"echo '> /sys/y' > /sys/devices/platform/vpss/graphics1/q", "/sys/devices/platform/vpss/graphics1/q",
         "> /sys/y\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(boardsys::system(c.command), 0);
        std::ifstream got(root_ + c.file);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>()), c.content);
    }
    EXPECT_EQ(boardsys::system("echo x 2>/dev/null >/dev/null"), 0);
}

// A program that blocks SIGTERM for its own sigwait does not pass that on to
// the commands it runs; a spawned command leads its own process group.
TEST_F(BoardRoot, CommandsStartWithNoSignalBlocked)
{
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    // A signal mask survives fork and exec. If the block were inherited, the shell's own SIGTERM
    // would stay pending, sleep would finish and the status would show a normal exit.
    const int st = boardsys::system("kill -TERM $$; sleep 5");
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;

    pid_t pid = -1;
    int fd = boardsys::spawn("ps -o pgid= -p $$; kill -TERM $$; sleep 5", &pid);
    ASSERT_GE(fd, 0);
    std::string out;
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int st2 = 0;
    ASSERT_EQ(::waitpid(pid, &st2, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(st2) && WTERMSIG(st2) == SIGTERM) << st2;
    // A group leader's group id equals its process id. stol skips any spaces ps puts before the
    // number.
    EXPECT_EQ(std::stol(out), static_cast<long>(pid));
    // The mask belongs to the thread and not to the test, so it is put back for whatever runs
    // next.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
