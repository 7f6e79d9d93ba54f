// Hybrid encode, car DVR and hybrid DVR chains run through mfwusecase.
#include "chain_case.h"
#include "media_probe.h"
#include "stamp/stamp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include <string>
#include <vector>

namespace {

using uctest::ChainCase;

// A chain case with the board it runs on: the decoder chips fitted and
// the standard of every camera.
struct BoardCase {
    ChainCase chain;
    std::string chips;  // etc/chips.conf value; empty: the default
    bool ntsc = false;  // every input NTSC; else PAL (the inputs' default)
};

// ---- records and commands as the chains' descriptions give them ------------------------------

using uctest::createOf;
using uctest::hexId;
using uctest::hexIds;
using uctest::kNone;
using uctest::Record;
using uctest::record;
using uctest::mergeRecord;
using uctest::dupRecord;
using uctest::displayRecord;
using uctest::deiRecord;
using uctest::algRecord;
using uctest::setScd;
using uctest::expectRecords;

// The IPC link record with the chains' defaults: no producer, every next
// link none, one output queue, no process link, word10 1, notify {1, 1, 0},
// rates 30 / 30, +88 1.
Record ipcRecord(const std::string& core, uint32_t link, uint32_t prev, uint32_t next,
                 std::initializer_list<uint32_t> notify)
{
    Record r = record(core, link, 92);
    r.set(0, prev).set(4, 0);
    for (uint32_t q = 0; q < 6; ++q)
        r.set(8 + 4 * q, kNone);
    r.set(8, next).set(32, 1).set(36, kNone).set(40, 1).run(44, notify).set(56, 30).set(60, 30).set(88, 1);
    return r;
}

// An AV-sync configuration (0xA006) as the chains fill it: channel count,
// SWMS, display, word +16; each channel {0, c, sync, 200, ..., 2, 3000,
// 3000, 1, 0, -, 0} (words 0-3 and 7-11, 13 of its 15).
struct AvsyncWant {
    uint32_t count, swms, display, word16;
    std::set<uint32_t> synced;  // channels with sync on
};

void expectAvsync(const std::vector<uctest::JournalEntry>& vpss, const std::vector<AvsyncWant>& want)
{
    std::vector<const uctest::JournalEntry*> got;
    for (const auto& e : vpss)
        if (e.kind == "control" && e.linkId == 0x20000036u && e.cmd == 0xA006u)
            got.push_back(&e);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const auto& e = *got[i];
        const AvsyncWant& w = want[i];
        SCOPED_TRACE("AV-sync configuration " + std::to_string(i));
        EXPECT_EQ(e.size, 3860u);
        EXPECT_EQ((std::vector<uint32_t>{e.word(0), e.word(4), e.word(8), e.word(16)}),
                  (std::vector<uint32_t>{w.count, w.swms, w.display, w.word16}));
        for (uint32_t c = 0; c < w.count; ++c) {
            const uint32_t at = 20 + 60 * c;
            std::vector<uint32_t> words;
            for (uint32_t k : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 10u, 11u, 13u})
                words.push_back(e.word(at + 4 * k));
            EXPECT_EQ(words, (std::vector<uint32_t>{0, c, w.synced.count(c) ? 1u : 0u, 200, 2, 3000, 3000, 1, 0, 0}))
                << "channel " << c;
        }
    }
}

void expectCreateOrder(const uctest::Journals& created, const std::map<std::string, std::vector<uint32_t>>& want)
{
    for (const auto& [core, ids] : want)
        EXPECT_EQ(hexIds(uctest::createOrder(created.at(core))), hexIds(ids)) << core;
}

// A link command as the journal shows it: link, command, payload words.
using Command = std::vector<uint32_t>;

// The commands of the journal's links (not the system links) with one of
// the command ids, in order.
std::vector<Command> commands(const std::vector<uctest::JournalEntry>& j, std::set<uint32_t> cmds)
{
    std::vector<Command> out;
    for (const auto& e : j) {
        if (e.kind != "control" || !cmds.count(e.cmd))
            continue;
        Command c = {e.linkId, e.cmd};
        for (uint32_t off = 0; off < e.payload.size(); off += 4)
            c.push_back(e.word(off));
        out.push_back(c);
    }
    return out;
}

void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.chain.name; }

class HybridUseCase : public ::testing::TestWithParam<BoardCase> {};

void prepareBoard(const BoardCase& c, const uctest::UseCaseBoard& board)
{
    if (!c.chips.empty())
        board.writeEtc("chips.conf", "chips=" + c.chips + "\n");
    if (c.ntsc) {
        std::string inputs;
        for (int i = 0; i < 16; ++i)
            inputs += std::to_string(i) + " ntsc\n";
        board.writeEtc("inputs.conf", inputs);
    }
}

// The first control command of a link with that command in a journal.
const uctest::JournalEntry* firstControl(const std::vector<uctest::JournalEntry>& j, uint32_t link, uint32_t cmd)
{
    for (const auto& e : j)
        if (e.kind == "control" && e.linkId == link && e.cmd == cmd)
            return &e;
    return nullptr;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

// The output mode changes the emulated display saw, each as "<link>
// <resolution> graphics0 <enabled> graphics1 <enabled>".
std::vector<std::string> modeChanges(const uctest::UseCaseBoard& board)
{
    std::ifstream in(board.root() + "/var/run/display/modes");
    std::vector<std::string> out;
    std::string link, res, g0, e0, g1, e1, rest;
    while (in >> link >> res >> g0 >> e0 >> g1 >> e1) {
        std::getline(in, rest);
        out.push_back(link + " " + res + " " + g0 + " " + e0 + " " + g1 + " " + e1);
    }
    return out;
}

// Encoder channel 0 of the car DVR chain: the SD mosaic of capture port 1,
// 720 wide in 2 x 2 windows of 360 x half the height, window w showing
// port 1's channel w (capture channel 4 + w).
void checkCarDvrMosaicStream(const uctest::CaseRun& run, int h)
{
    const auto line = run.report.find({"cycle", "1", "encoder", "0"});
    ASSERT_EQ(line.size(), 1u) << "no mosaic stream";
    const std::string path = run.outDir + "/cycle1/" + line[0].back();
    const kcap::test::Probe probe = kcap::test::ffprobe(path, "h264", run.outDir);
    EXPECT_TRUE(probe.ok) << probe.text;
    EXPECT_EQ(probe.codec, "h264");
    EXPECT_EQ(probe.width, 720);
    EXPECT_EQ(probe.height, h);
    EXPECT_GT(probe.frames, 0);

    std::vector<stamp::Rect> windows;
    std::vector<int> sources;
    for (int w = 0; w < 4; ++w) {
        windows.push_back({w % 2 * 360, w / 2 * (h / 2), 360, h / 2});
        sources.push_back(4 + w);
    }
    std::string error;
    const auto frames = uctest::decodeStream(path, "h264", &error, windows);
    EXPECT_EQ(error, "");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(probe.frames, long(frames.size())) << "pictures ffprobe reads, of those decoded";
    size_t whole = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        EXPECT_EQ(f.width, 720);
        EXPECT_EQ(f.height, h);
        if (f.width != 720 || f.height != h)
            continue;
        // A window is black until its channel's first picture: no stamp, never another channel's.
        for (size_t w = 0; w < windows.size(); ++w) {
            if (f.windowSources[w] != uctest::kNoStamp) {
                EXPECT_EQ(f.windowSources[w], sources[w]) << "picture " << i << " window " << w;
            }
        }
        whole += f.windowSources == sources;
    }
    EXPECT_GT(whole, frames.size() / 2) << whole << " of " << frames.size() << " pictures with every window stamped";
}

