// One emulated core: the firmware side of the link-command protocol.
#include "core.h"

#include "chip.h"
#include "coreipc/core.h"
#include "coreipc/kernel.h"
#include "link_faults.h"
#include "link_table.h"
#include "link_api/algLink.h"
#include "link_api/captureLink.h"
#include "link_api/decLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/encLink.h"
#include "link_api/ipcLink.h"
#include "link_api/mpSclrLink.h"
#include "link_api/nsfLink.h"
#include "link_api/sclrLink.h"
#include "link_api/swMsLink.h"

#include "boardsys/soc_mem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <pthread.h>

namespace cores {

namespace {

// The order follows the processor ids. procName() indexes it with this core's own id, command()
// with the id of any target, and so the host needs an entry too although Chip holds only three
// cores.
constexpr const char* kProcNames[] = {"DSP", "VIDEO-M3", "VPSS-M3", "HOST"};
// Line and event together form the one channel for link notifications: boot() registers it for
// each source, notify(), wake() and crash() send on it, and eventLoop() ignores what comes on
// another pair.
constexpr uint32_t kNotifyLine = 0;
constexpr uint32_t kNotifyEvent = 15;
constexpr uint32_t kLogRingSize = boardsys::kCoreLogRingSize;  // text ring of a log area, after its header
constexpr uint32_t kLogHeadSize = boardsys::kCoreLogHeaderSize;
constexpr auto kIdleWait = std::chrono::minutes(10);  // the longest wait with nothing due
constexpr uint32_t kInterCoreTimeoutMs = 5000;
// Limits how deep linkInfo() may nest on this core when a link's getInfo() asks another link for
// its own.
constexpr int kMaxInfoDepth = 16;

// Gives two lower-case digits a byte, high half first, so the bytes 0x0a 0xf3 become "0af3". With
// n = 0 the result is empty, which is why handle() puts "-" in the journal itself when there is no
// payload.
std::string hexOf(const uint8_t* p, uint32_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s(size_t(n) * 2, '0');
    for (uint32_t i = 0; i < n; ++i) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

}  // namespace

// These names go into thread names, the state directory and the journal's file name, so changing
// one moves files that readers look for.
const char* coreShortName(uint16_t procId)
{
    static const char* names[] = {"dsp", "video", "vpss"};
    return procId < 3 ? names[procId] : "";
}

Core::Core(Chip& chip, uint16_t procId) : chip_(chip), procId_(procId), table_(linkTable(procId)) {}

Core::~Core() { stop(); }

const char* Core::procName() const { return kProcNames[procId_]; }

uint32_t Core::nowMs() const
{
    // Counted from the chip's start time and not the core's, so the times in the logs of different
    // cores can be compared. The cast keeps 32 bits, so the value starts again from 0 after about
    // 49.7 days.
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - chip_.startTime()).count());
}

// ---- life cycle -----------------------------------------------------------------------------
bool Core::boot()
{
    // The chip holds the kernel weakly, so it may already be gone; then view_ stays null and
    // boot() fails before any thread exists.
    if (std::shared_ptr<coreipc::Kernel> k = chip_.kernel())
        view_ = k->attachCore(procId_);
    if (!view_) {
        std::fprintf(stderr, "cores: %s has no view of the chip\n", procName());
        return false;
    }
    char name[64];
    std::snprintf(name, sizeof name, SYSTEM_IPC_MSGQ_NAME_FORMAT, procName());
    int32_t st = view_->msgqCreate(name, &cmdQ_, &cmdQueueId_);
    std::snprintf(name, sizeof name, SYSTEM_IPC_ACK_MSGQ_NAME_FORMAT, procName());
    if (st == 0)
        st = view_->msgqCreate(name, &ackQ_, &ackQueueId_);
    if (st != 0) {
        std::fprintf(stderr, "cores: %s cannot create its queues (%d)\n", procName(), st);
        return false;
    }
    // Messages this core sends come from region 0's heap, under heap id procId + 1.
    uint32_t heap = 0;
    heapId_ = static_cast<uint16_t>(procId_ + 1);
    // A failure here does not stop the boot. The core still takes commands and answers them in the
    // senders' own messages, but command() refuses to send to another processor while
    // heapRegistered_ is false.
    heapRegistered_ = view_->regionHeap(0, &heap) == 0 && view_->msgqRegisterHeap(heap, heapId_) == 0;
    // Every other processor's notifications, and this core's own wakes.
    for (uint16_t src = 0; src <= SYSTEM_PROC_HOST; ++src)
        view_->registerEvent(src, kNotifyLine, kNotifyEvent);

    openJournal();
    // Drops fault words left from an earlier run, before the first link exists that they could
    // hit.
    linkFaults(procId_).clear();
    {
        std::lock_guard<std::recursive_mutex> g(exec_);
        for (size_t i = 0; i < table_.count; ++i) {
            const LinkEntry& e = table_.entries[i];
            if (!e.resident)
                continue;
            // A resident link comes straight from its factory, without create() and without a
            // number from nextLinkStep(). If its kind has no factory the slot stays empty, and
            // dispatch() then answers kErrNoKind.
            if (LinkFactory f = findKind(e.kind))
                links_[e.linkId & SYSTEM_LINK_ID_INDEX_MASK] = f(*this, e);
        }
    }
    // The time counts from this point of the boot, and 0 means no timed crash. The command limit
    // read next is compared with the total count of commands, whereas the same key in applyFault()
    // counts from the moment it is applied.
    const uint64_t afterMs = chip_.settings().number(procId_, "crash_after_ms", 0);
    crashAfterCmds_ = chip_.settings().number(procId_, "crash_after_cmds", 0);
    {
        std::lock_guard<std::mutex> g(stateMu_);
        if (afterMs) {
            crashDeadlineSet_ = true;
            crashDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(afterMs);
        }
    }
    // Set before the threads start, since runTimed() and pollLinks() do nothing in any state but
    // Running.
    setState(State::Running);
    char line[128];
    std::snprintf(line, sizeof line, "SYSTEM: %s up, %zu links, message queues %s_MSGQ and %s_ACK_MSGQ", procName(),
                  table_.count, procName(), procName());
    log(line);
    // Each service is made inside run(), so an exception becomes a crash of this core and not of
    // the process. boot() still goes on and returns true; the command thread then puts the first
    // message it gets back and ends.
    for (const CoreService& s : coreServices(procId_))
        run([&] { services_.push_back(s(*this)); });
    // Named for per-thread CPU figures: "cores-<core>" runs the links'
    // new-data steps, "cores-<core>-cmd" the commands.
    cmdThread_ = std::thread([this] {
        // Linux takes at most 15 characters for a thread name and refuses a longer one.
        // "cores-video-cmd" has exactly 15, so a longer prefix or core name would leave that
        // thread without its name.
        pthread_setname_np(pthread_self(), (std::string("cores-") + coreShortName(procId_) + "-cmd").c_str());
        commandLoop();
    });
    eventThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), (std::string("cores-") + coreShortName(procId_)).c_str());
        // Stored first, so that kickEventLoop() can tell calls made by this thread from those of
        // others.
        eventThreadId_ = std::this_thread::get_id();
        eventLoop();
    });
    return true;
}

