// HID connection of one module, enumeration in plug-in order, device location.
#include "usbdio/UsbDioTransport.h"

#include <fcntl.h>
#include <hidapi.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "usbdio/UsbDioError.h"

namespace {

using Clock = std::chrono::steady_clock;

// hidapi expects the report number in front of the data, hence one byte more than the message.
constexpr size_t kReportSize = kUsbDioMessageSize + 1;
constexpr size_t kProductStringUnits = 65;
constexpr size_t kMaxLocationLevels = 10;
constexpr size_t kMaxTreeDepth = 32;

// Part milliseconds are cut off, so 0.9 ms left counts as expired. The result is never negative,
// which hidapi would take as a wait without end.
int MsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Commands that only ever come as replies to a request.
bool IsReplyCommand(uint8_t command)
{
    switch (static_cast<UsbDioCommand>(command)) {
    case UsbDioCommand::Identify:
    case UsbDioCommand::Legacy:
    case UsbDioCommand::Info:
    case UsbDioCommand::Layout:
    case UsbDioCommand::States:
        return true;
    default:
        return false;
    }
}

// Keeps the low 8 bits of each character, the reverse of the widening in OpenDevice, so a listed
// serial number with characters up to 0xFF can be opened again. limit guards a buffer that may
// lack its end mark.
std::string Narrow(const wchar_t* text, size_t limit)
{
    std::string out;
    for (size_t i = 0; i < limit && text[i] != L'\0'; ++i) {
        out += static_cast<char>(static_cast<uint32_t>(text[i]) & 0xFF);
    }
    return out;
}

// Checks the half-open range from..to. An empty range fails, so a name such as "3-" does not count
// as having a port.
bool AllDigits(const std::string& s, size_t from, size_t to)
{
    if (from >= to || to > s.size()) {
        return false;
    }
    for (size_t i = from; i < to; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return true;
}

bool AllHex(const std::string& s, size_t from, size_t to)
{
    if (from >= to || to > s.size()) {
        return false;
    }
    for (size_t i = from; i < to; ++i) {
        const char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// The bus address one sysfs device directory contributes: a root hub ("usb3")
// its bus number, a USB device ("3-1.4") its port on the parent hub, a PCI
// function ("0000:00:14.0") device << 16 | function; interfaces ("3-1.4:1.0"),
// HID nodes and everything else nothing.
bool LevelAddress(const std::string& name, uint32_t* address)
{
    if (name.size() > 3 && name.compare(0, 3, "usb") == 0 && AllDigits(name, 3, name.size())) {
        *address = static_cast<uint32_t>(std::strtoul(name.c_str() + 3, nullptr, 10));
        return true;
    }
    const size_t dash = name.find('-');
    // The colon test drops interfaces, which otherwise look like their device.
    if (dash != std::string::npos && AllDigits(name, 0, dash) && name.find(':') == std::string::npos) {
        // Ports separated by points; the last one is the port on the parent hub.
        size_t start = dash + 1;
        // In "3-1.4" the first pass checks "1" and moves on; the second finds no further point and
        // yields 4. An empty or non-numeric part rejects the name.
        for (;;) {
            const size_t dot = name.find('.', start);
            const size_t end = dot == std::string::npos ? name.size() : dot;
            if (!AllDigits(name, start, end)) {
                return false;
            }
            if (dot == std::string::npos) {
                *address = static_cast<uint32_t>(std::strtoul(name.c_str() + start, nullptr, 10));
                return true;
            }
            start = dot + 1;
        }
    }
    // domain:bus:device.function
    const size_t c1 = name.find(':');
    // npos is passed along, because npos + 1 would wrap to 0 and restart the search at the front.
    const size_t c2 = c1 == std::string::npos ? std::string::npos : name.find(':', c1 + 1);
    const size_t dot = c2 == std::string::npos ? std::string::npos : name.find('.', c2 + 1);
    // The fixed widths keep out HID nodes, which also have two colons and a point but four digits
    // between the colons. In "0000:00:14.0" the separators stand at 4, 7 and 10 and the size is
    // 12.
    if (dot != std::string::npos && AllHex(name, 0, c1) && AllHex(name, c1 + 1, c2) && c2 - c1 == 3 &&
        AllHex(name, c2 + 1, dot) && dot - c2 == 3 && dot + 2 == name.size() && name[dot + 1] >= '0' &&
        name[dot + 1] <= '7') {
        // Device numbers are hexadecimal: "14.0" gives 0x14 << 16 | 0 = 0x00140000.
        const uint32_t device = static_cast<uint32_t>(std::strtoul(name.substr(c2 + 1, 2).c_str(), nullptr, 16));
        *address = device << 16 | static_cast<uint32_t>(name[dot + 1] - '0');
        return true;
    }
    return false;
}

// With a null buffer realpath allocates the result, which must be freed here. An empty string
// means the path could not be resolved.
std::string RealPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::string();
    }
    std::string out(resolved);
    std::free(resolved);
    return out;
}

}  // namespace

UsbDioTransport::UsbDioTransport() = default;

UsbDioTransport::~UsbDioTransport()
{
    Close();
    m_onMessage = nullptr;
}

// Busy ends the search like success does: the module was found but is in use, and trying further
// ids would replace that answer with a plain open failure. An empty list gives kUsbDioOpenFailed.
int UsbDioTransport::Open(const std::vector<uint32_t>& ids, const std::string& serial)
{
    int result = kUsbDioOpenFailed;
    for (uint32_t id : ids) {
        result = OpenDevice(id, serial);
        if (result == kUsbDioOk || result == kUsbDioBusy) {
            break;
        }
    }
    return result;
}

// The upper 16 bits of id are the vendor and the lower 16 the product. An earlier connection is
// closed first, and the members are set at the very end, so a failure leaves the transport closed.
int UsbDioTransport::OpenDevice(uint32_t id, const std::string& serial)
{
    Close();
    std::wstring wide;
    for (char c : serial) {
        // Without the unsigned step a byte such as 0xE9 could be sign-extended and would not
        // match.
        wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    // The first enumerated device of that vendor, product and serial number.
    std::string path;
    hid_device_info* list = hid_enumerate(static_cast<unsigned short>(id >> 16), static_cast<unsigned short>(id & 0xFFFF));
    for (hid_device_info* d = list; d != nullptr; d = d->next) {
        if (d->serial_number != nullptr && d->path != nullptr && wide == d->serial_number) {
            path = d->path;
            break;
        }
    }
    hid_free_enumeration(list);
    if (path.empty()) {
        return kUsbDioOpenFailed;
    }
    // One user at a time: an exclusive lock on the node, held until Close.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return kUsbDioOpenFailed;
    }
    // The lock is taken before hidapi opens the node, and a held lock fails at once instead of
    // waiting. flock belongs to the open file, so a second transport in the same process is
    // refused as well. It binds just those who also ask for the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // close may overwrite errno, so it is saved first.
        const int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? kUsbDioBusy : kUsbDioOpenFailed;
    }
    hid_device* device = hid_open_path(path.c_str());
    if (device == nullptr) {
        ::close(fd);
        return kUsbDioOpenFailed;
    }
    m_device = device;
    m_lockFd = fd;
    return kUsbDioOk;
}

