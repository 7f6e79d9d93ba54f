// Core faults seen through the host framework, against the emulated cores
// of the platform start-up: a stalled VIDEO-M3 (core status, stranded
// messages coming back after resume) and a crashed VIDEO-M3 (the host system
// link's report, the copy of the core's exception record). Each case gets
// cores of its own: the first are those the start-up's hook started, later
// ones are started the same way on a fresh kernel.
#include "system_priv.h"

#include "boardsys/sys.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "cores/link.h"
#include "ipc/MultiProc.h"
#include "ipc/ProcMgr.h"
#include "link_api/systemLink.h"
#include "link_api/system_linkApi.h"
#include "osa.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kVideoException = 0x9F1F0000u;  // VIDEO-M3's "gExceptionInfo"
// Each core's log fills one slot of kLogSlot bytes, placed at kLogBase plus the processor id times
// kLogSlot; id 2, for instance, would begin at 0xBF000000 + 41024 = 0xBF00A040.
constexpr uint32_t kLogBase = 0xBF000000u;
constexpr uint32_t kLogSlot = 20512;

// Standard output into a file that the test reads while the process writes.
class StdoutFile {
public:
    // The flush comes first so that text already buffered still goes to the old output. A
    // duplicate of descriptor 1 is kept for the destructor, and the process id in the name keeps
    // test processes running side by side apart.
    StdoutFile() : path_(fs::temp_directory_path() / ("cores-out-" + std::to_string(::getpid()))) {
        std::fflush(stdout);
        saved_ = ::dup(1);
        // Mode "w" empties the file, so nothing that an earlier case of the same process wrote can
        // satisfy a search.
        FILE* f = std::fopen(path_.c_str(), "w");
        ::dup2(fileno(f), 1);
        // Descriptor 1 is a duplicate of its own by now, so closing the stream leaves the
        // redirection in place.
        std::fclose(f);
    }
    // Flushes while descriptor 1 still names the file; otherwise the rest of the captured text
    // would come out on the restored output.
    ~StdoutFile()
    {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        std::error_code ec;
        fs::remove(path_, ec);
    }
    // Returns everything written since construction, read from the start of the file on each call.
    // The flush is needed because stdout may still hold the latest lines in its buffer.
    std::string text()
    {
        std::fflush(stdout);
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Polls the whole text every 5 ms for at most 30 s. Text printed before the call counts too,
    // so it may be called after the event it looks for.
    bool waitFor(const std::string& what)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (text().find(what) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    fs::path path_;
    int saved_ = -1;
};

// Hands the exception event from the callback to the waiting test. The mutex guards the plain
// fields, and got is the condition the waiter checks, so an event that arrives before the wait is
// not lost.
struct Event {
    std::mutex mu;
    std::condition_variable cv;
    bool got = false;
    uint32_t id = 0;
    std::vector<uint8_t> record;
};
Event gEvent;

// Copies the record under the lock before it notifies, so a test that sees got also sees the
// matching id and bytes. prm has to point at SYSTEM_EXCEPTION_INFO_SIZE readable bytes.
int32_t eventCb(uint32_t eventId, void* prm, void*)
{
    std::lock_guard<std::mutex> g(gEvent.mu);
    gEvent.got = true;
    gEvent.id = eventId;
    const auto* p = static_cast<const uint8_t*>(prm);
    gEvent.record.assign(p, p + SYSTEM_EXCEPTION_INFO_SIZE);
    gEvent.cv.notify_all();
    return 0;
}

class CoreFaults : public ::testing::Test {
protected:
    // The order matters: the board root and its etc directory exist before the kernel is installed
    // on them, and the kernel is in place before System_init brings up the host side.
    void SetUp() override
    {
        char tmpl[] = "/tmp/cores-faults-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        boardsys::setRoot(root_);
        fs::create_directories(root_ + "/etc");
        coreipc::uninstallKernel();
        coreipc::KernelOptions opt;
        opt.boardRoot = root_;
        ASSERT_NE(coreipc::installKernel(opt), nullptr);
        OSA_setAssertWait(0);
        // Several cases expect a count of 0 after System_deInit, so reports left by an earlier
        // case must not carry over.
        OSA_resetAssertCount();
        System_ipcSetOpenRetryDelay(20);
        // The first cores are the start-up hook's (at System_init's set-up);
        // later ones are started the same way before it.
        static bool first = true;
        // The flag is static in the fixture's SetUp, so CoreFaults and the derived CoreCrash cases
        // share it: one case in the whole process relies on the hook, whichever runs first.
        if (!first)
            cores::startOnInstalledKernel("");
        ASSERT_EQ(System_init(), 0);
        first = false;
        ASSERT_NE(cores::installedCores(), nullptr);
        // gEvent is global and outlives a case. Without this reset, a crash case without a
        // callback could find got still set by the case before it.
        std::lock_guard<std::mutex> g(gEvent.mu);
        gEvent.got = false;
        gEvent.record.clear();
    }
    // Takes things down in reverse: the callback goes before the host framework, the framework
    // before the kernel, and the directory the kernel was given as its board root goes last. A
    // case that calls System_deInit itself calls System_init again at its end, so this shutdown
    // finds the framework up.
    void TearDown() override
    {
        SystemLink_registerEventCb(nullptr, nullptr);
        System_deInit();
        coreipc::uninstallKernel();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Reads emulated physical memory straight from the dev/mem file under the board root, with the
    // address as file offset, so the result does not depend on the host code under test. Bytes
    // that cannot be read stay 0.
    std::vector<uint8_t> physical(uint32_t addr, uint32_t len)
    {
        std::vector<uint8_t> b(len);
        std::ifstream f(root_ + "/dev/mem", std::ios::binary);
        f.seekg(addr);
        f.read(reinterpret_cast<char*>(b.data()), len);
        return b;
    }

    std::string root_;
};

TEST_F(CoreFaults, StalledVideoCoreIsReportedDownAndComesBack)
{
    cores::installedCores()->inject(SYSTEM_PROC_M3VIDEO, "stall");
    System_CoreStatusTbl tbl;
    // Filled with ones so that an isAlive field the call leaves unwritten matches neither the 0
    // nor the 1 expected below.
    std::memset(&tbl, 0xff, sizeof tbl);
    ASSERT_EQ(System_linkGetCoreStatus(&tbl), 0);
    ASSERT_EQ(tbl.numSlaveCores, 3u);
    EXPECT_EQ(tbl.coreStatus[0].procId, uint32_t(SYSTEM_PROC_M3VPSS));
    EXPECT_EQ(tbl.coreStatus[0].isAlive, 1);
    EXPECT_EQ(tbl.coreStatus[1].procId, uint32_t(SYSTEM_PROC_M3VIDEO));
    EXPECT_EQ(tbl.coreStatus[1].isAlive, 0);
    EXPECT_EQ(tbl.coreStatus[2].procId, uint32_t(SYSTEM_PROC_DSP));
    EXPECT_EQ(tbl.coreStatus[2].isAlive, 1);
    uint32_t w = 0;
    // -6 is the status of a command whose ack does not come within the time-out. Its message stays
    // out of the pool, as does the one the status read sent to this core.
    EXPECT_EQ(System_linkControlWithTimeout(0x1000003fu, 0x900f, &w, 0, 1, 100), -6);

    cores::installedCores()->inject(SYSTEM_PROC_M3VIDEO, "resume");
    // The stranded messages are answered first; this command's ack follows.
    EXPECT_EQ(System_linkControl(0x1000003fu, 0x900f, &w, 0, 1), 0);
    EXPECT_EQ(cores::installedCores()->state(SYSTEM_PROC_M3VIDEO), "running");
    // The shutdown raises an assert report when messages are missing from the pool, so the count
    // read after it shows whether the stranded ones came home.
    System_deInit();
    EXPECT_EQ(OSA_getAssertCount(), 0u) << "every message back in the pool of five";
    ASSERT_EQ(System_init(), 0);
}

// Counts overlapping matches as well, since the search resumes one character after each match
// begins: "aa" occurs twice in "aaa".
size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++)
        n++;
    return n;
}

// Calls done at least once and then every 2 ms until it returns true or 30 s have passed. The
// predicate may have effects of its own; one case sends a command from it on each round.
bool waitUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(CoreFaults, LateAckIsReportedAsUnexpectedAndPooledByTheNextCommand)
{
    // With a 1300 ms delay against the 1000 ms time-out below, the ack comes about 300 ms after
    // the sender has given up.
    cores::installedCores()->inject(SYSTEM_PROC_M3VIDEO, "delay_ack_ms=1300");
    uint32_t w = 0;
    EXPECT_EQ(System_linkControlWithTimeout(0x1000003fu, 0x900f, &w, 0, 1, 1000), -6);
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 4u);

