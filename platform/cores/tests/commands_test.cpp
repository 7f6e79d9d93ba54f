// Link commands at the cores: queues, generic commands through the link
// table, negative acknowledgements per cause, system links and their replies.
#include "chip_fixture.h"

#include "log.h"

namespace {

using namespace chiptest;
using cores::statusName;

// The full GET_INFO block. Both tests that use it fill the block with 0xEE, and the generic test
// also sends one byte less, which must be refused with kErrBlockSize.
constexpr uint32_t kInfoSize = sizeof(System_LinkInfo);

// A 92-byte IPC link record whose producer is prev.
std::vector<uint8_t> ipcRecord(uint32_t prev = SYSTEM_LINK_ID_INVALID)
{
    // Everything but the producer id stays zero. With the default id the link has no producer, so
    // a test can create it alone, without building a chain first.
    std::vector<uint8_t> r(92, 0);
    std::memcpy(r.data(), &prev, 4);
    return r;
}

using Cores = Chip;

TEST_F(Cores, EachCoreHasItsQueuesStartLineAndState)
{
    // p serves as processor id and as log slot alike: the core's name, its queues, its log area
    // and the top four bits of its link id all follow from it.
    for (uint16_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(kProcNames[p]);
        for (const char* suffix : {"_MSGQ", "_ACK_MSGQ"}) {
            MessageQ_QueueId id = MessageQ_INVALIDMESSAGEQ;
            const std::string name = std::string(kProcNames[p]) + suffix;
            // Opened directly and closed again within the loop, because TearDown closes only the
            // ids that queueOf keeps in queues_.
            EXPECT_EQ(MessageQ_open(name.c_str(), &id), 0) << name;
            MessageQ_close(&id);
        }
        EXPECT_NE(logText(p).find(std::string("SYSTEM: ") + kProcNames[p] + " up"), std::string::npos) << logText(p);
        EXPECT_EQ(stateFile(cores::coreShortName(p)), "running");
        // An answer to this command shows that the core really serves its queue; if none came,
        // send would return the -6 of take instead of 0.
        EXPECT_EQ(send(SYSTEM_MAKE_LINK_ID(p, 0x3f), 0x900f).status, 0);
    }
}

// The rows run in order against one set of cores, and those for 0x10000018 depend on each other:
// it is refused before its create, lives from the third row on, and is gone after the first
// delete. Start and stop may be repeated, while a second create or delete is an error. Moving a
// row changes the status it must expect.
TEST_F(Cores, GenericCommandsAndNegativeAcknowledgements)
{
    struct Case {
        const char* what;
        // The top four bits name the core and the low bits the link: 0x10000018 >> 28 is 1, so
        // post puts it into the VIDEO-M3 queue.
        uint32_t linkId;
        uint32_t cmd;
        std::vector<uint8_t> prm;
        int32_t status;
        // Only the row for another core's link sets this: 0x20000014 belongs to core 2 but goes
        // into the queue of core 1, which has to refuse it rather than run it or pass it on.
        int procId;  // queue it is put into; -1: the link's core
    } cases[] = {
        {"start before create", 0x10000018u, SYSTEM_CMD_START, {}, cores::kErrNotCreated, -1},
        {"create with a wrong size", 0x10000018u, SYSTEM_CMD_CREATE, std::vector<uint8_t>(91), cores::kErrBlockSize, -1},
        {"create", 0x10000018u, SYSTEM_CMD_CREATE, ipcRecord(), 0, -1},
        {"create twice", 0x10000018u, SYSTEM_CMD_CREATE, ipcRecord(), cores::kErrAlreadyCreated, -1},
        {"start", 0x10000018u, SYSTEM_CMD_START, {}, 0, -1},
        {"start again", 0x10000018u, SYSTEM_CMD_START, {}, 0, -1},
        {"get info", 0x10000018u, SYSTEM_CMD_GET_INFO, std::vector<uint8_t>(kInfoSize, 0xEE), 0, -1},
        {"short get-info block", 0x10000018u, SYSTEM_CMD_GET_INFO, std::vector<uint8_t>(kInfoSize - 1), cores::kErrBlockSize, -1},
        {"unknown command of a link", 0x10000018u, 0x7777, {}, cores::kErrUnknownCommand, -1},
        {"stop", 0x10000018u, SYSTEM_CMD_STOP, {}, 0, -1},
        {"stop again", 0x10000018u, SYSTEM_CMD_STOP, {}, 0, -1},
        {"delete", 0x10000018u, SYSTEM_CMD_DELETE, {}, 0, -1},
        {"delete twice", 0x10000018u, SYSTEM_CMD_DELETE, {}, cores::kErrNotCreated, -1},
        {"another core's link", 0x20000014u, SYSTEM_CMD_START, {}, cores::kErrOtherCore, 1},
        {"an id outside the table", 0x10000030u, SYSTEM_CMD_START, {}, cores::kErrNoSuchLink, -1},
        {"link index 64", 0x10000040u, SYSTEM_CMD_START, {}, cores::kErrNoSuchLink, -1},
        {"a display never created", 0x2000002au, SYSTEM_CMD_START, {}, cores::kErrNotCreated, -1},
        {"unknown system command", 0x1000003fu, 0x9abc, {}, cores::kErrUnknownCommand, -1},
        {"delete of a system link", 0x0000003fu, SYSTEM_CMD_DELETE, {}, cores::kErrUnknownCommand, -1},
        {"VIDEO-M3 command at the DSP", 0x0000003fu, 0x9008, std::vector<uint8_t>(1180), cores::kErrUnknownCommand, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply r = send(c.linkId, c.cmd, c.prm, c.procId);
        EXPECT_EQ(r.status, c.status) << statusName(r.status);
        // A refused command must still be answered. This tells a lost acknowledgement, where take
        // times out, from a negative one.
        EXPECT_NE(r.status, -6);
        // The core answers in the message it was sent, so the pointer that comes back has to be
        // the one posted.
        EXPECT_TRUE(r.sameMessage);
        EXPECT_EQ(r.prm.size(), c.prm.size());
        // The block went out filled with 0xEE, so a zero first word was written by the core. The
        // size check above matters here, since wordAt also gives 0 for a block that is too short.
        if (c.cmd == SYSTEM_CMD_GET_INFO && c.status == 0) {
            EXPECT_EQ(wordAt(r.prm, 0), 0u) << "a link without a producer has no output queue";
        }
    }
    EXPECT_EQ(statusName(cores::kErrNotCreated), "ERR_NOT_CREATED");
    // A status without a name of its own is shown by its number.
    EXPECT_EQ(statusName(-6), "STATUS_-6");
}

// Every link id the stock chains create is in its core's table with its
// kind's record size: a block one byte short is refused for its size, not as
// an unknown link, and the whole record creates the link.
TEST_F(Cores, TheStockChainsLinkIdsAreKnownWithTheirRecordSizes)
{
    struct Case {
        uint32_t linkId;
        uint32_t size;
    } cases[] = {
        {0x20000001u, 92},   {0x10000003u, 92},   {0x1000000eu, 60},   {0x20000007u, 3088}, {0x2000000au, 36},
        {0x2000000bu, 36},   {0x2000000cu, 36},   {0x2000000du, 36},   {0x2000000eu, 60},   {0x2000000fu, 60},
        {0x20000010u, 60},   {0x20000011u, 60},   {0x20000012u, 60},   {0x2000001cu, 1620}, {0x2000001du, 1620},
        {0x20000021u, 340},  {0x20000022u, 40},   {0x20000023u, 40},   {0x20000024u, 40},   {0x20000026u, 988},
        {0x20000027u, 988},  {0x20000028u, 988},  {0x20000029u, 988},  {0x2000002au, 44},   {0x2000002bu, 44},
        {0x2000002cu, 44},   {0x2000002du, 44},   {0x2000002eu, 44},   {0x20000030u, 1508}, {0x20000031u, 1508},
        {0x20000032u, 1508}, {0x20000034u, 60},   {0x20000035u, 60},   {0x20000037u, 24},   {0x20000000u, 92},
        {0x20000002u, 92},   {0x20000013u, 92},   {0x20000014u, 92},   {0x20000016u, 92},   {0x10000000u, 92},
        {0x10000002u, 92},   {0x10000018u, 92},   {0x1000001au, 92},   {0x10000021u, 5672}, {0x10000022u, 3596},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.linkId);
        // A refused create leaves nothing behind, so the ids used again below are still free. For
        // 0x10000003 the block is 91 bytes, and an id missing from the table would give
        // kErrNoSuchLink instead.
        EXPECT_EQ(send(c.linkId, SYSTEM_CMD_CREATE, std::vector<uint8_t>(c.size - 1)).status, cores::kErrBlockSize);
    }

    // The second IPC pair and the VIDEO-M3 merge, wired as the car recorder's chain wires them.
    auto word = [](std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); };
    // The ids name each other in both directions: out (0x20000001) points at 0x10000003 in offset
    // 8, and in (0x10000003) has 0x20000001 as its producer and points on at the merge,
    // 0x1000000e.
    std::vector<uint8_t> out = ipcRecord(0x2000000bu), in = ipcRecord(0x20000001u), merge(60, 0);
    word(out, 4, 1);
    word(out, 8, 0x10000003u);
    word(in, 8, 0x1000000eu);
    // Offsets 4 and 12 hold the merge's two producers, the second being the IPC link created just
    // before it. 0x10000002 and 0x10000021 are not created in this test, and the create must
    // succeed all the same.
    word(merge, 0, 2);
    word(merge, 4, 0x10000002u);
    word(merge, 12, 0x10000003u);
    word(merge, 52, 0x10000021u);
    word(merge, 56, 1);
    EXPECT_EQ(send(0x20000001u, SYSTEM_CMD_CREATE, out).status, 0);
    EXPECT_EQ(send(0x10000003u, SYSTEM_CMD_CREATE, in).status, 0);
    EXPECT_EQ(send(0x1000000eu, SYSTEM_CMD_CREATE, merge).status, 0);
    // Deleted in the reverse order of creation, so that no link goes away while the one that takes
    // its output still exists.
    for (uint32_t id : {0x1000000eu, 0x10000003u, 0x20000001u})
        EXPECT_EQ(send(id, SYSTEM_CMD_DELETE).status, 0) << std::hex << id;
}

