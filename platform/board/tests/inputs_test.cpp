/*
 * Checks the text format that describes the board's inputs, and the object that serves those
 * states from a file below the board root. The parser tests feed strings to parseInputs and
 * compare whole InputState values, including what a faulty line leaves behind. The file tests
 * change etc/inputs.conf under a temporary root and expect the next state or table call to notice
 * without any explicit reload.
 */
#include "boardmodels/inputs.h"
#include "boardsys/sys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using boardmodels::InputState;
using boardmodels::parseInputs;

InputState st(bool present, bool pal, bool motion, bool covered)
{
    InputState s;
    s.present = present;
    s.pal = pal;
    s.motion = motion;
    s.covered = covered;
    return s;
}

TEST(InputsParse, Lines)
{
    // Words may come in any order, and what a line leaves out keeps its default: "2 ntsc" is still
    // present, moving and uncovered.
    const auto t = parseInputs("# board inputs\n"
                               "\n"
                               "0 present pal motion open\n"
                               "1 absent ntsc still covered   # a comment\n"
                               "  2 ntsc\n"
                               "3 covered absent\n"
                               "63 still\n");
    EXPECT_TRUE(t.errors.empty());
    EXPECT_EQ(t.inputs[0], st(true, true, true, false));
    EXPECT_EQ(t.inputs[1], st(false, false, false, true));
    EXPECT_EQ(t.inputs[2], st(true, false, true, false));
    EXPECT_EQ(t.inputs[3], st(false, true, true, true));
    EXPECT_EQ(t.inputs[63], st(true, true, false, false));
    EXPECT_EQ(t.inputs[4], InputState{}) << "not listed: default";
}

TEST(InputsParse, BadLinesReportedOthersApply)
{
    struct Case {
        const char* line;
        const char* error;  // part of the message
    } cases[] = {
        {"x absent", "inputs.conf:2: bad input number \"x\""},
        {"64 absent", "inputs.conf:2: bad input number \"64\""},
        {"-1 absent", "bad input number"},
        {"5 absent secam", "inputs.conf:2: unknown word \"secam\""},
        {"5 absent present", "\"present\" contradicts or repeats"},
        {"5 pal pal", "\"pal\" contradicts or repeats"},
        {"0 absent", "inputs.conf:2: input 0 already given on line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto t = parseInputs(std::string("0 ntsc\n") + c.line + "\n7 absent\n");
        ASSERT_EQ(t.errors.size(), 1u);
        EXPECT_NE(t.errors[0].find(c.error), std::string::npos) << t.errors[0];
        EXPECT_FALSE(t.inputs[0].pal) << "line before applies, duplicate ignored";
        EXPECT_FALSE(t.inputs[7].present) << "line after applies";
        // A bad line is dropped whole: in "5 absent secam" even the valid word "absent" has no
        // effect.
        EXPECT_EQ(t.inputs[5], InputState{}) << "bad line: default";
    }
}

class InputsFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/inputs-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/etc");
        boardsys::setRoot(root_);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // Replaces the file the way an editor does (new inode).
    void write(const std::string& text)
    {
        const std::string tmp = root_ + "/etc/inputs.conf.new";
        // The temporary stream closes at the end of this statement, so the text is complete before
        // the rename puts it in place.
        std::ofstream(tmp) << text;
        std::filesystem::rename(tmp, root_ + "/etc/inputs.conf");
    }
    std::string root_;
};

TEST_F(InputsFileTest, ReloadedWhenChanged)
{
    auto& f = boardmodels::boardInputs();
    EXPECT_TRUE(f.state(3).present) << "no file: default";
    // Later counts are compared with this one, so loads made before it do not matter.
    const auto loads = f.loads();
    EXPECT_TRUE(f.state(3).present);
    EXPECT_EQ(f.loads(), loads) << "unchanged: not re-read";

    write("3 absent\n");
    EXPECT_FALSE(f.state(3).present);
    EXPECT_EQ(f.loads(), loads + 1);

    // Rewritten in place, same size: the modification time tells.
    std::ofstream(root_ + "/etc/inputs.conf", std::ios::trunc) << "3 ntsc  \n";
    // Both texts are nine bytes long, thanks to the two padding spaces, so a check of the size
    // alone would keep the old state.
    EXPECT_TRUE(f.state(3).present);
    EXPECT_FALSE(f.state(3).pal);

    write("3 absent\nbad line\n");
    const auto t = f.table();
    EXPECT_FALSE(t.inputs[3].present);
    ASSERT_EQ(t.errors.size(), 1u);

    std::filesystem::remove(root_ + "/etc/inputs.conf");
    EXPECT_TRUE(f.state(3).present) << "file removed: default again";
    // An index beyond the table yields the default state.
    EXPECT_EQ(f.state(1000), InputState{});
}

TEST_F(InputsFileTest, OneObjectPerRoot)
{
    // The reference is taken before the file exists and must still see it once written.
    auto& a = boardmodels::boardInputs();
    EXPECT_EQ(&a, &boardmodels::boardInputs());
    write("0 absent\n");
    EXPECT_FALSE(a.state(0).present);
}

}  // namespace
