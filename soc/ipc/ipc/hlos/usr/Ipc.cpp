/*
 * Brings the communication modules of a process up and down as one unit and passes control and
 * configuration commands to the kernel driver. Ipc_getConfig collects the defaults, Ipc_setup runs
 * the module setups in a fixed order and flags each success, and Ipc_destroy uses those flags to
 * undo only what was done. The shared Ipc_module counts users, so the full sequences run for the
 * first setup and the last destroy, while those in between touch only Notify. Commands go through
 * the driver that Ipc_setup opens, so setup has to come first.
 */
#include "ipc/Ipc.h"

#include "ipc/abi_addr.h"
#include "ipc/Drv.h"
#include "ipc/NameServer.h"

#include <cstdlib>
#include <cstring>

namespace {

// The single state of this process, zeroed at start. Its address is handed out in Ipc_Config and
// in the ProcMgr configuration, so it needs static lifetime.
struct {
    int32_t refCount;
    // One flag per module, set when its setup succeeds. Ipc_destroy skips modules whose flag is
    // clear.
    Ipc_ModuleFlags flags;
    // Indexed by processor id. Ipc_setup resets the entries to 1, Ipc_control may replace them,
    // and the load callback command sends them to the driver.
    uint32_t terminateValue[MultiProc_MAXPROCESSORS];
    const char* params;  // the built-in parameter string
    uint32_t paramsLen;  // ProcMgr member: kept for the process's lifetime
} Ipc_module{};

const char* const kIoctlFail = "API (through IOCTL) failed on kernel-side!\n";
const char* const kIoctlFail2 = "API (through ioctl) failed on kernel-side\n";

// The record carries the request and the reply; Ipc_runtimeId, for instance, reads args[1] after
// the call.
int32_t send(uint32_t nr, coreipc::IpcCmd* rec) { return IpcDrv_ioctl(coreipc::ipcCmd(nr), rec); }

// Withdraws the terminate event of this process for one processor. It logs its own failures, and
// both callers carry on regardless of the status.
int32_t removeTerminateEvent(uint16_t procId)
{
    coreipc::IpcCmd rec{};
    rec.args[0] = Osal_getPid();
    rec.args[1] = procId;
    const int32_t st = send(coreipc::kIpcRemoveTerminateEvent, &rec);
    if (st < 0) {
        IPC_FAILURE("Ipc_removeTerminateEvent", st, kIoctlFail2);
        IPC_FAILURE("Ipc_removeTerminateEvent", st, "Ipc_removeTerminateEvent failed\n");
    }
    return st;
}

// Fills the ProcMgr member; the parameter text stays with the caller's config.
void fillProcMgr(Ipc_Config* cfg)
{
    uint32_t text = 0;
    cfg->procMgrConfig.ipcModule = 0;
    coreipc::toU32(&Ipc_module, &cfg->procMgrConfig.ipcModule);
    // Preset to zero so that missing text or a failed low allocation leaves a null address with
    // length 0.
    cfg->procMgrConfig.params = 0;
    cfg->procMgrConfig.paramsLen = 0;
    if (cfg->params) {
        // The driver reads the text through a 32-bit address.
        static char* lowCopy = nullptr;
        // Includes the terminator, so "a=1" gives 4.
        const uint32_t len = String_len(cfg->params) + 1;
        // The copy is static because it must outlive this call. It is replaced on each call with
        // text, after which an address handed out earlier is no longer valid.
        if (lowCopy)
            coreipc::lowFree(lowCopy);
        lowCopy = static_cast<char*>(coreipc::lowAlloc(len));
        if (lowCopy) {
            std::memcpy(lowCopy, cfg->params, len);
            coreipc::toU32(lowCopy, &text);
            cfg->procMgrConfig.params = text;
            cfg->procMgrConfig.paramsLen = len;
        }
    }
}

}  // namespace

// Starts the whole stack with default settings. The memory layer comes first, and CoreIpc_destroy
// takes it down last.
void CoreIpc_setup()
{
    MemoryOS_setup();
    Ipc_Config cfg;
    Ipc_getConfig(&cfg);
    Ipc_setup(&cfg);
}

void CoreIpc_destroy()
{
    Ipc_destroy();
    MemoryOS_destroy();
}

