// The decoder module and the system module's shared buffers, statistics and
// platform queries against fake cores: what each call sends, read back from
// the cores' journals and from a host link of the test standing in for the
// bitstream link.
#include "system_fixture.h"

#include "link_api/captureLink.h"
#include "link_api/decLink.h"
#include "link_api/ipcLink.h"
#include "mfw_vcap.h"
#include "mfw_vdec.h"
#include "mfw_vdis.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"

#include "ipc/Osal.h"
#include "ipc/abi_addr.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kDec = SYSTEM_LINK_ID_VDEC_0;
constexpr uint32_t kBitsIn = 0x1000001au;
constexpr uint32_t kFramesOut = 0x10000000u;
constexpr uint32_t kFramesIn = 0x20000002u;
// The test's bitstream link: a host id no framework link uses.
constexpr uint32_t kBitsOut = 0x30000030u;

std::vector<uint32_t> words(const std::vector<uint8_t>& b)
{
    std::vector<uint32_t> w(b.size() / 4);
    if (!w.empty())
        std::memcpy(w.data(), b.data(), w.size() * 4);
    return w;
}

// Stands in for the host bitstream link: journals the channel-pool commands
// with their words and answers "all free" with allFree.
struct BitsOutStandIn {
    struct Cmd {
        uint32_t cmd;
        std::vector<uint32_t> prm;
    };
    OSA_TskHndl tsk{};
    std::mutex mu;
    std::vector<Cmd> cmds;
    uint32_t allFree = 1;
    int32_t status = 0;

    static int main(OSA_TskHndl* pTsk, OSA_MsgHndl* pMsg, uint32_t)
    {
        auto* self = static_cast<BitsOutStandIn*>(pTsk->appData);
        auto* w = static_cast<uint32_t*>(OSA_msgGetPrm(pMsg));
        const uint32_t cmd = OSA_msgGetCmd(pMsg);
        Cmd c{cmd, {}};
        if (w && cmd == IPC_BITS_OUT_LINK_CMD_CREATE_CH_BUFFER)
            c.prm.assign(w, w + 4);
        else if (w && cmd == IPC_BITS_OUT_LINK_CMD_DELETE_CH_BUFFER)
            c.prm.assign(w, w + 1);
        else if (w && cmd == IPC_BITS_OUT_LINK_CMD_CHECK_ALL_BUFS_FREE)
            *w = self->allFree;
        {
            std::lock_guard<std::mutex> g(self->mu);
            self->cmds.push_back(c);
        }
        OSA_tskAckOrFreeMsg(pMsg, self->status);
        return 0;
    }
    bool start()
    {
        if (OSA_tskCreate(&tsk, main, 2, 0, 0, this) != 0)
            return false;
        System_LinkObj obj{&tsk, nullptr};
        return System_registerLink(kBitsOut, &obj) == 0;
    }
    std::vector<Cmd> taken()
    {
        std::lock_guard<std::mutex> g(mu);
        return cmds;
    }
    ~BitsOutStandIn() { OSA_tskDelete(&tsk); }
};

class DecodeModules : public SystemUp {
protected:
    void SetUp() override
    {
        SystemUp::SetUp();
        Vsys_setSystemBypass(1);  // the fixture brought the framework up itself
        Vsys_Params p;
        Vsys_paramsInit(&p);
        p.systemUseCase = VSYS_USECASE_APPLICATION_CHAIN;
        Vsys_init(&p);
        Vsys_setStatisticsPause(0);
        gVcapModuleContext.vcapConfig.enableVideoDecoderDevices = 0;
        ASSERT_TRUE(bitsOut_.start());
        VdecModuleContext& v = gVdecModuleContext;
        v.decId = kDec;
        v.ipcBitsInRTOSId = kBitsIn;
        v.ipcBitsOutHLOSId = kBitsOut;
        v.ipcFramesOutVideoId = kFramesOut;
        v.ipcFramesInVpssId = kFramesIn;
    }
    void TearDown() override
    {
        Vsys_exit();
        Vsys_setSystemBypass(0);
        SystemUp::TearDown();
    }
    void mark()
    {
        for (uint32_t p = 0; p < 3; p++)
            seen_[p] = core(p).journal().size();
    }
    std::vector<FakeCore::Command> since(uint32_t procId)
    {
        const auto j = core(procId).journal();
        return {j.begin() + static_cast<long>(seen_[procId]), j.end()};
    }
    FakeCore& video() { return core(SYSTEM_PROC_M3VIDEO); }
    FakeCore& vpss() { return core(SYSTEM_PROC_M3VPSS); }

