// Audio codec clients: G.711 µ-law and A-law on this core, AAC on the DSP's
// codec servers through the remote procedure client.
#include "audio_priv.h"

#include "link_api/audioCodecCdi.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// The bias is in 16-bit sample units. Audio_ulawToLinear uses it whole (132), while
// Audio_linearToUlaw works on samples shifted right by 2 and adds 132 >> 2 = 33. Both directions
// must share the value, or decoded levels shift.
constexpr int16_t kUlawBias = 0x84;
// The clip is in the encoder's shifted scale: 8159 + 33 = 8192, one above the last entry of
// kSegUEnd (8191), so a clipped sample gets segment 8 and the full-scale code.
constexpr int16_t kUlawClip = 8159;
constexpr uint32_t kMaxG711Samples = 65535;

// Inclusive upper ends of the segments, in the shifted scale of each encoder: biased values for
// µ-law, plain magnitudes for A-law. Each end is twice the one before plus 1, so the step size
// doubles per segment and the segment number can serve as a shift count.
const int16_t kSegUEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
const int16_t kSegAEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

// Returns the first segment whose end is not below the value, or 8 when the value lies above the
// last end. Callers pass magnitudes, since a negative value would match segment 0.
int segment(int16_t value, const int16_t* ends)
{
    for (int i = 0; i < 8; i++)
        if (value <= ends[i])
            return i;
    return 8;
}

// Reduces the sample to 13 bits, then packs the segment into bits 4 to 6 and the four bits below
// the leading one into bits 0 to 3. Example: 988 >> 3 = 123, which falls in segment 2; (123 >> 2)
// & 0xF = 14 gives 0x2E, and 0x2E ^ 0xD5 = 0xFB.
uint8_t linearToAlaw(int16_t sample)
{
    int16_t v = static_cast<int16_t>(sample >> 3);
    uint8_t mask;
    if (v >= 0) {
        // The masks invert the even bits (0x55); the extra 0x80 for non-negative samples is the
        // sign bit that alawToLinear tests.
        mask = 0xD5;
    } else {
        mask = 0x55;
        // The ones' complement keeps the magnitude in range: -1 becomes 0 and -4096, the lowest
        // value after the shift, becomes 4095, the last entry of kSegAEnd. Plain negation would
        // give 4096.
        v = static_cast<int16_t>(-v - 1);
    }
    const int seg = segment(v, kSegAEnd);
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    uint8_t a = static_cast<uint8_t>(seg << 4);
    // Segments 0 and 1 have the same step size, so both shift by 1; from segment 2 on the shift
    // equals the segment number.
    a |= seg < 2 ? (v >> 1) & 0xF : (v >> seg) & 0xF;
    return static_cast<uint8_t>(a ^ mask);
}

