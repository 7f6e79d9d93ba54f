#include "boardsys/sys.h"
#include "boardsys/device.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace boardsys {
namespace {

struct Registry {
    std::shared_mutex lock;
    std::string root;
    std::map<std::string, DeviceFactory> exact;
    std::map<std::string, DeviceFactory> prefixes;
    std::map<int, std::shared_ptr<DeviceFile>> open;
};

Registry& reg()
{
    static Registry* r = new Registry;  // never destroyed: used from threads that outlive main
    return *r;
}

std::string defaultRoot()
{
    if (const char* b = std::getenv("KCAP_BOARD_ROOT"); b && *b)
        return b;
    std::string sim;
    if (const char* s = std::getenv("KCAP_SIM_ROOT"); s && *s)
        sim = s;
    else
        sim = "/tmp/kcapsim-" + std::to_string(::getuid());
    return sim + "/boards/kcap0.0";
}

std::shared_ptr<DeviceFile> lookup(int fd)
{
    auto& r = reg();
    std::shared_lock<std::shared_mutex> g(r.lock);
    auto it = r.open.find(fd);
    return it == r.open.end() ? nullptr : it->second;
}

DeviceFactory factoryFor(const std::string& boardPath)
{
    auto& r = reg();
    std::shared_lock<std::shared_mutex> g(r.lock);
    if (auto it = r.exact.find(boardPath); it != r.exact.end())
        return it->second;
    // Longest matching prefix wins.
    DeviceFactory best;
    size_t bestLen = 0;
    for (auto& [prefix, f] : r.prefixes) {
        if (prefix.size() > bestLen && boardPath.compare(0, prefix.size(), prefix) == 0) {
            best = f;
            bestLen = prefix.size();
        }
    }
    return best;
}

int fail(int err)
{
    errno = err;
    return -1;
}

std::string shellQuote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string boardEnvPrefix()
{
    const std::string r = root();
    return "KCAP_BOARD_ROOT=" + shellQuote(r) + " PATH=" + shellQuote(r + "/usr/sbin:" + r + "/usr/bin:" + r + "/sbin:" + r + "/bin") +
           ":\"$PATH\"; export KCAP_BOARD_ROOT PATH; ";
}

}  // namespace

// DeviceFile ---------------------------------------------------------------

DeviceFile::DeviceFile() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DeviceFile::~DeviceFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

ssize_t DeviceFile::read(void*, size_t) { return -EINVAL; }
ssize_t DeviceFile::write(const void*, size_t) { return -EINVAL; }
off_t DeviceFile::lseek(off_t, int) { return -ESPIPE; }
int DeviceFile::ioctl(unsigned long, void*) { return -ENOTTY; }
int DeviceFile::flock(int) { return 0; }

void* DeviceFile::mmap(void*, size_t, int, int, off_t, int* err)
{
    *err = ENODEV;
    return MAP_FAILED;
}

void DeviceFile::signal(unsigned count)
{
    uint64_t v = count;
    ssize_t n = ::write(fd_, &v, sizeof v);
    (void)n;
}

bool DeviceFile::consume(bool all)
{
    // An eventfd read takes the whole counter; put back what is not consumed.
    uint64_t v = 0;
    if (::read(fd_, &v, sizeof v) != sizeof v || v == 0)
        return false;
    if (!all && v > 1)
        signal(static_cast<unsigned>(v - 1));
    return true;
}

// Registry -----------------------------------------------------------------

void registerDevice(const std::string& boardPath, DeviceFactory factory)
{
    auto& r = reg();
    std::unique_lock<std::shared_mutex> g(r.lock);
    r.exact[boardPath] = std::move(factory);
}

void registerDevicePrefix(const std::string& prefix, DeviceFactory factory)
{
    auto& r = reg();
    std::unique_lock<std::shared_mutex> g(r.lock);
    r.prefixes[prefix] = std::move(factory);
}

void unregisterDevice(const std::string& key)
{
    auto& r = reg();
    std::unique_lock<std::shared_mutex> g(r.lock);
    r.exact.erase(key);
    r.prefixes.erase(key);
}

DeviceFile* deviceFile(int fd) { return lookup(fd).get(); }

// Paths --------------------------------------------------------------------

