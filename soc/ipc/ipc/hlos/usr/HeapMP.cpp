// HeapMemMP and HeapBufMP: the two shared-memory heaps share one front end;
// they differ in record size, word positions and texts.
#include "ipc/HeapMP.h"

#include "ipc/abi_addr.h"
#include "ipc/Drv.h"
#include "ipc/SharedRegion.h"

#include <cstring>
#include <string>

namespace {

// The per-heap description that the shared helpers below take as their first argument. It mixes
// fixed traits with the live refCount, so the two instances can't be const. The word fields index
// Record::w and so have to stay below 7.
struct Kind {
    const char* name;
    bool fixed;
    // Byte count put into the ioctl command by send: 28 covers all seven words of a Record, 24
    // only the first six.
    uint32_t recordSize;
    uint32_t gateWord;        // word of the kernel gate handle in create
    // The request address goes out in this word and the byte count comes back in shMemBytesWord: 0
    // and 2 for gMem, 1 and 3 for gBuf.
    uint32_t shMemParamsWord; // words of the shared memory request
    uint32_t shMemBytesWord;
    uint32_t openByAddrNr;
    const char* paramsNullText;
    const char* configNullText;
    int32_t (*ioctl)(uint32_t, void*);
    int32_t (*open)();
    int32_t (*close)();
    // Setup calls in this process that destroy has not yet balanced. While it is zero the guarded
    // calls give up with -7, null, zero or false instead of reaching the driver.
    uint32_t refCount;
};

// The values are positional, so a field added to Kind has to be added at the same place here and
// in gBuf. The record is 28 / 4 = 7 words, which leaves the gate handle in word 5 within range.
Kind gMem{"HeapMemMP", false, 28, 5, 0, 2, coreipc::kHeapMemOpenByAddr,
          "Argument of type (HeapMemMP_Params *) passed is null!\n", "Argument of type (HeapMemMP_Config *) passed is null!\n",
          HeapMemMPDrv_ioctl, HeapMemMPDrv_open, HeapMemMPDrv_close, 0};
// The record is 24 / 4 = 6 words, so the highest word that may be used with this kind is 5; its
// gate handle sits in word 4.
Kind gBuf{"HeapBufMP", true, 24, 4, 1, 3, coreipc::kHeapBufOpenByAddr,
          "Argument of type (HeapBufMP_Params *) passed is null!\n", "Argument of type (HeapBufMP_Config *) passed is null!\n",
          HeapBufMPDrv_ioctl, HeapBufMPDrv_open, HeapBufMPDrv_close, 0};

const char* const kIoctlFail = "API (through IOCTL) failed on kernel-side!\n";

// One buffer for request and reply, large enough for the bigger of the two kinds. It starts
// zeroed, so words that a call doesn't set go to the driver as 0. Replies overwrite it in place:
// create reads w[0] after sending, allocSlot reads w[3].
struct Record {
    uint32_t w[7] = {};
};

// Sends one record through the kind's own driver. The command is built from k.recordSize rather
// than sizeof(Record), because gBuf uses a shorter record in the same buffer. Callers treat a
// negative result as failure and read reply words only when it is not negative.
int32_t send(Kind& k, uint32_t nr, Record* r)
{
    const uint32_t cmd = coreipc::iowr(coreipc::kTypeModule, nr, k.recordSize);
    return k.ioctl(cmd, r->w);
}

// Builds the function name for failure reports, so gBuf with "open" gives "HeapBufMP_open". The
// result is a temporary: its c_str() is good only until the end of the calling statement and must
// not be stored.
std::string fn(const Kind& k, const char* op) { return std::string(k.name) + "_" + op; }

// Declared early because wrap stores the addresses of these three functions before their
// definitions appear.
void* allocSlot(void* h, uint32_t size, uint32_t align);
void freeSlot(void* h, void* block, uint32_t size);
void statsSlot(void* h, Memory_Stats* st);

// Private state behind IHeap_Object::obj. It is allocated by wrap, read through knlOf and freed by
// unwrap.
struct Instance {
    uint32_t knlHandle;
};

// Tells the kinds apart by the isBlocking slot, which wrap fills only for the fixed-size kind. A
// null handle falls to gMem, so the null check in usable then reports it under the HeapMemMP name.
Kind& kindOf(void* handle)
{
    auto* obj = static_cast<IHeap_Object*>(handle);
    return obj && obj->isBlocking ? gBuf : gMem;
}

// Wraps a kernel handle in a new heap interface object.
IHeap_Object* wrap(Kind& k, uint32_t knl, int32_t* status)
{
    auto* obj = static_cast<IHeap_Object*>(Memory_calloc(nullptr, sizeof(IHeap_Object), 0, nullptr));
    if (!obj) {
        IPC_FAILURE(fn(k, "create").c_str(), -3, "Memory allocation failed for handle!\n");
        *status = -3;
        return nullptr;
    }
    auto* inst = static_cast<Instance*>(Memory_calloc(nullptr, sizeof(Instance), 0, nullptr));
    if (!inst) {
        // The interface object is already allocated at this point, so it has to be given back
        // before leaving.
        Memory_free(nullptr, obj, sizeof *obj);
        IPC_FAILURE(fn(k, "create").c_str(), -3, "Memory allocation failed for obj!\n");
        *status = -3;
        return nullptr;
    }
    inst->knlHandle = knl;
    obj->alloc = allocSlot;
    obj->free = freeSlot;
    obj->getStats = statsSlot;
    // Besides serving callers, this slot is the mark that kindOf tests. Giving gMem a non-null
    // isBlocking would send its allocations and frees to the HeapBufMP driver.
    obj->isBlocking = k.fixed ? HeapBufMP_isBlocking : nullptr;
    obj->getKnlHandle = k.fixed ? HeapBufMP_getKnlHandle : HeapMemMP_getKnlHandle;
    obj->obj = inst;
    *status = 0;
    return obj;
}

// Frees both allocations made by wrap and makes no driver call. The inner object goes first,
// because its address is read from the outer one. The sizes have to match those used in wrap.
void unwrap(IHeap_Object* obj)
{
    Memory_free(nullptr, obj->obj, sizeof(Instance));
    Memory_free(nullptr, obj, sizeof *obj);
}

// Dereferences without checks, so each caller has to rule out a null handle first.
uint32_t knlOf(void* handle) { return static_cast<Instance*>(static_cast<IHeap_Object*>(handle)->obj)->knlHandle; }

// Fetches the module configuration from the driver into cfg. It opens and closes the driver itself
// and ignores refCount, so it can run before setup, as Ipc_getConfig requires. Failures are only
// logged, since nothing is returned.
void getConfig(Kind& k, void* cfg, size_t size)
{
    if (!cfg) {
        IPC_FAILURE(fn(k, "getConfig").c_str(), -2, k.configNullText);
        return;
    }
    int32_t st = k.open();
    if (st < 0) {
        IPC_FAILURE(fn(k, "getConfig").c_str(), st, "Failed to open driver handle!\n");
        return;
    }
    {
        // The last flag marks a buffer that the driver fills; Ipc_readConfig passes true in the
        // same position. The enclosing block ends the life of arg before the status is reported
        // and the driver closed.
        coreipc::LowArg arg(cfg, size, false, true);
        Record r;
        r.w[0] = arg.addr();
        // If no usable low address was obtained, the driver is not called and -3 stands in as the
        // status.
        st = arg.ok() ? send(k, coreipc::kNrGetConfig, &r) : -3;
    }
    if (st < 0)
        IPC_FAILURE(fn(k, "getConfig").c_str(), st, kIoctlFail);
    k.close();
}

// The first call opens the driver, sends the configuration and leaves the driver open for later
// calls. Repeated calls only raise the count and return 1, which is not an error; their cfg is not
// looked at.
int32_t setup(Kind& k, const void* cfg, size_t size)
{
    if (++k.refCount > 1) {
        IPC_NOTE1("%s module has been already setup in this process.\n RefCount: [%d]\n\n", k.name, k.refCount);
        return 1;
    }
    int32_t st = k.open();
    if (st < 0) {
        IPC_FAILURE(fn(k, "setup").c_str(), st, "Failed to open driver handle!\n");
        return st;
    }
    coreipc::LowArg arg(cfg, size);
    Record r;
    r.w[0] = arg.addr();
    st = send(k, coreipc::kNrSetup, &r);
    if (st < 0)
        IPC_FAILURE(fn(k, "setup").c_str(), st, kIoctlFail);
    return st;
}

// Balances setup. After three setups, the first two calls return 1 and just lower the count, from
// 3 to 2 to 1; the third sends the destroy command and closes the driver. With a count of zero it
// returns -7 silently.
int32_t destroy(Kind& k)
{
    if (k.refCount == 0)
        return -7;
    if (k.refCount > 1) {
        // The count printed here still includes the client that is leaving, as the decrement comes
        // after it.
        IPC_NOTE1("%s module has been setup by other clients in this process.\n    RefCount: [%d]\n\n", k.name, k.refCount);
        --k.refCount;
        return 1;
    }
    // Cleared before the command is sent, so the module counts as not set up whatever status the
    // kernel returns. The driver is closed in either case.
    k.refCount = 0;
    Record r;
    const int32_t st = send(k, coreipc::kNrDestroy, &r);
    if (st < 0)
        IPC_FAILURE(fn(k, "destroy").c_str(), st, kIoctlFail);
    k.close();
    return st;
}

// Turns a local address into a shared region pointer, the form in which the driver receives heap
// and block addresses. Null becomes the invalid marker, so a create without a shared address still
// sends a defined value.
uint32_t srptrOf(void* addr)
{
    return addr ? SharedRegion_getSRPtr(addr, SharedRegion_getId(addr)) : SharedRegion_INVALIDSRPTR;
}

// Sends the create command and wraps the returned kernel handle. The wire struct has to begin with
// its 32-bit name field and be no larger than 32 bytes. The result is null on failure; the caller
// gets no status code.
IHeap_Object* create(Kind& k, const void* wire, size_t wireSize, const char* name, void* sharedAddr, GateMP_Handle gate)
{
    // Counts the terminator, so "heap" gives 5. A missing name gives 0.
    const uint32_t nameLen = name ? String_len(name) + 1 : 0;
    coreipc::LowArg n(name, nameLen);
    // A private copy, because wire is const and the name address still has to be written into it.
    // The size of this buffer must grow if either wire struct exceeds it.
    uint8_t copy[32] = {};
    std::memcpy(copy, wire, wireSize);
    const uint32_t nameAddr = n.addr();
    // Overwrites the first four bytes, the name field that memWire and bufWire leave at zero. This
    // has to happen before p is built from the copy.
    std::memcpy(copy, &nameAddr, 4);
    coreipc::LowArg p(copy, wireSize);
    if (!n.ok() || !p.ok())
        return nullptr;
    Record r;
    r.w[1] = p.addr();
    r.w[2] = nameLen;
    r.w[3] = srptrOf(sharedAddr);
    // Word 5 for gMem and word 4 for gBuf. Zero tells the driver that the caller supplied no gate.
    r.w[k.gateWord] = gate ? GateMP_getKnlHandle(gate) : 0;
    const int32_t st = send(k, coreipc::kNrCreate, &r);
    if (st < 0) {
        IPC_FAILURE(fn(k, "create").c_str(), st, kIoctlFail);
        return nullptr;
    }
    int32_t ws;
    // After a successful send, word 0 holds the new kernel handle; it was zero in the request.
    IHeap_Object* h = wrap(k, r.w[0], &ws);
    if (!h)
        IPC_FAILURE(fn(k, "create").c_str(), -3, "Heap creation failed on user-side!\n");
    return h;
}

// Common end of open and openByAddr; the caller has already filled the request words. If the
// driver refuses, *handle is left as it was; if the wrapper can't be allocated, it is set to null.
int32_t openCommon(Kind& k, const char* op, uint32_t nr, Record* r, IHeap_Object** handle)
{
    const int32_t st = send(k, nr, r);
    if (st < 0) {
        // Status -5 goes back to the caller without a log entry; other failures are logged as
        // well.
        if (st != -5)
            IPC_FAILURE(fn(k, op).c_str(), st, kIoctlFail);
        return st;
    }
    int32_t ws;
    IHeap_Object* h = wrap(k, r->w[0], &ws);
    if (!h) {
        const std::string text = std::string("_") + k.name + "_create from " + k.name + "_" + op + " failed!\n";
        IPC_FAILURE(fn(k, op).c_str(), -3, text.c_str());
        *handle = nullptr;
        return -3;
    }
    *handle = h;
    // Success is reported as exactly 0, even if the driver returned a positive status.
    return 0;
}

// Opens an existing heap by name. Module state is checked before the arguments, so a call before
// setup yields -7 even when name or handle is null too.
int32_t open(Kind& k, const char* name, IHeap_Object** handle)
{
    if (k.refCount == 0) {
        IPC_FAILURE(fn(k, "open").c_str(), -7, "Modules is in an invalid state!\n");
        return -7;
    }
    if (!name) {
        IPC_FAILURE(fn(k, "open").c_str(), -2, "name passed is NULL!\n");
        return -2;
    }
    if (!handle) {
        IPC_FAILURE(fn(k, "open").c_str(), -2, "hpHandle passed is NULL!\n");
        return -2;
    }
    // The terminator is part of the length sent in word 2.
    const uint32_t len = String_len(name) + 1;
    coreipc::LowArg n(name, len);
    if (!n.ok())
        return -3;
    Record r;
    r.w[1] = n.addr();
    r.w[2] = len;
    return openCommon(k, "open", coreipc::kNrOpen, &r, handle);
}

// Opens an existing heap by where it lies in shared memory. The address travels as a shared region
// pointer in word 1, and the command number comes from the Kind because it differs between the
// heaps.
int32_t openByAddr(Kind& k, void* sharedAddr, IHeap_Object** handle)
{
    if (k.refCount == 0) {
        IPC_FAILURE(fn(k, "openByAddr").c_str(), -7, "Modules is in an invalid state!\n");
        return -7;
    }
    if (!sharedAddr) {
        IPC_FAILURE(fn(k, "openByAddr").c_str(), -2, "params passed is NULL!\n");
        return -2;
    }
    if (!handle) {
        IPC_FAILURE(fn(k, "openByAddr").c_str(), -2, "hpHandle passed is NULL!\n");
        return -2;
    }
    Record r;
    r.w[1] = srptrOf(sharedAddr);
    return openCommon(k, "openByAddr", k.openByAddrNr, &r, handle);
}

// Serves both delete and close; nr selects the kernel operation and op the name used in reports.
// On success the wrapper is freed and the caller's variable set to null, so a second call through
// the same variable returns -2. Other copies of the handle dangle afterwards.
int32_t release(Kind& k, const char* op, uint32_t nr, IHeap_Object** handle)
{
    if (k.refCount == 0) {
        IPC_FAILURE(fn(k, op).c_str(), -7, nr == coreipc::kNrClose ? "Module is not initialized!\n" : "Modules is in an invalid state!\n");
        return -7;
    }
    if (!handle) {
        IPC_FAILURE(fn(k, op).c_str(), -2, "handle pointer passed is NULL!\n");
        return -2;
    }
    if (!*handle) {
        IPC_FAILURE(fn(k, op).c_str(), -2, "*hpHandle passed is NULL!\n");
        return -2;
    }
    Record r;
    r.w[0] = knlOf(*handle);
    const int32_t st = send(k, nr, &r);
    if (st < 0) {
        IPC_FAILURE(fn(k, op).c_str(), st, kIoctlFail);
        return st;  // the handle stays usable
    }
    // Only reached once the kernel has accepted the command; freeing earlier would leave the
    // caller without a handle to retry with.
    unwrap(*handle);
    *handle = nullptr;
    return st;
}

// Guard for the calls that work on an existing heap. It logs the reason itself, so callers just
// return when it gives false.
bool usable(Kind& k, const char* op, void* handle)
{
    if (k.refCount == 0) {
        IPC_FAILURE(fn(k, op).c_str(), -7, "Module is not initialized!\n");
        return false;
    }
    if (!handle) {
        IPC_FAILURE(fn(k, op).c_str(), -2, "Invalid NULL hpHandle pointer specified!\n");
        return false;
    }
    return true;
}

// Allocates from either heap, both as the interface slot and behind the public alloc functions.
// The kind comes from the handle, not from the function that was called.
void* allocSlot(void* h, uint32_t size, uint32_t align)
{
    Kind& k = kindOf(h);
    if (!usable(k, "alloc", h))
        return nullptr;
    Record r;
    r.w[0] = knlOf(h);
    r.w[1] = size;
    r.w[2] = align;
    const int32_t st = send(k, coreipc::kHeapAlloc, &r);
    if (st < 0) {
        IPC_FAILURE(fn(k, "alloc").c_str(), st, kIoctlFail);
        return nullptr;
    }
    // The driver answers in word 3 with a shared region pointer, which has to be translated to an
    // address in this process. The invalid marker means no block was given and yields null without
    // a log entry.
    return r.w[3] == SharedRegion_INVALIDSRPTR ? nullptr : SharedRegion_getPtr(r.w[3]);
}

// Returns a block by translating its address back to a shared region pointer. The size is passed
// on unchanged for the driver to use. There is no result, so a failure shows only in the log.
void freeSlot(void* h, void* block, uint32_t size)
{
    Kind& k = kindOf(h);
    if (!usable(k, "free", h))
        return;
    if (!block) {
        IPC_FAILURE(fn(k, "free").c_str(), -2, "Invalid NULL block pointer specified!\n");
        return;
    }
    Record r;
    r.w[0] = knlOf(h);
    r.w[1] = srptrOf(block);
    r.w[2] = size;
    const int32_t st = send(k, coreipc::kHeapFree, &r);
    if (st < 0)
        IPC_FAILURE(fn(k, "free").c_str(), st, kIoctlFail);
}

// Serves the plain and the extended statistics; nr and size have to belong together, since stats
// is untyped here. On failure the caller is not told, only the log is.
void statsCommon(Kind& k, const char* op, uint32_t nr, void* h, void* stats, size_t size)
{
    if (!usable(k, op, h))
        return;
    if (!stats) {
        IPC_FAILURE(fn(k, op).c_str(), -2, "Invalid NULL stats pointer specified!\n");
        return;
    }
    int32_t st;
    {
        // Marked as output like the buffer in getConfig, and likewise gone before the status is
        // examined.
        coreipc::LowArg arg(stats, size, false, true);
        Record r;
        r.w[0] = knlOf(h);
        r.w[1] = arg.addr();
        st = arg.ok() ? send(k, nr, &r) : -3;
    }
    if (st < 0)
        IPC_FAILURE(fn(k, op).c_str(), st, kIoctlFail);
}

// The interface slot has to find the kind from the handle, whereas the public getStats functions
// name theirs directly.
void statsSlot(void* h, Memory_Stats* stats)
{
    statsCommon(kindOf(h), "getStats", coreipc::kHeapGetStats, h, stats, sizeof *stats);
}

// Reads the handle stored in the wrapper, without a driver call. Zero is the failure result, so a
// stored handle of zero is logged as an error too.
uint32_t getKnl(Kind& k, void* handle)
{
    if (k.refCount == 0) {
        IPC_FAILURE(fn(k, "getKnlHandle").c_str(), -7, "Module is not initialized!\n");
        return 0;
    }
    if (!handle) {
        IPC_FAILURE(fn(k, "getKnlHandle").c_str(), -2, "hpHandle passed is NULL!\n");
        return 0;
    }
    const uint32_t knl = knlOf(handle);
    if (!knl)
        IPC_FAILURE(fn(k, "getKnlHandle").c_str(), -7, kIoctlFail);
    return knl;
}

// Asks the driver how many bytes of shared memory a heap with these parameters needs. Zero means
// failure. The public functions pass a null wire through on purpose, so that the module check
// comes first and both errors are reported here.
uint32_t sharedMemReq(Kind& k, const void* wire, size_t size)
{
    if (k.refCount == 0) {
        IPC_FAILURE(fn(k, "sharedMemReq").c_str(), -7, "Module is not initialized!\n");
        return 0;
    }
    if (!wire) {
        IPC_FAILURE(fn(k, "sharedMemReq").c_str(), -2, "Invalid NULL params pointer specified!\n");
        return 0;
    }
    coreipc::LowArg p(wire, size);
    Record r;
    r.w[k.shMemParamsWord] = p.addr();
    const int32_t st = p.ok() ? send(k, coreipc::kHeapSharedMemReq, &r) : -3;
    if (st < 0) {
        IPC_FAILURE(fn(k, "sharedMemReq").c_str(), st, kIoctlFail);
        return 0;
    }
    return r.w[k.shMemBytesWord];
}

// Lets the driver fill a zeroed wire struct with default parameters. The public functions convert
// it only when this returns true, so the caller's params stay untouched on failure.
bool paramsInit(Kind& k, void* wire, size_t size)
{
    if (k.refCount == 0) {
        IPC_FAILURE(fn(k, "Params_init").c_str(), -7, "Modules is not initialized!\n");
        return false;
    }
    int32_t st;
    {
        coreipc::LowArg p(wire, size, false, true);
        Record r;
        r.w[0] = p.addr();
        st = p.ok() ? send(k, coreipc::kNrParamsInit, &r) : -3;
    }
    if (st < 0) {
        IPC_FAILURE(fn(k, "Params_init").c_str(), st, kIoctlFail);
        return false;
    }
    return true;
}

// Runs before memWire or bufWire, which dereference params.
bool createChecks(Kind& k, const void* params)
{
    if (k.refCount == 0) {
        IPC_FAILURE(fn(k, "create").c_str(), -7, "Modules is not initialized!\n");
        return false;
    }
    if (!params) {
        IPC_FAILURE(fn(k, "create").c_str(), -2, "Invalid NULL params pointer specified!\n");
        return false;
    }
    return true;
}

// Converts the parameters to the 32-bit layout the driver reads. The name is left at zero for
// create to fill in, and the gate is absent because it travels in the record itself.
coreipc::HeapMemMPParamsWire memWire(const HeapMemMP_Params& p)
{
    coreipc::HeapMemMPParamsWire w{};
    w.regionId = p.regionId;
    coreipc::toU32(p.sharedAddr, &w.sharedAddr);
    w.sharedBufSize = p.sharedBufSize;
    return w;
}

// Same rules as memWire, with the block layout fields added.
coreipc::HeapBufMPParamsWire bufWire(const HeapBufMP_Params& p)
{
    coreipc::HeapBufMPParamsWire w{};
    w.regionId = p.regionId;
    coreipc::toU32(p.sharedAddr, &w.sharedAddr);
    w.blockSize = p.blockSize;
    w.numBlocks = p.numBlocks;
    w.align = p.align;
    w.exact = p.exact;
    return w;
}

}  // namespace

