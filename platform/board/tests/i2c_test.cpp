/*
 * Exercises simulated I2C buses through the open, ioctl, read and write calls that a board program
 * makes, and compares the results with the device's registers read directly. The fixture sets a
 * temporary board root, installs the bus nodes, attaches one register-file device and keeps an
 * open handle for the test. Transfers are arrays of i2c_msg that point into vectors owned by the
 * test, so those vectors must stay alive and unresized until the ioctl returns. Later tests cover
 * chip models with their own behaviour, two threads sharing a bus, and installation by installAll.
 */
#include "boardmodels/i2c.h"
#include "boardmodels/models.h"
#include "boardsys/device.h"
#include "boardsys/sys.h"

#include <gtest/gtest.h>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kBus = 2;
constexpr uint16_t kAddr = 0x44;

class I2cBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/boardi2c-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The root comes before the open below, because boardsys resolves device paths under it.
        boardsys::setRoot(root_);
        boardmodels::installI2c();
        regs_ = std::make_shared<boardmodels::I2cRegisterFile>();
        ASSERT_EQ(boardmodels::attachI2cDevice(kBus, kAddr, regs_), 0);
        fd_ = boardsys::open("/dev/i2c-2", O_RDWR);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp failed, and then fd_ may still be -1.
        if (fd_ >= 0)
            boardsys::close(fd_);
        // An attachment is not tied to the fixture's lifetime. Left in place, it would make the
        // next SetUp fail with -EBUSY at the same bus and address.
        boardmodels::detachI2cDevices();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // One I2C_RDWR transfer; the ioctl's result (errno kept).
    int rdwr(std::vector<i2c_msg>& msgs)
    {
        // On success the ioctl returns the number of messages carried out, which is why callers
        // compare the result with msgs.size().
        i2c_rdwr_ioctl_data data{msgs.data(), static_cast<uint32_t>(msgs.size())};
        return boardsys::ioctl(fd_, I2C_RDWR, &data);
    }
    // The message borrows buf's storage and copies nothing. Growing buf afterwards would leave the
    // pointer dangling.
    static i2c_msg wr(uint16_t addr, std::vector<uint8_t>& buf)
    {
        return i2c_msg{addr, 0, static_cast<uint16_t>(buf.size()), buf.data()};
    }
    // The size of buf is the number of bytes requested, and the transfer writes the answer into
    // it.
    static i2c_msg rd(uint16_t addr, std::vector<uint8_t>& buf)
    {
        return i2c_msg{addr, I2C_M_RD, static_cast<uint16_t>(buf.size()), buf.data()};
    }

    std::string root_;
    // Shared with the bus, so a test can look at registers and pointer without causing another
    // transfer.
    std::shared_ptr<boardmodels::I2cRegisterFile> regs_;
    int fd_ = -1;
};

TEST_F(I2cBus, RegisterFileTransfers)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> write;     // first message (register, data...)
        size_t readLen;                 // second message, 0: none
        std::vector<uint8_t> expectRead;
        uint8_t expectPointer;
    };
    // The rows run in order on one device and build on each other: the second reads the 0xab
    // stored by the first. For the wrap, {0xff, 7, 8} stores 7 at 0xff and 8 at 0x00, leaving the
    // pointer at 0x01, where the final empty write must find it.
    const Case cases[] = {
        {"single register write", {0x10, 0xab}, 0, {}, 0x11},
        {"pointer then one read", {0x10}, 1, {0xab}, 0x11},
        {"auto-increment write", {0x20, 1, 2, 3}, 0, {}, 0x23},
        {"auto-increment read", {0x20}, 3, {1, 2, 3}, 0x23},
        {"write wraps after 0xff", {0xff, 7, 8}, 0, {}, 0x01},
        {"read wraps after 0xff", {0xff}, 2, {7, 8}, 0x01},
        {"empty write keeps the pointer", {}, 0, {}, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> w = c.write;
        // The filler 0xee occurs in no expected result, so a byte the read failed to deliver is
        // noticed.
        std::vector<uint8_t> r(c.readLen, 0xee);
        std::vector<i2c_msg> msgs{wr(kAddr, w)};
        if (c.readLen)
            msgs.push_back(rd(kAddr, r));
        ASSERT_EQ(rdwr(msgs), static_cast<int>(msgs.size()));
        EXPECT_EQ(r, c.expectRead);
        EXPECT_EQ(regs_->pointer(), c.expectPointer);
    }
    EXPECT_EQ(regs_->peek(0x10), 0xab);
    EXPECT_EQ(regs_->peek(0x22), 3);
    EXPECT_EQ(regs_->peek(0x00), 8);
}

