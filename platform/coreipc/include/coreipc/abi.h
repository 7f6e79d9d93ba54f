// Command numbers and records of the CoreIpc driver ("/dev/coreipc_*").
//
// Every record crosses the user/kernel boundary, so each is packed with its
// size checked. Addresses in records are 32-bit (see addr.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace coreipc {

// _IOWR numbering: direction 3 in bits 30-31, record size in bits 16-29,
// type in bits 8-15, number in bits 0-7.
constexpr uint32_t iowr(uint32_t type, uint32_t nr, uint32_t size)
{
    // A size above 0x3FFF loses its high bits instead of spilling into the direction bits: 0x4000
    // would be encoded as 0. Records have to stay below 16 KiB for the number to tell their true
    // size.
    return 0xC0000000u | ((size & 0x3FFFu) << 16) | ((type & 0xFFu) << 8) | (nr & 0xFFu);
}
// These three take apart what iowr put together: 0xC018F351 gives type 0xF3, number 0x51 and size
// 0x18, which is 24.
constexpr uint32_t cmdType(uint32_t cmd) { return (cmd >> 8) & 0xFFu; }
constexpr uint32_t cmdNr(uint32_t cmd) { return cmd & 0xFFu; }
constexpr uint32_t cmdSize(uint32_t cmd) { return (cmd >> 16) & 0x3FFFu; }
static_assert(iowr(0xF3, 0x51, 24) == 0xC018F351u, "ioctl numbering");

// Several modules share a type and reuse its numbers, so type and number alone do not name a
// command. The record size often tells them apart, but not in every case: see the Notify numbers
// below.
constexpr uint32_t kTypeSharedRegion = 0xF2;  // also the trace command
constexpr uint32_t kTypeModule = 0xF3;
constexpr uint32_t kTypeIpc = 0xF4;
constexpr uint32_t kTypeMultiProc = 0xF9;  // also NameServer, cache, mapping
constexpr uint32_t kTypeProcMgr = 0xE0;

// Standard command numbers of the 0xF3 modules.
enum : uint32_t {
    // Notify follows this list only up to 0x53; from 0x54 on it has its own meanings, so these
    // names must not be used to build its commands.
    kNrGetConfig = 0x51, kNrSetup = 0x52, kNrDestroy = 0x53, kNrParamsInit = 0x54,
    kNrCreate = 0x55, kNrDelete = 0x56, kNrOpen = 0x57, kNrClose = 0x58,
};

// Part of the ABI, as it sizes the name list in MultiProcConfig: one more processor would add 32
// bytes and move the id.
constexpr uint32_t kMaxProcessors = 10;
constexpr uint16_t kInvalidProcId = 0xFFFF;
// All bits set, as with the invalid ids. Zero is therefore not the invalid mark, and a cleared
// field does not read as "none".
constexpr uint32_t kInvalidSRPtr = 0xFFFFFFFFu;
constexpr uint16_t kInvalidRegionId = 0xFFFF;
constexpr uint32_t kMaxRegions = 64;

// Driver statuses shared with the library.
constexpr int32_t kSOk = 0;
// Positive, whereas the kE values are negative, so failure has to be tested as below zero and not
// as non-zero.
constexpr int32_t kSAlready = 1;
constexpr int32_t kEFail = -1;
constexpr int32_t kEInvalidArg = -2;
constexpr int32_t kEMemory = -3;
constexpr int32_t kENotFound = -5;
constexpr int32_t kETimeout = -6;
constexpr int32_t kEInvalidState = -7;
constexpr int32_t kEOsFailure = -8;
constexpr int32_t kEInvalidEvent = -14;
constexpr int32_t kEReservedEvent = -17;

#pragma pack(push, 1)

// ---- MultiProc (type 0xF9, 8 bytes, status last) ---------------------------
struct MultiProcConfig {
    // Packing removes the compiler's padding, so the pad fields here and below are written out to
    // keep later words on 4-byte offsets. Here 4 + 10 * 32 puts id at 324, and pad brings the
    // total to 328.
    int32_t numProcessors;
    char nameList[kMaxProcessors][32];
    uint16_t id;
    uint16_t pad;
};
static_assert(sizeof(MultiProcConfig) == 328, "MultiProc_Config");
static_assert(offsetof(MultiProcConfig, id) == 324, "MultiProc_Config.id");

