// The recorder over real containers, read back by the container reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pscontainer/PsFileIo.h"
#include "recorder/kCAPVideoRecorder.h"

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kcaprec.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

kCAPVideoFrameInfo_t Video(uint32_t channel, uint32_t type, int64_t seconds, std::vector<uint8_t>& bytes) {
  kCAPVideoFrameInfo_t f{};
  f.channel = channel;
  f.codec = kCAPVideoCodec_H264;
  f.frameType = type;
  f.width = 704;
  f.height = 480;
  f.timeStamp.seconds = seconds;
  f.dataSize = uint32_t(bytes.size());
  f.data = bytes.data();
  return f;
}

kCAPAudioFrameInfo_t Audio(uint32_t channel, int64_t seconds, std::vector<uint8_t>& bytes) {
  kCAPAudioFrameInfo_t a{};
  a.channel = channel;
  a.codec = kCAPAudioCodec_G711u;
  a.timeStamp.seconds = seconds;
  a.dataSize = uint32_t(bytes.size());
  a.data = bytes.data();
  return a;
}

// (channel, stream index) of every packet of a data file, in file order.
std::vector<std::pair<int, int>> ReadBack(const std::string& path, bool* indexMode = nullptr) {
  std::vector<std::pair<int, int>> out;
  PsFile f;
  if (f.OpenRead(path.c_str()) != kPsOk) return out;
  if (indexMode != nullptr) *indexMode = f.IsIndexMode();
  std::vector<uint8_t> buffer(1 << 20);
  for (int n = 0; n < 4096; ++n) {
    PsPacketInfo p{};
    p.channel = kPsAllChannels;
    p.packetNumber = uint32_t(n);
    p.packetBuffer = buffer.data();
    p.formattedSize = uint32_t(buffer.size());
    if (f.ReadPacket(&p) != kPsOk) break;
    out.emplace_back(p.channel, p.streamIndex);
  }
  return out;
}

}  // namespace

TEST(Recorder, ThirtyTwoChannelsSplitOverTwoContainerPairs) {
  TempDir dir;
  kCAPVideoRecorder r(dir.path + "/clip.ps", 1024, 32);
  EXPECT_EQ(r.FileName(0), dir.path + "/clip0.ps");
  EXPECT_EQ(r.FileName(1), dir.path + "/clip1.ps");
  ASSERT_TRUE(r.Open(0, kCAPVideoCodec_H264, 704, 480));
  ASSERT_TRUE(r.Open(1, kCAPVideoCodec_H264, 704, 480));
  EXPECT_EQ(r.m_byteCount, 416u);
  std::vector<uint8_t> bytes(300, 0x11);
  r.WriteVideoPacket(Video(20, kCAPFrameType_Iframe, 100, bytes));
  r.WriteAudioPacket(Audio(20, 100, bytes));
  r.WriteAudioPacket(Audio(3, 100, bytes));
  r.WriteVideoPacket(Video(2, kCAPFrameType_Iframe, 100, bytes));
  // Beyond the time tables: neither written nor counted.
  r.WriteVideoPacket(Video(32, kCAPFrameType_Iframe, 100, bytes));
  r.WriteAudioPacket(Audio(40, 100, bytes));
  EXPECT_EQ(r.m_frameCount, 4u);
  EXPECT_EQ(r.m_byteCount, 416u + 2 * (300 + 224) + 2 * (300 + 152));
  r.Close();
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(ReadBack(dir.path + "/clip1.ps"), (std::vector<std::pair<int, int>>{{4, 4}, {20, 4}}));
  EXPECT_EQ(ReadBack(dir.path + "/clip0.ps"), (std::vector<std::pair<int, int>>{{19, 3}, {2, 2}}));
}

TEST(Recorder, WriterOneOfA24ChannelBoardTakesFramesSilently) {
  TempDir dir;
  kCAPVideoRecorder r(dir.path + "/clip.ps", 1024, 24);
  EXPECT_EQ(r.WritersInUse(), 1u);
  EXPECT_FALSE(r.Open(1, kCAPVideoCodec_H264, 704, 480));
  ASSERT_TRUE(r.Open(0, kCAPVideoCodec_H264, 704, 480));
  std::vector<uint8_t> bytes(100, 0x22);
  r.WriteVideoPacket(Video(18, kCAPFrameType_Iframe, 5, bytes));
  r.WriteVideoPacket(Video(1, kCAPFrameType_Iframe, 5, bytes));
  r.Close();
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(r.m_frameCount, 2u);
  EXPECT_EQ(ReadBack(dir.path + "/clip.ps"), (std::vector<std::pair<int, int>>{{1, 1}}));
}

TEST(Recorder, OpenFailuresNameTheFileAndTheSystemError) {
  TempDir dir;
  kCAPVideoRecorder missing(dir.path + "/no/such/dir/clip.ps", 1024, 8);
  EXPECT_FALSE(missing.Open(0, kCAPVideoCodec_H264, 704, 480));
  EXPECT_TRUE(missing.Failed());
  EXPECT_EQ(missing.FailedFile(), dir.path + "/no/such/dir/clip.ps");
  EXPECT_EQ(missing.FailedError(), ENOENT);
  EXPECT_EQ(missing.m_byteCount, 208u);

  kCAPVideoRecorder none(dir.path + "/clip.ps", 0, 8);
  EXPECT_FALSE(none.Open(0, kCAPVideoCodec_H264, 704, 480));
  EXPECT_FALSE(none.Failed());
  EXPECT_EQ(none.m_byteCount, 0u);
}

