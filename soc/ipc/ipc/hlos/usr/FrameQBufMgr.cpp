#include "ipc/FrameQ.h"

#include "ModuleSetup.h"
#include "ipc/Drv.h"

namespace {
ipcmod::Module gBufMgr{"FrameQBufMgr", 8, 0, FrameQBufMgrDrv_open, FrameQBufMgrDrv_close, FrameQBufMgrDrv_ioctl, -15, 0, {}};
}  // namespace

int32_t FrameQBufMgr_getConfig(FrameQBufMgr_Config* cfg)
{
    return ipcmod::getConfig(gBufMgr, cfg, sizeof *cfg, "Argument of type (FrameQBufMgr_Config *) passed is null!\n");
}

int32_t FrameQBufMgr_setup(const FrameQBufMgr_Config* cfg)
{
    return ipcmod::setup(gBufMgr, cfg, sizeof(FrameQBufMgr_Config),
                         "FrameQBufMgr module has been already setup in this process.\n    RefCount: [%d]\n\n", true);
}

int32_t FrameQBufMgr_destroy()
{
    return ipcmod::destroy(gBufMgr, "FrameQBufMgr module has been already destroyed in this process.\n    RefCount: [%d]\n\n", 2,
                           true);
}

uint32_t FrameQBufMgr_getFrameHeaderSize(uint32_t numFrameBufs)
{
    IPC_ASSERT_T(numFrameBufs <= 8, "(numFrameBufs <= 8)");
    return 24 + 32 * numFrameBufs;
}
