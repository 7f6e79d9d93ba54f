// "/dev/i2c-<n>": I2C buses with the i2c-dev interface, and the register-file
// device that chip models build on.
#include "boardmodels/i2c.h"
#include "boardmodels/models.h"
#include "boardsys/device.h"
#include "boardsys/sys.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace boardmodels {
namespace {

const char kBusPrefix[] = "/dev/i2c-";

struct Bus {
    std::mutex transfer;  // held for one whole transfer
    // Apart from the transfer lock and held just around access to the map, so devices can be
    // attached or detached while a transfer runs, even from a device's own read() or write().
    std::mutex devicesLock;
    std::map<uint16_t, std::shared_ptr<I2cDevice>> devices;
};

Bus* buses()
{
    static Bus* b = new Bus[kI2cBusCount];  // never destroyed: used from threads that outlive main
    return b;
}

std::shared_ptr<I2cDevice> deviceAt(Bus& bus, uint16_t address)
{
    std::lock_guard<std::mutex> g(bus.devicesLock);
    auto it = bus.devices.find(address);
    return it == bus.devices.end() ? nullptr : it->second;
}

// One message as the bus sees it.
struct Message {
    uint16_t addr;
    bool read;
    uint8_t* buf;
    size_t len;
};

// Runs the messages as one transfer; 0 or -errno.
int transfer(Bus& bus, const std::vector<Message>& msgs)
{
    // Taken for all messages together, so a register-pointer write followed by a read cannot be
    // split by another handle. The mutex is not recursive: a device must not start a transfer on
    // its own bus from read(), write() or stop().
    std::lock_guard<std::mutex> g(bus.transfer);
    // Devices addressed so far, each once, for the stop() round at the end. The shared_ptr keeps a
    // device alive when it is detached in mid-transfer.
    std::vector<std::shared_ptr<I2cDevice>> touched;
    int result = 0;
    for (const Message& m : msgs) {
        std::shared_ptr<I2cDevice> dev = deviceAt(bus, m.addr);
        if (!dev) {
            result = -ENXIO;
            break;
        }
        bool seen = false;
        for (auto& t : touched)
            seen = seen || t == dev;
        // Entered before the message runs, so that a device whose read() or write() fails gets its
        // stop() too.
        if (!seen)
            touched.push_back(dev);
        try {
            result = m.read ? dev->read(m.buf, m.len) : dev->write(m.buf, m.len);
        } catch (...) {
            result = -EIO;
        }
        if (result < 0)
            break;
        result = 0;
    }
    // Reached after a failure as well: with messages to 0x50 and then to an absent 0x51, the
    // device at 0x50 gets stop() and the result is -ENXIO.
    for (auto& t : touched) {
        try {
            t->stop();
        } catch (...) {
        }
    }
    return result;
}

// One open handle: it has its own slave address but shares the bus, and with it the devices and
// the transfer lock, with other handles on the same bus number.
class I2cBusFile : public boardsys::DeviceFile {
public:
    explicit I2cBusFile(unsigned bus) : bus_(buses()[bus]) {}

    int ioctl(unsigned long request, void* arg) override
    {
        switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            // For these two requests arg is the address itself and not a pointer, so there is no
            // null check ahead of the switch. Addresses have 7 bits, 0x00 to 0x7f.
            const auto addr = reinterpret_cast<uintptr_t>(arg);
            if (addr > 0x7f)
                return -EINVAL;
            std::lock_guard<std::mutex> g(lock_);
            slave_ = static_cast<uint16_t>(addr);
            return 0;
        }
        case I2C_FUNCS: {
            if (!arg)
                return -EFAULT;
            *static_cast<unsigned long*>(arg) = I2C_FUNC_I2C;
            return 0;
        }
        case I2C_RDWR:
            return rdwr(static_cast<i2c_rdwr_ioctl_data*>(arg));
        default:
            return -ENOTTY;
        }
    }

    ssize_t read(void* buf, size_t count) override
    {
        // A longer request is cut to kI2cMaxMessage and the reduced count is returned, as a short
        // read.
        if (count > kI2cMaxMessage)
            count = kI2cMaxMessage;
        if (!buf && count)
            return -EFAULT;
        std::vector<uint8_t> data(count);
        // A count of 0 still runs a transfer, so it tells whether a device is attached at the
        // address.
        int r = transfer(bus_, {Message{slave(), true, data.data(), count}});
        if (r < 0)
            return r;
        if (count)
            std::memcpy(buf, data.data(), count);
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const void* buf, size_t count) override
    {
        if (count > kI2cMaxMessage)
            count = kI2cMaxMessage;
        if (!buf && count)
            return -EFAULT;
        std::vector<uint8_t> data(count);
        if (count)
            std::memcpy(data.data(), buf, count);
        int r = transfer(bus_, {Message{slave(), false, data.data(), count}});
        return r < 0 ? r : static_cast<ssize_t>(count);
    }

