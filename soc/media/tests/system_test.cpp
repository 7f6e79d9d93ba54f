// Link control against fake cores: the framework's life cycle, both control
// paths, bad input, core status, statistics, board detection, VPSS
// housekeeping and the host system link.
#include "system_fixture.h"

#include "multich_common.h"

#include <cstring>
#include <functional>

namespace {

// Keeps the fixture from starting the framework, so that a test can remove cores or set the retry
// delay before it calls System_init itself. Tests that leave the framework running set up_; the
// one that calls System_deInit on its own does not.
class SystemLifeCycle : public SystemUp {
protected:
    bool startAtSetUp() override { return false; }
};

TEST_F(SystemLifeCycle, InitPrintsItsLinesInOrderAndDeInitEndsWithTheFullPool)
{
    // The second pass shows that a de-init leaves nothing behind that would stop another init
    // against the same cores, which are not restarted in between.
    for (int cycle = 0; cycle < 2; cycle++) {
        SCOPED_TRACE(cycle);
        std::string out;
        {
            StdoutCapture cap;
            ASSERT_EQ(System_init(), 0);
            out = cap.take();
        }
        // The order matters: the host creates its own queues before it opens those of the cores,
        // and registers for notifications last.
        EXPECT_TRUE(linesInOrder(out, {
                                          "SYSTEM: IPC init in progress !!!",
                                          "SYSTEM: CPU [DSP] coreipc proc ID is [0] !!!",
                                          "SYSTEM: CPU [VIDEO-M3] coreipc proc ID is [1] !!!",
                                          "SYSTEM: CPU [VPSS-M3] coreipc proc ID is [2] !!!",
                                          "SYSTEM: CPU [HOST] coreipc proc ID is [3] !!!",
                                          "SYSTEM: Creating MsgQ Heap [IPC_MSGQ_MSG_HEAP_3] ...",
                                          "SYSTEM: Creating MsgQ [HOST_MSGQ] ...",
                                          "SYSTEM: Creating MsgQ [HOST_ACK_MSGQ] ...",
                                          "SYSTEM: Opening MsgQ [DSP_MSGQ] ...",
                                          "SYSTEM: Opening MsgQ [VIDEO-M3_MSGQ] ...",
                                          "SYSTEM: Opening MsgQ [VPSS-M3_MSGQ] ...",
                                          "SYSTEM: Notify register to [DSP] line 0, event 15 ...",
                                          "SYSTEM: Notify register to [VIDEO-M3] line 0, event 15 ...",
                                          "SYSTEM: Notify register to [VPSS-M3] line 0, event 15 ...",
                                          "SYSTEM: IPC init DONE !!!",
                                      }));
        EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 5u);

        // The same running cores answer each cycle.
        for (System_LinkId link : {SYSTEM_LINK_ID_DSP, SYSTEM_LINK_ID_M3VIDEO, SYSTEM_LINK_ID_M3VPSS})
            EXPECT_EQ(System_linkControl(link, SYSTEM_COMMON_CMD_CORE_STATUS, nullptr, 0, 1), 0);
        // Three commands were sent and acknowledged, so each message has to be back in the pool of
        // five.
        EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 5u);

        {
            StdoutCapture cap;
            ASSERT_EQ(System_deInit(), 0);
            out = cap.take();
        }
        EXPECT_TRUE(linesInOrder(out, {"SYSTEM: IPC de-init in progress !!!", "SYSTEM: IPC de-init DONE !!!"}));
        // The pool check of the de-init, among others, reported nothing.
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }
}