void Core::stop()
{
    {
        // Only the first call does the work; a later one, such as the destructor's after an
        // explicit stop(), returns here. The flag has to be set before the wake-ups below, or a
        // woken thread would find nothing changed and go back to waiting.
        std::lock_guard<std::mutex> g(stateMu_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    // Reaches threads held in waitWhileStalled() and an acknowledgement that reply() is delaying.
    stateCv_.notify_all();
    kickEventLoop();
    // The command thread waits in msgGet() without a time limit, so without this the join below
    // could hang.
    if (view_ && cmdQ_)
        view_->msgqUnblock(cmdQ_);
    if (view_ && ackQ_)
        view_->msgqUnblock(ackQ_);  // a command to another core waiting for its acknowledgement
    if (cmdThread_.joinable())
        cmdThread_.join();
    if (eventThread_.joinable())
        eventThread_.join();
    {
        // Both threads have ended, so no step is running in a link. Services go before the links,
        // and the links go from the highest index down; they are destroyed directly, without
        // stop() or remove().
        std::lock_guard<std::recursive_mutex> g(exec_);
        services_.clear();
        for (int i = SYSTEM_LINK_ID_MAX - 1; i >= 0; --i)
            links_[i].reset();
    }
    if (view_) {
        if (cmdQ_)
            view_->msgqDelete(cmdQ_);
        if (ackQ_)
            view_->msgqDelete(ackQ_);
        for (uint16_t src = 0; src <= SYSTEM_PROC_HOST; ++src)
            view_->unregisterEvent(src, kNotifyLine, kNotifyEvent);
        // A crashed core keeps "crashed" in its state file even after it is stopped. This has to
        // come before closing the view only in the sense that a core that never got a view writes
        // no "stopped" at all.
        if (state() != State::Crashed)
            writeStateFile("stopped");
        view_.reset();
    }
    closeJournal();
    std::lock_guard<std::mutex> g(stateMu_);
    if (state_ != State::Crashed)
        state_ = State::Stopped;
}

Core::State Core::state() const
{
    std::lock_guard<std::mutex> g(stateMu_);
    return state_;
}

const char* Core::stateName(State s)
{
    switch (s) {
    case State::Booting: return "booting";
    case State::Running: return "running";
    case State::Stalled: return "stalled";
    case State::Crashed: return "crashed";
    case State::Stopped: return "stopped";
    }
    return "";
}

void Core::setState(State s)
{
    {
        std::lock_guard<std::mutex> g(stateMu_);
        // Crashed is final: a later stall or resume cannot bring the core back. Setting the
        // current state again neither wakes waiters nor rewrites the file.
        if (state_ == State::Crashed || state_ == s)
            return;
        state_ = s;
    }
    stateCv_.notify_all();
    writeStateFile(stateName(s));
}

// Written whole, then renamed: a reader sees the old or the new state.
void Core::writeStateFile(const char* text)
{
    namespace fs = std::filesystem;
    // All writers use the same temporary file name, so two at once would mix their text.
    std::lock_guard<std::mutex> g(fileMu_);
    const fs::path dir = fs::path(chip_.root()) / "sys" / "cores" / coreShortName(procId_);
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path tmp = dir / ".state.tmp";
    {
        // If the file cannot be opened, the previous state file stays as it is. The block closes
        // the stream before the rename, so the text is written out by the time the new name
        // appears.
        std::ofstream f(tmp, std::ios::trunc);
        if (!f)
            return;
        f << text << "\n";
    }
    fs::rename(tmp, dir / "state", ec);
}

bool Core::waitWhileStalled()
{
    std::unique_lock<std::mutex> l(stateMu_);
    // Returns at once unless the core is stalled. The result tells the caller whether to go on:
    // false after a crash or once stop() has begun, even if the core was never stalled.
    stateCv_.wait(l, [&] { return state_ != State::Stalled || stopping_; });
    return state_ != State::Crashed && !stopping_;
}

void Core::applyFault(const Word& w)
{
    // A word without a value counts as 1, so a bare "drop_ack" drops one acknowledgement. Base 0
    // accepts "0x10" as 16 and also reads "010" as octal 8.
    const uint64_t n = w.hasValue ? std::strtoull(w.value.c_str(), nullptr, 0) : 1;
    if (w.key == "crash") {
        // Waits for the link step or command now running, so an injected crash falls between steps
        // and not inside one.
        std::lock_guard<std::recursive_mutex> g(exec_);
        crash(kCauseInjected, "crash injected");
        return;
    }
    if (w.key == "stall") {
        setState(State::Stalled);
        log("SYSTEM: stalled");
        return;
    }
    if (w.key == "resume") {
        // Only a stalled core is resumed, so the word does not push a core in another state to
        // Running.
        if (state() == State::Stalled) {
            setState(State::Running);
            log("SYSTEM: resumed");
        }
        return;
    }
    if (isLinkFaultKey(w.key)) {
        linkFaults(procId_).apply(w);
        log("SYSTEM: fault " + w.key + "=" + w.value);
        return;
    }
    if (w.key == "crash_after_ms") {
        {
            std::lock_guard<std::mutex> g(stateMu_);
            crashDeadlineSet_ = n != 0;
            crashDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(n);
        }
        // The event thread may be sleeping towards a later time, or for kIdleWait; the kick makes
        // it work out its wait again with the new deadline.
        kickEventLoop();
        return;
    }
    // The counters below are shared with the command thread. crash_after_cmds is turned into a
    // total: with 7 commands taken so far, a value of 3 sets the limit to 10, and 0 switches it
    // off. A key that matches none of them has no effect.
    std::lock_guard<std::mutex> g(stateMu_);
    if (w.key == "crash_after_cmds")
        crashAfterCmds_ = n ? commands_ + n : 0;
    else if (w.key == "drop_ack")
        dropAcks_ = static_cast<uint32_t>(n);
    else if (w.key == "delay_ack_ms")
        delayAckMs_ = static_cast<uint32_t>(n);
    else if (w.key == "ack_other_buffer")
        otherBufferAcks_ = static_cast<uint32_t>(n);
}

// ---- journal -------------------------------------------------------------------------------
// One line a message received, in order: "<seq> <kind> 0x<link> 0x<cmd> <size>
// <status> <payload hex|->"; kind create, control, info or delete (the last
// three without a command number of their own show 0x0000).
void Core::openJournal()
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(chip_.root()) / "var" / "log" / "cores";
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::lock_guard<std::mutex> g(journalMu_);
    if (journal_)
        std::fclose(journal_);
    // Mode "w" empties the journal of an earlier run, and the numbering starts again with it.
    journal_ = std::fopen((dir / (std::string(coreShortName(procId_)) + ".journal")).c_str(), "w");
    journalSeq_ = 0;
}

void Core::closeJournal()
{
    std::lock_guard<std::mutex> g(journalMu_);
    if (journal_)
        std::fclose(journal_);
    journal_ = nullptr;
}

void Core::journal(uint32_t linkId, uint32_t cmd, uint32_t prmSize, int32_t status, const std::string& payloadHex)
{
    const char* kindName = "control";
    uint32_t shown = cmd;
    switch (cmd) {
    case SYSTEM_CMD_CREATE: kindName = "create"; shown = 0; break;
    case SYSTEM_CMD_GET_INFO: kindName = "info"; shown = 0; break;
    case SYSTEM_CMD_DELETE: kindName = "delete"; shown = 0; break;
    default: break;
    }
    std::lock_guard<std::mutex> g(journalMu_);
    if (!journal_)
        return;
    std::fprintf(journal_, "%llu %s 0x%08x 0x%04x %u %d %s\n", static_cast<unsigned long long>(++journalSeq_), kindName,
                 static_cast<unsigned>(linkId), static_cast<unsigned>(shown), static_cast<unsigned>(prmSize),
                 static_cast<int>(status), payloadHex.c_str());
    // Flushed line by line, so a reader following the file sees a command as soon as it is
    // journalled, and the lines survive if the process ends abruptly.
    std::fflush(journal_);
}

// ---- commands --------------------------------------------------------------------------------
template <class F>
bool Core::run(F f)
{
    // Turns whatever a link or service throws into a crash of the emulated core, so no exception
    // leaves a thread and ends the process. False tells the caller that the step did not finish;
    // handle() then sends no answer.
    try {
        f();
        return true;
    } catch (const CheckFailure& e) {
        crash(kCauseCheck, e.what());
    } catch (const std::exception& e) {
        crash(kCauseException, std::string("exception: ") + e.what());
    } catch (...) {
        crash(kCauseException, "exception");
    }
    return false;
}

void Core::commandLoop()
{
    for (;;) {
        void* m = nullptr;
        const int32_t st = view_->msgGet(cmdQ_, &m, coreipc::kMqWaitForever);
        {
            // Checked after every return from msgGet(), because stop() ends the wait through
            // msgqUnblock() and the call may return with or without a message.
            std::lock_guard<std::mutex> g(stateMu_);
            if (stopping_) {
                if (m)
                    view_->msgPut(cmdQueueId_, m);  // stays in the queue
                return;
            }
        }
        if (st != 0 || !m)
            continue;
        // A message taken before or during a stall is held here until the core resumes. If the
        // core crashes or stops instead, the message goes back to the queue unhandled.
        if (!waitWhileStalled()) {
            view_->msgPut(cmdQueueId_, m);
            return;
        }
        handle(static_cast<System_IpcMsgQMsg*>(m));
        if (state() == State::Crashed)
            return;  // nothing more is taken; the queues stay
    }
}

void Core::handle(System_IpcMsgQMsg* msg)
{
    const uint32_t msgSize = msg->msgHeader.msgSize;
    uint32_t lastByte = 0;
    // The size must cover the command head before its fields are read, and the last byte must lie
    // in the chip's memory. The first test also keeps the subtraction in the prmSize check below
    // from wrapping.
    if (msgSize < SYSTEM_IPC_MSGQ_HEAD_SIZE || !view_->toPhys(reinterpret_cast<const uint8_t*>(msg) + msgSize - 1, &lastByte)) {
        // Not a link command, or a size that runs out of the chip's memory: nothing to answer with.
        log("MSGQ: message of " + std::to_string(msgSize) + " bytes dropped");
        view_->msgFree(msg);
        return;
    }
    // Taken out of the message once, so that dispatch, journal and reply go by the same values
    // whatever the link writes into the block.
    const uint32_t linkId = msg->linkId, cmd = msg->cmd, prmSize = msg->prmSize;
    const bool waitAck = msg->waitAck != 0;
    bool crashNow = false;
    {
        std::lock_guard<std::mutex> g(stateMu_);
        ++commands_;
        // The command that reaches the limit is counted but not carried out: with a limit of 3, it
        // is the one that brings the count to 3 that crashes the core, and it gets neither an
        // answer nor a journal line.
        crashNow = crashAfterCmds_ && commands_ >= crashAfterCmds_;
    }
    // Noted before the command runs, so that crash() can name the command that was being handled.
    lastLinkId_ = linkId;
    lastCmd_ = cmd;
    if (crashNow) {
        std::lock_guard<std::recursive_mutex> g(exec_);
        crash(kCauseInjected, "crash after " + std::to_string(crashAfterCmds_) + " commands");
        return;
    }
    int32_t status = kErrPrmSize;
    std::string payload = "-";
    // If the block claims more bytes than follow the head, the link is not called and kErrPrmSize
    // is the answer. For example, prmSize 20 in a message with room for 16 is refused and
    // journalled with "-".
    if (prmSize <= msgSize - SYSTEM_IPC_MSGQ_HEAD_SIZE) {
        // Create and control blocks as received (a reply may overwrite them).
        if (prmSize && cmd != SYSTEM_CMD_GET_INFO && cmd != SYSTEM_CMD_DELETE)
            payload = hexOf(msg->payload, prmSize);
        std::lock_guard<std::recursive_mutex> g(exec_);
        if (!run([&] { status = dispatch(linkId, cmd, Block{msg->payload, prmSize}); }))
            return;  // crashed: not answered
    }
    // Written before the answer goes out, so a sender that has its acknowledgement can already
    // find the line in the journal.
    journal(linkId, cmd, prmSize, status, payload);
    msg->status = status;
    if (!waitAck) {
        view_->msgFree(msg);
        return;
    }
    reply(msg);
}

void Core::reply(System_IpcMsgQMsg* msg)
{
    uint32_t delayMs = 0;
    bool drop = false, other = false;
    {
        std::lock_guard<std::mutex> g(stateMu_);
        // Dropping comes first and uses up nothing else: a delay or a foreign-buffer answer set at
        // the same time waits for the next acknowledgement that is not dropped. The delay holds
        // for one acknowledgement, the other two for as many as were asked.
        if (dropAcks_) {
            --dropAcks_;
            drop = true;
        } else {
            delayMs = delayAckMs_;
            delayAckMs_ = 0;
            if (otherBufferAcks_) {
                --otherBufferAcks_;
                other = true;
            }
        }
    }
    if (drop) {
        log("MSGQ: acknowledgement dropped");
        view_->msgFree(msg);
        return;
    }
    if (delayMs) {
        std::unique_lock<std::mutex> l(stateMu_);
        // The command thread itself waits here, so the commands queued behind are delayed as well.
        // Stopping cuts the delay short and the answer is still sent; a crash leaves it unsent.
        stateCv_.wait_for(l, std::chrono::milliseconds(delayMs), [&] { return stopping_ || state_ == State::Crashed; });
        if (state_ == State::Crashed)
            return;  // never answered
    }
    const auto& h = msg->msgHeader;
    // The sender named no queue for an answer, so the message ends here.
    if (h.replyId == coreipc::kMqInvalidQueue) {
        view_->msgFree(msg);
        return;
    }
    // Puts the queue id back together from the halves that command() splits: replyProc 1 and
    // replyId 4 give 0x00010004.
    const uint32_t target = (uint32_t(h.replyProc) << 16) | h.replyId;
    void* out = msg;
    if (other) {
        // The same acknowledgement in a message of this core's own.
        auto* copy = static_cast<System_IpcMsgQMsg*>(view_->msgAlloc(heapId_, h.msgSize));
        if (copy) {
            // The message header is skipped because the copy has its own from msgAlloc();
            // overwriting it would spoil what the queue keeps there. Only the fields that identify
            // the answer are carried over. They are read through h, which points into msg, so msg
            // must not be freed before them. If no copy could be allocated, the original is sent.
            std::memcpy(reinterpret_cast<uint8_t*>(copy) + sizeof(coreipc::MessageQMsgHeader),
                        reinterpret_cast<const uint8_t*>(msg) + sizeof(coreipc::MessageQMsgHeader),
                        h.msgSize - sizeof(coreipc::MessageQMsgHeader));
            copy->msgHeader.msgId = h.msgId;
            copy->msgHeader.replyId = h.replyId;
            copy->msgHeader.replyProc = h.replyProc;
            view_->msgFree(msg);
            out = copy;
        }
    }
    // Once put, the message belongs to the receiver; only a failed put leaves it to be freed here.
    if (view_->msgPut(target, out) != 0)
        view_->msgFree(out);
}

int32_t Core::dispatch(uint32_t linkId, uint32_t cmd, const Block& blk)
{
    // Both callers hold exec_, which guards the link slots and keeps link code to one thread at a
    // time. The checks go from processor to index to table, and the index is tested before it is
    // used on links_.
    if (SYSTEM_GET_PROC_ID(linkId) != procId_)
        return kErrOtherCore;
    const uint32_t index = SYSTEM_GET_LINK_INDEX(linkId);
    const LinkEntry* e = index < SYSTEM_LINK_ID_MAX ? table_.find(linkId) : nullptr;
    if (!e)
        return kErrNoSuchLink;
    // New-data steps are exempt, so fault words fail commands but leave the data flow alone.
    if (cmd != SYSTEM_CMD_NEW_DATA && linkFaults(procId_).failCommand(linkId, cmd)) {
        char line[96];
        std::snprintf(line, sizeof line, "SYSTEM: link 0x%08x command 0x%04x failed by a fault word", static_cast<unsigned>(linkId),
                      static_cast<unsigned>(cmd));
        log(line);
        return kErrLinkFailed;
    }
    // Comes before the slot is looked at, so the change is noted for a display link in the table
    // whether or not it has been created.
    if (cmd == DISPLAY_LINK_CMD_CHANGE_RESOLUTION && std::strcmp(e->kind, kind::kDisplay) == 0)
        recordDisplayModeChange(linkId, blk);
    std::unique_ptr<Link>& slot = links_[index];
    // A create for a resident link skips this branch and is answered with kErrAlreadyCreated in
    // the switch below.
    if (cmd == SYSTEM_CMD_CREATE && !e->resident) {
        if (slot)
            return kErrAlreadyCreated;
        if (blk.size != e->createSize)
            return kErrBlockSize;
        LinkFactory f = findKind(e->kind);
        if (!f)
            return kErrNoKind;
        std::unique_ptr<Link> l = f(*this, *e);
        if (!l)
            return kErrNoMemory;
        // The block is kept as received, before create() can change it. The count starts at 1
        // because this command does not reach the increment further down.
        l->record_.assign(blk.data, blk.data + blk.size);
        l->stats_.commands = 1;
        polling_[index] = false;
        const int32_t st = l->create(blk);
        // A failed create destroys the new link on return, leaves the slot empty and uses up no
        // number, so the same command can be sent again. Results of 0 and above count as success
        // and are passed on.
        if (st < 0)
            return st;
        l->creation_ = chip_.nextLinkStep();
        char line[128];
        std::snprintf(line, sizeof line, "SYSTEM: link 0x%08x %s created (creation %u, record %u bytes)",
                      static_cast<unsigned>(linkId), e->kind, static_cast<unsigned>(l->creation_),
                      static_cast<unsigned>(blk.size));
        log(line);
        slot = std::move(l);
        started_[index] = false;
        return st;
    }
    // An empty slot means two things: for a resident link, that its kind had no factory at boot;
    // for another, that it has yet to be created or was deleted.
    if (!slot)
        return e->resident ? kErrNoKind : kErrNotCreated;
    Link& l = *slot;
    ++l.stats_.commands;
    switch (cmd) {
    case SYSTEM_CMD_CREATE:
        return kErrAlreadyCreated;  // a resident link
    case SYSTEM_CMD_START: {
        if (e->resident)
            return kErrUnknownCommand;
        if (blk.size)
            return kErrBlockSize;
        // Starting a running link succeeds without calling it again. If start() fails the link
        // still counts as stopped, so a new start is passed to it.
        if (started_[index])
            return kOk;
        const int32_t st = l.start();
        if (st >= 0)
            started_[index] = true;
        return st;
    }
    case SYSTEM_CMD_STOP: {
        if (e->resident)
            return kErrUnknownCommand;
        if (blk.size)
            return kErrBlockSize;
        // Stopping a link that is not running succeeds without calling it. If stop() fails the
        // link still counts as running.
        if (!started_[index])
            return kOk;
        const int32_t st = l.stop();
        if (st >= 0)
            started_[index] = false;
        return st;
    }
    case SYSTEM_CMD_DELETE:
        if (e->resident)
            return kErrUnknownCommand;
        if (blk.size)
            return kErrBlockSize;
        // A running link is stopped first, and deletion goes on whatever stop() returns. remove()
        // needs the object, so it has to come before the slot is emptied.
        if (started_[index])
            l.stop();
        started_[index] = false;
        l.remove();
        polling_[index] = false;
        slot.reset();
        {
            // The link object is gone by now, so its kind comes from the table entry. Deletions
            // draw on the same counter as creations: if the last creation was 5 and nothing came
            // between, this shows 6.
            char line[96];
            std::snprintf(line, sizeof line, "SYSTEM: link 0x%08x %s deleted (deletion %u)", static_cast<unsigned>(linkId),
                          e->kind, static_cast<unsigned>(chip_.nextLinkStep()));
            log(line);
        }
        return kOk;
    case SYSTEM_CMD_NEW_DATA:
        ++l.stats_.newData;
        l.newData();
        return kOk;
    case SYSTEM_CMD_GET_INFO: {
        if (blk.size != sizeof(System_LinkInfo))
            return kErrBlockSize;
        // The link fills a zeroed block of its own, copied out only on success. A failed query
        // therefore leaves the caller's bytes alone, and fields the link does not set read as 0.
        auto info = std::make_unique<System_LinkInfo>();
        std::memset(info.get(), 0, sizeof *info);
        const int32_t st = l.getInfo(info.get());
        if (st >= 0)
            std::memcpy(blk.data, info.get(), sizeof *info);
        return st;
    }
    default: {
        // The link is asked first, so a kind with its own print command keeps it. The general line
        // is logged only if the link does not know the command and no block came with it.
        const int32_t st = l.control(cmd, blk);
        if (st == kErrUnknownCommand && blk.size == 0 && isStatisticsCommand(cmd)) {
            logLinkStatistics(l, cmd);
            return kOk;
        }
        return st;
    }
    }
}

// The links' statistics and buffer-statistics print commands (each without a
// block), answered for every kind that has none of its own.
bool Core::isStatisticsCommand(uint32_t cmd)
{
    static const uint32_t kCmds[] = {
        CAPTURE_LINK_CMD_PRINT_ADV_STATISTICS,    CAPTURE_LINK_CMD_PRINT_BUFFER_STATISTICS,
        DEC_LINK_CMD_PRINT_STATISTICS,            DEC_LINK_CMD_PRINT_CHANNEL_STATISTICS,
        DEI_LINK_CMD_PRINT_STATISTICS,            DEI_LINK_CMD_PRINT_BUFFER_STATISTICS,
        DISPLAY_LINK_CMD_PRINT_STATISTICS,        DISPLAY_LINK_CMD_PRINT_BUFFER_STATISTICS,
        ENC_LINK_CMD_PRINT_STATISTICS,            ENC_LINK_CMD_PRINT_CHANNEL_STATISTICS,
        ENC_LINK_CMD_PRINT_BUFFER_STATISTICS,     MP_SCLR_LINK_CMD_PRINT_STATISTICS,
        IPC_FRAMES_OUT_LINK_CMD_PRINT_STATISTICS, SCLR_LINK_CMD_PRINT_STATISTICS,
        ALG_LINK_SCD_CMD_PRINT_STATISTICS,        IPC_BITS_OUT_LINK_CMD_PRINT_BUFFER_STATISTICS,
        NSF_LINK_CMD_PRINT_STATISTICS,            NSF_LINK_CMD_PRINT_BUFFER_STATISTICS,
        SYSTEM_SW_MS_LINK_CMD_PRINT_BUFFER_STATISTICS};
    // Only the number is compared, not the kind of link, so a link may also be asked with another
    // kind's print command.
    return std::find(std::begin(kCmds), std::end(kCmds), cmd) != std::end(kCmds);
}

void Core::logLinkStatistics(const Link& l, uint32_t cmd)
{
    char line[224];
    std::snprintf(line, sizeof line, "STATISTICS: link 0x%08x %s (cmd 0x%04x): %llu in, %llu out, %llu dropped",
                  static_cast<unsigned>(l.linkId()), l.entry().kind, static_cast<unsigned>(cmd),
                  static_cast<unsigned long long>(l.stats_.framesIn), static_cast<unsigned long long>(l.stats_.framesOut),
                  static_cast<unsigned long long>(l.stats_.framesDropped));
    log(line);
}

// ---- notifications --------------------------------------------------------------------------
void Core::eventLoop()
{
    // Read once as the thread starts. A value of 0, or text that is no number, becomes 1 ms, since
    // a period of 0 would keep the loop spinning.
    const auto pollEvery = std::chrono::milliseconds(
        std::max<uint64_t>(1, std::strtoull(setting("poll_ms", "16").c_str(), nullptr, 0)));
    auto nextPoll = std::chrono::steady_clock::now() + pollEvery;
    for (;;) {
        {
            std::unique_lock<std::mutex> l(stateMu_);
            if (stopping_)
                return;
            const bool due = crashDeadlineSet_ && std::chrono::steady_clock::now() >= crashDeadline_;
            if (due)
                crashDeadlineSet_ = false;
            // crash() takes stateMu_ itself, and that mutex cannot be locked twice by one thread.
            // Releasing it also keeps the order used elsewhere, exec_ before stateMu_.
            l.unlock();
            if (due) {
                std::lock_guard<std::recursive_mutex> g(exec_);
                crash(kCauseInjected, "crash after the configured time");
            }
        }
        // Until the next poll (while a link polls), timed wake or injected
        // crash, rounded up to the millisecond so that a wake never comes
        // early; with none of them until an event or a kick.
        const auto now = std::chrono::steady_clock::now();
        auto until = now + kIdleWait;
        if (pollingLinks_.load() != 0)
            until = std::min(until, nextPoll);
        const auto timed = nextTimed();
        if (timed != std::chrono::steady_clock::time_point{})
            until = std::min(until, timed);
        {
            std::lock_guard<std::mutex> g(stateMu_);
            if (crashDeadlineSet_)
                until = std::min(until, crashDeadline_);
        }
        // With a poll due in 9 ms and a timed wake in 4.2 ms, the wait is 5 ms. A time already
        // past gives 0, so waiting events are still looked at.
        const auto wait = until > now ? std::chrono::ceil<std::chrono::milliseconds>(until - now) : std::chrono::milliseconds(0);
        coreipc::CoreEvent ev;
        const bool got = view_->waitEvent(&ev, wait);
        // Done on every round, with or without an event, so a steady flow of notifications cannot
        // hold back timed wakes and polls.
        runTimed();
        if (std::chrono::steady_clock::now() >= nextPoll) {
            // Counted from now and not from the missed time, so after a long step or a stall one
            // poll follows and not a burst of them.
            nextPoll = std::chrono::steady_clock::now() + pollEvery;
            pollLinks();
        }
        if (!got)
            continue;
        if (ev.lineId != kNotifyLine || (ev.eventId & 0xFFFF) != kNotifyEvent)
            continue;
        const uint32_t linkId = ev.payload;
        if (SYSTEM_GET_PROC_ID(linkId) != procId_ || SYSTEM_GET_LINK_INDEX(linkId) >= SYSTEM_LINK_ID_MAX)
            continue;  // names no link of this core
        // Cleared before the step runs, so a wake() called during it sends a new event and is not
        // lost. Events from other processors leave the flag alone.
        if (ev.srcProcId == procId_)
            wakePending_[SYSTEM_GET_LINK_INDEX(linkId)] = false;  // a wake: later ones send again
        // During a stall the event thread stops here and later events queue up. After a crash the
        // loop keeps taking events but runs none of them.
        if (!waitWhileStalled())
            continue;
        std::lock_guard<std::recursive_mutex> g(exec_);
        // Asked again under exec_, because a command may have crashed the core while this thread
        // waited for the lock. The link may have been deleted in that time too, hence the null
        // test below.
        if (state() == State::Crashed)
            continue;
        Link* l = links_[SYSTEM_GET_LINK_INDEX(linkId)].get();
        if (!l)
            continue;
        lastLinkId_ = linkId;
        lastCmd_ = SYSTEM_CMD_NEW_DATA;
        ++l->stats_.newData;
        run([&] { l->newData(); });
    }
}

void Core::setPolling(uint32_t linkId, bool on)
{
    if (SYSTEM_GET_PROC_ID(linkId) != procId_ || SYSTEM_GET_LINK_INDEX(linkId) >= SYSTEM_LINK_ID_MAX)
        return;
    std::lock_guard<std::recursive_mutex> g(exec_);
    bool& p = polling_[SYSTEM_GET_LINK_INDEX(linkId)];
    // Repeating the current setting leaves the count alone, so switching a link on twice adds 1
    // and not 2.
    if (p == on)
        return;
    p = on;
    if (on && pollingLinks_.fetch_add(1) == 0)
        kickEventLoop();  // it may wait with no poll due
    else if (!on)
        pollingLinks_.fetch_sub(1);
}

// The event thread's wait ends to take a new poll, timed wake, deadline or
// stop into account (its own changes it sees on its next round anyway).
void Core::kickEventLoop()
{
    if (view_ && std::this_thread::get_id() != eventThreadId_.load())
        view_->kickWait();
}

// A wake is an event of this core to itself, so it ends the event thread's
// wait at once; one is in flight per link at a time.
void Core::wake(uint32_t linkId)
{
    if (SYSTEM_GET_PROC_ID(linkId) != procId_ || SYSTEM_GET_LINK_INDEX(linkId) >= SYSTEM_LINK_ID_MAX)
        return;
    // exchange() sets the flag and tells whether it was set before, so of several threads waking
    // one link at once only one sends the event.
    if (wakePending_[SYSTEM_GET_LINK_INDEX(linkId)].exchange(true))
        return;
    // If the event could not be sent, nothing would ever clear the flag, and every later wake of
    // this link would be swallowed.
    if (view_->sendEvent(procId_, kNotifyLine, kNotifyEvent, linkId, false) != 0)
        wakePending_[SYSTEM_GET_LINK_INDEX(linkId)] = false;
}

void Core::wakeAt(uint32_t linkId, std::chrono::steady_clock::time_point when)
{
    if (SYSTEM_GET_PROC_ID(linkId) != procId_ || SYSTEM_GET_LINK_INDEX(linkId) >= SYSTEM_LINK_ID_MAX)
        return;
    bool earliest = true;
    {
        std::lock_guard<std::mutex> g(timedMu_);
        auto& t = timed_[SYSTEM_GET_LINK_INDEX(linkId)];
        // A default time point means that no wake is set. Each link has one entry, and the earlier
        // time wins: with a wake pending at 100 ms, a call for 150 ms changes nothing and one for
        // 80 ms replaces it.
        if (t != std::chrono::steady_clock::time_point{} && t <= when)
            return;
        t = when;
        for (const auto& o : timed_)
            if (o != std::chrono::steady_clock::time_point{} && o < when)
                earliest = false;
    }
    // If another link is due sooner, the event thread wakes for that one anyway and then works out
    // its next wait with this entry included.
    if (earliest)
        kickEventLoop();
}

std::chrono::steady_clock::time_point Core::nextTimed()
{
    std::lock_guard<std::mutex> g(timedMu_);
    std::chrono::steady_clock::time_point first{};
    for (const auto& t : timed_)
        if (t != std::chrono::steady_clock::time_point{} && (first == std::chrono::steady_clock::time_point{} || t < first))
            first = t;
    // Still the default time point if no link has a wake set; eventLoop() takes that as no limit.
    return first;
}

// The links whose timed wake has come.
void Core::runTimed()
{
    std::vector<uint32_t> due;
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> g(timedMu_);
        for (uint32_t i = 0; i < SYSTEM_LINK_ID_MAX; ++i)
            if (timed_[i] != std::chrono::steady_clock::time_point{} && timed_[i] <= now) {
                // Cleared before the step, so the link can set its next wake from newData(). The
                // steps run only after timedMu_ is released, since wakeAt() takes it again.
                timed_[i] = {};
                due.push_back(i);
            }
    }
    if (due.empty() || state() != State::Running)
        return;
    std::lock_guard<std::recursive_mutex> g(exec_);
    for (uint32_t i : due)
        runNewData(i);
}

