// Command numbers and records of the CoreIpc driver ("/dev/coreipc_*"): the
// contract between this library and the kernel side behind the nodes.
//
// Every record crosses the user/kernel boundary, so each is packed with its
// size checked. Addresses in records are 32-bit (see abi_addr.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace coreipc {

// _IOWR numbering: direction 3 in bits 30-31, record size in bits 16-29,
// type in bits 8-15, number in bits 0-7.
constexpr uint32_t iowr(uint32_t type, uint32_t nr, uint32_t size)
{
    // For type 0xF3, number 0x51 and 24 bytes the parts are 0xC0000000, 0x00180000, 0xF300 and
    // 0x51, giving 0xC018F351. The masks drop excess bits silently: a record of 0x4000 bytes or
    // more would get a wrong size field without any error.
    return 0xC0000000u | ((size & 0x3FFFu) << 16) | ((type & 0xFFu) << 8) | (nr & 0xFFu);
}
// These three undo iowr: 0xC018F351 splits into type 0xF3, number 0x51 and size 24.
constexpr uint32_t cmdType(uint32_t cmd) { return (cmd >> 8) & 0xFFu; }
constexpr uint32_t cmdNr(uint32_t cmd) { return cmd & 0xFFu; }
constexpr uint32_t cmdSize(uint32_t cmd) { return (cmd >> 16) & 0x3FFFu; }
static_assert(iowr(0xF3, 0x51, 24) == 0xC018F351u, "ioctl numbering");

// Trace and SharedRegion get-config both use number 0x97 in this type. The size field alone
// separates them: 0xC010F297 for the 16-byte trace record, 0xC024F297 for the 36-byte region
// record.
constexpr uint32_t kTypeSharedRegion = 0xF2;  // also the trace command
// Many modules share this type and reuse the same numbers, and where their records are equally
// long the whole command word is equal. HeapBufMP alloc and MessageQ count are both 0xC018F359, so
// a command word by itself does not identify the module.
constexpr uint32_t kTypeModule = 0xF3;
constexpr uint32_t kTypeIpc = 0xF4;
constexpr uint32_t kTypeMultiProc = 0xF9;  // also NameServer, cache, mapping
constexpr uint32_t kTypeProcMgr = 0xE0;

// Standard command numbers of the 0xF3 modules.
enum : uint32_t {
    // Module-specific numbers are chosen apart from these eight, mostly from 0x59 up. Notify
    // follows the list for its first three numbers and then departs: its 0x54 is register, not
    // parameter initialisation.
    kNrGetConfig = 0x51, kNrSetup = 0x52, kNrDestroy = 0x53, kNrParamsInit = 0x54,
    kNrCreate = 0x55, kNrDelete = 0x56, kNrOpen = 0x57, kNrClose = 0x58,
};

// Records of the modules whose status word comes last: argument words, then
// the status. The module tag keeps each module's record a type of its own.
template <class Module, size_t N>
struct ArgsCmd {
    // The record takes 4 * N + 4 bytes, with the status at offset 4 * N: for N = 7 that is 32
    // bytes and offset 28. It stands outside the packed section but needs no packing, since its
    // members are all four bytes wide. Module is unused in the body; it keeps HeapBufMP and
    // MessageQ, both with N = 5, from being the same type.
    uint32_t args[N];
    int32_t status;
};
// The configuration of a module that has nothing to configure.
template <class Module>
struct ReservedConfig {
    // One placeholder word keeps the record at 4 bytes, a size that the static checks on its users
    // rely on.
    uint32_t reserved;
};
// The number of command nr of a module whose records are all of type Rec.
template <class Rec>
constexpr uint32_t cmdOf(uint32_t type, uint32_t nr)
{
    // The record's size becomes part of the number, so adding or removing a field changes the
    // command itself and the kernel side must change with it. The 8-byte MultiProcCmd with number
    // 0x31 gives 0xC008F931.
    return iowr(type, nr, sizeof(Rec));
}

// Also the row count of nameList in MultiProcConfig, so a change alters that record's size and
// trips its static check.
constexpr uint32_t kMaxProcessors = 10;
constexpr uint16_t kInvalidProcId = 0xFFFF;
// The same value as SharedRegion_INVALIDSRPTR; the two must stay equal because shared-region
// pointers travel in these records.
constexpr uint32_t kInvalidSRPtr = 0xFFFFFFFFu;
constexpr uint16_t kInvalidRegionId = 0xFFFF;
constexpr uint32_t kMaxRegions = 64;

// Driver statuses shared with the library.
constexpr int32_t kSOk = 0;
// Positive, unlike the error codes below. A failure test therefore has to be status < 0; comparing
// with kSOk would turn this outcome into an error.
constexpr int32_t kSAlready = 1;
constexpr int32_t kEFail = -1;
constexpr int32_t kEInvalidArg = -2;
constexpr int32_t kEMemory = -3;
constexpr int32_t kENotFound = -5;
// MessageQ has its own name for the same value, kEMqTimeout.
constexpr int32_t kETimeout = -6;
constexpr int32_t kEInvalidState = -7;
constexpr int32_t kEOsFailure = -8;
constexpr int32_t kEInvalidEvent = -14;
constexpr int32_t kEReservedEvent = -17;

#pragma pack(push, 1)

// ---- MultiProc (type 0xF9, 8 bytes, status last) ---------------------------
struct MultiProcConfig {
    // The id ends up at 324 because the count takes 4 bytes and the names 10 * 32. The trailing
    // pad rounds the record to 328, a multiple of four.
    int32_t numProcessors;
    char nameList[kMaxProcessors][32];
    uint16_t id;
    uint16_t pad;
};
static_assert(sizeof(MultiProcConfig) == 328, "MultiProc_Config");
static_assert(offsetof(MultiProcConfig, id) == 324, "MultiProc_Config.id");

struct MultiProcCmd {
    // The argument has two meanings, and the command number decides which applies: the same word
    // that is an address for setup is a plain id for set-local-id.
    uint32_t arg;  // config address, or the id in the low 16 bits
    int32_t status;
};
static_assert(sizeof(MultiProcCmd) == 8 && offsetof(MultiProcCmd, status) == 4, "MultiProc record");
constexpr uint32_t kCmdMultiProcSetup = cmdOf<MultiProcCmd>(kTypeMultiProc, 0x31);
constexpr uint32_t kCmdMultiProcDestroy = cmdOf<MultiProcCmd>(kTypeMultiProc, 0x32);
constexpr uint32_t kCmdMultiProcGetConfig = cmdOf<MultiProcCmd>(kTypeMultiProc, 0x33);
constexpr uint32_t kCmdMultiProcSetLocalId = cmdOf<MultiProcCmd>(kTypeMultiProc, 0x34);
static_assert(kCmdMultiProcSetup == 0xC008F931u, "MultiProc setup");

// ---- NameServer (type 0xF9, 32 bytes, status last) --------------------------
using NameServerCmd = ArgsCmd<struct NameServerTag, 7>;
static_assert(sizeof(NameServerCmd) == 32, "NameServer record");
enum : uint32_t {
    // These numbers overlap those of MultiProc and the cache in the same type, and the record size
    // tells them apart. Number 0x32 is 0xC020F932 for NameServer setup, 0xC008F932 for MultiProc
    // destroy and 0xC010F932 for cache write-back, so a change of any of these sizes could make
    // two commands equal.
    kNsSetup = 0x32, kNsDestroy = 0x33, kNsParamsInit = 0x34, kNsCreate = 0x35, kNsDelete = 0x36,
    kNsAdd = 0x39, kNsGet = 0x3B, kNsGetLocal = 0x3C, kNsMatch = 0x3D, kNsRemove = 0x3E,
    kNsRemoveEntry = 0x3F, kNsGetHandle = 0x40, kNsIsRegistered = 0x41, kNsGetConfig = 0x42,
    kNsOpen = 0x43, kNsClose = 0x44,
};
constexpr uint32_t nsCmd(uint32_t nr) { return cmdOf<NameServerCmd>(kTypeMultiProc, nr); }
static_assert(nsCmd(kNsAdd) == 0xC020F939u, "NameServer add");

