/*
 * Wraps the C library's file, poll, clock and command calls so that a program runs against device
 * models and a directory tree. open() and fopen() look for a registered factory; its DeviceFile's
 * eventfd number becomes the caller's descriptor, while other absolute paths move below the board
 * root. Later calls look the descriptor up and go to the model or on to the kernel. One shared
 * mutex guards registry and root, and it is not held while a factory or model runs. Shell commands
 * and the wall clock are tied to the same root.
 */
#include "boardsys/sys.h"
#include "boardsys/device.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <sys/stat.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

namespace boardsys {
namespace {

// The lock covers every field. The open map is keyed by each model's own descriptor and holds one
// reference to it until close().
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

// An empty variable counts as unset. With neither set, user 1000 gets
// /tmp/kcapsim-1000/boards/kcap0.0.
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

// Hands out a shared reference, so the model and its descriptor live on through a call even if
// another thread closes the file meanwhile.
std::shared_ptr<DeviceFile> lookup(int fd)
{
    auto& r = reg();
    std::shared_lock<std::shared_mutex> g(r.lock);
    auto it = r.open.find(fd);
    return it == r.open.end() ? nullptr : it->second;
}

// Returns a copy of the factory, so that the caller can run it without the lock. An exact path
// beats any prefix, and an empty function means that no model is registered.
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
        // With "/dev/" and "/dev/video" registered, "/dev/video3" goes to the second. An empty
        // prefix never matches, since its size is not above 0.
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

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written by closing, escaping and reopening: it's becomes 'it'\''s'.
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

// Exported rather than set for one command, so every part of a pipeline or list sees the values.
// The board's directories come before the caller's PATH, so its tools are found first.
std::string boardEnvPrefix()
{
    const std::string r = root();
    return "KCAP_BOARD_ROOT=" + shellQuote(r) + " PATH=" + shellQuote(r + "/usr/sbin:" + r + "/usr/bin:" + r + "/sbin:" + r + "/bin") +
           ":\"$PATH\"; export KCAP_BOARD_ROOT PATH; ";
}

// A board command line as the host shell runs it: output redirections into
// the board's "/sys/" land below the board root, so that a command such as
// "echo 1:dvo2 > /sys/..." changes the board's attribute and never the
// machine's. Quoted text is left alone.
std::string boardCommand(const char* command)
{
    const std::string c(command);
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < c.size(); ++i) {
        const char ch = c[i];
        out += ch;
        if (quote) {
            if (ch == quote)
                quote = 0;
            continue;
        }
        if (ch == '\'' || ch == '"') {
            quote = ch;
            continue;
        }
        if (ch != '>')
            continue;
        // Takes ">>" as one operator; otherwise the second '>' would hide the path that follows.
        if (i + 1 < c.size() && c[i + 1] == '>')
            out += c[++i];
        size_t j = i + 1;
        while (j < c.size() && (c[j] == ' ' || c[j] == '\t'))
            out += c[j++];
        // The root goes in directly before the path: with root /b, "echo 1 > /sys/x" becomes "echo
        // 1 > '/b'/sys/x". Other targets stay as they are.
        if (c.compare(j, 5, "/sys/") == 0) {
            out += shellQuote(root());
        }
        // The loop's ++i then lands on the first character of the target, so a quote that opens
        // there is still seen.
        i = j - 1;
    }
    return boardEnvPrefix() + out;
}

}  // namespace

// DeviceFile ---------------------------------------------------------------

DeviceFile::DeviceFile() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The descriptor is closed here, with the last reference, and not in close(). The kernel therefore
// cannot give the number to another file while a call still uses the model.
DeviceFile::~DeviceFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// These defaults answer for whatever a model does not override. Models return a negative error
// number, which the wrappers below turn into errno and -1.
ssize_t DeviceFile::read(void*, size_t) { return -EINVAL; }
ssize_t DeviceFile::write(const void*, size_t) { return -EINVAL; }
off_t DeviceFile::lseek(off_t, int) { return -ESPIPE; }
int DeviceFile::ioctl(unsigned long, void*) { return -ENOTTY; }
int DeviceFile::flock(int) { return 0; }

