// The real program seen through Xlib, as a user meets it: its window, a
// screenshot, the close box; a second copy; the board search held by a board
// that does not answer; simulated USB modules through the stand-in HID library.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "gui_support.h"
#include "usbdiosim/Simulator.h"

using namespace cctest;

namespace {

const char* const kTitle = "kCAP Control Center";

std::string Program() { return KCAP_CONTROLCENTER; }

}  // namespace

TEST(RealProgram, OpensItsWindowAndEndsWithZeroOnTheCloseBox) {
  Environment env;
  ASSERT_TRUE(env.start(SimOptions())) << env.error;
  kcap::test::Child app;
  ASSERT_TRUE(app.start({Program()}, env.root() + "/app.out", env.root() + "/app.err"));
  kcap::xdriver::Connection x(env.display());
  ASSERT_TRUE(x.ok());
  kcap::xdriver::WindowInfo w;
  ASSERT_TRUE(x.waitForTitle(kTitle, 90000, &w)) << app.err();
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 850);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  kcap::xdriver::Image shot = x.grabWindow(w);
  ASSERT_FALSE(shot.empty());
  EXPECT_TRUE(shot.writePpm(env.root() + "/window.ppm"));
  // Panels, texts, black tiles and red labels: far more than a blank window.
  EXPECT_GT(shot.colours(0, 0, shot.width, shot.height), 8u);
  EXPECT_TRUE(x.findByTitle("kCAP Board Search Progress").empty() ||
              !x.findByTitle("kCAP Board Search Progress")[0].viewable);
  ASSERT_TRUE(x.sendDeleteWindow(w.id));
  const int status = app.wait(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << app.err();
  const std::string log = env.sdkLog();
  const auto request = log.find("Requesting SDK CLOSE ...");
  const auto done = log.find("SDK CLOSE completed.");
  EXPECT_NE(request, std::string::npos);
  EXPECT_NE(done, std::string::npos);
  EXPECT_LT(request, done);
}

TEST(RealProgram, ASecondCopyGetsGeneralFailureWhileTheFirstGoesOn) {
  Environment env;
  SimOptions o;
  o.args = {"--board", "8008"};
  ASSERT_TRUE(env.start(o)) << env.error;
  kcap::test::Child first;
  ASSERT_TRUE(first.start({Program()}, env.root() + "/first.out", env.root() + "/first.err"));
  kcap::xdriver::Connection x(env.display());
  kcap::xdriver::WindowInfo w;
  ASSERT_TRUE(x.waitForTitle(kTitle, 90000, &w));

  InProcessApp second;
  ASSERT_TRUE(second.start());
  ASSERT_EQ(second.answers.boxes.size(), 1u);
  EXPECT_EQ(second.answers.boxes[0].message, "kCAP Initialization failed:\nSDK function general failure");
  EXPECT_TRUE(second.pumpUntil([&] { return second.frame() == nullptr; }, 10000));
  second.stop();

  // The first still runs and shows its window.
  int ignored = 0;
  EXPECT_EQ(::waitpid(first.pid(), &ignored, WNOHANG), 0) << "the first copy ended";
  EXPECT_TRUE(x.waitForTitle(kTitle, 1000, &w));
  ASSERT_TRUE(x.sendDeleteWindow(w.id));
  const int status = first.wait(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Pure green pixels (a USB input's "Yes") in a rectangle of a screenshot.
size_t GreenPixels(const kcap::xdriver::Image& shot, int x0, int y0, int w, int h) {
  size_t n = 0;
  for (int y = y0; y < y0 + h && y < shot.height; ++y)
    for (int x = x0; x < x0 + w && x < shot.width; ++x) {
      const uint8_t* p = &shot.rgb[(size_t(y) * shot.width + x) * 3];
      n += p[0] == 0 && p[1] == 255 && p[2] == 0 ? 1 : 0;
    }
  return n;
}

TEST(RealProgram, DrivesSimulatedUsbModulesThroughTheStandInHidLibrary) {
  Environment env;
  SimOptions o;
  o.args = {"--board", "8008"};
  ASSERT_TRUE(env.start(o)) << env.error;
  ::setenv("USBDIOSIM_ROOT", (env.root() + "/usbdio").c_str(), 1);
  ::setenv("KCAP_SIM_ADMIN", "1", 1);
  usbdiosim::Simulator modules(env.root() + "/usbdio");
  std::string error;
  ASSERT_TRUE(modules.Start(&error)) << error;
  for (const char* text : {"serial=R1 layout=0*8,1*4 values=1*12", "serial=R2 layout=0*16,1*8 values=1*24"}) {
    usbdiosim::ModuleSpec spec;
    ASSERT_TRUE(usbdiosim::ParseSpec(text, &spec, &error)) << error;
    ASSERT_FALSE(modules.Add(spec, &error).empty()) << error;
  }
  // The program as built, with the stand-in in front of the system's HID library.
  const char* old = std::getenv("LD_LIBRARY_PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("LD_LIBRARY_PATH", (std::string(KCAP_HIDAPI_STANDIN_DIR) + (saved.empty() ? "" : ":" + saved)).c_str(), 1);
  kcap::test::Child app;
  const bool started = app.start({Program()}, env.root() + "/app.out", env.root() + "/app.err");
  if (saved.empty()) ::unsetenv("LD_LIBRARY_PATH");
  else ::setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  ASSERT_TRUE(started);

  kcap::xdriver::Connection x(env.display());
  kcap::xdriver::WindowInfo w;
  ASSERT_TRUE(x.waitForTitle(kTitle, 90000, &w)) << app.err();
  // Both modules were probed at start-up and got their slots; the first one runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (modules.GetStats("R1").perCommand[6] < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(modules.GetStats("R1").perCommand[6], 2u) << app.err();
  EXPECT_EQ(modules.GetStats("R1").connections, 1);
  EXPECT_EQ(modules.GetStats("R2").connections, 0);
  EXPECT_GT(modules.GetStats("R2").perCommand[1], 0u);
  const std::string ini = ReadFile(env.root() + "/windows/usbdio.ini");
  EXPECT_NE(ini.find("serial=R1"), std::string::npos) << ini;
  EXPECT_NE(ini.find("serial=R2"), std::string::npos) << ini;

  // An input turned on shows as green text in the left column.
  kcap::xdriver::Image before = x.grabWindow(w);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(GreenPixels(before, 0, 0, 320, before.height), 0u);
  ASSERT_TRUE(modules.SetInput("R1", 2, 0));
  size_t green = 0;
  kcap::xdriver::Image after;
  for (int i = 0; i < 100 && green == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = x.grabWindow(w);
    green = after.empty() ? 0 : GreenPixels(after, 0, 0, 320, after.height);
  }
  EXPECT_GT(green, 0u);
  if (!after.empty()) {
    const char* dir = std::getenv("KCAP_GUI_SHOTS");
    EXPECT_TRUE(after.writePpm((dir != nullptr ? std::string(dir) : env.root()) + "/usbdio_program.ppm"));
  }

  // Closing the window releases the module.
  ASSERT_TRUE(x.sendDeleteWindow(w.id));
  const int status = app.wait(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << app.err();
  EXPECT_EQ(modules.GetStats("R1").connections, 0);
  ::unsetenv("USBDIOSIM_ROOT");
  ::unsetenv("KCAP_SIM_ADMIN");
}
