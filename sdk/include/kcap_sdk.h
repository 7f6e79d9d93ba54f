/*
 * kcap_sdk: exported C API of the KCAP capture board library.
 *
 * Records are little-endian layouts with natural alignment (pointers 8 bytes);
 * their sizes and key offsets are pinned below.
 */
#ifndef KCAP_SDK_H
#define KCAP_SDK_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Status codes: kCAPStatus_t and kCAP_STATUS_*. */
#include "status/kcap_status.h"

#if defined(_WIN32)
#  if defined(KCAP_SDK_BUILD)
#    define KCAP_API __declspec(dllexport)
#  else
#    define KCAP_API __declspec(dllimport)
#  endif
#else
#  define KCAP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- enums --------------------------------------------------------------------------------- */

typedef enum kCAPVideoInStandard_t {
  kCAPVideoInStandard_NONE = 0,
  kCAPVideoInStandard_PAL = 1,
  kCAPVideoInStandard_NTSC = 2,
  kCAPVideoInStandard_AUTO = 4
} kCAPVideoInStandard_t;

typedef enum kCAPAudioSamplingRate_t {
  kCAPAudioSamplingRate_NONE = 0,
  kCAPAudioSamplingRate_8KHz = 0x08,
  kCAPAudioSamplingRate_16KHz = 0x10
} kCAPAudioSamplingRate_t;

typedef enum kCAPAudioCodecType_t {
  kCAPAudioCodec_NONE = 0,
  kCAPAudioCodec_G711u = 1,
  kCAPAudioCodec_G711a = 2,
  kCAPAudioCodec_G726 = 4,
  kCAPAudioCodec_PCM = 8
} kCAPAudioCodecType_t;

typedef enum kCAPAudioBitRate_t {
  kCAPAudioBitRate_NONE = 0,
  kCAPAudioBitRate_12Kbps = 0x01,
  kCAPAudioBitRate_16Kbps = 0x02,
  kCAPAudioBitRate_24Kbps = 0x04,
  kCAPAudioBitRate_32Kbps = 0x08,
  kCAPAudioBitRate_48Kbps = 0x10,
  kCAPAudioBitRate_64Kbps = 0x20
} kCAPAudioBitRate_t;

typedef enum kCAPVideoCodecType_t {
  kCAPVideoCodec_NONE = 0,
  kCAPVideoCodec_MJPEG = 1,
  kCAPVideoCodec_H264 = 2,
  kCAPVideoCodec_RAW = 4
} kCAPVideoCodecType_t;

typedef enum kCAPVideoResolution_t {
  kCAPVideoResolution_NONE = 0,
  kCAPVideoResolution_2CIF = 0x02,
  kCAPVideoResolution_4CIF = 0x04,
  kCAPVideoResolution_CIF = 0x08,
  kCAPVideoResolution_QCIF = 0x10
} kCAPVideoResolution_t;

typedef enum kCAPRateControl_t {
  kCAPRateControl_NONE = 0,
  kCAPRateControl_VBR = 1,
  kCAPRateControl_CBR = 2
} kCAPRateControl_t;

typedef enum kCAPFrameType_t {
  kCAPFrameType_Audio = 0,
  kCAPFrameType_Iframe = 1,
  kCAPFrameType_Pframe = 2,
  kCAPFrameType_Bframe = 3
} kCAPFrameType_t;

typedef enum kCAPVideoOutFormat_t {
  kCAPVideoOutFormat_NONE = 0,
  kCAPVideoOutFormat_Analog = 0x001,
  kCAPVideoOutFormat_1080p60 = 0x004,
  kCAPVideoOutFormat_1080p50 = 0x008,
  kCAPVideoOutFormat_1080i60 = 0x010,
  kCAPVideoOutFormat_1080i50 = 0x020,
  kCAPVideoOutFormat_720p60 = 0x040,
  kCAPVideoOutFormat_720i60 = 0x080,
  kCAPVideoOutFormat_EDID = 0x100
} kCAPVideoOutFormat_t;

typedef enum kCAPOutputChannelType_t {
  kCAPOutputChannel_NONE = 0,
  kCAPOutputChannel_VideoInput = 1,
  kCAPOutputChannel_VideoDecoder = 2
} kCAPOutputChannelType_t;

typedef enum kCAPAnalyticsType_t {
  kCAPAnalytics_NONE = 0,
  kCAPAnalytics_MotionDetect = 1,
  kCAPAnalytics_TamperDetect = 2
} kCAPAnalyticsType_t;

typedef enum kCAPCallbackType_t {
  kCAPCallback_ENC_STREAM = 0x001,
  kCAPCallback_AUD_STREAM = 0x002,
  kCAPCallback_TEMPERATURE = 0x004,
  kCAPCallback_FANSPEED = 0x008,
  kCAPCallback_VOLTAGE = 0x010,
  kCAPCallback_BUTTON = 0x020,
  kCAPCallback_WATCHDOG = 0x040,
  kCAPCallback_FIRMWARE = 0x080,
  kCAPCallback_TAMPER = 0x100,
  kCAPCallback_MOTION = 0x200,
  kCAPCallback_INTEGRITY = 0x400,
  kCAPCallback_BOARDINIT = 0x800
} kCAPCallbackType_t;

typedef enum kCAPEventState_t {
  kCAPEventState_NORMAL = 1,
  kCAPEventState_ASSERTED = 2
} kCAPEventState_t;

