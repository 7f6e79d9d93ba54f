// Frames that visit a process link before they go on, and output queues
// that split their channels by whole capture ports, on the emulated VPSS
// core in a process set up as the board program is. The test takes the
// process link's place (host IpcFramesIn): it reads the frames-out link's
// list pair, marks each picture and gives it back; the output queues end in
// IPC producers whose list pairs the test reads too.
#include "system_priv.h"

#include "cores_env.h"

#include "boardmodels/i2c.h"
#include "boardmodels/video_decoders.h"
#include "boardsys/sys.h"
#include "coreipc/kernel.h"
#include "ipc/ListMP.h"
#include "ipc/SharedRegion.h"
#include "link_api/algLink.h"
#include "link_api/captureLink.h"
#include "link_api/ipcLink.h"
#include "link_api/nsfLink.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "osa.h"
#include "stamp/stamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kCapture = 0x20000021u, kProcessOut = 0x20000013u, kOutA = 0x20000014u, kOutB = 0x20000000u,
                   kNsf = 0x20000022u, kHostProcess = 0x30000016u;
constexpr uint32_t kPorts = 4, kInputs = 16;  // four inputs a port
constexpr auto kLongWait = std::chrono::seconds(30);
// The mark the process step paints: the picture's last 16 lines at this level.
constexpr uint8_t kMark = 77;
constexpr uint32_t kMarkLines = 16;

::testing::Environment* const gEnv = corestest::addCoresEnv({"process", "poll_ms=2 capture_time_scale=2"});

template <class T>
std::vector<uint8_t> bytes(const T& rec)
{
    std::vector<uint8_t> b(sizeof rec);
    std::memcpy(b.data(), &rec, sizeof rec);
    return b;
}

template <class T>
T zeroed()
{
    T t;
    std::memset(&t, 0, sizeof t);
    return t;
}

void create(uint32_t linkId, std::vector<uint8_t> rec)
{
    ASSERT_EQ(System_linkCreate(linkId, rec.data(), static_cast<uint32_t>(rec.size())), 0) << std::hex << linkId;
}

// One capture port: decoder code, standard, output queue, scaled size.
struct Port {
    uint32_t decoder = 0x400, standard = CAPTURE_STD_MUX_4CH_D1, queue = 0, width = 0, height = 0;
};

std::vector<uint8_t> captureRecord(const std::vector<Port>& ports, const std::vector<uint32_t>& next)
{
    auto cap = zeroed<CaptureLink_CreateParams>();
    cap.isPalMode = 1;
    cap.numVipInst = static_cast<uint16_t>(ports.size());
    for (uint32_t k = 0; k < ports.size() && k < CAPTURE_LINK_MAX_VIP_INST; ++k) {
        CaptureLink_VipInstParams& v = cap.vipInst[k];
        v.vipInstId = k;
        v.videoDecoderId = ports[k].decoder;
        v.inDataFormat = 6;
        v.standard = ports[k].standard;
        v.numOutput = 1;
        v.outParams[0].dataFormat = 1;
        v.outParams[0].scOutWidth = ports[k].width;
        v.outParams[0].scOutHeight = ports[k].height;
        v.outParams[0].outQueId = ports[k].queue;
        v.word16 = 1;
    }
    for (uint32_t q = 0; q < CAPTURE_LINK_MAX_OUT_QUE; ++q)
        cap.outQueParams[q].nextLink = q < next.size() ? next[q] : SYSTEM_LINK_ID_INVALID;
    return bytes(cap);
}

// Capture of kInputs channels over kPorts ports into next.
std::vector<uint8_t> captureRecord(uint32_t next)
{
    return captureRecord(std::vector<Port>(kPorts), {next});
}