// A pointer cannot carry a negative error number, so this call reports its error through err.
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
    // Set after the counter is written. The other way round, a consumer could clear the flag, find
    // the counter still empty and leave the late count unnoticed.
    signalled_.store(true, std::memory_order_release);
}

bool DeviceFile::consume(bool all)
{
    // Nothing signalled since the last consume: no counter to take. A
    // signal racing with this one has its counter taken here or sets the
    // flag again after its write.
    if (!signalled_.exchange(false, std::memory_order_acq_rel))
        return false;
    // An eventfd read takes the whole counter; put back what is not consumed.
    uint64_t v = 0;
    if (::read(fd_, &v, sizeof v) != sizeof v || v == 0)
        return false;
    // After three signals the read takes 3 and 2 are put back, so the descriptor stays readable
    // for the next consume. The call to signal() also sets the flag again.
    if (!all && v > 1)
        signal(static_cast<unsigned>(v - 1));
    return true;
}

// Registry -----------------------------------------------------------------

void registerDevice(const std::string& boardPath, DeviceFactory factory)
{
    auto& r = reg();
    std::unique_lock<std::shared_mutex> g(r.lock);
    // Registering a path again replaces its factory; files already open keep the model they have.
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
    // The key may name an exact path or a prefix, and both are removed. Open files are not
    // affected.
    r.exact.erase(key);
    r.prefixes.erase(key);
}

DeviceFile* deviceFile(int fd) { return lookup(fd).get(); }

// Paths --------------------------------------------------------------------

void setRoot(const std::string& rootPath)
{
    auto& r = reg();
    std::unique_lock<std::shared_mutex> g(r.lock);
    // Later path lookups use the new root, while open descriptors stay on their old files. An
    // empty string makes the next root() call work out the default again.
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
    // A shared lock cannot be turned into an exclusive one, so it is dropped and taken anew.
    // Another thread may have set the root in between, hence the second test.
    std::unique_lock<std::shared_mutex> g(r.lock);
    if (r.root.empty())
        r.root = defaultRoot();
    return r.root;
}

std::string path(const std::string& boardPath)
{
    // A relative path is left to the process's working directory.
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
        // The lookup uses the path as the program gave it, without the board root; models are
        // registered under board paths.
        if (DeviceFactory f = factoryFor(p)) {
            // Stands unless the factory sets a reason of its own for returning no file.
            int err = ENODEV;
            std::shared_ptr<DeviceFile> file;
            try {
                // Runs without the registry lock, so a factory may itself open files or register
                // devices.
                file = f(p, flags, &err);
            } catch (...) {
                return fail(EIO);
            }
            if (!file)
                return fail(err);
            // The constructor could not get an eventfd. The call fails here, because the
            // descriptor is the key of the open map.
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
        // Runs after the entry is gone and the lock is free, so a model may use the registry here.
        // Calls still in progress on other threads keep the object alive.
        file->onClose();
        return 0;  // the descriptor closes when the last user lets go of the file
    }
    return ::close(fd);
}

ssize_t read(int fd, void* buf, size_t count)
{
    if (auto f = lookup(fd)) {
        ssize_t n = f->read(buf, count);
        // A model's -EINVAL becomes errno = EINVAL and a result of -1, as callers of the C library
        // expect.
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
        // errno is touched only on failure, so a successful mapping leaves the caller's value
        // alone.
        if (p == MAP_FAILED)
            errno = err;
        return p;
    }
    return ::mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) { return ::munmap(addr, length); }

