// The DSP's AAC codec servers and their clients: server names, control
// commands and the records of control and process calls (32-bit words).
//
// Control calls carry three arguments: the command id word, the dynamic
// parameters and the status record. Process calls carry four: the input and
// the output buffer descriptors (rpx::BufDescs), the input arguments and the
// output arguments.
//
// The encoder codes one block of 1024 samples per channel per call into one
// ADTS-framed AAC-LC frame. The decoder decodes the first ADTS frame of what
// it is offered and reports the bytes it consumed.
//
// A call that cannot be done sets the extended error word of the output
// arguments; bit 15 marks a fatal error, after which the instance refuses
// every process call until CDI_RESET. The encoder answers such a call with a
// failed status; the decoder answers with status 0 (the extended error says
// what went wrong), so that the bytes it consumed still reach its client.
#pragma once

#include <cstddef>
#include <cstdint>

#define AAC_ENC_SERVER_NAME "AAC_AENC_DSP"
#define AAC_DEC_SERVER_NAME "AAC_ADEC_DSP"
#define AAC_SERVER_CLASS_KEY 0x10000u

// Control commands.
#define CDI_GETSTATUS 0
#define CDI_SETPARAMS 1
#define CDI_RESET 2
#define CDI_SETDEFAULT 3
#define CDI_GETBUFINFO 5

// Extended error bits.
#define CDI_EXTERR_FATAL 0x8000u
#define CDI_EXTERR_INPUT_SHORT 0x0001u   // less input than one frame needs
#define CDI_EXTERR_OUTPUT_SHORT 0x0002u  // the output buffer cannot take the frame
#define CDI_EXTERR_BITSTREAM 0x0004u     // no ADTS frame at the start of the input
#define CDI_EXTERR_CODEC 0x0008u         // the coder failed (fatal)
#define CDI_EXTERR_UNSUPPORTED 0x0010u   // a parameter the codec cannot take

// Channel modes.
#define AAC_CHMODE_MONO 0u
#define AAC_CHMODE_STEREO 1u
#define AAC_CHMODE_INVALID 255u

// Encoder creation record.
typedef struct {
    uint32_t size;  // 52
    uint32_t sampleRate;
    uint32_t bitRate;
    uint32_t channelMode;
    uint32_t dataEndianness;    // 2
    uint32_t encMode;           // 0
    uint32_t inputFormat;       // 1
    uint32_t inputBitsPerSample;  // 16
    uint32_t maxBitRate;        // 192000
    uint32_t reserved[4];
} AacEnc_CreateParams;

// Encoder dynamic parameters.
typedef struct {
    uint32_t size;  // 28
    uint32_t bitRate;
    uint32_t sampleRate;
    uint32_t channelMode;
    uint32_t word4;
    uint32_t word5;
    uint32_t inputBitsPerSample;
} AacEnc_DynamicParams;

// Status records: size, extended error, then the words at the offsets below.
#define AACENC_STATUS_SIZE 180u
#define AACENC_STATUS_MIN_NUM_IN_BUFS 20u
#define AACENC_STATUS_MIN_NUM_OUT_BUFS 24u
#define AACENC_STATUS_MIN_IN_BUF_SIZE 28u
#define AACENC_STATUS_MIN_OUT_BUF_SIZE 92u

// Encoder process arguments: input word 1 = input samples per channel;
// output word 1 = extended error, word 2 = bytes generated.
typedef struct {
    uint32_t size;  // 20
    uint32_t numInSamples;
    uint32_t reserved[3];
} AacEnc_InArgs;
typedef struct {
    uint32_t size;  // 20
    uint32_t extendedError;
    uint32_t bytesGenerated;
    uint32_t reserved[2];
} AacEnc_OutArgs;

// Decoder creation record.
typedef struct {
    uint32_t size;  // 16
    uint32_t outputPCMWidth;  // 16
    uint32_t pcmFormat;       // 1
    uint32_t dataEndianness;  // 2
} AacDec_CreateParams;

typedef struct {
    uint32_t size;  // 8
    uint32_t word1;
} AacDec_DynamicParams;

#define AACDEC_STATUS_SIZE 192u
#define AACDEC_STATUS_CHANNEL_MODE 36u
#define AACDEC_STATUS_PCM_FORMAT 40u
#define AACDEC_STATUS_NUM_SAMPLES 44u  // 16-bit samples of the last frame, all channels
#define AACDEC_STATUS_OUT_BITS_PER_SAMPLE 48u
#define AACDEC_STATUS_MIN_NUM_IN_BUFS 52u
#define AACDEC_STATUS_MIN_NUM_OUT_BUFS 56u
#define AACDEC_STATUS_MIN_IN_BUF_SIZE 60u
#define AACDEC_STATUS_MIN_OUT_BUF_SIZE 124u

// Decoder process arguments: input word 1 = bytes offered, word 2 = desired
// channel mode; output word 1 = extended error, word 2 = bytes consumed.
typedef struct {
    uint32_t size;  // 16
    uint32_t numBytes;
    uint32_t desiredChannelMode;
    uint32_t word3;
} AacDec_InArgs;
typedef struct {
    uint32_t size;  // 32
    uint32_t extendedError;
    uint32_t bytesConsumed;
    uint32_t reserved[5];
} AacDec_OutArgs;

#define CDI_STATUS_EXTENDED_ERROR 4u

// Size of a buffer descriptor argument (rpx::BufDescs).
#define CDI_BUFDESCS_SIZE 196u

static_assert(sizeof(AacEnc_CreateParams) == 52, "AacEnc_CreateParams layout");
static_assert(sizeof(AacEnc_DynamicParams) == 28, "AacEnc_DynamicParams layout");
static_assert(sizeof(AacEnc_InArgs) == 20 && sizeof(AacEnc_OutArgs) == 20, "AacEnc arguments layout");
static_assert(sizeof(AacDec_CreateParams) == 16, "AacDec_CreateParams layout");
static_assert(sizeof(AacDec_DynamicParams) == 8, "AacDec_DynamicParams layout");
static_assert(sizeof(AacDec_InArgs) == 16 && sizeof(AacDec_OutArgs) == 32, "AacDec arguments layout");
