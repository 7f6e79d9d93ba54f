// The system object: link-control lock, sender mailbox and link table.
#pragma once

#include "link_api/system_linkApi.h"
#include "osa_mbx.h"
#include "osa_mutex.h"

#include <mutex>

struct System_CommonObj {
    OSA_MutexHndl linkControlMutex;  // held until a host-local command is acknowledged
    OSA_MbxHndl mbx;                 // sender of every host-local command
    std::mutex tableLock;            // the table is read on other threads
    System_LinkObj linkObj[SYSTEM_LINK_ID_MAX];
};

extern System_CommonObj gSystem_objCommon;

// A copy of the entry of linkId's index (taken modulo the table size).
System_LinkObj System_getLinkObj(System_LinkId linkId);
