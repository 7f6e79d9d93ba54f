// The capture module's video-decoder chips: the device table, command
// forwarding and the composite operations over all chips.
#include "mfw_vcap_device.h"

#include "device_drivers.h"
#include "osa.h"

#include <cstdio>
#include <cstring>

namespace {

// Keeps a fixed table of video-decoder chips and sends each command to the driver named by the
// entry's device id. Vcap_deviceCreate fills the table, probes and configures the chips and
// settles one PAL flag for them all; Vcap_deviceDelete closes the drivers. The other calls pick
// one entry or walk the table, and their commands go through deviceCall, which needs the entry's
// createPrm and handle in place. Channel numbers are either per chip or counted across the chips
// in table order.
struct {
    // A slot's index is the device number callers pass. A slot below numDevices can still have a
    // null handle when its driver could not be created.
    Vcap_DeviceObj device[VCAP_DEVICE_MAX];
    uint32_t numDevices;
} gVcapDeviceModuleContext;

// One command to a table entry: the driver's result, -1 without a handle or
// for a device id no driver serves.
int deviceCall(Vcap_DeviceObj* dev, uint32_t cmd, void* cmdArgs, void* cmdStatus)
{
    // Loops over the table rely on this test: they call in without looking at the handle
    // themselves.
    if (!dev->deviceHandle)
        return -1;
    switch (dev->createPrm.deviceId) {
    case DEVICE_VID_DEC_TVP5158_DRV:
        return Device_tvp5158Control(dev->deviceHandle, cmd, cmdArgs, cmdStatus);
    case DEVICE_VID_DEC_TW2868_DRV:
        return Device_tw2868Control(dev->deviceHandle, cmd, cmdArgs, cmdStatus);
    case DEVICE_VID_DEC_TW2968_DRV:
        return Device_tw2968Control(dev->deviceHandle, cmd, cmdArgs, cmdStatus);
    default:
        return -1;
    }
}

// The entry of chip deviceNum, or null (with the assertion) when there is none.
Vcap_DeviceObj* entry(uint32_t deviceNum)
{
    // The range test is repeated below, so an assertion that returns still cannot lead to a read
    // outside the table.
    OSA_assertText(deviceNum < gVcapDeviceModuleContext.numDevices,
                   "deviceNum<gVcapDeviceModuleContext.numDevices");
    if (deviceNum >= gVcapDeviceModuleContext.numDevices || deviceNum >= VCAP_DEVICE_MAX)
        return nullptr;
    return &gVcapDeviceModuleContext.device[deviceNum];
}

// The cascade fields of an audio record for a board of numChannels inputs;
// index counts the chips programmed so far.
void setCascade(Device_AudioModePrm* prm, uint32_t numChannels, uint32_t index)
{
    // The cascade size is the number of four-input chips: 16 inputs give 4, so the third chip gets
    // index 2 of 4. For other totals the fields keep what the caller put there, which is zero for
    // both callers.
    if (numChannels == 8) {
        prm->cascadeIndex = index;
        prm->cascadeSize = 2;
    } else if (numChannels == 16) {
        prm->cascadeIndex = index;
        prm->cascadeSize = 4;
    } else if (numChannels == 4) {
        prm->cascadeIndex = 0;
        prm->cascadeSize = 1;
    }
}

}  // namespace

// A result of -1 can mean a bad device number, an entry without a handle or the driver's own
// failure.
int Vcap_deviceControl(uint32_t deviceNum, uint32_t cmd, void* cmdArgs, void* cmdStatus)
{
    Vcap_DeviceObj* dev = entry(deviceNum);
    return dev ? deviceCall(dev, cmd, cmdArgs, cmdStatus) : -1;
}

