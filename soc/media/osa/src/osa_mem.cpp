// Physical memory through "/dev/mem".
#include "osa.h"

#include "boardsys/sys.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

uint64_t pageSize()
{
    const long p = ::sysconf(_SC_PAGESIZE);
    // The result is used as a divisor, so a failed sysconf (-1) must not get through.
    return p > 0 ? static_cast<uint64_t>(p) : 4096;
}

// Length of the whole pages that cover size bytes from offset into a page.
uint64_t coverLength(uint64_t offset, uint64_t size, uint64_t page)
{
    // With 4096-byte pages, 0x1000 bytes from offset 0x234 reach into a second page: (0x1000 +
    // 0x234 + 0xfff) / 0x1000 gives 2, so 0x2000 bytes. The 64-bit sum does not wrap for sizes
    // near 4 GiB.
    return page * ((size + offset + page - 1) / page);
}

}  // namespace

int OSA_mapMem(uint32_t physAddr, uint32_t size, void** virtAddr)
{
    if (!virtAddr)
        return OSA_EFAIL;
    *virtAddr = nullptr;
    const uint64_t page = pageSize();
    // mmap accepts only page-aligned file offsets, so the page start is mapped and this remainder
    // is added to the returned address.
    const uint64_t offset = physAddr % page;
    const uint64_t base = physAddr - offset;
    const uint64_t length = coverLength(offset, size, page);

    const int fd = boardsys::open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        std::printf(" ERROR: /dev/mem open failed !!!\n");
        return OSA_EFAIL;
    }
    std::printf("mmap of [0x%x:%d]\n", static_cast<unsigned>(base), static_cast<int>(length));
    // Frame addresses travel in 32-bit words: below 4 GiB where the system allows it.
    void* map = MAP_FAILED;
#ifdef MAP_32BIT
    map = boardsys::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_32BIT, fd, static_cast<off_t>(base));
#endif
    if (map == MAP_FAILED)
        map = boardsys::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(base));
    // A mapping stays valid after its descriptor is closed, so the handle is not needed for
    // unmapping.
    boardsys::close(fd);
    if (map == MAP_FAILED) {
        std::printf(" ERROR: mmap() failed !!!\n");
        return OSA_EFAIL;
    }
    *virtAddr = static_cast<char*>(map) + offset;
    std::printf("mmap virt addresss:%p\n", *virtAddr);
    return OSA_SOK;
}

// Expects the address OSA_mapMem returned and the same size. Mappings start on a page boundary, so
// the address has the same offset into its page as the physical one, and base and length come out
// as they were mapped.
int OSA_unmapMem(void* virtAddr, uint32_t size)
{
    const uint64_t page = pageSize();
    const uintptr_t addr = reinterpret_cast<uintptr_t>(virtAddr);
    const uint64_t offset = addr % page;
    const uintptr_t base = addr - offset;
    const uint64_t length = coverLength(offset, size, page);
    std::printf("munmap of [0x%x:%d]\n", static_cast<unsigned>(base), static_cast<int>(length));
    return boardsys::munmap(reinterpret_cast<void*>(base), length);
}
