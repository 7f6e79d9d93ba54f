#include "fixture.h"
#include "osa_mbx.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class OsaMbx : public MfwTest {
protected:
    void SetUp() override
    {
        MfwTest::SetUp();
        ASSERT_EQ(OSA_mbxCreate(&a_), 0);
        ASSERT_EQ(OSA_mbxCreate(&b_), 0);
    }
    void TearDown() override
    {
        OSA_mbxFlush(&a_);
        OSA_mbxFlush(&b_);
        OSA_mbxDelete(&a_);
        OSA_mbxDelete(&b_);
        MfwTest::TearDown();
    }

    // Takes the next message of mbx and acks it (or frees it) with status.
    static void serveOne(OSA_MbxHndl* mbx, int32_t status)
    {
        OSA_MsgHndl* m = nullptr;
        if (OSA_mbxWaitMsg(mbx, &m) == 0)
            OSA_mbxAckOrFreeMsg(m, status);
    }

    OSA_MbxHndl a_;  // the sender's
    OSA_MbxHndl b_;  // the receiver's
};

TEST_F(OsaMbx, SendWithoutWaitHandsTheMessageOver)
{
    int prm = 5;
    EXPECT_EQ(OSA_mbxSendMsg(&b_, &a_, 0x10, &prm, 0), 0);
    EXPECT_EQ(OSA_mbxSendMsg(&b_, nullptr, 0x11, nullptr, 0), 0) << "no sender needed without the wait";
    OSA_MsgHndl* m = nullptr;
    ASSERT_EQ(OSA_mbxCheckMsg(&b_, &m), 0);
    EXPECT_EQ(OSA_msgGetCmd(m), 0x10);
    EXPECT_EQ(OSA_msgGetPrm(m), &prm);
    EXPECT_EQ(OSA_msgGetStatus(m), 0);
    EXPECT_EQ(m->pFrom, &a_.ackMbx);
    EXPECT_EQ(OSA_mbxAckOrFreeMsg(m, 0), 0);
    ASSERT_EQ(OSA_mbxCheckMsg(&b_, &m), 0);
    EXPECT_EQ(m->cmd, 0x11);
    EXPECT_EQ(m->pFrom, nullptr);
    EXPECT_EQ(OSA_mbxFreeMsg(m), 0);
    EXPECT_EQ(OSA_mbxCheckMsg(&b_, &m), -1) << "empty";
    EXPECT_EQ(OSA_msgqGetQueuedCount(&a_.ackMbx), 0u) << "nothing comes back without the wait";
}

