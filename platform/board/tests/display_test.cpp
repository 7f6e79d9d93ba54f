// The display-side models: the on-chip HDMI node over the board seam, its
// EDID parser, and the transmitter and filter chips on the board's bus.
#include "boardmodels/display.h"
#include "boardmodels/i2c.h"
#include "boardmodels/models.h"
#include "boardsys/device.h"
#include "boardsys/sys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class DisplayModels : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/boarddisplay-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        boardsys::setRoot(root_);
        fs::create_directories(root_ + "/etc");
        boardmodels::installSocHdmi();
        boardmodels::installI2c();
    }
    void TearDown() override
    {
        boardmodels::detachI2cDevices();
        boardsys::unregisterDevice(boardsys::kSocHdmiNode);
        fs::remove_all(root_);
    }
    std::string root_;
};

TEST_F(DisplayModels, EdidParsing)
{
    boardsys::SocHdmiParsedEdid p{};
    const auto e = boardmodels::makeEdid({});
    ASSERT_TRUE(boardmodels::parseEdid(e.data(), e.size(), &p));
    EXPECT_EQ(p.isHdmi, 1u);
    ASSERT_EQ(p.numTimings, 1u);
    const boardsys::SocHdmiTiming& t = p.timings[0];
    const uint32_t want[9] = {1920, 1080, 44, 88, 148, 5, 4, 36, 148500};
    const uint32_t got[9] = {t.xRes,        t.yRes,        t.hPulseWidth, t.hFrontPorch,  t.hBackPorch,
                             t.vPulseWidth, t.vFrontPorch, t.vBackPorch,  t.pixelClockKhz};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(got[i], want[i]) << i;

    const auto dvi = boardmodels::makeEdid({false, 0x08, {{129, 0x40}}, {}, {}, false});
    ASSERT_EQ(dvi.size(), 128u);
    ASSERT_TRUE(boardmodels::parseEdid(dvi.data(), dvi.size(), &p));
    EXPECT_EQ(p.isHdmi, 0u);
    EXPECT_EQ(p.numTimings, 0u);
    EXPECT_EQ(p.establishedTimings, 0x08);
    EXPECT_EQ(p.standardTimings[0][0], 129);
    EXPECT_EQ(p.standardTimings[0][1], 0x40);

    // Not an EDID; a short one.
    std::vector<uint8_t> bad(e);
    bad[0] = 1;
    EXPECT_FALSE(boardmodels::parseEdid(bad.data(), bad.size(), &p));
    EXPECT_FALSE(boardmodels::parseEdid(e.data(), 100, &p));

    // Data blocks that claim more than the block holds are cut where it ends.
    std::vector<uint8_t> over(e);
    over[128 + 2] = 127;                  // descriptors offset at the very end
    for (size_t i = 132; i < 255; i++)
        over[i] = 0x5F;                   // video blocks of 31 codes each
    ASSERT_TRUE(boardmodels::parseEdid(over.data(), over.size(), &p));
    EXPECT_LE(p.numVideoCodes, boardsys::kSocHdmiMaxVideoCodes);
    EXPECT_LE(p.numTimings, 1u);
}

TEST_F(DisplayModels, HdmiNodeFollowsTheSettings)
{
    const int fd = boardsys::open(boardsys::kSocHdmiNode, O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t sink = 7;
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiGetSinkConnected, &sink), 0);
    EXPECT_EQ(sink, 0u);  // no settings: no sink
    boardsys::SocHdmiParse parse{};
    errno = 0;
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiReadEdid, &parse.edid), -1);
    EXPECT_EQ(errno, EIO);

    const auto e = boardmodels::makeEdid({true, 0, {}, {16, 4}, {}, true});
    std::ofstream(root_ + "/etc/sink.bin", std::ios::binary).write(reinterpret_cast<const char*>(e.data()), 256);
    std::ofstream(root_ + "/etc/hdmi.conf") << "sink=1\nedid=/etc/sink.bin\n";
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiGetSinkConnected, &sink), 0);
    EXPECT_EQ(sink, 1u);
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiReadEdid, &parse.edid), 0);
    EXPECT_EQ(std::memcmp(parse.edid.data, e.data(), 256), 0);
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiParseEdid, &parse), 0);
    EXPECT_EQ(parse.parsed.numVideoCodes, 2u);
    EXPECT_EQ(parse.parsed.videoCodes[1], 4u);
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiStart), 0);
    EXPECT_TRUE(boardmodels::socHdmiStarted());
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiStop), 0);
    EXPECT_FALSE(boardmodels::socHdmiStarted());

    std::ofstream(root_ + "/etc/hdmi.conf") << "sink=1\nfail=stop,parse\n";
    errno = 0;
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiStop), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiParseEdid, &parse), -1);
    EXPECT_EQ(boardsys::ioctl(fd, 0x4E09), -1);
    EXPECT_EQ(errno, ENOTTY);
    boardsys::close(fd);
}

TEST_F(DisplayModels, ChipsOnTheBoardBus)
{
    boardmodels::installDisplayChips();
    const int fd = boardsys::open("/dev/i2c-2", O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t reg = 0x1B, id[3] = {};
    i2c_msg msgs[2] = {{0x39, 0, 1, &reg}, {0x39, I2C_M_RD, 3, id}};
    i2c_rdwr_ioctl_data data{msgs, 2};
    EXPECT_EQ(boardsys::ioctl(fd, I2C_RDWR, &data), 2);
    EXPECT_EQ(id[0], 0xB0);
    EXPECT_EQ(id[1], 0x02);
    EXPECT_EQ(id[2], 0x03);

    uint8_t ctrl[2] = {};
    i2c_msg rd{0x20, I2C_M_RD, 2, ctrl};
    data = {&rd, 1};
    EXPECT_EQ(boardsys::ioctl(fd, I2C_RDWR, &data), 1);
    EXPECT_EQ(ctrl[0], 0xFF);
    EXPECT_EQ(ctrl[1], 0xFF);
    uint8_t set[2] = {0xE7, 0x12};
    i2c_msg wr{0x20, 0, 2, set};
    data = {&wr, 1};
    EXPECT_EQ(boardsys::ioctl(fd, I2C_RDWR, &data), 1);
    auto ths = std::dynamic_pointer_cast<boardmodels::ThsFiltersModel>(boardmodels::i2cDevice(2, 0x20));
    ASSERT_NE(ths, nullptr);
    EXPECT_EQ(ths->control(0), 0xE7);
    EXPECT_EQ(ths->control(1), 0x12);
    boardsys::close(fd);
}

}  // namespace
