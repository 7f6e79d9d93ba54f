/*
 * Starts the program under test in a temporary board root and turns what it leaves behind into
 * values that a test can check. UseCaseBoard makes the root, and both of its run functions end in
 * runWith, which fills a CaseRun with the exit code, output, report and per-core journals. The
 * report gives positions in those journals for each cycle, and phaseJournals cuts out the part
 * between two of them. The checks return problems as text, so an empty list is a pass.
 * Configuration has to be written before a run, and streams and pictures read while the board
 * object lives, since its destructor normally removes the root.
 */
#include "usecase_harness.h"

#include "boardmodels/models.h"
#include "kcapsim_harness.h"
#include "stamp/stamp.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace uctest {

namespace {

// Marks an output queue without a consumer. wiringOf also stores it for a disabled queue, so that
// later queues keep their index.
constexpr uint32_t kInvalid = 0xFFFFFFFFu;
// These names serve as journal file names, as keys of Journals and as words in the report's mark
// lines, so the three have to agree.
const char* const kCores[] = {"dsp", "video", "vpss"};

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// The top four bits hold the class of a link id: 0x30000005 >> 28 is 3, a host link, which has no
// journal to check against.
bool isHostLink(uint32_t id) { return (id >> 28) == 3; }
// Zero counts as no consumer too. JournalEntry::word also gives 0 past the payload's end, so a
// short record yields no false link names.
bool names(uint32_t id) { return id != kInvalid && id != 0; }

}  // namespace

// ---- journal ---------------------------------------------------------------------------------
uint32_t JournalEntry::word(size_t offset) const
{
    // All four bytes have to be present: with a 10-byte payload, offset 4 is read but offset 8
    // gives 0. The bytes are widened to unsigned before the shift, so a top byte of 0x80 or more
    // does not overflow a signed int.
    if (offset + 4 > payload.size())
        return 0;
    return uint32_t(payload[offset]) | uint32_t(payload[offset + 1]) << 8 | uint32_t(payload[offset + 2]) << 16 |
           uint32_t(payload[offset + 3]) << 24;
}

std::vector<JournalEntry> readJournal(const std::string& path, std::string* error)
{
    std::vector<JournalEntry> out;
    std::ifstream in(path);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        ++n;
        std::istringstream s(line);
        JournalEntry e;
        std::string link, cmd, hexPayload;
        // The seven fields are separated by blanks and all are required; an empty payload is
        // written as "-" so that the last one still exists. A skipped line takes no place in the
        // result, so entry indexes equal line positions as long as no line was bad.
        if (!(s >> e.seq >> e.kind >> link >> cmd >> e.size >> e.status >> hexPayload)) {
            if (error)
                *error += path + ":" + std::to_string(n) + ": bad line\n";
            continue;
        }
        e.linkId = static_cast<uint32_t>(std::strtoul(link.c_str(), nullptr, 16));
        e.cmd = static_cast<uint32_t>(std::strtoul(cmd.c_str(), nullptr, 16));
        // Two hex digits make one byte, so "0a1b" becomes 0x0a, 0x1b. A lone digit at the end is
        // dropped.
        if (hexPayload != "-")
            for (size_t i = 0; i + 1 < hexPayload.size(); i += 2)
                e.payload.push_back(static_cast<uint8_t>(std::strtoul(hexPayload.substr(i, 2).c_str(), nullptr, 16)));
        out.push_back(std::move(e));
    }
    return out;
}

Journals slice(const Journals& all, const std::map<std::string, size_t>& from, const std::map<std::string, size_t>& to)
{
    Journals out;
    for (const auto& [core, entries] : all) {
        // A core without a start mark begins at 0, and one without an end mark runs to its last
        // entry. With 10 entries, 4 to 7 gives entries 4, 5 and 6, while 12 to 15 has its end cut
        // to 10 and gives an empty list. The core keeps its key even then, so callers can still
        // look it up.
        const size_t a = from.count(core) ? from.at(core) : 0;
        const size_t b = to.count(core) ? std::min(to.at(core), entries.size()) : entries.size();
        out[core] = a < b ? std::vector<JournalEntry>(entries.begin() + long(a), entries.begin() + long(b))
                          : std::vector<JournalEntry>();
    }
    return out;
}

// ---- report ----------------------------------------------------------------------------------
std::vector<std::vector<std::string>> Report::find(const std::vector<std::string>& prefix) const
{
    std::vector<std::vector<std::string>> out;
    for (const auto& l : lines)
        if (l.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), l.begin()))
            out.emplace_back(l.begin() + long(prefix.size()), l.end());
    return out;
}

