// The board's link chain built and torn down by System Start and Stop
// through the media-framework client, in a process set up as the board
// program is (the platform start-up linked in). Every link kind on the
// cores is a recorder here: the cores check each create record's size
// against their link tables and the recorder notes the order of creation
// and deletion and keeps the records.
#include "board_context.h"
#include "control_task.h"
#include "media_api_mfw.h"
#include "subsystem_manager.h"
#include "usecase.h"

#include "boardmodels/models.h"
#include "boardsys/sys.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "cores/link.h"
#include "link_api/ipcLink.h"
#include "link_api/selectLink.h"
#include "link_api/system_ipc.h"
#include "system_priv.h"
#include "osa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace kcap;
using namespace kcap::message;

#ifndef BOARD_CHAIN_MODEL
#define BOARD_CHAIN_MODEL 0x8016
#endif

namespace {

namespace fs = std::filesystem;

std::mutex gMu;
std::vector<uint32_t> gCreated, gDeleted;
std::map<uint32_t, std::vector<uint8_t>> gRecords;
// Commands to the encoder: command, then the payload's words.
std::vector<std::vector<uint32_t>> gEncoderCommands;
// Link starts and the raw preview select's settings, in order ("start <id>", "raw <n>"), with
// each setting kept.
std::vector<std::string> gSteps;
std::vector<SelectLink_OutQueChInfo> gRawSettings;
// The kind of each link created on the cores, as their link tables name it.
std::map<uint32_t, std::string> gKinds;
// The board root the cores run in.
std::string gRoot;

class Recorder : public cores::Link {
public:
    using Link::Link;
    int32_t create(const cores::Block& prm) override
    {
        std::lock_guard<std::mutex> g(gMu);
        gCreated.push_back(linkId());
        gKinds[linkId()] = entry().kind;
        gRecords[linkId()].assign(static_cast<const uint8_t*>(prm.data),
                                  static_cast<const uint8_t*>(prm.data) + prm.size);
        return cores::kOk;
    }
    void remove() override
    {
        std::lock_guard<std::mutex> g(gMu);
        gDeleted.push_back(linkId());
    }
    int32_t start() override
    {
        std::lock_guard<std::mutex> g(gMu);
        gSteps.push_back("start " + std::to_string(linkId()));
        return cores::kOk;
    }
    int32_t control(uint32_t cmd, const cores::Block& prm) override
    {
        if (linkId() == chain::kSelectRaw && cmd == SELECT_LINK_CMD_SET_OUT_QUE_CH_INFO &&
            prm.size == sizeof(SelectLink_OutQueChInfo)) {
            std::lock_guard<std::mutex> g(gMu);
            gRawSettings.emplace_back();
            std::memcpy(&gRawSettings.back(), prm.data, sizeof(SelectLink_OutQueChInfo));
            gSteps.push_back("raw " + std::to_string(gRawSettings.size() - 1));
        }
        if (linkId() == 0x10000021) {
            std::vector<uint32_t> words{cmd};
            const auto* w = reinterpret_cast<const uint32_t*>(prm.data);
            // 0x5013 carries the whole channel entry: its first two words say enough.
            const uint32_t n = cmd == 0x5013 ? 2 : prm.size / 4;
            for (uint32_t i = 0; i < n && i < prm.size / 4; ++i)
                words.push_back(w[i]);
            std::lock_guard<std::mutex> g(gMu);
            gEncoderCommands.push_back(words);
        }
        return cores::kOk;
    }
};

// The real link of a kind behind a recorder of its creation and deletion:
// the host's decoder input must take back the flush elements that close its
// channels, or closing a decoder channel never returns.
cores::LinkFactory gRealBitsIn;

class RecordingLink : public cores::Link {
public:
    RecordingLink(cores::Framework& fw, const cores::LinkEntry& e) : Link(fw, e), inner_(gRealBitsIn(fw, e)) {}
    int32_t create(const cores::Block& prm) override
    {
        {
            std::lock_guard<std::mutex> g(gMu);
            gCreated.push_back(linkId());
            gKinds[linkId()] = entry().kind;
            gRecords[linkId()].assign(static_cast<const uint8_t*>(prm.data),
                                      static_cast<const uint8_t*>(prm.data) + prm.size);
        }
        return inner_->create(prm);
    }
    void remove() override
    {
        inner_->remove();
        std::lock_guard<std::mutex> g(gMu);
        gDeleted.push_back(linkId());
    }
    int32_t start() override { return inner_->start(); }
    int32_t stop() override { return inner_->stop(); }
    void newData() override { inner_->newData(); }
    int32_t getInfo(System_LinkInfo* info) override { return inner_->getInfo(info); }
    uint32_t prevLinkId() const override { return inner_->prevLinkId(); }
    int32_t control(uint32_t cmd, const cores::Block& prm) override { return inner_->control(cmd, prm); }
    int32_t getFullBuffers(uint32_t queue, cores::BufferList* out) override
    {
        return inner_->getFullBuffers(queue, out);
    }
    int32_t putEmptyBuffers(uint32_t queue, const cores::BufferList& in) override
    {
        return inner_->putEmptyBuffers(queue, in);
    }

private:
    std::unique_ptr<cores::Link> inner_;
};

class ChainEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/board-chain-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        gRoot = root_;
        boardmodels::BoardFiles files;
        files.model = model();
        ASSERT_EQ(boardmodels::layoutBoardRoot(root_, files), 0);
        boardsys::setRoot(root_);
        // The board root's sound devices, as kcapapp is given them.
        ::setenv("ALSA_CONFIG_PATH", (root_ + "/etc/asound.conf").c_str(), 1);
        ::setenv("console_level", "0", 1);
        ::setenv("COREIPC_PARAMS", "poll_ms=2", 1);
        for (const char* k : {"capture", "select", "dei", "merge", "dup", "swms", "display", "nsf", "ipc-out", "ipc-in",
                              "ipc-frames-out", "ipc-bits-out", "encoder", "decoder", "analytics"})
            cores::registerKindClass<Recorder>(k);
        if (!gRealBitsIn)
            gRealBitsIn = cores::findKind("ipc-bits-in");
        ASSERT_TRUE(gRealBitsIn);
        cores::registerKindClass<RecordingLink>("ipc-bits-in");
        coreipc::uninstallKernel();
        coreipc::KernelOptions opt;
        opt.boardRoot = root_;
        ASSERT_NE(coreipc::installKernel(opt), nullptr);
        OSA_setAssertWait(0);
        System_ipcSetOpenRetryDelay(20);
        boardmodels::installWatchdog([] {});
        boardmodels::installGpio();
        mfw::setMedia(&mfw::frameworkClient());
    }
    void TearDown() override
    {
        mfw::setMedia(nullptr);
        coreipc::uninstallKernel();
        ::unsetenv("COREIPC_PARAMS");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    static uint16_t model() { return BOARD_CHAIN_MODEL; }

private:
    std::string root_;
};
::testing::Environment* const gEnv = ::testing::AddGlobalTestEnvironment(new ChainEnv);