TEST_F(OsaMbx, WaitReturnsTheAckStatus)
{
    for (int32_t status : {0, -1, 7, INT_MIN}) {
        SCOPED_TRACE(status);
        std::thread receiver([&] { serveOne(&b_, status); });
        EXPECT_EQ(OSA_mbxSendMsg(&b_, &a_, 1, nullptr, OSA_MSG_FLAG_WAIT_ACK), status);
        receiver.join();
        EXPECT_EQ(OSA_msgqGetQueuedCount(&a_.ackMbx), 0u);
    }
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// An acknowledgement that is not the message sent does not end the wait: it
// is reported and dropped, and the right one's status is returned.
TEST_F(OsaMbx, ForeignAckIsDroppedAndTheWaitGoesOn)
{
    int result = 0;
    std::thread sender([&] { result = OSA_mbxSendMsg(&b_, &a_, 5, nullptr, OSA_MSG_FLAG_WAIT_ACK); });
    OSA_MsgHndl* sent = nullptr;
    ASSERT_EQ(OSA_mbxWaitMsg(&b_, &sent), 0);

    auto* foreignPrm = static_cast<int*>(std::malloc(sizeof(int)));
    OSA_MsgHndl* foreign = OSA_msgqAllocMsg(&b_.rcvMbx, &a_.ackMbx, 9, foreignPrm, OSA_MSG_FLAG_FREE_PRM);
    ASSERT_NE(foreign, nullptr);
    testing::internal::CaptureStdout();
    ASSERT_EQ(OSA_msgqSendAck(foreign, 1), 0);
    ASSERT_EQ(OSA_mbxAckOrFreeMsg(sent, 42), 0);
    sender.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(OSA_getAssertCount(), 1u);
    EXPECT_NE(out.find("OSA_MBX:MSG RECEIVED OUT OF ORDER.SERIOUS ERROR!!! Expected[5]:Received[9]"), std::string::npos)
        << out;
}

TEST_F(OsaMbx, BrokenCallsAreReportedAndRefused)
{
    struct Case {
        const char* what;
        OSA_MbxHndl* to;
        OSA_MbxHndl* from;
        uint16_t flags;
    };
    const Case cases[] = {
        {"no destination", nullptr, &a_, 0},
        {"no destination, waiting", nullptr, &a_, OSA_MSG_FLAG_WAIT_ACK},
        {"waiting without a sender mailbox", &b_, nullptr, OSA_MSG_FLAG_WAIT_ACK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OSA_resetAssertCount();
        testing::internal::CaptureStderr();
        EXPECT_EQ(OSA_mbxSendMsg(c.to, c.from, 3, nullptr, c.flags), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(OSA_getAssertCount(), 1u);
        EXPECT_NE(err.find(" ASSERT (osa_mbx|OSA_mbxSendMsg|"), std::string::npos) << err;
        EXPECT_EQ(OSA_msgqGetQueuedCount(&b_.rcvMbx), 0u) << "nothing sent";
    }
    EXPECT_EQ(OSA_mbxAckOrFreeMsg(nullptr, 0), -1);
    EXPECT_EQ(OSA_mbxFreeMsg(nullptr), -1);

    // An ack for a message without an ack queue ends the message instead.
    OSA_MsgHndl* m = OSA_msgqAllocMsg(&b_.rcvMbx, nullptr, 1, std::malloc(8), OSA_MSG_FLAG_WAIT_ACK | OSA_MSG_FLAG_FREE_PRM);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(OSA_mbxAckOrFreeMsg(m, 0), -1);
}

// The parameter block of a message with the free flag is freed exactly once,
// whoever ends the message (the leak and double-free checks of the sanitizer
// builds see the rest).
TEST_F(OsaMbx, FreeFlagFreesTheParametersOnce)
{
    EXPECT_EQ(OSA_mbxSendMsg(&b_, &a_, 1, std::malloc(16), OSA_MSG_FLAG_FREE_PRM), 0);
    serveOne(&b_, 0);

    std::thread receiver([&] { serveOne(&b_, 3); });
    EXPECT_EQ(OSA_mbxSendMsg(&b_, &a_, 2, std::malloc(16), OSA_MSG_FLAG_FREE_PRM | OSA_MSG_FLAG_WAIT_ACK), 3);
    receiver.join();
}

TEST_F(OsaMbx, WaitCmdAndFlushAnswerWhatTheyPass)
{
    // Messages queued straight into b_: cmd, wait flag.
    struct Queued {
        uint16_t cmd;
        bool wait;
    };
    const Queued before[] = {{1, true}, {2, false}, {3, true}, {7, false}, {4, true}};
    for (const Queued& q : before)
        ASSERT_EQ(OSA_msgqSendMsg(&b_.rcvMbx, &a_.ackMbx, q.cmd, std::malloc(4),
                                  static_cast<uint16_t>(OSA_MSG_FLAG_FREE_PRM | (q.wait ? OSA_MSG_FLAG_WAIT_ACK : 0)),
                                  nullptr),
                  0);
    OSA_MsgHndl* m = nullptr;
    ASSERT_EQ(OSA_mbxWaitCmd(&b_, &m, 7), 0);
    EXPECT_EQ(m->cmd, 7);
    OSA_mbxFreeMsg(m);
    // 1 and 3 were acked with 0, 2 was freed.
    std::vector<uint16_t> acked;
    while (OSA_msgqRecvMsg(&a_.ackMbx, &m, OSA_TIMEOUT_NONE) == 0) {
        acked.push_back(m->cmd);
        EXPECT_EQ(m->status, 0);
        OSA_mbxFreeMsg(m);
    }
    EXPECT_EQ(acked, (std::vector<uint16_t>{1, 3}));
    EXPECT_EQ(OSA_msgqGetQueuedCount(&b_.rcvMbx), 1u) << "4 stays";

    // Without an output the matching message is answered at once.
    ASSERT_EQ(OSA_mbxWaitCmd(&b_, nullptr, 4), 0);
    ASSERT_EQ(OSA_msgqRecvMsg(&a_.ackMbx, &m, OSA_TIMEOUT_NONE), 0);
    EXPECT_EQ(m->cmd, 4);
    OSA_mbxFreeMsg(m);

    // Flush: received messages answered or freed, pending acks freed.
    ASSERT_EQ(OSA_msgqSendMsg(&b_.rcvMbx, &a_.ackMbx, 8, std::malloc(4), OSA_MSG_FLAG_FREE_PRM | OSA_MSG_FLAG_WAIT_ACK, nullptr), 0);
    ASSERT_EQ(OSA_msgqSendMsg(&b_.rcvMbx, &a_.ackMbx, 9, std::malloc(4), OSA_MSG_FLAG_FREE_PRM, nullptr), 0);
    ASSERT_EQ(OSA_msgqSendMsg(&b_.ackMbx, nullptr, 10, std::malloc(4), OSA_MSG_FLAG_FREE_PRM, nullptr), 0);
    EXPECT_EQ(OSA_mbxFlush(&b_), 0);
    EXPECT_EQ(OSA_msgqGetQueuedCount(&b_.rcvMbx), 0u);
    EXPECT_EQ(OSA_msgqGetQueuedCount(&b_.ackMbx), 0u);
    ASSERT_EQ(OSA_msgqRecvMsg(&a_.ackMbx, &m, OSA_TIMEOUT_NONE), 0);
    EXPECT_EQ(m->cmd, 8);
    OSA_mbxFreeMsg(m);
}

// A full receive queue (32 messages) holds the sender until one is taken.
TEST_F(OsaMbx, FullQueueIsTheBackPressure)
{
    for (int i = 0; i < OSA_MSGQ_LEN_MAX; i++)
        ASSERT_EQ(OSA_mbxSendMsg(&b_, nullptr, static_cast<uint16_t>(i), nullptr, 0), 0);
    OSA_MsgHndl* extra = OSA_msgqAllocMsg(&b_.rcvMbx, nullptr, 99, nullptr, 0);
    EXPECT_EQ(OSA_msgqPutMsg(&b_.rcvMbx, extra, OSA_TIMEOUT_NONE), -1);
    OSA_msgqFreeMsgHndl(extra);

    int sendStatus = -2;
    std::thread sender([&] { sendStatus = OSA_mbxSendMsg(&b_, nullptr, 32, nullptr, 0); });
    std::vector<uint16_t> cmds;
    for (int i = 0; i <= OSA_MSGQ_LEN_MAX; i++) {
        OSA_MsgHndl* m = nullptr;
        ASSERT_EQ(OSA_mbxWaitMsg(&b_, &m), 0);
        cmds.push_back(m->cmd);
        OSA_mbxFreeMsg(m);
    }
    sender.join();
    EXPECT_EQ(sendStatus, 0);
    for (int i = 0; i <= OSA_MSGQ_LEN_MAX; i++)
        EXPECT_EQ(cmds[static_cast<size_t>(i)], i);
}

// True once thread tid sleeps (its state in /proc is 'S'), waiting up to limit.
bool sleepsSoon(pid_t tid, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(path);
        std::string stat;
        std::getline(in, stat);
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A sender that waits for its ack on a mailbox of its own. Its state lives
// on the heap: a sender that never returns keeps it.
struct WaitingSender {
    OSA_MbxHndl mbx;
    std::atomic<pid_t> tid{0};
    std::promise<int> result;
};

// Deleting a mailbox answers what is still queued: each sender waiting for
// an ack returns -1, also one held by the full queue; the other messages
// and an ack nobody took are freed (the sanitizer builds see a leak).
TEST_F(OsaMbx, DeleteAnswersEveryWaitingSender)
{
    struct Row {
        const char* what;
        uint32_t plainMessages;  // without the wait flag, parameters to free
        uint32_t waitingSenders;  // past a full queue they are held
        bool pendingAck;
    };
    const Row rows[] = {
        {"one sender waiting for its ack", 0, 1, false},
        {"messages to free and an ack nobody took", 3, 1, true},
        {"a full queue and a sender held behind it", OSA_MSGQ_LEN_MAX - 1, 2, true},
    };
    constexpr auto kLimit = std::chrono::seconds(20);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (uint32_t i = 0; i < r.plainMessages; i++)
            ASSERT_EQ(OSA_mbxSendMsg(&b_, nullptr, static_cast<uint16_t>(100 + i), std::malloc(8),
                                     OSA_MSG_FLAG_FREE_PRM),
                      0);
        if (r.pendingAck) {
            ASSERT_EQ(OSA_msgqSendMsg(&b_.ackMbx, nullptr, 7, std::malloc(8), OSA_MSG_FLAG_FREE_PRM, nullptr), 0);
        }
        std::vector<std::shared_ptr<WaitingSender>> senders;
        for (uint32_t i = 0; i < r.waitingSenders; i++) {
            auto s = std::make_shared<WaitingSender>();
            ASSERT_EQ(OSA_mbxCreate(&s->mbx), 0);
            std::thread([this, s, i] {
                s->tid = static_cast<pid_t>(::syscall(SYS_gettid));
                s->result.set_value(OSA_mbxSendMsg(&b_, &s->mbx, static_cast<uint16_t>(i), std::malloc(8),
                                                   OSA_MSG_FLAG_WAIT_ACK | OSA_MSG_FLAG_FREE_PRM));
            }).detach();
            // Queued (or held by the full queue) before the next one starts.
            for (int spin = 0; spin < 10000 && s->tid.load() == 0; spin++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(sleepsSoon(s->tid.load(), std::chrono::seconds(10)));
            senders.push_back(s);
        }
        std::vector<std::future<int>> futures;
        for (auto& s : senders)
            futures.push_back(s->result.get_future());

        EXPECT_EQ(OSA_mbxDelete(&b_), 0);
        bool allBack = true;
        for (size_t i = 0; i < futures.size(); i++) {
            const bool back = futures[i].wait_for(kLimit) == std::future_status::ready;
            EXPECT_TRUE(back) << "sender " << i << " still blocked";
            allBack = allBack && back;
            if (back) {
                EXPECT_EQ(futures[i].get(), -1) << "sender " << i;
            }
        }
        if (!allBack)
            return;  // a blocked sender keeps what it uses
        for (auto& s : senders)
            OSA_mbxDelete(&s->mbx);
        ASSERT_EQ(OSA_mbxCreate(&b_), 0);
    }
}

class OsaBroadcast : public MfwTest {
protected:
    void SetUp() override
    {
        MfwTest::SetUp();
        ASSERT_EQ(OSA_mbxCreate(&from_), 0);
        for (auto& m : to_)
            ASSERT_EQ(OSA_mbxCreate(&m), 0);
    }
    void TearDown() override
    {
        OSA_mbxFlush(&from_);
        OSA_mbxDelete(&from_);
        for (auto& m : to_) {
            OSA_mbxFlush(&m);
            OSA_mbxDelete(&m);
        }
        MfwTest::TearDown();
    }
    // A null-ended list of the first n mailboxes.
    std::vector<OSA_MbxHndl*> list(size_t n)
    {
        std::vector<OSA_MbxHndl*> l;
        for (size_t i = 0; i < n; i++)
            l.push_back(&to_[i]);
        l.push_back(nullptr);
        return l;
    }
    OSA_MbxHndl from_;
    OSA_MbxHndl to_[10];
};

TEST_F(OsaBroadcast, Table)
{
    struct Case {
        const char* what;
        size_t recipients;
        uint16_t flags;
        std::vector<int32_t> acks;  // in the order the recipients answer
        int result;
        unsigned asserts;
        bool sent;
    };
    const uint16_t wait = OSA_MSG_FLAG_WAIT_ACK;
    const uint16_t freePrm = OSA_MSG_FLAG_FREE_PRM;
    const Case cases[] = {
        {"empty list", 0, wait, {}, 0, 0, false},
        {"nine, all fine", 9, wait, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {"first non-zero ack wins", 3, wait, {0, 5, 6}, 5, 0, true},
        {"shared parameters freed once after all acks", 3, static_cast<uint16_t>(wait | freePrm), {0, 0, 0}, 0, 0, true},
        {"no wait", 4, 0, {}, 0, 0, true},
        {"ten recipients", 10, wait, {}, -1, 1, false},
        {"shared parameters without the wait", 2, freePrm, {}, -1, 1, false},
        {"one recipient may free the parameters", 1, freePrm, {}, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OSA_resetAssertCount();
        auto l = list(c.recipients);
        void* prm = (c.flags & freePrm) ? std::malloc(32) : nullptr;
        std::thread responder([&] {
            for (size_t i = 0; i < c.acks.size(); i++) {
                OSA_MsgHndl* m = nullptr;
                if (OSA_mbxWaitMsg(&to_[i], &m) == 0)
                    OSA_mbxAckOrFreeMsg(m, c.acks[i]);
            }
        });
        EXPECT_EQ(OSA_mbxBroadcastMsg(l.data(), &from_, 0x77, prm, c.flags), c.result);
        responder.join();
        EXPECT_EQ(OSA_getAssertCount(), c.asserts);
        for (size_t i = 0; i < c.recipients; i++) {
            OSA_MsgHndl* m = nullptr;
            const bool queued = OSA_mbxCheckMsg(&to_[i], &m) == 0;
            EXPECT_EQ(queued, c.sent && c.acks.empty()) << "mailbox " << i;
            if (queued) {
                EXPECT_EQ(m->cmd, 0x77);
                OSA_mbxFreeMsg(m);
            }
        }
        if (c.result != 0 && (c.flags & freePrm))
            std::free(prm);  // refused: the caller keeps it
    }
}

}  // namespace