// Under exec_: one link's new-data step, as a notification would run it.
void Core::runNewData(uint32_t index)
{
    // A due wake may belong to a link that was deleted after it was set. Steps run from here do
    // not raise stats_.newData, which counts notifications and new-data commands.
    Link* l = links_[index].get();
    if (!l)
        return;
    lastLinkId_ = l->linkId();
    lastCmd_ = SYSTEM_CMD_NEW_DATA;
    run([&] { l->newData(); });
}

// The polling links' new-data step, as a notification would run it.
void Core::pollLinks()
{
    // A poll is skipped when the core is not running, whereas a notification waits for the stall
    // to end.
    if (state() != State::Running)
        return;
    std::lock_guard<std::recursive_mutex> g(exec_);
    for (uint32_t i = 0; i < SYSTEM_LINK_ID_MAX; ++i) {
        if (!polling_[i] || !links_[i])
            continue;
        runNewData(i);
        // A crash in one link's step ends the round, so the links after it get no step.
        if (state() == State::Crashed)
            return;
    }
}

int32_t Core::notify(uint32_t linkId)
{
    const uint32_t proc = SYSTEM_GET_PROC_ID(linkId);
    if (proc > SYSTEM_PROC_HOST)
        return kErrInvalidParam;
    // Not waiting for the previous event to be taken: two cores notifying
    // each other from their event threads would wait on each other. Events
    // queue at the receiver, none is lost.
    return view_->sendEvent(static_cast<uint16_t>(proc), kNotifyLine, kNotifyEvent, linkId, false);
}