std::string Report::value(const std::vector<std::string>& prefix, const std::string& def) const
{
    const auto f = find(prefix);
    // A line that matches but has nothing after the prefix also gives def. When several lines
    // match, the first one decides.
    return f.empty() || f.front().empty() ? def : f.front().front();
}

uint64_t Report::number(const std::vector<std::string>& prefix, uint64_t def) const
{
    const std::string v = value(prefix);
    // The default stands for a missing value only; a word that does not start with a number is
    // converted to 0.
    return v.empty() ? def : std::strtoull(v.c_str(), nullptr, 10);
}

Report readReport(const std::string& path)
{
    Report r;
    std::ifstream in(path);
    std::string line, w;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::vector<std::string> words;
        while (s >> w)
            words.push_back(w);
        if (!words.empty())
            r.lines.push_back(std::move(words));
    }
    return r;
}

Journals CaseRun::cycleJournals(uint32_t n) const { return phaseJournals(n, "journal_begin", "journal_end"); }

Journals CaseRun::phaseJournals(uint32_t n, const std::string& fromMark, const std::string& toMark) const
{
    std::map<std::string, size_t> from, to;
    const std::string c = std::to_string(n);
    for (const char* core : kCores) {
        // A mark missing from the report reads as 0. Without its end mark a phase is therefore
        // empty, and without its start mark it begins at the top of the journal.
        from[core] = report.number({"cycle", c, fromMark, core});
        to[core] = report.number({"cycle", c, toMark, core});
    }
    return slice(journals, from, to);
}

// ---- the board -------------------------------------------------------------------------------
UseCaseBoard::UseCaseBoard()
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mfwusecase-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    base_ = tmpl;
    root_ = base_ + "/board";
    boardmodels::BoardFiles files;
    if (boardmodels::layoutBoardRoot(root_, files) != 0)
        throw std::runtime_error("board root");
}

UseCaseBoard::~UseCaseBoard()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor. Setting
    // MFWUSECASE_KEEP to any value, even an empty one, leaves the folder for inspection.
    std::error_code ec;
    if (!std::getenv("MFWUSECASE_KEEP"))
        fs::remove_all(base_, ec);
}

void UseCaseBoard::writeEtc(const std::string& name, const std::string& text) const
{
    fs::create_directories(root_ + "/etc");
    // The temporary stream is closed at the end of this statement, so the text has left its buffer
    // before a later run starts.
    std::ofstream(root_ + "/etc/" + name) << text;
}

std::string UseCaseBoard::displayPath(int n) const { return root_ + "/var/run/display/display" + std::to_string(n) + ".ppm"; }

CaseRun UseCaseBoard::run(const std::vector<std::string>& options, int timeoutMs) const
{
    // Going through env sets the variable for the child alone and leaves the test process's own
    // environment as it was.
    return runWith({"/usr/bin/env", "KCAP_BOARD_ROOT=" + root_, MFWUSECASE, "--out=" + root_ + "/var/mfwusecase"},
                   options, timeoutMs);
}

CaseRun UseCaseBoard::runFromAbove(const std::vector<std::string>& options, int timeoutMs) const
{
    // The child starts in base_, so the root's last path component, "board", is enough to find it.
    // No --out is passed, yet runWith looks for the report in the same place, which ties this call
    // to the program's default output folder.
    return runWith({"/usr/bin/env", "-C", base_, "KCAP_BOARD_ROOT=" + fs::path(root_).filename().string(), MFWUSECASE},
                   options, timeoutMs);
}

CaseRun UseCaseBoard::runWith(std::vector<std::string> argv, const std::vector<std::string>& options,
                              int timeoutMs) const
{
    CaseRun r;
    r.root = root_;
    r.outDir = root_ + "/var/mfwusecase";
    argv.insert(argv.end(), options.begin(), options.end());
    const kcap::test::RunResult res = kcap::test::run(argv, timeoutMs, base_);
    r.output = res.out + res.err;
    // The result is asked about each possible exit code in turn. If none matches, as after a
    // signal or a timeout, exitCode keeps its -1.
    for (int code = 0; code < 256; ++code)
        if (res.exitedWith(code)) {
            r.exitCode = code;
            break;
        }
    r.report = readReport(r.outDir + "/report.txt");
    for (const char* core : kCores)
        r.journals[core] = readJournal(root_ + "/var/log/cores/" + core + ".journal", nullptr);
    // A cycle counts as finished once the report has its "leaks" line. Counting stops at the first
    // gap: with lines for cycles 1, 2 and 4 the result is 2. The report has to be read before
    // this.
    while (!r.report.find({"cycle", std::to_string(r.cycles + 1), "leaks"}).empty())
        ++r.cycles;
    return r;
}

