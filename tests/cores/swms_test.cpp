// The software mosaic (SWMS) and display link kinds of the VPSS-M3 against
// the running emulated cores, in a process set up as the board program is: a
// fixture source in place of the dup link 0x2000000a gives stamped NV12
// pictures of a few channels, the mosaic 0x20000031 composes them by its
// layout, and a fixture sink in place of the NSF link 0x20000023 keeps the
// composed pictures, whose windows' stamps the tests read back; the mosaic
// 0x20000032 feeds the display 0x2000002c, whose snapshot file is read back.
#include "system_priv.h"

#include "cores_env.h"

#include "boardsys/soc_fb.h"
#include "boardsys/sys.h"
#include "channel_status.h"
#include "coreipc/core.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "cores/link.h"
#include "link_api/displayLink.h"
#include "link_api/ipcLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system_linkApi.h"
#include "osa.h"
#include "stamp/stamp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSource = 0x2000000au;
constexpr uint32_t kSwms = 0x20000031u;
constexpr uint32_t kSink = 0x20000023u;
constexpr uint32_t kSdSwms = 0x20000032u, kSdDisplay = 0x2000002cu;
constexpr auto kLongWait = std::chrono::seconds(30);
constexpr int kOutW = 720, kOutH = 576;  // resolution id 1
constexpr int kPicW = 352, kPicH = 288;
constexpr uint32_t kFirstSource = 50;     // channel c's stamps name source 50 + c

// ---- the source --------------------------------------------------------------------------------
std::atomic<bool> gRun{true};  // false: no new pictures

// Record words: channels. Every 10 ms one picture per channel with a free
// buffer (three a channel), frame numbers from 0.
class SourceLink : public cores::Link {
public:
    using Link::Link;
    static constexpr uint32_t kPerCh = 3;

    int32_t create(const cores::Block& prm) override
    {
        std::memcpy(&channels_, prm.data, 4);
        if (channels_ == 0 || channels_ > 8)
            return cores::kErrInvalidParam;
        coreipc::CoreView& v = framework().view();
        if (v.regionHeap(2, &heap_) != 0)
            return cores::kErrNoMemory;
        bytes_ = kPicW * kPicH * 3 / 2;
        for (uint32_t i = 0; i < channels_ * kPerCh; ++i) {
            Buf b;
            b.sp = v.heapAlloc(heap_, bytes_, 128);
            if (!v.ptr(b.sp))
                return cores::kErrNoMemory;
            b.ch = i / kPerCh;
            bufs_.push_back(b);
        }
        next_.assign(channels_, 0);
        return cores::kOk;
    }
    int32_t start() override
    {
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
        for (Buf& b : bufs_)
            framework().view().heapFree(heap_, b.sp, bytes_);
    }
    uint32_t prevLinkId() const override { return SYSTEM_LINK_ID_INVALID; }
    int32_t getInfo(System_LinkInfo* info) override
    {
        info->numQue = 2;
        for (uint32_t q = 0; q < 2; ++q) {
            info->queInfo[q].numCh = channels_;
            for (uint32_t c = 0; c < channels_; ++c) {
                info->queInfo[q].chInfo[c].width = kPicW;
                info->queInfo[q].chInfo[c].height = kPicH;
            }
        }
        return cores::kOk;
    }

    void newData() override
    {
        const auto now = std::chrono::steady_clock::now();
        if (!gRun || now < due_)
            return;
        due_ = now + std::chrono::milliseconds(10);
        coreipc::CoreView& v = framework().view();
        bool any = false;
        for (uint32_t c = 0; c < channels_; ++c)
            for (Buf& b : bufs_) {
                if (b.ch != c || b.state != 0)
                    continue;
                auto* y = static_cast<uint8_t*>(v.ptr(b.sp));
                for (int r = 0; r < kPicH; ++r)
                    std::memset(y + r * kPicW, 90 + 20 * int(c), kPicW);
                std::memset(y + kPicW * kPicH, 128, kPicW * kPicH / 2);
                stamp::writeNv12(stamp::Stamp{kFirstSource + c, next_[c]++}, y, kPicW, y + kPicW * kPicH, kPicW, kPicW, kPicH);
                uint32_t phys = 0;
                v.toPhys(y, &phys);
                std::memset(&b.elem, 0, sizeof b.elem);
                b.elem.addr[0][0] = b.elem.phyAddr[0][0] = phys;
                b.elem.addr[0][1] = b.elem.phyAddr[0][1] = phys + kPicW * kPicH;
                b.elem.channelNum = c;
                b.elem.width = kPicW;
                b.elem.height = kPicH;
                b.elem.pitch = kPicW;
                b.state = 1;
                any = true;
                break;
            }
        if (any)
            for (uint32_t next : {kSwms, kSdSwms})
                if (framework().link(next))
                    framework().command(next, SYSTEM_CMD_NEW_DATA, nullptr, 0, false);
    }

