// A scratch board root for the board program's fuzz targets: the board's
// files and device models, the control task not started (requests go
// straight to dispatch). Removed at exit.
#pragma once

#include "board_context.h"

#include "boardmodels/models.h"
#include "boardsys/sys.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kcapfuzz {

inline std::string& boardRoot()
{
    static std::string root;
    return root;
}

inline void makeBoardRoot()
{
    char pattern[] = "/tmp/kcap-fuzz-board-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        std::abort();
    boardRoot() = pattern;
    boardmodels::BoardFiles files;
    files.serial = "FUZZ0001";
    if (boardmodels::layoutBoardRoot(boardRoot(), files) != 0)
        std::abort();
    boardsys::setRoot(boardRoot());
    ::setenv("console_level", "0", 1);
    ::unsetenv("bios");
    ::setenv("TZ", "UTC0", 1);
    boardmodels::installWatchdog([] {});
    boardmodels::installGpio();
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(boardRoot(), ec);
    });
}

}  // namespace kcapfuzz
