// SII9022A HDMI transmitter driver: identification, TPI set-up, video mode
// and AVI InfoFrame programming, start and stop.
#include "device_drivers.h"
#include "osa.h"
#include "osa_i2c.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Programs the transmitter through one I2C handle shared by all instances. Init opens the bus,
// create allocates an instance, prepares its cached register values and sets up the chip, and
// control then carries out commands on it. Setting a mode looks up a timing row, writes timing and
// InfoFrame, and finishes with values read back from the chip. The chosen output type is global
// rather than per instance, and it reaches the chip only with the next mode set. Instances need
// the bus open, so they are used between init and de-init.
struct ModeRow {
    uint32_t modeId, code, clock, rate, pixels, lines, a, b, c, d, e, deDelay, deTop, deWidth, deHeight;
};

// Within a row, a + deDelay + deWidth equals pixels, for example 110 + 260 + 1280 = 1650 for mode
// 9. The clock is in units of 10 kHz: 1650 * 750 * 60 is 74.25 MHz, stored as 7425. Modes 11 and
// 12 give deHeight for one field, 540 lines. Keep these relations when adding a row.
const ModeRow kModes[] = {
    {7, 3, 2700, 60, 858, 525, 16, 0, 62, 9, 6, 122, 36, 720, 480},
    {8, 18, 2700, 50, 864, 625, 12, 0, 64, 5, 5, 132, 44, 720, 576},
    {9, 4, 7425, 60, 1650, 750, 110, 0, 40, 5, 5, 260, 25, 1280, 720},
    {10, 19, 7425, 50, 1980, 750, 440, 0, 40, 5, 5, 260, 25, 1280, 720},
    {16, 34, 7425, 30, 2200, 1125, 88, 0, 44, 4, 5, 192, 41, 1920, 1080},
    {14, 16, 7425, 50, 2640, 1125, 528, 0, 44, 4, 5, 192, 41, 1920, 1080},
    {13, 16, 14850, 60, 2200, 1125, 88, 0, 44, 4, 5, 192, 41, 1920, 1080},
    {11, 5, 7425, 60, 2200, 1125, 88, 564, 44, 2, 5, 192, 20, 1920, 540},
    {12, 20, 7425, 50, 2640, 1125, 528, 564, 44, 2, 5, 192, 20, 1920, 540},
};

// Allocated with calloc and released with free, so the members must stay plain data for which zero
// is a valid start. syncReg, busReg and deReg are the driver's copies of registers 0x60, 0x08 and
// 0x63.
struct Sii9022aObj {
    uint32_t instNum;
    Device_Sii9022aCreateArgs args;
    uint32_t chipId[4];  // device id, product revision, TPI revision, HDCP revision
    uint8_t syncReg;
    uint8_t busReg;
    uint8_t deReg;
    uint32_t isRgb;
};

// One output type serves every instance, so changing it through one handle affects the next mode
// set on the others.
struct {
    OSA_I2cHndl i2c{-1};
    Sii9022aObj* objs[DEVICE_SII9022A_MAX_INST] = {};
    uint32_t outputType = 0;
} gSii9022a;

uint16_t addr(const Sii9022aObj* o) { return static_cast<uint16_t>(o->args.deviceI2cAddr); }

int readReg(const Sii9022aObj* o, uint8_t reg, uint8_t* value)
{
    return OSA_i2cRead8(&gSii9022a.i2c, addr(o), &reg, value, 1);
}

int writeReg(const Sii9022aObj* o, uint8_t reg, uint8_t value)
{
    return OSA_i2cWrite8(&gSii9022a.i2c, addr(o), &reg, &value, 1);
}