// Slots follow the order of prm, and a chip that fails keeps its slot, so later device numbers do
// not shift. The result is the status last stored in the chip loop; the audio commands at the end
// do not change it.
int Vcap_deviceCreate(const Vcap_DeviceCreatePrm* prm, uint32_t count)
{
    auto& ctx = gVcapDeviceModuleContext;
    // A new table replaces the old one: its chips are released first (an
    // automatic standard configures the decoders twice).
    Vcap_deviceDelete();
    // Also zeroes numDevices, so the early returns below leave an empty table. The handles must be
    // closed before this, or they would be lost.
    std::memset(&ctx, 0, sizeof ctx);
    if (count == 0)
        return 0;
    // The table and the status record have room for so many chips and inputs.
    if (!prm || count > VCAP_DEVICE_MAX) {
        std::printf(" VCAP: %u video decoder descriptions, at most %d fit !!!\n", count, VCAP_DEVICE_MAX);
        return -1;
    }
    uint32_t inputs = 0;
    for (uint32_t i = 0; i < count; i++) {
        inputs += prm[i].numChannels;
        // Both tests are needed: 4 inputs plus a count of 4294967294 wraps the sum to 2, and only
        // the per-chip test catches that.
        if (prm[i].numChannels > VCAP_MAX_VIDEO_SOURCES || inputs > VCAP_MAX_VIDEO_SOURCES) {
            std::printf(" VCAP: video decoders with more than %d inputs !!!\n", VCAP_MAX_VIDEO_SOURCES);
            return -1;
        }
    }
    ctx.numDevices = count;

    int status = 0;
    uint32_t totalChannels = 0;
    uint32_t pal = 0, ntsc = 0;
    uint32_t lastTvSystem = 0;
    for (uint32_t i = 0; i < count; i++) {
        Vcap_DeviceObj* dev = &ctx.device[i];
        totalChannels += prm[i].numChannels;
        const uint32_t addr = Device_getVidDecI2cAddr(prm[i].deviceId, prm[i].i2cAddrIndex);
        // Must come before the first deviceCall, which chooses the driver by the stored deviceId.
        dev->createPrm = prm[i];
        std::printf("Vcap_deviceCreate[%d]: createPrm.deviceId = 0x%X\n", static_cast<int>(i), prm[i].deviceId);
        std::printf("Vcap_deviceCreate[%d]: pDevice->deviceHandle = 0x%p\n", static_cast<int>(i), dev->deviceHandle);

        Device_VidDecCreateArgs args{};
        args.deviceI2cInstId = 1;
        args.numDevicesAtPort = 1;
        args.i2cAddr[0] = addr;
        args.i2cAddr[1] = 0;
        args.spare[0] = static_cast<uint32_t>(-1);
        args.spare[1] = 0;
        int32_t createStatus = 0;
        // An id without a case leaves the handle null from the memset, and the probe below then
        // returns -1.
        switch (prm[i].deviceId) {
        case DEVICE_VID_DEC_TVP5158_DRV:
            std::printf("Vcap_deviceCreate[%d]: DEVICE_VID_DEC_TVP5158_DRV\n", static_cast<int>(i));
            dev->deviceHandle = Device_tvp5158Create(prm[i].deviceId, i, &args, &createStatus);
            break;
        case DEVICE_VID_DEC_TW2868_DRV:
            std::printf("Vcap_deviceCreate[%d]: DEVICE_VID_DEC_TW2868_DRV\n", static_cast<int>(i));
            dev->deviceHandle = Device_tw2868Create(i & 0xff, &args);
            break;
        case DEVICE_VID_DEC_TW2968_DRV:
            std::printf("Vcap_deviceCreate[%d]: DEVICE_VID_DEC_TW2968_DRV\n", static_cast<int>(i));
            dev->deviceHandle = Device_tw2968Create(prm[i].deviceId, i, &args, &createStatus);
            break;
        default:
            break;
        }
        OSA_assertText(dev->deviceHandle != nullptr, "pDevice->deviceHandle!=NULL");

        Device_ChipInfo info{};
        uint32_t index = 0;
        // Reading the chip id shows whether a chip answers at this address. One that does not is
        // skipped here but keeps its handle if the driver gave one, so the audio loop still
        // addresses it.
        status = deviceCall(dev, DEVICE_CMD_GET_CHIP_ID, &index, &info);
        if (status < 0) {
            std::printf(" VCAP: DEVICE-%d (0x%02x): Device not found !!!\n", static_cast<int>(i), addr);
            continue;
        }
        std::printf(" VCAP: DEVICE-%d (0x%02x): Chip ID 0x%04x, Rev 0x%04x, Firmware 0x%04x !!!\n",
                    static_cast<int>(i), addr, info.chipId, info.chipRevision, info.firmwareVersion);

        deviceCall(dev, DEVICE_CMD_START, nullptr, nullptr);
        deviceCall(dev, DEVICE_CMD_RESET, nullptr, nullptr);

        std::printf(" VCAP: DEVICE-%d mode %d\n", static_cast<int>(i), static_cast<int>(prm[i].videoMode.tvSystem));
        // A copy, because the command takes a writable pointer and prm is const.
        Device_VideoModePrm mode = prm[i].videoMode;
        lastTvSystem = mode.tvSystem;
        status = deviceCall(dev, DEVICE_CMD_SET_VIDEO_MODE, &mode, nullptr);

        for (uint32_t n = 0; n < prm[i].numChannels; n++) {
            Device_VideoStatus vs{};
            uint32_t input = n;
            status = deviceCall(dev, DEVICE_CMD_GET_VIDEO_STATUS, &input, &vs);
            if (vs.isVideoDetect) {
                // The interval is in microseconds: 40000 gives 25 Hz and 33333 gives 30. An
                // interval of zero prints 0 instead of dividing by it.
                const uint32_t hz = vs.frameInterval ? 1000000u / vs.frameInterval : 0;
                std::printf(" VCAP: DEVICE-%d:%d (0x%02x): Detected video (%dx%d@%dHz, %d) !!!\n",
                            static_cast<int>(i), static_cast<int>(n), addr, static_cast<int>(vs.frameWidth),
                            static_cast<int>(vs.frameHeight), static_cast<int>(hz), static_cast<int>(vs.isInterlaced));
                // 288 lines are one field of a 576-line picture; every other height counts as
                // ntsc.
                if (vs.frameHeight == 288)
                    pal++;
                else
                    ntsc++;
            } else {
                std::printf(" VCAP: DEVICE-%d:%d (0x%02x):  NO Video Detected !!!\n", static_cast<int>(i),
                            static_cast<int>(n), addr);
            }
        }
    }

    // The majority of detected inputs decides: 3 against 1 gives PAL, a tie of 2 and 2 does not.
    // With no signal on any input, the standard configured for the last chip that answered
    // decides.
    const uint16_t isPal = (pal + ntsc) ? (pal > ntsc ? 1 : 0) : (lastTvSystem == DEVICE_STD_625 ? 1 : 0);
    for (uint32_t i = 0; i < count; i++)
        ctx.device[i].isPalMode = isPal;

    // One record serves all chips; only its cascade fields change between them.
    Device_AudioModePrm audio{};
    audio.deviceNum = 0;
    audio.numChannels = totalChannels;
    audio.sampleRate = 16000;
    audio.modeFlag0 = 1;
    audio.volume = 5;
    // Counts only chips with a handle, so the cascade has no gaps: with chips 0 and 2 open they
    // get indexes 0 and 1.
    uint32_t programmed = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (!ctx.device[i].deviceHandle)
            continue;
        setCascade(&audio, totalChannels, programmed++);
        deviceCall(&ctx.device[i], DEVICE_CMD_SET_AUDIO_MODE, &audio, nullptr);
    }
    return status;
}

