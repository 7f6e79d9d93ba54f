/*
 * Reads and writes 8-bit device registers through the Linux i2c-dev interface, and offers a small
 * command-line tool built on the same functions. The register and raw functions describe their
 * work as i2c_msg entries that point at the data buffers, and transfer() hands those to the driver
 * in batches. The handle carries the descriptor from OSA_i2cOpen to the ioctl, so opening comes
 * first. No lock is taken here, so callers sharing a handle must keep it open until their
 * transfers are done.
 */
#include "osa_i2c.h"

#include "osa.h"

#include "boardsys/sys.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace {

// i2c-dev takes at most this many messages per transfer; longer register
// lists go out as several transfers.
constexpr uint32_t kMaxMsgs = I2C_RDWR_IOCTL_MAX_MSGS;

// Sends the messages in order, one ioctl per batch: with the kernel's limit of 42, 100 messages go
// out as 42, 42 and 16. A failure stops the loop, but earlier batches have already gone out, so a
// failed register list may be partly applied.
int transfer(OSA_I2cHndl* hndl, i2c_msg* msgs, uint32_t count)
{
    for (uint32_t done = 0; done < count;) {
        uint32_t n = count - done;
        if (n > kMaxMsgs)
            n = kMaxMsgs;
        i2c_rdwr_ioctl_data data{msgs + done, n};
        if (boardsys::ioctl(hndl->fd, I2C_RDWR, &data) < 0)
            return OSA_EFAIL;
        done += n;
    }
    return OSA_SOK;
}

}  // namespace

int OSA_i2cOpen(OSA_I2cHndl* hndl, uint8_t instId)
{
    if (!hndl)
        return OSA_EFAIL;
    char name[32];
    std::snprintf(name, sizeof name, "/dev/i2c-%d", instId);
    hndl->fd = boardsys::open(name, O_RDWR | O_CLOEXEC);
    return hndl->fd < 0 ? OSA_EFAIL : OSA_SOK;
}

// The handle is emptied even when close reports an error, so a second call returns OSA_EFAIL
// instead of closing a descriptor number that may have been reused by then.
int OSA_i2cClose(OSA_I2cHndl* hndl)
{
    if (!hndl || hndl->fd < 0)
        return OSA_EFAIL;
    const int status = boardsys::close(hndl->fd);
    hndl->fd = -1;
    return status;
}

// Each register takes two messages: a one-byte write that sends its address, then a one-byte read
// into value[i]; three registers make six messages. Both arrays must hold count entries, and after
// a failure some values may already be filled in.
int OSA_i2cRead8(OSA_I2cHndl* hndl, uint16_t devAddr, uint8_t* regAddr, uint8_t* value, uint32_t count)
{
    if (!hndl || (count && (!regAddr || !value)))
        return OSA_EFAIL;
    // An empty list ends here because malloc(0) may return null, which would look like a failed
    // allocation.
    if (count == 0)
        return OSA_SOK;
    // Pairs never straddle two transfers: the pair count per transfer is even.
    auto* msgs = static_cast<i2c_msg*>(std::malloc(sizeof(i2c_msg) * 2 * static_cast<size_t>(count)));
    if (!msgs) {
        std::printf(" I2C (0x%02x): Malloc ERROR during Read !!! (reg[0x%02x], count = %d)\n", devAddr, regAddr[0],
                    static_cast<int>(count));
        return OSA_EFAIL;
    }
    for (uint32_t i = 0; i < count; i++) {
        msgs[2 * i] = i2c_msg{devAddr, 0, 1, &regAddr[i]};
        msgs[2 * i + 1] = i2c_msg{devAddr, I2C_M_RD, 1, &value[i]};
    }
    const int status = transfer(hndl, msgs, 2 * count);
    std::free(msgs);
    return status;
}

// Each register becomes one two-byte message, address then value: registers 0x10 and 0x11 with
// values 1 and 2 are packed as 10 01 11 02 in hex. The messages only point into bytes, so it must
// not be freed before transfer() returns.
int OSA_i2cWrite8(OSA_I2cHndl* hndl, uint16_t devAddr, uint8_t* regAddr, uint8_t* value, uint32_t count)
{
    if (!hndl || (count && (!regAddr || !value)))
        return OSA_EFAIL;
    if (count == 0)
        return OSA_SOK;
    auto* msgs = static_cast<i2c_msg*>(std::malloc(sizeof(i2c_msg) * count));
    auto* bytes = static_cast<uint8_t*>(std::malloc(2 * static_cast<size_t>(count)));
    if (!msgs || !bytes) {
        std::free(msgs);
        std::free(bytes);
        std::printf(" I2C (0x%02x): Malloc ERROR during Write !!! (reg[0x%02x], count = %d)\n", devAddr, regAddr[0],
                    static_cast<int>(count));
        return OSA_EFAIL;
    }
    for (uint32_t i = 0; i < count; i++) {
        bytes[2 * i] = regAddr[i];
        bytes[2 * i + 1] = value[i];
        msgs[i] = i2c_msg{devAddr, 0, 2, &bytes[2 * i]};
    }
    const int status = transfer(hndl, msgs, count);
    std::free(msgs);
    std::free(bytes);
    return status;
}

int OSA_i2cWriteReg8(OSA_I2cHndl* hndl, uint16_t devAddr, uint8_t regAddr, uint8_t value)
{
    if (!hndl)
        return OSA_EFAIL;
    uint8_t bytes[2] = {regAddr, value};
    i2c_msg msg{devAddr, 0, 2, bytes};
    return transfer(hndl, &msg, 1);
}

