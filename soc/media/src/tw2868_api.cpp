// TW2868 eight-input video decoder with audio: create, delete and the
// device commands, serialised per chip.
#include "tw2868_priv.h"

#include "osa.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

// The register of input n (0..7) on its page.
uint8_t inputReg(uint32_t n, uint8_t reg) { return static_cast<uint8_t>(reg + 16 * (n & 3)); }

// Bit 2 of the input number is the page and bits 0..1 are the slot on it: input 6 is on page 1 in
// slot 2, so inputReg adds 32 to its register. The chip stays on the page chosen last, so this
// call has to come before any access through inputReg.
int selectInputPage(Device_Tw2868Obj* pObj, uint32_t n) { return Device_tw2868SelectPage(pObj, (n >> 2) & 1); }

// Splits the pairs into the parallel address and value arrays that the block write takes. A list
// may hold at most 16 pairs, the size of the two local arrays.
int blockWrite(Device_Tw2868Obj* pObj, std::initializer_list<std::pair<uint8_t, uint8_t>> regs)
{
    uint8_t r[16], v[16];
    uint32_t n = 0;
    for (const auto& p : regs) {
        r[n] = p.first;
        v[n++] = p.second;
    }
    return Device_tw2868_write_block(pObj, r, v, n);
}

// The two pages give the same address different meanings, so 0x60 and 0x65 appear in both lists
// with different values and each list must follow its own page select. The chip is left on page 1,
// which matters to a raw register command that comes next.
int start(Device_Tw2868Obj* pObj)
{
    Device_tw2868SelectPage(pObj, 0);
    int status = blockWrite(pObj, {{0x60, 0x15}, {0x61, 0x13}, {0x65, 0x09}, {0x8F, 0x02}, {0xFA, 0x6E},
                                   {0xFB, 0x23}, {0x96, 0xE6}, {0x9E, 0x72}});
    Device_tw2868SelectPage(pObj, 1);
    status |= blockWrite(pObj, {{0x60, 0xAA}, {0x65, 0x10}, {0x66, 0x32}, {0x63, 0x54}, {0x64, 0x76}, {0x96, 0xE6}});
    return status;
}

// Register 0x40 is written directly to get page 0, and it must go first because 0xFA and 0x60 are
// then taken on that page. A failed write does not stop the later ones; the statuses are ORed
// together.
int Device_tw2868Stop(Device_Tw2868Obj* pObj)
{
    int status = Device_tw2868_write_register(pObj, 0x40, 0);
    status |= Device_tw2868_write_register(pObj, 0xFA, 0x30);
    status |= Device_tw2868_write_register(pObj, 0x60, 0x40);
    return status;
}

// A chip that answers with another id is not a TW2868: -1.
int Device_tw2868GetChipId(Device_Tw2868Obj* pObj, Device_ChipInfo* pStatus)
{
    OSA_assert(pStatus);
    if (!pStatus)
        return -1;
    uint8_t hi = 0, lo = 0;
    int status = Device_tw2868SelectPage(pObj, 0);
    status |= Device_tw2868_read_register(pObj, 0xFE, &hi);
    status |= Device_tw2868_read_register(pObj, 0xFF, &lo);
    // The id has seven bits: the top five of register 0xFF give bits 0..4 and the top two of 0xFE
    // give bits 5..6. With hi 0x40 and lo 0x41 this is 8 | 32 = 40, and the low three bits of lo
    // make the revision 1.
    pStatus->chipId = static_cast<uint32_t>(lo >> 3) | static_cast<uint32_t>(hi >> 6) << 5;
    pStatus->chipRevision = lo & 7;
    pStatus->firmwareVersion = 0;
    // The fields are already filled here, from zeros or partial reads if a transfer failed, so a
    // caller may use them as the chip's identity just when the call succeeds. On a foreign chip
    // they still show the id that was read.
    if (status != OSA_SOK)
        return status;
    OSA_assert(pStatus->chipId == DEVICE_TW2868_CHIP_ID);
    return pStatus->chipId == DEVICE_TW2868_CHIP_ID ? status : -1;
}

