// libFuzzer target: the version trailer of a boot image as the library reads
// it. Input: the whole image file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kcap/KcapDevice.h"

namespace {

std::string g_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/kcap-fuzz-trailer-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) {
        std::abort();
    }
    close(fd);
    g_file = pattern;
    std::atexit([] { unlink(g_file.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const kcap::FirmwareInfo fw = kcap::ReadFirmwareVersion(g_file);
    // The trailer is text of a fixed size: a version part never comes from
    // beyond it.
    volatile uint32_t sink = fw.version[0] + fw.version[1] + fw.version[2] + fw.version[3];
    (void)sink;
    return 0;
}