struct MultiProcCmd {
    // The command number decides which of the two meanings applies; the record itself does not
    // tell.
    uint32_t arg;  // config address, or the id in the low 16 bits
    int32_t status;
};
static_assert(sizeof(MultiProcCmd) == 8, "MultiProc record");
constexpr uint32_t kCmdMultiProcSetup = iowr(kTypeMultiProc, 0x31, 8);
constexpr uint32_t kCmdMultiProcDestroy = iowr(kTypeMultiProc, 0x32, 8);
constexpr uint32_t kCmdMultiProcGetConfig = iowr(kTypeMultiProc, 0x33, 8);
constexpr uint32_t kCmdMultiProcSetLocalId = iowr(kTypeMultiProc, 0x34, 8);
static_assert(kCmdMultiProcSetup == 0xC008F931u, "MultiProc setup");

// ---- NameServer (type 0xF9, 32 bytes, status last) --------------------------
struct NameServerCmd {
    // What each word holds depends on the command. The record has the same length for them all, so
    // status stays at offset 28.
    uint32_t args[7];
    int32_t status;
};
static_assert(sizeof(NameServerCmd) == 32, "NameServer record");
enum : uint32_t {
    // These overlap the MultiProc and cache numbers of the same type, and only the size separates
    // them: 0x32 is 0xC008F932 for MultiProc destroy, 0xC010F932 for cache write-back and
    // 0xC020F932 here.
    kNsSetup = 0x32, kNsDestroy = 0x33, kNsParamsInit = 0x34, kNsCreate = 0x35, kNsDelete = 0x36,
    kNsAdd = 0x39, kNsGet = 0x3B, kNsGetLocal = 0x3C, kNsMatch = 0x3D, kNsRemove = 0x3E,
    kNsRemoveEntry = 0x3F, kNsGetHandle = 0x40, kNsIsRegistered = 0x41, kNsGetConfig = 0x42,
    kNsOpen = 0x43, kNsClose = 0x44,
};
constexpr uint32_t nsCmd(uint32_t nr) { return iowr(kTypeMultiProc, nr, 32); }
static_assert(nsCmd(kNsAdd) == 0xC020F939u, "NameServer add");

struct NameServerConfigWire {
    uint32_t reserved;
};
static_assert(sizeof(NameServerConfigWire) == 4, "NameServer_Config");

struct NameServerParamsWire {
    // The size check cannot notice two fields of equal width changing places, so the order of
    // these words has to be kept by hand, as in the other parameter records.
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
    // The offsets run 0, 4, 8, 10, 12, then pad0 at 14, so that cacheLineSize starts at 16; pad1
    // does the same for name at 24. The checks below pin the fields around the 16-bit flags, where
    // a dropped pad would shift what follows.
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
    // 28 + 4 + 4 bytes. This equals the size of SharedRegionCmd by coincidence: that record ends
    // in a status, this one in a heap word, so the two are not interchangeable.
    SharedRegionEntryWire entry;
    uint32_t reservedSize;
    uint32_t heap;
};
static_assert(sizeof(SharedRegionRegion) == 36, "SharedRegion_Region");

struct SharedRegionCmd {
    uint32_t args[8];
    int32_t status;
};
static_assert(sizeof(SharedRegionCmd) == 36, "SharedRegion record");
static_assert(offsetof(SharedRegionCmd, status) == 32, "SharedRegion status");
enum : uint32_t {
    // 0x97 is also the number of the trace command of this type. They differ in size only:
    // 0xC024F297 here, 0xC010F297 for trace.
    kSrGetConfig = 0x97, kSrSetup = 0x98, kSrDestroy = 0x99, kSrStart = 0x9A, kSrStop = 0x9B,
    kSrAttach = 0x9C, kSrDetach = 0x9D, kSrGetHeap = 0x9E, kSrClearEntry = 0x9F, kSrSetEntry = 0xA0,
    kSrReserveMemory = 0xA1, kSrClearReservedMemory = 0xA2, kSrGetRegionInfo = 0xA3,
};
constexpr uint32_t srCmd(uint32_t nr) { return iowr(kTypeSharedRegion, nr, 36); }
static_assert(srCmd(kSrSetEntry) == 0xC024F2A0u, "SharedRegion set entry");

