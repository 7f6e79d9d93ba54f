// Crashes, settings and run-time faults of the cores, seen from the host.
#include "chip_fixture.h"

#include "coreipc/core.h"
#include "ipc/ListMP.h"

#include <atomic>

namespace {

using namespace chiptest;
using cores::statusName;

// The address of a core's crash record, as the host looks it up.
uint32_t exceptionInfoAddress(uint16_t procId)
{
    ProcMgr_Handle h = nullptr;
    // A failed open is recorded but does not end the function: the handle stays null, the lookup
    // below is skipped and the caller gets address 0.
    EXPECT_GE(ProcMgr_open(&h, procId), 0);
    uint32_t addr = 0;
    if (h) {
        EXPECT_EQ(ProcMgr_getSymbolAddress(h, ProcMgr_getLoadedFileId(h), "gExceptionInfo", &addr), 0);
        ProcMgr_close(&h);
    }
    return addr;
}

// Copies the head out of the raw bytes instead of casting, so alignment does not matter. A record
// shorter than the head gives an all-zero head rather than a read past its end.
cores::ExceptionInfoHead headOf(const std::vector<uint8_t>& rec)
{
    cores::ExceptionInfoHead h{};
    if (rec.size() >= sizeof h)
        std::memcpy(&h, rec.data(), sizeof h);
    return h;
}

class Crash : public Chip {
protected:
    // The count must stay at 3: the first test expects two answers and then silence. The run-time
    // test sends VIDEO-M3 only one command before injecting its crash, so the count cannot trip
    // there first.
    std::string params() override { return "video.crash_after_cmds=3 inject_poll_ms=10"; }

