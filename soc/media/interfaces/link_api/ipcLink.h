// Inter-processor (IPC) links: the list elements that carry bitstream
// buffers and video frames through shared memory, the link-level lists built
// from them, and the create records of the IPC links. Elements and the
// 92-byte create record are the other cores' bytes too: packed, little-endian.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

// bufState of an element: the current owner's processor id in bits 31..28,
// the state in bits 27..0.
#define IPC_BUFSTATE_OWNER_SHIFT 28
#define IPC_BUFSTATE_STATE_MASK 0x0fffffffu

#define IPC_BITBUF_STATE_FREE 0u
#define IPC_BITBUF_STATE_APP 1u
#define IPC_BITBUF_STATE_OUTQUE 2u
#define IPC_BITBUF_STATE_INQUE 3u
#define IPC_BITBUF_STATE_RECEIVED 4u

#define IPC_FRAMEBUF_STATE_FREE 0u
#define IPC_FRAMEBUF_STATE_APP 1u
#define IPC_FRAMEBUF_STATE_OUTQUE 2u
#define IPC_FRAMEBUF_STATE_INQUE 3u
#define IPC_FRAMEBUF_STATE_RECEIVED 4u

#define SYSTEM_IPC_BITS_GET_BUFSTATE(bufState) ((uint32_t)(bufState) & IPC_BUFSTATE_STATE_MASK)
#define SYSTEM_IPC_BITS_GET_BUFOWNERPROCID(bufState) ((uint32_t)(bufState) >> IPC_BUFSTATE_OWNER_SHIFT)
#define SYSTEM_IPC_FRAMES_GET_BUFSTATE(bufState) SYSTEM_IPC_BITS_GET_BUFSTATE(bufState)
#define SYSTEM_IPC_FRAMES_GET_BUFOWNERPROCID(bufState) SYSTEM_IPC_BITS_GET_BUFOWNERPROCID(bufState)
// A new state that keeps the owner bits; a new owner that keeps the state.
#define SYSTEM_IPC_BITS_SET_BUFSTATE(bufState, state) \
    (((uint32_t)(bufState) & ~IPC_BUFSTATE_STATE_MASK) | ((uint32_t)(state) & IPC_BUFSTATE_STATE_MASK))
#define SYSTEM_IPC_BITS_SET_BUFOWNERPROCID(bufState, procId) \
    (((uint32_t)(bufState) & IPC_BUFSTATE_STATE_MASK) | ((uint32_t)(procId) << IPC_BUFSTATE_OWNER_SHIFT))
#define SYSTEM_IPC_FRAMES_SET_BUFSTATE(bufState, state) SYSTEM_IPC_BITS_SET_BUFSTATE(bufState, state)
#define SYSTEM_IPC_FRAMES_SET_BUFOWNERPROCID(bufState, procId) SYSTEM_IPC_BITS_SET_BUFOWNERPROCID(bufState, procId)

// One bitstream buffer as a link sees it: the first 108 bytes of its element,
// at the element's address.
typedef struct __attribute__((packed)) {
    uint32_t link0;  // list link word; while the host holds it: receive time (ms)
    uint32_t link1;  // list link word; while the host holds it: time the application took it
    uint32_t addr;   // buffer address in the holder's address space
    uint32_t capacity;
    uint32_t filledSize;
    uint32_t word5;
    uint32_t sideDataOffset;
    uint32_t sideDataSize;
    uint32_t channelNum;
    uint32_t codec;
    uint32_t word10;
    uint32_t stamp;
    uint32_t width;       // frame width
    uint32_t height;      // frame height
    uint32_t stampHigh;   // capture time of the picture (board monotonic ms), high half
    uint32_t stampLow;    // low half
    uint32_t firstFrame;  // 1: first frame of the channel after its (re)creation
    uint32_t keyFrame;
    uint32_t allocPoolID;
    uint32_t phyAddr;  // physical address of the buffer
    uint32_t word20;
    uint32_t word21;
    uint32_t word22;
    uint32_t word23;
    uint32_t word24;
    uint32_t word25;
    uint32_t flushMarker;  // 1: the host producer link's flush element, no buffer
} System_BitBuf;

typedef struct __attribute__((packed)) {
    System_BitBuf bitBuf;
    uint32_t srBufPtr;  // shared-region pointer of the buffer: valid on every core
    uint32_t bufState;
} System_IpcBitsListElem;