std::vector<std::string> CaseRun::closingReasons() const
{
    std::vector<std::string> reasons;
    std::istringstream in(output);
    std::string line;
    bool closing = false;
    while (std::getline(in, line)) {
        // Lines with the program's prefix count as reasons only after this heading. A second
        // heading clears the list, so the last block is the one returned.
        if (line == "mfwusecase: exit status 1, for these reasons:") {
            closing = true;
            reasons.clear();
        } else if (closing && line.rfind("mfwusecase: ", 0) == 0) {
            // The search starts just after the colon, at index 11. With three spaces there, the
            // text begins at index 14, and a line of nothing but spaces adds no reason.
            const size_t text = line.find_first_not_of(' ', std::strlen("mfwusecase:"));
            if (text != std::string::npos)
                reasons.push_back(line.substr(text));
        }
    }
    return reasons;
}

bool CaseRun::saidLine(const std::string& line) const
{
    std::istringstream in(output);
    std::string l;
    while (std::getline(in, l))
        if (l == line)
            return true;
    return false;
}

// ---- wiring ----------------------------------------------------------------------------------
Wiring wiringOf(const JournalEntry& e)
{
    Wiring w;
    const uint32_t id = e.linkId;
    // A link input takes two words, the producer's id and then the queue number on that producer.
    auto in = [&](size_t at) { w.inputs.emplace_back(e.word(at), e.word(at + 4)); };
    auto outs = [&](size_t at, uint32_t n) {
        for (uint32_t q = 0; q < n; ++q)
            w.outputs.push_back(e.word(at + 4 * q));
    };
    w.known = true;
    // The record size selects the layout. Only size 60 is shared by kinds with different layouts,
    // so there the link id decides. Counts read from a record are capped at the room its layout
    // has, which keeps a bad count from running into neighbouring fields.
    switch (e.size) {
    case 92:  // IPC link: previous, queue, six next links, numOutQue
        in(0);
        outs(8, std::min<uint32_t>(e.word(32), 6));
        break;
    case 340: {  // capture: the queues its ports use
        // The port count sits in the upper half of the first word: 0x00020000 means two ports.
        const uint32_t ports = std::min<uint32_t>(e.word(0) >> 16, 4);
        uint32_t queues = 0;
        for (uint32_t k = 0; k < ports; ++k) {
            const uint32_t n = std::min<uint32_t>(e.word(4 + 72 * k + 16), 2);  // outputs at words 5-9 and 10-14
            // Each port takes 72 bytes from offset 4, and the queue number is the last word of
            // each 20-byte output. For port 1, output 1, that is 4 + 72 + 36 + 20 = 132. The
            // highest queue number plus one is kept, so ports using queues 0 and 2 give three
            // outputs, the middle one included. The next-link table follows four ports, at 4 + 4 *
            // 72 = 292.
            for (uint32_t o = 0; o < n; ++o)
                queues = std::max(queues, std::min<uint32_t>(e.word(4 + 72 * k + 36 + 20 * o), 3) + 1);
        }
        outs(292, queues);
        break;
    }
    case 40:  // NSF
        in(0);
        outs(12, std::min<uint32_t>(e.word(8), 2));
        break;
    case 988:  // DEI: five queues, each enabled or not
        in(0);
        // Five next links start at offset 8 and their five enable words at 28. A disabled queue
        // still takes its place in the list, because checkConnections looks outputs up by queue
        // number.
        for (uint32_t q = 0; q < 5; ++q)
            w.outputs.push_back(e.word(28 + 4 * q) ? e.word(8 + 4 * q) : kInvalid);
        break;
    case 60:
        // Merge and scaler records have the same size. A merge holds a count and up to six input
        // pairs in bytes 4 to 51, which puts its output at 52.
        if (id == 0x1000000eu || (id >= 0x2000000eu && id <= 0x20000012u)) {  // merge
            for (uint32_t i = 0; i < std::min<uint32_t>(e.word(0), 6); ++i)
                in(4 + 8 * i);
            outs(52, 1);
        } else {  // scaler
            in(0);
            outs(8, 1);
        }
        break;
    case 24:  // MP scaler
        in(0);
        outs(8, 1);
        break;
    case 36:  // duplicator
        in(0);
        outs(12, std::min<uint32_t>(e.word(8), 5));
        break;
    case 1620:  // select
        in(4);
        outs(12, std::min<uint32_t>(e.word(0), 6));
        break;
    case 3088:  // null source
        outs(0, 1);
        break;
    case 1508:  // SWMS
        in(36);
        outs(44, 1);
        break;
    // A display link ends the chain and has no outputs. Its second input is read only when the
    // first word is at least 2.
    case 44:  // display
        in(8);
        if (e.word(0) >= 2)
            in(16);
        break;
    case 5672:  // encoder
    case 3596:  // decoder
        in(0);
        outs(8, 1);
        break;
    case 52752:  // DSP algorithm link
        in(8);
        outs(16, 1);
        break;
    default:
        // The lists stay empty, and checkConnections reports the unknown size instead of guessing
        // at a layout.
        w.known = false;
    }
    return w;
}

