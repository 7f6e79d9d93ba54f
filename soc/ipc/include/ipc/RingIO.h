// RingIO stream buffers and their shared-memory transport RingIOShm.
#pragma once

#include "ipc/abi.h"
#include "ipc/ClientNotifyMgr.h"
#include "ipc/GateMP.h"

#include <cstdint>

using RingIO_Config = coreipc::RingIOConfigWire;
using RingIOShm_Config = coreipc::RingIOShmConfigWire;
using RingIO_openParams = coreipc::RingIOOpenParamsWire;
using RingIOShm_Params = uint32_t;
// Notification callback: the RingIO handle, the registered context, the message.
using RingIO_NotifyFxn = ClientNotifyMgr_FnCbck;

// These two values are the ones that openMode of RingIO_openParams carries: 0 for the reader side,
// 1 for the writer side.
constexpr uint32_t RingIO_MODE_READER = 0;
constexpr uint32_t RingIO_MODE_WRITER = 1;
// Its value is -20, which is negative although the acquire has still handed out a span. A caller
// that treats every status below zero as plain failure would lose track of that span; the same
// goes for -22 below.
constexpr int32_t RingIO_E_NOTCONTIGUOUSDATA = coreipc::kRingIOShortWrap;
constexpr int32_t RingIO_E_BUFWRAP = coreipc::kRingIOShortData;

// The caller's view of the parameters (the kernel reads the 48-byte record
// with 32-bit addresses).
struct RingIO_Params {
    // The fields follow the order of RingIOParamsWire but not its offsets. With 8-byte pointers
    // ctrlSharedAddr lands at 24 here and at 16 in the wire record, so the struct has to be
    // converted field by field and cannot be copied as a block.
    const char* name;
    uint16_t ctrlRegionId;
    uint16_t dataRegionId;
    uint16_t attrRegionId;
    uint32_t dataSharedAddrSize;
    void* ctrlSharedAddr;
    void* dataSharedAddr;
    uint32_t attrSharedAddrSize;
    uint32_t footBufSize;
    void* attrSharedAddr;
    uint32_t remoteProcId;
    GateMP_Handle gate;
    uint32_t interfaceType;
};

// One size for each of the three areas that RingIO_Params describes. The areas have separate
// region ids there, so the sizes are kept apart and not summed.
struct RingIO_sharedMemReqDetails {
    uint32_t ctrlSharedMemReq;
    uint32_t dataSharedMemReq;
    uint32_t attrSharedMemReq;
};

struct RingIO_Object {
    uint32_t knlObject;
    uint32_t knlObjectCopy;  // kept by create, sent by delete
    ClientNotifyMgr_Handle cliNotifyMgrHandle;
    uint16_t notifyId;
    GateMP_Handle gate;
    uint32_t openMode;
    uint16_t createdHere;
    uint16_t notifyRegistered;
};
using RingIO_Handle = RingIO_Object*;

void RingIO_getConfig(RingIO_Config* cfg);
int32_t RingIO_setup(const RingIO_Config* cfg);
int32_t RingIO_destroy();
void RingIOShm_getConfig(RingIOShm_Config* cfg);
int32_t RingIOShm_setup(const RingIOShm_Config* cfg);
int32_t RingIOShm_destroy();
int32_t RingIO_Params_init(RingIO_Params* params);
int32_t RingIOShm_Params_init(RingIOShm_Params* params);
uint32_t RingIO_sharedMemReq(const RingIO_Params* params, RingIO_sharedMemReqDetails* details);
RingIO_Handle RingIO_create(const RingIO_Params* params);
int32_t RingIO_open(const char* name, const RingIO_openParams* params, const uint16_t* procIds, RingIO_Handle* handlePtr);
int32_t RingIO_openByAddr(void* ctrlSharedAddr, const RingIO_openParams* params, RingIO_Handle* handlePtr);
// Close and delete take the address of the handle, so they can change the caller's variable. Other
// copies of the same handle keep their old value.
int32_t RingIO_close(RingIO_Handle* handlePtr);
int32_t RingIO_delete(RingIO_Handle* handlePtr);
// The size goes in by pointer because the span granted can be shorter than the one asked for, as
// with kRingIOShortData. Use the size that comes back, not the one requested.
int32_t RingIO_acquire(RingIO_Handle handle, void** pData, uint32_t* pSize);
int32_t RingIO_release(RingIO_Handle handle, uint32_t size);
int32_t RingIO_cancel(RingIO_Handle handle);
int32_t RingIO_getvAttribute(RingIO_Handle handle, uint16_t* type, uint32_t* param, void* vptr, uint32_t* pSize);
int32_t RingIO_setvAttribute(RingIO_Handle handle, uint16_t type, uint32_t param, void* pData, uint32_t size, bool sendNotification);
int32_t RingIO_getAttribute(RingIO_Handle handle, uint16_t* type, uint32_t* param);
int32_t RingIO_setAttribute(RingIO_Handle handle, uint16_t type, uint32_t param, bool sendNotification);
int32_t RingIO_flush(RingIO_Handle handle, bool hardFlush, uint16_t* type, uint32_t* param, uint32_t* bytesFlushed);
int32_t RingIO_setWaterMark(RingIO_Handle handle, uint32_t watermark);
int32_t RingIO_setNotifyType(RingIO_Handle handle, uint32_t notifyType);
// The size, offset and watermark getters return a bare unsigned number with no status beside it,
// so the signature gives a caller no separate way to learn of a failure.
uint32_t RingIO_getValidSize(RingIO_Handle handle);
uint32_t RingIO_getEmptySize(RingIO_Handle handle);
uint32_t RingIO_getValidAttrSize(RingIO_Handle handle);
uint32_t RingIO_getEmptyAttrSize(RingIO_Handle handle);
uint32_t RingIO_getAcquiredOffset(RingIO_Handle handle);
uint32_t RingIO_getAcquiredSize(RingIO_Handle handle);
uint32_t RingIO_getWaterMark(RingIO_Handle handle);
int32_t RingIO_registerNotifier(RingIO_Handle handle, uint32_t notifyType, uint32_t watermark, RingIO_NotifyFxn notifyFunc,
                                void* cbContext);
int32_t RingIO_unregisterNotifier(RingIO_Handle handle);
// The message is 16 bits wide, so a wider value loses its high bits at the call: 0x12345 arrives
// as 0x2345.
int32_t RingIO_sendNotify(RingIO_Handle handle, uint16_t msg);
