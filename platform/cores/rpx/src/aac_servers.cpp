// The DSP's AAC-LC encoder and decoder servers over libavcodec.
#include "cores/rpx_server.h"

#include "link_api/audioCodecCdi.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>

namespace cores {

namespace {

// Converts between interleaved 16-bit PCM and ADTS-framed AAC-LC, one frame a call, behind the
// function table of a DspServer. registerAacServers lists an encoder and a decoder server; their
// create functions make an AacEncoder or AacDecoder on the heap, the void* instance carries it
// into control and process, and remove deletes it. Both classes latch a codec failure in fatal_
// and then refuse process calls until a successful open() clears it. Neither class locks, so the
// calls for one instance must come one at a time.
constexpr uint32_t kBlock = 1024;           // samples per channel in one AAC-LC frame
constexpr uint32_t kAdtsHeader = 7;         // without CRC
constexpr uint32_t kMaxFramePerCh = 768;    // 6144 bits per channel
// 7 + 768 = 775 bytes.
constexpr uint32_t kDecMinIn = kAdtsHeader + kMaxFramePerCh;  // largest mono ADTS frame
// 1024 samples * 2 channels * 2 bytes = 4096 bytes.
constexpr uint32_t kDecMinOut = kBlock * 2 * 2;               // a stereo frame of 16-bit samples

// The position in this table is the sampling index written into the ADTS header (44100 is 4), so
// the order must not change.
const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// Gives -1 for a rate ADTS has no index for. encParamsOk refuses those, so adtsHeader can cast the
// result to unsigned.
int rateIndex(uint32_t rate)
{
    for (int i = 0; i < int(sizeof kRates / sizeof kRates[0]); ++i)
        if (kRates[i] == rate)
            return i;
    return -1;
}

// The libav log level belongs to the whole process, not to one coder, so it is set once however
// many instances open, from whichever thread.
void quietLog()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// Status and parameter records are reached by byte offset. memcpy keeps this valid when the record
// is not aligned for a uint32_t; the record must have 4 bytes at the offset.
void putWord(void* rec, uint32_t offset, uint32_t value) { std::memcpy(static_cast<uint8_t*>(rec) + offset, &value, 4); }
uint32_t word(const void* rec, uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(rec) + offset, 4);
    return v;
}

// Full scale is 32768, so 0.5 gives 16384, while 1.0 is clamped to 32767. The clamp comes before
// the cast because converting an out-of-range float to an integer is undefined. Halves round away
// from zero.
int16_t toS16(float f)
{
    const float s = f * 32768.0f;
    if (s >= 32767.0f)
        return 32767;
    if (s <= -32768.0f)
        return -32768;
    return static_cast<int16_t>(s < 0 ? s - 0.5f : s + 0.5f);
}

// ---- encoder --------------------------------------------------------------------------------------
struct EncParams {
    // The order of these fields matters: the brace initialisers in control and in the create
    // function fill them by position.
    uint32_t sampleRate = 0;
    uint32_t bitRate = 0;
    uint32_t channelMode = 0;
};

// Checks only that the bit rate is not zero; whether the coder takes the combination shows when
// open() runs.
bool encParamsOk(const EncParams& p)
{
    return (p.channelMode == AAC_CHMODE_MONO || p.channelMode == AAC_CHMODE_STEREO) && rateIndex(p.sampleRate) >= 0 &&
           p.bitRate != 0;
}

// created_ keeps the creation parameters for CDI_SETDEFAULT, and cur_ holds those the coder is
// opened with. The coder, frame and packet are owned here and replaced together by open().
class AacEncoder {
public:
    explicit AacEncoder(const EncParams& p) : created_(p), cur_(p) {}
    ~AacEncoder() { close(); }

    uint32_t channels() const { return cur_.channelMode == AAC_CHMODE_STEREO ? 2 : 1; }

