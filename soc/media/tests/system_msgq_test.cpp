// The link-command transport: acknowledgements that come late, in another
// buffer or not at all, the pool of five, the transport lock, and what the
// receive thread does with commands the cores send to host links.
#include "system_fixture.h"

#include "ipc/MessageQ.h"
#include "ipc/SharedRegion.h"

#include <cstring>
#include <functional>
#include <future>

namespace {

using SystemMsgQ = SystemUp;

constexpr System_LinkId kVideoLink = 0x10000018u;
constexpr System_LinkId kVpssLink = 0x20000014u;

TEST_F(SystemMsgQ, LateAckIsReportedAsUnexpectedAndPooledByTheNextCommand)
{
    FakeCore& video = core(SYSTEM_PROC_M3VIDEO);
    video.stall();
    uint32_t word = 0x01020304u;
    EXPECT_EQ(System_linkControlWithTimeout(kVideoLink, 0x5001, &word, sizeof word, 1, 1000), -6);
    EXPECT_EQ(word, 0x01020304u);  // no reply without the acknowledgement
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 4u);

    video.resume();
    ASSERT_TRUE(video.waitAnswered(1));
    std::string out;
    uint32_t next = 0xAABBCCDDu;
    {
        StdoutCapture cap;
        // The late acknowledgement comes first: it must not answer this command.
        EXPECT_EQ(System_linkControl(kVideoLink, 0x5002, &next, sizeof next, 1), 0);
        out = cap.take();
    }
    EXPECT_EQ(next, ~0xAABBCCDDu);
    EXPECT_NE(out.find("MSGQ: MsgQ Ack get from [VIDEO-M3] failed for link 24, cmdId 0x5002 !!! \n"
                       "           Received unexpected Ack from [VIDEO-M3] link 24, cmdId 0x5001 !!!"),
              std::string::npos)
        << out;
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 5u);
}

TEST_F(SystemMsgQ, WithoutTimeOutTheSenderHoldsTheTransportUntilTheAckComes)
{
    FakeCore& video = core(SYSTEM_PROC_M3VIDEO);
    FakeCore& vpss = core(SYSTEM_PROC_M3VPSS);
    video.stall();
    std::atomic<int> done{0};
    std::atomic<bool> firstAnsweredBeforeSecond{false};
    std::thread first([&] {
        EXPECT_EQ(System_linkStart(kVideoLink), 0);
        ++done;
    });
    // The first command is out before the second sender starts.
    ASSERT_TRUE(waitFor([] { return System_ipcMsgQGetFreeMsgCount() == 4; }));
    std::thread second([&] {
        EXPECT_EQ(System_linkStart(kVpssLink), 0);
        firstAnsweredBeforeSecond = video.waitAnswered(1, std::chrono::milliseconds(0));
        ++done;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The second command waits behind the lock: nothing reached VPSS-M3.
    EXPECT_EQ(vpss.served(), 0u);
    EXPECT_EQ(done.load(), 0);

    video.resume();
    first.join();
    second.join();
    // The second sender went on only once the first command was answered
    // (which of the two threads returns first is up to the scheduler).
    EXPECT_TRUE(firstAnsweredBeforeSecond.load());
    EXPECT_EQ(vpss.served(), 1u);
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 5u);
}

TEST_F(SystemMsgQ, EmptyPoolRefusesUntilStrandedAcksComeBack)
{
    FakeCore& video = core(SYSTEM_PROC_M3VIDEO);
    FakeCore& vpss = core(SYSTEM_PROC_M3VPSS);
    video.stall();
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_EQ(System_linkControlWithTimeout(kVideoLink, 0x5000 + i, nullptr, 0, 1, 20), -6);
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 0u);

    // Nothing left to send with: a status, nothing sent.
    const uint32_t reports = OSA_getAssertCount();
    EXPECT_EQ(System_linkControlWithTimeout(kVpssLink, SYSTEM_CMD_START, nullptr, 0, 1, 20), -1);
    EXPECT_EQ(vpss.served(), 0u);
    EXPECT_GT(OSA_getAssertCount(), reports);

    // The stranded messages come back as acknowledgements nobody waits for;
    // the next command takes them back before it sends.
    video.resume();
    ASSERT_TRUE(video.waitAnswered(5));
    std::string out;
    {
        StdoutCapture cap;
        EXPECT_EQ(System_linkControl(kVpssLink, SYSTEM_CMD_START, nullptr, 0, 1), 0);
        out = cap.take();
    }
    EXPECT_EQ(vpss.served(), 1u);
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 5u);
    size_t unexpected = 0;
    for (size_t at = 0; (at = out.find("Received unexpected Ack", at)) != std::string::npos; at++)
        unexpected++;
    EXPECT_EQ(unexpected, 5u) << out;
}

