// Stock chains run through mfwusecase, one board root a case: the links
// named at both ends, the pre-create commands, every link deleted with
// nothing left behind over two cycles, and each encoder channel's stream
// decoding at the size its path gives with the stamps of the capture
// channel that reaches it.
#include "chain_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using uctest::ChainCase;

class ChainUseCase : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainUseCase, RunsEndToEndOverTwoCycles)
{
    uctest::UseCaseBoard board;
    uctest::runChainCase(GetParam(), board);
}

// Use case 0, sixteen primary streams only: display configuration, board detection
// and video-device reset before the first create on the VPSS core, the
// engine map on the VIDEO-M3 (engine 0 the even channels, engine 1 the odd:
// 24 encode and 8 decode each).
ChainCase progressiveSecondary0()
{
    ChainCase c;
    c.name = "uc0_secondary0";
    c.id = 0;
    c.options = {"--secondaryStreamEnable=0", "--main-streams=16"};
    c.vpssBefore = {0xa002u, 0xa001u, 0xa000u};
    c.videoBefore = {0x9008u};
    c.engineMap = uctest::codecEngineMap({{uctest::stride(0, 2, 24), uctest::stride(0, 2, 8)},
                                          {uctest::stride(1, 2, 24), uctest::stride(1, 2, 8)},
                                          {}});
    return c;
}

std::vector<ChainCase> cases() { return {progressiveSecondary0()}; }

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ChainUseCase);
INSTANTIATE_TEST_SUITE_P(Stock, ChainUseCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ChainCase>& i) { return i.param.name; });

}  // namespace