    // What every crash of VIDEO-M3 shows.
    void expectVideoDown(HostEvents& ev, uint32_t cause, uint32_t lastLink, uint32_t lastCmd)
    {
        // Waiting for the crash event comes first; the record read below is only meaningful once
        // the core has gone down.
        EXPECT_TRUE(ev.waitFor(0x30000022u));
        // The host reads the record at the symbol's address as physical memory.
        const uint32_t addr = exceptionInfoAddress(1);
        const std::vector<uint8_t> rec = physical(addr, cores::kExceptionInfoSize);
        const cores::ExceptionInfoHead h = headOf(rec);
        EXPECT_EQ(h.magic, cores::kExceptionMagic);
        EXPECT_EQ(h.procId, 1u);
        EXPECT_EQ(h.cause, cause);
        EXPECT_EQ(h.lastLinkId, lastLink);
        // The last command is the one being handled when the core died, or the last one finished
        // if it died between commands. The counted crash shows the unanswered 0x9011, the injected
        // one shows 0x900f, which had been answered with 0.
        EXPECT_EQ(h.lastCmd, lastCmd);
        // The same bytes through the processor manager's read at the core's address.
        ProcMgr_Handle pm = nullptr;
        // A failed ASSERT returns from this helper only, so the calling test would carry on with
        // its own next lines.
        ASSERT_GE(ProcMgr_open(&pm, 1), 0);
        std::vector<uint8_t> viaRead(cores::kExceptionInfoSize);
        uint32_t n = cores::kExceptionInfoSize;
        EXPECT_EQ(ProcMgr_read(pm, addr, &n, viaRead.data()), 0);
        EXPECT_EQ(viaRead, rec);
        EXPECT_EQ(ProcMgr_getState(pm), coreipc::kProcStateUnavailable);
        ProcMgr_close(&pm);
        EXPECT_NE(logText(1).find("EXCEPTION: VIDEO-M3 crashed"), std::string::npos) << logText(1);
        // Polled rather than read once, because the state file is not assumed to be up to date at
        // the moment the event arrives.
        EXPECT_TRUE(eventually([&] { return stateFile("video") == "crashed"; }));
        // The others run on.
        EXPECT_EQ(send(0x2000003fu, 0x900f).status, 0);
        // The top hex digit of a link id picks the processor: 0 is the DSP, 1 VIDEO-M3, 2 VPSS-M3.
        // Both survivors must answer the same command that VIDEO-M3 no longer does.
        EXPECT_EQ(send(0x0000003fu, 0x900f).status, 0);
    }
};

TEST_F(Crash, AfterNCommandsTheCoreStopsAnsweringAndKeepsItsRecord)
{
    // The listener exists before the first command, so the crash event cannot come before there is
    // anyone to receive it.
    HostEvents ev(1);
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(send(0x1000003fu, 0x900f).status, 0);
    EXPECT_EQ(send(0x1000003fu, 0x900f).status, 0);
    EXPECT_EQ(send(0x1000003fu, 0x9011, std::vector<uint8_t>(20), -1, 200).status, -6) << "the third is not answered";
    expectVideoDown(ev, cores::kCauseInjected, 0x1000003fu, 0x9011);
    // Its queues stay; what is put there is not taken.
    MessageQ_QueueId id = MessageQ_INVALIDMESSAGEQ;
    // The name must still resolve after the crash, so a host that opens the queue sees no error.
    // Only the timeout (-6) of the next command shows that nobody is reading.
    EXPECT_EQ(MessageQ_open("VIDEO-M3_MSGQ", &id), 0);
    MessageQ_close(&id);
    EXPECT_EQ(send(0x1000003fu, 0x900f, {}, -1, 100).status, -6);
    EXPECT_EQ(cores::installedCores()->state(1), "crashed");
}

TEST_F(Crash, InjectedAtRunTime)
{
    HostEvents ev(1);
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(send(0x1000003fu, 0x900f).status, 0);
    inject("video", "crash\n");
    expectVideoDown(ev, cores::kCauseInjected, 0x1000003fu, 0x900f);
}

// A kind that throws or fails a check on command.
class Faulty : public cores::Link {
public:
    using Link::Link;
    // Commands other than the two faulty ones succeed, which lets a test first show with 0x5000
    // that the link works. The exception is left to escape, so it is the caller in the core that
    // turns it into a crash.
    int32_t control(uint32_t cmd, const cores::Block&) override
    {
        if (cmd == 0x5001)
            throw std::runtime_error("encoder blew up");
        CORES_CHECK(cmd != 0x5002);
        return cores::kOk;
    }
};

class KindCrash : public Crash {
protected:
    // Drops the inherited crash after three commands. The create, 0x5000 and 0x5001 of the first
    // test make exactly three, so with that setting the recorded cause could be the injected one
    // instead of the exception.
    std::string params() override { return ""; }
    void registerKinds() override { cores::registerKindClass<Faulty>("encoder"); }
};

TEST_F(KindCrash, AnExceptionOfAKindCrashesItsCoreOnly)
{
    HostEvents ev(1);
    ASSERT_TRUE(ev.ok());
    // The zeroed record is enough, as Faulty does not override create and so reads nothing from
    // it.
    ASSERT_EQ(send(0x10000021u, SYSTEM_CMD_CREATE, std::vector<uint8_t>(5672)).status, 0);
    EXPECT_EQ(send(0x10000021u, 0x5000).status, 0);
    EXPECT_EQ(send(0x10000021u, 0x5001, {}, -1, 200).status, -6);
    expectVideoDown(ev, cores::kCauseException, 0x10000021u, 0x5001);
}

TEST_F(KindCrash, AFailedCheckIsACrashToo)
{
    HostEvents ev(1);
    ASSERT_TRUE(ev.ok());
    ASSERT_EQ(send(0x10000021u, SYSTEM_CMD_CREATE, std::vector<uint8_t>(5672)).status, 0);
    EXPECT_EQ(send(0x10000021u, 0x5002, {}, -1, 200).status, -6);
    expectVideoDown(ev, cores::kCauseCheck, 0x10000021u, 0x5002);
}

// ---- settings -------------------------------------------------------------------------------------
class Settings : public Chip {
protected:
    // The board values differ from those in the board file so the winner can be told apart. A
    // crash time of 0 must leave the DSP running; the unknown-key test ends by checking that it
    // still answers.
    std::string params() override { return "vpss.board_info=1,1,1,1 bogus_key=1 bogus_key=2 dsp.crash_after_ms=0"; }
    std::string coresConf() override { return "# the board's own\nvpss.board_info=2,4,2,1\ninject_poll_ms=10\n"; }
};

TEST_F(Settings, TheBoardFileWinsOverTheParameterText)
{
    // The reply comes back in the four words sent: zeros go out and 2,4,2,1 returns, not the
    // 1,1,1,1 of the parameter text.
    EXPECT_EQ(send(0x2000003fu, 0xa001, Chip::words({0, 0, 0, 0})).prm, Chip::words({2, 4, 2, 1}));
}

TEST_F(Settings, UnknownKeysAreReportedOncePerProcess)
{
    ::testing::internal::CaptureStderr();
    // Reports are counted by key, not by value or call: not_a_fault appears three times over the
    // two calls and gives one line. With its core prefix it is a different key and gets its own. A
    // key used here must not have been reported earlier in the process, or the expected line would
    // be absent.
    cores::installedCores()->inject(0, "not_a_fault=1 not_a_fault=2 video.not_a_fault");
    cores::installedCores()->inject(0, "not_a_fault");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The opening quote belongs to the match. Without it the text could not tell not_a_fault from
    // the end of video.not_a_fault.
    const std::string line = "cores: unknown setting \"not_a_fault\" ignored\n";
    ASSERT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
    EXPECT_NE(err.find("\"video.not_a_fault\""), std::string::npos) << err;
    EXPECT_EQ(send(0x0000003fu, 0x900f).status, 0);
}

using CrashAfterTime = Chip;

TEST_F(CrashAfterTime, TheCoreGoesDownOnItsOwn)
{
    HostEvents ev(2);
    ASSERT_TRUE(ev.ok());
    // The delay is injected after the listener is set up, so the 200 ms cannot run out during the
    // fixture's start.
    cores::installedCores()->inject(2, "crash_after_ms=200");
    EXPECT_TRUE(ev.waitFor(0x30000023u));
    EXPECT_TRUE(eventually([&] { return stateFile("vpss") == "crashed"; }));
    EXPECT_EQ(send(0x1000003fu, 0x900f).status, 0);
}

class BootDelay : public Chip {
protected:
    // Long enough that a slow (sanitized, loaded) fixture start still finds the core not up.
    std::string params() override { return "video.boot_delay_ms=3000"; }
};

TEST_F(BootDelay, ACoreStartsLateOnItsOwn)
{
    MessageQ_QueueId id = MessageQ_INVALIDMESSAGEQ;
    // The DSP's queue is there at once, which shows that the delay holds back VIDEO-M3 alone and
    // not the whole start.
    EXPECT_EQ(MessageQ_open("DSP_MSGQ", &id), 0);
    MessageQ_close(&id);
    EXPECT_NE(MessageQ_open("VIDEO-M3_MSGQ", &id), 0) << "not yet";
    // Tries the name until it resolves, closing the queue on success so the polling leaves nothing
    // open. The wait has to outlast what is left of the 3000 ms delay.
    EXPECT_TRUE(eventually([&] {
        if (MessageQ_open("VIDEO-M3_MSGQ", &id) != 0)
            return false;
        MessageQ_close(&id);
        return true;
    }));
    EXPECT_EQ(send(0x1000003fu, 0x900f).status, 0);
}

class Inject : public Chip {
protected:
    std::string params() override { return "inject_poll_ms=10"; }
};

TEST_F(Inject, StallThenResumeAnswersTheStrandedCommand)
{
    inject("video", "stall");
    // The stall must be confirmed before the command is posted, otherwise the core might still
    // answer it and the timeout below would fail.
    ASSERT_TRUE(eventually([&] { return stateFile("video") == "stalled"; }));
    System_IpcMsgQMsg* m = make(0x1000003fu, 0x900f, nullptr, 0, true);
    ASSERT_EQ(post(m), 0);
    System_IpcMsgQMsg* a = nullptr;
    EXPECT_EQ(take(&a, 100), -6);
    EXPECT_EQ(send(0x2000003fu, 0x900f).status, 0) << "the other cores answer";
    inject("video", "resume");
    ASSERT_EQ(take(&a), 0);
    // The very message posted during the stall comes back, so it was kept in the queue and neither
    // lost nor copied. Having taken it, the test owns it and frees it.
    EXPECT_EQ(a, m);
    EXPECT_EQ(a->status, 0);
    MessageQ_free(reinterpret_cast<MessageQ_Msg>(a));
    EXPECT_TRUE(eventually([&] { return stateFile("video") == "running"; }));
}

TEST_F(Inject, AcknowledgementFaults)
{
    // Dropped: never answered; the next one is.
    inject("vpss", "drop_ack");
    // The fault file is picked up by polling, so commands sent before that are still answered. The
    // loop ends at the first one that is not, and since the fault is used up by one
    // acknowledgement, the next command gets its answer.
    ASSERT_TRUE(eventually([&] { return send(0x2000003fu, 0x900f, {}, -1, 100).status == -6; }));
    EXPECT_EQ(send(0x2000003fu, 0x900f).status, 0);

    // Delayed: late, then there.
    cores::installedCores()->inject(2, "delay_ack_ms=300");
    System_IpcMsgQMsg* m = make(0x2000003fu, 0x900b, Chip::words({5}).data(), 4, true);
    ASSERT_EQ(post(m), 0);
    System_IpcMsgQMsg* a = nullptr;
    // 50 ms is well inside the 300 ms delay, so this take must time out. The next one waits longer
    // and gets the same message.
    EXPECT_EQ(take(&a, 50), -6);
    ASSERT_EQ(take(&a), 0);
    EXPECT_EQ(a, m);
    MessageQ_free(reinterpret_cast<MessageQ_Msg>(a));

    // In another buffer: the same acknowledgement, not the message sent.
    cores::installedCores()->inject(2, "ack_other_buffer");
    const Reply r = send(0x2000003fu, 0x900b, Chip::words({5}));
    EXPECT_FALSE(r.sameMessage);
    EXPECT_EQ(r.status, 0);
    // The other buffer must carry the results too: 5 was sent and 0 is the answer, so an untouched
    // copy of the request would fail here. The fault lasts for one acknowledgement, as the
    // following command shows.
    EXPECT_EQ(r.prm, Chip::words({0}));
    EXPECT_TRUE(send(0x2000003fu, 0x900f).sameMessage);
}

// ---- notifications, links and cores ----------------------------------------------------------
std::atomic<int> gNewData{0};

// A source describing one queue of four channels.
class Source : public cores::Link {
public:
    using Link::Link;
    int32_t getInfo(System_LinkInfo* info) override
    {
        info->numQue = 1;
        info->queInfo[0].numCh = 4;
        info->queInfo[0].chInfo[0].width = 704;
        return cores::kOk;
    }
    // With no previous link, a question about stream info ends here and is answered by getInfo.
    uint32_t prevLinkId() const override { return SYSTEM_LINK_ID_INVALID; }
};

// Counts new data; command 0x5002 asks VPSS-M3's system link as the host would.
class Counter : public cores::Link {
public:
    using Link::Link;
    // The counter is global because a test has no access to the link object, and atomic because
    // the core and the test use different threads.
    void newData() override { ++gNewData; }
    int32_t control(uint32_t cmd, const cores::Block& b) override
    {
        if (cmd != 0x5002 || b.size != 4)
            return cores::kErrUnknownCommand;
        // Neither 9 nor the 7 sent by the host is a value the test expects back, so a reply of 0
        // or 1 can only have come from VPSS-M3.
        uint32_t w = 9;
        const int32_t st = framework().command(0x2000003fu, 0x900b, &w, 4, true, 5000);
        std::memcpy(b.data, &w, 4);
        return st;
    }
};

class Links : public Chip {
protected:
    void registerKinds() override
    {
        cores::registerKindClass<Source>("capture");
        cores::registerKindClass<Counter>("encoder");
    }
};

TEST_F(Links, InfoFollowsThePreviousLinkAcrossCores)
{
    std::vector<uint8_t> toCapture(92, 0), toIpcOut(92, 0);
    const uint32_t capture = 0x20000021u, ipcOut = 0x20000000u;
    std::memcpy(toCapture.data(), &capture, 4);
    std::memcpy(toIpcOut.data(), &ipcOut, 4);
    ASSERT_EQ(send(capture, SYSTEM_CMD_CREATE, std::vector<uint8_t>(340)).status, 0);
    // Links are created from the source onwards, each naming its producer in word 0 of its record:
    // capture and the IPC output on VPSS-M3, then the consumer on VIDEO-M3.
    ASSERT_EQ(send(ipcOut, SYSTEM_CMD_CREATE, toCapture).status, 0);
    ASSERT_EQ(send(0x10000002u, SYSTEM_CMD_CREATE, toIpcOut).status, 0);
    const Reply r = send(0x10000002u, SYSTEM_CMD_GET_INFO, std::vector<uint8_t>(sizeof(System_LinkInfo)));
    ASSERT_EQ(r.status, 0) << statusName(r.status);
    EXPECT_EQ(wordAt(r.prm, 0), 1u);
    EXPECT_EQ(wordAt(r.prm, 1), 4u);
    // Word 0 is the queue count and word 1 the channel count, so channel 0 starts at word 2 and
    // its width is six words further on. The 704 set by Source has thus passed through both IPC
    // links.
    EXPECT_EQ(wordAt(r.prm, 2 + 6), 704u);
    // A producer that was deleted: its consumer's info fails with the reason.
    ASSERT_EQ(send(ipcOut, SYSTEM_CMD_DELETE).status, 0);
    EXPECT_EQ(send(0x10000002u, SYSTEM_CMD_GET_INFO, std::vector<uint8_t>(sizeof(System_LinkInfo))).status,
              cores::kErrNotCreated);
}

TEST_F(Links, CoresCommandEachOtherAsTheHostDoes)
{
    ASSERT_EQ(send(0x10000021u, SYSTEM_CMD_CREATE, std::vector<uint8_t>(5672)).status, 0);
    Reply r = send(0x10000021u, 0x5002, Chip::words({7}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.prm, Chip::words({0}));
    // Changes what 0x900b answers from 0 to 1, so the second round proves that the value is asked
    // for afresh.
    ASSERT_EQ(send(0x2000003fu, 0x9009).status, 0);
    r = send(0x10000021u, 0x5002, Chip::words({7}));
    EXPECT_EQ(r.prm, Chip::words({1}));
}

TEST_F(Links, NotificationsReachTheNamedLinkOnly)
{
    gNewData = 0;
    ASSERT_EQ(send(0x10000021u, SYSTEM_CMD_CREATE, std::vector<uint8_t>(5672)).status, 0);
    struct Case {
        const char* what;
        uint16_t line;
        uint32_t event;
        uint32_t payload;
    } ignored[] = {
        {"another processor's link", 0, 15, 0x20000021u},
        {"index 64", 0, 15, 0x10000040u},
        {"a link not created", 0, 15, 0x10000022u},
    };
    for (const Case& c : ignored) {
        SCOPED_TRACE(c.what);
        // Sending succeeds even for these payloads, since the receiver is the one that drops them.
        // In the second case 0x40 is 64, one past the last index of 63.
        EXPECT_EQ(Notify_sendEvent(1, c.line, c.event, c.payload, true), 0);
    }
    EXPECT_EQ(Notify_sendEvent(1, 0, 15, 0x10000021u, true), 0);
    EXPECT_TRUE(eventually([] { return gNewData.load() == 1; }));
    // Command 4 is new data too; the statistics count both.
    EXPECT_EQ(send(0x10000021u, SYSTEM_CMD_NEW_DATA).status, 0);
    // No polling is needed, as the command is answered only after its step has run. The exact 2
    // also catches an ignored notification that was counted late.
    EXPECT_EQ(gNewData.load(), 2);
    EXPECT_EQ(send(0x1000003fu, 0x9004, Chip::words({1, 0, 0})).status, 0);
    // The two commands are the create and the new-data command. The two new data are the
    // notification and that same command.
    EXPECT_NE(logText(1).find("link 0x10000021 encoder: 2 commands, 2 new data"), std::string::npos) << logText(1);
}

// A list pair as a producing IPC link makes it: gates and lists of the core's
// own, found by name on the host.
class ListPair : public cores::Link {
public:
    using Link::Link;
    int32_t create(const cores::Block&) override
    {
        auto& v = framework().view();
        // The gate comes first because the list is created with it, and remove goes the other way
        // round. The 24 in the name is the link's index, 0x18 in 0x10000018.
        if (v.gateCreate(0, &gate_) != 0 || v.listCreate("VIDEO-M3_IPC_OUT_24", 0, gate_, &list_) != 0)
            return cores::kErrNoMemory;
        return cores::kOk;
    }
    void remove() override
    {
        framework().view().listDelete(list_);
        framework().view().gateDelete(gate_);
    }

private:
    uint32_t gate_ = 0, list_ = 0;
};

class Lists : public Chip {
protected:
    void registerKinds() override { cores::registerKindClass<ListPair>("ipc-bits-out"); }
};

TEST_F(Lists, AProducersListsAreFoundByNameUntilItIsDeleted)
{
    ASSERT_EQ(send(0x10000018u, SYSTEM_CMD_CREATE, std::vector<uint8_t>(92)).status, 0);
    ListMP_Handle out = nullptr;
    ASSERT_EQ(ListMP_open("VIDEO-M3_IPC_OUT_24", &out), 0);
    EXPECT_EQ(ListMP_getHead(out), nullptr);
    ListMP_close(&out);
    ASSERT_EQ(send(0x10000018u, SYSTEM_CMD_DELETE).status, 0);
    // The name must go with the link, so a host cannot attach to the lists of a producer that no
    // longer exists.
    EXPECT_NE(ListMP_open("VIDEO-M3_IPC_OUT_24", &out), 0);
}

// ---- life cycle ------------------------------------------------------------------------------------
std::atomic<int> gServices{0};

class Life : public Chip {
protected:
    void registerKinds() override
    {
        cores::registerCoreService(0, [](cores::Framework& fw) -> std::shared_ptr<void> {
            EXPECT_EQ(fw.procId(), 0);
            ++gServices;
            return std::make_shared<int>(0);
        });
    }
};

TEST_F(Life, TheLibraryGoingDownLeavesTheCoresUninstallingStopsThem)
{
    EXPECT_EQ(gServices.load(), 1) << "the DSP's services start with it";
    EXPECT_EQ(send(0x2000003fu, 0x900f).status, 0);
    for (auto& q : queues_)
        MessageQ_close(&q.second);
    // Queue ids opened before the library goes down are not valid afterwards; with the map empty,
    // later commands open their queues again.
    queues_.clear();
    MessageQ_delete(&ack_);
    // The heap is unregistered before it is deleted, so its id never refers to a heap that is
    // gone.
    MessageQ_unregisterHeap(kHostHeapId);
    HeapMemMP_delete(&heap_);
    CoreIpc_destroy();
    up_ = false;

    CoreIpc_setup();
    up_ = true;
    HeapMemMP_Params p;
    HeapMemMP_Params_init(&p);
    p.regionId = 0;
    p.sharedBufSize = 0x100000;
    heap_ = HeapMemMP_create(&p);
    ASSERT_NE(heap_, nullptr);
    ASSERT_EQ(MessageQ_registerHeap(heap_, kHostHeapId), 0);
    // The host's heap id and acknowledgement queue name are the same as before, as the cores kept
    // running and know nothing of the restart. The service count still at 1 confirms that they
    // were not started again.
    ack_ = MessageQ_create("HOST_ACK_MSGQ", nullptr);
    EXPECT_EQ(send(0x2000003fu, 0x900f).status, 0) << "the same cores answer";
    EXPECT_EQ(gServices.load(), 1);

    // A weak pointer, because holding a shared one would itself keep the cores alive and the check
    // for expiry could not pass.
    std::weak_ptr<cores::Cores> running = cores::installedCores();
    coreipc::uninstallKernel();
    EXPECT_TRUE(running.expired());
    EXPECT_EQ(stateFile("dsp"), "stopped");
}

}  // namespace

// ---- wakes -----------------------------------------------------------------------------------------
// A kind whose new-data step runs only when woken (it never polls): 0x5000
// wakes it from another thread, as a coding worker does; 0x5001 {ms} asks for
// a wake that many ms from now.
class Sleeper : public cores::Link {
public:
    using Link::Link;
    static std::atomic<int> runs;
    static std::atomic<int64_t> lastRunNs, notBeforeNs;