// The device is closed before the lock is released, so the next owner does not overlap with this
// one. Resetting both members makes a second call do nothing.
void UsbDioTransport::Close()
{
    if (m_device != nullptr) {
        hid_close(m_device);
        m_device = nullptr;
    }
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

bool UsbDioTransport::IsOpen() const { return m_device != nullptr; }

// Returns the number of bytes, 0 on time-out or -1 on error. The device must be open; a negative
// timeout waits without end.
int UsbDioTransport::Read(UsbDioMessage& message, int timeoutMs)
{
    return hid_read_timeout(m_device, message.bytes, kUsbDioMessageSize, timeoutMs);
}

// Empties the input queue before a request, so that an old reply is not taken for the new one.
// Unsolicited messages still reach the callback. The time limit stops a module that keeps sending
// from holding this loop, and m_device is tested on each pass because the callback may close the
// transport.
void UsbDioTransport::Drain(uint8_t command)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_timings.transactLimitMs);
    UsbDioMessage message;
    while (m_device != nullptr && Clock::now() < deadline) {
        if (Read(message, 0) <= 0) {
            return;  // nothing waiting, or an error the exchange meets next
        }
        // Short or broken reports and late replies belong to no request.
        if (UsbDioCheckMessage(message) != kUsbDioOk || message[1] == command || IsReplyCommand(message[1])) {
            continue;
        }
        if (m_onMessage) {
            m_onMessage(message);
        }
    }
}

