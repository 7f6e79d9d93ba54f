// kcapsim with one 0x8032 board: both functions boot the root-filesystem
// image, kcapsim starts kcapapp on each, and a host client on the driver's
// device answers through the real rings and doorbells.
#include "kcap/Channel.h"
#include "kcap/KcapDevice.h"
#include "kcap/Message.h"
#include "kcap/Payloads.h"
#include "kcapsim_harness.h"
#include "system_requests.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace kcap;
using namespace kcap::message;

namespace {

constexpr uint32_t kReadyMs = 60000;
constexpr uint32_t kReplyMs = 10000;

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Kcapsim : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        ::setenv("console_level", "3", 1);
        sim_ = std::make_unique<test::Kcapsim>(root_.path());
        ASSERT_TRUE(sim_->start({"--board", "8032", "--board-programs", "--time-scale", "0.5"})) << sim_->output();
    }
    void TearDown() override
    {
        if (sim_)
            sim_->stop();
    }
    std::string pathOfIndex(uint32_t index)
    {
        std::vector<std::string> paths;
        EnumerateDeviceInterfaces(paths);
        const std::string tag = "\\kcap" + std::to_string(index) + "bus";
        for (auto& p : paths)
            if (p.find(tag) != std::string::npos)
                return p;
        return std::string();
    }

    test::TempRoot root_;
    std::unique_ptr<test::Kcapsim> sim_;
};

TEST_F(Kcapsim, EachFunctionRunsItsBoardProgram)
{
    auto m = std::make_unique<Message_t>();
    auto prepare = [&](uint32_t command, uint32_t type, uint32_t payloadSize, uint32_t channel = 0) {
        std::memset(m.get(), 0, 76 + 4200);
        m->header.type = type;
        m->header.size = 76 + payloadSize;
        m->header.command = command;
        m->header.channel = channel;
    };
    for (uint32_t index : {1u, 0u}) {  // the second first: its clock step must not reach the first
        SCOPED_TRACE(index);
        KcapDevice host;
        ASSERT_EQ(host.MapBoardDevice(pathOfIndex(index)), 0);
        // The board program tells the endpoint it serves: stage 3.
        ASSERT_EQ(WaitProcessorState(host, kReadyMs, 3), 0);
        ControlChannel control(&host, "host");
        ASSERT_TRUE(control.hasRings());
        ASSERT_EQ(control.waitAttached(kReadyMs), 0);  // the board program has taken up the control rings

        prepare(CMD_GET_BOARD_CAPS, PT_NULL, 1);
        ASSERT_EQ(control.transact(*m, kReplyMs), 0);
        EXPECT_EQ(m->header.cpu, index);
        const auto& caps = *payloadAs<MsgBoardCaps_t>(*m);
        EXPECT_STREQ(caps.serialNumber, "KC8032-0000");  // one serial for both functions
        EXPECT_STREQ(caps.boardName, "KCAP8032");
        EXPECT_EQ(caps.videoInCount, 16u);
        EXPECT_EQ(caps.voltageMonitorCount, 0u);

        // Every system request, valid and invalid, gets its one reply,
        // stamped with the board's time and this processor's index.
        boardtest::runSystemRequests(control, *m, kReplyMs, true, [&](const boardtest::RequestCase& c, int r,
                                                                 uint64_t before, uint64_t after) {
            EXPECT_EQ(r, c.status) << c.what;
            EXPECT_EQ(m->header.status, c.status) << c.what;
            EXPECT_EQ(m->header.type, c.replyType) << c.what;
            EXPECT_EQ(m->header.size, c.replySize) << c.what;
            EXPECT_EQ(m->header.command, 0u) << c.what;
            EXPECT_EQ(m->header.cpu, index) << c.what;
            EXPECT_EQ(m->header.board, boardtest::kBoardNumber) << c.what;
            EXPECT_GE(m->header.time + 5, before) << c.what;
            EXPECT_LE(uint64_t{m->header.time}, after + 5) << c.what;
        });

        // The shell command runs on the board that was asked.
        MsgSystemCommand_t c{};
        const std::string text = "echo fn$KCAP_PCIE_FUNCTION";
        std::memcpy(c.text, text.data(), text.size());
        c.length = static_cast<uint32_t>(text.size());
        prepare(CMD_SYSTEM_COMMAND, PT_SYSTEM_COMMAND, sizeof c);
        std::memcpy(m->payload, &c, sizeof c);
        ASSERT_EQ(control.transact(*m, kReplyMs), 0);
        const auto& out = *payloadAs<MsgSystemCommand_t>(*m);
        EXPECT_EQ(std::string(out.text, out.length), "fn" + std::to_string(index) + "\n");

        // Date and time: the second processor is set to 2030; each board
        // keeps its own virtual clock, the machine's clock stays.
        const uint64_t target = 1893456000000ull;
        if (index == 1) {
            MsgDateTime_t d{};
            d.time = target;
            std::strcpy(d.tz, "CET-1");
            prepare(CMD_SET_DATE_TIME, PT_DATE_TIME, sizeof d);
            std::memcpy(m->payload, &d, sizeof d);
            ASSERT_EQ(control.transact(*m, kReplyMs), 0);
        }
        prepare(CMD_GET_DATE_TIME, PT_NULL, 1);
        ASSERT_EQ(control.transact(*m, kReplyMs), 0);
        const auto& now = *payloadAs<MsgDateTime_t>(*m);
        if (index == 1) {
            EXPECT_GE(now.time, target);
            EXPECT_STREQ(now.tz, "CET-1");
        } else {
            EXPECT_LT(now.time, target - 86400000ull);
        }
        EXPECT_LT(boardtest::machineMs(), target - 86400000ull);
    }

    // kcapsim stops the programs in order: each records a clean stop.
    EXPECT_EQ(sim_->stop(), 0);
    sim_.reset();
    for (const char* p : {"0.0", "0.1"}) {
        SCOPED_TRACE(p);
        const std::string reset = slurp(root_.path() + "/boards/kcap" + p + "/sys/bus/i2c/devices/2-006a/eeprom");
        ASSERT_EQ(reset.size(), 256u);
        int32_t code = -1;
        std::memcpy(&code, reset.data() + 8, 4);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(reset[14], 1);
        const std::string log = slurp(root_.path() + "/kcapapp." + p + ".log");
        EXPECT_NE(log.find("[kcap]Control task stopped"), std::string::npos) << log;
    }
}

}  // namespace
