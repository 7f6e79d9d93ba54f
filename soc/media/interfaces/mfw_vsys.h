// System module of the media framework for the board application: system
// parameters, the framework's bring-up and shut-down, the display
// controllers' configuration and the statistics printers.
#pragma once

#include "link_api/systemLink.h"

#include <cstddef>
#include <cstdint>

// Use-case ids: 16 builds no stock chain (the application builds its own).
#define VSYS_USECASE_APPLICATION_CHAIN 16u
#define VSYS_USECASE_DEFAULT 17u

typedef struct __attribute__((packed)) {
    uint16_t captureEnable;
    uint16_t spareFlag1;
    uint16_t osdEnable;
    uint16_t osdBeforeDei;
    uint16_t scdEnable;  // analytics branch
    uint16_t spareFlag5;
    uint16_t decodeEnable;
    uint16_t spareFlag7;
    uint32_t avsyncEnable;  // AV synchronisation of decode channels
    uint32_t spareWord5;
    uint32_t spareWord6;
    uint32_t spareWord7;
    uint32_t numSwMs;
    uint32_t systemUseCase;
    uint16_t secondaryStreamEnable;
    uint16_t mjpegEnable;
    uint16_t spareFlag22;
    uint16_t spareFlag23;
} Vsys_Params;

static_assert(sizeof(Vsys_Params) == 48, "Vsys_Params layout");
static_assert(offsetof(Vsys_Params, scdEnable) == 8, "Vsys_Params layout");
static_assert(offsetof(Vsys_Params, avsyncEnable) == 16, "Vsys_Params layout");
static_assert(offsetof(Vsys_Params, numSwMs) == 32, "Vsys_Params layout");
static_assert(offsetof(Vsys_Params, systemUseCase) == 36, "Vsys_Params layout");
static_assert(offsetof(Vsys_Params, secondaryStreamEnable) == 40, "Vsys_Params layout");
static_assert(offsetof(Vsys_Params, spareFlag23) == 46, "Vsys_Params layout");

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