    // Opens the coder and feeds it one silent block, so that every block
    // from the first on gives a frame.
    bool open()
    {
        // Also releases what an earlier open() left behind, whether it succeeded or stopped
        // halfway. A failure below therefore just returns and leaves the cleaning up to the next
        // close() or the destructor.
        close();
        quietLog();
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec)
            return false;
        ctx_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
        if (!ctx_ || !frame_ || !pkt_)
            return false;
        // The coder reads these settings in avcodec_open2, so a later change needs a new open().
        // FLTP means float samples with one plane per channel, which is why process() splits the
        // interleaved input.
        ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx_->sample_rate = int(cur_.sampleRate);
        ctx_->bit_rate = cur_.bitRate;
        ctx_->profile = FF_PROFILE_AAC_LOW;
        av_channel_layout_default(&ctx_->ch_layout, int(channels()));
        if (avcodec_open2(ctx_, codec, nullptr) < 0)
            return false;
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = ctx_->sample_rate;
        frame_->nb_samples = int(kBlock);
        if (av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0)
            return false;
        // av_frame_get_buffer does not clear the samples, so silence has to be written explicitly.
        for (uint32_t c = 0; c < channels(); ++c)
            std::memset(frame_->data[c], 0, kBlock * sizeof(float));
        frame_->pts = 0;
        if (avcodec_send_frame(ctx_, frame_) < 0)
            return false;
        // Time stamps count samples per channel. The silent block took 0 to 1023, so the first
        // real block starts at 1024.
        pts_ = kBlock;
        fatal_ = false;
        return true;
    }

    // The libav free functions accept a null pointer and set the pointer to null, so close() may
    // run repeatedly or on a half-opened coder.
    void close()
    {
        avcodec_free_context(&ctx_);
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
    }

    // args are the command word, the dynamic parameters and the status record, in the order and
    // sizes that encoderServer() declares.
    int32_t control(void* const* args)
    {
        const uint32_t cmd = word(args[0], 0);
        void* dyn = args[1];
        void* status = args[2];
        switch (cmd) {
        case CDI_GETSTATUS:
            fillStatus(status);
            return rpx::kOk;
        case CDI_GETBUFINFO:
            fillBufInfo(status);
            return rpx::kOk;
        case CDI_SETPARAMS: {
            // The message has the bit rate at offset 4 and the sample rate at 8, the reverse of
            // EncParams, hence the crossed offsets.
            EncParams p{word(dyn, 8), word(dyn, 4), word(dyn, 12)};
            if (!encParamsOk(p))
                return rpx::kEServerControl;
            return apply(p);
        }
        case CDI_SETDEFAULT: return apply(created_);
        // Reopens with cur_, so parameters set since creation stay in force. Unlike apply(), it
        // reopens even when nothing changed, which makes it the way out of a fatal error with the
        // same parameters.
        case CDI_RESET: return open() ? rpx::kOk : rpx::kEServerControl;
        default: return rpx::kEServerControl;
        }
    }

