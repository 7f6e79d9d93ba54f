// Enumeration in plug-in order and the location string from the sysfs tree.
#include <unistd.h>

#include <fstream>

#include "SimFixture.h"
#include "usbdio/UsbDioTransport.h"

namespace usbdiotest {
namespace {

// Checks that modules are listed by their place in the USB tree, and how that place is written as
// a location string. The order tests add modules and compare what Enumerate() returns, while the
// location tests turn the node named by Add() into a path and ask for its location directly. The
// last tests hand in paths and links that must give no location.
class UsbDioEnumerationTest : public SimTest {
protected:
    std::vector<std::string> Enumerate()
    {
        std::vector<std::string> serials;
        EXPECT_EQ(EnumerateUsbDioDevices(UsbDioProductIds, serials), 0);
        return serials;
    }
};

TEST_F(UsbDioEnumerationTest, PortOrderWhateverTheSerials)
{
    // Plugged in: port 2 first, serials against the port order.
    Add("serial=AAA port=2");
    Add("serial=ZZZ port=1");
    EXPECT_EQ(Enumerate(), (std::vector<std::string>{"ZZZ", "AAA"}));
}

TEST_F(UsbDioEnumerationTest, LevelByLevelOrder)
{
    // A module without a location comes first. The others are compared level by level from the
    // controller down: ports 2.5 and 2.7 come before 3.1, and that before 4, although it lies
    // deeper. Bus 2 follows all of bus 1, and controller 1a.0 follows the default 14.0.
    Add("serial=HUB-3-1 port=3.1");
    Add("serial=ROOT-4 port=4");
    Add("serial=HUB-2-7 port=2.7");
    Add("serial=HUB-2-5 port=2.5");
    Add("serial=BUS2-1 bus=2 port=1");
    Add("serial=OTHER-CONTROLLER pci=1a.0 port=1");
    Add("serial=NOWHERE location=none");
    EXPECT_EQ(Enumerate(), (std::vector<std::string>{"NOWHERE", "HUB-2-5", "HUB-2-7", "HUB-3-1", "ROOT-4", "BUS2-1",
                                                     "OTHER-CONTROLLER"}));
}

TEST_F(UsbDioEnumerationTest, SerialUnderTwoProductsOnceWithoutSerialNever)
{
    // DUP is found under two products but listed once. The module without a serial and the one
    // with a product outside the list are left out.
    Add("serial=DUP pid=0xF2F1 port=1");
    Add("serial=DUP pid=0xF306 port=2");
    Add("noserial=1 port=3");
    Add("serial=OTHER pid=0x1234 port=4");
    Add("serial=LAST pid=0xF713 port=5");
    EXPECT_EQ(Enumerate(), (std::vector<std::string>{"DUP", "LAST"}));
    // The list is appended to.
    std::vector<std::string> serials{"KEEP"};
    // The lower half of the id is the product F306, which only the second DUP has.
    EnumerateUsbDioDevices({0x04D8F306}, serials);
    EXPECT_EQ(serials, (std::vector<std::string>{"KEEP", "DUP"}));
}

TEST_F(UsbDioEnumerationTest, LocationFromTheSysfsTree)
{
    // Each level is eight hex digits and a dot. Controller 14.0 gives 00140000, device before
    // function, then come the bus and one group for each port, so port 3.1.4 adds three groups.
    struct Case {
        const char* spec;
        const char* location;  // nullptr: none
    } const cases[] = {
        {"serial=L1 port=1", "00140000.00000001.00000001."},
        // Hubs give their ports; the interface and HID nodes nothing.
        {"serial=L2 port=3.1.4", "00140000.00000001.00000003.00000001.00000004."},
        // A controller behind a bridge: both PCI functions count.
        {"serial=L3 pci=1c.4,00.1 bus=3 port=2", "001c0004.00000001.00000003.00000002."},
        {"serial=L4 location=none", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        const std::string node = Add(c.spec);
        const std::optional<std::string> location = HidDeviceLocation(m_sim->NodePath(node));
        if (c.location == nullptr) {
            EXPECT_FALSE(location.has_value());
        } else {
            ASSERT_TRUE(location.has_value());
            EXPECT_EQ(*location, c.location);
            usbdiosim::ModuleSpec spec;
            std::string error;
            ASSERT_TRUE(usbdiosim::ParseSpec(c.spec, &spec, &error));
            // The simulator works out the string from the spec alone, a second check beside the
            // written one.
            EXPECT_EQ(*location, usbdiosim::ExpectedLocation(spec));
        }
    }
    // Paths that are no device node of a tree.
    EXPECT_FALSE(HidDeviceLocation("hidraw0").has_value());
    EXPECT_FALSE(HidDeviceLocation(m_env->Root() + "/hidraw0").has_value());
    EXPECT_FALSE(HidDeviceLocation(m_env->Root() + "/dev/hidraw99").has_value());
    EXPECT_FALSE(HidDeviceLocation(m_env->Root() + "/dev/").has_value());
    EXPECT_FALSE(HidDeviceLocation(m_env->Root() + "/dev/..").has_value());
}

TEST_F(UsbDioEnumerationTest, LinkOutsideTheDeviceTreeGivesNone)
{
    const std::string node = Add("serial=L5 port=1");
    const std::string link = m_env->Root() + "/sys/class/hidraw/" + node;
    // The old link has to go first, since symlink() fails on an existing name.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    fs::create_directories(m_env->Dir() / "elsewhere" / "1-1");
    ASSERT_EQ(::symlink((m_env->Dir() / "elsewhere" / "1-1").c_str(), link.c_str()), 0);
    // Written through the link, so the new target has a device entry. Its directory is also named
    // like a USB port, which leaves its place outside the device tree as the reason for refusal.
    std::ofstream(link + "/device");
    EXPECT_FALSE(HidDeviceLocation(m_sim->NodePath(node)).has_value());
}

}  // namespace
}  // namespace usbdiotest
