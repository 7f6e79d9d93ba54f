#include "osa_msgq.h"

#include "osa.h"
#include "osa_ring.h"

#include <cstdlib>
#include <ctime>

namespace {

// A sender leaves the wait on a full queue (also when cancelled there).
void leavePutWait(void* q) { static_cast<OSA_MsgqHndl*>(q)->putWaiters--; }

// A sender's wait on a full queue, counted for OSA_msgqTakePending.
struct CountedWaitNotFull {
    void operator()(OSA_MsgqHndl* q) const
    {
        q->putWaiters++;
        pthread_cleanup_push(leavePutWait, q);
        pthread_cond_wait(&q->condWr, &q->lock);
        pthread_cleanup_pop(1);
    }
};

// How long the emptying of a queue that is going away waits at a time for a
// held sender's message.
constexpr long kPendingPollNs = 5 * 1000 * 1000;

}  // namespace

int OSA_msgqCreate(OSA_MsgqHndl* hndl)
{
    if (!hndl)
        return OSA_EFAIL;
    hndl->putWaiters = 0;
    const int status = osa_ring::init(hndl, OSA_MSGQ_LEN_MAX);
    if (status != 0)
        OSA_ERROR("OSA_msgqCreate() = %d \r\n", status);
    return status;
}

int OSA_msgqDelete(OSA_MsgqHndl* hndl)
{
    if (!hndl)
        return OSA_EFAIL;
    osa_ring::destroy(hndl);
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
    return osa_ring::put(hndl, msg, timeout, CountedWaitNotFull());
}

int OSA_msgqTakePending(OSA_MsgqHndl* hndl, OSA_MsgHndl** msg)
{
    if (!hndl || !msg)
        return OSA_EFAIL;
    int status = OSA_EFAIL;
    pthread_mutex_lock(&hndl->lock);
    for (;;) {
        if (hndl->count > 0) {
            osa_ring::pop(hndl, msg);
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
    return osa_ring::get(hndl, msg, timeout);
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
    return hndl ? osa_ring::queuedCount(hndl) : 0;
}