    // The core sends the late acknowledgement before it answers this one:
    // it must not answer this command.
    StdoutFile out;
    EXPECT_EQ(System_linkControl(0x1000003fu, 0x900f, &w, 0, 1), 0);
    const std::string text = out.text();
    // Link 63 is the low part of the id the command was sent to: 0x3f in 0x1000003f.
    EXPECT_NE(text.find("Received unexpected Ack from [VIDEO-M3] link 63, cmdId 0x900f !!!"), std::string::npos) << text;
    EXPECT_EQ(countOf(text, "Received unexpected Ack"), 1u) << text;
    // The late ack brought back the message missing from the count of 4 above, and this command's
    // own message has returned as well.
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 5u);
    System_deInit();
    EXPECT_EQ(OSA_getAssertCount(), 0u) << "every message back in the pool of five";
    ASSERT_EQ(System_init(), 0);
}

TEST_F(CoreFaults, WithoutTimeOutTheSenderHoldsTheTransportUntilTheAckComes)
{
    constexpr int kDelayMs = 800;
    cores::installedCores()->inject(SYSTEM_PROC_M3VIDEO, "delay_ack_ms=" + std::to_string(kDelayMs));
    using Clock = std::chrono::steady_clock;
    // Taken before the first command is sent, so the delayed ack cannot arrive earlier than t0 +
    // kDelayMs and the lower bound checked at the end holds however slowly the threads run.
    const Clock::time_point t0 = Clock::now();
    // Starts at 1, so a thread that never stored its result cannot pass for one that got status 0.
    std::atomic<int> firstStatus{1}, secondStatus{1};
    std::atomic<bool> firstDone{false}, secondStarted{false}, secondDone{false};
    // Not atomic: the second thread writes it and the test reads it only after join, which orders
    // the two.
    Clock::time_point secondEnd;
    std::thread first([&] {
        uint32_t w = 0;
        firstStatus = System_linkControl(0x1000003fu, 0x900f, &w, 0, 1);
        firstDone = true;
    });
    // The first command is out before the second sender starts.
    ASSERT_TRUE(waitUntil([] { return System_ipcMsgQGetFreeMsgCount() == 4; }));
    std::thread second([&] {
        uint32_t w = 0;
        secondStarted = true;
        secondStatus = System_linkControl(0x2000003fu, 0x900f, &w, 0, 1);
        secondEnd = Clock::now();
        secondDone = true;
    });
    ASSERT_TRUE(waitUntil([&] { return secondStarted.load(); }));
    // secondStarted is set just before the call, so this pause gives the second thread time to
    // reach the lock. It must stay well below the 800 ms delay, or the first command could end
    // before the checks that follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The second command waits behind the lock: no message of the pool
    // went to VPSS-M3 and nobody has ended.
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 4u);
    EXPECT_FALSE(firstDone.load());
    EXPECT_FALSE(secondDone.load());

    first.join();
    second.join();
    EXPECT_EQ(firstStatus.load(), 0);
    EXPECT_EQ(secondStatus.load(), 0);
    // The second command to another core ended only after the delayed ack.
    EXPECT_GE(secondEnd - t0, std::chrono::milliseconds(kDelayMs));
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 5u);
}

