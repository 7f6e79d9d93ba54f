// Audio codecs against FFmpeg-made files and FFmpeg's own decoders, and the
// audio decoder holder's packet rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TestUtil.h"
#include "media/AudioCodecs.h"

namespace {

using mediatest::Ffmpeg;
using mediatest::ReadFile;
using mediatest::TempDir;

// Minimum signal-to-noise ratio of the IMA ADPCM round trip, dB.
constexpr double kImaMinSnrDb = 20.0;
// G.726: minimum agreement (SNR) of our decode with FFmpeg's g726le decode of
// the same FFmpeg-made stream, and the most our fidelity to the source may
// fall below FFmpeg's, dB.
constexpr double kG726MinAgreementDb = 28.0;
constexpr double kG726MaxFidelityLossDb = 2.0;
// Minimum agreement of our AAC output with FFmpeg's decode of the same stream, dB.
constexpr double kAacMinSnrDb = 60.0;

// The two sines together peak at 0.7 of full scale at most, so the source does not clip.
const char* kSignal = "aevalsrc=0.5*sin(2*PI*440*t)+0.2*sin(2*PI*1234*t)";

// Reads FFmpeg's s16le bytes in host order, so the host must be little-endian. An odd last byte is
// dropped.
std::vector<int16_t> AsSamples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Skips offset samples of test; an offset beyond its size would wrap the unsigned subtraction.
// Just the length both share is compared, so a missing tail goes unnoticed here. A perfect match
// gives 200 in place of infinity.
double SnrDb(const std::vector<int16_t>& ref, const std::vector<int16_t>& test, size_t offset = 0) {
  double sig = 0, err = 0;
  const size_t n = std::min(ref.size(), test.size() - offset);
  for (size_t i = 0; i < n; ++i) {
    sig += double(ref[i]) * ref[i];
    const double d = double(ref[i]) - test[i + offset];
    err += d * d;
  }
  return err == 0 ? 200.0 : 10.0 * std::log10(sig / err);
}

// Decodes a stream packet by packet through the holder.
std::vector<int16_t> DecodeAll(AudioDecompressor& dec, const std::vector<uint8_t>& stream,
                               size_t packet) {
  std::vector<int16_t> out;
  std::vector<int16_t> buf(512 * 1024 / 2);
  for (size_t pos = 0; pos < stream.size(); pos += packet) {
    const size_t len = std::min(packet, stream.size() - pos);
    const int n = dec.Decode(buf.data(), buf.size() * 2, stream.data() + pos, len);
    EXPECT_GE(n, 0) << "packet at " << pos;
    // EXPECT does not stop the function; leaving the loop returns a short result, which the
    // callers' size checks then report.
    if (n < 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n / 2);
  }
  return out;
}

TEST(G711Test, ULawDecodeIsBitExactWithFfmpeg) {
  TempDir tmp;
  ASSERT_TRUE(Ffmpeg("-f lavfi -i \"" + std::string(kSignal) + ":s=8000:d=1\" -ac 1 -c:a pcm_mulaw -f mulaw " + tmp.file("a.ul")));
  ASSERT_TRUE(Ffmpeg("-f mulaw -ar 8000 -ac 1 -i " + tmp.file("a.ul") + " -f s16le " + tmp.file("ref.raw")));
  const auto coded = ReadFile(tmp.file("a.ul"));
  const auto ref = AsSamples(ReadFile(tmp.file("ref.raw")));
  ASSERT_EQ(8000u, coded.size());

  AudioDecompressor dec;
  dec.Clear();
  ASSERT_TRUE(dec.Init(MediaCodec::G711U, 8000, 0));
  const auto ours = DecodeAll(dec, coded, 160);
  ASSERT_EQ(ref.size(), ours.size());
  EXPECT_EQ(ref, ours);
  dec.Reset();

  // Our encoder gives back every code from its decoded value (µ-law has two
  // zeros; both decode to 0 and encode to the positive one).
  std::vector<uint8_t> re(ref.size());
  G711::ULawEncode(re.data(), ref.data(), ref.size() * 2);
  for (size_t i = 0; i < re.size(); ++i) {
    if (coded[i] == 0x7F) {
      EXPECT_EQ(0xFF, re[i]);
    } else {
      ASSERT_EQ(coded[i], re[i]) << "sample " << i << " value " << ref[i];
    }
  }
}

TEST(G711Test, ALawRoundTripsEveryCode) {
  // A round trip for 256 codes also proves that no two of them share a decoded value.
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(c, G711::ALawEncode(short(G711::ALawDecode(uint8_t(c))))) << c;
  }
  // A-law has no zero, so the codes nearest silence give 8 and -8. The µ-law codes are the two
  // ends of its range.
  EXPECT_EQ(8, G711::ALawDecode(0xD5));
  EXPECT_EQ(-8, G711::ALawDecode(0x55));
  EXPECT_EQ(32124, G711::ULawDecode(0x80));
  EXPECT_EQ(-32124, G711::ULawDecode(0x00));
}

