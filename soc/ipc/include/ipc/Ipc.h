// Set-up and tear-down of the whole inter-processor library.
#pragma once

#include "ipc/ClientNotifyMgr.h"
#include "ipc/FrameQ.h"
#include "ipc/GateMP.h"
#include "ipc/HeapMP.h"
#include "ipc/ListMP.h"
#include "ipc/MessageQ.h"
#include "ipc/MultiProc.h"
#include "ipc/Notify.h"
#include "ipc/ProcMgr.h"
#include "ipc/RingIO.h"
#include "ipc/SharedRegion.h"

#include <cstdint>

// Gathers the configurations of the single modules so that the library can be brought up with one
// call. Ipc_getConfig takes a writable structure and Ipc_setup a const one, so a caller can fetch
// the settings, change some and then apply them. The remaining calls work on one processor by its
// id or report the state of this process.
struct Ipc_Config {
    void* ipcModule;
    const char* params;
    MultiProc_Config multiProcConfig;
    SharedRegion_Config sharedRegionConfig;
    GateMP_Config gateMPConfig;
    MessageQ_Config messageQConfig;
    Notify_Config notifyConfig;
    ProcMgr_Config procMgrConfig;
    HeapBufMP_Config heapBufMPConfig;
    HeapMemMP_Config heapMemMPConfig;
    ListMP_Config listMPConfig;
    ClientNotifyMgr_Config cliNotifyMgrCfgParams;
    RingIO_Config ringIOConfig;
    RingIOShm_Config ringIOShmConfig;
    FrameQBufMgr_Config frameQBufMgrCfgParams;
    FrameQ_Config frameQCfg;
};

// Per-module set-up flags of this process (for inspection).
struct Ipc_ModuleFlags {
    // The nameServer flag has no matching member in Ipc_Config; the other flags each have one.
    bool multiProc, nameServer, procMgr, sharedRegion, gateMP, notify, messageQ, ringIO, ringIOShm, heapBufMP, heapMemMP,
        listMP, clientNotifyMgr, frameQBufMgr, frameQ;
};

constexpr uint32_t Ipc_CONTROLCMD_LOADCALLBACK = 0xBABE0001;
constexpr uint32_t Ipc_CONTROLCMD_STOPCALLBACK = 0xBABE0002;
constexpr uint32_t Ipc_CONTROLCMD_SETTERMINATEVALUE = 0xBABE0003;

void CoreIpc_setup();
void CoreIpc_destroy();
void Ipc_getConfig(Ipc_Config* config);
int32_t Ipc_setup(const Ipc_Config* config);
int32_t Ipc_destroy();
int32_t Ipc_control(uint16_t procId, uint32_t cmdId, void* arg);
// The buffer is untyped, so size is the only bound given with it and has to fit the structure that
// goes with the tag.
int32_t Ipc_readConfig(uint16_t remoteProcId, uint32_t tag, void* cfg, uint32_t size);
int32_t Ipc_writeConfig(uint16_t remoteProcId, uint32_t tag, void* cfg, uint32_t size);
int32_t Ipc_runtimeId(uint8_t* runtimeId);

int32_t Ipc_refCount();
// Returned by value, so the caller holds a snapshot that does not follow later set-up or
// tear-down.
Ipc_ModuleFlags Ipc_moduleFlags();
uint32_t Ipc_terminateValue(uint16_t procId);