// Writes register 0x80 once on each page, 0x7F on page 0 and then 0x0F on page 1, where the chip
// is left.
int Device_tw2868Reset(Device_Tw2868Obj* pObj)
{
    int status = Device_tw2868_write_register(pObj, 0x40, 0);
    status |= Device_tw2868_write_register(pObj, 0x80, 0x7F);
    status |= Device_tw2868_write_register(pObj, 0x40, 1);
    status |= Device_tw2868_write_register(pObj, 0x80, 0x0F);
    // The wait runs whatever the writes returned, and with the lock of Device_tw2868Control held,
    // so other commands on this object are held up for the 200 ms too.
    Device_waitMsecs(200);
    return status;
}

int Device_tw2868SetVideoMode(Device_Tw2868Obj* pObj, const Device_VideoModePrm* pPrm)
{
    OSA_assert(pPrm);
    if (!pPrm)
        return -1;
    // These defaults serve a tvSystem that is neither 625 nor 525. The 525 case changes the value
    // for 0x0E alone and shares the other four, while 625 replaces all five.
    uint8_t standard = 0x0F, r07 = 0x02, r09 = 0xF0, r0a = 0x08, r08 = 0x15;
    if (pPrm->tvSystem == DEVICE_STD_625) {
        standard = 0x09, r07 = 0x12, r09 = 0x20, r0a = 0x05, r08 = 0x18;
    } else if (pPrm->tvSystem == DEVICE_STD_525) {
        standard = 0x08;
    }
    // All eight inputs get the same settings. The page is selected again for each input, so input
    // 5 is written on page 1 with 0x07 becoming 0x17.
    for (uint32_t n = 0; n < 8; n++) {
        selectInputPage(pObj, n);
        // Without forceStd register 0x0E is not written, and the inputs keep the standard setting
        // they had.
        if (pPrm->forceStd)
            Device_tw2868_write_register(pObj, inputReg(n, 0x0E), standard);
        Device_tw2868_write_register(pObj, inputReg(n, 0x07), r07);
        Device_tw2868_write_register(pObj, inputReg(n, 0x0B), 0xD0);
        Device_tw2868_write_register(pObj, inputReg(n, 0x09), r09);
        Device_tw2868_write_register(pObj, inputReg(n, 0x0A), r0a);
        Device_tw2868_write_register(pObj, inputReg(n, 0x08), r08);
    }
    // Just device 0 programs 0x4B and 0x41. The loop ends on page 1, so page 0 has to be selected
    // again first. setOutputStd writes the same two registers, and the later of the two commands
    // wins.
    if (pObj->deviceNum == 0) {
        if (Device_tw2868SelectPage(pObj, 0) < 0)
            return -1;
        blockWrite(pObj, {{0x4B, 0x20}, {0x41, static_cast<uint8_t>(pPrm->tvSystem == DEVICE_STD_625 ? 0xD4 : 0x40)}});
    }
    return -1;
}

int Device_tw2868GetVideoStatus(Device_Tw2868Obj* pObj, const uint32_t* pPrm, Device_VideoStatus* pStatus)
{
    OSA_assert(pPrm);
    OSA_assert(pStatus);
    if (!pPrm || !pStatus)
        return -1;
    // Larger numbers wrap instead of failing: 9 is read as input 1, and chId reports that wrapped
    // number.
    const uint32_t n = *pPrm & 7;
    uint8_t s = 0, f = 0, m = 0;
    selectInputPage(pObj, n);
    int status = Device_tw2868_read_register(pObj, inputReg(n, 0x00), &s);
    status |= Device_tw2868_read_register(pObj, inputReg(n, 0x0D), &f);
    status |= Device_tw2868_read_register(pObj, inputReg(n, 0x0E), &m);
    // chId is set before the status test, so it is the one field filled in when a read fails; the
    // others keep what the caller had in them.
    pStatus->chId = n;
    if (status != OSA_SOK)
        return status;
    // Video counts as present when bit 7 is clear and bits 6 and 3 are both set: 0x48 passes,
    // while 0xC8 and 0x40 do not. A missing signal is a normal result, with zeroed fields and a
    // return of 0.
    if ((s & 0x80) || (s & 0x48) != 0x48) {
        pStatus->isVideoDetect = 0;
        pStatus->frameWidth = 0;
        pStatus->frameHeight = 0;
        pStatus->frameInterval = 0;
        pStatus->isInterlaced = 0;
        return 0;
    }
    pStatus->isVideoDetect = 1;
    pStatus->frameWidth = 720;
    pStatus->isInterlaced = (f & 0x08) ? 0 : 1;
    // Read as microseconds, the two values are 1/50 and 1/60 of a second.
    pStatus->frameInterval = (s & 0x01) ? 20000 : 16667;
    // Bits 4..6 of register 0x0E choose the height, so 0x10 gives code 1 and 288 lines. Codes 2
    // and 7 give height 0 although isVideoDetect is 1, so a caller must not take detection to mean
    // a usable height.
    switch ((m >> 4) & 7) {
    case 1: case 4: case 5: case 6: pStatus->frameHeight = 288; break;
    case 0: case 3: pStatus->frameHeight = 240; break;
    default: pStatus->frameHeight = 0; break;
    }
    return 0;
}

