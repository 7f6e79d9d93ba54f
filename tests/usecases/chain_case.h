// The table-driven end-to-end check of a stock chain through mfwusecase:
// a case names the options and what the chain must deliver; runChainCase
// runs it over two create/delete cycles in a board root of its own.
#pragma once

#include "usecase_harness.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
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

// ---- create records as the chains' descriptions give them -------------------------------------

constexpr uint32_t kNone = 0xFFFFFFFFu;

std::string hexId(uint32_t v);
std::vector<std::string> hexIds(const std::vector<uint32_t>& ids);

// A create record as expected: the words set, and (unless partial) zero in
// every other word but the open ones (any value passes).
struct Record {
    std::string core;
    uint32_t link = 0, size = 0;
    bool partial = false;
    std::map<uint32_t, uint32_t> words;  // offset -> value
    std::set<uint32_t> open;

    Record& set(uint32_t offset, uint32_t value)
    {
        words[offset] = value;
        return *this;
    }
    Record& run(uint32_t offset, std::initializer_list<uint32_t> values)
    {
        for (uint32_t v : values)
            words[offset] = v, offset += 4;
        return *this;
    }
    Record& any(uint32_t offset, uint32_t count = 1)
    {
        for (uint32_t i = 0; i < count; ++i)
            open.insert(offset + 4 * i);
        return *this;
    }
};

Record record(const std::string& core, uint32_t link, uint32_t size, bool partial = false);
Record mergeRecord(uint32_t link, std::vector<std::pair<uint32_t, uint32_t>> inputs, uint32_t next);
Record dupRecord(uint32_t link, uint32_t prev, uint32_t prevQueue, std::vector<uint32_t> outputs);
Record displayRecord(uint32_t link, uint32_t prev, uint32_t resolution);
// The decoder record's defaults: every channel entry +28 1, +36 none, +40 1.
Record decoderRecord(uint32_t link, uint32_t prev, uint32_t next);
// The DEI record's defaults: every next link none, queues disabled, every
// scale factor full size, input rate 60 and the output-rate words.
Record deiRecord(uint32_t link, uint32_t prev, uint32_t prevQueue);
// The algorithm record's defaults: next link none, +20 -1, 64 OSD windows of
// 320 x 64, the SCD words and 16 SCD channels with their 264 blocks {4, 0}.
Record algRecord(uint32_t link, uint32_t prev);
// The SCD part as the chains fill it: NTSC 352 x 240, process width 352,
// the last two words 2, 2; the first n channels {k, 3, 0, 0, 6, 100, 264},
// every block {2, 0}.
void setScd(Record& r, uint32_t n, uint32_t height);

// An IPC link record: input (queue 0), the outputs in queue order and the
// notify flags {next, previous, no-notify}, none given: left open. Next-link
// slots past the outputs are open (none: -1 or never written).
Record ipcLink(const std::string& core, uint32_t link, uint32_t prev, std::vector<uint32_t> next,
               std::vector<uint32_t> notify);
// An encoder channel's entry is the channel's 0x5013 record, from the
// encoder module's default parameters (encWord2, encWord3 0; encWord5 -1;
// encWord4 3; encWord7 0; {0, encHalf12 0}; encWord8 1; GOP 30; the
// channel's bit rate; input rate 30; encWord13 0; QP 10, 40, -1; encWord17
// 8; encWord18 0). H.264: codec 9, profile 100, then 1, 2 after the bit
// rate; MJPEG: codec 24, profile 0, then 0, 0.
void h264Entry(Record& r, uint32_t c, uint32_t bitRate);
void mjpegEntry(Record& r, uint32_t c, uint32_t bitRate);
// Default bit rates of the encoder module: 2 Mbit/s channels 0-15, 500 kbit/s 16-47, 125 kbit/s 48-63.
uint32_t defaultBitRate(uint32_t c);
// The default layout of an SWMS record from a display device's stored
// mosaic as the display parameters' defaults give it (1080p devices): one
// 1920 x 1080 window of channel 0 at 30 frames a second.
void setStoredMosaicLayout(Record& r);

const JournalEntry* createOf(const std::vector<JournalEntry>& j, uint32_t link);
// Each record created on its core with its size and words (gtest assertions).
void expectRecords(const Journals& created, const std::vector<Record>& want);

}  // namespace uctest
