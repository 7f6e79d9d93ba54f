// Real H.264, MJPEG and G.711 frames on several channels, written and read back
// byte for byte in index mode, scan mode and from an index that was never closed.
#include "MediaRecording.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

using namespace pstest;

namespace {

// Index reads a closed recording, Scan one whose index was deleted after closing, Unclosed a copy
// of both files taken before Close.
enum class Mode { Index, Scan, Unclosed };

void PrintTo(Mode m, std::ostream* os)
{
    *os << (m == Mode::Index ? "Index" : m == Mode::Scan ? "Scan" : "Unclosed");
}

// Compares one packet read back with what was written. A failed read returns at once, since the
// other fields would mean nothing, but the caller's loop goes on, so one run can report several
// bad packets; where tells them apart.
void ExpectPacket(const ExpectedPacket& e, const ReadBack& rb, const std::string& where)
{
    ASSERT_EQ(kPsOk, rb.result) << where;
    EXPECT_EQ(e.channel, rb.info.channel) << where;
    EXPECT_EQ(e.frameType, rb.info.frameType) << where;
    EXPECT_EQ(e.flags, rb.info.flags) << where;
    EXPECT_EQ(e.ms, rb.info.timeOfDay) << where;
    EXPECT_EQ(2018, rb.info.year) << where;
    EXPECT_EQ(3, rb.info.month) << where;
    EXPECT_EQ(23, rb.info.day) << where;
    EXPECT_EQ(e.channel % 16, rb.info.streamIndex) << where;
    // Compared inside EXPECT_TRUE so that a mismatch reports the two sizes; EXPECT_EQ would print
    // elements of both payloads.
    EXPECT_TRUE(e.data == rb.payload) << where << ": payload differs (" << e.data.size() << " vs "
                                      << rb.payload.size() << " bytes)";
    // Extra bytes don't come back bit for bit, so the written ones are first turned into the form
    // a reader gets.
    EXPECT_EQ(ExtraAsRead(e.extra), rb.extra) << where;
}

// Returns the number of frames decoded, or -1 if the decoder can't be opened. A packet the decoder
// rejects is skipped, so damage shows up as a count that is too low.
int DecodeH264(const std::vector<std::vector<uint8_t>>& frames)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return -1;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int decoded = 0;
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            ++decoded;
        }
    };
    for (const auto& f : frames) {
        // libavcodec may read past the end of its input, so the frame is copied into a buffer with
        // zeroed padding; size below leaves the padding out. The buffer may go at the end of each
        // turn because a packet without a reference-counted buffer is copied when sent.
        std::vector<uint8_t> padded(f.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::copy(f.begin(), f.end(), padded.begin());
        pkt->data = padded.data();
        pkt->size = static_cast<int>(f.size());
        if (avcodec_send_packet(ctx, pkt) == 0) {
            drain();
        }
    }
    // A null packet tells the decoder that the input has ended. Frames it still holds back come
    // out only now; without this and the second drain the count would fall short.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return decoded;
}

class RoundTripTest : public MediaSuite, public ::testing::WithParamInterface<Mode> {};

// The expected list is in write order and serves as the reference for each view of the file: all
// packets, single channels, a set of two channels and the decoded video.
TEST_P(RoundTripTest, EveryPacketReadsBackWhole)
{
    TempDir dir;
    const std::string path = dir.File("mixed.ps");
    const StreamTable table = MixedTable();
    const std::vector<ExpectedPacket> expected = MixedPackets(*s_media);
    std::string readPath = path;
    {
        PsFile w;
        PsFileInfo info{};
        ASSERT_EQ(kPsOk, w.OpenWrite(path.c_str(), &info, 32, table.entries));
        for (const auto& e : expected) {
            ASSERT_EQ(kPsOk, WriteExpected(w, e));
        }
        if (GetParam() == Mode::Unclosed) {
            readPath = dir.File("unclosed.ps");
            // Must happen before Close, which would complete the index. The data file and its
            // index are copied together because the reader looks for the index under the same name
            // plus "i".
            WriteBytes(readPath, ReadBytes(path));
            WriteBytes(readPath + "i", ReadBytes(path + "i"));
        }
        ASSERT_EQ(kPsOk, w.Close());
    }
    if (GetParam() == Mode::Scan) {
        ASSERT_EQ(0, std::remove((path + "i").c_str()));
    }

    PsFile r;
    ASSERT_EQ(kPsOk, r.OpenRead(readPath.c_str()));
    // An unclosed index is recovered, not given up, so only Scan leaves index mode.
    EXPECT_EQ(GetParam() != Mode::Scan, r.IsIndexMode());
    ASSERT_EQ(expected.size(), r.GetPacketCount(kPsAllChannels));

    // All packets in write order.
    for (uint32_t n = 0; n < expected.size(); ++n) {
        ExpectPacket(expected[n], Read(r, kPsAllChannels, n), "packet " + std::to_string(n));
    }
    // Each channel on its own, and its time range.
    for (uint16_t ch : {0, 1, 2, 3, 16, 17}) {
        std::vector<const ExpectedPacket*> mine;
        for (const auto& e : expected) {
            if (e.channel == ch) {
                mine.push_back(&e);
            }
        }
        ASSERT_EQ(mine.size(), r.GetPacketCount(ch)) << "channel " << ch;
        for (uint32_t n = 0; n < mine.size(); ++n) {
            ExpectPacket(*mine[n], Read(r, ch, n), "channel " + std::to_string(ch) + " #" + std::to_string(n));
        }
        PsPacketInfo first{}, last{};
        ASSERT_EQ(kPsOk, r.GetTimeRange(ch, &first, &last));
        // Holds as long as each channel's packets are written in order of time.
        EXPECT_EQ(mine.front()->ms, first.timeOfDay);
        EXPECT_EQ(mine.back()->ms, last.timeOfDay);
        PsStreamInfo si{};
        ASSERT_EQ(kPsOk, r.GetStreamInfo(ch, &si));
        EXPECT_EQ(table.entries[ch].streamType, si.streamType);
        EXPECT_EQ(table.entries[ch].streamId, si.streamId);
    }
    // Video of channel 0 with audio of channel 16, in write order.
    const uint16_t set[] = {0, 16};
    std::vector<const ExpectedPacket*> mine;
    for (const auto& e : expected) {
        if (e.channel == 0 || e.channel == 16) {
            mine.push_back(&e);
        }
    }
    std::vector<uint8_t> buf(1 << 20);
    for (uint32_t m = 0; m < mine.size(); ++m) {
        PsPacketInfo p{};
        p.packetNumber = m;
        p.packetBuffer = buf.data();
        // Set again on each turn: a read replaces it with the packet's size, and the next, larger
        // packet would then be refused.
        p.formattedSize = static_cast<uint32_t>(buf.size());
        ASSERT_EQ(kPsOk, r.ReadPacketOfSet(&p, 2, set)) << m;
        EXPECT_EQ(mine[m]->channel, p.channel) << m;
        EXPECT_EQ(mine[m]->ms, p.timeOfDay) << m;
    }

    // The H.264 frames read back still decode, every one of them.
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t n = 0; n < r.GetPacketCount(0); ++n) {
        frames.push_back(Read(r, 0, n).payload);
    }
    // Channel 0 carries the whole H.264 clip, and MakeTestMedia accepts only a clip of exactly 30
    // frames.
    EXPECT_EQ(30, DecodeH264(frames));
}

