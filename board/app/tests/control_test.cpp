// The control task's dispatch and handlers, the subsystem manager, the
// bootloader update and the watchdog keeper, in one board process per case.
#include "board_context.h"
#include "bootloader.h"
#include "clock.h"
#include "control_task.h"
#include "keepalive.h"
#include "subsystem_manager.h"
#include "sysmonitor.h"

#include "control_requests.h"
#include "fake_media.h"

#include "boardmodels/models.h"
#include "boardsys/sys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kcap;
using namespace kcap::message;
using boardtest::requestSize;

namespace {

// A file that is missing or can't be opened gives an empty string rather than an error, so a
// comparison with an expected text fails and a check for emptiness passes.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Built on slurp, so a file that does not exist gives an empty vector. The tests rely on that to
// read a tool's missing call journal as no calls. A newline at the end of the file adds no empty
// last line.
std::vector<std::string> lines(const std::string& path)
{
    std::vector<std::string> out;
    std::istringstream in(slurp(path));
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// A board root of its own, the board's device models (a watchdog that only
// notes its expiry) and a control task that is not started: requests go
// straight to dispatch.
class Control : public ::testing::Test, protected boardtest::ControlRequests {
public:
    // The fill byte 0xA5 is not zero, so payload bytes that a handler should have written or
    // cleared show up in a reply. The id 4711 and board 3 are what the replies are checked
    // against.
    Control() : ControlRequests(0xA5, 4711, 3) {}
protected:
    // The order matters: the root is laid out and set, the environment fixed and the device models
    // installed before the control task is made, so that whatever the task reads or opens belongs
    // to this test's board.
    void SetUp() override
    {
        // A writable array, because mkdtemp puts the name it chose over the X's in place.
        char tmpl[] = "/tmp/boardctl-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        boardmodels::BoardFiles files;
        // The serial number that CapabilityRepliesCopyTheBoardContext expects to find in the board
        // capabilities.
        files.serial = "SN42";
        ASSERT_EQ(boardmodels::layoutBoardRoot(root_, files), 0);
        boardsys::setRoot(root_);
        // The board root's sound devices, as kcapapp is given them.
        ::setenv("ALSA_CONFIG_PATH", (root_ + "/etc/asound.conf").c_str(), 1);
        ::setenv("console_level", "0", 1);
        ::unsetenv("bios");
        ::unsetenv("TZ");
        boardmodels::installWatchdog([] {});
        boardmodels::installGpio();
        task_ = std::make_unique<ControlTask>();
    }
    void TearDown() override
    {
        // The task goes before its directory does, so nothing it does on the way down finds the
        // board's files gone.
        task_.reset();
        std::filesystem::remove_all(root_);
    }

    // Passes the header's own size as the received length, so the two agree. A test of a mismatch
    // has to call task_->dispatch itself. The reply is written over the request, so afterwards m
    // holds the answer.
    int dispatch(ControlMessage& m) { return task_->dispatch(m, static_cast<int>(m.header.size)); }
    // Views the payload in place without checking the type or size, so P must be the record that
    // the message holds at that moment: the request's before dispatch, the reply's after it.
    template <typename P>
    static P& payloadOf(ControlMessage& m)
    {
        return *reinterpret_cast<P*>(m.payload);
    }

    std::string root_;
    // Declared before task_, so it is destroyed after it, even when TearDown has not reset the
    // task.
    fake::Media media_;
    std::unique_ptr<ControlTask> task_;
};

// Every request gets one reply: the handler's, or Null with the code.
TEST_F(Control, RequestFormsAndStatuses)
{
    struct Case {
        const char* what;
        // A function rather than a finished message, since dispatch overwrites the message with
        // the reply and each row must start from a fresh request.
        std::function<std::unique_ptr<ControlMessage>()> make;
        // What dispatch returns: a negative code, 0 or a byte count. The header carries the
        // negative codes alone, so the EEPROM read of 15 bytes returns 15 with a header status of
        // 0.
        int status;
        uint32_t replyType;
        uint32_t replySize;
    };
    // The timeout is in milliseconds. The rows put 14999 and 99001 outside the accepted range and
    // 15000 inside it. A timeout of 0 with enable 1 is a keep-alive and passes although it is
    // below 15000.
    auto watchdog = [&](uint32_t timeout, uint32_t enable, uint32_t channel = 0) {
        return record(CMD_SET_WATCHDOG, PT_WATCHDOG, MsgWatchdog_t{timeout, enable}, channel);
    };
    // Channel 0 is the identity EEPROM and channel 1 the reset EEPROM. A size over 256 is refused
    // as a bad request with -5, while a range that runs past the end, such as 250 + 10 = 260, gets
    // -14 from reads and writes alike.
    auto eeprom = [&](uint32_t command, uint32_t channel, uint32_t offset, uint32_t size, uint32_t sub = 0) {
        MsgEeprom_t e{};
        e.offset = offset;
        e.size = size;
        return record(command, PT_EEPROM, e, channel, sub);
    };
    // The rows below break one field at a time and keep the others valid, so a -5 can come from
    // that field alone. The standard must be a single supported bit: 3 combines two of them and is
    // refused.
    auto params = [&](uint32_t standard, uint32_t rate, int32_t limit, uint32_t level, uint32_t channel = 0) {
        return record(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, MsgBoardParams_t{standard, rate, 0, limit, level}, channel);
    };
    // The rows run in order on one control task, so state carries over from row to row. Reply type
    // 0 with kNullSize is the Null reply, which serves both for failures and for set commands that
    // succeed.
    const std::vector<Case> cases = {
        {"get with a 4-byte payload", [&] { return request(CMD_GET_BOARD_CAPS, PT_NULL, requestSize(4)); }, -5, 0, ControlTask::kNullSize},
        {"get with a wrong type", [&] { return request(CMD_GET_BOARD_CAPS, PT_BOARD_CAPS, ControlTask::kNullSize); }, -5, 0, ControlTask::kNullSize},
        {"unknown command", [&] { return null(0xD0000); }, -15, 0, ControlTask::kNullSize},
        {"frame command on the control channel", [&] { return null(CMD_VIDEO_FRAME); }, -15, 0, ControlTask::kNullSize},
        {"board caps", [&] { return null(CMD_GET_BOARD_CAPS); }, 0, PT_BOARD_CAPS, 692},
        {"board caps channel 1", [&] { return null(CMD_GET_BOARD_CAPS, 1); }, -5, 0, ControlTask::kNullSize},
        {"board params", [&] { return null(CMD_GET_BOARD_PARAMS); }, 0, PT_BOARD_PARAMS, 96},
        {"encoder caps", [&] { return null(CMD_GET_VIDEO_ENCODER_CAPS, 15, 1); }, 0, PT_VIDEO_ENCODER_CAPS, 92},
        {"encoder caps channel 16", [&] { return null(CMD_GET_VIDEO_ENCODER_CAPS, 16); }, -5, 0, ControlTask::kNullSize},
        {"encoder caps stream 2", [&] { return null(CMD_GET_VIDEO_ENCODER_CAPS, 0, 2); }, -5, 0, ControlTask::kNullSize},
        {"decoder caps", [&] { return null(CMD_GET_VIDEO_DECODER_CAPS, 15); }, 0, PT_VIDEO_DECODER_CAPS, 88},
        {"decoder caps channel 16", [&] { return null(CMD_GET_VIDEO_DECODER_CAPS, 16); }, -5, 0, ControlTask::kNullSize},
        {"analytics caps", [&] { return null(CMD_GET_ANALYTICS_CAPS, 3); }, 0, PT_ANALYTICS_CAPS, 88},
        {"analytics caps sub 1", [&] { return null(CMD_GET_ANALYTICS_CAPS, 0, 1); }, -5, 0, ControlTask::kNullSize},
        {"audio encoder caps", [&] { return null(CMD_GET_AUDIO_ENCODER_CAPS, 2); }, 0, PT_AUDIO_ENCODER_CAPS, 88},
        {"audio encoder caps channel 16", [&] { return null(CMD_GET_AUDIO_ENCODER_CAPS, 16); }, -5, 0, ControlTask::kNullSize},
        {"watchdog 14999", [&] { return watchdog(14999, 1); }, -5, 0, ControlTask::kNullSize},
        {"watchdog 15000", [&] { return watchdog(15000, 1); }, 0, 0, ControlTask::kNullSize},
        {"watchdog 99001", [&] { return watchdog(99001, 1); }, -5, 0, ControlTask::kNullSize},
        {"watchdog keep-alive", [&] { return watchdog(0, 1); }, 0, 0, ControlTask::kNullSize},
        {"watchdog disable", [&] { return watchdog(20000, 0); }, 0, 0, ControlTask::kNullSize},
        {"watchdog channel 1", [&] { return watchdog(20000, 1, 1); }, -5, 0, ControlTask::kNullSize},
        {"get watchdog", [&] { return null(CMD_GET_WATCHDOG); }, 0, PT_WATCHDOG, requestSize(8)},
        {"get watchdog channel 1", [&] { return null(CMD_GET_WATCHDOG, 1); }, -5, 0, ControlTask::kNullSize},
        {"set led", [&] { return record(CMD_SET_LED, PT_ENABLE_CHANNEL, MsgEnableChannel_t{1}); }, 0, 0, ControlTask::kNullSize},
        {"set led channel 1", [&] { return record(CMD_SET_LED, PT_ENABLE_CHANNEL, MsgEnableChannel_t{1}, 1); }, -5, 0, ControlTask::kNullSize},
        {"get led", [&] { return null(CMD_GET_LED); }, 0, PT_ENABLE_CHANNEL, requestSize(4)},
        {"eeprom reset record", [&] { return eeprom(CMD_GET_EEPROM, 1, 0, 15); }, 15, PT_EEPROM, 340},
        {"eeprom size 257", [&] { return eeprom(CMD_GET_EEPROM, 1, 0, 257); }, -5, 0, ControlTask::kNullSize},
        {"eeprom channel 2", [&] { return eeprom(CMD_GET_EEPROM, 2, 0, 15); }, -5, 0, ControlTask::kNullSize},
        {"eeprom sub 1", [&] { return eeprom(CMD_SET_EEPROM, 0, 0, 15, 1); }, -5, 0, ControlTask::kNullSize},
        {"eeprom read past the end", [&] { return eeprom(CMD_GET_EEPROM, 0, 250, 10); }, -14, 0, ControlTask::kNullSize},
        {"eeprom write past the end", [&] { return eeprom(CMD_SET_EEPROM, 1, 250, 10); }, -14, 0, ControlTask::kNullSize},
        {"params two standards", [&] { return params(3, 8, 50, 3); }, -5, 0, ControlTask::kNullSize},
        {"params standard 8", [&] { return params(8, 8, 50, 3); }, -5, 0, ControlTask::kNullSize},
        {"params rate 24", [&] { return params(1, 24, 50, 3); }, -5, 0, ControlTask::kNullSize},
        {"params limit 91", [&] { return params(1, 8, 91, 3); }, -5, 0, ControlTask::kNullSize},
        {"params limit -1", [&] { return params(1, 8, -1, 3); }, -5, 0, ControlTask::kNullSize},
        {"params level 6", [&] { return params(1, 8, 50, 6); }, -5, 0, ControlTask::kNullSize},
        {"params channel 1", [&] { return params(1, 8, 50, 3, 1); }, -5, 0, ControlTask::kNullSize},
        {"params", [&] { return params(1, 16, 70, 3); }, 0, 0, ControlTask::kNullSize},
        {"initialize channel 1", [&] { return null(CMD_SYSTEM_INITIALIZE, 1); }, -5, 0, ControlTask::kNullSize},
        {"deinitialize", [&] { return null(CMD_SYSTEM_DEINITIALIZE); }, 0, 0, ControlTask::kNullSize},
        {"date and time", [&] { return null(CMD_GET_DATE_TIME); }, 0, PT_DATE_TIME, 340},
        {"date and time channel 1", [&] { return null(CMD_GET_DATE_TIME, 1); }, -5, 0, ControlTask::kNullSize},
        {"system status", [&] { return null(CMD_GET_SYSTEM_STATUS); }, 0, PT_SYSTEM_STATUS, 156},
        {"system status sub 1", [&] { return null(CMD_GET_SYSTEM_STATUS, 0, 1); }, -5, 0, ControlTask::kNullSize},
        {"bootload info without an image", [&] { return null(CMD_GET_BOOTLOAD_UPDATE); }, -5, 0, ControlTask::kNullSize},
    };
    for (const auto& c : cases) {
        auto m = c.make();
        // Taken just before dispatch, so the reply's time stamp can be bounded on both sides: not
        // older than this and not newer than the clock after the reply.
        const uint64_t before = wallClockMs();
        EXPECT_EQ(dispatch(*m), c.status) << c.what;
        EXPECT_EQ(m->header.status, c.status < 0 ? c.status : 0) << c.what;
        EXPECT_EQ(m->header.type, c.replyType) << c.what;
        EXPECT_EQ(m->header.size, c.replySize) << c.what;
        // The reply clears the command and the cpu, while the id and the board come back as the
        // request had them.
        EXPECT_EQ(m->header.command, 0u) << c.what;
        EXPECT_EQ(m->header.id, 4711u) << c.what;
        EXPECT_EQ(m->header.board, 3u) << c.what;
        EXPECT_EQ(m->header.cpu, 0u) << c.what;
        EXPECT_GE(uint64_t{m->header.time}, before) << c.what;  // packed: compared as a copy
        EXPECT_LE(static_cast<uint64_t>(m->header.time), wallClockMs()) << c.what;
        // The first two rows arrive with the fill byte 0xA5 here, so a zero shows that the Null
        // reply clears its one payload byte itself.
        if (c.replySize == ControlTask::kNullSize) {
            EXPECT_EQ(m->payload[0], 0) << c.what;
        }
    }
}

// The length that arrived and the length the header declares must be equal. A mismatch is refused
// even when one of them would be right for the command, and the refusal is still a well-formed
// Null reply that keeps the request's id.
TEST_F(Control, ReceivedLengthMustMatchTheSizeField)
{
    auto m = null(CMD_GET_BOARD_CAPS);
    m->header.size = requestSize(4);
    EXPECT_EQ(task_->dispatch(*m, ControlTask::kNullSize), -5);
    EXPECT_EQ(m->header.status, -5);
    EXPECT_EQ(m->header.size, ControlTask::kNullSize);
    EXPECT_EQ(m->header.id, 4711u);
    // The reverse case: the size field is right for the command, but 40 bytes are said to have
    // arrived.
    auto shortRecord = null(CMD_GET_BOARD_CAPS);
    EXPECT_EQ(task_->dispatch(*shortRecord, 40), -5);
}

TEST_F(Control, CapabilityRepliesCopyTheBoardContext)
{
    const auto& caps = BoardContext::instance().capabilities();
    auto board = null(CMD_GET_BOARD_CAPS);
    ASSERT_EQ(dispatch(*board), 0);
    // Compares the whole record byte for byte, so the reply has to be a plain copy of the
    // context's capabilities with no field adjusted on the way.
    EXPECT_EQ(std::memcmp(board->payload, &caps.board, sizeof caps.board), 0);
    EXPECT_STREQ(payloadOf<MsgBoardCaps_t>(*board).serialNumber, "SN42");
    auto enc = null(CMD_GET_VIDEO_ENCODER_CAPS);
    ASSERT_EQ(dispatch(*enc), 0);
    EXPECT_EQ(payloadOf<MsgVideoEncoderCaps_t>(*enc).codecs, 7u);
    // The rate before any board parameters are sent. Choosing standard 1 turns it into 25, as
    // StandardChangeWhileRunningRestartsTheSubsystems checks.
    EXPECT_EQ(payloadOf<MsgVideoEncoderCaps_t>(*enc).framerate, 30u);
    auto dec = null(CMD_GET_VIDEO_DECODER_CAPS);
    ASSERT_EQ(dispatch(*dec), 0);
    EXPECT_EQ(payloadOf<MsgVideoDecoderCaps_t>(*dec).maxWidth, 1920u);
    auto ana = null(CMD_GET_ANALYTICS_CAPS);
    ASSERT_EQ(dispatch(*ana), 0);
    EXPECT_EQ(payloadOf<MsgAnalyticsCaps_t>(*ana).gridRows, 24u);
    auto aud = null(CMD_GET_AUDIO_ENCODER_CAPS);
    ASSERT_EQ(dispatch(*aud), 0);
    EXPECT_EQ(payloadOf<MsgAudioEncoderCaps_t>(*aud).samplingRates, 24u);
}

TEST_F(Control, HostWatchdogArmKickDisarmAndReadBack)
{
    const std::string attr = root_ + "/sys/class/rtc/rtc0/device/watchdog";
    // Copies the two fields even when the request failed, so the callers assert the returned
    // status before they look at the values.
    auto get = [&](uint32_t* timeout, uint32_t* enable) {
        auto m = null(CMD_GET_WATCHDOG);
        int r = dispatch(*m);
        *timeout = payloadOf<MsgWatchdog_t>(*m).timeout;
        *enable = payloadOf<MsgWatchdog_t>(*m).enable;
        return r;
    };
    // The monitor disarms the host watchdog when it starts; arm it after that.
    for (int i = 0; i < 1000 && BoardContext::instance().sysfsWatchdog().timeout() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above lasts at most 1000 x 10 ms = 10 s. If the monitor's disarm came after the arm
    // below, it would undo it and the test would fail for the wrong reason.
    ASSERT_EQ(BoardContext::instance().sysfsWatchdog().timeout(), 0);
    auto set = record(CMD_SET_WATCHDOG, PT_WATCHDOG, MsgWatchdog_t{15500, 1});
    ASSERT_EQ(dispatch(*set), 0);
    // The attribute holds whole seconds: 15500 ms becomes 16, not 15. The board then reports 16 x
    // 1000 = 16000 ms, not the value that was sent.
    EXPECT_EQ(slurp(attr), "16\n");
    uint32_t t = 0, e = 0;
    ASSERT_EQ(get(&t, &e), 0);
    EXPECT_EQ(t, 16000u);
    // The enable field reads back as the timeout itself, not as 1. Any nonzero value means armed,
    // and a disarmed watchdog gives 0 in both fields.
    EXPECT_EQ(e, 16000u);
    EXPECT_GT(BoardContext::instance().sysfsWatchdog().remainingMs(), 0);

    auto off = record(CMD_SET_WATCHDOG, PT_WATCHDOG, MsgWatchdog_t{20000, 0});
    ASSERT_EQ(dispatch(*off), 0);
    ASSERT_EQ(get(&t, &e), 0);
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(e, 0u);

    // A watchdog that cannot be read is reported as the failure it is.
    ASSERT_EQ(boardmodels::writeAttr(root_, "/sys/class/rtc/rtc0/device/watchdog", "busy"), 0);
    auto bad = null(CMD_GET_WATCHDOG);
    // The attribute now holds a word instead of a number. The failure must reach the host as a
    // Null reply with the code, not as a watchdog record that would read as disarmed.
    EXPECT_EQ(dispatch(*bad), -18);
    EXPECT_EQ(bad->header.type, 0u);
    EXPECT_EQ(bad->header.size, ControlTask::kNullSize);
}

TEST_F(Control, UserLedFollowsTheHost)
{
    const std::string brightness = root_ + "/sys/class/leds/kcap::led3/brightness";
    // Any nonzero value switches the LED on: 7 is written to the device as 1 and reads back as 1.
    // The 0 comes second, so that there is a lit LED to switch off.
    for (uint32_t v : {7u, 0u}) {
        auto set = record(CMD_SET_LED, PT_ENABLE_CHANNEL, MsgEnableChannel_t{v});
        ASSERT_EQ(dispatch(*set), 0);
        EXPECT_EQ(slurp(brightness), v ? "1\n" : "0\n");
        auto get = null(CMD_GET_LED);
        ASSERT_EQ(dispatch(*get), 0);
        EXPECT_EQ(payloadOf<MsgEnableChannel_t>(*get).enable, v ? 1u : 0u);
    }
}

TEST_F(Control, EepromWriteThenReadReturnsWhatWasWritten)
{
    MsgEeprom_t e{};
    e.offset = 100;
    e.size = 20;
    // Twenty different bytes, 200 to 219, so data that is shifted or repeated by even one position
    // fails the comparison.
    for (int i = 0; i < 20; ++i)
        e.data[i] = static_cast<uint8_t>(200 + i);
    auto w = record(CMD_SET_EEPROM, PT_EEPROM, e, 0);
    // A successful write returns the number of bytes written, while the header's status stays 0
    // and the reply is a Null.
    ASSERT_EQ(dispatch(*w), 20);
    EXPECT_EQ(w->header.status, 0);
    EXPECT_EQ(w->header.type, 0u);

    // The data of this request is zero, so the bytes compared below can have come from the device
    // alone.
    MsgEeprom_t q{};
    q.offset = 100;
    q.size = 20;
    auto r = record(CMD_GET_EEPROM, PT_EEPROM, q, 0);
    ASSERT_EQ(dispatch(*r), 20);
    EXPECT_EQ(std::memcmp(payloadOf<MsgEeprom_t>(*r).data, e.data, 20), 0);
    // The identity EEPROM file holds them, the reset EEPROM does not.
    const std::string id = slurp(root_ + boardmodels::kIdentityEeprom);
    // Still 256 bytes: the write changed bytes 100 to 119 in place and neither cut the file short
    // nor made it longer.
    ASSERT_EQ(id.size(), 256u);
    EXPECT_EQ(std::memcmp(id.data() + 100, e.data, 20), 0);
}

TEST_F(Control, SystemCommandRunsTheTextAndBoundsItsOutput)
{
    // The length is given apart from the text, so that a case can make them disagree. The 'z'
    // filling makes it visible when the board runs more than the given length or touches the field
    // beyond its output.
    auto command = [&](const std::string& text, uint32_t length) {
        MsgSystemCommand_t c{};
        std::memset(c.text, 'z', sizeof c.text);
        std::memcpy(c.text, text.data(), std::min(text.size(), sizeof c.text));
        c.length = length;
        return record(CMD_SYSTEM_COMMAND, PT_SYSTEM_COMMAND, c);
    };
    auto m = command("echo hello", 10);
    EXPECT_GE(dispatch(*m), 0);
    EXPECT_EQ(m->header.type, PT_SYSTEM_COMMAND);
    EXPECT_EQ(m->header.size, 4176u);
    auto& out = payloadOf<MsgSystemCommand_t>(*m);
    EXPECT_EQ(out.length, 6u);
    EXPECT_EQ(std::string(out.text, 6), "hello\n");
    // The output "hello\n" covers the first six characters of "echo hello". What follows is the
    // rest of the command, "ello", and then the filling.
    EXPECT_EQ(std::string(out.text + 6, 6), "ellozz");  // the rest of the field keeps what it held

    // The command prints 5000 bytes into a field of 4096. The 904 that do not fit are dropped and
    // the command still counts as successful.
    auto big = command("head -c 5000 /dev/zero | tr '\\0' x", 34);
    EXPECT_GE(dispatch(*big), 0);
    EXPECT_EQ(payloadOf<MsgSystemCommand_t>(*big).length, 4096u);
    EXPECT_EQ(std::string(payloadOf<MsgSystemCommand_t>(*big).text, 4096), std::string(4096, 'x'));

    // The text is the first length characters: the trailing "zzz" is not run.
    auto cut = command("echo cut", 8);
    EXPECT_GE(dispatch(*cut), 0);
    EXPECT_EQ(std::string(payloadOf<MsgSystemCommand_t>(*cut).text, 4), "cut\n");

    // One character more than the text field holds.
    EXPECT_EQ(dispatch(*command("echo x", 4097)), -5);
    // The string is built with an explicit length, so the zero byte stays inside it. A zero within
    // the declared length is refused instead of ending the command early.
    EXPECT_EQ(dispatch(*command(std::string("echo a\0b", 8), 8)), -5);
    // The command runs, but a nonzero exit status is reported as a failure with -14 rather than
    // handed back as output.
    EXPECT_EQ(dispatch(*command("exit 3", 6)), -14);
    // One byte less than the full record of 4176: a system command must arrive at its full size,
    // however short its text is.
    EXPECT_EQ(dispatch(*request(CMD_SYSTEM_COMMAND, PT_SYSTEM_COMMAND, 4175)), -5);
}

TEST_F(Control, SilentCommandIsEndedWithEverythingItStarted)
{
    const std::string pidFile = root_ + "/tmp/pid";
    std::string out;
    // The inner shell notes its pid and says so, then stays silent.
    EXPECT_EQ(BoardContext::runCommandFor("sh -c 'echo $$ > " + pidFile + "; echo started; exec sleep 60' & wait", out,
                                          1000),
              -3);
    // What was printed before the time ran out is still handed to the caller.
    EXPECT_EQ(out, "started\n");
    pid_t pid = 0;
    // The file holds the inner shell's pid, and exec lets sleep take over that same pid. It
    // therefore names the process that would go on for 60 s if only the outer shell were ended.
    std::ifstream(pidFile) >> pid;
    // If the file is missing or empty the pid is 0 and the test stops here, rather than look up a
    // process that does not exist and take it for ended.
    ASSERT_GT(pid, 0);
    // The grandchild is gone (reaped by init) or a zombie; it never runs on.
    bool gone = false;
    // Waits up to 200 x 50 ms = 10 s, since the process may take a moment to disappear after the
    // command has returned.
    for (int i = 0; i < 200 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all;
        std::getline(stat, all);
        // The stat line is empty once the process is gone. While it is there, its state letter
        // follows the name in parentheses, so ") Z" means a zombie.
        gone = all.empty() || all.find(") Z") != std::string::npos;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
}

TEST_F(Control, CommandThatKeepsPrintingIsEndedAtItsLongestRunTime)
{
    // Here the length is taken from the text, so the command runs exactly as written. The text
    // must fit the field, as nothing cuts it.
    auto command = [this](const std::string& text) {
        MsgSystemCommand_t c{};
        std::memcpy(c.text, text.data(), text.size());
        c.length = static_cast<uint32_t>(text.size());
        return record(CMD_SYSTEM_COMMAND, PT_SYSTEM_COMMAND, c);
    };
    // Prints every 0.1 s for 8 s: never silent for the 5 s wait, longer than the run time.
    ::setenv("KCAP_SYSCMD_LIMIT_MS", "1000", 1);
    auto chatty = command("i=0; while [ $i -lt 80 ]; do echo tick; sleep 0.1; i=$((i+1)); done; echo finished");
    // The same code as for a silent command. Printing every 0.1 s restarts the wait for output but
    // does not extend the run time, which the variable has set to 1000 ms.
    EXPECT_EQ(dispatch(*chatty), -3);
    // The control path is free again: the next command runs.
    auto next = command("echo next");
    EXPECT_GE(dispatch(*next), 0);
    EXPECT_EQ(std::string(payloadOf<MsgSystemCommand_t>(*next).text, 5), "next\n");
    // Only a positive number of milliseconds sets the run time: a command of 0.3 s runs to its end.
    for (const char* value : {"1x", "0", "-5"}) {
        ::setenv("KCAP_SYSCMD_LIMIT_MS", value, 1);
        // If "1x" were read as 1 ms, or 0 and -5 as a limit, the 0.3 s sleep would be cut off. The
        // full output shows that these values leave the ordinary run time in force.
        auto brief = command("sleep 0.3; echo done");
        EXPECT_GE(dispatch(*brief), 0) << value;
        EXPECT_EQ(std::string(payloadOf<MsgSystemCommand_t>(*brief).text, 5), "done\n") << value;
    }
    ::unsetenv("KCAP_SYSCMD_LIMIT_MS");
}

TEST_F(Control, DateAndTimeMoveOnlyTheBoardClockAndTheTimeZone)
{
    const uint64_t target = 1893456000000ull + 1234;  // 2030-01-01 00:00:01.234 UTC
    MsgDateTime_t d{};
    d.time = target;
    // The zone goes whole into TZ, blank and all, but the read-back ends at the first blank. The
    // two checks below therefore expect different texts.
    std::strcpy(d.tz, "CET-1CEST extra");
    auto set = record(CMD_SET_DATE_TIME, PT_DATE_TIME, d);
    ASSERT_EQ(dispatch(*set), 0);
    EXPECT_EQ(set->header.type, 0u);
    // Replies are stamped with the new board time.
    EXPECT_GE(uint64_t{set->header.time}, target);
    struct timespec machine {};
    ::clock_gettime(CLOCK_REALTIME, &machine);
    // The machine's own clock must still lie more than a day (86400000 ms) before the target,
    // which shows that the request moved the board's clock and not the system's.
    EXPECT_LT(static_cast<uint64_t>(machine.tv_sec) * 1000, target - 86400000ull);
    EXPECT_STREQ(std::getenv("TZ"), "CET-1CEST extra");
    // Setting the time runs hwclock exactly once, with -w, the option that writes the system time
    // to the hardware clock.
    EXPECT_EQ(lines(boardmodels::toolCallsPath(root_, "hwclock")), std::vector<std::string>{"-w"});

    auto get = null(CMD_GET_DATE_TIME);
    ASSERT_EQ(dispatch(*get), 0);
    const auto& g = payloadOf<MsgDateTime_t>(*get);
    EXPECT_GE(static_cast<uint64_t>(g.time), target);
    // The board clock keeps running after it is set, so the reading may be later than the target.
    // A minute leaves room for a slow machine.
    EXPECT_LT(static_cast<uint64_t>(g.time), target + 60000);
    EXPECT_EQ(std::string(g.tz), "CET-1CEST");  // up to the first blank
    EXPECT_EQ(g.tz[254], 0);

    // 254 characters are taken; 255 without a terminator are refused and
    // the clock stays.
    MsgDateTime_t longest{};
    longest.time = target;
    std::memset(longest.tz, 'A', 254);
    EXPECT_EQ(dispatch(*record(CMD_SET_DATE_TIME, PT_DATE_TIME, longest)), 0);
    MsgDateTime_t tooLong{};
    // A time the clock could hold, so the refusal is due to the zone alone. It is also far before
    // the target: had it been applied, the wallClockMs check below would show the board back in
    // 1970.
    tooLong.time = 1000;
    std::memset(tooLong.tz, 'B', sizeof tooLong.tz);
    EXPECT_EQ(dispatch(*record(CMD_SET_DATE_TIME, PT_DATE_TIME, tooLong)), -5);
    EXPECT_GE(wallClockMs(), target);
    EXPECT_EQ(std::string(std::getenv("TZ")), std::string(254, 'A'));
}

// Times past what the board's clock holds are refused and change nothing.
TEST_F(Control, DateAndTimeBeyondTheBoardClockAreRefused)
{
    struct Case {
        const char* what;
        uint64_t ms;
        int status;
    };
    const uint64_t lastSecond = 2147483647ull;  // the clock's seconds are a signed 32-bit count
    const Case cases[] = {
        {"the last millisecond the clock holds", lastSecond * 1000 + 999, 0},
        {"one past it", (lastSecond + 1) * 1000, -5},
        {"year 3000", 32503680000000ull, -5},
        {"the largest request", UINT64_MAX, -5},
    };
    // The limit lies between two neighbouring milliseconds: 2147483647999 is taken and
    // 2147483648000 is refused. The far larger values show that nothing wraps round to an
    // acceptable time.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MsgDateTime_t start{};
        // Every case starts again from the same time and zone, so that after a refusal "unchanged"
        // is a known state and not what the previous case left.
        start.time = 1893456000000ull;  // 2030-01-01
        std::strcpy(start.tz, "GMT+0");
        ASSERT_EQ(dispatch(*record(CMD_SET_DATE_TIME, PT_DATE_TIME, start)), 0);
        MsgDateTime_t d{};
        d.time = c.ms;
        // A valid zone that differs from the starting one. When the time is refused, TZ must stay
        // at GMT+0, so the two are taken together or not at all.
        std::strcpy(d.tz, "GMT-5");
        EXPECT_EQ(dispatch(*record(CMD_SET_DATE_TIME, PT_DATE_TIME, d)), c.status);
        const uint64_t now = wallClockMs();
        const uint64_t expected = c.status == 0 ? c.ms : start.time;
        EXPECT_GE(now, expected);
        EXPECT_LT(now, expected + 60000);
        EXPECT_STREQ(std::getenv("TZ"), c.status == 0 ? "GMT-5" : "GMT+0");
    }
}

// System Initialize disarms the host watchdog before it replies, so that an
// arm that follows the reply stays.
TEST_F(Control, WatchdogArmedAfterSystemInitializeStays)
{
    const std::string attr = root_ + "/sys/class/rtc/rtc0/device/watchdog";
    // Repeated because the monitor runs alongside the control path: a disarm that came after the
    // reply might miss the new arm in one round and hit it in another.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Arms first, so that the "0\n" after System Initialize is a real change and not what the
        // attribute held already.
        auto arm = record(CMD_SET_WATCHDOG, PT_WATCHDOG, MsgWatchdog_t{20000, 1});
        ASSERT_EQ(dispatch(*arm), 0);
        auto init = null(CMD_SYSTEM_INITIALIZE);
        ASSERT_EQ(dispatch(*init), 0);
        EXPECT_EQ(slurp(attr), "0\n") << "System Initialize disarms";
        auto again = record(CMD_SET_WATCHDOG, PT_WATCHDOG, MsgWatchdog_t{15000, 1});
        ASSERT_EQ(dispatch(*again), 0);
        // Well past the monitor's next iteration, which refreshes its settings.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(slurp(attr), "15\n") << "the arm that followed System Initialize";
        auto deinit = null(CMD_SYSTEM_DEINITIALIZE);
        ASSERT_EQ(dispatch(*deinit), 0);
        EXPECT_EQ(slurp(attr), "0\n") << "System DeInitialize disarms";
    }
}

TEST_F(Control, SystemStatusCombinesMonitorContextAndTime)
{
    // Level 1 on this line means the button is released, so the status must report 0 for it: the
    // level is inverted.
    ASSERT_EQ(boardmodels::writeAttr(root_, "/sys/class/gpio/gpio33/value", "1"), 0);
    auto m = null(CMD_GET_SYSTEM_STATUS);
    const uint64_t before = wallClockMs();
    ASSERT_EQ(dispatch(*m), 0);
    const auto& s = payloadOf<MsgSystemStatus_t>(*m);
    EXPECT_GE(uint64_t{s.time}, before);
    EXPECT_EQ(s.ribbon, 0u);
    EXPECT_EQ(s.reserved[0], 0x0b94402fu);
    EXPECT_EQ(s.reserved[1], 1u);
    EXPECT_EQ(s.reserved[2], 0u);
    EXPECT_EQ(s.videoPresent, 0u);
    EXPECT_EQ(s.resetError, 0);
    EXPECT_EQ(s.button, 0u);  // released (level 1)
}

// A second start is refused with -13 and a second stop with -12. The refused start leaves the
// system running, as the stop after it still succeeds.
TEST_F(Control, SystemStartAndStopGuardTheManager)
{
    EXPECT_EQ(dispatch(*null(CMD_SYSTEM_START)), 0);
    EXPECT_EQ(dispatch(*null(CMD_SYSTEM_START)), -13);
    EXPECT_EQ(dispatch(*null(CMD_SYSTEM_STOP)), 0);
    EXPECT_EQ(dispatch(*null(CMD_SYSTEM_STOP)), -12);
}

// Subsystems that note their calls.
std::vector<std::string> gCalls;

class Recorder : public mfw::SubSystem {
public:
    // failInit is a code for init to return although the base class's init has succeeded. It lets
    // a test see how the manager treats a failing subsystem.
    Recorder(std::string name, int failInit = 0) : name_(std::move(name)), failInit_(failInit) {}
    std::string name() const override { return name_; }
    // The base method runs first, as an argument of note, so its guards and its initialised and
    // started states stay in use.
    int init() override { return note("init", mfw::SubSystem::init(), failInit_); }
    int start() override { return note("start", mfw::SubSystem::start()); }
    int postStartup() override { return note("post", mfw::SubSystem::postStartup()); }
    int stop() override { return note("stop", mfw::SubSystem::stop()); }
    int deinit() override { return note("deinit", mfw::SubSystem::deinit()); }
    int setDefaults() override { return note("defaults", mfw::SubSystem::setDefaults()); }

private:
    // Records the call even when the base refused it, and a refusal by the base takes precedence
    // over the planned failure. With failInit -14, the first init returns -14 while the base
    // already counts as initialised, so a later start passes its guard.
    int note(const char* step, int base, int fail = 0)
    {
        gCalls.push_back(name_ + " " + step);
        return base < 0 ? base : fail;
    }
    std::string name_;
    int failInit_;
};

TEST_F(Control, ManagerRunsItsPassesInOrderAndKeepsTheLastFailure)
{
    mfw::SubSystemManager m;
    // System, Capture, Display, VideoEncoder, VideoDecoder, AudioInput and AudioOutput come first.
    EXPECT_EQ(m.registered(), 7u);
    EXPECT_EQ(m.stop(), -12);
    // Two different codes, so the result of start tells which of the failures was kept.
    Recorder a("A"), b("B", -14), c("C", -8);
    m.registerSubsystem(a);
    m.registerSubsystem(b);
    m.registerSubsystem(c);
    gCalls.clear();
    // The start and post-startup passes that follow succeed, yet they do not clear the failure
    // from the init pass. B's -14 is overwritten by C's -8.
    EXPECT_EQ(m.start(), -8);  // C's init failed last
    // Failed subsystems do not stop the manager from running: the later passes still visit them,
    // and a stop is needed before the next start.
    EXPECT_TRUE(m.running());
    EXPECT_EQ(gCalls, (std::vector<std::string>{"A init", "B init", "C init", "A start", "B start", "C start", "A post",
                                                "B post", "C post"}));
    gCalls.clear();
    EXPECT_EQ(m.start(), -13);
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(m.stop(), 0);
    // The reverse of the registration order, in two full passes: every subsystem has stopped
    // before the first one is deinitialised.
    EXPECT_EQ(gCalls, (std::vector<std::string>{"C stop", "B stop", "A stop", "C deinit", "B deinit", "A deinit"}));
    gCalls.clear();
    EXPECT_EQ(m.stop(), -12);
    EXPECT_TRUE(gCalls.empty());
    // Defaults can be set while the manager is stopped, and go in registration order.
    EXPECT_EQ(m.setDefaults(), 0);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"A defaults", "B defaults", "C defaults"}));
}

