// Capture side of the media framework for the board application: captured
// frames and bitstream buffers as the application receives them, and the
// callback the host frames-in link calls when frames arrived.
#pragma once

#include "link_api/ipcLink.h"

#include <cstddef>
#include <cstdint>

// One bitstream buffer; only the first 44 bytes are written.
typedef struct __attribute__((packed)) {
    uint32_t handle;  // the element's address
    uint32_t channel;
    uint32_t capacity;
    uint32_t filledSize;
    uint32_t dataAddr;
    uint32_t phyAddr;
    uint32_t stamp;
    uint32_t stampHigh;
    uint32_t stampLow;
    uint32_t bufWord20;
    uint32_t bufWord21;
    uint8_t reserved[4228];
} Vcap_BitsBuf;

typedef struct __attribute__((packed)) {
    uint32_t numBufs;  // at most VIDBITSTREAM_MAX_BITSTREAM_BUFS
    Vcap_BitsBuf bufs[VIDBITSTREAM_MAX_BITSTREAM_BUFS];
} Vcap_BitsBufList;

// One captured frame; the reserved words are not written.
typedef struct __attribute__((packed)) {
    uint32_t addr[2][3];
    uint32_t phyAddr[2][3];
    uint32_t channelNum;
    uint32_t reserved0;
    uint32_t word16;  // element words carried to the application
    uint32_t word17;
    uint32_t word18;
    uint32_t word19;
    uint32_t word20;
    uint32_t word21;
    uint32_t word22;
    uint32_t reserved1;
    uint32_t word25;
    uint32_t word26;
    uint32_t handle;  // the element's address
    uint32_t reserved2;
} Vcap_FrameBuf;

typedef struct __attribute__((packed)) {
    uint32_t numFrames;  // at most VIDFRAME_MAX_FRAME_BUFS
    uint32_t reserved;
    Vcap_FrameBuf frames[VIDFRAME_MAX_FRAME_BUFS];
} Vcap_FrameBufList;

static_assert(sizeof(Vcap_BitsBuf) == 4272, "Vcap_BitsBuf layout");
static_assert(offsetof(Vcap_BitsBuf, bufWord21) == 40, "Vcap_BitsBuf layout");
static_assert(offsetof(Vcap_BitsBufList, bufs) == 4, "Vcap_BitsBufList layout");
static_assert(sizeof(Vcap_FrameBuf) == 104, "Vcap_FrameBuf layout");
static_assert(offsetof(Vcap_FrameBuf, phyAddr) == 24, "Vcap_FrameBuf layout");
static_assert(offsetof(Vcap_FrameBuf, channelNum) == 48, "Vcap_FrameBuf layout");
static_assert(offsetof(Vcap_FrameBuf, word16) == 56, "Vcap_FrameBuf layout");
static_assert(offsetof(Vcap_FrameBuf, word22) == 80, "Vcap_FrameBuf layout");
static_assert(offsetof(Vcap_FrameBuf, word25) == 88, "Vcap_FrameBuf layout");
static_assert(offsetof(Vcap_FrameBuf, handle) == 96, "Vcap_FrameBuf layout");
static_assert(sizeof(Vcap_FrameBufList) == 8 + 16 * 104, "Vcap_FrameBufList layout");

// Fills the written part of buf from a received element at elemAddr.
static inline void Vcap_fillBitsBuf(Vcap_BitsBuf* buf, const System_IpcBitsListElem* elem, uint32_t elemAddr)
{
    const System_BitBuf& b = elem->bitBuf;
    buf->handle = elemAddr;
    buf->channel = b.channelNum;
    buf->capacity = b.capacity;
    buf->filledSize = b.filledSize;
    buf->dataAddr = b.addr;
    buf->phyAddr = b.word19;
    buf->stamp = b.stamp;
    buf->stampHigh = b.stampHigh;
    buf->stampLow = b.stampLow;
    buf->bufWord20 = b.word20;
    buf->bufWord21 = b.word21;
}

// Fills the written part of frame from a frame copy of the element at elemAddr.
static inline void Vcap_fillFrameBuf(Vcap_FrameBuf* frame, const System_FrameBuf* elem, uint32_t elemAddr)
{
    for (int f = 0; f < 2; f++) {
        for (int p = 0; p < 3; p++) {
            frame->addr[f][p] = elem->addr[f][p];
            frame->phyAddr[f][p] = elem->phyAddr[f][p];
        }
    }
    frame->channelNum = elem->channelNum;
    frame->word16 = elem->word16;
    frame->word17 = elem->word17;
    frame->word18 = elem->word18;
    frame->word19 = elem->word19;
    frame->word20 = elem->word20;
    frame->word21 = elem->word21;
    frame->word22 = elem->word22;
    frame->word25 = elem->word25;
    frame->word26 = elem->word26;
    frame->handle = elemAddr;
}

// The callbacks of the capture module: the first function of the record is used.
typedef struct {
    System_IpcCbFxn newDataCb;
} Vcap_Callbacks;

// Stores the callback that the host frames-in link gets in its create record.
int32_t Vcap_registerFramesCallback(const Vcap_Callbacks* callbacks, void* context);
// The stored frames callback and its context (null when none).
void Vcap_getFramesCallback(System_IpcCbFxn* fxn, void** context);