typedef enum kCAPIntegrity_t {
  kCAPIntegrity_VIDEOLOSS = 0x01,
  kCAPIntegrity_VIDEODROP = 0x02,
  kCAPIntegrity_VIDEOSTALL = 0x04,
  kCAPIntegrity_AUDIOLOSS = 0x08,
  kCAPIntegrity_AUDIODROP = 0x10,
  kCAPIntegrity_AUDIOSTALL = 0x20
} kCAPIntegrity_t;

typedef enum kCAPDebugLevel_t {
  kCAPDebugLevel_DISABLED = 0,
  kCAPDebugLevel_DEBUG = 1,
  kCAPDebugLevel_NORMAL = 2,
  kCAPDebugLevel_WARNING = 3,
  kCAPDebugLevel_ERROR = 4,
  kCAPDebugLevel_ALWAYS = 5
} kCAPDebugLevel_t;

/* ---- system, time, notification, attribute and board records ------------------------------- */

typedef struct kCAPTime_t {
  int64_t seconds;      /* since 1970-01-01 00:00:00 */
  int32_t milliseconds; /* 0..999; kCAP_System_SetDateTime counts a negative one back from seconds */
  uint32_t reserved;
} kCAPTime_t;

/* kCAP_System_Init's parameters. videoInStd and audioSampleRate must be set: a board refuses
 * 0 in either. kCAP_System_Init still returns 0 once the boards have answered; the refusing
 * board's BOARDINIT notification has state 2 (failed) and value 11, and
 * kCAP_Board_GetInitStatus(board) returns 11 (kCAP_STATUS_INVALID_PARAM). The other fields
 * may stay 0. */
typedef struct kCAPSystemParams_t {
  uint32_t videoInStd;           /* kCAPVideoInStandard_t; required */
  uint32_t audioSampleRate;      /* kCAPAudioSamplingRate_t; required */
  uint32_t temperatureThreshold; /* degrees Celsius, 0..90 */
  uint32_t ipcTimeoutMs;         /* reply time-out of a board request; 0 means 2000 */
  /* Empty: no log file. Otherwise a plain file name (no path, no control characters):
   * the files are kcapsdk_logs/<name>_00.log, _01.log, ... below the process's working
   * directory. Until the file opens, warnings and errors go to the debug output (standard
   * error on Linux). A name that does not end (NUL) within the 128 bytes is refused:
   * kCAP_System_Init returns 11 (kCAP_STATUS_INVALID_PARAM). */
  char logFileName[128];
  int32_t logLevel;              /* kCAPDebugLevel_t: lines below it are not logged; 0 logs nothing */
  int32_t logControl;
  /* XML configuration file; empty: kcap.conf in the Windows folder, which the environment
   * variable WINDIR names (on Linux without WINDIR: $KCAP_SIM_ROOT/windows, where kcapsim
   * installs a file that changes nothing). A file named here that is missing logs an error
   * and the application's values stay. A name that does not end (NUL) within the 128 bytes
   * is refused: kCAP_System_Init returns 11 and reads no file.
   * Only a regular file (or a symbolic link to one) of at most 1 MiB is read, and only one XML
   * root element with matching end tags, nested at most 64 deep. Any other file (a folder, a
   * FIFO, a device, ...) or XML error logs "Unable to load configuration: <path>: <reason>"
   * and every value stays the application's; kCAP_System_Init still returns 0 once the boards
   * are up. A key applies only when its text (blanks around it allowed) is of the type of the
   * field it sets: decimal digits within the field's range, a '-' only for logLevel (0..5) and
   * logControl, temperatureThreshold at most 90, UTC and a board's disableWatchdog 1, 0, true
   * or false, logFileName at most 127 characters; another text is ignored with a warning that
   * names the key, the text and the file. */
  char configFile[128];
  uint32_t autoTimeSyncMs;       /* board clocks further off than this are set again; 0: off */
  uint8_t reserved[32];
} kCAPSystemParams_t;

typedef struct kCAPSDKInfo_t {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
  uint32_t build;
  uint32_t apiVersion;
} kCAPSDKInfo_t;

typedef struct kCAPStreamId_t {
  uint32_t channel;
  uint32_t stream; /* 0 main stream, 1 second stream */
} kCAPStreamId_t;

/* A notification: valid only during the callback (copy what is kept). The payload is a
 * kCAPVideoFrameInfo_t for ENC_STREAM, a kCAPAudioFrameInfo_t for AUD_STREAM and a
 * kCAPEventInfo_t (payloadSize 56) for every other type. */
typedef struct kCAPCallbackInfo_t {
  int32_t type; /* one kCAPCallbackType_t bit */
  uint32_t boardIndex;
  kCAPTime_t timeStamp;
  void* context;
  uint32_t payloadSize;
  uint32_t reserved0;
  void* payload;
  uint8_t reserved[32];
} kCAPCallbackInfo_t;

/* Runs on the library's own threads (one at a time); it should return quickly. Close joins
 * those threads: kCAP_System_Close called from the callback returns 13 at once and changes
 * nothing (call it from an application thread). */
typedef void (*kCAPCallback_t)(kCAPCallbackInfo_t* info);

typedef struct kCAPVideoFrameInfo_t {
  uint32_t channel;
  uint32_t stream;
  uint32_t sequence;
  uint8_t loss;
  uint8_t reserved0[3];
  uint32_t drops;
  uint32_t codec;     /* kCAPVideoCodecType_t */
  uint32_t frameType; /* kCAPFrameType_t */
  uint32_t width;
  uint32_t height;
  uint32_t stride;
  uint8_t reserved1[8];
  kCAPTime_t timeStamp;
  uint8_t motion;
  uint8_t motionGrid[72];
  uint8_t tamper;
  uint8_t reserved2[34];
  uint32_t dataSize;
  uint8_t* data;
} kCAPVideoFrameInfo_t;

