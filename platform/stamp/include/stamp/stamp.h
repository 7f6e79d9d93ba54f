// The stamp that the emulated capture draws into every picture it makes, and
// the reader that finds it again in decoded pixels.
//
// The stamp is a band across the top sixth of the picture: two rows of 25
// cells, each black or white. The first two cells are white and black (the
// reader's levels), the other 48 carry, most significant bit first, the
// source id (8 bits), the frame number (24 bits) and a check word over both
// (16 bits). The band scales with the picture, so a picture scaled down
// (to an eighth of its width and below) or coded lossily still carries it; the
// reader needs only the luma plane and the rectangle the picture occupies.
#pragma once

#include <cstdint>

namespace stamp {

constexpr uint32_t kSourceMask = 0xFF;
constexpr uint32_t kFrameMask = 0xFFFFFF;
constexpr int kColumns = 25;
constexpr int kRows = 2;
constexpr uint8_t kBlack = 16;
constexpr uint8_t kWhite = 235;

struct Stamp {
    uint32_t source = 0;  // 0 .. kSourceMask: the board channel of a captured picture
    uint32_t frame = 0;   // 0 .. kFrameMask: taken modulo kFrameMask + 1
    bool operator==(const Stamp& o) const { return source == o.source && frame == o.frame; }
};

// The check word of a stamp's source and frame.
uint16_t checkWord(const Stamp& s);

// Lines of a picture of the given height that the band takes (from the top).
int bandHeight(int height);

// A rectangle of a plane.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Draws the stamp into the luma plane y (width x height, pitch bytes a line).
// With chroma given, the chroma under the band is made neutral: NV12 (uv,
// interleaved, uvPitch) or planar 4:2:0 (u and v, uvPitch each).
void writeLuma(const Stamp& s, uint8_t* y, int width, int height, int pitch);
void writeNv12(const Stamp& s, uint8_t* y, int pitch, uint8_t* uv, int uvPitch, int width, int height);
void writeI420(const Stamp& s, uint8_t* y, int pitch, uint8_t* u, uint8_t* v, int uvPitch, int width, int height);

// The on-screen-display mark of a channel: a window of the picture filled
// with black, with a stamp whose source is the channel number and whose frame
// number is kOsdFrame in its top band. osdWindow gives where a window of
// winWidth x winHeight lies in a picture of width x height: at the bottom
// left, kOsdMargin from the edges, clipped to the picture and clear of the
// picture's own stamp band; empty (width 0) when there is no room for a
// readable mark.
constexpr uint32_t kOsdFrame = 0x05D05D;
constexpr int kOsdMargin = 8;
Rect osdWindow(int width, int height, int winWidth, int winHeight);
// Draws the mark of channel into window of the NV12 picture (y, uv with
// pitch; the window as osdWindow gives it).
void writeOsdNv12(uint32_t channel, const Rect& window, uint8_t* y, uint8_t* uv, int pitch);

// Reads the stamp of the picture that fills rect of the luma plane y; true
// when one was found whose check word holds.
bool read(const uint8_t* y, int pitch, const Rect& rect, Stamp* out);
// The same for a whole plane.
bool read(const uint8_t* y, int pitch, int width, int height, Stamp* out);
// The same for a 4:2:2 interleaved picture (two bytes a pixel, pitch bytes a
// line) whose luma byte of each pair is lumaByte (0 or 1):
// its luma samples are taken into a plane and read as above.
bool readPacked422(const uint8_t* pixels, int pitch, int width, int height, int lumaByte, Stamp* out);

}  // namespace stamp
