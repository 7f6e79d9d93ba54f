// The native device-control call, which reports the driver's own status.
#pragma once

#include "windows.h"

#ifndef NT_SUCCESS
// Declares the native device-control call and its result block; NT_SUCCESS accepts zero and
// positive statuses, so warnings and errors, whose top bit is set, count as failures.
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
#endif

typedef struct _IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

NTSTATUS NtDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, void* ApcRoutine, void* ApcContext,
                               PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode, void* InputBuffer,
                               ULONG InputBufferLength, void* OutputBuffer, ULONG OutputBufferLength);