// Undoes the mask and rebuilds the middle of the quantisation step, where the + 1 stands for half
// a step. Example: 0xFB ^ 0x55 = 0xAE has segment 2 and low bits 14, so (28 + 1 + 32) << 4 = 976
// for the 988 that linearToAlaw took. Segment 0 has no implied leading one, hence no 32 there.
int16_t alawToLinear(uint8_t code)
{
    const uint8_t a = code ^ 0x55;
    int t = a & 0xF;
    const int seg = (a & 0x70) >> 4;
    if (seg)
        t = (t + t + 1 + 32) << (seg + 2);
    else
        t = (t + t + 1) << 3;
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

// The conversion tables between the two laws: each code to the code of the
// other law nearest its value.
struct LawTables {
    std::array<uint8_t, 256> u2a{};
    std::array<uint8_t, 256> a2u{};
    LawTables()
    {
        // Both tables go through the linear value. The four conversion functions used here must
        // not call lawTables() themselves, as its static object is still under construction at
        // this point.
        for (int c = 0; c < 256; c++) {
            u2a[c] = linearToAlaw(Audio_ulawToLinear(static_cast<uint8_t>(c)));
            a2u[c] = Audio_linearToUlaw(alawToLinear(static_cast<uint8_t>(c)));
        }
    }
};
const LawTables& lawTables()
{
    // Built on the first call; C++ makes other threads wait until that construction is done.
    static const LawTables t;
    return t;
}

uint32_t addrOf(const void* p) { return Audio_bufAddr(p); }

// ---- AAC ------------------------------------------------------------------------------------------
const Rpx_ClientAttrs kAacAttrs = {2, 2, 1, 0};
const uint32_t kChannelModes[8] = {255, 0, 1, 255, 255, 7, 7, 0};

// The command id lives in the call descriptor's message, so it has to be stored through cmdId
// before the call is sent. The other arguments, dynParams and status, are filled in by the caller
// beforehand.
int32_t control(Rpx_CallDescriptor* desc, uint32_t* cmdId, uint32_t cmd)
{
    *cmdId = cmd;
    return Rpx_control(desc);
}

// The numIn, numOut, inSize and outSize arguments are byte offsets into the status record, hence
// the division by 4 to index its words. Only buffer 0 of each direction gets a size; its address
// is set per call by the encode and decode functions.
void fillDescs(Rpx_BufDescs* in, Rpx_BufDescs* out, const uint32_t* status, uint32_t numIn, uint32_t numOut,
               uint32_t inSize, uint32_t outSize)
{
    in->numBufs = status[numIn / 4];
    in->descs[0].bufSize = status[inSize / 4];
    out->numBufs = status[numOut / 4];
    out->descs[0].bufSize = status[outSize / 4];
}

void setEncDynParams(Audio_EncObj* o)
{
    // Bit rate and sample rate swap places against the create record, which holds the sample rate
    // in word 1 and the bit rate in word 2. Reading them back from createRecord means
    // Audio_aacEncCreate must fill that record before the first control call.
    const uint32_t dyn[7] = {sizeof(AacEnc_DynamicParams), o->createRecord[2], o->createRecord[1], o->createRecord[3],
                             0, 0, 16};
    std::memcpy(o->dynParams, dyn, sizeof dyn);
    // Word 0 of each record carries the record's own size and is written again ahead of the call.
    o->status[0] = AACENC_STATUS_SIZE;
}

void setDecDynParams(Audio_DecObj* o)
{
    o->dynParams[0] = sizeof(AacDec_DynamicParams);
    o->dynParams[1] = 0;
    o->status[0] = AACDEC_STATUS_SIZE;
}

}  // namespace

// ---- G.711 ----------------------------------------------------------------------------------------
uint8_t Audio_linearToUlaw(int16_t sample)
{
    // Works on 14 bits: biases the magnitude, finds its segment and keeps the four bits below the
    // leading one. Example: 1000 >> 2 = 250, plus 33 is 283, in segment 3; (283 >> 4) & 0xF = 1
    // gives 0x31, and 0x31 ^ 0xFF = 0xCE. Audio_ulawToLinear turns 0xCE back into 988.
    int16_t v = static_cast<int16_t>(sample >> 2);
    uint8_t mask;
    if (v < 0) {
        v = static_cast<int16_t>(-v);
        // µ-law codes are sent inverted. The mask for negative samples leaves bit 7 clear, which
        // becomes the set sign bit once the decoder inverts the code.
        mask = 0x7F;
    } else {
        mask = 0xFF;
    }
    if (v > kUlawClip)
        v = kUlawClip;
    // The bias makes the smallest magnitude 33, so there is a leading one in each segment that
    // need not be stored.
    v = static_cast<int16_t>(v + (kUlawBias >> 2));
    const int seg = segment(v, kSegUEnd);
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    const uint8_t u = static_cast<uint8_t>((seg << 4) | ((v >> (seg + 1)) & 0xF));
    return static_cast<uint8_t>(u ^ mask);
}

int16_t Audio_ulawToLinear(uint8_t code)
{
    // Restores the four stored bits, adds the bias and scales by the segment. For 0xCE: u = 0x31,
    // t = (8 + 132) << 3 = 1120, and 1120 - 132 = 988. The largest result is (252 << 7) - 132 =
    // 32124, which fits 16 bits.
    const uint8_t u = static_cast<uint8_t>(~code);
    int t = ((u & 0xF) << 3) + kUlawBias;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? (kUlawBias - t) : (t - kUlawBias));
}

uint8_t Audio_ulawToAlaw(uint8_t code) { return lawTables().u2a[code]; }
uint8_t Audio_alawToUlaw(uint8_t code) { return lawTables().a2u[code]; }