// ---- crash ---------------------------------------------------------------------------------------
void Core::crash(CrashCause cause, const std::string& text)
{
    {
        std::lock_guard<std::mutex> g(stateMu_);
        // Only the first crash is recorded; a second would overwrite the cause. Once stop() has
        // begun, a crash is ignored altogether.
        if (state_ == State::Crashed || stopping_)
            return;
        state_ = State::Crashed;
    }
    stateCv_.notify_all();
    // If the symbol cannot be reached the record is skipped, but the log line, the event and the
    // state file still follow. The whole area is zeroed first, so nothing of an earlier record
    // stays behind the new head.
    if (auto* rec = static_cast<uint8_t*>(view_->symbol("gExceptionInfo", kExceptionInfoSize))) {
        std::memset(rec, 0, kExceptionInfoSize);
        ExceptionInfoHead h{};
        h.magic = kExceptionMagic;
        h.procId = procId_;
        h.cause = cause;
        h.lastLinkId = lastLinkId_;
        h.lastCmd = lastCmd_;
        h.timeMs = nowMs();
        std::snprintf(h.text, sizeof h.text, "%s", text.c_str());
        std::memcpy(rec, &h, sizeof h);
    }
    char line[384];
    std::snprintf(line, sizeof line, "EXCEPTION: %s crashed (%s), link 0x%08x, cmd 0x%04x", procName(), text.c_str(),
                  static_cast<unsigned>(lastLinkId_), static_cast<unsigned>(lastCmd_));
    log(line);
    std::fprintf(stderr, "cores: %s\n", line);
    // Marked unavailable before the event goes out, so a host that reacts to the event already
    // finds the new state. The state file comes last, when record and log line have been dealt
    // with.
    view_->setProcState(coreipc::kProcStateUnavailable);
    view_->sendEvent(SYSTEM_PROC_HOST, kNotifyLine, kNotifyEvent, kCoreDownPayload[procId_], true);
    writeStateFile("crashed");
}

