// Frame-buffer manager, frame queue and the frame header accessors.
#pragma once

#include "ipc/abi.h"
#include "ipc/ClientNotifyMgr.h"
#include "ipc/GateMP.h"
#include "ipc/List.h"

#include <cstdint>

using FrameQBufMgr_Config = coreipc::FrameQBufMgrConfigWire;
using FrameQ_Config = coreipc::FrameQConfigWire;
using FrameQ_FrameBufInfo = coreipc::FrameBufInfoWire;
using FrameQ_FrameHeader = coreipc::FrameHeaderWire;
using FrameQ_Frame = FrameQ_FrameHeader*;

// These limits are taken from the record definitions, so the arrays declared below follow them.
// Changing a number here alone would make the caller's view disagree with the records.
constexpr uint32_t FrameQ_MAX_FRAMESINVAPI = coreipc::kFrameQMaxFramesInVApi;
constexpr uint32_t FrameQBufMgr_MAX_POOLS = coreipc::kFrameMaxPools;
constexpr uint32_t FrameQBufMgr_MAX_FRAMEBUFS = coreipc::kFrameMaxBufs;
// Values for openMode. Zero is neither writer nor reader, so a zero-filled open structure has not
// chosen a mode yet.
constexpr uint32_t FrameQ_MODE_NONE = 0;
constexpr uint32_t FrameQ_MODE_WRITER = 1;
constexpr uint32_t FrameQ_MODE_READER = 2;
// Address kinds of FrameQBufMgr_translateAddr.
constexpr uint32_t FrameQBufMgr_AddrType_Virtual = 0;
constexpr uint32_t FrameQBufMgr_AddrType_SharedPtr = 1;

// ---- frame-buffer manager ----------------------------------------------------------------------
// The caller's view of the 1364-byte parameters (addresses as pointers).
struct FrameQBufMgr_ShMem_Params {
    uint32_t cpuAccessFlags;
    uint32_t interfaceType;
    const char* name;
    uint32_t reserved0;
    GateMP_Handle gate;
    uint32_t localProtect;
    uint32_t remoteProtect;
    // Three memory areas are described the same way, each by an address, a size and a region id:
    // this one, the header buffers and the frame buffers.
    void* sharedAddr;
    uint32_t sharedAddrSize;
    uint16_t regionId;
    // Says how many leading elements of the per-pool arrays below are meaningful, so it must not
    // exceed FrameQBufMgr_MAX_POOLS.
    uint32_t numFreeFramePools;
    uint32_t bufInterfaceType;
    void* sharedAddrHdrBuf;
    uint32_t sharedAddrHdrBufSize;
    uint16_t hdrBufRegionId;
    void* sharedAddrFrmBuf;
    uint32_t sharedAddrFrmBufSize;
    uint16_t frmBufRegionId;
    // The per-pool arrays run in parallel: index p describes the same pool in each of them.
    uint32_t numFreeFramesPerPool[FrameQBufMgr_MAX_POOLS];
    uint32_t numFrameBufsPerFrame[FrameQBufMgr_MAX_POOLS];
    uint32_t frameHeaderBufSize[FrameQBufMgr_MAX_POOLS];
    // First index the pool, second the buffer within a frame. If pool 0 has 4 frames with 2
    // buffers each, sized 1000 and 500, its frame buffers take 4 * 1500 = 6000 before any
    // rounding.
    uint32_t frameBufSize[FrameQBufMgr_MAX_POOLS][FrameQBufMgr_MAX_FRAMEBUFS];
};
using FrameQBufMgr_Params = FrameQBufMgr_ShMem_Params;

// Carries no pool counts or sizes, so an opener cannot choose the layout; it only says which
// instance is meant.
struct FrameQBufMgr_ShMem_OpenParams {
    const char* name;
    uint32_t word1;  // passed to the kernel unchanged
    void* sharedAddr;
};

// Here the caller supplies cbClientHandle itself, unlike in FrameQ_NotifyParams, where the call
// fills it in.
struct FrameQBufMgr_NotifyParams {
    uint32_t notifyType;
    uint32_t watermark;
    ClientNotifyMgr_FnCbck cbFxnPtr;
    void* cbContext;
    void* cbClientHandle;
};

