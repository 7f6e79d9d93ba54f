// Configuration file: SDK keys, board subtrees, malformed files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "SdkFixture.h"

using namespace kcaptest;
using kcap::SDK_object;

// Cases write a kcap.conf into the fixture's temporary directory, open the SDK with it and compare
// the parameters in force, the boards' capabilities and the captured log lines.
class Config : public SdkFixture {
 protected:
  // Writes the XML and returns the default parameters with configFile naming it. The parameters
  // must still be passed to Open, which is when the file is read. The field has 128 characters, so
  // snprintf keeps at most 127 of the path and its terminator; a longer temporary path would be
  // cut and name another file.
  kCAPSystemParams_t WithConfig(const std::string& xml) {
    auto p = DefaultParams();
    const std::string path = dir.File("kcap.conf", xml);
    std::snprintf(p.configFile, sizeof p.configFile, "%s", path.c_str());
    return p;
  }
};

TEST_F(Config, SdkKeysOverrideTheApplicationsParameters) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  SDK_object& sdk = Sdk();
  // The values mix plain numbers, a zero, text that is no number, a boolean and an empty element,
  // so one open covers each kind of conversion.
  auto p = WithConfig(
      "<kcapsdk><videoInStd>1</videoInStd><audioSampleRate>16</audioSampleRate><ipcTimeoutMs>0</ipcTimeoutMs>"
      "<temperatureThreshold>55</temperatureThreshold><logLevel>abc</logLevel><logControl>7</logControl>"
      "<autoTimeSyncMs>250</autoTimeSyncMs><UTC>false</UTC><logFileName></logFileName></kcapsdk>");
  ASSERT_EQ(sdk.Open(p, 2000), 0u);
  const auto& q = sdk.Params();
  EXPECT_EQ(q.videoInStd, 1u);
  EXPECT_EQ(q.audioSampleRate, 16u);
  // The file's 0 does not come through as a timeout of 0: the parameters in force hold 2000.
  EXPECT_EQ(q.ipcTimeoutMs, 2000u);
  EXPECT_EQ(q.temperatureThreshold, 55u);
  EXPECT_EQ(q.logLevel, kCAPDebugLevel_DEBUG);  // "abc" does not convert
  EXPECT_EQ(q.logControl, 7);
  EXPECT_EQ(q.autoTimeSyncMs, 250u);
  EXPECT_STREQ(q.logFileName, "");
  EXPECT_FALSE(sdk.UtcTime());
  EXPECT_TRUE(log.Contains("Applying configuration overrides for Sdk ..."));
  EXPECT_TRUE(log.Contains("loaded successfully."));
  // The boards received the overridden parameters.
  EXPECT_EQ(sdk.GetBoard(0)->GetProcessor(0)->BoardParams().temperatureThreshold, 55);
  // The key videoInStd reaches the processor's board parameters as videoStd.
  EXPECT_EQ(sdk.GetBoard(0)->GetProcessor(0)->BoardParams().videoStd, 1u);
}

