// The shared checks of the use-case harness on journals made by hand: each
// kind of broken wiring and of left-over state is found, the sound ones pass.
#include "usecase_harness.h"

#include "stamped_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using uctest::CaseRun;
using uctest::JournalEntry;
using uctest::Journals;

// Journals assembled in memory go through checkConnections and checkDeleteCycles, while text and
// video files written to a temporary directory go through readJournal and decodeStream. The
// connection tests start from soundChain, edit a copy and look for the text of the problem that
// edit must cause. The delete tests lay two cycles end to end in one journal, with report lines
// marking where each begins and ends. The last test compares the engine map record word by word
// with offsets worked out by hand.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Writes each listed value little-endian at its byte offset: {292, 0x2000000a} puts 0a 00 00 20
// into bytes 292 to 295. Offsets are not checked, so offset plus 4 must not exceed size.
JournalEntry create(uint32_t id, uint32_t size, std::vector<std::pair<size_t, uint32_t>> words)
{
    JournalEntry e;
    e.kind = "create";
    e.linkId = id;
    e.size = size;
    // Words not listed read as 0, which is a value and not "no link"; an unconnected next link has
    // to be given as kNone.
    e.payload.assign(size, 0);
    for (const auto& [at, v] : words)
        for (int b = 0; b < 4; ++b)
            e.payload[at + b] = static_cast<uint8_t>(v >> (8 * b));
    return e;
}

JournalEntry del(uint32_t id)
{
    JournalEntry e;
    e.kind = "delete";
    e.linkId = id;
    return e;
}

// capture (one port, queue 0) -> dup (2 outputs) -> DEI (queue 1 enabled) ->
// IPC frames-out -> (VIDEO-M3) IPC frames-in -> encoder -> IpcBits-out -> host.
Journals soundChain()
{
    Journals j;
    // The order here is the order of creation, which the checks judge, and the tests also pick
    // records by position: 0 capture, 1 dup, 2 DEI, 3 IPC out, 4 display. Inserting or moving a
    // record means adjusting kFaults and the exceptions test.
    j["vpss"] = {
        create(0x20000021u, 340, {{0, 1u << 16}, {4 + 16, 1}, {292, 0x2000000au}}),
        create(0x2000000au, 36, {{0, 0x20000021u}, {4, 0}, {8, 2}, {12, 0x20000026u}, {16, 0x2000002au}}),
        create(0x20000026u, 988, {{0, 0x2000000au}, {4, 0}, {8, kNone}, {12, 0x20000000u}, {32, 1}}),
        create(0x20000000u, 92, {{0, 0x20000026u}, {4, 1}, {8, 0x10000002u}, {32, 1}}),
        create(0x2000002au, 44, {{0, 1}, {8, 0x2000000au}, {12, 1}}),
    };
    // The last link's output, 0x3000001a, has no create record in any journal, yet the chain must
    // pass: a connection that leaves for the host is not a fault.
    j["video"] = {
        create(0x10000002u, 92, {{0, 0x20000000u}, {4, 0}, {8, 0x10000021u}, {32, 1}}),
        create(0x10000021u, 5672, {{0, 0x10000002u}, {4, 0}, {8, 0x10000018u}}),
        create(0x10000018u, 92, {{0, 0x10000021u}, {4, 0}, {8, 0x3000001au}, {32, 1}}),
    };
    j["dsp"] = {};
    return j;
}

// An empty list gives an empty string, so comparing with "" asserts that there are no problems and
// prints them all when there are some.
std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& x : v)
        s += x + "\n";
    return s;
}

TEST(ConnectionCheck, SoundChainPasses) { EXPECT_EQ(joined(uctest::checkConnections(soundChain())), ""); }

struct Fault {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; they edit the journals
    // passed to them.
    void (*apply)(Journals&);
    const char* expect;  // text one problem holds
};

