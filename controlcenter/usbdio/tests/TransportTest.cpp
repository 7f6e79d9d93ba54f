// HID transport against the module simulator: one table from fault to result,
// then the cases that take more than one exchange.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "SimFixture.h"
#include "usbdio/UsbDioError.h"
#include "usbdio/UsbDioMessage.h"
#include "usbdio/UsbDioTransport.h"

namespace usbdiotest {
namespace {

using Clock = std::chrono::steady_clock;

// Only byte 1 is set here. Everything else in the message is what UsbDioInitMessage put there.
UsbDioMessage Request(UsbDioCommand command)
{
    UsbDioMessage m;
    UsbDioInitMessage(m);
    m[1] = static_cast<uint8_t>(command);
    return m;
}

// The offset goes out low byte first in bytes 5 and 6, and the length has byte 7 alone, so it must
// stay below 256. InfoRequest(300, 51) stores 0x2C, 0x01 and 0x33.
UsbDioMessage InfoRequest(size_t offset, size_t length)
{
    UsbDioMessage m = Request(UsbDioCommand::Info);
    m[5] = static_cast<uint8_t>(offset);
    m[6] = static_cast<uint8_t>(offset >> 8);
    m[7] = static_cast<uint8_t>(length);
    return m;
}

class UsbDioTransportTest : public SimTest {
protected:
    // An ASSERT in a helper leaves only the helper, so after a failed open the calling test still
    // runs on, with no handler set.
    void OpenTransport(const std::string& serial)
    {
        ASSERT_EQ(m_transport.Open(UsbDioProductIds, serial), 0);
        // Only the command byte is recorded. That is enough for the tests to check which messages
        // were handed on and in what order.
        m_transport.SetMessageHandler([this](UsbDioMessage& m) { m_handled.push_back(m[1]); });
    }

    UsbDioTransport m_transport;
    std::vector<uint8_t> m_handled;  // command bytes handed to the message handler
};

// Each row opens the transport anew on the one module T1, injects a fault, runs one Identify
// exchange and compares the result, the messages handed on and the least time taken. A second,
// fault-free exchange then shows that nothing of the first one sticks.
TEST_F(UsbDioTransportTest, FaultToResult)
{
    struct Case {
        const char* name;
        const char* fault;  // for the next request; empty: none
        int expect;
        // In the wrong-command row the stray message reaches the handler and the exchange keeps
        // waiting until it times out. Status byte 0xF5 is 245, which as a signed byte is 245 - 256
        // = -11.
        std::vector<uint8_t> handled;
        // Lower bound only. The rows that run into the 100 ms read time-out ask for 95, which
        // leaves 5 ms for timer rounding.
        int minMs;
    } const cases[] = {
        {"plain reply", "", 0, {}, 0},
        {"status byte 0xF5", "status -11", -11, {}, 0},
        {"module code", "status -9", -9, {}, 0},
        {"bad check byte, valid reply behind", "badcheck", -6, {}, 0},
        {"missing preamble", "nopreamble", -3, {}, 0},
        {"short report", "short", -103, {}, 0},
        {"silence", "silent", -103, {}, 95},
        {"wrong command, then silence", "wrongcmd", -103, {0x41}, 95},
        {"status and state reports before the reply", "unsolicited 2", 0, {0, 7}, 0},
        {"reply after the time-out", "late 150", -103, {}, 95},
    };
    Add("serial=T1 type=DIO8");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenTransport("T1");
        // The vector belongs to the fixture and outlives a row, so without this the entries of one
        // row would count against the next.
        m_handled.clear();
        if (*c.fault != '\0') {
            ASSERT_TRUE(Fault("T1", c.fault));
        }
        UsbDioMessage request = Request(UsbDioCommand::Identify);
        UsbDioMessage reply;
        const auto start = Clock::now();
        EXPECT_EQ(m_transport.Transact(request, reply), c.expect);
        EXPECT_GE(MsSince(start), c.minMs);
        EXPECT_EQ(m_handled, c.handled);
        // The reply is looked at only after success. Its command byte echoes Identify, and the
        // type name starts at byte 9 as zero-terminated text.
        if (c.expect == 0) {
            EXPECT_EQ(reply[1], 1);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[9])), "DIO8");
        }
        // Whatever was left behind, the next exchange gets its own reply. It
        // waits generously: on a loaded machine (sanitizer builds) the module
        // may take longer than the 100 ms the cases above measure.
        const UsbDioTimings timings = m_transport.Timings();
        UsbDioTimings generous = timings;
        generous.readTimeoutMs = 5000;
        generous.transactLimitMs = 10000;
        m_transport.SetTimings(generous);
        UsbDioMessage next = Request(UsbDioCommand::Identify);
        EXPECT_EQ(m_transport.Transact(next, reply), 0);
        // The same transport object serves all rows, so the normal time-outs must be back before
        // the next row measures them.
        m_transport.SetTimings(timings);
        EXPECT_EQ(reply[1], 1);
        EXPECT_TRUE(m_transport.IsOpen()) << "a broken message leaves the transport open";
        m_transport.Close();
    }
}