// Seals the request in place, sends it and reads until a message with the same command arrives.
// The result is that reply's status or a transport error. reply is also the buffer for unsolicited
// messages met on the way, so its content counts just when the matching reply came. One deadline
// covers all reads, however many other messages arrive, and there is no retry here.
int UsbDioTransport::Transact(UsbDioMessage& request, UsbDioMessage& reply)
{
    if (m_device == nullptr) {
        return kUsbDioNotOpen;
    }
    UsbDioSealMessage(request);
    Drain(request[1]);
    // A callback run by Drain may have closed the device.
    if (m_device == nullptr) {
        return kUsbDioNotOpen;
    }
    // 0 is the report number for devices that do not number their reports.
    m_report[0] = 0;
    std::memcpy(m_report + 1, request.bytes, kUsbDioMessageSize);
    // The comparison accepts a count with or without the report number byte; -1 for an error falls
    // below it.
    if (hid_write(m_device, m_report, kReportSize) < static_cast<int>(kUsbDioMessageSize)) {
        return kUsbDioTimeout;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_timings.transactLimitMs);
    for (;;) {
        if (m_device == nullptr || StopRequested()) {
            return kUsbDioNotOpen;
        }
        const int left = MsUntil(deadline);
        if (left <= 0) {
            return kUsbDioTimeout;
        }
        // One read waits no longer than readTimeoutMs or the time left. A short, empty or failed
        // read ends the exchange as a time-out.
        if (Read(reply, std::min(m_timings.readTimeoutMs, left)) != static_cast<int>(kUsbDioMessageSize)) {
            return kUsbDioTimeout;
        }
        const int check = UsbDioCheckMessage(reply);
        // Unlike in Drain, a broken message ends the exchange here, since it may be the awaited
        // reply.
        if (check != kUsbDioOk) {
            return check;
        }
        if (reply[1] == request[1]) {
            // The status byte is signed: 0xF5 becomes -11, which UsbDioErrorText knows as "invalid
            // parameter value".
            return static_cast<int8_t>(reply[2]);
        }
        if (m_onMessage) {
            m_onMessage(reply);
        }
    }
}

// Hands waiting messages to the callback until none arrives within timeoutMs. Each message starts
// a new wait, so pendingLimitMs bounds the whole call. Silence, a stop request and the end of that
// limit all return kUsbDioOk; a broken message returns its error at once.
int UsbDioTransport::ReadPending(int timeoutMs)
{
    if (m_device == nullptr) {
        return kUsbDioNotOpen;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_timings.pendingLimitMs);
    UsbDioMessage message;
    for (;;) {
        const int left = MsUntil(deadline);
        if (left <= 0 || StopRequested()) {
            return kUsbDioOk;
        }
        // Raising a negative timeout to 0 keeps the read from waiting without end.
        const int wait = std::min(std::max(timeoutMs, 0), left);
        const int n = Read(message, wait);
        if (n != static_cast<int>(kUsbDioMessageSize)) {
            // A failed read is no error here; the next exchange meets it. The
            // time-out still passes, so that a caller's loop does not spin.
            if (n < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            }
            return kUsbDioOk;
        }
        const int check = UsbDioCheckMessage(message);
        if (check != kUsbDioOk) {
            return check;
        }
        if (m_onMessage) {
            m_onMessage(message);
        }
        // The callback may have closed the device, and the next read needs it.
        if (m_device == nullptr) {
            return kUsbDioNotOpen;
        }
    }
}

// Reads one message and checks its frame, but neither looks at its command nor calls the callback.
int UsbDioTransport::ReadMessage(UsbDioMessage& message, int timeoutMs)
{
    if (m_device == nullptr) {
        return kUsbDioNotOpen;
    }
    if (Read(message, timeoutMs) != static_cast<int>(kUsbDioMessageSize)) {
        return kUsbDioTimeout;
    }
    return UsbDioCheckMessage(message);
}

