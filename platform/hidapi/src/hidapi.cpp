// Stand-in for the hidraw HID library: the devices are the simulated
// modules of the simulator root (hidsim.h). Enumeration reads the root's
// module list; an open device is a connection to the simulator.
#include <hidapi.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "hidsim/hidsim.h"

// An open device owns its socket and its info record, and hid_close releases both. error keeps the
// text of the last failure; a later success doesn't clear it.
struct hid_device_ {
    int fd = -1;
    bool nonblocking = false;
    hid_device_info* info = nullptr;
    std::wstring error;
};

namespace {

// Bounds the wait for the answer to "open", so that a simulator which accepts the connection but
// stays silent can't block the caller for good.
constexpr int kConnectWaitMs = 2000;

// Guards g_error, which holds failures that have no device to be stored in: those of enumerating
// and opening.
std::mutex g_errorMu;
std::wstring g_error;

void SetGlobalError(const std::wstring& text)
{
    std::lock_guard<std::mutex> lock(g_errorMu);
    g_error = text;
}

// Decodes one sequence per round. For the bytes C3 A9 the lead gives one continuation byte and the
// bits 03, and (0x03 << 6) | 0x29 yields 0xE9.
std::wstring Widen(const std::string& s)
{
    // UTF-8 as sysfs gives it; a byte that does not decode stands for itself.
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // Bytes from 0xF8 up would otherwise pass as leads of three-byte sequences through the c
        // >= 0xE0 test.
        if (c >= 0xF8 || (c >= 0x80 && c < 0xC0)) {
            extra = 0;
        }
        // The shifted mask strips the length marker from the lead byte: 0x1F, 0x0F or 0x07 for
        // one, two or three continuation bytes.
        uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        // A sequence cut off by the end of the string is not decoded, which also keeps the loop
        // below within the string.
        bool ok = i + static_cast<size_t>(extra) < s.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const unsigned char n = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            ok = (n & 0xC0) == 0x80;
            cp = (cp << 6) | (n & 0x3F);
        }
        // Only the lead byte is consumed here, so the bytes after it are examined again on their
        // own: C3 41 gives 0xC3 and then 'A'.
        if (!ok) {
            extra = 0;
            cp = c;
        }
        out += static_cast<wchar_t>(cp);
        i += 1 + static_cast<size_t>(extra);
    }
    return out;
}

// Allocated with malloc because FreeInfo releases it with free. Returns null when memory runs out.
wchar_t* DupWide(const std::string& s)
{
    const std::wstring w = Widen(s);
    wchar_t* p = static_cast<wchar_t*>(std::malloc((w.size() + 1) * sizeof(wchar_t)));
    if (p != nullptr) {
        std::wmemcpy(p, w.c_str(), w.size() + 1);
    }
    return p;
}

// Frees a whole list or a single record, and does nothing on null. next has to be read before its
// record is freed.
void FreeInfo(hid_device_info* d)
{
    while (d != nullptr) {
        hid_device_info* next = d->next;
        std::free(d->path);
        std::free(d->serial_number);
        std::free(d->manufacturer_string);
        std::free(d->product_string);
        std::free(d);
        d = next;
    }
}

// Builds one unlinked record that the caller must release with FreeInfo, or null if an allocation
// fails.
hid_device_info* MakeInfo(const std::string& root, const hidsim::Entry& e)
{
    // Zeroed memory lets FreeInfo take a half-filled record: strings not yet set are null, and so
    // is next.
    auto* d = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    if (d == nullptr) {
        return nullptr;
    }
    // The same layout that SplitPath takes apart when the path comes back through hid_open_path.
    const std::string path = root + "/dev/" + e.node;
    d->path = strdup(path.c_str());
    d->vendor_id = e.vendor;
    d->product_id = e.product;
    // A module without a serial number gets null here rather than an empty string, so the check
    // below counts null as a failure only when hasSerial is set.
    d->serial_number = e.hasSerial ? DupWide(e.serial) : nullptr;
    d->release_number = e.release;
    d->manufacturer_string = DupWide(e.manufacturer);
    d->product_string = DupWide(e.productString);
    d->usage_page = 0xFF00;
    d->usage = 0x0001;
    d->interface_number = 0;
    d->bus_type = HID_API_BUS_USB;
    if (d->path == nullptr || (e.hasSerial && d->serial_number == nullptr) || d->manufacturer_string == nullptr ||
        d->product_string == nullptr) {
        FreeInfo(d);
        return nullptr;
    }
    return d;
}