    BitsOutStandIn bitsOut_;
    size_t seen_[3] = {};
};

Vdec_ChnCreateParams openRecord(uint32_t chId, uint32_t codec)
{
    // The values the board application puts, with distinct sizes and rates.
    return {chId, 1, codec, 0xDEAD, 704, 480, 25, 2000000, 0, 6, 6, 0, 1};
}

// Channel create payloads per codec letter: the fixed words, the carried
// words at their offsets and the per-codec format, profile and +68 word;
// then the pool of the bitstream link with the channel's count and size.
TEST_F(DecodeModules, CreateChannelPayloadPerCodec)
{
    struct Case {
        uint32_t codec;
        uint32_t format, profile, word68;
    };
    const Case cases[] = {
        {66, 9, 3, 7},            // H.264 carries decPrmD
        {77, 24, 0, 0},           // the board's MJPEG code
        {88, 6, 0, 0xffffffffu},  // MJPEG
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        mark();
        const size_t poolCmds = bitsOut_.taken().size();
        Vdec_ChnCreateParams prm = openRecord(5, c.codec);
        prm.decPrmD = 7;
        prm.decPrmE = 6;
        prm.decPrmF = 0x55;
        prm.decPrmG = 1;
        StdoutCapture cap;
        ASSERT_EQ(Vdec_createChn(&prm), 0);
        EXPECT_TRUE(linesInOrder(cap.take(), {"Open Channel: 5"}));
        const auto got = since(SYSTEM_PROC_M3VIDEO);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].linkId, kDec);
        EXPECT_EQ(got[0].cmd, 0x2007u);
        ASSERT_EQ(got[0].prm.size(), 108u);
        std::vector<uint32_t> want(27, 0);
        want[0] = 5;
        want[28 / 4] = 704;
        want[32 / 4] = 480;
        want[48 / 4] = 1;
        want[52 / 4] = c.format;
        want[56 / 4] = c.profile;
        want[60 / 4] = 704;
        want[64 / 4] = 480;
        want[68 / 4] = c.word68;
        want[72 / 4] = 25;
        want[76 / 4] = 2000000;
        want[80 / 4] = 1;
        want[84 / 4] = 6;
        want[88 / 4] = 0xffffffffu;
        want[92 / 4] = 1;
        want[100 / 4] = 0x55;
        EXPECT_EQ(words(got[0].prm), want);
        const auto pool = bitsOut_.taken();
        ASSERT_EQ(pool.size(), poolCmds + 1);
        EXPECT_EQ(pool.back().cmd, IPC_BITS_OUT_LINK_CMD_CREATE_CH_BUFFER);
        EXPECT_EQ(pool.back().prm, (std::vector<uint32_t>{5, 6, 704, 480}));
    }
}

