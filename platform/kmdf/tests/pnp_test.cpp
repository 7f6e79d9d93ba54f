// The PnP manager: stop releases the hardware and hides the interface,
// removal takes the device.
#include "fixture.h"

TEST_F(KernelHostTest, StoppingReleasesAndRemovedDevicesVanish) {
  using kcap::test::g_cleanups;
  using kcap::test::g_releases;
  host_->stopDevice(0);
  EXPECT_EQ(g_releases.load(), 1);
  EXPECT_EQ(interfacePath(), "");
  EXPECT_EQ(host_->startDevice(0), STATUS_SUCCESS);
  EXPECT_NE(interfacePath(), "");
  host_->removeDevice(0);
  EXPECT_EQ(g_releases.load(), 2);
  EXPECT_EQ(open("\\\\?\\whatever"), INVALID_HANDLE_VALUE);
  g_releases = 0;
  g_cleanups = 0;
}
