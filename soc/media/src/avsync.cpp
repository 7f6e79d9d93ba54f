// AV-sync client: opens the AV-sync link's shared object, keeps the wall-time
// base and sends display synchronisation configurations.
#include "mfw_avsync.h"

#include "link_api/system_linkApi.h"
#include "osa.h"
#include "system_priv.h"

#include "ipc/GateMP.h"
#include "ipc/SharedRegion.h"

#include <cstring>
#include <mutex>

namespace {

// A VPSS-M3 that does not answer within these times is down; start-up and
// shut-down go on without it.
constexpr int32_t kInitTimeoutMs = 10000;
constexpr int32_t kDeInitTimeoutMs = 2000;

constexpr uint32_t kSrObjWallTimeBase = 16;
constexpr uint32_t kSrObjWallTimeBaseValid = 32;
// Bitstream time-stamp log of channel c: count, then 2048 u64 stamps.
constexpr uint32_t kSrObjBitsTsLog = 1554728;
constexpr uint32_t kBitsTsLogStride = 16392;
constexpr uint32_t kBitsTsLogChannels = 16;
constexpr uint32_t kBitsTsLogEntries = 2048;

struct {
    std::mutex lock;
    uint16_t initDone = 0;
    uint64_t wallTimeBase = 0;
    GateMP_Handle gate = nullptr;
    SharedRegion_SRPtr srPtr = 0;
    uint8_t* srObj = nullptr;
} gAvsyncLink_obj;

void writeWallTimeBase()
{
    auto& o = gAvsyncLink_obj;
    if (!o.srObj)
        return;
    const IArg key = o.gate ? GateMP_enter(o.gate) : 0;
    std::memcpy(o.srObj + kSrObjWallTimeBase, &o.wallTimeBase, sizeof o.wallTimeBase);
    const uint32_t valid = 1;
    std::memcpy(o.srObj + kSrObjWallTimeBaseValid, &valid, sizeof valid);
    if (o.gate)
        GateMP_leave(o.gate, key);
}

}  // namespace

int32_t AvsyncLink_init()
{
    auto& o = gAvsyncLink_obj;
    std::lock_guard<std::mutex> g(o.lock);
    uint64_t base = o.wallTimeBase;
    const int32_t status = System_linkControlWithTimeout(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_INIT, &base,
                                                         sizeof base, 1, kInitTimeoutMs);
    OSA_assertText(status == 0, "status == 0");
    if (o.initDone)
        return status;
    OSA_assertText(System_getSelfProcId() != SYSTEM_PROC_M3VPSS,
                   "AVSYNC_SROBJ_CREATE_PROCID != System_getSelfProcId()");
    uint32_t reply = SharedRegion_INVALIDSRPTR;
    const int32_t openStatus = status == 0 ? System_linkControlWithTimeout(SYSTEM_LINK_ID_AVSYNC,
                                                                           AVSYNC_LINK_CMD_GET_SROBJ, &reply,
                                                                           sizeof reply, 1, kInitTimeoutMs)
                                           : status;
    OSA_assertText(openStatus == 0, "status == 0");
    o.srPtr = openStatus == 0 ? reply : SharedRegion_INVALIDSRPTR;
    o.srObj = o.srPtr == SharedRegion_INVALIDSRPTR ? nullptr : static_cast<uint8_t*>(SharedRegion_getPtr(o.srPtr));
    if (o.srObj) {
        uint32_t gateSrPtr = 0;
        std::memcpy(&gateSrPtr, o.srObj, sizeof gateSrPtr);
        void* gateAddr = SharedRegion_getPtr(gateSrPtr);
        const int32_t gateStatus = gateAddr ? GateMP_openByAddr(gateAddr, &o.gate) : -1;
        OSA_assertText(gateStatus >= 0, "GateMP_S_SUCCESS == status");
        if (gateStatus < 0)
            o.gate = nullptr;
    }
    o.initDone = 1;
    return status;
}

int32_t AvsyncLink_deInit()
{
    auto& o = gAvsyncLink_obj;
    std::lock_guard<std::mutex> g(o.lock);
    if (o.initDone) {
        OSA_assertText(System_getSelfProcId() != SYSTEM_PROC_M3VPSS,
                       "AVSYNC_SROBJ_CREATE_PROCID != System_getSelfProcId()");
        if (o.gate)
            GateMP_close(&o.gate);
        o.gate = nullptr;
        o.srObj = nullptr;
        o.wallTimeBase = 0;
        o.initDone = 0;
    }
    const int32_t status =
        System_linkControlWithTimeout(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_DEINIT, nullptr, 0, 1, kDeInitTimeoutMs);
    OSA_assertText(status == 0, "status == 0");
    return status;
}

int32_t Avsync_setWallTimeBase(uint32_t low, uint32_t high)
{
    auto& o = gAvsyncLink_obj;
    std::lock_guard<std::mutex> g(o.lock);
    o.wallTimeBase = (uint64_t(high) << 32) | low;
    if (o.initDone)
        writeWallTimeBase();
    return OSA_SOK;
}

int32_t Avsync_configSyncConfigInfo(const AvsyncLink_SynchConfigParams* cfg)
{
    if (!cfg)
        return OSA_EFAIL;
    {
        std::lock_guard<std::mutex> g(gAvsyncLink_obj.lock);
        OSA_assertText(gAvsyncLink_obj.initDone, "TRUE == gAvsyncLink_obj.initDone");
    }
    AvsyncLink_SynchConfigParams copy = *cfg;
    return System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_AVSYNCCFG, &copy, sizeof copy, 1);
}

int32_t Avsync_logBitsTimestamp(uint32_t chId, uint64_t timestamp)
{
    auto& o = gAvsyncLink_obj;
    std::lock_guard<std::mutex> g(o.lock);
    if (chId >= kBitsTsLogChannels || !o.srObj)
        return OSA_EFAIL;
    uint8_t* log = o.srObj + kSrObjBitsTsLog + kBitsTsLogStride * chId;
    const IArg key = o.gate ? GateMP_enter(o.gate) : 0;
    uint32_t count = 0;
    std::memcpy(&count, log, sizeof count);
    if (count >= kBitsTsLogEntries)
        count = 0;
    std::memcpy(log + 8 + 8 * count, &timestamp, sizeof timestamp);
    count++;
    std::memcpy(log, &count, sizeof count);
    if (o.gate)
        GateMP_leave(o.gate, key);
    return OSA_SOK;
}