// Uses up the pool of five step by step: the status read strands one message and four timed-out
// commands strand the rest, which leaves 0. After resume all five acks come back and refill it.
TEST_F(CoreFaults, StalledVideoCoreStrandsThePoolAndGivesItBackAfterResume)
{
    cores::installedCores()->inject(SYSTEM_PROC_M3VIDEO, "stall");
    System_CoreStatusTbl tbl;
    ASSERT_EQ(System_linkGetCoreStatus(&tbl), 0);
    EXPECT_EQ(tbl.coreStatus[1].isAlive, 0);
    StdoutFile out;
    uint32_t w = 0;
    // The status read's time-out and four more strand every message.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(System_linkControlWithTimeout(0x1000003fu, 0x900f, &w, 0, 1, 20), -6) << i;
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 0u);

    // Nothing left to send with: a status, nothing sent.
    const uint32_t reports = OSA_getAssertCount();
    // This goes to VPSS-M3, which is not stalled, so the failure stems from the empty pool alone;
    // hence -1 and not the time-out's -6.
    EXPECT_EQ(System_linkControlWithTimeout(0x2000003fu, 0x900f, &w, 0, 1, 20), -1);
    EXPECT_GT(OSA_getAssertCount(), reports);
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 0u);

    cores::installedCores()->inject(SYSTEM_PROC_M3VIDEO, "resume");
    EXPECT_EQ(cores::installedCores()->state(SYSTEM_PROC_M3VIDEO), "running");
    // Once the stranded acks are back the next command goes out; the core
    // answers it after all of them.
    int32_t status = -1;
    // Attempts made while the pool is still empty return an error and are repeated; the first one
    // that finds a returned message goes through.
    ASSERT_TRUE(waitUntil([&] { return (status = System_linkControl(0x1000003fu, 0x900f, &w, 0, 1)) == 0; }));
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 5u);
    // The searched text stops before the command id, so the ack of the status read counts along
    // with those of the four commands.
    EXPECT_EQ(countOf(out.text(), "Received unexpected Ack from [VIDEO-M3] link 63"), 5u) << out.text();
    EXPECT_EQ(System_linkControl(0x2000003fu, 0x900f, &w, 0, 1), 0);
    // The send without a message, and possibly some of the retries, raised reports that were
    // expected; clearing them lets the next check judge System_deInit alone.
    OSA_resetAssertCount();
    System_deInit();
    EXPECT_EQ(OSA_getAssertCount(), 0u) << "every message back in the pool of five";
    ASSERT_EQ(System_init(), 0);
}

