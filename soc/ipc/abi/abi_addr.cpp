/*
 * Keeps memory reachable through 32-bit addresses for records that cannot hold a 64-bit pointer.
 * mapLow obtains pages below 4 GB, a process-wide arena built on it serves lowAlloc and lowFree,
 * and LowArg wraps one call argument. LowArg passes the caller's buffer directly when it already
 * lies low; otherwise it works on an arena copy and releases that in its destructor.
 */
#include "ipc/abi_addr.h"

#include <map>
#include <mutex>
#include <sys/mman.h>

namespace coreipc {

// On failure *out is left untouched.
bool toU32(const void* p, uint32_t* out)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    if (v > 0xFFFFFFFFu)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

void* fromU32(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

void* mapLow(size_t length, int prot, int flags, int fd, off_t offset)
{
#ifdef MAP_32BIT
    void* p = ::mmap(nullptr, length, prot, flags | MAP_32BIT, fd, offset);
    if (p != MAP_FAILED) {
        uint32_t a;
        // The last byte is tested, not the first, so the whole block must lie below 4 GB.
        if (toU32(static_cast<char*>(p) + length - 1, &a))
            return p;
        ::munmap(p, length);
    }
#endif
    // Probe fixed low addresses without replacing anything mapped there.
    for (uintptr_t hint = 0x10000000u; hint + length < 0xFFFF0000u; hint += 0x01000000u) {
        void* q = ::mmap(reinterpret_cast<void*>(hint), length, prot, flags | MAP_FIXED_NOREPLACE, fd, offset);
        if (q == MAP_FAILED)
            continue;
        if (q == reinterpret_cast<void*>(hint))
            return q;
        ::munmap(q, length);  // an old kernel took the hint as a hint
    }
    return MAP_FAILED;
}

namespace {

constexpr size_t kArenaSize = 8u << 20;
constexpr size_t kGrain = 16;

// Both maps are keyed by offset from base and guarded by lock. Together they cover the arena
// without overlap, and neighbouring free blocks are kept merged.
struct Arena {
    std::mutex lock;
    char* base = nullptr;
    std::map<size_t, size_t> free;  // offset -> size
    std::map<size_t, size_t> used;
    bool init()
    {
        if (base)
            return true;
        void* p = mapLow(kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return false;
        base = static_cast<char*>(p);
        free[0] = kArenaSize;
        return true;
    }
};

Arena& arena()
{
    static Arena* a = new Arena;  // never destroyed: used by threads that outlive main
    return *a;
}

}  // namespace

void* lowAlloc(size_t size)
{
    Arena& a = arena();
    std::lock_guard<std::mutex> g(a.lock);
    if (!a.init())
        return nullptr;
    // Rounded up to 16-byte steps: 20 becomes 32, and 0 still gets a block of 16. The first free
    // block that fits is split.
    size = (size + kGrain - 1) / kGrain * kGrain;
    if (size == 0)
        size = kGrain;
    for (auto it = a.free.begin(); it != a.free.end(); ++it) {
        if (it->second < size)
            continue;
        const size_t off = it->first;
        const size_t rest = it->second - size;
        a.free.erase(it);
        if (rest)
            a.free[off + size] = rest;
        a.used[off] = size;
        return a.base + off;
    }
    return nullptr;
}

// Null and offsets not in used are ignored. Freeing 32 bytes at 16 between free blocks {0: 16} and
// {48: 96} joins the later block first, then the earlier one, leaving {0: 144}.
void lowFree(void* p)
{
    if (!p)
        return;
    Arena& a = arena();
    std::lock_guard<std::mutex> g(a.lock);
    const size_t off = static_cast<size_t>(static_cast<char*>(p) - a.base);
    auto u = a.used.find(off);
    if (u == a.used.end())
        return;
    size_t size = u->second;
    a.used.erase(u);
    size_t start = off;
    auto next = a.free.lower_bound(off);
    if (next != a.free.end() && next->first == off + size) {
        size += next->second;
        next = a.free.erase(next);
    }
    if (next != a.free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            start = prev->first;
            size += prev->second;
            a.free.erase(prev);
        }
    }
    a.free[start] = size;
}

LowArg::LowArg(void* p, size_t size, bool copyIn, bool copyOut) : orig_(p), size_(size)
{
    if (!p) {
        ok_ = true;
        return;
    }
    if (toU32(p, &addr_) && toU32(static_cast<char*>(p) + (size ? size - 1 : 0), &addr_)) {
        // The range check left the address of the last byte in addr_, so the first is stored
        // again.
        toU32(p, &addr_);
        ok_ = true;
        return;
    }
    bounce_ = lowAlloc(size ? size : 1);
    if (!bounce_)
        return;
    // Without copyIn the block is zeroed, because arena memory is reused and may hold bytes of an
    // earlier argument.
    if (copyIn && size)
        std::memcpy(bounce_, p, size);
    else if (size)
        std::memset(bounce_, 0, size);
    copyOut_ = copyOut;
    ok_ = toU32(bounce_, &addr_);
}

LowArg::LowArg(const void* p, size_t size) : LowArg(const_cast<void*>(p), size, true, false) {}

// Results reach the caller's buffer only here, so that buffer must outlive this object and must
// not be read for results before.
LowArg::~LowArg()
{
    if (bounce_) {
        if (copyOut_ && size_)
            std::memcpy(orig_, bounce_, size_);
        lowFree(bounce_);
    }
}

}  // namespace coreipc
