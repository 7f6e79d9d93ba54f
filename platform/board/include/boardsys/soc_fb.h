// The chip's graphics planes "/dev/fb<N>" (N 0..2): beside Linux's screen
// information requests, the driver's region requests. Shared by the board
// program and the device model.
#pragma once

#include <cstddef>
#include <cstdint>

namespace boardsys {

// SocFbRegion out / in.
constexpr unsigned long kSocFbGetRegion = 0x80304E03ul;
constexpr unsigned long kSocFbSetRegion = 0x40304E02ul;

// A plane's region parameters (48 bytes). The words at offsets 28 and 32
// select how the plane blends over the video: the board program sets them to
// 1 (blending on) and 3 (per-pixel alpha).
struct __attribute__((packed)) SocFbRegion {
    uint32_t word0;
    uint32_t posX;
    uint32_t posY;
    uint32_t word12;
    uint32_t word16;
    uint32_t word20;
    uint32_t word24;
    uint32_t blendEnable;  // 28
    uint32_t blendType;    // 32
    uint32_t word36;
    uint32_t word40;
    uint32_t word44;
};
static_assert(sizeof(SocFbRegion) == 48, "SocFbRegion layout");
static_assert(offsetof(SocFbRegion, blendEnable) == 28, "SocFbRegion layout");
static_assert(offsetof(SocFbRegion, blendType) == 32, "SocFbRegion layout");

}  // namespace boardsys
