// The display-side models: the on-chip HDMI node over the board seam, its
// EDID parser, and the transmitter and filter chips on the board's bus.
#include "boardmodels/display.h"
#include "boardmodels/framebuffer.h"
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
#include <linux/fb.h>
#include <linux/i2c.h>
#include <sys/mman.h>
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
        boardmodels::installFramebuffers();
    }
    // The models are registered outside the fixture object and would outlive it, so they are taken
    // down here before the next test installs its own.
    void TearDown() override
    {
        boardmodels::detachI2cDevices();
        boardsys::unregisterDevice(boardsys::kSocHdmiNode);
        boardsys::unregisterDevice("/dev/fb");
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
    // Each axis lists sync width, front porch and back porch. The totals are 1920+44+88+148 = 2200
    // and 1080+5+4+36 = 1125, and 2200 x 1125 x 60 Hz gives the 148500 kHz pixel clock.
    const uint32_t want[9] = {1920, 1080, 44, 88, 148, 5, 4, 36, 148500};
    const uint32_t got[9] = {t.xRes,        t.yRes,        t.hPulseWidth, t.hFrontPorch,  t.hBackPorch,
                             t.vPulseWidth, t.vFrontPorch, t.vBackPorch,  t.pixelClockKhz};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(got[i], want[i]) << i;

    const auto dvi = boardmodels::makeEdid({false, 0x08, {{129, 0x40}}, {}, {}, false});
    ASSERT_EQ(dvi.size(), 128u);
    ASSERT_TRUE(boardmodels::parseEdid(dvi.data(), dvi.size(), &p));
    EXPECT_EQ(p.isHdmi, 0u);
    // p still held one timing from the parse above, so the zero also shows that parseEdid does not
    // keep earlier results.
    EXPECT_EQ(p.numTimings, 0u);
    EXPECT_EQ(p.establishedTimings, 0x08);
    EXPECT_EQ(p.standardTimings[0][0], 129);
    EXPECT_EQ(p.standardTimings[0][1], 0x40);

    // Not an EDID; a short one.
    std::vector<uint8_t> bad(e);
    // A valid EDID starts with a zero byte and its base block is 128 bytes, so neither this input
    // nor the 100-byte one can be parsed.
    bad[0] = 1;
    EXPECT_FALSE(boardmodels::parseEdid(bad.data(), bad.size(), &p));
    EXPECT_FALSE(boardmodels::parseEdid(e.data(), 100, &p));

    // Data blocks that claim more than the block holds are cut where it ends.
    std::vector<uint8_t> over(e);
    over[128 + 2] = 127;                  // descriptors offset at the very end
    // Data blocks fill bytes 4 to 126 of the extension, up to the descriptor offset. 0x5F is tag 2
    // with length 31, so blocks start at 4, 36, 68 and 100, and the last would run to 131. The
    // loop stops short of index 255, the checksum byte.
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
    // Preset to a value no answer should have, so a call that returned 0 without writing a result
    // would be noticed.
    uint32_t sink = 7;
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiGetSinkConnected, &sink), 0);
    EXPECT_EQ(sink, 0u);  // no settings: no sink
    boardsys::SocHdmiParse parse{};
    errno = 0;
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiReadEdid, &parse.edid), -1);
    EXPECT_EQ(errno, EIO);

    const auto e = boardmodels::makeEdid({true, 0, {}, {16, 4}, {}, true});
    // Each unnamed stream closes at the end of its statement, so the data is on disk before the
    // next ioctl. The edid= path is a board path, found below the root. fd was opened before these
    // files existed, so the node cannot rely on settings read at open.
    std::ofstream(root_ + "/etc/sink.bin", std::ios::binary).write(reinterpret_cast<const char*>(e.data()), 256);
    std::ofstream(root_ + "/etc/hdmi.conf") << "sink=1\nedid=/etc/sink.bin\n";
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiGetSinkConnected, &sink), 0);
    EXPECT_EQ(sink, 1u);
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiReadEdid, &parse.edid), 0);
    EXPECT_EQ(std::memcmp(parse.edid.data, e.data(), 256), 0);
    // One struct carries both halves: the read above filled parse.edid, and this request decodes
    // it into parse.parsed.
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiParseEdid, &parse), 0);
    EXPECT_EQ(parse.parsed.numVideoCodes, 2u);
    EXPECT_EQ(parse.parsed.videoCodes[1], 4u);
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiStart), 0);
    EXPECT_TRUE(boardmodels::socHdmiStarted());
    EXPECT_EQ(boardsys::ioctl(fd, boardsys::kSocHdmiStop), 0);
    EXPECT_FALSE(boardmodels::socHdmiStarted());

    // Stop and parse both succeeded earlier on this handle, and parse.edid still holds the same
    // bytes, so their failure now comes from the fail list.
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
    // The register number is written and its contents are read in one combined transfer. I2C_RDWR
    // returns the number of messages done, hence 2.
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
    // This chip takes no register number: the two bytes land in control(0) and control(1) in
    // order.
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