typedef kCAPVideoFrameInfo_t kCAPDecoderFrame_t;

typedef struct kCAPAudioFrameInfo_t {
  uint32_t channel;
  uint32_t sequence;
  uint8_t loss;
  uint8_t reserved0[3];
  uint32_t drops;
  uint32_t codec; /* kCAPAudioCodecType_t */
  uint32_t reserved1;
  kCAPTime_t timeStamp;
  uint8_t reserved2[32];
  uint32_t dataSize;
  uint32_t reserved3;
  uint8_t* data;
} kCAPAudioFrameInfo_t;

/* The payload of event notifications. BOARDINIT: state 1 ready or 2 failed, value the board's
 * init status, value2 the number of boards. WATCHDOG: the board's last reset, value its cause
 * (-21 host watchdog, -23 board watchdog), value2 its time in seconds since 1970. TEMPERATURE,
 * FANSPEED, VOLTAGE: value the reading (degrees Celsius, rpm, microvolts). */
typedef struct kCAPEventInfo_t {
  uint32_t integrity; /* kCAPIntegrity_t, INTEGRITY notifications only */
  uint32_t channel;
  uint32_t state;     /* kCAPEventState_t */
  int32_t value;
  uint64_t value2;
  uint32_t cpu;       /* processor of the board that reported it */
  uint8_t reserved[28];
} kCAPEventInfo_t;

typedef struct kCAPDriverInfo_t {
  uint32_t driverType;
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t revision;
  uint32_t reserved0;
  kCAPTime_t date;
  char manufacturer[128];
  char description[128];
  char provider[128];
  uint8_t reserved[32];
} kCAPDriverInfo_t;

typedef struct kCAPFirmwareInfo_t {
  uint32_t version[4];
  kCAPTime_t buildTime;
  uint8_t reserved[32];
} kCAPFirmwareInfo_t;

typedef struct kCAPBoardAttributes_t {
  uint32_t vendorId;
  uint32_t deviceId;
  char serial[128];
  uint32_t size; /* set by the caller: size of the record passed */
  uint8_t reserved[28];
  kCAPDriverInfo_t driver;
  kCAPFirmwareInfo_t firmware;
} kCAPBoardAttributes_t;

typedef struct kCAPBoardParams_t {
  uint32_t videoStd;      /* kCAPVideoInStandard_t */
  uint32_t videoStdInUse; /* kCAPVideoInStandard_t */
  uint32_t audioSampleRate;
  int32_t temperatureThreshold;
  uint8_t reserved[32];
} kCAPBoardParams_t;

typedef kCAPBoardParams_t kCAPBoardInfo_t;

typedef struct kCAPBoardCaps_t {
  uint32_t videoInStandards; /* kCAPVideoInStandard_t bits */
  uint32_t videoOutFormats;  /* kCAPVideoOutFormat_t bits */
  char boardName[128];
  char revision[128];
  char assembly[128];
  char serial[128];
  uint32_t boardIndex;
  uint32_t fans;
  uint32_t buttons;
  uint32_t temperatureSensors;
  uint32_t voltageMonitors;
  uint32_t processors;
  uint32_t videoInputs;
  uint32_t videoOutputs;
  uint32_t audioInputs;
  uint32_t audioOutputs;
  uint32_t videoEncoders;
  uint32_t subChannels;
  uint32_t audioEncoders;
  uint32_t videoDecoders;
  uint32_t audioDecoders;
  uint32_t osdPerInput;
  uint32_t osdPerOutput;
  uint32_t audioEncoderCaps[3];
  uint32_t analyticsCaps[3];
  uint8_t reserved0[32];
  uint32_t videoDecoderCaps[3];
  uint8_t reserved1[32];
  uint32_t size; /* set by the caller; 1304 after the call */
  uint8_t reserved2[28];
  kCAPDriverInfo_t driver;
  uint32_t firmwareVersion[4];
  uint8_t reserved3[48];
  uint32_t bootloaderVersion[4];
  uint8_t reserved4[48];
} kCAPBoardCaps_t;

/* ---- channel parameter, status, counter and video-out records -------------------------------- */

typedef struct VideoEncoderParams_t {
  bool enabled;
  uint32_t codec; /* kCAPVideoCodecType_t */
  uint32_t profile;
  uint32_t mode;
  uint32_t frameRate;
  uint32_t resolution;  /* kCAPVideoResolution_t */
  uint32_t rateControl; /* kCAPRateControl_t */
  uint32_t quality;
  uint32_t gopSize;
  uint32_t bitrate; /* bits per second; the board takes 30000 to 4000000 */
} VideoEncoderParams_t;

typedef VideoEncoderParams_t kCAPVideoEncoderParams_t;

typedef struct kCAPVideoEncoderCaps_t {
  uint32_t codecs;      /* kCAPVideoCodecType_t bits */
  uint32_t resolutions; /* kCAPVideoResolution_t bits */
  uint32_t framerate;
} kCAPVideoEncoderCaps_t;

typedef struct kCAPRect_t {
  uint32_t x;
  uint32_t y;
  uint32_t width;
  uint32_t height;
} kCAPRect_t;

