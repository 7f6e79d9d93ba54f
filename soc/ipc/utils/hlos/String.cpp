/*
 * String helpers, some of them plain wrappers of the C library, plus small process and thread
 * queries. The comparison, hex and hash routines follow their own conventions, so the standard
 * functions cannot simply replace them.
 */
#include "ipc/Osal.h"

#include <cstring>
#include <pthread.h>
#include <unistd.h>

uint32_t String_len(const char* s) { return s ? static_cast<uint32_t>(std::strlen(s)) : 0; }
char* String_cpy(char* dst, const char* src) { return std::strcpy(dst, src); }
char* String_cat(char* dst, const char* src) { return std::strcat(dst, src); }
char* String_ncpy(char* dst, const char* src, uint32_t n) { return std::strncpy(dst, src, n); }

// Length decides first and bytes only break ties, so "b" sorts before "aa". Null and an empty
// string compare equal.
int32_t String_cmp(const char* a, const char* b)
{
    const uint32_t la = String_len(a), lb = String_len(b);
    if (la != lb)
        return la > lb ? 1 : -1;
    for (uint32_t i = 0; i < la; ++i) {
        const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        if (ca != cb)
            return ca > cb ? 1 : -1;
    }
    return 0;
}

// Identical pointers return before any read, so two nulls are equal; otherwise both must be
// readable up to n bytes or a shared terminator.
int32_t String_ncmp(const char* a, const char* b, uint32_t n)
{
    if (a == b)
        return 0;
    for (uint32_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        if (ca != cb)
            return int32_t(ca) - int32_t(cb);
        if (ca == 0)
            break;
    }
    return 0;
}

// Writes the lowest digit first, so 0x1234ABCD becomes DCBA4321. It fills exactly 8 characters and
// adds no terminator.
int32_t String_hexToStr(char* buf, uint32_t value)
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 8; ++i) {
        buf[i] = digits[value & 0xF];
        value >>= 4;
    }
    return 8;
}

namespace {

// The byte-wise lookup table of the reflected CRC-32 polynomial.
struct Crc32Table {
    uint32_t t[256];
    Crc32Table()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};

}  // namespace

uint32_t String_hash(const char* s)
{
    static const Crc32Table table;
    const uint32_t len = String_len(s);
    if (len == 0)
        return 0;
    // Starts from the length and mixes each character in after the table step, so the result is
    // not a standard CRC-32. For "A" the hash goes from 1 to t[1] ^ 0x41.
    uint32_t hash = len;
    for (uint32_t i = 0; i < len; ++i)
        hash = (hash >> 8) ^ table.t[hash & 0xFF] ^ static_cast<unsigned char>(s[i]);
    return hash;
}

uint32_t Osal_getPid() { return static_cast<uint32_t>(::getpid()); }
uintptr_t Osal_getThreadId() { return static_cast<uintptr_t>(pthread_self()); }
uint32_t Osal_isZero(uint32_t v) { return v == 0 ? 1 : 0; }
