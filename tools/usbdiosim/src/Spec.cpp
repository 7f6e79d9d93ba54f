// Module and fault descriptions in text form, the firmware's CRCs, the
// location string a module's place gives.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "usbdiosim/Simulator.h"

namespace usbdiosim {

// CRC-16 taken high bit first with polynomial 0x1021, starting at 0 and with no final XOR, so
// empty data gives 0. The single byte 0x01 starts as 0x0100, shifts up to 0x8000 in seven steps,
// and the eighth leaves 0x1021.
uint16_t Crc16Xmodem(const uint8_t* data, size_t size)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

// The low-bit-first counterpart: the byte enters at the bottom and the register shifts right, so
// 0xA001 is polynomial 0x8005 with its bits reversed. The single byte 0x80 reaches bit 0 after
// seven shifts and the eighth gives 0xA001. The two functions are not interchangeable.
uint16_t Crc16Arc(const uint8_t* data, size_t size)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc = static_cast<uint16_t>(crc ^ data[i]);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

namespace {

// Splits at blanks outside double quotes; \" and \\ inside quotes.
bool Tokens(const std::string& text, std::vector<std::string>* out, std::string* error)
{
    std::string cur;
    // An unquoted character sets in and an opening quote sets any. Keeping them apart from cur
    // lets a bare "" count as an empty token, while a run of blanks yields none.
    bool in = false;
    bool quoted = false;
    bool any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // The character after a backslash is taken as it stands, whichever it is. Outside
            // quotes a backslash is an ordinary character.
            if (c == '\\' && i + 1 < text.size()) {
                cur += text[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == '"') {
            // A quote may open in the middle of a token, so name="First module" becomes the one
            // token name=First module.
            quoted = true;
            any = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in || any) {
                out->push_back(cur);
            }
            cur.clear();
            in = false;
            any = false;
        } else {
            cur += c;
            in = true;
        }
    }
    if (quoted) {
        *error = "unterminated quote";
        return false;
    }
    // The last token usually has no blank after it, so it is stored here.
    if (in || any) {
        out->push_back(cur);
    }
    return true;
}

// Reads the whole of s as one integer within lo..hi, and leaves *out alone on failure. Base 0
// takes decimal, 0x hex and leading-zero octal, so "010" is 8.
bool Number(const std::string& s, long long lo, long long hi, long long* out)
{
    // strtoll on an empty string returns 0 with end at the terminator, which the test below would
    // accept as a number.
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 0);
    // Trailing text is refused. A number too big for long long is clamped by strtoll and then
    // fails the range test, as the callers' bounds are far narrower.
    if (*end != '\0' || v < lo || v > hi) {
        return false;
    }
    *out = v;
    return true;
}

// "0,0,5,1" or "0*8,1*4"; codes decimal or 0x hex.
bool NumberList(const std::string& s, long long lo, long long hi, std::vector<long long>* out)
{
    out->clear();
    // An empty text is a valid empty list, whereas an empty item between two commas fails in
    // Number.
    if (s.empty()) {
        return true;
    }
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        long long count = 1;
        const size_t star = item.find('*');
        if (star != std::string::npos) {
            // The repeat count follows the star: "0*8,1*4" gives eight zeros and then four ones,
            // twelve entries. A count of 0 adds nothing.
            if (!Number(item.substr(star + 1), 0, 4096, &count)) {
                return false;
            }
            item.resize(star);
        }
        long long v = 0;
        if (!Number(item, lo, hi, &v)) {
            return false;
        }
        out->insert(out->end(), static_cast<size_t>(count), v);
    }
    return out->size() <= 4096;
}

// Both "bad" and "good" are accepted so that crc=bad reads naturally; "bad" means true because the
// fields behind those keys say that something is bad. Other words return false and leave *out
// alone.
bool Flag(const std::string& s, bool* out)
{
    if (s == "1" || s == "on" || s == "yes" || s == "true" || s == "bad") {
        *out = true;
        return true;
    }
    if (s == "0" || s == "off" || s == "no" || s == "false" || s == "good") {
        *out = false;
        return true;
    }
    return false;
}

// The inverse of Tokens for one value. An empty string is quoted too, and line breaks need no
// escape because Tokens keeps them inside quotes.
std::string Quote(const std::string& s)
{
    bool plain = !s.empty();
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '"' || c == '\\' || c == '\n' || c == '\r') {
            plain = false;
        }
    }
    if (plain) {
        return s;
    }
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Writes runs in the form NumberList reads: 0,0,1 becomes "0*2,1". The run length n is at least 1,
// so the outer loop moves on each time.
std::string Codes(const std::vector<uint8_t>& codes)
{
    std::string out;
    for (size_t i = 0; i < codes.size();) {
        size_t n = 1;
        while (i + n < codes.size() && codes[i + n] == codes[i]) {
            ++n;
        }
        if (!out.empty()) {
            out += ',';
        }
        out += std::to_string(codes[i]);
        if (n > 1) {
            out += "*" + std::to_string(n);
        }
        i += n;
    }
    return out;
}

}  // namespace

