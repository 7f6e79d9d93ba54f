// Starting the board program of one function once its board has booted.
#include "boardmodels/models.h"

#include "boardaudio/audio.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace boardmodels {

pid_t startBoardProgram(const BoardProgram& p)
{
    const std::string exe = p.root + kBoardProgram;
    if (::access(exe.c_str(), X_OK) != 0)
        return -ENOENT;
    BoardFiles files = p.files;
    if (int r = layoutBoardRoot(p.root, files))
        return r;
    // Everything the child needs is built before the fork.
    std::vector<std::string> env = {
        "KCAP_BOARD_ROOT=" + p.root,
        "KCAP_SIM_ROOT=" + p.simRoot,
        "KCAP_PCIE_FUNCTION=" + std::to_string(p.function),
        // ALSA reads the board root's configuration only: its sound devices.
        "ALSA_CONFIG_PATH=" + p.root + boardaudio::kAsoundConf,
    };
    // The boot loader tells the program its version; a flash without one
    // leaves "bios" unset.
    const std::string bios = files.bios.empty() ? bootloaderVersion(p.root + kFlash) : files.bios;
    if (!bios.empty())
        env.push_back("bios=" + bios);
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("KCAP_BOARD_ROOT=", 0) != 0 && v.rfind("KCAP_SIM_ROOT=", 0) != 0 &&
            v.rfind("KCAP_PCIE_FUNCTION=", 0) != 0 && v.rfind("KCAP_ENDPOINT_FILE=", 0) != 0 &&
            v.rfind("ALSA_CONFIG_PATH=", 0) != 0 && v.rfind("bios=", 0) != 0)
            env.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = ::open(p.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0)
        return -errno;
    // SIGTERM is blocked from before the fork: the board program takes it
    // with sigwait in main, and a stop that comes while it still starts
    // stays pending for that instead of killing it half-way.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &old);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        const int err = errno;
        ::close(out);
        return -err;
    }
    if (pid == 0) {
        // The board program ends with the thread that started it (the virtual PC's).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::sigprocmask(SIG_SETMASK, &term, nullptr);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        ::execve(exe.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(out);
    return pid;
}

int stopBoardProgram(pid_t pid, int waitMs)
{
    if (pid <= 0)
        return -1;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid)
        return st;
    ::kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return st;
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return st;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace boardmodels
