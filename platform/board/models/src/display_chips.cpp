// SII9022A HDMI transmitter and THS video filter models on the board's I2C bus.
#include "boardmodels/display.h"

#include <cerrno>

namespace boardmodels {

// Sii9022aModel ------------------------------------------------------------

Sii9022aModel::Sii9022aModel()
{
    poke(0x1B, 0xB0);
    poke(0x1C, 0x02);
    poke(0x1D, 0x03);
    poke(0x30, 0x12);
    poke(0x3D, 0x04);  // hot plug: a sink is connected
}

// Marks the transfer as begun even when the message is refused, so a failed transfer still uses up
// a number at its stop. A message refused because of nak_ does not count against failWrites_.
int Sii9022aModel::write(const uint8_t* data, size_t len)
{
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        inTransfer_ = true;
        if (nak_)
            return -EREMOTEIO;
        if (failWrites_) {
            --failWrites_;
            return -EREMOTEIO;
        }
    }
    return I2cRegisterFile::write(data, len);
}

int Sii9022aModel::read(uint8_t* data, size_t len)
{
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        inTransfer_ = true;
        if (nak_)
            return -EREMOTEIO;
    }
    return I2cRegisterFile::read(data, len);
}

// Advances the number only if a message reached the chip since the last stop, so the messages of
// one combined transfer share a number: writing 0x10, 0xAA, 0xBB first logs {0x10, 0xAA, 0} and
// {0x11, 0xBB, 0}, and writes in the next transfer carry 1.
void Sii9022aModel::stop()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (inTransfer_)
        ++transfer_;
    inTransfer_ = false;
}

void Sii9022aModel::setNak(bool nak)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    nak_ = nak;
}

void Sii9022aModel::failWrites(unsigned n)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    failWrites_ = n;
}

std::vector<RegisterWrite> Sii9022aModel::writeLog() const
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return log_;
}

void Sii9022aModel::clearLog()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    log_.clear();
    transfer_ = 0;
}

void Sii9022aModel::writeRegister(uint8_t reg, uint8_t value)
{
    // Logged before the read-only check, so an attempt to write an identification register shows
    // in the log although the register keeps its value.
    log_.push_back({reg, value, transfer_});
    if (reg >= 0x1B && reg <= 0x1D)
        return;  // identification: read-only
    store(reg, value);
}

// ThsFiltersModel ----------------------------------------------------------

int ThsFiltersModel::write(const uint8_t* data, size_t len)
{
    std::lock_guard<std::mutex> g(lock_);
    // A one-byte message changes the first control byte only; bytes past the second change nothing
    // but are still kept in writes_.
    for (size_t i = 0; i < len && i < 2; ++i)
        ctrl_[i] = data[i];
    writes_.emplace_back(data, data + len);
    return 0;
}

int ThsFiltersModel::read(uint8_t* data, size_t len)
{
    std::lock_guard<std::mutex> g(lock_);
    // Longer reads repeat the pair: three bytes give control 0, 1, 0.
    for (size_t i = 0; i < len; ++i)
        data[i] = ctrl_[i & 1];
    return 0;
}

uint8_t ThsFiltersModel::control(unsigned index) const
{
    std::lock_guard<std::mutex> g(lock_);
    return ctrl_[index & 1];
}

void ThsFiltersModel::setControl(unsigned index, uint8_t value)
{
    std::lock_guard<std::mutex> g(lock_);
    ctrl_[index & 1] = value;
}

std::vector<std::vector<uint8_t>> ThsFiltersModel::writes() const
{
    std::lock_guard<std::mutex> g(lock_);
    return writes_;
}

void installDisplayChips()
{
    // A taken address gives -EBUSY, which is ignored here, so the device already there stays.
    attachI2cDevice(kDisplayI2cBus, kSii9022aAddress, std::make_shared<Sii9022aModel>());
    attachI2cDevice(kDisplayI2cBus, kThsFiltersAddress, std::make_shared<ThsFiltersModel>());
}

}  // namespace boardmodels
