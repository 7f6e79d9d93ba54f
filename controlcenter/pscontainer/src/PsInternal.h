// Layout constants and byte helpers shared by the container sources.
#pragma once

#include "pscontainer/PsFile.h"

#include <cstddef>
#include <cstdint>

namespace ps {

constexpr uint32_t kPacketHeaderSize = 32;
constexpr uint32_t kMapLength = kPsMapSize - 6;  // 1956: bytes after the length field
constexpr uint32_t kMapEntrySize = 58;
constexpr bool kMapHasCrc = true;
// Info block length: 94, or 90 when the map ends with its CRC_32.
constexpr uint32_t kMapInfoLength = kMapHasCrc ? 90 : 94;
static_assert(10 + kMapInfoLength + 2 + kPsChannelCount * kMapEntrySize + (kMapHasCrc ? 4 : 0) == kPsMapSize,
              "map layout");

inline void PutBe16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint32_t GetBe16(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

inline bool HasStartCode(const uint8_t* p)
{
    return p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x01;
}

void BuildMap(uint8_t* map, const PsFileInfo& fileInfo, const PsStreamInfo* streams);
uint32_t Crc32Mpeg(const uint8_t* data, size_t size);

// A record read from an index is usable only when it names a channel and a link.
inline bool IsValidRecord(const PsPacketRecord& r)
{
    return r.channel < kPsChannelCount && !(r.previous == 0 && r.next == 0);
}

}  // namespace ps