// Identification and TPI set-up after the TPI mode is entered; the first
// failing step ends it.
int setUp(Sii9022aObj* o)
{
    // The register list is explicit because 0x30 does not follow on from the other three; its
    // order gives the order of chipId.
    uint8_t regs[4] = {0x1B, 0x1C, 0x1D, 0x30};
    uint8_t ids[4] = {};
    int status = OSA_i2cRead8(&gSii9022a.i2c, addr(o), regs, ids, 4);
    if (status < 0)
        return status;
    for (int i = 0; i < 4; i++)
        o->chipId[i] = ids[i];
    uint8_t v = 0;
    // Read, change and write back, so that only the two low bits are cleared.
    if ((status = readReg(o, 0x1E, &v)) < 0 || (status = writeReg(o, 0x1E, v & ~0x03)) < 0)
        return status;
    // 0xBC and 0xBD are written before 0xBE is read and written back with bit 0 set. A failure
    // here returns before 0xBE is touched.
    if ((status = writeReg(o, 0xBC, 0x01)) < 0 || (status = writeReg(o, 0xBD, 0x82)) < 0)
        return status;
    if ((status = readReg(o, 0xBE, &v)) < 0 || (status = writeReg(o, 0xBE, v | 0x01)) < 0)
        return status;
    if ((status = writeReg(o, 0x08, o->busReg)) < 0 || (status = writeReg(o, 0x0B, 0x00)) < 0)
        return status;
    return writeReg(o, 0x60, o->syncReg);
}

