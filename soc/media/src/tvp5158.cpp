// TVP5158 four-input video decoder: firmware patch, output set-up, status,
// colour and audio, over I2C bus 2.
#include "device_drivers.h"
#include "osa.h"
#include "osa_i2c.h"

#include "boardsys/tvp5158.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

using namespace boardsys::tvp5158;

// State behind a Device_Handle. The last video mode is kept because outputSetup takes the TV
// system from here and not from an argument.
struct Tvp5158Obj {
    Device_VideoModePrm videoModeParams;
    Device_VidDecCreateArgs createArgs;
    OSA_I2cHndl i2cHandle;
};

// Marks the end of the output table. It must differ from every register address in it.
constexpr uint32_t kIndirectEnd = 0xFFFFFF;
constexpr uint32_t kPatchBase = 0x400000;
// Sizes two buffers on the stack of patchDownload, so raising it costs twice the increase in
// stack.
constexpr uint32_t kPatchChunk = 1024;

struct IndirectReg {
    uint32_t addr;
    uint8_t value;
};

// Entry i belongs to indirect register 0x403E50 + i, so the sixth value, 0x23, goes to 0x403E55.
// Order and count therefore matter.
constexpr uint8_t kOutputValues[] = {
    0x40, 0x00, 0x40, 0x00, 0x44, 0x23, 0x38, 0x10, 0x53, 0x23, 0x02, 0x00, 0x20, 0x00, 0x04, 0x04, 0x04, 0x04,
    0x10, 0xF8, 0x30, 0x20, 0x30, 0x3F, 0x3F, 0x3F, 0x0C, 0x0C, 0x80, 0x80, 0x08, 0x08, 0x08, 0x30, 0x08, 0x04,
    0x00, 0x10, 0x00, 0x00, 0x38, 0x00, 0x55, 0x03, 0x03, 0x00, 0x03, 0x00, 0x30, 0x30, 0x18, 0x0C,
};
// Catches an added or dropped value at build time, which would otherwise shift the registers after
// it or read past the array.
static_assert(sizeof kOutputValues == 0x84 - 0x50, "offsets 0x50..0x83");

// The output indirect registers, terminated by kIndirectEnd.
std::array<IndirectReg, 62> outputTable()
{
    // The size is exact: 52 consecutive registers, 9 single ones and the end marker make 62.
    // Another register needs a larger array.
    std::array<IndirectReg, 62> t{};
    size_t n = 0;
    for (uint32_t off = 0x50; off <= 0x83; off++)
        t[n++] = {0x403E00 + off, kOutputValues[off - 0x50]};
    const IndirectReg tail[] = {{0x403E95, 0x00}, {0x403E96, 0x00}, {0x403E9B, 0x3F}, {0x403EA2, 0x0C},
                                {0x403EA3, 0x10}, {0x403EA6, 0x0C}, {0x403EA7, 0x10}, {0x403EA8, 0x44},
                                {0x403EA9, 0x00}};
    for (const IndirectReg& r : tail)
        t[n++] = r;
    t[n] = {kIndirectEnd, 0};
    return t;
}

// The patch image streamed to the chip at reset.
const uint8_t* patchImage()
{
    // Built on the first call and kept for the life of the process, so the returned pointer stays
    // valid.
    static const auto image = [] {
        std::array<uint8_t, DEVICE_TVP5158_PATCH_SIZE> p{};
        uint32_t x = kChipId;
        for (auto& b : p) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 16);
        }
        return p;
    }();
    return image.data();
}

Tvp5158Obj* obj(Device_Handle h) { return static_cast<Tvp5158Obj*>(h); }

// Register traffic goes to this address. deviceAddr serves only the printed messages.
uint32_t firstAddr(const Tvp5158Obj* o) { return o->createArgs.i2cAddr[0]; }

// The address printed for device d of the port (two are stored).
uint32_t deviceAddr(const Tvp5158Obj* o, uint32_t d) { return o->createArgs.i2cAddr[d < 2 ? d : 0]; }