    // Takes exactly one block and writes the frames the coder has ready, each behind its own ADTS
    // header. Errors give kEServerProcess, with the cause in extendedError.
    int32_t process(RpxBuffers& in, RpxBuffers& out, void* const* args)
    {
        auto* inArgs = static_cast<AacEnc_InArgs*>(args[2]);
        auto* outArgs = static_cast<AacEnc_OutArgs*>(args[3]);
        outArgs->bytesGenerated = 0;
        outArgs->extendedError = 0;
        if (fatal_ || !ctx_)
            return fail(outArgs, CDI_EXTERR_FATAL | CDI_EXTERR_CODEC);
        const RpxBuffer& src = in.descs[0];
        const RpxBuffer& dst = out.descs[0];
        // 2048 bytes for mono, 4096 for stereo. numInSamples is compared per channel, and samples
        // past the first 1024 are ignored.
        const uint32_t need = kBlock * channels() * 2;
        if (!src.buf || src.size < need || inArgs->numInSamples < kBlock)
            return fail(outArgs, CDI_EXTERR_INPUT_SHORT);
        // Tested before the coder sees the block, so after this error the same input can be sent
        // again.
        if (!dst.buf)
            return fail(outArgs, CDI_EXTERR_OUTPUT_SHORT);
        // The coder may still hold a reference to the samples of the last frame sent. This gives
        // the frame a buffer of its own in that case, so that writing does not alter queued input.
        if (av_frame_make_writable(frame_) < 0)
            return fatalError(outArgs);
        const auto* pcm = static_cast<const uint8_t*>(src.buf);
        const uint32_t ch = channels();
        for (uint32_t i = 0; i < kBlock; ++i) {
            for (uint32_t c = 0; c < ch; ++c) {
                int16_t s;
                std::memcpy(&s, pcm + (i * ch + c) * 2, 2);
                reinterpret_cast<float*>(frame_->data[c])[i] = float(s) / 32768.0f;
            }
        }
        frame_->pts = pts_;
        pts_ += kBlock;
        if (avcodec_send_frame(ctx_, frame_) < 0)
            return fatalError(outArgs);
        auto* o = static_cast<uint8_t*>(dst.buf);
        uint32_t written = 0;
        uint32_t ext = 0;
        // Drains until the coder asks for more input, so that no packet is left over to mix with
        // the next call's output.
        for (;;) {
            const int r = avcodec_receive_packet(ctx_, pkt_);
            if (r == AVERROR(EAGAIN))
                break;
            if (r < 0)
                return fatalError(outArgs);
            const uint32_t len = kAdtsHeader + uint32_t(pkt_->size);
            if (written + len > dst.size) {
                // The frame is dropped, but the coder has already taken the block, so sending the
                // same input again would encode it twice. The loop goes on to empty the coder.
                ext |= CDI_EXTERR_OUTPUT_SHORT;
            } else {
                adtsHeader(o + written, len);
                std::memcpy(o + written + kAdtsHeader, pkt_->data, size_t(pkt_->size));
                written += len;
            }
            av_packet_unref(pkt_);
        }
        outArgs->bytesGenerated = written;
        frames_++;
        if (ext)
            return fail(outArgs, ext);
        return rpx::kOk;
    }

private:
    int32_t apply(const EncParams& p)
    {
        // Equal parameters keep the running coder, because reopening would discard its pending
        // block and restart the time stamps.
        if (p.sampleRate == cur_.sampleRate && p.bitRate == cur_.bitRate && p.channelMode == cur_.channelMode && ctx_)
            return rpx::kOk;
        // Must precede open(), which reads the rate, bit rate and channel count from cur_.
        cur_ = p;
        return open() ? rpx::kOk : rpx::kEServerControl;
    }

    int32_t fail(AacEnc_OutArgs* outArgs, uint32_t ext)
    {
        outArgs->extendedError = ext;
        lastError_ = ext;
        return rpx::kEServerProcess;
    }
    // For errors after which the coder's state cannot be relied on. Frames already written in this
    // call are disowned by zeroing bytesGenerated.
    int32_t fatalError(AacEnc_OutArgs* outArgs)
    {
        fatal_ = true;
        outArgs->bytesGenerated = 0;
        return fail(outArgs, CDI_EXTERR_FATAL | CDI_EXTERR_CODEC);
    }

    // Follows the current channel mode: 2048 bytes in and 775 out for mono, 4096 and 1543 for
    // stereo. A caller should ask again after changing the mode.
    void fillBufInfo(void* status)
    {
        putWord(status, AACENC_STATUS_MIN_NUM_IN_BUFS, 1);
        putWord(status, AACENC_STATUS_MIN_NUM_OUT_BUFS, 1);
        putWord(status, AACENC_STATUS_MIN_IN_BUF_SIZE, kBlock * channels() * 2);
        putWord(status, AACENC_STATUS_MIN_OUT_BUF_SIZE, kAdtsHeader + kMaxFramePerCh * channels());
    }
    // Reports only the lasting fatal state; a short buffer shows only in the outArgs of its own
    // call.
    void fillStatus(void* status)
    {
        putWord(status, CDI_STATUS_EXTENDED_ERROR, fatal_ ? (CDI_EXTERR_FATAL | CDI_EXTERR_CODEC) : 0);
        fillBufInfo(status);
    }

    // ADTS header of an AAC-LC frame of len bytes (header included), no CRC.
    void adtsHeader(uint8_t* h, uint32_t len) const
    {
        // The 13-bit length is spread over bytes 3 to 5. For 44100 Hz stereo and len 371, sf is 4
        // and ch is 2, giving bytes 2 to 5 as 0x50, 0x80, 0x2E, 0x7F: 371 is 46 * 8 + 3, with 46
        // in byte 4 and 3 in the top bits of byte 5.
        const uint32_t sf = uint32_t(rateIndex(cur_.sampleRate));
        const uint32_t ch = channels();
        h[0] = 0xFF;
        h[1] = 0xF1;  // MPEG-4, layer 0, no CRC
        h[2] = uint8_t((1u << 6) | (sf << 2) | (ch >> 2));  // profile LC (object type 2)
        h[3] = uint8_t(((ch & 3u) << 6) | (len >> 11));
        h[4] = uint8_t((len >> 3) & 0xFF);
        h[5] = uint8_t(((len & 7u) << 5) | 0x1F);  // buffer fullness 0x7FF (variable)
        h[6] = 0xFC;                               // one raw data block
    }