// The parameter is the number of bits per G.726 code, from 2 to 5.
class G726Test : public ::testing::TestWithParam<int> {};

TEST_P(G726Test, DecodeMatchesFfmpegG726le) {
  const int bits = GetParam();
  // At 8000 codes per second, 4 bits make 32000 bit/s, from which the holder must derive the code
  // size again.
  const uint32_t bitRate = uint32_t(bits) * 8000;
  TempDir tmp;
  const std::string cs = std::to_string(bits);
  ASSERT_TRUE(Ffmpeg("-f lavfi -i \"" + std::string(kSignal) + ":s=8000:d=1\" -ac 1 -c:a g726le -code_size " + cs + " -f g726le " + tmp.file("a.g726")));
  ASSERT_TRUE(Ffmpeg("-f g726le -code_size " + cs + " -sample_rate 8000 -i " + tmp.file("a.g726") + " -f s16le " + tmp.file("ref.raw")));
  const auto coded = ReadFile(tmp.file("a.g726"));
  const auto ref = AsSamples(ReadFile(tmp.file("ref.raw")));
  ASSERT_EQ(size_t(bits) * 1000, coded.size());

  AudioDecompressor dec;
  ASSERT_TRUE(dec.Init(MediaCodec::G726, 8000, bitRate));
  ASSERT_EQ(bits, dec.G726Bits());
  // 120 bytes are 960 bits, which divide into 480, 320, 240 or 192 codes for 2, 3, 4 and 5 bits.
  // Decoder state must carry over between packets to match FFmpeg's single run.
  const auto ours = DecodeAll(dec, coded, 120);  // whole codes at every size
  ASSERT_EQ(ref.size(), ours.size());
  ASSERT_TRUE(Ffmpeg("-f lavfi -i \"" + std::string(kSignal) + ":s=8000:d=1\" -ac 1 -f s16le " + tmp.file("src.raw")));
  const auto pcm = AsSamples(ReadFile(tmp.file("src.raw")));
  // FFmpeg's decoder and ours differ by a unit of the reconstructed signal
  // now and then; the outputs must agree closely and be as faithful.
  const double agreement = SnrDb(ref, ours);
  const double oursFidelity = SnrDb(pcm, ours), ffmpegFidelity = SnrDb(pcm, ref);
  EXPECT_GE(agreement, kG726MinAgreementDb);
  // Fidelity is judged relative to FFmpeg's, since fewer bits per code lower what a decoder can
  // reach.
  EXPECT_GE(oursFidelity, ffmpegFidelity - kG726MaxFidelityLossDb);
  RecordProperty("agreement_db", std::to_string(agreement));
  RecordProperty("fidelity_db", std::to_string(oursFidelity) + " (ffmpeg " + std::to_string(ffmpegFidelity) + ")");
  if (std::getenv("KCAP_MEDIA_VERBOSE"))
    std::printf("G.726 %d bits: agreement %.2f dB, ours vs source %.2f dB, ffmpeg vs source %.2f dB\n",
                bits, agreement, oursFidelity, ffmpegFidelity);
  dec.Reset();
}

