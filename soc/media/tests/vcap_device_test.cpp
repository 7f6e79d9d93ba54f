// The video-decoder drivers and the capture device table against the chip
// models on the board's I2C bus.
#include "device_drivers.h"
#include "fixture.h"
#include "mfw_vcap_device.h"
#include "osa_i2c.h"

#include "boardmodels/i2c.h"
#include "boardmodels/models.h"
#include "boardmodels/video_decoders.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using boardmodels::Tvp5158Model;
using boardmodels::Tw28xxModel;

// Runs the video-decoder drivers against register models on a simulated I2C bus, first through
// each driver's own create, control and delete calls, then through the device table that addresses
// several chips as one row of board inputs. A test attaches a model, sends commands and reads the
// registers back from the model it kept. Signals come from a text file of board inputs, where an
// input that is not listed carries PAL; the first input given to a model places its own inputs in
// that numbering. Every test leaves the table empty and the bus without chips.
class VcapDevice : public MfwTest {
protected:
    void SetUp() override
    {
        MfwTest::SetUp();
        boardmodels::installI2c();
        Device_setResetWaitScale(0);
    }
    void TearDown() override
    {
        // Deleting drops the handles but keeps the device count, so creating an empty table
        // afterwards brings the count to 0 as well. Both come before the models are taken off the
        // bus.
        Vcap_deviceDelete();
        Vcap_deviceCreate(nullptr, 0);
        boardmodels::detachI2cDevices();
        MfwTest::TearDown();
    }
    // The model is shared between the bus and the caller, so the test sees the registers the
    // driver wrote. Input n of the chip is board input firstInput + n.
    std::shared_ptr<Tw28xxModel> tw(uint16_t addr, unsigned firstInput, uint8_t id = Tw28xxModel::kTw2868Id)
    {
        auto m = std::make_shared<Tw28xxModel>(id, 1, firstInput);
        EXPECT_EQ(boardmodels::attachI2cDevice(OSA_I2C_BUS_BOARD, addr, m), 0);
        return m;
    }
    std::shared_ptr<Tvp5158Model> tvp(uint16_t addr, unsigned firstInput)
    {
        auto m = std::make_shared<Tvp5158Model>(firstInput);
        EXPECT_EQ(boardmodels::attachI2cDevice(OSA_I2C_BUS_BOARD, addr, m), 0);
        return m;
    }
    void inputs(const std::string& text)
    {
        // The stream is a temporary and is closed at the end of this statement, so the text is
        // complete before the rename. The rename replaces the old file in one step, and a reader
        // sees either the old or the new contents, never a part.
        std::ofstream(root_ + "/etc/inputs.conf.new") << text;
        std::filesystem::rename(root_ + "/etc/inputs.conf.new", root_ + "/etc/inputs.conf");
    }
    // Just the first address is filled in, even where n asks for more chips at the port.
    static Device_VidDecCreateArgs args(uint32_t addr, uint32_t inst = 1, uint32_t n = 1)
    {
        return Device_VidDecCreateArgs{inst, n, {addr, 0}, {0xFFFFFFFFu, 0}};
    }
    // The index selects the I2C address and is not the position in the table. For a TW2868,
    // indices 0 and 1 both give 0x28, so a second chip at 0x29 needs index 2.
    static Vcap_DeviceCreatePrm desc(uint32_t index, uint32_t id, uint32_t n, uint32_t tvSystem = DEVICE_STD_AUTO)
    {
        return Vcap_DeviceCreatePrm{index, id, n, {0, 6, 515, 2, tvSystem, 0, 0}};
    }
};

// TW2868 ---------------------------------------------------------------------

