// "/dev/SOC_HDMI": the on-chip HDMI output's driver node. The sink and its
// EDID come from the board root's settings at every request.
#include "boardmodels/display.h"
#include "boardsys/device.h"
#include "boardsys/sys.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace boardmodels {
namespace {

// Shared by every open handle of the node and kept when a handle closes. The start and stop
// requests set it.
std::atomic<bool> gStarted{false};
// Requests 0x4E00..0x4E04 by their number.
std::atomic<unsigned> gRequests[5];

// The defaults describe a connector with nothing plugged in, so a missing settings file gives no
// sink, no EDID and no forced failures.
struct HdmiSettings {
    bool sink = false;
    std::string edid;
    std::string fail;
};

// Splits each line at its first '=' and trims nothing, so "sink = 1" is ignored because its key
// still ends in a blank. A repeated key keeps its last value, and a sink counts as present only
// for the exact value "1".
HdmiSettings readSettings()
{
    HdmiSettings s;
    std::ifstream in(boardsys::path(kHdmiSettings));
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "sink")
            s.sink = value == "1";
        else if (key == "edid")
            s.edid = value;
        else if (key == "fail")
            s.fail = value;
    }
    return s;
}

// Compares whole items of a comma-separated list: fail=edid,start makes the EDID read and the
// start request fail while the others go on working. Blanks around an item would stop it from
// matching.
bool fails(const HdmiSettings& s, const char* request)
{
    std::istringstream list(s.fail);
    std::string item;
    while (std::getline(list, item, ','))
        if (item == request)
            return true;
    return false;
}

// The 18-byte detailed timing descriptor at d; false for a display descriptor.
bool detailedTiming(const uint8_t* d, boardsys::SocHdmiTiming* t)
{
    const uint32_t clock = static_cast<uint32_t>(d[0] | d[1] << 8);
    // Returning before the first write to t leaves the caller's slot as it was.
    if (clock == 0)
        return false;
    // The low bits of each value come from d[2] to d[10] and the high bits are packed into d[4],
    // d[7] and d[11]. For the 1080p descriptor in makeEdid, d[2] = 0x80 and d[4] = 0x71 give 0x700
    // | 0x80 = 1920 active pixels, and d[3] = 0x18 gives 0x100 | 0x18 = 280 blank ones.
    const uint32_t hActive = d[2] | (d[4] & 0xF0u) << 4, hBlank = d[3] | (d[4] & 0x0Fu) << 8;
    const uint32_t vActive = d[5] | (d[7] & 0xF0u) << 4, vBlank = d[6] | (d[7] & 0x0Fu) << 8;
    const uint32_t hFront = d[8] | (d[11] & 0xC0u) << 2, hSync = d[9] | (d[11] & 0x30u) << 4;
    const uint32_t vFront = (d[10] >> 4) | (d[11] & 0x0Cu) << 2, vSync = (d[10] & 0x0Fu) | (d[11] & 0x03u) << 4;
    t->xRes = hActive;
    t->yRes = vActive;
    t->hPulseWidth = hSync;
    t->hFrontPorch = hFront;
    // The back porch is what the blanking has left: 280 - 88 - 44 = 148. The values are unsigned,
    // so blanking shorter than porch plus sync gives 0 instead of wrapping round.
    t->hBackPorch = hBlank >= hFront + hSync ? hBlank - hFront - hSync : 0;
    t->vPulseWidth = vSync;
    t->vFrontPorch = vFront;
    t->vBackPorch = vBlank >= vFront + vSync ? vBlank - vFront - vSync : 0;
    // The descriptor counts in units of 10 kHz: 0x3A02 = 14850 becomes 148500 kHz.
    t->pixelClockKhz = clock * 10;
    return true;
}

void addTiming(const uint8_t* d, boardsys::SocHdmiParsedEdid* out)
{
    // The room check must come first, as the call writes straight into the next slot. The count
    // moves only for a real timing, so a display descriptor uses up no slot.
    if (out->numTimings < boardsys::kSocHdmiMaxDetailedTimings && detailedTiming(d, &out->timings[out->numTimings]))
        out->numTimings++;
}