// Applies the key=value tokens to *spec in order. Keys not named keep their present values, so a
// caller can start from defaults or change an existing spec, and a repeated key ends with its last
// value. On false, keys before the bad one have already been applied.
bool ParseSpec(const std::string& text, ModuleSpec* spec, std::string* error)
{
    std::vector<std::string> tokens;
    if (!Tokens(text, &tokens, error)) {
        return false;
    }
    for (const std::string& t : tokens) {
        // The split is at the first equals sign, so a value may itself contain one.
        const size_t eq = t.find('=');
        if (eq == std::string::npos) {
            *error = "expected key=value: " + t;
            return false;
        }
        const std::string key = t.substr(0, eq);
        const std::string v = t.substr(eq + 1);
        // Number leaves n at 0 when it fails. The branches below store it regardless, and the
        // shared test of ok after them reports the bad value.
        long long n = 0;
        std::vector<long long> list;
        bool ok = true;
        if (key == "serial") {
            spec->serial = v;
            spec->hasSerial = true;
        } else if (key == "noserial") {
            bool none = false;
            ok = Flag(v, &none);
            // The flag is inverted, so noserial=0 turns the serial on again.
            spec->hasSerial = !none;
        } else if (key == "pid") {
            ok = Number(v, 0, 0xFFFF, &n);
            spec->productId = static_cast<uint16_t>(n);
        } else if (key == "product") {
            spec->productString = v;
        } else if (key == "manufacturer") {
            spec->manufacturer = v;
        } else if (key == "location") {
            ok = v == "none";
            spec->location.present = false;
        } else if (key == "pci") {
            spec->location.pci.clear();
            std::stringstream ss(v);
            std::string item;
            while (ok && std::getline(ss, item, ',')) {
                const size_t dot = item.find('.');
                long long dev = 0;
                long long fn = 0;
                // The device is hexadecimal and the function a digit 0 to 7, packed as device << 3
                // | function: "14.0" is device 20 and is stored as 0xA0. The test for the dot must
                // come first, as the substr calls depend on it.
                ok = dot != std::string::npos && Number("0x" + item.substr(0, dot), 0, 31, &dev) &&
                     Number(item.substr(dot + 1), 0, 7, &fn);
                spec->location.pci.push_back(static_cast<uint16_t>(dev << 3 | fn));
            }
        } else if (key == "bus") {
            ok = Number(v, 1, 127, &n);
            spec->location.bus = static_cast<int>(n);
        } else if (key == "port") {
            spec->location.ports.clear();
            std::stringstream ss(v);
            std::string item;
            while (ok && std::getline(ss, item, '.')) {
                ok = Number(item, 1, 31, &n);
                spec->location.ports.push_back(static_cast<int>(n));
            }
            // At most six port numbers, one for each step of the chain: "2.1.4" is three.
            ok = ok && spec->location.ports.size() <= 6;
        } else if (key == "protocol") {
            ok = v == "extended" || v == "legacy";
            spec->extended = v == "extended";
        } else if (key == "type") {
            spec->moduleType = v;
        } else if (key == "firmware") {
            spec->firmware = v;
        } else if (key == "flags") {
            ok = Number(v, 0, 0xFFFFFFFFLL, &n);
            spec->flags = static_cast<uint32_t>(n);
            // Recorded apart from the number, so that an explicit flags=0 differs from no flags
            // key at all.
            spec->flagsGiven = true;
        } else if (key == "value") {
            ok = Number(v, 0, 0xFFFFFFFFLL, &n);
            spec->value = static_cast<uint32_t>(n);
        } else if (key == "wdreset") {
            ok = Number(v, 0, 255, &n);
            spec->watchdogReset = static_cast<uint8_t>(n);
        } else if (key == "block-serial") {
            spec->blockSerial = v;
            spec->blockSerialGiven = true;
        } else if (key == "name") {
            spec->name = v;
        } else if (key == "hardware") {
            spec->hardware = v;
        } else if (key == "crc") {
            ok = Flag(v, &spec->badBlockCrc);
        } else if (key == "block-preamble") {
            ok = Flag(v, &spec->badBlockPreamble);
        } else if (key == "layout") {
            ok = NumberList(v, 0, 255, &list);
            spec->layout.assign(list.begin(), list.end());
        } else if (key == "values") {
            ok = NumberList(v, 0, 0xFFFF, &list);
            spec->values.assign(list.begin(), list.end());
        } else if (key == "autoreport") {
            ok = Flag(v, &spec->autoReport);
        } else if (key == "reportcode") {
            ok = Number(v, -128, 127, &n);
            spec->reportCode = static_cast<int>(n);
        } else {
            *error = "unknown key " + key;
            return false;
        }
        if (!ok) {
            *error = "bad value for " + key + ": " + v;
            return false;
        }
    }
    // Checked after the loop because protocol= may come after layout=. A layout already in *spec
    // is checked again too, so switching it to legacy can fail.
    if (!spec->extended) {
        if (spec->layout.size() > 216) {
            *error = "a legacy module has at most 216 points";
            return false;
        }
        for (uint8_t c : spec->layout) {
            if (c > 1) {
                *error = "a legacy layout holds 0 (input) and 1 (output) only";
                return false;
            }
        }
    } else if (spec->layout.size() > 255) {
        *error = "a module has at most 255 type codes";
        return false;
    }
    return true;
}

