// Kernel services of the Windows kernel, as the kcap driver uses them, for
// the kernel host (kcapsim). Only what the driver calls is here; the
// semantics follow the documented behaviour of each routine.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

// ---- basic types (Windows LLP64 widths) ----
typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
// BOOLEAN is one byte wide, so storing a wider flag test drops the high bits: 0x100 becomes 0 and
// reads as FALSE. Compare such a result with 0 before storing it.
typedef uint8_t UCHAR, *PUCHAR, BOOLEAN, *PBOOLEAN, KIRQL, *PKIRQL;
typedef char CHAR, *PCHAR;
typedef const char* PCSTR;
typedef int16_t CSHORT, SHORT;
typedef uint16_t USHORT, *PUSHORT;
// LONG is a fixed 32-bit type because plain long is 64 bits on LP64 compilers. NTSTATUS must stay
// signed, since NT_SUCCESS decides by the sign.
typedef int32_t LONG, *PLONG, NTSTATUS, KPRIORITY;
typedef uint32_t ULONG, *PULONG, DWORD, ACCESS_MASK, DEVICE_TYPE;
typedef int64_t LONGLONG, *PLONGLONG;
typedef uint64_t ULONGLONG, *PULONGLONG, ULONG64, KAFFINITY, PFN_NUMBER, *PPFN_NUMBER;
// These follow the pointer width, so a SIZE_T byte count can exceed what a ULONG length parameter
// holds; check the range before narrowing it.
typedef uintptr_t ULONG_PTR, SIZE_T, *PULONG_PTR;
typedef intptr_t LONG_PTR;
// The width is that of the compiler's wchar_t, 2 bytes on Windows and usually 4 elsewhere. Byte
// lengths therefore have to be computed with sizeof(WCHAR) and not with a literal 2.
typedef wchar_t WCHAR, *PWCHAR, *PWSTR;
typedef const wchar_t* PCWSTR;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;

#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL 0
#endif
#define IN
#define OUT
#define _In_
#define _Out_
#define _Inout_
#define UNREFERENCED_PARAMETER(p) ((void)(p))

// Both structs overlay QuadPart with the low half first, which matches a little-endian machine.
// For QuadPart = -10000 the LowPart is 0xFFFFD8F0 and the HighPart is -1, so the sign lives in
// HighPart alone.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER, PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
#endif
#ifndef DEFINE_GUID
// Each source file that uses this gets its own static copy, so GUIDs have to be compared by
// content and not by address.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  static const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#endif

