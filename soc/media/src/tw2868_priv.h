// The TW2868 driver's object and register access.
#pragma once

#include "device_drivers.h"
#include "osa_i2c.h"
#include "osa_mutex.h"

#include <cstdint>

typedef struct {
    OSA_I2cHndl i2cHandle;
    uint32_t deviceI2cInstId;
    uint32_t numDevicesAtPort;
    uint32_t i2cAddr[2];
    uint32_t spare[2];
    uint8_t deviceNum;
    char name[16];
    uint32_t reserved;
    OSA_MutexHndl lock;
} Device_Tw2868Obj;

// Single registers; a failure is reported and its status returned.
int Device_tw2868_write_register(Device_Tw2868Obj* pObj, uint8_t reg, uint8_t value);
int Device_tw2868_read_register(Device_Tw2868Obj* pObj, uint8_t reg, uint8_t* value);
// Register 0x40: page 0 (inputs 0..3) or 1 (inputs 4..7).
int Device_tw2868SelectPage(Device_Tw2868Obj* pObj, uint32_t pageNum);
// Register lists in one block transfer.
int Device_tw2868_write_block(Device_Tw2868Obj* pObj, const uint8_t* regs, const uint8_t* values, uint32_t count);
int Device_tw2868_read_block(Device_Tw2868Obj* pObj, const uint8_t* regs, uint8_t* values, uint32_t count);