    EncParams created_;
    EncParams cur_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
    int64_t pts_ = 0;
    uint64_t frames_ = 0;
    uint32_t lastError_ = 0;
    bool fatal_ = false;
};

// ---- decoder --------------------------------------------------------------------------------------
class AacDecoder {
public:
    ~AacDecoder() { close(); }

    // No rate or channel count is set, since the decoder takes them from the ADTS headers. It is
    // also the only place that clears fatal_, reached after creation through CDI_RESET.
    bool open()
    {
        close();
        quietLog();
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
        if (!codec)
            return false;
        ctx_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
        if (!ctx_ || !frame_ || !pkt_)
            return false;
        if (avcodec_open2(ctx_, codec, nullptr) < 0)
            return false;
        fatal_ = false;
        return true;
    }

    void close()
    {
        avcodec_free_context(&ctx_);
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
    }

    int32_t control(void* const* args)
    {
        const uint32_t cmd = word(args[0], 0);
        void* status = args[2];
        switch (cmd) {
        case CDI_GETSTATUS:
            putWord(status, CDI_STATUS_EXTENDED_ERROR, fatal_ ? (CDI_EXTERR_FATAL | CDI_EXTERR_CODEC) : 0);
            putWord(status, AACDEC_STATUS_CHANNEL_MODE, channelMode_);
            putWord(status, AACDEC_STATUS_PCM_FORMAT, 1);
            // Samples of all channels together from the last process call, so 2048 for a stereo
            // frame of 1024; 0 when that call gave no PCM.
            putWord(status, AACDEC_STATUS_NUM_SAMPLES, numSamples_);
            putWord(status, AACDEC_STATUS_OUT_BITS_PER_SAMPLE, 16);
            fillBufInfo(status);
            return rpx::kOk;
        case CDI_GETBUFINFO: fillBufInfo(status); return rpx::kOk;
        // Accepted without effect: the dynamic parameters are not read.
        case CDI_SETPARAMS:
        case CDI_SETDEFAULT: return rpx::kOk;
        case CDI_RESET:
            numSamples_ = 0;
            return open() ? rpx::kOk : rpx::kEServerControl;
        default: return rpx::kEServerControl;
        }
    }

