/*
 * Holds the non-template helpers that the host links share: element states and plane counts, the
 * queue toward the application, registration, notification and the periodic thread. The queue
 * helpers take no lock themselves and rely on the caller holding the queue's lock. A periodic
 * thread is started and stopped in pairs, and stop returns only after the thread has ended.
 */
#include "ipc_host_link.h"

namespace ipc_host_link {

// The owner sits above the state bits: processor 2 gives 2 shifted left by
// IPC_BUFSTATE_OWNER_SHIFT, with state in the low bits.
uint32_t selfState(uint32_t state) { return (System_getSelfProcId() << IPC_BUFSTATE_OWNER_SHIFT) | state; }

uint32_t numPlanes(uint32_t pixelFormat)
{
    if (pixelFormat <= 3 || pixelFormat == 11 || (pixelFormat >= 0x1000 && pixelFormat <= 0x1013))
        return 1;
    if (pixelFormat == 4 || pixelFormat == 5 || pixelFormat == 7 || pixelFormat == 8)
        return 2;
    if (pixelFormat == 6 || pixelFormat == 9 || pixelFormat == 10)
        return 3;
    return 0;
}

int32_t createAppQueue(AppQueue& q, uint32_t len)
{
    const int32_t status = OSA_queCreate(&q.que, len);
    // Lets deleteAppQueue and putToApp pass over a queue whose creation failed.
    q.created = status == OSA_SOK;
    return status;
}

void deleteAppQueue(AppQueue& q)
{
    if (q.created)
        OSA_queDelete(&q.que);
    q.created = false;
}

int32_t putToApp(AppQueue& q, void* elem)
{
    if (!q.created)
        return OSA_EFAIL;
    return OSA_quePut(&q.que, reinterpret_cast<uintptr_t>(elem), OSA_TIMEOUT_NONE);
}

void registerLink(System_LinkId linkId, OSA_TskHndl* tsk, System_GetLinkInfoCb getLinkInfo,
                  System_ipcNotifyCb notifyCb)
{
    System_LinkObj linkObj{tsk, getLinkInfo};
    System_registerLink(linkId, &linkObj);
    System_ipcRegisterNotifyCb(linkId, notifyCb);
}

void notifyPrevLink(const System_IpcLinkCreateParams& base)
{
    if (base.notifyPrevLink)
        System_ipcSendNotify(base.prevLinkId);
}

bool PeriodicThread::start(OSA_ThrEntryFunc fxn, void* link)
{
    // Cleared before the thread exists; a 1 left by an earlier stop would end the new thread at
    // once.
    exit.store(0);
    started = OSA_thrCreate(&thr, fxn, 2, 0, link) == 0;
    return started;
}

bool PeriodicThread::stop()
{
    if (!started)
        return false;
    exit.store(1);
    OSA_thrJoin(&thr);
    started = false;
    return true;
}

void warnCommandsPending(const char* link, const char* firstName, uint32_t first, const char* secondName,
                         uint32_t second)
{
    const uint32_t now = OSA_getCurTimeInMsec();
    // Unsigned subtraction survives a wrap of the clock: from 0xFFFFFFF0 to 0x10 gives 32.
    std::printf("\n\r [host] %s:!WARNING!.Commands not being processed by link."
                "TimeSince%s:%d,TimeSince%s:%d",
                link, firstName, static_cast<int>(now - first), secondName, static_cast<int>(now - second));
    std::fflush(stdout);
}

}  // namespace ipc_host_link
