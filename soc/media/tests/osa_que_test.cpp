/*
 * Tests the OSA queue, a bounded first-in first-out queue of pointer-wide values, first from one
 * thread and then with threads that wait for each other. The single-threaded cases are tables of
 * steps run with OSA_TIMEOUT_NONE, so a full or empty queue answers at once instead of hanging the
 * test. The threaded tests read what a thread wrote only after joining it, and delete the queue
 * only when its threads have ended.
 */
#include "fixture.h"
#include "osa_que.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

class OsaQue : public MfwTest {};

// One step on a queue: put or get (or peek) with the time-out, the status it
// must give and, for a successful get or peek, the value.
struct Op {
    char kind;  // 'p' put, 'g' get, 'k' peek
    // Not compared when a get or peek is expected to fail.
    uintptr_t value;
    int status;
};

struct QueCase {
    const char* what;
    uint32_t capacity;
    std::vector<Op> ops;
    uint32_t countAfter;
};

// fill(1, 3) gives puts of 1, 2 and 3, all expected to succeed, so n must not exceed the free
// room.
std::vector<Op> fill(uintptr_t from, uint32_t n)
{
    std::vector<Op> ops;
    for (uint32_t i = 0; i < n; i++)
        ops.push_back({'p', from + i, 0});
    return ops;
}

TEST_F(OsaQue, NonBlockingEdges)
{
    std::vector<QueCase> cases;
    {
        // The count ends at 1000: the refused put adds nothing, the peek leaves 1 at the head, the
        // get removes it, and the last put takes the freed place.
        QueCase c{"capacity 1000 takes 1000 puts and refuses the 1001st", 1000, fill(1, 1000), 1000};
        c.ops.push_back({'p', 5000, -1});
        c.ops.push_back({'k', 1, 0});
        c.ops.push_back({'g', 1, 0});
        c.ops.push_back({'p', 5000, 0});
        cases.push_back(c);
    }
    cases.push_back({"empty get and peek fail", 4, {{'g', 0, -1}, {'k', 0, -1}}, 0});
    cases.push_back({"capacity 1", 1, {{'p', 7, 0}, {'p', 8, -1}, {'g', 7, 0}, {'g', 0, -1}, {'p', 9, 0}, {'g', 9, 0}}, 0});
    // Once 1 is out, 3 and 4 fill the queue again, so 5 is refused. Getting 2 and 3 leaves 4,
    // which the peek does not remove, hence a count of 1.
    cases.push_back({"order kept across the wrap",
                     3,
                     {{'p', 1, 0}, {'p', 2, 0}, {'g', 1, 0}, {'p', 3, 0}, {'p', 4, 0}, {'p', 5, -1}, {'g', 2, 0},
                      {'g', 3, 0}, {'k', 4, 0}},
                     1});
    cases.push_back({"pointer-wide values", 2, {{'p', UINTPTR_MAX, 0}, {'g', UINTPTR_MAX, 0}}, 0});

    for (const QueCase& c : cases) {
        SCOPED_TRACE(c.what);
        OSA_QueHndl q;
        ASSERT_EQ(OSA_queCreate(&q, c.capacity), 0);
        for (size_t i = 0; i < c.ops.size(); i++) {
            const Op& op = c.ops[i];
            SCOPED_TRACE(i);
            if (op.kind == 'p') {
                EXPECT_EQ(OSA_quePut(&q, op.value, OSA_TIMEOUT_NONE), op.status);
                continue;
            }
            // No case puts this value, so a failed call that wrote a queued value to v would show.
            const uintptr_t untouched = 0x5a5a;
            uintptr_t v = untouched;
            const int st = op.kind == 'g' ? OSA_queGet(&q, &v, OSA_TIMEOUT_NONE) : OSA_quePeek(&q, &v);
            EXPECT_EQ(st, op.status);
            EXPECT_EQ(v, op.status == 0 ? op.value : untouched) << "a failed get leaves the output untouched";
        }
        EXPECT_EQ(OSA_queGetQueuedCount(&q), c.countAfter);
        EXPECT_EQ(OSA_queIsEmpty(&q), c.countAfter == 0 ? 1 : 0);
        EXPECT_EQ(OSA_queDelete(&q), 0);
    }
}

TEST_F(OsaQue, RefusedCreateAndMissingArguments)
{
    OSA_QueHndl q;
    testing::internal::CaptureStderr();
    EXPECT_EQ(OSA_queCreate(&q, 0), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" ERROR  (osa_que|OSA_queCreate|"), std::string::npos) << err;
    EXPECT_NE(err.find("OSA_queCreate() = -1 \r\n"), std::string::npos) << err;
    EXPECT_EQ(OSA_queCreate(nullptr, 4), -1);

    ASSERT_EQ(OSA_queCreate(&q, 2), 0);
    EXPECT_EQ(OSA_queGet(&q, nullptr, OSA_TIMEOUT_NONE), -1);
    EXPECT_EQ(OSA_quePeek(&q, nullptr), -1);
    EXPECT_EQ(OSA_queDelete(&q), 0);
    EXPECT_EQ(OSA_queDelete(&q), -1) << "deleted twice";
    EXPECT_EQ(OSA_quePut(&q, 1, OSA_TIMEOUT_NONE), -1) << "deleted queue";
}

