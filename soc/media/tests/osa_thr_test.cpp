/*
 * Tests starting, re-prioritising, joining and cancelling threads through the OSA_thr calls. Two
 * thread bodies do much of the work: probe reports the scheduling and stack its thread really got,
 * and waiter blocks on a queue so that its thread stays alive while a test acts on it. Whether
 * SCHED_FIFO can be expected depends on the settings text and on what the system grants this
 * process, so some tests find out the latter first and pass over cases that cannot work, while
 * another gives the right up on purpose.
 */
#include "fixture.h"
#include "osa_msgq.h"
#include "osa_que.h"
#include "osa_thr.h"

#include <cerrno>
#include <linux/capability.h>
#include <sched.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// Filled in by probe on the new thread, so it must outlive that thread and be read only after the
// join. -1 is no valid policy, which makes a probe that never ran stand out.
struct Sched {
    int policy = -1;
    int prio = -1;
    size_t stack = 0;
};

void* probe(void* arg)
{
    auto* s = static_cast<Sched*>(arg);
    sched_param p{};
    pthread_getschedparam(pthread_self(), &s->policy, &p);
    s->prio = p.sched_priority;
    pthread_attr_t attr;
    // The GNU call initialises attr with the running thread's real values, so attr is destroyed
    // only if the call succeeded.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &s->stack);
        pthread_attr_destroy(&attr);
    }
    return nullptr;
}

// Waits on the queue given until it gets a value.
void* waiter(void* arg)
{
    uintptr_t v = 0;
    OSA_queGet(static_cast<OSA_QueHndl*>(arg), &v, OSA_TIMEOUT_FOREVER);
    return nullptr;
}

// True when this process may start SCHED_FIFO threads at all.
bool realTimeAllowedHere()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    sched_param p{};
    p.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // Without this the new thread would inherit its creator's scheduling, the policy and priority
    // set below would be ignored, and the create would succeed without proving anything.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &p);
    pthread_t t;
    // Creating a thread is the test itself: pthread_create fails when the caller may not use the
    // policy asked for.
    const int st = pthread_create(&t, &attr, [](void*) -> void* { return nullptr; }, nullptr);
    pthread_attr_destroy(&attr);
    if (st == 0)
        pthread_join(t, nullptr);
    return st == 0;
}

// Drops the calling thread's privilege to raise scheduling priorities.
bool dropSysNice()
{
    // A pid of 0 means the calling thread. Linux keeps capabilities per thread, and the raw system
    // calls change no other thread.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // The current sets are read first so that writing them back changes a single bit. Version 3
    // uses two 32-bit words, and CAP_SYS_NICE, number 23, lies in the first.
    if (::syscall(SYS_capget, &hdr, data) != 0)
        return false;
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    return ::syscall(SYS_capset, &hdr, data) == 0;
}

class OsaThr : public MfwTest {};

TEST_F(OsaThr, RealTimeOnlyWhereTheBoardAsks)
{
    const int lo = sched_get_priority_min(SCHED_FIFO);
    const int hi = sched_get_priority_max(SCHED_FIFO);
    const bool rtHere = realTimeAllowedHere();
    struct Case {
        const char* setting;
        uint32_t pri;
        int policy;
        int prio;
    };
    // A missing file or key means no real-time, spaces around key and value are ignored, yes and
    // on count like 1, and the last line for a key wins. Priorities are limited to the SCHED_FIFO
    // range, on Linux 1 to 99: 0 becomes 1, 200 becomes 99 and 50 stays. Default scheduling
    // reports 0 whatever was asked.
    const Case cases[] = {
        {nullptr, 2, SCHED_OTHER, 0},
        {"realtime=0\n", 90, SCHED_OTHER, 0},
        {"# threads\nother=1\n", 90, SCHED_OTHER, 0},
        {"realtime=1\n", 0, SCHED_FIFO, lo},
        {"  realtime = yes\n", 200, SCHED_FIFO, hi},
        {"realtime=on\n", 50, SCHED_FIFO, 50},
        {"realtime=1\nrealtime=0\n", 50, SCHED_OTHER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "no settings file");
        if (c.setting)
            setting(c.setting);
        else
            std::remove((root_ + "/etc/mfw.conf").c_str());
        // Asks what the settings want, not what the system grants, so it is checked before the
        // case can be passed over.
        EXPECT_EQ(OSA_thrRealTimeWanted(), c.policy == SCHED_FIFO ? 1 : 0);
        if (c.policy == SCHED_FIFO && !rtHere) {
            std::printf("real-time threads are refused here: SCHED_FIFO case not checked\n");
            continue;
        }
        Sched s;
        OSA_ThrHndl h;
        ASSERT_EQ(OSA_thrCreate(&h, probe, c.pri, 0, &s), 0);
        EXPECT_EQ(OSA_thrJoin(&h), 0);
        EXPECT_EQ(s.policy, c.policy);
        EXPECT_EQ(s.prio, c.prio);
    }
    // SCHED_FIFO threads were tried only where realTimeAllowedHere() said yes, so no refusal may
    // have been noted.
    EXPECT_EQ(OSA_thrRealTimeRefused(), 0);
}

