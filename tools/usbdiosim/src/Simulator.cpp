// The module simulator: root files, the server thread, the modules' firmware.
#include "usbdiosim/Simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hidsim/hidsim.h"

namespace fs = std::filesystem;

namespace usbdiosim {

namespace {

// Serves simulated modules from one thread while callers on other threads change and inspect them
// under the same mutex, m_mu. Run polls the socket and hands packets to HandlePacket, which first
// binds a connection to a module and then passes requests through HandleRequest to
// Module::Process; the answer leaves through Deliver. Public methods that reach a module lock m_mu
// themselves, while the private helpers other than Run and Wake expect it to be held, so helpers
// must not call back into public methods. Modules stay in m_modules after Unplug, with their
// values and counters, for a later Replug.
constexpr size_t kLogLimit = 4096;
constexpr size_t kMessageSize = 64;
// The chunk sizes fill a 64-byte message up to byte 62 and leave byte 63 for the check: 12 + 51, 6
// + 57 and 7 + 56 all make 63.
constexpr size_t kInfoChunkMax = 51;
constexpr size_t kLayoutChunk = 57;
constexpr size_t kStateChunk = 56;
// State reports start every 54 bytes but carry 56, so neighbours overlap by two. A 16-bit point at
// bytes 53 and 54 is therefore whole in the first report, and one at bytes 55 and 56 is whole in
// the second.
constexpr size_t kStateStep = 54;
constexpr size_t kLegacyImage = 27;
constexpr size_t kShortReport = 20;

// Values of message byte 1. Process answers only 1, 2, 3, 5 and 6; the status code and the two
// report codes belong to messages the module sends by itself, and a request with one of them gets
// -8.
enum : uint8_t {
    kStatus = 0,
    kIdentify = 1,
    kLegacy = 2,
    kInfo = 3,
    kLegacyReport = 4,
    kLayout = 5,
    kStates = 6,
    kStatesReport = 7,
};

// Codes whose point takes 16 bits of the state image instead of one. The constructor applies this
// to extended modules only.
bool IsWide(uint8_t code) { return code == 5 || (code >= 8 && code <= 12); }

// Codes a host may write on an extended module. Width is a separate matter: 12 is wide and
// writable, 8 to 11 are wide but read-only.
bool IsWritableCode(uint8_t code) { return code == 1 || code == 4 || code == 5 || code == 6 || code == 7 || code == 12 || code == 65; }

// Has to be the last step in building a message. The check byte is the low byte of the CRC over
// bytes 0 to 62, preamble included, so any later change makes it wrong.
void Seal(uint8_t* msg)
{
    msg[0] = 0xAA;
    msg[63] = static_cast<uint8_t>(Crc16Xmodem(msg, 63) & 0xFF);
}

// Cuts text that is longer than the field and writes no terminator, so a full field has no zero at
// its end. Bytes after a shorter text keep what they held, which is why callers pass zeroed
// buffers.
void PutText(uint8_t* dst, size_t field, const std::string& text)
{
    std::memcpy(dst, text.data(), std::min(field, text.size()));
}

// Low byte first: 0x12345678 becomes 78 56 34 12.
void Put32(uint8_t* dst, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        dst[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Appends and then drops the oldest entry, so a log holds at most kLogLimit items and a long run
// doesn't grow it further.
template <class T>
void Bounded(std::deque<T>& log, T item)
{
    log.push_back(std::move(item));
    if (log.size() > kLogLimit) {
        log.pop_front();
    }
}

// Writes beside the target and renames over it, so a reader finds either the old contents or the
// new, not a half-written file. Both names are in one directory, which keeps the rename on one
// file system.
bool WriteFileAtomic(const std::string& path, const std::string& data)
{
    const std::string temp = path + ".tmp";
    {
        // The inner block ends the stream's life, flushing and closing the file before it is
        // renamed.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << data;
        if (!out) {
            return false;
        }
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

// One module with its firmware state. It has no lock of its own and relies on the simulator's
// m_mu. It is held by unique_ptr, so the pointers kept in connections survive growth of the module
// list.
struct Simulator::Module {
    struct Point {
        uint8_t code;
        // First bit of the point in the state image; for a wide point this is a multiple of 8.
        size_t bit;
        bool wide;
        bool writable;
    };

    ModuleSpec spec;
    std::string node;
    bool present = false;
    uint64_t plugOrder = 0;
    // Open descriptor that carries the node's lock while the module is held, else -1. Closing it
    // gives the lock up.
    int holdFd = -1;
    std::vector<Point> points;
    // Parallel to points: 0 or 1 for a single bit, 0 to 65535 for a wide point. No value is
    // negative, so the getters can use -1 for unknown.
    std::vector<int> values;
    size_t imageBytes = 0;
    uint8_t block[kBlockSize] = {};
    // Used in the order they were added; a request takes the first one that fits its command.
    std::deque<Fault> faults;
    bool stream = false;
    int streamPeriodMs = 1;
    Clock::time_point nextStream;
    Stats stats;
    // Records only values written by host requests through Apply. Changes made through SetPoint
    // and SetInput don't appear here.
    std::vector<OutputChange> changes;
    std::deque<Message> sent;
    std::deque<Message> requests;
    std::string deviceDir;  // sysfs directory of the USB device, removed on unplug
    std::string classLink;

    // Lays the points out in the state image and builds the information block once. Both depend on
    // the spec as it is now, so changing the layout or texts in spec later would not reach them.
    explicit Module(const ModuleSpec& s) : spec(s)
    {
        size_t bit = 0;
        for (uint8_t code : spec.layout) {
            Point p{code, 0, spec.extended && IsWide(code), spec.extended ? IsWritableCode(code) : code == 1};
            if (p.wide) {
                // Moves up to the next whole byte before a wide point. With codes 0, 5, 1 on an
                // extended module the points start at bits 0, 8 and 24, and the image takes (25 +
                // 7) / 8 = 4 bytes.
                bit = (bit + 7) / 8 * 8;
                p.bit = bit;
                bit += 16;
            } else {
                p.bit = bit;
                bit += 1;
            }
            points.push_back(p);
        }
        imageBytes = spec.extended ? (bit + 7) / 8 : kLegacyImage;
        values.assign(points.size(), 0);
        // Surplus initial values are ignored and missing ones stay 0. The values are brought into
        // the same range that ApplyValue enforces later.
        for (size_t i = 0; i < values.size() && i < spec.values.size(); ++i) {
            values[i] = points[i].wide ? (spec.values[i] & 0xFFFF) : (spec.values[i] != 0 ? 1 : 0);
        }
        block[0] = spec.badBlockPreamble ? 0x55 : 0xAA;
        PutText(block + 1, 64, spec.blockSerialGiven ? spec.blockSerial : spec.serial);
        PutText(block + 65, 64, spec.name);
        PutText(block + 129, 16, spec.hardware);
        // The CRC covers bytes 0 to 144 and is computed after the preamble is chosen, so a bad
        // preamble comes with a matching CRC and each block fault can be tested alone. It is
        // stored low byte first.
        uint16_t crc = Crc16Arc(block, 145);
        if (spec.badBlockCrc) {
            crc ^= 0x1234;
        }
        block[145] = static_cast<uint8_t>(crc);
        block[146] = static_cast<uint8_t>(crc >> 8);
    }

    // Packs the values anew on every call, so replies and reports reflect the values of that
    // moment. Points beyond the image are left out, which matters for the fixed 27 bytes of a
    // legacy module.
    std::vector<uint8_t> Image() const
    {
        std::vector<uint8_t> img(imageBytes, 0);
        for (size_t i = 0; i < points.size(); ++i) {
            const Point& p = points[i];
            const size_t byte = p.bit / 8;
            if (p.wide) {
                if (byte + 1 < img.size()) {
                    img[byte] = static_cast<uint8_t>(values[i]);
                    img[byte + 1] = static_cast<uint8_t>(values[i] >> 8);
                }
            } else if (byte < img.size() && values[i] != 0) {
                img[byte] = static_cast<uint8_t>(img[byte] | (1u << (p.bit % 8)));
            }
        }
        return img;
    }

    // Takes the writable points whose place lies whole in [offset, offset + size) of the image.
    void Apply(const uint8_t* src, size_t offset, size_t size, Clock::time_point now)
    {
        // The buffer src starts at image byte offset, so every access subtracts it. A wide point
        // cut by either edge is skipped whole: with offset 54, a point at bytes 53 and 54 keeps
        // its value instead of taking half of a new one.
        for (size_t i = 0; i < points.size(); ++i) {
            const Point& p = points[i];
            if (!p.writable) {
                continue;
            }
            const size_t byte = p.bit / 8;
            const size_t last = p.wide ? byte + 1 : byte;
            if (byte < offset || last >= offset + size || last >= imageBytes) {
                continue;
            }
            const int v = p.wide ? (src[byte - offset] | src[byte - offset + 1] << 8)
                                 : (src[byte - offset] >> (p.bit % 8)) & 1;
            // Only real changes are logged, so a host that repeats the same outputs adds nothing.
            if (v != values[i]) {
                values[i] = v;
                changes.push_back(OutputChange{now, i, v});
            }
        }
    }

    size_t Count(bool outputs) const
    {
        return static_cast<size_t>(std::count(spec.layout.begin(), spec.layout.end(), outputs ? 1 : 0));
    }

    // The module's answer to a well-formed request: its status, and the reply bytes it fills.
    int Process(const uint8_t* req, uint8_t* reply, Clock::time_point now)
    {
        const uint8_t cmd = req[1];
        switch (cmd) {
        case kIdentify: {
            PutText(reply + 9, 10, spec.moduleType);
            PutText(reply + 19, 17, spec.firmware);
            Put32(reply + 36, spec.flagsGiven ? spec.flags : (spec.extended ? 1u : 0u));
            Put32(reply + 44, spec.value);
            reply[48] = spec.watchdogReset;
            if (req[4] == 1) {
                ++stats.keepAlives;
            }
            stats.hostTime = static_cast<uint32_t>(req[40] | req[41] << 8 | req[42] << 16 | req[43] << 24);
            return 0;
        }
        case kInfo: {
            const size_t offset = static_cast<size_t>(req[5] | req[6] << 8);
            const size_t length = req[7];
            // The whole range must lie inside the 147-byte block: offset 96 with length 51 just
            // fits, offset 97 gives -7. The sum can't wrap, since both parts come from small
            // fields.
            if (length > kInfoChunkMax || offset + length > kBlockSize) {
                return -7;
            }
            std::memcpy(reply + 12, block + offset, length);
            return 0;
        }
        case kLayout: {
            if (!spec.extended) {
                return -8;
            }
            // The count travels in one byte, so points past the 255th can't be listed here.
            const size_t count = std::min<size_t>(spec.layout.size(), 255);
            const size_t start = req[4];
            // A start equal to the count is accepted and yields an empty chunk. With 60 points,
            // start 0 returns 57 codes and start 57 the last 3.
            if (start > count) {
                return -7;
            }
            reply[5] = static_cast<uint8_t>(count);
            const size_t n = std::min(kLayoutChunk, count - start);
            std::copy(spec.layout.begin() + static_cast<long>(start),
                      spec.layout.begin() + static_cast<long>(start + n), reply + 6);
            return 0;
        }
        case kLegacy: {
            if (spec.extended) {
                return -8;
            }
            // A write is applied before the image is read, so the same reply already shows the new
            // outputs. Byte 4 other than 1 makes this a plain read.
            if (req[4] == 1) {
                Apply(req + 35, 0, kLegacyImage, now);
            }
            reply[5] = static_cast<uint8_t>(Count(false));
            reply[6] = static_cast<uint8_t>(Count(true));
            // One bit per point marks the writable ones. 216 points need 27 bytes, which puts the
            // mask at bytes 8 to 34, right before the image at 35.
            for (size_t j = 0; j < points.size(); ++j) {
                if (points[j].writable) {
                    reply[8 + j / 8] = static_cast<uint8_t>(reply[8 + j / 8] | (1u << (j % 8)));
                }
            }
            const std::vector<uint8_t> img = Image();
            std::memcpy(reply + 35, img.data(), kLegacyImage);
            return 0;
        }
        case kStates: {
            if (!spec.extended) {
                return -8;
            }
            const size_t offset = static_cast<size_t>(req[5] | req[6] << 8);
            // Offset 0 is allowed even for an empty image, so a module without points can still be
            // asked for its states.
            if (offset >= imageBytes && offset != 0) {
                return -7;
            }
            // As with the legacy command, the write comes first and the reply shows its result.
            // Only points whole inside the 56 bytes at this offset are taken, so a host has to
            // place a wide point inside one request.
            if (req[4] == 1) {
                Apply(req + 7, offset, kStateChunk, now);
            }
            reply[5] = req[5];
            reply[6] = req[6];
            const std::vector<uint8_t> img = Image();
            for (size_t i = 0; i < kStateChunk && offset + i < img.size(); ++i) {
                reply[7 + i] = img[offset + i];
            }
            return 0;
        }
        default:
            return -8;
        }
    }

    // A state report holding image byte `byte` (command 7), or the legacy report (command 4).
    void StatesReport(size_t byte, uint8_t* msg) const
    {
        std::memset(msg, 0, kMessageSize);
        const std::vector<uint8_t> img = Image();
        if (spec.extended) {
            // Rounds down to a multiple of 54, so bytes 0 to 53 are reported from offset 0 and
            // byte 54 from offset 54. The offset goes into the message, low byte first, for the
            // host to place the data.
            const size_t offset = byte / kStateStep * kStateStep;
            msg[1] = kStatesReport;
            msg[5] = static_cast<uint8_t>(offset);
            msg[6] = static_cast<uint8_t>(offset >> 8);
            for (size_t i = 0; i < kStateChunk && offset + i < img.size(); ++i) {
                msg[7 + i] = img[offset + i];
            }
        } else {
            msg[1] = kLegacyReport;
            std::memcpy(msg + 35, img.data(), kLegacyImage);
        }
        Seal(msg);
    }
};

// One accepted socket. Without a module it still waits for its first packet. Once dead is set it
// gets no more reports, and its descriptor stays open until Run removes it.
struct Simulator::Connection {
    int fd = -1;
    Module* module = nullptr;
    bool dead = false;
};

struct Simulator::Pending {
    Clock::time_point when;
    // A bare pointer, so the entry has to leave m_pending before its connection is destroyed; Run
    // does this when it removes dead connections.
    Connection* conn;
    std::vector<uint8_t> bytes;
};

Simulator::Simulator(std::string root) : m_root(std::move(root)) {}

Simulator::~Simulator() { Stop(); }

// Starting a running simulator succeeds without effect. Modules may be added before this call, and
// after a Stop the simulator can be started again with the modules it had.
bool Simulator::Start(std::string* error)
{
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_running) {
        return true;
    }
    std::error_code ec;
    fs::create_directories(m_root + "/dev", ec);
    fs::create_directories(m_root + "/sys/class/hidraw", ec);
    fs::create_directories(m_root + "/sys/devices", ec);
    const std::string sock = m_root + "/" + hidsim::kSocketName;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The socket path must fit the fixed field of sockaddr_un with its terminating zero, hence the
    // refusal of an equal size.
    if (sock.size() >= sizeof addr.sun_path) {
        if (error != nullptr) {
            *error = "socket path too long: " + sock;
        }
        return false;
    }
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ::unlink(sock.c_str());
    // Bind fails on an existing path, so a socket file left behind is removed first. Both
    // descriptors are non-blocking because Run drains them until they have nothing more.
    m_listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_listenFd < 0 || m_wakeFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 64) != 0) {
        if (error != nullptr) {
            *error = std::string("cannot serve ") + sock + ": " + std::strerror(errno);
        }
        if (m_listenFd >= 0) {
            ::close(m_listenFd);
        }
        if (m_wakeFd >= 0) {
            ::close(m_wakeFd);
        }
        m_listenFd = m_wakeFd = -1;
        return false;
    }
    WriteModuleList();
    // Cleared for a restart, since Stop leaves it set. The new thread waits for m_mu at its first
    // pass until this method returns.
    m_stop = false;
    m_running = true;
    m_thread = std::thread([this] { Run(); });
    return true;
}

// Raises the flag under the lock but joins without it, because Run needs m_mu to see the flag. It
// must not run on the server thread, which can't join itself. Modules and their files stay in
// place.
void Simulator::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mu);
        if (!m_running) {
            return;
        }
        m_stop = true;
    }
    Wake();
    m_thread.join();
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto& c : m_connections) {
        ::close(c->fd);
    }
    // Safe to free here only because the thread has ended; while it runs, it may be using these
    // objects outside the lock.
    m_connections.clear();
    m_pending.clear();
    for (auto& m : m_modules) {
        if (m->holdFd >= 0) {
            ::close(m->holdFd);
            m->holdFd = -1;
        }
        m->stats.connections = 0;
    }
    ::close(m_listenFd);
    ::close(m_wakeFd);
    m_listenFd = m_wakeFd = -1;
    ::unlink((m_root + "/" + hidsim::kSocketName).c_str());
    m_running = false;
}