namespace {

// How long a poll of descriptors mixed with models that keep their own
// readiness sleeps on the descriptors before it asks the models again.
constexpr int kMixedPollSliceMs = 1;

// poll() on the kernel's descriptors. Models that notify like sysfs
// attributes signal through their eventfd; their callers wait for POLLPRI,
// which is reported as sysfs does.
int kernelPoll(struct pollfd* fds, nfds_t nfds, int timeout)
{
    std::vector<size_t> prio;
    for (nfds_t i = 0; i < nfds; ++i)
        if (auto f = lookup(fds[i].fd); f && f->notifiesPriority())
            prio.push_back(i);
    // Without such models the caller's array goes to the kernel unchanged.
    if (prio.empty())
        return ::poll(fds, nfds, timeout);
    std::vector<short> asked(prio.size());
    for (size_t k = 0; k < prio.size(); ++k) {
        asked[k] = fds[prio[k]].events;
        // A raised eventfd counter shows up as POLLIN, so that is what the kernel has to be asked
        // for; the caller's own events are put back afterwards.
        fds[prio[k]].events = POLLIN;
    }
    int n = ::poll(fds, nfds, timeout);
    for (size_t k = 0; k < prio.size(); ++k) {
        pollfd& p = fds[prio[k]];
        p.events = asked[k];
        // Swaps the bit for the pair sysfs reports. The result is still nonzero, so the count
        // returned by the kernel stays right.
        if (p.revents & POLLIN)
            p.revents = static_cast<short>((p.revents & ~POLLIN) | POLLPRI | POLLERR);
    }
    return n;
}

}  // namespace

// Sorts the entries into models that keep their own readiness and everything else. Without the
// former, one kernel poll does it all; otherwise the loop below asks both groups in turn.
int poll(struct pollfd* fds, nfds_t nfds, int timeout)
{
    std::vector<std::shared_ptr<DeviceFile>> own(nfds);
    std::vector<pollfd> kernel;
    std::vector<size_t> kernelAt;
    bool any = false;
    for (nfds_t i = 0; i < nfds; ++i) {
        auto f = lookup(fds[i].fd);
        if (f && f->keepsReadiness()) {
            own[i] = std::move(f);
            any = true;
        } else {
            // Kernel entries are polled in a packed copy, and kernelAt remembers where each result
            // belongs in the caller's array.
            kernel.push_back(fds[i]);
            kernelAt.push_back(i);
        }
    }
    if (!any)
        return kernelPoll(fds, nfds, timeout);
    // Some models answer for themselves: ask them, and the kernel for the
    // rest, until something is ready or the time is up. One model alone is
    // slept on directly; a mix is asked again after every short slice.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    DeviceFile* alone = kernel.empty() && nfds == 1 ? own[0].get() : nullptr;
    DeviceFile* first = nullptr;
    for (nfds_t i = 0; i < nfds && !first; ++i)
        first = own[i].get();
    for (;;) {
        int n = 0;
        for (nfds_t i = 0; i < nfds; ++i) {
            if (!own[i])
                continue;
            fds[i].revents = own[i]->readyEvents(fds[i].events);
            n += fds[i].revents != 0;
        }
        int left = -1;
        if (n > 0) {
            // Something is ready already, so no more sleeping; the kernel entries are still asked
            // once, so that their revents are filled in as well.
            left = 0;
        } else if (timeout >= 0) {
            // Rounded up, so that 0.4 ms left becomes 1 and not 0, which would end the wait before
            // the deadline.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            left = ms.count() < 0 ? 0 : static_cast<int>(ms.count());
        }
        if (alone) {
            if (left == 0)
                return n;
            // Returning from the wait proves nothing by itself: the loop asks the model again and
            // works out the time left anew.
            alone->awaitReady(left);
            continue;
        }
        // With no time left the slice is 0, which makes the kernel poll a look without sleeping.
        const int slice = left < 0 ? kMixedPollSliceMs : std::min(left, kMixedPollSliceMs);
        if (!kernel.empty()) {
            const int k = kernelPoll(kernel.data(), kernel.size(), slice);
            if (k < 0)
                return k;
            for (size_t j = 0; j < kernel.size(); ++j)
                fds[kernelAt[j]].revents = kernel[j].revents;
            n += k;
        } else if (slice > 0) {
            // With models only, the wait is on the first one, and kept to a slice so that the
            // others are asked again soon.
            first->awaitReady(slice);
        }
        if (n > 0 || left == 0)
            return n;
    }
}

