// The SII9022A transmitter and THS filter drivers against the chip models
// on the board's I2C bus: the register sequences they write.
#include "device_drivers.h"
#include "fixture.h"
#include "mfw_vdis.h"
#include "osa_i2c.h"

#include "boardmodels/display.h"
#include "boardmodels/i2c.h"
#include "boardmodels/models.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using boardmodels::RegisterWrite;
using boardmodels::Sii9022aModel;
using boardmodels::ThsFiltersModel;

// Fixture that puts register models of the two chips on I2C bus 2 and opens the transmitter
// driver, so a test can preload registers, make one driver call and compare the logged writes. The
// fixture owns the current transmitter handle.
class DisplayDevices : public MfwTest {
protected:
    void SetUp() override
    {
        MfwTest::SetUp();
        boardmodels::installI2c();
        tx_ = std::make_shared<Sii9022aModel>();
        ths_ = std::make_shared<ThsFiltersModel>();
        // Both models go on the bus before the driver is initialised, and at the addresses the
        // drivers use: 0x39 for the transmitter, 0x20 for the filters.
        ASSERT_EQ(boardmodels::attachI2cDevice(2, 0x39, tx_), 0);
        ASSERT_EQ(boardmodels::attachI2cDevice(2, 0x20, ths_), 0);
        ASSERT_EQ(Device_sii9022aInit(), 0);
    }
    void TearDown() override
    {
        // The handle goes before the driver is closed, and the models stay attached until then,
        // because deleting may still use the bus. The handle is null in tests that never call
        // create().
        if (handle_)
            Device_sii9022aDelete(handle_, nullptr);
        Device_sii9022aDeInit();
        boardmodels::detachI2cDevices();
        MfwTest::TearDown();
    }
    // Opens the transmitter and stores the handle for control() and TearDown. A second call
    // overwrites the stored handle, so a test must delete the old one first.
    Device_Handle create(uint32_t syncType = 1, uint32_t pixelFlag = 0)
    {
        const Device_Sii9022aCreateArgs args{1, 0x39, 0, 0, syncType, pixelFlag};
        // Starts at a value the driver does not report here, so the check for 0 proves that create
        // wrote the status.
        int32_t status = 5;
        handle_ = Device_sii9022aCreate(2048, 0, &args, &status);
        EXPECT_EQ(status, 0);
        return handle_;
    }
    int32_t control(uint32_t cmd, void* arg) { return Device_sii9022aControl(handle_, cmd, arg, nullptr); }

    std::shared_ptr<Sii9022aModel> tx_;
    std::shared_ptr<ThsFiltersModel> ths_;
    Device_Handle handle_ = nullptr;
};

// Register/value pairs of one transfer.
using Block = std::vector<std::pair<uint8_t, uint8_t>>;

// The writes grouped by transfer, in order.
std::vector<Block> blocks(const std::vector<RegisterWrite>& log)
{
    // The map is keyed by transfer number, so walking it yields the transfers in ascending order.
    // Registers sent in one transfer stay together in one block, which lets a test tell a burst
    // from separate single writes.
    std::map<unsigned, Block> by;
    for (const auto& w : log)
        by[w.transfer].push_back({w.reg, w.value});
    std::vector<Block> out;
    for (auto& b : by)
        out.push_back(b.second);
    return out;
}