typedef struct kCAPVideoInParams_t {
  uint32_t hue;
  uint32_t saturation;
  uint32_t brightness;
  uint32_t contrast;
  uint32_t sharpness;
  uint32_t gain;
  bool agc;
  kCAPRect_t masks[4];
} kCAPVideoInParams_t;

typedef struct kCAPAnalyticsParams_t {
  uint32_t motionSens;
  uint32_t motionSmoothBegin;
  uint32_t motionSmoothEnd;
  uint8_t motionMask[72];
  uint32_t tamperSens;
  uint8_t reserved[32];
} kCAPAnalyticsParams_t;

typedef struct kCAPAudioInParams_t {
  int32_t gain;
} kCAPAudioInParams_t;

typedef struct kCAPAudioEncoderParams_t {
  uint32_t codec; /* kCAPAudioCodecType_t */
  uint32_t samplesPerBuffer;
  uint32_t bitrate; /* kCAPAudioBitRate_t */
} kCAPAudioEncoderParams_t;

typedef struct kCAPVideoDecoderParams_t {
  uint32_t codec; /* kCAPVideoCodecType_t */
  uint32_t maxWidth;
  uint32_t maxHeight;
  uint32_t fps;
} kCAPVideoDecoderParams_t;

typedef struct kCAPVideoOutParams_t {
  uint32_t vstd; /* kCAPVideoOutFormat_t */
  uint32_t width;
  uint32_t height;
  bool colorbars;
} kCAPVideoOutParams_t;

typedef struct kCAPVideoOutCaps_t {
  uint32_t formats; /* kCAPVideoOutFormat_t bits */
  uint8_t byte4;
  uint8_t byte5;
  uint8_t reserved0[2];
  uint32_t word8;
  uint32_t reserved1;
  uint32_t maxInputChannel; /* highest board-wide video input channel */
  uint8_t byte12;
  uint8_t reserved2[3];
} kCAPVideoOutCaps_t;

typedef struct kCAPTextItem_t {
  uint32_t x;
  uint32_t y;
  uint32_t fontSize;
  uint32_t color; /* RGB in the low 24 bits */
  char text[136]; /* NUL-terminated within its first 128 bytes (else the layout is refused with 11) */
} kCAPTextItem_t;

typedef struct kCAPVideoOutWindow_t {
  uint32_t x;
  uint32_t y;
  uint32_t width;
  uint32_t height;
  uint32_t channel;
  uint32_t source; /* kCAPOutputChannelType_t */
  uint32_t numOSD; /* at most 4 */
  kCAPTextItem_t osd[4];
} kCAPVideoOutWindow_t;

typedef struct kCAPVideoOutLayout_t {
  uint32_t numWindows; /* at most 32 */
  kCAPVideoOutWindow_t windows[32];
  uint32_t numOSD; /* at most 4 */
  kCAPTextItem_t osd[4];
} kCAPVideoOutLayout_t;

typedef struct kCAPBoardStatus_t {
  uint32_t processorCount;
  uint32_t reserved0;
  kCAPTime_t boardTime;
  uint32_t tempC;
  uint32_t fanRpm;
  uint32_t cpuLoad;  /* one-minute load average in percent of one core (may exceed 100) */
  uint32_t availMem; /* free memory in bytes, as the board's system reports it (4294967295 at most) */
  uint32_t totalMem; /* total memory in bytes, likewise */
  uint32_t reserved1;
  kCAPTime_t prevWdTime;
  int32_t prevWdErr;
  uint32_t btn;
  uint32_t cabDetect;
  uint32_t vidDetect;
  double vSet;
  double vActual;
  uint32_t driftMs;
  uint8_t reserved2[36];
} kCAPBoardStatus_t;

typedef struct kCAPCounter_t {
  uint64_t enabledSeconds;
  uint64_t keyFrames;
  uint64_t keyBytes;
  uint64_t otherFrames;
  uint64_t otherBytes;
  uint64_t droppedFrames;
  uint64_t reserved[4];
} kCAPCounter_t;

/* ---- exports -------------------------------------------------------------------------------- */

/* Opens the boards. waitMs: how long the boards may take to start (the call returns when all
 * are up, with their init status in kCAP_Board_GetInitStatus); 0: returns 2 (pending) at once
 * and the boards start within 40000 ms. Set the callback before Init to receive BOARDINIT.
 * Init and Close belong to one thread: a call made while another runs waits for it; from inside
 * the callback Init does not wait and answers 0 (open), 2 (opening) or 13 (closing). With a
 * null params: returns the state (0 open, 1 closed, 2 opening). 9: failure, also when another
 * process holds the boards (standard error tells). 11: invalid parameters (standard error
 * tells which). */
KCAP_API kCAPStatus_t kCAP_System_Init(const kCAPSystemParams_t* params, uint32_t waitMs);
/* Closes the boards and forgets the callback. A board that restarts while open (its program
 * ended, or its function stopped and started) comes back with its streams off: the streams the
 * application enabled stall (INTEGRITY VIDEOSTALL or AUDIOSTALL, ASSERTED, after 5 s without a
 * frame) and do not resume by themselves. To bring them back, call Close, set the callback
 * again, call Init and enable the streams again.
 * A stall that began or ended before Close was called (a stream without frames for 5 s, its
 * frames back, or the stream disabled) is told to the callback before Close returns; no
 * callback runs once Close has returned.
 * While Init(params, 0) is still opening the boards, Close returns 1 and does nothing and another
 * Init returns 2 at once: wait for Init(NULL, 0) to return 0 before closing. From inside the
 * callback Close returns 13 (see kCAPCallback_t). */