// ---- HeapMemMP -------------------------------------------------------------------
void HeapMemMP_getConfig(HeapMemMP_Config* cfg) { getConfig(gMem, cfg, sizeof *cfg); }
int32_t HeapMemMP_setup(const HeapMemMP_Config* cfg) { return setup(gMem, cfg, sizeof(HeapMemMP_Config)); }
int32_t HeapMemMP_destroy() { return destroy(gMem); }

void HeapMemMP_Params_init(HeapMemMP_Params* params)
{
    if (!params) {
        IPC_FAILURE("HeapMemMP_Params_init", -2, gMem.paramsNullText);
        return;
    }
    coreipc::HeapMemMPParamsWire w{};
    // The initialiser is positional and has to follow the field order of HeapMemMP_Params. The
    // gate is set to null because the wire struct carries none.
    if (paramsInit(gMem, &w, sizeof w))
        *params = HeapMemMP_Params{static_cast<const char*>(coreipc::fromU32(w.name)), w.regionId, coreipc::fromU32(w.sharedAddr),
                                   w.sharedBufSize, nullptr};
}

HeapMemMP_Handle HeapMemMP_create(const HeapMemMP_Params* params)
{
    if (!createChecks(gMem, params))
        return nullptr;
    const auto w = memWire(*params);
    return create(gMem, &w, sizeof w, params->name, params->sharedAddr, params->gate);
}