using NameServerConfigWire = ReservedConfig<struct NameServerTag>;
static_assert(sizeof(NameServerConfigWire) == 4, "NameServer_Config");

struct NameServerParamsWire {
    uint32_t maxRuntimeEntries;
    uint32_t tableHeap;
    uint32_t checkExisting;
    uint32_t maxValueLen;
    uint32_t maxNameLen;
};
static_assert(sizeof(NameServerParamsWire) == 20, "NameServer_Params");

// ---- SharedRegion (type 0xF2, 36 bytes, status last) ------------------------
struct SharedRegionConfigWire {
    uint32_t cacheLineSize;
    uint16_t numEntries;
    uint16_t translate;
};
static_assert(sizeof(SharedRegionConfigWire) == 8, "SharedRegion_Config");

struct SharedRegionEntryWire {
    // The two pads are part of the contract. Packing removes automatic padding, so without pad0
    // cacheLineSize would move from 16 to 14, and without pad1 name would move from 24 to 22.
    uint32_t base;
    uint32_t len;
    uint16_t ownerProcId;
    uint16_t isValid;
    uint16_t cacheEnable;
    uint16_t pad0;
    uint32_t cacheLineSize;
    uint16_t createHeap;
    uint16_t pad1;
    uint32_t name;
};
static_assert(sizeof(SharedRegionEntryWire) == 28, "SharedRegion_Entry");
static_assert(offsetof(SharedRegionEntryWire, isValid) == 10, "SharedRegion_Entry.isValid");
static_assert(offsetof(SharedRegionEntryWire, cacheEnable) == 12, "SharedRegion_Entry.cacheEnable");
static_assert(offsetof(SharedRegionEntryWire, name) == 24, "SharedRegion_Entry.name");

struct SharedRegionRegion {
    // The entry is embedded whole, so reservedSize starts at 28 and any growth of the entry moves
    // both words behind it.
    SharedRegionEntryWire entry;
    uint32_t reservedSize;
    uint32_t heap;
};
static_assert(sizeof(SharedRegionRegion) == 36, "SharedRegion_Region");

using SharedRegionCmd = ArgsCmd<struct SharedRegionTag, 8>;
static_assert(sizeof(SharedRegionCmd) == 36, "SharedRegion record");
static_assert(offsetof(SharedRegionCmd, status) == 32, "SharedRegion status");
enum : uint32_t {
    kSrGetConfig = 0x97, kSrSetup = 0x98, kSrDestroy = 0x99, kSrStart = 0x9A, kSrStop = 0x9B,
    kSrAttach = 0x9C, kSrDetach = 0x9D, kSrGetHeap = 0x9E, kSrClearEntry = 0x9F, kSrSetEntry = 0xA0,
    kSrReserveMemory = 0xA1, kSrClearReservedMemory = 0xA2, kSrGetRegionInfo = 0xA3,
};
// The 36-byte record gives size field 0x24, so set-entry, number 0xA0, becomes 0xC024F2A0.
constexpr uint32_t srCmd(uint32_t nr) { return cmdOf<SharedRegionCmd>(kTypeSharedRegion, nr); }
static_assert(srCmd(kSrSetEntry) == 0xC024F2A0u, "SharedRegion set entry");

// ---- Notify (type 0xF3, size per command, status first) ---------------------
// The fixed key of system events (high 16 bits of a reserved event id).
constexpr uint16_t kNotifySystemKey = 0xC1D2;

struct NotifyConfigWire {
    uint32_t numEvents;
    uint32_t sendEventPollCount;
    uint32_t numIntLines;
    uint32_t reservedEvents;
};
static_assert(sizeof(NotifyConfigWire) == 16, "Notify_Config");

struct NotifyAddrCmd {  // get config, setup
    // Notify puts the status first, the reverse of ArgsCmd. Code that handles records generically
    // must not assume one position: in this 8-byte record the word at offset 4 is the address,
    // whereas in MultiProcCmd it is the status.
    int32_t status;
    uint32_t addr;
};
static_assert(sizeof(NotifyAddrCmd) == 8, "Notify config record");

struct NotifyStatusCmd {  // destroy
    int32_t status;
};
static_assert(sizeof(NotifyStatusCmd) == 4, "Notify destroy record");

struct NotifyRegisterCmd {  // register, unregister, register single, unregister single
    // One layout serves four commands, which differ in their number alone, so choosing the wrong
    // number is not caught by the record type.
    int32_t status;
    uint16_t procId;
    uint16_t lineId;
    uint32_t eventId;
    // The callback and its argument are 32-bit words here and appear again under the same names in
    // NotifyEventPacket. A pointer of a 64-bit process does not fit in either of them.
    uint32_t fnNotifyCbck;
    uint32_t cbckArg;
    uint32_t pid;
};
static_assert(sizeof(NotifyRegisterCmd) == 24, "Notify register record");
static_assert(offsetof(NotifyRegisterCmd, pid) == 20, "Notify register pid");

struct NotifySendCmd {
    int32_t status;
    uint16_t procId;
    uint16_t lineId;
    uint32_t eventId;
    uint32_t payload;
    // A 16-bit flag followed by a pad, which brings the record to 20 bytes and the send command to
    // 0xC014F356.
    uint16_t waitClear;
    uint16_t pad;
};
static_assert(sizeof(NotifySendCmd) == 20, "Notify send record");

struct NotifyLineCmd {  // disable (key out), line registered (flag out)
    int32_t status;
    uint16_t procId;
    uint16_t lineId;
    // An output in both uses. After disable it is the key that NotifyRestoreCmd takes back, so the
    // caller has to keep it until the matching restore.
    uint32_t value;
};
static_assert(sizeof(NotifyLineCmd) == 12, "Notify line record");

struct NotifyRestoreCmd {
    int32_t status;
    // The key stands before the processor and line here, while NotifyLineCmd has its value after
    // them. Reusing a line record for restore would therefore swap the key with the two ids.
    uint32_t key;
    uint16_t procId;
    uint16_t lineId;
};
static_assert(sizeof(NotifyRestoreCmd) == 12, "Notify restore record");

struct NotifyEventCmd {  // disable event, enable event
    int32_t status;
    uint16_t procId;
    uint16_t lineId;
    uint32_t eventId;
};
static_assert(sizeof(NotifyEventCmd) == 12, "Notify event record");

struct NotifyAttachCmd {
    int32_t status;
    uint16_t procId;
    uint16_t pad;
    // A physical address, in contrast to the addr word of NotifyAddrCmd, which refers to a config
    // in the caller's memory.
    uint32_t physAddr;
};
static_assert(sizeof(NotifyAttachCmd) == 12, "Notify attach record");

struct NotifyDetachCmd {
    int32_t status;
    uint16_t procId;
    uint16_t pad;
};
static_assert(sizeof(NotifyDetachCmd) == 8, "Notify detach record");

struct NotifyShMemCmd {
    int32_t status;
    uint16_t procId;
    uint16_t pad;
    uint32_t physAddr;
    uint32_t bytes;
};
static_assert(sizeof(NotifyShMemCmd) == 16, "Notify shared memory record");

