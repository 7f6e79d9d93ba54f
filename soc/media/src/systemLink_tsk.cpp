// The host system link: a task that reports a crashed slave core (copying
// the core's exception record) and passes other commands to the
// application's event callback.
#include "link_api/systemLink.h"

#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "osa.h"
#include "osa_tsk.h"

#include <atomic>
#include <cstring>

namespace {

// Runs one host task that serves both crash notifications and ordinary commands. The IPC callbacks
// do no work themselves: they post a message, and the task then copies the exception record and
// calls the application. Init registers the task under four link ids, hooks up the callbacks and
// starts the task; de-init unhooks the callbacks before deleting it. The single global object is
// shared by the task and by callers registering a callback, which is why the callback and its
// context are atomic.
struct SystemLink_Obj {
    System_LinkId linkId;
    OSA_TskHndl tsk;
    char name[32];
    std::atomic<SystemLink_EventCb> eventCb{nullptr};
    std::atomic<void*> eventCbCtx{nullptr};
    // Reused for every crash and passed to the callback by address, so the application must copy
    // what it wants to keep.
    uint8_t exceptionInfo[SYSTEM_EXCEPTION_INFO_SIZE];
};

SystemLink_Obj gSystemLink_obj;

// A notify callback receives only the task handle, so each core has its own function whose command
// tells the task which core failed.
void SystemLink_notifyDspDown(OSA_TskHndl* pTsk)
{
    OSA_tskSendMsg(pTsk, nullptr, SYSTEM_LINK_CMD_DSP_DOWN, nullptr, 0);
}

void SystemLink_notifyVideoM3Down(OSA_TskHndl* pTsk)
{
    OSA_tskSendMsg(pTsk, nullptr, SYSTEM_LINK_CMD_M3VIDEO_DOWN, nullptr, 0);
}

void SystemLink_notifyVpssM3Down(OSA_TskHndl* pTsk)
{
    OSA_tskSendMsg(pTsk, nullptr, SYSTEM_LINK_CMD_M3VPSS_DOWN, nullptr, 0);
}

void SystemLink_copySlaveCoreExceptionContext(SystemLink_Obj* pObj, uint32_t procId)
{
    std::printf("%s:%d\n", "SystemLink_copySlaveCoreExceptionContext", 120);
    // Flushed so that the trace is out before the copy from the failed core begins.
    std::fflush(stdout);
    const int32_t status = System_ipcCopySlaveCoreSymbolContents(SYSTEM_EXCEPTION_INFO_SYMBOL, procId,
                                                                 pObj->exceptionInfo, sizeof pObj->exceptionInfo);
    std::printf("%s:%d\n", "SystemLink_copySlaveCoreExceptionContext", 127);
    std::fflush(stdout);
    OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
}

void SystemLink_handleSlaveCoreException(SystemLink_Obj* pObj)
{
    // Loaded once into a local, so that clearing the callback meanwhile cannot turn it null
    // between test and call. With no callback, the record just stays in the buffer.
    const SystemLink_EventCb cb = pObj->eventCb.load();
    if (!cb)
        return;
    std::printf("%s:%d\n", "SystemLink_handleSlaveCoreException", 149);
    std::fflush(stdout);
    cb(SYSTEM_LINK_EVENT_SLAVE_CORE_EXCEPTION, pObj->exceptionInfo, pObj->eventCbCtx.load());
    std::printf("%s:%d\n", "SystemLink_handleSlaveCoreException", 154);
    std::fflush(stdout);
}

// Both paths acknowledge or free the message exactly once, and the task function itself returns
// OSA_SOK whatever status the sender gets.
int SystemLink_tskMain(OSA_TskHndl* pTsk, OSA_MsgHndl* pMsg, uint32_t curState)
{
    (void)curState;
    auto* pObj = static_cast<SystemLink_Obj*>(pTsk->appData);
    const uint16_t cmd = OSA_msgGetCmd(pMsg);
    if (cmd == SYSTEM_LINK_CMD_DSP_DOWN || cmd == SYSTEM_LINK_CMD_M3VIDEO_DOWN || cmd == SYSTEM_LINK_CMD_M3VPSS_DOWN) {
        // Relies on the three commands being consecutive and in processor id order: the video
        // command, one above the DSP command, gives 1, which is VIDEO-M3 in the name table.
        const uint32_t procId = cmd - SYSTEM_LINK_CMD_DSP_DOWN;
        std::printf("\n\n%d:!!!SLAVE CORE [%s] DOWN!!!\n", static_cast<int>(OSA_getCurTimeInMsec()),
                    System_getProcName(procId));
        std::fflush(stdout);
        // The copy comes first because the callback is handed the buffer it fills.
        SystemLink_copySlaveCoreExceptionContext(pObj, procId);
        SystemLink_handleSlaveCoreException(pObj);
        OSA_tskAckOrFreeMsg(pMsg, OSA_EFAIL);
        return OSA_SOK;
    }
    const SystemLink_EventCb cb = pObj->eventCb.load();
    // The callback's result becomes the sender's status; without a callback the sender gets
    // OSA_EFAIL.
    const int32_t status = cb ? cb(cmd, OSA_msgGetPrm(pMsg), pObj->eventCbCtx.load()) : OSA_EFAIL;
    OSA_tskAckOrFreeMsg(pMsg, status);
    return OSA_SOK;
}

}  // namespace

