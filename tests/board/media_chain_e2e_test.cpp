// The board's media chain over kcapsim: a host client on the driver's
// device starts and stops the real kcapapp's chain on the emulated cores
// and reads the cores' log lines through the board's notifier. The cores'
// link tables must list every link of the chain in the order it is built,
// with the create-record sizes; Stop deletes every link, Start builds the
// chain again with the shared heaps where they were; Report System Status
// prints every link's statistics.
#include "kcap/Channel.h"
#include "kcap/KcapDevice.h"
#include "kcap/Message.h"
#include "kcap/Payloads.h"
#include "kcapsim_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kcap;
using namespace kcap::message;

namespace {

constexpr uint32_t kReadyMs = 60000;
constexpr uint32_t kReplyMs = 60000;  // Start, Stop and the statistics report take seconds on a busy machine
constexpr int kLinesSeconds = 60;

// One link of the chain: id, create-record size, and whether it lives on
// the board's host processor (this program) rather than on a core.
struct ChainLink {
    uint32_t id;
    uint32_t record;
    bool host() const { return (id >> 28) == 3; }
};

// The chain with analytics, in the order it is built.
const std::vector<ChainLink> kCreateOrder = {
    {0x20000021, 340},  {0x2000001c, 1620}, {0x20000026, 988},  {0x20000028, 988},  {0x30000018, 3428},
    {0x1000001a, 92},   {0x10000022, 3596}, {0x10000000, 92},   {0x20000002, 92},   {0x2000000f, 60},
    {0x2000000a, 36},   {0x20000030, 1508}, {0x20000031, 1508}, {0x20000032, 1508}, {0x20000023, 40},
    {0x2000002b, 44},   {0x2000002c, 44},   {0x2000000e, 60},   {0x2000000b, 36},   {0x20000010, 60},
    {0x20000022, 40},   {0x20000013, 92},   {0x00000016, 92},   {0x00000022, 52752}, {0x00000018, 92},
    {0x3000001a, 100},  {0x2000001d, 1620}, {0x20000014, 92},   {0x30000016, 104},  {0x20000000, 92},
    {0x10000002, 92},   {0x10000021, 5672}, {0x10000018, 92},   {0x3000001b, 100},
};

// The order it is deleted in.
const std::vector<uint32_t> kDeleteOrder = {
    0x20000021, 0x2000001c, 0x20000022, 0x20000013, 0x00000016, 0x00000022, 0x00000018, 0x3000001a, 0x20000026,
    0x20000028, 0x20000000, 0x10000002, 0x10000021, 0x10000018, 0x3000001b, 0x30000018, 0x1000001a, 0x10000022,
    0x10000000, 0x20000002, 0x20000030, 0x20000031, 0x20000032, 0x20000023, 0x2000002b, 0x2000002c, 0x2000000a,
    0x2000000b, 0x2000000e, 0x2000000f, 0x20000010, 0x2000001d, 0x20000014, 0x30000016,
};

// The links of the board's host processor run inside kcapapp itself: they
// are in no core's table and make no core log line.
std::vector<uint32_t> coreIds(const std::vector<uint32_t>& ids)
{
    std::vector<uint32_t> out;
    for (uint32_t id : ids)
        if ((id >> 28) != 3)
            out.push_back(id);
    return out;
}

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

std::string idList(const std::vector<uint32_t>& ids)
{
    std::string s;
    for (uint32_t id : ids)
        s += hex(id) + " ";
    return s;
}

// The log lines the board sends on its notifier, collected by a thread of
// their own so that the board never finds the ring full.
class LogCollector {
public:
    struct Line {
        uint32_t source;
        std::string text;
    };
    explicit LogCollector(KcapDevice& device) : notifier_(&device, "host")
    {
        thread_ = std::thread([this] { run(); });
    }
    ~LogCollector()
    {
        quit_ = true;
        thread_.join();
    }
    bool ok() const { return notifier_.hasRings(); }
    // Drops what was collected so far.
    void clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
    }
    std::vector<Line> lines() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    // Waits until done(lines) holds.
    bool await(const std::function<bool(const std::vector<Line>&)>& done, int seconds = kLinesSeconds) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            if (done(lines()))
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    void run()
    {
        auto m = std::make_unique<Message_t>();
        while (!quit_) {
            const int n = notifier_.receive(*m, 100);
            const char* text = nullptr;
            uint32_t length = 0;
            if (n <= 0 || m->header.type != PT_LOG_MESSAGE || logMessageText(*m, n, &text, &length) != 0)
                continue;
            std::lock_guard<std::mutex> g(mu_);
            lines_.push_back({payloadAs<MsgLogMessage_t>(*m)->source, std::string(text, length)});
        }
    }