std::unique_ptr<ControlMessage> null(uint32_t command)
{
    auto m = std::make_unique<ControlMessage>();
    std::memset(m.get(), 0, sizeof *m);
    m->header.type = PT_NULL;
    m->header.size = ControlTask::kNullSize;
    m->header.command = command;
    return m;
}

const std::vector<uint32_t> kCreateOrder = {
    0x20000021, 0x2000001c, 0x20000026, 0x20000028, 0x1000001a, 0x10000022, 0x10000000, 0x20000002,
    0x2000000f, 0x2000000a, 0x20000030, 0x20000031, 0x20000032, 0x20000023, 0x2000002b, 0x2000002c,
    0x2000000e, 0x2000000b, 0x20000010, 0x20000022, 0x20000013, 0x00000016, 0x00000022, 0x00000018,
    0x2000001d, 0x20000014, 0x20000000, 0x10000002, 0x10000021, 0x10000018};
const std::vector<uint32_t> kDeleteOrder = {
    0x20000021, 0x2000001c, 0x20000022, 0x20000013, 0x00000016, 0x00000022, 0x00000018, 0x20000026,
    0x20000028, 0x20000000, 0x10000002, 0x10000021, 0x10000018, 0x1000001a, 0x10000022, 0x10000000,
    0x20000002, 0x20000030, 0x20000031, 0x20000032, 0x20000023, 0x2000002b, 0x2000002c, 0x2000000a,
    0x2000000b, 0x2000000e, 0x2000000f, 0x20000010, 0x2000001d, 0x20000014};

std::string hex(const std::vector<uint32_t>& v)
{
    std::string s;
    char b[16];
    for (uint32_t x : v) {
        std::snprintf(b, sizeof b, "%08x ", x);
        s += b;
    }
    return s;
}

}  // namespace

