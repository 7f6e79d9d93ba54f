/*
 * Drives simulated video decoder chips the way a driver would, with raw I2C transfers on a bus
 * device, and compares the answers with expected register values. The fixture builds a temporary
 * board root, installs the I2C layer and holds one descriptor, through which writeReg and readReg
 * send their messages. Tests then attach chips directly or let the board files choose them, and
 * change the signal on the inputs by replacing a file under that root. Where the bus view is not
 * enough, a test fetches the model object at an address and looks at its stored registers.
 */
#include "boardmodels/i2c.h"
#include "boardmodels/models.h"
#include "boardmodels/video_decoders.h"
#include "boardsys/sys.h"

#include <gtest/gtest.h>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace boardmodels;

// Must agree with the "/dev/i2c-2" opened in SetUp: lookups by kBus and transfers on fd_ have to
// reach the same chips.
constexpr unsigned kBus = 2;

class DecoderModels : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place; root_ takes the
        // finished name afterwards.
        char tmpl[] = "/tmp/viddec-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/etc");
        boardsys::setRoot(root_);
        installI2c();
        // Opened before a test attaches its chips, so the tests also rely on an open descriptor
        // reaching devices that are attached later.
        fd_ = boardsys::open("/dev/i2c-2", O_RDWR);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        boardsys::close(fd_);
        // The attached devices are not held by the fixture, so they are dropped here; otherwise
        // the next test would find this one's chips at its addresses.
        detachI2cDevices();
        // With an error_code, remove_all reports a filesystem failure here instead of throwing out
        // of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // Replaces the whole input list. The text goes to a second name first, and the temporary
    // stream is closed at the end of its statement, so the rename puts a complete file in place
    // and a reader cannot meet half of one.
    void inputs(const std::string& text)
    {
        std::ofstream(root_ + "/etc/inputs.conf.new") << text;
        std::filesystem::rename(root_ + "/etc/inputs.conf.new", root_ + "/etc/inputs.conf");
    }
    // Sends one two-byte message, register number then value. The ioctl result is returned as it
    // is, and callers look only at its sign.
    int writeReg(uint16_t addr, uint8_t reg, uint8_t value)
    {
        uint8_t b[2] = {reg, value};
        i2c_msg m{addr, 0, 2, b};
        i2c_rdwr_ioctl_data d{&m, 1};
        return boardsys::ioctl(fd_, I2C_RDWR, &d);
    }
    // Sends two messages in one transfer: a write that sets the register number, then a one-byte
    // read. The result is 0 to 255, or the negative ioctl result, so a failure cannot be mistaken
    // for a register value.
    int readReg(uint16_t addr, uint8_t reg)
    {
        uint8_t v = 0;
        i2c_msg m[2] = {{addr, 0, 1, &reg}, {addr, I2C_M_RD, 1, &v}};
        i2c_rdwr_ioctl_data d{m, 2};
        const int r = boardsys::ioctl(fd_, I2C_RDWR, &d);
        return r < 0 ? r : v;
    }
    std::string root_;
    int fd_ = -1;
};