    int32_t getFullBuffers(uint32_t queue, cores::BufferList* out) override
    {
        out->type = cores::BufferType::Frame;
        out->elems.clear();
        if (queue != 1)
            return cores::kOk;
        for (Buf& b : bufs_)
            if (b.state == 1) {
                b.state = 2;
                out->elems.push_back(&b.elem);
            }
        return cores::kOk;
    }
    int32_t putEmptyBuffers(uint32_t, const cores::BufferList& in) override
    {
        for (void* p : in.elems)
            for (Buf& b : bufs_)
                if (&b.elem == p && b.state == 2)
                    b.state = 0;
        return cores::kOk;
    }

private:
    struct Buf {
        uint32_t sp = 0, ch = 0;
        int state = 0;  // 0 free, 1 full, 2 with the mosaic
        System_IpcFramesListElem elem{};
    };
    uint32_t channels_ = 0, heap_ = 0, bytes_ = 0;
    std::vector<Buf> bufs_;
    std::vector<uint32_t> next_;
    std::chrono::steady_clock::time_point due_{};
};

// ---- the sink ----------------------------------------------------------------------------------
struct Picture {
    uint64_t seq = 0;
    int width = 0, height = 0;
    std::vector<uint8_t> y;  // luma, pitch = width
    uint8_t at(int x, int row) const { return y[size_t(row) * width + x]; }
};

std::mutex gMu;
std::condition_variable gCv;
Picture gLast;

class SinkLink : public cores::Link {
public:
    using Link::Link;
    uint32_t prevLinkId() const override { return kSwms; }
    void newData() override
    {
        cores::Link* prev = framework().link(kSwms);
        if (!prev)
            return;
        cores::BufferList in;
        if (prev->getFullBuffers(0, &in) < 0 || in.elems.empty())
            return;
        for (void* b : in.elems) {
            const auto* e = static_cast<const System_IpcFramesListElem*>(b);
            const auto* y = static_cast<const uint8_t*>(framework().view().phys(e->addr[0][0]));
            Picture p;
            p.width = int(e->width);
            p.height = int(e->height);
            if (y)
                for (int r = 0; r < p.height; ++r)
                    p.y.insert(p.y.end(), y + size_t(r) * e->pitch, y + size_t(r) * e->pitch + p.width);
            std::lock_guard<std::mutex> g(gMu);
            p.seq = gLast.seq + 1;
            gLast = std::move(p);
        }
        prev->putEmptyBuffers(0, in);
        gCv.notify_all();
    }
};

uint64_t lastSeq()
{
    std::lock_guard<std::mutex> g(gMu);
    return gLast.seq;
}

// The first picture composed after seq.
Picture pictureAfter(uint64_t seq)
{
    std::unique_lock<std::mutex> l(gMu);
    gCv.wait_for(l, kLongWait, [&] { return gLast.seq > seq; });
    return gLast;
}

// ---- the process -------------------------------------------------------------------------------
::testing::Environment* const gEnv = corestest::addCoresEnv({"swms", "poll_ms=2 display_snapshot_ms=40", [] {
    cores::registerKindClass<SourceLink>("dup");
    cores::registerKindClass<SinkLink>("nsf");
}});

struct Win {
    uint32_t ch;
    uint32_t x, y, w, h;
};

SwMsLink_LayoutPrm layoutOf(const std::vector<Win>& wins, uint32_t word0 = 0)
{
    SwMsLink_LayoutPrm l;
    std::memset(&l, 0, sizeof l);
    l.onlyCh2WinMapChanged = word0;
    l.numWin = uint32_t(wins.size());
    l.outputFPS = 30;
    for (size_t i = 0; i < wins.size() && i < SYSTEM_SW_MS_MAX_WIN; ++i) {
        SwMsLink_LayoutWinInfo& w = l.winInfo[i];
        w.channelNum = wins[i].ch;
        w.word1 = w.word2 = 0xFFFFFFFFu;
        w.startX = wins[i].x;
        w.startY = wins[i].y;
        w.width = wins[i].w;
        w.height = wins[i].h;
    }
    return l;
}

