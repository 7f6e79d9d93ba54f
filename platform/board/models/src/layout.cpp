// The files of a board root.
#include "boardmodels/models.h"

#include "boardaudio/audio.h"
#include "kcap_hw.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace boardmodels {
namespace {

// Returns 0 or a negative errno, with -EIO for a short write. The file is not emptied on opening:
// bytes are overwritten from offset 0, and a longer old tail goes only when truncate is set. A
// failure to create the folders is not reported here but shows up when the open fails.
int writeWhole(const std::string& file, const void* data, size_t size, bool truncate)
{
    std::error_code ec;
    fs::create_directories(fs::path(file).parent_path(), ec);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    int r = 0;
    if (::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        r = -EIO;
    else if (truncate && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        r = -errno;
    ::close(fd);
    return r;
}

// Copies at most size bytes and adds no terminator. A shorter text leaves the rest of dst
// untouched, so the caller has to clear it first, as identityImage() does.
void putText(uint8_t* dst, size_t size, const std::string& s)
{
    std::memcpy(dst, s.data(), s.size() < size ? s.size() : size);
}

// The build's board tools and ALSA plugin, relative to the folder of the
// running program (the build puts every program in one folder).
#ifndef KCAP_BOARD_TOOLS_DIR
#define KCAP_BOARD_TOOLS_DIR ""
#endif
#ifndef KCAP_BOARD_ALSA_PLUGIN
#define KCAP_BOARD_ALSA_PLUGIN ""
#endif

// path as given when it is empty or absolute, else below the running
// program's folder.
std::string besideProgram(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char exe[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. For a
    // program /a/b/prog, the path "tools" becomes /a/b/tools.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return path;
    const std::string program(exe, static_cast<size_t>(n));
    return program.substr(0, program.rfind('/') + 1) + path;
}

// Tools already in the root are replaced on each run. The first failed copy ends the loop and is
// returned as a negative error code, with the tools copied before it left in place.
int installTools(const std::string& root, const std::string& dir)
{
    std::error_code ec;
    for (const char* tool : kBoardTools) {
        const fs::path from = fs::path(dir) / tool;
        if (!fs::exists(from, ec))
            continue;  // not built: the board simply has no such tool
        const fs::path to = fs::path(root + kToolsFolder) / tool;
        fs::create_directories(to.parent_path(), ec);
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec)
            return -ec.value();
    }
    return 0;
}

// Bytes 00 01 02 03 give 0x00010203. Each byte is widened before its shift, so a high first byte
// does not run into a sign bit.
uint32_t bigEndian(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A file that cannot be opened sets *ok to false and gives an empty string; an empty file also
// gives an empty string but leaves *ok true.
std::string readAll(const std::string& file, bool* ok)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    *ok = static_cast<bool>(in) || in.eof();
    return in.is_open() ? text.str() : std::string();
}

// The EEPROM file's 256 bytes, or "" when it is missing or of another size.
std::string readEeprom(const std::string& file)
{
    bool ok = false;
    const std::string bytes = readAll(file, &ok);
    return ok && bytes.size() == kEepromSize ? bytes : std::string();
}

constexpr size_t kBootloaderMetaSpan = 256;

}  // namespace

// Expects a 4-byte big-endian length, a 4-byte load address, that many image bytes and then the
// metadata. Anything that does not fit this gives "", which startBoardProgram() takes as no
// version.
std::string bootloaderVersion(const std::string& file)
{
    bool ok = false;
    const std::string image = readAll(file, &ok);
    if (!ok || image.size() < 8 || image.size() < kBootloaderMetaSpan)
        return "";
    const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
    // Held in 64 bits so that length + 8 cannot wrap for a length near the 32-bit maximum, which
    // would let it pass the size check.
    const uint64_t length = bigEndian(bytes);
    if (bigEndian(bytes + 4) != KCAP_BOOTLOADER_ADDRESS || length + 8 > image.size())
        return "";
    // The metadata starts right after the image and lies within the last 256 bytes.
    const size_t metaAt = static_cast<size_t>(length) + 8;
    // In a file of 1000 bytes the metadata must start at 744 or later, so the length must be at
    // least 736. The size check at the top keeps this subtraction from going below zero.
    if (metaAt < image.size() - kBootloaderMetaSpan)
        return "";
    const std::string meta = image.substr(metaAt);
    if (meta.compare(0, 6, "<META>") != 0)
        return "";
    const size_t open = meta.find("<VERSION>");
    const size_t close = meta.find("</VERSION>");
    if (open == std::string::npos || close == std::string::npos || close < open)
        return "";
    // Numbers that are not there stay 0, as the board program reads them.
    unsigned v[4] = {0, 0, 0, 0};
    const std::string text = meta.substr(open + 9, close - open - 9);
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]) < 1)
        return "";
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