// Process-local state of one buffer manager, created or opened. It keeps pointers and handles of
// this process beside the 32-bit kernel object, so it cannot be shared between processes.
struct FrameQBufMgr_Object {
    // As the first member it has the same address as the object, so a list element can be turned
    // back into its object by a cast. Keep it first.
    List_Elem elem;
    uint32_t objType;  // 4 created, 32 opened
    uint32_t knlObject;
    uint32_t instId;
    ClientNotifyMgr_Handle cliNotifyMgrHandle;
    GateMP_Handle gate;
    uint32_t notifyId;
    uint16_t notifyRegistered;
    uint16_t cliNotifyMgrCacheFlag;
    uint16_t hdrCacheFlag;
    // Cache settings are kept by buffer index within a frame, not by pool, so buffers with the
    // same index share one setting across all pools.
    uint16_t bufCacheEnabled[FrameQBufMgr_MAX_FRAMEBUFS];
    uint16_t bufCacheFlags[FrameQBufMgr_MAX_FRAMEBUFS];
};
using FrameQBufMgr_Handle = FrameQBufMgr_Object*;

int32_t FrameQBufMgr_getConfig(FrameQBufMgr_Config* cfg);
int32_t FrameQBufMgr_setup(const FrameQBufMgr_Config* cfg);
int32_t FrameQBufMgr_destroy();
void FrameQBufMgr_Params_init(FrameQBufMgr_Handle handle, FrameQBufMgr_Params* params);
void FrameQBufMgr_ShMem_Params_init(FrameQBufMgr_ShMem_Params* params);
FrameQBufMgr_Handle FrameQBufMgr_create(const FrameQBufMgr_ShMem_Params* params);
// Returns a status and delivers the handle through the first argument, while create returns the
// handle itself.
int32_t FrameQBufMgr_open(FrameQBufMgr_Handle* handlePtr, const FrameQBufMgr_ShMem_OpenParams* instOpenParams);
int32_t FrameQBufMgr_delete(FrameQBufMgr_Handle* handlePtr);
int32_t FrameQBufMgr_close(FrameQBufMgr_Handle* handlePtr);
uint32_t FrameQBufMgr_getId(FrameQBufMgr_Handle handle);
FrameQBufMgr_Handle FrameQBufMgr_getHandle(uint32_t instId);
// The kernel's 32-bit handle is not interchangeable with FrameQBufMgr_Handle, which is a pointer
// in this process.
uint32_t FrameQBufMgr_getKnlHandle(FrameQBufMgr_Handle handle);
// A frame is a pointer to its header, so passing one around copies neither the header nor the
// buffers.
int32_t FrameQBufMgr_alloc(FrameQBufMgr_Handle handle, FrameQ_Frame* framePtr);
// numFrames points to an 8-bit count, so one call deals with at most 255 frames. freev takes a
// 32-bit count by value instead, so the two cannot share a variable by address.
int32_t FrameQBufMgr_allocv(FrameQBufMgr_Handle handle, FrameQ_Frame framePtr[], const uint32_t freeQId[], uint8_t* numFrames);
int32_t FrameQBufMgr_free(FrameQBufMgr_Handle handle, FrameQ_Frame frame);
int32_t FrameQBufMgr_freev(FrameQBufMgr_Handle handle, FrameQ_Frame framePtr[], uint32_t numFrames);
int32_t FrameQBufMgr_dup(FrameQBufMgr_Handle handle, FrameQ_Frame frame, FrameQ_Frame dupedFramePtr[], uint32_t numDupedFrames);
// Two counts multiply here: 3 source frames with 2 duplicates each make 6 results, and the output
// arrays must have room for all of them.
int32_t FrameQBufMgr_dupv(FrameQBufMgr_Handle handle, FrameQ_Frame framePtr[], FrameQ_Frame* dupedFramePtr[],
                          uint32_t numDupedFrames, uint32_t numFrames);
int32_t FrameQBufMgr_getNumFreeFrames(FrameQBufMgr_Handle handle, uint32_t* numFreeFrames);
int32_t FrameQBufMgr_getvNumFreeFrames(FrameQBufMgr_Handle handle, uint32_t numFreeFrames[], const uint32_t freeQId[],
                                       uint32_t numFreeQids);
// Both kinds of address travel as void*, so the language cannot tell them apart. The two type
// arguments must match what the pointers really hold.
int32_t FrameQBufMgr_translateAddr(FrameQBufMgr_Handle handle, void** dstAddr, uint32_t dstAddrType, void* srcAddr,
                                   uint32_t srcAddrType, uint32_t bufType);