// Creation order matters here: the 0xC7 write comes first, and the bus and sync images come last.
// Each register goes out in its own transfer.
TEST_F(DisplayDevices, CreateEntersTpiModeAndReadsTheIdentification)
{
    // Preloaded so that read-modify-write shows: 0xFF in 0x1E must come back as 0xFC (bits 1 and 0
    // cleared), and 0x10 in 0xBE as 0x11 (bit 0 set, bit 4 kept).
    tx_->poke(0x1E, 0xFF);
    tx_->poke(0xBE, 0x10);
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(blocks(tx_->writeLog()), (std::vector<Block>{{{0xC7, 0x00}},
                                                           {{0x1E, 0xFC}},
                                                           {{0xBC, 0x01}},
                                                           {{0xBD, 0x82}},
                                                           {{0xBE, 0x11}},
                                                           {{0x08, 0x60}},
                                                           {{0x0B, 0x00}},
                                                           {{0x60, 0x84}}}));
    uint32_t id[4] = {};
    EXPECT_EQ(control(IOCTL_DEVICE_SII9022A_GET_DETAILED_CHIP_ID, id), 0);
    EXPECT_EQ(id[0], 0xB0u);
    EXPECT_EQ(id[1], 0x02u);
    EXPECT_EQ(id[2], 0x03u);
    EXPECT_EQ(id[3], 0x12u);

    // Separate syncs: sync image 0x04, bus image 0x70.
    Device_sii9022aDelete(handle_, nullptr);
    tx_->clearLog();
    ASSERT_NE(create(0, 1), nullptr);
    const auto log = tx_->writeLog();
    ASSERT_GE(log.size(), 2u);
    // Creation ends with 0x08, 0x0B, 0x60, so the bus image is the third entry from the end and
    // the sync image the last.
    EXPECT_EQ(log[log.size() - 3].reg, 0x08);
    EXPECT_EQ(log[log.size() - 3].value, 0x70);
    EXPECT_EQ(log.back().reg, 0x60);
    EXPECT_EQ(log.back().value, 0x04);
}

// The driver tries the 0xC7 write up to five times. Four refusals still lead to a complete set-up,
// while five end it with nothing written, yet create returns a handle and status 0.
TEST_F(DisplayDevices, CreateRetriesTheTpiEntryFiveTimes)
{
    tx_->failWrites(4);
    ASSERT_NE(create(), nullptr);
    // Refused writes do not enter the model's log, so the first entry is the fifth, accepted
    // attempt.
    auto log = tx_->writeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].reg, 0xC7);
    EXPECT_EQ(log.back().reg, 0x60);

    // Five refusals: the object comes back without identification.
    Device_sii9022aDelete(handle_, nullptr);
    tx_->clearLog();
    tx_->failWrites(5);
    ASSERT_NE(create(), nullptr);
    EXPECT_TRUE(tx_->writeLog().empty());
    // Filled with 9 so that a 0 must have come from the driver: the query succeeds even though no
    // identification was read.
    uint32_t id[4] = {9, 9, 9, 9};
    EXPECT_EQ(control(IOCTL_DEVICE_SII9022A_GET_DETAILED_CHIP_ID, id), 0);
    EXPECT_EQ(id[0], 0u);

    // Refused arguments.
    int32_t status = 5;
    // The first field is 5 instead of the 1 used elsewhere, which create refuses with a null
    // handle and status -1. A null status pointer is refused too, even with good arguments.
    const Device_Sii9022aCreateArgs bad{5, 0x39, 0, 0, 1, 0};
    EXPECT_EQ(Device_sii9022aCreate(2048, 0, &bad, &status), nullptr);
    EXPECT_EQ(status, -1);
    const Device_Sii9022aCreateArgs good{1, 0x39, 0, 0, 1, 0};
    EXPECT_EQ(Device_sii9022aCreate(2048, 0, &good, nullptr), nullptr);
    EXPECT_EQ(Device_sii9022aControl(nullptr, 1, nullptr, nullptr), -1);
    EXPECT_EQ(Device_sii9022aDelete(nullptr, nullptr), -1);
}