// Refusals: an unknown codec sends nothing; a decoder that refuses the
// channel keeps the bitstream pool from being made.
TEST_F(DecodeModules, CreateChannelRefusals)
{
    for (uint32_t codec : {0u, 65u, 67u, 89u, 9u, 24u}) {
        SCOPED_TRACE(codec);
        mark();
        Vdec_ChnCreateParams prm = openRecord(2, codec);
        StdoutCapture cap;
        EXPECT_EQ(Vdec_createChn(&prm), -1);
        EXPECT_TRUE(linesInOrder(cap.take(), {"Open Channel: 2", "Codec Type: " + std::to_string(codec) + ", returning"}));
        EXPECT_TRUE(since(SYSTEM_PROC_M3VIDEO).empty());
    }
    EXPECT_TRUE(bitsOut_.taken().empty());

    video().setLinkStatus(kDec, -4);
    Vdec_ChnCreateParams prm = openRecord(3, 66);
    StdoutCapture cap;
    EXPECT_EQ(Vdec_createChn(&prm), -4);
    EXPECT_TRUE(bitsOut_.taken().empty());
    // The pool's own failure is the result once the decoder took the channel.
    video().setLinkStatus(kDec, 0);
    bitsOut_.status = -2;
    EXPECT_EQ(Vdec_createChn(&prm), -2);
    EXPECT_EQ(bitsOut_.taken().size(), 1u);
}

// Closing: decoder channel first, then the pool; a refused close leaves the
// pool and names the status.
TEST_F(DecodeModules, DeleteChannelOrderAndFailure)
{
    {
        StdoutCapture cap;
        mark();
        EXPECT_EQ(Vdec_deleteChn(9), 0);
        EXPECT_TRUE(linesInOrder(cap.take(), {"Close Channel: 9", "IPCBITS Close Channel: 9"}));
        const auto got = since(SYSTEM_PROC_M3VIDEO);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].cmd, 0x2008u);
        EXPECT_EQ(words(got[0].prm), std::vector<uint32_t>{9});
        const auto pool = bitsOut_.taken();
        ASSERT_EQ(pool.size(), 1u);
        EXPECT_EQ(pool[0].cmd, IPC_BITS_OUT_LINK_CMD_DELETE_CH_BUFFER);
        EXPECT_EQ(pool[0].prm, std::vector<uint32_t>{9});
    }
    video().setLinkStatus(kDec, -7);
    StdoutCapture cap;
    EXPECT_EQ(Vdec_deleteChn(4), -7);
    const std::string out = cap.take();
    EXPECT_NE(out.find("WARNING:Vdec_deleteChn failed!!!.Error Code [-7]"), std::string::npos) << out;
    EXPECT_EQ(out.find("IPCBITS Close Channel"), std::string::npos);
    EXPECT_EQ(bitsOut_.taken().size(), 1u);
}

// The small decoder commands with their payloads.
TEST_F(DecodeModules, ChannelCommandsCarryTheirWords)
{
    struct Case {
        std::function<int32_t()> call;
        uint32_t cmd;
        std::vector<uint32_t> payload;
    };
    const Case cases[] = {
        {[] { return Vdec_enableChn(3); }, 0x2002, {3}},
        {[] { return Vdec_disableChn(63); }, 0x2003, {63}},
        {[] { return Vdec_setChnSpeed(1, 0); }, 0x2005, {1, 30, 30}},
        {[] { return Vdec_setChnSpeed(1, 2); }, 0x2005, {1, 60, 30}},
        {[] { return Vdec_decCmd200A(0x12345678u, 0xBEEF); }, 0x200a, {0xBEEF, 0x12345678u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        mark();
        StdoutCapture cap;
        EXPECT_EQ(c.call(), 0);
        const auto got = since(SYSTEM_PROC_M3VIDEO);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].linkId, kDec);
        EXPECT_EQ(got[0].cmd, c.cmd);
        EXPECT_EQ(words(got[0].prm), c.payload);
    }
    // A refused enable is the caller's result; the 0x200a result is not.
    video().setLinkStatus(kDec, -3);
    EXPECT_EQ(Vdec_enableChn(1), -3);
    EXPECT_EQ(Vdec_decCmd200A(1, 1), 0);
}

