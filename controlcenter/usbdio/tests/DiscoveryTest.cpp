// Discovery: attached modules matched to settings slots, new ones recorded.
#include <fstream>

#include "SimFixture.h"
#include "usbdio/UsbDioDiscovery.h"

namespace usbdiotest {
namespace {

// Runs discovery against simulated modules and checks both of its results, the ordered list of
// serials and the settings file. Each case has its own environment and simulator: the file is
// written, modules are added and some held, and the administrator setting is made before discovery
// is called. The file with ten slots, all of absent modules of one type, serves the case where the
// type decides whether a slot can be taken over.
std::string TenSlotsOfType(const char* type)
{
    std::string text;
    for (int slot = 0; slot < 10; ++slot) {
        text += "[device" + std::to_string(slot) + "]\r\nserial=GONE" + std::to_string(slot) + "\r\ntype=" + type + "\r\n";
    }
    return text;
}

TEST(UsbDioDiscoveryTest, SlotsForAttachedModules)
{
    // A null file means that none exists, while an empty string makes an empty one. Held modules
    // cannot be opened by discovery, so their type stays unknown and is stored empty.
    struct Case {
        const char* name;
        const char* file;  // settings file before; nullptr: none
        std::vector<std::string> modules;
        std::vector<std::string> held;
        bool admin;
        std::vector<std::string> expect;
        bool unchanged;                  // the file byte for byte as before (or still missing)
        std::vector<std::string> lines;  // lines the file holds afterwards
    };
    // Kept in a variable that outlives the table, because a case stores only the pointer from
    // c_str().
    const std::string tenDio = TenSlotsOfType("DIO");
    // New modules get slots in port order, so A1 on port 1 takes slot 0 although B2 was added
    // first. The result then follows the slot numbers, and a module without a slot comes before
    // them. In the case without administrator rights, B2 matches the type of slot 0 and is listed
    // ahead of A1, although A1 has the lower port.
    const Case cases[] = {
        {"two new modules of one type into an empty file",
         "",
         {"serial=B2 port=2 type=DIO", "serial=A1 port=1 type=DIO"},
         {},
         true,
         {"A1", "B2"},
         false,
         {"[device0]", "serial=A1", "type=DIO", "[device1]", "serial=B2"}},
        {"no file: made with the new modules",
         nullptr,
         {"serial=A1 type=DIO"},
         {},
         true,
         {"A1"},
         false,
         {"[device0]", "serial=A1", "type=DIO"}},
        {"a stored slot is kept and nothing written",
         "[device3]\r\nserial=S3\r\ntype=DIO\r\nname=Third\r\n",
         {"serial=S3 type=DIO"},
         {},
         true,
         {"S3"},
         true,
         {}},
        {"stored slots order the result",
         "[device1]\r\nserial=P1\r\n[device0]\r\nserial=P0\r\n",
         {"serial=P1 port=1", "serial=P0 port=2"},
         {},
         true,
         {"P0", "P1"},
         true,
         {}},
        {"a type unlike every free slot gets none and comes first",
         tenDio.c_str(),
         {"serial=SAME port=1 type=DIO", "serial=ODD port=2 type=XYZ"},
         {},
         true,
         {"ODD", "SAME"},
         false,
         {"serial=SAME"}},
        {"a busy module with an empty type takes the first slot without type",
         "[device0]\r\nserial=GONE\r\ntype=DIO\r\n",
         {"serial=BUSY type=DIO"},
         {"BUSY"},
         true,
         {"BUSY"},
         false,
         {"[device1]", "serial=BUSY", "type="}},
        {"without administrator rights: the same result, the file unchanged",
         "[device0]\r\nserial=GONE\r\ntype=DIO\r\n",
         {"serial=B2 port=2 type=DIO", "serial=A1 port=1 type=XYZ", "serial=BUSY port=3"},
         {"BUSY"},
         false,
         {"B2", "A1", "BUSY"},
         true,
         {}},
        {"without administrator rights and file: none made",
         nullptr,
         {"serial=A1"},
         {},
         false,
         {"A1"},
         true,
         {}},
        {"a module that fails to open is left out",
         "",
         {"serial=GOOD port=1", "serial=BAD port=2 crc=bad", "serial=LEGACYBAD port=3 protocol=legacy crc=bad"},
         {},
         true,
         {"GOOD"},
         false,
         {"serial=GOOD"}},
        {"slots 0 to 9 taken: the next new module takes slot 10",
         "",
         {"serial=M0 port=1", "serial=M1 port=2", "serial=M2 port=3", "serial=M3 port=4", "serial=M4 port=5",
          "serial=M5 port=6", "serial=M6 port=7", "serial=M7 port=8", "serial=M8 port=9", "serial=M9 port=10",
          "serial=MA port=11"},
         {},
         true,
         {"M0", "M1", "M2", "M3", "M4", "M5", "M6", "M7", "M8", "M9", "MA"},
         false,
         {"[device10]", "serial=MA"}},
        {"no modules", "", {}, {}, true, {}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so no settings or modules carry over.
        SimEnvironment env;
        usbdiosim::Simulator sim(env.Root());
        ASSERT_TRUE(sim.Start());
        if (c.file != nullptr) {
            // Binary mode keeps the line ends as given, which the comparison byte for byte relies
            // on.
            std::ofstream(env.SettingsPath(), std::ios::binary) << c.file;
        }
        for (const std::string& spec : c.modules) {
            usbdiosim::ModuleSpec s;
            std::string error;
            ASSERT_TRUE(usbdiosim::ParseSpec(spec, &s, &error)) << error;
            ASSERT_FALSE(sim.Add(s, &error).empty()) << error;
        }
        for (const std::string& id : c.held) {
            ASSERT_TRUE(sim.Hold(id));
        }
        // Set in every case, with overwriting on, because the variable belongs to the process and
        // would otherwise keep the value of the case before.
        setenv("KCAP_SIM_ADMIN", c.admin ? "1" : "0", 1);
        // Kept apart from the content, so that a file newly created but empty counts as a change
        // too.
        const bool existed = fs::exists(env.SettingsPath());
        const std::string before = ReadFile(env.SettingsPath());

        // Discovery replaces the list, so the stale entry must be gone afterwards;
        // EnumerateUsbDioDevices() appends instead.
        std::vector<std::string> serials{"stale entry"};
        DiscoverUsbDioDevices(serials);
        EXPECT_EQ(serials, c.expect);

        if (c.unchanged) {
            EXPECT_EQ(fs::exists(env.SettingsPath()), existed);
            EXPECT_EQ(ReadFile(env.SettingsPath()), before);
        }
        const std::string after = ReadFile(env.SettingsPath());
        for (const std::string& line : c.lines) {
            // The line end is part of the search, so "type=" matches only where the type is empty,
            // not "type=DIO".
            EXPECT_NE(after.find(line + "\r\n"), std::string::npos) << line << " in\n" << after;
        }
        // The probe left nothing open: every module can be opened again.
        for (const std::string& serial : c.expect) {
            // Held modules would still be busy here, so they are passed over.
            if (std::find(c.held.begin(), c.held.end(), serial) != c.held.end()) {
                continue;
            }
            UsbDioDevice device;
            EXPECT_EQ(device.OpenBySerial(serial), 0) << serial;
        }
    }
}

}  // namespace
}  // namespace usbdiotest