std::string toolCallsPath(const std::string& root, const std::string& tool) { return root + "/var/log/" + tool + ".calls"; }

std::string toolScriptPath(const std::string& root, const std::string& tool) { return root + "/var/lib/standin/" + tool; }

// Replaces the tool's whole script and creates its folder when needed; returns 0 or a negative
// errno.
int scriptTool(const std::string& root, const std::string& tool, const std::string& script)
{
    return writeWhole(toolScriptPath(root, tool), script.data(), script.size(), true);
}

// Both ids are stored low byte first: model 0x1234 becomes 0x34, 0x12, the order identityOfModel()
// reads back. The texts sit in fixed fields at 4, 20, 36 and 52; one that fills its field has no
// zero after it within the field, and a longer one is cut.
void identityImage(const BoardFiles& f, uint8_t (&img)[kEepromSize])
{
    std::memset(img, 0, sizeof img);
    img[0] = static_cast<uint8_t>(f.vendorId);
    img[1] = static_cast<uint8_t>(f.vendorId >> 8);
    img[2] = static_cast<uint8_t>(f.model);
    img[3] = static_cast<uint8_t>(f.model >> 8);
    putText(img + 4, 16, f.serial);
    putText(img + 20, 16, f.name);
    putText(img + 36, 16, f.revision);
    putText(img + 52, 17, f.assembly);
}

int writeAttr(const std::string& root, const std::string& boardPath, const std::string& value)
{
    std::string v = value;
    if (v.empty() || v.back() != '\n')
        v += '\n';
    // Written over the old value, then cut: a reader sees the old or the new
    // number, never an empty file.
    return writeWhole(root + boardPath, v.data(), v.size(), true);
}

// Opens without O_CREAT, so the memory file must exist already; layoutBoardRoot() creates and
// sizes it before its first call. The address is used directly as the file offset.
int writeMem(const std::string& root, uint64_t address, const void* data, size_t size)
{
    const std::string file = root + "/dev/mem";
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int r = ::pwrite(fd, data, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size) ? 0 : -EIO;
    ::close(fd);
    return r;
}