TEST_F(Cores, ParametersPastTheMessageAreRefusedAndNoAckMessagesAreFreed)
{
    // prmSize larger than the message holds: answered, nothing read past it.
    System_IpcMsgQMsg* m = make(0x2000003fu, 0x900b, nullptr, 4, true);
    ASSERT_NE(m, nullptr);
    // The message was allocated with room for 4 parameter bytes, so 5 claims one more than it
    // holds.
    m->prmSize = 5;
    ASSERT_EQ(post(m), 0);
    System_IpcMsgQMsg* a = nullptr;
    ASSERT_EQ(take(&a), 0);
    EXPECT_EQ(a, m);
    EXPECT_EQ(a->status, cores::kErrPrmSize) << statusName(a->status);
    MessageQ_free(reinterpret_cast<MessageQ_Msg>(a));

    // Without waitAck the command runs and its message goes back to the heap.
    Memory_Stats before{}, after{};
    // Taken once the first message is freed, so that only the messages sent below can change the
    // free size.
    HeapMemMP_getStats(heap_, &before);
    for (uint32_t cmd : {SYSTEM_CMD_CREATE, SYSTEM_CMD_START}) {
        const std::vector<uint8_t> rec = ipcRecord();
        // The start passes a size of 0, so make copies nothing from rec.
        System_IpcMsgQMsg* n = make(0x00000018u, cmd, rec.data(), cmd == SYSTEM_CMD_CREATE ? 92 : 0, false);
        ASSERT_NE(n, nullptr);
        // After a successful put the message belongs to the core; the host must neither free it
        // nor touch it again.
        ASSERT_EQ(post(n), 0);
    }
    // This acknowledged create goes into the same queue behind the two silent commands, so its
    // answer means that they have been dealt with. Its kErrAlreadyCreated also proves that the
    // silent create took effect. send frees its own message, which leaves the heap comparison
    // undisturbed.
    EXPECT_EQ(send(0x00000018u, SYSTEM_CMD_CREATE, ipcRecord()).status, cores::kErrAlreadyCreated);
    HeapMemMP_getStats(heap_, &after);
    EXPECT_EQ(after.totalFreeSize, before.totalFreeSize);
    System_IpcMsgQMsg* none = nullptr;
    // A short wait is enough, because an acknowledgement of the silent commands would have been
    // queued by now.
    EXPECT_EQ(take(&none, 50), -6) << "nothing answers a command without waitAck";
}

