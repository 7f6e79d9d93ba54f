// The FrameQ node of the CoreIpc driver stand-in: frame queues whose writers
// hand frames of a buffer manager to every reader (private).
#pragma once

#include "clientnotifymgr.h"
#include "frameqbufmgr.h"
#include "module.h"

#include <deque>
#include <mutex>
#include <vector>

namespace coreipc {

class FrameQ : public ModuleBase {
public:
    explicit FrameQ(KernelState& k) : k_(k) {}
    static const CommandTable<FrameQ>& commands();

    // For the cores (and the handlers). Frames are physical header addresses.
    // A writer (mode 1) or reader (2) of the queue of that name (or, without
    // a name, at sharedAddr).
    int32_t open(const std::string& name, uint32_t sharedAddr, uint32_t mode, uint32_t* handle);
    int32_t close(uint32_t handle, FreedPools* freed);
    // Hands each frame to every reader of the instance: the first reader gets
    // the frame itself, every further one a duplicate. qids null: queue 0.
    int32_t put(uint16_t src, uint32_t handle, const uint32_t* frames, const uint32_t* qids, uint32_t n);
    int32_t get(uint32_t handle, uint32_t qid, uint32_t* frame);
    // A free frame of pool 0 of a writer's buffer manager.
    int32_t allocFrame(uint32_t handle, uint32_t* frame);

    int32_t getConfig(const Request& r);
    int32_t setup(const Request& r);
    int32_t paramsInit(const Request& r);
    int32_t sharedMemReq(const Request& r);
    int32_t create(const Request& r);
    int32_t remove(const Request& r);
    int32_t openQueue(const Request& r);
    int32_t closeQueue(const Request& r);
    int32_t putFrame(const Request& r);
    int32_t putv(const Request& r);
    int32_t getFrame(const Request& r);
    int32_t getv(const Request& r);
    int32_t getNumFrames(const Request& r);
    int32_t getvNumFrames(const Request& r);
    int32_t control(const Request& r);
    int32_t registerNotifier(const Request& r);
    int32_t unregisterNotifier(const Request& r);
    int32_t getNumFreeFrames(const Request& r);
    int32_t getvNumFreeFrames(const Request& r);

private:
    struct Inst {
        std::string name;
        uint32_t srptr = kInvalidSRPtr;  // FrameQInstInfo, the notification manager after it
        NotifierParts parts;
        uint32_t bufMgr = 0;  // kernel handle
        uint32_t opens = 0;
        uint32_t numQueues = 1;  // filled queues per reader
    };
    // A handle of a frame queue: its creator, a writer, or a reader with filled queues of its own.
    struct Handle {
        uint32_t inst = 0;
        uint32_t mode = 0;  // 0 creator, 1 writer, 2 reader
        std::vector<std::deque<uint32_t>> queues;
        uint32_t notifyId = 0xFFFF;
    };
    static constexpr uint32_t kWriter = 1;
    static constexpr uint32_t kReader = 2;

    int32_t openLocked(const std::string& name, uint32_t sharedAddr, uint32_t mode, uint32_t* handle);
    int32_t getLocked(uint32_t handle, uint32_t qid, uint32_t* frame);
    void dropQueuedLocked(Handle& h, FreedPools* freed);
    // Frames waiting in filled queue qid: a reader's own; for other handles the most any reader has.
    int32_t queuedLocked(uint32_t handle, uint32_t qid, uint32_t* n);
    Inst* instOfLocked(uint32_t handle, Handle** h = nullptr);

    KernelState& k_;
    std::mutex mu_;
    Registry<Inst> queues_;
    std::map<uint32_t, Handle> handles_;
};

}  // namespace coreipc
