// The interlaced, capture-encode-display, decode-display, capture-display,
// custom and HD-SDI chains run through mfwusecase, one board root a case:
// the shared checks (both ends of every connection, the pre-create
// commands, the engine map, two create/delete cycles leaving nothing
// behind) and what each chain delivers.
#include "chain_case.h"

#include "stamp/stamp.h"
#include "stamped_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using uctest::ChainCase;
using uctest::codecEngineMap;
using uctest::stride;

constexpr uint32_t kDisplayConfig = 0xa002u, kDetectBoard = 0xa001u, kResetDevices = 0xa000u, kVpss9009 = 0x9009u;
constexpr uint32_t kEngineMap = 0x9008u, kStatisticsOn = 0x9000u;
constexpr uint32_t kFeedSource = 40;

std::vector<uint32_t> range(uint32_t first, uint32_t count) { return stride(first, 1, count); }

using Creates = std::map<std::string, std::vector<uint32_t>>;  // per core, in order

// A row: the chain case, the board files it needs, the creates per core and
// the records its chain's text gives, and the checks of its own on what the
// run left.
struct Row {
    ChainCase chain;
    std::vector<std::pair<std::string, std::string>> etc;
    Creates creates;
    // Whole create records: the words the chain's text gives, zero elsewhere.
    std::vector<uctest::Record> records;
    void (*check)(const uctest::CaseRun&) = nullptr;
    // Commands after the first create, in this order on their links' cores
    // (others may come between): link, command, leading payload words.
    struct Control {
        uint32_t link, cmd;
        std::vector<uint32_t> words;
    };
    std::vector<Control> controls;
    // Decode channels fed a stamped stream each (codec letter; 'B' H.264,
    // else MJPEG), channel c stamped with source 40 + c.
    std::string feeds;
};

std::string hex(uint32_t v) { return uctest::hexId(v); }

void expectCreatesAndControls(const uctest::Journals& created, const Row& row)
{
    for (const auto& [core, ids] : row.creates) {
        std::vector<std::string> got, want;
        for (uint32_t id : uctest::createOrder(created.at(core)))
            got.push_back(hex(id));
        for (uint32_t id : ids)
            want.push_back(hex(id));
        EXPECT_EQ(got, want) << core << " creates";
    }
    // Each expected command after the previous one found on its core.
    std::map<std::string, size_t> from;
    for (const auto& want : row.controls) {
        const uint32_t kind = want.link >> 28;
        const std::string core = kind == 1 ? "video" : kind == 2 ? "vpss" : "dsp";
        const auto& entries = created.at(core);
        size_t at = from[core];
        if (at == 0)
            while (at < entries.size() && entries[at].kind != "create")
                ++at;
        bool found = false;
        for (; at < entries.size() && !found; ++at) {
            const auto& e = entries[at];
            if (e.kind != "control" || e.linkId != want.link || e.cmd != want.cmd || e.payload.size() < 4 * want.words.size())
                continue;
            found = true;
            for (size_t i = 0; found && i < want.words.size(); ++i)
                found = e.word(4 * i) == want.words[i];
        }
        EXPECT_TRUE(found) << hex(want.link) << " command " << hex(want.cmd) << " with its payload, in order";
        if (found)
            from[core] = at;
    }
}

void PrintTo(const Row& r, std::ostream* os) { *os << r.chain.name; }

class ChainRowsB : public ::testing::TestWithParam<Row> {};

TEST_P(ChainRowsB, RunsEndToEndOverTwoCycles)
{
    const Row& row = GetParam();
    uctest::UseCaseBoard board;
    for (const auto& [name, text] : row.etc)
        board.writeEtc(name, text);
    ChainCase chain = row.chain;
    for (size_t c = 0; c < row.feeds.size(); ++c) {
        kcap::test::StampedStreamSpec spec;
        spec.codec = row.feeds[c] == 'B' ? kcap::test::StreamCodec::H264 : kcap::test::StreamCodec::Mjpeg;
        spec.source = kFeedSource + static_cast<uint32_t>(c);
        spec.count = 25;
        spec.width = 352;
        spec.height = 288;
        const auto stream = kcap::test::makeStampedStream(spec, board.root());
        ASSERT_EQ(stream.error, "");
        std::vector<std::vector<uint8_t>> frames;
        for (const auto& f : stream.frames)
            frames.push_back(f.data);
        const std::string path = board.root() + "/feed" + std::to_string(c) + ".bin";
        ASSERT_TRUE(uctest::writeFeed(path, frames));
        chain.options.push_back(std::string("--dec=720x576:") + row.feeds[c] + ":25:" + path);
    }
    const uctest::CaseRun run = uctest::runChainCase(chain, board);
    if (run.exitCode != 0 || run.cycles != 2u)
        return;
    const uctest::Journals created = run.phaseJournals(1, "journal_begin", "journal_created");
    expectCreatesAndControls(created, row);
    uctest::expectRecords(created, row.records);
    if (row.check)
        row.check(run);
}

// Link ids.
constexpr uint32_t kCapture = 0x20000021u, kNsf = 0x20000022u, kDei26 = 0x20000026u, kDei28 = 0x20000028u,
                   kDei29 = 0x20000029u, kScaler34 = 0x20000034u, kScaler35 = 0x20000035u, kMpScaler = 0x20000037u,
                   kNullSource = 0x20000007u, kSelect1c = 0x2000001cu, kSelect1d = 0x2000001du;
constexpr uint32_t kDup0a = 0x2000000au, kDup0b = 0x2000000bu, kDup0c = 0x2000000cu;
constexpr uint32_t kMerge0e = 0x2000000eu, kMerge0f = 0x2000000fu, kMerge10 = 0x20000010u, kMerge11 = 0x20000011u,
                   kMerge12 = 0x20000012u;
constexpr uint32_t kSwMs30 = 0x20000030u, kSwMs31 = 0x20000031u;
constexpr uint32_t kNone = 0xffffffffu;
constexpr uint32_t kHdmi = 0x2000002au, kDvo2 = 0x2000002bu, kSd = 0x2000002cu, kNullLink = 0x20000004u;
constexpr uint32_t kIpcOutVpss = 0x20000000u, kIpcInVpss = 0x20000002u, kFramesOut13 = 0x20000013u,
                   kFramesOut14 = 0x20000014u, kFramesInFromHost = 0x20000016u;
constexpr uint32_t kIpcInVideo = 0x10000002u, kIpcOutVideo = 0x10000000u, kEnc = 0x10000021u, kDec = 0x10000022u,
                   kBitsOutVideo = 0x10000018u, kBitsInVideo = 0x1000001au;
constexpr uint32_t kFramesInDsp = 0x16u, kAlg = 0x21u, kBitsOutDsp = 0x18u;
constexpr uint32_t kHostFramesOut = 0x30000013u, kHostFramesIn = 0x30000016u, kHostBitsOut = 0x30000018u,
                   kHostBitsIn = 0x3000001au;

// Record offsets: IPC links (next links from 8, flags at 44, 48, 52),
// SWMS (input at 36, display at 44, tail words from 1468), display inputs
// at 8 and 16, capture ports every 72 bytes from 4 and tail words from 308.
constexpr size_t kIpcProcessLink = 36;
constexpr size_t kSwMsIn = 36, kSwMsResId = 1468;
size_t port(uint32_t k, uint32_t word) { return 4 + 72 * k + 4 * word; }
constexpr size_t kCaptureNext = 292, kCaptureTail = 308;


using uctest::decoderRecord;
using uctest::dupRecord;
using uctest::displayRecord;
using uctest::ipcLink;
using uctest::mergeRecord;
using uctest::Record;
using uctest::record;

// The capture record's PAL flag where the chips detect the board's PAL inputs.
constexpr uint32_t kPal = 1;
constexpr uint32_t kRes1080 = 13, kResNtsc = 0;  // the display parameters' defaults: HDMI and DVO2, SD