// The bytes of a video frame element that travel in link-level lists.
#define SYSTEM_FRAMEBUF_FIELDS                                                   \
    uint32_t link0;                                                              \
    uint32_t link1;                                                              \
    uint32_t addr[2][3];    /* plane addresses of field 0 and 1, holder's view */ \
    uint32_t phyAddr[2][3]; /* physical addresses of the same planes */          \
    uint32_t channelNum;                                                         \
    uint32_t word15;                                                             \
    uint32_t width;                                                              \
    uint32_t height;                                                             \
    uint32_t pitch;           /* of the luma plane (bytes) */                    \
    uint32_t captureTimeLow;  /* board monotonic ms, low half */                 \
    uint32_t captureTimeHigh; /* high half */                                    \
    uint32_t word21;                                                             \
    uint32_t word22;                                                             \
    uint32_t word23;                                                             \
    uint32_t selfRef; /* the host consumer stores the element's address here */  \
    uint32_t word25;                                                             \
    uint32_t word26;                                                             \
    uint32_t word27;

typedef struct __attribute__((packed)) {
    SYSTEM_FRAMEBUF_FIELDS
    uint32_t srBufPtr[3];  // shared-region pointer per plane of field 0, or the invalid pointer
    uint32_t word31;
    uint32_t word32;
    uint32_t word33;
    uint32_t bufState;
    uint32_t word35;
    uint32_t hostTime;  // ms: received by the host consumer, or sent by the host producer
    uint32_t word37;
} System_IpcFramesListElem;

// A copy of bytes 0-111 of a frame element.
typedef struct __attribute__((packed)) {
    SYSTEM_FRAMEBUF_FIELDS
} System_FrameBuf;

#undef SYSTEM_FRAMEBUF_FIELDS

#define VIDBITSTREAM_MAX_BITSTREAM_BUFS 64
#define VIDFRAME_MAX_FRAME_BUFS 16

// Link-level lists between a host link and its application module (in process).
typedef struct {
    System_BitBuf* bufs[VIDBITSTREAM_MAX_BITSTREAM_BUFS];
    uint32_t numBufs;
} System_BitBufList;

typedef struct __attribute__((packed)) {
    uint32_t numFrames;  // at most VIDFRAME_MAX_FRAME_BUFS
    uint32_t reserved;
    System_FrameBuf frames[VIDFRAME_MAX_FRAME_BUFS];
} System_FrameBufList;

// The head of every IPC link's create record; the whole record of the IPC
// links on the other cores. Words named by position belong to the chain
// builders and the firmware.
typedef struct __attribute__((packed)) {
    uint32_t prevLinkId;
    uint32_t prevLinkQueId;
    uint32_t nextLinkId[SYSTEM_MAX_OUT_QUE];  // SYSTEM_LINK_ID_INVALID: none
    uint32_t numOutQue;
    uint32_t processLinkId;  // a link every frame visits before the consumer; SYSTEM_LINK_ID_INVALID: none
    uint32_t word10;
    uint32_t notifyNextLink;  // notify the consumer when data was put
    uint32_t notifyPrevLink;  // notify the producer when buffers were returned
    uint16_t noNotifyMode;    // 1: poll instead of waiting for notifications
    uint16_t half27;
    uint32_t inputFrameRate;
    uint32_t outputFrameRate;
    uint32_t word16;
    uint32_t word17;
    uint32_t word18;
    uint32_t word19;
    uint32_t word20;
    uint32_t word21;
    uint32_t word22;
} System_IpcLinkCreateParams;

// Link ids of the IPC links of the cores.
#define SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_0 0x00000016u
#define SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_1 0x00000017u
#define SYSTEM_LINK_ID_IPC_BITS_OUT_DSP_0 0x00000018u
#define SYSTEM_LINK_ID_IPC_OUT_VIDEO_0 0x10000000u
#define SYSTEM_LINK_ID_IPC_IN_VIDEO_0 0x10000002u
#define SYSTEM_LINK_ID_IPC_IN_VIDEO_1 0x10000003u
#define SYSTEM_LINK_ID_IPC_BITS_OUT_VIDEO_0 0x10000018u
#define SYSTEM_LINK_ID_IPC_BITS_IN_VIDEO_0 0x1000001au
#define SYSTEM_LINK_ID_IPC_OUT_VPSS_0 0x20000000u
#define SYSTEM_LINK_ID_IPC_OUT_VPSS_1 0x20000001u
#define SYSTEM_LINK_ID_IPC_IN_VPSS_0 0x20000002u
#define SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_0 0x20000013u
#define SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_1 0x20000014u
#define SYSTEM_LINK_ID_IPC_FRAMES_IN_VPSS_0 0x20000016u  // frames from the host's IpcFramesOut link