TEST_F(SystemLifeCycle, CoreQueueMissingAtFirstIsOpenedOnALaterAttempt)
{
    System_ipcSetOpenRetryDelay(300);
    // Destroying the fake core takes its queue away, so the opens during System_init find nothing
    // under that name.
    cores_[1].reset();  // VIDEO-M3 boots late
    const uint32_t openCmd = coreipc::msgqCmd(coreipc::kNrOpen);
    // The kernel counts every queue open, also those made before this point, so the thread below
    // works with the difference.
    const uint64_t before = kernel_->commandCount(openCmd);
    std::thread boot([&] {
        // DSP opens at once; VIDEO-M3 fails three times, then its queue appears.
        if (waitFor([&] { return kernel_->commandCount(openCmd) >= before + 4; })) {
            // Four opens are one for DSP and three for VIDEO-M3. The pause lets the third of these
            // fail before the queue appears, and the retry delay leaves room to build the core
            // before the next attempt.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            cores_[1] = std::make_unique<FakeCore>(*kernel_, 1, "VIDEO-M3");
        }
    });
    std::string out;
    {
        StdoutCapture cap;
        ASSERT_EQ(System_init(), 0);
        // Set only after the init succeeded, as the framework stays up when the test body ends.
        up_ = true;
        out = cap.take();
    }
    // The boot thread assigns cores_[1], so it has to be finished before the core is used or the
    // fixture is torn down.
    boot.join();
    int attempts = 0;
    for (const auto& line : framedLines(out))
        attempts += line.find("Opening MsgQ [VIDEO-M3_MSGQ]") != std::string::npos;
    // Three misses and the one that succeeds. Only lines that name the VIDEO-M3 queue are counted,
    // so the opens for the other cores do not matter.
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
    EXPECT_EQ(System_linkControl(SYSTEM_LINK_ID_M3VIDEO, SYSTEM_COMMON_CMD_CORE_STATUS, nullptr, 0, 1), 0);
}

TEST_F(SystemLifeCycle, CoreThatNeverCameUpFailsItsCommandsWithAStatus)
{
    // The missing core uses up all its attempts here, so the delay is kept as short as possible.
    System_ipcSetOpenRetryDelay(1);
    cores_[0].reset();  // no DSP
    std::string out;
    {
        StdoutCapture cap;
        ASSERT_EQ(System_init(), 0);
        up_ = true;
        out = cap.take();
    }
    int attempts = 0;
    for (const auto& line : framedLines(out))
        attempts += line.find("Opening MsgQ [DSP_MSGQ]") != std::string::npos;
    // After ten attempts the init gives up on this queue but still returns 0, since the other
    // cores can work without it.
    EXPECT_EQ(attempts, 10);
    EXPECT_EQ(OSA_getAssertCount(), 1u);  // the queue that stayed unopened

    {
        StdoutCapture cap;
        // The send itself fails, so there is no acknowledgement to wait for and the status is -5,
        // not the -6 of a time-out.
        EXPECT_EQ(System_linkControl(SYSTEM_LINK_ID_DSP, SYSTEM_COMMON_CMD_CORE_STATUS, nullptr, 0, 1), -5);
        out = cap.take();
    }
    EXPECT_NE(out.find("MSGQ: MsgQ put for [DSP] failed !!!"), std::string::npos) << out;
    // A message that could not be put goes back to the pool, or five such failures would empty it.
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 5u);
    // The other cores answer.
    System_CoreStatusTbl tbl{};
    ASSERT_EQ(System_linkGetCoreStatus(&tbl), 0);
    EXPECT_EQ(tbl.coreStatus[0].isAlive, 1u);
    EXPECT_EQ(tbl.coreStatus[1].isAlive, 1u);
    // The table lists VPSS-M3, VIDEO-M3 and DSP in this order, so the missing DSP is the last
    // entry and not the first.
    EXPECT_EQ(tbl.coreStatus[2].isAlive, 0u);
}

using SystemLinks = SystemUp;