TEST_F(VcapDevice, Tw2868CommandsLandInRegisters)
{
    auto chip = tw(0x28, 0);
    auto a = args(0x28);
    Device_Handle h = Device_tw2868Create(0, &a);
    ASSERT_TRUE(h);

    // The two modes differ in the forcing flag as well as in the standard: 1 for PAL, 0 for NTSC.
    // That is why the NTSC case expects 0x0E to keep the value PAL wrote.
    Device_VideoModePrm pal{0, 6, 515, 2, DEVICE_STD_625, 1, 0};
    Device_VideoModePrm ntsc{0, 6, 515, 2, DEVICE_STD_525, 0, 0};
    // Input 6 is the third input of page 1, so its registers are 0x21 to 0x26. The first value is
    // stored with an offset of 0x80, 0x30 becoming 0xB0, and 0x40 is reduced to its upper four
    // bits, 0x04.
    Device_VideoColorPrm colour{6, 0x30, 0x70, 0x90, 0x40, 2};
    Device_VideoColorPrm keep{6, DEVICE_VALUE_UNCHANGED, 0x11, DEVICE_VALUE_UNCHANGED, DEVICE_VALUE_UNCHANGED,
                              DEVICE_VALUE_UNCHANGED};
    // 300 is 0x12C and does not fit a byte; register 0xAC takes the low part, 0x2C.
    Device_AudioGainPrm gain{5, 300, 0};
    // This driver takes the level from the upper four bits of the byte: 0xA7 gives 0xA0 for the
    // input, and 0x9C below gives 0x90 for the output.
    Device_AudioVolumePrm volume{3, 0, 0xA7};
    Device_AudioVolumePrm outVolume{0, 1, 0x9C};
    Device_AudioModePrm audio{0, 16, 16000, 1, 0, 0, 0, 5, 4};
    Device_AudioModePrm badRate{0, 16, 22050, 1, 0, 0, 0, 5, 4};
    uint32_t std625 = 1;

    struct Reg {
        unsigned page;
        uint8_t reg, value;
    };
    // The result and the registers are checked independently. Both video mode cases expect -1 and
    // still expect their registers to be written.
    struct Case {
        const char* what;
        uint32_t cmd;
        void* args;
        int result;
        std::vector<Reg> regs;
    } cases[] = {
        {"start", DEVICE_CMD_START, nullptr, 0,
         {{0, 0x60, 0x15}, {0, 0x61, 0x13}, {0, 0xFA, 0x6E}, {0, 0x9E, 0x72}, {1, 0x60, 0xAA}, {1, 0x64, 0x76}}},
        {"reset", DEVICE_CMD_RESET, nullptr, 0, {{0, 0x80, 0x7F}, {1, 0x80, 0x0F}}},
        {"PAL, forced", DEVICE_CMD_SET_VIDEO_MODE, &pal, -1,
         {{0, 0x0E, 0x09}, {0, 0x07, 0x12}, {0, 0x0B, 0xD0}, {0, 0x09, 0x20}, {0, 0x0A, 0x05}, {0, 0x08, 0x18},
          {1, 0x3E, 0x09}, {1, 0x38, 0x18}, {0, 0x4B, 0x20}, {0, 0x41, 0xD4}}},
        {"NTSC, not forced: 0x0E kept", DEVICE_CMD_SET_VIDEO_MODE, &ntsc, -1,
         {{0, 0x0E, 0x09}, {0, 0x07, 0x02}, {0, 0x09, 0xF0}, {1, 0x3A, 0x08}, {1, 0x38, 0x15}, {0, 0x41, 0x40}}},
        {"colour of input 6", DEVICE_CMD_SET_VIDEO_COLOR, &colour, 0,
         {{1, 0x21, 0xB0}, {1, 0x22, 0x70}, {1, 0x26, 0x84}, {1, 0x24, 0x90}, {1, 0x25, 0x90}, {1, 0x23, 0x04}}},
        {"colour: unchanged values leave their registers", DEVICE_CMD_SET_VIDEO_COLOR, &keep, 0,
         {{1, 0x21, 0xB0}, {1, 0x22, 0x11}, {1, 0x26, 0x84}, {1, 0x24, 0x90}, {1, 0x23, 0x04}}},
        {"gain 300 manual on input 5", DEVICE_CMD_SET_AUDIO_GAIN, &gain, 0, {{1, 0xAA, 0x22}, {1, 0xAC, 0x2C}}},
        {"volume 0xA7 on input 3", DEVICE_CMD_SET_AUDIO_VOLUME, &volume, 0, {{0, 0xD1, 0xA0}}},
        {"output volume", DEVICE_CMD_SET_AUDIO_VOLUME, &outVolume, 0, {{0, 0xDF, 0x90}}},
        {"audio mode at 0x28", DEVICE_CMD_SET_AUDIO_MODE, &audio, 0,
         {{0, 0xCF, 0x80}, {0, 0xD2, 0x03}, {0, 0xDB, 0xF9}, {0, 0xDC, 0x00}, {0, 0x70, 9}, {0, 0x71, 0x40},
          {0, 0xE0, 0x10}}},
        {"audio mode, unknown rate", DEVICE_CMD_SET_AUDIO_MODE, &badRate, -1, {{0, 0x70, 9}}},
        {"output standard 625", DEVICE_CMD_SET_OUTPUT_STD, &std625, 0, {{0, 0x41, 0xD4}}},
        {"stop", DEVICE_CMD_STOP, nullptr, 0, {{0, 0xFA, 0x30}, {0, 0x60, 0x40}}},
        {"not a TW2868 command", DEVICE_CMD_SET_VIDEO_SYSTEM, &pal, -1, {}},
    };
    // The cases share one chip and run in order, and some rely on what an earlier one left: the
    // second colour case on the values of the first, and the unknown rate on the 9 that 16 kHz put
    // into 0x70.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Device_tw2868Control(h, c.cmd, c.args, nullptr), c.result);
        for (const Reg& r : c.regs)
            EXPECT_EQ(chip->reg(r.page, r.reg), r.value)
                << "page " << r.page << " reg 0x" << std::hex << int(r.reg);
    }
    // An unknown rate and an unknown command are refused by the result alone, without an
    // assertion.
    EXPECT_EQ(OSA_getAssertCount(), 0u);

    // Register commands work on the selected page.
    uint8_t regs[2] = {0x40, 0x1C};
    // Register 0x40 selects the page and the pairs are written in order, so the 1 goes first and
    // 0x5A then lands in 0x1C of page 1.
    uint8_t values[2] = {1, 0x5A};
    Device_RegRwPrm rw{0, 2, regs, values};
    EXPECT_EQ(Device_tw2868Control(h, DEVICE_CMD_REG_WRITE, &rw, nullptr), 0);
    EXPECT_EQ(chip->reg(1, 0x1C), 0x5A);
    uint8_t back[2] = {};
    // Reading 0x40 selects nothing. 0x1C comes from page 1 because the write before left that page
    // selected.
    rw.regValue = back;
    EXPECT_EQ(Device_tw2868Control(h, DEVICE_CMD_REG_READ, &rw, nullptr), 0);
    EXPECT_EQ(back[1], 0x5A);
    EXPECT_EQ(Device_tw2868Control(h, DEVICE_CMD_REG_READ, nullptr, nullptr), -1);
    EXPECT_EQ(Device_tw2868Delete(h), 0);
    EXPECT_EQ(Device_tw2868Delete(nullptr), -1);
}

TEST_F(VcapDevice, Tw2868SecondChipLeavesOutputStandard)
{
    auto chip = tw(0x29, 8);
    auto a = args(0x29);
    Device_Handle h = Device_tw2868Create(1, &a);
    ASSERT_TRUE(h);
    uint32_t std625 = 1;
    EXPECT_EQ(Device_tw2868Control(h, DEVICE_CMD_SET_OUTPUT_STD, &std625, nullptr), 0);
    // The count runs from the moment the model was attached, so this also shows that creating the
    // device writes nothing.
    EXPECT_EQ(chip->writes(), 0u) << "no traffic on device number 1";
    Device_AudioModePrm audio{0, 16, 8000, 0, 1, 1, 1, 5, 4};
    EXPECT_EQ(Device_tw2868Control(h, DEVICE_CMD_SET_AUDIO_MODE, &audio, nullptr), 0);
    // The same address with that flag at 1 gives 0xC9 in the two-chip test further down, and 0x28
    // gives 0xF9.
    EXPECT_EQ(chip->reg(0, 0xDB), 0xCA) << "not at 0x28; modeFlag0 0";
    EXPECT_EQ(chip->reg(0, 0xD2), 0x43);
    EXPECT_EQ(chip->reg(0, 0xDC), 0x80);
    EXPECT_EQ(chip->reg(0, 0x70), 8);
    Device_tw2868Delete(h);
}

