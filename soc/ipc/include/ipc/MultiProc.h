// Processor ids and names of the chip.
#pragma once

#include "ipc/abi.h"

#include <cstdint>

// Looks up processor names by id and ids by name, with ids held in 16 bits.
constexpr uint16_t MultiProc_MAXPROCESSORS = 10;
// Lies far above the maximum of 10, so check for it before using an id as an index.
constexpr uint16_t MultiProc_INVALIDID = 0xFFFF;
using MultiProc_Config = coreipc::MultiProcConfig;

int32_t MultiProc_setup(const MultiProc_Config* cfg);
int32_t MultiProc_destroy();
void MultiProc_getConfig(MultiProc_Config* cfg);
uint16_t MultiProc_self();
uint16_t MultiProc_getNumProcessors();
const char* MultiProc_getName(uint16_t id);
uint16_t MultiProc_getId(const char* name);
int32_t MultiProc_setLocalId(uint16_t id);
uint32_t MultiProc_getSlot(uint16_t remoteProcId);
