// The high-resolution monotonic counter; here it counts nanoseconds. Include
// after windows.h. Kept out of windows.h: code that also includes the
// kernel's ntddk.h (the kernel host's own tests) gets LARGE_INTEGER there.
#pragma once

#include "windows.h"

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER;

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
