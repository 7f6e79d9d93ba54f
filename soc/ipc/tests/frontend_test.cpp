/*
 * Checks how the driver front ends open and close their device, and what callers get back when the
 * driver fails or is missing. The first test walks a table of open and close pairs and compares
 * counts of the process's file descriptors. The others use the MultiProc front end and the module
 * setup calls. Tests that need a working driver call install() first; the absent-driver tests
 * leave it out, so each open has to fail.
 */
#include "fixture.h"

#include "boardsys/device.h"
#include "ipc/Drv.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>

namespace {

// Counts the entries of /proc/self/fd. The total includes "." and ".." and the descriptor that
// opendir itself holds, so only the difference between two calls means anything. If the directory
// can't be opened the result is 0.
int openDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d))
        ++n;
    if (d)
        closedir(d);
    return n;
}

struct FrontEndCase {
    const char* name;
    int32_t (*open)();
    int32_t (*close)();
    // The success value is kept per row because Osal is checked against its own constant, while
    // the other rows use a literal 0.
    int32_t ok;
};

// These two wrappers fix the bool argument, so that Notify fits the table's function pointers,
// which take no arguments.
int32_t notifyOpen() { return NotifyDrvUsr_open(false); }
int32_t notifyClose() { return NotifyDrvUsr_close(false); }

const FrontEndCase kFrontEnds[] = {
    {"SharedRegion", SharedRegionDrv_open, SharedRegionDrv_close, 0},
    {"ListMP", ListMPDrv_open, ListMPDrv_close, 0},
    {"MessageQ", MessageQDrv_open, MessageQDrv_close, 0},
    {"HeapMemMP", HeapMemMPDrv_open, HeapMemMPDrv_close, 0},
    {"HeapBufMP", HeapBufMPDrv_open, HeapBufMPDrv_close, 0},
    {"GateMP", GateMPDrv_open, GateMPDrv_close, 0},
    {"NameServer", NameServerDrv_open, NameServerDrv_close, 0},
    {"MultiProc", MultiProcDrv_open, MultiProcDrv_close, 0},
    {"Ipc", IpcDrv_open, IpcDrv_close, 0},
    {"FrameQ", FrameQDrv_open, FrameQDrv_close, 0},
    {"FrameQBufMgr", FrameQBufMgrDrv_open, FrameQBufMgrDrv_close, 0},
    {"ClientNotifyMgr", ClientNotifyMgrDrv_open, ClientNotifyMgrDrv_close, 0},
    {"RingIO", RingIODrv_open, RingIODrv_close, 0},
    {"RingIOShm", RingIOShmDrv_open, RingIOShmDrv_close, 0},
    {"Notify", notifyOpen, notifyClose, 0},
    {"Osal", OsalDrv_open, OsalDrv_close, OsalDrv_S_SUCCESS},
};

using FrontEnds = BoardRoot;

