// ffprobe on a stream file a test wrote: what a third party reads in it.
#pragma once

#include "kcapsim_harness.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace kcap::test {

struct Probe {
    bool ok = false;
    std::string codec;  // codec_name
    int width = 0, height = 0;
    double fps = 0;     // r_frame_rate
    long frames = -1;   // nb_read_frames
    std::string text;   // what ffprobe printed
};

// Runs ffprobe on a written stream file (format: "h264", "mjpeg", or empty to let it guess).
inline Probe ffprobe(const std::string& path, const std::string& format, const std::string& scratch)
{
    std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error"};
    if (!format.empty()) {
        argv.push_back("-f");
        argv.push_back(format);
    }
    for (const char* a : {"-select_streams", "v:0", "-count_frames", "-show_entries",
                          "stream=codec_name,width,height,r_frame_rate,nb_read_frames", "-of",
                          "default=noprint_wrappers=1"})
        argv.push_back(a);
    argv.push_back(path);
    const kcap::test::RunResult r = kcap::test::run(argv, 120000, scratch);
    Probe p;
    p.text = r.out + r.err;
    if (!r.exitedWith(0))
        return p;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "codec_name")
            p.codec = v;
        else if (k == "width")
            p.width = std::atoi(v.c_str());
        else if (k == "height")
            p.height = std::atoi(v.c_str());
        else if (k == "nb_read_frames")
            p.frames = std::atol(v.c_str());
        else if (k == "r_frame_rate") {
            const size_t slash = v.find('/');
            const double num = std::atof(v.c_str());
            const double den = slash == std::string::npos ? 1 : std::atof(v.c_str() + slash + 1);
            p.fps = den > 0 ? num / den : 0;
        }
    }
    p.ok = !p.codec.empty();
    return p;
}

}  // namespace kcap::test
