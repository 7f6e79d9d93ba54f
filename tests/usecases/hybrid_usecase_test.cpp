// Hybrid encode, car DVR and hybrid DVR chains run through mfwusecase.
#include "chain_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using uctest::ChainCase;

class HybridUseCase : public ::testing::TestWithParam<ChainCase> {};

TEST_P(HybridUseCase, RunsEndToEndOverTwoCycles)
{
    uctest::UseCaseBoard board;
    uctest::runChainCase(GetParam(), board);
}

// Use case 14: twelve channels from three four-input chips, each encoded at
// half, quarter, third and fifth size; engine e takes the channels e, e+3, ...
ChainCase hybridEncode()
{
    ChainCase c;
    c.name = "uc14";
    c.id = 14;
    // 16 primary and 8 secondary H.264 channels, MJPEG for the rest.
    c.options = {"--main-streams=16", "--sub-streams=8"};
    c.vpssBefore = {0xa002u, 0xa001u, 0xa000u};
    c.videoBefore = {0x9008u};
    c.engineMap = uctest::codecEngineMap({{uctest::stride(0, 3, 16), {0}},
                                          {uctest::stride(1, 3, 16), {}},
                                          {uctest::stride(2, 3, 16), {}}});
    // The encoder's channels in merge order: half and quarter size of the
    // first DEI (capture port 0), then of the second (ports 1 and 2), then
    // through the noise filter the thirds and fifths in the same order.
    struct Block {
        uint32_t first, count;
        int width, height;
        uint32_t source;
    };
    const Block blocks[] = {
        {0, 4, 360, 240, 0},   {4, 4, 180, 120, 0},   {8, 8, 360, 240, 4},   {16, 8, 180, 120, 4},
        {24, 4, 240, 160, 0},  {28, 4, 144, 96, 0},   {32, 8, 240, 160, 4},  {40, 8, 144, 96, 4},
    };
    for (const auto& b : blocks)
        for (uint32_t i = 0; i < b.count; ++i)
            c.encoders.push_back({b.first + i, b.width, b.height, b.source + i});
    return c;
}

std::vector<ChainCase> cases() { return {hybridEncode()}; }

INSTANTIATE_TEST_SUITE_P(Stock, HybridUseCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ChainCase>& i) { return i.param.name; });

}  // namespace
