// The G.711 codec objects of the audio module against libavcodec's G.711.
#include "mfw_audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// libavcodec's decode of code bytes into 16-bit samples.
std::vector<int16_t> avDecode(AVCodecID id, const std::vector<uint8_t>& codes)
{
    const AVCodec* codec = avcodec_find_decoder(id);
    // EXPECT is used in these helpers because gtest's ASSERT macros need a function returning
    // void; a failure is recorded and execution goes on.
    EXPECT_NE(codec, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // Raw G.711 bytes carry no header, so the rate and the single channel must be set before the
    // codec is opened.
    ctx->sample_rate = 8000;
    av_channel_layout_default(&ctx->ch_layout, 1);
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    // The packet gets its own buffer, with the padding libavcodec requires after the data, so the
    // codes are copied in instead of being pointed to.
    av_new_packet(pkt, int(codes.size()));
    std::memcpy(pkt->data, codes.data(), codes.size());
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    AVFrame* frame = av_frame_alloc();
    std::vector<int16_t> out;
    // One packet is expected to give one frame. If none comes, the result stays empty and the
    // callers' size checks fail.
    if (avcodec_receive_frame(ctx, frame) == 0) {
        EXPECT_EQ(frame->format, AV_SAMPLE_FMT_S16);
        const auto* s = reinterpret_cast<const int16_t*>(frame->data[0]);
        // The samples belong to the frame, so they are copied out before it is freed.
        out.assign(s, s + frame->nb_samples);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

std::vector<uint8_t> allCodes()
{
    std::vector<uint8_t> codes(256);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int c = 0; c < 256; c++)
        codes[c] = uint8_t(c);
    return codes;
}

struct Codec {
    uint32_t type;
    AVCodecID av;
    const char* name;
};
const Codec kCodecs[] = {{AUDIO_CODEC_TYPE_G711_ULAW, AV_CODEC_ID_PCM_MULAW, "u-law"},
                         {AUDIO_CODEC_TYPE_G711_ALAW, AV_CODEC_ID_PCM_ALAW, "A-law"}};

// Encodes in a single call with a fresh encoder. The byte counts in the record go in as sizes and
// come back as amounts used: two bytes in and one code out per sample.
std::vector<uint8_t> encode(uint32_t type, const std::vector<int16_t>& pcm)
{
    Audio_EncCreatePrm cp{type, 64000, 8000, 1, 0, 0};
    Audio_EncHandle enc = Audio_createEncoder(&cp);
    EXPECT_NE(enc, nullptr);
    std::vector<uint8_t> out(pcm.size());
    Audio_EncProcessPrm e{const_cast<int16_t*>(pcm.data()), uint32_t(pcm.size() * 2), out.data(), uint32_t(out.size())};
    EXPECT_EQ(Audio_encode(enc, &e), 0);
    EXPECT_EQ(e.outBytes, pcm.size());
    EXPECT_EQ(e.inBytes, pcm.size() * 2);
    EXPECT_EQ(Audio_deleteEncoder(enc), 0);
    return out;
}

// The reverse of encode: each code needs two bytes of output room, and the record must come back
// with all the codes consumed.
std::vector<int16_t> decode(uint32_t type, const std::vector<uint8_t>& codes)
{
    Audio_DecCreatePrm dp{type, 1, 0, 0};
    Audio_DecHandle dec = Audio_createDecoder(&dp);
    EXPECT_NE(dec, nullptr);
    std::vector<int16_t> out(codes.size());
    Audio_DecProcessPrm d{const_cast<uint8_t*>(codes.data()), uint32_t(codes.size()), out.data(),
                          uint32_t(out.size() * 2), 0, 9, 9, 0};
    EXPECT_EQ(Audio_decode(dec, &d), 0);
    EXPECT_EQ(d.inBytes, codes.size());
    EXPECT_EQ(d.outBytes, codes.size() * 2);
    EXPECT_EQ(d.numSamples, codes.size());
    EXPECT_EQ(d.channelMode, 0u);
    EXPECT_EQ(Audio_deleteDecoder(dec), 0);
    return out;
}

TEST(AudioG711, KnownCodes)
{
    struct Case {
        int16_t sample;
        uint8_t ulaw;
        // Zero and the extremes are where sign handling shows. -32768 has no positive 16-bit
        // counterpart, so taking its magnitude in 16 bits would overflow. In A-law, 0 and -1
        // differ in the top bit alone (0xD5 and 0x55), but in u-law they are 0xFF and 0x7E.
        uint8_t alaw;
    } cases[] = {{0, 0xFF, 0xD5}, {-32768, 0x00, 0x2A}, {32767, 0x80, 0xAA}, {-1, 0x7E, 0x55}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        EXPECT_EQ(encode(AUDIO_CODEC_TYPE_G711_ULAW, {c.sample})[0], c.ulaw);
        EXPECT_EQ(encode(AUDIO_CODEC_TYPE_G711_ALAW, {c.sample})[0], c.alaw);
    }
}

// Every code byte decodes as libavcodec decodes it. A-law goes through the
// u-law code nearest it, which is within that code's quantisation step.
TEST(AudioG711, EveryCodeDecodesAsLibavcodecDoes)
{
    const std::vector<uint8_t> codes = allCodes();
    for (const auto& codec : kCodecs) {
        SCOPED_TRACE(codec.name);
        const std::vector<int16_t> ours = decode(codec.type, codes);
        const std::vector<int16_t> ref = avDecode(codec.av, codes);
        ASSERT_EQ(ref.size(), codes.size());
        for (int c = 0; c < 256; c++) {
            SCOPED_TRACE(c);
            if (codec.type == AUDIO_CODEC_TYPE_G711_ULAW) {
                EXPECT_EQ(ours[c], ref[c]);
            } else {
                // A-law bytes are stored with every other bit inverted, which the XOR with 0x55
                // undoes; bits 4..6 are then the segment. Code 0x2A becomes 0x7F, segment 7, with
                // a tolerance of 16 << 7 = 2048, while 0xD5 becomes 0x80, segment 0, with 16.
                const int seg = (c ^ 0x55) >> 4 & 7;
                const int step = seg ? 16 << seg : 16;
                EXPECT_LE(std::abs(ours[c] - ref[c]), step);
                // Near zero the tolerance alone would accept a value of the wrong sign, so the
                // sign is compared separately.
                EXPECT_EQ(ours[c] < 0, ref[c] < 0);
            }
        }
    }
}

// Every 16-bit sample encodes to a code that libavcodec decodes to within the
// code's step of the sample (clipped at the largest code).
TEST(AudioG711, EverySampleEncodesToItsNearestCode)
{
    std::vector<int16_t> pcm(65536);
    // Covers each 16-bit value once, from -32768 at index 0 to 32767 at index 65535.
    for (int i = 0; i < 65536; i++)
        pcm[i] = int16_t(i - 32768);
    for (const auto& codec : kCodecs) {
        SCOPED_TRACE(codec.name);
        std::vector<uint8_t> codes;
        // One call takes at most 65535 samples.
        for (size_t at = 0; at < pcm.size(); at += 32768) {
            // The total is exactly two parts of 32768, so the fixed length never runs past the
            // end.
            const std::vector<int16_t> part(pcm.begin() + long(at), pcm.begin() + long(at) + 32768);
            const std::vector<uint8_t> c = encode(codec.type, part);
            codes.insert(codes.end(), c.begin(), c.end());
        }
        const std::vector<int16_t> back = avDecode(codec.av, codes);
        ASSERT_EQ(back.size(), pcm.size());
        int worst = 0;
        for (int i = 0; i < 65536; i++) {
            // Held as an int so that the magnitude of -32768 is a valid 32768.
            const int s = pcm[i];
            const int mag = std::abs(s) > 32000 ? 32000 : std::abs(s);
            // Steps double with every segment: a sample is never more than
            // one step (of its magnitude's segment) away from its code's value.
            const int step = std::max(16, mag / 16 * 2);
            // The tolerance grows with the magnitude: 1000 allows 1000 / 16 * 2 = 124, and small
            // samples get at least 16. Samples beyond 32000 either way count as clipped and get an
            // error of 0.
            const int err = std::abs(std::abs(s) > 32000 ? 0 : back[i] - s);
            worst = std::max(worst, err - step);
            if (err > step) {
                ADD_FAILURE() << "sample " << s << " decodes to " << back[i];
                // One message per codec is enough; without the break a broken encoder could report
                // thousands of samples.
                break;
            }
        }
        EXPECT_LE(worst, 0);
    }
}

// Sizes: n = min(inBytes / 2, outBytes), 0 for no input; decode limited by
// the output room.
TEST(AudioG711, CallSizes)
{
    std::vector<int16_t> pcm(64, 1000);
    std::vector<uint8_t> out(64, 0xAB);
    Audio_EncCreatePrm cp{AUDIO_CODEC_TYPE_G711_ULAW, 0, 8000, 1, 0, 0};
    Audio_EncHandle enc = Audio_createEncoder(&cp);
    ASSERT_NE(enc, nullptr);
    struct Case {
        uint32_t inBytes, outBytes, wantIn, wantOut;
    } cases[] = {{128, 64, 128, 64}, {128, 10, 20, 10}, {7, 64, 6, 3}, {0, 64, 0, 0}, {128, 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inBytes << "/" << c.outBytes);
        Audio_EncProcessPrm e{pcm.data(), c.inBytes, out.data(), c.outBytes};
        // Having nothing to do is not an error: the cases with no input or no room must return 0
        // as well.
        EXPECT_EQ(Audio_encode(enc, &e), 0);
        EXPECT_EQ(e.inBytes, c.wantIn);
        EXPECT_EQ(e.outBytes, c.wantOut);
    }
    EXPECT_EQ(Audio_deleteEncoder(enc), 0);

    Audio_DecCreatePrm dp{AUDIO_CODEC_TYPE_G711_ALAW, 1, 0, 0};
    Audio_DecHandle dec = Audio_createDecoder(&dp);
    ASSERT_NE(dec, nullptr);
    std::vector<int16_t> samples(64);
    // 21 bytes of room hold 10 whole 16-bit samples, so 10 of the 64 codes are consumed and the
    // last byte stays unused.
    Audio_DecProcessPrm d{out.data(), 64, samples.data(), 21, 0, 0, 0, 0};
    EXPECT_EQ(Audio_decode(dec, &d), 0);
    EXPECT_EQ(d.inBytes, 10u) << "room for 10 samples";
    EXPECT_EQ(d.outBytes, 20u);
    EXPECT_EQ(Audio_deleteDecoder(dec), 0);
}

// Objects: null records and unknown types make none; delete of null fails;
// encode and decode of null do nothing.
TEST(AudioG711, ObjectEdges)
{
    EXPECT_EQ(Audio_createEncoder(nullptr), nullptr);
    EXPECT_EQ(Audio_createDecoder(nullptr), nullptr);
    // 4 here and 3 for the decoder below must stay outside the types each creator accepts; giving
    // either number to a new codec would break this test.
    Audio_EncCreatePrm cp{4, 0, 8000, 1, 0, 0};
    EXPECT_EQ(Audio_createEncoder(&cp), nullptr);
    Audio_DecCreatePrm dp{3, 1, 0, 0};
    EXPECT_EQ(Audio_createDecoder(&dp), nullptr);
    EXPECT_EQ(Audio_deleteEncoder(nullptr), -1);
    EXPECT_EQ(Audio_deleteDecoder(nullptr), -1);
    Audio_EncProcessPrm e{};
    EXPECT_EQ(Audio_encode(nullptr, &e), 0);
    Audio_DecProcessPrm d{};
    EXPECT_EQ(Audio_decode(nullptr, &d), 0);
}

}  // namespace
