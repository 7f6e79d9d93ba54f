// The board's bootloader in SPI flash: the running version, the image that
// ships in the root filesystem, and writing that image into flash.
#pragma once

#include "kcap/Payloads.h"

#include <cstdint>

namespace kcap {

constexpr char kBootloaderImage[] = "/opt/kcap/firmware/u-boot.noxip.bin.spi";
constexpr char kBootloaderFlash[] = "/dev/mtd0";
// The metadata block lies within this many bytes at the end of the image file.
constexpr long kBootloaderMetaSpan = 256;
// Runs of the flash tool before the update fails.
constexpr int kBootloaderFlashTries = 3;

// Fills info from the image file: 0, or IPC_INVALID_ARGUMENT when the file is
// missing or inconsistent.
int getBootloaderInfo(message::MsgBootloadUpdate_t& info);
// Writes the image into flash when it is newer (or force is set): 0,
// IPC_INVALID_ARGUMENT (refused or inconsistent image) or
// IPC_FIRMWARE_LOAD_FAILED (the flash tool failed three times).
int updateBootloader(const message::MsgBootloadUpdate_t& request);

}  // namespace kcap
