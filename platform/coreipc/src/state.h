// The kernel side of the CoreIpc driver stand-in (private): one object per
// module of the driver, each with its own state and lock, and the
// dispatcher that serves the "/dev/coreipc_*" nodes from their command tables.
#pragma once

#include "clientnotifymgr.h"
#include "coreipc/kernel.h"
#include "frameq.h"
#include "frameqbufmgr.h"
#include "gatemp.h"
#include "heapmp.h"
#include "ipc.h"
#include "listmp.h"
#include "messageq.h"
#include "module.h"
#include "multiproc.h"
#include "nameserver.h"
#include "notify.h"
#include "osal.h"
#include "procmgr.h"
#include "ringio.h"
#include "sharedregion.h"

#include <atomic>
#include <functional>
#include <mutex>

namespace coreipc {

// The device nodes, one per module of the library ("/dev/coreipc_<name>").
enum class Node {
    SharedRegion, Notify, ListMP, MessageQ, HeapMemMP, HeapBufMP, GateMP, NameServer, MultiProc,
    Ipc, FrameQ, FrameQBufMgr, ClientNotifyMgr, RingIO, RingIOShm, ProcMgr, Osal,
};

// Locks. Each module guards its own state with its own mutex. A request that
// crosses modules takes their locks in this order, outer first, never the
// other way round:
//
//   FrameQ > FrameQBufMgr > RingIO > ListMP > MessageQ > ClientNotifyMgr
//          > GateMP > NameServer > HeapMP > SharedRegion
//
// (a frame queue's put holds FrameQ while it duplicates frames in
// FrameQBufMgr and marks clients due in ClientNotifyMgr; an instance's create
// places blocks through HeapMP, which translates through SharedRegion; a
// region heap is made, and a region cleared or reserved, under HeapMP's lock
// so that the heap and the region's entry change together). Notify, ProcMgr,
// Ipc, Osal, MultiProc and the dispatcher call no module while holding their
// own lock; Notify's and MessageQ's waits hold only their own. A gate (Gate)
// is entered with no module lock held, and events are raised (Notify::raise)
// after the raising module let go of its lock.
class KernelState {
public:
    explicit KernelState(const KernelOptions& opt);
    ~KernelState();
    KernelState(const KernelState&) = delete;
    KernelState& operator=(const KernelState&) = delete;

    bool init(std::string* err) { return memory.init(opt, err); }
    // Kernel handles, unique over all modules.
    uint32_t newHandle() { return nextHandle_++; }

    // The dispatcher: runs the node's handler of cmd and writes its status
    // into the record's status word (the first word or the last).
    int ioctl(Node node, CoreIpcFile* f, unsigned long cmd, void* arg);
    void injectStatus(uint32_t cmd, int32_t status);
    void injectIoctlError(uint32_t cmd, int err);
    uint64_t commandCount(uint32_t cmd);

    const KernelOptions opt;
    ChipMemory memory;
    MultiProc multiProc;
    SharedRegion regions;
    HeapMP heaps;
    NameServer names;
    GateMP gates;
    Notify notify;
    ClientNotifyMgr cnm;
    MessageQ messageQ;
    ListMP lists;
    ProcMgr procMgr;
    Ipc ipc;
    Osal osal;
    FrameQBufMgr bufMgrs;
    FrameQ frameQs;
    RingIO rings;

private:
    struct Entry {
        std::function<int32_t(const Request&)> fn;
        bool statusFirst;
    };
    template <class M>
    void serve(Node node, bool statusFirst, M& module, const CommandTable<M>& commands);

    std::atomic<uint32_t> nextHandle_{0x100};
    std::map<std::pair<Node, uint32_t>, Entry> table_;  // fixed after construction
    std::mutex mu_;                                      // the counts and injections
    std::map<uint32_t, int32_t> injectedStatus_;
    std::map<uint32_t, int> injectedErr_;
    std::map<uint32_t, uint64_t> counts_;
};

}  // namespace coreipc