struct NotifyAvailCmd {
    int32_t status;
    uint16_t procId;
    uint16_t lineId;
    uint32_t eventId;
    // The answer is a separate 16-bit output, so the status tells whether the query worked and
    // this field tells what it found.
    uint16_t available;
    uint16_t pad;
};
static_assert(sizeof(NotifyAvailCmd) == 16, "Notify event available record");

// Attach and detach of the process's event queue: status and process id.
struct NotifyPidCmd {
    int32_t status;
    uint32_t pid;
};
static_assert(sizeof(NotifyPidCmd) == 8, "Notify front-end attach record");

constexpr uint32_t kCmdNotifyGetConfig = cmdOf<NotifyAddrCmd>(kTypeModule, 0x51);
constexpr uint32_t kCmdNotifySetup = cmdOf<NotifyAddrCmd>(kTypeModule, 0x52);
constexpr uint32_t kCmdNotifyDestroy = cmdOf<NotifyStatusCmd>(kTypeModule, 0x53);
constexpr uint32_t kCmdNotifyRegister = cmdOf<NotifyRegisterCmd>(kTypeModule, 0x54);
constexpr uint32_t kCmdNotifyUnregister = cmdOf<NotifyRegisterCmd>(kTypeModule, 0x55);
constexpr uint32_t kCmdNotifySend = cmdOf<NotifySendCmd>(kTypeModule, 0x56);
constexpr uint32_t kCmdNotifyDisable = cmdOf<NotifyLineCmd>(kTypeModule, 0x57);
constexpr uint32_t kCmdNotifyRestore = cmdOf<NotifyRestoreCmd>(kTypeModule, 0x58);
constexpr uint32_t kCmdNotifyDisableEvent = cmdOf<NotifyEventCmd>(kTypeModule, 0x59);
constexpr uint32_t kCmdNotifyEnableEvent = cmdOf<NotifyEventCmd>(kTypeModule, 0x5A);
constexpr uint32_t kCmdNotifyAttach = cmdOf<NotifyAttachCmd>(kTypeModule, 0x5B);
constexpr uint32_t kCmdNotifyDetach = cmdOf<NotifyDetachCmd>(kTypeModule, 0x5C);
// The size field matches the record carried (status and process id).
constexpr uint32_t kCmdNotifyFrontAttach = cmdOf<NotifyPidCmd>(kTypeModule, 0x5D);
constexpr uint32_t kCmdNotifyFrontDetach = cmdOf<NotifyPidCmd>(kTypeModule, 0x5E);
constexpr uint32_t kCmdNotifyLineRegistered = cmdOf<NotifyLineCmd>(kTypeModule, 0x5F);
constexpr uint32_t kCmdNotifySharedMemReq = cmdOf<NotifyShMemCmd>(kTypeModule, 0x60);
// Single registration shares its record with plain registration; number 0x61 against 0x54 is the
// whole difference on the wire.
constexpr uint32_t kCmdNotifyRegisterSingle = cmdOf<NotifyRegisterCmd>(kTypeModule, 0x61);
constexpr uint32_t kCmdNotifyUnregisterSingle = cmdOf<NotifyRegisterCmd>(kTypeModule, 0x62);
constexpr uint32_t kCmdNotifyEventAvailable = cmdOf<NotifyAvailCmd>(kTypeModule, 0x63);
static_assert(kCmdNotifyRegister == 0xC018F354u && kCmdNotifySend == 0xC014F356u, "Notify numbers");
static_assert(kCmdNotifyFrontAttach == 0xC008F35Du, "front-end attach carries 8 bytes");

// One event delivered by read() on the Notify device.
struct NotifyEventPacket {
    // The packet has no status word: success or failure comes from read() itself. A reader should
    // offer at least 40 bytes and take the fields from their fixed offsets, with the event id at
    // 16 and the callback words at 28 and 32.
    uint32_t unused0;
    uint32_t unused1;
    uint32_t pid;
    uint16_t procId;
    uint16_t pad0;
    uint32_t eventId;
    uint16_t lineId;
    uint16_t pad1;
    uint32_t payload;
    uint32_t fnNotifyCbck;
    uint32_t cbckArg;
    uint16_t isExit;
    uint16_t pad2;
};
static_assert(sizeof(NotifyEventPacket) == 40, "Notify event packet");
static_assert(offsetof(NotifyEventPacket, eventId) == 16, "packet eventId");
static_assert(offsetof(NotifyEventPacket, fnNotifyCbck) == 28, "packet callback");
static_assert(offsetof(NotifyEventPacket, isExit) == 36, "packet exit flag");

// ---- GateMP (type 0xF3, 20 bytes, status last) ------------------------------
using GateMPCmd = ArgsCmd<struct GateMPTag, 4>;
static_assert(sizeof(GateMPCmd) == 20, "GateMP record");
// Applies to the 20-byte record, so enter, number 0x59, becomes 0xC014F359.
constexpr uint32_t gateCmd(uint32_t nr) { return cmdOf<GateMPCmd>(kTypeModule, nr); }
enum : uint32_t {
    kGateEnter = 0x59, kGateLeave = 0x5A, kGateSharedMemReq = 0x5B, kGateOpenByAddr = 0x5C,
    kGateGetDefaultRemote = 0x5D, kGateSetReserved = 0x5E, kGateGetSharedAddr = 0x5F,
};

struct GateMPParamsWire {
    // The pad after regionId keeps sharedAddr at offset 8, and the HeapMemMP and HeapBufMP
    // parameter records place these first fields the same way.
    uint32_t name;
    uint16_t regionId;
    uint16_t pad;
    uint32_t sharedAddr;
    uint32_t localProtect;
    uint32_t remoteProtect;
};
static_assert(sizeof(GateMPParamsWire) == 20, "GateMP_Params");
// Larger than the 20-byte GateMPCmd, so gateCmd, which encodes that record's size, does not yield
// a number for a record of this length.
constexpr uint32_t kGateCreateRecordSize = 28;

struct GateMPConfigWire {
    uint32_t numResources;
    uint32_t maxNameLen;
    uint32_t maxRunTimeEntries;
    uint32_t defaultProtection;
};
static_assert(sizeof(GateMPConfigWire) == 16, "GateMP_Config");

// ---- Heaps (type 0xF3; HeapMemMP 28 bytes, HeapBufMP 24 bytes, status last) --
using HeapMemMPCmd = ArgsCmd<struct HeapMemMPTag, 6>;
static_assert(sizeof(HeapMemMPCmd) == 28, "HeapMemMP record");
using HeapBufMPCmd = ArgsCmd<struct HeapBufMPTag, 5>;
static_assert(sizeof(HeapBufMPCmd) == 24, "HeapBufMP record");
enum : uint32_t {
    // Number 0x5E occurs twice with different meanings: restore for HeapMemMP, open-by-address for
    // HeapBufMP. Pair the kHeapMem names with heapMemCmd and the kHeapBuf names with heapBufCmd;
    // sending kHeapBufOpenByAddr through heapMemCmd would give 0xC01CF35E, which is restore. The
    // names without Mem or Buf fit both.
    kHeapAlloc = 0x59, kHeapFree = 0x5A, kHeapSharedMemReq = 0x5B, kHeapGetStats = 0x5C,
    kHeapGetExtendedStats = 0x5D, kHeapMemRestore = 0x5E, kHeapBufOpenByAddr = 0x5E,
    kHeapMemOpenByAddr = 0x5F,
};
constexpr uint32_t heapMemCmd(uint32_t nr) { return cmdOf<HeapMemMPCmd>(kTypeModule, nr); }
constexpr uint32_t heapBufCmd(uint32_t nr) { return cmdOf<HeapBufMPCmd>(kTypeModule, nr); }
static_assert(heapMemCmd(kNrCreate) == 0xC01CF355u && heapBufCmd(kNrCreate) == 0xC018F355u, "heap numbers");