TEST_F(Config, BoardSubtreeLowersCountsAndDisablesWatchdog) {
  // Two serials make two boards. Only board 1 gets a subtree, so board 0 shows what the same
  // hardware reports without one.
  backend->functions = {Function("f0", 0x8008, "S1"), Function("f1", 0x8008, "S2")};
  SDK_object& sdk = Sdk();
  auto p = WithConfig(
      "<kcapsdk><boards><kcap1><videoInputs>4</videoInputs><audioInputs>40</audioInputs>"
      "<streamsPerChannel>1</streamsPerChannel><disableWatchdog>true</disableWatchdog>"
      "<videoHw><regWrite chan=\"1\" page=\"0\" reg=\"1a\" value=\"ff\"/><other/></videoHw>"
      "</kcap1></boards></kcapsdk>");
  ASSERT_EQ(sdk.Open(p, 2000), 0u);
  kCAPBoardCaps_t c0{}, c1{};
  c0.size = c1.size = sizeof c0;
  sdk.GetBoard(0)->GetCapabilities(&c0);
  sdk.GetBoard(1)->GetCapabilities(&c1);
  EXPECT_EQ(c0.videoInputs, 16u);
  // The override changes the reported count alone: 4 inputs here, while the board still holds 16
  // encoder channel objects.
  EXPECT_EQ(c1.videoInputs, 4u);
  // The file asks for 40 and the board has 16, so the smaller number stands.
  EXPECT_EQ(c1.audioInputs, 16u);  // can only lower
  EXPECT_EQ(c1.subChannels, 1u);
  EXPECT_EQ(sdk.GetBoard(1)->EncoderChans().size(), 16u);  // channel objects follow the processors
  EXPECT_FALSE(sdk.GetBoard(0)->WatchdogDisabled());
  EXPECT_TRUE(sdk.GetBoard(1)->WatchdogDisabled());
  // A WatchDog call on a board whose subtree disables it is answered with 13, and the log names
  // the file as the reason.
  EXPECT_EQ(sdk.GetBoard(1)->WatchDog(10, true), 13u);
  EXPECT_TRUE(log.Contains("Watchdog function is manually disabled by kcap.conf"));
  // Board 0 has no subtree and so logs no override line; a count of 2 would mean that board 1's
  // settings had been applied to it as well.
  EXPECT_EQ(log.Count("Applying board configuration overrides ..."), 1u);
}

TEST_F(Config, MalformedFileIsReportedAndDefaultsApply) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  SDK_object& sdk = Sdk();
  // The root's end tag arrives while videoInStd is still open, which makes the document malformed
  // after a complete logLevel element.
  auto p = WithConfig("<kcapsdk><logLevel>3</logLevel><videoInStd>1</kcapsdk>");
  ASSERT_EQ(sdk.Open(p, 2000), 0u);
  EXPECT_EQ(sdk.Params().videoInStd, static_cast<uint32_t>(kCAPVideoInStandard_AUTO));
  // logLevel stands before the break and is well formed, yet it is not applied: a file counts as a
  // whole or not at all.
  EXPECT_EQ(sdk.Params().logLevel, kCAPDebugLevel_DEBUG);
  EXPECT_TRUE(log.Contains("<ERROR> Unable to load configuration: "));
}

TEST_F(Config, MissingFileStillOpens) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  SDK_object& sdk = Sdk();
  // Open treats an unreadable file as no reason to fail. It reports the error and goes on with the
  // application's parameters.
  ASSERT_EQ(sdk.Open(DefaultParams(), 2000), 0u);
  EXPECT_EQ(log.Count("<ERROR> Unable to load configuration: "), 2u);  // SDK keys and board subtrees
}

TEST_F(Config, DefaultPathIsInTheWindowsDirectory) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  // The variable must be set before Open looks up the path. It stays set for the rest of the
  // process, which the fixture limits to one case.
  setenv("WINDIR", dir.Path().c_str(), 1);
  dir.File("kcap.conf", "<kcapsdk><temperatureThreshold>61</temperatureThreshold></kcapsdk>");
  SDK_object& sdk = Sdk();
  auto p = DefaultParams();
  // An empty configFile is what selects the default path; any other text would be taken as the
  // file's name.
  p.configFile[0] = '\0';
  ASSERT_EQ(sdk.Open(p, 2000), 0u);
  EXPECT_EQ(sdk.Params().temperatureThreshold, 61u);
  EXPECT_TRUE(log.Contains("Loading configuration from " + dir.Path() + "/kcap.conf ..."));
}

TEST_F(Config, LogLevelZeroSilencesEverything) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  SDK_object& sdk = Sdk();
  auto p = WithConfig("<kcapsdk><logLevel>0</logLevel></kcapsdk>");
  ASSERT_EQ(sdk.Open(p, 2000), 0u);
  // The change of level is itself logged, as the last word before the silence.
  EXPECT_TRUE(log.Contains("<ALWYS> Set SDK log level to DISABLED"));
  // Taken after Open so that its own lines are counted. Close normally logs its progress, so an
  // unchanged number shows that level 0 holds it back.
  const size_t before = log.Lines().size();
  sdk.Close();
  EXPECT_EQ(log.Lines().size(), before);
  // The Boost.Log core is shared by the whole process, so its switch is turned on again before
  // teardown closes and logs.
  boost::log::core::get()->set_logging_enabled(true);
}

