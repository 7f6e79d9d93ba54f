// The audio module against the emulated DSP's AAC servers and the board's
// ALSA plugin, in a process set up as the board program is: capture through
// "plughw:0,0" of the board root (a tone per slot), encoding on take, the AAC
// codec objects on the DSP, and their failures.
#include "audio_priv.h"
#include "system_priv.h"

#include "boardaudio/audio.h"
#include "boardmodels/models.h"
#include "boardsys/sys.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "cores/rpx_server.h"
#include "ipc/MultiProc.h"
#include "ipc/SharedRegion.h"
#include "ipc/abi_addr.h"
#include "link_api/audioCodecCdi.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "osa.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One board world per process: the RPX client keeps its server table and
// address table for the life of the process.
struct World {
    std::string root;
    bool up = false;

    void setUp()
    {
        if (up)
            return;
        char tmpl[] = "/tmp/audio-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        boardsys::setRoot(root);
        ASSERT_EQ(boardmodels::layoutBoardRoot(root, boardmodels::BoardFiles{}), 0);
        ASSERT_EQ(::setenv("ALSA_CONFIG_PATH", (root + boardaudio::kAsoundConf).c_str(), 1), 0);
        coreipc::uninstallKernel();
        coreipc::KernelOptions opt;
        opt.boardRoot = root;
        ASSERT_NE(coreipc::installKernel(opt), nullptr);
        OSA_setAssertWait(0);
        System_ipcSetOpenRetryDelay(20);
        ASSERT_EQ(System_init(), 0);
        ASSERT_NE(cores::installedCores(), nullptr);
        ASSERT_EQ(Audio_systemProcInit(), 0);
        ASSERT_NE(procMgrHandle, nullptr);
        up = true;
    }
    void tearDown()
    {
        if (!up)
            return;
        Audio_stop();
        Audio_systemProcDeInit();
        System_deInit();
        coreipc::uninstallKernel();
        std::error_code ec;
        fs::remove_all(root, ec);
        up = false;
    }
};
World gWorld;

struct WorldEnd : ::testing::Environment {
    void TearDown() override { gWorld.tearDown(); }
};
const auto* gWorldEnd = ::testing::AddGlobalTestEnvironment(new WorldEnd);

class Audio : public ::testing::Test {
protected:
    void SetUp() override
    {
        gWorld.setUp();
        ASSERT_TRUE(gWorld.up);
        OSA_resetAssertCount();
    }
    void TearDown() override
    {
        Audio_stop();
        for (auto& b : bufs_)
            Audio_freeSRBuf(b.first, b.second);
        bufs_.clear();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }

    void* srBuf(uint32_t size)
    {
        void* p = Audio_allocSRBuf(size);
        EXPECT_NE(p, nullptr);
        if (p)
            bufs_.push_back({p, size});
        return p;
    }

    // Capture parameters for n channels with shared capture and output areas.
    Audio_CaptureParams params(uint32_t n, uint32_t rate, uint16_t decoderAudio)
    {
        Audio_CaptureParams p;
        EXPECT_EQ(Audio_captureParamsInit(&p), 0);
        p.numChannels = n;
        p.sampleRate = rate;
        p.decoderAudio = decoderAudio;
        for (uint32_t c = 0; c < n && c < AUDIO_MAX_CHANNELS; c++) {
            p.chPrm[c].captureBuf = Audio_bufAddr(srBuf(p.chPrm[c].captureSamples * 2));
            p.chPrm[c].encOutBuf = Audio_bufAddr(srBuf(p.chPrm[c].encOutBufSize));
        }
        return p;
    }

    std::vector<std::pair<void*, uint32_t>> bufs_;
};

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---- signal helpers --------------------------------------------------------------------------------
double power(const std::vector<int16_t>& s, double hz, double rate)
{
    const double w = 2 * M_PI * hz / rate;
    double re = 0, im = 0;
    for (size_t i = 0; i < s.size(); i++) {
        re += s[i] * std::cos(w * double(i));
        im -= s[i] * std::sin(w * double(i));
    }
    return re * re + im * im;
}

// The slot whose default tone is strongest, and by how many dB it beats the next.
int strongestSlot(const std::vector<int16_t>& s, double rate, double* marginDb = nullptr)
{
    int best = -1;
    double p1 = 0, p2 = 0;
    for (unsigned slot = 0; slot < boardaudio::kSlots; slot++) {
        const double hz = boardaudio::defaultToneHz(slot);
        if (hz >= rate / 2)
            continue;
        const double p = power(s, hz, rate);
        if (p > p1) {
            p2 = p1;
            p1 = p;
            best = int(slot);
        } else if (p > p2) {
            p2 = p;
        }
    }
    if (marginDb)
        *marginDb = 10 * std::log10(p1 / (p2 > 0 ? p2 : 1e-9));
    return best;
}

std::vector<int16_t> tone(double hz, double rate, size_t n, double amp = 12000)
{
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; i++)
        s[i] = int16_t(std::lround(amp * std::sin(2 * M_PI * hz * double(i) / rate)));
    return s;
}

