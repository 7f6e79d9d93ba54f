// Linked into the test programs that carry the board start-up. Before any
// board code runs (the start-up's models read the board root when they are
// installed), the process names a board root of its own: a new, empty folder
// in KCAP_BOARD_ROOT, removed when the process ends. The start-up then never
// falls back to the board root of a virtual PC the user runs. A test lays
// out the root it works in and names it with boardsys::setRoot.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

struct TestBoardRoot {
    TestBoardRoot()
    {
        char tmpl[] = "/tmp/kcap-test-board-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            std::fprintf(stderr, "test board root: cannot make %s: %s\n", tmpl, std::strerror(errno));
            std::abort();
        }
        dir = tmpl;
        owner = ::getpid();
        ::setenv("KCAP_BOARD_ROOT", tmpl, 1);
    }
    ~TestBoardRoot()
    {
        // A forked child that exits normally leaves the folder to its parent.
        if (::getpid() != owner)
            return;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    pid_t owner = 0;
};

// Constructed before the start-up's initialiser (default priority), destroyed after it.
TestBoardRoot gTestBoardRoot __attribute__((init_priority(101)));

}  // namespace