// ---- log area ------------------------------------------------------------------------------------
// The ring after the area's header: the core advances the write index, the
// reader the read index; a line that does not fit whole is dropped.
void Core::log(const std::string& text)
{
    // A line looks like " 1234: SYSTEM: stalled". The newline is added only if the text does not
    // bring its own.
    std::string line = " " + std::to_string(nowMs()) + ": " + text;
    if (line.back() != '\n')
        line += '\n';
    std::lock_guard<std::mutex> g(logMu_);
    uint32_t size = 0;
    auto* area = view_ ? static_cast<uint8_t*>(view_->logArea(&size)) : nullptr;
    if (!area || size < kLogHeadSize + kLogRingSize) {
        ++droppedLines_;
        return;
    }
    auto* head = reinterpret_cast<uint32_t*>(area);
    // The header words used here are a state, the write index and the read index. A state other
    // than 0 or an index outside the ring drops the line, so a bad header cannot lead to a write
    // past the area.
    const uint32_t state = __atomic_load_n(&head[0], __ATOMIC_ACQUIRE);
    uint32_t w = __atomic_load_n(&head[1], __ATOMIC_ACQUIRE);
    const uint32_t r = __atomic_load_n(&head[2], __ATOMIC_ACQUIRE);
    if (state != 0 || w >= kLogRingSize || r >= kLogRingSize) {
        ++droppedLines_;
        return;
    }
    // Adding the ring size keeps the unsigned difference from wrapping. For a ring of 100 with w =
    // 10 and r = 90, 20 bytes are used and 79 may be written: one byte stays free, because equal
    // indexes mean an empty ring.
    const uint32_t used = (w + kLogRingSize - r) % kLogRingSize;
    if (line.size() > kLogRingSize - 1 - used) {
        ++droppedLines_;
        return;
    }
    uint8_t* ring = area + kLogHeadSize;
    for (char c : line) {
        ring[w] = static_cast<uint8_t>(c);
        w = (w + 1) % kLogRingSize;
    }
    // Published only after all bytes are in place; the release order ensures that a reader that
    // loads the new index with acquire also sees the text.
    __atomic_store_n(&head[1], w, __ATOMIC_RELEASE);
}

