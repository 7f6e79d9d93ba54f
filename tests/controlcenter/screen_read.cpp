/*
 * Turns a screenshot's packed RGB bytes into luma samples and into a list of picture rectangles.
 * The two functions share no state and only read the image. FindPictures estimates the background
 * from a sparse sample, sweeps the lines from top to bottom extending or closing rectangles, then
 * orders the ones it kept.
 */
#include "screen_read.h"

#include <algorithm>
#include <map>

namespace cctest {

std::vector<uint8_t> Luma(const kcap::xdriver::Image& shot, int x0, int y0, int w, int h) {
  std::vector<uint8_t> y(size_t(w) * h, 16);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const int sx = x0 + c, sy = y0 + r;
      if (sx < 0 || sy < 0 || sx >= shot.width || sy >= shot.height) continue;
      const uint8_t* p = &shot.rgb[(size_t(sy) * shot.width + sx) * 3];
      // The added 0.5 makes the cast round to nearest: white comes to 235.5 before the cast and is
      // stored as 235, black as 16.
      y[size_t(r) * w + c] = uint8_t(16 + (65.738 * p[0] + 129.057 * p[1] + 25.064 * p[2]) / 256.0 + 0.5);
    }
  return y;
}

std::vector<wxRect> FindPictures(const kcap::xdriver::Image& shot) {
  std::map<uint32_t, size_t> histogram;
  auto at = [&](int x, int y) {
    const uint8_t* p = &shot.rgb[(size_t(y) * shot.width + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  };
  for (int y = 0; y < shot.height; y += 3)
    for (int x = 0; x < shot.width; x += 3) ++histogram[at(x, y)];
  uint32_t background = 0;
  size_t most = 0;
  // On a tie the lowest colour value wins, since the map iterates in ascending order and the
  // comparison is strict.
  for (const auto& h : histogram)
    if (h.second > most) most = h.second, background = h.first;
  // Open rectangles: runs (x0, x1) seen on consecutive lines.
  struct Open {
    int x0, x1, y0, y1;
  };
  std::vector<Open> open;
  std::vector<wxRect> found;
  auto close = [&](const Open& o) {
    if (o.x1 - o.x0 >= 40 && o.y1 - o.y0 >= 30) found.push_back(wxRect(o.x0, o.y0, o.x1 - o.x0, o.y1 - o.y0));
  };
  // The extra pass at y == height finds no runs, so rectangles reaching the bottom edge are closed
  // too.
  for (int y = 0; y <= shot.height; ++y) {
    std::vector<std::pair<int, int>> runs;
    for (int x = 0; y < shot.height && x < shot.width;) {
      if (at(x, y) == background) {
        ++x;
        continue;
      }
      const int x0 = x;
      while (x < shot.width && at(x, y) != background) ++x;
      if (x - x0 >= 40) runs.push_back({x0, x});
    }
    std::vector<Open> next;
    for (const Open& o : open) {
      bool goesOn = false;
      // Both ends must match exactly; a run even one pixel wider closes the rectangle and opens a
      // new one below.
      for (const auto& r : runs) goesOn = goesOn || (r.first == o.x0 && r.second == o.x1);
      if (goesOn) next.push_back({o.x0, o.x1, o.y0, y + 1});
      else close(o);
    }
    for (const auto& r : runs) {
      bool known = false;
      for (const Open& o : next) known = known || (r.first == o.x0 && r.second == o.x1);
      if (!known) next.push_back({r.first, r.second, y, y + 1});
    }
    open.swap(next);
  }
  // Rows first (tops within a few pixels), then left to right.
  std::sort(found.begin(), found.end(), [](const wxRect& a, const wxRect& b) { return a.y < b.y; });
  std::vector<std::pair<int, wxRect>> rows;
  int row = 0, rowTop = found.empty() ? 0 : found[0].y;
  for (const wxRect& r : found) {
    // Tops are measured from the row's first one, not the previous: 100, 108, 112 puts 112 in a
    // new row.
    if (r.y - rowTop > 10) ++row, rowTop = r.y;
    rows.push_back({row, r});
  }
  std::sort(rows.begin(), rows.end(), [](const std::pair<int, wxRect>& a, const std::pair<int, wxRect>& b) {
    return a.first != b.first ? a.first < b.first : a.second.x < b.second.x;
  });
  found.clear();
  for (const auto& r : rows) found.push_back(r.second);
  return found;
}

}  // namespace cctest
