// Shared regions: the process's copy of the region table, mapping of the
// regions and translation between local addresses and shared-region pointers.
#pragma once

#include "ipc/abi.h"
#include "ipc/Osal.h"

#include <cstdint>

using SharedRegion_SRPtr = uint32_t;
// Regions number at most 64, so valid ids run from 0 to 63 and cannot collide with this mark.
constexpr uint16_t SharedRegion_INVALIDREGIONID = 0xFFFF;
// The invalid pointer is all ones, not zero, so a test against null or 0 does not detect it.
constexpr SharedRegion_SRPtr SharedRegion_INVALIDSRPTR = 0xFFFFFFFFu;
constexpr uint32_t SharedRegion_MAXSHREGIONS = 64;

using SharedRegion_Config = coreipc::SharedRegionConfigWire;
using SharedRegion_Region = coreipc::SharedRegionRegion;

// The caller's view of an entry (the 28-byte record travels with 32-bit
// addresses; here they are pointers).
struct SharedRegion_Entry {
    // With 8-byte pointers isValid sits at offset 14 here but at 10 in SharedRegionEntryWire, so
    // an entry must be converted one field at a time.
    void* base;
    uint32_t len;
    uint16_t ownerProcId;
    uint16_t isValid;
    uint16_t cacheEnable;
    uint32_t cacheLineSize;
    uint16_t createHeap;
    // The wire record has room for a 32-bit address of the name, not for its characters.
    const char* name;
};

void SharedRegion_getConfig(SharedRegion_Config* config);
int32_t SharedRegion_setup(const SharedRegion_Config* config);
int32_t SharedRegion_destroy();
int32_t SharedRegion_start();
int32_t SharedRegion_stop();
int32_t SharedRegion_attach(uint16_t remoteProcId);
int32_t SharedRegion_detach(uint16_t remoteProcId);
uint16_t SharedRegion_getId(const void* addr);
uint16_t SharedRegion_getIdByName(const char* name);
// Needs the region id as well as the address; getId yields an id for an address.
SharedRegion_SRPtr SharedRegion_getSRPtr(const void* addr, uint16_t id);
void* SharedRegion_getPtr(SharedRegion_SRPtr srptr);
SharedRegion_SRPtr SharedRegion_invalidSRPtr();
uint16_t SharedRegion_getNumRegions();
uint16_t SharedRegion_translateEnabled();
uint32_t SharedRegion_getNumOffsetBits();
uint16_t SharedRegion_isCacheEnabled(uint16_t id);
uint32_t SharedRegion_getCacheLineSize(uint16_t id);
int32_t SharedRegion_getEntry(uint16_t id, SharedRegion_Entry* entry);
// Fills the wire form, not SharedRegion_Entry: base and name inside it are 32-bit words and not
// pointers that can be used directly.
void SharedRegion_getRegionInfo(uint16_t index, SharedRegion_Region* region);
int32_t SharedRegion_setEntry(uint16_t id, const SharedRegion_Entry* entry);
int32_t SharedRegion_clearEntry(uint16_t id);
void SharedRegion_entryInit(SharedRegion_Entry* entry);
IHeap_Handle SharedRegion_getHeap(uint16_t id);
void* SharedRegion_reserveMemory(uint16_t id, uint32_t size);
void SharedRegion_clearReservedMemory();
int32_t SharedRegion_checkOverlap(const void* base, uint32_t len);
int32_t _SharedRegion_setRegions();
int32_t _SharedRegion_clearRegions();
