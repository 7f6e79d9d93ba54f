// The board's audio output through the board protocol: a host-side client sends audio frame
// messages on the audio stream channel to the real kcapapp over kcapsim; the board root's
// playback sink keeps what was played as a WAV file, read back here. G.711 frames are made
// and checked with libavcodec's encoder and decoder.
#include "media_client.h"

#include "boardaudio/audio.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace mediatest;

namespace {

constexpr uint32_t kRate = 8000;

std::vector<int16_t> tone(size_t n, size_t from, double hz = 1000.0)
{
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>(std::lround(16000.0 * std::sin(2 * M_PI * hz * static_cast<double>(from + i) / kRate)));
    return s;
}

// G.711 through libavcodec: samples to codes, codes to samples.
std::vector<uint8_t> g711Encode(AVCodecID id, const std::vector<int16_t>& s)
{
    std::vector<uint8_t> out;
    const AVCodec* c = avcodec_find_encoder(id);
    if (c == nullptr)
        return out;
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    ctx->sample_rate = kRate;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&ctx->ch_layout, 1);
    if (avcodec_open2(ctx, c, nullptr) == 0) {
        AVFrame* f = av_frame_alloc();
        f->nb_samples = static_cast<int>(s.size());
        f->format = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&f->ch_layout, 1);
        f->sample_rate = kRate;
        if (av_frame_get_buffer(f, 0) == 0) {
            std::memcpy(f->data[0], s.data(), s.size() * 2);
            AVPacket* p = av_packet_alloc();
            if (avcodec_send_frame(ctx, f) == 0)
                while (avcodec_receive_packet(ctx, p) == 0) {
                    out.insert(out.end(), p->data, p->data + p->size);
                    av_packet_unref(p);
                }
            av_packet_free(&p);
        }
        av_frame_free(&f);
    }
    avcodec_free_context(&ctx);
    return out;
}

std::vector<int16_t> g711Decode(AVCodecID id, const std::vector<uint8_t>& codes)
{
    std::vector<int16_t> out;
    const AVCodec* c = avcodec_find_decoder(id);
    if (c == nullptr)
        return out;
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    ctx->sample_rate = kRate;
    av_channel_layout_default(&ctx->ch_layout, 1);
    if (avcodec_open2(ctx, c, nullptr) == 0) {
        AVPacket* p = av_packet_alloc();
        AVFrame* f = av_frame_alloc();
        if (av_new_packet(p, static_cast<int>(codes.size())) == 0) {
            std::memcpy(p->data, codes.data(), codes.size());
            if (avcodec_send_packet(ctx, p) == 0)
                while (avcodec_receive_frame(ctx, f) == 0) {
                    const auto* s = reinterpret_cast<const int16_t*>(f->data[0]);
                    out.insert(out.end(), s, s + f->nb_samples);
                }
        }
        av_frame_free(&f);
        av_packet_free(&p);
    }
    avcodec_free_context(&ctx);
    return out;
}

std::vector<uint8_t> bytesOf(const std::vector<int16_t>& s)
{
    std::vector<uint8_t> b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}

// An audio frame message: header, descriptor, data.
std::vector<uint8_t> frameMessage(uint32_t codec, const std::vector<uint8_t>& data, uint32_t seq)
{
    std::vector<uint8_t> m(kAudioFrameHeadSize + data.size(), 0);
    MsgAudioFrame_t head{};
    head.header.type = PT_AUDIO_FRAME;
    head.header.size = static_cast<uint32_t>(m.size());
    head.header.command = CMD_AUDIO_FRAME;
    head.frame.seq = seq;
    head.frame.length = static_cast<uint32_t>(data.size());
    head.frame.codec = codec;
    std::memcpy(m.data(), &head, sizeof head);
    std::memcpy(m.data() + kAudioFrameHeadSize, data.data(), data.size());
    return m;
}

// Whether a file holds this line (a fault switch not yet taken).
bool hasLine(const std::string& file, const std::string& line)
{
    std::istringstream in(slurp(file));
    std::string l;
    while (std::getline(in, l))
        if (l == line)
            return true;
    return false;
}

MsgAudioFrame_t& headOf(std::vector<uint8_t>& m) { return *reinterpret_cast<MsgAudioFrame_t*>(m.data()); }

