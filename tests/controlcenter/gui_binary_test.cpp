// The real program seen through Xlib, as a user meets it: its window, a
// screenshot, the close box; a second copy; the board search held by a board
// that does not answer.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "gui_support.h"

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