// With overwrite false, EEPROM files of the right size keep their contents, while ids in memory,
// attributes and tools are written again in either case. Stops at the first failure and returns it
// as a negative errno, leaving the earlier steps done.
int layoutBoardRoot(const std::string& root, const BoardFiles& f, bool overwrite)
{
    std::error_code ec;
    for (const char* d : {"/dev", "/etc", "/tmp", "/opt/kcap/firmware", "/usr/bin", "/usr/lib/fonts", "/var/log",
                          "/var/lib/clock", "/sys/class/leds", "/sys/class/rtc/rtc0/device",
                          "/sys/bus/i2c/devices/2-0069", "/sys/bus/i2c/devices/2-006a"}) {
        fs::create_directories(root + d, ec);
        if (ec)
            return -ec.value();
    }

    // Physical memory: ids and the endpoint's CPU register; the remote log
    // areas stay zero (valid, empty) until a core writes them.
    const std::string mem = root + "/dev/mem";
    int fd = ::open(mem.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    struct stat st {};
    int r = 0;
    // The file only ever grows here. Growing adds zero bytes and keeps what is already stored, so
    // laying out an existing root again does not clear its memory.
    if (::fstat(fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) < kMemFileSize && ::ftruncate(fd, kMemFileSize) != 0))
        r = -errno;
    ::close(fd);
    if (r)
        return r;
    if ((r = writeMem(root, kSocIdAddress, f.socId, sizeof f.socId)))
        return r;
    // Only the second byte varies: 2 when f.cpu is 1, and 1 for every other value.
    const uint8_t cpuReg[4] = {0, static_cast<uint8_t>(f.cpu == 1 ? 2 : 1), 0, 0};
    if ((r = writeMem(root, kCpuIdAddress, cpuReg, sizeof cpuReg)))
        return r;

    // EEPROMs: fixed-size binary attributes.
    auto eeprom = [&](const char* p, const uint8_t* img) {
        const std::string file = root + p;
        // An EEPROM file of another size counts as damaged or missing and is written anew even
        // when overwrite is false.
        if (!overwrite && fs::exists(file, ec) && fs::file_size(file, ec) == kEepromSize)
            return 0;
        return writeWhole(file, img, kEepromSize, true);
    };
    uint8_t id[kEepromSize];
    identityImage(f, id);
    if ((r = eeprom(kIdentityEeprom, id)))
        return r;
    uint8_t reset[kEepromSize];
    // A blank record is all 0xFF, otherwise all zero.
    std::memset(reset, f.blankResetRecord ? 0xFF : 0, sizeof reset);
    if ((r = eeprom(kResetEeprom, reset)))
        return r;

    struct Attr {
        std::string path;
        std::string value;
    };
    const Attr attrs[] = {
        {"/sys/class/hwmon/hwmon1/device/temp1_input", std::to_string(f.tempMilliC)},
        {"/sys/class/hwmon/hwmon0/device/rpm", std::to_string(f.fanRpm)},
        {"/sys/class/regulator/regulator.1/actual_microvolts", std::to_string(f.microvolts)},
        {"/sys/class/regulator/regulator.1/microvolts", std::to_string(f.microvolts)},
        {"/sys/class/rtc/rtc0/device/watchdog", "0"},
        {"/sys/class/gpio/gpio20/value", std::to_string(f.button)},
        {"/sys/class/gpio/gpio20/edge", "both"},
        {"/sys/class/gpio/gpio33/value", "0"},
        {"/sys/class/gpio/gpio33/edge", "none"},
        {"/sys/class/gpio/gpio8/value", "1"},
        {"/sys/class/gpio/gpio8/edge", "both"},
        {"/sys/class/gpio/gpio53/value", "1"},
        {"/sys/class/gpio/gpio53/edge", "both"},
    };
    for (auto& a : attrs)
        if ((r = writeAttr(root, a.path, a.value)))
            return r;
    // A folder given in f.toolsDir is used as it stands; only the built-in default is resolved
    // against the program's own folder. The ALSA plugin below follows the same rule.
    if ((r = installTools(root, f.toolsDir.empty() ? besideProgram(KCAP_BOARD_TOOLS_DIR) : f.toolsDir)))
        return r;
    // The VPSS display driver's attributes as a booted board has them: every
    // display on at 1080p60 (the SD output NTSC), graphics plane 0 on HDMI,
    // 1 on HDCOMP, 2 on SD.
    const std::string vpss = "/sys/devices/platform/vpss/";
    for (int d = 0; d < 4; ++d) {
        const std::string dir = vpss + "display" + std::to_string(d);
        // The timings add up to 1920+88+148+44 = 2200 pixels by 1080+4+36+5 = 1125 lines, and
        // 148500 kHz over that total is 60 frames a second. Display 2 gets a "mode" attribute in
        // place of "timings".
        if ((r = writeAttr(root, dir + "/enabled", "1")) ||
            (r = writeAttr(root, dir + (d == 2 ? "/mode" : "/timings"),
                           d == 2 ? "ntsc" : "148500,1920/88/148/44,1080/4/36/5,1")))
            return r;
    }
    if ((r = writeAttr(root, vpss + "system/tiedvencs", "0")))
        return r;
    const char* const planeNodes[3] = {"1:hdmi", "1:hdcomp", "1:sd"};
    for (int g = 0; g < 3; ++g) {
        const std::string dir = vpss + "graphics" + std::to_string(g);
        if ((r = writeAttr(root, dir + "/nodes", planeNodes[g])) || (r = writeAttr(root, dir + "/enabled", "1")))
            return r;
    }
    if ((r = boardaudio::layoutAudio(root, f.alsaPlugin.empty() ? besideProgram(KCAP_BOARD_ALSA_PLUGIN) : f.alsaPlugin)))
        return r;
    for (int led = 0; led < 4; ++led) {
        const std::string dir = "/sys/class/leds/kcap::led" + std::to_string(led);
        if ((r = writeAttr(root, dir + "/brightness", "0")) || (r = writeAttr(root, dir + "/trigger", "none")))
            return r;
    }
    return 0;
}

