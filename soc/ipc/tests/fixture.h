// A board root with the CoreIpc driver stand-in installed, per test case.
#pragma once

#include "boardsys/sys.h"
#include "ipc/abi_addr.h"
#include "coreipc/core.h"
#include "coreipc/kernel.h"
#include "ipc/Drv.h"
#include "ipc/GateMP.h"
#include "ipc/HeapMP.h"
#include "ipc/MultiProc.h"
#include "ipc/NameServer.h"
#include "ipc/Notify.h"
#include "ipc/Osal.h"
#include "ipc/SharedRegion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Gives each test case a new directory as board root and removes it afterwards, so files left by
// one case can't affect another.
class BoardRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, since mkdtemp puts the generated name in place of the X characters.
        char tmpl[] = "/tmp/coreipc-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        boardsys::setRoot(root_);
    }
    void TearDown() override
    {
        // The kernel is taken down before its root directory disappears beneath it.
        coreipc::uninstallKernel();
        kernel_.reset();
        // With an error code remove_all reports a failure instead of throwing out of the
        // tear-down.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // Whatever root the caller's options carry is replaced by the one of this test. False means
    // that no kernel was installed.
    bool install(coreipc::KernelOptions opt = coreipc::KernelOptions())
    {
        opt.boardRoot = root_;
        kernel_ = coreipc::installKernel(opt);
        return kernel_ != nullptr;
    }
    std::string root_;
    std::shared_ptr<coreipc::Kernel> kernel_;
};

// The modules of this library set up in the order of the library's start-up.
class IpcUp : public BoardRoot {
protected:
    void SetUp() override
    {
        BoardRoot::SetUp();
        ASSERT_TRUE(install(options()));
        ASSERT_EQ(MemoryOS_setup(), OsalDrv_S_SUCCESS);
        MultiProc_Config mp{};
        MultiProc_getConfig(&mp);
        ASSERT_EQ(MultiProc_setup(&mp), 0);
        ASSERT_GE(NameServer_setup(), 0);
        ASSERT_GE(SharedRegion_setup(nullptr), 0);
        ASSERT_GE(GateMP_setup(nullptr), 0);
        Notify_Config nc{};
        Notify_getConfig(&nc);
        ASSERT_GE(Notify_setup(&nc), 0);
        ASSERT_GE(HeapBufMP_setup(nullptr), 0);
        ASSERT_GE(HeapMemMP_setup(nullptr), 0);
        // Reached only if no step above failed, so TearDown destroys the modules only after a
        // complete set-up.
        up_ = true;
    }
    void TearDown() override
    {
        if (up_) {
            // Exactly the reverse of SetUp, so a module goes before those set up ahead of it.
            HeapMemMP_destroy();
            HeapBufMP_destroy();
            Notify_destroy();
            GateMP_destroy();
            SharedRegion_destroy();
            NameServer_destroy();
            MultiProc_destroy();
            MemoryOS_destroy();
        }
        BoardRoot::TearDown();
    }
    // Lets a derived fixture change the kernel's options before it is installed.
    virtual coreipc::KernelOptions options() { return coreipc::KernelOptions(); }
    bool up_ = false;
};