// The car DVR chain's own checks: the encoded SD mosaic of port 1, and with
// PAL inputs the SD output switched to PAL in the first build.
void checkCarDvr(const BoardCase& c, const uctest::CaseRun& run, const uctest::UseCaseBoard& board)
{
    const int h = c.ntsc ? 480 : 576;
    // The probe finds the chips fitted.
    const std::string probe = c.chips == "tw2968" ? "TWL_CHIP_ID_READ:0x1e" : "TVP_CHIP_ID_READ:0x5158";
    EXPECT_NE(run.output.find(probe), std::string::npos) << run.output;
    checkCarDvrMosaicStream(run, h);

    const auto created = run.phaseJournals(1, "journal_begin", "journal_created");
    const auto* display = createOf(created.at("vpss"), 0x2000002cu);
    ASSERT_NE(display, nullptr);
    const auto* swms = createOf(created.at("vpss"), 0x20000032u);
    ASSERT_NE(swms, nullptr);
    // SWMS 2: one full-screen window; SWMS 0: 2 x 2 windows of 360 wide.
    // Layout frame rate 27 from field rate 60, 23 from 50.
    const auto* quad = createOf(created.at("vpss"), 0x20000030u);
    ASSERT_NE(quad, nullptr);
    const uint32_t layout = 48, rate = c.ntsc ? 27 : 23;
    EXPECT_EQ(swms->word(1472), c.ntsc ? 0u : 1u) << "output resolution id";
    EXPECT_EQ(swms->word(layout + 4), 1u);
    EXPECT_EQ(swms->word(layout + 8 + 20), 720u);
    EXPECT_EQ(swms->word(layout + 8 + 24), uint32_t(h));
    EXPECT_EQ(swms->word(layout + 1416), rate);
    EXPECT_EQ(quad->word(layout + 4), 4u);
    for (uint32_t w = 0; w < 4; ++w) {
        EXPECT_EQ(quad->word(layout + 8 + 32 * w + 12), w % 2 ? 360u : 0u) << "window " << w;
        EXPECT_EQ(quad->word(layout + 8 + 32 * w + 16), w / 2 ? uint32_t(h / 2) : 0u) << "window " << w;
        EXPECT_EQ(quad->word(layout + 8 + 32 * w + 20), 360u) << "window " << w;
        EXPECT_EQ(quad->word(layout + 8 + 32 * w + 24), uint32_t(h / 2)) << "window " << w;
    }
    EXPECT_EQ(quad->word(layout + 1416), rate);
    const auto* switchCmd = firstControl(created.at("vpss"), 0x2000002cu, 0x4003u);
    if (c.ntsc) {
        EXPECT_EQ(switchCmd, nullptr) << "an NTSC build leaves the SD output alone";
    } else {
        ASSERT_NE(switchCmd, nullptr) << "the SD output is switched to PAL";
        EXPECT_EQ(switchCmd->word(0), 1u);
        EXPECT_LT(switchCmd->seq, display->seq);
        EXPECT_EQ(display->word(24), 1u) << "the SD display created at PAL";
    }
    for (int plane : {0, 1})
        EXPECT_EQ(readFile(board.root() + "/sys/devices/platform/vpss/graphics" + std::to_string(plane) + "/enabled"),
                  "1")
            << "graphics plane " << plane << " on again";
    // The SD output switched once, in the first build, both planes off then.
    EXPECT_EQ(modeChanges(board), c.ntsc ? std::vector<std::string>{}
                                         : std::vector<std::string>{"0x2000002c 1 graphics0 0 graphics1 0"});
    // DEI rates from the field rate: queue 0 {field, field / 2}, queues 1, 2 half both.
    const uint32_t field = c.ntsc ? 60 : 50;
    for (uint32_t dei : {0x20000026u, 0x20000027u}) {
        std::vector<std::vector<uint32_t>> rates;
        for (const auto& e : created.at("vpss"))
            if (e.kind == "control" && e.linkId == dei && e.cmd == 0x3003u && e.word(0) == 0)
                rates.push_back({e.word(4), e.word(8), e.word(12)});
        const std::vector<std::vector<uint32_t>> want = {{0, field, field / 2}, {1, field / 2, field / 2},
                                                         {2, field / 2, field / 2}};
        EXPECT_EQ(rates, want) << std::hex << dei;
    }
}

