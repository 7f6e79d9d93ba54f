// Driver front ends: one per module device file "/dev/coreipc_<module>",
// a counted open and close, and one call that sends a command record and
// returns the status the driver wrote into it.
#pragma once

#include <cstdint>

int Dev_pollOpen(const char* path, int flags);

#define IPC_DECLARE_DRV(M)            \
    int32_t M##Drv_open();            \
    int32_t M##Drv_close();           \
    int32_t M##Drv_ioctl(uint32_t cmd, void* args);

IPC_DECLARE_DRV(SharedRegion)
IPC_DECLARE_DRV(ListMP)
IPC_DECLARE_DRV(MessageQ)
IPC_DECLARE_DRV(HeapMemMP)
IPC_DECLARE_DRV(HeapBufMP)
IPC_DECLARE_DRV(GateMP)
IPC_DECLARE_DRV(NameServer)
IPC_DECLARE_DRV(MultiProc)
IPC_DECLARE_DRV(Ipc)
IPC_DECLARE_DRV(FrameQ)
IPC_DECLARE_DRV(FrameQBufMgr)
IPC_DECLARE_DRV(ClientNotifyMgr)
IPC_DECLARE_DRV(RingIO)
IPC_DECLARE_DRV(RingIOShm)
#undef IPC_DECLARE_DRV

// Notify: the front end also runs the event worker thread.
int32_t NotifyDrvUsr_open(bool createThread);
int32_t NotifyDrvUsr_close(bool deleteThread);
int32_t NotifyDrvUsr_ioctl(uint32_t cmd, void* args);
// Callback and argument words of Notify records: tokens that name values of
// this process, because a record word cannot hold a 64-bit address.
uint32_t NotifyDrvUsr_token(uintptr_t value);
bool NotifyDrvUsr_value(uint32_t token, uintptr_t* value);

// Osal: mapping, cache and trace commands.
int32_t OsalDrv_open();
int32_t OsalDrv_close();
int32_t OsalDrv_ioctl(uint32_t cmd, void* args);
void* OsalDrv_map(uint32_t address, uint32_t size, bool isCached);
void OsalDrv_unmap(void* address, uint32_t size);
int32_t CacheDrv_ioctl(uint32_t cmd, void* args);
void TraceDrv_ioctl(uint32_t cmd, void* args);