    NotifierChannel notifier_;
    mutable std::mutex mu_;
    std::vector<Line> lines_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

std::string dump(const std::vector<LogCollector::Line>& lines)
{
    std::string s;
    for (const auto& l : lines)
        s += std::to_string(l.source) + " " + l.text + "\n";
    return s;
}

bool isCore(uint32_t source) { return source == CPU_DSP || source == CPU_VPSS || source == CPU_VIDEO; }

// A core's line "... SYSTEM: link 0x<id> <kind> created (creation <n>, record <size> bytes)".
struct Created {
    uint32_t id, creation, record;
};
// In the chip's order: the cores' lines reach the host core by core.
std::vector<Created> createdLinks(const std::vector<LogCollector::Line>& lines)
{
    std::vector<Created> out;
    for (const auto& l : lines) {
        const size_t at = l.text.find("SYSTEM: link 0x");
        if (!isCore(l.source) || at == std::string::npos || l.text.find(" created (") == std::string::npos)
            continue;
        Created c{};
        char kind[32];
        if (std::sscanf(l.text.c_str() + at, "SYSTEM: link 0x%x %31s created (creation %u, record %u bytes)", &c.id, kind,
                        &c.creation, &c.record) == 4)
            out.push_back(c);
    }
    std::sort(out.begin(), out.end(), [](const Created& a, const Created& b) { return a.creation < b.creation; });
    return out;
}

// "... SYSTEM: link 0x<id> <kind> deleted (deletion <n>)", in the chip's order.
std::vector<uint32_t> deletedLinks(const std::vector<LogCollector::Line>& lines)
{
    std::map<uint32_t, uint32_t> byStep;
    for (const auto& l : lines) {
        const size_t at = l.text.find("SYSTEM: link 0x");
        uint32_t id = 0, step = 0;
        char kind[32];
        if (isCore(l.source) && at != std::string::npos && l.text.find(" deleted") != std::string::npos &&
            std::sscanf(l.text.c_str() + at, "SYSTEM: link 0x%x %31s deleted (deletion %u)", &id, kind, &step) == 3)
            byStep[step] = id;
    }
    std::vector<uint32_t> out;
    for (const auto& [step, id] : byStep)
        out.push_back(id);
    return out;
}

// One entry of a core's link table as the statistics print lists it.
struct TableEntry {
    uint32_t id = 0;
    std::string kind;
    unsigned long long commands = 0, newData = 0, in = 0, out = 0, dropped = 0;
    uint32_t creation = 0, record = 0;  // 0, 0: resident
    bool running = false;
};
// The tables of the three cores: their entries in the order printed.
std::vector<TableEntry> linkTables(const std::vector<LogCollector::Line>& lines)
{
    std::vector<TableEntry> out;
    for (const auto& l : lines) {
        const size_t at = l.text.find("STATISTICS: link 0x");
        if (!isCore(l.source) || at == std::string::npos || l.text.find(" (cmd 0x") != std::string::npos)
            continue;
        TableEntry e;
        char kind[32];
        int used = 0;
        if (std::sscanf(l.text.c_str() + at,
                        "STATISTICS: link 0x%x %31[^:]: %llu commands, %llu new data, %llu in, %llu out, %llu dropped; %n",
                        &e.id, kind, &e.commands, &e.newData, &e.in, &e.out, &e.dropped, &used) != 7 ||
            used == 0)
            continue;
        e.kind = kind;
        const char* rest = l.text.c_str() + at + used;
        std::sscanf(rest, "creation %u, record %u bytes", &e.creation, &e.record);
        e.running = l.text.find(", running") != std::string::npos;
        out.push_back(e);
    }
    return out;
}

// Per-link statistics lines of the kinds without a print of their own:
// "STATISTICS: link 0x<id> <kind> (cmd 0x<cmd>): <in> in, <out> out, <dropped> dropped".
std::map<uint32_t, std::vector<uint32_t>> statisticsCommands(const std::vector<LogCollector::Line>& lines)
{
    std::map<uint32_t, std::vector<uint32_t>> out;
    for (const auto& l : lines) {
        const size_t at = l.text.find("STATISTICS: link 0x");
        uint32_t id = 0, cmd = 0;
        char kind[32];
        if (isCore(l.source) && at != std::string::npos &&
            std::sscanf(l.text.c_str() + at, "STATISTICS: link 0x%x %31s (cmd 0x%x)", &id, kind, &cmd) == 3)
            out[id].push_back(cmd);
    }
    return out;
}

class MediaChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        ::setenv("console_level", "3", 1);
        ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=1", 1);  // pictures at the inputs' rates
        sim_ = std::make_unique<test::Kcapsim>(root_.path());
        ASSERT_TRUE(sim_->start({"--board", "8008", "--board-programs", "--time-scale", "0.5"})) << sim_->output();
        std::vector<std::string> paths;
        EnumerateDeviceInterfaces(paths);
        ASSERT_EQ(paths.size(), 1u);
        ASSERT_EQ(host_.MapBoardDevice(paths[0]), 0);
        ASSERT_EQ(WaitProcessorState(host_, kReadyMs, 3), 0);
        control_ = std::make_unique<ControlChannel>(&host_, "host");
        ASSERT_TRUE(control_->hasRings());
        ASSERT_EQ(control_->waitAttached(kReadyMs), 0);  // the board program has taken up the control rings
        logs_ = std::make_unique<LogCollector>(host_);
        ASSERT_TRUE(logs_->ok());
        m_ = std::make_unique<Message_t>();
    }
    void TearDown() override
    {
        logs_.reset();
        control_.reset();
        if (sim_)
            sim_->stop();
    }

    void prepare(uint32_t command, uint32_t type, uint32_t payloadSize)
    {
        std::memset(m_.get(), 0, sizeof(MessageHeader_t) + 4200);
        m_->header.type = type;
        m_->header.size = static_cast<uint32_t>(sizeof(MessageHeader_t)) + payloadSize;
        m_->header.command = command;
    }
    int request(uint32_t command)
    {
        prepare(command, PT_NULL, 1);
        return control_->transact(*m_, kReplyMs);
    }
    template <typename P>
    int set(uint32_t command, uint32_t type, const P& p)
    {
        prepare(command, type, sizeof p);
        std::memcpy(m_->payload, &p, sizeof p);
        return control_->transact(*m_, kReplyMs);
    }
    template <typename P>
    P reply() const
    {
        P p;
        std::memcpy(&p, m_->payload, sizeof p);
        return p;
    }
    int systemDebug(MsgSystemDebug_t* out)
    {
        const int r = request(CMD_GET_HEAP_INFO);
        *out = reply<MsgSystemDebug_t>();
        return r;
    }

    test::TempRoot root_;
    std::unique_ptr<test::Kcapsim> sim_;
    KcapDevice host_;
    std::unique_ptr<ControlChannel> control_;
    std::unique_ptr<LogCollector> logs_;
    std::unique_ptr<Message_t> m_;
};

