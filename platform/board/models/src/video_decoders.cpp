// TW2868, TW2968 and TVP5158 register models.
#include "boardmodels/video_decoders.h"

#include "boardmodels/models.h"
#include "boardsys/sys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace boardmodels {

// DecoderChipModel -----------------------------------------------------------

DecoderChipModel::DecoderChipModel(unsigned firstInput, InputSource source)
    : firstInput_(firstInput), source_(std::move(source))
{
}

// Refuses the transfer either for the whole chip or for one register. The register test needs more
// than one byte, so a write of the register number alone still passes and that register can be
// selected for reading.
int DecoderChipModel::write(const uint8_t* data, size_t len)
{
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (nak_ || (len > 1 && nakRegister_ >= 0 && data[0] == nakRegister_))
            return -EREMOTEIO;
    }
    return I2cRegisterFile::write(data, len);
}

int DecoderChipModel::read(uint8_t* data, size_t len)
{
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (nak_)
            return -EREMOTEIO;
    }
    return I2cRegisterFile::read(data, len);
}

void DecoderChipModel::setNak(bool nak)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    nak_ = nak;
}

// A negative number turns the refusal for a single register off again.
void DecoderChipModel::nakRegister(int reg)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    nakRegister_ = reg;
}

// Turns the chip's own input index into a board input: with firstInput_ = 8, index 3 is input 11.
// Without a source of its own the chip follows the shared board inputs.
InputState DecoderChipModel::input(unsigned index) const
{
    const unsigned n = firstInput_ + index;
    return source_ ? source_(n) : boardInputs().state(n);
}

// Tw28xxModel ----------------------------------------------------------------

namespace {
constexpr uint8_t kPageReg = 0x40;
constexpr uint8_t kIrqReg = 0xFD;
constexpr uint8_t kIdHighReg = 0xFE;
constexpr uint8_t kIdLowReg = 0xFF;
}  // namespace

Tw28xxModel::Tw28xxModel(uint8_t chipId, uint8_t revision, unsigned firstInput, InputSource source)
    : DecoderChipModel(firstInput, std::move(source))
{
    std::memset(pages_, 0, sizeof pages_);
    for (auto& page : pages_) {
        // The chip id is split over two registers, with the revision in the low three bits of the
        // second. An id of 0x21 with revision 1 gives 0x40 in 0xFE and 0x09 in 0xFF. Both pages
        // hold the same values, so the page selected does not matter.
        page[kIdHighReg] = static_cast<uint8_t>((chipId >> 5) << 6);
        page[kIdLowReg] = static_cast<uint8_t>(((chipId & 0x1F) << 3) | (revision & 7));
        for (unsigned i = 0; i < 4; i++)
            page[0x0E + 16 * i] = 0x07;  // automatic standard selection
    }
    // Starting from "present" makes an input that is empty at power-up count as a change on the
    // first look, while a connected one raises nothing.
    for (bool& p : lastPresent_)
        p = true;
}

// Looks at the stored bytes without the side effects of readRegister: the interrupt register is
// not cleared and no live input state is mixed in.
uint8_t Tw28xxModel::reg(unsigned page, uint8_t r) const
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return r == kPageReg ? static_cast<uint8_t>(page_) : pages_[page & 1][r];
}

// Stores directly, so it can also change the registers that writeRegister treats as read-only.
void Tw28xxModel::setReg(unsigned page, uint8_t r, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (r == kPageReg)
        page_ = value & 1;
    else
        pages_[page & 1][r] = value;
}

unsigned Tw28xxModel::page() const
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return page_;
}

// Compares all eight inputs with the last look and latches each difference in the interrupt
// register of the input's page: input 5 sets bit 1 on page 1. Bits are only added here, so a
// change stays visible until that register is read, even if the input changes back.
void Tw28xxModel::noteChanges()
{
    for (unsigned i = 0; i < 8; i++) {
        const bool present = input(i).present;
        if (present != lastPresent_[i])
            pages_[i >> 2][kIrqReg] |= static_cast<uint8_t>(1u << (i & 3));
        lastPresent_[i] = present;
    }
}

uint8_t Tw28xxModel::readRegister(uint8_t r)
{
    if (r == kPageReg)
        return static_cast<uint8_t>(page_);
    // Looks for changes first, so that the value returned is current, then clears the register.
    // Only the selected page is cleared; changes on the other page wait for their own read.
    if (r == kIrqReg) {
        noteChanges();
        const uint8_t v = pages_[page_][kIrqReg];
        pages_[page_][kIrqReg] = 0;
        return v;
    }
    if (r < kPageReg) {
        // Each page serves four inputs with sixteen registers each. Register 0x1E on page 1 is
        // input 1 * 4 + 1 = 5, field 0x0E.
        const unsigned index = page_ * 4 + (r >> 4);
        const uint8_t field = r & 0x0F;
        if (field == 0x00 || field == 0x0D || field == 0x0E) {
            // Reading a status field also latches changes, so a signal that comes or goes between
            // two status reads is not missing from the interrupt register later.
            noteChanges();
            const InputState in = input(index);
            const uint8_t stored = pages_[page_][r];
            switch (field) {
            case 0x00:
                return in.present ? static_cast<uint8_t>(0x68 | (in.pal ? 0x01 : 0x00)) : 0x80;
            case 0x0D:
                return static_cast<uint8_t>(stored & ~0x08);  // interlaced
            default: {
                // The upper half reports the detected standard and the lower half returns what was
                // written. With the initial 0x07, a PAL signal reads 0x17 and no signal reads
                // 0x77.
                const uint8_t detected = in.present ? (in.pal ? 1 : 0) : 7;
                return static_cast<uint8_t>((detected << 4) | (stored & 0x0F));
            }
            }
        }
    }
    return pages_[page_][r];
}

