#include "endpoint_node.h"

#include "boardsys/device.h"
#include "boardsys/sys.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

namespace boardmodels {

namespace {

// A poll without a time limit sleeps on the host's doorbell in slices of this.
constexpr int kUnlimitedWaitSliceMs = 1000;

}  // namespace

class EndpointHandle : public boardsys::DeviceFile {
public:
    // Doorbells count from the open on.
    EndpointHandle(std::shared_ptr<EndpointNode> node, int fd)
        : node_(std::move(node)), fd_(fd), taken_(node_->hostDoorbells())
    {
    }
    ~EndpointHandle() override { ::close(fd_); }

    bool keepsReadiness() const override { return true; }
    short readyEvents(short events) override
    {
        if (node_->hostDoorbells() == taken_.load())
            return 0;
        return static_cast<short>(events & (POLLIN | POLLRDNORM));
    }
    void awaitReady(int timeoutMs) override
    {
        node_->waitHostDoorbell(taken_.load(), timeoutMs < 0 ? kUnlimitedWaitSliceMs : timeoutMs);
    }
    // Takes the doorbells rung so far: 1 when there was one, else 0.
    ssize_t read(void* buf, size_t n) override
    {
        if (n < sizeof(uint64_t))
            return -EINVAL;
        const uint32_t now = node_->hostDoorbells();
        const uint64_t v = taken_.exchange(now) != now ? 1 : 0;
        std::memcpy(buf, &v, sizeof v);
        return sizeof v;
    }
    int flock(int op) override { return ::flock(fd_, op) == 0 ? 0 : -errno; }
    int ioctl(unsigned long req, void* arg) override
    {
        if (!arg)
            return -EFAULT;
        switch (req) {
        case boardsys::kEpWindowInfo: {
            const boardsys::EpWindowInfo_t info = node_->windowInfo();
            std::memcpy(arg, &info, sizeof info);
            return 0;
        }
        case boardsys::kEpDoorbell:
            node_->doorbell();
            return 0;
        case boardsys::kEpStart:
            std::memset(arg, 0, boardsys::kEpStartSize);
            node_->starts_.fetch_add(1);
            node_->start();
            return 0;
        default:
            return -ENOTTY;
        }
    }
    void* mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err) override
    {
        return node_->map(fd_, addr, length, prot, flags, offset, err);
    }

private:
    std::shared_ptr<EndpointNode> node_;
    int fd_;
    std::atomic<uint32_t> taken_;
};

int EndpointNode::handleFlags() const { return O_RDONLY | O_CLOEXEC; }

int EndpointNode::install(const std::string& node)
{
    // The node exists in the board's /dev so that it can be found by name;
    // without a file of their own the handles open (and lock) it.
    nodeFile_ = boardsys::path(node);
    const int nf = ::open(nodeFile_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (nf >= 0)
        ::close(nf);
    else if (handleFile().empty())
        return -errno;
    std::shared_ptr<EndpointNode> self = shared_from_this();
    boardsys::registerDevice(node, [self](const std::string&, int, int* err) -> std::unique_ptr<boardsys::DeviceFile> {
        const std::string file = self->handleFile().empty() ? self->nodeFile_ : self->handleFile();
        const int f = ::open(file.c_str(), self->handleFlags());
        if (f < 0) {
            *err = errno;
            return nullptr;
        }
        return std::make_unique<EndpointHandle>(self, f);
    });
    return 0;
}

}  // namespace boardmodels