// Ends the server thread's poll, which can otherwise sleep without a limit. Before Start and after
// Stop the descriptor is -1 and nothing happens.
void Simulator::Wake()
{
    const uint64_t one = 1;
    if (m_wakeFd >= 0 && ::write(m_wakeFd, &one, sizeof one) < 0) {
        // Already signalled.
    }
}

// Looks for a present node name first, then a serial among present modules, and last a serial
// among unplugged ones. An unplugged module's old node name doesn't match, as another module may
// have taken that number. The caller holds m_mu.
Simulator::Module* Simulator::Find(const std::string& id)
{
    for (auto& m : m_modules) {
        if (m->present && m->node == id) {
            return m.get();
        }
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (auto& m : m_modules) {
            if (m->spec.hasSerial && m->spec.serial == id && (pass == 1 || m->present)) {
                return m.get();
            }
        }
    }
    return nullptr;
}

// Lists the present modules in the order they were plugged in, so a replugged one moves to the
// end. Callers have to set present and plugOrder first, or the module is missing or misplaced.
void Simulator::WriteModuleList()
{
    std::vector<const Module*> present;
    for (auto& m : m_modules) {
        if (m->present) {
            present.push_back(m.get());
        }
    }
    std::sort(present.begin(), present.end(), [](const Module* a, const Module* b) { return a->plugOrder < b->plugOrder; });
    std::string text;
    for (const Module* m : present) {
        hidsim::Entry e;
        e.node = m->node;
        e.vendor = kVendorId;
        e.product = m->spec.productId;
        e.release = 0x0100;
        e.hasSerial = m->spec.hasSerial;
        e.serial = m->spec.serial;
        e.productString = m->spec.productString;
        e.manufacturer = m->spec.manufacturer;
        text += hidsim::FormatEntry(e) + "\n";
    }
    std::error_code ec;
    fs::create_directories(m_root, ec);
    WriteFileAtomic(m_root + "/" + hidsim::kModulesFile, text);
}