TEST_F(Cores, SystemLinkRepliesAndSizesLeaveTheGuardBytes)
{
    // 1180 bytes are 295 words. Word 1 holds 48, which the core accepts.
    std::vector<uint8_t> map(1180, 0);
    auto setWord = [](std::vector<uint8_t>& b, size_t i, uint32_t w) { std::memcpy(b.data() + 4 * i, &w, 4); };
    setWord(map, 0, 1);
    setWord(map, 1, 48);
    std::vector<uint8_t> tooMany = map;
    // Word 50, the count 49 words after the one at word 1. A value of 49 is one past the limit and
    // has the whole block refused.
    setWord(tooMany, 1 + 49, 49);  // engine 0's decode count

    // Rows share the state of the system links, so their order counts: 0x900b gives 0 before
    // 0x9009 has run and 1 after it.
    struct Case {
        const char* what;
        uint32_t linkId;
        uint32_t cmd;
        std::vector<uint8_t> prm;
        int32_t status;
        std::vector<uint8_t> reply;  // empty: the block comes back as sent
    } cases[] = {
        {"DSP statistics on", 0x0000003fu, 0x9000, {}, 0, {}},
        {"VIDEO-M3 statistics on {0,0,1}", 0x1000003fu, 0x9000, Chip::words({0, 0, 1}), 0, {}},
        {"statistics on with another block", 0x1000003fu, 0x9000, Chip::words({0, 0, 2}), cores::kErrInvalidParam, {}},
        {"statistics on, 8 bytes", 0x1000003fu, 0x9000, Chip::words({0, 0}), cores::kErrBlockSize, {}},
        {"statistics off", 0x2000003fu, 0x9001, {}, 0, {}},
        {"statistics reset", 0x2000003fu, 0x9002, {}, 0, {}},
        {"statistics print", 0x0000003fu, 0x9004, Chip::words({1, 7, 0}), 0, {}},
        {"statistics print, no block", 0x0000003fu, 0x9004, {}, cores::kErrBlockSize, {}},
        {"liveness", 0x1000003fu, 0x900f, {}, 0, {}},
        {"liveness with a block", 0x1000003fu, 0x900f, Chip::words({1}), cores::kErrBlockSize, {}},
        {"codec engine map", 0x1000003fu, 0x9008, map, 0, {}},
        {"codec engine map, 49 channels", 0x1000003fu, 0x9008, tooMany, cores::kErrInvalidParam, {}},
        {"codec engine map, short", 0x1000003fu, 0x9008, std::vector<uint8_t>(1176), cores::kErrBlockSize, {}},
        {"0x9010", 0x1000003fu, 0x9010, map, 0, {}},
        {"0x9011", 0x1000003fu, 0x9011, std::vector<uint8_t>(20, 3), 0, {}},
        {"0x9011 short", 0x1000003fu, 0x9011, std::vector<uint8_t>(16), cores::kErrBlockSize, {}},
        {"0x9012", 0x1000003fu, 0x9012, std::vector<uint8_t>(12, 4), 0, {}},
        {"0x900b before 0x9009", 0x2000003fu, 0x900b, Chip::words({7}), 0, Chip::words({0})},
        {"0x9009", 0x2000003fu, 0x9009, {}, 0, {}},
        {"0x900b after 0x9009", 0x2000003fu, 0x900b, Chip::words({7}), 0, Chip::words({1})},
        {"0x900b, 8 bytes", 0x2000003fu, 0x900b, Chip::words({7, 7}), cores::kErrBlockSize, {}},
        {"0x900a", 0x2000003fu, 0x900a, {}, 0, {}},
        {"reset video devices", 0x2000003fu, 0xa000, {}, 0, {}},
        {"board detection", 0x2000003fu, 0xa001, Chip::words({9, 9, 9, 9}), 0, Chip::words({0, 0, 0, 0})},
        {"board detection, 12 bytes", 0x2000003fu, 0xa001, Chip::words({9, 9, 9}), cores::kErrBlockSize, {}},
        {"configure display", 0x2000003fu, 0xa002, std::vector<uint8_t>(3568, 1), 0, {}},
        {"de-configure display", 0x2000003fu, 0xa003, std::vector<uint8_t>(3568, 1), 0, {}},
        {"configure display, short", 0x2000003fu, 0xa002, std::vector<uint8_t>(3567), cores::kErrBlockSize, {}},
        {"VPSS-M3 command at VIDEO-M3", 0x1000003fu, 0x9009, {}, cores::kErrUnknownCommand, {}},
        {"get info of a system link", 0x2000003fu, SYSTEM_CMD_GET_INFO, std::vector<uint8_t>(kInfoSize, 0xEE), 0, {}},
    };
    constexpr uint32_t kGuard = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t size = static_cast<uint32_t>(c.prm.size());
        // The guard makes the message larger than prmSize says. A core that judged by the room in
        // the message would accept the 8-byte statistics block, which has 72 bytes behind its
        // header; it has to go by prmSize.
        System_IpcMsgQMsg* m = make(c.linkId, c.cmd, c.prm.data(), size, true, kGuard);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(post(m), 0);
        System_IpcMsgQMsg* a = nullptr;
        ASSERT_EQ(take(&a), 0);
        ASSERT_EQ(a, m);
        EXPECT_EQ(a->status, c.status) << statusName(a->status);
        // The header comes back unchanged, for refused commands too.
        EXPECT_EQ(a->prmSize, size);
        EXPECT_EQ(a->linkId, c.linkId);
        EXPECT_EQ(a->cmd, c.cmd);
        const std::vector<uint8_t> got(a->payload, a->payload + size);
        // Rows with a reply send other values than they expect, {7} for {0} or {1} and nines for
        // zeros, so a block the core left alone fails here.
        if (!c.reply.empty()) {
            EXPECT_EQ(got, c.reply);
        }
        // Checked before the message is freed, since the payload must not be read after that.
        for (uint32_t i = 0; i < kGuard; ++i)
            ASSERT_EQ(a->payload[size + i], 0xA5) << "guard byte " << i;
        MessageQ_free(reinterpret_cast<MessageQ_Msg>(a));
    }
    // 0x9004 printed the DSP's links into its log area.
    EXPECT_NE(logText(0).find("STATISTICS: link 0x0000003f"), std::string::npos) << logText(0);
}