private:
    uint16_t slave()
    {
        std::lock_guard<std::mutex> g(lock_);
        return slave_;
    }

    // The caller's messages are checked whole before any goes on the bus;
    // read data is copied back only for a transfer that completed.
    int rdwr(i2c_rdwr_ioctl_data* data)
    {
        if (!data)
            return -EFAULT;
        if (!data->msgs || data->nmsgs == 0 || data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
            return -EINVAL;
        // Sized once and not grown afterwards, so the data() pointers stored in msgs stay valid
        // until the copy back.
        std::vector<std::vector<uint8_t>> bufs(data->nmsgs);
        std::vector<Message> msgs;
        for (uint32_t i = 0; i < data->nmsgs; ++i) {
            const i2c_msg& m = data->msgs[i];
            if (m.len > kI2cMaxMessage || (m.flags & (I2C_M_TEN | I2C_M_RECV_LEN)))
                return -EINVAL;
            if (m.addr > 0x7f)
                return -EINVAL;
            if (!m.buf && m.len)
                return -EFAULT;
            const bool rd = (m.flags & I2C_M_RD) != 0;
            bufs[i].resize(m.len);
            if (!rd && m.len)
                std::memcpy(bufs[i].data(), m.buf, m.len);
            msgs.push_back(Message{m.addr, rd, bufs[i].data(), m.len});
        }
        int r = transfer(bus_, msgs);
        if (r < 0)
            return r;
        for (uint32_t i = 0; i < data->nmsgs; ++i)
            if (msgs[i].read && msgs[i].len)
                std::memcpy(data->msgs[i].buf, bufs[i].data(), msgs[i].len);
        return static_cast<int>(data->nmsgs);
    }

    Bus& bus_;
    std::mutex lock_;
    uint16_t slave_ = 0;
};

// "/dev/i2c-<n>" with n a decimal bus number below the bus count.
bool busNumber(const std::string& boardPath, unsigned* bus)
{
    const std::string digits = boardPath.substr(sizeof kBusPrefix - 1);
    // Three digits hold n to 999, so the sum below cannot overflow. Leading zeros pass: "007" is
    // read as 7.
    if (digits.empty() || digits.size() > 3)
        return false;
    unsigned n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n >= kI2cBusCount)
        return false;
    *bus = n;
    return true;
}

}  // namespace

// I2cRegisterFile ------------------------------------------------------------

I2cRegisterFile::I2cRegisterFile() { std::memset(regs_, 0, sizeof regs_); }

// The first byte sets the register pointer, the others go to successive registers: {0x10, 0xaa,
// 0xbb} writes 0xaa to 0x10 and 0xbb to 0x11 and leaves the pointer at 0x12. A lone byte only
// moves the pointer, which is how a following read is aimed.
int I2cRegisterFile::write(const uint8_t* data, size_t len)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (len == 0)
        return 0;
    pointer_ = data[0];
    for (size_t i = 1; i < len; ++i) {
        writeRegister(pointer_, data[i]);
        ++writes_;
        pointer_ = static_cast<uint8_t>(pointer_ + 1);
    }
    return 0;
}

int I2cRegisterFile::read(uint8_t* data, size_t len)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (size_t i = 0; i < len; ++i) {
        data[i] = readRegister(pointer_);
        ++reads_;
        // The pointer carries over to the next read, and after 0xff the cast wraps it to 0x00.
        pointer_ = static_cast<uint8_t>(pointer_ + 1);
    }
    return 0;
}

// Returns the stored byte directly, past readRegister(), the counters and the pointer, so looking
// does not disturb what the bus sees.
uint8_t I2cRegisterFile::peek(uint8_t reg) const
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return regs_[reg];
}

void I2cRegisterFile::poke(uint8_t reg, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    regs_[reg] = value;
}

uint8_t I2cRegisterFile::pointer() const
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return pointer_;
}

unsigned long I2cRegisterFile::writes() const
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return writes_;
}

unsigned long I2cRegisterFile::reads() const
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return reads_;
}

// Called by read() with lock_ held. The lock is recursive, so peek(), poke() and the counters can
// be used from here on the same thread.
uint8_t I2cRegisterFile::readRegister(uint8_t reg) { return regs_[reg]; }

void I2cRegisterFile::writeRegister(uint8_t reg, uint8_t value) { regs_[reg] = value; }

// Buses ----------------------------------------------------------------------

int attachI2cDevice(unsigned bus, uint16_t address, std::shared_ptr<I2cDevice> device)
{
    if (bus >= kI2cBusCount || address > 0x7f || !device)
        return -EINVAL;
    Bus& b = buses()[bus];
    std::lock_guard<std::mutex> g(b.devicesLock);
    // An address in use is refused rather than replaced; the old device has to be detached first.
    if (b.devices.count(address))
        return -EBUSY;
    b.devices[address] = std::move(device);
    return 0;
}

void detachI2cDevice(unsigned bus, uint16_t address)
{
    if (bus >= kI2cBusCount)
        return;
    Bus& b = buses()[bus];
    std::lock_guard<std::mutex> g(b.devicesLock);
    // A transfer that has already looked the device up finishes with its own reference.
    b.devices.erase(address);
}

void detachI2cDevices()
{
    for (unsigned i = 0; i < kI2cBusCount; ++i) {
        Bus& b = buses()[i];
        std::lock_guard<std::mutex> g(b.devicesLock);
        b.devices.clear();
    }
}

// Null for a bus out of range as well as for a free address.
std::shared_ptr<I2cDevice> i2cDevice(unsigned bus, uint16_t address)
{
    if (bus >= kI2cBusCount)
        return nullptr;
    return deviceAt(buses()[bus], address);
}

void installI2c()
{
    boardsys::registerDevicePrefix(kBusPrefix, [](const std::string& p, int, int* err) -> std::unique_ptr<boardsys::DeviceFile> {
        unsigned bus = 0;
        if (!busNumber(p, &bus)) {
            *err = ENOENT;
            return nullptr;
        }
        return std::make_unique<I2cBusFile>(bus);
    });
}

}  // namespace boardmodels