// Buffer statistics: the caller's list goes out with a cleared reply area and
// the decoder's counts come back; all-free comes from the bitstream link.
TEST_F(DecodeModules, BufferStatisticsAndAllFree)
{
    auto stats = std::make_unique<DecLink_BufferStats>();
    std::memset(stats.get(), 0xAB, sizeof *stats);
    stats->numCh = 2;
    stats->chId[0] = 4;
    stats->chId[1] = 7;
    mark();
    EXPECT_EQ(Vdec_getBufferStatistics(stats.get()), 0);
    const auto got = since(SYSTEM_PROC_M3VIDEO);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd, 0x2009u);
    ASSERT_EQ(got[0].prm.size(), 772u);
    const auto w = words(got[0].prm);
    EXPECT_EQ(w[0], 2u);
    EXPECT_EQ(w[1], 4u);
    EXPECT_EQ(w[2], 7u);
    for (size_t i = 65; i < w.size(); i++)
        ASSERT_EQ(w[i], 0u) << i;
    // The fake decoder turns the block over: the counts read back set.
    EXPECT_EQ(stats->stats[0].numInBufQueCount, 0xffffffffu);

    uint32_t allFree = 7;
    EXPECT_EQ(Vdec_checkAllBufsFree(&allFree), 0);
    EXPECT_EQ(allFree, 1u);
    bitsOut_.allFree = 0;
    EXPECT_EQ(Vdec_checkAllBufsFree(&allFree), 0);
    EXPECT_EQ(allFree, 0u);
}

// The stock chain: five records of their sizes, created in data order, the
// decoder record with a channel per configured channel and defaults past
// them; start, stop and delete in their orders.
TEST_F(DecodeModules, StockChainRecordsAndOrders)
{
    gVdecModuleContext.vdecConfig.numChn = 2;
    gVdecModuleContext.vdecConfig.decChannelParams[1].maxWidth = 1920;
    gVdecModuleContext.vdecConfig.decChannelParams[1].maxHeight = 1080;
    mark();
    System_LinkInQueParams out{};
    EXPECT_EQ(Vdec_create(&out, 0x20000030u, 44, 32), 0);
    EXPECT_EQ(out.prevLinkId, kFramesIn);
    EXPECT_EQ(out.prevLinkQueId, 0u);
    EXPECT_EQ(gVdecModuleContext.ipcBitsOutHLOSId, SYSTEM_LINK_ID_IPC_BITS_OUT_HOST);
    EXPECT_EQ(gVdecModuleContext.decId, kDec);

    const auto v = since(SYSTEM_PROC_M3VIDEO);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].linkId, kBitsIn);
    EXPECT_EQ(v[0].prm.size(), 92u);
    EXPECT_EQ(v[1].linkId, kDec);
    ASSERT_EQ(v[1].prm.size(), 3596u);
    EXPECT_EQ(v[2].linkId, kFramesOut);
    const auto bitsIn = words(v[0].prm);
    EXPECT_EQ(bitsIn[0], SYSTEM_LINK_ID_IPC_BITS_OUT_HOST);
    EXPECT_EQ(bitsIn[2], kDec);
    EXPECT_EQ(bitsIn[3], 0xffffffffu);
    EXPECT_EQ(bitsIn[8], 1u);
    EXPECT_EQ(bitsIn[11], 1u);  // notify next
    EXPECT_EQ(bitsIn[12], 0u);  // not the previous
    EXPECT_EQ(bitsIn[14], 30u);
    EXPECT_EQ(bitsIn[22], 1u);
    const auto dec = words(v[1].prm);
    EXPECT_EQ(dec[0], kBitsIn);
    EXPECT_EQ(dec[2], kFramesOut);
    auto entry = [&](uint32_t c) { return std::vector<uint32_t>(dec.begin() + 3 + 14 * c, dec.begin() + 17 + 14 * c); };
    EXPECT_EQ(entry(0), (std::vector<uint32_t>{9, 3, 720, 576, 0, 30, 2000000, 1, 32, 0xffffffffu, 1, 44, 0, 0}));
    EXPECT_EQ(entry(1), (std::vector<uint32_t>{9, 3, 1920, 1080, 0, 30, 2000000, 1, 32, 0xffffffffu, 1, 44, 0, 0}));
    EXPECT_EQ(entry(63), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0xffffffffu, 1, 0, 0, 0}));
    const auto p = since(SYSTEM_PROC_M3VPSS);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].linkId, kFramesIn);
    const auto framesIn = words(p[0].prm);
    EXPECT_EQ(framesIn[0], kFramesOut);
    EXPECT_EQ(framesIn[2], 0x20000030u);
    EXPECT_EQ(framesIn[12], 1u);

    // Starts reach the cores in data order from the far end; stops the other way.
    gVdecModuleContext.ipcBitsOutHLOSId = kBitsOut;
    auto order = [&](std::function<int32_t()> call) {
        mark();
        EXPECT_EQ(call(), 0);
        std::vector<std::pair<uint32_t, uint32_t>> seen;
        for (uint32_t proc : {SYSTEM_PROC_M3VPSS, SYSTEM_PROC_M3VIDEO})
            for (const auto& c : since(proc))
                seen.push_back({c.linkId, c.cmd});
        return seen;
    };
    using Seen = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(order(Vdec_start), (Seen{{kFramesIn, 1}, {kFramesOut, 1}, {kDec, 1}, {kBitsIn, 1}}));
    EXPECT_EQ(order(Vdec_stop), (Seen{{kFramesIn, 2}, {kBitsIn, 2}, {kDec, 2}, {kFramesOut, 2}}));
    EXPECT_EQ(order(Vdec_delete), (Seen{{kFramesIn, 3}, {kFramesOut, 3}, {kDec, 3}, {kBitsIn, 3}}));
    std::vector<uint32_t> host;
    for (const auto& c : bitsOut_.taken())
        host.push_back(c.cmd);
    EXPECT_EQ(host, (std::vector<uint32_t>{1, 2, 3}));
}

