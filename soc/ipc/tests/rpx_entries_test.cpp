// The RPX client against root servers that offer entries a good DSP list
// never holds: counts above six, sizes whose 16-bit sums wrap, descriptors
// too small for their buffers, and a core that offers nothing. A hand-made
// root server on VIDEO-M3 answers the queries and records create requests.
#include "rpx_fixture.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// One table row, laid out like the answer to a query. Both size arrays have six slots whatever the
// counts say, so a row that claims seven arguments has no size for the seventh.
struct Entry {
    const char* name;
    uint8_t numControlArgs;
    uint8_t numProcessArgs;
    uint16_t createParamSize;
    std::array<uint16_t, 6> controlArgSizes;
    std::array<uint16_t, 6> processArgSizes;
};

// Answers queries from its table, records and refuses creates.
class FakeRoot {
public:
    // Attaches to procId and creates the queue named after it. The thread starts only when the
    // queue exists; on failure ok_ stays false and the destructor skips the whole shutdown.
    FakeRoot(coreipc::Kernel& k, uint16_t procId, std::vector<Entry> entries)
        : view_(k.attachCore(procId)), entries_(std::move(entries))
    {
        char name[48];
        std::snprintf(name, sizeof name, "RPX_ROOT_SERVER_MQ_%d", int(procId));
        ok_ = view_ && view_->msgqCreate(name, &knl_, &queueId_) == 0;
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    // Unblocking makes the waiting msgGet in run() fail, which ends the thread. The join comes
    // before the queue is deleted, so run() can't touch a queue that is gone.
    ~FakeRoot()
    {
        if (ok_) {
            view_->msgqUnblock(knl_);
            thread_.join();
            view_->msgqDelete(knl_);
        }
    }
    bool ok() const { return ok_; }
    uint32_t creates() const { return creates_; }
    std::vector<uint8_t> lastCreate()
    {
        std::lock_guard<std::mutex> g(lock_);
        return lastCreate_;
    }

private:
    // Serves one message at a time and sends that same message back as the reply, so fields it
    // leaves alone return as the client sent them.
    void run()
    {
        for (;;) {
            void* m = nullptr;
            if (view_->msgGet(knl_, &m, coreipc::kMqWaitForever) != 0)
                return;
            auto* h = static_cast<rpx::MsgHead*>(m);
            if (h->cmd == rpx::kCmdQuery) {
                auto* q = static_cast<rpx::QueryMsg*>(m);
                q->numServers = static_cast<uint16_t>(entries_.size());
                if (q->index < entries_.size()) {
                    const Entry& e = entries_[q->index];
                    std::memset(q->name, 0, sizeof q->name);
                    std::memcpy(q->name, e.name, strnlen(e.name, sizeof q->name));
                    q->classKey = 0x10000;
                    q->procId = static_cast<uint8_t>(view_->procId());
                    q->numControlArgs = e.numControlArgs;
                    q->numProcessArgs = e.numProcessArgs;
                    q->createParamSize = e.createParamSize;
                    std::memcpy(q->controlArgSizes, e.controlArgSizes.data(), 12);
                    std::memcpy(q->processArgSizes, e.processArgSizes.data(), 12);
                    h->status = 0;
                } else {
                    // An empty table answers index 0 with success and numServers 0, so the client
                    // learns that the core has nothing to offer. Other indexes past the end fail,
                    // such as index 8 of the eight rows in kEntries.
                    h->status = entries_.empty() && q->index == 0 ? 0 : -1061;
                }
            } else if (h->cmd == rpx::kCmdCreate) {
                std::lock_guard<std::mutex> g(lock_);
                const auto* b = static_cast<const uint8_t*>(m);
                // Keeps the whole message up to msgSize, so a test can check the padding after the
                // parameters too.
                lastCreate_.assign(b, b + h->hdr.msgSize);
                ++creates_;
                h->status = -1051;
            } else {
                h->status = -1001;
            }
            // The reply queue id holds the processor in the upper 16 bits and the queue in the
            // lower: processor 3 and queue 5 give 0x00030005.
            view_->msgPut((uint32_t(h->hdr.replyProc) << 16) | h->hdr.replyId, m);
        }
    }

    std::unique_ptr<coreipc::CoreView> view_;
    std::vector<Entry> entries_;
    uint32_t knl_ = 0, queueId_ = 0;
    bool ok_ = false;
    std::atomic<uint32_t> creates_{0};
    std::mutex lock_;
    std::vector<uint8_t> lastCreate_;
    std::thread thread_;
};

// The rows after GOOD_M3 break one limit each. In WRAP_CONTROL, 0xFF00 + 0x0200 is 0x10100, which
// 16 bits keep as 0x0100. ROUND_CONTROL's 0xFFFE rounds up to 0x10000, and WRAP_CREATE's 0xFFA0
// plus the 112 bytes before the parameters makes 0x10010. SMALL_DESCRIPTOR gives its second buffer
// argument 100 bytes instead of 196.
const std::vector<Entry> kEntries = {
    {"GOOD_M3", 2, 4, 10, {4, 6}, {196, 196, 8, 8}},
    {"SEVEN_CONTROL", 7, 4, 8, {4, 4, 4, 4, 4, 4}, {196, 196, 8, 8}},
    {"WRAP_CONTROL", 2, 4, 8, {0xFF00, 0x0200}, {196, 196, 8, 8}},
    {"ROUND_CONTROL", 1, 4, 8, {0xFFFE}, {196, 196, 8, 8}},
    {"SEVEN_PROCESS", 2, 7, 8, {4, 4}, {196, 196, 8, 8, 8, 8}},
    {"WRAP_PROCESS", 2, 4, 8, {4, 4}, {196, 196, 0xFF00, 8}},
    {"WRAP_CREATE", 2, 4, 0xFFA0, {4, 4}, {196, 196, 8, 8}},
    {"SMALL_DESCRIPTOR", 2, 4, 8, {4, 4}, {196, 100, 8, 8}},
};

class RpxEntries : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        world_ = new RpxWorld;
        world_->setUp();
        // Both fake roots must be answering before a test calls Rpx_init, which fills the client's
        // table from their replies.
        m3_ = new FakeRoot(*world_->kernel, 1, kEntries);
        empty_ = new FakeRoot(*world_->kernel, 2, {});
        ASSERT_TRUE(m3_->ok());
        ASSERT_TRUE(empty_->ok());
    }
    static void TearDownTestSuite()
    {
        delete m3_;
        delete empty_;
        world_->tearDown();
        delete world_;
    }
    void SetUp() override
    {
        if (HasFatalFailure())
            GTEST_SKIP();
    }
    static RpxWorld* world_;
    static FakeRoot* m3_;
    static FakeRoot* empty_;
};
RpxWorld* RpxEntries::world_ = nullptr;
FakeRoot* RpxEntries::m3_ = nullptr;
FakeRoot* RpxEntries::empty_ = nullptr;