// Link ids of the host's IPC links.
#define SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_0 0x30000016u
#define SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_1 0x30000017u
#define SYSTEM_LINK_ID_IPC_FRAMES_OUT_HOST_0 0x30000013u
#define SYSTEM_LINK_ID_IPC_FRAMES_OUT_HOST_1 0x30000014u
#define SYSTEM_LINK_ID_IPC_FRAMES_OUT_HOST_2 0x30000015u
#define SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_0 0x30000018u
#define SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_1 0x30000019u
#define SYSTEM_LINK_ID_IPC_BITS_OUT_HOST SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_0
#define SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0 0x3000001au
#define SYSTEM_LINK_ID_IPC_BITS_IN_HOST_1 0x3000001bu

// IPC frames out link commands, and the frame rate of one output channel.
#define IPC_FRAMES_OUT_LINK_CMD_SET_FRAME_RATE 0x7000u  // IpcFramesOutLink_ChFpsParams
#define IPC_FRAMES_OUT_LINK_CMD_PRINT_STATISTICS 0x7001u
typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t inputFrameRate;
    uint32_t outputFrameRate;  // 0 passes no frame of the channel
} IpcFramesOutLink_ChFpsParams;
static_assert(sizeof(IpcFramesOutLink_ChFpsParams) == 12, "IpcFramesOutLink_ChFpsParams layout");

// IPC bits out host link commands.
#define IPC_BITS_OUT_LINK_CMD_PRINT_BUFFER_STATISTICS 0x8001u
#define IPC_BITS_OUT_LINK_CMD_DELETE_CH_BUFFER 0x8002u
#define IPC_BITS_OUT_LINK_CMD_CREATE_CH_BUFFER 0x8003u
#define IPC_BITS_OUT_LINK_CMD_CHECK_ALL_BUFS_FREE 0x8004u  // u32 reply: 1 when every pool is full
// Wakes a host producer link to take back what its consumer returned.
#define IPC_OUT_LINK_CMD_RELEASE_FRAMES 0x2000u

// Payloads of the channel-pool commands of the IPC bits out host link.
typedef struct __attribute__((packed)) {
    uint32_t chId;
} IpcBitsOutHLOS_DeleteChBufParams;
typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t numBufs;  // 0 means 6
    uint32_t width;
    uint32_t height;
} IpcBitsOutHLOS_CreateChBufParams;

// Pool states of the IPC bits out host link.
#define IPCBITSOUTHLOS_BUFPOOL_STATE_ACTIVE 0u
#define IPCBITSOUTHLOS_BUFPOOL_STATE_DELETEINPROGRESS_FLUSH_DONE 1u
#define IPCBITSOUTHLOS_BUFPOOL_STATE_DELETEINPROGRESS_WAIT_APP_BUF_FREE 2u
#define IPCBITSOUTHLOS_BUFPOOL_STATE_DELETED 3u

// Empty buffers asked of the IPC bits out host link: by channel or by
// smallest size.
#define IPC_BITSOUTHLOS_BITBUFREQTYPE_CHID 0x80000000u
#define IPC_BITSOUTHLOS_BITBUFREQTYPE_BUFSIZE 0x80000001u
typedef struct __attribute__((packed)) {
    uint32_t numBufs;  // at most VIDBITSTREAM_MAX_BITSTREAM_BUFS
    uint32_t reqType;
    uint32_t value[VIDBITSTREAM_MAX_BITSTREAM_BUFS];
} Vdec_BufRequest;

#define IPC_LINK_INVALID_SRPTR 0xffffffffu

// Called with its context when new buffers arrived at a host link.
typedef void (*System_IpcCbFxn)(void* cbCtx);

// Host links are created in process: their callback fields are native
// pointers (4 bytes each on the board's 32-bit host core).
typedef struct __attribute__((packed)) {
    System_IpcLinkCreateParams baseCreateParams;
    System_IpcCbFxn cbFxn;
    void* cbCtx;
} System_IpcBitsInHostCreateParams;

typedef struct __attribute__((packed)) {
    System_IpcLinkCreateParams baseCreateParams;
    System_IpcCbFxn cbFxn;
    void* cbCtx;
    uint32_t exportOnlyPhyAddr;
} System_IpcFramesInHostCreateParams;

typedef struct __attribute__((packed)) {
    System_IpcLinkCreateParams baseCreateParams;
    System_LinkQueInfo inQueInfo;
} System_IpcFramesOutHostCreateParams;

typedef struct __attribute__((packed)) {
    System_IpcLinkCreateParams baseCreateParams;
    System_LinkQueInfo inQueInfo;
    uint32_t bufPoolPerCh;  // 1: one pool per channel, else one per resolution class
    uint32_t numBufPerCh[SYSTEM_MAX_CH_PER_OUT_QUE];  // 0 means 6
} System_IpcBitsOutHostCreateParams;

