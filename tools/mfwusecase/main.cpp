// mfwusecase: runs one stock use case of the media framework as the board's
// application, in the board root of KCAP_BOARD_ROOT, and writes a report.
// It refuses a board root whose board program runs (board_root.h).
//
// Per cycle: Vsys_create, the modules' starts, a run that writes each
// encoder channel's bitstream to its own file, counts the analytics results
// per channel, feeds the decode channels and applies timed mosaic changes;
// then the stops, Vsys_delete and a comparison of the cores' links and the
// inter-processor kernel's heaps, lists, queues and names with what they
// held before Vsys_create. A cycle whose Vsys_create fails reports the
// status and runs nothing. The exit status is 0 only when every create
// succeeded, nothing leaked and no more assertions were reported than the
// caller expected. The console names the folders of the streams written and,
// on a failed run, each reason it failed for.
#include "board_root.h"
#include "options.h"

#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "ipc/abi_addr.h"
#include "link_api/ipcLink.h"
#include "link_api/system_linkApi.h"
#include "mfw_vcap.h"
#include "mfw_vcodec.h"
#include "mfw_vdec.h"
#include "mfw_vdis.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"
#include "osa.h"
#include "stamp/stamp.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace mfwusecase;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kCoreIds[3] = {0, 1, 2};

// ---- Vsys_Params by member name ------------------------------------------------------------
struct Member {
    const char* name;
    size_t offset;
    size_t size;
};
#define MEMBER(m) {#m, offsetof(Vsys_Params, m), sizeof(Vsys_Params::m)}
const Member kVsysMembers[] = {
    MEMBER(captureEnable), MEMBER(spareFlag1),  MEMBER(osdEnable),   MEMBER(osdBeforeDei),
    MEMBER(scdEnable),     MEMBER(spareFlag5),  MEMBER(decodeEnable), MEMBER(spareFlag7),
    MEMBER(avsyncEnable),  MEMBER(spareWord5),  MEMBER(spareWord6),  MEMBER(spareWord7),
    MEMBER(numSwMs),       MEMBER(systemUseCase), MEMBER(secondaryStreamEnable), MEMBER(mjpegEnable),
    MEMBER(spareFlag22),   MEMBER(spareFlag23),
};
#undef MEMBER

void setMember(Vsys_Params& p, const std::string& name, uint32_t value)
{
    for (const auto& m : kVsysMembers)
        if (name == m.name) {
            auto* at = reinterpret_cast<uint8_t*>(&p) + m.offset;
            if (m.size == 2) {
                const uint16_t v = static_cast<uint16_t>(value);
                std::memcpy(at, &v, 2);
            } else {
                std::memcpy(at, &value, 4);
            }
        }
}

uint32_t getMember(const Vsys_Params& p, const Member& m)
{
    const auto* at = reinterpret_cast<const uint8_t*>(&p) + m.offset;
    if (m.size == 2) {
        uint16_t v = 0;
        std::memcpy(&v, at, 2);
        return v;
    }
    uint32_t v = 0;
    std::memcpy(&v, at, 4);
    return v;
}

// ---- what the chip holds -------------------------------------------------------------------
struct ChipState {
    coreipc::KernelSnapshot kernel;
    std::map<uint16_t, std::vector<uint32_t>> links;  // created links per core
};

ChipState chipState()
{
    ChipState s;
    if (auto k = coreipc::kernel())
        s.kernel = k->snapshot();
    if (auto c = cores::installedCores())
        for (uint16_t id : kCoreIds)
            s.links[id] = c->createdLinks(id);
    return s;
}

// Lines of b that a lacks ("+ ...") and lines of a that b lacks ("- ...").
void diffLines(const std::string& kind, const std::vector<std::string>& a, const std::vector<std::string>& b,
               std::vector<std::string>* out)
{
    std::set<std::string> sa(a.begin(), a.end()), sb(b.begin(), b.end());
    for (const auto& x : sb)
        if (!sa.count(x))
            out->push_back(kind + " + " + x);
    for (const auto& x : sa)
        if (!sb.count(x))
            out->push_back(kind + " - " + x);
}

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// Differences between before and after: links left on a core, kernel items
// added, removed or changed.
std::vector<std::string> leaks(const ChipState& before, const ChipState& after)
{
    std::vector<std::string> out;
    for (uint16_t id : kCoreIds) {
        const auto& was = before.links.count(id) ? before.links.at(id) : std::vector<uint32_t>();
        const auto it = after.links.find(id);
        if (it == after.links.end())
            continue;
        for (uint32_t l : it->second)
            if (std::find(was.begin(), was.end(), l) == was.end())
                out.push_back(std::string("link ") + cores::coreShortName(id) + " " + hex(l));
    }
    // A region's heap is made at its first use: one that appeared with no
    // block in use holds nothing of the chain.
    std::vector<std::string> heaps;
    for (const auto& h : after.kernel.heaps) {
        const bool fresh = std::find(before.kernel.heaps.begin(), before.kernel.heaps.end(), h) == before.kernel.heaps.end();
        const bool regionHeapUnused = h.compare(0, 1, "#") == 0 && h.size() > 7 && h.compare(h.size() - 7, 7, " used 0") == 0;
        bool known = false;
        for (const auto& b : before.kernel.heaps)
            known = known || b.substr(0, b.find(' ')) == h.substr(0, h.find(' '));
        if (fresh && regionHeapUnused && !known)
            continue;
        heaps.push_back(h);
    }
    diffLines("heap", before.kernel.heaps, heaps, &out);
    diffLines("list", before.kernel.lists, after.kernel.lists, &out);
    diffLines("queue", before.kernel.queues, after.kernel.queues, &out);
    diffLines("name", before.kernel.names, after.kernel.names, &out);
    return out;
}

size_t liveLinkCount(uint16_t core)
{
    auto c = cores::installedCores();
    return c ? c->createdLinks(core).size() : 0;
}

// Lines of a core's journal so far (0 when it has none).
size_t journalLines(const std::string& root, uint16_t core)
{
    std::ifstream in(root + "/var/log/cores/" + cores::coreShortName(core) + ".journal");
    size_t n = 0;
    std::string line;
    while (std::getline(in, line))
        ++n;
    return n;
}