namespace {

// A stream on an emulated node: reads, writes and seeks go to its model.
struct DeviceStream {
    // Allocated by fopen() and owned by the stream; deviceStreamClose() frees it.
    int fd;
};

ssize_t deviceStreamRead(void* c, char* buf, size_t n)
{
    // Goes through boardsys::read, so the descriptor is looked up for every transfer and model
    // errors arrive in errno.
    return boardsys::read(static_cast<DeviceStream*>(c)->fd, buf, n);
}

ssize_t deviceStreamWrite(void* c, const char* buf, size_t n)
{
    ssize_t r = boardsys::write(static_cast<DeviceStream*>(c)->fd, buf, n);
    return r < 0 ? 0 : r;  // 0 marks the stream's error
}

int deviceStreamSeek(void* c, off64_t* off, int whence)
{
    off_t r = boardsys::lseek(static_cast<DeviceStream*>(c)->fd, static_cast<off_t>(*off), whence);
    if (r < 0)
        return -1;
    *off = r;
    return 0;
}

int deviceStreamClose(void* c)
{
    auto* s = static_cast<DeviceStream*>(c);
    int r = boardsys::close(s->fd);
    delete s;
    return r;
}

// A sysfs attribute kept as a plain file below the board root. A text
// attribute takes each write as its whole new value; a binary attribute
// (an EEPROM) has a fixed size: writes stop at its end.
struct AttrStream {
    // Reads and writes give their offset explicitly and pos is kept here, so the descriptor's own
    // file position plays no part.
    int fd;
    off_t pos;
    bool binary;
};

ssize_t attrRead(void* c, char* buf, size_t n)
{
    auto* s = static_cast<AttrStream*>(c);
    ssize_t r = ::pread(s->fd, buf, n, s->pos);
    if (r > 0)
        s->pos += r;
    return r;
}

ssize_t attrWrite(void* c, const char* buf, size_t n)
{
    auto* s = static_cast<AttrStream*>(c);
    if (s->binary) {
        struct stat st {};
        if (::fstat(s->fd, &st) != 0 || s->pos >= st.st_size)
            return 0;
        // At position 250 of a 256-byte attribute, a write of 10 bytes stores 6 and returns 6. The
        // next one finds no room and returns 0, which the stream takes as an error.
        size_t room = static_cast<size_t>(st.st_size - s->pos);
        ssize_t r = ::pwrite(s->fd, buf, n < room ? n : room, s->pos);
        if (r <= 0)
            return 0;
        s->pos += r;
        return r;
    }
    // A value written with its terminating NUL (as C strings often are)
    // reads back without it, as from the kernel's attributes.
    size_t len = n;
    while (len > 0 && buf[len - 1] == '\0')
        --len;
    ssize_t r = ::pwrite(s->fd, buf, len, 0);
    // The value is written at offset 0 and the file cut to its length, so that no tail of a longer
    // old value is left: "5" over "120" must not read back as "520".
    if (r < 0 || static_cast<size_t>(r) != len || ::ftruncate(s->fd, r) != 0)
        return 0;
    s->pos += static_cast<off_t>(n);
    // Reports the dropped NULs as written too; a smaller count would look to the stream like a
    // short write.
    return static_cast<ssize_t>(n);
}

int attrSeek(void* c, off64_t* off, int whence)
{
    auto* s = static_cast<AttrStream*>(c);
    off_t base = 0;
    if (whence == SEEK_CUR) {
        base = s->pos;
    } else if (whence == SEEK_END) {
        struct stat st {};
        if (::fstat(s->fd, &st) != 0)
            return -1;
        base = st.st_size;
    } else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    // A position before the start is refused; one past the end is allowed.
    if (base + *off < 0) {
        errno = EINVAL;
        return -1;
    }
    s->pos = base + static_cast<off_t>(*off);
    *off = s->pos;
    return 0;
}

int attrClose(void* c)
{
    auto* s = static_cast<AttrStream*>(c);
    int r = ::close(s->fd);
    delete s;
    return r;
}

// Turns a stdio mode into open flags: "r+" gives O_RDWR and "a" gives O_WRONLY | O_CREAT |
// O_APPEND. Letters such as 'b' are ignored.
int streamFlags(const char* mode)
{
    const std::string m(mode);
    const bool plus = m.find('+') != std::string::npos;
    if (m[0] == 'r')
        return plus ? O_RDWR : O_RDONLY;
    int f = (plus ? O_RDWR : O_WRONLY) | O_CREAT;
    f |= m[0] == 'w' ? O_TRUNC : O_APPEND;
    return f;
}

bool isSysfsPath(const char* p) { return std::strncmp(p, "/sys/", 5) == 0; }

bool isBinaryAttr(const std::string& p)
{
    // Tests the last path component. Without a slash rfind() gives npos, and npos + 1 is 0, so the
    // whole string is compared.
    auto slash = p.rfind('/');
    return p.compare(slash + 1, std::string::npos, "eeprom") == 0;
}

}  // namespace

