/*
 * Checks events between the host and the cores: registration, sending in both directions, the
 * argument rules, holding a line, and shutdown. Host callbacks arrive on a thread other than the
 * test's, so a test passes a Received to onEvent as its argument and waits on the condition
 * variable inside it. Cores are played by views from kernel_->attachCore, which can send to the
 * host or register for its events. Command counts tell a request refused on the host side from one
 * the driver answered.
 */
#include "fixture.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

constexpr auto kWait = std::chrono::seconds(30);  // generous: only a fault waits this long

// Shared by the test and the event thread; m guards every field. It lives on the test's stack, so
// the registration that points to it has to end before the test does.
struct Received {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    uint16_t procId = 0, lineId = 0;
    uint32_t eventId = 0, payload = 0;
    void* arg = nullptr;
    std::thread::id thread;
};

// Keeps the latest event and a running count. Notifying with the mutex held means a waiting test
// cannot go on, and destroy the condition variable, before notify_all is finished with it.
void onEvent(uint16_t procId, uint16_t lineId, uint32_t eventId, void* arg, uint32_t payload)
{
    auto* r = static_cast<Received*>(arg);
    std::lock_guard<std::mutex> g(r->m);
    ++r->count;
    r->procId = procId;
    r->lineId = lineId;
    r->eventId = eventId;
    r->payload = payload;
    r->arg = arg;
    r->thread = std::this_thread::get_id();
    r->cv.notify_all();
}

using Notifications = IpcUp;

TEST_F(Notifications, CoreEventReachesTheHostCallbackOnTheEventThread)
{
    Received r;
    ASSERT_TRUE(Notify_intLineRegistered(1, 0));
    ASSERT_TRUE(Notify_eventAvailable(1, 0, 15));
    ASSERT_EQ(Notify_registerEvent(1, 0, 15, onEvent, &r), 0);
    EXPECT_FALSE(Notify_eventAvailable(1, 0, 15));

    auto core = kernel_->attachCore(1);
    ASSERT_EQ(core->sendEvent(3, 0, 15, 0x10000013u, true), 0);
    {
        std::unique_lock<std::mutex> l(r.m);
        // The event may arrive before the wait starts; the predicate then finds count at 1 and
        // returns at once.
        ASSERT_TRUE(r.cv.wait_for(l, kWait, [&] { return r.count == 1; }));
        EXPECT_EQ(r.procId, 1);
        EXPECT_EQ(r.lineId, 0);
        EXPECT_EQ(r.eventId, 15u);
        EXPECT_EQ(r.payload, 0x10000013u);
        EXPECT_EQ(r.arg, &r);
        EXPECT_NE(r.thread, std::this_thread::get_id());
    }
    // Another core's events on the same event are not this registration's.
    auto other = kernel_->attachCore(2);
    EXPECT_EQ(other->sendEvent(3, 0, 15, 1, false), coreipc::kENotFound);

    ASSERT_EQ(Notify_unregisterEvent(1, 0, 15, onEvent, &r), 0);
    EXPECT_EQ(core->sendEvent(3, 0, 15, 2, false), coreipc::kENotFound) << "nobody listens any more";
    EXPECT_EQ(Notify_unregisterEvent(1, 0, 15, onEvent, &r), -5);
}

TEST_F(Notifications, HostEventReachesACore)
{
    auto core = kernel_->attachCore(2);
    ASSERT_EQ(core->registerEvent(3, 0, 15), 0);
    EXPECT_EQ(Notify_sendEvent(2, 0, 15, 0x20000014u, true), 0);
    coreipc::CoreEvent ev;
    ASSERT_TRUE(core->waitEvent(&ev, kWait));
    EXPECT_EQ(ev.srcProcId, 3);
    EXPECT_EQ(ev.payload, 0x20000014u);
    // Both events are sent before either is fetched, so the core has to queue them; one slot per
    // event would lose payload 1.
    EXPECT_EQ(Notify_sendEvent(2, 0, 15, 1, false), 0);
    EXPECT_EQ(Notify_sendEvent(2, 0, 15, 2, false), 0);
    ASSERT_TRUE(core->waitEvent(&ev, kWait));
    EXPECT_EQ(ev.payload, 1u);
    ASSERT_TRUE(core->waitEvent(&ev, kWait));
    EXPECT_EQ(ev.payload, 2u) << "in the order sent";
}

// One registration attempt. status is what the host call returns, and sent tells whether the
// command gets as far as the driver.
struct EventRule {
    const char* what;
    uint16_t procId;
    uint16_t lineId;
    uint32_t eventId;
    bool withFn;
    int32_t status;
    bool sent;
};

