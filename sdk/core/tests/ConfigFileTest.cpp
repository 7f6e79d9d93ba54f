// kcap.conf before the library applies it: which files are read, which XML is taken, which
// key texts convert.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "kcap/ConfigFile.h"

namespace {

// Zero copies give an empty string. Nested(2) joins two copies of the start tag and then two of
// the end tag, so the depth of the result equals n.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// n elements, each inside the one before.
std::string Nested(size_t n) { return Repeat("<a>", n) + Repeat("</a>", n); }

// A private scratch folder for one test run. The object owns the folder on disk, and its
// destructor deletes it with everything inside. Pass it by reference: a copy would hold the same
// path, and whichever object died first would remove the folder under the other.
class Folder {
 public:
  Folder() {
    // unique_path replaces each percent sign with a random hex digit, so tests running at the same
    // time do not share a folder.
    path_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kcap-conf-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(path_);
  }
  ~Folder() {
    boost::system::error_code ec;
    // The error_code overload reports a failure through ec instead of throwing, which matters in a
    // destructor. remove_all deletes symbolic links themselves and does not follow them, so the
    // link that points back at this folder does no harm.
    boost::filesystem::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string p = Path(name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller can read the file. Binary mode and the explicit length keep every byte as given,
    // NUL bytes included.
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  // Only builds the path and creates nothing, so it can also name a file that is meant to be
  // absent. An empty name gives the folder itself.
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  boost::filesystem::path path_;
};

// ---- which files are read ---------------------------------------------------------------------

struct FileCase {
  // Also used as the suffix of the generated test name, so it must be unique within the suite and
  // hold only letters, digits and underscores.
  const char* name;
  // Runs inside the test body, not when the table is built during static initialization, because
  // it needs the folder of that one test.
  std::function<std::string(const Folder&)> make;  // the path to read
  std::string reason;                              // empty: read; else the reason holds this
};

// gtest finds this by argument-dependent lookup and prints the case's name. Without it a failure
// would show the raw bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class ConfigFileKind : public ::testing::TestWithParam<FileCase> {};

TEST_P(ConfigFileKind, OnlyRegularFilesWithinTheCapAreRead) {
  const FileCase& c = GetParam();
  Folder dir;
  const std::string path = c.make(dir);
  // Starts out non-empty so that the refused cases can prove that ReadConfigFile clears the text
  // rather than leaving what the caller had in it.
  std::string text = "stale", reason;
  const bool read = kcap::ReadConfigFile(path, text, reason);
  if (c.reason.empty()) {
    ASSERT_TRUE(read) << reason;
    // Reads the file again independently of the library. Opening through the same path follows the
    // symbolic link, so the linked case compares against the bytes of the target.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.size(), bytes.size());
    // Compared as a bool so that a mismatch does not print two texts of up to a megabyte each; the
    // size check above gives the readable hint.
    EXPECT_TRUE(text == bytes);
  } else {
    EXPECT_FALSE(read);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_TRUE(text.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConfigFileKind,
    ::testing::Values(FileCase{"RegularFile", [](const Folder& d) { return d.Write("kcap.conf", "<kcapsdk/>"); }, ""},
                      FileCase{"SymlinkToRegularFile",
                               [](const Folder& d) {
                                 d.Write("real.conf", "<kcapsdk/>");
                                 // EXPECT rather than ASSERT, since ASSERT needs a function that
                                 // returns void and this lambda returns the path.
                                 EXPECT_EQ(::symlink(d.Path("real.conf").c_str(), d.Path("kcap.conf").c_str()), 0);
                                 return d.Path("kcap.conf");
                               },
                               ""},
                      FileCase{"ExactlyTheCap",
                               [](const Folder& d) {
                                 // The root element takes 10 bytes, so cap minus 10 blanks makes a
                                 // file of exactly 1048576 bytes. The limit is inclusive.
                                 return d.Write("kcap.conf",
                                                "<kcapsdk/>" + std::string(kcap::kMaxConfigFileBytes - 10, ' '));
                               },
                               ""},
                      FileCase{"OneByteOverTheCap",
                               [](const Folder& d) {
                                 // One blank more than the case before: 10 + (1048576 - 9) =
                                 // 1048577 bytes, the smallest size that is refused.
                                 return d.Write("kcap.conf",
                                                "<kcapsdk/>" + std::string(kcap::kMaxConfigFileBytes - 9, ' '));
                               },
                               "it is 1048577 bytes, more than the 1048576 bytes a configuration file may have"},
                      FileCase{"SymlinkToFolder",
                               [](const Folder& d) {
                                 // The link points at the folder that contains it. The expected
                                 // reason speaks of a folder, so the kind is judged after the link
                                 // is followed.
                                 EXPECT_EQ(::symlink(d.Path("").c_str(), d.Path("kcap.conf").c_str()), 0);
                                 return d.Path("kcap.conf");
                               },
                               "it is a folder, not a regular file"},
                      FileCase{"FifoWithoutWriter",
                               [](const Folder& d) {
                                 // An ordinary blocking open for reading waits until some process
                                 // opens the FIFO for writing, and here none does. The read must
                                 // therefore refuse it without waiting, or this test hangs.
                                 EXPECT_EQ(::mkfifo(d.Path("kcap.conf").c_str(), 0600), 0);
                                 return d.Path("kcap.conf");
                               },
                               "it is a FIFO, not a regular file"},
                      FileCase{"Device", [](const Folder&) { return std::string("/dev/zero"); },
                               "it is a character device, not a regular file"},
                      FileCase{"DanglingSymlink",
                               [](const Folder& d) {
                                 // symlink does not check its target, so the call succeeds
                                 // although nothing named gone was created; only opening the link
                                 // fails.
                                 EXPECT_EQ(::symlink(d.Path("gone").c_str(), d.Path("kcap.conf").c_str()), 0);
                                 return d.Path("kcap.conf");
                               },
                               "cannot open file: No such file or directory"},
                      FileCase{"NoPath", [](const Folder&) { return std::string(); }, "no file is named"}),
    [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

// ---- which XML is taken -----------------------------------------------------------------------

struct XmlCase {
  const char* name;
  // A std::string, not a C string, because some cases carry a NUL byte in the middle and must keep
  // their full length.
  std::string text;
  std::string reason;  // empty: taken; else "line N: ..." as the check gives it
};

void PrintTo(const XmlCase& c, std::ostream* os) { *os << c.name; }

class ConfigXmlShape : public ::testing::TestWithParam<XmlCase> {};

TEST_P(ConfigXmlShape, OneRootOfBoundedDepthWithMatchingEndTags) {
  const XmlCase& c = GetParam();
  std::string reason;
  const bool taken = kcap::CheckConfigXml(c.text, reason);
  if (c.reason.empty()) {
    EXPECT_TRUE(taken) << reason;
  } else {
    EXPECT_FALSE(taken);
    // Compared whole, unlike the file reasons, which are only searched for a part. Any change to
    // the wording or the line count of a message fails here.
    EXPECT_EQ(reason, c.reason);
  }
}

// A text without any root is taken, as the empty and comment-only cases show. The depth limit is
// inclusive, and a self-closing element counts as a level: 63 open elements around one empty
// element reach exactly 64.
INSTANTIATE_TEST_SUITE_P(
    Taken, ConfigXmlShape,
    ::testing::Values(
        XmlCase{"Empty", "", ""}, XmlCase{"OnlyAComment", "<!-- nothing set -->\n", ""},
        XmlCase{"SelfClosingRoot", "<kcapsdk/>", ""},
        XmlCase{"Prolog",
                "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE kcapsdk [ <!ENTITY e \"x\"> ]>\n"
                "<!-- c --><?pi x?>\n<kcapsdk/>\n",
                ""},
        XmlCase{"CommentsAndBlanksAfterTheRoot", "<kcapsdk/>\n<!-- <b> -->\n<?pi?>\n\t \r\n", ""},
        XmlCase{"MarkupInsideCommentsCdataAndAttributes",
                "<kcapsdk a='&lt;!-- &gt;' b = \">\"><!-- <x> </y> --><v><![CDATA[</v><w>]]></v>"
                "<videoHw><regWrite chan=\"1\" reg=\"1a\"/></videoHw></kcapsdk>",
                ""},
        XmlCase{"BlanksInsideEndTag", "<kcapsdk><a>1</a \n></kcapsdk >", ""}, XmlCase{"SixtyFourDeep", Nested(64), ""},
        XmlCase{"EmptyElementAtSixtyFourDeep", Repeat("<a>", 63) + "<b/>" + Repeat("</a>", 63), ""}),
    [](const ::testing::TestParamInfo<XmlCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Refused, ConfigXmlShape,
    ::testing::Values(
        XmlCase{"SixtyFiveDeep", Nested(65), "line 1: elements nested more than 64 deep at <a>"},
        XmlCase{"EmptyElementAtSixtyFiveDeep", Repeat("<a>", 64) + "<b/>" + Repeat("</a>", 64),
                "line 1: elements nested more than 64 deep at <b>"},
        XmlCase{"FiftyThousandDeepUnclosed", "<kcapsdk>\n" + Repeat("<a>", 50000),
                "line 2: elements nested more than 64 deep at <a>"},
        XmlCase{"MismatchedEndTag", "<kcapsdk>\n<logLevel>3</logLevelX>\n</kcapsdk>",
                "line 2: the end tag </logLevelX> does not match <logLevel> of line 2"},
        XmlCase{"EndTagWithoutStart", "</kcapsdk>", "line 1: the end tag </kcapsdk> closes no element"},
        XmlCase{"TwoRoots", "<kcapsdk/>\n<kcapsdk/>", "line 2: a second root element <kcapsdk>"},
        XmlCase{"TextAfterTheRoot", "<kcapsdk/>\nx", "line 2: text after the root element"},
        XmlCase{"TextBeforeTheRoot", "x<kcapsdk/>", "line 1: text before the root element"},
        XmlCase{"NulByteInText", std::string("<kcapsdk>\n1\0</kcapsdk>", 22), "line 2: a NUL byte"},
        XmlCase{"NulByteAfterTheRoot", std::string("<kcapsdk/>\0<a>", 14), "line 1: a NUL byte"},
        XmlCase{"UnclosedRoot", "<kcapsdk>\n<a>1</a>\n", "line 3: the file ends inside <kcapsdk> of line 1"},
        XmlCase{"UnclosedComment", "<kcapsdk/>\n<!-- x", "line 2: a comment without its end '-->'"},
        XmlCase{"UnclosedProcessingInstruction", "<?xml version='1.0'",
                "line 1: a processing instruction without its end '?>'"},
        XmlCase{"CdataOutsideTheRoot", "<![CDATA[<a>]]><kcapsdk/>", "line 1: a CDATA section outside the root element"},
        XmlCase{"UnknownDeclaration", "<!ELEMENT kcapsdk ANY><kcapsdk/>",
                "line 1: markup '<!' that is neither a comment, CDATA nor a document type"},
        XmlCase{"DocumentTypeAfterTheRoot", "<kcapsdk/><!DOCTYPE kcapsdk>",
                "line 1: a document type after the root element or a second one"},
        XmlCase{"UnquotedAttribute", "<kcapsdk a=1/>", "line 1: the attribute a of <kcapsdk> has no quoted value"},
        XmlCase{"AttributesWithoutBlank", "<kcapsdk a='1'b='2'/>",
                "line 1: a malformed attribute in the start tag <kcapsdk>"},
        XmlCase{"LessThanInAttribute", "<kcapsdk a='<b>'/>", "line 1: a '<' in the attribute a of <kcapsdk>"},
        XmlCase{"UnclosedAttribute", "<kcapsdk a='1/>",
                "line 1: the value of the attribute a of <kcapsdk> has no end quote"},
        XmlCase{"BareLessThan", "<kcapsdk>< a/></kcapsdk>", "line 1: a '<' that starts no element"}),
    [](const ::testing::TestParamInfo<XmlCase>& i) { return std::string(i.param.name); });

TEST(ConfigLoad, TreeHoldsWhatTheFileSaysAndAMissingFileIsNamed) {
  Folder dir;
  const std::string path =
      dir.Write("kcap.conf",
                "<?xml version=\"1.0\"?>\n<kcapsdk>\n<logLevel> 3 </logLevel>\n<boards><kcap0><videoHw>"
                "<regWrite chan=\"1\" reg=\"1a\"/></videoHw></kcap0></boards>\n</kcapsdk>\n<!-- end -->\n");
  boost::property_tree::ptree tree;
  std::string reason;
  ASSERT_TRUE(kcap::LoadConfigTree(path, tree, reason)) << reason;
  // The blanks around the value survive loading, so trimming is left to the Parse functions, which
  // accept surrounding blanks.
  EXPECT_EQ(tree.get<std::string>("kcapsdk.logLevel"), " 3 ");
  // The property tree's XML reader stores attributes under a child named xmlattr, in angle
  // brackets, which is why that step stands in the path before reg.
  EXPECT_EQ(tree.get<std::string>("kcapsdk.boards.kcap0.videoHw.regWrite.<xmlattr>.reg"), "1a");
  EXPECT_FALSE(kcap::LoadConfigTree(dir.Path("none"), tree, reason));
  // LoadConfigTree puts the path and a colon before the reason, for a file that cannot be read as
  // well as for one whose XML is refused.
  EXPECT_EQ(reason, dir.Path("none") + ": cannot open file: No such file or directory");
  EXPECT_FALSE(kcap::LoadConfigTree(dir.Write("bad.conf", "<kcapsdk>\n</kcapsdkX>"), tree, reason));
  EXPECT_EQ(reason, dir.Path("bad.conf") + ": line 2: the end tag </kcapsdkX> does not match <kcapsdk> of line 1");
}

// ---- which key texts convert ------------------------------------------------------------------

struct ValueCase {
  const char* text;
  // In each of these four fields nullopt means that the parser for that type must refuse the text.
  std::optional<uint32_t> asUnsigned;
  std::optional<int32_t> asSigned;
  std::optional<uint32_t> asHex;
  std::optional<bool> asBool;
};

// The quotes make empty and blank-only texts visible. This suite has no name generator, so its
// tests are numbered and the printed text is what identifies a row.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ConfigValue : public ::testing::TestWithParam<ValueCase> {};

// Every text goes through all four parsers, so a row also pins down which types must refuse it.
TEST_P(ConfigValue, ConvertsStrictlyToTheKeysType) {
  const ValueCase& c = GetParam();
  EXPECT_EQ(kcap::ParseUnsigned(c.text), c.asUnsigned);
  EXPECT_EQ(kcap::ParseSigned(c.text), c.asSigned);
  EXPECT_EQ(kcap::ParseHex(c.text), c.asHex);
  EXPECT_EQ(kcap::ParseBool(c.text), c.asBool);
}

constexpr auto no = std::nullopt;

// The same text can mean different numbers: 42 is 0x42, or 66, as hex. 100000000 fits as decimal,
// but as hex it is 2 to the power 32, one too large for 32 bits. Minus zero converts only as
// signed, since the unsigned parser refuses any minus sign. The lowest int32_t is written as
// -2147483647 - 1 because 2147483648 alone does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigValue,
    ::testing::Values(
        ValueCase{"0", 0u, 0, 0u, false}, ValueCase{"1", 1u, 1, 1u, true},
        ValueCase{" \n\t42\r\n ", 42u, 42, 0x42u, no}, ValueCase{"-1", no, -1, no, no}, ValueCase{"-0", no, 0, no, no},
        ValueCase{"+1", no, no, no, no}, ValueCase{"1x", no, no, no, no}, ValueCase{"1 2", no, no, no, no},
        ValueCase{"", no, no, no, no}, ValueCase{" ", no, no, no, no}, ValueCase{"-", no, no, no, no},
        ValueCase{"4294967295", 4294967295u, no, no, no}, ValueCase{"4294967296", no, no, no, no},
        ValueCase{"99999999999999999999", no, no, no, no}, ValueCase{"2147483647", 2147483647u, 2147483647, no, no},
        ValueCase{"2147483648", 2147483648u, no, no, no}, ValueCase{"-2147483648", no, -2147483647 - 1, no, no},
        ValueCase{"-2147483649", no, no, no, no}, ValueCase{"ffffffff", no, no, 0xFFFFFFFFu, no},
        ValueCase{"0x1A", no, no, 0x1Au, no}, ValueCase{"100000000", 100000000u, 100000000, no, no},
        ValueCase{"0x", no, no, no, no}, ValueCase{"true", no, no, no, true}, ValueCase{"false", no, no, no, false},
        ValueCase{"yes", no, no, no, no}, ValueCase{"TRUE", no, no, no, no}, ValueCase{"1.5", no, no, no, no}));

// The optional arguments narrow the type's range, and both ends are inclusive: 90 passes a maximum
// of 90 and 91 does not. The text -1 converts under the default signed range but is refused when
// the minimum is 0.
TEST(ConfigValueRange, RangesOfTheKeysAreTheirOwn) {
  EXPECT_EQ(kcap::ParseUnsigned("90", 90), 90u);
  EXPECT_EQ(kcap::ParseUnsigned("91", 90), std::nullopt);
  EXPECT_EQ(kcap::ParseSigned("5", 0, 5), 5);
  EXPECT_EQ(kcap::ParseSigned("-1", 0, 5), std::nullopt);
  EXPECT_EQ(kcap::ParseSigned("6", 0, 5), std::nullopt);
}

}  // namespace