void Tw28xxModel::writeRegister(uint8_t r, uint8_t value)
{
    if (r == kPageReg) {
        page_ = value & 1;
        return;
    }
    // The interrupt register is cleared by reading it; writing to it has no effect.
    if (r == kIdHighReg || r == kIdLowReg || r == kIrqReg)
        return;  // read-only
    pages_[page_][r] = value;
}

// Tvp5158Model ---------------------------------------------------------------

namespace {
using namespace boardsys::tvp5158;

bool identification(uint8_t r)
{
    return r == kChipIdHigh || r == kChipIdLow || r == kRevision || r == kFirmwareHigh || r == kFirmwareLow;
}

// These registers exist once for the chip, in the base class's storage. The others exist once for
// each of the four cores.
bool chipWide(uint8_t r)
{
    return r == kWriteCores || r == kReadCore || r == kIndirectData || r == kPatchData ||
           (r >= kIndirectAddr0 && r <= kIndirectAddr2) || identification(r);
}
}  // namespace

Tvp5158Model::Tvp5158Model(unsigned firstInput, InputSource source) : DecoderChipModel(firstInput, std::move(source))
{
    std::memset(cores_, 0, sizeof cores_);
    // Chip-wide registers live in the file's own storage.
    setChipId(kChipId);
    // Uses store() because writeRegister drops writes to the identification registers.
    store(kRevision, 0x02);
    store(kFirmwareHigh, 0x02);
    store(kFirmwareLow, 0x01);
    // With all cores selected for writing, a setting reaches all four until the program narrows
    // the mask.
    store(kWriteCores, kAllCores);
    store(kReadCore, 0x01);
}

uint8_t Tvp5158Model::coreReg(unsigned core, uint8_t r) const
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return cores_[core & 3][r];
}

// Addresses have 24 bits; higher bits are cut off. A location never written reads 0 and is not
// added to the map.
uint8_t Tvp5158Model::indirect(uint32_t address) const
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = indirect_.find(address & 0xFFFFFF);
    return it == indirect_.end() ? 0 : it->second;
}

void Tvp5158Model::setIndirect(uint32_t address, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    indirect_[address & 0xFFFFFF] = value;
}

unsigned long Tvp5158Model::patchBytes() const
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return patchBytes_;
}

// Goes past the read-only rule, so the chip can be made to answer with a different id.
void Tvp5158Model::setChipId(uint16_t id)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    store(kChipIdHigh, static_cast<uint8_t>(id >> 8));
    store(kChipIdLow, static_cast<uint8_t>(id));
}

uint32_t Tvp5158Model::indirectAddress() const
{
    return static_cast<uint32_t>(stored(kIndirectAddr0)) | static_cast<uint32_t>(stored(kIndirectAddr1)) << 8 |
           static_cast<uint32_t>(stored(kIndirectAddr2)) << 16;
}

uint8_t Tvp5158Model::readRegister(uint8_t r)
{
    // The address does not move on after an access: reading again gives the same byte until the
    // address registers are rewritten.
    if (r == kIndirectData) {
        auto it = indirect_.find(indirectAddress());
        return it == indirect_.end() ? 0 : it->second;
    }
    if (chipWide(r))
        return stored(r);
    unsigned core = 0;
    const uint8_t select = stored(kReadCore);
    // Picks the lowest selected core: 0x06 gives core 1. The loop ends at 3 whatever the mask,
    // which keeps the index inside cores_.
    while (core < 3 && !(select & (1u << core)))
        core++;
    // These registers follow the live input, so values written to them are kept in cores_ but do
    // not show here.
    if (r == kStatus1 || r == kStatus2 || r == kVideoStandard) {
        const InputState in = input(core);
        if (!in.present)
            return 0x00;
        if (r == kStatus1)
            return static_cast<uint8_t>(kStatus1Locked | (in.pal ? kStatus1Is50Hz : 0x00));
        if (r == kStatus2)
            return kStatus2SignalPresent;
        return in.pal ? 0x02 : 0x01;
    }
    return cores_[core][r];
}