// Sends the pairs in list order as one write. The buffers hold 16 entries and nothing checks the
// length, so a longer list would overrun them; the longest one here has nine.
int writeRegs(Tvp5158Obj* o, std::initializer_list<std::pair<uint8_t, uint8_t>> regs)
{
    uint8_t addr[16], value[16];
    uint32_t n = 0;
    for (const auto& r : regs) {
        addr[n] = r.first;
        value[n++] = r.second;
    }
    return OSA_i2cWrite8(&o->i2cHandle, static_cast<uint16_t>(firstAddr(o)), addr, value, n) < 0 ? -1 : 0;
}

// Values come back in the order of regs, and the caller's buffer must have room for each of them.
// The limit of 16 applies here too.
int readRegs(Tvp5158Obj* o, std::initializer_list<uint8_t> regs, uint8_t* values)
{
    uint8_t addr[16];
    uint32_t n = 0;
    for (uint8_t r : regs)
        addr[n++] = r;
    return OSA_i2cRead8(&o->i2cHandle, static_cast<uint16_t>(firstAddr(o)), addr, values, n) < 0 ? -1 : 0;
}

// Reaches a 24-bit address through four direct registers. 0x403E50 is sent as 0x50, 0x3E, 0x40,
// and the data byte goes last so that the address is complete when it arrives.
int writeIndirect(Tvp5158Obj* o, uint32_t addr, uint8_t value)
{
    return writeRegs(o, {{kIndirectAddr0, static_cast<uint8_t>(addr)},
                         {kIndirectAddr1, static_cast<uint8_t>(addr >> 8)},
                         {kIndirectAddr2, static_cast<uint8_t>(addr >> 16)},
                         {kIndirectData, value}});
}

// Points the indirect address at addr without a data access.
int selectIndirect(Tvp5158Obj* o, uint32_t addr)
{
    return writeRegs(o, {{kIndirectAddr0, static_cast<uint8_t>(addr)},
                         {kIndirectAddr1, static_cast<uint8_t>(addr >> 8)},
                         {kIndirectAddr2, static_cast<uint8_t>(addr >> 16)}});
}

// Reads the identification into info; 0 or -1.
int readChipInfo(Tvp5158Obj* o, Device_ChipInfo* info)
{
    // Cleared first, so a failed read leaves zeros and not old contents.
    std::memset(info, 0, sizeof *info);
    uint8_t v[5] = {};
    if (readRegs(o, {kChipIdHigh, kChipIdLow, kRevision, kFirmwareHigh, kFirmwareLow}, v) < 0)
        return -1;
    // Both 16-bit numbers are read high byte first: 0x51 and 0x58 give 0x5158.
    info->chipId = static_cast<uint32_t>(v[0]) << 8 | v[1];
    info->chipRevision = v[2];
    info->firmwareVersion = static_cast<uint32_t>(v[3]) << 8 | v[4];
    return 0;
}

// A failed read is not reported separately; the line then shows zeros, as it does for a port
// without devices.
void printChipInfo(Tvp5158Obj* o, bool read)
{
    Device_ChipInfo info{};
    if (read && o->createArgs.numDevicesAtPort != 0)
        readChipInfo(o, &info);
    std::printf(" TVP5158: 0x%02x: %04x:%04x:%04x\n", firstAddr(o), info.chipId, info.chipRevision,
                info.firmwareVersion);
}

