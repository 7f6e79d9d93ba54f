#include "endpoint_node.h"

#include "boardsys/device.h"
#include "boardsys/sys.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace boardmodels {

namespace {

// How long the watcher sleeps before it looks at its stop flag again.
constexpr int kDoorbellWaitMs = 100;

// The endpoint installed at each node.
struct Installed {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<EndpointNode>> nodes;
};

Installed& installed()
{
    static Installed* i = new Installed;  // never destroyed: watchers outlive main
    return *i;
}

}  // namespace

class EndpointHandle : public boardsys::DeviceFile {
public:
    EndpointHandle(std::shared_ptr<EndpointNode> node, int fd) : node_(std::move(node)), fd_(fd)
    {
        std::lock_guard<std::mutex> g(node_->m_);
        node_->handles_.insert(this);
    }
    ~EndpointHandle() override
    {
        {
            std::lock_guard<std::mutex> g(node_->m_);
            node_->handles_.erase(this);
        }
        ::close(fd_);
    }
    void ring() { signal(); }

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
};

int EndpointNode::handleFlags() const { return O_RDONLY | O_CLOEXEC; }

void EndpointNode::ringAll()
{
    std::lock_guard<std::mutex> g(m_);
    for (EndpointHandle* h : handles_)
        h->ring();
}

void EndpointNode::watch(uint32_t seen)
{
    while (!stop_.load()) {
        waitHostDoorbell(seen, kDoorbellWaitMs);
        const uint32_t now = hostDoorbells();
        if (now == seen)
            continue;
        seen = now;
        ringAll();
    }
}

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
    // Doorbells count from now, however late the watcher thread gets going.
    const uint32_t seen = hostDoorbells();
    try {
        std::thread([self, seen] { self->watch(seen); }).detach();
    } catch (const std::exception&) {
        return -EAGAIN;
    }
    {
        Installed& i = installed();
        std::lock_guard<std::mutex> g(i.lock);
        auto& slot = i.nodes[node];
        if (slot)
            slot->stop();
        slot = self;
    }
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
