// libFuzzer target: the container reader on an arbitrary data file and index.
// Input: a 4-byte little-endian length n, then n bytes of data file, then the
// index file (none when nothing follows: scan mode).
#include "../tests/ExerciseReader.h"

#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size < 4) {
        return 0;
    }
    uint32_t dataSize = 0;
    std::memcpy(&dataSize, input, 4);
    input += 4;
    size -= 4;
    dataSize = static_cast<uint32_t>(std::min<size_t>(dataSize, size));

    const int fd = memfd_create("ps-data", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    if (dataSize != 0 && write(fd, input, dataSize) != static_cast<ssize_t>(dataSize)) {
        close(fd);
        return 0;
    }
    const size_t indexSize = size - dataSize;
    // The index goes to a memory stream of exactly its size.
    void* indexCopy = nullptr;
    FILE* index = nullptr;
    if (indexSize != 0) {
        indexCopy = std::malloc(indexSize);
        std::memcpy(indexCopy, input + dataSize, indexSize);
        index = fmemopen(indexCopy, indexSize, "rb");
    }
    {
        PsFile reader;
        // The reader owns the descriptor and the stream from here on and closes both.
        if (reader.OpenRead(fd, index, 0, 0) == kPsOk) {
            pstest::ExerciseReader(reader, 64);
        }
    }
    std::free(indexCopy);
    return 0;
}