// Builds the node file and the sysfs tree, and sets m.node, m.deviceDir and m.classLink on the
// way. It can fail halfway, so callers follow a failure with UnplugFiles. The module must not be
// marked present yet.
bool Simulator::PlugFiles(Module& m, std::string* error)
{
    // The lowest free node number, as the kernel gives them.
    for (unsigned n = 0;; ++n) {
        const std::string name = "hidraw" + std::to_string(n);
        bool used = false;
        for (auto& o : m_modules) {
            used = used || (o->present && o->node == name);
        }
        if (!used) {
            m.node = name;
            break;
        }
    }
    std::error_code ec;
    fs::create_directories(m_root + "/dev", ec);
    const std::string nodePath = m_root + "/dev/" + m.node;
    // A plain file stands in for the device node; Hold uses it for its lock.
    const int fd = ::open(nodePath.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (error != nullptr) {
            *error = "cannot create " + nodePath;
        }
        return false;
    }
    ::close(fd);
    m.deviceDir.clear();
    m.classLink.clear();
    if (!m.spec.location.present) {
        return true;
    }
    const Location& loc = m.spec.location;
    char part[64];
    std::string rel = "devices/pci0000:00";
    for (size_t level = 0; level < loc.pci.size(); ++level) {
        // Each level gives one bridge or controller directory, with the level as its bus number.
        // The default entry 0x14 << 3 is 0xA0 and becomes "/0000:00:14.0".
        std::snprintf(part, sizeof part, "/0000:%02zx:%02x.%x", level, loc.pci[level] >> 3, loc.pci[level] & 7u);
        rel += part;
    }
    rel += "/usb" + std::to_string(loc.bus);
    std::string name = std::to_string(loc.bus) + "-";
    // Every hub port adds a directory named after the whole path so far: bus 1 with ports 2 and 3
    // gives "usb1/1-2/1-2.3". The last name belongs to the module itself.
    for (size_t i = 0; i < loc.ports.size(); ++i) {
        name += (i == 0 ? "" : ".") + std::to_string(loc.ports[i]);
        rel += "/" + name;
    }
    m.deviceDir = m_root + "/sys/" + rel;
    // The running number makes the HID name differ at each plug-in until the 16 bits wrap, so a
    // replugged module gets a new one.
    std::snprintf(part, sizeof part, "0003:%04X:%04X.%04X", kVendorId, m.spec.productId, ++m_hidSequence & 0xFFFFu);
    const std::string hidName = part;
    rel += "/" + name + ":1.0/" + hidName + "/hidraw/" + m.node;
    const std::string rawDir = m_root + "/sys/" + rel;
    fs::create_directories(rawDir, ec);
    fs::create_directories(m_root + "/sys/class/hidraw", ec);
    m.classLink = m_root + "/sys/class/hidraw/" + m.node;
    ::unlink((rawDir + "/device").c_str());
    ::unlink(m.classLink.c_str());
    // Both links are relative and so don't depend on where the root lies. The first leads from
    // hidraw/hidrawN back up to the HID directory, the second from sys/class/hidraw into the
    // device tree. Old links are removed beforehand because symlink refuses an existing name.
    if (::symlink(("../../../" + hidName).c_str(), (rawDir + "/device").c_str()) != 0 ||
        ::symlink(("../../" + rel).c_str(), m.classLink.c_str()) != 0) {
        if (error != nullptr) {
            *error = "cannot link the sysfs entries of " + m.node;
        }
        return false;
    }
    return true;
}