FILE* fopen(const char* p, const char* mode)
{
    if (!p || !mode || !*mode) {
        errno = EFAULT;
        return nullptr;
    }
    if (p[0] == '/' && factoryFor(p)) {
        // Only the access mode reaches the model; creating, truncating or appending has no meaning
        // for a registered node.
        int fd = boardsys::open(p, streamFlags(mode) & ~(O_CREAT | O_TRUNC | O_APPEND));
        if (fd < 0)
            return nullptr;
        cookie_io_functions_t io{deviceStreamRead, deviceStreamWrite, deviceStreamSeek, deviceStreamClose};
        FILE* f = ::fopencookie(new DeviceStream{fd}, mode, io);
        if (!f)
            boardsys::close(fd);
        return f;
    }
    // O_APPEND is masked out below for a reason: on Linux, pwrite() on an appending descriptor
    // ignores its offset, and attrWrite() could not replace the value at offset 0.
    if (isSysfsPath(p)) {
        // Never truncated: a write replaces the value anyway. A writer may
        // create an attribute (laying out a board root).
        int fd = ::open(path(p).c_str(), (streamFlags(mode) & (O_ACCMODE | O_CREAT)) | O_CLOEXEC, 0644);
        if (fd < 0)
            return nullptr;
        cookie_io_functions_t io{attrRead, attrWrite, attrSeek, attrClose};
        FILE* f = ::fopencookie(new AttrStream{fd, 0, isBinaryAttr(p)}, mode, io);
        if (!f)
            ::close(fd);
        return f;
    }
    return ::fopen(path(p).c_str(), mode);
}

int fclose(FILE* stream) { return stream ? ::fclose(stream) : (errno = EINVAL, EOF); }

// Clock ----------------------------------------------------------------------

namespace {

// root names the board root that offsetMs was loaded for, so a change of root shows as a mismatch.
struct WallClock {
    std::mutex lock;
    std::string root;
    int64_t offsetMs = 0;
};

WallClock& wallClock()
{
    // Never destroyed, because the watchdog's timer thread still asks for the time while main is
    // ending.
    static WallClock* c = new WallClock;
    return *c;
}

const char kClockOffsetFile[] = "/var/lib/clock/offset";

// The offset of the current root, loaded once per root.
int64_t clockOffsetMs()
{
    auto& c = wallClock();
    const std::string r = root();
    std::lock_guard<std::mutex> g(c.lock);
    // After this first load the cached value is used, so an edit of the file by another process is
    // not seen until the root changes.
    if (c.root != r) {
        c.root = r;
        c.offsetMs = 0;
        if (FILE* f = ::fopen((r + kClockOffsetFile).c_str(), "r")) {
            long long v = 0;
            if (std::fscanf(f, "%lld", &v) == 1)
                c.offsetMs = v;
            ::fclose(f);
        }
    }
    return c.offsetMs;
}

}  // namespace

