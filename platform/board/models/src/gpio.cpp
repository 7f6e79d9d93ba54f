// GPIO value attributes with edge notification: a watcher thread sees every
// rewrite of a value file (inotify) and wakes the pollers whose edge setting
// matches the change. A value reads through a descriptor kept open; one
// replaced whole (renamed over, recreated) is opened again, which a read
// learns by taking the changes queued so far before it reads. The text read
// is kept until a change of the file is seen, so that repeated reads of an
// unchanged value cost no file read.
#include "boardmodels/models.h"
#include "boardmodels/display.h"
#include "boardmodels/framebuffer.h"
#include "boardmodels/video_decoders.h"
#include "boardsys/device.h"
#include "boardsys/sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace boardmodels {
namespace {

// Reads a small text file whole; empty when it cannot be read.
std::string slurp(const std::string& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The level in a value file, or -1 when it holds no number (mid-rewrite).
int level(const std::string& file)
{
    const std::string s = slurp(file);
    if (s.empty() || s[0] < '0' || s[0] > '9')
        return -1;
    return std::atoi(s.c_str()) != 0 ? 1 : 0;
}

class GpioValue;

class Watcher {
public:
    static Watcher& get()
    {
        static Watcher* w = new Watcher;  // its thread outlives main
        return *w;
    }
    // False when the directory cannot be watched (changes go unseen).
    bool add(GpioValue* v, const std::string& dir);
    void remove(GpioValue* v);
    // Applies the changes queued up to now (an inotify event is queued by
    // the write itself, so none made before this call is missed).
    void sync()
    {
        if (fd_ < 0)
            return;
        std::lock_guard<std::mutex> g(m_);
        drain();
    }

private:
    Watcher() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        if (fd_ >= 0)
            std::thread([this] { loop(); }).detach();
    }
    void loop();
    void drain();  // under m_

    int fd_;
    std::mutex m_;
    std::map<int, std::set<GpioValue*>> byWatch_;
    std::map<std::string, int> watches_;
};

class GpioValue : public boardsys::DeviceFile {
public:
    explicit GpioValue(const std::string& hostFile)
        : file_(hostFile), dir_(hostFile.substr(0, hostFile.rfind('/'))), last_(level(hostFile))
    {
        watched_ = Watcher::get().add(this, dir_);
    }
    ~GpioValue() override
    {
        Watcher::get().remove(this);
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool notifiesPriority() const override { return true; }

    ssize_t read(void* buf, size_t n) override
    {
        Watcher::get().sync();
        consume(true);  // reading acknowledges the edge
        std::lock_guard<std::mutex> g(m_);
        if (!cached_) {
            // The file's text, kept until the watcher sees it change.
            if (fd_ < 0 && (fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
                return -errno;
            char tmp[256];
            std::string text;
            for (;;) {
                const ssize_t r = ::pread(fd_, tmp, sizeof tmp, static_cast<off_t>(text.size()));
                if (r < 0)
                    return -errno;
                if (r == 0)
                    break;
                text.append(tmp, static_cast<size_t>(r));
            }
            text_ = std::move(text);
            cached_ = watched_;
        }
        if (pos_ >= static_cast<off_t>(text_.size()))
            return 0;
        const size_t r = std::min(n, text_.size() - static_cast<size_t>(pos_));
        std::memcpy(buf, text_.data() + pos_, r);
        pos_ += static_cast<off_t>(r);
        return static_cast<ssize_t>(r);
    }
    ssize_t write(const void* buf, size_t n) override
    {
        {
            std::lock_guard<std::mutex> g(m_);
            cached_ = false;
        }
        int fd = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return -errno;
        ssize_t r = ::pwrite(fd, buf, n, 0);
        if (r >= 0 && ::ftruncate(fd, r) != 0)
            r = -1;
        int e = errno;
        ::close(fd);
        return r < 0 ? -e : r;
    }
    off_t lseek(off_t off, int whence) override
    {
        if (whence == SEEK_SET && off >= 0)
            pos_ = off;
        else if (whence == SEEK_CUR && pos_ + off >= 0)
            pos_ += off;
        else
            return -EINVAL;
        return pos_;
    }

    // The value file was replaced or removed: the next read opens it again.
    void replaced()
    {
        std::lock_guard<std::mutex> g(m_);
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        cached_ = false;
    }

    // After the value file changed (the watcher's lock held).
    void changed()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            cached_ = false;
        }
        const int now = level(file_);
        if (now < 0)
            return;
        std::lock_guard<std::mutex> g(m_);
        if (now == last_)
            return;
        const int before = last_;
        last_ = now;
        std::string edge = slurp(dir_ + "/edge");
        while (!edge.empty() && (edge.back() == '\n' || edge.back() == ' '))
            edge.pop_back();
        const bool rising = before == 0 && now == 1;
        const bool falling = before == 1 && now == 0;
        if (edge == "both" || (edge == "rising" && rising) || (edge == "falling" && falling))
            signal();
    }

private:
    std::string file_;
    std::string dir_;
    std::mutex m_;
    int last_;
    int fd_ = -1;
    off_t pos_ = 0;
    bool watched_ = false;
    bool cached_ = false;  // text_ holds the file as it is
    std::string text_;
};

bool Watcher::add(GpioValue* v, const std::string& dir)
{
    if (fd_ < 0)
        return false;
    std::lock_guard<std::mutex> g(m_);
    int wd;
    if (auto it = watches_.find(dir); it != watches_.end()) {
        wd = it->second;
    } else {
        wd = ::inotify_add_watch(fd_, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MOVED_FROM | IN_DELETE);
        if (wd < 0)
            return false;
        watches_[dir] = wd;
    }
    byWatch_[wd].insert(v);
    return true;
}

void Watcher::remove(GpioValue* v)
{
    std::lock_guard<std::mutex> g(m_);
    for (auto& [wd, set] : byWatch_)
        set.erase(v);
}

void Watcher::loop()
{
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, -1) <= 0)
            continue;
        std::lock_guard<std::mutex> g(m_);
        drain();
    }
}

void Watcher::drain()
{
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0)
            return;
        std::set<int> touched;
        for (char* q = buf; q < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(q);
            q += sizeof(inotify_event) + ev->len;
            if (!ev->len || std::string(ev->name) != "value")
                continue;
            touched.insert(ev->wd);
            if (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE))
                if (auto it = byWatch_.find(ev->wd); it != byWatch_.end())
                    for (GpioValue* v : it->second)
                        v->replaced();
        }
        for (int wd : touched)
            if (auto it = byWatch_.find(wd); it != byWatch_.end())
                for (GpioValue* v : it->second)
                    v->changed();
    }
}

}  // namespace

void installGpio()
{
    const std::string base = boardsys::path("/sys/class/gpio");
    DIR* d = ::opendir(base.c_str());
    if (!d)
        return;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, 4, "gpio") != 0 || name.size() == 4)
            continue;
        const std::string boardFile = "/sys/class/gpio/" + name + "/value";
        boardsys::registerDevice(boardFile, [](const std::string& p, int, int* err) -> std::unique_ptr<boardsys::DeviceFile> {
            const std::string host = boardsys::path(p);
            if (::access(host.c_str(), F_OK) != 0) {
                *err = ENOENT;
                return nullptr;
            }
            return std::make_unique<GpioValue>(host);
        });
    }
    ::closedir(d);
}

void installAll()
{
    installWatchdog();
    installGpio();
    installI2c();
    installVideoDecoders();
    installDisplayChips();
    installSocHdmi();
    installFramebuffers();
}

}  // namespace boardmodels
