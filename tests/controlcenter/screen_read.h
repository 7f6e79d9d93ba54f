// Reading a program's pictures back from screenshots.
#pragma once

#include <wx/gdicmn.h>

#include <cstdint>
#include <vector>

#include "xdriver.h"

namespace cctest {

// The luma of a rectangle of a screenshot (BT.601, limited range); 16 outside it.
std::vector<uint8_t> Luma(const kcap::xdriver::Image& shot, int x0, int y0, int w, int h);

// The pictures of a screenshot of the main window: rectangles of at least 40 x 30
// pixels in which every line is one run of pixels other than the window's
// background colour (its most common one), in reading order.
std::vector<wxRect> FindPictures(const kcap::xdriver::Image& shot);

}  // namespace cctest