// The base allows init, start, stop and deinit in that order. A step whose opposite has not been
// done first gives -12, and repeating one already in force gives -13.
TEST_F(Control, SubsystemBaseGuards)
{
    Recorder s("S");
    EXPECT_EQ(s.stop(), -12);
    EXPECT_EQ(s.deinit(), -12);
    EXPECT_EQ(s.init(), 0);
    EXPECT_EQ(s.init(), -13);
    EXPECT_EQ(s.start(), 0);
    EXPECT_EQ(s.start(), -13);
    EXPECT_TRUE(s.started() && s.initialised());
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(s.deinit(), 0);
    EXPECT_FALSE(s.started() || s.initialised());
}

TEST_F(Control, StandardChangeWhileRunningRestartsTheSubsystems)
{
    Recorder r("R");
    task_->manager().registerSubsystem(r);
    // Only the standard differs between the requests, so the restart below can be put down to it
    // and not to the limit or the log level.
    auto params = [&](uint32_t standard) {
        return record(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, MsgBoardParams_t{standard, 8, 0, 90, 2});
    };
    // Stopped: the change waits for the next start.
    ASSERT_EQ(dispatch(*params(1)), 0);
    EXPECT_FALSE(task_->manager().restartPending());
    EXPECT_EQ(BoardContext::instance().getVideoStandard(), 1);
    EXPECT_EQ(BoardContext::instance().hostLogLevel(), 2);
    EXPECT_EQ(BoardContext::instance().capabilities().videoEncoder.framerate, 25u);

    ASSERT_EQ(dispatch(*null(CMD_SYSTEM_START)), 0);
    // Drops the calls of the ordinary start, so that the list below holds the restart alone.
    gCalls.clear();
    ASSERT_EQ(dispatch(*params(2)), 0);
    // The calls are already there when dispatch returns: the restart happens within the request,
    // and its pending flag is down again by the time the host gets its reply.
    EXPECT_EQ(gCalls, (std::vector<std::string>{"R stop", "R deinit", "R init", "R start", "R post"}));
    EXPECT_FALSE(task_->manager().restartPending());
    EXPECT_TRUE(task_->manager().running());
    auto get = null(CMD_GET_BOARD_PARAMS);
    ASSERT_EQ(dispatch(*get), 0);
    EXPECT_EQ(payloadOf<MsgBoardParams_t>(*get).videoStandard, 2u);
    EXPECT_EQ(payloadOf<MsgBoardParams_t>(*get).videoStandardUsed, 2u);
    EXPECT_EQ(payloadOf<MsgBoardParams_t>(*get).temperatureLimit, 90);
}