std::vector<std::string> checkConnections(const Journals& journals, const ConnectionExceptions& except)
{
    std::vector<std::string> problems;
    struct Created {
        std::string core;
        size_t index;
        Wiring wiring;
    };
    // All creates are gathered before any link is checked, since a producer may sit in another
    // core's journal. The key is the link id alone, so a later successful create of the same id
    // replaces the earlier one; with several cycles in the input, the last create is the one
    // judged.
    std::map<uint32_t, Created> created;
    for (const auto& [core, entries] : journals)
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].kind == "create" && entries[i].status >= 0) {
                const Wiring w = wiringOf(entries[i]);
                if (!w.known)
                    problems.push_back(hex(entries[i].linkId) + ": create record of unknown size " +
                                       std::to_string(entries[i].size));
                created[entries[i].linkId] = {core, i, w};
            }
    for (const auto& [id, c] : created) {
        if (except.links.count(id))
            continue;
        for (size_t k = 0; k < c.wiring.inputs.size(); ++k) {
            if (except.inputs.count({id, k}))
                continue;
            const auto [p, q] = c.wiring.inputs[k];
            const std::string what = hex(id) + " input " + std::to_string(k) + " {" + hex(p) + ", " + std::to_string(q) + "}";
            if (isHostLink(p) || except.links.count(p))
                continue;
            const auto it = created.find(p);
            if (it == created.end()) {
                problems.push_back(what + ": no such link created");
                continue;
            }
            // Positions can be compared within one journal only, so for a producer on another core
            // no order is checked.
            if (it->second.core == c.core && it->second.index > c.index)
                problems.push_back(what + ": producer created after its consumer");
            const auto& outs = it->second.wiring.outputs;
            // Both ends have to agree: an input {P, 2} needs P's third output to name this link.
            // The bounds test comes first because q is taken from the record as it stands.
            if (q >= outs.size() || outs[q] != id)
                problems.push_back(what + ": producer's queue " + std::to_string(q) + " names " +
                                   (q < outs.size() ? hex(outs[q]) : std::string("no queue")));
        }
        // The other end: each output names a consumer that takes it.
        for (size_t q = 0; q < c.wiring.outputs.size(); ++q) {
            const uint32_t n = c.wiring.outputs[q];
            if (!names(n) || isHostLink(n) || except.links.count(n))
                continue;
            const auto it = created.find(n);
            if (it == created.end()) {
                problems.push_back(hex(id) + " queue " + std::to_string(q) + " names " + hex(n) + ", never created");
                continue;
            }
            bool found = false;
            const auto& ins = it->second.wiring.inputs;
            // An excepted input on the consumer satisfies any output that names that consumer, as
            // its recorded producer is not to be relied on. The cast gives the pair the same type
            // as the stored inputs.
            for (size_t k = 0; k < ins.size() && !found; ++k)
                found = except.inputs.count({n, k}) || ins[k] == std::make_pair(id, static_cast<uint32_t>(q));
            if (!found)
                problems.push_back(hex(id) + " queue " + std::to_string(q) + " names " + hex(n) +
                                   ", whose inputs do not name it");
        }
    }
    return problems;
}

// ---- delete ----------------------------------------------------------------------------------
namespace {

// Puts everything but the sequence number into the text. That number goes on rising from cycle to
// cycle, so including it would make equal cycles look different.
std::string entryText(const JournalEntry& e)
{
    std::ostringstream s;
    s << e.kind << " " << hex(e.linkId) << " " << e.cmd << " " << e.size << " " << e.status << " ";
    for (uint8_t b : e.payload) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", b);
        s << h;
    }
    return s.str();
}

}  // namespace