INSTANTIATE_TEST_SUITE_P(Modes, RoundTripTest, ::testing::Values(Mode::Index, Mode::Scan, Mode::Unclosed),
                         [](const auto& info) {
                             std::ostringstream os;
                             PrintTo(info.param, &os);
                             return os.str();
                         });

}  // namespace

namespace {

// A standard program-stream demuxer (libavformat's) reads an H.264 recording:
// one packet per frame with the recording's times, and every frame decodes.
TEST_F(MediaSuite, StandardDemuxerReadsH264Recording)
{
    TempDir dir;
    const std::string path = dir.File("h264.ps");
    const StreamTable table;
    {
        PsFile w;
        PsFileInfo info{};
        ASSERT_EQ(kPsOk, w.OpenWrite(path.c_str(), &info, 32, table.entries));
        // The same 72 extra bytes go with every frame; the demuxer has to step over them and
        // deliver only the video.
        std::vector<uint8_t> extra(72, 0x21);
        for (size_t f = 0; f < s_media->h264.size(); ++f) {
            const auto& frame = s_media->h264[f];
            PsPacketInfo p = Packet(0, frame.key ? 1 : 2, kRecordingStartMs + 40 * static_cast<uint32_t>(f),
                                    frame.data.data(), static_cast<uint32_t>(frame.data.size()));
            p.extraData = extra.data();
            p.extraDataLength = 72;
            ASSERT_EQ(kPsOk, w.WritePacket(&p));
        }
    }
    AVFormatContext* ctx = nullptr;
    // Naming the format skips probing, so the file is read as a program stream or not at all.
    ASSERT_EQ(0, avformat_open_input(&ctx, path.c_str(), av_find_input_format("mpeg"), nullptr));
    ASSERT_GE(avformat_find_stream_info(ctx, nullptr), 0);
    ASSERT_EQ(1u, ctx->nb_streams);
    EXPECT_EQ(AV_CODEC_ID_H264, ctx->streams[0]->codecpar->codec_id);
    // libavformat uses the full start code as the stream's id: 0x100 plus stream id 0xE0.
    EXPECT_EQ(0x1E0, ctx->streams[0]->id);
    AVPacket* pkt = av_packet_alloc();
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int64_t> pts;
    std::vector<bool> keys;
    // Ends on an error just as at the end of the file, so the frame count is checked before
    // anything else.
    while (av_read_frame(ctx, pkt) >= 0) {
        // The bytes are copied because av_packet_unref releases them.
        frames.emplace_back(pkt->data, pkt->data + pkt->size);
        pts.push_back(pkt->pts);
        keys.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);

    ASSERT_EQ(s_media->h264.size(), frames.size());
    for (size_t f = 0; f < frames.size(); ++f) {
        // Stream times run at 90 kHz, 90 ticks per millisecond, so frames 40 ms apart are 3600
        // ticks apart.
        EXPECT_EQ(90 * static_cast<int64_t>(kRecordingStartMs + 40 * f), pts[f]) << f;
        // The demuxer's packet is the frame followed by the packet's zero stuffing.
        const auto& original = s_media->h264[f].data;
        // Has to stop the test: std::equal below walks the original's full length and would run
        // past a shorter frame.
        ASSERT_GE(frames[f].size(), original.size()) << f;
        EXPECT_TRUE(std::equal(original.begin(), original.end(), frames[f].begin())) << f;
        EXPECT_LT(frames[f].size() - original.size(), 32u) << f;
    }
    EXPECT_TRUE(keys[0]);
    EXPECT_EQ(static_cast<int>(frames.size()), DecodeH264(frames));
}

}  // namespace