// Both requests use the same command and length and differ only in their offset, so the command
// byte alone cannot tell the stale reply from the right one.
TEST_F(UsbDioTransportTest, LateReplyIsNotTakenForTheNextRequest)
{
    Add("serial=T2 block-serial=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    OpenTransport("T2");
    // A delay of 150 ms is longer than the 100 ms read time-out, so the first exchange gives up
    // while its reply is still on the way.
    ASSERT_TRUE(Fault("T2", "late 150 cmd=3"));
    UsbDioMessage first = InfoRequest(0, 51);
    UsbDioMessage reply;
    EXPECT_EQ(m_transport.Transact(first, reply), -103);
    // Waiting until the late reply has been sent puts it ahead of the reply to the second request.
    // Otherwise the second exchange could finish before the stale reply ever showed up.
    ASSERT_TRUE(WaitFor([&] { return m_sim->GetStats("T2").lateSent == 1; }));

    UsbDioMessage second = InfoRequest(51, 51);
    ASSERT_EQ(m_transport.Transact(second, reply), 0);
    // The same chunk is read once more as a reference. The data starts at byte 12, so the 51 bytes
    // compared are 12 to 62.
    UsbDioMessage again = InfoRequest(51, 51);
    UsbDioMessage expected;
    ASSERT_EQ(m_transport.Transact(again, expected), 0);
    EXPECT_EQ(0, std::memcmp(&reply[12], &expected[12], 51)) << "took the late reply of the chunk at 0";
    // Characters 0 to 25 of the serial are capitals and 26 to 51 are small letters, so character
    // 50 is the 25th small letter, 'y'.
    EXPECT_EQ(reply[12], 'y');  // block byte 51 is serial character 50
    EXPECT_TRUE(m_handled.empty()) << "a stale reply is dropped, not handed on";
}

TEST_F(UsbDioTransportTest, WaitingMessagesAreHandedOnBeforeTheExchange)
{
    Add("serial=T3");
    OpenTransport("T3");
    ASSERT_TRUE(m_sim->SendStatus("T3", -9));
    ASSERT_TRUE(m_sim->SendStates("T3"));
    // Both messages must be out before the exchange starts, or they would arrive during it, which
    // is the case the table already covers.
    ASSERT_TRUE(WaitFor([&] { return m_sim->Sent("T3").size() == 2; }));
    UsbDioMessage request = Request(UsbDioCommand::Identify);
    UsbDioMessage reply;
    EXPECT_EQ(m_transport.Transact(request, reply), 0);
    EXPECT_EQ(m_handled, (std::vector<uint8_t>{0, 7}));
}

// The two states give different codes: a transport whose module is gone still counts as open and
// times out with -103, while a closed one answers -102 at once from the exchange and both read
// calls.
TEST_F(UsbDioTransportTest, UnpluggedThenClosed)
{
    Add("serial=T4");
    OpenTransport("T4");
    ASSERT_TRUE(m_sim->Unplug("T4"));
    UsbDioMessage request = Request(UsbDioCommand::Identify);
    UsbDioMessage reply;
    EXPECT_EQ(m_transport.Transact(request, reply), -103);
    EXPECT_EQ(m_transport.ReadPending(10), 0) << "a failed read is no error here";
    m_transport.Close();
    EXPECT_FALSE(m_transport.IsOpen());
    EXPECT_EQ(m_transport.Transact(request, reply), -102);
    EXPECT_EQ(m_transport.ReadPending(10), -102);
    EXPECT_EQ(m_transport.ReadMessage(reply, 10), -102);
    EXPECT_EQ(m_transport.GetProductString(), "");
    // Plugged in again it opens again.
    ASSERT_TRUE(m_sim->Replug("T4"));
    // The same transport object is used again, so Close must leave it fit for another Open.
    EXPECT_EQ(m_transport.Open(UsbDioProductIds, "T4"), 0);
    EXPECT_EQ(m_transport.Transact(request, reply), 0);
}

TEST_F(UsbDioTransportTest, OpenTriesTheProductsInOrder)
{
    Add("serial=THIRD pid=0xF306 product=\"Third kind\"");
    Add("serial=TWICE pid=0xF713 product=first");
    Add("serial=TWICE pid=0xF2F1 product=second");
    EXPECT_EQ(m_transport.GetProductString(), "");
    // Not there under any of the three products.
    EXPECT_EQ(m_transport.Open(UsbDioProductIds, "NOBODY"), -101);
    // With no products to try, the result is the same -101 as for an unknown serial, although
    // THIRD is plugged in.
    EXPECT_EQ(m_transport.Open({}, "THIRD"), -101);
    // Found under the last product.
    EXPECT_EQ(m_transport.Open(UsbDioProductIds, "THIRD"), 0);
    EXPECT_EQ(m_transport.GetProductString(), "Third kind");
    // Under two products: the first one.
    EXPECT_EQ(m_transport.Open(UsbDioProductIds, "TWICE"), 0);
    // There was no Close between THIRD and TWICE, so this also shows that Open on an open
    // transport switches to the new device.
    EXPECT_EQ(m_transport.GetProductString(), "first");
    m_transport.Close();
    // Open empty serial matches nobody here.
    EXPECT_EQ(m_transport.Open(UsbDioProductIds, ""), -101);
}

// A busy device has to end the search with -1. Trying the next product instead would open another
// module that happens to carry the same serial.
TEST_F(UsbDioTransportTest, HeldByAnotherProcessStopsAtTheFirstProduct)
{
    const std::string first = Add("serial=BUSY pid=0xF713");
    const std::string second = Add("serial=BUSY pid=0xF2F1");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string node = m_sim->NodePath(first);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child calls only plain system functions and leaves through _exit, so it never runs the
    // test's destructors or the rest of the test program.
    if (child == 0) {
        const int fd = open(node.c_str(), O_RDONLY);
        const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1) {
            _exit(1);
        }
        // The lock lasts as long as the descriptor is open, so the child sleeps here until it is
        // killed.
        pause();
        _exit(0);
    }
    char ok = 0;
    // This read blocks until the child has tried for the lock, so the Open below cannot get in
    // first.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(ok, '1');
    EXPECT_EQ(m_transport.Open(UsbDioProductIds, "BUSY"), -1);
    EXPECT_FALSE(m_transport.IsOpen());
    EXPECT_EQ(m_sim->GetStats(second).connections, 0) << "went on to the next product";
    kill(child, SIGKILL);
    // Waiting for the child makes sure its descriptor, and the lock with it, is gone before the
    // next Open, and leaves no zombie.
    waitpid(child, nullptr, 0);
    // The lock goes with the process.
    EXPECT_EQ(m_transport.Open(UsbDioProductIds, "BUSY"), 0);
    // And one transport's lock keeps out another.
    UsbDioTransport other;
    EXPECT_EQ(other.Open(UsbDioProductIds, "BUSY"), -1);
    m_transport.Close();
    EXPECT_EQ(other.Open(UsbDioProductIds, "BUSY"), 0);
}

