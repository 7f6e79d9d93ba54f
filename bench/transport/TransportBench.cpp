// Throughput of the shared-memory ring between two processes (this one writes
// as the host, a board-side process drains the ring), next to plain memcpy of
// the same record sizes measured in the same run.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RingPeerShared.h"
#include "SharedFileDevice.h"
#include "kcap/Channel.h"
#include "kcap/IpcRing.h"

extern char** environ;

using namespace kcap;
using namespace kcap::ringpeer;

namespace {

constexpr size_t kArena = 20 * kMiB;  // the video ring's size
constexpr int kDrainTimeoutS = 60;
constexpr int kBackOffPauses = 64;

// A short pause between two attempts, so that the spinning side does not keep
// the control block's cache line from the other.
inline void backOff() {
  for (int i = 0; i < kBackOffPauses; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

struct Setup {
  std::string dir;
  std::unique_ptr<shm::SharedFileDevice> device;
  std::unique_ptr<IpcRingProducer> ring;
  PeerStatus* status = nullptr;
  pid_t peer = -1;
};
Setup* gSetup = nullptr;

bool startPeer(Setup& s) {
  // Memory-backed when possible, like the windows it stands for.
  std::error_code ec;
  const std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
  std::string tmpl = (base / "kcap-bench-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    return false;
  }
  s.dir = buf.data();
  const std::string file = s.dir + "/windows";
  if (shm::SharedFileDevice::create(file) != 0) {
    return false;
  }
  s.device = std::make_unique<shm::SharedFileDevice>(file, kIpcParty);
  IpcRegion region;
  if (!s.device->isOpen() || s.device->region(CHANNEL_VIDEO_STREAM * 2 + 1, region) != 0) {
    return false;
  }
  s.status = reinterpret_cast<PeerStatus*>(s.device->userArea());
  s.ring = std::make_unique<IpcRingProducer>(region.pointer, region.size);
  const std::string program = KCAP_RINGPEER_BOARD;
  std::vector<char*> args = {const_cast<char*>(program.c_str()), const_cast<char*>("sink"),
                             const_cast<char*>(file.c_str()), nullptr};
  if (posix_spawn(&s.peer, program.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
    return false;
  }
  // Handshake: both sides attached and answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s.ring->sync() != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void stopPeer(Setup& s) {
  if (s.status != nullptr) {
    storeWord(&s.status->stop, 1u);
  }
  if (s.peer > 0) {
    int st = 0;
    waitpid(s.peer, &st, 0);
  }
  s.ring.reset();
  s.device.reset();
  std::error_code ec;
  if (!s.dir.empty()) {
    std::filesystem::remove_all(s.dir, ec);
  }
}

// One record per iteration into the ring; the board process reads them out.
void BM_RingTwoProcess(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> record(size, 0x5A);
  IpcRingProducer& ring = *gSetup->ring;
  const uint64_t before = loadWord(&gSetup->status->receivedBytes);
  for (auto _ : state) {
    while (ring.writeOne(record.data(), size) != 0) {
      backOff();  // full: the reader is behind
    }
  }
  // Count only what the reader has taken out.
  const uint64_t wanted = before + static_cast<uint64_t>(state.iterations()) * size;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDrainTimeoutS);
  while (loadWord(&gSetup->status->receivedBytes) < wanted) {
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("the board-side reader stopped");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// memcpy of the same size from one buffer into a 20 MiB arena, advancing
// through it like the ring's write index.
void BM_Memcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(size, 0x5A);
  std::vector<uint8_t> arena(kArena);
  size_t offset = 0;
  for (auto _ : state) {
    if (offset + size > arena.size()) {
      offset = 0;
    }
    std::memcpy(arena.data() + offset, src.data(), size);
    benchmark::DoNotOptimize(arena.data() + offset);
    benchmark::ClobberMemory();
    offset += size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t s : {int64_t{64}, int64_t{4096}, int64_t{65536}, int64_t{614400}}) {
    b->Arg(s);
  }
}
BENCHMARK(BM_Memcpy)->Apply(sizes);
BENCHMARK(BM_RingTwoProcess)->Apply(sizes)->UseRealTime();

// Console output plus a closing table: ring bandwidth as a share of memcpy's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Single runs, or the mean of repeated ones.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") {
        continue;
      }
      const auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) {
        rates_[std::atoll(r.run_name.args.c_str())][r.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::fflush(stdout);
    GetOutputStream().flush();
    std::printf("\n%-10s %14s %14s %8s\n", "size", "memcpy MB/s", "ring MB/s", "ratio");
    for (const auto& [size, m] : rates_) {
      const auto mc = m.find("BM_Memcpy");
      const auto rg = m.find("BM_RingTwoProcess");
      if (mc != m.end() && rg != m.end() && mc->second > 0) {
        std::printf("%-10lld %14.0f %14.0f %7.1f%%\n", size, mc->second / 1e6, rg->second / 1e6,
                    100.0 * rg->second / mc->second);
      }
    }
  }

 private:
  std::map<long long, std::map<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  gSetup = &setup;
  if (!startPeer(setup)) {
    std::fprintf(stderr, "kcap_transport_bench: cannot start the board-side process\n");
    stopPeer(setup);
    return 1;
  }
  RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                               : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  stopPeer(setup);
  benchmark::Shutdown();
  return 0;
}