// 1080p60 on RGB with embedded syncs: timing block, AVI InfoFrame with
// checksum 0x6F - (0x01 + 0xA0 + 0x10) = 0xBE, then the DE register with the
// chip's sync-detect bits.
TEST_F(DisplayDevices, SetMode1080pWritesTimingsAndInfoFrame)
{
    ASSERT_NE(create(), nullptr);
    tx_->clearLog();
    // Bit 1 set here must reappear as bit 5 of the last write to 0x63: 0x40 | 0x20 = 0x60.
    tx_->poke(0x61, 0x02);
    uint32_t mode = 13;
    EXPECT_EQ(control(IOCTL_DEVICE_VIDEO_ENCODER_SET_MODE, &mode), 0);
    // Multi-byte values go low byte first: 0x3A02 is 14850, the 148.5 MHz pixel clock in 10 kHz
    // steps, 0x0898 is 2200 pixels per line and 0x0465 is 1125 lines. With embedded syncs, 0x62
    // holds the front porch (0x58 = 88) and 0x66 the sync width (0x2C = 44). The whole block is
    // one transfer although the registers jump from 0x69 back to 0x00.
    const Block timing = {{0x62, 0x58}, {0x63, 0x40}, {0x64, 0x00}, {0x65, 0x00}, {0x66, 0x2C}, {0x67, 0x00},
                          {0x68, 0x04}, {0x69, 0x05}, {0x00, 0x02}, {0x01, 0x3A}, {0x02, 0x3C}, {0x03, 0x00},
                          {0x04, 0x98}, {0x05, 0x08}, {0x06, 0x65}, {0x07, 0x04}, {0x08, 0x60}, {0x09, 0x02},
                          {0x0A, 0x10}};
    // The checksum register 0x0C is sent after the data bytes. Its base 0x6F is 0x100 less the
    // InfoFrame header bytes 0x82, 0x02 and 0x0D, and the subtraction wraps to eight bits.
    const Block avi = {{0x0D, 0x01}, {0x0E, 0xA0}, {0x0F, 0x00}, {0x10, 0x10}, {0x11, 0}, {0x12, 0}, {0x13, 0},
                       {0x14, 0},    {0x15, 0},    {0x16, 0},    {0x17, 0},    {0x18, 0}, {0x19, 0}, {0x0C, 0xBE}};
    EXPECT_EQ(blocks(tx_->writeLog()),
              (std::vector<Block>{timing, avi, {{0x19, 0x00}}, {{0x63, 0x40}}, {{0x60, 0x84}}, {{0x63, 0x60}}}));
}