TEST_F(SystemLinks, GenericCommandsReachTheLinksOfEachCore)
{
    // One link on DSP, two on VIDEO-M3 and one on VPSS-M3. The second one on VIDEO-M3 meets a core
    // that has already served commands.
    const System_LinkId links[] = {0x00000018u, 0x10000018u, 0x1000001au, 0x20000014u};
    for (System_LinkId link : links) {
        SCOPED_TRACE(link);
        uint8_t createPrm[92];
        std::memset(createPrm, 0x11, sizeof createPrm);
        EXPECT_EQ(System_linkCreate(link, createPrm, sizeof createPrm), 0);
        EXPECT_EQ(System_linkStart(link), 0);
        EXPECT_EQ(System_linkStop(link), 0);
        EXPECT_EQ(System_linkDelete(link), 0);
        FakeCore& c = core(SYSTEM_GET_PROC_ID(link));
        const auto j = c.journal();
        ASSERT_GE(j.size(), 4u);
        // The journal of a core grows over the whole test and VIDEO-M3 is visited twice, so the
        // four commands are looked up from the end and not from index 0.
        const size_t n = j.size();
        EXPECT_EQ(j[n - 4].cmd, SYSTEM_CMD_CREATE);
        EXPECT_EQ(j[n - 4].prmSize, 92u);
        EXPECT_EQ(j[n - 4].prm, std::vector<uint8_t>(92, 0x11));
        EXPECT_EQ(j[n - 3].cmd, SYSTEM_CMD_START);
        EXPECT_EQ(j[n - 2].cmd, SYSTEM_CMD_STOP);
        EXPECT_EQ(j[n - 1].cmd, SYSTEM_CMD_DELETE);
        for (size_t i = n - 4; i < n; i++) {
            EXPECT_EQ(j[i].linkId, link);
            EXPECT_EQ(j[i].waitAck, 1u);
        }
        // The core's status is the caller's result.
        c.setLinkStatus(link, -12);
        // The status is tied to the link id, not to the core: after 0x10000018 was set to -12, the
        // commands to 0x1000001a on the same core still have to return 0.
        EXPECT_EQ(System_linkStart(link), -12);
    }
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 5u);
}

TEST_F(SystemLinks, GetInfoCarriesTheWholeRecordBothWays)
{
    System_LinkInfo info;
    // Filled with a pattern first, so the values checked below can only come from the reply.
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(System_linkGetInfo(0x20000014u, &info), 0);
    EXPECT_EQ(info.numQue, 1u);
    EXPECT_EQ(info.queInfo[0].numCh, 0x14u);
    // The last word of the record came back too.
    EXPECT_EQ(info.queInfo[SYSTEM_MAX_OUT_QUE - 1].chInfo[SYSTEM_MAX_CH_PER_OUT_QUE - 1].word11, 0xC0DE0002u);
    const auto j = core(SYSTEM_PROC_M3VPSS).journal();
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(j.back().cmd, SYSTEM_CMD_GET_INFO);
    // A literal and not a sizeof: the cores read the same record, so a change of its layout has to
    // show up here.
    EXPECT_EQ(j.back().prmSize, 18460u);
}

TEST_F(SystemLinks, HostLinksAreCommandedThroughTheirTask)
{
    TestHostLink link;
    // The second argument gives the link a get-info function; the bad input test starts one
    // without it.
    ASSERT_TRUE(link.start(0x30000030u, true));
    uint32_t word = 0x12345678u;
    // The 7 is the status the link's task acknowledges with, handed through unchanged, just as the
    // status of a core is.
    EXPECT_EQ(System_linkControl(0x30000030u, 0x77, &word, sizeof word, 1), 7);
    EXPECT_EQ(word, ~0x12345678u);  // the task wrote into the caller's block
    EXPECT_EQ(link.lastCmd.load(), 0x77u);

    System_sendLinkCmd(0x30000030u, SYSTEM_CMD_NEW_DATA);
    // System_sendLinkCmd does not wait for the task, so the count is polled. It was 1 after the
    // control call, and this command makes it 2.
    EXPECT_TRUE(waitFor([&] { return link.commands.load() == 2; }));
    EXPECT_EQ(link.lastCmd.load(), SYSTEM_CMD_NEW_DATA);

    System_LinkInfo info{};
    EXPECT_EQ(System_linkGetInfo(0x30000030u, &info), 0);
    EXPECT_EQ(info.numQue, 2u);
    EXPECT_EQ(info.queInfo[1].numCh, 9u);
    EXPECT_EQ(System_getLinkTskHndl(0x30000030u), &link.tsk);
}