class Mosaic : public ::testing::Test {
protected:
    void SetUp() override
    {
        OSA_resetAssertCount();
        gRun = true;
        ASSERT_EQ(System_init(), 0);
        const uint32_t channels = 3;
        std::vector<uint8_t> src(36, 0);
        std::memcpy(src.data(), &channels, 4);
        ASSERT_EQ(System_linkCreate(kSource, src.data(), uint32_t(src.size())), 0);
        auto rec = std::make_unique<SwMsLink_CreateParams>();
        std::memset(rec.get(), 0, sizeof *rec);
        rec->inQueParams = {kSource, 1};
        rec->outQueParams.nextLink = kSink;
        rec->maxOutRes = 1;
        rec->outRes = 1;
        rec->layoutPrm = layoutOf({{0, 0, 0, kOutW, kOutH}});
        ASSERT_EQ(System_linkCreate(kSwms, rec.get(), sizeof *rec), 0);
        std::vector<uint8_t> sink(40, 0);  // the NSF record's size
        ASSERT_EQ(System_linkCreate(kSink, sink.data(), uint32_t(sink.size())), 0);
        for (uint32_t id : {kSink, kSwms, kSource})
            ASSERT_EQ(System_linkStart(id), 0);
    }
    void TearDown() override
    {
        for (uint32_t id : {kSource, kSwms, kSink})
            EXPECT_EQ(System_linkStop(id), 0);
        for (uint32_t id : {kSwms, kSink, kSource})
            EXPECT_EQ(System_linkDelete(id), 0);
        System_deInit();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }

    // Applies a layout; the picture composed after it.
    Picture apply(const SwMsLink_LayoutPrm& l)
    {
        EXPECT_EQ(System_linkControl(kSwms, SYSTEM_SW_MS_LINK_CMD_SWITCH_LAYOUT, const_cast<SwMsLink_LayoutPrm*>(&l), sizeof l, 1), 0);
        // One more output, so every channel has had its pictures taken.
        return pictureAfter(pictureAfter(lastSeq()).seq);
    }
};

// What a window shows: the stamp read in its rectangle, or black.
struct Seen {
    bool stamped = false;
    stamp::Stamp s;
    bool black = false;
};

Seen seen(const Picture& p, const Win& w)
{
    Seen r;
    r.stamped = stamp::read(p.y.data(), p.width, stamp::Rect{int(w.x), int(w.y), int(w.w), int(w.h)}, &r.s);
    r.black = true;
    for (uint32_t row = w.y; row < w.y + w.h && int(row) < p.height; ++row)
        for (uint32_t x = w.x; x < w.x + w.w && int(x) < p.width; ++x)
            r.black = r.black && p.at(int(x), int(row)) == 16;
    return r;
}