// A plane: geometry and region through the node, pixels mapped shared with
// the plane file that the display reads.
TEST_F(DisplayModels, FramebufferPlanes)
{
    const int fd = boardsys::open("/dev/fb2", O_RDWR);
    ASSERT_GE(fd, 0);
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    ASSERT_EQ(boardsys::ioctl(fd, FBIOGET_VSCREENINFO, &var), 0);
    EXPECT_EQ(var.xres, 720u);
    EXPECT_EQ(var.yres, 576u);
    EXPECT_EQ(var.bits_per_pixel, 32u);
    EXPECT_EQ(var.transp.offset, 24u);
    EXPECT_EQ(var.red.offset, 16u);

    // The region is read first and two fields are changed, so the rest goes back as the node
    // reported it.
    boardsys::SocFbRegion region{};
    ASSERT_EQ(boardsys::ioctl(fd, boardsys::kSocFbGetRegion, &region), 0);
    region.blendEnable = 1;
    region.blendType = 3;
    ASSERT_EQ(boardsys::ioctl(fd, boardsys::kSocFbSetRegion, &region), 0);

    var.xres = var.xres_virtual = 704;
    var.yres = var.yres_virtual = 480;
    ASSERT_EQ(boardsys::ioctl(fd, FBIOPUT_VSCREENINFO, &var), 0);
    ASSERT_EQ(boardsys::ioctl(fd, FBIOGET_FSCREENINFO, &fix), 0);
    // 704 pixels of 4 bytes make 2816 bytes a line, so 480 lines need 1351680 bytes.
    EXPECT_EQ(fix.line_length, 704u * 4);
    EXPECT_GE(fix.smem_len, 704u * 480 * 4);

    // Refused geometry leaves the plane as it was.
    struct Bad {
        uint32_t x, y, bpp;
    } bad[] = {{704, 480, 16}, {4000, 4000, 32}, {0, 480, 32}};
    for (const Bad& b : bad) {
        // Each case starts from the accepted geometry, so only size or depth can cause the
        // refusal. 4000 x 4000 at 4 bytes a pixel would take 64000000 bytes.
        fb_var_screeninfo v = var;
        v.xres = v.xres_virtual = b.x;
        v.yres = v.yres_virtual = b.y;
        v.bits_per_pixel = b.bpp;
        errno = 0;
        EXPECT_EQ(boardsys::ioctl(fd, FBIOPUT_VSCREENINFO, &v), -1) << b.x << "x" << b.y << "@" << b.bpp;
        EXPECT_EQ(errno, EINVAL);
    }

    const size_t length = 480 * fix.line_length;
    auto* px = static_cast<uint32_t*>(boardsys::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(px, MAP_FAILED);
    // Row 10, column 20 is index 7060, or byte 28240 of the mapping.
    px[10 * 704 + 20] = 0x80FF0000u;  // half-transparent red at (20, 10)
    boardsys::munmap(px, length);
    // A mapping that reaches one page past the plane's memory is refused as a whole.
    EXPECT_EQ(boardsys::mmap(nullptr, boardmodels::kFramebufferMemSize + 4096, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
    boardsys::close(fd);

    boardmodels::FramebufferHeader h{};
    // The handle is already closed, so this shows that geometry and region were stored in the
    // plane file and not just in the open device.
    ASSERT_TRUE(boardmodels::readFramebufferHeader(root_, 2, &h));
    EXPECT_EQ(h.xres, 704u);
    EXPECT_EQ(h.yres, 480u);
    EXPECT_EQ(h.lineLength, 704u * 4);
    EXPECT_EQ(h.region.blendEnable, 1u);
    EXPECT_EQ(h.region.blendType, 3u);
    std::ifstream plane(root_ + boardmodels::framebufferFile(2), std::ios::binary);
    // Offset 0 of the mapping is kFramebufferPixelOffset in the file, so adding the same 28240
    // bytes finds the pixel written above.
    plane.seekg(static_cast<std::streamoff>(boardmodels::kFramebufferPixelOffset + (10 * 704 + 20) * 4));
    uint32_t pixel = 0;
    plane.read(reinterpret_cast<char*>(&pixel), 4);
    EXPECT_EQ(pixel, 0x80FF0000u);

    // The geometry outlives the handle; other planes keep their own.
    const int again = boardsys::open("/dev/fb2", O_RDWR);
    ASSERT_EQ(boardsys::ioctl(again, FBIOGET_VSCREENINFO, &var), 0);
    EXPECT_EQ(var.xres, 704u);
    boardsys::close(again);
    const int fb0 = boardsys::open("/dev/fb0", O_RDWR);
    ASSERT_EQ(boardsys::ioctl(fb0, FBIOGET_VSCREENINFO, &var), 0);
    EXPECT_EQ(var.xres, 1920u);
    boardsys::close(fb0);
    errno = 0;
    // A plane number the model does not offer fails at open, before any ioctl can be tried.
    EXPECT_EQ(boardsys::open("/dev/fb3", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