// Use case 14: 26 links in a fixed order, their records, and after them the
// DEI rates of every capture channel and the decoded channel's place in the
// display merge.
void checkHybridEncode(const uctest::CaseRun& run)
{
    const auto created = run.phaseJournals(1, "journal_begin", "journal_created");
    expectCreateOrder(created, {{"vpss",
                                 {0x20000021u, 0x20000026u, 0x20000028u, 0x20000010u, 0x2000000bu, 0x20000013u,
                                  0x2000000eu, 0x20000022u, 0x2000000fu, 0x20000000u, 0x20000002u, 0x20000011u,
                                  0x20000030u, 0x2000002au}},
                                {"dsp", {0x16u, 0x22u, 0x18u}},
                                {"video", {0x10000002u, 0x10000021u, 0x10000018u, 0x1000001au, 0x10000022u, 0x10000000u}}});

    std::vector<Record> want;
    // Capture: NTSC, three ports of one output each, queue 0 for port 0 and
    // 1 for ports 1 and 2; every port's word 16 is 1, port 2's word 15 too.
    Record cap = record("vpss", 0x20000021u, 340);
    cap.set(0, 3u << 16);
    for (uint32_t k = 0; k < 4; ++k)
        cap.set(4 + 72 * k + 64, 1);
    for (uint32_t k = 0; k < 3; ++k)
        cap.run(4 + 72 * k, {k, 0x400, 6, 0x203, 1, 1, 0, 0, 0, k ? 1u : 0u});
    cap.set(4 + 72 * 2 + 60, 1).set(292, 0x20000026u).set(296, 0x20000028u).run(308, {0, 0, 1, 1, 6, 0, 0, 0});
    want.push_back(cap);
    // Both DEIs: five queues on, half, half, quarter, third, fifth.
    for (uint32_t i = 0; i < 2; ++i) {
        Record d = deiRecord(i ? 0x20000028u : 0x20000026u, 0x20000021u, i);
        const uint32_t next[5] = {0x20000010u, 0x2000000fu, 0x2000000fu, 0x2000000eu, 0x2000000eu};
        const uint32_t ratio[5] = {2, 2, 4, 3, 5};
        const uint32_t words936[5] = {4, 4, 3, 3, 3};
        for (uint32_t q = 0; q < 5; ++q) {
            d.set(8 + 4 * q, next[q]).set(28 + 4 * q, 1).set(936 + 4 * q, words936[q]);
            for (uint32_t c = 0; c < 8; ++c)
                d.run(76 + 160 * q + 20 * c, {1, 1, ratio[q], 1, ratio[q]});
        }
        want.push_back(d.set(52, 1).set(56, 1));
    }
    want.push_back(mergeRecord(0x20000010u, {{0x20000026u, 0}, {0x20000028u, 0}}, 0x2000000bu));
    want.push_back(dupRecord(0x2000000bu, 0x20000010u, 0, {0x20000013u, 0x20000011u}));
    // SCD frames: field rate / 2 in, 2 a second out; no process link, word10 0.
    want.push_back(ipcRecord("vpss", 0x20000013u, 0x2000000bu, 0x16u, {1, 1, 0}).set(40, 0).set(60, 2));
    want.push_back(ipcRecord("dsp", 0x16u, 0x20000013u, 0x22u, {1, 1, 0}));
    Record alg = algRecord(0x22u, 0x16u);
    setScd(alg, 12, 240);
    want.push_back(alg.set(16, 0x18u));
    want.push_back(ipcRecord("dsp", 0x18u, 0x22u, 0x3000001au, {0, 1, 1}));
    want.push_back(mergeRecord(0x2000000eu, {{0x20000026u, 3}, {0x20000026u, 4}, {0x20000028u, 3}, {0x20000028u, 4}},
                               0x20000022u));
    want.push_back(record("vpss", 0x20000022u, 40).run(0, {0x2000000eu, 0, 1, 0x2000000fu, 0, 1, 1, 4, 30, 30}));
    want.push_back(mergeRecord(0x2000000fu,
                               {{0x20000026u, 1}, {0x20000026u, 2}, {0x20000028u, 1}, {0x20000028u, 2}, {0x20000022u, 0}},
                               0x20000000u));
    want.push_back(ipcRecord("vpss", 0x20000000u, 0x2000000fu, 0x10000002u, {0, 1, 1}));
    want.push_back(ipcRecord("video", 0x10000002u, 0x20000000u, 0x10000021u, {1, 0, 1}));
    want.push_back(ipcRecord("video", 0x10000018u, 0x10000021u, 0x3000001bu, {0, 1, 1}));
    want.push_back(ipcRecord("video", 0x1000001au, 0x30000018u, 0x10000022u, {1, 0, 1}));
    want.push_back(ipcRecord("video", 0x10000000u, 0x10000022u, 0x20000002u, {0, 1, 1}));
    want.push_back(ipcRecord("vpss", 0x20000002u, 0x10000000u, 0x20000011u, {1, 0, 1}));
    want.push_back(mergeRecord(0x20000011u, {{0x2000000bu, 1}, {0x20000002u, 0}}, 0x20000030u));
    // SWMS words outside the layout; the display at device 0's resolution (1080p60).
    want.push_back(record("vpss", 0x20000030u, 1508, true)
                       .run(0, {1, 5, 0})
                       .run(36, {0x20000011u, 0, 0x2000002au})
                       .run(1468, {13, 13, 0, 0, 6, 4, 0, 0, 1, 0}));
    want.push_back(displayRecord(0x2000002au, 0x20000030u, 13));
    // Encoder: 16 primary and 8 secondary H.264 entries, MJPEG for the rest;
    // buffer counts 3, 4.
    Record enc = record("video", 0x10000021u, 5672, true);
    enc.run(0, {0x10000002u, 0, 0x10000018u}).run(5644, {3, 4, 0, 0, 0, 0, 0});
    for (uint32_t c = 0; c < 64; ++c) {
        const uint32_t e = 12 + 88 * c;
        if (c < 24)
            enc.run(e, {9}).run(e + 8, {1, 0}).set(e + 36, c < 16 ? 0u : 1u).run(e + 52, {1, 2});
        else
            enc.run(e, {24, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100000, 0, 0}).run(e + 64, {0, 0, 0, kNone, 0, 0});
    }
    want.push_back(enc);
    // Decoder: one 720 x 576 H.264 channel.
    want.push_back(record("video", 0x10000022u, 3596, true)
                       .run(0, {0x1000001au, 0, 0x10000000u})
                       .run(12, {9, 3, 720, 576, 0})
                       .run(40, {1, 4})
                       .set(56, 0));
    expectRecords(created, want);

    // After the links: each capture channel's five DEI queues at field
    // rate / 2, DEI 0 then DEI 1; then where the decoded channel enters the
    // display merge.
    std::vector<Command> rates;
    for (uint32_t c = 0; c < 12; ++c)
        for (uint32_t q = 0; q < 5; ++q)
            for (uint32_t dei : {0x20000026u, 0x20000028u})
                rates.push_back({dei, 0x3003, c, q, 30, 30});
    EXPECT_EQ(commands(created.at("vpss"), {0x3003u}), rates);
    EXPECT_EQ(commands(created.at("vpss"), {0x7001u}),
              (std::vector<Command>{{0x20000011u, 0x7001, 0x20000002u, 0, 0}}));
    // AV sync of the display merge's 12 previews and decoded channel, none
    // synchronised, on the SWMS and device 3's display link.
    expectAvsync(created.at("vpss"), {{13, 0x20000030u, 0x2000002cu, kNone, {}}});

    // The SCD branch takes 2 of every 30 preview frames: a channel's results
    // stay well below the frames of its half-size stream (channels 0..3 of
    // the first DEI, then 8.. of the second).
    for (const std::string cycle : {"1", "2"}) {
        for (const auto& line : run.report.find({"cycle", cycle, "scd"})) {
            ASSERT_EQ(line.size(), 3u);
            const uint32_t ch = static_cast<uint32_t>(std::stoul(line[0]));
            const uint64_t results = std::stoull(line[2]);
            const uint32_t stream = ch < 4 ? ch : 8 + (ch - 4);
            const uint64_t frames = run.report.number({"cycle", cycle, "encoder", std::to_string(stream), "frames"});
            EXPECT_LE(results, frames / 5 + 2) << "cycle " << cycle << " SCD channel " << ch << ": " << results
                                               << " results, " << frames << " frames of stream " << stream;
        }
    }
}

