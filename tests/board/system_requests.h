// The system and board requests a host sends, in valid and invalid forms,
// with the replies the board owes; shared by the end-to-end tests over the
// stand-in endpoint and over kcapsim.
#pragma once

#include "kcap/Channel.h"
#include "kcap/Message.h"
#include "kcap/Payloads.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace boardtest {

using namespace kcap::message;

// Builds a table of control requests with the status, type and size of the reply expected for
// each, sends them in turn over a control channel and hands every outcome to the caller's check.
// One Message_t serves the whole run: a case's build function clears and fills it, the exchange
// puts the reply in its place, and the check runs before the next build wipes it. Commands the
// library does not know bypass its transaction and are matched by id. The order of the table
// matters, since some cases set state that later ones read or undo.
constexpr uint32_t kBoardNumber = 7;

inline void prepare(Message_t& m, uint32_t command, uint32_t type, uint32_t payloadSize, uint32_t channel = 0,
                    uint32_t sub = 0)
{
    // Clears the header and at least 21000 bytes of payload, however small the request, so that a
    // short request does not leave an earlier reply's payload in the reused buffer. The message
    // passed in must therefore have room for 21076 bytes.
    std::memset(&m, 0, 76 + std::max<uint32_t>(payloadSize, 21000));
    m.header.type = type;
    // The size counts the 76-byte header too: a payload of 1 byte gives 77.
    m.header.size = 76 + payloadSize;
    m.header.command = command;
    m.header.board = kBoardNumber;
    m.header.channel = channel;
    m.header.subChannel = sub;
}

// One request and the reply it must get; replySize is the size of the whole message, header
// included.
struct RequestCase {
    const char* what;
    std::function<void(Message_t&)> build;
    int status;
    uint32_t replyType;
    uint32_t replySize;
    bool raw = false;  // a command the host library never sends
};

// bootloaderImage: the board's root filesystem ships a boot loader image
// (a board of kcapsim's), so Get Bootload Update answers with its version.
inline std::vector<RequestCase> systemRequestCases(bool bootloaderImage)
{
    // Captures by copy, because the function it returns runs after systemRequestCases has returned
    // and the arguments are gone.
    auto form = [](uint32_t command, uint32_t type, uint32_t payloadSize, uint32_t channel = 0, uint32_t sub = 0) {
        return [=](Message_t& m) { prepare(m, command, type, payloadSize, channel, sub); };
    };
    // The payload size comes from the type of p, so in these cases the board can only object to a
    // field's value or to the channel, not to the size.
    auto with = [](auto p, uint32_t command, uint32_t type, uint32_t channel = 0) {
        return [=](Message_t& m) {
            // Has to come before the copy, since it zeroes the payload area.
            prepare(m, command, type, sizeof p, channel);
            std::memcpy(m.payload, &p, sizeof p);
        };
    };
    MsgEeprom_t eeprom{};
    eeprom.size = 15;
    MsgEeprom_t eepromBig{};
    eepromBig.size = 300;
    MsgSystemCommand_t tooLong{};
    // Only the length field is too large; the message itself still has the normal size of
    // MsgSystemCommand_t.
    tooLong.length = 5000;
    // In this table a refused request gets -5, an unsupported command -15, and both are answered
    // with a bare 77-byte PT_NULL message. Other sizes are 76 plus the payload, such as 84 for the
    // watchdog's 8 bytes. The watchdog cases must stay in this order: the get follows the arming,
    // and the disarming comes before the remaining cases so that they do not run with it armed.
    return {
        {"initialize", form(CMD_SYSTEM_INITIALIZE, PT_NULL, 1), 0, PT_NULL, 77},
        {"initialize on channel 1", form(CMD_SYSTEM_INITIALIZE, PT_NULL, 1, 1), -5, PT_NULL, 77},
        {"deinitialize with a payload", form(CMD_SYSTEM_DEINITIALIZE, PT_ENABLE_CHANNEL, 4), -5, PT_NULL, 77},
        {"status", form(CMD_GET_SYSTEM_STATUS, PT_NULL, 1), 0, PT_SYSTEM_STATUS, 156},
        {"status wrong size", form(CMD_GET_SYSTEM_STATUS, PT_NULL, 4), -5, PT_NULL, 77},
        {"date and time", form(CMD_GET_DATE_TIME, PT_NULL, 1), 0, PT_DATE_TIME, 340},
        {"set date and time wrong type", form(CMD_SET_DATE_TIME, PT_EVENT, 264), -5, PT_NULL, 77},
        {"watchdog out of range", with(MsgWatchdog_t{100000, 1}, CMD_SET_WATCHDOG, PT_WATCHDOG), -5, PT_NULL, 77},
        {"watchdog armed", with(MsgWatchdog_t{30000, 1}, CMD_SET_WATCHDOG, PT_WATCHDOG), 0, PT_NULL, 77},
        {"get watchdog", form(CMD_GET_WATCHDOG, PT_NULL, 1), 0, PT_WATCHDOG, 84},
        {"watchdog disarmed", with(MsgWatchdog_t{0, 0}, CMD_SET_WATCHDOG, PT_WATCHDOG), 0, PT_NULL, 77},
        {"led", with(MsgEnableChannel_t{1}, CMD_SET_LED, PT_ENABLE_CHANNEL), 0, PT_NULL, 77},
        {"led on channel 1", with(MsgEnableChannel_t{1}, CMD_SET_LED, PT_ENABLE_CHANNEL, 1), -5, PT_NULL, 77},
        {"get led", form(CMD_GET_LED, PT_NULL, 1), 0, PT_ENABLE_CHANNEL, 80},
        {"eeprom reset record", with(eeprom, CMD_GET_EEPROM, PT_EEPROM, 1), 0, PT_EEPROM, 340},
        {"eeprom 300 bytes", with(eepromBig, CMD_GET_EEPROM, PT_EEPROM, 1), -5, PT_NULL, 77},
        {"eeprom channel 5", with(eeprom, CMD_GET_EEPROM, PT_EEPROM, 5), -5, PT_NULL, 77},
        {"shell text too long", with(tooLong, CMD_SYSTEM_COMMAND, PT_SYSTEM_COMMAND), -5, PT_NULL, 77},
        {"board params", with(MsgBoardParams_t{4, 16, 0, 80, 3}, CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS), 0, PT_NULL, 77},
        {"board params rate 32", with(MsgBoardParams_t{4, 32, 0, 80, 3}, CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS), -5,
         PT_NULL, 77},
        {"board params level 6", with(MsgBoardParams_t{1, 8, 0, 80, 6}, CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS), -5,
         PT_NULL, 77},
        {"get board params", form(CMD_GET_BOARD_PARAMS, PT_NULL, 1), 0, PT_BOARD_PARAMS, 96},
        {"board caps", form(CMD_GET_BOARD_CAPS, PT_NULL, 1), 0, PT_BOARD_CAPS, 692},
        {"encoder caps", form(CMD_GET_VIDEO_ENCODER_CAPS, PT_NULL, 1), 0, PT_VIDEO_ENCODER_CAPS, 92},
        {"decoder caps", form(CMD_GET_VIDEO_DECODER_CAPS, PT_NULL, 1), 0, PT_VIDEO_DECODER_CAPS, 88},
        {"analytics caps", form(CMD_GET_ANALYTICS_CAPS, PT_NULL, 1), 0, PT_ANALYTICS_CAPS, 88},
        {"audio encoder caps", form(CMD_GET_AUDIO_ENCODER_CAPS, PT_NULL, 1), 0, PT_AUDIO_ENCODER_CAPS, 88},
        {"audio encoder caps channel 16", form(CMD_GET_AUDIO_ENCODER_CAPS, PT_NULL, 1, 16), -5, PT_NULL, 77},
        bootloaderImage ? RequestCase{"bootloader and its image", form(CMD_GET_BOOTLOAD_UPDATE, PT_NULL, 1), 0,
                                      PT_BOOTLOAD_UPDATE, 76 + sizeof(MsgBootloadUpdate_t)}
                        : RequestCase{"bootloader without an image", form(CMD_GET_BOOTLOAD_UPDATE, PT_NULL, 1), -5,
                                      PT_NULL, 77},
        {"unknown command", form(0xD0000, PT_NULL, 1), -15, PT_NULL, 77, true},
        {"frame command", form(CMD_VIDEO_FRAME, PT_NULL, 1), -15, PT_NULL, 77, true},
    };
}

