/*
 * Brings the library up and down and compares two views of the result: the flags the process
 * reports per module and the number of commands the test kernel counted. A table ties a module's
 * flag to its set-up and destroy commands, and the loops walk it to work out what to expect. Its
 * row order carries meaning, because the failure test splits it at the GateMP row. The later tests
 * check the parameter string handed to ProcMgr, the nested use of ProcMgr and the terminate
 * values. Where the tests call install(), it comes before any set-up.
 */
#include "setup_fixture.h"

#include <cstdlib>
#include <unistd.h>

namespace {

using coreipc::iowr;

// The flag is a pointer to member, so one row can be applied to whichever snapshot of
// Ipc_ModuleFlags a test has just taken, as in f1.*m.flag.
struct ModuleCmds {
    const char* name;
    bool Ipc_ModuleFlags::*flag;
    uint32_t setup;
    uint32_t destroy;
};

// Every module with its set-up and destroy commands, in set-up order.
const ModuleCmds kModules[] = {
    {"MultiProc", &Ipc_ModuleFlags::multiProc, coreipc::kCmdMultiProcSetup, coreipc::kCmdMultiProcDestroy},
    {"NameServer", &Ipc_ModuleFlags::nameServer, coreipc::nsCmd(coreipc::kNsSetup), coreipc::nsCmd(coreipc::kNsDestroy)},
    {"ProcMgr", &Ipc_ModuleFlags::procMgr, coreipc::kCmdProcSetup, coreipc::kCmdProcDestroy},
    {"SharedRegion", &Ipc_ModuleFlags::sharedRegion, coreipc::srCmd(coreipc::kSrSetup), coreipc::srCmd(coreipc::kSrDestroy)},
    {"GateMP", &Ipc_ModuleFlags::gateMP, coreipc::gateCmd(coreipc::kNrSetup), coreipc::gateCmd(coreipc::kNrDestroy)},
    {"Notify", &Ipc_ModuleFlags::notify, coreipc::kCmdNotifySetup, coreipc::kCmdNotifyDestroy},
    {"MessageQ", &Ipc_ModuleFlags::messageQ, coreipc::msgqCmd(coreipc::kNrSetup), coreipc::msgqCmd(coreipc::kNrDestroy)},
    {"RingIO", &Ipc_ModuleFlags::ringIO, coreipc::ringCmd(coreipc::kNrSetup), coreipc::ringCmd(coreipc::kNrDestroy)},
    {"RingIOShm", &Ipc_ModuleFlags::ringIOShm, coreipc::ringShmCmd(coreipc::kNrSetup), coreipc::ringShmCmd(coreipc::kNrDestroy)},
    {"HeapBufMP", &Ipc_ModuleFlags::heapBufMP, coreipc::heapBufCmd(coreipc::kNrSetup), coreipc::heapBufCmd(coreipc::kNrDestroy)},
    {"HeapMemMP", &Ipc_ModuleFlags::heapMemMP, coreipc::heapMemCmd(coreipc::kNrSetup), coreipc::heapMemCmd(coreipc::kNrDestroy)},
    {"ListMP", &Ipc_ModuleFlags::listMP, coreipc::listCmd(coreipc::kNrSetup), coreipc::listCmd(coreipc::kNrDestroy)},
    {"ClientNotifyMgr", &Ipc_ModuleFlags::clientNotifyMgr, coreipc::cnmCmd(coreipc::kNrSetup), coreipc::cnmCmd(coreipc::kNrDestroy)},
    {"FrameQBufMgr", &Ipc_ModuleFlags::frameQBufMgr, coreipc::fqbmCmd(coreipc::kNrSetup), coreipc::fqbmCmd(coreipc::kNrDestroy)},
    {"FrameQ", &Ipc_ModuleFlags::frameQ, coreipc::fqCmd(coreipc::kNrSetup), coreipc::fqCmd(coreipc::kNrDestroy)},
};

// Several modules share a command number (same type, number and record
// size); the kernel counts per number.
uint64_t sharing(uint32_t ModuleCmds::*cmd, uint32_t value, bool (*counted)(const ModuleCmds&) = nullptr)
{
    // The kernel's counter cannot tell apart rows with the same number, so the expected count is
    // the number of rows holding that value. If two rows shared a number, both would expect 2, not
    // 1. A predicate limits the count to the rows that should have run; without one, all matching
    // rows count.
    uint64_t n = 0;
    for (const auto& m : kModules)
        if (m.*cmd == value && (!counted || counted(m)))
            ++n;
    return n;
}

// Rows are compared by address, so the argument must be a reference into kModules; a copy would
// never match and would give false. The GateMP test comes first in the loop, which makes the
// answer false for GateMP itself: SharedRegion gives true, GateMP and Notify give false.
bool beforeGate(const ModuleCmds& m)
{
    for (const auto& x : kModules) {
        if (x.flag == &Ipc_ModuleFlags::gateMP)
            return false;
        if (&x == &m)
            return true;
    }
    return false;
}
// This is the range of set-up commands expected when GateMP fails, because the failing command
// itself still reaches the kernel and is counted.
bool upToGate(const ModuleCmds& m) { return beforeGate(m) || m.flag == &Ipc_ModuleFlags::gateMP; }

using IpcSetup = BoardRoot;

// Checks that the library is counted: the second set-up adds only a reference, the first destroy
// sends no destroy commands, and the last destroy takes the modules down.
TEST_F(IpcSetup, TwoSetUpsAndOneDestroyLeaveEverythingUp)
{
    ASSERT_TRUE(install());
    // ProcMgr's parameters come from this variable, so a value inherited from the shell must not
    // slip into the set-up.
    unsetenv("COREIPC_PARAMS");
    CoreIpc_setup();
    const Ipc_ModuleFlags f1 = Ipc_moduleFlags();
    for (const auto& m : kModules) {
        SCOPED_TRACE(m.name);
        EXPECT_TRUE(f1.*m.flag);
        EXPECT_EQ(kernel_->commandCount(m.setup), sharing(&ModuleCmds::setup, m.setup));
    }
    EXPECT_TRUE(ProcMgrDrvUsr_isOpen());
    for (uint16_t p = 0; p < MultiProc_MAXPROCESSORS; ++p)
        EXPECT_EQ(Ipc_terminateValue(p), 1u);

    CoreIpc_setup();
    EXPECT_EQ(Ipc_refCount(), 2);
    // The expected number is the same as after the first set-up, so a repeated command to the
    // driver would show up here.
    EXPECT_EQ(kernel_->commandCount(coreipc::kCmdNotifySetup), sharing(&ModuleCmds::setup, coreipc::kCmdNotifySetup))
        << "Notify counts in the process, the driver sees one";
    CoreIpc_destroy();
    EXPECT_EQ(Ipc_refCount(), 1);
    const Ipc_ModuleFlags f2 = Ipc_moduleFlags();
    for (const auto& m : kModules) {
        SCOPED_TRACE(m.name);
        EXPECT_TRUE(f2.*m.flag);
        // With one user left, no module's destroy command may have been sent yet; the full counts
        // are expected only after the second destroy.
        EXPECT_EQ(kernel_->commandCount(m.destroy), 0u);
    }
    EXPECT_TRUE(ProcMgrDrvUsr_isOpen());
    // The library still works: a message queue can be made.
    MessageQ_Handle q = MessageQ_create("STILL_UP", nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(MessageQ_delete(&q), 0);

    CoreIpc_destroy();
    EXPECT_EQ(Ipc_refCount(), 0);
    const Ipc_ModuleFlags f3 = Ipc_moduleFlags();
    for (const auto& m : kModules) {
        SCOPED_TRACE(m.name);
        // Only the flag check is skipped for Notify; its destroy command is still counted below.
        if (m.flag != &Ipc_ModuleFlags::notify) {
            EXPECT_FALSE(f3.*m.flag);
        }
        EXPECT_EQ(kernel_->commandCount(m.destroy), sharing(&ModuleCmds::destroy, m.destroy));
    }
    EXPECT_FALSE(ProcMgrDrvUsr_isOpen());
    EXPECT_EQ(kernel_->commandCount(coreipc::ipcCmd(coreipc::kIpcRemoveTerminateEvent)), 4u) << "one per processor";
}

// Makes GateMP fail in the middle of the sequence, then checks that the rows before it came up,
// that the later ones were not tried, and that destroy undoes only the first group.
TEST_F(IpcSetup, FailurePartWayStopsThereAndDestroyUndoesWhatWasDone)
{
    ASSERT_TRUE(install());
    // Nothing in this test clears the injected status, yet the second set-up expects GateMP to
    // come up, so the fault must not outlast the first attempt.
    kernel_->injectStatus(coreipc::gateCmd(coreipc::kNrSetup), -1);
    CoreIpc_setup();
    // A stopped set-up still takes a reference, so the caller owes one CoreIpc_destroy for it.
    EXPECT_EQ(Ipc_refCount(), 1);
    const Ipc_ModuleFlags f = Ipc_moduleFlags();
    bool before = true;
    for (const auto& m : kModules) {
        SCOPED_TRACE(m.name);
        // The switch happens before the check, so the GateMP row itself is already expected to be
        // down.
        if (m.flag == &Ipc_ModuleFlags::gateMP)
            before = false;
        if (m.flag != &Ipc_ModuleFlags::notify) {  // once set, the Notify flag stays for the process
            EXPECT_EQ(f.*m.flag, before);
        }
        EXPECT_EQ(kernel_->commandCount(m.setup), sharing(&ModuleCmds::setup, m.setup, upToGate));
    }
    for (uint16_t p = 0; p < MultiProc_MAXPROCESSORS; ++p)
        EXPECT_EQ(Ipc_terminateValue(p), 1u) << "set after a stopped sequence too";

    CoreIpc_destroy();
    const Ipc_ModuleFlags g = Ipc_moduleFlags();
    before = true;
    for (const auto& m : kModules) {
        SCOPED_TRACE(m.name);
        if (m.flag == &Ipc_ModuleFlags::gateMP)
            before = false;
        if (m.flag != &Ipc_ModuleFlags::notify) {
            EXPECT_FALSE(g.*m.flag);
        }
        // GateMP did not come up, so it gets no destroy command, although its set-up command was
        // counted above.
        EXPECT_EQ(kernel_->commandCount(m.destroy), sharing(&ModuleCmds::destroy, m.destroy, beforeGate))
            << "only what was set up is taken down";
    }
    EXPECT_FALSE(ProcMgrDrvUsr_isOpen());

    // Once the fault is gone, a new set-up brings every module up, the
    // module that failed included.
    CoreIpc_setup();
    const Ipc_ModuleFlags h = Ipc_moduleFlags();
    for (const auto& m : kModules) {
        SCOPED_TRACE(m.name);
        EXPECT_TRUE(h.*m.flag);
    }
    CoreIpc_destroy();
}

// A null env stands for an unset variable, for which an empty string is expected.
struct ParamsCase {
    const char* what;
    const char* env;
    const char* expected;
};

// The value holds semicolons, brackets and quoted blanks, so any splitting or unquoting on the way
// to the kernel would change the string and fail the comparison.
TEST_F(IpcSetup, ProcMgrGetsCoreIpcParamsUnparsed)
{
    const ParamsCase cases[] = {
        {"no variable", nullptr, ""},
        {"variable", "ProcMgr.proc[DSP].mmuEnable=FALSE;x=\"a b\";", "ProcMgr.proc[DSP].mmuEnable=FALSE;x=\"a b\";"},
    };
    ASSERT_TRUE(install());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.env)
            setenv("COREIPC_PARAMS", c.env, 1);
        else
            unsetenv("COREIPC_PARAMS");
        Ipc_Config cfg;
        Ipc_getConfig(&cfg);
        // A null params is turned into an empty string first, because a std::string must not be
        // built from a null pointer.
        EXPECT_EQ(cfg.params ? std::string(cfg.params) : std::string(), c.expected);
        CoreIpc_setup();
        EXPECT_EQ(kernel_->procMgrParams(), c.expected);
        CoreIpc_destroy();
    }
    // The environment belongs to the whole process, so the last case's value must not reach later
    // tests.
    unsetenv("COREIPC_PARAMS");
}