// ---- files and keys that are not taken --------------------------------------------------------

namespace {

// Writes bytes as they are (NUL bytes included).
std::string WriteBytes(const std::string& path, const std::string& bytes) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anyone gets the path. Passing the length, not a C string, is what keeps bytes
  // after a NUL.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A file that sets the temperature threshold and board 1's video inputs, with extra text in the
// library's keys, in board 0's subtree and after the root element.
std::string Conf(const std::string& sdk, const std::string& board0 = "", const std::string& after = "",
                 const std::string& temperature = "55") {
  return "<kcapsdk>\n<temperatureThreshold>" + temperature + "</temperatureThreshold>\n" + sdk + "\n<boards>\n<kcap0>" + board0 +
         "</kcap0>\n<kcap1><videoInputs>4</videoInputs></kcap1>\n</boards>\n</kcapsdk>\n" + after;
}

// The nesting case joins 50000 "<a>" and 50000 "</a>", which is 150000 plus 200000 characters.
// That stays below the 1048576 byte cap, so the depth limit is what refuses the file and not its
// size.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// One file, or one path that is no regular file, with the outcome expected of it. ConfigRefusal
// runs the same checks for each.
struct LoadCase {
  // Becomes the last part of the test's name, so it must be unique in its suite and hold only
  // letters, digits and underscores.
  const char* name;
  // Makes the file in dir and returns the path to name.
  std::function<std::string(const std::string& dir)> make;
  bool loads;        // the file loads (a key is ignored); otherwise nothing of it applies
  std::string line;  // a log line holds this; "{path}" stands for the file's path
  // The default equals the default temperature of Conf. A case that passes Conf another value has
  // to set this too: "200" is refused, so that case expects the application's 40. It is not looked
  // at when loads is false.
  uint32_t temperature = 55;  // the alert a file that loads sets
};

// GoogleTest finds this overload through the argument's namespace. Without it a failing case would
// be printed as the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// The closure keeps its own copy of the bytes, because it runs much later than the table is built,
// when the case's temporary directory exists.
std::function<std::string(const std::string&)> Text(const std::string& bytes) {
  return [bytes](const std::string& dir) { return WriteBytes(dir + "/kcap.conf", bytes); };
}

// The upper bound is the largest 32-bit unsigned value; the overflow case uses 4294967296, one
// more than that.
const std::string kUnsigned = "is not a whole number from 0 to 4294967295";
// LargerThanTheCap appends this many spaces to a valid file, so the size exceeds the cap by
// exactly the length of Conf(""). The content alone would load, which leaves the size as the one
// reason to refuse it.
constexpr size_t kFileCap = 1024 * 1024;  // the largest file read

}  // namespace

// WithParamInterface is used and not TestWithParam, because Config already derives from Test and a
// second Test base would be ambiguous.
class ConfigRefusal : public Config, public ::testing::WithParamInterface<LoadCase> {};

