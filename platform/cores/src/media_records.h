// Views of the records the encoder and analytics kinds read and write
// (private): the encoder's create record and channel entries, the words of
// the list elements that the chain gives meaning to, and the analytics
// records. Reads go through memcpy: blocks arrive unaligned.
#pragma once

#include "link_api/ipcLink.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cores {
namespace media {

inline uint32_t rd32(const uint8_t* p, size_t off)
{
    uint32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
}
inline void wr32(uint8_t* p, size_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }

// Region of the coded-frame and result buffers.
constexpr uint16_t kBufRegion = 1;

// ---- encoder ---------------------------------------------------------------------------------
constexpr uint32_t kEncMaxChannels = 64;
constexpr uint32_t kEncCreateSize = 5672;
constexpr uint32_t kEncChannelOffset = 40;  // after the queue words
constexpr uint32_t kEncEntrySize = 88;
constexpr uint32_t kEncEnableSize = 96;      // {enable, channel, entry}
constexpr uint32_t kEncCodeH264 = 9;
constexpr uint32_t kEncCodeMjpeg = 24;
// Codec word of a coded frame.
constexpr uint32_t kBitsCodecH264 = 0;
constexpr uint32_t kBitsCodecMjpeg = 2;

struct EncChannelEntry {
    uint32_t codecCode = 0, profile = 0;
    uint32_t gopLength = 0, bitRate = 0;
    uint32_t inputFrameRate = 0, rateControl = 0;
    int32_t qpMin = 0, qpMax = 0, qpInit = -1;

    void read(const uint8_t* p)
    {
        codecCode = rd32(p, 0);
        profile = rd32(p, 4);
        gopLength = rd32(p, 44);
        bitRate = rd32(p, 48);
        inputFrameRate = rd32(p, 60);
        rateControl = rd32(p, 64);
        qpMin = static_cast<int32_t>(rd32(p, 68));
        qpMax = static_cast<int32_t>(rd32(p, 72));
        qpInit = static_cast<int32_t>(rd32(p, 76));
    }
};
static_assert(kEncChannelOffset + kEncMaxChannels * kEncEntrySize == kEncCreateSize, "encoder create record");

struct EncCreateView {
    const uint8_t* p = nullptr;
    bool parse(const uint8_t* data, uint32_t size)
    {
        if (size != kEncCreateSize)
            return false;
        p = data;
        return true;
    }
    uint32_t prevLinkId() const { return rd32(p, 0); }
    uint32_t prevLinkQueId() const { return rd32(p, 4); }
    uint32_t nextLinkId() const { return rd32(p, 8); }
    void channel(uint32_t ch, EncChannelEntry* e) const { e->read(p + kEncChannelOffset + ch * kEncEntrySize); }
};

// ---- element words ---------------------------------------------------------------------------
// A frame: width, height, line pitch, capture time (ms of the board's monotonic clock).
struct FrameWords {
    uint32_t width = 0, height = 0, pitch = 0;
    uint64_t captureTime = 0;
    static FrameWords of(const System_IpcFramesListElem* e)
    {
        const auto* b = reinterpret_cast<const uint8_t*>(e);
        FrameWords f;
        f.width = rd32(b, 64);
        f.height = rd32(b, 68);
        f.pitch = rd32(b, 72);
        f.captureTime = rd32(b, 76) | (uint64_t(rd32(b, 80)) << 32);
        return f;
    }
};

// A coded frame: size, first frame after (re)creation, capture time in the time stamp words.
struct BitsWords {
    uint32_t width = 0, height = 0, firstFrame = 0;
    uint64_t captureTime = 0;
    void apply(System_IpcBitsListElem* e) const
    {
        e->bitBuf.word12 = width;
        e->bitBuf.word13 = height;
        e->bitBuf.word16 = firstFrame;
        e->bitBuf.stamp = static_cast<uint32_t>(captureTime);
        e->bitBuf.stampHigh = static_cast<uint32_t>(captureTime >> 32);
        e->bitBuf.stampLow = static_cast<uint32_t>(captureTime);
    }
};

}  // namespace media
}  // namespace cores