std::vector<uint8_t> ipcRecord(uint32_t prev, uint32_t prevQue, std::vector<uint32_t> next, uint32_t process)
{
    auto ipc = zeroed<System_IpcLinkCreateParams>();
    ipc.prevLinkId = prev;
    ipc.prevLinkQueId = prevQue;
    for (size_t i = 0; i < SYSTEM_MAX_OUT_QUE; ++i)
        ipc.nextLinkId[i] = i < next.size() ? next[i] : SYSTEM_LINK_ID_INVALID;
    ipc.numOutQue = static_cast<uint32_t>(next.size());
    ipc.processLinkId = process;
    ipc.noNotifyMode = 1;
    std::vector<uint8_t> rec(92, 0);
    std::memcpy(rec.data(), &ipc, sizeof ipc);
    return rec;
}

struct Pic {
    uint32_t ch = 0, width = 0, height = 0;
    bool stamped = false;
    stamp::Stamp st;
    bool marked = false;
    bool stampedAtEighth = false;  // read again with the picture shrunk to an eighth of its width
    stamp::Stamp eighth;
    bool osd = false;  // the OSD mark of its channel in its window
};

// The luma plane shrunk by box averaging to w x h.
std::vector<uint8_t> shrink(const uint8_t* y, uint32_t pitch, uint32_t width, uint32_t height, uint32_t w, uint32_t h)
{
    std::vector<uint8_t> out(size_t(w) * h);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c) {
            const uint32_t y0 = r * height / h, y1 = std::max(y0 + 1, (r + 1) * height / h);
            const uint32_t x0 = c * width / w, x1 = std::max(x0 + 1, (c + 1) * width / w);
            uint32_t sum = 0;
            for (uint32_t yy = y0; yy < y1; ++yy)
                for (uint32_t xx = x0; xx < x1; ++xx)
                    sum += y[size_t(yy) * pitch + xx];
            out[size_t(r) * w + c] = static_cast<uint8_t>(sum / ((y1 - y0) * (x1 - x0)));
        }
    return out;
}

// One producer's list pair as its consumer on the host sees it.
class ListReader {
public:
    explicit ListReader(uint32_t producer) { ok_ = System_ipcListMPOpen(producer, &out_, &in_) == 0; }
    ~ListReader()
    {
        giveBackHeld();
        if (ok_)
            System_ipcListMPClose(&out_, &in_);
    }
    bool ok() const { return ok_; }

    // Takes what OUT holds; with mark the picture is marked and given back,
    // else kept until giveBackHeld.
    std::vector<Pic> poll(bool giveBack, bool mark = false)
    {
        std::vector<Pic> got;
        while (auto* e = static_cast<System_IpcFramesListElem*>(ListMP_getHead(out_))) {
            got.push_back(take(*e, mark));
            e->bufState = SYSTEM_IPC_BITS_SET_BUFOWNERPROCID(IPC_FRAMEBUF_STATE_RECEIVED, SYSTEM_PROC_HOST);
            if (giveBack)
                putBack(e);
            else
                held_.push_back(e);
        }
        return got;
    }
    void giveBackHeld()
    {
        for (auto* e : held_)
            putBack(e);
        held_.clear();
    }
    size_t held() const { return held_.size(); }

private:
    void putBack(System_IpcFramesListElem* e)
    {
        e->bufState = SYSTEM_IPC_BITS_SET_BUFSTATE(e->bufState, IPC_FRAMEBUF_STATE_INQUE);
        ListMP_putTail(in_, e);
    }
    static Pic take(const System_IpcFramesListElem& e, bool mark)
    {
        Pic p;
        p.ch = e.channelNum;
        p.width = e.width;
        p.height = e.height;
        const uint32_t h = e.height, pitch = e.pitch;
        auto* y = static_cast<uint8_t*>(SharedRegion_getPtr(e.srBufPtr[0]));
        if (!y || p.width == 0 || h <= kMarkLines || pitch < p.width)
            return p;
        if (mark)
            for (uint32_t r = h - kMarkLines; r < h; ++r)
                std::memset(y + size_t(r) * pitch, kMark, p.width);
        p.stamped = stamp::read(y, int(pitch), int(p.width), int(h), &p.st);
        const uint32_t ew = p.width / 8, eh = h / 8;
        const std::vector<uint8_t> small = shrink(y, pitch, p.width, h, ew, eh);
        p.stampedAtEighth = stamp::read(small.data(), int(ew), int(ew), int(eh), &p.eighth);
        const stamp::Rect win = stamp::osdWindow(int(p.width), int(h), 320, 64);
        stamp::Stamp m;
        p.osd = win.width && stamp::read(y, int(pitch), win, &m) && m == stamp::Stamp{p.ch, stamp::kOsdFrame};
        p.marked = true;
        for (uint32_t r = h - kMarkLines; r < h && p.marked; ++r)
            for (uint32_t x = 0; x < p.width; x += 37)
                p.marked = p.marked && y[size_t(r) * pitch + x] == kMark;
        return p;
    }

