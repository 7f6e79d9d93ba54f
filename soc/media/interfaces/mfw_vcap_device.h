// The board's video-decoder chips: device ids, the command set their drivers
// share, the command records, the I2C address table, and the capture module's
// table of chip objects with its composite operations.
#pragma once

#include <cstddef>
#include <cstdint>

// Device ids.
#define DEVICE_VID_DEC_TVP5158_DRV 1024u
#define DEVICE_VID_DEC_1025_DRV 1025u
#define DEVICE_VID_DEC_1026_DRV 1026u
#define DEVICE_VID_DEC_TW2868_DRV 1027u
#define DEVICE_VID_DEC_TW2968_DRV 1028u
#define DEVICE_VID_ENC_SII9022A_DRV 2048u

// Commands (cmdArgs / cmdStatus records in brackets).
#define DEVICE_CMD_START 1u
#define DEVICE_CMD_STOP 2u
#define DEVICE_CMD_GET_CHIP_ID 3u             // u32 device index / Device_ChipInfo
#define DEVICE_CMD_RESET 4u
#define DEVICE_CMD_SET_VIDEO_MODE 5u          // Device_VideoModePrm
#define DEVICE_CMD_GET_VIDEO_STATUS 6u        // u32 input / Device_VideoStatus
#define DEVICE_CMD_SET_VIDEO_COLOR 7u         // Device_VideoColorPrm
#define DEVICE_CMD_REG_WRITE 11u              // Device_RegRwPrm
#define DEVICE_CMD_REG_READ 12u               // Device_RegRwPrm
#define DEVICE_CMD_SET_VIDEO_SYSTEM 13u       // Device_VideoModePrm
#define DEVICE_CMD_SET_OUTPUT_STD 14u         // u32: 1 = 625-line
#define DEVICE_CMD_SET_CORE_PARAMS 0x1003u    // Device_CoreParamsPrm
#define DEVICE_CMD_SET_AUDIO_MODE 0x1004u     // Device_AudioModePrm
#define DEVICE_CMD_SET_AUDIO_VOLUME 0x1005u   // Device_AudioVolumePrm
#define DEVICE_CMD_SET_AUDIO_GAIN 0x1006u     // Device_AudioGainPrm
#define DEVICE_CMD_CLEAR_IRQ 0x1007u

// tvSystem values of Device_VideoModePrm.
#define DEVICE_STD_525 0u
#define DEVICE_STD_625 1u
#define DEVICE_STD_AUTO 2u

// The value of a colour control that is left as it is.
#define DEVICE_VALUE_UNCHANGED (-2)

typedef struct {
    uint32_t ifMode;
    uint32_t format;
    uint32_t outputMode;
    uint32_t captureMode;
    uint32_t tvSystem;
    uint32_t forceStd;
    uint32_t outputFlag;
} Device_VideoModePrm;

typedef struct {
    uint32_t i2cAddrIndex;  // 0..3, into the chip's address row
    uint32_t deviceId;
    uint32_t numChannels;
    Device_VideoModePrm videoMode;
} Vcap_DeviceCreatePrm;

typedef struct {
    uint32_t deviceI2cInstId;
    uint32_t numDevicesAtPort;
    uint32_t i2cAddr[2];
    uint32_t spare[2];
} Device_VidDecCreateArgs;

typedef struct {
    uint32_t chipId;
    uint32_t chipRevision;
    uint32_t firmwareVersion;
} Device_ChipInfo;

typedef struct {
    uint32_t chId;
    uint32_t reserved;
    uint32_t isVideoDetect;
    uint32_t frameWidth;
    uint32_t frameHeight;    // lines per field
    uint32_t frameInterval;  // field period, microseconds
    uint32_t isInterlaced;
} Device_VideoStatus;

typedef struct {
    uint32_t deviceNum;
    uint32_t numRegs;
    uint8_t* regAddr;
    uint8_t* regValue;
} Device_RegRwPrm;

typedef struct {
    uint32_t chId;
    int32_t brightness;
    int32_t contrast;
    int32_t saturation;
    int32_t sharpness;
    int32_t hue;
} Device_VideoColorPrm;

