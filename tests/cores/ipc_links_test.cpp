// The media framework's host side (System_init, System_link*, the shared
// list pairs) against the emulated cores started by the platform start-up,
// as in the board program: IPC links on all three cores, and buffers
// crossing between cores and the host through their list pairs.
#include "system_priv.h"

#include "cores_env.h"

#include "boardsys/sys.h"
#include "coreipc/core.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "cores/link.h"
#include "ipc/ListMP.h"
#include "ipc/Osal.h"
#include "ipc/Rpx.h"
#include "ipc/SharedRegion.h"
#include "link_api/ipcLink.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "osa.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kProcHost = 3;
constexpr auto kLongWait = std::chrono::seconds(30);

// ---- fixture kinds on the cores ----------------------------------------------------------------
// Record words: previous link, mode, buffers per channel, channels, next link.
enum Mode : uint32_t { kSink = 0, kBitsSource = 1, kFramesSource = 2 };

struct Got {
    uint32_t ch, seq;
    bool ok;  // buffer content, state and owner as expected
};

std::mutex gMu;
std::condition_variable gCv;
std::map<uint32_t, std::vector<Got>> gSunk;  // by sink link id

// A counting source of bitstream buffers or frames (buffers in region 1,
// the sequence number in the buffer's first word and in the element), or a
// sink that takes what its previous link has and records it.
class FixtureLink : public cores::Link {
public:
    using Link::Link;
    static constexpr uint32_t kPool = 4;
    static constexpr uint32_t kBufSize = 64;

    int32_t create(const cores::Block& prm) override
    {
        std::memcpy(w_, prm.data, sizeof w_);
        if (w_[1] == kSink)
            return cores::kOk;
        if (w_[3] == 0)
            return cores::kErrInvalidParam;
        coreipc::CoreView& v = framework().view();
        if (v.regionHeap(1, &heap_) != 0)
            return cores::kErrNoMemory;
        for (uint32_t i = 0; i < kPool; ++i) {
            const uint32_t sp = v.heapAlloc(heap_, kBufSize, 128);
            if (!v.ptr(sp))
                return cores::kErrNoMemory;
            bufs_.push_back(sp);
            free_.push_back(i);
        }
        return cores::kOk;
    }
    int32_t start() override
    {
        if (w_[1] != kSink)
            framework().setPolling(linkId(), true);
        return cores::kOk;
    }
    int32_t stop() override
    {
        framework().setPolling(linkId(), false);
        return cores::kOk;
    }
    void remove() override
    {
        for (uint32_t sp : bufs_)
            framework().view().heapFree(heap_, sp, kBufSize);
    }
    uint32_t prevLinkId() const override { return w_[1] == kSink ? w_[0] : SYSTEM_LINK_ID_INVALID; }
    int32_t getInfo(System_LinkInfo* info) override
    {
        if (w_[1] == kSink)
            return Link::getInfo(info);
        info->numQue = 1;
        info->queInfo[0].numCh = w_[3];
        info->queInfo[0].chInfo[0].width = 352;
        return cores::kOk;
    }

    void newData() override
    {
        if (w_[1] == kSink)
            drain();
        else
            emit();
    }

    int32_t getFullBuffers(uint32_t, cores::BufferList* out) override
    {
        out->type = w_[1] == kBitsSource ? cores::BufferType::Bitstream : cores::BufferType::Frame;
        out->elems.clear();
        for (uint32_t i : full_)
            out->elems.push_back(w_[1] == kBitsSource ? static_cast<void*>(&bits_[i]) : static_cast<void*>(&frames_[i]));
        full_.clear();
        return cores::kOk;
    }
    int32_t putEmptyBuffers(uint32_t, const cores::BufferList& in) override
    {
        for (void* b : in.elems) {
            const auto* p = static_cast<uint8_t*>(b);
            const auto* base = w_[1] == kBitsSource ? reinterpret_cast<uint8_t*>(bits_) : reinterpret_cast<uint8_t*>(frames_);
            const size_t sz = w_[1] == kBitsSource ? sizeof bits_[0] : sizeof frames_[0];
            CORES_CHECK(p >= base && p < base + kPool * sz && (p - base) % sz == 0);
            free_.push_back(static_cast<uint32_t>((p - base) / sz));
        }
        return cores::kOk;
    }

private:
    void emit()
    {
        coreipc::CoreView& v = framework().view();
        const uint32_t total = w_[2] * w_[3];
        bool any = false;
        while (next_ < total && !free_.empty()) {
            const uint32_t i = free_.back();
            free_.pop_back();
            const uint32_t ch = next_ % w_[3], seq = next_ / w_[3];
            ++next_;
            auto* buf = static_cast<uint32_t*>(v.ptr(bufs_[i]));
            buf[0] = seq;
            buf[1] = ch;
            uint32_t phys = 0;
            CORES_CHECK(v.toPhys(buf, &phys));
            if (w_[1] == kBitsSource) {
                System_IpcBitsListElem& e = bits_[i];
                std::memset(&e, 0, sizeof e);
                e.bitBuf.addr = phys;
                e.bitBuf.phyAddr = phys;
                e.bitBuf.capacity = kBufSize;
                e.bitBuf.filledSize = 8;
                e.bitBuf.channelNum = ch;
                e.bitBuf.stamp = seq;
            } else {
                System_IpcFramesListElem& e = frames_[i];
                std::memset(&e, 0, sizeof e);
                e.addr[0][0] = e.phyAddr[0][0] = phys;
                e.channelNum = ch;
                e.width = seq;  // the link carries it as it is: the sequence number rides here
            }
            full_.push_back(i);
            any = true;
        }
        if (any)
            framework().command(w_[4], SYSTEM_CMD_NEW_DATA, nullptr, 0, false);
    }

