// Bitstream buffers as the board application receives and returns them
// from the encoder and hands them to the decoder.
#pragma once

#include "link_api/ipcLink.h"

#include <cstddef>
#include <cstdint>

typedef struct __attribute__((packed)) {
    uint32_t handle;  // the element's address: given back on return
    uint32_t channel;
    uint32_t stream;
    uint32_t codec;
    uint32_t frameKind;  // 0 key frame, 1 any other
    uint32_t capacity;
    uint32_t filledSize;
    uint32_t sideDataOffset;
    uint32_t sideDataSize;
    uint32_t dataAddr;
    uint32_t bufWord19;  // physical address of the buffer
    uint32_t stamp;
    uint32_t stampHigh;
    uint32_t stampLow;
    uint32_t bufWord16;
    uint32_t bufWord12;
    uint32_t bufWord13;
    uint32_t bufPad0;
    uint32_t bufWord20;
    uint32_t bufWord21;
    uint32_t bufPad1;
    uint32_t bufWord23;
    uint32_t bufWord24;
    uint32_t bufWord25;
} Vcodec_BitsBuf;

typedef struct __attribute__((packed)) {
    uint32_t numBufs;  // at most VIDBITSTREAM_MAX_BITSTREAM_BUFS
    Vcodec_BitsBuf bufs[VIDBITSTREAM_MAX_BITSTREAM_BUFS];
} Vcodec_BitsBufList;

static_assert(sizeof(Vcodec_BitsBuf) == 96, "Vcodec_BitsBuf layout");
static_assert(offsetof(Vcodec_BitsBuf, frameKind) == 16, "Vcodec_BitsBuf layout");
static_assert(offsetof(Vcodec_BitsBuf, dataAddr) == 36, "Vcodec_BitsBuf layout");
static_assert(offsetof(Vcodec_BitsBuf, bufWord16) == 56, "Vcodec_BitsBuf layout");
static_assert(offsetof(Vcodec_BitsBuf, bufPad0) == 68, "Vcodec_BitsBuf layout");
static_assert(offsetof(Vcodec_BitsBuf, bufWord24) == 88, "Vcodec_BitsBuf layout");
static_assert(offsetof(Vcodec_BitsBuf, bufWord25) == 92, "Vcodec_BitsBuf layout");
static_assert(sizeof(Vcodec_BitsBufList) == 4 + 64 * 96, "Vcodec_BitsBufList layout");

// Fills buf from a received element whose address is elemAddr; bufWord24 is
// left as it is.
static inline void Vcodec_fillBitsBuf(Vcodec_BitsBuf* buf, const System_IpcBitsListElem* elem, uint32_t elemAddr)
{
    const System_BitBuf& b = elem->bitBuf;
    buf->handle = elemAddr;
    buf->channel = b.channelNum;
    buf->stream = 0;
    buf->codec = b.codec;
    buf->frameKind = b.keyFrame == 0 ? 1 : 0;
    buf->capacity = b.capacity;
    buf->filledSize = b.filledSize;
    buf->sideDataOffset = b.sideDataOffset;
    buf->sideDataSize = b.sideDataSize;
    buf->dataAddr = b.addr;
    buf->bufWord19 = b.phyAddr;
    buf->stamp = b.stamp;
    buf->stampHigh = b.stampHigh;
    buf->stampLow = b.stampLow;
    buf->bufWord16 = b.firstFrame;
    buf->bufWord12 = b.width;
    buf->bufWord13 = b.height;
    buf->bufPad0 = 0;
    buf->bufWord20 = b.word20;
    buf->bufWord21 = b.word21;
    buf->bufPad1 = 0;
    buf->bufWord23 = b.word23;
    buf->bufWord25 = b.word25;
}
