// The writer's file seam: plain system calls, or a disk with a byte limit.
#include "pscontainer/PsFileIo.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ps {
namespace {

// Bytes still free, shared by the data and index files; -1 switches the limit off.
std::atomic<int64_t> g_free{-1};

// Writes at most what the limit leaves of a write that grows the file.
ssize_t LimitedWrite(int fd, const void* data, size_t size)
{
    const int64_t free = g_free.load();
    if (free < 0) {
        return ::write(fd, data, size);
    }
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    // Without a position or size the growth cannot be worked out, so the write goes through
    // unlimited.
    if (at < 0 || ::fstat(fd, &st) != 0) {
        return ::write(fd, data, size);
    }
    const int64_t end = static_cast<int64_t>(at) + static_cast<int64_t>(size);
    const int64_t growth = end > st.st_size ? end - st.st_size : 0;
    size_t allowed = size;
    // Only the growing part is cut. Writing 20 bytes at 90 in a 100-byte file with 4 free grows it
    // by 10, so 14 are allowed: 10 rewritten, 4 new.
    if (growth > free) {
        allowed = size - static_cast<size_t>(growth - free);
        if (allowed == 0) {
            errno = ENOSPC;
            return -1;
        }
    }
    const ssize_t n = ::write(fd, data, allowed);
    if (n > 0) {
        // Charges what was really written past the old end, which may be less than was allowed.
        const int64_t grown = at + n > st.st_size ? at + n - st.st_size : 0;
        g_free.fetch_sub(grown);
    }
    return n;
}

// The cookie is the descriptor number itself, stored in the pointer, so there is nothing to
// allocate or free.
ssize_t CookieRead(void* cookie, char* buffer, size_t size)
{
    return ::read(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buffer, size);
}

// A write cut by the limit comes back short; the next turn then fails and sets ENOSPC.
ssize_t CookieWrite(void* cookie, const char* buffer, size_t size)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
    size_t done = 0;
    while (done < size) {
        const ssize_t n = LimitedWrite(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // stdio takes a short count as the error; errno tells which.
            return done != 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int CookieSeek(void* cookie, off64_t* position, int whence)
{
    const off_t at = ::lseek(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), *position, whence);
    if (at < 0) {
        return -1;
    }
    *position = at;
    return 0;
}

int CookieClose(void* cookie)
{
    return ::close(static_cast<int>(reinterpret_cast<intptr_t>(cookie)));
}

}  // namespace

// Replaces what was left of an earlier limit.
void SetWriteLimit(int64_t bytes)
{
    g_free.store(bytes < 0 ? -1 : bytes);
}

ssize_t WriteFile(int descriptor, const void* data, size_t size)
{
    return LimitedWrite(descriptor, data, size);
}

FILE* OpenIndexFile(const char* path)
{
    // The choice is made once, at opening: a plain stream stays unlimited even if a limit is set
    // later.
    if (g_free.load() < 0) {
        return std::fopen(path, "w+b");
    }
    const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    static const cookie_io_functions_t kFunctions = {CookieRead, CookieWrite, CookieSeek, CookieClose};
    FILE* stream = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "w+b", kFunctions);
    // No stream took over the descriptor, so it is closed here.
    if (stream == nullptr) {
        ::close(fd);
    }
    return stream;
}

}  // namespace ps
