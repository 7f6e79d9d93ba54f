// The system link of each core (index 0x3f of SYSTEM_LINK_ID_DSP, _M3VIDEO and
// _M3VPSS): statistics, liveness, and the VIDEO-M3 and VPSS-M3 system
// commands.
#include "core.h"

#include <cstring>

namespace cores {

namespace {

constexpr uint32_t kCodecEngines = 3;
constexpr uint32_t kCodecChannelsMax = 48;
// One leading word, then an encode and a decode table per engine, each a count word and 48 channel
// words: 4 + 3 * 2 * (4 + 192) = 1180 bytes.
constexpr uint32_t kCodecMapSize = 4 + kCodecEngines * 2 * (4 + 4 * kCodecChannelsMax);
constexpr uint32_t kDisplayRecordSize = 3568;
constexpr uint32_t kStatsBlockSize = 12;
constexpr uint32_t kDisplayDeviceEntrySize = 56;  // one device entry of the display record

// The index counts 32-bit words, not bytes, and is not checked here, so the block size must be
// tested before the call. memcpy makes the read valid at any alignment.
uint32_t word(const Block& b, uint32_t i)
{
    uint32_t w;
    std::memcpy(&w, b.data + 4 * i, 4);
    return w;
}

void putWord(const Block& b, uint32_t i, uint32_t w) { std::memcpy(b.data + 4 * i, &w, 4); }

class SystemLink : public Link {
public:
    // The downcast is unchecked: the framework handed in must be a Core.
    SystemLink(Framework& fw, const LinkEntry& e) : Link(fw, e), core_(static_cast<Core&>(fw)) {}

    // No queues: no other link can take frames from this one.
    int32_t getInfo(System_LinkInfo* info) override
    {
        info->numQue = 0;
        return kOk;
    }

    // The common commands are answered first, on whichever core this is. The rest go to the
    // handler of this processor, so a command meant for the other one ends as unknown.
    int32_t control(uint32_t cmd, const Block& b) override
    {
        switch (cmd) {
        case SYSTEM_COMMON_CMD_STATS_ENABLE:  // statistics on: no block, or {0, 0, 1}
            if (b.size != 0 && b.size != kStatsBlockSize)
                return kErrBlockSize;
            // The words are read only when a block came with the command; an empty one has none to
            // read.
            if (b.size && (word(b, 0) != 0 || word(b, 1) != 0 || word(b, 2) != 1))
                return kErrInvalidParam;
            core_.setStatisticsEnabled(true);
            return kOk;
        case SYSTEM_COMMON_CMD_STATS_DISABLE:
            if (b.size)
                return kErrBlockSize;
            core_.setStatisticsEnabled(false);
            return kOk;
        case SYSTEM_COMMON_CMD_STATS_RESET:
            if (b.size)
                return kErrBlockSize;
            core_.resetStatistics();
            return kOk;
        case SYSTEM_COMMON_CMD_STATS_PRINT:  // print: {1, printFlag, 0}
            if (b.size != kStatsBlockSize)
                return kErrBlockSize;
            if (word(b, 0) != 1 || word(b, 2) != 0)
                return kErrInvalidParam;
            core_.printStatistics(word(b, 1));
            return kOk;
        case SYSTEM_COMMON_CMD_CORE_STATUS:
            // The reply itself is the sign of life, so there is nothing to compute.
            return b.size ? kErrBlockSize : kOk;
        default:
            break;
        }
        if (core_.procId() == SYSTEM_PROC_M3VIDEO)
            return video(cmd, b);
        if (core_.procId() == SYSTEM_PROC_M3VPSS)
            return vpss(cmd, b);
        return kErrUnknownCommand;
    }

private:
    int32_t video(uint32_t cmd, const Block& b)
    {
        switch (cmd) {
        case SYSTEM_M3VIDEO_CMD_SET_CODEC_ENGINE_MAP:
        case SYSTEM_M3VIDEO_CMD_9010: {
            // {valid; per engine: encode count, 48 channels, decode count, 48 channels}
            if (b.size != kCodecMapSize)
                return kErrBlockSize;
            for (uint32_t e = 0; e < kCodecEngines; ++e) {
                // Word 0 comes before the tables and each engine takes 98 words, so the encode
                // counts are at words 1, 99 and 197, and the decode counts 49 words later, at 50,
                // 148 and 246.
                const uint32_t base = 1 + e * 2 * (1 + kCodecChannelsMax);
                if (word(b, base) > kCodecChannelsMax || word(b, base + 1 + kCodecChannelsMax) > kCodecChannelsMax)
                    return kErrInvalidParam;
            }
            // Reached only when all six counts are within 48, so a refused map leaves the record
            // kept earlier as it was.
            core_.keepSystemRecord(cmd, b);
            return kOk;
        }
        case SYSTEM_M3VIDEO_CMD_9011:
        case SYSTEM_M3VIDEO_CMD_9012:
            if (b.size != (cmd == SYSTEM_M3VIDEO_CMD_9011 ? 20u : 12u))
                return kErrBlockSize;
            core_.keepSystemRecord(cmd, b);
            return kOk;
        default:
            return kErrUnknownCommand;
        }
    }