// The car DVR chain's 28 links in order, their records, and the encoder
// commands after them (channel 2 off, 3 at 5 a second, the others at
// field rate / 2).
void checkCarDvrLinks(const BoardCase& c, const uctest::CaseRun& run)
{
    const auto created = run.phaseJournals(1, "journal_begin", "journal_created");
    expectCreateOrder(created, {{"vpss",
                                 {0x20000021u, 0x20000026u, 0x20000027u, 0x20000030u, 0x2000000eu, 0x2000000au,
                                  0x20000010u, 0x20000000u, 0x20000002u, 0x2000000fu, 0x20000032u, 0x20000013u,
                                  0x2000000bu, 0x20000001u, 0x2000002cu}},
                                {"video",
                                 {0x10000002u, 0x1000001au, 0x10000022u, 0x10000000u, 0x10000003u, 0x1000000eu,
                                  0x10000021u, 0x10000018u}},
                                {"dsp", {0x16u, 0x21u}}});
    const uint32_t pal = c.ntsc ? 0 : 1, h = c.ntsc ? 480 : 576, field = c.ntsc ? 60 : 50;
    std::vector<Record> want;
    Record cap = record("vpss", 0x20000021u, 340);
    cap.set(0, pal | 2u << 16);
    for (uint32_t k = 0; k < 4; ++k)
        cap.set(4 + 72 * k + 64, 1);
    for (uint32_t k = 0; k < 2; ++k)
        cap.run(4 + 72 * k, {k, 0x400, 6, 0x203, 1, 1, 0, 0, 0, k});
    cap.set(4 + 60, 1).set(292, 0x20000026u).set(296, 0x20000027u).run(308, {0, 0, 0, 1, 8, 0, 0, 0});
    want.push_back(cap);
    // DEIs: queue 0 off, 1 and 2 on at full size.
    want.push_back(deiRecord(0x20000026u, 0x20000021u, 0)
                       .set(12, 0x2000000eu)
                       .set(16, 0x2000000fu)
                       .set(32, 1)
                       .set(36, 1));
    want.push_back(deiRecord(0x20000027u, 0x20000021u, 1)
                       .set(12, 0x20000030u)
                       .set(16, 0x2000000fu)
                       .set(32, 1)
                       .set(36, 1));
    // SWMS words outside the layout: the quad mosaic, the full-screen one.
    want.push_back(record("vpss", 0x20000030u, 1508, true)
                       .run(0, {1, 8, 0})
                       .run(36, {0x20000027u, 1, 0x2000000eu})
                       .run(1468, {1, pal, 0, 0, 3, 8, 0, 0, 7, 0}));
    want.push_back(record("vpss", 0x20000032u, 1508, true)
                       .run(0, {1, 8, 0})
                       .run(36, {0x2000000fu, 0, 0x20000013u})
                       .run(1468, {1, pal, 0, 0, 3, 8, 0, 1, 7, 1})
                       .run(48 + 4, {1})
                       .run(48 + 8 + 12, {0, 0, 720, h, 0}));
    want.push_back(mergeRecord(0x2000000eu, {{0x20000030u, 0}, {0x20000026u, 1}}, 0x2000000au));
    want.push_back(dupRecord(0x2000000au, 0x2000000eu, 0, {0x20000010u, 0x20000010u}));
    want.push_back(mergeRecord(0x20000010u, {{0x2000000au, 0}, {0x2000000au, 1}}, 0x20000000u));
    want.push_back(ipcRecord("vpss", 0x20000000u, 0x20000010u, 0x10000002u, {1, 1, 0}).set(40, 0));
    want.push_back(ipcRecord("video", 0x10000002u, 0x20000000u, 0x1000000eu, {1, 1, 0}));
    want.push_back(ipcRecord("video", 0x1000001au, 0x30000018u, 0x10000022u, {1, 0, 1}));
    want.push_back(record("video", 0x10000022u, 3596, true)
                       .run(0, {0x1000001au, 0, 0x10000000u})
                       .run(12, {9, 3, 720, 576, 2})
                       .run(40, {1, 6, kNone, 1, 0}));
    want.push_back(ipcRecord("video", 0x10000000u, 0x10000022u, 0x20000002u, {1, 1, 0}));
    want.push_back(ipcRecord("vpss", 0x20000002u, 0x10000000u, 0x2000000fu, {1, 1, 0}));
    want.push_back(mergeRecord(0x2000000fu, {{0x20000002u, 0}, {0x20000026u, 2}, {0x20000027u, 2}}, 0x20000032u));
    want.push_back(ipcRecord("vpss", 0x20000013u, 0x20000032u, 0x2000000bu, {1, 1, 0}).set(36, 0x16u));
    want.push_back(ipcRecord("dsp", 0x16u, 0x20000013u, 0x21u, {1, 1, 0}));
    // OSD on, SCD off: the header and the OSD windows (the unused SCD part
    // is not looked at).
    Record osd = algRecord(0x21u, 0x16u).set(0, 1);
    osd.partial = true;
    osd.words.erase(osd.words.lower_bound(35352), osd.words.end());
    for (uint32_t off = 0; off < 35352; off += 4)
        if (!osd.words.count(off))
            osd.set(off, 0);
    want.push_back(osd);
    want.push_back(dupRecord(0x2000000bu, 0x20000013u, 0, {0x2000002cu, 0x20000001u}));
    want.push_back(ipcRecord("vpss", 0x20000001u, 0x2000000bu, 0x10000003u, {1, 1, 0}).set(4, 1));
    want.push_back(ipcRecord("video", 0x10000003u, 0x20000001u, 0x1000000eu, {1, 1, 0}));
    want.push_back(record("video", 0x1000000eu, 60).run(0, {2, 0x10000002u, 0, 0x10000003u, 0}).set(52, 0x10000021u).set(56, 1));
    // Encoder: five H.264 entries, nothing past them; buffer counts 6, 6.
    Record enc = record("video", 0x10000021u, 5672, true);
    enc.run(0, {0x1000000eu, 0, 0x10000018u}).run(5644, {6, 6, 0, 0, 0, 0, 0});
    for (uint32_t k = 0; k < 64; ++k) {
        const uint32_t e = 12 + 88 * k;
        if (k < 5) {
            enc.run(e, {9}).run(e + 8, {1, 0}).set(e + 20, 0).run(e + 52, {1, 2});
        } else {
            for (uint32_t w = 0; w < 22; ++w)
                enc.set(e + 4 * w, 0);
        }
    }
    want.push_back(enc);
    want.push_back(ipcRecord("video", 0x10000018u, 0x10000021u, 0x3000001au, {0, 1, 1}));
    want.push_back(displayRecord(0x2000002cu, 0x2000000bu, pal).run(36, {3, 1}));
    expectRecords(created, want);

    const uint32_t rate = field / 2 * 1000;
    EXPECT_EQ(commands(created.at("video"), {0x5004u, 0x5010u}),
              (std::vector<Command>{{0x10000021u, 0x5004, 0, rate, 0},
                                    {0x10000021u, 0x5004, 1, rate, 0},
                                    {0x10000021u, 0x5010, 2},
                                    {0x10000021u, 0x5004, 3, 5000, 0},
                                    {0x10000021u, 0x5004, 4, rate, 0}}));
    EXPECT_EQ(commands(created.at("vpss"), {0x7001u}),
              (std::vector<Command>{{0x2000000fu, 0x7001, 0x20000002u, 0, 0}}));
    // AV sync of SWMS 2's input: the decoded channel and DEI 0's and DEI 1's
    // four channels; with avsyncEnable set, sync on for decoded channel 0.
    const bool av = run.report.value({"param", "avsyncEnable"}) == "1";
    expectAvsync(created.at("vpss"), {{9, 0x20000032u, 0x2000002cu, 0, av ? std::set<uint32_t>{0} : std::set<uint32_t>{}}});
}

