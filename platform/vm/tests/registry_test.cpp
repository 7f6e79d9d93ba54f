// The registry file: case-insensitive paths, values, volatile keys.
#include "root_dir.h"
#include "kcap/sim/registry.h"

namespace kcap::test {
namespace {

// Checks one registry under a temporary root in two steps. A value written under one spelling of a
// key path is read back under another, then a key created as volatile disappears at
// clearVolatile() while the ordinary key made first keeps its value.
TEST(Registry, PathsOfBothSpellingsMeetAndVolatileKeysGoAtStart) {
  RootDir root;
  sim::Registry reg(root.path());
  // Starts as true, so the check below passes only if createKey() itself wrote false.
  bool existed = true;
  ASSERT_TRUE(reg.createKey("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kcap\\Parameters", false, &existed));
  EXPECT_FALSE(existed);
  ASSERT_TRUE(reg.setString("HKLM\\SYSTEM\\CurrentControlSet\\services\\kcap\\Parameters", "FwFilesys", "/x/rootfs.img"));
  sim::RegValue v;
  ASSERT_TRUE(reg.getValue("hkey_local_machine\\system\\currentcontrolset\\SERVICES\\KCAP\\parameters", "fwfilesys", &v));
  EXPECT_EQ(v.type, sim::kRegSz);
  EXPECT_EQ(std::string(v.data.begin(), v.data.end()), "/x/rootfs.img");

  std::string region = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\kcap\\Region";
  ASSERT_TRUE(reg.createKey(region, true, &existed));
  sim::RegValue bin;
  bin.type = sim::kRegBinary;
  bin.data = {1, 2, 3};
  ASSERT_TRUE(reg.setValue(region, "region.0", bin));
  // Creating a key that exists still succeeds and leaves its values alone: region.0 can be deleted
  // afterwards, but only once.
  ASSERT_TRUE(reg.createKey(region, true, &existed));
  EXPECT_TRUE(existed);
  EXPECT_TRUE(reg.deleteValue(region, "region.0"));
  EXPECT_FALSE(reg.deleteValue(region, "region.0"));
  ASSERT_TRUE(reg.setValue(region, "region.1", bin));
  reg.clearVolatile();
  EXPECT_FALSE(reg.keyExists(region));
  EXPECT_FALSE(reg.getValue(region, "region.1", &v));
  EXPECT_TRUE(reg.getValue("HKLM\\SYSTEM\\CurrentControlSet\\Services\\kcap\\Parameters", "FwFilesys", &v));
}

}  // namespace
}  // namespace kcap::test
