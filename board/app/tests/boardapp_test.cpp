/*
 * Exercises the board application's message text, capability table, board context, shell command
 * runner and task loop with GoogleTest. The text and capability-table cases call plain functions
 * on hand-built records, while the fixtures lay out a throwaway board root under /tmp and point
 * the process at it. That root and the environment variables are process-wide, so they must be in
 * place before the first BoardContext::instance() call. A context then reads its EEPROM files from
 * the root, and the cases compare what it holds, and sometimes the files themselves, with literal
 * values.
 */
#include "board_context.h"
#include "message_text.h"
#include "task.h"

#include "boardmodels/models.h"
#include "boardsys/sys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

using namespace kcap;
using namespace kcap::message;

namespace {

// Every case runs in its own process (one board context each) and board root.
class Board : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/boardapp-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(boardmodels::layoutBoardRoot(root_, boardmodels::BoardFiles{}), 0);
        boardsys::setRoot(root_);
        // The board root's sound devices, as kcapapp is given them.
        ::setenv("ALSA_CONFIG_PATH", (root_ + "/etc/asound.conf").c_str(), 1);
        ::setenv("console_level", "0", 1);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string root_;
};

std::string dump(const Message_t& m)
{
    std::ostringstream s;
    printMessage(s, m);
    return s.str();
}

TEST(MessageText, HeaderFlagsAndTimes)
{
    auto m = std::make_unique<Message_t>();
    m->header = MessageHeader_t{};
    // Apart from size and status the header stays value-initialised, and that alone has to print
    // as a Response carrying a Null Message.
    m->header.size = kHeaderSize + 1;
    m->header.status = -5;
    const std::string text = dump(*m);
    EXPECT_NE(text.find("\tstatus: Invalid argument(-5)\n"), std::string::npos);
    EXPECT_NE(text.find("\tcommand: Response\n"), std::string::npos);
    EXPECT_NE(text.find("Null Message\n"), std::string::npos);

    struct TimeCase {
        uint64_t ms;
        const char* text;
    } times[] = {{1500, "1970-01-01 00:00:01:500"}, {1005, "1970-01-01 00:00:01:5"}, {0, "1970-01-01 00:00:00:0"}};
    for (auto& c : times) {
        std::ostringstream s;
        s << TimeMs{c.ms};
        EXPECT_EQ(s.str(), c.text);
    }
    struct FlagCase {
        FlagSet set;
        uint32_t value;
        // Each name is followed by a space, including the last. 0x0B is 8 + 2 + 1 and gives three
        // names, while zero gives a word that depends on the set. 0x107 has four bits set but
        // three names, so a bit without a name adds no text.
        const char* text;
    } flags[] = {
        {FlagSet::H264Profile, 0x0B, "BP MP HiP "}, {FlagSet::H264Profile, 0, "DEFAULT "},
        {FlagSet::VideoCodec, 0, "NONE "},          {FlagSet::VideoOutFormat, 0x103, "Analog EDID "},
        {FlagSet::AudioSamplingRate, 0x18, "8KHz 16KHz "}, {FlagSet::VideoStandard, 0x107, "PAL NTSC AUTO "},
    };
    for (auto& c : flags) {
        std::ostringstream s;
        s << Flags{c.set, c.value};
        EXPECT_EQ(s.str(), c.text) << c.value;
    }
}

TEST(MessageText, SingleSupportedFlag)
{
    struct Case {
        uint32_t value, mask;
        // Exactly one bit must be set and it must lie inside the mask: 6 has two bits, 8 lies
        // outside 7, and 0 has none. The last case covers the top bit of the 32-bit value.
        bool want;
    } cases[] = {{4, 7, true}, {6, 7, false}, {8, 7, false}, {0, 7, false}, {0x80000000u, 0x80000000u, true}};
    for (auto& c : cases)
        EXPECT_EQ(isSingleSupportedFlag(c.value, c.mask), c.want) << c.value << " " << c.mask;
}