// The data blocks and detailed timings of a CEA-861 extension block.
void parseCea(const uint8_t* b, boardsys::SocHdmiParsedEdid* out)
{
    // Byte 2 gives the offset of the first detailed timing, which is also where the data blocks
    // end. A value outside 4..127 leaves end at 4, and the block loop does not run.
    const size_t dtd = b[2];
    const size_t end = dtd >= 4 && dtd <= 127 ? dtd : 4;
    for (size_t at = 4; at < end;) {
        // The header byte holds the tag in its top three bits and the payload length in the low
        // five: 0x65 is tag 3 with 5 bytes.
        const unsigned tag = b[at] >> 5, len = b[at] & 0x1F;
        const uint8_t* p = b + at + 1;
        // A block that claims to reach past the data block area ends the walk; blocks already
        // taken are kept.
        if (at + 1 + len > end)
            break;
        if (tag == 1) {
            // Takes whole three-byte descriptors only. A first byte of 0x09 gives format 1 and (1
            // + 1) = 2 channels.
            for (unsigned i = 0; i + 3 <= len && out->numAudioDescs < boardsys::kSocHdmiMaxAudioDescs; i += 3) {
                boardsys::SocHdmiAudioDesc& a = out->audioDescs[out->numAudioDescs++];
                a.channels = (p[i] & 7u) + 1;
                a.format = (p[i] >> 3) & 0x0Fu;
                a.rates = p[i + 1] & 0x7Fu;
                a.sizes = p[i + 2];
            }
        } else if (tag == 2) {
            for (unsigned i = 0; i < len && out->numVideoCodes < boardsys::kSocHdmiMaxVideoCodes; i++)
                out->videoCodes[out->numVideoCodes++] = p[i] & 0x7Fu;
        } else if (tag == 3 && len >= 3 && p[0] == 0x03 && p[1] == 0x0C && p[2] == 0x00) {
            // The three bytes tested are HDMI's vendor identifier, low byte first; another
            // vendor's block is passed over.
            out->isHdmi = 1;
        }
        at += 1 + len;
    }
    // Stops before byte 127, which holds the block's checksum. Zero padding behind the last timing
    // has clock 0, so addTiming drops it.
    if (dtd >= 4)
        for (size_t at = dtd; at + 18 <= 127; at += 18)
            addTiming(b + at, out);
}

class SocHdmiFile : public boardsys::DeviceFile {
public:
    int ioctl(unsigned long request, void* arg) override
    {
        const HdmiSettings s = readSettings();
        // Counts before the argument and failure checks, so a refused request is counted too.
        if ((request & 0xFF00) == 0x4E00 && (request & 0xFF) < 5)
            gRequests[request & 0xFF]++;
        switch (request) {
        case boardsys::kSocHdmiGetSinkConnected:
            if (!arg)
                return -EFAULT;
            if (fails(s, "sink"))
                return -EIO;
            *static_cast<uint32_t*>(arg) = s.sink ? 1 : 0;
            return 0;
        case boardsys::kSocHdmiReadEdid: {
            if (!arg)
                return -EFAULT;
            if (fails(s, "edid") || !s.sink)
                return -EIO;
            auto* edid = static_cast<boardsys::SocHdmiEdid*>(arg);
            // Clearing first means that a short or missing EDID file, or no file name at all,
            // still gives defined bytes and a return of 0. An all-zero buffer is then turned down
            // by parseEdid for its header.
            std::memset(edid->data, 0, sizeof edid->data);
            if (!s.edid.empty()) {
                std::ifstream in(boardsys::path(s.edid), std::ios::binary);
                in.read(reinterpret_cast<char*>(edid->data), sizeof edid->data);
            }
            return 0;
        }
        case boardsys::kSocHdmiParseEdid: {
            if (!arg)
                return -EFAULT;
            if (fails(s, "parse"))
                return -EIO;
            auto* p = static_cast<boardsys::SocHdmiParse*>(arg);
            // Works on the bytes the caller passes in, not on the configured sink, so it needs
            // nothing connected.
            return parseEdid(p->edid.data, sizeof p->edid.data, &p->parsed) ? 0 : -EINVAL;
        }
        case boardsys::kSocHdmiStart:
            if (fails(s, "start"))
                return -EIO;
            gStarted = true;
            return 0;
        case boardsys::kSocHdmiStop:
            if (fails(s, "stop"))
                return -EIO;
            gStarted = false;
            return 0;
        default:
            return -ENOTTY;
        }
    }
};

}  // namespace

// Fills out from the base block and, if there is one, the first extension. On a bad header, a
// short buffer or a null pointer it returns false and leaves out untouched.
bool parseEdid(const uint8_t* e, size_t size, boardsys::SocHdmiParsedEdid* out)
{
    static const uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (!e || !out || size < 128 || std::memcmp(e, kHeader, sizeof kHeader) != 0)
        return false;
    std::memset(out, 0, sizeof *out);
    out->establishedTimings = e[36];
    for (unsigned i = 0; i < 4; i++) {
        out->standardTimings[i][0] = e[38 + 2 * i];
        out->standardTimings[i][1] = e[39 + 2 * i];
    }
    // Four 18-byte descriptors fill bytes 54 to 125.
    for (size_t at = 54; at < 126; at += 18)
        addTiming(e + at, out);
    // The size is tested before e[128] is read, so a caller with only the 128-byte base block is
    // still served.
    if (e[126] >= 1 && size >= 256 && e[128] == 0x02)
        parseCea(e + 128, out);
    return true;
}