// Values of DEVICE_VALUE_UNCHANGED leave their register as it is.
int Device_tw2868SetVideoColor(Device_Tw2868Obj* pObj, const Device_VideoColorPrm* pPrm)
{
    OSA_assert(pPrm);
    if (!pPrm)
        return -1;
    const uint32_t n = pPrm->chId & 7;
    selectInputPage(pObj, n);
    // Each row keeps the full 32-bit setting beside the byte made from it, because the comparison
    // with DEVICE_VALUE_UNCHANGED has to be done before the value is cut to eight bits. Brightness
    // and hue have their top bit flipped, so 128 is written as 0x00. A hue of 3 or less is raised
    // to 4, which gives 0x84. Sharpness 0xC0 shrinks to 0x0C. Saturation has two rows because it
    // goes to two registers.
    struct {
        uint8_t reg;
        int32_t value;
        uint8_t written;
    } writes[] = {
        {0x01, pPrm->brightness, static_cast<uint8_t>(pPrm->brightness ^ 0x80)},
        {0x02, pPrm->contrast, static_cast<uint8_t>(pPrm->contrast)},
        {0x06, pPrm->hue, static_cast<uint8_t>(pPrm->hue <= 3 ? 0x84 : (pPrm->hue ^ 0x80))},
        {0x04, pPrm->saturation, static_cast<uint8_t>(pPrm->saturation)},
        {0x05, pPrm->saturation, static_cast<uint8_t>(pPrm->saturation)},
        {0x03, pPrm->sharpness, static_cast<uint8_t>(pPrm->sharpness >> 4)},
    };
    int status = 0;
    // The byte of an unchanged setting was computed too, but it is dropped here. Both saturation
    // rows test the same value, so they are written or skipped together.
    for (const auto& w : writes)
        if (w.value != DEVICE_VALUE_UNCHANGED)
            status |= Device_tw2868_write_register(pObj, inputReg(n, w.reg), w.written);
    return status;
}

// Sends the caller's list as it stands, with no page select: the addresses mean whichever page
// register 0x40 holds at that moment. Other commands move the page, and the lock covers one
// command at a time, so a page set by an earlier command may have changed by now.
int Device_tw2868RegWrite(Device_Tw2868Obj* pObj, Device_RegRwPrm* pPrm)
{
    OSA_assert(pObj);
    OSA_assert(pPrm);
    if (!pObj || !pPrm)
        return -1;
    const int status =
        OSA_i2cWrite8(&pObj->i2cHandle, static_cast<uint16_t>(pObj->i2cAddr[0]), pPrm->regAddr, pPrm->regValue,
                      pPrm->numRegs);
    OSA_assert(OSA_SOK == status);
    return status == OSA_SOK ? 0 : -1;
}

// The record serves both ways: regAddr supplies the addresses and regValue receives the bytes, so
// it needs room for numRegs of them. As with RegWrite, the current page applies.
int Device_tw2868RegRead(Device_Tw2868Obj* pObj, Device_RegRwPrm* pPrm)
{
    OSA_assert(pObj);
    OSA_assert(pPrm);
    if (!pObj || !pPrm)
        return -1;
    const int status =
        OSA_i2cRead8(&pObj->i2cHandle, static_cast<uint16_t>(pObj->i2cAddr[0]), pPrm->regAddr, pPrm->regValue,
                     pPrm->numRegs);
    OSA_assert(OSA_SOK == status);
    return status == OSA_SOK ? 0 : -1;
}