// Bad input refused on the host, each with its status, nothing sent and the
// pool intact.
TEST_F(SystemLinks, BadInputTable)
{
    TestHostLink noInfo;
    ASSERT_TRUE(noInfo.start(0x30000031u, false));

    // A block one byte past what the caller may pass, with guard bytes after it.
    static std::vector<uint8_t> block(SYSTEM_IPC_MSGQ_MSG_SIZE + 64);
    // The flag sent means that VPSS-M3 has to serve one more command, reported that the assert
    // count has to rise by one, and line, when set, is text the output must contain.
    struct Row {
        const char* name;
        std::function<int32_t()> call;
        int32_t status;
        bool sent;
        bool reported;
        const char* line;
    };
    // The sizes step over the limit: 98252 is the last one accepted and 98253 the first one
    // refused. 98304 and 98305 lie on both sides of 96 KiB and must be refused in the same way.
    const Row rows[] = {
        {"prmSize 98252",
         [] { return System_linkControl(0x20000001u, 0x1234, block.data(), 98252, 1); }, 0, true, false, nullptr},
        {"prmSize 98253",
         [] { return System_linkControl(0x20000001u, 0x1234, block.data(), 98253, 1); }, -1, false, true, nullptr},
        {"prmSize 98304",
         [] { return System_linkControl(0x20000001u, 0x1234, block.data(), 98304, 1); }, -1, false, true, nullptr},
        {"prmSize 98305",
         [] { return System_linkControl(0x20000001u, 0x1234, block.data(), 98305, 1); }, -1, false, true, nullptr},
        {"processor 4",
         [] { return System_linkControl(0x4000003fu, 0x900f, nullptr, 0, 1); }, -1, false, true,
         "SYSTEM: Invalid proc ID ( procID = 4, linkID = 0x4000003f, cmd = 0x0000900f)"},
        {"host index 64",
         [] { return System_linkControl(0x30000040u, SYSTEM_CMD_START, nullptr, 0, 1); }, -1, false, true, nullptr},
        {"host link never registered",
         [] { return System_linkControl(0x30000032u, SYSTEM_CMD_START, nullptr, 0, 1); }, -1, false, true, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Refilled for each row because an accepted command inverts the block. As 7 is odd, the
        // pattern runs through all 256 byte values before it repeats, so data shifted by a few
        // bytes does not pass.
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<uint8_t>(i * 7);
        const uint32_t served = core(SYSTEM_PROC_M3VPSS).served();
        const uint32_t reports = OSA_getAssertCount();
        std::string out;
        int32_t status;
        {
            StdoutCapture cap;
            status = row.call();
            out = cap.take();
        }
        EXPECT_EQ(status, row.status);
        // The sizes go to VPSS-M3. The other rows name processor 4 or the host, and for them this
        // check shows that nothing strayed to this core.
        EXPECT_EQ(core(SYSTEM_PROC_M3VPSS).served(), served + (row.sent ? 1 : 0));
        EXPECT_EQ(OSA_getAssertCount(), reports + (row.reported ? 1 : 0));
        EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 5u);
        if (row.line) {
            EXPECT_NE(out.find(row.line), std::string::npos) << out;
        }
        if (row.sent) {
            // The reply came back over the block and not a byte further.
            for (size_t i = 0; i < 98252; i += 4093)
                ASSERT_EQ(block[i], static_cast<uint8_t>(~static_cast<uint8_t>(i * 7))) << i;
            // The sampling loop ends at 24 * 4093 = 98232, so the last byte is checked by itself.
            // It was filled with 98251 * 7 = 687757, cut to 141, and has to come back inverted as
            // 114.
            EXPECT_EQ(block[98251], static_cast<uint8_t>(~static_cast<uint8_t>(98251 * 7)));
            for (size_t i = 98252; i < block.size(); i++)
                ASSERT_EQ(block[i], static_cast<uint8_t>(i * 7)) << i;
        }
    }

    // Get-info of a host link without a get-info function: -1, reply untouched.
    System_LinkInfo info;
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(System_linkGetInfo(0x30000031u, &info), -1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof info, [](uint8_t b) { return b == 0x5A; }));
    // The refusal comes before the link's task is involved, so its command count stays at zero.
    EXPECT_EQ(noInfo.commands.load(), 0u);
}

