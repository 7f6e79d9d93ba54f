// The MultiProc node of the CoreIpc driver stand-in: the processors of the
// chip and the local processor's id (private).
#pragma once

#include "coreipc/kernel.h"
#include "module.h"

#include <mutex>

namespace coreipc {

class MultiProc : public ModuleBase {
public:
    explicit MultiProc(const KernelOptions& opt);
    static const CommandTable<MultiProc>& commands();

    // The number of processors, fixed at start.
    uint16_t numProcessors() const { return numProcessors_; }
    bool valid(uint32_t procId) const { return procId < numProcessors_; }

    int32_t setup(const Request& r);
    int32_t getConfig(const Request& r);
    int32_t setLocalId(const Request& r);

private:
    uint16_t numProcessors_;
    std::mutex mu_;
    MultiProcConfig cfg_{};
};

}  // namespace coreipc