// Varies sync type and output type, and checks the start of the timing block, its closing output
// code and the three InfoFrame bytes that depend on them.
TEST_F(DisplayDevices, SetModeVariants)
{
    struct Case {
        const char* what;
        uint32_t syncType, outputType, mode;
        int32_t result;
        // The meaning of 0x62 to 0x69 depends on the sync type. For 720p60 with separate syncs,
        // 0x62 and the low bits of 0x63 give 0x104 = 260, sync 40 plus back porch 220, followed by
        // the active size 0x0500 x 0x02D0 (1280 x 720). With embedded syncs, 0x62 is the front
        // porch, 110.
        Block firstOfTiming;  // leading registers of the timing block
        // The lead byte is 0x01 for output type 0, 0x21 for types 1 and 2. For 720p60 YCbCr the
        // checksum is 0x6F - (0x21 + 0xA0 + 4), which wraps to 0xAA; the RGB lead is 0x20 smaller,
        // so its checksum is 0x20 larger. Output type 3 expects all three bytes to be zero.
        uint8_t aviLead, code, checksum;
    } cases[] = {
        {"720p60 separate syncs", 0, 0, 9, 0,
         {{0x62, 0x04}, {0x63, 0x41}, {0x64, 25}, {0x66, 0x00}, {0x67, 0x05}, {0x68, 0xD0}, {0x69, 0x02},
          {0x00, 0x01}, {0x01, 0x1D}, {0x02, 60}, {0x03, 0}, {0x04, 0x72}, {0x05, 0x06}, {0x06, 0xEE},
          {0x07, 0x02}, {0x08, 0x70}, {0x09, 0x00}, {0x0A, 0x10}},
         0x01, 4, 0xAA + 0x20},
        {"720p60 YCbCr", 1, 1, 9, 0, {{0x62, 110}, {0x63, 0x40}}, 0x21, 4, 0xAA},
        {"576p50 YCbCr 4:2:2", 1, 2, 8, 0, {{0x62, 12}}, 0x21, 18, static_cast<uint8_t>(0x6F - (0x21 + 0xA0 + 18))},
        {"1080i50 RGB limited", 1, 3, 12, 0, {{0x62, 0x10}, {0x63, 0x42}, {0x64, 0x34}, {0x65, 0x02}}, 0, 0, 0},
    };
    // Only gives the first pass of the loop a handle to delete.
    ASSERT_NE(create(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device_sii9022aDelete(handle_, nullptr);
        // The sync type is an argument of create, so each case needs a new object. The output type
        // is set afterwards by command.
        ASSERT_NE(create(c.syncType), nullptr);
        uint32_t type = c.outputType;
        EXPECT_EQ(control(DEVICE_CMD_SII9022A_SET_OUTPUT, &type), 0);
        tx_->clearLog();
        uint32_t mode = c.mode;
        EXPECT_EQ(control(IOCTL_DEVICE_VIDEO_ENCODER_SET_MODE, &mode), c.result);
        const auto b = blocks(tx_->writeLog());
        ASSERT_GE(b.size(), 2u);
        ASSERT_GE(b[0].size(), c.firstOfTiming.size());
        EXPECT_EQ(Block(b[0].begin(), b[0].begin() + static_cast<long>(c.firstOfTiming.size())), c.firstOfTiming);
        EXPECT_EQ(b[0].back(), (std::pair<uint8_t, uint8_t>{0x0A, static_cast<uint8_t>(0x10 + c.outputType)}));
        // The block holds 0x0D to 0x19 followed by 0x0C, so index 0 is the lead byte, 3 the video
        // code and 13 the checksum.
        ASSERT_EQ(b[1].size(), 14u);
        EXPECT_EQ(b[1][0].second, c.aviLead);
        EXPECT_EQ(b[1][3].second, c.code);
        EXPECT_EQ(b[1][13], (std::pair<uint8_t, uint8_t>{0x0C, c.checksum}));
    }
}

// A refused request must leave both the chip and the driver's stored output type as they were, and
// a bus failure must reach the caller.
TEST_F(DisplayDevices, RefusedModesAndOutputTypes)
{
    ASSERT_NE(create(), nullptr);
    tx_->clearLog();
    {
        ::testing::internal::CaptureStdout();
        uint32_t mode = 99;
        EXPECT_EQ(control(IOCTL_DEVICE_VIDEO_ENCODER_SET_MODE, &mode), -1);
        EXPECT_NE(::testing::internal::GetCapturedStdout().find("Unsupported mode"), std::string::npos);
    }
    EXPECT_TRUE(tx_->writeLog().empty());

    // An accepted type 2 is the baseline that the refused type 5 must not replace.
    uint32_t type = 2, got = 9;
    EXPECT_EQ(control(DEVICE_CMD_SII9022A_SET_OUTPUT, &type), 0);
    struct Case {
        void* arg;
        uint32_t cmd;
        const char* message;
    } cases[] = {
        {&(type = 5), DEVICE_CMD_SII9022A_SET_OUTPUT, "Sii9022A: Wrong output Type"},
        {nullptr, DEVICE_CMD_SII9022A_SET_OUTPUT, "Sii9022A: Null Pointer"},
        {nullptr, DEVICE_CMD_SII9022A_GET_OUTPUT, "Sii9022A: Null Pointer"},
        {&got, 0x77, ""},
    };
    type = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(control(c.cmd, c.arg), -1);
        EXPECT_NE(::testing::internal::GetCapturedStdout().find(c.message), std::string::npos);
    }
    EXPECT_EQ(control(DEVICE_CMD_SII9022A_GET_OUTPUT, &got), 0);
    EXPECT_EQ(got, 2u);  // the refused type left it

    // A chip that stops answering: set mode reports it.
    tx_->setNak(true);
    // Mode 13 is a supported mode, so a negative result here can only come from the bus, unlike
    // the refusal of mode 99 above.
    uint32_t mode = 13;
    EXPECT_LT(control(IOCTL_DEVICE_VIDEO_ENCODER_SET_MODE, &mode), 0);
    uint32_t hpd[3];
    EXPECT_LT(control(IOCTL_DEVICE_SII9022A_QUERY_HPD, hpd), 0);
    EXPECT_LT(control(DEVICE_CMD_STOP, nullptr), 0);
}

