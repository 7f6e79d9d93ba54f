// The platform start-up's registration points: hooks that stand-ins run at
// moments of the product's life that only the product's own calls mark.
#pragma once

#include <functional>
#include <string>

namespace kcap::platform {

// Called with the parameter text of the process's first processor-manager
// set-up, before that set-up goes on.
using ProcessorSetupHook = std::function<void(const std::string& params)>;

// Registers the hook; a later registration replaces an earlier one.
void setProcessorSetupHook(ProcessorSetupHook hook);

// For the processor-manager set-up: runs the registered hook on the first
// call of the process only (callers that come meanwhile wait for it) and
// returns true when it ran. An exception of the hook ends there.
bool runProcessorSetupHook(const std::string& params) noexcept;

}  // namespace kcap::platform