TEST_F(VcapDevice, Tw2868CreateRefusals)
{
    // Instances 0 to 3 are accepted, and this driver takes a single chip at a port.
    struct {
        const char* what;
        Device_VidDecCreateArgs a;
        bool ok;
    } cases[] = {
        {"good", args(0x28), true},
        {"instance 3", args(0x28, 3), true},
        {"instance 4", args(0x28, 4), false},
        {"two at the port", args(0x28, 1, 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OSA_resetAssertCount();
        Device_Handle h = Device_tw2868Create(0, &c.a);
        EXPECT_EQ(h != nullptr, c.ok);
        // A refusal raises exactly one assertion; the count is reset for each case so that it
        // belongs to that case alone.
        EXPECT_EQ(OSA_getAssertCount(), c.ok ? 0u : 1u);
        // For a refused case the handle is null, which delete answers with -1.
        Device_tw2868Delete(h);
    }
    EXPECT_EQ(Device_tw2868Create(0, nullptr), nullptr);
    EXPECT_EQ(Device_tw2868Control(nullptr, DEVICE_CMD_START, nullptr, nullptr), -1);
}

TEST_F(VcapDevice, ChipIdentityAndBusFailures)
{
    // With another chip at the address the command fails but still hands out the id it read, 30.
    // When nothing acknowledges, the id stays 0.
    struct Case {
        const char* what;
        uint8_t modelId;  // 0: nothing attached
        bool nak;
        int result;
        uint32_t chipId;
        unsigned asserts;
    } cases[] = {
        {"TW2868", Tw28xxModel::kTw2868Id, false, 0, 22, 0},
        {"another chip at the address", Tw28xxModel::kTw2968Id, false, -1, 30, 1},
        {"chip does not acknowledge", Tw28xxModel::kTw2868Id, true, -1, 0, 3},
        {"nobody at the address", 0, false, -1, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases use address 0x28, so the model of the case before has to go first, above all
        // for the one that expects nobody there.
        boardmodels::detachI2cDevices();
        if (c.modelId) {
            auto chip = tw(0x28, 0, c.modelId);
            chip->setNak(c.nak);
        }
        auto a = args(0x28);
        Device_Handle h = Device_tw2868Create(0, &a);
        // Creating succeeds in all four cases, even with no chip on the bus. A wrong or absent
        // chip comes to light at the id command.
        ASSERT_TRUE(h);
        // Reset after the create, so that just the assertions of the id command are counted.
        OSA_resetAssertCount();
        Device_ChipInfo info{};
        EXPECT_EQ(Device_tw2868Control(h, DEVICE_CMD_GET_CHIP_ID, nullptr, &info), c.result);
        EXPECT_EQ(info.chipId, c.chipId);
        EXPECT_EQ(OSA_getAssertCount(), c.asserts) << "each failed access is reported";
        if (c.modelId && !c.nak) {
            EXPECT_EQ(info.chipRevision, 1u);
        }
        Device_tw2868Delete(h);
    }
}

TEST_F(VcapDevice, Tw2868StatusFollowsInputsFile)
{
    auto chip = tw(0x28, 8);
    auto a = args(0x28);
    Device_Handle h = Device_tw2868Create(0, &a);
    ASSERT_TRUE(h);
    // The chip starts at board input 8, so these lines concern its inputs 1, 2 and 5; words after
    // the standard are ignored.
    inputs("9 absent\n10 ntsc\n13 ntsc still covered\n");
    // The frame interval is in microseconds: 20000 is 50 Hz with 288 lines, 16667 is 60 Hz with
    // 240. Without a signal everything except the channel number is 0.
    struct {
        uint32_t input;
        Device_VideoStatus expected;
    } cases[] = {
        {0, {0, 0, 1, 720, 288, 20000, 1}},
        {1, {1, 0, 0, 0, 0, 0, 0}},
        {2, {2, 0, 1, 720, 240, 16667, 1}},
        {5, {5, 0, 1, 720, 240, 16667, 1}},
        {7, {7, 0, 1, 720, 288, 20000, 1}},
        {9, {1, 0, 0, 0, 0, 0, 0}},  // the input number is taken modulo 8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Device_VideoStatus st{};
        uint32_t n = c.input;
        EXPECT_EQ(Device_tw2868Control(h, DEVICE_CMD_GET_VIDEO_STATUS, &n, &st), 0);
        // Comparing the whole structure also covers the members that have no check of their own.
        EXPECT_EQ(0, std::memcmp(&st, &c.expected, sizeof st))
            << st.chId << " " << st.isVideoDetect << " " << st.frameWidth << "x" << st.frameHeight << " "
            << st.frameInterval;
    }

    // Plugging input 9 back shows at the next read; the interrupt bits of the
    // change are cleared by command 0x1007.
    inputs("10 ntsc\n");
    Device_VideoStatus st{};
    uint32_t n = 1;
    EXPECT_EQ(Device_tw2868Control(h, DEVICE_CMD_GET_VIDEO_STATUS, &n, &st), 0);
    EXPECT_EQ(st.isVideoDetect, 1u);
    // One bit per input of the chip: board input 9 is input 1 here, which is bit 1, value 0x02.
    EXPECT_EQ(chip->reg(0, 0xFD), 0x02);
    EXPECT_EQ(Device_tw2868Control(h, DEVICE_CMD_CLEAR_IRQ, nullptr, nullptr), 0);
    EXPECT_EQ(chip->reg(0, 0xFD), 0);

    EXPECT_EQ(Device_tw2868Control(h, DEVICE_CMD_GET_VIDEO_STATUS, nullptr, &st), -1);
    EXPECT_EQ(Device_tw2868Control(h, DEVICE_CMD_GET_VIDEO_STATUS, &n, nullptr), -1);
    // With valid arguments but a silent chip the command reports the bus failure as -1.
    chip->setNak(true);
    EXPECT_EQ(Device_tw2868Control(h, DEVICE_CMD_GET_VIDEO_STATUS, &n, &st), -1);
    Device_tw2868Delete(h);
}

// Register commands of the control task and status reads of the capture
// side on one chip: each command keeps the page it selected.
TEST_F(VcapDevice, Tw2868CommandsDoNotInterleave)
{
    tw(0x28, 0);
    // Input 0 has no signal while input 4, whose registers sit at the same numbers on page 1, has
    // one. A status read that ends up on the wrong page therefore reports a signal where there is
    // none.
    inputs("0 absent\n");
    auto a = args(0x28);
    Device_Handle h = Device_tw2868Create(0, &a);
    ASSERT_TRUE(h);
    std::atomic<bool> stop{false};
    // The writer keeps switching the chip to page 1 and writing a register there. If its command
    // got between the page selection and the read of a status command, the status would come from
    // page 1.
    std::thread writer([&] {
        uint8_t regs[2] = {0x40, 0x01};
        uint8_t values[2] = {1, 0};
        Device_RegRwPrm rw{0, 2, regs, values};
        while (!stop) {
            values[1]++;
            Device_tw2868Control(h, DEVICE_CMD_REG_WRITE, &rw, nullptr);
        }
    });
    unsigned wrong = 0;
    // The loop uses EXPECT and not ASSERT for a reason: leaving the test early would destroy a
    // thread that is still joinable, which ends the process.
    for (int i = 0; i < 4000; i++) {
        Device_VideoStatus st{};
        uint32_t n = 0;
        EXPECT_EQ(Device_tw2868Control(h, DEVICE_CMD_GET_VIDEO_STATUS, &n, &st), 0);
        wrong += st.isVideoDetect;  // input 4 of page 1 has a signal
    }
    stop = true;
    // The writer uses the handle, so it has to be finished before the device is deleted.
    writer.join();
    EXPECT_EQ(wrong, 0u);
    Device_tw2868Delete(h);
}

// TW2968 ---------------------------------------------------------------------

TEST_F(VcapDevice, Tw2968Commands)
{
    auto chip = tw(0x28, 0, Tw28xxModel::kTw2968Id);
    auto a = args(0x28);
    // Any value but 0 will do; it shows that create writes the status itself.
    int32_t cs = 5;
    Device_Handle h = Device_tw2968Create(DEVICE_VID_DEC_TW2968_DRV, 0, &a, &cs);
    ASSERT_TRUE(h);
    EXPECT_EQ(cs, 0);
    Device_ChipInfo info{};
    EXPECT_EQ(Device_tw2968Control(h, DEVICE_CMD_GET_CHIP_ID, nullptr, &info), 0);
    EXPECT_EQ(info.chipId, 30u);
    EXPECT_EQ(Device_tw2968Control(h, DEVICE_CMD_START, nullptr, nullptr), 0);
    EXPECT_EQ(chip->reg(0, 0xFA), 0x4A);
    EXPECT_EQ(Device_tw2968Control(h, DEVICE_CMD_RESET, nullptr, nullptr), 0);
    EXPECT_EQ(chip->reg(0, 0x80), 0xBF);
    EXPECT_EQ(chip->reg(1, 0x80), 0x0F);
    // With a mode of all zeros these registers still get their values; it is a null argument that
    // is refused.
    Device_VideoModePrm mode{};
    EXPECT_EQ(Device_tw2968Control(h, DEVICE_CMD_SET_VIDEO_MODE, &mode, nullptr), 0);
    EXPECT_EQ(chip->reg(0, 0xED), 0x76);
    EXPECT_EQ(chip->reg(1, 0x37), 0x13);
    EXPECT_EQ(chip->reg(1, 0x3B), 0xC0);
    EXPECT_EQ(chip->reg(1, 0x38), 0x18);
    EXPECT_EQ(Device_tw2968Control(h, DEVICE_CMD_SET_VIDEO_MODE, nullptr, nullptr), -1);

    inputs("6 ntsc\n7 absent\n");
    Device_VideoStatus st{};
    // This chip reports 960 pixels per line where the TW2868 reports 720.
    uint32_t n = 6;
    EXPECT_EQ(Device_tw2968Control(h, DEVICE_CMD_GET_VIDEO_STATUS, &n, &st), 0);
    EXPECT_EQ(st.isVideoDetect, 1u);
    EXPECT_EQ(st.frameWidth, 960u);
    EXPECT_EQ(st.frameHeight, 240u);
    n = 7;
    EXPECT_EQ(Device_tw2968Control(h, DEVICE_CMD_GET_VIDEO_STATUS, &n, &st), 0);
    EXPECT_EQ(st.isVideoDetect, 0u);
    EXPECT_EQ(st.frameWidth, 0u);

    Device_VideoColorPrm colour{};
    EXPECT_EQ(Device_tw2968Control(h, DEVICE_CMD_SET_VIDEO_COLOR, &colour, nullptr), 0);
    EXPECT_EQ(Device_tw2968Control(h, DEVICE_CMD_SET_VIDEO_COLOR, nullptr, nullptr), -1);
    // This driver has no command to clear interrupts and answers -1.
    EXPECT_EQ(Device_tw2968Control(h, DEVICE_CMD_CLEAR_IRQ, nullptr, nullptr), -1);
    chip->setNak(true);
    EXPECT_EQ(Device_tw2968Control(h, DEVICE_CMD_STOP, nullptr, nullptr), -1);
    // The chip still does not acknowledge here, so deleting must not depend on its answer.
    EXPECT_EQ(Device_tw2968Delete(h), 0);

    // As with the TW2868, one chip at a port is the limit. A refusal returns null and also sets
    // the status to -1.
    auto two = args(0x28, 1, 2);
    EXPECT_EQ(Device_tw2968Create(DEVICE_VID_DEC_TW2968_DRV, 0, &two, &cs), nullptr);
    EXPECT_EQ(cs, -1);
    // The arguments are good here; the missing place for the status is reason enough to refuse.
    EXPECT_EQ(Device_tw2968Create(DEVICE_VID_DEC_TW2968_DRV, 0, &a, nullptr), nullptr);
}

// TVP5158 --------------------------------------------------------------------

TEST_F(VcapDevice, Tvp5158PatchDownloadOnce)
{
    auto chip = tvp(0x58, 0);
    auto a = args(0x58);
    int32_t cs = 0;
    Device_Handle h = Device_tvp5158Create(DEVICE_VID_DEC_TVP5158_DRV, 0, &a, &cs);
    ASSERT_TRUE(h);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_RESET, nullptr, nullptr), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // The model counts the bytes streamed to it, so equality means one complete download.
    EXPECT_EQ(chip->patchBytes(), static_cast<unsigned long>(DEVICE_TVP5158_PATCH_SIZE));
    EXPECT_EQ(chip->indirect(Tvp5158Model::kPatchControl), 0x02) << "processor released, patch running";
    EXPECT_NE(out.find(" TVP5158: 0x58: Downloading patch ... DONE !!!\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" TVP5158: 0x58: 5158:0002:0201\n"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_RESET, nullptr, nullptr), 0);
    out = testing::internal::GetCapturedStdout();
    // The full text is compared and not searched, so a download message or any other extra line
    // would fail the test.
    EXPECT_EQ(out, " TVP5158: 0x58: Patch is already running.\n TVP5158: 0x58: 5158:0002:0201\n");
    EXPECT_EQ(chip->patchBytes(), static_cast<unsigned long>(DEVICE_TVP5158_PATCH_SIZE)) << "not streamed again";

    Device_ChipInfo info{};
    uint32_t index = 0;
    EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_GET_CHIP_ID, &index, &info), 0);
    EXPECT_EQ(info.chipId, 0x5158u);
    // The index counts the chips at the port. There is one, so 1 is already out of range.
    index = 1;
    EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_GET_CHIP_ID, &index, &info), -1);

    // Clearing the patch control makes the chip look as if no patch were running, so the next
    // reset tries to download again. With register 0xE1 not acknowledged that attempt has to fail,
    // and the reset reports it.
    chip->nakRegister(0xE1);
    chip->setIndirect(Tvp5158Model::kPatchControl, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_RESET, nullptr, nullptr), -1) << "patch refused";
    testing::internal::GetCapturedStdout();
    Device_tvp5158Delete(h);
}