// The links on the cores, in the chain's order, once per Start; Stop
// deletes them in the chain's order; the select splits the inputs in
// blocks of eight for the two DEIs.
TEST(Chain, StartAndStopBuildAndDeleteTheChainInOrder)
{
    ControlTask task;
    for (int round = 0; round < 2; ++round) {
        {
            std::lock_guard<std::mutex> g(gMu);
            gCreated.clear();
            gDeleted.clear();
            gRecords.clear();
        }
        auto start = null(CMD_SYSTEM_START);
        task.dispatch(*start, ControlTask::kNullSize);
        {
            std::lock_guard<std::mutex> g(gMu);
            // The host links (0x3...) are created in this process, not on the cores.
            EXPECT_EQ(hex(gCreated), hex(kCreateOrder)) << "round " << round;
            ASSERT_EQ(gRecords.count(0x2000001c), 1u);
            SelectLink_CreateParams sel;
            ASSERT_EQ(gRecords[0x2000001c].size(), sizeof sel);
            std::memcpy(&sel, gRecords[0x2000001c].data(), sizeof sel);
            const uint32_t inputs = BoardContext::instance().capabilities().board.videoInCount;
            const uint32_t first = inputs < 8 ? inputs : 8;
            EXPECT_EQ(sel.numOutQue, 2u);
            EXPECT_EQ(sel.outQueChInfo[0].numOutCh, first);
            EXPECT_EQ(sel.outQueChInfo[1].numOutCh, inputs - first);
            for (uint32_t k = 0; k < first; ++k)
                EXPECT_EQ(sel.outQueChInfo[0].inChNum[k], k);
            for (uint32_t k = 0; k < inputs - first; ++k)
                EXPECT_EQ(sel.outQueChInfo[1].inChNum[k], 8 + k);
        }
        auto stop = null(CMD_SYSTEM_STOP);
        task.dispatch(*stop, ControlTask::kNullSize);
        std::lock_guard<std::mutex> g(gMu);
        EXPECT_EQ(hex(gDeleted), hex(kDeleteOrder)) << "round " << round;
    }
}

// Before any link of the chain starts, every output of the raw preview select selects none of
// its inputs: until a stream is enabled as raw and routes its output, no picture leaves the
// board under that stream's number (an output left at input 0, as the select is created,
// would carry channel 0's pictures as every stream from the chain's start until the encoder
// settings reach it, the last streams longest).
TEST(Chain, RawPreviewOutputsCarryNothingUntilAStreamRoutesThem)
{
    {
        std::lock_guard<std::mutex> g(gMu);
        gSteps.clear();
        gRawSettings.clear();
    }
    ControlTask task;
    ASSERT_EQ(task.dispatch(*null(CMD_SYSTEM_START), ControlTask::kNullSize), 0);
    {
        std::lock_guard<std::mutex> g(gMu);
        const auto firstStart = std::find_if(gSteps.begin(), gSteps.end(),
                                             [](const std::string& s) { return s.compare(0, 6, "start ") == 0; });
        const auto firstRaw = std::find_if(gSteps.begin(), gSteps.end(),
                                           [](const std::string& s) { return s.compare(0, 4, "raw ") == 0; });
        ASSERT_NE(firstRaw, gSteps.end()) << "the raw preview select is never set";
        EXPECT_LT(firstRaw - gSteps.begin(), firstStart - gSteps.begin()) << "a link starts before the outputs are set";
        const SelectLink_OutQueChInfo& set = gRawSettings.front();
        const uint32_t inputs = BoardContext::instance().capabilities().board.videoInCount;
        EXPECT_EQ(set.outQueId, 0u);
        ASSERT_EQ(set.numOutCh, 2 * inputs);
        // The select's inputs: the main and the second picture of each capture channel.
        for (uint32_t k = 0; k < 2 * inputs; ++k)
            EXPECT_GE(set.inChNum[k], 2 * inputs) << "output " << k;
    }
    ASSERT_EQ(task.dispatch(*null(CMD_SYSTEM_STOP), ControlTask::kNullSize), 0);
}