TEST_F(Cores, AFullLogAreaDropsAndCountsLines)
{
    auto c = cores::installedCores();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->droppedLogLines(0), 0u);
    // Nothing reads the area during this test, so each print only fills it further. The loop ends
    // at the first dropped line, and the limit of 200 keeps it finite if none is ever dropped.
    for (int i = 0; i < 200 && c->droppedLogLines(0) == 0; ++i)
        ASSERT_EQ(send(0x0000003fu, 0x9004, Chip::words({1, 0, 0})).status, 0);
    EXPECT_GT(c->droppedLogLines(0), 0u);
    const std::string text = logText(0);
    // logText cuts the text at 18432 bytes, so a smaller size shows that the core's write count
    // never reached the end of the area.
    EXPECT_LT(text.size(), 18432u);
    EXPECT_EQ(text.back(), '\n') << "only whole lines are written";
}

}  // namespace

namespace {

using namespace chiptest;
using RemoteLog = Chip;

TEST_F(RemoteLog, StatisticsArriveThroughTheBoardProgramsReader)
{
    // Built before the command is sent: starting the area afresh would otherwise discard the
    // statistics, and without it the start-up line would come first.
    kcap::RemoteLogReader reader(0, 0);  // the DSP's area; the reader starts it afresh
    ASSERT_EQ(send(0x0000003fu, 0x9004, Chip::words({1, 1, 0})).status, 0);
    std::vector<std::string> lines;
    ASSERT_TRUE(eventually([&] {
        // An empty string means that no line is ready yet. lines keeps what earlier polls
        // collected, so the two lines may arrive in separate rounds.
        for (std::string l = reader.readLine(); !l.empty(); l = reader.readLine())
            lines.push_back(l);
        return lines.size() >= 2;
    }));
    // The wait above guarantees at least two lines, which makes both indexes valid.
    EXPECT_NE(lines[0].find("STATISTICS: DSP"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("STATISTICS: link 0x0000003f system"), std::string::npos) << lines[1];
}

}  // namespace