// Loads the patch unless the chip reports that it already runs, which makes repeated calls cheap.
// The control register is taken through three values around the transfer: bit 0 set before it,
// bits 0 and 1 set after it, then bit 0 cleared.
int patchDownload(Tvp5158Obj* o, uint32_t d)
{
    if (writeRegs(o, {{kWriteCores, kAllCores}}) < 0)
        return -1;
    // Only the address is set here, so that the next read of the data register returns the patch
    // control byte.
    if (selectIndirect(o, kPatchControl) < 0)
        return -1;
    uint8_t s = 0;
    const int readStatus = readRegs(o, {kIndirectData}, &s);
    if (readStatus < 0)
        return readStatus;
    if (s & kPatchRunning) {
        std::printf(" TVP5158: 0x%02x: Patch is already running.\n", deviceAddr(o, d));
        printChipInfo(o, true);
        return readStatus;
    }
    std::printf(" TVP5158: 0x%02x: Downloading patch ... \n", deviceAddr(o, d));
    // The other bits read from the chip are carried through all three writes. With s = 0 the
    // control register receives 0x01, 0x03 and then 0x02.
    const uint8_t held = static_cast<uint8_t>(s | 1);
    if (writeRegs(o, {{kWriteCores, kAllCores}}) < 0 || writeIndirect(o, kPatchControl, held) < 0 ||
        selectIndirect(o, kPatchBase) < 0)
        return -1;

    const uint8_t* patch = patchImage();
    uint8_t regs[kPatchChunk];
    uint8_t values[kPatchChunk];
    // Each entry names the same data register, so a list write becomes a byte stream into it. The
    // indirect address is set once, before the loop, and the chip has to advance it by itself.
    std::memset(regs, kPatchData, sizeof regs);
    for (uint32_t done = 0; done < DEVICE_TVP5158_PATCH_SIZE;) {
        // The last round sends what is left: 2500 bytes would go as 1024, 1024 and 452.
        uint32_t n = DEVICE_TVP5158_PATCH_SIZE - done;
        if (n > kPatchChunk)
            n = kPatchChunk;
        std::memcpy(values, patch + done, n);
        if (OSA_i2cWrite8(&o->i2cHandle, static_cast<uint16_t>(firstAddr(o)), regs, values, n) < 0)
            return -1;
        done += n;
    }

    if (writeIndirect(o, kPatchControl, static_cast<uint8_t>(held | 3)) < 0)
        return -1;
    const int status = writeIndirect(o, kPatchControl, static_cast<uint8_t>((held | 3) & ~1u));
    if (status < 0)
        return -1;
    // The version is read back only after this pause, which gives the chip time to come up with
    // the patch.
    Device_waitMsecs(300);
    std::printf(" TVP5158: 0x%02x: Downloading patch ... DONE !!!\n", deviceAddr(o, d));
    printChipInfo(o, true);
    return status;
}

// Stops at the first device that fails. The test before the decrement lets the unsigned counter
// end at zero and makes an empty port succeed without any access.
int patchAll(Tvp5158Obj* o)
{
    for (uint32_t d = o->createArgs.numDevicesAtPort; d-- > 0;) {
        const int status = patchDownload(o, d);
        if (status < 0)
            return status;
    }
    return 0;
}

// Changes only bits 0 and 2 of register 0xB2 and keeps the rest by reading it first: 0x20 becomes
// 0x25 on start and 0x20 again on stop. setVideoMode rewrites this register, so a start has to
// come after it.
int startStop(Tvp5158Obj* o, bool start)
{
    int status = 0;
    for (uint32_t d = o->createArgs.numDevicesAtPort; d-- > 0;) {
        uint8_t v = 0;
        if (writeRegs(o, {{kWriteCores, kAllCores}}) < 0 || readRegs(o, {0xB2}, &v) < 0)
            return -1;
        v = start ? static_cast<uint8_t>(v | 0x05) : static_cast<uint8_t>(v & 0xFA);
        status = writeRegs(o, {{0xB2, v}});
        if (status < 0)
            return -1;
    }
    return status;
}