bool socHdmiStarted() { return gStarted.load(); }

unsigned socHdmiRequests(unsigned long request)
{
    return (request & 0xFF00) == 0x4E00 && (request & 0xFF) < 5 ? gRequests[request & 0xFF].load() : 0;
}

void installSocHdmi()
{
    boardsys::registerDevice(boardsys::kSocHdmiNode, [](const std::string&, int, int*) {
        return std::unique_ptr<boardsys::DeviceFile>(new SocHdmiFile);
    });
}

}  // namespace boardmodels

namespace boardmodels {

// Builds an EDID that parseEdid can read back: 128 bytes, or 256 when HDMI, video codes or audio
// descriptors call for a CEA extension.
std::vector<uint8_t> makeEdid(const SinkEdid& sink)
{
    const bool extension = sink.hdmi || !sink.videoCodes.empty() || !sink.audioDescs.empty();
    std::vector<uint8_t> e(extension ? 256 : 128, 0);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(e.data(), header, sizeof header);
    e[18] = 1;
    e[19] = 3;
    e[36] = sink.establishedTimings;
    for (unsigned i = 0; i < 8; i++) {
        // Unused entries get the pair 01 01, EDID's mark for an empty standard timing. Entries
        // after the eighth are dropped.
        const bool set = i < sink.standardTimings.size();
        e[38 + 2 * i] = set ? sink.standardTimings[i].first : 0x01;
        e[39 + 2 * i] = set ? sink.standardTimings[i].second : 0x01;
    }
    // 1920 x 1080: clock 148.5 MHz, h blank 280 (88 / 44 / 148), v blank 45 (4 / 5 / 36).
    const uint8_t dtd1080p[18] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C, 0x45, 0x00, 0, 0, 0, 0, 0, 0x1E};
    for (unsigned d = 0; d < 4; d++) {
        uint8_t* at = &e[54 + 18 * d];
        if (d == 0 && sink.detailed1080p)
            std::memcpy(at, dtd1080p, sizeof dtd1080p);
        else
            at[3] = 0x10;  // dummy display descriptor
    }
    e[126] = extension ? 1 : 0;
    uint8_t sum = 0;
    for (unsigned i = 0; i < 127; i++)
        sum = static_cast<uint8_t>(sum + e[i]);
    // Makes the 128 bytes add up to 0 modulo 256. A sum of 0 gives 0x100, which the cast turns
    // into 0.
    e[127] = static_cast<uint8_t>(0x100 - sum);
    if (!extension)
        return e;

    uint8_t* c = &e[128];
    c[0] = 0x02;
    c[1] = 3;
    size_t at = 4;
    const auto block = [&](unsigned tag, const std::vector<uint8_t>& bytes) {
        // The length field has five bits, so a payload is cut at 31 bytes. Eleven audio
        // descriptors are 33 bytes: ten survive whole, and parseCea skips the odd byte left over.
        const size_t n = bytes.size() < 31 ? bytes.size() : 31;
        // A block that would run into the checksum at byte 127 is left out whole.
        if (at + 1 + n > 127)
            return;
        c[at++] = static_cast<uint8_t>(tag << 5 | n);
        for (size_t i = 0; i < n; i++)
            c[at++] = bytes[i];
    };
    if (!sink.videoCodes.empty())
        block(2, sink.videoCodes);
    if (!sink.audioDescs.empty()) {
        std::vector<uint8_t> bytes;
        for (const auto& d : sink.audioDescs)
            for (size_t i = 0; i < 3; i++)
                bytes.push_back(i < d.size() ? d[i] : 0);
        block(1, bytes);
    }
    if (sink.hdmi)
        block(3, {0x03, 0x0C, 0x00, 0x10, 0x00});
    // Written last, since only now is the end of the data blocks known; parseCea relies on it to
    // stop there.
    c[2] = static_cast<uint8_t>(at);
    sum = 0;
    for (unsigned i = 0; i < 127; i++)
        sum = static_cast<uint8_t>(sum + c[i]);
    c[127] = static_cast<uint8_t>(0x100 - sum);
    return e;
}

}  // namespace boardmodels