// Lengths are in bytes, and the text need not end in a zero. Code that reads Buffer has to stop at
// Length / sizeof(WCHAR) characters.
typedef struct _UNICODE_STRING {
  USHORT Length;
  // Capacity of Buffer in bytes. Being 16 bits wide, it caps a string at 65535 bytes.
  USHORT MaximumLength;
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// Expands to two declarations, so it cannot be the single statement of an if. _size counts
// characters, and its byte size must fit in 16 bits. The string starts empty over an uninitialised
// buffer that lives as long as the enclosing scope.
#define DECLARE_UNICODE_STRING_SIZE(_var, _size) \
  WCHAR _var##_buffer[_size];                    \
  UNICODE_STRING _var = {0, (USHORT)((_size) * sizeof(WCHAR)), _var##_buffer}
// _string must be a literal or an array, because sizeof on a pointer would give the pointer's
// size. The cast drops const, yet the text must not be written through Buffer.
#define DECLARE_CONST_UNICODE_STRING(_var, _string) \
  const UNICODE_STRING _var = {(USHORT)(sizeof(_string) - sizeof(WCHAR)), (USHORT)sizeof(_string), (PWSTR)(_string)}
// A brace initialiser, usable just where a variable is defined. L"abc" gives a Length of 3
// characters and a MaximumLength of 4, the extra one being the terminator, both scaled to bytes.
#define RTL_CONSTANT_STRING(s) {(USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s)}

// ---- status values ----
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
// Positive, so NT_SUCCESS accepts it. A caller that needs the finished result has to test for this
// value by name and wait.
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
// The top bit makes this warning negative, so NT_SUCCESS rejects it even though the callee may
// have delivered part of the data.
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
// The 0xC prefix sets the sign bit once the value is cast to the 32-bit NTSTATUS, which is how
// this and the error codes below fail NT_SUCCESS.
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_END_OF_FILE ((NTSTATUS)0xC0000011L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3L)
#define STATUS_FILE_IS_A_DIRECTORY ((NTSTATUS)0xC00000BAL)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#define STATUS_INVALID_PARAMETER_1 ((NTSTATUS)0xC00000EFL)
#define STATUS_INVALID_PARAMETER_2 ((NTSTATUS)0xC00000F0L)
#define STATUS_INVALID_PARAMETER_3 ((NTSTATUS)0xC00000F1L)
#define STATUS_FILE_CLOSED ((NTSTATUS)0xC0000128L)
#define STATUS_DEVICE_CONFIGURATION_ERROR ((NTSTATUS)0xC0000182L)
#define STATUS_DRIVER_INTERNAL_ERROR ((NTSTATUS)0xC0000183L)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_FILE_TOO_LARGE ((NTSTATUS)0xC0000904L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)

// ---- IRQL ----
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
// At this level and above a thread must not block or touch pageable memory, so waits with a
// nonzero timeout and wait locks belong below it.
#define DISPATCH_LEVEL 2
#define DIRQL_LEVEL 5
KIRQL KeGetCurrentIrql(void);

// Interlocked access (the compiler's atomic built-ins stand in for them).
static inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  // Returns the previous pointer in one indivisible step. Exchanging with NULL lets one of several
  // racing callers obtain the old object, while the others get NULL.
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
static inline PVOID ReadPointerAcquire(PVOID const volatile* Source) {
  // Acquire order keeps later reads from moving ahead of this load, so fields written before the
  // pointer was published by InterlockedExchangePointer are visible through it.
  return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
static inline LONGLONG InterlockedIncrement64(LONGLONG volatile* Addend) {
  // Yields the value after the addition: a counter at 41 returns 42. Code that needs the old
  // number has to subtract one.
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
static inline LONGLONG ReadNoFence64(LONGLONG const volatile* Source) {
  // The 64-bit load cannot tear, but it orders nothing around it. That suits statistics counters
  // and not flags that announce other data.
  return __atomic_load_n(Source, __ATOMIC_RELAXED);
}

// ---- debug output ----
#define DPFLTR_IHVDRIVER_ID 77
// Smaller numbers are more severe, so a filter that admits a level compares with less-or-equal.
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
// The callee consumes ap, so a caller that wants to format the same arguments twice needs va_copy
// first.
ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list ap);
ULONG vDbgPrintExWithPrefix(PCSTR Prefix, ULONG ComponentId, ULONG Level, PCSTR Format, va_list ap);
VOID DbgBreakPoint(void);
// The sense is negative: TRUE means that no debugger is attached. Check it before DbgBreakPoint,
// because a break without a debugger stops the system.
BOOLEAN KdRefreshDebuggerNotPresent(void);

// Structured exceptions: the kernel host reports an exception raised by a
// routine (probe, map) through KmdfSehCode(); on Windows these are
// __try/__except.
#if defined(_WIN32)
#define KCAP_TRY __try
// Catches whatever is raised in the guarded block, so keep that block down to the call that is
// expected to raise.
#define KCAP_EXCEPT __except (EXCEPTION_EXECUTE_HANDLER)
#define KCAP_EXCEPTION_CODE() GetExceptionCode()
#else
// Holds the code that KCAP_EXCEPT tests; STATUS_SUCCESS stands for no exception.
NTSTATUS KmdfSehCode(void);
void KmdfSehClear(void);
// The comma expression clears the old code and then yields 1, so the body is entered regardless.
// Without the clear, an exception left from an earlier block would trigger the next KCAP_EXCEPT.
#define KCAP_TRY if (KmdfSehClear(), 1)
// A second, separate if, evaluated after the body has ended. The macros themselves do not jump out
// of the body, so statements after a raising call there must tolerate its failure. Place it
// directly after the KCAP_TRY block, before other code can change the code it tests.
#define KCAP_EXCEPT if (KmdfSehCode() != STATUS_SUCCESS)
#define KCAP_EXCEPTION_CODE() KmdfSehCode()
#endif

// ---- memory ----
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 } POOL_TYPE;
// Returns NULL when memory is short, and the block's contents are undefined, so zero it before
// relying on any field. Release it with the same Tag.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
VOID ExFreePool(PVOID P);
#define RtlZeroMemory(d, n) memset((d), 0, (n))
// Maps to memcpy, so the source and destination must not overlap.
#define RtlCopyMemory(d, s, n) memcpy((d), (s), (n))
// The length comes before the fill value, the reverse of memset; swapping them compiles without
// complaint.
#define RtlFillMemory(d, n, v) memset((d), (v), (n))

typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;
typedef enum _MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
typedef enum _MODE { KernelMode = 0, UserMode = 1 } KPROCESSOR_MODE, MODE;
// Names the access made to the buffer memory, not the direction of the user's call. Pages that a
// device will fill have to be locked with IoWriteAccess.
typedef enum _LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 } LOCK_OPERATION;
#define PAGE_SIZE 0x1000
// Must agree with PAGE_SIZE: 1 << 12 is 0x1000. Span counts use both and go wrong if just one
// changes.
#define PAGE_SHIFT 12
// Combined into the Priority argument of the mapping calls: NormalPagePriority |
// MdlMappingNoExecute is 16 | 0x40000000 = 0x40000010.
#define MdlMappingNoExecute 0x40000000
#define MM_ALLOCATE_REQUIRE_CONTIGUOUS_CHUNKS 0x00000004
// When set, MappedSystemVa holds a usable kernel address, which lets a second request for a system
// address reuse the mapping.
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_IO_SPACE 0x0800

// The page frame array sits directly behind this header, so an MDL has no fixed size. Copying the
// struct by value loses the frames, and changing the header moves the start of the array.
typedef struct _MDL {
  struct _MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  struct _EPROCESS* Process;
  PVOID MappedSystemVa;
  // Page-aligned base, with ByteOffset holding the remainder below PAGE_SIZE. A buffer at 0x12345
  // gives StartVa 0x12000 and ByteOffset 0x345.
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
  // followed by the page frame numbers
} MDL, *PMDL;

// Adds the offset within the first page before rounding up. For Va 0x1FF0 and Size 0x20 it
// computes (0xFF0 + 0x20 + 0xFFF) >> 12 = 2, because the range crosses a page boundary. An aligned
// range of size 0 gives 0.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size) \
  ((ULONG)((((ULONG_PTR)(Va) & (PAGE_SIZE - 1)) + (Size) + PAGE_SIZE - 1) >> PAGE_SHIFT))
// Steps over one whole header, so the argument must be typed as PMDL. The array has as many valid
// entries as the span of ByteOffset and ByteCount.
#define MmGetMdlPfnArray(Mdl) ((PPFN_NUMBER)((Mdl) + 1))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
// Rebuilds the address the MDL was made from. It may belong to another process, so dereference a
// system mapping instead.
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((ULONG_PTR)((Mdl)->StartVa) + (Mdl)->ByteOffset))

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType);
// Takes the address and the byte count of the MmMapIoSpace call, so both have to be kept with the
// mapping.
VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);
// Sizes and fills the header but does not lock or look up pages. MmProbeAndLockPages or
// MmBuildMdlForNonPagedPool has to supply the frames before the MDL is mapped.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, struct _IRP* Irp);
VOID IoFreeMdl(PMDL Mdl);
VOID MmBuildMdlForNonPagedPool(PMDL Mdl);
// May succeed with fewer pages than requested, so compare MmGetMdlByteCount with TotalBytes before
// use.
PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress, PHYSICAL_ADDRESS SkipBytes,
                             SIZE_T TotalBytes, MEMORY_CACHING_TYPE CacheType, ULONG Flags);