// The hybrid DVR chain's 36 links in order (NTSC 960H inputs), their
// records, and after them the DEI and scaler rates of each capture channel
// and the channel ranges read from the display merge.
void checkHybridDvrLinks(const uctest::CaseRun& run)
{
    const auto created = run.phaseJournals(1, "journal_begin", "journal_created");
    expectCreateOrder(created, {{"vpss",
                                 {0x20000021u, 0x2000000bu, 0x2000001cu, 0x20000026u, 0x20000028u, 0x20000010u,
                                  0x20000023u, 0x20000011u, 0x20000024u, 0x2000000eu, 0x20000013u, 0x20000000u,
                                  0x20000034u, 0x20000022u, 0x20000014u, 0x20000002u, 0x2000000fu, 0x2000000au,
                                  0x20000030u, 0x20000031u, 0x2000002au, 0x2000002cu}},
                                {"dsp", {0x16u, 0x21u, 0x17u, 0x22u, 0x18u}},
                                {"video", {0x10000002u, 0x10000021u, 0x10000018u, 0x1000001au, 0x10000022u, 0x10000000u}}});
    std::vector<Record> want;
    Record cap = record("vpss", 0x20000021u, 340);
    cap.set(0, 4u << 16);
    for (uint32_t k = 0; k < 4; ++k)
        cap.run(4 + 72 * k, {k, 0x400, 6, 0x208, 1, 1}).set(4 + 72 * k + 64, 1);
    want.push_back(cap.set(292, 0x2000000bu).run(308, {0, 0, 0, 0, 8, 0, 0, 0}));
    want.push_back(dupRecord(0x2000000bu, 0x20000021u, 0, {0x20000034u, 0x2000001cu}));
    Record sel = record("vpss", 0x2000001cu, 1620).run(0, {2, 0x2000000bu, 1, 0x20000026u, 0x20000028u});
    for (uint32_t q = 0; q < 2; ++q) {
        sel.run(36 + 264 * q, {q, 8});
        for (uint32_t c = 0; c < 8; ++c)
            sel.set(36 + 264 * q + 8 + 4 * c, 8 * q + c);
    }
    want.push_back(sel);
    // DEIs: five queues on; full size on 0, 1, 3, CIF on 2, QCIF on 4.
    for (uint32_t i = 0; i < 2; ++i) {
        Record d = deiRecord(i ? 0x20000028u : 0x20000026u, 0x2000001cu, i);
        const uint32_t next[5] = {0x2000000fu, 0x2000000eu, 0x2000000eu, 0x20000010u, 0x20000011u};
        const uint32_t words936[5] = {6, 6, 6, 2, 3};
        for (uint32_t q = 0; q < 5; ++q)
            d.set(8 + 4 * q, next[q]).set(28 + 4 * q, 1).set(936 + 4 * q, words936[q]);
        for (uint32_t c = 0; c < 8; ++c) {
            d.run(76 + 160 * 2 + 20 * c, {0, 352, 240, 1, 1});
            d.run(76 + 160 * 4 + 20 * c, {0, 176, 120, 1, 1});
        }
        want.push_back(d.set(52, 1).set(980, 1));
    }
    want.push_back(mergeRecord(0x20000010u, {{0x20000026u, 3}, {0x20000028u, 3}}, 0x20000023u));
    want.push_back(record("vpss", 0x20000023u, 40).run(0, {0x20000010u, 0, 1, 0x2000000eu, 0, 1, 0, 3, 30, 30}));
    want.push_back(mergeRecord(0x20000011u, {{0x20000026u, 4}, {0x20000028u, 4}}, 0x20000024u));
    want.push_back(record("vpss", 0x20000024u, 40).run(0, {0x20000011u, 0, 1, 0x2000000eu, 0, 1, 0, 3, 30, 30}));
    want.push_back(mergeRecord(0x2000000eu,
                               {{0x20000026u, 1}, {0x20000028u, 1}, {0x20000026u, 2}, {0x20000028u, 2}, {0x20000023u, 0},
                                {0x20000024u, 0}},
                               0x20000013u));
    want.push_back(ipcRecord("vpss", 0x20000013u, 0x2000000eu, 0x20000000u, {1, 1, 0}).set(36, 0x16u));
    want.push_back(ipcRecord("dsp", 0x16u, 0x20000013u, 0x21u, {1, 1, 0}));
    Record osd = algRecord(0x21u, 0x16u).set(0, 1);
    osd.partial = true;
    osd.words.erase(osd.words.lower_bound(35352), osd.words.end());
    for (uint32_t off = 0; off < 35352; off += 4)
        if (!osd.words.count(off))
            osd.set(off, 0);
    want.push_back(osd);
    want.push_back(ipcRecord("vpss", 0x20000000u, 0x20000013u, 0x10000002u, {0, 1, 1}));
    want.push_back(ipcRecord("video", 0x10000002u, 0x20000000u, 0x10000021u, {1, 0, 1}));
    want.push_back(ipcRecord("video", 0x10000018u, 0x10000021u, 0x3000001bu, {0, 1, 1}));
    // SCD input: 352 x 240 at 4 a second from the field rate.
    want.push_back(record("vpss", 0x20000034u, 60).run(0, {0x2000000bu, 0, 0x20000022u, 0, 0, 0, 352, 240, 1, 1, 0, 3, 60, 4, 1}));
    want.push_back(record("vpss", 0x20000022u, 40).run(0, {0x20000034u, 0, 1, 0x20000014u, 0, 1, 0, 3, 30, 30}));
    want.push_back(ipcRecord("vpss", 0x20000014u, 0x20000022u, 0x17u, {1, 1, 0}).set(40, 0).set(56, 2).set(60, 2));
    want.push_back(ipcRecord("dsp", 0x17u, 0x20000014u, 0x22u, {1, 1, 0}));
    Record scd = algRecord(0x22u, 0x17u).set(4, 1).set(16, 0x18u);
    setScd(scd, 16, 240);
    want.push_back(scd.set(52740, 2));
    want.push_back(ipcRecord("dsp", 0x18u, 0x22u, 0x3000001au, {0, 1, 1}));
    want.push_back(ipcRecord("video", 0x1000001au, 0x30000018u, 0x10000022u, {1, 0, 1}));
    Record dec = record("video", 0x10000022u, 3596, true);
    dec.run(0, {0x1000001au, 0, 0x10000000u});
    for (uint32_t c = 0; c < 4; ++c)
        dec.run(12 + 56 * c, {9, 3, 960, 576, 0}).run(12 + 56 * c + 28, {1, 6, kNone, 1, 1});
    want.push_back(dec);
    want.push_back(ipcRecord("video", 0x10000000u, 0x10000022u, 0x20000002u, {0, 1, 1}));
    want.push_back(ipcRecord("vpss", 0x20000002u, 0x10000000u, 0x2000000fu, {1, 0, 1}));
    want.push_back(mergeRecord(0x2000000fu, {{0x20000026u, 0}, {0x20000028u, 0}, {0x20000002u, 0}}, 0x2000000au));
    want.push_back(dupRecord(0x2000000au, 0x2000000fu, 0, {0x20000030u, 0x20000031u}));
    // HDMI: two 960 x 720 windows side by side, centred in 1080 lines.
    want.push_back(record("vpss", 0x20000030u, 1508, true)
                       .run(0, {1, 5, 0})
                       .run(36, {0x2000000au, 0, 0x2000002au})
                       .run(48, {0, 2})
                       .run(56, {0, 0, 0, 0, 180, 960, 720, 0, 1, 0, 0, 960, 180, 960, 720, 0})
                       .set(48 + 1416, 30)
                       .run(1468, {13, 13, 0, 0, 6, 4, 1, 1, 1, 0}));
    want.push_back(record("vpss", 0x20000031u, 1508, true)
                       .run(0, {1, 5, 0})
                       .run(36, {0x2000000au, 1, 0x2000002cu})
                       .run(1468, {1, 0, 0, 0, 6, 4, 0, 1, 1, 0}));
    want.push_back(displayRecord(0x2000002au, 0x20000030u, 13));
    want.push_back(displayRecord(0x2000002cu, 0x20000031u, 0));
    // Encoder: D1 main and secondary entries 0..3 (word 9's low half 1),
    // no MJPEG (4, 5 empty), the extras 6, 7; buffer counts 3, 5, 5.
    Record enc = record("video", 0x10000021u, 5672, true);
    enc.run(0, {0x10000002u, 0, 0x10000018u}).run(5644, {3, 5, 5, 0, 0, 0, 0});
    for (uint32_t k = 0; k < 64; ++k) {
        const uint32_t e = 12 + 88 * k;
        if (k < 4 || k == 6 || k == 7) {
            enc.run(e, {9}).run(e + 8, {1, 0}).set(e + 20, 0).set(e + 40, 2).run(e + 52, {1, 2});
        } else {
            for (uint32_t w = 0; w < 22; ++w)
                enc.set(e + 4 * w, 0);
        }
    }
    want.push_back(enc);
    expectRecords(created, want);
    if (const auto* e = createOf(created.at("video"), 0x10000021u)) {
        for (uint32_t k : {0u, 1u, 2u, 3u, 6u, 7u})
            EXPECT_EQ(e->word(12 + 88 * k + 36) & 0xFFFFu, 1u) << "encoder entry " << k;
    }

    // Per capture channel: DEI 0 then DEI 1 for each of the five queue
    // rates, then the scaler's 0x7007; then the decoded channels' and the
    // DEIs' ranges in the display merge.
    std::vector<Command> rates;
    const std::vector<std::vector<uint32_t>> queueRates = {{0, 30, 30}, {1, 30, 30}, {2, 30, 30}, {3, 150, 10}, {4, 150, 150}};
    for (uint32_t c = 0; c < 16; ++c) {
        for (const auto& r : queueRates)
            for (uint32_t dei : {0x20000026u, 0x20000028u})
                rates.push_back({dei, 0x3003, c, r[0], r[1], r[2]});
        rates.push_back({0x20000034u, 0x7007, c, 1});
    }
    rates.push_back({0x2000000fu, 0x7001, 0x20000002u, 0, 0});
    rates.push_back({0x2000000fu, 0x7001, 0x20000026u, 0, 0});
    rates.push_back({0x2000000fu, 0x7001, 0x20000028u, 0, 0});
    auto got = commands(created.at("vpss"), {0x3003u, 0x7007u, 0x7001u});
    ASSERT_GE(got.size(), rates.size());
    got.resize(rates.size());
    EXPECT_EQ(got, rates);

    // AV sync of both mosaics (HDMI, then SD): 16 previews and 4 decoded
    // channels; with avsyncEnable set, sync on for the decoded ones.
    const std::set<uint32_t> decoded = run.report.value({"param", "avsyncEnable"}) == "1"
                                           ? std::set<uint32_t>{16, 17, 18, 19}
                                           : std::set<uint32_t>{};
    expectAvsync(created.at("vpss"), {{20, 0x20000030u, 0x2000002au, kNone, decoded},
                                      {20, 0x20000031u, 0x2000002cu, kNone, decoded}});

    // Every encode channel passes the DSP on its way: its pictures carry
    // the mark of its channel there (the merge's output channel).
    for (uint32_t ch : {0u, 1u, 2u, 3u, 6u, 7u}) {
        const auto line = run.report.find({"cycle", "1", "encoder", std::to_string(ch)});
        if (line.size() != 1u)
            continue;  // reported by the chain case
        std::string error;
        const auto frames = uctest::decodeStream(run.outDir + "/cycle1/" + line[0].back(), "h264", &error);
        size_t marked = 0;
        for (const auto& f : frames)
            if (f.osdMarked && f.osdChannel == ch)
                ++marked;
        EXPECT_GT(marked, frames.size() / 2) << "encoder channel " << ch << ": " << marked << " of " << frames.size()
                                             << " pictures with its mark";
    }
}

