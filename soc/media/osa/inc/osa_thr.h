// Threads of the media framework.
//
// Real-time scheduling (SCHED_FIFO, explicit, priority clamped into the
// policy's range) is used only when the board setting asks for it: the line
// "realtime=1" in the board file "/etc/mfw.conf". Otherwise, and where the
// system refuses real-time scheduling (noted once per process), threads run
// with default scheduling and the priority is not applied.
#pragma once

#include <cstdint>
#include <pthread.h>

typedef void* (*OSA_ThrEntryFunc)(void*);

typedef struct {
    pthread_t hndl;
} OSA_ThrHndl;
typedef OSA_ThrHndl OSA_Thread;

// The board setting that asks for real-time threads.
extern const char OSA_THR_SETTINGS_FILE[];

// Creates a thread running entry(arg); stackSize 0 keeps the default. 0, or
// the failing POSIX result. An exception that reaches the top of entry is
// reported and ends the thread.
int OSA_thrCreate(OSA_ThrHndl* hndl, OSA_ThrEntryFunc entry, uint32_t pri, uint32_t stackSize, void* arg);
// Moves the thread to priority pri (real-time only); 0 or the POSIX result.
int OSA_thrChangePri(OSA_ThrHndl* hndl, uint32_t pri);
// Join and delete empty the handle; on an empty one (never created, failed
// to create, joined already) they return ESRCH.
int OSA_thrJoin(OSA_ThrHndl* hndl);
// Cancels and joins; the OR of both results.
int OSA_thrDelete(OSA_ThrHndl* hndl);
void OSA_thrExit(void* result);

// 1 when the board setting asks for real-time threads.
int OSA_thrRealTimeWanted();
// 1 once the system refused real-time scheduling in this process.
int OSA_thrRealTimeRefused();
