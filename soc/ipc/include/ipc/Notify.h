// Notifications between the host core and the remote cores.
#pragma once

#include "ipc/abi.h"

#include <cstdint>

// Events are addressed by processor, interrupt line and event number. A callback registered for
// such a triple receives it back together with its own argument and a 32-bit payload, which is
// what Notify_sendEvent carries.
constexpr uint16_t Notify_MAX_INTLINES = 4;
constexpr uint16_t Notify_SYSTEMKEY = coreipc::kNotifySystemKey;
constexpr int32_t Notify_E_EVTNOTREGISTERED = -14;
using Notify_Config = coreipc::NotifyConfigWire;
using Notify_FnNotifyCbck = void (*)(uint16_t procId, uint16_t lineId, uint32_t eventId, void* arg, uint32_t payload);

void Notify_getConfig(Notify_Config* cfg);
int32_t Notify_setup(const Notify_Config* cfg);
int32_t Notify_destroy();
int32_t Notify_attach(uint16_t procId, void* sharedAddr);
int32_t Notify_detach(uint16_t procId);
uint32_t Notify_sharedMemReq(uint16_t procId, void* sharedAddr);
// Unregistering takes the same fn and arg again, so keep both. Whatever arg points to has to stay
// valid for as long as the callback can run.
int32_t Notify_registerEvent(uint16_t procId, uint16_t lineId, uint32_t eventId, Notify_FnNotifyCbck fn, void* arg);
int32_t Notify_registerEventSingle(uint16_t procId, uint16_t lineId, uint32_t eventId, Notify_FnNotifyCbck fn, void* arg);
int32_t Notify_unregisterEvent(uint16_t procId, uint16_t lineId, uint32_t eventId, Notify_FnNotifyCbck fn, void* arg);
int32_t Notify_unregisterEventSingle(uint16_t procId, uint16_t lineId, uint32_t eventId);
int32_t Notify_sendEvent(uint16_t procId, uint16_t lineId, uint32_t eventId, uint32_t payload, bool waitClear);
// The returned key belongs to this processor and line; hand it to Notify_restore for the same
// pair, and undo nested calls in reverse order.
uint32_t Notify_disable(uint16_t procId, uint16_t lineId);
void Notify_restore(uint16_t procId, uint16_t lineId, uint32_t key);
void Notify_disableEvent(uint16_t procId, uint16_t lineId, uint32_t eventId);
void Notify_enableEvent(uint16_t procId, uint16_t lineId, uint32_t eventId);
bool Notify_intLineRegistered(uint16_t procId, uint16_t lineId);
bool Notify_eventAvailable(uint16_t procId, uint16_t lineId, uint32_t eventId);
