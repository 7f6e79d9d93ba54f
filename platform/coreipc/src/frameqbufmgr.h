// The FrameQBufMgr node of the CoreIpc driver stand-in: buffer managers
// whose pools of frames (headers and buffers in shared memory) the frame
// queues pass between the host and the cores (private).
#pragma once

#include "clientnotifymgr.h"
#include "module.h"

#include <deque>
#include <mutex>
#include <vector>

namespace coreipc {

// Pools freed by a release: (buffer manager, pool), so that waiting writers can be told.
using FreedPools = std::vector<std::pair<uint32_t, uint32_t>>;

// What a frame queue knows of its buffer manager.
struct BufMgrRef {
    uint32_t handle = 0;
    uint32_t srptr = kInvalidSRPtr;  // control structure
    std::string name;
};

class FrameQBufMgr : public ModuleBase {
public:
    explicit FrameQBufMgr(KernelState& k) : k_(k) {}
    static const CommandTable<FrameQBufMgr>& commands();

    // For FrameQ and the cores. Frames are physical header addresses.
    // The last manager of that name (or, without a name, at ctrl); false when none.
    bool lookup(const std::string& name, uint32_t ctrl, BufMgrRef* out);
    int32_t take(uint32_t mgr, uint32_t pool, uint32_t* frame);
    int32_t release(uint32_t frame, FreedPools* freed);
    // frame itself followed by n - 1 duplicates of it; all or nothing.
    int32_t copies(uint32_t frame, size_t n, std::vector<uint32_t>* out);
    // Free frames of pool 0, or of pools ids[0..n); missing: the status when mgr is unknown.
    int32_t freeInPool0(uint32_t mgr, uint32_t* count, int32_t missing);
    int32_t freeInPools(uint32_t mgr, const uint32_t* ids, uint32_t n, uint32_t* counts, int32_t missing);
    // Tells the writers waiting on the managers' notification managers that
    // frames of a pool are free again.
    void notifyFreed(uint16_t src, const FreedPools& freed);

    int32_t getConfig(const Request& r);
    int32_t setup(const Request& r);
    int32_t paramsInit(const Request& r);
    int32_t create(const Request& r);
    int32_t remove(const Request& r);
    int32_t open(const Request& r);
    int32_t close(const Request& r);
    int32_t getHandle(const Request& r);
    int32_t alloc(const Request& r);
    int32_t allocv(const Request& r);
    int32_t free(const Request& r);
    int32_t dup(const Request& r);
    int32_t dupv(const Request& r);
    int32_t registerNotifier(const Request& r);
    int32_t unregisterNotifier(const Request& r);
    int32_t translateAddr(const Request& r);
    int32_t getNumFreeFrames(const Request& r);
    int32_t getvNumFreeFrames(const Request& r);

private:
    struct Pool {
        std::deque<uint32_t> free;  // physical header addresses
        uint32_t total = 0;
    };
    // A frame header of a pool, or a duplicate: a header of its own (taken from a
    // region heap) describing the buffers of its base frame.
    struct Frame {
        uint32_t pool = 0;
        uint32_t refs = 0;  // holders of the frame (pool frames), 1 for a live duplicate
        uint32_t base = 0;  // duplicate: the pool frame it copies
        uint32_t dupSrptr = kInvalidSRPtr;
        uint32_t dupHeap = 0;
    };
    struct Mgr {
        std::string name;
        uint32_t instId = 0;
        uint32_t srptr = kInvalidSRPtr;  // control structure (FrameQBufMgrInstInfo)
        NotifierParts parts;
        uint32_t opens = 0;
        uint32_t notifyId = 0xFFFF;
        std::vector<Pool> pools;
        std::map<uint32_t, Frame> frames;  // by physical header address
    };

    bool carvePools(Mgr& m, const FrameQBufMgrShMemParamsWire& p);
    void freshFrame(uint32_t phys);
    Mgr* ownerLocked(uint32_t frame, uint32_t* mgr = nullptr);
    int32_t takeLocked(Mgr& m, uint32_t pool, uint32_t* frame);
    int32_t dupLocked(Mgr& m, uint32_t frame, uint32_t* dup);
    int32_t releaseLocked(uint32_t frame, FreedPools* freed);

    KernelState& k_;
    std::mutex mu_;
    Registry<Mgr> mgrs_;
    uint32_t nextId_ = 1;
};

}  // namespace coreipc
