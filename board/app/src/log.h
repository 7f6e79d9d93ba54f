// The board's log front end: console (standard output) and host (Log Message
// on the notifier channel), each with its own threshold; and the forwarding
// of the other cores' text logs out of shared memory.
#pragma once

#include "task.h"

#include "boardsys/soc_mem.h"

#include <cstdint>
#include <sstream>
#include <string>

namespace kcap {

// Level 1 (debug) .. 5 (always); sources are CpuId_t values.
bool logPasses(int level, int threshold);
bool logEnabled(int level);
int log(const std::string& text, int level, int source);
int logStream(std::ostringstream& stream, int level, int source);

constexpr uint64_t kRemoteLogDefaultBase = boardsys::kCoreLogBase;
constexpr uint32_t kRemoteLogSlotSize = boardsys::kCoreLogSlotSize;
constexpr uint32_t kRemoteLogRingSize = boardsys::kCoreLogRingSize;
constexpr uint32_t kRemoteLogHeaderSize = boardsys::kCoreLogHeaderSize;

class RemoteLogReader {
public:
    RemoteLogReader(uint64_t base, uint32_t slot);
    ~RemoteLogReader();
    RemoteLogReader(const RemoteLogReader&) = delete;
    RemoteLogReader& operator=(const RemoteLogReader&) = delete;

    std::string readLine();
    uint64_t address() const { return address_; }

private:
    void reset();
    void unmap();

    uint64_t address_;
    int fd_ = -1;
    void* map_ = nullptr;
    size_t mapLength_ = 0;
    volatile uint32_t* header_ = nullptr;
    const volatile uint8_t* ring_ = nullptr;
    std::string line_;
    bool complete_ = false;
};

class RemoteDebugTask : public task {
public:
    explicit RemoteDebugTask(uint64_t base);
    ~RemoteDebugTask() override { stop(); }
    int forwardLines(RemoteLogReader& reader, int source);

protected:
    int run() override;

private:
    RemoteLogReader dsp_;    // slot 0
    RemoteLogReader video_;  // slot 1
    RemoteLogReader vpss_;   // slot 2
};

}  // namespace kcap
