// libFuzzer target: the bootloader image in the board's root file system as
// the board reads its length, load address and metadata. Input: the file.
#include "FuzzBoard.h"
#include "bootloader.h"

#include <cstdint>
#include <filesystem>
#include <fstream>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kcapfuzz::makeBoardRoot();
    std::filesystem::create_directories(std::filesystem::path(boardsys::path(kcap::kBootloaderImage)).parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        std::ofstream out(boardsys::path(kcap::kBootloaderImage), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    kcap::message::MsgBootloadUpdate_t info{};
    const int r = kcap::getBootloaderInfo(info);
    if (r != 0 && info.valid != 0)
        __builtin_trap();  // a refused image is never valid
    return 0;
}