// Works from the stored videoModeParams, so callers must store the new mode first. The first pass
// writes the indirect table and the second the direct registers; the returned status comes from
// the second.
int outputSetup(Tvp5158Obj* o)
{
    const uint32_t sys = o->videoModeParams.tvSystem;
    // Any system other than the two named ones is sent as code 0.
    const uint8_t code = sys == DEVICE_STD_525 ? 1 : sys == DEVICE_STD_625 ? 2 : 0;
    static const auto table = outputTable();
    for (uint32_t d = 0; d < o->createArgs.numDevicesAtPort; d++) {
        bool failed = writeRegs(o, {{kWriteCores, kAllCores}}) < 0;
        for (size_t i = 0; !failed && table[i].addr != kIndirectEnd; i++)
            failed = writeIndirect(o, table[i].addr, table[i].value) < 0;
        if (failed)
            break;
    }
    int status = 0;
    for (uint32_t d = o->createArgs.numDevicesAtPort; d-- > 0;) {
        if (writeRegs(o, {{kWriteCores, kAllCores}}) < 0 ||
            writeRegs(o, {{0x0D, code}, {0x60, 0x08}, {0x88, 0x03}, {0x89, 0x06}, {0x8B, 0x60}, {0xAE, 0x02},
                          {0xAF, 0x00}, {0xD5, 0x08}, {0x19, 0x21}}) < 0)
            return -1;
        uint8_t v[4];
        // Only the success of this read counts; the values are dropped.
        status = readRegs(o, {0x18, 0x19, 0x1B, 0x1C}, v);
    }
    return status;
}

// Patches the chip if needed, writes the mode registers, then runs outputSetup and the final write
// to 0xBA. Nothing is stored or configured if patching fails.
int setVideoMode(Tvp5158Obj* o, const Device_VideoModePrm* prm)
{
    if (!prm)
        return -1;
    const int patched = patchAll(o);
    if (patched < 0)
        return patched;
    // Has to come before outputSetup, which reads the TV system from this copy.
    o->videoModeParams = *prm;
    int status = 0;
    for (uint32_t d = o->createArgs.numDevicesAtPort; d-- > 0;) {
        // The capture mode fills the top two bits of register 0xB0; values not listed keep 0x80.
        uint8_t base = 0x80;
        switch (prm->captureMode) {
        case 0: base = 0x00; break;
        case 2: base = 0x40; break;
        case 7: base = 0xC0; break;
        default: break;
        }
        uint8_t b0 = 0x20;
        switch (prm->outputMode) {
        case 4: b0 = 0x03; break;
        case 5: b0 = 0x02; break;
        case 6: b0 = 0x00; break;
        case 38: b0 = 0x10; break;
        case 42: b0 = 0x23; break;
        case 43: b0 = 0x22; break;
        // Modes 44 and 45 are the ones that depend on the device: those after the first also get
        // bit 2, so 0x33 becomes 0x37.
        case 44: b0 = d == 0 ? 0x33 : 0x37; break;
        case 45: b0 = d == 0 ? 0x32 : 0x36; break;
        default: break;
        }
        // The base uses bits 6 and 7 and b0 stays below 0x40, so the sum cannot carry. Capture
        // mode 2 with output mode 44 on device 1 gives 0x40 + 0x37 = 0x77, and interface mode 1
        // turns that into 0x7F.
        uint8_t r0 = static_cast<uint8_t>(base + b0);
        if (prm->ifMode == 1)
            r0 |= 0x08;
        // Output flag 1 with capture mode 2 gives 0x50 | 0x07 = 0x57.
        const uint8_t r1 = static_cast<uint8_t>((prm->outputFlag == 1 ? 0x50 : 0x10) |
                                                (prm->captureMode == 2 ? 0x07 : prm->captureMode == 0 ? 0x01 : 0x00));
        if (writeRegs(o, {{kWriteCores, kAllCores}}) < 0)
            return -1;
        // 0x20 leaves bits 0 and 2 of 0xB2 clear, the two that startStop sets, so the output needs
        // a start command after each mode change.
        status = writeRegs(o, {{0xB0, r0}, {0xB1, r1}, {0xB2, 0x20}, {0x0E, 0xFF}});
        if (status < 0)
            return -1;
    }
    outputSetup(o);
    Device_waitMsecs(20);
    for (uint32_t d = o->createArgs.numDevicesAtPort; d-- > 0;) {
        if (writeRegs(o, {{kWriteCores, kAllCores}}) < 0 || writeRegs(o, {{0xBA, 0x01}}) < 0)
            break;
        Device_waitMsecs(20);
    }
    return status;
}

