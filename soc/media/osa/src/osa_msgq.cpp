#include "osa_msgq.h"

#include "osa.h"

#include <cstdlib>
#include <ctime>

namespace {

void unlockMsgq(void* lock) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(lock)); }

// A sender leaves the wait on a full queue (also when cancelled there).
void leavePutWait(void* q) { static_cast<OSA_MsgqHndl*>(q)->putWaiters--; }

// How long the emptying of a queue that is going away waits at a time for a
// held sender's message.
constexpr long kPendingPollNs = 5 * 1000 * 1000;

}  // namespace

int OSA_msgqCreate(OSA_MsgqHndl* hndl)
{
    if (!hndl)
        return OSA_EFAIL;
    hndl->curRd = 0;
    hndl->curWr = 0;
    hndl->count = 0;
    hndl->putWaiters = 0;
    hndl->len = OSA_MSGQ_LEN_MAX;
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
    if (status != 0)
        OSA_ERROR("OSA_msgqCreate() = %d \r\n", status);
    return status;
}

int OSA_msgqDelete(OSA_MsgqHndl* hndl)
{
    if (!hndl)
        return OSA_EFAIL;
    pthread_cond_destroy(&hndl->condRd);
    pthread_cond_destroy(&hndl->condWr);
    pthread_mutex_destroy(&hndl->lock);
    return OSA_SOK;
}

OSA_MsgHndl* OSA_msgqAllocMsg(OSA_MsgqHndl* to, OSA_MsgqHndl* from, uint16_t cmd, void* prm, uint16_t flags)
{
    auto* msg = static_cast<OSA_MsgHndl*>(std::malloc(sizeof(OSA_MsgHndl)));
    if (!msg)
        return nullptr;
    msg->pTo = to;
    msg->pFrom = from;
    msg->pPrm = prm;
    msg->status = OSA_SOK;
    msg->cmd = cmd;
    msg->flags = flags;
    return msg;
}

int OSA_msgqFreeMsgHndl(OSA_MsgHndl* msg)
{
    std::free(msg);
    return OSA_SOK;
}

int OSA_msgqPutMsg(OSA_MsgqHndl* hndl, OSA_MsgHndl* msg, int32_t timeout)
{
    if (!hndl)
        return OSA_EFAIL;
    int status = OSA_EFAIL;
    pthread_mutex_lock(&hndl->lock);
    pthread_cleanup_push(unlockMsgq, &hndl->lock);
    for (;;) {
        if (hndl->count < hndl->len) {
            hndl->queue[hndl->curWr] = msg;
            hndl->curWr = (hndl->curWr + 1) % hndl->len;
            hndl->count++;
            pthread_cond_signal(&hndl->condRd);
            status = OSA_SOK;
            break;
        }
        if (timeout == OSA_TIMEOUT_NONE)
            break;
        hndl->putWaiters++;
        pthread_cleanup_push(leavePutWait, hndl);
        pthread_cond_wait(&hndl->condWr, &hndl->lock);
        pthread_cleanup_pop(1);
    }
    pthread_cleanup_pop(1);
    return status;
}

int OSA_msgqTakePending(OSA_MsgqHndl* hndl, OSA_MsgHndl** msg)
{
    if (!hndl || !msg)
        return OSA_EFAIL;
    int status = OSA_EFAIL;
    pthread_mutex_lock(&hndl->lock);
    for (;;) {
        if (hndl->count > 0) {
            *msg = hndl->queue[hndl->curRd];
            hndl->curRd = (hndl->curRd + 1) % hndl->len;
            hndl->count--;
            pthread_cond_signal(&hndl->condWr);
            status = OSA_SOK;
            break;
        }
        if (hndl->putWaiters == 0)
            break;
        // The held sender's put signals a reader that may not be this one:
        // look again after a short while in any case.
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += kPendingPollNs;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&hndl->condRd, &hndl->lock, &until);
    }
    pthread_mutex_unlock(&hndl->lock);
    return status;
}

int OSA_msgqRecvMsg(OSA_MsgqHndl* hndl, OSA_MsgHndl** msg, int32_t timeout)
{
    if (!hndl)
        return OSA_EFAIL;
    int status = OSA_EFAIL;
    pthread_mutex_lock(&hndl->lock);
    pthread_cleanup_push(unlockMsgq, &hndl->lock);
    for (;;) {
        if (hndl->count > 0) {
            OSA_MsgHndl* got = hndl->queue[hndl->curRd];
            if (msg)
                *msg = got;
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

int OSA_msgqSendMsg(OSA_MsgqHndl* to, OSA_MsgqHndl* from, uint16_t cmd, void* prm, uint16_t flags, OSA_MsgHndl** msg)
{
    if (!to)
        return OSA_EFAIL;
    OSA_MsgHndl* m = OSA_msgqAllocMsg(to, from, cmd, prm, flags);
    if (!m)
        return OSA_EFAIL;
    if (msg)
        *msg = m;
    return OSA_msgqPutMsg(to, m, OSA_TIMEOUT_FOREVER);
}

int OSA_msgqSendAck(OSA_MsgHndl* msg, int32_t status)
{
    if (!msg)
        return OSA_EFAIL;
    msg->status = status;
    if (!msg->pFrom) {
        // Nobody to answer: the message ends here.
        if (msg->flags & OSA_MSG_FLAG_FREE_PRM)
            std::free(msg->pPrm);
        OSA_msgqFreeMsgHndl(msg);
        return OSA_EFAIL;
    }
    return OSA_msgqPutMsg(msg->pFrom, msg, OSA_TIMEOUT_FOREVER);
}

uint32_t OSA_msgqGetQueuedCount(OSA_MsgqHndl* hndl)
{
    if (!hndl)
        return 0;
    pthread_mutex_lock(&hndl->lock);
    const uint32_t count = hndl->count;
    pthread_mutex_unlock(&hndl->lock);
    return count;
}