// Keeps the order of the file and skips lines that don't parse. A module list that can't be opened
// gives an empty result, as if nothing were attached.
std::vector<hidsim::Entry> ReadEntries(const std::string& root)
{
    std::vector<hidsim::Entry> entries;
    std::ifstream in(root + "/" + hidsim::kModulesFile);
    std::string line;
    while (std::getline(in, line)) {
        hidsim::Entry e;
        if (hidsim::ParseEntry(line, &e)) {
            entries.push_back(std::move(e));
        }
    }
    return entries;
}

// Reverses the path built in MakeInfo: "/tmp/x/dev/hidraw0" gives root "/tmp/x" and node
// "hidraw0". The node may already be set when the result is false, so the outputs count only on
// true.
bool SplitPath(const std::string& path, std::string* root, std::string* node)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return false;
    }
    *node = path.substr(slash + 1);
    const std::string dir = path.substr(0, slash);
    const size_t up = dir.rfind('/');
    // With a slash in dir, "dev" must be the entire last component: "/tmp/mydev/hidraw0" is
    // refused because its last slash isn't four characters from the end of dir.
    if (node->empty() || dir.size() < 3 || dir.compare(dir.size() - 3, 3, "dev") != 0 ||
        (up != std::string::npos && up != dir.size() - 4)) {
        return false;
    }
    *root = up == std::string::npos ? "." : dir.substr(0, up);
    // "/dev/hidraw0" leaves nothing in front of "/dev", which means the file system's root; a
    // relative "dev/hidraw0" has already become ".".
    if (root->empty()) {
        *root = "/";
    }
    return true;
}

// Returns a connected socket that the caller must close, or -1. SOCK_SEQPACKET keeps packet
// boundaries, so one send is one report and one receive returns at most one.
int Connect(const std::string& root)
{
    const std::string sock = root + "/" + hidsim::kSocketName;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit together with its terminating zero, hence >= rather than >; a longer root
    // can't be reached at all.
    if (sock.size() >= sizeof addr.sun_path) {
        return -1;
    }
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for one packet; -1 on error or end of the connection, 0 on time-out.
ssize_t Receive(int fd, void* buf, size_t size, int timeoutMs)
{
    // Taken once, before the loop, so that retries after a signal use up the same time-out instead
    // of starting it again. It is unused when timeoutMs is negative, which waits without limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Once the deadline has passed, or with a time-out of 0, poll only looks and returns
            // at once.
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            return 0;
        }
        // The packet poll announced may be gone by now, for instance taken by another thread.
        // MSG_DONTWAIT then returns EAGAIN and the loop waits again within the deadline, where a
        // plain recv could block past it.
        const ssize_t n = ::recv(fd, buf, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return -1;  // error, or the simulator closed the connection (unplugged)
        }
        return n;
    }
}

// Shared by the string getters. Text that doesn't fit is cut and still terminated: "abcdef" with
// maxlen 4 gives "abc" and returns 0. Bad arguments return -1 without setting an error text.
int CopyString(hid_device* dev, const wchar_t* text, wchar_t* out, size_t maxlen)
{
    if (dev == nullptr || out == nullptr || maxlen == 0) {
        return -1;
    }
    if (text == nullptr) {
        dev->error = L"string not available";
        return -1;
    }
    const size_t n = std::min(std::wcslen(text), maxlen - 1);
    std::wmemcpy(out, text, n);
    out[n] = L'\0';
    return 0;
}

}  // namespace

