// kcap: KMDF driver of the KCAP8000 series capture boards.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#if defined(_WIN32)
#include <ntstrsafe.h>
#endif

#include "include/kcap_hw.h"
#include "include/kcap_ioctl.h"

#define KCAP_POOL_TAG 0x70616B63u  // "ckap" in memory order

// Trace levels.
#define KCAP_ERROR 0
#define KCAP_WARN 1
#define KCAP_TRACE 2
#define KCAP_INFO 3
// Stands in for the device number in traces that belong to no board; being negative, it cannot
// clash with a real index.
#define KCAP_NO_DEVICE ((LONG)-1)
#define KCAP_NO_PREFIX ((LONG)-2)

VOID kcapTrace(ULONG level, LONG deviceIndex, PCSTR format, ...);
// The name argument must be a string literal, because the suffix is joined to it by literal
// concatenation.
#define KCAP_ENTRY(name) kcapTrace(KCAP_INFO, KCAP_NO_DEVICE, name " - Entry\n")
#define KCAP_EXIT(name) kcapTrace(KCAP_INFO, KCAP_NO_DEVICE, name " - Exit\n")

// The driver's own limits and timing; the board's registers and addresses
// are in include/kcap_hw.h.
#define KCAP_MAX_BAR_SIZE 0x1000000u
// Slot 0 holds the register BAR; slots 1 to 5 hold the memory BARs that make up the device region.
#define KCAP_PCI_REGIONS 6
#define KCAP_BOOT_READS 20
#define KCAP_BOOT_READ_INTERVAL_MS 100
#define KCAP_RESET_PAUSE_MS 200
#define KCAP_TICK_WAIT_MS 100

// Limit per open handle, not per process or board. A seventeenth mapping request fails with
// STATUS_INSUFFICIENT_RESOURCES until one is undone.
#define KCAP_MAX_USER_MAPPINGS 16

// Describes a BAR, the joined device region or a host region. kcapSaveRegion writes the raw bytes
// to the registry, so the layout is also a storage format: a size change makes kcapRestoreRegion
// ignore values written with the old one.
typedef struct _HOST_REGION {
  // Bus address of a BAR. It stays 0 for a host region, whose chunks need not be adjacent and so
  // have no single physical address.
  ULONGLONG phys;
  // Kernel address, null while unmapped. The device region has none, since it is described by its
  // MDL alone.
  PVOID kaddr;
  ULONG size;
  // The region's page list. User mappings are made from it and need it again when they are undone.
  PMDL mdl;
} HOST_REGION, *PHOST_REGION;

// Driver-wide state. Host regions live here rather than in the device context so that a board
// restarted under the same index finds its memory again.
typedef struct _DRIVER_CONTEXT {
  ULONG deviceMap;
  HOST_REGION hostRegions[KCAP_MAX_DEVICES];
  // Registry key that holds one value per saved host region, named "region." plus the device
  // index.
  HANDLE hKeyRegion;
} DRIVER_CONTEXT, *PDRIVER_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DRIVER_CONTEXT, kcapGetDriverContext)

typedef struct _DEVICE_CONTEXT {
  ULONG vendorId;
  ULONG productId;
  // Selects this board's entry in the driver's hostRegions, so it must stay below
  // KCAP_MAX_DEVICES.
  ULONG deviceIndex;
  ULONG busNumber;
  WDFDEVICE device;
  WDFINTERRUPT interrupts[KCAP_MAX_INTERRUPTS];
  ULONG interruptCount;
  // Slot of the largest memory BAR, used as the movable window. It is 1 to 5 once the hardware is
  // mapped and 0 otherwise.
  ULONG windowIndex;
  UCHAR eepromCache[KCAP_EEPROM_SIZE];
  HOST_REGION pciRegions[KCAP_PCI_REGIONS];
  HOST_REGION deviceRegion;
  // Two offset and size pairs, the host region first and the device region second, filled in only
  // after a successful mapping.
  ULONG regionInfo[4];
  // Serialises the users of the movable inbound window.
  WDFWAITLOCK windowLock;
  // Guards the per-handle mapping tables.
  WDFWAITLOCK mapLock;
  // Bumped whenever the device region's descriptor is freed.
  ULONG deviceRegionGeneration;
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, kcapGetDeviceContext)

typedef struct _INTERRUPT_CONTEXT {
  ULONG deviceIndex;
  BOOLEAN armed;
  ULONGLONG rawCount;
  ULONGLONG dpcCount;
  ULONGLONG sigCount;
  PKEVENT pEvent;
  HANDLE hEvent;
} INTERRUPT_CONTEXT, *PINTERRUPT_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(INTERRUPT_CONTEXT, kcapGetInterruptContext)