// ADTS frames of a stream: their offsets and lengths.
std::vector<std::pair<size_t, size_t>> adtsFrames(const std::vector<uint8_t>& b)
{
    std::vector<std::pair<size_t, size_t>> f;
    size_t at = 0;
    while (at + 7 <= b.size()) {
        EXPECT_EQ(b[at], 0xFF);
        EXPECT_EQ(b[at + 1] & 0xF6, 0xF0);
        const size_t len = size_t(b[at + 3] & 3) << 11 | size_t(b[at + 4]) << 3 | b[at + 5] >> 5;
        if (len < 7 || at + len > b.size()) {
            ADD_FAILURE() << "broken ADTS frame at " << at;
            break;
        }
        f.push_back({at, len});
        at += len;
    }
    EXPECT_EQ(at, b.size());
    return f;
}

int16_t toS16(float f)
{
    const float s = f * 32768.0f;
    if (s >= 32767.0f)
        return 32767;
    if (s <= -32768.0f)
        return -32768;
    return int16_t(s < 0 ? s - 0.5f : s + 0.5f);
}

// libavcodec's decode of an ADTS stream (first channel), frame by frame.
std::vector<std::vector<int16_t>> avDecodeAdts(const std::vector<uint8_t>& stream)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<std::vector<int16_t>> out;
    for (const auto& [at, len] : adtsFrames(stream)) {
        av_new_packet(pkt, int(len));
        std::memcpy(pkt->data, stream.data() + at, len);
        EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
        av_packet_unref(pkt);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            std::vector<int16_t> s(size_t(frame->nb_samples));
            const auto* f = reinterpret_cast<const float*>(frame->extended_data[0]);
            for (size_t i = 0; i < s.size(); i++)
                s[i] = toS16(f[i]);
            out.push_back(s);
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

std::vector<int16_t> join(const std::vector<std::vector<int16_t>>& frames, size_t from)
{
    std::vector<int16_t> s;
    for (size_t i = from; i < frames.size(); i++)
        s.insert(s.end(), frames[i].begin(), frames[i].end());
    return s;
}

uint32_t threadCount()
{
    uint32_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        (void)e;
        n++;
    }
    return n;
}

// ---- AAC on the DSP ----------------------------------------------------------------------------------
struct AacStream {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> frameBytes;  // per block encoded
};

AacStream encodeTone(Audio_EncHandle enc, void* in, void* out, uint32_t outSize, double hz, uint32_t blocks)
{
    AacStream s;
    const std::vector<int16_t> pcm = tone(hz, 16000, size_t(blocks) * 1024);
    for (uint32_t b = 0; b < blocks; b++) {
        std::memcpy(in, pcm.data() + size_t(b) * 1024, 2048);
        Audio_EncProcessPrm e{in, 2048, out, outSize};
        EXPECT_EQ(Audio_encode(enc, &e), 0);
        s.frameBytes.push_back(e.outBytes);
        const auto* o = static_cast<const uint8_t*>(out);
        s.bytes.insert(s.bytes.end(), o, o + e.outBytes);
    }
    return s;
}

// The DSP decoder over a whole stream: each call consumes one frame while
// at least the minimum input is left.
std::vector<std::vector<int16_t>> dspDecode(Audio_DecHandle dec, uint32_t minIn, const std::vector<uint8_t>& stream,
                                            void* in, void* out, uint32_t outSize)
{
    std::memcpy(in, stream.data(), stream.size());
    std::vector<std::vector<int16_t>> frames;
    size_t at = 0;
    while (stream.size() - at >= minIn) {
        Audio_DecProcessPrm d{static_cast<uint8_t*>(in) + at, uint32_t(stream.size() - at), out, outSize, 0, 0, 0, 0};
        EXPECT_EQ(Audio_decode(dec, &d), 0);
        if (d.inBytes == 0)
            break;
        EXPECT_EQ(d.channelMode, AAC_CHMODE_MONO);
        EXPECT_EQ(d.bytesPerSample, 2u);
        const auto* s = static_cast<const int16_t*>(out);
        frames.emplace_back(s, s + d.outBytes / 2);
        at += d.inBytes;
    }
    return frames;
}