struct HeapMemMPParamsWire {
    uint32_t name;
    uint16_t regionId;
    uint16_t pad;
    uint32_t sharedAddr;
    uint32_t sharedBufSize;
    uint32_t gate;
};
static_assert(sizeof(HeapMemMPParamsWire) == 20, "HeapMemMP_Params");

struct HeapBufMPParamsWire {
    uint32_t name;
    uint16_t regionId;
    uint16_t pad0;
    uint32_t sharedAddr;
    uint32_t blockSize;
    uint32_t numBlocks;
    uint32_t align;
    // The flag and its pad fill offsets 24 to 27, which is what leaves gate at 28, the offset
    // checked below.
    uint16_t exact;
    uint16_t pad1;
    uint32_t gate;
};
static_assert(sizeof(HeapBufMPParamsWire) == 32, "HeapBufMP_Params");
static_assert(offsetof(HeapBufMPParamsWire, gate) == 28, "HeapBufMP_Params.gate is word 7");

struct MemoryStatsWire {
    uint32_t totalSize;
    uint32_t totalFreeSize;
    uint32_t largestFreeSize;
};
static_assert(sizeof(MemoryStatsWire) == 12, "Memory_Stats");

struct HeapExtendedStatsWire {
    // Being a shared-region pointer, this must be translated before it is dereferenced, for
    // instance by SharedRegion_getPtr.
    uint32_t buf;       // shared-region pointer of the heap's memory
    uint32_t size;      // bytes managed
    uint32_t numAllocs; // blocks in use
};
static_assert(sizeof(HeapExtendedStatsWire) == 12, "heap extended statistics");

struct HeapMemMPConfigWire {
    uint32_t maxNameLen;
    uint32_t maxRunTimeEntries;
};
static_assert(sizeof(HeapMemMPConfigWire) == 8, "HeapMemMP_Config");
struct HeapBufMPConfigWire {
    uint32_t maxNameLen;
    uint32_t maxRunTimeEntries;
    uint32_t trackAllocs;
};
static_assert(sizeof(HeapBufMPConfigWire) == 12, "HeapBufMP_Config");

// ---- Osal (status first): cache, cached mapping, trace ----------------------
struct CacheCmd {
    // Status first, as in Notify. The address and the length are 32-bit words, so one request
    // cannot describe a block of 4 GB or more.
    int32_t status;
    uint32_t blockPtr;
    uint32_t byteCnt;
    uint16_t type;
    uint16_t wait;
};
static_assert(sizeof(CacheCmd) == 16, "Cache_Args");
struct CacheModeCmd {
    // As long as CacheCmd but laid out differently: type is at offset 4, where CacheCmd has the
    // block address. Only the command number, 0x35 against 0x31 to 0x34, tells which layout
    // applies.
    int32_t status;
    uint16_t type;
    uint16_t pad;
    uint32_t mode;
    uint32_t unused;
};
static_assert(sizeof(CacheModeCmd) == 16, "Cache set mode record");
struct OsalMapCmd {
    // The request carries a physical address and no length.
    int32_t status;
    uint32_t physAddr;
};
static_assert(sizeof(OsalMapCmd) == 8, "cached mapping record");
struct TraceCmd {
    // The record has room for both the new mask and the previous one, so a caller can keep the old
    // value and put it back later.
    int32_t status;
    uint32_t newMask;
    uint32_t prevMask;
    uint32_t selector;
};
static_assert(sizeof(TraceCmd) == 16, "Trace_Args");
constexpr uint32_t kCmdCacheInv = cmdOf<CacheCmd>(kTypeMultiProc, 0x31);
constexpr uint32_t kCmdCacheWb = cmdOf<CacheCmd>(kTypeMultiProc, 0x32);
constexpr uint32_t kCmdCacheWbInv = cmdOf<CacheCmd>(kTypeMultiProc, 0x33);
constexpr uint32_t kCmdCacheWait = cmdOf<CacheCmd>(kTypeMultiProc, 0x34);
constexpr uint32_t kCmdCacheSetMode = cmdOf<CacheModeCmd>(kTypeMultiProc, 0x35);
constexpr uint32_t kCmdOsalCachedMap = cmdOf<OsalMapCmd>(kTypeMultiProc, 0x51);
constexpr uint32_t kCmdTrace = cmdOf<TraceCmd>(kTypeSharedRegion, 0x97);
static_assert(kCmdOsalCachedMap == 0xC008F951u && kCmdTrace == 0xC010F297u, "Osal numbers");


// ---- MessageQ (type 0xF3, 24 bytes, status last) ----------------------------
using MessageQCmd = ArgsCmd<struct MessageQTag, 5>;
static_assert(sizeof(MessageQCmd) == 24 && offsetof(MessageQCmd, status) == 20, "MessageQ record");
// The 24-byte record gives size field 0x18, so get, number 0x61, becomes 0xC018F361.
// NotifyRegisterSingle has the same type, number and size, hence the same command word, yet its
// status is first and not last.
constexpr uint32_t msgqCmd(uint32_t nr) { return cmdOf<MessageQCmd>(kTypeModule, nr); }
enum : uint32_t {
    kMqCount = 0x59, kMqAlloc = 0x5A, kMqFree = 0x5B, kMqPut = 0x5C, kMqRegisterHeap = 0x5D,
    kMqUnregisterHeap = 0x5E, kMqAttach = 0x5F, kMqDetach = 0x60, kMqGet = 0x61, kMqSharedMemReq = 0x62,
    kMqUnblock = 0x63,
};
static_assert(msgqCmd(kMqGet) == 0xC018F361u, "MessageQ get");

constexpr int32_t kEMqTimeout = -6;
// Distinct from the time-out status, so a receive loop can tell a wait that ran out from one that
// was broken off by unblock.
constexpr int32_t kEMqUnblocked = -19;
// Because all ones is reserved for this, the longest finite wait is 0xFFFFFFFE milliseconds.
constexpr uint32_t kMqWaitForever = 0xFFFFFFFFu;  // get time-out, in milliseconds otherwise
// This and kMqStaticHeap share the value 0xFFFF but belong to different fields, a queue id and a
// heap id, so use the name that matches the field.
constexpr uint16_t kMqInvalidQueue = 0xFFFF;
constexpr uint16_t kMqStaticHeap = 0xFFFF;
// The message heap that the host and every core know by one name.
constexpr const char* kMsgHeapName = "IPC_MSGQ_MSG_HEAP";

// The header at the start of every message.
struct MessageQMsgHeader {
    // rpx::MsgHead embeds this header at offset 0 and expects its own first field at 32. A change
    // of length here would move every RPX field and break the agreement with the remote core.
    uint32_t reserved0;
    uint32_t reserved1;
    uint32_t msgSize;
    uint16_t flags;
    uint16_t msgId;
    // Each queue is given as an id followed by a processor. Read as one 32-bit little-endian word,
    // the pair has the processor in the high half: id 5 on processor 2 reads as 0x00020005.
    uint16_t dstId;
    uint16_t dstProc;
    // The reply pair has the same order as the destination pair, so an answer can be addressed by
    // copying both halves across.
    uint16_t replyId;
    uint16_t replyProc;
    uint16_t srcProc;
    uint16_t heapId;
    uint16_t seqNum;
    uint16_t reserved;
};
static_assert(sizeof(MessageQMsgHeader) == 32, "MessageQ_MsgHeader");
static_assert(offsetof(MessageQMsgHeader, msgSize) == 8 && offsetof(MessageQMsgHeader, flags) == 12, "header sizes");
static_assert(offsetof(MessageQMsgHeader, replyId) == 20 && offsetof(MessageQMsgHeader, heapId) == 26, "header ids");
static_assert(offsetof(MessageQMsgHeader, seqNum) == 28, "header sequence");