TEST(MessageText, PayloadDumps)
{
    auto m = std::make_unique<Message_t>();
    m->header = MessageHeader_t{};
    m->header.type = PT_VIDEO_FRAME;
    EXPECT_NE(dump(*m).find("Unknown message\n"), std::string::npos);

    m->header.type = PT_EEPROM;
    auto* e = payloadAs<MsgEeprom_t>(*m);
    // The claimed size is larger than the 256 bytes filled below, to check that the dump stops at
    // the end of the data instead of trusting the size.
    e->size = 300;
    for (int i = 0; i < 256; ++i)
        e->data[i] = static_cast<uint8_t>(i);
    const std::string t = dump(*m);
    const std::string data = t.substr(t.find("\tdata:"));
    // A newline comes before each row of 16 bytes, so 256 bytes give 16 newlines, where 300 would
    // give 19. The last row starts at 240 and ends in a space with no newline after it.
    EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 16);
    EXPECT_NE(data.find("\n\t240 241"), std::string::npos);
    EXPECT_EQ(data.back(), ' ');

    m->header.type = PT_EVENT;
    *payloadAs<MsgEvent_t>(*m) = MsgEvent_t{EV_FAN_RPM, -3, 2, 1500};
    EXPECT_NE(dump(*m).find("Event\n\ttype: Fan RPM\n\tvalue: -3\n\tstate: Faulted\n\ttime: 1970-01-01 00:00:01:500\n"), std::string::npos);
}

TEST(BoardCaps, ModelTable)
{
    struct Case {
        uint16_t model;
        uint32_t channels, outputs, voltage, chips;
    } cases[] = {{0x8008, 8, 1, 1, 1}, {0x8016, 16, 2, 1, 2}, {0x8032, 16, 1, 0, 2}, {0x1234, 16, 2, 1, 2}, {0, 16, 2, 1, 2}};
    for (auto& c : cases) {
        BoardIdentity id{};
        id.modelId = c.model;
        std::memcpy(id.serial, "SERIAL-0123456789", 16);  // fills the field: no NUL
        ResetRecord reset{};
        reset.videoStandardUsed = 1;
        BoardCapabilities caps;
        buildBoardCaps(caps, id, reset);
        SCOPED_TRACE(c.model);
        EXPECT_EQ(caps.board.videoInCount, c.channels);
        EXPECT_EQ(caps.board.videoEncoderCount, c.channels);
        EXPECT_EQ(caps.board.videoDecoderCount, c.channels);
        EXPECT_EQ(caps.board.audioInCount, c.channels);
        EXPECT_EQ(caps.board.videoOutCount, c.outputs);
        EXPECT_EQ(caps.board.voltageMonitorCount, c.voltage);
        EXPECT_EQ(caps.videoDecoderChips, c.chips);
        // The 16 serial bytes come back as a proper string, so buildBoardCaps has to add the
        // terminator that the identity record lacks.
        EXPECT_EQ(std::string(caps.board.serialNumber), "SERIAL-012345678");
        // The frame rate follows videoStandardUsed, set to 1 above; the EEPROM cases below expect
        // 30 when it is 0 or 2.
        EXPECT_EQ(caps.videoEncoder.framerate, 25u);
        // Record bytes: counts at their offsets, firmware version at 584.
        const auto* b = reinterpret_cast<const uint8_t*>(&caps);
        // Fields are read back as raw bytes to pin the record's layout: inserting or resizing a
        // member ahead of them shifts the offsets and fails here. memcpy avoids any alignment or
        // aliasing trouble.
        uint32_t w;
        std::memcpy(&w, b + 8, 4);
        EXPECT_EQ(w, c.channels);
        std::memcpy(&w, b + 584 + 12, 4);
        EXPECT_EQ(w, 129409u);
        std::memcpy(&w, b + 616, 4);
        EXPECT_EQ(w, 3u);  // analytics caps follow the board caps
    }
}

// The board context read from EEPROM fixtures: every model id, a blank
// identity EEPROM, EEPROMs that cannot be read (missing or cut short), and a
// reset record that is not blank. Each case is its own process (one context).
struct EepromCase {
    // Becomes the test's name suffix, so it must be unique in the table and use characters that
    // GoogleTest accepts in names.
    const char* name;
    int model;              // identity model id; -1 blank (all 0xFF), -2 missing, -3 cut short
    int reset;              // 0 blank, 1 zeros, 2 PAL record, -2 missing, -3 cut short
    uint32_t inputs, outputs, voltage, chips;
    uint8_t standard, standardUsed;
    uint32_t framerate;
};

