/*
 * Runs the OSA task layer on real threads: a task is created around a main function, commands go
 * to its mailbox, and the result that comes back is compared with what the main function computes
 * from the command or its parameter. The fixture's own handle lends its mailbox to the sending
 * side, so it has to exist before a send and be deleted after the tests' tasks. The tests capture
 * stdout around a delete because deleting prints a progress line, and the count of failed checks
 * shows whether a call was refused or passed.
 */
#include "fixture.h"
#include "osa_tsk.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// What the task under test saw: (command, state passed in) per message.
struct Seen {
    // Tasks append on their own threads while the test reads, and in Broadcast several tasks share
    // one record, so calls is touched under this lock.
    std::mutex lock;
    std::vector<std::pair<uint16_t, uint32_t>> calls;
};

// Acks each message with cmd * 10 (or frees it) and makes cmd the new state.
int recordingMain(OSA_TskHndl* tsk, OSA_MsgHndl* msg, uint32_t state)
{
    // The pointer is the last argument given to OSA_tskCreate, so a task using this main function
    // needs a non-null Seen that outlives it.
    auto* seen = static_cast<Seen*>(tsk->appData);
    {
        std::lock_guard<std::mutex> g(seen->lock);
        seen->calls.emplace_back(msg->cmd, state);
    }
    // The state must change before the ack: a waiting sender may read it as soon as the ack
    // arrives, as LifeCycle does after command 4. The message is not touched after the ack, which
    // may free it.
    OSA_tskSetState(tsk, msg->cmd);
    OSA_tskAckOrFreeMsg(msg, msg->cmd * 10);
    return 0;
}

// Acks with the parameter word plus one.
int echoMain(OSA_TskHndl*, OSA_MsgHndl* msg, uint32_t)
{
    const auto* v = static_cast<const int*>(OSA_msgGetPrm(msg));
    // -1 stands for a missing parameter, so a lost pointer shows up as a wrong answer instead of a
    // crash.
    OSA_tskAckOrFreeMsg(msg, v ? *v + 1 : -1);
    return 0;
}

class OsaTsk : public MfwTest {
protected:
    void SetUp() override
    {
        MfwTest::SetUp();
        ASSERT_EQ(OSA_mbxCreate(&self_.mbxHndl), 0);
    }
    void TearDown() override
    {
        OSA_mbxDelete(&self_.mbxHndl);
        MfwTest::TearDown();
    }
    OSA_TskHndl self_{};  // the sender's side: only its mailbox is used
};