struct MessageQConfigWire {
    uint32_t traceFlag;
    uint16_t numHeaps;
    uint16_t pad;
    uint32_t maxRuntimeEntries;
    uint32_t maxNameLen;
};
static_assert(sizeof(MessageQConfigWire) == 16, "MessageQ_Config");
struct MessageQParamsWire {
    uint32_t synchronizer;
    uint32_t reserved;
};
static_assert(sizeof(MessageQParamsWire) == 8, "MessageQ_Params");

// ---- ListMP (type 0xF3, 28 bytes, status last) ---------------------------------
using ListMPCmd = ArgsCmd<struct ListMPTag, 6>;
static_assert(sizeof(ListMPCmd) == 28 && offsetof(ListMPCmd, status) == 24, "ListMP record");
// ListMP records are as long as HeapMemMP ones, so their numbers coincide as well: kLmEmpty and
// kHeapAlloc both give 0xC01CF359.
constexpr uint32_t listCmd(uint32_t nr) { return cmdOf<ListMPCmd>(kTypeModule, nr); }
enum : uint32_t {
    kLmEmpty = 0x59, kLmGetHead = 0x5A, kLmGetTail = 0x5B, kLmPutHead = 0x5C, kLmPutTail = 0x5D,
    kLmInsert = 0x5E, kLmRemove = 0x5F, kLmNext = 0x60, kLmPrev = 0x61, kLmSharedMemReq = 0x62,
    kLmOpenByAddr = 0x63,
};
static_assert(listCmd(kLmOpenByAddr) == 0xC01CF363u, "ListMP open by address");

struct ListMPParamsWire {
    // Here gate comes first and name third, unlike the gate and heap parameter records, which
    // begin with name. A conversion copied from one of those would misplace the words.
    uint32_t gate;
    uint32_t sharedAddr;
    uint32_t name;
    uint16_t regionId;
    uint16_t pad;
};
static_assert(sizeof(ListMPParamsWire) == 16 && offsetof(ListMPParamsWire, regionId) == 12, "ListMP_Params");
struct ListMPConfigWire {
    uint32_t maxRuntimeEntries;
    uint32_t maxNameLen;
};
static_assert(sizeof(ListMPConfigWire) == 8, "ListMP_Config");
constexpr uint32_t kListRecordSize = 64;  // the list's record in shared memory

// ---- Ipc (type 0xF4, 20 bytes, status last) ---------------------------------------
using IpcCmd = ArgsCmd<struct IpcTag, 4>;
static_assert(sizeof(IpcCmd) == 20, "Ipc record");
// Ipc has a type of its own, 0xF4, so number 0x97 does not clash with the same number in the
// SharedRegion and ProcMgr types.
constexpr uint32_t ipcCmd(uint32_t nr) { return cmdOf<IpcCmd>(kTypeIpc, nr); }
enum : uint32_t {
    kIpcControl = 0x97, kIpcReadConfig = 0x98, kIpcWriteConfig = 0x99, kIpcAddTerminateEvent = 0x9A,
    kIpcRemoveTerminateEvent = 0x9B, kIpcRuntimeId = 0x9C,
};
static_assert(ipcCmd(kIpcControl) == 0xC014F497u && ipcCmd(kIpcRuntimeId) == 0xC014F49Cu, "Ipc numbers");

// ---- ProcMgr (type 0xE0, status first, size per command) -------------------------
// Generic ProcMgr record: the status word followed by argument words.
template <size_t N>
struct ProcMgrCmd {
    // The mirror image of ArgsCmd: the words start at offset 4, after the status. ProcMgrCmd<4>
    // and IpcCmd are both 20 bytes, but the status is at offset 0 in the first and at 16 in the
    // second.
    int32_t status;
    uint32_t w[N];
};
// Destroy carries nothing but a status. The general template would need an array of zero elements,
// which standard C++ does not allow, hence this specialisation.
template <>
struct ProcMgrCmd<0> {
    int32_t status;
};
static_assert(sizeof(ProcMgrCmd<0>) == 4 && sizeof(ProcMgrCmd<1>) == 8 && sizeof(ProcMgrCmd<4>) == 20 &&
                  sizeof(ProcMgrCmd<7>) == 32 && offsetof(ProcMgrCmd<2>, w) == 4,
              "ProcMgr records");
struct ProcMgrOpenCmd {
    // Open is not a plain ProcMgrCmd, since two 16-bit fields share the word at offset 4. The
    // handle follows at 8.
    int32_t status;
    uint16_t procId;
    uint16_t maxMemoryRegions;
    uint32_t handle;
};
static_assert(sizeof(ProcMgrOpenCmd) == 12, "ProcMgr open record");
struct ProcMgrCreateCmd {
    int32_t status;
    uint16_t procId;
    uint16_t maxMemoryRegions;
    // The parameters travel inside the record and not by address: 11 words from offset 8 take 44
    // bytes, which puts handle at 52.
    uint32_t params[11];
    uint32_t handle;
};
static_assert(sizeof(ProcMgrCreateCmd) == 56 && offsetof(ProcMgrCreateCmd, handle) == 52, "ProcMgr create record");

// ProcMgr records vary in length, so each command names its record type explicitly. Load uses
// seven words and a status, 32 bytes, and becomes 0xC020E0A2; naming the wrong type would still
// compile but give a different number.
template <class Rec>
constexpr uint32_t procCmd(uint32_t nr) { return cmdOf<Rec>(kTypeProcMgr, nr); }
constexpr uint32_t kCmdProcGetConfig = procCmd<ProcMgrCmd<1>>(0x97);
constexpr uint32_t kCmdProcSetup = procCmd<ProcMgrCmd<1>>(0x98);
constexpr uint32_t kCmdProcDestroy = procCmd<ProcMgrCmd<0>>(0x99);
constexpr uint32_t kCmdProcParamsInit = procCmd<ProcMgrCmd<2>>(0x9A);
constexpr uint32_t kCmdProcCreate = procCmd<ProcMgrCreateCmd>(0x9B);
constexpr uint32_t kCmdProcDelete = procCmd<ProcMgrCmd<1>>(0x9C);
constexpr uint32_t kCmdProcOpen = procCmd<ProcMgrOpenCmd>(0x9D);
constexpr uint32_t kCmdProcClose = procCmd<ProcMgrCmd<1>>(0x9E);
constexpr uint32_t kCmdProcGetAttachParams = procCmd<ProcMgrCmd<2>>(0x9F);
constexpr uint32_t kCmdProcAttach = procCmd<ProcMgrCmd<2>>(0xA0);
constexpr uint32_t kCmdProcDetach = procCmd<ProcMgrCmd<1>>(0xA1);
constexpr uint32_t kCmdProcLoad = procCmd<ProcMgrCmd<7>>(0xA2);
constexpr uint32_t kCmdProcUnload = procCmd<ProcMgrCmd<2>>(0xA3);
constexpr uint32_t kCmdProcGetStartParams = procCmd<ProcMgrCmd<2>>(0xA4);
constexpr uint32_t kCmdProcStart = procCmd<ProcMgrCmd<2>>(0xA5);
constexpr uint32_t kCmdProcStop = procCmd<ProcMgrCmd<1>>(0xA6);
constexpr uint32_t kCmdProcGetState = procCmd<ProcMgrCmd<2>>(0xA7);
constexpr uint32_t kCmdProcRead = procCmd<ProcMgrCmd<4>>(0xA8);
constexpr uint32_t kCmdProcWrite = procCmd<ProcMgrCmd<4>>(0xA9);
constexpr uint32_t kCmdProcControl = procCmd<ProcMgrCmd<3>>(0xAA);
// The numbering jumps from 0xAA to 0xAD here and later from 0xAF to 0xB1. The gaps must stay,
// because the numbers are fixed by the driver contract and not by position in this list.
constexpr uint32_t kCmdProcGetSymbolAddress = procCmd<ProcMgrCmd<4>>(0xAD);
constexpr uint32_t kCmdProcMap = procCmd<ProcMgrCmd<4>>(0xAE);
constexpr uint32_t kCmdProcUnmap = procCmd<ProcMgrCmd<4>>(0xAF);
constexpr uint32_t kCmdProcGetProcInfo = procCmd<ProcMgrCmd<3>>(0xB1);
constexpr uint32_t kCmdProcGetSectionInfo = procCmd<ProcMgrCmd<4>>(0xB2);
constexpr uint32_t kCmdProcGetSectionData = procCmd<ProcMgrCmd<4>>(0xB3);
constexpr uint32_t kCmdProcGetLoadedFileId = procCmd<ProcMgrCmd<2>>(0xB4);
// Same record as kCmdProcSetup, told apart by its number.
constexpr uint32_t kCmdProcSetup2 = procCmd<ProcMgrCmd<1>>(0xB5);
static_assert(kCmdProcCreate == 0xC038E09Bu && kCmdProcLoad == 0xC020E0A2u && kCmdProcSetup2 == 0xC008E0B5u,
              "ProcMgr numbers");
