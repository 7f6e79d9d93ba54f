// One notification event (line 0, event 15) through which a core tells
// another that one of its links has work; the payload is that link's id.
#include "link_api/system_ipc.h"

#include "link_api/system_linkApi.h"
#include "osa.h"
#include "system_ipc_priv.h"
#include "system_priv.h"

#include "ipc/Notify.h"

namespace {

// Peers are registered and unregistered in this order. The running processor is in the list too,
// so each loop has to skip its own id.
const uint32_t kRemoteOrder[] = {SYSTEM_PROC_HOST, SYSTEM_PROC_DSP, SYSTEM_PROC_M3VIDEO, SYSTEM_PROC_M3VPSS};

}  // namespace

// Clears the callback table, then attaches System_ipcNotifyHandler to the event for each remote
// processor. It has to run before System_ipcRegisterNotifyCb, since it would wipe callbacks stored
// earlier.
int32_t System_ipcNotifyInit()
{
    // The handler may run as soon as the first event is registered, and it takes a null slot to
    // mean that nobody is listening, so the slots are emptied first.
    for (auto& cb : gSystem_ipcObj.notifyCb)
        cb.store(nullptr);
    const uint32_t selfProcId = System_getSelfProcId();
    int32_t status = OSA_SOK;
    for (uint32_t procId : kRemoteOrder) {
        if (procId == selfProcId)
            continue;
        const uint16_t id = System_getSyslinkProcId(procId);
        std::printf(" %u: SYSTEM: Notify register to [%s] line %d, event %d ... \n", OSA_getCurTimeInMsec(),
                    System_getProcName(procId), SYSTEM_IPC_NOTIFY_LINE_ID, SYSTEM_IPC_NOTIFY_EVENT_ID);
        if (!Notify_intLineRegistered(id, SYSTEM_IPC_NOTIFY_LINE_ID))
            OSA_assertText(false, "0");
        if (!Notify_eventAvailable(id, SYSTEM_IPC_NOTIFY_LINE_ID, SYSTEM_IPC_NOTIFY_EVENT_ID))
            OSA_assertText(false, "0");
        // System_ipcNotifyDeInit has to pass the same handler and null argument, because Notify
        // finds the listener to remove by them.
        status = Notify_registerEvent(id, SYSTEM_IPC_NOTIFY_LINE_ID, SYSTEM_IPC_NOTIFY_EVENT_ID,
                                      System_ipcNotifyHandler, nullptr);
        OSA_assertText(status == 0, "status==0");
    }
    return status;
}

int32_t System_ipcNotifyDeInit()
{
    const uint32_t selfProcId = System_getSelfProcId();
    int32_t status = OSA_SOK;
    for (uint32_t procId : kRemoteOrder) {
        if (procId == selfProcId)
            continue;
        status = Notify_unregisterEvent(System_getSyslinkProcId(procId), SYSTEM_IPC_NOTIFY_LINE_ID,
                                        SYSTEM_IPC_NOTIFY_EVENT_ID, System_ipcNotifyHandler, nullptr);
        OSA_assertText(status == 0, "status==0");
    }
    return status;
}

// Slots are chosen by link index alone. A later call for the same index replaces the callback, and
// null switches it off.
int32_t System_ipcRegisterNotifyCb(System_LinkId linkId, System_ipcNotifyCb notifyCb)
{
    const uint32_t index = SYSTEM_GET_LINK_INDEX(linkId);
    OSA_assertText(index < SYSTEM_LINK_ID_MAX, "linkId < (64)");
    if (index >= SYSTEM_LINK_ID_MAX)
        return OSA_EFAIL;
    gSystem_ipcObj.notifyCb[index].store(notifyCb);
    return OSA_SOK;
}

// The processor part of linkId picks the destination, while the whole id travels as payload
// because the receiver checks both of its parts.
int32_t System_ipcSendNotify(System_LinkId linkId)
{
    const uint32_t procId = SYSTEM_GET_PROC_ID(linkId);
    OSA_assertText(procId < SYSTEM_PROC_MAX, "procId< (4)");
    if (procId >= SYSTEM_PROC_MAX)
        return OSA_EFAIL;
    // The final true makes Notify wait until the receiver has taken the previous event, so an
    // unread payload is not overwritten.
    const int32_t status = Notify_sendEvent(System_getSyslinkProcId(procId), SYSTEM_IPC_NOTIFY_LINE_ID,
                                            SYSTEM_IPC_NOTIFY_EVENT_ID, linkId, true);
    if (status < 0) {
        std::printf(" %u: NOTIFY: Send Event to [%s][%u] failed !!! (status = %d)\n", OSA_getCurTimeInMsec(),
                    System_getProcName(procId), SYSTEM_GET_LINK_INDEX(linkId), status);
        OSA_assertText(false, "status==0");
        return status;
    }
    return OSA_SOK;
}

void System_ipcNotifyHandler(uint16_t procId, uint16_t lineId, uint32_t eventId, void* arg, uint32_t payload)
{
    (void)procId;
    (void)arg;
    if (lineId != SYSTEM_IPC_NOTIFY_LINE_ID || eventId != SYSTEM_IPC_NOTIFY_EVENT_ID)
        return;
    // The payload comes from another core, so the index is checked before it reaches the array.
    const uint32_t index = SYSTEM_GET_LINK_INDEX(payload);
    if (index >= SYSTEM_LINK_ID_MAX)
        return;
    // Only this processor's links: another processor's link of the same
    // index is not ours to wake.
    const uint32_t linkProcId = SYSTEM_GET_PROC_ID(payload);
    OSA_assertText(System_getSelfProcId() == linkProcId, "System_getSelfProcId() == linkProcId");
    if (linkProcId != System_getSelfProcId())
        return;
    // One load into a local makes the test and the call use the same pointer, even if another
    // thread clears the slot in between.
    const System_ipcNotifyCb cb = gSystem_ipcObj.notifyCb[index].load();
    if (cb)
        cb(System_getLinkTskHndl(payload));
}
