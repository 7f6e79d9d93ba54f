/*
 * Keeps the processor configuration and the local processor id for this process in the shared gMp,
 * and passes changes on to the driver as ioctl records. The first setup opens the driver and fills
 * gMp; further setups only raise the count, and the last destroy closes the driver. Name, id and
 * slot lookups then read gMp without calling the driver, so they need a setup first.
 */
#include "ipc/MultiProc.h"

#include "ipc/abi_addr.h"
#include "ipc/Drv.h"
#include "ipc/Osal.h"

#include <algorithm>
#include <cstring>

namespace {

struct {
    MultiProc_Config cfg;
    uint32_t refCount;
    // Starts as cfg.id and is the id in force: MultiProc_setLocalId changes this field and leaves
    // cfg.id as it was.
    uint16_t id;
} gMp{};

const char* const kIoctlFail = "API (through IOCTL) failed on kernel-side!\n";

// The argument object lives until the ioctl has returned, so the address in the record holds for
// the whole call. Returns -3 without asking the driver if there is no usable address.
int32_t sendConfigCmd(uint32_t cmd, MultiProc_Config* cfg, bool copyBack)
{
    coreipc::LowArg arg(cfg, sizeof *cfg, true, copyBack);
    if (!arg.ok())
        return -3;
    coreipc::MultiProcCmd rec{arg.addr(), 0};
    return MultiProcDrv_ioctl(cmd, &rec);
}

}  // namespace

int32_t MultiProc_setup(const MultiProc_Config* cfg)
{
    if (gMp.refCount > 0) {
        ++gMp.refCount;
        return 0;
    }
    int32_t st = MultiProcDrv_open();
    if (st < 0) {
        IPC_FAILURE("MultiProc_setup", st, "Failed to open driver handle!\n");
        return st;
    }
    MultiProc_Config copy{};
    if (cfg)
        copy = *cfg;
    st = sendConfigCmd(coreipc::kCmdMultiProcSetup, cfg ? &copy : nullptr, false);
    if (st < 0) {
        IPC_FAILURE("MultiProc_setup", st, kIoctlFail);
        return st;
    }
    // gMp is filled only once the driver has accepted the setup, so a refused one leaves refCount
    // at 0. With a null cfg the configuration is read back from the driver.
    if (cfg)
        gMp.cfg = *cfg;
    else
        sendConfigCmd(coreipc::kCmdMultiProcGetConfig, &gMp.cfg, true);
    gMp.id = gMp.cfg.id;
    gMp.refCount = 1;
    return st;
}

int32_t MultiProc_destroy()
{
    if (gMp.refCount == 0)
        return 0;
    if (--gMp.refCount > 0)
        return 0;
    coreipc::MultiProcCmd rec{0, 0};
    const int32_t st = MultiProcDrv_ioctl(coreipc::kCmdMultiProcDestroy, &rec);
    if (st < 0)
        IPC_FAILURE("MultiProc_destroy", st, kIoctlFail);
    MultiProcDrv_close();
    gMp.id = 0;
    return st;
}

void MultiProc_getConfig(MultiProc_Config* cfg)
{
    IPC_ASSERT((cfg != NULL));
    if (!cfg) {
        IPC_FAILURE("MultiProc_getConfig", -1, "Argument of type (MultiProc_Config *) passed is null!\n");
        return;
    }
    if (gMp.refCount > 0) {
        *cfg = gMp.cfg;
        return;
    }
    // Before setup the driver is opened for this one query and closed again below; refCount is not
    // touched.
    int32_t st = MultiProcDrv_open();
    if (st < 0) {
        IPC_FAILURE("MultiProc_getConfig", st, "Failed to open driver handle!\n");
        return;
    }
    st = sendConfigCmd(coreipc::kCmdMultiProcGetConfig, cfg, true);
    if (st < 0)
        IPC_FAILURE("MultiProc_getConfig", st, kIoctlFail);
    MultiProcDrv_close();
}

uint16_t MultiProc_self() { return gMp.id; }

uint16_t MultiProc_getNumProcessors() { return static_cast<uint16_t>(gMp.cfg.numProcessors & 0xFFFF); }