TEST_F(MediaChain, StartBuildsTheChainStopDeletesItAndStatusPrintsEveryLink)
{
    // Debug level for the host: the cores' log lines come through the notifier.
    ASSERT_EQ(request(CMD_GET_BOARD_PARAMS), 0);
    MsgBoardParams_t params = reply<MsgBoardParams_t>();
    params.hostLogLevel = 1;
    ASSERT_EQ(set(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, params), 0);

    std::vector<uint32_t> expectedCreate;
    for (const auto& l : kCreateOrder)
        expectedCreate.push_back(l.id);
    expectedCreate = coreIds(expectedCreate);
    const std::vector<uint32_t> expectedDelete = coreIds(kDeleteOrder);
    ASSERT_EQ(expectedCreate.size(), 30u);
    std::map<uint32_t, uint32_t> recordOf;
    for (const auto& l : kCreateOrder)
        recordOf[l.id] = l.record;

    // kcapapp started the chain when it came up: a second Start is refused.
    EXPECT_EQ(request(CMD_SYSTEM_START), -13);
    // The shared heaps of regions 0 to 2 with that chain.
    MsgSystemDebug_t before{};
    ASSERT_EQ(systemDebug(&before), 0);
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_GT(before.heap[r].size, 0u);
        EXPECT_GT(before.heap[r].free, 0u);
        EXPECT_LE(before.heap[r].free, before.heap[r].size);
        EXPECT_LE(before.heap[r].largest, before.heap[r].free);
        std::printf("[ figures  ] region %d before: size %u free %u largest %u\n", r, before.heap[r].size,
                    before.heap[r].free, before.heap[r].largest);
    }

    // Stop: every core link is deleted, in the chain's order.
    logs_->clear();
    ASSERT_EQ(request(CMD_SYSTEM_STOP), 0);
    ASSERT_TRUE(logs_->await([&](const auto& lines) { return deletedLinks(lines).size() >= expectedDelete.size(); }))
        << deletedLinks(logs_->lines()).size() << " links deleted";
    EXPECT_EQ(deletedLinks(logs_->lines()), expectedDelete) << idList(deletedLinks(logs_->lines()));

    // Start: every core link is created once, in the chain's order, with its record.
    logs_->clear();
    ASSERT_EQ(request(CMD_SYSTEM_START), 0);
    ASSERT_TRUE(logs_->await([&](const auto& lines) { return createdLinks(lines).size() >= expectedCreate.size(); }))
        << createdLinks(logs_->lines()).size() << " links created";
    std::vector<uint32_t> created;
    for (const Created& c : createdLinks(logs_->lines())) {
        created.push_back(c.id);
        EXPECT_EQ(c.record, recordOf[c.id]) << hex(c.id);
    }
    EXPECT_EQ(created, expectedCreate) << idList(created);

    // The heaps as they were before the Stop. A look can catch a picture a
    // running link has taken or not yet taken, so look again until they
    // match (a leak never does).
    auto sameHeaps = [&](const MsgSystemDebug_t& a) {
        for (int r = 0; r < 3; ++r)
            if (a.heap[r].size != before.heap[r].size || a.heap[r].free != before.heap[r].free ||
                a.heap[r].largest != before.heap[r].largest)
                return false;
        return true;
    };
    MsgSystemDebug_t after{};
    ASSERT_EQ(systemDebug(&after), 0);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !sameHeaps(after) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(systemDebug(&after), 0);
    }
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        std::printf("[ figures  ] region %d after:  size %u free %u largest %u\n", r, after.heap[r].size,
                    after.heap[r].free, after.heap[r].largest);
        EXPECT_EQ(after.heap[r].size, before.heap[r].size);
        EXPECT_EQ(after.heap[r].free, before.heap[r].free);
        EXPECT_EQ(after.heap[r].largest, before.heap[r].largest);
    }

    // Report System Status: every link's statistics and the cores' link tables.
    logs_->clear();
    ASSERT_EQ(request(CMD_REPORT_SYSTEM_STATUS), 0);
    ASSERT_TRUE(logs_->await([&](const auto& lines) {
        size_t chainLinks = 0;
        for (const auto& e : linkTables(lines))
            chainLinks += e.creation != 0;
        return chainLinks >= expectedCreate.size();
    })) << dump(logs_->lines());
    const auto tables = linkTables(logs_->lines());
    std::map<uint32_t, uint32_t> byCreation;  // creation number -> link
    for (const auto& e : tables) {
        if (e.creation == 0) {
            EXPECT_TRUE(e.kind == "system" || e.kind == "avsync") << hex(e.id) << " " << e.kind;
            continue;
        }
        EXPECT_TRUE(byCreation.emplace(e.creation, e.id).second) << "creation " << e.creation << " twice";
        EXPECT_EQ(e.record, recordOf[e.id]) << hex(e.id);
        EXPECT_GE(e.commands, 1u) << hex(e.id);
    }
    std::vector<uint32_t> tableOrder;
    for (const auto& [n, id] : byCreation)
        tableOrder.push_back(id);
    EXPECT_EQ(tableOrder, expectedCreate) << idList(tableOrder);
    // Captured pictures went through the frame path.
    for (const auto& e : tables) {
        if (e.id == 0x20000021) {
            EXPECT_GT(e.out, 0u);
            EXPECT_TRUE(e.running);
        }
        if (e.id == 0x2000001c || e.id == 0x20000026) {
            EXPECT_GT(e.in, 0u) << hex(e.id);
        }
    }
    // The links' own statistics prints, answered by the kinds without one of their own.
    const auto perLink = statisticsCommands(logs_->lines());
    for (uint32_t id : {0x20000021u, 0x20000026u, 0x20000028u, 0x20000022u, 0x20000023u, 0x20000030u, 0x20000031u,
                        0x20000032u, 0x2000002bu, 0x2000002cu, 0x00000022u, 0x10000021u})
        EXPECT_TRUE(perLink.count(id)) << hex(id) << " printed no statistics";
    ASSERT_EQ(request(CMD_SYSTEM_STOP), 0);
}

}  // namespace
