// Runs mfwusecase in a board root of its own and reads what the run left:
// the cores' journals, the report, the encoded streams and the display
// pictures. The checks every use case shares work on what was read.
#pragma once

#include "display_snapshot.h"
#include "stamp/stamp.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace uctest {

// One line of a core's journal.
struct JournalEntry {
    uint64_t seq = 0;
    std::string kind;  // create, control, info, delete
    uint32_t linkId = 0;
    uint32_t cmd = 0;
    uint32_t size = 0;
    int32_t status = 0;
    std::vector<uint8_t> payload;
    uint32_t word(size_t offset) const;  // little-endian u32 of the payload, 0 past its end
};

// Journals by core name ("dsp", "video", "vpss").
using Journals = std::map<std::string, std::vector<JournalEntry>>;

// Entries of one file; bad lines are reported in *error and skipped.
std::vector<JournalEntry> readJournal(const std::string& path, std::string* error);
// The part of each journal from line `from` (0-based) to line `to` (exclusive).
Journals slice(const Journals& all, const std::map<std::string, size_t>& from, const std::map<std::string, size_t>& to);

// The report: its lines split into words.
struct Report {
    std::vector<std::vector<std::string>> lines;
    // The lines whose first words are `prefix` (the rest of each line).
    std::vector<std::vector<std::string>> find(const std::vector<std::string>& prefix) const;
    // The word after `prefix`, or def.
    std::string value(const std::vector<std::string>& prefix, const std::string& def = "") const;
    uint64_t number(const std::vector<std::string>& prefix, uint64_t def = 0) const;
};
Report readReport(const std::string& path);

struct CaseRun {
    int exitCode = -1;  // -1: did not end normally
    std::string output;  // standard output and error
    std::string root, outDir;
    Report report;
    Journals journals;  // whole files
    uint32_t cycles = 0;
    // The journals of cycle n (from 1): lines between its begin and end marks.
    Journals cycleJournals(uint32_t n) const;
    // The journals of cycle n between two of its marks: journal_begin,
    // journal_created (after Vsys_create), journal_deleting (before
    // Vsys_delete), journal_end.
    Journals phaseJournals(uint32_t n, const std::string& fromMark, const std::string& toMark) const;
    // The reasons a failed run closes with, one a line as printed after
    // "mfwusecase: exit status 1, for these reasons:" (less the program's
    // name and the spaces after it); empty when it printed none.
    std::vector<std::string> closingReasons() const;
    // Whether the output has this line whole.
    bool saidLine(const std::string& line) const;
};

// A board root with the program run in it once.
class UseCaseBoard {
public:
    UseCaseBoard();
    ~UseCaseBoard();
    UseCaseBoard(const UseCaseBoard&) = delete;
    UseCaseBoard& operator=(const UseCaseBoard&) = delete;

    const std::string& root() const { return root_; }
    // Writes etc/<name> in the board root (etc/cores.conf, etc/chips.conf, ...).
    void writeEtc(const std::string& name, const std::string& text) const;
    // Runs mfwusecase with the options (its --out is the root's var/mfwusecase).
    CaseRun run(const std::vector<std::string>& options, int timeoutMs = 240000) const;
    // Runs it as a user would from the folder above the board root: with
    // KCAP_BOARD_ROOT a relative path and no --out.
    CaseRun runFromAbove(const std::vector<std::string>& options, int timeoutMs = 240000) const;
    // The display picture of device n ("var/run/display/display<n>.ppm").
    std::string displayPath(int n) const;
    kcap::test::DisplaySnapshot display(int n) const { return kcap::test::readDisplaySnapshot(displayPath(n)); }

private:
    CaseRun runWith(std::vector<std::string> argv, const std::vector<std::string>& options, int timeoutMs) const;

    std::string base_, root_;
};

// ---- the checks every case shares ------------------------------------------------------------

// The wiring of a created link, read from its create record by the link
// kind its id names: inputs {producer, queue}, next link per output queue
// (-1 for a queue that is disabled or has no consumer).
struct Wiring {
    bool known = false;
    std::vector<std::pair<uint32_t, uint32_t>> inputs;
    std::vector<uint32_t> outputs;
};
Wiring wiringOf(const JournalEntry& create);

// What the connection check lets pass: inputs or outputs of these links
// (a host-returned path, a process link), and single inputs {consumer, input index}.
struct ConnectionExceptions {
    std::set<uint32_t> links;
    std::set<std::pair<uint32_t, size_t>> inputs;
};

// Each input {P, q} of every created link names a link created before it
// (on its own core, earlier in the journal; on another core, anywhere)
// whose record names the consumer on queue q. Host links (0x3.......) have
// no journal; an input from one is not checked. Returns the problems found.
std::vector<std::string> checkConnections(const Journals& journals, const ConnectionExceptions& except = {});

// After each cycle: every link created in it deleted in it and none left on
// a core, no list, queue or name left and every heap as free as before
// (the report's leak lines); the journals of cycles 2.. equal cycle 1's
// (sequence numbers aside). Returns the problems found.
std::vector<std::string> checkDeleteCycles(const CaseRun& run);

// The messages a core received before its first link create (the
// builders' pre-create commands), and the creates in order.
std::vector<JournalEntry> beforeFirstCreate(const std::vector<JournalEntry>& journal);
std::vector<uint32_t> createOrder(const std::vector<JournalEntry>& journal);

// The codec-engine map record (VIDEO-M3 command 0x9008, 1180 bytes): valid
// flag 1, then per engine the encode count and 48 channel words, the decode
// count and 48 channel words.
struct EngineChannels {
    std::vector<uint32_t> encode, decode;
};
std::vector<uint8_t> codecEngineMap(const std::vector<EngineChannels>& engines);
// count numbers from first, step apart.
std::vector<uint32_t> stride(uint32_t first, uint32_t step, uint32_t count);

// ---- streams ---------------------------------------------------------------------------------
struct DecodedFrame {
    int width = 0, height = 0;
    bool stamped = false;
    uint32_t source = 0, frame = 0;
    // The on-screen-display mark in a 320 x 64 window, when one is there.
    bool osdMarked = false;
    uint32_t osdChannel = 0;
    // Per window asked for: the source of the stamp read in it, or kNoStamp.
    std::vector<int> windowSources;
};
constexpr int kNoStamp = -1;
// Writes coded frames as mfwusecase's decoder feed reads them: per frame a
// little-endian u32 size, then its bytes. False when the file cannot be written.
bool writeFeed(const std::string& path, const std::vector<std::vector<uint8_t>>& frames);
// Decodes a written stream ("h264" or "mjpeg") with libavcodec; each
// picture's size, capture stamp and OSD mark, and the stamp of each window
// (a mosaic's) that a picture of its size holds.
std::vector<DecodedFrame> decodeStream(const std::string& path, const std::string& codec, std::string* error,
                                       const std::vector<stamp::Rect>& windows = {});

}  // namespace uctest