    // Decodes the ADTS frame at the start of input buffer 0.
    int32_t process(RpxBuffers& in, RpxBuffers& out, void* const* args)
    {
        // Unlike the encoder, this returns kOk for every outcome; the caller has to look at
        // extendedError. bytesConsumed tells it how far to advance the stream, and 0 means the
        // input was not used.
        auto* inArgs = static_cast<AacDec_InArgs*>(args[2]);
        auto* outArgs = static_cast<AacDec_OutArgs*>(args[3]);
        outArgs->extendedError = 0;
        outArgs->bytesConsumed = 0;
        numSamples_ = 0;
        if (fatal_ || !ctx_) {
            outArgs->extendedError = CDI_EXTERR_FATAL | CDI_EXTERR_CODEC;
            return rpx::kOk;
        }
        const RpxBuffer& src = in.descs[0];
        const RpxBuffer& dst = out.descs[0];
        // The caller's byte count is capped by the real buffer size, so the header and length
        // checks below cannot reach past the buffer.
        const uint32_t offered = std::min(inArgs->numBytes, src.size);
        const auto* p = static_cast<const uint8_t*>(src.buf);
        if (!p || offered < kAdtsHeader) {
            outArgs->extendedError = CDI_EXTERR_INPUT_SHORT;
            return rpx::kOk;
        }
        // Needs the 12 sync bits and layer 0. The mask 0xF6 leaves out the MPEG version bit and
        // the CRC bit, so 0xF1 and 0xF9 both pass.
        if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) {
            outArgs->extendedError = CDI_EXTERR_BITSTREAM;
            return rpx::kOk;
        }
        // Reverses the packing of adtsHeader: bytes 3 to 5 of 0x80, 0x2E, 0x7F give 0 + 368 + 3 =
        // 371, header included.
        const uint32_t len = (uint32_t(p[3] & 3u) << 11) | (uint32_t(p[4]) << 3) | (p[5] >> 5);
        const uint32_t chCfg = (uint32_t(p[2] & 1u) << 2) | (p[3] >> 6);
        // A clear low bit means a 2-byte CRC follows the 7-byte header.
        const uint32_t headerLen = (p[1] & 1u) ? 7u : 9u;
        if (len < headerLen) {
            outArgs->extendedError = CDI_EXTERR_BITSTREAM;
            return rpx::kOk;
        }
        if (len > offered) {
            outArgs->extendedError = CDI_EXTERR_INPUT_SHORT;
            return rpx::kOk;
        }
        if (chCfg < 1 || chCfg > 2) {
            outArgs->extendedError = CDI_EXTERR_UNSUPPORTED;
            // The length is known to be valid here, so the caller can step over a frame it cannot
            // have decoded.
            outArgs->bytesConsumed = len;
            return rpx::kOk;
        }
        // bytesConsumed is still 0, so the caller can offer the same frame again with a larger
        // buffer.
        if (!dst.buf || dst.size < kBlock * chCfg * 2) {
            outArgs->extendedError = CDI_EXTERR_OUTPUT_SHORT;
            return rpx::kOk;
        }
        // From here on the frame counts as used, even when decoding it fails or gives no samples
        // yet.
        outArgs->bytesConsumed = len;
        // The data is copied because libavcodec may read beyond the end of a packet; av_new_packet
        // adds the zeroed padding this needs, which the caller's buffer does not promise.
        if (av_new_packet(pkt_, int(len)) < 0)
            return fatalError(outArgs);
        std::memcpy(pkt_->data, p, len);
        const int sent = avcodec_send_packet(ctx_, pkt_);
        av_packet_unref(pkt_);
        if (sent < 0)
            return fatalError(outArgs);
        const int r = avcodec_receive_frame(ctx_, frame_);
        // No samples yet is not an error: numSamples_ stays 0 and the output buffer is untouched.
        if (r == AVERROR(EAGAIN))
            return rpx::kOk;
        if (r < 0)
            return fatalError(outArgs);
        const uint32_t ch = uint32_t(frame_->ch_layout.nb_channels);
        const uint32_t n = uint32_t(frame_->nb_samples);
        // The decoder's result can differ from the header, so the size is checked again. A mono
        // header passes with 2048 bytes of room, but two decoded channels of 1024 samples need
        // 4096. The 64-bit product cannot wrap.
        if (frame_->format != AV_SAMPLE_FMT_FLTP || ch < 1 || ch > 2 || uint64_t(n) * ch * 2 > dst.size) {
            av_frame_unref(frame_);
            return fatalError(outArgs);
        }
        auto* o = static_cast<uint8_t*>(dst.buf);
        for (uint32_t i = 0; i < n; ++i) {
            for (uint32_t c = 0; c < ch; ++c) {
                // Interleaves the planes: sample i of channel c goes to byte (i * ch + c) * 2, so
                // in stereo the right sample of i = 1 lands at byte 6.
                const int16_t s = toS16(reinterpret_cast<const float*>(frame_->extended_data[c])[i]);
                std::memcpy(o + (i * ch + c) * 2, &s, 2);
            }
        }
        av_frame_unref(frame_);
        numSamples_ = n * ch;
        channelMode_ = ch == 2 ? AAC_CHMODE_STEREO : AAC_CHMODE_MONO;
        return rpx::kOk;
    }

private:
    // Latches the failure but returns kOk, as process() reports errors only through extendedError.
    int32_t fatalError(AacDec_OutArgs* outArgs)
    {
        fatal_ = true;
        outArgs->extendedError = CDI_EXTERR_FATAL | CDI_EXTERR_CODEC;
        return rpx::kOk;
    }
    // Fixed values, as the channel count is unknown before a frame arrives. The output size covers
    // stereo, so one buffer serves both modes.
    void fillBufInfo(void* status)
    {
        putWord(status, AACDEC_STATUS_MIN_NUM_IN_BUFS, 1);
        putWord(status, AACDEC_STATUS_MIN_NUM_OUT_BUFS, 1);
        putWord(status, AACDEC_STATUS_MIN_IN_BUF_SIZE, kDecMinIn);
        putWord(status, AACDEC_STATUS_MIN_OUT_BUF_SIZE, kDecMinOut);
    }

    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
    uint32_t numSamples_ = 0;
    uint32_t channelMode_ = AAC_CHMODE_MONO;
    bool fatal_ = false;
};