// Releases the pages but not the MDL itself, which still has to go through ExFreePool afterwards.
VOID MmFreePagesFromMdl(PMDL Mdl);
// With UserMode the mapping lands in the current process and a failure raises an exception, so the
// call belongs in KCAP_TRY. With KernelMode and BugCheckOnFailure at 0, failure is a NULL return.
PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority);
// A user-mode mapping has to be undone in the process that owns it, and before the pages are
// unlocked or freed.
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL Mdl);
// Reports a bad address by raising an exception, since there is no return value. Call it inside
// KCAP_TRY, and unlock the pages just when it did not raise.
VOID MmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
VOID MmUnlockPages(PMDL Mdl);
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);
// Highest user-mode address + 1 of the 64-bit address space.
#define MM_USER_PROBE_ADDRESS ((ULONG_PTR)0x7FFFFFFF0000ull)

// ---- register access ----
ULONG READ_REGISTER_ULONG(volatile ULONG* Register);
VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value);
// Count is in bytes, unlike the single 32-bit access of READ_REGISTER_ULONG.
VOID READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count);
VOID WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count);

// ---- events and waits ----
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _KWAIT_REASON { Executive = 0 } KWAIT_REASON;
// Waiters refer to this storage by address, so it must stay resident and in place until the last
// wait and set on it have finished.
typedef struct _KEVENT {
  void* Impl;
  LONG Type;
  volatile LONG State;
} KEVENT, *PKEVENT, *PRKEVENT;
// A NotificationEvent stays signalled until cleared and releases all waiters; a
// SynchronizationEvent releases one waiter and resets itself.
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state. Pass FALSE for Wait unless a wait call follows immediately.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
VOID KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
// A NULL Timeout waits without limit, zero polls, and a negative value is relative in 100 ns
// units: -10000000 is one second. A timeout status also passes NT_SUCCESS, so compare with
// STATUS_SUCCESS to learn whether the object was signalled.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
// The returned pointer is kept valid by the handle, so stop using the event before passing
// EventHandle to ZwClose.
PKEVENT IoCreateNotificationEvent(PUNICODE_STRING EventName, PHANDLE EventHandle);
NTSTATUS ZwClose(HANDLE Handle);
VOID ObDereferenceObject(PVOID Object);

