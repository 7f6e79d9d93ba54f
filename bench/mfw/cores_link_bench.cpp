// Round trips from the host to the emulated cores that the platform start-up
// runs, in a process set up as the board program is: link command 0x900f to
// the VPSS-M3 system link next to a bare MessageQ exchange with an echo
// thread on VPSS-M3's view (same run), get-info of a VPSS-M3 IPC frames out
// link (18460 bytes each way) and a remote-procedure control call to a DSP
// server.
#include <benchmark/benchmark.h>

#include "bench/main.h"

#include "system_priv.h"

#include "boardsys/sys.h"
#include "coreipc/core.h"
#include "coreipc/kernel.h"
#include "echo_thread.h"
#include "cores/cores.h"
#include "cores/rpx_server.h"
#include "ipc/MessageQ.h"
#include "ipc/Rpx.h"
#include "link_api/dupLink.h"
#include "link_api/ipcLink.h"
#include "link_api/system_linkApi.h"
#include "osa.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kSource = 0x2000000bu;    // a plain link feeding the producer
constexpr uint32_t kProducer = 0x20000014u;  // IPC frames out
constexpr uint16_t kVpss = 2;

// A stateless DSP server for the control-call benchmark. Its control function turns the input word
// v into v * 2 + 1, so 5 comes back as 11 and the caller can tell a computed reply from an echoed
// one.
cores::DspServer benchServer()
{
    cores::DspServer s;
    s.name = "BENCH_DSP";
    s.classKey = 0x10000;
    s.numControlArgs = 2;
    // One 32-bit word in and one out, the same two words that the Board's in and out pointers
    // reach on the host side. A change of size here has to be matched there and in the control
    // function's copies.
    s.controlArgSizes = {4, 4};
    s.numProcessArgs = 2;
    s.processArgSizes = {196, 196};
    // No instance data: the handle is set to null, and control, process and remove ignore the one
    // they are given.
    s.create = [](const void*, const rpx::ClientAttrs&, void** inst) {
        *inst = nullptr;
        return int32_t(0);
    };
    s.control = [](void*, void* const* args) {
        uint32_t v;
        std::memcpy(&v, args[0], 4);
        v = v * 2 + 1;
        std::memcpy(args[1], &v, 4);
        return int32_t(0);
    };
    s.process = [](void*, cores::RpxBuffers&, cores::RpxBuffers&, void* const*) { return int32_t(0); };
    s.remove = [](void*) { return int32_t(0); };
    return s;
}

// Everything the benchmarks share, brought up in stages by the constructor. Each stage that
// succeeds leaves a flag or handle behind, and the destructor undoes only what these show. A stage
// that fails leaves ok false and its reason in failure, which the benchmarks report when they
// skip.
struct Board {
    std::string root;
    std::shared_ptr<coreipc::Kernel> kernel;
    std::unique_ptr<EchoThread> echo;
    bool framework = false, links = false, ok = false;
    std::string failure = "the board did not come up";  // what went wrong, until ok
    std::string linkStatus;
    Rpx_ClientHandle client = nullptr;
    Rpx_CallDescriptor* ctl = nullptr;
    uint32_t* in = nullptr;
    uint32_t* out = nullptr;