// An encoder record fed by VIDEO-M3 IPC-in 0x10000002 and feeding IpcBits-out
// 0x10000018: H.264 channels 0..n-1 and the per-class buffer counts.
Record encoderRecord(uint32_t n, std::vector<uint32_t> buffers)
{
    Record enc = record("video", kEnc, 5672).run(0, {kIpcInVideo, 0, kBitsOutVideo});
    for (uint32_t ch = 0; ch < n; ++ch)
        uctest::h264Entry(enc, ch, uctest::defaultBitRate(ch));
    uint32_t at = 5644;
    for (uint32_t b : buffers)
        enc.set(at, b), at += 4;
    return enc;
}

// An SWMS record: words 0 and 1, its input and display, the resolution id
// of the default layout and the output resolution; +1476 1, +1480 a display
// module word, +1484 0 and +1500 1 (initialised); the default layout from
// the display device's stored mosaic.
Record swMsRecord(uint32_t link, uint32_t second, uint32_t prev, uint32_t prevQueue, uint32_t display, uint32_t resId,
                  uint32_t res)
{
    Record m = record("vpss", link, 1508).run(0, {1, second}).run(kSwMsIn, {prev, prevQueue, display});
    uctest::setStoredMosaicLayout(m);
    return m.run(kSwMsResId, {resId, res, 1}).any(1480).set(1500, 1);
}

// Each decode channel's stream carries stamps of its own source (40 + c);
// a display's picture shows that stamp in each window of the SWMS channel
// the decoder-to-display map gives it (channel c on SWMS channel c).

// The windows of the last layout (of cycle 2) the SWMS link got, its create
// record's or the latest 0x8000's, in window order: SWMS channel and
// rectangle.
std::vector<std::pair<uint32_t, stamp::Rect>> lastLayout(const uctest::CaseRun& run, uint32_t swMs)
{
    std::vector<uint8_t> layout;
    const auto journals = run.phaseJournals(2, "journal_begin", "journal_end");
    for (const auto& e : journals.at("vpss"))
        if (e.linkId == swMs && e.kind == "create" && e.payload.size() >= 48 + 1420)
            layout.assign(e.payload.begin() + 48, e.payload.begin() + 48 + 1420);
        else if (e.linkId == swMs && e.kind == "control" && e.cmd == 0x8000u)
            layout = e.payload;
    std::vector<std::pair<uint32_t, stamp::Rect>> windows;
    if (layout.size() != 1420u)
        return windows;
    auto word = [&](size_t at) {
        return uint32_t(layout[at]) | uint32_t(layout[at + 1]) << 8 | uint32_t(layout[at + 2]) << 16 |
               uint32_t(layout[at + 3]) << 24;
    };
    for (uint32_t w = 0; w < std::min<uint32_t>(word(4), 16); ++w) {
        const size_t at = 8 + 32 * w;  // channel, two words, x, y, width, height
        windows.push_back({word(at), {int(word(at + 12)), int(word(at + 16)), int(word(at + 20)), int(word(at + 24))}});
    }
    return windows;
}

// Display n's last picture shows in every window of the SWMS link's last
// layout whose channel is one of the fed decode channels (0 .. channels - 1)
// that channel's stamp; returns the channels so shown.
std::set<uint32_t> expectWindowsShowDecodeStamps(const uctest::CaseRun& run, uint32_t swMs, int display,
                                                 uint32_t channels)
{
    SCOPED_TRACE("display " + std::to_string(display));
    std::set<uint32_t> shown;
    const auto windows = lastLayout(run, swMs);
    EXPECT_FALSE(windows.empty()) << "no layout of " << hex(swMs);
    const auto shot =
        kcap::test::readDisplaySnapshot(run.root + "/var/run/display/display" + std::to_string(display) + ".ppm");
    EXPECT_TRUE(shot.ok());
    if (!shot.ok())
        return shown;
    for (size_t w = 0; w < windows.size(); ++w) {
        const auto& [c, rect] = windows[w];
        if (c >= channels)
            continue;
        SCOPED_TRACE("window " + std::to_string(w) + ", decode channel " + std::to_string(c));
        EXPECT_LE(rect.x + rect.width, shot.width);
        EXPECT_LE(rect.y + rect.height, shot.height);
        if (rect.x + rect.width > shot.width || rect.y + rect.height > shot.height)
            continue;
        stamp::Stamp st;
        if (stamp::read(shot.luma.data(), shot.width, rect, &st))
            EXPECT_EQ(st.source, kFeedSource + c);
        else
            ADD_FAILURE() << "no stamp in the window";
        shown.insert(c);
    }
    return shown;
}

void expectDecodeStampsShown(const uctest::CaseRun& run, uint32_t channels)
{
    for (uint32_t c = 0; c < channels; ++c)
        EXPECT_GT(run.report.number({"cycle", "2", "decoder", std::to_string(c), "sent"}), 0u) << "decode channel " << c;
    const std::set<uint32_t> shown = expectWindowsShowDecodeStamps(run, kSwMs30, 0, channels);
    for (uint32_t c = 0; c < channels; ++c)
        EXPECT_TRUE(shown.count(c)) << "no window shows SWMS channel " << c;
}

// ---- use case 4: host streams decoded and shown on up to numSwMs mosaics ------------------------

// Whole create records as the chains' descriptions give them: every word no
// builder writes is zero.
using uctest::Record;
using uctest::record;

// A flag of the system parameters the run took.
uint32_t param(const uctest::CaseRun& run, const std::string& name)
{
    return static_cast<uint32_t>(run.report.number({"param", name}, 99));
}

// An IPC link record: input {prev, queue}, the outputs in queue order and the
// notify flags {next, previous, no-notify}. Next-link slots past the outputs
// are open (none: -1 or never written).
Record ipcLink(const std::string& core, uint32_t link, uint32_t prev, uint32_t prevQueue, std::vector<uint32_t> next,
               std::vector<uint32_t> notify)
{
    Record r = record(core, link, 92);
    r.set(0, prev).set(4, prevQueue).set(32, static_cast<uint32_t>(next.size()));
    for (uint32_t q = 0; q < next.size(); ++q)
        r.set(8 + 4 * q, next[q]);
    r.any(8 + 4 * static_cast<uint32_t>(next.size()), 6 - static_cast<uint32_t>(next.size()));
    return r.run(44, {notify.at(0), notify.at(1), notify.at(2)});
}


// The layout the display parameters' stored mosaic gives (1080p60 on HDMI
// and DVO2, NTSC on SD): one window at the origin of the output's size
// showing channel 0, 30 frames a second.
void storedLayout(Record& swMs, uint32_t width, uint32_t height)
{
    swMs.run(48, {0, 1, 0, 0, 0, 0, 0, width, height, 0}).set(48 + 1416, 30);
}

// Mosaics on HDMI and DVO2 (numSwMs up to 2). Each decode channel (the host
// stream's size 720 x 576, 25 frames a second, the decoder parameters'
// default bit rate and zero carried words) with its format by codec letter:
// 'B' 9, 'X' 6, 'M' 24.
std::vector<Record> decodeDisplayRecords(uint32_t numSwMs, const std::string& feeds)
{
    std::vector<Record> v;
    v.push_back(ipcLink("video", kBitsInVideo, kHostBitsOut, 0, {kDec}, {1, 0, 1}));
    Record dec = decoderRecord(kDec, kBitsInVideo, kIpcOutVideo);
    for (uint32_t c = 0; c < feeds.size(); ++c) {
        const uint32_t format = feeds[c] == 'B' ? 9 : feeds[c] == 'X' ? 6 : 24;
        dec.run(12 + 56 * c, {format, 3, 720, 576, 0, 25, 2000000, 1, 0, kNone, 1, 0});
    }
    v.push_back(dec);
    v.push_back(ipcLink("video", kIpcOutVideo, kDec, 0, {kIpcInVpss}, {1, 1, 0}));
    v.push_back(ipcLink("vpss", kIpcInVpss, kIpcOutVideo, 0, {kMpScaler}, {1, 1, 0}));
    v.push_back(record("vpss", kMpScaler, 24).run(0, {kIpcInVpss, 0, kDup0a, 0, 4, 0}));
    std::vector<uint32_t> outputs;
    for (uint32_t i = 0; i < numSwMs; ++i)
        outputs.push_back(kSwMs30 + i);
    v.push_back(uctest::dupRecord(kDup0a, kMpScaler, 0, outputs));
    const std::vector<std::vector<uint32_t>> head = {{2, 4, 7}, {2, 6, 5}};
    for (uint32_t i = 0; i < numSwMs; ++i) {
        const uint32_t swMs = kSwMs30 + i, display = kHdmi + i;
        Record m = record("vpss", swMs, 1508).run(0, {head.at(i)[0], head.at(i)[1], head.at(i)[2]}).run(20, {0, 4});
        m.run(36, {kDup0a, i, display}).run(1468, {13, 13, 1}).any(1480).run(1484, {255, 7, 0, 1, 1});
        storedLayout(m, 1920, 1080);  // devices 0 and 2 alike
        v.push_back(m);
        v.push_back(uctest::displayRecord(display, swMs, 13));
    }
    return v;
}

