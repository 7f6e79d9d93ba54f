// The Ipc node of the CoreIpc driver stand-in: per-processor configuration
// blocks, terminate events and run-time ids (private).
#pragma once

#include "module.h"

#include <mutex>
#include <vector>

namespace coreipc {

class Ipc : public ModuleBase {
public:
    explicit Ipc(KernelState& k) : k_(k) {}
    static const CommandTable<Ipc>& commands();

    // The terminate-event value process pid registered for procId, or -1.
    int64_t terminateValue(uint32_t pid, uint16_t procId);

    int32_t control(const Request& r);
    int32_t writeConfig(const Request& r);
    int32_t readConfig(const Request& r);
    int32_t addTerminateEvent(const Request& r);
    int32_t removeTerminateEvent(const Request& r);
    int32_t runtimeId(const Request& r);

private:
    KernelState& k_;
    std::mutex mu_;
    std::map<std::pair<uint32_t, uint16_t>, uint32_t> terminate_;               // (pid, processor) -> value
    std::map<std::pair<uint16_t, uint32_t>, std::vector<uint8_t>> configs_;  // (processor, tag) -> block
    uint8_t nextRuntimeId_ = 1;
};

}  // namespace coreipc