// ---- strings ----
VOID RtlInitUnicodeString(PUNICODE_STRING Dest, PCWSTR Source);
NTSTATUS RtlUnicodeStringValidate(PCUNICODE_STRING String);
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING Dest, PCWSTR Format, ...);
NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING Dest, PCUNICODE_STRING Source);
// Appends after Length and is bounded by MaximumLength, so Dest must already be a valid string.
// Check the status, because text that does not fit is cut short.
NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING Dest, PCUNICODE_STRING Source);
NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING Dest, PCWSTR Source);

// ---- object attributes, registry, files ----
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE 0x00000200L
// Stores pointers and copies nothing, so the name and the security descriptor have to outlive the
// call that receives this block.
typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
// The do/while wrapper makes it one statement. Note that p is evaluated six times, so it must have
// no side effects.
#define InitializeObjectAttributes(p, n, a, r, s) \
  do {                                            \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
    (p)->RootDirectory = (r);                     \
    (p)->Attributes = (a);                        \
    (p)->ObjectName = (n);                        \
    (p)->SecurityDescriptor = (s);                \
    (p)->SecurityQualityOfService = NULL;         \
  } while (0)

#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define REG_OPTION_NON_VOLATILE 0
// A key made this way does not survive a restart, so it suits state that describes the current
// boot.
#define REG_OPTION_VOLATILE 1
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
typedef enum _KEY_VALUE_INFORMATION_CLASS { KeyValueBasicInformation = 0, KeyValueFullInformation = 1 } KEY_VALUE_INFORMATION_CLASS;
// The name and the data follow in the same allocation, and all lengths are in bytes. Find the data
// at DataOffset from the start of the struct, not after Name.
typedef struct _KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                     PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
// Call it once to learn ResultLength, allocate, then call again. The second call can still fail if
// the value grew in between.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS Class, PVOID Info,
                         ULONG Length, PULONG ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);