TEST_F(Control, InvalidBoardParamsChangeNothing)
{
    auto& mon = BoardContext::instance().monitor();
    const int32_t limit = mon.temperatureWindow().high;
    // A valid limit with an invalid standard: the limit is not taken either.
    auto m = record(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, MsgBoardParams_t{3, 8, 0, 40, 3});
    EXPECT_EQ(dispatch(*m), -5);
    EXPECT_EQ(mon.temperatureWindow().high, limit);
    // The standard is valid this time and the limit is over 90, so each of the two fields is shown
    // to spoil the request on its own.
    auto over = record(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, MsgBoardParams_t{1, 8, 0, 95, 3});
    EXPECT_EQ(dispatch(*over), -5);
    EXPECT_EQ(mon.temperatureWindow().high, limit);
    EXPECT_EQ(int32_t{task_->manager().boardParams().temperatureLimit}, 90);
}

// Bootloader ------------------------------------------------------------------

struct Image {
    uint32_t length = 1000;      // bytes after the header
    // Because 0 stands for "use length", an image that declares a length of 0 can't be made with
    // this record.
    uint32_t declared = 0;       // header length word; 0: length
    // The load address that the image check accepts; the table shows 0x40400001 being refused.
    uint32_t load = 0x40400000;
    std::string meta = "<META><VERSION>2.0.0.1</VERSION></META>";
    size_t cut = 0;              // total file size when set
};