int setOutputStd(Device_Tw2868Obj* pObj, const uint32_t* std625)
{
    // Other devices report success without touching the chip, so a caller can send this command to
    // every device alike.
    if (pObj->deviceNum != 0)
        return 0;
    Device_tw2868SelectPage(pObj, 0);
    // Just the value 1 selects the 625-line setting. A null pointer is allowed here and gives
    // 0x40, as any other value does.
    const bool pal = std625 && *std625 == 1;
    return blockWrite(pObj, {{0x4B, 0x20}, {0x41, static_cast<uint8_t>(pal ? 0xD4 : 0x40)}});
}

int setAudioMode(Device_Tw2868Obj* pObj, const Device_AudioModePrm* pPrm)
{
    // Create accepts numDevicesAtPort of 1 alone, so the one deviceNum that passes is 0.
    if (!pPrm || pPrm->deviceNum >= pObj->numDevicesAtPort)
        return -1;
    uint8_t rate = 0;
    // The rate is settled before the first register access, so an unsupported one such as 22050 is
    // refused with the chip unchanged.
    switch (pPrm->sampleRate) {
    case 8000: rate = 8; break;
    case 16000: rate = 9; break;
    case 32000: rate = 10; break;
    case 44100: rate = 11; break;
    case 48000: rate = 12; break;
    default: return -1;
    }
    const int page = Device_tw2868SelectPage(pObj, 0);
    if (page < 0)
        return page;
    // Starts from 0xC8, adds 1 or 2 for modeFlag0, and adds 0x30 for a chip at address 0x28. With
    // modeFlag0 set, address 0x28 gives 0xF9 and other addresses give 0xC9.
    const uint8_t db =
        static_cast<uint8_t>(0xC8 | (pPrm->modeFlag0 ? 1 : 2) | (pObj->i2cAddr[0] == 0x28 ? 0x30 : 0x00));
    return blockWrite(pObj, {{0xCF, 0x80},
                             {0xD2, static_cast<uint8_t>(pPrm->modeFlag1 ? 0x43 : 0x03)},
                             {0xDB, db},
                             {0xDC, static_cast<uint8_t>(pPrm->modeFlag2 ? 0x80 : 0x00)},
                             {0x70, rate},
                             {0x71, 0x40},
                             {0xE0, 0x10}});
}

int setAudioVolume(Device_Tw2868Obj* pObj, const Device_AudioVolumePrm* pPrm)
{
    if (!pPrm)
        return -1;
    // The output level sits in the high half of 0xDF, so the volume keeps its upper four bits in
    // place and the lower half is written as zero.
    if (pPrm->isOutput) {
        Device_tw2868SelectPage(pObj, 0);
        Device_tw2868_write_register(pObj, 0xDF, static_cast<uint8_t>(pPrm->volume & 0xF0));
        return 0;
    }
    // Two channels share a register: bit 2 of chId picks the page, bit 1 picks 0xD0 or 0xD1, and
    // bit 0 the low or high half. Channel 7 is the high half of 0xD1 on page 1.
    Device_tw2868SelectPage(pObj, (pPrm->chId >> 2) & 1);
    const uint8_t reg = (pPrm->chId & 2) ? 0xD1 : 0xD0;
    uint8_t v = 0;
    Device_tw2868_read_register(pObj, reg, &v);
    const uint8_t level = static_cast<uint8_t>((pPrm->volume >> 4) & 0x0F);
    // Only this channel's half changes; the neighbour's is written back as read. With v 0x35 and
    // volume 0xA5 the level is 0xA, so an odd channel gives 0xA5 and an even one 0x3A.
    v = (pPrm->chId & 1) ? static_cast<uint8_t>((v & 0x0F) | level << 4) : static_cast<uint8_t>((v & 0xF0) | level);
    Device_tw2868_write_register(pObj, reg, v);
    return 0;
}

