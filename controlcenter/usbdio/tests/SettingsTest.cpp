// The settings file: slots, names and limits, administrator rights, a killed writer.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "SimFixture.h"
#include "usbdio/IniFile.h"
#include "usbdio/UsbDioError.h"
#include "usbdio/UsbDioSettings.h"

namespace usbdiotest {
namespace {

// Checks how device names and limits are stored in the settings file, found again by serial, and
// protected from missing rights and from a writer that dies halfway. Each test gets its own
// temporary Windows directory through SimEnvironment, which also grants administrator rights; no
// simulator is started. Tests go through the settings functions on one side and look at the raw
// file through Put and File on the other, so both the values and their text form are pinned down.
class UsbDioSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { m_env = std::make_unique<SimEnvironment>(); }
    void TearDown() override { m_env.reset(); }

    void Put(const std::string& text) { std::ofstream(m_env->SettingsPath(), std::ios::binary) << text; }
    std::string File() { return ReadFile(m_env->SettingsPath()); }

    std::unique_ptr<SimEnvironment> m_env;
};

// Gives each row a different limit, so that two rows swapped in writing or reading would show.
// With base 3, row 12 gets 15.
UsbDioDeviceSettings Sample(const std::string& name, int base)
{
    UsbDioDeviceSettings s;
    s.name = name;
    for (int row = 0; row < kUsbDioRowCount; ++row) {
        s.limits[row] = base + row;
    }
    return s;
}

TEST_F(UsbDioSettingsTest, NameAndAllLimitsRoundTrip)
{
    const UsbDioDeviceSettings written = Sample("Rack 7 / left", 3);
    ASSERT_EQ(UsbDioWriteDeviceSettings(4, written), 0);
    // Starts from wrong values so that a field the read leaves untouched fails the comparison.
    UsbDioDeviceSettings read = Sample("stale", 99);
    EXPECT_EQ(UsbDioReadDeviceSettings(4, read), 0);
    EXPECT_EQ(read.name, written.name);
    for (int row = 0; row < kUsbDioRowCount; ++row) {
        EXPECT_EQ(read.limits[row], written.limits[row]) << UsbDioIoTypeName(row);
    }
    // Each row's key as the file shows it.
    const std::string file = File();
    EXPECT_NE(file.find("[device4]"), std::string::npos);
    EXPECT_NE(file.find("name=Rack 7 / left"), std::string::npos);
    EXPECT_NE(file.find("poe_maxpower=15"), std::string::npos);

    // The two-limit form.
    ASSERT_EQ(UsbDioWriteSlotSettings(5, 6, 2, 12345, "Small"), 0);
    int inputs = 0;
    int outputs = 0;
    int found = 0;
    std::string name;
    EXPECT_EQ(UsbDioReadSlotSettings(5, inputs, outputs, found, name), 0);
    EXPECT_EQ(inputs, 6);
    EXPECT_EQ(outputs, 2);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(name, "Small");
    UsbDioReadDeviceSettings(5, read);
    // The short form stores no limit for the other rows, so a full read gives their default -1.
    EXPECT_EQ(read.limits[UsbDioButtons], -1);
}

TEST_F(UsbDioSettingsTest, NoWriteWithoutAdministratorRights)
{
    Put("; kept as it is\n[device0]\nserial=A\nname = Old\n");
    const std::string before = File();
    // The rights are looked up anew on each call, so changing the variable takes effect within the
    // running process. The fixture removes it afterwards.
    setenv("KCAP_SIM_ADMIN", "0", 1);
    EXPECT_FALSE(IsUserAdministrator());
    EXPECT_EQ(UsbDioWriteDeviceSettings(0, Sample("New", 1)), -104);
    EXPECT_EQ(UsbDioWriteSlotSettings(0, 1, 1, 0, "New"), -104);
    EXPECT_EQ(File(), before);
    // Without a file none is made.
    std::remove(m_env->SettingsPath().c_str());
    EXPECT_EQ(UsbDioWriteDeviceSettings(0, Sample("New", 1)), -104);
    EXPECT_FALSE(fs::exists(m_env->SettingsPath()));
    setenv("KCAP_SIM_ADMIN", "1", 1);
    EXPECT_TRUE(IsUserAdministrator());
}

TEST_F(UsbDioSettingsTest, FailedWriteIsReported)
{
    // The Windows directory cannot take the file.
    fs::create_directory(m_env->SettingsPath());
    EXPECT_EQ(UsbDioWriteDeviceSettings(0, Sample("x", 1)), -104);
}

TEST_F(UsbDioSettingsTest, ReadsAndSearches)
{
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file
        const char* serial;
        // The expected slot, or -1 if none matches. Slots 0 to 9 are tried in number order, not in
        // file order, so device1 wins over a device5 that stands above it. Serials must match in
        // case and length.
        int slot;
    } const cases[] = {
        {"no file: no slot", nullptr, "A", -1},
        {"exact match", "[device3]\nserial=A\n", "A", 3},
        {"case and length count", "[device0]\nserial=a\n[device1]\nserial=AA\n[device2]\nserial=A\n", "A", 2},
        {"first of two", "[device5]\nserial=A\n[device1]\nserial=A\n", "A", 1},
        {"device10 is never searched", "[device10]\nserial=A\n", "A", -1},
        {"-1 finds the first slot without serial", "[device0]\nserial=X\n[device1]\nname=n\n", "-1", 1},
        {"-1 in an empty file is slot 0", "", "-1", 0},
        {"blanks around the value do not count", "[device6]\nserial =  A  \n", "A", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away the file of the case before, which the case without a file depends on.
        std::remove(m_env->SettingsPath().c_str());
        if (c.file != nullptr) {
            Put(c.file);
        }
        EXPECT_EQ(UsbDioFindDeviceSlot(c.serial), c.slot);
    }
    // Missing file, section or key: the defaults; slot -1 reads section device-1.
    std::remove(m_env->SettingsPath().c_str());
    // Filled with other values first, to show that defaults overwrite what the caller passed in
    // rather than leaving it.
    UsbDioDeviceSettings s = Sample("x", 5);
    UsbDioReadDeviceSettings(0, s);
    EXPECT_EQ(s.name, "");
    for (int limit : s.limits) {
        EXPECT_EQ(limit, -1);
    }
    Put("[device-1]\nname=minus one\ninputs=2\n");
    // A slot of -1, which is also what a failed search returns, is not refused: it is formatted
    // into the section name like any other number.
    UsbDioReadDeviceSettings(-1, s);
    EXPECT_EQ(s.name, "minus one");
    EXPECT_EQ(s.limits[UsbDioInputs], 2);
    EXPECT_EQ(UsbDioSectionName(-1), "device-1");
    EXPECT_EQ(UsbDioSectionName(12), "device12");
}

TEST_F(UsbDioSettingsTest, TypeNames)
{
    // In row order. These names are also the keys in the settings file, so changing one would
    // orphan the limits already stored under it.
    const char* names[] = {"inputs",     "outputs",    "buttons",     "psalarms",    "raidleds",
                           "watchdog",   "poe_enable", "poe_reset",   "poe_status",  "poe_voltage",
                           "poe_current", "poe_temperature", "poe_maxpower"};
    for (int row = 0; row < kUsbDioRowCount; ++row) {
        EXPECT_STREQ(UsbDioIoTypeName(row), names[row]);
    }
    EXPECT_STREQ(UsbDioIoTypeName(13), "Unknown IO Type");
    EXPECT_STREQ(UsbDioIoTypeName(-1), "Unknown IO Type");
}

TEST_F(UsbDioSettingsTest, IniFileValues)
{
    IniFile ini(kUsbDioSettingsFile);
    const std::string long300(300, 'v');
    ASSERT_TRUE(ini.WriteString("s", "long", long300));
    // Reading returns at most 255 characters and drops the rest without an error.
    EXPECT_EQ(ini.ReadString("s", "long", ""), std::string(255, 'v'));
    ASSERT_TRUE(ini.WriteInt("s", "minus", -1));
    EXPECT_NE(File().find("minus=-1"), std::string::npos);
    // Parsing skips leading blanks, takes one sign and stops at the first character that is not a
    // digit: 12abc gives 12 and 0x10 gives 0. With no digits at the start, or a number too large
    // for an int, the default 42 comes back.
    struct Case {
        const char* text;  // nullptr: key missing
        int expect;
    } const cases[] = {
        {nullptr, 42}, {"7", 7}, {"-1", -1}, {"  12", 12}, {"12abc", 12}, {"abc", 42},
        {"", 42},      {"+3", 3}, {"- 3", 42}, {"99999999999", 42}, {"0x10", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(missing)");
        if (c.text != nullptr) {
            ASSERT_TRUE(ini.WriteString("n", "k", c.text));
        } else {
            // A null value deletes the key, so that the read meets a missing key rather than an
            // empty one.
            ASSERT_TRUE(WritePrivateProfileStringA("n", "k", nullptr, kUsbDioSettingsFile));
        }
        EXPECT_EQ(ini.ReadInt("n", "k", 42), c.expect);
    }
    // Exists and Remove take the name as a path.
    const std::string path = m_env->SettingsPath();
    EXPECT_FALSE(ini.Exists()) << "a bare name is looked for where the process runs";
    // With the full path set, Exists and Remove look at the same file that the reads and writes
    // above used under its bare name.
    EXPECT_TRUE(ini.SetPath(path));
    EXPECT_TRUE(ini.Exists());
    EXPECT_EQ(ini.ReadInt("s", "minus", 0), -1);
    EXPECT_TRUE(ini.Remove());
    EXPECT_FALSE(ini.Exists());
    EXPECT_FALSE(ini.Remove());
}

// Renders what a complete write of one version gives, line by line.
std::set<std::string> Lines(const UsbDioDeviceSettings& s)
{
    // One section line, one name line and 13 limits make the 15 lines that the killed-writer test
    // counts.
    std::set<std::string> lines{"[device0]", "name=" + s.name};
    for (int row = 0; row < kUsbDioRowCount; ++row) {
        lines.insert(std::string(UsbDioIoTypeName(row)) + "=" + std::to_string(s.limits[row]));
    }
    return lines;
}

TEST_F(UsbDioSettingsTest, KilledWriterLeavesAWholeFile)
{
    // The names differ in length, so the file grows and shrinks with each write and leftovers of a
    // longer version would show up as a broken line.
    const UsbDioDeviceSettings a = Sample(std::string(200, 'a'), 100);
    const UsbDioDeviceSettings b = Sample(std::string(180, 'b'), 200);
    // Makes the file complete before the first fork, so a child killed before it has written
    // anything still leaves 15 lines.
    ASSERT_EQ(UsbDioWriteDeviceSettings(0, a), 0);
    // Holds the lines of both versions together. A file with some keys from a and others from b
    // passes; a cut or garbled line does not.
    std::set<std::string> allowed = Lines(a);
    for (const std::string& line : Lines(b)) {
        allowed.insert(line);
    }
    std::mt19937 rng(5);
    for (int round = 0; round < 25; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop except by being killed, so it cannot run the
            // fixture's teardown, which would delete the directory the parent still uses.
            for (;;) {
                UsbDioWriteDeviceSettings(0, b);
                UsbDioWriteDeviceSettings(0, a);
            }
        }
        // Waits between 1 and 21 ms, so the kill lands at a different point of the writing in each
        // round.
        usleep(1000 + rng() % 20000);
        kill(child, SIGKILL);
        // Makes sure the child is gone before the file is read, and leaves no zombie behind.
        waitpid(child, nullptr, 0);
        // Every line whole and from one of the two versions; every key there once.
        std::istringstream in(File());
        std::string line;
        size_t count = 0;
        while (std::getline(in, line)) {
            // Lines may end in CR LF, and getline removes only the LF.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            ASSERT_TRUE(allowed.count(line) == 1) << "round " << round << ": " << line.substr(0, 40);
            ++count;
        }
        ASSERT_EQ(count, 15u) << "round " << round;
        UsbDioDeviceSettings read;
        // The library must be able to read the file after the kill as well. The name has to be one
        // of the two in full, not a shortened one.
        UsbDioReadDeviceSettings(0, read);
        EXPECT_TRUE(read.name == a.name.substr(0, 255) || read.name == b.name);
    }
}

}  // namespace
}  // namespace usbdiotest