std::vector<std::string> checkDeleteCycles(const CaseRun& run)
{
    std::vector<std::string> problems;
    // With no finished cycle the loop below does nothing, and without this message such a run
    // would pass.
    if (run.cycles == 0)
        problems.push_back("the report names no finished cycle");
    std::map<std::string, std::vector<std::string>> first;
    for (uint32_t n = 1; n <= run.cycles; ++n) {
        const std::string c = std::to_string(n);
        const std::string tag = "cycle " + c + ": ";
        const Journals j = run.cycleJournals(n);
        for (const auto& [core, entries] : j) {
            // Holds the links created and not yet deleted at this point of the journal. A failed
            // create adds nothing, while a delete removes its link whatever its status; what
            // remains at the end was left behind.
            std::set<uint32_t> live;
            std::vector<std::string> texts;
            for (const auto& e : entries) {
                texts.push_back(entryText(e));
                if (e.kind == "create" && e.status >= 0)
                    live.insert(e.linkId);
                else if (e.kind == "delete")
                    live.erase(e.linkId);
            }
            for (uint32_t id : live)
                problems.push_back(tag + core + " link " + hex(id) + " created and never deleted");
            // Cycle 1 is the reference for each core. The comparison covers order and payload
            // bytes as well as the number of entries.
            if (n == 1)
                first[core] = texts;
            else if (texts != first[core])
                problems.push_back(tag + core + " journal differs from cycle 1's (" + std::to_string(texts.size()) +
                                   " against " + std::to_string(first[core].size()) + " entries)");
        }
        for (const auto& l : run.report.find({"cycle", c, "leak"})) {
            std::string text;
            for (const auto& w : l)
                text += " " + w;
            problems.push_back(tag + "leak" + text);
        }
        if (run.report.find({"cycle", c, "leaks"}).empty())
            problems.push_back(tag + "no leak count in the report");
    }
    return problems;
}

std::vector<uint8_t> codecEngineMap(const std::vector<EngineChannels>& engines)
{
    // The size is 4 bytes for the valid flag plus three engines of 392 bytes, each made of two
    // lists with a count and 48 channels: 2 * (4 + 192) = 392. Slots not filled stay 0.
    std::vector<uint8_t> out(1180, 0);
    auto put = [&](size_t at, uint32_t v) {
        for (int b = 0; b < 4; ++b)
            out[at + b] = static_cast<uint8_t>(v >> (8 * b));
    };
    put(0, 1);
    // Engines past the third have no room and are ignored. For engine 1 the base is 396, its
    // decode count lies at 592 and its first decode channel at 596.
    for (size_t e = 0; e < engines.size() && e < 3; ++e) {
        const size_t base = 4 + e * 392;
        put(base, static_cast<uint32_t>(engines[e].encode.size()));
        for (size_t i = 0; i < engines[e].encode.size() && i < 48; ++i)
            put(base + 4 + 4 * i, engines[e].encode[i]);
        put(base + 196, static_cast<uint32_t>(engines[e].decode.size()));
        for (size_t i = 0; i < engines[e].decode.size() && i < 48; ++i)
            put(base + 200 + 4 * i, engines[e].decode[i]);
    }
    return out;
}

// stride(4, 2, 3) gives 4, 6, 8, and a count of 0 gives an empty list.
std::vector<uint32_t> stride(uint32_t first, uint32_t step, uint32_t count)
{
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < count; ++i)
        v.push_back(first + i * step);
    return v;
}

std::vector<JournalEntry> beforeFirstCreate(const std::vector<JournalEntry>& journal)
{
    std::vector<JournalEntry> out;
    for (const auto& e : journal) {
        // Any create ends the list, a failed one included. A journal without creates is returned
        // whole.
        if (e.kind == "create")
            break;
        out.push_back(e);
    }
    return out;
}

std::vector<uint32_t> createOrder(const std::vector<JournalEntry>& journal)
{
    std::vector<uint32_t> out;
    for (const auto& e : journal)
        if (e.kind == "create")
            out.push_back(e.linkId);
    return out;
}