// The row's three fed channels: H.264, then the two other letters.
void checkDecodeDisplay(const uctest::CaseRun& run)
{
    expectDecodeStampsShown(run, 3);
    uctest::expectRecords(run.phaseJournals(1, "journal_begin", "journal_created"),
                          decodeDisplayRecords(param(run, "numSwMs"), "BMX"));
}

Row decodeDisplay(const std::string& name, uint32_t numSwMs, const std::string& feeds)
{
    Row r;
    ChainCase& c = r.chain;
    c.name = name;
    c.id = 4;
    // HDMI's default layout shows channel 0 alone: a 2 x 2 mosaic shows all three.
    c.options = {"--numSwMs=" + std::to_string(numSwMs), "--mosaic=100:0:2x2:0,1,2,0"};
    r.feeds = feeds;
    r.check = checkDecodeDisplay;
    c.vpssBefore = {kDisplayConfig, kDetectBoard, kResetDevices, kVpss9009};
    c.videoBefore = {kEngineMap};
    // Decode only: 50 channels interleaved over the three engines.
    c.engineMap = codecEngineMap({{{}, stride(0, 3, 17)}, {{}, stride(1, 3, 17)}, {{}, stride(2, 3, 16)}});
    r.creates["video"] = {kBitsInVideo, kDec, kIpcOutVideo};
    r.creates["vpss"] = {kIpcInVpss, kMpScaler, kDup0a};
    for (uint32_t i = 0; i < numSwMs; ++i)
        r.creates["vpss"].push_back(kSwMs30 + i);
    for (uint32_t i = 0; i < numSwMs; ++i)
        r.creates["vpss"].push_back(kHdmi + i);
    r.creates["dsp"] = {};
    return r;
}

// ---- use case 5: capture, NSF, two DEIs, mosaics on HDMI, DVO2 and SD -----------------------------
// Four ports; the PAL flag from the inputs (the board's default, PAL).
std::vector<Record> captureDisplayRecords()
{
    std::vector<Record> v;
    Record cap = record("vpss", kCapture, 340).set(0, 4u << 16 | 1);
    for (uint32_t k = 0; k < 4; ++k)
        cap.run(port(k, 0), {k, 0x400, 6, 0x203, 1, 1}).set(port(k, 16), 1);
    v.push_back(cap.set(kCaptureNext, kNsf).run(kCaptureTail, {0, 0, 0, 1, 0, 0, 0, 0}));
    v.push_back(record("vpss", kNsf, 40).run(0, {kCapture, 0, 2, kDei26, kDei28, 0, 0, 0, 30, 30}));
    Record null = record("vpss", kNullSource, 3088).run(0, {kMerge0e, 16}).set(3080, 33);
    for (uint32_t c = 0; c < 16; ++c)
        null.run(8 + 48 * c + 8, {7, 0, 48, 32, 720, 576, 768, 768, 0, 1});
    v.push_back(null);
    for (uint32_t i = 0; i < 2; ++i) {
        // Queue 0 (not enabled) half size, queue 1 full size.
        Record d = uctest::deiRecord(i ? kDei28 : kDei26, kNsf, i).run(8, {kNullLink, kMerge0e}).set(32, 1);
        for (uint32_t c = 0; c < 8; ++c)
            d.run(76 + 20 * c, {1, 1, 2, 1, 2});
        v.push_back(d);
    }
    v.push_back(uctest::mergeRecord(kMerge0e, {{kDei26, 1}, {kDei28, 1}, {kNullSource, 0}}, kDup0a));
    v.push_back(uctest::dupRecord(kDup0a, kMerge0e, 0, {kSwMs30, kSwMs31, kSd}));
    for (uint32_t i = 0; i < 2; ++i) {
        // Both take VDIS device 0's stored layout.
        Record m = record("vpss", kSwMs30 + i, 1508).run(0, {1, 5}).run(36, {kDup0a, i, kHdmi + i});
        storedLayout(m, 1920, 1080);
        v.push_back(m.run(1468, {13, 13, 1}).any(1480).set(1484, 0).set(1500, 1));
        v.push_back(uctest::displayRecord(kHdmi + i, kSwMs30 + i, 13));
    }
    v.push_back(uctest::displayRecord(kSd, kDup0a, 0).set(12, 2));
    return v;
}

void checkCaptureDisplay(const uctest::CaseRun& run)
{
    uctest::expectRecords(run.phaseJournals(1, "journal_begin", "journal_created"), captureDisplayRecords());
}

Row captureDisplay()
{
    Row r;
    ChainCase& c = r.chain;
    c.name = "uc5";
    c.id = 5;
    c.vpssBefore = {kDisplayConfig, kDetectBoard, kResetDevices};
    // No engine map and no link on VIDEO-M3: its only message is the
    // statistics switch sent after the creates.
    c.videoBefore = {kStatisticsOn};
    r.creates["vpss"] = {kCapture, kNsf, kDei26, kDei28, kNullSource, kMerge0e, kDup0a, kSwMs30, kSwMs31, kHdmi, kDvo2, kSd};
    r.creates["video"] = {};
    r.creates["dsp"] = {};
    r.check = checkCaptureDisplay;
    return r;
}