KCAP_API kCAPStatus_t kCAP_System_Close(void);
KCAP_API kCAPStatus_t kCAP_System_GetBoardCount(uint32_t* count);
KCAP_API kCAPStatus_t kCAP_System_GetBoardAttributes(uint32_t board, kCAPBoardAttributes_t* attributes);
KCAP_API kCAPStatus_t kCAP_System_SDKInfo(kCAPSDKInfo_t* info);
/* One function for every notification; context comes back in kCAPCallbackInfo_t.context. */
KCAP_API kCAPStatus_t kCAP_System_SetCallback(kCAPCallback_t function, void* context);
/* Sets every board's clock; seconds 0 (and milliseconds 0) sets them to the PC's clock now.
 * The time is seconds x 1000 + milliseconds mod 1000, with the sign of milliseconds (-5 is 5 ms
 * before seconds). The boards hold 0..2147483647 seconds since 1970; another time, or one
 * before 1970, returns 11 and changes nothing. */
KCAP_API kCAPStatus_t kCAP_System_SetDateTime(const kCAPTime_t* time, bool utc);

KCAP_API kCAPStatus_t kCAP_Board_GetInitStatus(uint32_t board);
KCAP_API kCAPStatus_t kCAP_Board_GetCapabilities(uint32_t board, kCAPBoardCaps_t* caps);
KCAP_API kCAPStatus_t kCAP_Board_GetParams(uint32_t board, kCAPBoardParams_t* params);
KCAP_API kCAPStatus_t kCAP_Board_GetStatus(uint32_t board, kCAPBoardStatus_t* status, uint32_t processor);
/* Board EEPROMs: device 0 (identity) and 1 (reset record) of 256 bytes each per processor;
 * offset + length at most 256. The two processors of an 0x8032 make one board while their
 * identity EEPROMs carry the same serial: a serial written on one of them alone (bytes 4 to 19
 * of device 0) parts them once the board has been restarted, and the library then ignores both
 * ("KCAP8032 ignoring non-matching serial number"); kCAP_Utility_SetSerialNumber writes both. */
KCAP_API kCAPStatus_t kCAP_Board_ReadEEProm(uint32_t board, uint32_t processor, uint32_t device, uint32_t offset,
                                            uint32_t length, void* buffer);
KCAP_API kCAPStatus_t kCAP_Board_WriteEEProm(uint32_t board, uint32_t processor, uint32_t device, uint32_t offset,
                                             uint32_t length, const void* data);
KCAP_API kCAPStatus_t kCAP_Board_SetTemperatureAlert(uint32_t board, int32_t threshold);
/* Arms the board's host watchdog (15..99 s; timeout 0 with enable: a keep-alive) or disarms it.
 * It stays armed until disarmed or until the next Init or Close. */
KCAP_API kCAPStatus_t kCAP_Board_WatchDog(uint32_t board, uint32_t timeoutSeconds, bool enable);

KCAP_API kCAPStatus_t kCAP_VideoIn_GetChannelParams(uint32_t board, uint32_t ch, kCAPVideoInParams_t* params);
KCAP_API kCAPStatus_t kCAP_VideoIn_SetChannelParams(uint32_t board, uint32_t ch, const kCAPVideoInParams_t* params);
KCAP_API kCAPStatus_t kCAP_VideoIn_GetAnalyticsParams(uint32_t board, uint32_t ch, kCAPAnalyticsParams_t* params);
KCAP_API kCAPStatus_t kCAP_VideoIn_SetAnalyticsParams(uint32_t board, uint32_t ch,
                                                      const kCAPAnalyticsParams_t* params);

KCAP_API kCAPStatus_t kCAP_VideoEncoder_GetChannelCaps(uint32_t board, kCAPStreamId_t id,
                                                       kCAPVideoEncoderCaps_t* caps);
KCAP_API kCAPStatus_t kCAP_VideoEncoder_GetChannelParams(uint32_t board, kCAPStreamId_t id,
                                                         VideoEncoderParams_t* params);
KCAP_API kCAPStatus_t kCAP_VideoEncoder_SetChannelParams(uint32_t board, kCAPStreamId_t id,
                                                         const VideoEncoderParams_t* params);
KCAP_API kCAPStatus_t kCAP_VideoEncoder_Start(uint32_t board, kCAPStreamId_t id, bool enable);

KCAP_API kCAPStatus_t kCAP_VideoHw_RawRegisterRead(uint32_t board, uint32_t ch, int32_t page, int32_t reg,
                                                   uint32_t* value);
KCAP_API kCAPStatus_t kCAP_VideoHw_RawRegisterWrite(uint32_t board, uint32_t ch, int32_t page, int32_t reg,
                                                    uint32_t value);

KCAP_API kCAPStatus_t kCAP_AudioIn_GetChannelParams(uint32_t board, uint32_t ch, kCAPAudioInParams_t* params);
KCAP_API kCAPStatus_t kCAP_AudioIn_SetChannelParams(uint32_t board, uint32_t ch, const kCAPAudioInParams_t* params);
KCAP_API kCAPStatus_t kCAP_AudioEncoder_GetChannelParams(uint32_t board, uint32_t ch,
                                                         kCAPAudioEncoderParams_t* params);
/* The board checks the bit rate only for G.726: G.711 and PCM take any value, store it as given
 * (GetChannelParams returns it) and code at their own rate. */
