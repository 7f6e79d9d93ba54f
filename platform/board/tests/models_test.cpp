/*
 * Checks the simulated board hardware as board programs meet it: watchdog, GPIO, sysfs-style
 * attributes, EEPROMs, the wall clock, command-line tools and a PCIe endpoint. The fixture lays
 * out a temporary board root, then installs the watchdog and GPIO models; the endpoint tests
 * install theirs on top of a virtual function they create. Actions go through boardsys, while
 * results are often read from the host files below the root or from the function's own memory and
 * registers, so both sides of a model are compared. Several tests depend on real time, with waits
 * chosen around the timeouts they check.
 */
#include "boardmodels/models.h"
#include "boardsys/device.h"
#include "boardsys/sys.h"
#include "kcap/pcie/function.h"
#include "kcap/sim/shm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Models : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/boardmodels-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        boardsys::setRoot(root_);
        ASSERT_EQ(boardmodels::layoutBoardRoot(root_, boardmodels::BoardFiles{}), 0);
        // The callback captures this fixture, so each SetUp installs a new one that counts into
        // the current object.
        boardmodels::installWatchdog([this] { expired_++; });
        boardmodels::installGpio();
    }
    void TearDown() override { fs::remove_all(root_); }

    // Reads the host file directly, past boardsys, to show what is really stored.
    std::string slurp(const std::string& boardPath)
    {
        std::ifstream in(root_ + boardPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string root_;
    // Atomic because the watchdog may expire on another thread while the test polls the count.
    std::atomic<int> expired_{0};
};

TEST_F(Models, WatchdogJournalsAndFiresWhenNotKicked)
{
    int fd = boardsys::open("/dev/watchdog", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_LT(boardsys::open("/dev/watchdog", O_RDWR), 0) << "single open";
    EXPECT_EQ(errno, EBUSY);

    int v = 0;
    EXPECT_EQ(boardsys::ioctl(fd, 0x80045707, &v), 0);
    EXPECT_EQ(v, 60);
    // 3 s against kicks 300 ms apart: a loaded machine still kicks in time.
    // The kicks go on past the first deadline, which the timer must find
    // moved on.
    v = 3;
    EXPECT_EQ(boardsys::ioctl(fd, 0xC0045706, &v), 0);  // arm, 3 s
    // Twelve kicks 300 ms apart take 3.6 s, longer than the 3 s timeout. The count can stay at
    // zero only if kicks move the deadline.
    constexpr int kKicks = 12;
    for (int i = 0; i < kKicks; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(boardsys::ioctl(fd, 0x80045705, &v), 0);
    }
    EXPECT_EQ(expired_.load(), 0) << "kicked in time";
    v = 1;
    EXPECT_EQ(boardsys::ioctl(fd, 0x80045704, &v), 0);  // disarm
    // Longer than the 3 s timeout, so a timer still running would have fired by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    EXPECT_EQ(expired_.load(), 0) << "disarmed";

    // The same request disarms with 1 and enables with 2. The 3 s timeout set earlier survives the
    // disarming, as the second "arm 3" in the journal confirms.
    v = 2;
    EXPECT_EQ(boardsys::ioctl(fd, 0x80045704, &v), 0);  // enable again, 3 s
    // Waits up to 15 s (300 * 50 ms) but stops at the first expiry, so a slow machine passes and a
    // fast one does not wait.
    for (int i = 0; i < 300 && expired_.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(expired_.load(), 1);
    EXPECT_EQ(boardsys::ioctl(fd, 0x1234, &v), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(boardsys::close(fd), 0);

    std::istringstream journal(slurp(boardmodels::kWatchdogJournal));
    // The text before the first space varies from run to run and is cut off; "arm 3" keeps its own
    // space. In a line with no space, npos + 1 wraps to 0 and the line stays whole.
    std::vector<std::string> events;
    for (std::string line; std::getline(journal, line);)
        events.push_back(line.substr(line.find(' ') + 1));
    std::vector<std::string> want = {"open", "arm 3"};
    want.insert(want.end(), kKicks, "kick");
    // The refused second open and the unknown request leave no entry; the list has to match
    // exactly.
    want.insert(want.end(), {"disarm", "arm 3", "expire", "close"});
    EXPECT_EQ(events, want);
}

// The journal follows the file, not a descriptor of it: a journal removed
// under a running board starts again, and a board whose root moves writes
// under the new root.
TEST_F(Models, WatchdogJournalFollowsRemovalAndRootMove)
{
    // Takes the root as an argument because the test compares the journals of two roots.
    auto events = [](const std::string& root) {
        std::ifstream in(root + boardmodels::kWatchdogJournal);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line.substr(line.find(' ') + 1));
        return out;
    };
    int fd = boardsys::open("/dev/watchdog", O_RDWR);
    ASSERT_GE(fd, 0);
    int v = 0;
    EXPECT_EQ(boardsys::ioctl(fd, 0x80045705, &v), 0);  // kick
    EXPECT_EQ(events(root_), (std::vector<std::string>{"open", "kick"}));

    // The watchdog stays open across the removal. The next event has to create the file again, and
    // only that event may be in it.
    ASSERT_EQ(::unlink((root_ + boardmodels::kWatchdogJournal).c_str()), 0);
    EXPECT_EQ(boardsys::ioctl(fd, 0x80045705, &v), 0);
    EXPECT_EQ(events(root_), (std::vector<std::string>{"kick"}));

    char tmpl[] = "/tmp/boardmodels-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string moved = tmpl;
    ASSERT_EQ(boardmodels::layoutBoardRoot(moved, boardmodels::BoardFiles{}), 0);
    // The handle was opened under the old root and is kept. Its next events must go to the new
    // one, which shows that the journal's place is looked up at each write.
    boardsys::setRoot(moved);
    EXPECT_EQ(boardsys::ioctl(fd, 0x80045705, &v), 0);
    EXPECT_EQ(boardsys::close(fd), 0);
    boardsys::setRoot(root_);
    EXPECT_EQ(events(moved), (std::vector<std::string>{"kick", "close"}));
    // The old journal still holds its single kick, so nothing was written to both places.
    EXPECT_EQ(events(root_), (std::vector<std::string>{"kick"}));
    fs::remove_all(moved);
}

TEST_F(Models, GpioValueWakesOnTheConfiguredEdge)
{
    // In the last row the file is rewritten with the level it already has, which is no edge even
    // when both directions are watched.
    struct Case {
        const char* edge;
        const char* from;
        const char* to;
        bool wakes;
    } cases[] = {
        {"both", "1", "0", true},     {"both", "0", "1", true},     {"falling", "1", "0", true},
        {"falling", "0", "1", false}, {"rising", "0", "1", true},   {"rising", "1", "0", false},
        {"none", "1", "0", false},    {"both", "1", "1", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.edge) + " " + c.from + "->" + c.to);
        ASSERT_EQ(boardmodels::writeAttr(root_, "/sys/class/gpio/gpio20/edge", c.edge), 0);
        // The starting level is in place before the open, so it is the level against which the
        // later write is compared.
        ASSERT_EQ(boardmodels::writeAttr(root_, "/sys/class/gpio/gpio20/value", c.from), 0);
        int fd = boardsys::open("/sys/class/gpio/gpio20/value", O_RDONLY);
        ASSERT_GE(fd, 0);
        pollfd p{fd, POLLPRI, 0};
        // A zero timeout only asks for the present state: opening the file must not count as an
        // edge.
        EXPECT_EQ(boardsys::poll(&p, 1, 0), 0);
        ASSERT_EQ(boardmodels::writeAttr(root_, "/sys/class/gpio/gpio20/value", c.to), 0);
        // A case that should wake returns as soon as the edge arrives, so 5 s is only a ceiling.
        // One that should not wake costs the full 300 ms.
        const int n = boardsys::poll(&p, 1, c.wakes ? 5000 : 300);
        EXPECT_EQ(n == 1 && (p.revents & POLLPRI), c.wakes);
        char buf[4] = {};
        // Two bytes are the level and its newline. This read also clears the pending edge, which
        // the poll below relies on.
        EXPECT_EQ(boardsys::read(fd, buf, sizeof buf), 2);
        EXPECT_EQ(buf[0], c.to[0]);
        EXPECT_EQ(boardsys::poll(&p, 1, 0), 0) << "the read acknowledged the edge";
        boardsys::close(fd);
    }
}

// A value file rewritten in place, replaced whole or recreated while open
// reads its new level at once, with no wait for the watcher.
TEST_F(Models, GpioValueReadsTheCurrentFileAfterEveryKindOfRewrite)
{
    const std::string host = root_ + "/sys/class/gpio/gpio20/value";
    struct Case {
        const char* how;
        std::function<void(const std::string&)> write;
    } cases[] = {
        {"in place", [&](const std::string& v) { ASSERT_EQ(boardmodels::writeAttr(root_, "/sys/class/gpio/gpio20/value", v), 0); }},
        {"renamed over",
         [&](const std::string& v) {
             // The stream is a temporary that closes here, so the rename installs a finished file.
             // The path then names a different inode from the one that was open.
             std::ofstream(host + ".new", std::ios::trunc) << v << "\n";
             fs::rename(host + ".new", host);
         }},
        {"removed and recreated",
         [&](const std::string& v) {
             fs::remove(host);
             std::ofstream(host, std::ios::trunc) << v << "\n";
         }},
        {"overwritten by another process's descriptor",
         [&](const std::string& v) {
             const int w = ::open(host.c_str(), O_WRONLY);
             ASSERT_GE(w, 0);
             // Replaces only the level character. The newline stays, so the file keeps its two
             // bytes and its size gives no hint of the change.
             ASSERT_EQ(::pwrite(w, v.data(), 1, 0), 1);
             ::close(w);
         }},
    };
    // Starting from 0, the sequence 1, 0, 1, 0 changes the level at every step, and its final 0
    // does the same for the next case. A stale read is therefore noticed each time.
    ASSERT_EQ(boardmodels::writeAttr(root_, "/sys/class/gpio/gpio20/value", "0"), 0);
    int fd = boardsys::open("/sys/class/gpio/gpio20/value", O_RDONLY);
    ASSERT_GE(fd, 0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.how);
        for (const char* v : {"1", "0", "1", "0"}) {
            c.write(v);
            for (int again = 0; again < 2; ++again) {  // an unchanged value reads the same, whole or in pieces
                char buf[4] = {};
                // The position belongs to the handle and has to be set back before the value can
                // be read again.
                ASSERT_EQ(boardsys::lseek(fd, 0, SEEK_SET), 0);
                if (again) {
                    ASSERT_EQ(boardsys::read(fd, buf, 1), 1);
                    // Three bytes are asked for but only the newline is left, so the result is 1.
                    ASSERT_EQ(boardsys::read(fd, buf + 1, sizeof buf - 1), 1);
                    // A read at the end stores nothing, so buf still holds the level and newline
                    // checked below.
                    EXPECT_EQ(boardsys::read(fd, buf, sizeof buf), 0) << "at the end";
                } else {
                    ASSERT_EQ(boardsys::read(fd, buf, sizeof buf), 2);
                }
                EXPECT_EQ(buf[0], v[0]);
                EXPECT_EQ(buf[1], '\n');
            }
        }
    }
    boardsys::close(fd);
}

TEST_F(Models, AttributesBehaveAsSysfs)
{
    // Text attribute: a rewrite replaces the value.
    FILE* f = boardsys::fopen("/sys/class/leds/kcap::led2/brightness", "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("255\n", f);
    // Flushing sends each value as a write of its own. Without it stdio could hold the text back
    // past the rewind and the next value.
    std::fflush(f);
    std::rewind(f);
    // In an ordinary file, writing "1\n" over "255\n" would leave "1\n5\n"; the attribute must
    // hold just the new value.
    std::fputs("1\n", f);
    std::fflush(f);
    std::rewind(f);
    int v = -1;
    EXPECT_EQ(std::fscanf(f, "%d", &v), 1);
    EXPECT_EQ(v, 1);
    boardsys::fclose(f);
    EXPECT_EQ(slurp("/sys/class/leds/kcap::led2/brightness"), "1\n");

    // EEPROM: fixed size; a write past its end is cut.
    f = boardsys::fopen(boardmodels::kResetEeprom, "rb+");
    ASSERT_NE(f, nullptr);
    // Ten bytes from offset 250 would reach 259. Bytes 250 to 255 take the values 1 to 6 and the
    // remaining four do not fit.
    ASSERT_EQ(std::fseek(f, 250, SEEK_SET), 0);
    const char data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::fwrite(data, 1, sizeof data, f);
    // fwrite has only filled stdio's buffer, so the shortened write is reported here.
    EXPECT_NE(std::fflush(f), 0);
    boardsys::fclose(f);
    EXPECT_EQ(fs::file_size(root_ + boardmodels::kResetEeprom), boardmodels::kEepromSize);
    const std::string img = slurp(boardmodels::kResetEeprom);
    EXPECT_EQ(img[250], 1);
    EXPECT_EQ(img[255], 6);

    // Identity EEPROM and /dev/mem as laid out.
    const std::string id = slurp(boardmodels::kIdentityEeprom);
    // The cast matters where char is signed: 0x80 would otherwise compare as a negative number.
    EXPECT_EQ(static_cast<uint8_t>(id[2]), 0x16);
    EXPECT_EQ(static_cast<uint8_t>(id[3]), 0x80);
    EXPECT_EQ(id.substr(20, 8), "KCAP8016");
    std::ifstream mem(root_ + "/dev/mem", std::ios::binary);
    // In this file the offset is the memory address, so the test seeks straight to the second byte
    // of the id.
    mem.seekg(boardmodels::kCpuIdAddress + 1);
    EXPECT_EQ(mem.get(), 1);
}

TEST_F(Models, WallClockIsAnOffsetOfTheBoardRoot)
{
    struct timespec host {}, board {};
    ::clock_gettime(CLOCK_REALTIME, &host);
    struct timespec want = host;
    want.tv_sec -= 86400 * 365;
    ASSERT_EQ(boardsys::clock_settime(CLOCK_REALTIME, &want), 0);
    ASSERT_EQ(boardsys::clock_gettime(CLOCK_REALTIME, &board), 0);
    // Two seconds of tolerance cover the time that passes between setting and reading the clock.
    EXPECT_NEAR(static_cast<double>(board.tv_sec), static_cast<double>(want.tv_sec), 2.0);
    struct timespec after {};
    ::clock_gettime(CLOCK_REALTIME, &after);
    // Had the real clock been set, it would now be a year behind the earlier reading.
    EXPECT_GE(after.tv_sec, host.tv_sec) << "the machine's clock is untouched";
    EXPECT_TRUE(fs::exists(root_ + "/var/lib/clock/offset"));
    EXPECT_EQ(boardsys::clock_settime(CLOCK_MONOTONIC, &want), -1);
}

}  // namespace

namespace {

// Takes a full host path, unlike slurp, which puts the board root in front.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stand-in tools on the board root's PATH: calls recorded, scripted
// exit statuses and delays, and flashcp's copy onto the flash device.
TEST_F(Models, BoardToolsRecordCallsAndExitAsScripted)
{
    for (const char* tool : boardmodels::kBoardTools)
        EXPECT_TRUE(std::filesystem::exists(root_ + boardmodels::kToolsFolder + "/" + tool)) << tool;
    EXPECT_EQ(boardsys::system("hwclock -w"), 0);
    // One line per call, counted from the first call.
    ASSERT_EQ(boardmodels::scriptTool(root_, "hwclock", "0\n3\n0 10\n"), 0);
    EXPECT_EQ(WEXITSTATUS(boardsys::system("hwclock -w")), 3);
    EXPECT_EQ(WEXITSTATUS(boardsys::system("hwclock -s")), 0);
    EXPECT_EQ(WEXITSTATUS(boardsys::system("hwclock -r")), 0);  // the last line holds
    EXPECT_EQ(readAll(boardmodels::toolCallsPath(root_, "hwclock")), "-w\n-w\n-s\n-r\n");

    {
        // The length is given because the data contain a zero byte, at which a plain C string
        // would end.
        std::ofstream(root_ + "/opt/kcap/firmware/image.bin", std::ios::binary) << std::string("\x01\x00\x02", 3);
    }
    // The first call must fail without creating the flash file, and the second must copy.
    ASSERT_EQ(boardmodels::scriptTool(root_, "flashcp", "1\n0\n"), 0);
    EXPECT_EQ(WEXITSTATUS(boardsys::system("flashcp /opt/kcap/firmware/image.bin /dev/mtd0")), 1);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/dev/mtd0"));
    EXPECT_EQ(WEXITSTATUS(boardsys::system("flashcp /opt/kcap/firmware/image.bin /dev/mtd0")), 0);
    EXPECT_EQ(readAll(root_ + "/dev/mtd0"), std::string("\x01\x00\x02", 3));
    // The script's last line still says 0, so the non-zero status comes from the copy of a missing
    // file.
    EXPECT_NE(WEXITSTATUS(boardsys::system("flashcp /opt/kcap/firmware/missing /dev/mtd0 2>/dev/null")), 0);
}

// The endpoint node over a virtual PCIe function: window information, both
// windows mapped onto the function's memories (window 1 through the outbound
// translation the driver programs), doorbells both ways, start, lock.
TEST_F(Models, PcieEndpointOverTheVirtualFunction)
{
    namespace pcie = kcap::pcie;
    const std::string sim = root_ + "/sim";
    pcie::Function fn;
    ASSERT_TRUE(fn.create(sim, 0, pcie::FunctionConfig{}));
    fs::create_directories(sim + "/kernel");
    kcap::sim::SharedFile host;
    // The test creates the host's memory itself, so it can later look for what the board wrote
    // through window 1.
    ASSERT_TRUE(host.create(pcie::hostMemoryPath(sim), pcie::kHostChunks * pcie::kHostChunkSize));
    // Only function 0 was created, so index 5 has nothing to attach to.
    EXPECT_EQ(boardmodels::installPcieEndpoint("/dev/kcap_ep9", sim, 5), -ENODEV);
    ASSERT_EQ(boardmodels::installPcieEndpoint("/dev/kcap_ep0", sim, 0), 0);

    int h0 = boardsys::open("/dev/kcap_ep0", O_RDWR);
    int h1 = boardsys::open("/dev/kcap_ep0", O_RDWR);
    ASSERT_GE(h0, 0);
    ASSERT_GE(h1, 0);
    EXPECT_EQ(boardsys::flock(h0, LOCK_EX | LOCK_NB), 0);
    // Opened on the host path as a separate file description. flock conflicts between descriptions
    // even within one process, so the refusal shows that the boardsys lock is held on the real
    // file.
    int other = ::open((root_ + "/dev/kcap_ep0").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);

    // The test uses words 0 and 2 as the mmap offsets of the two windows and words 1 and 3 as
    // their sizes, 24 MiB each.
    uint32_t info[7] = {};
    ASSERT_EQ(boardsys::ioctl(h0, 0x801C0001, info), 0);
    const uint32_t window = 24u << 20;
    EXPECT_EQ(info[1], window);
    EXPECT_EQ(info[3], window);

    // Window 0: the device region of board memory.
    void* w0 = boardsys::mmap(nullptr, window, PROT_READ | PROT_WRITE, MAP_SHARED, h0, info[0]);
    ASSERT_NE(w0, MAP_FAILED);
    static_cast<uint8_t*>(w0)[100] = 0x5A;
    EXPECT_EQ(fn.boardMemory()[pcie::kDeviceRegionBase + 100], 0x5A);

    // Window 1 needs the outbound translation; chunks are mapped in reverse.
    EXPECT_EQ(boardsys::mmap(nullptr, window, PROT_READ | PROT_WRITE, MAP_SHARED, h0, info[2]), MAP_FAILED);
    fn.hostWriteReg(KCAP_REG_CMD_STATUS, KCAP_CMD_OB_XLT_EN);
    for (unsigned n = 0; n < KCAP_OB_WINDOWS; ++n) {
        // The reversed order makes a wrong mapping visible: a window laid straight onto host
        // memory would put the byte written at offset 7 into the first chunk instead of the last.
        const uint64_t phys = pcie::hostChunkPhys(KCAP_OB_WINDOWS - 1 - n);
        fn.hostWriteReg(KCAP_REG_OB_OFFSET_INDEX(n), static_cast<uint32_t>(phys) | 1);
        fn.hostWriteReg(KCAP_REG_OB_OFFSET_HI(n), static_cast<uint32_t>(phys >> 32));
    }
    void* w1 = boardsys::mmap(nullptr, window, PROT_READ | PROT_WRITE, MAP_SHARED, h0, info[2]);
    ASSERT_NE(w1, MAP_FAILED);
    static_cast<uint8_t*>(w1)[7] = 0xA7;  // window 0 of 24 -> the last chunk
    uint64_t at = 0;
    // Turns the physical address of the last chunk into an offset in the host memory file, where
    // the byte has to appear.
    ASSERT_TRUE(pcie::hostPhysToOffset(pcie::hostChunkPhys(KCAP_OB_WINDOWS - 1), &at));
    EXPECT_EQ(host.data()[at + 7], 0xA7);
    boardsys::munmap(w1, window);
    boardsys::munmap(w0, window);

    // Board doorbell: MSI 0 at the host. Start: stage 3.
    const uint32_t msi = fn.state().msiRaised[0].load();
    uint32_t zero = 0;
    ASSERT_EQ(boardsys::ioctl(h0, 0x40044004, &zero), 0);
    EXPECT_EQ(fn.state().msiRaised[0].load(), msi + 1);
    uint8_t start[16];
    // The filler makes an answer that stops short of the last byte visible: start[15] would still
    // be 0xEE.
    std::memset(start, 0xEE, sizeof start);
    ASSERT_EQ(boardsys::ioctl(h0, 0x80100005, start), 0);
    EXPECT_EQ(start[15], 0);
    EXPECT_EQ(fn.reg(FIRMWARE_STAGE_REG), 3u);

    // A host doorbell makes every handle readable once.
    pollfd p[2] = {{h0, POLLIN, 0}, {h1, POLLIN, 0}};
    EXPECT_EQ(boardsys::poll(p, 2, 0), 0);
    fn.hostWriteReg(KCAP_REG_MSI_IRQ, 0);
    // The handles are taken in turn. h1 is polled only after h0 has been read, so it passes only
    // if one handle's read leaves the other's event pending.
    for (int i = 0; i < 2; ++i) {
        pollfd one{i ? h1 : h0, POLLIN, 0};
        EXPECT_EQ(boardsys::poll(&one, 1, 10000), 1) << i;
        uint64_t v = 0;
        EXPECT_EQ(boardsys::read(one.fd, &v, sizeof v), static_cast<ssize_t>(sizeof v));
        // The read used up the event, so the handle is quiet again.
        EXPECT_EQ(boardsys::poll(&one, 1, 0), 0) << i;
    }
    boardsys::close(h1);
    boardsys::close(h0);
}

// A poll of endpoint handles sleeps on the host's doorbell itself, alone or
// beside ordinary descriptors: whatever becomes ready first ends it, and
// the time limit holds when nothing does.
TEST_F(Models, EndpointPollWakesOnTheHostDoorbellAloneOrMixed)
{
    namespace pcie = kcap::pcie;
    const std::string sim = root_ + "/sim";
    pcie::Function fn;
    ASSERT_TRUE(fn.create(sim, 0, pcie::FunctionConfig{}));
    ASSERT_EQ(boardmodels::installPcieEndpoint("/dev/kcap_ep0", sim, 0), 0);
    const int h = boardsys::open("/dev/kcap_ep0", O_RDWR);
    ASSERT_GE(h, 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);

    enum Source { kNothing, kDoorbell, kPipe };
    struct Case {
        const char* name;
        bool mixed;     // the handle beside the pipe's read end
        Source source;  // what another thread makes ready while the poll sleeps
        // As with poll itself, -1 waits without a limit.
        int timeoutMs;
    } cases[] = {
        {"alone, doorbell, no limit", false, kDoorbell, -1},
        {"alone, doorbell, limit", false, kDoorbell, 20000},
        {"alone, nothing", false, kNothing, 150},
        {"mixed, doorbell", true, kDoorbell, 20000},
        {"mixed, pipe", true, kPipe, -1},
        {"mixed, nothing", true, kNothing, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pollfd p[2] = {{h, POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
        // Looks at both descriptors without waiting, so an event left over from the previous case
        // is caught here and not mistaken for the new one.
        ASSERT_EQ(boardsys::poll(p, 2, 0), 0) << "nothing pending";
        std::thread maker([&] {
            // Gives the main thread time to enter the poll, so that the event has to wake a
            // sleeping call.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (c.source == kDoorbell) {
                fn.hostWriteReg(KCAP_REG_MSI_IRQ, 0);
            } else if (c.source == kPipe) {
                EXPECT_EQ(::write(pipeFds[1], "x", 1), 1);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        const int n = boardsys::poll(p, c.mixed ? 2 : 1, c.timeoutMs);
        const auto waited = std::chrono::steady_clock::now() - start;
        // The thread uses this iteration's variables by reference and has to end before they go
        // out of scope.
        maker.join();
        EXPECT_EQ(n, c.source == kNothing ? 0 : 1);
        EXPECT_EQ(p[0].revents, c.source == kDoorbell ? POLLIN : 0);
        // When the handle is polled alone, the second entry is not passed in, so its revents says
        // nothing.
        if (c.mixed) {
            EXPECT_EQ(p[1].revents, c.source == kPipe ? POLLIN : 0);
        }
        if (c.source == kNothing) {
            // The steady clock is unaffected by time changes, so this shows that the limit was not
            // cut short.
            EXPECT_GE(waited, std::chrono::milliseconds(c.timeoutMs));
        }
        // Take what was made ready.
        uint64_t v = 0;
        char x;
        // What was made ready has to be read again, or the check at the top of the next case would
        // fail.
        if (c.source == kDoorbell) {
            EXPECT_EQ(boardsys::read(h, &v, sizeof v), static_cast<ssize_t>(sizeof v));
        } else if (c.source == kPipe) {
            EXPECT_EQ(::read(pipeFds[0], &x, 1), 1);
        }
        // The read delivers 1 for the single doorbell rung; in the other cases v keeps its initial
        // 0.
        EXPECT_EQ(v, c.source == kDoorbell ? 1u : 0u);
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    boardsys::close(h);
}

}  // namespace
