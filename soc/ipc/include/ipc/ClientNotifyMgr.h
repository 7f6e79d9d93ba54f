// Client notification manager: clients of a shared object on several
// processors tell each other that something changed.
#pragma once

#include "coreipc/abi.h"

#include <cstdint>

using ClientNotifyMgr_Config = coreipc::ClientNotifyMgrConfigWire;

void ClientNotifyMgr_getConfig(ClientNotifyMgr_Config* cfg);
int32_t ClientNotifyMgr_setup(const ClientNotifyMgr_Config* cfg);
int32_t ClientNotifyMgr_destroy();