// Lines of a core's journal from line `from` on.
std::vector<std::string> journalFrom(const std::string& root, uint16_t core, size_t from)
{
    std::ifstream in(root + "/var/log/cores/" + cores::coreShortName(core) + ".journal");
    std::vector<std::string> lines;
    std::string line;
    for (size_t n = 0; std::getline(in, line); ++n)
        if (n >= from)
            lines.push_back(line);
    return lines;
}

// Journal lines of every core so far.
std::map<uint16_t, size_t> journalMarks(const std::string& root)
{
    std::map<uint16_t, size_t> marks;
    for (uint16_t c : kCoreIds)
        marks[c] = journalLines(root, c);
    return marks;
}

// The messages the cores answered with a failure since `from`: "<core>
// <kind> <link> [<command> ]status <status>".
std::vector<std::string> refusedMessages(const std::string& root, const std::map<uint16_t, size_t>& from)
{
    std::vector<std::string> out;
    for (uint16_t c : kCoreIds) {
        const auto at = from.find(c);
        for (const auto& line : journalFrom(root, c, at == from.end() ? 0 : at->second)) {
            std::istringstream in(line);
            std::string seq, kind, link, cmd, size, status;
            if (!(in >> seq >> kind >> link >> cmd >> size >> status) || status.empty() || status[0] != '-')
                continue;
            out.push_back(std::string(cores::coreShortName(c)) + " " + kind + " " + link +
                          (kind == "control" ? " " + cmd : std::string()) + " status " + status);
        }
    }
    return out;
}