// A disk that fills (the container's write limit): the first failed write names the
// file and ENOSPC, nothing more is written, and both files read back whole up to the
// last packet that reached them, in index mode and from the data file alone. The
// limits step through several packets, so the disk fills in the data file's packet
// bytes and in the index file's records alike.
TEST(Recorder, ADiskThatFillsKeepsEveryPacketWrittenBeforeIt) {
  TempDir dir;
  const std::string file = dir.path + "/full.ps";
  // What an open takes: the data file's headers and the index's header and table.
  const int64_t open = 1978 + 64 + 32 * 32;
  std::vector<uint8_t> video(300, 0x33), audio(160, 0x44);
  std::map<std::string, int> failedIn;  // where the disk filled: "open", "packets"
  for (int64_t limit = 0; limit < open + 4 * (512 + 32); limit += 31) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ps::SetWriteLimit(limit);
    kCAPVideoRecorder r(file, 1024, 8);
    const bool opened = r.Open(0, kCAPVideoCodec_H264, 704, 480);
    size_t accepted = 0;
    for (int i = 0; opened && i < 12 && !r.Failed(); ++i) {
      if (i % 3 == 2)
        r.WriteAudioPacket(Audio(uint32_t(i % 8), 100 + i, audio));
      else
        r.WriteVideoPacket(Video(uint32_t(i % 8), i == 0 ? kCAPFrameType_Iframe : kCAPFrameType_Pframe, 100 + i,
                                 video));
      if (!r.Failed()) ++accepted;
    }
    // Later frames are counted, not written.
    r.WriteVideoPacket(Video(1, kCAPFrameType_Pframe, 200, video));
    r.Close();
    ps::SetWriteLimit(-1);
    if (accepted == 12) {
      EXPECT_FALSE(r.Failed());
      continue;
    }
    ASSERT_TRUE(r.Failed());
    EXPECT_EQ(r.FailedFile(), file);
    EXPECT_EQ(r.FailedError(), ENOSPC);
    ++failedIn[opened ? "packets" : "open"];
    if (!opened) continue;
    bool indexMode = false;
    const auto indexed = ReadBack(file, &indexMode);
    EXPECT_TRUE(indexMode);
    EXPECT_EQ(indexed.size(), accepted);
    // The data file alone.
    const std::string alone = dir.path + "/alone.ps";
    std::filesystem::copy_file(file, alone, std::filesystem::copy_options::overwrite_existing);
    bool scanned = true;
    EXPECT_EQ(ReadBack(alone, &scanned), indexed);
    EXPECT_FALSE(scanned);
  }
  EXPECT_GT(failedIn["open"], 0);
  EXPECT_GT(failedIn["packets"], 10);
}

// A channel switched to the recording's codec may still deliver a frame it coded before
// (the encoder takes the new codec a moment after the stream starts): such a frame
// stays out of the containers, which hold the codec they were opened with, and is not
// counted; every frame of that codec is written. Both writers of a 32-channel board.
TEST(Recorder, FramesOfAnotherCodecThanTheContainersStayOut) {
  struct Case {
    uint32_t opened;
    std::vector<uint32_t> codecs;  // of the frames, channel 2 and channel 18 each
    std::vector<bool> written;
  };
  const uint32_t M = kCAPVideoCodec_MJPEG, H = kCAPVideoCodec_H264;
  const Case cases[] = {
      {M, {H, M, M, H, M}, {false, true, true, false, true}},
      {H, {M, H, H}, {false, true, true}},
      {M, {M, M}, {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("containers of codec " + std::to_string(c.opened));
    TempDir dir;
    kCAPVideoRecorder r(dir.path + "/clip.ps", 1024, 32);
    ASSERT_TRUE(r.Open(0, c.opened, 704, 576));
    ASSERT_TRUE(r.Open(1, c.opened, 704, 576));
    std::vector<uint8_t> bytes(200, 0x55);
    std::vector<std::pair<int, int>> expected[2];
    uint32_t count = 0;
    for (size_t i = 0; i < c.codecs.size(); ++i) {
      for (uint32_t channel : {2u, 18u}) {
        kCAPVideoFrameInfo_t f = Video(channel, kCAPFrameType_Iframe, 100 + int64_t(i), bytes);
        f.codec = c.codecs[i];
        r.WriteVideoPacket(f);
        if (!c.written[i]) continue;
        ++count;
        expected[channel / 16].emplace_back(channel % 16, channel % 16);
      }
    }
    EXPECT_EQ(r.m_frameCount, count);
    r.Close();
    EXPECT_FALSE(r.Failed());
    EXPECT_EQ(ReadBack(dir.path + "/clip0.ps"), expected[0]);
    EXPECT_EQ(ReadBack(dir.path + "/clip1.ps"), expected[1]);
  }
}