TEST_F(Audio, AacEncoderOnTheDspGivesOneAdtsFrameForEveryBlockAndTheDspDecoderMatchesLibavcodec)
{
    const uint64_t rootBefore = cores::dspRootRequests();
    const uint64_t instBefore = cores::dspInstanceRequests();
    Audio_EncCreatePrm ep{AUDIO_CODEC_TYPE_AAC, 32000, 16000, 1, 0, 0};
    Audio_EncHandle enc = Audio_createEncoder(&ep);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(ep.minInBytes, 2048u);
    EXPECT_GT(ep.minOutBytes, 0u);
    EXPECT_LE(ep.minOutBytes, 1024u);
    EXPECT_GT(cores::dspRootRequests(), rootBefore) << "created through the DSP's root server";

    void* in = srBuf(2048);
    void* out = srBuf(ep.minOutBytes);
    EXPECT_EQ(SharedRegion_getId(in), 1);
    EXPECT_EQ(SharedRegion_getId(out), 1);
    const uint32_t kBlocks = 40;
    const AacStream s = encodeTone(enc, in, out, ep.minOutBytes, 1000, kBlocks);
    EXPECT_GE(cores::dspInstanceRequests() - instBefore, 2u * kBlocks) << "process and status calls on the DSP";
    for (uint32_t b = 0; b < kBlocks; b++)
        EXPECT_GT(s.frameBytes[b], 7u) << "block " << b;
    const auto frames = adtsFrames(s.bytes);
    EXPECT_EQ(frames.size(), kBlocks) << "one self-delimiting frame a block";

    // libavcodec hears the tone.
    const auto ref = avDecodeAdts(s.bytes);
    ASSERT_EQ(ref.size(), kBlocks);
    const std::vector<int16_t> heard = join(ref, 4);
    const double hz = 1000;
    const double p = power(heard, hz, 16000);
    EXPECT_GT(10 * std::log10(p / power(heard, hz + 250, 16000)), 20.0);

    // A buffer outside the shared regions never reaches the DSP.
    void* plain = coreipc::lowAlloc(2048);
    ASSERT_NE(plain, nullptr);
    Audio_EncProcessPrm bad{plain, 2048, out, ep.minOutBytes};
    Audio_encode(enc, &bad);
    EXPECT_EQ(bad.outBytes, 0u);
    coreipc::lowFree(plain);
    EXPECT_EQ(Audio_deleteEncoder(enc), 0);

    // The DSP decoder gives libavcodec's samples, one frame a call.
    Audio_DecCreatePrm dp{AUDIO_CODEC_TYPE_AAC, 1, 0, 0};
    Audio_DecHandle dec = Audio_createDecoder(&dp);
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(dp.minInBytes, 775u) << "the largest mono ADTS frame";
    void* din = srBuf(uint32_t(s.bytes.size()));
    void* dout = srBuf(dp.minOutBytes);
    const auto got = dspDecode(dec, dp.minInBytes, s.bytes, din, dout, dp.minOutBytes);
    ASSERT_GE(got.size(), 1u);
    // Frames decode while a whole minimum input is left.
    size_t left = s.bytes.size();
    size_t expectFrames = 0;
    for (const auto& f : frames) {
        if (left < dp.minInBytes)
            break;
        expectFrames++;
        left -= f.second;
    }
    EXPECT_EQ(got.size(), expectFrames);
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].size(), ref[i].size()) << "frame " << i;
        int worst = 0;
        for (size_t k = 0; k < got[i].size(); k++)
            worst = std::max(worst, std::abs(got[i][k] - ref[i][k]));
        EXPECT_LE(worst, 1) << "frame " << i;
    }

    // Fewer bytes than the minimum input decode nothing.
    Audio_DecProcessPrm shortIn{din, dp.minInBytes - 1, dout, dp.minOutBytes, 7, 7, 7, 7};
    EXPECT_EQ(Audio_decode(dec, &shortIn), 0);
    EXPECT_EQ(shortIn.inBytes, 0u);
    EXPECT_EQ(shortIn.outBytes, 0u);
    EXPECT_EQ(shortIn.numSamples, 0u);
    EXPECT_EQ(Audio_deleteDecoder(dec), 0);
}