    bool ok_ = false;
    ListMP_Handle out_ = nullptr, in_ = nullptr;
    std::vector<System_IpcFramesListElem*> held_;
};

// Every channel 0 .. n-1 of both outputs has a picture.
bool complete(const std::map<uint32_t, std::vector<Pic>>& byOutput, uint32_t n)
{
    for (uint32_t out : {kOutA, kOutB}) {
        std::set<uint32_t> seen;
        auto it = byOutput.find(out);
        if (it == byOutput.end())
            return false;
        for (const Pic& p : it->second)
            seen.insert(p.ch);
        for (uint32_t c = 0; c < n; ++c)
            if (!seen.count(c))
                return false;
    }
    return true;
}

class ProcessLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        OSA_resetAssertCount();
        ASSERT_EQ(System_init(), 0);
    }
    void TearDown() override
    {
        System_linkStop(kCapture);
        for (uint32_t id : created_)
            EXPECT_EQ(System_linkDelete(id), 0) << std::hex << id;
        System_deInit();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }
    void make(uint32_t id, std::vector<uint8_t> rec)
    {
        create(id, std::move(rec));
        created_.insert(created_.begin(), id);  // deleted consumers first
    }
    // The two output producers, each into a host consumer that is the test.
    void makeOutputs(uint32_t prev)
    {
        make(kOutA, ipcRecord(prev, 0, {0x30000017u}, SYSTEM_LINK_ID_INVALID));
        make(kOutB, ipcRecord(prev, 1, {0x10000002u}, SYSTEM_LINK_ID_INVALID));
    }
    // Reads both outputs until each shows channels 0 .. n-1.
    std::map<uint32_t, std::vector<Pic>> readOutputs(uint32_t n, ListReader* process = nullptr)
    {
        ListReader a(kOutA), b(kOutB);
        EXPECT_TRUE(a.ok() && b.ok());
        std::map<uint32_t, std::vector<Pic>> got;
        const auto end = std::chrono::steady_clock::now() + kLongWait;
        while (!complete(got, n) && std::chrono::steady_clock::now() < end) {
            if (process)
                process->poll(true, true);
            for (const Pic& p : a.poll(true))
                got[kOutA].push_back(p);
            for (const Pic& p : b.poll(true))
                got[kOutB].push_back(p);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return got;
    }
    std::vector<uint32_t> created_;
};

// Channels split by ports: output A carries board inputs 0..7 as its
// channels 0..7, output B inputs 8..15 as its 0..7.
void expectSplit(const std::map<uint32_t, std::vector<Pic>>& got, bool marked)
{
    ASSERT_TRUE(complete(got, kInputs / 2));
    for (const auto& kv : got) {
        for (const Pic& p : kv.second) {
            SCOPED_TRACE(testing::Message() << "output 0x" << std::hex << kv.first << std::dec << " channel " << p.ch);
            ASSERT_LT(p.ch, kInputs / 2);
            ASSERT_TRUE(p.stamped);
            EXPECT_EQ(p.st.source, p.ch + (kv.first == kOutB ? kInputs / 2 : 0));
            EXPECT_EQ(p.width, 720u);
            EXPECT_EQ(p.marked, marked);
        }
    }
}