// ---- use case 1: interlaced capture encoded field-based, up to three mosaics ----------------------
Row interlaced(uint32_t numSwMs)
{
    Row r;
    ChainCase& c = r.chain;
    c.name = "uc1_numSwMs" + std::to_string(numSwMs);
    c.id = 1;
    // Four encoder channels: the encoder drops the rest of the sixteen.
    c.options = {"--numSwMs=" + std::to_string(numSwMs), "--secondaryStreamEnable=0", "--main-streams=4"};
    c.vpssBefore = {kDisplayConfig, kDetectBoard, kResetDevices};
    c.videoBefore = {kEngineMap};
    c.engineMap = codecEngineMap({{range(0, 10), {}}, {range(16, 16), range(0, 12)}, {range(10, 6), range(12, 4)}});
    // The SD display's second input names a duplicator queue that does not
    // name it back.
    c.except.inputs = {{kSd, 1}};
    // Without mosaics the display-side merge still names SWMS 0, which is
    // never created: the merge drops what it would send there.
    if (numSwMs == 0)
        c.except.links = {kMerge0f};
    // Not de-interlaced: each channel's stream decodes to its input's two
    // fields, 720 x 576 (the chips report PAL).
    c.encoders = {{0, 720, 576, 0}, {3, 720, 576, 3}};

    auto& vpss = r.creates["vpss"];
    vpss = {kCapture, kDup0a, kNsf, kMerge0e, kIpcOutVpss, kIpcInVpss, kMerge0f};
    if (numSwMs > 1)
        vpss.push_back(kDup0b);
    for (uint32_t k = 0; k < numSwMs; ++k) {
        vpss.push_back(kSwMs30 + k);
        vpss.push_back(kHdmi + k);
    }
    r.creates["video"] = {kIpcInVideo, kEnc, kBitsOutVideo, kBitsInVideo, kDec, kIpcOutVideo};
    r.creates["dsp"] = {};
    r.controls = {{kMerge0f, 0x7001u, {kIpcInVpss, 0, 0}}};
    std::vector<Record>& v = r.records;
    // No chip of the kind the chain names answers on this board: no input
    // is detected and the PAL flag follows the descriptions' TV system (2).
    Record cap = record("vpss", kCapture, 340).set(0, 4u << 16);
    for (uint32_t k = 0; k < 4; ++k)
        cap.run(port(k, 0), {k, 0x400, 6, 0x203, 1, 1, 0, 0, 0, 0}).set(port(k, 16), 1);
    v.push_back(cap.set(kCaptureNext, kDup0a).run(kCaptureTail, {0, 0, 1, 1, 12, 0, 0, 0}));
    v.push_back(dupRecord(kDup0a, kCapture, 0, {kMerge0f, kNsf}));
    v.push_back(record("vpss", kNsf, 40).run(0, {kDup0a, 1, 1, kMerge0e, 0, 1, 0, 0, 30, 30}));
    v.push_back(mergeRecord(kMerge0e, {{kNsf, 0}}, kIpcOutVpss));
    v.push_back(ipcLink("vpss", kIpcOutVpss, kMerge0e, {kIpcInVideo}, {0, 1, 1}));
    v.push_back(ipcLink("video", kIpcInVideo, kIpcOutVpss, {kEnc}, {1, 0, 1}));
    v.push_back(encoderRecord(4, {6, 6}));
    v.push_back(ipcLink("video", kBitsOutVideo, kEnc, {kHostBitsIn}, {0, 1, 1}));
    // Decode side: no decode channel, every decoder entry its default.
    v.push_back(ipcLink("video", kBitsInVideo, kHostBitsOut, {kDec}, {1, 0, 1}));
    v.push_back(decoderRecord(kDec, kBitsInVideo, kIpcOutVideo));
    v.push_back(ipcLink("video", kIpcOutVideo, kDec, {kIpcInVpss}, {0, 1, 1}));
    v.push_back(ipcLink("vpss", kIpcInVpss, kIpcOutVideo, {kMerge0f}, {1, 0, 1}));
    v.push_back(mergeRecord(kMerge0f, {{kDup0a, 0}, {kIpcInVpss, 0}}, numSwMs > 1 ? kDup0b : kSwMs30));
    std::vector<uint32_t> swMs;
    for (uint32_t k = 0; k < numSwMs; ++k)
        swMs.push_back(kSwMs30 + k);
    if (numSwMs > 1)
        v.push_back(dupRecord(kDup0b, kMerge0f, 0, swMs));
    // SWMS k takes the default layout of display device k; HDMI and DVO2
    // 1080p, the SD output the display parameters' NTSC.
    const uint32_t second[3] = {1, 2, 5}, resId[3] = {13, 13, 1}, res[3] = {kRes1080, kRes1080, kResNtsc};
    for (uint32_t k = 0; k < numSwMs; ++k) {
        v.push_back(swMsRecord(kSwMs30 + k, second[k], numSwMs > 1 ? kDup0b : kMerge0f, numSwMs > 1 ? k : 0,
                               kHdmi + k, resId[k], res[k]));
        Record d = displayRecord(kHdmi + k, kSwMs30 + k, res[k]);
        if (k == 2)
            d.set(0, 2).run(16, {kDup0a, 2});
        v.push_back(d);
    }
    return r;
}

// The data checks read the second cycle, whose links start warm.
// Every frame of host channel ch reached the host carrying a stamp of
// capture channel `source`, frame numbers rising from frame to frame.
void expectHostStamps(const uctest::CaseRun& run, uint32_t ch, uint32_t source)
{
    SCOPED_TRACE("host channel " + std::to_string(ch));
    const auto line = run.report.find({"cycle", "2", "host_frames", std::to_string(ch)});
    ASSERT_EQ(line.size(), 1u);
    // frames N stamped S first src:frame last src:frame other_source K
    // not_rising R format F
    const std::vector<std::string>& w = line[0];
    ASSERT_EQ(w.size(), 14u);
    ASSERT_EQ(w[0], "frames");
    EXPECT_GT(std::stoul(w[1]), 1u);
    EXPECT_EQ(w[2] + " " + w[3], "stamped " + w[1]) << "every frame stamped";
    auto stampOf = [](const std::string& word) {
        const size_t colon = word.find(':');
        return std::make_pair(std::stoul(word.substr(0, colon)), std::stoul(word.substr(colon + 1)));
    };
    const auto first = stampOf(w[5]), last = stampOf(w[7]);
    EXPECT_EQ(first.first, source);
    EXPECT_EQ(last.first, source);
    EXPECT_GT(last.second, first.second);
    EXPECT_EQ(w[8] + " " + w[9], "other_source 0");
    EXPECT_EQ(w[10] + " " + w[11], "not_rising 0");
}

// Every preview channel's frames reach the host with their own capture
// stamp and go back through the host frames-out link.
void expectHostLoop(const uctest::CaseRun& run, uint32_t channels)
{
    for (uint32_t ch = 0; ch < channels; ++ch)
        expectHostStamps(run, ch, ch);
    EXPECT_TRUE(run.report.find({"cycle", "2", "host_frames", std::to_string(channels)}).empty());
    const auto loop = run.report.find({"cycle", "2", "host_loop"});
    ASSERT_EQ(loop.size(), 1u);
    ASSERT_EQ(loop[0].size(), 4u);  // sent N returned M
    EXPECT_GT(std::stoul(loop[0][1]), 0u);
    EXPECT_GT(std::stoul(loop[0][3]), 0u);
    EXPECT_LE(std::stoul(loop[0][3]), std::stoul(loop[0][1]));
}

// SCD results arrive for each channel the algorithm link counts, none for
// others.
void expectScd(const uctest::CaseRun& run, uint32_t channels)
{
    for (uint32_t ch = 0; ch < channels; ++ch)
        EXPECT_GT(run.report.number({"cycle", "2", "scd", std::to_string(ch), "results"}), 0u) << "SCD channel " << ch;
    EXPECT_TRUE(run.report.find({"cycle", "2", "scd", std::to_string(channels)}).empty());
}

void checkUc2Dsp(const uctest::CaseRun& run) {
    expectHostLoop(run, 16);
    expectScd(run, 16);
}
void checkUc2(const uctest::CaseRun& run) {
    expectHostLoop(run, 16);
    expectScd(run, 0);
}
void checkUc3Dsp(const uctest::CaseRun& run) {
    expectHostLoop(run, 4);
    expectScd(run, 4);
}
void checkUc3(const uctest::CaseRun& run) {
    expectHostLoop(run, 4);
    expectScd(run, 0);
}