KCAP_API kCAPStatus_t kCAP_AudioEncoder_SetChannelParams(uint32_t board, uint32_t ch,
                                                         const kCAPAudioEncoderParams_t* params);
KCAP_API kCAPStatus_t kCAP_AudioEncoder_Start(uint32_t board, uint32_t ch, bool enable);

KCAP_API kCAPStatus_t kCAP_VideoDecoder_GetChannelParams(uint32_t board, uint32_t ch,
                                                         kCAPVideoDecoderParams_t* params);
KCAP_API kCAPStatus_t kCAP_VideoDecoder_SetChannelParams(uint32_t board, uint32_t ch,
                                                         const kCAPVideoDecoderParams_t* params);
KCAP_API kCAPStatus_t kCAP_VideoDecoder_Start(uint32_t board, uint32_t ch, bool enable);
/* One access unit per call: dataSize bytes at data hold one whole picture, for H.264 its NAL
 * units in Annex B form with the parameter sets and SEI that come before it, for MJPEG one
 * JPEG picture. */
KCAP_API kCAPStatus_t kCAP_VideoDecoder_SendFrame(uint32_t board, uint32_t ch, const kCAPDecoderFrame_t* frame);

KCAP_API kCAPStatus_t kCAP_VideoOut_GetCaps(uint32_t board, uint32_t output, kCAPVideoOutCaps_t* caps);
KCAP_API kCAPStatus_t kCAP_VideoOut_GetParams(uint32_t board, uint32_t output, kCAPVideoOutParams_t* params);
/* width at most 1920 and height at most 1080 (the size the output's text is drawn in); a larger
 * one returns 11 and the output keeps its parameters. */
KCAP_API kCAPStatus_t kCAP_VideoOut_SetParams(uint32_t board, uint32_t output, const kCAPVideoOutParams_t* params);
/* A window showing a video input or decoder channel names a channel of the board: below 16 per
 * processor (16 on a one-processor board, 32 on two); another returns 11 and nothing is sent. */
KCAP_API kCAPStatus_t kCAP_VideoOut_SetLayout(uint32_t board, uint32_t output, const kCAPVideoOutLayout_t* layout);

KCAP_API kCAPStatus_t kCAP_Utility_GetVideoCounter(uint32_t board, uint32_t ch, uint32_t stream,
                                                   kCAPCounter_t* counter);
KCAP_API kCAPStatus_t kCAP_Utility_GetAudioCounter(uint32_t board, uint32_t ch, kCAPCounter_t* counter);
KCAP_API kCAPStatus_t kCAP_Utility_LogStatistics(void);
KCAP_API kCAPStatus_t kCAP_Utility_FlashBoard(uint32_t board, const char* image1, const char* image2,
                                              const char* image3, const char* image4, uint32_t key);
KCAP_API kCAPStatus_t kCAP_Utility_UpdateBootloader(uint32_t board, bool force);
KCAP_API kCAPStatus_t kCAP_Utility_GetBootloaderInfo(uint32_t board, kCAPFirmwareInfo_t* current,
                                                     kCAPFirmwareInfo_t* upgrade);
/* Writes serial (up to its terminator, at most 16 characters, padded with zeros) into every
 * processor's identity EEPROM. The capabilities show it once the board program has started
 * again (it reads the EEPROM when it starts); the attributes once the board has been restarted
 * (the driver reads the EEPROM when it starts the board), in a process that first uses the
 * library after that: a process keeps the attributes it read when it first used the library. */
KCAP_API kCAPStatus_t kCAP_Utility_SetSerialNumber(uint32_t board, const char* serial);
/* Runs a shell command on the board's first processor. buffer: in, the NUL-terminated command
 * (at most 4095 characters; without a NUL in its first 4096 bytes: 11, nothing is sent); out, on
 * 0, the command's output (at most 4096 characters) in its first length bytes, padded with NULs
 * and not terminated when it fills them; length bounds only the output, the bytes after it stay
 * as they were. The board ends a command that prints nothing for 5 s or runs for 60 s (8). A
 * command that outlasts the reply time-out (ipcTimeoutMs) returns 8 while it runs on: the
 * processor's next requests wait behind it, and the next one may take its late reply and
 * return 12. */
KCAP_API kCAPStatus_t kCAP_Utility_SysCmd(uint32_t board, char* buffer, uint32_t length);
KCAP_API kCAPStatus_t kCAP_Utility_RGBColorLookup(const char* name, uint32_t* rgb);
KCAP_API const char* kCAP_Utility_StatusAsString(uint32_t code);
KCAP_API kCAPTime_t kCAP_Utility_GetCurrentTime(bool utc);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- layouts -------------------------------------------------------------------------------- */

#ifdef __cplusplus
#define KCAP_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define KCAP_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#define KCAP_PIN_SIZE(T, n) KCAP_STATIC_ASSERT(sizeof(T) == (n), #T " size")
#define KCAP_PIN_OFF(T, f, n) KCAP_STATIC_ASSERT(offsetof(T, f) == (n), #T "." #f " offset")

