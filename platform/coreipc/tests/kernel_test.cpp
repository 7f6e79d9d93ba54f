/*
 * Runs the driver's kernel side inside the test process and checks it from both ends: the host's,
 * through open, ioctl, read, poll and mmap on the /dev/coreipc_* nodes, and the cores', through
 * the views that attachCore returns. The fixture installs a kernel over a temporary root before a
 * test and takes both away after it. Some tests pin down records, status codes and refusals one
 * call at a time; others run cores and host in parallel and judge by counters, payload order and
 * heap statistics. Processor 3 is the host, and 0 to 2 are the cores.
 */
#include "boardsys/sys.h"
#include "ipc/abi.h"
#include "ipc/abi_addr.h"
#include "coreipc/core.h"
#include "coreipc/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace coreipc;

// The fixture's name hides coreipc::Kernel, which is why k_ spells out the namespace.
class Kernel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/coreipc-kernel-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The system-call layer and the kernel get the same root; otherwise the device paths
        // opened by a test would not lead to the kernel installed here.
        boardsys::setRoot(root_);
        KernelOptions opt;
        opt.boardRoot = root_;
        k_ = installKernel(opt);
        ASSERT_NE(k_, nullptr);
    }
    void TearDown() override
    {
        // Descriptors are closed while the kernel behind them is still installed, and the
        // directory goes last, after the fixture has dropped its reference to the kernel. The
        // error code keeps a failed removal from throwing.
        for (int fd : fds_)
            boardsys::close(fd);
        uninstallKernel();
        k_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // Descriptors opened here are closed in TearDown. A test that closes one itself calls
    // boardsys::open directly, or the same number would be closed twice.
    int open(const char* path, int flags = O_RDWR)
    {
        const int fd = boardsys::open(path, flags);
        if (fd >= 0)
            fds_.push_back(fd);
        return fd;
    }
    std::string root_;
    std::shared_ptr<coreipc::Kernel> k_;
    std::vector<int> fds_;
};

TEST_F(Kernel, NodesAndTheMemoryFile)
{
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/dev/mem").c_str(), &st), 0);
    EXPECT_GE(uint64_t(st.st_size), uint64_t(0xB0000000u) + 0x08000000u);
    EXPECT_GE(open("/dev/coreipc_GateMP"), 0);
    // Cleared so that an ENOENT left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_LT(open("/dev/coreipc_Nothing"), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_LT(open("/dev/coreipc_GateMP", O_RDONLY), 0);
    EXPECT_EQ(errno, EACCES);
}

// One command per node: size is the record's length in bytes as the command number carries it, and
// statusFirst tells whether the status is the record's first word or its last.
struct DispatchCase {
    const char* path;
    uint32_t cmd;
    size_t size;
    bool statusFirst;
};

