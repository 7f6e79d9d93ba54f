// The PCIe endpoint node over a shared-memory file laid out as the transport's
// shared-file device: [host window][board window][doorbell words][user area].
// Stands in for the endpoint over the virtual PCIe function in tests that
// run one board process against a host-side client.
#include "boardmodels/models.h"
#include "endpoint_node.h"

#include "shm/SharedFileDevice.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace boardmodels {
namespace {

using kcap::shm::kBoardDoorbell;
using kcap::shm::kControlPageSize;
using kcap::shm::kHostDoorbell;
using kcap::shm::kUserAreaSize;

// Keeps the whole file mapped for its own lifetime to reach the doorbell words, while map() makes
// separate mappings of the windows for its callers.
class SharedFileEndpoint : public EndpointNode {
public:
    ~SharedFileEndpoint() override
    {
        // MAP_FAILED marks an endpoint whose open() did not succeed, so there is nothing to unmap.
        if (map_ != MAP_FAILED)
            ::munmap(map_, length_);
    }

    // 0 or -errno.
    int open(const std::string& file)
    {
        int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return -errno;
        struct stat st {};
        // A file smaller than the control page and user area has no room for windows and is
        // refused before windowSizeOf() is applied to its length.
        if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < kControlPageSize + kUserAreaSize) {
            ::close(fd);
            return -EINVAL;
        }
        const size_t length = static_cast<size_t>(st.st_size);
        void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED)
            return -errno;
        file_ = file;
        map_ = map;
        length_ = length;
        windowSize_ = kcap::shm::windowSizeOf(length);
        bells_ = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(map) + kcap::shm::doorbellOffset(windowSize_));
        return 0;
    }

    // The host window comes first in the file, so window 0, the board's, starts at windowSize_ and
    // window 1, the host's, at 0. With 1 MiB windows the board window is at 1 MiB.
    boardsys::EpWindowInfo_t windowInfo() override
    {
        const auto size = static_cast<uint32_t>(windowSize_);
        return boardsys::EpWindowInfo_t{size, size, 0, size, {}};
    }
    // The count is raised before the wake, so a waiter that has not gone to sleep yet sees the new
    // value and does not block.
    void doorbell() override
    {
        __atomic_add_fetch(&bells_[kHostDoorbell], 1u, __ATOMIC_SEQ_CST);
        ::syscall(SYS_futex, &bells_[kHostDoorbell], FUTEX_WAKE, 0x7FFFFFFF, nullptr, nullptr, 0);
    }
    void* map(int fd, void* addr, size_t length, int prot, int flags, off_t offset, int* err) override
    {
        // Only the two windows can be mapped; a range reaching into the doorbell words or the user
        // area gives EINVAL.
        if (offset < 0 || static_cast<size_t>(offset) + length > 2 * windowSize_) {
            *err = EINVAL;
            return MAP_FAILED;
        }
        void* p = ::mmap(addr, length, prot, flags, fd, offset);
        if (p == MAP_FAILED)
            *err = errno;
        return p;
    }
    uint32_t hostDoorbells() const override { return __atomic_load_n(&bells_[kBoardDoorbell], __ATOMIC_SEQ_CST); }
    void waitHostDoorbell(uint32_t seen, int timeoutMs) const override
    {
        // 1500 ms becomes 1 s and 500000000 ns. The kernel sleeps only while the word still equals
        // seen, so a ring after hostDoorbells() was read is not missed. The wait can end without a
        // ring, so the caller has to compare the count again.
        struct timespec t {timeoutMs / 1000, (timeoutMs % 1000) * 1000L * 1000L};
        ::syscall(SYS_futex, &bells_[kBoardDoorbell], FUTEX_WAIT, seen, &t, nullptr, 0);
    }
    std::string handleFile() const override { return file_; }
    int handleFlags() const override { return O_RDWR | O_CLOEXEC; }

private:
    std::string file_;
    void* map_ = MAP_FAILED;
    size_t length_ = 0;
    size_t windowSize_ = 0;
    uint32_t* bells_ = nullptr;  // the doorbell words
};

// Guards gLast, which installing replaces and the start counter reads.
std::mutex gLock;
std::shared_ptr<SharedFileEndpoint> gLast;

}  // namespace

int installSharedFileEndpoint(const std::string& node, const std::string& file)
{
    auto ep = std::make_shared<SharedFileEndpoint>();
    if (int r = ep->open(file); r != 0)
        return r;
    if (int r = ep->install(node); r != 0)
        return r;
    // Reached only after both open and install succeeded, so a failed attempt leaves the previous
    // endpoint as the one being counted.
    std::lock_guard<std::mutex> g(gLock);
    gLast = ep;
    return 0;
}

// Counts starts of the most recently installed endpoint only, and gives 0 before the first one.
uint32_t sharedFileEndpointStarts()
{
    std::lock_guard<std::mutex> g(gLock);
    return gLast ? gLast->starts() : 0;
}

}  // namespace boardmodels
