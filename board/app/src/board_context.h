// The board program's process-wide object: identity and capabilities, the
// reset record, log thresholds, watchdogs, the board device with the four
// channels to the host, and the system-monitor task.
#pragma once

#include "board_device.h"
#include "devices.h"

#include "kcap/Channel.h"
#include "kcap/Payloads.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kcap {

// The forward declaration is enough for the unique_ptr member because the destructor is defined in
// the source file, where the type is complete.
class SysMonitorTask;

#pragma pack(push, 1)
// Byte image of the first EEPROM, filled by one read, hence the packing. The text fields may use
// their full length without a terminator, so they must not be handled as C strings.
struct BoardIdentity {
    uint8_t unused[2];
    uint16_t modelId;
    char serial[16];
    char name[16];
    char revision[16];
    char assembly[17];
};
// Byte image of the second EEPROM, read at start and written back whole. Changing the order or
// size of a field would misread the records already stored on boards.
struct ResetRecord {
    // Wall clock milliseconds; all bits set marks a record never written.
    uint64_t resetTime;
    int32_t resetCode;
    // 1 or 2 fixes the standard; any other value is taken as 4, which leaves it to detection.
    uint8_t videoStandard;
    // The last standard in force, kept so that a restart with 4 configured begins with it.
    uint8_t videoStandardUsed;
    uint8_t reportFlag;
};
// Packed like the message payloads it is made of; buildBoardCaps clears it with memset, so its
// members have to stay plain data.
struct BoardCapabilities {
    message::MsgBoardCaps_t board;
    message::MsgAnalyticsCaps_t analytics;
    message::MsgAudioEncoderCaps_t audioEncoder;
    message::MsgAudioDecoderCaps_t audioDecoder;
    message::MsgVideoEncoderCaps_t videoEncoder;
    message::MsgVideoOutCaps_t videoOut;
    message::MsgVideoDecoderCaps_t videoDecoder;
    uint32_t videoDecoderChips;
};
#pragma pack(pop)
// 2 + 2 + 3 * 16 + 17 = 69, and assembly begins at 4 + 48 = 52.
static_assert(sizeof(BoardIdentity) == 69, "identity block is 69 bytes");
static_assert(offsetof(BoardIdentity, modelId) == 2 && offsetof(BoardIdentity, assembly) == 52, "identity offsets");
// 8 + 4 + 3 * 1 = 15; without packing, padding would make it 16.
static_assert(sizeof(ResetRecord) == 15, "reset record is 15 bytes");
static_assert(offsetof(ResetRecord, resetCode) == 8 && offsetof(ResetRecord, reportFlag) == 14, "reset record offsets");
static_assert(sizeof(BoardCapabilities) == 700, "capabilities are 700 bytes");

message::MsgVersion_t getFirmwareVersion();
message::MsgVersion_t getBootloaderVersion();
void buildBoardCaps(BoardCapabilities& caps, const BoardIdentity& identity, const ResetRecord& reset);

int readCpuId();
int readFile(const std::string& path, void* buffer, long offset, size_t length);
int writeFile(const std::string& path, const void* buffer, long offset, size_t length);

class BoardContext {
public:
    static BoardContext& instance();
    ~BoardContext();
    BoardContext(const BoardContext&) = delete;
    BoardContext& operator=(const BoardContext&) = delete;

    // 0 gives the identity EEPROM and any other number the one with the reset record.
    const std::string& eepromPath(int n) const { return n == 0 ? eeprom0_ : eeprom1_; }
    int getVideoStandard() const;
    int getVideoStandardUsed() const;
    int setVideoStandard(int s);
    int setDetectedStandard(int s);
    int recordReset(int code);
    int clearResetFlag();
    int initResetRecord();
    // The bootloader version in the capabilities after an update of it.
    void refreshBootloaderVersion();
    void applyStandardToCaps();
    // Output kept by runCommand: what a System Command reply can carry.
    static constexpr size_t kCommandOutputLimit = 4096;
    // Longest a command may run, printing or not; the environment variable
    // KCAP_SYSCMD_LIMIT_MS sets a shorter one (for tests).
    static constexpr int kCommandRunLimitMs = 60000;
    static int commandRunLimitMs();
    static int runCommand(const std::string& command, std::string& output);
    // runCommand with its own wait for output and longest run (milliseconds).
    static int runCommandFor(const std::string& command, std::string& output, int waitMs,
                             int limitMs = kCommandRunLimitMs);

    uint32_t cpuId() const { return cpuId_; }
    // Every task logs: the levels are read on any thread.
    int hostLogLevel() const { return hostLogLevel_.load(std::memory_order_relaxed); }
    // Relaxed order suffices because a level stands alone: no other data is published with it.
    void setHostLogLevel(int level) { hostLogLevel_.store(level, std::memory_order_relaxed); }
    int consoleLogLevel() const { return consoleLogLevel_.load(std::memory_order_relaxed); }
    void setConsoleLogLevel(int level) { consoleLogLevel_.store(level, std::memory_order_relaxed); }
    // The mask keeps the index at 0 or 1, so socId(2) returns the same word as socId(0).
    uint32_t socId(int i) const { return socId_[i & 1]; }
    const BoardIdentity& identity() const { return identity_; }
    const ResetRecord& resetRecord() const { return reset_; }
    // A reference to the live object: the bootloader version and the encoder capabilities may
    // change after the call.
    const BoardCapabilities& capabilities() const { return caps_; }
    DevWatchdog& devWatchdog() { return devWatchdog_; }
    SysfsWatchdog& sysfsWatchdog() { return sysfsWatchdog_; }
    BoardDevice& device() { return device_; }
    // The constructor creates the channels and the monitor and the destructor releases them, so
    // these references hold for the life of the context.
    NotifierChannel& notifier() { return *notifier_; }
    ControlChannel& control() { return *control_; }
    AudioStreamChannel& audioStream() { return *audio_; }
    VideoStreamChannel& videoStream() { return *video_; }
    SysMonitorTask& monitor() { return *monitor_; }

private:
    // Private, so that instance() is the one place where the context is made.
    BoardContext();
    int writeResetRecord();

    uint32_t socId_[2] = {0, 0};
    uint32_t cpuId_ = 0;
    std::atomic<int> hostLogLevel_{3};
    // Replaced in the constructor when the environment variable console_level holds a number.
    std::atomic<int> consoleLogLevel_{3};
    std::string eeprom0_ = "/sys/bus/i2c/devices/2-0069/eeprom";
    BoardIdentity identity_{};
    std::string eeprom1_ = "/sys/bus/i2c/devices/2-006a/eeprom";
    ResetRecord reset_{};
    DevWatchdog devWatchdog_;
    SysfsWatchdog sysfsWatchdog_;
    BoardCapabilities caps_{};
    // Declared before the channels, which keep its address: members are destroyed in reverse
    // order, so the device outlives them.
    BoardDevice device_;
    std::unique_ptr<NotifierChannel> notifier_;
    std::unique_ptr<ControlChannel> control_;
    std::unique_ptr<AudioStreamChannel> audio_;
    std::unique_ptr<VideoStreamChannel> video_;
    std::unique_ptr<SysMonitorTask> monitor_;
};

}  // namespace kcap