const char* MultiProc_getName(uint16_t id)
{
    if (id >= gMp.cfg.numProcessors)
        IPC_ASSERT_T(false, "(id < MultiProc_module->cfg.numProcessors)");
    if (gMp.refCount == 0) {
        IPC_FAILURE("MultiProc_getName", -7, "Module is in invalidstate!\n");
        return nullptr;
    }
    if (id >= gMp.cfg.numProcessors) {
        IPC_FAILURE("MultiProc_getName", -1, "Processor id is not less than MultiProc_MAXPROCESSORS\n");
        return nullptr;
    }
    IPC_NOTE1("    MultiProc_getName [%s]\n", gMp.cfg.nameList[id]);
    return gMp.cfg.nameList[id];
}

uint16_t MultiProc_getId(const char* name)
{
    IPC_ASSERT_T(gMp.refCount > 0, "(MultiProc_module->refCount > 0)");
    if (gMp.refCount == 0) {
        IPC_FAILURE("MultiProc_getId", -7, "Module is in invalidstate!\n");
        return MultiProc_INVALIDID;
    }
    if (!name) {
        IPC_FAILURE("MultiProc_getId", -1, "Invalid Proc Name passed!\n");
        return MultiProc_INVALIDID;
    }
    // The index of the first matching name is the id. The second bound keeps the walk inside the
    // name list whatever count the configuration holds.
    for (int i = 0; i < gMp.cfg.numProcessors && i < MultiProc_MAXPROCESSORS; ++i)
        if (String_cmp(name, gMp.cfg.nameList[i]) == 0)
            return static_cast<uint16_t>(i);
    IPC_FAILURE("MultiProc_getId", -5, "Processor name not found\n");
    return MultiProc_INVALIDID;
}

int32_t MultiProc_setLocalId(uint16_t id)
{
    if (gMp.refCount == 0) {
        IPC_FAILURE("MultiProc_setLocalId", -7, "Module is in invalidstate!\n");
        return -7;
    }
    // Refuse before asking the driver, so that a refused change leaves the
    // driver's id as it was.
    if (id >= gMp.cfg.numProcessors) {
        IPC_FAILURE("MultiProc_setLocalId", -2, "ID cannot be greater than or equal to numProcessors\n");
        return -2;
    }
    // An id can be given only while none is set, that is, when the configuration came with
    // MultiProc_INVALIDID. After one success a second call is refused here.
    if (gMp.id != MultiProc_INVALIDID) {
        IPC_FAILURE("MultiProc_setLocalId", -2, "Cannot change the ID after module startup\n");
        return -2;
    }
    coreipc::MultiProcCmd rec{id, 0};
    const int32_t st = MultiProcDrv_ioctl(coreipc::kCmdMultiProcSetLocalId, &rec);
    if (st < 0) {
        IPC_FAILURE("MultiProc_setLocalId", st, kIoctlFail);
        return st;
    }
    gMp.id = id;
    return st;
}

uint32_t MultiProc_getSlot(uint16_t remoteProcId)
{
    if (gMp.refCount == 0) {
        IPC_FAILURE("MultiProc_getSlot", -7, "Module is in invalidstate!\n");
        return 0;
    }
    const uint32_t n = static_cast<uint32_t>(gMp.cfg.numProcessors);
    if (remoteProcId >= n) {
        IPC_FAILURE("MultiProc_getSlot", -2, "Processor id is not less than numProcessors\n");
        return 0;
    }
    // Sorting the two ids makes both ends of a pair compute the same slot. Pairs are numbered row
    // by row: with n = 4, (0,1) (0,2) (0,3) (1,2) (1,3) (2,3) are slots 0 to 5, so local id 3 with
    // remote 1 becomes (1,3) and gives 4. Two equal ids match no pair and give the pair count, 6
    // here.
    const uint32_t a = std::min<uint32_t>(gMp.id, remoteProcId), b = std::max<uint32_t>(gMp.id, remoteProcId);
    uint32_t slot = 0;
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = i + 1; j < n; ++j) {
            if (i == a && j == b)
                return slot;
            ++slot;
        }
    return slot;
}