// Lays out the file as the two header words, the body and the metadata directly after it. With the
// defaults the metadata starts at byte 8 + 1000 = 1008, the place the declared length leads to.
std::string makeImage(const Image& i)
{
    std::string f;
    // Appends a word with its highest byte first, whatever the byte order of the machine: 1000
    // becomes 00 00 03 e8.
    auto be = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            f.push_back(static_cast<char>(v >> s));
    };
    be(i.declared ? i.declared : i.length);
    be(i.load);
    for (uint32_t k = 0; k < i.length; ++k)
        f.push_back(static_cast<char>(k * 7));
    f += i.meta;
    if (i.cut)
        f.resize(i.cut);
    return f;
}

class Bootloader : public Control {
protected:
    void writeImage(const Image& i)
    {
        std::ofstream(root_ + kBootloaderImage, std::ios::binary) << makeImage(i);
    }
    // One line for each run of flashcp, holding its arguments. An empty result means the flash
    // tool was not run since the journal was last removed.
    std::vector<std::string> flashCalls() { return lines(boardmodels::toolCallsPath(root_, "flashcp")); }
};

TEST_F(Bootloader, ImageTable)
{
    struct Case {
        const char* what;
        Image image;
        // The result and the valid flag say different things: -5 is an image whose parts do not
        // fit together, while 0 with valid 0 is a consistent image without a usable version.
        int result;
        uint32_t valid;
        MsgVersion_t version;
    };
    // The "bad size" row declares 999 bytes for a body of 1000, so the metadata is not where the
    // header puts it. The short row makes a file of 8 + 100 + 6 = 114 bytes. Version "3.4" is
    // filled up to 3.4.0.0.
    const std::vector<Case> cases = {
        {"valid", Image{}, 0, 1, {2, 0, 0, 1}},
        {"bad size", Image{1000, 999}, -5, 0, {0, 0, 0, 0}},
        {"bad load address", Image{1000, 0, 0x40400001}, -5, 0, {0, 0, 0, 0}},
        {"missing version", Image{1000, 0, 0x40400000, "<META>no version here</META>"}, 0, 0, {0, 0, 0, 0}},
        {"version tags reversed", Image{1000, 0, 0x40400000, "<META></VERSION>1.1.1.1<VERSION>"}, 0, 0, {0, 0, 0, 0}},
        {"no metadata", Image{1000, 0, 0x40400000, ""}, 0, 0, {0, 0, 0, 0}},
        {"partial version", Image{1000, 0, 0x40400000, "<META><VERSION>3.4</VERSION>"}, 0, 1, {3, 4, 0, 0}},
        {"shorter than 256 bytes", Image{100, 0, 0x40400000, "<META>"}, -5, 0, {0, 0, 0, 0}},
        {"metadata not after the image", Image{1000, 0, 0x40400000, "x<META><VERSION>1.0.0.0</VERSION>"}, -5, 0, {0, 0, 0, 0}},
    };
    ::setenv("bios", "1.2.3.4 build", 1);
    for (const auto& c : cases) {
        writeImage(c.image);
        MsgBootloadUpdate_t info{};
        // A leftover value that the call has to clear, as the check for 0 below shows.
        info.force = 9;
        EXPECT_EQ(getBootloaderInfo(info), c.result) << c.what;
        EXPECT_EQ(info.valid, c.valid) << c.what;
        EXPECT_EQ(info.force, 0u) << c.what;
        EXPECT_EQ(std::memcmp(&info.update, &c.version, sizeof c.version), 0) << c.what;
        EXPECT_EQ(info.bootload.a, 1u) << c.what;
        EXPECT_EQ(info.bootload.d, 4u) << c.what;
        // An inconsistent image is never written.
        MsgBootloadUpdate_t req{};
        // Force can override the version comparison, as VersionRules shows, but not an
        // inconsistent image.
        req.force = 1;
        if (c.result < 0) {
            EXPECT_EQ(updateBootloader(req), -5) << c.what;
        }
    }
    EXPECT_TRUE(flashCalls().empty());
    std::filesystem::remove(root_ + kBootloaderImage);
    MsgBootloadUpdate_t info{};
    // With the image file gone, the request fails in the same way as for an inconsistent image.
    EXPECT_EQ(getBootloaderInfo(info), -5);
}

