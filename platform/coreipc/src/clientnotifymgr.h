// The ClientNotifyMgr node of the CoreIpc driver stand-in: notification
// managers whose client entries live in shared memory; the kernel's frame
// queues, buffer managers and rings notify through them (private).
#pragma once

#include "module.h"
#include "notify.h"

#include <mutex>
#include <vector>

namespace coreipc {

struct CnmInst {
    std::string name;
    uint32_t srptr = kInvalidSRPtr;  // the control structure
    uint16_t instId = 0;
    uint32_t opens = 0;
};

// What an instance of FrameQBufMgr, FrameQ or RingIO holds besides its own
// state: blocks taken from region heaps, its notification manager and its
// gate (made for it, or the caller's). The owning module's lock guards it.
struct NotifierParts {
    std::vector<uint32_t> blocks;  // shared-region pointers
    std::vector<uint32_t> blockHeaps;
    uint32_t cnm = kInvalidSRPtr;  // the notification manager's control structure
    uint32_t cnmHandle = 0;
    uint32_t gate = 0;      // kernel gate handle
    bool ownGate = false;   // made for the instance: deleted with it

    // A block of size bytes at srptr (checked) or from region regionId's heap.
    uint32_t place(KernelState& k, uint32_t srptr, uint16_t regionId, uint32_t size);
    // The caller's gate, or one made in regionId; false when there is none.
    bool takeGate(KernelState& k, uint32_t callerGate, uint16_t regionId);
    // Undoes a create that failed half-way.
    void rollback(KernelState& k);
    // Lets everything go at delete.
    void release(KernelState& k);
};

class ClientNotifyMgr : public ModuleBase {
public:
    explicit ClientNotifyMgr(KernelState& k) : k_(k) {}
    static const CommandTable<ClientNotifyMgr>& commands();

    // Bytes of a control structure with entries client entries, each aligned.
    static uint32_t bytes(uint32_t align, uint32_t entries);

    // For the frame and ring modules. A manager at srptr with its entries
    // cleared; 0 when the memory or the counts do not fit.
    uint32_t make(const std::string& name, uint32_t srptr, uint32_t entries, uint32_t subEntries, uint16_t* instId);
    void erase(uint32_t cnm);
    void eraseAt(uint32_t srptr);
    // Counts a notification for every due client of the manager at srptr
    // (entry: one client, or -1 for every one) and adds the events to raise,
    // to each client's processor, once the caller's locks are let go.
    void due(uint32_t srptr, int32_t entry, uint32_t subId, uint32_t arg1, std::vector<PendingEvent>* out);
    // Arms every sub-entry of a client when its owner tells the kernel its id.
    void arm(uint32_t gate, uint32_t srptr, uint32_t entry);

    int32_t getConfig(const Request& r);
    int32_t paramsInit(const Request& r);
    int32_t create(const Request& r);
    int32_t remove(const Request& r);

private:
    ClientNotifyMgrClientEntry* entryLocked(ClientNotifyMgrSharedCtrl* ctrl, uint32_t align, uint32_t i);
    uint32_t makeLocked(const std::string& name, uint32_t srptr, uint32_t entries, uint32_t subEntries, uint16_t* instId);

    KernelState& k_;
    std::mutex mu_;
    Registry<CnmInst> cnms_;
    uint16_t nextIndex_ = 0;
};

}  // namespace coreipc
