/*
 * Keeps process-wide picture counters behind one mutex and publishes them as a status file. The
 * counting calls each bump one map entry; write() formats a snapshot through text(), numbers it
 * and swaps it in by rename. A second mutex serialises the file work, so counting never waits for
 * the disk.
 */
#include "channel_status.h"

#include "boardsys/sys.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace cores {

namespace {

struct Counts {
    std::mutex lock;
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> decoder;  // received, decoded
    std::map<uint32_t, uint64_t> shown;
    uint64_t sequence = 0;
};

Counts& counts()
{
    static Counts c;
    return c;
}

}  // namespace

void ChannelStatus::received(uint32_t ch)
{
    Counts& c = counts();
    std::lock_guard<std::mutex> g(c.lock);
    // The first use of a channel creates its pair at zero, so it is listed with "decoded 0" until
    // a picture is decoded.
    ++c.decoder[ch].first;
}

void ChannelStatus::decoded(uint32_t ch)
{
    Counts& c = counts();
    std::lock_guard<std::mutex> g(c.lock);
    ++c.decoder[ch].second;
}

void ChannelStatus::shown(uint32_t ch)
{
    Counts& c = counts();
    std::lock_guard<std::mutex> g(c.lock);
    ++c.shown[ch];
}

std::string ChannelStatus::text()
{
    Counts& c = counts();
    std::lock_guard<std::mutex> g(c.lock);
    std::string out;
    // The longest line, a 10-digit channel and two 20-digit counts, takes 78 characters plus the
    // terminator.
    char line[96];
    for (const auto& kv : c.decoder) {
        std::snprintf(line, sizeof line, "decoder %u received %llu decoded %llu\n", static_cast<unsigned>(kv.first),
                      static_cast<unsigned long long>(kv.second.first), static_cast<unsigned long long>(kv.second.second));
        out += line;
    }
    for (const auto& kv : c.shown) {
        std::snprintf(line, sizeof line, "shown %u %llu\n", static_cast<unsigned>(kv.first),
                      static_cast<unsigned long long>(kv.second));
        out += line;
    }
    return out;
}

bool ChannelStatus::write(uint64_t boardMs)
{
    namespace fs = std::filesystem;
    // text() takes the counts' non-recursive lock itself, so it must be called without holding it.
    const std::string body = text();
    Counts& c = counts();
    // One writer at a time: every display link writes the same file.
    static std::mutex fileLock;
    std::lock_guard<std::mutex> g(fileLock);
    uint64_t seq;
    {
        std::lock_guard<std::mutex> l(c.lock);
        seq = ++c.sequence;
    }
    const fs::path dir = boardsys::path("/var/run/display");
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path tmp = dir / "status.tmp";
    {
        // The block closes the stream, flushing it, before the rename.
        std::ofstream out(tmp, std::ios::trunc);
        out << "# sequence " << seq << " time " << boardMs << "\n" << body;
        if (!out)
            return false;
    }
    fs::rename(tmp, dir / "status", ec);
    return !ec;
}

}  // namespace cores
