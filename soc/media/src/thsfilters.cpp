// THS video filters: mode bits in the two control bytes of the device at
// I2C address 0x20, always written as a pair.
#include "device_drivers.h"
#include "osa.h"
#include "osa_i2c.h"

namespace {

// ctrl mirrors the two control bytes, so a setter can change its own bits and send the pair
// without reading the device again.
struct {
    OSA_I2cHndl i2c{-1};
    uint8_t ctrl[2] = {};
} gThsFilters;

int writeCtrl()
{
    return OSA_i2cRawWrite8(&gThsFilters.i2c, DEVICE_THS_FILTERS_I2C_ADDR, gThsFilters.ctrl, 2);
}

}  // namespace

int32_t Device_thsFiltersInit()
{
    const int retVal = OSA_i2cOpen(&gThsFilters.i2c, OSA_I2C_BUS_BOARD);
    if (retVal != 0)
        OSA_assertReport("thsfilters", "Device_thsFiltersInit", 121, "retVal==0");
    // Fills the mirror from the device, so the first setter keeps the bits it does not own.
    OSA_i2cRawRead8(&gThsFilters.i2c, DEVICE_THS_FILTERS_I2C_ADDR, gThsFilters.ctrl, 2);
    return retVal;
}

int32_t Device_thsFiltersDeInit()
{
    OSA_i2cClose(&gThsFilters.i2c);
    return OSA_SOK;
}

int32_t Device_thsFiltersSetModeA(uint32_t mode)
{
    // The codes use only bits 0, 1, 3 and 4, which the mask 0xE4 clears. From 0xFF, mode 1 gives
    // 0xE4 | 0x08 = 0xEC.
    static const uint8_t kCodes[6] = {0x10, 0x08, 0x00, 0x01, 0x02, 0x03};
    gThsFilters.ctrl[0] &= 0xE4;
    if (mode >= 6)
        return OSA_EFAIL;
    gThsFilters.ctrl[0] |= kCodes[mode];
    return writeCtrl();
}

int32_t Device_thsFiltersSetModeB(uint32_t mode)
{
    // Bits 2 and 5 belong to this mode and do not overlap those of mode A.
    static const uint8_t kCodes[3] = {0x00, 0x04, 0x24};
    gThsFilters.ctrl[0] &= 0xDB;
    if (mode >= 3)
        return OSA_EFAIL;
    gThsFilters.ctrl[0] |= kCodes[mode];
    return writeCtrl();
}

int32_t Device_thsFiltersSetModeC(uint32_t value)
{
    gThsFilters.ctrl[1] = static_cast<uint8_t>((gThsFilters.ctrl[1] & 0xFC) | (value & 3));
    return writeCtrl();
}
