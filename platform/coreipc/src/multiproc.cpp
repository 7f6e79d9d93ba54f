// The MultiProc node.
#include "multiproc.h"

#include <algorithm>
#include <cstring>

namespace coreipc {

// Keeps the chip's processor table and answers setup, configuration and local-id commands about
// it. The constructor copies the names and host id into one record, with the count capped at
// kMaxProcessors. After that only the local id changes, under the mutex that also covers
// getConfig's copy; the count is read without a lock.
MultiProc::MultiProc(const KernelOptions& opt)
    : numProcessors_(static_cast<uint16_t>(std::min<size_t>(opt.procNames.size(), kMaxProcessors)))
{
    cfg_.numProcessors = numProcessors_;
    for (int i = 0; i < cfg_.numProcessors; ++i)
        std::strncpy(cfg_.nameList[i], opt.procNames[i].c_str(), 31);
    cfg_.id = opt.hostProcId;
}

const CommandTable<MultiProc>& MultiProc::commands()
{
    static const CommandTable<MultiProc> table = {
        {kCmdMultiProcSetup, &MultiProc::setup},
        {kCmdMultiProcDestroy, &MultiProc::accept},
        {kCmdMultiProcGetConfig, &MultiProc::getConfig},
        {kCmdMultiProcSetLocalId, &MultiProc::setLocalId},
    };
    return table;
}

// The caller's configuration must name as many processors as the chip has.
int32_t MultiProc::setup(const Request& r)
{
    auto* cfg = user<MultiProcConfig>(r.as<MultiProcCmd>().arg);
    // A null address passes, as there is then nothing to compare.
    if (cfg && cfg->numProcessors != numProcessors_)
        return kEInvalidArg;
    return kSOk;
}

int32_t MultiProc::getConfig(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    return putRecord(r.as<MultiProcCmd>().arg, cfg_);
}

int32_t MultiProc::setLocalId(const Request& r)
{
    const uint16_t id = static_cast<uint16_t>(r.as<MultiProcCmd>().arg & 0xFFFF);
    // With three processors ids 0 to 2 pass and 3 is refused, leaving the old id.
    if (!valid(id))
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    cfg_.id = id;
    return kSOk;
}

}  // namespace coreipc
