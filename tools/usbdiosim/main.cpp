// usbdiosim: simulated USB digital-I/O modules for the stand-in HID library.
//
//   usbdiosim [--root DIR] [--module SPEC]... [--modules FILE]
//   usbdiosim --ctl COMMAND [--root DIR]
//
// The root defaults to $USBDIOSIM_ROOT, else $KCAP_SIM_ROOT/usbdio. A SPEC is
// one module: key=value items separated by blanks (serial pid product
// manufacturer location=none pci bus port protocol=extended|legacy type
// firmware flags value wdreset block-serial name hardware crc=good|bad
// block-preamble=good|bad layout values autoreport reportcode); FILE holds
// one SPEC per line. The simulator runs until SIGINT, SIGTERM or "quit".
//
// Commands: list | add SPEC | unplug ID | replug ID | hold ID | release ID |
// set ID POINT VALUE | input ID N VALUE | get ID POINT | outputs ID |
// fault ID KIND [count=N] [cmd=C] [ARG] | clear ID | stream ID on|off [MS] |
// autoreport ID on|off | status ID CODE | report ID | raw ID HEXBYTES | stats ID | quit
// with ID a node name (hidraw0) or a USB serial number; fault kinds silent,
// short, nopreamble, badcheck [0: no good reply behind], wrongcmd, status CODE,
// late MS, unsolicited K.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "hidsim/hidsim.h"
#include "usbdiosim/Simulator.h"

namespace {

const char kUsage[] =
    "usage: usbdiosim [--root DIR] [--module SPEC]... [--modules FILE]\n"
    "       usbdiosim --ctl COMMAND [--root DIR]\n"
    "\n"
    "Simulates USB digital-I/O modules for the stand-in HID library under DIR (default\n"
    "$USBDIOSIM_ROOT, else $KCAP_SIM_ROOT/usbdio) until SIGINT, SIGTERM or --ctl quit.\n"
    "A SPEC is one module, key=value items separated by blanks (serial=KD-0001\n"
    "layout=0*8,1*8 ...); FILE holds one SPEC per line. --ctl sends COMMAND to the\n"
    "simulator running under DIR and prints its answer (list, add SPEC, unplug ID,\n"
    "input ID N VALUE, fault ID KIND, ...: the list is at the top of\n"
    "tools/usbdiosim/main.cpp). Exit status 1 when the simulator cannot start or a\n"
    "command fails, 2 for a bad option or module.\n";

int BadUsage(const std::string& what)
{
    std::fprintf(stderr, "usbdiosim: %s\nTry 'usbdiosim --help'.\n", what.c_str());
    return 2;
}

int RunControl(const std::string& root, const std::string& command)
{
    const std::string sock = root + "/" + hidsim::kSocketName;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "usbdiosim: socket path too long\n");
        return 1;
    }
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "usbdiosim: no simulator at %s\n", sock.c_str());
        if (fd >= 0) {
            ::close(fd);
        }
        return 1;
    }
    const std::string hello = "ctl " + command;
    std::vector<char> answer(1 << 20);
    ssize_t n = -1;
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
        n = ::recv(fd, answer.data(), answer.size(), 0);
    }
    ::close(fd);
    if (n <= 0) {
        std::fprintf(stderr, "usbdiosim: no answer\n");
        return 1;
    }
    std::fwrite(answer.data(), 1, static_cast<size_t>(n), stdout);
    return std::strncmp(answer.data(), "error", 5) == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string root = hidsim::Root();
    std::string ctl;
    bool haveCtl = false;
    std::vector<std::string> specs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&](const char* what) -> std::string {
            if (i + 1 >= argc) {
                std::exit(BadUsage(std::string("option ") + what + " needs a value"));
            }
            return argv[++i];
        };
        if (a == "--root") {
            root = next("--root");
        } else if (a == "--module") {
            specs.push_back(next("--module"));
        } else if (a == "--modules") {
            std::ifstream in(next("--modules"));
            if (!in) {
                std::fprintf(stderr, "usbdiosim: cannot read %s\n", argv[i]);
                return 2;
            }
            std::string line;
            while (std::getline(in, line)) {
                if (line.find_first_not_of(" \t\r") != std::string::npos && line[line.find_first_not_of(" \t")] != '#') {
                    specs.push_back(line);
                }
            }
        } else if (a == "--ctl") {
            ctl = next("--ctl");
            haveCtl = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            return BadUsage("unknown option " + a);
        } else {
            return BadUsage("unexpected argument " + a);
        }
    }
    if (haveCtl) {
        return RunControl(root, ctl);
    }

    // Signals are taken by this thread only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    usbdiosim::Simulator sim(root);
    for (const std::string& text : specs) {
        usbdiosim::ModuleSpec spec;
        std::string error;
        if (!usbdiosim::ParseSpec(text, &spec, &error) || sim.Add(spec, &error).empty()) {
            std::fprintf(stderr, "usbdiosim: module '%s': %s\n", text.c_str(), error.c_str());
            return 2;
        }
    }
    std::string error;
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "usbdiosim: %s\n", error.c_str());
        return 1;
    }
    std::printf("usbdiosim: %zu module(s) under %s\n", specs.size(), root.c_str());
    std::fflush(stdout);
    const timespec slice{0, 200 * 1000 * 1000};
    while (!sim.QuitRequested()) {
        if (sigtimedwait(&stopSignals, nullptr, &slice) > 0) {
            break;
        }
    }
    sim.Stop();
    return 0;
}
