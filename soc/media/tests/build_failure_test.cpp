// A stock chain whose build fails at one link's creation, for every stock
// builder against the fake cores: Vsys_create returns the failure, deletes
// the links it had created and de-configures the displays it configured,
// and a second Vsys_create builds the whole chain again.
#include "chain_fixture.h"

#include <algorithm>
#include <set>

namespace {

constexpr uint32_t kVpssSystem = 0x2000003fu;
constexpr uint32_t kConfigure = 0xa002u, kDeConfigure = 0xa003u;
constexpr int32_t kFailure = -7;

struct Builder {
    const char* name;
    uint32_t useCase;
};

void PrintTo(const Builder& b, std::ostream* os) { *os << b.name; }

class BuildFailure : public ChainTest, public ::testing::WithParamInterface<Builder> {
protected:
    void SetUp() override
    {
        ChainTest::SetUp();
        // The display configuration comes back as it went.
        for (uint32_t cmd : {kConfigure, kDeConfigure})
            core(SYSTEM_PROC_M3VPSS).setReplyFn(kVpssSystem, cmd, [](const std::vector<uint8_t>& b) { return b; });
        params_.systemUseCase = GetParam().useCase;
        init();
        Vsys_setSystemBypass(0);  // displays configured by Vsys_create
    }
    void TearDown() override
    {
        Vsys_setSystemBypass(1);
        ChainTest::TearDown();
    }
    // Ids of the messages cmd since mark(), in order.
    std::vector<uint32_t> sent(uint32_t cmd) { return linksOf(since(), cmd); }
    // The VPSS system link's display commands since mark(), in order.
    std::vector<uint32_t> displayCommands()
    {
        std::vector<uint32_t> cmds;
        for (const auto& m : since())
            if (m.link == kVpssSystem && (m.cmd == kConfigure || m.cmd == kDeConfigure))
                cmds.push_back(m.cmd);
        return cmds;
    }
};

TEST_P(BuildFailure, TheFailureIsReturnedAndTheBuildTakenBack)
{
    // The whole chain once, to know its links.
    mark();
    ASSERT_EQ(Vsys_create(), 0);
    const std::vector<uint32_t> chain = sent(SYSTEM_CMD_CREATE);
    ASSERT_GE(chain.size(), 3u);
    ASSERT_EQ(Vsys_delete(), 0);

    // A link of a core about two thirds into the chain fails.
    size_t at = chain.size() * 2 / 3;
    while (at < chain.size() && SYSTEM_GET_PROC_ID(chain[at]) >= SYSTEM_PROC_HOST)
        at++;
    ASSERT_LT(at, chain.size());
    const uint32_t failing = chain[at];
    SCOPED_TRACE(testing::Message() << std::hex << "failing link 0x" << failing);
    core(SYSTEM_GET_PROC_ID(failing)).failNext(failing, SYSTEM_CMD_CREATE, kFailure);

    mark();
    EXPECT_EQ(Vsys_create(), kFailure);
    const std::vector<uint32_t> tried(chain.begin(), chain.begin() + static_cast<long>(at) + 1);
    EXPECT_EQ(sent(SYSTEM_CMD_CREATE), tried) << "the build stops at the failure";
    std::vector<uint32_t> deleted = sent(SYSTEM_CMD_DELETE);
    std::sort(deleted.begin(), deleted.end());
    std::vector<uint32_t> built(chain.begin(), chain.begin() + static_cast<long>(at));
    std::sort(built.begin(), built.end());
    EXPECT_EQ(deleted, built) << "each link created is deleted once, no other";
    EXPECT_EQ(displayCommands(), (std::vector<uint32_t>{kConfigure, kDeConfigure}));

    // A second create starts clean and builds the whole chain.
    mark();
    EXPECT_EQ(Vsys_create(), 0);
    EXPECT_EQ(sent(SYSTEM_CMD_CREATE), chain);
    EXPECT_EQ(displayCommands(), (std::vector<uint32_t>{kConfigure}));
    EXPECT_EQ(Vsys_delete(), 0);
    std::vector<uint32_t> all = sent(SYSTEM_CMD_DELETE);
    EXPECT_EQ(std::set<uint32_t>(all.begin(), all.end()), std::set<uint32_t>(chain.begin(), chain.end()));
}

INSTANTIATE_TEST_SUITE_P(Stock, BuildFailure,
                         ::testing::Values(Builder{"Progressive", 0}, Builder{"Interlaced", 1},
                                           Builder{"CaptureEncodeDisplay", 2}, Builder{"HdCaptureEncodeDisplay", 3},
                                           Builder{"DecodeDisplay", 4}, Builder{"CaptureDisplay", 5},
                                           Builder{"Custom", 8}, Builder{"HybridDvr", 11}, Builder{"CarDvr", 12},
                                           Builder{"HybridEncode", 14}, Builder{"HdSdiDvr", 15}),
                         [](const ::testing::TestParamInfo<Builder>& i) { return std::string(i.param.name); });

// Built again over a standing chain (no delete between), the decode chain
// whose first link is the host's bitstream producer: its first core link
// fails. Nothing is taken back, not even the host link that answered the
// second create, and the displays stay configured; the chain's delete then
// takes the chain down.
TEST_F(ChainTest, BuildAgainOverAStandingChainTakesNothingBack)
{
    for (uint32_t cmd : {kConfigure, kDeConfigure})
        core(SYSTEM_PROC_M3VPSS).setReplyFn(kVpssSystem, cmd, [](const std::vector<uint8_t>& b) { return b; });
    params_.systemUseCase = 4;
    init();
    Vsys_setSystemBypass(0);
    mark();
    ASSERT_EQ(Vsys_create(), 0);
    const std::vector<uint32_t> chain = linksOf(since(), SYSTEM_CMD_CREATE);
    ASSERT_GE(chain.size(), 2u);
    ASSERT_EQ(SYSTEM_GET_PROC_ID(chain[0]), uint32_t(SYSTEM_PROC_HOST));
    core(SYSTEM_GET_PROC_ID(chain[1])).failNext(chain[1], SYSTEM_CMD_CREATE, kFailure);
    mark();
    EXPECT_EQ(Vsys_create(), kFailure);
    const auto again = since();
    EXPECT_EQ(linksOf(again, SYSTEM_CMD_CREATE), (std::vector<uint32_t>{chain[0], chain[1]}));
    EXPECT_TRUE(linksOf(again, SYSTEM_CMD_DELETE).empty());
    EXPECT_EQ(find(again, kVpssSystem, kDeConfigure), nullptr);
    mark();
    EXPECT_EQ(Vsys_delete(), 0);
    const std::vector<uint32_t> deleted = linksOf(since(), SYSTEM_CMD_DELETE);
    EXPECT_EQ(std::set<uint32_t>(deleted.begin(), deleted.end()), std::set<uint32_t>(chain.begin(), chain.end()));
    Vsys_setSystemBypass(1);
}

}  // namespace
