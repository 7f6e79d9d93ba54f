#include "ipc/ClientNotifyMgr.h"

#include "ModuleSetup.h"
#include "ipc/Drv.h"

namespace {
ipcmod::Module gCnm{"ClientNotifyMgr", 7, 0, ClientNotifyMgrDrv_open, ClientNotifyMgrDrv_close, ClientNotifyMgrDrv_ioctl, -12, 0, {}};
}  // namespace

void ClientNotifyMgr_getConfig(ClientNotifyMgr_Config* cfg)
{
    ipcmod::getConfig(gCnm, cfg, sizeof *cfg, "Argument of type (ClientNotifyMgr_Config *) passed is null!\n");
}

int32_t ClientNotifyMgr_setup(const ClientNotifyMgr_Config* cfg)
{
    if (!cfg) {
        IPC_FAILURE("ClientNotifyMgr_setup", -2, "Config passed is NULL!\n");
        return -2;
    }
    return ipcmod::setup(gCnm, cfg, sizeof *cfg,
                         "ClientNotifyMgr module has been already setupin this process.\n RefCount: [%d]\n\n", false);
}

int32_t ClientNotifyMgr_destroy()
{
    return ipcmod::destroy(gCnm, "ClientNotifyMgr module has been already setup in this process.\n    RefCount: [%d]\n\n", -12,
                           false);
}