// Layouts applied whole, whatever their first word: each window shows its
// channel's newest picture (frame numbers advance and never go back), a
// blank window and one of a channel without pictures are black; swapped
// windows show the swap in the next picture.
TEST_F(Mosaic, WindowsShowTheirChannelsNewestPictures)
{
    struct Case {
        const char* name;
        uint32_t word0;
        std::vector<Win> wins;
        std::vector<int> want;  // per window: the source channel, -1 black
        std::vector<Win> uncovered{};  // parts no window covers: black
    } cases[] = {
        {"grid with a blank window", 0,
         {{0, 0, 0, 360, 288}, {1, 360, 0, 360, 288}, {2, 0, 288, 360, 288}, {255, 360, 288, 360, 288}},
         {0, 1, 2, -1}},
        {"swapped, channel map only by its word", 1,
         {{1, 0, 0, 360, 288}, {0, 360, 0, 360, 288}, {7, 0, 288, 360, 288}, {2, 360, 288, 240, 192}},
         {1, 0, -1, 2}},
        {"one window of the whole output, scaled up", 0, {{2, 0, 0, 720, 576}}, {2}},
        // The buffers last held the whole-output window: what no window
        // covers now is black in each of them.
        {"one window in a corner", 0, {{2, 0, 0, 360, 288}}, {2}, {{0, 360, 0, 360, 576}, {0, 0, 288, 360, 288}}},
    };
    std::map<uint32_t, uint32_t> lastFrame;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SwMsLink_LayoutPrm l = layoutOf(c.wins, c.word0);
        for (int round = 0; round < 3; ++round) {
            const Picture p = round == 0 ? apply(l) : pictureAfter(lastSeq());
            ASSERT_EQ(p.width, kOutW);
            ASSERT_EQ(p.height, kOutH);
            for (size_t i = 0; i < c.wins.size(); ++i) {
                const Seen s = seen(p, c.wins[i]);
                if (c.want[i] < 0) {
                    EXPECT_TRUE(s.black) << "window " << i;
                    continue;
                }
                ASSERT_TRUE(s.stamped) << "window " << i;
                EXPECT_EQ(s.s.source, kFirstSource + uint32_t(c.want[i])) << "window " << i;
                uint32_t& last = lastFrame[s.s.source];
                EXPECT_GE(s.s.frame, last) << "window " << i << ": frame numbers never go back";
                last = s.s.frame;
            }
            for (const Win& u : c.uncovered)
                EXPECT_TRUE(seen(p, u).black) << "uncovered part at " << u.x << "," << u.y;
        }
        SwMsLink_LayoutPrm got;
        ASSERT_EQ(System_linkControl(kSwms, SYSTEM_SW_MS_LINK_CMD_GET_LAYOUT_PARAMS, &got, sizeof got, 1), 0);
        EXPECT_EQ(std::memcmp(&got, &l, sizeof l), 0) << "the layout kept is the one applied, whole";
    }
    EXPECT_GE(lastFrame[kFirstSource + 2], 3u) << "frame numbers advance";

    // Without new pictures the windows keep the newest they had.
    gRun = false;
    const Picture before = pictureAfter(pictureAfter(lastSeq()).seq);
    const Picture after = pictureAfter(pictureAfter(before.seq).seq);
    const Seen a = seen(before, {2, 0, 0, 360, 288}), b = seen(after, {2, 0, 0, 360, 288});
    ASSERT_TRUE(a.stamped && b.stamped);
    EXPECT_EQ(a.s.frame, b.s.frame);
}

// Windows are drawn in list order and clipped to the output: a later window
// covers an earlier one, a window past the output's edge shows its part
// inside and nothing runs past it; more than 36 windows are cut to 36, a
// count beyond the record is refused and changes nothing.
TEST_F(Mosaic, WindowsInListOrderClippedAndCounted)
{
    const std::vector<Win> wins = {{0, 0, 0, 720, 576}, {1, 360, 288, 360, 288}, {2, 600, 480, 360, 288}, {255, 0, 288, 120, 96}};
    const Picture p = apply(layoutOf(wins));
    const Seen under = seen(p, wins[0]);
    ASSERT_TRUE(under.stamped);
    EXPECT_EQ(under.s.source, kFirstSource + 0);
    const Seen over = seen(p, wins[1]);
    ASSERT_TRUE(over.stamped);
    EXPECT_EQ(over.s.source, kFirstSource + 1) << "the later window covers the earlier";
    // The clipped window's first stamp cell (white, 14.4 pixels of a 360-wide
    // window) at its corner, then its second (black): the picture keeps the
    // window's scale and is not squeezed into the visible part.
    EXPECT_GT(p.at(602, 482), 200);
    EXPECT_GT(p.at(611, 482), 200);
    EXPECT_LT(p.at(618, 482), 40);
    EXPECT_TRUE(seen(p, wins[3]).black) << "a blank window covers what lies under it";

    // 40 windows: the first 36 are kept.
    std::vector<Win> many;
    for (uint32_t i = 0; i < 40; ++i)
        many.push_back({i % 3, (i % 6) * 120, (i / 6) * 80, 120, 80});
    SwMsLink_LayoutPrm l = layoutOf(many);
    ASSERT_EQ(System_linkControl(kSwms, SYSTEM_SW_MS_LINK_CMD_SWITCH_LAYOUT, &l, sizeof l, 1), 0);
    SwMsLink_LayoutPrm got;
    ASSERT_EQ(System_linkControl(kSwms, SYSTEM_SW_MS_LINK_CMD_GET_LAYOUT_PARAMS, &got, sizeof got, 1), 0);
    EXPECT_EQ(got.numWin, 36u);
    EXPECT_EQ(std::memcmp(&got.winInfo[35], &l.winInfo[35], sizeof got.winInfo[35]), 0);
    EXPECT_EQ(got.winInfo[36].width, 0u);
    const Picture q = pictureAfter(lastSeq());
    EXPECT_TRUE(seen(q, {0, 0, 480, 720, 96}).black) << "windows 36..39 are not drawn";
    l.numWin = SYSTEM_SW_MS_MAX_WIN + 1;
    EXPECT_EQ(System_linkControl(kSwms, SYSTEM_SW_MS_LINK_CMD_SWITCH_LAYOUT, &l, sizeof l, 1), -108);
    ASSERT_EQ(System_linkControl(kSwms, SYSTEM_SW_MS_LINK_CMD_GET_LAYOUT_PARAMS, &got, sizeof got, 1), 0);
    EXPECT_EQ(got.numWin, 36u);

    // The other commands of the kind: their block sizes.
    struct Cmd {
        uint32_t cmd, size;
        int32_t status;
    } cmds[] = {{SYSTEM_SW_MS_LINK_CMD_8003, 20, 0}, {SYSTEM_SW_MS_LINK_CMD_8004, 20, 0}, {SYSTEM_SW_MS_LINK_CMD_8004, 8, -105},
                {SYSTEM_SW_MS_LINK_CMD_8006, 8, 0},  {SYSTEM_SW_MS_LINK_CMD_SET_CROP_PARAM, 24, 0},
                {SYSTEM_SW_MS_LINK_CMD_PRINT_STATISTICS, 0, 0}, {SYSTEM_SW_MS_LINK_CMD_SWITCH_LAYOUT, 1416, -105}};
    for (const Cmd& c : cmds) {
        std::vector<uint8_t> b(c.size, 0);
        EXPECT_EQ(System_linkControl(kSwms, c.cmd, c.size ? b.data() : nullptr, c.size, 1), c.status) << std::hex << c.cmd;
    }
}

}  // namespace