    Board()
    {
        // A writable array, since mkdtemp puts the chosen name into it. If it fails, root stays
        // empty and the destructor removes no folder.
        char tmpl[] = "/tmp/cores-bench-XXXXXX";
        if (!::mkdtemp(tmpl))
            return;
        root = tmpl;
        boardsys::setRoot(root);
        std::filesystem::create_directories(root + "/etc");
        // The start-up's kernel, placed in this board root; the cores start
        // at System_init's processor-manager set-up.
        coreipc::uninstallKernel();
        coreipc::KernelOptions opt;
        opt.boardRoot = root;
        kernel = coreipc::installKernel(opt);
        if (!kernel) {
            failure = "no inter-processor kernel";
            return;
        }
        // Registered ahead of System_init, where the cores start, so that the server is in place
        // when Rpx_create asks for it by name.
        if (cores::registerDspServer(benchServer()) != 0) {
            failure = "the DSP server was not registered";
            return;
        }
        OSA_setAssertWait(0);
        System_ipcSetOpenRetryDelay(20);
        const int32_t init = System_init();
        // A zero status alone does not count as success: an assertion raised on the way or cores
        // that are not installed also stop the set-up here.
        framework = init == 0 && OSA_getAssertCount() == 0 && cores::installedCores();
        if (!framework) {
            failure = "System_init: status " + std::to_string(init) + ", " + std::to_string(OSA_getAssertCount()) +
                      " assertion(s), cores " + (cores::installedCores() ? "running" : "not running");
            return;
        }
        // The thread works on this kernel by reference, so it has to be gone before the kernel is
        // uninstalled.
        echo = std::make_unique<EchoThread>(*kernel, kVpss);
        // The source: a duplicator with no input and one output queue, to the producer.
        DupLink_CreateParams src;
        std::memset(&src, 0, sizeof src);
        src.inQueParams.prevLinkId = SYSTEM_LINK_ID_INVALID;
        src.numOutQue = 1;
        // Both ends name each other: the source gives the producer as its next link, and the
        // producer gives the source as its previous one.
        src.outQueParams[0].nextLink = kProducer;
        System_IpcLinkCreateParams prm;
        std::memset(&prm, 0, sizeof prm);
        prm.prevLinkId = kSource;
        // The memset left zeros, which are not the "no link" mark, so each entry is set to invalid
        // before the first gets its consumer. That consumer is only named; the bench creates no
        // link under its id.
        for (size_t i = 0; i < SYSTEM_MAX_OUT_QUE; ++i)
            prm.nextLinkId[i] = SYSTEM_LINK_ID_INVALID;
        prm.nextLinkId[0] = 0x30000016u;
        prm.numOutQue = 1;
        const int32_t sourceCreated = System_linkCreate(kSource, &src, sizeof src);
        // The producer is tried only once its source exists. A status pair ending in -1 after a
        // nonzero first number means it was not attempted.
        const int32_t producerCreated = sourceCreated == 0 ? System_linkCreate(kProducer, &prm, sizeof prm) : -1;
        links = sourceCreated == 0 && producerCreated == 0;
        linkStatus = std::to_string(sourceCreated) + ", " + std::to_string(producerCreated);
        Rpx_init();
        const Rpx_ClientAttrs attrs{2, 2, 1, 0};
        // The order matters: a later step runs only when those before it held, so failure names
        // the first cause and no client is created on a board without links.
        if (!echo->ok())
            failure = "no echo thread on VPSS-M3";
        else if (!links)
            failure = "the VPSS-M3 links were not created (status " + linkStatus + ")";
        else if (Rpx_create("BENCH_DSP", &attrs, nullptr, &client) != 0)
            failure = "no remote-procedure client of the DSP server";
        else if (Rpx_acquireCallDescriptor(client, Rpx_CALLDESC_CONTROL, &ctl, &in, &out) != 0)
            failure = "no control call descriptor";
        else
            ok = true;
    }
    // Takes things down in roughly the reverse order of the constructor: users of the framework
    // first, then the framework, the server's registration, the kernel and last the folder.
    ~Board()
    {
        if (client)
            Rpx_delete(client);
        if (links) {
            System_linkDelete(kProducer);
            System_linkDelete(kSource);
        }
        echo.reset();
        if (framework)
            System_deInit();
        cores::unregisterDspServer("BENCH_DSP");
        coreipc::uninstallKernel();
        // With an error code, remove_all reports a failed removal there instead of throwing out of
        // the destructor.
        std::error_code ec;
        if (!root.empty())
            std::filesystem::remove_all(root, ec);
    }
};

Board& board()
{
    // Built on the first call and kept until the process exits, so the costly set-up happens once
    // and outside the timed loops. A failed set-up is not tried again: each benchmark then skips
    // with the same reason.
    static Board b;
    return b;
}

void BM_LinkCommand900fToVpss(benchmark::State& state)
{
    if (!board().ok)
        return state.SkipWithError(board().failure.c_str());
    for (auto _ : state)
        if (System_linkControl(SYSTEM_LINK_ID_M3VPSS, SYSTEM_COMMON_CMD_CORE_STATUS, nullptr, 0, 1) != 0)
            return state.SkipWithError("0x900f failed");
}
// Wall time, because the calling thread mostly waits while other threads answer; its CPU time
// would leave out most of the round trip.
BENCHMARK(BM_LinkCommand900fToVpss)->UseRealTime();

void BM_BareMessageQExchangeWithVpssEcho(benchmark::State& state)
{
    if (!board().ok)
        return state.SkipWithError(board().failure.c_str());
    MessageQ_Handle self = MessageQ_create("BENCH_HOST_MSGQ", nullptr);
    MessageQ_QueueId echo = 0;
    // One chain for three steps: msg is null if the queue, the open or the allocation failed, and
    // only the queue may then need deleting.
    MessageQ_Msg msg = self && MessageQ_open("BENCH_ECHO_MSGQ", &echo) == 0 ? MessageQ_alloc(Rpx_messageqHeapId, 64) : nullptr;
    if (!msg) {
        if (self)
            MessageQ_delete(&self);
        return state.SkipWithError("no queue or message");
    }
    // Tells the echo side where to send the message back. Set once, as the same message makes
    // every trip and nothing is allocated in the loop.
    MessageQ_setReplyQueue(self, msg);
    for (auto _ : state) {
        MessageQ_Msg got = nullptr;
        if (MessageQ_put(echo, msg) != 0 || MessageQ_get(self, &got, MessageQ_FOREVER) != 0 || got != msg) {
            state.SkipWithError("exchange failed");
            // Leaves the loop rather than the function, so that the message and queues below are
            // released before another run creates the same queue name.
            break;
        }
    }
    MessageQ_free(msg);
    MessageQ_close(&echo);
    MessageQ_delete(&self);
}
BENCHMARK(BM_BareMessageQExchangeWithVpssEcho)->UseRealTime();