extern "C" {

// There is no library state to set up or tear down, so the other calls work without this one.
int hid_init(void) { return 0; }

int hid_exit(void) { return 0; }

// An ID of 0 matches any vendor or product. The caller releases the list with
// hid_free_enumeration. Null can mean that nothing matched as well as a failure; only the global
// error text tells them apart.
hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    // Strings and vectors below may throw, and an exception must not leave through the C
    // interface.
    try {
        const std::string root = hidsim::Root();
        hid_device_info* head = nullptr;
        hid_device_info** tail = &head;
        for (const hidsim::Entry& e : ReadEntries(root)) {
            if ((vendor_id != 0 && e.vendor != vendor_id) || (product_id != 0 && e.product != product_id)) {
                continue;
            }
            hid_device_info* d = MakeInfo(root, e);
            if (d == nullptr) {
                FreeInfo(head);
                SetGlobalError(L"out of memory");
                return nullptr;
            }
            *tail = d;
            // tail points at the link to fill next, first head and then the last record's next,
            // which keeps the list in plug order without a special case for the first record.
            tail = &d->next;
        }
        if (head == nullptr) {
            SetGlobalError(L"No HID devices found in the system.");
        }
        return head;
    } catch (...) {
        SetGlobalError(L"enumeration failed");
        return nullptr;
    }
}

void hid_free_enumeration(hid_device_info* devs) { FreeInfo(devs); }

// Opens the first match in plug order. A null serial number accepts any module, while a given one
// never matches a module that has none.
hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number)
{
    hid_device_info* list = hid_enumerate(vendor_id, product_id);
    std::string path;
    for (hid_device_info* d = list; d != nullptr; d = d->next) {
        if (serial_number == nullptr ||
            (d->serial_number != nullptr && std::wcscmp(d->serial_number, serial_number) == 0)) {
            // Copied into a string because the list that owns d->path is freed before the path is
            // used.
            path = d->path;
            break;
        }
    }
    hid_free_enumeration(list);
    if (path.empty()) {
        SetGlobalError(L"Device with requested VID/PID/(SerialNumber) not found");
        return nullptr;
    }
    return hid_open_path(path.c_str());
}

// The root comes from the path itself, not from the environment, so a path leads back to the
// module list and socket it was enumerated from.
hid_device* hid_open_path(const char* path)
{
    if (path == nullptr) {
        SetGlobalError(L"no path");
        return nullptr;
    }
    try {
        std::string root;
        std::string node;
        if (!SplitPath(path, &root, &node)) {
            SetGlobalError(L"not a device path");
            return nullptr;
        }
        // Points into entries, which therefore must stay unchanged until MakeInfo has copied the
        // module's data.
        const hidsim::Entry* found = nullptr;
        const std::vector<hidsim::Entry> entries = ReadEntries(root);
        for (const hidsim::Entry& e : entries) {
            if (e.node == node) {
                found = &e;
                break;
            }
        }
        if (found == nullptr) {
            SetGlobalError(L"No such device");
            return nullptr;
        }
        const int fd = Connect(root);
        if (fd < 0) {
            SetGlobalError(L"simulator not running");
            return nullptr;
        }
        // The handshake comes before any report. The answer has to be exactly two bytes, "ok"; a
        // time-out, a closed connection or an "error ..." text all end in the same refusal.
        const std::string hello = "open " + node;
        char answer[256];
        if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()) ||
            Receive(fd, answer, sizeof answer - 1, kConnectWaitMs) != 2 || std::memcmp(answer, "ok", 2) != 0) {
            ::close(fd);
            SetGlobalError(L"device refused the open");
            return nullptr;
        }
        auto* dev = new (std::nothrow) hid_device_;
        hid_device_info* info = MakeInfo(root, *found);
        // Both allocations are checked together: delete and FreeInfo accept null, so whichever one
        // succeeded is released.
        if (dev == nullptr || info == nullptr) {
            delete dev;
            FreeInfo(info);
            ::close(fd);
            SetGlobalError(L"out of memory");
            return nullptr;
        }
        dev->fd = fd;
        dev->info = info;
        return dev;
    } catch (...) {
        SetGlobalError(L"open failed");
        return nullptr;
    }
}

