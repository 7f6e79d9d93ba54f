// "/dev/fb<N>": graphics planes over files below the board root.
#include "boardmodels/framebuffer.h"

#include "boardsys/device.h"
#include "boardsys/sys.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fb.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace boardmodels {
namespace {

// Serialises reading, changing and rewriting a plane's header within this process. The geometry
// lives in the plane's file and not in the handle, so ioctl() reads it afresh under this lock for
// each request, as another handle may have changed it.
std::mutex gPlanesLock;  // geometry changes of every plane

// False for a file shorter than the header, such as one just created, and for a wrong magic. *h
// may have been overwritten even then.
bool readHeader(int fd, FramebufferHeader* h)
{
    return ::pread(fd, h, sizeof *h, 0) == static_cast<ssize_t>(sizeof *h) && h->magic == kFramebufferMagic;
}

bool writeHeader(int fd, const FramebufferHeader& h)
{
    return ::pwrite(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
}

// Opens (making it when missing) plane n's file; -errno on failure.
int openPlane(unsigned n)
{
    const std::string file = boardsys::path(framebufferFile(n));
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    FramebufferHeader h{};
    if (!readHeader(fd, &h)) {
        // A plane without a valid header gets the defaults; one that has it keeps the geometry of
        // earlier opens. The reset drops whatever a failed read left in h.
        h = FramebufferHeader{};
        h.magic = kFramebufferMagic;
        h.xres = h.xresVirtual = n == 2 ? 720 : 1920;
        h.yres = h.yresVirtual = n == 2 ? 576 : 1080;
        h.bitsPerPixel = 32;
        // Four bytes a pixel: 1920 * 4 = 7680 bytes a line, or 720 * 4 = 2880 on plane 2.
        h.lineLength = h.xresVirtual * 4;
        h.memSize = static_cast<uint32_t>(kFramebufferMemSize);
        // The file gets room for header and pixels up front, since touching a mapped page past the
        // end of a file raises SIGBUS.
        if (::ftruncate(fd, static_cast<off_t>(kFramebufferPixelOffset + kFramebufferMemSize)) != 0 ||
            !writeHeader(fd, h)) {
            // Taken before close(), which may change errno. A short write sets none, hence EIO.
            const int err = errno ? errno : EIO;
            ::close(fd);
            return -err;
        }
    }
    return fd;
}

void fillVar(const FramebufferHeader& h, fb_var_screeninfo* v)
{
    std::memset(v, 0, sizeof *v);
    v->xres = h.xres;
    v->yres = h.yres;
    v->xres_virtual = h.xresVirtual;
    v->yres_virtual = h.yresVirtual;
    v->bits_per_pixel = 32;
    // Offset and length in bits: a pixel is the 32-bit word 0xAARRGGBB.
    v->blue = {0, 8, 0};
    v->green = {8, 8, 0};
    v->red = {16, 8, 0};
    v->transp = {24, 8, 0};
    v->activate = FB_ACTIVATE_NOW;
    v->height = v->width = static_cast<uint32_t>(-1);
    v->vmode = FB_VMODE_NONINTERLACED;
}

class FramebufferFile : public boardsys::DeviceFile {
public:
    FramebufferFile(unsigned n, int fd) : n_(n), fd_(fd) {}
    ~FramebufferFile() override { ::close(fd_); }

    int ioctl(unsigned long request, void* arg) override
    {
        if (!arg)
            return -EFAULT;
        std::lock_guard<std::mutex> g(gPlanesLock);
        FramebufferHeader h{};
        if (!readHeader(fd_, &h))
            return -EIO;
        switch (request) {
        case FBIOGET_VSCREENINFO:
            fillVar(h, static_cast<fb_var_screeninfo*>(arg));
            return 0;
        case FBIOGET_FSCREENINFO: {
            auto* f = static_cast<fb_fix_screeninfo*>(arg);
            std::memset(f, 0, sizeof *f);
            std::snprintf(f->id, sizeof f->id, "fb%u", n_);
            f->smem_len = h.memSize;
            f->type = FB_TYPE_PACKED_PIXELS;
            f->visual = FB_VISUAL_TRUECOLOR;
            f->line_length = h.lineLength;
            return 0;
        }
        case FBIOPUT_VSCREENINFO: {
            auto* v = static_cast<fb_var_screeninfo*>(arg);
            // ARGB only; the virtual plane holds the visible one and fits the memory.
            const uint32_t xv = v->xres_virtual > v->xres ? v->xres_virtual : v->xres;
            // A virtual size below the visible one is raised to it: 1280x720 asked with a virtual
            // 0x1440 gives xv 1280 and yv 1440, so lineLength becomes 1280 * 4 = 5120.
            const uint32_t yv = v->yres_virtual > v->yres ? v->yres_virtual : v->yres;
            if (v->bits_per_pixel != 32 || v->xres == 0 || v->yres == 0 ||
                static_cast<uint64_t>(xv) * yv * 4 > h.memSize)
                return -EINVAL;
            h.xres = v->xres;
            h.yres = v->yres;
            h.xresVirtual = xv;
            h.yresVirtual = yv;
            h.lineLength = xv * 4;
            if (!writeHeader(fd_, h))
                return -EIO;
            fillVar(h, v);
            return 0;
        }
        case boardsys::kSocFbGetRegion:
            std::memcpy(arg, &h.region, sizeof h.region);
            return 0;
        case boardsys::kSocFbSetRegion:
            std::memcpy(&h.region, arg, sizeof h.region);
            return writeHeader(fd_, h) ? 0 : -EIO;
        default:
            return -ENOTTY;
        }
    }

    void* mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err) override
    {
        if (offset < 0 || static_cast<uint64_t>(offset) + length > kFramebufferMemSize || length == 0) {
            *err = EINVAL;
            return MAP_FAILED;
        }
        // Offset 0 is the first pixel, as the header lies in front of it in the file. mmap() wants
        // a page-aligned file offset, so kFramebufferPixelOffset has to be a multiple of the page
        // size.
        void* p = ::mmap(addr, length, prot, flags, fd_, static_cast<off_t>(kFramebufferPixelOffset) + offset);
        if (p == MAP_FAILED)
            *err = errno;
        return p;
    }

private:
    const unsigned n_;
    const int fd_;
};

}  // namespace