namespace {

std::string commands()
{
    std::lock_guard<std::mutex> g(gMu);
    std::string s;
    char b[16];
    for (const auto& c : gEncoderCommands) {
        for (size_t i = 0; i < c.size(); ++i) {
            std::snprintf(b, sizeof b, i == 0 ? "%x" : " %u", c[i]);
            s += b;
        }
        s += "; ";
    }
    gEncoderCommands.clear();
    return s;
}

template <typename P>
int send(ControlTask& task, uint32_t command, uint32_t type, const P& p, uint32_t ch, uint32_t sub)
{
    auto m = std::make_unique<ControlMessage>();
    std::memset(m.get(), 0, sizeof *m);
    m->header.type = type;
    m->header.size = static_cast<uint32_t>(kHeaderSize + sizeof p);
    m->header.command = command;
    m->header.channel = ch;
    m->header.subChannel = sub;
    std::memcpy(m->payload, &p, sizeof p);
    return task.dispatch(*m, static_cast<int>(m->header.size));
}

}  // namespace

// Encoder commands as the encoder link receives them: a stream's first
// enable re-creates nothing that already has its codec and sends every
// setting; a later change sends only what changed; a new codec re-creates.
TEST(Chain, EncoderSettingsReachTheEncoderLink)
{
    ControlTask task;
    ASSERT_EQ(task.dispatch(*null(CMD_SYSTEM_START), ControlTask::kNullSize), 0);
    const uint32_t f = BoardContext::instance().getVideoStandardUsed() == 1 ? 25 : 30;
    const uint32_t n = BoardContext::instance().capabilities().board.videoEncoderCount;
    // Settings first (the defaults were made before the standard was detected).
    MsgVideoEncoderParams_t p{2, f, 4, 1, 8, f, 3000000, 0, 0};
    ASSERT_EQ(send(task, CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, p, 2, 0), 0);
    commands();
    ASSERT_EQ(send(task, CMD_SET_VIDEO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{1}, 2, 0), 0);
    const std::string fs = std::to_string(f);
    EXPECT_EQ(commands(), "500f 2; 5007 2; 5004 2 " + std::to_string(f * 1000) + " 3000000; 5006 2 " + fs +
                              "; 5008 2 0; 5003 2 3000000; 5009 2 21 50 21; 500a 2 21 50 21; ");
    p.bitrate = 500000;
    ASSERT_EQ(send(task, CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, p, 2, 0), 0);
    EXPECT_EQ(commands(), "5003 2 500000; ");
    p.gopSize = 5;
    ASSERT_EQ(send(task, CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, p, 2, 0), 0);
    EXPECT_EQ(commands(), "5006 2 5; ");
    // The sub stream: MJPEG, then H.264 (re-created).
    ASSERT_EQ(send(task, CMD_SET_VIDEO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{1}, 2, 1), 0);
    commands();
    MsgVideoEncoderParams_t s{2, 5, 8, 1, 6, 5, 3000000, 0, 0};
    ASSERT_EQ(send(task, CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, s, 2, 1), 0);
    const std::string sub = std::to_string(n + 2);
    const std::string got = commands();
    EXPECT_EQ(got.substr(0, got.find("5004")), "500f " + sub + "; 5007 " + sub + "; 5013 1 " + sub + "; ") << got;
    // Disabled: the encoder channel stops.
    ASSERT_EQ(send(task, CMD_SET_VIDEO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{0}, 2, 1), 0);
    EXPECT_EQ(commands(), "5010 " + sub + "; ");
    ASSERT_EQ(task.dispatch(*null(CMD_SYSTEM_STOP), ControlTask::kNullSize), 0);
}

