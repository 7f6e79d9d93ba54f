// The graphics planes "/dev/fb0".."/dev/fb2": 32-bit ARGB planes (blue in
// the low byte, alpha in the high one) whose pixels live in a file below the
// board root, shared with whoever shows them (the emulated display).
//
// Plane file "/var/run/fb/fb<N>": a FramebufferHeader at offset 0, the pixels
// from kFramebufferPixelOffset, kFramebufferMemSize bytes. The header is
// rewritten whenever the geometry or the region changes; a mapping of the
// node maps the pixels.
#pragma once

#include "boardsys/soc_fb.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace boardmodels {

constexpr unsigned kFramebufferCount = 3;
constexpr size_t kFramebufferPixelOffset = 4096;
constexpr size_t kFramebufferMemSize = 1920 * 1200 * 4;
constexpr uint32_t kFramebufferMagic = 0x3142464B;  // "KFB1"

struct __attribute__((packed)) FramebufferHeader {
    uint32_t magic;
    uint32_t xres;
    uint32_t yres;
    uint32_t xresVirtual;
    uint32_t yresVirtual;
    uint32_t bitsPerPixel;  // always 32
    uint32_t lineLength;    // bytes per row
    uint32_t memSize;
    boardsys::SocFbRegion region;
};
static_assert(sizeof(FramebufferHeader) == 80, "FramebufferHeader layout");

// Board path of plane n's file.
std::string framebufferFile(unsigned n);
// Plane n's header as the board root holds it; false when there is none.
bool readFramebufferHeader(const std::string& root, unsigned n, FramebufferHeader* out);

// Registers "/dev/fb0".."/dev/fb2"; a plane's file is made on its first
// open (plane 0 and 1 1920 x 1080, plane 2 720 x 576, all transparent).
// Called by installAll.
void installFramebuffers();

}  // namespace boardmodels
