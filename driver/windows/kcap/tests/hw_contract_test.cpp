// The board-function contract (kcap_hw.h) from both sides: the driver's
// header and the virtual function with its boot-loader model are compiled
// together here. The static checks fail the build when one side's dimensions
// no longer fit the other; the cases drive the model through the host path
// the driver takes (register BAR, the movable inbound window) with the
// driver's own names and limits.
#include "kcap.h"

#include "kcap/pcie/bootloader.h"
#include "kcap/pcie/function.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace pcie = kcap::pcie;

static_assert(KCAP_REG_IB_OFFSET(KCAP_IB_ENTRIES - 1) + sizeof(uint32_t) <= pcie::kRegBarSize,
              "the function's register BAR holds every register the driver uses");
static_assert(KCAP_PCI_REGIONS == pcie::kMaxBars, "the driver and the function count the same BARs");
static_assert(KCAP_MAX_INTERRUPTS <= pcie::kMaxMsi, "every interrupt the driver connects can be raised");
static_assert(pcie::kHostChunkSize == KCAP_OB_WINDOW_SIZE, "each outbound window reaches one host chunk");
static_assert(KCAP_MAX_DEVICES * KCAP_HOST_REGION_SIZE <= pcie::kHostChunks * pcie::kHostChunkSize,
              "host memory holds a host region per device");
static_assert(KCAP_FILESYS_END <= pcie::kBoardMemorySize, "the image slots lie in board memory");
static_assert(pcie::kDeviceRegionBase >= KCAP_FILESYS_END, "the device region lies above the image slots");
static_assert(sizeof(KCAP_EEPROM_IMAGE) == sizeof(DEVICE_CONTEXT::eepromCache),
              "the driver caches the whole identity image");

constexpr auto kWait = std::chrono::seconds(20);

class HwContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kcaphw-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        pcie::FunctionConfig cfg;
        cfg.vendorId = KCAP_PCI_VENDOR_ID;
        cfg.deviceId = KCAP_PCI_DEVICE_8032;
        std::memcpy(cfg.serial, "SERIAL-77", 9);
        cfg.processor = 1;
        ASSERT_TRUE(fn_.create(root_, 0, cfg));
        // The movable window is the largest memory BAR, as the driver picks it.
        for (unsigned b = 1; b < pcie::kMaxBars; ++b)
            if (fn_.barSize(b) > fn_.barSize(window_))
                window_ = b;
        ASSERT_GT(fn_.barSize(window_), KCAP_BOOTFLAG_OFFSET + sizeof(uint32_t));
        ASSERT_LE(fn_.barSize(window_), KCAP_MAX_BAR_SIZE);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // The driver's re-pointing of the movable inbound window.
    void pointWindow(uint32_t address)
    {
        const unsigned m = window_ - 1;
        fn_.hostWriteReg(KCAP_REG_CMD_STATUS, fn_.hostReadReg(KCAP_REG_CMD_STATUS) & ~KCAP_CMD_IB_XLT_EN);
        fn_.hostWriteReg(KCAP_REG_IB_BAR(m), 0);
        fn_.hostWriteReg(KCAP_REG_IB_START_HI(m), static_cast<uint32_t>(fn_.barBus(window_) >> 32));
        fn_.hostWriteReg(KCAP_REG_IB_START_LO(m), static_cast<uint32_t>(fn_.barBus(window_)));
        fn_.hostWriteReg(KCAP_REG_IB_OFFSET(m), address);
        fn_.hostWriteReg(KCAP_REG_IB_BAR(m), window_);
        fn_.hostWriteReg(KCAP_REG_CMD_STATUS, fn_.hostReadReg(KCAP_REG_CMD_STATUS) | KCAP_CMD_IB_XLT_EN);
    }
    uint32_t readBootflag()
    {
        uint32_t v = 0;
        EXPECT_TRUE(fn_.hostReadBar(window_, KCAP_BOOTFLAG_OFFSET, &v, sizeof v));
        return v;
    }
    template <class Pred>
    bool waitUntil(Pred pred)
    {
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::string root_;
    pcie::Function fn_;
    unsigned window_ = 1;
};

// What the driver caches at start and the library parses: the identity image
// the boot loader leaves at the EEPROM address, read through the window.
TEST_F(HwContract, IdentityImageReadsThroughTheWindowAsTheDriverCachesIt)
{
    pointWindow(KCAP_EEPROM_ADDRESS);
    KCAP_EEPROM_IMAGE image;
    ASSERT_TRUE(fn_.hostReadBar(window_, 0, &image, sizeof image));
    EXPECT_EQ(image.vendorId, KCAP_PCI_VENDOR_ID);
    EXPECT_EQ(image.deviceId, KCAP_PCI_DEVICE_8032);
    EXPECT_EQ(std::string(image.serial, strnlen(image.serial, sizeof image.serial)), "SERIAL-77");
    EXPECT_EQ(image.variant, 1);
    EXPECT_EQ(fn_.hostReadReg(FIRMWARE_STAGE_REG), KCAP_STAGE_BOOT_LOADER);
}

// The driver's boot: images into their slots, the go word into the boot flag,
// the acknowledgement, then a running firmware (stage and a moving tick);
// the reset command in the mailbox returns the board to its boot loader.
TEST_F(HwContract, BootHandshakeRunningFirmwareAndReset)
{
    const std::string tree = root_ + "/tree/etc";
    std::filesystem::create_directories(tree);
    std::vector<uint8_t> archive;
    std::string error;
    ASSERT_TRUE(pcie::buildArchive(root_ + "/tree", &archive, &error)) << error;
    const std::vector<uint8_t> trailer = pcie::makeTrailer(pcie::FirmwareVersion{});
    archive.insert(archive.end(), trailer.begin(), trailer.end());
    ASSERT_LE(archive.size(), KCAP_FILESYS_END - KCAP_FILESYS_ADDRESS);
    pointWindow(KCAP_FILESYS_ADDRESS);
    ASSERT_TRUE(fn_.hostWriteBar(window_, 0, archive.data(), archive.size()));

    pcie::BootLoaderOptions opts;
    opts.answerDelayMs = 0;
    pcie::BootLoaderModel model(fn_, opts);
    model.start();
    pointWindow(KCAP_HANDSHAKE_ADDRESS);
    const uint32_t go = KCAP_BOOT_GO;
    ASSERT_TRUE(fn_.hostWriteBar(window_, KCAP_BOOTFLAG_OFFSET, &go, sizeof go));
    ASSERT_TRUE(waitUntil([&] { return readBootflag() != KCAP_BOOT_GO; }));
    EXPECT_EQ(readBootflag(), KCAP_BOOT_ACK);

    ASSERT_TRUE(waitUntil([&] {
        return static_cast<LONG>(fn_.hostReadReg(FIRMWARE_STAGE_REG)) >= static_cast<LONG>(KCAP_STAGE_RUNNING);
    })) << model.report();
    const uint32_t tick = fn_.hostReadReg(FIRMWARE_TICK_REG);
    EXPECT_TRUE(waitUntil([&] { return fn_.hostReadReg(FIRMWARE_TICK_REG) != tick; }));

    fn_.hostWriteReg(KCAP_REG_GP0, KCAP_MAILBOX_RESET);
    EXPECT_TRUE(waitUntil([&] { return fn_.hostReadReg(FIRMWARE_STAGE_REG) == KCAP_STAGE_BOOT_LOADER; }));
    model.stop();
}

}  // namespace
