// Models of the board's video-decoder chips on the I2C bus: TW2868 and TW2968
// (eight inputs on two register pages) and TVP5158 (four inputs on four
// decoder cores). Each model serves the inputs firstInput .. firstInput + n - 1
// of the board and reports their video status from the inputs' states
// (inputs.h), looked up at every status read, so a changed inputs file shows
// at the next read. Every other register keeps what was written to it.
#pragma once

#include "boardmodels/i2c.h"
#include "boardmodels/inputs.h"
#include "boardsys/tvp5158.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace boardmodels {

// Where a model gets an input's state: by default the board root's inputs file.
using InputSource = std::function<InputState(unsigned input)>;

// A register file that can refuse the bus: with nak set every message to the
// chip fails; with nakRegister set, a write message whose register pointer is
// that register fails (as a data byte the chip does not acknowledge).
class DecoderChipModel : public I2cRegisterFile {
public:
    int write(const uint8_t* data, size_t len) override;
    int read(uint8_t* data, size_t len) override;

    void setNak(bool nak);
    void nakRegister(int reg);  // -1: none
    unsigned firstInput() const { return firstInput_; }

protected:
    DecoderChipModel(unsigned firstInput, InputSource source);
    InputState input(unsigned index) const;  // the chip's input index

private:
    const unsigned firstInput_;
    InputSource source_;
    bool nak_ = false;
    int nakRegister_ = -1;
};

// TW2868 / TW2968: register 0x40 selects the page (0: inputs 0..3, 1: inputs
// 4..7); an input's registers are at reg + 16 * (input & 3) of its page.
// 0xFE/0xFF give the chip id and revision (id = (0xFF >> 3) | ((0xFE >> 6) << 5),
// revision = 0xFF & 7) on both pages. Per input, 0x00 is the status (bit 7
// no signal; bits 6, 5, 3 locked; bit 0 50 Hz), 0x0D bit 3 progressive (clear),
// 0x0E bits 6..4 the detected standard (1 PAL, 0 NTSC, 7 none) over the
// standard selection the driver wrote in bits 3..0. 0xFD of a page collects a
// bit per input (input & 3) whose signal came or went and is cleared on read.
class Tw28xxModel : public DecoderChipModel {
public:
    static constexpr uint8_t kTw2868Id = 22;
    static constexpr uint8_t kTw2968Id = 30;

    Tw28xxModel(uint8_t chipId, uint8_t revision, unsigned firstInput, InputSource source = {});

    uint8_t reg(unsigned page, uint8_t r) const;
    void setReg(unsigned page, uint8_t r, uint8_t value);
    unsigned page() const;

protected:
    uint8_t readRegister(uint8_t reg) override;
    void writeRegister(uint8_t reg, uint8_t value) override;

private:
    void noteChanges();  // lock_ held

    uint8_t pages_[2][256];
    unsigned page_ = 0;
    bool lastPresent_[8];
};

// TVP5158: register 0xFE selects the cores that take writes (bit k = core k),
// 0xFF the core that answers reads (lowest set bit). Core k decodes input k.
// 0x08/0x09 give the id 0x5158, 0x04 the revision, 0x05/0x06 the firmware.
// Per core: 0x00 bits 1, 2 locked and bit 5 50 Hz, 0x01 bit 7 signal present,
// 0x0C bits 2..0 the standard (2 PAL, 1 NTSC, 0 none). 0xE8/0xE9/0xEA address
// the indirect registers that 0xE0 reads and writes; bytes written to 0xE1
// are the firmware patch. Indirect 0xB00060 bit 1 set: the patch runs.
class Tvp5158Model : public DecoderChipModel {
public:
    static constexpr uint32_t kPatchControl = boardsys::tvp5158::kPatchControl;

    explicit Tvp5158Model(unsigned firstInput, InputSource source = {});

    uint8_t coreReg(unsigned core, uint8_t r) const;
    uint8_t indirect(uint32_t address) const;
    void setIndirect(uint32_t address, uint8_t value);
    unsigned long patchBytes() const;
    // Sets the identification registers (0x08, 0x09).
    void setChipId(uint16_t id);

protected:
    uint8_t readRegister(uint8_t reg) override;
    void writeRegister(uint8_t reg, uint8_t value) override;

private:
    uint32_t indirectAddress() const;

    uint8_t cores_[4][256];
    std::map<uint32_t, uint8_t> indirect_;
    unsigned long patchBytes_ = 0;
};

enum class VideoDecoderKind { Tw2868, Tw2968, Tvp5158 };

// Attaches a new model of kind at address of the board's I2C bus (bus 2),
// serving inputs from firstInput. 0 or -errno as attachI2cDevice.
int attachVideoDecoder(VideoDecoderKind kind, uint16_t address, unsigned firstInput);

// The decoder chips fitted, from the board root's "etc/chips.conf":
//     chips=tw2868|tvp5158|tw2968|none
// tw2868 (also without the file or the line): one TW2868 at 0x28 (inputs
// 0..7) on a 0x8008, two at 0x28 and 0x29 (inputs 0..7, 8..15) on every
// other model; tvp5158: four TVP5158 at 0x58, 0x5C, 0x5A, 0x5E (inputs 0..3,
// 4..7, 8..11, 12..15); tw2968: two TW2968 at 0x28 and 0x29 (inputs 0..7,
// 8..15); none: no decoder chip. '#' starts a comment; a bad line is reported
// ("chips.conf:<line>: <what>") and ignored.
const char kChipsFile[] = "/etc/chips.conf";
enum class ChipSet { Tw2868, Tvp5158, Tw2968, None };
struct ChipsConfig {
    ChipSet chips = ChipSet::Tw2868;
    std::vector<std::string> errors;
};
ChipsConfig parseChipsConfig(const std::string& text);

// Fits the chips that the board root's chips file chooses. An address
// already taken keeps its device. Called by installAll.
void installVideoDecoders();

}  // namespace boardmodels