// A file that cannot be taken as a whole leaves every value of the application in force; a key
// that does not convert is ignored alone. Either way the lines name the file and the reason,
// Open succeeds and every board's subtree is read.
TEST_P(ConfigRefusal, NamesFileAndReasonAndKeepsTheApplicationsValues) {
  const LoadCase& c = GetParam();
  backend->functions = {Function("f0", 0x8008, "S1"), Function("f1", 0x8008, "S2")};
  SDK_object& sdk = Sdk();
  auto p = DefaultParams();
  // These three values are set by hand so that a kept value can be told from a default.
  // DefaultParams has the DEBUG level, for example, so finding NORMAL after Open proves that the
  // application's choice survived.
  p.ipcTimeoutMs = 3000;
  p.autoTimeSyncMs = 500;
  p.logLevel = kCAPDebugLevel_NORMAL;
  const std::string path = c.make(dir.Path());
  std::snprintf(p.configFile, sizeof p.configFile, "%s", path.c_str());
  ASSERT_EQ(sdk.Open(p, 5000), 0u);
  std::string line = c.line;
  // The 6 is the length of "{path}". Every line in the tables must contain the marker: without it
  // find returns npos and replace throws std::out_of_range. Only the first occurrence is filled
  // in.
  line.replace(line.find("{path}"), 6, path);
  EXPECT_TRUE(log.Contains(line)) << "no line holds: " << line;
  const auto& q = sdk.Params();
  // 40 is what the application passed. The files that are refused for their content hold a
  // well-formed 55, so 40 also shows that nothing read before the error was kept.
  EXPECT_EQ(q.temperatureThreshold, c.loads ? c.temperature : 40u);
  EXPECT_EQ(q.ipcTimeoutMs, 3000u);
  EXPECT_EQ(q.autoTimeSyncMs, 500u);
  EXPECT_EQ(q.logLevel, kCAPDebugLevel_NORMAL);
  EXPECT_EQ(q.videoInStd, static_cast<uint32_t>(kCAPVideoInStandard_AUTO));
  EXPECT_STREQ(q.logFileName, "");
  EXPECT_TRUE(sdk.UtcTime());
  kCAPBoardCaps_t c0{}, c1{};
  c0.size = c1.size = sizeof c0;
  sdk.GetBoard(0)->GetCapabilities(&c0);
  sdk.GetBoard(1)->GetCapabilities(&c1);
  EXPECT_EQ(c0.videoInputs, 16u);
  // Board 1's subtree follows the bad key in the file, so 4 shows that reading went on past it.
  EXPECT_EQ(c1.videoInputs, c.loads ? 4u : 16u) << "board 1's subtree";
  EXPECT_FALSE(sdk.GetBoard(0)->WatchdogDisabled());
  if (c.loads) {
    // The file is read twice, once for the SDK keys and once for the board subtrees, and each read
    // logs its result.
    EXPECT_EQ(log.Count("loaded successfully."), 2u);
    EXPECT_EQ(log.Count("Unable to load configuration"), 0u);
  } else {
    EXPECT_EQ(log.Count("<ERROR> Unable to load configuration: " + path + ": "), 2u) << "at open and for the boards";
    // Called directly, the loader does return an error for the file, 9, although Open above
    // answered 0 for it.
    EXPECT_EQ(sdk.LoadConfiguration(0), 9u);
  }
}

