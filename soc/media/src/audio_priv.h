// Internals shared by the audio units: codec objects, the counting
// allocators and the codec entry points.
#pragma once

#include "mfw_audio.h"

#include "ipc/Rpx.h"

#include <atomic>
#include <cstdint>

// Codec objects: the codec type first; G.711 objects use nothing else.
struct Audio_EncObj {
    uint32_t codecType;
    uint32_t numChannels;
    uint32_t bytesPerSample;
    Rpx_ClientHandle client;
    Rpx_CallDescriptor* processDesc;
    Rpx_CallDescriptor* controlDesc;
    uint32_t minInBytes;
    uint32_t minOutBytes;
    uint32_t frameCount;
    uint32_t createRecord[13];
    uint32_t* cmdId;
    uint32_t* dynParams;
    uint32_t* status;
    Rpx_BufDescs* inDesc;
    Rpx_BufDescs* outDesc;
    uint32_t* inArgs;
    uint32_t* outArgs;
};

struct Audio_DecObj {
    uint32_t codecType;
    uint32_t desiredChannelMode;
    Rpx_ClientHandle client;
    Rpx_CallDescriptor* processDesc;
    Rpx_CallDescriptor* controlDesc;
    uint32_t minInBytes;
    uint32_t minOutBytes;
    uint32_t frameCount;
    uint32_t createRecord[4];
    uint32_t* cmdId;
    uint32_t* dynParams;
    uint32_t* status;
    Rpx_BufDescs* inDesc;
    Rpx_BufDescs* outDesc;
    uint32_t* inArgs;
    uint32_t* outArgs;
};

// Zero-filled process-heap memory for codec objects (size 0 gives null),
// counted; the free ignores null.
void* Audio_memAlloc(uint32_t size);
void Audio_memFree(void* p);

// The allocation counters: codec objects and shared-region buffers.
struct Audio_MemCounts {
    uint32_t mallocCount;
    uint32_t freeCount;
    uint32_t srAllocCount;
    uint32_t srFreeCount;
};
Audio_MemCounts Audio_getMemCounts();

// G.711 (types 0 and 2).
int32_t Audio_g711Encode(uint32_t codecType, Audio_EncProcessPrm* prm);
int32_t Audio_g711Decode(uint32_t codecType, Audio_DecProcessPrm* prm);
uint8_t Audio_linearToUlaw(int16_t sample);
int16_t Audio_ulawToLinear(uint8_t code);
uint8_t Audio_ulawToAlaw(uint8_t code);
uint8_t Audio_alawToUlaw(uint8_t code);

// AAC on the DSP: 0 or -1 (create), the call's result otherwise.
int32_t Audio_aacEncCreate(Audio_EncObj* obj, Audio_EncCreatePrm* prm);
int32_t Audio_aacEncode(Audio_EncObj* obj, Audio_EncProcessPrm* prm);
int32_t Audio_aacEncDelete(Audio_EncObj* obj);
int32_t Audio_aacDecCreate(Audio_DecObj* obj, Audio_DecCreatePrm* prm);
int32_t Audio_aacDecode(Audio_DecObj* obj, Audio_DecProcessPrm* prm);
int32_t Audio_aacDecDelete(Audio_DecObj* obj);

// The AAC encoder's channel mode of a channel count (255: not coded).
uint32_t Audio_aacChannelMode(uint32_t numChannels);

// The channel enable mask (bit c = channel c), written by the API and read
// by the capture thread.
extern std::atomic<uint32_t> gAudio_enableMask;

// Wakes a capture thread that waits for its first enabled channel; called
// after the mask or the stop flag changed.
void Audio_wakeCapture();

// The capture's slot of a channel for the given count and chip order.
uint32_t Audio_captureSlot(uint32_t numChannels, uint16_t decoderAudio, uint32_t chId);
