// Each program's command line as a user meets it: --help prints the usage on
// standard output and exits 0, without a display or a board root; a bad
// option or argument is named on standard error with a hint to --help and
// exit status 2, before the program does anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kcapsim_harness.h"

namespace {

struct Case {
  const char* program;  // path of the built program; null: not built here
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string out;  // standard output begins with this
  std::string err;  // standard error is exactly this
};

std::string Bad(const std::string& name, const std::string& what) {
  return name + ": " + what + "\nTry '" + name + " --help'.\n";
}

#ifdef KCAP_MFWUSECASE
const char* const kMfwusecase = KCAP_MFWUSECASE;
#else
const char* const kMfwusecase = nullptr;
#endif
#ifdef KCAP_CONTROLCENTER
const char* const kControlCenter = KCAP_CONTROLCENTER;
#else
const char* const kControlCenter = nullptr;
#endif

std::vector<Case> Cases() {
  const char* cc = "kCAPControlCenter";
  return {
      {KCAP_RINGDEMO, "kcap-ringdemo", {"--help"}, 0, "usage: kcap-ringdemo [--records N] [--seed S]\n", ""},
      {KCAP_RINGDEMO, "kcap-ringdemo", {"--bogus"}, 2, "", Bad("kcap-ringdemo", "unknown option --bogus")},
      {KCAP_RINGDEMO, "kcap-ringdemo", {"--records"}, 2, "", Bad("kcap-ringdemo", "option --records needs a value")},
      {KCAP_RINGDEMO, "kcap-ringdemo", {"--seed", "7x"}, 2, "",
       Bad("kcap-ringdemo", "option --seed takes a number, not '7x'")},
      {KCAP_RINGDEMO, "kcap-ringdemo", {"--records", "0"}, 2, "",
       Bad("kcap-ringdemo", "--records must be 1..4294967295")},
      {KCAP_XSHOT, "xshot", {"--help"}, 0, "usage: xshot [--display :N] [--title TEXT] [--wait MS] OUT.ppm\n", ""},
      {KCAP_XSHOT, "xshot", {"--bogus"}, 2, "", Bad("xshot", "unknown option --bogus")},
      {KCAP_XSHOT, "xshot", {"a.ppm", "b.ppm"}, 2, "", Bad("xshot", "one output file only, not a.ppm and b.ppm")},
      {KCAP_XSHOT, "xshot", {"--wait", "soon", "a.ppm"}, 2, "",
       Bad("xshot", "option --wait takes milliseconds, not 'soon'")},
      {KCAP_XSHOT, "xshot", {}, 2, "", Bad("xshot", "no output file")},
      {KCAP_USBDIOSIM, "usbdiosim", {"--help"}, 0, "usage: usbdiosim [--root DIR] [--module SPEC]... [--modules FILE]\n",
       ""},
      {KCAP_USBDIOSIM, "usbdiosim", {"--bogus"}, 2, "", Bad("usbdiosim", "unknown option --bogus")},
      {KCAP_USBDIOSIM, "usbdiosim", {"list"}, 2, "", Bad("usbdiosim", "unexpected argument list")},
      {KCAP_USBDIOSIM, "usbdiosim", {"--ctl"}, 2, "", Bad("usbdiosim", "option --ctl needs a value")},
      {kMfwusecase, "mfwusecase", {"--help"}, 0, "usage: mfwusecase [--usecase=N]", ""},
      {kMfwusecase, "mfwusecase", {"--bogus"}, 2, "", Bad("mfwusecase", "unknown option --bogus")},
      {kMfwusecase, "mfwusecase", {"--usecase=0", "--bogus=1"}, 2, "", Bad("mfwusecase", "unknown option --bogus")},
      {kMfwusecase, "mfwusecase", {"--usecase"}, 2, "",
       Bad("mfwusecase", "option --usecase needs a value (--usecase=...)")},
      {kMfwusecase, "mfwusecase", {"--assert-wait=1"}, 2, "", Bad("mfwusecase", "option --assert-wait takes no value")},
      {kMfwusecase, "mfwusecase", {"0"}, 2, "", Bad("mfwusecase", "unexpected argument 0")},
      {kControlCenter, cc, {"--help"}, 0, "usage: kCAPControlCenter [--display DISPLAY]\n", ""},
      {kControlCenter, cc, {"--bogus"}, 2, "", Bad(cc, "unknown option --bogus")},
      {kControlCenter, cc, {"board0"}, 2, "", Bad(cc, "unexpected argument board0")},
      {kControlCenter, cc, {"--display"}, 2, "", Bad(cc, "option --display needs a value")},
  };
}

TEST(ProgramCommandLines, HelpPrintsTheUsageAndABadOptionIsNamed) {
  // No display, no board root, a sim root and a working folder of the test's own.
  kcap::test::TempRoot root;
  const std::string work = root.path() + "/work";
  std::filesystem::create_directories(work);
  for (const Case& c : Cases()) {
    if (c.program == nullptr) continue;
    std::string line = c.name;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "-u", "KCAP_BOARD_ROOT", "-u", "USBDIOSIM_ROOT",
                                     "-C", work, "KCAP_SIM_ROOT=" + root.path(), c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const kcap::test::RunResult r = kcap::test::run(argv, 60000, root.path());
    EXPECT_TRUE(r.exitedWith(c.exitCode)) << "wait status " << r.status << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err);
  }
  // Nothing was made in the working folder (no output file, no var/, no logs).
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

}  // namespace