// Clearing each handle makes a second call harmless. numDevices stays, so the entries remain but
// answer -1 to commands.
int Vcap_deviceDelete()
{
    auto& ctx = gVcapDeviceModuleContext;
    int status = 0;
    for (uint32_t i = 0; i < ctx.numDevices && i < VCAP_DEVICE_MAX; i++) {
        Vcap_DeviceObj* dev = &ctx.device[i];
        if (!dev->deviceHandle)
            continue;
        switch (dev->createPrm.deviceId) {
        case DEVICE_VID_DEC_TVP5158_DRV: status |= Device_tvp5158Delete(dev->deviceHandle); break;
        case DEVICE_VID_DEC_TW2868_DRV: status |= Device_tw2868Delete(dev->deviceHandle); break;
        case DEVICE_VID_DEC_TW2968_DRV: status |= Device_tw2968Delete(dev->deviceHandle); break;
        default: break;
        }
        dev->deviceHandle = nullptr;
    }
    return status;
}

// Results are ORed, so one entry without a handle makes the whole result -1 although the other
// chips did get the command.
static int allChips(uint32_t cmd)
{
    auto& ctx = gVcapDeviceModuleContext;
    int status = 0;
    for (uint32_t i = 0; i < ctx.numDevices && i < VCAP_DEVICE_MAX; i++)
        status |= deviceCall(&ctx.device[i], cmd, nullptr, nullptr);
    return status;
}

int Vcap_deviceStart() { return allChips(DEVICE_CMD_START); }

// Handles and parameters stay in the table, so Vcap_deviceStart can follow without a new create.
int Vcap_deviceStop() { return allChips(DEVICE_CMD_STOP); }

// Flattens the inputs of all chips into one list. With four inputs per chip, entry 5 is chId 1 of
// deviceIndex 1. Driver results are ORed, and the list is filled even when some fail.
int Vcap_deviceGetVideoStatus(Vcap_VideoSourceStatus* status)
{
    if (!status)
        return -1;
    auto& ctx = gVcapDeviceModuleContext;
    int result = 0;
    uint32_t total = 0;
    for (uint32_t d = 0; d < ctx.numDevices && d < VCAP_DEVICE_MAX; d++) {
        Vcap_DeviceObj* dev = &ctx.device[d];
        result |= deviceCall(dev, DEVICE_CMD_CLEAR_IRQ, nullptr, nullptr);
        for (uint32_t n = 0; n < dev->createPrm.numChannels && total < VCAP_MAX_VIDEO_SOURCES; n++) {
            // Zeroed for each input, so a query that writes nothing is reported as no video, not
            // as the previous input's state.
            Device_VideoStatus vs{};
            uint32_t input = n;
            result |= deviceCall(dev, DEVICE_CMD_GET_VIDEO_STATUS, &input, &vs);
            Vcap_VideoSourceChStatus& e = status->chStatus[total++];
            e.chId = n;
            e.deviceIndex = d;
            e.isVideoDetect = vs.isVideoDetect;
            e.frameWidth = vs.frameWidth;
            e.frameHeight = vs.frameHeight;
            e.frameInterval = vs.frameInterval;
            e.isInterlaced = vs.isInterlaced;
        }
    }
    status->numChannels = total;
    return result;
}