#define GENERIC_READ 0x80000000L
#define SYNCHRONIZE 0x00100000L
#define FILE_SHARE_READ 0x00000001
// Makes reads finish before they return; it requires SYNCHRONIZE in the desired access.
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_SEQUENTIAL_ONLY 0x00000004
typedef struct _IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;
typedef enum _FILE_INFORMATION_CLASS { FileStandardInformation = 5 } FILE_INFORMATION_CLASS;
typedef struct _FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
} FILE_STANDARD_INFORMATION;
NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions);
NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass);
// A read may return fewer bytes than Length, with the real count in IoStatusBlock->Information.
// Reading at the end of the file gives STATUS_END_OF_FILE.
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine, PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                    PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);

// ---- device objects and I/O request packets (configuration access) ----
typedef struct _DEVICE_OBJECT {
  void* Stack;  // the kernel host's device stack
  ULONG Flags;
} DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT {
  UNICODE_STRING DriverName;
} DRIVER_OBJECT, *PDRIVER_OBJECT;
#define IRP_MJ_PNP 0x1B
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define PCI_WHICHSPACE_CONFIG 0x0
typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  union {
    struct {
      ULONG WhichSpace;
      PVOID Buffer;
      ULONG Offset;
      ULONG Length;
    } ReadWriteConfig;
  } Parameters;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;
// Holds one stack location inline.
typedef struct _IRP {
  IO_STATUS_BLOCK IoStatus;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  IO_STACK_LOCATION Stack;
} IRP, *PIRP;
// Afterwards set MinorFunction and ReadWriteConfig through IoGetNextIrpStackLocation, then send
// with IoCallDriver. On STATUS_PENDING wait on Event and take the result from IoStatusBlock. Both
// must outlive the request, and the caller does not free the IRP.
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp);
NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Takes a reference on the returned device, to be dropped with ObDereferenceObject on every exit
// path.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);

typedef enum _DEVICE_REGISTRY_PROPERTY { DevicePropertyBusNumber = 14 } DEVICE_REGISTRY_PROPERTY;

// ---- hardware resources ----
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDevicePrivate 129
#define CmResourceTypeMemoryLarge 7
#define CM_RESOURCE_INTERRUPT_LATCHED 0x0001
#define CM_RESOURCE_INTERRUPT_MESSAGE 0x0002
#define CM_RESOURCE_MEMORY_LARGE_40 0x0200
#define CM_RESOURCE_MEMORY_LARGE_48 0x0400
#define CM_RESOURCE_MEMORY_LARGE_64 0x0800
// Type and Flags select the valid union member. Reading a large memory range through Memory yields
// a scaled length, so decode such ranges with RtlCmDecodeMemIoResource.
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Memory;
    struct {
      PHYSICAL_ADDRESS Start;
      // Counted in units of 256 bytes: 0x01000000 << 8 is 4 GiB. Length48 is shifted by 16 and
      // Length64 by 32.
      ULONG Length40;
    } Memory40;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length48;
    } Memory48;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length64;
    } Memory64;
    struct {
      ULONG Level;
      ULONG Vector;
      KAFFINITY Affinity;
    } Interrupt;
    struct {
      // Raw applies to a descriptor from the raw list and Translated to one from the translated
      // list. They overlap, so MessageCount read from a translated entry is really part of Level.
      union {
        struct {
          USHORT Group;
          USHORT MessageCount;
          ULONG Vector;
          KAFFINITY Affinity;
        } Raw;
        struct {
          ULONG Level;
          ULONG Vector;
          KAFFINITY Affinity;
        } Translated;
      };
    } MessageInterrupt;
    struct {
      ULONG Data[3];
    } DevicePrivate;
  } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;
ULONGLONG RtlCmDecodeMemIoResource(PCM_PARTIAL_RESOURCE_DESCRIPTOR Descriptor, PULONGLONG Start);