// The bytes of a journal payload ("-" or hex).
std::vector<uint8_t> payloadBytes(const std::string& hexText)
{
    std::vector<uint8_t> out;
    if (hexText == "-")
        return out;
    for (size_t i = 0; i + 1 < hexText.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(hexText.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// Encoder channels the chain left enabled, as the encoder's core received
// them in its journal: the channels of the link's create record with a
// format it codes, then its accepted channel commands in order (disable,
// enable, re-create).
std::set<uint32_t> enabledEncoderChannels(const std::vector<std::string>& journal, uint32_t encId)
{
    std::set<uint32_t> on;
    for (const auto& line : journal) {
        std::istringstream in(line);
        std::string seq, kind, link, cmd, size, status, payload;
        if (!(in >> seq >> kind >> link >> cmd >> size >> status >> payload))
            continue;
        if (std::strtoul(link.c_str(), nullptr, 16) != encId || status != "0")
            continue;
        const std::vector<uint8_t> bytes = payloadBytes(payload);
        auto word = [&](size_t at) {
            uint32_t w = 0;
            if (at + 4 <= bytes.size())
                std::memcpy(&w, bytes.data() + at, 4);
            return w;
        };
        auto codes = [](uint32_t format) { return format == ENC_LINK_FORMAT_H264 || format == ENC_LINK_FORMAT_MJPEG; };
        if (kind == "create") {
            on.clear();
            for (uint32_t ch = 0; ch < ENC_LINK_MAX_CH; ++ch)
                if (codes(word(offsetof(EncLink_CreateParams, chCreateParams) + ch * sizeof(EncLink_ChCreateParams))))
                    on.insert(ch);
            continue;
        }
        if (kind != "control")
            continue;
        const uint32_t command = static_cast<uint32_t>(std::strtoul(cmd.c_str(), nullptr, 16));
        if (command == ENC_LINK_CMD_DISABLE_CHANNEL) {
            on.erase(word(0));
        } else if (command == ENC_LINK_CMD_ENABLE_CHANNEL) {
            on.insert(word(0));
        } else if (command == ENC_LINK_CMD_CREATE_CHANNEL) {
            const uint32_t ch = word(offsetof(EncLink_ChCreateCmdParams, chId));
            const bool enable = word(offsetof(EncLink_ChCreateCmdParams, enable)) != 0 &&
                                codes(word(offsetof(EncLink_ChCreateCmdParams, encCreate)));
            if (enable)
                on.insert(ch);
            else
                on.erase(ch);
        }
    }
    return on;
}

// ---- assertions ----------------------------------------------------------------------------
// The framework's assertion reports of the run: each distinct text with the
// times it came, in the order they first came.
class AssertTally {
public:
    AssertTally() { OSA_setAssertObserver(&AssertTally::observe, this); }
    ~AssertTally() { OSA_setAssertObserver(nullptr, nullptr); }
    AssertTally(const AssertTally&) = delete;
    AssertTally& operator=(const AssertTally&) = delete;

    std::vector<std::pair<std::string, uint32_t>> reports() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return reports_;
    }

private:
    static void observe(void* context, const char* unit, const char* func, int line, const char* cond)
    {
        auto* self = static_cast<AssertTally*>(context);
        const std::string text =
            std::string("ASSERT (") + unit + "|" + func + "|" + std::to_string(line) + ") :: " + cond;
        std::lock_guard<std::mutex> g(self->mu_);
        const auto it = self->index_.find(text);
        if (it != self->index_.end()) {
            self->reports_[it->second].second++;
            return;
        }
        self->index_[text] = self->reports_.size();
        self->reports_.emplace_back(text, 1);
    }

    mutable std::mutex mu_;
    std::vector<std::pair<std::string, uint32_t>> reports_;
    std::map<std::string, size_t> index_;
};

// ---- the run -------------------------------------------------------------------------------
struct EncChannel {
    std::unique_ptr<std::ofstream> file;
    std::string name;
    uint64_t frames = 0, bytes = 0, keys = 0;
};

// Frames a host frames-in link brought, per channel: their stamps, those
// naming another source than the channel's first, and those whose frame
// number is not above the one before.
struct HostChannel {
    uint64_t frames = 0, stamped = 0, otherSource = 0, notRising = 0;
    bool first = true;
    stamp::Stamp firstStamp, lastStamp;
    uint32_t format = SYSTEM_DF_YUV420SP_UV;  // as the host link describes the channel
};

struct DecFeed {
    std::vector<std::vector<uint8_t>> frames;
    size_t next = 0;
    uint64_t sent = 0;
    Clock::time_point due;
    Clock::duration period;
};

std::vector<std::vector<uint8_t>> readFrames(const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::vector<uint8_t>> frames;
    if (!in) {
        *error = "cannot read " + path;
        return frames;
    }
    for (;;) {
        uint32_t size = 0;
        if (!in.read(reinterpret_cast<char*>(&size), 4))
            break;
        if (size > (16u << 20)) {
            *error = path + ": frame of " + std::to_string(size) + " bytes";
            return {};
        }
        std::vector<uint8_t> f(size);
        if (!in.read(reinterpret_cast<char*>(f.data()), size)) {
            *error = path + ": truncated frame";
            return {};
        }
        frames.push_back(std::move(f));
    }
    return frames;
}

class Run {
public:
    Run(const Options& o, std::string root, std::string out, std::ostream& report)
        : o_(o), root_(std::move(root)), out_(std::move(out)), report_(report)
    {
    }

    bool loadFeeds(std::string* error)
    {
        for (size_t ch = 0; ch < o_.decoders.size(); ++ch) {
            const auto& d = o_.decoders[ch];
            if (d.stream.empty())
                continue;
            DecFeed f;
            f.frames = readFrames(d.stream, error);
            if (!error->empty())
                return false;
            f.period = std::chrono::microseconds(1000000 / std::max<uint32_t>(d.fps, 1));
            feeds_[static_cast<uint32_t>(ch)] = std::move(f);
        }
        return true;
    }

    // One create / run / delete cycle; the number of leaks found.
    size_t cycle(uint32_t n)
    {
        const std::string tag = "cycle " + std::to_string(n) + " ";
        const fs::path dir = fs::path(out_) / ("cycle" + std::to_string(n));
        fs::create_directories(dir);
        enc_.clear();
        scd_.clear();
        host_.clear();
        hostFormats_.clear();
        hostFormatsRead_ = false;
        bitsRequest_ = 0;
        hostSent_ = hostBack_ = 0;
        for (auto& [ch, f] : feeds_)
            f.next = 0, f.sent = 0;
        for (uint16_t c : kCoreIds) {
            journalBegin_[c] = journalLines(root_, c);
            report_ << tag << "journal_begin " << cores::coreShortName(c) << " " << journalBegin_[c] << "\n";
        }

        const ChipState before = chipState();
        const Vdis_SetMosaicFxn moduleMosaic = gVdisModuleContext.setMosaicFxn;
        const uint32_t assertsBefore = OSA_getAssertCount();
        const auto marks = journalMarks(root_);
        const int32_t created = Vsys_create();
        report_ << tag << "create_status " << created << "\n";
        if (created != 0)
            failedCreate(n, 1, created, marks);
        else
            buildAgain(n, tag);
        for (uint16_t c : kCoreIds)
            report_ << tag << "journal_created " << cores::coreShortName(c) << " " << journalLines(root_, c) << "\n";
        report_ << tag << "create_asserts " << OSA_getAssertCount() - assertsBefore << "\n";
        reportHeaps(tag);
        for (uint16_t c : kCoreIds)
            report_ << tag << "links " << cores::coreShortName(c) << " " << liveLinkCount(c) << "\n";
        // The chain's own set-mosaic function, the display module's, or none.
        report_ << tag << "set_mosaic "
                << (!gVdisModuleContext.setMosaicFxn             ? "none"
                    : gVdisModuleContext.setMosaicFxn != moduleMosaic ? "chain"
                                                                      : "module")
                << "\n";

        if (created == 0) {
            runAndDelete(n, dir, tag);
            if (!enc_.empty() || enabled_ != 0) {
                CycleStreams written{n, dir, {}};
                for (const auto& [ch, e] : enc_)
                    written.files.push_back(e.name + " (" + std::to_string(e.frames) + " frames)");
                streams_.push_back(std::move(written));
            }
        } else {  // the failed create took back what it built: nothing to run or delete
            for (uint16_t c : kCoreIds)
                report_ << tag << "journal_deleting " << cores::coreShortName(c) << " " << journalLines(root_, c)
                        << "\n";
        }

        const ChipState after = chipState();
        for (uint16_t c : kCoreIds)
            report_ << tag << "journal_end " << cores::coreShortName(c) << " " << journalLines(root_, c) << "\n";
        for (const auto& [ch, e] : enc_)
            report_ << tag << "encoder " << ch << " frames " << e.frames << " keys " << e.keys << " bytes " << e.bytes
                    << " file " << e.name << "\n";
        for (const auto& [ch, k] : scd_)
            report_ << tag << "scd " << ch << " results " << k << "\n";
        for (const auto& [ch, f] : feeds_)
            report_ << tag << "decoder " << ch << " sent " << f.sent << "\n";
        for (const auto& [ch, h] : host_)
            report_ << tag << "host_frames " << ch << " frames " << h.frames << " stamped " << h.stamped << " first "
                    << h.firstStamp.source << ":" << h.firstStamp.frame << " last " << h.lastStamp.source << ":"
                    << h.lastStamp.frame << " other_source " << h.otherSource << " not_rising " << h.notRising
                    << " format " << h.format << "\n";
        if (hostSent_ || hostBack_)
            report_ << tag << "host_loop sent " << hostSent_ << " returned " << hostBack_ << "\n";
        report_ << tag << "kernel heaps " << after.kernel.heaps.size() << " lists " << after.kernel.lists.size()
                << " queues " << after.kernel.queues.size() << " names " << after.kernel.names.size() << "\n";
        const auto found = leaks(before, after);
        for (const auto& l : found)
            report_ << tag << "leak " << l << "\n";
        report_ << tag << "leaks " << found.size() << "\n";
        if (!found.empty())
            leaks_.emplace_back(n, found);
        report_.flush();
        return found.size();
    }

    // Cycles whose Vsys_create failed, and builds again that failed.
    uint32_t failedCreates() const { return static_cast<uint32_t>(createFailures_.size()); }

    // A Vsys_create that failed: the cycle, the build of the cycle (1: its
    // first), the status and the messages the cores refused meanwhile.
    struct CreateFailure {
        uint32_t cycle, build;
        int32_t status;
        std::vector<std::string> refused;
    };
    const std::vector<CreateFailure>& createFailures() const { return createFailures_; }
    // What each cycle's leak comparison found, for the cycles that leaked.
    const std::vector<std::pair<uint32_t, std::vector<std::string>>>& leaksFound() const { return leaks_; }
    // The stream files of each cycle that ran with an encoder channel enabled or wrote one.
    struct CycleStreams {
        uint32_t cycle;
        fs::path dir;
        std::vector<std::string> files;  // "enc_chNN.h264 (F frames)"
    };
    const std::vector<CycleStreams>& streams() const { return streams_; }

    struct Silent {
        uint32_t cycle, channel;
        std::string why;
    };
    // Enabled encoder channels that delivered no frame and fail the run, and
    // those that are only named, over all cycles.
    const std::vector<Silent>& silentChannels() const { return silent_; }
    const std::vector<Silent>& unfedChannels() const { return unfed_; }
    // Whether the last cycle's chain had an encoder, and how many of its channels were enabled.
    bool hadEncoder() const { return hadEncoder_; }
    size_t enabledChannels() const { return enabled_; }

private:
    void failedCreate(uint32_t n, uint32_t build, int32_t status, const std::map<uint16_t, size_t>& marks)
    {
        createFailures_.push_back({n, build, status, refusedMessages(root_, marks)});
    }

    // --builds: the chain built again without a delete in between.
    void buildAgain(uint32_t n, const std::string& tag)
    {
        for (uint32_t b = 2; b <= o_.builds; ++b) {
            const auto marks = journalMarks(root_);
            const int32_t status = Vsys_create();
            if (status != 0)
                failedCreate(n, b, status, marks);
            report_ << tag << "build " << b << " status " << status << " asserts " << OSA_getAssertCount() << "\n";
        }
    }

    // The built chain started, run, stopped and deleted.
    void runAndDelete(uint32_t n, const fs::path& dir, const std::string& tag)
    {
        Vdis_start();
        Vdec_start();
        Venc_start();
        encodeOnly();
        Vcap_start();
        const auto captureStart = Clock::now();

        run(dir, tag);
        // The capture stops first; what it made by then may still reach the
        // application before the rest stops.
        Vcap_stop();
        const auto drainStart = Clock::now();
        report_ << tag << "capture_ms "
                << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - captureStart).count() << "\n";
        reportCounts(tag, "capture_link", gVcapModuleContext.captureId);
        drain(dir);
        report_ << tag << "drain_ms "
                << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - drainStart).count()
                << " moved " << lastDrain_.moved << " held " << lastDrain_.held << "\n";
        reportCounts(tag, "encoder_link", gVencModuleContext.encId);
        reportLinkCounts(tag);
        reportEncoderStats(tag);
        Venc_stop();
        Vdec_stop();
        Vdis_stop();
        drain(dir, false);
        unmapPlanes();
        checkEncoderChannels(n, tag);
        for (uint16_t c : kCoreIds)
            report_ << tag << "journal_deleting " << cores::coreShortName(c) << " " << journalLines(root_, c) << "\n";
        Vsys_delete();
    }

private:
    // An enabled encoder channel must deliver a frame in every cycle. It
    // fails the run when the encoder coded pictures of it, or dropped them
    // for a fault, and none reached this program, and when none of the
    // encoder's enabled channels delivered one. A channel whose pictures
    // never reached the encoder (a stock chain's channel that no input
    // feeds) or that the encoder only skipped or could not keep up with (a
    // short run on a loaded machine) is named, not failed. The encoder's
    // statistics tell which, asked only of the channels that delivered nothing.
    void checkEncoderChannels(uint32_t n, const std::string& tag)
    {
        const uint32_t encId = gVencModuleContext.encId;
        const uint16_t core = static_cast<uint16_t>(encId >> 28);
        enabled_ = 0;
        hadEncoder_ = encId != SYSTEM_LINK_ID_INVALID && encId != 0 &&
                      std::find(std::begin(kCoreIds), std::end(kCoreIds), core) != std::end(kCoreIds);
        if (!hadEncoder_)
            return;
        const auto on = enabledEncoderChannels(journalFrom(root_, core, journalBegin_[core]), encId);
        enabled_ = on.size();
        report_ << tag << "encoder_enabled " << on.size() << "\n";
        std::vector<Silent> failed, named;
        for (uint32_t ch : on) {
            const auto it = enc_.find(ch);
            if (it != enc_.end() && it->second.frames > 0)
                continue;
            uint32_t w[6] = {ch, 0, 0, 0, 0, 0};  // {channel, coded, skipped, dropped by faults, behind, no buffer}
            if (System_linkControl(encId, ENC_LINK_CMD_PRINT_CHANNEL_STATISTICS, w, sizeof w, 1) != 0) {
                failed.push_back({n, ch, "delivered no frame (the encoder has no statistics of it)"});
                continue;
            }
            char counts[160];
            std::snprintf(counts, sizeof counts, "coded %u, skipped %u, dropped %u for faults, %u behind, %u without buffer",
                          w[1], w[2], w[3], w[4], w[5]);
            report_ << tag << "encoder_silent " << ch << " " << counts << "\n";
            if (w[1] != 0 || w[3] != 0)
                failed.push_back({n, ch, std::string("delivered no frame (encoder: ") + counts + ")"});
            else if ((w[2] | w[4] | w[5]) != 0)
                named.push_back({n, ch, std::string("delivered no frame: the encoder coded none of its pictures (") +
                                            counts + ")"});
            else
                named.push_back({n, ch, "delivered no frame: no picture of it reached the encoder"});
        }
        if (!on.empty() && failed.empty() && named.size() == on.size()) {
            failed.push_back({n, named.front().channel,
                              "delivered no frame, nor did any of the encoder's " + std::to_string(on.size()) +
                                  " enabled channel(s)"});
            named.clear();
        }
        silent_.insert(silent_.end(), failed.begin(), failed.end());
        unfed_.insert(unfed_.end(), named.begin(), named.end());
    }

    // What a firmware link of the chain took, put out and dropped so far.
    void reportCounts(const std::string& tag, const char* what, uint32_t linkId)
    {
        cores::LinkCounts n;
        auto c = cores::installedCores();
        if (linkId == SYSTEM_LINK_ID_INVALID || !c || !c->linkCounts(linkId, &n))
            return;
        report_ << tag << what << " " << hex(linkId) << " in " << n.framesIn << " out " << n.framesOut << " dropped "
                << n.framesDropped << "\n";
    }

    // With --encode-only, every encoder channel not listed stops coding.
    void encodeOnly()
    {
        if (o_.encodeOnly.empty())
            return;
        for (uint32_t ch = 0; ch < VENC_CHN_MAX; ++ch)
            if (std::find(o_.encodeOnly.begin(), o_.encodeOnly.end(), ch) == o_.encodeOnly.end())
                Venc_disableChn(ch);
    }

    // The inter-processor heaps with the chain built: what each has free.
    void reportHeaps(const std::string& tag)
    {
        if (auto k = coreipc::kernel())
            for (const auto& h : k->snapshot().heaps)
                report_ << tag << "heap " << h << "\n";
    }

    // With --encoder-stats, what the encoder did with each channel's frames.
    void reportEncoderStats(const std::string& tag)
    {
        if (!o_.encoderStats || gVencModuleContext.encId == SYSTEM_LINK_ID_INVALID)
            return;
        for (uint32_t ch = 0; ch < VENC_CHN_MAX; ++ch) {
            uint32_t w[6] = {ch, 0, 0, 0, 0, 0};
            if (System_linkControl(gVencModuleContext.encId, 0x5011, w, sizeof w, 1) != 0 ||
                (w[1] | w[2] | w[3] | w[4] | w[5]) == 0)
                continue;
            report_ << tag << "encoder_stats " << ch << " coded " << w[1] << " skipped " << w[2] << " fault " << w[3]
                    << " behind " << w[4] << " no_buffer " << w[5] << "\n";
        }
    }

    // Every created link's counts, per core (where a chain loses frames).
    void reportLinkCounts(const std::string& tag)
    {
        auto c = cores::installedCores();
        if (!c)
            return;
        for (uint16_t core : kCoreIds)
            for (uint32_t id : c->createdLinks(core)) {
                cores::LinkCounts n;
                if (c->linkCounts(id, &n))
                    report_ << tag << "link_counts " << hex(id) << " in " << n.framesIn << " out " << n.framesOut
                            << " dropped " << n.framesDropped << " held " << n.framesHeld << "\n";
            }
    }

    void run(const fs::path& dir, const std::string& tag)
    {
        const auto t0 = Clock::now();
        const auto end = t0 + std::chrono::milliseconds(o_.runMs);
        for (auto& [ch, f] : feeds_)
            f.due = t0;
        size_t mosaic = 0;
        while (Clock::now() < end) {
            const auto now = Clock::now();
            while (mosaic < o_.mosaics.size() && now - t0 >= std::chrono::milliseconds(o_.mosaics[mosaic].atMs))
                applyMosaic(o_.mosaics[mosaic++], tag);
            const size_t got = takeEncoded(dir) + takeScd() + loopFrames();
            feed(now);
            if (!got)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        while (mosaic < o_.mosaics.size())
            applyMosaic(o_.mosaics[mosaic++], tag);
    }

    // Takes what the host links hold until the chain is idle: the encoder
    // has nothing in hand, and nothing came and no link but the mosaics,
    // displays and the null source (which go on by their own clocks) took,
    // put out or dropped a frame for 300 ms (at most --drain-max-ms). On a loaded
    // machine frames stay in the chain longer than any one quiet spell of
    // the host links.
    // A chain whose encoder takes a mosaic's frames never goes idle: the
    // wait ends after --drain-max-ms. With watchChain false only the host
    // links' arrivals count (the chain is stopped then).
    void drain(const fs::path& dir, bool watchChain = true)
    {
        // The chain is idle only when a look found it so, 300 ms after the
        // last look that found it moving: a look late because this thread
        // waited for a processor says nothing of the time it missed.
        const auto end = Clock::now() + std::chrono::milliseconds(watchChain ? o_.drainMaxMs : 2000);
        ChainProgress progress = watchChain ? chainProgress() : ChainProgress{};
        auto lastBusy = Clock::now();
        for (;;) {
            const size_t got = takeEncoded(dir) + takeScd() + loopFrames();
            const ChainProgress now = watchChain ? chainProgress() : ChainProgress{};
            const bool busy = got || now.moved != progress.moved || now.held;
            progress = now;
            const auto t = Clock::now();
            if (busy)
                lastBusy = t;
            else if (t - lastBusy >= std::chrono::milliseconds(300))
                break;
            if (t >= end)
                break;
            if (!busy)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        lastDrain_ = progress;
    }

    struct ChainProgress {
        uint64_t moved = 0;  // frames the links took, put out and dropped
        uint64_t held = 0;   // frames they have in hand
    };
    static bool ownClock(uint32_t id)
    {
        return (id >= 0x2000002au && id <= 0x2000002eu) || (id >= 0x20000030u && id <= 0x20000032u) ||
               id == 0x20000007u;
    }
    static ChainProgress chainProgress()
    {
        ChainProgress p;
        auto c = cores::installedCores();
        if (!c)
            return p;
        for (uint16_t core : kCoreIds)
            for (uint32_t id : c->createdLinks(core)) {
                cores::LinkCounts n;
                if (ownClock(id) || !c->linkCounts(id, &n))
                    continue;
                p.moved += n.framesIn + n.framesOut + n.framesDropped;
                p.held += n.framesHeld;
            }
        return p;
    }

    size_t takeEncoded(const fs::path& dir)
    {
        auto list = std::make_unique<Vcodec_BitsBufList>();
        list->numBufs = 0;
        if (Venc_getFullVideoBitStreamBufs(list.get(), 0) != 0 || list->numBufs == 0)
            return 0;
        for (uint32_t i = 0; i < list->numBufs; ++i) {
            const Vcodec_BitsBuf& b = list->bufs[i];
            EncChannel& e = enc_[b.channel];
            const auto* data = static_cast<const char*>(coreipc::fromU32(b.dataAddr));
            if (!e.file) {
                const bool jpeg = data && b.filledSize >= 2 && static_cast<uint8_t>(data[0]) == 0xFF &&
                                  static_cast<uint8_t>(data[1]) == 0xD8;
                char name[32];
                std::snprintf(name, sizeof name, "enc_ch%02u.%s", b.channel, jpeg ? "mjpeg" : "h264");
                e.name = name;
                e.file = std::make_unique<std::ofstream>(dir / name, std::ios::binary);
            }
            if (data && b.filledSize)
                e.file->write(data, b.filledSize);
            e.frames++;
            e.bytes += b.filledSize;
            if (b.frameKind == 0)
                e.keys++;
        }
        Venc_putEmptyVideoBitStreamBufs(list.get());
        return list->numBufs;
    }

    size_t takeScd()
    {
        auto list = std::make_unique<Vcap_BitsBufList>();
        list->numBufs = 0;
        if (Vcap_getFullVideoBitStreamBufs(list.get(), 0) != 0 || list->numBufs == 0)
            return 0;
        for (uint32_t i = 0; i < list->numBufs; ++i)
            scd_[list->bufs[i].channel]++;
        Vcap_putEmptyVideoBitStreamBufs(list.get());
        return list->numBufs;
    }

    // Frames of the host frames-in link: each stamp read, then the frames go
    // on to the display through the host frames-out link (use cases 2, 3) or
    // straight back to their producer (the host as its process link); frames
    // the display gave back go back to the frames-in link.
    size_t loopFrames()
    {
        const uint32_t in = gVcapModuleContext.slotId[VCAP_SLOT_IPC_FRAMES_IN_HOST];
        if (in == SYSTEM_LINK_ID_INVALID)
            return 0;
        const bool forward = gVdisModuleContext.ipcFramesOutHostId != SYSTEM_LINK_ID_INVALID;
        if (!hostFormatsRead_)
            readHostFormats(in);
        auto list = std::make_unique<Vdis_FrameBufList>();
        std::memset(list.get(), 0, sizeof *list);
        size_t moved = 0;
        if (Vcap_getFullVideoFrames(list.get(), 0) == 0 && list->numFrames) {
            for (uint32_t i = 0; i < list->numFrames && i < VIDFRAME_MAX_FRAME_BUFS; ++i)
                readStamp(list->frames[i]);
            moved += list->numFrames;
            if (forward) {
                Vdis_putFullVideoFrames(list.get());
                hostSent_ += list->numFrames;
            } else {
                Vcap_putEmptyVideoFrames(list.get());
                hostBack_ += list->numFrames;
            }
        }
        if (forward) {
            std::memset(list.get(), 0, sizeof *list);
            if (Vdis_getEmptyVideoFrames(list.get()) == 0 && list->numFrames) {
                moved += list->numFrames;
                hostBack_ += list->numFrames;
                Vcap_putEmptyVideoFrames(list.get());
            }
        }
        return moved;
    }

    // The pixel layout of each channel the host link puts out, its queues'
    // channels numbered one after the other (the channel numbers its
    // frames carry).
    void readHostFormats(uint32_t in)
    {
        hostFormatsRead_ = true;
        auto info = std::make_unique<System_LinkInfo>();
        std::memset(info.get(), 0, sizeof *info);
        if (System_linkGetInfo(in, info.get()) != 0)
            return;
        uint32_t ch = 0;
        for (uint32_t q = 0; q < std::min<uint32_t>(info->numQue, SYSTEM_MAX_OUT_QUE); ++q)
            for (uint32_t c = 0; c < std::min<uint32_t>(info->queInfo[q].numCh, SYSTEM_MAX_CH_PER_OUT_QUE); ++c)
                hostFormats_[ch++] = info->queInfo[q].chInfo[c].pixelFormat;
    }

    // The first plane of a frame the host link gave with its physical
    // address only: mapped once per buffer, unmapped at the end of the cycle.
    const uint8_t* mapPlane(uint32_t phys, uint32_t bytes)
    {
        auto it = mapped_.find(phys);
        if (it != mapped_.end() && it->second.second >= bytes)
            return static_cast<const uint8_t*>(it->second.first);
        if (it != mapped_.end()) {
            OSA_unmapMem(it->second.first, it->second.second);
            mapped_.erase(it);
        }
        void* virt = nullptr;
        if (phys == 0 || OSA_mapMem(phys, bytes, &virt) != 0 || !virt)
            return nullptr;
        mapped_[phys] = {virt, bytes};
        return static_cast<const uint8_t*>(virt);
    }

    void unmapPlanes()
    {
        for (const auto& [phys, m] : mapped_)
            OSA_unmapMem(m.first, m.second);
        mapped_.clear();
    }

    // The stamp of a host frame: 4:2:2 interleaved frames (one plane, two
    // bytes a pixel) by their luma bytes, the others by their luma plane.
    void readStamp(const Vcap_FrameBuf& f)
    {
        HostChannel& h = host_[f.channelNum];
        h.frames++;
        const auto known = hostFormats_.find(f.channelNum);
        if (known != hostFormats_.end())
            h.format = known->second;
        const uint32_t w = f.word16, ht = f.word17, pitch = f.word18;
        const bool packed = h.format <= 3;  // the 4:2:2 interleaved codes
        stamp::Stamp st;
        if (w == 0 || ht == 0 || w > 4096 || ht > 4096 || pitch < (packed ? 2 * w : w) || pitch > 16384)
            return;
        const uint8_t* y = f.addr[0][0] ? static_cast<const uint8_t*>(coreipc::fromU32(f.addr[0][0]))
                                        : mapPlane(f.phyAddr[0][0], pitch * ht);
        if (!y)
            return;
        bool found;
        if (packed) {
            // YUYV has the luma first in each byte pair, UYVY second; the
            // other two codes are tried both ways, the check word decides.
            const int lumaByte = h.format == SYSTEM_DF_YUV422I_UYVY ? 1 : 0;
            found = stamp::readPacked422(y, static_cast<int>(pitch), static_cast<int>(w), static_cast<int>(ht),
                                         lumaByte, &st) ||
                    (h.format > SYSTEM_DF_YUV422I_YUYV &&
                     stamp::readPacked422(y, static_cast<int>(pitch), static_cast<int>(w), static_cast<int>(ht),
                                          1 - lumaByte, &st));
        } else {
            found = stamp::read(y, static_cast<int>(pitch), static_cast<int>(w), static_cast<int>(ht), &st);
        }
        if (!found)
            return;
        h.stamped++;
        if (h.first) {
            h.firstStamp = st, h.first = false;
        } else {
            h.otherSource += st.source != h.firstStamp.source;
            h.notRising += st.frame <= h.lastStamp.frame;
        }
        h.lastStamp = st;
    }

    // A buffer of the host bitstream producer for a frame of the channel:
    // asked for by channel where the producer keeps a pool per channel, by
    // size where its pools are shared. The first buffer that comes tells
    // which; until then both are asked for.
    bool emptyBitsBuf(uint32_t ch, size_t bytes, Vcodec_BitsBufList* list)
    {
        for (const uint32_t type : {IPC_BITSOUTHLOS_BITBUFREQTYPE_CHID, IPC_BITSOUTHLOS_BITBUFREQTYPE_BUFSIZE}) {
            if (bitsRequest_ && bitsRequest_ != type)
                continue;
            Vdec_BufRequest req{};
            req.numBufs = 1;
            req.reqType = type;
            req.value[0] = type == IPC_BITSOUTHLOS_BITBUFREQTYPE_CHID ? ch : static_cast<uint32_t>(bytes);
            list->numBufs = 0;
            if (Vdec_getEmptyVideoBitStreamBufs(&req, list) == 0 && list->numBufs) {
                bitsRequest_ = type;
                return true;
            }
        }
        return false;
    }

    void feed(Clock::time_point now)
    {
        for (auto& [ch, f] : feeds_) {
            if (f.frames.empty() || now < f.due)
                continue;
            const auto& frame = f.frames[f.next % f.frames.size()];
            auto list = std::make_unique<Vcodec_BitsBufList>();
            if (!emptyBitsBuf(ch, frame.size(), list.get()))
                continue;
            Vcodec_BitsBuf& b = list->bufs[0];
            auto* data = static_cast<uint8_t*>(coreipc::fromU32(b.dataAddr));
            if (data && frame.size() <= b.capacity) {
                std::memcpy(data, frame.data(), frame.size());
                b.filledSize = static_cast<uint32_t>(frame.size());
            } else {
                b.filledSize = 0;
            }
            b.channel = ch;
            b.frameKind = f.next % f.frames.size() == 0 ? 0 : 1;
            const uint64_t ms = f.sent * 1000 / std::max<uint32_t>(o_.decoders[ch].fps, 1);
            b.stamp = static_cast<uint32_t>(ms);
            b.stampLow = static_cast<uint32_t>(ms);
            b.stampHigh = static_cast<uint32_t>(ms >> 32);
            list->numBufs = 1;
            Vdec_putFullVideoBitStreamBufs(list.get());
            f.next++;
            f.sent++;
            f.due += f.period;
        }
    }

    void applyMosaic(const MosaicChange& m, const std::string& tag)
    {
        auto p = std::make_unique<Vdis_MosaicParams>();
        std::memset(p.get(), 0, sizeof *p);
        uint32_t w = 1920, h = 1080;
        if (m.device < VDIS_DEV_MAX)
            MultiCh_getStdResolution(gVdisModuleContext.vdisConfig.deviceParams[m.device].resolution, &w, &h);
        p->displayWindow = {0, 0, w, h};
        const uint32_t n = std::min<uint32_t>(m.rows * m.cols, VDIS_MOSAIC_WIN_MAX);
        p->numberOfWindows = n;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t r = i / m.cols, c = i % m.cols;
            p->winList[i] = {c * (w / m.cols), r * (h / m.rows), w / m.cols, h / m.rows};
            p->chnMap[i] = i < m.channels.size() ? m.channels[i] : i;
        }
        p->outputFPS = 30;
        p->userSetDefaultLayout = 1;
        const int32_t status = Vdis_setMosaicParams(m.device, p.get());
        report_ << tag << "mosaic " << m.atMs << " device " << m.device << " windows " << n << " status " << status
                << "\n";
    }

    const Options& o_;
    const std::string root_, out_;
    std::ostream& report_;
    std::map<uint32_t, EncChannel> enc_;
    std::map<uint32_t, uint64_t> scd_;
    std::map<uint32_t, DecFeed> feeds_;
    std::map<uint32_t, HostChannel> host_;
    std::map<uint32_t, uint32_t> hostFormats_;  // channel -> pixel layout code
    bool hostFormatsRead_ = false;
    std::map<uint32_t, std::pair<void*, uint32_t>> mapped_;  // physical address -> mapping, bytes
    uint32_t bitsRequest_ = 0;  // request type the bitstream producer takes; 0: not known yet
    uint64_t hostSent_ = 0, hostBack_ = 0;
    ChainProgress lastDrain_;
    std::vector<CreateFailure> createFailures_;
    std::vector<std::pair<uint32_t, std::vector<std::string>>> leaks_;
    std::vector<CycleStreams> streams_;
    std::map<uint16_t, size_t> journalBegin_;  // core -> its journal's lines when the cycle began
    std::vector<Silent> silent_, unfed_;
    bool hadEncoder_ = false;
    size_t enabled_ = 0;
};

// ---- module parameters ---------------------------------------------------------------------
void initModules(const Options& o)
{
    auto vcap = std::make_unique<Vcap_Params>();
    Vcap_paramsInit(vcap.get());
    if (o.captureChannels >= 0)
        vcap->numChn = static_cast<uint32_t>(o.captureChannels);
    if (o.vcapDevices >= 0)
        vcap->tailWord = static_cast<uint32_t>(o.vcapDevices);
    Vcap_init(vcap.get());

    auto venc = std::make_unique<Venc_Params>();
    Venc_paramsInit(venc.get());
    if (o.mainStreams >= 0)
        venc->mainStreamChannels = static_cast<uint32_t>(o.mainStreams);
    if (o.subStreams >= 0)
        venc->secondStreamChannels = static_cast<uint32_t>(o.subStreams);
    if (o.extraCount >= 0)
        venc->extraCount = static_cast<uint32_t>(o.extraCount);
    Venc_init(venc.get());

    auto vdec = std::make_unique<Vdec_Params>();
    Vdec_paramsInit(vdec.get());
    if (!o.decoders.empty()) {
        // Counts past the table are the builders' to check: the table holds
        // at most VDEC_CHN_MAX channels, the count says what the caller asked.
        vdec->numChn = static_cast<uint32_t>(o.decoders.size());
        vdec->decChnParamsOverride = 1;
        for (size_t i = 0; i < o.decoders.size() && i < VDEC_CHN_MAX; ++i) {
            Vdec_ChnParams& c = vdec->decChannelParams[i];
            c.maxWidth = o.decoders[i].width;
            c.maxHeight = o.decoders[i].height;
            c.codec = static_cast<uint8_t>(o.decoders[i].codec);
            c.targetFrameRate = o.decoders[i].fps;
        }
    }
    Vdec_init(vdec.get());

    auto vdis = std::make_unique<Vdis_Params>();
    Vdis_paramsInit(vdis.get());
    for (const auto& [dev, res] : o.displays)
        if (dev < VDIS_DEV_MAX) {
            vdis->deviceParams[dev].resolution = res;
            vdis->deviceResolution[dev] = res;
        }
    Vdis_init(vdis.get());
}

// A path as this host names it from anywhere (the board root may be given
// relative to the working folder).
std::string hostPath(const fs::path& p)
{
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal().string();
}

void exitModules()
{
    Vcap_exit(0);
    Venc_exit(0);
    Vdis_exit();
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    std::string error;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s", usage().c_str());
            return 0;
        }
    if (!parseOptions(argc, argv, &o, &error)) {
        std::fprintf(stderr, "mfwusecase: %s\nTry 'mfwusecase --help'.\n", error.c_str());
        return 2;
    }
    const char* rootEnv = std::getenv("KCAP_BOARD_ROOT");
    if (!boardRootNamed() || !rootEnv || !*rootEnv) {
        std::fprintf(stderr,
                     "mfwusecase: KCAP_BOARD_ROOT is not set: name the board root to run in, one whose board side "
                     "nobody runs (as 'kcapsim --no-board-programs' lays out, $KCAP_SIM_ROOT/boards/kcap0.0)\n"
                     "Try 'mfwusecase --help'.\n");
        return 2;
    }
    const std::string root = rootEnv;
    bool taken = false;
    error = claimBoardRoot(root, &taken);
    if (!error.empty()) {
        std::fprintf(stderr, "mfwusecase: %s\n", error.c_str());
        return taken ? 1 : 2;
    }
    const std::string out = o.outDir.empty() ? root + "/var/mfwusecase" : o.outDir;
    std::error_code ec;
    fs::create_directories(out, ec);
    std::ofstream report(out + "/report.txt");
    if (!report) {
        std::fprintf(stderr, "mfwusecase: cannot write %s/report.txt\n", out.c_str());
        return 2;
    }

    OSA_setAssertWait(o.assertWait ? 1 : 0);
    OSA_resetAssertCount();
    AssertTally assertions;

    Vsys_Params vsys{};
    Vsys_paramsInit(&vsys);
    vsys.systemUseCase = o.useCase;
    for (const auto& [name, value] : o.vsys)
        setMember(vsys, name, value);
    report << "usecase " << o.useCase << "\n";
    for (const auto& m : kVsysMembers)
        report << "param " << m.name << " " << getMember(vsys, m) << "\n";

    Run run(o, root, out, report);
    if (!run.loadFeeds(&error)) {
        std::fprintf(stderr, "mfwusecase: %s\n", error.c_str());
        return 2;
    }

    Vsys_init(&vsys);
    initModules(o);

    size_t leakCount = 0;
    for (uint32_t n = 1; n <= o.cycles; ++n)
        leakCount += run.cycle(n);

    exitModules();
    Vsys_exit();

    const uint32_t asserts = OSA_getAssertCount();
    const bool assertFail = asserts > o.expectAsserts;
    const uint32_t failedCreates = run.failedCreates();
    const auto& silent = run.silentChannels();
    report << "assertions " << asserts << "\n";
    report << "leaks " << leakCount << "\n";
    report << "failed_creates " << failedCreates << "\n";
    report << "silent_encoder_channels " << silent.size() << "\n";
    report << "result "
           << (leakCount             ? "leak"
               : failedCreates       ? "create_failed"
               : assertFail          ? "assert"
               : !silent.empty()     ? "silent"
                                     : "ok")
           << "\n";
    report.close();
    for (const auto& s : run.unfedChannels())
        std::printf("mfwusecase: encoder channel %u %s in cycle %u\n", s.channel, s.why.c_str(), s.cycle);
    for (const auto& c : run.streams()) {
        const std::string dir = hostPath(c.dir) + "/";
        if (c.files.empty()) {
            std::printf("mfwusecase: cycle %u wrote no stream file (its folder: %s)\n", c.cycle, dir.c_str());
            continue;
        }
        std::string files;
        for (const auto& f : c.files)
            files += (files.empty() ? "" : ", ") + f;
        std::printf("mfwusecase: cycle %u streams in %s: %s\n", c.cycle, dir.c_str(), files.c_str());
    }
    std::printf("mfwusecase: report in %s\n", hostPath(fs::path(out) / "report.txt").c_str());
    std::printf("mfwusecase: use case %u, %u cycle(s), %zu encoder channel(s) enabled, %zu leak(s), %u assertion(s), "
                "%u failed create(s)\n",
                o.useCase, o.cycles, run.enabledChannels(), leakCount, asserts, failedCreates);
    if (run.enabledChannels() == 0 && failedCreates == 0)
        std::printf("mfwusecase: no stream written: %s\n",
                    run.hadEncoder() ? "the chain's encoder has no channel enabled (give it channels with "
                                       "--main-streams=N, and --sub-streams=N with --secondaryStreamEnable=1)"
                                     : "the chain has no encoder");
    const bool failed = leakCount || failedCreates || assertFail || !silent.empty();
    if (failed) {
        // Every reason for the exit status, after all else.
        std::fflush(stdout);
        std::fprintf(stderr, "mfwusecase: exit status 1, for these reasons:\n");
        if (assertFail) {
            std::fprintf(stderr, "mfwusecase:   %u assertion(s) reported, %u expected (--expect-asserts=%u):\n", asserts,
                         o.expectAsserts, o.expectAsserts);
            for (const auto& [text, times] : assertions.reports())
                std::fprintf(stderr, "mfwusecase:     %u x %s\n", times, text.c_str());
        }
        for (const auto& f : run.createFailures()) {
            std::string refused;
            for (size_t i = 0; i < f.refused.size() && i < 3; ++i)
                refused += (i ? ", " : "") + f.refused[i];
            if (f.refused.size() > 3)
                refused += ", and " + std::to_string(f.refused.size() - 3) + " more";
            const std::string which = f.build == 1 ? std::string("Vsys_create")
                                                   : "build " + std::to_string(f.build) + " (Vsys_create again)";
            std::fprintf(stderr, "mfwusecase:   cycle %u: %s failed with status %d; %s\n", f.cycle, which.c_str(),
                         f.status,
                         refused.empty() ? "the cores refused none of its messages"
                                         : ("the cores refused " + refused).c_str());
        }
        for (const auto& s : silent)
            std::fprintf(stderr, "mfwusecase:   encoder channel %u %s in cycle %u\n", s.channel, s.why.c_str(),
                         s.cycle);
        constexpr size_t kLeaksShown = 10;
        for (const auto& [cycle, found] : run.leaksFound()) {
            std::fprintf(stderr, "mfwusecase:   cycle %u left %zu thing(s) behind after Vsys_delete:\n", cycle,
                         found.size());
            for (size_t i = 0; i < found.size() && i < kLeaksShown; ++i)
                std::fprintf(stderr, "mfwusecase:     %s\n", found[i].c_str());
            if (found.size() > kLeaksShown)
                std::fprintf(stderr, "mfwusecase:     and %zu more (the report's leak lines)\n",
                             found.size() - kLeaksShown);
        }
    }
    return failed ? 1 : 0;
}
