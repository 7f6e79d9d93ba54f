// Stand-in for a board tool ("flashcp", "hwclock"): records each call and
// exits with a status a test scripts.
//
//   calls:  <KCAP_BOARD_ROOT>/var/log/<tool>.calls, one line of arguments per call
//   script: <KCAP_BOARD_ROOT>/var/lib/standin/<tool>, one line per call:
//           "<exit status> [<delay ms>]"; the last line holds for later calls;
//           no script: exit 0 at once.
// flashcp IMAGE DEVICE copies the board file IMAGE onto the board file DEVICE
// when its scripted status is 0, as the flash write would.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef KCAP_STANDIN_TOOL
#error "KCAP_STANDIN_TOOL names the tool"
#endif

namespace {

const std::string kTool = KCAP_STANDIN_TOOL;

std::vector<std::string> lines(const std::string& file)
{
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

bool copyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    if (!in)
        return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* rootEnv = std::getenv("KCAP_BOARD_ROOT");
    if (!rootEnv || !*rootEnv) {
        std::fprintf(stderr, "%s: KCAP_BOARD_ROOT is not set\n", kTool.c_str());
        return 2;
    }
    const std::string root = rootEnv;
    const std::string calls = root + "/var/log/" + kTool + ".calls";
    const size_t index = lines(calls).size();

    std::string args;
    for (int i = 1; i < argc; ++i)
        args += (i > 1 ? " " : "") + std::string(argv[i]);
    args += "\n";
    int fd = ::open(calls.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = ::write(fd, args.data(), args.size());
        (void)n;
        ::close(fd);
    }

    int status = 0;
    long delayMs = 0;
    const auto script = lines(root + "/var/lib/standin/" + kTool);
    if (!script.empty()) {
        std::istringstream l(script[index < script.size() ? index : script.size() - 1]);
        l >> status >> delayMs;
    }
    if (delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));

    if (status == 0 && kTool == "flashcp") {
        if (argc < 3 || argv[1][0] != '/' || argv[2][0] != '/') {
            std::fprintf(stderr, "usage: flashcp IMAGE DEVICE\n");
            return 1;
        }
        if (!copyFile(root + argv[1], root + argv[2])) {
            std::fprintf(stderr, "flashcp: %s\n", std::strerror(errno));
            return 1;
        }
    }
    return status;
}