// The hybrid DVR chain with PAL inputs: the first build switches the SD
// output to PAL and sets HDMI to its resolution again, both graphics planes
// off meanwhile and on afterwards; DEI rates from field rate 50.
void checkHybridDvrPal(const uctest::CaseRun& run, const uctest::UseCaseBoard& board)
{
    EXPECT_EQ(modeChanges(board), (std::vector<std::string>{"0x2000002c 1 graphics0 0 graphics1 0",
                                                            "0x2000002a 13 graphics0 0 graphics1 0"}));
    for (int plane : {0, 1})
        EXPECT_EQ(readFile(board.root() + "/sys/devices/platform/vpss/graphics" + std::to_string(plane) + "/enabled"),
                  "1")
            << "graphics plane " << plane << " on again";
    const auto created = run.phaseJournals(1, "journal_begin", "journal_created");
    std::vector<Command> rates;
    const std::vector<std::vector<uint32_t>> queueRates = {{0, 30, 30}, {1, 25, 25}, {2, 25, 25}, {3, 125, 10}, {4, 125, 125}};
    for (uint32_t c = 0; c < 16; ++c) {
        for (const auto& r : queueRates)
            for (uint32_t dei : {0x20000026u, 0x20000028u})
                rates.push_back({dei, 0x3003, c, r[0], r[1], r[2]});
        rates.push_back({0x20000034u, 0x7007, c, 1});
    }
    auto got = commands(created.at("vpss"), {0x3003u, 0x7007u});
    ASSERT_GE(got.size(), rates.size());
    got.resize(rates.size());
    EXPECT_EQ(got, rates);
    // The SCD input at 352 x 288 from field rate 50.
    const auto* scaler = createOf(created.at("vpss"), 0x20000034u);
    ASSERT_NE(scaler, nullptr);
    EXPECT_EQ(scaler->word(24), 352u);
    EXPECT_EQ(scaler->word(28), 288u);
    EXPECT_EQ(scaler->word(48), 50u);
}

