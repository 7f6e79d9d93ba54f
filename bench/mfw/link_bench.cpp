// Round trips from the host to the VPSS-M3 core: link command 0x900f through
// the link-command transport, a bare MessageQ exchange with an echo thread on
// the same core's view, and get-info (18460 bytes each way).
#include <benchmark/benchmark.h>

#include "fake_core.h"

#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "osa.h"

#include "boardsys/sys.h"
#include "coreipc/kernel.h"
#include "echo_thread.h"
#include "ipc/MessageQ.h"

#include <array>
#include <filesystem>
#include <memory>
#include <stdlib.h>
#include <thread>

namespace {

// Every early return in the constructor leaves ok false, and the destructor still runs, so
// teardown has to cope with a partly built platform.
struct Platform {
    std::string root;
    std::shared_ptr<coreipc::Kernel> kernel;
    std::array<std::unique_ptr<FakeCore>, 3> cores;
    std::unique_ptr<EchoThread> echo;
    bool ok = false;

    Platform()
    {
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/mfw-bench-XXXXXX";
        if (!::mkdtemp(tmpl))
            return;
        root = tmpl;
        boardsys::setRoot(root);
        std::filesystem::create_directories(root + "/dev");
        coreipc::KernelOptions opt;
        opt.boardRoot = root;
        kernel = coreipc::installKernel(opt);
        if (!kernel)
            return;
        const char* names[] = {"DSP", "VIDEO-M3", "VPSS-M3"};
        // p is both the core's processor number and its index into names, so the order of names
        // matters: p = 2 is VPSS-M3.
        for (uint16_t p = 0; p < 3; p++) {
            cores[p] = std::make_unique<FakeCore>(*kernel, p, names[p]);
            if (!cores[p]->ok())
                return;
        }
        echo = std::make_unique<EchoThread>(*kernel, SYSTEM_PROC_M3VPSS);
        OSA_setAssertWait(0);
        // System_init runs only once the echo queue exists, and a start that returned 0 but raised
        // an assert still counts as failed.
        ok = echo->ok() && System_init() == 0 && OSA_getAssertCount() == 0;
    }
    ~Platform()
    {
        if (ok)
            System_deInit();
        // The echo thread and the cores were built on the kernel, so they go before it is
        // uninstalled.
        echo.reset();
        for (auto& c : cores)
            c.reset();
        coreipc::uninstallKernel();
        // With an error_code, a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Platform& platform()
{
    // Built on the first call and shared by all three benchmarks, so the start-up cost stays
    // outside their timed loops.
    static Platform p;
    return p;
}

void BM_LinkCommand900f(benchmark::State& state)
{
    Platform& p = platform();
    if (!p.ok)
        return state.SkipWithError("framework did not start");
    for (auto _ : state)
        if (System_linkControl(SYSTEM_LINK_ID_M3VPSS, SYSTEM_COMMON_CMD_CORE_STATUS, nullptr, 0, 1) != 0)
            return state.SkipWithError("0x900f failed");
}
BENCHMARK(BM_LinkCommand900f)->UseRealTime();

void BM_BareMessageQExchange(benchmark::State& state)
{
    Platform& p = platform();
    if (!p.ok)
        return state.SkipWithError("framework did not start");
    MessageQ_Handle self = MessageQ_create("BENCH_HOST_MSGQ", nullptr);
    MessageQ_QueueId echo = 0;
    // A failure at any of the three steps leaves msg null, which leads to the single error path
    // below.
    MessageQ_Msg msg = self && MessageQ_open("BENCH_ECHO_MSGQ", &echo) == 0 ? MessageQ_alloc(0, 64) : nullptr;
    if (!msg) {
        if (self)
            MessageQ_delete(&self);
        return state.SkipWithError("no queue or message");
    }
    // Set once before the loop: the echo thread takes its destination from this header, and the
    // same message goes round each time.
    MessageQ_setReplyQueue(self, msg);
    for (auto _ : state) {
        MessageQ_Msg got = nullptr;
        // The pointer must come back unchanged, since the next iteration sends msg again.
        if (MessageQ_put(echo, msg) != 0 || MessageQ_get(self, &got, MessageQ_FOREVER) != 0 || got != msg) {
            state.SkipWithError("exchange failed");
            // Leaves the loop rather than the function, so the clean-up below still runs.
            break;
        }
    }
    MessageQ_free(msg);
    MessageQ_close(&echo);
    MessageQ_delete(&self);
}
// Wall time, because the caller's CPU time would miss what it spends blocked while the echo thread
// works.
BENCHMARK(BM_BareMessageQExchange)->UseRealTime();

void BM_GetInfo(benchmark::State& state)
{
    Platform& p = platform();
    if (!p.ok)
        return state.SkipWithError("framework did not start");
    static System_LinkInfo info;
    for (auto _ : state)
        if (System_linkGetInfo(0x20000014u, &info) != 0)
            return state.SkipWithError("get-info failed");
    // Counts both directions: 2 * 18460 = 36920 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * 2 * int64_t(sizeof info));
}
BENCHMARK(BM_GetInfo)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
