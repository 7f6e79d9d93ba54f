// Test fixture: a module simulator and a Windows directory of their own per
// test case, the stand-in HID library pointed at them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "usbdio/UsbDioDevice.h"
#include "usbdiosim/Simulator.h"

namespace usbdiotest {

namespace fs = std::filesystem;

inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline long long MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A directory of its own, removed afterwards; WINDIR and the simulator root point into it.
class SimEnvironment {
public:
    SimEnvironment()
    {
        std::string pattern = (fs::temp_directory_path() / "usbdio-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        m_dir = pattern;
        fs::create_directories(m_dir / "windows");
        setenv("WINDIR", (m_dir / "windows").c_str(), 1);
        setenv("USBDIOSIM_ROOT", (m_dir / "sim").c_str(), 1);
        setenv("KCAP_SIM_ADMIN", "1", 1);
    }
    ~SimEnvironment()
    {
        unsetenv("WINDIR");
        unsetenv("USBDIOSIM_ROOT");
        unsetenv("KCAP_SIM_ADMIN");
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    SimEnvironment(const SimEnvironment&) = delete;
    SimEnvironment& operator=(const SimEnvironment&) = delete;

    std::string Root() const { return (m_dir / "sim").string(); }
    std::string SettingsPath() const { return (m_dir / "windows" / "usbdio.ini").string(); }
    const fs::path& Dir() const { return m_dir; }

private:
    fs::path m_dir;
};

class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env = std::make_unique<SimEnvironment>();
        m_sim = std::make_unique<usbdiosim::Simulator>(m_env->Root());
        std::string error;
        ASSERT_TRUE(m_sim->Start(&error)) << error;
    }
    void TearDown() override
    {
        m_sim.reset();
        m_env.reset();
    }

    // Adds a module from its text form; returns its node name.
    std::string Add(const std::string& spec)
    {
        usbdiosim::ModuleSpec s;
        std::string error;
        if (!usbdiosim::ParseSpec(spec, &s, &error)) {
            ADD_FAILURE() << spec << ": " << error;
            return "";
        }
        const std::string node = m_sim->Add(s, &error);
        EXPECT_FALSE(node.empty()) << error;
        return node;
    }
    bool Fault(const std::string& id, const std::string& text)
    {
        usbdiosim::Fault f;
        std::string error;
        if (!usbdiosim::ParseFault(text, &f, &error)) {
            ADD_FAILURE() << text << ": " << error;
            return false;
        }
        return m_sim->AddFault(id, f);
    }

    // The default intervals, except that StartWorker waits for a worker
    // thread as long as a loaded machine may take to start it.
    static UsbDioDeviceTimings PatientTimings()
    {
        UsbDioDeviceTimings t;
        t.startWaitSteps = 500;
        return t;
    }

    // Intervals short enough that failing exchanges do not dominate a test.
    static UsbDioDeviceTimings FastTimings()
    {
        UsbDioDeviceTimings t = PatientTimings();
        t.transport.readTimeoutMs = 50;
        t.transport.transactLimitMs = 400;
        t.transport.pendingLimitMs = 50;
        return t;
    }

    std::unique_ptr<SimEnvironment> m_env;
    std::unique_ptr<usbdiosim::Simulator> m_sim;
};

}  // namespace usbdiotest
