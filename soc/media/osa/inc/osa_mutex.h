// Mutexes of the media framework (default attributes, not recursive).
#pragma once

#include <pthread.h>

typedef struct {
    pthread_mutex_t lock;
} OSA_MutexHndl;

int OSA_mutexCreate(OSA_MutexHndl* hndl);
int OSA_mutexDelete(OSA_MutexHndl* hndl);
int OSA_mutexLock(OSA_MutexHndl* hndl);
int OSA_mutexUnlock(OSA_MutexHndl* hndl);