// A standard other than 625 or 525 becomes automatic detection. The stored video mode is only
// copied, so the table keeps the standard given at creation.
int Vcap_deviceSetVideoSystem(uint32_t tvSystem)
{
    auto& ctx = gVcapDeviceModuleContext;
    int status = 0;
    for (uint32_t i = 0; i < ctx.numDevices && i < VCAP_DEVICE_MAX; i++) {
        Device_VideoModePrm mode = ctx.device[i].createPrm.videoMode;
        mode.tvSystem = tvSystem == DEVICE_STD_625 ? DEVICE_STD_625
                        : tvSystem == DEVICE_STD_525 ? DEVICE_STD_525
                                                     : DEVICE_STD_AUTO;
        status = deviceCall(&ctx.device[i], DEVICE_CMD_SET_VIDEO_SYSTEM, &mode, nullptr);
    }
    return status;
}

// numChannels is the total for the board, since setCascade derives the cascade size from it. The
// result is that of the last chip.
int Vcap_deviceSetAudioParams(uint32_t numChannels, uint32_t sampleRate, uint32_t volume)
{
    auto& ctx = gVcapDeviceModuleContext;
    Device_AudioModePrm audio{};
    audio.deviceNum = 0;
    audio.numChannels = numChannels;
    audio.sampleRate = sampleRate;
    audio.modeFlag0 = 1;
    audio.volume = volume;
    int status = 0;
    for (uint32_t i = 0; i < ctx.numDevices && i < VCAP_DEVICE_MAX; i++) {
        setCascade(&audio, numChannels, i);
        status = deviceCall(&ctx.device[i], DEVICE_CMD_SET_AUDIO_MODE, &audio, nullptr);
    }
    return status;
}

int Vcap_deviceSetChnVolume(uint32_t chId, uint32_t volume)
{
    // Eight channels belong to each entry here: chId 11 selects entry 1, while the record still
    // carries 11.
    Vcap_DeviceObj* dev = entry(chId >> 3);
    if (!dev)
        return -1;
    Device_AudioVolumePrm prm{chId, 0, volume};
    return deviceCall(dev, DEVICE_CMD_SET_AUDIO_VOLUME, &prm, nullptr);
}

// chId counts across all chips. A channel beyond the last chip, or an empty table, returns 0 with
// nothing sent.
int Vcap_deviceSetColor(int32_t contrast, int32_t brightness, int32_t saturation, int32_t hue, int32_t sharpness,
                        uint32_t chId)
{
    // A value outside 0 to 255 leaves that setting alone, so a caller can change one setting by
    // passing -1 for the others.
    auto inRange = [](int32_t v) { return v >= 0 && v <= 255 ? v : DEVICE_VALUE_UNCHANGED; };
    auto& ctx = gVcapDeviceModuleContext;
    if (ctx.numDevices == 0)
        return 0;
    uint32_t base = 0;
    uint32_t d = 0;
    // Finds the chip whose range holds chId: with four inputs each, chId 6 stops at entry 1 with
    // base 4 and becomes input 2 there.
    for (; d < ctx.numDevices && d < VCAP_DEVICE_MAX; d++) {
        const uint32_t next = base + ctx.device[d].createPrm.numChannels;
        if (chId < next)
            break;
        base = next;
    }
    if (d >= ctx.numDevices || d >= VCAP_DEVICE_MAX)
        return 0;
    Device_VideoColorPrm prm{};
    prm.chId = chId - base;
    prm.brightness = inRange(brightness);
    prm.contrast = inRange(contrast);
    prm.saturation = inRange(saturation);
    prm.sharpness = inRange(sharpness);
    prm.hue = inRange(hue);
    return deviceCall(&ctx.device[d], DEVICE_CMD_SET_VIDEO_COLOR, &prm, nullptr);
}

// Entry 0 speaks for all, because Vcap_deviceCreate gives every entry the same flag. It reads 0
// before any create.
uint16_t Vcap_deviceIsPalMode() { return gVcapDeviceModuleContext.device[0].isPalMode; }

uint32_t Vcap_deviceCount() { return gVcapDeviceModuleContext.numDevices; }

// The copy includes the driver handle, which is stale once Vcap_deviceDelete has run.
int Vcap_deviceGetObj(uint32_t index, Vcap_DeviceObj* obj)
{
    if (!obj || index >= gVcapDeviceModuleContext.numDevices || index >= VCAP_DEVICE_MAX)
        return -1;
    *obj = gVcapDeviceModuleContext.device[index];
    return 0;
}