int setAudioGain(Device_Tw2868Obj* pObj, const Device_AudioGainPrm* pPrm)
{
    if (!pPrm)
        return -1;
    const uint32_t k = pPrm->chId & 7;
    const uint32_t j = k & 3;
    int status = Device_tw2868SelectPage(pObj, k >> 2);
    // Each step stops on failure, because register 0xAA is shared by four channels and writing
    // back a value that was not properly read would disturb the other three.
    if (status != OSA_SOK)
        return status;
    uint8_t v = 0;
    status = Device_tw2868_read_register(pObj, 0xAA, &v);
    if (status != OSA_SOK)
        return status;
    // Channel j owns bits j and 4 + j of 0xAA. Both are cleared and then set again as needed: the
    // upper one when agcEnable is 0, the lower one as the ninth gain bit. Channel 5 with gain
    // 0x130 and agcEnable 0 sets 0x22 on page 1, and 0x30 goes to register 0xAC.
    v = static_cast<uint8_t>(v & ~((1u << j) | (1u << (4 + j))));
    if (pPrm->agcEnable == 0)
        v = static_cast<uint8_t>(v | 1u << (4 + j));
    if (pPrm->gain & 0x100)
        v = static_cast<uint8_t>(v | 1u << j);
    status = Device_tw2868_write_register(pObj, 0xAA, v);
    if (status != OSA_SOK)
        return status;
    return Device_tw2868_write_register(pObj, static_cast<uint8_t>(0xAB + j), static_cast<uint8_t>(pPrm->gain));
}

// Reads 0xFD on both pages and drops the values, as the reads themselves are what is wanted. The
// chip is left on page 1.
int Device_tw2868ClearIrq(Device_Tw2868Obj* pObj)
{
    uint8_t v = 0;
    int status = Device_tw2868SelectPage(pObj, 0);
    status |= Device_tw2868_read_register(pObj, 0xFD, &v);
    status |= Device_tw2868SelectPage(pObj, 1);
    status |= Device_tw2868_read_register(pObj, 0xFD, &v);
    return status;
}

// Runs with the object's lock held. The command number alone decides how the two void pointers are
// cast, so the caller must pass the record types that belong to its command.
int runCommand(Device_Tw2868Obj* pObj, uint32_t cmd, void* cmdArgs, void* cmdStatus)
{
    switch (cmd) {
    case DEVICE_CMD_START:
        return start(pObj);
    case DEVICE_CMD_STOP:
        return Device_tw2868Stop(pObj);
    case DEVICE_CMD_GET_CHIP_ID:
        return Device_tw2868GetChipId(pObj, static_cast<Device_ChipInfo*>(cmdStatus));
    case DEVICE_CMD_RESET:
        return Device_tw2868Reset(pObj);
    case DEVICE_CMD_SET_VIDEO_MODE:
        return Device_tw2868SetVideoMode(pObj, static_cast<const Device_VideoModePrm*>(cmdArgs));
    case DEVICE_CMD_GET_VIDEO_STATUS:
        return Device_tw2868GetVideoStatus(pObj, static_cast<const uint32_t*>(cmdArgs),
                                           static_cast<Device_VideoStatus*>(cmdStatus));
    case DEVICE_CMD_SET_VIDEO_COLOR:
        return Device_tw2868SetVideoColor(pObj, static_cast<const Device_VideoColorPrm*>(cmdArgs));
    case DEVICE_CMD_REG_WRITE:
        return Device_tw2868RegWrite(pObj, static_cast<Device_RegRwPrm*>(cmdArgs));
    case DEVICE_CMD_REG_READ:
        return Device_tw2868RegRead(pObj, static_cast<Device_RegRwPrm*>(cmdArgs));
    case DEVICE_CMD_SET_OUTPUT_STD:
        return setOutputStd(pObj, static_cast<const uint32_t*>(cmdArgs));
    case DEVICE_CMD_SET_AUDIO_MODE:
        return setAudioMode(pObj, static_cast<const Device_AudioModePrm*>(cmdArgs));
    case DEVICE_CMD_SET_AUDIO_VOLUME:
        return setAudioVolume(pObj, static_cast<const Device_AudioVolumePrm*>(cmdArgs));
    case DEVICE_CMD_SET_AUDIO_GAIN:
        return setAudioGain(pObj, static_cast<const Device_AudioGainPrm*>(cmdArgs));
    case DEVICE_CMD_CLEAR_IRQ:
        return Device_tw2868ClearIrq(pObj);
    default:
        return -1;
    }
}

}  // namespace

