// Configuration file: SDK keys, board subtrees, malformed files.
#include <gtest/gtest.h>

#include "SdkFixture.h"

using namespace kcaptest;
using kcap::SDK_object;

class Config : public SdkFixture {
 protected:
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
  auto p = WithConfig(
      "<kcapsdk><videoInStd>1</videoInStd><audioSampleRate>16</audioSampleRate><ipcTimeoutMs>0</ipcTimeoutMs>"
      "<temperatureThreshold>55</temperatureThreshold><logLevel>abc</logLevel><logControl>7</logControl>"
      "<autoTimeSyncMs>250</autoTimeSyncMs><UTC>false</UTC><logFileName></logFileName></kcapsdk>");
  ASSERT_EQ(sdk.Open(p, 2000), 0u);
  const auto& q = sdk.Params();
  EXPECT_EQ(q.videoInStd, 1u);
  EXPECT_EQ(q.audioSampleRate, 16u);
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
  EXPECT_EQ(sdk.GetBoard(0)->GetProcessor(0)->BoardParams().videoStd, 1u);
}

TEST_F(Config, BoardSubtreeLowersCountsAndDisablesWatchdog) {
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
  EXPECT_EQ(c1.videoInputs, 4u);
  EXPECT_EQ(c1.audioInputs, 16u);  // can only lower
  EXPECT_EQ(c1.subChannels, 1u);
  EXPECT_EQ(sdk.GetBoard(1)->EncoderChans().size(), 16u);  // channel objects follow the processors
  EXPECT_FALSE(sdk.GetBoard(0)->WatchdogDisabled());
  EXPECT_TRUE(sdk.GetBoard(1)->WatchdogDisabled());
  EXPECT_EQ(sdk.GetBoard(1)->WatchDog(10, true), 13u);
  EXPECT_TRUE(log.Contains("Watchdog function is manually disabled by kcap.conf"));
  EXPECT_EQ(log.Count("Applying board configuration overrides ..."), 1u);
}

TEST_F(Config, MalformedFileIsReportedAndDefaultsApply) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  SDK_object& sdk = Sdk();
  auto p = WithConfig("<kcapsdk><logLevel>3</logLevel><videoInStd>1</kcapsdk>");
  ASSERT_EQ(sdk.Open(p, 2000), 0u);
  EXPECT_EQ(sdk.Params().videoInStd, static_cast<uint32_t>(kCAPVideoInStandard_AUTO));
  EXPECT_EQ(sdk.Params().logLevel, kCAPDebugLevel_DEBUG);
  EXPECT_TRUE(log.Contains("<ERROR> Unable to load configuration: "));
}

TEST_F(Config, MissingFileStillOpens) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  SDK_object& sdk = Sdk();
  ASSERT_EQ(sdk.Open(DefaultParams(), 2000), 0u);
  EXPECT_EQ(log.Count("<ERROR> Unable to load configuration: "), 2u);  // SDK keys and board subtrees
}

TEST_F(Config, DefaultPathIsInTheWindowsDirectory) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  setenv("WINDIR", dir.Path().c_str(), 1);
  dir.File("kcap.conf", "<kcapsdk><temperatureThreshold>61</temperatureThreshold></kcapsdk>");
  SDK_object& sdk = Sdk();
  auto p = DefaultParams();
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
  EXPECT_TRUE(log.Contains("<ALWYS> Set SDK log level to DISABLED"));
  const size_t before = log.Lines().size();
  sdk.Close();
  EXPECT_EQ(log.Lines().size(), before);
  boost::log::core::get()->set_logging_enabled(true);
}
