// Routing of link commands: host links through their task's mailbox under
// the link-control lock, links of other cores through the transport.
#include "link_api/system_linkApi.h"

#include "link_api/system_ipc.h"
#include "osa.h"
#include "system_common_priv.h"
#include "system_priv.h"

#include <algorithm>
#include <vector>

namespace {

// The build of this thread, if one is open.
struct LinkBuild {
    bool open = false;
    bool undoing = false;
    std::vector<System_LinkId> created;  // in creation order, deleted ones removed
};
thread_local LinkBuild tBuild;

// Processor check of a link id; reports and answers false for 4 or more.
bool procOk(System_LinkId linkId, uint32_t cmd)
{
    const uint32_t procId = SYSTEM_GET_PROC_ID(linkId);
    if (procId < SYSTEM_PROC_MAX)
        return true;
    std::printf(" SYSTEM: Invalid proc ID ( procID = %u, linkID = 0x%08x, cmd = 0x%08x) \r\n", procId, linkId, cmd);
    std::fflush(stdout);
    OSA_assertText(false, "procId < (4)");
    return false;
}

}  // namespace

int32_t System_linkControl_local(System_LinkId linkId, uint32_t cmd, void* pPrm, uint32_t prmSize, uint32_t waitAck)
{
    (void)prmSize;  // the task gets the caller's block itself
    const uint32_t index = SYSTEM_GET_LINK_INDEX(linkId);
    OSA_assertText(index < SYSTEM_LINK_ID_MAX, "linkId < (64)");
    if (index >= SYSTEM_LINK_ID_MAX)
        return OSA_EFAIL;
    OSA_TskHndl* pTsk = System_getLinkObj(linkId).pTsk;
    OSA_assertText(pTsk != NULL, "pTsk != NULL");
    if (!pTsk)
        return OSA_EFAIL;

    // The lock guards the one acknowledgement mailbox. A command without
    // acknowledgement does not take it: a link's poller posting NEW_DATA
    // must not wait behind a delete that is waiting for that link to join
    // the poller.
    if (!waitAck)
        return OSA_mbxSendMsg(&pTsk->mbxHndl, &gSystem_objCommon.mbx, static_cast<uint16_t>(cmd), pPrm, 0);
    OSA_mutexLock(&gSystem_objCommon.linkControlMutex);
    const int32_t status =
        OSA_mbxSendMsg(&pTsk->mbxHndl, &gSystem_objCommon.mbx, static_cast<uint16_t>(cmd), pPrm, OSA_MSG_FLAG_WAIT_ACK);
    OSA_mutexUnlock(&gSystem_objCommon.linkControlMutex);
    return status;
}

int32_t System_linkGetInfo_local(System_LinkId linkId, System_LinkInfo* info)
{
    const uint32_t index = SYSTEM_GET_LINK_INDEX(linkId);
    OSA_assertText(index < SYSTEM_LINK_ID_MAX, "linkId < (64)");
    if (index >= SYSTEM_LINK_ID_MAX || !info)
        return OSA_EFAIL;
    const System_LinkObj obj = System_getLinkObj(linkId);
    if (!obj.getLinkInfo)
        return OSA_EFAIL;
    return obj.getLinkInfo(obj.pTsk, info);
}

int32_t System_linkControlWithTimeout(System_LinkId linkId, uint32_t cmd, void* pPrm, uint32_t prmSize,
                                      uint32_t waitAck, int32_t timeout)
{
    if (!procOk(linkId, cmd))
        return OSA_EFAIL;
    if (SYSTEM_GET_PROC_ID(linkId) == System_getSelfProcId())
        return System_linkControl_local(linkId, cmd, pPrm, prmSize, waitAck);
    return System_ipcMsgQSendMsg(linkId, cmd, pPrm, prmSize, waitAck, timeout);
}

int32_t System_linkControl(System_LinkId linkId, uint32_t cmd, void* pPrm, uint32_t prmSize, uint32_t waitAck)
{
    return System_linkControlWithTimeout(linkId, cmd, pPrm, prmSize, waitAck, OSA_TIMEOUT_FOREVER);
}

int32_t System_linkCreate(System_LinkId linkId, void* createPrm, uint32_t prmSize)
{
    const int32_t status = System_linkControl(linkId, SYSTEM_CMD_CREATE, createPrm, prmSize, 1);
    if (status >= 0 && tBuild.open && !tBuild.undoing)
        tBuild.created.push_back(linkId);
    return status;
}

int32_t System_linkStart(System_LinkId linkId) { return System_linkControl(linkId, SYSTEM_CMD_START, nullptr, 0, 1); }

int32_t System_linkStop(System_LinkId linkId) { return System_linkControl(linkId, SYSTEM_CMD_STOP, nullptr, 0, 1); }

int32_t System_linkDelete(System_LinkId linkId)
{
    if (tBuild.open) {
        auto it = std::find(tBuild.created.begin(), tBuild.created.end(), linkId);
        if (it == tBuild.created.end()) {
            if (tBuild.undoing)
                return OSA_SOK;  // not created by the build taken back
        } else {
            tBuild.created.erase(it);
        }
    }
    return System_linkControl(linkId, SYSTEM_CMD_DELETE, nullptr, 0, 1);
}

void System_linkBuildBegin() { tBuild = LinkBuild{true, false, {}}; }

void System_linkBuildUndo()
{
    if (tBuild.open)
        tBuild.undoing = true;
}

void System_linkBuildEnd()
{
    if (tBuild.open && tBuild.undoing) {
        const std::vector<System_LinkId> left = tBuild.created;
        for (System_LinkId id : left)
            System_linkDelete(id);
    }
    tBuild = LinkBuild{};
}

int32_t System_linkGetInfo(System_LinkId linkId, System_LinkInfo* info)
{
    if (!procOk(linkId, SYSTEM_CMD_GET_INFO) || !info)
        return OSA_EFAIL;
    if (SYSTEM_GET_PROC_ID(linkId) == System_getSelfProcId())
        return System_linkGetInfo_local(linkId, info);
    return System_ipcMsgQSendMsg(linkId, SYSTEM_CMD_GET_INFO, info, sizeof(System_LinkInfo), 1, OSA_TIMEOUT_FOREVER);
}

void System_sendLinkCmd(System_LinkId linkId, uint32_t cmd)
{
    if (!procOk(linkId, cmd))
        return;
    if (SYSTEM_GET_PROC_ID(linkId) == System_getSelfProcId())
        System_linkControl_local(linkId, cmd, nullptr, 0, 0);
    else
        System_ipcMsgQSendMsg(linkId, cmd, nullptr, 0, 0, OSA_TIMEOUT_FOREVER);
}