TEST_F(DecoderModels, Tw28xxIdentityPagesAndStatus)
{
    // The last argument is the number of the chip's first input, so the second chip here covers
    // inputs from 8 up.
    ASSERT_EQ(attachVideoDecoder(VideoDecoderKind::Tw2868, 0x28, 0), 0);
    ASSERT_EQ(attachVideoDecoder(VideoDecoderKind::Tw2968, 0x29, 8), 0);
    struct {
        uint16_t addr;
        unsigned id;
    } chips[] = {{0x28, 22}, {0x29, 30}};
    for (const auto& c : chips) {
        const int hi = readReg(c.addr, 0xFE), lo = readReg(c.addr, 0xFF);
        ASSERT_GE(hi, 0);
        // The id has seven bits: the low five are bits 3-7 of 0xFF, the high two are bits 6-7 of
        // 0xFE. Id 22 with revision 1 gives 22 * 8 + 1 = 0xB1 in 0xFF; both ids are below 32, so
        // the high two bits are zero.
        EXPECT_EQ(static_cast<unsigned>((lo >> 3) | ((hi >> 6) << 5)), c.id);
        EXPECT_EQ(lo & 7, 1) << "revision";
    }

    // Registers are kept per page; 0x40 selects it.
    auto tw = std::dynamic_pointer_cast<Tw28xxModel>(i2cDevice(kBus, 0x28));
    // The model's reg() takes the page as an argument, so both pages can be checked without moving
    // the page selection.
    ASSERT_TRUE(tw);
    EXPECT_GE(writeReg(0x28, 0x01, 0x11), 0);
    EXPECT_GE(writeReg(0x28, 0x40, 1), 0);
    EXPECT_GE(writeReg(0x28, 0x01, 0x22), 0);
    EXPECT_EQ(readReg(0x28, 0x40), 1);
    EXPECT_EQ(tw->reg(0, 0x01), 0x11);
    EXPECT_EQ(tw->reg(1, 0x01), 0x22);
    // The write is acknowledged although it changes nothing. Page 1 is still selected here, so
    // this also shows the identity answering outside page 0.
    EXPECT_GE(writeReg(0x28, 0xFF, 0), 0);
    EXPECT_EQ(readReg(0x28, 0xFF) >> 3, 22) << "identity is read-only";

    // Status per input, from the file: input 5 is page 1, block 1; input 9 is
    // the second chip's input 1.
    inputs("5 absent\n9 ntsc\n");
    // Page and block come from the input's offset in its chip: four inputs to a page, 0x10
    // registers to a block. Input 9 on the second chip is offset 1, so page 0 and registers 0x10
    // and 0x1E. Input 4 is not in the file and reads as PAL.
    struct {
        uint16_t addr;
        uint8_t page, reg;
        int value;
    } status[] = {
        {0x28, 1, 0x10, 0x80},        // input 5: no signal
        {0x28, 1, 0x1E, 0x70 | 0x07}, // no standard over the selection
        {0x28, 1, 0x00, 0x69},        // input 4: PAL, locked
        {0x28, 1, 0x0E, 0x17},
        {0x29, 0, 0x10, 0x68},        // input 9: NTSC
        {0x29, 0, 0x1E, 0x07},
    };
    for (const auto& s : status) {
        // The casts to int make the page and register print as numbers; a uint8_t would be
        // streamed as a character.
        SCOPED_TRACE(testing::Message() << std::hex << s.addr << " page " << int(s.page) << " reg " << int(s.reg));
        // The selected page stays in the chip between rows, so it is set before each read.
        EXPECT_GE(writeReg(s.addr, 0x40, s.page), 0);
        EXPECT_EQ(readReg(s.addr, s.reg), s.value);
    }
    // The driver's standard selection shows under the detected standard.
    EXPECT_GE(writeReg(0x28, 0x40, 0), 0);
    EXPECT_GE(writeReg(0x28, 0x0E, 0x09), 0);
    // The high nibble is the detected standard, 1 for the PAL default of input 0; the low nibble
    // is the 9 just written.
    EXPECT_EQ(readReg(0x28, 0x0E), 0x19);
}

TEST_F(DecoderModels, Tw28xxInterruptBitsFollowSignalChanges)
{
    ASSERT_EQ(attachVideoDecoder(VideoDecoderKind::Tw2868, 0x28, 0), 0);
    // Nothing is pending right after attaching, so the bits read below come from the file change.
    EXPECT_EQ(readReg(0x28, 0xFD), 0);
    inputs("2 absent\n6 absent\n");
    // The bit is the input's place in its page: inputs 2 and 6 are both third in theirs, hence
    // 0x04 twice. Reading page 0 clears only that page, and input 6 stays pending until page 1 is
    // read.
    EXPECT_EQ(readReg(0x28, 0xFD), 0x04) << "page 0: input 2";
    EXPECT_EQ(readReg(0x28, 0xFD), 0) << "cleared on read";
    EXPECT_GE(writeReg(0x28, 0x40, 1), 0);
    EXPECT_EQ(readReg(0x28, 0xFD), 0x04) << "page 1: input 6";
    inputs("");
    // Page 1 is still selected, so this is input 6 again: a returning signal raises the bit just
    // as a lost one does.
    EXPECT_EQ(readReg(0x28, 0xFD), 0x04) << "signal back";
}

TEST_F(DecoderModels, NakFailsTheTransfer)
{
    auto tw = std::make_shared<Tw28xxModel>(Tw28xxModel::kTw2868Id, 1, 0);
    ASSERT_EQ(attachI2cDevice(kBus, 0x28, tw), 0);
    // Refuses data written to this one register, while setNak below silences the whole chip.
    // Register 0x01 takes a write before setNak and refuses it after, which separates the two.
    tw->nakRegister(0x02);
    EXPECT_GE(writeReg(0x28, 0x01, 5), 0);
    EXPECT_LT(writeReg(0x28, 0x02, 5), 0);
    EXPECT_EQ(tw->reg(0, 0x02), 0) << "refused byte not stored";
    EXPECT_GE(readReg(0x28, 0x02), 0) << "reads of it still answer";
    tw->setNak(true);
    EXPECT_LT(readReg(0x28, 0x00), 0);
    EXPECT_LT(writeReg(0x28, 0x01, 5), 0);
    EXPECT_LT(readReg(0x2A, 0x00), 0) << "nobody at the address";
}