// The encoder's channel mode by channel count: what the DSP cannot code is refused.
TEST_F(Audio, AacChannelModes)
{
    struct Case {
        uint32_t channels;
        uint32_t mode;
        bool created;
        uint32_t minIn;
    } cases[] = {{1, 0, true, 2048}, {2, 1, true, 4096}, {3, 255, false, 0}, {0, 255, false, 0}, {9, 255, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        EXPECT_EQ(Audio_aacChannelMode(c.channels), c.mode);
        const Audio_MemCounts before = Audio_getMemCounts();
        Audio_EncCreatePrm ep{AUDIO_CODEC_TYPE_AAC, 64000, 16000, c.channels, 0, 0};
        Audio_EncHandle enc = Audio_createEncoder(&ep);
        EXPECT_EQ(enc != nullptr, c.created);
        if (enc) {
            EXPECT_EQ(ep.minInBytes, c.minIn);
            EXPECT_EQ(Audio_deleteEncoder(enc), 0);
        }
        const Audio_MemCounts after = Audio_getMemCounts();
        EXPECT_EQ(after.mallocCount - before.mallocCount, after.freeCount - before.freeCount);
    }
}

// A frame the decoder cannot decode is a fatal error: the client resets the
// instance, the call fails, and the next good frame decodes again.
TEST_F(Audio, AacDecoderFatalErrorIsClearedByReset)
{
    Audio_EncCreatePrm ep{AUDIO_CODEC_TYPE_AAC, 32000, 16000, 1, 0, 0};
    Audio_EncHandle enc = Audio_createEncoder(&ep);
    ASSERT_NE(enc, nullptr);
    void* in = srBuf(2048);
    void* out = srBuf(ep.minOutBytes);
    const AacStream s = encodeTone(enc, in, out, ep.minOutBytes, 700, 12);
    EXPECT_EQ(Audio_deleteEncoder(enc), 0);
    const auto frames = adtsFrames(s.bytes);
    ASSERT_EQ(frames.size(), 12u);

    Audio_DecCreatePrm dp{AUDIO_CODEC_TYPE_AAC, 1, 0, 0};
    Audio_DecHandle dec = Audio_createDecoder(&dp);
    ASSERT_NE(dec, nullptr);
    void* din = srBuf(4096);
    void* dout = srBuf(dp.minOutBytes);
    auto decodeAt = [&](const std::vector<uint8_t>& bytes, Audio_DecProcessPrm* d) {
        std::memset(din, 0, 4096);
        std::memcpy(din, bytes.data(), bytes.size());
        *d = Audio_DecProcessPrm{din, 4096, dout, dp.minOutBytes, 0, 0, 0, 0};
        return Audio_decode(dec, d);
    };
    // A frame whose payload is noise.
    std::vector<uint8_t> broken(s.bytes.begin() + long(frames[5].first),
                                s.bytes.begin() + long(frames[5].first + frames[5].second));
    uint32_t x = 12345;
    for (size_t i = 7; i < broken.size(); i++) {
        x = x * 1103515245u + 12345u;
        broken[i] = uint8_t(x >> 16);
    }
    Audio_DecProcessPrm d{};
    EXPECT_EQ(decodeAt(broken, &d), -1);
    EXPECT_EQ(d.inBytes, 0u);
    const std::vector<uint8_t> good(s.bytes.begin() + long(frames[6].first),
                                    s.bytes.begin() + long(frames[6].first + frames[6].second));
    EXPECT_EQ(decodeAt(good, &d), 0) << "the reset cleared the fatal error";
    EXPECT_EQ(d.inBytes, good.size());
    EXPECT_EQ(d.outBytes, 2048u);
    // A buffer that holds no ADTS frame consumes nothing and is no fatal error.
    const std::vector<uint8_t> junk(100, 0x11);
    EXPECT_EQ(decodeAt(junk, &d), 0);
    EXPECT_EQ(d.inBytes, 0u);
    EXPECT_EQ(d.outBytes, 0u);
    EXPECT_EQ(decodeAt(good, &d), 0);
    EXPECT_EQ(d.outBytes, 2048u);
    EXPECT_EQ(Audio_deleteDecoder(dec), 0);
}

// ---- capture ---------------------------------------------------------------------------------------
// Takes n buffers of channel c (released at once unless keep), copying samples.
struct Taken {
    std::vector<int16_t> pcm;
    std::vector<uint8_t> enc;
    std::vector<uint64_t> times;
    std::vector<Audio_CapChData> kept;
    uint32_t codecType = 99;
    bool plainWithBytes = false;  // a buffer without encoded bytes but an address
};

bool take(uint32_t c, uint32_t n, Taken* t, bool keep = false)
{
    return waitFor([&] {
        Audio_CapChData d;
        std::memset(&d, 0xA5, sizeof d);
        if (Audio_getCapturedData(c, &d) != 0)
            return false;
        t->codecType = d.codecType;
        if (d.pcmSamples) {
            t->pcm.insert(t->pcm.end(), d.pcmAddr, d.pcmAddr + d.pcmSamples);
            t->enc.insert(t->enc.end(), d.encAddr, d.encAddr + d.encBytes);
            if (d.encBytes == 0 && d.encAddr)
                t->plainWithBytes = true;
            t->times.push_back(Audio_bufElemTime(d.bufElem));
            if (keep)
                t->kept.push_back(d);
            else
                Audio_releaseCapturedData(c, &d);
        } else {
            EXPECT_EQ(d.bufElem, nullptr);
            EXPECT_EQ(d.pcmAddr, nullptr);
        }
        return t->times.size() >= n;
    });
}

// Channel c of n takes slot map[c] of the stream: the chips' order with
// decoderAudio 1, plain order otherwise.
TEST_F(Audio, SlotMaps)
{
    struct Case {
        uint32_t n;
        uint16_t decoderAudio;
        std::vector<uint32_t> slots;
    } cases[] = {
        {4, 1, {1, 3, 2, 0}},
        {8, 1, {0, 4, 1, 5, 2, 6, 3, 7}},
        {16, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}},
        {4, 0, {0, 1, 2, 3}},
        {16, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " channels, decoderAudio " << c.decoderAudio);
        for (uint32_t ch = 0; ch < c.n; ch++)
            EXPECT_EQ(Audio_captureSlot(c.n, c.decoderAudio, ch), c.slots[ch]);
        Audio_CaptureParams p = params(c.n, 8000, c.decoderAudio);
        ASSERT_EQ(Audio_setCaptureParams(&p), 0);
        ASSERT_EQ(Audio_start(), 0);
        for (uint32_t ch = 0; ch < c.n; ch++)
            Audio_enableCapChannel(ch);
        for (uint32_t ch = 0; ch < c.n; ch++) {
            Taken t;
            ASSERT_TRUE(take(ch, 2, &t)) << "channel " << ch;
            EXPECT_EQ(t.pcm.size(), 2048u);
            double margin = 0;
            EXPECT_EQ(strongestSlot(t.pcm, 8000, &margin), int(c.slots[ch])) << "channel " << ch;
            EXPECT_GT(margin, 20.0) << "channel " << ch;
        }
        EXPECT_EQ(Audio_stop(), 0);
        for (auto& b : bufs_)
            Audio_freeSRBuf(b.first, b.second);
        bufs_.clear();
    }
}