// The return values show the count: the first set-up gives 0 and the second 1, and the first
// destroy reports other users. Only the destroy that ends the last use closes the driver.
TEST_F(IpcSetup, ProcMgrDriverStaysOpenWhileTheModuleIsSetUp)
{
    ASSERT_TRUE(install());
    // This test calls ProcMgr directly instead of CoreIpc_setup, so it brings the memory module up
    // itself and takes it down last.
    ASSERT_GE(MemoryOS_setup(), 0);
    ProcMgr_Config cfg{};
    ASSERT_EQ(ProcMgr_setup(&cfg), 0);
    ASSERT_EQ(ProcMgr_setup(&cfg), 1);
    EXPECT_EQ(ProcMgr_destroy(), ProcMgr_S_SETUP_OTHERS);
    EXPECT_TRUE(ProcMgrDrvUsr_isOpen()) << "a second set-up/destroy pair keeps the driver";
    EXPECT_EQ(ProcMgr_destroy(), 0);
    EXPECT_FALSE(ProcMgrDrvUsr_isOpen());
    MemoryOS_destroy();
}

// Setting a value only records it in the process; the load callback is what registers it with the
// kernel, under this process's id. Processor 1 was given no value here and registers 1.
TEST_F(LibUp, TerminateValueSetForAProcessorIsRegisteredOnLoad)
{
    uint32_t five = 5;
    EXPECT_EQ(Ipc_control(2, Ipc_CONTROLCMD_SETTERMINATEVALUE, &five), 0);
    EXPECT_EQ(kernel_->commandCount(coreipc::ipcCmd(coreipc::kIpcControl)), 0u) << "nothing is sent";
    EXPECT_EQ(Ipc_control(2, Ipc_CONTROLCMD_LOADCALLBACK, nullptr), 0);
    EXPECT_EQ(kernel_->terminateValue(static_cast<uint32_t>(getpid()), 2), 5);
    EXPECT_EQ(Ipc_control(1, Ipc_CONTROLCMD_LOADCALLBACK, nullptr), 0);
    EXPECT_EQ(kernel_->terminateValue(static_cast<uint32_t>(getpid()), 1), 1);
}

}  // namespace