TEST_F(Notifications, ArgumentAndReservedEventRules)
{
    // The upper 16 bits of an event id carry the key and the lower ones the event number. Event 2
    // is below the 4 reserved events, so it needs this key; event 15 does not.
    const uint32_t sys = uint32_t(Notify_SYSTEMKEY) << 16;
    const EventRule rules[] = {
        {"event 15, key 0", 1, 0, 15, true, 0, true},
        {"reserved event 2, key 0", 1, 0, 2, true, -17, false},
        {"reserved event 2, system key", 1, 0, sys | 2, true, 0, true},
        {"event beyond numEvents", 1, 0, 32, true, -14, false},
        {"line 4", 1, 4, 15, true, -2, false},
        {"processor beyond the chip", 4, 0, 15, true, -2, false},
        {"no callback", 1, 0, 15, false, -2, false},
    };
    Received r;
    for (const auto& c : rules) {
        SCOPED_TRACE(c.what);
        const uint64_t before = kernel_->commandCount(coreipc::kCmdNotifyRegister);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Notify_registerEvent(c.procId, c.lineId, c.eventId, c.withFn ? onEvent : nullptr, &r), c.status);
        const std::string out = testing::internal::GetCapturedStdout();
        // A refused row must add no command, which shows the check is made on the host side.
        EXPECT_EQ(kernel_->commandCount(coreipc::kCmdNotifyRegister) - before, c.sent ? 1u : 0u);
        // Each refusal also prints an assertion. An accepted row is unregistered at once, so no
        // row leaves its event taken or a pointer to r behind.
        if (c.status != 0)
            EXPECT_NE(out.find("Assertion at Line no: "), std::string::npos) << out;
        else
            EXPECT_EQ(Notify_unregisterEvent(c.procId, c.lineId, c.eventId, onEvent, &r), 0);
    }
    // The availability question applies no reserved-event rule.
    const uint64_t before = kernel_->commandCount(coreipc::kCmdNotifyEventAvailable);
    // Event 2 without the key is refused for registration above, but here the question goes to the
    // driver and is answered true.
    EXPECT_TRUE(Notify_eventAvailable(1, 0, 2));
    EXPECT_EQ(kernel_->commandCount(coreipc::kCmdNotifyEventAvailable), before + 1);
    // Operations that take a line refuse line 4.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Notify_sendEvent(1, 4, 15, 0, false), -2);
    EXPECT_FALSE(Notify_intLineRegistered(1, 4));
    EXPECT_EQ(Notify_disable(1, 4), 0u);
    EXPECT_EQ(Notify_disable(9, 0), 0u) << "invalid processor: key 0";
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(kernel_->commandCount(coreipc::kCmdNotifyDisable), 0u);
    // A -14 answer to a send is returned as it is.
    kernel_->injectStatus(coreipc::kCmdNotifySend, -14);
    EXPECT_EQ(Notify_sendEvent(1, 0, 15, 0, false), -14);
}

TEST_F(Notifications, DisabledLineHoldsEventsUntilRestored)
{
    Received r;
    ASSERT_EQ(Notify_registerEvent(1, 0, 15, onEvent, &r), 0);
    // The key has to be handed back to the restore of the same line.
    const uint32_t key = Notify_disable(1, 0);
    auto core = kernel_->attachCore(1);
    // The send succeeds although the line is disabled: the event is kept for later, not refused.
    ASSERT_EQ(core->sendEvent(3, 0, 15, 7, false), 0);
    Notify_restore(1, 0, key);
    std::unique_lock<std::mutex> l(r.m);
    ASSERT_TRUE(r.cv.wait_for(l, kWait, [&] { return r.count == 1; }));
    EXPECT_EQ(r.payload, 7u);
    // onEvent takes this mutex too, so it is let go before unregistering.
    l.unlock();
    Notify_unregisterEvent(1, 0, 15, onEvent, &r);
}

TEST_F(Notifications, SecondSetupCountsAndOpensTheDriverAgain)
{
    Notify_Config cfg{};
    Notify_getConfig(&cfg);
    EXPECT_EQ(cfg.reservedEvents, 4u);
    // A repeated setup returns 1 instead of 0, and so does a destroy that leaves another user;
    // neither is an error.
    EXPECT_EQ(Notify_setup(&cfg), 1);
    EXPECT_EQ(Notify_destroy(), 1);
    EXPECT_EQ(kernel_->commandCount(coreipc::kCmdNotifyDestroy), 0u);
    EXPECT_TRUE(Notify_intLineRegistered(1, 0)) << "still set up";
}

// Starts without the stack, since the test brings it up and takes it down itself in each round.
class NotifyClose : public BoardRoot {};

TEST_F(NotifyClose, CloseEndsTheEventThreadEvenWhenDetachFails)
{
    for (bool detachFails : {false, true}) {
        SCOPED_TRACE(detachFails);
        ASSERT_TRUE(install());
        MultiProc_Config mp{};
        MultiProc_getConfig(&mp);
        ASSERT_EQ(MultiProc_setup(&mp), 0);
        Notify_Config cfg{};
        Notify_getConfig(&cfg);
        ASSERT_EQ(Notify_setup(&cfg), 0);
        // Injected after the setup, so that it meets the detach made during the destroy.
        if (detachFails)
            kernel_->injectStatus(coreipc::kCmdNotifyFrontDetach, -1);
        auto done = std::async(std::launch::async, [] { return Notify_destroy(); });
        // The close joins the event thread before it returns.
        ASSERT_EQ(done.wait_for(kWait), std::future_status::ready) << "close must not hang";
        // 0 in both rounds: a failed detach is not passed on to the caller.
        EXPECT_EQ(done.get(), 0);
        MultiProc_destroy();
        // The modules go down first, then the kernel is uninstalled, then released, so the next
        // round installs a fresh one.
        coreipc::uninstallKernel();
        kernel_.reset();
    }
}

}  // namespace