TEST_F(OsaThr, ChangePriority)
{
    OSA_QueHndl q;
    ASSERT_EQ(OSA_queCreate(&q, 1), 0);
    struct Case {
        const char* setting;
        uint32_t pri;
        int policy;
        int prio;
    };
    const int hi = sched_get_priority_max(SCHED_FIFO);
    const Case cases[] = {{"realtime=0\n", 20, SCHED_OTHER, 0}, {"realtime=1\n", 20, SCHED_FIFO, 20}, {"realtime=1\n", 500, SCHED_FIFO, hi}};
    const bool rtHere = realTimeAllowedHere();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + std::to_string(c.pri));
        if (c.policy == SCHED_FIFO && !rtHere)
            continue;
        setting(c.setting);
        OSA_ThrHndl h;
        // The queue is empty, so the thread stays blocked and alive while its priority is changed
        // and read back; the put further down lets it end.
        ASSERT_EQ(OSA_thrCreate(&h, waiter, 10, 0, &q), 0);
        // Expected to succeed under default scheduling too, where the policy and priority simply
        // stay as they are.
        EXPECT_EQ(OSA_thrChangePri(&h, c.pri), 0);
        int policy = -1;
        sched_param p{};
        ASSERT_EQ(pthread_getschedparam(h.hndl, &policy, &p), 0);
        EXPECT_EQ(policy, c.policy);
        EXPECT_EQ(p.sched_priority, c.prio);
        OSA_quePut(&q, 1, OSA_TIMEOUT_FOREVER);
        EXPECT_EQ(OSA_thrJoin(&h), 0);
    }
    OSA_queDelete(&q);
}

// Where the system refuses real-time scheduling the threads still start,
// with default scheduling, and the refusal is noted once.
TEST_F(OsaThr, RealTimeRefusedFallsBackToDefaultScheduling)
{
    setting("realtime=1\n");
    // An earlier refusal in this process may already have used up the single note, so the note is
    // required below only if this is false.
    const bool noted = OSA_thrRealTimeRefused() != 0;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &old), 0);
    // Only the soft limit drops to 0. Keeping the hard limit lets the old soft value be set again
    // afterwards without privilege.
    rlimit none{0, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);

    OSA_QueHndl q;
    ASSERT_EQ(OSA_queCreate(&q, 1), 0);
    Sched s;
    int created = -1, createdSecond = -1, changed = -1, policy = -1;
    bool dropped = false;
    testing::internal::CaptureStdout();
    // Either CAP_SYS_NICE or a non-zero RLIMIT_RTPRIO permits SCHED_FIFO, so both must go. The
    // capability is dropped on a thread of its own: the threads it starts inherit the loss, and
    // the main thread keeps its rights for later tests.
    std::thread unprivileged([&] {
        dropped = dropSysNice();
        OSA_ThrHndl h;
        created = OSA_thrCreate(&h, probe, 10, 0, &s);
        if (created == 0)
            OSA_thrJoin(&h);
        OSA_ThrHndl w;
        // The second create and the priority change give the note more chances to appear, which is
        // what the check for a single note relies on.
        createdSecond = OSA_thrCreate(&w, waiter, 10, 0, &q);
        if (createdSecond == 0) {
            changed = OSA_thrChangePri(&w, 30);
            sched_param p{};
            pthread_getschedparam(w.hndl, &policy, &p);
            OSA_quePut(&q, 1, OSA_TIMEOUT_FOREVER);
            OSA_thrJoin(&w);
        }
    });
    unprivileged.join();
    const std::string out = testing::internal::GetCapturedStdout();
    // The limit is process-wide, so it is restored before the first ASSERT that could leave the
    // test early.
    setrlimit(RLIMIT_RTPRIO, &old);
    OSA_queDelete(&q);

    ASSERT_TRUE(dropped);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(s.policy, SCHED_OTHER);
    EXPECT_EQ(createdSecond, 0);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_EQ(OSA_thrRealTimeRefused(), 1);
    const std::string note = "OSA: real-time scheduling refused, threads run with default scheduling !!!";
    const size_t at = out.find(note);
    if (!noted) {
        EXPECT_NE(at, std::string::npos) << out;
    }
    if (at != std::string::npos) {
        EXPECT_EQ(out.find(note, at + 1), std::string::npos) << "noted once";
    }
}