// Platform information: each value limited to what the boards have.
TEST_F(DecodeModules, PlatformInfoLimits)
{
    struct Case {
        System_PlatformInfo reply;  // cpu, board id, base board rev, daughter card rev
        uint32_t cpuRev, boardId, boardRev;
    };
    const Case cases[] = {
        {{7, 2, 9, 3}, 4, 2, 3},  // daughter card revision when the board id is not 0
        {{1, 0, 3, 9}, 1, 0, 3},  // base board revision for board id 0
        {{4, 5, 1, 2}, 4, 0, 2},  // an unknown board id reads 0, its revision still the daughter card's
        {{0, 0, 5, 0}, 0, 0, 0},  // revision above 4 reads 0
        {{5, 4, 0, 4}, 4, 4, 4},
    };
    for (const Case& c : cases) {
        vpss().setPlatformInfo(c.reply);
        Vsys_PlatformInfo info{99, 99, 99};
        EXPECT_EQ(Vsys_getPlatformInfo(&info), 0);
        EXPECT_EQ(info.cpuRev, c.cpuRev);
        EXPECT_EQ(info.boardId, c.boardId);
        EXPECT_EQ(info.boardRev, c.boardRev);
    }
    mark();
    Vsys_PlatformInfo info{};
    Vsys_getPlatformInfo(&info);
    const auto got = since(SYSTEM_PROC_M3VPSS);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].linkId, SYSTEM_LINK_ID_M3VPSS);
    EXPECT_EQ(got[0].cmd, 0xa001u);
    EXPECT_EQ(got[0].prm.size(), 16u);
}

