// Pictures of the emulated capture and scalers (private): NV12 planes drawn
// for an input's state, the chip's colour controls, masks, and scaling.
#pragma once

#include <cstdint>

namespace cores {

// One NV12 picture in memory: luma plane, then the interleaved chroma plane.
struct Nv12 {
    uint8_t* y = nullptr;
    uint8_t* uv = nullptr;
    int width = 0, height = 0;
    int pitch = 0;  // of both planes
};

// What an input shows.
struct Scene {
    uint32_t channel = 0;
    uint64_t frame = 0;     // picture count of the input: moves the box
    bool present = true;    // false: flat blank, no stamp
    bool motion = true;     // the box moves
    bool covered = false;   // a uniform picture
    bool box = true;        // false: the background only (see drawBox)
};

// The chip's colour controls as its registers hold them.
struct ColourControls {
    int brightness = 0;    // added to luma
    int contrast = 128;    // luma gain, 128 = 1.0
    int saturation = 128;  // chroma gain, 128 = 1.0
    bool neutral() const { return brightness == 0 && contrast == 128 && saturation == 128; }
    bool operator==(const ColourControls& o) const
    {
        return brightness == o.brightness && contrast == o.contrast && saturation == o.saturation;
    }
    uint8_t luma(uint8_t v) const;
};

// A masking window in picture lines and pixels, with its fill.
struct MaskWindow {
    int x = 0, y = 0, width = 0, height = 0;
    uint8_t luma = 16, cb = 128, cr = 128;
};

// Draws the scene: a pattern particular to the channel with a box (moving
// while motion is on), or a uniform level while covered, or flat blank.
// Nothing but the stamp is drawn into the stamp band at the top.
void drawScene(const Nv12& pic, const Scene& s);
// A rectangle of luma samples (width 0: none).
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};
// Where drawBox puts the scene's box in the picture.
Area boxArea(const Nv12& pic, const Scene& s);
// Draws the scene's box at the given level over a background.
void drawBox(const Nv12& pic, const Scene& s, uint8_t luma);
// Copies the luma samples of the area from src into dst (same size, each
// with its own pitch).
void copyLuma(const Nv12& src, const Nv12& dst, const Area& a);
// Applies the colour controls below the stamp band.
void applyColour(const Nv12& pic, const ColourControls& c);
// Fills the window (clipped to the picture, below the stamp band).
void paintMask(const Nv12& pic, const MaskWindow& m);
// Draws the stamp {channel, frame}.
void drawStamp(const Nv12& pic, uint32_t channel, uint64_t frame);
// Scales src into dst (each with its own size and pitch).
void scale(const Nv12& src, const Nv12& dst);
// Copies src into dst of the same size (each with its own pitch).
void copyPicture(const Nv12& src, const Nv12& dst);

// Luma levels of the scenes (tests read them back).
constexpr uint8_t kBlankLuma = 16;
constexpr uint8_t kCoveredLuma = 96;
constexpr uint8_t kBoxLuma = 235;

}  // namespace cores