TEST_F(Bootloader, VersionRules)
{
    struct Case {
        const char* bios;  // null: not set
        const char* image;
        uint32_t force;
        int result;
    };
    // The first two rows are not symmetric: a third number of 103 on the board does not block an
    // image with 3 and a higher fourth number, but 103 in the image is refused on a board with 3.
    // An equal version, an older one or none at all needs force, as far as the rows try it.
    const Case cases[] = {
        {"1.2.103.5", "1.2.3.6", 0, 0},
        {"1.2.3.5", "1.2.103.6", 0, -5},
        {"1.2.3.5", "1.2.3.5", 0, -5},
        {"1.2.3.5", "1.2.3.5", 1, 0},
        {"1.3.0.0", "1.2.9.9", 0, -5},
        {nullptr, "0.0.0.1", 0, 0},
        {"2.0.0.0", nullptr, 0, -5},
        {"2.0.0.0", nullptr, 1, 0},
    };
    for (const auto& c : cases) {
        if (c.bios)
            ::setenv("bios", c.bios, 1);
        else
            ::unsetenv("bios");
        Image i;
        // A null image keeps the metadata but leaves out the version, so the file is consistent
        // and the decision rests on force.
        i.meta = c.image ? std::string("<META><VERSION>") + c.image + "</VERSION></META>" : "<META></META>";
        writeImage(i);
        // Removes the journal and the flash contents of the previous case; otherwise a refused
        // update would seem to have written something.
        std::filesystem::remove(boardmodels::toolCallsPath(root_, "flashcp"));
        std::filesystem::remove(root_ + kBootloaderFlash);
        MsgBootloadUpdate_t req{};
        req.force = c.force;
        const std::string what = std::string(c.bios ? c.bios : "-") + " <- " + (c.image ? c.image : "-");
        EXPECT_EQ(updateBootloader(req), c.result) << what;
        if (c.result == 0) {
            EXPECT_EQ(flashCalls(), std::vector<std::string>{"/opt/kcap/firmware/u-boot.noxip.bin.spi /dev/mtd0"}) << what;
            // The flash receives the file whole, with its header and metadata, not just the body.
            EXPECT_EQ(slurp(root_ + kBootloaderFlash), makeImage(i)) << what;
            // A forced image without a version is recorded as 0.0.0.0. Both the bios variable and
            // the board capabilities must show the new version straight away, without a restart.
            const std::string v = c.image ? c.image : "0.0.0.0";
            EXPECT_EQ(std::string(std::getenv("bios")), v) << what;
            const auto& bios = BoardContext::instance().capabilities().board.bios;
            std::ostringstream s;
            s << bios.a << "." << bios.b << "." << bios.c << "." << bios.d;
            EXPECT_EQ(s.str(), v) << what;
        } else {
            EXPECT_TRUE(flashCalls().empty()) << what;
        }
    }
}

