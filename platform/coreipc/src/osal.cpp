// The chip's memory file and the Osal node.
#include "osal.h"

#include "boardsys/sys.h"
#include "state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace coreipc {

// Backs the chip's physical memory with a file whose offsets are physical addresses, and answers
// the Osal commands for cache modes, address checks and the trace mask. init() works out the span
// to cover, sizes the file and maps the span once for the driver's own use; at() then turns
// physical addresses into pointers within it. The other mappings are shared views of the same
// file, so a write through one shows in the rest. The destructor undoes only the driver's mapping
// and the file descriptor.
ChipMemory::~ChipMemory()
{
    if (kmem_)
        ::munmap(kmem_, end_ - base_);
    if (fd_ >= 0)
        ::close(fd_);
}

bool ChipMemory::init(const KernelOptions& opt, std::string* err)
{
    uint64_t lo = UINT64_MAX, hi = 0;
    auto cover = [&](uint32_t phys, uint32_t len) {
        lo = std::min<uint64_t>(lo, phys);
        // The sum is made in 64 bits so that it cannot wrap: 0xFFFFF000 plus 0x2000 gives
        // 0x100001000, which the limit check below then catches.
        hi = std::max<uint64_t>(hi, uint64_t(phys) + len);
    };
    for (size_t i = 0; i < opt.regions.size() && i < opt.numRegionEntries; ++i)
        cover(opt.regions[i].phys, opt.regions[i].len);
    for (const auto& [id, img] : opt.cores) {
        (void)id;
        for (const auto& m : img.memory)
            if (m.size)
                cover(m.phys, m.size);
    }
    if (opt.coreLogSlots && opt.coreLogSlotSize)
        cover(opt.coreLogBase, uint32_t(opt.coreLogSlots) * opt.coreLogSlotSize);
    // Nothing was covered, so lo still holds its starting maximum; an empty span at 0 takes its
    // place and nothing gets mapped.
    if (hi == 0)
        lo = hi = 0;
    if (hi > 0x100000000ull) {
        *err = "regions end beyond 4 GiB";
        return false;
    }
    // mmap needs a page-aligned offset, so the start is rounded down: 0x80001234 becomes
    // 0x80001000.
    base_ = static_cast<uint32_t>(lo & ~0xFFFull);
    end_ = static_cast<uint32_t>(hi);
    const std::string root = opt.boardRoot.empty() ? boardsys::root() : opt.boardRoot;
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/dev").c_str(), 0755);
    path_ = root + "/dev/mem";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        *err = "cannot open " + path_ + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The file only ever grows, so contents from an earlier run and a larger size are kept.
    if (::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) < hi && ::ftruncate(fd_, static_cast<off_t>(hi)) != 0) {
        *err = "cannot size " + path_;
        return false;
    }
    if (end_ > base_) {
        void* p = ::mmap(nullptr, end_ - base_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, base_);
        if (p == MAP_FAILED) {
            *err = "cannot map " + path_;
            return false;
        }
        kmem_ = static_cast<char*>(p);
    }
    return true;
}

void* ChipMemory::at(uint32_t phys, uint32_t len) const
{
    // The whole range must lie inside the span, not just its first byte.
    if (!kmem_ || phys < base_ || uint64_t(phys) + len > end_)
        return nullptr;
    return kmem_ + (phys - base_);
}

void* ChipMemory::mapUser(uint32_t phys, size_t length, int prot, int* err) const
{
    if (length == 0 || (phys & 0xFFF) != 0) {
        *err = EINVAL;
        return MAP_FAILED;
    }
    struct stat st {};
    // The limit here is the file's present size, not the driver's span, so a page below base_ can
    // be mapped too.
    if (::fstat(fd_, &st) != 0 || uint64_t(phys) + length > static_cast<uint64_t>(st.st_size)) {
        *err = ENXIO;
        return MAP_FAILED;
    }
    void* p = mapLow(length, prot, MAP_SHARED, fd_, phys);
    if (p == MAP_FAILED)
        *err = ENOMEM;
    return p;
}

void* ChipMemory::mapAll() const
{
    // An empty span gives null, but a failed mmap gives MAP_FAILED, so callers have two values to
    // test.
    if (end_ == base_)
        return nullptr;
    return ::mmap(nullptr, end_ - base_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, base_);
}

// ---- the Osal node ---------------------------------------------------------------
const CommandTable<Osal>& Osal::commands()
{
    static const CommandTable<Osal> table = {
        {kCmdCacheInv, &Osal::accept},
        {kCmdCacheWb, &Osal::accept},
        {kCmdCacheWbInv, &Osal::accept},
        {kCmdCacheWait, &Osal::accept},
        {kCmdCacheSetMode, &Osal::setCacheMode},
        {kCmdOsalCachedMap, &Osal::cachedMap},
        {kCmdTrace, &Osal::trace},
    };
    return table;
}

int32_t Osal::setCacheMode(const Request& r)
{
    auto& c = r.as<CacheModeCmd>();
    std::lock_guard<std::mutex> g(mu_);
    uint32_t& mode = cacheModes_[c.type];
    // The swap stores the new mode and hands the previous one back in the same field.
    std::swap(mode, c.mode);
    return kSOk;
}

int32_t Osal::cachedMap(const Request& r)
{
    // Only tells whether the address belongs to the chip's memory; no mapping is made.
    return k_.memory.holds(r.as<OsalMapCmd>().physAddr) ? kSOk : kEInvalidArg;
}

int32_t Osal::trace(const Request& r)
{
    auto& c = r.as<TraceCmd>();
    std::lock_guard<std::mutex> g(mu_);
    c.prevMask = traceMask_;
    traceMask_ = c.newMask;
    return kSOk;
}

}  // namespace coreipc
