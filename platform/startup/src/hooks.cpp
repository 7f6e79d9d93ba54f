#include "kcap/platform/startup.h"

#include <mutex>

namespace kcap::platform {

namespace {

struct Hooks {
    std::mutex lock;     // guards the members
    std::mutex running;  // serialises the first set-up with the ones that follow
    ProcessorSetupHook processorSetup;
    bool processorSetupDone = false;
};

// Reached from static initialisers of other objects: built on first use.
Hooks& hooks()
{
    static Hooks* h = new Hooks;  // never destroyed: threads may outlive main
    return *h;
}

}  // namespace

void setProcessorSetupHook(ProcessorSetupHook hook)
{
    Hooks& h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    h.processorSetup = std::move(hook);
}

bool runProcessorSetupHook(const std::string& params) noexcept
{
    Hooks& h = hooks();
    try {
        std::lock_guard<std::mutex> run(h.running);
        ProcessorSetupHook hook;
        {
            std::lock_guard<std::mutex> g(h.lock);
            if (h.processorSetupDone)
                return false;
            h.processorSetupDone = true;
            hook = h.processorSetup;
        }
        if (!hook)
            return false;
        hook(params);
        return true;
    } catch (...) {
        return true;
    }
}

}  // namespace kcap::platform