// The reset column decides the last three values. A blank record becomes standard 4 with 2 in use,
// a readable one is kept as it is, and a missing or short one leaves both at 0.
const EepromCase kEepromCases[] = {
    {"m8008", 0x8008, 0, 8, 1, 1, 1, 4, 2, 30},
    {"m8016", 0x8016, 0, 16, 2, 1, 2, 4, 2, 30},
    {"m8032", 0x8032, 0, 16, 1, 0, 2, 4, 2, 30},
    {"unknownModel", 0x4242, 0, 16, 2, 1, 2, 4, 2, 30},
    {"blankIdentity", -1, 0, 16, 2, 1, 2, 4, 2, 30},
    {"missingIdentity", -2, 0, 16, 2, 1, 2, 4, 2, 30},
    {"shortIdentity", -3, 0, 16, 2, 1, 2, 4, 2, 30},
    {"zeroResetRecordStaysAsRead", 0x8008, 1, 8, 1, 1, 1, 0, 0, 30},
    {"palResetRecordKept", 0x8032, 2, 16, 1, 0, 2, 1, 1, 25},
    {"missingResetRecord", 0x8016, -2, 16, 2, 1, 2, 0, 0, 30},
    {"shortResetRecord", 0x8016, -3, 16, 2, 1, 2, 0, 0, 30},
};

class EepromFixture : public ::testing::TestWithParam<EepromCase> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/boardeeprom-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        boardmodels::BoardFiles files;
        const EepromCase& c = GetParam();
        // The negative codes are not model ids, so those cases start from a valid 0x8016 identity
        // file, which shape() then damages.
        files.model = static_cast<uint16_t>(c.model > 0 ? c.model : 0x8016);
        files.serial = "KC-0042";
        // A blank reset record comes from the layout step, since shape() does nothing for 0, 1 or
        // 2.
        files.blankResetRecord = c.reset == 0;
        ASSERT_EQ(boardmodels::layoutBoardRoot(root_, files), 0);
        shape(boardmodels::kIdentityEeprom, c.model);
        shape(boardmodels::kResetEeprom, c.reset);
        if (c.reset == 2) {
            ResetRecord r{};
            r.resetTime = 1234;
            r.videoStandard = 1;
            r.videoStandardUsed = 1;
            // "r+" overwrites the start of the file in place; "w" would first cut it to nothing
            // and lose whatever follows the record.
            FILE* f = std::fopen((root_ + boardmodels::kResetEeprom).c_str(), "r+");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(&r, sizeof r, 1, f), 1u);
            std::fclose(f);
        }
        boardsys::setRoot(root_);
        // The board root's sound devices, as kcapapp is given them.
        ::setenv("ALSA_CONFIG_PATH", (root_ + "/etc/asound.conf").c_str(), 1);
        ::setenv("console_level", "0", 1);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // -1 all 0xFF, -2 removed, -3 cut to 3 bytes; others leave the file.
    void shape(const char* eeprom, int how)
    {
        const std::string file = root_ + eeprom;
        if (how == -1) {
            std::string ff(256, '\xff');
            FILE* f = std::fopen(file.c_str(), "w");
            // A failed assertion here returns from shape() alone and SetUp carries on, but
            // GoogleTest still skips the test body after a fatal failure.
            ASSERT_NE(f, nullptr);
            std::fwrite(ff.data(), 1, ff.size(), f);
            std::fclose(f);
        } else if (how == -2) {
            std::filesystem::remove(file);
        } else if (how == -3) {
            // Three bytes are fewer than the 15 of a ResetRecord, so a full read of the record
            // cannot succeed.
            std::filesystem::resize_file(file, 3);
        }
    }
    std::string root_;
};

