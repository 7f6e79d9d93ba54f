// The emulated DSP, VIDEO-M3 and VPSS-M3 cores of one chip: threads of the
// board program that act only through their CoreView, as firmware would.
//
// Settings (parameter text of the processor manager's set-up, then the board
// root's etc/cores.conf, which wins): words "key=value" or "key", separated
// by blanks or ';' (one a line in the file, '#' starts a comment). A key
// without a prefix holds for every core, "dsp.", "video." or "vpss." for one:
//   boot_delay_ms=N        start the core N ms late
//   board_info=a,b,c,d     the reply of VPSS-M3 command 0xa001
//   inject_poll_ms=N       how often sys/cores/<core>/inject is read
//   list_create_delay_ms=T an IPC producer's create waits T ms before it
//                          makes its list pair
//   crash                  crash now
//   crash_after_cmds=N     crash at the N-th command
//   crash_after_ms=T       crash T ms after start
//   stall / resume         stop / go on executing commands
//   drop_ack[=N]           the next N acknowledgements are not sent
//   delay_ack_ms=T         the next acknowledgement is sent T ms late
//   ack_other_buffer[=N]   the next N acknowledgements come in another message
//   link_stall=L[:CH]      link L (or only its channel CH) stops taking and making frames
//   link_resume=L[:CH]     ends such a stall
//   link_fail_cmd=L:C[:N]  the next N commands C to link L fail (no N: all of them)
//   enc_drop=LINK:CH:N     the encoder link drops channel CH's next N frames
//                          (LINK:N: its next N frames of any channel)
//   enc_drop_share=LINK:CH:P  it drops P of every 100 frames of channel CH, 0
//                          ends it (LINK:P: of every channel)
// Values of the encoder link: enc_workers=N (coding threads; 0: one a
// processor, at most 8: the frames of all channels arrive together), enc_queue=N (pictures waiting per channel before
// new ones are dropped, 2), enc_bufs=N and enc_buf_kb=K (coded-frame
// buffers, 12 of 320 KiB), enc_preset=NAME (the H.264 coder's preset, superfast).
// Values of the frame path: capture_time_scale=N (N times the inputs' frame
// rates, for tests; 0.01 to 1 slows them), capture_bufs_per_ch=N (capture buffers a channel, 4),
// capture_phases=N (the inputs' frames spread over N phases of a frame, as
// cameras not in step: channel ch starts (ch % N) / N of a frame late; 4),
// queue_frames_per_ch=N (frames of a channel an output queue lends its
// consumer), frame_region=N (the shared region of the frame buffers, 2; region 1
// when that one has no heap). The capture wakes its core at each frame slot;
// the other polling links run every poll_ms=N (16).
// trace_latency=FILE: the links record the age of each frame they pass
// (since its capture) and the table of percentiles per boundary is
// rewritten into FILE.<process id> once a second (off by default).
// Each core logs every link it creates or deletes ("SYSTEM: link 0x<id> <kind>
// created (creation <n>, record <bytes> bytes)", "... deleted (deletion <n>)",
// n counting the chip's creations and deletions), and its statistics print
// (0x9004) lists its link table: resident links, then the created ones in
// the chip's creation order, each with its record size and statistics.
// Each core journals every message its command queue delivers into the board
// root's var/log/cores/<core>.journal (truncated when the core starts), one
// line a message: "<seq> <kind> 0x<link> 0x<cmd> <size> <status> <payload>",
// kind create, control, info or delete (those three show cmd 0x0000), the
// status as answered, the payload the create record or control block in hex
// as received, "-" for none.
// At run time the same words written to sys/cores/<core>/inject act at once
// on that core (value words from then on; the file is removed once they
// act); sys/cores/<core>/state says "running", "stalled" or "crashed".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace coreipc {
class Kernel;
}

namespace cores {

// The record a crashed core keeps at its symbol "gExceptionInfo".
constexpr uint32_t kExceptionInfoSize = 35004;
constexpr uint32_t kExceptionMagic = 0x45584350u;  // "PCXE"
enum CrashCause : uint32_t { kCauseInjected = 1, kCauseException = 2, kCauseCheck = 3 };
struct ExceptionInfoHead {
    uint32_t magic;
    uint32_t procId;
    uint32_t cause;
    uint32_t lastLinkId;
    uint32_t lastCmd;
    uint32_t timeMs;   // core time of the crash
    char text[232];    // what happened, NUL-terminated
};
static_assert(sizeof(ExceptionInfoHead) == 256, "exception record head");

// Payload of the host notification of a crashed core.
constexpr uint32_t kCoreDownPayload[3] = {0x30000021u, 0x30000022u, 0x30000023u};

// The name of the encoder link's coding threads (per-thread CPU figures).
constexpr char kEncoderWorkerThreadName[] = "cores-encoder";

// Names of the cores in settings and in the board root's sys/cores/.
const char* coreShortName(uint16_t procId);  // "dsp", "video", "vpss"

class Chip;

// Frames a link took from its input, put out and dropped.
struct LinkCounts {
    uint64_t framesIn = 0;
    uint64_t framesOut = 0;
    uint64_t framesDropped = 0;
    uint64_t framesHeld = 0;  // taken and still in hand (queued or being worked on)
};

// The three cores running on a kernel. Destroying it stops them.
class Cores {
public:
    // Starts the cores on the kernel with the parameter text; every core
    // without a boot delay has its queues before this returns.
    static std::shared_ptr<Cores> start(const std::shared_ptr<coreipc::Kernel>& kernel, const std::string& params);
    ~Cores();

    // "running", "stalled", "crashed", "booting" or "stopped".
    std::string state(uint16_t procId) const;
    // Applies setting words at run time, as the inject file does.
    void inject(uint16_t procId, const std::string& words);
    // The links a core has created and not deleted (resident ones left out).
    std::vector<uint32_t> createdLinks(uint16_t procId) const;
    // The frame counts of a link of any core; false when it does not exist.
    bool linkCounts(uint32_t linkId, LinkCounts* out) const;
    // Log lines a core dropped because its log area was full.
    uint64_t droppedLogLines(uint16_t procId) const;

private:
    Cores() = default;
    std::unique_ptr<Chip> chip_;
};

// The cores of the installed kernel (the platform start-up's hook): started
// once and adopted by the kernel, so uninstalling it stops them.
void startOnInstalledKernel(const std::string& params);
// The cores started there, null before.
std::shared_ptr<Cores> installedCores();

}  // namespace cores
