// What a board is when kcapsim starts it: on its first start in a run the
// board its --board options describe, whatever an earlier run left in the
// root, with or without board programs; over restarts in the run it keeps
// its reset record, its flash and an identity of its model, while its
// volatile state comes up afresh; the boot loader in its flash is the
// version the board program reports; the driver reads the identity the board
// kept when it starts the board's function again.
#include "kcapsim_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kRunMs = 120000;
constexpr int kSettleMs = 20000;
constexpr size_t kEepromSize = 256;
const char kIdentity[] = "/sys/bus/i2c/devices/2-0069/eeprom";
const char kReset[] = "/sys/bus/i2c/devices/2-006a/eeprom";
const char kFlash[] = "/dev/mtd0";
const char kShippedImage[] = "/opt/kcap/firmware/u-boot.noxip.bin.spi";

std::string slurp(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const std::string& file, const std::string& bytes)
{
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

template <class Cond>
bool eventually(Cond cond)
{
    return kcap::test::eventually(cond, kSettleMs);
}

// A 256-byte identity EEPROM: model id at 2, then serial, name, revision, assembly.
std::string identity(uint16_t model, const std::string& serial, const std::string& name)
{
    std::string e(kEepromSize, '\0');
    e[2] = static_cast<char>(model & 0xFF);
    e[3] = static_cast<char>(model >> 8);
    e.replace(4, serial.size(), serial);
    e.replace(20, name.size(), name);
    return e;
}

uint16_t modelOf(const std::string& eeprom)
{
    return eeprom.size() < 4 ? 0 : static_cast<uint16_t>(static_cast<uint8_t>(eeprom[2]) | static_cast<uint8_t>(eeprom[3]) << 8);
}

std::string text(const std::string& eeprom, size_t at, size_t size)
{
    if (eeprom.size() < at + size)
        return "(short)";
    const std::string field = eeprom.substr(at, size);
    return field.substr(0, field.find('\0'));
}

// A boot loader image as the board writes it into flash: length and load
// address (big endian), the image, then the metadata with its version.
std::string bootloaderImage(const std::string& version)
{
    const std::string body = "test boot loader " + version + std::string(1000, '\x5a');
    std::string image;
    for (uint32_t w : {static_cast<uint32_t>(body.size()), 0x40400000u})
        for (int shift = 24; shift >= 0; shift -= 8)
            image += static_cast<char>(w >> shift);
    return image + body + "<META><VERSION>" + version + "</VERSION></META>";
}

// Byte at offset of a sparse file ("" when the file is shorter).
std::string byteAt(const std::string& file, uint64_t offset)
{
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    return in.get(c) ? std::string(1, c) : std::string();
}

constexpr uint64_t kStaleMemOffset = 0x90000000ull;  // chip memory no layout writes

// A blank reset record, or the one a board program makes of a blank one at
// its start (time 0, code 0, AUTO, NTSC, nothing to report).
bool newRecord(const std::string& r)
{
    const std::string blank(kEepromSize, '\xFF');
    std::string made = blank;
    made.replace(0, 15, std::string(12, '\0') + "\x04\x02" + std::string(1, '\0'));
    return r == blank || r == made;
}

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t recordTime(const std::string& r)
{
    int64_t t = 0;
    if (r.size() >= 8)
        std::memcpy(&t, r.data(), 8);
    return t;
}

int32_t recordCode(const std::string& r)
{
    int32_t c = 0;
    if (r.size() >= 12)
        std::memcpy(&c, r.data() + 8, 4);
    return c;
}

class BoardRoots : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        ::unsetenv("WINDIR");
    }
    void TearDown() override
    {
        if (sim_)
            sim_->stop();
    }
    bool start(std::vector<std::string> args, bool programs)
    {
        args.insert(args.begin(), programs ? "--board-programs" : "--no-board-programs");
        sim_ = std::make_unique<kcap::test::Kcapsim>(root_.path());
        return sim_->start(args);
    }
    // A control command of the running kcapsim: its success, and its answer in *answer.
    bool ctl(const std::string& command, std::string* answer = nullptr) const
    {
        return sim_->control(command, answer);
    }
    std::string board(const std::string& processor) const { return root_.path() + "/boards/kcap" + processor; }
    // What an earlier run could have left in a board root: another model's
    // identity, a used reset record, another boot loader in flash, chip
    // memory and var/run content; and the user's input settings.
    void plantStale(const std::string& processor) const
    {
        const std::string b = board(processor);
        put(b + kIdentity, identity(0x8016, "STALE-SERIAL", "KCAP8016"));
        put(b + kReset, std::string(kEepromSize, '\x02'));
        put(b + kFlash, bootloaderImage("9.8.7.6"));
        put(b + "/var/run/left-over", "x");
        put(b + "/etc/inputs.conf", "3 absent\n");
        std::ofstream mem(b + "/dev/mem", std::ios::binary);
        mem.seekp(static_cast<std::streamoff>(kStaleMemOffset));
        mem.put('\x7e');
    }
    // The pid of function fn's running board program, or -1.
    pid_t program(unsigned fn) const
    {
        std::string status;
        ctl("status", &status);
        const std::regex re("^fn" + std::to_string(fn) + " .*board program ([0-9]+) running");
        std::stringstream ss(status);
        std::string line;
        std::smatch m;
        while (std::getline(ss, line))
            if (std::regex_search(line, m, re))
                return static_cast<pid_t>(std::stol(m[1]));
        return -1;
    }
    // The value of "bios" in fn's board program's environment ("(unset)" when
    // it has none, "(no program)" when none runs).
    std::string biosOf(unsigned fn) const
    {
        pid_t pid = -1;
        // A program just started may not have replaced the starting process yet.
        std::string env;
        eventually([&] {
            pid = program(fn);
            env = pid > 0 ? slurp("/proc/" + std::to_string(pid) + "/environ") : "";
            return env.find("KCAP_BOARD_ROOT=") != std::string::npos;
        });
        if (pid <= 0)
            return "(no program)";
        std::stringstream ss(env);
        std::string var;
        while (std::getline(ss, var, '\0'))
            if (var.rfind("bios=", 0) == 0)
                return var.substr(5);
        return "(unset)";
    }
    // Waits until the board program of board 0.0 has started its control
    // task for the n-th time in this root (from then on it records its stop).
    bool programUp(int n) const
    {
        return eventually([&] {
            const std::string log = slurp(root_.path() + "/kcapapp.0.0.log");
            int count = 0;
            for (size_t at = log.find("[kcap]Control task started"); at != std::string::npos;
                 at = log.find("[kcap]Control task started", at + 1))
                ++count;
            return count >= n;
        });
    }
    kcap::test::RunResult client(const std::vector<std::string>& steps) const
    {
        std::vector<std::string> argv{KCAP_C_CLIENT};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return kcap::test::run(argv, kRunMs, root_.path());
    }
    // kcapinfo: a new process of the library, which reads the boards' attributes anew.
    kcap::test::RunResult info() const { return kcap::test::run({KCAPINFO, "--wait", "60000"}, kRunMs, root_.path()); }

    kcap::test::TempRoot root_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
};