// ---- use cases 2 and 3: previews looped through the host to the displays -------------------------
Row captureEncodeDisplay(uint32_t id, bool dsp)
{
    Row r;
    ChainCase& c = r.chain;
    c.name = "uc" + std::to_string(id) + (dsp ? "_osd_scd" : "_no_dsp");
    c.id = id;
    c.options = {"--osdEnable=" + std::to_string(dsp), "--scdEnable=" + std::to_string(dsp),
                 "--secondaryStreamEnable=0", id == 2 ? "--main-streams=1" : "--main-streams=3"};
    c.vpssBefore = {kDisplayConfig, kDetectBoard, kResetDevices, kVpss9009};
    c.videoBefore = {kEngineMap};
    if (id == 2)
        c.engineMap = codecEngineMap({{stride(0, 2, 24), {}}, {stride(1, 2, 24), {}}, {}});
    else
        c.engineMap = codecEngineMap({{{0, 2}, {}}, {{1, 3}, {}}, {range(4, 8), {}}});
    // The DSP branch's frames-out link has the DSP frames-in link as its
    // process link; the host frames links have no journal.
    if (dsp)
        c.except.links = {kFramesOut13};
    const uint32_t encodeMerge = id == 2 ? kMerge0e : kMerge12;
    r.check = id == 2 ? (dsp ? checkUc2Dsp : checkUc2) : (dsp ? checkUc3Dsp : checkUc3);
    // Use case 2 encodes one channel (channel 0, DEI 0's full-size queue 1,
    // de-interlaced from the PAL fields); DEI 1's channels are seen on the
    // host loop.
    if (id == 2)
        c.encoders = {{0, 720, 576, 0}};
    // Use case 3 encodes three channels: 0 and 1 from DEI 0, 2 from DEI 1
    // (the third port's input), each de-interlaced from the 704 x 240
    // fields its port is scaled to; with the DSP branch each carries the
    // mark of its own channel.
    if (id == 3) {
        const int mark0 = dsp ? 0 : uctest::kNoMark, mark2 = dsp ? 2 : uctest::kNoMark;
        c.encoders = {{0, 704, 480, 0, mark0}, {2, 704, 480, 2, mark2}};
    }

    auto& vpss = r.creates["vpss"];
    if (id == 2)
        vpss = {kCapture, kDup0a, kDup0b, kMerge10, kScaler34, kNsf, kDei26, kDei28, kMerge0f, kMerge0e};
    else
        vpss = {kCapture, kDup0a,    kDup0b,   kMerge0e, kMerge0f, kDei26, kDei28,
                kScaler34, kScaler35, kMerge10, kNsf,     kMerge11, kMerge12};
    if (dsp)
        vpss.push_back(kFramesOut13);
    if (id == 3)
        vpss.push_back(kDup0c);
    vpss.insert(vpss.end(), {kIpcOutVpss, kFramesOut14, kFramesInFromHost});
    if (id == 2)
        vpss.insert(vpss.end(), {kSwMs30, kHdmi});
    else
        vpss.insert(vpss.end(), {kHdmi, kDvo2});
    r.creates["video"] = {kIpcInVideo, kEnc, kBitsOutVideo};
    r.creates["dsp"] = {};
    if (dsp)
        r.creates["dsp"] = {kFramesInDsp, kAlg, kBitsOutDsp};

    std::vector<Record>& v = r.records;
    // Ports 0 and 1 on queue 0, ports 2 and 3 on queue 1; use case 3's
    // scaled to 704 x 240.
    Record cap = record("vpss", kCapture, 340).set(0, 4u << 16 | kPal);
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t q = k < 2 ? 0 : 1;
        if (id == 2)
            cap.run(port(k, 0), {k, 0x400, 6, 0x203, 1, 1, 0, 0, 0, q});
        else
            cap.run(port(k, 0), {k, 0x400, 6, 6, 1, 1, 0, 704, 240, q});
        cap.set(port(k, 16), 1);
    }
    cap.run(kCaptureNext, {kDup0a, kDup0b});
    if (id == 2)
        cap.run(kCaptureTail, {0, 0, 1, 1, 0, 0, 4, 0});
    else
        cap.run(kCaptureTail, {0, 1, 0, 0, 0, 0, 4, 0});
    v.push_back(cap);
    const uint32_t encodeIn = dsp ? kFramesOut13 : kIpcOutVpss;
    if (id == 2) {
        for (uint32_t i = 0; i < 2; ++i)
            v.push_back(dupRecord(kDup0a + i, kCapture, i, {i ? kDei28 : kDei26, kMerge10}));
        v.push_back(mergeRecord(kMerge10, {{kDup0a, 1}, {kDup0b, 1}}, kScaler34));
        // Half width, 60 fields in, 30 frames out.
        v.push_back(record("vpss", kScaler34, 60).run(0, {kMerge10, 0, kNsf, 0, 0, 1, 1, 2, 1, 1, 1, 0, 60, 30, 1}));
        v.push_back(record("vpss", kNsf, 40).run(0, {kScaler34, 0, 1, kMerge0e, 0, 1, 0, 6, 30, 30}));
        for (uint32_t i = 0; i < 2; ++i)
            v.push_back(uctest::deiRecord(i ? kDei28 : kDei26, kDup0a + i, 0)
                            .run(8, {kMerge0f, kMerge0e, kMerge0e})
                            .run(28, {1, 1, 1})
                            .set(916, 1));
        v.push_back(mergeRecord(kMerge0f, {{kDei26, 0}, {kDei28, 0}}, kFramesOut14));
        v.push_back(mergeRecord(kMerge0e, {{kDei26, 1}, {kDei28, 1}, {kNsf, 0}, {kDei26, 2}, {kDei28, 2}}, encodeIn));
        v.push_back(ipcLink("vpss", kFramesOut14, kMerge0f, {kHostFramesIn}, {0, 1, 1}));
        v.push_back(ipcLink("vpss", kFramesInFromHost, kHostFramesOut, {kSwMs30}, {1, 0, 1}));
        v.push_back(swMsRecord(kSwMs30, 5, kFramesInFromHost, 0, kHdmi, 13, kRes1080).run(1492, {1, 1}));
        v.push_back(displayRecord(kHdmi, kSwMs30, kRes1080));
    } else {
        for (uint32_t i = 0; i < 2; ++i)
            v.push_back(dupRecord(kDup0a + i, kCapture, i, {i ? kDei28 : kDei26, kMerge0e, kMerge0f}));
        v.push_back(mergeRecord(kMerge0e, {{kDup0a, 1}, {kDup0b, 1}}, kScaler34));
        v.push_back(mergeRecord(kMerge0f, {{kDup0a, 2}, {kDup0b, 2}}, kScaler35));
        for (uint32_t i = 0; i < 2; ++i)
            v.push_back(
                uctest::deiRecord(i ? kDei28 : kDei26, kDup0a + i, 0).run(8, {kMerge11, kMerge12}).run(28, {1, 1}));
        // 704 x 480 (mode 3) over the scaler's defaults, 30 frames in and out.
        for (uint32_t sc : {kScaler34, kScaler35})
            v.push_back(record("vpss", sc, 60).run(
                0, {sc == kScaler34 ? kMerge0e : kMerge0f, 0, kMerge10, 0, 0, 704, 480, 1, 1, 1, 0, 3, 30, 30, 1}));
        v.push_back(mergeRecord(kMerge10, {{kScaler34, 0}, {kScaler35, 0}}, kNsf));
        v.push_back(record("vpss", kNsf, 40).run(0, {kMerge10, 0, 1, kMerge12, 0, 1, 0, 4, 30, 30}));
        v.push_back(mergeRecord(kMerge11, {{kDei26, 0}, {kDei28, 0}}, kDup0c));
        v.push_back(mergeRecord(kMerge12, {{kDei26, 1}, {kDei28, 1}, {kNsf, 0}}, encodeIn));
        // The host-returned preview on HDMI, the direct one on DVO2.
        v.push_back(dupRecord(kDup0c, kMerge11, 0, {kFramesOut14, kDvo2}));
        v.push_back(ipcLink("vpss", kFramesOut14, kDup0c, {kHostFramesIn}, {0, 1, 1}));
        v.push_back(ipcLink("vpss", kFramesInFromHost, kHostFramesOut, {kHdmi}, {1, 0, 1}));
        v.push_back(displayRecord(kHdmi, kFramesInFromHost, kRes1080));
        v.push_back(displayRecord(kDvo2, kDup0c, kRes1080).set(12, 1));
    }
    v.push_back(ipcLink("vpss", kIpcOutVpss, dsp ? kFramesOut13 : encodeMerge, {kIpcInVideo}, {0, 1, 1}));
    v.push_back(ipcLink("video", kIpcInVideo, kIpcOutVpss, {kEnc}, {1, 0, 1}));
    v.push_back(id == 2 ? encoderRecord(1, {6, 4}) : encoderRecord(3, {3, 3, 3, 3}));
    // With SCD the encoder's host link is 0x3000001b, else 0x3000001a.
    v.push_back(ipcLink("video", kBitsOutVideo, kEnc, {dsp ? 0x3000001bu : kHostBitsIn}, {0, 1, 1}));
    if (dsp) {
        v.push_back(ipcLink("vpss", kFramesOut13, encodeMerge, {kIpcOutVpss}, {1, 1, 0})
                        .set(kIpcProcessLink, kFramesInDsp)
                        .set(40, 1));
        v.push_back(ipcLink("dsp", kFramesInDsp, kFramesOut13, {kAlg}, {1, 1, 0}));
        // OSD and SCD on, the SCD frame 352 x 288 (PAL); use case 2 detects
        // on all 16 channels, use case 3 on its four inputs.
        Record alg = uctest::algRecord(kAlg, kFramesInDsp).run(0, {1, 1}).set(16, kBitsOutDsp);
        if (id == 2)
            alg.run(35352, {352, 288, 352, 3, 1, 2, 5, 16, 8, 30, 2});
        else
            alg.run(35352, {352, 288, 352, 3, 1, 2, 10, 16, 8, 30, 5});
        const uint32_t scdChannels = id == 2 ? 16 : 4;
        for (uint32_t k = 0; k < scdChannels; ++k) {
            alg.run(35396 + 1084 * k, {k, 3, 0, 0, 1, 100, 264});
            for (uint32_t b = 0; b < 264; b += 2)
                alg.set(35396 + 1084 * k + 28 + 2 * b, 0x00020002u);
        }
        for (uint32_t k = scdChannels; k < 16; ++k)
            alg.any(35396 + 1084 * k, 271);
        if (id == 2)
            alg.set(52748, scdChannels);
        else
            alg.any(52748);
        v.push_back(alg.set(52744, 0));
        v.push_back(ipcLink("dsp", kBitsOutDsp, kAlg, {kHostBitsIn}, {1, 1, 0}));
    }
    return r;
}