// The user mappings made through one handle.
typedef struct _USER_MAPPING {
  PVOID address;
  PMDL mdl;
  BOOLEAN deviceRegion;
  // The deviceRegionGeneration at mapping time. If the two differ for a device region mapping, the
  // stored MDL has been freed and must not be touched.
  ULONG generation;
} USER_MAPPING;
typedef struct _FILE_CONTEXT {
  // Only the first count entries are valid. Removal moves the last entry into the gap, so their
  // order means nothing.
  ULONG count;
  USER_MAPPING maps[KCAP_MAX_USER_MAPPINGS];
} FILE_CONTEXT, *PFILE_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FILE_CONTEXT, kcapGetFileContext)

// driver.cpp
extern "C" NTSTATUS kcapDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS kcapEvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
NTSTATUS kcapEvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST Raw, WDFCMRESLIST Translated);
NTSTATUS kcapEvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST Translated);
BOOLEAN kcapIsMakerDevice(PDEVICE_CONTEXT ctx);
PDRIVER_CONTEXT kcapDriverContext(void);

// regions.cpp
NTSTATUS kcapMapHWResources(PDEVICE_CONTEXT ctx, WDFCMRESLIST Raw, WDFCMRESLIST Translated);
NTSTATUS kcapUnMapHWResources(PDEVICE_CONTEXT ctx);
PHOST_REGION kcapHostRegionOf(PDEVICE_CONTEXT ctx);
NTSTATUS kcapSetupOutboundAddressTranslation(PDEVICE_CONTEXT ctx);
NTSTATUS kcapDisableOutboundAddressTranslation(PDEVICE_CONTEXT ctx);
PHOST_REGION kcapMapPciRegion(PDEVICE_CONTEXT ctx, ULONG deviceMemOffset);
NTSTATUS kcapMapUnmapUserMemory(PDEVICE_CONTEXT ctx, WDFFILEOBJECT file, ULONG* pOffsetSize, PVOID* pUserAddr);
VOID kcapUnmapFileMappings(PDEVICE_CONTEXT ctx, WDFFILEOBJECT file);
NTSTATUS kcapSaveRegion(PHOST_REGION region, ULONG index);
NTSTATUS kcapRestoreRegion(ULONG index, PHOST_REGION region);
VOID kcapDumpMdl(LONG deviceIndex, PMDL mdl);
ULONG kcapReadReg(PDEVICE_CONTEXT ctx, ULONG offset);
VOID kcapWriteReg(PDEVICE_CONTEXT ctx, ULONG offset, ULONG value);
// Inbound entry of the movable window, saved and put back around copies.
typedef struct _KCAP_INBOUND_SAVE {
  // cmd receives the whole command register, but the restore takes only the inbound enable bit
  // from it.
  ULONG cmd, bar, lo, hi, offset;
} KCAP_INBOUND_SAVE;
VOID kcapSaveInbound(PDEVICE_CONTEXT ctx, KCAP_INBOUND_SAVE* save);
VOID kcapRestoreInbound(PDEVICE_CONTEXT ctx, const KCAP_INBOUND_SAVE* save);

// interrupts.cpp
NTSTATUS kcapConfigureInterrupts(PDEVICE_CONTEXT ctx, PCM_PARTIAL_RESOURCE_DESCRIPTOR Raw,
                                 PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated);
NTSTATUS kcapCreateInterruptEvents(PDEVICE_CONTEXT ctx);
NTSTATUS kcapSendInterrupt(PDEVICE_CONTEXT ctx, ULONG number);

// ioctl.cpp
NTSTATUS kcapQueueInitialize(WDFDEVICE Device);
VOID kcapEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                            ULONG IoControlCode);
VOID kcapEvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags);
VOID kcapEvtFileCleanup(WDFFILEOBJECT FileObject);
NTSTATUS kcapDebug(WDFDEVICE Device, ULONG opcode);

// firmware.cpp
BOOLEAN kcapIsFirmwareRunning(PDEVICE_CONTEXT ctx);
NTSTATUS kcapCacheEeprom(PDEVICE_CONTEXT ctx);
NTSTATUS kcapLoadFirmware(PDEVICE_CONTEXT ctx);
NTSTATUS kcapLoadFirmwareFile(PDEVICE_CONTEXT ctx, PUNICODE_STRING path, ULONG deviceMemOffset, ULONG slotEnd);
NTSTATUS kcapLoadBinary(PDEVICE_CONTEXT ctx, PVOID pBuffer, ULONG size, ULONG deviceMemOffset, UCHAR bootflag);
NTSTATUS kcapWaitForBoot(PDEVICE_CONTEXT ctx);
NTSTATUS kcapSendReset(PDEVICE_CONTEXT ctx);
VOID kcapDelayMs(ULONG ms);