// Shared buffers: an aligned block with its physical address and region
// pointer, taken from and given back to the region's heap; a region without
// a heap and a block larger than the heap fail with the record cleared.
TEST_F(DecodeModules, SharedBufferAllocation)
{
    IHeap_Handle heap = System_ipcGetSRHeap(0);
    ASSERT_NE(heap, nullptr);
    Memory_Stats before{};
    Memory_getStats(heap, &before);

    Vsys_AllocBufInfo info{};
    ASSERT_EQ(Vsys_allocBuf(0, 100000, 4096, &info), 0);
    ASSERT_NE(info.virtAddr, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(info.virtAddr) % 4096, 0u);
    EXPECT_EQ(info.physAddr, Memory_translate(info.virtAddr, Memory_XltFlags_Virt2Phys));
    EXPECT_NE(info.physAddr, 0u);
    EXPECT_EQ(SharedRegion_getPtr(info.srPtr), info.virtAddr);
    Memory_Stats during{};
    Memory_getStats(heap, &during);
    EXPECT_LE(during.totalFreeSize + 100000, before.totalFreeSize);
    std::memset(info.virtAddr, 0x5A, 100000);  // the whole block is usable

    EXPECT_EQ(Vsys_freeBuf(0, info.virtAddr, 100000), 0);
    Memory_Stats after{};
    Memory_getStats(heap, &after);
    EXPECT_EQ(after.totalFreeSize, before.totalFreeSize);

    Vsys_AllocBufInfo bad;
    std::memset(&bad, 0x77, sizeof bad);
    EXPECT_EQ(Vsys_allocBuf(0, before.totalSize + 1, 4, &bad), -1);
    EXPECT_EQ(bad.virtAddr, nullptr);
    EXPECT_EQ(bad.physAddr, 0u);
    EXPECT_EQ(bad.srPtr, 0u);
    const uint32_t reports = OSA_getAssertCount();
    std::memset(&bad, 0x77, sizeof bad);
    EXPECT_EQ(Vsys_allocBuf(7, 64, 4, &bad), -1);
    EXPECT_GT(OSA_getAssertCount(), reports);
    EXPECT_EQ(bad.virtAddr, nullptr);
    // A null block is reported and frees nothing.
    EXPECT_EQ(Vsys_freeBuf(0, nullptr, 64), 0);
    Memory_getStats(heap, &after);
    EXPECT_EQ(after.totalFreeSize, before.totalFreeSize);
}

// Buffer statistics of the whole system: the decode side's counts printed
// per channel, then every existing link asked in turn.
TEST_F(DecodeModules, PrintBufferStatistics)
{
    gVdecModuleContext.vdecConfig.numChn = 2;
    auto reply = std::make_unique<DecLink_BufferStats>();
    std::memset(reply.get(), 0, sizeof *reply);
    reply->numCh = 2;
    reply->stats[0] = {3, 5};
    reply->stats[1] = {0, 12};
    std::vector<uint8_t> bytes(sizeof *reply);
    std::memcpy(bytes.data(), reply.get(), bytes.size());
    video().setReply(kDec, 0x2009, bytes);
    gVcapModuleContext.captureId = 0x20000021u;
    gVcapModuleContext.slotId[3] = 0x20000022u;
    gVcapModuleContext.slotId[9] = 0x20000026u;
    gVencModuleContext.encId = 0x10000021u;

    mark();
    StdoutCapture cap;
    EXPECT_EQ(Vsys_printBufferStatistics(), 0);
    const std::string out = cap.take();
    EXPECT_NE(out.find("\r\n VDEC:Buffer Statistics\r\n ChId | InBufCnt | OutBufCnt"
                       "\r\n     0|         3|         5\r\n     1|         0|        12\n"),
              std::string::npos)
        << out;
    ASSERT_FALSE(bitsOut_.taken().empty());
    EXPECT_EQ(bitsOut_.taken()[0].cmd, 0x8001u);
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (uint32_t proc : {SYSTEM_PROC_M3VIDEO, SYSTEM_PROC_M3VPSS})
        for (const auto& c : since(proc))
            seen.push_back({c.linkId, c.cmd});
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {kDec, 0x2009}, {0x10000021u, 0x5012}, {0x20000021u, 0x100b}, {0x20000022u, 0x8003}, {0x20000026u, 0x3007},
    };
    EXPECT_EQ(seen, want);
}

