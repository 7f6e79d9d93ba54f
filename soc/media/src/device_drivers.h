// The video-decoder chip drivers behind the capture device table.
#pragma once

#include "mfw_vcap_device.h"

#include <cstdint>

#define DEVICE_I2C_INST_ID_MAX 4
#define DEVICE_TW2868_CHIP_ID 22
#define DEVICE_TW2968_CHIP_ID 30
#define DEVICE_TVP5158_CHIP_ID 0x5158
#define DEVICE_TVP5158_PATCH_SIZE 11176

typedef void* Device_Handle;

Device_Handle Device_tvp5158Create(uint32_t deviceId, uint32_t instNum, const Device_VidDecCreateArgs* args,
                                   int32_t* createStatus);
int Device_tvp5158Delete(Device_Handle handle);
int Device_tvp5158Control(Device_Handle handle, uint32_t cmd, void* cmdArgs, void* cmdStatus);

Device_Handle Device_tw2868Create(uint32_t instNum, const Device_VidDecCreateArgs* args);
int Device_tw2868Delete(Device_Handle handle);
int Device_tw2868Control(Device_Handle handle, uint32_t cmd, void* cmdArgs, void* cmdStatus);

Device_Handle Device_tw2968Create(uint32_t deviceId, uint32_t instNum, const Device_VidDecCreateArgs* args,
                                  int32_t* createStatus);
int Device_tw2968Delete(Device_Handle handle);
int Device_tw2968Control(Device_Handle handle, uint32_t cmd, void* cmdArgs, void* cmdStatus);

// The drivers' waits after a reset or patch download, scaled by "chipwait=<percent>"
// in the board's "/etc/mfw.conf" or by Device_setResetWaitScale (tests).
void Device_setResetWaitScale(uint32_t percent);
void Device_waitMsecs(uint32_t ms);