// Also serves as the rollback after a failed PlugFiles, so it copes with empty paths and ignores
// entries that don't exist. The directories above the module's own stay.
void Simulator::UnplugFiles(Module& m)
{
    std::error_code ec;
    if (!m.classLink.empty()) {
        ::unlink(m.classLink.c_str());
    }
    if (!m.deviceDir.empty()) {
        fs::remove_all(m.deviceDir, ec);
    }
    ::unlink((m_root + "/dev/" + m.node).c_str());
}

std::string Simulator::Add(const ModuleSpec& specIn, std::string* error)
{
    std::lock_guard<std::mutex> lock(m_mu);
    ModuleSpec spec = specIn;
    if (spec.location.present) {
        // Two modules share a place when PCI path, bus and ports all match. Unplugged modules
        // count too, so their port stays reserved and Replug can put them back.
        auto samePlace = [&spec](const ModuleSpec& o, const std::vector<int>& ports) {
            return o.location.present && o.location.pci == spec.location.pci && o.location.bus == spec.location.bus &&
                   o.location.ports == ports;
        };
        // Without given ports the module takes the first free root port from 1 to 31 on its bus.
        if (spec.location.ports.empty()) {
            for (int p = 1; p < 32 && spec.location.ports.empty(); ++p) {
                bool used = false;
                for (auto& o : m_modules) {
                    used = used || samePlace(o->spec, {p});
                }
                if (!used) {
                    spec.location.ports = {p};
                }
            }
        }
        for (auto& o : m_modules) {
            if (samePlace(o->spec, spec.location.ports)) {
                if (error != nullptr) {
                    *error = "another module is plugged in at that port";
                }
                return "";
            }
        }
    }
    auto module = std::make_unique<Module>(spec);
    // The reference stays valid after the move below, because only the owning pointer moves, not
    // the module.
    Module& m = *module;
    m_modules.push_back(std::move(module));
    if (!PlugFiles(m, error)) {
        UnplugFiles(m);
        // The lock has been held since the push, so the last entry is still this module.
        m_modules.pop_back();
        return "";
    }
    // Set only after PlugFiles, whose search for a free number looks at present modules, and
    // before the list is written, which leaves out absent ones.
    m.present = true;
    m.stats.present = true;
    m.plugOrder = ++m_plugCount;
    WriteModuleList();
    return m.node;
}

void Simulator::DropConnections(Module& m)
{
    for (auto& c : m_connections) {
        if (c->module == &m) {
            // The number stays reserved until the server thread closes it.
            ::shutdown(c->fd, SHUT_RDWR);
            c->module = nullptr;
            c->dead = true;
        }
    }
    // Late replies for the dropped connections go right away, so an unplugged module can't answer
    // any more.
    m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                   [](const std::unique_ptr<Pending>& p) { return p->conn->dead; }),
                    m_pending.end());
    m.stats.connections = 0;
}