static_assert(sizeof(System_BitBuf) == 108, "System_BitBuf layout");
static_assert(offsetof(System_BitBuf, addr) == 8, "System_BitBuf layout");
static_assert(offsetof(System_BitBuf, channelNum) == 32, "System_BitBuf layout");
static_assert(offsetof(System_BitBuf, stamp) == 44, "System_BitBuf layout");
static_assert(offsetof(System_BitBuf, stampHigh) == 56, "System_BitBuf layout");
static_assert(offsetof(System_BitBuf, keyFrame) == 68, "System_BitBuf layout");
static_assert(offsetof(System_BitBuf, allocPoolID) == 72, "System_BitBuf layout");
static_assert(offsetof(System_BitBuf, width) == 48, "System_BitBuf layout");
static_assert(offsetof(System_BitBuf, height) == 52, "System_BitBuf layout");
static_assert(offsetof(System_BitBuf, firstFrame) == 64, "System_BitBuf layout");
static_assert(offsetof(System_BitBuf, phyAddr) == 76, "System_BitBuf layout");
static_assert(offsetof(System_BitBuf, flushMarker) == 104, "System_BitBuf layout");
static_assert(sizeof(System_IpcBitsListElem) == 116, "System_IpcBitsListElem layout");
static_assert(offsetof(System_IpcBitsListElem, srBufPtr) == 108, "System_IpcBitsListElem layout");
static_assert(offsetof(System_IpcBitsListElem, bufState) == 112, "System_IpcBitsListElem layout");

static_assert(sizeof(System_IpcFramesListElem) == 152, "System_IpcFramesListElem layout");
static_assert(offsetof(System_IpcFramesListElem, addr) == 8, "System_IpcFramesListElem layout");
static_assert(offsetof(System_IpcFramesListElem, phyAddr) == 32, "System_IpcFramesListElem layout");
static_assert(offsetof(System_IpcFramesListElem, channelNum) == 56, "System_IpcFramesListElem layout");
static_assert(offsetof(System_IpcFramesListElem, width) == 64, "System_IpcFramesListElem layout");
static_assert(offsetof(System_IpcFramesListElem, height) == 68, "System_IpcFramesListElem layout");
static_assert(offsetof(System_IpcFramesListElem, pitch) == 72, "System_IpcFramesListElem layout");
static_assert(offsetof(System_IpcFramesListElem, captureTimeLow) == 76, "System_IpcFramesListElem layout");
static_assert(offsetof(System_IpcFramesListElem, captureTimeHigh) == 80, "System_IpcFramesListElem layout");
static_assert(offsetof(System_IpcFramesListElem, selfRef) == 96, "System_IpcFramesListElem layout");
static_assert(offsetof(System_IpcFramesListElem, srBufPtr) == 112, "System_IpcFramesListElem layout");
static_assert(offsetof(System_IpcFramesListElem, bufState) == 136, "System_IpcFramesListElem layout");
static_assert(offsetof(System_IpcFramesListElem, hostTime) == 144, "System_IpcFramesListElem layout");
static_assert(sizeof(System_FrameBuf) == 112, "System_FrameBuf layout");
static_assert(offsetof(System_FrameBuf, width) == 64, "System_FrameBuf layout");
static_assert(offsetof(System_FrameBuf, selfRef) == 96, "System_FrameBuf layout");
static_assert(sizeof(System_FrameBufList) == 8 + 16 * 112, "System_FrameBufList layout");
static_assert(offsetof(System_FrameBufList, frames) == 8, "System_FrameBufList layout");
static_assert(offsetof(System_BitBufList, numBufs) == VIDBITSTREAM_MAX_BITSTREAM_BUFS * sizeof(void*),
              "System_BitBufList layout");