// One request and its reply on the host's control channel: the library's
// transaction, or for a raw case a plain send and receive (the library
// would not accept the reply of a command it does not know). The reply's
// status, or the failure of the exchange.
inline int exchange(kcap::ControlChannel& control, Message_t& m, bool raw, uint32_t timeoutMs)
{
    if (!raw)
        return control.transact(m, timeoutMs);
    static uint32_t rawId = 1000000;
    // The counter is shared by all raw exchanges of the process, so each gets a new id (the first
    // is 1000001) and a late reply to an earlier one does not match.
    const uint32_t id = ++rawId;
    m.header.id = id;
    int r = control.send(&m, m.header.size, 1000);
    if (r < 0)
        return r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The deadline is tested only between receives, so one that began just before it can still
    // deliver the reply.
    while (std::chrono::steady_clock::now() < end) {
        int n = control.receive(m, 500);
        // Failed receives, malformed messages and replies with another id are skipped rather than
        // ending the wait.
        if (n > 0 && checkReceived(&m, n) == 0 && m.header.id == id)
            return m.header.status;
    }
    return -3;
}

inline uint64_t machineMs()
{
    // Wall-clock time since the epoch, not the steady clock that exchange uses for its deadline,
    // so that it can be set against a date and time.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Runs every case; calls check(case, status, before, after) after each.
inline void runSystemRequests(kcap::ControlChannel& control, Message_t& m, uint32_t timeoutMs, bool bootloaderImage,
                              const std::function<void(const RequestCase&, int, uint64_t, uint64_t)>& check)
{
    for (const auto& c : systemRequestCases(bootloaderImage)) {
        c.build(m);
        const uint64_t before = machineMs();
        const int r = exchange(control, m, c.raw, timeoutMs);
        // The reply is still in m here, and the two times enclose the exchange, so a time taken by
        // the board can be checked against both.
        check(c, r, before, machineMs());
    }
}

}  // namespace boardtest