// Start and stop are read-modify-writes of register 0x1A, and start also writes the bus image to
// 0x08 again.
TEST_F(DisplayDevices, HotPlugStartAndStop)
{
    ASSERT_NE(create(), nullptr);
    tx_->poke(0x3D, 0x07);
    uint32_t hpd[3] = {};
    EXPECT_EQ(control(IOCTL_DEVICE_SII9022A_QUERY_HPD, hpd), 0);
    // The three flags are the masked bits of 0x3D, not normalised to 1: 0x07 yields 1, 2 and 4.
    EXPECT_EQ(hpd[0], 1u);
    EXPECT_EQ(hpd[1], 2u);
    EXPECT_EQ(hpd[2], 4u);

    // All bits set shows what start clears: only bit 4, so 0xFF becomes 0xEF. Stop is then run
    // from 0x00 to show what it sets: bits 4 and 0, giving 0x11.
    tx_->poke(0x1A, 0xFF);
    tx_->clearLog();
    EXPECT_EQ(control(DEVICE_CMD_START, nullptr), 0);
    EXPECT_EQ(blocks(tx_->writeLog()), (std::vector<Block>{{{0x1A, 0xEF}}, {{0x08, 0x60}}}));
    tx_->poke(0x1A, 0x00);
    tx_->clearLog();
    EXPECT_EQ(control(DEVICE_CMD_STOP, nullptr), 0);
    EXPECT_EQ(blocks(tx_->writeLog()), (std::vector<Block>{{{0x1A, 0x11}}}));
}

