// Kernel-side state of the CoreIpc driver stand-in (private).
#pragma once

#include "coreipc/abi.h"
#include "coreipc/addr.h"
#include "coreipc/core.h"
#include "coreipc/kernel.h"

#include <condition_variable>
#include <cstring>
#include <string>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace boardsys {
class DeviceFile;
}

namespace coreipc {

// A user address of a command record as a pointer in this process.
template <class T>
T* user(uint32_t a)
{
    return static_cast<T*>(fromU32(a));
}

// A text at a user address with the given length (terminator included).
inline bool userString(uint32_t addr, uint32_t len, std::string* out)
{
    const char* s = user<const char>(addr);
    if (!s || len == 0 || len > 4096)
        return false;
    out->assign(s, strnlen(s, len));
    return true;
}

inline uint32_t alignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

class CoreIpcFile;

enum class Module {
    SharedRegion, Notify, ListMP, MessageQ, HeapMemMP, HeapBufMP, GateMP, NameServer, MultiProc,
    Ipc, FrameQ, FrameQBufMgr, ClientNotifyMgr, RingIO, RingIOShm, ProcMgr, Osal,
};

// A multiprocessor gate: one owner thread at a time, re-entrant for it.
struct Gate {
    std::string name;
    uint32_t srptr = kInvalidSRPtr;  // the gate record
    uint32_t recordHeap = 0;         // heap the record came from, 0 when placed by the caller
    uint32_t opens = 0;
    std::mutex m;
    std::condition_variable cv;
    std::thread::id owner;
    uint32_t depth = 0;
};

// HeapMemMP (variable blocks, first fit from the lowest address) or HeapBufMP.
struct Heap {
    bool fixed = false;
    std::string name;
    uint16_t regionId = 0;
    uint32_t phys = 0;  // first byte managed
    uint32_t size = 0;
    uint32_t srptr = kInvalidSRPtr;
    uint32_t parentHeap = 0;  // memory taken from this heap, 0 when given by the caller
    uint32_t parentSrptr = kInvalidSRPtr;
    uint32_t gate = 0;
    uint32_t opens = 0;
    uint32_t blockSize = 0;  // HeapBufMP
    std::map<uint32_t, uint32_t> freeBlocks;  // offset -> size
    std::map<uint32_t, uint32_t> usedBlocks;
};

struct NsTable {
    std::string name;
    NameServerParamsWire params{};
    uint32_t opens = 0;
    struct Entry {
        uint32_t id;
        std::string name;
        std::vector<uint8_t> value;
    };
    std::vector<Entry> entries;
};

struct NotifyReg {
    uint16_t procId;
    uint16_t lineId;
    uint32_t eventId;
    uint32_t fn;
    uint32_t arg;
    uint32_t pid;
};

struct PidQueue {
    CoreIpcFile* file = nullptr;
    std::deque<NotifyEventPacket> packets;
};

struct CoreQueue {
    std::set<std::tuple<uint16_t, uint16_t, uint32_t>> regs;  // (src, line, eventId)
    std::deque<CoreEvent> events;
};

struct MsgQueue {
    std::string name;
    uint32_t queueId = 0;
    std::deque<uint32_t> msgs;  // shared-region pointers
    uint32_t unblocks = 0;
};

struct ListMPState {
    std::string name;
    uint32_t srptr = kInvalidSRPtr;
    uint32_t recordHeap = 0;
    uint32_t gate = 0;
    uint32_t opens = 0;
    std::deque<uint32_t> elems;
};

struct ProcState {
    uint32_t state = kProcStateRunning;
    uint32_t opens = 0;
};

struct CnmInst {
    std::string name;
    uint32_t srptr = kInvalidSRPtr;
    uint16_t instId = 0;
    uint32_t opens = 0;
};

struct FramePool {
    std::deque<uint32_t> free;  // physical header addresses
    uint32_t total = 0;
};
// A frame header of a pool, or a duplicate: a header of its own (taken from a
// region heap) describing the buffers of its base frame.
struct FrameRec {
    uint32_t pool = 0;
    uint32_t refs = 0;             // holders of the frame (pool frames), 1 for a live duplicate
    uint32_t base = 0;             // duplicate: the pool frame it copies
    uint32_t dupSrptr = kInvalidSRPtr;
    uint32_t dupHeap = 0;
};
struct FrameBufMgr {
    std::string name;
    uint32_t instId = 0;
    uint32_t ctrl = kInvalidSRPtr;   // FrameQBufMgrInstInfo
    uint32_t cnm = kInvalidSRPtr;
    uint32_t gate = 0;               // kernel gate handle
    uint32_t opens = 0;
    uint32_t notifyId = 0xFFFF;
    std::vector<FramePool> pools;
    std::map<uint32_t, FrameRec> frames;  // by physical header address
    std::vector<uint32_t> blocks;    // srptrs taken from the region heaps
    std::vector<uint32_t> blockHeaps;
};
struct FrameQInst {
    std::string name;
    uint32_t info = kInvalidSRPtr;   // FrameQInstInfo
    uint32_t cnm = kInvalidSRPtr;
    uint32_t gate = 0;
    uint32_t bufMgr = 0;             // kernel handle
    uint32_t opens = 0;
    uint32_t numQueues = 1;          // filled queues per reader
    std::vector<uint32_t> blocks;
    std::vector<uint32_t> blockHeaps;
};
struct RingInst {
    std::string name;
    uint32_t ctrl = kInvalidSRPtr, cnm = kInvalidSRPtr;
    uint32_t gate = 0;
    uint32_t dataPhys = 0, dataSize = 0;
    uint32_t readPos = 0, validSize = 0;
    uint32_t wAcquired = 0, rAcquired = 0;
    uint32_t waterMark = 0, notifyType = 0;
    uint32_t opens = 0;
    // Attributes sit at stream positions (bytes released by the writer so far);
    // the reader gets one once it has read everything before it.
    struct Attr {
        uint64_t pos;
        uint16_t type;
        uint32_t param;
        std::vector<uint8_t> data;
    };
    std::deque<Attr> attrs;
    uint64_t written = 0, read = 0;
    uint32_t attrSize = 0, attrUsed = 0;
    std::vector<uint32_t> blocks;
    std::vector<uint32_t> blockHeaps;
};
// A handle of a frame queue: its creator, a writer, or a reader with filled queues of its own.
struct FrameQHandle {
    uint32_t inst = 0;
    uint32_t mode = 0;  // 0 creator, 1 writer, 2 reader
    std::vector<std::deque<uint32_t>> queues;
    uint32_t notifyId = 0xFFFF;
};
struct RingHandle {
    uint32_t inst;
    uint32_t openMode;  // 0 reader, 1 writer, 0xFFFFFFFF creator
    uint32_t notifyId = 0xFFFF;
};
// An event to raise once the kernel lock is let go.
struct PendingEvent {
    uint16_t dst;
    uint32_t eventId;
    uint32_t payload;
};

class KernelState {
public:
    explicit KernelState(const KernelOptions& opt);
    ~KernelState();

