// Shared helpers of the container tests: temporary directories, stream tables
// like the recorder's, packet descriptors and file access.
#pragma once

#include "pscontainer/PsFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pstest {

namespace fs = std::filesystem;

// A directory of its own per test case, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "pscontainer-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string File(const std::string& name) const { return (m_path / name).string(); }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The table the recorder builds: 16 video entries and 16 G.711 audio entries.
struct StreamTable {
    PsStreamInfo entries[kPsChannelCount];
    std::string names[kPsChannelCount];

    explicit StreamTable(uint8_t videoType = 0x85, uint8_t width = 44, uint8_t height = 30)
    {
        for (int i = 0; i < 16; ++i) {
            PsStreamInfo& e = entries[i];
            e.streamType = videoType;
            e.streamId = static_cast<uint8_t>((videoType == 0x80 ? 0xD0 : 0xE0) + i);
            e.width = width;
            e.height = height;
            e.streamIndex = static_cast<uint8_t>(i);
        }
        for (int j = 16; j < 32; ++j) {
            PsStreamInfo& e = entries[j];
            e.streamType = 0x90;
            e.streamId = static_cast<uint8_t>(0xC0 + (j - 16));
            e.streamIndex = static_cast<uint8_t>(j - 16);
            e.samplesPerBuffer = 1024;
            e.sampleRate = 8000;
        }
        for (int i = 0; i < kPsChannelCount; ++i) {
            names[i] = "Channel " + std::to_string(i + 1);
            entries[i].name = names[i].c_str();
        }
    }
};

// Milliseconds since midnight of 2018-03-23 (UTC) to a descriptor's date and time.
inline PsPacketInfo Packet(uint16_t channel, uint16_t frameType, uint32_t ms, const uint8_t* data,
                           uint32_t size)
{
    PsPacketInfo p{};
    p.channel = channel;
    p.frameType = frameType;
    p.year = 2018;
    p.month = 3;
    p.day = 23 + ms / 86400000;
    ms %= 86400000;
    p.hour = ms / 3600000;
    p.minute = ms / 60000 % 60;
    p.second = ms / 1000 % 60;
    p.millisecond = ms % 1000;
    p.data = data;
    p.dataSize = size;
    return p;
}

// Extra bytes as they read back: the lowest bit of every third byte is lost.
inline std::vector<uint8_t> ExtraAsRead(const std::vector<uint8_t>& extra)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 3 <= extra.size(); i += 3) {
        out.push_back(extra[i]);
        out.push_back(extra[i + 1]);
        out.push_back(static_cast<uint8_t>(extra[i + 2] & 0xFE));
    }
    return out;
}

// A packet read back, split into its parts.
struct ReadBack {
    int result = 0;
    PsPacketInfo info{};
    std::vector<uint8_t> packet;  // the whole packet without its stuffing
    std::vector<uint8_t> payload; // the frame data
    std::vector<uint8_t> extra;
};

inline ReadBack Read(PsFile& file, uint16_t channel, uint32_t number, uint32_t capacity = 1u << 22)
{
    ReadBack rb;
    rb.packet.resize(capacity);
    rb.extra.resize(96);
    rb.info.channel = channel;
    rb.info.packetNumber = number;
    rb.info.packetBuffer = rb.packet.data();
    rb.info.formattedSize = capacity;
    rb.info.extraData = rb.extra.data();
    rb.info.extraDataLength = static_cast<uint32_t>(rb.extra.size());
    rb.result = file.ReadPacket(&rb.info);
    if (rb.result != kPsOk) {
        return rb;
    }
    rb.packet.resize(rb.info.formattedSize);
    rb.extra.resize(rb.info.extraDataLength);
    const size_t header = 32 + ((rb.packet[20] & 0x7F) - 11);
    if (header <= rb.packet.size()) {
        rb.payload.assign(rb.packet.begin() + static_cast<long>(header), rb.packet.end());
    }
    return rb;
}

}  // namespace pstest
