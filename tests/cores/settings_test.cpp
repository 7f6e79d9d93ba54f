// Core settings that the host framework sees, against the emulated cores
// started by the platform start-up as in the board program: the board
// description VPSS-M3 answers from the board's file and from words written
// to its inject file at run time, and a producer whose lists are made late.
#include "system_priv.h"

#include "boardsys/sys.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "ipc/ListMP.h"
#include "link_api/ipcLink.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "multich_common.h"
#include "osa.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One board root and one set of cores for the whole process; the board's
// file describes board 0.
class SettingsEnv : public ::testing::Environment {
public:
    static std::string root;

    void SetUp() override
    {
        char tmpl[] = "/tmp/cores-settings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        boardsys::setRoot(root);
        fs::create_directories(root + "/etc");
        std::ofstream(root + "/etc/cores.conf") << "# the board's own\nvpss.board_info=2,0,1,3\ninject_poll_ms=10\n";
        unsetenv("COREIPC_PARAMS");
        coreipc::uninstallKernel();
        coreipc::KernelOptions opt;
        opt.boardRoot = root;
        ASSERT_NE(coreipc::installKernel(opt), nullptr);
        OSA_setAssertWait(0);
    }
    void TearDown() override
    {
        coreipc::uninstallKernel();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};
std::string SettingsEnv::root;
::testing::Environment* const gEnv = ::testing::AddGlobalTestEnvironment(new SettingsEnv);

class CoreSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        OSA_resetAssertCount();
        System_ipcSetOpenRetryDelay(20);
        ASSERT_EQ(System_init(), 0);
        ASSERT_NE(cores::installedCores(), nullptr) << "the platform start-up started the cores";
    }
    void TearDown() override
    {
        System_deInit();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }

    // Writes words to a core's inject file and waits until they act (the
    // file is taken and removed).
    static ::testing::AssertionResult inject(const char* core, const std::string& words)
    {
        const fs::path dir = fs::path(SettingsEnv::root) / "sys" / "cores" / core;
        std::ofstream(dir / ".w") << words << "\n";
        fs::rename(dir / ".w", dir / "inject");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (fs::exists(dir / "inject") || fs::exists(dir / ".inject.taken")) {
            if (std::chrono::steady_clock::now() > end)
                return ::testing::AssertionFailure() << "inject file of " << core << " not taken";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ::testing::AssertionSuccess();
    }
};

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// True when every text of want is found in that order.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& want)
{
    size_t at = 0;
    for (const std::string& w : want) {
        at = text.find(w, at);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "missing or out of order: \"" << w << "\" in\n" << text;
        at += w.size();
    }
    return ::testing::AssertionSuccess();
}

