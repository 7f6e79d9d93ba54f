/*
 * Wraps a pthread mutex in a handle whose calls return status codes. Create must come before lock
 * or unlock; those three answer a null handle with OSA_EFAIL, while delete accepts it and reports
 * success.
 */
#include "osa_mutex.h"

#include "osa.h"

int OSA_mutexCreate(OSA_MutexHndl* hndl)
{
    if (!hndl)
        return OSA_EFAIL;
    pthread_mutexattr_t attr;
    int status = pthread_mutexattr_init(&attr);
    status |= pthread_mutex_init(&hndl->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (status != OSA_SOK)
        OSA_ERROR("OSA_mutexCreate() = %d \r\n", status);
    return status;
}

int OSA_mutexDelete(OSA_MutexHndl* hndl)
{
    if (hndl)
        pthread_mutex_destroy(&hndl->lock);
    return OSA_SOK;
}

int OSA_mutexLock(OSA_MutexHndl* hndl)
{
    return hndl ? pthread_mutex_lock(&hndl->lock) : OSA_EFAIL;
}

int OSA_mutexUnlock(OSA_MutexHndl* hndl)
{
    return hndl ? pthread_mutex_unlock(&hndl->lock) : OSA_EFAIL;
}
