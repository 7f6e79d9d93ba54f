// The framework started against three fake cores, per test case; standard
// output captured where a test reads the framework's lines.
#pragma once

#include "fake_core.h"
#include "fixture.h"

#include "../src/system_priv.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "link_api/systemLink.h"

#include "coreipc/kernel.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <chrono>
#include <memory>
#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Where each core's exception record lies: an address of its own memory
// that is also the physical address the host reads.
constexpr uint32_t kExceptionPhys[3] = {0x9F001000u, 0x9F101000u, 0x9F201000u};
constexpr const char* kCoreNames[3] = {"DSP", "VIDEO-M3", "VPSS-M3"};

// Standard output of the process while it lives.
class StdoutCapture {
public:
    StdoutCapture() { ::testing::internal::CaptureStdout(); }
    ~StdoutCapture()
    {
        if (!taken_)
            take();
    }
    std::string take()
    {
        std::fflush(stdout);
        taken_ = true;
        return ::testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

// The framework's lines without their time stamps.
inline std::vector<std::string> framedLines(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // " <ms>: " at the start
        size_t at = line.compare(0, 1, " ") == 0 ? 1 : 0;
        const size_t digits = at;
        while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])))
            at++;
        if (at > digits && line.compare(at, 2, ": ") == 0)
            line.erase(0, at + 2);
        lines.push_back(line);
    }
    return lines;
}

// True when every text of want is found, in that order, each in a later line
// than the one before.
inline ::testing::AssertionResult linesInOrder(const std::string& out, const std::vector<std::string>& want)
{
    const auto lines = framedLines(out);
    size_t at = 0;
    for (const auto& w : want) {
        while (at < lines.size() && lines[at].find(w) == std::string::npos)
            at++;
        if (at == lines.size())
            return ::testing::AssertionFailure() << "missing or out of order: \"" << w << "\" in\n" << out;
        at++;
    }
    return ::testing::AssertionSuccess();
}

inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class SystemUp : public MfwTest {
protected:
    void SetUp() override
    {
        MfwTest::SetUp();
        coreipc::KernelOptions opt;
        opt.boardRoot = root_;
        for (uint16_t p = 0; p < 3; p++)
            opt.cores[p].symbols["gExceptionInfo"] = kExceptionPhys[p];
        kernel_ = coreipc::installKernel(opt);
        ASSERT_NE(kernel_, nullptr);
        for (uint16_t p = 0; p < 3; p++) {
            cores_[p] = std::make_unique<FakeCore>(*kernel_, p, kCoreNames[p]);
            ASSERT_TRUE(cores_[p]->ok());
        }
        cores_[SYSTEM_PROC_M3VPSS]->quietLink(0x20000036u);
        if (startAtSetUp()) {
            ASSERT_EQ(System_init(), 0);
            up_ = true;
            ASSERT_EQ(OSA_getAssertCount(), 0u);
        }
    }
    void TearDown() override
    {
        if (up_)
            System_deInit();
        for (auto& c : cores_)
            c.reset();
        coreipc::uninstallKernel();
        kernel_.reset();
        System_ipcSetOpenRetryDelay(1000);
        MfwTest::TearDown();
    }
    virtual bool startAtSetUp() { return true; }

    FakeCore& core(uint32_t procId) { return *cores_.at(procId); }

    std::shared_ptr<coreipc::Kernel> kernel_;
    std::array<std::unique_ptr<FakeCore>, 3> cores_;
    bool up_ = false;
};

// A host link of the test: an OSA task that answers every command with
// status and turns the first word of the block over.
struct TestHostLink {
    OSA_TskHndl tsk{};
    std::atomic<uint32_t> commands{0};
    std::atomic<uint32_t> lastCmd{0};
    int32_t status = 7;

    static int main(OSA_TskHndl* pTsk, OSA_MsgHndl* pMsg, uint32_t)
    {
        auto* self = static_cast<TestHostLink*>(pTsk->appData);
        if (auto* word = static_cast<uint32_t*>(OSA_msgGetPrm(pMsg)))
            *word = ~*word;
        self->lastCmd = OSA_msgGetCmd(pMsg);
        self->commands++;
        OSA_tskAckOrFreeMsg(pMsg, self->status);
        return 0;
    }
    static int32_t info(OSA_TskHndl*, System_LinkInfo* info)
    {
        std::memset(info, 0, sizeof *info);
        info->numQue = 2;
        info->queInfo[1].numCh = 9;
        return 0;
    }
    bool start(System_LinkId linkId, bool withInfo)
    {
        if (OSA_tskCreate(&tsk, main, 2, 0, 0, this) != 0)
            return false;
        System_LinkObj obj{&tsk, withInfo ? info : nullptr};
        return System_registerLink(linkId, &obj) == 0;
    }
    ~TestHostLink() { OSA_tskDelete(&tsk); }
};