// Any time-out other than 0 waits without limit: a get on an empty queue
// returns the value put later, a put on a full queue lands once room is made.
TEST_F(OsaQue, NonZeroTimeoutsWaitForTheOtherSide)
{
    for (int32_t timeout : {OSA_TIMEOUT_FOREVER, 1, 1000}) {
        SCOPED_TRACE(timeout);
        OSA_QueHndl q;
        ASSERT_EQ(OSA_queCreate(&q, 1), 0);
        uintptr_t got = 0;
        int getStatus = -2;
        // The getter may reach the queue before or after the put; both orders must end with 42.
        std::thread getter([&] { getStatus = OSA_queGet(&q, &got, timeout); });
        EXPECT_EQ(OSA_quePut(&q, 42, OSA_TIMEOUT_FOREVER), 0);
        getter.join();
        EXPECT_EQ(getStatus, 0);
        EXPECT_EQ(got, 42u);

        // This fills the only place, so 2 cannot enter until the get below has taken 1. That get
        // therefore returns 1 however the threads are timed.
        ASSERT_EQ(OSA_quePut(&q, 1, OSA_TIMEOUT_NONE), 0);
        int putStatus = -2;
        std::thread putter([&] { putStatus = OSA_quePut(&q, 2, timeout); });
        uintptr_t v = 0;
        EXPECT_EQ(OSA_queGet(&q, &v, OSA_TIMEOUT_FOREVER), 0);
        EXPECT_EQ(v, 1u);
        putter.join();
        EXPECT_EQ(putStatus, 0);
        EXPECT_EQ(OSA_queGet(&q, &v, OSA_TIMEOUT_NONE), 0);
        EXPECT_EQ(v, 2u);
        OSA_queDelete(&q);
    }
}

// Many producers and consumers on one small queue: every value arrives once,
// and each producer's values arrive in order at each consumer.
TEST_F(OsaQue, ConcurrentProducersAndConsumers)
{
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr uintptr_t kPerProducer = 5000;
    OSA_QueHndl q;
    ASSERT_EQ(OSA_queCreate(&q, 16), 0);
    // Sized before the threads start and never resized, so each consumer can append to its own
    // vector without a lock.
    std::vector<std::vector<uintptr_t>> received(kConsumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; c++) {
        threads.emplace_back([&, c] {
            for (;;) {
                uintptr_t v = 0;
                // 0 can serve as the stop mark because i starts at 1, so even producer 0 never
                // sends it.
                if (OSA_queGet(&q, &v, OSA_TIMEOUT_FOREVER) != 0 || v == 0)
                    return;
                received[c].push_back(v);
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++) {
        // The producer goes in the upper half and the counter in the lower: the third value of
        // producer 2 is 0x200000003. This needs a uintptr_t wider than 32 bits.
        producers.emplace_back([&, p] {
            for (uintptr_t i = 1; i <= kPerProducer; i++)
                OSA_quePut(&q, (static_cast<uintptr_t>(p) << 32) | i, OSA_TIMEOUT_FOREVER);
        });
    }
    // Producers must finish before the stop marks are queued. The marks then lie behind all
    // values, and no consumer leaves while values are still waiting.
    for (auto& t : producers)
        t.join();
    for (int c = 0; c < kConsumers; c++)
        OSA_quePut(&q, 0, OSA_TIMEOUT_FOREVER);  // one stop mark each
    for (auto& t : threads)
        t.join();

    std::vector<uintptr_t> all;
    for (auto& r : received) {
        std::vector<uintptr_t> last(kProducers, 0);
        for (uintptr_t v : r) {
            const auto p = static_cast<size_t>(v >> 32);
            ASSERT_LT(p, static_cast<size_t>(kProducers));
            // Gaps are fine, since other consumers take the values between; a repeat or a step
            // back fails.
            EXPECT_GT(v & 0xffffffffu, last[p]) << "order of one producer";
            last[p] = v & 0xffffffffu;
        }
        all.insert(all.end(), r.begin(), r.end());
    }
    // Sorting puts equal values side by side. With 20000 sent, 20000 received and no two equal,
    // none was lost or doubled.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), kProducers * kPerProducer);
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "no value twice";
    EXPECT_EQ(OSA_queIsEmpty(&q), 1);
    OSA_queDelete(&q);
}

}  // namespace