class AudioOut : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        sim_ = std::make_unique<kcap::test::Kcapsim>(root_.path());
        ASSERT_TRUE(sim_->start({"--board", "8008", "--board-programs"})) << sim_->output();
        ASSERT_EQ(client_.open(0, ""), 0) << slurp(root_.path() + "/kcapapp.0.0.log");
    }
    void TearDown() override
    {
        if (HasFailure()) {
            const std::string log = slurp(root_.path() + "/kcapapp.0.0.log");
            std::fprintf(stderr, "---- board program's log (end) ----\n%s\n",
                         log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
        }
        client_.close();
        if (sim_)
            sim_->stop();
    }
    std::string boardRoot() const { return mediatest::boardRoot(root_.path(), 0, 0); }
    int send(const std::vector<uint8_t>& m)
    {
        return client_.audio().send(m.data(), static_cast<uint32_t>(m.size()), 1000);
    }
    // What the sink has played so far, as (left, right) frames.
    bool played(boardaudio::Wav& wav)
    {
        std::string error;
        return boardaudio::readWav(boardaudio::sinkPath(boardRoot(), 0), wav, &error);
    }

    kcap::test::TempRoot root_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
    MediaClient client_;
};

}  // namespace

TEST_F(AudioOut, FramesOfEachKindPlayOnceOnBothChannelsAndBadOnesAreDropped)
{
    MediaClient& c = client_;
    // Settings: a volume above 100 is refused; the decoder set to A-law.
    EXPECT_EQ(c.set(CMD_SET_AUDIO_OUT_PARAMS, PT_AUDIO_OUT_PARAMS, MsgAudioOutParams_t{101}), -5);
    ASSERT_EQ(c.set(CMD_SET_AUDIO_OUT_PARAMS, PT_AUDIO_OUT_PARAMS, MsgAudioOutParams_t{60}), 0);
    MsgAudioOutParams_t vol{};
    ASSERT_EQ(c.get(CMD_GET_AUDIO_OUT_PARAMS, PT_AUDIO_OUT_PARAMS, vol), 0);
    EXPECT_EQ(vol.volume, 60u);
    ASSERT_EQ(c.set(CMD_SET_AUDIO_DECODER_PARAMS, PT_AUDIO_DECODER_PARAMS, MsgAudioDecoderParams_t{2, 0}), 0);
    MsgAudioDecoderParams_t dec{};
    ASSERT_EQ(c.get(CMD_GET_AUDIO_DECODER_PARAMS, PT_AUDIO_DECODER_PARAMS, dec), 0);
    EXPECT_EQ(dec.codec, 2u);
    MsgAudioDecoderCaps_t caps{};
    ASSERT_EQ(c.get(CMD_GET_AUDIO_DECODER_CAPS, PT_AUDIO_DECODER_CAPS, caps), 0);
    EXPECT_EQ(caps.codecs, 11u);

    std::vector<int16_t> expected;
    std::vector<bool> exact;  // PCM samples, played as they came
    size_t at = 0;
    uint32_t seq = 0;
    // PCM: 4096 bytes, played as two blocks.
    {
        const auto s = tone(2048, at);
        at += s.size();
        ASSERT_EQ(send(frameMessage(8, bytesOf(s), ++seq)), 0);
        expected.insert(expected.end(), s.begin(), s.end());
        exact.insert(exact.end(), s.size(), true);
    }
    // A-law frames of the tone: the samples libavcodec decodes from the same codes.
    for (int k = 0; k < 3; ++k) {
        const auto codes = g711Encode(AV_CODEC_ID_PCM_ALAW, tone(1024, at));
        at += 1024;
        ASSERT_EQ(codes.size(), 1024u);
        ASSERT_EQ(send(frameMessage(2, codes, ++seq)), 0);
        const auto s = g711Decode(AV_CODEC_ID_PCM_ALAW, codes);
        expected.insert(expected.end(), s.begin(), s.end());
        exact.insert(exact.end(), s.size(), false);
    }
    // Dropped, and the task goes on: mu-law while the decoder is A-law; a descriptor
    // channel other than the header's; a length above what arrived; a header that claims
    // more than 4236 bytes.
    {
        ASSERT_EQ(send(frameMessage(1, g711Encode(AV_CODEC_ID_PCM_MULAW, tone(512, 0)), ++seq)), 0);
        auto other = frameMessage(8, bytesOf(tone(256, 0)), ++seq);
        headOf(other).frame.channel = 1;
        ASSERT_EQ(send(other), 0);
        auto longer = frameMessage(8, bytesOf(tone(256, 0)), ++seq);
        headOf(longer).frame.length = 4000;
        ASSERT_EQ(send(longer), 0);
        auto huge = frameMessage(8, bytesOf(tone(256, 0)), ++seq);
        headOf(huge).header.size = 4237;
        ASSERT_EQ(send(huge), 0);
    }
    // An underrun, then -EAGAIN, injected into the sink: the samples still play once.
    // Each switch goes in once everything sent before has been played: a switch taken
    // inside the board's recovery from the one before (an -EAGAIN of the repeated write
    // after an underrun) drops the rest of that message.
    boardaudio::Wav wav;
    const auto allPlayed = [&] {
        return waitUntil([&] { return played(wav) && wav.samples.size() >= 2 * expected.size(); }, 60000);
    };
    for (const char* fault : {"underrun", "eagain"}) {
        ASSERT_TRUE(allPlayed()) << wav.samples.size() / 2 << " of " << expected.size() << " frames played before "
                                 << fault;
        std::ofstream(boardRoot() + "/etc/audio.conf", std::ios::app) << fault << "\n";
        const auto s = tone(1024, at);
        at += s.size();
        ASSERT_EQ(send(frameMessage(8, bytesOf(s), ++seq)), 0);
        expected.insert(expected.end(), s.begin(), s.end());
        exact.insert(exact.end(), s.size(), true);
        ASSERT_TRUE(waitUntil([&] { return !hasLine(boardRoot() + "/etc/audio.conf", fault); }, 30000))
            << fault << " was not taken";
    }
    // One more PCM frame: everything before it has been played once it is.
    {
        const auto s = tone(512, at);
        ASSERT_EQ(send(frameMessage(8, bytesOf(s), ++seq)), 0);
        expected.insert(expected.end(), s.begin(), s.end());
        exact.insert(exact.end(), s.size(), true);
    }
    ASSERT_TRUE(allPlayed()) << wav.samples.size() / 2 << " of " << expected.size() << " frames played";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(played(wav));
    EXPECT_EQ(wav.rate, kRate);
    ASSERT_EQ(wav.channels, 2u);
    ASSERT_EQ(wav.samples.size(), 2 * expected.size()) << "every sample once";
    // PCM exactly; G.711 as libavcodec decodes the codes, within the board's A-law to
    // mu-law conversion; both channels the same.
    size_t differ = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const int l = wav.samples[2 * i], r = wav.samples[2 * i + 1], e = expected[i];
        const int tolerance = exact[i] ? 0 : std::abs(e) / 16 + 32;
        if (l != r || std::abs(l - e) > tolerance) {
            if (++differ < 10)
                ADD_FAILURE() << "sample " << i << ": " << l << " " << r << " for " << e;
        }
    }
    EXPECT_EQ(differ, 0u);

    // The board still serves.
    ASSERT_EQ(c.get(CMD_GET_AUDIO_DECODER_PARAMS, PT_AUDIO_DECODER_PARAMS, dec), 0);
}