// Returns 0 for an input without signal as well, with the status all zero, so callers have to look
// at isVideoDetect and not only at the result.
int getVideoStatus(Tvp5158Obj* o, const uint32_t* input, Device_VideoStatus* st)
{
    if (!input || !st || *input > 15)
        return -1;
    std::memset(st, 0, sizeof *st);
    uint8_t v[3] = {};
    // The low two bits of the input pick the core to read from: input 6 selects core 2, mask 0x04.
    if (writeRegs(o, {{kReadCore, static_cast<uint8_t>(1u << (*input & 3))}}) < 0 ||
        readRegs(o, {kStatus1, kStatus2, kVideoStandard}, v) < 0)
        return -1;
    const uint8_t a = v[0], b = v[1], c = v[2];
    // Compared with the whole mask because all of its bits must be set; a plain nonzero test would
    // accept a partial lock.
    if ((a & kStatus1Locked) != kStatus1Locked || !(b & kStatus2SignalPresent))
        return 0;
    st->isVideoDetect = 1;
    st->isInterlaced = 1;
    // Microseconds per field, not per frame: 1/50 s is 20000 and 1/60 s about 16667. The heights
    // below are likewise lines of one field.
    st->frameInterval = (a & kStatus1Is50Hz) ? 20000 : 16667;
    st->frameWidth = 720;
    switch (c & 7) {
    case 2: case 3: case 4: case 7: st->frameHeight = 288; break;
    case 1: case 5: st->frameHeight = 240; break;
    default: st->frameHeight = 0; break;
    }
    return 0;
}

// Gathers the core selection and the changed controls into one list, so a single I2C call applies
// them.
int setColor(Tvp5158Obj* o, const Device_VideoColorPrm* prm)
{
    if (!prm || prm->chId > 15)
        return -1;
    uint8_t addr[5], value[5];
    uint32_t n = 0;
    // The selection must be the first entry, because the writes after it go to the cores it names.
    addr[n] = kWriteCores;
    value[n++] = static_cast<uint8_t>(1u << (prm->chId & 3));
    const std::pair<uint8_t, int32_t> controls[] = {
        {0x10, prm->brightness}, {0x11, prm->contrast}, {0x13, prm->saturation}, {0x14, prm->hue}};
    for (const auto& c : controls) {
        // Such a control is left out of the list and keeps its value in the chip. If all four are
        // unchanged, only the core selection is sent.
        if (c.second == DEVICE_VALUE_UNCHANGED)
            continue;
        addr[n] = c.first;
        // -1 stands for the middle value 0x80; anything else is cut to its low eight bits.
        value[n++] = c.second == -1 ? 0x80 : static_cast<uint8_t>(c.second);
    }
    return OSA_i2cWrite8(&o->i2cHandle, static_cast<uint16_t>(firstAddr(o)), addr, value, n) < 0 ? -1 : 0;
}

// Does not select a core, so the access works on whichever cores were selected last. Both arrays
// must hold numRegs entries, and a read overwrites regValue.
int regReadWrite(Tvp5158Obj* o, Device_RegRwPrm* prm, bool write)
{
    if (!prm || prm->deviceNum >= o->createArgs.numDevicesAtPort)
        return -1;
    const uint16_t a = static_cast<uint16_t>(firstAddr(o));
    const int r = write ? OSA_i2cWrite8(&o->i2cHandle, a, prm->regAddr, prm->regValue, prm->numRegs)
                        : OSA_i2cRead8(&o->i2cHandle, a, prm->regAddr, prm->regValue, prm->numRegs);
    return r < 0 ? -1 : 0;
}