TEST_F(VcapDevice, Tvp5158ModeColourAudioAndStatus)
{
    auto chip = tvp(0x58, 4);
    auto a = args(0x58);
    int32_t cs = 0;
    Device_Handle h = Device_tvp5158Create(DEVICE_VID_DEC_TVP5158_DRV, 0, &a, &cs);
    ASSERT_TRUE(h);
    testing::internal::CaptureStdout();

    struct {
        uint32_t captureMode, outputMode, ifMode, outputFlag, tvSystem;
        uint8_t b0, b1, code;
    } modes[] = {
        {2, 515, 0, 0, DEVICE_STD_AUTO, 0x60, 0x17, 0},
        {0, 44, 1, 1, DEVICE_STD_625, 0x3B, 0x51, 2},
        {7, 4, 0, 0, DEVICE_STD_525, 0xC3, 0x10, 1},
        {9, 45, 0, 0, DEVICE_STD_625, 0xB2, 0x10, 2},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.outputMode);
        Device_VideoModePrm prm{m.ifMode, 6, m.outputMode, m.captureMode, m.tvSystem, 0, m.outputFlag};
        EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_SET_VIDEO_MODE, &prm, nullptr), 0);
        // The mode command names no input, so each of the four cores has to receive the same
        // setting.
        for (unsigned core = 0; core < 4; core++) {
            EXPECT_EQ(chip->coreReg(core, 0xB0), m.b0);
            EXPECT_EQ(chip->coreReg(core, 0xB1), m.b1);
            EXPECT_EQ(chip->coreReg(core, 0x0D), m.code);
            EXPECT_EQ(chip->coreReg(core, 0xBA), 0x01);
        }
    }
    EXPECT_EQ(chip->indirect(0x403E50), 0x40);
    EXPECT_EQ(chip->indirect(0x403E83), 0x0C);
    EXPECT_EQ(chip->indirect(0x403EA8), 0x44);
    // The command takes a complete mode structure. The last case above left code 2 for 625 lines,
    // so reading 1 afterwards shows that the standard was changed.
    Device_VideoModePrm sys{0, 6, 515, 2, DEVICE_STD_525, 0, 0};
    EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_SET_VIDEO_SYSTEM, &sys, nullptr), 0);
    EXPECT_EQ(chip->coreReg(0, 0x0D), 1);
    testing::internal::GetCapturedStdout();

    // Colour: -1 is the chip's default, -2 leaves the register.
    Device_VideoColorPrm colour{2, 0x20, -1, 0x40, 0, DEVICE_VALUE_UNCHANGED};
    EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_SET_VIDEO_COLOR, &colour, nullptr), 0);
    EXPECT_EQ(chip->coreReg(2, 0x10), 0x20);
    // The -1 for this register turns into 0x80, and the next command, which asks for no change,
    // must leave that 0x80 standing.
    EXPECT_EQ(chip->coreReg(2, 0x11), 0x80);
    EXPECT_EQ(chip->coreReg(2, 0x13), 0x40);
    EXPECT_EQ(chip->coreReg(1, 0x10), 0x00) << "other cores untouched";
    colour = {2, DEVICE_VALUE_UNCHANGED, DEVICE_VALUE_UNCHANGED, 0x41, 0, 0x12};
    EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_SET_VIDEO_COLOR, &colour, nullptr), 0);
    EXPECT_EQ(chip->coreReg(2, 0x11), 0x80);
    EXPECT_EQ(chip->coreReg(2, 0x14), 0x12);
    // Input numbers from 16 on are refused, where the TW2868 status takes the number modulo 8.
    colour.chId = 16;
    EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_SET_VIDEO_COLOR, &colour, nullptr), -1);

    // Audio mode, then volume 0 of input 2 mutes it.
    Device_AudioModePrm audio{0, 4, 8000, 1, 0, 1, 0, 0x7, 1};
    EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_SET_AUDIO_MODE, &audio, nullptr), 0);
    EXPECT_EQ(chip->coreReg(0, 0xC0), 2);
    EXPECT_EQ(chip->coreReg(0, 0xC3), 0x40 | 0x20 | 0x04 | 0x08);
    // The level 0x7 is written twice into each register, once per four bits, which gives 0x77.
    EXPECT_EQ(chip->coreReg(0, 0xC1), 0x77);
    EXPECT_EQ(chip->coreReg(0, 0xC2), 0x77);
    // Device 1 is refused because the port has one chip, number 0.
    audio.deviceNum = 1;
    EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_SET_AUDIO_MODE, &audio, nullptr), -1);

    // Register commands: device numbers at the port are below its count.
    uint8_t reg = 0x08, value = 0;
    Device_RegRwPrm rw{0, 1, &reg, &value};
    EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_REG_READ, &rw, nullptr), 0);
    EXPECT_EQ(value, 0x51);
    rw.deviceNum = 1;
    EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_REG_READ, &rw, nullptr), -1);

    // Status per core, from the inputs file.
    inputs("5 ntsc\n6 absent\n");
    struct {
        uint32_t input;
        uint32_t detect, height, interval;
    } st[] = {{0, 1, 288, 20000}, {1, 1, 240, 16667}, {2, 0, 0, 0}, {3, 1, 288, 20000}};
    for (const auto& s : st) {
        SCOPED_TRACE(s.input);
        Device_VideoStatus vs{};
        uint32_t n = s.input;
        EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_GET_VIDEO_STATUS, &n, &vs), 0);
        EXPECT_EQ(vs.isVideoDetect, s.detect);
        EXPECT_EQ(vs.frameHeight, s.height);
        EXPECT_EQ(vs.frameInterval, s.interval);
        // The channel number stays 0 whichever input was asked for, unlike the TW2868, which fills
        // in the input.
        EXPECT_EQ(vs.chId, 0u);
    }
    uint32_t n = 16;
    Device_VideoStatus vs{};
    EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_GET_VIDEO_STATUS, &n, &vs), -1);
    EXPECT_EQ(Device_tvp5158Control(h, DEVICE_CMD_CLEAR_IRQ, nullptr, nullptr), -1);
    Device_tvp5158Delete(h);
}