TEST_F(AudioOut, VolumeWhileStoppedIsOnlyStored)
{
    MediaClient& c = client_;
    ASSERT_EQ(c.systemStop(), 0);
    ASSERT_EQ(c.set(CMD_SET_AUDIO_OUT_PARAMS, PT_AUDIO_OUT_PARAMS, MsgAudioOutParams_t{30}), 0);
    MsgAudioOutParams_t vol{};
    ASSERT_EQ(c.get(CMD_GET_AUDIO_OUT_PARAMS, PT_AUDIO_OUT_PARAMS, vol), 0);
    EXPECT_EQ(vol.volume, 30u);
    EXPECT_EQ(c.set(CMD_SET_AUDIO_OUT_PARAMS, PT_AUDIO_OUT_PARAMS, MsgAudioOutParams_t{101}), -5);
    ASSERT_EQ(c.systemStart(), 0);
    ASSERT_EQ(c.get(CMD_GET_AUDIO_OUT_PARAMS, PT_AUDIO_OUT_PARAMS, vol), 0);
    EXPECT_EQ(vol.volume, 30u);
    MsgEnableChannel_t e{};
    ASSERT_EQ(c.set(CMD_SET_AUDIO_DECODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{1}), 0);
    ASSERT_EQ(c.get(CMD_GET_AUDIO_DECODER_ENABLE, PT_ENABLE_CHANNEL, e), 0);
    EXPECT_EQ(e.enable, 1u);
}
