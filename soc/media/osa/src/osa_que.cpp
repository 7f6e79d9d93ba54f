/*
 * Provides a bounded FIFO of pointer-sized words on top of osa_ring. The heap array is allocated
 * and freed here, while the ring code manages indices, lock and conditions. A non-null queue
 * pointer marks a live handle and is tested before the lock is touched.
 */
#include "osa_que.h"

#include "osa.h"
#include "osa_ring.h"

#include <cstdlib>

int OSA_queCreate(OSA_QueHndl* hndl, uint32_t maxLen)
{
    if (!hndl)
        return OSA_EFAIL;
    // A zero length gives null and fails below, so the ring's modulo by len cannot divide by zero.
    hndl->queue = maxLen ? static_cast<uintptr_t*>(std::malloc(sizeof(uintptr_t) * maxLen)) : nullptr;
    if (!hndl->queue) {
        OSA_ERROR("OSA_queCreate() = %d \r\n", OSA_EFAIL);
        return OSA_EFAIL;
    }
    // On failure init leaves no lock or condition behind, so just the array needs freeing.
    const int status = osa_ring::init(hndl, maxLen);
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
    osa_ring::destroy(hndl);
    return OSA_SOK;
}

int OSA_quePut(OSA_QueHndl* hndl, uintptr_t value, int32_t timeout)
{
    if (!hndl || !hndl->queue)
        return OSA_EFAIL;
    return osa_ring::put(hndl, value, timeout);
}

int OSA_queGet(OSA_QueHndl* hndl, uintptr_t* value, int32_t timeout)
{
    if (!hndl || !hndl->queue || !value)
        return OSA_EFAIL;
    return osa_ring::get(hndl, value, timeout);
}

int OSA_quePeek(OSA_QueHndl* hndl, uintptr_t* value)
{
    if (!hndl || !hndl->queue || !value)
        return OSA_EFAIL;
    int status = OSA_EFAIL;
    pthread_mutex_lock(&hndl->lock);
    // Copies the oldest word without moving curRd or count; an empty queue leaves *value alone.
    if (hndl->count > 0) {
        *value = hndl->queue[hndl->curRd];
        status = OSA_SOK;
    }
    pthread_mutex_unlock(&hndl->lock);
    return status;
}

uint32_t OSA_queGetQueuedCount(OSA_QueHndl* hndl)
{
    return hndl && hndl->queue ? osa_ring::queuedCount(hndl) : 0;
}

int OSA_queIsEmpty(OSA_QueHndl* hndl) { return OSA_queGetQueuedCount(hndl) == 0 ? 1 : 0; }