// Most edits change single bytes of little-endian words. Setting byte 16 of the dup to 0x2b turns
// its second output from 0x2000002a into 0x2000002b, and bytes 8 and 11 together turn 0x3000001a
// into 0x10000022. For the DEI, byte 32 is the enable word of queue 1: its next link stays in the
// record, but a disabled queue must count as naming none.
const Fault kFaults[] = {
    {"producer never created",
     [](Journals& j) { j["vpss"].erase(j["vpss"].begin() + 1); },
     "0x20000026 input 0 {0x2000000a, 0}: no such link created"},
    {"input names the wrong queue",
     [](Journals& j) { j["video"][0].payload[4] = 1; },
     "0x10000002 input 0 {0x20000000, 1}: producer's queue 1 names no queue"},
    {"producer names another consumer",
     [](Journals& j) { j["vpss"][1].payload[16] = 0x2b; },
     "0x2000002a input 0 {0x2000000a, 1}: producer's queue 1 names 0x2000002b"},
    {"producer created after its consumer",
     [](Journals& j) { std::swap(j["video"][0], j["video"][1]); },
     "0x10000021 input 0 {0x10000002, 0}: producer created after its consumer"},
    {"disabled DEI queue feeds a consumer",
     [](Journals& j) { j["vpss"][2].payload[32] = 0; },
     "0x20000000 input 0 {0x20000026, 1}: producer's queue 1 names 0xffffffff"},
    {"output names a consumer that does not take it",
     [](Journals& j) { j["video"][1].payload[0] = 0x03; },
     "0x10000002 queue 0 names 0x10000021, whose inputs do not name it"},
    {"output names a link never created",
     [](Journals& j) { j["video"][2].payload[8] = 0x22; j["video"][2].payload[11] = 0x10; },
     "0x10000018 queue 0 names 0x10000022, never created"},
    {"record of a size no kind has",
     [](Journals& j) { j["dsp"].push_back(create(0x21u, 100, {})); },
     "0x00000021: create record of unknown size 100"},
};

TEST(ConnectionCheck, EachFaultIsFound)
{
    for (const Fault& f : kFaults) {
        // A new chain for each fault, because apply changes it in place and edits would otherwise
        // pile up.
        Journals j = soundChain();
        f.apply(j);
        const std::string problems = joined(uctest::checkConnections(j));
        // Searches for one text instead of comparing the whole list, since one edit can break both
        // ends of a connection and so raise further problems.
        EXPECT_NE(problems.find(f.expect), std::string::npos) << f.name << ":\n" << problems;
    }
}

TEST(ConnectionCheck, ExceptionsLetTheirConnectionsPass)
{
    Journals j = soundChain();
    // A second display input left unconnected, and a process link that the
    // frames visit between the DEI and the IPC link.
    j["vpss"][4] = create(0x2000002au, 44, {{0, 2}, {8, 0x2000000au}, {12, 1}, {16, kNone}});
    // Byte 0 goes from 0x26 to 0x14, so the input no longer names the DEI although the DEI's queue
    // 1 still names this link. That is why both 0x20000014 and 0x20000026 are excepted below.
    j["vpss"][3].payload[0] = 0x14;  // input from 0x20000014, never created here
    uctest::ConnectionExceptions except;
    // The pair is link id and input index; input 1 is the one whose producer word at offset 16 is
    // kNone.
    except.inputs.insert({0x2000002au, 1});
    except.links.insert(0x20000014u);
    except.links.insert(0x20000026u);
    EXPECT_EQ(joined(uctest::checkConnections(j, except)), "");
    // The same journals without the exceptions must fail, which shows that the exceptions made the
    // difference.
    EXPECT_NE(joined(uctest::checkConnections(j)), "");
}

// ---- delete cycles ----------------------------------------------------------------------------
CaseRun twoCycles(const std::vector<JournalEntry>& first, const std::vector<JournalEntry>& second)
{
    CaseRun r;
    r.cycles = 2;
    r.journals["dsp"] = {};
    r.journals["video"] = {};
    auto& v = r.journals["vpss"];
    v = first;
    v.insert(v.end(), second.begin(), second.end());
    // Positions are entry counts: with two entries a cycle, cycle 1 runs from 0 to 2 and cycle 2
    // from 2 to 4, so a both ends the first and begins the second.
    const std::string a = std::to_string(first.size()), b = std::to_string(v.size());
    r.report.lines = {
        {"cycle", "1", "journal_begin", "vpss", "0"}, {"cycle", "1", "journal_end", "vpss", a},
        {"cycle", "1", "leaks", "0"},                 {"cycle", "2", "journal_begin", "vpss", a},
        {"cycle", "2", "journal_end", "vpss", b},     {"cycle", "2", "leaks", "0"},
    };
    return r;
}