// Marks the module absent, cuts its connections and removes its files in one locked step. The
// module object stays, and its serial still finds it.
bool Simulator::Unplug(const std::string& id)
{
    {
        std::lock_guard<std::mutex> lock(m_mu);
        Module* m = Find(id);
        if (m == nullptr || !m->present) {
            return false;
        }
        m->present = false;
        m->stats.present = false;
        DropConnections(*m);
        if (m->holdFd >= 0) {
            ::close(m->holdFd);
            m->holdFd = -1;
            m->stats.held = false;
        }
        UnplugFiles(*m);
        WriteModuleList();
    }
    // Lets the server thread close the dropped connections now instead of at its next wake-up.
    Wake();
    return true;
}

// Needs the serial as id, since Find doesn't match the node name of an unplugged module. Values,
// faults, stream setting and counters carry over, but the node number can be a different one.
bool Simulator::Replug(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    if (m == nullptr || m->present) {
        return false;
    }
    if (!PlugFiles(*m, nullptr)) {
        UnplugFiles(*m);
        return false;
    }
    m->present = true;
    m->stats.present = true;
    m->plugOrder = ++m_plugCount;
    WriteModuleList();
    return true;
}

bool Simulator::Hold(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    if (m == nullptr || !m->present) {
        return false;
    }
    // Holding twice takes one lock, and a single Release frees it.
    if (m->holdFd >= 0) {
        return true;
    }
    const int fd = ::open((m_root + "/dev/" + m->node).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Doesn't wait: if the node is already locked through another open descriptor, Hold fails at
    // once and leaves the module unchanged.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m->holdFd = fd;
    m->stats.held = true;
    return true;
}

bool Simulator::Release(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    if (m == nullptr || m->holdFd < 0) {
        return false;
    }
    ::close(m->holdFd);
    m->holdFd = -1;
    m->stats.held = false;
    return true;
}

// Sends one message to one connection and logs it under Sent only when it went out whole. It
// doesn't block, so a slow host can't stall the server or a caller that holds m_mu.
void Simulator::Deliver(Connection& c, const uint8_t* data, size_t size)
{
    if (c.dead || c.module == nullptr) {
        return;
    }
    // A host that does not read loses reports, as with a full HID input queue.
    if (::send(c.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(size)) {
        Bounded(c.module->sent, Message{Clock::now(), std::vector<uint8_t>(data, data + size)});
    }
}

// Reports the module sends by itself go to every connection open on it, while replies go only to
// the one that asked.
void Simulator::Broadcast(Module& m, const uint8_t* data, size_t size)
{
    for (auto& c : m_connections) {
        if (c->module == &m) {
            Deliver(*c, data, size);
        }
    }
}

void Simulator::SendStatesLocked(Module& m, size_t byte)
{
    uint8_t msg[kMessageSize];
    m.StatesReport(byte, msg);
    Broadcast(m, msg, sizeof msg);
}

// Brings the value into the point's range first, so setting a single bit from 1 to 7 counts as no
// change and sends nothing. An absent module takes the value silently. The index must be checked
// by the caller.
void Simulator::ApplyValue(Module& m, size_t point, int value, bool report)
{
    const int v = m.points[point].wide ? (value & 0xFFFF) : (value != 0 ? 1 : 0);
    if (m.values[point] == v) {
        return;
    }
    m.values[point] = v;
    if (report && m.spec.autoReport && m.present) {
        // Sends just the part of the image that holds the point: bit 440 is byte 55 and gives the
        // report from offset 54.
        SendStatesLocked(m, m.points[point].bit / 8);
    }
}

bool Simulator::SetPoint(const std::string& id, size_t point, int value)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    if (m == nullptr || point >= m->points.size()) {
        return false;
    }
    ApplyValue(*m, point, value, true);
    return true;
}

bool Simulator::SetInput(const std::string& id, size_t n, int value)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    if (m == nullptr) {
        return false;
    }
    for (size_t i = 0; i < m->points.size(); ++i) {
        // The count goes down only at inputs, because && stops before n-- at other points. With
        // codes 1, 0, 0 and n = 1, the point at index 2 is set.
        if (m->points[i].code == 0 && n-- == 0) {
            ApplyValue(*m, i, value, true);
            return true;
        }
    }
    return false;
}

int Simulator::PointValue(const std::string& id, size_t point)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    return m == nullptr || point >= m->values.size() ? -1 : m->values[point];
}

int Simulator::OutputValue(const std::string& id, size_t n)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    if (m == nullptr) {
        return -1;
    }
    for (size_t i = 0; i < m->points.size(); ++i) {
        if ((m->points[i].code == 1 || m->points[i].code == 65) && n-- == 0) {
            return m->values[i];
        }
    }
    return -1;
}

// Returns a copy made under the lock, so the caller can read it while the server goes on adding
// changes.
std::vector<OutputChange> Simulator::Changes(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    return m == nullptr ? std::vector<OutputChange>() : m->changes;
}

bool Simulator::AddFault(const std::string& id, const Fault& fault)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    // A count below 1 is refused, since the count is lowered only after a request has matched and
    // the fault would still strike once.
    if (m == nullptr || fault.count < 1) {
        return false;
    }
    m->faults.push_back(fault);
    return true;
}

bool Simulator::ClearFaults(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    if (m == nullptr) {
        return false;
    }
    m->faults.clear();
    return true;
}

bool Simulator::SetStream(const std::string& id, bool on, int periodMs)
{
    {
        std::lock_guard<std::mutex> lock(m_mu);
        Module* m = Find(id);
        // A period of 0 would make the stream due on every pass of Run and keep it from sleeping.
        if (m == nullptr || periodMs < 1) {
            return false;
        }
        m->stream = on;
        m->streamPeriodMs = periodMs;
        // Makes the first report due at once. The wake-up below is needed because the thread may
        // be in a poll that knows nothing of the stream.
        m->nextStream = Clock::now();
    }
    Wake();
    return true;
}

bool Simulator::SendStatus(const std::string& id, int code)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    if (m == nullptr || !m->present) {
        return false;
    }
    uint8_t msg[kMessageSize] = {};
    msg[1] = kStatus;
    // Negative codes travel as their low byte: -9 becomes 0xF7.
    msg[2] = static_cast<uint8_t>(code);
    Seal(msg);
    Broadcast(*m, msg, sizeof msg);
    return true;
}