// Core status and the VIDEO-M3 commands: records of their sizes to the
// VIDEO-M3 system link, 0 whatever the core answers.
TEST_F(DecodeModules, CoreStatusAndVideoCommands)
{
    System_CoreStatusTbl table{};
    EXPECT_EQ(Vsys_getCoreStatus(&table), 0);
    EXPECT_EQ(table.numSlaveCores, 3u);
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(table.coreStatus[i].isAlive, 1u) << i;

    video().setLinkStatus(SYSTEM_LINK_ID_M3VIDEO, -5);
    std::vector<uint8_t> rec(1180, 0x11);
    struct Case {
        int32_t (*fn)(void*);
        uint32_t cmd, size;
    };
    const Case cases[] = {
        {Vsys_videoCmd9008, 0x9008, 1180},
        {Vsys_videoCmd9010, 0x9010, 1180},
        {Vsys_videoCmd9011, 0x9011, 20},
        {Vsys_videoCmd9012, 0x9012, 12},
    };
    for (const Case& c : cases) {
        mark();
        std::fill(rec.begin(), rec.end(), 0x11);  // the core's answer comes back in it
        EXPECT_EQ(c.fn(rec.data()), 0);
        const auto got = since(SYSTEM_PROC_M3VIDEO);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].linkId, SYSTEM_LINK_ID_M3VIDEO);
        EXPECT_EQ(got[0].cmd, c.cmd);
        EXPECT_EQ(got[0].prm.size(), c.size);
        EXPECT_EQ(got[0].prm[0], 0x11);
    }
}