int setCoreParams(Tvp5158Obj* o, const Device_CoreParamsPrm* prm)
{
    if (!prm || prm->chId > 15)
        return -1;
    // Bit 3 is always set, bit 0 is set when coreFlagA is zero, and bit 4 follows the low bit of
    // coreFlagB. A = 0 and B = 1 give 0x19.
    const uint8_t flags =
        static_cast<uint8_t>(0x08 | (prm->coreFlagA == 0 ? 0x01 : 0x00) | ((prm->coreFlagB & 1) ? 0x10 : 0x00));
    return writeRegs(o, {{kWriteCores, static_cast<uint8_t>(1u << (prm->chId & 3))},
                         {0x5C, static_cast<uint8_t>(prm->coreValue)},
                         {0x5D, flags}});
}

// Input k (0..3, 15 = all) at level volume & 0x0F.
int setAudioVolume(Tvp5158Obj* o, uint32_t k, uint32_t volume)
{
    if (k >= 20)
        return -1;
    // Any accepted number but 15 is reduced to an input of one chip, so 6 becomes 2.
    if (k != 15)
        k &= 3;
    const uint8_t level = static_cast<uint8_t>(volume & 0x0F);
    const uint32_t rounds = k == 15 ? o->createArgs.numDevicesAtPort : 1;
    int status = 0;
    for (uint32_t d = 0; d < rounds; d++) {
        uint8_t v[2] = {};
        if (writeRegs(o, {{kWriteCores, kAllCores}}) < 0 || readRegs(o, {0xC1, 0xC2}, v) < 0)
            return -1;
        // Each register holds two levels, the even input in the low half and the odd one in the
        // high half. Level 5 for input 3 turns 0x21 into 0x51; level 9 for all inputs writes 0x99
        // to both.
        switch (k) {
        case 0: v[0] = static_cast<uint8_t>((v[0] & 0xF0) | level); break;
        case 1: v[0] = static_cast<uint8_t>((v[0] & 0x0F) | level << 4); break;
        case 2: v[1] = static_cast<uint8_t>((v[1] & 0xF0) | level); break;
        case 3: v[1] = static_cast<uint8_t>((v[1] & 0x0F) | level << 4); break;
        default: v[0] = v[1] = static_cast<uint8_t>(level * 0x11); break;
        }
        if (writeRegs(o, {{0xC1, v[0]}, {0xC2, v[1]}}) < 0)
            return -1;
        uint8_t mute = 0;
        if (readRegs(o, {0xC5}, &mute) < 0)
            return -1;
        // Level 0 also sets the mute bit: 0x04 for input 2, 0x0F for all four.
        if (level == 0)
            mute |= static_cast<uint8_t>(k == 15 ? 0x0F : 1u << k);
        status = writeRegs(o, {{0xC5, mute}});
        if (status < 0)
            return -1;
    }
    return status;
}

// Writes the rate, cascade and flag registers, then leaves the level of all inputs to
// setAudioVolume, whose status it returns.
int setAudioMode(Tvp5158Obj* o, const Device_AudioModePrm* prm)
{
    if (!prm || prm->deviceNum >= o->createArgs.numDevicesAtPort)
        return -1;
    if (writeRegs(o, {{kWriteCores, kAllCores}}) < 0)
        return -1;
    // Bit 3 marks a chip that stands alone, with index 0 and a cascade size of at most 1. Flags 1,
    // 0, 1 on such a chip give 0x6C.
    const uint8_t c3 = static_cast<uint8_t>(0x40 | (prm->modeFlag0 & 1) << 5 | (prm->modeFlag1 & 1) << 4 |
                                            (prm->modeFlag2 & 1) << 2 |
                                            (prm->cascadeIndex == 0 && prm->cascadeSize <= 1 ? 0x08 : 0x00));
    if (writeRegs(o, {{0xC0, static_cast<uint8_t>(prm->sampleRate == 8000 ? 2 : 0)},
                      {0xC4, static_cast<uint8_t>(prm->cascadeSize <= 4 ? prm->cascadeSize : 1)},
                      {0xC8, static_cast<uint8_t>(prm->cascadeIndex & 3)},
                      {0xC3, c3}}) < 0)
        return -1;
    return setAudioVolume(o, 15, prm->volume);
}

}  // namespace

