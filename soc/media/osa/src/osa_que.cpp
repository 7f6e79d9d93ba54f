#include "osa_que.h"

#include "osa.h"

#include <cstdlib>

namespace {

void unlockQue(void* lock) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(lock)); }

}  // namespace

int OSA_queCreate(OSA_QueHndl* hndl, uint32_t maxLen)
{
    if (!hndl)
        return OSA_EFAIL;
    hndl->curRd = 0;
    hndl->curWr = 0;
    hndl->count = 0;
    hndl->len = maxLen;
    hndl->queue = maxLen ? static_cast<uintptr_t*>(std::malloc(sizeof(uintptr_t) * maxLen)) : nullptr;
    if (!hndl->queue) {
        OSA_ERROR("OSA_queCreate() = %d \r\n", OSA_EFAIL);
        return OSA_EFAIL;
    }
    int status = pthread_mutex_init(&hndl->lock, nullptr);
    if (status == 0) {
        status = pthread_cond_init(&hndl->condRd, nullptr);
        if (status == 0) {
            status = pthread_cond_init(&hndl->condWr, nullptr);
            if (status != 0)
                pthread_cond_destroy(&hndl->condRd);
        }
        if (status != 0)
            pthread_mutex_destroy(&hndl->lock);
    }
    if (status != 0) {
        std::free(hndl->queue);
        hndl->queue = nullptr;
        OSA_ERROR("OSA_queCreate() = %d \r\n", status);
        return OSA_EFAIL;
    }
    return OSA_SOK;
}

int OSA_queDelete(OSA_QueHndl* hndl)
{
    if (!hndl || !hndl->queue)
        return OSA_EFAIL;
    std::free(hndl->queue);
    hndl->queue = nullptr;
    pthread_cond_destroy(&hndl->condRd);
    pthread_cond_destroy(&hndl->condWr);
    pthread_mutex_destroy(&hndl->lock);
    return OSA_SOK;
}

int OSA_quePut(OSA_QueHndl* hndl, uintptr_t value, int32_t timeout)
{
    if (!hndl || !hndl->queue)
        return OSA_EFAIL;
    int status = OSA_EFAIL;
    pthread_mutex_lock(&hndl->lock);
    pthread_cleanup_push(unlockQue, &hndl->lock);
    for (;;) {
        if (hndl->count < hndl->len) {
            hndl->queue[hndl->curWr] = value;
            hndl->curWr = (hndl->curWr + 1) % hndl->len;
            hndl->count++;
            pthread_cond_signal(&hndl->condRd);
            status = OSA_SOK;
            break;
        }
        if (timeout == OSA_TIMEOUT_NONE)
            break;
        pthread_cond_wait(&hndl->condWr, &hndl->lock);
    }
    pthread_cleanup_pop(1);
    return status;
}

int OSA_queGet(OSA_QueHndl* hndl, uintptr_t* value, int32_t timeout)
{
    if (!hndl || !hndl->queue || !value)
        return OSA_EFAIL;
    int status = OSA_EFAIL;
    pthread_mutex_lock(&hndl->lock);
    pthread_cleanup_push(unlockQue, &hndl->lock);
    for (;;) {
        if (hndl->count > 0) {
            *value = hndl->queue[hndl->curRd];
            hndl->curRd = (hndl->curRd + 1) % hndl->len;
            hndl->count--;
            pthread_cond_signal(&hndl->condWr);
            status = OSA_SOK;
            break;
        }
        if (timeout == OSA_TIMEOUT_NONE)
            break;
        pthread_cond_wait(&hndl->condRd, &hndl->lock);
    }
    pthread_cleanup_pop(1);
    return status;
}

int OSA_quePeek(OSA_QueHndl* hndl, uintptr_t* value)
{
    if (!hndl || !hndl->queue || !value)
        return OSA_EFAIL;
    int status = OSA_EFAIL;
    pthread_mutex_lock(&hndl->lock);
    if (hndl->count > 0) {
        *value = hndl->queue[hndl->curRd];
        status = OSA_SOK;
    }
    pthread_mutex_unlock(&hndl->lock);
    return status;
}

uint32_t OSA_queGetQueuedCount(OSA_QueHndl* hndl)
{
    if (!hndl || !hndl->queue)
        return 0;
    pthread_mutex_lock(&hndl->lock);
    const uint32_t count = hndl->count;
    pthread_mutex_unlock(&hndl->lock);
    return count;
}

int OSA_queIsEmpty(OSA_QueHndl* hndl) { return OSA_queGetQueuedCount(hndl) == 0 ? 1 : 0; }