INSTANTIATE_TEST_SUITE_P(Rates, G726Test, ::testing::Values(2, 3, 4, 5),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::to_string(i.param * 8) + "kbit";
                         });

TEST(G726Test, OwnEncoderRoundTripsAt32kbit) {
  std::vector<int16_t> pcm(8000);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = int16_t(12000 * std::sin(2 * M_PI * 440 * double(i) / 8000));
  AudioCompressor enc;
  ASSERT_TRUE(enc.Init(MediaCodec::G726));
  std::vector<uint8_t> coded(pcm.size());
  const int n = enc.Encode(pcm.data(), pcm.size() * 2, coded.data());
  // 4-bit codes pack two samples into a byte, so 8000 samples give 4000.
  ASSERT_EQ(4000, n);
  coded.resize(size_t(n));
  AudioDecompressor dec;
  ASSERT_TRUE(dec.Init(MediaCodec::G726, 8000, 32000));
  const auto out = DecodeAll(dec, coded, 400);
  ASSERT_EQ(pcm.size(), out.size());
  EXPECT_GT(SnrDb(pcm, out), 20.0);
  dec.Reset();
}

TEST(ImaAdpcmTest, RoundTripKeepsTheSignal) {
  std::vector<int16_t> pcm(8000);
  // The sum peaks at 22000 at most, inside the 16-bit range.
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = int16_t(16000 * std::sin(2 * M_PI * 440 * double(i) / 8000) +
                     6000 * std::sin(2 * M_PI * 1234 * double(i) / 8000));
  AudioCompressor enc;
  ASSERT_TRUE(enc.Init(MediaCodec::IMA_ADPCM));
  AudioDecompressor dec;
  ASSERT_TRUE(dec.Init(MediaCodec::IMA_ADPCM, 8000, 0));
  constexpr size_t kPacketSamples = 320;
  std::vector<int16_t> out;
  for (size_t pos = 0; pos < pcm.size(); pos += kPacketSamples) {
    // A packet is a 32-byte header plus 4 bits per sample: 320 samples give 192 bytes, which
    // decode back to 640.
    std::vector<uint8_t> packet(32 + kPacketSamples / 2);
    ASSERT_EQ(int(packet.size()), enc.Encode(pcm.data() + pos, kPacketSamples * 2, packet.data()));
    std::vector<int16_t> buf(kPacketSamples);
    ASSERT_EQ(int(kPacketSamples * 2), dec.Decode(buf.data(), buf.size() * 2, packet.data(), packet.size()));
    out.insert(out.end(), buf.begin(), buf.end());
  }
  const double snr = SnrDb(pcm, out);
  EXPECT_GT(snr, kImaMinSnrDb);
  RecordProperty("ima_snr_db", std::to_string(snr));
  dec.Reset();
}

TEST(ImaAdpcmTest, EncodeInitStepIndex) {
  // Each case is two samples and the step index wanted for their distance. Distances 3, 8 and 9
  // lead to steps 7, 8 and 9 of the IMA table, 30000 lies above step 87 (29794), and 32768 exceeds
  // both the last step and a short yet must stop at 88.
  struct {
    short first, second;
    int index;
  } cases[] = {{100, 103, 0}, {100, 108, 1}, {100, 109, 2}, {0, 30000, 88}, {0, -32768, 88}};
  for (const auto& c : cases) {
    IMA_ADPCM s;
    s.EncodeInit(c.first, c.second);
    EXPECT_EQ(c.index, s.stepIndex) << c.first << "," << c.second;
    EXPECT_EQ(c.first, s.predictor);
  }
}

