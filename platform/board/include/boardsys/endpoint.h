// The board's PCIe endpoint node: the requests its driver serves and the
// record they exchange. The node's handles become readable once per host
// doorbell (a read of 8 bytes takes it), mmap maps the two memory windows at
// the offsets the window information names, and flock locks the node.
#pragma once

#include <cstddef>
#include <cstdint>

namespace boardsys {

// Window information: fills an EpWindowInfo_t.
constexpr unsigned long kEpWindowInfo = 0x801C0001;
// Doorbell: the argument points to a u32 holding 0; interrupts the host (its
// interrupt 0).
constexpr unsigned long kEpDoorbell = 0x40044004;
// Start: the board application is ready to serve. The argument points to
// kEpStartSize bytes, cleared by the driver and not used afterwards.
constexpr unsigned long kEpStart = 0x80100005;
constexpr size_t kEpStartSize = 16;

#pragma pack(push, 1)
// The two windows the node maps: window 0 the board memory the host reaches,
// window 1 the host memory the board reaches. Offsets are mmap offsets.
struct EpWindowInfo_t {
    uint32_t offset0;
    uint32_t size0;
    uint32_t offset1;
    uint32_t size1;
    uint8_t unused[12];
};
#pragma pack(pop)

static_assert(sizeof(EpWindowInfo_t) == 28, "window information is 28 bytes");
static_assert(offsetof(EpWindowInfo_t, offset1) == 8 && offsetof(EpWindowInfo_t, size1) == 12,
              "window information layout");
// The request codes carry the size of their argument (bits 16..29).
constexpr size_t epArgumentSize(unsigned long request) { return (request >> 16) & 0x3FFF; }
static_assert(epArgumentSize(kEpWindowInfo) == sizeof(EpWindowInfo_t), "window information request");
static_assert(epArgumentSize(kEpDoorbell) == sizeof(uint32_t), "doorbell request");
static_assert(epArgumentSize(kEpStart) == kEpStartSize, "start request");

}  // namespace boardsys