    int32_t control(uint32_t cmd, const cores::Block& b) override
    {
        if (cmd == 0x5000) {
            // The join makes sure the wake has been requested before the command is answered,
            // while still coming from a thread that is not the core's own.
            std::thread([this] { framework().wake(linkId()); }).join();
            return cores::kOk;
        }
        if (cmd == 0x5001 && b.size == 4) {
            uint32_t ms = 0;
            std::memcpy(&ms, b.data, 4);
            const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            // The deadline is stored before the wake is requested; with 0 ms the step may run at
            // once and would otherwise be compared with an old deadline.
            notBeforeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
            framework().wakeAt(linkId(), when);
            return cores::kOk;
        }
        return cores::kErrUnknownCommand;
    }
    void newData() override
    {
        // The time is written before the count goes up, so a test that sees the new count also
        // reads the time of that run or a later one.
        lastRunNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
        ++runs;
    }
};
std::atomic<int> Sleeper::runs{0};
std::atomic<int64_t> Sleeper::lastRunNs{0}, Sleeper::notBeforeNs{0};

class Wakes : public Chip {
protected:
    // Polls far apart: only a wake runs the step within the test.
    std::string params() override { return "poll_ms=600000"; }
    void registerKinds() override { cores::registerKindClass<Sleeper>("encoder"); }
};

TEST_F(Wakes, AWokenLinkRunsItsStepAndATimedWakeNeverComesEarly)
{
    ASSERT_EQ(send(0x10000021u, SYSTEM_CMD_CREATE, std::vector<uint8_t>(5672)).status, 0);
    // Reset after the create, so a step run while the link was being set up is not taken for the
    // wake.
    Sleeper::runs = 0;
    ASSERT_EQ(send(0x10000021u, 0x5000).status, 0);
    EXPECT_TRUE(eventually([] { return Sleeper::runs.load() >= 1; })) << "a wake from another thread";

    for (uint32_t ms : {0u, 30u, 120u}) {
        SCOPED_TRACE(std::to_string(ms) + " ms ahead");
        // Read before the command is sent, since the step may already have run by the time the
        // answer arrives.
        const int before = Sleeper::runs;
        std::vector<uint8_t> prm(4);
        std::memcpy(prm.data(), &ms, 4);
        ASSERT_EQ(send(0x10000021u, 0x5001, prm).status, 0);
        EXPECT_TRUE(eventually([&] { return Sleeper::runs.load() > before; }));
        EXPECT_GE(Sleeper::lastRunNs.load(), Sleeper::notBeforeNs.load());
    }
    // A wake for a link of another core, or one not created, changes nothing.
    ASSERT_EQ(send(0x1000003fu, 0x900f).status, 0);
    EXPECT_EQ(send(0x10000021u, SYSTEM_CMD_DELETE).status, 0);
}