TEST_F(VcapDevice, Tvp5158VolumeMutesOneInput)
{
    auto chip = tvp(0x58, 0);
    auto a = args(0x58);
    int32_t cs = 0;
    Device_Handle h = Device_tvp5158Create(DEVICE_VID_DEC_TVP5158_DRV, 0, &a, &cs);
    ASSERT_TRUE(h);
    // Here the level is the low four bits, the opposite of the TW2868: 0x5 is level 5 and gives
    // 0x55, while 0x50 further down is level 0.
    Device_AudioModePrm audio{0, 4, 16000, 0, 0, 0, 0, 0x5, 1};
    ASSERT_EQ(Device_tvp5158Control(h, DEVICE_CMD_SET_AUDIO_MODE, &audio, nullptr), 0);
    EXPECT_EQ(chip->coreReg(0, 0xC2), 0x55);
    audio.volume = 0x50;  // level 0: all muted
    ASSERT_EQ(Device_tvp5158Control(h, DEVICE_CMD_SET_AUDIO_MODE, &audio, nullptr), 0);
    // Four mute bits are set, 0x0F, and the level registers go to 0 with them.
    EXPECT_EQ(chip->coreReg(0, 0xC5), 0x0F);
    EXPECT_EQ(chip->coreReg(0, 0xC2), 0x00);
    Device_tvp5158Delete(h);

    // Up to four of these chips may share a port, against one for the TW drivers; the instance
    // limit of 3 is the same.
    struct {
        const char* what;
        Device_VidDecCreateArgs a;
        bool ok;
    } creates[] = {{"four at the port", args(0x58, 1, 4), true},
                   {"five", args(0x58, 1, 5), false},
                   {"instance 4", args(0x58, 4), false}};
    for (const auto& c : creates) {
        SCOPED_TRACE(c.what);
        Device_Handle x = Device_tvp5158Create(DEVICE_VID_DEC_TVP5158_DRV, 0, &c.a, &cs);
        EXPECT_EQ(x != nullptr, c.ok);
        EXPECT_EQ(cs, c.ok ? 0 : -1);
        Device_tvp5158Delete(x);
    }
}

