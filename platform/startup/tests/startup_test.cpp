// The board start-up in a program of its own: the models and the endpoint
// node chosen by the environment are there when main begins, the threads
// they started leave SIGTERM to main, and main's signal mask is its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

#ifdef KCAP_STARTUP_PROBE

namespace {

namespace fs = std::filesystem;

constexpr size_t kWindow = 1 << 20;
constexpr size_t kControlAndUser = 2 * 4096;

class BoardStartup : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kcapstartup-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/board/dev");
        std::ofstream(dir_ + "/shared", std::ios::binary).close();
        fs::resize_file(dir_ + "/shared", 2 * kWindow + kControlAndUser);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Runs the probe with the environment given; its standard output, and its
    // exit status in *status.
    std::string probe(const std::string& environment, int* status)
    {
        const std::string cmd = "env -u KCAP_SIM_ROOT -u KCAP_PCIE_FUNCTION -u KCAP_ENDPOINT_FILE -u ALSA_CONFIG_PATH KCAP_BOARD_ROOT=" +
                                dir_ + "/board " + environment + " " + KCAP_STARTUP_PROBE + " 2>/dev/null";
        std::string out;
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p)
            return out;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        const int st = ::pclose(p);
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return out;
    }

    std::string dir_;
};

TEST_F(BoardStartup, ModelsAndEndpointAreInPlaceAtMain)
{
    struct Case {
        const char* name;
        std::string environment;
        std::string endpoint;
    } cases[] = {
        {"shared-file endpoint", "KCAP_ENDPOINT_FILE=" + dir_ + "/shared", "endpoint: " + std::to_string(kWindow)},
        {"no endpoint asked for", "", "endpoint: none"},
        {"a function that does not exist", "KCAP_SIM_ROOT=" + dir_ + "/nosim KCAP_PCIE_FUNCTION=0", "endpoint: none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = -1;
        const std::string out = probe(c.environment, &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("main blocks SIGTERM: no\n"), std::string::npos) << out;
        EXPECT_NE(out.find("watchdog: model\n"), std::string::npos) << out;
        EXPECT_NE(out.find(c.endpoint + "\n"), std::string::npos) << out;
    }
}

// A thread the start-up made before main (the endpoint node starts none of
// its own) must not be the one SIGTERM goes to.
TEST_F(BoardStartup, ThreadsStartedBeforeMainBlockSigterm)
{
    int status = -1;
    const std::string out = probe("KCAP_ENDPOINT_FILE=" + dir_ + "/shared", &status);
    EXPECT_NE(out.find("threads: "), std::string::npos) << out;
    EXPECT_EQ(out.find("takes SIGTERM"), std::string::npos) << out;
    EXPECT_EQ(status, 0) << out;
}

// ALSA finds the configuration of the board root named in the environment,
// unless the starter named one.
TEST_F(BoardStartup, AlsaReadsTheBoardRootsConfiguration)
{
    struct Case {
        std::string environment;
        std::string alsa;
    } cases[] = {
        {"", dir_ + "/board/etc/asound.conf"},
        {"ALSA_CONFIG_PATH=" + dir_ + "/chosen.conf", dir_ + "/chosen.conf"},
        {"KCAP_BOARD_ROOT=", "unset"},  // no root named: ALSA is left alone
    };
    for (const Case& c : cases) {
        int status = -1;
        const std::string out = probe(c.environment, &status);
        EXPECT_NE(out.find("alsa: " + c.alsa + "\n"), std::string::npos) << out;
    }
}

}  // namespace

#endif
