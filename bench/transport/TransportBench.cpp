// Throughput of the shared-memory ring between two processes (this one writes
// as the host, a board-side process drains the video stream ring), next to
// plain memcpy of the same record sizes measured in the same run: for every
// size the two alternate, round after round, and the closing table gives the
// median of the rounds and their spread.
//
//   kcap_transport_bench [--rounds N] [--busy N] [benchmark flags]
//     --rounds N  rounds of every size (default 3)
//     --busy N    N threads of competing work for the whole run (default 0)
// Ended by SIGINT, SIGTERM or SIGHUP, it ends the board-side process and
// removes the shared files.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ringpeer/RingPeerShared.h"
#include "shm/SharedFileDevice.h"
#include "bench/busy_load.h"
#include "bench/child_guard.h"
#include "kcap/Channel.h"
#include "kcap/IpcRing.h"

extern char** environ;

using namespace kcap;
using namespace kcap::ringpeer;

namespace {

constexpr size_t kArena = 20 * kMiB;  // the video ring's size
constexpr int kDrainTimeoutS = 60;
constexpr int kDefaultRounds = 3;
const int64_t kSizes[] = {64, 4096, 65536, 614400};

struct Setup {
  std::string dir;
  std::unique_ptr<shm::SharedFileDevice> device;
  std::unique_ptr<IpcRingProducer> ring;
  PeerStatus* status = nullptr;
  pid_t peer = -1;
  std::unique_ptr<bench::GuardedFolder> guard;  // installs the guard before the peer starts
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
  s.guard = std::make_unique<bench::GuardedFolder>(s.dir);
  const std::string file = s.dir + "/windows";
  if (shm::SharedFileDevice::create(file) != 0) {
    return false;
  }
  s.device = std::make_unique<shm::SharedFileDevice>(file, kIpcParty);
  IpcRegion region;
  if (!s.device->isOpen() || s.device->region(kSinkWriterRegion, region) != 0) {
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
// The time runs until the reader has taken out the last record.
void BM_RingTwoProcess(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> record(size, 0x5A);
  IpcRingProducer& ring = *gSetup->ring;
  const uint64_t before = loadWord(&gSetup->status->receivedBytes);
  const auto start = std::chrono::steady_clock::now();
  RingWait wait;
  for (auto _ : state) {
    while (ring.writeOne(record.data(), size) != 0) {
      wait.pause();  // full: the reader is behind
    }
    wait.reset();
  }
  const uint64_t wanted = before + static_cast<uint64_t>(state.iterations()) * size;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDrainTimeoutS);
  while (loadWord(&gSetup->status->receivedBytes) < wanted) {
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("the board-side reader stopped");
      return;
    }
    wait.pause();
  }
  state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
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

// Round after round, every size's memcpy followed by its ring run.
void registerRounds(int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (const int64_t size : kSizes) {
      benchmark::RegisterBenchmark("BM_Memcpy", BM_Memcpy)->Arg(size)->UseRealTime();
      benchmark::RegisterBenchmark("BM_RingTwoProcess", BM_RingTwoProcess)->Arg(size)->UseManualTime();
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Console output plus a closing table: for every size the medians over the
// rounds, and the ring's share of memcpy's rate with its spread (each round's
// ring run against the memcpy run just before it).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(OutputOptions options, unsigned busy) : ConsoleReporter(options), busy_(busy) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate || r.error_occurred) {
        continue;
      }
      const auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) {
        const long long size = std::atoll(r.run_name.args.c_str());
        rates_[size][r.run_name.function_name].push_back(it->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    GetOutputStream().flush();
    std::fflush(stdout);
    std::printf("\nring against memcpy, real time; load average %s now, competing threads %u\n",
                bench::loadAverage().c_str(), busy_);
    std::printf("%-8s %6s %12s %12s %8s %17s\n", "size", "rounds", "memcpy MB/s", "ring MB/s", "ratio", "ratio min-max");
    for (const auto& [size, m] : rates_) {
      const auto mc = m.find("BM_Memcpy");
      const auto rg = m.find("BM_RingTwoProcess");
      if (mc == m.end() || rg == m.end()) {
        continue;
      }
      std::vector<double> ratios;
      for (size_t i = 0; i < rg->second.size() && i < mc->second.size(); ++i) {
        if (mc->second[i] > 0) {
          ratios.push_back(100.0 * rg->second[i] / mc->second[i]);
        }
      }
      if (ratios.empty()) {
        continue;
      }
      const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
      std::printf("%-8lld %6zu %12.0f %12.0f %7.2f%% %7.2f-%.2f%%\n", size, ratios.size(), median(mc->second) / 1e6,
                  median(rg->second) / 1e6, median(ratios), *lo, *hi);
    }
    std::fflush(stdout);
  }

 private:
  unsigned busy_;
  std::map<long long, std::map<std::string, std::vector<double>>> rates_;
};

// Takes "--NAME N" or "--NAME=N" out of the arguments.
int takeOption(int& argc, char** argv, const std::string& name, int fallback) {
  int value = fallback;
  for (int i = 1; i < argc;) {
    const std::string a = argv[i];
    int used = 0;
    if (a == "--" + name && i + 1 < argc) {
      value = std::atoi(argv[i + 1]);
      used = 2;
    } else if (a.rfind("--" + name + "=", 0) == 0) {
      value = std::atoi(a.c_str() + name.size() + 3);
      used = 1;
    }
    if (used == 0) {
      ++i;
      continue;
    }
    for (int k = i; k + used <= argc; ++k) {
      argv[k] = argv[k + used];
    }
    argc -= used;
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = takeOption(argc, argv, "rounds", kDefaultRounds);
  const int busy = takeOption(argc, argv, "busy", 0);
  benchmark::Initialize(&argc, argv);
  if (rounds < 1 || busy < 0) {
    std::fprintf(stderr, "kcap_transport_bench: --rounds takes 1 or more, --busy 0 or more\n");
    return 2;
  }
  Setup setup;
  gSetup = &setup;
  if (!startPeer(setup)) {
    std::fprintf(stderr, "kcap_transport_bench: cannot start the board-side process\n");
    stopPeer(setup);
    return 1;
  }
  registerRounds(rounds);
  RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                               : benchmark::ConsoleReporter::OO_Tabular,
                         static_cast<unsigned>(busy));
  {
    bench::BusyLoad load(static_cast<unsigned>(busy));
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  stopPeer(setup);
  benchmark::Shutdown();
  return 0;
}