// Filter modes: bit fields of control byte 0 (A: bits 4, 3, 1, 0; B: bits
// 5, 2) and byte 1 (C: bits 1, 0), both bytes written as one pair.
TEST_F(DisplayDevices, ThsFilterModes)
{
    ASSERT_EQ(Device_thsFiltersInit(), 0);
    // Group A covers mask 0x1B: 0xFF without it is 0xE4, and mode 5 adds 0x03, giving 0xE7.
    EXPECT_EQ(Device_thsFiltersSetModeA(5), 0);
    EXPECT_EQ(ths_->control(0), 0xE7);  // 0xFF -> 0xE7

    // Starting bytes of 0xFF show which bits a call clears, and 0x00 which it sets. B 1 from 0x00
    // sets only bit 2 (0x04), and B 2 sets both bits of its group (0x24). C takes just the low two
    // bits of its argument, so 7 gives 3 and is not refused.
    struct Case {
        const char* what;
        int32_t (*fn)(uint32_t);
        uint32_t arg;
        uint8_t before[2];
        int32_t result;
        uint8_t after[2];
        // False for refused modes, where after is the driver's copy rather than a value sent to
        // the chip.
        bool written;
    } cases[] = {
        {"A 0", Device_thsFiltersSetModeA, 0, {0x00, 0x00}, 0, {0x10, 0x00}, true},
        {"A 1", Device_thsFiltersSetModeA, 1, {0xFF, 0x00}, 0, {0xEC, 0x00}, true},
        {"A 2", Device_thsFiltersSetModeA, 2, {0x1B, 0x00}, 0, {0x00, 0x00}, true},
        {"A 6", Device_thsFiltersSetModeA, 6, {0xFF, 0x55}, -1, {0xE4, 0x55}, false},
        {"B 0", Device_thsFiltersSetModeB, 0, {0xFF, 0x00}, 0, {0xDB, 0x00}, true},
        {"B 1", Device_thsFiltersSetModeB, 1, {0x00, 0x00}, 0, {0x04, 0x00}, true},
        {"B 2", Device_thsFiltersSetModeB, 2, {0x00, 0x00}, 0, {0x24, 0x00}, true},
        {"B 3", Device_thsFiltersSetModeB, 3, {0xFF, 0x00}, -1, {0xDB, 0x00}, false},
        {"C 2", Device_thsFiltersSetModeC, 2, {0x00, 0xFF}, 0, {0x00, 0xFE}, true},
        {"C 7", Device_thsFiltersSetModeC, 7, {0x00, 0x00}, 0, {0x00, 0x03}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The driver keeps its copy from the init read.
        ths_->setControl(0, c.before[0]);
        ths_->setControl(1, c.before[1]);
        // Closing and opening again makes the driver read the preset bytes; otherwise it would go
        // on from the copy the previous case left.
        ASSERT_EQ(Device_thsFiltersDeInit(), 0);
        ASSERT_EQ(Device_thsFiltersInit(), 0);
        const size_t writes = ths_->writes().size();
        EXPECT_EQ(c.fn(c.arg), c.result);
        const auto all = ths_->writes();
        if (c.written) {
            ASSERT_EQ(all.size(), writes + 1);
            EXPECT_EQ(all.back(), (std::vector<uint8_t>{c.after[0], c.after[1]}));
        } else {
            EXPECT_EQ(all.size(), writes);
            // The cleared bits stay in the copy: the next write shows them.
            EXPECT_EQ(Device_thsFiltersSetModeC(c.after[1] & 3), 0);
            // Only byte 0 is compared, since the mode C call made to force a write sets the low
            // bits of byte 1 itself.
            EXPECT_EQ(ths_->writes().back()[0], c.after[0]);
        }
    }
    EXPECT_EQ(Device_thsFiltersDeInit(), 0);
}

// The display module sets up both devices from its parameters, drives the
// transmitter with start / stop and releases both at exit.
TEST_F(DisplayDevices, DisplayModuleSetsUpTheExternalDevices)
{
    Device_sii9022aDeInit();  // the module opens its own
    tx_->poke(0x1A, 0x00);
    Vdis_Params p;
    Vdis_paramsInit(&p);
    p.enableConfigExtVideoEncoder = 1;
    p.enableThsFilters = 1;
    p.enableHdmiCtrl = 0;
    EXPECT_EQ(Vdis_init(&p), 0);
    EXPECT_NE(gVdisModuleContext.hdmiTxHandle, nullptr);
    const auto b = blocks(tx_->writeLog());
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b[0], (Block{{0xC7, 0x00}}));
    // Set mode 13: the timing block ends with the RGB output code, video code 16.
    bool mode13 = false;
    // Only the InfoFrame has 14 registers with the video code fourth. Checksum 0xBE also fixes the
    // lead byte at 0x01, so this one match proves both the 1080p60 mode and RGB output.
    for (const auto& block : b)
        mode13 |= block.size() == 14 && block[3] == std::pair<uint8_t, uint8_t>{0x10, 16} && block[13].second == 0xBE;
    EXPECT_TRUE(mode13);
    // Two writes, each carrying both bytes: mode A 5 turns 0xFF into 0xE7, then clearing the group
    // B bits (0x24) gives 0xC3.
    EXPECT_EQ(ths_->writes(), (std::vector<std::vector<uint8_t>>{{0xE7, 0xFF}, {0xC3, 0xFF}}));

    tx_->clearLog();
    EXPECT_EQ(Vdis_start(), 0);
    // From 0x00, start leaves bit 0 set and bit 4 clear. The stop below then adds bit 4, giving
    // 0x11.
    EXPECT_EQ(blocks(tx_->writeLog()), (std::vector<Block>{{{0x1A, 0x01}}, {{0x08, 0x60}}}));
    tx_->clearLog();
    EXPECT_EQ(Vdis_stop(), 0);
    EXPECT_EQ(blocks(tx_->writeLog()), (std::vector<Block>{{{0x1A, 0x11}}}));
    EXPECT_EQ(Vdis_exit(), 0);
    EXPECT_EQ(gVdisModuleContext.hdmiTxHandle, nullptr);
    EXPECT_EQ(OSA_getAssertCount(), 0u);

    // Without the transmitter the hot-plug query fails: reported, and the
    // set-up's result is the failure.
    boardmodels::detachI2cDevice(2, 0x39);
    ::testing::internal::CaptureStdout();
    EXPECT_LT(Vdis_init(&p), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("IOCTL_DEVICE_SII9022A_QUERY_HPD Failed!! This can happen because"), std::string::npos) << out;
    EXPECT_GT(OSA_getAssertCount(), 0u);
    // Exit succeeds even after a failed set-up.
    EXPECT_EQ(Vdis_exit(), 0);
    // The module used its own driver session, so the driver is opened again to match the close in
    // TearDown.
    ASSERT_EQ(Device_sii9022aInit(), 0);
}

}  // namespace
