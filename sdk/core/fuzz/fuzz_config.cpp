// libFuzzer target: "kcap.conf" as the library reads it, the library's own
// settings (at open) and every board's subtree (after the boards started).
// Input: the whole file.
#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "../tests/SdkTestSupport.h"
#include "kcap/SdkObject.h"

namespace {

std::string g_conf;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A library opened over two scripted boards; the configuration file is
    // rewritten for every input.
    static const boost::filesystem::path dir =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kcap-fuzz-config-%%%%-%%%%");
    boost::filesystem::create_directories(dir);
    g_conf = (dir / "kcap.conf").string();
    std::ofstream(g_conf) << "<kcapsdk/>";
    auto backend = std::make_shared<kcaptest::FakeBackend>();
    backend->directory = dir.string();
    backend->functions = {kcaptest::Function("f0", 0x8008, "S1"), kcaptest::Function("f1", 0x8016, "S2")};
    kcap::SetDeviceBackend(backend);
    auto& sdk = kcap::SDK_object::Instance();
    // The library reads the board subtrees on its monitor thread before that thread's periodic
    // work begins; here this thread reads them for every input, so the monitor waits out the run
    // rather than read the capabilities those subtrees rewrite.
    sdk.SetMonitorPeriodMs(3600000);
    kCAPSystemParams_t p = kcaptest::DefaultParams();
    p.logLevel = 0;
    std::snprintf(p.configFile, sizeof p.configFile, "%s", g_conf.c_str());
    if (sdk.Open(p, 5000) != 0) {
        std::fprintf(stderr, "fuzz_config: the library does not open\n");
        std::abort();
    }
    boost::log::core::get()->set_logging_enabled(false);
    std::atexit([] {
        kcap::SDK_object::Instance().Close();
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        std::ofstream out(g_conf, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto& sdk = kcap::SDK_object::Instance();
    sdk.LoadConfiguration(0);
    sdk.LoadConfiguration(1);
    return 0;
}
