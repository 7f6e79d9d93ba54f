// What the framework's units share among themselves, and the settings tests
// turn down.
#pragma once

#include <cstdint>

// Host links and AV sync, started and ended by System_init / System_deInit.
int32_t IpcBitsInLink_init();
int32_t IpcBitsInLink_deInit();
int32_t IpcBitsOutLink_init();
int32_t IpcBitsOutLink_deInit();
int32_t IpcFramesInLink_init();
int32_t IpcFramesInLink_deInit();
int32_t IpcFramesOutLink_init();
int32_t IpcFramesOutLink_deInit();
int32_t AvsyncLink_init();
int32_t AvsyncLink_deInit();

// The inter-processor layer's id of a processor (SYSTEM_PROC_*), or 0xffff.
uint16_t System_getSyslinkProcId(uint32_t procId);

// Pause after a "not found" answer while opening another core's queue or a
// producer's lists (1000 ms).
void System_ipcSetOpenRetryDelay(uint32_t ms);
uint32_t System_ipcGetOpenRetryDelay();

// Messages in the transport's pool (5 when nothing is in flight).
uint32_t System_ipcMsgQGetFreeMsgCount();

// A chain build that can be taken back, on the thread that runs it: from
// System_linkBuildBegin every link System_linkCreate creates is noted in
// order. System_linkBuildUndo starts taking the build back: from then on
// System_linkDelete only reaches links noted and not deleted since (a
// deleter run for a partial build sends nothing to links that do not
// exist). System_linkBuildEnd ends the build; after an undo it first deletes
// the noted links still there, in the order they were created.
void System_linkBuildBegin();
void System_linkBuildUndo();
void System_linkBuildEnd();