bool Simulator::SendStates(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    if (m == nullptr || !m->present) {
        return false;
    }
    if (!m->spec.extended) {
        SendStatesLocked(*m, 0);
        return true;
    }
    // Covers the whole image in steps of 54: 100 bytes take reports from offsets 0 and 54. The
    // test for byte 0 sends one report even when the image is empty.
    for (size_t byte = 0; byte == 0 || byte < m->imageBytes; byte += kStateStep) {
        SendStatesLocked(*m, byte);
    }
    return true;
}

// Sends the bytes as they are, without Seal, so a test can produce broken messages. Only the size
// is checked.
bool Simulator::SendRaw(const std::string& id, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    if (m == nullptr || !m->present || bytes.empty() || bytes.size() > hidsim::kMaxPacket) {
        return false;
    }
    Broadcast(*m, bytes.data(), bytes.size());
    return true;
}

bool Simulator::SetAutoReport(const std::string& id, bool on)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    if (m == nullptr) {
        return false;
    }
    m->spec.autoReport = on;
    return true;
}

Stats Simulator::GetStats(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    return m == nullptr ? Stats() : m->stats;
}

std::vector<Message> Simulator::Sent(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    return m == nullptr ? std::vector<Message>() : std::vector<Message>(m->sent.begin(), m->sent.end());
}

std::vector<Message> Simulator::Requests(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    return m == nullptr ? std::vector<Message>() : std::vector<Message>(m->requests.begin(), m->requests.end());
}

std::string Simulator::NodePath(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Module* m = Find(id);
    return m == nullptr || !m->present ? std::string() : m_root + "/dev/" + m->node;
}

bool Simulator::QuitRequested()
{
    std::lock_guard<std::mutex> lock(m_mu);
    return m_quit;
}

bool Simulator::WaitQuit(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mu);
    // The predicate guards against spurious wake-ups and returns at once if quit came earlier. The
    // result is false only when the time ran out without a quit.
    return m_quitCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_quit; });
}

// Handles one HID output report: logs it, checks its form, picks a fault, lets Process act and
// sends the answer. Runs on the server thread with m_mu held and needs a connection that has a
// module.
void Simulator::HandleRequest(Connection& c, const uint8_t* data, size_t size)
{
    Module& m = *c.module;
    const Clock::time_point now = Clock::now();
    // The first byte is the report number and isn't part of the message, so a full request is 65
    // bytes long. Short ones are padded with zeros and long ones cut, for the log only, as both
    // fail the size check.
    uint8_t req[kMessageSize] = {};
    if (size > 1) {
        std::memcpy(req, data + 1, std::min(size - 1, kMessageSize));
    }
    Bounded(m.requests, Message{now, std::vector<uint8_t>(req, req + kMessageSize)});
    uint8_t reply[kMessageSize] = {};
    reply[1] = req[1];
    int status = 0;
    // The first failed check decides the status: size or report number, then preamble, then check
    // byte. Malformed requests return before the fault search and so don't use up a fault.
    if (size != kMessageSize + 1 || data[0] != 0) {
        status = -2;
    } else if (req[0] != 0xAA) {
        status = -3;
    } else if (req[63] != static_cast<uint8_t>(Crc16Xmodem(req, 63) & 0xFF)) {
        status = -6;
    }
    if (status != 0) {
        ++m.stats.rejected;
        reply[2] = static_cast<uint8_t>(status);
        Seal(reply);
        Deliver(c, reply, sizeof reply);
        return;
    }
    const uint8_t cmd = req[1];
    Fault fault;
    bool faulty = false;
    for (auto it = m.faults.begin(); it != m.faults.end(); ++it) {
        if (it->command < 0 || it->command == cmd) {
            // Copied before the count is lowered, because erasing the entry would end the life of
            // the original.
            fault = *it;
            faulty = true;
            if (--it->count <= 0) {
                m.faults.erase(it);
            }
            break;
        }
    }
    // A Status fault skips Process, so outputs keep their values. With the other kinds the request
    // does take effect: after a Silent fault the host gets no reply, yet the outputs it wrote have
    // changed.
    if (faulty && fault.kind == FaultKind::Status) {
        status = fault.arg;
    } else {
        status = m.Process(req, reply, now);
    }
    if (status == 0) {
        ++m.stats.accepted;
        // A Status fault with arg 0 counts as accepted without passing Process, so the command
        // byte may be any value here and must be checked against the array.
        if (cmd < 8) {
            ++m.stats.perCommand[cmd];
        }
    } else if (!(faulty && fault.kind == FaultKind::Status)) {
        ++m.stats.rejected;
    }
    reply[1] = cmd;
    reply[2] = static_cast<uint8_t>(status);
    Seal(reply);
    if (!faulty) {
        Deliver(c, reply, sizeof reply);
        return;
    }
    switch (fault.kind) {
    case FaultKind::Silent:
        break;
    case FaultKind::Short:
        Deliver(c, reply, kShortReport);
        break;
    case FaultKind::NoPreamble: {
        reply[0] = 0x55;
        // The check is computed again over the changed bytes, so only the preamble is wrong. Seal
        // can't be used, as it would put 0xAA back.
        reply[63] = static_cast<uint8_t>(Crc16Xmodem(reply, 63) & 0xFF);
        Deliver(c, reply, sizeof reply);
        break;
    }
    case FaultKind::BadCheck: {
        uint8_t bad[kMessageSize];
        std::memcpy(bad, reply, sizeof bad);
        // XOR with a nonzero value is sure to differ from the right check byte.
        bad[63] = static_cast<uint8_t>(bad[63] ^ 0x5A);
        Deliver(c, bad, sizeof bad);
        if (fault.arg != 0) {
            Deliver(c, reply, sizeof reply);
        }
        break;
    }
    case FaultKind::WrongCommand:
        // Sealed again after the change, so the message is valid except for its command: 6 becomes
        // 0x46.
        reply[1] = static_cast<uint8_t>(cmd ^ 0x40);
        Seal(reply);
        Deliver(c, reply, sizeof reply);
        break;
    case FaultKind::Status:
        Deliver(c, reply, sizeof reply);
        break;
    case FaultKind::Late: {
        // The reply keeps the values of the request's time, even if points change before it is
        // sent. No wake-up is needed, since this already runs on the server thread, which works
        // out its timeout anew on the next pass.
        auto p = std::make_unique<Pending>();
        p->when = now + std::chrono::milliseconds(fault.arg);
        p->conn = &c;
        p->bytes.assign(reply, reply + sizeof reply);
        m_pending.push_back(std::move(p));
        break;
    }
    case FaultKind::Unsolicited: {
        // Status and state reports take turns, starting with status: arg 3 gives status, states,
        // status and then the real reply. They go only to the connection that asked.
        for (int i = 0; i < fault.arg; ++i) {
            uint8_t msg[kMessageSize] = {};
            if (i % 2 == 0) {
                msg[1] = kStatus;
                msg[2] = static_cast<uint8_t>(m.spec.reportCode);
                Seal(msg);
            } else {
                m.StatesReport(0, msg);
            }
            Deliver(c, msg, sizeof msg);
            ++m.stats.unsolicitedSent;
        }
        Deliver(c, reply, sizeof reply);
        break;
    }
    }
}