// Sends one output report as one packet, from 1 to kMaxPacket bytes; other lengths are refused
// without an error text.
int hid_write(hid_device* dev, const unsigned char* data, size_t length)
{
    if (dev == nullptr || data == nullptr || length == 0 || length > hidsim::kMaxPacket) {
        return -1;
    }
    // MSG_NOSIGNAL makes a closed connection come back as an error instead of a SIGPIPE that would
    // end the process.
    const ssize_t n = ::send(dev->fd, data, length, MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(length)) {
        dev->error = L"write failed";
        return -1;
    }
    return static_cast<int>(n);
}

// Returns the bytes copied, 0 on time-out or -1; a negative time-out waits until a report or a
// disconnect.
int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds)
{
    if (dev == nullptr || data == nullptr) {
        return -1;
    }
    unsigned char buf[hidsim::kMaxPacket];
    const ssize_t n = Receive(dev->fd, buf, sizeof buf, milliseconds);
    if (n < 0) {
        dev->error = L"read failed: device disconnected";
        return -1;
    }
    // A report longer than the caller's buffer loses its tail: with 64 bytes received and a length
    // of 8, 8 are returned and the next call reads the next report.
    const size_t copied = std::min(static_cast<size_t>(n), length);
    std::memcpy(data, buf, copied);
    return static_cast<int>(copied);
}

int hid_read(hid_device* dev, unsigned char* data, size_t length)
{
    if (dev == nullptr) {
        return -1;
    }
    return hid_read_timeout(dev, data, length, dev->nonblocking ? 0 : -1);
}

// Affects hid_read alone; hid_read_timeout goes by its own argument.
int hid_set_nonblocking(hid_device* dev, int nonblock)
{
    if (dev == nullptr) {
        return -1;
    }
    dev->nonblocking = nonblock != 0;
    return 0;
}

int hid_send_feature_report(hid_device* dev, const unsigned char*, size_t)
{
    if (dev != nullptr) {
        dev->error = L"the modules have no feature reports";
    }
    return -1;
}

int hid_get_feature_report(hid_device* dev, unsigned char*, size_t)
{
    if (dev != nullptr) {
        dev->error = L"the modules have no feature reports";
    }
    return -1;
}

int hid_get_input_report(hid_device* dev, unsigned char*, size_t)
{
    if (dev != nullptr) {
        dev->error = L"input reports are only read";
    }
    return -1;
}

// Also ends the life of the record from hid_get_device_info and of the text from hid_error for
// this device.
void hid_close(hid_device* dev)
{
    if (dev == nullptr) {
        return;
    }
    ::close(dev->fd);
    FreeInfo(dev->info);
    delete dev;
}

// The null test is needed here because dev->info is read before CopyString can check dev.
int hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen)
{
    return CopyString(dev, dev != nullptr ? dev->info->manufacturer_string : nullptr, string, maxlen);
}

int hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen)
{
    return CopyString(dev, dev != nullptr ? dev->info->product_string : nullptr, string, maxlen);
}

// For a module without a serial number the stored pointer is null, so this fails with "string not
// available".
int hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen)
{
    return CopyString(dev, dev != nullptr ? dev->info->serial_number : nullptr, string, maxlen);
}

int hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t)
{
    if (dev != nullptr) {
        dev->error = L"indexed strings are not available";
    }
    return -1;
}

// The record still belongs to the device and must not be passed to hid_free_enumeration.
hid_device_info* hid_get_device_info(hid_device* dev) { return dev != nullptr ? dev->info : nullptr; }

// With a device, the pointer refers to its own error string and holds until the next failure on it
// or hid_close. Without one, the global text is copied under the lock into storage of the calling
// thread, so other threads' failures don't disturb it; the thread's next such call replaces it.
// Null means no error has been recorded.
const wchar_t* hid_error(hid_device* dev)
{
    if (dev != nullptr) {
        return dev->error.empty() ? nullptr : dev->error.c_str();
    }
    // The text stays valid until the next failing call of another thread.
    static thread_local std::wstring copy;
    {
        std::lock_guard<std::mutex> lock(g_errorMu);
        copy = g_error;
    }
    return copy.empty() ? nullptr : copy.c_str();
}

const hid_api_version* hid_version(void)
{
    static const hid_api_version version = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};
    return &version;
}

const char* hid_version_str(void) { return HID_API_VERSION_STR; }

}  // extern "C"