KCAP_STATIC_ASSERT(sizeof(void*) == 8, "the API is laid out for 64-bit processes");
KCAP_PIN_SIZE(kCAPTime_t, 16);
KCAP_PIN_OFF(kCAPTime_t, milliseconds, 8);
KCAP_PIN_SIZE(kCAPSystemParams_t, 316);
KCAP_PIN_OFF(kCAPSystemParams_t, ipcTimeoutMs, 12);
KCAP_PIN_OFF(kCAPSystemParams_t, logFileName, 16);
KCAP_PIN_OFF(kCAPSystemParams_t, logLevel, 144);
KCAP_PIN_OFF(kCAPSystemParams_t, logControl, 148);
KCAP_PIN_OFF(kCAPSystemParams_t, configFile, 152);
KCAP_PIN_OFF(kCAPSystemParams_t, autoTimeSyncMs, 280);
KCAP_PIN_OFF(kCAPSystemParams_t, reserved, 284);
KCAP_PIN_SIZE(kCAPSDKInfo_t, 20);
KCAP_PIN_SIZE(kCAPStreamId_t, 8);
KCAP_PIN_OFF(kCAPStreamId_t, stream, 4);
KCAP_PIN_SIZE(kCAPCallbackInfo_t, 80);
KCAP_PIN_OFF(kCAPCallbackInfo_t, boardIndex, 4);
KCAP_PIN_OFF(kCAPCallbackInfo_t, timeStamp, 8);
KCAP_PIN_OFF(kCAPCallbackInfo_t, context, 24);
KCAP_PIN_OFF(kCAPCallbackInfo_t, payloadSize, 32);
KCAP_PIN_OFF(kCAPCallbackInfo_t, payload, 40);
KCAP_PIN_OFF(kCAPCallbackInfo_t, reserved, 48);
KCAP_PIN_SIZE(kCAPVideoFrameInfo_t, 184);
KCAP_PIN_OFF(kCAPVideoFrameInfo_t, loss, 12);
KCAP_PIN_OFF(kCAPVideoFrameInfo_t, drops, 16);
KCAP_PIN_OFF(kCAPVideoFrameInfo_t, codec, 20);
KCAP_PIN_OFF(kCAPVideoFrameInfo_t, frameType, 24);
KCAP_PIN_OFF(kCAPVideoFrameInfo_t, width, 28);
KCAP_PIN_OFF(kCAPVideoFrameInfo_t, height, 32);
KCAP_PIN_OFF(kCAPVideoFrameInfo_t, stride, 36);
KCAP_PIN_OFF(kCAPVideoFrameInfo_t, timeStamp, 48);
KCAP_PIN_OFF(kCAPVideoFrameInfo_t, motion, 64);
KCAP_PIN_OFF(kCAPVideoFrameInfo_t, motionGrid, 65);
KCAP_PIN_OFF(kCAPVideoFrameInfo_t, tamper, 137);
KCAP_PIN_OFF(kCAPVideoFrameInfo_t, dataSize, 172);
KCAP_PIN_OFF(kCAPVideoFrameInfo_t, data, 176);
KCAP_PIN_SIZE(kCAPAudioFrameInfo_t, 88);
KCAP_PIN_OFF(kCAPAudioFrameInfo_t, loss, 8);
KCAP_PIN_OFF(kCAPAudioFrameInfo_t, drops, 12);
KCAP_PIN_OFF(kCAPAudioFrameInfo_t, codec, 16);
KCAP_PIN_OFF(kCAPAudioFrameInfo_t, timeStamp, 24);
KCAP_PIN_OFF(kCAPAudioFrameInfo_t, dataSize, 72);
KCAP_PIN_OFF(kCAPAudioFrameInfo_t, data, 80);
KCAP_PIN_SIZE(kCAPEventInfo_t, 56);
KCAP_PIN_OFF(kCAPEventInfo_t, value, 12);
KCAP_PIN_OFF(kCAPEventInfo_t, value2, 16);
KCAP_PIN_OFF(kCAPEventInfo_t, cpu, 24);
KCAP_PIN_SIZE(kCAPDriverInfo_t, 456);
KCAP_PIN_OFF(kCAPDriverInfo_t, revision, 16);
KCAP_PIN_OFF(kCAPDriverInfo_t, date, 24);
KCAP_PIN_OFF(kCAPDriverInfo_t, manufacturer, 40);
KCAP_PIN_OFF(kCAPDriverInfo_t, description, 168);
KCAP_PIN_OFF(kCAPDriverInfo_t, provider, 296);
KCAP_PIN_OFF(kCAPDriverInfo_t, reserved, 424);
KCAP_PIN_SIZE(kCAPFirmwareInfo_t, 64);
KCAP_PIN_OFF(kCAPFirmwareInfo_t, buildTime, 16);
KCAP_PIN_SIZE(kCAPBoardAttributes_t, 688);
KCAP_PIN_OFF(kCAPBoardAttributes_t, serial, 8);
KCAP_PIN_OFF(kCAPBoardAttributes_t, size, 136);
KCAP_PIN_OFF(kCAPBoardAttributes_t, driver, 168);
KCAP_PIN_OFF(kCAPBoardAttributes_t, firmware, 624);
KCAP_PIN_SIZE(kCAPBoardParams_t, 48);
KCAP_PIN_OFF(kCAPBoardParams_t, temperatureThreshold, 12);
KCAP_PIN_SIZE(kCAPBoardCaps_t, 1304);
KCAP_PIN_OFF(kCAPBoardCaps_t, boardName, 8);
KCAP_PIN_OFF(kCAPBoardCaps_t, revision, 136);
KCAP_PIN_OFF(kCAPBoardCaps_t, assembly, 264);
KCAP_PIN_OFF(kCAPBoardCaps_t, serial, 392);
KCAP_PIN_OFF(kCAPBoardCaps_t, boardIndex, 520);
KCAP_PIN_OFF(kCAPBoardCaps_t, processors, 540);
KCAP_PIN_OFF(kCAPBoardCaps_t, videoInputs, 544);
KCAP_PIN_OFF(kCAPBoardCaps_t, subChannels, 564);
KCAP_PIN_OFF(kCAPBoardCaps_t, osdPerOutput, 584);
KCAP_PIN_OFF(kCAPBoardCaps_t, audioEncoderCaps, 588);
KCAP_PIN_OFF(kCAPBoardCaps_t, analyticsCaps, 600);
KCAP_PIN_OFF(kCAPBoardCaps_t, videoDecoderCaps, 644);
KCAP_PIN_OFF(kCAPBoardCaps_t, size, 688);
KCAP_PIN_OFF(kCAPBoardCaps_t, driver, 720);
KCAP_PIN_OFF(kCAPBoardCaps_t, firmwareVersion, 1176);
KCAP_PIN_OFF(kCAPBoardCaps_t, bootloaderVersion, 1240);
KCAP_PIN_SIZE(VideoEncoderParams_t, 40);
KCAP_PIN_OFF(VideoEncoderParams_t, codec, 4);
KCAP_PIN_OFF(VideoEncoderParams_t, bitrate, 36);
KCAP_PIN_SIZE(kCAPVideoEncoderCaps_t, 12);
KCAP_PIN_SIZE(kCAPVideoInParams_t, 92);
KCAP_PIN_OFF(kCAPVideoInParams_t, agc, 24);
KCAP_PIN_OFF(kCAPVideoInParams_t, masks, 28);
KCAP_PIN_SIZE(kCAPAnalyticsParams_t, 120);
KCAP_PIN_OFF(kCAPAnalyticsParams_t, motionMask, 12);
KCAP_PIN_OFF(kCAPAnalyticsParams_t, tamperSens, 84);
KCAP_PIN_SIZE(kCAPAudioInParams_t, 4);
KCAP_PIN_SIZE(kCAPAudioEncoderParams_t, 12);
KCAP_PIN_SIZE(kCAPVideoDecoderParams_t, 16);
KCAP_PIN_SIZE(kCAPVideoOutParams_t, 16);
KCAP_PIN_OFF(kCAPVideoOutParams_t, colorbars, 12);
KCAP_PIN_SIZE(kCAPVideoOutCaps_t, 24);
KCAP_PIN_OFF(kCAPVideoOutCaps_t, byte5, 5);
KCAP_PIN_OFF(kCAPVideoOutCaps_t, word8, 8);
KCAP_PIN_OFF(kCAPVideoOutCaps_t, maxInputChannel, 16);
KCAP_PIN_OFF(kCAPVideoOutCaps_t, byte12, 20);
KCAP_PIN_SIZE(kCAPTextItem_t, 152);
KCAP_PIN_SIZE(kCAPVideoOutWindow_t, 636);
KCAP_PIN_OFF(kCAPVideoOutWindow_t, numOSD, 24);
KCAP_PIN_OFF(kCAPVideoOutWindow_t, osd, 28);
KCAP_PIN_SIZE(kCAPVideoOutLayout_t, 20968);
KCAP_PIN_OFF(kCAPVideoOutLayout_t, windows, 4);
KCAP_PIN_OFF(kCAPVideoOutLayout_t, numOSD, 20356);
KCAP_PIN_OFF(kCAPVideoOutLayout_t, osd, 20360);
KCAP_PIN_SIZE(kCAPBoardStatus_t, 136);
KCAP_PIN_OFF(kCAPBoardStatus_t, boardTime, 8);
KCAP_PIN_OFF(kCAPBoardStatus_t, tempC, 24);
KCAP_PIN_OFF(kCAPBoardStatus_t, totalMem, 40);
KCAP_PIN_OFF(kCAPBoardStatus_t, prevWdTime, 48);
KCAP_PIN_OFF(kCAPBoardStatus_t, prevWdErr, 64);
KCAP_PIN_OFF(kCAPBoardStatus_t, vidDetect, 76);
KCAP_PIN_OFF(kCAPBoardStatus_t, vSet, 80);
KCAP_PIN_OFF(kCAPBoardStatus_t, vActual, 88);
KCAP_PIN_OFF(kCAPBoardStatus_t, driftMs, 96);
KCAP_PIN_SIZE(kCAPCounter_t, 80);
KCAP_PIN_OFF(kCAPCounter_t, droppedFrames, 40);

/* ---- stream-output operators ------------------------------------------------------------------ */

#ifdef __cplusplus
#include <ostream>

KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPVideoInStandard_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPAudioSamplingRate_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPAudioCodecType_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPAudioBitRate_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPVideoCodecType_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPVideoResolution_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPRateControl_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPVideoOutFormat_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPOutputChannelType_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPAnalyticsType_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPCallbackType_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPEventState_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPIntegrity_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPFrameType_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPDebugLevel_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPDriverInfo_t& v);
KCAP_API std::ostream& operator<<(std::ostream& os, const kCAPFirmwareInfo_t& v);
/* Motion grid, packed: 24 rows of 3 bytes, one bit per cell. */
KCAP_API std::ostream& operator<<(std::ostream& os, const uint8_t (&grid)[72]);
/* Motion grid, unpacked: 22 columns of 24 rows, one byte per cell. */
KCAP_API std::ostream& operator<<(std::ostream& os, const uint8_t (&grid)[22][24]);
#endif

#endif /* KCAP_SDK_H */