TEST_F(UsbDioTransportTest, ReadPendingOnAnIdleModule)
{
    Add("serial=T5");
    OpenTransport("T5");
    const auto start = Clock::now();
    EXPECT_EQ(m_transport.ReadPending(30), 0);
    // One millisecond less than asked, for rounding.
    EXPECT_GE(MsSince(start), 29);
    // Messages are handed on, a broken one ends the call.
    ASSERT_TRUE(m_sim->SendStatus("T5", -9));
    EXPECT_EQ(m_transport.ReadPending(30), 0);
    EXPECT_EQ(m_handled, std::vector<uint8_t>{0});
    UsbDioMessage message;
    // Silence is a time-out for ReadMessage, while ReadPending above returns 0 for it.
    EXPECT_EQ(m_transport.ReadMessage(message, 20), -103);
    ASSERT_TRUE(m_sim->SendStates("T5"));
    EXPECT_EQ(m_transport.ReadMessage(message, 1000), 0);
    EXPECT_EQ(message[1], 7);
}

TEST_F(UsbDioTransportTest, EndlessUnsolicitedMessagesAreBounded)
{
    Add("serial=T6");
    OpenTransport("T6");
    UsbDioTimings timings;
    timings.transactLimitMs = 300;
    timings.pendingLimitMs = 150;
    m_transport.SetTimings(timings);
    ASSERT_TRUE(m_sim->SetStream("T6", true, 1));
    // More than 20 messages are sent first, so the exchange starts with a backlog and has to find
    // its reply behind it.
    ASSERT_TRUE(WaitFor([&] { return m_sim->GetStats("T6").unsolicitedSent > 20; }));

    // A reply among the stream is still found.
    UsbDioMessage request = Request(UsbDioCommand::Identify);
    UsbDioMessage reply;
    EXPECT_EQ(m_transport.Transact(request, reply), 0);
    // No reply at all: the exchange gives up, however long the stream goes on.
    ASSERT_TRUE(Fault("T6", "silent"));
    size_t handled = m_handled.size();
    auto start = Clock::now();
    EXPECT_EQ(m_transport.Transact(request, reply), -103);
    // The limit is 300 ms. The bound is far wider so that a slow machine does not fail the test,
    // yet an endless loop still would.
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_GT(m_handled.size(), handled) << "the stream was read meanwhile";
    // Reading unsolicited messages ends after its limit, or at once when a stop is asked.
    handled = m_handled.size();
    start = Clock::now();
    EXPECT_EQ(m_transport.ReadPending(100), 0);
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_GT(m_handled.size(), handled + 20);
    // With both limits at 60 s, only the stop check can end the next two calls within the 30 s
    // allowed below.
    timings.transactLimitMs = 60000;
    timings.pendingLimitMs = 60000;
    m_transport.SetTimings(timings);
    std::atomic<bool> stop{true};
    m_transport.SetStopCheck([&stop] { return stop.load(); });
    start = Clock::now();
    EXPECT_EQ(m_transport.ReadPending(10), 0);
    ASSERT_TRUE(Fault("T6", "silent"));
    // A stop gives -102 from an exchange, but plain 0 from ReadPending.
    EXPECT_EQ(m_transport.Transact(request, reply), -102);
    EXPECT_LT(MsSince(start), 30000) << "waited for the limit instead of the stop";
    EXPECT_GT(m_handled.size(), 20u);
}

}  // namespace
}  // namespace usbdiotest
