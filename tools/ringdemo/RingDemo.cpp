// Runs the host side (party 0) of a record exchange with a board-side process
// (party 1) over one shared-memory file in a temporary directory, and reports
// records, bytes, checksums of both sides and throughput.
//
//   kcap-ringdemo [--records N] [--seed S]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ringpeer/RingPeerShared.h"
#include "shm/SharedFileDevice.h"
#include "kcap/Channel.h"

// Maps a fresh ring file, starts the board process on it, runs exchange from this side and then
// compares the totals both sides kept. The host's totals come back in an ExchangeResult, the
// board's are read from the PeerStatus words in the mapped file. The file must exist and be mapped
// before the spawn, the stop word must be set before the wait, and the board's totals are final
// only once its process has ended. The failure checks after the temporary folder is made break out
// to one cleanup at the end of main.
extern char** environ;

using namespace kcap;
using namespace kcap::ringpeer;

namespace {

// The usage text spells this number out as well, so the two have to change together.
constexpr uint64_t kDefaultRecords = 1000000;
constexpr uint32_t kStallMs = 60000;
constexpr int kPeerExitTimeoutMs = 60000;

// Prefers the path compiled in as KCAP_RINGPEER_BOARD and falls back to kcap-ringpeer beside this
// program. An argv0 without a directory part gives a bare file name, which the spawn takes
// relative to the working directory because it does not search PATH.
std::string peerProgram(const char* argv0) {
  const std::filesystem::path built(KCAP_RINGPEER_BOARD);
  if (std::filesystem::exists(built)) {
    return built.string();
  }
  return (std::filesystem::path(argv0).parent_path() / "kcap-ringpeer").string();
}

// Polls every 10 ms, so at most 6000 times, instead of blocking on a board that hangs. A normal
// end gives its exit code and a signal gives 128 plus its number, for example 139 for signal 11.
// The -1 after a timeout can't be mistaken for either.
int waitPeer(pid_t pid) {
  int status = 0;
  for (int waited = 0; waited < kPeerExitTimeoutMs; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // A killed child still has to be reaped. This blocking wait also ensures that the board no
  // longer writes to the shared file when main reads its totals.
  waitpid(pid, &status, 0);
  return -1;
}

const char kUsage[] =
    "usage: kcap-ringdemo [--records N] [--seed S]\n"
    "\n"
    "Exchanges N records (default 1000000, at most 4294967295) of random size, made\n"
    "from seed S (default 1), each way between this process (the host side) and a\n"
    "board-side process (kcap-ringpeer) over one shared-memory file in a temporary\n"
    "folder, and prints records, bytes and checksums of both sides and the throughput.\n"
    "Exit status 0 when both sides got every record unchanged, 1 otherwise, 2 for a\n"
    "bad option.\n";

int badUsage(const std::string& what) {
  std::fprintf(stderr, "kcap-ringdemo: %s\nTry 'kcap-ringdemo --help'.\n", what.c_str());
  return 2;
}

// A decimal number, whole: no sign, no other characters.
bool parseNumber(const char* text, uint64_t* out) {
  // strtoull itself would skip leading blanks and accept a sign, turning "-1" into a huge number,
  // so the first character must be a digit. This also refuses an empty text.
  if (*text < '0' || *text > '9') {
    return false;
  }
  // strtoull reports overflow only through errno and leaves it alone on success, so an old value
  // would look like a failure.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') {
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t records = kDefaultRecords;
  uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--records" || a == "--seed") {
      if (i + 1 >= argc) {
        return badUsage("option " + a + " needs a value");
      }
      uint64_t* value = a == "--records" ? &records : &seed;
      // Steps over the value as well, so argv[i] in the message below is the refused text and no
      // longer the option.
      if (!parseNumber(argv[++i], value)) {
        return badUsage("option " + a + " takes a number, not '" + argv[i] + "'");
      }
    } else if (!a.empty() && a[0] == '-') {
      return badUsage("unknown option " + a);
    } else {
      return badUsage("unexpected argument " + a);
    }
  }
  // Checked after all options are read: 4294967296 parses as a 64-bit number but is refused here.
  if (records == 0 || records > 0xFFFFFFFFull) {
    return badUsage("--records must be 1..4294967295");
  }