// Each frame visits the process link: while it keeps them none goes on; once
// it gives them back they reach the output queues with what it painted.
TEST_F(ProcessLink, FramesGoOnOnlyWhenTheProcessLinkGivesThemBack)
{
    make(kCapture, captureRecord(kProcessOut));
    make(kProcessOut, ipcRecord(kCapture, 0, {kOutA, kOutB}, kHostProcess));
    makeOutputs(kProcessOut);
    ASSERT_EQ(System_linkStart(kProcessOut), 0);
    ASSERT_EQ(System_linkStart(kCapture), 0);

    auto info = std::make_unique<System_LinkInfo>();
    ASSERT_EQ(System_linkGetInfo(kProcessOut, info.get()), 0);
    ASSERT_EQ(info->numQue, 2u);
    for (uint32_t q = 0; q < 2; ++q) {
        EXPECT_EQ(info->queInfo[q].numCh, kInputs / 2) << q;
        EXPECT_EQ(info->queInfo[q].chInfo[0].width, 720u) << q;
    }

    ListReader process(kProcessOut);
    ASSERT_TRUE(process.ok());
    {
        ListReader a(kOutA), b(kOutB);
        std::set<uint32_t> seenAtProcess;
        const auto end = std::chrono::steady_clock::now() + kLongWait;
        while (seenAtProcess.size() < kInputs && std::chrono::steady_clock::now() < end) {
            for (const Pic& p : process.poll(false, true))
                seenAtProcess.insert(p.ch);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(seenAtProcess.size(), kInputs) << "the process link sees the input's channels as they are";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(a.poll(true).empty()) << "nothing passes the process link";
        EXPECT_TRUE(b.poll(true).empty());
        process.giveBackHeld();
    }
    expectSplit(readOutputs(kInputs / 2, &process), true);
}

// A producer without a process link keeps its one output across the cores;
// a two-output NSF splits its input as the process link's queues do.
TEST_F(ProcessLink, TwoOutputNsfSplitsByPorts)
{
    make(kCapture, captureRecord(kNsf));
    auto nsf = zeroed<NsfLink_CreateParams>();
    nsf.inQueParams = {kCapture, 0};
    nsf.numOutQue = 2;
    nsf.outQueParams[0].nextLink = kOutA;
    nsf.outQueParams[1].nextLink = kOutB;
    nsf.inputFrameRate = nsf.outputFrameRate = 30;
    make(kNsf, bytes(nsf));
    makeOutputs(kNsf);
    ASSERT_EQ(System_linkStart(kCapture), 0);

    auto info = std::make_unique<System_LinkInfo>();
    ASSERT_EQ(System_linkGetInfo(kNsf, info.get()), 0);
    ASSERT_EQ(info->numQue, 2u);
    EXPECT_EQ(info->queInfo[0].numCh, kInputs / 2);
    EXPECT_EQ(info->queInfo[1].numCh, kInputs / 2);
    ASSERT_EQ(System_linkGetInfo(kOutB, info.get()), 0);
    EXPECT_EQ(info->numQue, 1u) << "an IPC producer describes its input queue only";
    EXPECT_EQ(info->queInfo[0].numCh, kInputs / 2);

    expectSplit(readOutputs(kInputs / 2), false);
}

// Capture ports: channels per standard, port after port, each port's into
// the queue it names (numbered from 0 there), at the port's size (a scaled
// interlaced port's height counts the lines of one field, its pictures hold
// both); every picture's stamp names its board input, also at an eighth of
// its width.
TEST_F(ProcessLink, CapturePortsQueuesAndSizes)
{
    struct Expect {
        uint32_t queue, channel, input, width, height;
    };
    const Port d1q0, d1q1{0x400, CAPTURE_STD_MUX_4CH_D1, 1};
    const Port w960{0x400, 0x208, 0}, d1Scaled0{0x400, 6, 0, 704, 240}, d1Scaled1{0x400, 6, 1, 704, 240};
    const Port hd{0x402, 13, 0}, hdScaled{0x402, 13, 0, 1280, 720};
    const struct {
        const char* what;
        std::vector<Port> ports;
        std::vector<Expect> expect;
    } cases[] = {
        {"four D1 ports over two queues", {d1q0, d1q0, d1q1, d1q1},
         {{0, 0, 0, 720, 576}, {0, 7, 7, 720, 576}, {1, 0, 8, 720, 576}, {1, 7, 15, 720, 576}}},
        {"four 960H ports", {w960, w960, w960, w960}, {{0, 0, 0, 960, 576}, {0, 5, 5, 960, 576}, {0, 15, 15, 960, 576}}},
        {"four scaled single-input ports", {d1Scaled0, d1Scaled0, d1Scaled1, d1Scaled1},
         {{0, 0, 0, 704, 480}, {0, 1, 1, 704, 480}, {1, 0, 2, 704, 480}, {1, 1, 3, 704, 480}}},
        {"a D1 port and the HD-SDI port", {d1q0, hd}, {{0, 0, 0, 720, 576}, {0, 3, 3, 720, 576}, {0, 4, 4, 1920, 1080}}},
        {"a scaled HD-SDI port, not interlaced", {hdScaled}, {{0, 0, 0, 1280, 720}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(kCapture, captureRecord(c.ports, {kOutA, kOutB}));
        make(kOutA, ipcRecord(kCapture, 0, {0x30000017u}, SYSTEM_LINK_ID_INVALID));
        make(kOutB, ipcRecord(kCapture, 1, {0x10000002u}, SYSTEM_LINK_ID_INVALID));
        ASSERT_EQ(System_linkStart(kCapture), 0);

        auto info = std::make_unique<System_LinkInfo>();
        ASSERT_EQ(System_linkGetInfo(kCapture, info.get()), 0);
        for (const Expect& e : c.expect) {
            ASSERT_LT(e.queue, info->numQue);
            EXPECT_GT(info->queInfo[e.queue].numCh, e.channel);
            EXPECT_EQ(info->queInfo[e.queue].chInfo[e.channel].width, e.width) << e.input;
            EXPECT_EQ(info->queInfo[e.queue].chInfo[e.channel].height, e.height) << e.input;
        }

        std::map<std::pair<uint32_t, uint32_t>, Pic> seen;  // by {queue, channel}
        {
            ListReader a(kOutA), b(kOutB);
            ASSERT_TRUE(a.ok() && b.ok());
            auto all = [&] {
                for (const Expect& e : c.expect)
                    if (!seen.count({e.queue, e.channel}))
                        return false;
                return true;
            };
            const auto end = std::chrono::steady_clock::now() + kLongWait;
            while (!all() && std::chrono::steady_clock::now() < end) {
                for (const Pic& p : a.poll(true))
                    seen[{0, p.ch}] = p;
                for (const Pic& p : b.poll(true))
                    seen[{1, p.ch}] = p;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        for (const Expect& e : c.expect) {
            SCOPED_TRACE(testing::Message() << "queue " << e.queue << " channel " << e.channel);
            auto it = seen.find({e.queue, e.channel});
            ASSERT_NE(it, seen.end());
            const Pic& p = it->second;
            EXPECT_EQ(p.width, e.width);
            EXPECT_EQ(p.height, e.height);
            ASSERT_TRUE(p.stamped);
            EXPECT_EQ(p.st.source, e.input);
            ASSERT_TRUE(p.stampedAtEighth);
            EXPECT_EQ(p.eighth, p.st);
        }
        System_linkStop(kCapture);
        for (uint32_t id : created_)
            EXPECT_EQ(System_linkDelete(id), 0) << std::hex << id;
        created_.clear();
    }
}

TEST_F(ProcessLink, CaptureRefusesPortsItCannotMake)
{
    const struct {
        const char* what;
        std::vector<Port> ports;
    } cases[] = {
        {"no port", {}},
        {"an unknown standard", {{0x400, 0x999, 0}}},
        {"an output queue past the fourth", {{0x400, CAPTURE_STD_MUX_4CH_D1, 4}}},
        {"scaled wider than the input", {{0x400, 6, 0, 800, 240}}},
        {"scaled to nearly nothing", {{0x400, 6, 0, 8, 8}}},
        {"scaled taller than a field", {{0x400, 6, 0, 704, 480}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> rec = captureRecord(c.ports, {kOutA});
        EXPECT_LT(System_linkCreate(kCapture, rec.data(), static_cast<uint32_t>(rec.size())), 0);
    }
    auto cap = zeroed<CaptureLink_CreateParams>();
    cap.numVipInst = CAPTURE_LINK_MAX_VIP_INST + 1;
    EXPECT_LT(System_linkCreate(kCapture, &cap, sizeof cap), 0) << "more ports than the record holds";
}

// The DSP as the process link: IPC frames-in 0x16 hands every frame to
// algorithm link 0x21, which draws each channel's OSD mark and runs SCD on
// the channels its record counts (its SCD switch off) on the grid each
// channel's block count gives, then gives the frame back; the frame goes on
// with the mark under the picture's own stamp, and the results leave
// through the DSP's IpcBits-out.
TEST_F(ProcessLink, DspDrawsTheOsdMarkAndRunsScdOnTheCountedChannels)
{
    constexpr uint32_t kDspIn = 0x16u, kAlg = 0x21u, kDspBitsOut = 0x18u, kScdChannels = 4;
    constexpr uint32_t kGridCols = 11, kGridRows = 24, kBlocks = kGridCols * kGridRows;
    make(kCapture, captureRecord(kProcessOut));
    make(kProcessOut, ipcRecord(kCapture, 0, {kOutA}, kDspIn));
    make(kOutA, ipcRecord(kProcessOut, 0, {0x30000017u}, SYSTEM_LINK_ID_INVALID));
    std::vector<uint8_t> in = ipcRecord(kProcessOut, 0, {kAlg}, SYSTEM_LINK_ID_INVALID);
    auto* inPrm = reinterpret_cast<System_IpcLinkCreateParams*>(in.data());
    inPrm->notifyNextLink = inPrm->notifyPrevLink = 1;
    inPrm->noNotifyMode = 0;
    make(kDspIn, in);
    auto alg = std::make_unique<AlgLink_CreateParams>();
    AlgLink_CreateParams_Init(alg.get(), true);
    alg->enableOSDAlg = 1;
    alg->enableSCDAlg = 0;
    alg->inQueParams = {kDspIn, 0};
    alg->outQueParams.nextLink = kDspBitsOut;
    alg->numValidChForSCD = kScdChannels;
    for (uint32_t k = 0; k < kScdChannels; ++k) {
        AlgLink_ScdChParams& c = alg->scdChParams[k];
        c.mode = ALG_LINK_SCD_DETECTMODE_MONITOR_BLOCKS;
        ASSERT_EQ(c.blkNumBlksInFrame, kBlocks);
        for (uint32_t b = 0; b < kBlocks; ++b)
            c.blkConfig[b] = AlgLink_ScdblkConfig{8, 1};  // most sensitive, monitored
    }
    std::vector<uint8_t> algRec(sizeof *alg);
    std::memcpy(algRec.data(), alg.get(), sizeof *alg);
    make(kAlg, algRec);
    make(kDspBitsOut, ipcRecord(kAlg, 0, {0x3000001au}, SYSTEM_LINK_ID_INVALID));
    ASSERT_EQ(System_linkStart(kProcessOut), 0);
    ASSERT_EQ(System_linkStart(kCapture), 0);
    std::vector<uint8_t> osd(540, 0);
    EXPECT_EQ(System_linkControl(kAlg, 0x6001, osd.data(), static_cast<uint32_t>(osd.size()), 1), 0);

    // Frames after the DSP: every channel with its stamp and its OSD mark.
    ListReader a(kOutA);
    ASSERT_TRUE(a.ok());
    std::map<uint32_t, Pic> frames;
    // Results: per channel, and the blocks that ever showed motion.
    ListMP_Handle out = nullptr, back = nullptr;
    ASSERT_EQ(System_ipcListMPOpen(kDspBitsOut, &out, &back), 0);
    std::map<uint32_t, uint32_t> results;
    std::set<uint32_t> moved;
    const uint32_t band = kGridRows * uint32_t(stamp::bandHeight(576)) / 576;  // rows in the stamp band
    auto enough = [&] {
        if (frames.size() < kInputs || results.size() < kScdChannels)
            return false;
        for (uint32_t b = band * kGridCols; b < 2 * band * kGridCols; ++b)
            if (moved.count(b))
                return true;  // motion seen in the rows a grid of 22 columns would not reach
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + kLongWait;
    while (!enough() && std::chrono::steady_clock::now() < end) {
        for (const Pic& p : a.poll(true))
            frames[p.ch] = p;
        while (auto* e = static_cast<System_IpcBitsListElem*>(ListMP_getHead(out))) {
            const auto* r = static_cast<const AlgLink_ScdResult*>(SharedRegion_getPtr(e->srBufPtr));
            if (r) {
                ++results[r->chId];
                for (uint32_t b = 0; b < ALG_LINK_SCD_MAX_BLOCKS_IN_FRAME; ++b)
                    if (r->blkResult[b].numPixelsChanged)
                        moved.insert(b);
            }
            e->bufState = SYSTEM_IPC_BITS_SET_BUFSTATE(e->bufState, IPC_BITBUF_STATE_INQUE);
            ListMP_putTail(back, e);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    System_ipcListMPClose(&out, &back);
    ASSERT_EQ(frames.size(), kInputs);
    for (const auto& kv : frames) {
        SCOPED_TRACE(kv.first);
        ASSERT_TRUE(kv.second.stamped) << "the OSD mark leaves the picture's stamp readable";
        EXPECT_EQ(kv.second.st.source, kv.first);
        EXPECT_TRUE(kv.second.osd) << "the channel's mark in its window";
    }
    EXPECT_EQ(results.size(), kScdChannels) << "only the counted channels are analysed";
    for (const auto& kv : results)
        EXPECT_LT(kv.first, kScdChannels);
    ASSERT_FALSE(moved.empty());
    EXPECT_LT(*moved.rbegin(), kBlocks) << "blocks past the channel's grid";
    EXPECT_GE(*moved.begin(), band * kGridCols) << "the stamp band's rows are left out";
    EXPECT_TRUE(enough()) << "motion below the band in the rows of an 11-column grid";
}

// Several queues without a process link are refused.
TEST_F(ProcessLink, SeveralQueuesNeedAProcessLink)
{
    make(kCapture, captureRecord(kProcessOut));
    std::vector<uint8_t> rec = ipcRecord(kCapture, 0, {kOutA, kOutB}, SYSTEM_LINK_ID_INVALID);
    EXPECT_LT(System_linkCreate(kProcessOut, rec.data(), static_cast<uint32_t>(rec.size())), 0);
    // Words that name no frames consumer of another core: its own core, a
    // frame rate (what other chains write there), a bitstream link.
    for (uint32_t word : {kProcessOut, 30u, 0x18u, 0x3000001au}) {
        rec = ipcRecord(kCapture, 0, {kOutA, kOutB}, word);
        EXPECT_LT(System_linkCreate(kProcessOut, rec.data(), static_cast<uint32_t>(rec.size())), 0) << word;
    }
}

}  // namespace
