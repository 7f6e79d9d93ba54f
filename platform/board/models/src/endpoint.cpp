// A PCIe endpoint node over a shared-memory file laid out as the transport's
// shared-file device: [host window][board window][doorbell words][user area].
// Stands in for the endpoint over the virtual PCIe function in tests that
// run one board process against a host-side client.
#include "boardmodels/models.h"
#include "boardsys/device.h"
#include "boardsys/sys.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace boardmodels {
namespace {

constexpr size_t kControlPage = 4096;
constexpr size_t kUserArea = 4096;
constexpr unsigned long kWindowInfo = 0x801C0001;
constexpr unsigned long kDoorbell = 0x40044004;
constexpr unsigned long kStart = 0x80100005;

class Handle;

// State shared by the node's handles, the watcher thread and the installer, each holding it by
// shared_ptr, so it outlives its replacement in gEndpoint. m guards handles; bells and user point
// into map.
struct Endpoint {
    std::string file;
    size_t windowSize = 0;
    uint32_t* bells = nullptr;  // [0] host's, [1] board's
    uint8_t* user = nullptr;
    void* map = nullptr;
    size_t length = 0;
    std::mutex m;
    std::set<Handle*> handles;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> starts{0};
};

// One open of the node. It is in the endpoint's handle set from construction to destruction, and
// both changes take ep_->m, so watch never rings a handle that has already left the set. It owns
// fd_.
class Handle : public boardsys::DeviceFile {
public:
    Handle(std::shared_ptr<Endpoint> ep, int fd) : ep_(std::move(ep)), fd_(fd)
    {
        std::lock_guard<std::mutex> g(ep_->m);
        ep_->handles.insert(this);
    }
    ~Handle() override
    {
        {
            std::lock_guard<std::mutex> g(ep_->m);
            ep_->handles.erase(this);
        }
        ::close(fd_);
    }
    void ring() { signal(); }

    // Yields an eight-byte count that is 1 or 0, however many doorbells came since the last read;
    // a smaller buffer is refused before the pending signal is consumed.
    ssize_t read(void* buf, size_t n) override
    {
        if (n < sizeof(uint64_t))
            return -EINVAL;
        uint64_t v = consume(true) ? 1 : 0;
        std::memcpy(buf, &v, sizeof v);
        return sizeof v;
    }
    int flock(int op) override { return ::flock(fd_, op) == 0 ? 0 : -errno; }
    int ioctl(unsigned long req, void* arg) override
    {
        if (!arg)
            return -EFAULT;
        switch (req) {
        case kWindowInfo: {
            // The caller's buffer must hold all seven words, 28 bytes.
            uint32_t info[7] = {static_cast<uint32_t>(ep_->windowSize), static_cast<uint32_t>(ep_->windowSize), 0,
                                static_cast<uint32_t>(ep_->windowSize), 0, 0, 0};
            std::memcpy(arg, info, sizeof info);
            return 0;
        }
        case kDoorbell:
            // The word changes before the wake, so a waiter that is about to sleep on the old
            // value returns at once. The futex is not a private one because the waiter may be
            // another process mapping the same file.
            __atomic_add_fetch(&ep_->bells[0], 1u, __ATOMIC_SEQ_CST);
            ::syscall(SYS_futex, &ep_->bells[0], FUTEX_WAKE, 0x7FFFFFFF, nullptr, nullptr, 0);
            return 0;
        case kStart:
            std::memset(arg, 0, 16);
            ep_->starts.fetch_add(1);
            return 0;
        default:
            return -ENOTTY;
        }
    }
    void* mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err) override
    {
        // Only the two windows can be mapped, not the doorbell words or user area behind them.
        // With 1 MiB windows, offset 1 MiB reaches the board window and offset plus length may be
        // at most 2 MiB.
        if (offset < 0 || static_cast<size_t>(offset) + length > 2 * ep_->windowSize) {
            *err = EINVAL;
            return MAP_FAILED;
        }
        void* p = ::mmap(addr, length, prot, flags, fd_, offset);
        if (p == MAP_FAILED)
            *err = errno;
        return p;
    }

private:
    std::shared_ptr<Endpoint> ep_;
    int fd_;
};

// Turns changes of the board's doorbell word into a signal on every open handle. Rings that arrive
// between two looks at the word merge into one signal.
void watch(std::shared_ptr<Endpoint> ep)
{
    uint32_t seen = __atomic_load_n(&ep->bells[1], __ATOMIC_SEQ_CST);
    while (!ep->stop.load()) {
        struct timespec t {0, 100 * 1000 * 1000};
        ::syscall(SYS_futex, &ep->bells[1], FUTEX_WAIT, seen, &t, nullptr, 0);
        const uint32_t now = __atomic_load_n(&ep->bells[1], __ATOMIC_SEQ_CST);
        if (now == seen)
            continue;
        seen = now;
        std::lock_guard<std::mutex> g(ep->m);
        for (Handle* h : ep->handles)
            h->ring();
    }
}

std::mutex gLock;
std::shared_ptr<Endpoint> gEndpoint;

}  // namespace

int installSharedFileEndpoint(const std::string& node, const std::string& file)
{
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    struct stat st {};
    // The size check also keeps the subtraction for windowSize below from wrapping around.
    if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < kControlPage + kUserArea) {
        ::close(fd);
        return -EINVAL;
    }
    auto ep = std::make_shared<Endpoint>();
    ep->file = file;
    ep->length = static_cast<size_t>(st.st_size);
    // A file of 2105344 bytes gives windows of 1048576 bytes, the doorbell words at 2097152 and
    // the user area at 2101248.
    ep->windowSize = (ep->length - kControlPage - kUserArea) / 2;
    ep->map = ::mmap(nullptr, ep->length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (ep->map == MAP_FAILED)
        return -errno;
    auto* base = static_cast<uint8_t*>(ep->map);
    ep->bells = reinterpret_cast<uint32_t*>(base + 2 * ep->windowSize);
    ep->user = base + 2 * ep->windowSize + kControlPage;
    {
        std::lock_guard<std::mutex> g(gLock);
        // Ends the previous endpoint's watcher, which leaves its loop at its next check of stop.
        if (gEndpoint)
            gEndpoint->stop.store(true);
        gEndpoint = ep;
    }
    // The node exists in the board's /dev so that it can be found by name.
    const std::string host = boardsys::path(node);
    int nf = ::open(host.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (nf >= 0)
        ::close(nf);
    std::thread(watch, ep).detach();
    boardsys::registerDevice(node, [ep](const std::string&, int, int* err) -> std::unique_ptr<boardsys::DeviceFile> {
        // A fresh open per handle gives each its own open file description, so flock on one handle
        // conflicts with a lock held through another.
        int f = ::open(ep->file.c_str(), O_RDWR | O_CLOEXEC);
        if (f < 0) {
            *err = errno;
            return nullptr;
        }
        return std::make_unique<Handle>(ep, f);
    });
    return 0;
}

// Counts for the latest installed endpoint only, so a new installation starts again from 0.
uint32_t sharedFileEndpointStarts()
{
    std::lock_guard<std::mutex> g(gLock);
    return gEndpoint ? gEndpoint->starts.load() : 0;
}

}  // namespace boardmodels