// ---- Notify (type 0xF3, size per command, status first) ---------------------
struct NotifyConfigWire {
    uint32_t numEvents;
    uint32_t sendEventPollCount;
    uint32_t numIntLines;
    uint32_t reservedEvents;
};
static_assert(sizeof(NotifyConfigWire) == 16, "Notify_Config");

struct NotifyAddrCmd {  // get config, setup
    // From here on the Notify records carry status in the first word. Code written for the records
    // above, which look for it in the last word, would read the address instead.
    int32_t status;
    uint32_t addr;
};
static_assert(sizeof(NotifyAddrCmd) == 8, "Notify config record");

struct NotifyStatusCmd {  // destroy
    // Four bytes, so the destroy command is 0xC004F353.
    int32_t status;
};

struct NotifyRegisterCmd {  // register, unregister, register single, unregister single
    // Four commands share this layout and only their numbers tell them apart. The callback, its
    // argument and the pid are fields of NotifyEventPacket too.
    int32_t status;
    uint16_t procId;
    uint16_t lineId;
    uint32_t eventId;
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
    // A 16-bit flag; without the pad after it the record would be 18 bytes, and the send command
    // number would change with it.
    uint16_t waitClear;
    uint16_t pad;
};
static_assert(sizeof(NotifySendCmd) == 20, "Notify send record");

struct NotifyLineCmd {  // disable (key out), line registered (flag out)
    // The direction of value depends on the command: both uses return something in it, a key or a
    // flag.
    int32_t status;
    uint16_t procId;
    uint16_t lineId;
    uint32_t value;
};
static_assert(sizeof(NotifyLineCmd) == 12, "Notify line record");

struct NotifyRestoreCmd {
    // The key comes before the ids, while NotifyLineCmd has its value after them. Both records are
    // 12 bytes, so a mix-up passes the size checks and puts the ids where the key belongs.
    int32_t status;
    uint32_t key;
    uint16_t procId;
    uint16_t lineId;
};
static_assert(sizeof(NotifyRestoreCmd) == 12, "Notify restore record");

