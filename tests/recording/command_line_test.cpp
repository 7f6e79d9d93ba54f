// The command lines of the recording programs: --help and -h print the usage and
// succeed, a bad option or value is named with status 2, and an output that cannot be
// written is refused with status 1 before the library is opened (the sim root of each
// case is an empty folder of its own: no kcapsim serves it). Nothing is created.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kcapsim_harness.h"

namespace fs = std::filesystem;

namespace {

// Each row of a table is one run of a recording program in a fresh folder, with the exit status
// and both output streams it must give. The folder starts with one regular file, which also serves
// as the path that can't be a folder. The names in the folder are listed before and after the run,
// and the file's text is read back, so a refused command that created, removed or overwrote
// something is caught. $T stands for the folder in arguments and expected messages, since its path
// is known only at run time.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. what must not be empty, or the loop would find a match for ever.
std::string Replace(std::string s, const std::string& what, const std::string& with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

struct Case {
  std::vector<std::string> argv;  // $T: the case's folder, which holds the regular file "file"
  int status;
  // Empty means that standard output must stay empty, and mentions is then not looked at.
  std::string out;  // what standard output starts with
  std::string err;  // standard error, whole
  std::string mentions = "";  // a text the usage holds
};

}  // namespace

TEST(RecordingCommandLines, HelpBadOptionsAndOutputsThatAreNoFolder) {
  const std::string kcaprecord = KCAPRECORD, psrecord = PSRECORD;
  // These endings close the messages about bad options and values, with status 2. The refusals of
  // an output, with status 1, end in the system's error text instead.
  const std::string kUsage = "(kcaprecord -h for the options)\n", pUsage = "(psrecord -h for the options)\n";
  // The number rows take the nearest value outside a range: 0 seconds, channel 32, 31 frames,
  // quality 0. In "-s 3 -x" a good option comes first, so the error must name the later one.
  // "$T/file/x" is reported as x.ps, which shows that the ending is added before the write is
  // tried.
  const Case cases[] = {
      {{kcaprecord, "--help"}, 0, "usage: kcaprecord ", "", "bB_chCC_audio.wav"},
      {{kcaprecord, "-h"}, 0, "usage: kcaprecord ", "", "G.711 u-law"},
      {{kcaprecord, "--bogus"}, 2, "", "kcaprecord: unknown option --bogus " + kUsage},
      {{kcaprecord, "-s", "3", "-x"}, 2, "", "kcaprecord: unknown option -x " + kUsage},
      {{kcaprecord, "-o"}, 2, "", "kcaprecord: option -o needs a value " + kUsage},
      {{kcaprecord, "stray"}, 2, "", "kcaprecord: unexpected argument stray " + kUsage},
      {{kcaprecord, "-o", "$T/file"}, 1, "", "kcaprecord: cannot create $T/file: Not a directory\n"},
      {{kcaprecord, "-o", "$T/file/sub"}, 1, "", "kcaprecord: cannot create $T/file/sub: Not a directory\n"},
      {{psrecord, "--help"}, 0, "usage: psrecord ", "", "export1.ps"},
      {{psrecord, "-h"}, 0, "usage: psrecord ", "", "Record -> Record Video"},
      {{psrecord, "--bogus"}, 2, "", "psrecord: unknown option --bogus " + pUsage},
      {{psrecord, "-s"}, 2, "", "psrecord: option -s needs a value " + pUsage},
      {{psrecord, "-s", "0"}, 2, "", "psrecord: seconds must be 1 to 86400, not \"0\" " + pUsage},
      {{psrecord, "-b", "x"}, 2, "", "psrecord: bad board number \"x\" " + pUsage},
      {{psrecord, "-c", "32"}, 2, "",
       "psrecord: bad channel list \"32\" (channels 0 to 31, e.g. 0,7 or 0-3,17) " + pUsage},
      {{psrecord, "-f", "VP8"}, 2, "", "psrecord: format must be H264 or MJPEG, not \"VP8\" " + pUsage},
      {{psrecord, "-r", "8CIF"}, 2, "", "psrecord: resolution must be CIF, 2CIF or 4CIF, not \"8CIF\" " + pUsage},
      {{psrecord, "-p", "31"}, 2, "", "psrecord: frames a second must be 1 to 30, not \"31\" " + pUsage},
      {{psrecord, "-q", "0"}, 2, "", "psrecord: quality must be 1 to 10, not \"0\" " + pUsage},
      {{psrecord, "a.ps", "b.ps"}, 2, "", "psrecord: one file only, not also b.ps " + pUsage},
      {{psrecord, "$T/"}, 2, "", "psrecord: no file name in \"$T/\" " + pUsage},
      {{psrecord, "$T/missing/x.ps"}, 1, "", "psrecord: cannot write $T/missing/x.ps: No such file or directory\n"},
      {{psrecord, "$T/file/x"}, 1, "", "psrecord: cannot write $T/file/x.ps: Not a directory\n"},
  };
  for (const Case& c : cases) {
    // Created anew in each turn, so nothing a run leaves behind can reach the next row.
    kcap::test::TempRoot dir;
    ::setenv("KCAP_SIM_ROOT", dir.path().c_str(), 1);
    // The unnamed stream closes at the end of the statement, so the text is in the file before the
    // program starts.
    std::ofstream(dir.path() + "/file") << "kept";
    std::vector<std::string> argv;
    std::string line;
    for (const std::string& a : c.argv) {
      argv.push_back(Replace(a, "$T", dir.path()));
      line += " " + argv.back();
    }
    SCOPED_TRACE(line);
    // Taken after the file is made, so the expected set holds "file" and nothing the program
    // added.
    const std::set<std::string> before = Names(dir.path());
    const kcap::test::RunResult r = kcap::test::run(argv, 60000, dir.path());
    EXPECT_TRUE(r.exitedWith(c.status)) << r.status << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, Replace(c.err, "$T", dir.path()));
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
      EXPECT_NE(r.out.find(c.mentions), std::string::npos) << r.out;
    }
    EXPECT_EQ(Names(dir.path()), before);
    std::ifstream kept(dir.path() + "/file");
    // Reads the file to its end, so appended text fails the check as well as lost text.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "kept");
  }
  ::unsetenv("KCAP_SIM_ROOT");
}