TEST(AacTest, StandInDecodesFfmpegStreamLikeFfmpeg) {
  TempDir tmp;
  constexpr uint32_t kRate = 16000;
  ASSERT_TRUE(Ffmpeg("-f lavfi -i \"" + std::string(kSignal) + ":s=16000:d=1\" -ac 1 -c:a aac -b:a 48k -f adts " + tmp.file("a.aac")));
  ASSERT_TRUE(Ffmpeg("-i " + tmp.file("a.aac") + " -f s16le -ac 1 " + tmp.file("ref.raw")));
  const auto adts = ReadFile(tmp.file("a.aac"));
  const auto ref = AsSamples(ReadFile(tmp.file("ref.raw")));

  AudioDecompressor dec;
  ASSERT_TRUE(dec.Init(MediaCodec::AAC, kRate, 0));
  ASSERT_TRUE(dec.HasDecoder());
  // The FFmpeg-based decoder (never chosen by the holder) decodes alongside.
  AVCodecAudioDecoder ffmpegDecoder;
  ASSERT_TRUE(ffmpegDecoder.Init(MediaCodec::AAC, kRate, 0));
  std::vector<int16_t> viaFfmpeg, buf2(512 * 1024 / 2);
  std::vector<int16_t> out, buf(512 * 1024 / 2);
  size_t frames = 0;
  // Walks the ADTS frames. Seven bytes are the shortest header, so the length fields can be read
  // while this holds.
  for (size_t pos = 0; pos + 7 <= adts.size();) {
    ASSERT_EQ(0xFF, adts[pos]);
    // The mask leaves out the MPEG version bit and the checksum bit, which may vary; the sync and
    // layer bits must match.
    ASSERT_EQ(0xF0, adts[pos + 1] & 0xF6);
    ASSERT_EQ(8, (adts[pos + 2] >> 2) & 0xF) << "sampling index of 16 kHz";
    // A clear lowest bit announces a two-byte checksum after the seven header bytes.
    const size_t header = (adts[pos + 1] & 1) ? 7 : 9;
    // The 13-bit frame length spans three bytes and counts the header: low bits 0, then 0x20 and
    // 0x1F, give 256.
    const size_t len = ((adts[pos + 3] & 3u) << 11) | (size_t(adts[pos + 4]) << 3) | (adts[pos + 5] >> 5);
    ASSERT_GT(len, header);
    const size_t au = len - header;
    // Rewraps the frame as the holder expects: a 16-bit count of header bits (0x0010), then the
    // size in 13 bits and 3 zero bits. A size of 300 becomes 0x09 0x60.
    std::vector<uint8_t> packet = {0x00, 0x10, uint8_t(au >> 5), uint8_t((au & 0x1F) << 3)};
    packet.insert(packet.end(), adts.begin() + long(pos + header), adts.begin() + long(pos + len));
    const int n = dec.Decode(buf.data(), buf.size() * 2, packet.data(), packet.size());
    ASSERT_GE(n, 0) << "frame " << frames;
    out.insert(out.end(), buf.begin(), buf.begin() + n / 2);
    const int m = ffmpegDecoder.Decode(buf2.data(), buf2.size() * 2, packet.data(), packet.size());
    ASSERT_GE(m, 0) << "frame " << frames;
    viaFfmpeg.insert(viaFfmpeg.end(), buf2.begin(), buf2.begin() + m / 2);
    pos += len;
    ++frames;
  }
  ASSERT_GT(frames, 10u);
  ASSERT_GE(out.size(), ref.size());
  // FFmpeg may drop the encoder's priming samples; find the alignment.
  double best = -1;
  // Tries no shift, one AAC frame of 1024 samples and the whole surplus. Offsets past the surplus
  // are skipped, which keeps SnrDb's subtraction from wrapping and compares the full reference.
  for (size_t offset : {size_t(0), size_t(1024), out.size() - ref.size()})
    if (offset <= out.size() - ref.size()) best = std::max(best, SnrDb(ref, out, offset));
  EXPECT_GT(best, kAacMinSnrDb);
  RecordProperty("aac_vs_ffmpeg_cli_db", std::to_string(best));
  ASSERT_EQ(out.size(), viaFfmpeg.size());
  EXPECT_GT(SnrDb(out, viaFfmpeg), kAacMinSnrDb);
  RecordProperty("aac_standin_vs_avcodec_decoder_db", std::to_string(SnrDb(out, viaFfmpeg)));
  EXPECT_EQ(MediaError::NotReady, ffmpegDecoder.Decode(buf2.data(), buf2.size() * 2, adts.data(), 3));
  dec.Reset();
}