Device_Handle Device_tw2868Create(uint32_t instNum, const Device_VidDecCreateArgs* vidDecCreateArgs)
{
    OSA_assertText(vidDecCreateArgs, "vidDecCreateArgs");
    if (!vidDecCreateArgs)
        return nullptr;
    // The instance id is checked and stored, but it does not choose the bus: OSA_I2C_BUS_BOARD is
    // opened whatever its value.
    if (!(DEVICE_I2C_INST_ID_MAX > vidDecCreateArgs->deviceI2cInstId)) {
        OSA_assertText(false, "DEVICE_I2C_INST_ID_MAX > vidDecCreateArgs->deviceI2cInstId");
        return nullptr;
    }
    if (!(1 == vidDecCreateArgs->numDevicesAtPort)) {
        OSA_assertText(false, "1 == vidDecCreateArgs->numDevicesAtPort");
        return nullptr;
    }
    // The bus is opened into a local handle before the object exists, so a failed open has nothing
    // to undo and a failed allocation has just this handle to close.
    OSA_I2cHndl i2c{-1};
    int status = OSA_i2cOpen(&i2c, OSA_I2C_BUS_BOARD);
    OSA_assert(OSA_SOK == status);
    if (status != OSA_SOK)
        return nullptr;
    auto* pObj = static_cast<Device_Tw2868Obj*>(std::calloc(1, sizeof(Device_Tw2868Obj)));
    OSA_assert(pObj);
    if (!pObj) {
        OSA_i2cClose(&i2c);
        return nullptr;
    }
    pObj->i2cHandle = i2c;
    status = OSA_mutexCreate(&pObj->lock);
    OSA_assert(OSA_SOK == status);
    // The number is cut to eight bits, so instNum should be below 256. It also decides behaviour
    // later: device 0 is the one that programs the output registers. The longest name, with 255,
    // takes 13 bytes and fits the 16 available.
    pObj->deviceNum = static_cast<uint8_t>(instNum);
    std::snprintf(pObj->name, sizeof pObj->name, "[TW2868.%d]", pObj->deviceNum);
    pObj->deviceI2cInstId = vidDecCreateArgs->deviceI2cInstId;
    pObj->numDevicesAtPort = vidDecCreateArgs->numDevicesAtPort;
    pObj->i2cAddr[0] = vidDecCreateArgs->i2cAddr[0];
    pObj->i2cAddr[1] = vidDecCreateArgs->i2cAddr[1];
    pObj->spare[0] = vidDecCreateArgs->spare[0];
    pObj->spare[1] = vidDecCreateArgs->spare[1];
    return pObj;
}

// The lock is not taken, so the caller must make sure that no command is running and that the
// handle is not used again. The object is freed last because the mutex and the I2C handle live
// inside it.
int Device_tw2868Delete(Device_Handle handle)
{
    auto* pObj = static_cast<Device_Tw2868Obj*>(handle);
    if (!pObj)
        return -1;
    OSA_mutexDelete(&pObj->lock);
    OSA_i2cClose(&pObj->i2cHandle);
    std::free(pObj);
    return 0;
}

int Device_tw2868Control(Device_Handle handle, uint32_t cmd, void* cmdArgs, void* cmdStatus)
{
    auto* pObj = static_cast<Device_Tw2868Obj*>(handle);
    OSA_assert(pObj);
    if (!pObj)
        return -1;
    // Most commands are a page select followed by accesses on that page, and the lock keeps
    // another thread from moving the page in between. It belongs to the object, so this holds as
    // long as a chip has one object.
    OSA_mutexLock(&pObj->lock);
    const int status = runCommand(pObj, cmd, cmdArgs, cmdStatus);
    OSA_mutexUnlock(&pObj->lock);
    return status;
}