int32_t HeapMemMP_delete(HeapMemMP_Handle* handle) { return release(gMem, "delete", coreipc::kNrDelete, handle); }
int32_t HeapMemMP_close(HeapMemMP_Handle* handle) { return release(gMem, "close", coreipc::kNrClose, handle); }
int32_t HeapMemMP_open(const char* name, HeapMemMP_Handle* handle) { return open(gMem, name, handle); }
int32_t HeapMemMP_openByAddr(void* sharedAddr, HeapMemMP_Handle* handle) { return openByAddr(gMem, sharedAddr, handle); }
void* HeapMemMP_alloc(void* handle, uint32_t size, uint32_t align) { return allocSlot(handle, size, align); }
void HeapMemMP_free(void* handle, void* block, uint32_t size) { freeSlot(handle, block, size); }
void HeapMemMP_getStats(void* handle, Memory_Stats* stats) { statsCommon(gMem, "getStats", coreipc::kHeapGetStats, handle, stats, sizeof *stats); }
void HeapMemMP_getExtendedStats(HeapMemMP_Handle handle, HeapMP_ExtendedStats* stats)
{
    statsCommon(gMem, "getExtendedStats", coreipc::kHeapGetExtendedStats, handle, stats, sizeof *stats);
}

uint32_t HeapMemMP_sharedMemReq(const HeapMemMP_Params* params)
{
    // Null is handed on rather than converted, since memWire would dereference it.
    if (!params)
        return sharedMemReq(gMem, nullptr, 0);
    const auto w = memWire(*params);
    return sharedMemReq(gMem, &w, sizeof w);
}

