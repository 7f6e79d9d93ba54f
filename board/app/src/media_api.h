// The media-framework calls the board's subsystems and the stream-in task
// make, behind one interface: the board program installs the framework
// client (media_api_mfw.h); tests install a recorder. Records here are the
// board's own view of what it writes; the client turns them into the
// framework's records.
#pragma once

#include "kcap/Payloads.h"
#include "mfw_vcap_device.h"
#include "mfw_vdec.h"
#include "mfw_vdis.h"
#include "mfw_vsys_params.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mfw {

constexpr uint32_t kMaxChannels = 16;
constexpr uint32_t kAnalyticsBlocks = 528;

struct MaskWindow {
    uint32_t left, top, width, height, colour, enable;
};

struct BlockEntry {
    uint8_t level;
    uint8_t enable;
};

struct BlockChange {
    uint32_t block, level, enable;
};

// Per channel: what the capture subsystem keeps for the capture module.
struct ChannelDynamic {
    // contrast, saturation, brightness, hue, sharpness (0..255)
    uint32_t picture[5]{};
    // analytics block
    uint32_t analyticsMode = 0;
    uint32_t frmIgnoreLmtForTamperDetect = 0;
    uint32_t frmEdgeThreshold = 0;
    uint32_t sensitivity = 0;
    uint32_t blkSensitivityPct = 0;
    uint32_t numBlocks = 0;
    BlockEntry blocks[kAnalyticsBlocks]{};
    // change list
    uint32_t changeChannel = 0;
    uint32_t changeCount = 0;
    BlockChange changes[kAnalyticsBlocks]{};
    // masking windows
    uint32_t maskChannel = 0;
    uint32_t maskEnableConfig = 0;
    uint32_t maskCount = 0;
    MaskWindow masks[4]{};
    // scaler output size (type 5)
    uint32_t streamSelector = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Capture parameters of Vcap_init.
struct CaptureConfig {
    uint32_t numChannels = 0;
    uint32_t numDevices = 0;
    uint32_t deviceStandard[4]{};  // 1 PAL, 0 NTSC, 2 automatic
    ChannelDynamic channel[kMaxChannels];
};

struct DecoderDesc {
    uint32_t vipInstance;
    uint32_t deviceId;
    uint32_t numInputs;
    uint32_t videoMode[7];
};

// The framework's video source status: count, then 16 entries.
using SourceStatusEntry = Vcap_VideoSourceChStatus;
using SourceStatus = Vcap_VideoSourceStatus;

// Set-channel-parameter kinds of the capture module.
enum ChnParamType : int {
    kChnScaler = 5,
    kChnAnalyticsConfig = 11,
    kChnAnalyticsSensitivity = 12,
    kChnAnalyticsBlocks = 16,
    kChnMasks = 17,
    kChnPictureControls = 19,
};

// Device commands on a decoder chip.
enum DeviceCommand : uint32_t {
    kDevRegWrite = 11,
    kDevRegRead = 12,
    kDevOutputStd = 14,
    kDevAudioVolume = 0x1005,
    kDevGain = 0x1006,
};

struct AudioVolumeAccess {
    uint32_t channel;
    uint32_t isOutput;
    uint32_t volume;  // 0..255
};

struct RegisterAccess {
    uint32_t count;
    uint8_t addr[2];
    uint8_t value[2];
};

struct GainAccess {
    uint32_t input;
    uint32_t gain;
    uint8_t agc;
};

// One encoder stream's channel record.
struct EncChannel {
    uint32_t codecType = 0;  // 0 H.264, 2 MJPEG, 4 other
    uint32_t inputFrameRate = 0;
    uint32_t targetFrameRate = 0;
    uint32_t gop = 0;
    uint32_t bitrate = 0;
    uint32_t cbr = 0;
    uint32_t encWord4 = 3;   // the module's channel words of these names
    int32_t encWord5 = -1;
    uint32_t qp[3]{};
};

constexpr uint32_t kMaxStreams = 33;

struct EncoderConfig {
    uint32_t numMain = 0;
    uint32_t numSub = 0;
    uint32_t extraCount = 0;
    uint32_t profile[kMaxStreams]{};
    EncChannel channel[kMaxStreams];
};

// Dynamic-parameter kinds of the encoder module.
enum EncParamType : int {
    kEncBitrate = 0,
    kEncFrameRate = 1,
    kEncGop = 2,
    kEncRateControl = 3,
    kEncQp1 = 4,
    kEncQp2 = 5,
};

// Buffers as the stream-in task reads them.
struct EncodedBuffer {
    uint32_t channel;  // stream index
    uint32_t codecType;  // 0 H.264, 2 MJPEG
    uint32_t frameType;  // 0 key frame
    const void* data;
    uint32_t filled;
    uint64_t timeMs;  // monotonic
    uint32_t width, height;
};

struct RawFrame {
    uint32_t channel;  // stream index
    const uint8_t* luma;
    const uint8_t* chroma;
    uint64_t timeMs;
    uint32_t width, height, pitch;
};

struct AnalyticsBuffer {
    uint32_t channel;
    const uint8_t* record;  // the analytics result record
    uint32_t size;
};

// Where the analytics result record keeps its cells.
constexpr uint32_t kAnalyticsCellsOffset = 1064;

// Decoder module: the parameter record, one entry per channel, and the
// record that opens one decoder channel.
using DecChannelEntry = Vdec_ChnParams;
using DecoderConfig = Vdec_Params;
using DecChannelCreate = Vdec_ChnCreateParams;

// One bitstream buffer of a decoder channel, empty when taken, full when given.
struct DecoderBuffer {
    void* handle = nullptr;  // the framework's own record
    uint32_t channel = 0;
    uint32_t size = 0;  // capacity in bytes
    uint8_t* data = nullptr;
    uint32_t filled = 0;
    uint32_t codecType = 0;
    uint32_t frameType = 0;  // 0 I, 1 P, 2 B
    uint32_t stamp = 0;
    uint32_t stampHigh = 0;
    uint32_t stampLow = 0;
    uint32_t word[2]{};
    uint32_t first = 0;
};

// Display module: the parameter record, its display devices and mosaics.
using MosaicWindow = Vdis_Rect;
using MosaicRecord = Vdis_MosaicParams;  // chnMap 255: no channel
using DisplayDevice = Vdis_DeviceParams;
using DisplayConfig = Vdis_Params;
// Audio capture parameters as the audio input subsystem keeps them; the
// framework client carries the rest of its own record (device, chip mode).
struct AudioCaptureChannel {
    void* captureBuf = nullptr;
    uint32_t captureSamples = 0;  // 16-bit samples of the capture area
    uint32_t encodeEnable = 0;
    uint32_t codecType = 0;  // 0 G.711 mu-law, 2 G.711 A-law, 3 PCM, 4 other
    uint32_t bitRate = 0;
    uint32_t sampleRate = 0;
    void* encOutBuf = nullptr;
    uint32_t encOutBufSize = 0;
};

struct AudioCaptureConfig {
    uint32_t numChannels = 0;
    uint32_t volume = 0;       // 0..255
    uint32_t sampleRate = 0;   // Hz
    uint32_t bufferCount = 0;  // a channel's capture area is bufferCount x captureSamples bytes
    AudioCaptureChannel channel[kMaxChannels];
};

// One captured buffer of a channel, as the audio input task takes it.
struct AudioCaptured {
    const int16_t* pcm = nullptr;
    uint32_t pcmSamples = 0;  // 0: nothing captured
    const uint8_t* enc = nullptr;
    uint32_t encBytes = 0;  // 0: nothing encoded
    uint32_t codecType = 0;
    uint64_t timeMs = 0;  // capture time, monotonic
    void* element = nullptr;  // handed back on release
};

// Audio decoder kinds of audioCreateDecoder.
constexpr uint32_t kAudioDecG711u = 0;
constexpr uint32_t kAudioDecG711a = 2;

class MediaApi {
public:
    virtual ~MediaApi() = default;