// The caller owns the returned handle and must release it with Device_tvp5158Delete. Without
// createStatus there is nowhere to report a result, so nothing is created.
Device_Handle Device_tvp5158Create(uint32_t deviceId, uint32_t instNum, const Device_VidDecCreateArgs* args,
                                   int32_t* createStatus)
{
    (void)deviceId;
    (void)instNum;
    if (!createStatus)
        return nullptr;
    *createStatus = 0;
    if (!args || args->deviceI2cInstId > 3 || args->numDevicesAtPort > 4) {
        *createStatus = -1;
        return nullptr;
    }
    auto* o = static_cast<Tvp5158Obj*>(std::calloc(1, sizeof(Tvp5158Obj)));
    if (!o) {
        *createStatus = -1;
        return nullptr;
    }
    // A copy, so the caller's arguments need not outlive the call.
    o->createArgs = *args;
    const int status = OSA_i2cOpen(&o->i2cHandle, OSA_I2C_BUS_BOARD);
    OSA_assertText(status == 0, "status==0");
    return o;
}

// Closes the bus before freeing the object that holds its handle. The handle must not be used
// afterwards.
int Device_tvp5158Delete(Device_Handle handle)
{
    if (!handle)
        return -1;
    OSA_i2cClose(&obj(handle)->i2cHandle);
    std::free(handle);
    return 0;
}

// The command decides what cmdArgs and cmdStatus must point to, and the casts cannot check it.
// Only the chip id and video status queries write to cmdStatus; unknown commands return -1.
int Device_tvp5158Control(Device_Handle handle, uint32_t cmd, void* cmdArgs, void* cmdStatus)
{
    Tvp5158Obj* o = obj(handle);
    if (!o)
        return -1;
    switch (cmd) {
    case DEVICE_CMD_START:
        return startStop(o, true);
    case DEVICE_CMD_STOP:
        return startStop(o, false);
    case DEVICE_CMD_GET_CHIP_ID: {
        auto* info = static_cast<Device_ChipInfo*>(cmdStatus);
        const auto* index = static_cast<const uint32_t*>(cmdArgs);
        if (!info)
            return -1;
        // Cleared before the index is checked, so a rejected index also leaves zeros for the
        // caller.
        std::memset(info, 0, sizeof *info);
        if (!index || *index >= o->createArgs.numDevicesAtPort)
            return -1;
        return readChipInfo(o, info);
    }
    case DEVICE_CMD_RESET:
        return patchAll(o);
    case DEVICE_CMD_SET_VIDEO_MODE:
        return setVideoMode(o, static_cast<const Device_VideoModePrm*>(cmdArgs));
    case DEVICE_CMD_SET_VIDEO_SYSTEM:
        if (!cmdArgs)
            return -1;
        // The whole structure replaces the stored mode, though outputSetup uses only its TV
        // system. The mode registers 0xB0 to 0xB2 are not touched.
        o->videoModeParams = *static_cast<const Device_VideoModePrm*>(cmdArgs);
        return outputSetup(o);
    case DEVICE_CMD_GET_VIDEO_STATUS:
        return getVideoStatus(o, static_cast<const uint32_t*>(cmdArgs), static_cast<Device_VideoStatus*>(cmdStatus));
    case DEVICE_CMD_SET_VIDEO_COLOR:
        return setColor(o, static_cast<const Device_VideoColorPrm*>(cmdArgs));
    case DEVICE_CMD_REG_WRITE:
        return regReadWrite(o, static_cast<Device_RegRwPrm*>(cmdArgs), true);
    case DEVICE_CMD_REG_READ:
        return regReadWrite(o, static_cast<Device_RegRwPrm*>(cmdArgs), false);
    case DEVICE_CMD_SET_CORE_PARAMS:
        return setCoreParams(o, static_cast<const Device_CoreParamsPrm*>(cmdArgs));
    case DEVICE_CMD_SET_AUDIO_MODE:
        return setAudioMode(o, static_cast<const Device_AudioModePrm*>(cmdArgs));
    default:
        return -1;
    }
}