// Hybrid DVR mosaic changes: HDMI shows capture channel 0 alone, the SD
// output capture channels 0..15 in 4 x 4 windows, then decode channel 0
// (mosaic channel 16) alone.
void checkHybridDvrMosaic(const uctest::CaseRun& run)
{
    const auto running = run.phaseJournals(1, "journal_created", "journal_deleting");
    std::vector<std::vector<uint32_t>> previewSize, previewRate, decoder;
    for (const auto& e : running.at("vpss")) {
        if (e.kind != "control")
            continue;
        if (e.cmd == 0x3005u)
            previewSize.push_back({e.linkId, e.word(4), e.word(8), e.word(12)});
        if (e.cmd == 0x3003u)
            previewRate.push_back({e.linkId, e.word(0), e.word(4), e.word(8), e.word(12)});
    }
    for (const auto& e : running.at("video"))
        if (e.kind == "control" && (e.cmd == 0x2002u || e.cmd == 0x2003u))
            decoder.push_back({e.cmd, e.word(0)});
    // HDMI change: channel 0's 1920 x 1080 window is larger than its
    // 960 x 480 picture: the full size; it runs again at 30.
    ASSERT_FALSE(previewSize.empty());
    EXPECT_EQ(previewSize[0], (std::vector<uint32_t>{0x20000026u, 0, 960, 480}));
    ASSERT_FALSE(previewRate.empty());
    EXPECT_EQ(previewRate[0], (std::vector<uint32_t>{0x20000026u, 0, 0, 30, 30}));
    // SD change to 4 x 4 windows of 180 x 120: channel 0, small there and
    // large on HDMI, takes the larger size, HDMI's capped at the full
    // 960 x 480; channels 1..15, on SD only, their own window's size.
    std::vector<std::vector<uint32_t>> quad = {{0x20000026u, 0, 960, 480}};
    for (uint32_t i = 1; i < 16; ++i)
        quad.push_back({i < 8 ? 0x20000026u : 0x20000028u, i % 8, 180, 120});
    ASSERT_GE(previewSize.size(), 1 + quad.size());
    EXPECT_EQ(std::vector<std::vector<uint32_t>>(previewSize.begin() + 1, previewSize.begin() + 1 + quad.size()), quad);
    // After the SD change no window shows capture channels 1..15: their
    // previews stop (rate 0), DEI 0's channels 1..7, then DEI 1's 0..7.
    std::vector<std::vector<uint32_t>> stopped, want;
    for (const auto& r : previewRate)
        if (r[4] == 0)
            stopped.push_back({r[0], r[1]});
    for (uint32_t i = 1; i < 8; ++i)
        want.push_back({0x20000026u, i});
    for (uint32_t i = 0; i < 8; ++i)
        want.push_back({0x20000028u, i});
    ASSERT_GE(stopped.size(), want.size());
    EXPECT_EQ(std::vector<std::vector<uint32_t>>(stopped.end() - want.size(), stopped.end()), want);
    // ... decode channel 0 shown, 1..3 hidden.
    ASSERT_GE(decoder.size(), 4u);
    EXPECT_EQ(std::vector<std::vector<uint32_t>>(decoder.end() - 4, decoder.end()),
              (std::vector<std::vector<uint32_t>>{{0x2002u, 0}, {0x2003u, 1}, {0x2003u, 2}, {0x2003u, 3}}));
}

TEST_P(HybridUseCase, RunsEndToEndOverTwoCycles)
{
    uctest::UseCaseBoard board;
    prepareBoard(GetParam(), board);
    const auto run = uctest::runChainCase(GetParam().chain, board);
    if (GetParam().chain.id == 12 || GetParam().chain.id == 17)
        checkCarDvr(GetParam(), run, board), checkCarDvrLinks(GetParam(), run);
    if (GetParam().chain.id == 14)
        checkHybridEncode(run);
    if (GetParam().chain.name == "uc11_osd_scd")
        checkHybridDvrLinks(run);
    if (GetParam().chain.name == "uc11_pal")
        checkHybridDvrPal(run, board);
    if (GetParam().chain.name == "uc11_mosaic")
        checkHybridDvrMosaic(run);
}

