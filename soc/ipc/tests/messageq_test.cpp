/*
 * Sends messages between the host and a core, and from the host to its own queue. The fixture
 * creates a shared heap, registers it under an id and creates the queue on which the host
 * receives. A message is allocated by heap id, put into a queue by queue id, taken out with a
 * time-out and freed through the heap id in its header. The echo core runs on its own thread and
 * answers through the reply queue named in the header. Further tests cover time-outs, unblocking,
 * refused arguments, order and module counting.
 */
#include "setup_fixture.h"

#include <cstring>
#include <future>
#include <thread>

namespace {

constexpr uint16_t kHostHeapId = 4;  // own processor id + 1

// A core on the internal interface that answers every message on its
// "<name>_MSGQ" by putting it back into the message's reply queue.
class EchoCore {
public:
    // The queue is created before the thread starts, so its name can be opened as soon as the
    // constructor returns. If attaching or creating fails, no thread is started and ok() is false.
    EchoCore(coreipc::Kernel& k, uint16_t procId, const std::string& name) : view_(k.attachCore(procId))
    {
        ok_ = view_ && view_->msgqCreate(name + "_MSGQ", &knl_, &queueId_) == 0;
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    // The order matters: the unblock releases the thread from its endless wait, the join waits
    // until it has stopped using the queue, and only then is the queue deleted.
    ~EchoCore()
    {
        if (ok_) {
            view_->msgqUnblock(knl_);
            thread_.join();
            view_->msgqDelete(knl_);
        }
    }
    bool ok() const { return ok_; }
    coreipc::CoreView& view() { return *view_; }
    uint32_t served() const { return served_; }

private:
    // Serves messages until the queue is unblocked, which is the only way out of the loop; other
    // errors just lead to another get.
    void run()
    {
        for (;;) {
            void* m = nullptr;
            const int32_t st = view_->msgGet(knl_, &m, coreipc::kMqWaitForever);
            if (st == coreipc::kEMqUnblocked)
                return;
            if (st != 0 || !m)
                continue;
            // The payload starts right behind the header: word 0 is the question and word 1 the
            // answer.
            auto* hdr = static_cast<coreipc::MessageQMsgHeader*>(m);
            auto* payload = reinterpret_cast<uint32_t*>(hdr + 1);
            payload[1] = payload[0] * 2;  // the reply the host checks
            // The count is raised before the reply is sent, so a host that has the last reply also
            // sees the full count.
            ++served_;
            // A queue id carries the processor in the upper 16 bits and the queue in the lower
            // ones: processor 3 and queue 2 give 0x00030002.
            view_->msgPut((uint32_t(hdr->replyProc) << 16) | hdr->replyId, m);
        }
    }
    std::unique_ptr<coreipc::CoreView> view_;
    uint32_t knl_ = 0, queueId_ = 0;
    bool ok_ = false;
    std::atomic<uint32_t> served_{0};
    std::thread thread_;
};

// Messages can be allocated only after the heap is registered under its id, so the set-up does
// that before a test runs.
class MessageQueues : public LibUp {
protected:
    void SetUp() override
    {
        LibUp::SetUp();
        HeapMemMP_Params p;
        HeapMemMP_Params_init(&p);
        p.name = MessageQ_MSGHEAP_NAME;
        p.regionId = 0;
        p.sharedBufSize = 0x10000;
        heap_ = HeapMemMP_create(&p);
        ASSERT_NE(heap_, nullptr);
        ASSERT_EQ(MessageQ_registerHeap(heap_, kHostHeapId), 0);
        ack_ = MessageQ_create("HOST_ACK_MSGQ", nullptr);
        ASSERT_NE(ack_, nullptr);
    }
    void TearDown() override
    {
        // A failed assertion can end SetUp early and TearDown still runs, so the handles may be
        // null here. The heap is unregistered before it is deleted.
        if (ack_)
            MessageQ_delete(&ack_);
        if (heap_) {
            MessageQ_unregisterHeap(kHostHeapId);
            HeapMemMP_delete(&heap_);
        }
        LibUp::TearDown();
    }
    HeapMemMP_Handle heap_ = nullptr;
    MessageQ_Handle ack_ = nullptr;
};

TEST_F(MessageQueues, RoundTripHostToCoreAndBack)
{
    EchoCore dsp(*kernel_, 0, "DSP");
    ASSERT_TRUE(dsp.ok());
    uint32_t heapOnCore = 0;
    EXPECT_EQ(dsp.view().heapOpen(MessageQ_MSGHEAP_NAME, &heapOnCore), 0) << "one heap name for host and cores";

    MessageQ_QueueId dspQ = MessageQ_INVALIDMESSAGEQ;
    ASSERT_EQ(MessageQ_open("DSP_MSGQ", &dspQ), 0);
    EXPECT_EQ(dspQ >> 16, 0u) << "the queue lives on the DSP";
    // The free size is compared after the round trips; an equal value shows that the replies gave
    // their blocks back.
    Memory_Stats before{};
    Memory_getStats(heap_, &before);

    for (uint32_t i = 1; i <= 3; ++i) {
        MessageQ_Msg msg = MessageQ_alloc(kHostHeapId, 128);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->heapId, kHostHeapId);
        EXPECT_EQ(msg->msgSize, 128u);
        EXPECT_EQ(msg->srcProc, 3);
        // This pointer is used again after the reply arrives, which is valid because the reply is
        // required to be the same block. For i = 1 the core reads 1001 and writes 2002.
        auto* payload = reinterpret_cast<uint32_t*>(msg + 1);
        payload[0] = 1000 + i;
        MessageQ_setMsgId(msg, static_cast<uint16_t>(i));
        MessageQ_setReplyQueue(ack_, msg);
        EXPECT_EQ(MessageQ_getReplyQueue(msg), MessageQ_getQueueId(ack_));
        ASSERT_EQ(MessageQ_put(dspQ, msg), 0);
        MessageQ_Msg reply = nullptr;
        ASSERT_EQ(MessageQ_get(ack_, &reply, kLongWaitMs), 0);
        ASSERT_EQ(reply, msg) << "the same block comes back in this process's mapping";
        EXPECT_EQ(MessageQ_getMsgId(reply), i);
        EXPECT_EQ(payload[1], 2 * (1000 + i)) << "written by the core through its own view";
        EXPECT_EQ(MessageQ_free(reply), 0) << "freed through the heap id in its header";
    }
    EXPECT_EQ(dsp.served(), 3u);
    Memory_Stats after{};
    Memory_getStats(heap_, &after);
    EXPECT_EQ(after.totalFreeSize, before.totalFreeSize);
    EXPECT_EQ(MessageQ_close(&dspQ), 0);
    EXPECT_EQ(dspQ, MessageQ_INVALIDMESSAGEQ);
}

TEST_F(MessageQueues, TimeOutUnblockAndNotFound)
{
    // The start value is not null, so the check below shows that a timed-out get clears the
    // pointer.
    MessageQ_Msg m = reinterpret_cast<MessageQ_Msg>(1);
    EXPECT_EQ(MessageQ_get(ack_, &m, 20), MessageQ_E_TIMEOUT) << "20 ms";
    EXPECT_EQ(m, nullptr);

    auto waiter = std::async(std::launch::async, [this] {
        MessageQ_Msg got = reinterpret_cast<MessageQ_Msg>(1);
        const int32_t st = MessageQ_get(ack_, &got, MessageQ_FOREVER);
        return std::make_pair(st, got);
    });
    // The waiter may not have reached its get yet, so the unblock must also work on a get that
    // begins after it.
    MessageQ_unblock(ack_);
    // The wait is bounded, so a get that stays blocked is reported here as a failure.
    ASSERT_EQ(waiter.wait_for(kLongWait), std::future_status::ready);
    const auto r = waiter.get();
    EXPECT_EQ(r.first, MessageQ_E_UNBLOCKED);
    EXPECT_EQ(r.second, nullptr);

    MessageQ_QueueId q = 7;
    EXPECT_EQ(MessageQ_open("VPSS-M3_MSGQ", &q), MessageQ_E_NOTFOUND);
    EXPECT_EQ(q, MessageQ_INVALIDMESSAGEQ);
}

TEST_F(MessageQueues, ArgumentRulesSendNothing)
{
    const uint32_t put = coreipc::msgqCmd(coreipc::kMqPut), freeCmd = coreipc::msgqCmd(coreipc::kMqFree);
    MessageQ_Msg msg = MessageQ_alloc(kHostHeapId, 64);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(MessageQ_put(MessageQ_INVALIDMESSAGEQ, msg), -2);
    EXPECT_EQ(MessageQ_put(MessageQ_getQueueId(ack_), nullptr), -2);
    EXPECT_EQ(kernel_->commandCount(put), 0u);
    EXPECT_EQ(MessageQ_alloc(99, 64), nullptr) << "no heap under that id";
    EXPECT_EQ(MessageQ_alloc(kHostHeapId, 8), nullptr) << "smaller than the header";

    alignas(8) uint8_t local[64] = {};
    auto* st = reinterpret_cast<MessageQ_Msg>(local);
    // A message in the caller's own memory is marked with heap id 0xFFFF, and freeing it must be
    // refused without a command to the kernel.
    MessageQ_staticMsgInit(st, sizeof local);
    EXPECT_EQ(st->heapId, 0xFFFF);
    EXPECT_EQ(st->flags, 0x2000);
    EXPECT_EQ(st->srcProc, MultiProc_self());
    const uint64_t frees = kernel_->commandCount(freeCmd);
    EXPECT_EQ(MessageQ_free(st), MessageQ_E_CANNOTFREESTATICMSG);
    EXPECT_EQ(kernel_->commandCount(freeCmd), frees);

    struct Trace {
        uint16_t flags;
        bool flag;
        uint16_t expected;
    } traces[] = {{0x2000, true, 0x3000}, {0x3000, false, 0x2000}, {0x0000, true, 0x1000}};
    // Tracing is the single bit 0x1000: it is added to 0x2000 or taken from 0x3000, and the other
    // bits stay as they are.
    for (const auto& t : traces) {
        msg->flags = t.flags;
        MessageQ_setMsgTrace(msg, t.flag);
        EXPECT_EQ(msg->flags, t.expected);
    }
    // Only the id in this hand-made object matters: it is split into processor 3 and queue 2 in
    // the message header.
    MessageQ_Object fake{0, (3u << 16) | 2u};
    MessageQ_setReplyQueue(&fake, msg);
    EXPECT_EQ(msg->replyProc, 3);
    EXPECT_EQ(msg->replyId, 2);
    // The last trace case left 0x1000 set, so the flags are cleared before the block is freed.
    msg->flags = 0;
    EXPECT_EQ(MessageQ_free(msg), 0);
    EXPECT_EQ(MessageQ_free(msg), -2) << "a block freed twice is refused";

    MessageQ_Params params;
    MessageQ_Params_init(&params);
    // A non-null synchronizer is refused whatever it points to, so the address of params itself
    // will do.
    params.synchronizer = &params;
    EXPECT_EQ(MessageQ_create("SYNC", &params), nullptr);
}

// The host puts three messages into its own queue and must get the same blocks back, oldest first.
TEST_F(MessageQueues, MessagesWaitInOrderAndCount)
{
    MessageQ_QueueId self = MessageQ_getQueueId(ack_);
    MessageQ_Msg m[3];
    for (int i = 0; i < 3; ++i) {
        m[i] = MessageQ_alloc(kHostHeapId, 40);
        ASSERT_NE(m[i], nullptr);
        ASSERT_EQ(MessageQ_put(self, m[i]), 0);
    }
    EXPECT_EQ(MessageQ_count(ack_), 3);
    for (int i = 0; i < 3; ++i) {
        MessageQ_Msg got = nullptr;
        // A time-out of 0 is enough because the messages are already waiting.
        ASSERT_EQ(MessageQ_get(ack_, &got, 0), 0);
        EXPECT_EQ(got, m[i]);
        EXPECT_EQ(MessageQ_free(got), 0);
    }
    EXPECT_EQ(MessageQ_count(ack_), 0);
}

// The second set-up returns 1 and its destroy sends nothing to the kernel, so a queue, here one
// without a name, can still be created.
TEST_F(MessageQueues, SecondUserKeepsTheModule)
{
    MessageQ_Config cfg{};
    EXPECT_EQ(MessageQ_setup(&cfg), 1);
    EXPECT_EQ(MessageQ_destroy(), 0);
    EXPECT_EQ(kernel_->commandCount(coreipc::msgqCmd(coreipc::kNrDestroy)), 0u);
    MessageQ_Handle q = MessageQ_create(nullptr, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(MessageQ_delete(&q), 0);
    EXPECT_EQ(q, nullptr);
}

}  // namespace