// An unknown mode returns before the chip or the object is changed. After that, statuses are ORed
// together: a negative one keeps its sign bit, so later steps still run and the failure is not
// lost.
int setMode(Sii9022aObj* o, uint32_t modeId)
{
    const ModeRow* row = nullptr;
    // The loop does not stop at a match, so if two rows shared a modeId the last would win.
    for (const ModeRow& r : kModes)
        if (r.modeId == modeId)
            row = &r;
    if (!row) {
        std::printf("Unsupported mode\n");
        return OSA_EFAIL;
    }
    const uint32_t type = gSii9022a.outputType;
    // Control accepts types 0 to 3 only, which keeps this code within 0x10 to 0x13.
    const uint8_t outputCode = static_cast<uint8_t>(0x10 + type);
    o->isRgb = (type == 0 || type == 3) ? 1 : 0;

    int result = 0;
    const auto lo = [](uint32_t v) { return static_cast<uint8_t>(v & 0xFF); };
    if (o->args.syncType == 1) {
        // Bits 8 and 9 of the value share register 0x63 with other settings. For mode 14, a is 528
        // or 0x210: 0x10 goes to 0x62, and a deReg of 0x40 becomes 0x42.
        o->deReg = static_cast<uint8_t>((o->deReg & ~0x03) | ((row->a >> 8) & 0x03));
        // Registers and values pair up by position, so both lists and the count of 19 must change
        // together. Wide values go low byte first: clock 7425 is 0x1D01, giving 0x01 to register
        // 0x00 and 0x1D to 0x01.
        uint8_t regs[19] = {0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x00, 0x01,
                            0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
        uint8_t vals[19] = {lo(row->a),          o->deReg,           lo(row->b),        lo((row->b >> 8) & 0x0F),
                            lo(row->c),          lo((row->c >> 8) & 3), lo(row->d & 0x3F), lo(row->e & 0x3F),
                            lo(row->clock),      lo(row->clock >> 8), lo(row->rate),     lo(row->rate >> 8),
                            lo(row->pixels),     lo(row->pixels >> 8), lo(row->lines),   lo(row->lines >> 8),
                            o->busReg,           0x02,               outputCode};
        result |= OSA_i2cWrite8(&gSii9022a.i2c, addr(o), regs, vals, 19);
    } else if (o->args.syncType == 0) {
        // Same packing with the data enable delay: 260 is 0x104, so 0x62 gets 0x04 and a deReg of
        // 0x40 becomes 0x41. Register 0x65 is not part of this list, hence 18 entries.
        o->deReg = static_cast<uint8_t>((o->deReg & ~0x03) | ((row->deDelay >> 8) & 0x03));
        uint8_t regs[18] = {0x62, 0x63, 0x64, 0x66, 0x67, 0x68, 0x69, 0x00, 0x01,
                            0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
        uint8_t vals[18] = {lo(row->deDelay),  o->deReg,           lo(row->deTop),          lo(row->deWidth),
                            lo((row->deWidth >> 8) & 0x0F), lo(row->deHeight), lo((row->deHeight >> 8) & 7),
                            lo(row->clock),    lo(row->clock >> 8), lo(row->rate),          lo(row->rate >> 8),
                            lo(row->pixels),   lo(row->pixels >> 8), lo(row->lines),        lo(row->lines >> 8),
                            o->busReg,         0x00,               outputCode};
        result |= OSA_i2cWrite8(&gSii9022a.i2c, addr(o), regs, vals, 18);
    } else {
        result |= OSA_EFAIL;
    }

    // AVI InfoFrame.
    uint8_t regs[14] = {0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x0C};
    uint8_t vals[14] = {};
    // For type 3 the bytes stay zero, so a blank InfoFrame is written.
    if (type != 3) {
        vals[0] = o->isRgb ? 0x01 : 0x21;
        vals[1] = 0xA0;
        vals[2] = 0x00;
        vals[3] = static_cast<uint8_t>(row->code & 0x7F);
        // The checksum belongs to register 0x0C, the last in the list. Mode 9 with an RGB output
        // sums to 0x01 + 0xA0 + 0x04 = 0xA5, and 0x6F - 0xA5 cut to a byte is 0xCA. The other
        // bytes are zero and left out of the sum, so a new non-zero byte must be added to it.
        vals[13] = static_cast<uint8_t>((0x6F - (vals[0] + 0xA0 + vals[3])) & 0xFF);
    }
    result |= OSA_i2cWrite8(&gSii9022a.i2c, addr(o), regs, vals, 14);
    // Repeated so that 0x19, not 0x0C, is the last InfoFrame register written.
    result |= writeReg(o, 0x19, 0x00);

    const int de = writeReg(o, 0x63, o->deReg);
    const int sync = writeReg(o, 0x60, o->syncReg);
    result |= de | sync;
    // The read-back is worth doing only when both writes went through; the chip gets 5 ms before
    // it is asked.
    if (de >= 0 && sync >= 0) {
        OSA_waitMsecs(5);
        uint8_t v = 0;
        int r = readReg(o, 0x61, &v);
        if (r >= 0) {
            // The two low bits of 0x61 move to bits 4 and 5 of deReg, replacing those of the
            // previous mode. A reading of 2 turns 0x41 into 0x61.
            o->deReg = static_cast<uint8_t>((o->deReg & ~0x30) | ((v & 0x03) << 4));
            r = writeReg(o, 0x63, o->deReg);
        }
        result |= r;
    }
    return result;
}

}  // namespace

// Must run before an instance is created, since register access goes through the handle opened
// here.
int32_t Device_sii9022aInit()
{
    gSii9022a.outputType = 0;
    gSii9022a.i2c.fd = 0;
    const int retVal = OSA_i2cOpen(&gSii9022a.i2c, OSA_I2C_BUS_BOARD);
    if (retVal != 0)
        OSA_assertReport("sii9022a", "Device_sii9022aInit", 166, "retVal==0");
    return OSA_SOK;
}

int32_t Device_sii9022aDeInit()
{
    OSA_i2cClose(&gSii9022a.i2c);
    return OSA_SOK;
}

// createStatus is required: without it nothing is allocated. The caller owns the returned handle
// and gives it back through delete.
Device_Handle Device_sii9022aCreate(uint32_t, uint32_t instNum, const Device_Sii9022aCreateArgs* args,
                                    int32_t* createStatus)
{
    if (!createStatus)
        return nullptr;
    if (!args || args->deviceI2cInstId > DEVICE_I2C_INST_ID_MAX || instNum >= DEVICE_SII9022A_MAX_INST) {
        *createStatus = OSA_EFAIL;
        return nullptr;
    }
    auto* o = static_cast<Sii9022aObj*>(std::calloc(1, sizeof(Sii9022aObj)));
    if (!o)
        return nullptr;
    o->instNum = instNum;
    o->args = *args;
    gSii9022a.objs[instNum] = o;
    // Applies to existing instances too, as the type is shared.
    gSii9022a.outputType = 0;
    o->syncReg = args->syncType == 1 ? 0x84 : 0x04;
    // With syncType 1, pixelFlag turns 0x60 into 0x70. Otherwise the value is 0x70 either way,
    // because bit 0x10 is already set.
    o->busReg = static_cast<uint8_t>((args->syncType == 1 ? 0x60 : 0x70) | (args->pixelFlag ? 0x10 : 0));
    o->deReg = 0x40;

    bool tpi = false;
    // Up to five attempts at the write that enters TPI mode; set-up runs only once one has been
    // accepted.
    for (int attempt = 0; attempt < 5 && !tpi; attempt++)
        tpi = writeReg(o, 0xC7, 0x00) >= 0;
    if (tpi)
        setUp(o);
    *createStatus = OSA_SOK;
    return o;
}

// Works on memory only: the chip keeps its current register values, and the handle is invalid
// afterwards.
int32_t Device_sii9022aDelete(Device_Handle handle, void*)
{
    if (!handle)
        return OSA_EFAIL;
    for (Sii9022aObj*& entry : gSii9022a.objs)
        if (entry == handle)
            entry = nullptr;  // no dangling entry
    std::free(handle);
    return OSA_SOK;
}

int32_t Device_sii9022aControl(Device_Handle handle, uint32_t cmd, void* cmdArgs, void*)
{
    auto* o = static_cast<Sii9022aObj*>(handle);
    if (!o)
        return OSA_EFAIL;
    switch (cmd) {
    case DEVICE_CMD_START: {
        uint8_t v = 0;
        int r = readReg(o, 0x1A, &v);
        // The net effect is bit 4 cleared and bit 0 set, so 0x11 as left by stop becomes 0x01.
        r |= writeReg(o, 0x1A, static_cast<uint8_t>((v & 0xEE) | 0x01));
        r |= writeReg(o, 0x08, o->busReg);
        return r;
    }
    case DEVICE_CMD_STOP: {
        uint8_t v = 0;
        const int r = readReg(o, 0x1A, &v);
        // Without a good read there is no value to merge the stop bits into, so nothing is
        // written.
        if (r < 0)
            return r;
        return writeReg(o, 0x1A, static_cast<uint8_t>(v | 0x11));
    }
    case IOCTL_DEVICE_VIDEO_ENCODER_SET_MODE:
        if (!cmdArgs)
            return OSA_EFAIL;
        return setMode(o, *static_cast<const uint32_t*>(cmdArgs));
    case IOCTL_DEVICE_SII9022A_GET_DETAILED_CHIP_ID:
        if (!cmdArgs)
            return OSA_EFAIL;
        // The caller's buffer must hold four 32-bit words.
        std::memcpy(cmdArgs, o->chipId, sizeof o->chipId);
        return OSA_SOK;
    case IOCTL_DEVICE_SII9022A_QUERY_HPD: {
        if (!cmdArgs)
            return OSA_EFAIL;
        uint8_t v = 0;
        const int r = readReg(o, 0x3D, &v);
        auto* words = static_cast<uint32_t*>(cmdArgs);
        // The bits are masked but not shifted, so the three words are 0 or 1, 0 or 2, and 0 or 4:
        // test for non-zero. They are filled even when the read fails, so look at the return value
        // first.
        words[0] = v & 0x01;
        words[1] = v & 0x02;
        words[2] = v & 0x04;
        return r;
    }
    case DEVICE_CMD_SII9022A_SET_OUTPUT: {
        if (!cmdArgs) {
            std::printf("Sii9022A: Null Pointer\n");
            return OSA_EFAIL;
        }
        const uint32_t type = *static_cast<const uint32_t*>(cmdArgs);
        if (type > 3) {
            std::printf("Sii9022A: Wrong output Type\n");
            return OSA_EFAIL;
        }
        // Only stored here; the chip sees it at the next mode set.
        gSii9022a.outputType = type;
        return OSA_SOK;
    }
    case DEVICE_CMD_SII9022A_GET_OUTPUT:
        if (!cmdArgs) {
            std::printf("Sii9022A: Null Pointer\n");
            return OSA_EFAIL;
        }
        *static_cast<uint32_t*>(cmdArgs) = gSii9022a.outputType;
        return OSA_SOK;
    default:
        return OSA_EFAIL;
    }
}