namespace {

// ---- the display's snapshot file ----------------------------------------------------------------
struct Snapshot {
    bool opened = false;  // the file was there
    bool ok = false;      // and whole
    uint64_t sequence = 0, time = 0;
    int width = 0, height = 0;
    std::vector<uint8_t> luma;  // from the file's RGB
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return rgb.data() + (size_t(y) * width + x) * 3; }
};

// Parses the whole file: header, comment with sequence and time, size, and
// exactly width x height x 3 bytes of data.
Snapshot readSnapshot(const std::string& path)
{
    Snapshot s;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return s;
    s.opened = true;
    unsigned long long seq = 0, time = 0;
    int w = 0, h = 0, max = 0;
    if (std::fscanf(f, "P6\n# sequence %llu time %llu\n%d %d\n%d", &seq, &time, &w, &h, &max) == 5 && max == 255 &&
        std::fgetc(f) == '\n' && w > 0 && h > 0) {
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        const size_t got = std::fread(rgb.data(), 1, rgb.size(), f);
        if (got == rgb.size() && std::fgetc(f) == EOF) {
            s.ok = true;
            s.sequence = seq;
            s.time = time;
            s.width = w;
            s.height = h;
            s.luma.resize(size_t(w) * h);
            for (size_t i = 0; i < s.luma.size(); ++i)
                s.luma[i] = uint8_t((66 * rgb[3 * i] + 129 * rgb[3 * i + 1] + 25 * rgb[3 * i + 2] + 128) / 256 + 16);
            s.rgb = std::move(rgb);
        }
    }
    std::fclose(f);
    return s;
}

class DisplayFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        OSA_resetAssertCount();
        gRun = true;
        std::error_code ec;
        fs::remove(file_, ec);  // an earlier test's pictures
        ASSERT_EQ(System_init(), 0);
        const uint32_t channels = 2;
        std::vector<uint8_t> src(36, 0);
        std::memcpy(src.data(), &channels, 4);
        ASSERT_EQ(System_linkCreate(kSource, src.data(), uint32_t(src.size())), 0);
        auto rec = std::make_unique<SwMsLink_CreateParams>();
        std::memset(rec.get(), 0, sizeof *rec);
        rec->inQueParams = {kSource, 1};
        rec->outQueParams.nextLink = kSdDisplay;
        rec->maxOutRes = 1;  // 720 x 576
        rec->outRes = 1;
        rec->layoutPrm = layoutOf({{1, 0, 0, 360, 288}, {0, 360, 288, 360, 288}});
        ASSERT_EQ(System_linkCreate(kSdSwms, rec.get(), sizeof *rec), 0);
        DisplayLink_CreateParams d;
        std::memset(&d, 0, sizeof d);
        d.numInputQue = 1;
        d.inQueParams[0] = {kSdSwms, 0};
        d.displayRes = 0;  // 720 x 480: the mosaic's pictures are scaled to it
        ASSERT_EQ(System_linkCreate(kSdDisplay, &d, sizeof d), 0);
        for (uint32_t id : {kSdDisplay, kSdSwms, kSource})
            ASSERT_EQ(System_linkStart(id), 0);
    }
    void TearDown() override
    {
        for (uint32_t id : {kSource, kSdSwms, kSdDisplay})
            EXPECT_EQ(System_linkStop(id), 0);
        for (uint32_t id : {kSdSwms, kSdDisplay, kSource})
            EXPECT_EQ(System_linkDelete(id), 0);
        System_deInit();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }

    // The first whole snapshot whose sequence is above seq (and, when given, of that height).
    Snapshot snapshotAfter(uint64_t seq, int height = 0)
    {
        const auto end = std::chrono::steady_clock::now() + kLongWait;
        while (std::chrono::steady_clock::now() < end) {
            Snapshot s = readSnapshot(file_);
            if (s.ok && s.sequence > seq && (height == 0 || s.height == height))
                return s;
            if (!s.ok && s.opened)
                ++partial_;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return Snapshot{};
    }

    const std::string file_ = boardsys::path("/var/run/display/display2.ppm");
    uint32_t partial_ = 0;
};

stamp::Stamp stampIn(const Snapshot& s, stamp::Rect r)
{
    stamp::Stamp st;
    EXPECT_TRUE(stamp::read(s.luma.data(), s.width, r, &st)) << r.x << "," << r.y;
    return st;
}

// The SD display writes its picture at its resolution's size as a whole
// file, again and again: the sequence advances, every read finds a whole
// file, the mosaic's windows carry their channels' stamps where the scaled
// picture puts them; a new resolution changes the file's size.
TEST_F(DisplayFile, TheDisplayWritesItsPictureWhole)
{
    Snapshot s = snapshotAfter(0);
    ASSERT_TRUE(s.ok);
    uint64_t seq = s.sequence;
    uint32_t lastFrame = 0;
    for (int i = 0; i < 5; ++i) {
        s = snapshotAfter(seq);
        ASSERT_TRUE(s.ok);
        EXPECT_GT(s.sequence, seq);
        seq = s.sequence;
        ASSERT_EQ(s.width, 720);
        ASSERT_EQ(s.height, 480);
        if (i < 2)
            continue;  // the first pictures may come before the channels' first frames
        const stamp::Stamp a = stampIn(s, {0, 0, 360, 240}), b = stampIn(s, {360, 240, 360, 240});
        EXPECT_EQ(a.source, kFirstSource + 1);
        EXPECT_EQ(b.source, kFirstSource + 0);
        EXPECT_GE(b.frame, lastFrame);
        lastFrame = b.frame;
    }
    EXPECT_EQ(partial_, 0u) << "a reader never finds a file half written";

    uint32_t res = 1;
    ASSERT_EQ(System_linkControl(kSdDisplay, 0x4003, &res, sizeof res, 1), 0);
    s = snapshotAfter(seq, 576);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.width, 720);
    EXPECT_EQ(stampIn(s, {360, 288, 360, 288}).source, kFirstSource + 0);
}


// ---- graphics planes, colour bars and the status file ------------------------------------------
// A sysfs value written as the display module writes it: the text and its NUL.
void writeSysfs(const std::string& boardPath, const std::string& value)
{
    const std::string file = boardsys::path(boardPath);
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(value.c_str(), std::streamsize(value.size() + 1));
}

void routePlane(unsigned g, const std::string& nodes, const std::string& enabled)
{
    const std::string dir = "/sys/devices/platform/vpss/graphics" + std::to_string(g);
    writeSysfs(dir + "/nodes", nodes);
    writeSysfs(dir + "/enabled", enabled);
}