int clock_gettime(clockid_t clock, struct timespec* ts)
{
    if (clock != CLOCK_REALTIME)
        return ::clock_gettime(clock, ts);
    if (!ts)
        return fail(EFAULT);
    const int64_t off = clockOffsetMs();
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + off * 1000000;
    ts->tv_sec = static_cast<time_t>(ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
    // C++ division rounds towards zero, so a time before 1970 leaves a negative remainder: -1 ns
    // gives 0 s and -1 ns, corrected to -1 s and 999999999 ns.
    if (ts->tv_nsec < 0) {
        ts->tv_nsec += 1000000000;
        ts->tv_sec -= 1;
    }
    return 0;
}

// Leaves the host's clock alone and saves the difference to it in milliseconds. Asking for 5000 ms
// when the host is at 8000 ms stores -3000, which clock_gettime() adds from then on.
int clock_settime(clockid_t clock, const struct timespec* ts)
{
    if (clock != CLOCK_REALTIME)
        return fail(EPERM);  // only the board's wall clock can be set
    if (!ts || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000)
        return fail(EINVAL);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t want = static_cast<int64_t>(ts->tv_sec) * 1000 + ts->tv_nsec / 1000000;
    const int64_t have = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    const int64_t off = want - have;
    const std::string r = root();
    const std::string file = r + kClockOffsetFile;
    std::string dir = file.substr(0, file.rfind('/'));
    // Creates the directories below the root one level at a time: /var, /var/lib, /var/lib/clock.
    // Results are ignored because they often exist already; a real failure shows when the file is
    // opened.
    for (size_t i = r.size() + 1; i <= dir.size(); ++i)
        if (i == dir.size() || dir[i] == '/')
            ::mkdir(dir.substr(0, i).c_str(), 0755);
    FILE* f = ::fopen(file.c_str(), "w");
    if (!f)
        return fail(EIO);
    std::fprintf(f, "%lld\n", static_cast<long long>(off));
    // The text is buffered, so a full disk may show only on closing. The cached offset is updated
    // after this, so memory does not run ahead of the file.
    if (::fclose(f) != 0)
        return fail(EIO);
    auto& c = wallClock();
    std::lock_guard<std::mutex> g(c.lock);
    c.root = r;
    c.offsetMs = off;
    return 0;
}

FILE* popen(const char* command, const char* mode)
{
    if (!command) {
        errno = EFAULT;
        return nullptr;
    }
    // The child shell gets the board's PATH and root and its rewritten redirections; wait status
    // and stream behave as with the plain call.
    return ::popen(boardCommand(command).c_str(), mode);
}

int pclose(FILE* stream) { return ::pclose(stream); }

// Starts the command and returns the read end of a pipe on its standard output. The caller closes
// that descriptor and reaps *pid. The child leads its own process group, so a signal to the group
// also reaches what the shell started.
int spawn(const char* command, pid_t* pid)
{
    if (!command || !pid) {
        errno = EFAULT;
        return -1;
    }
    // Everything the child needs is built before the fork: it may only make
    // async-signal-safe calls in a threaded process.
    const std::string line = boardCommand(command);
    int fds[2];
    // Close-on-exec keeps both ends out of other commands; a stray copy of the write end would
    // keep the reader from seeing end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child < 0) {
        // The closes may overwrite errno, so fork's reason is saved around them.
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        errno = err;
        return -1;
    }
    if (child == 0) {
        // A clean signal mask: the board program blocks signals it waits
        // for, and a command must not inherit that.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setpgid(0, 0);
        // If the write end already is descriptor 1, dup2() onto itself would do nothing and leave
        // close-on-exec set, so the flag is cleared by hand.
        if (fds[1] != STDOUT_FILENO)
            ::dup2(fds[1], STDOUT_FILENO);  // dup2 clears close-on-exec
        else
            ::fcntl(STDOUT_FILENO, F_SETFD, 0);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(child, child);  // also here, so that no kill races the child's own call
    ::close(fds[1]);
    *pid = child;
    return fds[0];
}

int system(const char* command)
{
    // A null command asks whether a shell is available, so there is nothing to rewrite.
    if (!command)
        return ::system(nullptr);
    // As ::system, but the command starts with a clean signal mask (see spawn).
    const std::string line = boardCommand(command);
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int st = 0;
    // A signal handler in the parent can interrupt the wait; giving up then would leave the child
    // unreaped and its status lost.
    while (::waitpid(child, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // The raw wait status, to be read with WIFEXITED and WEXITSTATUS; 127 is the exit code when
    // the shell could not be started.
    return st;
}

}  // namespace boardsys
