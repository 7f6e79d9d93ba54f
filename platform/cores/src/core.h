// One emulated core (private): its queues, link table and links, its
// command and notification threads, log area, faults and crash.
#pragma once

#include "cores/cores.h"
#include "cores/link.h"
#include "link_api/system_ipc_msgq.h"
#include "link_table.h"
#include "settings.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace coreipc {
class CoreView;
class Kernel;
}  // namespace coreipc

namespace cores {

class Chip;

// Declared in framework.cpp: the services registered for a core.
std::vector<CoreService> coreServices(uint16_t procId);
// Declared in system_link.cpp: the system link's kind.
LinkFactory systemLinkFactory();
// Declared in ipc_links.cpp: the IPC link kinds by name.
std::vector<std::pair<std::string, LinkFactory>> ipcLinkKinds();
// Declared in video_links.cpp: the frame-path kinds (capture, select, DEI,
// merge, dup, NSF) and the AV-sync stand-in.
std::vector<std::pair<std::string, LinkFactory>> videoLinkKinds();
// Declared in scaler_links.cpp: scaler, MP scaler and null source.
std::vector<std::pair<std::string, LinkFactory>> scalerLinkKinds();
// Declared in encoder_link.cpp and analytics_link.cpp.
LinkFactory encoderLinkFactory();
// Declared in decoder_link.cpp, swms_link.cpp and display_link.cpp.
LinkFactory decoderLinkFactory();
LinkFactory swmsLinkFactory();
LinkFactory displayLinkFactory();
// Declared in display_link.cpp: an output's mode change (DISPLAY_LINK_CMD_CHANGE_RESOLUTION) as the
// output sees it, whether its display link is created or not.
void recordDisplayModeChange(uint32_t linkId, const Block& b);
LinkFactory analyticsLinkFactory();

class Core : public Framework {
public:
    enum class State { Booting, Running, Stalled, Crashed, Stopped };

    Core(Chip& chip, uint16_t procId);
    ~Core() override;

    // Creates the queues, registers the notifications, makes the resident
    // links, starts the threads. False when the core cannot come up.
    bool boot();
    void stop();

    State state() const;
    static const char* stateName(State s);
    uint64_t droppedLogLines() const { return droppedLines_; }
    // The ids of the links created by commands (not the resident ones).
    std::vector<uint32_t> createdLinks();
    // A link's frame counts; false when it does not exist.
    bool linkCounts(uint32_t linkId, LinkCounts* out);
    // Fault words (at start or at run time).
    void applyFault(const Word& w);

    // Framework.
    uint16_t procId() const override { return procId_; }
    const char* procName() const override;
    coreipc::CoreView& view() override { return *view_; }
    void log(const std::string& line) override;
    Link* link(uint32_t linkId) override;
    int32_t command(uint32_t linkId, uint32_t cmd, void* prm, uint32_t prmSize, bool waitAck, uint32_t timeoutMs) override;
    int32_t linkInfo(uint32_t linkId, System_LinkInfo* info) override;
    int32_t notify(uint32_t linkId) override;
    void setPolling(uint32_t linkId, bool on) override;
    void wake(uint32_t linkId) override;
    void wakeAt(uint32_t linkId, std::chrono::steady_clock::time_point when) override;
    std::vector<uint8_t> systemRecord(uint32_t cmd) override;
    std::string setting(const std::string& key, const std::string& def) override;
    bool crashed() const override { return state() == State::Crashed; }

    // For the system link.
    void keepSystemRecord(uint32_t cmd, const Block& blk);
    void dropSystemRecord(uint32_t cmd);
    void setStatisticsEnabled(bool on) { statsEnabled_ = on; }
    void resetStatistics();
    void printStatistics(uint32_t printFlag);

private:
    void commandLoop();
    void eventLoop();
    void handle(System_IpcMsgQMsg* msg);
    int32_t dispatch(uint32_t linkId, uint32_t cmd, const Block& blk);
    int32_t dispatchLocal(uint32_t linkId, uint32_t cmd, void* prm, uint32_t prmSize);
    void reply(System_IpcMsgQMsg* msg);
    // The journal of the messages received (var/log/cores/<core>.journal).
    void openJournal();
    void closeJournal();
    void journal(uint32_t linkId, uint32_t cmd, uint32_t prmSize, int32_t status, const std::string& payloadHex);
    static bool isStatisticsCommand(uint32_t cmd);
    void logLinkStatistics(const Link& l, uint32_t cmd);
    // Runs f on the core (one at a time); an exception or failed check crashes the core.
    template <class F>
    bool run(F f);
    void crash(CrashCause cause, const std::string& text);
    void setState(State s);
    void writeStateFile(const char* text);
    uint32_t nowMs() const;
    bool waitWhileStalled();  // false when crashed or stopping

    Chip& chip_;
    const uint16_t procId_;
    const LinkTable table_;
    std::unique_ptr<coreipc::CoreView> view_;
    uint32_t cmdQ_ = 0, cmdQueueId_ = 0, ackQ_ = 0, ackQueueId_ = 0;
    uint16_t heapId_ = 0;
    bool heapRegistered_ = false;

    // Links by index; started flags. Guarded by exec_ (one command at a time).
    std::recursive_mutex exec_;
    std::unique_ptr<Link> links_[SYSTEM_LINK_ID_MAX];
    bool started_[SYSTEM_LINK_ID_MAX] = {};
    bool polling_[SYSTEM_LINK_ID_MAX] = {};
    std::atomic<uint32_t> pollingLinks_{0};  // how many of polling_ are set
    void pollLinks();
    void kickEventLoop();
    std::atomic<std::thread::id> eventThreadId_{};
    // Wakes asked for: one event a link until its newData runs; the times of
    // timed wakes (time_point{} for none).
    std::atomic<bool> wakePending_[SYSTEM_LINK_ID_MAX] = {};
    std::mutex timedMu_;
    std::chrono::steady_clock::time_point timed_[SYSTEM_LINK_ID_MAX] = {};
    std::chrono::steady_clock::time_point nextTimed();
    void runTimed();
    void runNewData(uint32_t index);
    std::atomic<uint32_t> lastLinkId_{SYSTEM_LINK_ID_INVALID}, lastCmd_{0};
    int infoDepth_ = 0;

    // State and faults.
    mutable std::mutex stateMu_;
    std::condition_variable stateCv_;
    State state_ = State::Booting;
    bool stopping_ = false;
    uint64_t commands_ = 0;
    uint64_t crashAfterCmds_ = 0;
    bool crashDeadlineSet_ = false;
    std::chrono::steady_clock::time_point crashDeadline_;
    uint32_t dropAcks_ = 0;
    uint32_t delayAckMs_ = 0;
    uint32_t otherBufferAcks_ = 0;

    // Commands this core sends to others: one at a time.
    std::mutex sendLock_;
    std::map<std::string, uint32_t> openQueues_;

    std::mutex recordsMu_;
    std::map<uint32_t, std::vector<uint8_t>> records_;
    std::atomic<bool> statsEnabled_{false};

    std::mutex logMu_;
    std::mutex journalMu_;
    std::FILE* journal_ = nullptr;
    uint64_t journalSeq_ = 0;
    std::mutex fileMu_;  // the state file
    std::atomic<uint64_t> droppedLines_{0};

    std::vector<std::shared_ptr<void>> services_;
    std::thread cmdThread_, eventThread_;
};

}  // namespace cores