int32_t FrameQBufMgr_registerNotifier(FrameQBufMgr_Handle handle, const FrameQBufMgr_NotifyParams* notifyParams);
int32_t FrameQBufMgr_unregisterNotifier(FrameQBufMgr_Handle handle);
int32_t FrameQBufMgr_invalidate(FrameQBufMgr_Handle handle, FrameQ_Frame frame);
int32_t FrameQBufMgr_writeBack(FrameQBufMgr_Handle handle, FrameQ_Frame frame);
int32_t FrameQBufMgr_invalidateHeaderBuf(FrameQBufMgr_Handle handle, void* headerBuf);
int32_t FrameQBufMgr_writeBackHeaderBuf(FrameQBufMgr_Handle handle, void* headerBuf);
// A bare buffer address does not tell its position in the frame. The index is passed along because
// the object keeps its cache settings by that position.
int32_t FrameQBufMgr_invalidateFrameBuf(FrameQBufMgr_Handle handle, void* frameBuf, uint32_t size, uint32_t bufIndexInFrame);
int32_t FrameQBufMgr_writeBackFrameBuf(FrameQBufMgr_Handle handle, void* frameBuf, uint32_t size, uint32_t bufIndexInFrame);
void* FrameQBufMgr_add(FrameQBufMgr_Handle handle, uint32_t freeQId);
int32_t FrameQBufMgr_remove(FrameQBufMgr_Handle handle, uint32_t freeQId, FrameQ_Frame framePtr);

// ---- frame queue ---------------------------------------------------------------------------------
struct FrameQ_ShMem_Params {
    uint32_t cpuAccessFlags;
    uint32_t interfaceType;
    const char* name;
    uint32_t reserved0;
    GateMP_Handle gate;
    uint32_t localProtect;
    uint32_t remoteProtect;
    void* sharedAddr;
    uint32_t sharedAddrSize;
    uint16_t regionId;
    // The same two counts as in ClientNotifyMgr_Params; a FrameQ object holds a notification
    // manager handle of its own.
    uint32_t numNotifyEntries;
    uint32_t numSubNotifyEntries;
    uint32_t bufMgrOpenWord;  // the second word of the buffer manager's open parameters
    // A queue works with a separate buffer manager, which is identified here by name or shared
    // address rather than by handle.
    const char* frameQBufMgrName;
    void* frameQBufMgrSharedAddr;
};
using FrameQ_Params = FrameQ_ShMem_Params;

struct FrameQ_ShMem_OpenParams {
    struct {
        const char* name;
        void* sharedAddr;
    } commonOpenParams;
    uint32_t openMode;        // 1 writer, 2 reader
    uint32_t bufMgrOpenWord;  // the second word of the buffer manager's open parameters
};

struct FrameQ_NotifyParams {
    uint32_t notifyType;
    uint32_t watermark;
    ClientNotifyMgr_FnCbck cbFxnPtr;
    void* cbContext;
    void* cbClientHandle;  // set to the FrameQ handle by the call
};

// Ties together the two helpers of a queue: the notification manager that tells clients about
// changes and the buffer manager that holds the frames. Like FrameQBufMgr_Object it is valid in
// this process only.
struct FrameQ_Object {
    // First member for the same reason as in FrameQBufMgr_Object.
    List_Elem elem;
    uint32_t objType;  // 4 created, 32 opened
    uint32_t knlObject;
    ClientNotifyMgr_Handle cliNotifyMgrHandle;
    GateMP_Handle gate;
    FrameQBufMgr_Handle frameQBufMgrHandle;
    uint32_t notifyId;
    uint32_t openMode;
    uint16_t notifyRegistered;
    uint16_t cacheFlag;
};
using FrameQ_Handle = FrameQ_Object*;

