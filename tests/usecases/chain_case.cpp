/*
 * Checks a use case run against what its chain should produce. The builders lay out expected
 * create parameters as words at byte offsets, and expectRecords compares them with the create
 * entries in the journals. runChainCase writes the configuration files, runs two cycles, then
 * checks commands, connections, deletion and finally the encoded streams. It returns the run, from
 * which a caller can take journals for expectRecords.
 */
#include "chain_case.h"

#include "media_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace uctest {

// One indented line per problem. No problems give an empty string, so comparing with "" both tests
// and prints the list.
std::string joinedProblems(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& x : v)
        s += "  " + x + "\n";
    return s;
}

// The text is always ten characters, zero-padded, so 16 bytes hold it with its terminator: 26
// becomes 0x0000001a.
std::string hexId(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

std::vector<std::string> hexIds(const std::vector<uint32_t>& ids)
{
    std::vector<std::string> out;
    for (uint32_t id : ids)
        out.push_back(hexId(id));
    return out;
}

Record record(const std::string& core, uint32_t link, uint32_t size, bool partial)
{
    Record r;
    r.core = core;
    r.link = link;
    r.size = size;
    r.partial = partial;
    return r;
}

// Input i takes the two words at 4 + 8i and 8 + 8i. Six inputs end at offset 51; a seventh would
// collide with the fixed words at 52 and 56.
Record mergeRecord(uint32_t link, std::vector<std::pair<uint32_t, uint32_t>> inputs, uint32_t next)
{
    Record r = record("vpss", link, 60);
    r.set(0, static_cast<uint32_t>(inputs.size()));
    for (size_t i = 0; i < inputs.size(); ++i)
        r.set(4 + 8 * static_cast<uint32_t>(i), inputs[i].first).set(8 + 8 * static_cast<uint32_t>(i), inputs[i].second);
    return r.set(52, next).set(56, 1);
}

// Outputs start at offset 12, four bytes each, so five fit. A sixth would land on offset 32, which
// already holds the 1.
Record dupRecord(uint32_t link, uint32_t prev, uint32_t prevQueue, std::vector<uint32_t> outputs)
{
    Record r = record("vpss", link, 36);
    r.set(0, prev).set(4, prevQueue).set(8, static_cast<uint32_t>(outputs.size())).set(32, 1);
    for (size_t q = 0; q < outputs.size(); ++q)
        r.set(12 + 4 * static_cast<uint32_t>(q), outputs[q]);
    return r;
}

Record displayRecord(uint32_t link, uint32_t prev, uint32_t resolution)
{
    return record("vpss", link, 44).set(0, 1).set(8, prev).set(12, 0).set(24, resolution).set(32, 5);
}

Record decoderRecord(uint32_t link, uint32_t prev, uint32_t next)
{
    Record r = record("video", link, 3596).run(0, {prev, 0, next});
    // Each of the 64 channels has a 56-byte entry after the three header words: 12 + 64 * 56 =
    // 3596, the record's full size.
    for (uint32_t c = 0; c < 64; ++c)
        r.set(12 + 56 * c + 28, 1).set(12 + 56 * c + 36, kNone).set(12 + 56 * c + 40, 1);
    return r;
}

Record deiRecord(uint32_t link, uint32_t prev, uint32_t prevQueue)
{
    Record r = record("vpss", link, 988);
    r.set(0, prev).set(4, prevQueue);
    for (uint32_t q = 0; q < 5; ++q) {
        r.set(8 + 4 * q, kNone).set(936 + 4 * q, 7);
        // Eight channels of five words (20 bytes) fill the 160-byte block of a queue. The last
        // block ends at 76 + 5 * 160 = 876, before the words set from 888 on.
        for (uint32_t c = 0; c < 8; ++c)
            r.run(76 + 160 * q + 20 * c, {1, 1, 1, 1, 1});
    }
    r.set(888, 60);
    for (uint32_t off : {892u, 896u, 908u, 912u, 916u, 928u, 932u})
        r.set(off, 30);
    return r;
}

// Two tables of fixed stride sit back to back: 64 entries of 552 bytes run from 24 to 35352, then
// eleven shared words, then 16 entries of 1084 bytes from 35396 to 52740. A wrong stride would
// shift everything after it.
Record algRecord(uint32_t link, uint32_t prev)
{
    Record r = record("dsp", link, 52752);
    r.set(8, prev).set(16, kNone).set(20, kNone);
    for (uint32_t k = 0; k < 64; ++k)
        r.run(24 + 552 * k, {320, 64, 7, k, 0});
    r.run(35352, {352, 288, 704, 3, 1, 2, 10, 16, 8, 30, 5});
    for (uint32_t k = 0; k < 16; ++k) {
        // Seven words head the entry, the last being the number of 16-bit values that follow at
        // +28. Each word written below holds two of them, so b steps by 2 and 264 values take 528
        // bytes.
        r.run(35396 + 1084 * k, {k, 3, 0, 0, 4, 100, 264});
        for (uint32_t b = 0; b < 264; b += 2)
            r.set(35396 + 1084 * k + 28 + 2 * b, 0x00040004u);
    }
    return r.set(52740, 3).set(52744, 0x00010001u);
}

// Writes at the same offsets as algRecord, so entries from n on keep what r already holds. n may
// be at most 16: entry 16 would start at 52740, past the table.
void setScd(Record& r, uint32_t n, uint32_t height)
{
    r.run(35352, {352, height, 352, 3, 1, 2, 10, 16, 8, 2, 2});
    for (uint32_t k = 0; k < n; ++k) {
        r.run(35396 + 1084 * k, {k, 3, 0, 0, 6, 100, 264});
        for (uint32_t b = 0; b < 264; b += 2)
            r.set(35396 + 1084 * k + 28 + 2 * b, 0x00020002u);
    }
    r.set(52748, n);
}

Record ipcLink(const std::string& core, uint32_t link, uint32_t prev, std::vector<uint32_t> next,
               std::vector<uint32_t> notify)
{
    Record r = record(core, link, 92);
    r.set(0, prev).set(4, 0).set(32, static_cast<uint32_t>(next.size()));
    for (uint32_t q = 0; q < next.size(); ++q)
        r.set(8 + 4 * q, next[q]);
    // Queue slots beyond those in use are left open, so their content is not compared. With two
    // next links, the four words from offset 16 are open. More than six links would make the
    // unsigned count wrap.
    r.any(8 + 4 * static_cast<uint32_t>(next.size()), 6 - static_cast<uint32_t>(next.size()));
    // An empty list means the caller makes no claim about these three words, not that they must be
    // zero.
    if (notify.empty())
        r.any(44, 3);
    for (uint32_t i = 0; i < notify.size(); ++i)
        r.set(44 + 4 * i, notify[i]);
    return r;
}

// The 22 words fill one 88-byte channel entry exactly, so channel 1 starts at offset 100. The bit
// rate is word 12 of the entry, at offset 60 for channel 0.
void h264Entry(Record& r, uint32_t c, uint32_t bitRate)
{
    r.run(12 + 88 * c, {9, 100, 1, 0, 0, 0, kNone, 3, 0, 0, 1, 30, bitRate, 1, 2, 30, 0, 10, 40, kNone, 8, 0});
}

// Same layout as h264Entry; only words 0, 1, 13 and 14 differ.
void mjpegEntry(Record& r, uint32_t c, uint32_t bitRate)
{
    r.run(12 + 88 * c, {24, 0, 1, 0, 0, 0, kNone, 3, 0, 0, 1, 30, bitRate, 0, 0, 30, 0, 10, 40, kNone, 8, 0});
}

// The steps fall at channels 16 and 48: channel 15 gets 2000000, 16 and 47 get 500000, 48 gets
// 125000.
uint32_t defaultBitRate(uint32_t c) { return c < 16 ? 2000000u : c < 48 ? 500000u : 125000u; }

void setStoredMosaicLayout(Record& r)
{
    r.run(48, {0, 1, 0, 0, 0, 0, 0, 1920, 1080, 0}).set(48 + 1416, 30);
}

// Returns the first create of the link, or null. The pointer refers into j and must not outlive
// it.
const JournalEntry* createOf(const std::vector<JournalEntry>& j, uint32_t link)
{
    for (const auto& e : j)
        if (e.kind == "create" && e.linkId == link)
            return &e;
    return nullptr;
}

void expectRecords(const Journals& created, const std::vector<Record>& want)
{
    for (const Record& r : want) {
        SCOPED_TRACE(r.core + " " + hexId(r.link));
        const auto* e = createOf(created.at(r.core), r.link);
        // A missing create leaves the function at once, so later records in the list are not
        // compared.
        ASSERT_NE(e, nullptr) << "not created";
        EXPECT_EQ(e->size, r.size);
        std::string wrong;
        int shown = 0;
        // Walks the size found in the journal. A word the record does not list must be zero,
        // unless it is open or the record is partial. Only the first 16 differences are printed,
        // but one is enough to fail.
        for (uint32_t off = 0; off + 4 <= e->size; off += 4) {
            const auto it = r.words.find(off);
            if (r.open.count(off) || (it == r.words.end() && r.partial))
                continue;
            const uint32_t want = it == r.words.end() ? 0 : it->second;
            if (e->word(off) != want && shown++ < 16)
                wrong += "  +" + std::to_string(off) + " " + hexId(e->word(off)) + " want " + hexId(want) + "\n";
        }
        EXPECT_EQ(wrong, "");
    }
}

namespace {

// Keeps order and repeats, so the comparison in runChainCase also fails on commands sent in
// another order or twice.
std::vector<uint32_t> systemCommands(const std::vector<JournalEntry>& entries, uint32_t systemLink)
{
    std::vector<uint32_t> cmds;
    for (const auto& e : beforeFirstCreate(entries))
        if (e.kind == "control" && e.linkId == systemLink)
            cmds.push_back(e.cmd);
    return cmds;
}

}  // namespace

CaseRun runChainCase(const ChainCase& c, const UseCaseBoard& board)
{
    std::vector<std::string> options = {"--usecase=" + std::to_string(c.id), "--cycles=2", "--run-ms=1500"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    for (const auto& [name, text] : c.etc)
        board.writeEtc(name, text);
    const CaseRun run = board.run(options);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.cycles, 2u);
    // Without a clean exit and both cycles, the journals and streams read below may not exist, so
    // the remaining checks are skipped.
    if (run.exitCode != 0 || run.cycles != 2u)
        return run;
    EXPECT_EQ(run.report.number({"assertions"}, 99), 0u) << run.output;

    const Journals created = run.phaseJournals(1, "journal_begin", "journal_created");
    EXPECT_EQ(systemCommands(created.at("vpss"), kVpssSystemLink), c.vpssBefore);
    EXPECT_EQ(systemCommands(created.at("video"), kVideoSystemLink), c.videoBefore);
    if (!c.engineMap.empty()) {
        bool found = false;
        for (const auto& e : beforeFirstCreate(created.at("video")))
            if (e.linkId == kVideoSystemLink && e.cmd == 0x9008u) {
                found = true;
                EXPECT_EQ(e.payload, c.engineMap);
            }
        EXPECT_TRUE(found) << "no codec-engine map before the first create";
    }
    EXPECT_EQ(joinedProblems(checkConnections(created, c.except)), "");
    std::vector<std::string> cycleProblems = checkDeleteCycles(run);
    // Drops only the complaints that a later cycle's journal differs from the first; any other
    // problem still fails the case.
    if (c.cyclesMayDiffer)
        cycleProblems.erase(std::remove_if(cycleProblems.begin(), cycleProblems.end(),
                                           [](const std::string& p) {
                                               return p.find(" journal differs from cycle 1") != std::string::npos;
                                           }),
                            cycleProblems.end());
    EXPECT_EQ(joinedProblems(cycleProblems), "");

    for (const auto& want : c.encoders) {
        SCOPED_TRACE("encoder channel " + std::to_string(want.channel));
        const auto line = run.report.find({"cycle", "1", "encoder", std::to_string(want.channel)});
        EXPECT_EQ(line.size(), 1u) << "no stream";
        if (line.size() != 1u)
            continue;
        const std::string file = line[0].back();
        // The file suffix names the codec for both the decoder and ffprobe.
        const std::string codec = file.substr(file.rfind('.') + 1);
        std::string error;
        const std::string path = run.outDir + "/cycle1/" + file;
        // With a window, the stamp that counts is the one read in it (clipped
        // to the picture).
        const bool inWindow = want.window.width > 0;
        std::vector<stamp::Rect> windows;
        if (inWindow) {
            stamp::Rect r = want.window;
            // A window 200 wide at x 600 in a 720-wide picture is cut to 120.
            r.width = std::min(r.width, want.width - r.x);
            r.height = std::min(r.height, want.height - r.y);
            windows.push_back(r);
        }
        auto frames = decodeStream(path, codec, &error, windows);
        if (inWindow)
            for (auto& f : frames) {
                // Replaces the decoder's own stamp result with the window's, so the checks below
                // serve both cases.
                const int source = f.windowSources.empty() ? kNoStamp : f.windowSources[0];
                f.stamped = source != kNoStamp;
                f.source = f.stamped ? static_cast<uint32_t>(source) : 0;
            }
        EXPECT_EQ(error, "");
        EXPECT_FALSE(frames.empty());
        // A third party reads the same stream at the same size.
        const kcap::test::Probe probe = kcap::test::ffprobe(path, codec, run.outDir);
        EXPECT_TRUE(probe.ok) << probe.text;
        EXPECT_EQ(probe.codec, codec);
        EXPECT_EQ(probe.width, want.width);
        EXPECT_EQ(probe.height, want.height);
        // Equal counts show that the decoder used here neither lost nor invented pictures.
        EXPECT_EQ(probe.frames, long(frames.size())) << "pictures ffprobe reads, of those decoded";
        size_t stamped = 0, marked = 0;
        for (const auto& f : frames) {
            EXPECT_EQ(f.width, want.width);
            EXPECT_EQ(f.height, want.height);
            if (f.stamped) {
                ++stamped;
                EXPECT_EQ(f.source, want.source);
            }
            if (f.osdMarked && want.osdMark >= 0) {
                ++marked;
                EXPECT_TRUE(static_cast<int>(f.osdChannel) == want.osdMark ||
                            (want.osdMarkOr >= 0 && static_cast<int>(f.osdChannel) == want.osdMarkOr))
                    << "mark of channel " << f.osdChannel;
            }
        }
        // Pictures without a stamp are tolerated, but more than half must carry one: of 15, at
        // least 8. A stamp that is present must name the right source each time.
        EXPECT_GT(stamped, frames.size() / 2) << stamped << " of " << frames.size() << " pictures stamped";
        if (want.osdMark >= 0) {
            // Marks follow the same majority rule. A negative osdMark other than kNoMark leaves
            // them unchecked.
            EXPECT_GT(marked, frames.size() / 2) << marked << " of " << frames.size() << " pictures marked";
        } else if (want.osdMark == kNoMark) {
            const size_t any = static_cast<size_t>(
                std::count_if(frames.begin(), frames.end(), [](const DecodedFrame& f) { return f.osdMarked; }));
            EXPECT_EQ(any, 0u) << "a mark on a path that does not pass the on-screen display";
        }
    }
    return run;
}

}  // namespace uctest
