// Interface of the kcap driver shared with user mode: device interface
// class, names, control codes and records. Include after <windows.h> (user
// mode) or <ntddk.h> (the driver).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kcap_hw.h"

// {660684B3-18E3-455F-9CAF-C6588777FDD3}
DEFINE_GUID(KCAP_DEVICE_INTERFACE_GUID, 0x660684B3, 0x18E3, 0x455F, 0x9C, 0xAF, 0xC6, 0x58, 0x87, 0x77, 0xFD, 0xD3);

#define KCAP_MAX_DEVICES 4
#define KCAP_MAX_INTERRUPTS 16
// Equals KCAP_OB_WINDOWS * KCAP_OB_WINDOW_SIZE, 24 windows of 1 MiB; the assertion at the end
// breaks the build if one of them changes alone.
#define KCAP_HOST_REGION_SIZE 0x1800000u
#define KCAP_DEVICE_REGION_OFFSET 0x10000000u
#define KCAP_MAX_LOAD_SIZE 0x2000000u

#define KCAP_DEVICE_TYPE 0x1E
// Bit layout of a Windows control code: device type from bit 16, access from bit 14, function from
// bit 2, and method 0 (buffered). For n = 1 and access 1 that is 0x1E0000 | 0x4000 | 0x2004 =
// 0x1E6004.
#define KCAP_IOCTL_CODE(n, access) (((uint32_t)KCAP_DEVICE_TYPE << 16) | ((uint32_t)(access) << 14) | ((0x800u + (n)) << 2) | 0u)
// Takes the function part and drops its 0x800 bit, which gives back the n of KCAP_IOCTL_CODE:
// 0x1E6004 >> 2 is 0x79801, masked 1. Device type, access and method do not count.
#define KCAP_IOCTL_FUNCTION(code) (((code) >> 2) & 0x7FFu)

#define KCAP_IOCTL_READ_GPREGISTERS KCAP_IOCTL_CODE(1, 1)  // 0x1E6004
#define KCAP_IOCTL_GET_REGION_INFO KCAP_IOCTL_CODE(2, 3)   // 0x1EE008
#define KCAP_IOCTL_MAP_UNMAP_REGION KCAP_IOCTL_CODE(3, 3)  // 0x1EE00C
#define KCAP_IOCTL_LOAD_FIRMWARE KCAP_IOCTL_CODE(4, 3)     // 0x1EE010
#define KCAP_IOCTL_SEND_INTERRUPT KCAP_IOCTL_CODE(5, 3)    // 0x1EE014
#define KCAP_IOCTL_READ_EEPROM KCAP_IOCTL_CODE(6, 1)       // 0x1E6018
#define KCAP_IOCTL_DEBUG_OPCODE KCAP_IOCTL_CODE(15, 3)     // 0x1EE03C

#define KCAP_DEBUG_BREAK 1u
#define KCAP_DEBUG_PING 4u
#define KCAP_DEBUG_DUMP 10u

#pragma pack(push, 1)

typedef struct _GpRegisters_t {
  uint32_t gp0;  // command mailbox
  uint32_t gp1;  // firmware tick
  uint32_t gp2;  // firmware stage
  uint32_t gp3;
} GpRegisters_t;

typedef struct _RegionInfo_t {
  uint32_t deviceIndex;
  uint32_t vendorId;
  uint32_t productId;
  uint32_t hostOffset;
  uint32_t hostSize;
  uint32_t deviceOffset;
  uint32_t deviceSize;
} RegionInfo_t;

// Goes in and comes back: a null pUserAddr asks for a mapping and the reply carries its address; a
// non-null one names the mapping to remove.
typedef struct _MapRegionRequest_t {
  uint32_t offset;
  uint32_t size;
  void* pUserAddr;
} MapRegionRequest_t;

typedef struct _LoadFirmwareRequest_t {
  void* pBuffer;
  uint32_t size;
  uint32_t deviceMemOffset;
  uint32_t bootflag;  // low byte counts
  uint32_t reserved;
} LoadFirmwareRequest_t;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(GpRegisters_t) == 16, "GpRegisters_t");
static_assert(sizeof(RegionInfo_t) == 28, "RegionInfo_t");
static_assert(offsetof(RegionInfo_t, deviceSize) == 24, "RegionInfo_t");
static_assert(sizeof(MapRegionRequest_t) == 8 + sizeof(void*), "MapRegionRequest_t");
static_assert(offsetof(MapRegionRequest_t, pUserAddr) == 8, "MapRegionRequest_t");
// Checked in 64-bit builds only: a 4-byte pBuffer would move the later fields up and make the
// record 20 bytes.
static_assert(sizeof(void*) != 8 || sizeof(LoadFirmwareRequest_t) == 24, "LoadFirmwareRequest_t");
static_assert(sizeof(void*) != 8 || offsetof(LoadFirmwareRequest_t, bootflag) == 16, "LoadFirmwareRequest_t");
static_assert(KCAP_HOST_REGION_SIZE == KCAP_OB_WINDOWS * KCAP_OB_WINDOW_SIZE, "the outbound windows cover the host region");
#endif