// The first packet must be "open " and a node name and binds the connection to a present module;
// everything after that is a request. A refused connection is marked dead but still gets its error
// text, since Run closes it later.
void Simulator::HandlePacket(Connection& c, const uint8_t* data, size_t size)
{
    if (c.module != nullptr) {
        HandleRequest(c, data, size);
        return;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string answer = "error unknown request";
    if (text.rfind("open ", 0) == 0) {
        const std::string node = text.substr(5);
        answer = "error no such device";
        for (auto& m : m_modules) {
            if (m->present && m->node == node) {
                c.module = m.get();
                ++m->stats.connections;
                answer = "ok";
                break;
            }
        }
    }
    if (answer != "ok") {
        c.dead = true;
    }
    ::send(c.fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Body of the server thread. Each pass does the due work and builds the poll list under m_mu, then
// polls without it so that other threads can get in. The pointers in conns stay good outside the
// lock because only this thread removes connections while it runs.
void Simulator::Run()
{
    std::vector<uint8_t> buf(hidsim::kMaxPacket);
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Connection*> conns;
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            if (m_stop) {
                return;
            }
            const Clock::time_point now = Clock::now();
            // Due replies, then the endless streams.
            for (auto it = m_pending.begin(); it != m_pending.end();) {
                if ((*it)->when <= now) {
                    Connection& c = *(*it)->conn;
                    // The module is gone if the host closed the connection in the meantime; the
                    // reply is then dropped without being counted.
                    if (c.module != nullptr) {
                        Deliver(c, (*it)->bytes.data(), (*it)->bytes.size());
                        ++c.module->stats.lateSent;
                    }
                    it = m_pending.erase(it);
                } else {
                    ++it;
                }
            }
            Clock::time_point next = Clock::time_point::max();
            for (auto& p : m_pending) {
                next = std::min(next, p->when);
            }
            for (auto& m : m_modules) {
                if (!m->stream || !m->present || m->stats.connections == 0) {
                    continue;
                }
                if (m->nextStream <= now) {
                    SendStatesLocked(*m, 0);
                    ++m->stats.unsolicitedSent;
                    m->nextStream += std::chrono::milliseconds(m->streamPeriodMs);
                    // After a delay the missed reports are skipped, not sent in a burst. With a
                    // period of 10 ms, due at 100 and now at 145, the next time would be 110 and
                    // becomes 155.
                    if (m->nextStream < now) {
                        m->nextStream = now + std::chrono::milliseconds(m->streamPeriodMs);
                    }
                }
                next = std::min(next, m->nextStream);
            }
            if (next != Clock::time_point::max()) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
                // The cast cuts off fractions, so one is added: with 2.7 ms left the poll waits 3
                // ms and finds the work due, where 2 ms would wake it too early. Waits are capped
                // at one second.
                timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(ms + 1, 1000)));
            }
            // Connections the simulator dropped are closed here, where nothing polls them.
            for (auto it = m_connections.begin(); it != m_connections.end();) {
                if ((*it)->dead) {
                    Connection* dead = it->get();
                    // Has to come before the erase below, because pending replies point to the
                    // connection that is about to be destroyed.
                    m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                                   [dead](const std::unique_ptr<Pending>& p) { return p->conn == dead; }),
                                    m_pending.end());
                    ::close(dead->fd);
                    it = m_connections.erase(it);
                } else {
                    ++it;
                }
            }
            // The listening socket and the wake-up descriptor take the first two places, so
            // conns[i] belongs to fds[i + 2].
            fds.push_back(pollfd{m_listenFd, POLLIN, 0});
            fds.push_back(pollfd{m_wakeFd, POLLIN, 0});
            for (auto& c : m_connections) {
                fds.push_back(pollfd{c->fd, POLLIN, 0});
                conns.push_back(c.get());
            }
        }
        const int r = ::poll(fds.data(), fds.size(), timeout);
        // A timeout or an interrupted poll has nothing to read, but the next pass may have replies
        // or stream reports due.
        if (r <= 0) {
            continue;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t v = 0;
            // The counter has to be read back to zero, or the next poll would return at once. The
            // loop ends when the non-blocking read finds nothing.
            while (::read(m_wakeFd, &v, sizeof v) > 0) {
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            for (;;) {
                const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    break;
                }
                std::lock_guard<std::mutex> lock(m_mu);
                auto c = std::make_unique<Connection>();
                c->fd = fd;
                // A new connection isn't in this pass's poll list. If its first packet is already
                // there, the next poll reports it.
                m_connections.push_back(std::move(c));
            }
        }
        for (size_t i = 0; i < conns.size(); ++i) {
            // Any event counts, also a hang-up without data, so that the receive below notices the
            // end of the connection.
            if (fds[i + 2].revents == 0) {
                continue;
            }
            Connection& c = *conns[i];
            for (;;) {
                const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0 && errno == EAGAIN) {
                    break;
                }
                // Locked for each packet and not for the whole loop, so a busy host doesn't shut
                // other threads out. Unplug may have dropped the connection since the receive, and
                // the packet is then ignored.
                std::unique_lock<std::mutex> lock(m_mu);
                if (c.dead) {
                    break;
                }
                // Zero means the host closed its end and a negative result is an error. Clearing
                // module together with the count keeps the connection from being counted off
                // twice.
                if (n <= 0) {
                    if (c.module != nullptr) {
                        --c.module->stats.connections;
                        c.module = nullptr;
                    }
                    c.dead = true;
                    break;
                }
                if (c.module == nullptr && n >= 4 && std::memcmp(buf.data(), "ctl ", 4) == 0) {
                    // Control locks m_mu itself or through the methods it calls, and std::mutex
                    // isn't recursive, so keeping the lock here would hang the server thread. The
                    // connection can't vanish meanwhile, as only this thread removes it.
                    lock.unlock();
                    const std::string answer =
                        Control(std::string(reinterpret_cast<const char*>(buf.data()) + 4, static_cast<size_t>(n) - 4));
                    ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                    lock.lock();
                    c.dead = true;
                    break;
                }
                HandlePacket(c, buf.data(), static_cast<size_t>(n));
            }
        }
    }
}