    void drain()
    {
        Link* prev = framework().link(w_[0]);
        if (!prev)
            return;
        cores::BufferList l;
        prev->getFullBuffers(0, &l);
        if (l.elems.empty())
            return;
        coreipc::CoreView& v = framework().view();
        std::vector<Got> got;
        for (void* b : l.elems) {
            Got g{0, 0, false};
            if (l.type == cores::BufferType::Bitstream) {
                auto* e = static_cast<System_IpcBitsListElem*>(b);
                const auto* buf = static_cast<const uint32_t*>(v.phys(e->bitBuf.addr));
                g = {e->bitBuf.channelNum, e->bitBuf.stamp,
                     buf && buf[0] == e->bitBuf.stamp && buf[1] == e->bitBuf.channelNum &&
                         e->bufState == ((uint32_t(framework().procId()) << 28) | IPC_BITBUF_STATE_RECEIVED)};
            } else {
                auto* e = static_cast<System_IpcFramesListElem*>(b);
                const auto* buf = static_cast<const uint32_t*>(v.phys(e->addr[0][0]));
                g = {e->channelNum, e->width,
                     buf && buf[0] == e->width && buf[1] == e->channelNum &&
                         e->bufState == ((uint32_t(framework().procId()) << 28) | IPC_FRAMEBUF_STATE_RECEIVED)};
            }
            got.push_back(g);
        }
        prev->putEmptyBuffers(0, l);
        std::lock_guard<std::mutex> g(gMu);
        auto& s = gSunk[linkId()];
        s.insert(s.end(), got.begin(), got.end());
        gCv.notify_all();
    }

    uint32_t w_[5] = {};
    uint32_t heap_ = 0;
    std::vector<uint32_t> bufs_;
    std::vector<uint32_t> free_, full_;
    uint32_t next_ = 0;
    System_IpcBitsListElem bits_[kPool] = {};
    System_IpcFramesListElem frames_[kPool] = {};
};

// ---- records -----------------------------------------------------------------------------------
std::vector<uint8_t> ipcRecord(uint32_t prev, uint32_t next, uint32_t notifyNext, uint32_t notifyPrev, uint16_t noNotify)
{
    System_IpcLinkCreateParams p;
    std::memset(&p, 0, sizeof p);
    p.prevLinkId = prev;
    for (size_t i = 0; i < SYSTEM_MAX_OUT_QUE; ++i)
        p.nextLinkId[i] = SYSTEM_LINK_ID_INVALID;
    p.nextLinkId[0] = next;
    p.numOutQue = 1;
    p.notifyNextLink = notifyNext;
    p.notifyPrevLink = notifyPrev;
    p.noNotifyMode = noNotify;
    std::vector<uint8_t> b(sizeof p);
    std::memcpy(b.data(), &p, sizeof p);
    return b;
}

std::vector<uint8_t> fixtureRecord(uint32_t size, uint32_t prev, Mode mode, uint32_t perCh, uint32_t channels, uint32_t next)
{
    std::vector<uint8_t> b(size, 0);
    const uint32_t w[5] = {prev, mode, perCh, channels, next};
    std::memcpy(b.data(), w, sizeof w);
    return b;
}

std::string listName(const char* fmt, const char* proc, uint32_t linkId)
{
    char n[64];
    std::snprintf(n, sizeof n, fmt, proc, static_cast<int>(linkId & 0x0fffffffu));
    return n;
}

bool listExists(const std::string& name)
{
    ListMP_Handle h = nullptr;
    if (ListMP_open(name.c_str(), &h) != 0)
        return false;
    ListMP_close(&h);
    return true;
}

