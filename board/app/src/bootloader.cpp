/*
 * Checks the bootloader image file, extracts its version and writes it to flash on request.
 * updateBootloader relies on getBootloaderInfo for both the consistency check and the two versions
 * it compares, then runs the flash tool with the watchdogs kept alive. Only after a successful
 * write does it set the new version in the environment and refresh the board context.
 */
#include "bootloader.h"

#include "board_context.h"
#include "keepalive.h"
#include "log.h"

#include "boardsys/sys.h"
#include "kcap/IpcStatus.h"
#include "kcap_hw.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace kcap {

namespace {

// The most significant byte comes first: 00 01 02 00 gives 0x00010200.
uint32_t bigEndian(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Position of needle in the bytes (zero bytes included), or size when absent.
size_t find(const char* bytes, size_t size, const char* needle)
{
    const size_t n = std::strlen(needle);
    for (size_t i = 0; i + n <= size; ++i)
        if (std::memcmp(bytes + i, needle, n) == 0)
            return i;
    return size;
}

message::MsgVersion_t parseVersion(const std::string& text)
{
    // Numbers missing from the text stay 0, so "1.2" becomes 1.2.0.0.
    int v[4] = {0, 0, 0, 0};
    std::sscanf(text.c_str(), "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]);
    return message::MsgVersion_t{static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]),
                                 static_cast<uint32_t>(v[3])};
}

// True when the image is newer than the running version and can be numbered
// (third number below 100).
bool isNewer(const message::MsgVersion_t& image, const message::MsgVersion_t& running)
{
    const uint32_t a[4] = {image.a, image.b, image.c % 100, image.d};
    const uint32_t b[4] = {running.a, running.b, running.c % 100, running.d};
    for (int i = 0; i < 4; ++i) {
        if (a[i] != b[i])
            return a[i] > b[i] && image.c < 100;
    }
    return false;
}

}  // namespace

int getBootloaderInfo(message::MsgBootloadUpdate_t& info)
{
    // Reset before the file is opened, so a failure leaves valid at 0 beside the running version.
    info.update = message::MsgVersion_t{0, 0, 0, 0};
    info.bootload = getBootloaderVersion();
    info.valid = 0;
    info.force = 0;

    FILE* f = boardsys::fopen(kBootloaderImage, "rb");
    if (!f)
        return IPC_INVALID_ARGUMENT;
    int r = IPC_INVALID_ARGUMENT;
    uint8_t header[8];
    char meta[kBootloaderMetaSpan];
    // A single pass: each failed check breaks out to the one fclose below.
    do {
        if (std::fread(header, 1, sizeof header, f) != sizeof header)
            break;
        const uint32_t length = bigEndian(header);
        if (bigEndian(header + 4) != KCAP_BOOTLOADER_ADDRESS)
            break;
        if (std::fseek(f, 0, SEEK_END) != 0)
            break;
        const long size = std::ftell(f);
        // Also catches ftell's -1, and keeps the seek below from going before the start of the
        // file.
        if (size < kBootloaderMetaSpan)
            break;
        if (std::fseek(f, size - kBootloaderMetaSpan, SEEK_SET) != 0 ||
            std::fread(meta, 1, sizeof meta, f) != sizeof meta)
            break;
        const size_t at = find(meta, sizeof meta, "<META>");
        // The metadata must start right after the 8 header bytes and the payload. In a 1000-byte
        // file with the tag at 56 in the span, 744 + 56 = 800, so length must be 792.
        if (static_cast<uint64_t>(size - kBootloaderMetaSpan) + at != static_cast<uint64_t>(length) + 8)
            break;
        const size_t open = find(meta, sizeof meta, "<VERSION>");
        const size_t close = find(meta, sizeof meta, "</VERSION>");
        // Missing or misordered version tags leave valid at 0, but the call still succeeds.
        if (open < sizeof meta && close < sizeof meta && open < close) {
            const size_t from = open + std::strlen("<VERSION>");
            if (from <= close) {
                info.valid = 1;
                info.update = parseVersion(std::string(meta + from, close - from));
            }
        }
        r = 0;
    } while (false);
    boardsys::fclose(f);
    return r;
}

int updateBootloader(const message::MsgBootloadUpdate_t& request)
{
    message::MsgBootloadUpdate_t info{};
    int r = getBootloaderInfo(info);
    if (r < 0)
        return r;
    // force skips only the version comparison; an inconsistent image has already been refused
    // above.
    if (!request.force && !isNewer(info.update, info.bootload))
        return IPC_INVALID_ARGUMENT;

    const std::string command = std::string("flashcp ") + kBootloaderImage + " " + kBootloaderFlash;
    auto& c = BoardContext::instance();
    bool written = false;
    {
        // Both watchdogs stay kicked for the whole write, however many runs it takes.
        WatchdogKeeper keeper({&c.sysfsWatchdog(), &c.devWatchdog()});
        for (int i = 0; i < kBootloaderFlashTries && !written; ++i) {
            const int st = boardsys::system(command.c_str());
            // Only a normal exit with code 0 counts; -1 means that the command could not be run.
            written = st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
            if (!written) {
                std::ostringstream s;
                s << "bootloader flash attempt " << (i + 1) << " failed\n";
                logStream(s, 4, 5);
            }
        }
    }
    if (!written)
        return IPC_FIRMWARE_LOAD_FAILED;
    std::ostringstream v;
    v << info.update.a << "." << info.update.b << "." << info.update.c << "." << info.update.d;
    ::setenv("bios", v.str().c_str(), 1);
    c.refreshBootloaderVersion();
    return 0;
}

}  // namespace kcap