TEST(DeleteCheck, FindsWhatACycleLeavesOrChanges)
{
    const JournalEntry dup = create(0x2000000au, 36, {{8, 1}});
    const std::vector<JournalEntry> cycle = {dup, del(0x2000000au)};
    EXPECT_EQ(joined(uctest::checkDeleteCycles(twoCycles(cycle, cycle))), "");

    // Both cycles are alike here, so comparing them finds nothing; the missing delete has to be
    // found within each cycle.
    const std::string left = joined(uctest::checkDeleteCycles(twoCycles({dup}, {dup})));
    EXPECT_NE(left.find("cycle 1: vpss link 0x2000000a created and never deleted"), std::string::npos) << left;
    EXPECT_NE(left.find("cycle 2: vpss link 0x2000000a created and never deleted"), std::string::npos) << left;

    JournalEntry other = dup;
    // The link is still deleted, so only the comparison with cycle 1 can notice the changed output
    // count.
    other.payload[8] = 2;
    const std::string changed = joined(uctest::checkDeleteCycles(twoCycles(cycle, {other, del(0x2000000au)})));
    EXPECT_NE(changed.find("cycle 2: vpss journal differs from cycle 1's"), std::string::npos) << changed;

    CaseRun leaked = twoCycles(cycle, cycle);
    leaked.report.lines.push_back({"cycle", "2", "leak", "list", "+", "ipcOut_0", "elements", "4"});
    const std::string l = joined(uctest::checkDeleteCycles(leaked));
    EXPECT_NE(l.find("cycle 2: leak list + ipcOut_0 elements 4"), std::string::npos) << l;

    CaseRun unfinished = twoCycles(cycle, cycle);
    // With no cycle finished there is nothing to judge, and that must be reported instead of
    // passing as sound.
    unfinished.cycles = 0;
    EXPECT_NE(joined(uctest::checkDeleteCycles(unfinished)).find("no finished cycle"), std::string::npos);
}

// ---- journal lines and streams ----------------------------------------------------------------
TEST(Journal, LinesAreReadAsTheCoresWriteThem)
{
    const fs::path dir = fs::temp_directory_path() / ("uc-journal-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "vpss.journal").string();
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before it is read.
    std::ofstream(path) << "1 control 0x2000003f 0xa002 4 0 01020304\n"
                           "2 create 0x20000021 0x0000 2 -22 ff00\n"
                           "garbage\n"
                           "3 delete 0x20000021 0x0000 0 0 -\n";
    std::string error;
    const auto e = uctest::readJournal(path, &error);
    fs::remove_all(dir);
    // The bad third line is skipped and named in the error, while the lines around it are kept.
    // The indexing below needs all three entries.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_NE(error.find(":3: bad line"), std::string::npos);
    EXPECT_EQ(e[0].cmd, 0xa002u);
    EXPECT_EQ(e[0].word(0), 0x04030201u);
    // Offset 2 lies inside the four-byte payload, but a whole word there would need bytes 2 to 5;
    // the result is 0, not a partial value.
    EXPECT_EQ(e[0].word(2), 0u);  // past the end
    EXPECT_EQ(e[1].linkId, 0x20000021u);
    EXPECT_EQ(e[1].status, -22);
    EXPECT_EQ(e[1].payload, (std::vector<uint8_t>{0xff, 0x00}));
    EXPECT_TRUE(e[2].payload.empty());
    EXPECT_EQ(e[2].kind, "delete");
}

TEST(StreamReader, SizesAndStampsOfAWrittenStream)
{
    const fs::path dir = fs::temp_directory_path() / ("uc-stream-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (auto codec : {kcap::test::StreamCodec::H264, kcap::test::StreamCodec::Mjpeg}) {
        kcap::test::StampedStreamSpec spec;
        spec.codec = codec;
        spec.source = 5;
        spec.firstFrame = 100;
        spec.count = 12;
        spec.width = 352;
        spec.height = 240;
        const auto s = kcap::test::makeStampedStream(spec, dir.string());
        ASSERT_EQ(s.error, "");
        const bool h264 = codec == kcap::test::StreamCodec::H264;
        const std::string path = (dir / (h264 ? "s.h264" : "s.mjpeg")).string();
        {
            // The inner block closes the file, so everything is on disk before decodeStream opens
            // it.
            std::ofstream out(path, std::ios::binary);
            for (const auto& f : s.frames)
                out.write(reinterpret_cast<const char*>(f.data.data()), long(f.data.size()));
        }
        std::string error;
        const auto frames = uctest::decodeStream(path, h264 ? "h264" : "mjpeg", &error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(frames.size(), 12u) << (h264 ? "h264" : "mjpeg");
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].width, 352);
            EXPECT_EQ(frames[i].height, 240);
            ASSERT_TRUE(frames[i].stamped) << i;
            EXPECT_EQ(frames[i].source, 5u);
            // Stamps count on from firstFrame, so the twelve pictures carry 100 to 111 in order.
            EXPECT_EQ(frames[i].frame, 100u + i);
        }
    }
    fs::remove_all(dir);
}

