/*
 * Drives the OSA I2C calls and the small command-line utility against a modelled device. The
 * fixture installs the bus model, attaches a register file at address 0x44, fills it with a known
 * pattern and opens the bus, in that order; teardown closes the bus before the device is detached.
 * The tests then go through the bus on one side and look straight into the register file on the
 * other, so a write is confirmed without relying on the read path. Address 0x45 is left empty for
 * the failure cases.
 */
#include "fixture.h"
#include "osa_i2c.h"

#include "boardmodels/i2c.h"
#include "boardmodels/models.h"
#include "boardsys/device.h"

#include <memory>
#include <sstream>
#include <vector>

namespace {

constexpr uint16_t kDev = 0x44;

class OsaI2c : public MfwTest {
protected:
    void SetUp() override
    {
        MfwTest::SetUp();
        boardmodels::installI2c();
        regs_ = std::make_shared<boardmodels::I2cRegisterFile>();
        ASSERT_EQ(boardmodels::attachI2cDevice(OSA_I2C_BUS_BOARD, kDev, regs_), 0);
        // XOR with a constant gives each register a different value, so a read from the wrong
        // register shows: 0x11 holds 0x4b.
        for (int r = 0; r < 256; r++)
            regs_->poke(static_cast<uint8_t>(r), static_cast<uint8_t>(r ^ 0x5a));
        ASSERT_EQ(OSA_i2cOpen(&bus_, OSA_I2C_BUS_BOARD), 0);
    }
    void TearDown() override
    {
        OSA_i2cClose(&bus_);
        boardmodels::detachI2cDevices();
        MfwTest::TearDown();
    }
    static uint8_t initial(int reg) { return static_cast<uint8_t>(reg ^ 0x5a); }

