#include "ipc/RingIO.h"

#include "ModuleSetup.h"
#include "ipc/Drv.h"

namespace {
ipcmod::Module gRingIO{"RingIO", 9, 0, RingIODrv_open, RingIODrv_close, RingIODrv_ioctl, -7, 0, {}};
ipcmod::Module gRingIOShm{"RingIOShm", 1, 0, RingIOShmDrv_open, RingIOShmDrv_close, RingIOShmDrv_ioctl, -7, 0, {}};
const char* const kAgain = "RingIO module has been already setup in this process.\n    RefCount: [%d]\n\n";
const char* const kAgainShm = "RingIOShm module has been already setup in this process.\n    RefCount: [%d]\n\n";
}  // namespace

void RingIO_getConfig(RingIO_Config* cfg)
{
    ipcmod::getConfig(gRingIO, cfg, sizeof *cfg, "Argument of type (RingIO_Config *) passed is null!\n");
}
int32_t RingIO_setup(const RingIO_Config* cfg) { return ipcmod::setup(gRingIO, cfg, sizeof(RingIO_Config), kAgain, false); }
int32_t RingIO_destroy() { return ipcmod::destroy(gRingIO, kAgain, -7, false); }

void RingIOShm_getConfig(RingIOShm_Config* cfg)
{
    ipcmod::getConfig(gRingIOShm, cfg, sizeof *cfg, "Argument of type (RingIOShm_Config *) passed is null!\n");
}
int32_t RingIOShm_setup(const RingIOShm_Config* cfg)
{
    return ipcmod::setup(gRingIOShm, cfg, sizeof(RingIOShm_Config), kAgainShm, false);
}
int32_t RingIOShm_destroy() { return ipcmod::destroy(gRingIOShm, kAgainShm, -7, false); }