// Fills config with the defaults of each module. The modules are asked directly, so this may run
// before Ipc_setup, which calls it itself when given null.
void Ipc_getConfig(Ipc_Config* config)
{
    if (!config) {
        IPC_ASSERT_T(false, "(config != NULL)");
        IPC_FAILURE("Ipc_getConfig", -2, "Argument of type (Ipc_getConfig *) passed is null!\n");
        return;
    }
    // Has to precede the calls below, which fill in the parts; a part whose call fails then stays
    // zero unless that call wrote to it.
    std::memset(config, 0, sizeof *config);
    config->ipcModule = &Ipc_module;
    config->params = Ipc_module.params;
    // The environment value replaces the built-in text even when it is empty, as only null is
    // tested. The pointer is borrowed from the environment, so the variable must not change before
    // Ipc_setup has copied the text.
    if (const char* env = std::getenv("COREIPC_PARAMS")) {
        IPC_NOTE1("Overriding CoreIpc_params \"%s\" with COREIPC_PARAMS \"%s\"\n\n",
                  Ipc_module.params ? Ipc_module.params : "(null)", env);
        config->params = env;
    }
    MultiProc_getConfig(&config->multiProcConfig);
    SharedRegion_getConfig(&config->sharedRegionConfig);
    GateMP_getConfig(&config->gateMPConfig);
    MessageQ_getConfig(&config->messageQConfig);
    Notify_getConfig(&config->notifyConfig);
    ProcMgr_getConfig(&config->procMgrConfig);
    HeapBufMP_getConfig(&config->heapBufMPConfig);
    HeapMemMP_getConfig(&config->heapMemMPConfig);
    ListMP_getConfig(&config->listMPConfig);
    RingIO_getConfig(&config->ringIOConfig);
    RingIOShm_getConfig(&config->ringIOShmConfig);
    ClientNotifyMgr_getConfig(&config->cliNotifyMgrCfgParams);
    FrameQBufMgr_getConfig(&config->frameQBufMgrCfgParams);
    FrameQ_getConfig(&config->frameQCfg);
}

// Returns the status of the last step that ran: the first failure, or that of FrameQ when all went
// well. Modules set up before a failure stay up, with their flags set, until Ipc_destroy.
int32_t Ipc_setup(const Ipc_Config* config)
{
    Ipc_Config defaults;
    if (!config) {
        Ipc_getConfig(&defaults);
        config = &defaults;
    }
    // Worked on as a copy, because fillProcMgr writes into it and the caller's config is const.
    Ipc_Config cfg = *config;
    // A repeated setup adds one more Notify user and returns that status; the rest of the
    // configuration is ignored.
    if (++Ipc_module.refCount > 1) {
        IPC_NOTE1("Ipc module has been already setup in this process.\n    RefCount: [%d]\n\n", Ipc_module.refCount);
        const int32_t st = Notify_setup(&cfg.notifyConfig);
        if (st < 0)
            IPC_FAILURE("Ipc_setup", st, "Notify_setup failed!\n");
        else
            Ipc_module.flags.notify = true;
        return st;
    }
    auto& f = Ipc_module.flags;
    int32_t st = 0;
    // Each step in order; the first failure ends the sequence.
    auto step = [&](bool* flag, int32_t status, const char* text) {
        // The module's setup has already run by now, as it is an argument of this call. What keeps
        // later modules from starting is the && chain below, which stops evaluating at the first
        // false.
        st = status;
        if (st < 0) {
            IPC_FAILURE("Ipc_setup", st, text);
            return false;
        }
        if (flag)
            *flag = true;
        return true;
    };
    (void)(step(nullptr, IpcDrv_open(), "Failed to open driver handle!\n") &&
           step(&f.multiProc, MultiProc_setup(&cfg.multiProcConfig), "MultiProc_setup failed!\n") &&
           step(&f.nameServer, NameServer_setup(), "NameServer_setup failed!\n") &&
           (fillProcMgr(&cfg), step(&f.procMgr, ProcMgr_setup(&cfg.procMgrConfig), "ProcMgr_setup failed!\n")) &&
           step(&f.sharedRegion, SharedRegion_setup(&cfg.sharedRegionConfig), "SharedRegion_setup failed!\n") &&
           step(&f.gateMP, GateMP_setup(&cfg.gateMPConfig), "GateMP_setup failed!\n") &&
           step(&f.notify, Notify_setup(&cfg.notifyConfig), "Notify_setup failed!\n") &&
           step(&f.messageQ, MessageQ_setup(&cfg.messageQConfig), "MessageQ_setup failed!\n") &&
           step(&f.ringIO, RingIO_setup(&cfg.ringIOConfig), "RingIO_setup failed!\n") &&
           step(&f.ringIOShm, RingIOShm_setup(&cfg.ringIOShmConfig), "RingIOShm_setup failed!\n") &&
           step(&f.heapBufMP, HeapBufMP_setup(&cfg.heapBufMPConfig), "HeapBufMP_setup failed!\n") &&
           step(&f.heapMemMP, HeapMemMP_setup(&cfg.heapMemMPConfig), "HeapMemMP_setup failed!\n") &&
           step(&f.listMP, ListMP_setup(&cfg.listMPConfig), "ListMpSharedMemory_setup failed!\n") &&
           step(&f.clientNotifyMgr, ClientNotifyMgr_setup(&cfg.cliNotifyMgrCfgParams), "ClientNotifyMgr_setup failed!\n") &&
           step(&f.frameQBufMgr, FrameQBufMgr_setup(&cfg.frameQBufMgrCfgParams), "FrameQBufMgr_setup failed!\n") &&
           step(&f.frameQ, FrameQ_setup(&cfg.frameQCfg), "FrameQ_setup failed!\n"));
    // Runs even when a step failed, so the table holds 1 in each entry after a first setup.
    for (auto& v : Ipc_module.terminateValue)
        v = 1;
    return st;
}