DspServer encoderServer()
{
    DspServer s;
    s.name = AAC_ENC_SERVER_NAME;
    s.classKey = AAC_SERVER_CLASS_KEY;
    s.createParamSize = sizeof(AacEnc_CreateParams);
    s.numControlArgs = 3;
    // These sizes and their order are the contract for the casts and offsets in
    // AacEncoder::control and process; change them together.
    s.controlArgSizes = {4, sizeof(AacEnc_DynamicParams), AACENC_STATUS_SIZE};
    s.numProcessArgs = 4;
    s.processArgSizes = {CDI_BUFDESCS_SIZE, CDI_BUFDESCS_SIZE, sizeof(AacEnc_InArgs), sizeof(AacEnc_OutArgs)};
    s.create = [](const void* params, const rpx::ClientAttrs&, void** instance) -> int32_t {
        AacEnc_CreateParams c;
        std::memcpy(&c, params, sizeof c);
        const EncParams p{c.sampleRate, c.bitRate, c.channelMode};
        // The size field must equal this structure's size, which refuses callers built with
        // another layout.
        if (c.size != sizeof c || c.inputBitsPerSample != 16 || !encParamsOk(p))
            return -1106;  // invalid create parameters
        auto* e = new AacEncoder(p);
        // The instance pointer is stored only on success, so a coder that failed to open is
        // deleted here; nobody else would have its address.
        if (!e->open()) {
            delete e;
            return -1107;  // the coder could not be set up
        }
        *instance = e;
        return rpx::kOk;
    };
    // The void* must be cast back to exactly the class that create stored, as nothing checks it.
    s.control = [](void* inst, void* const* args) { return static_cast<AacEncoder*>(inst)->control(args); };
    s.process = [](void* inst, RpxBuffers& in, RpxBuffers& out, void* const* args) {
        return static_cast<AacEncoder*>(inst)->process(in, out, args);
    };
    s.remove = [](void* inst) {
        delete static_cast<AacEncoder*>(inst);
        return int32_t(rpx::kOk);
    };
    return s;
}

DspServer decoderServer()
{
    DspServer s;
    s.name = AAC_DEC_SERVER_NAME;
    s.classKey = AAC_SERVER_CLASS_KEY;
    s.createParamSize = sizeof(AacDec_CreateParams);
    s.numControlArgs = 3;
    s.controlArgSizes = {4, sizeof(AacDec_DynamicParams), AACDEC_STATUS_SIZE};
    s.numProcessArgs = 4;
    s.processArgSizes = {CDI_BUFDESCS_SIZE, CDI_BUFDESCS_SIZE, sizeof(AacDec_InArgs), sizeof(AacDec_OutArgs)};
    s.create = [](const void* params, const rpx::ClientAttrs&, void** instance) -> int32_t {
        AacDec_CreateParams c;
        std::memcpy(&c, params, sizeof c);
        // Only 16-bit output is accepted, because process() always writes int16_t samples.
        if (c.size != sizeof c || c.outputPCMWidth != 16)
            return -1106;
        auto* d = new AacDecoder;
        if (!d->open()) {
            delete d;
            return -1107;
        }
        *instance = d;
        return rpx::kOk;
    };
    s.control = [](void* inst, void* const* args) { return static_cast<AacDecoder*>(inst)->control(args); };
    s.process = [](void* inst, RpxBuffers& in, RpxBuffers& out, void* const* args) {
        return static_cast<AacDecoder*>(inst)->process(in, out, args);
    };
    s.remove = [](void* inst) {
        delete static_cast<AacDecoder*>(inst);
        return int32_t(rpx::kOk);
    };
    return s;
}

}  // namespace

int32_t registerAacServers()
{
    // A name already listed counts as success, so this may be called repeatedly. Any other encoder
    // error returns before the decoder is tried; a decoder error leaves the encoder listed.
    int32_t st = registerDspServer(encoderServer());
    if (st != rpx::kOk && st != rpx::kEAlreadyExists)
        return st;
    st = registerDspServer(decoderServer());
    return st == rpx::kEAlreadyExists ? rpx::kOk : st;
}

}  // namespace cores