void Tvp5158Model::writeRegister(uint8_t r, uint8_t value)
{
    // The special cases must come before the chipWide() test, which is true for these registers as
    // well and would just store the byte.
    if (r == kIndirectData) {
        indirect_[indirectAddress()] = value;
        return;
    }
    if (r == kPatchData) {
        // Patch bytes are counted and not kept; patchBytes() returns the total.
        ++patchBytes_;
        return;
    }
    if (identification(r))
        return;  // read-only
    if (chipWide(r)) {
        store(r, value);
        return;
    }
    // Writes to every core in the mask: 0x05 reaches cores 0 and 2, and a mask without any of the
    // four bits drops the value.
    const uint8_t mask = stored(kWriteCores);
    for (unsigned c = 0; c < 4; c++)
        if (mask & (1u << c))
            cores_[c][r] = value;
}

// Attaching ------------------------------------------------------------------

int attachVideoDecoder(VideoDecoderKind kind, uint16_t address, unsigned firstInput)
{
    constexpr unsigned kBoardBus = 2;
    std::shared_ptr<I2cDevice> dev;
    switch (kind) {
    case VideoDecoderKind::Tw2868:
        dev = std::make_shared<Tw28xxModel>(Tw28xxModel::kTw2868Id, 1, firstInput);
        break;
    case VideoDecoderKind::Tw2968:
        dev = std::make_shared<Tw28xxModel>(Tw28xxModel::kTw2968Id, 1, firstInput);
        break;
    case VideoDecoderKind::Tvp5158:
        dev = std::make_shared<Tvp5158Model>(firstInput);
        break;
    }
    return attachI2cDevice(kBoardBus, address, dev);
}

// Reads one chips= setting to a line. A faulty line adds an error and leaves the choice made so
// far as it is; of several good lines the last one counts.
ChipsConfig parseChipsConfig(const std::string& text)
{
    ChipsConfig cfg;
    std::istringstream in(text);
    std::string line;
    // The number goes up for blank and comment lines too, so that messages give the line as an
    // editor shows it.
    for (int n = 1; std::getline(in, line); ++n) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string word, extra;
        if (!(words >> word))
            continue;
        const std::string key = "chips=";
        std::string what;
        // A second word makes the line an error, and so does a blank before the '=', as "chips"
        // alone does not match the key.
        if (word.compare(0, key.size(), key) != 0 || (words >> extra)) {
            what = "expected chips=tw2868|tvp5158|tw2968|none";
        } else {
            const std::string v = word.substr(key.size());
            if (v == "tw2868")
                cfg.chips = ChipSet::Tw2868;
            else if (v == "tvp5158")
                cfg.chips = ChipSet::Tvp5158;
            else if (v == "tw2968")
                cfg.chips = ChipSet::Tw2968;
            else if (v == "none")
                cfg.chips = ChipSet::None;
            else
                what = "unknown chips '" + v + "'";
        }
        if (!what.empty())
            cfg.errors.push_back("chips.conf:" + std::to_string(n) + ": " + what);
    }
    return cfg;
}

void installVideoDecoders()
{
    std::ifstream file(boardsys::path(kChipsFile));
    std::ostringstream text;
    // A missing file gives an empty text, which leaves the defaults of ChipsConfig in place.
    text << file.rdbuf();
    const ChipsConfig cfg = parseChipsConfig(text.str());
    for (const std::string& e : cfg.errors)
        std::fprintf(stderr, "%s\n", e.c_str());
    switch (cfg.chips) {
    case ChipSet::Tw2868: {
        // Zeroed so that a missing or short EEPROM gives a model number other than 0x8008, and
        // both chips are attached. Bytes 2 and 3 are little-endian: 0x08, 0x80 is 0x8008, and that
        // board gets only the chip for inputs 0 to 7.
        uint8_t id[4] = {};
        std::ifstream eeprom(boardsys::path(kIdentityEeprom), std::ios::binary);
        eeprom.read(reinterpret_cast<char*>(id), sizeof id);
        const uint16_t model = static_cast<uint16_t>(id[2] | id[3] << 8);
        attachVideoDecoder(VideoDecoderKind::Tw2868, 0x28, 0);
        if (model != 0x8008)
            attachVideoDecoder(VideoDecoderKind::Tw2868, 0x29, 8);
        break;
    }
    case ChipSet::Tvp5158: {
        // The order of the addresses decides the input numbers: the chip at 0x5C is second and
        // serves inputs 4 to 7.
        const uint16_t addr[] = {0x58, 0x5C, 0x5A, 0x5E};
        for (unsigned k = 0; k < 4; ++k)
            attachVideoDecoder(VideoDecoderKind::Tvp5158, addr[k], 4 * k);
        break;
    }
    case ChipSet::Tw2968:
        attachVideoDecoder(VideoDecoderKind::Tw2968, 0x28, 0);
        attachVideoDecoder(VideoDecoderKind::Tw2968, 0x29, 8);
        break;
    case ChipSet::None:
        break;
    }
}

}  // namespace boardmodels
