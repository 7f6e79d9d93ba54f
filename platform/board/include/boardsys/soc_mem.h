// Physical addresses of the chip that the board program reaches through
// "/dev/mem". Shared by the board program and the models behind the node.
#pragma once

#include <cstdint>

namespace boardsys {

// The chip's id words (two 32-bit words).
constexpr uint64_t kSocIdAddress = 0x481406A8;
// The control module word whose second byte holds the CPU id.
constexpr uint64_t kCpuIdAddress = 0x5100172C;

// The SD video encoder's control register: kSdBarsBit turns its colour bars on.
constexpr uint64_t kSdBarsRegister = 0x48105E04;
constexpr uint32_t kSdBarsBit = 0x10;

// The other cores' text logs: slot n (the core of processor id n) at
// kCoreLogBase + n * kCoreLogSlotSize, a header of kCoreLogHeaderSize bytes
// followed by a ring of kCoreLogRingSize bytes.
constexpr uint64_t kCoreLogBase = 0xBF000000;
constexpr uint32_t kCoreLogSlotSize = 20512;
constexpr uint32_t kCoreLogHeaderSize = 32;
constexpr uint32_t kCoreLogRingSize = 18432;

}  // namespace boardsys