// Notifications reaching the host's links.
std::atomic<uint32_t> gHostNotes{0};
void hostNote(OSA_TskHndl*) { ++gHostNotes; }

// True when every channel's sequence runs 0, 1, 2, ... perCh - 1 and all are right.
::testing::AssertionResult inOrder(const std::vector<Got>& got, uint32_t perCh, uint32_t channels)
{
    if (got.size() != size_t(perCh) * channels)
        return ::testing::AssertionFailure() << got.size() << " buffers, want " << perCh * channels;
    std::vector<uint32_t> next(channels, 0);
    for (const Got& g : got) {
        if (!g.ok)
            return ::testing::AssertionFailure() << "bad buffer ch " << g.ch << " seq " << g.seq;
        if (g.ch >= channels || g.seq != next[g.ch])
            return ::testing::AssertionFailure() << "ch " << g.ch << " seq " << g.seq << " out of order";
        ++next[g.ch];
    }
    return ::testing::AssertionSuccess();
}

void createLink(uint32_t linkId, std::vector<uint8_t> rec)
{
    ASSERT_EQ(System_linkCreate(linkId, rec.data(), static_cast<uint32_t>(rec.size())), 0) << std::hex << linkId;
}

// ---- the process -------------------------------------------------------------------------------
::testing::Environment* const gEnv = corestest::addCoresEnv({"mfw", "poll_ms=2", [] {
    for (const char* k : {"dup", "encoder", "decoder", "analytics"})
        cores::registerKindClass<FixtureLink>(k);
}});

class CoresMfw : public ::testing::Test {
protected:
    void SetUp() override
    {
        OSA_resetAssertCount();
        ASSERT_EQ(System_init(), 0);
        ASSERT_NE(cores::installedCores(), nullptr) << "the platform start-up started the cores";
        {
            std::lock_guard<std::mutex> g(gMu);
            gSunk.clear();
        }
    }
    void TearDown() override
    {
        System_deInit();
        EXPECT_EQ(OSA_getAssertCount(), 0u) << "a check failed (the message pool not full at de-init, ...)";
    }
};