TEST_F(OsaThr, StackSizes)
{
    const long minStack = sysconf(_SC_THREAD_STACK_MIN);
    struct Case {
        uint32_t stack;
        size_t atLeast;
    };
    // 0 names no size, so any stack will do. 10240 is below the usual minimum for a thread stack
    // and must be raised to it rather than make the create fail; 16384 is used if sysconf gives no
    // answer.
    const Case cases[] = {{0, 1}, {1u << 20, 1u << 20}, {10240, static_cast<size_t>(minStack > 0 ? minStack : 16384)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stack);
        Sched s;
        OSA_ThrHndl h;
        ASSERT_EQ(OSA_thrCreate(&h, probe, 2, c.stack, &s), 0);
        OSA_thrJoin(&h);
        EXPECT_GE(s.stack, c.atLeast);
    }
}

// Delete cancels a thread blocked on a queue or a message queue; the queue's
// lock is given back on the way out.
TEST_F(OsaThr, DeleteCancelsABlockedThread)
{
    OSA_QueHndl q;
    ASSERT_EQ(OSA_queCreate(&q, 1), 0);
    OSA_ThrHndl h;
    ASSERT_EQ(OSA_thrCreate(&h, waiter, 2, 0, &q), 0);
    // The thread may not have reached its wait yet; the cancellation must end it either way.
    EXPECT_EQ(OSA_thrDelete(&h), 0);
    EXPECT_EQ(OSA_quePut(&q, 5, OSA_TIMEOUT_NONE), 0);
    // The cancelled thread must no longer count as a getter, so 5 is still there for this thread.
    uintptr_t v = 0;
    EXPECT_EQ(OSA_queGet(&q, &v, OSA_TIMEOUT_NONE), 0);
    OSA_queDelete(&q);

    OSA_MsgqHndl mq;
    ASSERT_EQ(OSA_msgqCreate(&mq), 0);
    ASSERT_EQ(OSA_thrCreate(
                  &h, [](void* a) -> void* {
                      OSA_MsgHndl* m = nullptr;
                      OSA_msgqRecvMsg(static_cast<OSA_MsgqHndl*>(a), &m, OSA_TIMEOUT_FOREVER);
                      return nullptr;
                  },
                  2, 0, &mq),
              0);
    EXPECT_EQ(OSA_thrDelete(&h), 0);
    EXPECT_EQ(OSA_msgqSendMsg(&mq, nullptr, 1, nullptr, 0, nullptr), 0);
    // Still 1, so the cancelled receiver did not take the message. Whoever receives a message
    // frees its handle, as done below.
    EXPECT_EQ(OSA_msgqGetQueuedCount(&mq), 1u);
    OSA_MsgHndl* m = nullptr;
    ASSERT_EQ(OSA_msgqRecvMsg(&mq, &m, OSA_TIMEOUT_NONE), 0);
    OSA_msgqFreeMsgHndl(m);
    OSA_msgqDelete(&mq);
}

// An exception at the top of a thread ends that thread, not the process.
TEST_F(OsaThr, ExceptionEndsOnlyTheThread)
{
    OSA_ThrHndl h;
    testing::internal::CaptureStderr();
    ASSERT_EQ(OSA_thrCreate(
                  &h, [](void*) -> void* { throw std::runtime_error("bad frame"); }, 2, 0, nullptr),
              0);
    // The join reports success although the body threw. It also has to come before the captured
    // stderr is read, so that the thread has finished writing its message.
    EXPECT_EQ(OSA_thrJoin(&h), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Exception in thread: bad frame"), std::string::npos) << err;

    EXPECT_EQ(OSA_thrJoin(&h), ESRCH) << "joined already";
    EXPECT_EQ(OSA_thrDelete(&h), ESRCH);
    // A zeroed handle that never had a thread gives the same answer as one already joined.
    OSA_ThrHndl never{};
    EXPECT_EQ(OSA_thrDelete(&never), ESRCH);

    // Only a non-zero status is required for a missing handle or thread function, not a particular
    // error number.
    EXPECT_NE(OSA_thrCreate(nullptr, probe, 2, 0, nullptr), 0);
    EXPECT_NE(OSA_thrCreate(&h, nullptr, 2, 0, nullptr), 0);
}

}  // namespace