int OSA_i2cReadReg8(OSA_I2cHndl* hndl, uint16_t devAddr, uint8_t regAddr, uint8_t* value)
{
    if (!hndl || !value)
        return OSA_EFAIL;
    // Both messages go in one ioctl, so the address write and the read form one combined transfer.
    i2c_msg msgs[2] = {{devAddr, 0, 1, &regAddr}, {devAddr, I2C_M_RD, 1, value}};
    return transfer(hndl, msgs, 2);
}

int OSA_i2cRawWrite8(OSA_I2cHndl* hndl, uint16_t devAddr, uint8_t* value, uint32_t count)
{
    // The length field of i2c_msg has 16 bits; without this limit 0x10000 bytes would be cut to a
    // length of 0.
    if (!hndl || (count && !value) || count > 0xffff)
        return OSA_EFAIL;
    i2c_msg msg{devAddr, 0, static_cast<uint16_t>(count), value};
    return transfer(hndl, &msg, 1);
}

int OSA_i2cRawRead8(OSA_I2cHndl* hndl, uint16_t devAddr, uint8_t* value, uint32_t count)
{
    if (!hndl || (count && !value) || count > 0xffff)
        return OSA_EFAIL;
    i2c_msg msg{devAddr, I2C_M_RD, static_cast<uint16_t>(count), value};
    return transfer(hndl, &msg, 1);
}

// A character that is no hex digit counts as a zero digit and does not end the number, which lets
// a prefix through: "0x48" runs 0, 0, 4, 0x48. Only the last eight characters matter, as earlier
// ones are shifted out.
uint32_t OSA_hexToInt(const char* hex)
{
    uint32_t value = 0;
    if (!hex)
        return 0;
    for (const char* p = hex; *p; ++p) {
        const char c = *p;
        uint32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        value = (value << 4) + digit;
    }
    return value;
}

void OSA_i2cUsage(const char* prog)
{
    std::printf(" I2C Test Utility, \r\n");
    std::printf(" Usage: %s -r|-w <devAddrInHex> <regAddrInHex> <regValueInHex or numRegsToReadInDec> \r\n",
                prog ? prog : "");
}

int OSA_i2cTestMain(int argc, char** argv)
{
    const char* prog = (argc > 0 && argv) ? argv[0] : "";
    if (argc < 3 || !argv || !argv[1] || !argv[2]) {
        OSA_i2cUsage(prog);
        return OSA_EFAIL;
    }
    const bool doRead = std::strcmp(argv[1], "-r") == 0;
    const bool doWrite = std::strcmp(argv[1], "-w") == 0;
    // A write needs both register and value; a read may leave them out and then takes four
    // registers from register 0.
    if ((!doRead && !doWrite) || (doWrite && (argc < 5 || !argv[3] || !argv[4]))) {
        OSA_i2cUsage(prog);
        return OSA_EFAIL;
    }
    const uint16_t devAddr = static_cast<uint16_t>(OSA_hexToInt(argv[2]));
    if (devAddr == 0) {
        std::printf(" I2C: Invalid device address\n");
        return OSA_EFAIL;
    }
    const uint8_t reg = static_cast<uint8_t>(argc > 3 ? OSA_hexToInt(argv[3]) : 0);

    OSA_I2cHndl hndl{-1};
    if (OSA_i2cOpen(&hndl, OSA_I2C_BUS_BOARD) != OSA_SOK) {
        OSA_ERROR("OSA_i2cOpen( instId = %d )\n", OSA_I2C_BUS_BOARD);
        return OSA_EFAIL;
    }

    int status = OSA_SOK;
    if (doRead) {
        int count = argc > 4 ? std::atoi(argv[4]) : 4;
        if (count > 254)
            count = 254;
        if (count < 0)
            count = 0;
        uint8_t regs[254];
        uint8_t values[254] = {};
        // Register numbers wrap at 8 bits: four registers from 0xfe are 0xfe, 0xff, 0x00 and 0x01.
        for (int i = 0; i < count; i++)
            regs[i] = static_cast<uint8_t>(reg + i);
        status = OSA_i2cRead8(&hndl, devAddr, regs, values, static_cast<uint32_t>(count));
        if (status == OSA_SOK) {
            for (int i = 0; i < count; i++)
                std::printf(" I2C (0x%02x): 0x%02x = 0x%02x \n", devAddr, regs[i], values[i]);
        } else {
            std::printf(" I2C (0x%02x): Read ERROR !!! (reg[0x%02x], count = %d)\n", devAddr, reg, count);
        }
    } else {
        uint8_t value = static_cast<uint8_t>(OSA_hexToInt(argv[4]));
        uint8_t r = reg;
        status = OSA_i2cWrite8(&hndl, devAddr, &r, &value, 1);
        if (status == OSA_SOK) {
            // The printed value is the one read back. It is not compared with the value written,
            // so the status tells only whether the transfers worked.
            uint8_t readBack = 0;
            status = OSA_i2cRead8(&hndl, devAddr, &r, &readBack, 1);
            if (status == OSA_SOK)
                std::printf(" I2C (0x%02x): 0x%02x = 0x%02x \n", devAddr, reg, readBack);
            else
                std::printf(" I2C (0x%02x): Read ERROR !!! (reg[0x%02x], count = %d)\n", devAddr, reg, 1);
        } else {
            std::printf(" I2C (0x%02x): Write ERROR !!! (reg[0x%02x], value = 0x%02x\n", devAddr, reg, value);
        }
    }
    OSA_i2cClose(&hndl);
    return status;
}
