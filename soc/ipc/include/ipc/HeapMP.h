// Shared-memory heaps: HeapMemMP (variable-size blocks) and HeapBufMP
// (fixed-size blocks), wrapped in the heap interface IHeap_Object.
#pragma once

#include "ipc/abi.h"
#include "ipc/GateMP.h"
#include "ipc/Osal.h"

#include <cstdint>

// Both heap kinds are handled as IHeap_Object pointers, so code written for the heap interface can
// take either one. Each kind has the same path: a module set-up from a configuration, then create
// from parameters or open by name or shared address, then alloc and free, then delete or close.
// Because the two handle types are aliases of one type, the compiler does not notice a handle of
// one kind passed to a function of the other.
struct HeapMemMP_Params {
    const char* name;
    uint16_t regionId;
    void* sharedAddr;
    uint32_t sharedBufSize;
    GateMP_Handle gate;
};
// Sized by block size and count instead of one buffer size: 64 blocks of 256 bytes mean 16384
// bytes of blocks, before any alignment or bookkeeping.
struct HeapBufMP_Params {
    const char* name;
    uint16_t regionId;
    void* sharedAddr;
    uint32_t blockSize;
    uint32_t numBlocks;
    uint32_t align;
    uint16_t exact;
    GateMP_Handle gate;
};
using HeapMemMP_Config = coreipc::HeapMemMPConfigWire;
using HeapBufMP_Config = coreipc::HeapBufMPConfigWire;
using HeapMP_ExtendedStats = coreipc::HeapExtendedStatsWire;
using HeapMemMP_Handle = IHeap_Object*;
using HeapBufMP_Handle = IHeap_Object*;

void HeapMemMP_getConfig(HeapMemMP_Config* cfg);
int32_t HeapMemMP_setup(const HeapMemMP_Config* cfg);
int32_t HeapMemMP_destroy();
void HeapMemMP_Params_init(HeapMemMP_Params* params);
HeapMemMP_Handle HeapMemMP_create(const HeapMemMP_Params* params);
int32_t HeapMemMP_delete(HeapMemMP_Handle* handle);
int32_t HeapMemMP_open(const char* name, HeapMemMP_Handle* handle);
int32_t HeapMemMP_openByAddr(void* sharedAddr, HeapMemMP_Handle* handle);
int32_t HeapMemMP_close(HeapMemMP_Handle* handle);
// The handle is void* so that the signature equals the alloc pointer of IHeap_Object. Changing a
// parameter here means changing that interface too.
void* HeapMemMP_alloc(void* handle, uint32_t size, uint32_t align);
void HeapMemMP_free(void* handle, void* block, uint32_t size);
void HeapMemMP_getStats(void* handle, Memory_Stats* stats);
void HeapMemMP_getExtendedStats(HeapMemMP_Handle handle, HeapMP_ExtendedStats* stats);
uint32_t HeapMemMP_sharedMemReq(const HeapMemMP_Params* params);
void HeapMemMP_restore(HeapMemMP_Handle handle);
uint32_t HeapMemMP_getKnlHandle(void* handle);
// Goes the other way from HeapMemMP_getKnlHandle, from the driver's 32-bit value to a pointer of
// this process.
HeapMemMP_Handle HeapMemMP_getUsrHandle(uint32_t knlHandle);

void HeapBufMP_getConfig(HeapBufMP_Config* cfg);
int32_t HeapBufMP_setup(const HeapBufMP_Config* cfg);
int32_t HeapBufMP_destroy();
void HeapBufMP_Params_init(HeapBufMP_Params* params);
HeapBufMP_Handle HeapBufMP_create(const HeapBufMP_Params* params);
int32_t HeapBufMP_delete(HeapBufMP_Handle* handle);
int32_t HeapBufMP_open(const char* name, HeapBufMP_Handle* handle);
int32_t HeapBufMP_openByAddr(void* sharedAddr, HeapBufMP_Handle* handle);
int32_t HeapBufMP_close(HeapBufMP_Handle* handle);
void* HeapBufMP_alloc(void* handle, uint32_t size, uint32_t align);
void HeapBufMP_free(void* handle, void* block, uint32_t size);
void HeapBufMP_getStats(void* handle, Memory_Stats* stats);
void HeapBufMP_getExtendedStats(HeapBufMP_Handle handle, HeapMP_ExtendedStats* stats);
uint32_t HeapBufMP_sharedMemReq(const HeapBufMP_Params* params);
bool HeapBufMP_isBlocking(void* handle);
uint32_t HeapBufMP_getKnlHandle(void* handle);