// A graphics plane through its device node, as the board program uses it.
class Plane {
public:
    Plane(unsigned n, uint32_t w, uint32_t h) : w_(w)
    {
        const std::string node = "/dev/fb" + std::to_string(n);
        fd_ = boardsys::open(node.c_str(), O_RDWR);
        EXPECT_GE(fd_, 0);
        fb_var_screeninfo v{};
        EXPECT_EQ(boardsys::ioctl(fd_, FBIOGET_VSCREENINFO, &v), 0);
        v.xres = v.xres_virtual = w;
        v.yres = v.yres_virtual = h;
        EXPECT_EQ(boardsys::ioctl(fd_, FBIOPUT_VSCREENINFO, &v), 0);
        len_ = size_t(w) * h * 4;
        void* m = boardsys::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        EXPECT_NE(m, MAP_FAILED);
        px_ = m == MAP_FAILED ? nullptr : static_cast<uint32_t*>(m);
        clear();
    }
    ~Plane()
    {
        clear();
        if (px_)
            boardsys::munmap(px_, len_);
        boardsys::close(fd_);
    }
    void clear()
    {
        if (px_)
            std::memset(px_, 0, len_);
    }
    void fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t argb)
    {
        for (uint32_t y = y0; px_ && y < y1; ++y)
            for (uint32_t x = x0; x < x1; ++x)
                px_[size_t(y) * w_ + x] = argb;
    }
    void position(uint32_t x, uint32_t y)
    {
        boardsys::SocFbRegion r{};
        ASSERT_EQ(boardsys::ioctl(fd_, boardsys::kSocFbGetRegion, &r), 0);
        r.posX = x;
        r.posY = y;
        ASSERT_EQ(boardsys::ioctl(fd_, boardsys::kSocFbSetRegion, &r), 0);
    }

private:
    int fd_ = -1;
    uint32_t w_;
    size_t len_ = 0;
    uint32_t* px_ = nullptr;
};

struct Rgb {
    int r, g, b;
};

