// The simulator program and the stand-in HID library across processes: a
// program built against the system's HID library finds and drives the
// simulated modules once the stand-in is put in front of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Runs a shell command; its standard output.
std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[512];
    size_t n = 0;
    // Reads to end of file before pclose, so a command with much output does not block on a full
    // pipe.
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    // pclose gives a wait status, not an exit code. It is unpacked below, with -1 for a command
    // that did not exit normally.
    const int rc = pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

// Gives each test its own temporary directory and simulator process. SetUp returns only once the
// simulator answers, and Ctl and Probe reach it through the same root path.
class StandInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "usbdiosim-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so it needs a writable string, and
        // m_dir is taken from it afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        fs::create_directories(m_dir / "windows");
        m_root = (m_dir / "sim").string();
        m_sim = fork();
        ASSERT_GE(m_sim, 0);
        if (m_sim == 0) {
            freopen("/dev/null", "w", stdout);
            // No shell stands between, so the quotes around First module reach the simulator as
            // typed. The layouts give SIM-B eight inputs and four outputs, and SIM-A four inputs
            // and two outputs.
            execl(USBDIOSIM_PATH, USBDIOSIM_PATH, "--root", m_root.c_str(), "--module",
                  "serial=SIM-B port=2 type=DIO-B layout=0*8,1*4", "--module",
                  "serial=SIM-A port=1 type=DIO-A name=\"First module\" protocol=legacy layout=1,0,0,1,0,0",
                  static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit keeps the forked copy from running the test
            // program's exit handlers and flushing its buffers a second time.
            _exit(127);
        }
        // Ready once it answers.
        bool up = false;
        for (int i = 0; i < 500 && !up; ++i) {
            int status = -1;
            up = Shell(Ctl("stats SIM-A"), &status).rfind("present 1", 0) == 0 && status == 0;
            if (!up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ASSERT_TRUE(up);
    }
    void TearDown() override
    {
        // m_sim is still -1 if SetUp stopped before the fork, and kill with -1 would signal every
        // process this user may signal.
        if (m_sim > 0) {
            Shell(Ctl("quit"));
            int status = 0;
            for (int i = 0; i < 300 && waitpid(m_sim, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            kill(m_sim, SIGKILL);
            waitpid(m_sim, &status, 0);
        }
        // With an error_code, a failed removal does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::string Ctl(const std::string& command) const
    {
        // The single quotes keep the command one argument, so it must not contain one itself.
        // Error output is merged in because the test compares those messages too.
        return std::string(USBDIOSIM_PATH) + " --root " + m_root + " --ctl '" + command + "' 2>&1";
    }
    // The probe with the stand-in in front, or with the system's library only.
    std::string Probe(const std::string& args, bool standIn, int* status = nullptr) const
    {
        // These assignments apply to the probe's process alone. WINDIR points at the temporary
        // directory, where the test later looks for usbdio.ini.
        std::string env = "USBDIOSIM_ROOT=" + m_root + " WINDIR=" + (m_dir / "windows").string() + " KCAP_SIM_ADMIN=1 ";
        if (standIn) {
            env += "LD_LIBRARY_PATH=" + std::string(STANDIN_DIR) + " ";
        }
        return Shell(env + USBDIO_PROBE_PATH + " " + args, status);
    }

    fs::path m_dir;
    std::string m_root;
    pid_t m_sim = -1;
};

TEST_F(StandInTest, ProgramFindsAndDrivesTheSimulatedModules)
{
    // The system's library knows nothing of them.
    EXPECT_EQ(Probe("list", false), "0 modules\n");
    const std::string listed = Probe("list", true);
    EXPECT_EQ(listed, "SIM-A 0 DIO-A \"First module\" 4 2\nSIM-B 0 DIO-B \"USB Digital I/O\" 8 4\n2 modules\n");
    // The discovery recorded both in the settings file.
    EXPECT_NE(Shell("cat " + (m_dir / "windows" / "usbdio.ini").string()).find("serial=SIM-B"), std::string::npos);

    int status = -1;
    // Output 1 is the second output. SIM-B's eight inputs take points 0 to 7, so it is point 9.
    // The probe asks for state 0, and the simulator is expected to show value 1.
    EXPECT_EQ(Probe("output SIM-B 1 0", true, &status), "sent\n");
    EXPECT_EQ(status, 0);
    const std::string outputs = Shell(Ctl("outputs SIM-B"));
    EXPECT_NE(outputs.find(" 9=1"), std::string::npos) << outputs;
    EXPECT_NE(outputs.find("point 9 value 1"), std::string::npos) << outputs;

    // Held by the simulator: busy for everyone else; unplugged: gone.
    EXPECT_EQ(Shell(Ctl("hold SIM-A")), "ok\n");
    EXPECT_EQ(Probe("output SIM-A 0 1", true), "open failed: Device is busy\n");
    EXPECT_EQ(Shell(Ctl("release SIM-A")), "ok\n");
    EXPECT_EQ(Shell(Ctl("unplug SIM-A")), "ok\n");
    // SIM-B alone is listed, although the settings file has recorded both modules by now.
    EXPECT_EQ(Probe("list", true), "SIM-B 0 DIO-B \"USB Digital I/O\" 8 4\n1 modules\n");
    EXPECT_EQ(Shell(Ctl("replug SIM-A")), "ok\n");
    EXPECT_EQ(Shell(Ctl("bogus")), "error unknown command bogus\n");
    EXPECT_EQ(Shell(Ctl("fault SIM-A sideways")).rfind("error", 0), 0u);
}

}  // namespace