// Exists for this heap only and logs its failures. The handle must come from wrap, as knlOf reads
// through it.
void HeapMemMP_restore(HeapMemMP_Handle handle)
{
    if (!handle) {
        IPC_FAILURE("HeapMemMP_restore", -2, "handle passed is null!\n");
        return;
    }
    Record r;
    r.w[0] = knlOf(handle);
    const int32_t st = send(gMem, coreipc::kHeapMemRestore, &r);
    if (st < 0)
        IPC_FAILURE("HeapMemMP_restore", st, kIoctlFail);
}

uint32_t HeapMemMP_getKnlHandle(void* handle) { return getKnl(gMem, handle); }

// Builds a wrapper around a kernel handle the caller already has, without asking the driver about
// it. Each call allocates a new object, so two calls with the same value give two distinct
// handles.
HeapMemMP_Handle HeapMemMP_getUsrHandle(uint32_t knlHandle)
{
    if (gMem.refCount == 0) {
        IPC_FAILURE("HeapMemMP_getUsrHandle", -7, "Module is not initialized!\n");
        return nullptr;
    }
    if (!knlHandle) {
        IPC_FAILURE("HeapMemMP_getUsrHandle", -2, "hpHandle passed is NULL!\n");
        return nullptr;
    }
    int32_t st;
    IHeap_Object* h = wrap(gMem, knlHandle, &st);
    if (!h)
        IPC_FAILURE("HeapMemMP_getUsrHandle", -3, kIoctlFail);
    return h;
}