// ---- streams ---------------------------------------------------------------------------------
namespace {

// The DSP's channel mark in the bottom-left window of 320 x 64, if any.
void readOsdMark(const uint8_t* y, int pitch, int width, int height, DecodedFrame* f)
{
    const stamp::Rect win = stamp::osdWindow(width, height, 320, 64);
    stamp::Stamp mark;
    // A readable stamp is not enough, as its frame field has to be kOsdFrame to tell this mark
    // from an ordinary stamp. Otherwise the frame's fields keep their defaults.
    if (win.width > 0 && stamp::read(y, pitch, win, &mark) && mark.frame == stamp::kOsdFrame) {
        f->osdMarked = true;
        f->osdChannel = mark.source;
    }
}

}  // namespace

bool writeFeed(const std::string& path, const std::vector<std::vector<uint8_t>>& frames)
{
    std::ofstream out(path, std::ios::binary);
    for (const auto& f : frames) {
        const uint32_t n = static_cast<uint32_t>(f.size());
        // The bytes are split by shifts, so the file does not depend on the host's byte order: a
        // frame of 300 bytes starts with 2c 01 00 00.
        const uint8_t size[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        out.write(reinterpret_cast<const char*>(size), 4);
        out.write(reinterpret_cast<const char*>(f.data()), long(f.size()));
    }
    return bool(out);
}

std::vector<DecodedFrame> decodeStream(const std::string& path, const std::string& codecName, std::string* error,
                                       const std::vector<stamp::Rect>& windows)
{
    std::vector<DecodedFrame> frames;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Every name but "mjpeg" selects H.264. The caller has to pass a real error string, since it
    // is written through unchecked when setup fails.
    const AVCodec* codec = avcodec_find_decoder(codecName == "mjpeg" ? AV_CODEC_ID_MJPEG : AV_CODEC_ID_H264);
    AVCodecParserContext* parser = codec ? av_parser_init(codec->id) : nullptr;
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (!parser || !ctx || !pkt || !frame || avcodec_open2(ctx, codec, nullptr) < 0) {
        *error = "no " + codecName + " decoder";
    } else {
        // One packet can give no picture or several, so the decoder is emptied after each accepted
        // packet; left full, it would refuse further input.
        auto drain = [&] {
            while (avcodec_receive_frame(ctx, frame) == 0) {
                DecodedFrame f;
                f.width = frame->width;
                f.height = frame->height;
                stamp::Stamp st;
                // Stamps are read from the first plane. Its line size is passed along with the
                // width because rows can be padded.
                if (stamp::read(frame->data[0], frame->linesize[0], {0, 0, frame->width, frame->height}, &st)) {
                    f.stamped = true;
                    f.source = st.source;
                    f.frame = st.frame;
                }
                readOsdMark(frame->data[0], frame->linesize[0], frame->width, frame->height, &f);
                for (const stamp::Rect& r : windows) {
                    // The bounds are tested before the read, so no window reaches outside the
                    // picture. A window at x 960 of width 960 does not fit a picture 1280 wide and
                    // gets kNoStamp, which keeps windowSources in step with windows.
                    const bool inside = r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 &&
                                        r.x + r.width <= frame->width && r.y + r.height <= frame->height;
                    f.windowSources.push_back(inside && stamp::read(frame->data[0], frame->linesize[0], r, &st)
                                                  ? int(st.source)
                                                  : kNoStamp);
                }
                frames.push_back(f);
            }
        };
        // libavcodec may read a little past the end of its input, so zeroed padding is added, and
        // size is taken without it.
        data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        const size_t size = data.size() - AV_INPUT_BUFFER_PADDING_SIZE;
        size_t at = 0;
        for (;;) {
            uint8_t* out = nullptr;
            int outSize = 0;
            // Once the data is used up, the parser is called with empty input to release a frame
            // it still holds. The loop ends when such a call returns nothing.
            const bool end = at >= size;
            const int used = av_parser_parse2(parser, ctx, &out, &outSize, end ? nullptr : data.data() + at,
                                              end ? 0 : int(size - at), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            at += size_t(std::max(used, 0));
            if (outSize > 0) {
                pkt->data = out;
                pkt->size = outSize;
                if (avcodec_send_packet(ctx, pkt) == 0)
                    drain();
            }
            if (end && outSize == 0)
                break;
        }
        // A null packet tells the decoder that the stream has ended, and it then hands out
        // pictures held back for reordering. Without it the last ones could be lost.
        avcodec_send_packet(ctx, nullptr);
        drain();
    }
    // Both branches come through here, because setup can fail after some of these objects were
    // allocated. The free functions accept null.
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    if (parser)
        av_parser_close(parser);
    return frames;
}

}  // namespace uctest