int32_t SystemLink_init()
{
    SystemLink_Obj* pObj = &gSystemLink_obj;
    pObj->linkId = SYSTEM_LINK_ID_HOST;
    std::memset(&pObj->tsk, 0, sizeof pObj->tsk);
    std::memset(pObj->name, 0, sizeof pObj->name);
    std::memset(pObj->exceptionInfo, 0, sizeof pObj->exceptionInfo);
    pObj->eventCb.store(nullptr);
    pObj->eventCbCtx.store(nullptr);

    System_LinkObj linkObj{};
    // Registration copies this local record, but the pointer leads to the global handle, so the
    // task created further down is reached through the same entries.
    linkObj.pTsk = &pObj->tsk;
    linkObj.getLinkInfo = nullptr;
    System_registerLink(pObj->linkId, &linkObj);
    // The same task also answers for the three notification ids, so a core-down event ends up in
    // its queue.
    System_registerLink(SYSTEM_LINK_ID_HOST_DSP_DOWN, &linkObj);
    System_registerLink(SYSTEM_LINK_ID_HOST_M3VIDEO_DOWN, &linkObj);
    System_registerLink(SYSTEM_LINK_ID_HOST_M3VPSS_DOWN, &linkObj);
    System_ipcRegisterNotifyCb(SYSTEM_LINK_ID_HOST_DSP_DOWN, SystemLink_notifyDspDown);
    System_ipcRegisterNotifyCb(SYSTEM_LINK_ID_HOST_M3VIDEO_DOWN, SystemLink_notifyVideoM3Down);
    System_ipcRegisterNotifyCb(SYSTEM_LINK_ID_HOST_M3VPSS_DOWN, SystemLink_notifyVpssM3Down);

    std::snprintf(pObj->name, sizeof pObj->name, "SYSTEM_HOST%u", pObj->linkId);
    const int32_t status = OSA_tskCreate(&pObj->tsk, SystemLink_tskMain, 2, 0, 0, pObj);
    OSA_assertText(status == 0, "status==0");
    return status;
}

// Needs the IPC layer still running, as the callbacks are withdrawn through it.
int32_t SystemLink_deInit()
{
    // No slave-down notification may reach the task once it is gone.
    System_ipcRegisterNotifyCb(SYSTEM_LINK_ID_HOST_DSP_DOWN, nullptr);
    System_ipcRegisterNotifyCb(SYSTEM_LINK_ID_HOST_M3VIDEO_DOWN, nullptr);
    System_ipcRegisterNotifyCb(SYSTEM_LINK_ID_HOST_M3VPSS_DOWN, nullptr);
    return OSA_tskDelete(&gSystemLink_obj.tsk);
}

int32_t SystemLink_registerEventCb(SystemLink_EventCb callback, void* appCtx)
{
    // The context goes in before the callback, and readers load them in the opposite order, so a
    // reader that sees the new callback also finds its context.
    gSystemLink_obj.eventCbCtx.store(appCtx);
    gSystemLink_obj.eventCb.store(callback);
    return OSA_SOK;
}

int32_t SystemLink_isEventCbRegistered() { return gSystemLink_obj.eventCb.load() ? 1 : 0; }
