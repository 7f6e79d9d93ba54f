// The other process of the two-process transport tests, the demo and the
// benchmark. Its party is that of the transport library it is linked with.
//
//   kcap-ringpeer exchange FILE COUNT SEED   exchange COUNT records, report, exit
//   kcap-ringpeer stream FILE INCARNATION    send and check records until told to stop
//   kcap-ringpeer sink FILE                  drain the video ring as fast as possible
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ringpeer/RingPeerShared.h"
#include "shm/SharedFileDevice.h"
#include "kcap/Channel.h"
#include "kcap/IpcRing.h"

using namespace kcap;
using namespace kcap::ringpeer;

namespace {

constexpr uint32_t kStallMs = 60000;
constexpr uint32_t kStreamSendTimeoutMs = 100;
constexpr uint32_t kStreamReceiveTimeoutMs = 100;
// Incarnation number the controlling test stamps on its records.
constexpr uint32_t kControllerIncarnation = 1000;
// Records of the benchmark go up to 600 KiB.
constexpr size_t kSinkBufferSize = 1024 * 1024;

int usage() {
  std::fprintf(stderr,
               "usage: kcap-ringpeer exchange FILE COUNT SEED | stream FILE INCARNATION | sink FILE\n");
  return 2;
}

int runExchange(const char* file, uint64_t count, uint64_t seed) {
  shm::SharedFileDevice device(file, kIpcParty);
  if (!device.isOpen()) {
    std::fprintf(stderr, "kcap-ringpeer: cannot open %s\n", file);
    return 1;
  }
  auto* status = reinterpret_cast<PeerStatus*>(device.userArea());
  AudioStreamChannel channel(&device, "peer");
  storeWord(&status->ready, 1u);
  IpcRegion region;
  device.region(CHANNEL_AUDIO_STREAM * 2, region);
  const ExchangeResult res =
      exchange(channel, static_cast<uint32_t>(region.size - kIpcRingControlSize), count, seed, 1, kStallMs);
  storeWord(&status->received, res.received);
  storeWord(&status->receivedBytes, res.receivedBytes);
  storeWord(&status->receivedHash, res.receivedHash);
  storeWord(&status->sent, res.sent);
  storeWord(&status->sentBytes, res.sentBytes);
  storeWord(&status->sentHash, res.sentHash);
  storeWord(&status->headerWraps, res.headerWraps);
  storeWord(&status->errors, res.errors);
  std::printf("peer (party %u): sent %" PRIu64 " records, %" PRIu64 " bytes, checksum %016" PRIx64
              "; received %" PRIu64 " records, %" PRIu64 " bytes, checksum %016" PRIx64 "; %u errors\n",
              kIpcParty, res.sent, res.sentBytes, res.sentHash, res.received, res.receivedBytes, res.receivedHash,
              res.errors);
  // Keep the rings attached until the controller has read everything.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallMs);
  while (loadWord(&status->stop) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return res.errors == 0 ? 0 : 1;
}

int runStream(const char* file, uint32_t incarnation) {
  shm::SharedFileDevice device(file, kIpcParty);
  if (!device.isOpen()) {
    return 1;
  }
  auto* status = reinterpret_cast<PeerStatus*>(device.userArea());
  NotifierChannel channel(&device, "peer");
  storeWord(&status->received, 0ull);
  storeWord(&status->sent, 0ull);
  storeWord(&status->incarnation, incarnation);
  storeWord(&status->ready, 1u);

  std::thread sender([&] {
    Rng rng(incarnation);
    std::vector<uint8_t> buf(kExchangeMaxRecord);
    uint32_t seq = 1;
    while (loadWord(&status->stop) == 0) {
      const uint32_t len = static_cast<uint32_t>(sizeof(RecordHead)) + rng.below(kExchangeMaxRecord - sizeof(RecordHead) + 1);
      makeRecord(buf.data(), len, incarnation, seq);
      if (channel.send(buf.data(), len, kStreamSendTimeoutMs) >= 0) {
        ++seq;
        storeWord(&status->sent, loadWord(&status->sent) + 1);
      }
    }
  });
  // Records of the controller's earlier traffic that a previous incarnation
  // already saw must never come again.
  uint32_t lastSeq = loadWord(&status->lastSeqSeen);
  std::vector<uint8_t> in(message::kMaxMessageSize);
  while (loadWord(&status->stop) == 0) {
    const int n = channel.receive(in.data(), static_cast<uint32_t>(in.size()), kStreamReceiveTimeoutMs);
    if (n < 0) {
      continue;
    }
    RecordHead h{};
    if (!checkRecord(in.data(), n, &h) || h.incarnation != kControllerIncarnation || h.seq <= lastSeq) {
      storeWord(&status->errors, loadWord(&status->errors) + 1);
    } else {
      lastSeq = h.seq;
      storeWord(&status->lastSeqSeen, lastSeq);
    }
    storeWord(&status->received, loadWord(&status->received) + 1);
  }
  sender.join();
  return 0;
}

int runSink(const char* file) {
  shm::SharedFileDevice device(file, kIpcParty);
  if (!device.isOpen()) {
    return 1;
  }
  auto* status = reinterpret_cast<PeerStatus*>(device.userArea());
  IpcRegion region;
  if (device.region(kSinkReaderRegion, region) != 0) {
    return 1;
  }
  IpcRingConsumer ring(region.pointer, region.size);
  storeWord(&status->ready, 1u);
  std::vector<uint8_t> in(kSinkBufferSize);
  uint64_t records = 0, bytes = 0;
  RingWait wait;
  while (loadWord(&status->stop) == 0) {
    const int n = ring.read(in.data(), static_cast<uint32_t>(in.size()));
    if (n > 0) {
      ++records;
      bytes += static_cast<uint32_t>(n);
      storeWord(&status->received, records);
      storeWord(&status->receivedBytes, bytes);
      wait.reset();
    } else {
      wait.pause();  // empty
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlive the process that started us.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 3) {
    return usage();
  }
  const std::string mode = argv[1];
  if (mode == "exchange" && argc == 5) {
    return runExchange(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
  }
  if (mode == "stream" && argc == 4) {
    return runStream(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  }
  if (mode == "sink" && argc == 3) {
    return runSink(argv[2]);
  }
  return usage();
}
