// Client notification manager: clients of a shared object on several
// processors tell each other that something changed.
#pragma once

#include "ipc/abi.h"
#include "ipc/GateMP.h"

#include <cstdint>

using ClientNotifyMgr_Config = coreipc::ClientNotifyMgrConfigWire;
using ClientNotifyMgr_SharedCtrl = coreipc::ClientNotifyMgrSharedCtrl;
using ClientNotifyMgr_ClientEntry = coreipc::ClientNotifyMgrClientEntry;

constexpr uint32_t CLIENTNOTIFYMGR_MAX_SUB_NOTIFYENTRIES = 64;
constexpr uint32_t ClientNotifyMgr_MAX_INSTANCES = 2560;

// The caller's view of the parameters (the 44-byte record travels to the
// kernel with 32-bit addresses).
struct ClientNotifyMgr_Params {
    const char* name;
    uint32_t word1;  // passed to the kernel only
    uint16_t openFlag;
    uint32_t word3;  // passed to the kernel only
    // A full-width pointer here, while the record has only 32 bits for it, so the address must fit
    // in 32 bits to travel.
    void* sharedAddr;
    uint32_t sharedAddrSize;
    GateMP_Handle gate;
    uint16_t cacheFlags;
    uint32_t numNotifyEntries;
    uint32_t numSubNotifyEntries;
    uint16_t regionId;
};

// Client callback: the registering client's handle, its context and the upper
// 16 bits of the event payload; the result is ignored.
using ClientNotifyMgr_FnCbck = int32_t (*)(void* clientHandle, void* cbContext, uint32_t payload);

// What one client hands over when it registers. clientHandle and cbContext come back as the first
// two arguments of fxnPtr, so whatever they point to must stay valid for as long as the callback
// can run.
struct ClientNotifyMgr_RegisterParams {
    void* clientHandle;
    uint16_t procId;
    uint16_t notifyType;
    ClientNotifyMgr_FnCbck fxnPtr;
    void* cbContext;
    uint32_t waterMark1;
    uint32_t waterMark2;
};

// This process's own view of an instance. It holds plain pointers, which mean nothing in another
// process, so it must not be placed in shared memory or passed on.
struct ClientNotifyMgr_Object {
    uint32_t knlObject;
    uint16_t instId;
    GateMP_Handle gate;
    uint16_t regionId;
    ClientNotifyMgr_SharedCtrl* ctrl;
    // Each element is the address of one entry. Go through this array to reach entry i rather than
    // stepping from one entry to the next by its size; valid indexes run from 0 to
    // numNotifyEntries - 1.
    ClientNotifyMgr_ClientEntry** entries;  // numNotifyEntries addresses
    uint16_t cacheFlags;
    uint32_t align;
    uint32_t numNotifyEntries;
};
using ClientNotifyMgr_Handle = ClientNotifyMgr_Object*;

void ClientNotifyMgr_getConfig(ClientNotifyMgr_Config* cfg);
int32_t ClientNotifyMgr_setup(const ClientNotifyMgr_Config* cfg);
int32_t ClientNotifyMgr_destroy();
void ClientNotifyMgr_Params_init(ClientNotifyMgr_Params* params);
uint32_t ClientNotifyMgr_sharedMemReq(const ClientNotifyMgr_Params* params);
uint32_t ClientNotifyMgr_sharedMemModReq();
// The handle is the only result, with no status code beside it, whereas open returns a status and
// delivers the handle through pHandle.
ClientNotifyMgr_Handle ClientNotifyMgr_create(const ClientNotifyMgr_Params* params);
int32_t ClientNotifyMgr_open(ClientNotifyMgr_Handle* pHandle, const char* name, void* sharedAddr, uint16_t cacheFlags,
                             GateMP_Handle gate);
int32_t ClientNotifyMgr_delete(ClientNotifyMgr_Handle* gpHandle);
int32_t ClientNotifyMgr_close(ClientNotifyMgr_Handle* pHandle);
// The number written to id is how the client is named afterwards, so keep it for unregistering.
int32_t ClientNotifyMgr_registerClient(ClientNotifyMgr_Handle handle, const ClientNotifyMgr_RegisterParams* pRegParams,
                                       uint32_t* id);
int32_t ClientNotifyMgr_unregisterClient(ClientNotifyMgr_Handle handle, uint32_t id);
int32_t ClientNotifyMgr_enableNotification(ClientNotifyMgr_Handle handle, uint32_t id, uint32_t subId);
int32_t ClientNotifyMgr_disableNotification(ClientNotifyMgr_Handle handle, uint32_t id, uint32_t subId);
int32_t ClientNotifyMgr_sendNotification(ClientNotifyMgr_Handle handle, uint32_t id, uint32_t subId, uint32_t arg1,
                                         uint32_t arg2);
int32_t ClientNotifyMgr_sendNotificationMulti(ClientNotifyMgr_Handle handle, uint32_t id, uint32_t subId, uint32_t arg1,
                                              uint32_t arg2);
// The payload is 16 bits wide, as is the part of an event payload that a client callback receives;
// a larger value is cut, so 0x12345 arrives as 0x2345.
int32_t ClientNotifyMgr_sendForceNotification(ClientNotifyMgr_Handle handle, uint32_t id, uint16_t payLoad);
// id is signed here, unlike in the other calls.
int32_t ClientNotifyMgr_sendForceNotificationMulti(ClientNotifyMgr_Handle handle, int32_t id, uint16_t payLoad);
void ClientNotifyMgr_callBack(uint16_t procId, uint16_t lineId, uint32_t eventNo, void* arg, uint32_t notifyPayload);
