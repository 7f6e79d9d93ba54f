// Audio module of the media framework for the board application: capture of
// up to 16 channels through ALSA with per-channel encoding on take, G.711 and
// AAC encoders and decoders, shared-region buffers and the DSP bring-up.
#pragma once

#include "ipc/ProcMgr.h"
#include "ipc/abi_addr.h"

#include <cstddef>
#include <cstdint>

#define AUDIO_MAX_CHANNELS 16u
#define AUDIO_DEVICE_NAME_LEN 256u
#define AUDIO_CAPTURE_BUFS_PER_CH 8u  // captureSamples is split into this many buffers

// Codec types of the encoder and decoder objects and of the capture entries.
#define AUDIO_CODEC_TYPE_G711_ULAW 0u
#define AUDIO_CODEC_TYPE_AAC 1u
#define AUDIO_CODEC_TYPE_G711_ALAW 2u

// Encoder creation parameters; minInBytes/minOutBytes are written back by the
// AAC creation.
typedef struct {
    uint32_t codecType;
    uint32_t bitRate;     // bits per second
    uint32_t sampleRate;  // Hz
    uint32_t numChannels;
    uint32_t minInBytes;
    uint32_t minOutBytes;
} Audio_EncCreatePrm;

// One encode call: inBytes/outBytes are the sizes offered on the way in, the
// bytes taken and produced on the way out.
typedef struct {
    void* inBuf;
    uint32_t inBytes;
    void* outBuf;
    uint32_t outBytes;
} Audio_EncProcessPrm;

// Decoder creation parameters; minInBytes/minOutBytes written back by AAC.
typedef struct {
    uint32_t codecType;
    uint32_t desiredChannelMode;
    uint32_t minInBytes;
    uint32_t minOutBytes;
} Audio_DecCreatePrm;

// One decode call: inBytes available in / consumed out, outBytes capacity in /
// produced out, then the outputs.
typedef struct {
    void* inBuf;
    uint32_t inBytes;
    void* outBuf;  // 16-bit samples
    uint32_t outBytes;
    uint32_t numSamples;
    uint32_t channelMode;
    uint32_t pcmFormat;
    uint32_t bytesPerSample;
} Audio_DecProcessPrm;

// Buffer addresses inside the capture parameters are 32-bit words: the
// buffers come from shared region 1, which lies below 4 GiB
// (Audio_bufAddr/Audio_bufPtr convert).
typedef struct {
    uint32_t captureBuf;      // captureSamples x 2 bytes in shared memory
    uint32_t captureSamples;  // 16-bit samples in the capture area
    uint16_t encodeEnable;
    uint16_t pad0;
    Audio_EncCreatePrm encPrm;
    uint32_t encOutBuf;  // where encoded bytes are written
    uint32_t encOutBufSize;
} Audio_CaptureChPrm;

typedef struct {
    char deviceName[AUDIO_DEVICE_NAME_LEN];  // ALSA capture device
    uint32_t numChannels;                    // interleaved channels per frame (at most 16)
    uint32_t volume;
    uint32_t sampleRate;  // Hz
    Audio_CaptureChPrm chPrm[AUDIO_MAX_CHANNELS];
    uint16_t decoderAudio;  // 1: audio through the video-decoder chips
    uint16_t pad0;
    uint32_t prmA;
    uint32_t prmB;
} Audio_CaptureParams;

static_assert(sizeof(Audio_EncCreatePrm) == 24, "Audio_EncCreatePrm layout");
static_assert(sizeof(Audio_CaptureChPrm) == 44, "Audio_CaptureChPrm layout");
static_assert(offsetof(Audio_CaptureChPrm, captureSamples) == 4, "Audio_CaptureChPrm layout");
static_assert(offsetof(Audio_CaptureChPrm, encodeEnable) == 8, "Audio_CaptureChPrm layout");
static_assert(offsetof(Audio_CaptureChPrm, encPrm) == 12, "Audio_CaptureChPrm layout");
static_assert(offsetof(Audio_CaptureChPrm, encOutBuf) == 36, "Audio_CaptureChPrm layout");
static_assert(offsetof(Audio_CaptureChPrm, encOutBufSize) == 40, "Audio_CaptureChPrm layout");
static_assert(offsetof(Audio_CaptureParams, numChannels) == 256, "Audio_CaptureParams layout");
static_assert(offsetof(Audio_CaptureParams, volume) == 260, "Audio_CaptureParams layout");
static_assert(offsetof(Audio_CaptureParams, sampleRate) == 264, "Audio_CaptureParams layout");
static_assert(offsetof(Audio_CaptureParams, chPrm) == 268, "Audio_CaptureParams layout");
static_assert(offsetof(Audio_CaptureParams, decoderAudio) == 972, "Audio_CaptureParams layout");
static_assert(offsetof(Audio_CaptureParams, prmA) == 976, "Audio_CaptureParams layout");
static_assert(offsetof(Audio_CaptureParams, prmB) == 980, "Audio_CaptureParams layout");
static_assert(sizeof(Audio_CaptureParams) == 984, "Audio_CaptureParams layout");

