// TW2868 register access.
#include "tw2868_priv.h"

#include "osa.h"

#include <cstring>

// Moves bytes between the driver and the chip at the object's first I2C address, either one
// register or a whole list per call. Single accesses assert on failure as well as returning the
// status; block calls just return it. Choosing a page is itself a register write, so every later
// address depends on it.
int Device_tw2868_write_register(Device_Tw2868Obj* pObj, uint8_t reg, uint8_t value)
{
    const int status = OSA_i2cWriteReg8(&pObj->i2cHandle, static_cast<uint16_t>(pObj->i2cAddr[0]), reg, value);
    OSA_assert(OSA_SOK == status);
    return status;
}

int Device_tw2868_read_register(Device_Tw2868Obj* pObj, uint8_t reg, uint8_t* value)
{
    const int status = OSA_i2cReadReg8(&pObj->i2cHandle, static_cast<uint16_t>(pObj->i2cAddr[0]), reg, value);
    OSA_assert(OSA_SOK == status);
    return status;
}

int Device_tw2868SelectPage(Device_Tw2868Obj* pObj, uint32_t pageNum)
{
    // Where the assert lets execution go on, the mask below turns page 2 into page 0.
    OSA_assert(pageNum <= 1);
    return Device_tw2868_write_register(pObj, 0x40, static_cast<uint8_t>(pageNum & 1));
}

int Device_tw2868_write_block(Device_Tw2868Obj* pObj, const uint8_t* regs, const uint8_t* values, uint32_t count)
{
    uint8_t r[256], v[256];
    // A list longer than 256 entries is refused before anything is copied or sent.
    if (count > sizeof r)
        return OSA_EFAIL;
    std::memcpy(r, regs, count);
    std::memcpy(v, values, count);
    return OSA_i2cWrite8(&pObj->i2cHandle, static_cast<uint16_t>(pObj->i2cAddr[0]), r, v, count);
}

int Device_tw2868_read_block(Device_Tw2868Obj* pObj, const uint8_t* regs, uint8_t* values, uint32_t count)
{
    uint8_t r[256];
    if (count > sizeof r)
        return OSA_EFAIL;
    std::memcpy(r, regs, count);
    return OSA_i2cRead8(&pObj->i2cHandle, static_cast<uint16_t>(pObj->i2cAddr[0]), r, values, count);
}