struct CrashCase {
    const char* name;
    bool callback;
    const char* inject;   // run-time words; a later command crashes the core or it crashes at once
    bool viaFile;         // written to sys/cores/video/inject instead of the cores' call
    // One less than the number in crash_after_cmds: with 3, commands one and two are answered and
    // the third gets no ack. It is not used when the word is plain "crash".
    int answered;         // commands answered before the one that crashes it
};

class CoreCrash : public CoreFaults, public ::testing::WithParamInterface<CrashCase> {
protected:
    // The inject file is taken and removed once its words act.
    static bool waitUntilTaken(const fs::path& dir)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The order of the two checks matters: if the file moves from inject to .inject.taken
        // between them, the second check still sees it. The other way round, that move could look
        // as if both were gone.
        while (fs::exists(dir / "inject") || fs::exists(dir / ".inject.taken")) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

TEST_P(CoreCrash, ReachesTheHost)
{
    const CrashCase& c = GetParam();
    // Registered before the fault goes in, because a plain "crash" acts at once and its event
    // could otherwise come before the callback is set.
    if (c.callback)
        SystemLink_registerEventCb(eventCb, nullptr);
    StdoutFile out;
    if (c.viaFile) {
        const fs::path dir = fs::path(root_) / "sys" / "cores" / "video";
        // Written under another name and then renamed, so the reader finds either no inject file
        // or a complete one. The stream is a temporary, closed at the end of this statement and
        // thus before the rename.
        std::ofstream(dir / ".w") << c.inject << "\n";
        fs::rename(dir / ".w", dir / "inject");
        ASSERT_TRUE(waitUntilTaken(dir));
    } else {
        cores::installedCores()->inject(SYSTEM_PROC_M3VIDEO, c.inject);
    }
    uint32_t w = 0;
    if (std::string(c.inject) != "crash") {
        for (int i = 0; i < c.answered; ++i)
            EXPECT_EQ(System_linkControlWithTimeout(0x1000003fu, 0x900f, &w, 0, 1, 10000), 0) << i;
        EXPECT_EQ(System_linkControlWithTimeout(0x1000003fu, 0x900f, &w, 0, 1, 1000), -6) << "never answered";
    }
    // Waits for the last of the three lines whose order is checked, so the text taken next already
    // holds the earlier ones.
    ASSERT_TRUE(out.waitFor("SystemLink_copySlaveCoreExceptionContext:127")) << out.text();
    const std::string text = out.text();
    const size_t down = text.find("!!!SLAVE CORE [VIDEO-M3] DOWN!!!");
    ASSERT_NE(down, std::string::npos);
    // A missing ":120" line would give npos, the largest value, and pass here; the comparison
    // after this one then fails, so the pair also proves that the line is there.
    EXPECT_LT(down, text.find("SystemLink_copySlaveCoreExceptionContext:120"));
    EXPECT_LT(text.find("SystemLink_copySlaveCoreExceptionContext:120"), text.find("SystemLink_copySlaveCoreExceptionContext:127"));

    const std::vector<uint8_t> record = physical(kVideoException, SYSTEM_EXCEPTION_INFO_SIZE);
    cores::ExceptionInfoHead head;
    std::memcpy(&head, record.data(), sizeof head);
    EXPECT_EQ(head.magic, cores::kExceptionMagic);
    EXPECT_EQ(head.procId, uint32_t(SYSTEM_PROC_M3VIDEO));
    if (c.callback) {
        std::unique_lock<std::mutex> l(gEvent.mu);
        ASSERT_TRUE(gEvent.cv.wait_for(l, std::chrono::seconds(30), [] { return gEvent.got; }));
        EXPECT_EQ(gEvent.id, SYSTEM_LINK_EVENT_SLAVE_CORE_EXCEPTION);
        // Compared inside EXPECT_TRUE so that a mismatch does not print both records byte by byte.
        EXPECT_TRUE(gEvent.record == record) << "the host's copy equals the core's record";
        EXPECT_TRUE(out.waitFor("SystemLink_handleSlaveCoreException:154"));
    } else {
        std::lock_guard<std::mutex> g(gEvent.mu);
        EXPECT_FALSE(gEvent.got);
    }

    System_CoreStatusTbl tbl;
    ASSERT_EQ(System_linkGetCoreStatus(&tbl), 0);
    EXPECT_EQ(tbl.coreStatus[0].isAlive, 1);
    EXPECT_EQ(tbl.coreStatus[1].isAlive, 0);
    EXPECT_EQ(tbl.coreStatus[2].isAlive, 1);
    EXPECT_EQ(cores::installedCores()->state(SYSTEM_PROC_M3VIDEO), "crashed");
    const std::vector<uint8_t> log = physical(kLogBase + SYSTEM_PROC_M3VIDEO * kLogSlot, kLogSlot);
    EXPECT_NE(std::string(log.begin(), log.end()).find("EXCEPTION: VIDEO-M3 crashed"), std::string::npos);
    ProcMgr_Handle pm = nullptr;
    ASSERT_EQ(ProcMgr_open(&pm, MultiProc_getId("VIDEO-M3")), 0);
    EXPECT_EQ(ProcMgr_getState(pm), uint32_t(coreipc::kProcStateUnavailable));
    ProcMgr_close(&pm);
    // The other cores go on.
    EXPECT_EQ(System_linkControl(0x2000003fu, 0x900f, &w, 0, 1), 0);
}

// A kind of the test whose create throws: the VPSS-M3 core goes down as on
// a crash, the host hears of it, the process and the other cores go on.
class ThrowingLink : public cores::Link {
public:
    using Link::Link;
    int32_t create(const cores::Block&) override { throw std::runtime_error("test kind failed"); }
};

TEST_F(CoreFaults, ExceptionInATestKindTakesItsCoreDown)
{
    // Replaces the class behind the "nsf" kind for the whole process, which the create command
    // sent to link 0x20000022 then runs into.
    cores::registerKindClass<ThrowingLink>("nsf");
    SystemLink_registerEventCb(eventCb, nullptr);
    StdoutFile out;
    std::vector<uint8_t> rec(40, 0);
    // The exception leaves create before any ack is sent, so the host sees a time-out and not an
    // error status. The record's contents play no part, as this create ignores its argument.
    EXPECT_EQ(System_linkControlWithTimeout(0x20000022u, SYSTEM_CMD_CREATE, rec.data(), 40, 1, 1000), -6);
    ASSERT_TRUE(out.waitFor("!!!SLAVE CORE [VPSS-M3] DOWN!!!")) << out.text();
    {
        std::unique_lock<std::mutex> l(gEvent.mu);
        ASSERT_TRUE(gEvent.cv.wait_for(l, std::chrono::seconds(30), [] { return gEvent.got; }));
        cores::ExceptionInfoHead head;
        std::memcpy(&head, gEvent.record.data(), sizeof head);
        // The record names the cause as an exception and holds the link and command being handled,
        // which ties the crash to this very create.
        EXPECT_EQ(head.cause, uint32_t(cores::kCauseException));
        EXPECT_EQ(head.lastLinkId, 0x20000022u);
        EXPECT_EQ(head.lastCmd, uint32_t(SYSTEM_CMD_CREATE));
    }
    EXPECT_EQ(cores::installedCores()->state(SYSTEM_PROC_M3VPSS), "crashed");
    uint32_t w = 0;
    EXPECT_EQ(System_linkControl(0x1000003fu, 0x900f, &w, 0, 1), 0);
    // The registration outlives the case, so the kind is set to the plain cores::Link again;
    // otherwise cores started by later cases would get the throwing class.
    cores::registerKind("nsf", [](cores::Framework& fw, const cores::LinkEntry& e) { return std::make_unique<cores::Link>(fw, e); });
}

// Covers both ways of injecting, both kinds of crash, and hosts with and without a callback. The
// name of each case becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Crash, CoreCrash,
                         ::testing::Values(CrashCase{"AfterCommandsWithCallback", true, "crash_after_cmds=1", false, 0},
                                           CrashCase{"AtRunTimeWithCallback", true, "crash", false, 0},
                                           CrashCase{"AfterCommandsWithoutCallback", false, "crash_after_cmds=1", false, 0},
                                           CrashCase{"AfterThreeCommandsThroughTheFile", true, "crash_after_cmds=3", true, 2},
                                           CrashCase{"AtRunTimeThroughTheFileWithoutCallback", false, "crash", true, 0}),
                         [](const ::testing::TestParamInfo<CrashCase>& i) { return std::string(i.param.name); });

}  // namespace