TEST_F(SystemLinks, CoreStatusMarksACoreThatDoesNotAnswerAsDown)
{
    System_CoreStatusTbl tbl;
    // Every field checked below has to be written by the call: left at 0xff, neither the count nor
    // the alive flags would match.
    std::memset(&tbl, 0xff, sizeof tbl);
    ASSERT_EQ(System_linkGetCoreStatus(&tbl), 0);
    ASSERT_EQ(tbl.numSlaveCores, 3u);
    const uint32_t order[] = {SYSTEM_PROC_M3VPSS, SYSTEM_PROC_M3VIDEO, SYSTEM_PROC_DSP};
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(tbl.coreStatus[i].procId, order[i]);
        EXPECT_EQ(tbl.coreStatus[i].isAlive, 1u);
    }

    // A core that stays silent does not fail the whole call: it still returns 0, the cores listed
    // after it are still asked, and only its own entry says it is down.
    core(SYSTEM_PROC_M3VIDEO).stall();
    ASSERT_EQ(System_linkGetCoreStatus(&tbl), 0);
    ASSERT_EQ(tbl.numSlaveCores, 3u);
    EXPECT_EQ(tbl.coreStatus[0].isAlive, 1u);  // VPSS-M3
    EXPECT_EQ(tbl.coreStatus[1].isAlive, 0u);  // VIDEO-M3
    EXPECT_EQ(tbl.coreStatus[2].isAlive, 1u);  // DSP
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 4u);  // one stranded with VIDEO-M3

    // A core that failed its answer is down too.
    core(SYSTEM_PROC_M3VIDEO).resume();
    // Set on the DSP's system link, which is the link the status command goes to, so the core does
    // answer, but with an error.
    core(SYSTEM_PROC_DSP).setLinkStatus(SYSTEM_LINK_ID_DSP, -3);
    // The late acknowledgement of the earlier round is waiting when this one starts. It must not
    // pass for an answer to the new command, which VIDEO-M3 now answers itself.
    ASSERT_EQ(System_linkGetCoreStatus(&tbl), 0);
    EXPECT_EQ(tbl.coreStatus[1].isAlive, 1u);
    EXPECT_EQ(tbl.coreStatus[2].isAlive, 0u);
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 5u);  // the late answer went back to the pool
}