// Returns the whole stored image when its model matches, else "", which also covers a missing file
// or one of the wrong size. The casts to uint8_t matter: a plain char of 0x80 or more could be
// sign-extended and spoil the comparison.
std::string identityOfModel(const std::string& root, uint16_t model)
{
    const std::string identity = readEeprom(root + kIdentityEeprom);
    const bool sameModel = identity.size() == kEepromSize &&
                           (static_cast<uint8_t>(identity[2]) | static_cast<uint8_t>(identity[3]) << 8) == model;
    return sameModel ? identity : std::string();
}

// Drops the volatile state, then settles the EEPROMs and flash, and lays out the root last. That
// order matters because the layout keeps EEPROM files of the right size and so preserves what was
// decided here.
int startBoardRoot(const std::string& root, const BoardFiles& f, BoardStart start)
{
    std::error_code ec;
    // Volatile state: the chip's memory comes up empty (a new file: a
    // process still holding the old one keeps its own copy), var/run is
    // emptied, and the layout below writes every attribute again.
    if (::unlink((root + "/dev/mem").c_str()) != 0 && errno != ENOENT)
        return -errno;
    // A folder that does not exist is no error for remove_all, so a first start passes.
    fs::remove_all(root + "/var/run", ec);
    if (ec)
        return -ec.value();

    uint8_t id[kEepromSize];
    identityImage(f, id);
    const bool sameModel = !identityOfModel(root, f.model).empty();
    int r = 0;
    // A start other than PowerOn keeps the stored identity, including a changed serial or name, as
    // long as the model is the same. A different model gets a fresh identity.
    if (start == BoardStart::PowerOn || !sameModel) {
        if ((r = writeWhole(root + kIdentityEeprom, id, sizeof id, true)))
            return r;
    }
    // Only PowerOn resets the reset record and the flash; any other start leaves existing ones as
    // they were, even when the identity above was rewritten.
    if (start == BoardStart::PowerOn) {
        uint8_t reset[kEepromSize];
        std::memset(reset, f.blankResetRecord ? 0xFF : 0, sizeof reset);
        if ((r = writeWhole(root + kResetEeprom, reset, sizeof reset, true)))
            return r;
        // The flash holds the boot loader the root filesystem ships, or
        // nothing when it ships none.
        const std::string flash = root + kFlash;
        // Removed before the copy, so a root that ships no boot loader ends up with no flash file
        // and bootloaderVersion() then gives "".
        if (::unlink(flash.c_str()) != 0 && errno != ENOENT)
            return -errno;
        if (fs::exists(root + kShippedBootloader, ec)) {
            fs::create_directories(fs::path(flash).parent_path(), ec);
            fs::copy_file(root + kShippedBootloader, flash, fs::copy_options::overwrite_existing, ec);
            if (ec)
                return -ec.value();
        }
    }
    // Passing false keeps the EEPROMs settled above; true would overwrite an identity that was
    // meant to survive this start.
    return layoutBoardRoot(root, f, false);
}

}  // namespace boardmodels
