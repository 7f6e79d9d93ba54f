/*
 * Claims a board root folder for this process by taking non-blocking exclusive flock locks on the
 * device nodes under its dev folder, so that two programs do not drive one virtual board. Before
 * that, a static object checks KCAP_BOARD_ROOT and, when it is unset or empty, points it at a
 * fresh scratch folder that is removed at exit. The claim returns an empty string on success and
 * otherwise a message, which names the lock's holder as far as /proc/locks reveals it.
 */
#include "board_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace mfwusecase {

namespace {

// The node the board's platform start-up creates for the PCIe endpoint.
const char kEndpointNode[] = "kcap_ep0";

// "process 4711 (kcapapp)" for the process holding an exclusive lock on the
// file, from /proc/locks; "another process" when it cannot be found.
std::string lockHolder(const struct stat& st)
{
    std::ifstream locks("/proc/locks");
    std::string line;
    long found = -1;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string slot, kind, mode, access, pid, file;
        // A second field of "->" marks a process still waiting for a lock, not its holder.
        if (!(in >> slot >> kind) || kind == "->" || !(in >> mode >> access >> pid >> file) || kind != "FLOCK")
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // Device numbers are hexadecimal and the inode decimal: "08:02:1234" gives major 8, minor
        // 2, inode 1234.
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3 || inode != st.st_ino)
            continue;
        found = std::strtol(pid.c_str(), nullptr, 10);
        if (major == ::major(st.st_dev) && minor == ::minor(st.st_dev))
            break;  // exact; an inode-only match stays a candidate
    }
    if (found <= 0)
        return "another process";
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(found) + "/comm"), name);
    return "process " + std::to_string(found) + (name.empty() ? "" : " (" + name + ")");
}

struct UnnamedRoot {
    UnnamedRoot()
    {
        const char* named = std::getenv("KCAP_BOARD_ROOT");
        if (named && *named)
            return;
        // Set before mkdtemp, so the root counts as unnamed even if no scratch folder can be made.
        wasNamed = false;
        char tmpl[] = "/tmp/mfwusecase-unnamed-XXXXXX";
        if (!::mkdtemp(tmpl))
            return;
        scratch = tmpl;
        owner = ::getpid();
        ::setenv("KCAP_BOARD_ROOT", tmpl, 1);
    }
    ~UnnamedRoot()
    {
        // A forked child inherits this object; the pid check keeps its exit from deleting the
        // parent's folder.
        if (scratch.empty() || ::getpid() != owner)
            return;
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }
    bool wasNamed = true;
    std::string scratch;
    pid_t owner = 0;
};

// Constructed before the platform start-up's initialiser (default priority), destroyed after it.
UnnamedRoot gUnnamedRoot __attribute__((init_priority(101)));

}  // namespace

bool boardRootNamed() { return gUnnamedRoot.wasNamed; }

// *taken becomes true only when another open of a node holds the lock; other failures return a
// message with it false. Locks gained before a failure stay held.
std::string claimBoardRoot(const std::string& root, bool* taken)
{
    *taken = false;
    struct stat rootStat {};
    if (::stat(root.c_str(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode))
        return "KCAP_BOARD_ROOT names no folder: " + root;
    const std::string dev = root + "/dev";
    if (::mkdir(dev.c_str(), 0755) != 0 && errno != EEXIST)
        return "cannot make " + dev + ": " + std::strerror(errno);
    std::vector<std::string> nodes;
    if (DIR* d = ::opendir(dev.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::strstr(e->d_name, "kcap") != nullptr)
                nodes.push_back(e->d_name);
        ::closedir(d);
    }
    // With no node present there would be nothing to lock, so the default one is created by the
    // open below.
    if (nodes.empty())
        nodes.push_back(kEndpointNode);
    // Claimants that see the same names meet at the same first node, so they cannot each lock a
    // different one and both fail.
    std::sort(nodes.begin(), nodes.end());
    for (const std::string& name : nodes) {
        const std::string path = dev + "/" + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            continue;  // not a node of the virtual board
        // Held open (and locked) until the process ends.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return "cannot open " + path + " to see whether a board program runs there: " + std::strerror(errno);
        // The lock belongs to this open file, so a second claim of the same root within one
        // process also finds it taken.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved first because fstat and close may overwrite errno; fstat then supplies the
            // inode that lockHolder looks for, even if open has just created the file.
            const int err = errno;
            ::fstat(fd, &st);
            ::close(fd);
            if (err != EWOULDBLOCK)
                return "cannot lock " + path + ": " + std::strerror(err);
            *taken = true;
            return "a board program runs in " + root + ": " + lockHolder(st) + " holds its board device " + path +
                   ". Stop it first (kcapsim --ctl stop N), or use a board root of 'kcapsim --no-board-programs'";
        }
    }
    return {};
}

}  // namespace mfwusecase