TEST_F(I2cBus, EmptyAddressFailsLikeANak)
{
    std::vector<uint8_t> w{0x30, 0x5a};
    std::vector<uint8_t> p{0x30};
    std::vector<uint8_t> r(1, 0xee);
    // The first message goes to the attached device and the other two to 0x45, where nothing
    // answers, so the transfer fails in the middle.
    std::vector<i2c_msg> msgs{wr(kAddr, w), wr(0x45, p), rd(0x45, r)};
    errno = 0;
    EXPECT_EQ(rdwr(msgs), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(regs_->peek(0x30), 0x5a) << "messages before the NAK took effect";
    EXPECT_EQ(r[0], 0xee) << "nothing copied back from a failed transfer";

    boardmodels::detachI2cDevice(kBus, kAddr);
    std::vector<i2c_msg> again{wr(kAddr, p)};
    EXPECT_EQ(rdwr(again), -1);
    EXPECT_EQ(errno, ENXIO) << "detached";
}

TEST_F(I2cBus, MalformedTransfersAreRefusedWhole)
{
    // A valid write of 0x11 to register 0x40. It leads the mixed transfers below, so running
    // messages before checking them all would show up in that register.
    std::vector<uint8_t> one{0x40, 0x11};
    // One byte over the limit. 8193 still fits the 16-bit length field, so the ioctl sees the real
    // size.
    std::vector<uint8_t> big(boardmodels::kI2cMaxMessage + 1);
    struct Case {
        const char* what;
        std::vector<i2c_msg> msgs;
        int err;
    };
    std::vector<Case> cases;
    cases.push_back({"no messages", {}, EINVAL});
    cases.push_back({"43 messages", std::vector<i2c_msg>(I2C_RDWR_IOCTL_MAX_MSGS + 1, wr(kAddr, one)), EINVAL});
    cases.push_back({"message over 8192 bytes", {wr(kAddr, one), i2c_msg{kAddr, 0, static_cast<uint16_t>(big.size()), big.data()}}, EINVAL});
    cases.push_back({"ten-bit address", {wr(kAddr, one), i2c_msg{kAddr, I2C_M_TEN, 2, one.data()}}, EINVAL});
    cases.push_back({"address above 0x7f", {wr(kAddr, one), wr(0x80, one)}, EINVAL});
    cases.push_back({"null buffer", {wr(kAddr, one), i2c_msg{kAddr, 0, 2, nullptr}}, EFAULT});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the register that the valid message would change, so each case is judged by
        // itself.
        regs_->poke(0x40, 0);
        errno = 0;
        i2c_rdwr_ioctl_data data{c.msgs.empty() ? nullptr : c.msgs.data(), static_cast<uint32_t>(c.msgs.size())};
        EXPECT_EQ(boardsys::ioctl(fd_, I2C_RDWR, &data), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(regs_->peek(0x40), 0) << "no message of a refused transfer ran";
    }
    errno = 0;
    EXPECT_EQ(boardsys::ioctl(fd_, I2C_RDWR, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);

    std::vector<i2c_msg> most(I2C_RDWR_IOCTL_MAX_MSGS, wr(kAddr, one));
    EXPECT_EQ(rdwr(most), static_cast<int>(I2C_RDWR_IOCTL_MAX_MSGS));
    // Exactly 42 writes are counted although poke ran once per case, so neither pokes nor refused
    // transfers add to the count.
    EXPECT_EQ(regs_->writes(), I2C_RDWR_IOCTL_MAX_MSGS);
}

TEST_F(I2cBus, SlaveAddressWithPlainReadWrite)
{
    unsigned long funcs = 0;
    ASSERT_EQ(boardsys::ioctl(fd_, I2C_FUNCS, &funcs), 0);
    EXPECT_TRUE(funcs & I2C_FUNC_I2C);

    // This request carries the address in the pointer argument itself, not in memory it points to.
    EXPECT_EQ(boardsys::ioctl(fd_, I2C_SLAVE, reinterpret_cast<void*>(uintptr_t{0x80})), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(boardsys::ioctl(fd_, I2C_SLAVE, reinterpret_cast<void*>(uintptr_t{kAddr})), 0);
    const uint8_t w[] = {0x50, 9, 8};
    // The first byte selects register 0x50 and the rest are data. The result counts the register
    // byte too.
    EXPECT_EQ(boardsys::write(fd_, w, sizeof w), 3);
    // The write before left the pointer at 0x52. Sending the register number alone moves it back
    // to 0x50, where the read begins.
    EXPECT_EQ(boardsys::write(fd_, w, 1), 1);
    uint8_t r[2] = {};
    EXPECT_EQ(boardsys::read(fd_, r, sizeof r), 2);
    EXPECT_EQ(r[0], 9);
    EXPECT_EQ(r[1], 8);

    // Selecting an address with no device succeeds; the absence shows only when the read is tried.
    ASSERT_EQ(boardsys::ioctl(fd_, I2C_SLAVE_FORCE, reinterpret_cast<void*>(uintptr_t{0x46})), 0);
    EXPECT_EQ(boardsys::read(fd_, r, 1), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(boardsys::ioctl(fd_, 0x12345, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST_F(I2cBus, BusNodes)
{
    struct Case {
        const char* path;
        bool opens;
    };
    // The text after the prefix must be a bus number as a whole: "02x" is refused even though it
    // starts with digits.
    const Case cases[] = {
        {"/dev/i2c-0", true}, {"/dev/i2c-3", true}, {"/dev/i2c-4", false},
        {"/dev/i2c-", false}, {"/dev/i2c-x", false}, {"/dev/i2c-02x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        int fd = boardsys::open(c.path, O_RDWR);
        EXPECT_EQ(fd >= 0, c.opens);
        if (fd >= 0)
            boardsys::close(fd);
        else
            EXPECT_EQ(errno, ENOENT);
    }
    // Each bus has its own devices.
    int other = boardsys::open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(other, 0);
    std::vector<uint8_t> w{0x00};
    i2c_msg m = wr(kAddr, w);
    i2c_rdwr_ioctl_data data{&m, 1};
    EXPECT_EQ(boardsys::ioctl(other, I2C_RDWR, &data), -1);
    EXPECT_EQ(errno, ENXIO);
    boardsys::close(other);
}

TEST_F(I2cBus, Attachments)
{
    auto dev = std::make_shared<boardmodels::I2cRegisterFile>();
    EXPECT_EQ(boardmodels::attachI2cDevice(kBus, kAddr, dev), -EBUSY);
    // Buses count from 0, so kI2cBusCount is the first number out of range.
    EXPECT_EQ(boardmodels::attachI2cDevice(boardmodels::kI2cBusCount, 0x10, dev), -EINVAL);
    EXPECT_EQ(boardmodels::attachI2cDevice(kBus, 0x80, dev), -EINVAL);
    EXPECT_EQ(boardmodels::attachI2cDevice(kBus, 0x10, nullptr), -EINVAL);
    EXPECT_EQ(boardmodels::i2cDevice(kBus, kAddr), regs_);
    EXPECT_EQ(boardmodels::i2cDevice(kBus, 0x10), nullptr);
    // The same object was refused three times above and attaches here, so a refusal leaves nothing
    // behind.
    EXPECT_EQ(boardmodels::attachI2cDevice(kBus, 0x10, dev), 0);
    EXPECT_EQ(boardmodels::i2cDevice(kBus, 0x10), dev);
}

// A chip model: a write to register 0 latches into register 1, and a
// device that refuses data bytes.
class Latch : public boardmodels::I2cRegisterFile {
protected:
    // Register 1 accumulates instead of copying: writing 5 and then 6 to register 0 leaves 11
    // there. The cast wraps the sum at 256.
    void writeRegister(uint8_t reg, uint8_t value) override
    {
        store(reg, value);
        if (reg == 0)
            store(1, static_cast<uint8_t>(stored(1) + value));
    }
};

class Refuser : public boardmodels::I2cDevice {
public:
    // A device reports failure as a negative errno, which the caller of the ioctl sees as -1 with
    // errno set.
    int write(const uint8_t*, size_t) override { return -EREMOTEIO; }
    int read(uint8_t*, size_t) override { return -EREMOTEIO; }
    void stop() override { ++stops; }
    int stops = 0;
};

TEST_F(I2cBus, ChipModelsPlugIn)
{
    auto latch = std::make_shared<Latch>();
    auto refuser = std::make_shared<Refuser>();
    ASSERT_EQ(boardmodels::attachI2cDevice(kBus, 0x58, latch), 0);
    ASSERT_EQ(boardmodels::attachI2cDevice(kBus, 0x59, refuser), 0);
    std::vector<uint8_t> a{0x00, 5}, b{0x00, 6};
    std::vector<i2c_msg> msgs{wr(0x58, a), wr(0x58, b)};
    ASSERT_EQ(rdwr(msgs), 2);
    EXPECT_EQ(latch->peek(1), 11);

    std::vector<uint8_t> c{0x00, 1};
    std::vector<i2c_msg> refused{wr(0x59, c)};
    EXPECT_EQ(rdwr(refused), -1);
    EXPECT_EQ(errno, EREMOTEIO);
    EXPECT_EQ(refuser->stops, 1) << "a failed transfer still ends with a STOP";
}

// Two masters interleaving transfers on one device: each transfer holds the
// bus, so the register pointer a transfer set is the one its read uses.
TEST_F(I2cBus, TransfersAreAtomic)
{
    // Every register gets a value that identifies it. The largest, 63 * 3 = 189, still fits a
    // byte.
    for (int r = 0; r < 64; ++r)
        regs_->poke(static_cast<uint8_t>(r), static_cast<uint8_t>(r * 3));
    std::atomic<int> wrong{0};
    auto master = [&](int first) {
        int fd = boardsys::open("/dev/i2c-2", O_RDWR);
        if (fd < 0) {
            wrong++;
            return;
        }
        for (int i = 0; i < 2000; ++i) {
            // One thread stays in registers 0 to 31 and the other in 32 to 63, so reading through
            // the other's pointer gives a value that cannot match.
            uint8_t reg = static_cast<uint8_t>(first + (i % 32));
            uint8_t val = 0;
            i2c_msg m[2] = {{kAddr, 0, 1, &reg}, {kAddr, I2C_M_RD, 1, &val}};
            i2c_rdwr_ioctl_data data{m, 2};
            if (boardsys::ioctl(fd, I2C_RDWR, &data) != 2 || val != static_cast<uint8_t>(reg * 3))
                wrong++;
        }
        boardsys::close(fd);
    };
    std::thread t1(master, 0), t2(master, 32);
    t1.join();
    t2.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(I2cInstall, BoardProgramsGetTheBuses)
{
    char tmpl[] = "/tmp/boardi2c-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    boardsys::setRoot(tmpl);
    // Earlier tests in this process may have installed the buses. Removing them makes the first
    // open fail, so the second proves that installAll registers them.
    boardsys::unregisterDevice("/dev/i2c-");
    errno = 0;
    EXPECT_LT(boardsys::open("/dev/i2c-2", O_RDWR), 0) << "no such file below an empty root";
    boardmodels::installAll();
    int fd = boardsys::open("/dev/i2c-2", O_RDWR);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        boardsys::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
}

}  // namespace
