// Multiprocessor gates.
#pragma once

#include "ipc/abi.h"
#include "ipc/Osal.h"

#include <cstdint>

// Gates are reached through a handle to an object that carries its own enter and leave functions.
// GateMP_enter returns a key that the caller keeps through the guarded section and hands to
// GateMP_leave. A gate is obtained by creating it from parameters, or by opening it by name or by
// shared address.
struct GateMP_Params {
    const char* name;
    uint16_t regionId;
    void* sharedAddr;
    uint32_t localProtect;
    uint32_t remoteProtect;
};
using GateMP_Config = coreipc::GateMPConfigWire;

// The enter and leave pointers have the same types and order as those of IGateProvider_Object.
// Keep them first if a gate is to be used through that interface.
struct GateMP_Object {
    IArg (*enter)(void*);
    void (*leave)(void*, IArg);
    GateMP_Object* next;
    int32_t status;
    uint32_t knlHandle;
};
using GateMP_Handle = GateMP_Object*;

void GateMP_getConfig(GateMP_Config* cfg);
int32_t GateMP_setup(const GateMP_Config* cfg);
int32_t GateMP_destroy();
void GateMP_Params_init(GateMP_Params* params);
GateMP_Handle GateMP_create(const GateMP_Params* params);
int32_t GateMP_delete(GateMP_Handle* handle);
int32_t GateMP_open(const char* name, GateMP_Handle* handle);
int32_t GateMP_openByAddr(void* sharedAddr, GateMP_Handle* handle);
int32_t GateMP_close(GateMP_Handle* handle);
IArg GateMP_enter(GateMP_Handle handle);
void GateMP_leave(GateMP_Handle handle, IArg key);
uint32_t GateMP_getKnlHandle(GateMP_Handle handle);
uint32_t GateMP_sharedMemReq(const GateMP_Params* params);
uint32_t GateMP_getSharedAddr(GateMP_Handle handle);
GateMP_Handle GateMP_getDefaultRemote();
void GateMP_setReserved(uint32_t word0, uint32_t word1);