    // System module, link framework and the board's chain.
    virtual int sysParamsInit(Vsys_Params& p) = 0;
    virtual int sysInit(const Vsys_Params& p) = 0;
    virtual int sysSetWallTimeBase(uint64_t ms) = 0;
    virtual int sysConfigureDisplay() = 0;
    virtual int sysCreate() = 0;
    virtual int sysDelete() = 0;
    virtual int sysExit() = 0;
    virtual int sysPrintStatistics() = 0;
    // Shared-region heap figures; negative when the region has no heap.
    virtual int heapStats(uint32_t region, kcap::message::MsgHeapInfo_t& out) = 0;
    virtual int chainCreate() = 0;
    virtual int chainDelete() = 0;
    virtual int chainSelectRawStream(uint32_t index, bool raw) = 0;
    virtual int chainSetFrameRate(uint32_t index, uint32_t frameRate) = 0;

    // Capture module and decoder chips.
    virtual int capInit(const CaptureConfig& c) = 0;
    virtual int capStart() = 0;
    virtual int capStop() = 0;
    virtual int capExit() = 0;
    virtual int capDeleteVideoDecoder() = 0;
    virtual int capConfigVideoDecoder(const DecoderDesc* descs, uint32_t count) = 0;
    virtual int capDeviceGetVideoStatus(SourceStatus& out) = 0;
    virtual int capGetVideoSourceStatus(SourceStatus& out) = 0;
    virtual int capDeviceControl(uint32_t device, uint32_t command, void* args) = 0;
    virtual int capSetChnParam(uint32_t channel, const ChannelDynamic& d, int type) = 0;

