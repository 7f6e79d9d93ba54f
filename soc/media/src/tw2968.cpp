// TW2968 eight-input video decoder (960-pixel inputs): start, stop, identity,
// reset, mode and status; colour is accepted without effect.
#include "device_drivers.h"
#include "osa.h"
#include "osa_i2c.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

// Drives the chip through one heap object that holds an open I2C handle and a copy of the creation
// arguments. Create makes it, Control runs commands on it, and Delete closes the handle and frees
// it. Most commands first set the page in register 0x40 and then use registers on that page, while
// raw register access uses the page as it stands. The page is state in the chip and no lock is
// taken here, so callers must not run two commands on one chip at once.
struct Tw2968Obj {
    OSA_I2cHndl i2cHandle;
    Device_VidDecCreateArgs createArgs;
    uint16_t is960Mode;
};

// The local arrays limit a list to 16 pairs; the longest, in setVideoMode, has 15. A negative
// transfer result becomes -1 and anything else 0.
int writeRegs(Tw2968Obj* o, std::initializer_list<std::pair<uint8_t, uint8_t>> regs)
{
    uint8_t r[16], v[16];
    uint32_t n = 0;
    for (const auto& p : regs) {
        r[n] = p.first;
        v[n++] = p.second;
    }
    return OSA_i2cWrite8(&o->i2cHandle, static_cast<uint16_t>(o->createArgs.i2cAddr[0]), r, v, n) < 0 ? -1 : 0;
}

int page(Tw2968Obj* o, uint8_t p) { return writeRegs(o, {{0x40, p}}); }

int getVideoStatus(Tw2968Obj* o, const uint32_t* input, Device_VideoStatus* st)
{
    if (!input || !st)
        return -1;
    // Just the low three bits of the number count: bit 2 picks the page and bits 0..1 the slot, so
    // 9 reads input 1.
    const uint32_t n = *input;
    if (page(o, static_cast<uint8_t>((n >> 2) & 1)) < 0)
        return -1;
    // All three registers come from the same slot and are fetched in one transfer. Input 6 reads
    // 0x20, 0x2D and 0x2E on page 1.
    uint8_t regs[3] = {static_cast<uint8_t>(0x00 + 16 * (n & 3)), static_cast<uint8_t>(0x0D + 16 * (n & 3)),
                       static_cast<uint8_t>(0x0E + 16 * (n & 3))};
    uint8_t v[3] = {};
    if (OSA_i2cRead8(&o->i2cHandle, static_cast<uint16_t>(o->createArgs.i2cAddr[0]), regs, v, 3) < 0)
        return -1;
    const uint8_t s = v[0], f = v[1], m = v[2];
    // Cleared after the read has succeeded, so an input without video returns zeros and a failed
    // transfer leaves the caller's record alone.
    st->isVideoDetect = st->frameWidth = st->frameHeight = st->frameInterval = st->isInterlaced = 0;
    // Bits 6, 5 and 3 must all be set: 0x68 counts as video, 0x48 does not.
    if ((s & 0x68) != 0x68)
        return 0;
    st->isVideoDetect = 1;
    st->isInterlaced = (f & 0x08) ? 0 : 1;
    st->frameInterval = (s & 0x01) ? 20000 : 16667;
    st->frameWidth = 960;
    // Codes 2 and 7 leave the height at 0 with isVideoDetect still 1, so a caller has to allow for
    // that pair.
    switch ((m >> 4) & 7) {
    case 1: case 4: case 5: case 6: st->frameHeight = 288; break;
    case 0: case 3: st->frameHeight = 240; break;
    default: st->frameHeight = 0; break;
    }
    return 0;
}

// The parameters are tested for null and not used further: the same register values are written
// for any tvSystem.
int setVideoMode(Tw2968Obj* o, const Device_VideoModePrm* prm)
{
    if (!prm)
        return -1;
    if (page(o, 0) < 0)
        return -1;
    const int status = writeRegs(o, {{0x65, 0x10}, {0x66, 0x32}, {0x6F, 0xF9}, {0x96, 0xE6}, {0x9E, 0x72},
                                     {0x9F, 0x33}, {0xCC, 0xFF}, {0xCD, 0xFF}, {0xE7, 0xAA}, {0xF9, 0x43},
                                     {0xFB, 0x8F}, {0xEA, 0x10}, {0xEB, 0x32}, {0xEC, 0x54}, {0xED, 0x76}});
    if (status < 0)
        return -1;
    // Input 5 is slot 1 of page 1, so its registers are 0x17, 0x1B and 0x18. The chip ends on page
    // 1.
    for (uint32_t n = 0; n < 8; n++) {
        const uint8_t p = static_cast<uint8_t>(n >> 2);
        const uint8_t base = static_cast<uint8_t>(16 * (n & 3));
        page(o, p);
        writeRegs(o, {{static_cast<uint8_t>(base + 0x07), 0x13}, {static_cast<uint8_t>(base + 0x0B), 0xC0}});
        page(o, p);
        writeRegs(o, {{static_cast<uint8_t>(base + 0x08), 0x18}});
        page(o, p);
    }
    return status;
}