// The two round trips alternately, each timed on its own: under a changing
// machine load both see the same conditions. Counters: the medians in
// microseconds and their ratio (link command / bare exchange).
void BM_LinkCommandNextToBareExchange(benchmark::State& state)
{
    if (!board().ok)
        return state.SkipWithError(board().failure.c_str());
    MessageQ_Handle self = MessageQ_create("BENCH_HOST_MSGQ", nullptr);
    MessageQ_QueueId echo = 0;
    MessageQ_Msg msg = self && MessageQ_open("BENCH_ECHO_MSGQ", &echo) == 0 ? MessageQ_alloc(Rpx_messageqHeapId, 64) : nullptr;
    if (!msg) {
        if (self)
            MessageQ_delete(&self);
        return state.SkipWithError("no queue or message");
    }
    MessageQ_setReplyQueue(self, msg);
    using Clock = std::chrono::steady_clock;
    std::vector<double> link, bare;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (System_linkControl(SYSTEM_LINK_ID_M3VPSS, SYSTEM_COMMON_CMD_CORE_STATUS, nullptr, 0, 1) != 0) {
            state.SkipWithError("0x900f failed");
            break;
        }
        // Ends the first span and starts the second. With t0, t1 and t2 at 0, 120 and 160 us, the
        // link command took 120, the bare exchange 40, and the ratio is 3.
        const auto t1 = Clock::now();
        MessageQ_Msg got = nullptr;
        if (MessageQ_put(echo, msg) != 0 || MessageQ_get(self, &got, MessageQ_FOREVER) != 0 || got != msg) {
            state.SkipWithError("exchange failed");
            break;
        }
        const auto t2 = Clock::now();
        // Stored after t2, so the vectors' growth falls in neither span, and both always hold the
        // same number of samples.
        link.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        bare.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    MessageQ_free(msg);
    MessageQ_close(&echo);
    MessageQ_delete(&self);
    auto median = [](std::vector<double>& v) {
        if (v.empty())
            return 0.0;
        // Only the middle element is put in place, which reorders the samples. An even count gives
        // the upper middle: 4, 1, 3, 2 yields 3.
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    const double l = median(link), b = median(bare);
    state.counters["link_us"] = l;
    state.counters["bare_us"] = b;
    // Without samples both medians are 0, and the ratio is reported as 0 instead of dividing by
    // zero.
    state.counters["ratio"] = b > 0 ? l / b : 0;
}
BENCHMARK(BM_LinkCommandNextToBareExchange)->UseRealTime();

void BM_GetInfoOfVpssLink(benchmark::State& state)
{
    if (!board().ok)
        return state.SkipWithError(board().failure.c_str());
    // Static to keep the large structure off the stack.
    static System_LinkInfo info;
    for (auto _ : state)
        if (System_linkGetInfo(kProducer, &info) != 0)
            return state.SkipWithError("get-info failed");
    // Counted twice per iteration, for the way there and the way back: 2 * 18460 = 36920 bytes.
    state.SetBytesProcessed(state.iterations() * 2 * int64_t(sizeof info));
}
BENCHMARK(BM_GetInfoOfVpssLink)->UseRealTime();

void BM_RpxControlOnDsp(benchmark::State& state)
{
    Board& b = board();
    if (!b.ok)
        return state.SkipWithError(board().failure.c_str());
    // A new value for each call, so within a run the previous reply cannot pass for the current
    // one: 1 expects 3, 2 expects 5. Unsigned wrap-around is the same on both sides.
    uint32_t v = 0;
    for (auto _ : state) {
        *b.in = ++v;
        // The call descriptor was acquired once with the board, so only the call itself is timed.
        if (Rpx_control(b.ctl) != 0 || *b.out != v * 2 + 1)
            return state.SkipWithError("control call failed");
    }
}
BENCHMARK(BM_RpxControlOnDsp)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // No board exists yet at this point; the first benchmark that runs brings it up.
    if (!kcap::bench::initialize(
            &argc, argv,
            "kcap_mfw_cores_bench: round trips from the host to the emulated cores, in a process set up\n"
            "as the board program is.\n"
            "  BM_LinkCommand900fToVpss             link command 0x900f to the VPSS-M3 system link\n"
            "  BM_BareMessageQExchangeWithVpssEcho  a bare MessageQ exchange with an echo thread on VPSS-M3\n"
            "  BM_LinkCommandNextToBareExchange     the two alternately: their medians (us) and ratio\n"
            "  BM_GetInfoOfVpssLink                 get-info of a VPSS-M3 IPC frames out link (18460 bytes each way)\n"
            "  BM_RpxControlOnDsp                   a remote-procedure control call to a DSP server\n"
            "Exit status: 0 when every benchmark ran, 1 when one failed (its reason in its line), 2 when\n"
            "none matched the filter.\n"))
        return 1;
    return kcap::bench::runAll();
}
