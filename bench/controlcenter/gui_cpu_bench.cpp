// GUI-thread CPU of the control centre while it previews 32 channels.
//
// live:   the real kCAPControlCenter against kcapsim with an 0x8032 (board programs,
//         emulated cores at --scale of the inputs' rate): the CPU seconds per wall
//         second of the program's GUI thread (its main thread, from /proc) once every
//         tile shows its channel, and the pictures' progress in two screenshots.
// replay: the same window in this process, the board's own streams stopped, 32 CIF
//         NV12 channels at 25 frames/s fed into BoardEventCallback from a thread of
//         its own: the GUI thread's CPU per wall second, against the same window idle,
//         and how many pictures it drew and how many the callback dropped.
//
//   kcap_gui_cpu_bench [--live-only | --replay-only] [--seconds S] [--warmup S] [--scale F]
#include <wx/eventfilter.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ControlCenterIds.h"
#include "app/boardevents.h"
#include "app/kcapboard.h"
#include "app/mainframe.h"
#include "bench/child_guard.h"
#include "gui_support.h"
#include "kcap_sdk.h"
#include "screen_read.h"
#include "stamp/stamp.h"

using namespace cctest;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  bool live = true, replay = true;
  double seconds = 20, warmup = 90, scale = 1;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User + system CPU seconds of a thread (tid) or, with tid 0, of the whole process.
double ProcCpu(pid_t pid, pid_t tid) {
  const std::string path = "/proc/" + std::to_string(pid) + (tid != 0 ? "/task/" + std::to_string(tid) : "") + "/stat";
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 13) return -1;
  // After the name: state is field 3, utime 14 and stime 15.
  return double(std::stoull(f[11]) + std::stoull(f[12])) / double(::sysconf(_SC_CLK_TCK));
}

double ThreadCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec / 1e9;
}

// The stamps of the pictures of a screenshot, in reading order.
std::vector<stamp::Stamp> ReadPictures(const kcap::xdriver::Image& shot, int* stampedOwn) {
  std::vector<stamp::Stamp> out;
  *stampedOwn = 0;
  if (shot.empty()) return out;
  const std::vector<wxRect> pictures = FindPictures(shot);
  for (size_t i = 0; i < pictures.size(); ++i) {
    const wxRect& r = pictures[i];
    const std::vector<uint8_t> y = Luma(shot, r.x, r.y, r.width, r.height);
    stamp::Stamp s;
    if (!stamp::read(y.data(), r.width, r.width, r.height, &s)) s = stamp::Stamp{0xFFFFFFFFu, 0};
    if (s.source == uint32_t(i)) ++*stampedOwn;
    out.push_back(s);
  }
  return out;
}

int Live(const Options& o) {
  char scale[64];
  std::snprintf(scale, sizeof scale, "capture_time_scale=%g", o.scale);
  ::setenv("KCAP_CORES_SETTINGS", scale, 1);
  Environment env;
  // Ended by a signal: kcapsim, the X server and the program end with it.
  kcap::bench::GuardedFolder guard(env.root());
  SimOptions so;
  so.args = {"--board", "8032"};
  if (!env.start(so)) {
    std::fprintf(stderr, "live: %s\n", env.error.c_str());
    return 1;
  }
  kcap::test::Child program;
  if (!program.start({KCAP_CONTROLCENTER}, env.root() + "/app.out", env.root() + "/app.err")) {
    std::fprintf(stderr, "live: the program did not start\n");
    return 1;
  }
  kcap::xdriver::Connection x(env.display());
  kcap::xdriver::WindowInfo w;
  if (!x.waitForTitle("kCAP Control Center", 120000, &w)) {
    std::fprintf(stderr, "live: no window\n%s\n", program.err().c_str());
    return 1;
  }
  // Until every tile shows its own channel (or the warm-up ends).
  const auto warmEnd = Clock::now() + std::chrono::duration<double>(o.warmup);
  int own = 0;
  std::vector<stamp::Stamp> first;
  const auto shown = Clock::now();
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    first = ReadPictures(x.grabWindow(w), &own);
  } while (own < 32 && Clock::now() < warmEnd);
  std::printf("live: 0x8032, 32 inputs, capture at %g of the inputs' rate; %d of 32 tiles show their channel %.1f s "
              "after the window appeared\n",
              o.scale, own, Seconds(Clock::now() - shown));
  const pid_t pid = program.pid();
  const double gui0 = ProcCpu(pid, pid), proc0 = ProcCpu(pid, 0);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const double gui1 = ProcCpu(pid, pid), proc1 = ProcCpu(pid, 0);
  const double wall = Seconds(Clock::now() - t0);
  int ownAfter = 0;
  const std::vector<stamp::Stamp> second = ReadPictures(x.grabWindow(w), &ownAfter);
  int moved = 0;
  for (size_t i = 0; i < first.size() && i < second.size(); ++i)
    moved += first[i].source == uint32_t(i) && second[i].source == uint32_t(i) && second[i].frame > first[i].frame;
  std::printf("live: over %.1f s the GUI thread used %.3f CPU s: %.3f CPU s per wall second (target at most 0.2); "
              "the whole program %.3f\n",
              wall, gui1 - gui0, (gui1 - gui0) / wall, (proc1 - proc0) / wall);
  std::printf("live: %d of 32 tiles show their channel at the end, %d moved on between the two screenshots\n",
              ownAfter, moved);
  x.sendDeleteWindow(w.id);
  const int status = program.wait(60000);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) std::printf("live: the program ended with %d\n", status);
  ::unsetenv("KCAP_CORES_SETTINGS");
  return 0;
}

