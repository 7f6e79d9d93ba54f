// One CoreIpc world per test process for the RPX client: the client's server
// table is built once per process, so the suite shares the kernel, the
// library set-up and the message heap (id 0) across its cases.
#pragma once

#include "boardsys/sys.h"
#include "coreipc/core.h"
#include "coreipc/kernel.h"
#include "ipc/HeapMP.h"
#include "ipc/Ipc.h"
#include "ipc/abi_addr.h"
#include "ipc/Rpx.h"
#include "ipc/SharedRegion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

struct RpxWorld {
    std::string root;
    std::shared_ptr<coreipc::Kernel> kernel;
    bool up = false;
    bool heap = false;
    IHeap_Handle heaps[2] = {};  // of regions 0 and 1

    // Installs the driver stand-in, sets the library up and registers the
    // heap of region 0 under the RPX heap id.
    void setUp()
    {
        char tmpl[] = "/tmp/rpx-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        boardsys::setRoot(root);
        coreipc::KernelOptions opt;
        opt.boardRoot = root;
        kernel = coreipc::installKernel(opt);
        ASSERT_NE(kernel, nullptr);
        CoreIpc_setup();
        ASSERT_EQ(Ipc_refCount(), 1);
        up = true;
        for (uint16_t id = 0; id < 2; ++id) {
            heaps[id] = SharedRegion_getHeap(id);
            ASSERT_NE(heaps[id], nullptr);
        }
        ASSERT_EQ(MessageQ_registerHeap(heaps[0], Rpx_messageqHeapId), 0);
        heap = true;
    }
    void tearDown()
    {
        if (heap)
            MessageQ_unregisterHeap(Rpx_messageqHeapId);
        for (auto& h : heaps)
            if (h)
                HeapMemMP_close(&h);
        if (up)
            CoreIpc_destroy();
        coreipc::uninstallKernel();
        kernel.reset();
        std::error_code ec;
        if (!root.empty())
            std::filesystem::remove_all(root, ec);
    }
};

inline uint32_t u32(const void* p)
{
    uint32_t a = 0;
    EXPECT_TRUE(coreipc::toU32(p, &a));
    return a;
}

inline uint32_t physOf(const void* p) { return static_cast<uint32_t>(Memory_translate(p, Memory_XltFlags_Virt2Phys)); }
