// kcapsim's sim root is the user's own: "/" is a usage error (for --root,
// KCAP_SIM_ROOT and --ctl), a missing root is created private, and a root
// that is no folder, belongs to another user or may be written by others is
// refused before anything is created in it; a link planted where kcapsim
// writes a file of its own is replaced, never written through. And its
// command line: --help and what it does not know.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kcapsim_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRunMs = 120000;
constexpr uid_t kNobody = 65534;

std::string describe(const kcap::test::RunResult& r)
{
    std::string s = r.status < 0 ? "did not end in time"
                    : WIFSIGNALED(r.status) ? "killed by signal " + std::to_string(WTERMSIG(r.status))
                                            : "exit status " + std::to_string(WEXITSTATUS(r.status));
    return s + "\n--- out\n" + r.out + "--- err\n" + r.err;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        out.insert(e.path().filename().string());
    return out;
}

std::string join(const std::set<std::string>& names)
{
    std::string s;
    for (const auto& n : names)
        s += n + " ";
    return s;
}

class KcapsimRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The Windows folder is the sim root's, and the root is the one each case names.
        ::unsetenv("WINDIR");
        ::unsetenv("KCAP_SIM_ROOT");
    }
    // kcapsim ARGS, its output files in a folder apart from the roots.
    kcap::test::RunResult kcapsim(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv{KCAPSIM};
        argv.insert(argv.end(), args.begin(), args.end());
        return kcap::test::run(argv, kRunMs, scratch_.path());
    }

    kcap::test::TempRoot dir_;      // the cases' roots and what lies around them
    kcap::test::TempRoot scratch_;  // kcapsim's output
};

// ---- the machine's root folder ------------------------------------------------------------

struct SlashCase {
    const char* name;
    std::vector<std::string> env;   // assignments for env(1)
    std::vector<std::string> args;  // kcapsim's
};