// ---------------------------------------------------------------------------
// Packet rules of the holder

TEST(AudioDecompressorTest, ShortPacketsAndSmallBuffers) {
  std::vector<uint8_t> src(512, 0x55);
  std::vector<int16_t> dst(4096);
  const uint8_t kCodecs[] = {MediaCodec::G711U, MediaCodec::IMA_ADPCM, MediaCodec::AAC, MediaCodec::G726};
  for (uint8_t c : kCodecs) {
    AudioDecompressor d;
    ASSERT_TRUE(d.Init(c, 16000, 16000)) << int(c);
    // Three bytes and null pointers are refused for the four codecs alike.
    EXPECT_EQ(-1, d.Decode(dst.data(), 8192, src.data(), 3)) << int(c);
    EXPECT_EQ(-1, d.Decode(nullptr, 8192, src.data(), 100)) << int(c);
    EXPECT_EQ(-1, d.Decode(dst.data(), 8192, nullptr, 100)) << int(c);
    d.Reset();
  }
  // Each accepted size fits exactly. G.711 doubles 160 bytes to 320. IMA spends 32 bytes on the
  // header and turns the rest into four times as much, so 96 give 256. For G.726, 100 bytes are
  // 800 bits: 3 bits give 266 whole codes and 532 bytes, 5 bits give 160 and 320.
  struct {
    uint8_t codec;
    uint32_t bitRate;
    size_t srcBytes, dstBytes;
    int result;
  } cases[] = {
      {MediaCodec::G711U, 0, 160, 318, -1},       {MediaCodec::G711U, 0, 160, 320, 320},
      {MediaCodec::IMA_ADPCM, 0, 32, 0, 0},       {MediaCodec::IMA_ADPCM, 0, 31, 8192, -1},
      {MediaCodec::IMA_ADPCM, 0, 96, 254, -1},    {MediaCodec::IMA_ADPCM, 0, 96, 256, 256},
      {MediaCodec::G726, 16000, 100, 799, -1},    {MediaCodec::G726, 16000, 100, 800, 800},
      {MediaCodec::G726, 24000, 100, 532, 532},   {MediaCodec::G726, 40000, 100, 320, 320},
      {MediaCodec::G726, 32000, 100, 400, 400},
  };
  for (const auto& c : cases) {
    AudioDecompressor d;
    ASSERT_TRUE(d.Init(c.codec, 8000, c.bitRate));
    std::vector<uint8_t> packet(c.srcBytes, 0x33);
    // A zero header holds a step index inside the table, so the result depends on sizes alone. The
    // 31-byte packet is too short for it, hence the size test.
    if (c.codec == MediaCodec::IMA_ADPCM && packet.size() >= 32) std::memset(packet.data(), 0, 32);
    EXPECT_EQ(c.result, d.Decode(dst.data(), c.dstBytes, packet.data(), packet.size()))
        << int(c.codec) << " " << c.srcBytes << " -> " << c.dstBytes;
    d.Reset();
  }
}

