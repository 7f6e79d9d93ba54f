// Processor manager: handles on the chip's other processors, their memory
// mapped into this process, address translation and symbol lookup.
#pragma once

#include "ipc/abi.h"

#include <cstdint>

// Controls the other processors through handles, each tied to one processor id. A handle is
// created or opened first, and then serves to attach, load and start that processor and to stop,
// unload and detach it. The same number means different places in the five address spaces, so
// addresses are passed together with one of these types. The handle's object also holds a table of
// mapped memory entries.
enum ProcMgr_AddrType : uint32_t {
    ProcMgr_AddrType_MasterKnlVirt = 0,
    ProcMgr_AddrType_MasterUsrVirt = 1,
    ProcMgr_AddrType_MasterPhys = 2,
    ProcMgr_AddrType_SlaveVirt = 3,
    ProcMgr_AddrType_SlavePhys = 4,
    ProcMgr_AddrType_EndValue = 5,
};
// These are bits that can be combined for a map type: user and slave virtual together give 6. They
// are not the address types above, where the slave virtual space is 3 and the number 4 means slave
// physical.
constexpr uint32_t ProcMgr_MASTERKNLVIRT = 1;
constexpr uint32_t ProcMgr_MASTERUSRVIRT = 2;
constexpr uint32_t ProcMgr_SLAVEVIRT = 4;

// Positive like the codes below, so these report success with a remark; only a negative result is
// an error.
constexpr int32_t ProcMgr_S_OPENHANDLE = 3;
constexpr int32_t ProcMgr_S_SETUP_OTHERS = 5;
constexpr int32_t ProcMgr_S_DELETED_OPENHANDLES = 4;
// Has the same value as ProcMgr_S_DELETED_OPENHANDLES, so a 4 can be understood only by knowing
// which call returned it.
constexpr int32_t ProcMgr_S_OTHERHANDLES = 4;

using ProcMgr_AddrInfo = coreipc::ProcMgrAddrInfo;
using ProcMgr_MappedMemEntry = coreipc::ProcMgrMappedEntry;
using ProcMgr_Config = coreipc::ProcMgrConfigWire;
using ProcMgr_State = uint32_t;

struct ProcMgr_Params {
    void* procHandle;
    void* loaderHandle;
    void* pwrHandle;
};
struct ProcMgr_ProcInfo {
    uint32_t procType;
    uint16_t bootMode;
    uint16_t numMemEntries;
    ProcMgr_MappedMemEntry memEntries[1];
};

struct ProcMgr_Object {
    uint32_t knlObject;
    uint32_t refCount;
    uint16_t created;
    uint16_t procId;
    uint32_t maxMemoryRegions;
    uint32_t numMemEntries;
    // The declared length of one is a placeholder for a longer tail: with 8 regions the object
    // needs its own size plus 7 more entries. Copying the object by assignment would take the
    // first entry only.
    ProcMgr_MappedMemEntry memEntries[1];  // maxMemoryRegions of them
};
using ProcMgr_Handle = ProcMgr_Object*;

int32_t ProcMgrDrvUsr_open();
int32_t ProcMgrDrvUsr_close();
// The arguments are untyped, so nothing checks that the structure passed fits the command.
int32_t ProcMgrDrvUsr_ioctl(uint32_t cmd, void* args);
// True while the front end holds the device open.
bool ProcMgrDrvUsr_isOpen();

void ProcMgr_getConfig(ProcMgr_Config* cfg);
int32_t ProcMgr_setup(const ProcMgr_Config* cfg);
int32_t ProcMgr_destroy();
void ProcMgr_Params_init(ProcMgr_Handle handle, ProcMgr_Params* params);
ProcMgr_Handle ProcMgr_create(uint16_t procId, const ProcMgr_Params* params);
int32_t ProcMgr_delete(ProcMgr_Handle* handlePtr);
int32_t ProcMgr_open(ProcMgr_Handle* handlePtr, uint16_t procId);
int32_t ProcMgr_close(ProcMgr_Handle* handlePtr);
int32_t ProcMgr_attach(ProcMgr_Handle handle, void* params);
int32_t ProcMgr_detach(ProcMgr_Handle handle);
// The id written to fileId names the image in later calls, among them ProcMgr_unload and
// ProcMgr_getSymbolAddress, so keep it.
int32_t ProcMgr_load(ProcMgr_Handle handle, const char* imagePath, uint32_t argc, char** argv, void* params, uint32_t* fileId);
int32_t ProcMgr_unload(ProcMgr_Handle handle, uint32_t fileId);
void ProcMgr_getStartParams(ProcMgr_Handle handle, void* params);
void ProcMgr_getAttachParams(ProcMgr_Handle handle, void* params);
int32_t ProcMgr_start(ProcMgr_Handle handle, void* params);
int32_t ProcMgr_stop(ProcMgr_Handle handle);
ProcMgr_State ProcMgr_getState(ProcMgr_Handle handle);
// procAddr is a 32-bit address, not a pointer of this process. The byte count goes by pointer and
// can be changed by the call, so pass a variable that is set afresh each time.
int32_t ProcMgr_read(ProcMgr_Handle handle, uint32_t procAddr, uint32_t* numBytes, void* buffer);
int32_t ProcMgr_write(ProcMgr_Handle handle, uint32_t procAddr, uint32_t* numBytes, void* buffer);
int32_t ProcMgr_control(ProcMgr_Handle handle, int32_t cmd, void* arg);
// The destination comes before the source. The last three parameters are all uint32_t, so mixing
// up an address and its type compiles without complaint.
int32_t ProcMgr_translateAddr(ProcMgr_Handle handle, uint32_t* dstAddr, uint32_t dstAddrType, uint32_t srcAddr, uint32_t srcAddrType);
int32_t ProcMgr_getSymbolAddress(ProcMgr_Handle handle, uint32_t fileId, const char* symbolName, uint32_t* symValue);
// mapType takes the mask bits and srcAddrType a ProcMgr_AddrType value. Both are uint32_t, so the
// compiler does not notice a swap.
int32_t ProcMgr_map(ProcMgr_Handle handle, uint32_t mapType, ProcMgr_AddrInfo* addrInfo, uint32_t srcAddrType);
int32_t ProcMgr_unmap(ProcMgr_Handle handle, uint32_t mapType, ProcMgr_AddrInfo* addrInfo, uint32_t srcAddrType);
int32_t ProcMgr_getProcInfo(ProcMgr_Handle handle, ProcMgr_ProcInfo* procInfo);
uint32_t ProcMgr_getLoadedFileId(ProcMgr_Handle handle);
uint32_t ProcMgr_getMaxMemoryRegions(ProcMgr_Handle handle);
int32_t ProcMgr_getSectionInfo(ProcMgr_Handle handle, uint32_t fileId, const char* sectionName, void* sectionInfo);
// No length is given for buffer, so size it from the section's information before the call.
int32_t ProcMgr_getSectionData(ProcMgr_Handle handle, uint32_t fileId, void* sectionInfo, void* buffer);

// The DSP's handle, opened by the audio layer.
extern ProcMgr_Handle procMgrHandle;
