// What the encoder and analytics kinds read and write of the link records
// (private): copies of the shared records out of unaligned blocks, and the
// element words that the chain gives meaning to.
#pragma once

#include "link_api/algLink.h"
#include "link_api/encLink.h"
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

// A record copied out of a parameter block of exactly its size.
template <class R>
bool readRecord(const uint8_t* data, uint32_t size, R* out)
{
    if (size != sizeof(R))
        return false;
    std::memcpy(out, data, sizeof(R));
    return true;
}

// The plane of rows lines of width bytes, pitch apart, at physical address
// addr, when the whole of it lies in one mapped stretch of memory; else null.
template <class View>
const uint8_t* mappedPlane(View& v, uint32_t addr, uint32_t pitch, uint32_t rows, uint32_t width)
{
    if (rows == 0 || width == 0 || pitch < width || pitch > 65536)
        return nullptr;
    const uint64_t span = uint64_t(pitch) * (rows - 1) + width - 1;
    if (uint64_t(addr) + span > 0xFFFFFFFFull)
        return nullptr;
    const auto* first = static_cast<const uint8_t*>(v.phys(addr));
    const auto* last = static_cast<const uint8_t*>(v.phys(static_cast<uint32_t>(addr + span)));
    return first && last == first + span ? first : nullptr;
}

// Region of the coded-frame and result buffers.
constexpr uint16_t kBufRegion = 1;

// Codec word of a coded frame.
constexpr uint32_t kBitsCodecH264 = 0;
constexpr uint32_t kBitsCodecMjpeg = 2;

// A frame: width, height, line pitch, capture time (ms of the board's monotonic clock).
struct FrameWords {
    uint32_t width = 0, height = 0, pitch = 0;
    uint64_t captureTime = 0;
    static FrameWords of(const System_IpcFramesListElem* e)
    {
        FrameWords f;
        f.width = e->width;
        f.height = e->height;
        f.pitch = e->pitch;
        f.captureTime = e->captureTimeLow | (uint64_t(e->captureTimeHigh) << 32);
        return f;
    }
};

// A coded frame (or result): size, first frame after (re)creation, capture
// time in the time stamp words.
struct BitsWords {
    uint32_t width = 0, height = 0, firstFrame = 0;
    uint64_t captureTime = 0;
    void apply(System_IpcBitsListElem* e) const
    {
        e->bitBuf.width = width;
        e->bitBuf.height = height;
        e->bitBuf.firstFrame = firstFrame;
        e->bitBuf.stamp = static_cast<uint32_t>(captureTime);
        e->bitBuf.stampHigh = static_cast<uint32_t>(captureTime >> 32);
        e->bitBuf.stampLow = static_cast<uint32_t>(captureTime);
    }
};

}  // namespace media
}  // namespace cores