    int32_t vpss(uint32_t cmd, const Block& b)
    {
        switch (cmd) {
        case SYSTEM_M3VPSS_CMD_9009:
            if (b.size)
                return kErrBlockSize;
            // Nothing in this class clears the flag again; 900B reports it from now on.
            done9009_ = true;
            return kOk;
        case SYSTEM_M3VPSS_CMD_900A:
        case SYSTEM_M3VPSS_CMD_RESET_VIDEO_DEVICES:
            return b.size ? kErrBlockSize : kOk;
        case SYSTEM_M3VPSS_CMD_900B:
            if (b.size != 4)
                return kErrBlockSize;
            // The answer overwrites the caller's block, which is why exactly one word is demanded.
            putWord(b, 0, done9009_ ? 1 : 0);
            return kOk;
        case SYSTEM_M3VPSS_CMD_GET_PLATFORM_INFO: {
            // {cpuRevision, boardId, baseBoardRevision, daughterCardRevision}
            if (b.size != 16)
                return kErrBlockSize;
            // Fields the setting does not give stay 0, and so does the whole reply when the
            // setting is empty.
            uint32_t w[4] = {0, 0, 0, 0};
            const std::string v = core_.setting("board_info", "");
            size_t pos = 0;
            for (uint32_t i = 0; i < 4 && pos <= v.size() && !v.empty(); ++i) {
                const size_t comma = v.find(',', pos);
                // Base 0 takes decimal, 0x hex and leading-0 octal, and a field that is no number
                // gives 0: "2,0x10,,5" becomes {2, 16, 0, 5}. For the last field comma is npos,
                // and substr stops at the end of the string.
                w[i] = static_cast<uint32_t>(std::strtoul(v.substr(pos, comma - pos).c_str(), nullptr, 0));
                if (comma == std::string::npos)
                    break;
                pos = comma + 1;
            }
            for (uint32_t i = 0; i < 4; ++i)
                putWord(b, i, w[i]);
            return kOk;
        }
        case SYSTEM_M3VPSS_CMD_CONFIGURE_DISPLAY:
            if (b.size != kDisplayRecordSize)
                return kErrBlockSize;
            core_.keepSystemRecord(cmd, b);
            return kOk;
        case SYSTEM_M3VPSS_CMD_DECONFIGURE_DISPLAY:
            if (b.size != kDisplayRecordSize)
                return kErrBlockSize;
            // The block sent is checked for its size only; what goes is the record kept under the
            // configure command.
            core_.dropSystemRecord(SYSTEM_M3VPSS_CMD_CONFIGURE_DISPLAY);
            return kOk;
        case SYSTEM_M3VPSS_CMD_DISPLAY_SHIFT: {
            // Display shift: a device entry of the display record whose
            // device bit names one of the four devices; the last one is kept.
            if (b.size != kDisplayDeviceEntrySize)
                return kErrBlockSize;
            const uint32_t bit = word(b, 6);
            // The last test clears the lowest set bit, so only 1, 2, 4 and 8 pass: 6 & 5 leaves 4
            // and is refused, and 16 is above the range.
            if (bit == 0 || bit > 8 || (bit & (bit - 1)) != 0)
                return kErrInvalidParam;
            core_.keepSystemRecord(SYSTEM_M3VPSS_CMD_DISPLAY_SHIFT, b);
            return kOk;
        }
        default:
            return kErrUnknownCommand;
        }
    }

    Core& core_;
    bool done9009_ = false;
};

static_assert(kCodecMapSize == 1180, "codec engine map");

}  // namespace

// SystemLink is local to this file, so other code can make one only through this factory.
LinkFactory systemLinkFactory()
{
    return [](Framework& fw, const LinkEntry& e) { return std::make_unique<SystemLink>(fw, e); };
}

}  // namespace cores
