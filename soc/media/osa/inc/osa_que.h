// Bounded blocking queues of word values (typically pointers).
#pragma once

#include <cstdint>
#include <pthread.h>

typedef struct {
    uint32_t curRd;
    uint32_t curWr;
    uint32_t len;
    uint32_t count;
    uintptr_t* queue;
    pthread_mutex_t lock;
    pthread_cond_t condRd;  // not empty
    pthread_cond_t condWr;  // not full
} OSA_QueHndl;

// 0, or -1 (maxLen 0, storage not allocated, mutex or conditions not created).
int OSA_queCreate(OSA_QueHndl* hndl, uint32_t maxLen);
int OSA_queDelete(OSA_QueHndl* hndl);
// With timeout OSA_TIMEOUT_NONE a full (put) or empty (get) queue gives -1 at
// once; any other time-out waits without limit.
int OSA_quePut(OSA_QueHndl* hndl, uintptr_t value, int32_t timeout);
int OSA_queGet(OSA_QueHndl* hndl, uintptr_t* value, int32_t timeout);
// The oldest value without taking it; -1 when empty or no output.
int OSA_quePeek(OSA_QueHndl* hndl, uintptr_t* value);
uint32_t OSA_queGetQueuedCount(OSA_QueHndl* hndl);
// 1 when empty, else 0.
int OSA_queIsEmpty(OSA_QueHndl* hndl);