// A 2 x 2 mosaic with three of its windows stamped: each window's stamp is
// read where it lies, the bare quarter and a window past the picture read none.
TEST(StreamReader, StampsOfMosaicWindows)
{
    const fs::path dir = fs::temp_directory_path() / ("uc-mosaic-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    kcap::test::StampedStreamSpec spec;
    spec.source = 9;
    spec.count = 6;
    spec.width = 720;
    spec.height = 480;
    // Each entry is x, y, width, height and source; the lower left quarter is left out and stays
    // bare.
    spec.windows = {{0, 0, 360, 240, 4}, {360, 0, 360, 240, 5}, {360, 240, 360, 240, 7}};
    const auto s = kcap::test::makeStampedStream(spec, dir.string());
    ASSERT_EQ(s.error, "");
    const std::string path = (dir / "mosaic.h264").string();
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto& f : s.frames)
            out.write(reinterpret_cast<const char*>(f.data.data()), long(f.data.size()));
    }
    std::string error;
    // The last window starts on the quarter stamped 7 but reaches x = 1080 in a picture 720 wide,
    // so it must read no stamp, not 7.
    const std::vector<stamp::Rect> windows = {
        {0, 0, 360, 240}, {360, 0, 360, 240}, {0, 240, 360, 240}, {360, 240, 360, 240}, {360, 240, 720, 240}};
    const auto frames = uctest::decodeStream(path, "h264", &error, windows);
    fs::remove_all(dir);
    ASSERT_EQ(error, "");
    ASSERT_EQ(frames.size(), 6u);
    for (const auto& f : frames)
        EXPECT_EQ(f.windowSources, (std::vector<int>{4, 5, uctest::kNoStamp, 7, uctest::kNoStamp}));
}

}  // namespace

namespace {

// The record of the engine map: the flag, then 392 bytes an engine.
TEST(EngineMap, RecordLayout)
{
    const auto r = uctest::codecEngineMap({{{0, 2}, {5}}, {}, {{}, {7, 8, 9}}});
    // 4 + 3 * 392 = 1180. Each engine's 392 bytes hold two lists of 196, each a count followed by
    // room for 48 channel words.
    ASSERT_EQ(r.size(), 1180u);
    auto word = [&](size_t at) { return uint32_t(r[at]) | uint32_t(r[at + 1]) << 8 | uint32_t(r[at + 2]) << 16 | uint32_t(r[at + 3]) << 24; };
    EXPECT_EQ(word(0), 1u);
    EXPECT_EQ(word(4), 2u);
    EXPECT_EQ(word(8), 0u);
    EXPECT_EQ(word(12), 2u);
    EXPECT_EQ(word(4 + 196), 1u);
    EXPECT_EQ(word(4 + 200), 5u);
    EXPECT_EQ(word(4 + 392), 0u);
    EXPECT_EQ(word(4 + 784 + 196), 3u);
    // Engine 2 starts at 4 + 2 * 392, its second list's channels 200 bytes further on; 8 more
    // bytes reach the third channel, 9.
    EXPECT_EQ(word(4 + 784 + 200 + 8), 9u);
    EXPECT_EQ(word(1176), 0u);
    // The arguments are first value, step and count: four values from 1 in steps of 3.
    EXPECT_EQ(uctest::stride(1, 3, 4), (std::vector<uint32_t>{1, 4, 7, 10}));
}

}  // namespace
