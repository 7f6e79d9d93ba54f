// The ProcMgr node of the CoreIpc driver stand-in: the cores as processors
// the host opens, loads, starts and reads (private).
#pragma once

#include "coreipc/kernel.h"
#include "module.h"

#include <mutex>

namespace coreipc {

class ProcMgr : public ModuleBase {
public:
    ProcMgr(KernelState& k, const KernelOptions& opt);
    static const CommandTable<ProcMgr>& commands();

    // The parameter text of the last set-up ("" for none).
    std::string params();
    // A core's state as the host sees it (a core that crashed: kProcStateUnavailable).
    void setProcState(uint16_t procId, uint32_t state);

    int32_t getConfig(const Request& r);
    int32_t setup(const Request& r);
    int32_t paramsInit(const Request& r);
    int32_t open(const Request& r);
    int32_t create(const Request& r);
    int32_t close(const Request& r);
    int32_t getParams(const Request& r);
    int32_t attach(const Request& r);
    int32_t start(const Request& r);
    int32_t stop(const Request& r);
    int32_t load(const Request& r);
    int32_t unload(const Request& r);
    int32_t getState(const Request& r);
    int32_t read(const Request& r);
    int32_t write(const Request& r);
    int32_t getSymbolAddress(const Request& r);
    int32_t map(const Request& r);
    int32_t unmap(const Request& r);
    int32_t getProcInfo(const Request& r);
    int32_t notFound(const Request& r);
    int32_t getLoadedFileId(const Request& r);

private:
    struct Proc {
        uint32_t state = kProcStateRunning;
        uint32_t opens = 0;
    };
    int32_t openProc(uint16_t procId, uint16_t* maxRegions, uint32_t* handle);
    // Sets the state of the processor of handle word 0 (kProcStateUnknown: only checks the handle).
    int32_t setState(const Request& r, uint32_t state);
    int32_t copy(const Request& r, bool toCore);
    int32_t mapping(const Request& r, bool map);
    const CoreImage* imageLocked(uint32_t handle, uint16_t* procId);

    KernelState& k_;
    const KernelOptions& opt_;
    std::mutex mu_;
    std::map<uint16_t, Proc> procs_;
    std::map<uint32_t, uint16_t> handles_;  // handle -> processor id
    std::string params_;
};

}  // namespace coreipc