// Raw, G.711 u-law and A-law channels side by side: the encoded bytes are the
// codes of the very samples handed out, and a raw channel taken after an
// encoding one carries no encoded bytes.
TEST_F(Audio, EncodingOnTake)
{
    Audio_CaptureParams p = params(4, 8000, 0);
    const uint32_t types[4] = {AUDIO_CODEC_TYPE_G711_ULAW, 3, AUDIO_CODEC_TYPE_G711_ALAW, 3};
    for (uint32_t c = 0; c < 4; c++) {
        p.chPrm[c].encPrm.codecType = types[c];
        p.chPrm[c].encodeEnable = types[c] != 3;
    }
    ASSERT_EQ(Audio_setCaptureParams(&p), 0);
    ASSERT_EQ(Audio_start(), 0);
    for (uint32_t c = 0; c < 4; c++)
        Audio_enableCapChannel(c);
    for (uint32_t round = 0; round < 3; round++) {
        for (uint32_t c = 0; c < 4; c++) {
            SCOPED_TRACE(c);
            Taken t;
            ASSERT_TRUE(take(c, 1, &t));
            EXPECT_EQ(t.codecType, types[c]);
            EXPECT_FALSE(t.plainWithBytes);
            if (types[c] == 3) {
                EXPECT_TRUE(t.enc.empty());
                continue;
            }
            ASSERT_EQ(t.enc.size(), t.pcm.size());
            for (size_t i = 0; i < t.pcm.size(); i++) {
                const uint8_t u = Audio_linearToUlaw(t.pcm[i]);
                ASSERT_EQ(t.enc[i], types[c] == AUDIO_CODEC_TYPE_G711_ALAW ? Audio_ulawToAlaw(u) : u) << i;
            }
        }
    }
}

// Four channels encoded with AAC on the DSP: each channel's ADTS output is
// its own tone, and the DSP decoder gives libavcodec's samples of it.
TEST_F(Audio, FourAacChannels)
{
    Audio_CaptureParams p = params(4, 16000, 1);
    for (uint32_t c = 0; c < 4; c++) {
        p.chPrm[c].encodeEnable = 1;
        p.chPrm[c].encPrm.codecType = AUDIO_CODEC_TYPE_AAC;
        p.chPrm[c].encPrm.bitRate = 32000;
        p.chPrm[c].encPrm.numChannels = 1;
    }
    ASSERT_EQ(Audio_setCaptureParams(&p), 0);
    ASSERT_EQ(Audio_start(), 0);
    for (uint32_t c = 0; c < 4; c++)
        Audio_enableCapChannel(c);
    Taken t[4];
    for (uint32_t c = 0; c < 4; c++)
        ASSERT_TRUE(take(c, 12, &t[c])) << c;
    ASSERT_EQ(Audio_stop(), 0);

    const uint32_t slots[4] = {1, 3, 2, 0};
    for (uint32_t c = 0; c < 4; c++) {
        SCOPED_TRACE(c);
        // A decoder of its own: a stream's first frame decodes from a fresh state.
        Audio_DecCreatePrm dp{AUDIO_CODEC_TYPE_AAC, 1, 0, 0};
        Audio_DecHandle dec = Audio_createDecoder(&dp);
        ASSERT_NE(dec, nullptr);
        void* dout = srBuf(dp.minOutBytes);
        EXPECT_EQ(t[c].codecType, AUDIO_CODEC_TYPE_AAC);
        EXPECT_EQ(adtsFrames(t[c].enc).size(), 12u) << "a frame for each buffer of 1024 samples";
        const auto ref = avDecodeAdts(t[c].enc);
        double margin = 0;
        EXPECT_EQ(strongestSlot(join(ref, 3), 16000, &margin), int(slots[c]));
        EXPECT_GT(margin, 20.0);

        void* din = srBuf(uint32_t(t[c].enc.size()));
        const auto got = dspDecode(dec, dp.minInBytes, t[c].enc, din, dout, dp.minOutBytes);
        ASSERT_GE(got.size(), 8u);
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_EQ(got[i].size(), ref[i].size());
            for (size_t k = 0; k < got[i].size(); k++)
                ASSERT_LE(std::abs(got[i][k] - ref[i][k]), 1) << "frame " << i << " sample " << k;
        }
        EXPECT_EQ(Audio_deleteDecoder(dec), 0);
    }
}