// MultiCh_detectBoard names what VPSS-M3 answers: board 0 from the board's
// file at start, then boards 3 and 4 written to its inject file at run time;
// words for another core or of another core's prefix leave it unchanged.
TEST_F(CoreSettings, DetectBoardNamesTheBoardOfTheSettings)
{
    struct Row {
        const char* core;     // inject file written first, null for none
        const char* words;
        std::vector<std::string> lines;
        bool daughterLine;
    };
    const Row rows[] = {
        {nullptr, "", {"MFW  : CPU Revision [ES2.0] !!!", "MFW  : Detected [UNKNOWN] Board !!!",
                       "MFW  : Base Board Revision [REV A] !!!"}, false},
        {"vpss", "board_info=1,3,2,4",
         {"MFW  : CPU Revision [ES1.1] !!!", "MFW  : Detected [2x SIL1161A, 2x TVP7002 Catalog] Board !!!",
          "MFW  : Base Board Revision [REV B] !!!", "MFW  : Daughter Card Revision [DVR] !!!"}, true},
        {"vpss", "vpss.board_info=3,4,3,1",
         {"MFW  : CPU Revision [ES2.1] !!!", "MFW  : Detected [2x SIL1161A, 2x TVP7002 DVR] Board !!!",
          "MFW  : Base Board Revision [REV C] !!!", "MFW  : Daughter Card Revision [REV A] !!!"}, true},
        {"video", "board_info=0,1,0,0",  // VIDEO-M3's own value: VPSS-M3 still answers board 4
         {"MFW  : Detected [2x SIL1161A, 2x TVP7002 DVR] Board !!!"}, true},
        {"vpss", "video.board_info=0,1,0,0",
         {"MFW  : Detected [2x SIL1161A, 2x TVP7002 DVR] Board !!!"}, true},
        {"vpss", "board_info=0,0,2",  // fewer words: the rest 0
         {"MFW  : CPU Revision [ES1.0] !!!", "MFW  : Detected [UNKNOWN] Board !!!",
          "MFW  : Base Board Revision [REV B] !!!"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words);
        if (row.core) {
            ASSERT_TRUE(inject(row.core, row.words));
        }
        ::testing::internal::CaptureStdout();
        const int32_t st = MultiCh_detectBoard();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(st, 0);
        EXPECT_TRUE(inOrder(out, row.lines));
        EXPECT_EQ(out.find("Daughter Card") != std::string::npos, row.daughterLine) << out;
        EXPECT_EQ(OSA_getAssertCount(), 0u) << "the command was answered";
    }
    ASSERT_TRUE(inject("vpss", "board_info=2,0,1,3"));
}

// A VIDEO-M3 producer whose create makes its lists 3.5 retry periods late:
// the host's System_ipcListMPOpen, retrying every period, finds them on its
// fifth attempt (periods scaled down from the second the board uses).
TEST_F(CoreSettings, ListsCreatedLateAreFoundOnTheFifthAttempt)
{
    constexpr uint32_t kRetryMs = 500;
    constexpr uint32_t kProducer = 0x10000018u;
    ASSERT_TRUE(inject("video", "list_create_delay_ms=" + std::to_string(kRetryMs * 7 / 2)));
    System_ipcSetOpenRetryDelay(kRetryMs);

    System_IpcLinkCreateParams prm;
    std::memset(&prm, 0, sizeof prm);
    prm.prevLinkId = 0x10000021u;
    for (size_t i = 0; i < SYSTEM_MAX_OUT_QUE; ++i)
        prm.nextLinkId[i] = SYSTEM_LINK_ID_INVALID;
    prm.nextLinkId[0] = 0x3000001bu;
    prm.numOutQue = 1;
    prm.notifyNextLink = 1;

    std::mutex mu;
    std::condition_variable cv;
    bool sending = false;
    int32_t created = -1;
    std::thread creator([&] {
        {
            std::lock_guard<std::mutex> g(mu);
            sending = true;
        }
        cv.notify_all();
        created = System_linkCreate(kProducer, &prm, sizeof prm);
    });
    {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return sending; });
    }
    ListMP_Handle out = nullptr, in = nullptr;
    ::testing::internal::CaptureStdout();
    const int32_t opened = System_ipcListMPOpen(kProducer, &out, &in);
    const std::string text = ::testing::internal::GetCapturedStdout();
    creator.join();

    EXPECT_EQ(created, 0);
    ASSERT_EQ(opened, 0) << text;
    EXPECT_EQ(count(text, "Opening ListMP [VIDEO-M3_IPC_OUT_24]"), 5u) << text;
    EXPECT_EQ(count(text, "VIDEO-M3_IPC_OUT_24:ListMP not found"), 4u) << text;
    EXPECT_EQ(count(text, "Opening ListMP [VIDEO-M3_IPC_IN_24]"), 1u) << text;
    EXPECT_NE(out, nullptr);
    EXPECT_NE(in, nullptr);
    EXPECT_EQ(System_ipcListMPClose(&out, &in), 0);

    ASSERT_TRUE(inject("video", "list_create_delay_ms=0"));
    EXPECT_EQ(System_linkDelete(kProducer), 0);
    ListMP_Handle gone = nullptr;
    EXPECT_NE(ListMP_open("VIDEO-M3_IPC_OUT_24", &gone), 0) << "deleted with its link";
}

}  // namespace
