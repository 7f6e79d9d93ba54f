// TVP5158 video decoder chip on the board's I2C bus: the registers that the
// board's driver and the chip model share. Four decoder cores, core k
// decoding input k; chip-wide registers answer whatever cores are selected.
#pragma once

#include <cstdint>

namespace boardsys {
namespace tvp5158 {

// Status of the core selected for reads: kStatus1 bits 1, 2 locked and bit 5
// 50 Hz, kStatus2 bit 7 signal present, kVideoStandard bits 2..0 the standard
// (2 PAL, 1 NTSC, 0 none).
constexpr uint8_t kStatus1 = 0x00;
constexpr uint8_t kStatus2 = 0x01;
constexpr uint8_t kVideoStandard = 0x0C;
constexpr uint8_t kStatus1Locked = 0x06;
constexpr uint8_t kStatus1Is50Hz = 0x20;
constexpr uint8_t kStatus2SignalPresent = 0x80;

// Identification (read-only): chip id high and low bytes, revision, firmware
// version high and low bytes.
constexpr uint8_t kChipIdHigh = 0x08;
constexpr uint8_t kChipIdLow = 0x09;
constexpr uint8_t kRevision = 0x04;
constexpr uint8_t kFirmwareHigh = 0x05;
constexpr uint8_t kFirmwareLow = 0x06;
constexpr uint16_t kChipId = 0x5158;

// Core selection: kWriteCores bit k sends writes to core k; kReadCore's
// lowest set bit chooses the core that answers reads.
constexpr uint8_t kWriteCores = 0xFE;
constexpr uint8_t kReadCore = 0xFF;
constexpr uint8_t kAllCores = 0x0F;

// Indirect registers: kIndirectAddr0..2 hold a 24-bit address (low byte
// first), kIndirectData reads and writes the register there. Bytes written
// to kPatchData are the firmware patch.
constexpr uint8_t kIndirectData = 0xE0;
constexpr uint8_t kPatchData = 0xE1;
constexpr uint8_t kIndirectAddr0 = 0xE8;
constexpr uint8_t kIndirectAddr1 = 0xE9;
constexpr uint8_t kIndirectAddr2 = 0xEA;

// Indirect patch control: bit 1 set while the patch runs.
constexpr uint32_t kPatchControl = 0xB00060;
constexpr uint8_t kPatchRunning = 0x02;

}  // namespace tvp5158
}  // namespace boardsys
