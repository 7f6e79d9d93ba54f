// Addresses in CoreIpc records (ipc/abi.h) are 32 bits wide. Every pointer
// <-> u32 conversion on either side of the driver goes through these helpers,
// which refuse (never truncate) a pointer that does not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>

namespace coreipc {

// True and *out set when p fits in 32 bits (null gives 0).
bool toU32(const void* p, uint32_t* out);
// The pointer of a 32-bit address (0 gives null).
void* fromU32(uint32_t a);

// Memory below 4 GiB for records and texts whose addresses travel in 32-bit
// words. Thread-safe; null when the arena is exhausted.
void* lowAlloc(size_t size);
void lowFree(void* p);
// Maps length bytes of fd at offset below 4 GiB; MAP_FAILED on failure.
void* mapLow(size_t length, int prot, int flags, int fd, off_t offset);

// A pointer argument of a driver command. Pointers that already fit are passed
// as they are; others are bounced through low memory: size bytes copied in
// when copyIn, copied back to the caller's buffer on destruction when copyOut.
class LowArg {
public:
    LowArg(void* p, size_t size, bool copyIn = true, bool copyOut = true);
    LowArg(const void* p, size_t size);  // in only
    ~LowArg();
    LowArg(const LowArg&) = delete;
    LowArg& operator=(const LowArg&) = delete;
    // False when no 32-bit address could be had.
    bool ok() const { return ok_; }
    uint32_t addr() const { return addr_; }
    void* ptr() const { return fromU32(addr_); }

private:
    void* orig_ = nullptr;
    void* bounce_ = nullptr;
    size_t size_ = 0;
    bool copyOut_ = false;
    bool ok_ = false;
    uint32_t addr_ = 0;
};

}  // namespace coreipc