// ---- HeapBufMP -------------------------------------------------------------------
void HeapBufMP_getConfig(HeapBufMP_Config* cfg) { getConfig(gBuf, cfg, sizeof *cfg); }
int32_t HeapBufMP_setup(const HeapBufMP_Config* cfg) { return setup(gBuf, cfg, sizeof(HeapBufMP_Config)); }
int32_t HeapBufMP_destroy() { return destroy(gBuf); }

void HeapBufMP_Params_init(HeapBufMP_Params* params)
{
    if (!params) {
        IPC_FAILURE("HeapBufMP_Params_init", -2, gBuf.paramsNullText);
        return;
    }
    coreipc::HeapBufMPParamsWire w{};
    // Positional as well: block size, count, alignment and exact flag come between the shared
    // address and the null gate.
    if (paramsInit(gBuf, &w, sizeof w))
        *params = HeapBufMP_Params{static_cast<const char*>(coreipc::fromU32(w.name)), w.regionId, coreipc::fromU32(w.sharedAddr),
                                   w.blockSize, w.numBlocks, w.align, w.exact, nullptr};
}

HeapBufMP_Handle HeapBufMP_create(const HeapBufMP_Params* params)
{
    if (!createChecks(gBuf, params))
        return nullptr;
    const auto w = bufWire(*params);
    return create(gBuf, &w, sizeof w, params->name, params->sharedAddr, params->gate);
}

