// The board's display-side devices: the SII9022A HDMI transmitter and the
// THS video filters on I2C bus 2, and the on-chip HDMI output's driver node
// "/dev/SOC_HDMI".
#pragma once

#include "boardmodels/i2c.h"
#include "boardsys/soc_hdmi.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace boardmodels {

constexpr unsigned kDisplayI2cBus = 2;
constexpr uint16_t kSii9022aAddress = 0x39;
constexpr uint16_t kThsFiltersAddress = 0x20;

// One register byte written over the bus, with the number of the transfer
// (counted from 0 per model) that carried it.
struct RegisterWrite {
    uint8_t reg;
    uint8_t value;
    unsigned transfer;
    bool operator==(const RegisterWrite& o) const
    {
        return reg == o.reg && value == o.value && transfer == o.transfer;
    }
};

// SII9022A: a register file whose identification registers hold device id
// 0xB0, product revision 0x02, TPI revision 0x03 (0x1B..0x1D) and HDCP
// revision 0x12 (0x30); 0x3D reads the hot-plug state (bit 2, plus bits 0
// and 1 as last set). With nak set every message to the chip fails.
class Sii9022aModel : public I2cRegisterFile {
public:
    Sii9022aModel();

    int write(const uint8_t* data, size_t len) override;
    int read(uint8_t* data, size_t len) override;
    void stop() override;

    void setNak(bool nak);
    // Fails the next n write messages (the create's retries).
    void failWrites(unsigned n);
    std::vector<RegisterWrite> writeLog() const;
    void clearLog();

protected:
    void writeRegister(uint8_t reg, uint8_t value) override;

private:
    bool nak_ = false;
    unsigned failWrites_ = 0;
    unsigned transfer_ = 0;
    bool inTransfer_ = false;
    std::vector<RegisterWrite> log_;
};

// THS filters: two control bytes behind one address, read and written as a
// pair (a read returns them from the first, a write replaces them from the
// first). They power up as 0xFF, 0xFF.
class ThsFiltersModel : public I2cDevice {
public:
    int write(const uint8_t* data, size_t len) override;
    int read(uint8_t* data, size_t len) override;

    uint8_t control(unsigned index) const;
    void setControl(unsigned index, uint8_t value);
    // The byte pairs written so far.
    std::vector<std::vector<uint8_t>> writes() const;

private:
    mutable std::mutex lock_;
    uint8_t ctrl_[2] = {0xFF, 0xFF};
    std::vector<std::vector<uint8_t>> writes_;
};

// Attaches both chips on bus 2 where the addresses are free; called by installAll.
void installDisplayChips();

// "/dev/SOC_HDMI". The sink comes from the board root's "/etc/hdmi.conf",
// read at every request: "sink=1" connects one, "edid=<board path>" names
// the EDID it presents (a binary file of up to 256 bytes; none: an empty
// EDID, which does not parse), "fail=<request>[,<request>...]" makes
// requests fail with EIO (sink, edid, parse, start, stop).
const char kHdmiSettings[] = "/etc/hdmi.conf";
void installSocHdmi();
// Whether the output was last started (1) or stopped (0) by a request.
bool socHdmiStarted();
// Requests of one kind taken so far (failed ones included).
unsigned socHdmiRequests(unsigned long request);
// Parses an EDID as the driver does; false when it is not one.
bool parseEdid(const uint8_t* edid, size_t size, boardsys::SocHdmiParsedEdid* out);

// What a made-up sink presents, for settings files and tests.
struct SinkEdid {
    bool hdmi = true;                 // HDMI vendor block in a CEA-861 extension
    uint8_t establishedTimings = 0;   // byte 36
    std::vector<std::pair<uint8_t, uint8_t>> standardTimings;  // up to 8 byte pairs
    std::vector<uint8_t> videoCodes;  // short video descriptors
    std::vector<std::vector<uint8_t>> audioDescs;  // 3-byte short audio descriptors
    bool detailed1080p = true;        // first detailed timing 1920 x 1080 at 148.5 MHz
};
// 128 bytes without an extension (no codes, no audio, not HDMI), else 256.
std::vector<uint8_t> makeEdid(const SinkEdid& sink);

}  // namespace boardmodels