void setRoot(const std::string& rootPath)
{
    auto& r = reg();
    std::unique_lock<std::shared_mutex> g(r.lock);
    r.root = rootPath;
}

std::string root()
{
    auto& r = reg();
    {
        std::shared_lock<std::shared_mutex> g(r.lock);
        if (!r.root.empty())
            return r.root;
    }
    std::unique_lock<std::shared_mutex> g(r.lock);
    if (r.root.empty())
        r.root = defaultRoot();
    return r.root;
}

std::string path(const std::string& boardPath)
{
    if (boardPath.empty() || boardPath[0] != '/')
        return boardPath;
    return root() + boardPath;
}

// Calls --------------------------------------------------------------------

int open(const char* p, int flags, mode_t mode)
{
    if (!p)
        return fail(EFAULT);
    if (p[0] == '/') {
        if (DeviceFactory f = factoryFor(p)) {
            int err = ENODEV;
            std::shared_ptr<DeviceFile> file;
            try {
                file = f(p, flags, &err);
            } catch (...) {
                return fail(EIO);
            }
            if (!file)
                return fail(err);
            if (file->fd() < 0)
                return fail(EMFILE);
            if (flags & O_CLOEXEC)
                ::fcntl(file->fd(), F_SETFD, FD_CLOEXEC);
            auto& r = reg();
            std::unique_lock<std::shared_mutex> g(r.lock);
            r.open[file->fd()] = file;
            return file->fd();
        }
    }
    return ::open(path(p).c_str(), flags, mode);
}

int close(int fd)
{
    std::shared_ptr<DeviceFile> file;
    {
        auto& r = reg();
        std::unique_lock<std::shared_mutex> g(r.lock);
        auto it = r.open.find(fd);
        if (it != r.open.end()) {
            file = std::move(it->second);
            r.open.erase(it);
        }
    }
    if (file) {
        file->onClose();
        return 0;  // the descriptor closes when the last user lets go of the file
    }
    return ::close(fd);
}

ssize_t read(int fd, void* buf, size_t count)
{
    if (auto f = lookup(fd)) {
        ssize_t n = f->read(buf, count);
        return n < 0 ? fail(static_cast<int>(-n)) : n;
    }
    return ::read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count)
{
    if (auto f = lookup(fd)) {
        ssize_t n = f->write(buf, count);
        return n < 0 ? fail(static_cast<int>(-n)) : n;
    }
    return ::write(fd, buf, count);
}

off_t lseek(int fd, off_t offset, int whence)
{
    if (auto f = lookup(fd)) {
        off_t n = f->lseek(offset, whence);
        return n < 0 ? fail(static_cast<int>(-n)) : n;
    }
    return ::lseek(fd, offset, whence);
}

int ioctl(int fd, unsigned long request, void* arg)
{
    if (auto f = lookup(fd)) {
        int n = f->ioctl(request, arg);
        return n < 0 ? fail(-n) : n;
    }
    return ::ioctl(fd, request, arg);
}

int fcntl(int fd, int cmd, long arg) { return ::fcntl(fd, cmd, arg); }

int flock(int fd, int operation)
{
    if (auto f = lookup(fd)) {
        int n = f->flock(operation);
        return n < 0 ? fail(-n) : n;
    }
    return ::flock(fd, operation);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    if (auto f = lookup(fd)) {
        int err = 0;
        void* p = f->mmap(addr, length, prot, flags, offset, &err);
        if (p == MAP_FAILED)
            errno = err;
        return p;
    }
    return ::mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) { return ::munmap(addr, length); }

int poll(struct pollfd* fds, nfds_t nfds, int timeout) { return ::poll(fds, nfds, timeout); }

FILE* fopen(const char* p, const char* mode)
{
    if (!p) {
        errno = EFAULT;
        return nullptr;
    }
    return ::fopen(path(p).c_str(), mode);
}

FILE* popen(const char* command, const char* mode)
{
    if (!command) {
        errno = EFAULT;
        return nullptr;
    }
    return ::popen((boardEnvPrefix() + command).c_str(), mode);
}

int pclose(FILE* stream) { return ::pclose(stream); }

int system(const char* command)
{
    if (!command)
        return ::system(nullptr);
    return ::system((boardEnvPrefix() + command).c_str());
}

}  // namespace boardsys