TEST_F(Bootloader, FlashIsRetriedThreeTimes)
{
    writeImage(Image{});
    MsgBootloadUpdate_t req{};
    // One exit status per run: two failures and then a success, so the update needs its third and
    // last attempt. SetUp removed the bios variable, so the image passes the version rule without
    // force.
    ASSERT_EQ(boardmodels::scriptTool(root_, "flashcp", "1\n1\n0\n"), 0);
    auto m = record(CMD_UPDATE_BOOTLOAD, PT_BOOTLOAD_UPDATE, req);
    EXPECT_EQ(dispatch(*m), 0);
    EXPECT_EQ(m->header.size, ControlTask::kNullSize);
    EXPECT_EQ(flashCalls().size(), 3u);
    EXPECT_STREQ(std::getenv("bios"), "2.0.0.1");

    ::setenv("bios", "1.0.0.0", 1);
    std::filesystem::remove(boardmodels::toolCallsPath(root_, "flashcp"));
    // This script holds a single failure, yet all three attempts must fail for the result to be
    // -9, after which no fourth is made.
    ASSERT_EQ(boardmodels::scriptTool(root_, "flashcp", "1\n"), 0);
    auto fail = record(CMD_UPDATE_BOOTLOAD, PT_BOOTLOAD_UPDATE, req);
    EXPECT_EQ(dispatch(*fail), -9);
    EXPECT_EQ(flashCalls().size(), 3u);
    // A failed update leaves the installed version as it was; it changes only after the flash has
    // been written.
    EXPECT_STREQ(std::getenv("bios"), "1.0.0.0");
    EXPECT_EQ(BoardContext::instance().capabilities().board.bios.a, 2u);  // as last rebuilt

    auto info = null(CMD_GET_BOOTLOAD_UPDATE);
    ASSERT_EQ(dispatch(*info), 0);
    EXPECT_EQ(info->header.size, 116u);
    EXPECT_EQ(payloadOf<MsgBootloadUpdate_t>(*info).valid, 1u);
    // The reply reads the bios variable afresh and gives 1, while the capabilities checked above
    // still hold the 2 from the last successful update.
    EXPECT_EQ(payloadOf<MsgBootloadUpdate_t>(*info).bootload.a, 1u);
    EXPECT_EQ(payloadOf<MsgBootloadUpdate_t>(*info).update.d, 1u);
    EXPECT_EQ(dispatch(*record(CMD_UPDATE_BOOTLOAD, PT_BOOTLOAD_UPDATE, req, 1)), -5);
}

