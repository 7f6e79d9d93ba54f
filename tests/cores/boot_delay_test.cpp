// A VIDEO-M3 core that boots 2.5 s late: System_init's opening of its
// command queue, retried every second, succeeds on the fourth attempt; the
// other cores' queues open at once. Its own process: the boot delay acts
// when the platform start-up starts the cores at the first set-up.
#include "system_priv.h"

#include "boardsys/sys.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "link_api/system_linkApi.h"
#include "osa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(CoresBoot, LateCoreQueueOpensOnTheFourthAttempt)
{
    char tmpl[] = "/tmp/cores-boot-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    boardsys::setRoot(root);
    std::filesystem::create_directories(root + "/etc");
    setenv("COREIPC_PARAMS", "video.boot_delay_ms=2500", 1);
    coreipc::uninstallKernel();
    coreipc::KernelOptions opt;
    opt.boardRoot = root;
    ASSERT_NE(coreipc::installKernel(opt), nullptr);
    OSA_setAssertWait(0);
    OSA_resetAssertCount();
    System_ipcSetOpenRetryDelay(1000);

    ::testing::internal::CaptureStdout();
    const int32_t st = System_init();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);
    EXPECT_EQ(count(out, "SYSTEM: Opening MsgQ [VIDEO-M3_MSGQ] ..."), 4u) << out;
    EXPECT_EQ(count(out, "SYSTEM: Opening MsgQ [DSP_MSGQ] ..."), 1u);
    EXPECT_EQ(count(out, "SYSTEM: Opening MsgQ [VPSS-M3_MSGQ] ..."), 1u);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
    uint32_t word = 0;
    EXPECT_EQ(System_linkControl(0x1000003fu, 0x900f, &word, 0, 1), 0) << "the late core answers";
    System_deInit();
    EXPECT_EQ(OSA_getAssertCount(), 0u);

    coreipc::uninstallKernel();
    unsetenv("COREIPC_PARAMS");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
