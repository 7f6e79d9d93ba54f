// What the stand-in HID library and the module simulator share: where the
// simulated modules live and how a process reaches them.
//
// The simulator root holds
//   modules           one line per attached module (Entry), in plug order
//   dev/<node>        one file per attached module; its path is the HID path
//   sys/...           a sysfs tree that places each module on its bus
//   usbdiosim.sock    the simulator's socket (SOCK_SEQPACKET)
// A connection's first packet is "open <node>" (answer "ok" or "error ...")
// or "ctl <command>" (one text answer). After "ok" every packet from the
// process is one output report as given to hid_write, and every packet from
// the simulator one input report as hid_read returns it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace hidsim {

constexpr const char* kSocketName = "usbdiosim.sock";
constexpr const char* kModulesFile = "modules";
constexpr size_t kMaxPacket = 4096;

// $USBDIOSIM_ROOT, else $KCAP_SIM_ROOT/usbdio, else /tmp/kcapsim-<uid>/usbdio.
inline std::string Root()
{
    if (const char* r = std::getenv("USBDIOSIM_ROOT"); r != nullptr && *r != '\0') {
        return r;
    }
    if (const char* r = std::getenv("KCAP_SIM_ROOT"); r != nullptr && *r != '\0') {
        return std::string(r) + "/usbdio";
    }
    return "/tmp/kcapsim-" + std::to_string(getuid()) + "/usbdio";
}

// One attached module as the HID layer enumerates it.
struct Entry {
    std::string node;  // "hidraw0", ...
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t release = 0;
    bool hasSerial = false;
    std::string serial;  // UTF-8
    std::string productString;
    std::string manufacturer;
};

namespace detail {

inline std::string Escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

inline std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char n = s[++i];
            out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace detail

// node, vendor, product, release (hex), serial flag, serial, product string, manufacturer; tab-separated.
inline std::string FormatEntry(const Entry& e)
{
    char ids[64];
    std::snprintf(ids, sizeof ids, "%04x\t%04x\t%04x\t%d", e.vendor, e.product, e.release, e.hasSerial ? 1 : 0);
    return detail::Escape(e.node) + "\t" + ids + "\t" + detail::Escape(e.serial) + "\t" +
           detail::Escape(e.productString) + "\t" + detail::Escape(e.manufacturer);
}

inline bool ParseEntry(const std::string& line, Entry* e)
{
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
        const size_t tab = line.find('\t', pos);
        f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos) {
            break;
        }
        pos = tab + 1;
    }
    if (f.size() != 8 || f[0].empty()) {
        return false;
    }
    auto hex = [](const std::string& s, uint16_t* out) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(s.c_str(), &end, 16);
        if (s.empty() || *end != '\0' || v > 0xFFFF) {
            return false;
        }
        *out = static_cast<uint16_t>(v);
        return true;
    };
    if (!hex(f[1], &e->vendor) || !hex(f[2], &e->product) || !hex(f[3], &e->release) ||
        (f[4] != "0" && f[4] != "1")) {
        return false;
    }
    e->node = detail::Unescape(f[0]);
    e->hasSerial = f[4] == "1";
    e->serial = detail::Unescape(f[5]);
    e->productString = detail::Unescape(f[6]);
    e->manufacturer = detail::Unescape(f[7]);
    return e->node.find('/') == std::string::npos;
}

}  // namespace hidsim
