// The whole library brought up by CoreIpc_setup, per test case.
#pragma once

#include "fixture.h"
#include "ipc/Ipc.h"

#include <chrono>

constexpr uint32_t kLongWaitMs = 30000;  // generous: only a fault waits this long
constexpr auto kLongWait = std::chrono::milliseconds(kLongWaitMs);

class LibUp : public BoardRoot {
protected:
    void SetUp() override
    {
        BoardRoot::SetUp();
        ASSERT_TRUE(install(options()));
        CoreIpc_setup();
        ASSERT_EQ(Ipc_refCount(), 1);
        up_ = true;
    }
    void TearDown() override
    {
        if (up_)
            CoreIpc_destroy();
        BoardRoot::TearDown();
    }
    virtual coreipc::KernelOptions options() { return coreipc::KernelOptions(); }
    bool up_ = false;
};