// A channel that holds all its buffers gets no empty element: its batches
// are dropped while the other channel goes on without a gap; once it gives
// its buffers back it captures again.
TEST_F(Audio, BatchWithoutEmptyElementDropsOnlyThatChannel)
{
    Audio_CaptureParams p = params(2, 8000, 0);
    ASSERT_EQ(Audio_setCaptureParams(&p), 0);
    ASSERT_EQ(Audio_start(), 0);
    Audio_enableCapChannel(0);
    Audio_enableCapChannel(1);
    Taken held, steady;
    ASSERT_TRUE(take(1, AUDIO_CAPTURE_BUFS_PER_CH, &held, true));
    // Channel 0 goes on for a while; channel 1 has nothing to fill.
    ASSERT_TRUE(take(0, held.times.size() + 6, &steady));
    Audio_CapChData d;
    EXPECT_EQ(Audio_getCapturedData(1, &d), 0);
    EXPECT_EQ(d.pcmSamples, 0u);
    EXPECT_EQ(d.bufElem, nullptr);
    for (auto& k : held.kept)
        EXPECT_EQ(Audio_releaseCapturedData(1, &k), 0);
    Taken after;
    ASSERT_TRUE(take(1, 1, &after));

    const double bufMs = 1024 * 1000.0 / 8000;
    for (size_t i = 1; i < steady.times.size(); i++)
        EXPECT_NEAR(double(steady.times[i] - steady.times[i - 1]), bufMs, 40.0) << i;
    EXPECT_GT(double(after.times[0] - held.times.back()), 5 * bufMs) << "batches of channel 1 were dropped";
}

// Channels beyond the 16 that capture keeps records for: a start with more
// is refused, and taking, giving back and enabling them touch nothing.
TEST_F(Audio, ChannelsAboveSixteen)
{
    Audio_CaptureParams p = params(16, 8000, 1);
    p.numChannels = 20;
    EXPECT_EQ(Audio_startCapture(&p), -1);
    EXPECT_EQ(Audio_stopCapture(), 0);
    p.numChannels = 2;
    ASSERT_EQ(Audio_startCapture(&p), 0);
    for (uint32_t c : {0u, 20u, 31u, 40u})
        Audio_enableCapChannel(c);
    for (uint32_t c : {2u, 16u, 20u, 31u}) {
        Audio_CapChData d;
        std::memset(&d, 0xA5, sizeof d);
        EXPECT_EQ(Audio_getCapturedData(c, &d), -1) << c;
        EXPECT_EQ(d.pcmAddr, nullptr);
        EXPECT_EQ(d.bufElem, nullptr);
        EXPECT_EQ(d.encBytes, 0u);
        EXPECT_EQ(Audio_releaseCapturedData(c, &d), 0);
    }
    Taken t;
    EXPECT_TRUE(take(0, 2, &t)) << "the valid channel captures";
    EXPECT_EQ(Audio_getCapturedData(0, nullptr), -1);
}

// Start and stop in quick succession: the stop ends the thread it started,
// and after many rounds capture delivers again with the threads back.
TEST_F(Audio, StopRightAfterStart)
{
    Audio_CaptureParams p = params(2, 8000, 0);
    ASSERT_EQ(Audio_setCaptureParams(&p), 0);
    const uint32_t threads = threadCount();
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(Audio_start(), 0);
        if (i % 2)
            Audio_enableCapChannel(0);
        EXPECT_EQ(Audio_stop(), 0);
        EXPECT_EQ(threadCount(), threads) << "round " << i;  // no encoder: only the capture thread
    }
    ASSERT_EQ(Audio_start(), 0);
    EXPECT_EQ(Audio_start(), -1) << "capture running already";
    Audio_enableCapChannel(1);
    Taken t;
    EXPECT_TRUE(take(1, 2, &t));
    EXPECT_EQ(Audio_stop(), 0);
    EXPECT_EQ(threadCount(), threads);
}