// Undoes one Ipc_setup. Only the call that brings the count to zero takes the modules down and
// closes the driver; earlier ones release just a Notify user.
int32_t Ipc_destroy()
{
    if (Ipc_module.refCount <= 0) {
        IPC_FAILURE("Ipc_destroy", -7, "Module is in an invalid state!\n");
        return -7;
    }
    auto& f = Ipc_module.flags;
    if (--Ipc_module.refCount > 0) {
        IPC_NOTE1("Ipc module has been already setup in this process.\n    RefCount: [%d]\n\n", Ipc_module.refCount);
        if (!f.notify)
            return 1;
        const int32_t st = Notify_destroy();
        if (st < 0)
            IPC_FAILURE("Ipc_destroy", st, "Notify_destroy failed!\n");
        return st;
    }
    // Done before any teardown: the processor count comes from MultiProc and the removal needs the
    // open driver.
    const uint16_t n = MultiProc_getNumProcessors();
    for (uint16_t p = 0; p < n; ++p)
        removeTerminateEvent(p);
    int32_t st = 0;
    // Takes down one module if its flag is set, so a setup that stopped halfway can be undone with
    // the same list. A failure is logged and the remaining modules are still processed.
    auto down = [&](bool* flag, int32_t (*fn)(), const char* text) {
        if (!*flag)
            return;
        st = fn();
        if (st < 0)
            IPC_FAILURE("Ipc_destroy", st, text);
        else if (flag != &f.notify)
            *flag = false;
    };
    // FrameQ was set up last and goes first; MultiProc was set up first and goes last.
    down(&f.frameQ, FrameQ_destroy, "FrameQ_destroy failed!\n");
    down(&f.frameQBufMgr, FrameQBufMgr_destroy, "FrameQBufMgr_destroy failed!\n");
    down(&f.clientNotifyMgr, ClientNotifyMgr_destroy, "ClientNotifyMgr_destroy failed!\n");
    down(&f.listMP, ListMP_destroy, "ListMpSharedMemory_destroy failed!\n");
    down(&f.heapMemMP, HeapMemMP_destroy, "HeapMemMP_destroy failed!\n");
    down(&f.heapBufMP, HeapBufMP_destroy, "HeapBufMP_destroy failed!\n");
    down(&f.messageQ, MessageQ_destroy, "MessageQ_destroy failed!\n");
    down(&f.ringIO, RingIO_destroy, "RingIO_destroy failed!\n");
    down(&f.ringIOShm, RingIOShm_destroy, "RingIOShm_destroy failed!\n");
    down(&f.notify, Notify_destroy, "Notify_destroy failed!\n");
    down(&f.gateMP, GateMP_destroy, "GateMP_destroy failed!\n");
    down(&f.sharedRegion, SharedRegion_destroy, "SharedRegion_destroy failed!\n");
    down(&f.procMgr, ProcMgr_destroy, "ProcMgr_destroy failed!\n");
    down(&f.nameServer, NameServer_destroy, "NameServer_destroy failed!\n");
    down(&f.multiProc, MultiProc_destroy, "MultiProc_destroy failed!\n");
    // Kept for the end, after the module teardowns have run.
    IpcDrv_close();
    return st;
}