int32_t HeapBufMP_delete(HeapBufMP_Handle* handle) { return release(gBuf, "delete", coreipc::kNrDelete, handle); }
int32_t HeapBufMP_close(HeapBufMP_Handle* handle) { return release(gBuf, "close", coreipc::kNrClose, handle); }
int32_t HeapBufMP_open(const char* name, HeapBufMP_Handle* handle) { return open(gBuf, name, handle); }
int32_t HeapBufMP_openByAddr(void* sharedAddr, HeapBufMP_Handle* handle) { return openByAddr(gBuf, sharedAddr, handle); }
void* HeapBufMP_alloc(void* handle, uint32_t size, uint32_t align) { return allocSlot(handle, size, align); }
void HeapBufMP_free(void* handle, void* block, uint32_t size) { freeSlot(handle, block, size); }
void HeapBufMP_getStats(void* handle, Memory_Stats* stats) { statsCommon(gBuf, "getStats", coreipc::kHeapGetStats, handle, stats, sizeof *stats); }
void HeapBufMP_getExtendedStats(HeapBufMP_Handle handle, HeapMP_ExtendedStats* stats)
{
    statsCommon(gBuf, "getExtendedStats", coreipc::kHeapGetExtendedStats, handle, stats, sizeof *stats);
}

uint32_t HeapBufMP_sharedMemReq(const HeapBufMP_Params* params)
{
    if (!params)
        return sharedMemReq(gBuf, nullptr, 0);
    const auto w = bufWire(*params);
    return sharedMemReq(gBuf, &w, sizeof w);
}

// Answers true for any non-null handle without looking inside it. Its address in the interface
// object also identifies the fixed-size kind, see kindOf.
bool HeapBufMP_isBlocking(void* handle)
{
    if (!handle) {
        IPC_FAILURE("HeapBufMP_isBlocking", -2, "handle passed is null!\n");
        return false;
    }
    return true;
}

uint32_t HeapBufMP_getKnlHandle(void* handle) { return getKnl(gBuf, handle); }