typedef struct {
    uint32_t chId;
    uint32_t coreFlagA;
    uint32_t coreFlagB;
    uint32_t coreValue;
} Device_CoreParamsPrm;

typedef struct {
    uint32_t deviceNum;
    uint32_t numChannels;
    uint32_t sampleRate;
    uint32_t modeFlag0;
    uint32_t modeFlag1;
    uint32_t modeFlag2;
    uint32_t cascadeIndex;
    uint32_t volume;
    uint32_t cascadeSize;
} Device_AudioModePrm;

typedef struct {
    uint32_t chId;
    uint32_t isOutput;
    uint32_t volume;
} Device_AudioVolumePrm;

typedef struct {
    uint32_t chId;
    uint32_t gain;
    uint32_t agcEnable;
} Device_AudioGainPrm;

static_assert(sizeof(Device_VideoModePrm) == 28, "Device_VideoModePrm layout");
static_assert(sizeof(Vcap_DeviceCreatePrm) == 40, "Vcap_DeviceCreatePrm layout");
static_assert(offsetof(Vcap_DeviceCreatePrm, videoMode) == 12, "Vcap_DeviceCreatePrm layout");
static_assert(sizeof(Device_VidDecCreateArgs) == 24, "Device_VidDecCreateArgs layout");
static_assert(sizeof(Device_VideoStatus) == 28, "Device_VideoStatus layout");
static_assert(sizeof(Device_AudioModePrm) == 36, "Device_AudioModePrm layout");

// The capture module's video-source status: one entry per input of every chip.
#define VCAP_MAX_VIDEO_SOURCES 16
typedef struct {
    uint32_t chId;         // input within its chip
    uint32_t deviceIndex;  // chip index in the device table
    uint32_t isVideoDetect;
    uint32_t frameWidth;
    uint32_t frameHeight;
    uint32_t frameInterval;
    uint32_t isInterlaced;
} Vcap_VideoSourceChStatus;

typedef struct {
    uint32_t numChannels;
    Vcap_VideoSourceChStatus chStatus[VCAP_MAX_VIDEO_SOURCES];
} Vcap_VideoSourceStatus;

static_assert(sizeof(Vcap_VideoSourceStatus) == 452, "Vcap_VideoSourceStatus layout");

// The I2C address (bus 2) of chip deviceId at index 0..3 of its row; 0 for an
// unknown id or an index beyond the row.
uint32_t Device_getVidDecI2cAddr(uint32_t deviceId, uint32_t index);

// The device table.
#define VCAP_DEVICE_MAX 4

typedef struct {
    void* deviceHandle;
    uint16_t isPalMode;
    Vcap_DeviceCreatePrm createPrm;
} Vcap_DeviceObj;

// Forwards one command to chip deviceNum: the driver's result, -1 for an
// index outside the table, no handle or an unsupported device id.
int Vcap_deviceControl(uint32_t deviceNum, uint32_t cmd, void* cmdArgs, void* cmdStatus);
// Builds the table from count descriptions (at most VCAP_DEVICE_MAX, their
// inputs at most VCAP_MAX_VIDEO_SOURCES in total, else -1 and no table).
int Vcap_deviceCreate(const Vcap_DeviceCreatePrm* prm, uint32_t count);
int Vcap_deviceDelete();
int Vcap_deviceStart();
int Vcap_deviceStop();
int Vcap_deviceGetVideoStatus(Vcap_VideoSourceStatus* status);
int Vcap_deviceSetVideoSystem(uint32_t tvSystem);
int Vcap_deviceSetAudioParams(uint32_t numChannels, uint32_t sampleRate, uint32_t volume);
int Vcap_deviceSetChnVolume(uint32_t chId, uint32_t volume);
int Vcap_deviceSetColor(int32_t contrast, int32_t brightness, int32_t saturation, int32_t hue, int32_t sharpness,
                        uint32_t chId);
uint16_t Vcap_deviceIsPalMode();
// The number of entries in use; a copy of entry index (0, or -1 beyond them).
uint32_t Vcap_deviceCount();
int Vcap_deviceGetObj(uint32_t index, Vcap_DeviceObj* obj);