TEST_P(EepromFixture, ContextAndCapabilities)
{
    const EepromCase& c = GetParam();
    BoardContext& ctx = BoardContext::instance();
    const BoardCapabilities& caps = ctx.capabilities();
    EXPECT_EQ(caps.board.videoInCount, c.inputs);
    EXPECT_EQ(caps.board.videoEncoderCount, c.inputs);
    EXPECT_EQ(caps.board.videoDecoderCount, c.inputs);
    EXPECT_EQ(caps.board.audioInCount, c.inputs);
    EXPECT_EQ(caps.board.videoOutCount, c.outputs);
    EXPECT_EQ(caps.board.voltageMonitorCount, c.voltage);
    EXPECT_EQ(caps.videoDecoderChips, c.chips);
    EXPECT_EQ(caps.videoEncoder.framerate, c.framerate);
    // With a negative code the identity file was damaged, so there is no known serial to compare.
    if (c.model > 0) {
        EXPECT_EQ(std::string(caps.board.serialNumber), "KC-0042");
    }
    EXPECT_EQ(ctx.resetRecord().videoStandard, c.standard);
    EXPECT_EQ(ctx.resetRecord().videoStandardUsed, c.standardUsed);
    if (c.reset == 0) {
        // The blank record was initialised and written back.
        ResetRecord onDisk{};
        // Reading the file directly, not through the context's copy, is what proves the
        // write-back. Path index 1 is the reset EEPROM.
        EXPECT_EQ(readFile(ctx.eepromPath(1), &onDisk, 0, sizeof onDisk), static_cast<int>(sizeof onDisk));
        EXPECT_EQ(onDisk.resetTime, 0u);
        EXPECT_EQ(onDisk.videoStandard, 4);
        EXPECT_EQ(onDisk.videoStandardUsed, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EepromFixture, ::testing::ValuesIn(kEepromCases),
                         [](const ::testing::TestParamInfo<EepromCase>& i) { return std::string(i.param.name); });

TEST_F(Board, BlankResetEepromIsInitialised)
{
    BoardContext& c = BoardContext::instance();
    EXPECT_EQ(c.resetRecord().videoStandard, 4);
    EXPECT_EQ(c.resetRecord().videoStandardUsed, 2);
    EXPECT_EQ(c.resetRecord().reportFlag, 0);
    ResetRecord onDisk{};
    // The literal 15 pins the size of the stored record, so a new field or compiler padding in
    // ResetRecord fails here.
    EXPECT_EQ(readFile(c.eepromPath(1), &onDisk, 0, sizeof onDisk), 15);
    EXPECT_EQ(onDisk.resetTime, 0u);
    EXPECT_EQ(c.capabilities().videoEncoder.framerate, 30u);
    // AUTO with NTSC in use: a detected PAL is recorded and the caps follow.
    EXPECT_GT(c.setDetectedStandard(1), 0);
    // The rate was 30 just above, so the capabilities must be refreshed within the same context,
    // without a restart.
    EXPECT_EQ(c.capabilities().videoEncoder.framerate, 25u);
    // A standard of 3 is refused with -5, the code that the message dump prints as "Invalid
    // argument".
    EXPECT_EQ(c.setDetectedStandard(3), -5);
    EXPECT_EQ(c.cpuId(), 0u);
    EXPECT_EQ(c.socId(0), 0x0b94402fu);
    // No endpoint node: the channels fail cleanly.
    EXPECT_EQ(c.notifier().send("x", 1, 0), -2);
    EXPECT_EQ(c.control().reset(), -2);
}

TEST_F(Board, RunCommandReadsAllOutputAndTimesOut)
{
    std::string out;
    EXPECT_GE(BoardContext::runCommandFor("true", out, 5000), 0);
    EXPECT_EQ(out, "");
    // The doubled backslash leaves the escape for the shell's printf to expand. The text after the
    // last newline must be returned too.
    EXPECT_GE(BoardContext::runCommandFor("printf 'a\\nno newline'", out, 5000), 0);
    EXPECT_EQ(out, "a\nno newline");
    // The command outlives its 300 ms limit, yet what it printed before that is kept. The same
    // string is passed to each call, so the exact matches also show that old output is replaced,
    // not appended to.
    EXPECT_EQ(BoardContext::runCommandFor("printf partial; sleep 2", out, 300), -3);
    EXPECT_EQ(out, "partial");
    // A command that finishes in time but exits non-zero has its own code, distinct from the -3 of
    // a timeout.
    EXPECT_EQ(BoardContext::runCommandFor("exit 3", out, 5000), -14);
}

// A task that counts its callbacks. The counters are atomic because the test reads them while the
// task is still running.
class Counting : public task {
public:
    Counting() : task("Counting") {}
    // Stopping has to happen in this destructor: once it finishes, the counters and the overrides
    // are gone, and a task still running would call into a partly destroyed object.
    ~Counting() override { stop(); }
    std::atomic<int> runs{0}, settings{0};

protected:
    int run() override
    {
        ++runs;
        // The short sleep keeps the repeated run() calls from spinning at full speed.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    int onSettings() override
    {
        ++settings;
        return 0;
    }
};

TEST_F(Board, TaskLifeCycle)
{
    Counting t;
    // Stopping a task that was never started gives -12, the same answer as a second stop further
    // down.
    EXPECT_EQ(t.stop(), -12);
    // This notice comes before start(), so it has to be held until the task runs and then
    // delivered exactly once, as the count of 1 below checks.
    t.settingsChanged();
    EXPECT_EQ(t.start(), 0);
    // A second start is refused with -13 and must leave the running task alone, since the loop
    // below still waits for its runs.
    EXPECT_EQ(t.start(), -13);
    while (t.runs.load() < 3)
        std::this_thread::yield();
    EXPECT_EQ(t.settings.load(), 1);
    EXPECT_EQ(t.stop(), 0);
    EXPECT_EQ(t.stop(), -12);
    // After stopping, status() reports the same -12 that stop() returns for a task that is not
    // running.
    EXPECT_EQ(t.status(), -12);
}

}  // namespace