// ---- use case 8: decode and capture chains assembled by the flags ---------------------------------
// The decoder module's own chain: its IPC records start from every next
// link but the first none, one output queue, no process link, word10 1,
// input and output frame rates 30, +88 1.
Record moduleIpc(const std::string& core, uint32_t link, uint32_t prev, uint32_t next, std::vector<uint32_t> notify)
{
    Record r = ipcLink(core, link, prev, 0, {next}, notify);
    r.open.clear();
    for (uint32_t q = 1; q < 6; ++q)
        r.set(8 + 4 * q, kNone);
    return r.run(36, {kNone, 1}).run(56, {30, 30}).set(88, 1);
}

// The flags the run took: without decode, capture is forced on; with two
// ports (secondary streams) the second port's mosaic goes through the NSF.
// One host stream of 720 x 576 H.264 at 30 frames a second when decoding;
// two encoder channels of the default parameters; inputs PAL.
std::vector<Record> customRecords(bool decode, bool capture, bool secondary)
{
    std::vector<Record> v;
    if (!decode)
        capture = true;
    if (decode) {
        v.push_back(moduleIpc("video", kBitsInVideo, kHostBitsOut, kDec, {1, 0, 0}));
        Record dec = decoderRecord(kDec, kBitsInVideo, kIpcOutVideo);
        v.push_back(dec.run(12, {9, 3, 720, 576, 0, 30, 2000000, 1, 5, kNone, 1, 0}));
        v.push_back(moduleIpc("video", kIpcOutVideo, kDec, kIpcInVpss, {1, 1, 0}));
        v.push_back(moduleIpc("vpss", kIpcInVpss, kIpcOutVideo, capture ? kMerge0f : kSwMs30, {1, 1, 0}));
    }
    // The SD output: one window of device 3's stored layout (NTSC).
    Record sd = record("vpss", kSwMs30, 1508).run(0, {1, 5}).run(44, {kSd});
    sd.run(36, {capture ? kMerge0f : kIpcInVpss, 0});
    storedLayout(sd, 720, 480);
    v.push_back(sd.run(1468, {1, 0, 0}).any(1480).set(1484, 255).set(1500, 1));
    v.push_back(uctest::displayRecord(kSd, kSwMs30, 0));
    if (!capture)
        return v;

    // Word 16 of a port slot past the port count is the record's default
    // (1) or never written; with one port there is no output queue 1 and
    // its next link is open too.
    const uint32_t n = secondary ? 2 : 1;
    Record cap = record("vpss", kCapture, 340).set(0, n << 16 | 1);
    for (uint32_t k = 0; k < 4; ++k)
        k < n ? cap.set(port(k, 16), 1) : cap.any(port(k, 16));
    for (uint32_t k = 0; k < n; ++k)
        cap.run(port(k, 0), {k, 0x400, 6, 0x203, 1, 1}).set(port(k, 9), k);
    cap.run(kCaptureNext, {kSelect1c, kDei29}).run(kCaptureTail, {0, 0, 0, 1, 8, 0, 0, 0});
    v.push_back(n == 2 ? cap : cap.any(kCaptureNext + 4));
    Record sel = record("vpss", kSelect1c, 1620).run(0, {1, kCapture, 0, kDei28});
    v.push_back(n == 2 ? sel.run(36, {0, 1, 0}) : sel.run(36, {0, 2, 0, 1}));
    v.push_back(uctest::deiRecord(kDei28, kSelect1c, 0).set(12, kDup0a).set(32, 1));
    v.push_back(uctest::dupRecord(kDup0a, kDei28, 1, {kMerge0e, kMerge0f}));
    std::vector<std::pair<uint32_t, uint32_t>> encodeIn = {{kDup0a, 0}}, displayIn = {{kDup0a, 1}};
    if (n == 2) {
        v.push_back(uctest::deiRecord(kDei29, kCapture, 1).set(12, kDup0b).set(32, 1));
        v.push_back(uctest::dupRecord(kDup0b, kDei29, 1, {kSwMs31, kMerge0f}));
        // 2 x 2 windows of 360 x 288 showing channels 0..3, 30 frames a second.
        Record m = record("vpss", kSwMs31, 1508).run(0, {1, 5}).run(36, {kDup0b, 0, kNsf});
        m.set(48 + 4, 4).set(48 + 1416, 30);
        for (uint32_t w = 0; w < 4; ++w)
            m.set(48 + 8 + 32 * w, w).run(48 + 8 + 32 * w + 12, {w % 2 * 360, w / 2 * 288, 360, 288});
        v.push_back(m.run(1468, {1, 0}).set(1500, 1));
        v.push_back(record("vpss", kNsf, 40).run(0, {kSwMs31, 0, 1, kMerge0e, 0, 1, 0, 0, 30, 30}));
        encodeIn.push_back({kNsf, 0});
        displayIn.push_back({kDup0b, 1});
    }
    if (decode)
        displayIn.push_back({kIpcInVpss, 0});
    v.push_back(uctest::mergeRecord(kMerge0e, encodeIn, kIpcOutVpss));
    v.push_back(uctest::mergeRecord(kMerge0f, displayIn, kSwMs30));

    // The encoder module's chain.
    v.push_back(ipcLink("vpss", kIpcOutVpss, kMerge0e, 0, {kIpcInVideo}, {0, 0, 0}));
    v.push_back(ipcLink("video", kIpcInVideo, kIpcOutVpss, 0, {kEnc}, {0, 0, 0}));
    Record enc = record("video", kEnc, 5672).run(0, {kIpcInVideo, 0, kBitsOutVideo});
    for (uint32_t c = 0; c < 2; ++c)
        h264Entry(enc, c, 2000000);
    v.push_back(enc);
    v.push_back(ipcLink("video", kBitsOutVideo, kEnc, 0, {kHostBitsIn}, {0, 1, 1}));
    return v;
}

void checkCustom(const uctest::CaseRun& run)
{
    uctest::expectRecords(run.phaseJournals(1, "journal_begin", "journal_created"),
                          customRecords(param(run, "decodeEnable"), param(run, "captureEnable"),
                                        param(run, "secondaryStreamEnable")));
}

Row custom(const std::string& name, bool decode, bool capture, bool secondary)
{
    Row r;
    ChainCase& c = r.chain;
    c.name = name;
    c.id = 8;
    c.options = {"--decodeEnable=" + std::to_string(decode), "--captureEnable=" + std::to_string(capture),
                 "--secondaryStreamEnable=" + std::to_string(secondary), "--main-streams=2"};
    if (decode)
        c.options.push_back("--dec=720x576:B");
    // With capture the encode-side merge takes the first DEI's channels,
    // de-interlaced D1: the first port's channel 0, and with one port its
    // channel 1 too. With two ports the noise filter's mosaic follows at the
    // SD output's size (resolution id 0 by default, 720 x 480); its window 0
    // (360 x 288 at the origin) shows the second port's first channel, board
    // channel 4. No path passes an on-screen display.
    if (!decode || capture) {
        using uctest::kNoMark;
        if (secondary)
            c.encoders = {{0, 720, 576, 0, kNoMark}, {1, 720, 480, 4, kNoMark, -1, {0, 0, 360, 288}}};
        else
            c.encoders = {{0, 720, 576, 0, kNoMark}, {1, 720, 576, 1, kNoMark}};
    }
    c.vpssBefore = {kDisplayConfig};
    c.videoBefore = {kEngineMap};
    c.engineMap = codecEngineMap({{range(0, 8), range(0, 8)}, {}, {}});
    r.check = checkCustom;
    return r;
}