std::string framebufferFile(unsigned n) { return "/var/run/fb/fb" + std::to_string(n); }

// Looks at a plane under any given root: it neither creates the file nor takes gPlanesLock, and
// returns false until a valid header is there.
bool readFramebufferHeader(const std::string& root, unsigned n, FramebufferHeader* out)
{
    const int fd = ::open((root + framebufferFile(n)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = readHeader(fd, out);
    ::close(fd);
    return ok;
}

void installFramebuffers()
{
    boardsys::registerDevicePrefix("/dev/fb", [](const std::string& p, int, int* err) -> std::unique_ptr<boardsys::DeviceFile> {
        // Skips the seven characters of "/dev/fb". Exactly one digit must follow, so "/dev/fb10"
        // ends in ENOENT.
        const std::string digits = p.substr(7);
        if (digits.size() != 1 || digits[0] < '0' || digits[0] >= '0' + static_cast<int>(kFramebufferCount)) {
            *err = ENOENT;
            return nullptr;
        }
        const unsigned n = static_cast<unsigned>(digits[0] - '0');
        // Held over openPlane() so that two first opens cannot both find no header, the later one
        // undoing geometry set in between.
        std::lock_guard<std::mutex> g(gPlanesLock);
        const int fd = openPlane(n);
        if (fd < 0) {
            *err = -fd;
            return nullptr;
        }
        return std::make_unique<FramebufferFile>(n, fd);
    });
}

}  // namespace boardmodels
