// One RPX control call to a DSP server (two small arguments) next to a bare
// MessageQ round trip to a core echo thread on the same transport.
#include <benchmark/benchmark.h>

#include "boardsys/sys.h"
#include "coreipc/core.h"
#include "coreipc/kernel.h"
#include "cores/rpx_server.h"
#include "ipc/Ipc.h"
#include "ipc/Rpx.h"
#include "ipc/SharedRegion.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

// Owns the board root, kernel, DSP view, RPX client and echo thread that both benchmarks share.
// The constructor builds them in dependency order and returns at the first failure, so the
// destructor must cope with a partly built object.
struct World {
    std::string root;
    std::shared_ptr<coreipc::Kernel> kernel;
    std::unique_ptr<coreipc::CoreView> dsp;
    Rpx_ClientHandle client = nullptr;
    Rpx_CallDescriptor* ctl = nullptr;
    uint32_t* in = nullptr;
    uint32_t* out = nullptr;
    // Echo thread on the DSP for the bare exchange.
    uint32_t echoKnl = 0, echoQueue = 0;
    std::thread echo;
    MessageQ_Handle reply = nullptr;
    // Becomes true only at the constructor's last step; the benchmarks check it before touching
    // any handle.
    bool ok = false;

    World()
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array.
        char tmpl[] = "/tmp/rpx-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        root = tmpl;
        boardsys::setRoot(root);
        coreipc::KernelOptions opt;
        opt.boardRoot = root;
        kernel = coreipc::installKernel(opt);
        if (!kernel)
            return;
        CoreIpc_setup();
        // The bare benchmark allocates its message by this same heap id, so both measurements draw
        // on one heap.
        if (MessageQ_registerHeap(SharedRegion_getHeap(0), Rpx_messageqHeapId) != 0)
            return;
        dsp = kernel->attachCore(0);
        cores::DspServer s;
        s.name = "BENCH_DSP";
        s.classKey = 0x10000;
        s.numControlArgs = 2;
        s.controlArgSizes = {4, 4};
        s.numProcessArgs = 2;
        s.processArgSizes = {196, 196};
        // The server keeps no state, hence the null instance; control and process ignore that
        // argument.
        s.create = [](const void*, const rpx::ClientAttrs&, void** inst) {
            *inst = nullptr;
            return int32_t(0);
        };
        // args[0] is the input and args[1] the result: 3 comes back as 7.
        s.control = [](void*, void* const* args) {
            uint32_t v;
            std::memcpy(&v, args[0], 4);
            v = v * 2 + 1;
            std::memcpy(args[1], &v, 4);
            return int32_t(0);
        };
        s.process = [](void*, cores::RpxBuffers&, cores::RpxBuffers&, void* const*) { return int32_t(0); };
        s.remove = [](void*) { return int32_t(0); };
        if (cores::registerDspServer(s) != 0 || cores::installDspRootService(*dsp) != 0)
            return;
        const Rpx_ClientAttrs attrs{2, 2, 1, 0};
        if (Rpx_create("BENCH_DSP", &attrs, nullptr, &client) != 0)
            return;
        if (Rpx_acquireCallDescriptor(client, Rpx_CALLDESC_CONTROL, &ctl, &in, &out) != 0)
            return;
        if (dsp->msgqCreate("BENCH_ECHO_MSGQ", &echoKnl, &echoQueue) != 0)
            return;
        // Runs until msgGet returns non-zero. The thread captures this, so it must be joined
        // before the members go away.
        echo = std::thread([this] {
            for (;;) {
                void* m = nullptr;
                if (dsp->msgGet(echoKnl, &m, coreipc::kMqWaitForever) != 0)
                    return;
                auto* h = static_cast<coreipc::MessageQMsgHeader*>(m);
                // The destination packs the processor into the upper 16 bits and the queue id into
                // the lower: processor 1, id 5 gives 0x10005. The received message itself is sent
                // back, without a copy.
                dsp->msgPut((uint32_t(h->replyProc) << 16) | h->replyId, m);
            }
        });
        reply = MessageQ_create("BENCH_REPLY", nullptr);
        ok = reply != nullptr;
    }
    ~World()
    {
        // The thread waits without a timeout, so it is unblocked before the join, and the queue is
        // deleted only once nobody reads it.
        if (echo.joinable()) {
            dsp->msgqUnblock(echoKnl);
            echo.join();
            dsp->msgqDelete(echoKnl);
        }
        if (reply)
            MessageQ_delete(&reply);
        if (client)
            Rpx_delete(client);
        cores::uninstallDspRootService();
        cores::unregisterDspServer("BENCH_DSP");
        dsp.reset();
        if (kernel) {
            MessageQ_unregisterHeap(Rpx_messageqHeapId);
            CoreIpc_destroy();
            coreipc::uninstallKernel();
        }
        // With an error_code, remove_all reports a failed removal there instead of throwing out of
        // the destructor.
        std::error_code ec;
        if (!root.empty())
            std::filesystem::remove_all(root, ec);
    }
};

// Built on the first call, which both benchmarks make before their timed loop, so set-up is not
// measured.
World& world()
{
    static World w;
    return w;
}

void BM_RpxControl(benchmark::State& state)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    uint32_t v = 0;
    for (auto _ : state) {
        *w.in = ++v;
        // The input changes on every pass, so a result left over from the previous call fails the
        // check: 1 expects 3, 2 expects 5.
        if (Rpx_control(w.ctl) != 0 || *w.out != v * 2 + 1) {
            state.SkipWithError("control call failed");
            return;
        }
    }
}
// Wall time counts, because part of each call is spent waiting for the other side.
BENCHMARK(BM_RpxControl)->UseRealTime();

void BM_BareMessageQRoundTrip(benchmark::State& state)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    MessageQ_QueueId q = MessageQ_INVALIDMESSAGEQ;
    MessageQ_Msg m = MessageQ_alloc(Rpx_messageqHeapId, 68);
    if (MessageQ_open("BENCH_ECHO_MSGQ", &q) != 0 || !m) {
        state.SkipWithError("no echo queue");
        return;
    }
    // Set once, since the same message travels on every pass; the echo thread reads its return
    // address from this header.
    MessageQ_setReplyQueue(w.reply, m);
    for (auto _ : state) {
        MessageQ_Msg r = nullptr;
        // Comparing r with m proves that the very message sent has returned and can be sent again.
        if (MessageQ_put(q, m) != 0 || MessageQ_get(w.reply, &r, MessageQ_FOREVER) != 0 || r != m) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    MessageQ_free(m);
    MessageQ_close(&q);
}
BENCHMARK(BM_BareMessageQRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
