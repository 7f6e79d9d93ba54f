/*
 * Sets up the state the rest of the board program shares and keeps its persistent part up to date.
 * The constructor reads the identity and the reset record from two EEPROM files, derives the
 * capabilities from both, opens the board device, creates the channels on it and starts the
 * monitor last. Later changes to the video standard or the reset information go to the in-memory
 * record first and are then written back whole. Besides this, there are helpers for physical
 * memory, files and environment settings, and a runner for system commands with limits on silence,
 * run time and kept output.
 */
#include "board_context.h"

#include "clock.h"
#include "log.h"
#include "sysmonitor.h"

#include "boardsys/soc_mem.h"
#include "boardsys/sys.h"
#include "kcap/IpcStatus.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kcap {

namespace {

// How long runCommand waits for more output before it gives up.
constexpr int kCommandWaitMs = 5000;

// Reads length bytes at a physical address through "/dev/mem"; false when the
// page cannot be mapped.
bool readPhysical(uint64_t address, void* out, size_t length)
{
    int fd = boardsys::open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // mmap accepts only page-aligned offsets, so the mapping starts at the page below and is
    // longer by the distance. With 4096-byte pages, 4 bytes at 0x1234 map 0x238 bytes from 0x1000
    // and are read at 0x234 within them.
    const uint64_t start = address & ~(page - 1);
    const size_t inPage = static_cast<size_t>(address - start);
    const size_t len = inPage + length;
    void* p = boardsys::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(start));
    bool ok = p != MAP_FAILED;
    if (ok) {
        // volatile keeps the compiler from merging or leaving out these byte reads of device
        // memory.
        const volatile uint8_t* src = static_cast<const uint8_t*>(p) + inPage;
        auto* dst = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < length; ++i)
            dst[i] = src[i];
        boardsys::munmap(p, len);
    }
    boardsys::close(fd);
    return ok;
}

// Copies up to the first zero byte, the end of the source or one byte short of the destination. It
// writes no terminator: the destination must already be zeroed, as buildBoardCaps does. The source
// need not be terminated, so full EEPROM fields are fine.
void copyText(char* dst, size_t dstSize, const char* src, size_t srcSize)
{
    size_t n = 0;
    while (n < srcSize && n + 1 < dstSize && src[n])
        ++n;
    std::memcpy(dst, src, n);
}

int envLevel(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // end == v means no digits were found. Text after a number is ignored, so "4x" gives 4.
    return end == v ? fallback : static_cast<int>(n);
}

}  // namespace

message::MsgVersion_t getFirmwareVersion() { return message::MsgVersion_t{1, 3, 5, 129409}; }