// ---- use case 15: HD-SDI capture, every frame through the host ------------------------------------
void checkHdSdi(const uctest::CaseRun& run)
{
    // Every capture frame visits the host: frames of all five inputs (four
    // SD, capture channels 0..3, and the HD one, channel 4) reached the host
    // link, each with its own channel's stamp, and each went back to the
    // capture side, which lets it go on to the encoder.
    uint64_t total = 0;
    for (uint32_t ch = 0; ch < 5; ++ch) {
        expectHostStamps(run, ch, ch);
        total += run.report.number({"cycle", "2", "host_frames", std::to_string(ch), "frames"});
    }
    EXPECT_TRUE(run.report.find({"cycle", "2", "host_frames", "5"}).empty());
    const auto loop = run.report.find({"cycle", "2", "host_loop"});
    ASSERT_EQ(loop.size(), 1u);
    EXPECT_EQ(loop[0], (std::vector<std::string>{"sent", "0", "returned", std::to_string(total)}));

    // After DVO2's mosaic is set to show decode channels 1 and 0 side by
    // side (HDMI keeps channel 0 alone): channels 0 and 1 stay enabled at the
    // decoder, 1 shown on DVO2 only, 2 to 4 are disabled; the last command
    // for each channel decides.

    const auto m = run.report.find({"cycle", "2", "mosaic"});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], (std::vector<std::string>{"200", "device", "2", "windows", "2", "status", "0"}));
    const uctest::Journals running = run.phaseJournals(2, "journal_created", "journal_deleting");
    std::map<uint32_t, uint32_t> last;  // decode channel -> 0x2002 or 0x2003
    for (const auto& e : running.at("video"))
        if (e.kind == "control" && e.linkId == kDec && (e.cmd == 0x2002u || e.cmd == 0x2003u)) {
            EXPECT_EQ(e.status, 0);
            last[e.word(0)] = e.cmd;
        }
    const std::map<uint32_t, uint32_t> want = {{0, 0x2002u}, {1, 0x2002u}, {2, 0x2003u}, {3, 0x2003u}, {4, 0x2003u}};
    EXPECT_EQ(last, want);

    // The last pictures show that layout: HDMI channel 0's stamp in its one
    // window, DVO2 channel 1's in the left window and 0's in the right.
    for (uint32_t c = 0; c < 2; ++c)
        EXPECT_GT(run.report.number({"cycle", "2", "decoder", std::to_string(c), "sent"}), 0u)
            << "decode channel " << c;
    const auto hdmi = lastLayout(run, kSwMs30), dvo2 = lastLayout(run, kSwMs31);
    ASSERT_EQ(hdmi.size(), 1u);
    EXPECT_EQ(hdmi[0].first, 0u);
    ASSERT_EQ(dvo2.size(), 2u);
    EXPECT_EQ(dvo2[0].first, 1u);
    EXPECT_EQ(dvo2[1].first, 0u);
    EXPECT_LT(dvo2[0].second.x, dvo2[1].second.x);
    EXPECT_EQ(expectWindowsShowDecodeStamps(run, kSwMs30, 0, 2), (std::set<uint32_t>{0}));
    EXPECT_EQ(expectWindowsShowDecodeStamps(run, kSwMs31, 1, 2), (std::set<uint32_t>{0, 1}));
}

// The chips report PAL (field rate 50). Four SD inputs on frames-out
// queue 0, the HD one on queue 1; the codec map {9, 9, MJPEG, MJPEG, 9}
// for encode and decode channels alike. Decode channels 0 and 1 are the
// row's two 25 frames-a-second streams, 2 to 4 the decoder parameters'
// defaults (30); every bit rate the default 2000000 but the MJPEG
// entries' 3000000.
std::vector<Record> hdSdiRecords()
{
    const uint32_t codec[5] = {9, 9, 24, 24, 9};
    std::vector<Record> v;
    // Word 16 of the slots past the two ports: the default (1) or never written.
    Record cap = record("vpss", kCapture, 340).set(0, 2u << 16 | 1).any(port(2, 16)).any(port(3, 16));
    cap.set(port(0, 16), 1).set(port(1, 16), 1).run(port(0, 0), {0, 0x400, 6, 0x203, 1, 1}).run(port(1, 0), {2, 0x402, 6, 13, 1, 7});
    v.push_back(cap.set(kCaptureNext, kFramesOut13).run(kCaptureTail, {0, 0, 0, 0, 8, 0, 0, 0}));
    // Every frame visits the host (the process link) on its way.
    v.push_back(ipcLink("vpss", kFramesOut13, kCapture, 0, {kSelect1c, kDei29}, {1, 1, 0})
                    .run(kIpcProcessLink, {kHostFramesIn, 1})
                    .run(56, {50, 50, 4, 1}));
    v.push_back(uctest::deiRecord(kDei29, kFramesOut13, 1).set(12, kMerge0e).set(32, 1).set(876, 1).set(940, 6));
    Record sel = record("vpss", kSelect1c, 1620).run(0, {2, kFramesOut13, 0, kDei28, kScaler34});
    for (uint32_t q = 0; q < 2; ++q)
        sel.run(36 + 264 * q, {q, 4, 0, 1, 2, 3});
    v.push_back(sel);
    v.push_back(uctest::deiRecord(kDei28, kSelect1c, 0).set(12, kMerge0f).set(32, 1).set(940, 6));
    v.push_back(record("vpss", kScaler34, 60).run(0, {kSelect1c, 1, kMerge0f, 0, 0, 1, 1, 1, 1, 1, 0, 3, 30, 30, 7}));
    v.push_back(uctest::mergeRecord(kMerge0f, {{kDei28, 1}, {kScaler34, 0}}, kSelect1d));
    // The first half of the merge's eight channels.
    v.push_back(record("vpss", kSelect1d, 1620).run(0, {1, kMerge0f, 0, kMerge0e}).run(36, {0, 4, 0, 1, 2, 3}));
    v.push_back(uctest::mergeRecord(kMerge0e, {{kSelect1d, 0}, {kDei29, 1}}, kIpcOutVpss));
    v.push_back(ipcLink("vpss", kIpcOutVpss, kMerge0e, 0, {kIpcInVideo}, {0, 1, 1}));
    v.push_back(ipcLink("video", kIpcInVideo, kIpcOutVpss, 0, {kEnc}, {1, 0, 1}));
    Record enc = record("video", kEnc, 5672).run(0, {kIpcInVideo, 0, kBitsOutVideo}).set(5644, 5);
    for (uint32_t c = 0; c < 5; ++c)
        if (codec[c] == 9)
            h264Entry(enc, c, 2000000);
        else
            enc.run(12 + 88 * c, {24, 0, 1, 0, 0, 0, kNone, 3, 0, 0, 1, 30, 3000000, 0, 0, 30, 0, 10, 40, kNone, 8, 0});
    v.push_back(enc);
    v.push_back(ipcLink("video", kBitsOutVideo, kEnc, 0, {kHostBitsIn}, {0, 1, 1}));
    v.push_back(ipcLink("video", kBitsInVideo, kHostBitsOut, 0, {kDec}, {1, 0, 1}));
    Record dec = decoderRecord(kDec, kBitsInVideo, kIpcOutVideo);
    for (uint32_t c = 0; c < 5; ++c)
        dec.run(12 + 56 * c, {codec[c], 3, c < 4 ? 720u : 1920u, c < 4 ? 576u : 1080u, 0, c < 2 ? 25u : 30u, 2000000, 1,
                              c < 4 ? 6u : 4u, kNone, 1, c < 4 ? 1u : 0u})
            .any(12 + 56 * c + 28);  // 1 when the encoder's stream info marks the channel (a word of the firmware's)
    v.push_back(dec);
    v.push_back(ipcLink("video", kIpcOutVideo, kDec, 0, {kIpcInVpss}, {0, 1, 1}));
    v.push_back(ipcLink("vpss", kIpcInVpss, kIpcOutVideo, 0, {kDup0a}, {1, 0, 1}));
    v.push_back(uctest::dupRecord(kDup0a, kIpcInVpss, 0, {kSwMs30, kSwMs31}));
    for (uint32_t i = 0; i < 2; ++i) {
        // One window of the output's size showing channel 0 at half the field rate.
        Record m = record("vpss", kSwMs30 + i, 1508).run(0, {1, 6}).run(36, {kDup0a, i, kHdmi + i});
        m.run(48, {0, 1, 0, 0, 0, 0, 0, 1920, 1080, 0}).set(48 + 1416, 25);
        v.push_back(m.run(1468, {13, 13, 0}).any(1480).run(1484, {6, 4, 1, 1, 1}));
        v.push_back(uctest::displayRecord(kHdmi + i, kSwMs30 + i, 13));
    }
    return v;
}