// Counts the preview pictures the window was given.
class Drawn : public wxEventFilter {
 public:
  std::atomic<uint64_t> count{0};
  int FilterEvent(wxEvent& event) override {
    if (event.GetEventType() == BoardEventType) {
      const BoardEvent* e = dynamic_cast<const BoardEvent*>(&event);
      if (e != nullptr && e->Copy() != nullptr && e->Copy()->info.type == kCAPCallback_ENC_STREAM &&
          e->Copy()->payload.video.stream == 1)
        ++count;
    }
    return Event_Skip;
  }
};

int Replay(const Options& o) {
  Environment env;
  // Ended by a signal: kcapsim, the X server and the program end with it.
  kcap::bench::GuardedFolder guard(env.root());
  SimOptions so;
  so.args = {"--board", "8032"};
  if (!env.start(so)) {
    std::fprintf(stderr, "replay: %s\n", env.error.c_str());
    return 1;
  }
  InProcessApp app;
  if (!app.start() || app.frame() == nullptr) {
    std::fprintf(stderr, "replay: the window did not start\n");
    return 1;
  }
  Mainframe* f = app.frame();
  boost::shared_ptr<kCAPBoard> board = f->SelectedBoard();
  board->SetPreviewStreams(false);
  board->SetAudioStreams(false);
  app.pump(2000);
  Drawn drawn;
  wxEvtHandler::AddFilter(&drawn);

  // The same window idle: what the event loop itself costs here.
  double c0 = ThreadCpu();
  auto t0 = Clock::now();
  app.pump(int(o.seconds * 1000));
  const double idle = (ThreadCpu() - c0) / Seconds(Clock::now() - t0);

  constexpr int kChannels = 32, kW = 352, kH = 288;
  std::vector<std::vector<uint8_t>> pictures(kChannels);
  for (int ch = 0; ch < kChannels; ++ch) {
    pictures[ch].resize(size_t(kW) * kH * 3 / 2);
    for (size_t i = 0; i < pictures[ch].size(); ++i) pictures[ch][i] = uint8_t((i * 7 + ch * 31) ^ (i >> 9));
  }
  const uint32_t boardIndex = board->m_boardIndex;
  std::atomic<bool> run{true};
  std::atomic<uint64_t> sent{0};
  std::thread feeder([&] {
    auto next = Clock::now();
    while (run.load()) {
      for (int ch = 0; ch < kChannels; ++ch) {
        kCAPVideoFrameInfo_t v{};
        v.channel = uint32_t(ch);
        v.stream = 1;
        v.codec = kCAPVideoCodec_RAW;
        v.width = v.stride = kW;
        v.height = kH;
        v.dataSize = uint32_t(pictures[ch].size());
        v.data = pictures[ch].data();
        kCAPCallbackInfo_t info{};
        info.type = kCAPCallback_ENC_STREAM;
        info.boardIndex = boardIndex;
        info.payloadSize = sizeof v;
        info.payload = &v;
        BoardEventCallback(&info);
        ++sent;
      }
      next += std::chrono::milliseconds(40);
      std::this_thread::sleep_until(next);
    }
  });
  app.pump(1000);
  const uint64_t sent0 = sent.load(), drawn0 = drawn.count.load(), dropped0 = DroppedPreviewFrames();
  c0 = ThreadCpu();
  t0 = Clock::now();
  app.pump(int(o.seconds * 1000));
  const double cpu = ThreadCpu() - c0, wall = Seconds(Clock::now() - t0);
  const uint64_t sentN = sent.load() - sent0, drawnN = drawn.count.load() - drawn0,
                 droppedN = DroppedPreviewFrames() - dropped0;
  run.store(false);
  feeder.join();
  app.pump(500);
  wxEvtHandler::RemoveFilter(&drawn);
  const wxSize tile = f->m_videoTiles[0].picture->GetClientSize();
  std::printf("replay: 32 CIF NV12 channels at 25 frames/s into BoardEventCallback, tiles of %dx%d, over %.1f s\n",
              tile.x, tile.y, wall);
  std::printf("replay: GUI thread %.3f CPU s per wall second (the idle window: %.3f); %.0f pictures/s sent, %.0f "
              "drawn, %.0f dropped at the callback (bound %d queued); %.1f us of GUI thread per picture drawn\n",
              cpu / wall, idle, sentN / wall, drawnN / wall, droppedN / wall, kMaxQueuedPreviewCopies,
              drawnN != 0 ? (cpu - idle * wall) / drawnN * 1e6 : 0.0);
  app.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--live-only") {
      o.replay = false;
    } else if (a == "--replay-only") {
      o.live = false;
    } else if (a == "--seconds" && v != nullptr) {
      o.seconds = std::atof(argv[++i]);
    } else if (a == "--warmup" && v != nullptr) {
      o.warmup = std::atof(argv[++i]);
    } else if (a == "--scale" && v != nullptr) {
      o.scale = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--live-only | --replay-only] [--seconds S] [--warmup S] [--scale F]\n",
                   argv[0]);
      return 2;
    }
  }
  int r = 0;
  if (o.live) r |= Live(o);
  if (o.replay) r |= Replay(o);
  return r;
}