// ---- host sides of the exchange ---------------------------------------------------------------
// Takes perCh x channels elements from a core producer's pair and gives them
// back; with notify the host waits for the producer's notifications and
// tells it of returned elements, else it polls.
template <class Elem>
std::vector<Got> hostConsume(uint32_t producer, uint32_t perCh, uint32_t channels, bool notify)
{
    std::vector<Got> got;
    ListMP_Handle out = nullptr, in = nullptr;
    if (System_ipcListMPOpen(producer, &out, &in) != 0)
        return got;
    const uint32_t owner = producer >> 28;
    const auto end = std::chrono::steady_clock::now() + kLongWait;
    while (got.size() < size_t(perCh) * channels && std::chrono::steady_clock::now() < end) {
        const uint32_t notes = gHostNotes;
        bool any = false;
        while (auto* e = static_cast<Elem*>(ListMP_getHead(out))) {
            Got g{0, 0, false};
            if constexpr (std::is_same<Elem, System_IpcBitsListElem>::value) {
                const auto* buf = static_cast<const uint32_t*>(SharedRegion_getPtr(e->srBufPtr));
                g = {e->bitBuf.channelNum, e->bitBuf.stamp,
                     buf && buf[0] == e->bitBuf.stamp && buf[1] == e->bitBuf.channelNum &&
                         e->bufState == ((owner << 28) | IPC_BITBUF_STATE_OUTQUE)};
            } else {
                const auto* buf = static_cast<const uint32_t*>(SharedRegion_getPtr(e->srBufPtr[0]));
                g = {e->channelNum, e->width,
                     buf && buf[0] == e->width && buf[1] == e->channelNum &&
                         e->bufState == ((owner << 28) | IPC_FRAMEBUF_STATE_OUTQUE)};
            }
            got.push_back(g);
            e->bufState = SYSTEM_IPC_BITS_SET_BUFOWNERPROCID(IPC_BITBUF_STATE_RECEIVED, kProcHost);
            e->bufState = SYSTEM_IPC_BITS_SET_BUFSTATE(e->bufState, IPC_BITBUF_STATE_INQUE);
            ListMP_putTail(in, e);
            any = true;
        }
        if (any && notify)
            System_ipcSendNotify(producer);
        if (!any) {
            if (notify) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
                while (gHostNotes == notes && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    System_ipcListMPClose(&out, &in);
    return got;
}

// The host producer of bitstream buffers for a core's IPC bits in link
// (list pair of host link hostLink, made here): perCh x channels buffers
// through a pool of four elements; the consumer returns them into IN.
struct HostBitsProducer {
    uint32_t hostLink;
    ListMP_Handle out = nullptr, in = nullptr;
    GateMP_Handle outGate = nullptr, inGate = nullptr;

    bool createPair() { return System_ipcListMPCreate(0, hostLink, &out, &in, &outGate, &inGate) == 0; }
    void deletePair() { System_ipcListMPDelete(&out, &in, &outGate, &inGate); }

    // Returns the number of elements that came back wrong.
    uint32_t run(uint32_t consumer, uint32_t perCh, uint32_t channels, bool notify)
    {
        uint32_t bad = 0;
        IHeap_Handle heap = System_ipcGetSRHeap(1);
        std::vector<System_IpcBitsListElem*> pool;
        std::vector<void*> bufs;
        for (int i = 0; i < 4; ++i) {
            auto* e = static_cast<System_IpcBitsListElem*>(System_ipcListMPAllocListElemMem(0, sizeof(System_IpcBitsListElem)));
            void* b = Memory_alloc(heap, 64, 128, nullptr);
            if (!e || !b)
                return 1000;
            e->bitBuf.addr = static_cast<uint32_t>(SharedRegion_getSRPtr(b, 1));  // any value: the consumer sets its own
            e->srBufPtr = SharedRegion_getSRPtr(b, 1);
            pool.push_back(e);
            bufs.push_back(b);
        }
        std::vector<System_IpcBitsListElem*> freeElems = pool;
        const auto end = std::chrono::steady_clock::now() + kLongWait;
        uint32_t sent = 0, back = 0;
        const uint32_t total = perCh * channels;
        while (back < total && std::chrono::steady_clock::now() < end) {
            while (auto* e = static_cast<System_IpcBitsListElem*>(ListMP_getHead(in))) {
                if (e->bufState != ((SYSTEM_PROC_M3VIDEO << 28) | IPC_BITBUF_STATE_INQUE))
                    ++bad;
                freeElems.push_back(e);
                ++back;
            }
            bool any = false;
            while (sent < total && !freeElems.empty()) {
                System_IpcBitsListElem* e = freeElems.back();
                freeElems.pop_back();
                auto* buf = static_cast<uint32_t*>(SharedRegion_getPtr(e->srBufPtr));
                buf[0] = sent / channels;
                buf[1] = sent % channels;
                e->bitBuf.stamp = sent / channels;
                e->bitBuf.channelNum = sent % channels;
                e->bitBuf.filledSize = 8;
                e->bufState = (kProcHost << 28) | IPC_BITBUF_STATE_OUTQUE;
                ListMP_putTail(out, e);
                ++sent;
                any = true;
            }
            if (any && notify)
                System_ipcSendNotify(consumer);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (back != total)
            bad += total - back;
        System_ipcListMPReset(out, in);
        for (size_t i = 0; i < pool.size(); ++i) {
            Memory_free(heap, bufs[i], 64);
            System_ipcListMPFreeListElemMem(0, pool[i], sizeof(System_IpcBitsListElem));
        }
        return bad;
    }
};

bool waitSunk(uint32_t linkId, size_t n)
{
    std::unique_lock<std::mutex> l(gMu);
    return gCv.wait_for(l, kLongWait, [&] { return gSunk[linkId].size() >= n; });
}

std::vector<Got> sunkOf(uint32_t linkId)
{
    std::lock_guard<std::mutex> g(gMu);
    return gSunk[linkId];
}

// ---- tests -------------------------------------------------------------------------------------

// True when every text of want is found in that order.
::testing::AssertionResult textsInOrder(const std::string& text, const std::vector<std::string>& want)
{
    size_t at = 0;
    for (const std::string& w : want) {
        at = text.find(w, at);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "missing or out of order: \"" << w << "\" in\n" << text;
        at += w.size();
    }
    return ::testing::AssertionSuccess();
}

// Further System_init / System_deInit cycles against the same running cores
// (the first is the fixture's): System_init prints its lines in order, the
// pool holds its five messages after the commands and at each de-init (no
// check fails) and the cores answer in every cycle.
TEST_F(CoresMfw, InitDeInitCyclesAgainstRunningCores)
{
    const std::vector<std::string> initLines = {
        "SYSTEM: IPC init in progress !!!",
        "SYSTEM: CPU [DSP] coreipc proc ID is [0] !!!",
        "SYSTEM: CPU [VIDEO-M3] coreipc proc ID is [1] !!!",
        "SYSTEM: CPU [VPSS-M3] coreipc proc ID is [2] !!!",
        "SYSTEM: CPU [HOST] coreipc proc ID is [3] !!!",
        "SYSTEM: Creating MsgQ Heap [IPC_MSGQ_MSG_HEAP_3] ...",
        "SYSTEM: Creating MsgQ [HOST_MSGQ] ...",
        "SYSTEM: Creating MsgQ [HOST_ACK_MSGQ] ...",
        "SYSTEM: Opening MsgQ [DSP_MSGQ] ...",
        "SYSTEM: Opening MsgQ [VIDEO-M3_MSGQ] ...",
        "SYSTEM: Opening MsgQ [VPSS-M3_MSGQ] ...",
        "SYSTEM: Notify register to [DSP] line 0, event 15 ...",
        "SYSTEM: Notify register to [VIDEO-M3] line 0, event 15 ...",
        "SYSTEM: Notify register to [VPSS-M3] line 0, event 15 ...",
        "SYSTEM: IPC init DONE !!!",
    };
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        uint32_t word = 0;
        EXPECT_EQ(System_linkControl(0x2000003fu, 0x900f, &word, 0, 1), 0);
        EXPECT_EQ(System_linkControl(0x1000003fu, 0x900f, &word, 0, 1), 0);
        EXPECT_EQ(System_linkControl(0x0000003fu, 0x900f, &word, 0, 1), 0);
        EXPECT_EQ(System_ipcMsgQGetFreeMsgCount(), 5u);
        ::testing::internal::CaptureStdout();
        System_deInit();
        const std::string down = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(textsInOrder(down, {"SYSTEM: IPC de-init in progress !!!", "SYSTEM: IPC de-init DONE !!!"}));
        EXPECT_EQ(OSA_getAssertCount(), 0u) << "the pool was full at de-init";
        ::testing::internal::CaptureStdout();
        const int32_t st = System_init();
        const std::string up = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(st, 0);
        EXPECT_TRUE(textsInOrder(up, initLines));
        EXPECT_EQ(up.find("Opening MsgQ [VIDEO-M3_MSGQ]", up.find("Opening MsgQ [VIDEO-M3_MSGQ]") + 1), std::string::npos)
            << "the running core's queue opens at the first attempt";
    }
    EXPECT_EQ(cores::installedCores()->state(SYSTEM_PROC_M3VIDEO), "running");
}

// IPC producers on all three cores: their list pair exists (opened by name
// on the host) between create and delete; get-info gives the previous
// link's description in 18460 bytes; the frames-out link takes its
// frame-rate command.
// The DSP serves remote procedure calls from its start: its root server
// answers the table query (the AAC encoder and decoder, then the end entry)
// and the root command; the M3 cores and the host run none.
TEST_F(CoresMfw, TheDspCoreRunsTheRemoteProcedureRootServer)
{
    Rpx_init();
    ASSERT_EQ(Rpx_numProcs, 4);
    ASSERT_NE(Rpx_clientConfigArray, nullptr);
    const Rpx_ServerConfig* dsp = Rpx_clientConfigArray[0];
    ASSERT_NE(dsp, nullptr);
    const char* names[] = {"AAC_AENC_DSP", "AAC_ADEC_DSP"};
    for (int i = 0; i < 2; i++) {
        ASSERT_NE(dsp[i].name, nullptr);
        EXPECT_STREQ(dsp[i].name, names[i]);
        EXPECT_EQ(dsp[i].classKey, 0x10000u);
        EXPECT_EQ(dsp[i].procId, 0);
        EXPECT_EQ(dsp[i].numControlArgs, 3);
        EXPECT_EQ(dsp[i].numProcessArgs, 4);
    }
    EXPECT_EQ(dsp[2].name, nullptr) << "end entry";
    for (uint16_t p : {1, 2, 3})
        EXPECT_EQ(Rpx_clientConfigArray[p], nullptr) << "processor " << p;
    EXPECT_EQ(Rpx_sendRootCommand(0), 0);
}

// OSA_mapMem maps the chip's memory as the cores write it: VPSS-M3's log
// area holds its start line, and the statistics it prints on command 0x9004
// appear in the same mapping.
TEST_F(CoresMfw, MappedMemorySeesWhatACoreWrites)
{
    constexpr uint32_t kLogArea = 0xBF000000u + 2 * 20512u;
    constexpr uint32_t kLogSize = 20512u;
    void* virt = nullptr;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(OSA_mapMem(kLogArea, kLogSize, &virt), 0);
    ::testing::internal::GetCapturedStdout();
    const auto* bytes = static_cast<const volatile char*>(virt);
    auto text = [&] {
        std::string t(kLogSize, '\0');
        for (uint32_t i = 0; i < kLogSize; ++i)
            t[i] = bytes[i];
        return t;
    };
    EXPECT_NE(text().find("SYSTEM: VPSS-M3 up"), std::string::npos);
    EXPECT_EQ(text().find("STATISTICS: VPSS-M3"), std::string::npos);
    uint32_t print[3] = {1, 0, 0};
    ASSERT_EQ(System_linkControl(0x2000003fu, 0x9004, print, sizeof print, 1), 0);
    EXPECT_NE(text().find("STATISTICS: VPSS-M3"), std::string::npos) << "the core's write, in the mapping made before it";
    EXPECT_EQ(OSA_unmapMem(virt, kLogSize), 0);
}

TEST_F(CoresMfw, ProducerLinksMakeAndRemoveTheirListPairs)
{
    struct Row {
        uint32_t source, sourceSize, producer, next;
        const char* proc;
    };
    const Row rows[] = {
        {0x00000022u, 52752, 0x00000018u, 0x3000001au, "DSP"},
        {0x10000021u, 5672, 0x10000018u, 0x3000001bu, "VIDEO-M3"},
        {0x2000000bu, 36, 0x20000014u, 0x30000016u, "VPSS-M3"},
        {0x2000000au, 36, 0x20000000u, 0x10000002u, "VPSS-M3"},
        {0x2000000bu, 36, 0x20000013u, 0x00000016u, "VPSS-M3"},
        {0x10000021u, 5672, 0x10000000u, 0x20000002u, "VIDEO-M3"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.producer);
        const std::string outName = listName(SYSTEM_IPC_OUT_LIST_NAME_FORMAT, r.proc, r.producer);
        const std::string inName = listName(SYSTEM_IPC_IN_LIST_NAME_FORMAT, r.proc, r.producer);
        EXPECT_FALSE(listExists(outName));
        createLink(r.source, fixtureRecord(r.sourceSize, SYSTEM_LINK_ID_INVALID, kFramesSource, 0, 5, r.producer));
        createLink(r.producer, ipcRecord(r.source, r.next, 1, 0, 0));

        ListMP_Handle out = nullptr, in = nullptr;
        ASSERT_EQ(System_ipcListMPOpen(r.producer, &out, &in), 0);
        EXPECT_NE(out, nullptr);
        EXPECT_NE(in, nullptr);
        EXPECT_EQ(System_ipcListMPClose(&out, &in), 0);

        auto info = std::make_unique<System_LinkInfo>();
        std::memset(info.get(), 0xEE, sizeof *info);
        EXPECT_EQ(System_linkGetInfo(r.producer, info.get()), 0);
        EXPECT_EQ(info->numQue, 1u);
        EXPECT_EQ(info->queInfo[0].numCh, 5u);
        EXPECT_EQ(info->queInfo[0].chInfo[0].width, 352u);
        EXPECT_EQ(info->queInfo[5].chInfo[63].lineStride[2], 0u) << "the whole 18460 bytes came back";

        if (r.producer == 0x20000014u) {
            uint32_t rate[3] = {2, 30, 15};
            EXPECT_EQ(System_linkControl(r.producer, 0x7000, rate, sizeof rate, 1), 0);
            rate[0] = 64;
            EXPECT_LT(System_linkControl(r.producer, 0x7000, rate, sizeof rate, 1), 0);
            EXPECT_LT(System_linkControl(r.producer, 0x7000, rate, 8, 1), 0);
        }
        EXPECT_EQ(System_linkStart(r.producer), 0);
        EXPECT_EQ(System_linkStop(r.producer), 0);
        EXPECT_EQ(System_linkDelete(r.producer), 0);
        EXPECT_EQ(System_linkDelete(r.source), 0);
        EXPECT_FALSE(listExists(outName)) << "deleted with its link";
        EXPECT_FALSE(listExists(inName));
        EXPECT_LT(System_linkStart(r.producer), 0) << "no longer created";
    }
}

// The host's producer in these tests: a host link index the framework leaves
// free (the framework's own IPC bits out links own "HOST_IPC_OUT_24"/"_25").
constexpr uint32_t kHostBitsProducer = 0x3000001cu;

// The VIDEO-M3 IPC bits in link opens the pair the host made for a host
// producer ("HOST_IPC_OUT_28"); the pair stays the host's.
TEST_F(CoresMfw, BitsInOpensTheHostsPair)
{
    HostBitsProducer host{kHostBitsProducer};
    ASSERT_TRUE(host.createPair());
    EXPECT_TRUE(listExists("HOST_IPC_OUT_28"));
    createLink(0x1000001au, ipcRecord(kHostBitsProducer, 0x10000022u, 0, 1, 0));
    EXPECT_EQ(System_linkStart(0x1000001au), 0);
    EXPECT_EQ(System_linkStop(0x1000001au), 0);
    EXPECT_EQ(System_linkDelete(0x1000001au), 0);
    EXPECT_TRUE(listExists("HOST_IPC_OUT_28")) << "a consumer leaves the producer's lists";
    host.deletePair();
    EXPECT_FALSE(listExists("HOST_IPC_OUT_28"));
    // A consumer whose producer is on its own core is refused.
    auto rec = ipcRecord(0x10000018u, 0x10000022u, 0, 1, 0);
    EXPECT_LT(System_linkCreate(0x1000001au, rec.data(), static_cast<uint32_t>(rec.size())), 0);
}

// Buffer exchange, one path at a time: order kept per channel, none lost,
// state and owner bits and the buffer's shared-region pointer right at the
// consumer; the producer gets every element back.
// VpssToVideoSilent: the pair with every notify flag 0, as the encoder
// module's records leave it; neither side tells the other, so the consumer
// finds elements at its poll and the producer finds the returned ones at its
// own, though the source stops putting data once its pool of four is out.
enum class Path {
    VideoToHostNotify,
    VideoToHostPolling,
    HostToVideoNotify,
    HostToVideoPolling,
    VpssToVideo,
    VpssToVideoSilent,
    VpssToHost,
    VpssToDsp
};

class BufferExchange : public CoresMfw, public ::testing::WithParamInterface<Path> {};

constexpr uint32_t kPerCh = 60;
constexpr uint32_t kChannels = 3;

void runPath(Path p)
{
    switch (p) {
    case Path::VideoToHostNotify:
    case Path::VideoToHostPolling: {
        const bool notify = p == Path::VideoToHostNotify;
        System_ipcRegisterNotifyCb(0x3000001bu, hostNote);
        createLink(0x10000021u, fixtureRecord(5672, SYSTEM_LINK_ID_INVALID, kBitsSource, kPerCh, kChannels, 0x10000018u));
        createLink(0x10000018u, ipcRecord(0x10000021u, 0x3000001bu, notify, 0, notify ? 0 : 1));
        const uint32_t notesBefore = gHostNotes;
        std::vector<Got> got;
        std::thread host([&] { got = hostConsume<System_IpcBitsListElem>(0x10000018u, kPerCh, kChannels, notify); });
        EXPECT_EQ(System_linkStart(0x10000018u), 0);
        EXPECT_EQ(System_linkStart(0x10000021u), 0);
        host.join();
        EXPECT_TRUE(inOrder(got, kPerCh, kChannels));
        if (notify) {
            EXPECT_GT(gHostNotes.load(), notesBefore) << "the producer notified the host link";
        }
        for (uint32_t id : {0x10000021u, 0x10000018u})
            EXPECT_EQ(System_linkStop(id), 0);
        for (uint32_t id : {0x10000018u, 0x10000021u})
            EXPECT_EQ(System_linkDelete(id), 0);
        System_ipcRegisterNotifyCb(0x3000001bu, nullptr);
        break;
    }
    case Path::HostToVideoNotify:
    case Path::HostToVideoPolling: {
        const bool notify = p == Path::HostToVideoNotify;
        HostBitsProducer host{kHostBitsProducer};
        ASSERT_TRUE(host.createPair());
        createLink(0x1000001au, ipcRecord(kHostBitsProducer, 0x10000022u, 0, 0, notify ? 0 : 1));
        createLink(0x10000022u, fixtureRecord(3596, 0x1000001au, kSink, 0, 0, SYSTEM_LINK_ID_INVALID));
        EXPECT_EQ(System_linkStart(0x10000022u), 0);
        EXPECT_EQ(System_linkStart(0x1000001au), 0);
        EXPECT_EQ(host.run(0x1000001au, kPerCh, kChannels, notify), 0u);
        EXPECT_TRUE(inOrder(sunkOf(0x10000022u), kPerCh, kChannels));
        for (uint32_t id : {0x1000001au, 0x10000022u}) {
            EXPECT_EQ(System_linkStop(id), 0);
            EXPECT_EQ(System_linkDelete(id), 0);
        }
        host.deletePair();
        break;
    }
    case Path::VpssToVideo:
    case Path::VpssToVideoSilent:
    case Path::VpssToDsp: {
        const bool dsp = p == Path::VpssToDsp, silent = p == Path::VpssToVideoSilent;
        const uint32_t src = 0x2000000au, out = dsp ? 0x20000013u : 0x20000000u, in = dsp ? 0x00000016u : 0x10000002u,
                       sink = dsp ? 0x00000022u : 0x10000021u;
        createLink(src, fixtureRecord(36, SYSTEM_LINK_ID_INVALID, kFramesSource, kPerCh, kChannels, out));
        createLink(out, ipcRecord(src, in, silent ? 0 : 1, 0, 0));
        createLink(in, ipcRecord(out, sink, 0, silent ? 0 : 1, 0));
        createLink(sink, fixtureRecord(dsp ? 52752 : 5672, in, kSink, 0, 0, SYSTEM_LINK_ID_INVALID));
        for (uint32_t id : {sink, in, out, src})
            EXPECT_EQ(System_linkStart(id), 0);
        EXPECT_TRUE(waitSunk(sink, kPerCh * kChannels));
        EXPECT_TRUE(inOrder(sunkOf(sink), kPerCh, kChannels));
        for (uint32_t id : {src, out, in, sink})
            EXPECT_EQ(System_linkStop(id), 0);
        for (uint32_t id : {src, out, in, sink})
            EXPECT_EQ(System_linkDelete(id), 0);
        break;
    }
    case Path::VpssToHost: {
        System_ipcRegisterNotifyCb(0x30000016u, hostNote);
        createLink(0x2000000bu, fixtureRecord(36, SYSTEM_LINK_ID_INVALID, kFramesSource, kPerCh, kChannels, 0x20000014u));
        createLink(0x20000014u, ipcRecord(0x2000000bu, 0x30000016u, 1, 0, 0));
        std::vector<Got> got;
        std::thread host([&] { got = hostConsume<System_IpcFramesListElem>(0x20000014u, kPerCh, kChannels, true); });
        EXPECT_EQ(System_linkStart(0x20000014u), 0);
        EXPECT_EQ(System_linkStart(0x2000000bu), 0);
        host.join();
        EXPECT_TRUE(inOrder(got, kPerCh, kChannels));
        for (uint32_t id : {0x2000000bu, 0x20000014u})
            EXPECT_EQ(System_linkStop(id), 0);
        for (uint32_t id : {0x20000014u, 0x2000000bu})
            EXPECT_EQ(System_linkDelete(id), 0);
        System_ipcRegisterNotifyCb(0x30000016u, nullptr);
        break;
    }
    }
}

std::string pathName(const ::testing::TestParamInfo<Path>& i)
{
    static const char* const names[] = {"VideoToHostNotify", "VideoToHostPolling", "HostToVideoNotify",
                                        "HostToVideoPolling", "VpssToVideo",        "VpssToVideoSilent",
                                        "VpssToHost",         "VpssToDsp"};
    return names[static_cast<int>(i.param)];
}

TEST_P(BufferExchange, OrderKeptNoneLost) { runPath(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Paths, BufferExchange,
                         ::testing::Values(Path::VideoToHostNotify, Path::VideoToHostPolling, Path::HostToVideoNotify,
                                           Path::HostToVideoPolling, Path::VpssToVideo, Path::VpssToVideoSilent,
                                           Path::VpssToHost, Path::VpssToDsp),
                         pathName);

// The DSP's analytics results leave through an IPC bits out link that the
// chain creates but never starts, towards a host link that polls and gives
// the elements back without a notification (both as the chain's records
// set them). The producer still takes them back: a source with a pool of
// four keeps producing for as long as the host reads.
TEST_F(CoresMfw, AProducerNeverStartedTakesBackWhatAPollingHostReturns)
{
    constexpr uint32_t kSource = 0x00000022u, kProducer = 0x00000018u;
    createLink(kSource, fixtureRecord(52752, SYSTEM_LINK_ID_INVALID, kBitsSource, kPerCh, kChannels, kProducer));
    createLink(kProducer, ipcRecord(kSource, 0x3000001au, 0, 1, 1));
    std::vector<Got> got;
    std::thread host([&] { got = hostConsume<System_IpcBitsListElem>(kProducer, kPerCh, kChannels, false); });
    EXPECT_EQ(System_linkStart(kSource), 0);  // the fixture source only
    host.join();
    EXPECT_EQ(got.size(), size_t(kPerCh) * kChannels) << "results stopped once the source's pool was out";
    EXPECT_TRUE(inOrder(got, kPerCh, kChannels));
    EXPECT_EQ(System_linkStop(kSource), 0);
    for (uint32_t id : {kProducer, kSource})
        EXPECT_EQ(System_linkDelete(id), 0);
}

// All paths that use different links at once: producers and consumers on
// every core and the host run concurrently.
TEST_F(CoresMfw, ConcurrentPaths)
{
    std::vector<std::thread> t;
    for (Path p : {Path::VideoToHostNotify, Path::HostToVideoPolling, Path::VpssToDsp, Path::VpssToHost})
        t.emplace_back([p] { runPath(p); });
    for (auto& th : t)
        th.join();
}

}  // namespace