    // Shared with the attached device, which lets a test peek and poke registers without using the
    // bus.
    std::shared_ptr<boardmodels::I2cRegisterFile> regs_;
    OSA_I2cHndl bus_{-1};
};

TEST_F(OsaI2c, OpenAndClose)
{
    OSA_I2cHndl h{-1};
    EXPECT_EQ(OSA_i2cOpen(&h, 1), 0);
    EXPECT_EQ(OSA_i2cClose(&h), 0);
    EXPECT_EQ(OSA_i2cOpen(&h, 9), -1) << "no such bus";
}

TEST_F(OsaI2c, RegisterAccess)
{
    // Single registers.
    EXPECT_EQ(OSA_i2cWriteReg8(&bus_, kDev, 0x10, 0xab), 0);
    EXPECT_EQ(regs_->peek(0x10), 0xab);
    uint8_t v = 0;
    EXPECT_EQ(OSA_i2cReadReg8(&bus_, kDev, 0x11, &v), 0);
    EXPECT_EQ(v, initial(0x11));

    // Register lists, of every length up to well past one transfer's limit.
    for (uint32_t count : {1u, 3u, 21u, 22u, 60u, 254u}) {
        SCOPED_TRACE(count);
        std::vector<uint8_t> regs(count), values(count), back(count, 0);
        for (uint32_t i = 0; i < count; i++) {
            // Steps of 7 make the list jump about instead of running in sequence: entry 18 is
            // register 0xfe and entry 19 wraps to 0x05. As 7 is odd, no register repeats within
            // 256 entries, so no value in a list is overwritten by a later one.
            regs[i] = static_cast<uint8_t>((0x80 + i * 7) & 0xff);
            // Starting at count gives entry i a different value for each length, so what an
            // earlier length left behind cannot pass for this write.
            values[i] = static_cast<uint8_t>(count + i);
        }
        EXPECT_EQ(OSA_i2cWrite8(&bus_, kDev, regs.data(), values.data(), count), 0);
        EXPECT_EQ(OSA_i2cRead8(&bus_, kDev, regs.data(), back.data(), count), 0);
        std::vector<uint8_t> expected(count);
        for (uint32_t i = 0; i < count; i++)
            expected[i] = regs_->peek(regs[i]);
        // This compares the bus read with the device's registers, not with what was written; the
        // next check shows that the write got as far as the last entry.
        EXPECT_EQ(back, expected);
        EXPECT_EQ(regs_->peek(regs[count - 1]), values[count - 1]);
    }
    EXPECT_EQ(OSA_i2cRead8(&bus_, kDev, nullptr, nullptr, 0), 0) << "nothing to do";

    // Raw messages: one write of the pointer and data, one read from the pointer.
    uint8_t raw[] = {0x30, 1, 2, 3};
    EXPECT_EQ(OSA_i2cRawWrite8(&bus_, kDev, raw, sizeof raw), 0);
    uint8_t ptr = 0x30;
    // A single byte only moves the register pointer back to 0x30. The read that follows carries no
    // register number and starts wherever the pointer stands.
    EXPECT_EQ(OSA_i2cRawWrite8(&bus_, kDev, &ptr, 1), 0);
    uint8_t in[3] = {};
    EXPECT_EQ(OSA_i2cRawRead8(&bus_, kDev, in, sizeof in), 0);
    EXPECT_EQ(in[0], 1);
    EXPECT_EQ(in[2], 3);
}

TEST_F(OsaI2c, EmptyAddressFailsEveryAccess)
{
    // Both the single-register calls and a 30-entry list must fail, as must the raw messages.
    uint8_t reg = 1, val = 2;
    uint8_t regs[30] = {}, vals[30] = {};
    EXPECT_EQ(OSA_i2cWriteReg8(&bus_, 0x45, reg, val), -1);
    EXPECT_EQ(OSA_i2cReadReg8(&bus_, 0x45, reg, &val), -1);
    EXPECT_EQ(OSA_i2cWrite8(&bus_, 0x45, regs, vals, 30), -1);
    EXPECT_EQ(OSA_i2cRead8(&bus_, 0x45, regs, vals, 30), -1);
    EXPECT_EQ(OSA_i2cRawWrite8(&bus_, 0x45, &val, 1), -1);
    EXPECT_EQ(OSA_i2cRawRead8(&bus_, 0x45, &val, 1), -1);
    // A handle that was never opened fails even for an address where a device answers.
    OSA_I2cHndl closed{-1};
    EXPECT_EQ(OSA_i2cWriteReg8(&closed, kDev, reg, val), -1);
}

TEST_F(OsaI2c, HexToInt)
{
    struct Case {
        const char* text;
        uint32_t value;
    };
    // A character that is no hex digit adds nothing but still takes a digit's place, so "1g" is
    // 0x10. That is also why "0x48" equals "48": the 'x' only adds a leading zero.
    const Case cases[] = {{"48", 0x48}, {"0x48", 0x48}, {"fF", 0xff}, {"Ab", 0xab}, {"1g", 0x10},
                          {"", 0}, {"zz", 0}, {"12345678", 0x12345678}, {nullptr, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(OSA_hexToInt(c.text), c.value) << (c.text ? c.text : "null");
}

// The register dump lines " I2C (0x44): 0xRR = 0xVV \n" for count registers from reg.
std::string dump(uint16_t dev, int reg, int count, const std::shared_ptr<boardmodels::I2cRegisterFile>& regs)
{
    std::string out;
    char line[64];
    for (int i = 0; i < count; i++) {
        // The cast wraps the register number after 0xff, so three registers from 0xfe are 0xfe,
        // 0xff and 0x00.
        const uint8_t r = static_cast<uint8_t>(reg + i);
        std::snprintf(line, sizeof line, " I2C (0x%02x): 0x%02x = 0x%02x \n", dev, r, regs->peek(r));
        out += line;
    }
    return out;
}

TEST_F(OsaI2c, TestMain)
{
    const std::string usage =
        " I2C Test Utility, \r\n"
        " Usage: i2c -r|-w <devAddrInHex> <regAddrInHex> <regValueInHex or numRegsToReadInDec> \r\n";
    struct Case {
        std::vector<const char*> args;
        int result;
        std::string out;  // empty: a register dump built below
        int dumpReg;
        int dumpCount;
    };
    // Addresses, registers and values are read as hex, the count as decimal. A read without
    // register and count shows four registers from 0, a count of 255 is cut to 254, and a count of
    // 0 prints nothing yet succeeds. "zz" converts to 0 and is refused like the address "0", while
    // a write without a value gets the usage text.
    const std::vector<Case> cases = {
        {{"-r", "44", "10", "3"}, 0, "", 0x10, 3},
        {{"-r", "0x44"}, 0, "", 0, 4},
        {{"-r", "44", "fe", "3"}, 0, "", 0xfe, 3},
        {{"-r", "44", "0", "255"}, 0, "", 0, 254},
        {{"-r", "44", "7", "0"}, 0, "", 7, 0},
        {{"-r", "45", "0", "2"}, -1, " I2C (0x45): Read ERROR !!! (reg[0x00], count = 2)\n", 0, 0},
        {{"-w", "44", "20", "5a"}, 0, " I2C (0x44): 0x20 = 0x5a \n", 0, 0},
        {{"-w", "45", "20", "5a"}, -1, " I2C (0x45): Write ERROR !!! (reg[0x20], value = 0x5a\n", 0, 0},
        {{"-r", "0"}, -1, " I2C: Invalid device address\n", 0, 0},
        {{"-r", "zz"}, -1, " I2C: Invalid device address\n", 0, 0},
        {{"-x", "44"}, -1, usage, 0, 0},
        {{"-r"}, -1, usage, 0, 0},
        {{}, -1, usage, 0, 0},
        {{"-w", "44", "20"}, -1, usage, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("i2c")};
        std::string line = "i2c";
        for (const char* a : c.args) {
            argv.push_back(const_cast<char*>(a));
            line += std::string(" ") + a;
        }
        SCOPED_TRACE(line);
        const std::string expected = c.out.empty() ? dump(kDev, c.dumpReg, c.dumpCount, regs_) : c.out;
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        // The list ends with a null pointer, as main() would get it; the argument count leaves
        // that entry out.
        const int result = OSA_i2cTestMain(static_cast<int>(argv.size() - 1), argv.data());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, expected);
    }
    // The register started as 0x20 ^ 0x5a = 0x7a, so 0x5a can only come from the "-w" row.
    EXPECT_EQ(regs_->peek(0x20), 0x5a) << "the write reached the device";
}

TEST_F(OsaI2c, TestMainWithoutTheBus)
{
    // The fixture's own handle is already open. The utility opens the bus for itself, and that
    // later open is the one that has to fail.
    boardsys::unregisterDevice("/dev/i2c-");
    const char* args[] = {"i2c", "-r", "44", nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(OSA_i2cTestMain(3, const_cast<char**>(args)), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" ERROR  (osa_i2c|OSA_i2cTestMain|"), std::string::npos) << err;
    EXPECT_NE(err.find("OSA_i2cOpen( instId = 2 )\n"), std::string::npos) << err;
}

}  // namespace