// Use case 14: twelve channels from three four-input chips, each encoded at
// half, quarter, third and fifth size; engine e takes the channels e, e+3, ...
ChainCase hybridEncode()
{
    ChainCase c;
    c.name = "uc14";
    c.id = 14;
    // 16 primary and 8 secondary H.264 channels, MJPEG for the rest.
    // Always 48 streams: a longer run, so that each gets pictures on a busy machine.
    c.options = {"--capture-channels=12", "--main-streams=16", "--sub-streams=8", "--run-ms=2500"};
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

// Use cases 12 and 17: the car DVR chain on either decoder chip set, NTSC
// and PAL; engine 0 encodes and decodes channels 0..15.
BoardCase carDvr(uint32_t id, const std::string& chips, bool ntsc)
{
    BoardCase b;
    b.chips = chips;
    b.ntsc = ntsc;
    ChainCase& c = b.chain;
    c.name = "uc" + std::to_string(id) + "_" + chips + (ntsc ? "_ntsc" : "_pal");
    c.id = id;
    c.options = {"--capture-channels=8", "--main-streams=5", "--dec=720x576:B"};
    c.except.links = {0x16u};  // the DSP OSD is the process link of 0x20000013
    c.vpssBefore = {0xa002u, 0xa001u, 0xa000u};
    c.videoBefore = {0x9008u};
    c.engineMap = uctest::codecEngineMap({{uctest::stride(0, 1, 16), uctest::stride(0, 1, 16)}, {}, {}});
    // Five encoder channels: 0 the 2 x 2 mosaic of port 1 (capture
    // channels 4..7, checked on its own), 1..4 port 0's channels 0..3 at full size;
    // channel 2 is disabled, 3 runs at 5 frames a second.
    const int h = ntsc ? 480 : 576;
    c.encoders = {{1, 720, h, 0}, {3, 720, h, 2}, {4, 720, h, 3}};
    // PAL inputs: the first build switches the SD output to PAL, the second finds it so.
    c.cyclesMayDiffer = !ntsc;
    return b;
}

// Use case 11: sixteen 960H inputs over four ports (four TVP5158), previews,
// D1, CIF, full-size and QCIF encode streams, four decode channels;
// engine e takes the channels e, e+3, ...
BoardCase hybridDvr(bool osdScd)
{
    BoardCase b;
    b.chips = "tvp5158";
    b.ntsc = true;
    ChainCase& c = b.chain;
    c.name = std::string("uc11_") + (osdScd ? "osd_scd" : "clear");
    c.id = 11;
    const std::string flag = osdScd ? "1" : "0";
    c.options = {"--osdEnable=" + flag, "--scdEnable=" + flag, "--capture-channels=16", "--main-streams=2",
                 "--sub-streams=2", "--extra-count=2", "--display=0:13"};
    for (int i = 0; i < 4; ++i)
        c.options.push_back("--dec=960x576:B");
    c.except.links = {0x16u};  // the DSP OSD is the process link of 0x20000013
    c.vpssBefore = {0xa002u, 0xa001u, 0xa000u};
    c.videoBefore = {0x9008u};
    c.engineMap = uctest::codecEngineMap({{uctest::stride(0, 3, 22), uctest::stride(0, 3, 7)},
                                          {uctest::stride(1, 3, 21), uctest::stride(1, 3, 7)},
                                          {uctest::stride(2, 3, 21), uctest::stride(2, 3, 6)}});
    // Two main, two secondary and two extra channels: entries 0..3, then
    // (no MJPEG) 4 and 5 empty, the extras at 6 and 7; channels 0..15 are
    // the D1 streams of capture channels 0..15, 960 x 480 from 960H NTSC.
    for (uint32_t ch : {0u, 1u, 2u, 3u, 6u, 7u})
        c.encoders.push_back({ch, 960, 480, ch});
    return b;
}

BoardCase hybridDvrPal()
{
    BoardCase b = hybridDvr(true);
    b.chain.name = "uc11_pal";
    b.ntsc = false;
    for (auto& e : b.chain.encoders)
        e.height = 576;
    // The first build switches the SD output to PAL, the second finds it so.
    b.chain.cyclesMayDiffer = true;
    return b;
}

BoardCase hybridDvrMosaic()
{
    BoardCase b = hybridDvr(true);
    b.chain.name = "uc11_mosaic";
    b.chain.options.insert(b.chain.options.end(),
                           {"--mosaic=200:0:1x1:0", "--mosaic=300:3:4x4", "--mosaic=400:3:1x1:16"});
    return b;
}

std::vector<BoardCase> cases()
{
    BoardCase uc14;
    uc14.chain = hybridEncode();
    // Use case 17 and the hybrid DVR with OSD and SCD also with AV sync on.
    BoardCase uc17 = carDvr(17, "tvp5158", true);
    uc17.chain.options.push_back("--avsyncEnable=1");
    BoardCase uc11 = hybridDvr(true);
    uc11.chain.options.push_back("--avsyncEnable=1");
    return {uc14, carDvr(12, "tw2968", true), carDvr(12, "tw2968", false), carDvr(12, "tvp5158", true),
            carDvr(12, "tvp5158", false), uc17,
            uc11, hybridDvr(false), hybridDvrPal(), hybridDvrMosaic()};
}

// Bad input: each reported by the framework's assertion naming the
// builder's source file and condition; the run goes on, deletes every link
// it created and leaks nothing.
struct BadInput {
    std::string name;
    uint32_t id;
    std::string chips;
    std::vector<std::string> options;
    std::string assertion;  // "<file>|<function>|" ... ":: <condition>" pieces that must show
    std::string condition;
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class HybridBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(HybridBadInput, IsReportedAndNothingIsLeft)
{
    const BadInput& c = GetParam();
    uctest::UseCaseBoard board;
    if (!c.chips.empty())
        board.writeEtc("chips.conf", "chips=" + c.chips + "\n");
    std::vector<std::string> options = {"--usecase=" + std::to_string(c.id), "--cycles=1", "--run-ms=500",
                                        "--expect-asserts=100"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const auto run = board.run(options);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_GE(run.report.number({"assertions"}, 0), 1u);
    const std::string line = " ASSERT (" + c.assertion;
    const auto at = run.output.find(line);
    ASSERT_NE(at, std::string::npos) << run.output;
    EXPECT_NE(run.output.find(":: " + c.condition, at), std::string::npos) << run.output;
    EXPECT_EQ(run.report.value({"cycle", "1", "leaks"}), "0");
    EXPECT_EQ(uctest::joinedProblems(uctest::checkDeleteCycles(run)), "");
}

std::vector<BadInput> badInputs()
{
    std::vector<std::string> dvr11 = {"--osdEnable=1", "--scdEnable=1", "--capture-channels=16", "--main-streams=2",
                                      "--sub-streams=2"};
    for (int i = 0; i < 4; ++i)
        dvr11.push_back("--dec=960x576:B");
    // 16 main and 16 secondary streams with their MJPEG copies leave 16
    // encoder channels: 30 extra ones do not fit.
    BadInput extra{"uc11_extra_count_30", 11, "tvp5158", dvr11, "multich_hybrid_dvr.c|", "numEncCh <= ENC_LINK_MAX_CH"};
    extra.options.insert(extra.options.end(), {"--main-streams=16", "--sub-streams=16", "--mjpegEnable=1",
                                               "--extra-count=30"});
    BadInput hdmi720{"uc11_hdmi_720p", 11, "tvp5158", dvr11, "multich_hybrid_dvr.c|",
                     "(outWidth == 1920) && (outHeight == 1080)"};
    hdmi720.options.push_back("--display=0:9");
    return {
        {"uc12_40_main_40_sub", 12, "tvp5158", {"--main-streams=40", "--sub-streams=40", "--dec=720x576:B"},
         "multich_car_dvr.c|", "numEncCh <= ENC_LINK_MAX_CH"},
        {"uc12_no_decoder_chip", 12, "none", {"--main-streams=2", "--dec=720x576:B"},
         "multich_car_dvr.c|multich_cardvr_get_videodecoder_device_id|412)", "deviceId != ~0u"},
        extra,
        hdmi720,
    };
}

INSTANTIATE_TEST_SUITE_P(Stock, HybridBadInput, ::testing::ValuesIn(badInputs()),
                         [](const ::testing::TestParamInfo<BadInput>& i) { return i.param.name; });

INSTANTIATE_TEST_SUITE_P(Stock, HybridUseCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<BoardCase>& i) { return i.param.chain.name; });

}  // namespace
