// Windows user-mode calls used by the host code, served by the kernel host
// (kcapsim) of the sim root ($KCAP_SIM_ROOT).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Supplies the Windows types, constants and prototypes that the host code compiles against on
// Linux. The types come first because the prototypes and the headers included further down are
// written in terms of them. Device, event and wait calls share HANDLE and report failure details
// through GetLastError(), while the registry calls return their error code directly.
typedef int BOOL;
typedef uint8_t BYTE, *PBYTE, *LPBYTE;
typedef uint16_t WORD;
// Fixed 32-bit types, because unsigned long has 64 bits on 64-bit Linux and would change structure
// layouts and control buffers.
typedef uint32_t DWORD, *PDWORD, *LPDWORD, ULONG, *PULONG;
typedef int32_t LONG, NTSTATUS;
typedef uint64_t DWORDLONG, ULONGLONG;
typedef int64_t LONGLONG;
typedef uintptr_t ULONG_PTR, DWORD_PTR;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char CHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;
// wchar_t has 32 bits on Linux, so a WCHAR here is not the 16-bit unit it is on Windows.
typedef wchar_t WCHAR;
typedef const WCHAR* PCWSTR;
typedef LONG HRESULT;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD ACCESS_MASK, REGSAM;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#define WINAPI
// All bits set, not null: a failed CreateFileA has to be tested against this value, whereas a
// failed OpenEventA gives null.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#ifndef GUID_DEFINED
#define GUID_DEFINED
// The GUID_DEFINED guard lets another header that defines the same type be included in the same
// source file.
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
#endif
#ifndef DEFINE_GUID
// Being static, the constant is a separate copy in each source file that uses the macro, so no
// file has to hold a single definition.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  static const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#endif

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Error codes.
#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_NOT_READY 21L
#define ERROR_BAD_COMMAND 22L
#define ERROR_GEN_FAILURE 31L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_FILE_TOO_LARGE 223L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOACCESS 998L
#define ERROR_INTERNAL_ERROR 1359L
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#define ERROR_BAD_CONFIGURATION 1610L
DWORD GetLastError(void);
void SetLastError(DWORD code);

// Files and devices.
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x00000080
// The same bit as GENERIC_WRITE, but it belongs in dwFlagsAndAttributes, not in dwDesiredAccess.
#define FILE_FLAG_OVERLAPPED 0x40000000
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
#define CreateFile CreateFileA
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
BOOL CloseHandle(HANDLE hObject);

// Events and waits.
#define SYNCHRONIZE 0x00100000L
#define READ_CONTROL 0x00020000L
#define EVENT_MODIFY_STATE 0x0002
// Includes SYNCHRONIZE, READ_CONTROL and EVENT_MODIFY_STATE.
#define EVENT_ALL_ACCESS 0x1F0003
#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_TIMEOUT 0x00000102L
// Equal in value to INFINITE: this one is a result, the other a time-out argument.
#define WAIT_FAILED 0xFFFFFFFF
HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
#define OpenEvent OpenEventA
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// Debugging and thread naming; the performance counter is in profileapi.h.
#define S_OK ((HRESULT)0L)
// The cast to a 32-bit signed type makes the code negative, which is what marks an HRESULT as a
// failure.
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#include "debugapi.h"
#include "processthreadsapi.h"

// Registry.
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002)
#define KEY_QUERY_VALUE 0x0001
// Includes KEY_QUERY_VALUE (0x0001) and READ_CONTROL (0x20000).
#define KEY_READ 0x20019
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// lpcbData carries the buffer's capacity in and the size of the value out, so it must be set again
// before each call.
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
LONG RegCloseKey(HKEY hKey);
#define RegOpenKeyEx RegOpenKeyExA
#define RegQueryValueEx RegQueryValueExA

void Sleep(DWORD dwMilliseconds);

#include "winprofile.h"