// Writes a text that ParseSpec reads back. It carries only some of the keys; value and values, for
// example, are not written.
std::string FormatSpec(const ModuleSpec& s)
{
    std::string out;
    auto add = [&out](const std::string& key, const std::string& value) {
        if (!out.empty()) {
            out += ' ';
        }
        out += key + "=" + Quote(value);
    };
    if (s.hasSerial) {
        add("serial", s.serial);
    } else {
        add("noserial", "1");
    }
    char pid[16];
    std::snprintf(pid, sizeof pid, "0x%04X", s.productId);
    add("pid", pid);
    add("product", s.productString);
    if (!s.location.present) {
        add("location", "none");
    } else {
        std::string pci;
        for (uint16_t f : s.location.pci) {
            char item[16];
            // Undoes the packing done for pci=: 0xA0 prints as "14.0", with the device in hex as
            // ParseSpec expects.
            std::snprintf(item, sizeof item, "%s%02x.%u", pci.empty() ? "" : ",", f >> 3, f & 7u);
            pci += item;
        }
        add("pci", pci);
        add("bus", std::to_string(s.location.bus));
        std::string ports;
        for (int p : s.location.ports) {
            ports += (ports.empty() ? "" : ".") + std::to_string(p);
        }
        if (!ports.empty()) {
            add("port", ports);
        }
    }
    add("protocol", s.extended ? "extended" : "legacy");
    add("type", s.moduleType);
    add("firmware", s.firmware);
    // Written only when given, so that reading the text back does not set flagsGiven by itself.
    if (s.flagsGiven) {
        add("flags", std::to_string(s.flags));
    }
    add("name", s.name);
    add("hardware", s.hardware);
    if (s.badBlockCrc) {
        add("crc", "bad");
    }
    add("layout", Codes(s.layout));
    return out;
}

// Builds one group of eight hex digits and a dot for each step from the PCI functions through the
// bus to the ports. A PCI group holds the device in its upper 16 bits and the function in its
// lower ones. For pci 14.0, bus 1, port 2 the result is "00140000.00000001.00000002.".
std::string ExpectedLocation(const ModuleSpec& spec)
{
    if (!spec.location.present) {
        return "";
    }
    std::string out;
    char group[16];
    for (uint16_t f : spec.location.pci) {
        std::snprintf(group, sizeof group, "%08x.", static_cast<unsigned>((f >> 3) << 16 | (f & 7u)));
        out += group;
    }
    std::snprintf(group, sizeof group, "%08x.", static_cast<unsigned>(spec.location.bus));
    out += group;
    for (int p : spec.location.ports) {
        std::snprintf(group, sizeof group, "%08x.", static_cast<unsigned>(p));
        out += group;
    }
    return out;
}

// The first token picks the kind and its default argument, and the rest may come in any order.
// "late 300 count=2" replaces the default 150 with 300 and sets count to 2. Without count= or cmd=
// those fields keep what the caller put there.
bool ParseFault(const std::string& text, Fault* fault, std::string* error)
{
    std::vector<std::string> tokens;
    if (!Tokens(text, &tokens, error)) {
        return false;
    }
    if (tokens.empty()) {
        *error = "no fault kind";
        return false;
    }
    static const struct {
        const char* name;
        FaultKind kind;
        int arg;
    } kinds[] = {
        {"silent", FaultKind::Silent, 0},         {"short", FaultKind::Short, 0},
        {"nopreamble", FaultKind::NoPreamble, 0}, {"badcheck", FaultKind::BadCheck, 1},
        {"wrongcmd", FaultKind::WrongCommand, 0}, {"status", FaultKind::Status, -11},
        {"late", FaultKind::Late, 150},           {"unsolicited", FaultKind::Unsolicited, 2},
    };
    bool known = false;
    for (const auto& k : kinds) {
        if (tokens[0] == k.name) {
            fault->kind = k.kind;
            // The default goes in before the other tokens are read, so a bare number later on
            // overrides it.
            fault->arg = k.arg;
            known = true;
        }
    }
    if (!known) {
        *error = "unknown fault " + tokens[0];
        return false;
    }
    for (size_t i = 1; i < tokens.size(); ++i) {
        long long n = 0;
        const std::string& t = tokens[i];
        // rfind with position 0 tests for a prefix. If the number after the prefix is bad, the
        // token falls through to the plain number test, fails there as well and is reported as a
        // bad argument.
        if (t.rfind("count=", 0) == 0 && Number(t.substr(6), 1, 1000000, &n)) {
            fault->count = static_cast<int>(n);
        } else if (t.rfind("cmd=", 0) == 0 && Number(t.substr(4), 0, 255, &n)) {
            fault->command = static_cast<int>(n);
        } else if (Number(t, -128, 100000, &n)) {
            fault->arg = static_cast<int>(n);
        } else {
            *error = "bad fault argument " + t;
            return false;
        }
    }
    return true;
}

}  // namespace usbdiosim