TEST_F(FrontEnds, OpenTwiceCloseOnceKeepsTheDescriptor)
{
    ASSERT_TRUE(install());
    for (const auto& c : kFrontEnds) {
        SCOPED_TRACE(c.name);
        // Taken afresh for each row, so one front end's descriptors don't affect the counts of the
        // next.
        const int before = openDescriptors();
        ASSERT_EQ(c.open(), c.ok);
        EXPECT_EQ(openDescriptors(), before + 1);
        // The second open may only add a reference: the descriptor count stays at before + 1, and
        // two closes are then needed to bring it back to before.
        ASSERT_EQ(c.open(), c.ok);
        EXPECT_EQ(openDescriptors(), before + 1);
        EXPECT_EQ(c.close(), c.ok);
        EXPECT_EQ(openDescriptors(), before + 1) << "first close must keep the device open";
        EXPECT_EQ(c.close(), c.ok);
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_EQ(c.close(), c.ok) << "a close while closed does nothing";
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST_F(FrontEnds, CommandStatusComesFromTheRecordAndAFailedCallGivesTheFailureStatus)
{
    ASSERT_TRUE(install());
    ASSERT_EQ(MultiProcDrv_open(), 0);
    MultiProc_Config cfg{};
    coreipc::LowArg arg(&cfg, sizeof cfg, false, true);
    // The second field starts at 12345, so a result of 0 can't be a value left over from the
    // caller.
    coreipc::MultiProcCmd rec{arg.addr(), 12345};
    EXPECT_EQ(MultiProcDrv_ioctl(coreipc::kCmdMultiProcGetConfig, &rec), 0);
    // Two kinds of failure are told apart here. A status of -5 set by the driver comes back
    // unchanged, while an ioctl call that itself fails with EIO gives the general failure status
    // -8.
    kernel_->injectStatus(coreipc::kCmdMultiProcGetConfig, -5);
    EXPECT_EQ(MultiProcDrv_ioctl(coreipc::kCmdMultiProcGetConfig, &rec), -5);
    kernel_->injectIoctlError(coreipc::kCmdMultiProcGetConfig, EIO);
    EXPECT_EQ(MultiProcDrv_ioctl(coreipc::kCmdMultiProcGetConfig, &rec), -8);
    // A record whose size does not match the number is refused by the driver.
    EXPECT_EQ(MultiProcDrv_ioctl(coreipc::iowr(coreipc::kTypeMultiProc, 0x33, 12), &rec), -8);
    EXPECT_EQ(MultiProcDrv_close(), 0);
}

struct AbsentCase {
    const char* what;
    int err;  // 0: nothing at the path at all
    // Expected number of calls to the registered opener. It is not checked in the row with err 0,
    // where no opener is registered.
    int tries;
};

TEST_F(FrontEnds, AbsentDriverIsRetriedThenReported)
{
    // The first three errors count as a driver that may still appear, so the open is tried 100
    // times. EACCES ends the attempt after one call.
    const AbsentCase cases[] = {
        {"missing node", ENOENT, 100},
        {"no device", ENODEV, 100},
        {"no such address", ENXIO, 100},
        {"access refused", EACCES, 1},
        {"no file at all", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> tries{0};
        if (c.err)
            boardsys::registerDevice("/dev/coreipc_MultiProc", [&](const std::string&, int, int* e) -> std::unique_ptr<boardsys::DeviceFile> {
                // Counts each attempt, then fails by returning null with the error stored through
                // e.
                ++tries;
                *e = c.err;
                return nullptr;
            });
        testing::internal::CaptureStderr();
        const int32_t st = MultiProcDrv_open();
        const std::string err = testing::internal::GetCapturedStderr();
        // The opener holds references to tries and c, which end with this pass of the loop, so it
        // must be unregistered before then.
        boardsys::unregisterDevice("/dev/coreipc_MultiProc");
        EXPECT_EQ(st, -8);
        if (c.err) {
            EXPECT_EQ(tries.load(), c.tries);
        }
        EXPECT_NE(err.find("Dev_pollOpen: Couldn't open /dev/coreipc_MultiProc: "), std::string::npos) << err;
        EXPECT_NE(err.find("    Please ensure that CoreIpc's device driver module (coreipc.ko) is installed\n"), std::string::npos);
        EXPECT_NE(err.find("/dev/coreipc_MultiProc: "), std::string::npos) << "open perror with the path";
        // The front end stayed closed: a later open tries again.
        EXPECT_EQ(MultiProcDrv_close(), 0);
    }
}

TEST_F(FrontEnds, AbsentDriverFailsModuleSetupWithoutCrash)
{
    testing::internal::CaptureStderr();
    // No driver was installed, so setup passes on the -8 of the failed open.
    EXPECT_EQ(NameServer_setup(), -8);
    EXPECT_EQ(GateMP_setup(nullptr), -8);
    EXPECT_EQ(GateMP_destroy(), -7) << "a failed setup leaves the module down";
    EXPECT_EQ(GateMP_setup(nullptr), -8) << "and the next setup tries again";
    EXPECT_EQ(GateMP_destroy(), -7);
    // Ends the capture begun above; the text itself is not checked.
    testing::internal::GetCapturedStderr();
}

}  // namespace