// Run where "/" is an empty folder of the case's own: a kcapsim that took "/"
// as its root would lay its state out there, not in the machine's.
TEST_F(KcapsimRoot, MachineRootFolderIsAUsageErrorAndNothingIsCreatedInIt)
{
    const std::vector<std::string> once{"--once", "--no-board-programs", "--board", "8008"};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), once.begin(), once.end());
        return args;
    };
    const SlashCase cases[] = {
        {"an empty --root", {}, with({"--root", ""})},
        {"--root /", {}, with({"--root", "/"})},
        {"--root /./..", {}, with({"--root", "/./.."})},
        {"--root through a folder that is not there", {}, with({"--root", "/nowhere/.."})},
        {"KCAP_SIM_ROOT=/", {"KCAP_SIM_ROOT=/"}, once},
        {"--ctl with --root /", {}, {"--ctl", "status", "--root", "//"}},
        {"--ctl with KCAP_SIM_ROOT=/.", {"KCAP_SIM_ROOT=/."}, {"--ctl", "status"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{IN_EMPTY_ROOT, KCAP_BUILD_DIR, "env", "-u", "KCAP_SIM_ROOT", "-u", "WINDIR"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.push_back(KCAPSIM);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = kcap::test::run(argv, kRunMs, scratch_.path());
        if (r.exitedWith(77))
            GTEST_SKIP() << "no empty root folder to run in: " << r.err;
        EXPECT_TRUE(r.exitedWith(2)) << describe(r);
        EXPECT_NE(r.err.find("kcapsim: --root needs a folder other than /"), std::string::npos) << describe(r);
        EXPECT_NE(r.out.find("created in /: \n"), std::string::npos) << describe(r);
    }
}

// ---- roots that are not the user's own ----------------------------------------------------

struct RefusedCase {
    const char* name;
    bool needsRoot;                                 // makes another user's file (chown)
    std::function<std::string(const std::string&)> make;  // lays out what the case needs in dir; the root
    std::string why;                                // kcapsim's line on standard error, @ the root
};

TEST_F(KcapsimRoot, RootThatIsNotTheUsersOwnIsRefusedAndNothingIsCreated)
{
    auto folder = [](const std::string& path, mode_t mode) {
        ::mkdir(path.c_str(), 0700);
        ::chmod(path.c_str(), mode);  // whatever the umask
    };
    const RefusedCase cases[] = {
        {"below a regular file", false,
         [](const std::string& d) {
             writeFile(d + "/file", "");
             return d + "/file/root";
         },
         "kcapsim: cannot create the sim root @: Not a directory"},
        {"a regular file", false,
         [](const std::string& d) {
             writeFile(d + "/file", "");
             return d + "/file";
         },
         "kcapsim: the sim root @ is not a folder"},
        {"mode 0777", false,
         [&](const std::string& d) {
             folder(d + "/open", 0777);
             return d + "/open";
         },
         "kcapsim: the sim root @ may be written by group or others (mode 0777)"},
        {"mode 1770: its group may write", false,
         [&](const std::string& d) {
             folder(d + "/group", 01770);
             return d + "/group";
         },
         "kcapsim: the sim root @ may be written by group or others (mode 1770)"},
        {"owned by another user", true,
         [&](const std::string& d) {
             folder(d + "/other", 0700);
             EXPECT_EQ(::chown((d + "/other").c_str(), kNobody, kNobody), 0);
             return d + "/other";
         },
         "kcapsim: the sim root @ belongs to user 65534"},
        {"another user's link to the user's folder", true,
         [&](const std::string& d) {
             folder(d + "/own", 0700);
             EXPECT_EQ(::symlink((d + "/own").c_str(), (d + "/link").c_str()), 0);
             EXPECT_EQ(::lchown((d + "/link").c_str(), kNobody, kNobody), 0);
             return d + "/link";
         },
         "kcapsim: the sim root @ is a link that belongs to user 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": making another user's file needs root\n";
            continue;
        }
        kcap::test::TempRoot dir;
        const std::string root = c.make(dir.path());
        const auto before = entries(dir.path());
        const auto beforeInRoot = entries(root);
        const auto r = kcapsim({"--root", root, "--board", "8008", "--once", "--no-board-programs"});
        EXPECT_TRUE(r.exitedWith(1)) << describe(r);
        std::string why = c.why;
        why.replace(why.find('@'), 1, root);
        // The reason comes first, before anything else is tried.
        EXPECT_EQ(r.err.compare(0, why.size(), why), 0) << describe(r);
        EXPECT_EQ(entries(dir.path()), before) << join(entries(dir.path()));
        EXPECT_EQ(entries(root), beforeInRoot) << join(entries(root));
    }
}

// ---- roots kcapsim makes and uses ---------------------------------------------------------

// The user's own roots are used: a missing one, made private with the folders
// above it whatever the umask, and the user's own link to a private folder.
TEST_F(KcapsimRoot, UsersOwnRootIsUsedAndAMissingOneIsMadePrivate)
{
    struct Case {
        const char* name;
        std::string root;                 // named with --root
        std::string served;               // the folder that ends up holding the state
        std::vector<std::string> privateFolders;  // folders that must have mode 0700
    };
    const std::string d = dir_.path();
    ASSERT_EQ(::mkdir((d + "/own").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((d + "/own").c_str(), (d + "/link").c_str()), 0);
    const Case cases[] = {
        {"missing, with the folders above it", d + "/a/b/sim", d + "/a/b/sim", {d + "/a", d + "/a/b", d + "/a/b/sim"}},
        {"the user's link to a private folder", d + "/link", d + "/own", {d + "/own"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const mode_t old = ::umask(0);
        const auto r = kcapsim({"--root", c.root, "--board", "8008", "--once", "--no-board-programs"});
        ::umask(old);
        EXPECT_TRUE(r.exitedWith(0)) << describe(r);
        EXPECT_TRUE(fs::exists(c.served + "/kernel/trace.log")) << describe(r);
        for (const auto& p : c.privateFolders) {
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
        }
    }
}

// A link planted where kcapsim writes a temporary file of its own is removed,
// not written through: what it points to stays as it was, and the file
// kcapsim installs is a file of its own.
TEST_F(KcapsimRoot, LinkPlantedInPlaceOfATemporaryFileIsNotWrittenThrough)
{
    struct Planted {
        const char* temporary;  // below the root
        const char* installed;  // what the temporary file becomes
        const char* content;    // a text the installed file holds
    };
    const Planted cases[] = {
        {"windows/kcap.conf.tmp", "windows/kcap.conf", "<kcapsdk>"},
        {"registry.tmp", "registry", "fwfilesys"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.temporary);
        kcap::test::TempRoot dir;
        const std::string root = dir.path() + "/sim", victim = dir.path() + "/victim";
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((root + "/windows").c_str(), 0700), 0);
        writeFile(victim, "the victim's own\n");
        ASSERT_EQ(::symlink(victim.c_str(), (root + "/" + c.temporary).c_str()), 0);
        const auto r = kcapsim({"--root", root, "--board", "8008", "--once", "--no-board-programs"});
        EXPECT_TRUE(r.exitedWith(0)) << describe(r);
        EXPECT_EQ(readFile(victim), "the victim's own\n");
        const std::string installed = root + "/" + c.installed;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(installed))) << installed;
        EXPECT_NE(readFile(installed).find(c.content), std::string::npos) << readFile(installed);
        EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/" + c.temporary))) << c.temporary << " is left";
    }
}

// ---- the command line ---------------------------------------------------------------------

TEST_F(KcapsimRoot, HelpPrintsTheUsageAndAnUnknownArgumentIsNamed)
{
    struct Case {
        std::string arg;
        int exitCode;
        std::string out, err;  // the start of standard output, a line of standard error
    };
    const Case cases[] = {
        {"--help", 0, "usage: kcapsim [--root DIR]", ""},
        {"-h", 0, "usage: kcapsim [--root DIR]", ""},
        {"--bogus", 2, "", "kcapsim: unknown option --bogus (kcapsim --help lists the options)\n"},
        {"stray", 2, "", "kcapsim: unexpected argument stray (kcapsim --help lists the options)\n"},
    };
    const std::string root = dir_.path() + "/never";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        const auto r = kcapsim({"--root", root, c.arg, "--board", "8008"});
        EXPECT_TRUE(r.exitedWith(c.exitCode)) << describe(r);
        EXPECT_EQ(r.out.compare(0, c.out.size(), c.out), 0) << describe(r);
        EXPECT_EQ(r.err, c.err) << describe(r);
        EXPECT_FALSE(fs::exists(root)) << "the root was made";
    }
}

}  // namespace
