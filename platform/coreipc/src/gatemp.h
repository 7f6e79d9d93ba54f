// The GateMP node of the CoreIpc driver stand-in: gates shared by the host
// and the cores (private).
#pragma once

#include "module.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace coreipc {

// A multiprocessor gate: one owner thread at a time, re-entrant for it.
// A thread enters a gate with no module lock held; while it holds the gate
// it may take module locks.
struct Gate {
    std::string name;
    uint32_t srptr = kInvalidSRPtr;  // the gate record
    uint32_t recordHeap = 0;         // heap the record came from, 0 when placed by the caller
    uint32_t opens = 0;

    int32_t enter(uint32_t* key);
    int32_t leave(uint32_t key);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::thread::id owner_;
    uint32_t depth_ = 0;
};

// Holds a gate for a scope; a missing gate (null) guards nothing.
class GateHold {
public:
    explicit GateHold(std::shared_ptr<Gate> g) : g_(std::move(g))
    {
        if (g_)
            g_->enter(&key_);
    }
    ~GateHold()
    {
        if (g_)
            g_->leave(key_);
    }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;

private:
    std::shared_ptr<Gate> g_;
    uint32_t key_ = 0;
};

class GateMP : public ModuleBase {
public:
    explicit GateMP(KernelState& k) : k_(k) {}
    static const CommandTable<GateMP>& commands();

    // For the other modules and the cores.
    std::shared_ptr<Gate> get(uint32_t gate);  // null when unknown
    bool exists(uint32_t gate);
    uint32_t recordOf(uint32_t gate);  // the gate record's pointer, kInvalidSRPtr when unknown
    // A gate of the kernel's own, its record from the region's heap; 0 when none can be had.
    uint32_t make(uint16_t regionId);
    void drop(uint32_t gate);  // deletes a gate and frees its record
    int32_t openByName(const std::string& name, uint32_t* gate);
    int32_t openByAddr(uint32_t srptr, uint32_t* gate);
    int32_t close(uint32_t gate);

    int32_t getConfig(const Request& r);
    int32_t setup(const Request& r);
    int32_t paramsInit(const Request& r);
    int32_t create(const Request& r);
    int32_t remove(const Request& r);
    int32_t open(const Request& r);
    int32_t openAddr(const Request& r);
    int32_t closeGate(const Request& r);
    int32_t enter(const Request& r);
    int32_t leave(const Request& r);
    int32_t sharedMemReq(const Request& r);
    int32_t getDefaultRemote(const Request& r);
    int32_t getSharedAddr(const Request& r);

private:
    void dropLocked(uint32_t gate);

    KernelState& k_;
    std::mutex mu_;
    Registry<std::shared_ptr<Gate>> gates_;
    uint32_t defaultRemote_ = 0;
};

}  // namespace coreipc