namespace {

const char* const kCoreNames[] = {"dsp", "video", "vpss"};

std::string journalPath(const std::string& core) { return gRoot + "/var/log/cores/" + core + ".journal"; }

size_t journalLines(const std::string& core)
{
    std::ifstream f(journalPath(core));
    size_t n = 0;
    for (std::string l; std::getline(f, l);)
        ++n;
    return n;
}

struct JournalCreate {
    uint32_t linkId = 0;
    std::vector<uint8_t> record;
};

// The creates a core journalled from line `from` (0-based) on:
// "<seq> create 0x<link> 0x0000 <size> <status> <record hex>". Lines that do
// not read so are added to *bad.
std::vector<JournalCreate> journalCreates(const std::string& core, size_t from, std::string* bad)
{
    std::vector<JournalCreate> out;
    std::ifstream f(journalPath(core));
    size_t n = 0;
    for (std::string l; std::getline(f, l); ++n) {
        if (n < from)
            continue;
        std::istringstream in(l);
        std::string seq, kind, link, cmd, size, status, hex;
        if (!(in >> seq >> kind >> link >> cmd >> size >> status >> hex)) {
            *bad += core + ": " + l + "\n";
            continue;
        }
        if (kind != "create")
            continue;
        JournalCreate c;
        c.linkId = static_cast<uint32_t>(std::stoul(link, nullptr, 16));
        if (hex != "-") {
            if (hex.size() % 2 != 0 || hex.size() / 2 != std::stoul(size)) {
                *bad += core + ": " + l.substr(0, 64) + "...\n";
                continue;
            }
            for (size_t i = 0; i < hex.size(); i += 2)
                c.record.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        out.push_back(std::move(c));
    }
    return out;
}

uint32_t wordAt(const std::vector<uint8_t>& r, size_t offset)
{
    uint32_t w = 0;
    if (offset + 4 <= r.size())
        std::memcpy(&w, r.data() + offset, 4);
    return w;
}

}  // namespace

// Every IPC link record the chain creates on the cores, as the cores received it: its wiring,
// and around it the framework's IPC defaults: one output queue, the other five none, no
// process link, word 10 1, input and output frame rates 30, the words after them 0 and the
// last 1, and both neighbours notified, except on the links whose host side polls.
TEST(Chain, IpcLinkRecordsCarryTheFrameworkDefaults)
{
    constexpr uint32_t kNone = 0xFFFFFFFFu;
    struct Expected {
        uint32_t prev, next;
        uint32_t notifyNext, notifyPrev, noNotify;
    };
    const std::map<uint32_t, Expected> kIpcLinks = {
        {0x1000001a, {0x30000018, 0x10000022, 1, 0, 1}},  // streams from the host: the host polls
        {0x10000000, {0x10000022, 0x20000002, 1, 1, 0}},
        {0x20000002, {0x10000000, 0x2000000f, 1, 1, 0}},
        {0x20000013, {0x20000022, 0x00000016, 1, 1, 0}},
        {0x00000016, {0x20000013, 0x00000022, 1, 1, 0}},
        {0x00000018, {0x00000022, 0x3000001a, 0, 1, 1}},  // analytics results to the host: polled
        {0x20000014, {0x2000001d, 0x30000016, 1, 1, 0}},
        {0x20000000, {0x2000000b, 0x10000002, 1, 1, 0}},
        {0x10000002, {0x20000000, 0x10000021, 1, 1, 0}},
        {0x10000018, {0x10000021, 0x3000001b, 0, 1, 1}},  // encoded frames to the host: polled
    };
    std::map<std::string, size_t> marks;
    for (const char* core : kCoreNames)
        marks[core] = journalLines(core);
    ControlTask task;
    ASSERT_EQ(task.dispatch(*null(CMD_SYSTEM_START), ControlTask::kNullSize), 0);

    std::string bad;
    std::map<uint32_t, std::vector<uint8_t>> records;
    {
        std::lock_guard<std::mutex> g(gMu);
        for (const char* core : kCoreNames)
            for (JournalCreate& c : journalCreates(core, marks[core], &bad))
                if (gKinds[c.linkId].compare(0, 4, "ipc-") == 0)
                    records[c.linkId] = std::move(c.record);
    }
    EXPECT_EQ(bad, "");
    std::vector<uint32_t> got, want;
    for (const auto& r : records)
        got.push_back(r.first);
    for (const auto& l : kIpcLinks)
        want.push_back(l.first);
    ASSERT_EQ(hex(got), hex(want));

    for (const auto& [id, e] : kIpcLinks) {
        const std::vector<uint8_t>& r = records[id];
        ASSERT_EQ(r.size(), sizeof(System_IpcLinkCreateParams)) << std::hex << id;
        // {offset, expected}: every word of the record.
        std::vector<std::pair<size_t, uint32_t>> words = {
            {0, e.prev}, {4, 0}, {8, e.next}, {32, 1}, {36, kNone}, {40, 1}, {44, e.notifyNext},
            {48, e.notifyPrev}, {52, e.noNotify}, {56, 30}, {60, 30}, {88, 1}};
        for (size_t q = 1; q < SYSTEM_MAX_OUT_QUE; ++q)
            words.push_back({8 + 4 * q, kNone});
        for (size_t off = 64; off <= 84; off += 4)
            words.push_back({off, 0});
        std::string diff;
        char line[80];
        for (const auto& [off, value] : words)
            if (wordAt(r, off) != value) {
                std::snprintf(line, sizeof line, " +%zu: 0x%x (want 0x%x);", off, wordAt(r, off), value);
                diff += line;
            }
        EXPECT_EQ(diff, "") << "IPC link 0x" << std::hex << id;
    }
    ASSERT_EQ(task.dispatch(*null(CMD_SYSTEM_STOP), ControlTask::kNullSize), 0);
}