// ---- framework services --------------------------------------------------------------------------
Link* Core::link(uint32_t linkId)
{
    if (SYSTEM_GET_PROC_ID(linkId) != procId_ || SYSTEM_GET_LINK_INDEX(linkId) >= SYSTEM_LINK_ID_MAX)
        return nullptr;
    std::lock_guard<std::recursive_mutex> g(exec_);
    // exec_ is released on return, so the pointer holds only until the link is deleted. Code
    // called from a link's own step already holds exec_, which is recursive, and can use it for
    // the rest of that step.
    return links_[SYSTEM_GET_LINK_INDEX(linkId)].get();
}

bool Core::linkCounts(uint32_t linkId, LinkCounts* out)
{
    if (SYSTEM_GET_LINK_INDEX(linkId) >= SYSTEM_LINK_ID_MAX)
        return false;
    std::lock_guard<std::recursive_mutex> g(exec_);
    const auto& l = links_[SYSTEM_GET_LINK_INDEX(linkId)];
    // The index alone would also match a link of another processor, so the full id is compared. On
    // false, *out is left untouched.
    if (!l || l->linkId() != linkId)
        return false;
    const Link::Stats& s = l->stats();
    *out = {s.framesIn, s.framesOut, s.framesDropped, l->framesHeld()};
    return true;
}

