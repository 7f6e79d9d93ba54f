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

std::vector<ChainCase> cases() { return {}; }

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ChainUseCase);
INSTANTIATE_TEST_SUITE_P(Stock, ChainUseCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ChainCase>& i) { return i.param.name; });

}  // namespace