TEST_F(RpxEntries, TablesOfEveryCoreWithARootServer)
{
    Rpx_init();
    ASSERT_NE(Rpx_clientConfigArray, nullptr);
    EXPECT_EQ(Rpx_clientConfigArray[0], nullptr) << "the DSP runs no root server here";
    EXPECT_EQ(Rpx_clientConfigArray[3], nullptr) << "own processor";
    const Rpx_ServerConfig* m3 = Rpx_clientConfigArray[1];
    ASSERT_NE(m3, nullptr);
    // The bad rows are listed too: a table keeps what the root offered, and the limits are checked
    // at create.
    for (size_t i = 0; i < kEntries.size(); ++i) {
        ASSERT_NE(m3[i].name, nullptr);
        EXPECT_STREQ(m3[i].name, kEntries[i].name);
        EXPECT_EQ(m3[i].procId, 1);
    }
    EXPECT_EQ(m3[kEntries.size()].name, nullptr);
    const Rpx_ServerConfig* vpss = Rpx_clientConfigArray[2];
    ASSERT_NE(vpss, nullptr) << "a core offering nothing has an empty table";
    EXPECT_EQ(vpss[0].name, nullptr);
}

TEST_F(RpxEntries, BadEntriesAreRefusedBeforeAnythingIsSent)
{
    Rpx_init();
    struct Case {
        const char* name;
        int32_t expected;
    } cases[] = {
        {"SEVEN_CONTROL", -1009}, {"WRAP_CONTROL", -1010},  {"ROUND_CONTROL", -1010},    {"SEVEN_PROCESS", -1011},
        {"WRAP_PROCESS", -1012},  {"WRAP_CREATE", -1013},   {"SMALL_DESCRIPTOR", -1012},
    };
    // WRAP_CREATE claims 65440 bytes of parameters and this array has 12, so the refusal has to
    // come before the parameters are copied.
    const uint8_t params[12] = {};
    const Rpx_ClientAttrs attrs{2, 2, 1, 0};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const uint32_t before = m3_->creates();
        // A non-null start value shows that a failed create clears the handle.
        Rpx_ClientHandle h = reinterpret_cast<Rpx_ClientHandle>(1);
        EXPECT_EQ(Rpx_create(k.name, &attrs, params, &h), k.expected);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(m3_->creates(), before) << "nothing sent";
    }
}

TEST_F(RpxEntries, CreateRequestCountsTheQueueIdWord)
{
    Rpx_init();
    const uint8_t params[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Rpx_ClientAttrs attrs{0x11, 0x22, 0x33, 0x44};
    Rpx_ClientHandle h = nullptr;
    EXPECT_EQ(Rpx_create("GOOD_M3", &attrs, params, &h), -1051) << "the server's status";
    EXPECT_EQ(h, nullptr);
    const std::vector<uint8_t> m = m3_->lastCreate();
    ASSERT_EQ(m.size(), 124u) << "112 + 10 rounded up";
    rpx::CreateMsg c;
    std::memcpy(&c, m.data(), sizeof c);
    EXPECT_EQ(c.head.kind, 1);
    EXPECT_EQ(c.head.cmd, 0);
    EXPECT_EQ(c.head.numArgs, 3);
    EXPECT_EQ(c.head.argSizes[0], 32);
    EXPECT_EQ(c.head.argSizes[1], 20) << "attributes and the queue-id word";
    EXPECT_EQ(c.head.argSizes[2], 12);
    EXPECT_EQ(c.head.serverHandle, 0u);
    // 60 is the size of the descriptor header, so 60 + 32 + 20 = 112. Leaving out the 4-byte
    // queue-id word would give 108, four bytes short of the parameters.
    EXPECT_EQ(uint32_t(c.head.argSizes[0]) + c.head.argSizes[1] + 60, rpx::kCreateParamsOffset)
        << "the sizes lead to the parameters";
    EXPECT_STREQ(c.name, "GOOD_M3");
    EXPECT_EQ(c.attrs.word0, 0x11u);
    EXPECT_EQ(c.attrs.word3, 0x44u);
    EXPECT_EQ(0, std::memcmp(m.data() + 112, params, sizeof params));
    // Ten parameter bytes end at 122; the two bytes that round the message up must be zero.
    EXPECT_EQ(m[122], 0);
    EXPECT_EQ(m[123], 0);
}

}  // namespace
