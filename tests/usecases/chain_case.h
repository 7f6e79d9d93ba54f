// The table-driven end-to-end check of a stock chain through mfwusecase:
// a case names the options and what the chain must deliver; runChainCase
// runs it over two create/delete cycles in a board root of its own.
#pragma once

#include "usecase_harness.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace uctest {

constexpr uint32_t kVpssSystemLink = 0x2000003fu;
constexpr uint32_t kVideoSystemLink = 0x1000003fu;

// EncoderExpect::osdMark: the mark is not looked at, or must be absent.
constexpr int kMarkUnchecked = -1;
constexpr int kNoMark = -2;

// One encoder channel as the chain should deliver it.
struct EncoderExpect {
    uint32_t channel;
    int width, height;
    uint32_t source;  // the capture channel whose stamp it carries
    // The channel the on-screen-display mark names, kNoMark or kMarkUnchecked.
    int osdMark = kMarkUnchecked;
    // Another channel whose mark it may carry instead: a picture a
    // duplicator gave to two channels of the display is marked twice.
    int osdMarkOr = -1;
    // A mosaic's window whose picture carries the stamp (width 0: the
    // whole picture).
    stamp::Rect window{};
};

struct ChainCase {
    std::string name;
    uint32_t id;
    std::vector<std::string> options;
    ConnectionExceptions except;
    // Pre-create commands on the VPSS and VIDEO-M3 system links, in order
    // (the display configuration 0xa002 first).
    std::vector<uint32_t> vpssBefore, videoBefore;
    std::vector<uint8_t> engineMap;  // the 0x9008 record; empty: none sent
    std::vector<EncoderExpect> encoders;
    // The first build leaves the board changed for the second (an output
    // switched to another standard): the cycles' journals may differ.
    bool cyclesMayDiffer = false;
    // Files written to the board root's etc/ before the run (inputs.conf, ...).
    std::vector<std::pair<std::string, std::string>> etc;
};

// Runs the case (gtest assertions); returns the run for further checks.
CaseRun runChainCase(const ChainCase& c, const UseCaseBoard& board);

std::string joinedProblems(const std::vector<std::string>& v);

}  // namespace uctest