TEST_F(OsaTsk, LifeCycle)
{
    Seen seen;
    OSA_TskHndl tsk{};
    ASSERT_EQ(OSA_tskCreate(&tsk, recordingMain, 2, 0, 100, &seen), 0);
    // This holds as long as the mailbox is the first member of the task handle.
    EXPECT_EQ(static_cast<void*>(&tsk), static_cast<void*>(&tsk.mbxHndl)) << "task and mailbox share the address";
    EXPECT_EQ(OSA_tskGetState(&tsk), 100u);

    struct Step {
        uint16_t cmd;
        uint16_t flags;
        int result;
    };
    // Command 3 does not wait, so its send returns 0 and not the 30 the task computes. Command 4
    // queues behind it and waits, so by its ack command 3 has been handled too.
    const Step steps[] = {{1, OSA_MSG_FLAG_WAIT_ACK, 10}, {2, OSA_MSG_FLAG_WAIT_ACK, 20}, {3, 0, 0}, {4, OSA_MSG_FLAG_WAIT_ACK, 40}};
    for (const Step& s : steps)
        EXPECT_EQ(OSA_tskSendMsg(&tsk, &self_, s.cmd, nullptr, s.flags), s.result) << s.cmd;
    EXPECT_EQ(OSA_tskGetState(&tsk), 4u);
    {
        std::lock_guard<std::mutex> g(seen.lock);
        const std::vector<std::pair<uint16_t, uint32_t>> expected{{1, 100}, {2, 1}, {3, 2}, {4, 3}};
        EXPECT_EQ(seen.calls, expected) << "each call gets the state the previous one left";
    }

    testing::internal::CaptureStdout();
    EXPECT_EQ(OSA_tskDelete(&tsk), 0);
    // The comparison is exact, so any further output from the delete would fail it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\r [host] OSA_tskDelete:In progress...");
    EXPECT_EQ(tsk.fncMain, nullptr);
    EXPECT_EQ(OSA_tskGetState(&tsk), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(OSA_tskDelete(&tsk), 0) << "deleted twice";
    OSA_TskHndl never{};
    EXPECT_EQ(OSA_tskDelete(&never), 0) << "never created";
    testing::internal::GetCapturedStdout();

    // The same object serves again after a new create.
    ASSERT_EQ(OSA_tskCreate(&tsk, recordingMain, 2, 0, 0, &seen), 0);
    EXPECT_EQ(OSA_tskSendMsg(&tsk, &self_, 9, nullptr, OSA_MSG_FLAG_WAIT_ACK), 90);
    testing::internal::CaptureStdout();
    OSA_tskDelete(&tsk);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

TEST_F(OsaTsk, BrokenCallsAreReportedAndRefused)
{
    OSA_TskHndl tsk{};
    testing::internal::CaptureStderr();
    EXPECT_NE(OSA_tskCreate(&tsk, nullptr, 2, 0, 0, nullptr), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" ASSERT (osa_tsk|OSA_tskCreate|"), std::string::npos) << err;
    EXPECT_NE(err.find(":: pPrc->fncMain != NULL \r\n"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    EXPECT_EQ(OSA_tskSendMsg(nullptr, &self_, 1, nullptr, 0), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(":: pPrcTo!=NULL \r\n"), std::string::npos) << err;
    // One failed check for each refused call; a second check tripping in either call would push
    // the count past 2.
    EXPECT_EQ(OSA_getAssertCount(), 2u);
}

// A stack below the system's minimum is raised to it rather than refused.
TEST_F(OsaTsk, SmallStackStillRuns)
{
    OSA_TskHndl tsk{};
    ASSERT_EQ(OSA_tskCreate(&tsk, echoMain, 2, 10240, 0, nullptr), 0);
    int v = 41;
    // The answer 42 proves the thread really ran. v may live on this stack because the send waits
    // for the ack.
    EXPECT_EQ(OSA_tskSendMsg(&tsk, &self_, 1, &v, OSA_MSG_FLAG_WAIT_ACK), 42);
    testing::internal::CaptureStdout();
    OSA_tskDelete(&tsk);
    testing::internal::GetCapturedStdout();
}

TEST_F(OsaTsk, Broadcast)
{
    Seen seen;
    OSA_TskHndl tsks[10]{};
    for (auto& t : tsks)
        ASSERT_EQ(OSA_tskCreate(&t, recordingMain, 2, 0, 0, &seen), 0);

    OSA_TskHndl* three[] = {&tsks[0], &tsks[1], &tsks[2], nullptr};
    // The result is a single answer, 6 * 10, and not the sum of the three.
    EXPECT_EQ(OSA_tskBroadcastMsg(three, &self_, 6, nullptr, OSA_MSG_FLAG_WAIT_ACK), 60);
    OSA_TskHndl* none[] = {nullptr};
    EXPECT_EQ(OSA_tskBroadcastMsg(none, &self_, 6, nullptr, OSA_MSG_FLAG_WAIT_ACK), 0);
    OSA_TskHndl* ten[11];
    for (int i = 0; i < 10; i++)
        ten[i] = &tsks[i];
    ten[10] = nullptr;
    EXPECT_EQ(OSA_tskBroadcastMsg(ten, &self_, 7, nullptr, OSA_MSG_FLAG_WAIT_ACK), -1);
    EXPECT_EQ(OSA_getAssertCount(), 1u);
    {
        std::lock_guard<std::mutex> g(seen.lock);
        // The three calls come from the first broadcast. Their order is not checked, since each
        // task runs on its own thread.
        EXPECT_EQ(seen.calls.size(), 3u) << "the refused broadcast reached nobody";
    }
    testing::internal::CaptureStdout();
    for (auto& t : tsks)
        OSA_tskDelete(&t);
    testing::internal::GetCapturedStdout();
}

// Many threads, each with its own mailbox, command one task at once; every
// answer reaches the thread that asked.
TEST_F(OsaTsk, ConcurrentSenders)
{
    OSA_TskHndl tsk{};
    ASSERT_EQ(OSA_tskCreate(&tsk, echoMain, 2, 0, 0, nullptr), 0);
    constexpr int kThreads = 8;
    constexpr int kSends = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the joins below.
        threads.emplace_back([&, t] {
            OSA_TskHndl me{};
            if (OSA_mbxCreate(&me.mbxHndl) != 0) {
                wrong++;
                return;
            }
            for (int i = 0; i < kSends; i++) {
                // i stays below 100000, so no two sends share a value: thread 2 at i = 5 sends
                // 200005 and must get 200006. An ack delivered to another thread is therefore
                // counted as wrong.
                int v = t * 100000 + i;
                if (OSA_tskSendMsg(&tsk, &me, 1, &v, OSA_MSG_FLAG_WAIT_ACK) != v + 1)
                    wrong++;
            }
            OSA_mbxDelete(&me.mbxHndl);
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
    testing::internal::CaptureStdout();
    OSA_tskDelete(&tsk);
    testing::internal::GetCapturedStdout();
}

}  // namespace