static_assert(sizeof(System_IpcLinkCreateParams) == 92, "System_IpcLinkCreateParams layout");
static_assert(offsetof(System_IpcLinkCreateParams, nextLinkId) == 8, "System_IpcLinkCreateParams layout");
static_assert(offsetof(System_IpcLinkCreateParams, numOutQue) == 32, "System_IpcLinkCreateParams layout");
static_assert(offsetof(System_IpcLinkCreateParams, processLinkId) == 36, "System_IpcLinkCreateParams layout");
static_assert(offsetof(System_IpcLinkCreateParams, word10) == 40, "System_IpcLinkCreateParams layout");
static_assert(offsetof(System_IpcLinkCreateParams, notifyNextLink) == 44, "System_IpcLinkCreateParams layout");
static_assert(offsetof(System_IpcLinkCreateParams, notifyPrevLink) == 48, "System_IpcLinkCreateParams layout");
static_assert(offsetof(System_IpcLinkCreateParams, noNotifyMode) == 52, "System_IpcLinkCreateParams layout");
static_assert(offsetof(System_IpcLinkCreateParams, inputFrameRate) == 56, "System_IpcLinkCreateParams layout");
static_assert(offsetof(System_IpcLinkCreateParams, outputFrameRate) == 60, "System_IpcLinkCreateParams layout");
static_assert(offsetof(System_IpcLinkCreateParams, word16) == 64, "System_IpcLinkCreateParams layout");
static_assert(offsetof(System_IpcLinkCreateParams, word22) == 88, "System_IpcLinkCreateParams layout");
static_assert(offsetof(System_IpcBitsInHostCreateParams, cbFxn) == 92, "System_IpcBitsInHostCreateParams layout");
static_assert(offsetof(System_IpcBitsInHostCreateParams, cbCtx) == 92 + sizeof(void*),
              "System_IpcBitsInHostCreateParams layout");
static_assert(sizeof(System_IpcBitsInHostCreateParams) == 92 + 2 * sizeof(void*),
              "System_IpcBitsInHostCreateParams layout (100 bytes with 4-byte pointers)");
static_assert(offsetof(System_IpcFramesInHostCreateParams, exportOnlyPhyAddr) == 92 + 2 * sizeof(void*),
              "System_IpcFramesInHostCreateParams layout");
static_assert(sizeof(System_IpcFramesInHostCreateParams) == 96 + 2 * sizeof(void*),
              "System_IpcFramesInHostCreateParams layout (104 bytes with 4-byte pointers)");
static_assert(sizeof(System_IpcFramesOutHostCreateParams) == 3168, "System_IpcFramesOutHostCreateParams layout");
static_assert(offsetof(System_IpcFramesOutHostCreateParams, inQueInfo) == 92,
              "System_IpcFramesOutHostCreateParams layout");
static_assert(sizeof(System_IpcBitsOutHostCreateParams) == 3428, "System_IpcBitsOutHostCreateParams layout");
static_assert(offsetof(System_IpcBitsOutHostCreateParams, inQueInfo) == 92, "System_IpcBitsOutHostCreateParams layout");
static_assert(offsetof(System_IpcBitsOutHostCreateParams, bufPoolPerCh) == 3168,
              "System_IpcBitsOutHostCreateParams layout");
static_assert(offsetof(System_IpcBitsOutHostCreateParams, numBufPerCh) == 3172,
              "System_IpcBitsOutHostCreateParams layout");

// Host consumer links: buffers and frames the application takes and gives
// back. -1 for another link id or a list of more than the list holds.
int32_t IpcBitsInLink_getFullVideoBitStreamBufs(uint32_t linkId, System_BitBufList* bufList);
int32_t IpcBitsInLink_putEmptyVideoBitStreamBufs(uint32_t linkId, System_BitBufList* bufList);
int32_t IpcFramesInLink_getFullVideoFrames(uint32_t linkId, System_FrameBufList* frameList);
int32_t IpcFramesInLink_putEmptyVideoFrames(uint32_t linkId, System_FrameBufList* frameList);

// Host producer links. -1 for another link id; a stopped (bits) or not
// created (frames) link reports numCh 0 and lends nothing.
int32_t IpcBitsOutLink_getInQueInfo(uint32_t linkId, System_LinkQueInfo* inQueInfo);
// Buffers of at most 64 free elements; the request names a channel or a
// smallest size per buffer.
int32_t IpcBitsOutLink_getEmptyVideoBitStreamBufs(uint32_t linkId, System_BitBufList* bufList, Vdec_BufRequest* req);
// Filled buffers go to the consumer; empty ones back to their pool. -1 also
// for a list of more than 64.
int32_t IpcBitsOutLink_putFullVideoBitStreamBufs(uint32_t linkId, System_BitBufList* bufList);
int32_t IpcFramesOutLink_getInQueInfo(uint32_t linkId, System_LinkQueInfo* inQueInfo);
// Sends every frame of the list or none: -1 for more than 16 frames, a channel
// outside the input queue, a format without planes or too few free elements.
int32_t IpcFramesOutLink_putFullVideoFrames(uint32_t linkId, System_FrameBufList* bufList);
// Up to 16 frames the consumer has given back.
int32_t IpcFramesOutLink_getEmptyVideoFrames(uint32_t linkId, System_FrameBufList* bufList);
