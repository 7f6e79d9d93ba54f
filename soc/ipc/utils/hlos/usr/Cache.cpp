/*
 * Passes cache maintenance requests to the cache driver as 32-bit records. The block operations
 * share cacheOp and differ only in command code and reported name; they return nothing, so a
 * failure shows only in the failure report.
 */
#include "ipc/Drv.h"
#include "ipc/Osal.h"

#include "ipc/abi.h"
#include "ipc/abi_addr.h"

namespace {

void cacheOp(const char* func, uint32_t cmd, void* blockPtr, uint32_t byteCnt, uint16_t type, bool wait)
{
    coreipc::CacheCmd args{};
    // The record holds a 32-bit address. A block that does not fit is reported with -2 and never
    // reaches the driver.
    if (!coreipc::toU32(blockPtr, &args.blockPtr)) {
        IPC_FAILURE(func, -2, "Address does not fit a 32-bit record!\n");
        return;
    }
    args.byteCnt = byteCnt;
    args.type = type;
    args.wait = wait;
    if (CacheDrv_ioctl(cmd, &args) < 0)
        IPC_FAILURE(func, args.status, "API (through IOCTL) failed on kernel-side!\n");
}

}  // namespace

void Cache_inv(void* p, uint32_t n, uint16_t type, bool wait) { cacheOp("Cache_inv", coreipc::kCmdCacheInv, p, n, type, wait); }
void Cache_wb(void* p, uint32_t n, uint16_t type, bool wait) { cacheOp("Cache_wb", coreipc::kCmdCacheWb, p, n, type, wait); }
void Cache_wbInv(void* p, uint32_t n, uint16_t type, bool wait) { cacheOp("Cache_wbInv", coreipc::kCmdCacheWbInv, p, n, type, wait); }

void Cache_wait()
{
    coreipc::CacheCmd args{};
    if (CacheDrv_ioctl(coreipc::kCmdCacheWait, &args) < 0)
        IPC_FAILURE("Cache_wait", args.status, "API (through IOCTL) failed on kernel-side!\n");
}

uint32_t Cache_setMode(uint16_t type, uint32_t mode)
{
    coreipc::CacheModeCmd args{};
    args.type = type;
    args.mode = mode;
    if (CacheDrv_ioctl(coreipc::kCmdCacheSetMode, &args) < 0) {
        IPC_FAILURE("Cache_setMode", args.status, "API (through IOCTL) failed on kernel-side!\n");
        return 0;
    }
    // The mode field works both ways: it carries the requested mode in, and what the driver leaves
    // there is returned.
    return args.mode;
}