// ---- the first start ---------------------------------------------------------------------

struct FirstStart {
    const char* name;
    std::vector<std::string> board;    // kcapsim's --board option
    bool programs;
    uint16_t model;                    // what the identity EEPROMs name
    std::string serial;
    std::vector<std::string> processors;
};

class BoardFirstStart : public BoardRoots, public ::testing::WithParamInterface<FirstStart> {};

TEST_P(BoardFirstStart, IsTheBoardItsOptionsDescribeWhateverTheRootHeld)
{
    const FirstStart& c = GetParam();
    for (const auto& p : c.processors)
        plantStale(p);
    ASSERT_TRUE(start(c.board, c.programs)) << sim_->output();
    for (const auto& p : c.processors) {
        SCOPED_TRACE("processor " + p);
        const std::string b = board(p);
        const std::string id = slurp(b + kIdentity);
        ASSERT_EQ(id.size(), kEepromSize);
        EXPECT_EQ(modelOf(id), c.model);
        EXPECT_EQ(text(id, 4, 16), c.serial);
        char name[16];
        std::snprintf(name, sizeof name, "KCAP%04X", c.model);
        EXPECT_EQ(text(id, 20, 16), name);
        EXPECT_TRUE(newRecord(slurp(b + kReset))) << "a new board's reset record is blank (or what its program made of a blank one)";
        EXPECT_EQ(slurp(b + kFlash), slurp(b + kShippedImage)) << "a new board's flash holds the shipped boot loader";
        EXPECT_FALSE(slurp(b + kFlash).empty());
        EXPECT_EQ(byteAt(b + "/dev/mem", kStaleMemOffset), std::string(1, '\0')) << "chip memory of an earlier run";
        EXPECT_FALSE(fs::exists(b + "/var/run/left-over"));
        EXPECT_EQ(slurp(b + "/etc/inputs.conf"), "3 absent\n") << "the user's settings stay";
    }
    if (c.programs) {
        EXPECT_EQ(biosOf(0), KCAP_BOOTLOADER_VERSION);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kcapsim, BoardFirstStart,
    ::testing::Values(
        FirstStart{"Board8008WithPrograms", {"--board", "8008"}, true, 0x8008, "KC8008-0000", {"0.0"}},
        FirstStart{"Board8008Alone", {"--board", "8008"}, false, 0x8008, "KC8008-0000", {"0.0"}},
        FirstStart{"Board8032Alone", {"--board", "8032,serial=KC-0042"}, false, 0x8032, "KC-0042", {"0.0", "0.1"}},
        FirstStart{"IdentityOptionAlone", {"--board", "8008,identity=8016,serial=ID-1"}, false, 0x8016, "ID-1", {"0.0"}}),
    [](const ::testing::TestParamInfo<FirstStart>& i) { return std::string(i.param.name); });

// ---- restarts in a run, and the next run -------------------------------------------------

struct RestartCase {
    const char* name;
    bool programs;
};

class BoardRestarts : public BoardRoots, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(BoardRestarts, KeepTheResetRecordFlashAndIdentityOfTheModelAndRenewTheRest)
{
    const bool programs = GetParam().programs;
    ASSERT_TRUE(start({"--board", "8008,serial=KC-7"}, programs)) << sim_->output();
    const std::string b = board("0.0");
    const std::string kept = identity(0x8008, "HOST-WROTE", "KCAP8008");
    const std::string record = std::string(13, '\x05') + std::string(kEepromSize - 13, '\xFF');
    const std::string flash = bootloaderImage("1.2.3.4");

    const std::vector<std::vector<std::string>> restarts = {
        {"stop 0", "start 0"},
        {"reload"},
        {},  // the board program dies (as at a watchdog reset), then start 0
    };
    int starts = 1;
    for (size_t k = 0; k < restarts.size(); ++k) {
        SCOPED_TRACE("restart " + std::to_string(k));
        if (restarts[k].empty() && !programs)
            continue;
        if (programs) {
            ASSERT_TRUE(programUp(starts++));
        }
        if (restarts[k].empty()) {
            const pid_t pid = program(0);
            ASSERT_GT(pid, 0);
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
            ASSERT_TRUE(eventually([&] { return program(0) < 0; }));
        }
        // What the board keeps, as the host and the board program would have written it.
        put(b + kIdentity, kept);
        put(b + kReset, record);
        put(b + kFlash, flash);
        put(b + "/var/run/left-over", "x");
        {
            std::fstream mem(b + "/dev/mem", std::ios::binary | std::ios::in | std::ios::out);
            mem.seekp(static_cast<std::streamoff>(kStaleMemOffset));
            mem.put('\x7e');
        }
        std::vector<std::string> steps = restarts[k];
        if (steps.empty())
            steps = {"start 0"};
        const int64_t before = nowMs();
        for (const auto& command : steps) {
            std::string answer;
            ASSERT_TRUE(ctl(command, &answer)) << answer;
        }
        const std::string after = slurp(b + kReset);
        if (programs && !restarts[k].empty()) {
            // The board program recorded its clean stop, and the next one finds that record.
            EXPECT_GE(recordTime(after), before - 1000);
            EXPECT_EQ(recordCode(after), 0);
        } else {
            // Nothing stopped cleanly: the record is the one written before.
            EXPECT_EQ(after.substr(0, 13), record.substr(0, 13));
        }
        if (programs) {
            EXPECT_EQ(biosOf(0), "1.2.3.4") << "the boot loader in flash";
        }
        EXPECT_EQ(slurp(b + kIdentity), kept);
        EXPECT_EQ(slurp(b + kFlash), flash);
        EXPECT_EQ(byteAt(b + "/dev/mem", kStaleMemOffset), std::string(1, '\0'));
        EXPECT_FALSE(fs::exists(b + "/var/run/left-over"));
    }

    // An identity of another model is written again from the options.
    put(b + kIdentity, identity(0x8016, "OTHER", "KCAP8016"));
    ASSERT_TRUE(ctl("stop 0"));
    ASSERT_TRUE(ctl("start 0"));
    const std::string id = slurp(b + kIdentity);
    EXPECT_EQ(modelOf(id), 0x8008);
    EXPECT_EQ(text(id, 4, 16), "KC-7");
    EXPECT_EQ(slurp(b + kFlash), flash);

    // The next run starts a new board again.
    put(b + kIdentity, kept);
    ASSERT_EQ(sim_->stop(), 0);
    ASSERT_TRUE(start({"--board", "8008,serial=KC-9"}, programs)) << sim_->output();
    EXPECT_EQ(text(slurp(b + kIdentity), 4, 16), "KC-9");
    EXPECT_TRUE(newRecord(slurp(b + kReset)));
    EXPECT_EQ(slurp(b + kFlash), slurp(b + kShippedImage));
    if (programs) {
        EXPECT_EQ(biosOf(0), KCAP_BOOTLOADER_VERSION);
    }
}

INSTANTIATE_TEST_SUITE_P(Kcapsim, BoardRestarts,
                         ::testing::Values(RestartCase{"WithPrograms", true}, RestartCase{"Alone", false}),
                         [](const ::testing::TestParamInfo<RestartCase>& i) { return std::string(i.param.name); });

// ---- the identity the driver reads after a restart ---------------------------------------

// The serial at 4 of the identity EEPROM replaced, as a host's write of those 16 bytes does.
std::string withSerial(std::string eeprom, const std::string& serial)
{
    eeprom.replace(4, 16, serial + std::string(16 - serial.size(), '\0'));
    return eeprom;
}

// What a host writes, then the restart, then what a new process of the library finds: the
// board's attributes and capabilities ("serial X"), or, when the board's processors
// disagree, the library's error lines.
struct Round {
    // Through the library's kCAP_Utility_SetSerialNumber (every processor), into the identity
    // EEPROM of the first processor only, or a whole identity of model 0x8016 there.
    enum { SetSerialNumber, FirstProcessorOnly, OtherModel } write;
    std::string serial;
    std::vector<std::string> restart;  // control commands
    std::vector<std::string> found;
};

struct KeptIdentity {
    const char* name;
    std::string board;                 // kcapsim's --board option
    uint16_t model;                    // the model its identity EEPROMs name
    std::string serial;                // the options' serial
    std::vector<std::string> processors;
    std::vector<Round> rounds;
};

void PrintTo(const KeptIdentity& c, std::ostream* os) { *os << c.name; }

class IdentityAfterRestart : public BoardRoots, public ::testing::WithParamInterface<KeptIdentity> {};

TEST_P(IdentityAfterRestart, IsWhatTheBoardKeptAndNoneAtTheRunsFirstStart)
{
    const KeptIdentity& c = GetParam();
    // An earlier run's identity of the same model: the first start is the options' board all the same.
    for (const auto& p : c.processors)
        put(board(p) + kIdentity, identity(c.model, "EARLIER-RUN", "KCAP8008"));
    ASSERT_TRUE(start({"--board", c.board}, true)) << sim_->output();
    auto r = info();
    ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
    char ids[64];
    std::snprintf(ids, sizeof ids, "device 0x%04X serial ", c.model);
    EXPECT_NE(r.out.find(ids + c.serial + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  serial " + c.serial + "\n"), std::string::npos) << r.out;

    for (size_t k = 0; k < c.rounds.size(); ++k) {
        const Round& round = c.rounds[k];
        SCOPED_TRACE("round " + std::to_string(k));
        const std::string first = board(c.processors[0]) + kIdentity;
        switch (round.write) {
        case Round::SetSerialNumber:
            r = client({"init", "60000", "serial", "0", round.serial, "close"});
            ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
            ASSERT_NE(r.out.find("serial 0\n"), std::string::npos) << r.out;
            break;
        case Round::FirstProcessorOnly:
            put(first, withSerial(slurp(first), round.serial));
            break;
        case Round::OtherModel:
            put(first, identity(0x8016, round.serial, "KCAP8016"));
            break;
        }
        for (const auto& command : round.restart) {
            std::string answer;
            ASSERT_TRUE(ctl(command, &answer)) << command << ": " << answer;
        }
        r = info();
        for (const auto& line : round.found)
            EXPECT_NE((r.out + r.err).find(line), std::string::npos) << line << "\n" << r.out << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kcapsim, IdentityAfterRestart,
    ::testing::Values(
        // Both processors' EEPROMs written: both functions carry the new serial, one board.
        KeptIdentity{"Board8032Reloaded", "8032,serial=KC-0042", 0x8032, "KC-0042", {"0.0", "0.1"},
                     {{Round::SetSerialNumber, "KC-WRITTEN", {"reload"},
                       {"1 board(s)\n", "device 0x8032 serial KC-WRITTEN\n", "  serial KC-WRITTEN\n"}}}},
        // An identity of another model is not the board's: the options' stands again.
        KeptIdentity{"Board8008StoppedAndStarted", "8008,serial=KC-7", 0x8008, "KC-7", {"0.0"},
                     {{Round::SetSerialNumber, "KC-WRITTEN", {"stop 0", "start 0"},
                       {"device 0x8008 serial KC-WRITTEN\n", "  serial KC-WRITTEN\n"}},
                      {Round::OtherModel, "KC-OTHER", {"stop 0", "start 0"},
                       {"device 0x8008 serial KC-7\n", "  serial KC-7\n"}}}},
        // Each processor has its own EEPROM, and the library pairs an 0x8032's functions by
        // serial: one processor's new serial parts them.
        KeptIdentity{"Board8032OneProcessorWritten", "8032,serial=KC-0042", 0x8032, "KC-0042", {"0.0", "0.1"},
                     {{Round::FirstProcessorOnly, "KC-WRITTEN", {"stop 0", "stop 1", "start 0", "start 1"},
                       {"KCAP8032 ignoring non-matching serial number KC-WRITTEN\n",
                        "KCAP8032 ignoring non-matching serial number KC-0042\n", "kCAP_System_Init: 3 "}}}}),
    [](const ::testing::TestParamInfo<KeptIdentity>& i) { return std::string(i.param.name); });

// ---- the boot loader version an application sees ----------------------------------------

TEST_F(BoardRoots, TheBoardReportsTheBootLoaderInItsFlashAfterAnUpdateAndARestart)
{
    ASSERT_TRUE(start({"--board", "8008"}, true)) << sim_->output();
    const std::string b = board("0.0");
    const std::string shipped = std::string("bootloader=") + KCAP_BOOTLOADER_VERSION;

    auto r = client({"init", "20000", "caps", "0", "bootinfo", "0", "close"});
    ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_NE(r.out.find("caps 0 firmware=" KCAP_FIRMWARE_VERSION " " + shipped), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("bootinfo 0 running=") + KCAP_BOOTLOADER_VERSION + " image=" +
                         KCAP_BOOTLOADER_VERSION),
              std::string::npos)
        << r.out;

    // A newer image in the root filesystem: the update writes it, and the
    // board reports it once it has started again.
    put(b + kShippedImage, bootloaderImage("1.9.0.1"));
    r = client({"init", "20000", "bootupdate", "0", "0", "caps", "0", "close"});
    ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_NE(r.out.find("bootupdate 0"), std::string::npos) << r.out;
    EXPECT_EQ(slurp(b + kFlash), bootloaderImage("1.9.0.1"));
    ASSERT_TRUE(ctl("stop 0"));
    ASSERT_TRUE(ctl("start 0"));
    r = client({"init", "20000", "caps", "0", "close"});
    ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_NE(r.out.find("bootloader=1.9.0.1"), std::string::npos) << r.out;

    // A flash without a boot loader: "bios" is unset and the board says 0.0.0.0.
    ASSERT_TRUE(ctl("stop 0"));
    fs::remove(b + kFlash);
    ASSERT_TRUE(ctl("start 0"));
    EXPECT_EQ(biosOf(0), "(unset)");
    r = client({"init", "20000", "caps", "0", "close"});
    ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_NE(r.out.find("bootloader=0.0.0.0"), std::string::npos) << r.out;
}

}  // namespace
