// Remote procedure execution client: codec servers on another core used as
// local objects. A client instance owns one control and one process call
// descriptor (messages whose arguments the caller fills in place); calls send
// the descriptor to the server instance's queue and wait for it to come back.
#pragma once

#include "ipc/MessageQ.h"
#include "ipc/RpxMsg.h"

#include <cstdint>

using Rpx_ClientAttrs = rpx::ClientAttrs;
using Rpx_Msg = rpx::MsgHead;
using Rpx_CallDescriptor = rpx::MsgHead;
using Rpx_BufDesc = rpx::BufDesc;
using Rpx_BufDescs = rpx::BufDescs;

constexpr uint32_t Rpx_CALLDESC_CONTROL = rpx::kKindControl;
constexpr uint32_t Rpx_CALLDESC_PROCESS = rpx::kKindProcess;

// One server offered by a remote core; a processor's table ends with a null name.
struct Rpx_ServerConfig {
    char* name;
    uint32_t classKey;
    uint8_t procId;
    uint8_t numControlArgs;
    uint8_t numProcessArgs;
    uint16_t createParamSize;
    uint16_t controlArgSizes[rpx::kMaxArgs];
    uint16_t processArgSizes[rpx::kMaxArgs];
};

struct Rpx_Client;
using Rpx_ClientHandle = Rpx_Client*;

// A class operation: the client handle, then one pointer per call argument
// (unused trailing parameters are null).
using Rpx_MarshalFxn = int32_t (*)(Rpx_ClientHandle client, void* a1, void* a2, void* a3, void* a4, void* a5, void* a6);

struct Rpx_ClassConfig {
    uint32_t classKey;
    Rpx_MarshalFxn processMarshal;
    Rpx_MarshalFxn processUnmarshal;
    Rpx_MarshalFxn controlMarshal;
    Rpx_MarshalFxn controlUnmarshal;
};

struct Rpx_Client {
    const Rpx_ClassConfig* classConfig;
    const Rpx_ServerConfig* serverConfig;
    Rpx_ClientAttrs attrs;
    Rpx_Msg* controlDesc;
    Rpx_Msg* processDesc;
    uint32_t serverHandle;
    MessageQ_QueueId rootQueue;
    MessageQ_QueueId serverQueue;
    MessageQ_Handle clientQueue;
};

// Address-translation table of the shared regions (ids below 8).
constexpr uint32_t Utils_MAX_SHAREDREGIONS = 8;
struct Utils_SharedRegionEntry {
    uint32_t isValid;
    void* base;
    uint32_t len;
    uint8_t cacheEnable;
    uint32_t physBase;
};

// ---- exported data ------------------------------------------------------------------
extern const uint16_t Rpx_messageqHeapId;
extern uint16_t Rpx_numProcs;
extern Rpx_ServerConfig** Rpx_clientConfigArray;
extern Rpx_ClassConfig Rpx_clientClassConfigArray[];
extern Utils_SharedRegionEntry Utils_sharedRegion[Utils_MAX_SHAREDREGIONS];

// ---- client ---------------------------------------------------------------------------
int32_t Rpx_create(const char* name, const Rpx_ClientAttrs* attrs, const void* createParams, Rpx_ClientHandle* handle);
int32_t Rpx_delete(Rpx_ClientHandle handle);
// After desc: one void** per argument of the descriptor's call.
int32_t Rpx_acquireCallDescriptor(Rpx_ClientHandle handle, uint32_t kind, Rpx_CallDescriptor** desc, ...);
int32_t Rpx_control(Rpx_CallDescriptor* desc);
int32_t Rpx_process(Rpx_CallDescriptor* desc);
const char* Rpx_getErrorString(int32_t status);
void Rpx_init();
int32_t RpxClient_initConfigDB();
int32_t Rpx_findServer(const char* name, Rpx_ServerConfig** entry);
int32_t Rpx_findClass(uint32_t classKey, Rpx_ClassConfig** entry);
int32_t Rpx_checkClass(const Rpx_ClassConfig* entry);
void Rpx_makeClientQueueName(char* buf);
int32_t Rpx_sendAndWait(MessageQ_QueueId serverQueue, MessageQ_Handle clientQueue, Rpx_Msg* msg);
void Rpx_getCallArgs(Rpx_Msg* msg, uint32_t* count, void** args);
int32_t Rpx_callMarshalFxn(Rpx_MarshalFxn fxn, uint32_t count, void* const* args);
int32_t Rpx_sendRootCommand(uint16_t procId);

// Marshalling of the class table: buffer descriptors (process arguments 0 and
// 1), and single buffers {address, size}.
int32_t Rpx_marshalBufDescs(Rpx_ClientHandle client, void* inDescs, void* outDescs, void*, void*, void*, void*);
int32_t Rpx_unmarshalBufDescs(Rpx_ClientHandle client, void* inDescs, void* outDescs, void*, void*, void*, void*);
struct Rpx_SingleBuf {
    uint32_t buf;
    uint32_t bufSize;
};
int32_t Rpx_marshalSingleBufs(Rpx_ClientHandle client, void* inBuf, void* outBuf, void*, void*, void*, void*);
int32_t Rpx_unmarshalSingleBufs(Rpx_ClientHandle client, void* inBuf, void* outBuf, void*, void*, void*, void*);

// ---- shared-region addresses and cache ---------------------------------------------
int32_t Utils_initSharedRegionTable();
int32_t Utils_clearSharedRegionTable();
int32_t Utils_virtToPhys(uint32_t virtAddr, uint32_t* physAddr);
int32_t Utils_physToVirt(uint32_t physAddr, uint32_t* virtAddr);
int32_t Utils_getCacheFlag(uint32_t virtAddr, uint8_t* cacheEnable);
int32_t Utils_cacheOp(uint32_t virtAddr, uint32_t size, uint32_t mode);
uint32_t Utils_mapPhysToUsr(uint32_t physAddr, uint32_t size);
void Utils_unmapPhys(uint32_t physAddr, uint32_t size);