// Passes a command for one processor to the driver, with extra work around the load and stop
// callbacks. A non-null arg must point to at least four readable bytes.
int32_t Ipc_control(uint16_t procId, uint32_t cmdId, void* arg)
{
    // Handled locally without a driver call. A processor id out of range or a null arg changes
    // nothing and still returns 0.
    if (cmdId == Ipc_CONTROLCMD_SETTERMINATEVALUE) {
        if (procId < MultiProc_MAXPROCESSORS && arg)
            std::memcpy(&Ipc_module.terminateValue[procId], arg, 4);
        return 0;
    }
    // The event is withdrawn before the stop command is sent, and the stop goes ahead even if that
    // fails.
    if (cmdId == Ipc_CONTROLCMD_STOPCALLBACK)
        removeTerminateEvent(procId);
    coreipc::IpcCmd rec{};
    rec.args[0] = procId;
    rec.args[1] = cmdId;
    // With a null arg, args[2] stays 0.
    if (arg)
        std::memcpy(&rec.args[2], arg, 4);
    int32_t st = send(coreipc::kIpcControl, &rec);
    if (st < 0) {
        IPC_FAILURE("Ipc_control", st, kIoctlFail);
        return st;
    }
    // Once the driver has accepted the load, the shared regions are set and a terminate event is
    // registered. A region failure is only logged, whereas without a runtime id the event can't be
    // registered and the call ends.
    if (cmdId == Ipc_CONTROLCMD_LOADCALLBACK) {
        if (_SharedRegion_setRegions() < 0)
            IPC_FAILURE("Ipc_control", -1, "_SharedRegion_setRegions API Failed!\n");
        uint8_t runtimeId = 0;
        st = Ipc_runtimeId(&runtimeId);
        if (st < 0) {
            IPC_FAILURE("Ipc_control", st, "unable to acquire runtime id\n");
            IPC_FAILURE("Ipc_control", st, "Ipc_addTerminateEvent failed\n");
            return st;
        }
        coreipc::IpcCmd add{};
        add.args[0] = Osal_getPid();
        add.args[1] = runtimeId;
        add.args[2] = procId;
        // A terminate value must be set before the load command to take effect here. If 5 was
        // stored for processor 2, a load for processor 2 sends 5; without a stored value it sends
        // the 1 from Ipc_setup.
        add.args[3] = procId < MultiProc_MAXPROCESSORS ? Ipc_module.terminateValue[procId] : 1;
        st = send(coreipc::kIpcAddTerminateEvent, &add);
        if (st < 0) {
            IPC_FAILURE("Ipc_control", st, kIoctlFail2);
            IPC_FAILURE("Ipc_control", st, "Ipc_addTerminateEvent failed\n");
        }
        return st;
    }
    if (cmdId == Ipc_CONTROLCMD_STOPCALLBACK) {
        // Follows a successful stop only, as a driver error has already returned above. A failure
        // here turns the result into -1.
        if (_SharedRegion_clearRegions() < 0) {
            IPC_FAILURE("Ipc_control", -1, "_SharedRegion_clearRegions API Failed!\n");
            return -1;
        }
    }
    return st;
}

namespace {

// Common body of Ipc_readConfig and Ipc_writeConfig. The buffer is passed as input in both cases
// and as output only for the read. If it can't be given a low address, -3 is returned without a
// driver call.
int32_t configCmd(uint32_t nr, const char* func, uint16_t remoteProcId, uint32_t tag, void* cfg, uint32_t size, bool out)
{
    coreipc::LowArg arg(cfg, size, true, out);
    coreipc::IpcCmd rec{};
    rec.args[0] = remoteProcId;
    rec.args[1] = tag;
    rec.args[2] = arg.addr();
    rec.args[3] = size;
    const int32_t st = arg.ok() ? send(nr, &rec) : -3;
    if (st < 0)
        IPC_FAILURE(func, st, kIoctlFail);
    return st;
}

}  // namespace

int32_t Ipc_readConfig(uint16_t remoteProcId, uint32_t tag, void* cfg, uint32_t size)
{
    return configCmd(coreipc::kIpcReadConfig, "Ipc_readConfig", remoteProcId, tag, cfg, size, true);
}

int32_t Ipc_writeConfig(uint16_t remoteProcId, uint32_t tag, void* cfg, uint32_t size)
{
    return configCmd(coreipc::kIpcWriteConfig, "Ipc_writeConfig", remoteProcId, tag, cfg, size, false);
}

// Asks the driver for the runtime id belonging to this process id. A null runtimeId is allowed and
// leaves just the status.
int32_t Ipc_runtimeId(uint8_t* runtimeId)
{
    coreipc::IpcCmd rec{};
    rec.args[0] = Osal_getPid();
    const int32_t st = send(coreipc::kIpcRuntimeId, &rec);
    if (st < 0) {
        IPC_FAILURE("Ipc_runtimeId", st, kIoctlFail2);
        return st;
    }
    // Only the low eight bits of the reply are kept, so 0x102 would be stored as 2.
    if (runtimeId)
        *runtimeId = static_cast<uint8_t>(rec.args[1]);
    return st;
}

int32_t Ipc_refCount() { return Ipc_module.refCount; }
Ipc_ModuleFlags Ipc_moduleFlags() { return Ipc_module.flags; }
// Gives 0 for an id out of range, unlike the load path in Ipc_control, which falls back to 1.
uint32_t Ipc_terminateValue(uint16_t procId) { return procId < MultiProc_MAXPROCESSORS ? Ipc_module.terminateValue[procId] : 0; }