TEST_F(DecoderModels, Tvp5158CoresIndirectAndPatch)
{
    ASSERT_EQ(attachVideoDecoder(VideoDecoderKind::Tvp5158, 0x58, 4), 0);
    auto tvp = std::dynamic_pointer_cast<Tvp5158Model>(i2cDevice(kBus, 0x58));
    ASSERT_TRUE(tvp);
    EXPECT_EQ(readReg(0x58, 0x08) << 8 | readReg(0x58, 0x09), 0x5158);

    // Writes go to the cores of 0xFE, reads come from the core of 0xFF.
    EXPECT_GE(writeReg(0x58, 0xFE, 0x05), 0);
    // 0x05 is a mask of cores 0 and 2, so one write reaches both and core 1 keeps its zero.
    EXPECT_GE(writeReg(0x58, 0x10, 0x33), 0);
    EXPECT_EQ(tvp->coreReg(0, 0x10), 0x33);
    EXPECT_EQ(tvp->coreReg(1, 0x10), 0);
    EXPECT_EQ(tvp->coreReg(2, 0x10), 0x33);
    // The read selection is a mask as well: 0x02 is core 1, 0x04 is core 2.
    EXPECT_GE(writeReg(0x58, 0xFF, 0x02), 0);
    EXPECT_EQ(readReg(0x58, 0x10), 0);
    EXPECT_GE(writeReg(0x58, 0xFF, 0x04), 0);
    EXPECT_EQ(readReg(0x58, 0x10), 0x33);

    // Status of core k is input firstInput + k.
    inputs("5 ntsc\n6 absent\n");
    // With a first input of 4, core 0 is input 4 (not listed, PAL), core 1 is input 5 (NTSC) and
    // core 2 is input 6 (absent).
    struct {
        uint8_t core;
        int a, b, c;
    } cases[] = {{0, 0x26, 0x80, 0x02}, {1, 0x06, 0x80, 0x01}, {2, 0, 0, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(int(k.core));
        EXPECT_GE(writeReg(0x58, 0xFF, static_cast<uint8_t>(1 << k.core)), 0);
        EXPECT_EQ(readReg(0x58, 0x00), k.a);
        EXPECT_EQ(readReg(0x58, 0x01), k.b);
        EXPECT_EQ(readReg(0x58, 0x0C), k.c);
    }

    // Indirect registers and the patch port.
    for (uint8_t r : {0xE8, 0xE9, 0xEA})
        EXPECT_GE(writeReg(0x58, r, r == 0xEA ? 0xB0 : r == 0xE8 ? 0x60 : 0), 0);
    // 0xE8 to 0xEA now hold the indirect address, and 0xE0 is the data port to it. The read back
    // below uses the same address without loading it again.
    EXPECT_GE(writeReg(0x58, 0xE0, 0x03), 0);
    EXPECT_EQ(tvp->indirect(Tvp5158Model::kPatchControl), 0x03);
    EXPECT_EQ(readReg(0x58, 0xE0), 0x03);
    uint8_t patch[5] = {0xE1, 1, 2, 3, 4};
    // The length of 2 sends the port number and one data byte, so patchBytes() counts 1: the port
    // number is not part of the patch.
    i2c_msg m{0x58, 0, 2, patch};
    i2c_rdwr_ioctl_data d{&m, 1};
    EXPECT_GE(boardsys::ioctl(fd_, I2C_RDWR, &d), 0);
    EXPECT_EQ(tvp->patchBytes(), 1u);
}

TEST_F(DecoderModels, BoardModelDecidesTheChips)
{
    const struct {
        uint16_t model;
        bool second;
    } cases[] = {{0x8008, false}, {0x8016, true}, {0x8032, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // The fixture cleans up only after the last case, so chips of the previous model have to
        // go before the next layout is installed.
        detachI2cDevices();
        BoardFiles files;
        files.model = c.model;
        ASSERT_EQ(layoutBoardRoot(root_, files, true), 0);
        installVideoDecoders();
        auto first = std::dynamic_pointer_cast<Tw28xxModel>(i2cDevice(kBus, 0x28));
        ASSERT_TRUE(first);
        EXPECT_EQ(first->firstInput(), 0u);
        auto second = std::dynamic_pointer_cast<Tw28xxModel>(i2cDevice(kBus, 0x29));
        EXPECT_EQ(second != nullptr, c.second);
        if (second) {
            EXPECT_EQ(second->firstInput(), 8u);
        }
        EXPECT_EQ(readReg(0x28, 0xFF) >> 3, 22);
    }
}

// The chips file chooses the chips fitted. The stock chains probe a TW2968
// at the TW28xx row of the address table (0x28, 0x28, 0x29, 0x29: indexes 0
// and 2 are the two chips) and a TVP5158 at 0x58, 0x5C, 0x5A, 0x5E; each
// finds its chip's id there, and no chip answers at the other set.
TEST_F(DecoderModels, ChipsFileChoosesTheChipsFitted)
{
    enum Id { kNone = 0, kTw2868 = 22, kTw2968 = 30, kTvp = 0x5158 };
    struct Chip {
        uint16_t addr;
        int id;
        unsigned firstInput;
    };
    const struct {
        const char* file;  // null: no file
        uint16_t model;
        std::vector<Chip> chips;
    } cases[] = {
        {nullptr, 0x8016, {{0x28, kTw2868, 0}, {0x29, kTw2868, 8}}},
        {"# default\n", 0x8008, {{0x28, kTw2868, 0}}},
        {"chips=tw2868\n", 0x8032, {{0x28, kTw2868, 0}, {0x29, kTw2868, 8}}},
        {"chips=tw2968\n", 0x8016, {{0x28, kTw2968, 0}, {0x29, kTw2968, 8}}},
        {"  chips=tvp5158  # four of them\n", 0x8016,
         {{0x58, kTvp, 0}, {0x5C, kTvp, 4}, {0x5A, kTvp, 8}, {0x5E, kTvp, 12}}},
        {"chips=none\n", 0x8016, {}},
        {"chips=tw2999\n", 0x8016, {{0x28, kTw2868, 0}, {0x29, kTw2868, 8}}},  // reported, default kept
    };
    // Both address sets are probed in each case, so a chip fitted where none belongs fails too.
    const uint16_t probed[] = {0x28, 0x29, 0x58, 0x5C, 0x5A, 0x5E};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        detachI2cDevices();
        BoardFiles files;
        files.model = c.model;
        ASSERT_EQ(layoutBoardRoot(root_, files, true), 0);
        // Makes the null case truly run without a file, whatever the layout or the previous case
        // left behind.
        std::filesystem::remove(root_ + kChipsFile);
        if (c.file)
            std::ofstream(root_ + kChipsFile) << c.file;
        installVideoDecoders();
        for (uint16_t addr : probed) {
            SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << addr);
            const Chip* want = nullptr;
            for (const Chip& k : c.chips)
                if (k.addr == addr)
                    want = &k;
            auto dev = std::dynamic_pointer_cast<DecoderChipModel>(i2cDevice(kBus, addr));
            if (!want) {
                EXPECT_FALSE(dev);
                EXPECT_LT(readReg(addr, 0xFF), 0);
                continue;
            }
            ASSERT_TRUE(dev);
            EXPECT_EQ(dev->firstInput(), want->firstInput);
            // The two families keep their id in different registers, so the expected id decides
            // which pair is read.
            if (want->id == kTvp) {
                EXPECT_EQ(readReg(addr, 0x08) << 8 | readReg(addr, 0x09), kTvp);
            } else {
                const int hi = readReg(addr, 0xFE), lo = readReg(addr, 0xFF);
                EXPECT_EQ((lo >> 3) | ((hi >> 6) << 5), want->id);
            }
        }
    }
}