// A capture buffer element: its part of the channel's capture area, a zero
// word, and the capture time in ms of the monotonic clock (low word first).
typedef struct {
    uint32_t addr;
    uint32_t word1;
    uint32_t timeLow;
    uint32_t timeHigh;
} Audio_BufElem;

static_assert(sizeof(Audio_BufElem) == 16, "Audio_BufElem layout");
static_assert(offsetof(Audio_BufElem, timeLow) == 8, "Audio_BufElem layout");

// What Audio_getCapturedData gives and Audio_releaseCapturedData takes back.
typedef struct {
    int16_t* pcmAddr;     // captured mono samples (null when nothing was ready)
    uint32_t pcmSamples;  // their number (0 when nothing was ready)
    uint8_t* encAddr;     // encoded bytes (null when the channel encodes nothing)
    uint32_t encBytes;    // 0 when nothing was encoded
    uint32_t codecType;   // the channel's encPrm codec
    Audio_BufElem* bufElem;
} Audio_CapChData;

// Capture time of a taken buffer in ms of the monotonic clock.
static inline uint64_t Audio_bufElemTime(const Audio_BufElem* e)
{
    return (static_cast<uint64_t>(e->timeHigh) << 32) | e->timeLow;
}

// 32-bit address of a shared-memory buffer (0 for null or a pointer that does not fit).
static inline uint32_t Audio_bufAddr(const void* p)
{
    uint32_t a = 0;
    return coreipc::toU32(p, &a) ? a : 0;
}
static inline void* Audio_bufPtr(uint32_t addr) { return coreipc::fromU32(addr); }

typedef void* Audio_EncHandle;
typedef void* Audio_DecHandle;

// Audio_systemProcInit opens the DSP into procMgrHandle (ipc/ProcMgr.h).

int32_t Audio_captureParamsInit(Audio_CaptureParams* prm);
int32_t Audio_setCaptureParams(const Audio_CaptureParams* prm);
int32_t Audio_setSampleRate(uint32_t unused, uint32_t sampleRate);
int32_t Audio_setVolume(uint32_t chId, uint32_t volume);
int32_t Audio_enableCapChannel(uint32_t chId);
int32_t Audio_disableCapChannel(uint32_t chId);
int32_t Audio_start();
int32_t Audio_stop();
int32_t Audio_getCapturedData(uint32_t chId, Audio_CapChData* data);
int32_t Audio_releaseCapturedData(uint32_t chId, Audio_CapChData* data);
int32_t Audio_printCaptureStats(uint32_t chId);

Audio_EncHandle Audio_createEncoder(Audio_EncCreatePrm* prm);
int32_t Audio_encode(Audio_EncHandle handle, Audio_EncProcessPrm* prm);
int32_t Audio_deleteEncoder(Audio_EncHandle handle);
Audio_DecHandle Audio_createDecoder(Audio_DecCreatePrm* prm);
int32_t Audio_decode(Audio_DecHandle handle, Audio_DecProcessPrm* prm);
int32_t Audio_deleteDecoder(Audio_DecHandle handle);

// Zero-filled, 128-byte aligned memory from shared region 1's heap; null on failure.
void* Audio_allocSRBuf(uint32_t size);
int32_t Audio_freeSRBuf(void* buf, uint32_t size);
int32_t Audio_printMemStats();

int32_t Audio_systemProcInit();
int32_t Audio_systemProcDeInit();
int32_t Audio_deInit();

// Capture (run by the functions above).
int32_t Audio_startCapture(const Audio_CaptureParams* prm);
int32_t Audio_stopCapture();
int32_t Audio_getCapChData(uint32_t chId, Audio_CapChData* data);
int32_t Audio_setCapConsumedChData(uint32_t chId, Audio_CapChData* data);
