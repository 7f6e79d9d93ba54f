/*
 * Implements the counted set-up and tear-down shared by modules that reach a driver through
 * one-record ioctls. The first setup opens the driver and sends the configuration; destroy uses
 * lastUser to find the final caller, who sends the tear-down. All state lives in the Module passed
 * in. The optional system gate covers only the count, not the driver calls.
 */
#include "ModuleSetup.h"

#include "ipc/SharedRegion.h"

#include <cstring>
#include <string>

namespace ipcmod {

const char* const kIoctlFail = "API (through IOCTL) failed on kernel-side!\n";

void fail(const Module& m, const char* func, int32_t status, const char* text)
{
    Trace_setFailureReason(Trace_mask, func, Trace_srcPath(m.file ? m.file : __FILE__), __LINE__, status, text);
}

void failedCheck(const Module& m, const char* cond)
{
    Osal_printf("Assertion at Line no: %d in %s: %s : failed\n", __LINE__, Trace_srcPath(m.file ? m.file : __FILE__), cond);
}

uint32_t srptrOf(const void* addr)
{
    return addr ? SharedRegion_getSRPtr(addr, SharedRegion_getId(addr)) : SharedRegion_INVALIDSRPTR;
}

int32_t send(Module& m, uint32_t nr, uint32_t configAddr)
{
    uint32_t rec[10] = {};
    // The request number carries the record size, with one word added for the status: 5 argument
    // words give (5 + 1) * 4 = 24 bytes. The buffer of ten words therefore limits recordWords to
    // 9.
    rec[m.configWord] = configAddr;
    return m.ioctl(coreipc::iowr(coreipc::kTypeModule, nr, (m.recordWords + 1) * 4), rec);
}

int32_t getConfig(Module& m, void* cfg, size_t size, const char* nullText)
{
    const std::string func = std::string(m.name) + "_getConfig";
    if (!cfg) {
        failedCheck(m, "cfg != NULL");
        fail(m, func.c_str(), -2, nullText);
        return -2;
    }
    int32_t st = m.open();
    if (st < 0) {
        fail(m, func.c_str(), m.notSetUp, "Failed to open driver handle!\n");
        return m.notSetUp;
    }
    {
        coreipc::LowArg arg(cfg, size, false, true);
        st = arg.ok() ? send(m, coreipc::kNrGetConfig, arg.addr()) : m.noMemory;
    }
    if (st < 0)
        fail(m, func.c_str(), st, kIoctlFail);
    m.close();
    return st;
}

int32_t setup(Module& m, const void* cfg, size_t size, const char* againText, bool systemGate, Step* step)
{
    const std::string func = std::string(m.name) + "_setup";
    const IArg key = systemGate ? Gate_enterSystem() : 0;
    // The new value is kept in a local while the gate is held, so another caller's change cannot
    // affect the first-user test below.
    const uint32_t count = ++m.refCount;
    if (systemGate)
        Gate_leaveSystem(key);
    if (step)
        *step = Step::Counted;
    if (count > 1) {
        IPC_NOTE1(againText, count);
        return 1;
    }
    int32_t st = m.open();
    if (step)
        *step = st < 0 ? Step::OpenFailed : Step::Sent;
    if (st < 0) {
        fail(m, func.c_str(), st, "Failed to open driver handle!\n");
        return st;
    }
    coreipc::LowArg arg(cfg, cfg ? size : 0);
    st = send(m, coreipc::kNrSetup, cfg ? arg.addr() : 0);
    if (st < 0) {
        fail(m, func.c_str(), st, kIoctlFail);
        return st;
    }
    // Kept only after the driver accepted the configuration, and cut to the 16 bytes of cfgCopy if
    // it is larger.
    if (cfg)
        std::memcpy(m.cfgCopy, cfg, size < sizeof m.cfgCopy ? size : sizeof m.cfgCopy);
    return st;
}

bool lastUser(Module& m, const char* goneText, const char* againText, int32_t notSetUpResult, bool systemGate,
              int32_t* result)
{
    const IArg key = systemGate ? Gate_enterSystem() : 0;
    // Tested before lowering because the count is unsigned: 0 - 1 would wrap to 4294967295 and
    // look like remaining users.
    if (m.refCount == 0) {
        if (systemGate)
            Gate_leaveSystem(key);
        IPC_NOTE1(goneText, 0u);
        *result = notSetUpResult;
        return false;
    }
    const uint32_t count = --m.refCount;
    if (systemGate)
        Gate_leaveSystem(key);
    if (count > 0) {
        IPC_NOTE1(againText, count);
        *result = 1;
        return false;
    }
    return true;
}

int32_t destroy(Module& m, const char* againText, int32_t notSetUpResult, bool systemGate)
{
    const std::string func = std::string(m.name) + "_destroy";
    int32_t st = 0;
    if (!lastUser(m, againText, againText, notSetUpResult, systemGate, &st))
        return st;
    st = send(m, coreipc::kNrDestroy, 0);
    if (st < 0) {
        fail(m, func.c_str(), st, kIoctlFail);
        return st;
    }
    std::memset(m.cfgCopy, 0, sizeof m.cfgCopy);
    m.close();
    return st;
}

}  // namespace ipcmod