// Converts as many whole samples as input, output room and kMaxG711Samples allow, then reports
// what was consumed and produced through the same two fields. Example: 321 input bytes and 200
// output bytes give n = 160, inBytes = 320 and outBytes = 160; the odd byte stays with the caller,
// who must offer the remainder again.
int32_t Audio_g711Encode(uint32_t codecType, Audio_EncProcessPrm* prm)
{
    uint32_t n = 0;
    if (prm->inBytes) {
        n = prm->inBytes / 2;
        if (n > prm->outBytes)
            n = prm->outBytes;
        if (n > kMaxG711Samples)
            n = kMaxG711Samples;
    }
    const auto* in = static_cast<const uint8_t*>(prm->inBuf);
    auto* out = static_cast<uint8_t*>(prm->outBuf);
    for (uint32_t i = 0; i < n; i++) {
        int16_t s;
        // Copied bytewise, so the input buffer needs no 16-bit alignment.
        std::memcpy(&s, in + 2 * i, 2);
        const uint8_t u = Audio_linearToUlaw(s);
        // A-law is derived from the µ-law code by table, so it carries the rounding of both laws.
        // A type other than A-law yields µ-law.
        out[i] = codecType == AUDIO_CODEC_TYPE_G711_ALAW ? Audio_ulawToAlaw(u) : u;
    }
    prm->inBytes = 2 * n;
    prm->outBytes = n;
    return 0;
}

int32_t Audio_g711Decode(uint32_t codecType, Audio_DecProcessPrm* prm)
{
    uint32_t n = prm->inBytes;
    // The product is taken in 64 bits because doubling a count of 2^31 or more would wrap in 32.
    // With 200 codes and 300 output bytes, n becomes 150.
    if (2 * static_cast<uint64_t>(n) > prm->outBytes)
        n = prm->outBytes / 2;
    const auto* in = static_cast<const uint8_t*>(prm->inBuf);
    auto* out = static_cast<uint8_t*>(prm->outBuf);
    // Two bytes are written per byte read, so input and output must not overlap: the first sample
    // would already overwrite the second code.
    for (uint32_t i = 0; i < n; i++) {
        uint8_t c = in[i];
        if (codecType == AUDIO_CODEC_TYPE_G711_ALAW)
            c = Audio_alawToUlaw(c);
        const int16_t s = Audio_ulawToLinear(c);
        std::memcpy(out + 2 * i, &s, 2);
    }
    prm->inBytes = n;
    prm->outBytes = 2 * n;
    prm->numSamples = n;
    prm->channelMode = 0;
    prm->bytesPerSample = 1;
    return 0;
}

// ---- AAC encoder ----------------------------------------------------------------------------------
uint32_t Audio_aacChannelMode(uint32_t numChannels)
{
    // The table has eight entries; larger counts must not reach it. Example: 2 channels give mode
    // 1 and 6 give mode 7, while 3 gives 255.
    return numChannels < 8 ? kChannelModes[numChannels] : AAC_CHMODE_INVALID;
}

