// The system module's parameter record and the use-case ids it carries:
// records only, so that callers that do not see the framework's link and OS
// layers can fill it.
#pragma once

#include <cstddef>
#include <cstdint>

// Use-case ids: 16 builds no stock chain (the application builds its own).
#define VSYS_USECASE_APPLICATION_CHAIN 16u
#define VSYS_USECASE_DEFAULT 17u

// The spare words are the framework's to read.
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
