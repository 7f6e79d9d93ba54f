// Writes the seed corpora of the board program's fuzz targets:
//   kcap-board-fuzz-seeds DISPATCH_DIR BOOTLOADER_DIR
// Requests as the host library builds them (header from its command table,
// the records its calls send) and bootloader images in the layout the board
// reads.
#include "kcap/Message.h"
#include "kcap/Payloads.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace kcap::message;

namespace {

// The directory has to exist already: an ofstream creates the file but not the path to it. A seed
// of the same name from an earlier run is replaced.
void save(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Builds one request as raw bytes: the header, then the payload copied as it lies in memory, so P
// must be a plain record without pointers. The header's size counts both parts. A null payload
// leaves room for a Null record, which stays zero because the buffer starts out zeroed.
template <typename P>
std::vector<uint8_t> request(uint32_t command, uint32_t type, const P* payload, uint32_t channel = 0)
{
    const uint32_t size = kHeaderSize + (payload ? sizeof(P) : payloadSize(PT_NULL));
    std::vector<uint8_t> b(size, 0);
    MessageHeader_t h{};
    h.command = command;
    h.type = type;
    h.size = size;
    h.id = 7;
    h.channel = channel;
    std::memcpy(b.data(), &h, sizeof h);
    if (payload)
        std::memcpy(b.data() + kHeaderSize, payload, sizeof(P));
    return b;
}

// Lays out two 32-bit words, then length body bytes, then the metadata text. The first word counts
// the body alone, so with length 1000 the metadata begins at offset 1008, after the 8 bytes of the
// two words.
std::vector<uint8_t> bootImage(uint32_t length, const std::string& meta)
{
    std::vector<uint8_t> f;
    // Most significant byte first, whatever the machine's own order: 1000 is 0x3E8 and comes out
    // as 00 00 03 E8. The shift count is signed so that the loop can end below zero.
    auto be = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            f.push_back(static_cast<uint8_t>(v >> s));
    };
    be(length);
    be(0x40400000);
    // A fixed pattern, so each run writes the same image: 0, 7, 14 and so on, wrapping at 256, so
    // that byte 37 is 259 - 256 = 3.
    for (uint32_t k = 0; k < length; ++k)
        f.push_back(static_cast<uint8_t>(k * 7));
    f.insert(f.end(), meta.begin(), meta.end());
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kcap-board-fuzz-seeds DISPATCH_DIR BOOTLOADER_DIR\n");
        return 2;
    }
    const std::string dispatch = argv[1], boot = argv[2];
    // Every command the host sends, with the record type and size of its table
    // and a zero record.
    for (const auto& [command, info] : kCAPCommandTable()) {
        // The table's size has to cover the header too, since the header is copied to the front of
        // a buffer of just that size.
        std::vector<uint8_t> b(info.size, 0);
        MessageHeader_t h{};
        h.command = command;
        h.type = info.type;
        h.size = info.size;
        h.id = 7;
        std::memcpy(b.data(), &h, sizeof h);
        char name[32];
        // The command number in the name keeps these files apart from one another and from the
        // named seeds below: command 0x1a gives cmd-0001a.
        std::snprintf(name, sizeof name, "cmd-%05x", command);
        save(dispatch, name, b);
    }
    const MsgWatchdog_t watchdog{20000, 1};
    save(dispatch, "set-watchdog", request(CMD_SET_WATCHDOG, PT_WATCHDOG, &watchdog));
    // One record serves both EEPROM requests, so these two seeds differ just in the header's
    // command.
    MsgEeprom_t eeprom{};
    eeprom.offset = 16;
    eeprom.size = 15;
    save(dispatch, "get-eeprom", request(CMD_GET_EEPROM, PT_EEPROM, &eeprom, 1));
    save(dispatch, "set-eeprom", request(CMD_SET_EEPROM, PT_EEPROM, &eeprom, 1));
    const MsgBoardParams_t params{1, 16, 0, 70, 3};
    save(dispatch, "set-board-params", request(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, &params));
    MsgDateTime_t time{};
    time.time = 1700000000000ull;
    // POSIX notation counts hours west of UTC as positive, so CET-1 is one hour ahead of UTC.
    std::snprintf(time.tz, sizeof time.tz, "%s", "CET-1CEST,M3.5.0,M10.5.0/3");
    save(dispatch, "set-date-time", request(CMD_SET_DATE_TIME, PT_DATE_TIME, &time));
    MsgSystemCommand_t command{};
    std::snprintf(command.text, sizeof command.text, "%s", "echo hello");
    // The length of "echo hello" without its terminator; it must follow any change to the text.
    // The dispatch target keeps the first five characters and maps the others to letters, which
    // makes this "echo axeeh".
    command.length = 10;
    save(dispatch, "system-command", request(CMD_SYSTEM_COMMAND, PT_SYSTEM_COMMAND, &command));
    const MsgEnableChannel_t led{1};
    save(dispatch, "set-led", request(CMD_SET_LED, PT_ENABLE_CHANNEL, &led));
    const MsgBootloadUpdate_t update{0, {}, {}, 0};
    save(dispatch, "update-bootload", request(CMD_UPDATE_BOOTLOAD, PT_BOOTLOAD_UPDATE, &update));
    const MsgVideoDecoderParams_t decoder{1, 704, 576, 25};
    save(dispatch, "set-decoder-params", request(CMD_SET_VIDEO_DECODER_PARAMS, PT_VIDEO_DECODER_PARAMS, &decoder, 1));
    const MsgEnableChannel_t decoderOn{1};
    save(dispatch, "set-decoder-enable", request(CMD_SET_VIDEO_DECODER_ENABLE, PT_ENABLE_CHANNEL, &decoderOn, 1));
    const MsgVideoOutParams_t out{1, 720, 576, 1, {}};
    save(dispatch, "set-output-params", request(CMD_SET_VIDEO_OUT_PARAMS, PT_VIDEO_OUT_PARAMS, &out));
    // Two windows with text and a global time.
    auto layout = std::make_unique<MsgVideoOutLayout_t>();
    // request() copies the whole struct into the seed, so windows and text items not set below
    // must be zero.
    std::memset(layout.get(), 0, sizeof *layout);
    layout->numWindows = 2;
    layout->windows[0] = MsgWindow_t{0, 0, 360, 288, 1, 1, {}};
    layout->windows[1] = MsgWindow_t{360, 0, 360, 288, 0, 2, {}};
    // The text items are filled in after the window itself, because assigning a whole MsgWindow_t
    // clears its osd. In the same way an item's text is written after the item is assigned.
    layout->windows[0].osd.numberOsd = 1;
    layout->windows[0].osd.items[0] = MsgOsdItem_t{8, 8, 16, 0xFF0000, {}, 0, 1, {}};
    std::snprintf(layout->windows[0].osd.items[0].text, 128, "%s", "CAM {SERIAL}");
    layout->globalOsd.numberOsd = 1;
    layout->globalOsd.items[0] = MsgOsdItem_t{700, 560, 20, 0xFFFFFF, {}, 9, 1, {}};
    std::snprintf(layout->globalOsd.items[0].text, 128, "%s", "{DATE} {TIME}");
    save(dispatch, "set-output-layout", request(CMD_SET_VIDEO_OUT_LAYOUT, PT_VIDEO_OUT_LAYOUT, layout.get()));

    save(boot, "image", bootImage(1000, "<META><VERSION>2.0.0.1</VERSION></META>"));
    // Unlike the first image, this one has a two-part version and no closing META tag; the next
    // has no VERSION element at all.
    save(boot, "partial-version", bootImage(600, "<META><VERSION>3.4</VERSION>"));
    save(boot, "no-version", bootImage(400, "<META>no version here</META>"));
    return 0;
}