    bool initMemory(std::string* err);

    int ioctl(Module m, CoreIpcFile* f, unsigned long cmd, void* arg);
    ssize_t notifyRead(CoreIpcFile* f, void* buf, size_t count);
    void release(Module m, CoreIpcFile* f);
    void* mapPhys(uint32_t phys, size_t length, int prot, int* err);

    void injectStatus(uint32_t cmd, int32_t status);
    void injectIoctlError(uint32_t cmd, int err);
    uint64_t commandCount(uint32_t cmd);

    // Used by the handlers and by CoreView, with mu held where noted.
    uint32_t srptrOf(uint32_t phys) const;  // kInvalidSRPtr outside the regions
    bool physOf(uint32_t srptr, uint32_t* phys) const;
    uint32_t regionHeapLocked(uint16_t regionId);
    uint32_t heapAllocLocked(uint32_t h, uint32_t size, uint32_t align);
    int32_t heapFreeLocked(uint32_t h, uint32_t srptr);
    int32_t heapStatsLocked(uint32_t h, MemoryStatsWire* st);
    std::shared_ptr<Gate> gate(uint32_t h);
    int32_t gateEnter(const std::shared_ptr<Gate>& g, uint32_t* key);
    int32_t gateLeave(const std::shared_ptr<Gate>& g, uint32_t key);
    int32_t coreSend(uint16_t src, uint16_t dst, uint16_t line, uint32_t eventId, uint32_t payload, bool waitClear);
    uint32_t nsTableByName(const std::string& name);
    int32_t nsAddLocked(uint32_t table, const std::string& name, const void* v, uint32_t len, uint32_t* entry);

