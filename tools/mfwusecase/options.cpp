/*
 * Turns the command line of mfwusecase into an Options value and supplies the help text.
 * parseOptions walks the arguments once, cuts each --key=value at the '=' and hands the value to
 * small parsers for numbers, sizes, decoder channels and mosaic changes. Those parsers build on
 * toU32 and split and report failure by returning false; only parseOptions words the error
 * message. Results gather in a local Options that reaches the caller after every argument has
 * passed, with the mosaic changes sorted by time.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <sstream>

namespace mfwusecase {

namespace {

// Accepts the whole string or nothing, and writes *out only on success, so a caller's initial
// value survives a failure.
bool toU32(const std::string& s, uint32_t* out)
{
    if (s.empty())
        return false;
    // strtoul leaves errno alone on success, so a stale value from an earlier call would otherwise
    // look like an overflow.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, while "010" is octal
    // and gives 8.
    const unsigned long v = std::strtoul(s.c_str(), &end, 0);
    // A nonzero *end means trailing text such as "25fps", or no digits at all. The range test
    // matters where unsigned long has 64 bits. The sign test is needed because strtoul accepts a
    // minus and wraps the value instead of failing.
    if (errno || *end || v > 0xFFFFFFFFul || s[0] == '-')
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Keeps empty fields, so "a::b" gives three parts, but an empty string gives no parts at all
// rather than one empty part.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    // getline reports no field after a final separator. Adding it here makes "1,2," three parts,
    // the last one empty, which the number parsers then reject.
    if (!s.empty() && s.back() == sep)
        parts.push_back("");
    return parts;
}

bool parseSize(const std::string& s, uint32_t* w, uint32_t* h)
{
    // The first 'x' is the separator, so the left number cannot be written in hex: "0x10x20"
    // splits into "0" and "10x20" and fails. Zero passes here; parseMosaic checks for it itself.
    const auto x = s.find('x');
    return x != std::string::npos && toU32(s.substr(0, x), w) && toU32(s.substr(x + 1), h);
}

// WxH:L[:fps[:file]]
bool parseDecoder(const std::string& v, DecoderChannel* d)
{
    const auto p = split(v, ':');
    if (p.size() < 2 || p[1].size() != 1 || !parseSize(p[0], &d->width, &d->height))
        return false;
    // Any single character is accepted as the codec letter at this point.
    d->codec = p[1][0];
    // When the field is absent, d->fps keeps the value it came with. An empty field fails, so a
    // file can only follow a written fps.
    if (p.size() > 2 && !toU32(p[2], &d->fps))
        return false;
    // For "720x576:H:25:/a:b" the three fields take 7, 1 and 2 characters and the separators after
    // them 3, so the path starts at offset 13 and is "/a:b", although split cut it in two.
    if (p.size() > 3) {
        // The path may hold ':' itself.
        const size_t at = p[0].size() + p[1].size() + p[2].size() + 3;
        d->stream = v.substr(at);
    }
    return true;
}

// ms:device:RxC[:ch,ch,...]
bool parseMosaic(const std::string& v, MosaicChange* m)
{
    // "5000:0:2x2:3,1" sets time 5000, device 0, two rows, two columns and channels 3 and 1. The
    // number of channels is not compared with rows times columns.
    const auto p = split(v, ':');
    if (p.size() < 3 || p.size() > 4 || !toU32(p[0], &m->atMs) || !toU32(p[1], &m->device) ||
        !parseSize(p[2], &m->rows, &m->cols) || m->rows == 0 || m->cols == 0)
        return false;
    // An empty list after the last ':' adds no channels and is accepted, but an empty entry within
    // a list, as in "3,,1", fails.
    if (p.size() == 4)
        for (const auto& c : split(p[3], ',')) {
            uint32_t ch = 0;
            if (!toU32(c, &ch))
                return false;
            m->channels.push_back(ch);
        }
    return true;
}

// takesValue uses this list only to choose the message for an argument without '='. A key added to
// the chain in parseOptions belongs here too, or leaving out its value is reported as an unknown
// option.
const char* const kValueOptions[] = {"usecase", "capture-channels", "vcap-devices", "main-streams", "sub-streams",
                                     "extra-count", "run-ms", "drain-max-ms", "cycles", "builds", "expect-asserts",
                                     "out", "dec", "display", "encode-only", "mosaic"};

// Whether --key=V is an option (a Vsys_Params member or one of the program's).
bool takesValue(const std::string& key)
{
    const auto& members = vsysMemberNames();
    return std::find(std::begin(kValueOptions), std::end(kValueOptions), key) != std::end(kValueOptions) ||
           std::find(members.begin(), members.end(), key) != members.end();
}

}  // namespace

const std::vector<std::string>& vsysMemberNames()
{
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // Matching is exact, including case.
    static const std::vector<std::string> names = {
        "captureEnable", "spareFlag1",  "osdEnable",    "osdBeforeDei", "scdEnable",
        "spareFlag5",    "decodeEnable", "spareFlag7",  "avsyncEnable", "spareWord5",
        "spareWord6",    "spareWord7",  "numSwMs",      "secondaryStreamEnable", "mjpegEnable",
        "spareFlag22",   "spareFlag23"};
    return names;
}

std::string usage()
{
    // One literal joined from many, kept by hand: a change to the options or their value formats
    // has to be repeated here.
    return "usage: mfwusecase [--usecase=N] [--<Vsys_Params member>=V ...]\n"
           "  [--capture-channels=N] [--vcap-devices=N] [--main-streams=N] [--sub-streams=N] [--extra-count=N]\n"
           "  [--dec=WxH:L[:fps[:frames file]] ...] [--display=DEV:RESOLUTION ...]\n"
           "  [--mosaic=MS:DEV:RxC[:ch,ch,...] ...] [--encode-only=ch,ch,...] [--run-ms=N] [--drain-max-ms=N]\n"
           "  [--cycles=N] [--builds=N] [--expect-asserts=N] [--out=DIR] [--assert-wait] [--encoder-stats]\n"
           "\n"
           "Runs one stock use case of the media framework as the board's application, in the board\n"
           "root that KCAP_BOARD_ROOT names, for example one that 'kcapsim --no-board-programs' laid\n"
           "out under its sim root (boards/kcap0.0). Report, streams and the cores' journals stay in\n"
           "the board root (var/mfwusecase/, var/log/cores/). It refuses to run without\n"
           "KCAP_BOARD_ROOT (exit status 2) and in a board root whose board program (or another\n"
           "mfwusecase) runs (exit status 1; 'kcapsim --ctl stop N' ends a board program).\n"
           "\n"
           "Use cases (--usecase=N; 6, 7, 9, 10, 13 and 16, the default, build no chain):\n"
           "   0  16-channel progressive capture, encode, decode and display\n"
           "   1  16-channel interlaced capture, encode, decode and display\n"
           "   2  capture, encode and display\n"
           "   3  HD capture, encode and display\n"
           "   4  decode and display (no encoder)\n"
           "   5  capture and display (no encoder)\n"
           "   8  custom chain: capture and decode merged into the encoder, one SD output\n"
           "  11  hybrid DVR (its decoder chips: chips=tvp5158 in etc/chips.conf)\n"
           "  12  car DVR (chips=tw2968 or chips=tvp5158 in etc/chips.conf); 17 the same chain\n"
           "  14  hybrid encode: every encoder channel past the H.264 ones is MJPEG\n"
           "  15  HD-SDI DVR\n"
           "\n"
           "Streams: the encoder codes only the channels its module is given; by default there are\n"
           "none and no stream is written. --main-streams=N gives N main-stream channels;\n"
           "--sub-streams=N with --secondaryStreamEnable=1 adds second streams; --mjpegEnable=1 adds\n"
           "MJPEG channels where the chain has them. Each encoder channel's stream goes to\n"
           "cycle<N>/enc_chNN.h264 or .mjpeg in the output folder. The run fails (exit status 1),\n"
           "naming the channel, when an enabled encoder channel delivers no frame in a cycle though\n"
           "the encoder coded pictures of it (or dropped them for a fault), and when none of the\n"
           "enabled channels delivers one. A channel no picture of which reached the encoder while\n"
           "others delivered (use case 14's MJPEG channels past its inputs), or whose pictures the\n"
           "encoder only skipped or could not keep up with, is named. A leak or an assertion the\n"
           "caller did not expect (--expect-asserts) fails the run too. --encode-only=ch,...\n"
           "disables the other channels.\n"
           "\n"
           "The console names each cycle's stream folder, cycle<N>/ in the output folder (--out, by\n"
           "default <board root>/var/mfwusecase) as a path of this host, with its files and their\n"
           "frames, and the report. A failed run closes with every reason it failed for: the assertion\n"
           "texts and how often each came, each create that failed with the messages the cores refused,\n"
           "the channels that delivered nothing and what each cycle left behind.\n";
}

bool parseOptions(int argc, char** argv, Options* out, std::string* error)
{
    // Work on a local copy so that a failure at any argument leaves *out untouched.
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The two flags match only as whole arguments. "--assert-wait=1" passes on to the key
        // chain, which answers that the option takes no value.
        if (arg == "--assert-wait") {
            o.assertWait = true;
            continue;
        }
        if (arg == "--encoder-stats") {
            o.encoderStats = true;
            continue;
        }
        if (arg.compare(0, 1, "-") != 0 || arg == "-") {
            *error = "unexpected argument " + arg;
            return false;
        }
        const auto eq = arg.find('=');
        if (arg.compare(0, 2, "--") != 0) {
            *error = "unknown option " + arg;
            return false;
        }
        if (eq == std::string::npos) {
            *error = (takesValue(arg.substr(2)) ? "option " + arg + " needs a value (" + arg + "=...)"
                                                : "unknown option " + arg);
            return false;
        }
        // For "--run-ms=500" the '=' is at 8, so the key is the 6 characters from offset 2. Only
        // the first '=' splits, so a value may contain more of them.
        const std::string key = arg.substr(2, eq - 2);
        const std::string v = arg.substr(eq + 1);
        uint32_t n = 0;
        // Tried for every key, including those whose value is text; the branches for these ignore
        // num. On failure n stays 0.
        const bool num = toU32(v, &n);
        const auto& members = vsysMemberNames();
        bool ok = true;
        // Each branch sets ok and stores the value regardless, which does no harm because a false
        // ok returns before o is copied out. A repeated scalar option keeps its last value, while
        // members, decoders, displays, encode-only channels and mosaics accumulate. cycles and
        // builds also refuse 0.
        if (key == "usecase")
            ok = num, o.useCase = n;
        else if (std::find(members.begin(), members.end(), key) != members.end())
            ok = num, o.vsys.emplace_back(key, n);
        else if (key == "capture-channels")
            ok = num, o.captureChannels = static_cast<int>(n);
        else if (key == "vcap-devices")
            ok = num, o.vcapDevices = static_cast<int>(n);
        else if (key == "main-streams")
            ok = num, o.mainStreams = static_cast<int>(n);
        else if (key == "sub-streams")
            ok = num, o.subStreams = static_cast<int>(n);
        else if (key == "extra-count")
            ok = num, o.extraCount = static_cast<int>(n);
        else if (key == "run-ms")
            ok = num, o.runMs = n;
        else if (key == "drain-max-ms")
            ok = num, o.drainMaxMs = n;
        else if (key == "cycles")
            ok = num && n > 0, o.cycles = n;
        else if (key == "builds")
            ok = num && n > 0, o.builds = n;
        else if (key == "expect-asserts")
            ok = num, o.expectAsserts = n;
        else if (key == "out")
            ok = !v.empty(), o.outDir = v;
        else if (key == "dec") {
            DecoderChannel d;
            ok = parseDecoder(v, &d);
            o.decoders.push_back(d);
        } else if (key == "display") {
            const auto p = split(v, ':');
            uint32_t dev = 0, res = 0;
            ok = p.size() == 2 && toU32(p[0], &dev) && toU32(p[1], &res);
            o.displays.emplace_back(dev, res);
        } else if (key == "encode-only") {
            for (const auto& c : split(v, ',')) {
                uint32_t ch = 0;
                // Testing ok first keeps an earlier failure: without it, "x,2" would pass on the
                // strength of its last entry. An empty value yields no entries and is accepted.
                ok = ok && toU32(c, &ch);
                o.encodeOnly.push_back(ch);
            }
        } else if (key == "mosaic") {
            MosaicChange m;
            ok = parseMosaic(v, &m);
            o.mosaics.push_back(m);
        } else if (key == "assert-wait" || key == "encoder-stats") {
            *error = "option --" + key + " takes no value";
            return false;
        } else {
            *error = "unknown option --" + key;
            return false;
        }
        if (!ok) {
            *error = "bad value in " + arg;
            return false;
        }
    }
    // Mosaic options may come in any order. The stable sort keeps changes with the same time in
    // command-line order, so times 3000, 1000, 1000 become the second, the third, then the first.
    std::stable_sort(o.mosaics.begin(), o.mosaics.end(),
                     [](const MosaicChange& a, const MosaicChange& b) { return a.atMs < b.atMs; });
    *out = o;
    return true;
}

}  // namespace mfwusecase