// Watchdog keeper ------------------------------------------------------------------

class CountingWatchdog : public Watchdog {
public:
    CountingWatchdog() : Watchdog("count") {}
    // Atomic because the keeper adds to it in the background while the test reads it.
    std::atomic<int> kicks{0};

protected:
    int keepAlive() override
    {
        ++kicks;
        return 0;
    }
    int applyTimeout(int) override { return 0; }
    int queryTimeout() override { return 0; }
};

TEST(WatchdogKeeper, KicksUntilDoneAndStopsAtItsCeiling)
{
    CountingWatchdog w;
    {
        // The inner block ends the keeper's life. Its destructor must have stopped the kicking by
        // the time it returns, which is what the count after the block checks.
        WatchdogKeeper k({&w}, WatchdogKeeper::kCeilingMs, 5);
        // Waits for five kicks, but at most 400 x 5 ms = 2 s, so a keeper that never kicks fails
        // the test instead of hanging it.
        for (int i = 0; i < 400 && k.kicks() < 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(k.kicks(), 5u);
    }
    const int afterDone = w.kicks.load();
    // Ten kick periods of 5 ms, long enough for a keeper still at work to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(w.kicks.load(), afterDone);

    CountingWatchdog hung;
    WatchdogKeeper k({&hung}, 30, 5);
    // Ten times the ceiling of 30 ms, with the keeper still alive. Without the ceiling there would
    // be about 300 / 5 = 60 kicks; the bound below allows 1 + 6 + 1 = 8.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // At most the kicks that fit in the ceiling, plus the first one.
    EXPECT_LE(hung.kicks.load(), 1 + 30 / 5 + 1);
}

}  // namespace