// An encoder that cannot be set up fails the start, and everything the start
// made is gone again.
TEST_F(Audio, FailedEncoderCreationFreesEverything)
{
    struct Case {
        const char* what;
        uint32_t codec;
        uint32_t outSize;
        uint32_t captureSamples;
    } cases[] = {
        {"output buffer below the minimum", AUDIO_CODEC_TYPE_AAC, 100, 8192},
        {"capture area below the minimum", AUDIO_CODEC_TYPE_AAC, 1024, 1024},
        {"unknown codec", 4, 1024, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Audio_CaptureParams p = params(4, 16000, 1);
        p.chPrm[0].encodeEnable = 1;
        p.chPrm[0].encPrm.codecType = AUDIO_CODEC_TYPE_AAC;
        p.chPrm[2].encodeEnable = 1;
        p.chPrm[2].encPrm.codecType = c.codec;
        p.chPrm[2].encOutBufSize = c.outSize;
        p.chPrm[2].captureSamples = c.captureSamples;
        const Audio_MemCounts before = Audio_getMemCounts();
        const uint32_t threads = threadCount();
        EXPECT_EQ(Audio_startCapture(&p), -1);
        const Audio_MemCounts after = Audio_getMemCounts();
        EXPECT_EQ(after.mallocCount - before.mallocCount, after.freeCount - before.freeCount);
        EXPECT_EQ(after.srAllocCount - before.srAllocCount, after.srFreeCount - before.srFreeCount);
        // The DSP's instance threads end once their clients deleted them.
        EXPECT_TRUE(waitFor([&] { return threadCount() == threads; })) << threadCount() << " threads";
        Audio_enableCapChannel(0);
        Audio_CapChData d;
        EXPECT_EQ(Audio_getCapturedData(0, &d), -1) << "no queues";
        EXPECT_EQ(Audio_stopCapture(), 0);
    }
}

// A device that cannot be opened ends the thread; the channels give nothing
// and stop still cleans up.
TEST_F(Audio, DeviceInitFailure)
{
    Audio_CaptureParams p = params(2, 8000, 0);
    std::strcpy(p.deviceName, "plughw:7,9");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Audio_startCapture(&p), 0);
    Audio_enableCapChannel(0);
    Audio_CapChData d;
    EXPECT_TRUE(waitFor([&] { return Audio_getCapturedData(0, &d) == -1; }));
    EXPECT_EQ(Audio_stopCapture(), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("AUDIO: Capture -> device init failed....- capture will not happen!!!!!"), std::string::npos)
        << out;
}

// A WAV file in a capture slot reaches the channel of that slot sample for
// sample, looping from its start.
TEST_F(Audio, WavSlotReachesItsChannelBitExact)
{
    boardaudio::Wav wav;
    wav.rate = 8000;
    wav.channels = 1;
    uint32_t x = 99;
    for (int i = 0; i < 3001; i++) {
        x = x * 1664525u + 1013904223u;
        wav.samples.push_back(int16_t(x >> 16));
    }
    const std::string conf = gWorld.root + boardaudio::kAudioConf;
    std::string saved;
    {
        std::ifstream in(conf);
        saved.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_EQ(boardaudio::writeWav(gWorld.root + "/opt/slot2.wav", wav), 0);
    std::ofstream(conf, std::ios::app) << "slot 2 wav /opt/slot2.wav\n";

    Audio_CaptureParams p = params(4, 8000, 0);
    ASSERT_EQ(Audio_setCaptureParams(&p), 0);
    ASSERT_EQ(Audio_start(), 0);
    for (uint32_t c = 0; c < 4; c++)
        Audio_enableCapChannel(c);
    Taken t;
    ASSERT_TRUE(take(2, 4, &t));
    EXPECT_EQ(Audio_stop(), 0);
    std::ofstream(conf, std::ios::trunc) << saved;
    ASSERT_EQ(t.pcm.size(), 4096u);
    for (size_t i = 0; i < t.pcm.size(); i++)
        ASSERT_EQ(t.pcm[i], wav.samples[i % wav.samples.size()]) << "sample " << i;
}

// Faults of the source: an overrun is handed to the sound library's
// recovery and the period read again; a stall only delays the buffers.
TEST_F(Audio, SourceFaultsAreRiddenOut)
{
    Audio_CaptureParams p = params(2, 8000, 0);
    ASSERT_EQ(Audio_setCaptureParams(&p), 0);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Audio_start(), 0);
    Audio_enableCapChannel(0);
    Taken before;
    ASSERT_TRUE(take(0, 2, &before));
    std::ofstream(gWorld.root + boardaudio::kAudioConf, std::ios::app) << "stall 600\n";
    Taken after;
    ASSERT_TRUE(take(0, 8, &after));
    std::ofstream(gWorld.root + boardaudio::kAudioConf, std::ios::app) << "overrun\n";
    ASSERT_TRUE(take(0, 12, &after));
    EXPECT_EQ(Audio_stop(), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("AUDIO: Capture -> capture error "), std::string::npos) << out;
    EXPECT_NE(out.find(", Calling recover !!!!!"), std::string::npos) << out;
    EXPECT_EQ(out.find("device init failed"), std::string::npos) << out;
    // The stall shows as one late buffer; the rest keep the buffer period.
    const double bufMs = 1024 * 1000.0 / 8000;
    double longest = 0;
    for (size_t i = 1; i < after.times.size(); i++)
        longest = std::max(longest, double(after.times[i] - after.times[i - 1]));
    EXPECT_GT(longest, bufMs + 400);
    double margin = 0;
    EXPECT_EQ(strongestSlot(after.pcm, 8000, &margin), 0) << "still the slot's tone";
}