static_assert(kCmdProcDestroy == 0xC004E099u && kCmdProcRead == 0xC014E0A8u && kCmdProcGetProcInfo == 0xC010E0B1u,
              "ProcMgr record sizes");

struct ProcMgrConfigWire {
    uint32_t ipcModule;
    // An address and its length, which belong together: whoever sets one has to set the other.
    uint32_t params;
    uint32_t paramsLen;
};
static_assert(sizeof(ProcMgrConfigWire) == 12, "ProcMgr_Config");

// The address kinds below run from 0 to 4, so they are exactly the valid indexes of addr in
// ProcMgrAddrInfo. A further kind would enlarge that record and the map entry that contains it.
constexpr uint32_t kProcAddrTypes = 5;
enum : uint32_t {
    kAddrMasterKnlVirt = 0, kAddrMasterUsrVirt = 1, kAddrMasterPhys = 2, kAddrSlaveVirt = 3, kAddrSlavePhys = 4,
};
struct ProcMgrAddrInfo {
    // Five addresses fill offsets 0 to 19, then size is at 20, the cached flag at 24 and extra at
    // 28.
    uint32_t addr[kProcAddrTypes];
    uint32_t size;
    uint16_t isCached;
    uint16_t pad;
    uint32_t extra[2];
};
static_assert(sizeof(ProcMgrAddrInfo) == 36, "ProcMgr_AddrInfo");
struct ProcMgrMappedEntry {
    // The embedded information takes 36 bytes, so srcAddrType is at 36, mapMask at 40 and inUse at
    // 44.
    ProcMgrAddrInfo info;
    uint32_t srcAddrType;
    uint32_t mapMask;
    uint16_t inUse;
    uint16_t unused0;
};
static_assert(sizeof(ProcMgrMappedEntry) == 48 && offsetof(ProcMgrMappedEntry, inUse) == 44, "memory-map entry");
struct ProcMgrProcInfoHead {
    uint32_t procType;
    uint16_t bootMode;
    uint16_t numMemEntries;
};
static_assert(sizeof(ProcMgrProcInfoHead) == 8 && offsetof(ProcMgrProcInfoHead, numMemEntries) == 6, "ProcMgr_ProcInfo");

// Processor states the stand-in reports.
enum : uint32_t {
    // The values are not a pure scale of progress: unavailable, 5, is numerically above running,
    // 4, so a test such as state >= kProcStateLoaded would accept it too.
    kProcStateUnknown = 0, kProcStatePowered = 1, kProcStateReset = 2, kProcStateLoaded = 3,
    kProcStateRunning = 4, kProcStateUnavailable = 5,
};

// ---- RingIO (type 0xF3, 40 bytes) and RingIOShm (8 bytes), status last -------------
using RingIOCmd = ArgsCmd<struct RingIOTag, 9>;
static_assert(sizeof(RingIOCmd) == 40, "RingIO record");
struct RingIOShmCmd {
    uint32_t arg;  // a config or parameters address
    int32_t status;
};
static_assert(sizeof(RingIOShmCmd) == 8 && offsetof(RingIOShmCmd, status) == 4, "RingIOShm record");
// RingIO and RingIOShm share type and numbers but not record size, so setup is 0xC028F352 here and
// 0xC008F352 for ringShmCmd. Using the wrong helper selects the other module's command.
constexpr uint32_t ringCmd(uint32_t nr) { return cmdOf<RingIOCmd>(kTypeModule, nr); }
// With an 8-byte record, setup equals kCmdNotifySetup as a number, 0xC008F352, although Notify's
// status is at offset 0 and this one's at 4.
constexpr uint32_t ringShmCmd(uint32_t nr) { return cmdOf<RingIOShmCmd>(kTypeModule, nr); }
enum : uint32_t {
    // The list leaves out 0x69, between set-attribute and flush; do not renumber to close the gap.
    kRgGetValidSize = 0x5D, kRgGetEmptySize = 0x5E, kRgGetValidAttrSize = 0x5F, kRgGetEmptyAttrSize = 0x60,
    kRgGetAcquiredOffset = 0x61, kRgGetAcquiredSize = 0x62, kRgGetWaterMark = 0x63, kRgAcquire = 0x64,
    kRgRelease = 0x65, kRgCancel = 0x66, kRgGetAttribute = 0x67, kRgSetAttribute = 0x68, kRgFlush = 0x6A,
    kRgSharedMemReq = 0x6B, kRgRegisterNotifier = 0x6C, kRgUnregisterNotifier = 0x6D, kRgSetNotifyType = 0x6E,
    kRgSetWaterMark = 0x6F, kRgOpenByAddr = 0x70,
};
static_assert(ringCmd(kRgOpenByAddr) == 0xC028F370u && ringShmCmd(kNrSetup) == 0xC008F352u, "RingIO numbers");

// Statuses of a short acquire: the space asked for wraps at the buffer's end (-20),
// or less than asked is there (-22); what is there is still handed out.
constexpr int32_t kRingIOShortWrap = -20;
// Not the same case as kRingIOShortWrap: there the limit is the end of the buffer, so more may be
// available beyond the wrap, whereas here the amount present is the limit.
constexpr int32_t kRingIOShortData = -22;

struct RingIOParamsWire {
    // Three 16-bit region ids and one pad fill offsets 4 to 11, so the data size is at 12. Note
    // the order that follows: the data size comes before the control address, and footBufSize
    // stands between the attribute size and the attribute address.
    uint32_t name;
    uint16_t ctrlRegionId;
    uint16_t dataRegionId;
    uint16_t attrRegionId;
    uint16_t pad0;
    uint32_t dataSharedAddrSize;
    uint32_t ctrlSharedAddr;
    uint32_t dataSharedAddr;
    uint32_t attrSharedAddrSize;
    uint32_t footBufSize;
    uint32_t attrSharedAddr;
    uint32_t remoteProcId;
    uint32_t gate;
    uint32_t interfaceType;
};
static_assert(sizeof(RingIOParamsWire) == 48, "RingIO_Params");
static_assert(offsetof(RingIOParamsWire, ctrlSharedAddr) == 16 && offsetof(RingIOParamsWire, dataSharedAddr) == 20,
              "RingIO_Params words 4 and 5");