// Each of these is refused as a whole. In the NUL case the explicit length 5 matters: built from
// the bare literal, the string would end at its first byte and the file would be valid.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigRefusal,
    ::testing::Values(
        LoadCase{"Missing", [](const std::string& d) { return d + "/none/kcap.conf"; }, false,
                 "Unable to load configuration: {path}: cannot open file: No such file or directory"},
        LoadCase{"Folder",
                 [](const std::string& d) {
                   // The folder takes the name the file would have, so the path exists and the
                   // type of the entry is what the message must report.
                   boost::filesystem::create_directories(d + "/kcap.conf");
                   return d + "/kcap.conf";
                 },
                 false, "Unable to load configuration: {path}: it is a folder, not a regular file"},
        LoadCase{"Fifo",
                 [](const std::string& d) {
                   ::mkfifo((d + "/kcap.conf").c_str(), 0600);
                   // Nothing writes to this FIFO, so a plain blocking open for reading would wait
                   // forever and hang the case.
                   return d + "/kcap.conf";
                 },
                 false, "Unable to load configuration: {path}: it is a FIFO, not a regular file"},
        LoadCase{"Device", [](const std::string&) { return std::string("/dev/null"); }, false,
                 "Unable to load configuration: {path}: it is a character device, not a regular file"},
        LoadCase{"LargerThanTheCap", Text(Conf("") + std::string(kFileCap, ' ')), false,
                 "Unable to load configuration: {path}: it is " + std::to_string(Conf("").size() + kFileCap) +
                     " bytes, more than the 1048576 bytes a configuration file may have"},
        LoadCase{"NestedFiftyThousandDeep", Text(Conf(Repeat("<a>", 50000) + Repeat("</a>", 50000))), false,
                 "Unable to load configuration: {path}: line 3: elements nested more than 64 deep at <a>"},
        LoadCase{"MismatchedEndTag", Text(Conf("<logLevel>3</logLevelX>")), false,
                 "Unable to load configuration: {path}: line 3: the end tag </logLevelX> does not match <logLevel> "
                 "of line 3"},
        LoadCase{"TwoRootElements", Text(Conf("", "", "<kcapsdk><logLevel>3</logLevel></kcapsdk>")), false,
                 "Unable to load configuration: {path}: line 9: a second root element <kcapsdk>"},
        LoadCase{"TextAfterTheRoot", Text(Conf("", "", "trailing")), false,
                 "Unable to load configuration: {path}: line 9: text after the root element"},
        LoadCase{"NulByteAfterTheRoot", Text(Conf("", "", std::string("\0<x/>", 5))), false,
                 "Unable to load configuration: {path}: line 9: a NUL byte"},
        LoadCase{"RootNotClosed", Text("<kcapsdk>\n<temperatureThreshold>55</temperatureThreshold>\n"), false,
                 "Unable to load configuration: {path}: line 3: the file ends inside <kcapsdk> of line 1"}),
    [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

// Here the file loads and one key or register entry is dropped. The numbers sit just outside the
// ranges: 4294967296 is one above the unsigned maximum and -2147483649 one below the signed
// minimum. The index in regWrite[1] starts at 1 and counts regWrite elements alone, so a regRead
// placed before it does not make it 2.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConfigRefusal,
    ::testing::Values(
        LoadCase{"IpcTimeoutNegative", Text(Conf("<ipcTimeoutMs>-1</ipcTimeoutMs>")), true,
                 "<WARNG> Ignoring kcapsdk.ipcTimeoutMs in {path}: \"-1\" " + kUnsigned},
        LoadCase{"IpcTimeoutOverflow", Text(Conf("<ipcTimeoutMs>4294967296</ipcTimeoutMs>")), true,
                 "<WARNG> Ignoring kcapsdk.ipcTimeoutMs in {path}: \"4294967296\" " + kUnsigned},
        LoadCase{"AutoTimeSyncNegative", Text(Conf("<autoTimeSyncMs>-5</autoTimeSyncMs>")), true,
                 "<WARNG> Ignoring kcapsdk.autoTimeSyncMs in {path}: \"-5\" " + kUnsigned},
        LoadCase{"LogLevelOutOfItsRange", Text(Conf("<logLevel>9</logLevel>")), true,
                 "<WARNG> Ignoring kcapsdk.logLevel in {path}: \"9\" is not a whole number from 0 to 5"},
        LoadCase{"TemperatureAboveWhatBoardsTake", Text(Conf("", "", "", "200")), true,
                 "<WARNG> Ignoring kcapsdk.temperatureThreshold in {path}: \"200\" is not a whole number from 0 to 90",
                 40},
        LoadCase{"UtcYes", Text(Conf("<UTC>yes</UTC>")), true,
                 "<WARNG> Ignoring kcapsdk.UTC in {path}: \"yes\" is not 1, 0, true or false"},
        LoadCase{"LogFileNameLongerThanTheField", Text(Conf("<logFileName>" + std::string(128, 'n') + "</logFileName>")),
                 true, "<WARNG> Ignoring kcapsdk.logFileName in {path}: \"nnnn"},
        LoadCase{"BoardCountWithTrailingLetter", Text(Conf("", "<videoInputs>1x</videoInputs>")), true,
                 "<WARNG> Ignoring kcapsdk.boards.kcap0.videoInputs in {path}: \"1x\" " + kUnsigned},
        LoadCase{"BoardCountNegative", Text(Conf("", "<videoInputs>-1</videoInputs>")), true,
                 "<WARNG> Ignoring kcapsdk.boards.kcap0.videoInputs in {path}: \"-1\" " + kUnsigned},
        LoadCase{"DisableWatchdogYes", Text(Conf("", "<disableWatchdog>yes</disableWatchdog>")), true,
                 "<WARNG> Ignoring kcapsdk.boards.kcap0.disableWatchdog in {path}: \"yes\" is not 1, 0, true or false"},
        LoadCase{"RegisterChannelOverflow",
                 Text(Conf("", "<videoHw><regWrite chan=\"99999999999999999999\" page=\"0\" reg=\"1a\" "
                               "value=\"ff\"/></videoHw>")),
                 true, "<WARNG> Skipping kcapsdk.boards.kcap0.videoHw.regWrite[1] in {path}: an attribute is not valid"},
        LoadCase{"RegisterChannelWithTrailingLetter",
                 Text(Conf("", "<videoHw><regRead chan=\"0\" reg=\"1\"/><regWrite chan=\"1x\" page=\"0\" "
                               "reg=\"1a\" value=\"ff\"/></videoHw>")),
                 true,
                 "<WARNG> Ignoring kcapsdk.boards.kcap0.videoHw.regWrite[1] attribute chan in {path}: \"1x\" " +
                     kUnsigned},
        LoadCase{"RegisterPageNegativeOverflow",
                 Text(Conf("", "<videoHw><regWrite chan=\"0\" page=\"-2147483649\" reg=\"1a\" value=\"ff\"/></videoHw>")),
                 true,
                 "<WARNG> Ignoring kcapsdk.boards.kcap0.videoHw.regWrite[1] attribute page in {path}: \"-2147483649\" "
                 "is not a whole number from -2147483648 to 2147483647"},
        LoadCase{"RegisterValueNotHexadecimal",
                 Text(Conf("", "<videoHw><regWrite chan=\"0\" page=\"0\" reg=\"1a\" value=\"-ff\"/></videoHw>")), true,
                 "<WARNG> Ignoring kcapsdk.boards.kcap0.videoHw.regWrite[1] attribute value in {path}: \"-ff\" is not a "
                 "hexadecimal number from 0 to ffffffff"}),
    [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

TEST_F(Config, ConfigurationFileNameWithoutItsEndIsRefused) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  SDK_object& sdk = Sdk();
  // The first 127 characters name a file that exists: a cut name would read it.
  std::string name = dir.Path() + "/";
  // Pads the path with 'c' to 127 characters: a directory of 30 characters plus the slash needs 96
  // more. This relies on the temporary path being shorter than 127.
  name += std::string(sizeof(kCAPSystemParams_t::configFile) - 1 - name.size(), 'c');
  // dir.File takes a name inside the directory, so the directory and its slash are stripped off
  // again.
  dir.File(name.substr(dir.Path().size() + 1), "<kcapsdk><temperatureThreshold>55</temperatureThreshold></kcapsdk>");
  auto p = DefaultParams();
  // Copies 127 characters and the 'X', which fills all 128 places and leaves no terminator.
  // snprintf would have cut the name and ended it, hiding the very case under test.
  std::memcpy(p.configFile, (name + "X").data(), sizeof p.configFile);
  EXPECT_EQ(sdk.Open(p, 2000), 11u);
  EXPECT_TRUE(log.Contains("<ERROR> Invalid configuration file name: it does not end within its 128 characters"));
  // The name is refused before any file is tried, and the checks below show that the SDK stays
  // closed and no device is opened.
  EXPECT_FALSE(log.Contains("Loading configuration from"));
  EXPECT_EQ(sdk.OpenState(), kcap::kClosed);
  EXPECT_EQ(backend->stats->opens.load(), 0);
}
