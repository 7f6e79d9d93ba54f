/*
 * Writes log text to standard output and, as a Log Message, to the host's notifier, each behind
 * its own threshold. Text from other cores joins the same path: a RemoteLogReader maps one slot of
 * physical memory through /dev/mem and gathers ring bytes into line_, and RemoteDebugTask polls
 * three readers and hands finished lines to log(). A reader keeps a partial line between calls and
 * has no lock, so it needs a single caller at a time.
 */
#include "log.h"

#include "board_context.h"
#include "clock.h"

#include "boardsys/sys.h"
#include "kcap/Message.h"
#include "kcap/Payloads.h"

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <sys/mman.h>
#include <unistd.h>

namespace kcap {

namespace {
constexpr int kRemoteDebugPollMs = 10;
constexpr int kRemoteIdlePollMs = 100;
}  // namespace

// Threshold 0 silences an output even for level 5. Otherwise level 5 passes whatever the
// threshold: with threshold 3, levels 3 to 5 pass and 2 does not.
bool logPasses(int level, int threshold) { return threshold != 0 && (level == 5 || level >= threshold); }

bool logEnabled(int level)
{
    auto& c = BoardContext::instance();
    return logPasses(level, c.consoleLogLevel()) || logPasses(level, c.hostLogLevel());
}

int log(const std::string& text, int level, int source)
{
    // forwardLines ends its loop on this 0, since readLine returns an empty string when it has no
    // line to give.
    if (text.empty())
        return 0;
    auto& c = BoardContext::instance();
    if (logPasses(level, c.consoleLogLevel())) {
        std::string line = "[";
        line += message::cpuIdName(static_cast<uint32_t>(source));
        line += "]";
        line += text;
        line += "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (logPasses(level, c.hostLogLevel())) {
        const uint32_t n = text.size() < message::kMaxLogText ? static_cast<uint32_t>(text.size()) : message::kMaxLogText;
        message::MessageOf<message::MsgLogMessage_t> m{};
        m.header.type = message::PT_LOG_MESSAGE;
        m.header.size = static_cast<uint32_t>(sizeof m) + n;
        m.header.time = wallClockMs();
        m.header.cpu = c.cpuId();
        m.payload.level = static_cast<uint32_t>(level);
        m.payload.source = static_cast<uint32_t>(source);
        m.payload.length = n;
        const IpcPiece pieces[2] = {{&m, static_cast<uint32_t>(sizeof m)}, {text.data(), n}};
        c.notifier().send(pieces, 2, 0);
    }
    return 1;
}

int logStream(std::ostringstream& stream, int level, int source)
{
    int r = log(stream.str(), level, source);
    stream.str(std::string());
    stream.clear();
    return r;
}

// RemoteLogReader ------------------------------------------------------------------

RemoteLogReader::RemoteLogReader(uint64_t base, uint32_t slot)
    : address_((base ? base : kRemoteLogDefaultBase) + static_cast<uint64_t>(slot) * kRemoteLogSlotSize)
{
    line_.reserve(1024);
    reset();
}

RemoteLogReader::~RemoteLogReader()
{
    unmap();
    if (fd_ >= 0)
        boardsys::close(fd_);
}

void RemoteLogReader::unmap()
{
    if (map_)
        boardsys::munmap(map_, mapLength_);
    map_ = nullptr;
    header_ = nullptr;
    ring_ = nullptr;
}

void RemoteLogReader::reset()
{
    unmap();
    if (fd_ < 0)
        fd_ = boardsys::open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd_ >= 0) {
        const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        // mmap needs a page-aligned offset. With 4096-byte pages, address 0x12345 gives start
        // 0x12000 and inPage 0x345, which is added back below to reach the header.
        const uint64_t start = address_ & ~(page - 1);
        const size_t inPage = static_cast<size_t>(address_ - start);
        mapLength_ = inPage + kRemoteLogSlotSize;
        void* p = boardsys::mmap(nullptr, mapLength_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(start));
        if (p != MAP_FAILED) {
            map_ = p;
            auto* base = static_cast<uint8_t*>(p) + inPage;
            header_ = reinterpret_cast<volatile uint32_t*>(base);
            ring_ = base + kRemoteLogHeaderSize;
            for (int i = 0; i < 8; ++i)
                header_[i] = 0;
        }
    }
    line_.clear();
    complete_ = false;
}

std::string RemoteLogReader::readLine()
{
    if (complete_) {
        line_.clear();
        complete_ = false;
    }
    // Indexes come from shared memory, so they are range-checked before use. The reset drops
    // unread text and also retries a mapping that failed earlier.
    if (!header_ || header_[0] != 0 || header_[2] >= kRemoteLogRingSize || header_[1] >= kRemoteLogRingSize) {
        reset();
        return {};
    }
    const uint32_t write = header_[1];
    uint32_t read = header_[2];
    // A write index behind the read index has wrapped: in a ring of S bytes, write 3 and read S -
    // 2 leave 5 bytes.
    uint32_t count = write >= read ? write - read : write + kRemoteLogRingSize - read;
    if (count == 0)
        return {};
    while (count--) {
        const uint8_t b = ring_[read];
        read = read + 1 == kRemoteLogRingSize ? 0 : read + 1;
        if (b == 13 || b == 10 || b == 0 || b == 0xA0) {
            complete_ = true;
            break;
        }
        line_ += static_cast<char>(b);
    }
    header_[2] = read;
    // A line of one character or none, such as the empty one between CR and LF, gives an empty
    // string, so forwardLines stops there until the next run().
    if (complete_ && line_.size() > 1)
        return line_;
    return {};
}

// RemoteDebugTask -------------------------------------------------------------------

RemoteDebugTask::RemoteDebugTask(uint64_t base) : task("Remote Debug"), dsp_(base, 0), video_(base, 1), vpss_(base, 2) {}

int RemoteDebugTask::forwardLines(RemoteLogReader& reader, int source)
{
    int n = 0;
    while (!isStopped() && log(reader.readLine(), 1, source) == 1)
        ++n;
    return n;
}

int RemoteDebugTask::run()
{
    // Tested before reading because log() returns 1 even when neither output takes the text, so
    // reading now would use up the lines unseen.
    if (logEnabled(1)) {
        forwardLines(dsp_, message::CPU_DSP);
        forwardLines(vpss_, message::CPU_VPSS);
        forwardLines(video_, message::CPU_VIDEO);
        sleepMs(kRemoteDebugPollMs);
    } else {
        sleepMs(kRemoteIdlePollMs);
    }
    return 0;
}

}  // namespace kcap