    KernelOptions opt;
    std::string memPath;
    int memFd = -1;
    uint32_t memBase = 0;  // lowest physical address of the configured memory
    uint32_t memEnd = 0;

    mutable std::mutex mu;
    std::condition_variable notifyCv;
    std::map<uint32_t, int32_t> injectedStatus;
    std::map<uint32_t, int> injectedErr;
    std::map<uint32_t, uint64_t> counts;

    MultiProcConfig mpCfg{};
    uint32_t traceMask = 0;
    std::map<uint32_t, uint32_t> cacheModes;

    std::vector<SharedRegionRegion> regions;
    std::vector<char*> regionNames;
    uint32_t numOffsetBits = 32;

    uint32_t nextHandle = 0x100;
    std::map<uint32_t, std::shared_ptr<Gate>> gates;
    uint32_t defaultRemoteGate = 0;
    std::map<uint32_t, Heap> heaps;
    std::map<uint32_t, NsTable> tables;
    uint32_t nextEntry = 1;

    std::vector<NotifyReg> notifyRegs;
    std::map<uint32_t, PidQueue> pidQueues;
    std::map<uint16_t, CoreQueue> coreQueues;
    std::map<std::pair<uint16_t, uint16_t>, uint32_t> lineDisabled;  // (proc, line) -> nesting
    std::set<std::tuple<uint16_t, uint16_t, uint32_t>> eventDisabled;
    std::deque<std::pair<NotifyReg, NotifyEventPacket>> held;  // raised while disabled

    uint32_t newHandleFor() { return nextHandle++; }

    // The kernel's own view of the chip's memory.
    char* kmem = nullptr;
    void* kphys(uint32_t phys, uint32_t len = 1) const;
    void* ksr(uint32_t srptr, uint32_t len = 1) const;
    // Allocation of a shared block: at the given pointer, or from the region's heap.
    uint32_t placeLocked(uint32_t srptr, uint16_t regionId, uint32_t size, uint32_t* heap);
    uint32_t regionAlignOf(uint32_t srptr) const;
    uint32_t newGateLocked(uint16_t regionId);
    void dropGateLocked(uint32_t h);
    uint32_t newCnmLocked(const std::string& name, uint32_t srptr, uint32_t entries, uint32_t subEntries, uint16_t* instId);
    // Counts a notification for every due client of a notification manager;
    // returns the processors to raise the instance's event on (after mu is let go).
    // entry: one client, or -1 for every client.
    std::vector<uint16_t> cnmDueLocked(uint32_t cnmSrptr, int32_t entry, uint32_t subId, uint32_t arg1, uint32_t* eventId,
                                       uint32_t* payload);
    void cnmDueEvents(uint32_t cnmSrptr, int32_t entry, uint32_t subId, uint32_t arg1, std::vector<PendingEvent>* out);
    void raise(uint16_t src, const std::vector<PendingEvent>& events);
    void cnmArm(uint32_t gateHandle, uint32_t cnmSrptr, uint32_t entry);