// One path for both directions; on a read, regValue must have room for numRegs bytes.
int regReadWrite(Tw2968Obj* o, Device_RegRwPrm* prm, bool write)
{
    if (!prm)
        return -1;
    const uint16_t a = static_cast<uint16_t>(o->createArgs.i2cAddr[0]);
    const int r = write ? OSA_i2cWrite8(&o->i2cHandle, a, prm->regAddr, prm->regValue, prm->numRegs)
                        : OSA_i2cRead8(&o->i2cHandle, a, prm->regAddr, prm->regValue, prm->numRegs);
    return r < 0 ? -1 : 0;
}

}  // namespace

Device_Handle Device_tw2968Create(uint32_t deviceId, uint32_t instNum, const Device_VidDecCreateArgs* args,
                                  int32_t* createStatus)
{
    (void)deviceId;
    (void)instNum;
    // Failure is reported through createStatus as well as the null return, so without it nothing
    // is attempted.
    if (!createStatus)
        return nullptr;
    *createStatus = 0;
    // Instance ids 0..3 pass, and numDevicesAtPort may be 0 or 1.
    if (!args || args->deviceI2cInstId > 3 || args->numDevicesAtPort >= 2) {
        *createStatus = -1;
        return nullptr;
    }
    auto* o = static_cast<Tw2968Obj*>(std::calloc(1, sizeof(Tw2968Obj)));
    if (!o) {
        *createStatus = -1;
        return nullptr;
    }
    o->createArgs = *args;
    // The object already exists at this point, so a failed open has to free it.
    if (OSA_i2cOpen(&o->i2cHandle, OSA_I2C_BUS_BOARD) != OSA_SOK) {
        std::free(o);
        *createStatus = -1;
        return nullptr;
    }
    o->is960Mode = 1;
    return o;
}

int Device_tw2968Delete(Device_Handle handle)
{
    auto* o = static_cast<Tw2968Obj*>(handle);
    if (!o)
        return -1;
    // The handle is stored in the object, so it must be closed before the memory goes.
    OSA_i2cClose(&o->i2cHandle);
    std::free(o);
    return 0;
}

int Device_tw2968Control(Device_Handle handle, uint32_t cmd, void* cmdArgs, void* cmdStatus)
{
    auto* o = static_cast<Tw2968Obj*>(handle);
    if (!o)
        return -1;
    switch (cmd) {
    case DEVICE_CMD_START:
        // Start and stop write the same register on page 0, with 0x4A and 0x30.
        return page(o, 0) < 0 ? -1 : writeRegs(o, {{0xFA, 0x4A}});
    case DEVICE_CMD_STOP:
        return page(o, 0) < 0 ? -1 : writeRegs(o, {{0xFA, 0x30}});
    case DEVICE_CMD_GET_CHIP_ID: {
        auto* info = static_cast<Device_ChipInfo*>(cmdStatus);
        if (!info)
            return -1;
        if (page(o, 0) < 0)
            return -1;
        uint8_t regs[2] = {0xFE, 0xFF};
        uint8_t v[2] = {};
        if (OSA_i2cRead8(&o->i2cHandle, static_cast<uint16_t>(o->createArgs.i2cAddr[0]), regs, v, 2) < 0)
            return -1;
        // Bytes 0x80 and 0x1A give 3 | 64 = 67 as the id and 2 as the revision. The id is passed
        // on without a comparison, so judging it is up to the caller.
        info->chipId = static_cast<uint32_t>(v[1] >> 3) | static_cast<uint32_t>(v[0] >> 6) << 5;
        info->chipRevision = v[1] & 7;
        info->firmwareVersion = 0;
        return 0;
    }
    case DEVICE_CMD_RESET: {
        // The first failure ends the chain. 0x80 is written on page 0 and then on page 1, and the
        // wait follows just when both writes went through.
        if (page(o, 0) < 0 || writeRegs(o, {{0x80, 0xBF}}) < 0 || page(o, 1) < 0)
            return -1;
        const int status = writeRegs(o, {{0x80, 0x0F}});
        if (status < 0)
            return -1;
        Device_waitMsecs(100);
        return status;
    }
    case DEVICE_CMD_SET_VIDEO_MODE:
        return setVideoMode(o, static_cast<const Device_VideoModePrm*>(cmdArgs));
    case DEVICE_CMD_GET_VIDEO_STATUS:
        return getVideoStatus(o, static_cast<const uint32_t*>(cmdArgs), static_cast<Device_VideoStatus*>(cmdStatus));
    case DEVICE_CMD_SET_VIDEO_COLOR:
        // Nothing is sent, but a null record is still an error.
        return cmdArgs ? 0 : -1;
    case DEVICE_CMD_REG_WRITE:
        return regReadWrite(o, static_cast<Device_RegRwPrm*>(cmdArgs), true);
    case DEVICE_CMD_REG_READ:
        return regReadWrite(o, static_cast<Device_RegRwPrm*>(cmdArgs), false);
    default:
        return -1;
    }
}