static_assert(offsetof(RingIOParamsWire, attrSharedAddr) == 32 && offsetof(RingIOParamsWire, gate) == 40,
              "RingIO_Params words 8 and 10");
struct RingIOOpenParamsWire {
    uint32_t flags;
    uint32_t openMode;  // 0 reader, 1 writer
};
static_assert(sizeof(RingIOOpenParamsWire) == 8, "RingIO open parameters");
struct RingIOConfigWire {
    // The name length comes first and the instance count second; ClientNotifyMgrConfigWire and
    // FrameConfig have them the other way round.
    uint32_t maxNameLen;
    uint32_t maxInstances;
};
static_assert(sizeof(RingIOConfigWire) == 8, "RingIO_Config");
using RingIOShmConfigWire = ReservedConfig<struct RingIOShmTag>;
static_assert(sizeof(RingIOShmConfigWire) == 4, "RingIOShm_Config");

// ---- ClientNotifyMgr (type 0xF3, 32 bytes, status last) ----------------------------------
using ClientNotifyMgrCmd = ArgsCmd<struct ClientNotifyMgrTag, 7>;
static_assert(sizeof(ClientNotifyMgrCmd) == 32, "ClientNotifyMgr record");
constexpr uint32_t cnmCmd(uint32_t nr) { return cmdOf<ClientNotifyMgrCmd>(kTypeModule, nr); }
static_assert(cnmCmd(kNrDelete) == 0xC020F356u, "ClientNotifyMgr numbers");

struct ClientNotifyMgrConfigWire {
    uint32_t maxInstances;
    uint32_t maxNameLen;
    uint32_t eventNo;
    uint32_t reserved;
};
static_assert(sizeof(ClientNotifyMgrConfigWire) == 16, "ClientNotifyMgr_Config");
struct ClientNotifyMgrParamsWire {
    uint32_t name;
    uint32_t word1;
    // The 16-bit fields openFlag, cacheFlags and regionId each have a pad behind them, which keeps
    // the words after them on multiples of four and the total at 44.
    uint16_t openFlag;
    uint16_t pad0;
    uint32_t word3;
    uint32_t sharedAddr;
    uint32_t sharedAddrSize;
    uint32_t gate;
    uint16_t cacheFlags;
    uint16_t pad1;
    uint32_t numNotifyEntries;
    uint32_t numSubNotifyEntries;
    uint16_t regionId;
    uint16_t pad2;
};
static_assert(sizeof(ClientNotifyMgrParamsWire) == 44, "ClientNotifyMgr_Params");
static_assert(offsetof(ClientNotifyMgrParamsWire, sharedAddr) == 16 && offsetof(ClientNotifyMgrParamsWire, regionId) == 40,
              "ClientNotifyMgr_Params offsets");

// Sizes both byte arrays of the client entry. It also equals the number of bits in the two words
// of waitMask, so raising it would need a change to more than the arrays.
constexpr uint32_t kCnmMaxSubEntries = 64;
struct ClientNotifyMgrSharedCtrl {
    // Opaque here; the 12 bytes hold eventNo at offset 12.
    uint8_t kernel0[12];
    uint32_t eventNo;
    uint32_t kernel1;
    uint32_t numNotifyEntries;
    uint32_t numSubNotifyEntries;
    uint32_t numActiveClients;
    uint16_t instId;
    uint16_t unused;
};
static_assert(sizeof(ClientNotifyMgrSharedCtrl) == 36 && offsetof(ClientNotifyMgrSharedCtrl, instId) == 32,
              "ClientNotifyMgr_SharedCtrl");
struct ClientNotifyMgrClientEntry {
    // The byte fields fill offsets 26 to 155 and bring the entry to 156 bytes, a multiple of four.
    // In an array of entries the 32-bit words therefore stay aligned as long as the first entry
    // is.
    uint32_t clientHandle;
    uint32_t waterMark1;
    uint32_t waterMark2;
    uint32_t waitMask[2];
    uint16_t procId;
    uint16_t notifyType;
    uint16_t isValid;
    uint8_t waitOnMultiple;
    uint8_t notifyEnabled[kCnmMaxSubEntries];
    // One byte per sub-entry, so a count cannot exceed 255 without wrapping.
    uint8_t notifyCount[kCnmMaxSubEntries];
    uint8_t forceNotify;
};
static_assert(sizeof(ClientNotifyMgrClientEntry) == 156, "ClientNotifyMgr_ClientEntry");
static_assert(offsetof(ClientNotifyMgrClientEntry, notifyEnabled) == 27 && offsetof(ClientNotifyMgrClientEntry, forceNotify) == 155,
              "ClientNotifyMgr_ClientEntry offsets");

// ---- FrameQBufMgr (36 bytes) and FrameQ (40 bytes), type 0xF3, status last ----------------
using FrameQBufMgrCmd = ArgsCmd<struct FrameQBufMgrTag, 8>;
static_assert(sizeof(FrameQBufMgrCmd) == 36, "FrameQBufMgr record");
using FrameQCmd = ArgsCmd<struct FrameQTag, 9>;
static_assert(sizeof(FrameQCmd) == 40, "FrameQ record");
// The 36-byte record separates these numbers from FrameQ's 40-byte ones: number 0x5F is 0xC024F35F
// here, a free, and 0xC028F35F through fqCmd, a vectored put.
constexpr uint32_t fqbmCmd(uint32_t nr) { return cmdOf<FrameQBufMgrCmd>(kTypeModule, nr); }
// FrameQ and RingIO records are both 40 bytes, so their command words can coincide: kFqGet and
// kRgGetEmptyAttrSize are both 0xC028F360.
constexpr uint32_t fqCmd(uint32_t nr) { return cmdOf<FrameQCmd>(kTypeModule, nr); }
enum : uint32_t {
    // Equivalent operations have different numbers in the two frame modules. The free-frame count
    // is 0x6C here and 0x6B for FrameQ, where 0x6C is the vectored form, so kFb values belong with
    // fqbmCmd and kFq values with fqCmd.
    kFbGetHandle = 0x5B, kFbAlloc = 0x5D, kFbAllocv = 0x5E, kFbFree = 0x5F, kFbDup = 0x65, kFbDupv = 0x66,
    kFbRegisterNotifier = 0x67, kFbUnregisterNotifier = 0x68, kFbTranslateAddr = 0x69, kFbShMemParamsInit = 0x6B,
    kFbGetNumFreeFrames = 0x6C, kFbGetvNumFreeFrames = 0x6D,
};
enum : uint32_t {
    kFqPut = 0x5E, kFqPutv = 0x5F, kFqGet = 0x60, kFqGetv = 0x61, kFqGetNumFrames = 0x64, kFqGetvNumFrames = 0x65,
    kFqControl = 0x66, kFqRegisterNotifier = 0x67, kFqUnregisterNotifier = 0x68, kFqShMemParamsInit = 0x69,
    kFqShMemSharedMemReq = 0x6A, kFqGetNumFreeFrames = 0x6B, kFqGetvNumFreeFrames = 0x6C,
};
static_assert(fqbmCmd(kFbGetvNumFreeFrames) == 0xC024F36Du && fqCmd(kFqGetvNumFreeFrames) == 0xC028F36Cu, "frame numbers");
constexpr uint32_t kFrameQMaxFramesInVApi = 64;
// With kFrameMaxPools this sets the dimensions of the size table in FrameQBufMgrShMemParamsWire;
// the literal 424 there depends on both limits.
constexpr uint32_t kFrameMaxBufs = 8;
constexpr uint32_t kFrameMaxPools = 8;

