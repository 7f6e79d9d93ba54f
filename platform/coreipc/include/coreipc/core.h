// How an emulated core (DSP, VIDEO-M3, VPSS-M3) takes part: its own mapping
// of the chip's memory, shared-region pointers, Notify events, gates and heaps.
// Each group below is served by the kernel module of the same name (its own
// source under src/, with its own state and lock); what the cores need of a
// module next is added there and passed through here.
#pragma once

#include "ipc/abi.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace coreipc {

class KernelState;

struct CoreEvent {
    uint16_t srcProcId = 0;
    uint16_t lineId = 0;
    uint32_t eventId = 0;
    uint32_t payload = 0;
};

class CoreView {
public:
    CoreView(std::shared_ptr<KernelState> k, uint16_t procId, void* base, uint32_t physBase, size_t size);
    ~CoreView();
    CoreView(const CoreView&) = delete;
    CoreView& operator=(const CoreView&) = delete;

    uint16_t procId() const { return procId_; }
    // The chip this view belongs to: the same for every core of one chip.
    const void* chip() const { return k_.get(); }

    // Memory, in this core's own mapping.
    void* phys(uint32_t physAddr) const;  // null outside the mapped memory
    bool toPhys(const void* p, uint32_t* physAddr) const;
    void* ptr(uint32_t srptr) const;      // null for an invalid pointer
    uint32_t srptr(const void* p) const;  // kInvalidSRPtr outside every region

    // This core's text log area (its slot of the log areas) and its size;
    // null when there is none.
    void* logArea(uint32_t* size) const;
    // A symbol of this core's loaded image, len bytes at its address, in this
    // core's mapping; null when the image has no such symbol or it does not fit.
    void* symbol(const std::string& name, uint32_t len) const;

    // ProcMgr: this core's state as the host's processor manager reports it
    // (kProcStateRunning, kProcStateUnavailable after a crash, ...).
    void setProcState(uint32_t state);

    // Notify: events of srcProcId on lineId with eventId are queued for this
    // core once registered; waitEvent takes the oldest.
    int32_t registerEvent(uint16_t srcProcId, uint16_t lineId, uint32_t eventId);
    int32_t unregisterEvent(uint16_t srcProcId, uint16_t lineId, uint32_t eventId);
    int32_t sendEvent(uint16_t dstProcId, uint16_t lineId, uint32_t eventId, uint32_t payload, bool waitClear);
    bool waitEvent(CoreEvent* ev, std::chrono::milliseconds timeout);
    // Ends this core's wait for an event under way (or its next one) with false.
    void kickWait();

    // GateMP by name or record; enter returns the key (re-entrant per thread).
    int32_t gateOpen(const std::string& name, uint32_t* knlHandle);
    int32_t gateOpenByAddr(uint32_t srptr, uint32_t* knlHandle);
    int32_t gateClose(uint32_t knlHandle);
    int32_t gateEnter(uint32_t knlHandle, uint32_t* key);
    int32_t gateLeave(uint32_t knlHandle, uint32_t key);
    // A gate of this core's own in a region (as for a list it creates), and its deletion.
    int32_t gateCreate(uint16_t regionId, uint32_t* knlHandle);
    int32_t gateDelete(uint32_t knlHandle);
    // The shared-region pointer of a gate's record (what another party opens it by).
    uint32_t gateSrPtr(uint32_t knlHandle) const;

    // Heaps: the heap of a region, or one by name; blocks as shared-region pointers.
    int32_t regionHeap(uint16_t regionId, uint32_t* knlHandle);
    int32_t heapOpen(const std::string& name, uint32_t* knlHandle);
    uint32_t heapAlloc(uint32_t knlHandle, uint32_t size, uint32_t align);
    int32_t heapFree(uint32_t knlHandle, uint32_t srptr, uint32_t size);
    int32_t heapStats(uint32_t knlHandle, MemoryStatsWire* stats);

    // NameServer: add to and look up in a table by name.
    int32_t nameAdd(const std::string& table, const std::string& name, const void* value, uint32_t len);
    int32_t nameGet(const std::string& table, const std::string& name, void* value, uint32_t* len);

    // MessageQ: this core's queues ("<name>_MSGQ"), messages in this core's
    // mapping. Time-outs are milliseconds, kMqWaitForever waits for ever.
    int32_t msgqCreate(const std::string& name, uint32_t* knlHandle, uint32_t* queueId);
    int32_t msgqDelete(uint32_t knlHandle);
    int32_t msgqOpen(const std::string& name, uint32_t* queueId);
    int32_t msgqUnblock(uint32_t knlHandle);
    int32_t msgqRegisterHeap(uint32_t heapKnlHandle, uint16_t heapId);
    void* msgAlloc(uint16_t heapId, uint32_t size);
    int32_t msgFree(void* msg);
    int32_t msgPut(uint32_t queueId, void* msg);
    int32_t msgGet(uint32_t knlHandle, void** msg, uint32_t timeoutMs);

    // ListMP: lists by name, elements in this core's mapping.
    int32_t listCreate(const std::string& name, uint16_t regionId, uint32_t gateKnlHandle, uint32_t* knlHandle);
    int32_t listOpen(const std::string& name, uint32_t* knlHandle);
    int32_t listClose(uint32_t knlHandle);
    int32_t listDelete(uint32_t knlHandle);
    int32_t listPutTail(uint32_t knlHandle, void* elem);
    void* listGetHead(uint32_t knlHandle);
    bool listEmpty(uint32_t knlHandle);

    // RingIO: a reader (openMode 0) or writer (1) of a ring by name; acquire
    // hands out space or data in this core's mapping.
    int32_t ringOpen(const std::string& name, uint32_t openMode, uint32_t* knlHandle);
    int32_t ringClose(uint32_t knlHandle);
    int32_t ringAcquire(uint32_t knlHandle, void** buf, uint32_t* size);
    int32_t ringRelease(uint32_t knlHandle, uint32_t size);
    int32_t ringCancel(uint32_t knlHandle);  // gives back what was acquired

    // FrameQ: a writer (openMode 1) or reader (2) of a frame queue by name.
    // Frames are headers in this core's mapping whose buffer addresses are
    // physical (see phys()).
    int32_t frameQOpen(const std::string& name, uint32_t openMode, uint32_t* knlHandle);
    int32_t frameQClose(uint32_t knlHandle);
    FrameHeaderWire* frameAlloc(uint32_t frameQHandle);  // from the queue's buffer manager, pool 0
    int32_t framePut(uint32_t frameQHandle, FrameHeaderWire* frame, uint32_t filledQueueId = 0);
    FrameHeaderWire* frameGet(uint32_t frameQHandle, uint32_t filledQueueId = 0);
    int32_t frameFree(FrameHeaderWire* frame);

private:
    std::shared_ptr<KernelState> k_;
    uint16_t procId_;
    char* base_;
    uint32_t physBase_;
    size_t size_;
};

}  // namespace coreipc
