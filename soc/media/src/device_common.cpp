// The video chips' I2C address table and the drivers' settle waits.
#include "device_drivers.h"
#include "osa.h"

#include "boardsys/sys.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// A zero in addr means no address for that index, and Device_getVidDecI2cAddr returns the same 0
// for an unknown deviceId or an index past 3.
struct AddrRow {
    uint32_t deviceId;
    uint32_t addr[4];
};

// TW2968 sits where TW2868 does.
const AddrRow kAddrTable[] = {
    {DEVICE_VID_DEC_TVP5158_DRV, {0x58, 0x5C, 0x5A, 0x5E}},
    {DEVICE_VID_DEC_1025_DRV, {0x5D, 0, 0x5C, 0}},
    {DEVICE_VID_DEC_1026_DRV, {0x31, 0, 0x30, 0}},
    {DEVICE_VID_DEC_TW2868_DRV, {0x28, 0x28, 0x29, 0x29}},
    {DEVICE_VID_DEC_TW2968_DRV, {0x28, 0x28, 0x29, 0x29}},
    {DEVICE_VID_ENC_SII9022A_DRV, {0x39, 0x39, 0x39, 0x39}},
};

// Percent of the chips' settle waits; "chipwait=<percent>" in the board's
// framework settings sets it, Device_setResetWaitScale overrides it.
std::atomic<int> gWaitPercent{-1};

// Reads the file afresh on each call. The key must start the line, so an indented or commented-out
// entry is ignored. The last valid entry wins, and a missing file leaves 100.
uint32_t settingsPercent()
{
    std::ifstream in(boardsys::path("/etc/mfw.conf"));
    std::string line;
    uint32_t percent = 100;
    while (std::getline(in, line)) {
        const std::string key = "chipwait=";
        if (line.compare(0, key.size(), key) == 0) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(line.c_str() + key.size(), &end, 10);
            // An entry with no digits or above 1000 keeps the earlier value; trailing text is
            // tolerated, so "50ms" gives 50.
            if (end != line.c_str() + key.size() && v <= 1000)
                percent = static_cast<uint32_t>(v);
        }
    }
    return percent;
}

}  // namespace

uint32_t Device_getVidDecI2cAddr(uint32_t deviceId, uint32_t index)
{
    if (index >= 4)
        return 0;
    for (const AddrRow& row : kAddrTable)
        if (row.deviceId == deviceId)
            return row.addr[index];
    return 0;
}

void Device_setResetWaitScale(uint32_t percent)
{
    gWaitPercent = static_cast<int>(percent);
}

void Device_waitMsecs(uint32_t ms)
{
    const int forced = gWaitPercent.load();
    // Zero is a valid override that turns waits off; only a negative value falls back to the
    // settings.
    const uint32_t percent = forced >= 0 ? static_cast<uint32_t>(forced) : settingsPercent();
    // Multiplying first keeps precision, then division rounds down: 25 ms at 50 percent waits 12,
    // 5 ms at 10 percent not at all.
    const uint32_t wait = ms * percent / 100;
    if (wait)
        OSA_waitMsecs(wait);
}
