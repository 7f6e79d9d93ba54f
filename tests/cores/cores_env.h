// The process of a cores test, set up as the board program is: one board root
// and one set of cores for the whole process. The cores start at the first
// set-up and keep running across System_init / System_deInit cycles.
#pragma once

#include "system_priv.h"

#include "boardmodels/i2c.h"
#include "boardmodels/video_decoders.h"
#include "boardsys/sys.h"
#include "coreipc/kernel.h"
#include "osa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace corestest {

// What a test process asks of its cores.
struct CoresSetup {
    std::string name;    // the board root is /tmp/cores-<name>-XXXXXX
    std::string params;  // COREIPC_PARAMS of the cores
    // Before the cores start: the test's own classes for link kinds.
    std::function<void()> registerKinds = {};
    // The kernel's options past the board root (regions and the like).
    std::function<void(coreipc::KernelOptions&)> kernelOptions = {};
    // A TW2868 decoder chip at I2C bus 2, address 0x28, for the capture link.
    bool decoderChip = false;
};

// The board root of the process: created by the environment, removed at its end.
inline std::string& root()
{
    static std::string r;
    return r;
}

class CoresEnv : public ::testing::Environment {
public:
    explicit CoresEnv(CoresSetup setup) : setup_(std::move(setup)) {}

    void SetUp() override
    {
        std::string tmpl = "/tmp/cores-" + setup_.name + "-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root() = tmpl;
        boardsys::setRoot(root());
        std::filesystem::create_directories(root() + "/etc");
        setenv("COREIPC_PARAMS", setup_.params.c_str(), 1);
        if (setup_.registerKinds)
            setup_.registerKinds();
        coreipc::uninstallKernel();
        coreipc::KernelOptions opt;
        opt.boardRoot = root();
        if (setup_.kernelOptions)
            setup_.kernelOptions(opt);
        ASSERT_NE(coreipc::installKernel(opt), nullptr);
        OSA_setAssertWait(0);
        System_ipcSetOpenRetryDelay(20);
        if (setup_.decoderChip && !boardmodels::i2cDevice(2, 0x28)) {
            ASSERT_EQ(boardmodels::attachVideoDecoder(boardmodels::VideoDecoderKind::Tw2868, 0x28, 0), 0);
        }
    }
    void TearDown() override
    {
        coreipc::uninstallKernel();
        unsetenv("COREIPC_PARAMS");
        std::error_code ec;
        std::filesystem::remove_all(root(), ec);
    }

private:
    CoresSetup setup_;
};

// Registers the process's environment with GoogleTest.
inline ::testing::Environment* addCoresEnv(CoresSetup setup)
{
    return ::testing::AddGlobalTestEnvironment(new CoresEnv(std::move(setup)));
}

}  // namespace corestest
