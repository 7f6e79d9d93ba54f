// The bounded ring behind the message queues and the word queues.
//
// A ring handle has curRd, curWr, len, count, queue (indexable entries), lock,
// condRd (not empty) and condWr (not full). Entries live at curRd .. curRd +
// count modulo len. A putter waits on condWr while the ring is full, a getter
// on condRd while it is empty; each step signals one waiter of the other side.
// The waits are cancellation points: the lock is given back when a waiting
// thread is cancelled.
#pragma once

#include "osa.h"

#include <cstdint>
#include <pthread.h>

namespace osa_ring {

inline void unlock(void* lock) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(lock)); }

// Indices and count 0, the mutex and both conditions created; the pthread
// result (0, or nothing left created).
template <class Ring>
int init(Ring* r, uint32_t len)
{
    r->curRd = 0;
    r->curWr = 0;
    r->count = 0;
    r->len = len;
    int status = pthread_mutex_init(&r->lock, nullptr);
    if (status == 0) {
        status = pthread_cond_init(&r->condRd, nullptr);
        if (status == 0) {
            status = pthread_cond_init(&r->condWr, nullptr);
            if (status != 0)
                pthread_cond_destroy(&r->condRd);
        }
        if (status != 0)
            pthread_mutex_destroy(&r->lock);
    }
    return status;
}

template <class Ring>
void destroy(Ring* r)
{
    pthread_cond_destroy(&r->condRd);
    pthread_cond_destroy(&r->condWr);
    pthread_mutex_destroy(&r->lock);
}

// With the lock held and room in the ring.
template <class Ring, class T>
void push(Ring* r, T value)
{
    r->queue[r->curWr] = value;
    r->curWr = (r->curWr + 1) % r->len;
    r->count++;
    pthread_cond_signal(&r->condRd);
}

// With the lock held and the ring not empty; out may be null.
template <class Ring, class T>
void pop(Ring* r, T* out)
{
    if (out)
        *out = r->queue[r->curRd];
    r->curRd = (r->curRd + 1) % r->len;
    r->count--;
    pthread_cond_signal(&r->condWr);
}

// The putter's wait while the ring is full, by default on condWr alone.
struct WaitNotFull {
    template <class Ring>
    void operator()(Ring* r) const
    {
        pthread_cond_wait(&r->condWr, &r->lock);
    }
};

// Stores value; with timeout OSA_TIMEOUT_NONE a full ring gives OSA_EFAIL at
// once, any other time-out waits (through wait) until there is room.
template <class Ring, class T, class Wait = WaitNotFull>
int put(Ring* r, T value, int32_t timeout, Wait wait = Wait())
{
    int status = OSA_EFAIL;
    pthread_mutex_lock(&r->lock);
    pthread_cleanup_push(unlock, &r->lock);
    for (;;) {
        if (r->count < r->len) {
            push(r, value);
            status = OSA_SOK;
            break;
        }
        if (timeout == OSA_TIMEOUT_NONE)
            break;
        wait(r);
    }
    pthread_cleanup_pop(1);
    return status;
}

// Takes the oldest entry into *out (when out is given); with timeout
// OSA_TIMEOUT_NONE an empty ring gives OSA_EFAIL at once, any other time-out
// waits until there is an entry. A failed get leaves *out as it was.
template <class Ring, class T>
int get(Ring* r, T* out, int32_t timeout)
{
    int status = OSA_EFAIL;
    pthread_mutex_lock(&r->lock);
    pthread_cleanup_push(unlock, &r->lock);
    for (;;) {
        if (r->count > 0) {
            pop(r, out);
            status = OSA_SOK;
            break;
        }
        if (timeout == OSA_TIMEOUT_NONE)
            break;
        pthread_cond_wait(&r->condRd, &r->lock);
    }
    pthread_cleanup_pop(1);
    return status;
}

template <class Ring>
uint32_t queuedCount(Ring* r)
{
    pthread_mutex_lock(&r->lock);
    const uint32_t count = r->count;
    pthread_mutex_unlock(&r->lock);
    return count;
}

}  // namespace osa_ring