TEST_F(SystemMsgQ, AckInAnotherBufferIsFreedToItsHeapAndDoesNotAnswer)
{
    FakeCore& video = core(SYSTEM_PROC_M3VIDEO);
    IHeap_Handle heap0 = System_ipcGetSRHeap(0);
    ASSERT_NE(heap0, nullptr);
    Memory_Stats before{};
    Memory_getStats(heap0, &before);

    video.ackInOtherBuffer(true);
    uint32_t word = 5;
    std::string out;
    {
        StdoutCapture cap;
        EXPECT_EQ(System_linkControlWithTimeout(kVideoLink, 0x5003, &word, sizeof word, 1, 300), -6);
        out = cap.take();
    }
    EXPECT_EQ(word, 5u);
    EXPECT_NE(out.find("Received unexpected Ack from [VIDEO-M3] link 24, cmdId 0x5003"), std::string::npos) << out;
    Memory_Stats after{};
    Memory_getStats(heap0, &after);
    EXPECT_EQ(after.totalFreeSize, before.totalFreeSize);  // the copy went back to its heap
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 4u);

    // The kept message returns later and is pooled, once.
    video.ackInOtherBuffer(false);
    video.returnKept();
    EXPECT_EQ(System_linkControl(kVideoLink, 0x5004, nullptr, 0, 1), 0);
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 5u);
}

TEST_F(SystemMsgQ, CommandWithoutAckIsSentAndNotWaitedFor)
{
    FakeCore& vpss = core(SYSTEM_PROC_M3VPSS);
    vpss.stall();
    System_sendLinkCmd(kVpssLink, SYSTEM_CMD_NEW_DATA);
    vpss.resume();
    ASSERT_TRUE(vpss.waitServed(1));
    const auto j = vpss.journal();
    EXPECT_EQ(j[0].cmd, SYSTEM_CMD_NEW_DATA);
    EXPECT_EQ(j[0].waitAck, 0u);
    // The core freed it; the pool sends on with what it has.
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 4u);
    EXPECT_EQ(System_linkStart(kVpssLink), 0);
}

// Commands of a core to host links: run when they name one of the host's
// links with a block inside the message, refused (-1) otherwise; a message
// without acknowledgement is freed either way.
TEST_F(SystemMsgQ, ReceiveThreadChecksWhatACoreSends)
{
    TestHostLink link;
    ASSERT_TRUE(link.start(0x30000030u, true));
    FakeCore& video = core(SYSTEM_PROC_M3VIDEO);
    IHeap_Handle heap0 = System_ipcGetSRHeap(0);
    Memory_Stats idle{};
    Memory_getStats(heap0, &idle);

    static std::vector<uint8_t> block(sizeof(System_LinkInfo), 0x33);
    struct Row {
        const char* name;
        uint32_t linkId;
        uint32_t cmd;
        uint32_t prmSize;
        uint32_t msgSize;  // 0: head plus block
        int32_t status;
        bool runs;
    };
    const Row rows[] = {
        {"host link command", 0x30000030u, 0x77, 4, 0, 7, true},
        {"host link get-info", 0x30000030u, SYSTEM_CMD_GET_INFO, sizeof(System_LinkInfo), 0, 0, false},
        {"host system link without callback", SYSTEM_LINK_ID_HOST, 0x4321, 0, 0, -1, false},
        {"index 64", 0x30000040u, 0x77, 4, 0, -1, false},
        {"index far out", 0x3fffffffu, 0x77, 4, 0, -1, false},
        {"another processor", 0x10000030u, 0x77, 4, 0, -1, false},
        {"short get-info block", 0x30000030u, SYSTEM_CMD_GET_INFO, 100, 0, -1, false},
        {"block past the message", 0x30000030u, 0x77, 1000, SYSTEM_IPC_MSGQ_HEAD_SIZE + 16, -1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::fill(block.begin(), block.end(), 0x33);
        const uint32_t commands = link.commands.load();
        EXPECT_EQ(video.sendToHost(row.linkId, row.cmd, block.data(), row.prmSize, 1, row.msgSize), row.status);
        EXPECT_EQ(link.commands.load(), commands + (row.runs ? 1 : 0));
        if (row.runs) {
            EXPECT_EQ(block[0], 0xCC);  // the task's reply over the block
        }
        if (row.cmd == SYSTEM_CMD_GET_INFO && row.status == 0) {
            System_LinkInfo info;
            std::memcpy(&info, block.data(), sizeof info);
            EXPECT_EQ(info.numQue, 2u);
            EXPECT_EQ(info.queInfo[1].numCh, 9u);
        }
    }

    // Without acknowledgement: run (the block stays valid while the task
    // reads it) or refused, and freed in both cases.
    for (const Row& row : {rows[0], rows[3], rows[7]}) {
        SCOPED_TRACE(row.name);
        const uint32_t commands = link.commands.load();
        EXPECT_EQ(video.sendToHost(row.linkId, row.cmd, block.data(), row.prmSize, 0, row.msgSize), 0);
        EXPECT_TRUE(waitFor([&] {
            Memory_Stats now{};
            Memory_getStats(heap0, &now);
            return now.totalFreeSize == idle.totalFreeSize;
        }));
        EXPECT_EQ(link.commands.load(), commands + (row.runs ? 1 : 0));
    }
    EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 5u);
}

}  // namespace