// Opens the codec server and brings it to the point where Audio_aacEncode can run. The first error
// skips the remaining steps and leads to the common cleanup. The object must come zero-filled, as
// from Audio_memAlloc, since frameCount is not set here. The minimum buffer sizes reach prm on
// success alone.
int32_t Audio_aacEncCreate(Audio_EncObj* o, Audio_EncCreatePrm* prm)
{
    if (!o || !prm) {
        std::printf("AUDIO: Enc creation <malloc> failed...");
        return -1;
    }
    o->codecType = AUDIO_CODEC_TYPE_AAC;
    std::printf("AUDIO: ENC Handle %X, Int Handle %X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(o)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(&o->numChannels)));
    const uint32_t rec[13] = {sizeof(AacEnc_CreateParams), prm->sampleRate, prm->bitRate,
                              Audio_aacChannelMode(prm->numChannels), 2, 0, 1, 16, 192000, 0, 0, 0, 0};
    std::memcpy(o->createRecord, rec, sizeof rec);
    o->numChannels = prm->numChannels;
    o->bytesPerSample = 2;
    std::printf("AUDIO: ENC -> bitrate %d inputBitsPerSample %d, sampleRate - %d, numberOfChannels - %d...\n",
                static_cast<int>(prm->bitRate), 16, static_cast<int>(prm->sampleRate),
                static_cast<int>(prm->numChannels));

    int32_t st = Rpx_create(AAC_ENC_SERVER_NAME, &kAacAttrs, o->createRecord, &o->client);
    if (st != 0) {
        std::printf("AUDIO: ENC -> Rpx_create failed, status: %s(%d)\n", Rpx_getErrorString(st), st);
        o->client = nullptr;
        return -1;
    }
    std::printf("AUDIO: ENC -> Rpx_create(AAC_ENC) done....");
    std::fflush(stdout);

    // Holds the message of the failed step and doubles as the error flag. Each string needs
    // exactly one %d, because it is used as the format for st below.
    const char* failed = nullptr;
    st = Rpx_acquireCallDescriptor(o->client, Rpx_CALLDESC_CONTROL, &o->controlDesc, &o->cmdId, &o->dynParams,
                                   &o->status);
    if (st != 0) {
        failed = "AUDIO: ENC -> Rpx_acquireCallDescriptor failed, status: %d\n";
    } else {
        setEncDynParams(o);
        st = control(o->controlDesc, o->cmdId, CDI_GETBUFINFO);
        if (st != 0)
            failed = "AUDIO: ENC -> Rpx control call CDI_GETBUFINFO failed, status: %d\n";
    }
    if (!failed) {
        // inDesc and outDesc point into this second descriptor's message, so it must be acquired
        // before fillDescs writes through them.
        st = Rpx_acquireCallDescriptor(o->client, Rpx_CALLDESC_PROCESS, &o->processDesc, &o->inDesc, &o->outDesc,
                                       &o->inArgs, &o->outArgs);
        if (st != 0)
            failed = "AUDIO: ENC -> Rpx_acquireCallDescriptor failed, status: %d\n";
    }
    if (!failed) {
        // The sizes answered by CDI_GETBUFINFO are copied out before the next control call,
        // because all control calls share the one status record.
        o->minInBytes = o->status[AACENC_STATUS_MIN_IN_BUF_SIZE / 4];
        o->minOutBytes = o->status[AACENC_STATUS_MIN_OUT_BUF_SIZE / 4];
        fillDescs(o->inDesc, o->outDesc, o->status, AACENC_STATUS_MIN_NUM_IN_BUFS, AACENC_STATUS_MIN_NUM_OUT_BUFS,
                  AACENC_STATUS_MIN_IN_BUF_SIZE, AACENC_STATUS_MIN_OUT_BUF_SIZE);
        setEncDynParams(o);
        st = control(o->controlDesc, o->cmdId, CDI_SETDEFAULT);
        if (st != 0)
            failed = "AUDIO: ENC -> Rpx control call CDI_SETDEFAULT failed, status: %d\n";
    }
    if (!failed) {
        setEncDynParams(o);
        st = control(o->controlDesc, o->cmdId, CDI_SETPARAMS);
        if (st != 0)
            failed = "AUDIO: ENC -> Rpx control call CDI_SETPARAMS failed, status: %d\n";
    }
    if (failed) {
        std::printf(failed, st);
        Rpx_delete(o->client);
        // A null client makes a later Audio_aacEncDelete return 0 instead of deleting the same
        // client twice.
        o->client = nullptr;
        return -1;
    }
    const uint32_t in[5] = {sizeof(AacEnc_InArgs), 0, 0, 0, 0};
    const uint32_t out[3] = {sizeof(AacEnc_OutArgs), 0, 0};
    std::memcpy(o->inArgs, in, sizeof in);
    std::memcpy(o->outArgs, out, sizeof out);
    prm->minInBytes = o->minInBytes;
    prm->minOutBytes = o->minOutBytes;
    return 0;
}

int32_t Audio_aacEncode(Audio_EncObj* o, Audio_EncProcessPrm* e)
{
    // One call takes at most minInBytes; the reduced inBytes tells the caller how much was offered
    // to the encoder.
    if (e->inBytes > o->minInBytes)
        e->inBytes = o->minInBytes;
    o->inDesc->descs[0].buf = addrOf(e->inBuf);
    o->inDesc->descs[0].bufSize = e->inBytes;
    o->outDesc->descs[0].buf = addrOf(e->outBuf);
    o->outDesc->descs[0].bufSize = e->outBytes;
    // Samples per channel, at 2 bytes a sample: 4096 bytes of stereo make 4096 / 2 / 2 = 1024. The
    // test avoids dividing by zero channels.
    o->inArgs[1] = o->numChannels ? e->inBytes / 2 / o->numChannels : 0;
    // A call that never reaches the server must not report the last call's bytes.
    o->outArgs[1] = 0;
    o->outArgs[2] = 0;

    int32_t st = Rpx_process(o->processDesc);
    // Reports a codec error that came with a failed call and resets the encoder if it was fatal.
    // Clearing the word keeps the message further down from reporting the same error again.
    if (st != 0 && o->outArgs[1] != 0) {
        std::printf("AUDIO: ENC -> AAC encoder failed error %0x to encode frame %d \n", o->outArgs[1],
                    static_cast<int>(o->frameCount));
        if (o->outArgs[1] & CDI_EXTERR_FATAL)
            control(o->controlDesc, o->cmdId, CDI_RESET);
        o->outArgs[1] = 0;
    }
    setEncDynParams(o);
    st = control(o->controlDesc, o->cmdId, CDI_GETSTATUS);
    e->outBytes = o->outArgs[2];
    if (o->outArgs[1] != 0)
        std::printf("AUDIO: ENC -> Error %X, frames => %d, InSamples %d <%d/%d bytes>, Bytes generated - %d </ %d>\n",
                    o->outArgs[1], static_cast<int>(o->frameCount), static_cast<int>(o->inArgs[1]),
                    static_cast<int>(e->inBytes), static_cast<int>(o->inDesc->descs[0].bufSize),
                    static_cast<int>(o->outArgs[2]), static_cast<int>(o->outDesc->descs[0].bufSize));
    o->frameCount++;
    return st;
}

// The handle stays in the object, so this is to be called once per created encoder. An object
// whose creation failed has a null client and gives 0.
int32_t Audio_aacEncDelete(Audio_EncObj* o) { return o->client ? Rpx_delete(o->client) : 0; }

// ---- AAC decoder ----------------------------------------------------------------------------------
int32_t Audio_aacDecCreate(Audio_DecObj* o, Audio_DecCreatePrm* prm)
{
    if (!o || !prm) {
        std::printf("AUDIO: DEC -> creation <malloc> failed...");
        return -1;
    }
    o->codecType = AUDIO_CODEC_TYPE_AAC;
    o->desiredChannelMode = prm->desiredChannelMode;
    std::printf("AUDIO: DEC -> Handle %X, Int Handle %X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(o)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(&o->desiredChannelMode)));
    const uint32_t rec[4] = {sizeof(AacDec_CreateParams), 16, 1, 2};
    // The server side goes through the same steps as in Audio_aacEncCreate: control descriptor,
    // buffer sizes, process descriptor, defaults, then parameters. The order matters for the same
    // reasons.
    std::memcpy(o->createRecord, rec, sizeof rec);

    int32_t st = Rpx_create(AAC_DEC_SERVER_NAME, &kAacAttrs, o->createRecord, &o->client);
    if (st != 0) {
        std::printf("AUDIO: DEC -> Rpx_create failed, status: %s(%d)\n", Rpx_getErrorString(st), st);
        o->client = nullptr;
        return -1;
    }
    std::printf("AUDIO: DEC -> Rpx_create(AAC_DEC) done....");
    std::fflush(stdout);

    const char* failed = nullptr;
    st = Rpx_acquireCallDescriptor(o->client, Rpx_CALLDESC_CONTROL, &o->controlDesc, &o->cmdId, &o->dynParams,
                                   &o->status);
    if (st != 0) {
        failed = "AUDIO: DEC -> Rpx_acquireCallDescriptor failed, status: %d\n";
    } else {
        setDecDynParams(o);
        st = control(o->controlDesc, o->cmdId, CDI_GETBUFINFO);
        if (st != 0)
            failed = "AUDIO: DEC -> Rpx control call CDI_GETBUFINFO failed, status: %d\n";
    }
    if (!failed) {
        st = Rpx_acquireCallDescriptor(o->client, Rpx_CALLDESC_PROCESS, &o->processDesc, &o->inDesc, &o->outDesc,
                                       &o->inArgs, &o->outArgs);
        if (st != 0)
            failed = "AUDIO: DEC -> Rpx_acquireCallDescriptor failed, status: %d\n";
    }
    if (!failed) {
        o->minInBytes = o->status[AACDEC_STATUS_MIN_IN_BUF_SIZE / 4];
        o->minOutBytes = o->status[AACDEC_STATUS_MIN_OUT_BUF_SIZE / 4];
        fillDescs(o->inDesc, o->outDesc, o->status, AACDEC_STATUS_MIN_NUM_IN_BUFS, AACDEC_STATUS_MIN_NUM_OUT_BUFS,
                  AACDEC_STATUS_MIN_IN_BUF_SIZE, AACDEC_STATUS_MIN_OUT_BUF_SIZE);
        setDecDynParams(o);
        st = control(o->controlDesc, o->cmdId, CDI_SETDEFAULT);
        if (st != 0)
            failed = "AUDIO: DEC -> Rpx control call CDI_SETDEFAULT failed, status: %d\n";
    }
    if (!failed) {
        setDecDynParams(o);
        st = control(o->controlDesc, o->cmdId, CDI_SETPARAMS);
        if (st != 0)
            failed = "AUDIO: DEC -> Rpx control call CDI_SETPARAMS failed, status: %d\n";
    }
    if (failed) {
        std::printf(failed, st);
        Rpx_delete(o->client);
        o->client = nullptr;
        return -1;
    }
    // The wanted channel mode is put into the message once; Audio_aacDecode rewrites just word 1,
    // the input byte count.
    const uint32_t in[4] = {sizeof(AacDec_InArgs), 0, prm->desiredChannelMode, 0};
    const uint32_t out[3] = {sizeof(AacDec_OutArgs), 0, 0};
    std::memcpy(o->inArgs, in, sizeof in);
    std::memcpy(o->outArgs, out, sizeof out);
    prm->minInBytes = o->minInBytes;
    prm->minOutBytes = o->minOutBytes;
    return 0;
}

int32_t Audio_aacDecode(Audio_DecObj* o, Audio_DecProcessPrm* d)
{
    o->inDesc->descs[0].buf = addrOf(d->inBuf);
    o->outDesc->descs[0].buf = addrOf(d->outBuf);
    // Too little input for a frame is not an error: the call returns 0 with all counts at 0, and
    // the caller keeps its bytes and comes back with more.
    if (d->inBytes < o->minInBytes) {
        d->inBytes = 0;
        d->outBytes = 0;
        d->numSamples = 0;
        return 0;
    }
    // The server is offered exactly minInBytes even when the caller has more; the bytes really
    // used are read from outArgs[2] after the call.
    d->inBytes = o->minInBytes;
    o->inDesc->descs[0].bufSize = o->minInBytes;
    o->inArgs[1] = o->minInBytes;
    o->outDesc->descs[0].bufSize = d->outBytes;
    // The room has been copied to the descriptor, so the field can be cleared now; the error
    // returns below then report no output.
    d->outBytes = 0;
    o->outArgs[1] = 0;
    o->outArgs[2] = 0;

    int32_t st = Rpx_process(o->processDesc);
    if (st != 0) {
        std::printf("AUDIO: DEC -> AUDIO: Rpx process call failed, status: %d\n", st);
        d->inBytes = 0;
        return -1;
    }
    if (o->outArgs[1] != 0) {
        std::printf("AUDIO: DEC -> AAC decoder failed error %0x to decode frame %d \n", o->outArgs[1],
                    static_cast<int>(o->frameCount));
        // A non-fatal error is printed and the frame still goes through the status query. A fatal
        // one resets the decoder and returns -1 with nothing consumed, whatever the reset itself
        // answers.
        if (o->outArgs[1] & CDI_EXTERR_FATAL) {
            setDecDynParams(o);
            st = control(o->controlDesc, o->cmdId, CDI_RESET);
            std::printf("AUDIO: DEC -> AAC decoder Rpx_control for control status: %d\n", st);
            d->inBytes = 0;
            return -1;
        }
    }
    setDecDynParams(o);
    st = control(o->controlDesc, o->cmdId, CDI_GETSTATUS);
    if (st != 0) {
        std::printf("AUDIO: DEC -> AAC decoder Rpx control call CDI_GETSTATUS failed, status: %d\n", st);
        d->inBytes = 0;
        return -1;
    }
    const uint32_t numSamples = o->status[AACDEC_STATUS_NUM_SAMPLES / 4];
    const uint32_t pcmFormat = o->status[AACDEC_STATUS_PCM_FORMAT / 4];
    // Example: 1024 samples count as 2048 bytes with a non-zero pcmFormat and as 1024 bytes with
    // 0.
    d->outBytes = pcmFormat ? numSamples * 2 : numSamples;
    d->inBytes = o->outArgs[2];
    // Counts decoded frames; the early returns above leave it alone, whereas the encoder counts
    // each call.
    o->frameCount++;
    d->pcmFormat = pcmFormat;
    d->channelMode = o->status[AACDEC_STATUS_CHANNEL_MODE / 4];
    d->numSamples = numSamples;
    d->bytesPerSample = o->status[AACDEC_STATUS_OUT_BITS_PER_SAMPLE / 4] / 8;
    return 0;
}

int32_t Audio_aacDecDelete(Audio_DecObj* o) { return o->client ? Rpx_delete(o->client) : 0; }