message::MsgVersion_t getBootloaderVersion()
{
    message::MsgVersion_t v{0, 0, 0, 0};
    const char* bios = std::getenv("bios");
    if (!bios)
        return v;
    // Parts that sscanf does not match stay 0: "1.3" becomes 1.3.0.0. Without the variable, the
    // version is 0.0.0.0.
    int n[4] = {0, 0, 0, 0};
    std::sscanf(bios, " %d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]);
    v.a = static_cast<uint32_t>(n[0]);
    v.b = static_cast<uint32_t>(n[1]);
    v.c = static_cast<uint32_t>(n[2]);
    v.d = static_cast<uint32_t>(n[3]);
    return v;
}

void buildBoardCaps(BoardCapabilities& caps, const BoardIdentity& id, const ResetRecord& reset)
{
    // Besides clearing unset fields, this provides the terminators copyText relies on. The object
    // is briefly empty, so it must not be one that other threads are reading.
    std::memset(&caps, 0, sizeof caps);
    auto& b = caps.board;
    copyText(b.serialNumber, sizeof b.serialNumber, id.serial, sizeof id.serial);
    copyText(b.boardName, sizeof b.boardName, id.name, sizeof id.name);
    copyText(b.revision, sizeof b.revision, id.revision, sizeof id.revision);
    copyText(b.assembly, sizeof b.assembly, id.assembly, sizeof id.assembly);
    b.firmware = getFirmwareVersion();
    b.bios = getBootloaderVersion();

    b.supportedInputStandards = 7;
    b.supportedOutputFormats = 1;
    b.subChannelCount = 2;
    b.audioDecoderCount = 1;
    b.audioOutCount = 1;
    b.inOsdPerChan = 0;
    b.outOsdPerChan = 4;
    b.buttonCount = 1;
    b.fanCount = 1;
    b.tempSensorCount = 1;
    b.supportedAnalytics = 3;
    caps.analytics = message::MsgAnalyticsCaps_t{3, 22, 24};
    caps.audioEncoder = message::MsgAudioEncoderCaps_t{11, 24, 0};
    caps.audioDecoder = message::MsgAudioDecoderCaps_t{11, 24, 0};
    // The third value follows the standard in use: 25 for standard 1 and 30 for anything else. It
    // is the one part of the capabilities that depends on the reset record.
    caps.videoEncoder = message::MsgVideoEncoderCaps_t{7, 30, reset.videoStandardUsed == 1 ? 25u : 30u, 11};
    caps.videoOut.formats = 1;
    caps.videoOut.word8 = 16;
    caps.videoDecoder = message::MsgVideoDecoderCaps_t{3, 1920, 1080};

    const uint16_t model = id.modelId;
    // An unknown model, or 0 after an unreadable identity, is treated as a 16-channel board. Model
    // 0x8032 for example gets 16 channels, one video output, no voltage monitor and two decoder
    // chips.
    const uint32_t channels = model == 0x8008 ? 8 : 16;
    b.videoInCount = channels;
    b.audioInCount = channels;
    b.videoEncoderCount = channels;
    b.audioEncoderCount = channels;
    b.videoDecoderCount = channels;
    b.videoOutCount = (model == 0x8008 || model == 0x8032) ? 1 : 2;
    b.voltageMonitorCount = model == 0x8032 ? 0 : 1;
    caps.videoDecoderChips = model == 0x8008 ? 1 : 2;
}

int readCpuId()
{
    uint8_t word[4] = {};
    if (!readPhysical(boardsys::kCpuIdAddress, word, sizeof word))
        return 0;
    // 0 stands both for another value in the second byte and for memory that could not be read.
    return word[1] == 2 ? 1 : 0;
}

int readFile(const std::string& path, void* buffer, long offset, size_t length)
{
    FILE* f = boardsys::fopen(path.c_str(), "rb");
    if (!f)
        return IPC_OPEN_FAILED;
    if (std::fseek(f, offset, SEEK_SET) != 0) {
        boardsys::fclose(f);
        return IPC_READ_FAILED;
    }
    size_t n = std::fread(buffer, 1, length, f);
    boardsys::fclose(f);
    // A short read is not an error: the caller gets the number of bytes read and has to compare it
    // with length if it needs them all.
    return static_cast<int>(n);
}

int writeFile(const std::string& path, const void* buffer, long offset, size_t length)
{
    // This mode requires an existing file and does not truncate it, so bytes outside the written
    // range keep their contents.
    FILE* f = boardsys::fopen(path.c_str(), "rb+");
    if (!f)
        return IPC_OPEN_FAILED;
    if (std::fseek(f, offset, SEEK_SET) != 0) {
        boardsys::fclose(f);
        return IPC_READ_FAILED;
    }
    size_t n = std::fwrite(buffer, 1, length, f);
    // What the flush could not place did not reach the file.
    if (std::fflush(f) != 0) {
        // The position reached tells how much was placed: offset 0 with a position of 8 counts as
        // 8 bytes. A failed ftell gives -1 and thus 0, as does a position beyond the requested
        // range.
        long end = std::ftell(f);
        n = end > offset ? static_cast<size_t>(end - offset) : 0;
        if (n > length)
            n = 0;
    }
    boardsys::fclose(f);
    return static_cast<int>(n);
}

// BoardContext ----------------------------------------------------------------------

BoardContext& BoardContext::instance()
{
    // Built on the first call, and C++ guarantees that concurrent first callers wait for one
    // construction.
    static BoardContext context;
    return context;
}

BoardContext::BoardContext()
{
    cpuId_ = static_cast<uint32_t>(readCpuId());
    hostLogLevel_ = 3;
    consoleLogLevel_ = envLevel("console_level", 3);
    // The result is not checked: if the file cannot be opened, identity_ keeps its zeros and the
    // capabilities are built from those.
    readFile(eeprom0_, &identity_, 0, sizeof identity_);
    readFile(eeprom1_, &reset_, 0, sizeof reset_);
    // Built before initResetRecord fills in a blank record. That does not leave them outdated: the
    // blank value and the default of 2 both give 30 in the encoder capabilities.
    buildBoardCaps(caps_, identity_, reset_);
    // The channels created next receive a pointer to this device.
    device_.open(findBoardDevice());
    notifier_ = std::make_unique<NotifierChannel>(&device_);
    control_ = std::make_unique<ControlChannel>(&device_);
    audio_ = std::make_unique<AudioStreamChannel>(&device_);
    video_ = std::make_unique<VideoStreamChannel>(&device_);
    monitor_ = std::make_unique<SysMonitorTask>(*notifier_);
    uint32_t ids[2] = {0, 0};
    if (readPhysical(boardsys::kSocIdAddress, ids, sizeof ids)) {
        socId_[0] = ids[0];
        socId_[1] = ids[1];
    }
    initResetRecord();
    // The host-controlled watchdog starts disarmed; the host arms it with Set watchdog. Done
    // here, before any request is served, rather than by the monitor's first iteration.
    sysfsWatchdog_.setTimeout(0);
    // Last, because the monitor's thread may read what was set up above as soon as it runs.
    monitor_->start();
}

BoardContext::~BoardContext()
{
    // Users go before what they use: the monitor holds a reference to the notifier, and the
    // channels point to the device.
    monitor_.reset();
    video_.reset();
    audio_.reset();
    control_.reset();
    notifier_.reset();
    device_.close();
}

// Returns what writeFile does: 15, the size of the record, when all of it was written. The setters
// below pass this on, so their success is not always 0.
int BoardContext::writeResetRecord() { return writeFile(eeprom1_, &reset_, 0, sizeof reset_); }

int BoardContext::getVideoStandard() const
{
    const int s = reset_.videoStandard;
    // 4 means that no standard is fixed and the detected one applies; a stored value such as 0 or
    // 255 is read the same way.
    return s == 1 || s == 2 ? s : 4;
}

// A fixed standard wins, then the one last used, and 2 if neither holds a valid value.
int BoardContext::getVideoStandardUsed() const
{
    if (reset_.videoStandard == 1 || reset_.videoStandard == 2)
        return reset_.videoStandard;
    if (reset_.videoStandardUsed == 1 || reset_.videoStandardUsed == 2)
        return reset_.videoStandardUsed;
    return 2;
}

int BoardContext::setVideoStandard(int s)
{
    if (s == reset_.videoStandard)
        return 0;
    reset_.videoStandard = static_cast<uint8_t>(s);
    // With 4, the standard last used stays in force until another is detected, so the capabilities
    // need no change.
    if (s != 4) {
        reset_.videoStandardUsed = static_cast<uint8_t>(s);
        applyStandardToCaps();
    }
    return writeResetRecord();
}

int BoardContext::setDetectedStandard(int s)
{
    if (s != 1 && s != 2)
        return IPC_INVALID_ARGUMENT;
    // A fixed standard overrides detection, which is then accepted without effect.
    if (reset_.videoStandard == 1 || reset_.videoStandard == 2)
        return 0;
    // Repeated detection of the same standard costs no EEPROM write. With 4 configured and 2 in
    // use, detecting 1 stores 1 and changes the encoder value from 30 to 25.
    if (s == getVideoStandardUsed())
        return 0;
    reset_.videoStandardUsed = static_cast<uint8_t>(s);
    applyStandardToCaps();
    return writeResetRecord();
}

int BoardContext::recordReset(int code)
{
    reset_.resetTime = wallClockMs();
    reset_.resetCode = code;
    // Stays set in the EEPROM, across restarts too, until clearResetFlag.
    reset_.reportFlag = 1;
    return writeResetRecord();
}

int BoardContext::clearResetFlag()
{
    reset_.reportFlag = 0;
    return writeResetRecord();
}

int BoardContext::initResetRecord()
{
    // All bits set is what an erased EEPROM yields, so this marks a record that was never written.
    // The time of 0 stored below keeps the next start from initialising it again.
    if (reset_.resetTime != ~uint64_t{0})
        return 0;
    reset_.videoStandard = 4;
    reset_.videoStandardUsed = 2;
    reset_.resetTime = 0;
    reset_.resetCode = 0;
    reset_.reportFlag = 0;
    return writeResetRecord();
}

// The monitor and stream tasks read the capabilities meanwhile: only the
// version changes, the rest is never rebuilt (nor cleared) under them.
void BoardContext::refreshBootloaderVersion() { caps_.board.bios = getBootloaderVersion(); }

// Only the encoder capabilities follow the standard in use; the monitor and
// stream tasks read the board's capabilities meanwhile, so nothing else is
// rewritten.
void BoardContext::applyStandardToCaps()
{
    // Built in a local object because buildBoardCaps clears its target first.
    BoardCapabilities fresh{};
    buildBoardCaps(fresh, identity_, reset_);
    caps_.videoEncoder = fresh.videoEncoder;
}

int BoardContext::commandRunLimitMs()
{
    if (const char* v = std::getenv("KCAP_SYSCMD_LIMIT_MS"); v && *v) {
        char* end = nullptr;
        const long ms = std::strtol(v, &end, 10);
        // Accepts a whole decimal number from 1 to 60000; "0", "5s" and "60001" all give the
        // built-in limit.
        if (end != v && *end == 0 && ms > 0 && ms <= kCommandRunLimitMs)
            return static_cast<int>(ms);
    }
    return kCommandRunLimitMs;
}

int BoardContext::runCommand(const std::string& command, std::string& output)
{
    return runCommandFor(command, output, kCommandWaitMs, commandRunLimitMs());
}

int BoardContext::runCommandFor(const std::string& command, std::string& output, int waitMs, int limitMs)
{
    output.clear();
    pid_t pid = -1;
    const int fd = boardsys::spawn(command.c_str(), &pid);
    if (fd < 0)
        return IPC_COMMAND_FAILED;
    // Measured on the monotonic clock, so setting the wall clock does not change how long a
    // command may run.
    const int64_t deadline = monotonicNs() + static_cast<int64_t>(limitMs) * 1000000;
    // Raw reads on the pipe: nothing is held back in a stdio buffer where the
    // readiness wait cannot see it, and a partial line never blocks.
    int r = 0;
    char buf[4096];
    for (;;) {
        // A command that keeps printing is ended as well: the control thread
        // serves nothing else while it runs.
        const int64_t leftMs = (deadline - monotonicNs()) / 1000000;
        if (leftMs <= 0) {
            std::ostringstream s;
            s << "System command ended after its longest run time of " << limitMs << " ms: " << command;
            logStream(s, 3, message::CPU_KCAP);
            r = IPC_TIMEOUT;
            break;
        }
        pollfd pfd{fd, POLLIN, 0};
        // Waits for whichever ends first. With waitMs 5000 and 3000 ms of run time left, poll
        // waits 3000 ms, and the next pass ends the command for its run time.
        int n = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(waitMs, leftMs)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            r = IPC_COMMAND_FAILED;
            break;
        }
        if (n == 0) {
            if (leftMs < waitMs)
                continue;  // the run time is up, not the wait for output
            r = IPC_TIMEOUT;
            break;
        }
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            r = IPC_COMMAND_FAILED;
            break;
        }
        // End of file: no process holds the writing end of the pipe any more. r is then 0 if
        // nothing was printed.
        if (got == 0)
            break;
        // Output beyond the limit is read and dropped, so the command never
        // blocks on a full pipe.
        const size_t room = kCommandOutputLimit - std::min(output.size(), kCommandOutputLimit);
        output.append(buf, std::min(room, static_cast<size_t>(got)));
        // poll watches one descriptor, so n is 1 here: a successful command returns 1 if it
        // printed something and 0 if not.
        r = n;
    }
    ::close(fd);
    // A command that went silent is ended with everything it started, so the
    // control thread does not wait for it without bound.
    if (r < 0)
        ::kill(-pid, SIGKILL);
    int st = 0;
    // Collects the child in every case, killed or not, so no zombie stays behind; a signal merely
    // restarts the wait.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Tested before the exit status, since a killed command did not exit normally and would be
    // reported as failed instead of timed out.
    if (r == IPC_TIMEOUT)
        return r;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return IPC_COMMAND_FAILED;
    return r;
}

}  // namespace kcap
