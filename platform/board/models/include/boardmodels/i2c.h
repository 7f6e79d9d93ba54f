// The board's I2C buses "/dev/i2c-<n>" and the devices that sit on them.
//
// A bus node speaks Linux's i2c-dev interface: I2C_RDWR (a combined transfer
// of up to I2C_RDWR_IOCTL_MAX_MSGS messages of at most 8192 bytes each, one
// STOP at the end; the bus is held for the whole transfer and the result is
// the number of messages), I2C_SLAVE / I2C_SLAVE_FORCE with plain read and
// write of one message, and I2C_FUNCS. A message to an address where no
// device is attached fails the transfer with ENXIO, as an address NAK does;
// the messages before it have taken effect.
//
// Devices attach at (bus, 7-bit address). Chip models derive from
// I2cRegisterFile, or from I2cDevice for other protocols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace boardmodels {

// Bus numbers 0 .. kI2cBusCount - 1 exist; opening another fails with ENOENT.
constexpr unsigned kI2cBusCount = 4;
// Largest message length the bus accepts.
constexpr size_t kI2cMaxMessage = 8192;

// One device on a bus. Calls come with the bus held, one transfer at a time.
class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // A write message addressed to the device: 0, or -errno (-EREMOTEIO when
    // the device does not acknowledge a data byte).
    virtual int write(const uint8_t* data, size_t len) = 0;
    // A read message: fills len bytes; 0 or -errno.
    virtual int read(uint8_t* data, size_t len) = 0;
    // The STOP that ends a transfer in which the device took part.
    virtual void stop() {}
};

// 256 8-bit registers behind a register pointer: the first byte of a write
// message sets the pointer, further bytes are written to consecutive
// registers; a read returns consecutive registers from the pointer. The
// pointer advances with every byte and wraps after 0xff.
class I2cRegisterFile : public I2cDevice {
public:
    I2cRegisterFile();

    int write(const uint8_t* data, size_t len) override;
    int read(uint8_t* data, size_t len) override;

    // Register access without bus traffic, for tests and the chip's own side.
    uint8_t peek(uint8_t reg) const;
    void poke(uint8_t reg, uint8_t value);
    uint8_t pointer() const;
    // Register bytes written and read over the bus so far.
    unsigned long writes() const;
    unsigned long reads() const;

protected:
    // What a bus read of reg returns, and what a bus write of reg does; by
    // default the stored value is returned and replaced. Called with the
    // file's lock held: use stored() / store() inside.
    virtual uint8_t readRegister(uint8_t reg);
    virtual void writeRegister(uint8_t reg, uint8_t value);
    uint8_t stored(uint8_t reg) const { return regs_[reg]; }
    void store(uint8_t reg, uint8_t value) { regs_[reg] = value; }

    mutable std::recursive_mutex lock_;

private:
    uint8_t regs_[256];
    uint8_t pointer_ = 0;
    unsigned long writes_ = 0;
    unsigned long reads_ = 0;
};

// Attaches device at address (7 bits) of bus: 0, -EINVAL (no such bus,
// address above 0x7f or no device) or -EBUSY (address taken).
int attachI2cDevice(unsigned bus, uint16_t address, std::shared_ptr<I2cDevice> device);
void detachI2cDevice(unsigned bus, uint16_t address);
// Detaches every device of every bus.
void detachI2cDevices();
// The device at (bus, address), or null.
std::shared_ptr<I2cDevice> i2cDevice(unsigned bus, uint16_t address);

}  // namespace boardmodels