// The application's buffer exchange over the host bitstream link itself:
// channel sizes, a clamped request, the field mapping both ways and handles
// that name no element.
TEST_F(DecodeModules, BitstreamBuffersThroughTheHostLink)
{
    constexpr uint32_t kHostBitsOut = SYSTEM_LINK_ID_IPC_BITS_OUT_HOST;
    auto prm = std::make_unique<System_IpcBitsOutHostCreateParams>();
    std::memset(prm.get(), 0, sizeof *prm);
    prm->baseCreateParams.prevLinkId = SYSTEM_LINK_ID_INVALID;
    prm->baseCreateParams.nextLinkId[0] = kBitsIn;
    prm->baseCreateParams.numOutQue = 1;
    prm->baseCreateParams.notifyNextLink = 1;
    prm->inQueInfo.numCh = 2;
    prm->inQueInfo.chInfo[0] = {};
    prm->inQueInfo.chInfo[0].width = 352;
    prm->inQueInfo.chInfo[0].height = 288;
    prm->inQueInfo.chInfo[1].width = 720;
    prm->inQueInfo.chInfo[1].height = 576;
    prm->bufPoolPerCh = 1;
    prm->numBufPerCh[0] = 2;
    prm->numBufPerCh[1] = 2;
    ASSERT_EQ(System_linkCreate(kHostBitsOut, prm.get(), sizeof *prm), 0);
    ASSERT_EQ(System_linkStart(kHostBitsOut), 0);
    gVdecModuleContext.ipcBitsOutHLOSId = kHostBitsOut;
    const std::string idx = std::to_string(SYSTEM_GET_LINK_INDEX(kHostBitsOut));
    uint32_t outList = 0, inList = 0;
    ASSERT_EQ(video().view().listOpen("HOST_IPC_OUT_" + idx, &outList), 0);
    ASSERT_EQ(video().view().listOpen("HOST_IPC_IN_" + idx, &inList), 0);

    Vdec_ChannelInfoList info;
    std::memset(&info, 0xff, sizeof info);
    ASSERT_EQ(Vdec_copyChannelInfo(&info), 0);
    EXPECT_EQ(info.numCh, 2u);
    EXPECT_EQ(info.chInfo[0].width, 352u);
    EXPECT_EQ(info.chInfo[1].height, 576u);

    Vdec_BufRequest req;
    std::memset(&req, 0, sizeof req);
    req.numBufs = 100;
    req.reqType = IPC_BITSOUTHLOS_BITBUFREQTYPE_CHID;  // every value names channel 0
    auto list = std::make_unique<Vcodec_BitsBufList>();
    std::memset(list.get(), 0xEE, sizeof *list);
    {
        StdoutCapture cap;
        ASSERT_EQ(Vdec_getEmptyVideoBitStreamBufs(&req, list.get()), 0);
        EXPECT_NE(cap.take().find("Requested Num:100,Max Supported:64"), std::string::npos);
    }
    EXPECT_EQ(req.numBufs, 64u);
    ASSERT_EQ(list->numBufs, 2u);  // the channel's pool holds two
    for (uint32_t i = 0; i < 2; i++) {
        const Vcodec_BitsBuf& b = list->bufs[i];
        const auto* e = static_cast<const System_BitBuf*>(coreipc::fromU32(b.handle));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(b.channel, 0u);
        EXPECT_EQ(b.stream, 0u);
        EXPECT_EQ(b.frameKind, e->keyFrame == 0 ? 1u : 0u);
        EXPECT_EQ(b.capacity, e->capacity);
        EXPECT_GE(b.capacity, 352u * 288u / 2);
        EXPECT_EQ(b.dataAddr, e->addr);
        EXPECT_EQ(b.bufWord19, e->phyAddr);
        EXPECT_EQ(b.bufPad0, 0u);
        EXPECT_EQ(b.bufPad1, 0u);
        EXPECT_EQ(b.bufWord16, 0xEEEEEEEEu);  // not part of the mapping
    }

    // Handles that name no element: nothing is written or sent.
    auto bad = std::make_unique<Vcodec_BitsBufList>(*list);
    bad->bufs[1].handle = 0x1000;
    EXPECT_EQ(Vdec_putFullVideoBitStreamBufs(bad.get()), -1);
    bad->bufs[1].handle = 0;
    EXPECT_EQ(Vdec_putFullVideoBitStreamBufs(bad.get()), -1);
    EXPECT_TRUE(video().view().listEmpty(outList));

    for (uint32_t i = 0; i < 2; i++) {
        Vcodec_BitsBuf& b = list->bufs[i];
        b.frameKind = i;  // a key frame, then another
        b.filledSize = 100 + i;
        b.codec = 66;
        b.stampHigh = 0;
        b.stampLow = 5000 + i;
        b.bufPad1 = 0x22;
        b.bufWord23 = 0x23;
        b.bufWord24 = 0x24;
        b.bufWord25 = 0x25;
    }
    ASSERT_EQ(Vdec_putFullVideoBitStreamBufs(list.get()), 0);
    std::vector<System_IpcBitsListElem*> got;
    ASSERT_TRUE(waitFor([&] {
        while (auto* e = static_cast<System_IpcBitsListElem*>(video().view().listGetHead(outList)))
            got.push_back(e);
        return got.size() == 2;
    }));
    for (uint32_t i = 0; i < 2; i++) {
        const System_BitBuf& e = got[i]->bitBuf;
        EXPECT_EQ(e.keyFrame, i == 0 ? 1u : 0u);
        EXPECT_EQ(e.filledSize, 100 + i);
        EXPECT_EQ(e.codec, 66u);
        EXPECT_EQ(e.stampLow, 5000 + i);
        EXPECT_EQ(e.word22, 0x22u);
        EXPECT_EQ(e.word23, 0x23u);
        EXPECT_EQ(e.word25, 0x25u);
    }
    for (auto* e : got) {
        e->bufState = SYSTEM_IPC_BITS_SET_BUFSTATE(e->bufState, IPC_BITBUF_STATE_INQUE);
        video().view().listPutTail(inList, e);
    }
    uint32_t allFree = 0;
    EXPECT_EQ(Vdec_checkAllBufsFree(&allFree), 0);
    EXPECT_EQ(allFree, 1u);
    video().view().listClose(outList);
    video().view().listClose(inList);
    System_linkStop(kHostBitsOut);
    System_linkDelete(kHostBitsOut);
}

}  // namespace