std::string UsbDioTransport::GetProductString()
{
    if (m_device == nullptr) {
        return std::string();
    }
    wchar_t text[kProductStringUnits] = {};
    if (hid_get_product_string(m_device, text, kProductStringUnits) != 0) {
        return std::string();
    }
    return Narrow(text, kProductStringUnits);
}

// Appends the serial numbers of the connected modules in order of their location. Entries already
// in serials stay in front and are not repeated, and a serial number found twice is listed once.
// Modules without a known location have an empty one and so sort first.
int EnumerateUsbDioDevices(const std::vector<uint32_t>& ids, std::vector<std::string>& serials)
{
    try {
        struct Found {
            std::string serial;
            std::string location;
        };
        std::vector<Found> found;
        for (uint32_t id : ids) {
            hid_device_info* list =
                hid_enumerate(static_cast<unsigned short>(id >> 16), static_cast<unsigned short>(id & 0xFFFF));
            for (hid_device_info* d = list; d != nullptr; d = d->next) {
                if (d->serial_number == nullptr) {
                    continue;
                }
                const std::optional<std::string> location =
                    d->path != nullptr ? HidDeviceLocation(d->path) : std::nullopt;
                found.push_back(Found{Narrow(d->serial_number, SIZE_MAX), location.value_or(std::string())});
            }
            hid_free_enumeration(list);
        }
        // Plain text order works because each level has eight digits: port 10 is "0000000a." and
        // follows port 2, "00000002.". The stable sort keeps the enumeration order among equal
        // locations.
        std::stable_sort(found.begin(), found.end(),
                         [](const Found& a, const Found& b) { return a.location < b.location; });
        for (const Found& f : found) {
            if (std::find(serials.begin(), serials.end(), f.serial) == serials.end()) {
                serials.push_back(f.serial);
            }
        }
    } catch (...) {
        // An enumeration that ran out of memory lists what it had.
    }
    return 0;
}

// Builds a sortable address from the sysfs directories above the node. Port 4 of a hub at port 1
// of bus 3, below PCI function 0000:00:14.0, gives "00140000.00000003.00000001.00000004.". A path
// that does not resolve to a device in the sysfs tree gives nullopt.
std::optional<std::string> HidDeviceLocation(const std::string& path)
{
    try {
        // "/x/dev/hidraw3": the sysfs tree is "/x/sys".
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            return std::nullopt;
        }
        const std::string node = path.substr(slash + 1);
        const std::string dir = path.substr(0, slash);
        // The directory must be named exactly "dev", alone or after a slash, because its last
        // three letters are swapped for "sys" below.
        if (node.empty() || node == "." || node == ".." || dir.size() < 3 ||
            dir.compare(dir.size() - 3, 3, "dev") != 0 || (dir.size() > 3 && dir[dir.size() - 4] != '/')) {
            return std::nullopt;
        }
        const std::string sys = dir.substr(0, dir.size() - 3) + "sys";
        const std::string devices = RealPath(sys + "/devices");
        std::string current = RealPath(sys + "/class/hidraw/" + node + "/device");
        // Both paths are resolved, so links cannot upset the comparison. The added slash keeps a
        // sibling such as "devices2" from matching.
        if (devices.empty() || current.size() <= devices.size() + 1 ||
            current.compare(0, devices.size() + 1, devices + "/") != 0) {
            return std::nullopt;
        }
        std::vector<uint32_t> addresses;
        // Climbs from the device towards the root, cutting off one directory per pass and stopping
        // at the devices directory.
        for (size_t depth = 0; depth < kMaxTreeDepth && current.size() > devices.size(); ++depth) {
            const size_t cut = current.rfind('/');
            uint32_t address = 0;
            if (LevelAddress(current.substr(cut + 1), &address)) {
                addresses.push_back(address);
                // As the climb starts at the device, the levels kept are those nearest to it.
                if (addresses.size() == kMaxLocationLevels) {
                    break;
                }
            }
            current.resize(cut);
        }
        if (addresses.empty()) {
            return std::nullopt;
        }
        std::string location;
        char group[16];
        // Reversed so that the controller comes first; modules on the same hub then share a prefix
        // and sort together.
        for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) {
            std::snprintf(group, sizeof group, "%08x.", *it);
            location += group;
        }
        return location;
    } catch (...) {
        return std::nullopt;
    }
}