  std::string tmpl = (std::filesystem::temp_directory_path() / "kcap-ringdemo-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy.
  std::vector<char> dirBuf(tmpl.begin(), tmpl.end());
  dirBuf.push_back('\0');
  if (mkdtemp(dirBuf.data()) == nullptr) {
    std::perror("kcap-ringdemo: mkdtemp");
    return 1;
  }
  const std::string dir = dirBuf.data();
  const std::string file = dir + "/windows";
  int result = 1;
  // Runs once; break serves as the jump to the cleanup with result still 1. Leaving the block also
  // destroys the channel and then the device it points to, before the folder is removed.
  do {
    if (shm::SharedFileDevice::create(file) != 0) {
      std::fprintf(stderr, "kcap-ringdemo: cannot create %s\n", file.c_str());
      break;
    }
    shm::SharedFileDevice device(file, kIpcParty);
    if (!device.isOpen()) {
      std::fprintf(stderr, "kcap-ringdemo: cannot map %s\n", file.c_str());
      break;
    }
    auto* status = reinterpret_cast<PeerStatus*>(device.userArea());
    AudioStreamChannel channel(&device, "kcap0.0");
    IpcRegion region;
    device.region(CHANNEL_AUDIO_STREAM * 2, region);
    // The region holds the ring's control part as well as its data, and only the rest can carry
    // records.
    const uint32_t capacity = static_cast<uint32_t>(region.size - kIpcRingControlSize);

    const std::string program = peerProgram(argv[0]);
    const std::string count = std::to_string(records);
    // Gives the board a different seed from the host's, 1001 for the default 1, so the two
    // directions don't carry the same stream.
    const std::string peerSeed = std::to_string(seed + 1000);
    std::vector<char*> args = {const_cast<char*>(program.c_str()), const_cast<char*>("exchange"),
                               const_cast<char*>(file.c_str()), const_cast<char*>(count.c_str()),
                               const_cast<char*>(peerSeed.c_str()), nullptr};
    pid_t pid = -1;
    // The spawn returns its error number instead of setting errno. The argument pointers refer to
    // the strings above, which stay alive past this call.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
      std::fprintf(stderr, "kcap-ringdemo: cannot start %s\n", program.c_str());
      break;
    }
    std::printf("kcap-ringdemo: host (party %u, pid %d) and board (party 1, pid %d) over %s\n", kIpcParty,
                static_cast<int>(getpid()), static_cast<int>(pid), file.c_str());
    std::printf("  ring: %u bytes of data area, records of %zu..%u bytes of random size\n", capacity,
                sizeof(RecordHead), kExchangeMaxRecord);
    std::fflush(stdout);

    const ExchangeResult res = exchange(channel, capacity, records, seed, 1, kStallMs);
    // Set before the wait, so a board that watches this word can finish within waitPeer's limit.
    storeWord(&status->stop, 1u);
    const int peerExit = waitPeer(pid);

    const uint64_t boardReceivedHash = loadWord(&status->receivedHash);
    const uint64_t boardSentHash = loadWord(&status->sentHash);
    // A direction passes only if both sides counted every record and also agree on bytes and
    // checksum. Equal checksums alone would not do, since both sides could have stopped early at
    // the same record.
    const bool downOk = res.sent == records && loadWord(&status->received) == records &&
                        res.sentBytes == loadWord(&status->receivedBytes) && res.sentHash == boardReceivedHash;
    const bool upOk = res.received == records && loadWord(&status->sent) == records &&
                      res.receivedBytes == loadWord(&status->sentBytes) && res.receivedHash == boardSentHash;
    const double mb = static_cast<double>(res.sentBytes + res.receivedBytes) / 1e6;
    std::printf("  host -> board: %" PRIu64 " records sent, %" PRIu64 " received, %" PRIu64
                " bytes; checksum host %016" PRIx64 ", board %016" PRIx64 " %s\n",
                res.sent, static_cast<uint64_t>(loadWord(&status->received)), res.sentBytes, res.sentHash,
                boardReceivedHash, downOk ? "(equal)" : "(DIFFERENT)");
    std::printf("  board -> host: %" PRIu64 " records sent, %" PRIu64 " received, %" PRIu64
                " bytes; checksum board %016" PRIx64 ", host %016" PRIx64 " %s\n",
                static_cast<uint64_t>(loadWord(&status->sent)), res.received, res.receivedBytes, boardSentHash,
                res.receivedHash, upOk ? "(equal)" : "(DIFFERENT)");
    std::printf("  record headers split at the end of the data area: %u (host -> board), %u (board -> host)\n",
                res.headerWraps, loadWord(&status->headerWraps));
    std::printf("  errors: host %u, board %u; board exit code %d\n", res.errors, loadWord(&status->errors), peerExit);
    std::printf("  throughput: %.2f s, %.0f records/s each way, %.1f MB/s both directions together\n",
                res.seconds, static_cast<double>(records) / res.seconds, mb / res.seconds);
    // Matching totals are not enough: errors on either side or a board exit code other than 0,
    // including the -1 of a timeout, fail the run too.
    result = (downOk && upOk && res.errors == 0 && loadWord(&status->errors) == 0 && peerExit == 0) ? 0 : 1;
    std::printf("kcap-ringdemo: %s\n", result == 0 ? "success" : "FAILED");
  } while (false);
  std::error_code ec;
  // The error_code form keeps a failed cleanup from throwing and from changing the result.
  std::filesystem::remove_all(dir, ec);
  return result;
}