TEST(AudioDecompressorTest, ImaPacketWithStepIndexBeyondTheTableIsRefused) {
  AudioDecompressor d;
  ASSERT_TRUE(d.Init(MediaCodec::IMA_ADPCM, 8000, 0));
  std::vector<uint8_t> packet(64, 0x77);
  std::memset(packet.data(), 0, 32);
  // Byte 30 carries the step index, whose last valid value is 88.
  packet[30] = 200;
  std::vector<int16_t> dst(256);
  EXPECT_EQ(-1, d.Decode(dst.data(), 512, packet.data(), packet.size()));
  packet[30] = 88;
  // The refusal leaves the decoder usable; 32 payload bytes give 64 samples, 128 bytes.
  EXPECT_EQ(128, d.Decode(dst.data(), 512, packet.data(), packet.size()));
}

TEST(AudioDecompressorTest, AacHeaderChecks) {
  AudioDecompressor d;
  ASSERT_TRUE(d.Init(MediaCodec::AAC, 8000, 0));
  std::vector<uint8_t> packet(68, 0);
  // Four bytes announce 16 header bits and a 64-byte unit, so 68 bytes are complete and 67 are one
  // short.
  packet[1] = 0x10;
  packet[2] = 0x02;  // AU-size 64
  std::vector<int16_t> dst(8192);
  EXPECT_EQ(-1, d.Decode(dst.data(), 16384, packet.data(), 67));
  // Just the header checks are under test: the payload is zeros, so a result other than -1 is
  // enough.
  EXPECT_NE(-1, d.Decode(dst.data(), 16384, packet.data(), 68)) << "a whole access unit is decoded";
  packet[1] = 0x08;
  EXPECT_EQ(-1, d.Decode(dst.data(), 16384, packet.data(), 68));
  d.Reset();
}

TEST(AudioDecompressorTest, InitChoosesG726CodeSizeAndRejectsUnknownCodecs) {
  // The cases sit on both sides of the limits: 31999 still means 3 bits and 23999 still 2, while 0
  // and 15999 fall back to 4.
  struct {
    uint32_t bitRate;
    int bits;
  } cases[] = {{40000, 5}, {0, 4}, {32000, 4}, {39999, 4}, {24000, 3}, {31999, 3}, {16000, 2}, {23999, 2}, {15999, 4}};
  for (const auto& c : cases) {
    AudioDecompressor d;
    ASSERT_TRUE(d.Init(MediaCodec::G726, 8000, c.bitRate));
    EXPECT_EQ(c.bits, d.G726Bits()) << c.bitRate;
    d.Reset();
  }
  AudioDecompressor d;
  ASSERT_TRUE(d.Init(MediaCodec::G726, 8000, 40000));
  // A refused codec must also wipe the earlier G.726 state, not keep it running.
  EXPECT_FALSE(d.Init(0x92, 8000, 0));
  EXPECT_EQ(0, d.Codec());
  EXPECT_EQ(0, d.G726Bits());
  ASSERT_TRUE(d.Init(MediaCodec::G711U, 8000, 0));
  EXPECT_TRUE(d.Reinit(MediaCodec::G711U, 8000, 0));
  EXPECT_TRUE(d.Reinit(MediaCodec::G726, 8000, 16000));
  EXPECT_EQ(2, d.G726Bits());
  d.Reset();
}

TEST(AudioDecompressorTest, AacConfigBytes) {
  // The two bytes hold 5 bits of object type, 4 of rate index and 4 of channels: 0x14 0x08 reads
  // as type 2, index 8 (16000 Hz), one channel. 22050 is expected to give the same bytes as 8000.
  struct {
    uint32_t rate;
    uint8_t b0, b1;
  } cases[] = {{16000, 0x14, 0x08}, {32000, 0x12, 0x88}, {44100, 0x12, 0x08}, {48000, 0x11, 0x88}, {8000, 0x15, 0x88}, {22050, 0x15, 0x88}};
  for (const auto& c : cases) {
    uint8_t cfg[2];
    AacConfigFor(c.rate, cfg);
    EXPECT_EQ(c.b0, cfg[0]) << c.rate;
    EXPECT_EQ(c.b1, cfg[1]) << c.rate;
  }
}

}  // namespace