::testing::AssertionResult near(const Snapshot& s, int x, int y, Rgb want, int tolerance = 2)
{
    const uint8_t* p = s.at(x, y);
    if (std::abs(p[0] - want.r) <= tolerance && std::abs(p[1] - want.g) <= tolerance && std::abs(p[2] - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << x << ", " << y << ") is " << int(p[0]) << "/" << int(p[1]) << "/"
                                         << int(p[2]) << ", want " << want.r << "/" << want.g << "/" << want.b;
}

// The SD encoder's control register in the chip's physical memory.
void setSdControl(uint32_t value)
{
    const int fd = ::open(boardsys::path("/dev/mem").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &value, 4, 0x48105E04), 4);
    ::close(fd);
}

class DisplayOverlay : public DisplayFile {
protected:
    void TearDown() override
    {
        routePlane(2, "1:sd", "0");
        setSdControl(0);
        DisplayFile::TearDown();
    }
    // A snapshot composed wholly after the call.
    Snapshot fresh()
    {
        const Snapshot s = snapshotAfter(0);
        return snapshotAfter(snapshotAfter(s.sequence).sequence);
    }
};

// The plane routed to the SD output is blended over the video by each
// pixel's alpha at the plane's position; a plane routed elsewhere or not
// enabled leaves the picture alone. Below the two windows the video is black.
TEST_F(DisplayOverlay, TheRoutedGraphicsPlaneIsBlendedByItsAlpha)
{
    Plane plane(2, 720, 480);
    plane.fill(40, 300, 120, 340, 0xFFFF0000);   // opaque red
    plane.fill(200, 300, 260, 340, 0x80FFFFFF);  // half white
    plane.fill(280, 300, 300, 340, 0x0000FF00);  // transparent green
    const Rgb black{0, 0, 0}, red{255, 0, 0}, grey{128, 128, 128};
    struct Case {
        const char* nodes;
        const char* enabled;
        bool shown;
    };
    const Case cases[] = {
        {"1:sd", "1", true},
        {"2:hdmi,sd", "1", true},
        {"1:sd", "0", false},
        {"1:hdmi", "1", false},
        {"1:dvo2", "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.nodes) + " enabled " + c.enabled);
        routePlane(2, c.nodes, c.enabled);
        const Snapshot s = fresh();
        ASSERT_TRUE(s.ok);
        EXPECT_TRUE(near(s, 80, 320, c.shown ? red : black));
        EXPECT_TRUE(near(s, 230, 320, c.shown ? grey : black));
        EXPECT_TRUE(near(s, 290, 320, black));
        EXPECT_TRUE(near(s, 80, 360, black));
        EXPECT_EQ(stampIn(s, {360, 240, 360, 240}).source, kFirstSource + 0) << "the video stays around the text";
    }

    routePlane(2, "1:sd", "1");
    plane.position(100, 20);
    const Snapshot s = fresh();
    EXPECT_TRUE(near(s, 80, 320, black));
    EXPECT_TRUE(near(s, 180, 340, red));
    // Cut at the display's right edge, never wrapped onto the next line.
    plane.position(660, 0);
    const Snapshot cut = fresh();
    EXPECT_TRUE(near(cut, 710, 320, red));
    EXPECT_TRUE(near(cut, 10, 321, black));
    EXPECT_TRUE(near(cut, 60, 320, black));
    plane.position(0, 0);
}

// While bit 4 of the SD encoder's control register is set the SD display
// shows eight colour bars, the graphics plane included; other bits change
// nothing.
TEST_F(DisplayOverlay, ColourBarsWhileTheSdRegisterBitIsSet)
{
    Plane plane(2, 720, 480);
    plane.fill(0, 0, 720, 480, 0xFF0000FF);
    routePlane(2, "1:sd", "1");
    const Rgb bars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                         {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    for (uint32_t reg : {0x10u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(reg);
        setSdControl(reg);
        const Snapshot s = fresh();
        ASSERT_TRUE(s.ok);
        for (int i = 0; i < 8; ++i)
            for (int y : {1, s.height / 2, s.height - 1})
                EXPECT_TRUE(near(s, (2 * i + 1) * s.width / 16, y, bars[i], 0)) << "bar " << i;
    }
    setSdControl(0xFFFFFFEFu);
    const Snapshot s = fresh();
    EXPECT_TRUE(near(s, 45, 240, {0, 0, 255})) << "the plane again";
    routePlane(2, "1:sd", "0");
    EXPECT_EQ(stampIn(fresh(), {0, 0, 360, 240}).source, kFirstSource + 1);
}

struct StatusFile {
    uint64_t sequence = 0;
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> decoder;
    std::map<uint32_t, uint64_t> shown;
    bool ok = false;
};

StatusFile readStatus()
{
    StatusFile st;
    std::ifstream in(boardsys::path("/var/run/display/status"));
    std::string line;
    unsigned long long seq = 0, time = 0;
    if (!std::getline(in, line) || std::sscanf(line.c_str(), "# sequence %llu time %llu", &seq, &time) != 2)
        return st;
    st.sequence = seq;
    st.ok = true;
    while (std::getline(in, line)) {
        unsigned ch = 0;
        unsigned long long a = 0, b = 0;
        if (std::sscanf(line.c_str(), "decoder %u received %llu decoded %llu", &ch, &a, &b) == 3)
            st.decoder[ch] = {a, b};
        else if (std::sscanf(line.c_str(), "shown %u %llu", &ch, &a) == 2)
            st.shown[ch] = a;
        else
            st.ok = false;
    }
    return st;
}

// Each snapshot writes the chip's per-channel counts whole: what each
// decoder channel received and decoded, how often each mosaic channel was
// shown (both windows' channels, rising).
TEST_F(DisplayFile, PerChannelCountsGoToTheStatusFile)
{
    for (int i = 0; i < 3; ++i)
        cores::ChannelStatus::received(40);
    cores::ChannelStatus::decoded(40);
    cores::ChannelStatus::decoded(40);
    // Both windows' channels appear once the source's first frames reached
    // the mosaic, which may take a few snapshots on a loaded machine.
    StatusFile a;
    const auto end = std::chrono::steady_clock::now() + kLongWait;
    do {
        snapshotAfter(snapshotAfter(0).sequence);
        a = readStatus();
    } while (a.ok && a.shown.count(0u) + a.shown.count(1u) < 2u && std::chrono::steady_clock::now() < end);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.decoder.count(40u), 1u);
    EXPECT_EQ(a.decoder.at(40).first, 3u);
    EXPECT_EQ(a.decoder.at(40).second, 2u);
    ASSERT_EQ(a.shown.count(0u) + a.shown.count(1u), 2u);
    // The status file is replaced just after each picture: wait for a later one.
    StatusFile b;
    do {
        snapshotAfter(snapshotAfter(0).sequence);
        b = readStatus();
    } while (b.ok && b.sequence <= a.sequence && std::chrono::steady_clock::now() < end);
    ASSERT_TRUE(b.ok);
    EXPECT_GT(b.sequence, a.sequence);
    EXPECT_GT(b.shown.at(0), a.shown.at(0));
    EXPECT_GT(b.shown.at(1), a.shown.at(1));
    EXPECT_EQ(b.decoder.at(40), a.decoder.at(40)) << "a count that did not move stands still";
}

}  // namespace