struct NotifyEventCmd {  // disable event, enable event
    // Laid out like NotifyLineCmd, but the last word names an event and goes in.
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
    // The answer is 16 bits wide and shares its word with pad, so a reader taking all 32 bits
    // would depend on the pad being zero.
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

// The size comes from the record type, so adding a field to a record also changes its command
// number. Library and driver then have to be built from the same definitions.
constexpr uint32_t kCmdNotifyGetConfig = iowr(kTypeModule, 0x51, sizeof(NotifyAddrCmd));
constexpr uint32_t kCmdNotifySetup = iowr(kTypeModule, 0x52, sizeof(NotifyAddrCmd));
constexpr uint32_t kCmdNotifyDestroy = iowr(kTypeModule, 0x53, sizeof(NotifyStatusCmd));
// The same number as heapBufCmd(kNrParamsInit): both are type 0xF3, number 0x54 and 24 bytes,
// 0xC018F354. The size does not separate these two, so a number has to be read together with the
// device it was issued on.
constexpr uint32_t kCmdNotifyRegister = iowr(kTypeModule, 0x54, sizeof(NotifyRegisterCmd));
constexpr uint32_t kCmdNotifyUnregister = iowr(kTypeModule, 0x55, sizeof(NotifyRegisterCmd));
constexpr uint32_t kCmdNotifySend = iowr(kTypeModule, 0x56, sizeof(NotifySendCmd));
constexpr uint32_t kCmdNotifyDisable = iowr(kTypeModule, 0x57, sizeof(NotifyLineCmd));
constexpr uint32_t kCmdNotifyRestore = iowr(kTypeModule, 0x58, sizeof(NotifyRestoreCmd));
constexpr uint32_t kCmdNotifyDisableEvent = iowr(kTypeModule, 0x59, sizeof(NotifyEventCmd));
constexpr uint32_t kCmdNotifyEnableEvent = iowr(kTypeModule, 0x5A, sizeof(NotifyEventCmd));
constexpr uint32_t kCmdNotifyAttach = iowr(kTypeModule, 0x5B, sizeof(NotifyAttachCmd));
constexpr uint32_t kCmdNotifyDetach = iowr(kTypeModule, 0x5C, sizeof(NotifyDetachCmd));
// The size field matches the record carried (status and process id).
constexpr uint32_t kCmdNotifyFrontAttach = iowr(kTypeModule, 0x5D, sizeof(NotifyPidCmd));
constexpr uint32_t kCmdNotifyFrontDetach = iowr(kTypeModule, 0x5E, sizeof(NotifyPidCmd));
constexpr uint32_t kCmdNotifyLineRegistered = iowr(kTypeModule, 0x5F, sizeof(NotifyLineCmd));
constexpr uint32_t kCmdNotifySharedMemReq = iowr(kTypeModule, 0x60, sizeof(NotifyShMemCmd));
constexpr uint32_t kCmdNotifyRegisterSingle = iowr(kTypeModule, 0x61, sizeof(NotifyRegisterCmd));
constexpr uint32_t kCmdNotifyUnregisterSingle = iowr(kTypeModule, 0x62, sizeof(NotifyRegisterCmd));
constexpr uint32_t kCmdNotifyEventAvailable = iowr(kTypeModule, 0x63, sizeof(NotifyAvailCmd));
static_assert(kCmdNotifyRegister == 0xC018F354u && kCmdNotifySend == 0xC014F356u, "Notify numbers");
static_assert(kCmdNotifyFrontAttach == 0xC008F35Du, "front-end attach carries 8 bytes");

// One event delivered by read() on the Notify device.
struct NotifyEventPacket {
    // Unlike the command records, this one has no status. Its layout is fixed at 40 bytes, with
    // pads after procId, lineId and isExit that keep the words after them aligned.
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
struct GateMPCmd {
    // Four words and a status, so status is at offset 16.
    uint32_t args[4];
    int32_t status;
};
static_assert(sizeof(GateMPCmd) == 20, "GateMP record");
// Always encodes 20 bytes. gateCmd(kNrDelete) comes out as 0xC014F356, the same value as
// kCmdNotifySend.
constexpr uint32_t gateCmd(uint32_t nr) { return iowr(kTypeModule, nr, 20); }
enum : uint32_t {
    // Starts right after kNrClose (0x58), so the standard numbers and these can be used with
    // gateCmd side by side.
    kGateEnter = 0x59, kGateLeave = 0x5A, kGateSharedMemReq = 0x5B, kGateOpenByAddr = 0x5C,
    kGateGetDefaultRemote = 0x5D, kGateSetReserved = 0x5E, kGateGetSharedAddr = 0x5F,
};

struct GateMPParamsWire {
    uint32_t name;
    uint16_t regionId;
    uint16_t pad;
    uint32_t sharedAddr;
    uint32_t localProtect;
    uint32_t remoteProtect;
};
static_assert(sizeof(GateMPParamsWire) == 20, "GateMP_Params");
// Differs from the 20 bytes that gateCmd puts in, so a command with this record has to be built
// with iowr directly.
constexpr uint32_t kGateCreateRecordSize = 28;

struct GateMPConfigWire {
    uint32_t numResources;
    uint32_t maxNameLen;
    uint32_t maxRunTimeEntries;
    uint32_t defaultProtection;
};
static_assert(sizeof(GateMPConfigWire) == 16, "GateMP_Config");

// ---- Heaps (type 0xF3; HeapMemMP 28 bytes, HeapBufMP 24 bytes, status last) --
struct HeapMemMPCmd {
    // One word more than the HeapBufMP record, which puts status at 24 here and at 20 there. The
    // size in the command number is what tells the two heaps apart.
    uint32_t args[6];
    int32_t status;
};
static_assert(sizeof(HeapMemMPCmd) == 28, "HeapMemMP record");
struct HeapBufMPCmd {
    uint32_t args[5];
    int32_t status;
};
static_assert(sizeof(HeapBufMPCmd) == 24, "HeapBufMP record");
enum : uint32_t {
    // 0x5E has two meanings: restore for HeapMemMP, open by address for HeapBufMP, whose
    // counterpart in HeapMemMP is 0x5F. The enum does not stop a name from going to the wrong
    // builder: heapBufCmd(kHeapMemRestore) is 0xC018F35E, the HeapBufMP open.
    kHeapAlloc = 0x59, kHeapFree = 0x5A, kHeapSharedMemReq = 0x5B, kHeapGetStats = 0x5C,
    kHeapGetExtendedStats = 0x5D, kHeapMemRestore = 0x5E, kHeapBufOpenByAddr = 0x5E,
    kHeapMemOpenByAddr = 0x5F,
};
constexpr uint32_t heapMemCmd(uint32_t nr) { return iowr(kTypeModule, nr, 28); }
constexpr uint32_t heapBufCmd(uint32_t nr) { return iowr(kTypeModule, nr, 24); }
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
    // The 16-bit regionId and exact are each followed by a pad. Together they make one word
    // apiece, which leaves gate at 28, or word 7.
    uint32_t name;
    uint16_t regionId;
    uint16_t pad0;
    uint32_t sharedAddr;
    uint32_t blockSize;
    uint32_t numBlocks;
    uint32_t align;
    uint16_t exact;
    uint16_t pad1;
    uint32_t gate;
};
static_assert(sizeof(HeapBufMPParamsWire) == 32, "HeapBufMP_Params");
static_assert(offsetof(HeapBufMPParamsWire, gate) == 28, "HeapBufMP_Params.gate is word 7");

struct MemoryStatsWire {
    // The same 12 bytes as the extended statistics below, with other meanings, so the size cannot
    // show which of them a buffer holds.
    uint32_t totalSize;
    uint32_t totalFreeSize;
    uint32_t largestFreeSize;
};
static_assert(sizeof(MemoryStatsWire) == 12, "Memory_Stats");

struct HeapExtendedStatsWire {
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
    // Status is first again in this group, as in the Notify records.
    int32_t status;
    uint32_t blockPtr;
    uint32_t byteCnt;
    uint16_t type;
    uint16_t wait;
};
static_assert(sizeof(CacheCmd) == 16, "Cache_Args");
struct CacheModeCmd {
    int32_t status;
    // type is at offset 4 here but at 12 in CacheCmd. Both records are 16 bytes, so the command
    // number has to be looked at before type is read.
    uint16_t type;
    uint16_t pad;
    uint32_t mode;
    uint32_t unused;
};
static_assert(sizeof(CacheModeCmd) == 16, "Cache set mode record");
struct OsalMapCmd {
    int32_t status;
    uint32_t physAddr;
};
static_assert(sizeof(OsalMapCmd) == 8, "cached mapping record");
struct TraceCmd {
    int32_t status;
    uint32_t newMask;
    uint32_t prevMask;
    uint32_t selector;
};
static_assert(sizeof(TraceCmd) == 16, "Trace_Args");
// 0x31 to 0x34 are MultiProc numbers as well, there with 8 bytes; the 16 here keeps the cache
// commands distinct.
constexpr uint32_t kCmdCacheInv = iowr(kTypeMultiProc, 0x31, 16);
constexpr uint32_t kCmdCacheWb = iowr(kTypeMultiProc, 0x32, 16);
constexpr uint32_t kCmdCacheWbInv = iowr(kTypeMultiProc, 0x33, 16);
constexpr uint32_t kCmdCacheWait = iowr(kTypeMultiProc, 0x34, 16);
constexpr uint32_t kCmdCacheSetMode = iowr(kTypeMultiProc, 0x35, 16);
constexpr uint32_t kCmdOsalCachedMap = iowr(kTypeMultiProc, 0x51, 8);
// Uses the SharedRegion type, unlike the cache and mapping commands around it.
constexpr uint32_t kCmdTrace = iowr(kTypeSharedRegion, 0x97, 16);
static_assert(kCmdOsalCachedMap == 0xC008F951u && kCmdTrace == 0xC010F297u, "Osal numbers");

#pragma pack(pop)

}  // namespace coreipc