namespace {

// With no board device the loop still runs once a second: it kicks the
// watchdog and blinks, but does not spin.
TEST_F(Control, LoopWithoutADeviceKeepsItsPeriod)
{
    ASSERT_EQ(task_->start(), 0);
    // Long enough for a loop with a period of one second to come round again, and short enough to
    // keep its kicks few. A loop that spins would write far more than the 20 allowed below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(task_->stop(), 0);
    int kicks = 0;
    for (const auto& l : lines(root_ + boardmodels::kWatchdogJournal))
        kicks += l.find(" kick") != std::string::npos;
    EXPECT_GE(kicks, 1);
    EXPECT_LE(kicks, 20);  // one per iteration, plus the arm and disarm kicks
    const auto journal = lines(root_ + boardmodels::kWatchdogJournal);
    // Must stop the test if it fails, because the next line reads the second entry.
    ASSERT_GE(journal.size(), 2u);
    EXPECT_NE(journal[1].find("arm 15"), std::string::npos);
    // The stop disarmed the watchdog and recorded a clean stop.
    bool disarmed = false;
    for (const auto& l : journal)
        disarmed |= l.find("disarm") != std::string::npos;
    EXPECT_TRUE(disarmed);
    // Code 0 with the report flag set is the record of a clean stop, so stop has to write it
    // before it returns.
    EXPECT_EQ(BoardContext::instance().resetRecord().resetCode, 0);
    EXPECT_EQ(BoardContext::instance().resetRecord().reportFlag, 1);
}

}  // namespace
