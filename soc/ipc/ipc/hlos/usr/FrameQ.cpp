#include "ipc/FrameQ.h"

#include "ModuleSetup.h"
#include "ipc/Drv.h"

namespace {
ipcmod::Module gFrameQ{"FrameQ", 9, 0, FrameQDrv_open, FrameQDrv_close, FrameQDrv_ioctl, -17, 0, {}};
}  // namespace

int32_t FrameQ_getConfig(FrameQ_Config* cfg)
{
    return ipcmod::getConfig(gFrameQ, cfg, sizeof *cfg, "Argument of type (FrameQ_Config *) passed is null!\n");
}

int32_t FrameQ_setup(const FrameQ_Config* cfg)
{
    return ipcmod::setup(gFrameQ, cfg, sizeof(FrameQ_Config),
                         "FrameQ module has been already setup in this process.\n    RefCount: [%d]\n\n", true);
}

int32_t FrameQ_destroy()
{
    return ipcmod::destroy(gFrameQ, "FrameQ module has been already destroyed in this process.\n    RefCount: [%d]\n\n", 2, true);
}
