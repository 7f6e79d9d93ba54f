// Where the writer's bytes reach its files. A test setting gives the files a disk
// with only so many bytes free: a write that would grow them further fails with
// ENOSPC after writing what still fits, as on a disk that fills.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

namespace ps {

// Bytes the files opened for writing may still grow by, in all; negative: no limit
// (the default). Rewriting bytes a file already holds takes none.
void SetWriteLimit(int64_t bytes);

// write(2) on a data file, within the limit.
ssize_t WriteFile(int descriptor, const void* data, size_t size);

// fopen(path, "w+b") of an index file; with a limit set, its writes count too.
FILE* OpenIndexFile(const char* path);

}  // namespace ps
