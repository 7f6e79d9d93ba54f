// The Ipc node.
#include "ipc.h"

#include "state.h"

#include <algorithm>

namespace coreipc {

// Answers the Ipc node's requests from two maps and a counter, all guarded by mu_. A config block
// is copied in from the caller under (processor, tag) and copied back out by a later read; a
// terminate value stays under (pid, processor) until it is removed, and terminateValue lets the
// rest of the driver look it up. Nothing here acts on either, and control only checks the
// processor number.
const CommandTable<Ipc>& Ipc::commands()
{
    static const CommandTable<Ipc> table = {
        {ipcCmd(kIpcControl), &Ipc::control},
        {ipcCmd(kIpcWriteConfig), &Ipc::writeConfig},
        {ipcCmd(kIpcReadConfig), &Ipc::readConfig},
        {ipcCmd(kIpcAddTerminateEvent), &Ipc::addTerminateEvent},
        {ipcCmd(kIpcRemoveTerminateEvent), &Ipc::removeTerminateEvent},
        {ipcCmd(kIpcRuntimeId), &Ipc::runtimeId},
    };
    return table;
}

int64_t Ipc::terminateValue(uint32_t pid, uint16_t procId)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = terminate_.find({pid, procId});
    // Values are 32 bits wide and widened here, so a stored 0xFFFFFFFF comes back as 4294967295
    // and cannot be mistaken for -1.
    return it == terminate_.end() ? -1 : int64_t(it->second);
}

// Words: processor, then per command (tag, block address, block size; pid, event value; ...).
int32_t Ipc::control(const Request& r) { return k_.multiProc.valid(r.word(0) & 0xFFFF) ? kSOk : kEInvalidArg; }

int32_t Ipc::writeConfig(const Request& r)
{
    auto& c = r.as<IpcCmd>();
    const auto* p = user<const uint8_t>(c.args[2]);
    // A block of exactly 0x10000 bytes still passes; a null block is refused even with size 0.
    if (!p || c.args[3] > 0x10000)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    // Replaces the whole earlier block of the same key, so a shorter rewrite leaves no old tail.
    configs_[{static_cast<uint16_t>(c.args[0]), c.args[1]}].assign(p, p + c.args[3]);
    return kSOk;
}

int32_t Ipc::readConfig(const Request& r)
{
    auto& c = r.as<IpcCmd>();
    auto* p = user<uint8_t>(c.args[2]);
    if (!p)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    auto it = configs_.find({static_cast<uint16_t>(c.args[0]), c.args[1]});
    if (it == configs_.end())
        return kENotFound;
    // Copies the smaller of the two sizes: a 16-byte block read with size 64 fills 16 bytes, and
    // the real size is not reported.
    std::memcpy(p, it->second.data(), std::min<size_t>(c.args[3], it->second.size()));
    return kSOk;
}

// Add: pid, -, processor, value. Remove: pid, processor.
int32_t Ipc::addTerminateEvent(const Request& r)
{
    auto& c = r.as<IpcCmd>();
    std::lock_guard<std::mutex> g(mu_);
    terminate_[{c.args[0], static_cast<uint16_t>(c.args[2])}] = c.args[3];
    return kSOk;
}

int32_t Ipc::removeTerminateEvent(const Request& r)
{
    auto& c = r.as<IpcCmd>();
    std::lock_guard<std::mutex> g(mu_);
    // Removing a pair that was never added also succeeds.
    terminate_.erase({c.args[0], static_cast<uint16_t>(c.args[1])});
    return kSOk;
}

int32_t Ipc::runtimeId(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    // The counter is one byte: ids run from 1 to 255, then 0, and repeat from there.
    r.word(1) = nextRuntimeId_++;
    return kSOk;
}

}  // namespace coreipc