// Reads the verb, then the module id, then what the verb needs. It can run on the server thread,
// so it must be entered without m_mu. Branches that look into a module directly take the lock; the
// others leave that to the public method they call.
std::string Simulator::Control(const std::string& command)
{
    std::istringstream in(command);
    std::string verb;
    std::string id;
    in >> verb;
    std::string rest;
    // Takes everything after the words read so far, without leading blanks. The add command
    // therefore calls it before an id is read, and fault after it.
    auto restOf = [&in]() {
        std::string r;
        std::getline(in, r);
        const size_t b = r.find_first_not_of(" \t");
        return b == std::string::npos ? std::string() : r.substr(b);
    };
    const std::string ok = "ok\n";
    const std::string unknown = "error no such module\n";
    if (verb == "list") {
        std::lock_guard<std::mutex> lock(m_mu);
        std::string out;
        for (auto& m : m_modules) {
            out += (m->present ? m->node : std::string("-")) + " " + FormatSpec(m->spec) + "\n";
        }
        return out.empty() ? "no modules\n" : out;
    }
    if (verb == "add") {
        ModuleSpec spec;
        std::string error;
        if (!ParseSpec(restOf(), &spec, &error)) {
            return "error " + error + "\n";
        }
        const std::string node = Add(spec, &error);
        return node.empty() ? "error " + error + "\n" : node + "\n";
    }
    if (verb == "quit") {
        std::lock_guard<std::mutex> lock(m_mu);
        // Only raises the flag and wakes WaitQuit. Calling Stop here would make the server thread
        // join itself.
        m_quit = true;
        m_quitCv.notify_all();
        return ok;
    }
    if (verb.empty()) {
        return "error no command\n";
    }
    in >> id;
    if (verb == "unplug") {
        return Unplug(id) ? ok : unknown;
    }
    if (verb == "replug") {
        return Replug(id) ? ok : "error no such unplugged module\n";
    }
    if (verb == "hold") {
        return Hold(id) ? ok : "error cannot lock the node\n";
    }
    if (verb == "release") {
        return Release(id) ? ok : "error not held\n";
    }
    if (verb == "set" || verb == "input") {
        long long point = -1;
        long long value = 0;
        in >> point >> value;
        // A missing or non-numeric argument leaves the stream failed. Negative points are refused
        // before the cast, which would turn them into huge indexes.
        if (!in || point < 0) {
            return "error usage: " + verb + " ID POINT VALUE\n";
        }
        const bool done = verb == "set" ? SetPoint(id, static_cast<size_t>(point), static_cast<int>(value))
                                        : SetInput(id, static_cast<size_t>(point), static_cast<int>(value));
        return done ? ok : "error no such point\n";
    }
    if (verb == "get") {
        long long point = -1;
        in >> point;
        const int v = point < 0 ? -1 : PointValue(id, static_cast<size_t>(point));
        return v < 0 ? "error no such point\n" : std::to_string(v) + "\n";
    }
    if (verb == "outputs") {
        std::lock_guard<std::mutex> lock(m_mu);
        Module* m = Find(id);
        if (m == nullptr) {
            return unknown;
        }
        std::string out = "outputs";
        // Lists the present value of each writable point, followed by the history of host writes
        // in the order they happened.
        for (size_t i = 0; i < m->points.size(); ++i) {
            if (m->points[i].writable) {
                out += " " + std::to_string(i) + "=" + std::to_string(m->values[i]);
            }
        }
        out += "\n";
        for (const OutputChange& c : m->changes) {
            // Times count from the simulator's construction and are split into milliseconds and a
            // three-digit rest: 12345 us prints as 12.345 ms.
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(c.when - m_start).count();
            char line[96];
            std::snprintf(line, sizeof line, "change %lld.%03lld ms point %zu value %d\n", static_cast<long long>(us / 1000),
                          static_cast<long long>(us % 1000), c.point, c.value);
            out += line;
        }
        return out;
    }
    if (verb == "fault") {
        Fault fault;
        std::string error;
        if (!ParseFault(restOf(), &fault, &error)) {
            return "error " + error + "\n";
        }
        return AddFault(id, fault) ? ok : unknown;
    }
    if (verb == "clear") {
        return ClearFaults(id) ? ok : unknown;
    }
    if (verb == "stream") {
        std::string onOff;
        int period = 1;
        in >> onOff;
        // The period is optional, and a failed read can overwrite the variable with 0, so the
        // default is put back.
        if (!(in >> period)) {
            period = 1;
        }
        if (onOff != "on" && onOff != "off") {
            return "error usage: stream ID on|off [PERIOD_MS]\n";
        }
        return SetStream(id, onOff == "on", period) ? ok : unknown;
    }
    if (verb == "autoreport") {
        std::string onOff;
        in >> onOff;
        return (onOff == "on" || onOff == "off") && SetAutoReport(id, onOff == "on") ? ok : unknown;
    }
    if (verb == "status") {
        int code = 0;
        if (!(in >> code)) {
            return "error usage: status ID CODE\n";
        }
        return SendStatus(id, code) ? ok : unknown;
    }
    if (verb == "raw") {
        std::string hex;
        in >> hex;
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        }
        // An odd number of digits is refused, as the loop reads only whole pairs. Empty input
        // passes that test but is turned down by SendRaw.
        return hex.size() % 2 == 0 && SendRaw(id, bytes) ? ok : "error usage: raw ID HEXBYTES\n";
    }
    if (verb == "report") {
        return SendStates(id) ? ok : unknown;
    }
    if (verb == "stats") {
        std::lock_guard<std::mutex> lock(m_mu);
        Module* m = Find(id);
        if (m == nullptr) {
            return unknown;
        }
        const Stats& s = m->stats;
        std::ostringstream out;
        out << "present " << s.present << " held " << s.held << " connections " << s.connections << " accepted "
            << s.accepted << " rejected " << s.rejected << " keepalives " << s.keepAlives << " late " << s.lateSent
            << " unsolicited " << s.unsolicitedSent << " faults " << m->faults.size() << "\n";
        return out.str();
    }
    return "error unknown command " + verb + "\n";
}

}  // namespace usbdiosim
