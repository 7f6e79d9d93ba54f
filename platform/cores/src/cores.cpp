// The cores of a chip: start with their settings, boot delays, run-time
// injection through the board root, stop.
#include "chip.h"
#include "latency_trace.h"

#include "boardsys/sys.h"
#include "coreipc/core.h"
#include "coreipc/kernel.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace cores {

namespace fs = std::filesystem;

namespace {

// Used when no inject_poll_ms setting is given; injectLoop looks that setting up for core 0.
constexpr uint64_t kInjectPollMs = 100;

// A file that cannot be opened reads as an empty string, so a board without cores.conf runs on the
// parameter text alone.
std::string readFile(const fs::path& p)
{
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

Chip::Chip(std::shared_ptr<coreipc::Kernel> kernel, const std::string& params)
    : kernel_(kernel), t0_(std::chrono::steady_clock::now())
{
    root_ = kernel->options().boardRoot.empty() ? boardsys::root() : kernel->options().boardRoot;
    // The parameter text, then the board's own file, which wins.
    startWords_ = parseWords(params);
    const std::vector<Word> conf = parseWords(readFile(fs::path(root_) / "etc" / "cores.conf"));
    // Appended behind the parameter words, so fault words in startWords_ are applied in that order
    // too: parameters first, then the file.
    startWords_.insert(startWords_.end(), conf.begin(), conf.end());
    settings_.add(startWords_);
    latency::configure(settings_.get(0, "trace_latency"));
    for (uint16_t p = 0; p < 3; ++p)
        cores_[p] = std::make_unique<Core>(*this, p);
}

Chip::~Chip() { stop(); }

// Cores without a boot delay boot on the caller's thread, one after another, before this returns;
// each delayed one gets its own thread. With boot_delay_ms 500 for core 1 alone, cores 0 and 2 are
// tried at once and core 1 half a second later.
void Chip::start()
{
    for (uint16_t p = 0; p < 3; ++p) {
        std::error_code ec;
        fs::create_directories(fs::path(root_) / "sys" / "cores" / coreShortName(p), ec);
    }
    auto bootOne = [this](uint16_t p) {
        if (!cores_[p]->boot())
            return;
        // Faults reach a core only after its boot() succeeded. A negative core number addresses
        // every core.
        for (const Word& w : startWords_)
            if (isFaultWord(w.key) && (w.core < 0 || w.core == p))
                cores_[p]->applyFault(w);
    };
    for (uint16_t p = 0; p < 3; ++p) {
        const uint64_t delay = settings_.number(p, "boot_delay_ms", 0);
        if (delay == 0) {
            bootOne(p);
            continue;
        }
        // bootOne is captured by copy because the local one is gone once start() returns. When
        // stop() cuts the sleep short, the core is not booted at all.
        threads_.emplace_back([this, p, delay, bootOne] {
            if (sleepFor(std::chrono::milliseconds(delay)))
                bootOne(p);
        });
    }
    threads_.emplace_back([this] { injectLoop(); });
}

// Only the first call does the work; the destructor's call after an explicit stop() returns at
// once.
void Chip::stop()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    // mu_ is released by now, since the sleeping threads need it to wake and see stopping_.
    cv_.notify_all();
    // Joined before the cores stop: these threads call boot() and inject(), which must not reach a
    // core already stopped.
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
    for (int p = 2; p >= 0; --p)
        cores_[p]->stop();
}

// True when the whole time passed, false as soon as the chip is stopping, also when stop() came
// before the call.
bool Chip::sleepFor(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> l(mu_);
    return !cv_.wait_for(l, d, [&] { return stopping_; });
}

// Value words hold for this core from now on (the next SYSTEM_M3VPSS_CMD_GET_PLATFORM_INFO reply, ...);
// fault words act on it when it runs. Words for another core are left out.
void Chip::inject(uint16_t procId, const std::string& words)
{
    Core* c = core(procId);
    if (!c)
        return;
    std::vector<Word> faults, values;
    for (Word w : parseWords(words)) {
        if (w.core >= 0 && w.core != procId)
            continue;
        if (isFaultWord(w.key)) {
            faults.push_back(w);
        } else {
            // A word without a core number is pinned to this core, so injecting it into core 1
            // leaves cores 0 and 2 as they were.
            w.core = procId;
            values.push_back(w);
        }
    }
    settings_.add(values);
    // Values are already stored at this point and hold whatever the state. Faults for a booting or
    // stopped core are discarded, not kept for later; stalled and crashed cores still get them.
    if (c->state() == Core::State::Booting || c->state() == Core::State::Stopped)
        return;
    for (const Word& w : faults)
        c->applyFault(w);
}

// The inject files: taken whole (renamed away, then read) and applied; the
// taken file goes once its words act, so a writer that sees neither file
// knows they do.
void Chip::injectLoop()
{
    // Read once, so injecting a new inject_poll_ms does not change the running loop.
    const auto period = std::chrono::milliseconds(settings_.number(0, "inject_poll_ms", kInjectPollMs));
    while (sleepFor(period)) {
        for (uint16_t p = 0; p < 3; ++p) {
            const fs::path dir = fs::path(root_) / "sys" / "cores" / coreShortName(p);
            std::error_code ec;
            // A missing file sets ec and an empty one is left in place; both are looked at again
            // next round.
            if (fs::file_size(dir / "inject", ec) == 0 || ec)
                continue;
            const fs::path taken = dir / ".inject.taken";
            fs::rename(dir / "inject", taken, ec);
            if (ec)
                continue;
            inject(p, readFile(taken));
            fs::remove(taken, ec);
        }
    }
}

// ---- Cores ---------------------------------------------------------------------------------
std::shared_ptr<Cores> Cores::start(const std::shared_ptr<coreipc::Kernel>& kernel, const std::string& params)
{
    if (!kernel)
        return nullptr;
    std::shared_ptr<Cores> c(new Cores);
    c->chip_ = std::make_unique<Chip>(kernel, params);
    c->chip_->start();
    return c;
}

Cores::~Cores() = default;

std::string Cores::state(uint16_t procId) const
{
    Core* c = chip_->core(procId);
    return c ? Core::stateName(c->state()) : "";
}

void Cores::inject(uint16_t procId, const std::string& words) { chip_->inject(procId, words); }

bool Cores::linkCounts(uint32_t linkId, LinkCounts* out) const
{
    // The top four bits of a link id are its core: 0x10000005 >> 28 gives 1.
    Core* c = chip_->core(static_cast<uint16_t>(linkId >> 28));
    return c && out && c->linkCounts(linkId, out);
}

std::vector<uint32_t> Cores::createdLinks(uint16_t procId) const
{
    Core* c = chip_->core(procId);
    return c ? c->createdLinks() : std::vector<uint32_t>();
}

uint64_t Cores::droppedLogLines(uint16_t procId) const
{
    Core* c = chip_->core(procId);
    return c ? c->droppedLogLines() : 0;
}

// ---- on the installed kernel ----------------------------------------------------------------
namespace {

struct Installed {
    std::mutex lock;
    std::weak_ptr<Cores> cores;
};
Installed& installed()
{
    static Installed* i = new Installed;  // never destroyed: reached from exit handlers
    return *i;
}

}  // namespace

void startOnInstalledKernel(const std::string& params)
{
    std::shared_ptr<coreipc::Kernel> k = coreipc::kernel();
    if (!k)
        return;
    std::shared_ptr<Cores> c = Cores::start(k, params);
    if (!c)
        return;
    k->adopt(c);
    std::lock_guard<std::mutex> g(installed().lock);
    // Only a weak reference is kept here, so it does not prolong the cores' life.
    installed().cores = c;
}

std::shared_ptr<Cores> installedCores()
{
    // Null before the cores were started and again once their last owner has let go.
    std::lock_guard<std::mutex> g(installed().lock);
    return installed().cores.lock();
}

}  // namespace cores
