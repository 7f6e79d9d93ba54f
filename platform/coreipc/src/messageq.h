// The MessageQ node of the CoreIpc driver stand-in: message queues of the
// host and the cores, and the heaps messages come from (private).
#pragma once

#include "module.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace coreipc {

class MessageQ : public ModuleBase {
public:
    explicit MessageQ(KernelState& k) : k_(k) {}
    // One line per queue (KernelSnapshot).
    void snapshot(std::vector<std::string>* out);
    static const CommandTable<MessageQ>& commands();

    // For the cores (and the handlers). Messages are shared-region pointers;
    // a queue's id is its processor id over its index.
    int32_t create(uint16_t procId, const std::string& name, uint32_t* queue, uint32_t* queueId);
    // Deletes a queue (of processor *owner when given); messages nobody took go back to their heaps.
    int32_t remove(uint32_t queue, const uint16_t* owner);
    int32_t find(const std::string& name, uint32_t* queueId);
    int32_t unblock(uint32_t queue);
    int32_t registerHeap(uint32_t heap, uint16_t heapId);
    uint32_t alloc(uint16_t procId, uint16_t heapId, uint32_t size);  // kInvalidSRPtr when none
    int32_t free(uint32_t msg);
    int32_t put(uint32_t queueId, uint32_t msg);
    // Waits timeoutMs (kMqWaitForever: for ever) for a message or an unblock.
    int32_t get(uint32_t queue, uint32_t timeoutMs, uint32_t* msg);

    int32_t getConfig(const Request& r);
    int32_t paramsInit(const Request& r);
    int32_t createQueue(const Request& r);
    int32_t deleteQueue(const Request& r);
    int32_t open(const Request& r);
    int32_t count(const Request& r);
    int32_t allocMsg(const Request& r);
    int32_t freeMsg(const Request& r);
    int32_t putMsg(const Request& r);
    int32_t registerHeapId(const Request& r);
    int32_t unregisterHeapId(const Request& r);
    int32_t attach(const Request& r);
    int32_t sharedMemReq(const Request& r);
    int32_t getMsg(const Request& r);
    int32_t unblockQueue(const Request& r);

private:
    struct Queue {
        std::string name;
        uint32_t queueId = 0;
        std::deque<uint32_t> msgs;  // shared-region pointers
        uint32_t unblocks = 0;
    };
    Queue* byIdLocked(uint32_t queueId);
    int32_t freeLocked(uint32_t msg);

    KernelState& k_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint32_t, Queue> queues_;       // by kernel handle
    std::map<uint16_t, uint32_t> heaps_;     // heap id -> heap handle
    std::map<uint16_t, uint16_t> nextIndex_;  // per processor
    uint16_t seq_ = 0;
};

}  // namespace coreipc
