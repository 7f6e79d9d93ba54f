// The processor set-up hook: run once per process, on the first set-up, with
// its parameter text. Each case runs in a child process of its own, since
// the first set-up is a matter of the whole process.
#include "kcap/platform/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using kcap::platform::runProcessorSetupHook;
using kcap::platform::setProcessorSetupHook;

// Exits with 0 when check holds, else 1.
#define EXPECT_IN_CHILD(check) EXPECT_EXIT(std::exit((check) ? 0 : 1), ::testing::ExitedWithCode(0), "")

TEST(ProcessorSetupHook, RunsOnTheFirstSetUpOnlyWithItsParameters)
{
    EXPECT_IN_CHILD([] {
        int calls = 0;
        std::string seen;
        setProcessorSetupHook([&](const std::string& p) {
            ++calls;
            seen = p;
        });
        const bool first = runProcessorSetupHook("cores=2 rate=30");
        const bool second = runProcessorSetupHook("other");
        return first && !second && calls == 1 && seen == "cores=2 rate=30";
    }());
}

TEST(ProcessorSetupHook, LateOrMissingHookIsNotRun)
{
    EXPECT_IN_CHILD([] {
        const bool none = runProcessorSetupHook("a");
        int calls = 0;
        setProcessorSetupHook([&](const std::string&) { ++calls; });
        const bool late = runProcessorSetupHook("b");
        return !none && !late && calls == 0;
    }());
}

TEST(ProcessorSetupHook, ALaterRegistrationReplacesAnEarlierOne)
{
    EXPECT_IN_CHILD([] {
        std::string who;
        setProcessorSetupHook([&](const std::string&) { who += "first"; });
        setProcessorSetupHook([&](const std::string&) { who += "second"; });
        runProcessorSetupHook("");
        return who == "second";
    }());
}

TEST(ProcessorSetupHook, AnExceptionOfTheHookEndsThere)
{
    EXPECT_IN_CHILD([] {
        setProcessorSetupHook([](const std::string&) { throw std::runtime_error("no cores"); });
        return runProcessorSetupHook("x") && !runProcessorSetupHook("y");
    }());
}

}  // namespace