void checkHdSdiRun(const uctest::CaseRun& run)
{
    checkHdSdi(run);
    uctest::expectRecords(run.phaseJournals(1, "journal_begin", "journal_created"), hdSdiRecords());
}

Row hdSdi()
{
    Row r;
    ChainCase& c = r.chain;
    c.name = "uc15";
    c.id = 15;
    c.vpssBefore = {kDisplayConfig, kDetectBoard, kResetDevices};
    c.videoBefore = {kEngineMap};
    c.engineMap = codecEngineMap({{range(0, 4), {}}, {{5}, {}}, {}});
    c.options = {"--main-streams=5", "--capture-channels=5", "--mosaic=200:2:1x2:1,0"};
    r.check = checkHdSdiRun;
    r.feeds = "BB";  // decode channels 0 and 1 are H.264 in the codec map
    // DEI rates at half the field rate (PAL: 25) for each of the five
    // capture channels, the pre-encode merge asked for the select's
    // channels, then every channel of the pre-DEI select's input (the four
    // SD inputs; the HD one takes frames-out queue 1) routed to the
    // de-interlaced path: the scaler queue emptied, the DEI queue and the
    // pre-encode select given channels 0..3.
    r.controls = {
        {kDei28, 0x3003u, {0, 1, 25, 25}},
        {kDei28, 0x3003u, {4, 1, 25, 25}},
        {kMerge0e, 0x7001u, {kSelect1d, 0, 0}},
        {kSelect1c, 0xb000u, {1, 0}},
        {kSelect1c, 0xb000u, {0, 4, 0, 1, 2, 3}},
        {kSelect1d, 0xb000u, {0, 4, 0, 1, 2, 3}},
    };
    // The pre-encode select forwards the DEI path's channels, the four SD
    // inputs de-interlaced, then comes the HD input through DEI 0x20000029;
    // channels 2 and 3 are MJPEG.
    c.encoders = {{0, 720, 576, 0}, {2, 720, 576, 2}, {4, 1920, 1080, 4}};
    // Capture frames visit the host (its process link) before they go on.
    c.except.links = {kFramesOut13};
    r.creates["vpss"] = {kCapture,  kFramesOut13, kDei29,  kSelect1c, kDei28, kScaler34, kMerge0f, kSelect1d,
                         kMerge0e,  kIpcOutVpss,  kIpcInVpss, kDup0a, kSwMs30, kSwMs31, kHdmi, kDvo2};
    r.creates["video"] = {kIpcInVideo, kEnc, kBitsOutVideo, kBitsInVideo, kDec, kIpcOutVideo};
    r.creates["dsp"] = {};
    return r;
}

std::vector<Row> rows()
{
    std::vector<Row> r = {
        decodeDisplay("uc4_numSwMs2", 2, "BMX"),
        captureDisplay(),
        interlaced(3),
        interlaced(1),
        interlaced(0),
        captureEncodeDisplay(2, true),
        captureEncodeDisplay(2, false),
        captureEncodeDisplay(3, true),
        captureEncodeDisplay(3, false),
        custom("uc8_capture_forced_secondary0", false, false, false),
        custom("uc8_capture_forced_secondary1", false, false, true),
        custom("uc8_decode_and_capture", true, true, true),
        custom("uc8_decode_only", true, false, false),
        hdSdi(),
    };
    const std::string tvp5158 = "chips=tvp5158\n", tw2968 = "chips=tw2968\n";
    for (auto& row : r)
        if ((row.chain.id == 3 || row.chain.id == 8) && row.chain.name != "uc8_decode_only")
            row.etc = {{"chips.conf", tvp5158}};
        else if (row.chain.id == 15)  // the last display pictures show the last layout
            row.etc = {{"chips.conf", tw2968}, {"cores.conf", "vpss.display_snapshot_ms=100\n"}};
    return r;
}

INSTANTIATE_TEST_SUITE_P(Stock, ChainRowsB, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.chain.name; });

}  // namespace

// ---- bad input: reported by the framework's assertion, nothing left behind --------------------------
namespace {

struct BadInput {
    std::string name;
    uint32_t id;
    std::vector<std::string> options;
    std::string chips;           // etc/chips.conf, empty: the board's default
    std::string where;           // "source|function" of the assertion
    std::string condition;
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class ChainRowsBBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(ChainRowsBBadInput, IsAssertedAndEveryCreatedLinkDeleted)
{
    const BadInput& c = GetParam();
    uctest::UseCaseBoard board;
    if (!c.chips.empty())
        board.writeEtc("chips.conf", c.chips);
    std::vector<std::string> options = {"--usecase=" + std::to_string(c.id), "--cycles=1", "--run-ms=500",
                                        "--expect-asserts=1000"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const uctest::CaseRun run = board.run(options);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(run.cycles, 1u);
    EXPECT_GT(run.report.number({"assertions"}, 0), 0u);
    // " ASSERT (<source>|<function>|<line>) :: <condition> "
    bool found = false;
    for (size_t at = run.output.find(" ASSERT (" + c.where + "|"); at != std::string::npos && !found;
         at = run.output.find(" ASSERT (" + c.where + "|", at + 1)) {
        const std::string line = run.output.substr(at, run.output.find('\n', at) - at);
        found = line.find(") :: " + c.condition + " ") != std::string::npos;
    }
    EXPECT_TRUE(found) << "no assertion of " << c.where << " on " << c.condition << "\n" << run.output.substr(0, 4000);
    EXPECT_EQ(run.report.number({"leaks"}, 99), 0u);
    EXPECT_EQ(uctest::joinedProblems(uctest::checkDeleteCycles(run)), "");
}

std::vector<std::string> decoders(size_t n)
{
    return std::vector<std::string>(n, "--dec=720x576:B");
}

std::vector<BadInput> badInputs()
{
    std::vector<std::string> seventy = decoders(70);
    seventy.push_back("--numSwMs=1");
    return {
        {"uc1_numSwMs7", 1, {"--numSwMs=7", "--secondaryStreamEnable=0", "--main-streams=4"}, "",
         "multich_interlaced_vcap_venc_vdec_vdis.c|MultiCh_createInterlacedVcapVencVdecVdis", "numSwMs <= 3"},
        {"uc4_decoder_numChn70", 4, seventy, "", "multich_vdec_vdis.c|MultiCh_createVdecVdis", "numChn <= VDEC_CHN_MAX"},
        // Five entries in the codec map: channels 5..7 have none.
        {"uc15_eight_encoder_channels", 15, {"--main-streams=8"}, "chips=tw2968\n",
         "multich_hd_sdi_dvr.c|multich_hdsdidvr_set_enclink_prm",
         "i < OSA_ARRAYSIZE(gHDSDIDVRUsecaseContext.encChannel2CodecTypeMap)"},
    };
}

INSTANTIATE_TEST_SUITE_P(Stock, ChainRowsBBadInput, ::testing::ValuesIn(badInputs()),
                         [](const ::testing::TestParamInfo<BadInput>& i) { return i.param.name; });

}  // namespace
