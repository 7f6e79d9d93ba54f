// OS services of the inter-processor library: trace and assertion prints,
// status codes, the system gate, local mutexes and gates, memory through heaps
// or the process heap, physical mappings with translation, cache maintenance,
// strings and ids.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- trace ---------------------------------------------------------------------
extern uint32_t Trace_mask;

constexpr uint32_t Trace_ENTER_CLASS = 0x50000;
constexpr uint32_t Trace_LEAVE_CLASS = 0x60000;
// IPC_NOTE1 passes this as the class and IPC_NOTE2 the next one.
constexpr uint32_t Trace_LEVEL1 = 0x10000;
constexpr uint32_t Trace_LEVEL2 = 0x20000;

int Osal_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The attribute counts parameters from one: the format is the third and its arguments start at the
// fourth. Adding a parameter before them means changing both numbers, or the compiler checks the
// wrong ones.
void Trace_print(uint32_t mask, uint32_t cls, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Trace_setFailureReason(uint32_t mask, const char* func, const char* file, int line, int32_t status, const char* text);
uint32_t Trace_set(uint32_t mask, uint32_t selector);
// The source path as printed: the part from "soc/ipc/" on.
const char* Trace_srcPath(const char* file);
// Entry and exit lines of an operation (printed only when tracing is on).
void Trace_enterv(const char* func, int n, const char* const* names, const uintptr_t* values);
// The result is carried as an integer wide enough for a pointer, so one function serves handles
// and status codes alike. hasResult tells a function without a result from one that returned zero.
void Trace_leave(const char* func, bool hasResult, uintptr_t result);

// Takes names and values in turn, so Trace_enter("f", "size", 64, "align", 8) fills two slots. The
// number of arguments after func has to be even: with three, n would be 1 and the last name would
// have no slot.
template <class... A>
inline void Trace_enter(const char* func, A... nameValuePairs)
{
    // Both low hex digits of the mask have to be 1: 0x11 passes, while 0x10, 0x21 and 0x13 return
    // here. Testing first keeps the cost low when tracing is off, though the caller has still
    // evaluated the arguments.
    if ((Trace_mask & 0xF) != 1 || (Trace_mask & 0xF0) != 0x10)
        return;
    constexpr int n = sizeof...(A) / 2;
    // At least one slot, because standard C++ has no arrays of length zero and an operation
    // without parameters gives n = 0.
    const char* names[n > 0 ? n : 1] = {};
    uintptr_t values[n > 0 ? n : 1] = {};
    int i = 0;
    // Both branches are compiled for each argument type, even though the position picks one at run
    // time. Values therefore have to be integers, enums or object pointers; a floating-point value
    // would not compile in the name branch.
    auto put = [&](auto v) {
        if (i % 2 == 0)
            names[i / 2] = reinterpret_cast<const char*>(v);
        else
            values[i / 2] = (uintptr_t)(v);
        // Counts single arguments, so 0 and 1 share slot 0, and 2 and 3 share slot 1. This relies
        // on the comma fold below, which runs from left to right.
        ++i;
    };
    (put(nameValuePairs), ...);
    (void)put;
    // The arrays live on this stack frame, so the pointers are good only during the call. With n =
    // 0 the one slot is null and is not a parameter.
    Trace_enterv(func, n, names, values);
}

// Prints and carries on; it does not stop the program or return. Code after a failed check still
// runs and has to cope with the condition being false. The loop form makes the macro one
// statement, so it fits in an if without braces.
#define IPC_ASSERT(cond)                                                                                      \
    do {                                                                                                      \
        if (!(cond))                                                                                          \
            Osal_printf("Assertion at Line no: %d in %s: %s : failed\n", __LINE__, Trace_srcPath(__FILE__), #cond); \
    } while (0)
// The same with the condition's text given (the printed form of a check).
#define IPC_ASSERT_T(cond, text)                                                                              \
    do {                                                                                                      \
        if (!(cond))                                                                                          \
            Osal_printf("Assertion at Line no: %d in %s: %s : failed\n", __LINE__, Trace_srcPath(__FILE__), text); \
    } while (0)
// A macro and not a function, so that the file and line are those of the place that reports the
// failure.
#define IPC_FAILURE(func, status, text) Trace_setFailureReason(Trace_mask, func, Trace_srcPath(__FILE__), __LINE__, status, text)
#define IPC_NOTE1(...) Trace_print(Trace_mask, Trace_LEVEL1, __VA_ARGS__)
#define IPC_NOTE2(...) Trace_print(Trace_mask, Trace_LEVEL2, __VA_ARGS__)

// ---- OS-layer status codes -------------------------------------------------------
constexpr int32_t MemoryOS_S_SUCCESS = 0x097D2000;
constexpr int32_t MemoryOS_S_ALREADYSETUP = 0x097D2001;
// Failures have the top bit set and are negative as int32_t. Success codes are positive but not
// zero, such as 0x097D2000, so test the sign and do not compare with zero.
constexpr int32_t MemoryOS_E_MEMORY = int32_t(0x897D2001u);
constexpr int32_t MemoryOS_E_INVALIDARG = int32_t(0x897D2002u);
constexpr int32_t MemoryOS_E_MAP = int32_t(0x897D2003u);
constexpr int32_t MemoryOS_E_UNMAP = int32_t(0x897D2004u);
constexpr int32_t MemoryOS_E_INVALIDSTATE = int32_t(0x897D2005u);
constexpr int32_t MemoryOS_E_FAIL = int32_t(0x897D2006u);
constexpr int32_t OsalDrv_S_SUCCESS = 0x097D3000;
constexpr int32_t OsalDrv_E_MAP = int32_t(0x897D3000u);
constexpr int32_t OsalDrv_E_OSFAILURE = int32_t(0x897D3002u);
constexpr int32_t OsalMutex_S_SUCCESS = 0x0E4AF000;
constexpr int32_t OsalMutex_E_MEMORY = int32_t(0x8E4AF001u);
constexpr int32_t OsalMutex_E_INVALIDARG = int32_t(0x8E4AF002u);
constexpr int32_t OsalMutex_E_HANDLE = int32_t(0x8E4AF005u);
constexpr int32_t Memory_E_MEMORY = int32_t(0x8C97E001u);

// ---- gate and heap interfaces -------------------------------------------------------
using IArg = uint32_t;

// Smallest form of a gate: both functions receive the gate itself as an untyped pointer. A larger
// gate type can be used through this handle only if it begins with the same two pointers.
struct IGateProvider_Object {
    IArg (*enter)(void* gate);
    void (*leave)(void* gate, IArg key);
};
using IGateProvider_Handle = IGateProvider_Object*;
// All bits are set, so this is not nullptr. A plain null check lets it through, and code that
// accepts an absent gate has to compare with this value.
#define IGateProvider_NULL (reinterpret_cast<IGateProvider_Handle>(~uintptr_t(0)))
IArg IGateProvider_enter(IGateProvider_Handle gate);
void IGateProvider_leave(IGateProvider_Handle gate, IArg key);

#pragma pack(push, 1)
// Packing lowers the alignment to 1. The three 32-bit fields need no padding anyway, and the
// assertion below pins the size at 12 bytes for whoever shares the layout.
struct Memory_Stats {
    uint32_t totalSize;
    uint32_t totalFreeSize;
    uint32_t largestFreeSize;
};
#pragma pack(pop)
static_assert(sizeof(Memory_Stats) == 12, "Memory_Stats");

// Callers work through these pointers without knowing the heap kind. free is given the size as
// well as the block, so whoever allocates has to remember how much was asked for.
struct IHeap_Object {
    void* (*alloc)(void* heap, uint32_t size, uint32_t align);
    void (*free)(void* heap, void* block, uint32_t size);
    void (*getStats)(void* heap, Memory_Stats* stats);
    bool (*isBlocking)(void* heap);
    uint32_t (*getKnlHandle)(void* heap);
    void* obj;
};
using IHeap_Handle = IHeap_Object*;

// ---- system gate, mutexes, gate mutexes ---------------------------------------------------
IArg Gate_enterSystem();
// Expects the key from the matching Gate_enterSystem, so nested sections have to be left in
// reverse order.
void Gate_leaveSystem(IArg key);

// The end value marks the limit and is not a type of its own. OsalMutex_create takes a plain
// uint32_t, so the compiler does not catch a number out of range.
enum OsalMutex_Type { OsalMutex_Type_Noninterruptible = 0, OsalMutex_Type_Interruptible = 1, OsalMutex_Type_EndValue = 2 };
struct OsalMutex_Object;
using OsalMutex_Handle = OsalMutex_Object*;
OsalMutex_Handle OsalMutex_create(uint32_t type);
int32_t OsalMutex_delete(OsalMutex_Handle* handle);
IArg OsalMutex_enter(OsalMutex_Handle handle);
void OsalMutex_leave(OsalMutex_Handle handle, IArg key);

// The first four fields repeat those of GateMP_Object, and the first two those of
// IGateProvider_Object. Moving them would break use through the gate interface.
struct GateMutex_Object {
    IArg (*enter)(void*);
    void (*leave)(void*, IArg);
    GateMutex_Object* next;
    int32_t status;
    OsalMutex_Handle mutex;
};
using GateMutex_Handle = GateMutex_Object*;
GateMutex_Handle GateMutex_create(const void* params, void* eb);
int32_t GateMutex_delete(GateMutex_Handle* handle);
IArg GateMutex_enter(GateMutex_Handle gm);
void GateMutex_leave(GateMutex_Handle gm, IArg key);

// ---- memory ---------------------------------------------------------------------------------
struct Memory_MapInfo {
    uint32_t src;    // physical address
    uint32_t size;
    void* dst;       // mapped address, written by the call
    uint16_t isCached;
};
// Asks for the size and the cache setting again, so keep them together with the mapped address.
// The address is the dst of the mapping, not its physical src.
struct Memory_UnmapInfo {
    void* addr;
    uint32_t size;
    uint16_t isCached;
};
enum Memory_XltFlags { Memory_XltFlags_Virt2Phys = 0, Memory_XltFlags_Phys2Virt = 1 };
constexpr uint32_t Memory_Query_HEAPBLOCKING = 1;

void* Memory_alloc(IHeap_Handle heap, uint32_t size, uint32_t align, void* eb);
void* Memory_valloc(IHeap_Handle heap, uint32_t size, uint32_t align, uint8_t value, void* eb);
void* Memory_calloc(IHeap_Handle heap, uint32_t size, uint32_t align, void* eb);
// The block is passed with its heap and size, so give the same ones that were used to allocate it.
void Memory_free(IHeap_Handle heap, void* block, uint32_t size);
void Memory_getStats(IHeap_Handle heap, Memory_Stats* stats);
bool Memory_query(IHeap_Handle heap, int32_t qual);
// Returns an integer because the result can be a physical address, which must not be dereferenced.
// Cast it to a pointer only after a physical-to-virtual translation.
uintptr_t Memory_translate(const void* address, uint32_t flags);
uint32_t Memory_getDefaultAlign();

int32_t MemoryOS_setup();
int32_t MemoryOS_destroy();
void* MemoryOS_alloc(uint32_t size, uint32_t align, uint32_t flags);
void* MemoryOS_calloc(uint32_t size, uint32_t align, uint32_t flags);
void MemoryOS_free(void* ptr, uint32_t size, uint32_t flags);
void* MemoryOS_set(void* buf, int value, size_t len);
void* MemoryOS_copy(void* dst, const void* src, size_t len);
int32_t MemoryOS_map(Memory_MapInfo* info);
int32_t MemoryOS_unmap(Memory_UnmapInfo* info);
uintptr_t MemoryOS_translate(const void* address, uint32_t flags);

// ---- cache -------------------------------------------------------------------------------------
constexpr uint16_t Cache_Type_ALL = 0xFFFF;
// Invalidating a cache line drops unwritten data in it. Unless the block starts and ends on line
// boundaries, neighbouring data in the same line can be lost too.
void Cache_inv(void* blockPtr, uint32_t byteCnt, uint16_t type, bool wait);
void Cache_wb(void* blockPtr, uint32_t byteCnt, uint16_t type, bool wait);
void Cache_wbInv(void* blockPtr, uint32_t byteCnt, uint16_t type, bool wait);
void Cache_wait();
uint32_t Cache_setMode(uint16_t type, uint32_t mode);

// ---- strings and ids ---------------------------------------------------------------------------
uint32_t String_len(const char* s);
// No size is passed, so dst needs room for the length of src plus the terminator.
char* String_cpy(char* dst, const char* src);
char* String_cat(char* dst, const char* src);
char* String_ncpy(char* dst, const char* src, uint32_t n);
int32_t String_cmp(const char* a, const char* b);
int32_t String_ncmp(const char* a, const char* b, uint32_t n);
// The buffer's size is not passed either; a full 32-bit value such as 0xFFFFFFFF takes eight
// digits and a terminator.
int32_t String_hexToStr(char* buf, uint32_t value);
uint32_t String_hash(const char* s);
uint32_t Osal_getPid();
uintptr_t Osal_getThreadId();
uint32_t Osal_isZero(uint32_t v);