// Address table --------------------------------------------------------------

TEST_F(VcapDevice, AddressTable)
{
    // An unknown id or an index past the end of its row gives 0, which stands for no address. The
    // order within a row is not ascending: 1024 runs 0x58, 0x5C, 0x5A, 0x5E.
    struct {
        uint32_t id, index, addr;
    } cases[] = {
        {1024, 0, 0x58}, {1024, 1, 0x5C}, {1024, 2, 0x5A}, {1024, 3, 0x5E}, {1025, 0, 0x5D}, {1025, 1, 0},
        {1026, 2, 0x30}, {1027, 0, 0x28}, {1027, 1, 0x28}, {1027, 2, 0x29}, {1027, 3, 0x29}, {1028, 0, 0x28},
        {1028, 2, 0x29}, {2048, 3, 0x39}, {1027, 4, 0},    {1024, 0xFFFFFFFF, 0}, {7, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Device_getVidDecI2cAddr(c.id, c.index), c.addr) << c.id << "/" << c.index;
}

// The device table -----------------------------------------------------------

TEST_F(VcapDevice, CreateTwoTw2868AndReadStatus)
{
    auto chip0 = tw(0x28, 0);
    auto chip1 = tw(0x29, 8);
    // Board input 3 is input 3 of the first chip and board input 12 is input 4 of the second,
    // which is how the lines printed below name them.
    inputs("3 absent\n12 ntsc\n");
    const Vcap_DeviceCreatePrm prm[2] = {desc(0, DEVICE_VID_DEC_TW2868_DRV, 8), desc(2, DEVICE_VID_DEC_TW2868_DRV, 8)};
    testing::internal::CaptureStdout();
    EXPECT_EQ(Vcap_deviceCreate(prm, 2), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Vcap_deviceCreate[1]: DEVICE_VID_DEC_TW2868_DRV\n"), std::string::npos);
    // The second entry has position 1 in the table although it was described with index 2; the
    // index shows in the address 0x29. Chip id 0x0016 is the 22 of the identity test.
    EXPECT_NE(out.find(" VCAP: DEVICE-1 (0x29): Chip ID 0x0016, Rev 0x0001, Firmware 0x0000 !!!\n"), std::string::npos);
    EXPECT_NE(out.find(" VCAP: DEVICE-0:3 (0x28):  NO Video Detected !!!\n"), std::string::npos);
    // The rate is cut off and not rounded: 1000000 / 16667 is 59.99 and prints as 59.
    EXPECT_NE(out.find(" VCAP: DEVICE-1:4 (0x29): Detected video (720x240@59Hz, 1) !!!\n"), std::string::npos);
    EXPECT_NE(out.find(" VCAP: DEVICE-0:0 (0x28): Detected video (720x288@50Hz, 1) !!!\n"), std::string::npos);
    EXPECT_NE(out.find(" VCAP: DEVICE-0 mode 2\n"), std::string::npos);
    // 14 inputs have PAL, one has NTSC and one has no signal.
    EXPECT_EQ(Vcap_deviceIsPalMode(), 1);
    EXPECT_EQ(Vcap_deviceCount(), 2u);
    // Started, reset and set to automatic detection; audio at 16 kHz.
    for (auto& c : {chip0, chip1}) {
        EXPECT_EQ(c->reg(0, 0xFA), 0x6E);
        EXPECT_EQ(c->reg(1, 0x80), 0x0F);
        EXPECT_EQ(c->reg(1, 0x38), 0x15);
        EXPECT_EQ(c->reg(0, 0x70), 9);
    }
    // The same audio parameters give different values because the register depends on the address
    // of the chip.
    EXPECT_EQ(chip0->reg(0, 0xDB), 0xF9);
    EXPECT_EQ(chip1->reg(0, 0xDB), 0xC9);

    Vcap_VideoSourceStatus st{};
    EXPECT_EQ(Vcap_deviceGetVideoStatus(&st), 0);
    ASSERT_EQ(st.numChannels, 16u);
    for (uint32_t i = 0; i < 16; i++) {
        SCOPED_TRACE(i);
        // Entries are numbered across the board, but the channel in each is that of the chip:
        // entry 12 is device 1, channel 4.
        EXPECT_EQ(st.chStatus[i].chId, i % 8);
        EXPECT_EQ(st.chStatus[i].deviceIndex, i / 8);
        EXPECT_EQ(st.chStatus[i].isVideoDetect, i == 3 ? 0u : 1u);
        EXPECT_EQ(st.chStatus[i].frameHeight, i == 3 ? 0u : i == 12 ? 240u : 288u);
    }
    // The status is read from the chips again at each call. Input 12 is no longer listed and so is
    // back to PAL with 288 lines.
    inputs("3 absent\n15 absent\n");
    EXPECT_EQ(Vcap_deviceGetVideoStatus(&st), 0);
    EXPECT_EQ(st.chStatus[15].isVideoDetect, 0u);
    EXPECT_EQ(st.chStatus[12].frameHeight, 288u);

    // Colour of board input 13 goes to the second chip's input 5; values out
    // of range leave their registers.
    EXPECT_EQ(Vcap_deviceSetColor(0x60, 0x90, 300, -5, 0x20, 13), 0);
    // Input 5 is the second of page 1, hence registers 0x11 to 0x16. 0x90 plus the offset 0x80 is
    // 0x110 and wraps to 0x10; 300 and -5 do not fit and are skipped; 0x20 becomes 0x02.
    EXPECT_EQ(chip1->reg(1, 0x12), 0x60);
    EXPECT_EQ(chip1->reg(1, 0x11), 0x10);
    EXPECT_EQ(chip1->reg(1, 0x14), 0x00);
    EXPECT_EQ(chip1->reg(1, 0x16), 0x00);
    EXPECT_EQ(chip1->reg(1, 0x13), 0x02);
    EXPECT_EQ(Vcap_deviceSetColor(1, 1, 1, 1, 1, 16), 0) << "no such input";

    // Volume of board input 11: chip 1, input 3.
    EXPECT_EQ(Vcap_deviceSetChnVolume(11, 0xB0), 0);
    EXPECT_EQ(chip1->reg(0, 0xD1) >> 4, 0xB);
    // The first chip has the same register for its own input 3, and it must stay untouched.
    EXPECT_EQ(chip0->reg(0, 0xD1), 0);

    EXPECT_EQ(Vcap_deviceStop(), 0);
    EXPECT_EQ(chip1->reg(0, 0xFA), 0x30);
    EXPECT_EQ(Vcap_deviceStart(), 0);
    EXPECT_EQ(Vcap_deviceSetVideoSystem(DEVICE_STD_625), -1) << "not a TW2868 command";

    // Commands through the table; an index beyond it is refused.
    uint32_t std625 = 0;
    EXPECT_EQ(Vcap_deviceControl(0, DEVICE_CMD_SET_OUTPUT_STD, &std625, nullptr), 0);
    OSA_resetAssertCount();
    // 2 is the first index past the two devices, 4 lies past the four the table can hold, and the
    // last is the largest index there is.
    for (uint32_t bad : {2u, 4u, 0xFFFFFFFFu}) {
        EXPECT_EQ(Vcap_deviceControl(bad, DEVICE_CMD_START, nullptr, nullptr), -1);
    }
    EXPECT_EQ(Vcap_deviceSetChnVolume(16, 0xB0), -1);
    // Three from the bad indices and one from the volume of input 16. The colour call for input
    // 16, by contrast, answers 0.
    EXPECT_EQ(OSA_getAssertCount(), 4u);
    EXPECT_EQ(Vcap_deviceDelete(), 0);
    EXPECT_EQ(Vcap_deviceCount(), 2u) << "kept by delete";
    // The index is still below the count, so this is refused for the missing handle and not for
    // the range.
    EXPECT_EQ(Vcap_deviceControl(0, DEVICE_CMD_START, nullptr, nullptr), -1) << "no handle";
}

// Counts the entries in the process's descriptor directory. The iterator itself holds one open
// while it counts, so the number is one too high each time and comparisons between two calls still
// hold.
size_t openDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Creating the table again (as an automatic standard does with the detected
// one) releases the chips of the first table: their I2C handles are closed.
TEST_F(VcapDevice, ASecondCreateReleasesTheChipsOfTheFirst)
{
    auto chip0 = tw(0x28, 0);
    auto chip1 = tw(0x29, 8);
    const Vcap_DeviceCreatePrm prm[2] = {desc(0, DEVICE_VID_DEC_TW2868_DRV, 8), desc(2, DEVICE_VID_DEC_TW2868_DRV, 8)};
    const size_t before = openDescriptors();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Vcap_deviceCreate(prm, 2), 0);
    const size_t created = openDescriptors();
    EXPECT_EQ(Vcap_deviceCreate(prm, 2), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_GT(created, before);
    // If the first table's handles stayed open, the second create would add its own on top and the
    // number would grow.
    EXPECT_LE(openDescriptors(), created);
    EXPECT_EQ(Vcap_deviceDelete(), 0);
    // Back to the exact starting number: after the delete no handle of either table is left.
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(VcapDevice, LineStandardVote)
{
    // The detected signals vote and inputs without one do not count. Three NTSC and one absent
    // leave four PAL, so PAL wins 4 to 3, while 4 to 4 goes to NTSC. A detected standard overrides
    // the one asked for, which decides just when there is no signal at all, and automatic then
    // means NTSC.
    struct Case {
        const char* what;
        const char* inputs;
        uint32_t tvSystem;
        uint16_t pal;
    } cases[] = {
        {"all PAL", "", DEVICE_STD_AUTO, 1},
        {"all NTSC", "0 ntsc\n1 ntsc\n2 ntsc\n3 ntsc\n4 ntsc\n5 ntsc\n6 ntsc\n7 ntsc\n", DEVICE_STD_625, 0},
        {"a tie", "0 ntsc\n1 ntsc\n2 ntsc\n3 ntsc\n", DEVICE_STD_AUTO, 0},
        {"one more PAL", "0 ntsc\n1 ntsc\n2 ntsc\n3 absent\n", DEVICE_STD_AUTO, 1},
        {"nothing, 625 asked", "0 absent\n1 absent\n2 absent\n3 absent\n4 absent\n5 absent\n6 absent\n7 absent\n",
         DEVICE_STD_625, 1},
        {"nothing, automatic", "0 absent\n1 absent\n2 absent\n3 absent\n4 absent\n5 absent\n6 absent\n7 absent\n",
         DEVICE_STD_AUTO, 0},
    };
    auto chip = tw(0x28, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        inputs(c.inputs);
        const Vcap_DeviceCreatePrm prm = desc(0, DEVICE_VID_DEC_TW2868_DRV, 8, c.tvSystem);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Vcap_deviceCreate(&prm, 1), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Vcap_deviceIsPalMode(), c.pal);
        // The handles are released so that the next case creates its table anew on the same chip.
        Vcap_deviceDelete();
    }
}

TEST_F(VcapDevice, CreateFailures)
{
    // The last two members describe the table left behind. After a failed identification the
    // device keeps its entries, and the status read works if a chip answers at the address. Too
    // many descriptions or inputs leave an empty table, so the status is 0 with no entries. The
    // five descriptions have one input each, so it is their number that is refused, not the sum of
    // inputs.
    struct Case {
        const char* what;
        std::vector<Vcap_DeviceCreatePrm> prm;
        int result;
        const char* line;
        int statusResult;  // of a status read afterwards
        uint32_t statusEntries;
    } cases[] = {
        {"no chip at the address", {desc(0, DEVICE_VID_DEC_TW2868_DRV, 8)}, -1,
         " VCAP: DEVICE-0 (0x28): Device not found !!!\n", -1, 8},
        {"another chip there: kept in the table", {desc(2, DEVICE_VID_DEC_TW2868_DRV, 8)}, -1,
         " VCAP: DEVICE-0 (0x29): Device not found !!!\n", 0, 8},
        {"unsupported id", {desc(0, DEVICE_VID_DEC_1025_DRV, 4)}, -1, " VCAP: DEVICE-0 (0x5d): Device not found !!!\n",
         -1, 4},
        {"five descriptions", std::vector<Vcap_DeviceCreatePrm>(5, desc(0, DEVICE_VID_DEC_TW2868_DRV, 1)), -1,
         " VCAP: 5 video decoder descriptions, at most 4 fit !!!\n", 0, 0},
        {"17 inputs", {desc(0, DEVICE_VID_DEC_TW2868_DRV, 8), desc(2, DEVICE_VID_DEC_TW2868_DRV, 9)}, -1,
         " VCAP: video decoders with more than 16 inputs !!!\n", 0, 0},
    };
    // The only chip on the bus is of the other type and sits at 0x29, so index 2 finds the wrong
    // chip and index 0 finds nobody at 0x28.
    tw(0x29, 8, Tw28xxModel::kTw2968Id);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Vcap_deviceCreate(c.prm.data(), static_cast<uint32_t>(c.prm.size())), c.result);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        Vcap_VideoSourceStatus st{};
        EXPECT_EQ(Vcap_deviceGetVideoStatus(&st), c.statusResult);
        EXPECT_EQ(st.numChannels, c.statusEntries);
        Vcap_deviceDelete();
    }

    // An empty table: everything answers 0.
    EXPECT_EQ(Vcap_deviceCreate(nullptr, 0), 0);
    Vcap_VideoSourceStatus st{};
    // A number that cannot be right, to show that the call writes the count even when there is
    // nothing to report.
    st.numChannels = 9;
    EXPECT_EQ(Vcap_deviceGetVideoStatus(&st), 0);
    EXPECT_EQ(st.numChannels, 0u);
    EXPECT_EQ(Vcap_deviceStart(), 0);
    EXPECT_EQ(Vcap_deviceSetColor(1, 1, 1, 1, 1, 0), 0);
    EXPECT_EQ(Vcap_deviceSetAudioParams(16, 16000, 5), 0);
    EXPECT_EQ(Vcap_deviceIsPalMode(), 0);
}

TEST_F(VcapDevice, FourTvp5158AudioCascade)
{
    std::vector<std::shared_ptr<Tvp5158Model>> chips;
    std::vector<Vcap_DeviceCreatePrm> prm;
    for (uint32_t k = 0; k < 4; k++) {
        // The address comes from the table and the inputs from k, so the third chip is at 0x5A and
        // has board inputs 8 to 11.
        chips.push_back(tvp(static_cast<uint16_t>(Device_getVidDecI2cAddr(DEVICE_VID_DEC_TVP5158_DRV, k)), 4 * k));
        prm.push_back(desc(k, DEVICE_VID_DEC_TVP5158_DRV, 4));
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(Vcap_deviceCreate(prm.data(), 4), 0);
    testing::internal::GetCapturedStdout();
    for (uint32_t k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(chips[k]->patchBytes(), static_cast<unsigned long>(DEVICE_TVP5158_PATCH_SIZE));
        // Each chip is told the number of chips in the chain, 16 / 4 = 4, and below it its own
        // place, 0 to 3.
        EXPECT_EQ(chips[k]->coreReg(0, 0xC4), 4) << "cascade of 16 inputs";
        EXPECT_EQ(chips[k]->coreReg(0, 0xC8), k);
    }
    Vcap_VideoSourceStatus st{};
    // The status read also tries to clear interrupts, which this driver refuses. The result is -1,
    // but the entries are filled in all the same.
    EXPECT_EQ(Vcap_deviceGetVideoStatus(&st), -1) << "no interrupt command on this chip";
    EXPECT_EQ(st.numChannels, 16u);
    EXPECT_EQ(st.chStatus[9].isVideoDetect, 1u);
    EXPECT_EQ(Vcap_deviceSetVideoSystem(DEVICE_STD_525), 0);
    // Checked on the last chip to show that the standard reaches the whole table and not just the
    // first device.
    EXPECT_EQ(chips[3]->coreReg(0, 0x0D), 1);
    EXPECT_EQ(Vcap_deviceSetAudioParams(8, 8000, 3), 0);
    // With 8 inputs asked for, the chain is 8 / 4 = 2 chips long, while the place of the second
    // chip stays 1.
    EXPECT_EQ(chips[1]->coreReg(0, 0xC4), 2);
    EXPECT_EQ(chips[1]->coreReg(0, 0xC8), 1);
    EXPECT_EQ(chips[0]->coreReg(0, 0xC0), 2);
}

}  // namespace