std::vector<uint32_t> Core::createdLinks()
{
    std::lock_guard<std::recursive_mutex> g(exec_);
    std::vector<uint32_t> ids;
    // Listed by index, not by creation; resident links have no creation number and are left out.
    for (const auto& l : links_)
        if (l && l->creation_ != 0)
            ids.push_back(l->linkId());
    return ids;
}

int32_t Core::dispatchLocal(uint32_t linkId, uint32_t cmd, void* prm, uint32_t prmSize)
{
    // exec_ is recursive, so a link may command a neighbour on the same core from within its own
    // step. An exception is not caught here but goes up to the caller's run(). Without a block the
    // size counts as 0.
    std::lock_guard<std::recursive_mutex> g(exec_);
    return dispatch(linkId, cmd, Block{static_cast<uint8_t*>(prm), prm ? prmSize : 0});
}

int32_t Core::command(uint32_t linkId, uint32_t cmd, void* prm, uint32_t prmSize, bool waitAck, uint32_t timeoutMs)
{
    const uint32_t proc = SYSTEM_GET_PROC_ID(linkId);
    // A link of this core is called directly: no message, no queue and no time limit, and waitAck
    // makes no difference.
    if (proc == procId_)
        return dispatchLocal(linkId, cmd, prm, prmSize);
    if (proc > SYSTEM_PROC_HOST)
        return kErrOtherCore;
    if (prmSize > SYSTEM_IPC_MSGQ_MAX_PRM_SIZE || !heapRegistered_)
        return kErrInvalidParam;
    // Held until the acknowledgement arrives, so one command at a time is under way to other
    // processors and only one thread reads ackQ_.
    std::lock_guard<std::mutex> g(sendLock_);
    char name[64];
    std::snprintf(name, sizeof name, SYSTEM_IPC_MSGQ_NAME_FORMAT, kProcNames[proc]);
    // Queue ids are kept by name after the first open. A failed open is not kept, so the next
    // command tries again.
    auto q = openQueues_.find(name);
    if (q == openQueues_.end()) {
        uint32_t id = 0;
        const int32_t st = view_->msgqOpen(name, &id);
        if (st != 0)
            return st;
        q = openQueues_.emplace(name, id).first;
    }
    auto* msg = static_cast<System_IpcMsgQMsg*>(view_->msgAlloc(heapId_, SYSTEM_IPC_MSGQ_HEAD_SIZE + prmSize));
    if (!msg)
        return kErrNoMemory;
    msg->linkId = linkId;
    msg->cmd = cmd;
    msg->prmSize = prmSize;
    msg->waitAck = waitAck ? 1 : 0;
    msg->status = 0;
    if (prm && prmSize)
        std::memcpy(msg->payload, prm, prmSize);
    msg->msgHeader.msgId = static_cast<uint16_t>(linkId & 0xFFFF);
    // The acknowledgement queue's id is split to fit two 16-bit fields: 0x00010004 becomes replyId
    // 4 and replyProc 1.
    msg->msgHeader.replyId = static_cast<uint16_t>(ackQueueId_ & 0xFFFF);
    msg->msgHeader.replyProc = static_cast<uint16_t>(ackQueueId_ >> 16);
    int32_t st = view_->msgPut(q->second, msg);
    // After a successful put the message is the receiver's, which frees it or sends it back as the
    // acknowledgement; only a failed put leaves it here.
    if (st != 0) {
        view_->msgFree(msg);
        return st;
    }
    if (!waitAck)
        return kOk;
    // Only the message sent answers; a late acknowledgement of an earlier
    // command that timed out is freed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        uint32_t wait = coreipc::kMqWaitForever;
        if (timeoutMs != kForever) {
            // The deadline is fixed once, so stale acknowledgements do not extend it: with 5000 ms
            // allowed and one freed after 1200 ms, 3800 ms remain. When the time is up a wait of 0
            // still takes an answer that is already there.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            wait = left > 0 ? static_cast<uint32_t>(left) : 0;
        }
        void* got = nullptr;
        st = view_->msgGet(ackQ_, &got, wait);
        // On a timeout the message is not freed, as the receiver may still be using it. If it
        // comes back later, the next command() that waits frees it.
        if (st != 0 || !got)
            return st != 0 ? st : kErrLinkFailed;
        if (got != msg) {
            view_->msgFree(got);
            continue;
        }
        // The caller's block serves for input and output: it is overwritten with the returned
        // payload even if the status reports a failure.
        if (prm && prmSize)
            std::memcpy(prm, msg->payload, prmSize);
        st = msg->status;
        view_->msgFree(msg);
        return st;
    }
}