int32_t FrameQ_getConfig(FrameQ_Config* cfg);
int32_t FrameQ_setup(const FrameQ_Config* cfg);
int32_t FrameQ_destroy();
void FrameQ_Params_init(FrameQ_Handle handle, FrameQ_Params* params);
void FrameQ_ShMem_Params_init(FrameQ_ShMem_Params* params);
uint32_t FrameQ_ShMem_sharedMemReq(const FrameQ_ShMem_Params* params);
FrameQ_Handle FrameQ_create(const FrameQ_ShMem_Params* vparams);
// The arguments are in the opposite order to FrameQBufMgr_open: parameters first, handle last.
int32_t FrameQ_open(FrameQ_ShMem_OpenParams* instOpenParams, FrameQ_Handle* handlePtr);
int32_t FrameQ_delete(FrameQ_Handle* handlePtr);
int32_t FrameQ_close(FrameQ_Handle* handlePtr);
int32_t FrameQ_alloc(FrameQ_Handle handle, FrameQ_Frame* framePtr);
int32_t FrameQ_allocv(FrameQ_Handle handle, FrameQ_Frame framePtr[], const uint32_t freeQId[], uint8_t* numFrames);
int32_t FrameQ_free(FrameQ_Handle handle, FrameQ_Frame frame);
int32_t FrameQ_freev(FrameQ_Handle handle, FrameQ_Frame framePtr[], uint32_t numFrames);
int32_t FrameQ_put(FrameQ_Handle handle, FrameQ_Frame frame);
// The count goes in by value, whereas getv takes a pointer to it so that the call can change it.
int32_t FrameQ_putv(FrameQ_Handle handle, FrameQ_Frame framePtr[], const uint32_t filledQueueId[], uint8_t numFrames);
int32_t FrameQ_get(FrameQ_Handle handle, FrameQ_Frame* framePtr);
int32_t FrameQ_getv(FrameQ_Handle handle, FrameQ_Frame framePtr[], const uint32_t filledQueueId[], uint8_t* numFrames);
int32_t FrameQ_dup(FrameQ_Handle handle, FrameQ_Frame frame, FrameQ_Frame* dupedFrame);
int32_t FrameQ_getNumFrames(FrameQ_Handle handle, uint32_t* numFrames);
// The number of queue ids is only 8 bits wide, so 256 would turn into 0.
// FrameQBufMgr_getvNumFreeFrames takes 32 bits for the same kind of count.
int32_t FrameQ_getvNumFrames(FrameQ_Handle handle, uint32_t numFrames[], const uint32_t filledQueueId[], uint8_t numFilledQids);
int32_t FrameQ_getNumFreeFrames(FrameQ_Handle handle, uint32_t* numFreeFrames);
int32_t FrameQ_getvNumFreeFrames(FrameQ_Handle handle, uint32_t numFreeFrames[], const uint32_t freeQId[], uint8_t numFreeQids);
// The structure is not const because the call writes the FrameQ handle into cbClientHandle, so a
// value the caller put there is lost. That handle is what the callback gets as its first argument.
int32_t FrameQ_registerNotifier(FrameQ_Handle handle, FrameQ_NotifyParams* notifyParams);
int32_t FrameQ_unregisterNotifier(FrameQ_Handle handle);
// msg has the same 16-bit width as the payload of ClientNotifyMgr_sendForceNotification.
int32_t FrameQ_sendNotify(FrameQ_Handle handle, uint16_t msg);
int32_t FrameQ_control(FrameQ_Handle handle, int32_t cmd, void* arg);

// ---- frame header accessors ----------------------------------------------------------------------
uint32_t FrameQ_getNumFrameBuffers(FrameQ_Frame frame);
// The result is a 32-bit word, not a pointer, so 64-bit code cannot use it as an address without
// converting it.
uint32_t FrameQ_getFrameBuffer(FrameQ_Frame frame, uint32_t frameBufNum);
uint32_t FrameQ_getFrameBufSize(FrameQ_Frame frame, uint32_t frameBufNum);
// Start offset and valid size together mark the used part of a buffer. With size 1000, offset 100
// and valid size 600, the data covers bytes 100 to 699; the sum must stay within the buffer size.
uint32_t FrameQ_getFrameBufDataStartOffset(FrameQ_Frame frame, uint32_t frameBufNum);
uint32_t FrameQ_getFrameBufValidSize(FrameQ_Frame frame, uint32_t frameBufNum);
// The setters return a status, while the getters return the bare number and leave no separate way
// to report a bad index.
int32_t FrameQ_setFrameBufDataStartOffset(FrameQ_Frame frame, uint32_t frameBufNum, uint32_t dataStartOffset);
int32_t FrameQ_setFrameBufValidSize(FrameQ_Frame frame, uint32_t frameBufNum, uint32_t validDataSize);
void* FrameQ_getHeaderExtension(FrameQ_Frame frame);
// The size depends on the number of buffers per frame, so pools that differ in
// numFrameBufsPerFrame need it worked out separately.
uint32_t FrameQBufMgr_getFrameHeaderSize(uint32_t numFrameBufs);