    // Encoder module.
    virtual int encInit(const EncoderConfig& c) = 0;
    virtual int encStart() = 0;
    virtual int encStop() = 0;
    virtual int encExit() = 0;
    virtual int encCmd500F(uint32_t index) = 0;
    virtual int encCmd5007(uint32_t index) = 0;
    virtual int encEnableChn(const EncChannel& c, uint32_t codecType, uint32_t profile, uint32_t index) = 0;
    virtual int encDisableChn(uint32_t index) = 0;
    virtual int encSetDynamicParam(uint32_t index, const EncChannel& c, int type) = 0;

    // Stream-in: each take hands out what arrived; the matching give-back
    // returns the last list taken.
    virtual int takeEncoded(std::vector<EncodedBuffer>& out) = 0;
    virtual int giveBackEncoded() = 0;
    virtual int takeRawFrames(std::vector<RawFrame>& out) = 0;
    virtual int giveBackRawFrames() = 0;
    virtual int takeAnalytics(std::vector<AnalyticsBuffer>& out) = 0;
    virtual int giveBackAnalytics() = 0;

    // Decoder module.
    virtual int decParamsInit(DecoderConfig& c) = 0;
    virtual int decInit(const DecoderConfig& c) = 0;
    virtual int decStart() = 0;
    virtual int decStop() = 0;
    virtual int decExit() = 0;
    virtual int decCreateChn(const DecChannelCreate& c) = 0;
    virtual int decDeleteChn(uint32_t channel) = 0;
    // One empty buffer of a channel: 1 with out filled, 0 when none is free,
    // negative when the module cannot give one.
    virtual int decGetEmpty(uint32_t channel, DecoderBuffer& out) = 0;
    virtual int decPutFull(const DecoderBuffer& b) = 0;

    // Display module.
    virtual int disParamsInit(DisplayConfig& c) = 0;
    virtual int disInit(const DisplayConfig& c) = 0;
    virtual int disStart() = 0;
    virtual int disStop() = 0;
    virtual int disExit() = 0;
    // Routes graphics plane 1 with display device 0's standard (device 1 takes it).
    virtual int disSwitchGrpxOutput(DisplayConfig& c) = 0;
    virtual int disSetMosaic(uint32_t device, const MosaicRecord& m) = 0;
    // Audio module.
    virtual int audioCaptureParamsInit(AudioCaptureConfig& c) = 0;
    virtual int audioSetCaptureParams(const AudioCaptureConfig& c) = 0;
    virtual int audioSystemProcInit() = 0;
    virtual int audioSystemProcDeInit() = 0;
    virtual int audioStart() = 0;
    virtual int audioStop() = 0;
    virtual int audioDeInit() = 0;
    virtual int audioSetSampleRate(uint32_t hz) = 0;
    virtual int audioSetVolume(uint32_t channel, uint32_t volume) = 0;
    virtual int audioEnableCapChannel(uint32_t channel) = 0;
    virtual int audioDisableCapChannel(uint32_t channel) = 0;
    virtual void* audioAllocSRBuf(uint32_t size) = 0;
    virtual int audioFreeSRBuf(void* buf, uint32_t size) = 0;
    virtual int audioGetCapturedData(uint32_t channel, AudioCaptured& out) = 0;
    virtual int audioReleaseCapturedData(uint32_t channel, const AudioCaptured& in) = 0;
    // A decoder of a kind above (null: none); decode gives the bytes of
    // 16-bit samples written to out.
    virtual void* audioCreateDecoder(uint32_t type) = 0;
    virtual int audioDeleteDecoder(void* decoder) = 0;
    virtual int audioDecode(void* decoder, const uint8_t* in, uint32_t inBytes, int16_t* out, uint32_t outCapacity,
                            uint32_t& outBytes) = 0;
};

// The installed interface; until one is installed every call does nothing
// and succeeds (heap figures excepted) and nothing arrives.
MediaApi& media();
// Installs api (null: none).
void setMedia(MediaApi* api);

}  // namespace mfw
