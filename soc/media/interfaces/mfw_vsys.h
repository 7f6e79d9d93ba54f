// System module of the media framework for the board application: system
// parameters, the framework's bring-up and shut-down, the display
// controllers' configuration and the statistics printers.
#pragma once

#include "link_api/systemLink.h"
#include "link_api/system_linkApi.h"
#include "mfw_vsys_params.h"

#include "ipc/SharedRegion.h"

#include <cstddef>
#include <cstdint>

// Everything 0, systemUseCase VSYS_USECASE_DEFAULT.
int32_t Vsys_paramsInit(Vsys_Params* params);
// A copy of the stored parameters.
void Vsys_getParams(Vsys_Params* params);
// Non-zero: the system module leaves the link framework and the displays alone.
int32_t Vsys_setSystemBypass(uint16_t value);

// Stores params (null: the defaults), initialises the capture, display,
// decoder and encoder modules and, once, the link framework.
int32_t Vsys_init(const Vsys_Params* params);
// The decoder module's exit, then the link framework's de-initialisation
// when Vsys_init did it.
int32_t Vsys_exit();

// Display controllers on the VPSS-M3 (the display module's parameters):
// configured once until de-configured.
int32_t Vsys_configureDisplay();
int32_t Vsys_deConfigureDisplay();

// Display configuration, then the stock chain of the use case (none for 16).
// 0, or the status of the link creation that failed: the links the call
// created are deleted again and the displays it configured de-configured.
int32_t Vsys_create();
// The stock chain's deletion, then the display de-configuration.
int32_t Vsys_delete();

// Every existing link prints its statistics, then the cores.
int32_t Vsys_printStatistics();
// Pause between the statistics steps (1000 ms).
void Vsys_setStatisticsPause(uint32_t ms);

// The AV-sync layer's wall-time base (ms).
int32_t Vsys_setWallTimeBase(uint32_t low, uint32_t high);

int32_t Vsys_registerEventHandler(SystemLink_EventCb callback, void* appCtx);
int32_t Vsys_isEventHandlerRegistered();

// A block of a shared region's heap.
typedef struct {
    uint32_t physAddr;
    void* virtAddr;
    SharedRegion_SRPtr srPtr;
} Vsys_AllocBufInfo;

// size bytes aligned to align from the region's heap; -1 when the heap has
// no room or the block has no physical address (info cleared, or only
// virtAddr set in the second case).
int32_t Vsys_allocBuf(uint32_t srRegionId, uint32_t size, uint32_t align, Vsys_AllocBufInfo* info);
int32_t Vsys_freeBuf(uint32_t srRegionId, void* virtAddr, uint32_t size);

// The decode side's buffer counts, then every existing link's buffers.
int32_t Vsys_printBufferStatistics();

typedef struct {
    uint32_t boardRev;
    uint32_t cpuRev;
    uint32_t boardId;
} Vsys_PlatformInfo;

// The VPSS-M3's answer, each value limited to 0..4 (cpuRev: 4 above that).
int32_t Vsys_getPlatformInfo(Vsys_PlatformInfo* info);
int32_t Vsys_getCoreStatus(System_CoreStatusTbl* table);

// Commands to the VIDEO-M3 system link with the caller's record; 0 whatever
// the answer.
int32_t Vsys_videoCmd9008(void* prm);  // 1180 bytes
int32_t Vsys_videoCmd9010(void* prm);  // 1180 bytes
int32_t Vsys_videoCmd9011(void* prm);  // 20 bytes
int32_t Vsys_videoCmd9012(void* prm);  // 12 bytes
