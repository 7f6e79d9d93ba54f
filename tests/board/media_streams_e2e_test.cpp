// Live streams across the real boundary: kcapsim with its board programs and
// emulated cores, a host client that enables streams by command and reads
// their frame records. Every stream's file is probed with ffprobe and its
// pictures decoded with libavcodec; the stamps that capture drew name the
// board channel and number the pictures.
#include "media_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace mediatest;

namespace {

MsgVideoEncoderParams_t h264Main(uint32_t fps)
{
    return MsgVideoEncoderParams_t{kCodecH264, fps, kRes4Cif, 1, 8, fps, 3000000, 0, 0};
}
MsgVideoEncoderParams_t mjpegSub()
{
    return MsgVideoEncoderParams_t{kCodecMjpeg, 5, kResCif, 1, 6, 5, 3000000, 0, 0};
}
MsgVideoEncoderParams_t raw(uint32_t resolution)
{
    return MsgVideoEncoderParams_t{kCodecRaw, 5, resolution, 1, 6, 5, 3000000, 0, 0};
}

uint64_t wallClockMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The records of frames captured from wall-clock time `t` on. The board's
// encoder codes every stream from the chain's start until the board program
// has applied its settings, so a stream may carry a frame or two from before
// the first answered command (the host library delivers only the frames of
// enabled streams).
std::vector<FrameRecord> capturedFrom(const std::vector<FrameRecord>& records, uint64_t t)
{
    std::vector<FrameRecord> out;
    for (const FrameRecord& r : records)
        if (r.d.time >= t)
            out.push_back(r);
    return out;
}

struct Expect {
    uint32_t function, channel, sub, codec;
    int width, height;
    double fps;  // declared by the stream (H.264), 0: not checked
};

// One stream as the host got it: every record names its stream, the data
// decodes at the expected size, each picture carries the stamp of its own
// board channel (16 x function + channel), and the stamps' frame numbers rise. The stamps' frame numbers,
// one per record.
std::vector<uint32_t> checkStream(const std::vector<FrameRecord>& records, const Expect& e)
{
    SCOPED_TRACE("function " + std::to_string(e.function) + " channel " + std::to_string(e.channel) + " sub " +
                 std::to_string(e.sub));
    std::vector<uint32_t> frames;
    EXPECT_FALSE(records.empty());
    for (size_t i = 0; i < records.size(); ++i) {
        const FrameRecord& r = records[i];
        if (i > 0) {
            EXPECT_GT(r.d.seq, records[i - 1].d.seq) << "record " << i;
        }
        EXPECT_EQ(r.cpu, e.function);
        EXPECT_EQ(r.headerChannel, e.channel);
        EXPECT_EQ(r.headerSub, e.sub);
        EXPECT_EQ(r.d.channel, e.channel);
        EXPECT_EQ(r.d.subChannel, e.sub);
        EXPECT_EQ(r.d.codec, e.codec);
        EXPECT_EQ(r.d.width, static_cast<uint32_t>(e.width));
        EXPECT_EQ(r.d.height, static_cast<uint32_t>(e.height));
        EXPECT_EQ(r.d.loss, 0u);
        EXPECT_TRUE(r.data) << "record data not kept";
    }
    const DecodedStream d = decodeRecords(records);
    const uint32_t boardChannel = 16 * e.function + e.channel;
    size_t stamped = 0;
    for (const Picture& p : d.pictures)
        stamped += p.stamped && p.st.source == boardChannel ? 1 : 0;
    std::printf("function %u channel %u sub %u: %zu records, %zu pictures %dx%d (%.2f fps declared), %zu with "
                "the channel's stamp, stamp frames %u..%u\n",
                e.function, e.channel, e.sub, records.size(), d.pictures.size(),
                d.pictures.empty() ? 0 : d.pictures.front().width, d.pictures.empty() ? 0 : d.pictures.front().height,
                d.fps, stamped, d.pictures.empty() ? 0 : d.pictures.front().st.frame,
                d.pictures.empty() ? 0 : d.pictures.back().st.frame);
    EXPECT_EQ(d.refused, 0u);
    EXPECT_EQ(d.pictures.size(), records.size());
    if (e.fps > 0) {
        EXPECT_DOUBLE_EQ(d.fps, e.fps);
    }
    if (!d.pictures.empty()) {
        EXPECT_TRUE(d.pictures.front().key) << "a stream starts with a key frame";
    }
    for (size_t i = 0; i < d.pictures.size(); ++i) {
        const Picture& p = d.pictures[i];
        EXPECT_EQ(p.width, e.width);
        EXPECT_EQ(p.height, e.height);
        EXPECT_TRUE(p.stamped) << "picture " << i;
        EXPECT_EQ(p.st.source, boardChannel) << "picture " << i;
        if (i > 0) {
            EXPECT_GT(p.st.frame, d.pictures[i - 1].st.frame) << "picture " << i;
        }
        frames.push_back(p.st.frame);
    }
    return frames;
}

// The file segments of a stream (from segment `first` on) as ffprobe reads
// them. A late record may still be appended while ffprobe reads: the count
// lies between the segment's frames before and after.
void probeSegments(const FrameReader& reader, uint32_t channel, uint32_t sub, const Expect& e,
                   const std::string& scratch, size_t first = 0)
{
    const std::vector<Segment> before = reader.segments(channel, sub);
    ASSERT_GT(before.size(), first);
    for (size_t i = first; i < before.size(); ++i) {
        const Segment& s = before[i];
        SCOPED_TRACE(s.path);
        const Probe p = ffprobe(s.path, e.codec == kCodecH264 ? "h264" : "mjpeg", scratch);
        ASSERT_TRUE(p.ok) << p.text;
        std::printf("ffprobe %s: %s %dx%d %.2f fps, %ld frames\n",
                    std::filesystem::path(s.path).filename().c_str(), p.codec.c_str(), p.width, p.height, p.fps,
                    p.frames);
        const uint32_t after = reader.segments(channel, sub).at(i).frames;
        EXPECT_EQ(p.codec, e.codec == kCodecH264 ? "h264" : "mjpeg");
        EXPECT_EQ(p.width, e.width);
        EXPECT_EQ(p.height, e.height);
        EXPECT_GE(p.frames, static_cast<long>(s.frames)) << p.text;
        EXPECT_LE(p.frames, static_cast<long>(after)) << p.text;
        if (e.fps > 0) {
            EXPECT_DOUBLE_EQ(p.fps, e.fps) << p.text;
        }
    }
}

// The frames lost between the host's pictures (stamp gaps beyond the
// stream's step) against the board's `drops`, from time `from` on.
struct Losses {
    uint32_t gaps = 0;     // pictures missing
    uint32_t runs = 0;     // places where pictures went missing
    uint32_t longest = 0;  // most pictures missing in one place
    uint32_t drops = 0;    // sum of the records' drops
    uint32_t reports = 0;  // records with drops
    // Pictures missing, and places, up to the last record with drops: what the records can
    // report. Later gaps fell in the window still open at the stream's disable, which its
    // own event reports.
    uint32_t reportedGaps = 0, reportedRuns = 0;
};
Losses losses(const std::vector<FrameRecord>& records, const std::vector<uint32_t>& frames, uint32_t step,
              uint64_t from)
{
    Losses l;
    for (size_t i = 1; i < records.size() && i < frames.size(); ++i) {
        if (records[i].d.time < from)
            continue;
        const uint32_t gap = frames[i] - frames[i - 1];
        if (gap > step) {
            l.gaps += gap - step;
            ++l.runs;
            l.longest = std::max(l.longest, gap - step);
        }
        if (records[i].d.drops) {
            l.drops += records[i].d.drops;
            ++l.reports;
            l.reportedGaps = l.gaps;
            l.reportedRuns = l.runs;
        }
    }
    return l;
}

// An 0x8008 with PAL cameras. By command: H.264 4CIF main streams on
// channels 0 and 5 (the second block of four inputs) and an MJPEG CIF sub
// stream on channel 0; the encoder drops four of channel 5's pictures. Then
// RAW streams: a CIF sub stream (its preview pitch stays on the board) and a
// 4CIF main stream (whole).
TEST(MediaStreams, EightWithPalCameras)
{
    SimOptions o;
    o.model = "8008";
    o.inputs = allInputs(8, "present pal motion");
    MediaSim sim(o);
    ASSERT_EQ(sim.start(), "");
    MediaClient& c = sim.client();
    MsgBoardParams_t bp{};
    ASSERT_EQ(c.getBoardParams(bp), 0);
    const uint64_t t0 = wallClockMs();
    EXPECT_EQ(bp.videoStandardUsed, 1u);

    ASSERT_EQ(c.startStream(0, 0, h264Main(25)), 0);
    ASSERT_EQ(c.startStream(5, 0, h264Main(25)), 0);
    ASSERT_EQ(c.startStream(0, 1, mjpegSub()), 0);
    // Past the first drop window, four of channel 5's pictures are dropped at the encoder.
    ASSERT_TRUE(c.frames().waitFrames(5, 0, 40));
    const uint64_t from = 0;  // from the enable on
    ASSERT_TRUE(injectCore(sim.boardRootOf(0), "video", linkWord("enc_drop", kEncoderLink, {encoderChannel(5, 0, 8), 4})));
    const size_t before = c.frames().count(5, 0);
    ASSERT_TRUE(c.frames().waitFrames(5, 0, before + 60));
    ASSERT_TRUE(c.frames().waitFrames(0, 0, 60));
    ASSERT_TRUE(c.frames().waitFrames(0, 1, 8));
    for (auto [ch, sub] : {std::pair{0u, 0u}, std::pair{5u, 0u}, std::pair{0u, 1u}})
        ASSERT_EQ(c.setEncoderEnable(ch, sub, false), 0);
    ASSERT_TRUE(c.frames().settle());
    EXPECT_FALSE(std::filesystem::exists(sim.boardRootOf(0) + "/sys/cores/video/inject")) << "drop word not taken";

    const Expect main0{0, 0, 0, kCodecH264, 704, 576, 25};
    const Expect main5{0, 5, 0, kCodecH264, 704, 576, 25};
    const Expect sub0{0, 0, 1, kCodecMjpeg, 352, 288, 0};
    const auto r0 = capturedFrom(c.frames().stream(0, 0), t0), r5 = capturedFrom(c.frames().stream(5, 0), t0),
               s0 = capturedFrom(c.frames().stream(0, 1), t0);
    const auto f0 = checkStream(r0, main0);
    const auto f5 = checkStream(r5, main5);
    checkStream(s0, sub0);
    probeSegments(c.frames(), 0, 0, main0, sim.root());
    probeSegments(c.frames(), 5, 0, main5, sim.root());
    probeSegments(c.frames(), 0, 1, sub0, sim.root());
    EXPECT_EQ(c.frames().malformed(), 0u);

    // Gaps match drops: the four pictures are missing from channel 5 and its
    // drops count them, as they count any other picture lost on the way (a
    // one-second window's estimate may be one off: one per report, and one
    // per place that no report covered); the window open at the disable is
    // reported by its event only, so the records answer for the gaps before it.
    const Losses l5 = losses(r5, f5, 1, from);
    const Losses l0 = losses(r0, f0, 1, from);
    std::printf("channel 5: %zu pictures, %u missing in %u places, drops %u in %u records\n"
                "channel 0: %zu pictures, %u missing in %u places, drops %u in %u records\n",
                r5.size(), l5.gaps, l5.runs, l5.drops, l5.reports, r0.size(), l0.gaps, l0.runs, l0.drops, l0.reports);
    EXPECT_GE(l5.longest, 4u) << "the four dropped pictures are not missing";
    for (const Losses& l : {l5, l0})
        EXPECT_LE(std::abs(static_cast<int>(l.drops) - static_cast<int>(l.reportedGaps)),
                  static_cast<int>(l.reportedRuns + l.reports))
            << "gaps " << l.reportedGaps << " in " << l.reportedRuns << " places up to the last report, drops "
            << l.drops << " in " << l.reports;
    // Every reported drop travels in one "Video Frames dropped" event, the
    // window still open when the stream was disabled in one of its own.
    for (auto [ch, l] : {std::pair{5u, l5}, std::pair{0u, l0}}) {
        int events = 0, count = 0;
        for (const auto& e : c.events().of(2, ch))
            if (e.subChannel == 0) {
                events += e.value;
                ++count;
            }
        std::printf("channel %u: drop events %d in %d\n", ch, events, count);
        EXPECT_GE(events, static_cast<int>(l.drops)) << "channel " << ch;
        EXPECT_LE(std::abs(events - static_cast<int>(l.gaps)), static_cast<int>(l.runs + count))
            << "channel " << ch << ": gaps " << l.gaps << " in " << l.runs << " places, events " << events << " in "
            << count;
    }

    // RAW: a CIF sub stream travels line by line without the preview's
    // padding; a 4CIF main stream whole.
    ASSERT_EQ(c.startStream(2, 1, raw(kResCif)), 0);
    ASSERT_EQ(c.startStream(3, 0, raw(kRes4Cif)), 0);
    ASSERT_TRUE(c.frames().waitFrames(2, 1, 5));
    ASSERT_TRUE(c.frames().waitFrames(3, 0, 5));
    ASSERT_EQ(c.setEncoderEnable(2, 1, false), 0);
    ASSERT_EQ(c.setEncoderEnable(3, 0, false), 0);
    struct RawCase {
        uint32_t channel, sub, length, stride, width, height;
    };
    for (const RawCase& k : {RawCase{2, 1, 152064, 352, 352, 288}, RawCase{3, 0, 608256, 704, 704, 576}}) {
        SCOPED_TRACE("raw channel " + std::to_string(k.channel));
        const auto recs = capturedFrom(c.frames().stream(k.channel, k.sub), t0);
        ASSERT_FALSE(recs.empty());
        uint32_t last = 0;
        for (size_t i = 0; i < recs.size(); ++i) {
            const FrameRecord& r = recs[i];
            EXPECT_EQ(r.d.codec, kCodecRaw);
            EXPECT_EQ(r.d.length, k.length);
            EXPECT_EQ(r.d.stride, k.stride);
            EXPECT_EQ(r.d.width, k.width);
            EXPECT_EQ(r.d.height, k.height);
            ASSERT_TRUE(r.data);
            EXPECT_EQ(r.data->size(), k.length);
            // The stamp reads at the record's stride: the lines arrived in
            // order and without padding.
            const Picture p = rawPicture(r);
            EXPECT_TRUE(p.stamped) << "record " << i;
            EXPECT_EQ(p.st.source, k.channel);
            if (i > 0) {
                EXPECT_GT(p.st.frame, last);
            }
            last = p.st.frame;
        }
        std::printf("raw channel %u sub %u: %zu records, length %u stride %u %ux%u\n", k.channel, k.sub, recs.size(),
                    recs.front().d.length, recs.front().d.stride, recs.front().d.width, recs.front().d.height);
    }
}

// An 0x8032: function 0 sees PAL cameras, function 1 NTSC ones. On each,
// the main H.264 4CIF and the sub MJPEG CIF stream of one channel, enabled by
// command, decode at that function's standard with that function's stamps.
TEST(MediaStreams, BothFunctionsOfAThirtyTwo)
{
    SimOptions o;
    o.model = "8032";
    o.inputsOf[0] = allInputs(16, "present pal motion");
    o.inputsOf[1] = allInputs(16, "present ntsc motion");
    MediaSim sim(o);
    ASSERT_EQ(sim.start(), "");
    struct Case {
        uint32_t function, channel;
        uint32_t fps;
        int height;
        uint32_t standard;
    };
    const Case cases[] = {{0, 1, 25, 576, 1}, {1, 14, 30, 480, 2}};
    uint64_t t0[2] = {};
    for (const Case& k : cases) {
        MediaClient& c = sim.client(k.function);
        MsgBoardParams_t bp{};
        ASSERT_EQ(c.getBoardParams(bp), 0);
        t0[k.function] = wallClockMs();
        EXPECT_EQ(bp.videoStandardUsed, k.standard) << "function " << k.function;
        MsgVideoEncoderCaps_t caps{};
        ASSERT_EQ(c.getEncoderCaps(caps), 0);
        EXPECT_EQ(caps.framerate, k.fps);
        ASSERT_EQ(c.startStream(k.channel, 0, h264Main(k.fps)), 0);
        ASSERT_EQ(c.startStream(k.channel, 1, mjpegSub()), 0);
    }
    for (const Case& k : cases) {
        MediaClient& c = sim.client(k.function);
        ASSERT_TRUE(c.frames().waitFrames(k.channel, 0, 40));
        ASSERT_TRUE(c.frames().waitFrames(k.channel, 1, 6));
    }
    for (const Case& k : cases) {
        MediaClient& c = sim.client(k.function);
        ASSERT_EQ(c.setEncoderEnable(k.channel, 0, false), 0);
        ASSERT_EQ(c.setEncoderEnable(k.channel, 1, false), 0);
    }
    for (const Case& k : cases) {
        SCOPED_TRACE("function " + std::to_string(k.function));
        MediaClient& c = sim.client(k.function);
        ASSERT_TRUE(c.frames().settle());
        const Expect main{k.function, k.channel, 0, kCodecH264, 704, k.height, static_cast<double>(k.fps)};
        const Expect sub{k.function, k.channel, 1, kCodecMjpeg, 352, k.height / 2, 0};
        const uint64_t t = t0[k.function];
        checkStream(capturedFrom(c.frames().stream(k.channel, 0), t), main);
        checkStream(capturedFrom(c.frames().stream(k.channel, 1), t), sub);
        probeSegments(c.frames(), k.channel, 0, main, sim.root());
        probeSegments(c.frames(), k.channel, 1, sub, sim.root());
        // Only the enabled streams carry frames captured once the board
        // answered, besides the extra stream (sub channel 100) that each
        // processor of a two-chip board always sends for the other one.
        std::string got;
        size_t asked = 0;
        for (auto [ch, sub] : c.frames().streams()) {
            const size_t since = capturedFrom(c.frames().stream(ch, sub), t).size();
            got += " " + std::to_string(ch) + "." + std::to_string(sub) + "x" + std::to_string(c.frames().count(ch, sub)) +
                   " (" + std::to_string(since) + " since)";
            asked += sub != 100 && since != 0;
        }
        EXPECT_EQ(asked, 2u) << "streams (channel.sub x records):" << got;
        EXPECT_EQ(c.frames().malformed(), 0u);
    }
}

// The standard under AUTO follows the cameras: PAL inputs run the chain at
// 25 fps; NTSC inputs and System Initialize restart it at 30 fps and 704x480;
// without any camera nothing changes.
TEST(MediaStreams, AutoStandardFollowsTheCameras)
{
    SimOptions o;
    o.model = "8008";
    o.inputs = allInputs(8, "present pal motion");
    MediaSim sim(o);
    ASSERT_EQ(sim.start(), "");
    MediaClient& c = sim.client();
    const std::string started = "[kcap]Stream In task started";
    auto state = [&](uint32_t standard, uint32_t fps) {
        MsgBoardParams_t bp{};
        ASSERT_EQ(c.getBoardParams(bp), 0);
        EXPECT_EQ(bp.videoStandard, 4u);
        EXPECT_EQ(bp.videoStandardUsed, standard);
        MsgVideoEncoderParams_t p{};
        ASSERT_EQ(c.getEncoderParams(0, 0, p), 0);
        EXPECT_EQ(p.frameRate, fps);
        MsgVideoEncoderCaps_t caps{};
        ASSERT_EQ(c.getEncoderCaps(caps), 0);
        EXPECT_EQ(caps.framerate, fps);
    };
    // The main stream with the defaults the board gives it.
    auto stream = [&](int height, double fps) {
        c.frames().clear();
        ASSERT_EQ(c.setEncoderEnable(0, 0, true), 0);
        ASSERT_TRUE(c.frames().waitFrames(0, 0, 30));
        ASSERT_EQ(c.setEncoderEnable(0, 0, false), 0);
        ASSERT_TRUE(c.frames().settle());
        const Expect e{0, 0, 0, kCodecH264, 704, height, fps};
        checkStream(c.frames().stream(0, 0), e);
        probeSegments(c.frames(), 0, 0, e, sim.root(), c.frames().segments(0, 0).size() - 1);
    };
    {
        SCOPED_TRACE("PAL cameras");
        state(1, 25);
        stream(576, 25);
    }
    const int starts = occurrences(sim.log(0), started);
    EXPECT_EQ(starts, 1);
    {
        SCOPED_TRACE("NTSC cameras");
        ASSERT_TRUE(writeInputs(sim.boardRootOf(0), allInputs(8, "present ntsc motion")));
        ASSERT_EQ(c.systemInitialize(), 0);
        state(2, 30);
        EXPECT_EQ(occurrences(sim.log(0), started), starts + 1) << "the chain did not restart";
        stream(480, 30);
    }
    {
        SCOPED_TRACE("no camera");
        ASSERT_TRUE(writeInputs(sim.boardRootOf(0), allInputs(8, "absent")));
        ASSERT_EQ(c.systemInitialize(), 0);
        state(2, 30);
        EXPECT_EQ(occurrences(sim.log(0), started), starts + 1) << "the chain restarted";
    }
}

}  // namespace
