// A board's display picture ("var/run/display/display<N>.ppm" in its board root):
// binary PPM with a "# sequence N time MS" comment, read whole.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kcap::test {

struct DisplaySnapshot {
    int width = 0, height = 0;
    uint64_t sequence = 0, timeMs = 0;
    std::vector<uint8_t> rgb;   // 3 bytes a pixel, rows top down
    std::vector<uint8_t> luma;  // studio-range luma of rgb, for the stamp reader
    bool ok() const { return width > 0 && height > 0; }
};

// An empty snapshot (ok() false) when the file is missing, cut short or not a PPM.
inline DisplaySnapshot readDisplaySnapshot(const std::string& path)
{
    DisplaySnapshot s;
    std::ifstream file(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream in(data);
    std::string magic, word;
    if (!(in >> magic) || magic != "P6")
        return s;
    uint64_t sequence = 0, timeMs = 0;
    for (in >> std::ws; in.peek() == '#'; in >> std::ws) {
        std::string comment;
        std::getline(in, comment);
        std::istringstream c(comment);
        while (c >> word)
            if (word == "sequence")
                c >> sequence;
            else if (word == "time")
                c >> timeMs;
    }
    int w = 0, h = 0, max = 0;
    if (!(in >> w >> h >> max) || max != 255 || w <= 0 || h <= 0)
        return s;
    in.get();
    const size_t at = static_cast<size_t>(in.tellg());
    const size_t pixels = size_t(w) * h;
    if (data.size() < at + pixels * 3)
        return s;
    s.rgb.assign(data.begin() + at, data.begin() + at + pixels * 3);
    s.luma.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        const int r = s.rgb[3 * i], g = s.rgb[3 * i + 1], b = s.rgb[3 * i + 2];
        s.luma[i] = static_cast<uint8_t>(16 + ((66 * r + 129 * g + 25 * b + 128) >> 8));
    }
    s.width = w;
    s.height = h;
    s.sequence = sequence;
    s.timeMs = timeMs;
    return s;
}

}  // namespace kcap::test