// The stored parameters, the enable mask and the DSP bring-up.
TEST_F(Audio, ApiEdges)
{
    EXPECT_EQ(Audio_captureParamsInit(nullptr), -1);
    Audio_CaptureParams p;
    std::memset(&p, 0x5A, sizeof p);
    ASSERT_EQ(Audio_captureParamsInit(&p), 0);
    EXPECT_STREQ(p.deviceName, "plughw:0,0");
    EXPECT_EQ(p.numChannels, 16u);
    EXPECT_EQ(p.volume, 7u);
    EXPECT_EQ(p.sampleRate, 16000u);
    EXPECT_EQ(p.decoderAudio, 1u);
    for (const auto& ch : p.chPrm) {
        EXPECT_EQ(ch.captureBuf, 0u);
        EXPECT_EQ(ch.captureSamples, 8192u);
        EXPECT_EQ(ch.encodeEnable, 0u);
        EXPECT_EQ(ch.encPrm.codecType, AUDIO_CODEC_TYPE_AAC);
        EXPECT_EQ(ch.encPrm.bitRate, 32000u);
        EXPECT_EQ(ch.encPrm.sampleRate, 16000u);
        EXPECT_EQ(ch.encPrm.numChannels, 1u);
        EXPECT_EQ(ch.encPrm.minInBytes, 0x5A5A5A5Au) << "output words left as they were";
        EXPECT_EQ(ch.encOutBuf, 0u);
        EXPECT_EQ(ch.encOutBufSize, 1024u);
    }

    // More than 16 channels: stored with a warning, refused by the start.
    p.numChannels = 20;
    p.decoderAudio = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Audio_setCaptureParams(&p), 0);
    EXPECT_EQ(Audio_start(), -1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("AUDIO: Audio channels not supported !!!!"), std::string::npos);

    struct Case {
        uint32_t chId;
        uint32_t bit;  // 32: none
    } cases[] = {{0, 0}, {0x103, 3}, {31, 31}, {32, 32}, {40, 32}, {0x1FF, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chId);
        gAudio_enableMask = 0;
        Audio_enableCapChannel(c.chId);
        EXPECT_EQ(gAudio_enableMask.load(), c.bit < 32 ? 1u << c.bit : 0u);
        gAudio_enableMask = 0xFFFFFFFFu;
        Audio_disableCapChannel(c.chId);
        EXPECT_EQ(gAudio_enableMask.load(), c.bit < 32 ? ~(1u << c.bit) : 0xFFFFFFFFu);
    }
    gAudio_enableMask = 0;

    // Opened once per process.
    ProcMgr_Handle h = procMgrHandle;
    EXPECT_EQ(Audio_systemProcInit(), 0);
    EXPECT_EQ(procMgrHandle, h);

    EXPECT_EQ(Audio_freeSRBuf(nullptr, 64), 0);
    const Audio_MemCounts before = Audio_getMemCounts();
    void* b = Audio_allocSRBuf(100);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 128, 0u);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(static_cast<uint8_t*>(b)[i], 0);
    EXPECT_EQ(Audio_freeSRBuf(b, 100), 0);
    const Audio_MemCounts after = Audio_getMemCounts();
    EXPECT_EQ(after.srAllocCount, before.srAllocCount + 1);
    EXPECT_EQ(after.srFreeCount, before.srFreeCount + 1);
}

// Defined last: the DSP stays down for the rest of the process.
TEST_F(Audio, CrashedDspRefusesAac)
{
    cores::installedCores()->inject(MultiProc_getId("DSP"), "crash");
    ASSERT_TRUE(waitFor([] { return cores::installedCores()->state(MultiProc_getId("DSP")) == "crashed"; }));
    const Audio_MemCounts before = Audio_getMemCounts();
    ::testing::internal::CaptureStdout();
    Audio_EncCreatePrm ep{AUDIO_CODEC_TYPE_AAC, 32000, 16000, 1, 0, 0};
    EXPECT_EQ(Audio_createEncoder(&ep), nullptr);
    Audio_DecCreatePrm dp{AUDIO_CODEC_TYPE_AAC, 1, 0, 0};
    EXPECT_EQ(Audio_createDecoder(&dp), nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The DSP answers with its failure (or, when this is the first client of
    // the process, its server list cannot be read).
    EXPECT_NE(out.find("AUDIO: ENC -> Rpx_create failed, status: "), std::string::npos) << out;
    EXPECT_NE(out.find("AUDIO: DEC -> Rpx_create failed, status: "), std::string::npos) << out;
    const Audio_MemCounts after = Audio_getMemCounts();
    EXPECT_EQ(after.mallocCount - before.mallocCount, after.freeCount - before.freeCount);
    // G.711 needs no DSP.
    Audio_EncCreatePrm gp{AUDIO_CODEC_TYPE_G711_ULAW, 0, 8000, 1, 0, 0};
    Audio_EncHandle g = Audio_createEncoder(&gp);
    EXPECT_NE(g, nullptr);
    EXPECT_EQ(Audio_deleteEncoder(g), 0);
}

}  // namespace