TEST_F(SystemLinks, StatisticsGoToTheSystemLinksInOrder)
{
    struct Row {
        const char* name;
        std::function<void()> call;
        // The same list is expected on each of the three cores, in this order. An empty block
        // means the command goes out without parameters.
        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> perCore;  // command, block words
    };
    // The same command can go out with or without a block: 0x9000 carries three words for enable
    // and none for set on. Switching off sends 0x9001 first and 0x9002 last, and a print goes
    // between them, so the figures are printed before the final command.
    const Row rows[] = {
        {"enable", [] { MultiCh_enableCoreStatistics(); }, {{0x9000, {0, 0, 1}}}},
        {"print and reset", [] { MultiCh_printCoreStatistics(1, 1); }, {{0x9004, {1, 1, 0}}, {0x9002, {}}}},
        {"print", [] { MultiCh_printCoreStatistics(0, 0); }, {{0x9004, {1, 0, 0}}}},
        {"set on", [] { MultiCh_setCoreStatistics(1, 1, 1); }, {{0x9000, {}}}},
        {"set off with print", [] { MultiCh_setCoreStatistics(0, 1, 0); },
         {{0x9001, {}}, {0x9004, {1, 0, 0}}, {0x9002, {}}}},
        {"set off", [] { MultiCh_setCoreStatistics(0, 0, 0); }, {{0x9001, {}}, {0x9002, {}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Journals are not cleared between rows, so each row looks only at what was added after
        // these sizes.
        size_t before[3];
        for (uint32_t p = 0; p < 3; p++)
            before[p] = core(p).journal().size();
        row.call();
        for (uint32_t p = 0; p < 3; p++) {
            const auto j = core(p).journal();
            // An assert and not an expect, because the loop below indexes the journal by the
            // expected count and would run past its end if a command were missing.
            ASSERT_EQ(j.size(), before[p] + row.perCore.size());
            for (size_t i = 0; i < row.perCore.size(); i++) {
                const auto& cmd = j[before[p] + i];
                // Index 0x3f on each core is its system link, so the ids are 0x0000003f,
                // 0x1000003f and 0x2000003f.
                EXPECT_EQ(cmd.linkId, SYSTEM_MAKE_LINK_ID(p, 0x3f));
                EXPECT_EQ(cmd.cmd, row.perCore[i].first);
                std::vector<uint32_t> words(cmd.prm.size() / 4);
                // The data pointer of an empty vector may be null, and memcpy must not be given a
                // null pointer even for zero bytes.
                if (!words.empty())
                    std::memcpy(words.data(), cmd.prm.data(), words.size() * 4);
                EXPECT_EQ(words, row.perCore[i].second);
            }
        }
    }
}

TEST_F(SystemLinks, DetectBoardNamesTheBoardItIsTold)
{
    struct Row {
        System_PlatformInfo info;
        std::vector<std::string> lines;
        bool daughterLine;
    };
    // In the third row three of the four lines print UNKNOWN and the call still returns 0, so a
    // value without a name is not an error. In the first row the board itself is unknown, and no
    // daughter card line may appear.
    const Row rows[] = {
        {{2, 0, 1, 3}, {"MFW  : CPU Revision [ES2.0] !!!", "MFW  : Detected [UNKNOWN] Board !!!",
                        "MFW  : Base Board Revision [REV A] !!!"}, false},
        {{1, 3, 2, 4}, {"MFW  : CPU Revision [ES1.1] !!!", "MFW  : Detected [2x SIL1161A, 2x TVP7002 Catalog] Board !!!",
                        "MFW  : Base Board Revision [REV B] !!!", "MFW  : Daughter Card Revision [DVR] !!!"}, true},
        {{9, 4, 7, 0}, {"MFW  : CPU Revision [UNKNOWN] !!!", "MFW  : Detected [2x SIL1161A, 2x TVP7002 DVR] Board !!!",
                        "MFW  : Base Board Revision [UNKNOWN] !!!", "MFW  : Daughter Card Revision [UNKNOWN] !!!"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.info.boardId);
        // The answer is planted in the fake core first, since the host learns the board only by
        // asking VPSS-M3.
        core(SYSTEM_PROC_M3VPSS).setPlatformInfo(row.info);
        std::string out;
        {
            StdoutCapture cap;
            EXPECT_EQ(MultiCh_detectBoard(), 0);
            out = cap.take();
        }
        EXPECT_TRUE(linesInOrder(out, row.lines));
        // The list of lines holds only what must be printed, so the absence of the daughter card
        // line needs this check of its own.
        EXPECT_EQ(out.find("Daughter Card") != std::string::npos, row.daughterLine) << out;
        const auto j = core(SYSTEM_PROC_M3VPSS).journal();
        EXPECT_EQ(j.back().cmd, 0xa001u);
        // The block is the four words of the platform info, which the core fills in its reply.
        EXPECT_EQ(j.back().prmSize, 16u);
    }
}

TEST_F(SystemLinks, VpssHousekeeping)
{
    // The three calls belong together: the query gives 0 at first and 1 once 9009 was sent, so
    // changing their order changes the expected values.
    EXPECT_EQ(System_vpssQuery900B(), 0u);
    EXPECT_EQ(System_vpssCmd9009(), 0);
    EXPECT_EQ(System_vpssQuery900B(), 1u);
    EXPECT_EQ(System_vpssCmd900A(), 0);
    const auto j = core(SYSTEM_PROC_M3VPSS).journal();
    // Exactly the four calls above, in order: query, 9009, query, 900A. Entry 0 is therefore a
    // query, with one word for the answer, and entry 3 the last command.
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(j[3].cmd, 0x900au);
    EXPECT_EQ(j[0].prmSize, 4u);
    // A failed query answers 1.
    core(SYSTEM_PROC_M3VPSS).setLinkStatus(SYSTEM_LINK_ID_M3VPSS, -1);
    EXPECT_EQ(System_vpssQuery900B(), 1u);
}

// A crashed core's notification: banner, progress lines, the record copied
// from the core's memory, the callback with event 4; the task acks -1.
constexpr System_LinkId kMarkerLink = 0x30000034u;
// Global, so that the callback that counts needs no capture and converts to a plain function
// pointer. Atomic, because the notification thread increments it while the test polls.
std::atomic<int> gMarkers{0};

TEST_F(SystemLinks, SlaveCoreDownIsReportedWithTheCoresExceptionRecord)
{
    ASSERT_EQ(System_ipcRegisterNotifyCb(kMarkerLink, [](OSA_TskHndl*) { gMarkers++; }), 0);
    // Handed to the callback through its context pointer. The callback runs on the task's thread,
    // so events and record are written and read under the mutex.
    struct Seen {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<uint32_t> events;
        std::vector<uint8_t> record;
        void* ctx = nullptr;
    } seen;
    auto callback = [](uint32_t eventId, void* prm, void* ctx) -> int32_t {
        auto* s = static_cast<Seen*>(ctx);
        std::lock_guard<std::mutex> g(s->mu);
        s->events.push_back(eventId);
        // Only for this event is the parameter taken as an exception record. The bytes are copied
        // out, since the comparison happens long after the callback has returned.
        if (eventId == SYSTEM_LINK_EVENT_SLAVE_CORE_EXCEPTION) {
            auto* b = static_cast<uint8_t*>(prm);
            s->record.assign(b, b + SYSTEM_EXCEPTION_INFO_SIZE);
        }
        s->ctx = ctx;
        s->cv.notify_all();
        // An arbitrary value that nothing else here returns, so finding it as the result of the
        // control call below proves that it came from the callback.
        return 21;
    };

    // The pass without a callback has to be first, as nothing takes the callback away again once
    // the second pass has registered it.
    for (bool withCallback : {false, true}) {
        SCOPED_TRACE(withCallback);
        if (withCallback)
            SystemLink_registerEventCb(callback, &seen);
        EXPECT_EQ(SystemLink_isEventCbRegistered(), withCallback ? 1 : 0);

        FakeCore& video = core(SYSTEM_PROC_M3VIDEO);
        auto* record = static_cast<uint8_t*>(video.view().phys(kExceptionPhys[1]));
        ASSERT_NE(record, nullptr);
        // The second pass adds 1 to each byte, so a record left over from the first pass would not
        // match.
        for (uint32_t i = 0; i < SYSTEM_EXCEPTION_INFO_SIZE; i++)
            record[i] = static_cast<uint8_t>(i * 13 + (withCallback ? 1 : 0));

        std::string out;
        {
            StdoutCapture cap;
            ASSERT_EQ(video.notifyHost(SYSTEM_LINK_ID_HOST_M3VIDEO_DOWN), 0);
            // Notifications are handled in order: once the marker's came, the
            // crash is in the task's mailbox, and the task handles its
            // messages in order, so the answer to this command comes after
            // the crash was handled.
            gMarkers = 0;
            ASSERT_EQ(video.notifyHost(kMarkerLink), 0);
            ASSERT_TRUE(waitFor([] { return gMarkers.load() == 1; }));
            // The host system link has no handler of its own for 0x1234. It passes it to the
            // callback as an event and returns the callback's 21, or -1 when none is registered.
            EXPECT_EQ(System_linkControl(SYSTEM_LINK_ID_HOST, 0x1234, nullptr, 0, 1), withCallback ? 21 : -1);
            out = cap.take();
        }
        // The record is copied from the core in both passes, so these progress lines do not depend
        // on a callback.
        EXPECT_TRUE(linesInOrder(out, {"!!!SLAVE CORE [VIDEO-M3] DOWN!!!",
                                       "SystemLink_copySlaveCoreExceptionContext:120",
                                       "SystemLink_copySlaveCoreExceptionContext:127"}));
        // These two lines belong to handing the record to the callback, so they must be missing in
        // the first pass and present in the second.
        EXPECT_EQ(out.find("SystemLink_handleSlaveCoreException:149") != std::string::npos, withCallback) << out;
        EXPECT_EQ(out.find("SystemLink_handleSlaveCoreException:154") != std::string::npos, withCallback) << out;
        if (withCallback) {
            std::lock_guard<std::mutex> g(seen.mu);
            // Both events come from the second pass: the crash first, then the 0x1234 sent after
            // it. Seeing them in this order confirms that the task had finished with the crash
            // before it answered the command.
            ASSERT_EQ(seen.events.size(), 2u);
            EXPECT_EQ(seen.events[0], SYSTEM_LINK_EVENT_SLAVE_CORE_EXCEPTION);
            EXPECT_EQ(seen.events[1], 0x1234u);
            EXPECT_EQ(seen.ctx, &seen);
            ASSERT_EQ(seen.record.size(), SYSTEM_EXCEPTION_INFO_SIZE);
            EXPECT_EQ(std::memcmp(seen.record.data(), record, SYSTEM_EXCEPTION_INFO_SIZE), 0);
        }
    }
    // A core going down is reported through the banner and the callback, and does not count as an
    // assert in the host's framework.
    EXPECT_EQ(OSA_getAssertCount(), 0u);
    System_ipcRegisterNotifyCb(kMarkerLink, nullptr);
}

}  // namespace
