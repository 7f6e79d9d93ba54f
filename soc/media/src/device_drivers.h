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

// SII9022A HDMI transmitter (device id 2048) on the board's I2C bus; it takes
// DEVICE_CMD_START and DEVICE_CMD_STOP of mfw_vcap_device.h too.
#define DEVICE_SII9022A_MAX_INST 4
#define IOCTL_DEVICE_VIDEO_ENCODER_SET_MODE 4u
#define IOCTL_DEVICE_SII9022A_GET_DETAILED_CHIP_ID 0x1003u
#define IOCTL_DEVICE_SII9022A_QUERY_HPD 0x1004u
#define DEVICE_CMD_SII9022A_SET_OUTPUT 0x1005u
#define DEVICE_CMD_SII9022A_GET_OUTPUT 0x1006u

// Create arguments: deviceI2cInstId, I2C address, two words, syncType
// (1 embedded syncs, 0 separate syncs with DE generation), pixelFlag.
typedef struct {
    uint32_t deviceI2cInstId;
    uint32_t deviceI2cAddr;
    uint32_t word2;
    uint32_t word3;
    uint32_t syncType;
    uint32_t pixelFlag;
} Device_Sii9022aCreateArgs;

int32_t Device_sii9022aInit();
int32_t Device_sii9022aDeInit();
Device_Handle Device_sii9022aCreate(uint32_t deviceId, uint32_t instNum, const Device_Sii9022aCreateArgs* args,
                                    int32_t* createStatus);
int32_t Device_sii9022aDelete(Device_Handle handle, void* unused);
int32_t Device_sii9022aControl(Device_Handle handle, uint32_t cmd, void* cmdArgs, void* unused);

// THS video filters: two control bytes of the device at I2C address 0x20.
#define DEVICE_THS_FILTERS_I2C_ADDR 0x20u
int32_t Device_thsFiltersInit();
int32_t Device_thsFiltersDeInit();
int32_t Device_thsFiltersSetModeA(uint32_t mode);
int32_t Device_thsFiltersSetModeB(uint32_t mode);
int32_t Device_thsFiltersSetModeC(uint32_t value);
