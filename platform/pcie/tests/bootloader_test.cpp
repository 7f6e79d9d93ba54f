// Boot images and the boot-loader model: archive round trip, the trailer,
// the handshake, reset and ping.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "root_dir.h"
#include "kcap/pcie/bootloader.h"

namespace kcap::test {
namespace {

using namespace kcap::pcie;

// Takes a boot image from a directory tree to a running board model. The tree is packed into an
// archive, a trailer with version and time is appended, and the bytes go to board memory at
// KCAP_FILESYS_ADDRESS; a go word in the boot flag then makes the BootLoaderModel unpack and run
// it. The trailer and archive functions are tested alone, while the fixture's tests share one
// Function between test and model. The model works alongside the test, so results are polled
// against a deadline.
void writeFile(const std::string& path, const std::string& text) {
  // The path must contain a slash: without one, rfind gives npos and the whole path, file name
  // included, would become a directory.
  sim::makeDirs(path.substr(0, path.rfind('/')));
  // The temporary stream closes at the end of this statement, so the text is on file before anyone
  // reads it.
  std::ofstream(path) << text;
}

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Trailer, TagsAreReadFromTheText) {
  // A version counts only with all four parts: "1.2" leaves {0, 0, 0, 0}, not {1, 2, 0, 0}. A
  // missing tag leaves its field at 0, and text ahead of a tag is skipped.
  struct Case {
    const char* text;
    uint32_t v[4];
    int64_t time;
  } cases[] = {
      {"<VERSION>1.3.5.129409</VERSION><TIME>1700000000</TIME>", {1, 3, 5, 129409}, 1700000000},
      {"xx<TIME>42</TIME>", {0, 0, 0, 0}, 42},
      {"<VERSION>1.2</VERSION>", {0, 0, 0, 0}, 0},
      {"no tags at all", {0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FirmwareVersion fw = parseTrailer(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fw.v[i], c.v[i]);
    EXPECT_EQ(fw.time, c.time);
  }
  FirmwareVersion in;
  in.v[0] = 2;
  in.v[3] = 77;
  in.time = 5;
  auto t = makeTrailer(in);
  ASSERT_EQ(t.size(), kTrailerSize);
  FirmwareVersion out = parseTrailer(t.data(), t.size());
  EXPECT_EQ(out.v[0], 2u);
  EXPECT_EQ(out.v[3], 77u);
  EXPECT_EQ(out.time, 5);
}

TEST(Archive, RoundTripAndUnsafeNames) {
  RootDir root;
  writeFile(root.path() + "/tree/etc/hostname", "board\n");
  // Below the tree this path has 129 characters, more than the 100 bytes of a ustar name field, so
  // it must be split between prefix and name.
  writeFile(root.path() + "/tree/opt/kcap/a/very/deep/path/that/is/long/enough/to/need/the/ustar/prefix/field/"
                          "because/it/runs/past/one/hundred/characters/file.txt",
            "deep");
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_TRUE(buildArchive(root.path() + "/tree", &image, &error)) << error;
  size_t used = 0;
  unsigned files = 0;
  ASSERT_TRUE(unpackArchive(image.data(), image.size(), root.path() + "/out", &used, &files, &error)) << error;
  // Nothing follows the archive here, so the bytes used reach the end; the fixture's image has a
  // trailer behind that point.
  EXPECT_EQ(used, image.size());
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(readFile(root.path() + "/out/etc/hostname"), "board\n");

  // An entry that climbs out of the board root is refused.
  std::vector<uint8_t> bad = image;
  // A ustar header begins with the entry name; the 10 bytes are nine characters and the NUL that
  // ends the name.
  std::memcpy(bad.data(), "../escape", 10);
  EXPECT_FALSE(unpackArchive(bad.data(), bad.size(), root.path() + "/out2", &used, &files, &error));
  // A truncated image has no end marker.
  EXPECT_FALSE(unpackArchive(image.data(), 512, root.path() + "/out3", &used, &files, &error));
}

class Model : public ::testing::Test {
 protected:
  void SetUp() override {
    FunctionConfig cfg;
    cfg.vendorId = 0x1D4B;
    ASSERT_TRUE(fn_.create(root_.path(), 0, cfg));
    writeFile(root_.path() + "/tree/etc/hostname", "board\n");
    std::vector<uint8_t> image;
    std::string error;
    ASSERT_TRUE(buildArchive(root_.path() + "/tree", &image, &error));
    FirmwareVersion fw;
    fw.v[0] = 9;
    auto t = makeTrailer(fw);
    // The trailer goes straight behind the archive, with no gap; its version 9 is what the model
    // reports once it has booted.
    image.insert(image.end(), t.begin(), t.end());
    fn_.boardWrite(KCAP_FILESYS_ADDRESS, image.data(), image.size());
  }
  // Sleeps up to 20000 times for 1 ms, so gives up after 20 seconds or more. A state that comes
  // and goes between two polls is missed, so wait only for states the model stays in.
  bool waitFor(BootLoaderModel& m, BootState s) {
    for (int i = 0; i < 20000 && m.state() != s; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m.state() == s;
  }
  uint32_t bootflag() {
    uint32_t v = 0;
    fn_.boardRead(KCAP_BOOTFLAG_ADDRESS, &v, 4);
    return v;
  }
  // Declared before fn_ so that it is destroyed after it: the directory is removed only when the
  // function using it is gone.
  RootDir root_;
  Function fn_;
};

TEST_F(Model, HandshakeBootsAndResetReturnsToTheBootLoader) {
  BootLoaderOptions opts;
  opts.answerDelayMs = 0;
  BootLoaderModel model(fn_, opts);
  model.start();
  uint32_t go = KCAP_BOOT_GO;
  fn_.boardWrite(KCAP_BOOTFLAG_ADDRESS, &go, 4);
  // The checks that follow don't wait again, so flag, files, version and stage must all be in
  // place once kRunning shows.
  ASSERT_TRUE(waitFor(model, kRunning)) << model.report();
  EXPECT_EQ(bootflag(), KCAP_BOOT_ACK);
  EXPECT_EQ(readFile(boardRootOf(root_.path(), 0, 0) + "/etc/hostname"), "board\n");
  EXPECT_EQ(model.version().v[0], 9u);
  EXPECT_EQ(fn_.reg(FIRMWARE_STAGE_REG), KCAP_STAGE_RUNNING);
  uint32_t tick = fn_.reg(FIRMWARE_TICK_REG);
  for (int i = 0; i < 20000 && fn_.reg(FIRMWARE_TICK_REG) == tick; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(fn_.reg(FIRMWARE_TICK_REG), tick);  // heartbeat

  // Both commands go through the same register back to back; the reset must still get through
  // right after a ping.
  fn_.hostWriteReg(KCAP_REG_GP0, KCAP_MAILBOX_PING);
  fn_.hostWriteReg(KCAP_REG_GP0, KCAP_MAILBOX_RESET);
  ASSERT_TRUE(waitFor(model, kBootLoader));
  EXPECT_EQ(fn_.reg(FIRMWARE_STAGE_REG), KCAP_STAGE_BOOT_LOADER);
  EXPECT_EQ(bootflag(), 0u);
  EXPECT_EQ(fn_.state().resetCount.load(), 1u);
  model.stop();
}

// At a reset the driver's EEPROM image takes the board's identity from the
// source, when it gives one; the ids and the processor index stay the
// function's.
TEST_F(Model, AResetLeavesTheIdentityItsSourceGives) {
  KCAP_EEPROM_IMAGE board;
  std::memset(&board, 0, sizeof board);
  // Ids and variant differ from the function's on purpose: if the reset copied the source's image
  // whole, 0x1111 would turn up where 0x1D4B is expected.
  board.vendorId = 0x1111;
  board.deviceId = 0x8016;
  std::memcpy(board.serial, "HOST-WROTE-16-CH", 16);  // all 16 characters, no NUL
  std::memcpy(board.boardName, "KCAP8008", 8);
  std::memcpy(board.revision, "B2", 2);
  std::memcpy(board.assembly, "ASM-HOST", 8);
  board.variant = 7;
  const struct Case {
    const char* name;
    bool source;     // a source is set
    bool gives;      // and gives an identity
    const char* serial;
  } cases[] = {
      {"no source", false, false, ""},
      {"a source without an identity", true, false, ""},
      {"a source with the board's identity", true, true, "HOST-WROTE-16-CH"},
  };
  BootLoaderModel model(fn_, BootLoaderOptions{});
  model.start();
  uint32_t resets = 0;
  // The case without a source has to come first, as a source once set is not taken away again in
  // this loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The source holds board by reference, so board is declared ahead of the model and outlives
    // it. When it gives nothing it leaves the image untouched and returns false.
    if (c.source)
      model.setIdentitySource([&board, gives = c.gives](KCAP_EEPROM_IMAGE* image) {
        if (gives) *image = board;
        return gives;
      });
    // Scribbled over, so that only the reset writes what is read below.
    std::vector<uint8_t> junk(KCAP_EEPROM_SIZE, 0xA5);
    fn_.boardWrite(KCAP_EEPROM_ADDRESS, junk.data(), junk.size());
    // Any earlier reset left the flag at 0, so without a non-zero marker the wait below would end
    // at once and the junk could be read instead of the new image.
    const uint32_t marker = 0x1234;
    fn_.boardWrite(KCAP_BOOTFLAG_ADDRESS, &marker, 4);
    fn_.hostWriteReg(KCAP_REG_GP0, KCAP_MAILBOX_RESET);
    // The reset clears the boot flag after it wrote the image.
    for (int i = 0; i < 20000 && bootflag() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(bootflag(), 0u);
    EXPECT_EQ(fn_.state().resetCount.load(), ++resets);
    KCAP_EEPROM_IMAGE e;
    fn_.boardRead(KCAP_EEPROM_ADDRESS, &e, sizeof e);
    EXPECT_EQ(e.vendorId, 0x1D4B);
    EXPECT_EQ(e.deviceId, KCAP_PCI_DEVICE_8008);
    EXPECT_EQ(e.variant, 0);
    // A serial of 16 characters fills its field without a NUL, so the length is bounded by the
    // field size.
    EXPECT_EQ(std::string(e.serial, strnlen(e.serial, sizeof e.serial)), c.serial);
    EXPECT_EQ(std::string(e.boardName, strnlen(e.boardName, 16)), c.gives ? "KCAP8008" : "");
    EXPECT_EQ(std::string(e.revision, strnlen(e.revision, 16)), c.gives ? "B2" : "");
    EXPECT_EQ(std::string(e.assembly, strnlen(e.assembly, 16)), c.gives ? "ASM-HOST" : "");
    // A single 0xA5 left over from the junk would make the count fall short, so the reset must
    // write the unused part too.
    EXPECT_EQ(std::count(e.rest, e.rest + sizeof e.rest, 0), static_cast<long>(sizeof e.rest));
  }
  model.stop();
}

TEST_F(Model, NeverAnsweringLeavesTheGoWord) {
  BootLoaderOptions opts;
  opts.answer = false;
  BootLoaderModel model(fn_, opts);
  model.start();
  uint32_t go = KCAP_BOOT_GO;
  fn_.boardWrite(KCAP_BOOTFLAG_ADDRESS, &go, 4);
  // There is no event to wait for when nothing should happen, so a fixed 50 ms gives the model
  // time to answer wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(bootflag(), KCAP_BOOT_GO);
  EXPECT_EQ(model.state(), kBootLoader);
  model.stop();
}

}  // namespace
}  // namespace kcap::test