template <class Module>
struct FrameConfig {
    uint32_t maxInstances;
    uint32_t maxNameLen;
    uint32_t reserved;
};
using FrameQBufMgrConfigWire = FrameConfig<struct FrameQBufMgrTag>;
using FrameQConfigWire = FrameConfig<struct FrameQTag>;
static_assert(sizeof(FrameQBufMgrConfigWire) == 12, "FrameQBufMgr_Config");
static_assert(sizeof(FrameQConfigWire) == 12 && offsetof(FrameQConfigWire, reserved) == 8, "FrameQ_Config");

// Buffer-manager parameters: the fields the library converts sit at fixed
// offsets; the pool description after them is the stand-in's.
struct FrameQBufMgrShMemParamsWire {
    uint32_t cpuAccessFlags;
    uint32_t interfaceType;    // 4
    uint32_t name;             // 8
    uint32_t reserved0;
    uint32_t gate;             // 16
    uint32_t localProtect;
    uint32_t remoteProtect;
    // Each of the three memory areas is described by an address, a size and a region id in that
    // order, at 28, 48 and 60.
    uint32_t sharedAddr;       // 28
    uint32_t sharedAddrSize;
    uint16_t regionId;         // 36
    uint16_t pad0;
    uint32_t numFreeFramePools;
    uint32_t bufInterfaceType; // 44
    uint32_t sharedAddrHdrBuf; // 48
    uint32_t sharedAddrHdrBufSize;
    uint16_t hdrBufRegionId;   // 56
    uint16_t pad1;
    uint32_t sharedAddrFrmBuf; // 60
    uint32_t sharedAddrFrmBufSize;
    uint16_t frmBufRegionId;   // 68
    uint16_t pad2;
    // The three arrays from here on have one slot per pool, at most eight, so numFreeFramePools
    // must not exceed kFrameMaxPools.
    uint32_t numFreeFramesPerPool[kFrameMaxPools];     // 72
    uint32_t numFrameBufsPerFrame[kFrameMaxPools];     // 104
    uint32_t frameHeaderBufSize[kFrameMaxPools];       // 136
    // Rows are pools and columns are buffers. The size for pool 1, buffer 2 is at 168 + (1 * 8 +
    // 2) * 4 = 208.
    uint32_t frameBufSize[kFrameMaxPools][kFrameMaxBufs];  // 168
    // The named fields end at 168 + 8 * 8 * 4 = 424, and this fills the remaining 940 bytes. A new
    // field before it has to be subtracted from the filler to keep the total at 1364.
    uint8_t reserved[1364 - 424];
};
static_assert(sizeof(FrameQBufMgrShMemParamsWire) == 1364, "FrameQBufMgr_ShMem_Params");
static_assert(offsetof(FrameQBufMgrShMemParamsWire, gate) == 16 && offsetof(FrameQBufMgrShMemParamsWire, sharedAddr) == 28 &&
                  offsetof(FrameQBufMgrShMemParamsWire, bufInterfaceType) == 44 &&
                  offsetof(FrameQBufMgrShMemParamsWire, sharedAddrHdrBuf) == 48 &&
                  offsetof(FrameQBufMgrShMemParamsWire, sharedAddrFrmBuf) == 60,
              "FrameQBufMgr_ShMem_Params offsets");
struct FrameQBufMgrOpenParamsWire {
    uint32_t name;
    uint32_t word1;
    uint32_t sharedAddr;
};
static_assert(sizeof(FrameQBufMgrOpenParamsWire) == 12, "FrameQBufMgr_ShMem_OpenParams");
// The start of a buffer manager's control structure (and its name-server value).
struct FrameQBufMgrInstInfo {
    uint32_t interfaceType;
    uint32_t instId;
    uint32_t bufInterfaceType;
    // Shared-region pointers and not local addresses, because the structure is read by others with
    // their own mappings; each reader has to translate them.
    uint32_t cnmSrptr;
    uint32_t gateSrptr;
    uint32_t reserved[3];
};
static_assert(sizeof(FrameQBufMgrInstInfo) == 32, "FrameQBufMgr instance information");

struct FrameQShMemParamsWire {
    // Offsets 0 to 39 match FrameQBufMgrShMemParamsWire field for field. From 40 on the records
    // differ, so common code may touch just that first part.
    uint32_t cpuAccessFlags;
    uint32_t interfaceType;      // 4
    uint32_t name;               // 8
    uint32_t reserved0;
    uint32_t gate;               // 16
    uint32_t localProtect;
    uint32_t remoteProtect;
    uint32_t sharedAddr;         // 28
    uint32_t sharedAddrSize;
    uint16_t regionId;           // 36
    uint16_t pad;
    uint32_t numNotifyEntries;   // 40
    uint32_t numSubNotifyEntries;// 44
    uint32_t bufMgrOpenWord;     // 48
    uint32_t frameQBufMgrName;   // 52
    // The buffer manager can be described by name or by shared address; both words are present,
    // next to the word that goes with opening it.
    uint32_t frameQBufMgrSharedAddr;  // 56
};
static_assert(sizeof(FrameQShMemParamsWire) == 60 && offsetof(FrameQShMemParamsWire, frameQBufMgrSharedAddr) == 56,
              "FrameQ_ShMem_Params");
struct FrameQOpenParamsWire {
    uint32_t name;
    // At offset 4 here but at 8 in FrameQBufMgrOpenParamsWire, so the two open records are not
    // interchangeable.
    uint32_t sharedAddr;
    uint32_t openMode;
    uint32_t bufMgrOpenWord;
};
static_assert(sizeof(FrameQOpenParamsWire) == 16, "FrameQ_ShMem_OpenParams");
struct FrameQInstInfo {
    uint32_t interfaceType;
    uint32_t instId;
    // Two words earlier fields than these differ from the buffer manager's structure, which has
    // bufInterfaceType at 8 and this pointer at 12. Check which structure is at hand before
    // reading it.
    uint32_t cnmSrptr;
    uint32_t gateSrptr;
    uint32_t bufMgrSrptr;  // 16
    // The name is stored in place, 36 bytes including any terminator, so it stays readable without
    // translating an address.
    char bufMgrName[36];   // 20
};
static_assert(sizeof(FrameQInstInfo) == 56 && offsetof(FrameQInstInfo, bufMgrName) == 20, "FrameQ instance information");

// The frame header (buffer descriptors follow at 24).
struct FrameBufInfoWire {
    uint32_t frmBuffer;
    uint32_t bufSize;
    uint32_t dataStartOffset;
    uint32_t validSize;
    uint32_t reserved[4];
};
static_assert(sizeof(FrameBufInfoWire) == 32, "FrameQ_FrameBufInfo");
struct FrameHeaderWire {
    // The kernel-owned bytes are kept as filler so that the named fields fall on their checked
    // offsets: 10, 12 and 21, with the descriptors at 24.
    uint8_t kernel0[10];
    uint16_t headerSize;
    uint32_t frameBufMgrId;
    uint8_t kernel1[5];
    uint8_t numFrameBuffers;
    uint8_t kernel2[2];
    // Declared with one element but used as the start of a run of descriptors. For n buffers the
    // header spans 24 + 32 * n bytes, 120 for three, while sizeof gives 56; do not use sizeof to
    // copy or step over a header.
    FrameBufInfoWire frameBufInfo[1];
};
static_assert(offsetof(FrameHeaderWire, headerSize) == 10 && offsetof(FrameHeaderWire, frameBufMgrId) == 12 &&
                  offsetof(FrameHeaderWire, numFrameBuffers) == 21 && offsetof(FrameHeaderWire, frameBufInfo) == 24,
              "frame header");

#pragma pack(pop)

}  // namespace coreipc