TEST_F(Kernel, CommandsAreDispatchedByTypeAndNumberAndTheStatusIsWrittenBack)
{
    const DispatchCase cases[] = {
        {"/dev/coreipc_GateMP", gateCmd(kGateGetDefaultRemote), 20, false},
        {"/dev/coreipc_HeapMemMP", heapMemCmd(kNrSetup), 28, false},
        {"/dev/coreipc_HeapBufMP", heapBufCmd(kNrSetup), 24, false},
        {"/dev/coreipc_NameServer", nsCmd(kNsSetup), 32, false},
        {"/dev/coreipc_SharedRegion", srCmd(kSrStart), 36, false},
        {"/dev/coreipc_MultiProc", kCmdMultiProcDestroy, 8, false},
        {"/dev/coreipc_Notify", kCmdNotifyDestroy, 4, true},
        {"/dev/coreipc_Osal", kCmdCacheWait, 16, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const int fd = open(c.path);
        ASSERT_GE(fd, 0);
        uint8_t rec[64];
        // The buffer is longer than the largest record in the table (36 bytes), so the byte just
        // past a record still holds 0xAA unless the dispatcher writes too far.
        std::memset(rec, 0xAA, sizeof rec);
        // An injected status makes the expected value the same for each node, whatever its handler
        // would answer.
        k_->injectStatus(c.cmd, -5);
        // The call itself returns 0 although the status is -5: a module's failure travels in the
        // record, and -1 with errno is for requests that cannot be dispatched.
        ASSERT_EQ(boardsys::ioctl(fd, c.cmd, rec), 0);
        int32_t st;
        // For the 20-byte GateMP record the status sits at offset 16; for Notify and Osal it sits
        // at 0.
        std::memcpy(&st, rec + (c.statusFirst ? 0 : c.size - 4), 4);
        EXPECT_EQ(st, -5);
        EXPECT_EQ(rec[c.size], 0xAA) << "nothing written past the record";
        // Another size in the number is another command.
        const uint32_t wrongSize = (c.cmd & ~0x3FFF0000u) | (uint32_t(c.size + 4) << 16);
        EXPECT_EQ(boardsys::ioctl(fd, wrongSize, rec), -1);
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_EQ(boardsys::ioctl(fd, c.cmd, nullptr), -1);
        EXPECT_EQ(errno, EFAULT);
    }
    // A command of one module is unknown on another's node.
    const int gate = open("/dev/coreipc_GateMP");
    uint8_t rec[64] = {};
    EXPECT_EQ(boardsys::ioctl(gate, nsCmd(kNsSetup), rec), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST_F(Kernel, NotifyQueueDeliversEventsAndAnExitPacketOnDetach)
{
    const int fd = open("/dev/coreipc_Notify");
    ASSERT_GE(fd, 0);
    // Only a key for the queue; it need not be the id of the running process.
    const uint32_t pid = 4242;
    NotifyPidCmd attach{0, pid};
    ASSERT_EQ(boardsys::ioctl(fd, kCmdNotifyFrontAttach, &attach), 0);
    ASSERT_EQ(attach.status, 0);
    // 7 and 9 stand in the places of the callback and its argument. The kernel does not call them
    // but hands them back in the packet, where they are checked below.
    NotifyRegisterCmd reg{0, 1, 0, 15, 7, 9, pid};
    ASSERT_EQ(boardsys::ioctl(fd, kCmdNotifyRegister, &reg), 0);
    ASSERT_EQ(reg.status, 0);

    // The queue commands carry status and process id: 8 bytes, and the number says so.
    NotifyPidCmd shortRec{0, pid};
    // The size field of this number is 4, while the record passed has 8 bytes.
    EXPECT_EQ(boardsys::ioctl(fd, 0xC004F35Du, &shortRec), -1);
    EXPECT_EQ(errno, ENOTTY);

    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(boardsys::poll(&p, 1, 0), 0) << "nothing queued yet";

    auto core = k_->attachCore(1);
    // Sent from a second thread because the read below blocks. If the event comes before the read,
    // it waits in the queue, so either order passes.
    std::thread sender([&] { core->sendEvent(3, 0, 15, 0xABCD, false); });
    NotifyEventPacket pkt{};
    // The process id is input and goes in before the read; the other fields come back from the
    // kernel.
    pkt.pid = pid;
    ASSERT_EQ(boardsys::read(fd, &pkt, sizeof pkt), ssize_t(sizeof pkt));  // blocks until sent
    sender.join();
    EXPECT_EQ(pkt.procId, 1);
    EXPECT_EQ(pkt.eventId, 15u);
    EXPECT_EQ(pkt.payload, 0xABCDu);
    EXPECT_EQ(pkt.fnNotifyCbck, 7u);
    EXPECT_EQ(pkt.cbckArg, 9u);
    EXPECT_EQ(pkt.isExit, 0);
    EXPECT_EQ(boardsys::poll(&p, 1, 0), 0) << "the packet was taken";

    // This event is left unread on purpose: the detach must keep what is queued and put the exit
    // packet behind it, so a reader can drain the queue and then stop.
    ASSERT_EQ(core->sendEvent(3, 0, 15, 1, false), 0);
    EXPECT_EQ(boardsys::poll(&p, 1, 0), 1);
    NotifyPidCmd detach{0, pid};
    ASSERT_EQ(boardsys::ioctl(fd, kCmdNotifyFrontDetach, &detach), 0);
    EXPECT_EQ(detach.status, 0);
    NotifyEventPacket a{}, b{};
    a.pid = b.pid = pid;
    ASSERT_EQ(boardsys::read(fd, &a, sizeof a), ssize_t(sizeof a));
    EXPECT_EQ(a.isExit, 0) << "queued before the detach";
    ASSERT_EQ(boardsys::read(fd, &b, sizeof b), ssize_t(sizeof b));
    EXPECT_EQ(b.isExit, 1);
    EXPECT_EQ(core->sendEvent(3, 0, 15, 2, false), kENotFound) << "registrations went with the detach";
    EXPECT_EQ(boardsys::read(fd, &b, 12), -1) << "a packet is 40 bytes";
}

TEST_F(Kernel, ClosingTheNotifyDeviceForgetsTheProcess)
{
    // Opened without the fixture's helper, since the test closes this descriptor itself.
    const int fd = boardsys::open("/dev/coreipc_Notify", O_RDWR);
    ASSERT_GE(fd, 0);
    NotifyPidCmd attach{0, 77};
    ASSERT_EQ(boardsys::ioctl(fd, kCmdNotifyFrontAttach, &attach), 0);
    NotifyRegisterCmd reg{0, 2, 0, 15, 1, 0, 77};
    ASSERT_EQ(boardsys::ioctl(fd, kCmdNotifyRegister, &reg), 0);
    auto core = k_->attachCore(2);
    // Shows that the registration works, so the kENotFound further down can only come from the
    // close. No detach is sent in between.
    EXPECT_EQ(core->sendEvent(3, 0, 15, 1, false), 0);
    boardsys::close(fd);
    EXPECT_EQ(core->sendEvent(3, 0, 15, 1, false), kENotFound);
}

TEST_F(Kernel, GateIsExclusiveAcrossCoresAndReentrantPerThread)
{
    const int fd = open("/dev/coreipc_GateMP");
    GateMPCmd setup{};
    ASSERT_EQ(boardsys::ioctl(fd, gateCmd(kNrSetup), &setup), 0);
    GateMPParamsWire params{};
    params.regionId = 0;
    uint8_t copy[kGateCreateRecordSize] = {};
    std::memcpy(copy, &params, sizeof params);
    // Addresses in the command records are 32 bits wide, so the parameters and the name are passed
    // through LowArg, which gives each such an address.
    LowArg rec(copy, sizeof copy);
    const char name[] = "g";
    LowArg n(name, sizeof name);
    GateMPCmd create{};
    std::memcpy(copy, &params, sizeof params);
    // The name is set through rec.ptr() because args[1] carries that record's address. The length
    // in args[2] counts the terminating zero, so it is 2 for "g".
    static_cast<GateMPParamsWire*>(rec.ptr())->name = n.addr();
    create.args[1] = rec.addr();
    create.args[2] = sizeof name;
    // No shared address is offered, which leaves it to the kernel to place the gate.
    create.args[3] = kInvalidSRPtr;
    ASSERT_EQ(boardsys::ioctl(fd, gateCmd(kNrCreate), &create), 0);
    ASSERT_EQ(create.status, 0);
    const uint32_t gate = create.args[0];

    auto dsp = k_->attachCore(0);
    auto vpss = k_->attachCore(2);
    uint32_t h0 = 0, h2 = 0;
    ASSERT_EQ(dsp->gateOpen("g", &h0), 0);
    // One core opens the gate by name and the other by shared address, which the host asks for
    // with the handle in args[0] and finds in args[1]. Both must end up with the host's handle.
    ASSERT_EQ(vpss->gateOpenByAddr(create.args[0] ? [&] {
        GateMPCmd q{};
        q.args[0] = gate;
        boardsys::ioctl(fd, gateCmd(kGateGetSharedAddr), &q);
        return q.args[1];
    }() : 0, &h2), 0);
    EXPECT_EQ(h0, gate);
    EXPECT_EQ(h2, gate);

    // Deliberately a plain integer: the gate alone keeps the three threads apart, and an increment
    // lost to an overlap would leave the sum below 30000.
    uint32_t counter = 0;
    constexpr int kRounds = 10000;
    auto work = [&](CoreView* core, uint32_t h) {
        for (int i = 0; i < kRounds; ++i) {
            uint32_t k1 = 0, k2 = 0;
            ASSERT_EQ(core->gateEnter(h, &k1), 0);
            ASSERT_EQ(core->gateEnter(h, &k2), 0);  // nested
            ++counter;
            // The keys go back in reverse order, the inner one first. The gate stays held until
            // the outer key is returned.
            ASSERT_EQ(core->gateLeave(h, k2), 0);
            ASSERT_EQ(core->gateLeave(h, k1), 0);
        }
    };
    std::thread t0(work, dsp.get(), h0);
    std::thread t2(work, vpss.get(), h2);
    std::thread host([&] {
        for (int i = 0; i < kRounds; ++i) {
            GateMPCmd e{};
            e.args[0] = gate;
            boardsys::ioctl(fd, gateCmd(kGateEnter), &e);
            ++counter;
            GateMPCmd l{};
            l.args[0] = gate;
            // The key that the enter wrote to args[1] is what the leave must present.
            l.args[1] = e.args[1];
            boardsys::ioctl(fd, gateCmd(kGateLeave), &l);
        }
    });
    t0.join();
    t2.join();
    host.join();
    EXPECT_EQ(counter, 3u * kRounds);

    uint32_t key = 0;
    ASSERT_EQ(dsp->gateEnter(h0, &key), 0);
    // A refused leave must not open the gate, as the last leave of this test still has to succeed
    // with the right key.
    EXPECT_EQ(dsp->gateLeave(h0, key + 1), kEFail) << "out of order";
    // The key is correct here, but thread and core are not those that entered, so knowing the key
    // is not enough.
    std::thread stranger([&] { EXPECT_EQ(vpss->gateLeave(h2, key), kEFail) << "not the owner"; });
    stranger.join();
    EXPECT_EQ(dsp->gateLeave(h0, key), 0);
}

TEST_F(Kernel, RegionHeapStatisticsAndRefusals)
{
    auto core = k_->attachCore(1);
    uint32_t heap = 0;
    ASSERT_EQ(core->regionHeap(1, &heap), 0);
    const uint32_t len = k_->options().regions[1].len;
    MemoryStatsWire st{};
    ASSERT_EQ(core->heapStats(heap, &st), 0);
    EXPECT_EQ(st.totalSize, len);
    // Nothing is reserved in region 1, so its heap starts with the whole region free.
    EXPECT_EQ(st.totalFreeSize, len);

    const uint32_t a = core->heapAlloc(heap, 100, 0);
    const uint32_t b = core->heapAlloc(heap, 100, 4096);
    ASSERT_NE(a, kInvalidSRPtr);
    ASSERT_NE(b, kInvalidSRPtr);
    uint32_t pb = 0;
    // The alignment is asked of the physical address, so the shared pointer is first turned into a
    // kernel pointer and then into that address.
    ASSERT_TRUE(core->toPhys(core->ptr(b), &pb));
    EXPECT_EQ(pb % 4096, 0u);
    ASSERT_EQ(core->heapStats(heap, &st), 0);
    // 100 rounds up to 104, twice, so 208 bytes are in use. The gap left in front of the block
    // aligned to 4096 still counts as free.
    EXPECT_EQ(st.totalFreeSize, len - 2 * 104);  // sizes round to 8 bytes
    EXPECT_EQ(core->heapAlloc(heap, len, 0), kInvalidSRPtr);
    EXPECT_EQ(core->heapAlloc(heap, 8, 3), kInvalidSRPtr) << "alignment not a power of two";
    // The size passed is the one asked for (100) and not the rounded 104.
    EXPECT_EQ(core->heapFree(heap, a, 100), 0);
    EXPECT_EQ(core->heapFree(heap, a, 100), kEInvalidArg) << "freed twice";
    EXPECT_EQ(core->heapFree(heap, b + 8, 100), kEInvalidArg) << "not a block start";
    EXPECT_EQ(core->heapFree(heap, b, 100), 0);
    ASSERT_EQ(core->heapStats(heap, &st), 0);
    EXPECT_EQ(st.totalFreeSize, len);
    // The largest free piece equals the region again, so the freed blocks were merged with their
    // neighbours and did not stay as fragments.
    EXPECT_EQ(st.largestFreeSize, len);
}

TEST_F(Kernel, PhysicalMappingsLieBelow4GiB)
{
    const int fd = open("/dev/coreipc_Osal");
    const uint32_t phys = k_->options().regions[0].phys;
    // The offset of the mapping is the physical address itself.
    void* p = boardsys::mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, phys);
    ASSERT_NE(p, MAP_FAILED);
    uint32_t low = 0;
    // Checks the last byte of the 0x2000 mapped: if its address fits in 32 bits, the whole mapping
    // does.
    EXPECT_TRUE(toU32(static_cast<char*>(p) + 0x1FFF, &low));
    auto core = k_->attachCore(0);
    std::memcpy(p, "xyz", 4);
    // The core reads through its own view what the host wrote through the mapping, so both must
    // reach the same memory.
    EXPECT_STREQ(static_cast<char*>(core->phys(phys)), "xyz");
    boardsys::munmap(p, 0x2000);
    EXPECT_EQ(boardsys::mmap(nullptr, 0x1000, PROT_READ, MAP_SHARED, fd, 0xFFFFF000), MAP_FAILED);
    // The offset must lie on a page boundary, and phys + 1 does not.
    EXPECT_EQ(boardsys::mmap(nullptr, 0x1000, PROT_READ, MAP_SHARED, fd, phys + 1), MAP_FAILED);
    const int gate = open("/dev/coreipc_GateMP");
    // The page is the one that Osal mapped above; through the GateMP node it is refused.
    EXPECT_EQ(boardsys::mmap(nullptr, 0x1000, PROT_READ, MAP_SHARED, gate, phys), MAP_FAILED);
}

// Each module guards its own state: requests that cross modules (messages
// from a region heap, a list inside its gate, gates placed in a region heap)
// run at once from two cores and the host, and leave nothing behind.
TEST_F(Kernel, ModulesServeCoresAndTheHostAtOnce)
{
    constexpr int kRounds = 2000;
    auto dsp = k_->attachCore(0);
    auto video = k_->attachCore(1);
    uint32_t heap0 = 0, heap1 = 0;
    ASSERT_EQ(dsp->regionHeap(0, &heap0), 0);
    ASSERT_EQ(dsp->regionHeap(1, &heap1), 0);
    // Ties heap 0 to MessageQ's heap id 0, the id that the sender passes to msgAlloc.
    ASSERT_EQ(dsp->msgqRegisterHeap(heap0, 0), 0);
    uint32_t queue = 0, queueId = 0;
    ASSERT_EQ(video->msgqCreate("VIDEO_MSGQ", &queue, &queueId), 0);

    const int gates = open("/dev/coreipc_GateMP");
    const int regions = open("/dev/coreipc_SharedRegion");
    GateMPParamsWire params{};
    LowArg rec(&params, sizeof params);
    // Gives the new gate's handle, or 0 on failure. The gates have no name, so the same parameter
    // record serves repeated calls.
    auto createGate = [&] {
        GateMPCmd c{};
        c.args[1] = rec.addr();
        c.args[3] = kInvalidSRPtr;
        boardsys::ioctl(gates, gateCmd(kNrCreate), &c);
        return c.status == 0 ? c.args[0] : 0;
    };
    const uint32_t listGate = createGate();
    ASSERT_NE(listGate, 0u);
    uint32_t list = 0;
    ASSERT_EQ(video->listCreate("L", 1, listGate, &list), 0);
    // Taken after the queue, the list and its gate exist, so their memory is part of the baseline
    // and only what the threads leave behind can make a difference.
    MemoryStatsWire before0{}, before1{};
    ASSERT_EQ(dsp->heapStats(heap0, &before0), 0);
    ASSERT_EQ(dsp->heapStats(heap1, &before1), 0);

    // Counted from four threads, hence atomic; the threads count failures and go on or stop, and
    // the verdict is given once after the joins.
    std::atomic<int> faults{0};
    std::thread sender([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto* m = static_cast<MessageQMsgHeader*>(dsp->msgAlloc(0, 64));
            if (!m) {
                ++faults;
                continue;
            }
            m->msgId = static_cast<uint16_t>(i);
            if (dsp->msgPut(queueId, m) != 0)
                ++faults;
        }
    });
    std::thread receiver([&] {
        for (int i = 0; i < kRounds; ++i) {
            void* m = nullptr;
            // The time limit of 10000 turns a lost message into a fault, where an endless wait
            // would hang the join.
            if (video->msgGet(queue, &m, 10000) != 0 || !m) {
                ++faults;
                break;
            }
            // With a single sender and a single receiver the ids must arrive as 0, 1, 2 and so on.
            if (static_cast<MessageQMsgHeader*>(m)->msgId != static_cast<uint16_t>(i))
                ++faults;  // out of order
            video->msgFree(m);
        }
    });
    std::thread lister([&] {
        for (int i = 0; i < kRounds; ++i) {
            const uint32_t sp = video->heapAlloc(heap1, 32, 0);
            if (video->listPutTail(list, video->ptr(sp)) != 0)
                ++faults;
            void* e = video->listGetHead(list);
            // No other thread touches this list, so the head must be the element just put. Its
            // block is freed only after it has left the list.
            if (!e || video->srptr(e) != sp || video->heapFree(heap1, sp, 32) != 0)
                ++faults;
        }
    });
    std::thread host([&] {
        // Gate records come from the heap that the messages use, so this thread competes with the
        // sender and the receiver for it.
        for (int i = 0; i < kRounds / 10; ++i) {
            GateMPCmd d{};
            d.args[0] = createGate();
            if (boardsys::ioctl(gates, gateCmd(kNrDelete), &d) != 0 || d.status != 0)
                ++faults;
            SharedRegionCmd h{};
            // The zeroed record asks for region 0 in args[0], and the answer comes back in
            // args[1].
            if (boardsys::ioctl(regions, srCmd(kSrGetHeap), &h) != 0 || h.status != 0 || h.args[1] != heap0)
                ++faults;
        }
    });
    sender.join();
    receiver.join();
    lister.join();
    host.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_TRUE(video->listEmpty(list));
    MemoryStatsWire after0{}, after1{};
    ASSERT_EQ(dsp->heapStats(heap0, &after0), 0);
    ASSERT_EQ(dsp->heapStats(heap1, &after1), 0);
    EXPECT_EQ(after0.totalFreeSize, before0.totalFreeSize) << "messages and gate records went back";
    EXPECT_EQ(after1.totalFreeSize, before1.totalFreeSize) << "list elements went back";
}

// Each core takes its own events, in order, and a kick ends only its core's
// wait (sticky when no wait is under way); a send that waits for the previous
// event to be taken returns once the core took it.
TEST_F(Kernel, CoreEventsKicksAndClearWaits)
{
    // The waits may last longer (60 s) than the test allows for their end (30 s), so a wait that
    // is over in time was ended by a kick or an event and not by its own timeout.
    constexpr auto kLong = std::chrono::seconds(60);
    constexpr auto kGenerous = std::chrono::seconds(30);
    auto dsp = k_->attachCore(0);
    auto video = k_->attachCore(1);
    auto vpss = k_->attachCore(2);
    ASSERT_EQ(dsp->registerEvent(1, 0, 15), 0);
    ASSERT_EQ(vpss->registerEvent(1, 0, 15), 0);
    ASSERT_EQ(vpss->registerEvent(1, 0, 16), 0);

    // The sends to the two cores and the two event numbers are interleaved, so a queue shared
    // between cores would show up as a wrong payload.
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(video->sendEvent(0, 0, 15, 100 + i, false), 0);
        ASSERT_EQ(video->sendEvent(2, 0, 15, 200 + i, false), 0);
        ASSERT_EQ(video->sendEvent(2, 0, 16, 300 + i, false), 0);
    }
    CoreEvent ev;
    for (uint32_t i = 0; i < 3; ++i) {
        // A zero timeout is enough, because the event is queued by the time sendEvent returns.
        ASSERT_TRUE(dsp->waitEvent(&ev, std::chrono::milliseconds(0)));
        EXPECT_EQ(ev.payload, 100 + i);
        EXPECT_EQ(ev.srcProcId, 1);
    }
    EXPECT_FALSE(dsp->waitEvent(&ev, std::chrono::milliseconds(0))) << "the other core's events stay with it";

    // A kick ends the wait under way of its own core only.
    auto waiting = std::async(std::launch::async, [&] { return dsp->waitEvent(&ev, kLong); });
    // The other thread may not have reached its wait yet. A kick is remembered until a wait uses
    // it up, so the outcome is the same.
    dsp->kickWait();
    ASSERT_EQ(waiting.wait_for(kGenerous), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    // The kick went to the other core: these six events are still there, and the two event numbers
    // come out in the order they were sent, 200, 300, 201 and so on.
    for (uint32_t i = 0; i < 3; ++i) {
        CoreEvent a, b;
        ASSERT_TRUE(vpss->waitEvent(&a, std::chrono::milliseconds(0)));
        ASSERT_TRUE(vpss->waitEvent(&b, std::chrono::milliseconds(0)));
        EXPECT_EQ(a.payload, 200 + i);
        EXPECT_EQ(b.payload, 300 + i);
    }

    // A kick before the wait ends the next one; events queued behind it are kept.
    vpss->kickWait();
    // Returns at once despite the long limit and uses up the kick, so the next wait gets its
    // event.
    EXPECT_FALSE(vpss->waitEvent(&ev, kLong));
    ASSERT_EQ(video->sendEvent(2, 0, 15, 7, false), 0);
    ASSERT_TRUE(vpss->waitEvent(&ev, std::chrono::milliseconds(0)));
    EXPECT_EQ(ev.payload, 7u);

    // A wait for the previous event to be taken ends when the core takes it.
    ASSERT_EQ(video->sendEvent(0, 0, 15, 1, true), 0);
    auto second = std::async(std::launch::async, [&] { return video->sendEvent(0, 0, 15, 2, true); });
    // Taking payload 1 releases the second sender. If that thread starts late, it finds the event
    // already taken and passes as well.
    ASSERT_TRUE(dsp->waitEvent(&ev, kLong));
    EXPECT_EQ(ev.payload, 1u);
    ASSERT_EQ(second.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(second.get(), 0);
    ASSERT_TRUE(dsp->waitEvent(&ev, kLong));
    EXPECT_EQ(ev.payload, 2u);
}

// A core that goes while a sender waits for its previous event to be taken
// lets the sender go.
TEST_F(Kernel, CoreDetachEndsAClearWait)
{
    auto video = k_->attachCore(1);
    auto vpss = k_->attachCore(2);
    ASSERT_EQ(vpss->registerEvent(1, 0, 15), 0);
    // Left untaken, so the next send, which asks to wait for it, has something to wait on.
    ASSERT_EQ(video->sendEvent(2, 0, 15, 1, false), 0);
    auto sender = std::async(std::launch::async, [&] { return video->sendEvent(2, 0, 15, 2, true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely waiting by now; either way it must return
    // Dropping the view detaches the core, and with it goes the one reader that could have taken
    // the event.
    vpss.reset();
    ASSERT_EQ(sender.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(sender.get(), 0) << "nobody listens on a detached core";
}

TEST_F(Kernel, CoreViewsOfOtherProcessorsOnly)
{
    EXPECT_EQ(k_->attachCore(3), nullptr) << "the host is not a core";
    EXPECT_EQ(k_->attachCore(4), nullptr);
    auto core = k_->attachCore(2);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->ptr(kInvalidSRPtr), nullptr);
    // The address of a local variable lies outside the chip's memory, so it has no shared pointer.
    EXPECT_EQ(core->srptr(&core), kInvalidSRPtr);
    CoreEvent ev;
    EXPECT_FALSE(core->waitEvent(&ev, std::chrono::milliseconds(0)));
}

}  // namespace

namespace {

// Compares only the start of each line, since what follows, such as a queue's id, differs between
// runs. An empty list gives false.
bool hasLine(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const auto& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// What a chain makes (lists, queues, heap blocks) shows in the snapshot; taken back, the snapshot is the
// one from before (the leak check of the use-case program relies on it).
TEST_F(Kernel, SnapshotShowsListsQueuesNamesAndHeapUse)
{
    auto core = k_->attachCore(2);
    uint32_t gate = 0, list = 0, heap = 0, queue = 0, queueId = 0;
    uint32_t heap0 = 0;
    ASSERT_EQ(core->regionHeap(0, &heap0), 0);
    ASSERT_EQ(core->regionHeap(1, &heap), 0);
    const KernelSnapshot before = k_->snapshot();
    EXPECT_EQ(before.heaps.size(), 2u) << "the heaps of regions 0 and 1";

    // The gate is made before the list because the list takes its handle, and further down the
    // list is deleted before the gate.
    ASSERT_EQ(core->gateCreate(0, &gate), 0);
    ASSERT_EQ(core->listCreate("snapList", 0, gate, &list), 0);
    const uint32_t block = core->heapAlloc(heap, 4096, 128);
    ASSERT_NE(block, kInvalidSRPtr);
    // The list links elements that lie in the caller's own memory, so this block must stay
    // allocated until listGetHead has taken it out.
    const uint32_t elemBlock = core->heapAlloc(heap, 64, 128);
    ASSERT_EQ(core->listPutTail(list, core->ptr(elemBlock)), 0);
    ASSERT_EQ(core->msgqCreate("snapQueue", &queue, &queueId), 0);

    const KernelSnapshot during = k_->snapshot();
    EXPECT_TRUE(hasLine(during.lists, "snapList elements 1")) << ::testing::PrintToString(during.lists);
    EXPECT_TRUE(hasLine(during.queues, "snapQueue id 0x")) << ::testing::PrintToString(during.queues);
    EXPECT_NE(during.heaps, before.heaps) << "two blocks of region 1's heap in use";

    EXPECT_EQ(core->listGetHead(list), core->ptr(elemBlock));
    ASSERT_EQ(core->heapFree(heap, elemBlock, 64), 0);
    ASSERT_EQ(core->heapFree(heap, block, 4096), 0);
    ASSERT_EQ(core->listDelete(list), 0);
    ASSERT_EQ(core->gateDelete(gate), 0);
    ASSERT_EQ(core->msgqDelete(queue), 0);
    const KernelSnapshot after = k_->snapshot();
    // The heap lines are compared in full, so a block still in use would show up here even if the
    // lists and queues were gone.
    EXPECT_EQ(after.heaps, before.heaps);
    EXPECT_EQ(after.lists, before.lists);
    EXPECT_EQ(after.queues, before.queues);
}

}  // namespace