TEST(ChipsConfig, ParsesTheChoiceAndReportsBadLines)
{
    // A bad line is reported with its number and leaves the choice as it was, here the default.
    // Names are case-sensitive, and a second word after the name is an error of form, not an
    // unknown name.
    const struct {
        const char* text;
        ChipSet chips;
        std::vector<std::string> errors;
    } cases[] = {
        {"", ChipSet::Tw2868, {}},
        {"chips=tw2968", ChipSet::Tw2968, {}},
        {"\n# c\nchips=tvp5158 # x\n", ChipSet::Tvp5158, {}},
        {"chips=none\n", ChipSet::None, {}},
        {"chips=tvp5158\nchips=tw2968\n", ChipSet::Tw2968, {}},  // the last line wins
        {"chips=\n", ChipSet::Tw2868, {"chips.conf:1: unknown chips ''"}},
        {"tw2968\n", ChipSet::Tw2868, {"chips.conf:1: expected chips=tw2868|tvp5158|tw2968|none"}},
        {"chips=tw2968 tvp5158\nchips=TW2968\n", ChipSet::Tw2868,
         {"chips.conf:1: expected chips=tw2868|tvp5158|tw2968|none", "chips.conf:2: unknown chips 'TW2968'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ChipsConfig cfg = parseChipsConfig(c.text);
        EXPECT_EQ(cfg.chips, c.chips);
        EXPECT_EQ(cfg.errors, c.errors);
    }
}

}  // namespace