    // Frames (frames.cpp); *Locked with mu held. Released pools are noted in
    // freed (buffer-manager handle, pool) so that waiting writers can be told.
    int32_t frameTakeLocked(FrameBufMgr& m, uint32_t pool, uint32_t* phys);
    int32_t frameReleaseLocked(uint32_t phys, std::vector<std::pair<uint32_t, uint32_t>>* freed);
    int32_t frameDupLocked(FrameBufMgr& m, uint32_t phys, uint32_t* dup);
    FrameBufMgr* frameOwnerLocked(uint32_t phys, uint32_t* handle = nullptr);
    void notifyFreed(uint16_t src, const std::vector<std::pair<uint32_t, uint32_t>>& freed);
    int32_t fqOpenLocked(const std::string& name, uint32_t sharedAddr, uint32_t mode, uint32_t* handle);
    int32_t fqCloseLocked(uint32_t handle, std::vector<std::pair<uint32_t, uint32_t>>* freed);
    int32_t fqPut(uint16_t src, uint32_t handle, const uint32_t* frames, const uint32_t* qids, uint32_t n);
    int32_t fqGetLocked(uint32_t handle, uint32_t qid, uint32_t* phys);
    int32_t ringOpenLocked(const std::string& name, uint32_t ctrl, uint32_t openMode, uint32_t* handle, uint32_t* cnm, uint32_t* gate);
    int32_t ringCloseLocked(uint32_t handle);
    int32_t ringAcquireLocked(uint32_t handle, uint32_t* size, uint32_t* phys);
    int32_t ringRelease(uint16_t src, uint32_t handle, uint32_t n);

    // MessageQ
    std::condition_variable msgCv;
    std::map<uint32_t, MsgQueue> msgQueues;  // by kernel handle
    std::map<uint16_t, uint32_t> msgHeaps;   // heap id -> heap handle
    std::map<uint16_t, uint16_t> nextQueueIndex;
    uint16_t msgSeq = 0;
    int32_t msgqCreateLocked(uint16_t procId, const std::string& name, uint32_t* knl, uint32_t* queueId);
    uint32_t msgAllocLocked(uint16_t procId, uint16_t heapId, uint32_t size);
    int32_t msgFreeLocked(uint32_t srptr);
    int32_t msgPutLocked(uint32_t queueId, uint32_t srptr);
    int32_t msgGet(uint32_t knl, uint32_t timeoutMs, uint32_t* srptr);
    MsgQueue* queueById(uint32_t queueId);

    // ListMP
    std::map<uint32_t, ListMPState> lists;
    int32_t listCreateLocked(const std::string& name, uint32_t srptr, uint16_t regionId, uint32_t gate, uint32_t* knl);
    int32_t listOp(uint32_t knl, const std::function<int32_t(ListMPState&)>& op);

    // ProcMgr and Ipc
    std::map<uint16_t, ProcState> procs;
    std::map<uint32_t, uint16_t> procHandles;
    std::string procMgrParams;
    std::map<std::pair<uint32_t, uint16_t>, uint32_t> terminateEvents;
    std::map<std::pair<uint16_t, uint32_t>, std::vector<uint8_t>> ipcConfigs;
    uint8_t nextRuntimeId = 1;

    // ClientNotifyMgr, FrameQBufMgr, FrameQ, RingIO
    std::map<uint32_t, CnmInst> cnms;
    uint16_t nextCnmIndex = 0;
    std::map<uint32_t, FrameBufMgr> bufMgrs;
    uint32_t nextBufMgrId = 1;
    std::map<uint32_t, FrameQInst> frameQs;
    std::map<uint32_t, FrameQHandle> fqHandles;
    std::map<uint32_t, RingInst> rings;
    std::map<uint32_t, RingHandle> ringHandles;

    // The command table: one handler per (module, command number); the number
    // carries the record size, the handler returns the status that the
    // dispatcher writes into the record's status word (word 0 or the last).
    // Modules are added by their own add function from the constructor.
    using Handler = std::function<int32_t(KernelState&, CoreIpcFile*, void*)>;
    void add(Module m, uint32_t cmd, bool statusFirst, Handler fn);

private:
    struct Entry {
        Handler fn;
        bool statusFirst;
    };
    std::map<std::pair<Module, uint32_t>, Entry> table_;
    void buildTable();
    void addMessageQ();
    void addListMP();
    void addProcMgr();
    void addIpc();
    void addClientNotifyMgr();
    void addFrames();
    void addRingIO();
    void deliverHostLocked(const NotifyReg& r, const NotifyEventPacket& p);
    void releaseHeld();
    uint32_t newHandle() { return nextHandle++; }
};

}  // namespace coreipc