int32_t Core::linkInfo(uint32_t linkId, System_LinkInfo* info)
{
    if (SYSTEM_GET_PROC_ID(linkId) != procId_)
        return command(linkId, SYSTEM_CMD_GET_INFO, info, sizeof *info, true, kInterCoreTimeoutMs);
    std::lock_guard<std::recursive_mutex> g(exec_);
    Link* l = SYSTEM_GET_LINK_INDEX(linkId) < SYSTEM_LINK_ID_MAX ? links_[SYSTEM_GET_LINK_INDEX(linkId)].get() : nullptr;
    if (!l)
        return table_.find(linkId) ? kErrNotCreated : kErrNoSuchLink;
    // A link's getInfo() may ask the link before it through this method, and a circle would never
    // end. 16 nested queries are allowed and the 17th is refused. The counter is guarded by exec_.
    if (infoDepth_ >= kMaxInfoDepth)
        return kErrInvalidParam;  // links that feed each other in a circle
    ++infoDepth_;
    const int32_t st = l->getInfo(info);
    --infoDepth_;
    return st;
}

std::vector<uint8_t> Core::systemRecord(uint32_t cmd)
{
    std::lock_guard<std::mutex> g(recordsMu_);
    auto it = records_.find(cmd);
    // Returns a copy, so it stays usable after the record is replaced or dropped. A missing record
    // and one kept with no bytes both give an empty vector.
    return it == records_.end() ? std::vector<uint8_t>() : it->second;
}

void Core::keepSystemRecord(uint32_t cmd, const Block& blk)
{
    std::lock_guard<std::mutex> g(recordsMu_);
    records_[cmd].assign(blk.data, blk.data + blk.size);
}

void Core::dropSystemRecord(uint32_t cmd)
{
    std::lock_guard<std::mutex> g(recordsMu_);
    records_.erase(cmd);
}

std::string Core::setting(const std::string& key, const std::string& def) { return chip_.settings().get(procId_, key, def); }

void Core::resetStatistics()
{
    std::lock_guard<std::recursive_mutex> g(exec_);
    // Only the counters go back to 0; the creation number and the kept record are outside Stats
    // and stay.
    for (auto& l : links_)
        if (l)
            l->stats_ = Link::Stats{};
}

void Core::printStatistics(uint32_t printFlag)
{
    std::lock_guard<std::recursive_mutex> g(exec_);
    char line[288];
    std::snprintf(line, sizeof line, "STATISTICS: %s (%s, print flag %u, log lines dropped %llu)", procName(),
                  statsEnabled_ ? "enabled" : "disabled", static_cast<unsigned>(printFlag),
                  static_cast<unsigned long long>(droppedLines_.load()));
    log(line);
    // The link table: resident links, then the created ones in the chip's creation order.
    std::vector<size_t> order;
    for (size_t i = 0; i < SYSTEM_LINK_ID_MAX; ++i)
        if (links_[i])
            order.push_back(i);
    // Resident links carry creation number 0 and so come first; the stable sort keeps them in
    // index order among themselves.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return links_[a]->creation_ < links_[b]->creation_; });
    for (size_t i : order) {
        const Link* l = links_[i].get();
        char table[48];
        if (l->creation_)
            std::snprintf(table, sizeof table, "creation %u, record %zu bytes", static_cast<unsigned>(l->creation_),
                          l->record_.size());
        else
            std::snprintf(table, sizeof table, "resident");
        std::snprintf(line, sizeof line,
                      "STATISTICS: link 0x%08x %s: %llu commands, %llu new data, %llu in, %llu out, %llu dropped; %s%s",
                      static_cast<unsigned>(l->linkId()), l->entry().kind, static_cast<unsigned long long>(l->stats_.commands),
                      static_cast<unsigned long long>(l->stats_.newData), static_cast<unsigned long long>(l->stats_.framesIn),
                      static_cast<unsigned long long>(l->stats_.framesOut),
                      static_cast<unsigned long long>(l->stats_.framesDropped), table, started_[i] ? ", running" : "");
        log(line);
    }
}

}  // namespace cores
